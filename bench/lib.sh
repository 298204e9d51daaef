# What the load benchmarks share; sourced by bench/*.sh from the repository root.
#
#   require_tools TOOL...       ends the script when one is not installed
#   start_work NAME             $work: a fresh directory, removed on exit with every server in
#                               $server_pids stopped (stop_servers stops them earlier)
#   free_port                   a free loopback port
#   wait_ready URL [CURL_ARG...]  waits (at most 10 s) until URL answers 2xx, else ends the script
#   median                      the median of the numbers on standard input
#   wrk_figures FILE            "requests/s p50-ms p99-ms requests errors" of a wrk --latency
#                               report, errors being non-2xx answers and socket errors
#   kafka_env BROKERS           the gateway's Kafka variables for PLAINTEXT to BROKERS, to be
#                               split into `env` arguments (127.0.0.1:1 for none)
#   IDLE_CUSTOMIZATION          a message type that no request of the HTTP benchmarks reaches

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

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wrk_figures() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000
      return v
    }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    / requests in / { requests = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx/ { errors += $NF }
    /Socket errors:/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    END { printf "%.0f %.3f %.3f %d %d\n", rps, p50, p99, requests, errors }' "$1"
}

# The certificate paths are required by the configuration even when PLAINTEXT does not use them.
kafka_env() {
  echo "KAFKA_BROKERS=$1 KAFKA_SECURITY_PROTOCOL=PLAINTEXT KAFKA_CA_ROOT_PATH=/dev/null" \
    "KAFKA_CERTIFICATE_PATH=/dev/null KAFKA_KEY_PATH=/dev/null" \
    "SUCCESS_MSG_KAFKA_WRITER_TOPIC=success ALL_MSG_KAFKA_WRITER_TOPIC=all"
}

IDLE_CUSTOMIZATION='[{"mtIds": ["dm"], "extServiceTimeoutMs": 100, "orgIdDefinition": {"constant": 1}, "dm": {"verdictToStatus": {"HOLD": 2}}}]'
