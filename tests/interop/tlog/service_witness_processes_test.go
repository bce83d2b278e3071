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

	"golang.org/x/mod/sumdb/note"
)

// TestServiceWitnessingTwoProcesses runs two pm-server processes
// (PM_SERVICE_BINARY) on one log database with two litewitness processes:
// the one without the lease serves the cosigned checkpoint the lease holder
// stores; when the holder is stopped (SIGSTOP) long enough to lose the
// lease, the other takes it over, has its checkpoint cosigned, and the old
// holder, let run again, raises no alarm (it submits nothing past its
// lease) and serves the new holder's cosigned checkpoint.
func TestServiceWitnessingTwoProcesses(t *testing.T) {
	binary := os.Getenv("PM_SERVICE_BINARY")
	if binary == "" {
		t.Skip("PM_SERVICE_BINARY is not set")
	}
	dir := t.TempDir()
	wl := startWitnessedLog(t, dir, "test.example/pm/two")
	defer wl.stop()
	keyFile, logV, w1, w2 := wl.keyFile, wl.logV, wl.w1, wl.w2
	listFile := filepath.Join(dir, "witnesses")
	// max-age 8 s: each process would refresh every 2 s.
	list := fmt.Sprintf("witness %s %s\nwitness %s %s\nquorum 2\nmax-age 8s\n",
		w1.verifier, w1.prefix, w2.verifier, w2.prefix)
	if err := os.WriteFile(listFile, []byte(list), 0o644); err != nil {
		t.Fatal(err)
	}

	start := func(name, port string) *pmServer {
		t.Helper()
		s := &pmServer{stderr: &strings.Builder{}, base: "http://127.0.0.1:" + port}
		s.cmd = exec.Command(binary)
		s.cmd.Env = append(os.Environ(), "PM_SIGNING_KEY="+keyFile, "PM_WITNESSES="+listFile,
			"PM_STATE_DIR="+filepath.Join(dir, "state-"+name), "PM_LOG_DATABASE=pm_log_two",
			"PM_HTTP_PORT="+port, fmt.Sprintf("PM_METRICS_ADDR=127.0.0.1:%d", freePort(t)))
		s.cmd.Stderr = s.stderr
		if err := s.cmd.Start(); err != nil {
			t.Fatal(err)
		}
		// The line comes just before the listener binds: ready once both are seen.
		listening := func() bool {
			c, err := net.Dial("tcp", strings.TrimPrefix(s.base, "http://"))
			if err == nil {
				c.Close()
			}
			return err == nil && strings.Contains(s.stderr.String(), "Server running at")
		}
		for deadline := time.Now().Add(30 * time.Second); !listening(); time.Sleep(20 * time.Millisecond) {
			if time.Now().After(deadline) {
				t.Fatalf("%s did not start:\n%s", name, s.stderr.String())
			}
		}
		return s
	}
	stop := func(s *pmServer) {
		s.cmd.Process.Signal(syscall.SIGCONT)
		s.cmd.Process.Signal(syscall.SIGTERM)
		s.cmd.Wait()
	}
	type served struct {
		size    int
		cosigs  int
		counted string
		alarm   string
	}
	get := func(s *pmServer) served {
		t.Helper()
		resp, err := http.Get(s.base + "/dsu/log/checkpoint")
		if err != nil {
			t.Fatalf("%v\nservice:\n%s", err, s.stderr.String())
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
		out := served{cosigs: len(n.Sigs) - 1, counted: resp.Header.Get("Pm-Cosignatures"),
			alarm: resp.Header.Get("Pm-Witness-Alarm")}
		out.size, _ = strconv.Atoi(strings.Split(n.Text, "\n")[1])
		return out
	}
	// Polls for at most 90 s until s serves size with both cosignatures.
	await := func(s *pmServer, size int) {
		t.Helper()
		var last served
		for deadline := time.Now().Add(90 * time.Second); time.Now().Before(deadline); time.Sleep(100 * time.Millisecond) {
			if last = get(s); last.size == size && last.cosigs == 2 && last.counted == "2" {
				return
			}
		}
		t.Fatalf("want size %d with 2 cosignatures from %s, served %+v\nservice:\n%s", size, s.base, last,
			s.stderr.String())
	}
	create := func(s *pmServer, i int) {
		t.Helper()
		body := fmt.Sprintf(`{"header":{"id":"p%d","creation_date_time":"2021-03-04T05:06:07Z"}}`, i)
		resp, err := http.Post(s.base+"/dsu/dataPoints", "application/json", strings.NewReader(body))
		if err != nil {
			t.Fatalf("%v\nservice:\n%s", err, s.stderr.String())
		}
		resp.Body.Close()
		if resp.StatusCode != 201 {
			t.Fatalf("POST %s: %d", body, resp.StatusCode)
		}
	}

	// A starts first and takes the lease.
	a := start("a", os.Getenv("PM_HTTP_PORT"))
	defer stop(a)
	for i := 0; i < 4; i++ {
		create(a, i)
	}
	await(a, 4)
	b := start("b", strconv.Itoa(freePort(t)))
	defer stop(b)
	await(b, 4)

	// A stopped past its lease: B takes it over, and the witnesses cosign
	// B's larger checkpoint.
	a.cmd.Process.Signal(syscall.SIGSTOP)
	for i := 4; i < 7; i++ {
		create(b, i)
	}
	await(b, 7)
	// A again: for several refresh periods, no alarm; it serves B's.
	a.cmd.Process.Signal(syscall.SIGCONT)
	await(a, 7)
	time.Sleep(6 * time.Second)
	for _, s := range []*pmServer{a, b} {
		if got := get(s); got.alarm != "" || got.size != 7 {
			t.Errorf("%s serves %+v", s.base, got)
		}
		if strings.Contains(s.stderr.String(), "witness alarm") {
			t.Errorf("%s raised an alarm:\n%s", s.base, s.stderr.String())
		}
	}
}
