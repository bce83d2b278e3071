# Sourced by scripts/bench: phase C, memory and CPU per leaf on both backends.
# --- phase C: memory and CPU per leaf, on both backends ----------------------------------
# Each figure from a fresh pm-server: its peak resident size (VmHWM) above its
# idle level, and its own CPU time (utime + stime, the database's apart), for
# one hash query that builds and writes the rows (the first), one over stored
# rows, one rebuild, and ten concurrent hash queries over stored rows; beside
# them the direct tool's read + NewTree and read + NewTree + write of the
# same documents.
read -r -a leaf_ns <<<"${PM_BENCH_LEAF_NS:-${leaf_ns[*]}}"
log "per leaf: n = ${leaf_ns[*]} on sqlite and postgresql"
leaf_lines=()
# One measurement on a fresh pm-server: label path [concurrent requests].
# Sets FRESH to "label ms hwm_above_idle_kib cpu_ms db_cpu_ms status rss_after_kib";
# CPU times in clock ticks (10 ms), so only large n give fine figures.
fresh_run() {
  local label="$1" path="$2" conc="${3:-1}"
  start_server
  local spid=$server_pid idle cpu0 db0 t0 t1 line st=200 i clients=()
  sleep 0.5
  idle=$(status_kib "$spid" VmHWM)
  cpu0=$(cpu_ticks "$spid")
  db0=$(cpu_ticks "$backend_db_pid")
  t0=$(date +%s%N)
  for ((i = 0; i < conc; i++)); do
    "$direct" http --port 22132 --path "$path" --count 1 --duration 3600 >"$work/fresh-$i.txt" &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  t1=$(date +%s%N)
  # One request: its own time as the client saw it; several: from the first
  # start to the last answer.
  local ms=$(((t1 - t0) / 1000000))
  for ((i = 0; i < conc; i++)); do
    line=$(cat "$work/fresh-$i.txt")
    if [[ $(kv "$line" status) != 200 ]]; then st=$(kv "$line" status); fi
    [[ -n $st ]] || st=error
    ((conc == 1)) && ms=$(kv "$line" mean_ms)
  done
  sleep 0.5
  FRESH="$label $ms $(($(status_kib "$spid" VmHWM) - idle))"
  FRESH+=" $((($(cpu_ticks "$spid") - cpu0) * 1000 / clk_tck))"
  FRESH+=" $((($(cpu_ticks "$backend_db_pid") - db0) * 1000 / clk_tck)) $st $(status_kib "$spid" VmRSS)"
  stop_server
}
for backend in sqlite postgresql; do
  start_backend "$backend"
  uri=$backend_uri
  # The direct tool's own reads of a million documents outlast libmongoc's
  # default socket time-out of five minutes.
  duri="${backend_uri}?socketTimeoutMS=1800000"
  : >"$work/leaf-$backend.dat"
  for n in "${leaf_ns[@]}"; do
    "$direct" --uri "$duri" reset >/dev/null
    load_line=$("$direct" --uri "$duri" load --n "$n")
    root=$("$direct" --uri "$duri" root)
    fresh_run first "/dsu/merkle/$root"
    first=$FRESH
    fresh_run stored "/dsu/merkle/$root"
    stored=$FRESH
    dtree=$(kv "$("$direct" --uri "$duri" run --op tree --concurrency 1 --count 1)" mean_ms)
    fresh_run rebuild /dsu/merkle
    rebuild=$FRESH
    drebuild=$(kv "$("$direct" --uri "$duri" run --op rebuild --concurrency 1 --count 1)" mean_ms)
    conc=""
    if ((n == concurrent_n)); then
      fresh_run ten "/dsu/merkle/$root" 10
      conc=$FRESH
    fi
    leaf_lines+=("$backend|$n|$(kv "$load_line" seconds)|$first|$stored|$dtree|$rebuild|$drebuild|$conc")
    read -r _ sms shwm scpu _ <<<"$stored"
    echo "$n $sms $dtree $(awk -v c="$scpu" -v n="$n" 'BEGIN { printf "%.3f", c * 1000 / n }') \
$(awk -v k="$shwm" -v n="$n" 'BEGIN { printf "%.1f", k * 1024 / n }')" >>"$work/leaf-$backend.dat"
  done
  stop_backend
done
