# Sourced by scripts/bench: phase B, the tree routes beside the direct tool.
# --- phase B: the tree ---------------------------------------------------------------------
log "tree: n = ${tree_ns[*]}"
# The data points are loaded straight into the database, so the change log
# knows none of them: with it off, the proofs are over the stored rows, as
# these rows measure.
bench_change_log=off start_server
spid=$server_pid
tree_lines=()
: >"$work/tree.dat"
for n in "${tree_ns[@]}"; do
  if ((n >= 50000)); then reps=2; elif ((n >= 5000)); then reps=5; else reps=10; fi
  ((n >= 50000 && cores < 4)) && reps=1 # keeps a small machine's run within 15 minutes
  ((tree_reps > 0)) && reps=$tree_reps
  "$direct" --uri "$uri" reset >/dev/null
  load_line=$("$direct" --uri "$uri" load --n "$n")
  root=$("$direct" --uri "$uri" root)
  first=$("$direct" http --port 22132 --path "/dsu/merkle/$root" --count 1)
  # The middle record's leaf, for the proof route and the hash query of the
  # same leaf (the hash query finds the root at once, a leaf after a search).
  mid=$((n / 2))
  leaf=$(printf '{"header":{"id":"bench-%d","additional_properties":{"sequence_id":%d}}}' "$mid" "$mid" |
    sha256sum | cut -d' ' -f1)
  # One request of each kind per round, the kinds in turn, so that every kind
  # sees the same drift of the database's speed. The direct rebuild writes the
  # same rows as pm-server's, so the stored-rows query still takes them.
  declare -A tsum=() tstatus=()
  for ((r = 0; r < reps; r++)); do
    for kind in stored rebuild dtree drebuild leafq proof; do
      case $kind in
        leafq) line=$("$direct" http --port 22132 --path "/dsu/merkle/$leaf" --count 1 --duration 300) ;;
        proof) line=$("$direct" http --port 22132 --path "/dsu/merkle_proof/$leaf" --count 1 --duration 300) ;;
        stored) line=$("$direct" http --port 22132 --path "/dsu/merkle/$root" --count 1 --duration 300) ;;
        rebuild) line=$("$direct" http --port 22132 --path /dsu/merkle --count 1 --duration 300) ;;
        dtree) line=$("$direct" --uri "$uri" run --op tree --concurrency 1 --count 1) ;;
        drebuild) line=$("$direct" --uri "$uri" run --op rebuild --concurrency 1 --count 1) ;;
      esac
      tsum[$kind]=$(awk -v a="${tsum[$kind]:-0}" -v b="$(kv "$line" mean_ms)" 'BEGIN { printf "%.3f", a + b }')
      st=$(kv "$line" status)
      [[ -z $st && $(kv "$line" errors) != 0 ]] && st=error
      [[ -n $st && $st != 200 ]] && tstatus[$kind]=$st
    done
  done
  tmean() { awk -v a="${tsum[$1]}" -v n="$reps" 'BEGIN { printf "%.3f", a / n }'; }
  stored="mean_ms=$(tmean stored) status=${tstatus[stored]:-200}"
  rebuild="mean_ms=$(tmean rebuild) status=${tstatus[rebuild]:-200}"
  dtree="mean_ms=$(tmean dtree) errors=${tstatus[dtree]:-0}"
  drebuild="mean_ms=$(tmean drebuild) errors=${tstatus[drebuild]:-0}"
  leafq="mean_ms=$(tmean leafq) status=${tstatus[leafq]:-200}"
  proof="mean_ms=$(tmean proof) status=${tstatus[proof]:-200}"
  tree_lines+=("$n|$reps|$(kv "$load_line" seconds)|$first|$stored|$rebuild|$dtree|$drebuild|$leafq|$proof")
  echo "$n $(kv "$stored" mean_ms) $(kv "$rebuild" mean_ms) $(kv "$dtree" mean_ms) $(kv "$first" mean_ms) $(kv "$drebuild" mean_ms) $(kv "$leafq" mean_ms) $(kv "$proof" mean_ms)" \
    >>"$work/tree.dat"
done
hwm_tree=$(status_kib "$spid" VmHWM)
stop_server
