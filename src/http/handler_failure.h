// What the server logs when a handler fails: the failure's text and the call stack of
// the thread at the moment the exception was thrown. The stack is recorded by every
// throw on every thread (a few microseconds each), since by the time a catch block runs
// the frames that threw are gone.
#pragma once

#include <cstddef>
#include <string>

namespace orvane {

// The trace is cut to this many bytes.
inline constexpr std::size_t kMaxTraceBytes = 65536;

// Loads what recording a stack needs up front, so the first failure does not pay for it.
void prepareFailureTraces();

// Inside a catch block: the text of the exception being handled (what() for standard
// exceptions, the type's name for others).
std::string currentExceptionText();

// Inside a catch block: the call stack recorded when the exception being handled was
// thrown, one frame a line, at most kMaxTraceBytes bytes. When none was recorded for it
// on this thread (it was thrown elsewhere and passed along), the stack of the catch site.
std::string currentExceptionTrace();

}  // namespace orvane
