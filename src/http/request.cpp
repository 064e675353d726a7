#include "http/request.h"

#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace orvane {

namespace {

// The first room given to a body of unknown length (chunked); it doubles from there.
constexpr std::size_t kFirstRead = 4096;
// The most room one read is offered: the string is sized up to it (and the room filled)
// before the read, so the filling stays in proportion to what is read.
constexpr std::size_t kMaxRead = 64 * 1024;

using boost::system::error_code;

// A body that has filled its declared length, or the limit, is read into this for its end.
using Probe = std::array<char, 64>;

// One turn of the reading: grows `out` where it is full (the budget asked first), then
// offers its spare room in `into`, or `probe` when it may hold nothing more. An outcome
// when the body cannot go on.
std::optional<error_code> offerRoom(Request& r, std::string& out, std::size_t limit, BodyLease& lease,
                                    Probe& probe, std::span<char>& into) {
  using boost::system::errc::make_error_code;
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
    if (!lease.growTo(capacity)) return make_error_code(boost::system::errc::not_enough_memory);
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
    into = probe;
    return std::nullopt;
  }
  const std::size_t offered = std::min(room, kMaxRead);
  out.resize(had + offered);
  into = std::span<char>(out.data() + had, offered);
  return std::nullopt;
}

// What a read of `n` into the room offered means: the body's outcome, or nullopt while it
// goes on. `out` keeps only the bytes read.
std::optional<error_code> tookRead(std::string& out, const Probe& probe, std::span<char> into,
                                   const boost::system::result<std::size_t>& n) {
  using boost::system::errc::make_error_code;
  if (into.data() == probe.data()) {
    if (!n) return n.error();
    if (*n == 0) return error_code{};
    return make_error_code(boost::system::errc::message_size);
  }
  out.resize(static_cast<std::size_t>(into.data() - out.data()) + (n ? *n : 0));
  if (!n) return n.error();
  if (*n == 0) return error_code{};
  return std::nullopt;
}

bool declaredTooLong(const Request& r, std::size_t limit) {
  return r.contentLength && *r.contentLength > limit;
}

}  // namespace

std::optional<error_code> readWholeBodyNow(Request& r, std::string& out, std::size_t limit,
                                           BodyLease& lease) {
  if (declaredTooLong(r, limit))
    return boost::system::errc::make_error_code(boost::system::errc::message_size);
  Probe probe;
  for (;;) {
    std::span<char> into;
    if (auto ended = offerRoom(r, out, limit, lease, probe, into)) return ended;
    auto ready = r.body->readReady(into);
    if (!ready) {
      // Nothing offered stays in `out`: readWholeBody() offers the room again.
      if (into.data() != probe.data()) out.resize(static_cast<std::size_t>(into.data() - out.data()));
      return std::nullopt;
    }
    if (auto ended = tookRead(out, probe, into, *ready)) return ended;
  }
}

boost::asio::awaitable<error_code> readWholeBody(Request& r, std::string& out, std::size_t limit,
                                                 BodyLease& lease) {
  if (declaredTooLong(r, limit))
    co_return boost::system::errc::make_error_code(boost::system::errc::message_size);
  // Bytes are read straight into the string's spare room: a buffer of our own in this
  // coroutine would make its frame too large for the event loop's frame recycling, and
  // every item would then pay a large allocation and its release.
  Probe probe;
  for (;;) {
    std::span<char> into;
    if (auto ended = offerRoom(r, out, limit, lease, probe, into)) co_return *ended;
    // Bytes already received are taken at once; only a wait needs the source's coroutine.
    auto ready = r.body->readReady(into);
    auto n = ready ? *ready : co_await r.body->readSome(into);
    if (auto ended = tookRead(out, probe, into, n)) co_return *ended;
  }
}

}  // namespace orvane
