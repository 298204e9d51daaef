/*
 * Loads the key and certificate files named in the environment into a server TLS context, then
 * binds the server's TLS listener with that context. describe turns the step that failed into a
 * message and the variable to blame. Both listen_https and the configuration check use
 * load_tls_context.
 */
#include "app/https_listener.hpp"

#include "config/config.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/log/log.hpp"

namespace zu_drel_antifraud_gateway::app {
namespace {

// The records belong to the start-up of the process.
constexpr std::string_view TARGET = "zu_drel_antifraud_gateway";

namespace http = platform::http;

// The failed step chooses the message prefix and the variable; a Context failure names no
// variable. The return after the switch covers a step value outside the three cases.
StartupError describe(const http::TlsContextError& error) {
  using Step = http::TlsContextError::Step;
  switch (error.step) {
    case Step::Context:
      return {"Unable to init SSL Acceptor. " + error.errors, ""};
    case Step::Key:
      return {"Unable to set SSL Key file. " + error.errors, "SSL_KEY_PATH"};
    case Step::Certificate:
      return {"Unable to set SSL Certificate file. " + error.errors, "SSL_CERTIFICATE_PATH"};
  }
  return {error.errors, ""};
}

}  // namespace

std::expected<std::shared_ptr<const http::TlsContext>, StartupError> load_tls_context() {
  // A failure to read the file settings names no variable.
  auto files = config::load_ssl_config();
  if (!files) {
    return std::unexpected(StartupError{"Unable to init SSL config. " + files.error(), ""});
  }
  auto context =
      http::make_server_tls_context({.key_path = std::move(files->key_path),
                                     .certificate_path = std::move(files->certificate_path)});
  if (!context) return std::unexpected(describe(context.error()));
  return std::move(*context);
}

std::expected<void, std::string> listen_https(http::Server& server, const std::string& https_addr) {
  auto context = load_tls_context();
  // An unusable TLS configuration is logged and reported as success, so start-up continues with
  // the plain listener alone. Only a bind failure is returned as an error.
  if (!context) {
    platform::log::error(TARGET, "HTTPS endpoint disabled, due to error or misconfiguration",
                         {{"error", context.error().text}});
    return {};
  }
  auto bound = server.listen_tls(https_addr, std::move(*context));
  if (!bound) {
    platform::log::error(TARGET, "Unable bind web server to " + https_addr,
                         {{"addr", https_addr}, {"error", bound.error()}});
    return std::unexpected(std::move(bound.error()));
  }
  // listen_tls returns the bound addresses, and each gets its own Info record.
  for (const auto& address : *bound) {
    platform::log::info(TARGET, "Listening on " + address.ip + ":" + std::to_string(address.port));
  }
  return {};
}

}  // namespace zu_drel_antifraud_gateway::app
