// The virtual cable: frames between adapters in one process and across processes, carrier,
// line rate and seeded line faults. Pacing is checked on an injected clock, never by timing.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "raw_handle.hpp"
#include "usbsim/echo_model.hpp"
#include "usbsim/sim.hpp"

namespace {

using namespace std::chrono_literals;
using usbsim::CableConfig;
using usbsim::Clock;
using usbsim::Frame;
using usbsim::LineFaults;
using usbsim::Sim;
using usbsim_test::RawHandle;

// A clock that stands still until the test moves it.
struct FakeClock {
  std::atomic<std::int64_t> ns{1'000'000'000};
  Clock::time_point now() const { return Clock::time_point(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

Frame numbered(std::uint16_t n, std::size_t size = 64) {
  Frame f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(n * 7 + i);
  f[0] = static_cast<std::uint8_t>(n);
  f[1] = static_cast<std::uint8_t>(n >> 8);
  return f;
}

int id(const Frame& f) {
  return f[0] | f[1] << 8;
}

std::vector<Frame> drain(RawHandle& h, unsigned timeout_ms = 2) {
  std::vector<Frame> out;
  while (auto f = h.next_frame(timeout_ms)) out.push_back(std::move(*f));
  return out;
}

class Cable : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.reset();
    ASSERT_TRUE(
        sim.load("adapter a chip=echo vid=1 pid=1 bus=1 address=2\n"
                 "adapter b chip=echo vid=1 pid=1 bus=1 address=3"));
  }
  void TearDown() override {
    sim.set_clock(nullptr);
    sim.reset();
  }
  bool carrier(const std::string& name) {
    bool up = false;
    sim.with_model(
        name, [&](usbsim::ChipModel& m) { up = dynamic_cast<usbsim::EchoModel&>(m).carrier(); });
    EXPECT_EQ(up, sim.status(name).carrier) << name;
    return up;
  }
  void use_fake_clock() {
    sim.set_clock([this] { return clock.now(); });
  }
  Sim& sim = Sim::instance();
  FakeClock clock;
};

TEST_F(Cable, FramesCrossBothWaysPaddedToTheEthernetMinimum) {
  ASSERT_TRUE(sim.connect("a", "b"));
  RawHandle a(1, 2);
  RawHandle b(1, 3);
  const Frame big = numbered(1, 1514);
  const Frame tiny(20, 0x77);
  EXPECT_EQ(a.send(big), 0);
  EXPECT_EQ(b.send(tiny), 0);
  EXPECT_EQ(b.next_frame(), big);
  Frame padded = tiny;
  padded.resize(60, 0);
  EXPECT_EQ(a.next_frame(), padded);
  EXPECT_EQ(sim.line_stats("a").frames_sent, 1u);
  EXPECT_EQ(sim.line_stats("b").frames_sent, 1u);
}

TEST_F(Cable, CarrierFollowsLinkPlugAndCable) {
  EXPECT_FALSE(carrier("a"));
  ASSERT_TRUE(sim.connect("a", "b"));
  struct Step {
    const char* what;
    std::function<void()> act;
    bool a;
    bool b;
  };
  const Step steps[] = {
      {"connected", [] {}, true, true},
      {"link down", [&] { sim.set_link("a", false); }, false, false},
      {"link up", [&] { sim.set_link("b", true); }, true, true},
      {"b unplugged", [&] { sim.unplug("b"); }, false, false},
      {"b back, fresh model", [&] { sim.replug("b"); }, true, true},
      {"cable pulled", [&] { sim.disconnect("a"); }, false, false},
      {"a alone, link forced", [&] { sim.set_link("a", true); }, true, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(carrier("a"), step.a);
    EXPECT_EQ(carrier("b"), step.b);
  }
}

TEST_F(Cable, AConfiguredLinkDropComesAndGoes) {
  sim.reset();
  ASSERT_TRUE(
      sim.load("adapter a chip=echo vid=1 pid=1 bus=1 address=2\n"
               "adapter b chip=echo vid=1 pid=1 bus=1 address=3\n"
               "cable a b down_after_ms=0 down_for_ms=1"));
  EXPECT_TRUE(carrier("a"));  // the schedule runs on libusb calls, and none was made yet
  RawHandle a(1, 2);
  EXPECT_FALSE(carrier("a"));
  EXPECT_FALSE(carrier("b"));
  std::vector<std::uint8_t> buf(2048);
  int moved = 0;
  EXPECT_EQ(a.receive(buf, 5, moved), LIBUSB_ERROR_TIMEOUT);  // outlasts the 1 ms drop
  EXPECT_EQ(a.receive(buf, 1, moved), LIBUSB_ERROR_TIMEOUT);
  EXPECT_TRUE(carrier("a"));
  EXPECT_TRUE(carrier("b"));
}

TEST_F(Cable, FramesAreLostWhileTheLinkIsDownOrTheReceiverIsOff) {
  use_fake_clock();
  ASSERT_TRUE(sim.connect("a", "b"));
  RawHandle a(1, 2);
  RawHandle b(1, 3);
  a.send(numbered(1));  // on the wire when the link drops
  sim.set_link("a", false);
  a.send(numbered(2));
  sim.set_link("a", true);
  a.send(numbered(3));
  clock.advance(1s);
  EXPECT_EQ(drain(b), std::vector<Frame>{numbered(3)});
  EXPECT_EQ(sim.line_stats("a").dropped_link_down, 1u);

  sim.with_model(
      "b", [](usbsim::ChipModel& m) { dynamic_cast<usbsim::EchoModel&>(m).set_receiving(false); });
  a.send(numbered(4));
  clock.advance(1s);
  EXPECT_TRUE(drain(b).empty());
  EXPECT_EQ(sim.status("b").rx_dropped, 1u);
}

TEST_F(Cable, TheChipHoldsOnlyItsQueueOfFrames) {
  sim.reset();
  ASSERT_TRUE(
      sim.load("adapter a chip=echo vid=1 pid=1 bus=1 address=2\n"
               "adapter b chip=echo vid=1 pid=1 bus=1 address=3 rx_queue=3\n"
               "cable a b rate=0"));
  RawHandle a(1, 2);
  RawHandle b(1, 3);
  for (std::uint16_t n = 0; n < 5; ++n) a.send(numbered(n));
  EXPECT_EQ(drain(b), (std::vector<Frame>{numbered(0), numbered(1), numbered(2)}));
  EXPECT_EQ(sim.status("b").rx_dropped, 2u);
  // No fault asked for these: the cable's record says so.
  EXPECT_EQ(sim.line_stats("b").dropped_unexplained, 2u);
}

TEST_F(Cable, LineRatePacesFramesOnTheWire) {
  struct Row {
    std::uint64_t rate_bps;
    std::chrono::nanoseconds per_frame;  // (1514 + 24) * 8 bits
  };
  const Row rows[] = {{100'000'000, 123040ns}, {1'000'000'000, 12304ns}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rate_bps);
    SetUp();
    use_fake_clock();
    const auto start = clock.now();
    CableConfig config;
    config.rate_bps = row.rate_bps;
    ASSERT_TRUE(sim.connect("a", "b", config));
    RawHandle a(1, 2);
    RawHandle b(1, 3);
    for (std::uint16_t n = 0; n < 10; ++n) ASSERT_EQ(a.send(numbered(n, 1514)), 0);

    const auto stats = sim.line_stats("a");
    EXPECT_EQ(stats.wire_bits, 10u * 12304u);
    EXPECT_EQ(stats.wire_free_at, start + 10 * row.per_frame);
    // A frame arrives when its last bit has: after five frame times, five have.
    clock.advance(5 * row.per_frame - 1ns);
    EXPECT_EQ(drain(b).size(), 4u);
    clock.advance(1ns);
    EXPECT_EQ(drain(b).size(), 1u);
    clock.advance(5 * row.per_frame);
    const auto rest = drain(b);
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest.back(), numbered(9, 1514));
    EXPECT_EQ(sim.line_stats("b").wire_bits, 0u);  // the other direction is its own wire
  }
}

TEST_F(Cable, ASenderWaitsWhileTheWireIsBacklogged) {
  use_fake_clock();
  CableConfig config;
  config.tx_buffer_bytes = 3 * 1538;  // three full frames of wire time
  ASSERT_TRUE(sim.connect("a", "b", config));
  RawHandle a(1, 2);
  for (std::uint16_t n = 0; n < 4; ++n) ASSERT_EQ(a.send(numbered(n, 1514)), 0);
  // Four frame times are queued, more than the chip buffers: the next one cannot go in.
  EXPECT_EQ(a.send(numbered(4, 1514), 5), LIBUSB_ERROR_TIMEOUT);
  clock.advance(123040ns);
  EXPECT_EQ(a.send(numbered(4, 1514), 5), 0);
  EXPECT_EQ(sim.line_stats("a").frames_sent, 5u);
}

struct FaultRun {
  std::vector<Frame> received;
  usbsim::LineStats stats;
};

class LineFaultsTest : public Cable {
 protected:
  // Sends `count` numbered frames from a to b at one instant, then collects what arrived.
  FaultRun run(const LineFaults& faults, std::uint64_t rate_bps, int count = 200) {
    SetUp();
    use_fake_clock();
    CableConfig config;
    config.rate_bps = rate_bps;
    config.faults = faults;
    config.tx_buffer_bytes = 1 << 20;
    EXPECT_TRUE(sim.connect("a", "b", config));
    RawHandle a(1, 2);
    RawHandle b(1, 3);
    for (int n = 0; n < count; ++n) a.send(numbered(static_cast<std::uint16_t>(n)));
    clock.advance(1s);
    return {drain(b), sim.line_stats("a")};
  }
};

TEST_F(LineFaultsTest, EachFaultDoesWhatItSays) {
  const int sent = 200;
  {
    SCOPED_TRACE("loss");
    const auto r = run({.loss = 0.2, .seed = 3}, 100'000'000);
    EXPECT_GT(r.stats.lost, 0u);
    EXPECT_EQ(r.received.size() + r.stats.lost, std::size_t(sent));
    // What is left arrives in order, untouched.
    for (std::size_t i = 1; i < r.received.size(); ++i)
      EXPECT_LT(id(r.received[i - 1]), id(r.received[i]));
    for (const auto& f : r.received) EXPECT_EQ(f, numbered(static_cast<std::uint16_t>(id(f))));
  }
  {
    SCOPED_TRACE("duplication");
    const auto r = run({.duplicate = 0.2, .seed = 3}, 100'000'000);
    EXPECT_GT(r.stats.duplicated, 0u);
    ASSERT_EQ(r.received.size(), sent + r.stats.duplicated);
    std::size_t repeats = 0;
    for (std::size_t i = 1; i < r.received.size(); ++i)
      if (r.received[i] == r.received[i - 1]) ++repeats;
    EXPECT_EQ(repeats, r.stats.duplicated);
  }
  {
    SCOPED_TRACE("reordering");
    const auto r = run({.reorder = 0.2, .reorder_delay = 500us, .seed = 3}, 100'000'000);
    EXPECT_GT(r.stats.reordered, 0u);
    ASSERT_EQ(r.received.size(), std::size_t(sent));
    std::set<int> ids;
    for (const auto& f : r.received) {
      EXPECT_EQ(f, numbered(static_cast<std::uint16_t>(id(f))));
      ids.insert(id(f));
    }
    EXPECT_EQ(ids.size(), std::size_t(sent));
    // A held-back frame is overtaken by the frames behind it (500 us is some 70 frame times).
    std::size_t overtaken = 0;
    for (std::size_t i = 1; i < r.received.size(); ++i)
      if (id(r.received[i - 1]) > id(r.received[i])) ++overtaken;
    EXPECT_GT(overtaken, 0u);
    EXPECT_LE(overtaken, r.stats.reordered);
  }
  {
    SCOPED_TRACE("corruption");
    const auto r = run({.corrupt = 0.2, .seed = 3}, 100'000'000);
    EXPECT_GT(r.stats.corrupted, 0u);
    ASSERT_EQ(r.received.size(), std::size_t(sent));
    std::uint64_t damaged = 0;
    for (int n = 0; n < sent; ++n) {
      const Frame original = numbered(static_cast<std::uint16_t>(n));
      int bits = 0;
      for (std::size_t i = 0; i < original.size(); ++i)
        bits += __builtin_popcount(original[i] ^ r.received[n][i]);
      EXPECT_LE(bits, 1);
      damaged += bits;
    }
    EXPECT_EQ(damaged, r.stats.corrupted);
  }
}

TEST_F(LineFaultsTest, TheSameSeedGivesTheSameFaults) {
  const LineFaults faults{
      .loss = 0.1, .corrupt = 0.1, .duplicate = 0.1, .reorder = 0.1, .seed = 42};
  const auto first = run(faults, 100'000'000);
  const auto again = run(faults, 100'000'000);
  EXPECT_EQ(first.received, again.received);
  EXPECT_EQ(first.stats.lost, again.stats.lost);
  LineFaults other = faults;
  other.seed = 43;
  EXPECT_NE(run(other, 100'000'000).received, first.received);
  // Faults need no line rate: the same generator, the same outcome.
  EXPECT_EQ(run(faults, 0).stats.corrupted, first.stats.corrupted);
}

// Between processes the cable is UDP on 127.0.0.1, one port per end.
class CrossProcess : public Cable {
 protected:
  void SetUp() override {
    Cable::SetUp();
    std::tie(port_a_, port_b_) = usbsim::Sim::free_udp_ports();
    ASSERT_NE(port_a_, 0);
  }
  // The cable settings of one end: its own port and its peer's.
  std::string ends(bool at_a) const {
    return fmt::format("udp={} peer={}", at_a ? port_a_ : port_b_, at_a ? port_b_ : port_a_);
  }
  void connect(const std::string& adapter, bool at_a) {
    ASSERT_TRUE(sim.connect_udp(adapter, at_a ? port_a_ : port_b_, at_a ? port_b_ : port_a_));
  }

  std::uint16_t port_a_ = 0;
  std::uint16_t port_b_ = 0;
};

TEST_F(CrossProcess, FramesCrossBetweenProcesses) {
  sim.reset();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // More than the cable lets go uncredited (128), less than a chip holds (512): none may be
  // lost.
  const int rounds = 300;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: its own adapter, echoing each frame back with its first byte flipped.
    close(ready[0]);
    auto& s = Sim::instance();
    if (!s.load("adapter b chip=echo vid=1 pid=1 bus=3 address=7\ncable b " + ends(false)))
      _exit(2);
    RawHandle b(3, 7);
    if (!b.ok() || write(ready[1], "x", 1) != 1) _exit(3);
    for (int i = 0; i < rounds; ++i) {
      auto f = b.next_frame(10000);
      if (!f) _exit(4);
      (*f)[0] ^= 0xFF;
      if (b.send(*f) != 0) _exit(5);
    }
    s.reset();  // sends what is still on its way
    _exit(0);
  }
  close(ready[1]);
  ASSERT_TRUE(sim.load("adapter a chip=echo vid=1 pid=1 bus=1 address=2\ncable a " + ends(true)));
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);  // the other side is listening
  close(ready[0]);
  RawHandle a(1, 2);
  for (int i = 0; i < rounds; ++i)
    ASSERT_EQ(a.send(numbered(static_cast<std::uint16_t>(i), 100)), 0);
  for (int i = 0; i < rounds; ++i) {
    auto echoed = a.next_frame(10000);
    ASSERT_TRUE(echoed) << i;
    Frame expected = numbered(static_cast<std::uint16_t>(i), 100);
    expected[0] ^= 0xFF;
    EXPECT_EQ(*echoed, expected);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  sim.reset();
}

// Each side draws the faults of the frames it sends from the same seeded generator as the
// cable in one process: the same frames are lost, corrupted and repeated.
TEST_F(CrossProcess, SeededFaultsAreThoseOfTheCableInOneProcess) {
  CableConfig config;
  config.faults = {.loss = 0.1, .corrupt = 0.1, .duplicate = 0.1, .seed = 11};
  const auto send_and_collect = [&] {
    RawHandle a(1, 2);
    RawHandle b(1, 3);
    for (int n = 0; n < 200; ++n) EXPECT_EQ(a.send(numbered(static_cast<std::uint16_t>(n))), 0);
    return drain(b, 500);
  };
  ASSERT_TRUE(sim.connect("a", "b", config));
  const auto in_one_process = send_and_collect();
  const auto stats = sim.line_stats("a");
  ASSERT_GT(stats.lost, 0u);
  ASSERT_GT(stats.corrupted, 0u);
  ASSERT_GT(stats.duplicated, 0u);
  sim.disconnect("a");

  ASSERT_TRUE(sim.connect_udp("a", port_a_, port_b_, config));
  ASSERT_TRUE(sim.connect_udp("b", port_b_, port_a_, config));
  EXPECT_EQ(send_and_collect(), in_one_process);
  EXPECT_EQ(sim.line_stats("a").lost, stats.lost);
}

// A peer that reads nothing for longer than the sender waits between looks at its port (a
// descheduled process, a slow one under Wine) still gets every frame, in order.
TEST_F(CrossProcess, ASlowPeerGetsEveryFrame) {
  connect("a", true);
  connect("b", false);
  RawHandle a(1, 2);
  RawHandle b(1, 3);
  constexpr int FRAMES = 400;  // three times what the cable lets go uncredited
  std::thread sender([&] {
    for (int i = 0; i < FRAMES; ++i) EXPECT_EQ(a.send(numbered(static_cast<std::uint16_t>(i))), 0);
  });
  std::this_thread::sleep_for(700ms);
  std::vector<int> got;
  while (got.size() < FRAMES)
    if (auto f = b.next_frame(10000))
      got.push_back(id(*f));
    else
      break;
  sender.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(FRAMES));
  for (int i = 0; i < FRAMES; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  for (const char* end : {"a", "b"}) {
    EXPECT_EQ(sim.line_stats(end).dropped_peer_gone, 0u) << end;
    EXPECT_EQ(sim.line_stats(end).dropped_unexplained, 0u) << end;
    EXPECT_EQ(sim.status(end).rx_dropped, 0u) << end;
  }
  sim.reset();
}

// A peer whose port is free has gone: what the socket's buffers cannot hand it is dropped and
// counted as such, not as a loss of the cable.
TEST_F(CrossProcess, APeerThatHasGoneLosesWhatIsSentToIt) {
  connect("a", true);
  connect("b", false);
  RawHandle a(1, 2);
  {
    // A frame from b behind its carrier report: a has heard all b will ever say.
    RawHandle b(1, 3);
    ASSERT_EQ(b.send(numbered(1)), 0);
    ASSERT_EQ(a.next_frame(10000), numbered(1));
  }
  sim.disconnect("b");
  constexpr std::uint64_t FRAMES = 300;
  for (std::uint64_t i = 0; i < FRAMES; ++i)
    ASSERT_EQ(a.send(numbered(static_cast<std::uint16_t>(i))), 0);
  // The first window's worth went to the free port before the sender knew.
  constexpr std::uint64_t WINDOW = 128;
  const auto deadline = Clock::now() + 10s;
  while (sim.line_stats("a").dropped_peer_gone < FRAMES - WINDOW && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sim.line_stats("a").dropped_peer_gone, FRAMES - WINDOW);
  EXPECT_EQ(sim.line_stats("a").dropped_unexplained, 0u);
  sim.reset();
}

TEST_F(CrossProcess, ACarrierChangeReachesTheOtherProcess) {
  // Both ends in this process, each on its own socket: the route between two processes.
  connect("a", true);
  connect("b", false);
  EXPECT_TRUE(carrier("a"));
  EXPECT_TRUE(carrier("b"));
  sim.unplug("a");
  EXPECT_TRUE(sim.wait_carrier("b", false, 10s));
  sim.replug("a");
  EXPECT_TRUE(sim.wait_carrier("b", true, 10s));
  sim.set_link("b", false);
  EXPECT_TRUE(sim.wait_carrier("a", false, 10s));
  EXPECT_FALSE(carrier("b"));
  sim.set_link("b", true);
  EXPECT_TRUE(sim.wait_carrier("a", true, 10s));

  RawHandle a(1, 2);
  RawHandle b(1, 3);
  ASSERT_EQ(a.send(numbered(1)), 0);
  EXPECT_EQ(b.next_frame(10000), numbered(1));
  sim.reset();
}

}  // namespace
