// ThreadSanitizer build only: C11 threads over the intercepted pthread calls.
//
// Debian's librdkafka starts its threads with thrd_create and synchronises with mtx_* and
// cnd_*. glibc implements those with internal pthread entry points that TSan does not
// intercept, so a librdkafka thread has no TSan state (the runtime crashes at its first
// allocation) and every hand-over through its queues looks like a race. Defined here in
// the executable, these take precedence over glibc's for every library loaded with it, and
// TSan sees the threads and the locks. glibc's C11 types are the pthread ones under another
// name, and the results map the way glibc maps them.

// pthread_mutexattr_settype and the mutex types are X/Open.
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <threads.h>

_Static_assert(sizeof(thrd_t) == sizeof(pthread_t), "thrd_t wraps pthread_t");
_Static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t), "mtx_t wraps pthread_mutex_t");
_Static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t), "cnd_t wraps pthread_cond_t");
_Static_assert(sizeof(once_flag) == sizeof(pthread_once_t), "once_flag wraps pthread_once_t");

static int thrd_result(int error) {
  switch (error) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case ETIMEDOUT:
      return thrd_timedout;
    case EBUSY:
      return thrd_busy;
    default:
      return thrd_error;
  }
}

// A C11 start routine returns int; pthread's returns void *, which thrd_join turns back.
typedef struct {
  thrd_start_t start;
  void *arg;
} Start;

static void *run_start(void *opaque) {
  Start start = *(Start *)opaque;
  free(opaque);
  return (void *)(intptr_t)start.start(start.arg);
}

int thrd_create(thrd_t *thread, thrd_start_t start, void *arg) {
  Start *opaque = malloc(sizeof *opaque);
  if (opaque == NULL) return thrd_nomem;
  opaque->start = start;
  opaque->arg = arg;
  int error = pthread_create((pthread_t *)thread, NULL, run_start, opaque);
  if (error != 0) free(opaque);
  return thrd_result(error);
}

int thrd_join(thrd_t thread, int *result) {
  void *value = NULL;
  int error = pthread_join((pthread_t)thread, &value);
  if (error == 0 && result != NULL) *result = (int)(intptr_t)value;
  return thrd_result(error);
}

int thrd_detach(thrd_t thread) { return thrd_result(pthread_detach((pthread_t)thread)); }

int mtx_init(mtx_t *mutex, int type) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(
      &attributes, (type & mtx_recursive) ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  int error = pthread_mutex_init((pthread_mutex_t *)mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return thrd_result(error);
}

int mtx_lock(mtx_t *mutex) { return thrd_result(pthread_mutex_lock((pthread_mutex_t *)mutex)); }

int mtx_trylock(mtx_t *mutex) {
  return thrd_result(pthread_mutex_trylock((pthread_mutex_t *)mutex));
}

int mtx_unlock(mtx_t *mutex) { return thrd_result(pthread_mutex_unlock((pthread_mutex_t *)mutex)); }

void mtx_destroy(mtx_t *mutex) { pthread_mutex_destroy((pthread_mutex_t *)mutex); }

int cnd_init(cnd_t *cond) { return thrd_result(pthread_cond_init((pthread_cond_t *)cond, NULL)); }

int cnd_signal(cnd_t *cond) { return thrd_result(pthread_cond_signal((pthread_cond_t *)cond)); }

int cnd_broadcast(cnd_t *cond) {
  return thrd_result(pthread_cond_broadcast((pthread_cond_t *)cond));
}

int cnd_wait(cnd_t *cond, mtx_t *mutex) {
  return thrd_result(pthread_cond_wait((pthread_cond_t *)cond, (pthread_mutex_t *)mutex));
}

// C11 deadlines are TIME_UTC, the realtime clock a default pthread condition waits on.
int cnd_timedwait(cnd_t *restrict cond, mtx_t *restrict mutex,
                  const struct timespec *restrict deadline) {
  return thrd_result(
      pthread_cond_timedwait((pthread_cond_t *)cond, (pthread_mutex_t *)mutex, deadline));
}

void cnd_destroy(cnd_t *cond) { pthread_cond_destroy((pthread_cond_t *)cond); }

void call_once(once_flag *flag, void (*function)(void)) {
  pthread_once((pthread_once_t *)flag, function);
}
