// C11 threads as librdkafka uses them. The TSan build replaces glibc's implementation with
// tests/sanitizers/c11_threads.c; these expectations hold for both, so every other build
// checks them against glibc and the TSan build against the replacement.
#include <gtest/gtest.h>
#include <threads.h>

namespace {

TEST(C11ThreadsConcurrency, JoinReturnsTheStartResult) {
  for (int expected : {0, 42, -1}) {
    thrd_t thread;
    ASSERT_EQ(thrd_create(
                  &thread, [](void* arg) { return *static_cast<int*>(arg); }, &expected),
              thrd_success);
    int result = 7;
    ASSERT_EQ(thrd_join(thread, &result), thrd_success);
    EXPECT_EQ(result, expected);
  }
}

TEST(C11ThreadsConcurrency, DetachedThreadRuns) {
  static once_flag once = ONCE_FLAG_INIT;
  static int calls = 0;
  mtx_t mutex;
  cnd_t done;
  ASSERT_EQ(mtx_init(&mutex, mtx_plain), thrd_success);
  ASSERT_EQ(cnd_init(&done), thrd_success);
  struct Shared {
    mtx_t* mutex;
    cnd_t* done;
    bool finished = false;
  } shared{&mutex, &done};
  thrd_t thread;
  ASSERT_EQ(thrd_create(
                &thread,
                [](void* arg) {
                  auto* s = static_cast<Shared*>(arg);
                  call_once(&once, [] { ++calls; });
                  mtx_lock(s->mutex);
                  s->finished = true;
                  cnd_signal(s->done);
                  mtx_unlock(s->mutex);
                  return 0;
                },
                &shared),
            thrd_success);
  EXPECT_EQ(thrd_detach(thread), thrd_success);
  call_once(&once, [] { ++calls; });
  ASSERT_EQ(mtx_lock(&mutex), thrd_success);
  while (!shared.finished) ASSERT_EQ(cnd_wait(&done, &mutex), thrd_success);
  EXPECT_EQ(mtx_unlock(&mutex), thrd_success);
  EXPECT_EQ(calls, 1);
  cnd_destroy(&done);
  mtx_destroy(&mutex);
}

TEST(C11ThreadsConcurrency, MutexTypesAndResults) {
  mtx_t plain;
  mtx_t recursive;
  ASSERT_EQ(mtx_init(&plain, mtx_plain), thrd_success);
  ASSERT_EQ(mtx_init(&recursive, mtx_timed | mtx_recursive), thrd_success);
  ASSERT_EQ(mtx_lock(&plain), thrd_success);
  ASSERT_EQ(mtx_lock(&recursive), thrd_success);
  EXPECT_EQ(mtx_trylock(&recursive), thrd_success);
  thrd_t thread;
  ASSERT_EQ(thrd_create(
                &thread, [](void* arg) { return mtx_trylock(static_cast<mtx_t*>(arg)); }, &plain),
            thrd_success);
  int result = thrd_success;
  ASSERT_EQ(thrd_join(thread, &result), thrd_success);
  EXPECT_EQ(result, thrd_busy);
  EXPECT_EQ(mtx_unlock(&recursive), thrd_success);
  EXPECT_EQ(mtx_unlock(&recursive), thrd_success);
  EXPECT_EQ(mtx_unlock(&plain), thrd_success);
  mtx_destroy(&recursive);
  mtx_destroy(&plain);
}

TEST(C11ThreadsConcurrency, TimedWaitPastTheDeadlineTimesOut) {
  mtx_t mutex;
  cnd_t cond;
  ASSERT_EQ(mtx_init(&mutex, mtx_plain), thrd_success);
  ASSERT_EQ(cnd_init(&cond), thrd_success);
  const timespec deadline{.tv_sec = 1, .tv_nsec = 0};  // long past on the TIME_UTC clock
  ASSERT_EQ(mtx_lock(&mutex), thrd_success);
  EXPECT_EQ(cnd_timedwait(&cond, &mutex, &deadline), thrd_timedout);
  EXPECT_EQ(cnd_broadcast(&cond), thrd_success);
  EXPECT_EQ(mtx_unlock(&mutex), thrd_success);
  cnd_destroy(&cond);
  mtx_destroy(&mutex);
}

}  // namespace
