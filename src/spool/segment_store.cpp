/*
 * Keeps records in numbered append-only files and remembers durably which of them are settled.
 * Opening takes the lock, loads the cursor, and then recovers: it drops settled files, counts what
 * waits and cuts damaged tails. After that, append writes past a segment's committed length, and
 * commit syncs and moves that length forward, which is what makes records visible to read.
 * Settling changes the cursor in memory; persistCursor makes it durable and only then deletes
 * files. All reading goes through one shared buffer, and the byte total is adjusted wherever a
 * file grows, is cut or goes.
 */
#include "spool/segment_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "spool/record.h"

namespace orvane {
namespace {

// The least that is read ahead when the segment has it, so that a run of small records costs one
// pread.
constexpr std::size_t kReadBlock = 1024 * 1024;
constexpr std::string_view kSegmentSuffix = ".seg";

std::string errnoText(int e) {
  return std::strerror(e);
}

// "0000000000000001.seg" to 1; 0 for every other name.
std::uint64_t segmentIdOf(std::string_view name) {
  // 0 can stand for "no segment" because startSegment numbers from 1 up. Only lower-case digits
  // count, as segmentName writes them: a name ending in 1f.seg gives 1 * 16 + 15 = 31.
  if (name.size() != 16 + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return 0;
  std::uint64_t id = 0;
  for (char c : name.substr(0, 16)) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return 0;
    id = (id << 4) | static_cast<std::uint64_t>(v);
  }
  return id;
}

std::string segmentName(std::uint64_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.seg", static_cast<unsigned long long>(id));
  return name;
}

// Creates `path` and the directories above it that are missing, each 0700.
int makeDirectories(const std::string& path) {
  // EEXIST also comes when a plain file has this name; open() then fails on O_DIRECTORY.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return ENOENT;
  // Parents first: if only /a exists, /a/b/c fails with ENOENT, /a/b is made by this call, and the
  // mkdir below then succeeds.
  if (int e = makeDirectories(path.substr(0, slash))) return e;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

int writeAll(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    // pwrite may take fewer bytes than given, so the loop goes on from where it stopped. After an
    // error, a part of the bytes may already be in the file; append cuts it off.
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

SegmentStore::SegmentStore(SpoolSettings settings) : settings_(std::move(settings)) {}

// Only closes. A batch not yet committed and a cursor not yet persisted are not written here, so
// the owner calls commit() and persistCursor() first.
SegmentStore::~SegmentStore() {
  for (const Segment& s : segments_) ::close(s.fd);
  if (cursorFd_ >= 0) ::close(cursorFd_);
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
  if (dirFd_ >= 0) ::close(dirFd_);
}

SegmentStore::Opened SegmentStore::open(const SpoolSettings& settings) {
  // The store is handed over only when both steps succeed. On failure it is destroyed on return,
  // which releases the lock.
  Opened result;
  std::unique_ptr<SegmentStore> store(new SegmentStore(settings));
  result.error = store->open();
  if (result.error.empty()) result.error = store->recover(result.notes, result.items);
  if (result.error.empty()) result.store = std::move(store);
  return result;
}

std::string SegmentStore::open() {
  const std::string& dir = settings_.directory;
  auto fail = [&](std::string_view what, int e) {
    return "spool directory " + dir + ": " + std::string(what) + ": " + errnoText(e);
  };
  if (int e = makeDirectories(dir)) return fail("cannot create it", e);
  // Files are opened and deleted relative to this descriptor, and commit syncs it to make new
  // names durable.
  dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return fail("cannot open it", errno);
  // The items are the clients' data: nobody else on the machine reads them.
  struct stat st {};
  if (::fstat(dirFd_, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    ::fchmod(dirFd_, 0700);

  lockFd_ = ::openat(dirFd_, "lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return fail("cannot write in it", errno);
  // Must come before the cursor is read and before recover(), which deletes and truncates files
  // that another process could be using.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return "spool directory " + dir + " is in use by another process";
    return fail("cannot lock it", errno);
  }
  cursorFd_ = ::openat(dirFd_, "cursor", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (cursorFd_ < 0) return fail("cannot write in it", errno);
  std::string slots(2 * kCursorSlotSize, '\0');
  const ssize_t n = ::pread(cursorFd_, slots.data(), slots.size(), 0);
  if (n < 0) return fail("cannot read its cursor", errno);
  // A new cursor file is empty, so what was read may be shorter than two slots.
  slots.resize(static_cast<std::size_t>(n));
  // With no usable slot, cursor_ keeps its initial value and recover() moves it to the oldest
  // segment.
  if (auto state = currentCursor(slots)) cursor_ = std::move(*state);
  // A separate copy, because settle() replaces the list in cursor_ while read() must go on
  // skipping these records.
  recoveredSettled_ = cursor_.settledBeyond;
  return {};
}

std::string SegmentStore::recover(std::vector<std::string>& notes, std::uint64_t& items) {
  const std::string& dir = settings_.directory;
  std::vector<std::uint64_t> ids;
  // closedir closes the descriptor it was given, so it gets a duplicate and dirFd_ stays open.
  DIR* d = ::fdopendir(::dup(dirFd_));
  if (d == nullptr) return "spool directory " + dir + ": cannot list it: " + errnoText(errno);
  while (const dirent* e = ::readdir(d)) {
    if (std::uint64_t id = segmentIdOf(e->d_name)) ids.push_back(id);
  }
  ::closedir(d);
  // readdir gives no useful order, and after(), front() and back() all rely on ascending ids.
  std::sort(ids.begin(), ids.end());

  for (std::uint64_t id : ids) {
    if (id < cursor_.cursor.segment) {
      ::unlinkat(dirFd_, segmentName(id).c_str(), 0);  // settled before the last stop
      continue;
    }
    const int fd = ::openat(dirFd_, segmentName(id).c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      return "spool directory " + dir + ": cannot open " + segmentName(id) + ": " + errnoText(errno);
    }
    segments_.push_back({id, fd, static_cast<std::uint64_t>(st.st_size)});
    bytes_ += static_cast<std::uint64_t>(st.st_size);
  }
  // The cursor's own segment is gone: reading starts at the oldest one that is left.
  if (!segments_.empty() && segments_.front().id > cursor_.cursor.segment) {
    cursor_.cursor = {segments_.front().id, 0};
  }

  // Count what waits, and cut off each segment's damaged end: the records a crash tore
  // while they were written (or damage no valid record follows).
  for (Segment& s : segments_) {
    // Bytes before the cursor are settled and not scanned. The offset is held to the file's
    // length, which may be shorter than the cursor says.
    std::uint64_t pos = s.id == cursor_.cursor.segment ? std::min(cursor_.cursor.offset, s.committed) : 0;
    // The end of the last valid record found so far; what lies past it when the loop ends is cut.
    std::uint64_t goodEnd = pos;
    while (pos < s.committed) {
      if (int e = fill(s, pos, kRecordHeaderSize)) {
        return "spool directory " + dir + ": cannot read " + segmentName(s.id) + ": " + errnoText(e);
      }
      std::string_view view =
          std::string_view(buffer_).substr(pos - bufferOffset_, bufferSize_ - (pos - bufferOffset_));
      RecordScan scan = scanRecord(view);
      // A record that would reach past the end of the file can't be completed, so it is not
      // fetched but treated as damage.
      if (scan.kind == RecordScan::Kind::needMore && pos + scan.size <= s.committed) {
        if (int e = fill(s, pos, scan.size)) {
          return "spool directory " + dir + ": cannot read " + segmentName(s.id) + ": " + errnoText(e);
        }
        view = std::string_view(buffer_).substr(pos - bufferOffset_, bufferSize_ - (pos - bufferOffset_));
        scan = scanRecord(view);
      }
      if (scan.kind == RecordScan::Kind::record) {
        const SpoolPosition at{s.id, pos};
        // Settled out of order before the last stop: the record stays in the file but no longer
        // waits.
        if (std::find(cursor_.settledBeyond.begin(), cursor_.settledBeyond.end(), at) ==
            cursor_.settledBeyond.end()) {
          ++items;
        }
        pos += scan.size;
        goodEnd = pos;
        continue;
      }
      // Damage: the reader passes over it (and counts it) if a valid record follows.
      Read r = read({s.id, pos});
      if (r.error != 0) {
        return "spool directory " + dir + ": cannot read " + segmentName(s.id) + ": " + errnoText(r.error);
      }
      // A record found in a later segment does not count, as this one's tail is still bad. With
      // valid records at 0 to 100 and 150 to 250, the damage between them stays and nothing is
      // cut; without the second record, the file is cut to 100.
      if (r.kind == Read::Kind::record && r.at.segment == s.id) {
        pos = r.at.offset;
        continue;
      }
      break;
    }
    if (goodEnd < s.committed) {
      const std::uint64_t cut = s.committed - goodEnd;
      if (::ftruncate(s.fd, static_cast<off_t>(goodEnd)) != 0 || ::fdatasync(s.fd) != 0) {
        return "spool directory " + dir + ": cannot cut the damaged end of " + segmentName(s.id) + ": " +
               errnoText(errno);
      }
      notes.push_back("spool: cut " + std::to_string(cut) +
                      " bytes of a record torn or damaged at the end of " + dir + "/" + segmentName(s.id));
      s.committed = goodEnd;
      bytes_ -= cut;
      // The buffer may still hold bytes that were just cut off.
      bufferSize_ = 0;
    }
  }
  return {};
}

SegmentStore::Segment* SegmentStore::segment(std::uint64_t id) {
  for (Segment& s : segments_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const SegmentStore::Segment* SegmentStore::after(std::uint64_t id) const {
  for (const Segment& s : segments_) {
    // Ids may have gaps, so this looks for the next larger one, not for id + 1.
    if (s.id > id) return &s;
  }
  return nullptr;
}

std::string SegmentStore::segmentPath(std::uint64_t id) const {
  return settings_.directory + "/" + segmentName(id);
}

int SegmentStore::fill(const Segment& s, std::uint64_t offset, std::size_t need) {
  // Callers may ask for a whole header near the end of a segment; they then get what is there. The
  // offset must lie below s.committed.
  need = static_cast<std::size_t>(std::min<std::uint64_t>(need, s.committed - std::min(offset, s.committed)));
  if (bufferSegment_ == s.id && offset >= bufferOffset_ && offset + need <= bufferOffset_ + bufferSize_)
    return 0;
  // At least a block, at least what is needed, never past the committed bytes: a 5 MiB record asks
  // for 5 MiB, and the last 200 bytes of a segment for 200.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(need, kReadBlock), s.committed - offset));
  if (buffer_.size() < want) {
    // Only grows the string here. Its size is not the number of valid bytes, which is bufferSize_.
    buffer_.resize(want);
  } else if (buffer_.size() > 2 * kReadBlock && want <= kReadBlock) {
    // The large buffer a big record needed is not kept.
    buffer_.resize(kReadBlock);
    buffer_.shrink_to_fit();
  }
  bufferSegment_ = s.id;
  bufferOffset_ = offset;
  // Zero while the contents are being replaced, so that a failed read leaves nothing that looks
  // usable.
  bufferSize_ = 0;
  while (bufferSize_ < want) {
    const ssize_t n = ::pread(s.fd, buffer_.data() + bufferSize_, want - bufferSize_,
                              static_cast<off_t>(offset + bufferSize_));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      bufferSize_ = 0;
      return e;
    }
    if (n == 0) break;
    bufferSize_ += static_cast<std::size_t>(n);
  }
  return 0;
}

SegmentStore::Read SegmentStore::read(SpoolPosition from) {
  Read r;
  bool damaged = false;  // inside a stretch of damage (counted once)
  for (;;) {
    const Segment* s = segment(from.segment);
    if (s == nullptr) {
      // The segment may have been deleted since the caller got its position: go on at the start of
      // the next one.
      s = after(from.segment);
      if (s == nullptr) {
        r.next = from;
        return r;
      }
      from = {s->id, 0};
    }
    if (from.offset >= s->committed) {
      // At the end of the last segment the caller keeps this position. A later call finds either
      // more committed bytes here or a newer segment.
      const Segment* next = after(s->id);
      if (next == nullptr) {
        r.next = from;
        return r;
      }
      from = {next->id, 0};
      damaged = false;
      continue;
    }
    if ((r.error = fill(*s, from.offset, kRecordHeaderSize)) != 0) return r;
    auto view = [&] {
      return std::string_view(buffer_).substr(from.offset - bufferOffset_,
                                              bufferSize_ - (from.offset - bufferOffset_));
    };
    RecordScan scan = scanRecord(view());
    // With 1000 bytes committed, a record of 150 at 900 would end at 1050. It is never complete,
    // so it falls through to the damage below.
    if (scan.kind == RecordScan::Kind::needMore && from.offset + scan.size <= s->committed) {
      if ((r.error = fill(*s, from.offset, scan.size)) != 0) return r;
      scan = scanRecord(view());
    }
    if (scan.kind == RecordScan::Kind::record) {
      const SpoolPosition at = from;
      from.offset += scan.size;
      if (std::find(recoveredSettled_.begin(), recoveredSettled_.end(), at) != recoveredSettled_.end()) {
        // A settled record is still a valid one, so damage after it counts as a new stretch.
        damaged = false;
        continue;  // settled before the last stop
      }
      r.kind = Read::Kind::record;
      r.at = at;
      r.next = from;
      r.bytes = std::string_view(buffer_).substr(at.offset - bufferOffset_, scan.size);
      return r;
    }
    // One stretch may take many passes of this loop, as each false candidate is scanned and
    // rejected in turn.
    if (!damaged) ++r.damagedRegions;
    damaged = true;
    // The next place a record may start, block by block.
    std::string_view rest = view();
    // Only a place to try: a magic inside a body is found too, and the next pass checks it with
    // scanRecord.
    const std::size_t candidate = nextRecordCandidate(rest);
    if (rest.size() <= 1) {
      from.offset = s->committed;  // nothing more to look at in this segment
    } else if (candidate < rest.size()) {
      from.offset += candidate;
    } else {
      from.offset += rest.size() - 1;  // a magic may still start at the last byte
    }
  }
}

int SegmentStore::startSegment() {
  // The new id lies above the cursor's segment even when no file is left. With the cursor in
  // segment 5 the next is 6; a file numbered 1 would be deleted as settled at the next start.
  std::uint64_t id = cursor_.cursor.segment;
  if (!segments_.empty()) id = std::max(id, segments_.back().id);
  ++id;
  // O_EXCL makes an existing file of that name an error, so its records are not overwritten.
  const int fd = ::openat(dirFd_, segmentName(id).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  segments_.push_back({id, fd, 0});
  appendToLast_ = true;
  dirSyncDue_ = true;  // the new name must survive a crash as well as its bytes
  return 0;
}

SegmentStore::Append SegmentStore::append(std::string_view record, int& error) {
  // bytes_ includes the open batch. With a bound of 1000 and 900 in use, a record of 100 still
  // fits and one of 101 does not.
  if (bytes_ + record.size() > settings_.maxBytes) return Append::full;
  // A new file is started only between batches, because commit() syncs just the last segment. A
  // batch may therefore carry a file past segmentBytes. appendToLast_ is tested first, so back()
  // is not called on an empty list.
  if (batchBytes_ == 0 && (!appendToLast_ || segments_.back().committed >= settings_.segmentBytes)) {
    if ((error = startSegment()) != 0) return Append::failed;
  }
  Segment& s = segments_.back();
  // Uncommitted records lie directly behind the committed ones; read() stops at s.committed and
  // does not see them.
  const std::uint64_t at = s.committed + batchBytes_;
  if ((error = writeAll(s.fd, record, at)) != 0) {
    // What part of the record was written is cut off again; the batch's earlier records stay.
    (void)::ftruncate(s.fd, static_cast<off_t>(at));
    return Append::failed;
  }
  batchBytes_ += record.size();
  bytes_ += record.size();
  return Append::appended;
}

int SegmentStore::commit() {
  // A new file whose first append failed still has its directory entry to sync, even with an empty
  // batch.
  if (batchBytes_ == 0 && !dirSyncDue_) return 0;
  Segment& s = segments_.back();
  int e = 0;
  if (::fdatasync(s.fd) != 0) e = errno;
  if (e == 0 && dirSyncDue_ && ::fsync(dirFd_) != 0) e = errno;
  if (e != 0) {
    // After a failed sync the file's pages are not to be trusted: the batch is cut off and
    // the next one goes to a new file.
    (void)::ftruncate(s.fd, static_cast<off_t>(s.committed));
    bytes_ -= batchBytes_;
    batchBytes_ = 0;
    appendToLast_ = false;
    return e;
  }
  dirSyncDue_ = false;
  // Moves only after both syncs have succeeded, so a record that read() returns is already
  // durable.
  s.committed += batchBytes_;
  batchBytes_ = 0;
  return 0;
}

void SegmentStore::settle(SpoolPosition cursor, std::vector<SpoolPosition> beyond) {
  // What was settled beyond the cursor before the last stop stays settled until the cursor
  // passes it, whether or not the reader has come to it yet.
  std::erase_if(recoveredSettled_, [&](const SpoolPosition& p) { return p < cursor; });
  for (const SpoolPosition& p : recoveredSettled_) {
    if (std::find(beyond.begin(), beyond.end(), p) == beyond.end()) beyond.push_back(p);
  }
  // Sorted so that the comparison below does not depend on the order the caller used; an unchanged
  // state then costs no write.
  std::sort(beyond.begin(), beyond.end());
  if (cursor == cursor_.cursor && beyond == cursor_.settledBeyond) return;
  cursor_.cursor = cursor;
  cursor_.settledBeyond = std::move(beyond);
  cursorDirty_ = true;
}

int SegmentStore::persistCursor() {
  if (!cursorDirty_) return 0;
  // Odd and even numbers go to different slots: 7 is written at kCursorSlotSize, 8 at 0. Each
  // write leaves the slot of the number before it untouched.
  ++cursor_.sequence;
  const std::string slot = encodeCursorSlot(cursor_);
  if (int e = writeAll(cursorFd_, slot, (cursor_.sequence % 2) * kCursorSlotSize)) return e;
  if (::fdatasync(cursorFd_) != 0) return errno;
  // Reached only after the sync; after an error the cursor stays dirty and the next call writes
  // again.
  cursorDirty_ = false;
  // Segments wholly below the cursor are settled: their files go. The last one stays while
  // appends may still go to it.
  while (segments_.size() > 1 && segments_.front().id < cursor_.cursor.segment) {
    // Deleted only now that the cursor on disk has passed it. If a crash comes before the unlink,
    // recover() finds the id below the cursor and deletes the file then.
    const Segment& s = segments_.front();
    ::close(s.fd);
    ::unlinkat(dirFd_, segmentName(s.id).c_str(), 0);
    bytes_ -= s.committed;
    // The buffered bytes belong to a file that is gone.
    if (bufferSegment_ == s.id) bufferSize_ = 0;
    segments_.pop_front();
  }
  return 0;
}

}  // namespace orvane
