// The configuration text of QUORVEL_USBSIM, loaded through Sim::load and from the environment.
#include <libusb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "raw_handle.hpp"
#include "usbsim/sim.hpp"

namespace {

using usbsim::Sim;
using usbsim_test::RawHandle;

// Resets the shared Sim before and after each test, so adapters loaded by one test never reach the
// next.
class Config : public ::testing::Test {
 protected:
  void SetUp() override { sim.reset(); }
  void TearDown() override { sim.reset(); }
  Sim& sim = Sim::instance();
};

// Looks up a device by bus and address in a fresh libusb context; if none matches, the descriptor
// stays zeroed, and a later match overwrites an earlier one.
libusb_device_descriptor descriptor_at(std::uint8_t bus, std::uint8_t address) {
  libusb_device_descriptor d{};
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i)
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
      libusb_get_device_descriptor(list[i], &d);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return d;
}

TEST_F(Config, AdaptersCablesAndFaults) {
  // Statements end at a newline or ';', '#' starts a comment, quoted text keeps backslash-escaped
  // quotes, @none leaves a string unset, and a layout puts '|' between interfaces, '/' between alt
  // settings and ',' between endpoints.
  ASSERT_TRUE(sim.load(R"(# two adapters on one cable
adapter a chip=echo vid=0x0bda pid=0x8153 bus=2 product="USB \"10/100\" LAN" manufacturer=@none
adapter b chip=echo vid=2989 pid=0x772b bus=2 claim=ACCESS   # decimal vid
cable a b rate=1000 loss=0 seed=9; fault a kind=control_out nth=2 status=PIPE count=0
adapter c chip=none vid=0x0bda pid=0x8151 layout=0:/82b,01b|1:83i
)"));
  // Addresses left out are given per bus from 2: a and b on bus 2 get 2 and 3, and c, with no bus,
  // lands on bus 1 address 2.
  const auto a = sim.status("a");
  EXPECT_EQ(std::tie(a.bus, a.address), std::make_tuple(2, 2));
  EXPECT_TRUE(a.carrier);
  EXPECT_EQ(sim.status("b").address, 3);
  EXPECT_EQ(sim.status("c").bus, 1);
  EXPECT_EQ(sim.status("c").address, 2);

  const auto d = descriptor_at(2, 2);
  EXPECT_EQ(d.idVendor, 0x0BDA);
  EXPECT_EQ(d.iManufacturer, 0);
  EXPECT_EQ(descriptor_at(2, 3).idVendor, 2989);

  RawHandle h(2, 2);
  ASSERT_TRUE(h.ok());
  unsigned char text[64];
  // Index 2 is the product string, with its escaped quotes kept.
  ASSERT_GT(libusb_get_string_descriptor_ascii(h.get(), 2, text, sizeof text), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "USB \"10/100\" LAN");
  unsigned char byte = 1;
  // 0x40 is a vendor request from host to device; with nth=2 and count=0, the first passes and the
  // second and third fail with PIPE.
  EXPECT_EQ(libusb_control_transfer(h.get(), 0x40, 1, 0, 0, &byte, 1, 5), 1);
  EXPECT_EQ(libusb_control_transfer(h.get(), 0x40, 1, 0, 0, &byte, 1, 5), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_control_transfer(h.get(), 0x40, 1, 0, 0, &byte, 1, 5), LIBUSB_ERROR_PIPE);
  // claim=ACCESS makes claiming b's interface fail, so the handle is not usable.
  EXPECT_FALSE(RawHandle(2, 3).ok());  // claim refused

  // The device without a model stalls vendor requests; its layout is as written.
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  libusb_get_device_list(ctx, &list);
  libusb_config_descriptor* config = nullptr;
  // Relies on the device list following declaration order, so index 2 is adapter c.
  ASSERT_EQ(libusb_get_active_config_descriptor(list[2], &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 2);
  ASSERT_EQ(config->interface[0].num_altsetting, 2);
  EXPECT_EQ(config->interface[0].altsetting[0].bNumEndpoints, 0);
  // Alt setting 1 holds the endpoints of '82b,01b'; alt 0, before the '/', has none.
  EXPECT_EQ(config->interface[0].altsetting[1].endpoint[0].bEndpointAddress, 0x82);
  EXPECT_EQ(config->interface[0].altsetting[1].endpoint[1].bEndpointAddress, 0x01);
  // '83i' is an interrupt endpoint, bmAttributes 3.
  EXPECT_EQ(config->interface[1].altsetting[0].endpoint[0].bmAttributes, 3);
  libusb_free_config_descriptor(config);
  libusb_device_handle* c = nullptr;
  ASSERT_EQ(libusb_open(list[2], &c), 0);
  EXPECT_EQ(libusb_control_transfer(c, 0xC0, 1, 0, 0, &byte, 1, 5), LIBUSB_ERROR_PIPE);
  libusb_close(c);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
}

// A string that names a file is read as a file of statements; the file is removed afterwards.
TEST_F(Config, AFileNameLoadsTheFile) {
  const auto path = std::filesystem::temp_directory_path() / "usbsim_config_test.conf";
  std::ofstream(path) << "adapter f chip=echo vid=1 pid=2 bus=5 address=6\n";
  ASSERT_TRUE(sim.load(path.string()));
  EXPECT_EQ(sim.status("f").address, 6);
  std::filesystem::remove(path);
}

TEST_F(Config, MistakesAreReportedWithTheirStatement) {
  struct Row {
    const char* text;
    const char* error;
  };
  // Statement numbers count from 1 across newlines and ';' alike; the unterminated quote's message
  // carries no statement number.
  const Row rows[] = {
      {"adapter", "statement 1: adapter needs a name"},
      {"adapter a chip=echo", "statement 1: adapter 'a' needs vid and pid"},
      {"adapter a chip=nosuch vid=1 pid=1",
       "statement 1: adapter 'a': unknown chip model 'nosuch'"},
      {"adapter a chip=echo vid=1 pid=1; adapter a chip=echo vid=1 pid=1",
       "statement 2: adapter 'a' exists already"},
      {"adapter a chip=echo vid=1 pid=1 bus=1 address=2\nadapter b chip=echo vid=1 pid=1 address=2",
       "statement 2: adapter 'b': bus 1 address 2 is taken by 'a'"},
      {"adapter a chip=echo vid=0x10000 pid=1",
       "statement 1: vid: '0x10000' is not a number in range"},
      {"adapter a chip=echo vid=1 pid=-1", "statement 1: pid: '-1' is not a number in range"},
      {"adapter a chip=echo vid=1 pid=1 open=SOMETIMES",
       "statement 1: open: 'SOMETIMES' is not a libusb error (IO, ACCESS, PIPE, ...)"},
      {"adapter a chip=echo vid=1 pid=1 layout=0:81x",
       "statement 1: layout: endpoint '81x' is not hex address + b, i, s or c"},
      {"adapter a chip=echo vid=1 pid=1 colour=red",
       "statement 1: adapter: unknown setting 'colour'"},
      {"adapter a chip=echo vid=1 pid=1 unplug=bulk_out", "statement 1: unplug: give kind:nth"},
      {"adapter a product=\"open", "unterminated quoted text"},
      {"cable a b", "statement 1: cable: no adapter named 'a'"},
      {"adapter a chip=echo vid=1 pid=1\ncable a b", "statement 2: cable: no adapter named 'b'"},
      {"adapter a chip=echo vid=1 pid=1\ncable a loss=0.1",
       "statement 2: cable: one adapter needs udp= and peer="},
      {"adapter a chip=echo vid=1 pid=1\ncable a udp=40001 peer=/tmp/b.sock",
       "statement 2: peer: '/tmp/b.sock' is not a number in range"},
      {"adapter a chip=echo vid=1 pid=1\ncable a udp=40001 peer=40001",
       "statement 2: udp= and peer= must be two different ports from 1 to 65535"},
      {"adapter a chip=echo vid=1 pid=1\ncable a udp=40001 socket=/tmp/a.sock peer=40002",
       "statement 2: cable: unknown setting 'socket'"},
      {"adapter a chip=echo vid=1 pid=1\nadapter b chip=echo vid=1 pid=1\ncable a b loss=1.5",
       "statement 3: loss: '1.5' is not a probability from 0 to 1"},
      {"adapter a chip=echo vid=1 pid=1\nadapter b chip=echo vid=1 pid=1\ncable a b\ncable b a",
       "statement 4: adapter 'b' has a cable already"},
      {"adapter a chip=echo vid=1 pid=1\nfault a nth=2", "statement 2: fault: kind= is required"},
      {"adapter a chip=echo vid=1 pid=1\nfault a kind=bulk_sideways",
       "statement 2: 'bulk_sideways' is not control_out, control_in, bulk_out or bulk_in"},
      {"/no/such/file.conf",
       "statement 1: unknown statement '/no/such/file.conf' (and no file "
       "of that name)"},
  };
  // Each row starts from a reset, so only its own text is loaded.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    sim.reset();
    auto loaded = sim.load(row.text);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), row.error);
  }
}

// Run by their own ctest entries, with QUORVEL_USBSIM (and QUORVEL_USBSIM_LOG) set.
TEST(EnvConfig, TheEnvironmentConfiguresTheProcessAndAsksForTheLog) {
  const char* log = std::getenv("QUORVEL_USBSIM_LOG");
  if (std::getenv("QUORVEL_USBSIM") == nullptr || log == nullptr)
    GTEST_SKIP() << "needs QUORVEL_USBSIM and QUORVEL_USBSIM_LOG";
  // The simulator opens its log at its first use, which is below.
  std::filesystem::remove(log);
  // Opened after the old log was removed, so what is read below is only this run's output.
  RawHandle h(4, 9);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(descriptor_at(4, 9).idProduct, 0x8152);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The environment's configuration names adapter envx, an echo chip 0bda:8152 on bus 4 address 9.
  EXPECT_NE(text.find("usbsim: adapter envx: echo 0bda:8152 on bus 4 address 9"),
            std::string::npos);
  EXPECT_NE(text.find("usbsim: adapter envx: claimed interface 0"), std::string::npos);
}

TEST(EnvConfig, ABrokenConfigurationFailsEveryInit) {
  const char* config_text = std::getenv("QUORVEL_USBSIM");
  // Needs exactly the text 'adapter', a statement with no name, which the loader rejects.
  if (config_text == nullptr || std::string(config_text) != "adapter")
    GTEST_SKIP() << "needs QUORVEL_USBSIM=adapter";
  libusb_context* ctx = nullptr;
  // The broken configuration makes libusb_init itself fail with LIBUSB_ERROR_OTHER.
  EXPECT_EQ(libusb_init(&ctx), LIBUSB_ERROR_OTHER);
}

}  // namespace
