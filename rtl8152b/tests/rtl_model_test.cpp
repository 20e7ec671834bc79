// The RTL8152/RTL8153 model through the seam the simulator core drives it by.
#include <libusb.h>
#include <zlib.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "usbsim/chip_model.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The register block index every request carries; writes put their byte enables in its low byte.
constexpr std::uint16_t PLA = 0x0100;

// Drives a fresh chip model directly through control, bulk_out and bulk_in, with helpers for
// vendor register reads and writes.
struct Chip {
  std::unique_ptr<usbsim::ChipModel> model;

  explicit Chip(const std::string& name = "rtl8152", const usbsim::ModelParams& params = {})
      : model(usbsim::make_chip_model(name, params)) {}

  Bytes read(std::uint16_t addr, std::size_t len, std::uint16_t index = PLA) {
    Bytes out(len, 0xEE);
    // Request 0x05 with type 0xC0 reads, and the model must return the full length. The buffer
    // starts as 0xEE, so any byte left unwritten would show.
    EXPECT_EQ(model->control(0xC0, 0x05, addr, index, out), static_cast<int>(len));
    return out;
  }
  // Reads the aligned dword and picks one byte: read8(0xE813) reads 0xE810 and returns byte 3.
  std::uint8_t read8(std::uint16_t addr) { return read(addr & ~3, 4)[addr & 3]; }
  std::uint32_t read32(std::uint16_t addr) {
    Bytes b = read(addr, 4);
    // Little-endian. b[3] is widened first because b[3] << 24 as an int would overflow when b[3]
    // is 0x80 or more.
    return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
  }
  void write(std::uint16_t addr, Bytes data, std::uint8_t enables = 0xFF) {
    // Index 0x0100 | enables; the default 0xFF enables every byte.
    EXPECT_EQ(model->control(0x40, 0x05, addr, PLA | enables, data), static_cast<int>(data.size()));
  }
  void write32(std::uint16_t addr, std::uint32_t v) {
    write(addr,
          {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  }
  // Read-modify-write of the command register byte at 0xE813.
  void command(std::uint8_t set) {
    // Only ORs bits in; bits already set stay set.
    Bytes dword = read(0xE810, 4);
    dword[3] |= set;
    write(0xE810, dword);
  }
  // What a driver's set-up leaves: out of reset, station address, receive filter, enabled.
  // Polls until the reset bit clears; false when it is still set after `limit` reads.
  bool wait_reset(int limit = 100) {
    // Each iteration is one read8 of the command byte, so limit counts reads, not time.
    for (int i = 0; i < limit; ++i) {
      if (!(read8(0xE813) & 0x10)) return true;
    }
    return false;
  }
  // The same steps and values the driver's init writes: reset, wait, station address, receive
  // filter 0x0A, PHY 0x80002100, then 0x0C in the command byte.
  void bring_up(const Bytes& mac) {
    command(0x10);
    ASSERT_TRUE(wait_reset());
    // All 8 bytes are read and only the first six replaced, so bytes 6 and 7 keep the chip's
    // value.
    Bytes station = read(0xC000, 8);
    std::copy(mac.begin(), mac.end(), station.begin());
    write(0xC000, station);
    write32(0xC010, 0x0000000A);
    write32(0xDE00, 0x80002100);
    command(0x0C);
  }
};

Bytes frame_to(const Bytes& dst, std::size_t len, std::uint8_t seed) {
  Bytes f(len);
  std::iota(f.begin(), f.end(), seed);
  std::copy(dst.begin(), dst.end(), f.begin());
  return f;
}

// Puts opts little-endian in the first four bytes and zeros in the other four; 0xC000003C
// describes a 60-byte frame.
Bytes tx_descriptor(std::uint32_t opts) {
  return {std::uint8_t(opts),
          std::uint8_t(opts >> 8),
          std::uint8_t(opts >> 16),
          std::uint8_t(opts >> 24),
          0,
          0,
          0,
          0};
}

const Bytes MAC = {0x02, 0, 0, 0, 0, 0x02};
const Bytes OTHER = {0x02, 0, 0, 0, 0, 0x07};
const Bytes BROADCAST(6, 0xFF);

TEST(RtlModel, VersionRegisterFollowsNameAndParams) {
  struct Case {
    std::string name;
    usbsim::ModelParams params;
    std::uint16_t upper;
  };
  const Case cases[] = {
      {"rtl8152", {}, 0x4C10},
      {"rtl8153", {}, 0x5C20},
      {"rtl8152", {{"version", "0x4c00"}}, 0x4C00},
      {"rtl8153", {{"version", "5c30"}}, 0x5C30},
      {"rtl8153", {{"version", "0x6010"}}, 0x6010},
      {"rtl8152", {{"version", "0x0C1F"}}, 0x0C1F},  // raw bits outside the version mask stay
  };
  for (const Case& c : cases) {
    Chip chip(c.name, c.params);
    // The version is the upper 16 bits of the dword at 0xE610. Defaults are 0x4C10 for rtl8152 and
    // 0x5C20 for rtl8153, and a version param, with or without 0x, overrides them.
    EXPECT_EQ(chip.read32(0xE610) >> 16, c.upper) << c.name;
    // A write of all ones must leave the version unchanged.
    chip.write32(0xE610, 0xFFFFFFFF);
    EXPECT_EQ(chip.read32(0xE610) >> 16, c.upper) << "version register is read-only";
  }
}

TEST(RtlModel, RejectsBadParams) {
  // Each must throw at construction: a value above 16 bits, non-hex digits, a negative or
  // non-numeric poll count, a five-byte MAC, and an unknown key.
  const usbsim::ModelParams bad[] = {
      {{"version", "0x10000"}},  {{"version", "zz"}},         {{"reset_polls", "-1"}},
      {{"reset_polls", "soon"}}, {{"mac", "02:00:00:00:00"}}, {{"colour", "red"}},
  };
  for (const auto& params : bad) {
    EXPECT_THROW(usbsim::make_chip_model("rtl8152", params), std::invalid_argument);
  }
}

TEST(RtlModel, ResetBitClearsAfterConfiguredPolls) {
  struct Case {
    std::string polls;
    std::optional<int> set_reads;  // reads that still show the bit; nullopt: never clears
  };
  const Case cases[] = {{"0", 0}, {"1", 1}, {"5", 5}, {"never", std::nullopt}};
  for (const Case& c : cases) {
    Chip chip("rtl8152", {{"reset_polls", c.polls}});
    chip.command(0x10);
    // Capped at 300 reads so the never case ends; value_or(300) is what that case must reach.
    int set_reads = 0;
    while (set_reads < 300 && (chip.read8(0xE813) & 0x10)) ++set_reads;
    EXPECT_EQ(set_reads, c.set_reads.value_or(300)) << c.polls;
  }
}

TEST(RtlModel, ResetStopsBothDirectionsUntilEnabledAgain) {
  Chip chip;
  chip.bring_up(MAC);
  EXPECT_TRUE(chip.model->receiving());
  EXPECT_EQ(chip.read8(0xE813), 0x0C);

  // Setting the reset bit stops receiving at once, and bulk_out sends nothing while the bit is
  // set.
  chip.command(0x10);
  EXPECT_FALSE(chip.model->receiving());
  std::vector<usbsim::Frame> sent;
  Bytes transfer = tx_descriptor(0xC000003C);
  Bytes frame = frame_to(OTHER, 60, 1);
  transfer.insert(transfer.end(), frame.begin(), frame.end());
  chip.model->bulk_out(transfer, sent);
  EXPECT_TRUE(sent.empty());

  ASSERT_TRUE(chip.wait_reset());
  EXPECT_EQ(chip.read8(0xE813), 0x00) << "reset leaves receive and transmit disabled";
  // Only 0x0C in the command byte lets the same transfer out again.
  chip.command(0x0C);
  chip.model->bulk_out(transfer, sent);
  EXPECT_EQ(sent.size(), 1u);
}

TEST(RtlModel, ByteEnablesSelectTheBytesWritten) {
  struct Case {
    std::uint8_t enables;
    std::size_t len;
    Bytes written;  // 1 where the byte takes the new value
  };
  // The low nibble enables bytes of the first dword and the high nibble bytes of the last; dwords
  // in between are written whole, and a single dword takes both nibbles ANDed. 0x3F on 8 bytes
  // writes the whole first dword and bytes 4 and 5. 0xFC on 12 bytes writes bytes 2 and 3, then
  // everything after.
  const Case cases[] = {
      {0xFF, 4, {1, 1, 1, 1}},
      {0x11, 4, {1, 0, 0, 0}},
      {0x88, 4, {0, 0, 0, 1}},
      {0x33, 4, {1, 1, 0, 0}},
      {0x00, 4, {0, 0, 0, 0}},
      {0x1F, 4, {1, 0, 0, 0}},  // a single dword takes the bytes both halves enable
      {0xFF, 8, {1, 1, 1, 1, 1, 1, 1, 1}},
      {0x3F, 8, {1, 1, 1, 1, 1, 1, 0, 0}},  // six bytes: first dword whole, last one half
      {0xFC, 12, {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    Chip chip;
    const Bytes before = chip.read(0xB000, c.len);
    Bytes data(c.len);
    // Complementing every byte makes each enabled byte visibly change.
    for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<std::uint8_t>(~before[i]);
    chip.write(0xB000, data, c.enables);
    const Bytes after = chip.read(0xB000, c.len);
    for (std::size_t i = 0; i < c.len; ++i) {
      EXPECT_EQ(after[i], c.written[i] ? data[i] : before[i])
          << "enables " << int(c.enables) << " byte " << i;
    }
  }
}

TEST(RtlModel, StallsWhatTheChipCannotMove) {
  struct Case {
    std::uint8_t type, request;
    std::uint16_t value, index;
    std::size_t len;
  };
  // Each of these must stall, which the model reports as LIBUSB_ERROR_PIPE.
  const Case cases[] = {
      {0xC0, 0x05, 0xE813, PLA, 4},     // unaligned address
      {0xC0, 0x05, 0xE810, PLA, 1},     // not whole dwords
      {0xC0, 0x05, 0xE810, PLA, 0},     // nothing
      {0xC0, 0x05, 0xE810, 0x0200, 4},  // no such block
      {0xC0, 0x06, 0xE810, PLA, 4},     // no such request
      {0xA1, 0x05, 0xE810, PLA, 4},     // not a vendor request
      {0xC0, 0x05, 0xFFFC, PLA, 8},     // past the register file
  };
  Chip chip;
  for (const Case& c : cases) {
    Bytes data(c.len);
    EXPECT_EQ(chip.model->control(c.type, c.request, c.value, c.index, data), LIBUSB_ERROR_PIPE)
        << std::hex << c.value << " " << c.len;
  }
}

TEST(RtlModel, LinkStatusFollowsCarrierAndPhyMode) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> phy_write;  // value written to the PHY access register
    std::uint8_t status_up;
  };
  const Case cases[] = {
      {"rtl8152", 0x80002100, 0x0B},  // forced 100 full: link, 100, full duplex
      {"rtl8153", 0x80002100, 0x0B},
      {"rtl8152", std::nullopt, 0x0B},  // auto-negotiation at the chip's best
      {"rtl8153", std::nullopt, 0x13},
      {"rtl8152", 0x80000000, 0x06},  // forced 10 half
      {"rtl8152", 0x80000800, 0x00},  // powered down: no link
  };
  for (const Case& c : cases) {
    Chip chip(c.name);
    if (c.phy_write) {
      // Writing 0xDE00 with bit 31 set writes a PHY register, and bit 31 reads back clear once
      // that is done.
      chip.write32(0xDE00, *c.phy_write);
      EXPECT_EQ(chip.read32(0xDE00) & 0x80000000, 0u) << "write completes";
    }
    // The status byte at 0xE908 is zero without carrier whatever the PHY mode, and holds the
    // per-mode value only while carrier is up.
    EXPECT_EQ(chip.read8(0xE908), 0x00) << "no carrier yet";
    chip.model->set_carrier(true);
    EXPECT_EQ(chip.read8(0xE908), c.status_up) << c.name << " " << c.phy_write.value_or(0);
    chip.model->set_carrier(false);
    EXPECT_EQ(chip.read8(0xE908), 0x00);
  }
}

TEST(RtlModel, PhyReadShowsControlAndLink) {
  Chip chip;
  chip.write32(0xDE00, 0x80002100);
  // Bit 31 clear asks for a read of the register numbered in the upper half. The result returns
  // with bit 31 set and the data in the low 16 bits; 0x2100 is 100 Mbps full duplex in the
  // standard MII control register.
  chip.write32(0xDE00, 0x00000000);  // read control register 0
  EXPECT_EQ(chip.read32(0xDE00), 0x80002100u);
  chip.model->set_carrier(true);
  chip.write32(0xDE00, 0x00010000);  // read status register 1
  // Register 1 is the standard MII status register: 0x7809 plus 0x0004, the link-status bit, since
  // carrier is up.
  EXPECT_EQ(chip.read32(0xDE00) & 0x8000FFFF, 0x80000000u | 0x7809 | 0x0004);
}

TEST(RtlModel, TransmitDecodesPackedDescriptors) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::uint32_t, std::size_t>> parts;  // descriptor opts, bytes after it
    std::vector<std::size_t> sent;                             // lengths on the cable
  };
  // 0x5A0 is 1440 and 0x20 is 32. Decoding ends at a descriptor without 0x40000000 in its opts, or
  // at one claiming 256 bytes where only 60 follow, and the earlier frames still go out.
  const Case cases[] = {
      {"60 and 61 back to back", {{0xC000003C, 60}, {0xC000003D, 61}}, {60, 61}},
      {"1440", {{0xC00005A0, 1440}}, {1440}},
      {"short frame", {{0xC0000020, 32}}, {32}},
      {"missing last-segment bit ends the transfer", {{0xC000003C, 60}, {0x8000003C, 60}}, {60}},
      {"length past the transfer", {{0xC000003C, 60}, {0xC0000100, 60}}, {60}},
  };
  for (const Case& c : cases) {
    Chip chip;
    chip.bring_up(MAC);
    Bytes transfer;
    std::vector<Bytes> frames;
    for (const auto& [opts, len] : c.parts) {
      const Bytes d = tx_descriptor(opts);
      transfer.insert(transfer.end(), d.begin(), d.end());
      // Seeds 0, 50 and 100 keep the frames apart.
      frames.push_back(frame_to(OTHER, len, static_cast<std::uint8_t>(frames.size() * 50)));
      transfer.insert(transfer.end(), frames.back().begin(), frames.back().end());
    }
    std::vector<usbsim::Frame> sent;
    chip.model->bulk_out(transfer, sent);
    ASSERT_EQ(sent.size(), c.sent.size()) << c.what;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(sent[i].size(), c.sent[i]) << c.what;
      EXPECT_EQ(sent[i], frames[i]) << c.what;
    }
  }
}

struct Packet {
  std::size_t offset;
  std::size_t len;  // L: frame plus frame check sequence
};

// Walks a receive transfer as the driver's parser does. L is the low 15 bits, and the next
// descriptor is at pos + 24 + L rounded up to 8, written as (pos + L + 31) & ~7; pos 0 with L 64
// gives 88. The walk stops when fewer than 24 bytes remain.
std::vector<Packet> packets_in(const Bytes& transfer, std::size_t n) {
  std::vector<Packet> out;
  std::size_t pos = 0;
  while (pos + 24 <= n) {
    const std::size_t len = (transfer[pos] | transfer[pos + 1] << 8) & 0x7FFF;
    out.push_back({pos, len});
    pos = (pos + len + 31) & ~std::size_t{7};
  }
  return out;
}

TEST(RtlModel, ReceiveAggregatesAtEightByteAlignment) {
  Chip chip;
  chip.bring_up(MAC);
  const Bytes a = frame_to(MAC, 60, 3);
  const Bytes b = frame_to(MAC, 96, 9);
  std::deque<usbsim::Frame> pending{a, b};
  Bytes out(16384);
  const std::size_t n = chip.model->bulk_in(pending, out);
  EXPECT_TRUE(pending.empty());
  // The first packet's 24 + 64 = 88 is already aligned, and the second adds 24 + 100 for its
  // 96-byte frame, giving 212.
  ASSERT_EQ(n, 88u + 24 + 100);
  const auto packets = packets_in(out, n);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].offset, 0u);
  EXPECT_EQ(packets[0].len, 64u);
  EXPECT_EQ(packets[1].offset, 88u);
  EXPECT_EQ(packets[1].len, 100u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin() + 24));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin() + 88 + 24));
  // The model stores the zlib CRC-32 of each frame right after it, little-endian.
  const auto fcs = static_cast<std::uint32_t>(crc32(0L, b.data(), static_cast<uInt>(b.size())));
  const std::size_t at = 88 + 24 + 96;
  EXPECT_EQ(out[at] | out[at + 1] << 8 | out[at + 2] << 16 | std::uint32_t{out[at + 3]} << 24, fcs);
}

TEST(RtlModel, ReceiveSplitsAcrossTransfersThatCannotHoldEverything) {
  Chip chip;
  chip.bring_up(MAC);
  std::deque<usbsim::Frame> pending;
  for (int i = 0; i < 5; ++i) pending.push_back(frame_to(MAC, 1440, static_cast<std::uint8_t>(i)));
  Bytes out(4096);  // two 1440-byte packets fit (0..1468, 1472..2940), a third does not
  std::vector<std::size_t> per_transfer;
  std::uint8_t next = 0;
  while (!pending.empty()) {
    const std::size_t n = chip.model->bulk_in(pending, out);
    ASSERT_GT(n, 0u);
    const auto packets = packets_in(out, n);
    per_transfer.push_back(packets.size());
    for (const Packet& p : packets) {
      EXPECT_EQ(p.len, 1444u);
      // Byte 6 is the first byte frame_to leaves counting, seed + 6, so it reveals each frame's
      // index.
      EXPECT_EQ(out[p.offset + 24 + 6], next + 6) << "frames keep their order";
      ++next;
    }
  }
  // The fifth packet is left to a transfer of its own.
  EXPECT_EQ(per_transfer, (std::vector<std::size_t>{2, 2, 1}));
}

TEST(RtlModel, ReceiveFilterFollowsStationAddressAndConfiguration) {
  struct Case {
    std::uint32_t rcr;
    Bytes dst;
    bool delivered;
  };
  // From the cases: 0x08 adds broadcast to 0x02, 0x04 adds multicast, 0x01 passes a frame for
  // another address, and 0x00 passes nothing, not even for the station address.
  const Case cases[] = {
      {0x0A, MAC, true},
      {0x0A, OTHER, false},
      {0x0A, BROADCAST, true},
      {0x02, BROADCAST, false},
      {0x0A, {0x01, 0, 0x5E, 0, 0, 1}, false},
      {0x0E, {0x01, 0, 0x5E, 0, 0, 1}, true},
      {0x01, OTHER, true},
      {0x00, MAC, false},
  };
  for (const Case& c : cases) {
    Chip chip;
    chip.bring_up(MAC);
    chip.write32(0xC010, c.rcr);
    std::deque<usbsim::Frame> pending{frame_to(c.dst, 60, 0)};
    Bytes out(16384);
    EXPECT_EQ(chip.model->bulk_in(pending, out) > 0, c.delivered) << "rcr " << c.rcr;
    EXPECT_TRUE(pending.empty()) << "a filtered frame is consumed, not kept";
  }
}

TEST(RtlModel, OversizedFrameIsDroppedInsteadOfBlockingTheQueue) {
  Chip chip;
  chip.bring_up(MAC);
  // A 2000-byte frame cannot fit in a 1024-byte transfer even alone, so the model drops it and
  // sends the 60-byte frame instead: n = 24 + 64.
  std::deque<usbsim::Frame> pending{frame_to(MAC, 2000, 0), frame_to(MAC, 60, 1)};
  Bytes out(1024);
  const std::size_t n = chip.model->bulk_in(pending, out);
  ASSERT_EQ(n, 24u + 64);
  EXPECT_EQ(out[0], 64);
  EXPECT_TRUE(pending.empty());
}

}  // namespace
