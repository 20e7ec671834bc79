// A peer's stop, restart or outage, seen from the gateway that stays: it keeps what it accepted
// and hands it on over the next connection, and past its queue's limit it drops only the excess.
#include <signal.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_pair.hpp"
#include "streams.hpp"

namespace {

using namespace quorvel_e2e;

// The surviving side of a peer's stop, restart or outage keeps everything it accepted and hands
// it on over the next connection; its application's stream is never refused meanwhile.
TEST(Survival, APeersStopRestartOrOutageLosesNothingTheSurvivorAccepted) {
  enum class Away { StoppedOneSecond, KilledSixSeconds, AdapterUnpluggedTwoSeconds };
  const struct {
    const char* name;
    Away away;
    std::vector<std::string> args;
  } cases[] = {
      {"receiver stopped by Ctrl+C for 1 s, snapshot kept", Away::StoppedOneSecond, {}},
      // The receiver comes back as a new session, which the survivor's numbers must reach.
      {"receiver stopped by Ctrl+C for 1 s, --no-persist",
       Away::StoppedOneSecond,
       {"--no-persist"}},
      {"receiver killed for 6 s, past heartbeat death", Away::KilledSixSeconds, {}},
      {"receiver's adapter unplugged for 2 s, --no-persist",
       Away::AdapterUnpluggedTwoSeconds,
       {"--no-persist"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    until_clean([&](Attempt&) {
      const bool unplug = c.away == Away::AdapterUnpluggedTwoSeconds;
      // The receiver is b, or a (whose adapter the simulator unplugs after some 3000 reads).
      GatewayPair pair(CableOptions{}, unplug ? "unplug=bulk_in:3000 replug_ms=2000" : "");
      std::unique_ptr<Process> a, b;
      ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b, c.args));
      Side& sender = unplug ? pair.b() : pair.a();
      Side& receiver = unplug ? pair.a() : pair.b();
      auto& survivor = unplug ? b : a;
      auto& away = unplug ? a : b;

      // What piles up meanwhile fits the survivor's pending queue (1024 datagrams): the sender
      // pauses from a restart until the survivor is connected again, however long the machine
      // makes that.
      constexpr std::size_t SIZE = 200;
      constexpr int RATE = 100;
      Stream stream(*sender.app, sender.local_port, RATE, SIZE);
      std::vector<Steady::time_point> kills;
      ASSERT_TRUE(wait_until([&] { return receiver.app->count() >= 50; }, DELIVERY));
      switch (c.away) {
        case Away::StoppedOneSecond:
          ASSERT_NO_FATAL_FAILURE(stop(*away));
          std::this_thread::sleep_for(1s);
          stream.stop();
          away = pair.start(receiver, c.args);
          break;
        case Away::KilledSixSeconds:
          away->signal(SIGKILL);
          ASSERT_EQ(away->wait(), 128 + SIGKILL);
          kills.push_back(Steady::now());
          std::this_thread::sleep_for(6s);
          stream.stop();
          away = pair.start(receiver, c.args);
          break;
        case Away::AdapterUnpluggedTwoSeconds:
          ASSERT_TRUE(away->wait_for_err(DISCONNECTED, DELIVERY)) << away->err();
          ASSERT_TRUE(away->wait_for_err(CONNECTED, DELIVERY, 2)) << away->err();
          break;
      }
      // A short outage passes before the survivor's heartbeats give up: it may stay connected.
      if (!unplug) {
        ASSERT_TRUE(survivor->wait_for_err(DISCONNECTED, DELIVERY)) << survivor->err();
        ASSERT_TRUE(survivor->wait_for_err(CONNECTED, DELIVERY, 2)) << survivor->err();
      }
      std::optional<Stream> resumed;
      if (!unplug) resumed.emplace(*sender.app, sender.local_port, RATE, SIZE, stream.sent());
      const std::size_t flowing = receiver.app->count() + 100;
      ASSERT_TRUE(wait_until([&] { return receiver.app->count() >= flowing; }, DELIVERY))
          << away->err();
      stream.stop();
      if (resumed) resumed->stop();
      const std::uint32_t end = stream.sent() + (resumed ? resumed->sent() : 0);

      const bool failed_before = HasFailure();
      // What the survivor kept it hands on at the line's pace once the peer is back.
      const SocketDrops drops(*receiver.app, LINE_100_BYTES_PER_S / SIZE, SIZE, &pair.stalls());
      StreamRules rules = StreamRules::after_kills(kills, RECEIVE_WINDOW);
      rules.drops = &drops;
      expect_stream(*receiver.app, 0, end, rules);
      if (!failed_before && HasFailure())
        ADD_FAILURE() << "survivor:\n" << survivor->err() << "away:\n" << away->err();
      EXPECT_EQ(survivor->err().find("Dropped UDP datagram"), std::string::npos);
      stop(*a);
      stop(*b);
    });
  }
}

// The drops that a gateway's log counts: one for a plain line, else the number the line gives.
std::size_t drops_logged(const std::string& log) {
  static const std::regex line(
      R"(\[TX\] Dropped UDP datagram: pending queue limit reached \([0-9]+ datagrams, [0-9]+ )"
      R"(bytes\)(?: \(([0-9]+) drops since the last line\))?)");
  std::size_t total = 0;
  for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m)
    total += (*m)[1].matched ? std::stoul((*m)[1].str()) : 1;
  return total;
}

// Past the pending queue's limit the survivor drops, with its warning, what it cannot hold; the
// rest comes through in order. What the survivor leaves in its socket once its queue is full,
// the system drops when the socket is full too.
void outage_past_the_queue_once() {
  GatewayPair pair;
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  UdpApp& app_b = *pair.b().app;
  constexpr std::size_t SIZE = 100;
  Stream stream(*pair.a().app, pair.a().local_port, 1000, SIZE);
  ASSERT_TRUE(wait_until([&] { return app_b.count() >= 50; }, DELIVERY));
  b->signal(SIGKILL);
  ASSERT_EQ(b->wait(), 128 + SIGKILL);
  const auto killed = Steady::now();
  ASSERT_TRUE(a->wait_for_err("Dropped UDP datagram", DELIVERY)) << a->err();
  b = pair.start(pair.b());
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
  const std::size_t flowing = app_b.count() + 200;
  ASSERT_TRUE(wait_until([&] { return app_b.count() >= flowing; }, DELIVERY)) << b->err();
  stream.stop();
  std::this_thread::sleep_for(1s);
  // The backlog drains at the pace of the receiver's saves, which a busy disk slows: every
  // datagram is accounted for once the last of them has come.
  // What the application's own socket dropped counts too where it is the harness's: the
  // survivor hands the backlog on at the line's pace.
  std::size_t by_queue = 0, by_socket = 0, arrived = 0, by_application = 0;
  wait_until(
      [&] {
        by_queue = drops_logged(a->err());
        by_socket = udp_drops(pair.a().local_port).value_or(0);
        by_application = udp_drops(app_b.port()).value_or(0);
        arrived = distinct(app_b, 0, stream.sent());
        return arrived + by_queue + by_socket + by_application >= stream.sent();
      },
      DELIVERY);
  std::printf(
      "[ figures  ] outage: %u sent, %zu dropped by the queue, %zu by the gateway's socket, "
      "%zu by the application's, %zu arrived\n",
      stream.sent(), by_queue, by_socket, by_application, arrived);
  // The application's own socket's drops leave the outage's account unmeasured: where the
  // machine was to blame they spoil the try, elsewhere they are the gateway's.
  if (by_application > 0) {
    const SocketDrops judge(app_b, LINE_100_BYTES_PER_S / SIZE, SIZE, &pair.stalls());
    const auto judged = judge_socket_drops(app_b, judge);
    if (judged.all_excused())
      spoiled(judged.why);
    else
      ADD_FAILURE() << judged.why;
  }
  EXPECT_EQ(arrived + by_queue + by_socket + by_application, stream.sent());
  EXPECT_GT(by_queue, 0u);
  // Each number's first arrival comes after every lower number's; what b handed on just before
  // its kill may come again.
  std::int64_t highest = -1;
  std::vector<bool> seen(stream.sent());
  for (const auto& x : arrivals(app_b, 0, stream.sent())) {
    if (seen[static_cast<std::size_t>(x.seq)]) continue;
    seen[static_cast<std::size_t>(x.seq)] = true;
    EXPECT_GT(x.seq, highest) << "out of order";
    highest = std::max(highest, x.seq);
  }
  expect_repeats(app_b, 0, stream.sent(), StreamRules::after_kills({killed}, RECEIVE_WINDOW));
  stop(*a);
  stop(*b);
}

TEST(Survival, AnOutageLongerThanTheQueueHoldsDropsOnlyWhatDoesNotFit) {
  until_clean([](Attempt&) { outage_past_the_queue_once(); });
}

// A console that takes no output (here a pipe nobody reads for 10 s) holds up only the log
// writer: the engine goes on carrying datagrams and heartbeats, the lines that do not fit are
// counted, and once the pipe is read the count shows, and the last lines at exit still arrive.
void stalled_console_once() {
  GatewayPair pair;
  // Statistics every millisecond fill the pipe and the log queue within seconds.
  ProcessOptions o = pair.options(pair.a(), {}, {"QUORVEL_STATS_INTERVAL_MS=1"});
  o.stderr_pipe = true;
  auto a = std::make_unique<Process>(std::move(o));
  auto b = pair.start(pair.b());
  ASSERT_TRUE(a->wait_for_err(CONNECTED, STARTUP)) << a->err();
  ASSERT_TRUE(b->wait_for_err(CONNECTED, STARTUP)) << b->err();

  pair.watch(*a);
  UdpApp& app_b = *pair.b().app;
  Stream stream(*pair.a().app, pair.a().local_port, 100, 200);
  std::this_thread::sleep_for(10s);  // nothing reads a's standard error meanwhile
  const std::uint32_t sent = stream.sent();
  EXPECT_GT(a->stderr_pipe_waiting(), 4096 - 512) << "the pipe never filled";
  // Everything sent up to a moment ago has arrived: the engine did not wait on its console. A
  // datagram later than that by no more than a gateway thread's wait for a processor in its
  // way spoils the try.
  if (!wait_until([&] { return distinct(app_b, 0, sent) == sent; }, 1s)) {
    const std::size_t by_then = distinct(app_b, 0, sent);
    wait_until([&] { return distinct(app_b, 0, sent) == sent; }, DELIVERY);
    std::vector<bool> seen(sent);
    Steady::duration excess{};
    std::chrono::milliseconds wait{};
    for (const auto& x : arrivals(app_b, 0, sent)) {
      if (seen[static_cast<std::size_t>(x.seq)]) continue;
      seen[static_cast<std::size_t>(x.seq)] = true;
      const auto from = stream.sent_at(static_cast<std::uint32_t>(x.seq));
      if (x.at - from - 1s <= excess) continue;
      excess = x.at - from - 1s;
      wait = pair.stalls().longest_wait(from, x.at);
    }
    const std::string why = fmt::format(
        "{} of {} within 1 s, the latest {:.3f} s late beyond it, a gateway thread waited up to "
        "{} ms for a processor in its way",
        by_then, sent, seconds(excess), wait.count());
    if (wait >= excess && distinct(app_b, 0, sent) == sent)
      spoiled(why);
    else
      ADD_FAILURE() << why;
  }
  EXPECT_EQ(count_of(b->err(), DISCONNECTED), 0u) << b->err();
  EXPECT_EQ(count_of(b->err(), CONNECTED), 1u) << b->err();

  ASSERT_TRUE(a->wait_for_err(" log lines dropped", 10s));
  const std::string err = a->err();
  const std::regex report(
      R"(WARN  quorvel_gateway\] Console output stalled: [1-9]\d* log lines dropped\n)");
  EXPECT_TRUE(std::regex_search(err, report)) << err.substr(err.find("Console output"), 200);
  EXPECT_EQ(count_of(err, CONNECTED), 1u);
  stream.stop();
  expect_stream(app_b, 0, stream.sent());

  a->signal(SIGINT);
  (void)a->read_stderr_pipe(20s);  // until a's end of the pipe closes
  EXPECT_EQ(a->wait(), 0);
  EXPECT_NE(a->err().find("Shutting down gateway..."), std::string::npos);
  stop(*b);
}

TEST(Survival, AConsoleThatTakesNoOutputNeitherStallsTheEngineNorDropsTheLink) {
  until_clean([](Attempt&) { stalled_console_once(); });
}

}  // namespace
