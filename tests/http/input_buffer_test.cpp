/*
 * Exercises the buffer's cycle: prepare() lends space, commit() counts the bytes written there,
 * consume() drops used ones from the front, and release() gives up the storage of an empty buffer.
 * Growth, the capacity bound and reuse of storage within a thread are checked.
 */
#include "http/input_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace orvane {
namespace {

void receive(InputBuffer& in, std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> space = in.prepare();
    // Without this check a full buffer would make n 0 and the loop would never end.
    ASSERT_FALSE(space.empty());
    std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    in.commit(n);
    bytes.remove_prefix(n);
  }
}

TEST(InputBuffer, GrowsUpToItsBoundKeepingTheUnusedBytes) {
  InputBuffer in(3 * InputBuffer::kInitialCapacity);
  std::string head(InputBuffer::kInitialCapacity - 10, 'a');
  receive(in, head);
  in.consume(100);
  // With K for kInitialCapacity, K - 110 bytes are held here, so this needs room for 2K - 110,
  // within the bound of 3K.
  std::string more(InputBuffer::kInitialCapacity, 'b');
  receive(in, more);
  EXPECT_EQ(in.view(), head.substr(100) + more);
  EXPECT_GE(in.capacity(), in.size());

  // Filled to its bound, it offers no more room until bytes are used.
  while (!in.prepare().empty()) receive(in, std::string(in.prepare().size(), 'c'));
  EXPECT_EQ(in.capacity(), 3 * InputBuffer::kInitialCapacity);
  EXPECT_EQ(in.size(), in.capacity());
  EXPECT_EQ(in.view().substr(0, head.size() - 100), head.substr(100));
}

TEST(InputBuffer, AnIdleBufferHoldsNoStorageAndTheNextRequestReusesTheThreadsSpare) {
  InputBuffer in(1 << 20);
  receive(in, "GET / HTTP/1.1\r\n\r\n");
  // Kept only to compare addresses after the storage changes hands.
  const char* first = in.view().data();

  in.release();  // bytes are held: nothing happens
  EXPECT_EQ(in.view(), "GET / HTTP/1.1\r\n\r\n");

  in.consume(in.size());
  in.release();
  EXPECT_EQ(in.capacity(), 0u);

  // The next request on this thread takes the storage given back, not a new allocation.
  InputBuffer other(1 << 20);
  std::span<char> space = other.prepare();
  EXPECT_EQ(space.data(), first);
  EXPECT_EQ(space.size(), InputBuffer::kInitialCapacity);
}

TEST(InputBuffer, ABoundBelowTheFirstSizeIsKept) {
  InputBuffer in(16);
  EXPECT_EQ(in.prepare().size(), 16u);
  receive(in, std::string(16, 'x'));
  EXPECT_TRUE(in.prepare().empty());
  in.consume(16);
  in.release();
  // The bound limits the space offered after a release too.
  EXPECT_EQ(in.prepare().size(), 16u);
}

}  // namespace
}  // namespace orvane
