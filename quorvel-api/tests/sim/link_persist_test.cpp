// Snapshot saving of the link manager, on one adapter without a cable.
#include "../temp_dir.hpp"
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
    link.session.remote_session_id = 0x5EED;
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

}  // namespace
}  // namespace quorvel_api_test
