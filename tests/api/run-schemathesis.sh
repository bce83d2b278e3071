#!/usr/bin/env bash
# Checks pm-server against docs/openapi.yaml with schemathesis: the stateless
# phases on every operation, then the stateful phase along the document's
# links (two walks: the data point links, and the tree links).
# Starts its own FerretDB (free loopback port, temporary directory: a
# throwaway database, so the drop route may run) and its own pm-server on
# port 22132, and stops both. Settings, the checks and their exceptions are in
# tests/api/schemathesis.toml; the checks of our own in tests/api/hooks.py.
#
# Environment: PM_SERVER_BINARY (default build/release/pm-server),
# PM_VERIFY_BINARY (default build/release/pm-verify; makes the signing key),
# PM_FERRETDB (default .tools/bin/ferretdb), PM_API_REPORT_DIR (where the
# JUnit report and the log of the two processes go; default a temporary
# directory that is removed). Arguments are passed on to each `st run`.
# Exit status: 0 when all three runs pass; else that of a failed run, or 1 when a process fails to start or
# pm-server has died during the run.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$repo/tests/api"
st="$repo/.tools/venv/bin/st"
server="${PM_SERVER_BINARY:-$repo/build/release/pm-server}"
ferretdb="${PM_FERRETDB:-$repo/.tools/bin/ferretdb}"
lock=/tmp/pm-port-22132.lock

# pm-server takes the shared port 22132: hold the lock the other tests use.
if [[ -z "${PM_API_LOCK_HELD:-}" ]] && command -v flock >/dev/null 2>&1; then
  PM_API_LOCK_HELD=1 exec flock "$lock" "$0" "$@"
fi

for f in "$st" "$server" "$ferretdb"; do
  if [[ ! -x "$f" ]]; then
    echo "run-schemathesis.sh: $f is missing; ./scripts/setup and ./scripts/build make it" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/pm-api-check.XXXXXX")"
ferret_pid=""
server_pid=""
stop() {
  local pid
  for pid in "$server_pid" "$ferret_pid"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [[ -n "${PM_API_REPORT_DIR:-}" ]]; then
    mkdir -p "$PM_API_REPORT_DIR"
    cp "$work"/*.log "$PM_API_REPORT_DIR"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to 20 s for a port; fails early when the process has ended.
wait_port() {
  local port="$1" pid="$2" name="$3" i
  for ((i = 0; i < 200; i++)); do
    if port_open "$port"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run-schemathesis.sh: $name ended before it listened on port $port:" >&2
      cat "$work/$name.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "run-schemathesis.sh: $name does not listen on port $port after 20 s" >&2
  return 1
}

if port_open 22132; then
  echo "run-schemathesis.sh: port 22132 is taken; stop what listens there first" >&2
  exit 1
fi

db_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$ferretdb" --handler=sqlite --sqlite-url="file:$work/" --listen-addr="127.0.0.1:$db_port" \
  --state-dir="$work" --telemetry=disable --debug-addr=- --log-level=error \
  >"$work/ferretdb.log" 2>&1 &
ferret_pid=$!
wait_port "$db_port" "$ferret_pid" ferretdb

# With pm-verify at hand the service signs heads, so the proof, head and key
# routes answer as a configured service does; without it they answer 503.
signing=()
verify="${PM_VERIFY_BINARY:-$repo/build/release/pm-verify}"
if [[ -x "$verify" ]]; then
  "$verify" keygen localhost/pm "$work/signing.key" >/dev/null
  signing=(PM_SIGNING_KEY="$work/signing.key")
fi
# No admin token, whatever the caller has set: the drop and the clear are
# checked as open routes, on the throwaway database.
env -u PM_ADMIN_TOKEN "${signing[@]}" PM_METRICS_ADDR=127.0.0.1:22133 PM_STATE_DIR="$work" PM_MONGODB_URI="mongodb://127.0.0.1:$db_port/" "$server" >"$work/pm-server.log" 2>&1 &
server_pid=$!
wait_port 22132 "$server_pid" pm-server

report="${PM_API_REPORT_DIR:-$work}"
# st NAME ARGS...: one run of schemathesis, its JUnit report named NAME.
st_run() {
  local name="$1"
  shift
  echo "=== schemathesis: $name" >&2
  (
    # Run in the temporary directory, so that what schemathesis and
    # Hypothesis keep of a run goes away with it. hooks.py is loaded
    # through SCHEMATHESIS_HOOKS.
    cd "$work"
    PYTHONPATH="$here${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
      SCHEMATHESIS_HOOKS=hooks "$st" --config-file "$here/schemathesis.toml" run \
      "$repo/docs/openapi.yaml" --url "${url:-http://127.0.0.1:22132}" \
      --report junit --report-junit-path "$report/schemathesis-$name.xml" "$@"
  )
}

status=0
# The stateless phases on every operation.
st_run stateless --phases examples,coverage,fuzzing --exclude-tag operations "$@" || status=$?
# Metrics and health, on the metrics listener's own address.
url=http://127.0.0.1:22133 st_run operations --phases examples,coverage,fuzzing \
  --include-tag operations "$@" || status=$?
# The stateful phase in two walks, each along its own links: together the
# state machine spends its steps on the rebuild alone (it answers 400 until
# a data point exists) and never follows the data point links.
#   create -> read -> replace -> delete (and the lists beside them)
st_run stateful-records --phases stateful --include-tag data-points "$@" || status=$?
#   create -> rebuild -> view / hash query
st_run stateful-tree --phases stateful --include-operation-id createDataPoint \
  --include-operation-id rebuildTree --include-operation-id viewTree \
  --include-operation-id findTreeHash "$@" || status=$?

if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "run-schemathesis.sh: pm-server died during the run; its output:" >&2
  tail -n 50 "$work/pm-server.log" >&2
  exit 1
fi
exit "$status"
