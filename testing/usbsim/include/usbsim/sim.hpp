#pragma once
// The in-process control of the adapter simulator: the simulated adapters behind the libusb
// entry points of libusbsim.so, the cables between them, injected faults, and the record of
// every transfer. Tests in the same process as the code under test drive it through Sim.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "usbsim/chip_model.hpp"

namespace usbsim {

using Clock = std::chrono::steady_clock;

enum class TransferKind : std::uint8_t { ControlOut, ControlIn, BulkOut, BulkIn };

// One transfer as the adapter saw it (libusb_control_transfer / libusb_bulk_transfer).
struct TransferRecord {
  TransferKind kind = TransferKind::ControlOut;
  std::uint8_t request_type = 0;  // control transfers
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint8_t endpoint = 0;         // bulk transfers
  std::size_t length = 0;            // the length the caller asked for
  std::vector<std::uint8_t> data{};  // OUT: the bytes given; IN: the bytes returned
  int result = 0;                    // libusb's return value
  std::size_t transferred = 0;       // bytes moved
  unsigned int timeout_ms = 0;
};

// A string descriptor of an adapter: a text, absent (its index in the device descriptor is 0),
// or present but failing to read with a libusb error.
struct UsbString {
  std::optional<std::string> text;
  int error = 0;

  UsbString(const char* t) : text(t) {}             // NOLINT: a text is the usual case
  UsbString(std::string t) : text(std::move(t)) {}  // NOLINT
  static UsbString absent() { return UsbString(std::nullopt, 0); }
  static UsbString failing(int libusb_error) { return UsbString(std::nullopt, libusb_error); }

 private:
  UsbString(std::optional<std::string> t, int e) : text(std::move(t)), error(e) {}
};

struct EndpointDesc {
  std::uint8_t address;     // bit 7 set: IN
  std::uint8_t attributes;  // low two bits: 0 control, 1 isochronous, 2 bulk, 3 interrupt
};
struct AltSettingDesc {
  std::vector<EndpointDesc> endpoints{};
};
struct InterfaceDesc {
  std::uint8_t number;
  std::vector<AltSettingDesc> alt_settings{};  // alternate setting i has bAlternateSetting i
};

// Interface 0, one alternate setting: bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83.
std::vector<InterfaceDesc> default_interfaces();

struct AdapterConfig {
  std::string name{};     // how the API, cables and faults name the adapter
  std::string chip{};     // a registered chip model; empty: a device that answers no vendor request
  std::uint16_t vid = 0;  // 0: the chip's usual id (rtl8152, rtl8153, ax88772[abc])
  std::uint16_t pid = 0;
  std::uint8_t bus = 1;
  std::uint8_t address = 0;  // 0: the next free address on the bus, from 2
  UsbString manufacturer = "usbsim";
  UsbString product = "usbsim adapter";
  std::vector<InterfaceDesc> interfaces{};  // empty: default_interfaces()
  ModelParams params{};                     // handed to the chip model's factory
  // libusb results of the open path; 0 is success.
  int descriptor_result = 0;          // libusb_get_device_descriptor
  int open_result = 0;                // libusb_open
  int config_result = 0;              // libusb_get_active_config_descriptor
  int claim_result = 0;               // libusb_claim_interface
  int alt_setting_result = 0;         // libusb_set_interface_alt_setting
  int release_result = 0;             // libusb_release_interface
  int auto_detach_result = 0;         // libusb_set_auto_detach_kernel_driver
  bool link_without_cable = false;    // carrier up although no cable is connected
  std::size_t rx_queue_frames = 512;  // frames the chip holds for the host before dropping
  std::size_t record_limit = 1024;    // transfer records kept (the latest); 0: none
};

// Makes the nth transfer of a kind (counted from when the rule is added, from 1) and the
// count-1 following ones fail without reaching the chip model.
struct FaultRule {
  TransferKind kind = TransferKind::BulkIn;
  std::uint64_t nth = 1;
  std::uint64_t count = 1;      // 0: every one from the nth on
  int status = -1;              // libusb result (LIBUSB_ERROR_IO); 0 with `transferred` is short
  std::size_t transferred = 0;  // bytes reported moved (IN data zero-filled)
  bool wait = false;            // take the transfer's whole time-out first
};

// Faults of the frames leaving one adapter onto its cable; each is a probability per frame.
struct LineFaults {
  double loss = 0;
  double corrupt = 0;    // one bit flipped
  double duplicate = 0;  // delivered twice
  double reorder = 0;    // held back by reorder_delay, so later frames overtake it
  std::chrono::microseconds reorder_delay{500};
  std::uint64_t seed = 1;
};

struct CableConfig {
  std::uint64_t rate_bps = 100'000'000;  // line rate; 0: no cap
  LineFaults faults{};                   // for both directions, each with its own generator
  std::size_t tx_buffer_bytes = 65536;   // wire backlog beyond which a bulk OUT waits
  bool link = true;
};

// What happened to the frames leaving one adapter (and to those lost on their way to it).
struct LineStats {
  std::uint64_t frames_sent = 0;  // handed to the wire by the chip
  std::uint64_t bytes_sent = 0;
  std::uint64_t lost = 0;
  std::uint64_t corrupted = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t dropped_link_down = 0;
  // Frames for a peer process that had ended or pulled its cable (its port was free).
  std::uint64_t dropped_peer_gone = 0;
  // Frames to or from this end that no fault, link drop, unplug or gone peer accounts for:
  // lost between the processes, refused by the socket, or arriving at a full chip queue. A
  // lossless cable keeps this at 0.
  std::uint64_t dropped_unexplained = 0;
  std::uint64_t wire_bits = 0;       // bits on the wire, preamble and gap included
  Clock::time_point wire_free_at{};  // when the wire finishes what it was given
};

struct AdapterStatus {
  bool plugged = false;
  bool carrier = false;
  int open_handles = 0;
  std::vector<int> claimed_interfaces{};
  std::vector<std::pair<int, int>> alt_settings{};  // (interface, alternate setting) selected
  bool auto_detach = false;  // libusb_set_auto_detach_kernel_driver(handle, 1) was called
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::uint64_t rx_dropped = 0;  // arrived while the queue was full or the receiver off
  std::size_t rx_waiting = 0;    // frames arrived or on their way, not yet read by the host
};

// Naming an adapter that does not exist aborts with a message: it is a mistake in the test.
class Sim {
 public:
  // The one simulator of the process; on first use it loads QUORVEL_USBSIM.
  static Sim& instance();

  // Removes every adapter and cable (the environment's configuration too).
  void reset();
  // Adds what a configuration text or file describes (README.md gives the syntax).
  std::expected<void, std::string> load(const std::string& config_or_path);

  std::expected<void, std::string> add_adapter(AdapterConfig config);
  void remove_adapter(const std::string& name);
  // Gone from enumeration; every call on its handles fails with LIBUSB_ERROR_NO_DEVICE.
  void unplug(const std::string& name);
  // Back, with a fresh chip model, optionally at another address; old handles stay dead.
  void replug(const std::string& name, std::optional<std::uint8_t> address = std::nullopt);

  std::expected<void, std::string> connect(const std::string& a, const std::string& b,
                                           CableConfig config = {});
  // A cable to another process: UDP datagrams on 127.0.0.1, received on `own_port`, sent to
  // `peer_port`; the other process connects its adapter with the two ports swapped. A Linux
  // process and a Windows one under Wine share such a cable alike.
  std::expected<void, std::string> connect_udp(const std::string& a, std::uint16_t own_port,
                                               std::uint16_t peer_port, CableConfig config = {});
  // Two different loopback ports that were free a moment ago, for the two ends of such a cable.
  static std::pair<std::uint16_t, std::uint16_t> free_udp_ports();
  void disconnect(const std::string& a);
  // Carrier of the cable at `a` (both ends), or of a cable-less adapter.
  void set_link(const std::string& a, bool up);
  // Waits until the adapter's carrier is `up` (a change from another process comes on a socket
  // thread); false when `timeout` passed first.
  bool wait_carrier(const std::string& a, bool up, std::chrono::milliseconds timeout);
  void set_line_faults(const std::string& a, const LineFaults& faults);
  LineStats line_stats(const std::string& a) const;

  void add_fault(const std::string& a, const FaultRule& rule);
  void clear_faults(const std::string& a);

  std::vector<TransferRecord> records(const std::string& a) const;
  void clear_records(const std::string& a);
  // A frame that arrives at `a` from the wire now.
  void inject(const std::string& a, Frame frame);
  // Frames `a` put on the wire while it had no cable (the latest 4096), taken out.
  std::vector<Frame> take_transmitted(const std::string& a);

  AdapterStatus status(const std::string& a) const;
  int open_contexts() const;
  // Runs `fn` on the adapter's chip model under the simulator's lock.
  void with_model(const std::string& a, const std::function<void(ChipModel&)>& fn);

  // The clock of the cable's pacing and delivery times; empty: steady_clock. Time-outs of
  // transfers always run on steady_clock.
  void set_clock(std::function<Clock::time_point()> clock);

 private:
  Sim() = default;
};

}  // namespace usbsim
