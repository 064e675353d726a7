#include "memory/block_cache.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvane::block_cache {
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kMaxBlock / kGranule + 1;  // class c holds blocks of c * 16 bytes

struct FreeBlock {
  FreeBlock* next;
};

// Trivially constructed and destroyed, so that reaching it costs no guard on any thread;
// the Flusher below empties it when its thread ends.
struct Cache {
  FreeBlock* heads[kClasses];
  std::size_t bytes;
  bool flusherSet;  // this thread's Flusher exists
  bool ended;       // this thread's Flusher has run: blocks go straight back to malloc
};

constinit thread_local Cache tCache{};

std::size_t flushCache(Cache& c) noexcept {
  std::size_t given = 0;
  for (std::size_t k = 1; k < kClasses; ++k) {
    for (FreeBlock* b = c.heads[k]; b != nullptr;) {
      FreeBlock* next = b->next;
      std::free(b);
      given += k * kGranule;
      b = next;
    }
    c.heads[k] = nullptr;
  }
  c.bytes = 0;
  return given;
}

struct Flusher {
  ~Flusher() {
    flushCache(tCache);
    tCache.ended = true;
  }
};

// Made on the first block a thread keeps, so threads that never free one pay nothing.
void setFlusher(Cache& c) {
  static thread_local Flusher flusher;
  (void)flusher;
  c.flusherSet = true;
}

constexpr std::size_t classOf(std::size_t size) {
  return size == 0 ? 1 : (size + kGranule - 1) / kGranule;
}

// The class whose blocks `p` can stand in for, 0 for one to give back. malloc hands out
// at least what was asked (the class size); glibc reports that plus the 8 bytes of the
// next chunk's header it lends out. A block that holds more than the largest class came
// from malloc itself.
std::size_t classOfBlock(void* p) {
  const std::size_t usable = ::malloc_usable_size(p);
  if (usable < 8 + kGranule || usable - 8 > kMaxBlock) return 0;
  return (usable - 8) / kGranule;
}

void push(Cache& c, void* p, std::size_t k) noexcept {
  auto* b = static_cast<FreeBlock*>(p);
  b->next = c.heads[k];
  c.heads[k] = b;
  c.bytes += k * kGranule;
}

// Out of keep()'s way, so that keeping a block needs no stack frame of its own.
[[gnu::noinline, gnu::cold]] void keepMakingRoom(void* p, std::size_t k) noexcept {
  Cache& c = tCache;
  // Full: what is kept goes back to malloc and this block starts the cache again. Refusing
  // the new block instead would leave the cache full for good of sizes that an earlier phase
  // freed and no one asks for any more, and every later block of the sizes in use would go
  // through malloc and free. Each block is given back once, so the flush costs one free per
  // block kept, as refusing them one by one would.
  if (c.bytes + k * kGranule > kMaxBytes) flushCache(c);
  if (!c.flusherSet) setFlusher(c);
  push(c, p, k);
}

void keep(void* p, std::size_t k) noexcept {
  Cache& c = tCache;
  if (!kKeeps || k == 0 || k >= kClasses || c.ended) {
    std::free(p);
    return;
  }
  if (c.bytes + k * kGranule > kMaxBytes || !c.flusherSet) [[unlikely]] {
    keepMakingRoom(p, k);
    return;
  }
  push(c, p, k);
}

}  // namespace

void* allocate(std::size_t size) noexcept {
  if (size > kMaxBlock) return std::malloc(size);
  const std::size_t k = classOf(size);
  Cache& c = tCache;
  if (FreeBlock* b = c.heads[k]) {
    c.heads[k] = b->next;
    c.bytes -= k * kGranule;
    return b;
  }
  return std::malloc(k * kGranule);
}

void* allocateZeroed(std::size_t n, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(n, size, &total)) return nullptr;
  void* p = allocate(total);
  if (p != nullptr) std::memset(p, 0, total);
  return p;
}

void* reallocate(void* p, std::size_t size) noexcept {
  if (p == nullptr) return allocate(size);
  if (size == 0) {
    release(p);
    return nullptr;
  }
  const std::size_t usable = ::malloc_usable_size(p);
  if (usable > kMaxBlock + 8 && size > kMaxBlock) return std::realloc(p, size);  // malloc's own block
  if (size <= usable && size * 2 > usable) return p;
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;  // p stays as it was, as with realloc
  std::memcpy(moved, p, size < usable ? size : usable);
  release(p);
  return moved;
}

void release(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (size > kMaxBlock) {
    std::free(p);
    return;
  }
  keep(p, classOf(size));
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  keep(p, classOfBlock(p));
}

std::size_t flush() noexcept {
  return flushCache(tCache);
}

std::size_t keptBytes() noexcept {
  return tCache.bytes;
}

}  // namespace orvane::block_cache
