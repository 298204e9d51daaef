/*
 * Reads a whole file into a string with POSIX open and read, in 64 KiB chunks, stopping with an
 * error once the total would pass max_bytes.
 */
#include "platform/fs/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::fs {

std::expected<std::string, std::string> read_file(const std::string& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::strerror(error));
    }
    if (n == 0) break;
    // Checked before appending, so the string never grows past max_bytes; a file of exactly
    // max_bytes succeeds, and one byte more fails.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::unexpected("larger than " + std::to_string(max_bytes) + " bytes");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace platform::fs
