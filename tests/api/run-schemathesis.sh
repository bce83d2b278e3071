#!/usr/bin/env bash
# Checks pm-server against docs/openapi.yaml with schemathesis: the stateless
# phases on every operation, then the stateful phase along the document's
# links (two walks: the data point links, and the tree links).
# Starts its own FerretDB and pm-server (tests/api/live-service.sh), the
# server on port 22132, and stops both. Settings, the checks and their
# exceptions are in tests/api/schemathesis.toml; the checks of our own in
# tests/api/hooks.py.
#
# Environment: PM_SERVER_BINARY (default build/release/pm-server),
# PM_VERIFY_BINARY (default build/release/pm-verify; makes the signing key),
# PM_FERRETDB (default .tools/bin/ferretdb), PM_API_REPORT_DIR (where the
# JUnit report and the log of the two processes go; default a temporary
# directory that is removed). Arguments are passed on to each `st run`.
# Exit status: 0 when every run passes; else that of a failed run, or 1 when
# a process fails to start or pm-server has died during the run.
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

name=run-schemathesis.sh
# shellcheck source=tests/api/live-service.sh
source "$here/live-service.sh"
# No admin token: the drop and the clear are checked as open routes, on the
# throwaway database.
live_service_start 22132 PM_METRICS_ADDR=127.0.0.1:22133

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
