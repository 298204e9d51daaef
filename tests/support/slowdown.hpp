#pragma once
// How many times slower the code under test runs in this build than in a plain one. A test
// scales the time it gives the code by this factor; what it checks stays the same.

namespace test_support {

#if defined(__SANITIZE_THREAD__)
inline constexpr int SLOWDOWN = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int SLOWDOWN = 2;
#else
inline constexpr int SLOWDOWN = 1;
#endif

}  // namespace test_support
