#!/usr/bin/env bash
# The cost of witnessing: bench/log_bench.sh's lag runs (creates of fresh ids
# from 16 clients, the create rate, the integration rate and the lag to the
# first checkpoint covering each answer) without witnesses, then with two
# local litewitness processes in PM_WITNESSES (quorum 2), each on a fresh
# database and fresh witnesses, so that no run is a rollback to them.
#
#   bench/witness_bench.sh [creates, default 10000]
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

# witness name port -> its list line; the process runs until the end.
witness() {
  local name="$1" port="$2" dir="$work/$1"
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
