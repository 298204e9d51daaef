/*
 * Turns the arguments after the program name into a Command, and builds the texts printed for
 * --help and --version.
 */
#include "app/command_line.hpp"

#include <curl/curl.h>
#include <librdkafka/rdkafka.h>
#include <luajit.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>

#include <boost/version.hpp>
#include <string_view>

#include "platform/build_info/build_info.hpp"

namespace zu_drel_antifraud_gateway::app {

// Only zero or one argument is accepted. Two or more arguments, or an unknown flag, give nullopt;
// for example, "--help --version" is refused rather than resolved to one of them.
std::optional<Command> parse_command_line(std::span<const char* const> arguments) {
  if (arguments.empty()) return Command::Serve;
  if (arguments.size() > 1) return std::nullopt;
  const std::string_view flag = arguments.front();
  if (flag == "--help") return Command::Help;
  if (flag == "--version") return Command::Version;
  if (flag == "--check-config") return Command::CheckConfig;
  return std::nullopt;
}

std::string usage() {
  // The raw literal prints its line breaks as written, and the final line break is the newline
  // before the closing delimiter.
  return R"(Usage: zu-drel-antifraud-gateway [--help | --version | --check-config]

Without an argument, reads its configuration from the environment and serves until SIGTERM,
SIGHUP, SIGINT or SIGQUIT stops it.

  --help          print this text and exit
  --version       print the version, the commit, the build type and the versions of the
                  libraries in use, and exit
  --check-config  read and check the configuration in the environment as start-up does, also
                  compiling every preprocessing script and loading the TLS files when
                  SSL_KEY_PATH or SSL_CERTIFICATE_PATH is set, without binding or contacting
                  anything; exit 0 with a summary, or 1 with the error start-up would give

The environment variables are described in the Configuration section of README.md.
)";
}

std::string version() {
  // Boost and LuaJIT say their version only when compiled in; the others at run time.
  const std::string_view boost = BOOST_LIB_VERSION;
  // The first line comes from build info, then each library follows on its own line.
  std::string text = "zu-drel-antifraud-gateway " + std::string(platform::build_info::version()) +
                     " (commit " + std::string(platform::build_info::commit()) + ", " +
                     std::string(platform::build_info::build_type()) + ")\n";
  text += "Boost " + std::string(boost) + "\n";
  // OpenSSL_version's text and LUAJIT_VERSION already begin with the library's name, so no prefix
  // is added to them.
  text += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
  // curl_version_info and nghttp2_version describe the library loaded at run time. Passing 0 to
  // nghttp2_version asks for no minimum version, so it does not return null.
  text += "libcurl " + std::string(curl_version_info(CURLVERSION_NOW)->version) + "\n";
  text += "nghttp2 " + std::string(nghttp2_version(0)->version_str) + "\n";
  text += "librdkafka " + std::string(rd_kafka_version_str()) + "\n";
  text += std::string(LUAJIT_VERSION) + "\n";
  return text;
}

}  // namespace zu_drel_antifraud_gateway::app
