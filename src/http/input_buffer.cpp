#include "http/input_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane {
namespace {

// Buffers of the first size, kept by each thread for the next request: a connection
// takes one when bytes arrive and gives it back when it goes idle, which on a
// keep-alive connection happens once per request.
class SpareBuffers {
 public:
  ~SpareBuffers() {
    for (char* b : spare_) delete[] b;
  }
  std::unique_ptr<char[]> take() {
    if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(InputBuffer::kInitialCapacity);
    char* b = spare_.back();
    spare_.pop_back();
    return std::unique_ptr<char[]>(b);
  }
  void give(std::unique_ptr<char[]> b) {
    if (spare_.size() < kKept) spare_.push_back(b.release());
  }

 private:
  static constexpr std::size_t kKept = 64;  // 256 KiB a thread at most
  std::vector<char*> spare_;
};

thread_local SpareBuffers tSpare;

}  // namespace

InputBuffer::~InputBuffer() {
  release();
}

std::span<char> InputBuffer::prepare() {
  if (end_ == capacity_ && begin_ > 0) {
    // Move the held bytes to the front before growing.
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ == 0 && maxCapacity_ >= kInitialCapacity) {
    data_ = tSpare.take();
    capacity_ = kInitialCapacity;
  } else if (end_ == capacity_ && capacity_ < maxCapacity_) {
    std::size_t capacity =
        capacity_ == 0 ? std::min(kInitialCapacity, maxCapacity_) : std::min(capacity_ * 2, maxCapacity_);
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (end_ > begin_) std::memcpy(data.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(data);
    capacity_ = capacity;
  }
  return {data_.get() + end_, capacity_ - end_};
}

void InputBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

void InputBuffer::release() {
  if (!empty()) return;
  if (capacity_ == kInitialCapacity) {
    tSpare.give(std::move(data_));
  } else {
    data_.reset();
  }
  capacity_ = begin_ = end_ = 0;
}

}  // namespace orvane
