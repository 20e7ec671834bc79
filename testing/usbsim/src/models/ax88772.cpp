// Register-level model of an ASIX AX88772 with its embedded PHY: the vendor requests the
// chip answers, the clause-22 PHY registers behind its MII access, and its 4-byte bulk
// transmit and receive headers.
#include <libusb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "usbsim/chip_model.hpp"

namespace usbsim {
namespace {

// Vendor requests.
constexpr std::uint8_t TYPE_OUT = 0x40;
// The model recognises only these two bmRequestType values; control() stalls any other.
constexpr std::uint8_t TYPE_IN = 0xC0;
// Request codes handled by control_out and control_in; any code neither handles stalls with
// LIBUSB_ERROR_PIPE.
constexpr std::uint8_t REQ_MII_SOFTWARE = 0x06;
constexpr std::uint8_t REQ_MII_READ = 0x07;
constexpr std::uint8_t REQ_MII_WRITE = 0x08;
constexpr std::uint8_t REQ_MII_STATUS = 0x09;
constexpr std::uint8_t REQ_MII_HARDWARE = 0x0A;
constexpr std::uint8_t REQ_RX_CONTROL_READ = 0x0F;
constexpr std::uint8_t REQ_RX_CONTROL_WRITE = 0x10;
constexpr std::uint8_t REQ_IPG_READ = 0x11;
constexpr std::uint8_t REQ_IPG_WRITE = 0x12;
constexpr std::uint8_t REQ_NODE_ID_READ = 0x13;
constexpr std::uint8_t REQ_NODE_ID_WRITE = 0x14;
constexpr std::uint8_t REQ_MEDIUM_READ = 0x1A;
constexpr std::uint8_t REQ_MEDIUM_WRITE = 0x1B;
constexpr std::uint8_t REQ_GPIO_READ = 0x1E;
constexpr std::uint8_t REQ_GPIO_WRITE = 0x1F;
constexpr std::uint8_t REQ_SOFTWARE_RESET = 0x20;
constexpr std::uint8_t REQ_PHY_SELECT_READ = 0x21;
constexpr std::uint8_t REQ_PHY_SELECT_WRITE = 0x22;

// Software reset register: the embedded PHY runs only while released and powered.
constexpr std::uint8_t RESET_IPRL = 0x20;
// With the reset byte at its initial RESET_IPRL alone, phy_powered() is true. Setting RESET_IPPD
// or clearing RESET_IPRL turns the PHY off, so MII reads return 0xFFFF and MII writes are dropped.
constexpr std::uint8_t RESET_IPPD = 0x40;
// link_now() needs this bit in the PHY select byte, so writing a value without it takes the link
// down.
constexpr std::uint8_t PHY_SELECT_EMBEDDED = 0x01;

// Receive filter bits tested by accepts(). RX_START together with MEDIUM_RX_ENABLE in the medium
// register gates receiving().
constexpr std::uint16_t RX_PROMISCUOUS = 0x0001;
constexpr std::uint16_t RX_ALL_MULTICAST = 0x0002;
constexpr std::uint16_t RX_BROADCAST = 0x0008;
constexpr std::uint16_t RX_START = 0x0080;
constexpr std::uint16_t MEDIUM_RX_ENABLE = 0x0100;

// Embedded PHY.
constexpr std::uint16_t PHY_ADDRESS = 0x10;
// Clause-22 register numbers handled by phy_read and phy_write; every other register reads as 0
// and ignores writes.
constexpr std::uint16_t BMCR = 0, BMSR = 1, PHYID1 = 2, PHYID2 = 3, ANAR = 4, ANLPAR = 5;
// BMCR_RESET is never stored in bmcr_. phy_read ORs it in while a reset is pending, and writing it
// reloads the defaults instead of updating the register.
constexpr std::uint16_t BMCR_RESET = 0x8000;
constexpr std::uint16_t BMCR_AUTONEG = 0x1000;
constexpr std::uint16_t BMCR_POWER_DOWN = 0x0800;
constexpr std::uint16_t BMCR_ISOLATE = 0x0400;
// Restart-autonegotiation is stripped by phy_write before storing, so it never reads back.
constexpr std::uint16_t BMCR_RESTART_AUTONEG = 0x0200;
constexpr std::uint16_t BMCR_DEFAULT = 0x3100;
constexpr std::uint16_t BMSR_CAPABILITIES = 0x7809;
constexpr std::uint16_t BMSR_AUTONEG_DONE = 0x0020;
constexpr std::uint16_t BMSR_LINK = 0x0004;
constexpr std::uint16_t ANAR_DEFAULT = 0x01E1;
constexpr std::uint16_t PARTNER_ABILITY = 0x45E1;

// Bulk framing puts a 4-byte header before each frame: its little-endian length, then that
// length's bitwise complement. A frame of odd length is followed by one pad byte. Example: a
// 61-byte frame gets header 3D 00 C2 FF, and the next header starts 66 bytes later.
constexpr std::size_t HEADER_LEN = 4;
// Transmitted frames shorter than MIN_FRAME are zero-padded up to it, and frames longer than
// MAX_FRAME are dropped in both directions.
constexpr std::size_t MIN_FRAME = 60;
constexpr std::size_t MAX_FRAME = 1518;

// Sentinel for phy_reset_polls=never: reset_reads_left_ stays at this value, so a PHY reset never
// completes.
constexpr int NEVER = -1;

// Accepts exactly six two-digit hex bytes joined by single colons, with nothing after them, such
// as 02:00:00:00:00:01. A one-digit group, a missing colon or trailing text throws.
std::array<std::uint8_t, 6> parse_mac(const std::string& text) {
  std::array<std::uint8_t, 6> mac{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ':')
        throw std::invalid_argument("ax88772 mac: " + text);
      ++pos;
    }
    // Capping the parse at two characters keeps a longer hex run out of one byte; the end check
    // then rejects a group shorter than two digits.
    auto [end, ec] = std::from_chars(text.data() + pos,
                                     text.data() + std::min(pos + 2, text.size()), mac[i], 16);
    if (ec != std::errc() || end != text.data() + pos + 2) {
      throw std::invalid_argument("ax88772 mac: " + text);
    }
    pos += 2;
  }
  if (pos != text.size()) throw std::invalid_argument("ax88772 mac: " + text);
  return mac;
}

// Returns NEVER for the word never. Otherwise it returns a non-negative decimal count of BMCR
// reads that still show the reset bit after a PHY reset; anything else throws.
int parse_polls(const std::string& text) {
  if (text == "never") return NEVER;
  int polls = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), polls);
  if (ec != std::errc() || end != text.data() + text.size() || polls < 0) {
    throw std::invalid_argument("ax88772 phy_reset_polls: " + text);
  }
  return polls;
}

// Only the exact words yes and no are accepted, and the key is named in the error.
bool parse_flag(const std::string& key, const std::string& text) {
  if (text == "yes") return true;
  if (text == "no") return false;
  throw std::invalid_argument("ax88772 " + key + ": " + text);
}

// Little-endian 16-bit helpers; the caller must keep at + 1 inside the span.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

void put_le16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Holds the MAC-side registers that vendor requests reach, plus a small PHY state. link_now()
// recomputes the link from carrier, reset byte, PHY select and BMCR each time transmit, receive or
// the PHY registers ask.
class Ax88772Model final : public ChipModel {
 public:
  // Recognised keys are mac, phy_reset_polls and responds. Any other key throws, so a misspelt
  // parameter fails construction.
  explicit Ax88772Model(const ModelParams& params) {
    for (const auto& [key, text] : params) {
      if (key == "mac") {
        node_id_ = parse_mac(text);
      } else if (key == "phy_reset_polls") {
        reset_polls_ = parse_polls(text);
      } else if (key == "responds") {
        responds_ = parse_flag(key, text);
      } else {
        throw std::invalid_argument("ax88772: unknown parameter " + key);
      }
    }
  }

  int control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
              std::uint16_t index, std::span<std::uint8_t> data) override {
    // With responds=no every control transfer times out, before its request type is even examined.
    if (!responds_) return LIBUSB_ERROR_TIMEOUT;
    if (request_type == TYPE_OUT) return control_out(request, value, index, data);
    if (request_type == TYPE_IN) return control_in(request, value, index, data);
    return LIBUSB_ERROR_PIPE;
  }

  // Walks the transfer header by header until a header fails or too few bytes remain. Transmitting
  // needs only the link, not the RX control or medium registers.
  void bulk_out(std::span<const std::uint8_t> data, std::vector<Frame>& frames) override {
    std::size_t pos = 0;
    while (pos + HEADER_LEN <= data.size()) {
      const std::uint16_t len = le16(data, pos);
      // A header whose check word does not match, or a frame cut short, loses the chip its
      // place in the transfer: the rest is discarded.
      if (le16(data, pos + 2) != static_cast<std::uint16_t>(len ^ 0xFFFF) || len == 0) break;
      // A header is used only if its whole frame lies inside this transfer.
      if (pos + HEADER_LEN + len > data.size()) break;
      const auto first = data.begin() + static_cast<std::ptrdiff_t>(pos + HEADER_LEN);
      // Frames over MAX_FRAME, or sent while link_now() is false, are consumed without producing
      // output, and parsing continues after them.
      if (len <= MAX_FRAME && link_now()) {
        Frame frame(first, first + len);
        if (frame.size() < MIN_FRAME) frame.resize(MIN_FRAME, 0x00);
        frames.push_back(std::move(frame));
      }
      // Skips the pad byte after an odd length, matching the padding bulk_in writes.
      pos += HEADER_LEN + len + (len & 1);
    }
  }

  // Packs as many accepted frames as fit into one transfer and returns the bytes used. Frames the
  // filter rejects are removed from pending, not kept.
  std::size_t bulk_in(std::deque<Frame>& pending, std::span<std::uint8_t> out) override {
    std::size_t pos = 0;
    while (!pending.empty()) {
      const Frame& frame = pending.front();
      if (!accepts(frame)) {
        pending.pop_front();
        continue;
      }
      // The host's parser cannot join a frame across transfers: a frame that does not fit
      // whole waits for the next one.
      if (pos + HEADER_LEN + frame.size() > out.size()) break;
      const auto len = static_cast<std::uint16_t>(frame.size());
      put_le16(out, pos, len);
      put_le16(out, pos + 2, static_cast<std::uint16_t>(len ^ 0xFFFF));
      std::copy(frame.begin(), frame.end(),
                out.begin() + static_cast<std::ptrdiff_t>(pos + HEADER_LEN));
      pos += HEADER_LEN + len;
      // The pad byte for an odd length is written only if there is room. A frame ending flush with
      // the buffer ends the transfer there.
      if ((len & 1) && pos < out.size()) out[pos++] = 0x00;
      pending.pop_front();
    }
    return pos;
  }

  // All three conditions start false (rx_control_ and medium_ are 0, carrier is down), so a new
  // model receives nothing until the driver writes both registers and the carrier rises.
  bool receiving() const override {
    return (rx_control_ & RX_START) && (medium_ & MEDIUM_RX_ENABLE) && link_now();
  }

  // Raising the carrier does not set link_latch_; the next BMSR read does. A driver therefore
  // first sees the new link on its second BMSR read.
  void set_carrier(bool up) override {
    carrier_ = up;
    if (!link_now()) link_latch_ = false;
  }

 private:
  // Each write request must carry exactly its payload length, or it stalls: 6 bytes for the node
  // ID, 2 for an MII write and none for the rest. Success returns that byte count.
  int control_out(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::span<const std::uint8_t> data) {
    const std::size_t expected = request == REQ_NODE_ID_WRITE ? 6
                                 : request == REQ_MII_WRITE   ? 2
                                                              : 0;
    if (data.size() != expected) return LIBUSB_ERROR_PIPE;
    switch (request) {
      case REQ_MII_SOFTWARE:
        mii_software_ = true;
        break;
      case REQ_MII_HARDWARE:
        mii_software_ = false;
        break;
      case REQ_MII_WRITE:
        // MII writes need software ownership, which starts off and is taken with REQ_MII_SOFTWARE.
        // A write to any address other than PHY_ADDRESS succeeds but changes nothing.
        if (!mii_software_) return LIBUSB_ERROR_PIPE;
        if (value == PHY_ADDRESS) phy_write(index, le16(data, 0));
        break;
      case REQ_RX_CONTROL_WRITE:
        rx_control_ = value;
        break;
      case REQ_IPG_WRITE:
        // The three IPG bytes come from wValue's low and high bytes and wIndex's low byte, in the
        // order REQ_IPG_READ returns them.
        ipg_ = {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(index & 0xFF)};
        break;
      case REQ_NODE_ID_WRITE:
        std::copy(data.begin(), data.end(), node_id_.begin());
        break;
      case REQ_MEDIUM_WRITE:
        medium_ = value;
        break;
      case REQ_GPIO_WRITE:
        gpio_ = static_cast<std::uint8_t>(value);
        break;
      case REQ_SOFTWARE_RESET:
        software_reset(static_cast<std::uint8_t>(value));
        break;
      case REQ_PHY_SELECT_WRITE:
        phy_select_ = static_cast<std::uint8_t>(value);
        // A new PHY select value can remove the embedded PHY, which must clear the latch at once.
        link_changed();
        break;
      default:
        return LIBUSB_ERROR_PIPE;
    }
    return static_cast<int>(data.size());
  }

  int control_in(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                 std::span<std::uint8_t> data) {
    // Every IN reply has a fixed size, and the requested length must match it exactly or the
    // request stalls.
    auto answer = [&](std::initializer_list<std::uint8_t> bytes) -> int {
      if (data.size() != bytes.size()) return LIBUSB_ERROR_PIPE;
      std::copy(bytes.begin(), bytes.end(), data.begin());
      return static_cast<int>(bytes.size());
    };
    auto word = [&](std::uint16_t v) -> int {
      return answer({static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)});
    };
    switch (request) {
      case REQ_MII_READ:
        if (!mii_software_) return LIBUSB_ERROR_PIPE;
        if (data.size() != 2) return LIBUSB_ERROR_PIPE;
        // No PHY answers at another address: the bus reads as all ones.
        return word(value == PHY_ADDRESS ? phy_read(index) : 0xFFFF);
      case REQ_MII_STATUS:
        // Reports 0x01 while software owns the MII and 0x00 once hardware has it back.
        return answer({static_cast<std::uint8_t>(mii_software_ ? 0x01 : 0x00)});
      case REQ_RX_CONTROL_READ:
        return word(rx_control_);
      case REQ_IPG_READ:
        return answer({ipg_[0], ipg_[1], ipg_[2]});
      case REQ_NODE_ID_READ:
        return answer(
            {node_id_[0], node_id_[1], node_id_[2], node_id_[3], node_id_[4], node_id_[5]});
      case REQ_MEDIUM_READ:
        return word(medium_);
      case REQ_GPIO_READ:
        return answer({gpio_});
      case REQ_PHY_SELECT_READ:
        return answer({phy_select_});
      default:
        return LIBUSB_ERROR_PIPE;
    }
  }

  // Defaults are reloaded only on the off-to-on edge. Writing RESET_IPRL | RESET_IPPD and then
  // RESET_IPRL restores BMCR and ANAR and cancels a pending PHY reset; rewriting RESET_IPRL while
  // already on leaves the PHY alone.
  void software_reset(std::uint8_t value) {
    const bool was_running = phy_powered();
    reset_ = value;
    // Leaving reset or power-down brings the embedded PHY up with its default registers.
    if (!was_running && phy_powered()) phy_defaults();
    link_changed();
  }

  bool phy_powered() const { return (reset_ & RESET_IPRL) && !(reset_ & RESET_IPPD); }

  // Also ends any pending BMCR reset, so link_now() no longer waits on it.
  void phy_defaults() {
    bmcr_ = BMCR_DEFAULT;
    anar_ = ANAR_DEFAULT;
    reset_reads_left_ = 0;
  }

  // Requires carrier, a released and powered PHY, the embedded PHY selected, no PHY reset pending,
  // and BMCR neither powered down nor isolated. BMCR's autonegotiation bit plays no part.
  bool link_now() const {
    return carrier_ && phy_powered() && (phy_select_ & PHY_SELECT_EMBEDDED) &&
           reset_reads_left_ == 0 && !(bmcr_ & (BMCR_POWER_DOWN | BMCR_ISOLATE));
  }

  // Called after anything that can drop the link. It only clears the latch; setting it is left to
  // the next BMSR read.
  void link_changed() {
    if (!link_now()) link_latch_ = false;
  }

  std::uint16_t phy_read(std::uint16_t reg) {
    if (!phy_powered()) return 0xFFFF;
    switch (reg) {
      case BMCR:
        // Each BMCR read during a pending reset counts down once. With phy_reset_polls=2, the
        // first two reads show BMCR_RESET and the third shows it clear. NEVER is negative, so it
        // is never decremented.
        if (reset_reads_left_ != 0) {
          if (reset_reads_left_ > 0) --reset_reads_left_;
          return static_cast<std::uint16_t>(bmcr_ | BMCR_RESET);
        }
        return bmcr_;
      case BMSR: {
        // The link bit latches low until read, so a drop is seen once even when the link
        // is back.
        std::uint16_t status = BMSR_CAPABILITIES;
        if (link_latch_) status |= BMSR_LINK;
        // Autonegotiation-complete appears only together with a latched link, and only while BMCR
        // enables autonegotiation.
        if (link_latch_ && (bmcr_ & BMCR_AUTONEG)) status |= BMSR_AUTONEG_DONE;
        link_latch_ = link_now();
        return status;
      }
      case PHYID1:
        return 0x003B;
      case PHYID2:
        return 0x1881;
      case ANAR:
        return anar_;
      case ANLPAR:
        // The partner's abilities read as zero unless autonegotiation is enabled and the link is
        // up now. Unlike BMSR, this is not latched.
        return (bmcr_ & BMCR_AUTONEG) && link_now() ? PARTNER_ABILITY : 0;
      default:
        return 0;
    }
  }

  // Writes are ignored while the PHY is off.
  void phy_write(std::uint16_t reg, std::uint16_t value) {
    if (!phy_powered()) return;
    if (reg == BMCR) {
      if (value & BMCR_RESET) {
        phy_defaults();
        // With a count of 0 the reset is already complete on return, but the cleared latch still
        // makes the next BMSR read report no link.
        reset_reads_left_ = reset_polls_ == NEVER ? NEVER : reset_polls_;
        // A reset that finishes before anyone looks is still a link drop.
        link_latch_ = false;
        return;
      }
      bmcr_ = static_cast<std::uint16_t>(value & ~BMCR_RESTART_AUTONEG);
      // A BMCR write that sets power-down or isolate drops the link here.
      link_changed();
    } else if (reg == ANAR) {
      // ANAR is stored exactly as written; writes to other registers are ignored.
      anar_ = value;
    }
  }

  // Size limits come first, using the Ethernet header length as the minimum. Promiscuous mode then
  // accepts everything. Otherwise broadcast needs RX_BROADCAST, other group addresses need
  // RX_ALL_MULTICAST, and unicast must match node_id_.
  bool accepts(const Frame& frame) const {
    if (frame.size() < 14 || frame.size() > MAX_FRAME) return false;
    if (rx_control_ & RX_PROMISCUOUS) return true;
    const bool broadcast =
        std::all_of(frame.begin(), frame.begin() + 6, [](std::uint8_t b) { return b == 0xFF; });
    if (broadcast) return (rx_control_ & RX_BROADCAST) != 0;
    // Broadcast is tested first because its first byte also has the group bit set.
    if (frame[0] & 0x01) return (rx_control_ & RX_ALL_MULTICAST) != 0;
    return std::equal(node_id_.begin(), node_id_.end(), frame.begin());
  }

  // Construction parameters; reset_polls_ is copied into reset_reads_left_ on each PHY reset.
  bool responds_ = true;
  int reset_polls_ = 0;

  // Station address used by the unicast filter; both REQ_NODE_ID_WRITE and the mac parameter
  // overwrite it.
  std::array<std::uint8_t, 6> node_id_{0x00, 0x0E, 0xC6, 0x87, 0x72, 0x01};
  // Starts released and powered, so the PHY works without a reset request.
  std::uint8_t reset_ = RESET_IPRL;
  std::uint8_t phy_select_ = PHY_SELECT_EMBEDDED;
  std::uint8_t gpio_ = 0;
  std::uint16_t rx_control_ = 0;
  std::uint16_t medium_ = 0;
  std::array<std::uint8_t, 3> ipg_{0x15, 0x0C, 0x12};
  // Starts false, so MII reads and writes stall until REQ_MII_SOFTWARE.
  bool mii_software_ = false;

  bool carrier_ = false;
  std::uint16_t bmcr_ = BMCR_DEFAULT;
  std::uint16_t anar_ = ANAR_DEFAULT;
  // BMCR reads left before a PHY reset completes: 0 means none pending, NEVER means it never
  // completes.
  int reset_reads_left_ = 0;
  // Link state sampled by the last BMSR read, cleared whenever the link drops; BMSR reports it
  // before resampling.
  bool link_latch_ = false;
};

std::unique_ptr<ChipModel> make_model(const ModelParams& params) {
  return std::make_unique<Ax88772Model>(params);
}

// The family's members answer the driver alike.
const ChipModelRegistration registration("ax88772", make_model);
const ChipModelRegistration registration_a("ax88772a", make_model);
const ChipModelRegistration registration_b("ax88772b", make_model);
const ChipModelRegistration registration_c("ax88772c", make_model);

}  // namespace
}  // namespace usbsim
