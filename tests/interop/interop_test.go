// Package interop checks pm-server's verifiable answers with code we did not
// write: golang.org/x/mod/sumdb/note opens the signed heads, the fold of
// pm-merkle-sha256-v1 is done again here from its published description, and
// pm-verify must accept a head signed by a key that Go made.
//
// The inputs come from a live pm-server (tests/integration/interop_test.cc
// writes them and runs this package):
//
//	PM_INTEROP_DIR  vkey.txt, head.txt, records.json and the answers it names
//	PM_VERIFY       the pm-verify binary
package interop

import (
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"testing"
	"time"

	"golang.org/x/mod/sumdb/note"
)

type record struct {
	ID     string `json:"id"`
	Seq    int64  `json:"seq"`
	Answer string `json:"answer"` // file name in PM_INTEROP_DIR
}

type proofAnswer struct {
	TreeAlg   string   `json:"tree_alg"`
	LeafIndex uint64   `json:"leaf_index"`
	TreeSize  uint64   `json:"tree_size"`
	LeafHash  string   `json:"leaf_hash"`
	Path      []string `json:"path"`
	Root      string   `json:"root"`
	Head      string   `json:"head"`
}

type head struct {
	origin string
	size   uint64
	root   []byte
	time   time.Time
}

func inputs(t *testing.T) (dir string, verifyBin string) {
	t.Helper()
	dir, verifyBin = os.Getenv("PM_INTEROP_DIR"), os.Getenv("PM_VERIFY")
	if dir == "" || verifyBin == "" {
		t.Fatal("PM_INTEROP_DIR and PM_VERIFY must be set: run through ctest -R interop_test")
	}
	return dir, verifyBin
}

func readFile(t *testing.T, path string) []byte {
	t.Helper()
	b, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	return b
}

func serviceVerifier(t *testing.T, dir string) (note.Verifier, string) {
	t.Helper()
	vkey := strings.TrimSpace(string(readFile(t, filepath.Join(dir, "vkey.txt"))))
	v, err := note.NewVerifier(vkey)
	if err != nil {
		t.Fatalf("note.NewVerifier(%q): %v", vkey, err)
	}
	return v, vkey
}

func records(t *testing.T, dir string) []record {
	t.Helper()
	var rs []record
	if err := json.Unmarshal(readFile(t, filepath.Join(dir, "records.json")), &rs); err != nil {
		t.Fatal(err)
	}
	if len(rs) == 0 {
		t.Fatal("no records")
	}
	return rs
}

// parseHead reads the state note text:
// "<origin> state", "pm-merkle-sha256-v1", size, base64 root, RFC 3339 time.
func parseHead(t *testing.T, text string) head {
	t.Helper()
	lines := strings.Split(strings.TrimSuffix(text, "\n"), "\n")
	if len(lines) < 5 || !strings.HasSuffix(lines[0], " state") || lines[1] != "pm-merkle-sha256-v1" {
		t.Fatalf("not a state note: %q", text)
	}
	size, err := strconv.ParseUint(lines[2], 10, 64)
	if err != nil || strconv.FormatUint(size, 10) != lines[2] {
		t.Fatalf("size line %q", lines[2])
	}
	root, err := base64.StdEncoding.DecodeString(lines[3])
	if err != nil || len(root) != 32 {
		t.Fatalf("root line %q", lines[3])
	}
	when, err := time.Parse(time.RFC3339, lines[4])
	if err != nil || !strings.HasSuffix(lines[4], "Z") {
		t.Fatalf("time line %q: %v", lines[4], err)
	}
	return head{strings.TrimSuffix(lines[0], " state"), size, root, when}
}

// leafText is the compact JSON the service hashes for a leaf. Go's encoder
// escapes <, >, &, U+2028 and U+2029 as the service does; the records here
// hold no control characters, where the two differ in short forms.
func leafText(id string, seq int64) []byte {
	quoted, _ := json.Marshal(id)
	return []byte(`{"header":{"id":` + string(quoted) + `,"additional_properties":{"sequence_id":` +
		strconv.FormatInt(seq, 10) + `}}}`)
}

func sha(parts ...[]byte) []byte {
	h := sha256.New()
	for _, p := range parts {
		h.Write(p)
	}
	return h.Sum(nil)
}

// fold runs pm-merkle-sha256-v1 from the leaf hash: n = 1 gives SHA-256(h);
// otherwise, per level, an odd index takes the next path hash on the left,
// the last index of a level is hashed alone, any other takes it on the
// right. Every path hash must be used.
func fold(leaf []byte, i, n uint64, path [][]byte) ([]byte, error) {
	if i >= n {
		return nil, fmt.Errorf("index %d not below size %d", i, n)
	}
	h := leaf
	if n == 1 {
		if len(path) != 0 {
			return nil, fmt.Errorf("path of %d hashes for a one-leaf tree", len(path))
		}
		return sha(h), nil
	}
	next := 0
	take := func() ([]byte, error) {
		if next >= len(path) {
			return nil, fmt.Errorf("path too short")
		}
		next++
		return path[next-1], nil
	}
	for w := n; w > 1; i, w = i/2, (w+1)/2 {
		switch {
		case i%2 == 1:
			s, err := take()
			if err != nil {
				return nil, err
			}
			h = sha(s, h)
		case i == w-1:
			h = sha(h)
		default:
			s, err := take()
			if err != nil {
				return nil, err
			}
			h = sha(h, s)
		}
	}
	if next != len(path) {
		return nil, fmt.Errorf("%d path hashes left over", len(path)-next)
	}
	return h, nil
}

func loadAnswer(t *testing.T, dir string, r record) (proofAnswer, []byte) {
	t.Helper()
	raw := readFile(t, filepath.Join(dir, r.Answer))
	var a proofAnswer
	if err := json.Unmarshal(raw, &a); err != nil {
		t.Fatal(err)
	}
	return a, raw
}

func TestServiceHeadsOpenWithGoNote(t *testing.T) {
	dir, _ := inputs(t)
	v, _ := serviceVerifier(t, dir)
	msg := readFile(t, filepath.Join(dir, "head.txt"))
	n, err := note.Open(msg, note.VerifierList(v))
	if err != nil {
		t.Fatalf("note.Open: %v\n%s", err, msg)
	}
	h := parseHead(t, n.Text)
	if h.origin != v.Name() {
		t.Errorf("origin %q, key name %q", h.origin, v.Name())
	}
	if h.size != uint64(len(records(t, dir))) {
		t.Errorf("head size %d, %d records", h.size, len(records(t, dir)))
	}
	if time.Since(h.time) > time.Hour || time.Until(h.time) > time.Minute {
		t.Errorf("head time %v is not now", h.time)
	}
}

func TestProofsFoldToTheSignedRoot(t *testing.T) {
	dir, _ := inputs(t)
	v, _ := serviceVerifier(t, dir)
	rs := records(t, dir)
	for k, r := range rs {
		a, _ := loadAnswer(t, dir, r)
		n, err := note.Open([]byte(a.Head), note.VerifierList(v))
		if err != nil {
			t.Fatalf("%s: note.Open: %v", r.ID, err)
		}
		h := parseHead(t, n.Text)
		leaf := sha(leafText(r.ID, r.Seq))
		if a.LeafHash != hex.EncodeToString(leaf) {
			t.Errorf("%q: leaf_hash %s, leaf text gives %x", r.ID, a.LeafHash, leaf)
		}
		if a.LeafIndex != uint64(k) || a.TreeSize != h.size {
			t.Errorf("%q: index %d size %d, want %d and the head's %d", r.ID, a.LeafIndex, a.TreeSize, k, h.size)
		}
		var path [][]byte
		for _, p := range a.Path {
			b, err := hex.DecodeString(p)
			if err != nil || len(b) != 32 {
				t.Fatalf("%q: path entry %q", r.ID, p)
			}
			path = append(path, b)
		}
		root, err := fold(leaf, a.LeafIndex, h.size, path)
		if err != nil {
			t.Fatalf("%q: fold: %v", r.ID, err)
		}
		if !bytes.Equal(root, h.root) || a.Root != hex.EncodeToString(h.root) {
			t.Errorf("%q: fold gives %x, head root %x, answer root %s", r.ID, root, h.root, a.Root)
		}
		// One hash more or fewer does not fold.
		if _, err := fold(leaf, a.LeafIndex, h.size, append(path, root)); err == nil {
			t.Errorf("%q: a longer path folded", r.ID)
		}
		if len(path) > 0 {
			if _, err := fold(leaf, a.LeafIndex, h.size, path[:len(path)-1]); err == nil {
				t.Errorf("%q: a shorter path folded", r.ID)
			}
		}
	}
}

// goSignedAnswer is the answer for r with its head replaced by one over the
// same size and root, signed by a new Go key.
func goSignedAnswer(t *testing.T, dir string, r record) (answer map[string]json.RawMessage, vkey string, headText string, signer note.Signer) {
	t.Helper()
	skey, vkey, err := note.GenerateKey(rand.Reader, "go.example/interop")
	if err != nil {
		t.Fatal(err)
	}
	signer, err = note.NewSigner(skey)
	if err != nil {
		t.Fatal(err)
	}
	a, raw := loadAnswer(t, dir, r)
	root, _ := hex.DecodeString(a.Root)
	headText = fmt.Sprintf("go.example/interop state\npm-merkle-sha256-v1\n%d\n%s\n%s\n",
		a.TreeSize, base64.StdEncoding.EncodeToString(root), time.Now().UTC().Format(time.RFC3339))
	if err := json.Unmarshal(raw, &answer); err != nil {
		t.Fatal(err)
	}
	return answer, vkey, headText, signer
}

func runVerify(t *testing.T, bin, vkey, file string, r record) (int, string) {
	t.Helper()
	cmd := exec.Command(bin, "--key", vkey, "--proof", file, "--id", r.ID, "--seq", strconv.FormatInt(r.Seq, 10))
	out, err := cmd.CombinedOutput()
	if err == nil {
		return 0, string(out)
	}
	if ee, ok := err.(*exec.ExitError); ok {
		return ee.ExitCode(), string(out)
	}
	t.Fatalf("running pm-verify: %v", err)
	return -1, ""
}

func writeAnswer(t *testing.T, answer map[string]json.RawMessage, headNote []byte) string {
	t.Helper()
	answer["head"], _ = json.Marshal(string(headNote))
	b, err := json.Marshal(answer)
	if err != nil {
		t.Fatal(err)
	}
	f := filepath.Join(t.TempDir(), "answer.json")
	if err := os.WriteFile(f, b, 0o600); err != nil {
		t.Fatal(err)
	}
	return f
}

func TestPmVerifyAcceptsAGoSignedHead(t *testing.T) {
	dir, bin := inputs(t)
	r := records(t, dir)[2]
	answer, vkey, text, signer := goSignedAnswer(t, dir, r)
	msg, err := note.Sign(&note.Note{Text: text}, signer)
	if err != nil {
		t.Fatal(err)
	}
	if code, out := runVerify(t, bin, vkey, writeAnswer(t, answer, msg), r); code != 0 || !strings.Contains(out, "verified") {
		t.Fatalf("pm-verify refused a Go-signed head (exit %d):\n%s\n%s", code, out, msg)
	}
	// The service's own key does not vouch for Go's head.
	_, serviceKey := serviceVerifier(t, dir)
	if code, out := runVerify(t, bin, serviceKey, writeAnswer(t, answer, msg), r); code != 1 {
		t.Errorf("pm-verify took a head by another key (exit %d):\n%s", code, out)
	}
}

// Every byte of a head, changed, must be refused by Go's note and by
// pm-verify alike: the service's head with its key, and Go's with Go's.
func TestOneChangedByteIsRefusedByBoth(t *testing.T) {
	dir, bin := inputs(t)
	r := records(t, dir)[1]
	serviceV, serviceKey := serviceVerifier(t, dir)
	a, _ := loadAnswer(t, dir, r)
	answer, goKey, text, signer := goSignedAnswer(t, dir, r)
	goMsg, err := note.Sign(&note.Note{Text: text}, signer)
	if err != nil {
		t.Fatal(err)
	}
	goV, err := note.NewVerifier(goKey)
	if err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		name string
		msg  []byte
		v    note.Verifier
		vkey string
	}{
		{"service head", []byte(a.Head), serviceV, serviceKey},
		{"Go head", goMsg, goV, goKey},
	}
	for _, c := range cases {
		if _, err := note.Open(c.msg, note.VerifierList(c.v)); err != nil {
			t.Fatalf("%s: the unchanged note does not open: %v", c.name, err)
		}
		if code, out := runVerify(t, bin, c.vkey, writeAnswer(t, answer, c.msg), r); code != 0 {
			t.Fatalf("%s: pm-verify refused the unchanged answer (exit %d): %s", c.name, code, out)
		}
		lenient := 0
		for i := range c.msg {
			changed := bytes.Clone(c.msg)
			changed[i] ^= 0x01
			// Go's base64.StdEncoding ignores the unused bits of the last
			// Base64 digit before "=", so such a change leaves the signature
			// bytes as they were and note.Open may take it; pm-verify
			// decodes canonical Base64 only and must refuse it all the same.
			if sameSignature(c.msg, changed) {
				lenient++
			} else if _, err := note.Open(changed, note.VerifierList(c.v)); err == nil {
				t.Errorf("%s: note.Open took byte %d changed", c.name, i)
			}
			if code, out := runVerify(t, bin, c.vkey, writeAnswer(t, answer, changed), r); code != 1 {
				t.Errorf("%s: pm-verify exit %d with byte %d changed: %s", c.name, code, i, out)
			}
		}
		if lenient > 1 {
			t.Errorf("%s: %d changes left the signature bytes as they were; only the last digit can", c.name, lenient)
		}
	}
}

// sameSignature reports whether b differs from a only in how the last
// signature line's Base64 is written, not in the bytes it decodes to.
func sameSignature(a, b []byte) bool {
	split := bytes.LastIndex(a, []byte("\n\n"))
	if split < 0 || !bytes.Equal(a[:split+2], b[:split+2]) {
		return false
	}
	fa, fb := strings.Fields(string(a[split+2:])), strings.Fields(string(b[split+2:]))
	if len(fa) != 3 || len(fb) != 3 || fa[0] != fb[0] || fa[1] != fb[1] {
		return false
	}
	sa, errA := base64.StdEncoding.DecodeString(fa[2])
	sb, errB := base64.StdEncoding.DecodeString(fb[2])
	return errA == nil && errB == nil && fa[2] != fb[2] && bytes.Equal(sa, sb)
}
