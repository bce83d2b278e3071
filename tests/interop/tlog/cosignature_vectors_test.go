package tlog

import (
	"bufio"
	"bytes"
	"crypto/ed25519"
	"encoding/base64"
	"errors"
	"fmt"
	"os"
	"strings"
	"testing"

	"filippo.io/torchwood"
	"golang.org/x/mod/sumdb/note"
)

// The cosignature vectors pm-server's note library is checked against
// (tests/note/cosignature_test.cc): checkpoints signed by a log key and
// cosigned by torchwood's cosignature/v1 signer, then tampered with.
// PM_WRITE_COSIGNATURE_VECTORS=1 writes the file afresh; every run checks
// that torchwood and x/mod's note still read each vector as it says.
const vectorFile = "../../note/cosignature_vectors.txt"

type vectorKeys struct {
	log       note.Signer
	logVkey   string
	witnesses []*torchwood.CosignatureSigner // w1, w2 listed; w3 not
	w1Plain   note.Signer                    // w1's key as a plain note key
}

func seeded(b byte) ed25519.PrivateKey {
	return ed25519.NewKeyFromSeed(bytes.Repeat([]byte{b}, ed25519.SeedSize))
}

func makeVectorKeys(t *testing.T) vectorKeys {
	var k vectorKeys
	skey, vkey, err := note.GenerateKey(bytes.NewReader(bytes.Repeat([]byte{1}, 32)), "log.example/pm/vectors")
	if err != nil {
		t.Fatal(err)
	}
	if k.log, err = note.NewSigner(skey); err != nil {
		t.Fatal(err)
	}
	k.logVkey = vkey
	for i, b := range []byte{2, 3, 4} {
		s, err := torchwood.NewCosignatureSigner(fmt.Sprintf("witness.example/w%d", i+1), seeded(b))
		if err != nil {
			t.Fatal(err)
		}
		k.witnesses = append(k.witnesses, s)
	}
	plainSkey, _, err := note.GenerateKey(bytes.NewReader(bytes.Repeat([]byte{2}, 32)), "witness.example/w1")
	if err != nil {
		t.Fatal(err)
	}
	if k.w1Plain, err = note.NewSigner(plainSkey); err != nil {
		t.Fatal(err)
	}
	return k
}

func writeVectors(t *testing.T, k vectorKeys) {
	text := "log.example/pm/vectors\n7\nDbtnHGzpbhgL6ZvYuzN+0hfNcb1YpVbIeVtUxY6Sk/Y=\n"
	cosigned, err := note.Sign(&note.Note{Text: text}, k.log, k.witnesses[0], k.witnesses[1])
	if err != nil {
		t.Fatal(err)
	}
	byUnlisted, err := note.Sign(&note.Note{Text: text}, k.log, k.witnesses[2])
	if err != nil {
		t.Fatal(err)
	}
	byPlain, err := note.Sign(&note.Note{Text: text}, k.log, k.w1Plain)
	if err != nil {
		t.Fatal(err)
	}
	// The size changed after cosigning.
	textChanged := bytes.Replace(cosigned, []byte("\n7\n"), []byte("\n8\n"), 1)
	// w1's timestamp moved on by one second: its signature no longer fits.
	timeChanged := retime(t, cosigned, "witness.example/w1")

	var b strings.Builder
	b.WriteString("# Cosignature vectors, made by tests/interop/tlog/cosignature_vectors_test.go\n")
	b.WriteString("# (torchwood cosignature/v1). <kind> <Base64 of the whole note>\n")
	fmt.Fprintf(&b, "log %s\n", k.logVkey)
	fmt.Fprintf(&b, "witness %s\n", k.witnesses[0].Verifier())
	fmt.Fprintf(&b, "witness %s\n", k.witnesses[1].Verifier())
	for _, v := range []struct {
		kind string
		msg  []byte
	}{
		{"cosigned", cosigned}, {"text-changed", textChanged}, {"time-changed", timeChanged},
		{"unlisted-witness", byUnlisted}, {"plain-signature", byPlain},
	} {
		fmt.Fprintf(&b, "%s %s\n", v.kind, base64.StdEncoding.EncodeToString(v.msg))
	}
	if err := os.WriteFile(vectorFile, []byte(b.String()), 0o644); err != nil {
		t.Fatal(err)
	}
}

// retime adds one to the timestamp of name's cosignature line.
func retime(t *testing.T, msg []byte, name string) []byte {
	lines := strings.SplitAfter(string(msg), "\n")
	for i, l := range lines {
		prefix := "— " + name + " "
		if !strings.HasPrefix(l, prefix) {
			continue
		}
		sig, err := base64.StdEncoding.DecodeString(strings.TrimSuffix(l[len(prefix):], "\n"))
		if err != nil || len(sig) != 4+8+64 {
			t.Fatalf("cosignature line %q", l)
		}
		sig[11]++
		lines[i] = prefix + base64.StdEncoding.EncodeToString(sig) + "\n"
	}
	return []byte(strings.Join(lines, ""))
}

func TestCosignatureVectors(t *testing.T) {
	k := makeVectorKeys(t)
	if os.Getenv("PM_WRITE_COSIGNATURE_VECTORS") == "1" {
		writeVectors(t, k)
	}
	f, err := os.Open(vectorFile)
	if err != nil {
		t.Fatal(err)
	}
	defer f.Close()
	logV, err := note.NewVerifier(k.logVkey)
	if err != nil {
		t.Fatal(err)
	}
	w1, w2 := k.witnesses[0].Verifier(), k.witnesses[1].Verifier()
	seen := map[string]bool{}
	sc := bufio.NewScanner(f)
	for sc.Scan() {
		kind, data, _ := strings.Cut(sc.Text(), " ")
		if strings.HasPrefix(kind, "#") || kind == "log" || kind == "witness" {
			continue
		}
		msg, err := base64.StdEncoding.DecodeString(data)
		if err != nil {
			t.Fatalf("%s: %v", kind, err)
		}
		seen[kind] = true
		n, err := note.Open(msg, note.VerifierList(logV, w1, w2))
		var bad *note.InvalidSignatureError
		switch kind {
		case "cosigned":
			if err != nil || len(n.Sigs) != 3 {
				t.Errorf("%s: %v", kind, err)
			}
		case "text-changed", "time-changed":
			if !errors.As(err, &bad) {
				t.Errorf("%s: opened, or not for a bad signature: %v", kind, err)
			}
		case "unlisted-witness", "plain-signature":
			// Only the log's signature is known: the witness line is passed over.
			if err != nil || len(n.Sigs) != 1 || n.Sigs[0].Name != logV.Name() {
				t.Errorf("%s: %v %+v", kind, err, n)
			}
		default:
			t.Errorf("unknown kind %s", kind)
		}
	}
	if len(seen) != 5 {
		t.Errorf("vectors read: %v", seen)
	}
}
