/*
 * Builds time-stamped lines and writes them to one shared descriptor, with a lock around each
 * output. A thread without a batch writes each line at once, from a string of its own. With a
 * batch, lines gather in a thread-local buffer, and the first one into an empty buffer calls the
 * batch's schedule function. The buffer goes out on a flush, on reaching the size limit, or when a
 * batch begins or ends on that thread.
 */
#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane {
namespace {

std::mutex gLock;
int gFd = STDERR_FILENO;

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal came before any byte was written, so the same range is tried again; a short write
      // instead advances `data` and loops.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log channel
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void setLogDescriptor(int fd) {
  std::lock_guard lock(gLock);
  gFd = fd;
}

namespace {

thread_local LogBatch* tBatch = nullptr;
thread_local std::string tPending;  // the batch's lines
// The formatted stamp is reused for the rest of its second; -1 makes a thread's first line format
// one.
thread_local std::time_t tStampSecond = -1;
thread_local char tStamp[32];
thread_local std::size_t tStampLength = 0;

// A batch writes once it holds this much, whatever the loop does.
constexpr std::size_t kBatchLimit = 64 * 1024;

void appendStamp(std::string& out) {
  std::time_t now = std::time(nullptr);
  if (now != tStampSecond) {
    std::tm local{};
    localtime_r(&now, &local);
    tStampLength = std::strftime(tStamp, sizeof tStamp, "%Y/%m/%d %H:%M:%S ", &local);
    tStampSecond = now;
  }
  out.append(tStamp, tStampLength);
}

void writePending() {
  if (tPending.empty()) return;
  {
    // Held until the last byte is out, since writeAll may need several writes.
    std::lock_guard lock(gLock);
    writeAll(gFd, tPending.data(), tPending.size());
  }
  // clear() keeps the capacity for the next batch; only a buffer grown past the limit is given
  // back.
  tPending.clear();
  if (tPending.capacity() > kBatchLimit) tPending.shrink_to_fit();
}

}  // namespace

void logLine(std::string_view message) {
  if (tBatch != nullptr) {
    // Read before the append, so that one flush is asked for per filling of the buffer, not per
    // line.
    const bool first = tPending.empty();
    appendStamp(tPending);
    tPending.append(message);
    if (message.empty() || message.back() != '\n') tPending.push_back('\n');
    // A first line of 70,000 bytes is written here at once and schedules nothing, as nothing is
    // left to flush.
    if (tPending.size() >= kBatchLimit) {
      writePending();
    } else if (first) {
      tBatch->schedule_(tBatch->context_);
    }
    return;
  }
  std::string line;
  line.reserve(32 + message.size() + 1);
  appendStamp(line);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');

  std::lock_guard lock(gLock);
  writeAll(gFd, line.data(), line.size());
}

LogBatch::LogBatch(Schedule schedule, void* context)
    : schedule_(schedule), context_(context), previous_(tBatch) {
  // Lines of an enclosing batch go out before this one takes over the shared buffer.
  writePending();
  tBatch = this;
}

LogBatch::~LogBatch() {
  // Batches on a thread must end in reverse order of their making, or `previous_` would restore
  // the wrong one.
  writePending();
  tBatch = previous_;
}

void flushLogBatch() {
  writePending();
}

}  // namespace orvane
