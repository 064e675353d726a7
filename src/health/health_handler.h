// The "/health" endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"

namespace orvane {

boost::asio::awaitable<void> healtHandler(ResponseWriter& w, Request& r);

}  // namespace orvane
