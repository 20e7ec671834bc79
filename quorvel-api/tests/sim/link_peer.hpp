#pragma once
// One link manager on adapter "a" without a cable, and a scripted peer: frames the peer sends
// are injected, frames the link manager sends are taken from the simulator.
#include "../temp_dir.hpp"
#include "link_sim.hpp"

namespace quorvel_api_test {

inline constexpr std::uint32_t PEER_ID = 0x5EED;

class ScriptedPeer : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    add(adapter("a", "rtl8152", true));
  }
  void TearDown() override {
    link.reset();
    SimTest::TearDown();
  }
  // A new session: a snapshot left by an earlier case is removed first.
  LinkManager& open(bool persist = true) {
    link.reset();  // one open handle per adapter
    EXPECT_TRUE(quorvel_transport::delete_snapshot(path));
    link.emplace(
        open_or_fail(side("a", persist ? std::optional(path) : std::nullopt), clock, files));
    link->policy.auto_reconnect = false;
    return *link;
  }
  // As if a handshake with PEER_ID had just completed.
  LinkManager& open_established(bool persist = true) {
    open(persist);
    link->session.state = SessionState::Established;
    link->session.remote_session_id = link->session.numbered_with = PEER_ID;
    link->session.rearm_timers(link->now());
    link->session.last_heartbeat_sent = link->now();
    link->session.last_frame_received = link->now();
    link->state = LinkState::Connected{15};
    return *link;
  }

  static LinkFrame from_peer(FrameType type, std::uint32_t seq = 0, std::uint32_t ack = 0,
                             Bytes payload = {}) {
    return LinkFrame{type, 0, seq, ack, PEER_ID, 512, std::move(payload)};
  }
  void inject(const LinkFrame& f) {
    auto eth = f.to_ethernet(MAC_B, MAC_A);
    ASSERT_TRUE(eth);
    sim.inject("a", *eth);
  }
  void inject_raw(usbsim::Frame bytes) { sim.inject("a", std::move(bytes)); }
  std::vector<LinkFrame> sent() {
    std::vector<LinkFrame> out;
    for (const auto& f : sim.take_transmitted("a")) {
      auto d = LinkFrame::from_ethernet(f);
      EXPECT_TRUE(d);
      if (d) out.push_back(std::move(*d));
    }
    return out;
  }
  // With a peer session of the test's own: hands it every frame the link manager has sent and
  // the link manager every answer; gives what was sent.
  std::vector<LinkFrame> exchange(quorvel_transport::Session& peer) {
    auto frames = sent();
    const Instant now = clock.link_clock().now();
    for (const auto& f : frames)
      for (const auto& answer : peer.handle_frame(f, now)) inject(answer);
    return frames;
  }
  // Opens again from the snapshot on disk, as after a crash.
  LinkManager& reopen() {
    link.reset();
    link.emplace(open_or_fail(side("a", path), clock, files));
    link->policy.auto_reconnect = false;
    return *link;
  }
  static std::vector<LinkFrame> of_type(const std::vector<LinkFrame>& frames, FrameType type) {
    std::vector<LinkFrame> out;
    for (const auto& f : frames)
      if (f.frame_type == type) out.push_back(f);
    return out;
  }
  // The snapshot on disk, which must be there.
  quorvel_transport::SessionSnapshot saved_snapshot() const {
    auto saved = value_of(quorvel_transport::load_snapshot(path));
    if (!saved) ADD_FAILURE() << "no snapshot";
    return saved.value_or(quorvel_transport::SessionSnapshot{});
  }
  bool snapshot_files_exist() const {
    for (const char* ext : {".json", ".tmp", ".bak"}) {
      auto p = path;
      if (std::filesystem::exists(p.replace_extension(ext))) return true;
    }
    return false;
  }

  TempDir dir;
  std::filesystem::path path = dir / "gateway_session_a.json";
  VirtualClock clock;
  CountingFiles files;
  std::optional<LinkManager> link;
};

}  // namespace quorvel_api_test
