/*
 * Exercises the logging front end. Scope makes a logger current on its thread so that its child
 * keys go into each record. Capture installs a sink whose lines the tests read back, bridge feeds
 * library messages in, and install_pipeline writes filtered records to a file descriptor until its
 * Guard ends. Expected lines come from line(), which fixes the order message, level, timestamp,
 * then keys, and uses Capture::TIMESTAMP for every captured line. While a pipeline or a capture is
 * installed, init_logger and a second install_pipeline fail, but captures nest.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/capture.hpp"
#include "platform/log/pipeline.hpp"

namespace platform::log {
namespace {

constexpr std::string_view TARGET = "zu_drel_antifraud_gateway::proxy";

using Lines = std::vector<std::string>;

// The keys text starts with its own comma, or is empty for a record without keys, so it is
// appended straight after the timestamp member.
std::string line(std::string_view message, std::string_view level, std::string_view keys) {
  return R"({"message":")" + std::string(message) + R"(","level":")" + std::string(level) +
         R"(","@timestamp":")" + std::string(Capture::TIMESTAMP) + "\"" + std::string(keys) + "}";
}

TEST(LogScope, ScopeKeysComeBeforeTheRootsAndTheRecordsOwn) {
  Capture capture(KeyValues{{"v", "1.45.0"}});
  {
    // Logger() has no keys of its own. child adds scope, and Scope keeps that logger current for
    // this thread until the block ends.
    Scope kafka(Logger().child({{"scope", "kafka"}}));
    // The record's own scope key does not replace the scope's key: both are written, the scope's
    // first, with the capture's root key between them.
    error(TARGET, "delivery failed", {{"scope", "librdkafka"}, {"error", "timed out"}});
    // current() returns the logger that the innermost Scope set, so this child carries the tx keys
    // and kafka's scope; its newer keys come first in the line.
    Scope tx(current().child({{"tx_id", "t1"}, {"mt_id", "7"}}));
    warn(TARGET, "nested");
  }
  // Both scopes ended with the block, so only the capture's root key is left.
  info(TARGET, "outside");
  EXPECT_EQ(
      capture.lines(),
      (Lines{line("delivery failed", "ERRO",
                  R"(,"scope":"kafka","v":"1.45.0","scope":"librdkafka","error":"timed out")"),
             line("nested", "WARN", R"(,"tx_id":"t1","mt_id":"7","scope":"kafka","v":"1.45.0")"),
             line("outside", "INFO", R"(,"v":"1.45.0")")}));
}

// Two transactions take turns on one thread, as coroutines on a worker do; each record keeps
// its own transaction's keys, also when a step ends with an exception.
TEST(LogScope, InterleavedStepsKeepTheirOwnKeys) {
  Capture capture;
  // Each logger carries its own transaction id. What a record shows must depend only on the Scope
  // entered, not on what was current before.
  const Logger tx[] = {Logger().child({{"tx_id", "a"}}), Logger().child({{"tx_id", "b"}})};
  for (int step = 0; step < 2; ++step) {
    for (int t : {0, 1}) {
      // Scopes for a and b are entered and left in turns on this one thread, so each Scope must
      // restore what was current when it began.
      Scope scope(tx[t]);
      info(TARGET, "step");
      {
        Scope inner(current().child({{"scope", "dm"}}));
        info(TARGET, "call");
      }
      try {
        // This scope switches to the other transaction and is left through the throw. Its
        // destructor during unwinding must restore tx[t], as the "after" line shows.
        Scope failing(tx[1 - t]);
        throw std::runtime_error("step failed");
      } catch (const std::runtime_error&) {
      }
      info(TARGET, "after");
    }
  }
  // A logger's own info method writes that logger's keys directly, with no Scope current.
  tx[0].info(TARGET, "explicit");

  // Per step and transaction the lines are: step, then call with scope before the tx id, then
  // after. Nothing is logged inside the failing scope.
  Lines expected;
  for (int step = 0; step < 2; ++step) {
    for (std::string id : {"a", "b"}) {
      expected.push_back(line("step", "INFO", R"(,"tx_id":")" + id + "\""));
      expected.push_back(line("call", "INFO", R"(,"scope":"dm","tx_id":")" + id + "\""));
      expected.push_back(line("after", "INFO", R"(,"tx_id":")" + id + "\""));
    }
  }
  expected.push_back(line("explicit", "INFO", R"(,"tx_id":"a")"));
  EXPECT_EQ(capture.lines(), expected);
}

TEST(LogScope, ScopesArePerThread) {
  Capture capture;
  Scope scope(Logger().child({{"scope", "main"}}));
  // The new thread has no Scope, so its record carries no keys even though the main thread's scope
  // is still open.
  std::thread([] { info(TARGET, "other thread"); }).join();
  EXPECT_EQ(capture.lines(), (Lines{line("other thread", "INFO", "")}));
}

TEST(LogCapture, NestedCaptureTakesRecordsUntilItEnds) {
  Capture outer;
  {
    // The inner capture takes records while it lives, and outer sees none of them.
    Capture inner;
    info(TARGET, "inner");
    EXPECT_EQ(inner.lines(), (Lines{line("inner", "INFO", "")}));
  }
  // With inner gone, the record reaches outer. An empty module still gives a line.
  bridge(Level::Debug, "", "outer");
  EXPECT_EQ(outer.lines(), (Lines{line("outer", "DEBG", "")}));
}

TEST(LogBridge, LibraryMessagesCarryTheCurrentScope) {
  Capture capture;
  Scope scope(Logger().child({{"scope", "librdkafka"}}));
  // The module name passed to bridge is not written to the line, but the current scope's keys are.
  bridge(Level::Trace, "rdkafka", "broker up");
  EXPECT_EQ(capture.lines(), (Lines{line("broker up", "TRCE", R"(,"scope":"librdkafka")")}));
}

// A pipeline writing into a temporary file; the lines are read after its guard ends.
class LogPipeline : public testing::Test {
 protected:
  // A file from tmpfile is removed when fclose closes it, which the unique_ptr does when the
  // fixture ends.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file{std::tmpfile(), &std::fclose};

  // Installs a pipeline with one root key on the file's descriptor and fails the test if the slot
  // is taken. The returned Guard keeps the pipeline running.
  Guard install(std::string_view filter) {
    auto guard =
        install_pipeline(fileno(file.get()), Filter::parse(filter).filter, {{"v", "1.45.0"}});
    EXPECT_TRUE(guard.has_value());
    return std::move(*guard);
  }

  // Reads the whole file from its start and splits it at newlines. A final piece without a newline
  // is reported, since every record must end in one.
  Lines written() {
    std::rewind(file.get());
    Lines lines;
    std::string current;
    for (int c; (c = std::fgetc(file.get())) != EOF;) {
      if (c != '\n') {
        current += static_cast<char>(c);
      } else {
        lines.push_back(std::move(current));
        current.clear();
      }
    }
    EXPECT_EQ(current, "") << "unterminated last line";
    return lines;
  }
};

TEST_F(LogPipeline, GuardWritesEveryQueuedRecordInOrder) {
  constexpr int THREADS = 2;
  constexpr int PER_THREAD = 2000;  // two records each, 8000 in all: fits the queue, none dropped
  {
    // The info filter passes the numbered info records and drops the debug ones, so only the
    // numbers reach the file.
    Guard guard = install("info");
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([t] {
        const Logger logger = Logger().child({{"thread", t}});
        for (int i = 0; i < PER_THREAD; ++i) {
          logger.info(TARGET, std::to_string(i));
          logger.write(Level::Debug, TARGET, "filtered out");
        }
      });
    }
    // Threads are joined inside the block, so the guard ends after every record is queued; its end
    // must flush them all before written() reads the file.
    for (std::thread& t : threads) t.join();
  }
  // The timestamp may have no fraction or 3, 6 or 9 digits. Group 1 is the counter and group 3 the
  // thread id.
  const std::regex form(
      R"re(\{"message":"(\d+)","level":"INFO","@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z","thread":(\d),"v":"1\.45\.0"\})re");
  // Each thread's numbers must arrive as 0, 1, 2 and so on, with no gap or repeat, though the two
  // threads may interleave.
  int next[THREADS] = {};
  for (const std::string& l : written()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << l;
    const int t = std::stoi(m[3]);
    EXPECT_EQ(std::stoi(m[1]), next[t]++);
  }
  for (int count : next) EXPECT_EQ(count, PER_THREAD);
}

TEST_F(LogPipeline, FiltersOnModulePathsWithUnknownForLibrariesWithoutOne) {
  {
    // <unknown> matches records without a module, such as bridge with an empty one. rdkafka
    // matches neither directive and is dropped, and drel=warn passes the warn from drel::tarn but
    // not its info.
    Guard guard = install("<unknown>=debug,drel=warn");
    bridge(Level::Debug, "", "no module");
    bridge(Level::Debug, "rdkafka", "other library");
    warn("drel::tarn", "kept");
    info("drel::tarn", "dropped");
  }
  const Lines lines = written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"({"message":"no module","level":"DEBG")")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"message":"kept","level":"WARN")")) << lines[1];
}

TEST_F(LogPipeline, OnlyOnePipelineAtATimeAndNothingWrittenAfterItEnds) {
  {
    Guard guard = install("info");
    // A second pipeline is refused while this one runs, and so is init_logger.
    const auto second = install_pipeline(fileno(file.get()), Filter::parse("info").filter);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "a logger is already installed");
    EXPECT_FALSE(init_logger({}).has_value());

    // Moving the guard does not end the pipeline: the next record is still written.
    Guard moved = std::move(guard);
    info(TARGET, "through the moved guard");
  }
  // With both guards gone, records go nowhere; the file holds only the one line written earlier.
  info(TARGET, "nowhere");
  EXPECT_EQ(written().size(), 1u);

  Guard again = install("info");  // the slot is free again
}

// Without a reader the writes fail (with SIGPIPE, unless the writer thread blocks it): the
// records are lost and the process goes on.
TEST(LogPipelineOutput, AClosedOutputLosesRecordsWithoutEndingTheProcess) {
  // The threadsafe style re-runs the test binary for the child, so the statement does not run in a
  // fork of this multithreaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The read end is closed before any write, so every write to ends[1] fails. Exit code 0 shows
  // that the guard ended and the process reached _Exit instead of dying.
  EXPECT_EXIT(
      {
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(1);
        ::close(ends[0]);
        {
          Guard guard = *install_pipeline(ends[1], Filter::parse("info").filter);
          info(TARGET, "lost");
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LogInit, FailsWhileACaptureIsInstalled) {
  Capture capture;
  // A Capture holds the logger slot, so init_logger is refused with the same message as a second
  // pipeline.
  const auto guard = init_logger({});
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), "a logger is already installed");
}

// Traces start switched off and then return a fixed text. Switched on, a trace must hold more than
// two newlines and no blank line. The switch is turned off again before the last check, so later
// tests see it off.
TEST(LogStackTrace, TextOnlyWhenSwitchedOn) {
  EXPECT_EQ(stack_trace(), "disabled backtrace");
  set_stack_trace_enabled(true);
  const std::string trace = stack_trace();
  set_stack_trace_enabled(false);
  EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 2) << trace;
  EXPECT_EQ(trace.find("\n\n"), std::string::npos) << trace;
  EXPECT_EQ(stack_trace(), "disabled backtrace");
}

}  // namespace
}  // namespace platform::log
