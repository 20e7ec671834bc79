// The link manager's rules that need no adapter.
#include "quorvel_api/link_rules.hpp"

#include <gtest/gtest.h>

namespace quorvel_api {
namespace {

using quorvel_transport::FrameType;
using quorvel_transport::LinkFrame;
using quorvel_transport::Session;
using quorvel_transport::SessionState;
using Bytes = std::vector<std::uint8_t>;

// Every session and every send here uses this one default instant.
const quorvel_transport::Instant T0{};

TEST(HandshakeFrames, SynSynAckAndFinCarryWhatThePeerNeeds) {
  Session s(false, 0xA1B2C3D4, T0);
  s.send_window = quorvel_transport::SendWindow(40);
  s.recv_window = quorvel_transport::RecvWindow(7);
  ASSERT_TRUE(s.recv_window.insert(9, {1}));

  // The SYN carries only the session id and a window of 64, whatever windows the session holds;
  // its seq, ack and payload are empty.
  const LinkFrame syn = build_syn(s);
  EXPECT_EQ(syn, (LinkFrame{FrameType::Syn, 0, 0, 0, 0xA1B2C3D4, 64, {}}));

  const LinkFrame syn_ack = build_syn_ack(s);
  EXPECT_EQ(syn_ack.frame_type, FrameType::SynAck);
  EXPECT_EQ(syn_ack.seq, 0u);
  EXPECT_EQ(syn_ack.ack, 1u);
  EXPECT_EQ(syn_ack.window, 511);
  EXPECT_EQ(syn_ack.session_id, 0xA1B2C3D4);
  // The SYN-ACK's sync numbers repeat the 40 given to the send window, twice, and the 7 given to
  // the receive window.
  EXPECT_EQ(quorvel_transport::read_handshake_sync(syn_ack),
            (quorvel_transport::HandshakeSync{40, 40, 7}));

  // The FIN carries only its type and the session id, with window 0.
  EXPECT_EQ(build_fin(s), (LinkFrame{FrameType::Fin, 0, 0, 0, 0xA1B2C3D4, 0, {}}));
}

// lower_ack pulls the ack of a Data, Ack, Fin or Heartbeat frame back to the base when it is
// ahead, comparing in wrapping sequence order, so ack 2 counts as ahead of base 0xFFFFFFF0.
// SynAck, Syn, Nack and Reset keep their ack even when it is ahead. The return value is true
// exactly when the ack changed.
TEST(LowerAck, OnlyAcknowledgingFramesAheadOfTheBaseAreLowered) {
  struct Row {
    FrameType type;
    std::uint32_t ack, base, after;
  };
  const Row rows[] = {
      {FrameType::Data, 12, 10, 10},
      {FrameType::Ack, 12, 10, 10},
      {FrameType::Fin, 12, 10, 10},
      {FrameType::Heartbeat, 12, 10, 10},
      {FrameType::Ack, 10, 10, 10},
      {FrameType::Ack, 8, 10, 8},                   // behind: stays
      {FrameType::Ack, 2, 0xFFFFFFF0, 0xFFFFFFF0},  // ahead across the wrap
      {FrameType::Ack, 0xFFFFFFF0, 2, 0xFFFFFFF0},  // behind across the wrap
      {FrameType::SynAck, 1, 0, 1},
      {FrameType::Syn, 5, 0, 5},
      {FrameType::Nack, 12, 10, 12},
      {FrameType::Reset, 12, 10, 12},
  };
  for (const Row& r : rows) {
    // The other fields are fixed so that, once ack is restored, comparing whole frames shows
    // nothing else was touched.
    LinkFrame f{r.type, 0, 3, r.ack, 9, 77, {1, 2}};
    const LinkFrame before = f;
    EXPECT_EQ(lower_ack(f, r.base), r.after != r.ack) << to_string(r.type) << " " << r.ack;
    EXPECT_EQ(f.ack, r.after) << to_string(r.type) << " " << r.ack;
    f.ack = before.ack;
    EXPECT_EQ(f, before) << "only ack changes";
  }
}

// A pure ACK is an Ack frame with an empty payload. Only the last one survives, and every other
// frame keeps its place, so ack(2) stays between the two data frames.
TEST(DropSupersededAcks, KeepsTheLastPureAckAndEverythingElseInOrder) {
  const auto ack = [](std::uint32_t n, Bytes payload = {}) {
    return LinkFrame{FrameType::Ack, 0, 0, n, 1, 0, std::move(payload)};
  };
  const auto data = [](std::uint32_t seq) {
    return LinkFrame{FrameType::Data, 0, seq, 0, 1, 0, {9}};
  };
  struct Row {
    std::vector<LinkFrame> in, out;
  };
  const Row rows[] = {
      {{}, {}},
      {{ack(1)}, {ack(1)}},
      {{ack(1), ack(2), ack(3)}, {ack(3)}},
      {{ack(1), data(5), ack(2), data(6)}, {data(5), ack(2), data(6)}},
      // A handshake ACK carries the sync numbers: not a pure ACK.
      {{ack(1, Bytes(12, 0)), ack(2), ack(3)}, {ack(1, Bytes(12, 0)), ack(3)}},
  };
  for (const Row& r : rows) {
    auto frames = r.in;
    drop_superseded_acks(frames);
    EXPECT_EQ(frames, r.out) << r.in.size();
  }
}

// Forty one-byte entries are queued with payloads 0 to 39, yet the snapshot keeps only the oldest
// MAX_PENDING_ENTRIES, ending at payload 31.
TEST(SnapshotOf, ListsTheOldestPendingEntriesAndNumbersOnAfterThem) {
  Session s(false, 1, T0);
  s.state = SessionState::Established;
  s.remote_session_id = 2;
  for (std::uint8_t i = 0; i < 40; ++i) ASSERT_TRUE(s.send_data({i}, T0)) << int{i};
  const auto snap = snapshot_of(s, {}, std::nullopt);
  ASSERT_EQ(snap.pending_data.size(), quorvel_transport::MAX_PENDING_ENTRIES);
  EXPECT_EQ(snap.pending_data.back().data, Bytes{31});
  // last_sent_seq follows the last listed entry rather than the fortieth one sent, so numbering
  // resumes right after what the snapshot holds.
  EXPECT_EQ(snap.last_sent_seq, snap.pending_data.back().seq + 1);
  EXPECT_TRUE(quorvel_transport::validate_snapshot(snap));
}

TEST(SnapshotOf, RecordsSessionNumbersWindowQueueAndSlot) {
  Session s(true, 0x11, T0);
  s.remote_session_id = s.numbered_with = 0x22;
  s.state = SessionState::Established;
  s.send_window = quorvel_transport::SendWindow(100);
  s.recv_window = quorvel_transport::RecvWindow(50);
  ASSERT_TRUE(s.send_data({1, 2}, T0));
  ASSERT_TRUE(s.send_data({3}, T0));
  const std::deque<Bytes> queue{{7}, {8, 9}};
  const auto snap = snapshot_of(s, queue, Bytes{5, 5});
  // The expected snapshot holds local id 0x11 and peer id 0x22; next sequence 102, after entries
  // 100 and 101 from a send window started at 100; the receive window's 50; the pending entries;
  // the queue; and the inflight bytes.
  EXPECT_EQ(snap,
            (quorvel_transport::SessionSnapshot{
                0x11, 0x22, 102, 50, {{100, {1, 2}}, {101, {3}}}, {{7}, {8, 9}}, Bytes{5, 5}}));
  // With no inflight argument, the snapshot has no inflight data.
  EXPECT_FALSE(snapshot_of(s, {}, std::nullopt).inflight_data);
  // A new peer session's SYN came, its handshake not done: the numbers are still the old peer's.
  s.remote_session_id = 0x33;
  // The peer id comes from numbered_with, which still holds 0x22.
  EXPECT_EQ(snapshot_of(s, {}, std::nullopt).remote_session_id, 0x22u);
}

}  // namespace
}  // namespace quorvel_api
