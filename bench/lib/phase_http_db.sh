# Sourced by scripts/bench: phase A, the HTTP layer (bench/http_vs_nginx.sh), memory of
# idle connections, the database routes beside the direct tool, concurrency.
# --- phase A: HTTP layer, memory, database routes, concurrency --------------------------
# 1 and 5: the HTTP layer without the database, beside nginx on the same
# pinned cores, with a pm-server of its own (so before ours starts).
log "HTTP layer: preflight and 404 vs nginx (bench/http_vs_nginx.sh)"
http_args=(--uri "$uri" --out "$work/http.md")
((quick)) && http_args+=(--quick)
PM_BENCH_ROUNDS=$( ((quick)) && echo 3 || echo 5) bench/http_vs_nginx.sh "${http_args[@]}"

"$direct" --uri "$uri" reset >/dev/null
"$direct" --uri "$uri" load --n "$preload" >/dev/null
start_server
spid=$server_pid

# 4. memory: idle keep-alive connections, repeated
log "memory: 1000 idle keep-alive connections x $mem_runs"
rss_start=$(status_kib "$spid" VmRSS)
mem_lines=()
for r in $(seq "$mem_runs"); do
  "$direct" hold --port 22132 --conns 1000 --seconds "$hold_secs" --path /nothing >"$work/hold.txt" &
  hold_pid=$!
  sleep $((hold_secs / 2 + 1))
  rss_held=$(status_kib "$spid" VmRSS)
  wait "$hold_pid" || true
  sleep 1
  rss_after=$(status_kib "$spid" VmRSS)
  held=$(kv "$(cat "$work/hold.txt")" held)
  mem_lines+=("$r $held $rss_held $rss_after")
done
hwm_idle=$(status_kib "$spid" VmHWM)

declare -A res
# The CPU per request of two measured runs together.
joint_cpu() { # cpu1 line1 cpu2 line2
  awk -v a="$1" -v b="$3" -v n1="$(kv "$2" requests)" -v n2="$(kv "$4" requests)" \
    'BEGIN { if (n1 + n2 > 0) printf "%.1f", (a * n1 + b * n2) / (n1 + n2); else print "n/a" }'
}

# 2: database-bound routes vs the direct tool. The database's speed drifts
# during a run (its caches warm, the collection grows under the creates), so
# each side runs twice, in the order pm-server, direct, direct, pm-server, and
# each figure is the mean of its two runs: a steady drift then favours
# neither side.
log "database routes vs direct driver (concurrency $db_conc)"
half=$(((db_dur + 1) / 2))
# When wrk stops, the requests pm-server has under way still run in the
# database; the next run waits until the database is idle again (at most
# 20 s, 2 s with --quick), so that it does not pay for them.
settle() {
  local a b
  for _ in $(seq "$settle_tries"); do
    a=$(cpu_ticks "$ferret_pid")
    sleep 0.5
    b=$(cpu_ticks "$ferret_pid")
    (((b - a) * 100 <= clk_tck * 5)) && return 0 # under 10 % of a core
  done
  return 0 # waited long enough: go on with a busy database
}
db_pair() { # op wrk-script url
  local op="$1" script="$2" url="$3" p1 c1 d1 d2 p2
  measured_wrk "$spid" "$script" "$wrk_threads" "$db_conc" "$half" "$url"
  p1=$WRK_LINE c1=$CPU_US
  settle
  d1=$("$direct" --uri "$uri" run --op "$op" --concurrency "$db_conc" --duration "$half" \
    --id "$get_id" --limit 100)
  d2=$("$direct" --uri "$uri" run --op "$op" --concurrency "$db_conc" --duration "$half" \
    --id "$get_id" --limit 100)
  measured_wrk "$spid" "$script" "$wrk_threads" "$db_conc" "$half" "$url"
  p2=$WRK_LINE
  settle
  res[pm_$op]=$(combine "$p1" "$p2")
  res[dt_$op]=$(combine "$d1" "$d2")
  res[pm_cpu_$op]=$(joint_cpu "$c1" "$p1" "$CPU_US" "$p2")
}
get_id="bench-$((preload / 2))"
db_pair create post.lua "$server_url/dsu/dataPoints"
# Back to the preloaded set, so the reads of both sides see the same collection.
"$direct" --uri "$uri" reset >/dev/null
"$direct" --uri "$uri" load --n "$preload" >/dev/null
for op in count get list; do
  case $op in
    count) path=/dsu/count ;;
    get) path=/dsu/dataPoints/$get_id ;;
    list) path="/dsu/dataPoints?limit=100" ;;
  esac
  code=$(curl -s -o /dev/null -w '%{http_code}' "$server_url$path")
  [[ $code == 200 ]] || notes+=("GET $path answered $code before its run")
  db_pair "$op" get.lua "$server_url$path"
done
hwm_load=$(status_kib "$spid" VmHWM)
rss_load=$(status_kib "$spid" VmRSS)

# 6: concurrency. Two rounds, the second in the reverse order of the first,
# and per level the mean of its two runs, so that a drift of the database's
# speed does not pass for a rise or a fall (one round with --quick).
log "concurrency: GET /dsu/count at 1, 16, 64, 256 connections"
declare -A conc_runs
for c in "${conc_order[@]}"; do
  t=$wrk_threads
  ((t <= c)) || t=$c
  line=$(run_wrk get.lua "$t" "$c" "$conc_dur" "$server_url/dsu/count")
  settle
  if [[ -n ${conc_runs[$c]:-} ]]; then conc_runs[$c]=$(combine "${conc_runs[$c]}" "$line"); else conc_runs[$c]=$line; fi
done
conc_lines=()
for c in 1 16 64 256; do
  line=${conc_runs[$c]}
  conc_lines+=("$c $(kv "$line" rps) $(kv "$line" p99_ms) $(kv "$line" status_errors)")
done
rss_end_a=$(status_kib "$spid" VmRSS)
stop_server
