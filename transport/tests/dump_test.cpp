/*
 * Checks the one-line summary and the boxed dump of frames byte for byte, then checks that the
 * dump values line up in one column by decoding the lines into code points. It also checks how
 * many payload bytes the dump's data line shows for a range of lengths, and the output of
 * hex_bytes.
 */
#include "quorvel_transport/dump.hpp"

#include <gtest/gtest.h>

namespace quorvel_transport {
namespace {

// Bytes 0, 1, 2 and onward, wrapping after 255.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(FrameDump, SummaryAndDumpByteForByte) {
  struct Case {
    const char* name;
    LinkFrame frame;
    const char* label;
    const char* summary;
    const char* dump;
  };
  // Frame fields in order: type, flags, seq, ack, session, window, payload. The summary leaves out
  // payload= when the payload is empty, and the dump shows up to 32 data bytes but no data line at
  // 65.
  const Case cases[] = {
      {"empty ACK",
       {FrameType::Ack, 0, 0, 17, 0x1A2B, 509, {}},
       "TX",
       "[TX] ACK seq=0 ack=17 session=00001a2b win=509",
       "[TX] ┌─ ACK ─────────────────────────────\n"
       "     │ Session:  00001a2b\n"
       "     │ Seq:      0\n"
       "     │ Ack:      17\n"
       "     │ Window:   509\n"
       "     │ Flags:    0x0000\n"
       "     │ Payload:  0 bytes\n"
       "     └──────────────────────────────────────"},
      {"SYN-ACK with a short payload and flags",
       {FrameType::SynAck, 0x0101, 4294967295u, 1, 0xDEADBEEF, 512, {0x00, 0xAB, 0x0F}},
       "RX",
       "[RX] SYN-ACK seq=4294967295 ack=1 session=deadbeef win=512 payload=3B",
       "[RX] ┌─ SYN-ACK ─────────────────────────────\n"
       "     │ Session:  deadbeef\n"
       "     │ Seq:      4294967295\n"
       "     │ Ack:      1\n"
       "     │ Window:   512\n"
       "     │ Flags:    0x0101\n"
       "     │ Payload:  3 bytes\n"
       "     │ Data:     00 ab 0f\n"
       "     └──────────────────────────────────────"},
      {"40-byte DATA shows its first 32 bytes",
       {FrameType::Data, 0, 5, 3, 7, 0, counting(40)},
       "TX",
       "[TX] DATA seq=5 ack=3 session=00000007 win=0 payload=40B",
       "[TX] ┌─ DATA ─────────────────────────────\n"
       "     │ Session:  00000007\n"
       "     │ Seq:      5\n"
       "     │ Ack:      3\n"
       "     │ Window:   0\n"
       "     │ Flags:    0x0000\n"
       "     │ Payload:  40 bytes\n"
       "     │ Data:     00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 "
       "18 19 1a 1b 1c 1d 1e 1f\n"
       "     └──────────────────────────────────────"},
      {"65-byte HEARTBEAT has no data line",
       {FrameType::Heartbeat, 0, 9, 9, 0, 512, counting(65)},
       "RX",
       "[RX] HEARTBEAT seq=9 ack=9 session=00000000 win=512 payload=65B",
       "[RX] ┌─ HEARTBEAT ─────────────────────────────\n"
       "     │ Session:  00000000\n"
       "     │ Seq:      9\n"
       "     │ Ack:      9\n"
       "     │ Window:   512\n"
       "     │ Flags:    0x0000\n"
       "     │ Payload:  65 bytes\n"
       "     └──────────────────────────────────────"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_frame_summary(c.frame, c.label), c.summary);
    EXPECT_EQ(format_frame_dump(c.frame, c.label), c.dump);
  }
}

// Code points of a UTF-8 line.
std::u32string decode_utf8(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Reads the sequence length from the lead byte and assumes well-formed input.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's value bits, 0x1F for two bytes and 0x0F for three; "│" (E2 94
    // 82) becomes 0x2 and then 0x94 and 0x2502.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

TEST(FrameDump, FieldValuesShareOneColumn) {
  const LinkFrame f{FrameType::Nack, 0xFFFF, 1, 2, 3, 4, {1, 2}};
  const auto dump = format_frame_dump(f, "RX");
  std::vector<std::u32string> lines;
  std::size_t from = 0;
  // Splits on newlines; the footer has none and is added after the loop.
  for (std::size_t nl; (nl = dump.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(decode_utf8(dump.substr(from, nl - from)));
  lines.push_back(decode_utf8(dump.substr(from)));
  // A header, seven field lines (Data included, since the payload has two bytes) and a footer.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], U"[RX] ┌─ NACK " + std::u32string(29, U'─'));
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, 7), U"     │ ") << i;
    // Every label is padded so its value starts at the eighteenth character: five spaces, "│", a
    // space and a padded label.
    EXPECT_EQ(lines[i][16], U' ') << i;
    EXPECT_NE(lines[i][17], U' ') << i;  // the eighteenth character
  }
  EXPECT_EQ(lines.back(), U"     └" + std::u32string(38, U'─'));
}

TEST(FrameDump, DataLineBoundaries) {
  // Pairs of payload length and bytes shown: up to 32 are shown in full, 33 to 64 show 32, and 65
  // or more show none.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1},   {32, 32}, {33, 32},
                                                       {64, 32}, {65, 0},  {1400, 0}};
  for (const auto& [len, shown] : cases) {
    const LinkFrame f{FrameType::Data, 0, 0, 0, 0, 0, counting(len)};
    const auto dump = format_frame_dump(f, "TX");
    const auto at = dump.find("│ Data:     ");
    EXPECT_EQ(at != std::string::npos, shown > 0) << len;
    if (at != std::string::npos) {
      const auto value = dump.substr(at + std::string("│ Data:     ").size(),
                                     dump.find('\n', at) - at - std::string("│ Data:     ").size());
      // Two hex digits per byte, separated by single spaces.
      EXPECT_EQ(value.size(), shown * 3 - 1) << len;  // 95 characters for 32 bytes
    }
    // Seven newlines without a data line, eight with one.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), shown > 0 ? 8 : 7) << len;
    EXPECT_TRUE(dump.ends_with("\n     └──────────────────────────────────────")) << len;
  }
  // hex_bytes keeps at most 32 bytes, as lowercase two-digit strings.
  EXPECT_EQ(hex_bytes(counting(40)).size(), 32u);
  EXPECT_EQ(hex_bytes(std::vector<std::uint8_t>{0x0A, 0xFF}),
            (std::vector<std::string>{"0a", "ff"}));
  EXPECT_TRUE(hex_bytes({}).empty());
}

}  // namespace
}  // namespace quorvel_transport
