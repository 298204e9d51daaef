#!/usr/bin/env bash
# The gateway's transaction pipeline against two nginx references on loopback, in front of the
# same fixed-answer DM and TARN stubs: a plain reverse proxy (proxy_pass) and nginx with a Lua
# script doing the gateway's job (bench/nginx_scoring.lua). Requests/s, p50/p99 latency, CPU
# time per request and peak RSS of each server process, on three routes (a v3 message scored by
# DM only, a v3 message scored by DM and TARN, a TARN XML message scored by TARN only) at each
# connection count.
#
# wrk (-t1) runs on core 0, the process under test (gateway with 1 worker, or an nginx with 1
# worker process) on core 1 together with the stubs. The sides take turns within each round, the
# order rotating from round to round; the tables show medians. Builds nothing: expects
# build/zu-drel-antifraud-gateway and build/kafka-mock-broker. Per-transaction system calls and
# allocations: bench/pipeline_counts.sh.
#
#   bench/pipeline.sh          # ROUNDS=5 DURATION=10s WARMUP=2s CONNECTIONS="64 256"
#                              # ROUTES="dm dm_tarn tarn"
#   ROUTES= PROFILE=/tmp/prof bench/pipeline.sh   # only a perf profile of the DM only route
#   GATEWAY=/tmp/gateway-before bench/pipeline.sh # another gateway binary
#   BASELINE=/tmp/gateway-before bench/pipeline.sh  # that binary as a fourth side, beside the
#                                                   # build, with its own ratios and tables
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
HZ=$(getconf CLK_TCK)
[ -n "$PROFILE" ] && require_tools perf

start_work pipeline-bench
trap 'exit 1' INT TERM
# shellcheck source=bench/pipeline_servers.sh
source bench/pipeline_servers.sh

# Busy and total ticks of one core.
core_ticks() {
  awk -v cpu="cpu$1" '$1 == cpu { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat
}

# One wrk run of `duration` against a side of the selected route; prints "requests/s p50-ms
# p99-ms cpu-us-per-request peak-rss-mib core0-busy-% errors", errors being non-2xx answers and
# socket errors.
measure() {  # side duration connections
  local server=${pid[$1]} before after core_before core_after
  peak_rss_reset "$server"
  before=$(process_ticks "$server")
  core_before=$(core_ticks "$CLIENT_CPU")
  run_wrk "$(side_url "$1")" "$2" "$3"
  after=$(process_ticks "$server")
  core_after=$(core_ticks "$CLIENT_CPU")
  local rps p50 p99 requests errors
  read -r rps p50 p99 requests errors < <(wrk_figures "$work/wrk.out")
  awk -v ticks=$((after - before)) -v hz="$HZ" -v core="$core_before $core_after" \
    -v figures="$rps $p50 $p99 $requests $errors $(peak_rss_kib "$server")" 'BEGIN {
      split(core, c, " ")
      split(figures, f, " ")
      printf "%.0f %.3f %.3f %.1f %.1f %.0f %d\n", f[1], f[2], f[3],
        f[4] ? ticks / hz * 1e6 / f[4] : 0, f[6] / 1024, 100 * (c[3] - c[1]) / (c[4] - c[2]), f[5]
    }'
}

# The sides of the selected route, rotated left by `shift`.
rotated_sides() {  # shift
  local list
  read -ra list <<<"$sides"
  for i in "${!list[@]}"; do printf '%s ' "${list[$(((i + $1) % ${#list[@]}))]}"; done
}

row_format='%-6s %-10s | %7s %7s %7s %7s %7s | %4s %4s\n'

# Rounds of one route at one connection count, the sides in rotating order; appends the
# medians and ratios to $work/summary.
run_route() {  # route connections
  local side round
  select_route "$1"
  echo
  echo "== $title, -c$2 -d$DURATION, $ROUNDS rounds"
  for side in $sides; do measure "$side" "$WARMUP" "$2" >/dev/null; done
  printf "$row_format" round side req/s "p50 ms" "p99 ms" us/req "RSS MiB" c0% errs
  : >"$work/rounds"
  for round in $(seq "$ROUNDS"); do
    for side in $(rotated_sides $((round - 1))); do
      echo "$round $side $(measure "$side" "$DURATION" "$2")" >>"$work/rounds"
      tail -n 1 "$work/rounds" | { read -ra v; printf "$row_format" "${v[@]}"; }
    done
  done
  # The medians of each side; the ratios pair the sides of one round (measured back to back,
  # which cancels slow drift) and take the median over the rounds.
  for side in $SIDES; do
    local medians=() column format
    for column in 3 4 5 6 7; do
      format=$(cut -d' ' -f$((column - 2)) <<<'%.0f %.3f %.3f %.1f %.1f')
      medians+=("$(awk -v s="$side" -v c="$column" '$2 == s { print $c }' "$work/rounds" | median |
        xargs printf "$format")")
    done
    [[ " $sides " == *" $side "* ]] || medians=(@ @ @ @ @)
    printf "$row_format" median "$side" "${medians[@]}" "" "" | dash
    echo "$1 $2 $side ${medians[*]}" >>"$work/summary"
  done
  local gateway
  for gateway in $GATEWAY_SIDES; do for side in proxy_pass nginx_lua; do
    local ratios
    ratios=$(awk -v s="$side" -v g="$gateway" '
      $2 == s { rps[$1] = $3; us[$1] = $6 }
      $2 == g { grps[$1] = $3; gus[$1] = $6 }
      END {
        for (r in rps) if (r in grps && rps[r] && us[r]) print grps[r] / rps[r], gus[r] / us[r]
      }' \
      "$work/rounds")
    local rps_ratio=@ us_ratio=@
    if [ -n "$ratios" ]; then
      rps_ratio=$(cut -d' ' -f1 <<<"$ratios" | median | xargs printf '%.2f')
      us_ratio=$(cut -d' ' -f2 <<<"$ratios" | median | xargs printf '%.2f')
    fi
    echo "$gateway/$side: req/s $rps_ratio, us/req $us_ratio (medians of the rounds' ratios)" |
      dash
    echo "$1 $2 $gateway/$side $rps_ratio $us_ratio" >>"$work/summary"
  done; done
}

# Two tables of the medians of every route and connection count; a side that does not serve a
# route shows a dash.
print_summary() {
  echo
  local gateway
  for gateway in $GATEWAY_SIDES; do
  echo "== Summary ($gateway is ${binary_of[$gateway]}): medians over $ROUNDS rounds of" \
    "$DURATION; ratios are medians of the rounds' $gateway / reference"
  awk -v g="$gateway" -v format='%-7s %5s | %8s %8s %8s | %6s %6s | %7s %7s %7s | %6s %6s\n' '
    $3 !~ /\// { v[$1, $2, $3, "rps"] = $4; v[$1, $2, $3, "us"] = $7 }
    $3 ~ /\// { v[$1, $2, $3, "rps"] = $4; v[$1, $2, $3, "us"] = $5 }
    !(($1, $2) in seen) { seen[$1, $2]; keys[++n] = $1 SUBSEP $2 }
    END {
      printf format, "", "", "req/s", "", "", "req/s", "ratio", "us/req", "", "", "us/req", "ratio"
      printf format, "route", "conns", g, "pr_pass", "ngx_lua", "/pp", "/lua", g,
        "pr_pass", "ngx_lua", "/pp", "/lua"
      for (i = 1; i <= n; i++) {
        split(keys[i], k, SUBSEP)
        printf format, k[1], k[2], v[keys[i], g, "rps"], v[keys[i], "proxy_pass", "rps"],
          v[keys[i], "nginx_lua", "rps"], v[keys[i], g "/proxy_pass", "rps"],
          v[keys[i], g "/nginx_lua", "rps"], v[keys[i], g, "us"],
          v[keys[i], "proxy_pass", "us"], v[keys[i], "nginx_lua", "us"],
          v[keys[i], g "/proxy_pass", "us"], v[keys[i], g "/nginx_lua", "us"]
      }
    }' "$work/summary" | dash
  echo
  awk -v g="$gateway" -v format='%-7s %5s | %7s %7s %7s | %7s %7s %7s | %7s %7s %7s\n' '
    $3 !~ /\// { v[$1, $2, $3, "p50"] = $5; v[$1, $2, $3, "p99"] = $6; v[$1, $2, $3, "rss"] = $8 }
    !(($1, $2) in seen) { seen[$1, $2]; keys[++n] = $1 SUBSEP $2 }
    END {
      printf format, "", "", "p50 ms", "", "", "p99 ms", "", "", "RSS MiB", "", ""
      printf format, "route", "conns", g, "pr_pass", "ngx_lua", g, "pr_pass",
        "ngx_lua", g, "pr_pass", "ngx_lua"
      for (i = 1; i <= n; i++) {
        split(keys[i], k, SUBSEP)
        printf format, k[1], k[2], v[keys[i], g, "p50"], v[keys[i], "proxy_pass", "p50"],
          v[keys[i], "nginx_lua", "p50"], v[keys[i], g, "p99"],
          v[keys[i], "proxy_pass", "p99"], v[keys[i], "nginx_lua", "p99"],
          v[keys[i], g, "rss"], v[keys[i], "proxy_pass", "rss"],
          v[keys[i], "nginx_lua", "rss"]
      }
    }' "$work/summary" | dash
  echo "RSS: peak (VmHWM) of the server process during each run, the median of the rounds"
  echo
  done
}

# perf profile of the gateway on the DM only route at the first connection count; the call
# graphs are unwound from DWARF since the Release build keeps no frame pointers.
profile_gateway() {
  local connections=${CONNECTIONS%% *}
  mkdir -p "$PROFILE"
  select_route dm
  echo
  echo "== perf profile of the gateway: $title, -c$connections -d$DURATION (into $PROFILE)"
  taskset -c "$CLIENT_CPU" perf record -q -F 499 --call-graph dwarf,16384 -p "${pid[gateway]}" \
    -o "$PROFILE/perf.data" -- sleep "${DURATION%s}" 2>"$PROFILE/record.log" &
  local perf_pid=$!
  measure gateway "$DURATION" "$connections" |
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

GATEWAY_SIDES="gateway${BASELINE:+ baseline}"
declare -A binary_of=([gateway]=$GATEWAY [baseline]=$BASELINE)
start_servers
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); wrk on cpu $CLIENT_CPU," \
  "server under test and stubs on cpu $SERVER_CPU"
# shellcheck disable=SC2086 # the routes are split on purpose
check_answers $ROUTES

: >"$work/summary"
for connections in $CONNECTIONS; do
  for route in $ROUTES; do run_route "$route" "$connections"; done
done
[ -s "$work/summary" ] && print_summary
[ -n "$PROFILE" ] && profile_gateway
echo "gateway log: $(wc -l <"$work/gateway.log") records (errors only); the first ones:"
head -n 3 "$work/gateway.log" | cut -c1-300
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
