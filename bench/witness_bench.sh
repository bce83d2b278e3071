#!/usr/bin/env bash
# The cost of witnessing: bench/log_bench.sh's lag runs (creates of fresh ids
# from 16 clients, the create rate, the integration rate and the lag to the
# first checkpoint covering each answer) without witnesses, then with two
# local litewitness processes in PM_WITNESSES (quorum 2), each on a fresh
# database and fresh witnesses, so that no run is a rollback to them.
#
#   bench/witness_bench.sh [creates, default 10000]
#
# The POST rate: wrk runs of creates of fresh ids (post_ids.lua), alternated
# without and with two local litewitness processes (quorum 2, max-age 1 h),
# rounds times (without, with, with, without per round), each run on a
# fresh database and, with witnesses, fresh witnesses (a fresh log is a
# rollback to witnesses that cosigned another); each line says the rate and
# the cosignatures on the checkpoint served at the end.
#
#   bench/witness_bench.sh post [rounds, default 2] [seconds, default 10] [connections, default 32]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
n="${1:-10000}"
work="$(mktemp -d /tmp/pm-witness-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

GOTOOLCHAIN=local GOPROXY=off GOFLAGS=-mod=readonly GOWORK=off \
  go -C "$repo/tests/interop" build -o "$work/bin/" filippo.io/torchwood/cmd/litewitness \
  filippo.io/torchwood/cmd/witnessctl

key="$work/signing.key"
vkey="$("$repo/build/release/pm-verify" keygen bench.example/pm/witnessed "$key" | grep -o 'bench.example/pm/witnessed+[^ ]*' | head -1)"
[[ -n "$vkey" ]] || { echo "no verifier key from pm-verify keygen" >&2; exit 1; }

# witness name port [folder under the work folder, default name] -> its list
# line; the process runs until the end, or until the caller kills it.
witness() {
  local name="$1" port="$2" dir="$work/${3:-$1}"
  mkdir -p "$dir"
  ssh-keygen -q -t ed25519 -N "" -C witness -f "$dir/key"
  ssh-agent -D -a "$dir/agent.sock" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -S "$dir/agent.sock" ]] && break; sleep 0.05; done
  SSH_AUTH_SOCK="$dir/agent.sock" ssh-add -q "$dir/key" 2>/dev/null
  "$work/bin/witnessctl" add-log -db "$dir/db" -origin bench.example/pm/witnessed 2>/dev/null
  "$work/bin/witnessctl" add-key -db "$dir/db" -origin bench.example/pm/witnessed -key "$vkey" 2>/dev/null
  "$work/bin/litewitness" -name "bench.example/$name" -db "$dir/db" -ssh-agent "$dir/agent.sock" \
    -key "$(ssh-keygen -l -E sha256 -f "$dir/key.pub" | awk '{print $2}')" \
    -listen "127.0.0.1:$port" 2>"$dir/log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'vkey=' "$dir/log" 2>/dev/null && break; sleep 0.05; done
  echo "witness $(grep -o 'vkey=[^ ]*' "$dir/log" | head -1 | cut -d= -f2-) http://127.0.0.1:$port"
}

if [[ "${1:-}" == post ]]; then
  rounds="${2:-2}" secs="${3:-10}" conns="${4:-32}"
  ferretdb="${PM_FERRETDB:-$repo/.tools/bin/ferretdb}"
  wait_port() {
    for _ in $(seq 300); do
      (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
      sleep 0.1
    done
    return 1
  }
  runs=0
  post_run() { # with|without -> one line
    local mode="$1" dir first
    runs=$((runs + 1))
    dir="$work/run-$runs"
    mkdir -p "$dir"
    first=${#pids[@]}
    local env=(PM_MONGODB_URI=mongodb://127.0.0.1:27099 PM_SIGNING_KEY="$key" PM_STATE_DIR="$dir")
    if [[ "$mode" == with ]]; then
      {
        witness w1 27201 "run-$runs/w1"
        witness w2 27202 "run-$runs/w2"
        printf 'quorum 2\nmax-age 1h\n'
      } >"$dir/witnesses"
      env+=(PM_WITNESSES="$dir/witnesses")
    fi
    "$ferretdb" --handler=sqlite --sqlite-url="file:$dir/" --listen-addr=127.0.0.1:27099 \
      --state-dir=- --telemetry=disable --debug-addr=- --log-level=error </dev/null >/dev/null 2>&1 &
    pids+=($!)
    wait_port 27099
    env "${env[@]}" "$repo/build/release/pm-server" >/dev/null 2>"$dir/stderr" &
    pids+=($!)
    wait_port 22132
    local line cosigs
    line=$(PM_BENCH_WRK_DIR="$repo/bench/wrk" wrk -t2 -c"$conns" -d"${secs}s" --timeout 30s \
      -s "$repo/bench/wrk/post_ids.lua" http://127.0.0.1:22132/dsu/dataPoints 2>&1 | grep '^wrk ')
    sleep 3  # the last pass, and its cosignatures
    cosigs=$(curl -s -D - -o /dev/null http://127.0.0.1:22132/dsu/log/checkpoint | tr -d '\r' |
      sed -n 's/^Pm-Cosignatures: //Ip')
    echo "$mode witnesses: $line cosignatures=$cosigs load=$(cut -d' ' -f1 /proc/loadavg)"
    for p in "${pids[@]:$first}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    pids=("${pids[@]:0:$first}")
  }
  for _ in $(seq "$rounds"); do
    post_run without; post_run with; post_run with; post_run without
  done
  exit 0
fi

echo "without witnesses:"
PM_BENCH_SIGNING_KEY="$key" PM_LOG_BENCH_LAG="$n" "$repo/bench/log_bench.sh" 2 16
{
  witness w1 27201
  witness w2 27202
  printf 'quorum 2\nmax-age 1h\n'
} >"$work/witnesses"
echo "with two litewitness processes (quorum 2):"
PM_BENCH_SIGNING_KEY="$key" PM_WITNESSES="$work/witnesses" PM_LOG_BENCH_LAG="$n" \
  "$repo/bench/log_bench.sh" 2 16
