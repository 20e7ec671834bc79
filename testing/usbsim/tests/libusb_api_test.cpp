// The libusb surface of the simulator: what a caller of libusb sees of the simulated adapters.
#include <libusb.h>

#include <thread>

#include <gtest/gtest.h>

#include "raw_handle.hpp"
#include "usbsim/echo_model.hpp"
#include "usbsim/sim.hpp"

namespace {

using usbsim::FaultRule;
using usbsim::Sim;
using usbsim::TransferKind;
using usbsim_test::RawHandle;

// Each test starts from a simulator holding only the echo adapter "a" at bus 1, address 4, and
// resets it afterwards so no adapter, handle or fault rule carries into the next test.
class LibusbApi : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.reset();
    // The product is quoted because it holds spaces; manufacturer and product become string
    // indices 1 and 2, as DescriptorsAndStrings checks.
    ASSERT_TRUE(
        sim.load("adapter a chip=echo vid=0x0bda pid=0x8153 bus=1 address=4 "
                 "manufacturer=Realtek product=\"USB 10/100 LAN\""));
  }
  void TearDown() override { sim.reset(); }
  Sim& sim = Sim::instance();
};

TEST_F(LibusbApi, DescriptorsAndStrings) {
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  // Counts libusb_init calls not yet matched by libusb_exit; it is back to 0 at the end.
  EXPECT_EQ(sim.open_contexts(), 1);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  // The extra reference keeps dev valid once the list is freed with its references dropped.
  libusb_device* dev = libusb_ref_device(list[0]);
  libusb_free_device_list(list, 1);

  libusb_device_descriptor desc{};
  ASSERT_EQ(libusb_get_device_descriptor(dev, &desc), 0);
  EXPECT_EQ(desc.idVendor, 0x0BDA);
  EXPECT_EQ(desc.idProduct, 0x8153);
  EXPECT_EQ(desc.iManufacturer, 1);
  EXPECT_EQ(desc.iProduct, 2);
  EXPECT_EQ(libusb_get_bus_number(dev), 1);
  EXPECT_EQ(libusb_get_device_address(dev), 4);

  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 1);
  const auto& alt = config->interface[0].altsetting[0];
  ASSERT_EQ(alt.bNumEndpoints, 3);
  // Endpoint 0 is bulk IN 0x81 and endpoint 2 is interrupt; the other tests send on bulk OUT 0x02.
  EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x81);
  EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
  EXPECT_EQ(alt.endpoint[2].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
  libusb_free_config_descriptor(config);

  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(dev, &h), 0);
  unsigned char text[255];
  // 14 is the length of "USB 10/100 LAN" without its terminating zero.
  EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 2, text, sizeof text), 14);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "USB 10/100 LAN");
  EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 0, text, sizeof text),
            LIBUSB_ERROR_INVALID_PARAM);
  // Index 3 names no string, so the request stalls.
  EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 3, text, sizeof text), LIBUSB_ERROR_PIPE);
  // The header's inline helper travels as a standard control transfer: UTF-16 "Realtek".
  const int n = libusb_get_string_descriptor(h, 1, 0x0409, text, sizeof text);
  // 16 bytes: a two-byte header (length, type) plus seven UTF-16 units of "Realtek", so 'R' is
  // byte 2 and its high byte 0 is byte 3.
  ASSERT_EQ(n, 16);
  EXPECT_EQ(text[1], LIBUSB_DT_STRING);
  EXPECT_EQ(text[2], 'R');
  EXPECT_EQ(text[3], 0);
  libusb_close(h);

  libusb_unref_device(dev);
  libusb_exit(ctx);
  EXPECT_EQ(sim.open_contexts(), 0);
  // The handle was closed before exit, so the adapter reports none open.
  EXPECT_EQ(sim.status("a").open_handles, 0);
}

TEST_F(LibusbApi, ClaimsBelongToOneHandleAndBulkNeedsAClaimedEndpoint) {
  RawHandle first(1, 4);
  ASSERT_TRUE(first.ok());
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  libusb_device_handle* second = nullptr;
  ASSERT_EQ(libusb_open(list[0], &second), 0);
  libusb_free_device_list(list, 1);

  // RawHandle first already claimed interface 0 of the same adapter, so the second handle finds it
  // busy.
  EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(second, 1), LIBUSB_ERROR_NOT_FOUND);
  // Second holds no claim on interface 0, and first's interface has no alternate setting 1.
  EXPECT_EQ(libusb_set_interface_alt_setting(second, 0, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_set_interface_alt_setting(first.get(), 0, 1), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_release_interface(second, 0), LIBUSB_ERROR_NOT_FOUND);
  unsigned char byte = 0;
  int moved = 0;
  // Bulk needs a claim, so second fails; 0x03 is no endpoint, and 0x83 exists but is not bulk.
  EXPECT_EQ(libusb_bulk_transfer(second, 0x02, &byte, 1, &moved, 10), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_bulk_transfer(first.get(), 0x03, &byte, 1, &moved, 10), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_bulk_transfer(first.get(), 0x83, &byte, 1, &moved, 10),
            LIBUSB_ERROR_NOT_FOUND);  // the interrupt endpoint

  EXPECT_EQ(libusb_release_interface(first.get(), 0), 0);
  // Once first releases it, the interface is free for second.
  EXPECT_EQ(libusb_claim_interface(second, 0), 0);
  libusb_close(second);
  // Closing second drops its claim, so no interface stays claimed although first is still open.
  EXPECT_TRUE(sim.status("a").claimed_interfaces.empty());
  libusb_exit(ctx);
}

TEST_F(LibusbApi, VendorRequestsReachTheModelAndEveryTransferIsRecorded) {
  RawHandle h(1, 4);
  ASSERT_TRUE(h.ok());
  unsigned char out[3] = {7, 8, 9};
  // A vendor OUT request; the echo model hands the same three bytes back on the matching IN
  // request, as in[2] == 9 shows.
  EXPECT_EQ(libusb_control_transfer(h.get(), 0x40, 0x05, 0xE810, 0x01FF, out, 3, 1000), 3);
  unsigned char in[3] = {};
  EXPECT_EQ(libusb_control_transfer(h.get(), 0xC0, 0x05, 0xE810, 0x01FF, in, 3, 500), 3);
  EXPECT_EQ(in[2], 9);
  EXPECT_EQ(h.send(std::vector<std::uint8_t>(80, 0x11)), 0);

  const auto r = sim.records("a");
  // One record per transfer, in order: the two control transfers, then the bulk one.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, TransferKind::ControlOut);
  EXPECT_EQ(r[0].data, (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ(r[0].result, 3);
  EXPECT_EQ(r[1].kind, TransferKind::ControlIn);
  EXPECT_EQ(std::tie(r[1].request_type, r[1].request, r[1].value, r[1].index, r[1].timeout_ms),
            std::make_tuple(0xC0, 0x05, 0xE810, 0x01FF, 500u));
  EXPECT_EQ(r[1].data, (std::vector<std::uint8_t>{7, 8, 9}));
  EXPECT_EQ(r[2].kind, TransferKind::BulkOut);
  EXPECT_EQ(r[2].endpoint, 0x02);
  EXPECT_EQ(r[2].transferred, 80u);
  // No cable: the frame went nowhere but is kept.
  EXPECT_EQ(sim.take_transmitted("a"),
            std::vector<usbsim::Frame>{std::vector<std::uint8_t>(80, 0x11)});

  // record=2 keeps only the two newest records: of four transfers with values 0 to 3, values 2 and
  // 3 remain.
  ASSERT_TRUE(sim.load("adapter quiet chip=echo vid=1 pid=1 bus=2 address=2 record=2"));
  RawHandle q(2, 2);
  for (std::uint8_t v = 0; v < 4; ++v)
    libusb_control_transfer(q.get(), 0x40, 0x01, v, 0, nullptr, 0, 1000);
  const auto kept = sim.records("quiet");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].value, 2);
  EXPECT_EQ(kept[1].value, 3);
}

TEST_F(LibusbApi, FaultRulesFailTheNthTransfersOfTheirKind) {
  struct Row {
    FaultRule rule;
    std::vector<int> results;  // of five control OUT transfers
  };
  // Worked from the rows: a rule fails transfers of its kind from the Nth one (counted from the
  // rule's adding), for the given count or, with 0, all later ones. E.g. start 2, count 2 fails
  // the second and third; start 4, count 0 fails the fourth and fifth; a success result with 1
  // reports 1 byte instead of 2; a ControlIn rule leaves control OUT alone.
  const Row rows[] = {
      {{TransferKind::ControlOut, 1, 1, LIBUSB_ERROR_PIPE, 0, false},
       {LIBUSB_ERROR_PIPE, 2, 2, 2, 2}},
      {{TransferKind::ControlOut, 2, 2, LIBUSB_ERROR_IO, 0, false},
       {2, LIBUSB_ERROR_IO, LIBUSB_ERROR_IO, 2, 2}},
      {{TransferKind::ControlOut, 4, 0, LIBUSB_ERROR_TIMEOUT, 0, false},
       {2, 2, 2, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_TIMEOUT}},
      {{TransferKind::ControlOut, 3, 1, LIBUSB_SUCCESS, 1, false}, {2, 2, 1, 2, 2}},
      {{TransferKind::ControlIn, 1, 0, LIBUSB_ERROR_PIPE, 0, false}, {2, 2, 2, 2, 2}},
      {{TransferKind::ControlOut, 2, 1, LIBUSB_ERROR_TIMEOUT, 0, true},
       {2, LIBUSB_ERROR_TIMEOUT, 2, 2, 2}},
  };
  RawHandle h(1, 4);
  for (const auto& row : rows) {
    // Rows have no names, so a failure is labelled with its row's expected results.
    SCOPED_TRACE(::testing::PrintToString(row.results));
    sim.add_fault("a", row.rule);
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) {
      unsigned char data[2] = {1, 2};
      // A transfer that passes returns 2, the bytes moved.
      results.push_back(libusb_control_transfer(h.get(), 0x40, 0x01, 0, 0, data, 2, 5));
    }
    // Cleared before the next row adds its own rule, so rules never stack.
    sim.clear_faults("a");
    EXPECT_EQ(results, row.results);
  }
  // A failed transfer never reached the chip: the stored value is from the last good one.
  sim.add_fault("a", {TransferKind::ControlOut, 1, 1, LIBUSB_ERROR_PIPE, 0, false});
  unsigned char changed[2] = {5, 6};
  libusb_control_transfer(h.get(), 0x40, 0x01, 0, 0, changed, 2, 5);
  unsigned char back[2] = {};
  // The rule is for ControlOut only, so the IN passes and reads back the {1, 2} of the last write
  // that succeeded.
  EXPECT_EQ(libusb_control_transfer(h.get(), 0xC0, 0x01, 0, 0, back, 2, 5), 2);
  EXPECT_EQ(back[0], 1);
}

TEST_F(LibusbApi, BulkInBlocksUntilAFrameArrivesOrTheAdapterGoes) {
  RawHandle h(1, 4);
  std::optional<std::vector<std::uint8_t>> got;
  // The reader blocks in bulk IN until the injected frame wakes it.
  std::thread reader([&] { got = h.next_frame(0); });  // 0: no time-out at all
  sim.inject("a", std::vector<std::uint8_t>(64, 0x42));
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::uint8_t>(64, 0x42));

  int result = 0;
  std::thread blocked([&] {
    std::vector<std::uint8_t> buf(2048);
    int moved = 0;
    // receive rather than next_frame, because next_frame turns libusb's error code into none.
    result = h.receive(buf, 0, moved);
  });
  sim.unplug("a");
  blocked.join();
  EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(LibusbApi, UnpluggedMeansNoDeviceForEveryCallUntilReplugged) {
  RawHandle h(1, 4);
  unsigned char data[4] = {1, 2, 3, 4};
  // Stores {1, 2, 3, 4} in the chip, to show it gone after the replug.
  libusb_control_transfer(h.get(), 0x40, 0x01, 0, 0, data, 4, 5);
  sim.unplug("a");
  int moved = 0;
  unsigned char text[64];
  EXPECT_EQ(libusb_control_transfer(h.get(), 0x40, 0x01, 0, 0, data, 4, 5), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x02, data, 4, &moved, 5), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_release_interface(h.get(), 0), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_claim_interface(h.get(), 0), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_set_interface_alt_setting(h.get(), 0, 0), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_get_string_descriptor_ascii(h.get(), 1, text, sizeof text),
            LIBUSB_ERROR_NO_DEVICE);
  // A fresh open at the old address finds nothing while unplugged.
  EXPECT_FALSE(RawHandle(1, 4).ok());

  sim.replug("a", 9);
  // The replug at address 9 does not revive the handle opened before the unplug.
  EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x02, data, 4, &moved, 5), LIBUSB_ERROR_NO_DEVICE);
  RawHandle again(1, 9);
  ASSERT_TRUE(again.ok());
  // A fresh chip: what the old one stored is gone.
  unsigned char back[4] = {9, 9, 9, 9};
  EXPECT_EQ(libusb_control_transfer(again.get(), 0xC0, 0x01, 0, 0, back, 4, 5), 4);
  EXPECT_EQ(back[0], 0);
}

// Reloads "a" so that its third bulk OUT unplugs it and replug_ms=0 brings it back at once at the
// same address.
TEST_F(LibusbApi, ConfiguredUnplugAndReplug) {
  sim.reset();
  ASSERT_TRUE(
      sim.load("adapter a chip=echo vid=1 pid=1 bus=1 address=4 unplug=bulk_out:3 "
               "replug_ms=0"));
  RawHandle h(1, 4);
  const std::vector<std::uint8_t> frame(60, 1);
  EXPECT_EQ(h.send(frame), 0);
  EXPECT_EQ(h.send(frame), 0);
  EXPECT_EQ(h.send(frame), LIBUSB_ERROR_NO_DEVICE);
  // The old handle stays dead after the automatic replug.
  EXPECT_EQ(h.send(frame), LIBUSB_ERROR_NO_DEVICE);
  RawHandle back(1, 4);  // the enumeration brings it back
  EXPECT_TRUE(back.ok());
  EXPECT_EQ(back.send(frame), 0);
}

TEST_F(LibusbApi, ErrorNames) {
  EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_NO_DEVICE), "LIBUSB_ERROR_NO_DEVICE");
  EXPECT_STREQ(libusb_strerror(LIBUSB_ERROR_ACCESS), "Access denied (insufficient permissions)");
  // A code libusb does not know gets "**UNKNOWN**" rather than a failure.
  EXPECT_STREQ(libusb_error_name(-77), "**UNKNOWN**");
}

}  // namespace
