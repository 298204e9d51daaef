#pragma once
// The HTTPS listener of start-up: the TLS files named by the environment, the server context,
// then the bind. HTTPS is the one part of the service that may be missing: when its
// configuration cannot be used, an Error record says why and the plain listener serves alone.

#include <expected>
#include <string>

#include "platform/http/server.hpp"
#include "platform/http/tls_context.hpp"
#include "startup_error.hpp"

namespace zu_drel_antifraud_gateway::app {

// The server's TLS context from the key and certificate files that SSL_KEY_PATH and
// SSL_CERTIFICATE_PATH name.
std::expected<std::shared_ptr<const platform::http::TlsContext>, StartupError> load_tls_context();

// Binds the TLS listener of `server` to `https_addr`. A configuration that cannot be used
// writes "HTTPS endpoint disabled, due to error or misconfiguration" and succeeds; a bind
// failure writes "Unable bind web server to {https_addr}" and returns the system's error.
std::expected<void, std::string> listen_https(platform::http::Server& server,
                                              const std::string& https_addr);

}  // namespace zu_drel_antifraud_gateway::app
