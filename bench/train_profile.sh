#!/usr/bin/env bash
# The training run of the profile-guided build (scripts/build runs it): the instrumented gateway
# of build/ serves the pipeline benchmark's three routes in front of its stubs, writing every
# transaction to Kafka as a bank's set-up does, and stops on SIGTERM, which writes its counts to
# build/profile/.
#
#   bench/train_profile.sh     # DURATION=3s per route, 64 connections
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

DURATION=${DURATION:-3s}

start_work train-profile
# wrk and the servers share whichever cores this process may use: the benchmark's pinning to
# cores 0 and 1 is for measuring, and a build may run on one core.
read -ra cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
CLIENT_CPU=${cpus[0]}
SERVER_CPU=${cpus[-1]}
# shellcheck source=bench/pipeline_servers.sh
source bench/pipeline_servers.sh
SIDES=gateway

write_bodies
dm_port=$(free_port)
tarn_port=$(free_port)
port[gateway]=$(free_port)
start_stubs
start_broker
mt_ids="[\"$DM_MT_ID\",\"$DM_TARN_MT_ID\",\"$TARN_MT_ID\"]"
SERVER_ENV="ALL_MSG_KAFKA_WRITER_MTIDS=$mt_ids SUCCESS_MSG_KAFKA_WRITER_MTIDS=$mt_ids" start_gateway
check_answers dm dm_tarn tarn >/dev/null
for route in dm dm_tarn tarn; do
  select_route "$route"
  run_wrk "$(side_url gateway)" "$DURATION" 64
  read -r rps _ _ requests errors < <(wrk_figures "$work/wrk.out")
  echo "trained on $route: $requests requests ($rps/s, $errors errors)"
done
stop_servers
ls build/profile/*.gcda >/dev/null 2>&1 || {
  echo "the gateway wrote no profile into build/profile (was it built with PROFILE=generate?)" >&2
  exit 1
}
