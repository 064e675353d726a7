#include "http/input_buffer.h"

#include <algorithm>
#include <cstring>

namespace orvane {

std::span<char> InputBuffer::prepare() {
  if (end_ == capacity_ && begin_ > 0) {
    // Move the held bytes to the front before growing.
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_ && capacity_ < maxCapacity_) {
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
  data_.reset();
  capacity_ = begin_ = end_ = 0;
}

}  // namespace orvane
