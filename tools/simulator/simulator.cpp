/*
 * Builds one flag list from the shared --listen, --status and --delay-ms flags followed by the
 * simulator's own, and parses the arguments through each flag's Take. It then serves HTTP on one
 * worker, writing the bound address as the first line of standard output. Each request goes first
 * to the Behaviour's probe. A probe answer is sent at once with 200. Any other request is printed
 * as one line, waited on for the delay, and answered with the configured status. Its body comes
 * from score only when that status is a 2xx other than 204.
 */
#include "simulator.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>

#include "platform/http/server.hpp"
#include "platform/runtime/runtime.hpp"

namespace simulator {
namespace {

namespace asio = boost::asio;
using platform::http::Request;
using platform::http::Response;

constexpr unsigned MIN_STATUS = 200;
constexpr unsigned MAX_STATUS = 599;
// Even when --status is 204, the answer carries no body, so score is not called for it.
constexpr unsigned NO_CONTENT = 204;

// What every simulator takes besides its own flags.
struct Common {
  // Port 0 lets the system pick a free port; the port actually bound is what gets printed.
  std::string listen = "127.0.0.1:0";
  unsigned status = 200;
  std::uint32_t delay_ms = 0;  // about 49 days at most: the timer cannot overflow
};

// The Takes hold references to `common`, so they may only be called while that object lives; run
// calls them all before moving it away.
std::vector<Flag> common_flags(Common& common) {
  return {
      {"listen", "HOST:PORT", "address to serve on (default 127.0.0.1:0, a free port)",
       text(common.listen)},
      {"status", "CODE", "status of scored answers, 200-599 (default 200); not 2xx: empty body",
       unsigned_number<std::uint16_t>([&common](std::uint16_t value) { common.status = value; })},
      {"delay-ms", "N", "wait N ms before each scored answer (default 0)", number(common.delay_ms)},
  };
}

void print_usage(std::FILE* to, const Program& program, const std::vector<Flag>& flags) {
  std::fprintf(to, "usage: %.*s [--flag VALUE | --flag=VALUE]...\n\n%.*s\n\n",
               static_cast<int>(program.program.size()), program.program.data(),
               static_cast<int>(program.summary.size()), program.summary.data());
  for (const Flag& flag : flags) {
    // Padded to 24 columns, so the help texts line up unless a name and placeholder are longer.
    const std::string left = "--" + std::string(flag.name) + " " + std::string(flag.value);
    std::fprintf(to, "  %-24s %.*s\n", left.c_str(), static_cast<int>(flag.help.size()),
                 flag.help.data());
  }
  std::fprintf(to, "  %-24s %s\n", "--help", "print this text");
}

// Applies every flag of `args`; the error names the flag at fault.
std::optional<std::string> parse(std::span<char* const> args, const std::vector<Flag>& flags) {
  // "--status=204" and "--status 204" are equivalent. In the second form the next argument is
  // taken as the value even when it starts with "--". A flag given twice calls its Take twice: the
  // last value wins for a single value, and append collects both.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) return "unexpected argument \"" + std::string(arg) + "\"";
    arg.remove_prefix(2);
    std::optional<std::string_view> value;
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    // Matches the name exactly; the common flags come first in the list.
    const auto flag = std::ranges::find(flags, arg, &Flag::name);
    if (flag == flags.end()) return "unknown flag --" + std::string(arg);
    if (!value) {
      // A flag without '=' as the last argument has nothing to take.
      if (i + 1 == args.size()) return "--" + std::string(arg) + " needs a value";
      value = args[++i];
    }
    if (auto error = flag->take(*value)) return "--" + std::string(arg) + ": " + *error;
  }
  return std::nullopt;
}

std::string address_text(const platform::runtime::BoundAddress& address) {
  // A colon in the address marks IPv6, which needs brackets before the port: "::1" on port 8080
  // becomes "[::1]:8080".
  const bool v6 = address.ip.find(':') != std::string::npos;
  return (v6 ? "[" + address.ip + "]" : address.ip) + ":" + std::to_string(address.port);
}

// One line on standard output per scored request; line breaks of the body become blanks.
void print_request(const Request& request) {
  std::string line = std::string(request.method) + " " + std::string(request.target) + " ";
  // Keeps each request on exactly one output line, so a reader can count requests by lines.
  for (const char c : request.body) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Response answer(unsigned status, Reply reply) {
  Response response{.status = status, .body = std::move(reply.body)};
  // An empty content type sends no content-type header at all.
  if (!reply.content_type.empty()) {
    response.headers.push_back({"content-type", std::move(reply.content_type)});
  }
  return response;
}

struct Served {
  Common common;
  Behaviour behaviour;
};

// The shared pointer keeps the settings alive in each handler for as long as any request is being
// served.
asio::awaitable<Response> serve(std::shared_ptr<const Served> served, Request& request) {
  // Probes skip the printing, the delay and the configured status.
  if (auto probe = served->behaviour.probe(request)) co_return answer(200, std::move(*probe));
  print_request(request);
  if (served->common.delay_ms > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(served->common.delay_ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
  const unsigned status = served->common.status;
  // Any status outside 2xx, such as 503, and 204 itself, are answered with no body and no headers.
  if (status / 100 != 2 || status == NO_CONTENT) co_return Response{.status = status};
  co_return answer(status, served->behaviour.score(request));
}

}  // namespace

int run(const Program& program, std::span<char* const> args, Behaviour behaviour) {
  Common common;
  std::vector<Flag> flags = common_flags(common);
  std::ranges::copy(program.flags, std::back_inserter(flags));
  // --help anywhere wins, even next to flags that would fail to parse.
  if (std::ranges::find(args, std::string_view("--help")) != args.end()) {
    print_usage(stdout, program, flags);
    return 0;
  }
  auto error = parse(args, flags);
  // Checked only after a clean parse, so the first error reported is the parser's.
  if (!error && (common.status < MIN_STATUS || common.status > MAX_STATUS)) {
    error = "--status: " + std::to_string(common.status) + " is not between 200 and 599";
  }
  if (error) {
    std::fprintf(stderr, "%.*s: %s\n\n", static_cast<int>(program.program.size()),
                 program.program.data(), error->c_str());
    print_usage(stderr, program, flags);
    return 2;
  }

  // From here `common` is moved from; none of the flags' Takes is called again.
  const auto served = std::make_shared<const Served>(std::move(common), std::move(behaviour));
  // One worker: the request lines on standard output never interleave.
  platform::runtime::Runtime runtime({.workers = 1});
  // Every connection gets a handler that shares the same Served.
  platform::http::Server server(runtime, {}, [&](std::size_t) {
    return [served](Request& request) { return serve(served, request); };
  });
  const auto bound = server.listen(served->common.listen);
  if (!bound) {
    std::fprintf(stderr, "%.*s: cannot listen on %s: %s\n",
                 static_cast<int>(program.program.size()), program.program.data(),
                 served->common.listen.c_str(), bound.error().c_str());
    return 1;
  }
  // Only the first bound address is printed, even if several were bound.
  const std::string address = address_text(bound->front()) + "\n";
  std::fwrite(address.data(), 1, address.size(), stdout);
  std::fflush(stdout);
  // Blocks while serving; the exit status is 0 once the runtime returns.
  runtime.run();
  return 0;
}

}  // namespace simulator
