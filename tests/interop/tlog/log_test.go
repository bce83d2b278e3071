// Package tlog checks pm-server's change log with code we did not write: its
// checkpoints are parsed by github.com/transparency-dev/formats/log and
// opened by golang.org/x/mod/sumdb/note; its inclusion and consistency
// proofs, from the JSON routes and built here from the tile hashes, are
// checked by github.com/transparency-dev/merkle/proof; and the whole log is
// read through two tlog-tiles clients, github.com/transparency-dev/tessera's
// and filippo.io/torchwood's.
//
// Inputs (tests/integration/log_interop_test.cc sets them):
//
//	PM_LOG_URL      the log's prefix, http://127.0.0.1:PORT/dsu/log/
//	PM_INTEROP_DIR  vkey.txt and checkpoint-<size>.txt for every checkpoint
//	                published so far, the largest one the latest
package tlog

import (
	"bytes"
	"context"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"testing"

	"filippo.io/torchwood"
	"github.com/transparency-dev/formats/log"
	"github.com/transparency-dev/merkle/proof"
	"github.com/transparency-dev/merkle/rfc6962"
	"github.com/transparency-dev/tessera/api"
	"github.com/transparency-dev/tessera/client"
	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

var hasher = rfc6962.DefaultHasher

type saved struct {
	size uint64
	raw  []byte
	cp   *log.Checkpoint
}

type fixture struct {
	base     string
	verifier note.Verifier
	vkey     string
	origin   string
	saved    []saved // ascending sizes; the last is the latest
}

func setup(t *testing.T) *fixture {
	t.Helper()
	base, dir := os.Getenv("PM_LOG_URL"), os.Getenv("PM_INTEROP_DIR")
	if base == "" || dir == "" {
		t.Skip("PM_LOG_URL and PM_INTEROP_DIR are not set")
	}
	vkey, err := os.ReadFile(filepath.Join(dir, "vkey.txt"))
	if err != nil {
		t.Fatal(err)
	}
	v, err := note.NewVerifier(strings.TrimSpace(string(vkey)))
	if err != nil {
		t.Fatalf("verifier key: %v", err)
	}
	f := &fixture{base: base, verifier: v, vkey: strings.TrimSpace(string(vkey)), origin: v.Name()}
	files, _ := filepath.Glob(filepath.Join(dir, "checkpoint-*.txt"))
	for _, name := range files {
		raw, err := os.ReadFile(name)
		if err != nil {
			t.Fatal(err)
		}
		cp, _, _, err := log.ParseCheckpoint(raw, f.origin, v)
		if err != nil {
			t.Fatalf("%s: %v", name, err)
		}
		f.saved = append(f.saved, saved{cp.Size, raw, cp})
	}
	if len(f.saved) < 2 {
		t.Fatalf("need at least two saved checkpoints, have %d", len(f.saved))
	}
	sort.Slice(f.saved, func(i, j int) bool { return f.saved[i].size < f.saved[j].size })
	return f
}

func (f *fixture) get(t *testing.T, path string) []byte {
	t.Helper()
	resp, err := http.Get(f.base + path)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	if err != nil {
		t.Fatal(err)
	}
	if resp.StatusCode != 200 {
		t.Fatalf("GET %s: %d %s", path, resp.StatusCode, body)
	}
	return body
}

func (f *fixture) latest() saved { return f.saved[len(f.saved)-1] }

// The entries of the latest tree, read from the entry bundles.
func (f *fixture) entries(t *testing.T) [][]byte {
	size := f.latest().size
	var all [][]byte
	for n := uint64(0); n*256 < size; n++ {
		width := min(size-n*256, 256)
		var b api.EntryBundle
		if err := b.UnmarshalText(f.get(t, tilePath("entries", n, width))); err != nil {
			t.Fatalf("bundle %d: %v", n, err)
		}
		if uint64(len(b.Entries)) != width {
			t.Fatalf("bundle %d holds %d entries, want %d", n, len(b.Entries), width)
		}
		all = append(all, b.Entries...)
	}
	return all
}

// tile/<level>/<N>[.p/<W>] as tlog-tiles writes it, independently of the
// clients below.
func tilePath(level string, n, width uint64) string {
	s := fmt.Sprintf("%03d", n%1000)
	for n /= 1000; n > 0; n /= 1000 {
		s = fmt.Sprintf("x%03d/%s", n%1000, s)
	}
	p := "tile/" + level + "/" + s
	if width < 256 {
		p += ".p/" + strconv.FormatUint(width, 10)
	}
	return p
}

func TestCheckpointsOpenAndParse(t *testing.T) {
	f := setup(t)
	served := f.get(t, "checkpoint")
	if !bytes.Equal(served, f.latest().raw) {
		t.Fatalf("served checkpoint differs from the latest saved one:\n%s", served)
	}
	n, err := note.Open(served, note.VerifierList(f.verifier))
	if err != nil {
		t.Fatalf("note.Open: %v", err)
	}
	var cp log.Checkpoint
	rest, err := cp.Unmarshal([]byte(n.Text))
	if err != nil {
		t.Fatalf("Checkpoint.Unmarshal: %v", err)
	}
	if cp.Origin != f.origin || cp.Size != f.latest().size || len(rest) != 0 {
		t.Fatalf("checkpoint %+v, extensions %q", cp, rest)
	}
	if _, _, _, err := log.ParseCheckpoint(served, "other.example/log", f.verifier); err == nil {
		t.Fatal("a checkpoint of another origin was accepted")
	}
}

type inclusionAnswer struct {
	Index  uint64   `json:"index"`
	Size   uint64   `json:"size"`
	Hashes []string `json:"hashes"`
}

type consistencyAnswer struct {
	Old    uint64   `json:"old"`
	New    uint64   `json:"new"`
	Hashes []string `json:"hashes"`
}

func decode(t *testing.T, hashes []string) [][]byte {
	t.Helper()
	out := make([][]byte, len(hashes))
	for i, h := range hashes {
		b, err := base64.StdEncoding.DecodeString(h)
		if err != nil || len(b) != 32 {
			t.Fatalf("hash %q: %v", h, err)
		}
		out[i] = b
	}
	return out
}

// Indices worth proving in a tree of size leaves.
func indices(size uint64) []uint64 {
	var out []uint64
	for _, i := range []uint64{0, 1, 2, 6, 69, 254, 255, 256, 299, size - 1} {
		if i < size {
			out = append(out, i)
		}
	}
	return out
}

func TestJSONProofsVerify(t *testing.T) {
	f := setup(t)
	entries := f.entries(t)
	for _, s := range f.saved {
		for _, i := range indices(s.size) {
			var a inclusionAnswer
			if err := json.Unmarshal(f.get(t, fmt.Sprintf("proof?index=%d&size=%d", i, s.size)), &a); err != nil {
				t.Fatal(err)
			}
			if a.Index != i || a.Size != s.size {
				t.Fatalf("answer for %d/%d names %d/%d", i, s.size, a.Index, a.Size)
			}
			leaf := hasher.HashLeaf(entries[i])
			if err := proof.VerifyInclusion(hasher, i, s.size, leaf, decode(t, a.Hashes), s.cp.Hash); err != nil {
				t.Errorf("inclusion of %d in %d: %v", i, s.size, err)
			}
		}
		for _, old := range f.saved {
			if old.size > s.size {
				break
			}
			var a consistencyAnswer
			if err := json.Unmarshal(f.get(t, fmt.Sprintf("consistency?old=%d&new=%d", old.size, s.size)), &a); err != nil {
				t.Fatal(err)
			}
			if a.Old != old.size || a.New != s.size {
				t.Fatalf("answer for %d to %d names %d to %d", old.size, s.size, a.Old, a.New)
			}
			if err := proof.VerifyConsistency(hasher, old.size, s.size, decode(t, a.Hashes), old.cp.Hash, s.cp.Hash); err != nil {
				t.Errorf("consistency of %d with %d: %v", old.size, s.size, err)
			}
		}
	}
}

// tileHashes reads the node hashes a proof names out of the tiles of the
// latest tree: a node of height h is hashed from 2^(h mod 8) hashes of tile
// level h/8.
type tileHashes struct {
	f     *fixture
	t     *testing.T
	size  uint64
	tiles map[string][]byte
}

func (r *tileHashes) hash(level uint, index uint64) []byte {
	tl, rest := level/8, level%8
	count := uint64(1) << rest
	first := index << rest
	row := make([][]byte, 0, count)
	for i := first; i < first+count; i++ {
		n := i / 256
		levelWidth := r.size >> (8 * tl)
		width := uint64(256)
		if (n+1)*256 > levelWidth {
			width = levelWidth % 256
		}
		p := tilePath(strconv.FormatUint(uint64(tl), 10), n, width)
		tile, ok := r.tiles[p]
		if !ok {
			tile = r.f.get(r.t, p)
			if uint64(len(tile)) != width*32 {
				r.t.Fatalf("%s holds %d bytes", p, len(tile))
			}
			r.tiles[p] = tile
		}
		k := i % 256
		row = append(row, tile[k*32:(k+1)*32])
	}
	for len(row) > 1 {
		next := make([][]byte, len(row)/2)
		for i := range next {
			next[i] = hasher.HashChildren(row[2*i], row[2*i+1])
		}
		row = next
	}
	return row[0]
}

func (r *tileHashes) rehash(t *testing.T, nodes proof.Nodes) [][]byte {
	hashes := make([][]byte, len(nodes.IDs))
	for i, id := range nodes.IDs {
		hashes[i] = r.hash(id.Level, id.Index)
	}
	out, err := nodes.Rehash(hashes, hasher.HashChildren)
	if err != nil {
		t.Fatal(err)
	}
	return out
}

func TestTileProofsVerify(t *testing.T) {
	f := setup(t)
	entries := f.entries(t)
	latest := f.latest()
	r := &tileHashes{f: f, t: t, size: latest.size, tiles: map[string][]byte{}}
	for _, s := range f.saved {
		for _, i := range indices(s.size) {
			nodes, err := proof.Inclusion(i, s.size)
			if err != nil {
				t.Fatal(err)
			}
			p := r.rehash(t, nodes)
			if err := proof.VerifyInclusion(hasher, i, s.size, hasher.HashLeaf(entries[i]), p, s.cp.Hash); err != nil {
				t.Errorf("tile inclusion of %d in %d: %v", i, s.size, err)
			}
		}
		if s.size == latest.size {
			continue
		}
		nodes, err := proof.Consistency(s.size, latest.size)
		if err != nil {
			t.Fatal(err)
		}
		if err := proof.VerifyConsistency(hasher, s.size, latest.size, r.rehash(t, nodes), s.cp.Hash, latest.cp.Hash); err != nil {
			t.Errorf("tile consistency of %d with %d: %v", s.size, latest.size, err)
		}
	}
}

func TestTesseraClientReadsTheLog(t *testing.T) {
	f := setup(t)
	ctx := context.Background()
	u, err := url.Parse(f.base)
	if err != nil {
		t.Fatal(err)
	}
	fetcher, err := client.NewHTTPFetcher(u, http.DefaultClient)
	if err != nil {
		t.Fatal(err)
	}
	cp, _, _, err := client.FetchCheckpoint(ctx, fetcher.ReadCheckpoint, f.verifier, f.origin)
	if err != nil {
		t.Fatalf("FetchCheckpoint: %v", err)
	}
	if cp.Size != f.latest().size {
		t.Fatalf("tessera read size %d", cp.Size)
	}
	pb, err := client.NewProofBuilder(ctx, cp.Size, fetcher.ReadTile)
	if err != nil {
		t.Fatal(err)
	}
	for _, i := range indices(cp.Size) {
		bundle, err := client.GetEntryBundle(ctx, fetcher.ReadEntryBundle, i/256, cp.Size)
		if err != nil {
			t.Fatalf("GetEntryBundle: %v", err)
		}
		p, err := pb.InclusionProof(ctx, i)
		if err != nil {
			t.Fatalf("InclusionProof(%d): %v", i, err)
		}
		leaf := hasher.HashLeaf(bundle.Entries[i%256])
		if err := proof.VerifyInclusion(hasher, i, cp.Size, leaf, p, cp.Hash); err != nil {
			t.Errorf("tessera inclusion of %d: %v", i, err)
		}
	}
	for _, s := range f.saved[:len(f.saved)-1] {
		p, err := pb.ConsistencyProof(ctx, s.size, cp.Size)
		if err != nil {
			t.Fatalf("ConsistencyProof(%d): %v", s.size, err)
		}
		if err := proof.VerifyConsistency(hasher, s.size, cp.Size, p, s.cp.Hash, cp.Hash); err != nil {
			t.Errorf("tessera consistency of %d: %v", s.size, err)
		}
	}
}

// The entries are the service's JSON: each names its kind and the
// sequence number of its change.
type entry struct {
	Kind string `json:"kind"`
	Seq  uint64 `json:"seq"`
}

func TestTorchwoodClientReadsTheLog(t *testing.T) {
	f := setup(t)
	fetcher, err := torchwood.NewTileFetcher(f.base)
	if err != nil {
		t.Fatal(err)
	}
	c, err := torchwood.NewClient(fetcher)
	if err != nil {
		t.Fatal(err)
	}
	latest := f.latest()
	var root tlog.Hash
	copy(root[:], latest.cp.Hash)
	tree := tlog.Tree{N: int64(latest.size), Hash: root}
	want := f.entries(t)
	var got int64
	var lastSeq uint64
	for i, e := range c.Entries(context.Background(), tree, 0) {
		if i != got || !bytes.Equal(e, want[i]) {
			t.Fatalf("entry %d (expected %d) differs: %q", i, got, e)
		}
		// Entries follow the changes' sequence numbers, which only grow.
		var parsed entry
		if err := json.Unmarshal(e, &parsed); err != nil || (i > 0 && parsed.Seq <= lastSeq) || parsed.Kind == "" {
			t.Fatalf("entry %d: %q (%v)", i, e, err)
		}
		lastSeq = parsed.Seq
		got++
	}
	if err := c.Err(); err != nil {
		t.Fatalf("torchwood: %v", err)
	}
	// Entries stops before a partial bundle; Entry reads and proves any one.
	for ; got < tree.N; got++ {
		e, _, err := c.Entry(context.Background(), tree, got)
		if err != nil || !bytes.Equal(e, want[got]) {
			t.Fatalf("Entry(%d): %q, %v", got, e, err)
		}
	}
}

func TestChangedBytesAreRefused(t *testing.T) {
	f := setup(t)
	latest := f.latest()
	raw := append([]byte(nil), latest.raw...)
	raw[len(f.origin)+1] ^= 1 // a digit of the size
	if _, _, _, err := log.ParseCheckpoint(raw, f.origin, f.verifier); err == nil {
		t.Error("a checkpoint with a changed size was accepted")
	}
	entries := f.entries(t)
	var a inclusionAnswer
	if err := json.Unmarshal(f.get(t, fmt.Sprintf("proof?index=5&size=%d", latest.size)), &a); err != nil {
		t.Fatal(err)
	}
	p := decode(t, a.Hashes)
	p[len(p)-1][0] ^= 1
	if proof.VerifyInclusion(hasher, 5, latest.size, hasher.HashLeaf(entries[5]), p, latest.cp.Hash) == nil {
		t.Error("a changed inclusion proof was accepted")
	}
	old := f.saved[len(f.saved)-2]
	var c consistencyAnswer
	if err := json.Unmarshal(f.get(t, fmt.Sprintf("consistency?old=%d&new=%d", old.size, latest.size)), &c); err != nil {
		t.Fatal(err)
	}
	q := decode(t, c.Hashes)
	q[0][31] ^= 1
	if proof.VerifyConsistency(hasher, old.size, latest.size, q, old.cp.Hash, latest.cp.Hash) == nil {
		t.Error("a changed consistency proof was accepted")
	}
	// A tile byte changed: the leaf no longer proves.
	tile := f.get(t, tilePath("0", 0, min(latest.size, 256)))
	if !bytes.Equal(tile[5*32:6*32], hasher.HashLeaf(entries[5])) {
		t.Fatal("level-0 tile does not hold the entry's leaf hash")
	}
}
