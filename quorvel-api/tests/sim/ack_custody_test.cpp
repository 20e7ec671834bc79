// What the receiving gateway acknowledges, judged over many seeded interleavings of intake,
// hand-on, saves and a crash. The link manager on adapter "a" (no cable) is driven turn by turn
// as the gateway loop drives it (background saves, acknowledgement of what was handed on), its
// peer is a session of the test's own, and the snapshot files live in memory behind a gate that
// holds every save until the interleaving completes or refuses it. After every step no
// acknowledgement may have passed a payload that is neither handed on in full nor held by the
// last completed save; after the crash, a run restored from that save must give every message
// whole.
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "link_sim.hpp"
#include "quorvel_api/link_rules.hpp"
#include "quorvel_api/message.hpp"

namespace quorvel_api_test {
namespace {

using quorvel_transport::SessionSnapshot;
using Steady = std::chrono::steady_clock;

constexpr auto PATIENCE = 60s;  // a loaded machine is slow, never this slow
constexpr std::uint32_t PEER_SESSION = 0xC0DE;
const std::filesystem::path SNAPSHOT = "/quorvel-custody/gateway_session_a.json";

// Snapshot files in memory. A crash keeps what the last completed save left: a save is durable
// only once its folder sync returns. While held, every save waits at that sync until the test
// lets it complete or refuses it there, after its file was already installed.
class HeldFiles final : public quorvel_transport::SnapshotFiles {
 public:
  using Disk = std::map<std::string, std::string>;

  explicit HeldFiles(const Disk& disk = {}) : live_(disk), durable_(disk) {}

  bool present(const std::filesystem::path& p) override {
    std::lock_guard lock(mu_);
    return live_.contains(p.string());
  }
  std::expected<std::unique_ptr<quorvel_json::Input>, std::string> open(
      const std::filesystem::path& p) override {
    std::lock_guard lock(mu_);
    const auto it = live_.find(p.string());
    if (it == live_.end()) return std::unexpected(std::string("not found"));
    return std::make_unique<Text>(it->second);
  }
  std::expected<std::unique_ptr<NewFile>, std::string> create(
      const std::filesystem::path& p) override {
    std::lock_guard lock(mu_);
    live_[p.string()].clear();
    return std::make_unique<File>(*this, p.string());
  }
  std::expected<void, std::string> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) override {
    std::lock_guard lock(mu_);
    const auto it = live_.find(from.string());
    if (it == live_.end()) return std::unexpected(std::string("not found"));
    std::string text = std::move(it->second);
    live_.erase(it);
    live_[to.string()] = std::move(text);
    return {};
  }
  std::expected<void, std::string> remove_if_exists(const std::filesystem::path& p) override {
    std::lock_guard lock(mu_);
    live_.erase(p.string());
    return {};
  }
  std::expected<void, std::string> sync_folder(const std::filesystem::path&) override {
    std::unique_lock lock(mu_);
    if (held_) {
      at_gate_ = true;
      cv_.notify_all();
      // A save may wait here for many steps; only a test that takes none meanwhile waits for it.
      std::uint64_t steps = steps_;
      for (auto since = Steady::now(); !verdict_;) {
        if (steps != steps_) {
          steps = steps_;
          since = Steady::now();
        } else if (Steady::now() - since > PATIENCE) {
          stuck_ = true;
          verdict_ = false;
          break;
        }
        cv_.wait_for(lock, 100ms);
      }
      at_gate_ = false;
      if (!*std::exchange(verdict_, std::nullopt)) return std::unexpected(std::string("disk full"));
    }
    durable_ = live_;
    ++completed_;
    return {};
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // The test took a step.
  void step() {
    std::lock_guard lock(mu_);
    ++steps_;
  }
  // No save waits any more; one waiting now is refused.
  void open_gate() {
    std::lock_guard lock(mu_);
    held_ = false;
    if (at_gate_) verdict_ = false;
    cv_.notify_all();
  }
  // Waits for the save under way to reach the gate, then lets it complete or refuses it.
  bool let_go(bool complete) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, PATIENCE, [&] { return at_gate_ && !verdict_; })) return false;
    verdict_ = complete;
    cv_.notify_all();
    return true;
  }
  Disk durable() const {
    std::lock_guard lock(mu_);
    return durable_;
  }
  int completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }
  // A save waited at the gate while the test took no step: the test waited for it.
  bool stuck() const {
    std::lock_guard lock(mu_);
    return stuck_;
  }

 private:
  class Text final : public quorvel_json::Input {
   public:
    explicit Text(std::string text) : text_(std::move(text)) {}
    std::expected<std::size_t, std::string> read(std::span<char> into) override {
      const std::size_t n = std::min(into.size(), text_.size() - at_);
      std::copy_n(text_.data() + at_, n, into.data());
      at_ += n;
      return n;
    }

   private:
    std::string text_;
    std::size_t at_ = 0;
  };
  class File final : public NewFile {
   public:
    File(HeldFiles& files, std::string name) : files_(files), name_(std::move(name)) {}
    std::expected<void, std::string> write(std::span<const char> bytes) override {
      std::lock_guard lock(files_.mu_);
      files_.live_[name_].append(bytes.data(), bytes.size());
      return {};
    }
    std::expected<void, std::string> flush_to_disk() override { return {}; }
    std::expected<void, std::string> close() override { return {}; }

   private:
    HeldFiles& files_;
    std::string name_;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Disk live_;
  Disk durable_;
  bool held_ = false;
  bool at_gate_ = false;
  std::optional<bool> verdict_;
  std::uint64_t steps_ = 0;
  bool stuck_ = false;
  int completed_ = 0;
};

// One message of the peer's: plain (one fragment) or large (several).
struct Message {
  Bytes data;
  std::size_t fragments = 0;
  std::vector<std::uint32_t> seqs;  // of the fragments sent so far, by index
};

class AckCustody : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    add(adapter("a", "rtl8152", true));
  }
  void TearDown() override {
    if (files) files->open_gate();
    link.reset();
    SimTest::TearDown();
  }

  // A fresh session, then `lives` interleavings, each ended by a crash and the restart from what
  // it left: a life begins where the restart before it brought the link.
  void lives(std::uint32_t seed, int lives) {
    gen.seed(seed);
    files.emplace();
    open_link();
    peer.emplace(true, PEER_SESSION, clock.link_clock().now());
    inject(build_syn_ack(*peer));
    ASSERT_TRUE(link->connect(2s));
    exchange();
    ASSERT_EQ(peer->state, SessionState::Established);
    first_seq = peer->send_window.base;
    for (int life = 0; life < lives; ++life) {
      SCOPED_TRACE(fmt::format("life {}", life));
      ASSERT_NO_FATAL_FAILURE(interleaving());
    }
  }

  void interleaving() {
    trail.clear();
    files->hold();
    const int steps = 10 + pick(60);
    for (int step = 0; step < steps; ++step) {
      files->step();
      const int action = pick(100);
      if (action < 30) {
        peer_sends();
      } else if (action < 60) {
        ASSERT_NO_FATAL_FAILURE(arrive());
        ASSERT_NO_FATAL_FAILURE(turn());
      } else if (action < 78) {
        ASSERT_NO_FATAL_FAILURE(turn());
      } else if (action < 94) {
        ASSERT_NO_FATAL_FAILURE(save_ends());
      } else {
        const auto d = std::chrono::milliseconds(1 + pick(150));
        note("clock +{}ms", d.count());
        clock.advance(d);
        for (auto& f : peer->tick(clock.link_clock().now())) to_link.push_back(std::move(f));
      }
      ASSERT_NO_FATAL_FAILURE(exchange());
      ASSERT_TRUE(link->state.is<LinkState::Connected>()) << story();
      ASSERT_NO_FATAL_FAILURE(check_custody());
    }
    ASSERT_NO_FATAL_FAILURE(crash_and_restart());
  }

  void open_link() {
    link.emplace(open_or_fail(side("a", SNAPSHOT), clock, *files));
    link->policy.auto_reconnect = false;
    link->set_background_saves(true);
    link->set_acknowledge_handed_on(true);
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class... Args>
  void note(fmt::format_string<Args...> f, Args&&... args) {
    trail.push_back(fmt::format(f, std::forward<Args>(args)...));
  }
  // The interleaving so far, for a failure's message.
  std::string story() const {
    std::string s = "\nsteps:";
    for (const auto& t : trail) s += "\n  " + t;
    return s;
  }

  void inject(const LinkFrame& f) {
    auto eth = f.to_ethernet(MAC_B, MAC_A);
    ASSERT_TRUE(eth);
    sim.inject("a", *eth);
  }
  // The link's frames to the peer, the peer's answers onto the wire back.
  void exchange() {
    const Instant now = clock.link_clock().now();
    for (const auto& raw : sim.take_transmitted("a")) {
      auto f = LinkFrame::from_ethernet(raw);
      ASSERT_TRUE(f);
      for (auto& answer : peer->handle_frame(*f, now)) to_link.push_back(std::move(answer));
    }
    static_cast<void>(peer->take_received());
  }

  // The peer starts a message when it has none under way, then offers some or all of the rest of
  // its fragments, as many as its window takes.
  void peer_sends() {
    if (messages.empty() || messages.back().seqs.size() == messages.back().fragments) {
      Message m;
      const bool large = chance(35);
      // Large ones up to past the queue's compaction threshold, ending anywhere in a fragment.
      const std::size_t len = large ? MAX_FRAGMENT_PAYLOAD * (1 + pick(90)) + 1 + pick(1376)
                                    : 1 + pick(static_cast<int>(MAX_FRAGMENT_PAYLOAD));
      m.data.resize(len);
      for (auto& b : m.data) b = static_cast<std::uint8_t>(gen());
      m.fragments = fragment_count(len);
      messages.push_back(std::move(m));
    }
    Message& m = messages.back();
    const std::size_t want = 1 + pick(static_cast<int>(m.fragments - m.seqs.size()));
    std::size_t sent = 0;
    for (; sent < want; ++sent) {
      const std::size_t index = m.seqs.size();
      auto frame =
          peer->send_data(build_fragment(m.data, messages.size(), index), clock.link_clock().now());
      if (!frame) break;
      m.seqs.push_back(frame->seq);
      owner[frame->seq] = messages.size() - 1;
      to_link.push_back(std::move(*frame));
    }
    note("peer sends {} of message {} ({} fragments, {} sent)", sent, messages.size() - 1,
         m.fragments, m.seqs.size());
  }

  // Some of what is on the wire reaches the link, now and then with one frame lost, and the turn
  // takes it in.
  void arrive() {
    const std::size_t count = to_link.empty() ? 0 : 1 + pick(static_cast<int>(to_link.size()));
    // `count` stands for none.
    const std::size_t lost =
        count > 1 && chance(8) ? static_cast<std::size_t>(pick(static_cast<int>(count))) : count;
    for (std::size_t i = 0; i < count; ++i) {
      if (i == lost) continue;
      ASSERT_NO_FATAL_FAILURE(inject(to_link[i]));
    }
    to_link.erase(to_link.begin(), to_link.begin() + static_cast<std::ptrdiff_t>(count));
    ASSERT_TRUE(link->receive_frames(0ms));
    note("{} frames arrive{}, queue {}", count, lost < count ? " (one lost)" : "",
         link->receive_queue.size());
  }

  // The rest of a gateway loop turn: hand-on of the message in hand (a large one's datagrams
  // across turns), perhaps a message of its own to send, and the turn's save and frames.
  void turn() {
    bool acknowledged = false;
    const int progress = pick(3);  // none, one message, all that is ready
    for (;;) {
      if (!in_hand) {
        auto taken = link->take_message();
        ASSERT_TRUE(taken) << to_string(taken.error());
        if (!*taken) break;
        const Bytes& got = taken->value().get();
        for (std::size_t i = 0; i < messages.size() && !in_hand; ++i)
          if (messages[i].data == got) in_hand = i;
        ASSERT_TRUE(in_hand) << "a message the peer never sent" << story();
        turns_left = pick(4);
        note("message {} taken into the slot", *in_hand);
      }
      ASSERT_TRUE(link->completed_message);
      if (progress == 0) break;
      if (turns_left > 0) {
        --turns_left;
        note("part of message {} handed on", *in_hand);
        break;
      }
      whole.insert(*in_hand);
      note("message {} handed on in full", *in_hand);
      link->completed_message.reset();
      in_hand.reset();
      acknowledged = true;
      if (progress == 1) break;
    }
    if (chance(15)) {
      auto own = link->begin_message(Bytes(1 + pick(3000), 0x5A));
      ASSERT_TRUE(link->offer_message(own));
    }
    auto finished = link->finish_turn(acknowledged);
    if (!finished) {
      const auto* transport = std::get_if<Transport>(&finished.error());
      ASSERT_TRUE(transport &&
                  std::holds_alternative<quorvel_transport::PersistError>(transport->inner))
          << to_string(finished.error());
    }
    note("turn{}: {}", acknowledged ? " (delivered)" : "",
         link->save_under_way() ? "a save under way" : "no save under way");
  }

  // The save under way completes or is refused; the next turn collects its outcome.
  void save_ends() {
    // Ended already when its outcome waits for the next turn.
    if (!link->save_under_way() || link->frames_waiting()) return;
    const bool complete = chance(70);
    ASSERT_TRUE(files->let_go(complete)) << "the save never reached the disk" << story();
    const auto deadline = Steady::now() + PATIENCE;
    while (!link->frames_waiting()) {
      ASSERT_LT(Steady::now(), deadline) << "the writer never finished" << story();
      std::this_thread::yield();
    }
    note("save {}", complete ? "completes" : "refused");
  }

  // The payload numbers that the last completed save holds, read back from its file.
  const std::set<std::uint32_t>& durable_holds() {
    if (files->completed() == durable_seen) return held;
    durable_seen = files->completed();
    held.clear();
    held_text.clear();
    HeldFiles copy(files->durable());
    const auto loaded = value_of(quorvel_transport::load_snapshot(SNAPSHOT, copy));
    if (!loaded) return held;
    held_text = fmt::format("last_recv_seq {}, {} queued pieces, slot {}", loaded->last_recv_seq,
                            loaded->received_data.size(), loaded->inflight_data ? "full" : "empty");
    if (loaded->inflight_data) {
      for (const auto& m : messages)
        if (m.data == *loaded->inflight_data) held.insert(m.seqs.begin(), m.seqs.end());
    }
    for (const auto& piece : loaded->received_data) {
      const auto h = check_fragment(piece);
      EXPECT_TRUE(h) << "a saved piece that is no fragment";
      if (!h || h->msg_id == 0 || h->msg_id > messages.size()) continue;
      const Message& m = messages[h->msg_id - 1];
      const std::size_t len = piece.size() - FRAGMENT_HEADER_LEN;
      EXPECT_TRUE(
          std::equal(piece.begin() + FRAGMENT_HEADER_LEN, piece.end(), m.data.begin() + h->offset))
          << "a saved piece of message " << h->msg_id - 1 << " changed";
      for (std::size_t at = h->offset; at < h->offset + len; at += MAX_FRAGMENT_PAYLOAD) {
        const std::size_t index = at / MAX_FRAGMENT_PAYLOAD;
        if (index < m.seqs.size()) held.insert(m.seqs[index]);
      }
    }
    return held;
  }

  // What the peer has released is handed on in full or held by the last completed save.
  void check_custody() {
    const std::uint32_t released = peer->send_window.base;
    const auto& saved = durable_holds();
    for (std::uint32_t s = first_seq; s != released; ++s) {
      const auto m = owner.find(s);
      ASSERT_NE(m, owner.end()) << "released " << s << ", which the peer never sent";
      if (whole.contains(m->second) || saved.contains(s)) continue;
      FAIL() << "payload " << s << " (message " << m->second << ", fragment "
             << s - messages[m->second].seqs[0] << " (from 0) of " << messages[m->second].fragments
             << ") is acknowledged, but neither handed on in full nor saved; the peer released up "
             << "to " << released << ", the last completed save holds " << held_text << story();
    }
    ASSERT_FALSE(files->stuck()) << "a save was waited for while held" << story();
  }

  // The process dies: the files as the last completed save left them, nothing on the wire. The
  // next run restores from them and shakes hands with the peer, which kept running; then
  // everything the peer still holds goes to it, and each message must reach the application
  // whole, before the crash or after it.
  void crash_and_restart() {
    note("crash");
    const auto disk = files->durable();
    files->open_gate();
    link.reset();
    to_link.clear();
    in_hand.reset();
    files.emplace(disk);
    durable_seen = -1;
    open_link();
    for (const auto& answer : peer->handle_frame(build_syn(link->session), link->now())) {
      ASSERT_NO_FATAL_FAILURE(inject(answer));
    }
    ASSERT_TRUE(link->connect(2s)) << story();
    ASSERT_NO_FATAL_FAILURE(exchange());

    std::set<std::size_t> after;
    for (int round = 0; round < 500; ++round) {
      for (auto& m : messages) {
        while (m.seqs.size() < m.fragments) {
          const std::size_t index = m.seqs.size();
          const std::uint64_t id = static_cast<std::uint64_t>(&m - messages.data()) + 1;
          auto frame = peer->send_data(build_fragment(m.data, id, index), link->now());
          if (!frame) break;
          m.seqs.push_back(frame->seq);
          owner[frame->seq] = id - 1;
          to_link.push_back(std::move(*frame));
        }
      }
      for (const auto& f : to_link) {
        ASSERT_NO_FATAL_FAILURE(inject(f));
      }
      to_link.clear();
      ASSERT_TRUE(link->receive_frames(0ms));
      bool acknowledged = false;
      for (;;) {
        auto taken = link->take_message();
        ASSERT_TRUE(taken) << to_string(taken.error());
        if (!*taken) break;
        for (std::size_t i = 0; i < messages.size(); ++i)
          if (messages[i].data == taken->value().get()) after.insert(i);
        link->completed_message.reset();
        acknowledged = true;
      }
      static_cast<void>(link->finish_turn(acknowledged));
      static_cast<void>(link->settle_save());
      ASSERT_NO_FATAL_FAILURE(exchange());
      const bool all_sent = std::all_of(messages.begin(), messages.end(), [](const Message& m) {
        return m.seqs.size() == m.fragments;
      });
      if (all_sent && peer->send_window.entries.empty() && link->receive_queue.empty() &&
          !link->completed_message)
        break;
      clock.advance(50ms);
      for (auto& f : peer->tick(link->now())) to_link.push_back(std::move(f));
    }
    ASSERT_TRUE(peer->send_window.entries.empty()) << "the restarted run never took it all";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      ASSERT_TRUE(whole.contains(i) || after.contains(i))
          << "message " << i << " (" << messages[i].fragments << " fragments) was lost" << story();
    }
    // All of it is the application's now: the next life judges what comes after.
    whole.insert(after.begin(), after.end());
    first_seq = peer->send_window.base;
  }

  const VirtualClock clock{true};
  std::optional<HeldFiles> files;
  std::optional<LinkManager> link;
  std::optional<quorvel_transport::Session> peer;
  std::mt19937 gen;
  std::vector<Message> messages;
  std::deque<LinkFrame> to_link;               // sent by the peer, not yet arrived
  std::map<std::uint32_t, std::size_t> owner;  // payload number -> message
  std::set<std::size_t> whole;                 // handed on in full before the crash
  std::optional<std::size_t> in_hand;          // the message in the slot
  int turns_left = 0;                          // of its hand-on
  std::uint32_t first_seq = 0;
  int durable_seen = -1;
  std::set<std::uint32_t> held;
  std::string held_text = "nothing";
  std::vector<std::string> trail;
};

// A sanitizer slows each life tenfold: fewer lives keep a chain within its time there, the
// release build covers them all.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int LIVES_PER_CHAIN = 10;
#else
constexpr int LIVES_PER_CHAIN = 50;
#endif

// One chain of lives per seed, each chain a test of its own so that they run side by side;
// QUORVEL_TEST_SEED runs the chain of that seed alone.
class AckCustodyChain : public AckCustody, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(AckCustodyChain, NoAcknowledgementPassesWhatIsNeitherHandedOnNorSaved) {
  std::uint32_t seed = GetParam();
  if (const char* one = ::getenv("QUORVEL_TEST_SEED"))
    seed = static_cast<std::uint32_t>(std::stoul(one));
  SCOPED_TRACE(fmt::format("seed {} (QUORVEL_TEST_SEED={} repeats it)", seed, seed));
  lives(seed, LIVES_PER_CHAIN);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AckCustodyChain, ::testing::Range(1u, 7u));

}  // namespace
}  // namespace quorvel_api_test
