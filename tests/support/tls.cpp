/*
 * Makes test keys and certificates by running openssl into a fresh temporary directory, builds
 * HTTP/2 frames byte by byte, and drives a raw TLS client with them. The frame builders return
 * plain strings that RawH2Client::send writes in chunks of at most 16 KiB. read_until buffers
 * incoming bytes in received_, cuts whole frames from the front and keeps a partial frame for the
 * next call. The constructor blocks through the TLS handshake before it makes the socket
 * non-blocking, so later reads and writes wait only through poll with the caller's patience.
 */
#include "tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "http.hpp"
#include "process.hpp"

namespace test_support {

TlsFiles::TlsFiles() {
  // mkdtemp replaces the XXXXXX in this array in place and returns it, so dir_ receives the
  // created directory's path.
  char name[] = "/tmp/tls-test-XXXXXX";
  dir_ = ::mkdtemp(name);
  // The empty prefix gives key.pem and cert.pem; "other_" gives a second, unrelated pair.
  for (const std::string pair : {"", "other_"}) {
    // PATH is the only variable given to openssl, and no passphrase is set (-nodes).
    const auto made = run(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=localhost", "-keyout", path(pair + "key.pem"), "-out", path(pair + "cert.pem")},
        {{"PATH", "/usr/bin:/bin"}});
    if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
  }
  std::ofstream(path("not_pem.txt")) << "not a PEM file\n";
}

TlsFiles::~TlsFiles() { std::filesystem::remove_all(dir_); }

// A function-local static: it is built on the first call and destroyed at exit, and its destructor
// removes the directory.
const TlsFiles& tls_files() {
  static const TlsFiles instance;
  return instance;
}

namespace frames {

// Nine bytes: a 24-bit big-endian length, the type, the flags and a 32-bit stream id. For example,
// length 0x012345 becomes the bytes 01 23 45.
std::string header(std::size_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t id) {
  return {
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(id >> 24),
      static_cast<char>(id >> 16),     static_cast<char>(id >> 8),     static_cast<char>(id)};
}

// The fixed client preface, followed by an empty SETTINGS frame (type 0x4, stream 0).
const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + header(0, 0x4, 0, 0);

std::string settings() { return header(0, 0x4, 0, 0); }

std::string ping() { return header(8, PING, 0, 0) + std::string(8, 'p'); }

std::string request(std::uint32_t id, const std::string& method, const std::string& path,
                    bool body_follows) {
  // Literal fields without indexing, names from the static table.
  const auto literal = [](char name_index, const std::string& value) {
    // A high nibble of zero selects a literal without indexing, with the static-table name index
    // in the low nibble. The length goes in one byte with the Huffman bit clear, so a value must
    // be shorter than 127 bytes.
    return std::string(1, name_index) + static_cast<char>(value.size()) + value;
  };
  // Name index 2 is :method, the indexed byte 0x87 is entry 7 (:scheme https), index 4 is :path
  // and index 1 is :authority.
  const std::string block = literal('\x02', method) + "\x87" + literal('\x04', path) +
                            literal('\x01', "localhost");     // :scheme https, :authority
  const std::uint8_t flags = body_follows ? 0x4 : 0x4 | 0x1;  // END_HEADERS, END_STREAM
  return header(block.size(), 0x1, flags, id) + block;
}

std::string get(std::uint32_t id, const std::string& path) { return request(id, "GET", path); }

std::string data(std::uint32_t id, std::string_view body) {
  // A DATA frame (type 0) with END_STREAM set.
  return header(body.size(), 0x0, 0x1, id) + std::string(body);
}

std::string rst_stream(std::uint32_t id) {
  // A RST_STREAM frame (type 3) whose 4-byte error code is 8.
  return header(4, 0x3, 0, id) + std::string("\0\0\0\x08", 4);
}

}  // namespace frames

RawH2Client::RawH2Client(std::uint16_t port) {
  context_ = SSL_CTX_new(TLS_client_method());
  static const unsigned char ALPN[] = "\x02h2";
  // ALPN wire format: a length byte followed by "h2". The 3 excludes the string literal's
  // terminating zero.
  SSL_CTX_set_alpn_protos(context_, ALPN, 3);
  fd_ = connect_to(port);
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd_);
  // With partial writes, SSL_write returns after sending part of a chunk. With a moving buffer, a
  // retry after WANT_WRITE may pass the advanced pointer from remove_prefix.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  // The ALPN result is read only after a successful handshake; otherwise length stays 0 and h2_ is
  // false.
  if (fd_ >= 0 && SSL_connect(ssl_) == 1) SSL_get0_alpn_selected(ssl_, &chosen, &length);
  h2_ = length == 2 && std::string_view(reinterpret_cast<const char*>(chosen), 2) == "h2";
  fcntl(fd_, F_SETFL, O_NONBLOCK);
}

RawH2Client::~RawH2Client() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
  if (fd_ >= 0) close(fd_);
}

RawH2Client::Sent RawH2Client::send(std::string_view bytes, std::chrono::milliseconds patience) {
  while (!bytes.empty()) {
    ERR_clear_error();
    // Capping each write at 16 KiB also keeps the size within int.
    const int n = SSL_write(ssl_, bytes.data(),
                            static_cast<int>(std::min<std::size_t>(bytes.size(), 16 * 1024)));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // Any error other than WANT_WRITE counts as a closed connection.
    if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return Sent::Closed;
    pollfd waiting{fd_, POLLOUT, 0};
    // A poll result of 0 means that patience passed with the socket still not writable.
    if (poll(&waiting, 1, static_cast<int>(patience.count())) == 0) return Sent::Blocked;
  }
  return Sent::All;
}

std::vector<frames::Frame> RawH2Client::read_until(std::uint8_t type, std::uint8_t flags,
                                                   std::chrono::milliseconds patience) {
  std::vector<frames::Frame> read;
  while (!ended_) {
    // Frames already buffered are taken before anything more is read, so frames left over from an
    // earlier call come first.
    while (received_.size() >= 9) {
      const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(received_[at]); };
      const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
      if (received_.size() < 9 + length) break;
      read.push_back(
          {byte(3), byte(4),
           static_cast<std::uint32_t>(byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) &
               0x7fffffffu,
           received_.substr(9, length)});
      received_.erase(0, 9 + length);
      // The frame must carry every bit of `flags`, so the default 0 matches any frame of that
      // type.
      if (read.back().type == type && (read.back().flags & flags) == flags) return read;
    }
    char buffer[16384];
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // WANT_READ only means that no bytes are ready yet; any other result marks the connection as
    // ended.
    if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) {
      ended_ = true;
      break;
    }
    pollfd waiting{fd_, POLLIN, 0};
    // On a timeout, the frames read so far are returned and ended_ stays false.
    if (poll(&waiting, 1, static_cast<int>(patience.count())) == 0) break;
  }
  return read;
}

}  // namespace test_support
