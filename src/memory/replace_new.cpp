// The program's operator new and delete, through the per-thread block cache. Linked into
// the relay's binaries only, and never into a sanitizer build: the sanitizers see every
// allocation through malloc, and a kept block would hide a use after free from them.
#include <new>

#include "memory/block_cache.h"

namespace {

void* allocateOrThrow(std::size_t size) {
  void* p = orvane::block_cache::allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
  return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return orvane::block_cache::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return orvane::block_cache::allocate(size);
}

void operator delete(void* p) noexcept {
  orvane::block_cache::release(p);
}
void operator delete[](void* p) noexcept {
  orvane::block_cache::release(p);
}
void operator delete(void* p, std::size_t size) noexcept {
  orvane::block_cache::release(p, size);
}
void operator delete[](void* p, std::size_t size) noexcept {
  orvane::block_cache::release(p, size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  orvane::block_cache::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  orvane::block_cache::release(p);
}
