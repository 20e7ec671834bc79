// The AX88772 driver over the adapter simulator: its exact transfers, its failures, and frames
// carried between two simulated adapters.
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ax88772c/driver.hpp"
#include "quorvel_testing/log_capture.hpp"
#include "rtl8152b/driver.hpp"
#include "usbsim/sim.hpp"

namespace ax88772c {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using usbsim::TransferKind;

// Locally administered test addresses that differ only in the last byte.
constexpr MacAddress MAC_A{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr MacAddress MAC_B{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// One vendor control transfer as the chip saw it; for IN transfers `data` is the answer.
struct Ctl {
  bool in;
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t index;
  Bytes data;
  // The defaulted comparison lets a whole recorded sequence be checked against the expected one
  // with EXPECT_EQ. operator<< below prints each element of a mismatch.
  bool operator==(const Ctl&) const = default;
};

// Prints request, value and index in hex for failure messages. std::dec at the end puts the stream
// back to decimal.
std::ostream& operator<<(std::ostream& os, const Ctl& c) {
  os << (c.in ? "IN " : "OUT ") << std::hex << int(c.request) << " value " << c.value << " index "
     << c.index << " data";
  for (auto b : c.data) os << ' ' << int(b);
  return os << std::dec;
}

Ctl out(std::uint8_t request, std::uint16_t value, Bytes data = {}, std::uint16_t index = 0) {
  return {false, request, value, index, std::move(data)};
}
Ctl mii_write(std::uint16_t reg, std::uint16_t v) {
  // An MII write as the driver sends it: PHY address 0x0010 in value, register in index, and the
  // value as two little-endian data bytes.
  return out(0x08, 0x0010, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}, reg);
}
// An MII read with its answer as data, the form controls() builds for a recorded IN transfer.
Ctl mii_read(std::uint16_t reg, std::uint16_t answer) {
  return {true,
          0x07,
          0x0010,
          reg,
          {static_cast<std::uint8_t>(answer), static_cast<std::uint8_t>(answer >> 8)}};
}

// The init transfers up to the PHY reset and `set_reads` polls that still see the reset bit.
std::vector<Ctl> init_until_reset_polls(const MacAddress& mac, int set_reads) {
  std::vector<Ctl> seq{out(0x22, 0x0001), out(0x20, 0x0048),
                       out(0x20, 0x0000), out(0x20, 0x0020),
                       out(0x1F, 0x00B0), out(0x14, 0, Bytes(mac.begin(), mac.end())),
                       out(0x06, 0),      mii_write(0, 0x8000)};
  // 0xB100 is 0x3100 with the reset bit 0x8000 still set; each such read is one more poll.
  for (int i = 0; i < set_reads; ++i) seq.push_back(mii_read(0, 0xB100));
  return seq;
}

std::vector<Ctl> full_init(const MacAddress& mac, int set_reads, bool forced) {
  auto seq = init_until_reset_polls(mac, set_reads);
  // The read that finds the reset bit clear.
  seq.push_back(mii_read(0, 0x3100));
  if (forced) {
    seq.push_back(mii_write(0, 0x2100));
  } else {
    seq.push_back(mii_write(4, 0x05E1));
    seq.push_back(mii_write(0, 0x1200));
  }
  // The last three transfers of init: MII access back to hardware, medium mode, then RX_CONTROL.
  for (const Ctl& c : {out(0x0A, 0), out(0x1B, 0x0336), out(0x10, 0x008A)}) seq.push_back(c);
  return seq;
}

// Init's pauses in order: the five reset steps (10, 150, 150, 150 and 5 ms), 5 ms after MII
// software mode, then 50 ms before each poll. With no extra polls and a cleared reset that makes
// eight pauses.
std::vector<milliseconds> init_pauses(int polls, bool cleared) {
  std::vector<milliseconds> p{milliseconds(10),  milliseconds(150), milliseconds(150),
                              milliseconds(150), milliseconds(5),   milliseconds(5)};
  p.insert(p.end(), static_cast<std::size_t>(polls), milliseconds(50));
  if (cleared) {
    p.push_back(milliseconds(50));  // the poll that sees the bit clear
    p.push_back(milliseconds(50));  // after the mode is written
  }
  return p;
}

Bytes eth_frame(const MacAddress& dst, const MacAddress& src, std::size_t len, std::uint8_t seed) {
  Bytes f(len);
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  f[12] = 0x88;
  f[13] = 0xB5;
  // The payload depends on seed and position, so frames of the same length still differ and a swap
  // in order shows.
  for (std::size_t i = 14; i < len; ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7);
  return f;
}

// Polls until `n` frames arrived; the simulator delivers within a few poll time-outs.
template <class Driver>
std::vector<Bytes> receive(Driver& driver, std::size_t n) {
  std::vector<Bytes> got;
  Bytes buf(RX_BUFFER_SIZE);
  // A timeout is the normal empty poll and is retried. Any other error fails the test and ends the
  // loop. Up to 5000 polls are made.
  for (int attempt = 0; attempt < 5000 && got.size() < n; ++attempt) {
    auto r = driver.recv(buf);
    if (!r) {
      if (to_string(r.error()) == "USB error: timeout") continue;
      ADD_FAILURE() << to_string(r.error());
      break;
    }
    // recv returns 0 for a transfer without a frame; only non-zero lengths are collected.
    if (*r > 0) got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  return got;
}

class AxSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator is one shared instance. It is reset, and AX_LINK_MODE cleared, both before and
    // after each test, so no test sees another's adapters or link mode.
    sim().reset();
    unsetenv("AX_LINK_MODE");
  }
  void TearDown() override {
    sim().reset();
    unsetenv("AX_LINK_MODE");
  }

  static usbsim::Sim& sim() { return usbsim::Sim::instance(); }

  static void add(const std::string& name, std::uint8_t address, usbsim::ModelParams params = {},
                  const std::string& chip = "ax88772c") {
    usbsim::AdapterConfig c;
    c.name = name;
    c.chip = chip;
    c.address = address;
    c.params = std::move(params);
    auto r = sim().add_adapter(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  std::expected<Ax88772cDriver, AxError> init(std::uint8_t address, const MacAddress& mac) {
    // Bus 1 at the adapter's address. An open failure is wrapped in Usb, like a driver error.
    auto device = usb_transport::UsbDevice::open(1, address);
    if (!device) return std::unexpected(Usb{device.error()});
    pauses.clear();
    // The pause records each wait instead of sleeping, so init runs at once and the waits can be
    // compared with init_pauses.
    return Ax88772cDriver::init(std::move(*device), mac,
                                [this](milliseconds d) { pauses.push_back(d); });
  }

  static std::vector<Ctl> controls(const std::string& name) {
    std::vector<Ctl> seq;
    for (const auto& r : sim().records(name)) {
      if (r.kind == TransferKind::ControlOut) {
        // Every control transfer the driver makes must carry the vendor OUT or IN request type.
        EXPECT_EQ(r.request_type, 0x40);
        seq.push_back(out(r.request, r.value, r.data, r.index));
      } else if (r.kind == TransferKind::ControlIn) {
        EXPECT_EQ(r.request_type, 0xC0);
        // For an IN transfer the recorded data is the chip's answer.
        seq.push_back({true, r.request, r.value, r.index, r.data});
      }
    }
    return seq;
  }

  static std::vector<usbsim::TransferRecord> bulk(const std::string& name, TransferKind kind) {
    std::vector<usbsim::TransferRecord> found;
    for (const auto& r : sim().records(name)) {
      if (r.kind == kind) found.push_back(r);
    }
    return found;
  }

  // Released means no open handle, no claimed interface and no libusb context left.
  static void expect_released(const std::string& name) {
    const auto status = sim().status(name);
    EXPECT_EQ(status.open_handles, 0) << name;
    EXPECT_TRUE(status.claimed_interfaces.empty()) << name;
    EXPECT_EQ(sim().open_contexts(), 0);
  }

  std::vector<milliseconds> pauses;
};

TEST_F(AxSim, InitSequenceFollowsLinkMode) {
  struct Case {
    std::optional<const char*> mode;
    bool forced;
  };
  // Only the exact strings "force" and "force100fd" select the forced mode; case and a trailing
  // space matter.
  for (const Case& c : {Case{std::nullopt, false}, Case{"auto", false}, Case{"FORCE", false},
                        Case{"force ", false}, Case{"force", true}, Case{"force100fd", true}}) {
    SCOPED_TRACE(c.mode.value_or("(unset)"));
    sim().reset();
    add("ax", 2);
    if (c.mode) {
      setenv("AX_LINK_MODE", *c.mode, 1);
    } else {
      unsetenv("AX_LINK_MODE");
    }
    quorvel_testing::LogCapture logs;
    auto driver = init(2, MAC_A);
    ASSERT_TRUE(driver.has_value()) << to_string(driver.error());

    // Zero extra polls: with default parameters the model's PHY reset clears on the first read.
    // Init makes no bulk transfers.
    EXPECT_EQ(controls("ax"), full_init(MAC_A, 0, c.forced));
    EXPECT_TRUE(bulk("ax", TransferKind::BulkOut).empty());
    EXPECT_TRUE(bulk("ax", TransferKind::BulkIn).empty());
    EXPECT_EQ(pauses, init_pauses(0, true));

    std::vector<std::tuple<std::string, spdlog::level::level_enum, std::string>> lines;
    for (const auto& r : logs.records()) {
      if (r.target.starts_with("ax88772c")) lines.emplace_back(r.target, r.level, r.text);
    }
    const std::string configured =
        c.forced ? "AX88772C PHY configured: forced 100M full-duplex (no auto-neg)"
                 : "AX88772C PHY configured: auto-negotiation enabled";
    // The log lines from the ax88772c targets, in order and with their levels, show that the MAC,
    // PHY and final messages each appear once.
    EXPECT_EQ(lines, (decltype(lines){
                         {"ax88772c::mac", spdlog::level::info,
                          "AX88772C MAC address configured: 02:00:00:00:00:01"},
                         {"ax88772c::phy", spdlog::level::debug, "AX88772C PHY reset complete"},
                         {"ax88772c::phy", spdlog::level::info, configured},
                         {"ax88772c", spdlog::level::info, "AX88772C initialized successfully"},
                     }));
  }
}

TEST_F(AxSim, PhyResetIsPolledTwentyTimes) {
  struct Case {
    const char* polls;
    int set_reads;
    bool ok;
  };
  // With 19 reads showing the bit, the 20th read still sees it clear and init succeeds. With 20
  // the polls run out.
  for (const Case& c : {Case{"3", 3, true}, Case{"19", 19, true}, Case{"20", 20, false},
                        Case{"never", 20, false}}) {
    SCOPED_TRACE(c.polls);
    sim().reset();
    add("ax", 2, {{"phy_reset_polls", c.polls}});
    auto driver = init(2, MAC_B);
    if (c.ok) {
      ASSERT_TRUE(driver.has_value()) << to_string(driver.error());
      EXPECT_EQ(controls("ax"), full_init(MAC_B, c.set_reads, false));
      EXPECT_EQ(pauses, init_pauses(c.set_reads, true));
      continue;
    }
    ASSERT_FALSE(driver.has_value());
    EXPECT_EQ(to_string(driver.error()),
              "PHY initialization failed: PHY reset did not self-clear within timeout");
    // A failed init stops after exactly 20 polls, with no mode write and no hardware-mode request.
    EXPECT_EQ(controls("ax"), init_until_reset_polls(MAC_B, 20));
    EXPECT_EQ(pauses, init_pauses(20, false));
    expect_released("ax");
  }
}

TEST_F(AxSim, InitFailureStopsAtOnceAndReleasesTheDevice) {
  struct Case {
    const char* name;
    usbsim::ModelParams params;
    std::optional<usbsim::FaultRule> fault;
    std::size_t transfers;  // control transfers made, the failing one last
    const char* text;
  };
  // The MAC write is the sixth OUT transfer, and cutting it to 5 of 6 bytes ends init there. The
  // first IN transfer is the first poll, the ninth control transfer overall. RX_CONTROL is the
  // 13th OUT, 14 transfers in all with the poll.
  const Case cases[] = {
      {"chip does not answer", {{"responds", "no"}}, std::nullopt, 1, "USB error: timeout"},
      {"MAC write cut short",
       {},
       usbsim::FaultRule{TransferKind::ControlOut, 6, 1, 0, 5},
       6,
       "USB error: short USB transfer: 5 of 6 bytes"},
      {"reset poll stalls",
       {},
       usbsim::FaultRule{TransferKind::ControlIn, 1, 1, LIBUSB_ERROR_PIPE},
       9,
       "USB error: bulk transfer failed: Pipe error"},
      {"receive control lost",
       {},
       usbsim::FaultRule{TransferKind::ControlOut, 13, 1, LIBUSB_ERROR_NO_DEVICE},
       14,
       "USB error: device disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset();
    add("ax", 2, c.params);
    if (c.fault) sim().add_fault("ax", *c.fault);
    auto driver = init(2, MAC_A);
    ASSERT_FALSE(driver.has_value());
    EXPECT_EQ(to_string(driver.error()), c.text);
    EXPECT_EQ(controls("ax").size(), c.transfers);
    // Every failed init leaves the adapter released.
    expect_released("ax");
  }
}

TEST_F(AxSim, LinkUpReadsTheStatusRegisterTwice) {
  add("ax", 2);
  auto driver = init(2, MAC_A);
  ASSERT_TRUE(driver.has_value()) << to_string(driver.error());
  // Each call brackets two status reads between software mode and hardware mode.
  const std::vector<Ctl> down{out(0x06, 0), mii_read(1, 0x7809), mii_read(1, 0x7809), out(0x0A, 0)};
  // The drop seen by the first read is history; the second read decides.
  const std::vector<Ctl> up_after_drop{out(0x06, 0), mii_read(1, 0x7809), mii_read(1, 0x782D),
                                       out(0x0A, 0)};
  const std::vector<Ctl> up{out(0x06, 0), mii_read(1, 0x782D), mii_read(1, 0x782D), out(0x0A, 0)};
  struct Case {
    std::optional<bool> carrier;  // change before the call
    bool link;
    std::vector<Ctl> transfers;
  };
  for (const Case& c : {Case{std::nullopt, false, down}, Case{true, true, up_after_drop},
                        Case{std::nullopt, true, up}, Case{false, false, down}}) {
    // Carrier is changed before the call and the records cleared, so only this call's four
    // transfers are compared.
    if (c.carrier) sim().set_link("ax", *c.carrier);
    sim().clear_records("ax");
    auto link = driver->link_up();
    ASSERT_TRUE(link.has_value()) << to_string(link.error());
    EXPECT_EQ(*link, c.link);
    EXPECT_EQ(controls("ax"), c.transfers);
  }

  // A failed read returns at once: MII access stays with software.
  sim().clear_records("ax");
  // The second IN transfer is the second status read. The three transfers are software mode, first
  // read and the failing read, with no hardware-mode request after them.
  sim().add_fault("ax", {TransferKind::ControlIn, 2, 1, LIBUSB_ERROR_IO});
  auto link = driver->link_up();
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(to_string(link.error()), "USB error: bulk transfer failed: Input/Output Error");
  ASSERT_EQ(controls("ax").size(), 3u);
  EXPECT_EQ(controls("ax").back().request, 0x07);
}

class AxLinked : public AxSim {
 protected:
  void SetUp() override {
    AxSim::SetUp();
    add("ax", 2);
    // Carrier is up before init, so every AxLinked test starts with link.
    sim().set_link("ax", true);
    auto d = init(2, MAC_A);
    ASSERT_TRUE(d.has_value()) << to_string(d.error());
    driver.emplace(std::move(*d));
    // Init's records are cleared, so the tests see only their own transfers.
    sim().clear_records("ax");
  }
  void TearDown() override {
    // The driver is destroyed before the simulator is reset beneath it.
    driver.reset();
    AxSim::TearDown();
  }

  std::optional<Ax88772cDriver> driver;
};

TEST_F(AxLinked, SendPutsTheHeaderBeforeEachFrame) {
  const Bytes f60 = eth_frame(MAC_B, MAC_A, 60, 1);
  const Bytes f61 = eth_frame(MAC_B, MAC_A, 61, 2);

  auto n = driver->send(f60);
  ASSERT_TRUE(n.has_value()) << to_string(n.error());
  EXPECT_EQ(*n, 60u);
  n = driver->send(f61);
  ASSERT_TRUE(n.has_value()) << to_string(n.error());
  EXPECT_EQ(*n, 61u);
  auto batch = driver->send_batch(std::vector<Bytes>{f61, f60});
  ASSERT_TRUE(batch.has_value()) << to_string(batch.error());
  ASSERT_TRUE(driver->send_batch(std::vector<Bytes>{}).has_value());

  const auto transfers = bulk("ax", TransferKind::BulkOut);
  // Three transfers: two sends and one batch.
  ASSERT_EQ(transfers.size(), 3u);  // the empty batch made none
  // 60 and its complement. 60 is even, so no pad follows.
  Bytes one = {0x3C, 0x00, 0xC3, 0xFF};
  one.insert(one.end(), f60.begin(), f60.end());
  Bytes odd = {0x3D, 0x00, 0xC2, 0xFF};
  odd.insert(odd.end(), f61.begin(), f61.end());
  odd.push_back(0x00);
  Bytes both = odd;
  // A batch is the single transfers back to back in one transfer: 66 + 64 = 130 bytes.
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(transfers[0].data, one);
  EXPECT_EQ(transfers[1].data, odd);
  EXPECT_EQ(transfers[2].data, both);
  EXPECT_EQ(both.size(), 130u);
  // The chip transmits each frame without header or pad, in the order sent.
  EXPECT_EQ(sim().take_transmitted("ax"), (std::vector<usbsim::Frame>{f60, f61, f61, f60}));
}

TEST_F(AxLinked, UndescribableFrameIsRefusedBeforeAnyTransfer) {
  // 0x10000 is one more than the 16-bit header length can describe.
  const Bytes huge(0x10000, 0x55);
  auto n = driver->send(huge);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(to_debug(n.error()), "FrameTooLarge { frame_len: 65536, buffer_len: 65535 }");
  // The valid first frame is not sent either: the batch fails before any transfer.
  auto batch = driver->send_batch(std::vector<Bytes>{eth_frame(MAC_B, MAC_A, 60, 3), huge});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(to_debug(batch.error()), "FrameTooLarge { frame_len: 65536, buffer_len: 65535 }");
  EXPECT_TRUE(bulk("ax", TransferKind::BulkOut).empty());
  EXPECT_TRUE(sim().take_transmitted("ax").empty());
}

TEST_F(AxLinked, ShortBulkWriteIsAPartialWrite) {
  struct Case {
    std::vector<Bytes> frames;  // one: send, several: send_batch
    std::size_t written;
    const char* text;
  };
  const Case cases[] = {
      {{eth_frame(MAC_B, MAC_A, 60, 4)}, 50, "USB error: partial write: 50 of 64 bytes"},
      {{eth_frame(MAC_B, MAC_A, 61, 5)}, 0, "USB error: partial write: 0 of 66 bytes"},
      {{eth_frame(MAC_B, MAC_A, 61, 6), eth_frame(MAC_B, MAC_A, 60, 7)},
       100,
       "USB error: partial write: 100 of 130 bytes"},
  };
  for (const Case& c : cases) {
    // Cuts the next bulk OUT to c.written bytes.
    sim().add_fault("ax", {TransferKind::BulkOut, 1, 1, 0, c.written});
    std::optional<AxError> error;
    if (c.frames.size() == 1) {
      if (auto r = driver->send(c.frames[0]); !r) error = r.error();
    } else {
      if (auto r = driver->send_batch(c.frames); !r) error = r.error();
    }
    ASSERT_TRUE(error.has_value()) << c.text;
    EXPECT_EQ(to_string(*error), c.text);
  }
}

TEST_F(AxLinked, ReceiveHandsOutQueuedFramesAndKeepsOneTooLarge) {
  Bytes buf(RX_BUFFER_SIZE);
  // With no frame waiting, the simulated read times out and recv passes the error on.
  auto none = driver->recv(buf);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(to_string(none.error()), "USB error: timeout");

  const Bytes big = eth_frame(MAC_A, MAC_B, 1440, 8);
  const Bytes small = eth_frame(MAC_A, MAC_B, 61, 9);
  sim().inject("ax", big);
  sim().inject("ax", small);
  // A 100-byte buffer is too small for the 1440-byte frame that arrives first.
  Bytes tiny(100);
  std::optional<AxError> error;
  for (int i = 0; i < 1000 && !error; ++i) {
    auto r = driver->recv(tiny);
    if (!r && to_string(r.error()) != "USB error: timeout") error = r.error();
    // recv never returns a positive length here: the big frame blocks the queue until a larger
    // buffer is offered.
    ASSERT_FALSE(r.has_value() && *r > 0) << "a frame was cut to fit";
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(to_string(*error), "received frame (1440 bytes) does not fit in buffer (100 bytes)");
  const std::size_t reads = bulk("ax", TransferKind::BulkIn).size();
  // A full-size buffer then gets both frames, in arrival order, straight from the queue.
  EXPECT_EQ(receive(*driver, 2), (std::vector<Bytes>{big, small}));
  EXPECT_EQ(bulk("ax", TransferKind::BulkIn).size(), reads) << "queued frames need no transfer";
}

TEST_F(AxLinked, ReceiveTransfersWithoutAFrameGiveNothing) {
  for (std::size_t transferred : {std::size_t{3}, std::size_t{100}}) {
    // Zero-filled: too short for a header, or a header of length 0.
    sim().add_fault("ax", {TransferKind::BulkIn, 1, 1, 0, transferred});
    Bytes buf(RX_BUFFER_SIZE);
    auto r = driver->recv(buf);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(*r, 0u) << transferred;
  }
}

TEST_F(AxSim, DroppingTheDriverReleasesTheAdapter) {
  add("ax", 2);
  {
    auto driver = init(2, MAC_A);
    ASSERT_TRUE(driver.has_value()) << to_string(driver.error());
    // One handle is open while the driver lives; leaving the scope drops it.
    EXPECT_EQ(sim().status("ax").open_handles, 1);
  }
  expect_released("ax");
}

// Frames of the sizes that matter, one at a time and batched; the large batch does not fit one
// bulk IN transfer and arrives over several.
template <class Tx, class Rx>
void carry(Tx& tx, const MacAddress& tx_mac, Rx& rx, const MacAddress& rx_mac,
           const std::string& rx_name) {
  std::vector<Bytes> singles;
  // 60 and 61 test the even and odd cases of the pad, and 1514 is the largest Ethernet frame
  // without FCS.
  for (std::size_t len : {60u, 61u, 1440u, 1514u}) {
    singles.push_back(eth_frame(rx_mac, tx_mac, len, static_cast<std::uint8_t>(len)));
    auto r = tx.send(singles.back());
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
  }
  EXPECT_EQ(receive(rx, singles.size()), singles);

  std::vector<Bytes> batch;
  // Fifteen frames: indices 2, 7 and 12 are 61 bytes and the rest 1440, for 17463 bytes in all,
  // more than one 16384-byte receive transfer.
  for (int i = 0; i < 15; ++i) {
    batch.push_back(
        eth_frame(rx_mac, tx_mac, i % 5 == 2 ? 61 : 1440, static_cast<std::uint8_t>(i)));
  }
  auto before = usbsim::Sim::instance().records(rx_name).size();
  auto r = tx.send_batch(batch);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(receive(rx, batch.size()), batch);

  const auto records = usbsim::Sim::instance().records(rx_name);
  std::size_t carrying = 0;
  for (std::size_t i = before; i < records.size(); ++i) {
    // Empty polls are skipped. Every carrying transfer fits RX_BUFFER_SIZE, and at least two are
    // needed.
    if (records[i].kind != TransferKind::BulkIn || records[i].transferred == 0) continue;
    ++carrying;
    EXPECT_LE(records[i].transferred, RX_BUFFER_SIZE);
  }
  EXPECT_GE(carrying, 2u);
}

TEST_F(AxSim, FramesCrossBetweenTwoAxAdapters) {
  add("a", 2);
  add("b", 3);
  ASSERT_TRUE(sim().connect("a", "b").has_value());
  auto a = init(2, MAC_A);
  ASSERT_TRUE(a.has_value()) << to_string(a.error());
  auto b = init(3, MAC_B);
  ASSERT_TRUE(b.has_value()) << to_string(b.error());
  // Link is checked on both ends before any frame is sent.
  ASSERT_TRUE(a->link_up().value_or(false));
  ASSERT_TRUE(b->link_up().value_or(false));

  carry(*a, MAC_A, *b, MAC_B, "b");
  carry(*b, MAC_B, *a, MAC_A, "a");
}

TEST_F(AxSim, FramesCrossBetweenAxAndRtlAdapters) {
  add("ax", 2);
  add("rtl", 3, {}, "rtl8153");
  ASSERT_TRUE(sim().connect("ax", "rtl").has_value());
  auto ax = init(2, MAC_A);
  ASSERT_TRUE(ax.has_value()) << to_string(ax.error());
  auto device = usb_transport::UsbDevice::open(1, 3);
  ASSERT_TRUE(device.has_value()) << to_string(device.error());
  // The other chip's driver, with a pause that does not wait.
  auto rtl = rtl8152b::Rtl8152bDriver::init(std::move(*device), MAC_B, [](milliseconds) {});
  ASSERT_TRUE(rtl.has_value()) << to_string(rtl.error());
  ASSERT_TRUE(ax->link_up().value_or(false));
  ASSERT_TRUE(rtl->link_up().value_or(false));

  carry(*ax, MAC_A, *rtl, MAC_B, "rtl");
  // Frames are carried both ways, so each driver both sends and receives across the two chips.
  carry(*rtl, MAC_B, *ax, MAC_A, "ax");
}

}  // namespace
}  // namespace ax88772c
