// Messages between two link managers over the simulated cable: fragments in and out, the
// receive call's time-out and put-back, the legacy stream, re-delivery after a restart and the
// refusal of hostile pieces.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "../temp_dir.hpp"
#include "link_sim.hpp"
#include "quorvel_api/message.hpp"
#include "quorvel_testing/heap_probe.hpp"
#include "quorvel_testing/log_capture.hpp"

namespace quorvel_api_test {
namespace {

// The first wait is how long recv_message waits for the first piece; the whole wait bounds the
// entire call. The clock jumps of 181s below go past that 180s limit.
constexpr auto FIRST_WAIT = 1ms;
constexpr auto WHOLE_WAIT = std::chrono::milliseconds(180s);

// The same length and seed always give the same bytes, so a receiver compares what arrives against
// a freshly built copy. Each byte is the top byte of a linear congruential step.
Bytes pattern(std::size_t len, std::uint32_t seed) {
  Bytes b(len);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : b) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// An 8-byte little-endian length is followed by the body. The length is passed apart from the
// body, so a record can announce more than it carries.
Bytes legacy_record(const Bytes& body, std::uint64_t len) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The payload is pattern bytes seeded by the offset. The version can be overridden, so hostile
// pieces can be forged with a wrong version.
Bytes fragment(std::uint64_t id, std::uint8_t flags, std::uint32_t total, std::uint32_t offset,
               std::size_t payload_len, std::uint8_t version = MESSAGE_VERSION) {
  FragmentHeader h;
  h.version = version;
  h.flags = flags;
  h.msg_id = id;
  h.total_len = total;
  h.offset = offset;
  return encode_fragment(h, pattern(payload_len, offset));
}

// A link manager whose clock jumps once, at the `after`-th reading at which a condition about
// the link manager holds; the jump shows from the next reading on.
struct ClockJump {
  std::function<bool(const LinkManager&)> when;
  // Counts down only at readings where the predicate holds; the jump is made when it reaches zero.
  int after = 1;
  std::chrono::nanoseconds by{0};
};

// The jump is shared with the hooked clock, so a test can arm it after the side is open.
struct Side {
  LinkManager link;
  std::shared_ptr<ClockJump> jump;
};

class LinkMessages : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    add(adapter("a", "rtl8153"));
    add(adapter("b", "ax88772b"));
  }

  // With a fixed seed the same frames are lost on every run.
  void cable(double loss = 0) {
    usbsim::CableConfig c;
    c.rate_bps = 0;
    c.faults.loss = loss;
    c.faults.seed = 11;
    ASSERT_TRUE(sim.connect("a", "b", c));
  }

  std::unique_ptr<Side> open_side(const std::string& name,
                                  std::optional<std::filesystem::path> path = std::nullopt) {
    auto jump = std::make_shared<ClockJump>();
    auto self = std::make_shared<const LinkManager*>(nullptr);
    const LinkClock base = clock.link_clock();
    VirtualClock v = clock;
    // The reading is taken before the advance, so the jump shows only from the next reading on.
    LinkClock hooked{[base, v, jump, self] {
                       const Instant t = base.now();
                       if (jump->when && *self && jump->when(**self) && --jump->after == 0) {
                         jump->when = nullptr;
                         v.advance(jump->by);
                       }
                       return t;
                     },
                     base.sleep};
    // Opening through the counting file layer lets the tests count snapshot saves and make them
    // fail.
    auto link = LinkManager::open(side(name, std::move(path)), hooked, files);
    if (!link) {
      ADD_FAILURE() << "open " << name << ": " << to_string(link.error());
      return nullptr;
    }
    // The side lives on the heap, so the address stored for the clock hook stays valid after the
    // unique_ptr is moved.
    auto s = std::unique_ptr<Side>(new Side{std::move(*link), jump});
    *self = &s->link;
    s->link.policy.auto_reconnect = false;  // as the gateway runs it
    return s;
  }

  // Both sides connect at once, each on its own thread as two engines would.
  void connect(LinkManager& a, LinkManager& b) {
    // b connects on its own thread while a connects on this one; the thread is joined before
    // either result is checked.
    std::expected<void, ApiError> rb;
    std::thread tb([&] { rb = b.connect(30s); });
    const auto ra = a.connect(30s);
    tb.join();
    ASSERT_TRUE(ra) << to_string(ra.error());
    ASSERT_TRUE(rb) << to_string(rb.error());
  }

  // Runs `work` on the peer's engine thread, which then keeps polling (acknowledging and
  // retransmitting) until the scope ends.
  class Peer {
   public:
    // Because stop_ is declared before thread_, it is initialized before the thread can read it.
    Peer(LinkManager& link, std::function<void(LinkManager&)> work)
        : thread_([this, &link, work = std::move(work)] {
            work(link);
            while (!stop_) static_cast<void>(link.poll());
          }) {}
    // Setting the flag ends the polling loop, so the scope's end waits for the peer's thread to
    // finish.
    ~Peer() {
      stop_ = true;
      thread_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  // The next message, waiting as the run loop does: a time-out is nothing received yet.
  static std::expected<Bytes, ApiError> receive(LinkManager& link) {
    // Only a time-out while still Connected is retried; any other error, a time-out after the link
    // has dropped, or a message is returned.
    for (;;) {
      auto got = link.recv_message(FIRST_WAIT, WHOLE_WAIT);
      if (got || !std::holds_alternative<Timeout>(got.error())) return got;
      if (!link.state.is<LinkState::Connected>()) return got;
    }
  }

  // Clearing the completed message and the redeliver flag, then saving, keeps a restart from
  // delivering the message again.
  static void acknowledge(LinkManager& link) {
    link.completed_message.reset();
    link.redeliver = false;
    ASSERT_TRUE(link.persist());
  }

  VirtualClock clock;
  TempDir dir;
  CountingFiles files;
};

// 1375, 1376 and 1377 straddle the 1376-byte fragment payload that the forged pieces below step
// by.
TEST_F(LinkMessages, EverySizeArrivesWholeAndInOrder) {
  const std::vector<std::size_t> sizes = {0,    1,         1375,        1376,
                                          1377, 64 * 1024, 1024 * 1024, 16 * 1024 * 1024};
  struct Case {
    const char* name;
    double loss;
  } cases[] = {{"clean cable", 0}, {"5% frame loss", 0.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cable is taken down before each case so that cable() can wire a fresh one with that
    // case's loss.
    sim.disconnect("a");
    cable(c.loss);
    auto a = open_side("a");
    auto b = open_side("b");
    ASSERT_TRUE(a && b);
    connect(a->link, b->link);

    std::vector<Bytes> received;
    // The receiver acknowledges each message before it waits for the next, as the run loop would.
    std::thread receiver([&] {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto got = receive(a->link);
        if (!got) {
          ADD_FAILURE() << "receive " << i << ": " << to_string(got.error());
          return;
        }
        received.push_back(std::move(*got));
        acknowledge(a->link);
      }
    });
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto sent = b->link.send_message(pattern(sizes[i], static_cast<std::uint32_t>(i)));
      ASSERT_TRUE(sent) << sizes[i] << ": " << to_string(sent.error());
    }
    {
      // b keeps polling, and so acknowledging and retransmitting, until the receiver has every
      // message. Only then does the scope end and stop the peer.
      Peer keep_polling(b->link, [](LinkManager&) {});
      receiver.join();
    }
    ASSERT_EQ(received.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_TRUE(received[i] == pattern(sizes[i], static_cast<std::uint32_t>(i))) << sizes[i];
    }
    // Frames lost on the line show that the case went through retransmission.
    if (c.loss > 0) {
      EXPECT_GT(sim.line_stats("b").lost, 0u);
    }
  }
}

TEST_F(LinkMessages, SendingNeedsTheLinkAndAMessageWithinTheLimit) {
  auto b = open_side("b");
  ASSERT_TRUE(b);
  auto not_connected = b->link.send_message(Bytes(10));
  ASSERT_FALSE(not_connected);
  EXPECT_EQ(to_string(not_connected.error()), "not connected");

  cable();
  auto a = open_side("a");
  ASSERT_TRUE(a);
  connect(a->link, b->link);
  // Never touched: the length alone refuses it.
  const std::unique_ptr<std::uint8_t[]> huge(new std::uint8_t[MAX_MESSAGE_LEN + 1]);
  auto too_large =
      b->link.send_message(std::span<const std::uint8_t>(huge.get(), MAX_MESSAGE_LEN + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(to_string(too_large.error()),
            "invalid message: message too large: 536870913 bytes (max 536870912)");
  EXPECT_TRUE(b->link.session.send_window.entries.empty());
}

TEST_F(LinkMessages, SendGivesUpWhenTheWindowStaysFullPastTheDeadline) {
  cable();
  auto a = open_side("a");
  auto b = open_side("b");
  ASSERT_TRUE(a && b);
  connect(a->link, b->link);
  // The receiver never polls: once the window is full, a minute passes.
  *b->jump = {[](const LinkManager& l) {
                return l.session.send_window.in_flight() >= l.session.send_window.cwnd;
              },
              1, 61s};
  const auto sent = b->link.send_message(pattern(1024 * 1024, 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(to_string(sent.error()), "timeout");
  // A send that times out leaves the link Connected; the window still holds its full cwnd of
  // entries.
  EXPECT_EQ(b->link.batch_frames(), 0u);
  EXPECT_EQ(b->link.session.send_window.entries.size(), b->link.session.send_window.cwnd);
  EXPECT_TRUE(b->link.state.is<LinkState::Connected>());
}

TEST_F(LinkMessages, UnfinishedMessageTimesOutAndItsPiecesGoBack) {
  cable();
  const auto snapshot = dir / "a.json";
  auto a = open_side("a", snapshot);
  auto b = open_side("b");
  ASSERT_TRUE(a && b);
  connect(a->link, b->link);

  // Five payloads' worth of bytes make five pieces; only the first three are sent for now.
  const Bytes message = pattern(5 * MAX_FRAGMENT_PAYLOAD, 3);
  std::vector<Bytes> fragments;
  for (std::size_t k = 0; k < fragment_count(message.size()); ++k) {
    fragments.push_back(build_fragment(message, 0x1234, k));
  }
  const std::vector<Bytes> first_three(fragments.begin(), fragments.begin() + 3);
  for (const Bytes& f : first_three) ASSERT_TRUE(b->link.send_stream(f, a->link.now() + 1s));
  ASSERT_TRUE(b->link.flush_batch());
  while (a->link.receive_queue.size() < 3) ASSERT_TRUE(a->link.poll());

  // The whole wait passes while the call, holding every piece there is, polls for more.
  *a->jump = {[](const LinkManager& l) { return l.receive_queue.empty(); }, 50, 181s};
  const auto timed_out = a->link.recv_message(FIRST_WAIT, WHOLE_WAIT);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(to_string(timed_out.error()), "timeout");
  // On time-out the pieces go back to the queue in their order and are saved to the snapshot, so
  // nothing already received is lost.
  EXPECT_EQ(std::vector<Bytes>(a->link.receive_queue.begin(), a->link.receive_queue.end()),
            first_three);
  const auto saved = quorvel_transport::load_snapshot(snapshot);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->received_data, first_three);

  // The rest arrives: the next call assembles the whole message.
  for (std::size_t k = 3; k < fragments.size(); ++k) {
    ASSERT_TRUE(b->link.send_stream(fragments[k], b->link.now() + 1s));
  }
  ASSERT_TRUE(b->link.flush_batch());
  auto got = a->link.recv_message(FIRST_WAIT, WHOLE_WAIT);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_TRUE(*got == message);
  EXPECT_TRUE(a->link.receive_queue.empty());
}

TEST_F(LinkMessages, LegacyStreamIsReceived) {
  cable();
  auto a = open_side("a");
  auto b = open_side("b");
  ASSERT_TRUE(a && b);
  connect(a->link, b->link);
  // The empty body checks that a zero-length record is delivered as an empty message.
  const std::vector<Bytes> bodies = {Bytes{'h', 'e', 'l', 'l', 'o'}, pattern(5000, 2), Bytes{},
                                     pattern(1392, 4)};
  Bytes stream;
  for (const Bytes& body : bodies) {
    const Bytes record = legacy_record(body, body.size());
    stream.insert(stream.end(), record.begin(), record.end());
  }
  // The peer sends the whole stream, then keeps polling so that lost frames are resent while a
  // receives.
  Peer peer(b->link, [&](LinkManager& l) {
    ASSERT_TRUE(l.send_stream(stream, l.now() + 60s));
    ASSERT_TRUE(l.flush_batch());
  });
  for (const Bytes& body : bodies) {
    auto got = receive(a->link);
    ASSERT_TRUE(got) << to_string(got.error());
    EXPECT_TRUE(*got == body) << body.size();
  }
}

TEST_F(LinkMessages, CompletedMessageIsDeliveredAgainAfterARestartOnlyOnce) {
  struct Case {
    const char* name;
    bool acknowledged;
    int deliveries_after_restart;
  } cases[] = {{"unacknowledged", false, 1}, {"acknowledged", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.disconnect("a");
    cable();
    const auto snapshot = dir / (std::string(c.name) + ".json");
    const Bytes message = pattern(4000, 5);
    {
      auto a = open_side("a", snapshot);
      auto b = open_side("b");
      ASSERT_TRUE(a && b);
      connect(a->link, b->link);
      ASSERT_TRUE(b->link.send_message(message));
      auto got = receive(a->link);
      ASSERT_TRUE(got) << to_string(got.error());
      EXPECT_TRUE(*got == message);
      if (c.acknowledged) acknowledge(a->link);
    }  // both ends stop without closing, as a killed process does

    int deliveries = 0;
    for (int restart = 0; restart < 2; ++restart) {
      auto a = open_side("a", snapshot);
      ASSERT_TRUE(a);
      for (int call = 0; call < 3; ++call) {
        auto got = a->link.recv_message(FIRST_WAIT, WHOLE_WAIT);
        if (got) {
          ++deliveries;
          EXPECT_TRUE(*got == message);
        } else {
          EXPECT_EQ(to_string(got.error()), "timeout");
        }
      }
    }
    EXPECT_EQ(deliveries, c.deliveries_after_restart);
  }
}

TEST_F(LinkMessages, HostilePiecesAreRefused) {
  // A valid first piece of 1376 bytes out of a 3000-byte message; several cases follow it with a
  // bad second piece.
  const Bytes start = fragment(1, FRAGMENT_START, 3000, 0, 1376);
  Bytes bad_magic = fragment(1, 0, 3000, 1376, 100);
  bad_magic[3] = '3';
  // An empty piece marked as both start and end, one byte short, comes to 23 bytes.
  Bytes short_piece = fragment(1, FRAGMENT_START | FRAGMENT_END, 0, 0, 0);
  short_piece.pop_back();
  // After message 1's start, MAX_HELD_PIECES + 1 pieces of message 2 arrive, none of them an end;
  // the error gives 4097 for this count.
  std::vector<Bytes> flood = {start};
  for (std::size_t i = 0; i <= MAX_HELD_PIECES; ++i)
    flood.push_back(fragment(2, 0, 9000, 1376, 10));
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    const char* text;
  } cases[] = {
      {"bad magic", {start, bad_magic}, "invalid message magic"},
      {"wrong version", {fragment(1, 3, 10, 0, 10, 2)}, "unsupported message version: 2"},
      {"declared length too large",
       {fragment(1, 1, 536870913, 0, 10)},
       "message too large: 536870913 bytes"},
      {"offset past the total",
       {start, fragment(1, 0, 3000, 3001, 0)},
       "message fragment exceeds declared bounds"},
      {"payload past the total",
       {fragment(1, 3, 100, 0, 101)},
       "message fragment exceeds declared bounds"},
      {"overlapping", {start, fragment(1, 0, 3000, 1000, 100)}, "non-contiguous message fragment"},
      {"end before the total", {start, fragment(1, 2, 3000, 1376, 100)}, "invalid end offset"},
      {"too short", {short_piece}, "message fragment too short: 23 bytes"},
      {"other messages without end", flood, "too many fragments of other messages: 4097"},
  };
  cable();
  auto a = open_side("a");
  auto b = open_side("b");
  ASSERT_TRUE(a && b);
  connect(a->link, b->link);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A well-formed message behind the hostile pieces still arrives.
    const Bytes after = pattern(100, 9);
    {
      // The same connection serves every case. The first receive returns the refusal and the
      // second the good message behind it, and the queue is empty afterwards, so the refusal
      // discards the hostile pieces.
      Peer peer(b->link, [&](LinkManager& l) {
        for (const Bytes& p : c.pieces) ASSERT_TRUE(l.send_stream(p, l.now() + 60s));
        ASSERT_TRUE(l.send_message(after));
      });
      auto refused = receive(a->link);
      ASSERT_FALSE(refused);
      EXPECT_EQ(to_string(refused.error()), std::string("invalid message: ") + c.text);
      auto got = receive(a->link);
      ASSERT_TRUE(got) << to_string(got.error());
      EXPECT_TRUE(*got == after);
    }
    EXPECT_TRUE(a->link.receive_queue.empty());
  }
}

TEST_F(LinkMessages, OrphansAtTheHeadAreDroppedWithAWarning) {
  cable();
  auto a = open_side("a", dir / "a.json");
  auto b = open_side("b");
  ASSERT_TRUE(a && b);
  connect(a->link, b->link);
  // What a connection that ended in the middle of a message leaves behind.
  const std::vector<Bytes> orphans = {fragment(77, 0, 4000, 1376, 1376),
                                      fragment(77, FRAGMENT_END, 4000, 2752, 1248),
                                      fragment(78, FRAGMENT_END, 2000, 1376, 624)};
  for (const Bytes& o : orphans) ASSERT_TRUE(b->link.send_stream(o, b->link.now() + 1s));
  ASSERT_TRUE(b->link.flush_batch());
  while (a->link.receive_queue.size() < orphans.size()) ASSERT_TRUE(a->link.poll());

  quorvel_testing::LogCapture log(spdlog::level::info);
  const int saves = files.creates;
  // The call drops both groups, warns once per message id with its count of pieces and saves once,
  // then times out with nothing.
  auto nothing = a->link.recv_message(FIRST_WAIT, WHOLE_WAIT);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(to_string(nothing.error()), "timeout");
  EXPECT_TRUE(a->link.receive_queue.empty());
  EXPECT_EQ(files.creates, saves + 1);
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Dropping 2 message fragment(s) without their start (msg_id=77)"));
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Dropping 1 message fragment(s) without their start (msg_id=78)"));

  const Bytes message = pattern(10, 6);
  ASSERT_TRUE(b->link.send_message(message));
  auto got = a->link.recv_message(1s, WHOLE_WAIT);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_TRUE(*got == message);
}

TEST_F(LinkMessages, MessageWhoseCompletionSaveFailedIsReturnedByTheNextCall) {
  cable();
  auto a = open_side("a", dir / "a.json");
  auto b = open_side("b");
  ASSERT_TRUE(a && b);
  connect(a->link, b->link);
  const Bytes message = pattern(1000, 7);
  ASSERT_TRUE(b->link.send_message(message));
  while (a->link.receive_queue.empty()) ASSERT_TRUE(a->link.poll());

  // The snapshot save fails after the message is complete. The call returns the persist error but
  // keeps the message, so the next call returns it.
  files.fail_creates = true;
  auto failed = a->link.recv_message(FIRST_WAIT, WHOLE_WAIT);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "transport error: persist error: disk full");
  files.fail_creates = false;
  auto got = a->link.recv_message(FIRST_WAIT, WHOLE_WAIT);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_TRUE(*got == message);
  // Calling again without acknowledging counts as acknowledging.
  auto next = a->link.recv_message(FIRST_WAIT, WHOLE_WAIT);
  ASSERT_FALSE(next);
  EXPECT_EQ(to_string(next.error()), "timeout");
  EXPECT_FALSE(a->link.completed_message);
}

TEST_F(LinkMessages, LegacyBodyThatNeverEndsHoldsOnlyWhatArrived) {
  cable();
  auto a = open_side("a", dir / "a.json");
  auto b = open_side("b");
  ASSERT_TRUE(a && b);
  connect(a->link, b->link);
  // The largest length there may be, and 3000 bytes of its body.
  const Bytes started = legacy_record(pattern(3000, 8), MAX_MESSAGE_LEN);
  ASSERT_TRUE(b->link.send_stream(started, b->link.now() + 1s));
  ASSERT_TRUE(b->link.flush_batch());
  while (a->link.receive_queue.size() < 3) ASSERT_TRUE(a->link.poll());

  *a->jump = {[&](const LinkManager& l) {
                return l.receive_queue.size() == 1 && l.receive_queue.front().size() == 3008;
              },
              20, 181s};
  const int saves = files.creates;
  std::size_t largest = 0;
  auto timed_out = [&] {
    const quorvel_testing::HeapProbe probe;
    auto result = a->link.recv_message(FIRST_WAIT, WHOLE_WAIT);
    largest = probe.largest_allocation();
    return result;
  }();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(to_string(timed_out.error()), "timeout");
  ASSERT_EQ(a->link.receive_queue.size(), 1u);
  EXPECT_EQ(a->link.receive_queue.front(), started);
  // The largest allocation made during the call stays under 1 MiB, so the announced length
  // reserves nothing ahead of the data.
  EXPECT_LT(largest, 1024u * 1024u);
  EXPECT_EQ(files.creates, saves + 1);
}

TEST_F(LinkMessages, LegacyLengthBeyondTheLimitResetsTheStream) {
  cable();
  auto a = open_side("a");
  auto b = open_side("b");
  ASSERT_TRUE(a && b);
  connect(a->link, b->link);
  // A length of 2^63 is far past the limit, and the 3000 bytes behind it are never read as a body.
  Bytes stream = legacy_record(pattern(3000, 1), 1ull << 63);
  {
    Peer peer(b->link, [&](LinkManager& l) {
      ASSERT_TRUE(l.send_stream(stream, l.now() + 60s));
      ASSERT_TRUE(l.flush_batch());
    });
    // The length arrives first; whatever follows it in the queue goes with the stream.
    while (a->link.receive_queue.size() < 3) ASSERT_TRUE(a->link.poll());
  }
  // The whole queue is dropped along with the length, and the link is taken down, because the
  // stream cannot be resynchronized.
  auto refused = a->link.recv_message(FIRST_WAIT, WHOLE_WAIT);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "invalid message: message too large: 9223372036854775808 bytes (max 536870912)");
  EXPECT_TRUE(a->link.receive_queue.empty());
  EXPECT_TRUE(a->link.state.is<LinkState::Disconnected>());
  EXPECT_NE(a->link.session.state, SessionState::Established);
}

}  // namespace
}  // namespace quorvel_api_test
