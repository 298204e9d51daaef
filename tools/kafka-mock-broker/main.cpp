// A Kafka broker for local runs and tests: librdkafka's mock cluster with one broker listening
// on an ephemeral loopback port. Clients talk to it with security.protocol PLAINTEXT as they
// would to real brokers.
//
//   kafka-mock-broker [topic...]
//
// Creates each named topic with one partition (others are created on first use), prints the
// bootstrap address as the first line of standard output and serves until SIGINT or SIGTERM.
//
// An outage can be simulated while it runs: SIGUSR1 takes the broker down, SIGUSR2 brings it
// back, each acknowledged by the line "broker down" or "broker up" once done. Down, the broker
// closes every client connection and refuses new ones (its listening socket is closed); up, it
// listens again on the same port. The records it stored survive, and clients find it again on
// their own, after their reconnect back-off.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdio>
#include <initializer_list>

namespace {

constexpr int BROKER_COUNT = 1;
constexpr int PARTITION_COUNT = 1;
constexpr int REPLICATION_FACTOR = 1;
constexpr int ALL_BROKERS = -1;

// Serves signals until one asks to stop.
void serve(rd_kafka_mock_cluster_t* cluster, const sigset_t& signals) {
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received == SIGUSR1) {
      rd_kafka_mock_broker_set_down(cluster, ALL_BROKERS);
      std::puts("broker down");
    } else if (received == SIGUSR2) {
      rd_kafka_mock_broker_set_up(cluster, ALL_BROKERS);
      std::puts("broker up");
    } else {
      return;
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the client starts its threads, which inherit the mask, so that only
  // sigwait below receives these signals.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The handle only hosts the cluster: it has no brokers of its own to reach.
  char reason[512];
  rd_kafka_t* host = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), reason, sizeof reason);
  if (host == nullptr) {
    std::fprintf(stderr, "kafka-mock-broker: cannot create the client: %s\n", reason);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(host, BROKER_COUNT);
  if (cluster == nullptr) {
    std::fprintf(stderr, "kafka-mock-broker: cannot start the mock cluster\n");
    rd_kafka_destroy(host);
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc && status == 0; ++i) {
    const rd_kafka_resp_err_t error =
        rd_kafka_mock_topic_create(cluster, argv[i], PARTITION_COUNT, REPLICATION_FACTOR);
    if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "kafka-mock-broker: cannot create topic %s: %s\n", argv[i],
                   rd_kafka_err2str(error));
      status = 1;
    }
  }
  if (status == 0) {
    // Whoever started us waits for this line; standard output is usually not a terminal.
    std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
    std::fflush(stdout);
    serve(cluster, signals);
  }
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(host);
  return status;
}
