// Snapshot saving of the link manager on one adapter without a cable, and what it acknowledges
// around its saves to a peer session of the test's own.
#include <algorithm>

#include "../temp_dir.hpp"
#include "link_peer.hpp"
#include "link_sim.hpp"

namespace quorvel_api_test {
namespace {

using quorvel_transport::SessionSnapshot;

class LinkPersist : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    add(adapter("a", "rtl8152", true));
  }
  LinkManager open(bool persist) {
    return open_or_fail(side("a", persist ? std::optional(path) : std::nullopt), clock, files);
  }
  std::optional<SessionSnapshot> on_disk() {
    auto loaded = quorvel_transport::load_snapshot(path);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }
  static void establish(LinkManager& link) {
    link.session.state = SessionState::Established;
    link.session.remote_session_id = link.session.numbered_with = 0x5EED;
  }

  TempDir dir;
  std::filesystem::path path = dir / "gateway_session_a.json";
  VirtualClock clock;
  CountingFiles files;
};

TEST_F(LinkPersist, WithoutPersistenceNoFileIsEverTouched) {
  CurrentDir cwd(dir.path());
  for (const bool something_to_resume : {false, true}) {
    SCOPED_TRACE(something_to_resume);
    auto link = open(false);
    establish(link);
    if (something_to_resume) link.receive_queue.push_back({1});
    const Instant saved_at = link.last_save();
    clock.advance(1s);
    EXPECT_TRUE(link.persist());
    EXPECT_TRUE(link.persist_if_due());
    EXPECT_EQ(link.last_save(), saved_at);
    EXPECT_TRUE(std::move(link).close());
  }
  EXPECT_EQ(files.calls, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(LinkPersist, PeriodicSavesComeAtMostEvery500ms) {
  const VirtualClock stopped(true);
  auto link = open_or_fail(side("a", path), stopped, files);
  const int at_open = files.creates;
  struct Step {
    std::chrono::milliseconds advance;
    bool full;  // persist instead of persist_if_due
    int creates;
  };
  const Step steps[] = {
      {499ms, false, 0}, {1ms, false, 1},  {0ms, false, 1},   {499ms, false, 1},
      {1ms, false, 2},   {100ms, true, 3}, {450ms, false, 3}, {50ms, false, 4},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(++n);
    stopped.advance(s.advance);
    ASSERT_TRUE(s.full ? link.persist() : link.persist_if_due());
    EXPECT_EQ(files.creates - at_open, s.creates);
  }
}

TEST_F(LinkPersist, TheSavedSnapshotListsTheOldestPendingEntriesAndTheWholeQueue) {
  auto link = open(true);
  establish(link);
  for (int i = 0; i < 40; ++i) link.session.send_data(Bytes(1400, std::uint8_t(i)), link.now());
  ASSERT_EQ(link.session.send_window.entries.size(), 40u);
  link.receive_queue.assign(4096, Bytes(16, 7));
  link.completed_message = Bytes{1, 2, 3};
  ASSERT_TRUE(link.persist());
  EXPECT_EQ(on_disk(), snapshot_of(link.session, link.receive_queue, link.completed_message));
  clock.advance(PERIODIC_SAVE_INTERVAL);
  link.receive_queue.pop_front();
  ASSERT_TRUE(link.persist_if_due());
  const auto periodic = on_disk();
  ASSERT_TRUE(periodic);
  EXPECT_EQ(periodic->pending_data.size(), 32u) << "the periodic save lists the send window too";
  EXPECT_EQ(periodic->last_sent_seq, periodic->pending_data.back().seq + 1);
  EXPECT_EQ(periodic->received_data.size(), 4095u);
}

// A large message, still arriving at the front of the queue or being handed on from the slot,
// is in every save: the peer has released what was acknowledged, and a crash must not lose it.
TEST_F(LinkPersist, LargeMessagesAreInEverySave) {
  const Bytes large(5'000'000, 9);
  const Bytes small(100, 3);
  const struct {
    const char* name;
    bool in_slot;
  } cases[] = {{"arriving at the front of the queue", false}, {"being handed on", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(quorvel_transport::delete_snapshot(path));
    auto link = open(true);
    establish(link);
    if (c.in_slot) {
      link.completed_message = large;
    } else {
      link.receive_queue.push_back(large);
    }
    link.receive_queue.push_back(small);
    ASSERT_TRUE(link.persist());
    auto saved = on_disk();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->inflight_data, c.in_slot ? std::optional<Bytes>(large) : std::nullopt);
    const std::vector<Bytes> whole =
        c.in_slot ? std::vector<Bytes>{small} : std::vector<Bytes>{large, small};
    EXPECT_EQ(saved->received_data, whole);
  }
}

TEST_F(LinkPersist, AFailedSaveKeepsThePreviousFileAndTheSaveTime) {
  auto link = open(true);
  link.receive_queue.push_back({1});
  ASSERT_TRUE(link.persist());
  const Instant saved_at = link.last_save();
  clock.advance(1s);
  link.receive_queue.push_back({2});
  files.fail_creates = true;
  auto r = link.persist();
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "transport error: persist error: disk full");
  EXPECT_EQ(link.last_save(), saved_at);
  EXPECT_EQ(on_disk()->received_data, (std::vector<Bytes>{{1}}));
}

TEST_F(LinkPersist, ARestoredMessageIsGivenOnceThenTakenAsAcknowledged) {
  ASSERT_TRUE(quorvel_transport::save_snapshot(path, {9, 0, 0, 0, {}, {}, Bytes{4, 2}}));
  auto link = open(true);
  EXPECT_EQ(value_of(link.take_redelivery()), std::optional<Bytes>(Bytes{4, 2}));
  EXPECT_FALSE(link.redeliver);
  EXPECT_EQ(link.completed_message, Bytes({4, 2}));
  EXPECT_EQ(on_disk()->inflight_data, Bytes({4, 2})) << "nothing saved on re-delivery";

  EXPECT_EQ(value_of(link.take_redelivery()), std::optional<Bytes>{});
  EXPECT_FALSE(link.completed_message);
  EXPECT_FALSE(on_disk()->inflight_data);
  const int creates = files.creates;
  EXPECT_EQ(value_of(link.take_redelivery()), std::optional<Bytes>{});
  EXPECT_EQ(files.creates, creates) << "an empty slot needs no save";
}

// A refused save that was to record a message as taken stays owed: the next pass of the pump
// saves it, and a restart from the file does not give the message again.
TEST_F(LinkPersist, ARefusedSaveOfATakenMessageIsOwedToTheNextSave) {
  ASSERT_TRUE(quorvel_transport::save_snapshot(path, {9, 0, 0, 0, {}, {}, Bytes{4, 2}}));
  auto link = open(true);
  ASSERT_EQ(value_of(link.take_redelivery()), std::optional<Bytes>(Bytes{4, 2}));
  files.fail_creates = true;
  EXPECT_FALSE(link.take_redelivery()) << "the refused save is reported";
  EXPECT_FALSE(link.completed_message);
  EXPECT_EQ(on_disk()->inflight_data, Bytes({4, 2}));
  files.fail_creates = false;
  ASSERT_TRUE(link.poll());
  EXPECT_FALSE(on_disk()->inflight_data) << "a restart would give it again";
}

TEST_F(LinkPersist, ACompletedMessageIsSavedBeforeItIsGiven) {
  auto link = open(true);
  auto done = link.complete_message({1, 2, 3});
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, Bytes({1, 2, 3}));
  EXPECT_EQ(on_disk()->inflight_data, Bytes({1, 2, 3}));
  EXPECT_FALSE(link.redeliver);

  // Unsaved, it stays in the slot marked, and the next receive call gets it again.
  files.fail_creates = true;
  auto failed = link.complete_message({7});
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "transport error: persist error: disk full");
  EXPECT_EQ(link.completed_message, Bytes({7}));
  EXPECT_TRUE(link.redeliver);
  EXPECT_EQ(value_of(link.take_redelivery()), std::optional<Bytes>(Bytes{7}));
}

TEST_F(LinkPersist, ARejectedMessageIsSavedAndReported) {
  auto link = open(true);
  link.receive_queue.push_back({5});
  const ApiError rejected = link.reject_message({{1}, {2}}, "invalid end offset");
  EXPECT_EQ(to_string(rejected), "invalid message: invalid end offset");
  EXPECT_EQ(on_disk()->received_data, (std::vector<Bytes>{{5}}));
  files.fail_creates = true;
  EXPECT_EQ(to_string(link.reject_message({}, "x")), "transport error: persist error: disk full");
}

// `expected` appear in `queue` in their order.
::testing::AssertionResult holds_in_order(const std::deque<Bytes>& queue,
                                          const std::vector<Bytes>& expected) {
  auto at = queue.begin();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    at = std::find(at, queue.end(), expected[i]);
    if (at == queue.end())
      return ::testing::AssertionFailure()
             << "payload " << i << " of " << expected.size() << " is missing";
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// A peer that comes back from a snapshot older than what this side has taken from it: the
// handshake sync moves this side's receive window back to the peer's next number, from where
// the peer numbers new payloads. The peer is a session of the test's own.
class RestartedPeer : public ScriptedPeer {
 protected:
  static Bytes old_payload(std::uint32_t n) { return Bytes(100, static_cast<std::uint8_t>(n)); }
  static Bytes new_payload(std::uint32_t n) {
    return Bytes(100, static_cast<std::uint8_t>(0x80 | n));
  }

  // The peer's first life: payloads 0 to `taken` - 1 reach the queue and the snapshot.
  void first_life(std::uint32_t taken) {
    open_established();
    for (std::uint32_t seq = 0; seq < taken; ++seq)
      inject(from_peer(FrameType::Data, seq, 0, old_payload(seq)));
    ASSERT_TRUE(link->poll());
    ASSERT_EQ(saved_snapshot().last_recv_seq, taken);
    sent();
  }
  // The peer back from its snapshot of when `from` to `next` - 1 were unacknowledged, shaking
  // hands.
  void restart_peer(std::uint32_t from, std::uint32_t next) {
    std::vector<quorvel_transport::PendingEntry> pending;
    for (std::uint32_t seq = from; seq < next; ++seq) pending.push_back({seq, old_payload(seq)});
    peer.emplace(quorvel_transport::Session::restore(false, PEER_ID, link->session.session_id, next,
                                                     link->session.send_window.next_seq,
                                                     std::move(pending), link->now()));
    peer->state = SessionState::SynSent;
  }
  // The peer's SYN, our resync SYN-ACK and its handshake ACK; its first `count` new payloads
  // arrive in the same receive pass as that ACK.
  void resync_then_new_payloads(std::uint32_t count) {
    inject(build_syn(*peer));
    ASSERT_TRUE(link->poll());
    exchange(*peer);
    ASSERT_EQ(peer->state, SessionState::Established);
    sent_anew.clear();
    for (std::uint32_t n = 0; n < count; ++n) {
      sent_anew.push_back(new_payload(n));
      auto data = peer->send_data(sent_anew.back(), link->now());
      ASSERT_TRUE(data);
      inject(*data);
    }
    static_cast<void>(link->receive_frames(0ms));
    ASSERT_FALSE(link->session.awaiting_resync());
    ASSERT_EQ(link->session.recv_window.base(), peer->send_window.next_seq)
        << "moved back to the peer's next number, then took the new payloads";
  }
  // What the run loop offers next in the same turn: a message of more fragments than a batch
  // holds, so that a batch leaves before the turn's save.
  void offer_long_message() {
    auto message = link->begin_message(Bytes(100000, 7));
    ASSERT_TRUE(link->offer_message(message));
  }
  // Polls and exchanges until the peer has nothing unacknowledged left.
  void drain_peer() {
    for (int i = 0; i < 20 && !peer->send_window.entries.empty(); ++i) {
      ASSERT_TRUE(link->poll());
      exchange(*peer);
    }
  }

  std::optional<quorvel_transport::Session> peer;
  std::vector<Bytes> sent_anew;  // the peer's payloads since its restart
};

TEST_F(RestartedPeer, ACrashAfterTheMoveLosesNothingThePeerReleased) {
  // The new payloads take this side's base past the stale saved one, or leave it behind.
  for (const std::uint32_t count : {10u, 3u}) {
    SCOPED_TRACE(count);
    ASSERT_NO_FATAL_FAILURE(first_life(10));
    restart_peer(0, 4);
    ASSERT_NO_FATAL_FAILURE(resync_then_new_payloads(count));
    const std::uint32_t synced_base = peer->send_window.base;
    ASSERT_NO_FATAL_FAILURE(offer_long_message());
    ASSERT_FALSE(of_type(exchange(*peer), FrameType::Data).empty())
        << "a batch left before the turn's save";
    if (peer->send_window.base == synced_base) {
      ASSERT_TRUE(link->finish_turn(false));
      exchange(*peer);
    }
    ASSERT_NE(peer->send_window.base, synced_base) << "acknowledgements have left";

    reopen();  // a crash: no close, no save
    for (const auto& answer : peer->handle_frame(build_syn(link->session), link->now()))
      inject(answer);
    ASSERT_TRUE(link->connect(2s));
    exchange(*peer);
    ASSERT_NO_FATAL_FAILURE(drain_peer());
    EXPECT_TRUE(peer->send_window.entries.empty());
    EXPECT_TRUE(holds_in_order(link->receive_queue, sent_anew));
  }
}

TEST_F(RestartedPeer, FailingSavesAfterTheMoveHoldEveryAcknowledgementBack) {
  ASSERT_NO_FATAL_FAILURE(first_life(10));
  restart_peer(0, 4);
  files.fail_creates = true;
  ASSERT_NO_FATAL_FAILURE(resync_then_new_payloads(10));
  // The peer's oldest unacknowledged number: acknowledging it releases nothing.
  const std::uint32_t held = peer->send_window.base;
  const std::size_t unacknowledged = peer->send_window.entries.size();
  ASSERT_NO_FATAL_FAILURE(offer_long_message());
  for (int turn = 0; turn < 4; ++turn) {
    SCOPED_TRACE(turn);
    if (turn > 0) static_cast<void>(link->receive_frames(0ms));
    EXPECT_FALSE(link->finish_turn(true)) << "the save fails, the link goes on";
    EXPECT_TRUE(link->state.is<LinkState::Connected>());
    std::vector<std::string> beyond;  // frames that acknowledge, or sync, past `held`
    for (const auto& f : exchange(*peer)) {
      const auto sync = quorvel_transport::read_handshake_sync(f);
      if (acks_beyond(f, held) || (sync && quorvel_transport::seq_before(held, sync->recv_base)))
        beyond.push_back(std::string(to_string(f.frame_type)) + " ack=" + std::to_string(f.ack));
    }
    EXPECT_TRUE(beyond.empty()) << beyond.size() << " frames, the first " << beyond.front();
    EXPECT_EQ(peer->send_window.entries.size(), unacknowledged) << "the peer released nothing";
    clock.advance(600ms);  // heartbeats and retransmissions fall due on both sides
    for (const auto& f : peer->tick(link->now())) inject(f);
  }
  files.fail_creates = false;
  ASSERT_NO_FATAL_FAILURE(drain_peer());
  EXPECT_TRUE(peer->send_window.entries.empty()) << "a completed save lets them go";
  EXPECT_TRUE(holds_in_order(link->receive_queue, sent_anew));
}

TEST_F(RestartedPeer, AHandshakeThatMovesTheWindowAcknowledgesOnlyAfterASave) {
  // This side restarts from a snapshot that took 0..9; the peer, restarted as well, had sent
  // only 0..3 when it last saved. Its SYN crossed ours, and it answers ours with its numbers.
  std::vector<Bytes> taken;
  for (std::uint32_t n = 0; n < 10; ++n) taken.push_back(old_payload(n));
  ASSERT_TRUE(quorvel_transport::save_snapshot(path, {0xA5A5, PEER_ID, 0, 10, {}, taken, {}}));
  reopen();
  restart_peer(0, 4);
  auto answer_our_syn = [&] {
    for (const auto& answer : peer->handle_frame(build_syn(link->session), link->now()))
      inject(answer);
  };
  answer_our_syn();
  files.fail_creates = true;
  const auto failed = link->connect(2s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "transport error: persist error: disk full");
  EXPECT_TRUE(of_type(exchange(*peer), FrameType::Ack).empty()) << "no handshake ACK";
  EXPECT_EQ(peer->send_window.entries.size(), 4u) << "the peer released nothing";

  files.fail_creates = false;
  answer_our_syn();
  ASSERT_TRUE(link->connect(2s));
  const auto acks = of_type(exchange(*peer), FrameType::Ack);
  ASSERT_EQ(acks.size(), 1u);
  const auto sync = quorvel_transport::read_handshake_sync(acks[0]);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->recv_base, 4u);
  EXPECT_EQ(saved_snapshot().last_recv_seq, 4u);
  EXPECT_EQ(peer->send_window.base, 4u) << "what this side holds, saved, is released";
}

TEST_F(RestartedPeer, EveryRepeatOfAResyncOfferCarriesTheSameNumbers) {
  ASSERT_NO_FATAL_FAILURE(first_life(10));
  // Two more payloads reach the queue, but their save fails: acknowledgements stay at 10.
  files.fail_creates = true;
  for (std::uint32_t seq = 10; seq < 12; ++seq)
    inject(from_peer(FrameType::Data, seq, 0, old_payload(seq)));
  static_cast<void>(link->receive_frames(0ms));
  EXPECT_FALSE(link->finish_turn(true));
  // The peer lost 11: it comes back with 10 unacknowledged and 11 as its next number. The
  // offer's first SYN-ACK leaves while the save still fails, its repeat after one succeeded.
  restart_peer(10, 11);
  inject(build_syn(*peer));
  static_cast<void>(link->receive_frames(0ms));
  EXPECT_FALSE(link->finish_turn(true));
  files.fail_creates = false;
  clock.advance(quorvel_transport::Session::HEARTBEAT_INTERVAL);
  ASSERT_TRUE(link->poll());
  const auto offers = of_type(sent(), FrameType::SynAck);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(quorvel_transport::read_handshake_sync(offers[0]),
            quorvel_transport::read_handshake_sync(offers[1]));

  // The peer's answer to the first was lost; it answers the repeat, and this side settles.
  static_cast<void>(peer->handle_frame(offers[0], link->now()));
  for (const auto& answer : peer->handle_frame(offers[1], link->now())) inject(answer);
  ASSERT_TRUE(link->poll());
  EXPECT_FALSE(link->session.awaiting_resync());
  EXPECT_EQ(link->session.recv_window.base(), 11u) << "the peer's next number";
  exchange(*peer);
  auto data = peer->send_data(new_payload(0), link->now());
  ASSERT_TRUE(data);
  inject(*data);
  ASSERT_TRUE(link->poll());
  EXPECT_TRUE(link->receive_queue.back() == new_payload(0)) << "the peer's next payload is new";
}

}  // namespace
}  // namespace quorvel_api_test
