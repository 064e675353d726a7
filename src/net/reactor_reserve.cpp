#include "net/reactor_reserve.h"

#include <boost/asio/detail/epoll_reactor.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace orvane {
namespace {

using Reactor = boost::asio::detail::epoll_reactor;
using State = Reactor::descriptor_state;
using Allocate = State* (Reactor::*)();
using Free = void (Reactor::*)(State*);

// The reactor makes and frees its states through two private members. Registering a
// descriptor would make one too, but with a system call each, which on a virtual machine
// costs a good part of a second for thousands. An explicit instantiation may name
// private members, and the friends it defines hand them out; should Asio rename them,
// this stops compiling rather than misbehaving.
struct PoolTag {};
Allocate allocateMember(PoolTag);
Free freeMember(PoolTag);

template <Allocate A, Free F>
struct ExposePool {
  friend Allocate allocateMember(PoolTag) { return A; }
  friend Free freeMember(PoolTag) { return F; }
};
template struct ExposePool<&Reactor::allocate_descriptor_state, &Reactor::free_descriptor_state>;

}  // namespace

std::size_t reactorStatesToReserve(int threads) {
  std::size_t total = 8192;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < total) total = limit.rlim_cur;
  return total / static_cast<std::size_t>(std::max(threads, 1));
}

std::size_t reserveReactorStates(boost::asio::io_context& ioc, std::size_t count) {
  Reactor& reactor = boost::asio::use_service<Reactor>(ioc);
  std::vector<State*> states(count);
  for (State*& s : states) s = (reactor.*allocateMember(PoolTag{}))();
  for (State* s : states) (reactor.*freeMember(PoolTag{}))(s);
  return count;
}

}  // namespace orvane
