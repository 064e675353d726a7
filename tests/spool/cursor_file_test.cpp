#include "spool/cursor_file.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(CursorFile, SlotRoundTripAndTheNewerValidSlotWins) {
  CursorState a{7, {3, 4096}, {{3, 5000}, {4, 12}}};
  const std::string slot = encodeCursorSlot(a);
  ASSERT_EQ(slot.size(), kCursorSlotSize);
  auto back = decodeCursorSlot(slot);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 7u);
  EXPECT_EQ(back->cursor, a.cursor);
  EXPECT_EQ(back->settledBeyond, a.settledBeyond);

  CursorState b{8, {4, 100}, {}};
  EXPECT_EQ(currentCursor(slot + encodeCursorSlot(b))->sequence, 8u);
  EXPECT_EQ(currentCursor(encodeCursorSlot(b) + slot)->sequence, 8u);
  // A torn write of the newer slot leaves the older one.
  std::string torn = encodeCursorSlot(b);
  torn[20] = static_cast<char>(torn[20] ^ 1);
  EXPECT_EQ(currentCursor(slot + torn)->sequence, 7u);
  EXPECT_FALSE(currentCursor(""));
  EXPECT_FALSE(currentCursor(std::string(2 * kCursorSlotSize, '\0')));
}

TEST(CursorFile, RefusesSettledEntriesThatAreNotBeyondTheCursor) {
  CursorState s{1, {3, 4096}, {{3, 4096}}};
  EXPECT_FALSE(decodeCursorSlot(encodeCursorSlot(s)));
  // More entries than a slot holds: the rest is left out, the slot stays valid.
  CursorState many{1, {1, 0}, {}};
  for (std::uint64_t i = 1; i <= kCursorMaxSettled + 5; ++i) many.settledBeyond.push_back({1, i});
  auto back = decodeCursorSlot(encodeCursorSlot(many));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->settledBeyond.size(), kCursorMaxSettled);
}

}  // namespace
}  // namespace orvane
