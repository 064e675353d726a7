#include "http/reactor_reserve.h"

#include <boost/asio/detail/reactor.hpp>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace orvane {

std::size_t reactorStatesToReserve(int threads) {
  std::size_t total = 8192;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < total) total = limit.rlim_cur;
  return total / static_cast<std::size_t>(std::max(threads, 1));
}

std::size_t reserveReactorStates(boost::asio::io_context& ioc, std::size_t count) {
  using Reactor = boost::asio::detail::reactor;
  Reactor& reactor = boost::asio::use_service<Reactor>(ioc);
  // A memory file cannot be waited on: the reactor makes a state for it without
  // adding it to its wait set, so one descriptor serves for any number of states.
  const int fd = ::memfd_create("orvane-reactor-reserve", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<Reactor::per_descriptor_data> states(count);
  std::size_t made = 0;
  while (made < count && reactor.register_descriptor(fd, states[made]) == 0) ++made;
  for (std::size_t i = 0; i < made; ++i) {
    reactor.deregister_descriptor(fd, states[i], /*closing=*/true);
    reactor.cleanup_descriptor_data(states[i]);
  }
  ::close(fd);
  return made;
}

}  // namespace orvane
