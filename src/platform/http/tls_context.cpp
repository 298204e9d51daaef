#include "platform/http/tls_context.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string_view>

namespace platform::http {
namespace {

// Mozilla's intermediate server profile, version 4. The system's own security level still
// applies on top of it (Debian's level 2 leaves out the 3DES suites and TLS before 1.2).
constexpr const char* INTERMEDIATE_CIPHERS =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
    "DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:"
    "ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:"
    "EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:"
    "DES-CBC3-SHA:!DSS";

// The profile's options: OpenSSL's bug workarounds except the one that turns off the empty
// fragments against BEAST, no compression (CRIME), no SSL, no TLS 1.3, the server's order.
constexpr std::uint64_t INTERMEDIATE_OPTIONS =
    (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv2 |
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_3 | SSL_OP_CIPHER_SERVER_PREFERENCE;

// The calling thread's pending OpenSSL errors, oldest first, which it also clears.
std::string error_list() {
  std::string list;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!list.empty()) list += ", ";
    list += text;
    if ((flags & ERR_TXT_STRING) && data && *data) {
      list += ':';
      list += data;
    }
  }
  return list.empty() ? "unknown error" : list;
}

std::unexpected<TlsContextError> failure(TlsContextError::Step step) {
  return std::unexpected(TlsContextError{step, error_list()});
}

// "h2" when the client offers it, else "http/1.1"; a client that offers neither gets no ALPN
// answer and is served HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void*) {
  const auto find = [&](std::string_view wanted) -> const unsigned char* {
    for (unsigned int at = 0; at < offered_length;) {
      const unsigned int length = offered[at];
      if (at + 1 + length > offered_length) return nullptr;
      const std::string_view name(reinterpret_cast<const char*>(offered + at + 1), length);
      if (name == wanted) return offered + at + 1;
      at += 1 + length;
    }
    return nullptr;
  };
  for (const std::string_view protocol : {std::string_view("h2"), std::string_view("http/1.1")}) {
    if (const unsigned char* chosen = find(protocol)) {
      *out = chosen;
      *out_length = static_cast<unsigned char>(protocol.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The finite-field group ffdhe2048 for the DHE suites.
bool set_ffdhe2048(SSL_CTX* context) {
  EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* parameters = nullptr;
  char group[] = "ffdhe2048";
  const OSSL_PARAM settings[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0), OSSL_PARAM_END};
  const bool made = generator && EVP_PKEY_paramgen_init(generator) == 1 &&
                    EVP_PKEY_CTX_set_params(generator, settings) == 1 &&
                    EVP_PKEY_paramgen(generator, &parameters) == 1;
  EVP_PKEY_CTX_free(generator);
  // The context takes the parameters when it accepts them.
  if (made && SSL_CTX_set0_tmp_dh_pkey(context, parameters) == 1) return true;
  EVP_PKEY_free(parameters);
  return false;
}

// The first certificate of the PEM file. One that does not belong to the key loaded before
// would only fail every handshake later, so it is refused here.
bool use_first_certificate(SSL_CTX* context, const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  X509* certificate = file ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(file);
  const bool used = certificate &&
                    X509_check_private_key(certificate, SSL_CTX_get0_privatekey(context)) == 1 &&
                    SSL_CTX_use_certificate(context, certificate) == 1;
  X509_free(certificate);
  return used;
}

}  // namespace

TlsContext::TlsContext(std::unique_ptr<boost::asio::ssl::context> context)
    : context_(std::move(context)) {}

TlsContext::~TlsContext() = default;

std::expected<std::shared_ptr<const TlsContext>, TlsContextError> make_server_tls_context(
    const TlsFiles& files) {
  using Step = TlsContextError::Step;
  ERR_clear_error();
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (!native) return failure(Step::Context);
  // From here the Asio context owns the native one, also on the failures below.
  auto context = std::make_unique<boost::asio::ssl::context>(native);
  SSL_CTX_set_options(native, INTERMEDIATE_OPTIONS);
  if (SSL_CTX_set_cipher_list(native, INTERMEDIATE_CIPHERS) != 1 || !set_ffdhe2048(native)) {
    return failure(Step::Context);
  }
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);

  if (SSL_CTX_use_PrivateKey_file(native, files.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return failure(Step::Key);
  }
  if (!use_first_certificate(native, files.certificate_path)) return failure(Step::Certificate);
  return std::make_shared<const TlsContext>(std::move(context));
}

}  // namespace platform::http
