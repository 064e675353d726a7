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
      // is taken: doubling from one read's worth, as the string itself would, but never
      // past the limit. (A fresh string takes exactly what it is asked for; reserve on a
      // full one may take up to twice its old size.)
      std::size_t capacity = std::min(std::max({out.size() + *n, 2 * out.capacity(), chunk.size()}), limit);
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
