// The reactor's per-socket state, made in one piece before a burst needs it.
//
// Asio's reactor keeps a small state for every socket it has registered, and when the
// socket closes it keeps the state in a free list for the next one; it never frees one.
// States made during a burst of connections are scattered through the pages the burst
// took, and each keeps its page resident after everything else on it was freed: after
// 3,000 concurrent clients, some 6,000 states held most of the relay's memory long after
// the burst. States made at start-up, one after the other, lie together; a burst takes
// them from the free list instead of making new ones.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>

namespace orvane {

// How many states to make for each of `threads` reactors: 8,192 over all of them (1.4 MiB,
// that cover 4,096 concurrent items with a connection out each), fewer when the process
// may not open that many descriptors.
std::size_t reactorStatesToReserve(int threads);

// Makes `count` states in `ioc`'s reactor and returns them to its free list. Call before
// `ioc` runs. Returns how many were made.
std::size_t reserveReactorStates(boost::asio::io_context& ioc, std::size_t count);

}  // namespace orvane
