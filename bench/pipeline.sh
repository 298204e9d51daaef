#!/usr/bin/env bash
# The gateway's transaction pipeline against an nginx reverse proxy on loopback, in front of the
# same fixed-answer DM and TARN stubs: requests/s, p50/p99 latency and CPU time per request of
# each server process, on three routes (a v3 message scored by DM only, a v3 message scored by
# DM and TARN, a TARN XML message scored by TARN only) at each connection count.
#
# wrk (-t1) runs on core 0, the process under test (gateway with 1 worker, or the nginx proxy
# with 1 worker process) on core 1 together with the stubs. The two sides alternate round by round
# (nginx first in odd rounds, the gateway first in even ones); the tables show medians. Builds
# nothing: expects build/zu-drel-antifraud-gateway and build/kafka-mock-broker.
#
#   bench/pipeline.sh          # ROUNDS=5 DURATION=10s WARMUP=2s CONNECTIONS="64 256"
#                              # ROUTES="dm dm_tarn tarn"
#   ROUTES= PROFILE=/tmp/prof bench/pipeline.sh   # only a perf profile of the DM only route
#   GATEWAY=/tmp/gateway-before bench/pipeline.sh # another gateway binary
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-2s}
CONNECTIONS=${CONNECTIONS:-"64 256"}
ROUTES=${ROUTES-"dm dm_tarn tarn"}
PROFILE=${PROFILE:-}
GATEWAY=${GATEWAY:-build/zu-drel-antifraud-gateway}
BROKER=build/kafka-mock-broker
CLIENT_CPU=0
SERVER_CPU=1
HZ=$(getconf CLK_TCK)

for binary in "$GATEWAY" "$BROKER"; do
  [ -x "$binary" ] || {
    echo "no $binary: run scripts/build zu-drel-antifraud-gateway kafka-mock-broker" >&2
    exit 1
  }
done
tools="nginx wrk taskset curl python3 ${CXX:-g++}"
[ -n "$PROFILE" ] && tools+=" perf"
require_tools $tools

start_work pipeline-bench
trap 'exit 1' INT TERM

# The request bodies come from the benchmarks' shared sample so that every benchmark sends the
# same transaction: the v3 message (DM only), the same message under the DM and TARN type, and
# the TARN document.
DM_MT_ID=CARD_PAYMENT_AUTH
DM_TARN_MT_ID=CARD_PAYMENT_AUTH_DM_TARN
TARN_MT_ID=Payment
write_bodies() {
  "${CXX:-g++}" -std=c++2b -I bench -x c++ -o "$work/write_bodies" - <<'EOF'
#include <fstream>

#include "sample_transaction.hpp"

int main(int, char** argv) {
  std::ofstream(argv[1], std::ios::binary) << bench::MESSAGE_V3;
  std::ofstream(argv[2], std::ios::binary) << bench::sample_tarn_document();
}
EOF
  "$work/write_bodies" "$work/dm.json" "$work/tarn.xml"
  sed "s/\"messageTypeId\":\"$DM_MT_ID\"/\"messageTypeId\":\"$DM_TARN_MT_ID\"/" "$work/dm.json" \
    >"$work/dm_tarn.json"
  if ! grep -q "\"$DM_TARN_MT_ID\"" "$work/dm_tarn.json" ||
    ! grep -q "MessageTypeId=\"$TARN_MT_ID\"" "$work/tarn.xml"; then
    echo "the sample messages no longer carry the types $DM_MT_ID and $TARN_MT_ID" >&2
    exit 1
  fi
}

# Fixed answers of the stubs: a DM verdict with a reason and an extra code, and a TARN answer
# with every element the gateway converts, so that both sides of the merge have work to do.
DM_ANSWER='{"messageId":"0f8fad5b-d9cb-469f-a165-70867728950e","verdict":"OK","unixTimestampMs":1715930130200,"score":120,"extraCodes":[7],"verdictReasons":[{"reason":"velocity within limits","code":12}]}'
TARN_ANSWER='<TARN Version="1" Message="ModelResponse" MessageId="7f3c2a10-1b2e-4c5d-9e8f-0a1b2c3d4e5f" ErrorCode="0"><INTERCEPT>0</INTERCEPT><HOLD_PERIOD>0</HOLD_PERIOD><CASE_SCORE>12</CASE_SCORE><CASE_SCORE_VALUE>velocity within limits</CASE_SCORE_VALUE><EXTRA_CODES>7|12</EXTRA_CODES></TARN>'

nginx_common() {  # name
  cat <<EOF
worker_processes 1;
daemon off;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log;
events { worker_connections 4096; }
EOF
}

# Both stubs in one nginx, on core 1 with the process under test. wrk costs about as much per
# request as a stub answer, so wrk and the stubs together on core 0 would saturate it before the
# nginx proxy saturates core 1, and requests/s would measure the load generator. Beside the
# server, the stubs add the same cost to both sides and core 1 is the bottleneck; the CPU time
# per request is read per process and is not affected.
start_stubs() {
  mkdir -p "$work/stubs"
  { nginx_common stubs; cat <<EOF; } >"$work/stubs/nginx.conf"
http {
  access_log off;
  client_body_temp_path $work/stubs/body;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$dm_port;
    default_type application/json;
    location / { return 200 '$DM_ANSWER'; }
  }
  server {
    listen 127.0.0.1:$tarn_port;
    default_type text/xml;
    location / { return 200 '$TARN_ANSWER'; }
  }
}
EOF
  taskset -c "$SERVER_CPU" nginx -p "$work/stubs" -c "$work/stubs/nginx.conf" &
  server_pids+=($!)
  wait_ready "http://127.0.0.1:$dm_port/" -X POST
  wait_ready "http://127.0.0.1:$tarn_port/" -X POST
}

# The reference: a plain reverse proxy with keep-alive upstream pools. On the DM and TARN route
# it asks both stubs at once (two parallel subrequests of the echo module) and answers with
# both bodies, which is the exchange of that route without its merge.
start_proxy() {
  mkdir -p "$work/proxy"
  { echo "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;"; nginx_common proxy
    cat <<EOF; } >"$work/proxy/nginx.conf"
http {
  access_log off;
  client_body_temp_path $work/proxy/body;
  proxy_temp_path $work/proxy/proxy;
  keepalive_requests 1000000;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  upstream dm { server 127.0.0.1:$dm_port; keepalive 1024; keepalive_requests 1000000; }
  upstream tarn { server 127.0.0.1:$tarn_port; keepalive 1024; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$proxy_port;
    location = /api/v3/message { proxy_pass http://dm; }
    location = / { proxy_pass http://tarn; }
    location = /dm-tarn {
      echo_read_request_body;
      echo_location_async /dm;
      echo_location_async /tarn;
    }
    location = /dm { internal; proxy_method POST; proxy_pass http://dm; }
    location = /tarn { internal; proxy_method POST; proxy_pass http://tarn; }
  }
}
EOF
  taskset -c "$SERVER_CPU" nginx -p "$work/proxy" -c "$work/proxy/nginx.conf" &
  local master=$!
  server_pids+=("$master")
  wait_ready "http://127.0.0.1:$proxy_port/" -X POST
  proxy_pid=$(awk '{ print $1 }' "/proc/$master/task/$master/children")
}

# The transaction log goes to an embedded broker, but no type is listed for either topic, so no
# record is written: the comparison is of the scoring exchange, which nginx also makes.
start_broker() {
  taskset -c "$CLIENT_CPU" "$BROKER" success all >"$work/broker.out" 2>/dev/null &
  server_pids+=($!)
  for _ in $(seq 100); do [ -s "$work/broker.out" ] && break; sleep 0.05; done
  broker=$(head -n 1 "$work/broker.out")
  [ -n "$broker" ] || { echo "$BROKER printed no address" >&2; exit 1; }
}

start_gateway() {
  local tarn="{\"host\": \"127.0.0.1\", \"port\": $tarn_port, \"statusToVerdict\": {\"0\": \"OK\", \"2\": \"HOLD\", \"5\": \"BLOCK\"}}"
  local dm='{"verdictToStatus": {"OK": 0, "HOLD": 2, "BLOCK": 5}}'
  local common='"extServiceTimeoutMs": 1000, "orgIdDefinition": {"constant": 1}'
  # shellcheck disable=SC2046 # the Kafka variables are split on purpose
  env -i WORKERS_COUNT=1 PROXY_HTTP_ADDR="127.0.0.1:$gateway_port" LOG_FILTER=error \
    DM_HOST=127.0.0.1 DM_PORT="$dm_port" \
    $(kafka_env "$broker") \
    SUCCESS_MSG_KAFKA_WRITER_MTIDS='[]' ALL_MSG_KAFKA_WRITER_MTIDS='[]' TARN_RESP_LOGGING_MT_IDS='[]' \
    CUSTOMIZATION_CONFIG="[
      {\"mtIds\": [\"$DM_MT_ID\"], $common, \"dm\": $dm},
      {\"mtIds\": [\"$DM_TARN_MT_ID\"], $common, \"dm\": $dm, \"tarn\": $tarn},
      {\"mtIds\": [\"$TARN_MT_ID\"], $common, \"tarn\": $tarn}]" \
    PREPROCESSING_CONFIG='[]' \
    taskset -c "$SERVER_CPU" "$GATEWAY" >"$work/gateway.log" 2>&1 &
  gateway_pid=$!
  server_pids+=("$gateway_pid")
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$gateway_port/live" && return 0
    sleep 0.1
  done
  echo "the gateway did not start:" >&2
  cat "$work/gateway.log" >&2
  exit 1
}

# Sets the URLs, body and content type of a route on both sides.
select_route() {
  case $1 in
    dm)
      title="DM only: v3 message"
      gateway_url="http://127.0.0.1:$gateway_port/api/v3/message"
      proxy_url="http://127.0.0.1:$proxy_port/api/v3/message"
      body=$work/dm.json content_type=application/json ;;
    dm_tarn)
      title="DM and TARN: v3 message (nginx: both stubs in parallel, no merge)"
      gateway_url="http://127.0.0.1:$gateway_port/api/v3/message"
      proxy_url="http://127.0.0.1:$proxy_port/dm-tarn"
      body=$work/dm_tarn.json content_type=application/json ;;
    tarn)
      title="TARN only: TARN XML message"
      gateway_url="http://127.0.0.1:$gateway_port/"
      proxy_url="http://127.0.0.1:$proxy_port/"
      body=$work/tarn.xml content_type=text/xml ;;
    *) echo "unknown route $1 (dm, dm_tarn, tarn)" >&2; exit 1 ;;
  esac
}

# Fails unless `url` answers the route's body with 200; prints the answer.
check_answer() {
  local code
  code=$(curl -s -o "$work/answer" -w '%{http_code}' -H "Content-Type: $content_type" \
    --data-binary @"$body" "$1")
  [ "$code" = 200 ] || { echo "$1 answered $code: $(head -c 300 "$work/answer")" >&2; exit 1; }
  echo "  $1: $(head -c 400 "$work/answer")"
}

# CPU time (user + system, all threads) of a process in clock ticks.
process_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# Busy and total ticks of one core.
core_ticks() {
  awk -v cpu="cpu$1" '$1 == cpu { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat
}

# One wrk run of `duration` on core 0 against the process `pid`; prints "requests/s p50-ms
# p99-ms cpu-us-per-request core0-busy-% errors", errors being non-2xx answers and socket errors.
measure() {  # pid url duration connections
  local before after core_before core_after
  before=$(process_ticks "$1")
  core_before=$(core_ticks "$CLIENT_CPU")
  WRK_BODY_FILE=$body WRK_CONTENT_TYPE=$content_type taskset -c "$CLIENT_CPU" \
    wrk -t1 -c"$4" -d"$3" --latency -s bench/post_body.lua "$2" >"$work/wrk.out"
  after=$(process_ticks "$1")
  core_after=$(core_ticks "$CLIENT_CPU")
  local rps p50 p99 requests errors
  read -r rps p50 p99 requests errors < <(wrk_figures "$work/wrk.out")
  awk -v ticks=$((after - before)) -v hz="$HZ" -v core="$core_before $core_after" \
    -v figures="$rps $p50 $p99 $requests $errors" 'BEGIN {
      split(core, c, " ")
      split(figures, f, " ")
      printf "%.0f %.3f %.3f %.1f %.0f %d\n", f[1], f[2], f[3],
        f[4] ? ticks / hz * 1e6 / f[4] : 0, 100 * (c[3] - c[1]) / (c[4] - c[2]), f[5]
    }'
}

row_format='%-6s | %7s %7s %7s %7s %4s | %7s %7s %7s %7s %4s | %6s %6s\n'

# ABBA rounds of one route at one connection count; appends the medians to $work/summary.
run_route() {  # route connections
  local n g round column
  select_route "$1"
  echo
  echo "== $title, -c$2 -d$DURATION, $ROUNDS rounds"
  measure "$proxy_pid" "$proxy_url" "$WARMUP" "$2" >/dev/null
  measure "$gateway_pid" "$gateway_url" "$WARMUP" "$2" >/dev/null
  printf "$row_format" "" "nginx" "" "" "" "" "gateway" "" "" "" "" "ratio" ""
  printf "$row_format" round req/s "p50 ms" "p99 ms" "us/req" "c0%" req/s "p50 ms" "p99 ms" \
    "us/req" "c0%" req/s us/req
  : >"$work/rounds"
  for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
      n=$(measure "$proxy_pid" "$proxy_url" "$DURATION" "$2")
      g=$(measure "$gateway_pid" "$gateway_url" "$DURATION" "$2")
    else
      g=$(measure "$gateway_pid" "$gateway_url" "$DURATION" "$2")
      n=$(measure "$proxy_pid" "$proxy_url" "$DURATION" "$2")
    fi
    # Per-round ratios pair the two sides measured back to back, which cancels slow drift.
    echo "$n $g" | awk '{ printf "%s %s %s %s %s %s %s %s %s %s %.2f %.2f %d %d\n",
      $1, $2, $3, $4, $5, $7, $8, $9, $10, $11, $7 / $1, $10 / $4, $6, $12 }' >>"$work/rounds"
    tail -n 1 "$work/rounds" | { read -ra v; printf "$row_format" "$round" "${v[@]:0:12}"; }
  done
  local medians=()
  for column in $(seq 12); do
    medians+=("$(awk -v c="$column" '{ print $c }' "$work/rounds" | median)")
  done
  printf "$row_format" median "${medians[@]}"
  awk '{ n += $13; g += $14 } END { if (n + g) printf "errors (non-2xx, socket): nginx %d, gateway %d\n", n, g }' \
    "$work/rounds"
  echo "$1 $2 ${medians[*]}" >>"$work/summary"
}

print_summary() {
  local format='%-8s %5s | %8s %8s %6s | %7s %7s %6s | %7s %7s\n'
  echo
  echo "== Summary: medians over $ROUNDS rounds of $DURATION; ratios are gateway / nginx, median of the rounds"
  printf "$format" route conns "nginx" "gateway" ratio "nginx" "gateway" ratio "nginx" "gateway"
  printf "$format" "" "" req/s req/s req/s us/req us/req us/req "p99 ms" "p99 ms"
  awk -v format="$format" '{ printf format, $1, $2, $3, $8, $13, $6, $11, $14, $5, $10 }' \
    "$work/summary"
  echo "peak RSS (VmHWM): gateway $(awk '/^VmHWM/ { print $2, $3 }' "/proc/$gateway_pid/status")," \
    "nginx proxy worker $(awk '/^VmHWM/ { print $2, $3 }' "/proc/$proxy_pid/status")"
}

# perf profile of the gateway on the DM only route at the first connection count; the call
# graphs are unwound from DWARF since the Release build keeps no frame pointers.
profile_gateway() {
  local connections=${CONNECTIONS%% *}
  mkdir -p "$PROFILE"
  select_route dm
  echo
  echo "== perf profile of the gateway: $title, -c$connections -d$DURATION (into $PROFILE)"
  taskset -c "$CLIENT_CPU" perf record -q -F 499 --call-graph dwarf,16384 -p "$gateway_pid" \
    -o "$PROFILE/perf.data" -- sleep "${DURATION%s}" 2>"$PROFILE/record.log" &
  local perf_pid=$!
  measure "$gateway_pid" "$gateway_url" "$DURATION" "$connections" |
    awk '{ printf "req/s %s, p50 %s ms, p99 %s ms, %s us/req under perf\n", $1, $2, $3, $4 }'
  wait "$perf_pid"
  perf report -i "$PROFILE/perf.data" --stdio --no-children --sort dso,symbol \
    --percent-limit 0.5 -g none 2>/dev/null >"$PROFILE/self.txt"
  perf report -i "$PROFILE/perf.data" --stdio --children --sort symbol \
    --percent-limit 3 -g none 2>/dev/null >"$PROFILE/children.txt"
  perf report -i "$PROFILE/perf.data" --stdio --no-children --sort dso -g none 2>/dev/null \
    >"$PROFILE/dso.txt"
  echo "self time by object:"
  perf_lines "$PROFILE/dso.txt" 10
  echo "self time by function (top 30 of $PROFILE/self.txt):"
  perf_lines "$PROFILE/self.txt" 30
  echo "inclusive time (top 40 of $PROFILE/children.txt):"
  perf_lines "$PROFILE/children.txt" 40
}

# The first lines of a perf report, without its comments and column padding; C++ names cut
# short.
perf_lines() {  # file count
  awk -v count="$2" '!/^#/ && NF {
    gsub(/ +/, " "); sub(/( -)+ *$/, ""); print substr($0, 1, 150)
    if (++printed == count) exit
  }' "$1"
}

write_bodies
dm_port=$(free_port)
tarn_port=$(free_port)
proxy_port=$(free_port)
gateway_port=$(free_port)
start_stubs
start_broker
start_proxy
start_gateway
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); wrk on cpu $CLIENT_CPU," \
  "server under test and stubs on cpu $SERVER_CPU"
echo "answers:"
for route in $ROUTES; do
  select_route "$route"
  check_answer "$proxy_url"
  check_answer "$gateway_url"
done

: >"$work/summary"
for connections in $CONNECTIONS; do
  for route in $ROUTES; do run_route "$route" "$connections"; done
done
[ -s "$work/summary" ] && print_summary
[ -n "$PROFILE" ] && profile_gateway
echo "gateway log: $(wc -l <"$work/gateway.log") records (errors only); the first ones:"
head -n 3 "$work/gateway.log" | cut -c1-300
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
