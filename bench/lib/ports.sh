# Sourced by scripts/bench (through bench/lib/processes.sh) and
# bench/http_vs_nginx.sh: a free local port, and the wait for a process's.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    port_in_use "$p" || {
      echo "$p"
      return 0
    }
  done
  return 1
}
wait_port() { # pid port
  for _ in $(seq 300); do
    kill -0 "$1" 2>/dev/null || return 1
    port_in_use "$2" && return 0
    sleep 0.1
  done
  return 1
}
