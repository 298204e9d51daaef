#!/usr/bin/env bash
# The gateway's HTTPS listener against nginx's, both over HTTP/2 on loopback: requests/s of
# the liveness path measured with h2load (TLS 1.2, h2 by ALPN, several streams per connection).
#
# Runs with 1 worker (h2load on core 0, both servers on core 1), then 2 workers (the servers on
# both cores, so h2load competes with them on a 2-core machine). The two sides alternate round
# by round (nginx first in odd rounds, the gateway first in even ones) so that drift of the
# machine spreads over both. Both servers use one key and self-signed certificate made here.
# Builds nothing: expects build/zu-drel-antifraud-gateway.
#
#   bench/h2_liveness.sh   # ROUNDS=3 DURATION=10s CONNECTIONS=16 STREAMS=16 WORKERS="1 2"
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-16}
STREAMS=${STREAMS:-16}
WORKERS=${WORKERS:-"1 2"}
GATEWAY=build/zu-drel-antifraud-gateway

[ -x "$GATEWAY" ] || { echo "no $GATEWAY: run scripts/build zu-drel-antifraud-gateway" >&2; exit 1; }
require_tools nginx h2load openssl taskset curl python3

start_work h2-liveness-bench

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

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
  # Like the gateway, no limit on the requests of one connection (nginx's default of 1000
  # would end each h2load connection with a GOAWAY during the warm-up).
  keepalive_requests 4294967295;
  server {
    listen 127.0.0.1:$3 ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2;
    ssl_prefer_server_ciphers on;
    location /live { return 200 ''; }
  }
}
EOF
  taskset -c "$2" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  server_pids+=($!)
  wait_ready "https://127.0.0.1:$3/live" -k --http2
}

start_gateway() {  # workers cpus port
  # shellcheck disable=SC2046 # the Kafka variables are split on purpose
  env -i WORKERS_COUNT="$1" PROXY_HTTP_ADDR="127.0.0.1:$(free_port)" \
    PROXY_HTTPS_ADDR="127.0.0.1:$3" SSL_KEY_PATH="$work/key.pem" \
    SSL_CERTIFICATE_PATH="$work/cert.pem" LOG_FILTER=error \
    $(kafka_env 127.0.0.1:1) CUSTOMIZATION_CONFIG="$IDLE_CUSTOMIZATION" \
    PREPROCESSING_CONFIG='[]' \
    taskset -c "$2" "$GATEWAY" >"$work/gateway.log" 2>&1 &
  server_pids+=($!)
  wait_ready "https://127.0.0.1:$3/live" -k --http2
}

# One h2load run on core 0; prints "requests/s failed-requests".
measure() {
  taskset -c 0 h2load -t1 -c"$CONNECTIONS" -m"$STREAMS" -D"$DURATION" --warm-up-time=1s "$1" |
    awk '
      /^finished in/ { rps = $4 }
      /^requests:/ { failed = $10 + $12 + $14 }
      END { printf "%.0f %d\n", rps, failed }'
}

for workers in $WORKERS; do
  cpus=1
  [ "$workers" -gt 1 ] && cpus=0,1
  nginx_port=$(free_port)
  gateway_port=$(free_port)
  start_nginx "$workers" "$cpus" "$nginx_port"
  start_gateway "$workers" "$cpus" "$gateway_port"
  echo "== $workers worker(s), servers on cpu $cpus, h2load on cpu 0:" \
    "-c$CONNECTIONS -m$STREAMS -D$DURATION"
  printf '%-6s %14s %8s %14s %8s %8s\n' round "nginx req/s" failed "gateway req/s" failed ratio
  : >"$work/results"
  for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
      read -r n_rps n_failed < <(measure "https://127.0.0.1:$nginx_port/live")
      read -r g_rps g_failed < <(measure "https://127.0.0.1:$gateway_port/live")
    else
      read -r g_rps g_failed < <(measure "https://127.0.0.1:$gateway_port/live")
      read -r n_rps n_failed < <(measure "https://127.0.0.1:$nginx_port/live")
    fi
    ratio=$(awk -v g="$g_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", g / n }')
    echo "$n_rps $g_rps $ratio" >>"$work/results"
    printf '%-6s %14s %8s %14s %8s %8s\n' "$round" "$n_rps" "$n_failed" "$g_rps" "$g_failed" "$ratio"
  done
  printf '%-6s %14s %8s %14s %8s %8s\n' median \
    "$(awk '{ print $1 }' "$work/results" | median)" "" \
    "$(awk '{ print $2 }' "$work/results" | median)" "" \
    "$(awk '{ print $3 }' "$work/results" | median)"
  stop_servers
done
