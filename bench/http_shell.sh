#!/usr/bin/env bash
# The gateway's HTTP shell against nginx on loopback: requests/s and p99 latency of the
# liveness path on both, and of the gateway's scrape, measured with wrk (keep-alive).
#
# Runs with 1 worker (wrk on core 0, both servers on core 1), then 2 workers (the servers on
# both cores, so wrk competes with them on a 2-core machine). The two sides alternate round by
# round (nginx first in odd rounds, the gateway first in even ones) so that drift of the
# machine spreads over both. Builds nothing: expects build/zu-drel-antifraud-gateway.
#
#   bench/http_shell.sh            # ROUNDS=3 DURATION=10s CONNECTIONS=64 WORKERS="1 2"
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
WORKERS=${WORKERS:-"1 2"}
GATEWAY=build/zu-drel-antifraud-gateway

[ -x "$GATEWAY" ] || { echo "no $GATEWAY: run scripts/build zu-drel-antifraud-gateway" >&2; exit 1; }
require_tools nginx wrk taskset curl python3

start_work http-shell-bench

start_nginx() {  # workers cpus port
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$3;
    location /live { return 200 ''; }
  }
}
EOF
  taskset -c "$2" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  server_pids+=($!)
  wait_ready "http://127.0.0.1:$3/live"
}

start_gateway() {  # workers cpus port
  # shellcheck disable=SC2046 # the Kafka variables are split on purpose
  env -i WORKERS_COUNT="$1" PROXY_HTTP_ADDR="127.0.0.1:$3" LOG_FILTER=error \
    $(kafka_env 127.0.0.1:1) CUSTOMIZATION_CONFIG="$IDLE_CUSTOMIZATION" \
    PREPROCESSING_CONFIG='[]' \
    taskset -c "$2" "$GATEWAY" >"$work/gateway.log" 2>&1 &
  server_pids+=($!)
  wait_ready "http://127.0.0.1:$3/live"
}

# One wrk run on core 0; prints "requests/s p99-in-ms".
measure() {
  taskset -c 0 wrk -t1 -c"$CONNECTIONS" -d"$DURATION" --latency "$1" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000
      return v
    }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.3f\n", rps, p99 }'
}

for workers in $WORKERS; do
  cpus=1
  [ "$workers" -gt 1 ] && cpus=0,1
  nginx_port=$(free_port)
  gateway_port=$(free_port)
  start_nginx "$workers" "$cpus" "$nginx_port"
  start_gateway "$workers" "$cpus" "$gateway_port"
  echo "== $workers worker(s), servers on cpu $cpus, wrk on cpu 0: -c$CONNECTIONS -d$DURATION"
  printf '%-6s %14s %10s %14s %10s %8s %14s %10s\n' round "nginx req/s" "p99 ms" \
    "gateway req/s" "p99 ms" "ratio" "/metrics req/s" "p99 ms"
  : >"$work/results"
  for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
      read -r n_rps n_p99 < <(measure "http://127.0.0.1:$nginx_port/live")
      read -r g_rps g_p99 < <(measure "http://127.0.0.1:$gateway_port/live")
      read -r m_rps m_p99 < <(measure "http://127.0.0.1:$gateway_port/metrics")
    else
      read -r m_rps m_p99 < <(measure "http://127.0.0.1:$gateway_port/metrics")
      read -r g_rps g_p99 < <(measure "http://127.0.0.1:$gateway_port/live")
      read -r n_rps n_p99 < <(measure "http://127.0.0.1:$nginx_port/live")
    fi
    ratio=$(awk -v g="$g_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", g / n }')
    echo "$n_rps $n_p99 $g_rps $g_p99 $ratio $m_rps $m_p99" >>"$work/results"
    printf '%-6s %14s %10s %14s %10s %8s %14s %10s\n' "$round" "$n_rps" "$n_p99" "$g_rps" \
      "$g_p99" "$ratio" "$m_rps" "$m_p99"
  done
  printf '%-6s' median
  for column in 1 2 3 4 5 6 7; do
    width=14
    case $column in 2 | 4 | 7) width=10 ;; 5) width=8 ;; esac
    printf " %${width}s" "$(awk -v c=$column '{ print $c }' "$work/results" | median)"
  done
  echo
  stop_servers
done
