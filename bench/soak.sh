#!/usr/bin/env bash
# A long run of the DM and TARN route at a steady fraction of the gateway's peak, with a
# mirroring target and both Kafka topics on the embedded broker, sampled slice by slice: the
# requests/s, p99, errors (wrk's non-2xx answers and socket errors, and the gateway's own
# back-end and Kafka error counters) and the gateway's resident memory. The last lines give
# the drift between the first and the last slice.
#
#   bench/soak.sh      # MINUTES=10 SLICE_SECONDS=30 FRACTION=70 CONNECTIONS=32 WORKERS=1
#
# wrk runs on core 0, the gateway on core 1; the simulators and the broker run where the
# scheduler puts them. Builds nothing: expects build/zu-drel-antifraud-gateway,
# build/kafka-mock-broker, build/dm-simulator and build/tarn-simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

MINUTES=${MINUTES:-10}
SLICE_SECONDS=${SLICE_SECONDS:-30}
FRACTION=${FRACTION:-70}
CONNECTIONS=${CONNECTIONS:-32}
WORKERS=${WORKERS:-1}
MT_ID=soak

for binary in zu-drel-antifraud-gateway kafka-mock-broker dm-simulator tarn-simulator; do
  [ -x "build/$binary" ] || { echo "no build/$binary: run scripts/build" >&2; exit 1; }
done
require_tools wrk taskset curl
start_work soak-bench
trap 'exit 1' INT TERM

# Starts `binary args...` in the background and prints the address it reports first.
start_reporting() {  # name binary args...
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  server_pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/$name.out" ] && { head -n 1 "$work/$name.out"; return; }
    sleep 0.1
  done
  echo "$name reported no address" >&2
  exit 1
}

brokers=$(start_reporting broker build/kafka-mock-broker all success)
dm=$(start_reporting dm build/dm-simulator --listen 127.0.0.1:0)
tarn=$(start_reporting tarn build/tarn-simulator --listen 127.0.0.1:0 --intercept 0)
mirror=$(start_reporting mirror build/tarn-simulator --listen 127.0.0.1:0)

port=$(free_port)
customization='[{"mtIds": ["'$MT_ID'"], "extServiceTimeoutMs": 1000, "orgIdDefinition": {"constant": 1},
  "dm": {"verdictToStatus": {"OK": 0, "HOLD": 2, "BLOCK": 5}},
  "tarn": {"host": "127.0.0.1", "port": '${tarn##*:}', "statusToVerdict": {"0": "OK", "2": "HOLD"}},
  "mirroringTarn": {"host": "127.0.0.1", "port": '${mirror##*:}'}}]'
# shellcheck disable=SC2046
env -i $(kafka_env "$brokers") PROXY_HTTP_ADDR="127.0.0.1:$port" WORKERS_COUNT="$WORKERS" \
  LOG_FILTER=error DM_HOST=127.0.0.1 DM_PORT="${dm##*:}" DM_HEALTHCHECK_PORT="${dm##*:}" \
  ALL_MSG_KAFKA_WRITER_MTIDS="[\"$MT_ID\"]" SUCCESS_MSG_KAFKA_WRITER_MTIDS="[\"$MT_ID\"]" \
  CUSTOMIZATION_CONFIG="$customization" PREPROCESSING_CONFIG='[]' \
  taskset -c 1 build/zu-drel-antifraud-gateway >"$work/gateway.out" 2>&1 &
gateway=$!
server_pids+=("$gateway")
wait_ready "http://127.0.0.1:$port/live"

printf '{"messageTypeId":"%s","orgId":1,"messageId":"soak-1","unixTimestampMs":1715930130123,"timezoneId":"Etc/UTC","payload":{"amount":125.0,"currency":"EUR","cardNumber":"4111111111111111"}}' \
  "$MT_ID" >"$work/body.json"
url="http://127.0.0.1:$port/api/v3/message"
export WRK_BODY_FILE=$work/body.json WRK_CONTENT_TYPE=application/json

run_wrk() {  # seconds [delay-ms]
  if [ $# -gt 1 ]; then
    WRK_DELAY_MS=$2 taskset -c 0 wrk -t1 -c"$CONNECTIONS" -d"$1s" --latency \
      -s bench/paced_post.lua "$url" >"$work/wrk.out"
  else
    taskset -c 0 wrk -t1 -c"$CONNECTIONS" -d"$1s" --latency -s bench/post_body.lua "$url" \
      >"$work/wrk.out"
  fi
  wrk_figures "$work/wrk.out"
}

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$gateway/status"; }

# The sum of the gateway's back-end and Kafka error counters.
gateway_errors() {
  curl -sf "http://127.0.0.1:$port/metrics" |
    awk '/^(aml_proxy_service_errors_counter|tarn_proxy_errors_counter)\{/ { n += $NF } END { print n + 0 }'
}

read -r peak _ < <(run_wrk 10)
target=$((peak * FRACTION / 100))
# Each connection waits before each request; the wait is calibrated once against the rate it
# gives, since the answer's own latency adds to it.
delay=$(awk -v c="$CONNECTIONS" -v t="$target" 'BEGIN { printf "%.2f", c * 1000 / t }')
read -r reached _ < <(run_wrk 10 "$delay")
delay=$(awk -v d="$delay" -v r="$reached" -v t="$target" 'BEGIN { printf "%.2f", d * r / t }')
echo "peak $peak requests/s; soak at $FRACTION% = $target requests/s ($CONNECTIONS connections, $delay ms between requests)"

format='%6s | %9s %9s %8s %8s | %9s\n'
# shellcheck disable=SC2059
printf "$format" minute "req/s" "p99 ms" "wrk err" "gw err" "RSS MiB"
slices=$((MINUTES * 60 / SLICE_SECONDS))
first=""
for slice in $(seq "$slices"); do
  read -r rps _ p99 _ errors < <(run_wrk "$SLICE_SECONDS" "$delay")
  rss=$(rss_mib)
  backend_errors=$(gateway_errors)
  minute=$(awk -v s="$slice" -v l="$SLICE_SECONDS" 'BEGIN { printf "%.1f", s * l / 60 }')
  # shellcheck disable=SC2059
  printf "$format" "$minute" "$rps" "$p99" "$errors" "$backend_errors" "$rss"
  [ -n "$first" ] || first="$rps $p99 $rss"
  last="$rps $p99 $rss"
done
read -r rps0 p99_0 rss0 <<<"$first"
read -r rps1 p99_1 rss1 <<<"$last"
echo "drift from the first to the last slice: requests/s $rps0 -> $rps1, p99 $p99_0 -> $p99_1 ms, RSS $rss0 -> $rss1 MiB"
