// LinkManager::open over the simulator: adapter choice, driver set-up, session restore.
#include <libusb.h>

#include "../temp_dir.hpp"
#include "link_sim.hpp"
#include "quorvel_testing/log_capture.hpp"

namespace quorvel_api_test {
namespace {

using quorvel_transport::SessionSnapshot;

// Which driver brought the adapter up: the RTL driver speaks vendor request 0x05 only.
bool initialised_as_rtl(const std::vector<usbsim::TransferRecord>& records) {
  // Returns true at the first control-out transfer carrying request 0x05; an adapter brought up by
  // the other driver leaves no such record, so the result tells the two drivers apart.
  for (const auto& r : records)
    if (r.kind == usbsim::TransferKind::ControlOut && r.request == 0x05) return true;
  return false;
}

// The clock drives opened links, and the temporary directory holds snapshot files and serves as
// the working directory in the persistence cases.
class LinkOpen : public SimTest {
 protected:
  VirtualClock clock;
  TempDir dir;
};

// The bus and address in the error come from the filters that side supplies.
TEST_F(LinkOpen, WithoutAdaptersTheRtlKindIsTriedAndNotFound) {
  auto link = LinkManager::open(side("a"));
  ASSERT_FALSE(link);
  EXPECT_EQ(to_debug(link.error()), "Usb(DeviceNotFound { bus: Some(1), address: Some(2) })");
}

TEST_F(LinkOpen, TheFiltersChooseTheChipAndTheDevice) {
  add(adapter("a", "ax88772b"));
  add(adapter("b", "rtl8153"));
  // Both links stay alive together, so each adapter shows exactly one open handle.
  auto ax = open_or_fail(side("a"), clock);
  EXPECT_FALSE(initialised_as_rtl(sim.records("a")));
  auto rtl = open_or_fail(side("b"), clock);
  EXPECT_TRUE(initialised_as_rtl(sim.records("b")));
  EXPECT_EQ(sim.status("a").open_handles, 1);
  EXPECT_EQ(sim.status("b").open_handles, 1);

  // Filters that match no adapter.
  LinkConfig elsewhere = side("a");
  // Only the bus changes; the address filter from side stays, which is why the error reads bus 4
  // and address 2.
  elsewhere.bus = 4;
  auto none = LinkManager::open(elsewhere);
  ASSERT_FALSE(none);
  EXPECT_EQ(to_debug(none.error()), "Usb(DeviceNotFound { bus: Some(4), address: Some(2) })");
}

// With no bus or address configured, a dock's RTL8153 that its vendor's driver holds comes
// first; the engine passes over it and brings the next adapter up with that one's driver.
TEST_F(LinkOpen, WithoutFiltersAnAdapterThatCannotBeOpenedIsPassedOver) {
  usbsim::AdapterConfig dock = adapter("b", "rtl8153");
  // The dock is added first and refuses opening, so automatic selection meets it before the
  // ax88772b adapter.
  dock.open_result = LIBUSB_ERROR_NOT_SUPPORTED;
  add(dock);
  add(adapter("a", "ax88772b"));
  LinkConfig automatic = side("a");
  automatic.bus.reset();
  automatic.address.reset();
  auto ax = open_or_fail(automatic, clock);
  EXPECT_EQ(sim.status("a").open_handles, 1);
  EXPECT_FALSE(initialised_as_rtl(sim.records("a")));
  // No transfer was recorded on the dock, so no driver set-up was attempted on it.
  EXPECT_TRUE(sim.records("b").empty());

  // With "a" gone only the refusing dock is left, so the error becomes NoOpenableAdapter instead
  // of DeviceNotFound.
  sim.unplug("a");
  auto none = LinkManager::open(automatic);
  ASSERT_FALSE(none);
  EXPECT_EQ(to_debug(none.error()), "Usb(NoOpenableAdapter)");
}

TEST_F(LinkOpen, NewSessionStartsDisconnectedWithTheOpenPolicyAndNothingSent) {
  add(adapter("a", "rtl8152", true));
  CountingFiles files;
  {
    CurrentDir cwd(dir.path());
    // A file named like a snapshot sits in the working directory, but side("a") gives no snapshot
    // path; persistence stays off and the zero file-call count shows the file was never read.
    write_file(dir / "gateway_session_a.json", "not a snapshot");
    auto link = open_or_fail(side("a"), clock, files);
    EXPECT_TRUE(link.state.is<LinkState::Disconnected>());
    EXPECT_EQ(link.policy, (ReconnectPolicy{500, 30000, 10, true}));
    EXPECT_FALSE(link.persist_enabled());
    EXPECT_TRUE(link.snapshot_path().empty());
    EXPECT_EQ(link.session.state, SessionState::Closed);
    EXPECT_NE(link.session.session_id, 0u);
    EXPECT_FALSE(link.session.accept_new_session);
    EXPECT_TRUE(link.receive_queue.empty());
    EXPECT_FALSE(link.completed_message);
    EXPECT_FALSE(link.redeliver);
    EXPECT_EQ(link.attempt(), 0u);
    EXPECT_FALSE(link.reconnect_timer());
    // Without persistence the send window keeps the session's own limit.
    EXPECT_EQ(link.session.send_window.max_window, quorvel_transport::SendWindow::MAX_WINDOW);
  }
  EXPECT_EQ(files.calls, 0);
  EXPECT_TRUE(sim.take_transmitted("a").empty());
}

TEST_F(LinkOpen, SessionIdsDifferBetweenOpens) {
  add(adapter("a", "rtl8152", true));
  // The first link is a temporary destroyed at the end of its statement, so the adapter is free
  // again for the second open.
  const std::uint32_t first = open_or_fail(side("a"), clock).session.session_id;
  const std::uint32_t second = open_or_fail(side("a"), clock).session.session_id;
  EXPECT_NE(first, second);
}

TEST_F(LinkOpen, RestoresTheSnapshotAndKeepsItsSessionId) {
  add(adapter("b", "rtl8153", true));
  struct Row {
    std::optional<Bytes> inflight;
  };
  // One row restores an in-flight message, which must come back marked for redelivery; the other
  // has none, so redeliver stays false.
  for (const Row& row : {Row{Bytes{4, 5, 6}}, Row{std::nullopt}}) {
    SCOPED_TRACE(row.inflight.has_value());
    const auto path = dir / "gateway_session_b.json";
    // As the assertions read them: session id, remote session id, next send number 42, receive
    // base 17, two pending entries, two received payloads, then the optional in-flight message.
    const SessionSnapshot saved{0x0BADF00D, 0x12345678,  42, 17, {{40, {1}}, {41, {2, 3}}},
                                {{7}, {8}}, row.inflight};
    ASSERT_TRUE(quorvel_transport::save_snapshot(path, saved));
    quorvel_testing::LogCapture log(spdlog::level::info);
    auto link = open_or_fail(side("b", path), clock);
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "Restoring session from snapshot (id=195948557)"));
    EXPECT_TRUE(link.persist_enabled());
    EXPECT_EQ(link.snapshot_path(), path);
    EXPECT_EQ(link.session.session_id, 0x0BADF00Du);
    EXPECT_EQ(link.session.remote_session_id, 0x12345678u);
    EXPECT_TRUE(link.session.accept_new_session);
    EXPECT_EQ(link.session.send_window.next_seq, 42u);
    EXPECT_EQ(link.session.send_window.entries.size(), 2u);
    EXPECT_EQ(link.session.recv_window.base(), 17u);
    EXPECT_EQ(link.receive_queue, (std::deque<Bytes>{{7}, {8}}));
    EXPECT_EQ(link.completed_message, row.inflight);
    EXPECT_EQ(link.redeliver, row.inflight.has_value());
  }
}

TEST_F(LinkOpen, AnUnusableSnapshotFailsTheOpenAndReleasesTheAdapter) {
  add(adapter("a", "rtl8152", true));
  const auto path = dir / "s.json";
  // A snapshot holding only a session id cannot be restored, so the open fails and must release
  // the adapter it already claimed.
  write_file(path, R"({"session_id": 1})");
  auto link =
      LinkManager::open(side("a", path), clock.link_clock(), quorvel_transport::disk_files());
  ASSERT_FALSE(link);
  // rfind with position 0 matches only at the start, so this checks the error text as a prefix.
  EXPECT_EQ(to_string(link.error()).rfind("transport error: persist error: ", 0), 0u)
      << to_string(link.error());
  expect_released("a");
}

TEST_F(LinkOpen, AChipThatFailsItsSetUpIsReleased) {
  add(adapter("a", "rtl8152", true));
  sim.add_fault("a", {usbsim::TransferKind::ControlIn, 1, 0, -1});  // every register read
  auto link = LinkManager::open(side("a"));
  ASSERT_FALSE(link);
  // A failing register read surfaces as the RtlChip error alternative, not as a USB error.
  EXPECT_TRUE(std::holds_alternative<RtlChip>(link.error())) << to_debug(link.error());
  expect_released("a");
}

}  // namespace
}  // namespace quorvel_api_test
