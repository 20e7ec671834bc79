// The simulator's AX88772 model, driven directly through the chip model interface.
#include <libusb.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "usbsim/chip_model.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Request types of vendor OUT and IN control transfers, the same pair the driver's requests use.
constexpr std::uint8_t OUT = 0x40;
constexpr std::uint8_t IN = 0xC0;

// Makes a frame of len bytes addressed to dst, with the rest filled with fill. dst is copied over
// the first six bytes, so len must be at least six.
Bytes frame_to(const Bytes& dst, std::size_t len, std::uint8_t fill) {
  Bytes f(len, fill);
  std::copy(dst.begin(), dst.end(), f.begin());
  return f;
}

const Bytes NODE{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes OTHER{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
const Bytes BROADCAST{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The transmit header as the driver writes it: for len 61 the bytes are 3D 00 C2 FF.
Bytes tx_header(std::size_t len) {
  const auto l = static_cast<std::uint16_t>(len);
  const auto c = static_cast<std::uint16_t>(l ^ 0xFFFF);
  return {static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8),
          static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)};
}

class AxModel : public ::testing::Test {
 protected:
  void make(usbsim::ModelParams params = {}) {
    // A null model for an unknown chip name fails the test through this assertion. The assertion
    // returns only from make, not from the test.
    model = usbsim::make_chip_model("ax88772", params);
    ASSERT_NE(model, nullptr);
  }

  int out(std::uint8_t request, std::uint16_t value, Bytes data = {}, std::uint16_t index = 0) {
    // Returns the model's control result: the bytes moved, or a negative libusb code such as
    // LIBUSB_ERROR_PIPE or LIBUSB_ERROR_TIMEOUT.
    return model->control(OUT, request, value, index, data);
  }

  std::optional<Bytes> in(std::uint8_t request, std::size_t len, std::uint16_t value = 0,
                          std::uint16_t index = 0) {
    // Filled with 0xEE so that bytes the model did not write stand out. Any result other than len
    // gives nullopt.
    Bytes data(len, 0xEE);
    const int r = model->control(IN, request, value, index, data);
    if (r != static_cast<int>(len)) return std::nullopt;
    return data;
  }

  std::optional<std::uint16_t> mii_read(std::uint16_t reg) {
    // Same layout as the driver uses: PHY address 0x0010 in value, register in index, answer
    // little-endian.
    auto d = in(0x07, 2, 0x0010, reg);
    if (!d) return std::nullopt;
    return static_cast<std::uint16_t>((*d)[0] | ((*d)[1] << 8));
  }

  int mii_write(std::uint16_t reg, std::uint16_t value) {
    return out(0x08, 0x0010,
               {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)}, reg);
  }

  // The bring-up the driver performs, up to the point where the PHY reset is polled.
  void reset_chip() {
    ASSERT_EQ(out(0x22, 0x0001), 0);
    ASSERT_EQ(out(0x20, 0x0048), 0);
    ASSERT_EQ(out(0x20, 0x0000), 0);
    ASSERT_EQ(out(0x20, 0x0020), 0);
    ASSERT_EQ(out(0x1F, 0x00B0), 0);
    // The node ID write returns 6, the length of its data stage; the reset steps carry no data and
    // return 0.
    ASSERT_EQ(out(0x14, 0, NODE), 6);
    ASSERT_EQ(out(0x06, 0), 0);
    // Leaves the PHY reset bit set; each caller polls register 0 on its own.
    ASSERT_EQ(mii_write(0, 0x8000), 2);
  }

  void bring_up() {
    reset_chip();
    // value_or(0x8000) makes a failed read count as the reset bit still set, so the assertion
    // fails.
    ASSERT_EQ(mii_read(0).value_or(0x8000) & 0x8000, 0);
    ASSERT_EQ(mii_write(4, 0x05E1), 2);
    ASSERT_EQ(mii_write(0, 0x1200), 2);
    ASSERT_EQ(out(0x0A, 0), 0);
    ASSERT_EQ(out(0x1B, 0x0336), 0);
    ASSERT_EQ(out(0x10, 0x008A), 0);
  }

  std::unique_ptr<usbsim::ChipModel> model;
};

TEST_F(AxModel, RegistersReadBackWhatWasWritten) {
  make({{"mac", "00:0e:c6:aa:bb:cc"}});
  // Before bring-up, request 0x13 reads back the mac parameter; after it, the node ID written with
  // 0x14.
  EXPECT_EQ(in(0x13, 6), (Bytes{0x00, 0x0E, 0xC6, 0xAA, 0xBB, 0xCC}));
  bring_up();
  EXPECT_EQ(in(0x13, 6), NODE);
  // Each read request returns what its matching write stored, low byte first. 0x0F gives the
  // 0x008A written with 0x10, 0x1A the 0x0336 from 0x1B, 0x1E and 0x21 the values from 0x1F and
  // 0x22.
  EXPECT_EQ(in(0x0F, 2), (Bytes{0x8A, 0x00}));
  EXPECT_EQ(in(0x1A, 2), (Bytes{0x36, 0x03}));
  EXPECT_EQ(in(0x1E, 1), Bytes{0xB0});
  EXPECT_EQ(in(0x21, 1), Bytes{0x01});
  // 0x09 reads 0 after bring-up, which ended with 0x0A, and 1 once 0x06 has been sent.
  EXPECT_EQ(in(0x09, 1), Bytes{0x00});
  // Request 0x12 stores its value and the low byte of its index; 0x11 reads them back as three
  // bytes.
  ASSERT_EQ(out(0x12, 0x0C15, {}, 0x0012), 0);
  EXPECT_EQ(in(0x11, 3), (Bytes{0x15, 0x0C, 0x12}));
  ASSERT_EQ(out(0x06, 0), 0);
  EXPECT_EQ(in(0x09, 1), Bytes{0x01});
  EXPECT_EQ(mii_read(4), 0x05E1);
  EXPECT_EQ(mii_read(0), 0x1000);  // restart bit self-clears
  // Register 2 was never written; its value comes from the model itself.
  EXPECT_EQ(mii_read(2), 0x003B);
}

TEST_F(AxModel, MalformedRequestsStall) {
  make();
  struct Case {
    std::uint8_t type, request;
    std::size_t len;
  };
  // The cases are a wrong data length, data on a request that takes none, an unknown request, a
  // wrong request type, and two MII accesses made before software mode. All of them are answered
  // with a stall.
  for (const Case& c :
       {Case{OUT, 0x14, 5}, Case{OUT, 0x20, 1}, Case{OUT, 0x7F, 0}, Case{0x41, 0x20, 0},
        Case{IN, 0x13, 4}, Case{IN, 0x7F, 2}, Case{IN, 0x07, 2}, Case{OUT, 0x08, 2}}) {
    Bytes data(c.len, 0);
    EXPECT_EQ(model->control(c.type, c.request, 0x0010, 0, data), LIBUSB_ERROR_PIPE)
        << int(c.type) << " " << int(c.request) << " len " << c.len;
  }
  // MII access needs software mode; another PHY address reads as an absent PHY.
  ASSERT_EQ(out(0x06, 0), 0);
  // Value 0x0001 names a PHY address other than 0x0010; the read succeeds and returns all ones.
  EXPECT_EQ(in(0x07, 2, 0x0001, 1), (Bytes{0xFF, 0xFF}));
}

TEST_F(AxModel, PhyResetClearsAfterConfiguredReads) {
  struct Case {
    const char* polls;
    int set_reads;  // -1: never clears
  };
  // phy_reset_polls sets how many reads of register 0 still show the reset bit. "never" keeps the
  // bit set, which is checked here over 40 reads.
  for (const Case& c : {Case{"0", 0}, Case{"3", 3}, Case{"never", -1}}) {
    make({{"phy_reset_polls", c.polls}});
    reset_chip();
    const int reads = c.set_reads < 0 ? 40 : c.set_reads;
    for (int i = 0; i < reads; ++i) {
      EXPECT_EQ(mii_read(0).value_or(0) & 0x8000, 0x8000) << c.polls << " read " << i;
    }
    if (c.set_reads >= 0) {
      // The first read after those returns 0x3100, with the reset bit gone.
      EXPECT_EQ(mii_read(0), 0x3100) << c.polls;
    }
  }
}

TEST_F(AxModel, LinkBitFollowsCarrierAndLatchesLow) {
  make();
  bring_up();
  ASSERT_EQ(out(0x06, 0), 0);
  EXPECT_EQ(mii_read(1).value_or(0) & 0x0004, 0);
  // With no carrier, two reads in a row both show bit 0x0004 clear, and the model does not
  // receive.
  EXPECT_EQ(mii_read(1).value_or(0) & 0x0004, 0);  // no carrier yet
  EXPECT_FALSE(model->receiving());

  model->set_carrier(true);
  // The first read after carrier appears reports the earlier loss, as 0x7809 without 0x0004. The
  // next read shows 0x782D with it.
  EXPECT_EQ(mii_read(1), 0x7809);  // the earlier loss is reported once
  EXPECT_EQ(mii_read(1), 0x782D);
  EXPECT_EQ(mii_read(5), 0x45E1);
  EXPECT_TRUE(model->receiving());

  // A short drop is still seen on the next read.
  model->set_carrier(false);
  model->set_carrier(true);
  // A drop and return of carrier between two reads is still reported once, because the bit stays
  // low until it has been read.
  EXPECT_EQ(mii_read(1), 0x7809);
  EXPECT_EQ(mii_read(1), 0x782D);

  // Forced mode: link without auto-negotiation complete.
  ASSERT_EQ(mii_write(0, 0x2100), 2);
  // With 0x2100 written to register 0, status reads 0x780D: link bit set without auto-negotiation.
  EXPECT_EQ(mii_read(1), 0x780D);
  // Powering the PHY down through the reset register takes the link away.
  ASSERT_EQ(out(0x20, 0x0048), 0);
  EXPECT_FALSE(model->receiving());
}

TEST_F(AxModel, ReceiverNeedsStartBitAndMediumRxEnable) {
  make();
  bring_up();
  model->set_carrier(true);
  struct Case {
    std::uint16_t rx_control, medium;
    bool receiving;
  };
  for (const Case& c :
       {Case{0x008A, 0x0336, true}, Case{0x000A, 0x0336, false}, Case{0x008A, 0x0236, false}}) {
    ASSERT_EQ(out(0x10, c.rx_control), 0);
    ASSERT_EQ(out(0x1B, c.medium), 0);
    EXPECT_EQ(model->receiving(), c.receiving) << c.rx_control << " " << c.medium;
  }
}

TEST_F(AxModel, UnresponsiveChipTimesOut) {
  make({{"responds", "no"}});
  // responds=no makes every control transfer time out, OUT and IN alike.
  EXPECT_EQ(out(0x22, 0x0001), LIBUSB_ERROR_TIMEOUT);
  Bytes data(2);
  EXPECT_EQ(model->control(IN, 0x07, 0x0010, 0, data), LIBUSB_ERROR_TIMEOUT);
}

TEST_F(AxModel, RejectsBadParameters) {
  // A five-byte MAC, a non-hex digit, a negative poll count, an unknown responds value and an
  // unknown parameter name each throw invalid_argument.
  for (const auto& params :
       {usbsim::ModelParams{{"mac", "00:11:22:33:44"}},
        usbsim::ModelParams{{"mac", "00:11:22:33:44:zz"}},
        usbsim::ModelParams{{"phy_reset_polls", "-1"}}, usbsim::ModelParams{{"responds", "maybe"}},
        usbsim::ModelParams{{"colour", "red"}}}) {
    EXPECT_THROW(usbsim::make_chip_model("ax88772", params), std::invalid_argument);
  }
}

TEST_F(AxModel, DecodesBatchedTransmitFraming) {
  make();
  bring_up();
  model->set_carrier(true);
  const Bytes a = frame_to(OTHER, 61, 0xA1);
  const Bytes b = frame_to(OTHER, 1440, 0xB2);
  // Shorter than 60 bytes, this frame leaves the model padded with zeros to 60.
  const Bytes runt = frame_to(OTHER, 20, 0xC3);

  // Builds a transfer in the layout append_tx_frame produces; pad=false leaves out the byte after
  // an odd frame.
  auto append = [](Bytes& t, const Bytes& f, bool pad) {
    const Bytes h = tx_header(f.size());
    t.insert(t.end(), h.begin(), h.end());
    t.insert(t.end(), f.begin(), f.end());
    if (pad && (f.size() & 1)) t.push_back(0);
  };
  Bytes good;
  append(good, a, true);
  append(good, b, true);
  append(good, runt, true);
  std::vector<usbsim::Frame> frames;
  model->bulk_out(good, frames);
  Bytes padded_runt = runt;
  padded_runt.resize(60, 0);
  EXPECT_EQ(frames, (std::vector<usbsim::Frame>{a, b, padded_runt}));

  // Without the pad byte after an odd frame the next header is misread and dropped, as is
  // everything after a bad check word or a frame cut short.
  Bytes unpadded;
  append(unpadded, a, false);
  append(unpadded, b, true);
  Bytes bad_check = tx_header(60);
  bad_check[2] ^= 0x01;
  // Header for a 60-byte frame with one bit of the check word flipped, followed by 60 zero bytes.
  bad_check.resize(64, 0);
  Bytes cut;
  append(cut, b, true);
  // b is 1440 bytes, so there is no pad, and this drops the last byte of the frame itself.
  cut.resize(cut.size() - 1);
  Bytes giant;
  // The 1600-byte frame is dropped, yet the frame after it still comes out.
  append(giant, frame_to(OTHER, 1600, 0xD4), true);
  append(giant, a, true);
  const std::vector<std::pair<Bytes, std::vector<usbsim::Frame>>> cases{
      {unpadded, {a}}, {bad_check, {}}, {cut, {}}, {giant, {a}}};
  for (const auto& [transfer, expected] : cases) {
    frames.clear();
    model->bulk_out(transfer, frames);
    EXPECT_EQ(frames, expected) << transfer.size();
  }

  // Nothing leaves a chip without link.
  model->set_carrier(false);
  frames.clear();
  // Without carrier, the same good transfer gives no frames.
  model->bulk_out(good, frames);
  EXPECT_TRUE(frames.empty());
}

TEST_F(AxModel, AggregatesReceivedFramesIntoWholeFrameTransfers) {
  make();
  bring_up();
  model->set_carrier(true);
  const Bytes f61 = frame_to(NODE, 61, 0x61);
  const Bytes f60 = frame_to(BROADCAST, 60, 0x60);
  const Bytes f1440 = frame_to(NODE, 1440, 0x44);
  std::deque<usbsim::Frame> pending{f61, frame_to(OTHER, 100, 0x01), f60, f1440, f1440};

  // Room for the first three accepted frames but not the first 1440-byte one.
  Bytes t(4 + 61 + 1 + 4 + 60 + 4 + 1439, 0xEE);
  const std::size_t n = model->bulk_in(pending, t);
  // 130 = 4 + 61 + 1 pad + 4 + 60. The frame for OTHER is dropped under RX_CONTROL 0x008A and
  // takes no room.
  ASSERT_EQ(n, 130u);
  // The receive header has the same form as the transmit header: 61 and its complement.
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 4), (Bytes{0x3D, 0x00, 0xC2, 0xFF}));
  EXPECT_TRUE(std::equal(f61.begin(), f61.end(), t.begin() + 4));
  // Offset 65 holds the pad byte after the 61-byte frame, so the next header starts at the even
  // offset 66.
  EXPECT_EQ(t[65], 0x00);
  EXPECT_EQ(Bytes(t.begin() + 66, t.begin() + 70), (Bytes{0x3C, 0x00, 0xC3, 0xFF}));
  EXPECT_TRUE(std::equal(f60.begin(), f60.end(), t.begin() + 70));
  ASSERT_EQ(pending.size(), 2u);  // the frame for another node is gone, the big ones wait

  Bytes big(16384);
  // Two 1440-byte frames with no pad: 2 × 1444 = 2888 bytes.
  ASSERT_EQ(model->bulk_in(pending, big), 2 * (4 + 1440u));
  EXPECT_TRUE(pending.empty());
  // With nothing pending, the transfer carries 0 bytes.
  EXPECT_EQ(model->bulk_in(pending, big), 0u);

  // Promiscuous mode takes every frame; without the broadcast bit broadcasts are dropped.
  struct Case {
    std::uint16_t rx_control;
    Bytes dst;
    bool accepted;
  };
  for (const Case& c : {Case{0x0081, OTHER, true}, Case{0x0080, BROADCAST, false},
                        Case{0x0082, Bytes{0x01, 0x00, 0x5E, 0, 0, 1}, true},
                        Case{0x0088, Bytes{0x01, 0x00, 0x5E, 0, 0, 1}, false}}) {
    ASSERT_EQ(out(0x10, c.rx_control), 0);
    std::deque<usbsim::Frame> one{frame_to(c.dst, 60, 0x5A)};
    EXPECT_EQ(model->bulk_in(one, big) > 0, c.accepted) << c.rx_control;
    // Accepted or not, the frame leaves the pending queue.
    EXPECT_TRUE(one.empty());
  }
}

}  // namespace
