#pragma once
// A chip without registers of its own, for tests of the simulator and of the USB device layer:
// vendor OUT requests store their data under (request, value, index) and IN requests read it
// back (zeros when nothing was stored); a bulk OUT transfer is one frame as it stands, and a
// bulk IN transfer is the oldest waiting frame as it stands. Registered as "echo".
#include <map>
#include <tuple>

#include "usbsim/chip_model.hpp"

namespace usbsim {

class EchoModel : public ChipModel {
 public:
  explicit EchoModel(const ModelParams& params);

  int control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
              std::uint16_t index, std::span<std::uint8_t> data) override;
  void bulk_out(std::span<const std::uint8_t> data, std::vector<Frame>& frames) override;
  std::size_t bulk_in(std::deque<Frame>& pending, std::span<std::uint8_t> out) override;
  bool receiving() const override { return receiving_; }
  void set_carrier(bool up) override { carrier_ = up; }

  bool carrier() const { return carrier_; }
  // Param "receiving" = "0": frames from the cable are dropped, as by a chip whose receiver
  // is off.
  void set_receiving(bool on) { receiving_ = on; }

 private:
  std::map<std::tuple<std::uint8_t, std::uint16_t, std::uint16_t>, std::vector<std::uint8_t>>
      stored_;
  bool carrier_ = false;
  bool receiving_ = true;
};

}  // namespace usbsim
