/*
 * Finds and drives the supported USB network adapters through libusb. enumerate opens a libusb
 * context and device list that both list_adapters and UsbDevice::open walk, filtering each device
 * by supported_chip. open then takes an adapter through opening, kernel driver detach, interface
 * choice, claim and alternate setting, with OpenHandle undoing a partial open on any early return.
 * On success the context and handle move into a UsbDevice, which frees them in release().
 * Transfers pass libusb's result through map_bulk or map_control, which turn codes into
 * DeviceError values.
 */
#include "usb_transport/device.hpp"

#include <libusb.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "quorvel_platform/decimal.hpp"
#include "quorvel_platform/log.hpp"

namespace usb_transport {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return quorvel_platform::log::target("usb_transport::device");
}

struct ContextExit {
  void operator()(libusb_context* c) const { libusb_exit(c); }
};
using Context = std::unique_ptr<libusb_context, ContextExit>;

// Passing 1 also drops libusb's reference on each listed device, so device pointers taken from the
// list are used only while the list lives.
struct ListFree {
  void operator()(libusb_device** l) const { libusb_free_device_list(l, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, ListFree>;

struct ConfigFree {
  void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

// An open handle of a failed or unfinished open: closing it releases what it claimed.
class OpenHandle {
 public:
  explicit OpenHandle(libusb_device_handle* h) : handle_(h) {}
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  ~OpenHandle() {
    if (handle_ == nullptr) return;
    if (claimed_) libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
  }
  libusb_device_handle* get() const { return handle_; }
  // Must be called right after a successful claim, so that the destructor releases the interface
  // before closing the handle.
  void claimed(int interface_number) {
    claimed_ = true;
    interface_ = interface_number;
  }
  // Hands the handle on and leaves this object empty, so its destructor neither releases nor
  // closes it.
  libusb_device_handle* release() { return std::exchange(handle_, nullptr); }

 private:
  libusb_device_handle* handle_;
  bool claimed_ = false;
  int interface_ = 0;
};

// Members are destroyed in reverse order, so the device list is freed before the context that made
// it exits.
struct ContextAndList {
  Context context;
  DeviceList list;
  std::size_t count = 0;
};

std::expected<ContextAndList, DeviceError> enumerate() {
  libusb_context* raw = nullptr;
  if (int r = libusb_init(&raw); r < 0) return std::unexpected(OpenFailed{kind_from_libusb(r)});
  // The context is owned from here on, so the early return below still calls libusb_exit.
  ContextAndList out{Context(raw), nullptr};
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(raw, &list);
  if (n < 0) return std::unexpected(OpenFailed{kind_from_libusb(static_cast<int>(n))});
  out.list.reset(list);
  out.count = static_cast<std::size_t>(n);
  return out;
}

// Decodes each lead byte to its sequence length, then rejects missing or malformed continuation
// bytes, overlong forms, values above 0x10FFFF and surrogates. Example: C3 A9 gives 0x03 << 6 |
// 0x29 = 0xE9, which is at least 0x80, so it passes; C0 80 gives 0, below 0x80, so it fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence's last byte sits at i + extra, which must still be inside the string.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest value each length may encode, indexed by the number of continuation bytes;
    // index 0 is never read because single bytes skip this check.
    static constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::expected<std::string, UsbErrorKind> read_string(libusb_device_handle* handle,
                                                     std::uint8_t index) {
  // String index 0 means the descriptor names no string, so the device is not asked.
  if (index == 0) return std::unexpected(UsbErrorKind::InvalidParam);
  unsigned char buffer[255];
  // The 255-byte buffer caps the text libusb writes; a non-negative n is the number of bytes
  // written.
  int n = libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof buffer);
  if (n < 0) return std::unexpected(kind_from_libusb(n));
  std::string text(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  // Text that is not valid UTF-8 is reported as Other rather than stored.
  if (!valid_utf8(text)) return std::unexpected(UsbErrorKind::Other);
  return text;
}

struct Choice {
  std::uint8_t interface_number;
  std::uint8_t alt_setting;
  std::uint8_t endpoint_in;
  std::uint8_t endpoint_out;
};

// The first alternate setting, in descriptor order, with both a bulk IN and a bulk OUT endpoint.
std::optional<Choice> choose_interface(const libusb_config_descriptor& config) {
  // Only the first bulk IN and the first bulk OUT endpoint of each setting are kept; the low two
  // attribute bits give the transfer type, so interrupt and isochronous endpoints are skipped.
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const libusb_interface& iface = config.interface[i];
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = iface.altsetting[a];
      std::optional<std::uint8_t> in;
      std::optional<std::uint8_t> out;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        // Bit 7 of the endpoint address is the direction, set for IN.
        if ((ep.bEndpointAddress & 0x80) != 0) {
          if (!in) in = ep.bEndpointAddress;
        } else if (!out) {
          out = ep.bEndpointAddress;
        }
      }
      if (in && out) {
        // The interface number is read from setting 0, since all alternate settings of one
        // interface carry the same number.
        return Choice{iface.altsetting[0].bInterfaceNumber, alt.bAlternateSetting, *in, *out};
      }
    }
  }
  return std::nullopt;
}

// Data that arrived before a time-out or interruption is kept: a read with r =
// LIBUSB_ERROR_TIMEOUT and transferred = 64 returns 64, while transferred = 0 returns Timeout. A
// zero-byte success returns 0, and a negative count counts as 0.
std::expected<std::size_t, DeviceError> map_bulk(int r, int transferred) {
  const auto n = static_cast<std::size_t>(transferred < 0 ? 0 : transferred);
  if (r == 0) return n;
  if ((r == LIBUSB_ERROR_TIMEOUT || r == LIBUSB_ERROR_INTERRUPTED) && n > 0) return n;
  if (r == LIBUSB_ERROR_TIMEOUT) return std::unexpected(Timeout{});
  if (r == LIBUSB_ERROR_NO_DEVICE) return std::unexpected(Disconnected{});
  return std::unexpected(TransferFailed{kind_from_libusb(r)});
}

std::expected<void, DeviceError> map_control(int r, std::size_t length) {
  if (r >= 0) {
    // A control transfer must move exactly the requested length: asking for 4 bytes and getting 2
    // yields ShortTransfer{2, 4}.
    if (static_cast<std::size_t>(r) == length) return {};
    return std::unexpected(ShortTransfer{static_cast<std::size_t>(r), length});
  }
  if (r == LIBUSB_ERROR_TIMEOUT) return std::unexpected(Timeout{});
  if (r == LIBUSB_ERROR_NO_DEVICE) return std::unexpected(Disconnected{});
  return std::unexpected(TransferFailed{kind_from_libusb(r)});
}

}  // namespace

// Linear search of SUPPORTED_ADAPTERS; the first entry with the same id pair decides.
std::optional<ChipKind> supported_chip(std::uint16_t vid, std::uint16_t pid) {
  for (const auto& a : SUPPORTED_ADAPTERS)
    if (a.vid == vid && a.pid == pid) return a.chip;
  return std::nullopt;
}

std::expected<std::vector<AdapterInfo>, DeviceError> list_adapters() {
  auto found = enumerate();
  if (!found) return std::unexpected(found.error());
  std::vector<AdapterInfo> adapters;
  for (std::size_t i = 0; i < found->count; ++i) {
    libusb_device* dev = found->list.get()[i];
    libusb_device_descriptor desc{};
    // A descriptor failure ends the whole listing, whereas open skips such a device.
    if (int r = libusb_get_device_descriptor(dev, &desc); r < 0)
      return std::unexpected(OpenFailed{kind_from_libusb(r)});
    const auto chip = supported_chip(desc.idVendor, desc.idProduct);
    if (!chip) continue;

    AdapterInfo info{{}, {}, desc.idVendor, desc.idProduct, *chip, 0, 0};
    libusb_device_handle* handle = nullptr;
    // An adapter that cannot be opened is still listed, only with empty manufacturer and product.
    if (int r = libusb_open(dev, &handle); r < 0) {
      logger()->debug("Could not open USB device {:04x}:{:04x} on bus {} addr {} for metadata: {}",
                      desc.idVendor, desc.idProduct, libusb_get_bus_number(dev),
                      libusb_get_device_address(dev), kind_from_libusb(r));
    } else {
      if (auto text = read_string(handle, desc.iManufacturer))
        info.manufacturer = std::move(*text);
      else
        logger()->debug("Could not read USB manufacturer string: {}", text.error());
      if (auto text = read_string(handle, desc.iProduct))
        info.product = std::move(*text);
      else
        logger()->debug("Could not read USB product string: {}", text.error());
      // The handle is closed right away; listing never claims an interface.
      libusb_close(handle);
    }
    info.bus = libusb_get_bus_number(dev);
    info.address = libusb_get_device_address(dev);
    adapters.push_back(std::move(info));
  }
  return adapters;
}

std::expected<UsbDevice, DeviceError> UsbDevice::open(std::optional<std::uint8_t> bus,
                                                      std::optional<std::uint8_t> address) {
  auto found = enumerate();
  if (!found) return std::unexpected(found.error());

  // Bus and address name one device. Short of both, the choice is ours, and it passes over
  // adapters that libusb cannot open: on Windows those without WinUSB, such as a dock's
  // adapter that its vendor's driver holds.
  const bool automatic = !bus || !address;
  // Set once any supported device passes the filters, which separates DeviceNotFound (none passed)
  // from NoOpenableAdapter (some passed but every open was skipped).
  bool matched = false;
  for (std::size_t i = 0; i < found->count; ++i) {
    libusb_device* dev = found->list.get()[i];
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) < 0) continue;
    const auto chip = supported_chip(desc.idVendor, desc.idProduct);
    if (!chip) continue;
    // A single filter still narrows the search, although the choice stays automatic.
    if (bus && libusb_get_bus_number(dev) != *bus) continue;
    if (address && libusb_get_device_address(dev) != *address) continue;
    matched = true;

    const std::uint8_t dev_bus = libusb_get_bus_number(dev);
    const std::uint8_t dev_address = libusb_get_device_address(dev);
    // Without a user-mode driver the operating system refuses access: say which adapter needs
    // one.
    auto failed = [&](int r) -> DeviceError {
      // LIBUSB_ERROR_ACCESS becomes DriverNotInstalled naming this adapter; every other code
      // becomes OpenFailed.
      if (r == LIBUSB_ERROR_ACCESS)
        return DriverNotInstalled{desc.idVendor, desc.idProduct, dev_bus, dev_address};
      return OpenFailed{kind_from_libusb(r)};
    };

    libusb_device_handle* raw_handle = nullptr;
    if (int r = libusb_open(dev, &raw_handle); r < 0) {
      // Only this open step is skipped in automatic mode; each later failure below returns at
      // once, even when more adapters remain.
      if (!automatic) return std::unexpected(failed(r));
      logger()->debug(
          "Could not open USB device {:04x}:{:04x} on bus {} addr {}: {}; trying the "
          "next one",
          desc.idVendor, desc.idProduct, dev_bus, dev_address, kind_from_libusb(r));
      continue;
    }
    // From here any return closes the handle, and also releases the interface once it has been
    // claimed.
    OpenHandle handle(raw_handle);
#ifndef _WIN32
    // The kernel's own network driver usually holds these adapters; Windows users bind WinUSB.
    if (int r = libusb_set_auto_detach_kernel_driver(handle.get(), 1);
        r < 0 && r != LIBUSB_ERROR_NOT_SUPPORTED)
      return std::unexpected(failed(r));
#endif

    libusb_config_descriptor* raw_config = nullptr;
    if (int r = libusb_get_active_config_descriptor(dev, &raw_config); r < 0)
      return std::unexpected(failed(r));
    // Holds the descriptor until this iteration ends; choose_interface copies the numbers it needs
    // into Choice.
    const ConfigDescriptor config(raw_config);
    const auto choice = choose_interface(*config);
    if (!choice) return std::unexpected(NoInterface{});

    if (int r = libusb_claim_interface(handle.get(), choice->interface_number); r < 0)
      return std::unexpected(failed(r));
    // Recorded only after the claim succeeds, so a failed claim is never released.
    handle.claimed(choice->interface_number);
    if (int r = libusb_set_interface_alt_setting(handle.get(), choice->interface_number,
                                                 choice->alt_setting);
        r < 0)
      return std::unexpected(failed(r));

    logger()->info("Opened USB device on bus {} addr {}, interface {}", libusb_get_bus_number(dev),
                   libusb_get_device_address(dev), choice->interface_number);
    // Both releases hand ownership to the device, so neither found nor handle frees them on
    // return; the device list is still freed with found.
    UsbDevice device(found->context.release(), handle.release(), *chip, choice->endpoint_in,
                     choice->endpoint_out, choice->interface_number);
    return device;
  }
  // Reached when no candidate matched, or when automatic mode skipped every match.
  if (!matched) return std::unexpected(DeviceNotFound{bus, address});
  return std::unexpected(NoOpenableAdapter{});
}

// Only open builds a device, and only after a successful claim, so claimed_ starts true.
UsbDevice::UsbDevice(libusb_context* context, libusb_device_handle* handle, ChipKind chip,
                     std::uint8_t endpoint_in, std::uint8_t endpoint_out,
                     std::uint8_t interface_number)
    : context_(context),
      handle_(handle),
      chip_(chip),
      endpoint_in_(endpoint_in),
      endpoint_out_(endpoint_out),
      interface_(interface_number),
      claimed_(true) {}

// Nulling the source's pointers and claimed_ leaves it holding nothing, so its destructor does no
// work.
UsbDevice::UsbDevice(UsbDevice&& other) noexcept
    : transfer_timeout_(other.transfer_timeout_),
      context_(std::exchange(other.context_, nullptr)),
      handle_(std::exchange(other.handle_, nullptr)),
      chip_(other.chip_),
      endpoint_in_(other.endpoint_in_),
      endpoint_out_(other.endpoint_out_),
      interface_(other.interface_),
      claimed_(std::exchange(other.claimed_, false)) {}

UsbDevice& UsbDevice::operator=(UsbDevice&& other) noexcept {
  if (this != &other) {
    // The current adapter is freed first, so the object being assigned to does not keep its old
    // handle or context open.
    release();
    transfer_timeout_ = other.transfer_timeout_;
    context_ = std::exchange(other.context_, nullptr);
    handle_ = std::exchange(other.handle_, nullptr);
    chip_ = other.chip_;
    endpoint_in_ = other.endpoint_in_;
    endpoint_out_ = other.endpoint_out_;
    interface_ = other.interface_;
    claimed_ = std::exchange(other.claimed_, false);
  }
  return *this;
}

UsbDevice::~UsbDevice() {
  release();
}

// Order matters: the interface is released before the handle closes, and the handle closes before
// the context it belongs to exits. Each pointer is nulled, so a second call does nothing.
void UsbDevice::release() noexcept {
  if (handle_ != nullptr) {
    if (claimed_) {
      if (int r = libusb_release_interface(handle_, interface_); r < 0) {
        logger()->debug("Failed to release USB interface {} during cleanup: {}", interface_,
                        kind_from_libusb(r));
        // The handle still counts the interface as claimed and releases it once more on close.
        libusb_release_interface(handle_, interface_);
      }
      claimed_ = false;
    }
    libusb_close(std::exchange(handle_, nullptr));
  }
  if (context_ != nullptr) libusb_exit(std::exchange(context_, nullptr));
}

std::expected<std::size_t, DeviceError> UsbDevice::write_bulk(std::span<const std::uint8_t> data) {
  int transferred = 0;
  // libusb's transfer call takes a non-const buffer; for an OUT endpoint it only reads it. Writes
  // wait up to transfer_timeout_, 1000 ms.
  const int r = libusb_bulk_transfer(handle_, endpoint_out_, const_cast<std::uint8_t*>(data.data()),
                                     static_cast<int>(data.size()), &transferred,
                                     libusb_timeout_ms(transfer_timeout_));
  return map_bulk(r, transferred);
}

std::expected<std::size_t, DeviceError> UsbDevice::read_bulk(std::span<std::uint8_t> buffer) {
  int transferred = 0;
  // Reads use the short poll time-out instead, so a quiet link returns Timeout after about 2 ms by
  // default.
  const int r =
      libusb_bulk_transfer(handle_, endpoint_in_, buffer.data(), static_cast<int>(buffer.size()),
                           &transferred, libusb_timeout_ms(poll_timeout()));
  return map_bulk(r, transferred);
}

std::expected<void, DeviceError> UsbDevice::control_out(std::uint8_t request_type,
                                                        std::uint8_t request, std::uint16_t value,
                                                        std::uint16_t index,
                                                        std::span<const std::uint8_t> data) {
  // Bit 7 of request_type gives the direction, so an IN request is refused here. The length must
  // fit the 16-bit wLength field: a 65536-byte span returns InvalidParam without any transfer.
  if ((request_type & LIBUSB_ENDPOINT_IN) != 0 || data.size() > 0xFFFF)
    return std::unexpected(TransferFailed{UsbErrorKind::InvalidParam});
  const int r = libusb_control_transfer(
      handle_, request_type, request, value, index, const_cast<std::uint8_t*>(data.data()),
      static_cast<std::uint16_t>(data.size()), libusb_timeout_ms(transfer_timeout_));
  return map_control(r, data.size());
}

std::expected<void, DeviceError> UsbDevice::control_in(std::uint8_t request_type,
                                                       std::uint8_t request, std::uint16_t value,
                                                       std::uint16_t index,
                                                       std::span<std::uint8_t> buffer) {
  // The mirror check: request_type must have the IN bit set.
  if ((request_type & LIBUSB_ENDPOINT_IN) == 0 || buffer.size() > 0xFFFF)
    return std::unexpected(TransferFailed{UsbErrorKind::InvalidParam});
  const int r = libusb_control_transfer(handle_, request_type, request, value, index, buffer.data(),
                                        static_cast<std::uint16_t>(buffer.size()),
                                        libusb_timeout_ms(transfer_timeout_));
  return map_control(r, buffer.size());
}

// Examples: null, "0" or text that parse_unsigned rejects give 2 ms; "50" gives 50 ms;
// "5000000000" is clamped to 4294967295 ms.
std::chrono::milliseconds parse_poll_timeout(const char* value) {
  if (value == nullptr) return DEFAULT_POLL_TIMEOUT;
  const auto ms = quorvel_platform::parse_unsigned(value);
  if (!ms || *ms == 0) return DEFAULT_POLL_TIMEOUT;
  // libusb cannot wait longer; beyond this its 32-bit time-out would wrap, 0 meaning forever.
  if (*ms > static_cast<std::uint64_t>(MAX_LIBUSB_TIMEOUT.count())) return MAX_LIBUSB_TIMEOUT;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

std::chrono::milliseconds poll_timeout() {
  // A function-local static is set on the first call only, so later changes to the variable are
  // ignored.
  static const std::chrono::milliseconds value =
      parse_poll_timeout(std::getenv("QUORVEL_POLL_TIMEOUT_MS"));
  return value;
}

// Truncates to whole milliseconds, then clamps into 1 .. MAX_LIBUSB_TIMEOUT. Example: 2500000 ns
// gives 0 whole seconds and 2500000 / 1000000 = 2 ms; 500000 ns gives 0, which is raised to 1;
// zero also gives 1.
unsigned int libusb_timeout_ms(std::chrono::nanoseconds timeout) {
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto ms = whole_seconds.count() * 1000 + (timeout - whole_seconds).count() / 1'000'000;
  if (ms < 1) return 1;
  if (ms > MAX_LIBUSB_TIMEOUT.count()) return static_cast<unsigned int>(MAX_LIBUSB_TIMEOUT.count());
  return static_cast<unsigned int>(ms);
}

}  // namespace usb_transport
