// The bytes a connection has received and not yet used: a request head being read, the
// start of a body, pipelined requests. Storage is taken only while bytes flow and can
// be given back between requests, so that an idle connection holds none.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace orvane {

class InputBuffer {
 public:
  static constexpr std::size_t kInitialCapacity = 4096;

  explicit InputBuffer(std::size_t maxCapacity) : maxCapacity_(maxCapacity) {}
  ~InputBuffer();
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // Free space after the held bytes, taken or enlarged as needed; empty when the buffer
  // holds maxCapacity bytes already. The held bytes keep their content (not their address).
  std::span<char> prepare();
  // Marks `n` bytes of the span from prepare() as received.
  void commit(std::size_t n) { end_ += n; }
  // Drops `n` bytes from the front.
  void consume(std::size_t n);
  // Gives the storage back when nothing is held (the first size to a per-thread spare
  // list, so that the next request on this thread needs no allocation).
  void release();
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t maxCapacity_;
};

}  // namespace orvane
