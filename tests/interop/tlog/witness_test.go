package tlog

import (
	"bufio"
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strings"
	"testing"
	"time"

	"filippo.io/torchwood"
	"golang.org/x/crypto/ssh"
	"golang.org/x/mod/sumdb/note"
)

// TestWitnessCosignsTheCheckpoints runs litewitness (filippo.io/torchwood,
// a c2sp.org/tlog-witness) against the log: it must accept every checkpoint
// in turn with the log's consistency proofs, cosign them (the cosignature
// verifies with torchwood's cosignature/v1 verifier of the witness key), and
// refuse a rollback to an earlier size and a checkpoint that does not open.
func TestWitnessCosignsTheCheckpoints(t *testing.T) {
	f := setup(t)
	dir := t.TempDir()
	bin := buildLitewitness(t, dir)
	const name = "test.example/witness"
	w := startLitewitness(t, bin, dir, name, f.origin, f.vkey)
	defer w.stop()
	url, cosigVerifier, lwLog := w.url, w.verifier, w.log

	known := uint64(0)
	for _, s := range f.saved {
		var body bytes.Buffer
		fmt.Fprintf(&body, "old %d\n", known)
		if known > 0 && known < s.size {
			var a consistencyAnswer
			if err := json.Unmarshal(f.get(t, fmt.Sprintf("consistency?old=%d&new=%d", known, s.size)), &a); err != nil {
				t.Fatal(err)
			}
			for _, h := range a.Hashes {
				fmt.Fprintf(&body, "%s\n", h)
			}
		}
		body.WriteString("\n")
		body.Write(s.raw)
		status, cosig := post(t, url, body.Bytes())
		if status != 200 {
			t.Fatalf("size %d from %d: %d %s\n%s", s.size, known, status, cosig, lwLog.String())
		}
		// The cosigned note: the checkpoint with the witness's line added.
		cosigned := append(append([]byte(nil), s.raw...), cosig...)
		n, err := note.Open(cosigned, note.VerifierList(cosigVerifier))
		if err != nil {
			t.Fatalf("cosignature of size %d does not verify: %v\n%s", s.size, err, cosigned)
		}
		if len(n.Sigs) != 1 || n.Sigs[0].Name != name {
			t.Fatalf("cosigned note verified by %+v", n.Sigs)
		}
		if ts, err := torchwood.CosignatureTimestamp(n.Sigs[0]); err != nil || time.Since(time.Unix(ts, 0)) > time.Hour {
			t.Fatalf("cosignature timestamp %d: %v", ts, err)
		}
		known = s.size
	}

	// A rollback: an earlier checkpoint after the latest. The witness
	// answers 409 with the size it knows.
	first := f.saved[0]
	status, answer := post(t, url, append([]byte(fmt.Sprintf("old %d\n\n", first.size)), first.raw...))
	if status != 409 || strings.TrimSpace(string(answer)) != fmt.Sprint(known) {
		t.Errorf("rollback to %d: %d %s", first.size, status, answer)
	}
	// A checkpoint whose size was changed after signing does not open.
	latest := f.latest()
	forged := bytes.Replace(latest.raw, []byte(fmt.Sprintf("\n%d\n", latest.size)), []byte(fmt.Sprintf("\n%d\n", latest.size+1)), 1)
	status, answer = post(t, url, append([]byte(fmt.Sprintf("old %d\n\n", known)), forged...))
	if status != 403 {
		t.Errorf("forged checkpoint: %d %s", status, answer)
	}
}

// A litewitness process with its ssh-agent held key and database; stop
// and start it again on the same port and database.
type liteWitness struct {
	bin, db, sock, fingerprint, name, listen string
	url                                      string // its add-checkpoint URL
	prefix                                   string // its URL prefix
	verifier                                 *torchwood.CosignatureVerifier
	cmd                                      *exec.Cmd
	log                                      *bytes.Buffer
	agent                                    *exec.Cmd
}

func buildLitewitness(t *testing.T, dir string) string {
	for _, tool := range []string{"ssh-keygen", "ssh-agent", "ssh-add"} {
		if _, err := exec.LookPath(tool); err != nil {
			t.Fatalf("%s is needed to run litewitness: %v", tool, err)
		}
	}
	bin := filepath.Join(dir, "bin")
	run(t, "go", "build", "-o", bin+"/", "filippo.io/torchwood/cmd/litewitness", "filippo.io/torchwood/cmd/witnessctl")
	return bin
}

// startLitewitness runs a witness named name (its files under dir/name)
// that knows the log origin by its verifier key vkey.
// witnessedLog is a log's signing key (its file in the test's folder) and
// two litewitness processes that know the log.
type witnessedLog struct {
	keyFile string
	vkey    string
	logV    note.Verifier
	w1, w2  *liteWitness
}

// startWitnessedLog makes a signing key named origin in dir and starts the
// witnesses test.example/w1 and test.example/w2 for its log; stop them with
// stop.
func startWitnessedLog(t *testing.T, dir, origin string) *witnessedLog {
	t.Helper()
	bin := buildLitewitness(t, dir)
	skey, vkey, err := note.GenerateKey(rand.Reader, origin)
	if err != nil {
		t.Fatal(err)
	}
	l := &witnessedLog{keyFile: filepath.Join(dir, "signing.key"), vkey: vkey}
	if err := os.WriteFile(l.keyFile, []byte(skey+"\n"), 0o600); err != nil {
		t.Fatal(err)
	}
	if l.logV, err = note.NewVerifier(vkey); err != nil {
		t.Fatal(err)
	}
	l.w1 = startLitewitness(t, bin, dir, "test.example/w1", l.logV.Name(), vkey)
	l.w2 = startLitewitness(t, bin, dir, "test.example/w2", l.logV.Name(), vkey)
	return l
}

func (l *witnessedLog) stop() {
	l.w1.stop()
	l.w2.stop()
}

func startLitewitness(t *testing.T, bin, dir, name, origin, vkey string) *liteWitness {
	t.Helper()
	wdir := filepath.Join(dir, strings.ReplaceAll(name, "/", "_"))
	if err := os.MkdirAll(wdir, 0o700); err != nil {
		t.Fatal(err)
	}
	// The witness key lives in an ssh-agent, as litewitness wants it.
	keyFile := filepath.Join(wdir, "witness")
	run(t, "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "witness", "-f", keyFile)
	w := &liteWitness{bin: bin, name: name, sock: filepath.Join(wdir, "agent.sock")}
	w.agent = exec.Command("ssh-agent", "-D", "-a", w.sock)
	if err := w.agent.Start(); err != nil {
		t.Fatal(err)
	}
	waitFor(t, func() bool { _, err := os.Stat(w.sock); return err == nil })
	add := exec.Command("ssh-add", keyFile)
	add.Env = append(os.Environ(), "SSH_AUTH_SOCK="+w.sock)
	if out, err := add.CombinedOutput(); err != nil {
		t.Fatalf("ssh-add: %v %s", err, out)
	}
	pubText, _ := os.ReadFile(keyFile + ".pub")
	pub, _, _, _, err := ssh.ParseAuthorizedKey(pubText)
	if err != nil {
		t.Fatal(err)
	}
	privText, _ := os.ReadFile(keyFile)
	priv, err := ssh.ParseRawPrivateKey(privText)
	if err != nil {
		t.Fatal(err)
	}
	signer, err := torchwood.NewCosignatureSigner(name, *priv.(*ed25519.PrivateKey))
	if err != nil {
		t.Fatal(err)
	}
	w.verifier = signer.Verifier()
	w.fingerprint = ssh.FingerprintSHA256(pub)
	w.db = filepath.Join(wdir, "litewitness.db")
	run(t, filepath.Join(bin, "witnessctl"), "add-log", "-db", w.db, "-origin", origin)
	run(t, filepath.Join(bin, "witnessctl"), "add-key", "-db", w.db, "-origin", origin, "-key", vkey)
	port := freePort(t)
	w.listen = fmt.Sprintf("127.0.0.1:%d", port)
	w.prefix = "http://" + w.listen
	w.url = w.prefix + "/add-checkpoint"
	w.start(t)
	if m := regexp.MustCompile(`vkey=(\S+)`).FindStringSubmatch(w.log.String()); m == nil || m[1] != w.verifier.String() {
		t.Fatalf("litewitness names another verifier key than %s:\n%s", w.verifier, w.log.String())
	}
	return w
}

func (w *liteWitness) start(t *testing.T) {
	t.Helper()
	w.cmd = exec.Command(filepath.Join(w.bin, "litewitness"), "-name", w.name, "-db", w.db, "-ssh-agent", w.sock,
		"-key", w.fingerprint, "-listen", w.listen)
	w.log = &bytes.Buffer{}
	w.cmd.Stderr = w.log
	if err := w.cmd.Start(); err != nil {
		t.Fatal(err)
	}
	waitFor(t, func() bool {
		c, err := net.Dial("tcp", w.listen)
		if err == nil {
			c.Close()
		}
		return err == nil && strings.Contains(w.log.String(), "vkey=")
	})
}

// halt ends the witness process and keeps its database and agent.
func (w *liteWitness) halt() {
	if w.cmd != nil {
		w.cmd.Process.Kill()
		w.cmd.Wait()
		w.cmd = nil
	}
}

func (w *liteWitness) stop() {
	w.halt()
	w.agent.Process.Kill()
	w.agent.Wait()
}

func run(t *testing.T, name string, args ...string) {
	t.Helper()
	cmd := exec.Command(name, args...)
	if out, err := cmd.CombinedOutput(); err != nil {
		t.Fatalf("%s %v: %v\n%s", name, args, err, out)
	}
}

func post(t *testing.T, url string, body []byte) (int, []byte) {
	t.Helper()
	resp, err := http.Post(url, "text/plain", bytes.NewReader(body))
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	answer, _ := io.ReadAll(bufio.NewReader(resp.Body))
	return resp.StatusCode, answer
}

func freePort(t *testing.T) int {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer l.Close()
	return l.Addr().(*net.TCPAddr).Port
}

func waitFor(t *testing.T, ready func() bool) {
	t.Helper()
	for deadline := time.Now().Add(20 * time.Second); time.Now().Before(deadline); time.Sleep(20 * time.Millisecond) {
		if ready() {
			return
		}
	}
	t.Fatal("timed out waiting")
}
