/*
 * Drives pairs of sessions through the handshake that carries each side's sequence numbers,
 * showing how fresh and restored sessions agree where each stream resumes. Sessions are built
 * fresh or from a snapshot of next send number, receive base and pending payloads, joined in the
 * harness's SessionPair with loss, duplication and reordering faults, and run until a predicate
 * holds; delivered payloads are then compared exactly with what each side should receive. Other
 * tests call plan_sync directly, strip or drop frames carrying HANDSHAKE_SYNC_FLAG, restart one
 * side of a live pair, and pin the 12-byte wire form.
 */
#include <gtest/gtest.h>

#include "quorvel_transport/peer_numbering.hpp"
#include "session_harness.hpp"

namespace quorvel_transport {
namespace {

using namespace harness;

constexpr std::uint32_t ID_A = 0xA1A1A1A1;
constexpr std::uint32_t ID_B = 0xB2B2B2B2;
constexpr std::uint8_t FROM_A = 1;
constexpr std::uint8_t FROM_B = 2;
constexpr std::uint32_t NEW_COUNT = 300;
constexpr std::uint32_t NEW_BASE = 100000;  // content index of payloads queued after the handshake

// What one side brings to the handshake: nothing (a new session) or a snapshot.
struct Side {
  bool restored = false;
  // Next sequence number the snapshot would send with; restore receives it in the same place as a
  // live session's next_seq.
  std::uint32_t last_sent = 0;
  // Receive base of the snapshot, passed to restore where a live session's recv_window.base()
  // goes.
  std::uint32_t last_recv = 0;
  // Pending payloads are numbered pending_from up to pending_from + pending_count - 1 with uint32
  // wrap-around, so in CASES pending_from + pending_count equals last_sent.
  std::uint32_t pending_from = 0;
  std::uint32_t pending_count = 0;
};

// A side that is not restored becomes a fresh session and the remote id is unused; otherwise each
// pending payload is regenerated from its stream tag and number, so expected() can rebuild the
// same bytes later. The tests pass accept as true for the side that does not initiate.
Session make(const Side& side, bool accept, std::uint32_t id, std::uint32_t remote,
             std::uint8_t stream) {
  if (!side.restored) return Session(accept, id, START);
  std::vector<PendingEntry> pending;
  for (std::uint32_t i = 0; i < side.pending_count; ++i) {
    const std::uint32_t seq = side.pending_from + i;
    pending.push_back({seq, numbered_payload(stream, seq)});
  }
  return Session::restore(accept, id, remote, side.last_sent, side.last_recv, std::move(pending),
                          START);
}

// The sender's pending payloads from `first` on, then everything queued after the handshake.
std::vector<Bytes> expected(std::uint8_t stream, const Side& sender, std::uint32_t first) {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < sender.pending_count; ++i) {
    const std::uint32_t seq = sender.pending_from + i;
    // seq_before is wrap-aware: in the wrap row, with first 0xFFFFFFFF, entries 0xFFFFFFFF and 0
    // are kept and 0xFFFFFFFE is dropped.
    if (!seq_before(seq, first)) out.push_back(numbered_payload(stream, seq));
  }
  for (auto& p : numbered_stream(stream, NEW_BASE, NEW_COUNT)) out.push_back(std::move(p));
  return out;
}

// Makes a frame look as if its sender knew nothing of the sync: every flag is cleared, not only
// the sync bit, and the payload is dropped; frames without the flag pass untouched.
void strip_sync(LinkFrame& f) {
  if (f.flags & HANDSHAKE_SYNC_FLAG) {
    f.flags = 0;
    f.payload.clear();
  }
}

// Expected outcome of one handshake: from which pending number each side's stream resumes at the
// other, and each receive base once established.
struct Case {
  const char* name;
  Side a, b;
  std::uint32_t b_gets_a_from;  // first of A's pending numbers that B still receives
  std::uint32_t a_gets_b_from;
  std::uint32_t a_recv_base;  // after the handshake
  std::uint32_t b_recv_base;
};

// Second row traced: A holds 100..104 and sends 105 next, B expects 102, so B still gets 102..104,
// A may release 100 and 101, and B's base stays 102. In the third row B expects 200, beyond A's
// next 103, so B is moved back to 103 and receives nothing again.
const Case CASES[] = {
    {"receiver behind the sender's range",
     {true, 103, 7, 100, 3},
     {true, 7, 50, 0, 0},
     100,
     7,
     7,
     100},
    {"receiver inside the sender's range: the sender releases what it holds",
     {true, 105, 7, 100, 5},
     {true, 7, 102, 0, 0},
     102,
     7,
     7,
     102},
    {"receiver ahead of the sender's range: nothing again, on from the sender's next",
     {true, 103, 7, 100, 3},
     {true, 7, 200, 0, 0},
     103,
     7,
     7,
     103},
    {"new receiver against a restored sender", {true, 103, 40, 100, 3}, {false}, 100, 0, 0, 100},
    {"new sender against a restored receiver", {false}, {true, 12, 500, 10, 2}, 0, 10, 10, 0},
    {"numbers across the wrap",
     {true, 1, 0xFFFFFFF0u, 0xFFFFFFFEu, 3},
     {true, 0xFFFFFFF0u, 0xFFFFFFFFu, 0, 0},
     0xFFFFFFFFu,
     0xFFFFFFF0u,
     0xFFFFFFF0u,
     0xFFFFFFFFu},
    {"both sides agree", {true, 7, 3, 5, 2}, {true, 3, 5, 0, 0}, 5, 3, 3, 5},
};

TEST(HandshakeSync, PlanTakesOnlyTheNumbersOfTheSessionTheWindowsBelongTo) {
  const OwnNumbers own{{100, 110, 50}, 53};  // sent 100..109, hold up to 52 in order
  // An empty optional in a row requires plan_sync to leave that part of the plan unset.
  const struct {
    const char* name;
    HandshakeSync peer;
    bool same_session, after_ours;
    std::optional<std::uint32_t> release_before, rebase_to, discard_from;
  } cases[] = {
      {"same session, its ACK: release what it holds, keep our base",
       {48, 60, 105},
       true,
       true,
       105,
       std::nullopt,
       60},
      {"same session, its SYN-ACK: nothing released yet",
       {48, 60, 105},
       true,
       false,
       std::nullopt,
       std::nullopt,
       60},
      {"same session, its base outside our range",
       {48, 60, 99},
       true,
       true,
       std::nullopt,
       std::nullopt,
       60},
      {"same session, it lost what it sent after its save",
       {40, 45, 105},
       true,
       true,
       105,
       45,
       std::nullopt},
      {"same session, it sends from beyond what we hold",
       {60, 70, 100},
       true,
       true,
       100,
       60,
       std::nullopt},
      // Its numbers fall in ours by chance: a fresh session numbers from 0 again.
      {"another session", {0, 64, 105}, false, true, std::nullopt, 0, std::nullopt},
      {"another session that looks the same",
       {48, 60, 105},
       false,
       true,
       std::nullopt,
       48,
       std::nullopt},
  };
  // Peer numbers are its send base, next number and receive base, as the wire form test shows.
  // Traced from the rows: release_before takes the peer's receive base only for the same session
  // with after_ours set and that base inside our sent range 100..109; rebase_to takes the peer's
  // next number when it lies below our 53 (45), its base when that lies past 53 (60), and its base
  // for any other session; a same-session range covering 53 leaves the base and discards from its
  // next number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_sync(own, c.peer, c.same_session, c.after_ours);
    EXPECT_EQ(plan.release_before, c.release_before);
    EXPECT_EQ(plan.rebase_to, c.rebase_to);
    EXPECT_EQ(plan.discard_from, c.discard_from);
  }
}

// The responder ended its link on a new initiator session's SYN and comes back from its
// snapshot, its window still at the old initiator's numbers; the new initiator, connected
// meanwhile, sent a window that nobody read and now hears a restarted peer.
TEST(HandshakeSync, ANewPeerSessionIsNeverSettledAgainstAnotherSessionsPosition) {
  constexpr std::uint32_t ID_NEW_A = 0xC3C3C3C3;
  constexpr std::uint32_t UNREAD = 64;
  Session fresh_a(false, ID_NEW_A, START);
  // Forced into Established with B already recorded as the peer its numbers belong to, so the 64
  // payloads numbered from 0 sit unacknowledged in its send window.
  fresh_a.state = SessionState::Established;
  fresh_a.remote_session_id = fresh_a.numbered_with = ID_B;
  const auto unread = numbered_stream(FROM_A, 0, UNREAD);
  for (const auto& p : unread) ASSERT_TRUE(fresh_a.send_data(p, START));
  // B's position lies past the new initiator's numbers, as after a long first session.
  Session b = Session::restore(true, ID_B, ID_A, 300, 250, {}, START);
  SessionPair pair(std::move(fresh_a), std::move(b), {.loss = 0.05}, 5);
  pair.b.connect(pair.ba, pair.now());
  ASSERT_TRUE(pair.run_until(
      [&] {
        return pair.established() && pair.a.session.send_window.entries.empty() &&
               pair.b.delivered.size() >= UNREAD;
      },
      30s));
  // B must deliver all 64 in order despite its receive base of 250, and record the new session id
  // as the one its numbers now belong to.
  EXPECT_EQ(pair.b.delivered, unread);
  EXPECT_EQ(pair.b.session.numbered_with, ID_NEW_A);
}

TEST(HandshakeSync, StreamsSettleAndKeepDelivering) {
  for (const auto& c : CASES) {
    for (const bool a_initiates : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, A is the {}", c.name, a_initiates ? "initiator" : "responder"));
      // accept is the inverse of initiating, so each row runs once with A starting the handshake
      // and once with B.
      SessionPair pair(make(c.a, !a_initiates, ID_A, ID_B, FROM_A),
                       make(c.b, a_initiates, ID_B, ID_A, FROM_B),
                       {.loss = 0.1, .duplication = 0.02, .reordering = 0.05}, 11);
      pair.connect();
      ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 20s));
      // Checked right after establishment, before new payloads are queued, so the bases show only
      // what the handshake agreed.
      EXPECT_EQ(pair.a.session.recv_window.base(), c.a_recv_base);
      EXPECT_EQ(pair.b.session.recv_window.base(), c.b_recv_base);

      const auto to_b = expected(FROM_A, c.a, c.b_gets_a_from);
      const auto to_a = expected(FROM_B, c.b, c.a_gets_b_from);
      for (auto& p : numbered_stream(FROM_A, NEW_BASE, NEW_COUNT)) pair.a.outbox.push_back(p);
      for (auto& p : numbered_stream(FROM_B, NEW_BASE, NEW_COUNT)) pair.b.outbox.push_back(p);
      // Ends only with both send windows and outboxes empty and both sides at least at their
      // expected count; the exact compare after it catches duplicates, gaps and reordering.
      const bool done = pair.run_until(
          [&] {
            return pair.a.session.send_window.entries.empty() && pair.a.outbox.empty() &&
                   pair.b.session.send_window.entries.empty() && pair.b.outbox.empty() &&
                   pair.b.delivered.size() >= to_b.size() && pair.a.delivered.size() >= to_a.size();
          },
          120s);
      EXPECT_TRUE(done) << "wedged: A window " << pair.a.session.send_window.entries.size()
                        << ", B window " << pair.b.session.send_window.entries.size();
      EXPECT_EQ(pair.b.delivered, to_b);
      EXPECT_EQ(pair.a.delivered, to_a);
      // Neither side may have left the session on the way.
      EXPECT_FALSE(pair.a.left_at || pair.b.left_at);
    }
  }
}

TEST(HandshakeSync, PeerWithoutTheFlagGetsThePlainHandshake) {
  // CASES[6] is the row where both sides already agree, CASES[2] the one where B is ahead of A's
  // range.
  const auto& agree = CASES[6];
  const auto& ahead = CASES[2];
  {
    SCOPED_TRACE("numbers that disagree are left as they are");
    SessionPair pair(make(ahead.a, false, ID_A, ID_B, FROM_A),
                     make(ahead.b, true, ID_B, ID_A, FROM_B), {}, 3);
    // Stripping the sync both ways makes each side a peer that never sends it.
    pair.ab.rewrite = pair.ba.rewrite = strip_sync;
    pair.connect();
    ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 10s));
    // Without the sync nothing is rebased: B keeps expecting 200 and A still holds its three
    // pending payloads from 100.
    EXPECT_EQ(pair.b.session.recv_window.base(), 200u);
    EXPECT_EQ(pair.a.session.recv_window.base(), 7u);
    EXPECT_EQ(pair.a.session.send_window.base, 100u);
    EXPECT_EQ(pair.a.session.send_window.entries.size(), 3u);
  }
  {
    SCOPED_TRACE("numbers that agree carry on as before");
    SessionPair pair(make(agree.a, false, ID_A, ID_B, FROM_A),
                     make(agree.b, true, ID_B, ID_A, FROM_B), {.loss = 0.1}, 4);
    pair.ab.rewrite = pair.ba.rewrite = strip_sync;
    pair.connect();
    ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 10s));
    for (auto& p : numbered_stream(FROM_A, NEW_BASE, NEW_COUNT)) pair.a.outbox.push_back(p);
    const auto to_b = expected(FROM_A, agree.a, agree.b_gets_a_from);
    ASSERT_TRUE(pair.run_until([&] { return pair.b.delivered.size() >= to_b.size(); }, 60s));
    EXPECT_EQ(pair.b.delivered, to_b);
  }
}

TEST(HandshakeSync, LostHandshakeAckIsRepeatedWithTheAgreedNumbers) {
  // B is a little ahead, so A's DATA sent meanwhile would pass B's base: only the numbers of the
  // handshake itself tell B to move.
  const Side a{true, 103, 7, 100, 3};
  const Side b{true, 7, 110, 0, 0};
  SessionPair pair(make(a, false, ID_A, ID_B, FROM_A), make(b, true, ID_B, ID_A, FROM_B), {}, 5);
  bool dropped = false;
  // Drops only the first ACK from A that carries the sync flag; later ones pass, so A has to send
  // the agreed numbers again.
  pair.ab.drop_if = [&](const LinkFrame& f) {
    if (dropped || f.frame_type != FrameType::Ack || !(f.flags & HANDSHAKE_SYNC_FLAG)) return false;
    return dropped = true;
  };
  // Queued before connecting, so A has DATA to send while B has not yet seen the handshake ACK.
  for (auto& p : numbered_stream(FROM_A, NEW_BASE, NEW_COUNT)) pair.a.outbox.push_back(p);
  pair.a.connect(pair.ab, pair.now());
  pair.b.listen(pair.now());
  ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 10s));
  EXPECT_TRUE(dropped);
  EXPECT_GT(pair.a.session.send_window.next_seq, 110u) << "A sent past B's base meanwhile";
  // B expected 110, past A's next 103, so it must be moved back to 103; A's pending 100..102 lie
  // before that and are not expected again.
  const auto to_b = expected(FROM_A, a, 103);
  ASSERT_TRUE(pair.run_until([&] { return pair.b.delivered.size() >= to_b.size(); }, 60s));
  EXPECT_EQ(pair.b.delivered, to_b);
}

TEST(HandshakeSync, LiveResponderMeetsARestartedInitiator) {
  constexpr std::uint32_t B_STREAM = 4000;
  struct Case {
    const char* name;
    bool snapshot;  // the initiator comes back from a snapshot taken mid-transfer, else afresh
  };
  for (const auto& c : {Case{"restarted without a snapshot", false},
                        Case{"restarted from an older snapshot", true}}) {
    SCOPED_TRACE(c.name);
    SessionPair pair({.loss = 0.05}, 21);
    pair.connect();
    ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 10s));
    for (auto& p : numbered_stream(FROM_A, 0, 400)) pair.a.outbox.push_back(p);
    // Long enough that B still sends when A comes back.
    for (auto& p : numbered_stream(FROM_B, 0, B_STREAM)) pair.b.outbox.push_back(p);
    // The result is ignored: the run only needs B to be well into A's stream before the snapshot.
    pair.run_until([&] { return pair.b.delivered.size() >= 150; }, 60s);

    // Taken while A is still live: `old` refers to pair.a.session, which is replaced below, so the
    // pending copy and the snapshot have to come first.
    std::vector<PendingEntry> pending;
    for (const auto& e : pair.a.session.send_window.entries) pending.push_back({e.seq, e.data});
    const auto& old = pair.a.session;
    // The restored form keeps the old ids and numbers; the fresh form uses a new session id and
    // none of the old state.
    Session again = c.snapshot ? Session::restore(false, old.session_id, old.remote_session_id,
                                                  old.send_window.next_seq, old.recv_window.base(),
                                                  pending, pair.now())
                               : Session(false, 0xC3C3C3C3, pair.now());
    pair.run_until([&] { return pair.b.delivered.size() >= 250; }, 60s);  // the snapshot ages

    const std::size_t b_had = pair.b.delivered.size();
    // Replacing the endpoint discards whatever the old A still had queued in its outbox.
    pair.a = Endpoint(std::move(again));
    for (auto& p : numbered_stream(FROM_A, NEW_BASE, NEW_COUNT)) pair.a.outbox.push_back(p);
    pair.a.connect(pair.ab, pair.now());
    const bool done = pair.run_until(
        [&] {
          return pair.established() && pair.a.outbox.empty() &&
                 pair.a.session.send_window.entries.empty() &&
                 pair.b.session.send_window.entries.empty() && pair.b.outbox.empty();
        },
        120s);
    EXPECT_TRUE(done);

    // B: what the new A sends arrives once and in order, after at most A's pending payloads again.
    const std::vector<Bytes> after(pair.b.delivered.begin() + static_cast<std::ptrdiff_t>(b_had),
                                   pair.b.delivered.end());
    const auto fresh = numbered_stream(FROM_A, NEW_BASE, NEW_COUNT);
    ASSERT_GE(after.size(), fresh.size());
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(),
                           after.end() - static_cast<std::ptrdiff_t>(fresh.size())));
    // Anything B receives after b_had besides the fresh payloads must be, in order, a tail of the
    // snapshot's pending list and no longer than it.
    const std::size_t again_count = after.size() - fresh.size();
    EXPECT_LE(again_count, pending.size());
    for (std::size_t i = 0; i < again_count; ++i)
      EXPECT_EQ(after[i], pending[pending.size() - again_count + i].data);

    // New A: B's stream continues contiguously and in order up to B's last payload.
    const auto& got = pair.a.delivered;
    ASSERT_FALSE(got.empty());
    const auto b_stream = numbered_stream(FROM_B, 0, B_STREAM);
    // A's first delivery fixes where it resumed in B's stream; it must be one of B's payloads.
    const auto first = std::find(b_stream.begin(), b_stream.end(), got.front());
    ASSERT_NE(first, b_stream.end());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), first, b_stream.end()));
  }
}

// What a restarted side's stream looks like to its peer: everything up to what the peer had
// delivered, then what the snapshot still held from there on (nothing again when the peer was
// already past it), then what the restarted side was given afterwards.
std::vector<Bytes> expected_from_restored(const std::vector<Bytes>& old_stream,
                                          const std::vector<Bytes>& delivered,
                                          std::uint32_t next_seq, const std::vector<Bytes>& fresh) {
  // Length of the in-order common prefix of delivered and the old stream: how far the peer got
  // before the restarted side's payloads start.
  std::uint32_t had = 0;
  while (had < delivered.size() && had < old_stream.size() && delivered[had] == old_stream[had])
    ++had;
  // The resend starts at whichever of next_seq and had comes first. Example: had 1200 and next_seq
  // 1150 give again_from 1150 and an empty resend; had 1200 and next_seq 1300 resend 1200..1299.
  // Sequence numbers index old_stream directly, so the old session must have numbered its stream
  // from 0.
  const std::uint32_t again_from = seq_before(next_seq, had) ? next_seq : had;
  std::vector<Bytes> out(old_stream.begin(), old_stream.begin() + had);
  for (std::uint32_t seq = again_from; seq_before(seq, next_seq); ++seq)
    out.push_back(old_stream[seq]);
  out.insert(out.end(), fresh.begin(), fresh.end());
  return out;
}

TEST(HandshakeSync, EstablishedSideStaysConnectedThroughItsPeersRestart) {
  constexpr std::uint32_t STREAM = 8000;
  enum class Drop { Nothing, FirstSynAck, FirstHandshakeAck };
  struct Case {
    const char* name;
    bool established_initiates;
    std::chrono::milliseconds snapshot_age;  // how long the old side ran on after its snapshot
    std::chrono::milliseconds down;          // from the crash to the first SYN
    Faults faults;
    Drop drop = Drop::Nothing;
  };
  const Faults rough{.loss = 0.1, .duplication = 0.05, .reordering = 0.1};
  const Case cases[] = {
      {"initiator stays, snapshot taken at the crash", true, 0ms, 300ms, {}},
      {"responder stays, snapshot taken at the crash", false, 0ms, 300ms, {}},
      {"initiator stays, older snapshot", true, 40ms, 2s, {}},
      {"responder stays, older snapshot", false, 40ms, 2s, {}},
      {"initiator stays, its first SYN-ACK lost", true, 40ms, 300ms, {}, Drop::FirstSynAck},
      {"responder stays, its peer's ACK lost", false, 40ms, 300ms, {}, Drop::FirstHandshakeAck},
      {"initiator stays, older snapshot, rough cable", true, 40ms, 1s, rough},
      {"responder stays, older snapshot, rough cable", false, 40ms, 1s, rough},
  };
  for (const auto& c : cases) {
    // Runs with loss use three seeds, fault-free runs one.
    const std::uint64_t seeds = c.faults.loss > 0 ? 3 : 1;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", c.name, seed));
      SessionPair pair(c.faults, seed);
      // References chosen once per case, so the rest of the test reads the same whichever side
      // restarts.
      Endpoint& stays = c.established_initiates ? pair.a : pair.b;
      Endpoint& restarts = c.established_initiates ? pair.b : pair.a;
      Channel& from_restarted = c.established_initiates ? pair.ba : pair.ab;
      const std::uint8_t from_stays = c.established_initiates ? FROM_A : FROM_B;
      const std::uint8_t from_restarts = c.established_initiates ? FROM_B : FROM_A;
      pair.connect();
      ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 10s));
      const auto stays_stream = numbered_stream(from_stays, 0, STREAM);
      const auto old_stream = numbered_stream(from_restarts, 0, STREAM);
      stays.outbox.assign(stays_stream.begin(), stays_stream.end());
      restarts.outbox.assign(old_stream.begin(), old_stream.end());
      ASSERT_TRUE(pair.run_until([&] { return stays.delivered.size() >= 1000; }, 60s));

      // The snapshot is taken here; the old side then runs on for snapshot_age, so with 40ms its
      // peer receives more than the snapshot knows of.
      const Session& old = restarts.session;
      std::vector<PendingEntry> pending;
      for (const auto& e : old.send_window.entries) pending.push_back({e.seq, e.data});
      const std::uint32_t next_seq = old.send_window.next_seq;
      const std::uint32_t snapshot_recv = old.recv_window.base();
      Session again =
          Session::restore(old.accept_new_session, old.session_id, old.remote_session_id, next_seq,
                           snapshot_recv, std::move(pending), pair.now());
      pair.run_for(c.snapshot_age);

      // The crash: what the old side had queued is gone; the restored session sits closed
      // until its program is up again.
      const auto before_crash = restarts.delivered;
      restarts = Endpoint(std::move(again));
      pair.run_for(c.down);
      // Down time alone must not make the established side give up on the session.
      EXPECT_EQ(stays.session.state, SessionState::Established);
      const auto fresh = numbered_stream(from_restarts, NEW_BASE, NEW_COUNT);
      restarts.outbox.assign(fresh.begin(), fresh.end());
      bool dropped = false;
      // Builds a predicate that drops one frame of the given type carrying valid sync numbers; the
      // shared flag makes it fire once in all.
      const auto drop_once = [&](FrameType type) {
        return [&dropped, type](const LinkFrame& f) {
          if (dropped || f.frame_type != type || !read_handshake_sync(f)) return false;
          return dropped = true;
        };
      };
      // A SYN-ACK comes from the side that stays, so it is dropped on that side's outgoing
      // channel; the handshake ACK comes from the restarted side.
      if (c.drop == Drop::FirstSynAck)
        (c.established_initiates ? pair.ab : pair.ba).drop_if = drop_once(FrameType::SynAck);
      if (c.drop == Drop::FirstHandshakeAck) from_restarted.drop_if = drop_once(FrameType::Ack);
      restarts.connect(from_restarted, pair.now());
      // Even with one handshake frame dropped, the pair must be established within 3s.
      ASSERT_TRUE(pair.run_until([&] { return pair.established(); }, 3s));
      EXPECT_EQ(dropped, c.drop != Drop::Nothing);

      const bool done = pair.run_until(
          [&] {
            // Ends when both directions are drained and each side's last delivery is the other
            // side's last payload.
            return stays.outbox.empty() && restarts.outbox.empty() &&
                   stays.session.send_window.entries.empty() &&
                   restarts.session.send_window.entries.empty() && !stays.delivered.empty() &&
                   stays.delivered.back() == fresh.back() && !restarts.delivered.empty() &&
                   restarts.delivered.back() == stays_stream.back();
          },
          120s);
      ASSERT_TRUE(done) << "stays: window " << stays.session.send_window.entries.size()
                        << ", restarted: window " << restarts.session.send_window.entries.size();
      EXPECT_FALSE(stays.left_at || stays.dead_at);
      EXPECT_EQ(stays.session.state, SessionState::Established);

      // delivered serves as both input and expectation: its in-order prefix of the old stream is
      // taken as given, and what follows must be exactly the snapshot's resend, then the fresh
      // payloads.
      EXPECT_EQ(stays.delivered,
                expected_from_restored(old_stream, stays.delivered, next_seq, fresh));
      // The restarted side picks up where its snapshot was, or where the peer had got to, and
      // goes on to the end of the peer's stream without a gap.
      const auto& got = restarts.delivered;
      const auto first = std::find(stays_stream.begin(), stays_stream.end(), got.front());
      ASSERT_NE(first, stays_stream.end());
      // Stream index where the restarted side resumed; it can be compared with the snapshot's
      // receive base because the peer's stream was numbered from 0.
      const auto resumed_at = static_cast<std::size_t>(first - stays_stream.begin());
      EXPECT_GE(resumed_at, snapshot_recv);
      EXPECT_LE(resumed_at, before_crash.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), first, stays_stream.end()));
      if (c.snapshot_age == 0ms) {
        EXPECT_EQ(resumed_at, before_crash.size()) << "nothing again";
      }
    }
  }
}

TEST(HandshakeSync, WireForm) {
  Session s(false, ID_A, START);
  // Send base 0x01020304 plus one pushed entry makes the next number 0x01020305; the receive base
  // is 0x0A0B0C0D.
  s.send_window = SendWindow(0x01020304);
  s.send_window.push({1}, START);
  s.recv_window = RecvWindow(0x0A0B0C0D);
  LinkFrame f{FrameType::SynAck, 0x0100, 0, 1, ID_A, 512, {}};
  // The sync adds bit 0x0001 to the existing 0x0100 and writes send base, next number and receive
  // base as three little-endian 32-bit words, 12 bytes.
  s.add_handshake_sync(f);
  EXPECT_EQ(f.flags, 0x0101);
  EXPECT_EQ(f.payload,
            (Bytes{0x04, 0x03, 0x02, 0x01, 0x05, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A}));
  // After a trip through Ethernet the same three numbers read back.
  const auto back = LinkFrame::from_ethernet(*f.to_ethernet(MAC_A, MAC_B));
  ASSERT_TRUE(back);
  EXPECT_EQ(read_handshake_sync(*back), (HandshakeSync{0x01020304, 0x01020305, 0x0A0B0C0D}));

  // Each copy lacks either the flag or a full 12-byte payload; read_handshake_sync must return
  // nothing for all three.
  auto no_flag = f;
  no_flag.flags = 0;
  auto short_payload = f;
  short_payload.payload.pop_back();
  auto no_payload = f;
  no_payload.payload.clear();
  for (const auto& bad : {no_flag, short_payload, no_payload})
    EXPECT_FALSE(read_handshake_sync(bad));
}

TEST(HandshakeSync, RepeatedSynAckIsAnsweredWithTheAgreedNumbersOnly) {
  Session s(false, ID_A, START);
  // An initiator (accept false) already waiting for the SYN-ACK.
  s.state = SessionState::SynSent;
  LinkFrame syn_ack{FrameType::SynAck, 0, 0, 1, ID_B, 512, {}};
  write_handshake_sync(syn_ack, {0, 0, 0});
  // The first SYN-ACK is answered with a single frame carrying the agreed numbers, here all zero.
  const auto first = s.handle_frame(syn_ack, START);
  ASSERT_EQ(first.size(), 1u);
  const auto agreed = read_handshake_sync(first[0]);
  ASSERT_TRUE(agreed);
  EXPECT_EQ(*agreed, (HandshakeSync{0, 0, 0}));
  // Five sends after agreement, so the repeat shows the reply keeps the agreed numbers rather than
  // later ones.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.send_data({1}, START));

  // The same SYN-ACK half a second later gets the identical agreed numbers back.
  const auto repeat = s.handle_frame(syn_ack, START + 500ms);
  ASSERT_EQ(repeat.size(), 1u);
  EXPECT_EQ(read_handshake_sync(repeat[0]), agreed);

  auto other = syn_ack;
  write_handshake_sync(other, {9, 9, 9});
  // A SYN-ACK with different numbers is answered with a plain frame: no flags and an empty
  // payload.
  const auto plain = s.handle_frame(other, START + 600ms);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].flags, 0);
  EXPECT_TRUE(plain[0].payload.empty());
}

}  // namespace
}  // namespace quorvel_transport
