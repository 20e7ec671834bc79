// libusb's synchronous API over the simulated adapters, with libusb's own signatures, so that
// unmodified programs run on it with LD_PRELOAD.
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "core.hpp"

using usbsim::Clock;
using usbsim::FaultRule;
using usbsim::TransferKind;
using usbsim::TransferRecord;
using usbsim::core::Adapter;
using usbsim::core::Core;

// Holds nothing. Contexts are only counted in Core::contexts, and the device calls below never
// look at which context they are given.
struct libusb_context {
  int unused = 0;
};

// A snapshot taken when the device list is built. The shared adapter keeps the device usable after
// the adapter leaves the core's list. Core::alive compares `generation` with the adapter's current
// one, so a device listed under an older generation reports LIBUSB_ERROR_NO_DEVICE. `refs` starts
// at 1 for the list, each open handle adds one, and the last unref deletes the device.
struct libusb_device {
  std::shared_ptr<Adapter> adapter;
  std::uint64_t generation;
  int refs;
  std::uint8_t bus;
  std::uint8_t address;
};

// `claimed` holds the interface numbers taken through this handle. The adapter's `claims` map
// records the same thing from the other side, and the calls below update the two together.
struct libusb_device_handle {
  libusb_device* device;
  std::set<int> claimed;
};

namespace {

// libusb_exit treats this address the same as a null context: both mean the shared default
// context.
libusb_context g_default_context;
// Counts unmatched libusb_init(NULL) calls. Together they count as a single entry in
// Core::contexts, added by the first call and removed by the last exit.
int g_default_refs = 0;
// Keeps each ConfigBlock alive, keyed by the descriptor address handed to the caller, until
// libusb_free_config_descriptor erases it. Releasing the shared_ptr frees every array the
// descriptor points into.
std::map<const libusb_config_descriptor*, std::shared_ptr<void>> g_configs;

Core& core() {
  return Core::get();
}

// Must be called with `mu` held. The device is deleted when its last reference goes, whether that
// reference came from the list or from an open handle.
void unref_locked(libusb_device* dev) {
  if (--dev->refs == 0) delete dev;
}

// A handle counts as live only while its adapter is plugged, not removed, and still on the
// generation its device was listed under.
bool alive(const libusb_device_handle* h) {
  return core().alive(*h->device->adapter, h->device->generation);
}

const usbsim::InterfaceDesc* find_interface(const Adapter& a, int number) {
  for (const auto& i : a.config.interfaces)
    if (i.number == number) return &i;
  return nullptr;
}

// Whether `endpoint` is a bulk endpoint of the selected alternate setting of an interface
// that this handle has claimed.
bool bulk_endpoint_usable(const Adapter& a, const libusb_device_handle* h, unsigned char endpoint) {
  // Only interfaces claimed through this handle are searched, so an endpoint of an unclaimed
  // interface, or one claimed by another handle, gives false. An interface with no entry in
  // `alt_settings` counts as setting 0, and a setting past the end matches nothing. The low two
  // bits of the attributes are the transfer type.
  for (int number : h->claimed) {
    const auto* iface = find_interface(a, number);
    if (iface == nullptr) continue;
    const auto alt_it = a.alt_settings.find(number);
    const std::size_t alt = alt_it == a.alt_settings.end() ? 0 : alt_it->second;
    if (alt >= iface->alt_settings.size()) continue;
    for (const auto& ep : iface->alt_settings[alt].endpoints)
      if (ep.address == endpoint && (ep.attributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK)
        return true;
  }
  return false;
}

// A fault rule's outcome: optionally the whole time-out first, then its status and byte count.
int apply_fault(Adapter& a, std::uint64_t generation, FaultRule rule,
                std::unique_lock<std::mutex>& lock, unsigned int timeout_ms, bool in,
                unsigned char* data, std::size_t length, std::size_t& transferred) {
  // With `wait` set, the transfer uses up its whole time-out first and returns
  // LIBUSB_ERROR_NO_DEVICE if the adapter goes away meanwhile. A time-out of 0 skips this wait
  // instead of waiting for ever. The rule is taken by value, so nothing here depends on the
  // adapter's fault list during the wait.
  if (rule.wait && timeout_ms > 0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline && core().alive(a, generation)) core().wait(a, lock, deadline);
    if (!core().alive(a, generation)) return LIBUSB_ERROR_NO_DEVICE;
  }
  // The faked byte count is capped at the buffer. For an IN transfer those bytes are zeroed, so
  // the caller never reads old buffer contents as received data.
  transferred = std::min(rule.transferred, length);
  if (in && transferred > 0) std::memset(data, 0, transferred);
  return rule.status;
}

std::vector<std::uint8_t> string_bytes_utf16(const std::string& text) {
  // The result is a raw string descriptor: a length byte, a type byte, then UTF-16LE code units.
  std::vector<std::uint8_t> out{0, LIBUSB_DT_STRING};
  // Stops before the descriptor would pass 254 bytes, so at most 126 code units are kept and the
  // total always fits the one-byte length.
  for (std::size_t i = 0; i < text.size() && out.size() + 2 <= 254;) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // The lead byte sets the sequence length. Any other byte, including a stray continuation byte,
    // is taken as a code point on its own. A sequence cut off at the end of the text keeps only
    // the bits read so far.
    if (c >= 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      len = 2;
    }
    // Worked example with "é" (C3 A9): cp starts as 0x03, then (0x03 << 6) | 0x29 gives 0xE9. The
    // whole string "Hé" becomes {6, 3, 0x48, 0, 0xE9, 0}.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    // Code points beyond the 16-bit range are replaced by U+FFFD rather than encoded as surrogate
    // pairs.
    if (cp > 0xFFFF) cp = 0xFFFD;
    out.push_back(static_cast<std::uint8_t>(cp & 0xFF));
    out.push_back(static_cast<std::uint8_t>(cp >> 8));
  }
  out[0] = static_cast<std::uint8_t>(out.size());
  return out;
}

// Only indices 1 and 2 exist. A string with an error code is still returned, so that a request for
// it fails with that code instead of LIBUSB_ERROR_PIPE.
const usbsim::UsbString* string_at(const Adapter& a, unsigned index) {
  if (index == 1 && (a.config.manufacturer.text || a.config.manufacturer.error < 0))
    return &a.config.manufacturer;
  if (index == 2 && (a.config.product.text || a.config.product.error < 0)) return &a.config.product;
  return nullptr;
}

// Fixed USB 2.0 values, with a 64-byte control endpoint and one configuration. Only the vendor and
// product IDs and the presence of the two strings come from the adapter's configuration.
libusb_device_descriptor device_descriptor(const Adapter& a) {
  libusb_device_descriptor d{};
  d.bLength = LIBUSB_DT_DEVICE_SIZE;
  d.bDescriptorType = LIBUSB_DT_DEVICE;
  d.bcdUSB = 0x0200;
  d.bMaxPacketSize0 = 64;
  d.idVendor = a.config.vid;
  d.idProduct = a.config.pid;
  d.bcdDevice = 0x3000;
  d.iManufacturer = string_at(a, 1) != nullptr ? 1 : 0;
  d.iProduct = string_at(a, 2) != nullptr ? 2 : 0;
  d.iSerialNumber = 0;
  d.bNumConfigurations = 1;
  return d;
}

// Standard requests the core answers itself: the device and string descriptors.
int standard_request(const Adapter& a, std::uint8_t request_type, std::uint8_t request,
                     std::uint16_t value, unsigned char* data, std::uint16_t length) {
  // Only GET_DESCRIPTOR with request_type exactly LIBUSB_ENDPOINT_IN is answered here (standard,
  // device recipient). Any other request stalls with LIBUSB_ERROR_PIPE.
  if (request_type != LIBUSB_ENDPOINT_IN || request != LIBUSB_REQUEST_GET_DESCRIPTOR)
    return LIBUSB_ERROR_PIPE;
  std::vector<std::uint8_t> bytes;
  const unsigned type = value >> 8;
  const unsigned desc_index = value & 0xFF;
  if (type == LIBUSB_DT_DEVICE) {
    const auto d = device_descriptor(a);
    // The 18-byte device descriptor in wire order, with multi-byte fields little-endian. The three
    // zeros are device class, subclass and protocol.
    const std::uint8_t raw[18] = {d.bLength,
                                  d.bDescriptorType,
                                  static_cast<std::uint8_t>(d.bcdUSB),
                                  static_cast<std::uint8_t>(d.bcdUSB >> 8),
                                  0,
                                  0,
                                  0,
                                  d.bMaxPacketSize0,
                                  static_cast<std::uint8_t>(d.idVendor),
                                  static_cast<std::uint8_t>(d.idVendor >> 8),
                                  static_cast<std::uint8_t>(d.idProduct),
                                  static_cast<std::uint8_t>(d.idProduct >> 8),
                                  static_cast<std::uint8_t>(d.bcdDevice),
                                  static_cast<std::uint8_t>(d.bcdDevice >> 8),
                                  d.iManufacturer,
                                  d.iProduct,
                                  d.iSerialNumber,
                                  d.bNumConfigurations};
    bytes.assign(raw, raw + sizeof raw);
  } else if (type == LIBUSB_DT_STRING && desc_index == 0) {
    // String index 0 is the language list, here with a single language ID.
    bytes = {4, LIBUSB_DT_STRING, 0x09, 0x04};
  } else if (type == LIBUSB_DT_STRING) {
    const auto* s = string_at(a, desc_index);
    if (s == nullptr) return LIBUSB_ERROR_PIPE;
    if (s->error < 0) return s->error;
    bytes = string_bytes_utf16(*s->text);
  } else {
    return LIBUSB_ERROR_PIPE;
  }
  // The reply is truncated to the caller's length, and the byte count is returned the way a
  // control transfer reports it.
  const std::size_t n = std::min<std::size_t>(bytes.size(), length);
  std::memcpy(data, bytes.data(), n);
  return static_cast<int>(n);
}

// Owns every array that `config` points into, so the nested libusb structures stay valid for as
// long as the block lives.
struct ConfigBlock {
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> alts;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};

std::shared_ptr<ConfigBlock> build_config(const Adapter& a) {
  auto b = std::make_shared<ConfigBlock>();
  const auto& ifaces = a.config.interfaces;
  // All outer vectors are sized before any data() pointer is taken. Growing one of them later
  // would move its elements and leave the descriptors pointing at freed memory.
  b->interfaces.resize(ifaces.size());
  b->alts.resize(ifaces.size());
  b->endpoints.resize(ifaces.size());
  for (std::size_t i = 0; i < ifaces.size(); ++i) {
    const auto& alts = ifaces[i].alt_settings;
    b->alts[i].resize(alts.size());
    b->endpoints[i].resize(alts.size());
    for (std::size_t s = 0; s < alts.size(); ++s) {
      auto& eps = b->endpoints[i][s];
      for (const auto& e : alts[s].endpoints) {
        libusb_endpoint_descriptor ed{};
        ed.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ed.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ed.bEndpointAddress = e.address;
        ed.bmAttributes = e.attributes;
        // Packet sizes are fixed: 512 for bulk endpoints and 8 for the rest. Only interrupt
        // endpoints get a polling interval.
        ed.wMaxPacketSize = (e.attributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK ? 512 : 8;
        ed.bInterval = (e.attributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT ? 8 : 0;
        eps.push_back(ed);
      }
      auto& d = b->alts[i][s];
      d.bLength = LIBUSB_DT_INTERFACE_SIZE;
      d.bDescriptorType = LIBUSB_DT_INTERFACE;
      d.bInterfaceNumber = ifaces[i].number;
      d.bAlternateSetting = static_cast<std::uint8_t>(s);
      d.bNumEndpoints = static_cast<std::uint8_t>(eps.size());
      d.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
      // `eps` is complete before its address is stored, so the pointer stays valid. An alternate
      // setting with no endpoints gets a null pointer.
      d.endpoint = eps.empty() ? nullptr : eps.data();
    }
    b->interfaces[i].altsetting = b->alts[i].data();
    b->interfaces[i].num_altsetting = static_cast<int>(alts.size());
  }
  auto& c = b->config;
  c.bLength = LIBUSB_DT_CONFIG_SIZE;
  c.bDescriptorType = LIBUSB_DT_CONFIG;
  c.bNumInterfaces = static_cast<std::uint8_t>(ifaces.size());
  c.bConfigurationValue = 1;
  c.bmAttributes = 0x80;
  c.MaxPower = 50;
  c.interface = b->interfaces.data();
  return b;
}

const char* strerror_text(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return "Success";
    case LIBUSB_ERROR_IO:
      return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS:
      return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE:
      return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND:
      return "Entity not found";
    case LIBUSB_ERROR_BUSY:
      return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT:
      return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW:
      return "Overflow";
    case LIBUSB_ERROR_PIPE:
      return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED:
      return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM:
      return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER:
      return "Other error";
    default:
      return "Unknown error";
  }
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  std::lock_guard lock(core().mu);
  // A configuration that failed to parse makes every init fail. Nothing is counted in that case.
  if (!core().config_error.empty()) return LIBUSB_ERROR_OTHER;
  core().events_due();
  if (ctx == nullptr) {
    // Only the first NULL init counts as a context. Each explicit context counts separately.
    if (g_default_refs++ == 0) ++core().contexts;
  } else {
    *ctx = new libusb_context;
    ++core().contexts;
  }
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  std::lock_guard lock(core().mu);
  if (ctx == nullptr || ctx == &g_default_context) {
    // The `> 0` check makes extra exits on the default context do nothing, rather than pushing the
    // count below zero.
    if (g_default_refs > 0 && --g_default_refs == 0) --core().contexts;
    return;
  }
  delete ctx;
  --core().contexts;
}

const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
      return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
      return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
      return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
      return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
      return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
      return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
      return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
      return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
      return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
      return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
      return "LIBUSB_ERROR_OTHER";
    default:
      return "**UNKNOWN**";
  }
}

const char* LIBUSB_CALL libusb_strerror(int code) {
  return strerror_text(code);
}

// The context is ignored: every context sees the same adapters.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  std::lock_guard lock(core().mu);
  core().events_due();
  std::vector<libusb_device*> devices;
  for (const auto& a : core().adapters) {
    // Unplugged adapters are left out. Each entry is a fresh device holding the list's single
    // reference, and the array ends with a null pointer.
    if (!a->plugged) continue;
    devices.push_back(new libusb_device{a, a->generation, 1, a->config.bus, a->config.address});
  }
  auto* out = new libusb_device*[devices.size() + 1];
  std::copy(devices.begin(), devices.end(), out);
  out[devices.size()] = nullptr;
  *list = out;
  core().log("device list: %zu devices", devices.size());
  return static_cast<ssize_t>(devices.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (list == nullptr) return;
  std::lock_guard lock(core().mu);
  if (unref_devices != 0)
    for (libusb_device** d = list; *d != nullptr; ++d) unref_locked(*d);
  delete[] list;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  std::lock_guard lock(core().mu);
  ++dev->refs;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  if (dev == nullptr) return;
  std::lock_guard lock(core().mu);
  unref_locked(dev);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  std::lock_guard lock(core().mu);
  const Adapter& a = *dev->adapter;
  // Only the configured failure is checked, not whether the adapter is still live, so descriptors
  // stay readable after an unplug.
  if (a.config.descriptor_result < 0) return a.config.descriptor_result;
  *desc = device_descriptor(a);
  return LIBUSB_SUCCESS;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  // Read without the lock: bus and address were copied into the device when the list was built.
  return dev->bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  return dev->address;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                    libusb_config_descriptor** config) {
  std::lock_guard lock(core().mu);
  const Adapter& a = *dev->adapter;
  if (a.config.config_result < 0) return a.config.config_result;
  // Each call builds a new block. Two calls therefore give two descriptors, each to be freed
  // separately.
  auto block = build_config(a);
  *config = &block->config;
  g_configs.emplace(*config, std::move(block));
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
  if (config == nullptr) return;
  std::lock_guard lock(core().mu);
  g_configs.erase(config);
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  std::lock_guard lock(core().mu);
  Adapter& a = *dev->adapter;
  if (!core().alive(a, dev->generation)) return LIBUSB_ERROR_NO_DEVICE;
  if (a.config.open_result < 0) return a.config.open_result;
  // The handle takes its own device reference, so it stays valid after the list that produced the
  // device is freed.
  ++dev->refs;
  *handle = new libusb_device_handle{dev, {}};
  ++a.open_handles;
  core().log("adapter %s: opened", a.config.name.c_str());
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
  if (h == nullptr) return;
  std::lock_guard lock(core().mu);
  Adapter& a = *h->device->adapter;
  // A handle from a dead adapter or an older generation leaves the adapter's claim and
  // alternate-setting maps untouched.
  if (alive(h))
    for (int number : h->claimed) {
      a.claims.erase(number);
      a.alt_settings.erase(number);
    }
  --a.open_handles;
  core().log("adapter %s: closed", a.config.name.c_str());
  // This may delete the device, which is why the adapter reference above is not used after it.
  unref_locked(h->device);
  delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) {
  return h->device;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
  std::lock_guard lock(core().mu);
  Adapter& a = *h->device->adapter;
  // The flag is stored even on a dead adapter, since no liveness check is made here.
  if (a.config.auto_detach_result < 0) return a.config.auto_detach_result;
  a.auto_detach = enable != 0;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int number) {
  std::lock_guard lock(core().mu);
  Adapter& a = *h->device->adapter;
  // Checks run in a fixed order: liveness, then whether the interface exists, then the configured
  // failure, then a claim held by another handle (LIBUSB_ERROR_BUSY). Claiming again through the
  // same handle succeeds.
  if (!alive(h)) return LIBUSB_ERROR_NO_DEVICE;
  if (find_interface(a, number) == nullptr) return LIBUSB_ERROR_NOT_FOUND;
  if (a.config.claim_result < 0) return a.config.claim_result;
  if (auto it = a.claims.find(number); it != a.claims.end() && it->second != h)
    return LIBUSB_ERROR_BUSY;
  a.claims[number] = h;
  h->claimed.insert(number);
  // A repeated claim keeps the alternate setting already chosen. A first claim starts at setting
  // 0.
  a.alt_settings.try_emplace(number, 0);
  core().log("adapter %s: claimed interface %d", a.config.name.c_str(), number);
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int number) {
  std::lock_guard lock(core().mu);
  Adapter& a = *h->device->adapter;
  if (!alive(h)) return LIBUSB_ERROR_NO_DEVICE;
  // Only an interface claimed through this handle can be released. Another handle's claim gives
  // LIBUSB_ERROR_NOT_FOUND.
  if (h->claimed.count(number) == 0) return LIBUSB_ERROR_NOT_FOUND;
  if (a.config.release_result < 0) return a.config.release_result;
  h->claimed.erase(number);
  a.claims.erase(number);
  a.alt_settings.erase(number);
  core().log("adapter %s: released interface %d", a.config.name.c_str(), number);
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int number,
                                                 int alt_setting) {
  std::lock_guard lock(core().mu);
  Adapter& a = *h->device->adapter;
  if (!alive(h)) return LIBUSB_ERROR_NO_DEVICE;
  const auto* iface = find_interface(a, number);
  if (h->claimed.count(number) == 0 || iface == nullptr) return LIBUSB_ERROR_NOT_FOUND;
  // The setting must index the interface's list of alternate settings. For example, an interface
  // with two settings accepts only 0 and 1.
  if (alt_setting < 0 || static_cast<std::size_t>(alt_setting) >= iface->alt_settings.size())
    return LIBUSB_ERROR_NOT_FOUND;
  if (a.config.alt_setting_result < 0) return a.config.alt_setting_result;
  a.alt_settings[number] = alt_setting;
  core().log("adapter %s: interface %d alternate setting %d", a.config.name.c_str(), number,
             alt_setting);
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index,
                                                   unsigned char* data, int length) {
  // Index 0 is the language list, not text, so it is refused before the lock is taken.
  if (index == 0 || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  std::lock_guard lock(core().mu);
  if (!alive(h)) return LIBUSB_ERROR_NO_DEVICE;
  const Adapter& a = *h->device->adapter;
  const auto* s = string_at(a, index);
  if (s == nullptr) return LIBUSB_ERROR_PIPE;
  if (s->error < 0) return s->error;
  // As libusb does: UTF-16 code units outside ASCII become '?'.
  const auto utf16 = string_bytes_utf16(*s->text);
  int n = 0;
  // Stops one byte short of `length` to leave room for the terminating zero. For example, "Hé"
  // with length 16 yields "H?" and returns 2, and a length of 1 yields an empty string and returns
  // 0.
  for (std::size_t i = 2; i + 1 < utf16.size() && n < length - 1; i += 2) {
    const unsigned unit = utf16[i] | (utf16[i + 1] << 8);
    data[n++] = unit < 0x80 ? static_cast<unsigned char>(unit) : '?';
  }
  data[n] = 0;
  return n;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t request_type,
                                        uint8_t request, uint16_t value, uint16_t index,
                                        unsigned char* data, uint16_t length,
                                        unsigned int timeout) {
  std::unique_lock lock(core().mu);
  Adapter& a = *h->device->adapter;
  if (!alive(h)) return LIBUSB_ERROR_NO_DEVICE;
  // Scheduled events run before the transfer is counted, so a replug or link drop that is due
  // shows up in this transfer.
  core().events_due();
  const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
  const auto kind = in ? TransferKind::ControlIn : TransferKind::ControlOut;
  TransferRecord rec{kind, request_type, request, value, index, 0, length, {}, 0, 0, timeout};
  if (!in) rec.data.assign(data, data + length);
  // Counting the transfer can fire a scheduled unplug, which is why liveness is checked again
  // right after.
  const FaultRule* rule = core().next_transfer(a, kind);
  int r = 0;
  std::size_t transferred = 0;
  if (!alive(h)) {
    r = LIBUSB_ERROR_NO_DEVICE;
  } else if (rule != nullptr) {
    r = apply_fault(a, h->device->generation, *rule, lock, timeout, in, data, length, transferred);
    // A successful faulted control transfer returns its byte count, unlike a faulted bulk
    // transfer, which returns the rule's status.
    if (r >= 0) r = static_cast<int>(transferred);
  } else if ((request_type & LIBUSB_REQUEST_TYPE_VENDOR) == 0 &&
             (request_type & LIBUSB_REQUEST_TYPE_CLASS) == 0) {
    r = standard_request(a, request_type, request, value, data, length);
  } else if (a.model) {
    r = a.model->control(request_type, request, value, index, std::span(data, length));
    // A model reporting more than the buffer holds is capped to the requested length.
    if (r > length) r = length;
  } else {
    r = LIBUSB_ERROR_PIPE;
  }
  transferred = r > 0 ? static_cast<std::size_t>(r) : 0;
  // IN data is recorded only after the transfer, and only the bytes actually delivered.
  if (in) rec.data.assign(data, data + transferred);
  rec.result = r;
  rec.transferred = transferred;
  core().log("adapter %s: control %02x %02x value %04x index %04x length %u -> %d",
             a.config.name.c_str(), request_type, request, value, index, length, r);
  core().record(a, std::move(rec));
  return r;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint,
                                     unsigned char* data, int length, int* actual_length,
                                     unsigned int timeout) {
  // Cleared first so that every early return reports zero bytes.
  if (actual_length != nullptr) *actual_length = 0;
  if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  std::unique_lock lock(core().mu);
  Core& c = core();
  Adapter& a = *h->device->adapter;
  const std::uint64_t generation = h->device->generation;
  c.events_due();
  if (!alive(h)) return LIBUSB_ERROR_NO_DEVICE;
  // Uses the handle's claims and the current alternate settings, so an endpoint of an unclaimed
  // interface fails with LIBUSB_ERROR_NOT_FOUND.
  if (!bulk_endpoint_usable(a, h, endpoint)) return LIBUSB_ERROR_NOT_FOUND;
  const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  const auto kind = in ? TransferKind::BulkIn : TransferKind::BulkOut;
  const auto len = static_cast<std::size_t>(length);
  TransferRecord rec{kind, 0, 0, 0, 0, endpoint, len, {}, 0, 0, timeout};
  if (!in) rec.data.assign(data, data + len);
  // Counted only after the endpoint checks pass, so a refused call does not advance the
  // scheduled-unplug count.
  const FaultRule* rule = c.next_transfer(a, kind);
  // A time-out of 0 waits for ever, as in libusb.
  const auto deadline =
      timeout == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout);
  int r = 0;
  std::size_t transferred = 0;
  if (!c.alive(a, generation)) {
    r = LIBUSB_ERROR_NO_DEVICE;
  } else if (rule != nullptr) {
    // A faulted bulk transfer returns the rule's status, and its byte count is reported through
    // actual_length.
    r = apply_fault(a, generation, *rule, lock, timeout, in, data, len, transferred);
  } else if (!in) {
    // The chip takes the transfer once the wire has worked off enough of what it holds.
    for (;;) {
      if (!c.alive(a, generation)) {
        r = LIBUSB_ERROR_NO_DEVICE;
        break;
      }
      const auto* cable = a.cable.get();
      // Without a cable, or with an unpaced one (rate 0), the chip accepts at once.
      if (cable == nullptr || cable->config.rate_bps == 0) break;
      // Backlog is how far ahead of now the outgoing wire stays busy. Allowed is the time the
      // chip's transmit buffer takes to drain. Example: 4096 bytes at 1,000,000 bit/s gives 4096 ×
      // 8 × 1e9 / 1e6 ns = 32.768 ms. With the wire busy for 50 ms, the transfer waits about 17.2
      // ms.
      const auto backlog = cable->wires[a.end].stats.wire_free_at - c.now();
      const auto allowed = std::chrono::nanoseconds(cable->config.tx_buffer_bytes * 8ULL *
                                                    1'000'000'000ULL / cable->config.rate_bps);
      if (backlog <= allowed) break;
      if (Clock::now() >= deadline) {
        r = LIBUSB_ERROR_TIMEOUT;
        break;
      }
      // Sleeps only for the excess over the allowance and never past the caller's deadline. The
      // loop then re-checks, because the backlog is measured on the core's clock, not the steady
      // one.
      c.wait(a, lock,
             std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   backlog - allowed)));
    }
    if (r == 0) {
      if (a.model) {
        std::vector<usbsim::Frame> frames;
        a.model->bulk_out(std::span<const std::uint8_t>(data, len), frames);
        for (auto& f : frames) c.transmit(a, std::move(f));
      }
      // An OUT transfer that passes pacing always reports all its bytes. With no model the data
      // goes nowhere.
      transferred = len;
    }
  } else {
    for (;;) {
      if (!c.alive(a, generation)) {
        r = LIBUSB_ERROR_NO_DEVICE;
        break;
      }
      // Frames whose arrival time has come move into `ready` before the model is asked for data.
      c.promote_arrivals(a);
      if (!a.ready.empty() && a.model) {
        transferred = a.model->bulk_in(a.ready, std::span(data, len));
        // Runs after every read attempt so that credit owed to a peer process can be sent back.
        c.frames_taken(a);
        // A read that yields no bytes keeps waiting rather than returning an empty success.
        if (transferred > 0) break;
      }
      const auto t = Clock::now();
      if (t >= deadline) {
        r = LIBUSB_ERROR_TIMEOUT;
        break;
      }
      auto until = deadline;
      // The wait ends at the earlier of the deadline and the next frame's arrival. It is at least
      // 20 µs, so an arrival that is already due cannot turn the loop into a busy spin.
      if (!a.arriving.empty()) {
        const auto next = a.arriving.begin()->first - c.now();
        until = std::min(until, t + std::max(std::chrono::duration_cast<Clock::duration>(next),
                                             Clock::duration(std::chrono::microseconds(20))));
      }
      c.wait(a, lock, until);
    }
  }
  // Keeps the recorded data and actual_length within the caller's buffer whatever the model
  // reported.
  transferred = std::min(transferred, len);
  if (in) rec.data.assign(data, data + transferred);
  rec.result = r;
  rec.transferred = transferred;
  c.log("adapter %s: bulk %02x length %zu -> %d, %zu bytes", a.config.name.c_str(), endpoint, len,
        r, transferred);
  c.record(a, std::move(rec));
  if (actual_length != nullptr) *actual_length = static_cast<int>(transferred);
  return r;
}

}  // extern "C"
