#pragma once
// The shell shared by the back-end simulators of the local stack (dm-simulator,
// tarn-simulator): command-line flags, the HTTP server on one worker, the health probe, the
// configured status and delay. A simulator supplies its own flags and what it answers.
//
//   int main(int argc, char** argv) {
//     Settings settings;  // filled by the flags' Takes before the first request
//     return simulator::run({.program = "x-simulator", .summary = "...", .flags = {...}},
//                           {argv + 1, argv + argc}, {.probe = ..., .score = ...});
//   }
//
// Standard output gets the bound address ("127.0.0.1:41234") as its first line, so that a
// caller may listen on port 0 and read where; then one line per scored request:
// the method, the target and the body as received.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.hpp"
#include "platform/text/integer.hpp"
#include "platform/text/utf8.hpp"

namespace simulator {

// Stores a flag's value, or says why it cannot: the text follows "--name: " in the error.
using Take = std::function<std::optional<std::string>(std::string_view value)>;

struct Flag {
  std::string_view name;   // without the leading "--"
  std::string_view value;  // placeholder shown in the usage, e.g. "N"
  std::string_view help;
  Take take;
};

struct Reply {
  std::string content_type;
  std::string body;
};

// What a simulator answers.
struct Behaviour {
  // The answer to a health probe, or nullopt when the request is not one. A probe is answered
  // at once with status 200, whatever --status and --delay-ms say: readiness follows the
  // process, not the scripted answers.
  std::function<std::optional<Reply>(const platform::http::Request&)> probe;
  // The answer to any other request, sent with the --status code when it is a 2xx one.
  std::function<Reply(const platform::http::Request&)> score;
};

struct Program {
  std::string_view program;  // name in the usage and the error lines
  std::string_view summary;  // one paragraph: what it answers
  std::vector<Flag> flags;   // besides --listen, --status, --delay-ms and --help
};

// Parses `args` (each flag as "--name value" or "--name=value"), then serves until SIGINT or
// SIGTERM. Returns the exit status: 0 after a stop or --help, 2 after a bad flag (the error
// and the usage go to standard error), 1 when the address cannot be bound.
int run(const Program& program, std::span<char* const> args, Behaviour behaviour);

// Takes a UTF-8 text into a std::string or a std::optional<std::string>.
template <class Into>
Take text(Into& into) {
  return [&into](std::string_view value) -> std::optional<std::string> {
    if (!platform::text::is_valid_utf8(value)) return "not valid UTF-8";
    into = std::string(value);
    return std::nullopt;
  };
}

// Takes an unsigned decimal of T's range and hands it to `store`.
template <std::unsigned_integral T, class Store>
Take unsigned_number(Store store) {
  return [store](std::string_view value) -> std::optional<std::string> {
    const auto parsed = platform::text::parse_unsigned<T>(value);
    if (!parsed) return std::string(parsed.error());
    store(*parsed);
    return std::nullopt;
  };
}

// Takes a number into an unsigned T or a std::optional<T>.
template <class T>
Take number(T& into) {
  return unsigned_number<T>([&into](T value) { into = value; });
}
template <class T>
Take number(std::optional<T>& into) {
  return unsigned_number<T>([&into](T value) { into = value; });
}

// Takes one more number of a repeated flag.
template <class T>
Take append(std::vector<T>& into) {
  return unsigned_number<T>([&into](T value) { into.push_back(value); });
}

}  // namespace simulator
