/*
 * Drives one Session by hand, frame by frame and tick by tick on a fixed clock, and checks its
 * answers, state and counters. Start states are reached through handle_frame with the frames a
 * peer would send, so each test begins from real transitions. The cases cover admission by session
 * id and the handshake, acknowledgement and storage of data, and the congestion and peer windows.
 * They also cover fast retransmit, round-trip sampling and the retransmit time-out with its
 * back-off and undo, NACK pacing and memory, heartbeats, resynchronisation with a restored peer,
 * and the restore, reset, resume and rearm calls.
 */
#include "quorvel_transport/session.hpp"

#include <gtest/gtest.h>

#include "quorvel_testing/log_capture.hpp"

namespace quorvel_transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An hour past the clock's zero, so times before T0 stay representable.
const Instant T0 = Instant{} + std::chrono::hours(1);
constexpr std::uint32_t OWN = 0x11;
constexpr std::uint32_t PEER = 0x1A2B;
// A session id that is neither ours nor the peer's, used as a foreign or new peer session.
constexpr std::uint32_t OTHER = 0x33;
// The trace message logged when admission refuses a frame; tests match it alone and in its
// formatted form.
const char* const IGNORED = "Ignoring frame with mismatched or invalid session_id";

// Defaults give a window of 512 and an empty payload; the id passed is the sender's, so tests pass
// PEER or OTHER here, not OWN.
LinkFrame frame(FrameType type, std::uint32_t id, std::uint32_t seq = 0, std::uint32_t ack = 0,
                std::uint16_t window = 512, Bytes payload = {}) {
  return LinkFrame{type, 0, seq, ack, id, window, std::move(payload)};
}

// A SYN-ACK with ack 1 from PEER moves SynSent to Established as a real handshake would, leaving
// remote_session_id at PEER.
Session established(bool accept = false) {
  Session s(accept, OWN, T0);
  s.state = SessionState::SynSent;
  s.handle_frame(frame(FrameType::SynAck, PEER, 0, 1), T0);
  EXPECT_EQ(s.state, SessionState::Established);
  return s;
}

std::vector<FrameType> types(const std::vector<LinkFrame>& frames) {
  std::vector<FrameType> out;
  for (const auto& f : frames) out.push_back(f.frame_type);
  return out;
}

// tick adds heartbeats by elapsed time; tests that look only at data drop them.
std::vector<LinkFrame> without_heartbeats(std::vector<LinkFrame> frames) {
  std::erase_if(frames, [](const LinkFrame& f) { return f.frame_type == FrameType::Heartbeat; });
  return frames;
}

// When the window refuses a payload, the ASSERT ends this helper rather than the calling test;
// payload i is the byte i.
void send(Session& s, int count, Instant now = T0) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(s.send_data({static_cast<std::uint8_t>(i)}, now));
}

enum class Start { Closed, SynSent, SynReceived, Established, EstablishedAccepting, Reset };

// Reset is reached by a Reset frame after an established handshake, and SynReceived by the peer's
// SYN on a closed session; only EstablishedAccepting sets accept_new_session.
Session in_state(Start start) {
  Session s(start == Start::EstablishedAccepting, OWN, T0);
  switch (start) {
    case Start::Closed:
      break;
    case Start::SynSent:
      s.state = SessionState::SynSent;
      break;
    case Start::SynReceived:
      s.handle_frame(frame(FrameType::Syn, PEER), T0);
      break;
    case Start::Established:
    case Start::EstablishedAccepting:
      s.state = SessionState::SynSent;
      s.handle_frame(frame(FrameType::SynAck, PEER, 0, 1), T0);
      break;
    case Start::Reset:
      s.state = SessionState::SynSent;
      s.handle_frame(frame(FrameType::SynAck, PEER, 0, 1), T0);
      s.handle_frame(frame(FrameType::Reset, PEER), T0);
      break;
  }
  return s;
}

TEST(Session, AdmissionAndHandshakeTransitions) {
  using enum FrameType;
  using S = SessionState;
  struct Case {
    Start start;
    FrameType type;
    std::uint32_t id;
    std::vector<FrameType> answers;
    SessionState after;
    bool ignored;  // logged as not admitted
  };
  // Rows read as start state, frame type, sender id, expected answers, state after, and whether
  // admission logged a refusal. Ids 0 and OWN are refused, and once PEER is known only its frames
  // are followed. A SYN from OTHER is taken only when accepting or after Reset.
  const Case cases[] = {
      {Start::Closed, Syn, PEER, {SynAck}, S::SynReceived, false},
      {Start::Closed, Syn, 0, {}, S::Closed, true},
      {Start::Closed, Syn, OWN, {}, S::Closed, true},
      {Start::Closed, SynAck, PEER, {}, S::Closed, true},
      {Start::Closed, Data, PEER, {}, S::Closed, true},
      {Start::SynSent, SynAck, PEER, {Ack}, S::Established, false},
      {Start::SynSent, Syn, PEER, {SynAck}, S::SynReceived, false},
      {Start::SynSent, SynAck, 0, {}, S::SynSent, true},
      {Start::SynSent, Ack, PEER, {}, S::SynSent, true},
      {Start::SynSent, Data, PEER, {}, S::SynSent, true},
      {Start::SynSent, Heartbeat, PEER, {}, S::SynSent, true},
      {Start::SynReceived, Ack, PEER, {}, S::Established, false},
      {Start::SynReceived, Syn, PEER, {SynAck}, S::SynReceived, false},
      {Start::SynReceived, SynAck, PEER, {Ack}, S::Established, false},
      {Start::SynReceived, Reset, PEER, {}, S::Reset, false},
      {Start::SynReceived, Ack, OTHER, {}, S::SynReceived, true},
      {Start::SynReceived, Data, PEER, {}, S::SynReceived, true},
      {Start::SynReceived, Fin, PEER, {}, S::SynReceived, true},
      {Start::SynReceived, Heartbeat, PEER, {}, S::SynReceived, true},
      {Start::SynReceived, Nack, PEER, {}, S::SynReceived, true},
      {Start::Established, Heartbeat, PEER, {Ack}, S::Established, false},
      {Start::Established, SynAck, PEER, {Ack}, S::Established, false},
      {Start::Established, Fin, PEER, {Ack}, S::Reset, false},
      {Start::Established, Reset, PEER, {}, S::Reset, false},
      {Start::Established, Syn, PEER, {SynAck}, S::Established, false},
      {Start::Established, Syn, OTHER, {}, S::Established, true},
      {Start::Established, Data, OTHER, {}, S::Established, true},
      {Start::EstablishedAccepting, Syn, OTHER, {SynAck}, S::SynReceived, false},
      {Start::EstablishedAccepting, Syn, PEER, {SynAck}, S::Established, false},
      {Start::EstablishedAccepting, Syn, 0, {}, S::Established, true},
      {Start::Reset, Syn, OTHER, {SynAck}, S::SynReceived, false},
      {Start::Reset, Ack, PEER, {}, S::Reset, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("start {} frame {} id {:x}", static_cast<int>(c.start), c.type, c.id));
    quorvel_testing::LogCapture log;
    auto s = in_state(c.start);
    // Kept to check both the id named in the refusal message and that a refused frame leaves it
    // unchanged.
    const auto remote_before = s.remote_session_id;
    const auto out = s.handle_frame(frame(c.type, c.id), T0 + 1ms);
    EXPECT_EQ(types(out), c.answers);
    EXPECT_EQ(s.state, c.after);
    EXPECT_EQ(log.contains(spdlog::level::trace, IGNORED), c.ignored);
    if (c.ignored) {
      EXPECT_TRUE(
          log.contains(fmt::format("{}: {:08x} (expected {:08x})", IGNORED, c.id, remote_before)));
      EXPECT_EQ(s.remote_session_id, remote_before);
    } else if (c.after == SessionState::SynReceived || c.after == SessionState::Established) {
      // An admitted handshake frame records its sender as the remote session.
      EXPECT_EQ(s.remote_session_id, c.id);
    }
    // Answers carry our own id, whatever id the frame had.
    for (const auto& f : out) EXPECT_EQ(f.session_id, OWN);
  }
}

TEST(Session, HandshakeFrames) {
  Session s(false, OWN, T0);
  const auto out = s.handle_frame(frame(FrameType::Syn, PEER), T0);
  ASSERT_EQ(out.size(), 1u);
  const auto& syn_ack = out[0];
  EXPECT_EQ(syn_ack.seq, 0u);
  EXPECT_EQ(syn_ack.ack, 1u);
  EXPECT_EQ(syn_ack.window, 512);
  // A fresh session has sent and received nothing, so its sync is all zeros.
  EXPECT_EQ(read_handshake_sync(syn_ack), (HandshakeSync{0, 0, 0}));

  // The advertised window is clamped to 1 through 512: 0 becomes 1 and 9000 becomes 512.
  const std::pair<std::uint16_t, std::uint16_t> windows[] = {
      {0, 1}, {1, 1}, {300, 300}, {9000, 512}};
  for (const auto& [advertised, expected] : windows) {
    Session t(false, OWN, T0);
    t.state = SessionState::SynSent;
    const auto answer = t.handle_frame(frame(FrameType::SynAck, PEER, 0, 1, advertised), T0);
    EXPECT_EQ(types(answer), std::vector<FrameType>{FrameType::Ack});
    EXPECT_EQ(t.send_window.peer_window, expected) << advertised;
    // flags 0 is what the answer to a SYN-ACK without a sync must carry.
    EXPECT_EQ(answer[0].flags, 0) << "a SYN-ACK without sync gets the plain ACK";
  }
}

TEST(Session, NothingFlowsBeforeEstablished) {
  // Outside Established nothing is taken for sending, and tick emits nothing, not even a
  // heartbeat, ten seconds on.
  for (const Start start : {Start::Closed, Start::SynSent, Start::SynReceived, Start::Reset}) {
    auto s = in_state(start);
    EXPECT_FALSE(s.send_data({1, 2, 3}, T0));
    EXPECT_TRUE(s.tick(T0 + 10s).empty());
    EXPECT_TRUE(s.send_window.entries.empty());
  }
}

TEST(Session, DataIsAcknowledgedWhetherStoredOrNot) {
  auto s = established();
  struct Step {
    std::uint32_t seq;
    std::uint32_t ack_after;
    std::uint16_t window_after;
  };
  // ack is the receive window's cumulative ack and window its free slots; a duplicate, or a number
  // past base + 512, is not stored but still answered with the current values.
  const Step steps[] = {
      {1, 0, 511},    // out of order: stored, gap at 0
      {0, 2, 510},    // fills the gap
      {0, 2, 510},    // duplicate
      {900, 2, 510},  // beyond the window
  };
  for (const auto& st : steps) {
    const auto out = s.handle_frame(frame(FrameType::Data, PEER, st.seq, 0, 512, {7}), T0);
    ASSERT_EQ(types(out), std::vector<FrameType>{FrameType::Ack}) << st.seq;
    EXPECT_EQ(out[0].ack, st.ack_after) << st.seq;
    EXPECT_EQ(out[0].window, st.window_after) << st.seq;
    // A pure ACK carries seq 0 here.
    EXPECT_EQ(out[0].seq, 0u);
  }
  // The two stored payloads, numbers 0 and 1, come out as the in-order run.
  EXPECT_EQ(s.take_received(), (std::vector<Bytes>{{7}, {7}}));
}

TEST(Session, SendDataRespectsCongestionAndPeerWindows) {
  struct Case {
    std::uint32_t cwnd;
    std::uint16_t peer_window;
    int accepted;
  };
  // The number accepted is the smaller of cwnd and the peer window, e.g. cwnd 64 with peer window
  // 5 takes five, and peer window 0 takes none.
  const Case cases[] = {{64, 512, 64}, {2, 512, 2}, {64, 5, 5}, {64, 0, 0}};
  for (const auto& c : cases) {
    auto s = established();
    s.send_window.cwnd = c.cwnd;
    s.send_window.peer_window = c.peer_window;
    int accepted = 0;
    while (s.send_data({1}, T0)) ++accepted;
    EXPECT_EQ(accepted, c.accepted) << c.cwnd << " " << c.peer_window;
    // Each accepted payload arms one retransmit timer.
    EXPECT_EQ(s.timers.timers.size(), static_cast<std::size_t>(c.accepted));
  }
  auto s = established();
  const auto data = s.send_data({9, 8}, T0 + 1ms);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->frame_type, FrameType::Data);
  // The first payload of an established session is number 0.
  EXPECT_EQ(data->seq, 0u);
  EXPECT_EQ(data->payload, (Bytes{9, 8}));
  // Before the first round-trip sample a timer waits at least the unsampled time-out; after it,
  // the time-out itself.
  EXPECT_EQ(s.timers.timers[0].deadline, T0 + 1ms + Session::UNSAMPLED_TIMEOUT);
  s.has_rtt_sample = true;
  s.rto = 120ms;
  ASSERT_TRUE(s.send_data({7}, T0 + 2ms));
  // With a sample, the deadline is the send time plus rto: T0 + 2 ms + 120 ms.
  EXPECT_EQ(s.timers.timers[1].deadline, T0 + 2ms + 120ms);
}

TEST(Session, FastRetransmitFollowsTheThirdDuplicatePureAck) {
  using enum FrameType;
  struct Step {
    FrameType type;
    std::uint32_t ack;
    bool resends;
  };
  struct Script {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t resent_seq;
  };
  // Ten payloads are in flight. The first ACK at 2 releases 0 and 1, so the identical ACKs after
  // it are duplicates, and only the third of them resends the new base, 2.
  const Script scripts[] = {
      {"the third duplicate ACK triggers once",
       {{Ack, 2, false}, {Ack, 2, false}, {Ack, 2, false}, {Ack, 2, true}, {Ack, 2, false}},
       2},
      {"DATA with an unchanged ack never counts",
       {{Data, 2, false}, {Data, 2, false}, {Data, 2, false}, {Data, 2, false}, {Data, 2, false}},
       0},
      {"DATA with an unchanged ack leaves the count as it is",
       {{Ack, 2, false},
        {Ack, 2, false},
        {Data, 2, false},
        {Data, 2, false},
        {Data, 2, false},
        {Ack, 2, false},
        {Ack, 2, true}},
       2},
      {"DATA whose ack advances restarts the count",
       {{Ack, 2, false},
        {Ack, 2, false},
        {Ack, 2, false},
        {Data, 3, false},
        {Ack, 3, false},
        {Ack, 3, false},
        {Ack, 3, true}},
       3},
      {"DATA with an older ack changes nothing",
       {{Ack, 3, false}, {Ack, 3, false}, {Data, 2, false}, {Ack, 3, false}, {Ack, 3, true}},
       3},
      {"a HEARTBEAT restarts the count",
       {{Ack, 2, false},
        {Ack, 2, false},
        {Ack, 2, false},
        {Heartbeat, 2, false},
        {Ack, 2, false},
        {Ack, 2, false},
        {Ack, 2, false},
        {Ack, 2, true}},
       2},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    auto s = established();
    send(s, 10);
    std::uint32_t data_seq = 0;
    std::uint64_t resent = 0;
    for (const auto& step : script.steps) {
      // Peer DATA frames get consecutive numbers so each one is new data; other frames carry seq
      // 0.
      const auto f = frame(step.type, PEER, step.type == Data ? data_seq++ : 0, step.ack);
      auto out = s.handle_frame(f, T0 + 1ms);
      // Answers to the peer's DATA are ACKs, so the only DATA among the answers is a
      // retransmission.
      std::erase_if(out, [](const LinkFrame& a) { return a.frame_type != Data; });
      ASSERT_EQ(out.size(), step.resends ? 1u : 0u);
      if (step.resends) {
        ++resent;
        EXPECT_EQ(out[0].seq, script.resent_seq);
        // The fast retransmit counts one retry on the entry it resent.
        EXPECT_EQ(s.send_window.find(script.resent_seq)->retries, 1u);
      }
    }
    EXPECT_EQ(s.retransmit_total, resent);
    // Only a fast retransmit shrinks the window.
    EXPECT_EQ(s.send_window.ssthresh == SendWindow::INITIAL_SSTHRESH, resent == 0);
  }
}

TEST(Session, FastRetransmitShrinksTheWindow) {
  struct Case {
    std::uint32_t cwnd;
    std::uint32_t ssthresh;
    std::uint32_t cwnd_after;
  };
  // ssthresh becomes half of cwnd by integer division, and cwnd becomes ssthresh + 3: 64 gives 32
  // and 35, 7 gives 3 and 6, 512 gives 256 and 259.
  const Case cases[] = {{64, 32, 35}, {5, 2, 5}, {7, 3, 6}, {4, 2, 5}, {512, 256, 259}};
  for (const auto& c : cases) {
    auto s = established();
    send(s, 4);
    s.handle_frame(frame(FrameType::Ack, PEER, 0, 4), T0);  // all released, tracking 4
    s.send_window.cwnd = c.cwnd;
    // A nonzero counter lets the test show that the reduction clears it.
    s.send_window.ca_counter = 3;
    // The ACK at 4 already released everything, so these three are duplicates that trigger the
    // reduction with nothing left to resend.
    for (int i = 0; i < 3; ++i) {
      const auto out = s.handle_frame(frame(FrameType::Ack, PEER, 0, 4), T0);
      EXPECT_TRUE(out.empty()) << "nothing in flight to resend";
    }
    EXPECT_EQ(s.send_window.ssthresh, c.ssthresh) << c.cwnd;
    EXPECT_EQ(s.send_window.cwnd, c.cwnd_after) << c.cwnd;
    EXPECT_EQ(s.send_window.ca_counter, 0u);
  }
}

TEST(Session, RoundTripSamplesSetTheTimeout) {
  struct Case {
    std::vector<int> samples_ms;
    double srtt;
    double rttvar;
    std::chrono::milliseconds rto;
  };
  // A first sample R gives srtt R, rttvar R/2 and rto srtt + 4 × rttvar = 3R; that is raised to
  // 100 ms for 10 ms and capped at 2000 ms for 1000 ms. A second sample of 20 after 40 gives srtt
  // 7/8 × 40 + 1/8 × 20 = 37.5, rttvar 3/4 × 20 + 1/4 × |40 − 20| = 20 and rto 37.5 + 80 = 117.5,
  // kept as 117 ms.
  const Case cases[] = {
      {{40}, 40, 20, 120ms},       {{10}, 10, 5, 100ms},        {{600}, 600, 300, 1800ms},
      {{1000}, 1000, 500, 2000ms}, {{40, 20}, 37.5, 20, 117ms},
  };
  for (const auto& c : cases) {
    auto s = established();
    Instant now = T0;
    std::uint32_t seq = 0;
    for (const int ms : c.samples_ms) {
      ASSERT_TRUE(s.send_data({1}, now));
      now += std::chrono::milliseconds(ms);
      // Each ACK releases exactly the payload just sent, so its wait is the sample.
      s.handle_frame(frame(FrameType::Ack, PEER, 0, ++seq), now);
    }
    EXPECT_TRUE(s.has_rtt_sample);
    EXPECT_DOUBLE_EQ(s.srtt, c.srtt);
    EXPECT_DOUBLE_EQ(s.rttvar, c.rttvar);
    EXPECT_EQ(s.rto, c.rto);
  }
  {
    // A receiver that holds its acknowledgement (for a save) shows it in the oldest entry it
    // releases: the sample is that entry's wait, so the time-out covers the hold.
    SCOPED_TRACE("the oldest entry released gives the sample");
    auto s = established();
    ASSERT_TRUE(s.send_data({1}, T0));
    ASSERT_TRUE(s.send_data({2}, T0 + 30ms));
    ASSERT_TRUE(s.send_data({3}, T0 + 39ms));
    // The ACK at 3 releases all three; the oldest, sent at T0, waited 40 ms, giving srtt 40 and
    // rto 120 ms.
    s.handle_frame(frame(FrameType::Ack, PEER, 0, 3), T0 + 40ms);
    EXPECT_DOUBLE_EQ(s.srtt, 40);
    EXPECT_EQ(s.rto, 120ms);
  }
  // Sent again, or after one sent again: those after a lost payload wait for its repair, and
  // their wait is no round trip.
  for (const int count : {1, 2}) {
    SCOPED_TRACE(count == 1 ? "entries sent again give no sample"
                            : "an acknowledgement that a copy set free gives no sample");
    auto s = established();
    send(s, count);
    // The NACK for 0 resends the oldest entry; with two payloads, the second was sent once but is
    // released only after that copy.
    s.handle_frame(frame(FrameType::Nack, PEER, 0, 0), T0 + 1ms);
    s.handle_frame(frame(FrameType::Ack, PEER, 0, static_cast<std::uint32_t>(count)), T0 + 50ms);
    EXPECT_FALSE(s.has_rtt_sample);
    // Without a sample, rto keeps its initial 15 ms.
    EXPECT_EQ(s.rto, 15ms);
    EXPECT_TRUE(s.timers.timers.empty());
  }
  // Their round trip would span the outage: a restart would set the time-out to its length.
  for (const bool restored : {true, false}) {
    SCOPED_TRACE(restored ? "restored from a snapshot" : "carried over a reconnection");
    // restore takes the accept flag, our id, the peer id, next send number 2, receive base 0 and
    // the unacknowledged entries.
    Session s = restored ? Session::restore(false, OWN, PEER, 2, 0, {{0, {1}}, {1, {2}}}, T0)
                         : established();
    if (restored) {
      s.state = SessionState::SynSent;
      s.handle_frame(frame(FrameType::SynAck, PEER, 0, 1), T0);
    } else {
      send(s, 2);
      // resume here stands for a reconnection with both entries still in flight.
      s.resume(T0 + 1s);
    }
    s.handle_frame(frame(FrameType::Ack, PEER, 0, 2), T0 + 2s);
    EXPECT_TRUE(s.send_window.entries.empty());
    EXPECT_FALSE(s.has_rtt_sample);
    // A handshake sample of 1.0 brings the time-out down to MIN_RTO.
    s.sample_handshake(1.0);
    EXPECT_EQ(s.retransmit_timeout(), Session::MIN_RTO) << "the handshake's sample counts";
  }
}

TEST(Session, AcknowledgementsRemoveOnlyTheTimersOfReleasedEntries) {
  struct Case {
    const char* name;
    std::uint32_t ack;
    std::size_t timers_left;
  };
  // The three payloads are numbered 0 to 2: ack 0 equals base, and acks 4 and 1000 lie past
  // next_seq 3, so none of these release anything.
  const Case cases[] = {
      {"ack of the oldest entry", 0, 3}, {"partial", 2, 1},       {"everything", 3, 0},
      {"beyond anything sent", 4, 3},    {"far beyond", 1000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = established();
    send(s, 3);
    s.handle_frame(frame(FrameType::Ack, PEER, 0, c.ack), T0 + 1ms);
    EXPECT_EQ(s.timers.timers.size(), c.timers_left);
    EXPECT_EQ(s.send_window.entries.size(), c.timers_left);
    // Whatever stays unacknowledged is still guarded: at expiry the oldest goes out again and
    // the others wait for what its acknowledgement shows.
    const auto out = s.tick(T0 + Session::UNSAMPLED_TIMEOUT);
    std::size_t resent = 0;
    for (const auto& f : out) resent += f.frame_type == FrameType::Data;
    EXPECT_EQ(resent, std::min<std::size_t>(c.timers_left, 1));
    EXPECT_EQ(s.timers.timers.size(), c.timers_left);
  }
}

TEST(Session, TimeoutsBackOffAndShrinkTheWindow) {
  struct Case {
    std::uint32_t cwnd;
    std::chrono::milliseconds rto;
    std::uint32_t ssthresh_after;
    std::chrono::milliseconds rto_after;
  };
  // A time-out sets ssthresh to half of cwnd (100 → 50, 5 → 2, 7 → 3), cwnd back to 64, and
  // doubles rto up to 2000 ms: 15 → 30, 1500 → 2000.
  const Case cases[] = {{100, 15ms, 50, 30ms},
                        {100, 1500ms, 50, 2000ms},
                        {5, 1000ms, 2, 2000ms},
                        {7, 2000ms, 3, 2000ms}};
  for (const auto& c : cases) {
    auto s = established();
    s.has_rtt_sample = true;
    s.rto = c.rto;
    send(s, 2);
    s.send_window.cwnd = c.cwnd;
    const Instant due = T0 + c.rto;
    EXPECT_TRUE(without_heartbeats(s.tick(due - 1ms)).empty());
    const auto out = without_heartbeats(s.tick(due));
    ASSERT_EQ(types(out), (std::vector<FrameType>{FrameType::Data}));
    EXPECT_EQ(out[0].seq, 0u) << "the oldest only";
    EXPECT_EQ(s.send_window.ssthresh, c.ssthresh_after);
    // Even a cwnd of 5 or 7 returns to 64 after the time-out.
    EXPECT_EQ(s.send_window.cwnd, 64u);
    EXPECT_EQ(s.rto, c.rto_after);
    // Every timer is rescheduled one new rto after the expiry with one retry counted, though only
    // the oldest entry was resent.
    for (const auto& timer : s.timers.timers) {
      EXPECT_EQ(timer.deadline, due + c.rto_after);
      EXPECT_EQ(timer.retries, 1u);
    }
    EXPECT_EQ(s.send_window.entries[0].retries, 1u);
    EXPECT_EQ(s.send_window.entries[1].retries, 0u);
    EXPECT_EQ(s.retransmit_total, 1u);
    // Nothing goes out again before the new deadline.
    EXPECT_TRUE(without_heartbeats(s.tick(due + c.rto_after - 1ms)).empty());
  }
}

// A peer session other than the one our numbers were settled with holds nothing of ours: it
// gets all of it with the handshake, not after the timers.
TEST(Session, ANewPeerSessionGetsEverythingUnacknowledgedAtOnce) {
  const struct {
    const char* name;
    std::uint32_t peer;
    std::size_t resent;
  } cases[] = {{"the same peer session", PEER, 0}, {"a new peer session", PEER + 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entries 0 to 2 were numbered with PEER; a SYN-ACK from PEER + 1 is a peer session that
    // holds none of them.
    auto s = Session::restore(false, OWN, PEER, 3, 0, {{0, {1}}, {1, {2}}, {2, {3}}}, T0);
    s.state = SessionState::SynSent;
    auto syn_ack = frame(FrameType::SynAck, c.peer, 0, 1);
    write_handshake_sync(syn_ack, {0, 0, 0});
    const auto out = s.handle_frame(syn_ack, T0);
    ASSERT_FALSE(out.empty());
    // The ACK that completes the handshake comes first, ahead of any resent DATA.
    EXPECT_EQ(out[0].frame_type, FrameType::Ack);
    std::size_t data = 0;
    for (const auto& f : out) data += f.frame_type == FrameType::Data;
    EXPECT_EQ(data, c.resent);
    EXPECT_EQ(s.numbered_with, c.peer);
  }
}

// Three payloads sent at T0 on a window that a time-out would cut, with a 100 ms time-out.
Session three_sent_with_a_wide_window() {
  auto s = established();
  s.has_rtt_sample = true;
  s.rto = 100ms;
  send(s, 3);
  s.send_window.cwnd = 200;
  s.send_window.ssthresh = 300;
  return s;
}

// A receiver that holds its acknowledgements for a save outlasts a time-out without losing
// anything: the copy of the oldest payload is all that goes, and an acknowledgement that also
// releases payloads sent only once shows the time-out was spurious.
TEST(Session, ATimeOutIsUndoneWhenTheAcknowledgementShowsNothingWasLost) {
  // An ACK of 2 or 3 releases entry 1, which was sent only once, so the time-out was spurious; an
  // ACK of 1 releases only the copied oldest entry.
  const struct {
    const char* name;
    std::uint32_t ack;  // after the copy of 0
    bool spurious;
  } cases[] = {
      {"the peer had them all", 3, true},
      {"the peer had the second", 2, true},
      {"only the copy arrived: the rest goes", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = three_sent_with_a_wide_window();
    // At the 100 ms time-out only the oldest entry is resent.
    ASSERT_EQ(types(without_heartbeats(s.tick(T0 + 100ms))),
              std::vector<FrameType>{FrameType::Data});
    s.handle_frame(frame(FrameType::Ack, PEER, 0, c.ack), T0 + 150ms);
    const auto next = without_heartbeats(s.tick(T0 + 151ms));
    if (c.spurious) {
      EXPECT_TRUE(next.empty()) << "nothing more sent again";
      EXPECT_GE(s.send_window.cwnd, 200u);
      EXPECT_EQ(s.send_window.ssthresh, 300u);
      // The spurious 150 ms hold restarts the estimate, giving an rto of at least 3 × 150 = 450
      // ms.
      EXPECT_GE(s.rto, 450ms) << "the estimate starts again from the 150 ms hold";
    } else {
      ASSERT_EQ(types(next), (std::vector<FrameType>{FrameType::Data, FrameType::Data}));
      // With the loss confirmed, the entries held back behind the copy go out at the next tick.
      EXPECT_EQ(next[0].seq, 1u);
      EXPECT_EQ(next[1].seq, 2u);
      EXPECT_EQ(s.send_window.ssthresh, 100u) << "the cut stays";
    }
  }
}

// A hold outlasts the time-outs of payloads sent one after another: the copy of the oldest is
// all that goes until an acknowledgement comes, and it goes again only when it waited as long.
TEST(Session, ALongHoldSendsOneCopyAtATime) {
  auto s = established();
  s.has_rtt_sample = true;
  s.rto = 100ms;
  ASSERT_TRUE(s.send_data({1}, T0));
  ASSERT_TRUE(s.send_data({2}, T0 + 10ms));
  const auto data_at = [&](Instant now) {
    std::vector<std::uint32_t> seqs;
    for (const auto& f : without_heartbeats(s.tick(now))) seqs.push_back(f.seq);
    return seqs;
  };
  // At 110 ms the second entry's timer is due, but it waits; the backed-off copy of 0 goes at 300
  // ms, 200 ms after the first copy.
  EXPECT_EQ(data_at(T0 + 100ms), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(data_at(T0 + 110ms).empty()) << "the second waits for the copy's answer";
  EXPECT_EQ(data_at(T0 + 300ms), std::vector<std::uint32_t>{0}) << "the copy went unanswered";
  // The ACK at 2 releases entry 1, which was sent only once, so the time-out is judged spurious
  // and the cut undone.
  s.handle_frame(frame(FrameType::Ack, PEER, 0, 2), T0 + 350ms);
  EXPECT_TRUE(data_at(T0 + 351ms).empty());
  // Both retransmissions were copies of entry 0.
  EXPECT_EQ(s.retransmit_total, 2u);
  EXPECT_EQ(s.send_window.ssthresh, SendWindow::INITIAL_SSTHRESH) << "the hold undid the cut";
}

// A peer that asked for a payload lacks it: a time-out then is a loss, whatever an
// acknowledgement later releases, and nothing waits on a judgement.
TEST(Session, ATimeOutIsALossWhenThePeerShowedAPayloadMissing) {
  const auto setup = three_sent_with_a_wide_window;
  {
    SCOPED_TRACE("the oldest was asked for before it timed out");
    auto s = setup();
    // The NACK at 1 ms resends entry 0 at once, ahead of its timer.
    ASSERT_EQ(
        without_heartbeats(s.handle_frame(frame(FrameType::Nack, PEER, 0, 0), T0 + 1ms)).size(),
        1u);
    const auto out = without_heartbeats(s.tick(T0 + 100ms));
    // With a loss already shown, the time-out resends every due entry instead of only the oldest.
    ASSERT_EQ(types(out), std::vector<FrameType>(3, FrameType::Data)) << "all that is due";
    const double srtt = s.srtt;
    // Entries 0 and 1 were both sent again, so their release gives no sample.
    s.handle_frame(frame(FrameType::Ack, PEER, 0, 2), T0 + 102ms);
    EXPECT_EQ(s.send_window.ssthresh, 100u) << "the cut stays";
    EXPECT_EQ(s.srtt, srtt) << "no sample from the repaired";
  }
  {
    SCOPED_TRACE("a payload held back is asked for");
    auto s = setup();
    ASSERT_EQ(types(without_heartbeats(s.tick(T0 + 100ms))),
              std::vector<FrameType>{FrameType::Data});
    // The peer asks for entry 1 after the time-out that copied entry 0.
    const auto nacked =
        without_heartbeats(s.handle_frame(frame(FrameType::Nack, PEER, 0, 1), T0 + 101ms));
    ASSERT_EQ(nacked.size(), 1u);
    EXPECT_EQ(nacked[0].seq, 1u);
    const auto next = without_heartbeats(s.tick(T0 + 102ms));
    ASSERT_EQ(types(next), std::vector<FrameType>{FrameType::Data}) << "the rest, once each";
    EXPECT_EQ(next[0].seq, 2u);
    s.handle_frame(frame(FrameType::Ack, PEER, 0, 3), T0 + 104ms);
    EXPECT_EQ(s.send_window.ssthresh, 100u) << "the cut stays";
  }
}

TEST(Session, TwentiethExpirySendsTheRetransmissionThenReset) {
  quorvel_testing::LogCapture log;
  auto s = established();
  send(s, 1);
  Instant now = T0;
  int retransmissions = 0;
  for (int expiry = 1; expiry <= 20; ++expiry) {
    // Each round jumps to the timer's current deadline, which moves later with the back-off.
    now = s.timers.timers.at(0).deadline;
    const auto out = without_heartbeats(s.tick(now));
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out[0].frame_type, FrameType::Data) << expiry;
    ++retransmissions;
    if (expiry < 20) {
      ASSERT_EQ(out.size(), 1u) << expiry;
      ASSERT_EQ(s.state, SessionState::Established);
    } else {
      // The twentieth expiry still sends its copy, followed by a Reset frame with seq, ack and
      // window 0.
      ASSERT_EQ(types(out), (std::vector<FrameType>{FrameType::Data, FrameType::Reset}));
      EXPECT_EQ(out[1].seq, 0u);
      EXPECT_EQ(out[1].ack, 0u);
      EXPECT_EQ(out[1].window, 0);
      EXPECT_EQ(out[1].session_id, OWN);
    }
  }
  EXPECT_EQ(retransmissions, 20);
  EXPECT_EQ(s.state, SessionState::Reset);
  EXPECT_EQ(s.retransmit_total, 20u);
  // The count in the message is the number of frames whose retries ran out, here one.
  EXPECT_TRUE(
      log.contains(spdlog::level::err,
                   "Retransmit failed for 1 frames (max attempts exceeded), resetting session"));
  // A reset session emits nothing on later ticks.
  EXPECT_TRUE(s.tick(now + 10s).empty());
}

TEST(Session, NacksAskForTheFirstThreeGapsOncePerRepeat) {
  auto s = established();
  // Payloads at 3 and 6 leave 0, 1, 2, 4 and 5 missing, and only the first three are asked for.
  s.handle_frame(frame(FrameType::Data, PEER, 3, 0, 512, {1}), T0);
  s.handle_frame(frame(FrameType::Data, PEER, 6, 0, 512, {1}), T0);
  auto nacks_at = [&](Instant now) {
    std::vector<std::uint32_t> asked;
    for (const auto& f : s.tick(now)) {
      if (f.frame_type != FrameType::Nack) continue;
      EXPECT_EQ(f.seq, 0u);
      EXPECT_EQ(f.window, 0);
      asked.push_back(f.ack);
    }
    return asked;
  };
  const std::vector<std::uint32_t> first{0, 1, 2};
  EXPECT_EQ(nacks_at(T0 + 1ms), first);
  EXPECT_TRUE(nacks_at(T0 + 2ms).empty());
  EXPECT_TRUE(nacks_at(T0 + 15ms).empty());  // 15 ms before any repair
  // Asked at 1 ms, the numbers are due again 15 ms later, at 16 ms; two rounds of three make
  // nack_total 6.
  EXPECT_EQ(nacks_at(T0 + 16ms), first);
  EXPECT_EQ(s.nack_total, 6u);

  // Number 1 arrives: 0 and 2 are asked again once due, 4 moves into the first three.
  s.handle_frame(frame(FrameType::Data, PEER, 1, 0, 512, {1}), T0 + 20ms);
  EXPECT_EQ(nacks_at(T0 + 21ms), (std::vector<std::uint32_t>{4}));
  // 0 and 2 were last asked at 16 ms, so they are due at 31 ms, while 4 was new at 21 ms.
  EXPECT_EQ(nacks_at(T0 + 31ms), (std::vector<std::uint32_t>{0, 2}));
  // The arrived number 1 is still remembered at T0 + 10 s and gone at 16 ms + 10 s, ten seconds
  // after its last ask.
  EXPECT_TRUE(s.nack_times.contains(1));
  nacks_at(T0 + 10s);
  EXPECT_TRUE(s.nack_times.contains(1));
  nacks_at(T0 + 16ms + 10s);
  EXPECT_FALSE(s.nack_times.contains(1));
  EXPECT_TRUE(s.nack_times.contains(0));
}

// The peer answers a NACK at once: the repair's wait is the link's round trip, and a side
// whose time-out covers the peer's saves (or spans a slow handshake) still asks again at that
// pace.
TEST(Session, NacksAreAskedAgainAtThePaceOfTheirRepairs) {
  auto s = established();
  s.has_rtt_sample = true;
  s.rto = 2000ms;
  const auto asked = [&](Instant now) {
    std::vector<std::uint32_t> seqs;
    for (const auto& f : s.tick(now))
      if (f.frame_type == FrameType::Nack) seqs.push_back(f.ack);
    return seqs;
  };
  s.handle_frame(frame(FrameType::Data, PEER, 1, 0, 512, {1}), T0);
  // Asked at 1 ms and repaired at 41 ms, this gives a repair time of 40 ms.
  EXPECT_EQ(asked(T0 + 1ms), std::vector<std::uint32_t>{0});
  s.handle_frame(frame(FrameType::Data, PEER, 0, 0, 512, {1}), T0 + 41ms);
  EXPECT_DOUBLE_EQ(s.repair_ms, 40);
  EXPECT_EQ(s.nack_repeat(), 120ms) << "40 ms and four times its variation, not the 2 s";

  s.handle_frame(frame(FrameType::Data, PEER, 3, 0, 512, {1}), T0 + 50ms);
  EXPECT_EQ(asked(T0 + 51ms), std::vector<std::uint32_t>{2});
  EXPECT_TRUE(asked(T0 + 170ms).empty());
  // Number 2 is asked at 51 ms and again 120 ms later.
  EXPECT_EQ(asked(T0 + 171ms), std::vector<std::uint32_t>{2});
  s.handle_frame(frame(FrameType::Data, PEER, 2, 0, 512, {1}), T0 + 300ms);
  EXPECT_DOUBLE_EQ(s.repair_ms, 40) << "a number asked twice gives no sample";

  // A repair as fast as the tick still leaves a sender its turn.
  for (int k = 0; k < 50; ++k) {
    // Each gap is repaired 1 ms after it is asked, pulling the estimate down, yet the repeat
    // interval ends at 15 ms rather than near 1 ms.
    const std::uint32_t seq = 4 + 2 * static_cast<std::uint32_t>(k);
    const Instant at = T0 + 1s + 10ms * k;
    s.handle_frame(frame(FrameType::Data, PEER, seq + 1, 0, 512, {1}), at);
    ASSERT_EQ(asked(at), std::vector<std::uint32_t>{seq});
    s.handle_frame(frame(FrameType::Data, PEER, seq, 0, 512, {1}), at + 1ms);
  }
  EXPECT_EQ(s.nack_repeat(), 15ms);
}

TEST(Session, NackMemoryForgetsWhatTheWindowHasPassed) {
  // A peer that opens a new gap every millisecond: what the window has taken in is no longer
  // missing, and its memory would otherwise last ten seconds.
  auto s = established();
  Instant now = T0;
  // Fifteen hundred gaps are opened and filled, one per millisecond, each asked for once.
  for (std::uint32_t seq = 0; seq < 3000; seq += 2) {
    now += 1ms;
    s.handle_frame(frame(FrameType::Data, PEER, seq + 1, 0, 512, {1}), now);
    s.tick(now);  // asks for `seq`
    s.handle_frame(frame(FrameType::Data, PEER, seq, 0, 512, {1}), now);
    s.take_received();
  }
  s.tick(now);
  EXPECT_EQ(s.nack_total, 1500u);
  // Numbers the receive window has passed are dropped from nack_times, so at most the last one
  // remains.
  EXPECT_LE(s.nack_times.size(), 1u);
}

TEST(Session, NackResendsAHeldEntryWithoutTouchingItsTimer) {
  auto s = established();
  send(s, 3);
  // Saved to show that the NACK leaves the timer as it was.
  const auto deadline = s.timers.timers[1].deadline;
  const auto out = s.handle_frame(frame(FrameType::Nack, PEER, 0, 1), T0 + 5ms);
  ASSERT_EQ(types(out), std::vector<FrameType>{FrameType::Data});
  EXPECT_EQ(out[0].seq, 1u);
  EXPECT_EQ(out[0].payload, Bytes{1});
  EXPECT_EQ(s.send_window.find(1)->retries, 1u);
  // The entry records the resend time and its own retry count, while the timer keeps its deadline
  // and retries.
  EXPECT_EQ(s.send_window.find(1)->sent_at, T0 + 5ms);
  EXPECT_EQ(s.timers.timers[1].deadline, deadline);
  EXPECT_EQ(s.timers.timers[1].retries, 0u);
  // A NACK for a number outside the window is ignored.
  EXPECT_TRUE(s.handle_frame(frame(FrameType::Nack, PEER, 0, 7), T0).empty());
  EXPECT_EQ(s.retransmit_total, 1u);
}

TEST(Session, HeartbeatsAndSilence) {
  auto s = established();
  send(s, 2);
  // With the timers cleared, tick shows only heartbeats, sent every 500 ms.
  s.timers.timers.clear();
  EXPECT_TRUE(s.tick(T0 + 499ms).empty());
  const auto out = s.tick(T0 + 500ms);
  ASSERT_EQ(types(out), std::vector<FrameType>{FrameType::Heartbeat});
  EXPECT_EQ(out[0].seq, 2u);  // next_seq
  EXPECT_EQ(out[0].ack, 0u);
  EXPECT_EQ(out[0].window, 512);
  // Missed heartbeats count only at heartbeat times, from 2.5 s of silence on.
  Instant now = T0 + 500ms;
  for (int i = 0; i < 8; ++i) s.tick(now += 500ms);
  EXPECT_EQ(s.missed_heartbeats, 5u);  // at 2.5, 3.0, 3.5, 4.0 and 4.5 s
}

TEST(Session, OnlyFramesTheSessionFollowsProveThePeerAlive) {
  struct Case {
    bool accept;
    FrameType type;
    bool proof;
  };
  // Heartbeat, Ack and SynAck clear the missed count and update last_frame_received; a SYN does
  // neither, whether it reaches an initiator or an accepting session.
  const Case cases[] = {
      {false, FrameType::Heartbeat, true},
      {false, FrameType::Ack, true},
      {false, FrameType::SynAck, true},
      // A peer stuck re-handshaking sends SYN after SYN; they prove nothing, answered or not.
      {false, FrameType::Syn, false},
      {true, FrameType::Syn, false},
  };
  for (const auto& c : cases) {
    auto s = established(c.accept);
    s.missed_heartbeats = 3;
    s.handle_frame(frame(c.type, PEER), T0 + 3s);
    EXPECT_EQ(s.missed_heartbeats, c.proof ? 0u : 3u) << to_string(c.type);
    EXPECT_EQ(s.last_frame_received, c.proof ? T0 + 3s : T0) << to_string(c.type);
  }
}

TEST(Session, AnEstablishedSideSettlesWithItsRestoredPeerWithoutAReset) {
  using enum FrameType;
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "responder" : "initiator");
    auto s = established(accept);
    // After this setup, entry 0 is acknowledged, entries 1 and 2 are in flight, payloads 0 and 1
    // were received and taken, and 5 waits behind a hole.
    send(s, 3);
    s.handle_frame(frame(Ack, PEER, 0, 1), T0);
    s.handle_frame(frame(Data, PEER, 0, 1, 512, {1}), T0);
    s.handle_frame(frame(Data, PEER, 1, 1, 512, {2}), T0);
    s.handle_frame(frame(Data, PEER, 5, 1, 512, {6}), T0);
    ASSERT_EQ(s.take_received().size(), 2u);
    s.missed_heartbeats = 3;
    // These values match this side's send base 1, next send number 3 and receive base 2 at this
    // point.
    const HandshakeSync ours{1, 3, 2};

    const auto answer = s.handle_frame(frame(Syn, PEER), T0 + 100ms);
    // A SYN from the known peer while established gets a SYN-ACK carrying this side's sync, and
    // the state stays Established.
    ASSERT_EQ(types(answer), std::vector<FrameType>{SynAck});
    EXPECT_EQ(answer[0].ack, 1u);
    EXPECT_EQ(read_handshake_sync(answer[0]), ours);
    EXPECT_EQ(s.state, SessionState::Established);
    EXPECT_EQ(s.missed_heartbeats, 3u) << "a SYN is no proof of life";
    EXPECT_EQ(s.send_window.entries.size(), 2u);
    EXPECT_EQ(s.timers.timers.size(), 2u);

    // Until the peer's numbers come, nothing goes out that acknowledges under the old ones,
    // and nothing that the peer sends meanwhile is taken.
    EXPECT_TRUE(s.handle_frame(frame(Data, PEER, 2, 1, 512, {3}), T0 + 101ms).empty());
    EXPECT_TRUE(s.handle_frame(frame(Heartbeat, PEER, 5, 1), T0 + 101ms).empty());
    EXPECT_TRUE(s.handle_frame(frame(Ack, PEER, 0, 3), T0 + 101ms).empty());
    EXPECT_FALSE(s.send_data({9}, T0 + 101ms));
    EXPECT_TRUE(s.tick(T0 + 400ms).empty()) << "due timers wait";
    EXPECT_EQ(s.send_window.entries.size(), 2u);
    EXPECT_EQ(s.missed_heartbeats, 3u);
    // A repeated SYN, and the heartbeat time, repeat the same answer.
    s.recv_window.insert(2, {3});
    // Payload 2, inserted straight into the receive window, stands for one received under the old
    // numbers before the peer's sync arrives.
    ASSERT_EQ(s.take_received().size(), 1u);
    const auto again = s.handle_frame(frame(Syn, PEER), T0 + 450ms);
    ASSERT_EQ(types(again), std::vector<FrameType>{SynAck});
    EXPECT_EQ(read_handshake_sync(again[0]), ours);
    // The SYN-ACK repeats one heartbeat interval after the answer at 100 ms, at 600 ms.
    EXPECT_TRUE(s.tick(T0 + 599ms).empty());
    const auto repeat = s.tick(T0 + 600ms);
    ASSERT_EQ(types(repeat), std::vector<FrameType>{SynAck});
    EXPECT_EQ(read_handshake_sync(repeat[0]), ours);

    // The peer has delivered up to 2 and, from its snapshot, sends 2 and 3 again: what it sent
    // from 4 on before its restart is forgotten.
    auto ack = frame(Ack, PEER, 0, 2, 100);
    write_handshake_sync(ack, {2, 4, 2});
    const auto settled = s.handle_frame(ack, T0 + 700ms);
    ASSERT_EQ(types(settled), std::vector<FrameType>{Data}) << "what the peer has not got";
    EXPECT_EQ(settled[0].seq, 2u);
    // The resent entry carries ack 3, the receive base once payload 2 was taken.
    EXPECT_EQ(settled[0].ack, 3u);
    EXPECT_EQ(s.send_window.base, 2u);
    EXPECT_EQ(s.recv_window.base(), 3u);
    EXPECT_EQ(s.recv_window.filled(), 0u) << "the payload at 5 is forgotten";
    EXPECT_EQ(s.send_window.peer_window, 100);
    EXPECT_EQ(s.missed_heartbeats, 0u);
    EXPECT_EQ(s.last_frame_received, T0 + 700ms);
    ASSERT_EQ(s.timers.timers.size(), 1u);
    // The remaining entry's timer is rearmed from the settling time with the current rto and no
    // retries.
    EXPECT_EQ(s.timers.timers[0].deadline, T0 + 700ms + s.rto);
    EXPECT_EQ(s.timers.timers[0].retries, 0u);
    EXPECT_TRUE(s.send_data({9}, T0 + 701ms));
    EXPECT_EQ(s.state, SessionState::Established);
  }
}

TEST(Session, APeerThatAnswersTheResyncPlainlyCarriesOnUnsettled) {
  // A late copy of the SYN of a peer that never restarted: once our answer has been repeated,
  // its plain ACK ends the wait.
  auto s = established();
  send(s, 3);
  s.handle_frame(frame(FrameType::Syn, PEER), T0 + 1ms);
  // This plain ACK comes before our answer was repeated, so it might date from before a restart
  // and releases nothing.
  EXPECT_TRUE(s.handle_frame(frame(FrameType::Ack, PEER, 0, 1), T0 + 2ms).empty());
  EXPECT_EQ(s.send_window.base, 0u) << "maybe from before the restart";
  ASSERT_EQ(types(s.tick(T0 + 501ms)), std::vector<FrameType>{FrameType::SynAck});
  // Once the SYN-ACK has gone out again at 501 ms, a plain ACK ends the wait and releases entry 0.
  s.handle_frame(frame(FrameType::Ack, PEER, 0, 1), T0 + 502ms);
  EXPECT_EQ(s.send_window.base, 1u);
  EXPECT_TRUE(s.send_data({9}, T0 + 503ms));
  EXPECT_EQ(types(without_heartbeats(s.tick(T0 + 2ms + Session::UNSAMPLED_TIMEOUT))),
            (std::vector<FrameType>{FrameType::Data}))
      << "the timers run again";
}

TEST(Session, FinIsAcknowledgedAtTheBaseAndTheWindowsSurviveANewHandshake) {
  auto s = established();
  send(s, 2);
  s.handle_frame(frame(FrameType::Data, PEER, 0, 0, 512, {5}), T0);  // not taken yet
  // The FIN gets an ACK and moves the session to Reset, with both windows kept.
  const auto out = s.handle_frame(frame(FrameType::Fin, PEER), T0);
  ASSERT_EQ(types(out), std::vector<FrameType>{FrameType::Ack});
  EXPECT_EQ(out[0].ack, 0u);  // base, not the cumulative 1
  EXPECT_EQ(s.state, SessionState::Reset);

  // A new peer's SYN is accepted after Reset; the unacknowledged entries and the stored payload
  // survive.
  const auto again = s.handle_frame(frame(FrameType::Syn, OTHER), T0 + 1s);
  EXPECT_EQ(types(again), std::vector<FrameType>{FrameType::SynAck});
  EXPECT_EQ(s.state, SessionState::SynReceived);
  EXPECT_EQ(s.send_window.entries.size(), 2u);
  EXPECT_EQ(s.take_received(), std::vector<Bytes>{{5}});
}

TEST(Session, AcceptingANewPeerKeepsWindowsAndClearsTiming) {
  auto s = established(true);
  send(s, 3);
  s.nack_times[9] = T0;
  s.missed_heartbeats = 2;
  // Accepting OTHER keeps the entries but clears timers and NACK memory, and restarts the silence
  // measurement at the time of the SYN.
  s.handle_frame(frame(FrameType::Syn, OTHER), T0 + 2s);
  EXPECT_EQ(s.state, SessionState::SynReceived);
  EXPECT_EQ(s.remote_session_id, OTHER);
  EXPECT_EQ(s.send_window.entries.size(), 3u);
  EXPECT_TRUE(s.timers.timers.empty());
  EXPECT_TRUE(s.nack_times.empty());
  EXPECT_EQ(s.missed_heartbeats, 0u);
  EXPECT_EQ(s.last_heartbeat_sent, T0 + 2s);
}

TEST(Session, RestoreResetResumeRearm) {
  // Restores with next send number 13, receive base 77 and entries 10 to 12; the session starts
  // Closed with one timer per entry due after UNSAMPLED_TIMEOUT.
  auto s = Session::restore(true, OWN, PEER, 13, 77, {{10, {1}}, {11, {2}}, {12, {3}}}, T0);
  EXPECT_EQ(s.state, SessionState::Closed);
  EXPECT_EQ(s.session_id, OWN);
  EXPECT_EQ(s.remote_session_id, PEER);
  EXPECT_TRUE(s.accept_new_session);
  EXPECT_EQ(s.send_window.base, 10u);
  EXPECT_EQ(s.send_window.next_seq, 13u);
  ASSERT_EQ(s.send_window.entries.size(), 3u);
  EXPECT_EQ(s.send_window.entries[2].data, Bytes{3});
  ASSERT_EQ(s.timers.timers.size(), 3u);
  for (const auto& t : s.timers.timers) EXPECT_EQ(t.deadline, T0 + Session::UNSAMPLED_TIMEOUT);
  EXPECT_EQ(s.recv_window.base(), 77u);
  EXPECT_EQ(s.recv_window.free_slots(), 512);

  s.rto = 400ms;
  s.srtt = 90;
  s.has_rtt_sample = true;
  s.send_window.cwnd = 9;
  s.send_window.entries[0].retries = 4;
  // reset stops the timers but keeps the estimates, the congestion window and the entries.
  s.reset(T0 + 1s);
  EXPECT_EQ(s.state, SessionState::Reset);
  EXPECT_TRUE(s.timers.timers.empty());
  EXPECT_EQ(s.rto, 400ms);
  EXPECT_EQ(s.send_window.cwnd, 9u);
  EXPECT_EQ(s.send_window.entries.size(), 3u);

  // Rearming sets one timer per entry at now + rto with fresh retry counts, leaving the entries'
  // own counts as they were.
  s.rearm_timers(T0 + 2s);
  ASSERT_EQ(s.timers.timers.size(), 3u);
  EXPECT_EQ(s.timers.timers[0].deadline, T0 + 2s + 400ms);
  EXPECT_EQ(s.timers.timers[0].retries, 0u);
  EXPECT_EQ(s.send_window.entries[0].retries, 4u);

  // resume restarts the estimates and congestion values at their initial values and counts now as
  // the last frame heard.
  s.resume(T0 + 3s);
  EXPECT_EQ(s.rto, 15ms);
  EXPECT_DOUBLE_EQ(s.srtt, 15.0);
  EXPECT_DOUBLE_EQ(s.rttvar, 7.5);
  EXPECT_EQ(s.send_window.cwnd, 64u);
  EXPECT_EQ(s.send_window.ssthresh, 256u);
  EXPECT_EQ(s.timers.timers.size(), 3u);
  EXPECT_EQ(s.last_frame_received, T0 + 3s);
}

// A generator that starts with the raw values a careless draw would turn into id 0.
struct ScriptedGenerator {
  using result_type = std::uint32_t;
  // Meets the uniform random bit generator requirements, returning the scripted values in a cycle.
  std::vector<result_type> values;
  std::size_t next = 0;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xFFFFFFFF; }
  result_type operator()() { return values[next++ % values.size()]; }
};

TEST(Session, DrawnIdsAreNeverZero) {
  ScriptedGenerator g{{0, 0, 0xFFFFFFFF, 1, 0x80000000, 7}};
  // The draws cycle through the scripted values, zeros and extremes included, and none may yield
  // id 0.
  for (int i = 0; i < 12; ++i) EXPECT_NE(draw_session_id(g), 0u);
  std::mt19937 rng(1);
  // A thousand draws from a seeded generator must avoid 0 as well.
  for (int i = 0; i < 1000; ++i) ASSERT_NE(draw_session_id(rng), 0u);
}

}  // namespace
}  // namespace quorvel_transport
