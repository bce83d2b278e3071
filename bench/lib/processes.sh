# Sourced by scripts/bench: the processes it starts (FerretDB, pm-server, the
# per-leaf phase's backend), the trap that stops them, and the ports
# (bench/lib/ports.sh).
# --- what it starts, and the trap that stops it -------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/pm-bench.XXXXXX")"
ferret_pid="" server_pid="" backend_pid="" backend_in=""
stop_pid() {
  local pid="$1"
  [[ -n "$pid" ]] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$server_pid"
  server_pid=""
  stop_backend
  stop_pid "$ferret_pid"
  if [[ -n "${PM_BENCH_KEEP:-}" ]]; then log "kept $work"; else rm -rf "$work"; fi
}
# The FerretDB of the per-leaf phase, through the integration tests' harness
# (bench/backend.cc): it runs until its standard input closes.
start_backend() { # sqlite|postgresql
  coproc BACKEND { PM_TEST_BACKEND="$1" PM_FERRETDB_AS_LIMIT_MIB=0 "$backend_tool" --gtest_brief=1 2>&1; }
  backend_pid=$BACKEND_PID
  backend_in=${BACKEND[1]}
  local line=""
  while IFS= read -r -t 120 line <&"${BACKEND[0]}"; do
    [[ $line == uri=* ]] && break
  done
  [[ $line == uri=* ]] || {
    log "the $1 backend did not start: $line"
    exit 1
  }
  backend_uri=$(sed 's/^uri=\([^ ]*\) .*/\1/' <<<"$line")
  backend_db_pid=$(sed 's/.*pid=//' <<<"$line")
}
stop_backend() {
  [[ -n $backend_pid ]] || return 0
  [[ -n $backend_in ]] && eval "exec $backend_in>&-"
  backend_in=""
  for _ in $(seq 100); do
    kill -0 "$backend_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_pid "$backend_pid"
  backend_pid=""
}
trap cleanup EXIT
trap 'log "failed (status $?) at line $LINENO of ${BASH_SOURCE[0]#"$repo"/}: $BASH_COMMAND"' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

source "$repo/bench/lib/ports.sh"

# Raise the descriptor limit for everything started from here (1000 idle
# connections, wrk at 256 connections).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null || true

fport=$(free_port)
mkdir -p "$work/ferretdb"
"$ferretdb" --handler=sqlite --sqlite-url="file:$work/ferretdb/" --state-dir="$work/ferretdb" \
  --listen-addr="127.0.0.1:$fport" --telemetry=disable --debug-addr=- --log-level=error \
  </dev/null >"$work/ferretdb.log" 2>&1 &
ferret_pid=$!
wait_port "$ferret_pid" "$fport" || {
  log "FerretDB did not start"
  cat "$work/ferretdb.log" >&2
  exit 1
}
uri="mongodb://127.0.0.1:$fport"
# pm-server signs heads with a key of this run, so the proof route answers.
"$verify" keygen bench.local/pm "$work/signing.key" >/dev/null
log "FerretDB on 127.0.0.1:$fport, data in $work/ferretdb"

# pm-server's port is shared: hold the lock while our pm-server runs.
have_flock=0
command -v flock >/dev/null 2>&1 && have_flock=1
start_server() {
  if ((have_flock)); then
    exec 9>/tmp/pm-port-22132.lock
    log "waiting for /tmp/pm-port-22132.lock"
    flock -w 1200 9 || {
      log "port 22132 lock not obtained"
      exit 1
    }
  fi
  # Someone may be using the port without the lock: wait a while for it.
  local waited=0
  while port_in_use 22132; do
    if ((waited >= 300)); then
      log "port 22132 is taken by a process this script did not start"
      exit 1
    fi
    ((waited == 0)) && log "port 22132 is in use without the lock; waiting up to 300 s"
    sleep 2
    waited=$((waited + 2))
  done
  PM_SIGNING_KEY="$work/signing.key" PM_STATE_DIR="$work" PM_MONGODB_URI="$uri" \
    PM_CHANGE_LOG="${bench_change_log:-}" "$server_bin" </dev/null >>"$work/server-stdout.log" \
    2>>"$work/server-stderr.log" 9>&- &
  server_pid=$!
  wait_port "$server_pid" 22132 || {
    log "pm-server did not start"
    cat "$work/server-stderr.log" >&2
    exit 1
  }
}
stop_server() {
  stop_pid "$server_pid"
  server_pid=""
  if ((have_flock)); then
    flock -u 9 || true
    exec 9>&-
  fi
}
