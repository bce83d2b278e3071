# Sourced by scripts/bench: the plot and bench/results/latest.md.
# --- the plot --------------------------------------------------------------------------
mkdir -p bench/results
gnuplot <<EOF || notes+=("gnuplot failed")
set terminal pngcairo size 900,1000 noenhanced
set output "bench/results/tree-growth.png"
set multiplot layout 2,1
set title "Tree query time against n (log-log; slope 1 = linear growth)"
set xlabel "n (data points)"
set ylabel "time per request (ms)"
set logscale xy
set key top left
set grid
plot "$work/tree.dat" using 1:2 with linespoints title "sqlite: GET /dsu/merkle/<root> (stored rows)", \
     "$work/tree.dat" using 1:5 with linespoints title "sqlite: GET /dsu/merkle/<root> (first: builds, writes rows)", \
     "$work/tree.dat" using 1:3 with linespoints title "sqlite: GET /dsu/merkle (rebuild)", \
     "$work/tree.dat" using 1:4 with linespoints title "sqlite: direct read n + NewTree", \
     "$work/tree.dat" using 1:6 with linespoints title "sqlite: direct read n + NewTree + write the rows", \
     "$work/leaf-postgresql.dat" using 1:2 with linespoints title "postgresql: GET /dsu/merkle/<root> (stored rows, fresh process)", \
     "$work/leaf-postgresql.dat" using 1:3 with linespoints title "postgresql: direct read n + NewTree"
set title "pm-server's own cost per data point of one hash query over stored rows (fresh process)"
set ylabel "CPU µs per leaf"
set y2label "peak memory above idle, bytes per leaf"
unset logscale y
set yrange [0:*]
set y2range [0:*]
set y2tics
set key top right
plot "$work/leaf-sqlite.dat" using 1:4 axes x1y1 with linespoints title "sqlite: CPU µs per leaf", \
     "$work/leaf-postgresql.dat" using 1:4 axes x1y1 with linespoints title "postgresql: CPU µs per leaf", \
     "$work/leaf-sqlite.dat" using 1:5 axes x1y2 with linespoints title "sqlite: bytes per leaf (right)", \
     "$work/leaf-postgresql.dat" using 1:5 axes x1y2 with linespoints title "postgresql: bytes per leaf (right)"
unset multiplot
EOF

# --- the report --------------------------------------------------------------------------
out=bench/results/latest.md
mem_total_kib=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo)
gxx=$(g++ --version | head -n 1)
fdb=$("$ferretdb" --version 2>/dev/null | sed -n 's/^version: //p' | head -n 1)
wrkv=$({ wrk -v 2>&1 || true; } | head -n 1 | awk '{ print $1, $2 }')
ngv=$("$nginx_bin" -v 2>&1 | sed 's/^nginx version: //')
pg_version() { "${PM_POSTGRESQL_BIN:-/usr/lib/postgresql/15/bin}/postgres" --version 2>/dev/null | awk '{ print $3 }'; }
mongocv=$(pkg-config --modversion libmongoc-1.0 2>/dev/null || dpkg-query -W -f='${Version}' libmongoc-dev)

# database rows
for op in create count get list; do
  case $op in
    create) label="POST /dsu/dataPoints" ;;
    count) label="GET /dsu/count" ;;
    get) label="GET /dsu/dataPoints/:id" ;;
    list) label="GET /dsu/dataPoints?limit=100" ;;
  esac
  p=${res[pm_$op]} d=${res[dt_$op]}
  r=$(ratio "$(kv "$p" rps)" "$(kv "$d" rps)")
  errs=$(($(kv "$p" status_errors) + $(kv "$p" connect_errors) + $(kv "$p" read_errors) + $(kv "$p" timeouts)))
  derrs=$(kv "$d" errors)
  row "2. $label: rps (c=$db_conc)" "$(kv "$p" rps) (p99 $(kv "$p" p99_ms) ms, errors $errs)" \
    "direct $(kv "$d" rps) (p99 $(kv "$d" p99_ms) ms, errors $derrs)" "$r" "≥ 0.85" "$(verdict ge "$r" 0.85)"
  row "5. $label: CPU µs/request (pm-server only)" "${res[pm_cpu_$op]}" "-" "-" "-" "info"
done
# tree rows
for t in "${tree_lines[@]}"; do
  IFS='|' read -r n reps loadsec first stored rebuild dtree drebuild leafq proof <<<"$t"
  dms=$(kv "$dtree" mean_ms)
  for which in stored rebuild; do
    line=${!which}
    st=$(kv "$line" status)
    if [[ $which == stored ]]; then label="GET /dsu/merkle/<root> (stored rows)"; else label="GET /dsu/merkle (rebuild)"; fi
    if [[ $st != 200 ]]; then
      row "3. $label, n=$n: ms/request" "answered $st" "direct $dms" "n/a" "≥ 0.8" "**MISSED** (status $st)"
      continue
    fi
    ms=$(kv "$line" mean_ms)
    r=$(ratio "$dms" "$ms")
    row "3. $label, n=$n: ms/request" "$ms ($reps runs)" "direct read + NewTree $dms" "$r" "≥ 0.8" "$(verdict ge "$r" 0.8)"
    if [[ $which == rebuild ]]; then
      # The rebuild also writes about 2n rows, which the read alone does not:
      # the same read, NewTree and write done directly is the database's own
      # limit for this route.
      drms=$(kv "$drebuild" mean_ms)
      r=$(ratio "$drms" "$ms")
      row "3. $label, n=$n: ms/request, against the direct rebuild" "$ms ($reps runs)" \
        "direct read + NewTree + write $drms (errors $(kv "$drebuild" errors))" "$r" "≥ 0.8" "$(verdict ge "$r" 0.8)"
    fi
  done
  if [[ $(kv "$proof" status) != 200 || $(kv "$leafq" status) != 200 ]]; then
    row "3. GET /dsu/merkle_proof/<leaf> (stored rows), n=$n: ms/request" \
      "answered $(kv "$proof" status)" "hash query answered $(kv "$leafq" status)" "n/a" "≤ 1.05" "**MISSED**"
  else
    r=$(ratio "$(kv "$proof" mean_ms)" "$(kv "$leafq" mean_ms)")
    row "3. GET /dsu/merkle_proof/<leaf> (stored rows), n=$n: ms/request" "$(kv "$proof" mean_ms) ($reps runs)" \
      "GET /dsu/merkle/<same leaf> $(kv "$leafq" mean_ms)" "$r (time over time)" "≤ 1.05" "$(verdict le "$r" 1.05)"
  fi
  row "3. first hash query, n=$n (builds and writes rows): ms" "$(kv "$first" mean_ms) (status $(kv "$first" status))" \
    "-" "-" "-" "info; bulk load of $n took ${loadsec} s"
done
# memory rows
for m in "${mem_lines[@]}"; do
  read -r r held rh ra <<<"$m"
  row "4. VmRSS, $held idle keep-alive connections (run $r)" "$(mib "$rh") MiB" "limit 64 MiB" \
    "$(ratio "$rh" 65536)" "< 1.0" "$(verdict le "$rh" 65536)"
  row "4. VmRSS after those connections closed (run $r)" "$(mib "$ra") MiB" "start $(mib "$rss_start") MiB" "-" "-" "info"
done
first_held=$(awk '{ print $3; exit }' <<<"${mem_lines[0]}")
last_held=$(awk '{ print $3 }' <<<"${mem_lines[-1]}")
growth=$((last_held - first_held))
row "4. growth of VmRSS at 1000 connections, last run vs first" "$(mib "$growth") MiB" "0" "-" "≤ 1 MiB" \
  "$(verdict le "$growth" 1024)"
row "4. VmHWM after the idle runs" "$(mib "$hwm_idle") MiB" "limit 64 MiB" "$(ratio "$hwm_idle" 65536)" "< 1.0" "$(verdict le "$hwm_idle" 65536)"
row "4. VmHWM after the HTTP and database loads (VmRSS $(mib "$rss_load") MiB)" "$(mib "$hwm_load") MiB" "-" "-" "-" "info"
row "4. VmRSS at the end of phase A" "$(mib "$rss_end_a") MiB" "-" "-" "-" "info"
row "4. VmHWM after the tree runs (n up to ${tree_ns[-1]})" "$(mib "$hwm_tree") MiB" "-" "-" "-" "info"
# per-leaf rows (phase C)
per_leaf() { awk -v v="$1" -v n="$2" -v f="$3" 'BEGIN { printf "%.2f", v * f / n }'; }
for t in "${leaf_lines[@]}"; do
  IFS='|' read -r backend n loadsec first stored dtree rebuild drebuild conc <<<"$t"
  for kind in stored first rebuild; do
    read -r _ ms hwm cpu dbcpu st rss <<<"${!kind}"
    case $kind in
      stored) label="GET /dsu/merkle/<root> (stored rows)" ;;
      first) label="GET /dsu/merkle/<root> (first: builds, writes rows)" ;;
      rebuild) label="GET /dsu/merkle (rebuild)" ;;
    esac
    pre="7. $backend, $label, n=$n"
    if [[ $st != 200 ]]; then
      row "$pre" "answered $st" "-" "n/a" "-" "**MISSED** (status $st)"
      continue
    fi
    bpl=$(per_leaf "$hwm" "$n" 1024)
    if ((n >= 100000)); then
      row "$pre: peak memory above idle per leaf" "$bpl B ($(mib "$hwm") MiB; RSS after $(mib "$rss") MiB)" \
        "1 KiB" "$(ratio "$bpl" 1024)" "≤ 1.0" "$(verdict le "$bpl" 1024)"
    else
      row "$pre: peak memory above idle per leaf" "$bpl B ($(mib "$hwm") MiB; RSS after $(mib "$rss") MiB)" \
        "-" "-" "-" "info"
    fi
    upl=$(per_leaf "$cpu" "$n" 1000)
    if ((n >= 1000000)); then
      row "$pre: pm-server CPU" "$cpu ms, $upl µs per leaf (database $dbcpu ms)" "3000 ms" \
        "$(ratio "$cpu" 3000)" "≤ 1.0" "$(verdict le "$cpu" 3000)"
    else
      row "$pre: pm-server CPU" "$cpu ms, $upl µs per leaf (database $dbcpu ms)" "-" "-" "-" "info"
    fi
    case $kind in
      stored)
        r=$(ratio "$dtree" "$ms")
        row "$pre: ms" "$ms" "direct read + NewTree $dtree" "$r" "≥ 0.9" "$(verdict ge "$r" 0.9)"
        ;;
      rebuild)
        r=$(ratio "$drebuild" "$ms")
        if ((n == concurrent_n)); then want="≥ 0.9" ok=$(verdict ge "$r" 0.9); else want="-" ok=info; fi
        row "$pre: ms" "$ms" "direct read + NewTree + write $drebuild" "$r" "$want" "$ok"
        ;;
      first) row "$pre: ms" "$ms" "-" "-" "-" "info; bulk load of $n took ${loadsec} s" ;;
    esac
  done
  if [[ -n $conc ]]; then
    read -r _ ms hwm cpu dbcpu st rss <<<"$conc"
    row "7. $backend, ten concurrent GET /dsu/merkle/<root> (stored rows), n=$n: peak memory above idle" \
      "$(mib "$hwm") MiB in all (status $st, $ms ms)" "1024 MiB" "$(ratio "$hwm" 1048576)" "≤ 1.0" \
      "$(verdict le "$hwm" 1048576)"
  fi
done
# concurrency rows
prev=""
for cl in "${conc_lines[@]}"; do
  read -r c rps p99 errs <<<"$cl"
  if [[ -z $prev ]]; then
    row "6. GET /dsu/count, $c connections: rps" "$rps (p99 $p99 ms, status errors $errs)" "-" "-" "-" "base"
  else
    r=$(ratio "$rps" "$prev")
    if ((c <= 16)); then want="> 1.0 (rises)"; ok=$(verdict ge "$r" 1.01); else want="≥ 0.9 (holds)"; ok=$(verdict ge "$r" 0.9); fi
    row "6. GET /dsu/count, $c connections: rps" "$rps (p99 $p99 ms, status errors $errs)" "previous $prev" "$r" "$want" "$ok"
  fi
  prev=$rps
done

{
  echo "# pm-server benchmarks"
  echo
  echo "Written by \`scripts/bench$( ((quick)) && echo ' --quick')\`; every figure below is from that run."
  echo
  echo "| Machine | |"
  echo "|---|---|"
  echo "| date (UTC) | $(date -u '+%Y-%m-%d %H:%M:%S') |"
  echo "| cores | $cores (pm-server I/O threads: $io_threads; wrk threads: $wrk_threads) |"
  echo "| memory | $(mib "$mem_total_kib") MiB |"
  echo "| kernel | $(uname -r) |"
  echo "| g++ | $gxx |"
  echo "| FerretDB | $fdb (SQLite handler; 7.: SQLite and PostgreSQL $(pg_version)) |"
  echo "| libmongoc | $mongocv |"
  echo "| wrk | $wrkv |"
  echo "| nginx | $ngv |"
  echo
  echo "wrk runs: HTTP layer in its own section below;"
  echo "database routes $db_conc connections, 2 x ${half} s"
  echo "(the direct tool runs $db_conc threads for the same time; the order is pm-server, direct, direct, pm-server,"
  echo "and each figure the mean of its two runs; after each pm-server run the next waits until the database is idle);"
  if ((${#conc_order[@]} > 4)); then echo "concurrency: two rounds, the second in reverse order;"; else echo "concurrency: one round;"; fi
  echo "tree: the four kinds of request in turn, once per round; preloaded data points: $preload."
  echo "Per leaf (7.): each request alone on a fresh pm-server, on FerretDB's SQLite and PostgreSQL backends"
  echo "(started by the integration tests' harness); n = ${leaf_ns[*]}."
  echo "Load generator, FerretDB and the server share this machine's cores."
  echo "Ratios: rps and time ratios are pm-server over the reference (for times, reference over pm-server,"
  echo "so above 1 is better); p99, CPU and memory ratios are pm-server over the reference (below 1 is better)."
  echo
  echo "| Benchmark | pm-server | Reference | Ratio | Target | Result |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "![tree query time against n](tree-growth.png)"
  echo
  for backend in sqlite postgresql; do
    echo "Per leaf on $backend (n, hash query over stored rows ms, direct read + NewTree ms,"
    echo "pm-server CPU µs per leaf, peak memory above idle bytes per leaf):"
    echo
    echo '```'
    cat "$work/leaf-$backend.dat"
    echo '```'
    echo
  done
  echo "Tree timings (ms per request, mean): n, stored rows, rebuild, direct read + NewTree, first query,"
  echo "direct read + NewTree + write of the rows, hash query of the middle leaf, proof of the middle leaf:"
  echo
  echo '```'
  cat "$work/tree.dat"
  echo '```'
  if ((${#notes[@]})); then
    echo
    echo "Notes from the run:"
    echo
    printf -- '- %s\n' "${notes[@]}"
  fi
  echo
  cat "$work/http.md"
  echo
  echo "## Micro-benchmarks (bench/micro_bench.cc)"
  echo
  echo '```'
  grep -v '^\*\*\*WARNING' "$work/micro.txt" || true
  echo '```'
  grep -q 'built as DEBUG' "$work/micro-err.txt" "$work/micro.txt" 2>/dev/null &&
    echo "(Google Benchmark reports its own Debian library as a debug build; the code measured is the release build.)"
} >"$out"
log "wrote $out and bench/results/tree-growth.png"
