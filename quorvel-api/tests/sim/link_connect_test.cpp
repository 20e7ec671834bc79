// LinkManager::connect against a scripted peer.
#include <chrono>
#include <optional>

#include "link_peer.hpp"

namespace quorvel_api_test {
namespace {

using quorvel_transport::HANDSHAKE_SYNC_FLAG;
using LinkConnect = ScriptedPeer;

void expect_failed_connect(LinkManager& link) {
  EXPECT_TRUE(link.state.is<LinkState::Disconnected>());
  EXPECT_EQ(link.session.state, SessionState::Reset);
  EXPECT_EQ(link.attempt(), 0u);
  EXPECT_FALSE(link.reconnect_timer());
}

TEST_F(LinkConnect, ALinkThatNeverComesUpTimesOutWithoutASyn) {
  open();
  sim.set_link("a", false);
  const Instant start = link->now();
  auto r = link->connect(1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "timeout");
  EXPECT_GE(link->now() - start, 1s);
  EXPECT_LT(link->now() - start, 1200ms);
  EXPECT_TRUE(sent().empty());
  expect_failed_connect(*link);
}

TEST_F(LinkConnect, APeerThatNeverAnswersGetsASynEvery500ms) {
  open();
  const Instant start = link->now();
  auto r = link->connect(2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "timeout");
  EXPECT_LT(link->now() - start, 2200ms);
  const auto frames = sent();
  EXPECT_GE(frames.size(), 4u);  // at 0, 500, 1000, 1500 ms and perhaps just before 2000
  EXPECT_LE(frames.size(), 5u);
  for (const auto& f : frames)
    EXPECT_EQ(f, (LinkFrame{FrameType::Syn, 0, 0, 0, link->session.session_id, 64, {}}));
  expect_failed_connect(*link);
  EXPECT_FALSE(snapshot_files_exist());
}

TEST_F(LinkConnect, ASynAckFromThePeerCompletesTheHandshake) {
  open();
  // Something to send again: the restored timers must be re-armed at the handshake.
  link->session.send_window.push({1, 2, 3}, link->now());
  quorvel_transport::Session peer(true, PEER_ID, link->now());
  inject(build_syn_ack(peer));

  ASSERT_TRUE(link->connect(2s));
  EXPECT_EQ(link->state, (LinkState::Connected{rtt_ms_of(link->session.srtt)}));
  EXPECT_EQ(link->session.state, SessionState::Established);
  EXPECT_EQ(link->session.remote_session_id, PEER_ID);
  EXPECT_EQ(link->session.timers.timers.size(), 1u);

  const auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].frame_type, FrameType::Syn);
  EXPECT_EQ(frames[1].frame_type, FrameType::Ack);
  EXPECT_TRUE(frames[1].flags & HANDSHAKE_SYNC_FLAG) << "the handshake ACK carries our numbers";
  // A peer session we never settled with gets what is unacknowledged at once.
  EXPECT_EQ(frames[2].frame_type, FrameType::Data);
  EXPECT_EQ(frames[2].seq, link->session.send_window.base);

  auto saved = quorvel_transport::load_snapshot(path);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->remote_session_id, PEER_ID);
  EXPECT_EQ((*saved)->pending_data.size(), 1u);
}

// What is lost first after a reconnect is sent again within the time-out floor, not after the
// wait for an unknown peer; a SYN that went twice is timed from its last copy.
TEST_F(LinkConnect, TheHandshakesRoundTripIsTheFirstSample) {
  const struct {
    const char* name;
    std::chrono::milliseconds answer_after;
  } cases[] = {
      {"answered at once", 0ms},
      {"answered after a repeat", 700ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    link->session.send_window.push({1}, link->now());
    quorvel_transport::Session peer(true, PEER_ID, link->now());
    const Instant start = link->now();
    std::optional<Instant> answered;
    const auto answer = [&] {
      if (!answered && link->now() - start >= c.answer_after) {
        inject(build_syn_ack(peer));
        answered = link->now();
      }
      return true;
    };
    answer();
    ASSERT_TRUE(link->connect(3s, answer));
    EXPECT_TRUE(link->session.has_rtt_sample);
    // When the answer went in, as late as a busy machine makes it: timed from the first SYN,
    // the sample would span the whole wait.
    const double waited = std::chrono::duration<double, std::milli>(*answered - start).count();
    if (c.answer_after > 0ms) {
      EXPECT_LT(link->session.srtt, waited - 400) << "timed from the repeat at 500 ms";
    }
    const auto timeout = link->session.retransmit_timeout();
    EXPECT_EQ(timeout, link->session.rto);
    if (c.answer_after == 0ms) {
      EXPECT_EQ(timeout, quorvel_transport::Session::MIN_RTO);
    }
    ASSERT_EQ(link->session.timers.timers.size(), 1u);
    EXPECT_LE(link->session.timers.timers[0].deadline - link->now(), timeout);
  }
}

TEST_F(LinkConnect, WhileSynReceivedTheSynAckIsRepeatedWithTheSyncNumbers) {
  open();
  inject(from_peer(FrameType::Syn, 0, 0));
  auto r = link->connect(1200ms);
  ASSERT_FALSE(r);
  const auto frames = sent();
  ASSERT_GE(frames.size(), 4u);  // SYN, the session's SYN-ACK, repeats at 500 and 1000 ms
  EXPECT_EQ(frames[0].frame_type, FrameType::Syn);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].frame_type, FrameType::SynAck);
    EXPECT_EQ(frames[i].ack, 1u);
    EXPECT_EQ(frames[i].window, 512);
    EXPECT_EQ(quorvel_transport::read_handshake_sync(frames[i]),
              (quorvel_transport::HandshakeSync{0, 0, 0}));
  }
  expect_failed_connect(*link);
}

TEST_F(LinkConnect, TransferFailuresEndTheConnect) {
  struct Row {
    usbsim::TransferKind kind;
    const char* text;
  };
  const Row rows[] = {
      {usbsim::TransferKind::BulkOut, "RTL8152B chip error: USB error: bulk transfer failed: "},
      {usbsim::TransferKind::BulkIn, "RTL8152B chip error: USB error: bulk transfer failed: "},
      {usbsim::TransferKind::ControlIn, "RTL8152B chip error: "},  // the link query
  };
  for (const Row& row : rows) {
    open();
    sim.add_fault("a", {row.kind, 1, 1, -1});
    auto r = link->connect(2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()).rfind(row.text, 0), 0u) << to_string(r.error());
    expect_failed_connect(*link);
    sim.clear_faults("a");
    sent();
  }
}

}  // namespace
}  // namespace quorvel_api_test
