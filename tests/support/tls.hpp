#pragma once
// TLS for integration tests: keys and self-signed certificates made with `openssl req`, and an
// HTTP/2 client that writes frames by hand, so that a test can send what no well-behaved
// client would.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// key.pem with its self-signed cert.pem, a second pair other_key.pem and other_cert.pem, and
// not_pem.txt, in a directory of this process removed at exit.
class TlsFiles {
 public:
  TlsFiles();
  ~TlsFiles();
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The files, made on first use.
const TlsFiles& tls_files();

// HTTP/2 frames; header blocks are HPACK literals that never enter the dynamic table.
namespace frames {

std::string header(std::size_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t id);
extern const std::string PREFACE;  // with an empty SETTINGS
std::string settings();
std::string ping();
// A request of `method` for `path` on stream `id`; END_STREAM unless a body follows.
std::string request(std::uint32_t id, const std::string& method, const std::string& path,
                    bool body_follows = false);
std::string get(std::uint32_t id, const std::string& path);
// The whole body, with END_STREAM.
std::string data(std::uint32_t id, std::string_view body);
std::string rst_stream(std::uint32_t id);  // CANCEL

inline constexpr std::uint8_t GOAWAY = 0x7;
inline constexpr std::uint8_t PING = 0x6;
inline constexpr std::uint8_t ACK = 0x1;

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

}  // namespace frames

// A TLS connection to 127.0.0.1:`port` that negotiated "h2"; it writes without blocking and
// reads only when asked.
class RawH2Client {
 public:
  explicit RawH2Client(std::uint16_t port);
  ~RawH2Client();
  RawH2Client(const RawH2Client&) = delete;
  RawH2Client& operator=(const RawH2Client&) = delete;

  bool h2() const { return h2_; }

  enum class Sent { All, Closed, Blocked };
  // Writes `bytes`: All of them, or Closed when the server ended the connection, or Blocked
  // when it took none of them for `patience`.
  Sent send(std::string_view bytes,
            std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

  // The frames that arrive until one of type `type` (with every flag of `flags`) has, or the
  // server ends the connection, or `patience` passes without a byte.
  std::vector<frames::Frame> read_until(
      std::uint8_t type, std::uint8_t flags = 0,
      std::chrono::milliseconds patience = std::chrono::milliseconds(5000));
  // Whether the server has ended the connection (seen by a read).
  bool ended() const { return ended_; }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool h2_ = false;
  bool ended_ = false;
  std::string received_;  // bytes not yet taken as frames
};

}  // namespace test_support
