#pragma once
// The seam between the simulator core (libusb entry points, adapters, cable, faults) and the
// register-level model of one adapter chip. The core owns one model per simulated adapter and
// calls it for every control and bulk transfer addressed to that adapter.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace usbsim {

// One Ethernet frame as it travels on the cable (no frame check sequence).
using Frame = std::vector<std::uint8_t>;

// Chip-specific settings of one adapter, from its configuration ("version" -> "0x4c10",
// "reset_polls" -> "3", "mac" -> "00:e0:4c:..."); each model documents its keys.
using ModelParams = std::map<std::string, std::string>;

class ChipModel {
 public:
  virtual ~ChipModel() = default;

  // A control transfer. For IN transfers (bit 7 of request_type set) the model fills `data`.
  // Returns the number of bytes transferred, or a negative LIBUSB_ERROR_* code (for example
  // LIBUSB_ERROR_PIPE for a request the chip would stall).
  virtual int control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                      std::uint16_t index, std::span<std::uint8_t> data) = 0;

  // A bulk OUT transfer in the chip's transmit framing: appends every Ethernet frame it
  // carries to `frames`, in order. What a real chip would drop (bad header, transmitter off)
  // is not appended.
  virtual void bulk_out(std::span<const std::uint8_t> data, std::vector<Frame>& frames) = 0;

  // Builds one bulk IN transfer in the chip's receive aggregation from the frames waiting on
  // the cable (oldest first), removing those it packed; a frame that does not fit stays for
  // the next transfer. Returns the number of bytes written into `out` (0: nothing to give).
  virtual std::size_t bulk_in(std::deque<Frame>& pending, std::span<std::uint8_t> out) = 0;

  // Whether the chip hands received frames to the host now (its receiver is enabled); while
  // false, frames arriving from the cable are dropped as a real chip would drop them.
  virtual bool receiving() const = 0;

  // The cable's carrier went up or down; the model shows it in its link/PHY registers.
  virtual void set_carrier(bool up) = 0;
};

using ChipModelFactory = std::function<std::unique_ptr<ChipModel>(const ModelParams&)>;

// Models register themselves under a chip name ("rtl8152", "rtl8153", "ax88772", ...) from a
// static object in their own source file; the core looks the name up in an adapter's config.
void register_chip_model(const std::string& name, ChipModelFactory factory);
std::unique_ptr<ChipModel> make_chip_model(const std::string& name, const ModelParams& params);

struct ChipModelRegistration {
  ChipModelRegistration(const std::string& name, ChipModelFactory factory) {
    register_chip_model(name, std::move(factory));
  }
};

}  // namespace usbsim
