#include "http/request.h"

#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>
#include <span>

namespace orvane {

namespace {

// The first room given to a body of unknown length (chunked); it doubles from there.
constexpr std::size_t kFirstRead = 4096;
// The most room one read is offered: the string is sized up to it (and the room filled)
// before the read, so the filling stays in proportion to what is read.
constexpr std::size_t kMaxRead = 64 * 1024;

}  // namespace

boost::asio::awaitable<boost::system::error_code> readWholeBody(Request& r, std::string& out,
                                                                std::size_t limit, BodyLease& lease) {
  using boost::system::errc::make_error_code;
  if (r.contentLength && *r.contentLength > limit)
    co_return make_error_code(boost::system::errc::message_size);
  // Bytes are read straight into the string's spare room: a buffer of our own in this
  // coroutine would make its frame too large for the event loop's frame recycling, and
  // every item would then pay a large allocation and its release.
  std::array<char, 64> probe;  // for the end of a body that has filled its declared length
  for (;;) {
    const bool declaredLengthRead = r.contentLength && out.size() >= *r.contentLength;
    const bool roomForDeclared = !r.contentLength || *r.contentLength <= out.capacity();
    if (!declaredLengthRead && (out.size() == out.capacity() || !roomForDeclared) && out.size() < limit) {
      // Grown before the read, so that the budget is asked before the memory is taken:
      // the declared length at once when there is one, else doubling from a first read's
      // worth, never past the limit. (A fresh string takes exactly what it is asked for;
      // reserve on a full one may take up to twice its old size.) Nothing is rounded up: a
      // small item costs its own size, and a block larger than the item, freed a moment
      // later among the exchange's lasting allocations, would leave the heap in pieces
      // under many concurrent items.
      std::size_t capacity = r.contentLength && *r.contentLength > out.size()
                                 ? static_cast<std::size_t>(*r.contentLength)
                                 : std::max(kFirstRead, 2 * out.capacity());
      capacity = std::min(capacity, limit);
      if (!lease.growTo(capacity)) co_return make_error_code(boost::system::errc::not_enough_memory);
      std::string grown;
      grown.reserve(capacity);
      grown.append(out);
      out.swap(grown);
      lease.resize(out.capacity());
    }
    const std::size_t had = out.size();
    const std::size_t room = out.capacity() - had;
    if (room == 0) {
      // Full: only the body's end may follow; any more is beyond the limit.
      auto ready = r.body->readReady(probe);
      auto n = ready ? *ready : co_await r.body->readSome(probe);
      if (!n) co_return n.error();
      if (*n == 0) co_return boost::system::error_code{};
      co_return make_error_code(boost::system::errc::message_size);
    }
    const std::size_t offered = std::min(room, kMaxRead);
    out.resize(had + offered);
    // Bytes already received are taken at once; only a wait needs the source's coroutine.
    const std::span<char> into(out.data() + had, offered);
    auto ready = r.body->readReady(into);
    auto n = ready ? *ready : co_await r.body->readSome(into);
    out.resize(had + (n ? *n : 0));
    if (!n) co_return n.error();
    if (*n == 0) co_return boost::system::error_code{};
  }
}

}  // namespace orvane
