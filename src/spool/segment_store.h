// The spool on disk: a directory of segment files that records are appended to, a cursor
// file that says how far delivery has settled them, and a lock file held for the process's
// life. Plain POSIX calls, no threads of its own: one thread (the spool's) calls everything
// here.
//
//   <dir>/lock                     flock(LOCK_EX | LOCK_NB): one process per directory
//   <dir>/cursor                   two slots (cursor_file.h), written in turn, fdatasync'ed
//   <dir>/0000000000000001.seg ... records (record.h), appended only, 0600
//
// Writes come in batches: append() the records of one batch, then commit() makes them
// durable with one fdatasync (and an fsync of the directory after a new file). A batch
// that fails to commit is cut off again, so that no record is half there.
//
// What is in memory does not grow with the spool: the list of segment files, the cursor,
// the few records settled beyond it, and one read buffer.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "spool/cursor_file.h"
#include "spool/settings.h"

namespace orvane {

class SegmentStore {
 public:
  struct Opened;
  // Creates the directory (0700) if need be, takes its lock and recovers what it holds:
  // segments below the cursor are deleted, a torn tail is cut off. Fails with a text that
  // names the directory.
  static Opened open(const SpoolSettings& settings);

  ~SegmentStore();
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  // --- writing, one batch at a time
  enum class Append {
    appended,  // written, durable after the next commit()
    full,      // it would take the spool past its byte bound: not written
    failed,    // a write error (errno in `error`): not written
  };
  Append append(std::string_view record, int& error);
  // 0, or the errno of a failed write or sync; then every record appended since the last
  // commit is gone again.
  int commit();
  // Records appended since the last commit.
  bool batchOpen() const { return batchBytes_ != 0; }

  // --- reading, up to what is committed
  struct Read {
    enum class Kind {
      record,  // `bytes` holds the record at `at`; the next one is at `next`
      end,     // nothing more is committed yet (`next` is where the next record will be)
    };
    Kind kind = Kind::end;
    SpoolPosition at;
    SpoolPosition next;
    std::string_view bytes;            // good until the next read
    std::uint64_t damagedRegions = 0;  // stretches of damage passed over on the way
    int error = 0;                     // a read error: nothing more can be read for now
  };
  Read read(SpoolPosition from);
  // Where reading starts: the cursor.
  SpoolPosition start() const { return cursor_.cursor; }

  // --- settling
  // Everything before `cursor` and the records at `beyond` are settled. Kept in memory;
  // persistCursor() writes it.
  void settle(SpoolPosition cursor, std::vector<SpoolPosition> beyond);
  const std::vector<SpoolPosition>& settledBeyond() const { return cursor_.settledBeyond; }
  // Writes the cursor (fdatasync) and deletes the segments wholly below it. 0 or an errno.
  int persistCursor();
  bool cursorDirty() const { return cursorDirty_; }

  // The bytes of every segment file.
  std::uint64_t bytes() const { return bytes_; }
  const SpoolSettings& settings() const { return settings_; }
  const std::string& directory() const { return settings_.directory; }

 private:
  struct Segment {
    std::uint64_t id = 0;
    int fd = -1;
    std::uint64_t committed = 0;  // bytes readable
  };
  explicit SegmentStore(SpoolSettings settings);
  std::string open();
  std::string recover(std::vector<std::string>& notes, std::uint64_t& items);
  int startSegment();
  Segment* segment(std::uint64_t id);
  std::string segmentPath(std::uint64_t id) const;
  // The segment after `id`, or nullptr.
  const Segment* after(std::uint64_t id) const;
  // Fills the read buffer with the bytes of `s` from `offset` (at least `need` of them when
  // the segment has them). 0 or an errno.
  int fill(const Segment& s, std::uint64_t offset, std::size_t need);

  SpoolSettings settings_;
  int dirFd_ = -1;
  int lockFd_ = -1;
  int cursorFd_ = -1;
  std::deque<Segment> segments_;  // oldest first; appends go to the last
  bool appendToLast_ = false;     // the last segment is ours to append to (not a recovered one)
  bool dirSyncDue_ = false;
  std::uint64_t batchBytes_ = 0;  // appended to the last segment since the last commit
  std::uint64_t bytes_ = 0;
  CursorState cursor_;
  // The records settled beyond the cursor before the last stop: never read again.
  std::vector<SpoolPosition> recoveredSettled_;
  bool cursorDirty_ = false;
  // One read buffer, for the segment `bufferSegment_` from `bufferOffset_`.
  std::string buffer_;
  std::uint64_t bufferSegment_ = 0;
  std::uint64_t bufferOffset_ = 0;
  std::size_t bufferSize_ = 0;
};

struct SegmentStore::Opened {
  std::unique_ptr<SegmentStore> store;  // nullptr on failure
  std::string error;                    // the failure, naming the directory
  std::uint64_t items = 0;              // records waiting, as recovered
  std::vector<std::string> notes;       // a line per torn tail cut off
};

}  // namespace orvane
