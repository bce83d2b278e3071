package tlog

import (
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"

	"filippo.io/torchwood"
	"golang.org/x/mod/sumdb/note"
)

// TestWitnessingWithLitewitness runs the service's witnessing code
// (pm-witness-fixture) against two litewitness processes: checkpoints get
// cosigned by both (the note opens with x/mod's note and torchwood's
// cosignature verifiers); with one witness down a quorum of one is served
// and the witness catches up when it returns; a fresh process learns each
// witness's size from its 409; a log rolled back or forked is refused by
// both, and the fixture reports their alarms.
func TestWitnessingWithLitewitness(t *testing.T) {
	fixture := os.Getenv("PM_WITNESS_FIXTURE")
	if fixture == "" {
		t.Skip("PM_WITNESS_FIXTURE is not set")
	}
	dir := t.TempDir()
	wl := startWitnessedLog(t, dir, "test.example/pm/witnessing")
	defer wl.stop()
	keyFile, logV, w1, w2 := wl.keyFile, wl.logV, wl.w1, wl.w2

	list := func(quorum int) string {
		name := filepath.Join(dir, fmt.Sprintf("witnesses-%d", quorum))
		text := fmt.Sprintf("witness %s %s\nwitness %s %s\nquorum %d\nmax-age 1h\n",
			w1.verifier, w1.prefix, w2.verifier, w2.prefix, quorum)
		if err := os.WriteFile(name, []byte(text), 0o644); err != nil {
			t.Fatal(err)
		}
		return name
	}
	submit := func(quorum int, mode string, sizes ...string) string {
		t.Helper()
		cmd := exec.Command(fixture, append([]string{list(quorum), keyFile, dir, mode}, sizes...)...)
		var stderr strings.Builder
		cmd.Stderr = &stderr
		out, err := cmd.Output()
		if err != nil {
			t.Fatalf("pm-witness-fixture %s %v: %v\n%s\nw1:\n%s\nw2:\n%s", mode, sizes, err, stderr.String(),
				w1.log, w2.log)
		}
		return string(out)
	}
	// cosignedBy opens the served note of size and gives the witnesses
	// whose cosignatures verify on it.
	cosignedBy := func(size int) []string {
		t.Helper()
		raw, err := os.ReadFile(filepath.Join(dir, fmt.Sprintf("cosigned-%d.txt", size)))
		if err != nil {
			t.Fatal(err)
		}
		n, err := note.Open(raw, note.VerifierList(logV, w1.verifier, w2.verifier))
		if err != nil {
			t.Fatalf("size %d: %v\n%s", size, err, raw)
		}
		var names []string
		for _, s := range n.Sigs {
			if s.Name == logV.Name() {
				continue
			}
			ts, err := torchwood.CosignatureTimestamp(s)
			if err != nil || time.Since(time.Unix(ts, 0)) > time.Hour {
				t.Errorf("size %d: %s's timestamp %d: %v", size, s.Name, ts, err)
			}
			names = append(names, s.Name)
		}
		if !strings.HasPrefix(n.Text, logV.Name()+"\n"+fmt.Sprint(size)+"\n") {
			t.Errorf("size %d: the note's text is\n%s", size, n.Text)
		}
		return names
	}
	both := "test.example/w1 test.example/w2"

	submit(2, "grow", "3", "300", "513")
	for _, size := range []int{3, 300, 513} {
		if got := strings.Join(cosignedBy(size), " "); got != both {
			t.Errorf("size %d cosigned by %q", size, got)
		}
	}
	// w2 down: a quorum of one is served. A new process knows no sizes:
	// w1's 409 names 513 and the proof goes from there.
	w2.halt()
	submit(1, "grow", "600")
	if got := strings.Join(cosignedBy(600), " "); got != "test.example/w1" {
		t.Errorf("size 600 with w2 down cosigned by %q", got)
	}
	// w2 back: it catches up from 513, w1 from 600.
	w2.start(t)
	submit(2, "grow", "700")
	if got := strings.Join(cosignedBy(700), " "); got != both {
		t.Errorf("size 700 cosigned by %q", got)
	}
	// The log rolled back to 100 entries, then one that forked from the
	// witnesses' 700: both witnesses refuse, and both are reported.
	out := submit(2, "rollback", "100")
	for _, w := range []string{"w1", "w2"} {
		want := "witness test.example/" + w + " has cosigned size 700 of this log, larger than its 100 entries"
		if !strings.Contains(out, want) {
			t.Errorf("rollback: no %q in\n%s", want, out)
		}
	}
	out = submit(2, "fork", "800")
	for _, w := range []string{"w1", "w2"} {
		want := "witness test.example/" + w + " refuses the consistency proof from 700, the size it cosigned, to 800"
		if !strings.Contains(out, want) {
			t.Errorf("fork: no %q in\n%s", want, out)
		}
	}
}
