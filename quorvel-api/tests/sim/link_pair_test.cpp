// Two link managers joined by a simulated cable, driven from the test thread.
#include <thread>

#include "../temp_dir.hpp"
#include "link_sim.hpp"
#include "quorvel_testing/log_capture.hpp"

namespace quorvel_api_test {
namespace {

Bytes numbered(std::uint64_t n, std::size_t len = 200) {
  Bytes b(len, static_cast<std::uint8_t>(n));
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

// What send_stream does for one payload: the session numbers it, the batch carries it.
bool offer(LinkManager& link, Bytes payload) {
  auto frame = link.session.send_data(std::move(payload), link.now());
  if (!frame) return false;
  EXPECT_TRUE(link.persist_if_due());
  EXPECT_TRUE(link.queue_frame(*frame));
  return true;
}

// Nothing left to send or hand on, only the receive position: kept, since the peer may still
// hold what was handed on if the last acknowledgement was lost.
void expect_only_position(const std::filesystem::path& file,
                          const quorvel_transport::Session& session) {
  auto saved = quorvel_transport::load_snapshot(file);
  ASSERT_TRUE(saved && *saved) << "the position is kept";
  EXPECT_TRUE((*saved)->pending_data.empty());
  EXPECT_TRUE((*saved)->received_data.empty());
  EXPECT_FALSE((*saved)->inflight_data);
  EXPECT_EQ((*saved)->remote_session_id, session.numbered_with);
  EXPECT_EQ((*saved)->last_recv_seq, session.recv_window.base());
}

class LinkPair : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    add(adapter("a", "rtl8152"));
    add(adapter("b", "ax88772c"));
    ASSERT_TRUE(sim.connect("a", "b", {.rate_bps = 0}));
  }
  void TearDown() override {
    a.reset();
    b.reset();
    SimTest::TearDown();
  }
  void open_both(bool persist) {
    a.emplace(
        open_or_fail(side("a", persist ? std::optional(dir / "a.json") : std::nullopt), clock_a));
    b.emplace(
        open_or_fail(side("b", persist ? std::optional(dir / "b.json") : std::nullopt), clock_b));
    a->policy.auto_reconnect = b->policy.auto_reconnect = false;
  }
  void connect_both() {
    std::expected<void, ApiError> rb;
    std::thread responder([&] { rb = b->connect(5s); });
    auto ra = a->connect(5s);
    responder.join();
    ASSERT_TRUE(ra) << to_string(ra.error());
    ASSERT_TRUE(rb) << to_string(rb.error());
  }
  // Polls both until `done` holds, at most `turns` times.
  template <class Done>
  bool pump_until(Done done, int turns = 500) {
    for (int i = 0; i < turns && !done(); ++i) {
      EXPECT_TRUE(a->poll());
      EXPECT_TRUE(b->poll());
    }
    return done();
  }

  TempDir dir;
  VirtualClock clock_a, clock_b;
  std::optional<LinkManager> a, b;
};

TEST_F(LinkPair, ConnectAndCarryPayloadsBothWays) {
  open_both(false);
  connect_both();
  EXPECT_TRUE(a->state.is<LinkState::Connected>());
  EXPECT_TRUE(b->state.is<LinkState::Connected>());
  EXPECT_EQ(a->session.remote_session_id, b->session.session_id);
  EXPECT_EQ(b->session.remote_session_id, a->session.session_id);

  // Both send 100 payloads as fast as their windows let them.
  std::uint64_t next_a = 0, next_b = 0;
  ASSERT_TRUE(pump_until([&] {
    while (next_a < 100 && offer(*a, numbered(next_a))) ++next_a;
    while (next_b < 100 && offer(*b, numbered(1000 + next_b))) ++next_b;
    return next_a == 100 && next_b == 100;
  }));
  ASSERT_TRUE(pump_until([&] {
    return b->receive_queue.size() == 100 && a->receive_queue.size() == 100 &&
           a->session.send_window.entries.empty() && b->session.send_window.entries.empty();
  }));
  for (std::uint64_t n = 0; n < 100; ++n) {
    EXPECT_EQ(b->receive_queue[n], numbered(n));
    EXPECT_EQ(a->receive_queue[n], numbered(1000 + n));
  }
  EXPECT_TRUE(a->state.is<LinkState::Connected>());
}

TEST_F(LinkPair, ASilentPeerIsFoundDeadAfterFiveMissedHeartbeats) {
  open_both(true);
  connect_both();
  ASSERT_TRUE(offer(*a, numbered(1)));
  ASSERT_TRUE(a->flush_batch());
  ASSERT_TRUE(pump_until([&] { return a->session.send_window.entries.empty(); }));
  ASSERT_TRUE(std::filesystem::exists(dir / "a.json"));

  // b stops: it is never polled again.
  int polls = 0;
  while (a->state.is<LinkState::Connected>() && polls < 40) {
    clock_a.advance(600ms);
    ASSERT_TRUE(a->poll());
    ++polls;
  }
  EXPECT_TRUE(a->state.is<LinkState::Disconnected>());
  EXPECT_GE(polls, 8);  // 2.5 s of silence, then five heartbeats
  EXPECT_LE(polls, 10);
  EXPECT_EQ(a->session.state, SessionState::Reset);
  expect_only_position(dir / "a.json", a->session);
}

TEST_F(LinkPair, CloseSendsFinAndThePeerLetsTheLinkGo) {
  open_both(true);
  connect_both();
  // b holds a payload that its application has not consumed: something to resume.
  ASSERT_TRUE(offer(*a, numbered(7)));
  ASSERT_TRUE(a->flush_batch());
  ASSERT_TRUE(pump_until([&] { return a->session.send_window.entries.empty(); }));
  ASSERT_EQ(b->receive_queue.size(), 1u);

  const auto a_numbers = a->session;
  ASSERT_TRUE(std::move(*a).close());
  a.reset();
  expect_released("a");
  expect_only_position(dir / "a.json", a_numbers);

  for (int i = 0; i < 50 && b->state.is<LinkState::Connected>(); ++i) ASSERT_TRUE(b->poll());
  EXPECT_TRUE(b->state.is<LinkState::Disconnected>());
  auto saved = value_of(quorvel_transport::load_snapshot(dir / "b.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->received_data, (std::vector<Bytes>{numbered(7)}));
  EXPECT_EQ(saved->session_id, b->session.session_id);
}

}  // namespace
}  // namespace quorvel_api_test
