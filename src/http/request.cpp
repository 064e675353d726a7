#include "http/request.h"

#include <boost/system/errc.hpp>

#include <array>

namespace orvane {

boost::asio::awaitable<boost::system::error_code> readWholeBody(Request& r, std::string& out, std::size_t limit) {
  std::array<char, 16384> chunk;
  for (;;) {
    auto n = co_await r.body->readSome(chunk);
    if (!n) co_return n.error();
    if (*n == 0) co_return boost::system::error_code{};
    if (out.size() + *n > limit) co_return make_error_code(boost::system::errc::message_size);
    out.append(chunk.data(), *n);
  }
}

}  // namespace orvane
