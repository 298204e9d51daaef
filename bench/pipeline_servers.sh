# shellcheck shell=bash
# The servers of the pipeline benchmarks, sourced by bench/pipeline.sh and
# bench/pipeline_counts.sh after bench/lib.sh and start_work: fixed-answer DM and TARN stubs and
# three sides in front of them on loopback, each on its own port.
#
#   gateway     the gateway with 1 worker
#   proxy_pass  nginx as a plain reverse proxy (1 worker process); it cannot merge, so it has no
#               DM and TARN route
#   nginx_lua   nginx with bench/nginx_scoring.lua doing the gateway's job (1 worker process)
#   baseline    with BASELINE=BINARY: that other gateway binary (an earlier build), configured
#               as the gateway, for a before/after comparison within one run
#
#   start_servers               stubs, broker and the three sides; $pid[side], $port[side]
#   select_route ROUTE          $title, $path, $body, $content_type and $sides of a route
#   check_answers               ends the script unless every side answers every route with 200
#   process_ticks PID           CPU time of a process in clock ticks
#   peak_rss_reset PID / peak_rss_kib PID   the peak RSS since the last reset
#   run_wrk URL DURATION CONNECTIONS   wrk on the client core, its report in $work/wrk.out
#   dash                        a filter turning the placeholder "@" of a side without figures
#                               into a dash
#
# SERVER_ENV, when set, holds environment assignments (NAME=value, split at blanks) given to the
# three sides but not to the stubs, such as an LD_PRELOAD; on the gateway they override its
# settings here. CLIENT_CPU and SERVER_CPU, when set, move wrk and the servers to other cores.

GATEWAY=${GATEWAY:-build/zu-drel-antifraud-gateway}
BASELINE=${BASELINE:-}
BROKER=build/kafka-mock-broker
CLIENT_CPU=${CLIENT_CPU:-0}
SERVER_CPU=${SERVER_CPU:-1}
NGINX_MODULES=/usr/lib/nginx/modules
SIDES="proxy_pass nginx_lua gateway${BASELINE:+ baseline}"

for binary in "$GATEWAY" "$BROKER" $BASELINE; do
  [ -x "$binary" ] || {
    echo "no $binary: run scripts/build zu-drel-antifraud-gateway kafka-mock-broker" >&2
    exit 1
  }
done
for module in ndk_http_module ngx_http_lua_module; do
  [ -f "$NGINX_MODULES/$module.so" ] || {
    echo "no $NGINX_MODULES/$module.so: install libnginx-mod-http-lua (scripts/install-deps)" >&2
    exit 1
  }
done
require_tools nginx wrk taskset curl python3 "${CXX:-g++}"
declare -A pid port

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

# Starts the nginx of $work/NAME/nginx.conf on the server core, waits until it answers anything
# on `port` and sets pid[NAME] to its worker.
start_nginx() {  # name port
  # nginx keeps only TZ of its environment for the workers, but they are forked, not started
  # anew: a preload and what it read of the environment stay.
  # shellcheck disable=SC2086 # the assignments are split on purpose
  taskset -c "$SERVER_CPU" env ${SERVER_ENV:-} \
    nginx -p "$work/$1" -c "$work/$1/nginx.conf" &
  local master=$!
  server_pids+=("$master")
  for _ in $(seq 100); do
    if curl -s -o /dev/null -X POST "http://127.0.0.1:$2/"; then
      pid[$1]=$(awk '{ print $1 }' "/proc/$master/task/$master/children")
      return 0
    fi
    sleep 0.1
  done
  echo "nginx $1 did not start:" >&2
  cat "$work/$1/error.log" >&2
  exit 1
}

# Both stubs in one nginx, on core 1 with the process under test. wrk costs about as much per
# request as a stub answer, so wrk and the stubs together on core 0 would saturate it before the
# nginx proxy saturates core 1, and requests/s would measure the load generator. Beside the
# server, the stubs add the same cost to every side and core 1 is the bottleneck; the CPU time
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
  SERVER_ENV='' start_nginx stubs "$dm_port"
}

# What both nginx sides share: keep-alive toward wrk and toward the stubs, with pools of up to
# 1024 idle upstream connections, and the gateway's back-end time limit of 1 s.
nginx_http_common() {  # name
  cat <<EOF
  access_log off;
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  keepalive_requests 1000000;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_connect_timeout 1s;
  proxy_send_timeout 1s;
  proxy_read_timeout 1s;
  upstream dm { server 127.0.0.1:$dm_port; keepalive 1024; keepalive_requests 1000000; }
  upstream tarn { server 127.0.0.1:$tarn_port; keepalive 1024; keepalive_requests 1000000; }
EOF
}

# The plain reverse proxy: each single-back-end route passed to its stub.
start_proxy_pass() {
  mkdir -p "$work/proxy_pass"
  { nginx_common proxy_pass; cat <<EOF; } >"$work/proxy_pass/nginx.conf"
http {
$(nginx_http_common proxy_pass)
  server {
    listen 127.0.0.1:${port[proxy_pass]};
    location = /api/v3/message { proxy_pass http://dm; }
    location = / { proxy_pass http://tarn; }
  }
}
EOF
  start_nginx proxy_pass "${port[proxy_pass]}"
}

# nginx with the Lua script, given the benchmark's types; the subrequests' bodies stay in
# memory (client_body_buffer_size = client_max_body_size) and are sent to the stubs through
# internal locations with the upstream pools of the proxy.
start_nginx_lua() {
  mkdir -p "$work/nginx_lua"
  { echo "load_module $NGINX_MODULES/ndk_http_module.so;"
    echo "load_module $NGINX_MODULES/ngx_http_lua_module.so;"
    nginx_common nginx_lua; cat <<EOF; } >"$work/nginx_lua/nginx.conf"
http {
$(nginx_http_common nginx_lua)
  client_max_body_size 1m;
  client_body_buffer_size 1m;
  lua_package_path "$PWD/bench/?.lua;;";
  init_by_lua_block {
    require("nginx_scoring").configure({
      ["$DM_MT_ID"] = "dm", ["$DM_TARN_MT_ID"] = "dm_tarn", ["$TARN_MT_ID"] = "tarn" })
  }
  server {
    listen 127.0.0.1:${port[nginx_lua]};
    location = /api/v3/message { content_by_lua_block { require("nginx_scoring").v3_message() } }
    location = / { content_by_lua_block { require("nginx_scoring").tarn_message() } }
    location = /dm { internal; proxy_pass http://dm; }
    location = /tarn {
      internal;
      proxy_set_header Connection "";
      proxy_set_header Content-Type text/xml;
      proxy_pass http://tarn;
    }
  }
}
EOF
  start_nginx nginx_lua "${port[nginx_lua]}"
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

start_gateway() {  # [side binary]
  local side=${1:-gateway} binary=${2:-$GATEWAY}
  local tarn="{\"host\": \"127.0.0.1\", \"port\": $tarn_port, \"statusToVerdict\": {\"0\": \"OK\", \"2\": \"HOLD\", \"5\": \"BLOCK\"}}"
  local dm='{"verdictToStatus": {"OK": 0, "HOLD": 2, "BLOCK": 5}}'
  local common='"extServiceTimeoutMs": 1000, "orgIdDefinition": {"constant": 1}'
  # shellcheck disable=SC2046,SC2086 # the Kafka variables and SERVER_ENV are split on purpose
  env -i WORKERS_COUNT=1 \
    PROXY_HTTP_ADDR="127.0.0.1:${port[$side]}" LOG_FILTER=error \
    DM_HOST=127.0.0.1 DM_PORT="$dm_port" \
    $(kafka_env "$broker") \
    SUCCESS_MSG_KAFKA_WRITER_MTIDS='[]' ALL_MSG_KAFKA_WRITER_MTIDS='[]' TARN_RESP_LOGGING_MT_IDS='[]' \
    ${SERVER_ENV:-} \
    CUSTOMIZATION_CONFIG="[
      {\"mtIds\": [\"$DM_MT_ID\"], $common, \"dm\": $dm},
      {\"mtIds\": [\"$DM_TARN_MT_ID\"], $common, \"dm\": $dm, \"tarn\": $tarn},
      {\"mtIds\": [\"$TARN_MT_ID\"], $common, \"tarn\": $tarn}]" \
    PREPROCESSING_CONFIG='[]' \
    taskset -c "$SERVER_CPU" "$binary" >"$work/$side.log" 2>&1 &
  pid[$side]=$!
  server_pids+=("${pid[$side]}")
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:${port[$side]}/live" && return 0
    sleep 0.1
  done
  echo "the $side side did not start:" >&2
  cat "$work/$side.log" >&2
  exit 1
}

start_servers() {
  write_bodies
  dm_port=$(free_port)
  tarn_port=$(free_port)
  for side in $SIDES; do port[$side]=$(free_port); done
  start_stubs
  start_broker
  start_proxy_pass
  start_nginx_lua
  start_gateway
  [ -z "$BASELINE" ] || start_gateway baseline "$BASELINE"
}

# Sets what a route sends and which sides take part.
select_route() {
  case $1 in
    dm)
      title="DM only: v3 message"
      path=/api/v3/message body=$work/dm.json content_type=application/json sides=$SIDES ;;
    dm_tarn)
      title="DM and TARN: v3 message (a plain proxy cannot merge: no proxy_pass side)"
      path=/api/v3/message body=$work/dm_tarn.json content_type=application/json
      sides=${SIDES/proxy_pass /} ;;
    tarn)
      title="TARN only: TARN XML message"
      path=/ body=$work/tarn.xml content_type=text/xml sides=$SIDES ;;
    *) echo "unknown route $1 (dm, dm_tarn, tarn)" >&2; exit 1 ;;
  esac
}

side_url() { echo "http://127.0.0.1:${port[$1]}$path"; }

# Ends the script unless every side answers each of the routes with 200; prints the answers.
check_answers() {  # route...
  local route side code
  echo "answers:"
  for route in "$@"; do
    select_route "$route"
    for side in $sides; do
      code=$(curl -s -o "$work/answer" -w '%{http_code}' -H "Content-Type: $content_type" \
        --data-binary @"$body" "$(side_url "$side")")
      [ "$code" = 200 ] || {
        echo "$side on $route answered $code: $(head -c 300 "$work/answer")" >&2
        exit 1
      }
      printf '  %-6s %-10s %s\n' "$route" "$side" "$(head -c 400 "$work/answer")"
    done
  done
}

# CPU time (user + system, all threads) of a process in clock ticks.
process_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# The peak RSS (VmHWM) of a process, reset to its current RSS by clear_refs (root only; without
# it the figure is the peak since the process started).
peak_rss_reset() { echo 5 2>/dev/null >"/proc/$1/clear_refs" || true; }
peak_rss_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

run_wrk() {  # url duration connections
  WRK_BODY_FILE=$body WRK_CONTENT_TYPE=$content_type taskset -c "$CLIENT_CPU" \
    wrk -t1 -c"$3" -d"$2" --latency -s bench/post_body.lua "$1" >"$work/wrk.out"
}

# The placeholder is replaced after padding since printf pads by bytes and the dash takes three.
dash() { sed 's/@/—/g'; }
