#pragma once
// Random identifiers for things that arrive without one.

#include <string>

namespace platform::text {

// A random version 4 UUID in its 36-character lower-case hyphenated form, from the calling
// thread's generator, seeded once from the operating system.
std::string random_uuid_v4();

}  // namespace platform::text
