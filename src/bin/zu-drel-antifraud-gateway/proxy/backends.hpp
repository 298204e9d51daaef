#pragma once
// What the decision core reaches outside the process through: the two scoring back ends it
// waits for, and the two hand-offs it starts and leaves running (a mirror copy to a second
// TARN service, a record on a Kafka topic). One per worker, used on that worker's thread only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "drel/dm.hpp"
#include "drel/message.hpp"
#include "drel/tarn/response.hpp"
#include "error.hpp"
#include "platform/log/log.hpp"

namespace zu_drel_antifraud_gateway::proxy {

class Backends {
 public:
  using DmAnswer = std::expected<drel::dm::DmInnerResponse, error::Error>;
  using TarnAnswer = std::expected<drel::tarn::TarnResponseMsg, error::Error>;

  virtual ~Backends() = default;

  // One exchange under `timeout` for the whole of it. The transaction waits for the answer,
  // so the call borrows `message` and `url`; a failure has been logged through `logger` and
  // counted by the time it is returned.
  virtual boost::asio::awaitable<DmAnswer> ask_dm(std::chrono::milliseconds timeout,
                                                  const drel::message::InnerMessage& message,
                                                  platform::log::Logger logger) = 0;
  virtual boost::asio::awaitable<TarnAnswer> ask_tarn(const std::string& url,
                                                      std::chrono::milliseconds timeout,
                                                      const drel::message::InnerMessage& message,
                                                      platform::log::Logger logger) = 0;

  // Both return at once, having copied what they need: nobody waits for the outcome, which
  // only the log and the metrics learn. The mirror copy's records go through `logger`, the
  // Kafka delivery's through the caller's current logger.
  virtual void mirror_to_tarn(const std::string& url, const drel::message::InnerMessage& message,
                              platform::log::Logger logger) = 0;
  virtual void write_to_topic(const std::string& topic,
                              const drel::message::InnerMessage& message) = 0;

 protected:
  Backends() = default;
  Backends(const Backends&) = delete;
  Backends& operator=(const Backends&) = delete;
};

}  // namespace zu_drel_antifraud_gateway::proxy
