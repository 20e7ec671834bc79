// The device layer over the adapter simulator (libusbsim.so preloaded in place of libusb).
#include <libusb.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "quorvel_testing/log_capture.hpp"
#include "usb_transport/device.hpp"
#include "usbsim/sim.hpp"

namespace {

using namespace usb_transport;
using usbsim::AdapterConfig;
using usbsim::FaultRule;
using usbsim::TransferKind;

// Builds an adapter with the echo chip and fixed descriptor texts; callers vary only the pair and
// the bus position. The default, 0x0BDA:0x8153 on bus 1 address 4, is a supported pair, so an
// adapter built with no arguments can always be opened.
AdapterConfig adapter(std::string name, std::uint16_t vid = 0x0BDA, std::uint16_t pid = 0x8153,
                      std::uint8_t bus = 1, std::uint8_t address = 4) {
  AdapterConfig c;
  c.name = std::move(name);
  c.chip = "echo";
  c.vid = vid;
  c.pid = pid;
  c.bus = bus;
  c.address = address;
  c.manufacturer = "Realtek";
  c.product = "USB 10/100 LAN";
  return c;
}

// Fixture over the process-wide simulator singleton. Resetting it both before and after each test
// keeps one test's adapters, handles, faults and records out of the next.
class DeviceSim : public ::testing::Test {
 protected:
  void SetUp() override { sim.reset(); }
  void TearDown() override { sim.reset(); }
  void add(AdapterConfig c) { ASSERT_TRUE(sim.add_adapter(std::move(c))); }
  // Nothing of an open is left behind: no handle, no claim, no context.
  void expect_released(const std::string& name) {
    const auto s = sim.status(name);
    EXPECT_EQ(s.open_handles, 0);
    EXPECT_TRUE(s.claimed_interfaces.empty());
    EXPECT_EQ(sim.open_contexts(), 0);
  }
  // Opens with neither a bus nor an address filter, so the first supported adapter that opens is
  // taken. Tests use it where they have set up a single adapter.
  UsbDevice open_only() {
    auto d = UsbDevice::open(std::nullopt, std::nullopt);
    EXPECT_TRUE(d) << to_string(d.error());
    return std::move(*d);
  }
  usbsim::Sim& sim = usbsim::Sim::instance();
};

// Unsupported pairs stay out of the list even when they enumerate before a supported one. The
// listing also leaves nothing open: once it returns, every handle and the context are closed.
TEST_F(DeviceSim, ListingTakesOnlySupportedAdaptersInEnumerationOrder) {
  add(adapter("other-realtek", 0x0BDA, 0x8151, 1, 2));
  add(adapter("rtl", 0x0BDA, 0x8153, 1, 4));
  add(adapter("other-asix", 0x0B95, 0x7721, 1, 5));
  auto ax = adapter("ax", 0x0B95, 0x772B, 2, 7);
  ax.manufacturer = "ASIX Elec. Corp.";
  ax.product = "AX88772B";
  add(ax);

  auto listed = list_adapters();
  ASSERT_TRUE(listed) << to_string(listed.error());
  // Entries come in the order the adapters were added, not sorted by bus. Each carries its
  // descriptor texts and the chip its pair maps to.
  const std::vector<AdapterInfo> expected{
      {"Realtek", "USB 10/100 LAN", 0x0BDA, 0x8153, ChipKind::Rtl8152b, 1, 4},
      {"ASIX Elec. Corp.", "AX88772B", 0x0B95, 0x772B, ChipKind::Ax88772c, 2, 7},
  };
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(sim.open_contexts(), 0);
  for (const char* name : {"other-realtek", "rtl", "other-asix", "ax"})
    EXPECT_EQ(sim.status(name).open_handles, 0) << name;

  // An unsupported pair is not opened either, even when the filters name it.
  auto unsupported = UsbDevice::open(std::uint8_t{1}, std::uint8_t{2});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(to_debug(unsupported.error()), "DeviceNotFound { bus: Some(1), address: Some(2) }");
}

// A text that cannot be read does not drop the adapter from the list. That text becomes empty, and
// a debug line under the usb_transport::device target names the libusb error. If the device cannot
// be opened at all, both texts are empty and a single line names the pair and position.
TEST_F(DeviceSim, ListingKeepsAdaptersWhoseTextsCannotBeRead) {
  struct Row {
    const char* what;
    usbsim::UsbString manufacturer;
    usbsim::UsbString product;
    int open_result;
    std::string manufacturer_text;
    std::string product_text;
    std::vector<std::string> debug_lines;
  };
  // The expected lines show that an absent string is reported as Invalid parameter. The ASCII read
  // turns the non-ASCII character of the last row into '?'.
  const Row rows[] = {
      {"texts", "Realtek", "USB 10/100 LAN", 0, "Realtek", "USB 10/100 LAN", {}},
      {"no manufacturer string",
       usbsim::UsbString::absent(),
       "USB 10/100 LAN",
       0,
       "",
       "USB 10/100 LAN",
       {"Could not read USB manufacturer string: Invalid parameter"}},
      {"product read fails",
       "Realtek",
       usbsim::UsbString::failing(LIBUSB_ERROR_PIPE),
       0,
       "Realtek",
       "",
       {"Could not read USB product string: Pipe error"}},
      {"both fail",
       usbsim::UsbString::failing(LIBUSB_ERROR_IO),
       usbsim::UsbString::absent(),
       0,
       "",
       "",
       {"Could not read USB manufacturer string: Input/Output Error",
        "Could not read USB product string: Invalid parameter"}},
      {"cannot be opened",
       "Realtek",
       "USB 10/100 LAN",
       LIBUSB_ERROR_ACCESS,
       "",
       "",
       {"Could not open USB device 0bda:8153 on bus 1 addr 4 for metadata: Access denied "
        "(insufficient permissions)"}},
      {"non-ASCII product", "Realtek", "Réseau", 0, "Realtek", "R?seau", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row resets the simulator so that only adapter a exists and its counts start at zero.
    sim.reset();
    auto c = adapter("a");
    c.manufacturer = row.manufacturer;
    c.product = row.product;
    c.open_result = row.open_result;
    add(c);
    // The capture starts just before listing, so only this row's debug lines are compared.
    quorvel_testing::LogCapture capture;
    auto listed = list_adapters();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].manufacturer, row.manufacturer_text);
    EXPECT_EQ((*listed)[0].product, row.product_text);
    std::vector<std::string> debug;
    for (const auto& r : capture.records())
      if (r.target == "usb_transport::device" && r.level == spdlog::level::debug)
        debug.push_back(r.text);
    EXPECT_EQ(debug, row.debug_lines);
    expect_released("a");
  }
}

// Unlike an unreadable text, a device descriptor that cannot be read fails the whole listing with
// the OpenFailed(Io) text, even though the other adapter is fine. The context is still released.
TEST_F(DeviceSim, ListingFailsWhenADescriptorCannotBeRead) {
  add(adapter("good", 0x0BDA, 0x8152, 1, 2));
  auto bad = adapter("bad", 0x0BDA, 0x8153, 1, 3);
  bad.descriptor_result = LIBUSB_ERROR_IO;
  add(bad);
  auto listed = list_adapters();
  ASSERT_FALSE(listed);
  EXPECT_EQ(to_string(listed.error()), "failed to open device: Input/Output Error");
  EXPECT_EQ(sim.open_contexts(), 0);

  // The open skips such a device instead.
  sim.reset();
  // The bad adapter is added first, so the open has to pass over it to reach the good one.
  add(bad);
  add(adapter("good", 0x0BDA, 0x8152, 1, 2));
  auto opened = UsbDevice::open(std::nullopt, std::nullopt);
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_EQ(sim.status("good").open_handles, 1);
}

// Each filter that is given must match, and a missing one matches anything. With no filters the
// first adapter wins, while bus 2 alone or address 9 alone picks the second. Bus 2 with address 4
// names neither adapter, so the open reports DeviceNotFound with both filters.
TEST_F(DeviceSim, FiltersChooseTheAdapter) {
  add(adapter("first", 0x0BDA, 0x8153, 1, 4));
  add(adapter("second", 0x0B95, 0x772C, 2, 9));
  struct Row {
    std::optional<std::uint8_t> bus;
    std::optional<std::uint8_t> address;
    const char* opened;  // null: none
    const char* text;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, "first", nullptr},
      {2, 9, "second", nullptr},
      {2, std::nullopt, "second", nullptr},
      {std::nullopt, 9, "second", nullptr},
      {1, 4, "first", nullptr},
      {2, 4, nullptr,
       "未找到支持的 USB 网卡 (Bus=Some(2), Addr=Some(4)) — 请确认网卡已插好，且已用 Zadig 安装 "
       "WinUSB 驱动"},
      {3, std::nullopt, nullptr,
       "未找到支持的 USB 网卡 (Bus=Some(3), Addr=None) — 请确认网卡已插好，且已用 Zadig 安装 "
       "WinUSB 驱动"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("bus {} address {}", row.bus.value_or(0), row.address.value_or(0)));
    {
      auto d = UsbDevice::open(row.bus, row.address);
      if (row.opened == nullptr) {
        ASSERT_FALSE(d);
        EXPECT_EQ(to_string(d.error()), row.text);
      } else {
        ASSERT_TRUE(d) << to_string(d.error());
        EXPECT_EQ(sim.status(row.opened).open_handles, 1);
      }
    }
    expect_released("first");
    expect_released("second");
  }
}

// The rows show the open taking the first interface and alternate setting that has both a bulk-in
// and a bulk-out endpoint, then the first endpoint of each kind within it. In the last row 0x81 is
// an interrupt endpoint, so bulk-in is 0x83. The open claims that interface, selects that setting,
// turns on automatic kernel-driver detach and logs the interface number at info level.
TEST_F(DeviceSim, OpenChoosesTheFirstAltSettingWithBulkInAndOut) {
  struct Row {
    const char* layout;
    std::uint8_t interface_number;
    int alt_setting;
    std::uint8_t endpoint_in;
    std::uint8_t endpoint_out;
  };
  const Row rows[] = {
      {"0:81b,02b,83i", 0, 0, 0x81, 0x02},   {"0:/82b,01b", 0, 1, 0x82, 0x01},
      {"0:83i|1:81b,02b", 1, 0, 0x81, 0x02}, {"0:81b|1:/84b,83b,05b,06b", 1, 1, 0x84, 0x05},
      {"2:81b,03i,02b", 2, 0, 0x81, 0x02},   {"0:02b,81i,83b", 0, 0, 0x83, 0x02},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.layout);
    sim.reset();
    ASSERT_TRUE(sim.load(std::string("adapter a chip=echo vid=0x0bda pid=0x8153 bus=1 address=4 "
                                     "layout=") +
                         row.layout));
    quorvel_testing::LogCapture capture;
    {
      auto d = UsbDevice::open(std::nullopt, std::nullopt);
      ASSERT_TRUE(d) << to_string(d.error());
      EXPECT_EQ(d->interface_number(), row.interface_number);
      EXPECT_EQ(d->endpoint_in(), row.endpoint_in);
      EXPECT_EQ(d->endpoint_out(), row.endpoint_out);
      // Control and bulk-out transfers use this fixed one-second time-out, while bulk-in uses the
      // poll time-out.
      EXPECT_EQ(d->transfer_timeout(), std::chrono::seconds(1));
      const auto s = sim.status("a");
      EXPECT_EQ(s.claimed_interfaces, std::vector<int>{row.interface_number});
      const std::vector<std::pair<int, int>> alt{{row.interface_number, row.alt_setting}};
      EXPECT_EQ(s.alt_settings, alt);
      EXPECT_TRUE(s.auto_detach);
      EXPECT_TRUE(capture.contains(
          spdlog::level::info,
          fmt::format("Opened USB device on bus 1 addr 4, interface {}", row.interface_number)));
    }
    expect_released("a");
  }
}

// An ACCESS error at the open, config, claim or altsetting step is reported as DriverNotInstalled
// with the pair and position. Any other code becomes OpenFailed with its libusb text, and a
// failing detach also fails the open. Every row must still end with the handle, claim and context
// released.
TEST_F(DeviceSim, FailedOpensReportAndReleaseEverything) {
  struct Row {
    const char* settings;
    const char* text;
  };
  const Row rows[] = {
      {"layout=0:81b", "no suitable interface found"},
      {"layout=0:81i,02i", "no suitable interface found"},
      {"layout=0:/81b|1:02b", "no suitable interface found"},
      {"open=ACCESS",
       "网卡 0bda:8153 (Bus 1 Addr 4) 尚未安装 WinUSB 驱动 — 请用 Zadig 为该设备安装 WinUSB "
       "驱动后重试"},
      {"claim=ACCESS",
       "网卡 0bda:8153 (Bus 1 Addr 4) 尚未安装 WinUSB 驱动 — 请用 Zadig 为该设备安装 WinUSB "
       "驱动后重试"},
      {"altsetting=ACCESS",
       "网卡 0bda:8153 (Bus 1 Addr 4) 尚未安装 WinUSB 驱动 — 请用 Zadig 为该设备安装 WinUSB "
       "驱动后重试"},
      {"config=ACCESS",
       "网卡 0bda:8153 (Bus 1 Addr 4) 尚未安装 WinUSB 驱动 — 请用 Zadig 为该设备安装 WinUSB "
       "驱动后重试"},
      {"open=NOT_SUPPORTED",
       "failed to open device: Operation not supported or unimplemented on this platform"},
      {"config=IO", "failed to open device: Input/Output Error"},
      {"claim=BUSY", "failed to open device: Resource busy"},
      {"altsetting=PIPE", "failed to open device: Pipe error"},
      {"detach=IO", "failed to open device: Input/Output Error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    sim.reset();
    ASSERT_TRUE(sim.load(std::string("adapter a chip=echo vid=0x0bda pid=0x8153 bus=1 address=4 ") +
                         row.settings));
    auto d = UsbDevice::open(std::uint8_t{1}, std::uint8_t{4});
    ASSERT_FALSE(d);
    EXPECT_EQ(to_string(d.error()), row.text);
    expect_released("a");
  }
}

// Without both filters the open passes over adapters that libusb cannot open (a dock's adapter
// held by its vendor's driver) and takes the next; the chip is that of the one it took.
TEST_F(DeviceSim, TheAutomaticChoiceSkipsAdaptersThatCannotBeOpened) {
  struct Row {
    const char* name;
    const char* config;
    std::optional<std::uint8_t> bus;
    const char* opened;  // null: none
    ChipKind chip;
    const char* text;
  };
  const char* dock = "adapter dock chip=echo vid=0x0bda pid=0x8153 bus=1 address=4 ";
  const std::string both_fail =
      std::string(dock) + "open=NOT_SUPPORTED; adapter x chip=echo vid=0x0b95 pid=0x772c bus=1 " +
      "address=6 open=ACCESS";
  const std::string dock_then_ax =
      std::string(dock) + "open=NOT_SUPPORTED; adapter ax chip=echo vid=0x0b95 pid=0x772c bus=1 " +
      "address=6";
  const std::string busy_first =
      std::string(dock) + "claim=BUSY; adapter ax chip=echo vid=0x0b95 pid=0x772c bus=1 address=6";
  // When every candidate fails at libusb's open, the result is a message for found adapters
  // without a driver rather than the last error, and no context is left open. Each skipped adapter
  // is logged at debug with its pair, position and libusb text.
  const Row rows[] = {
      {"dock passed over", dock_then_ax.c_str(), std::nullopt, "ax", ChipKind::Ax88772c, nullptr},
      {"by bus alone too", dock_then_ax.c_str(), 1, "ax", ChipKind::Ax88772c, nullptr},
      {"none can be opened",
       both_fail.c_str(),
       std::nullopt,
       nullptr,
       {},
       "检测到网卡但均未安装 WinUSB 驱动 — 请用 Zadig 为网卡安装 WinUSB 驱动后重试"},
      // An adapter that opens but fails later has its driver; its failure is the answer.
      {"opened, then busy",
       busy_first.c_str(),
       std::nullopt,
       nullptr,
       {},
       "failed to open device: Resource busy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim.reset();
    ASSERT_TRUE(sim.load(row.config));
    quorvel_testing::LogCapture capture;
    auto d = UsbDevice::open(row.bus, std::nullopt);
    if (row.opened == nullptr) {
      ASSERT_FALSE(d);
      EXPECT_EQ(to_string(d.error()), row.text);
      EXPECT_EQ(sim.open_contexts(), 0);
      continue;
    }
    ASSERT_TRUE(d) << to_string(d.error());
    EXPECT_EQ(d->chip(), row.chip);
    EXPECT_EQ(sim.status(row.opened).open_handles, 1);
    // The adapter that was passed over keeps no handle open.
    EXPECT_EQ(sim.status("dock").open_handles, 0);
    EXPECT_TRUE(capture.contains(spdlog::level::debug,
                                 "Could not open USB device 0bda:8153 on bus 1 addr 4: Operation "
                                 "not supported or unimplemented on this platform; trying the "
                                 "next one"));
  }
}

// A detach that returns NOT_SUPPORTED is tolerated, unlike detach=IO, which fails the open.
TEST_F(DeviceSim, KernelDriverDetachNotSupportedIsNoFailure) {
  ASSERT_TRUE(sim.load("adapter a chip=echo vid=0x0bda pid=0x8153 detach=NOT_SUPPORTED"));
  auto d = UsbDevice::open(std::nullopt, std::nullopt);
  EXPECT_TRUE(d) << to_string(d.error());
}

// The second open finds interface 0 already claimed by the first handle and fails with Busy. It
// closes its own handle, so only the first one remains.
TEST_F(DeviceSim, AnInterfaceHeldByAnotherHandleIsBusy) {
  add(adapter("a"));
  UsbDevice first = open_only();
  auto second = UsbDevice::open(std::nullopt, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(to_debug(second.error()), "OpenFailed(Busy)");
  EXPECT_EQ(sim.status("a").open_handles, 1);
}

// The move hands the handle, claim and context to the holder. The write afterwards shows that the
// moved-to device still works, and the reset then releases everything with no release failure
// logged.
TEST_F(DeviceSim, DroppingReleasesInterfaceHandleAndContextOnce) {
  add(adapter("a"));
  quorvel_testing::LogCapture capture;
  std::optional<UsbDevice> holder;
  {
    UsbDevice d = open_only();
    holder.emplace(std::move(d));
  }  // the moved-from device releases nothing
  auto s = sim.status("a");
  EXPECT_EQ(s.open_handles, 1);
  EXPECT_EQ(s.claimed_interfaces, std::vector<int>{0});
  EXPECT_EQ(sim.open_contexts(), 1);
  const std::uint8_t byte[1] = {0};
  EXPECT_TRUE(holder->write_bulk(byte));
  holder.reset();
  EXPECT_FALSE(capture.contains("Failed to release"));
  expect_released("a");
}

// Move assignment releases the handle and context the target held before it takes the other's.
// Afterwards adapter a is closed, b stays open and exactly one context remains.
TEST_F(DeviceSim, MoveAssignmentReleasesTheOldDevice) {
  add(adapter("a"));
  add(adapter("b", 0x0B95, 0x772B, 1, 5));
  auto d = UsbDevice::open(std::uint8_t{1}, std::uint8_t{4});
  ASSERT_TRUE(d);
  auto other = UsbDevice::open(std::uint8_t{1}, std::uint8_t{5});
  ASSERT_TRUE(other);
  *d = std::move(*other);
  EXPECT_EQ(sim.status("a").open_handles, 0);
  EXPECT_EQ(sim.status("b").open_handles, 1);
  EXPECT_EQ(sim.open_contexts(), 1);
  EXPECT_EQ(d->endpoint_out(), 0x02);
}

// A failed interface release is logged at debug exactly once, whether the release fails by itself
// or because the adapter was unplugged. The handle and the context are closed anyway.
TEST_F(DeviceSim, AFailedReleaseIsLoggedAndTheHandleStillCloses) {
  struct Row {
    bool unplug;
    const char* line;
  };
  const Row rows[] = {
      {false, "Failed to release USB interface 0 during cleanup: Input/Output Error"},
      {true,
       "Failed to release USB interface 0 during cleanup: No such device (it may have been "
       "disconnected)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    sim.reset();
    auto c = adapter("a");
    if (!row.unplug) c.release_result = LIBUSB_ERROR_IO;
    add(c);
    quorvel_testing::LogCapture capture;
    {
      UsbDevice d = open_only();
      if (row.unplug) sim.unplug("a");
    }
    EXPECT_TRUE(capture.contains(spdlog::level::debug, row.line));
    EXPECT_EQ(capture.count("Failed to release"), 1u);
    EXPECT_EQ(sim.status("a").open_handles, 0);
    EXPECT_EQ(sim.open_contexts(), 0);
  }
}

// With layout 0:/82b,01b the device uses 0x82 for bulk-in and 0x01 for bulk-out. Clearing the
// records after the open leaves exactly the four transfers below. The echo chip returns the
// control-out bytes on the matching control-in.
TEST_F(DeviceSim, TransfersUseTheirEndpointsAndTimeouts) {
  ASSERT_TRUE(sim.load("adapter a chip=echo vid=0x0bda pid=0x8153 layout=0:/82b,01b"));
  UsbDevice d = open_only();
  sim.clear_records("a");

  const std::vector<std::uint8_t> frame(64, 0xAB);
  auto written = d.write_bulk(frame);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 64u);
  const std::uint8_t reg[4] = {1, 2, 3, 4};
  ASSERT_TRUE(d.control_out(0x40, 0x05, 0xE810, 0x01FF, reg));
  std::uint8_t back[4] = {};
  ASSERT_TRUE(d.control_in(0xC0, 0x05, 0xE810, 0x01FF, back));
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 4), std::vector<std::uint8_t>(reg, reg + 4));
  std::vector<std::uint8_t> buf(1600);
  sim.inject("a", std::vector<std::uint8_t>(70, 0x5A));
  auto read = d.read_bulk(buf);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 70u);
  EXPECT_EQ(buf[69], 0x5A);

  const auto r = sim.records("a");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, TransferKind::BulkOut);
  EXPECT_EQ(r[0].endpoint, 0x01);
  EXPECT_EQ(r[0].timeout_ms, 1000u);
  EXPECT_EQ(r[0].data, frame);
  EXPECT_EQ(r[1].kind, TransferKind::ControlOut);
  EXPECT_EQ(std::tie(r[1].request_type, r[1].request, r[1].value, r[1].index),
            std::make_tuple(0x40, 0x05, 0xE810, 0x01FF));
  EXPECT_EQ(r[1].length, 4u);
  EXPECT_EQ(r[1].timeout_ms, 1000u);
  EXPECT_EQ(r[2].kind, TransferKind::ControlIn);
  EXPECT_EQ(r[2].timeout_ms, 1000u);
  EXPECT_EQ(r[3].kind, TransferKind::BulkIn);
  EXPECT_EQ(r[3].endpoint, 0x82);
  EXPECT_EQ(r[3].length, 1600u);
  // Bulk-in waits for the poll time-out, converted to libusb milliseconds, instead of the
  // one-second transfer time-out.
  EXPECT_EQ(r[3].timeout_ms, libusb_timeout_ms(poll_timeout()));
}

// Timeout or Interrupted after some bytes moved counts as success with that partial count. With
// nothing moved they become Timeout and TransferFailed(Interrupted). NO_DEVICE is Disconnected
// whatever was moved, and other errors fail even after moving bytes, as Overflow with 6 shows.
// Reads and writes map alike.
TEST_F(DeviceSim, BulkResultsMapToErrors) {
  struct Row {
    int status;
    std::size_t transferred;
    std::optional<std::size_t> moved;  // success with this count, else `error`
    const char* error;
  };
  const Row rows[] = {
      {LIBUSB_SUCCESS, 10, 10, nullptr},
      {LIBUSB_SUCCESS, 3, 3, nullptr},
      {LIBUSB_ERROR_TIMEOUT, 7, 7, nullptr},
      {LIBUSB_ERROR_INTERRUPTED, 5, 5, nullptr},
      {LIBUSB_ERROR_TIMEOUT, 0, std::nullopt, "Timeout"},
      {LIBUSB_ERROR_INTERRUPTED, 0, std::nullopt, "TransferFailed(Interrupted)"},
      {LIBUSB_ERROR_NO_DEVICE, 0, std::nullopt, "Disconnected"},
      {LIBUSB_ERROR_NO_DEVICE, 4, std::nullopt, "Disconnected"},
      {LIBUSB_ERROR_PIPE, 0, std::nullopt, "TransferFailed(Pipe)"},
      {LIBUSB_ERROR_OVERFLOW, 6, std::nullopt, "TransferFailed(Overflow)"},
      {LIBUSB_ERROR_IO, 0, std::nullopt, "TransferFailed(Io)"},
      {LIBUSB_ERROR_OTHER, 0, std::nullopt, "TransferFailed(Other)"},
      {-42, 0, std::nullopt, "TransferFailed(Other)"},
  };
  add(adapter("a"));
  UsbDevice d = open_only();
  for (const auto& row : rows) {
    for (auto kind : {TransferKind::BulkOut, TransferKind::BulkIn}) {
      SCOPED_TRACE(fmt::format("{} status {} transferred {}",
                               kind == TransferKind::BulkIn ? "read" : "write", row.status,
                               row.transferred));
      sim.add_fault("a", FaultRule{kind, 1, 1, row.status, row.transferred, false});
      std::vector<std::uint8_t> buf(10, 0xEE);
      auto r = kind == TransferKind::BulkOut ? d.write_bulk(buf) : d.read_bulk(buf);
      // Clearing the fault right after the call keeps it from reaching the next transfer in the
      // loop.
      sim.clear_faults("a");
      if (row.moved) {
        ASSERT_TRUE(r) << to_debug(r.error());
        EXPECT_EQ(*r, *row.moved);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(to_debug(r.error()), row.error);
      }
    }
  }
}

// A control transfer must move the whole buffer, so success with 2 or 0 of 4 bytes becomes
// ShortTransfer. Timeout and Interrupted are never partial successes here. Control failures carry
// the same TransferFailed text as bulk ones.
TEST_F(DeviceSim, ControlResultsMapToErrors) {
  struct Row {
    int status;
    std::size_t transferred;
    const char* error;  // null: success
    const char* text;
  };
  const Row rows[] = {
      {LIBUSB_SUCCESS, 4, nullptr, nullptr},
      {LIBUSB_SUCCESS, 2, "ShortTransfer { transferred: 2, expected: 4 }",
       "short USB transfer: 2 of 4 bytes"},
      {LIBUSB_SUCCESS, 0, "ShortTransfer { transferred: 0, expected: 4 }",
       "short USB transfer: 0 of 4 bytes"},
      {LIBUSB_ERROR_TIMEOUT, 0, "Timeout", "timeout"},
      {LIBUSB_ERROR_NO_DEVICE, 0, "Disconnected", "device disconnected"},
      {LIBUSB_ERROR_PIPE, 0, "TransferFailed(Pipe)", "bulk transfer failed: Pipe error"},
      {LIBUSB_ERROR_INTERRUPTED, 0, "TransferFailed(Interrupted)",
       "bulk transfer failed: System call interrupted (perhaps due to signal)"},
      {LIBUSB_ERROR_OVERFLOW, 0, "TransferFailed(Overflow)", "bulk transfer failed: Overflow"},
  };
  add(adapter("a"));
  UsbDevice d = open_only();
  for (const auto& row : rows) {
    for (auto kind : {TransferKind::ControlOut, TransferKind::ControlIn}) {
      SCOPED_TRACE(fmt::format("{} status {} transferred {}",
                               kind == TransferKind::ControlIn ? "in" : "out", row.status,
                               row.transferred));
      sim.add_fault("a", FaultRule{kind, 1, 1, row.status, row.transferred, false});
      std::uint8_t buf[4] = {1, 2, 3, 4};
      auto r = kind == TransferKind::ControlOut ? d.control_out(0x40, 0x01, 0, 0, buf)
                                                : d.control_in(0xC0, 0x01, 0, 0, buf);
      sim.clear_faults("a");
      if (row.error == nullptr) {
        EXPECT_TRUE(r) << to_debug(r.error());
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(to_debug(r.error()), row.error);
        EXPECT_EQ(to_string(r.error()), row.text);
      }
    }
  }
}

// In USB, bit 7 of the request type gives the direction: 0x40 is host-to-device and 0xC0 is
// device-to-host. A request type that contradicts the call is rejected as InvalidParam before any
// transfer is made, so the simulator records nothing.
TEST_F(DeviceSim, ControlDirectionMustMatchTheOperation) {
  add(adapter("a"));
  UsbDevice d = open_only();
  sim.clear_records("a");
  std::uint8_t buf[2] = {};
  auto in = d.control_in(0x40, 0x05, 0, 0, buf);
  ASSERT_FALSE(in);
  EXPECT_EQ(to_string(in.error()), "bulk transfer failed: Invalid parameter");
  auto out = d.control_out(0xC0, 0x05, 0, 0, buf);
  ASSERT_FALSE(out);
  EXPECT_EQ(to_debug(out.error()), "TransferFailed(InvalidParam)");
  EXPECT_TRUE(sim.records("a").empty());
}

// With nothing injected, the simulator completes the read with LIBUSB_ERROR_TIMEOUT and zero
// bytes. The device therefore reports Timeout rather than an empty success.
TEST_F(DeviceSim, ABulkReadWaitsOutItsTimeoutWhenNothingArrives) {
  add(adapter("a"));
  UsbDevice d = open_only();
  std::vector<std::uint8_t> buf(2048);
  auto r = d.read_bulk(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "timeout");
  const auto rec = sim.records("a").back();
  EXPECT_EQ(rec.result, LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(rec.transferred, 0u);
}

// After an unplug, every operation maps NO_DEVICE to Disconnected, and the adapter vanishes from
// listing and opening. Replugging lets a new open succeed, but the old device stays disconnected.
TEST_F(DeviceSim, AnUnpluggedAdapterIsDisconnectedForEveryTransfer) {
  add(adapter("a"));
  UsbDevice d = open_only();
  sim.unplug("a");
  std::uint8_t buf[8] = {};
  EXPECT_EQ(to_string(d.write_bulk(buf).error()), "device disconnected");
  EXPECT_EQ(to_string(d.read_bulk(buf).error()), "device disconnected");
  EXPECT_EQ(to_string(d.control_out(0x40, 1, 0, 0, buf).error()), "device disconnected");
  EXPECT_EQ(to_string(d.control_in(0xC0, 1, 0, 0, buf).error()), "device disconnected");
  EXPECT_TRUE(list_adapters()->empty());
  auto again = UsbDevice::open(std::nullopt, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_debug(again.error()), "DeviceNotFound { bus: None, address: None }");

  // Plugged in again: the old device stays dead, a new open works.
  sim.replug("a");
  EXPECT_EQ(to_string(d.write_bulk(buf).error()), "device disconnected");
  auto fresh = UsbDevice::open(std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->write_bulk(buf));
}

// Run by its own ctest entry with QUORVEL_POLL_TIMEOUT_MS=4294967296.
TEST(PollTimeoutClamp, AnOversizedTimeoutReachesLibusbClampedNotWrapped) {
  // poll_timeout reads the variable only once per process, so it must be set before the binary
  // starts; in any other run the test is skipped.
  const char* env = std::getenv("QUORVEL_POLL_TIMEOUT_MS");
  if (env == nullptr || std::string(env) != "4294967296")
    GTEST_SKIP() << "needs QUORVEL_POLL_TIMEOUT_MS=4294967296";
  auto& sim = usbsim::Sim::instance();
  sim.reset();
  ASSERT_TRUE(sim.add_adapter(adapter("a")));
  {
    auto d = UsbDevice::open(std::nullopt, std::nullopt);
    ASSERT_TRUE(d);
    // A frame is waiting, so the read returns at once whatever its time-out.
    sim.inject("a", std::vector<std::uint8_t>(60, 1));
    std::vector<std::uint8_t> buf(100);
    ASSERT_TRUE(d->read_bulk(buf));
  }
  // 4294967296 is one past the 32-bit range and comes out as 4294967295. This holds both for the
  // cached value and for the time-out the simulator recorded for the read.
  EXPECT_EQ(poll_timeout(), std::chrono::milliseconds(4294967295LL));
  EXPECT_EQ(sim.records("a").back().timeout_ms, 4294967295u);
  sim.reset();
}

}  // namespace
