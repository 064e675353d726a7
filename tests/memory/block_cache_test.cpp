#include "memory/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace orvane {
namespace {

namespace bc = block_cache;

// Each test starts and ends with nothing kept on its thread.
class BlockCache : public ::testing::Test {
 protected:
  void SetUp() override { bc::flush(); }
  void TearDown() override { bc::flush(); }
};

TEST_F(BlockCache, AFreedBlockServesTheNextRequestOfItsClassWhicheverFormFreedIt) {
  if (!bc::kKeeps) GTEST_SKIP() << "nothing is kept under a sanitizer";
  struct Case {
    const char* name;
    std::size_t size;
    bool sized;  // freed with its size, or without as nghttp2 and unsized delete do
  };
  const Case cases[] = {
      {"zero bytes", 0, true},
      {"one byte, unsized", 1, false},
      {"17 bytes", 17, true},
      {"704 bytes, unsized", 704, false},
      {"the largest kept", bc::kMaxBlock, true},
      {"the largest kept, unsized", bc::kMaxBlock, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* p = bc::allocate(c.size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xab, c.size);
    if (c.sized) {
      bc::release(p, c.size);
    } else {
      bc::release(p);
    }
    // Kept in a class of at least what was asked: freed without its size, the block is
    // kept for what malloc says it holds, which may be more.
    const std::size_t kept = bc::keptBytes();
    EXPECT_GE(kept, std::max<std::size_t>(c.size, 1));
    if (c.sized) {
      EXPECT_LT(kept, std::max<std::size_t>(c.size, 1) + 16);
    }
    EXPECT_EQ(bc::allocate(kept), p);
    EXPECT_EQ(bc::keptBytes(), 0u);
    bc::release(p, kept);
    bc::flush();
  }
}

TEST_F(BlockCache, BlocksAboveTheLargestClassAreNeverKept) {
  // (A block of a few bytes above the largest class is the same chunk of malloc's as one of
  // that class, and may be kept as one when freed without its size.)
  for (std::size_t size : {bc::kMaxBlock + 32, std::size_t{16384}, std::size_t{1} << 20}) {
    void* p = bc::allocate(size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, size);
    bc::release(p, size);
    void* q = bc::allocate(size);
    bc::release(q);
    EXPECT_EQ(bc::keptBytes(), 0u) << size;
  }
}

TEST_F(BlockCache, AThreadKeepsNoMoreThanItsBoundAndFlushGivesItAllBack) {
  std::vector<void*> blocks;
  const std::size_t size = 1024;
  for (std::size_t i = 0; i < 2 * bc::kMaxBytes / size; ++i) blocks.push_back(bc::allocate(size));
  for (void* p : blocks) bc::release(p, size);
  EXPECT_LE(bc::keptBytes(), bc::kMaxBytes);
  if (bc::kKeeps) {
    EXPECT_GE(bc::keptBytes(), bc::kMaxBytes - size);
  }
  const std::size_t kept = bc::keptBytes();
  EXPECT_EQ(bc::flush(), kept);
  EXPECT_EQ(bc::keptBytes(), 0u);
}

TEST_F(BlockCache, ACacheFullOfOneSizeStillKeepsTheSizesFreedAfterIt) {
  if (!bc::kKeeps) GTEST_SKIP() << "nothing is kept under a sanitizer";
  // An earlier phase fills the cache with blocks of a size that no one asks for afterwards.
  const std::size_t old = 1024;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < bc::kMaxBytes / old; ++i) blocks.push_back(bc::allocate(old));
  for (void* p : blocks) bc::release(p, old);
  ASSERT_EQ(bc::keptBytes(), bc::kMaxBytes);
  // The blocks of the sizes in use now are kept, and serve the next requests.
  for (std::size_t size : {std::size_t{160}, std::size_t{976}}) {
    SCOPED_TRACE(size);
    void* p = bc::allocate(size);
    ASSERT_NE(p, nullptr);
    bc::release(p, size);
    // Taken from the cache, not from malloc (which might hand back the same block).
    const std::size_t kept = bc::keptBytes();
    EXPECT_EQ(bc::allocate(size), p);
    EXPECT_EQ(bc::keptBytes(), kept - size);
    bc::release(p, size);
  }
  EXPECT_LE(bc::keptBytes(), bc::kMaxBytes);
}

TEST_F(BlockCache, ReallocateKeepsTheContentAcrossClassesAndBeyondTheLargest) {
  const std::size_t steps[] = {10, 40, 33, 1000, 3000, 100000, 2000, 5, 0};
  char* p = nullptr;
  std::size_t have = 0;
  for (std::size_t size : steps) {
    SCOPED_TRACE(size);
    p = static_cast<char*>(bc::reallocate(p, size));
    if (size == 0) {
      EXPECT_EQ(p, nullptr);  // freed, as realloc(p, 0) does
      break;
    }
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < std::min(have, size); ++i) ASSERT_EQ(p[i], static_cast<char>(i * 7)) << i;
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>(i * 7);
    have = size;
  }
}

TEST_F(BlockCache, AllocateZeroedClearsAReusedBlockAndRefusesAnOverflow) {
  void* dirty = bc::allocate(96);
  std::memset(dirty, 0xff, 96);
  bc::release(dirty, 96);
  auto* p = static_cast<unsigned char*>(bc::allocateZeroed(8, 12));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 96; ++i) ASSERT_EQ(p[i], 0) << i;
  bc::release(p);
  EXPECT_EQ(bc::allocateZeroed(SIZE_MAX / 2, 3), nullptr);
}

TEST_F(BlockCache, ABlockFreedOnAnotherThreadJoinsThatThreadsCache) {
  void* p = bc::allocate(200);
  std::size_t keptThere = 0;
  std::size_t keptAfterFlush = 1;
  std::thread other([&] {
    bc::release(p, 200);
    keptThere = bc::keptBytes();
    bc::flush();
    keptAfterFlush = bc::keptBytes();
  });
  other.join();
  EXPECT_EQ(keptThere, bc::kKeeps ? 208u : 0u);
  EXPECT_EQ(keptAfterFlush, 0u);
  EXPECT_EQ(bc::keptBytes(), 0u);  // nothing of it here
}

}  // namespace
}  // namespace orvane
