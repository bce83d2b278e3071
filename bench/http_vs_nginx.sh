#!/usr/bin/env bash
# The HTTP layer beside nginx: a CORS preflight and an unmatched path (404),
# each server pinned to the same cores, wrk on other cores, in alternating
# rounds. Writes a Markdown section with every round and the medians.
#
#   bench/http_vs_nginx.sh [--quick] [--uri MONGODB_URI] [--server BINARY] [--out FILE]
#
# pm-server (build/release/pm-server unless --server names another build,
# say of an older commit to compare with) listens on port 22132, so the script
# holds /tmp/pm-port-22132.lock while it runs; nginx (bench/nginx.conf.in)
# gets a free port. Without --uri it starts a FerretDB of its own, which
# pm-server needs only to start: neither route reads the database. Both
# servers write their request log (nginx its access log) to a file.
#
# Round r runs pm-server first when r is odd and nginx first when it is even;
# each figure is the median of its rounds, and each ratio is given both as
# the ratio of the medians and as the median of the rounds' ratios, which
# the verdict uses: the machine may be shared, and a change of its load
# between rounds moves both runs of a round alike. CPU time per request is
# utime + stime from /proc/<pid>/stat before and after each run: all threads
# of pm-server, nginx's master and workers. --quick: 1 s runs instead of 10 s.
# PM_BENCH_SERVER_CPUS (default 7) and PM_BENCH_ROUNDS (default 5) change the
# sizes.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

quick=0 uri="" out=/dev/stdout server_bin=""
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --uri) uri="$2" && shift ;;
    --out) out="$2" && shift ;;
    --server) server_bin="$2" && shift ;;
    -h | --help)
      sed -n '2,23p' "$0"
      exit 0
      ;;
    *)
      echo "http_vs_nginx: unknown argument $1" >&2
      exit 2
      ;;
  esac
  shift
done

log() { printf 'http_vs_nginx: %s\n' "$*" >&2; }

[[ -n "$server_bin" ]] || server_bin=build/release/pm-server
[[ -x "$server_bin" ]] || server_bin=build/release/src/pm-server
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
for tool in wrk taskset "$nginx_bin" "$server_bin"; do
  command -v "$tool" >/dev/null 2>&1 || [[ -x "$tool" ]] || {
    log "missing $tool"
    exit 1
  }
done

secs=10
((quick)) && secs=1
rounds=${PM_BENCH_ROUNDS:-5}
conns=64

# --- cores: the servers on the first PM_BENCH_SERVER_CPUS of ours, wrk on the rest
mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
want=${PM_BENCH_SERVER_CPUS:-7}
if ((${#cpus[@]} < want + 2)); then
  want=$(((${#cpus[@]} + 1) / 2))
  log "only ${#cpus[@]} CPUs: servers on $want"
fi
join() { local IFS=,; echo "$*"; }
server_cpus=$(join "${cpus[@]:0:want}")
client_cpus=$(join "${cpus[@]:want}")
client_count=$((${#cpus[@]} - want))
wrk_threads=$((client_count < 4 ? client_count : 4))

# --- what it starts, and the trap that stops it
work="$(mktemp -d "${TMPDIR:-/tmp}/pm-http-bench.XXXXXX")"
ferret_pid="" server_pid="" nginx_pid=""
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
  stop_pid "$nginx_pid"
  stop_pid "$ferret_pid"
  if [[ -n "${PM_BENCH_KEEP:-}" ]]; then log "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# shellcheck source=lib/ports.sh
source "$repo/bench/lib/ports.sh"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

if [[ -z "$uri" ]]; then
  fport=$(free_port)
  mkdir -p "$work/ferretdb"
  .tools/bin/ferretdb --handler=sqlite --sqlite-url="file:$work/ferretdb/" --state-dir="$work/ferretdb" \
    --listen-addr="127.0.0.1:$fport" --telemetry=disable --debug-addr=- --log-level=error \
    </dev/null >"$work/ferretdb.log" 2>&1 &
  ferret_pid=$!
  wait_port "$ferret_pid" "$fport" || {
    log "FerretDB did not start"
    cat "$work/ferretdb.log" >&2
    exit 1
  }
  uri="mongodb://127.0.0.1:$fport"
fi

if command -v flock >/dev/null 2>&1; then
  exec 8>/tmp/pm-port-22132.lock
  flock -w 1200 8 || {
    log "port 22132 lock not obtained"
    exit 1
  }
fi
port_in_use 22132 && {
  log "port 22132 is taken by a process this script did not start"
  exit 1
}
# pm-server sizes its threads from its affinity: as many I/O threads as
# nginx has workers.
MONGOC_DISABLE_SHM=1 PM_MONGODB_URI="$uri" taskset -c "$server_cpus" "$server_bin" \
  </dev/null >"$work/server-requests.log" 2>"$work/server-stderr.log" 8>&- &
server_pid=$!
wait_port "$server_pid" 22132 || {
  log "pm-server did not start"
  cat "$work/server-stderr.log" >&2
  exit 1
}
server_threads=$(ls "/proc/$server_pid/task" | wc -l)

nport=$(free_port)
mkdir -p "$work/nginx"
sed -e "s|@WORKERS@|$want|" -e "s|@DIR@|$work/nginx|g" -e "s|@PORT@|$nport|" \
  bench/nginx.conf.in >"$work/nginx/nginx.conf"
taskset -c "$server_cpus" "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" \
  </dev/null >"$work/nginx/stdout.log" 2>&1 8>&- &
nginx_pid=$!
wait_port "$nginx_pid" "$nport" || {
  log "nginx did not start"
  cat "$work/nginx/stdout.log" "$work/nginx/nginx-error.log" >&2 || true
  exit 1
}
server_url="http://127.0.0.1:22132"
nginx_url="http://127.0.0.1:$nport"

# Both must answer alike, or the comparison means nothing.
notes=()
for u in "$server_url" "$nginx_url"; do
  curl -s -o /dev/null -D "$work/h.txt" -X OPTIONS -H 'Origin: http://bench.example' "$u/dsu/dataPoints"
  for h in 'access-control-allow-origin: \*' 'access-control-allow-credentials: true' \
    'access-control-allow-methods: DELETE,PUT,GET,OPTIONS,POST' \
    'access-control-allow-headers: Origin,Content-Length,Content-Type' 'access-control-max-age: 43200'; do
    tr -d '\r' <"$work/h.txt" | grep -qix "$h" || notes+=("$u: the preflight lacked \`$h\`")
  done
  [[ "$(curl -s "$u/nothing/here")" == "404 page not found" ]] || notes+=("$u did not answer 404 page not found")
done

# --- measuring
export PM_BENCH_WRK_DIR="$repo/bench/wrk"
clk_tck=$(getconf CLK_TCK)
kv() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1" | head -n 1; }
cpu_ticks() { # pids -> utime+stime of all their threads
  local total=0 pid t
  for pid in "$@"; do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
nginx_pids() { echo "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; }
# One wrk run against one server: "rps p99_ms cpu_us errors".
measure() { # pids script url
  local pids="$1" script="$2" url="$3" before after line n errs
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  line=$(timeout $((secs + 30)) taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$conns" -d"${secs}s" \
    --timeout 10s -s "bench/wrk/$script" "$url" 2>&1 | grep '^wrk ' || echo "wrk requests=0 rps=0")
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  n=$(kv "$line" requests)
  # Socket errors only: wrk counts every 404 as a status error.
  errs=$(($(kv "$line" connect_errors) + $(kv "$line" read_errors) + $(kv "$line" write_errors) +
    $(kv "$line" timeouts)))
  awk -v r="$(kv "$line" rps)" -v p="$(kv "$line" p99_ms)" -v d=$((after - before)) -v n="$n" \
    -v t="$clk_tck" -v e="$errs" 'BEGIN { printf "%.0f %.3f %.2f %d\n", r, p, (n > 0 ? d * 1e6 / t / n : 0), e }'
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A rps p99 cpu errors
for ((r = 1; r <= rounds; r++)); do
  for kind in preflight notfound; do
    if [[ $kind == preflight ]]; then script=options.lua path=/dsu/dataPoints; else script=get.lua path=/nothing/here; fi
    if ((r % 2)); then order=(pm nginx); else order=(nginx pm); fi
    for side in "${order[@]}"; do
      if [[ $side == pm ]]; then
        read -r a b c e < <(measure "$server_pid" "$script" "$server_url$path")
      else
        read -r a b c e < <(measure "$(nginx_pids)" "$script" "$nginx_url$path")
      fi
      rps[$side,$kind,$r]=$a p99[$side,$kind,$r]=$b cpu[$side,$kind,$r]=$c errors[$side,$kind,$r]=$e
      log "round $r $kind $side: $a rps, p99 $b ms, $c µs CPU/request"
    done
  done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
# Lines written by each side in the runs, to show that both logged every request.
pm_log_lines=$(wc -l <"$work/server-requests.log")
nginx_log_lines=$(wc -l <"$work/nginx/nginx-access.log")

median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# The spread of the rounds: (max - min) / median, in percent.
spread() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2); if (m > 0) printf "%.0f", (v[NR] - v[1]) * 100 / m; else print "n/a" }'; }
series() { # array side kind
  local -n arr=$1
  local s="" i
  for ((i = 1; i <= rounds; i++)); do s+="${arr[$2,$3,$i]} "; done
  echo "${s% }"
}
# pm-server over nginx in each round: the two runs of a round are next to
# each other, so a change of the machine's load between rounds cancels out.
paired_ratios() { # metric kind
  local -n arr=$1
  local s="" i
  for ((i = 1; i <= rounds; i++)); do s+="$(ratio "${arr[pm,$2,$i]}" "${arr[nginx,$2,$i]}") "; done
  echo "${s% }"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v r="$1" -v t="$3" -v op="$2" 'BEGIN { ok = (op == "ge" ? r >= t : r <= t); print (ok ? "met" : "**MISSED**") }'; }

{
  echo "## HTTP layer against nginx"
  echo
  echo "Written by \`bench/http_vs_nginx.sh$( ((quick)) && echo ' --quick')\` with \`$server_bin\`. pm-server ($server_threads threads:"
  echo "I/O threads and workers as it sized them) and nginx ($want workers) both pinned to CPUs $server_cpus;"
  echo "wrk (${wrk_threads} threads, $conns connections, ${secs} s a run) on CPUs $client_cpus."
  echo "$rounds rounds, pm-server first in odd rounds and nginx first in even ones; each figure the"
  echo "median of the rounds; the verdict is on the median of the rounds' ratios. Both write a line per request to a file (the request log, the access log:"
  echo "$pm_log_lines and $nginx_log_lines lines). CPU per request: utime + stime over the run, all threads."
  echo "Load average of the machine (shared with other users) before and after: $load_start; $load_end."
  echo
  echo "| Benchmark | pm-server | nginx | Ratio of the medians | Median of the rounds' ratios | Target | Result |"
  echo "|---|---|---|---|---|---|---|"
  for kind in preflight notfound; do
    label=$([[ $kind == preflight ]] && echo "OPTIONS preflight with Origin" || echo "unmatched path (404)")
    for metric in rps p99 cpu; do
      case $metric in
        rps) name="requests/s" op=ge target=1.0 ;;
        p99) name="p99 ms" op="" target="" ;;
        cpu) name="CPU µs/request" op=le target=1.2 ;;
      esac
      p=$(series $metric pm $kind | median) g=$(series $metric nginx $kind | median)
      paired=$(paired_ratios $metric $kind | median)
      if [[ -n $op ]]; then
        sign=$([[ $op == ge ]] && echo "≥" || echo "≤")
        echo "| $label: $name | $p | $g | $(ratio "$p" "$g") | $paired | $sign $target | $(verdict "$paired" $op $target) |"
      else
        echo "| $label: $name | $p | $g | $(ratio "$p" "$g") | $paired | - | info |"
      fi
    done
  done
  echo
  echo "Every round (requests/s, p99 ms, CPU µs/request; socket errors), and the spread of the rounds,"
  echo "(max − min) / median:"
  echo
  echo "| Route | Side | Round 1 … $rounds | Spread rps / p99 / CPU |"
  echo "|---|---|---|---|"
  for kind in preflight notfound; do
    for side in pm nginx; do
      cells=""
      for ((i = 1; i <= rounds; i++)); do
        cells+="${rps[$side,$kind,$i]}, ${p99[$side,$kind,$i]}, ${cpu[$side,$kind,$i]}; ${errors[$side,$kind,$i]}"
        ((i < rounds)) && cells+=" / "
      done
      echo "| $kind | $([[ $side == pm ]] && echo pm-server || echo nginx) | $cells |" \
        "$(series rps "$side" $kind | spread) % / $(series p99 "$side" $kind | spread) % / $(series cpu "$side" $kind | spread) % |"
    done
  done
  if ((${#notes[@]})); then
    echo
    printf -- '- %s\n' "${notes[@]}"
  fi
} >"$out"
