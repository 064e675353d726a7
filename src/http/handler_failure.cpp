#include "http/handler_failure.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <boost/stacktrace.hpp>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace orvane {
namespace {

constexpr int kMaxFrames = 128;

// The stack of this thread's latest throw, and the exception object it threw.
thread_local void* tThrowFrames[kMaxFrames];
thread_local int tThrowDepth = 0;
thread_local const void* tThrowObject = nullptr;

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The address of the object being handled, as __cxa_throw saw it.
const void* currentExceptionObject() {
  try {
    throw;
  } catch (const std::exception& e) {
    return dynamic_cast<const void*>(&e);
  } catch (...) {
    return nullptr;
  }
}

std::string render(const boost::stacktrace::stacktrace& trace) {
  std::string text = boost::stacktrace::to_string(trace);
  if (text.size() > kMaxTraceBytes) {
    // Cut at the end of the last whole line that fits.
    std::size_t cut = text.rfind('\n', kMaxTraceBytes - 1);
    text.resize(cut == std::string::npos ? kMaxTraceBytes : cut + 1);
  }
  return text;
}

}  // namespace

[[gnu::noinline]] void recordThrow(const void* object) {
  tThrowDepth = ::backtrace(tThrowFrames, kMaxFrames);
  tThrowObject = object;
}

void prepareFailureTraces() {
  // The first backtrace() loads the unwinder; do it now rather than inside a throw.
  void* frames[2];
  ::backtrace(frames, 2);
}

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? "exception of type " + demangle(type->name()) : "unknown exception";
  }
}

std::string currentExceptionTrace() {
  const void* object = currentExceptionObject();
  if (tThrowDepth > 2 && (object == nullptr || object == tThrowObject)) {
    // Frames 0 and 1 are recordThrow() and __cxa_throw.
    return render(
        boost::stacktrace::stacktrace::from_dump(tThrowFrames + 2, (tThrowDepth - 2) * sizeof(void*)));
  }
  return render(boost::stacktrace::stacktrace());
}

}  // namespace orvane

// Every throw passes through here: record the stack, then throw as usual.
namespace __cxxabiv1 {
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  orvane::recordThrow(object);
  real(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
