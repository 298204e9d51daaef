#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/queue.hpp"

namespace platform::log {
namespace {

std::shared_ptr<const Context> context(std::string_view tx_id) {
  return std::make_shared<const Context>(Context{{{"tx_id", tx_id}}, nullptr});
}

Record record(std::string message, std::shared_ptr<const Context> ctx = nullptr) {
  return {Level::Info, "m", std::move(message), {}, std::move(ctx)};
}

// What the consumer sees, one entry per record: its message, or "report <count>" for an
// overflow report, whose other fields are checked on the way.
class LogQueue : public testing::Test {
 protected:
  // 4 records, 200 bytes of texts: a record "x" of module "m" holds 2.
  RecordQueue queue{4, 200};

  void offer(std::initializer_list<std::string> messages, bool expected) {
    for (const std::string& m : messages) EXPECT_EQ(queue.offer(record(m)), expected) << m;
  }

  std::vector<std::string> take(std::size_t n) {
    std::vector<std::string> seen;
    Record r;
    while (seen.size() < n && queue.take(r)) {
      if (r.message != RecordQueue::OVERFLOW_MESSAGE) {
        seen.push_back(r.message);
        continue;
      }
      EXPECT_EQ(r.level, Level::Error);
      EXPECT_EQ(r.module, RecordQueue::OVERFLOW_MODULE);
      EXPECT_EQ(r.kvs.size(), 1u);
      EXPECT_EQ(r.kvs.at(0).key, "count");
      seen.push_back("report " + std::to_string(std::get<std::uint64_t>(r.kvs.at(0).value)));
      last_report_context = r.context;
    }
    return seen;
  }

  std::shared_ptr<const Context> last_report_context;
};

using Seen = std::vector<std::string>;

TEST_F(LogQueue, KeepsOrderAndRefusesWhenFull) {
  EXPECT_FALSE(queue.ready());
  offer({"a", "b", "c", "d"}, true);
  offer({"e"}, false);
  EXPECT_EQ(take(2), (Seen{"a", "b"}));
  EXPECT_TRUE(queue.ready());
  EXPECT_EQ(take(10), (Seen{"c", "d"}));
  EXPECT_FALSE(queue.ready());
}

TEST_F(LogQueue, ReportsDropsBeforeTheNextRecordThatFitsWithItsContext) {
  offer({"a", "b", "c", "d"}, true);
  offer({"e", "f"}, false);
  EXPECT_EQ(take(2), (Seen{"a", "b"}));
  const auto ctx = context("t7");
  EXPECT_TRUE(queue.offer(record("g", ctx)));
  EXPECT_EQ(take(10), (Seen{"c", "d", "report 2", "g"}));
  EXPECT_EQ(last_report_context, ctx);

  // Reported once only.
  offer({"h"}, true);
  EXPECT_EQ(take(10), (Seen{"h"}));
}

TEST_F(LogQueue, AStillFullQueueKeepsCountingWithoutReports) {
  offer({"a", "b", "c", "d"}, true);
  offer({"e", "f", "g"}, false);
  EXPECT_EQ(take(2), (Seen{"a", "b"}));
  offer({"h"}, true);
  EXPECT_EQ(take(10), (Seen{"c", "d", "report 3", "h"}));
}

// One free cell: the record takes it; the report has no room, counts as dropped and comes later.
TEST_F(LogQueue, AReportWithoutRoomIsCountedAndReportedLater) {
  offer({"a", "b", "c", "d"}, true);
  offer({"e"}, false);
  EXPECT_EQ(take(1), (Seen{"a"}));
  offer({"f"}, true);
  EXPECT_EQ(take(2), (Seen{"b", "c"}));
  offer({"g"}, true);
  EXPECT_EQ(take(10), (Seen{"d", "f", "report 2", "g"}));
}

// The texts held count as well as the cells: a record that would pass the byte budget is
// dropped like one that finds no cell, unless the queue is empty; taking frees its bytes.
TEST_F(LogQueue, RecordsPastTheByteBudgetAreDroppedUnlessTheQueueIsEmpty) {
  const std::string huge(300, 'h'), large(150, 'l'), medium(60, 'm');
  offer({huge}, true);
  offer({"a"}, false);
  EXPECT_EQ(take(10), (Seen{huge}));
  offer({"b"}, true);
  EXPECT_EQ(take(10), (Seen{"report 1", "b"}));
  offer({large}, true);
  offer({medium}, false);
  EXPECT_EQ(take(10), (Seen{large}));
  offer({medium, "c"}, true);
  EXPECT_EQ(take(10), (Seen{"report 1", medium, "c"}));
}

// Producers race on a small ring while the consumer drains it: exactly the records whose offer
// succeeded arrive, once each, in each producer's order.
TEST(LogQueueConcurrency, AcceptedRecordsArriveOnceInProducerOrder) {
  constexpr int PRODUCERS = 4;
  constexpr int PER_PRODUCER = 20000;
  RecordQueue queue(64);
  std::vector<std::vector<int>> accepted(PRODUCERS);
  std::vector<std::vector<int>> received(PRODUCERS);
  std::atomic<int> running = PRODUCERS;

  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < PER_PRODUCER; ++i) {
        if (queue.offer({Level::Info, std::to_string(p), std::to_string(i), {}, nullptr})) {
          accepted[p].push_back(i);
        }
      }
      --running;
    });
  }
  Record r;
  while (running.load() > 0 || queue.ready()) {
    if (!queue.take(r)) continue;
    if (r.message == RecordQueue::OVERFLOW_MESSAGE) {
      EXPECT_GT(std::get<std::uint64_t>(r.kvs.at(0).value), 0u);
    } else {
      received[std::stoi(r.module)].push_back(std::stoi(r.message));
    }
  }
  for (std::thread& t : producers) t.join();

  for (int p = 0; p < PRODUCERS; ++p) EXPECT_EQ(received[p], accepted[p]) << "producer " << p;
}

}  // namespace
}  // namespace platform::log
