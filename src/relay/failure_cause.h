// Why an exchange with the endpoint failed, in the few kinds an operator can act on: the
// one place where the outbound client's failure values are sorted for the metrics.
#pragma once

#include <boost/system/error_code.hpp>

#include "metrics/counters.h"

namespace orvane {

// The 502 cause of a failed exchange: resolve, connect, tls, proxy, timeout, redirect,
// or protocol for everything else the endpoint (or the wire) broke.
RelayFailure exchangeFailureCause(const boost::system::error_code& ec);

}  // namespace orvane
