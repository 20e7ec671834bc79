// Register-level model of the Realtek RTL8152/RTL8153 USB Ethernet chips: the register file
// behind vendor request 0x05, the command register's reset and enables, the station address
// and receive filter, the PHY behind its access register, and the bulk framing (8-byte
// transmit descriptors, 24-byte receive descriptors aggregated at 8-byte alignment).
#include <libusb.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "usbsim/chip_model.hpp"

namespace usbsim {
namespace {

// Register access uses REQ_REGISTERS with these two request types; any other request or type
// stalls.
constexpr std::uint8_t VENDOR_IN = 0xC0;
constexpr std::uint8_t VENDOR_OUT = 0x40;
constexpr std::uint8_t REQ_REGISTERS = 0x05;

// Register blocks selected by the high byte of wIndex; the low byte of a write's wIndex is
// its byte-enable mask.
constexpr std::uint16_t BLOCK_PLA = 0x0100;
// pla_ and usb_ back the two blocks. Only the PLA block has side effects; USB block bytes are
// plain storage.
constexpr std::uint16_t BLOCK_USB = 0x0000;

// Register addresses double as byte offsets into pla_. The station address takes 6 bytes, RCR and
// PHY access take 4 each, the version fills the upper two bytes of its dword, and command and PHY
// status are single bytes.
constexpr std::uint16_t REG_STATION = 0xC000;
constexpr std::uint16_t REG_RCR = 0xC010;
constexpr std::uint16_t REG_PHY_ACCESS = 0xDE00;
constexpr std::uint16_t REG_VERSION = 0xE610;
constexpr std::uint16_t REG_COMMAND = 0xE813;
constexpr std::uint16_t REG_PHY_STATUS = 0xE908;

// A set CMD_RESET masks both enables, because transmitting() and receiving() require it clear.
constexpr std::uint8_t CMD_RESET = 0x10;
constexpr std::uint8_t CMD_RX_ENABLE = 0x08;
constexpr std::uint8_t CMD_TX_ENABLE = 0x04;

// Accept-all covers only unicast; broadcast and multicast still need their own bits.
constexpr std::uint32_t RCR_ACCEPT_ALL = 0x01;
constexpr std::uint32_t RCR_ACCEPT_MINE = 0x02;
constexpr std::uint32_t RCR_ACCEPT_MULTICAST = 0x04;
constexpr std::uint32_t RCR_ACCEPT_BROADCAST = 0x08;

// Bits of the PHY status byte, computed by phy_status() whenever that byte is read.
constexpr std::uint8_t STATUS_FULL_DUPLEX = 0x01;
constexpr std::uint8_t STATUS_LINK = 0x02;
constexpr std::uint8_t STATUS_10 = 0x04;
constexpr std::uint8_t STATUS_100 = 0x08;
constexpr std::uint8_t STATUS_1000 = 0x10;

constexpr std::uint32_t PHY_ACCESS_FLAG = 0x80000000;
constexpr std::uint16_t BMCR_RESET = 0x8000;
constexpr std::uint16_t BMCR_SPEED_100 = 0x2000;
constexpr std::uint16_t BMCR_AUTONEG = 0x1000;
constexpr std::uint16_t BMCR_POWER_DOWN = 0x0800;
constexpr std::uint16_t BMCR_FULL_DUPLEX = 0x0100;
constexpr std::uint16_t BMCR_SPEED_1000 = 0x0040;
constexpr std::uint16_t BMSR_LINK = 0x0004;

// A transmit descriptor's first little-endian dword holds both segment bits and an 18-bit length;
// its second dword is not read.
constexpr std::uint32_t TX_FIRST_LAST = 0xC0000000;
constexpr std::uint32_t TX_LEN_MASK = 0x3FFFF;
constexpr std::size_t TX_DESC_LEN = 8;
// A receive descriptor carries the packet length (frame plus 4-byte CRC) in the low 15 bits of its
// first dword; every other byte is zero.
constexpr std::size_t RX_DESC_LEN = 24;
constexpr std::size_t FCS_LEN = 4;
// Pending frames longer than this are discarded, never delivered.
constexpr std::size_t MAX_RX_FRAME = 9216;

// Parses hexadecimal with an optional 0x or 0X prefix, so 5c20 and 0x5C20 both give 0x5C20. Empty
// digits, stray characters or values above 0xFFFF throw.
std::uint16_t parse_u16(const std::string& key, const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
      value > 0xFFFF) {
    throw std::invalid_argument("rtl8152 model: bad " + key + " '" + text + "'");
  }
  return static_cast<std::uint16_t>(value);
}

// nullopt: the reset never completes.
std::optional<unsigned> parse_reset_polls(const std::string& text) {
  if (text == "never") return std::nullopt;
  unsigned value = 0;
  // Any other text must be a whole unsigned decimal number, counting command-register reads.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    throw std::invalid_argument("rtl8152 model: bad reset_polls '" + text + "'");
  }
  return value;
}

// Requires exactly 17 characters: hex pairs at offsets 0, 3, 6, 9, 12 and 15, with a colon after
// each of the first five.
std::array<std::uint8_t, 6> parse_mac(const std::string& text) {
  std::array<std::uint8_t, 6> mac{};
  bool ok = text.size() == 17;
  for (std::size_t i = 0; ok && i < 6; ++i) {
    const char* first = text.data() + 3 * i;
    unsigned byte = 0;
    auto [end, ec] = std::from_chars(first, first + 2, byte, 16);
    ok = ec == std::errc{} && end == first + 2 && (i == 5 || text[3 * i + 2] == ':');
    mac[i] = static_cast<std::uint8_t>(byte);
  }
  if (!ok) throw std::invalid_argument("rtl8152 model: bad mac '" + text + "'");
  return mac;
}

// Keeps two 64 KiB register files addressed by register offset, plus 32 PHY registers. Side
// effects live in write_byte, refresh_before_read and phy_access, all driven from control().
// bulk_out and bulk_in consult the command, RCR and station bytes of pla_.
class Rtl8152Model final : public ChipModel {
 public:
  // The version decides gigabit_. For example, 0x4C10 masked with 0x7CF0 stays 0x4C10, below
  // 0x5C00, so no gigabit; 0x5C20 stays 0x5C20, so gigabit.
  Rtl8152Model(std::uint16_t default_version, const ModelParams& params) {
    std::uint16_t version = default_version;
    std::array<std::uint8_t, 6> mac{0x00, 0xE0, 0x4C, 0x68, 0x00, 0x01};
    for (const auto& [key, value] : params) {
      if (key == "version") {
        version = parse_u16(key, value);
      } else if (key == "reset_polls") {
        reset_polls_ = parse_reset_polls(value);
      } else if (key == "mac") {
        mac = parse_mac(value);
      } else {
        throw std::invalid_argument("rtl8152 model: unknown parameter '" + key + "'");
      }
    }
    gigabit_ = (version & 0x7CF0) >= 0x5C00;

    // Bytes the model gives no meaning keep a fixed non-zero power-on pattern, so a driver
    // that clobbers the neighbours of the register it meant to write shows up.
    for (std::size_t i = 0; i < pla_.size(); ++i) {
      pla_[i] = static_cast<std::uint8_t>((i * 7 + 0x5A) | 0x01);
      usb_[i] = static_cast<std::uint8_t>((i * 13 + 0x35) | 0x01);
    }
    // Interpreted registers are overwritten after the pattern. A command byte of 0 leaves both
    // directions off until the driver enables them.
    std::copy(mac.begin(), mac.end(), pla_.begin() + REG_STATION);
    store32(REG_RCR, 0);
    store32(REG_PHY_ACCESS, 0);
    // Only the upper two bytes of the version dword hold the version, little-endian; the lower two
    // keep the pattern.
    pla_[REG_VERSION + 2] = static_cast<std::uint8_t>(version);
    pla_[REG_VERSION + 3] = static_cast<std::uint8_t>(version >> 8);
    pla_[REG_COMMAND] = 0;
    pla_[REG_PHY_STATUS] = 0;
    reset_phy();
  }

  int control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
              std::uint16_t index, std::span<std::uint8_t> data) override {
    const std::uint16_t block = index & 0xFF00;
    // The chip moves whole aligned dwords only and stalls anything else.
    const bool valid = request == REQ_REGISTERS && (block == BLOCK_PLA || block == BLOCK_USB) &&
                       value % 4 == 0 && !data.empty() && data.size() % 4 == 0 &&
                       value + data.size() <= 0x10000;
    if (!valid) return LIBUSB_ERROR_PIPE;
    auto& file = block == BLOCK_PLA ? pla_ : usb_;
    if (request_type == VENDOR_IN) {
      // PLA reads first refresh the bytes the chip changes itself, but only when the read covers
      // them.
      if (block == BLOCK_PLA) refresh_before_read(value, data.size());
      std::memcpy(data.data(), file.data() + value, data.size());
      return static_cast<int>(data.size());
    }
    if (request_type != VENDOR_OUT) return LIBUSB_ERROR_PIPE;
    const auto enables = static_cast<std::uint8_t>(index & 0x00FF);
    const std::size_t dwords = data.size() / 4;
    // The low nibble enables lanes of the first dword, the high nibble lanes of the last, and
    // middle dwords are written whole. A single dword needs both bits for a lane: mask 0x33 writes
    // bytes 0 and 1, while 0x03 writes nothing. Eight bytes with 0xF3 write bytes 0, 1 and 4 to 7.
    for (std::size_t i = 0; i < data.size(); ++i) {
      const std::size_t dword = i / 4;
      const unsigned lane = i % 4;
      const bool first_on = (enables >> lane) & 1;
      const bool last_on = (enables >> (4 + lane)) & 1;
      bool on = true;
      if (dwords == 1) {
        on = first_on && last_on;
      } else if (dword == 0) {
        on = first_on;
      } else if (dword == dwords - 1) {
        on = last_on;
      }
      if (on) write_byte(file, block, static_cast<std::uint16_t>(value + i), data[i]);
    }
    // The PHY access register acts once, after every byte is stored, whenever the written range
    // covers any of its bytes, even ones masked out by the enables.
    if (block == BLOCK_PLA && overlaps(value, data.size(), REG_PHY_ACCESS, 4)) phy_access();
    return static_cast<int>(data.size());
  }

  void bulk_out(std::span<const std::uint8_t> data, std::vector<Frame>& frames) override {
    // While transmit is disabled or a reset is running, the whole transfer is dropped unparsed.
    if (!transmitting()) return;
    std::size_t pos = 0;
    while (pos + TX_DESC_LEN <= data.size()) {
      const std::uint32_t opts = load32(data.data() + pos);
      const std::size_t len = opts & TX_LEN_MASK;
      // A descriptor without both first/last-segment bits, or one that promises more bytes
      // than the transfer holds, ends what the chip can make sense of.
      if ((opts & TX_FIRST_LAST) != TX_FIRST_LAST || pos + TX_DESC_LEN + len > data.size()) break;
      const auto* first = data.data() + pos + TX_DESC_LEN;
      frames.emplace_back(first, first + len);
      // Transmitted frames follow each other with no alignment padding, and the carrier is not
      // consulted.
      pos += TX_DESC_LEN + len;
    }
  }

  // Aggregates accepted frames, each starting on an 8-byte boundary, and returns the end of the
  // last packet without trailing padding. Example: a 61-byte frame makes a 65-byte packet ending
  // at 89, so the next descriptor starts at 96.
  std::size_t bulk_in(std::deque<Frame>& pending, std::span<std::uint8_t> out) override {
    std::size_t pos = 0;
    std::size_t end = 0;
    while (!pending.empty()) {
      const Frame& frame = pending.front();
      const std::size_t packet = frame.size() + FCS_LEN;
      const bool fits_alone = RX_DESC_LEN + packet <= out.size();
      // Frames that are oversized, could not fit even into an empty buffer of this size, or fail
      // the filter are dropped at once. Only a frame that would fit alone is kept for the next
      // transfer.
      if (frame.size() > MAX_RX_FRAME || !fits_alone || !accepts(frame)) {
        pending.pop_front();
        continue;
      }
      if (pos + RX_DESC_LEN + packet > out.size()) break;  // waits for the next transfer
      std::uint8_t* desc = out.data() + pos;
      std::memset(desc, 0, RX_DESC_LEN);
      store32(desc, static_cast<std::uint32_t>(packet & 0x7FFF));
      std::memcpy(desc + RX_DESC_LEN, frame.data(), frame.size());
      // The FCS is zlib's CRC-32 of the frame, seeded with 0, and is stored little-endian right
      // after the frame.
      const auto fcs =
          static_cast<std::uint32_t>(crc32(0L, frame.data(), static_cast<uInt>(frame.size())));
      store32(desc + RX_DESC_LEN + frame.size(), fcs);
      end = pos + RX_DESC_LEN + packet;
      pos = (end + 7) & ~std::size_t{7};
      pending.pop_front();
    }
    return end;
  }

  // Receive needs CMD_RX_ENABLE with no reset in progress; carrier and RCR play no part here.
  bool receiving() const override {
    return (pla_[REG_COMMAND] & (CMD_RX_ENABLE | CMD_RESET)) == CMD_RX_ENABLE;
  }

  // Only the PHY sees the carrier, through BMSR and the status byte; the bulk paths ignore it.
  void set_carrier(bool up) override { carrier_ = up; }

 private:
  // Little-endian dword helpers; the uint16_t overload addresses pla_ by register.
  static std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  }
  static void store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void store32(std::uint16_t reg, std::uint32_t v) { store32(pla_.data() + reg, v); }
  // True when the half-open ranges [start, start+len) and [reg, reg+width) share a byte.
  static bool overlaps(std::size_t start, std::size_t len, std::size_t reg, std::size_t width) {
    return start < reg + width && reg < start + len;
  }

  bool transmitting() const {
    return (pla_[REG_COMMAND] & (CMD_TX_ENABLE | CMD_RESET)) == CMD_TX_ENABLE;
  }

  bool phy_linked() const { return carrier_ && !(phy_[0] & BMCR_POWER_DOWN); }

  // In the PLA block, version bytes and PHY status ignore writes, the command byte is handled
  // here, and every other byte is stored.
  void write_byte(std::array<std::uint8_t, 0x10000>& file, std::uint16_t block, std::uint16_t reg,
                  std::uint8_t byte) {
    if (block != BLOCK_PLA) {
      file[reg] = byte;
      return;
    }
    if (reg >= REG_VERSION && reg < REG_VERSION + 4) return;  // read-only
    if (reg == REG_PHY_STATUS) return;                        // read-only
    if (reg == REG_COMMAND) {
      // Once a reset is running, later writes update the enables but keep CMD_RESET set. Only
      // reads, through refresh_before_read, clear it.
      const bool resetting = pla_[reg] & CMD_RESET;
      if ((byte & CMD_RESET) && !resetting) {
        // A software reset stops both directions until the driver enables them again.
        reset_left_ = reset_polls_;
        pla_[reg] = CMD_RESET;
        return;
      }
      pla_[reg] = static_cast<std::uint8_t>((byte & ~CMD_RESET) | (resetting ? CMD_RESET : 0));
      return;
    }
    file[reg] = byte;
  }

  // Reads see the live state of the registers that the chip itself changes.
  void refresh_before_read(std::size_t start, std::size_t len) {
    // Each read of the command byte during a reset counts down once, and the read after the count
    // reaches 0 clears the bit before the copy. With the default reset_polls of 1, the first read
    // still shows the reset and the second shows it done. With never, reset_left_ is empty and the
    // bit stays set.
    if (overlaps(start, len, REG_COMMAND, 1) && (pla_[REG_COMMAND] & CMD_RESET)) {
      if (reset_left_ && *reset_left_ == 0) {
        pla_[REG_COMMAND] &= static_cast<std::uint8_t>(~CMD_RESET);
      } else if (reset_left_) {
        --*reset_left_;
      }
    }
    if (overlaps(start, len, REG_PHY_STATUS, 1)) pla_[REG_PHY_STATUS] = phy_status();
  }

  std::uint8_t phy_status() const {
    // A powered-down or carrierless PHY reports 0, which has no link bit.
    if (!phy_linked()) return 0;
    const std::uint16_t bmcr = phy_[0];
    // With autonegotiation on, the speed bits are ignored and the status is full duplex at the
    // chip's top speed. Forced example: BMCR 0x2100 gives link, full duplex and 100, which is
    // 0x0B.
    if (bmcr & BMCR_AUTONEG) {
      return STATUS_LINK | STATUS_FULL_DUPLEX | (gigabit_ ? STATUS_1000 : STATUS_100);
    }
    std::uint8_t status = STATUS_LINK;
    if (bmcr & BMCR_FULL_DUPLEX) status |= STATUS_FULL_DUPLEX;
    // 1000 is reported only on gigabit chips with the 100 bit clear; otherwise a set 100 bit wins,
    // and anything else reports 10.
    if ((bmcr & BMCR_SPEED_1000) && !(bmcr & BMCR_SPEED_100) && gigabit_) {
      status |= STATUS_1000;
    } else if (bmcr & BMCR_SPEED_100) {
      status |= STATUS_100;
    } else {
      status |= STATUS_10;
    }
    return status;
  }

  // Clears all 32 registers, then sets BMCR to autonegotiation and full duplex at the chip's top
  // speed and loads the ID registers. Called at construction and on a BMCR reset write.
  void reset_phy() {
    phy_.fill(0);
    phy_[0] = gigabit_ ? (BMCR_AUTONEG | BMCR_FULL_DUPLEX | BMCR_SPEED_1000)
                       : (BMCR_AUTONEG | BMCR_FULL_DUPLEX | BMCR_SPEED_100);
    phy_[2] = 0x001C;  // Realtek's OUI
    phy_[3] = 0xC800;
  }

  // The PHY access register: bit 31 set asks for a write of the low 16 bits into the PHY
  // register in bits 16-20, bit 31 clear for a read; the chip flips bit 31 when done.
  void phy_access() {
    // Example: writing 0x00010000 asks to read register 1; the driver then reads 0x8001780D with
    // the link up or 0x80017809 without.
    std::uint32_t access = load32(pla_.data() + REG_PHY_ACCESS);
    const unsigned reg = (access >> 16) & 0x1F;
    if (access & PHY_ACCESS_FLAG) {
      const auto data = static_cast<std::uint16_t>(access);
      // A BMCR reset rebuilds the whole register set instead of storing the value. BMSR writes are
      // dropped because reads of register 1 are computed.
      if (reg == 0 && (data & BMCR_RESET)) {
        reset_phy();
      } else if (reg != 1) {
        phy_[reg] = data;
      }
      access &= ~PHY_ACCESS_FLAG;
    } else {
      std::uint16_t data = phy_[reg];
      if (reg == 1) data = static_cast<std::uint16_t>(0x7809 | (phy_linked() ? BMSR_LINK : 0));
      // Bits 16 to 30 are kept, so the register number stays beside the result.
      access = (access & 0x7FFF0000) | data | PHY_ACCESS_FLAG;
    }
    store32(REG_PHY_ACCESS, access);
  }

  // Broadcast and multicast are decided before accept-all, so accept-all alone admits only
  // unicast. Frames under 6 bytes lack a full destination and are dropped.
  bool accepts(const Frame& frame) const {
    if (frame.size() < 6) return false;
    const std::uint32_t rcr = load32(pla_.data() + REG_RCR);
    const bool broadcast =
        std::all_of(frame.begin(), frame.begin() + 6, [](std::uint8_t b) { return b == 0xFF; });
    if (broadcast) return rcr & RCR_ACCEPT_BROADCAST;
    if (frame[0] & 0x01) return rcr & RCR_ACCEPT_MULTICAST;
    if (rcr & RCR_ACCEPT_ALL) return true;
    return (rcr & RCR_ACCEPT_MINE) &&
           std::equal(frame.begin(), frame.begin() + 6, pla_.begin() + REG_STATION);
  }

  // Register files indexed by absolute register address, one per block.
  std::array<std::uint8_t, 0x10000> pla_{};
  std::array<std::uint8_t, 0x10000> usb_{};
  // PHY registers 0 to 31; the 5-bit register field of the access register keeps every index in
  // range.
  std::array<std::uint16_t, 32> phy_{};
  // Number of command-byte reads a reset takes before it finishes; empty means it never finishes.
  std::optional<unsigned> reset_polls_ = 1;
  // Countdown for the running reset; it is examined only while CMD_RESET is set.
  std::optional<unsigned> reset_left_;
  // Decided from the version in the constructor; it picks 1000 over 100 in the BMCR defaults and
  // the status byte.
  bool gigabit_ = false;
  bool carrier_ = false;
};

// The two names differ only in default version, and with it gigabit_; a version parameter
// overrides either.
const ChipModelRegistration rtl8152_registration{
    "rtl8152", [](const ModelParams& params) -> std::unique_ptr<ChipModel> {
      return std::make_unique<Rtl8152Model>(0x4C10, params);
    }};
const ChipModelRegistration rtl8153_registration{
    "rtl8153", [](const ModelParams& params) -> std::unique_ptr<ChipModel> {
      return std::make_unique<Rtl8152Model>(0x5C20, params);
    }};

}  // namespace
}  // namespace usbsim
