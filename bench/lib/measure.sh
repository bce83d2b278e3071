# Sourced by scripts/bench: the measuring helpers and the rows of the report.
# --- measuring helpers --------------------------------------------------------------
export PM_BENCH_WRK_DIR="$repo/bench/wrk"
clk_tck=$(getconf CLK_TCK)

kv() { # line key -> value
  sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1" | head -n 1
}
# utime+stime in clock ticks of the given processes (all their threads).
cpu_ticks() {
  local total=0 pid t
  for pid in "$@"; do
    t=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
status_kib() { # pid field
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
verdict() { # ok? -> met/MISSED
  if "$@"; then echo met; else echo "**MISSED**"; fi
}

# wrk: name threads conns duration script url [extra pids to account CPU]
run_wrk() {
  local script="$1" threads="$2" conns="$3" secs="$4" url="$5"
  shift 5
  timeout $((secs + 30)) wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 30s \
    -s "bench/wrk/$script" "$url" 2>&1 | grep '^wrk ' || echo "wrk requests=0 rps=0"
}

# Two runs of one side as one line: requests and errors summed, rps the mean,
# p99 the worse of the two.
combine() { # line1 line2
  awk -v a="$1" -v b="$2" 'function get(l, k,   m) {
      if (match(l, "(^| )" k "=[^ ]*")) { m = substr(l, RSTART, RLENGTH); sub(/^ /, "", m); sub(/^[^=]*=/, "", m); return m + 0 }
      return 0 }
    BEGIN {
      printf "requests=%d rps=%.2f p99_ms=%.3f errors=%d status_errors=%d connect_errors=%d read_errors=%d timeouts=%d\n",
        get(a, "requests") + get(b, "requests"), (get(a, "rps") + get(b, "rps")) / 2,
        (get(a, "p99_ms") > get(b, "p99_ms") ? get(a, "p99_ms") : get(b, "p99_ms")),
        get(a, "errors") + get(b, "errors"), get(a, "status_errors") + get(b, "status_errors"),
        get(a, "connect_errors") + get(b, "connect_errors"), get(a, "read_errors") + get(b, "read_errors"),
        get(a, "timeouts") + get(b, "timeouts") }'
}

rows=()  # table rows of latest.md
row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 |"); }
notes=()

# CPU per request of the processes pids, around one wrk run. Sets WRK_LINE
# and CPU_US (microseconds of CPU per request).
measured_wrk() { # "pids" script threads conns secs url
  local pids="$1"
  shift
  local before after n
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  WRK_LINE=$(run_wrk "$@")
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  n=$(kv "$WRK_LINE" requests)
  CPU_US=$(awk -v d=$((after - before)) -v n="$n" -v t="$clk_tck" \
    'BEGIN { if (n > 0) printf "%.1f", d * 1e6 / t / n; else print "n/a" }')
}
