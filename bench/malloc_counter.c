// Counts the calls of the C allocator in a process, for allocations per transaction.
//
//   cc -O2 -shared -fPIC -o malloc_counter.so bench/malloc_counter.c
//   MALLOC_COUNTER_FILE=/tmp/counts LD_PRELOAD=./malloc_counter.so server ...
//   kill -s RTMIN+3 <pid>   # appends "pid malloc calloc realloc memalign free free-null"
//
// Differences of two such lines around a load run, divided by its requests, give the calls per
// request. The counters are relaxed atomics: each is a total of its own, no ordering between
// them is needed, and a counter must cost next to nothing beside the allocation it counts. The
// calls go on to glibc's own entry points, which need no dlsym (dlsym allocates, which would
// recurse before the real functions are known). aligned_alloc, memalign and posix_memalign are
// counted together as memalign; C++'s operator new calls malloc, its aligned form
// aligned_alloc. free of a null pointer is counted apart, since some libraries call it for
// every field they might have allocated. A real-time signal, since neither the gateway nor
// nginx uses one (nginx takes SIGUSR1).

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void __libc_free(void* pointer);
extern void* __libc_memalign(size_t alignment, size_t size);

enum { MALLOC, CALLOC, REALLOC, MEMALIGN, FREE, FREE_NULL, COUNTERS };

static atomic_ulong counts[COUNTERS];
static int counts_fd = -1;

static void count(int counter) {
  atomic_fetch_add_explicit(&counts[counter], 1, memory_order_relaxed);
}

void* malloc(size_t size) {
  count(MALLOC);
  return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
  count(CALLOC);
  return __libc_calloc(count_, size);
}

void* realloc(void* pointer, size_t size) {
  count(REALLOC);
  return __libc_realloc(pointer, size);
}

void free(void* pointer) {
  count(pointer != NULL ? FREE : FREE_NULL);
  __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
  count(MEMALIGN);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* pointer = memalign(alignment, size);
  if (pointer == NULL) return ENOMEM;
  *out = pointer;
  return 0;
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
