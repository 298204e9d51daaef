#pragma once
// The configuration check: start-up's reading of the environment, without binding or
// contacting anything.

#include <expected>
#include <string>

#include "startup_error.hpp"

namespace zu_drel_antifraud_gateway::app {

// Reads and checks every setting start-up reads, in the same order and with the same errors;
// besides, compiles every preprocessing script (a script that does not compile fails start-up
// only when a transaction runs it) and, when SSL_KEY_PATH or SSL_CERTIFICATE_PATH is set, loads
// the TLS files (start-up would only disable HTTPS). Builds the Kafka client's configuration
// but not the client. On success, a one-line summary of what the gateway would serve.
std::expected<std::string, StartupError> check_config();

}  // namespace zu_drel_antifraud_gateway::app
