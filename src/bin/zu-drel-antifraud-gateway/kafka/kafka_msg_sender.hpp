#pragma once
// The transaction log: the process's Kafka producer and the fire-and-forget writing of
// transactions into it. What happens to a record is reported only through the log and the
// metrics; a delivery never delays or changes the answer to the caller.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "drel/message.hpp"
#include "metrics/metrics.hpp"

namespace zu_drel_antifraud_gateway::kafka {

// The Kafka client with the thread that polls it; internally synchronised, shared by all
// workers. Destroying it stops the polling thread; records still queued are not waited for.
class Producer;

// Reads the Kafka variables and creates the client. Fails with "Unable to init Kafka config.
// {detail}", "Unable to init Kafka Producer. {detail}" or "Unable to connect Kafka. {detail}".
// The client's own log lines written meanwhile go through the caller's current logger.
std::expected<std::shared_ptr<Producer>, std::string> create_producer();

// Writes `message` to `topic` and returns at once: the record goes to the client, or, while
// the client's local queue is full, waits in the producer's backlog. Awaiting the outcome runs
// as a task on `executor` (the calling worker's single-threaded event loop), which writes its
// records through the caller's current logger: a failed delivery counts in tarn_proxy_errors
// {"kafka_writer", mtId} with an Error record; every delivery, also one dropped when the
// worker stops, is timed in tarn_proxy_kafka_writer_timeout {topic}. A dropped task leaves its
// record to the client and to the final flush. The message and the producer are only read
// before the call returns; the task keeps `metrics`.
void send_message(std::shared_ptr<const metrics::AppMetrics> metrics, const Producer& producer,
                  const drel::message::InnerMessage& message, std::string_view topic,
                  const boost::asio::any_io_executor& executor);

// At shutdown, after the workers have stopped: hands over the records still waiting in the
// backlog, then waits until every record has been delivered or has failed, all within 600 s.
// Fails with "Unable to flush Kafka producer {error}"; writes no record itself.
std::expected<void, std::string> final_flush(const Producer& producer);

}  // namespace zu_drel_antifraud_gateway::kafka
