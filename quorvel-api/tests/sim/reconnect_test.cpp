// Automatic reconnection over the simulator: the link manager loses its link the ways an
// adapter, a cable or a peer lose it, and gets it back by itself on the delay schedule.
#include <algorithm>
#include <array>
#include <functional>

#include "../temp_dir.hpp"
#include "link_sim.hpp"
#include "quorvel_testing/log_capture.hpp"

namespace quorvel_api_test {
namespace {

using Ms = std::chrono::milliseconds;
using Connected = LinkState::Connected;
using Reconnecting = LinkState::Reconnecting;

// The delays before attempts 1 to 10 with the policy that open sets.
constexpr std::array<Ms, 10> SCHEDULE{Ms{500},   Ms{1000},  Ms{2000},  Ms{4000},  Ms{8000},
                                      Ms{16000}, Ms{30000}, Ms{30000}, Ms{30000}, Ms{30000}};
// How far the test moves the clock between two polls.
constexpr Ms STEP{50};
// While the link under test sleeps, its peer polls once this much time has passed.
constexpr Ms PEER_INTERVAL{20};

// Time that moves only when a link manager sleeps or the test steps it. While the link under
// test sleeps its peer keeps running, as it would on its own machine.
class SharedClock {
 public:
  LinkClock for_link() const {
    auto s = state_;
    return LinkClock{[s] { return s->now; },
                     [s](Ms d) {
                       s->now += d;
                       if (s->while_sleeping) s->while_sleeping();
                     }};
  }
  LinkClock for_peer() const {
    auto s = state_;
    return LinkClock{[s] { return s->now; }, [s](Ms d) { s->now += d; }};
  }
  Instant now() const { return state_->now; }
  void advance(Ms d) const { state_->now += d; }
  void while_sleeping(std::function<void()> fn) const { state_->while_sleeping = std::move(fn); }

 private:
  struct State {
    Instant now = quorvel_transport::Clock::now();
    std::function<void()> while_sleeping;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Attempt {
  std::uint32_t n = 0;
  Instant start;  // the reconnection timer the attempt set
  Instant end;    // the clock when its poll returned
  bool succeeded = false;
};

// What the reconnection steps of a run did, as seen between polls.
struct Trace {
  std::optional<Instant> entered;  // Reconnecting was entered
  std::vector<Attempt> attempts;
  std::vector<Instant> new_cycles;
};

// Attempt n starts once its delay has passed since the start of the attempt before (or since
// Reconnecting was entered, or the cycle restarted): at the first poll after that instant, or
// after the attempt before ended when that was later.
void expect_schedule(Instant mark, const std::vector<Attempt>& attempts) {
  Instant previous_end = mark;
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.n);
    ASSERT_GE(a.n, 1u);
    ASSERT_LE(a.n, SCHEDULE.size());
    const Instant due = mark + SCHEDULE[a.n - 1];
    EXPECT_GE(a.start, due);
    EXPECT_LE(a.start, std::max(due, previous_end) + STEP);
    mark = a.start;
    previous_end = a.end;
  }
}

// Which driver brought the adapter up: only the RTL driver writes with vendor request 0x05.
bool initialised_as_rtl(const std::vector<usbsim::TransferRecord>& records) {
  for (const auto& r : records)
    if (r.kind == usbsim::TransferKind::ControlOut && r.request == 0x05) return true;
  return false;
}

std::string not_found_by_bus() {
  return to_string(ApiError{Usb{usb_transport::DeviceNotFound{1, std::nullopt}}});
}

LinkManager opened(LinkConfig config, LinkClock clock, quorvel_transport::SnapshotFiles& files) {
  auto link = LinkManager::open(std::move(config), std::move(clock), files);
  if (!link) {
    ADD_FAILURE() << "open: " << to_string(link.error());
    std::abort();
  }
  return std::move(*link);
}

class Reconnect : public SimTest {
 protected:
  // The adapters are released before the simulator empties.
  void TearDown() override {
    clock.while_sleeping({});
    link.reset();
    peer.reset();
    SimTest::TearDown();
  }

  // One poll of the link under test, noting what its reconnection step did.
  std::expected<void, ApiError> poll_link() {
    const LinkState before = link->state;
    const auto timer_before = link->reconnect_timer();
    const int creates_before = files.creates;
    auto result = link->poll();
    const auto* was = std::get_if<Reconnecting>(&before.value);
    const auto timer = link->reconnect_timer();
    if (!was) {
      if (link->state.is<Reconnecting>()) trace.entered = timer;
    } else if (timer && timer != timer_before) {
      if (was->attempt > link->policy.max_attempts) {
        trace.new_cycles.push_back(*timer);
      } else {
        trace.attempts.push_back({was->attempt, *timer, clock.now(), link->state.is<Connected>()});
        if (link->state.is<Connected>()) saves_at_success = files.creates - creates_before;
      }
    }
    return result;
  }

  void run_peer() {
    if (!peer || clock.now() - peer_polled < PEER_INTERVAL) return;
    peer_polled = clock.now();
    if (auto polled = peer->poll(); !polled) ADD_FAILURE() << "peer: " << to_debug(polled.error());
  }

  // Polls both sides until `done`, at most `limit` of virtual time; `each` runs between polls.
  // The reconnection step itself never fails here: only a failed save would make it.
  bool drive(const std::function<bool()>& done, Ms limit, const std::function<void()>& each = {}) {
    const Instant end = clock.now() + limit;
    while (!done()) {
      if (clock.now() >= end) return false;
      const bool reconnecting = link->state.is<Reconnecting>();
      auto polled = poll_link();
      if (reconnecting) {
        EXPECT_TRUE(polled) << to_debug(polled.error());
      }
      run_peer();
      if (each) each();
      clock.advance(STEP);
    }
    return true;
  }

  // The peer on adapter "a" is the initiator with reconnection off, as the run loop sets it; it
  // only keeps polling, and takes the next SYN once it has given the silent link up. The link
  // under test on adapter "b" is the responder with the policy of open.
  void start_pair(usbsim::AdapterConfig b) {
    b.record_limit = 1 << 16;
    // The peer's adapter on a bus of its own, as on its own machine: a retry of the open by
    // bus alone would find it otherwise.
    auto a = adapter("a", "rtl8153");
    a.bus = 2;
    LinkConfig peer_config = side("a");
    peer_config.bus = 2;
    add(a);
    add(b);
    ASSERT_TRUE(sim.connect("a", "b"));
    peer.emplace(opened(peer_config, clock.for_peer(), quorvel_transport::disk_files()));
    peer->policy.auto_reconnect = false;
    link.emplace(opened(side("b", dir / "b.json"), clock.for_link(), files));
    ASSERT_TRUE(link->policy.auto_reconnect);
    clock.while_sleeping([this] { run_peer(); });
    auto connected = link->connect(Ms{30000});
    ASSERT_TRUE(connected) << to_debug(connected.error());
    // One payload there and back: its round trip or its retransmission moves the time-out
    // away from the initial one.
    send({{0xAA}});
    ASSERT_TRUE(drive([&] { return delivered(1); }, Ms{2000}));
    ASSERT_NE(link->session.rto, quorvel_transport::Session::INITIAL_RTO);
    peer->receive_queue.clear();
  }

  void send(const std::vector<Bytes>& payloads) {
    for (const auto& p : payloads) {
      auto frame = link->session.send_data(p, clock.now());
      ASSERT_TRUE(frame);
      ASSERT_TRUE(link->queue_frame(*frame));
    }
    ASSERT_TRUE(link->flush_batch());
  }

  bool delivered(std::size_t count) const {
    return peer->receive_queue.size() >= count && link->session.send_window.entries.empty();
  }

  SharedClock clock;
  TempDir dir;
  CountingFiles files;
  std::optional<LinkManager> peer;
  std::optional<LinkManager> link;
  Instant peer_polled;
  Trace trace;
  int saves_at_success = -1;
};

struct LostLink {
  const char* name;
  const char* chip;  // of the adapter under test
  std::function<void(usbsim::Sim&)> lose;
  // Runs between polls until it returns true.
  std::function<bool(usbsim::Sim&, const LinkManager&)> heal;
  std::uint32_t failed_attempts;
  std::string failure;  // the beginning of each failed attempt's error text
};

void PrintTo(const LostLink& c, std::ostream* os) {
  *os << c.name;
}

bool next_attempt_is(const LinkManager& link, std::uint32_t n) {
  return link.state == LinkState{Reconnecting{n}};
}

class LostLinks : public Reconnect, public ::testing::WithParamInterface<LostLink> {};

TEST_P(LostLinks, ComeBackByThemselvesAndDeliverWhatWasUnacknowledged) {
  const LostLink& c = GetParam();
  quorvel_testing::LogCapture log(spdlog::level::debug);
  start_pair(adapter("b", c.chip));
  if (HasFatalFailure()) return;

  // Lost on the line while the link is healthy: unacknowledged when the link goes.
  const std::vector<Bytes> payloads{{1, 1}, {2, 2, 2}, {3}};
  sim.set_line_faults("b", {.loss = 1});
  send(payloads);
  sim.set_line_faults("b", {});
  c.lose(sim);

  bool healed = false;
  const auto heal = [&] { healed = healed || c.heal(sim, *link); };
  ASSERT_TRUE(drive([&] { return healed && link->state.is<Connected>(); }, Ms{60000}, heal))
      << to_debug(link->state);
  ASSERT_TRUE(trace.entered);
  ASSERT_EQ(trace.attempts.size(), c.failed_attempts + 1);
  expect_schedule(*trace.entered, trace.attempts);
  for (std::uint32_t n = 1; n <= c.failed_attempts + 1; ++n)
    EXPECT_TRUE(log.contains(spdlog::level::info, fmt::format("Reconnection attempt {}/10", n)));
  for (std::uint32_t n = 1; n <= c.failed_attempts; ++n)
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             fmt::format("Reconnection attempt {} failed: {}", n, c.failure)))
        << n;
  const auto records = log.records();
  const auto failures = std::count_if(records.begin(), records.end(), [](const auto& r) {
    return r.level == spdlog::level::warn && r.text.starts_with("Reconnection attempt");
  });
  EXPECT_EQ(static_cast<std::size_t>(failures), std::size_t{c.failed_attempts});
  EXPECT_TRUE(trace.attempts.back().succeeded);
  EXPECT_EQ(log.count("Reconnection successful"), 1u);
  // Resumed with the handshake's round trip as the first sample, and saved once.
  EXPECT_TRUE(link->session.has_rtt_sample);
  EXPECT_EQ(link->state, LinkState{Connected{rtt_ms_of(link->session.srtt)}});
  EXPECT_EQ(link->session.retransmit_timeout(), link->session.rto);
  EXPECT_GE(link->session.rto, quorvel_transport::Session::MIN_RTO);
  EXPECT_EQ(saves_at_success, 1);

  ASSERT_TRUE(drive([&] { return delivered(payloads.size()); }, Ms{5000}));
  EXPECT_EQ(peer->receive_queue, (std::deque<Bytes>(payloads.begin(), payloads.end())));
  EXPECT_TRUE(link->state.is<Connected>());
  EXPECT_EQ(link->attempt(), 0u);
  // Each chip comes back as itself, also after an attempt that left no driver behind.
  EXPECT_EQ(initialised_as_rtl(sim.records("b")), !std::string_view(c.chip).starts_with("ax"));
}

INSTANTIATE_TEST_SUITE_P(
    Reconnect, LostLinks,
    ::testing::Values(LostLink{"UnpluggedAndBackUnderANewAddressAfterThreeAttempts", "rtl8153",
                               [](usbsim::Sim& s) { s.unplug("b"); },
                               [](usbsim::Sim& s, const LinkManager& l) {
                                 if (!next_attempt_is(l, 4)) return false;
                                 s.replug("b", 9);  // found by the retry on the bus alone
                                 return true;
                               },
                               3, not_found_by_bus()},
                      LostLink{"Ax88772UnpluggedAndBackAfterOneAttempt", "ax88772b",
                               [](usbsim::Sim& s) { s.unplug("b"); },
                               [](usbsim::Sim& s, const LinkManager& l) {
                                 if (!next_attempt_is(l, 2)) return false;
                                 s.replug("b");
                                 s.clear_records("b");
                                 return true;
                               },
                               1, not_found_by_bus()},
                      LostLink{"Ax88772WhoseChipFailsItsFirstSetUp", "ax88772b",
                               [](usbsim::Sim& s) {
                                 s.unplug("b");
                                 s.replug("b");
                                 s.clear_records("b");
                                 s.add_fault("b", {usbsim::TransferKind::ControlIn, 1, 1, -1});
                               },
                               [](usbsim::Sim&, const LinkManager&) { return true; }, 1,
                               "AX88772C chip error: "},
                      LostLink{"CableLinkDownAndUpAfterOneAttempt", "rtl8153",
                               [](usbsim::Sim& s) { s.set_link("b", false); },
                               [](usbsim::Sim& s, const LinkManager& l) {
                                 if (!next_attempt_is(l, 2)) return false;
                                 s.set_link("b", true);
                                 return true;
                               },
                               1, "timeout"},
                      LostLink{"PeerSilentPastTheHeartbeatLimit", "rtl8153",
                               [](usbsim::Sim& s) { s.set_line_faults("a", {.loss = 1}); },
                               [](usbsim::Sim& s, const LinkManager& l) {
                                 if (!l.state.is<Reconnecting>()) return false;
                                 s.set_line_faults("a", {});
                                 return true;
                               },
                               0, ""}),
    [](const ::testing::TestParamInfo<LostLink>& info) { return std::string(info.param.name); });

// An adapter that stays away: ten attempts on the schedule, the cooldown line, the save of what
// there is to resume, and a new cycle, unless that save fails.
class Cycles : public Reconnect, public ::testing::WithParamInterface<bool> {};

TEST_P(Cycles, TenFailedAttemptsEndWithTheCooldownAndANewCycle) {
  const bool save_fails = GetParam();
  quorvel_testing::LogCapture log(spdlog::level::debug);
  add(adapter("b", "rtl8153", true));
  link.emplace(opened(side("b", dir / "cycle.json"), clock.for_peer(), files));
  link->reset_receive_stream();  // Reconnecting with attempt 1
  trace.entered = link->reconnect_timer();
  ASSERT_TRUE(trace.entered);
  link->completed_message = Bytes{7, 7};
  sim.unplug("b");

  ASSERT_TRUE(drive([&] { return next_attempt_is(*link, 11); }, Ms{200000}));
  ASSERT_EQ(trace.attempts.size(), 10u);
  expect_schedule(*trace.entered, trace.attempts);
  for (std::uint32_t n = 1; n <= 10; ++n) {
    EXPECT_TRUE(log.contains(spdlog::level::info, fmt::format("Reconnection attempt {}/10", n)));
    EXPECT_TRUE(log.contains(spdlog::level::warn, fmt::format("Reconnection attempt {} failed: {}",
                                                              n, not_found_by_bus())));
  }
  const std::string retry =
      "Opening configured USB address Some(3) failed: " +
      to_string(usb_transport::DeviceError{usb_transport::DeviceNotFound{1, 3}}) +
      "; retrying by bus only";
  EXPECT_EQ(log.count(retry), 10u);
  EXPECT_FALSE(log.contains("Reconnection cycle failed"));
  expect_released("b");

  files.fail_creates = save_fails;
  const int creates = files.creates;
  auto ended = poll_link();
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Reconnection cycle failed after 10 attempts; retrying after cooldown"));
  EXPECT_EQ(files.creates, creates + 1);
  if (save_fails) {
    // Nothing the step can do about it: the link ends.
    ASSERT_FALSE(ended);
    EXPECT_EQ(to_string(ended.error()).rfind("transport error: persist error: ", 0), 0u);
    EXPECT_TRUE(link->state.is<LinkState::Disconnected>());
    EXPECT_EQ(link->attempt(), 0u);
    EXPECT_FALSE(link->reconnect_timer());
    return;
  }
  ASSERT_TRUE(ended) << to_debug(ended.error());
  auto saved = quorvel_transport::load_snapshot(dir / "cycle.json");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->inflight_data, (Bytes{7, 7}));
  ASSERT_EQ(trace.new_cycles.size(), 1u);
  EXPECT_EQ(link->state, LinkState{Reconnecting{1}});
  EXPECT_EQ(link->attempt(), 1u);

  trace.attempts.clear();
  ASSERT_TRUE(drive([&] { return !trace.attempts.empty(); }, Ms{1000}));
  expect_schedule(trace.new_cycles.front(), trace.attempts);
  EXPECT_EQ(log.count("Reconnection attempt 1/10"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Reconnect, Cycles, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SaveFails" : "SaveSucceeds");
                         });

}  // namespace
}  // namespace quorvel_api_test
