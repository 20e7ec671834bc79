// How far the receiver may acknowledge, step by step.
#include "quorvel_api/ack_limit.hpp"

#include <gtest/gtest.h>

namespace quorvel_api {
namespace {

using quorvel_transport::FrameType;
using quorvel_transport::LinkFrame;

LinkFrame ack_of(std::uint32_t ack, FrameType type = FrameType::Ack) {
  LinkFrame f;
  f.frame_type = type;
  f.ack = ack;
  return f;
}

TEST(AckLimit, WithoutASnapshotEverythingInOrderMayBeAcknowledged) {
  AckLimit acks(false, 10);
  EXPECT_EQ(acks.limit(10), 10u);
  EXPECT_EQ(acks.limit(600), 600u);
  acks.moved(3);
  EXPECT_EQ(acks.limit(700), 700u);
}

// One stream of events, the limit checked after each: the further of the last completed save
// and what was handed on, never past the receive window's base.
TEST(AckLimit, GoesToTheFurtherOfTheLastSaveAndWhatWasHandedOn) {
  AckLimit acks(true, 100);
  EXPECT_EQ(acks.limit(100), 100u);
  EXPECT_EQ(acks.limit(150), 100u) << "taken in, held, nothing saved";
  const auto at_150 = acks.taken(150);
  EXPECT_EQ(acks.limit(180), 100u) << "a save under way allows nothing yet";
  acks.saved(at_150);
  EXPECT_EQ(acks.limit(180), 150u);
  acks.released(180);
  EXPECT_EQ(acks.limit(180), 180u) << "handed on in full";
  EXPECT_EQ(acks.limit(200), 180u) << "what came after is held again";
  acks.released(170);
  EXPECT_EQ(acks.limit(200), 180u) << "a handed-on payload stays handed on";
  // A save taken before the hand-on completes after it: the further one stays.
  acks.saved(at_150);
  EXPECT_EQ(acks.limit(200), 180u);
  acks.saved(acks.taken(200));
  EXPECT_EQ(acks.limit(200), 200u);
}

TEST(AckLimit, CountsInSerialOrderAcrossTheWrap) {
  AckLimit acks(true, 0xFFFFFFF0u);
  acks.released(0xFFFFFFF8u);
  EXPECT_EQ(acks.limit(0x00000010u), 0xFFFFFFF8u);
  acks.saved(acks.taken(0x00000004u));
  EXPECT_EQ(acks.limit(0x00000010u), 0x00000004u);
  acks.released(0x00000010u);
  EXPECT_EQ(acks.limit(0x00000010u), 0x00000010u);
}

// After a restarted peer's numbers moved the window: the peer's oldest unacknowledged number
// until a save taken after the move holds it; what was handed on before the move says nothing.
TEST(AckLimit, AMovedWindowAllowsThePeersSendBaseUntilASaveHoldsTheMove) {
  AckLimit acks(true, 500);
  acks.released(500);
  const auto before_move = acks.taken(500);
  acks.moved(1000);
  EXPECT_EQ(acks.limit(1200), 1000u);
  acks.saved(before_move);
  EXPECT_EQ(acks.limit(1200), 1000u) << "a save from before the move does not hold it";
  EXPECT_TRUE(acks.move_unsaved());
  acks.released(1200);
  EXPECT_EQ(acks.limit(1200), 1200u) << "all taken since the move was handed on";
  acks.saved(acks.taken(1100));
  EXPECT_FALSE(acks.move_unsaved());
  EXPECT_EQ(acks.limit(1300), 1200u);

  // A move back below what was released and saved: only the peer's send base.
  AckLimit back(true, 1500);
  back.released(1500);
  back.moved(1100);
  EXPECT_EQ(back.limit(1200), 1100u);
}

TEST(AckLimit, APureAckLoweredToWhatWasSentIsARepeatAndARaisedLimitIsNews) {
  AckLimit acks(true, 100);
  EXPECT_TRUE(acks.news(100)) << "nothing sent yet";
  acks.sent(ack_of(100));
  EXPECT_FALSE(acks.news(120));
  EXPECT_TRUE(acks.repeats_last(ack_of(120), 120));
  EXPECT_FALSE(acks.repeats_last(ack_of(100), 120)) << "not lowered: not held back";
  acks.released(120);
  EXPECT_TRUE(acks.news(120));
  EXPECT_FALSE(acks.repeats_last(ack_of(120), 120));
  // Frames that acknowledge nothing leave what was sent alone.
  acks.sent(ack_of(5, FrameType::Nack));
  EXPECT_TRUE(acks.news(120));
  acks.sent(ack_of(120, FrameType::Data));
  EXPECT_FALSE(acks.news(120));
  acks.forget_sent();
  EXPECT_TRUE(acks.news(120));
}

}  // namespace
}  // namespace quorvel_api
