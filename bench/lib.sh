# What the load benchmarks share; sourced by bench/*.sh from the repository root.
#
#   require_tools TOOL...       ends the script when one is not installed
#   start_work NAME             $work: a fresh directory, removed on exit with every server in
#                               $server_pids stopped (stop_servers stops them earlier)
#   free_port                   a free loopback port
#   wait_ready URL [CURL_ARG...]  waits (at most 10 s) until URL answers 2xx, else ends the script

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
  done
}

stop_servers() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  server_pids=()
}

start_work() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  server_pids=()
  trap 'stop_servers; rm -rf "$work"' EXIT
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_ready() {
  local url=$1
  shift
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$@" "$url" && return 0
    sleep 0.1
  done
  echo "$url did not answer" >&2
  exit 1
}
