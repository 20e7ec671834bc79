// The driver against simulated RTL8152/RTL8153 adapters: its exact control traffic, its
// failures, and frames carried between two adapters joined by a simulated cable.
#include <libusb.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel_testing/log_capture.hpp"
#include "rtl8152b/driver.hpp"
#include "usbsim/sim.hpp"

namespace rtl8152b {
namespace {

using Bytes = std::vector<std::uint8_t>;
using usbsim::TransferKind;
using usbsim::TransferRecord;

// Locally administered unicast addresses (first byte 0x02); the exact-sequence test expects
// MAC_A's bytes in the station address write and in the MAC log line.
const MacAddress MAC_A{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const MacAddress MAC_B{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// An RTL8152 whose bulk IN hands each frame waiting for the host over verbatim as one whole
// transfer, so a test can give the driver receive layouts that a healthy chip never builds.
class RawReceiveModel final : public usbsim::ChipModel {
 public:
  // Wraps a stock rtl8152 model built from the same params, so control traffic, transmit, receive
  // state and carrier behave as usual and only bulk_in differs.
  explicit RawReceiveModel(const usbsim::ModelParams& params)
      : chip_(usbsim::make_chip_model("rtl8152", params)) {}
  int control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
              std::span<std::uint8_t> data) override {
    return chip_->control(type, request, value, index, data);
  }
  void bulk_out(std::span<const std::uint8_t> data, std::vector<usbsim::Frame>& frames) override {
    chip_->bulk_out(data, frames);
  }
  // Hands over the oldest pending frame as the whole transfer, cut to out.size() if it is longer;
  // later frames wait for later transfers. It reads front() without a check, so it relies on being
  // called only while a frame is pending.
  std::size_t bulk_in(std::deque<usbsim::Frame>& pending, std::span<std::uint8_t> out) override {
    const usbsim::Frame transfer = std::move(pending.front());
    pending.pop_front();
    const std::size_t n = std::min(transfer.size(), out.size());
    std::copy_n(transfer.begin(), n, out.begin());
    return n;
  }
  bool receiving() const override { return chip_->receiving(); }
  void set_carrier(bool up) override { chip_->set_carrier(up); }

 private:
  std::unique_ptr<usbsim::ChipModel> chip_;
};

// Registers the wrapper under the chip name "rtl8152-raw" when the test binary starts; that is the
// name add() is given to build one.
const usbsim::ChipModelRegistration raw_registration{
    "rtl8152-raw", [](const usbsim::ModelParams& params) -> std::unique_ptr<usbsim::ChipModel> {
      return std::make_unique<RawReceiveModel>(params);
    }};

// Bytes first, first+1, and so on, wrapping at 256: counting(4, 254) is {254, 255, 0, 1}.
Bytes counting(std::size_t len, std::uint8_t first) {
  Bytes b(len);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// A counting frame whose first six bytes are replaced by dst; len must be at least 6.
Bytes frame_to(const MacAddress& dst, std::size_t len, std::uint8_t seed) {
  Bytes f = counting(len, seed);
  std::copy(dst.begin(), dst.end(), f.begin());
  return f;
}

// Each test starts and ends with the shared simulator reset, so adapters, records and faults never
// carry over between tests.
class RtlSim : public ::testing::Test {
 protected:
  usbsim::Sim& sim = usbsim::Sim::instance();
  // Every duration the driver passes to its pause callback, in order; the callback only records
  // them, so no test sleeps.
  std::vector<std::chrono::milliseconds> pauses;

  void SetUp() override { sim.reset(); }
  void TearDown() override { sim.reset(); }

  void add(const std::string& name, const std::string& chip, usbsim::ModelParams params = {}) {
    usbsim::AdapterConfig config;
    config.name = name;
    config.chip = chip;
    config.params = std::move(params);
    config.link_without_cable = true;
    // The raw model is given the IDs 0x0BDA:0x8152 explicitly; the built-in chip names keep
    // whatever IDs the simulator assigns.
    if (chip == "rtl8152-raw") {
      config.vid = 0x0BDA;
      config.pid = 0x8152;
    }
    auto added = sim.add_adapter(std::move(config));
    // ASSERT_TRUE in a void helper ends only add itself; the calling test goes on.
    ASSERT_TRUE(added) << added.error();
  }

  // Opens the adapter by its simulated bus and address and runs Rtl8152bDriver::init with a pause
  // callback that only appends to pauses. A failed open is a test failure and is also returned as
  // a Usb error, so callers see one error type.
  std::expected<Rtl8152bDriver, RtlError> init(const std::string& name, const MacAddress& mac) {
    const auto status = sim.status(name);
    auto device = usb_transport::UsbDevice::open(status.bus, status.address);
    if (!device) {
      ADD_FAILURE() << "open: " << usb_transport::to_string(device.error());
      return std::unexpected(Usb{device.error()});
    }
    // Clearing here drops the open's own traffic, so records start with the driver's first
    // transfer, which the exact-sequence test indexes from 0.
    sim.clear_records(name);
    return Rtl8152bDriver::init(std::move(*device), mac,
                                [this](std::chrono::milliseconds d) { pauses.push_back(d); });
  }

  // Like init, but a failure aborts the process because there is no driver to return; records are
  // cleared again so later checks count only traffic after init.
  Rtl8152bDriver up(const std::string& name, const MacAddress& mac) {
    auto driver = init(name, mac);
    if (!driver) {
      ADD_FAILURE() << "init: " << to_string(driver.error());
      std::abort();
    }
    sim.clear_records(name);
    return std::move(*driver);
  }

  // Two adapters on an uncapped cable, both initialised.
  std::pair<Rtl8152bDriver, Rtl8152bDriver> pair(const std::string& chip_a = "rtl8152",
                                                 const std::string& chip_b = "rtl8152") {
    add("a", chip_a);
    add("b", chip_b);
    usbsim::CableConfig cable;
    cable.rate_bps = 0;
    EXPECT_TRUE(sim.connect("a", "b", cable));
    return {up("a", MAC_A), up("b", MAC_B)};
  }

  std::size_t count(const std::string& name, TransferKind kind) {
    const auto records = sim.records(name);
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const TransferRecord& r) { return r.kind == kind; }));
  }

  // True only when the adapter has no open handle and no claimed interface, and the whole
  // simulator has no open libusb context.
  bool released(const std::string& name) {
    const auto status = sim.status(name);
    return status.open_handles == 0 && status.claimed_interfaces.empty() &&
           sim.open_contexts() == 0;
  }
};

// The control transfer the driver is expected to make next.
struct Step {
  TransferKind kind;
  std::uint16_t value;
  std::size_t length;
};

// Control transfers of a good init: the version read, two reads and a write of 0xE810 that starts
// the reset, reset_polls + 1 polls, then station address, receive filter, PHY access and the final
// enable. reset_polls 0 gives 4 + 1 + 9 = 14 steps; 3 gives 17.
std::vector<Step> init_steps(int reset_polls) {
  const auto in = TransferKind::ControlIn;
  const auto out = TransferKind::ControlOut;
  std::vector<Step> steps{{in, 0xE610, 4}, {in, 0xE810, 4}, {in, 0xE810, 4}, {out, 0xE810, 4}};
  // <= makes reset_polls + 1 polls: the model shows the reset bit for reset_polls reads, and one
  // more read sees it clear.
  for (int i = 0; i <= reset_polls; ++i) steps.push_back({in, 0xE810, 4});
  const Step rest[] = {{in, 0xC000, 8},  {out, 0xC000, 8}, {in, 0xC010, 4},
                       {out, 0xC010, 4}, {in, 0xDE00, 4},  {out, 0xDE00, 4},
                       {in, 0xE810, 4},  {in, 0xE810, 4},  {out, 0xE810, 4}};
  steps.insert(steps.end(), std::begin(rest), std::end(rest));
  return steps;
}

Bytes with(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

TEST_F(RtlSim, EachVersionInitialisesWithTheExactTransferSequence) {
  struct Case {
    std::string chip;
    std::string version;
    std::string reset_polls;
    std::string name;
    std::string phy_line;
  };
  const std::string phy_8152 = "PHY configured: 100Mbps Full Duplex (forced)";
  const std::string phy_8153 = "PHY configured (8153): 100Mbps Full Duplex (forced)";
  // reset_polls is a string because model params are strings. "99" gives 100 polls, which is
  // exactly the driver's limit, since the 100th read sees the bit clear.
  const Case cases[] = {
      {"rtl8152", "0x4c00", "0", "Rtl8152V1", phy_8152},
      {"rtl8152", "0x4c10", "1", "Rtl8152V2", phy_8152},
      {"rtl8153", "0x5c10", "3", "Rtl8153V1", phy_8153},
      {"rtl8153", "0x5c30", "99", "Rtl8153V2", phy_8153},
      {"rtl8153", "0x5c2f", "2", "Rtl8153V2", phy_8153},  // bits outside the mask ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Every case reuses the name a, so the simulator is reset and pauses are cleared first.
    sim.reset();
    pauses.clear();
    add("a", c.chip, {{"version", c.version}, {"reset_polls", c.reset_polls}});
    // Created before init so it captures init's log lines.
    quorvel_testing::LogCapture logs;
    auto driver = init("a", MAC_A);
    ASSERT_TRUE(driver) << to_string(driver.error());
    EXPECT_EQ(to_debug(driver->version()), c.name);

    const auto records = sim.records("a");
    const auto steps = init_steps(std::stoi(c.reset_polls));
    // Asserting the count first keeps records[i] in range in the loop.
    ASSERT_EQ(records.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const TransferRecord& r = records[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(r.kind, steps[i].kind);
      EXPECT_EQ(r.request, 0x05);
      EXPECT_EQ(r.value, steps[i].value);
      EXPECT_EQ(r.length, steps[i].length);
      // Every transfer is vendor request 0x05. Reads use type 0xC0 and index 0x0100; writes use
      // type 0x40 and index 0x01FF, which is 0x0100 with all eight byte-enable bits set.
      if (r.kind == TransferKind::ControlIn) {
        EXPECT_EQ(r.request_type, 0xC0);
        EXPECT_EQ(r.index, 0x0100);
      } else {
        EXPECT_EQ(r.request_type, 0x40);
        EXPECT_EQ(r.index, 0x01FF);
      }
    }
    // Each write carries what the read before it returned, changed only where it means to.
    const std::size_t polls = std::stoul(c.reset_polls) + 1;
    const std::size_t mac_at = 4 + polls;
    // Records 2 and 3 are the read and the write of 0xE810: byte 3, the command byte at 0xE813,
    // gains the reset bit 0x10 and nothing else changes.
    EXPECT_EQ(records[3].data, with(records[2].data, 3, {std::uint8_t(records[2].data[3] | 0x10)}));
    // The station address write keeps bytes 6 and 7 as read and puts MAC_A in bytes 0 to 5.
    EXPECT_EQ(records[mac_at + 1].data,
              with(records[mac_at].data, 0, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}));
    // Counted from mac_at, +3 writes the receive filter 0x0000000A at 0xC010 and +5 writes
    // 0x80002100 to the PHY access register 0xDE00, both little-endian.
    EXPECT_EQ(records[mac_at + 3].data, (Bytes{0x0A, 0x00, 0x00, 0x00}));
    EXPECT_EQ(records[mac_at + 5].data, (Bytes{0x00, 0x21, 0x00, 0x80}));
    // +8 sets 0x0C in the command byte; the next check shows that this byte held nothing else
    // after the reset.
    EXPECT_EQ(records[mac_at + 8].data, with(records[mac_at + 7].data, 3,
                                             {std::uint8_t(records[mac_at + 7].data[3] | 0x0C)}));
    EXPECT_EQ(records[mac_at + 8].data[3], 0x0C);

    // One 10 ms pause per poll, then a single 1 ms pause; reset_polls 3 gives four 10 ms pauses
    // and then 1 ms.
    std::vector<std::chrono::milliseconds> expected_pauses(polls, std::chrono::milliseconds(10));
    expected_pauses.push_back(std::chrono::milliseconds(1));
    EXPECT_EQ(pauses, expected_pauses);

    const auto lines = logs.records();
    std::vector<std::pair<std::string, std::string>> got;
    // Only lines whose target starts with rtl8152b are compared; each must be at info level and in
    // the order given in want.
    for (const auto& l : lines) {
      if (l.target.starts_with("rtl8152b")) {
        EXPECT_EQ(l.level, spdlog::level::info);
        got.emplace_back(l.target, l.text);
      }
    }
    const std::vector<std::pair<std::string, std::string>> want{
        {"rtl8152b", "Detected chip version: " + c.name},
        {"rtl8152b::mac", "MAC address configured: 02:00:00:00:00:01"},
        {"rtl8152b::phy", c.phy_line},
        {"rtl8152b", "RTL8152B initialized successfully"},
    };
    EXPECT_EQ(got, want);
  }
}

TEST_F(RtlSim, FailedInitReportsItsErrorAndReleasesTheAdapter) {
  struct Case {
    std::string what;
    usbsim::ModelParams params;
    std::optional<usbsim::FaultRule> fault;
    std::string text;
    std::size_t transfers;  // control transfers made before giving up
  };
  usbsim::FaultRule write_fails{TransferKind::ControlOut, 2, 1, LIBUSB_ERROR_IO};
  usbsim::FaultRule short_read{TransferKind::ControlIn, 1, 1, 0, 2};
  usbsim::FaultRule unplugged{TransferKind::ControlIn, 3, 0, LIBUSB_ERROR_NO_DEVICE};
  // Each count includes the transfer that fails. An unsupported version stops after the version
  // read. A reset that never clears makes the four pre-reset transfers plus 100 polls. The failed
  // address write follows four transfers, two polls and the address read. The disconnect hits the
  // third read, before the reset write.
  const Case cases[] = {
      {"unsupported version", {{"version", "0x6010"}}, {}, "chip version not supported: 0x6010", 1},
      {"reset never clears",
       {{"reset_polls", "never"}},
       {},
       "PHY initialization failed: software reset timeout",
       4 + 100},
      {"station address write fails",
       {},
       write_fails,
       "USB error: bulk transfer failed: Input/Output Error",
       4 + 2 + 2},
      {"short version read", {}, short_read, "USB error: short USB transfer: 2 of 4 bytes", 1},
      {"unplugged before the reset", {}, unplugged, "USB error: device disconnected", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.reset();
    pauses.clear();
    add("a", "rtl8152", c.params);
    if (c.fault) sim.add_fault("a", *c.fault);
    auto driver = init("a", MAC_A);
    ASSERT_FALSE(driver);
    EXPECT_EQ(to_string(driver.error()), c.text);
    EXPECT_EQ(sim.records("a").size(), c.transfers);
    // Even a failed init must leave no open handle, no claimed interface and no libusb context.
    EXPECT_TRUE(released("a"));
  }
}

TEST_F(RtlSim, ResetTimeoutPollsExactlyAHundredTimesTenMillisecondsApart) {
  add("a", "rtl8153", {{"reset_polls", "never"}});
  auto driver = init("a", MAC_A);
  ASSERT_FALSE(driver);
  EXPECT_TRUE(std::holds_alternative<PhyInitFailed>(driver.error()));
  // No 1 ms pause follows, because the PHY step is never reached.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(100, std::chrono::milliseconds(10)));
  const auto records = sim.records("a");
  // Starting at index 4 skips the version read, the two earlier reads of 0xE810 and the reset
  // write, so only polls are counted.
  const auto polls = std::count_if(records.begin() + 4, records.end(), [](const TransferRecord& r) {
    return r.kind == TransferKind::ControlIn && r.value == 0xE810;
  });
  EXPECT_EQ(polls, 100);
  // The only write is the one that started the reset.
  EXPECT_EQ(count("a", TransferKind::ControlOut), 1u) << "nothing written after the reset";
}

TEST_F(RtlSim, LinkFollowsTheCable) {
  auto [a, b] = pair();
  EXPECT_EQ(a.link_up(), true);
  EXPECT_EQ(b.link_up(), true);
  // Taking the link down at a brings both ends down, since they share one cable.
  sim.set_link("a", false);
  EXPECT_EQ(a.link_up(), false);
  EXPECT_EQ(b.link_up(), false);
  sim.set_link("a", true);
  EXPECT_EQ(a.link_up(), true);
  const auto records = sim.records("a");
  ASSERT_FALSE(records.empty());
  // link_up reads the 4-byte dword that holds the status byte; 0xE908 & ~3 is 0xE908 itself,
  // already aligned.
  EXPECT_EQ(records.back().value, 0xE908 & ~3);
  EXPECT_EQ(records.back().length, 4u);
}

TEST_F(RtlSim, SendFramesOneDescriptorEachAndReportsShortWrites) {
  auto [a, b] = pair();
  const Bytes frame = frame_to(MAC_B, 60, 7);
  // A 60-byte frame goes out as one 68-byte bulk transfer: an 8-byte descriptor, then the frame.
  auto sent = a.send(frame);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 60u);
  auto out = sim.records("a");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, TransferKind::BulkOut);
  ASSERT_EQ(out[0].data.size(), 68u);
  // The descriptor holds length 60 (0x3C) little-endian in its low bytes and 0xC0 in byte 3, then
  // four zero bytes.
  EXPECT_EQ(Bytes(out[0].data.begin(), out[0].data.begin() + 8),
            (Bytes{0x3C, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00}));

  Bytes buf(16384);
  auto got = b.recv(buf);
  ASSERT_TRUE(got) << to_string(got.error());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)), frame);

  // The partial-write error counts bytes of the whole transfer, descriptor included: 50 of 68.
  sim.add_fault("a", {TransferKind::BulkOut, 1, 1, 0, 50});
  auto partial = a.send(frame);
  ASSERT_FALSE(partial);
  EXPECT_EQ(to_string(partial.error()), "USB error: partial write: 50 of 68 bytes");
  sim.add_fault("a", {TransferKind::BulkOut, 1, 1, LIBUSB_ERROR_NO_DEVICE});
  EXPECT_EQ(to_string(a.send(frame).error()), "USB error: device disconnected");
}

TEST_F(RtlSim, FramesTheDescriptorCannotDescribeAreRefusedBeforeAnyTransfer) {
  auto [a, b] = pair();
  // By the expected text, MAX_TX_FRAME_LEN + 1 is 262144. The limit is therefore 262143, or
  // 0x3FFFF, which the descriptor further down writes as FF FF 03 under the 0xC0 flags.
  const Bytes huge(MAX_TX_FRAME_LEN + 1, 0x11);
  auto single = a.send(huge);
  ASSERT_FALSE(single);
  EXPECT_EQ(to_string(single.error()),
            "received frame (262144 bytes) does not fit in buffer (262143 bytes)");
  // One oversized frame refuses the whole batch; no bulk transfer is made, not even for the valid
  // first frame.
  const std::vector<Bytes> batch{frame_to(MAC_B, 60, 1), huge};
  auto batched = a.send_batch(batch);
  ASSERT_FALSE(batched);
  EXPECT_TRUE(std::holds_alternative<FrameTooLarge>(batched.error()));
  EXPECT_EQ(count("a", TransferKind::BulkOut), 0u);

  // The longest describable length still goes out, with its length intact in the descriptor.
  ASSERT_TRUE(a.send(Bytes(MAX_TX_FRAME_LEN, 0x22)));
  const auto out = sim.records("a");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), MAX_TX_FRAME_LEN + 8);
  EXPECT_EQ(Bytes(out[0].data.begin(), out[0].data.begin() + 4), (Bytes{0xFF, 0xFF, 0x03, 0xC0}));
}

TEST_F(RtlSim, BatchGoesInOneTransferAndArrivesAggregated) {
  auto [a, b] = pair();
  // An empty batch succeeds without a transfer.
  ASSERT_TRUE(a.send_batch(std::vector<Bytes>{}));
  EXPECT_EQ(count("a", TransferKind::BulkOut), 0u) << "an empty batch moves nothing";

  const std::vector<Bytes> batch{frame_to(MAC_B, 60, 1), frame_to(MAC_B, 61, 2)};
  ASSERT_TRUE(a.send_batch(batch));
  const auto out = sim.records("a");
  ASSERT_EQ(out.size(), 1u);
  // The frames pack with no padding: 8 + 60 + 8 + 61 = 137, and the second descriptor, at 68,
  // carries 0x3D, that is 61.
  ASSERT_EQ(out[0].data.size(), 137u);
  EXPECT_EQ(Bytes(out[0].data.begin() + 68, out[0].data.begin() + 76),
            (Bytes{0x3D, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00}));

  Bytes buf(16384);
  for (const Bytes& want : batch) {
    auto got = b.recv(buf);
    ASSERT_TRUE(got) << to_string(got.error());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)), want);
  }
  EXPECT_EQ(count("b", TransferKind::BulkIn), 1u) << "both frames came in one transfer";

  sim.add_fault("a", {TransferKind::BulkOut, 1, 1, 0, 100});
  EXPECT_EQ(to_string(a.send_batch(batch).error()), "USB error: partial write: 100 of 137 bytes");
}

TEST_F(RtlSim, ManyFramesSplitAcrossReceiveTransfersArriveIntactAndInOrder) {
  struct Case {
    std::string chip_a, chip_b;
    std::size_t frame_len;
    std::size_t frames;
    std::size_t batch;
  };
  const Case cases[] = {
      {"rtl8152", "rtl8153", 1440, 64, 64},  // 92 KiB: many receive transfers
      {"rtl8153", "rtl8152", 60, 300, 50},
      {"rtl8152", "rtl8152", 1514, 40, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_len);
    sim.reset();
    auto [a, b] = pair(c.chip_a, c.chip_b);
    std::vector<Bytes> sent;
    // Frames go in batches of c.batch, and the last batch may be shorter: 40 frames in sevens make
    // five batches of 7 and one of 5.
    for (std::size_t i = 0; i < c.frames; i += c.batch) {
      std::vector<Bytes> batch;
      for (std::size_t j = i; j < std::min(c.frames, i + c.batch); ++j) {
        batch.push_back(frame_to(MAC_B, c.frame_len, static_cast<std::uint8_t>(j)));
        sent.push_back(batch.back());
      }
      ASSERT_TRUE(a.send_batch(batch));
    }
    std::vector<Bytes> received;
    Bytes buf(16384);
    int idle = 0;
    // Up to 50 failed receives are tolerated, and each failure must be a Usb error. A zero-length
    // result counts neither as a frame nor as idle.
    while (received.size() < sent.size() && idle < 50) {
      auto got = b.recv(buf);
      if (!got) {
        ASSERT_TRUE(std::holds_alternative<Usb>(got.error())) << to_string(got.error());
        ++idle;
        continue;
      }
      if (*got > 0)
        received.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i], sent[i]) << i;
    // Each frame is counted with its 24-byte descriptor, its 4-byte FCS and up to 7 bytes of
    // padding. 64 frames of 1440 give 94400 bytes, so at least 94400 / 16384 = 5 receive transfers
    // are expected, and fewer transfers than frames shows aggregation.
    const std::size_t bytes = c.frames * (24 + c.frame_len + 4 + 7);
    EXPECT_GE(count("b", TransferKind::BulkIn), bytes / 16384);
    EXPECT_LT(count("b", TransferKind::BulkIn), c.frames) << "frames were aggregated";
  }
}

TEST_F(RtlSim, ReceiveHandsOutQueuedFramesWithoutTouchingUsb) {
  add("a", "rtl8152-raw");
  auto driver = up("a", MAC_A);
  // A hand-built transfer of two packets. The first descriptor, at 0, has L = 64 (60 + 4 FCS) with
  // its frame at 24. The next descriptor is at 88, which is 24 + 64 rounded up to 8, with L = 100
  // and its frame at 112, ending at 212. The FCS bytes stay zero, yet recv still returns both
  // frames.
  Bytes transfer(88 + 24 + 100, 0);
  transfer[0] = 64;
  transfer[88] = 100;
  const Bytes first = counting(60, 1);
  const Bytes second = counting(96, 2);
  std::copy(first.begin(), first.end(), transfer.begin() + 24);
  std::copy(second.begin(), second.end(), transfer.begin() + 88 + 24);
  sim.inject("a", transfer);

  Bytes buf(16384);
  EXPECT_EQ(driver.recv(buf), 60u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 60), first);
  auto small = driver.recv(std::span(buf).first(95));
  ASSERT_FALSE(small);
  EXPECT_EQ(to_string(small.error()), "received frame (96 bytes) does not fit in buffer (95 bytes)")
      << "too small a buffer leaves the frame queued";
  EXPECT_EQ(driver.recv(buf), 96u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 96), second);
  // The three calls above make only one bulk-in transfer, so queued frames are served without USB.
  EXPECT_EQ(count("a", TransferKind::BulkIn), 1u);

  // With the queue empty, recv starts a new transfer, and with nothing pending that transfer times
  // out.
  auto timeout = driver.recv(buf);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(to_string(timeout.error()), "USB error: timeout");
}

TEST_F(RtlSim, ReceiveLayoutsAChipCanProduce) {
  struct Case {
    std::string what;
    Bytes transfer;
    std::vector<std::size_t> results;  // what successive recv calls return
  };
  // L = 4 at offset 0 is an empty frame. The next descriptor sits at 24 + 4 rounded up to 32, with
  // L = 64, ending at 120.
  Bytes empty_then_60(32 + 24 + 64, 0);
  empty_then_60[0] = 4;
  empty_then_60[32] = 64;
  // The second descriptor, at 88, claims L = 200 in a 112-byte transfer.
  Bytes past_end(88 + 24, 0);
  past_end[0] = 64;
  past_end[88] = 200;
  const Case cases[] = {
      {"23 bytes", Bytes(23, 0x40), {0}},
      {"L=4 queues an empty frame", empty_then_60, {0, 60}},
      {"descriptor past the end drops the rest", past_end, {60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.reset();
    add("a", "rtl8152-raw");
    auto driver = up("a", MAC_A);
    sim.inject("a", c.transfer);
    Bytes buf(16384);
    // recv returns 0 both for a transfer that yields no frame and for an empty frame.
    for (std::size_t want : c.results) EXPECT_EQ(driver.recv(buf), want);
    EXPECT_EQ(count("a", TransferKind::BulkIn), 1u);
    // The transfer count is checked before this call, which may start a second transfer.
    EXPECT_TRUE(std::holds_alternative<Usb>(driver.recv(buf).error())) << "queue is empty again";
  }
}

// The driver is destroyed at the closing brace, and that alone must release the adapter.
TEST_F(RtlSim, DroppingTheDriverReleasesTheAdapter) {
  add("a", "rtl8152");
  {
    auto driver = up("a", MAC_A);
    EXPECT_FALSE(released("a"));
  }
  EXPECT_TRUE(released("a"));
}

}  // namespace
}  // namespace rtl8152b
