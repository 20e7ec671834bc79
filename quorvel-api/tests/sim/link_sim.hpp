#pragma once
// Helpers of the link manager tests over the adapter simulator: simulated adapters, the two
// sides' configurations, a virtual clock and a file seam that counts what it is asked.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorvel_api/link_manager.hpp"
#include "usbsim/sim.hpp"

namespace quorvel_api_test {

using namespace quorvel_api;
using namespace std::chrono_literals;
using quorvel_transport::FrameType;
using quorvel_transport::LinkFrame;
using quorvel_transport::SessionState;

inline constexpr quorvel_transport::MacAddress MAC_A{0x02, 0, 0, 0, 0, 0x01};
inline constexpr quorvel_transport::MacAddress MAC_B{0x02, 0, 0, 0, 0, 0x02};

// Adapter "a" on bus 1 address 2, adapter "b" on bus 1 address 3.
inline usbsim::AdapterConfig adapter(const std::string& name, const std::string& chip,
                                     bool link_without_cable = false) {
  usbsim::AdapterConfig c;
  c.name = name;
  c.chip = chip;
  c.bus = 1;
  c.address = name == "a" ? 2 : 3;
  c.link_without_cable = link_without_cable;
  return c;
}

// The initiator on adapter "a" or the responder on adapter "b".
inline LinkConfig side(const std::string& name,
                       std::optional<std::filesystem::path> session_path = std::nullopt) {
  LinkConfig c;
  c.session_path = std::move(session_path);
  c.bus = 1;
  c.address = name == "a" ? 2 : 3;
  c.local_mac = name == "a" ? MAC_A : MAC_B;
  c.peer_mac = name == "a" ? MAC_B : MAC_A;
  c.accept_new_session = name != "a";
  return c;
}

// The steady clock plus an offset that tests advance; sleeping advances it instead of waiting.
// A stopped clock moves only by advances and sleeps.
class VirtualClock {
 public:
  explicit VirtualClock(bool stopped = false)
      : start_(stopped ? std::optional(quorvel_transport::Clock::now()) : std::nullopt) {}

  LinkClock link_clock() const {
    auto offset = offset_;
    auto start = start_;
    return LinkClock{
        [offset, start] {
          return start.value_or(quorvel_transport::Clock::now()) +
                 std::chrono::nanoseconds(*offset);
        },
        [offset](std::chrono::milliseconds d) { *offset += std::chrono::nanoseconds(d).count(); }};
  }
  void advance(std::chrono::nanoseconds d) const { *offset_ += d.count(); }

 private:
  std::optional<Instant> start_;
  std::shared_ptr<std::atomic<std::int64_t>> offset_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

// The real files, with every step counted.
class CountingFiles : public quorvel_transport::SnapshotFiles {
 public:
  bool present(const std::filesystem::path& p) override {
    ++calls;
    return disk().present(p);
  }
  std::expected<std::unique_ptr<quorvel_json::Input>, std::string> open(
      const std::filesystem::path& p) override {
    ++calls;
    return disk().open(p);
  }
  std::expected<std::unique_ptr<NewFile>, std::string> create(
      const std::filesystem::path& p) override {
    ++calls;
    ++creates;
    if (fail_creates) return std::unexpected(std::string("disk full"));
    return disk().create(p);
  }
  std::expected<void, std::string> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) override {
    ++calls;
    return disk().rename(from, to);
  }
  std::expected<void, std::string> remove_if_exists(const std::filesystem::path& p) override {
    ++calls;
    ++removes;
    return disk().remove_if_exists(p);
  }

  int calls = 0;
  int creates = 0;  // one per save
  int removes = 0;
  bool fail_creates = false;

 private:
  static quorvel_transport::SnapshotFiles& disk() { return quorvel_transport::disk_files(); }
};

// Every test starts and ends with an empty simulator.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim.reset(); }
  void TearDown() override { sim.reset(); }
  void add(const usbsim::AdapterConfig& c) { ASSERT_TRUE(sim.add_adapter(c)); }
  // Nothing of an open is left behind.
  void expect_released(const std::string& name) {
    const auto s = sim.status(name);
    EXPECT_EQ(s.open_handles, 0) << name;
    EXPECT_TRUE(s.claimed_interfaces.empty()) << name;
  }

  usbsim::Sim& sim = usbsim::Sim::instance();
};

// The value of a result that must not fail (a default value after reporting the failure).
template <class T, class E>
T value_of(std::expected<T, E> r) {
  if (!r) {
    ADD_FAILURE() << "failed: " << to_debug(r.error());
    return T{};
  }
  return std::move(*r);
}

inline LinkManager open_or_fail(
    LinkConfig config, const VirtualClock& clock,
    quorvel_transport::SnapshotFiles& files = quorvel_transport::disk_files()) {
  auto link = LinkManager::open(std::move(config), clock.link_clock(), files);
  if (!link) {
    ADD_FAILURE() << "open: " << to_string(link.error());
    std::abort();
  }
  return std::move(*link);
}

}  // namespace quorvel_api_test
