#!/usr/bin/env bash
# The change log's cost: POST throughput with the log against without it
# (PM_CHANGE_LOG=off), for creates of one header id (post.lua; each create
# locks its own ObjectId, so they no longer wait for each other) and of
# fresh ids (post_ids.lua), and the rps of serving tiles, a bundle and the checkpoint.
# Starts its own FerretDB (SQLite) and pm-server on a fresh
# database for every run; runs in the order with, without, without, with,
# and prints each run's wrk line and the means. Run it through the
# machine's isolation (its own network namespace) when others share it.
#
#   bench/log_bench.sh [seconds per run, default 6] [connections, default 32]
#
# PM_LOG_BENCH_SCRIPTS picks the POST scripts (default "post.lua
# post_ids.lua"); PM_LOG_BENCH_NO_TILES=1 leaves out the tile serving.
#
# PM_LOG_BENCH_LAG="10000 100000" runs only the lag: for each count, that
# many creates of fresh ids from 16 clients on a fresh database, and the
# create rate, the integration rate and the lag from each answer to the
# first signed checkpoint covering it (bench/log_lag.py).
#
# PM_LOG_BENCH_CATCHUP=60 runs only the catch-up: creates of fresh ids from
# 16 clients while the integrator's lease is held by another holder for that
# many seconds, and the integration rate until the log has caught up
# (bench/log_catchup.py).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs="${1:-6}"
conns="${2:-32}"
server="${PM_BENCH_SERVER:-$repo/build/release/pm-server}"  # another build to compare
ferretdb="${PM_FERRETDB:-$repo/.tools/bin/ferretdb}"
keygen="$repo/build/release/pm-verify"
export PM_BENCH_WRK_DIR="$repo/bench/wrk"
work="$(mktemp -d /tmp/pm-log-bench-XXXXXX)"
fpid=""
spid=""
cleanup() {
  [[ -n "$spid" ]] && kill -KILL "$spid" 2>/dev/null || true
  [[ -n "$fpid" ]] && kill -KILL "$fpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# PM_BENCH_SIGNING_KEY: a key of the caller's (bench/witness_bench.sh gives
# the one its witnesses know); else a fresh one.
if [[ -n "${PM_BENCH_SIGNING_KEY:-}" ]]; then
  cp "$PM_BENCH_SIGNING_KEY" "$work/signing.key"
else
  "$keygen" keygen bench.example/pm "$work/signing.key" >/dev/null
fi

wait_port() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

run() { # mode script -> wrk line
  local mode="$1" script="$2" dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  "$ferretdb" --handler=sqlite --sqlite-url="file:$dir/" --listen-addr=127.0.0.1:27099 \
    --state-dir=- --telemetry=disable --debug-addr=- --log-level=error </dev/null >/dev/null 2>&1 &
  fpid=$!
  wait_port 27099
  PM_MONGODB_URI=mongodb://127.0.0.1:27099 PM_SIGNING_KEY="$work/signing.key" \
    PM_STATE_DIR="$dir" PM_CHANGE_LOG="$mode" "$server" >/dev/null 2>"$dir/stderr" &
  spid=$!
  wait_port 22132
  wrk -t4 -c"$conns" -d"${secs}s" --timeout 30s -s "$repo/bench/wrk/$script" \
    http://127.0.0.1:22132/dsu/dataPoints 2>&1 | grep '^wrk '
  kill -KILL "$spid"; wait "$spid" 2>/dev/null || true; spid=""
  kill -KILL "$fpid"; wait "$fpid" 2>/dev/null || true; fpid=""
}

rps() { sed -n 's/.* rps=\([^ ]*\).*/\1/p' <<<"$1"; }

# Tile serving: a log of 600 entries (two full level-0 tiles and a partial
# one), then GETs of a full tile, the partial tile, an entry bundle and the
# checkpoint.
serve_tiles() {
  local dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  "$ferretdb" --handler=sqlite --sqlite-url="file:$dir/" --listen-addr=127.0.0.1:27099 \
    --state-dir=- --telemetry=disable --debug-addr=- --log-level=error </dev/null >/dev/null 2>&1 &
  fpid=$!
  wait_port 27099
  PM_MONGODB_URI=mongodb://127.0.0.1:27099 PM_SIGNING_KEY="$work/signing.key" \
    PM_STATE_DIR="$dir" "$server" >/dev/null 2>"$dir/stderr" &
  spid=$!
  wait_port 22132
  for i in $(seq 600); do
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
      --data "{\"header\":{\"id\":\"t$i\"}}" http://127.0.0.1:22132/dsu/dataPoints
  done
  local size=0
  for _ in $(seq 100); do
    size=$(curl -s http://127.0.0.1:22132/dsu/log/checkpoint | sed -n 2p)
    [[ "$size" == 600 ]] && break
    sleep 0.2
  done
  echo "log size $size"
  for path in tile/0/000 tile/0/002.p/88 tile/entries/001 checkpoint; do
    echo "GET /dsu/log/$path: $(wrk -t4 -c"$conns" -d"${secs}s" --timeout 30s -s "$repo/bench/wrk/get.lua" \
      "http://127.0.0.1:22132/dsu/log/$path" 2>&1 | grep '^wrk ')"
  done
  kill -KILL "$spid"; wait "$spid" 2>/dev/null || true; spid=""
  kill -KILL "$fpid"; wait "$fpid" 2>/dev/null || true; fpid=""
}

lag() { # creates -> the lag report
  local dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  "$ferretdb" --handler=sqlite --sqlite-url="file:$dir/" --listen-addr=127.0.0.1:27099 \
    --state-dir=- --telemetry=disable --debug-addr=- --log-level=error </dev/null >/dev/null 2>&1 &
  fpid=$!
  wait_port 27099
  PM_MONGODB_URI=mongodb://127.0.0.1:27099 PM_SIGNING_KEY="$work/signing.key" \
    PM_STATE_DIR="$dir" "$server" >/dev/null 2>"$dir/stderr" &
  spid=$!
  wait_port 22132
  echo "$1 creates, 16 clients, fresh ids:"
  python3 "$repo/bench/log_lag.py" http://127.0.0.1:22132 "$1" 16
  # The routes at that size: the first full tile and bundle, the
  # checkpoint, and an inclusion proof of the first entry.
  local size
  size=$(curl -s http://127.0.0.1:22132/dsu/log/checkpoint | sed -n 2p)
  echo "checkpoint served at the end: size $size, $(curl -s -D - -o /dev/null \
    http://127.0.0.1:22132/dsu/log/checkpoint | tr -d '\r' | sed -n 's/^Pm-Cosignatures: //Ip') cosignatures"
  for path in tile/0/000 tile/entries/000 checkpoint "proof?index=0&size=$size"; do
    echo "GET /dsu/log/$path at size $size: $(wrk -t4 -c"$conns" -d"${secs}s" --timeout 30s \
      -s "$repo/bench/wrk/get.lua" "http://127.0.0.1:22132/dsu/log/$path" 2>&1 | grep '^wrk ')"
  done
  kill -KILL "$spid"; wait "$spid" 2>/dev/null || true; spid=""
  kill -KILL "$fpid"; wait "$fpid" 2>/dev/null || true; fpid=""
}

catchup() { # seconds held off -> the catch-up report
  local dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  "$ferretdb" --handler=sqlite --sqlite-url="file:$dir/" --listen-addr=127.0.0.1:27099 \
    --state-dir=- --telemetry=disable --debug-addr=- --log-level=error </dev/null >/dev/null 2>&1 &
  fpid=$!
  wait_port 27099
  PM_MONGODB_URI=mongodb://127.0.0.1:27099 PM_SIGNING_KEY="$work/signing.key" \
    PM_STATE_DIR="$dir" "$server" >/dev/null 2>"$dir/stderr" &
  spid=$!
  wait_port 22132
  echo "integrator held off $1 s under creates of fresh ids, 16 clients:"
  python3 "$repo/bench/log_catchup.py" http://127.0.0.1:22132 127.0.0.1:27099 "$1" 16
  kill -KILL "$spid"; wait "$spid" 2>/dev/null || true; spid=""
  kill -KILL "$fpid"; wait "$fpid" 2>/dev/null || true; fpid=""
}

if [[ -n "${PM_LOG_BENCH_TILES_ONLY:-}" ]]; then serve_tiles; exit 0; fi
if [[ -n "${PM_LOG_BENCH_CATCHUP:-}" ]]; then catchup "$PM_LOG_BENCH_CATCHUP"; exit 0; fi
if [[ -n "${PM_LOG_BENCH_LAG:-}" ]]; then
  for n in $PM_LOG_BENCH_LAG; do lag "$n"; done
  exit 0
fi

for script in ${PM_LOG_BENCH_SCRIPTS:-post.lua post_ids.lua}; do
  on1=$(run on "$script"); off1=$(run off "$script"); off2=$(run off "$script"); on2=$(run on "$script")
  echo "$script with the log:    $on1"
  echo "$script without the log: $off1"
  echo "$script without the log: $off2"
  echo "$script with the log:    $on2"
  awk -v a="$(rps "$on1")" -v b="$(rps "$on2")" -v c="$(rps "$off1")" -v d="$(rps "$off2")" -v s="$script" \
    'BEGIN { on = (a + b) / 2; off = (c + d) / 2;
             printf "%s: with the log %.1f rps, without %.1f rps, ratio %.2f\n", s, on, off, on / off }'
done

# PM_LOG_BENCH_NO_TILES=1: the POST runs only.
[[ -n "${PM_LOG_BENCH_NO_TILES:-}" ]] || serve_tiles
