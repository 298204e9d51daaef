#!/usr/bin/env bash
# System calls and allocator calls per transaction of the three sides of bench/pipeline.sh (the
# gateway, nginx proxy_pass, nginx with Lua), on the same routes, servers and cores. Per route
# and side: one wrk run between two snapshots of the allocator counts of bench/malloc_counter.c
# (preloaded into every side), then one wrk run under `strace -c -f`; each total is divided by
# the requests wrk counted in its run. Only the C allocator is counted: nginx takes most of its
# memory from per-request pools and LuaJIT from its built-in allocator, so the nginx sides'
# figures are the calls that reach malloc, not all their heap work. strace stops the process at
# every system call, so the run under it serves far fewer requests, and counts per request that
# depend on batching (fewer epoll_wait calls when more events are ready at once) shift with that
# slower pace.
#
#   bench/pipeline_counts.sh            # DURATION=5s CONNECTIONS=64 ROUTES="dm dm_tarn tarn"
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-64}
ROUTES=${ROUTES-"dm dm_tarn tarn"}
ALLOCATORS="malloc calloc realloc memalign free free-null"
require_tools cc
STRACE=$(command -v strace || true)
[ -n "$STRACE" ] || echo "strace is not installed (apt-get install strace): no system call counts"

start_work pipeline-counts
trap 'exit 1' INT TERM
cc -O2 -shared -fPIC -o "$work/malloc_counter.so" bench/malloc_counter.c
counts_file=$work/malloc_counts
SERVER_ENV="LD_PRELOAD=$work/malloc_counter.so MALLOC_COUNTER_FILE=$counts_file"
# shellcheck source=bench/pipeline_servers.sh
source bench/pipeline_servers.sh

# The allocator counts of a process now, in the order of $ALLOCATORS, from the line
# its preloaded counter appends on the signal.
allocator_counts() {  # pid
  local before
  before=$(grep -c "^$1 " "$counts_file" 2>/dev/null || true)
  kill -s RTMIN+3 "$1"
  for _ in $(seq 200); do
    [ "$(grep -c "^$1 " "$counts_file" 2>/dev/null || true)" -gt "$before" ] && break
    sleep 0.01
  done
  awk -v pid="$1" '$1 == pid { line = $0 } END {
    if (!line) { print "no allocator counts from " pid > "/dev/stderr"; exit 1 }
    print substr(line, index(line, " ") + 1)
  }' "$counts_file"
}

requests_of_run() { wrk_figures "$work/wrk.out" | cut -d' ' -f4; }

# Appends "side name per-request" lines of one side's allocator calls to $work/counts.
count_allocations() {  # side
  local before after requests
  before=$(allocator_counts "${pid[$1]}")
  run_wrk "$(side_url "$1")" "$DURATION" "$CONNECTIONS"
  after=$(allocator_counts "${pid[$1]}")
  requests=$(requests_of_run)
  awk -v side="$1" -v names="$ALLOCATORS" -v counts="$before $after" -v requests="$requests" '
    BEGIN {
      n = split(names, name, " ")
      split(counts, c, " ")
      printf "%s requests-alloc %d\n", side, requests
      for (i = 1; i <= n; i++) {
        total += name[i] ~ /^free/ ? 0 : c[n + i] - c[i]
        printf "%s %s %.2f\n", side, name[i], (c[n + i] - c[i]) / requests
      }
      printf "%s allocations %.2f\n", side, total / requests
    }' >>"$work/counts"
}

# Appends "side syscall per-request" lines of one side's system calls (all threads) to
# $work/counts.
count_syscalls() {  # side
  "$STRACE" -c -f -q -p "${pid[$1]}" -o "$work/strace.out" &
  local strace_pid=$!
  # Attaching to every thread takes a moment; calls before the run only add noise to the total.
  sleep 1
  run_wrk "$(side_url "$1")" "$DURATION" "$CONNECTIONS"
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  awk -v side="$1" -v requests="$(requests_of_run)" '
    BEGIN { printf "%s requests-strace %d\n", side, requests }
    $1 ~ /^[0-9.]+$/ && NF >= 5 {
      printf "%s %s %.2f\n", side, ($NF == "total" ? "syscalls" : "sys:" $NF), $4 / requests
    }' "$work/strace.out" >>"$work/counts"
}

# One table per route: the allocator calls, then the system calls of at least 0.01 per request
# on some side, most frequent first; a side that does not serve the route shows a dash.
print_counts() {
  awk -v sides="$SIDES" -v allocators="$ALLOCATORS" -v strace="$STRACE" '
    function row(label, metric,   i, line) {
      line = sprintf("%-24s", label)
      for (i = 1; i <= n; i++)
        line = line sprintf(" %11s", (side[i], metric) in v ? v[side[i], metric] : "@")
      print line
    }
    { v[$1, $2] = $3; if ($2 ~ /^sys:/) { if ($3 > top[$2]) top[$2] = $3 } }
    END {
      n = split(sides, side, " ")
      printf "%-24s", "per request"
      for (i = 1; i <= n; i++) printf " %11s", side[i]
      printf "\n"
      row("requests (allocations)", "requests-alloc")
      m = split(allocators, allocator, " ")
      for (i = 1; i <= m; i++) row("  " allocator[i], allocator[i])
      row("  allocations", "allocations")
      if (!strace) exit
      row("requests (strace)", "requests-strace")
      row("  system calls", "syscalls")
      for (s in top) if (top[s] >= 0.01) order[++k] = s
      for (i = 1; i <= k; i++)
        for (j = i + 1; j <= k; j++)
          if (top[order[j]] > top[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      for (i = 1; i <= k; i++) row("    " substr(order[i], 5), order[i])
    }' "$work/counts" | dash
}

start_servers
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); wrk on cpu $CLIENT_CPU," \
  "server under test and stubs on cpu $SERVER_CPU"
# shellcheck disable=SC2086 # the routes are split on purpose
check_answers $ROUTES
for route in $ROUTES; do
  select_route "$route"
  : >"$work/counts"
  for side in $sides; do
    run_wrk "$(side_url "$side")" 1s "$CONNECTIONS"  # warm-up
    count_allocations "$side"
    [ -n "$STRACE" ] && count_syscalls "$side"
  done
  echo
  echo "== $title, -c$CONNECTIONS -d$DURATION: calls per request"
  print_counts
done
echo
echo "allocations: malloc + calloc + realloc + memalign (aligned_alloc, posix_memalign," \
  "memalign), of the C allocator only: nginx serves most of its own from per-request pools and" \
  "LuaJIT from its built-in allocator; system calls: all threads of the process, strace -c -f"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
