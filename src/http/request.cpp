#include "http/request.h"

#include <boost/system/errc.hpp>

#include <algorithm>
#include <array>

namespace orvane {

boost::asio::awaitable<boost::system::error_code> readWholeBody(Request& r, std::string& out,
                                                                std::size_t limit, BodyLease& lease) {
  using boost::system::errc::make_error_code;
  if (r.contentLength && *r.contentLength > limit)
    co_return make_error_code(boost::system::errc::message_size);
  std::array<char, 16384> chunk;
  for (;;) {
    auto n = co_await r.body->readSome(chunk);
    if (!n) co_return n.error();
    if (*n == 0) co_return boost::system::error_code{};
    if (out.size() + *n > limit) co_return make_error_code(boost::system::errc::message_size);
    if (out.size() + *n > out.capacity()) {
      // Grown here rather than by append, so that the budget is asked before the memory
      // is taken: the declared length at once when there is one, else doubling from one
      // read's worth, as the string itself would, but never past the limit. (A fresh
      // string takes exactly what it is asked for; reserve on a full one may take up to
      // twice its old size.) Nothing is rounded up: a small item costs its own size, and
      // a block larger than the item, freed a moment later among the exchange's lasting
      // allocations, would leave the heap in pieces under many concurrent items.
      const std::size_t needed = out.size() + *n;
      std::size_t capacity = r.contentLength && *r.contentLength >= needed
                                 ? static_cast<std::size_t>(*r.contentLength)
                                 : std::max(needed, 2 * out.capacity());
      capacity = std::min(capacity, limit);
      if (!lease.growTo(capacity)) co_return make_error_code(boost::system::errc::not_enough_memory);
      std::string grown;
      grown.reserve(capacity);
      grown.append(out);
      out.swap(grown);
      lease.resize(out.capacity());
    }
    out.append(chunk.data(), *n);
  }
}

}  // namespace orvane
