# Sourced by the scripts of tests/api/: a throwaway FerretDB (free loopback
# port, the SQLite backend in a temporary directory, so the drop route may
# run) and a pm-server on it, both stopped when the script exits.
#
# The sourcing script sets `name` (for its messages), `server` and
# `ferretdb` (the two binaries) and calls live_service_start. Afterwards
# `work` is the temporary directory (removed at exit; the logs of the two
# processes go to PM_API_REPORT_DIR first when that is set) and
# `server_pid` the pm-server's process id.

work="$(mktemp -d "${TMPDIR:-/tmp}/pm-api-check.XXXXXX")"
ferret_pid=""
server_pid=""
live_service_stop() {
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
trap live_service_stop EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 20 s for a port; fails early when the process has ended.
wait_port() {
  local port="$1" pid="$2" process="$3" i
  for ((i = 0; i < 200; i++)); do
    if port_open "$port"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name: $process ended before it listened on port $port:" >&2
      cat "$work/$process.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$name: $process does not listen on port $port after 20 s" >&2
  return 1
}

# live_service_start PORT [NAME=VALUE...]: FerretDB, then pm-server on PORT
# with the settings given (PM_STATE_DIR and PM_MONGODB_URI are set here; no
# admin token, whatever the caller has set). With PM_VERIFY_BINARY (default
# build/release/pm-verify) at hand the server gets a signing key, so the
# proof, head, key and log routes answer as a configured service does;
# without it they answer 503.
live_service_start() {
  local port="$1" db_port verify
  shift
  if port_open "$port"; then
    echo "$name: port $port is taken; stop what listens there first" >&2
    return 1
  fi
  db_port="$(free_port)"
  "$ferretdb" --handler=sqlite --sqlite-url="file:$work/" --listen-addr="127.0.0.1:$db_port" \
    --state-dir="$work" --telemetry=disable --debug-addr=- --log-level=error \
    >"$work/ferretdb.log" 2>&1 &
  ferret_pid=$!
  wait_port "$db_port" "$ferret_pid" ferretdb || return 1

  local settings=("$@")
  verify="${PM_VERIFY_BINARY:-$repo/build/release/pm-verify}"
  if [[ -x "$verify" ]]; then
    "$verify" keygen localhost/pm "$work/signing.key" >/dev/null
    settings+=(PM_SIGNING_KEY="$work/signing.key")
  fi
  env -u PM_ADMIN_TOKEN "${settings[@]}" PM_HTTP_PORT="$port" PM_STATE_DIR="$work" \
    PM_MONGODB_URI="mongodb://127.0.0.1:$db_port/" "$server" >"$work/pm-server.log" 2>&1 &
  server_pid=$!
  wait_port "$port" "$server_pid" pm-server
}
