// Routes that only the test build registers (ORVANE_TEST_HOOKS), so that end-to-end tests
// can see what the server hands a handler and make it answer in every shape.
#pragma once

#include "http/router.h"

namespace orvane {

// "/__throw": throws std::runtime_error("test hook failure") before answering.
// "/__slow": waits one second, then answers 200 "slow answer\n", without reading the body.
// "/__echo": reads the body whole and answers 200 text/plain, one line each:
//   "method <m>", "target <t>", "path <p>", "query <q>" (only when a '?' was sent),
//   "host <h>", "version <major>.<minor>", "field <Name>: <value>" per value, then
//   "body <length>" and the body bytes; or 500 "body error: <message>" when the body
//   cannot be read.
// "/__answer": answers as its query says: status=<code>, size=<body bytes, 'a'..'z'
//   repeated>, pieces=<writes the body is split into>, length=<a Content-Length field>,
//   type=<a Content-Type field>, close=1 (a "Connection: close" field).
// "/__environment?name=<variable>": answers 200 with the variable's value in the relay's
//   environment now, or 404 when it is unset.
void registerTestHooks(Router& router);

}  // namespace orvane
