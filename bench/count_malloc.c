/* Counts heap allocations of a process: LD_PRELOAD=build/bench/libcount_malloc.so <program>.
 * At exit it writes "allocations=<malloc+calloc+realloc+aligned calls>" to standard error;
 * divide by the items the program handled meanwhile. */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Each wrapper below takes the place of the C library's function, adds one to a shared counter and
   passes the call on to glibc's own entry point, which doesn't come back through the wrapper; a
   destructor prints the total. */
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

/* Relaxed increments suffice: threads need an exact total, not an order between their calls. */
static atomic_ulong count;

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_calloc(a, b);
}
/* Counts one per call, even when the block is resized in place. */
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t align, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  void* p = __libc_memalign(align, n);
  /* Failure is the return value, and *out stays untouched. */
  if (p == NULL) return 12; /* ENOMEM */
  *out = p;
  return 0;
}

/* Formats on the stack and calls write directly, bypassing stdio's buffers; the longest line is 12
   + 20 digits + 1 = 33 characters, within 64. */
__attribute__((destructor)) static void report(void) {
  char line[64];
  int n = snprintf(line, sizeof line, "allocations=%lu\n", atomic_load(&count));
  if (n > 0) (void)!write(2, line, (size_t)n);
}
