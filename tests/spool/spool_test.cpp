// The spool's thread: records from many threads made durable in group commits, each caller
// told only after its commit.
#include "spool/spool.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "metrics/spool_stats.h"
#include "spool/record.h"
#include "spool_dir.h"

namespace orvane {
namespace {

// Only spooledAtMs depends on n, so a record that add() hands back can be compared with a second
// call for the same number.
std::string recordFor(int n) {
  SpooledItem item;
  item.spooledAtMs = n;
  item.method = "POST";
  item.body = "{}";
  return encodeRecord(item);
}

// The segment size is derived from maxBytes, so a test that shrinks the spool gets segments to
// match. ASSERT_TRUE needs a function returning void, so a failed open is reported with
// EXPECT_TRUE and a null pointer goes back to the caller.
std::unique_ptr<Spool> openSpool(const test::SpoolDir& dir, std::uint64_t maxBytes = 1 << 20) {
  SpoolSettings s;
  s.directory = dir.path();
  s.maxBytes = maxBytes;
  s.segmentBytes = segmentBytesFor(maxBytes);
  std::string error;
  auto spool = Spool::open(s, error);
  EXPECT_TRUE(spool) << error;
  return spool;
}

TEST(Spool, WhatArrivesDuringACommitSharesTheNext) {
  test::SpoolDir dir;
  auto spool = openSpool(dir);
  // The counters do not start at zero for each test, so they are compared as differences.
  const auto commitsBefore = spoolStats().commits.load();
  // Everything handed over before the thread runs is one batch: one fdatasync for all.
  std::vector<std::future<std::tuple<SpoolAdd, std::string>>> added;
  for (int i = 0; i < 100; ++i) added.push_back(spool->add(recordFor(i), boost::asio::use_future));
  spool->run();
  for (auto& f : added) EXPECT_EQ(std::get<0>(f.get()), SpoolAdd::spooled);
  EXPECT_EQ(spoolStats().commits.load() - commitsBefore, 1u);
  // The spool is stopped and destroyed before the store opens the same directory, so the count
  // below comes from the files alone.
  spool->stop(std::chrono::milliseconds(0));
  spool.reset();

  auto reopened = SegmentStore::open(SpoolSettings{dir.path(), 1 << 20, std::chrono::hours(1), 1 << 20});
  ASSERT_TRUE(reopened.store) << reopened.error;
  EXPECT_EQ(reopened.items, 100u);
}

TEST(Spool, ManyThreadsAtOnce) {
  test::SpoolDir dir;
  auto spool = openSpool(dir);
  spool->run();
  const auto commitsBefore = spoolStats().commits.load();
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> spooled{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The numbers do not overlap: thread 0 adds 0 to 199, thread 7 adds 1400 to 1599. Waiting
        // on each future before the next add leaves at most eight records in flight.
        auto [added, back] = spool->add(recordFor(t * kEach + i), boost::asio::use_future).get();
        if (added == SpoolAdd::spooled && back.empty()) ++spooled;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(spooled.load(), kThreads * kEach);
  // How many records share a commit depends on timing, so only the upper bound is fixed: 1600
  // records need no more than 1600 commits.
  EXPECT_LE(spoolStats().commits.load() - commitsBefore, static_cast<std::uint64_t>(kThreads * kEach));
  spool->stop(std::chrono::milliseconds(0));
  spool.reset();
  auto reopened = SegmentStore::open(SpoolSettings{dir.path(), 1 << 20, std::chrono::hours(1), 1 << 20});
  ASSERT_TRUE(reopened.store) << reopened.error;
  EXPECT_EQ(reopened.items, static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(Spool, AFullSpoolAndAStoppedOneTakeNothing) {
  test::SpoolDir dir;
  // The limit is twice the size of one encoded record, so records 1 and 2 fill the spool and
  // record 3 has no room.
  auto spool = openSpool(dir, 2 * recordFor(0).size());
  spool->run();
  EXPECT_EQ(spool->add(recordFor(1), boost::asio::use_future).get(),
            std::make_tuple(SpoolAdd::spooled, std::string()));
  EXPECT_EQ(std::get<0>(spool->add(recordFor(2), boost::asio::use_future).get()), SpoolAdd::spooled);
  const auto fullBefore = spoolStats().refused[static_cast<std::size_t>(SpoolRefusal::full)].load();
  // What was not taken comes back whole.
  EXPECT_EQ(spool->add(recordFor(3), boost::asio::use_future).get(),
            std::make_tuple(SpoolAdd::full, recordFor(3)));
  EXPECT_EQ(spoolStats().refused[static_cast<std::size_t>(SpoolRefusal::full)].load() - fullBefore, 1u);
  spool->stop(std::chrono::milliseconds(0));
  // An add after stop() still completes its future, so a late caller gets its record back instead
  // of waiting forever.
  EXPECT_EQ(spool->add(recordFor(4), boost::asio::use_future).get(),
            std::make_tuple(SpoolAdd::stopped, recordFor(4)));
}

}  // namespace
}  // namespace orvane
