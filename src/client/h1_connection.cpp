#include "client/h1_connection.h"

#include <boost/asio/buffer.hpp>

#include <cstring>

#include "memory/heap_trim.h"
#include "metrics/counters.h"

namespace orvane {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::size_t kInitialReadBuffer = 1024;
}  // namespace

H1Connection::H1Connection(H1ConnectionOwner& owner, Deadlines& deadlines, std::string poolKey, Stream stream)
    : owner_(owner),
      deadlines_(deadlines),
      poolKey_(std::move(poolKey)),
      stream_(std::move(stream)),
      buf_(kInitialReadBuffer) {
  if (ThreadCounters* c = threadCounters()) c->outboundConnections.add(1);
}

H1Connection::~H1Connection() {
  if (is_linked()) owner_.onIdleClosed(*this);
  // The pool sheds many at once after a burst: their memory goes back once it is quiet.
  HeapTrimmer::released();
  if (ThreadCounters* c = threadCounters()) c->outboundConnections.add(-1);
}

void H1Connection::shrink() {
  if (!reading_ && begin_ == end_ && buf_.size() > kInitialReadBuffer) {
    buf_.resize(kInitialReadBuffer);
    buf_.shrink_to_fit();
  }
}

void H1Connection::armRead() {
  if (reading_ || closed_) return;
  if (end_ == buf_.size()) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);  // a head longer than the buffer, or a fast body
    }
  }
  reading_ = true;
  if (!stream_.tls()) {
    intrusive_ptr_add_ref(this);  // given back by readDone or readDropped
    plainRead_.start(stream_.socket(), buf_.data() + end_, buf_.size() - end_);
    return;
  }
  stream_.readSome(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                   [self = H1ConnectionPtr(this)](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void H1Connection::onRead(error_code ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  end_ += n;
  if (reader_ == nullptr) {
    // Idle: the peer closed, reset, or sent bytes that belong to no request.
    close();
    return;
  }
  if (ec) {
    reader_->onConnectionError(ec);
  } else {
    reader_->onInput();
  }
}

void H1Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (is_linked()) owner_.onIdleClosed(*this);
  deadlines_.cancel(idleDeadline_);
  stream_.close();
}

}  // namespace orvane
