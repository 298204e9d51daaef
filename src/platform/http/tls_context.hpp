#pragma once
// The TLS server context of the HTTPS listener: Mozilla's intermediate server profile (version
// 4) with TLS 1.3 switched off, the server's cipher order, the ffdhe2048 group for DHE suites,
// and ALPN that picks "h2" when the client offers it, else "http/1.1".
//
//   auto tls = http::make_server_tls_context({.key_path = ..., .certificate_path = ...});
//   if (!tls) { ... tls.error().step, tls.error().errors ... }
//   server.listen_tls("0.0.0.0:11443", *tls);
//
// Only <memory> and <string> come with this header; OpenSSL and Asio stay in the .cpp files.

#include <expected>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace platform::http {

struct TlsFiles {
  std::string key_path;          // PEM private key
  std::string certificate_path;  // PEM; only its first certificate is used, no chain
};

struct TlsContextError {
  enum class Step {
    Context,      // the context itself could not be made
    Key,          // the private key file could not be loaded
    Certificate,  // the certificate file could not be loaded, or does not match the key
  };
  Step step;
  // The TLS library's error list, for example "error:80000002:system library::No such file or
  // directory:...", the entries separated by ", ".
  std::string errors;
};

// Shared by every TLS connection of a listener; immutable once made.
class TlsContext {
 public:
  explicit TlsContext(std::unique_ptr<boost::asio::ssl::context> context);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // For the sessions: a new TLS stream is made from it. OpenSSL's contexts are reference
  // counted and thread-safe once set up.
  boost::asio::ssl::context& native() const { return *context_; }

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
};

std::expected<std::shared_ptr<const TlsContext>, TlsContextError> make_server_tls_context(
    const TlsFiles& files);

}  // namespace platform::http
