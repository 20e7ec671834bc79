/*
 * A minimal chip model. It stores each OUT control payload under its request, value and index, and
 * plays that payload back on an IN request with the same triple, zero-filled or cut to the length
 * asked. Each non-empty bulk OUT transfer becomes one frame, and each bulk IN returns at most one
 * whole pending frame.
 */
#include "usbsim/echo_model.hpp"

#include <algorithm>
#include <cstring>

namespace usbsim {

EchoModel::EchoModel(const ModelParams& params) {
  if (auto it = params.find("receiving"); it != params.end()) receiving_ = it->second != "0";
}

int EchoModel::control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, std::span<std::uint8_t> data) {
  const auto key = std::tuple{request, value, index};
  if ((request_type & 0x80) == 0) {
    stored_[key].assign(data.begin(), data.end());
    return static_cast<int>(data.size());
  }
  std::fill(data.begin(), data.end(), 0);
  if (auto it = stored_.find(key); it != stored_.end())
    std::copy_n(it->second.begin(), std::min(it->second.size(), data.size()), data.begin());
  return static_cast<int>(data.size());
}

void EchoModel::bulk_out(std::span<const std::uint8_t> data, std::vector<Frame>& frames) {
  if (!data.empty()) frames.emplace_back(data.begin(), data.end());
}

std::size_t EchoModel::bulk_in(std::deque<Frame>& pending, std::span<std::uint8_t> out) {
  // A frame larger than the buffer stays at the head of the queue, so every later frame waits
  // behind it.
  if (pending.empty() || pending.front().size() > out.size()) return 0;
  const Frame frame = std::move(pending.front());
  pending.pop_front();
  std::memcpy(out.data(), frame.data(), frame.size());
  return frame.size();
}

namespace {
const ChipModelRegistration registration("echo", [](const ModelParams& p) {
  return std::make_unique<EchoModel>(p);
});
}  // namespace

}  // namespace usbsim
