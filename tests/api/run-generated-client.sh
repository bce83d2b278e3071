#!/usr/bin/env bash
# A client generated from docs/openapi.yaml (openapi-python-client, through
# tests/api/generator_overlay.py) against a live pm-server: see
# tests/api/generated_client_test.py. Starts its own FerretDB and pm-server
# (tests/api/live-service.sh) on free loopback ports, so it needs no port
# lock, and stops both.
#
# Environment: PM_SERVER_BINARY (default build/release/pm-server),
# PM_VERIFY_BINARY (default build/release/pm-verify; makes the signing key
# the log routes need), PM_FERRETDB (default .tools/bin/ferretdb),
# PM_API_REPORT_DIR (where the log of the two processes goes).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="$repo/tests/api"
python="$repo/.tools/venv/bin/python"
server="${PM_SERVER_BINARY:-$repo/build/release/pm-server}"
ferretdb="${PM_FERRETDB:-$repo/.tools/bin/ferretdb}"
verify="${PM_VERIFY_BINARY:-$repo/build/release/pm-verify}"

for f in "$python" "$server" "$ferretdb" "$verify"; do
  if [[ ! -x "$f" ]]; then
    echo "run-generated-client.sh: $f is missing; ./scripts/setup and ./scripts/build make it" >&2
    exit 1
  fi
done

name=run-generated-client.sh
# shellcheck source=tests/api/live-service.sh
source "$here/live-service.sh"
port="$(free_port)"
# No metrics listener: the test needs none, and its fixed port would be shared.
live_service_start "$port" PM_METRICS_ADDR=

status=0
PYTHONDONTWRITEBYTECODE=1 "$python" "$here/generated_client_test.py" \
  "$repo/docs/openapi.yaml" "http://127.0.0.1:$port" || status=$?
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "run-generated-client.sh: pm-server died during the run; its output:" >&2
  tail -n 50 "$work/pm-server.log" >&2
  exit 1
fi
exit "$status"
