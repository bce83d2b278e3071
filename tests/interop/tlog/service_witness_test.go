package tlog

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"

	"filippo.io/torchwood"
	"golang.org/x/mod/sumdb/note"
)

// pmServer is a pm-server process this test runs.
type pmServer struct {
	cmd    *exec.Cmd
	stderr *strings.Builder
	base   string
}

// TestServiceWitnessing runs pm-server (PM_SERVICE_BINARY, over the
// database at PM_MONGODB_URI, on PM_HTTP_PORT) with two litewitness
// processes in its PM_WITNESSES: its checkpoints get cosigned by both and
// served with both lines; with one down it keeps serving and the witness
// catches up when back; after its log database and state folder are
// replaced by fresh ones (a rollback of both to the empty log) the
// witnesses refuse it, the service says so, and pm-verify with a policy
// of one witness refuses what it serves.
func TestServiceWitnessing(t *testing.T) {
	binary := os.Getenv("PM_SERVICE_BINARY")
	if binary == "" {
		t.Skip("PM_SERVICE_BINARY is not set")
	}
	dir := t.TempDir()
	wl := startWitnessedLog(t, dir, "test.example/pm/service")
	defer wl.stop()
	keyFile, vkey, logV, w1, w2 := wl.keyFile, wl.vkey, wl.logV, wl.w1, wl.w2
	vkeyFile := filepath.Join(dir, "vkey.txt")
	if err := os.WriteFile(vkeyFile, []byte(vkey+"\n"), 0o600); err != nil {
		t.Fatal(err)
	}
	listFile := filepath.Join(dir, "witnesses")
	// A short max-age, so that the idle refresh (at a quarter of it) shows.
	list := fmt.Sprintf("witness %s %s\nwitness %s %s\nquorum 1\nmax-age 12s\n",
		w1.verifier, w1.prefix, w2.verifier, w2.prefix)
	if err := os.WriteFile(listFile, []byte(list), 0o644); err != nil {
		t.Fatal(err)
	}
	policyFile := filepath.Join(dir, "policy")
	policy := fmt.Sprintf("witness %s %s\nquorum 1\nmax-age 1h\n", w1.verifier, w1.prefix)
	if err := os.WriteFile(policyFile, []byte(policy), 0o644); err != nil {
		t.Fatal(err)
	}

	metricsAddr := fmt.Sprintf("127.0.0.1:%d", freePort(t))
	// The witness gauges of the metrics listener, one line each.
	gauges := func() string {
		t.Helper()
		resp, err := http.Get("http://" + metricsAddr + "/metrics")
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		raw, _ := io.ReadAll(resp.Body)
		var lines []string
		for _, l := range strings.Split(string(raw), "\n") {
			if strings.HasPrefix(l, "pm_log_witness_") {
				lines = append(lines, l)
			}
		}
		return strings.Join(lines, "\n")
	}
	start := func(logDatabase, stateDir string) *pmServer {
		t.Helper()
		s := &pmServer{stderr: &strings.Builder{}, base: "http://127.0.0.1:" + os.Getenv("PM_HTTP_PORT")}
		s.cmd = exec.Command(binary)
		s.cmd.Env = append(os.Environ(), "PM_SIGNING_KEY="+keyFile, "PM_WITNESSES="+listFile,
			"PM_STATE_DIR="+stateDir, "PM_LOG_DATABASE="+logDatabase, "PM_METRICS_ADDR="+metricsAddr)
		s.cmd.Stderr = s.stderr
		if err := s.cmd.Start(); err != nil {
			t.Fatal(err)
		}
		waitFor(t, func() bool {
			c, err := net.Dial("tcp", strings.TrimPrefix(s.base, "http://"))
			if err == nil {
				c.Close()
			}
			return err == nil && strings.Contains(s.stderr.String(), "Server running at")
		})
		return s
	}
	stop := func(s *pmServer) {
		s.cmd.Process.Signal(syscall.SIGTERM)
		s.cmd.Wait()
	}
	type served struct {
		size    int
		cosigs  []string
		newest  int64 // the newest cosignature's timestamp
		alarm   string
		counted string
	}
	get := func(s *pmServer) served {
		t.Helper()
		resp, err := http.Get(s.base + "/dsu/log/checkpoint")
		if err != nil {
			t.Fatal(err)
		}
		defer resp.Body.Close()
		raw, _ := io.ReadAll(resp.Body)
		if resp.StatusCode != 200 {
			return served{size: -1}
		}
		n, err := note.Open(raw, note.VerifierList(logV, w1.verifier, w2.verifier))
		if err != nil {
			t.Fatalf("%v\n%s", err, raw)
		}
		var out served
		out.size, _ = strconv.Atoi(strings.Split(n.Text, "\n")[1])
		for _, sig := range n.Sigs {
			if sig.Name == logV.Name() {
				continue
			}
			ts, err := torchwood.CosignatureTimestamp(sig)
			if err != nil || time.Since(time.Unix(ts, 0)) > time.Hour {
				t.Errorf("%s's cosignature timestamp %d: %v", sig.Name, ts, err)
			}
			out.cosigs = append(out.cosigs, sig.Name)
			out.newest = max(out.newest, ts)
		}
		out.alarm = resp.Header.Get("Pm-Witness-Alarm")
		out.counted = resp.Header.Get("Pm-Cosignatures")
		return out
	}
	// Polls for at most 90 s until the served checkpoint is of size with
	// cosigs (space-separated).
	await := func(s *pmServer, size int, cosigs string) {
		t.Helper()
		var last served
		for deadline := time.Now().Add(90 * time.Second); time.Now().Before(deadline); time.Sleep(100 * time.Millisecond) {
			last = get(s)
			if last.size == size && strings.Join(last.cosigs, " ") == cosigs {
				if last.counted != strconv.Itoa(len(last.cosigs)) {
					t.Errorf("Pm-Cosignatures %q with %d lines", last.counted, len(last.cosigs))
				}
				return
			}
		}
		t.Fatalf("want size %d cosigned by %q, served %+v\nservice:\n%s\nw1:\n%s\nw2:\n%s", size, cosigs, last,
			s.stderr.String(), w1.log, w2.log)
	}
	create := func(s *pmServer, i int) {
		t.Helper()
		body := fmt.Sprintf(`{"header":{"id":"w%d","creation_date_time":"2021-03-04T05:06:07Z"}}`, i)
		resp, err := http.Post(s.base+"/dsu/dataPoints", "application/json", strings.NewReader(body))
		if err != nil {
			t.Fatalf("%v\nservice:\n%s", err, s.stderr.String())
		}
		resp.Body.Close()
		if resp.StatusCode != 201 {
			t.Fatalf("POST %s: %d", body, resp.StatusCode)
		}
	}
	remove := func(s *pmServer, i int) {
		t.Helper()
		req, _ := http.NewRequest("DELETE", fmt.Sprintf("%s/dsu/dataPoints/w%d", s.base, i), nil)
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			t.Fatal(err)
		}
		resp.Body.Close()
		if resp.StatusCode != 200 {
			t.Fatalf("DELETE w%d: %d", i, resp.StatusCode)
		}
	}
	both := "test.example/w1 test.example/w2"

	s := start("pm_log_witnessed", filepath.Join(dir, "state"))
	for i := 0; i < 5; i++ {
		create(s, i)
	}
	await(s, 5, both)
	// w2 down: writes go on, and what w1 cosigns is served.
	w2.halt()
	for i := 5; i < 9; i++ {
		create(s, i)
	}
	await(s, 9, "test.example/w1")
	if got := get(s); got.alarm != "" {
		t.Errorf("an alarm with a witness down: %q", got.alarm)
	}
	// w2 back: it catches up with the checkpoint served (idle: nothing new).
	w2.start(t)
	await(s, 9, both)
	// Idle: the same size is cosigned again, at a quarter of max-age.
	first := get(s).newest
	waitFor(t, func() bool { got := get(s); return got.size == 9 && got.newest >= first+2 })

	// Empty the store through the log, then replace the log database and the
	// state folder by fresh ones: the same key starts its log again.
	for i := 0; i < 9; i++ {
		remove(s, i)
	}
	await(s, 18, both)
	// Shown every second: wait for the gauges to name size 18.
	waitFor(t, func() bool {
		return strings.Count(gauges(), "_cosigned_size{witness=") == 2 && strings.Count(gauges(), "} 18") == 2
	})
	if g := gauges(); !strings.Contains(g, `pm_log_witness_alarm{witness="test.example/w2"} 0`) {
		t.Errorf("the witness gauges:\n%s", g)
	}
	stop(s)
	s = start("pm_log_fresh", filepath.Join(dir, "fresh-state"))
	defer stop(s)
	create(s, 100)
	var last served
	for deadline := time.Now().Add(90 * time.Second); time.Now().Before(deadline); time.Sleep(100 * time.Millisecond) {
		if last = get(s); last.size == 1 && strings.Count(last.alarm, "has cosigned size 18 of this log, larger than its") == 2 {
			break
		}
	}
	if last.size != 1 || len(last.cosigs) != 0 || last.counted != "0" ||
		strings.Count(last.alarm, "has cosigned size 18 of this log, larger than its") != 2 {
		t.Fatalf("after the rollback, served %+v\nservice:\n%s", last, s.stderr.String())
	}
	waitFor(t, func() bool {
		return strings.Count(gauges(), "_alarm{witness=") == 2 && strings.Count(gauges(), "_alarm{witness=\"test.example/w1\"} 1") == 1
	})
	if g := gauges(); !strings.Contains(g, `pm_log_witness_alarm{witness="test.example/w2"} 1`) {
		t.Errorf("the witness gauges after the rollback:\n%s", g)
	}
	if !strings.Contains(s.stderr.String(), "witness alarm: witness test.example/w1 has cosigned size 18") {
		t.Errorf("no alarm line on standard error:\n%s", s.stderr.String())
	}
	verify := exec.Command(os.Getenv("PM_VERIFY_BINARY"), "log", "--key", vkeyFile, "--url", s.base,
		"--state", filepath.Join(dir, "verify-state"), "--policy", policyFile)
	out, err := verify.CombinedOutput()
	if err == nil {
		t.Errorf("pm-verify --policy accepted the rolled-back log:\n%s", out)
	} else if !strings.Contains(string(out), "FAILED") {
		t.Errorf("pm-verify --policy refuses without saying so:\n%s", out)
	}
}
