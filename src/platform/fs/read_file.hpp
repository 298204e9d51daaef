#pragma once
// Whole small files read into memory: configuration documents and the kernel's /proc records.

#include <cstddef>
#include <expected>
#include <string>

namespace platform::fs {

// The file's bytes; fails with the system's reason (e.g. "No such file or directory") or with
// "larger than N bytes" when there is more than `max_bytes`, so that a path naming a device or
// an endless pipe ends in an error instead of exhausting memory.
std::expected<std::string, std::string> read_file(const std::string& path, std::size_t max_bytes);

}  // namespace platform::fs
