// Counts the calls of the C allocator in a process, for allocations per transaction.
//
//   cc -O2 -shared -fPIC -o malloc_counter.so bench/malloc_counter.c
//   MALLOC_COUNTER_FILE=/tmp/counts LD_PRELOAD=./malloc_counter.so server ...
//   kill -s RTMIN+3 <pid>   # appends "pid malloc calloc realloc memalign free free-null"
//
// Differences of two such lines around a load run, divided by its requests, give the calls per
// request. The counters are relaxed atomics: each is a total of its own, no ordering between
// them is needed, and a counter must cost next to nothing beside the allocation it counts. The
// calls go on to the allocator the process would have used without the counter (glibc's, or
// one it links, such as jemalloc), found with dlsym; what dlsym itself allocates before that is
// known comes from a small static area and is never freed. aligned_alloc, memalign and
// posix_memalign are counted together as memalign. C++'s operator new and delete are taken
// here too and go through malloc and free: an allocator that brings its own would otherwise
// serve them uncounted. free of a null pointer is counted apart, since some libraries call it
// for every field they might have allocated. A real-time signal, since neither the gateway nor
// nginx uses one (nginx takes SIGUSR1).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { MALLOC, CALLOC, REALLOC, MEMALIGN, FREE, FREE_NULL, COUNTERS };

static atomic_ulong counts[COUNTERS];
static int counts_fd = -1;

static void count(int counter) {
  atomic_fetch_add_explicit(&counts[counter], 1, memory_order_relaxed);
}

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);
static void* (*next_memalign)(size_t, size_t);

// Serves the allocations made while the next allocator is being looked up.
static _Alignas(64) char bootstrap[16 * 1024];
static atomic_size_t bootstrap_used;

static void* bootstrap_alloc(size_t size) {
  const size_t rounded = (size + 63) & ~(size_t)63;
  const size_t at = atomic_fetch_add(&bootstrap_used, rounded);
  if (at + rounded > sizeof bootstrap) return NULL;
  return bootstrap + at;  // static storage: already zero, as calloc's must be
}

static int from_bootstrap(const void* pointer) {
  return (const char*)pointer >= bootstrap && (const char*)pointer < bootstrap + sizeof bootstrap;
}

// Whether the next allocator is known; looks it up on the first call. Calls made meanwhile (by
// dlsym itself, or by another thread) find it unknown and are served from the static area.
static int resolved(void) {
  static atomic_int state;  // 0 unknown, 1 being looked up, 2 known
  int seen = atomic_load_explicit(&state, memory_order_acquire);
  if (seen == 2) return 1;
  if (seen == 1 || !atomic_compare_exchange_strong(&state, &seen, 1)) return seen == 2;
  next_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  next_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  next_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  next_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  next_memalign = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
  atomic_store_explicit(&state, 2, memory_order_release);
  return 1;
}

void* malloc(size_t size) {
  count(MALLOC);
  return resolved() ? next_malloc(size) : bootstrap_alloc(size);
}

void* calloc(size_t count_, size_t size) {
  count(CALLOC);
  if (resolved()) return next_calloc(count_, size);
  return size != 0 && count_ > SIZE_MAX / size ? NULL : bootstrap_alloc(count_ * size);
}

void* realloc(void* pointer, size_t size) {
  count(REALLOC);
  if (!resolved()) return NULL;
  if (from_bootstrap(pointer)) {
    // Its old size is unknown; what lies beyond it in the static area is copied along.
    void* moved = next_malloc(size);
    const size_t room = (size_t)(bootstrap + sizeof bootstrap - (const char*)pointer);
    if (moved != NULL) memcpy(moved, pointer, size < room ? size : room);
    return moved;
  }
  return next_realloc(pointer, size);
}

void free(void* pointer) {
  count(pointer != NULL ? FREE : FREE_NULL);
  if (pointer == NULL || from_bootstrap(pointer)) return;
  if (resolved()) next_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
  count(MEMALIGN);
  return resolved() ? next_memalign(alignment, size) : NULL;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = memalign(alignment, size);
  if (pointer == NULL) return ENOMEM;
  *out = pointer;
  return 0;
}

// C++'s operator new and delete (Itanium names), plain, array and over-aligned. The throwing
// forms abort where they would throw: a benchmark that runs out of memory has no figure to give.
static void* new_or_abort(void* pointer) {
  if (pointer == NULL) abort();
  return pointer;
}
void* _Znwm(size_t size) { return new_or_abort(malloc(size != 0 ? size : 1)); }
void* _Znam(size_t size) { return _Znwm(size); }
void* _ZnwmSt11align_val_t(size_t size, size_t alignment) {
  return new_or_abort(memalign(alignment, size != 0 ? size : 1));
}
void* _ZnamSt11align_val_t(size_t size, size_t alignment) {
  return _ZnwmSt11align_val_t(size, alignment);
}
void _ZdlPv(void* pointer) { free(pointer); }
void _ZdaPv(void* pointer) { free(pointer); }
void _ZdlPvm(void* pointer, size_t size) {
  (void)size;
  free(pointer);
}
void _ZdaPvm(void* pointer, size_t size) {
  (void)size;
  free(pointer);
}
void _ZdlPvSt11align_val_t(void* pointer, size_t alignment) {
  (void)alignment;
  free(pointer);
}
void _ZdaPvSt11align_val_t(void* pointer, size_t alignment) {
  (void)alignment;
  free(pointer);
}
void _ZdlPvmSt11align_val_t(void* pointer, size_t size, size_t alignment) {
  (void)size;
  (void)alignment;
  free(pointer);
}
void _ZdaPvmSt11align_val_t(void* pointer, size_t size, size_t alignment) {
  (void)size;
  (void)alignment;
  free(pointer);
}

// Appends a decimal number and a separator; only async-signal-safe steps.
static char* put_number(char* at, unsigned long value, char separator) {
  char digits[24];
  int length = 0;
  do {
    digits[length++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (length > 0) *at++ = digits[--length];
  *at++ = separator;
  return at;
}

static void write_counts(int signal_number) {
  (void)signal_number;
  int saved_errno = errno;
  char line[(COUNTERS + 1) * 24];
  char* at = put_number(line, (unsigned long)getpid(), ' ');
  for (int i = 0; i < COUNTERS; ++i) {
    at = put_number(at, atomic_load_explicit(&counts[i], memory_order_relaxed),
                    i + 1 < COUNTERS ? ' ' : '\n');
  }
  // One write of a short line to an O_APPEND file: lines of several processes do not mix.
  ssize_t written = write(counts_fd, line, (size_t)(at - line));
  (void)written;
  errno = saved_errno;
}

// The file is opened here, before a server drops its privileges (nginx workers run as nobody);
// forked workers inherit the descriptor.
__attribute__((constructor)) static void install(void) {
  const char* path = getenv("MALLOC_COUNTER_FILE");
  if (path == NULL) return;
  counts_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (counts_fd < 0) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = write_counts;
  action.sa_flags = SA_RESTART;
  sigaction(SIGRTMIN + 3, &action, NULL);
}
