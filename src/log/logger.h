// The process-wide logger: timestamped lines on standard error, one write per line.
#pragma once

#include <string_view>

namespace orvane {

// Writes "YYYY/MM/DD HH:MM:SS " (local time) and `message` to standard error, adding a
// newline unless `message` already ends with one. The line is built whole and written
// with a single write under a lock (together with the lines of its batch, see LogBatch),
// so lines of concurrent callers never interleave.
void logLine(std::string_view message);

// Redirects the logger (for tests): lines go to `fd` instead of standard error.
void setLogDescriptor(int fd);

// While one exists on a thread, the lines that thread logs are kept and written together,
// in order and whole, when the thread gets to flushLogBatch(): an event loop asks for that
// call (`schedule`) when the first line of a batch comes, so that a busy loop writes once
// per turn instead of once per line. The destructor writes what is left.
class LogBatch {
 public:
  using Schedule = void (*)(void* context);
  LogBatch(Schedule schedule, void* context);
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

 private:
  friend void logLine(std::string_view message);
  friend void flushLogBatch();
  Schedule schedule_;
  void* context_;
  LogBatch* previous_;
};

// Writes the lines the calling thread's batch holds.
void flushLogBatch();

}  // namespace orvane
