/*
 * Tests the message layer's framing. A message is cut into pieces of at most MAX_FRAGMENT_PAYLOAD
 * bytes, and each piece sits behind a header holding magic, version, flags, message id, total
 * length and offset. check_fragment refuses malformed pieces by rules taken in a fixed order.
 * FragmentAssembler takes pieces one at a time through add and answers NeedMore, Complete, Broken
 * or Orphan; take_message hands over a finished message, and take_pieces with put_back returns
 * held pieces to the front of an input queue. The legacy stream tests read length-prefixed records
 * with gather_exact, read_legacy_length and put_back, however the bytes are split into payloads.
 */
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel_api/message.hpp"

namespace {

using namespace quorvel_api;
using Outcome = FragmentAssembler::Outcome;

// Byte i is (i*131 + seed) mod 256, so seed 1 starts 1, 132, 7; a different seed shifts every
// byte, so misplaced or swapped pieces show up when whole messages are compared.
Bytes pattern(std::size_t len, std::uint8_t seed = 1) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xFF);
  return b;
}

// A fragment with arbitrary fields, `payload_len` bytes of filler behind the header.
Bytes fragment(std::uint64_t id, std::uint8_t flags, std::uint32_t total, std::uint32_t offset,
               std::size_t payload_len, std::uint8_t version = MESSAGE_VERSION) {
  FragmentHeader h;
  h.version = version;
  h.flags = flags;
  h.msg_id = id;
  h.total_len = total;
  h.offset = offset;
  // The filler is seeded from offset plus id, cut to a byte, so pieces at different offsets carry
  // different bytes.
  return encode_fragment(h, pattern(payload_len, static_cast<std::uint8_t>(offset + id)));
}

TEST(FragmentHeader, LittleEndianLayoutAndRoundTrip) {
  FragmentHeader h;
  h.flags = FRAGMENT_START | FRAGMENT_END;
  h.msg_id = 0x0807060504030201ull;
  h.total_len = 0x0C0B0A09;
  h.offset = 0;
  const Bytes payload = {0xAA};
  const Bytes expected = {'Q',  'V',  'M',  '2',  1,    0x03, 0,    0, 0x01, 0x02, 0x03, 0x04, 0x05,
                          0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0, 0,    0,    0,    0xAA};
  const Bytes encoded = encode_fragment(h, payload);
  // encode_fragment writes the header and then the payload unchanged; the expected bytes pin each
  // field's position and byte order.
  EXPECT_EQ(encoded, expected);
  EXPECT_EQ(read_fragment_header(encoded), h);

  // 0xFC sets neither low bit, so start() and end() are both false, yet the high flag bits and a
  // nonzero reserved field still come back unchanged through encode and read.
  h.flags = 0xFC;  // only the two low bits mean anything
  h.reserved = 0xBEEF;
  const FragmentHeader odd = read_fragment_header(encode_fragment(h, {}));
  EXPECT_EQ(odd, h);
  EXPECT_FALSE(odd.start());
  EXPECT_FALSE(odd.end());
}

TEST(FragmentHeader, ModeIsChosenByTheMagic) {
  // Only the first four bytes are compared: the bare magic passes, while three bytes or a
  // different fourth byte fail.
  EXPECT_TRUE(begins_with_message_magic(Bytes{'Q', 'V', 'M', '2'}));
  EXPECT_TRUE(begins_with_message_magic(fragment(1, 3, 0, 0, 0)));
  EXPECT_FALSE(begins_with_message_magic(Bytes{'Q', 'V', 'M'}));
  EXPECT_FALSE(begins_with_message_magic(Bytes{'Q', 'V', 'M', '1', 0, 0}));
  EXPECT_FALSE(begins_with_message_magic(Bytes{}));
}

// check_fragment applies its rules in order: length, magic, version, total size, then bounds. The
// version-0 case, whose total is also too large, shows that version is checked before size. Totals
// up to 536870912 pass. A piece must end within its total: offset 90 with 10 bytes of a 100-byte
// total passes, 11 bytes fails. Offset 0xFFFFFFF0 plus 20 bytes would wrap to 4 in 32 bits, yet
// the piece is still refused.
TEST(FragmentHeader, RulesInTheirOrder) {
  Bytes bad_magic = fragment(1, 3, 4, 0, 4);
  bad_magic[3] = '3';
  Bytes short_with_magic = fragment(1, 3, 0, 0, 0);
  // One byte short of a bare header with the magic intact, so the length rule fires before the
  // magic rule is reached.
  short_with_magic.pop_back();
  struct Case {
    const char* name;
    Bytes piece;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"23 bytes with the magic", short_with_magic, "message fragment too short: 23 bytes"},
      {"3 bytes", Bytes{'Q', 'V', 'M'}, "message fragment too short: 3 bytes"},
      {"bad magic", bad_magic, "invalid message magic"},
      {"version 2", fragment(1, 3, 4, 0, 4, 2), "unsupported message version: 2"},
      {"version 0 before too large", fragment(1, 3, 536870913, 0, 0, 0),
       "unsupported message version: 0"},
      {"total 536870913", fragment(1, 1, 536870913, 0, 10), "message too large: 536870913 bytes"},
      {"total 536870912", fragment(1, 1, 536870912, 0, 10), nullptr},
      {"offset past the total", fragment(1, 0, 100, 101, 0),
       "message fragment exceeds declared bounds"},
      {"offset at the total, empty", fragment(1, 2, 100, 100, 0), nullptr},
      {"payload past the total", fragment(1, 0, 100, 90, 11),
       "message fragment exceeds declared bounds"},
      {"payload up to the total", fragment(1, 0, 100, 90, 10), nullptr},
      {"offset near 2^32 cannot wrap", fragment(1, 0, 100, 0xFFFFFFF0, 20),
       "message fragment exceeds declared bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_fragment(c.piece);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

// fragment_count gives one piece for each started MAX_FRAGMENT_PAYLOAD bytes, and at least one, so
// an empty message is a single empty piece; 4129 bytes are three full pieces plus one byte, four
// in all.
TEST(Fragmenting, CutsAtMultiplesOf1376) {
  struct Case {
    std::size_t len;
    std::vector<std::size_t> payloads;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {1375, {1375}},
      {1376, {1376}},
      {1377, {1376, 1}},
      {2752, {1376, 1376}},
      {4129, {1376, 1376, 1376, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes message = pattern(c.len);
    const std::size_t count = fragment_count(c.len);
    ASSERT_EQ(count, c.payloads.size());
    Bytes joined;
    for (std::size_t k = 0; k < count; ++k) {
      const Bytes f = build_fragment(message, 0xABCDEF0123456789ull, k);
      ASSERT_EQ(f.size(), FRAGMENT_HEADER_LEN + c.payloads[k]);
      const FragmentHeader h = read_fragment_header(f);
      // The first piece is flagged START and the last END, so a message of one piece carries both
      // flags.
      const std::uint8_t flags =
          (k == 0 ? FRAGMENT_START : 0) | (k + 1 == count ? FRAGMENT_END : 0);
      EXPECT_EQ(h.flags, flags);
      EXPECT_EQ(h.msg_id, 0xABCDEF0123456789ull);
      EXPECT_EQ(h.total_len, c.len);
      EXPECT_EQ(h.offset, k * MAX_FRAGMENT_PAYLOAD);
      EXPECT_EQ(h.reserved, 0);
      EXPECT_TRUE(check_fragment(f).has_value());
      // Joining the payloads in order must rebuild the message byte for byte.
      joined.insert(joined.end(), f.begin() + FRAGMENT_HEADER_LEN, f.end());
    }
    EXPECT_EQ(joined, message);
  }
}

// Feeds pieces and returns the outcomes, stopping after the first that is not NeedMore.
std::vector<Outcome> feed(FragmentAssembler& a, const std::vector<Bytes>& pieces) {
  std::vector<Outcome> out;
  for (const Bytes& p : pieces) {
    out.push_back(a.add(p));
    if (out.back() != Outcome::NeedMore) break;
  }
  return out;
}

std::vector<Bytes> fragments_of(const Bytes& message, std::uint64_t id) {
  std::vector<Bytes> out;
  for (std::size_t k = 0; k < fragment_count(message.size()); ++k) {
    out.push_back(build_fragment(message, id, k));
  }
  return out;
}

// Each piece yields one outcome, and only the last is Complete; 65536 bytes make 48 pieces.
// take_message then leaves the assembler empty.
TEST(FragmentAssembler, JoinsWellFormedMessages) {
  for (std::size_t len : {0u, 1u, 1376u, 1377u, 5000u, 65536u}) {
    SCOPED_TRACE(len);
    const Bytes message = pattern(len, 9);
    const auto pieces = fragments_of(message, 42);
    FragmentAssembler a;
    const auto outcomes = feed(a, pieces);
    ASSERT_EQ(outcomes.size(), pieces.size());
    EXPECT_EQ(outcomes.back(), Outcome::Complete);
    EXPECT_EQ(a.take_message(), message);
    EXPECT_TRUE(a.empty());
  }
}

TEST(FragmentAssembler, RefusesBrokenSequences) {
  // The start of a 3000-byte message carrying 1000 bytes, so the next piece must have offset 1000
  // and total 3000; any other offset or total breaks the message. An END piece that leaves the
  // buffer short of its total is an invalid end offset. Errors from checking the piece itself
  // become the reason as they are.
  const Bytes first1000 = fragment(5, FRAGMENT_START, 3000, 0, 1000);
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    const char* reason;
  } cases[] = {
      {"start with offset 1376",
       {fragment(5, FRAGMENT_START, 3000, 1376, 10)},
       "start fragment has non-zero offset"},
      {"offset 1376 after 1000 bytes",
       {first1000, fragment(5, 0, 3000, 1376, 100)},
       "non-contiguous message fragment"},
      {"overlapping offset",
       {first1000, fragment(5, 0, 3000, 500, 100)},
       "non-contiguous message fragment"},
      {"total length changes",
       {first1000, fragment(5, 0, 3001, 1000, 100)},
       "non-contiguous message fragment"},
      {"end leaves the buffer short",
       {first1000, fragment(5, FRAGMENT_END, 3000, 1000, 100)},
       "invalid end offset"},
      {"single fragment short of its total", {fragment(5, 3, 3000, 0, 100)}, "invalid end offset"},
      {"bad version in the middle",
       {first1000, fragment(5, 0, 3000, 1000, 100, 7)},
       "unsupported message version: 7"},
      {"short piece in the middle", {first1000, Bytes{'x'}}, "message fragment too short: 1 bytes"},
      {"legacy bytes in the middle", {first1000, Bytes(30, 0)}, "invalid message magic"},
      // A repeated single fragment whose total equals the earlier bytes plus its own: joined to
      // them it would complete with stale bytes.
      {"repeated start under the same id",
       {first1000, fragment(5, 3, 2000, 0, 1000)},
       "invalid end offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentAssembler a;
    const auto outcomes = feed(a, c.pieces);
    ASSERT_EQ(outcomes.size(), c.pieces.size());
    // Every case breaks exactly on its last piece, not before.
    ASSERT_EQ(outcomes.back(), Outcome::Broken);
    EXPECT_EQ(a.reason(), c.reason);
  }
}

// A START piece drops whatever was held, whether its id differs or matches, and the second message
// completes on its own.
TEST(FragmentAssembler, StartAlwaysBeginsAFreshMessage) {
  struct Case {
    const char* name;
    std::uint64_t second_id;
  } cases[] = {{"another id", 6}, {"the same id", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes second = pattern(2000, 3);
    std::vector<Bytes> pieces = {fragment(5, FRAGMENT_START, 3000, 0, 1376)};
    for (const Bytes& f : fragments_of(second, c.second_id)) pieces.push_back(f);
    FragmentAssembler a;
    EXPECT_EQ(feed(a, pieces).back(), Outcome::Complete);
    EXPECT_EQ(a.take_message(), second);
  }
}

// Pieces of another id that arrive between the message's own pieces are held and passed over
// without breaking it, and that other message's END completes nothing.
TEST(FragmentAssembler, PassesOverOtherMessagesWithinABound) {
  const Bytes message = pattern(3000, 4);
  const auto own = fragments_of(message, 1);
  FragmentAssembler a;
  EXPECT_EQ(a.add(own[0]), Outcome::NeedMore);
  EXPECT_EQ(a.add(fragment(2, 0, 5000, 1376, 1376)), Outcome::NeedMore);
  EXPECT_EQ(a.add(own[1]), Outcome::NeedMore);
  EXPECT_EQ(a.add(fragment(2, FRAGMENT_END, 5000, 2752, 1376)), Outcome::NeedMore);
  EXPECT_EQ(a.add(own[2]), Outcome::Complete);
  EXPECT_EQ(a.take_message(), message);

  FragmentAssembler flooded;
  ASSERT_EQ(flooded.add(own[0]), Outcome::NeedMore);
  // A middle piece of a message that was never started, declaring the largest allowed total.
  const Bytes other = fragment(2, 0, 536870912, 1376, 1376);
  for (std::size_t i = 0; i < MAX_HELD_PIECES; ++i)
    ASSERT_EQ(flooded.add(other), Outcome::NeedMore);
  // The MAX_HELD_PIECES limit counts pieces of other messages; one more breaks the assembler, and
  // the reason's count includes the refused piece.
  EXPECT_EQ(flooded.add(other), Outcome::Broken);
  EXPECT_EQ(flooded.reason(), "too many fragments of other messages: 4097");
}

// A message may be held in no more pieces than fragment_count gives for its total, and an empty
// piece is refused unless it is the END, so repeating one piece cannot make the assembler hold
// more and more. held() counts the piece that broke the message.
TEST(FragmentAssembler, HoldsNoMorePiecesThanItsMessageIsCutInto) {
  struct Case {
    const char* name;
    Bytes first;
    Bytes repeated;  // offered again and again after the first piece
    std::size_t broken_at;
    const char* reason;
  } cases[] = {
      {"empty start, then empty middles", fragment(5, FRAGMENT_START, 1, 0, 0),
       fragment(5, 0, 1, 0, 0), 1, "empty message fragment before the end"},
      {"start with its byte, then empty middles", fragment(5, FRAGMENT_START, 1, 0, 1),
       fragment(5, 0, 1, 1, 0), 2, "empty message fragment before the end"},
  };
  // Far more pieces than any limit allows, to show that the refusal comes early.
  constexpr std::size_t kOffered = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentAssembler a;
    std::vector<Bytes> pieces = {c.first};
    pieces.resize(kOffered, c.repeated);
    const auto outcomes = feed(a, pieces);
    ASSERT_EQ(outcomes.size(), c.broken_at);
    EXPECT_EQ(outcomes.back(), Outcome::Broken);
    EXPECT_EQ(a.reason(), c.reason);
    EXPECT_EQ(a.held(), c.broken_at);
  }

  // One-byte pieces of a 3000-byte message: its sender cuts it into three.
  FragmentAssembler a;
  std::vector<Bytes> pieces = {fragment(6, FRAGMENT_START, 3000, 0, 1)};
  for (std::uint32_t offset = 1; offset < 3000; ++offset) {
    pieces.push_back(fragment(6, 0, 3000, offset, 1));
  }
  const auto outcomes = feed(a, pieces);
  // fragment_count(3000) is three, so the fourth one-byte piece is the one refused.
  ASSERT_EQ(outcomes.size(), fragment_count(3000) + 1);
  EXPECT_EQ(outcomes.back(), Outcome::Broken);
  EXPECT_EQ(a.reason(), "too many fragments of one message: 4");
  EXPECT_EQ(a.held(), 4u);

  // A message in exactly as many pieces as its sender makes, the last one short, completes.
  const Bytes message = pattern(2 * MAX_FRAGMENT_PAYLOAD + 1, 5);
  FragmentAssembler whole;
  EXPECT_EQ(feed(whole, fragments_of(message, 7)).back(), Outcome::Complete);
  EXPECT_EQ(whole.take_message(), message);
}

// A non-START piece that arrives with nothing held is an Orphan: msg_id() records its id while the
// assembler stays empty, and the same id's END is an Orphan too. continues_a_message is true for a
// valid non-START piece and false for a START or for an unsupported version.
TEST(FragmentAssembler, HeadPieceWithoutItsStartIsAnOrphan) {
  const Bytes message = pattern(10, 2);
  FragmentAssembler a;
  EXPECT_TRUE(continues_a_message(fragment(77, 0, 5000, 1376, 1376)));
  EXPECT_FALSE(continues_a_message(fragment(77, FRAGMENT_START, 5000, 0, 1376)));
  EXPECT_FALSE(continues_a_message(fragment(77, 0, 5000, 1376, 1376, 2)));
  EXPECT_EQ(a.add(fragment(77, 0, 5000, 1376, 1376)), Outcome::Orphan);
  EXPECT_EQ(a.msg_id(), 77u);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.add(fragment(77, FRAGMENT_END, 5000, 2752, 10)), Outcome::Orphan);
  // A fresh message still completes after the orphans.
  EXPECT_EQ(a.add(build_fragment(message, 78, 0)), Outcome::Complete);
  EXPECT_EQ(a.take_message(), message);
}

// take_pieces returns every held piece in arrival order, including the other message's piece, and
// put_back places them before what the queue already holds, so nothing is lost or reordered.
TEST(FragmentAssembler, PiecesGoBackInTheOrderTaken) {
  const Bytes message = pattern(5000, 8);
  const auto pieces = fragments_of(message, 9);
  std::deque<Bytes> queue = {pieces[3], Bytes{'n', 'e', 'x', 't'}};
  FragmentAssembler a;
  EXPECT_EQ(a.add(pieces[0]), Outcome::NeedMore);
  EXPECT_EQ(a.add(fragment(10, 0, 100, 0, 50)), Outcome::NeedMore);
  EXPECT_EQ(a.add(pieces[1]), Outcome::NeedMore);
  EXPECT_EQ(a.add(pieces[2]), Outcome::NeedMore);
  put_back(queue, a.take_pieces());
  EXPECT_TRUE(a.empty());
  const std::deque<Bytes> expected = {pieces[0], fragment(10, 0, 100, 0, 50), pieces[1], pieces[2],
                                      pieces[3], Bytes{'n', 'e', 'x', 't'}};
  EXPECT_EQ(queue, expected);

  // The next call starts again from the front and completes.
  FragmentAssembler again;
  Outcome o = Outcome::NeedMore;
  // A new assembler reading from the front passes over the id-10 piece and completes the message.
  while (o == Outcome::NeedMore) {
    o = again.add(queue.front());
    queue.pop_front();
  }
  EXPECT_EQ(o, Outcome::Complete);
  EXPECT_EQ(again.take_message(), message);
}

// An 8-byte little-endian length, then the body: "hello" starts with 5 followed by seven zero
// bytes.
Bytes legacy_record(const Bytes& body) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The stream holds two records of 13 and 9 bytes. Cut 3 splits the length prefix; cuts 8 and 11
// separate the first prefix from its body and then split that body; the bytewise case makes every
// byte its own payload.
TEST(LegacyStream, RecordsReadTheSameHoweverTheyAreCut) {
  const Bytes body = {'h', 'e', 'l', 'l', 'o'};
  Bytes stream = legacy_record(body);
  const Bytes next = legacy_record({'!'});
  stream.insert(stream.end(), next.begin(), next.end());
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // payload boundaries inside the stream
    bool bytewise = false;
  } cases[] = {
      {"one payload", {}},
      {"two payloads", {3}},
      {"three payloads", {8, 11}},
      {"one byte per payload", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> cuts = c.cuts;
    for (std::size_t i = 1; c.bytewise && i < stream.size(); ++i) cuts.push_back(i);
    std::deque<Bytes> queue;
    std::size_t from = 0;
    cuts.push_back(stream.size());
    for (std::size_t to : cuts) {
      queue.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.begin() + static_cast<std::ptrdiff_t>(to));
      from = to;
    }
    for (const Bytes& expected : {body, Bytes{'!'}}) {
      Bytes length;
      // gather_exact takes exactly the asked number of bytes from the front of the queue,
      // splitting a payload where needed. The length is read, then put back, so that the whole
      // record is gathered in one call.
      ASSERT_TRUE(gather_exact(queue, length, LEGACY_LENGTH_LEN));
      const std::uint64_t len = read_legacy_length(length);
      ASSERT_EQ(len, expected.size());
      put_back(queue, std::move(length));
      Bytes record;
      ASSERT_TRUE(gather_exact(queue, record, LEGACY_LENGTH_LEN + len));
      EXPECT_EQ(Bytes(record.begin() + LEGACY_LENGTH_LEN, record.end()), expected);
    }
    EXPECT_TRUE(queue.empty());
  }
}

// Setting byte 3 to 0x20 gives 0x20 shifted left by 24, which is MAX_MESSAGE_LEN, and a set top
// bit reads as 2 to the 63.
TEST(LegacyStream, BufferGrowsOnlyWithTheBytesThatArrived) {
  Bytes huge_length(8, 0);
  huge_length[3] = 0x20;  // 536870912
  EXPECT_EQ(read_legacy_length(huge_length), MAX_MESSAGE_LEN);
  Bytes two_to_63(8, 0);
  two_to_63[7] = 0x80;
  EXPECT_EQ(read_legacy_length(two_to_63), 1ull << 63);

  std::deque<Bytes> queue = {pattern(1400), pattern(1400)};
  Bytes buffer;
  // Asking for more than has arrived fails, yet the 2800 bytes that did arrive are moved into the
  // buffer and the queue is left empty; the capacity bound shows the buffer was not sized to the
  // requested length.
  EXPECT_FALSE(gather_exact(queue, buffer, MAX_MESSAGE_LEN + 8));
  EXPECT_EQ(buffer.size(), 2800u);
  EXPECT_LE(buffer.capacity(), 2 * 2800u);
  EXPECT_TRUE(queue.empty());

  // What was gathered goes back as one piece and is taken whole by the next gathering.
  put_back(queue, std::move(buffer));
  queue.push_back(pattern(10));
  Bytes again;
  EXPECT_TRUE(gather_exact(queue, again, 2805));
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.front().size(), 5u);
  // Putting back an empty buffer adds no piece to the queue.
  put_back(queue, Bytes{});
  EXPECT_EQ(queue.size(), 1u);
}

TEST(Messages, TooLargeText) {
  // The text gives both the refused size and the maximum.
  EXPECT_EQ(message_too_large_text(536870913),
            "message too large: 536870913 bytes (max 536870912)");
}

}  // namespace
