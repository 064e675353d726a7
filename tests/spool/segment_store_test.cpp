// The spool on disk: appends and commits, reading back in order, recovery after a stop, a
// crash (a torn tail) or damage, the byte bound, the lock, and what settling deletes.
#include "spool/segment_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "spool/record.h"
#include "spool_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The number travels in spooledAtMs, where numberOf finds it again. It is also written into the
// body, so records with numbers of equal digit count and the same bodySize have the same length;
// tests that work out file offsets from recordFor(1).size() rely on that.
std::string recordFor(int n, std::size_t bodySize = 64) {
  SpooledItem item;
  item.spooledAtMs = 1000 + n;
  item.method = "POST";
  item.fields = {{"Content-Type", "application/json"}};
  item.body = "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(bodySize, 'x') + "\"}";
  return encodeRecord(item);
}

int numberOf(std::string_view record) {
  SpooledItem item;
  EXPECT_TRUE(decodeRecord(record, item));
  return static_cast<int>(item.spooledAtMs - 1000);
}

// By default a segment may grow as large as the whole spool, 1 MiB, so a test with few records has
// a single file; tests that need several segments pass a smaller segmentBytes.
SpoolSettings settingsFor(const test::SpoolDir& dir, std::uint64_t maxBytes = 1 << 20,
                          std::uint64_t segmentBytes = 1 << 20) {
  SpoolSettings s;
  s.directory = dir.path();
  s.maxBytes = maxBytes;
  s.segmentBytes = segmentBytes;
  return s;
}

// Commits once, after the last append, so the whole range is one batch. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void appendAll(SegmentStore& store, int from, int to, std::size_t bodySize = 64) {
  for (int n = from; n <= to; ++n) {
    int error = 0;
    ASSERT_EQ(store.append(recordFor(n, bodySize), error), SegmentStore::Append::appended);
  }
  ASSERT_EQ(store.commit(), 0);
}

// The numbers of the records readable from `from`, and where reading ended.
std::vector<int> readAll(SegmentStore& store, SpoolPosition& from, std::uint64_t* damaged = nullptr) {
  std::vector<int> numbers;
  for (;;) {
    SegmentStore::Read r = store.read(from);
    EXPECT_EQ(r.error, 0);
    // Added before the check for the end, so that damage found just before the end is counted as
    // well.
    if (damaged) *damaged += r.damagedRegions;
    // Moved on even when the read reports the end: the caller's position then stands where reading
    // stopped, and a later call returns only what was committed since.
    from = r.next;
    if (r.kind == SegmentStore::Read::Kind::end) return numbers;
    numbers.push_back(numberOf(r.bytes));
  }
}

// Directory iteration has no defined order, hence the sort; back() is then the file whose name
// sorts last. Other files in the directory, without the .seg extension, are left out.
std::vector<fs::path> segmentFiles(const test::SpoolDir& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() == ".seg") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(SegmentStore, AppendsReadBackInOrderAndSurviveAStop) {
  test::SpoolDir dir;
  {
    auto opened = SegmentStore::open(settingsFor(dir, 1 << 20, 4096));
    ASSERT_TRUE(opened.store) << opened.error;
    EXPECT_EQ(opened.items, 0u);
    appendAll(*opened.store, 1, 100);
    // Uncommitted records are not read.
    int error = 0;
    ASSERT_EQ(opened.store->append(recordFor(101), error), SegmentStore::Append::appended);
    SpoolPosition from = opened.store->start();
    std::vector<int> numbers = readAll(*opened.store, from);
    ASSERT_EQ(numbers.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(numbers[static_cast<std::size_t>(i)], i + 1);
    // The commit alone makes record 101 readable; from still stands behind record 100, so nothing
    // is read twice.
    ASSERT_EQ(opened.store->commit(), 0);
    EXPECT_EQ(readAll(*opened.store, from), std::vector<int>{101});
  }
  EXPECT_GT(segmentFiles(dir).size(), 1u);  // small segments: the appends went on to new files

  // Files and directory for the owner alone.
  EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& f : segmentFiles(dir)) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  // The first store went out of scope above and gave up its lock, without which this open would be
  // refused.
  auto reopened = SegmentStore::open(settingsFor(dir, 1 << 20, 4096));
  ASSERT_TRUE(reopened.store) << reopened.error;
  EXPECT_EQ(reopened.items, 101u);
  // Notes report repairs, and an orderly stop leaves nothing to repair.
  EXPECT_TRUE(reopened.notes.empty());
  SpoolPosition from = reopened.store->start();
  EXPECT_EQ(readAll(*reopened.store, from).size(), 101u);
}

TEST(SegmentStore, SettlingMovesTheCursorAndDeletesSettledSegments) {
  test::SpoolDir dir;
  // Declared outside the block because the position is compared again after the reopening. fifth
  // takes the position of the 31st record and seventh that of the 33rd.
  SpoolPosition fifth, seventh;
  {
    auto opened = SegmentStore::open(settingsFor(dir, 1 << 20, 1024));
    ASSERT_TRUE(opened.store) << opened.error;
    for (int n = 1; n <= 40; ++n) appendAll(*opened.store, n, n);  // one batch each: segments of ~1 KiB
    const auto filesBefore = segmentFiles(dir).size();
    // Delivery settled the first 30 and, beyond the 31st still in flight, the 33rd.
    SpoolPosition at = opened.store->start();
    std::vector<SpoolPosition> positions;
    for (;;) {
      auto r = opened.store->read(at);
      if (r.kind == SegmentStore::Read::Kind::end) break;
      // at is where the record itself begins, next is where reading goes on; settling needs the
      // former.
      positions.push_back(r.at);
      at = r.next;
    }
    // Must stop the test when it fails, as indexes 30 and 32 are used next.
    ASSERT_EQ(positions.size(), 40u);
    fifth = positions[30];
    seventh = positions[32];
    // The first argument is the oldest position not yet settled, and everything before it counts
    // as done; the list names single records settled after it.
    opened.store->settle(fifth, {seventh});
    ASSERT_EQ(opened.store->persistCursor(), 0);
    // Segments that lie wholly before the cursor are gone; the one holding the 31st record has to
    // stay.
    EXPECT_LT(segmentFiles(dir).size(), filesBefore);
  }
  {
    auto reopened = SegmentStore::open(settingsFor(dir, 1 << 20, 1024));
    ASSERT_TRUE(reopened.store) << reopened.error;
    // 40 records less the 30 before the cursor and the one settled beyond it.
    EXPECT_EQ(reopened.items, 9u);  // 31 to 40 but the 33rd
    SpoolPosition from = reopened.store->start();
    EXPECT_EQ(from, fifth);
    // The 31st is settled now; the 33rd stays settled although no reader has passed it yet.
    reopened.store->settle(reopened.store->read(from).next, {});
    // The settle above passes an empty list, yet the 33rd is not forgotten: entries add to those
    // already known, and the count of 8 after the next open shows they were written out again.
    ASSERT_EQ(reopened.store->persistCursor(), 0);
    // from still points at the 31st record, and reading goes by position, so that record comes
    // back although the cursor has passed it. The 33rd is skipped because it was settled singly.
    EXPECT_EQ(readAll(*reopened.store, from), (std::vector<int>{31, 32, 34, 35, 36, 37, 38, 39, 40}));
  }
  auto again = SegmentStore::open(settingsFor(dir, 1 << 20, 1024));
  ASSERT_TRUE(again.store) << again.error;
  EXPECT_EQ(again.items, 8u);
  SpoolPosition from = again.store->start();
  EXPECT_EQ(readAll(*again.store, from), (std::vector<int>{32, 34, 35, 36, 37, 38, 39, 40}));
}

TEST(SegmentStore, RecoveryCutsATornTailWithOneNote) {
  test::SpoolDir dir;
  {
    auto opened = SegmentStore::open(settingsFor(dir));
    ASSERT_TRUE(opened.store) << opened.error;
    appendAll(*opened.store, 1, 3);
  }
  // A crash while the third record was written: its last bytes never reached the disk.
  const fs::path seg = segmentFiles(dir).back();
  const auto size = fs::file_size(seg);
  // Ten bytes are less than one record, whose padding alone is 64, so the cut falls inside the
  // third and leaves the first two whole.
  fs::resize_file(seg, size - 10);

  auto opened = SegmentStore::open(settingsFor(dir));
  ASSERT_TRUE(opened.store) << opened.error;
  EXPECT_EQ(opened.items, 2u);
  ASSERT_EQ(opened.notes.size(), 1u);
  EXPECT_NE(opened.notes[0].find(seg.filename().string()), std::string::npos) << opened.notes[0];
  // The file itself is shortened to the end of the second record, so that new appends do not land
  // behind half a record.
  EXPECT_EQ(fs::file_size(seg), 2 * recordFor(1).size());
  SpoolPosition from = opened.store->start();
  EXPECT_EQ(readAll(*opened.store, from), (std::vector<int>{1, 2}));
}

// Unlike a torn tail, damage with a valid record behind it must not cut the file: recovery counts
// 2 items, leaves no note, and the reader finds the third record by searching on from the damage.
TEST(SegmentStore, DamageInTheMiddleIsPassedOverAndCountedOnce) {
  struct Case {
    const char* name;
    std::size_t offsetInSecond;  // where the byte changes, in the second record
  } cases[] = {{"its magic", 1}, {"its length", 5}, {"its body", 40}};
  for (const auto& c : cases) {
    test::SpoolDir dir;
    {
      auto opened = SegmentStore::open(settingsFor(dir));
      ASSERT_TRUE(opened.store) << opened.error;
      appendAll(*opened.store, 1, 3);
    }
    const fs::path seg = segmentFiles(dir).back();
    {
      std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(recordFor(1).size() + c.offsetInSecond));
      // At offset 5 this makes the little-endian length at least 0x7f00, 32512 bytes, far more
      // than the file holds. The record then looks like one still being written, and the third
      // must be found all the same.
      f.put('\x7f');
    }
    auto opened = SegmentStore::open(settingsFor(dir));
    ASSERT_TRUE(opened.store) << c.name << ": " << opened.error;
    EXPECT_EQ(opened.items, 2u) << c.name;
    EXPECT_TRUE(opened.notes.empty()) << c.name;
    SpoolPosition from = opened.store->start();
    // readAll adds to this rather than setting it, so it has to start at zero.
    std::uint64_t damaged = 0;
    EXPECT_EQ(readAll(*opened.store, from, &damaged), (std::vector<int>{1, 3})) << c.name;
    EXPECT_EQ(damaged, 1u) << c.name;
  }
}

TEST(SegmentStore, TheByteBoundRefusesWhatDoesNotFit) {
  test::SpoolDir dir;
  const std::size_t one = recordFor(1).size();
  // Room for exactly three records: the third fills the bound to the last byte and is still
  // accepted, the fourth is refused.
  auto opened = SegmentStore::open(settingsFor(dir, 3 * one));
  ASSERT_TRUE(opened.store) << opened.error;
  appendAll(*opened.store, 1, 3);
  int error = 0;
  EXPECT_EQ(opened.store->append(recordFor(4), error), SegmentStore::Append::full);
  // A refused append leaves the byte count as it was.
  EXPECT_EQ(opened.store->bytes(), 3 * one);
}

TEST(SegmentStore, ASecondOpenOfTheDirectoryIsRefused) {
  test::SpoolDir dir;
  auto first = SegmentStore::open(settingsFor(dir));
  ASSERT_TRUE(first.store) << first.error;
  // Refused although both opens come from this same process, so the lock belongs to the open store
  // and not to the process.
  auto second = SegmentStore::open(settingsFor(dir));
  EXPECT_FALSE(second.store);
  EXPECT_EQ(second.error, "spool directory " + dir.path() + " is in use by another process");
  // Destroying the store releases the lock; the directory can then be opened again at once.
  first.store.reset();
  EXPECT_TRUE(SegmentStore::open(settingsFor(dir)).store);
}

TEST(SegmentStore, ADirectoryThatCannotBeMadeIsNamed) {
  // Permission bits do not stop root, so the open would succeed and the test would fail for no
  // fault of the store.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  test::SpoolDir dir;
  fs::create_directories(dir.root() + "/ro");
  // Readable and searchable but not writable: the path can be looked up, but creating spool inside
  // it fails.
  fs::permissions(dir.root() + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  SpoolSettings s;
  s.directory = dir.root() + "/ro/spool";
  auto opened = SegmentStore::open(s);
  EXPECT_FALSE(opened.store);
  EXPECT_NE(opened.error.find(s.directory), std::string::npos) << opened.error;
  fs::permissions(dir.root() + "/ro", fs::perms::owner_all);
}

TEST(SegmentStore, APathThatIsAFileIsRefused) {
  test::SpoolDir dir;
  // The temporary stream is closed at the end of this statement, so a regular file already stands
  // at the spool's path when open runs.
  std::ofstream(dir.path()) << "x";
  auto opened = SegmentStore::open(settingsFor(dir));
  EXPECT_FALSE(opened.store);
  EXPECT_NE(opened.error.find(dir.path()), std::string::npos) << opened.error;
}

}  // namespace
}  // namespace orvane
