/*
 * Tests the chunk datagram format, the ReassemblyTable that joins chunks per source and message
 * id, and forwarding_datagrams, which sends one message as a plain datagram, one wrapped datagram
 * or a run of chunks. Helpers build deterministic payloads and header-shaped byte strings, and the
 * Reassembly fixture captures the log so each test checks the exact warnings a rejection or expiry
 * gives. Time is passed in explicitly, so expiry and pauses are tested by moving a time point
 * rather than sleeping.
 */
#include "quorvel_api/chunk.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quorvel_testing/log_capture.hpp"

namespace {

using namespace quorvel_api;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvel_platform::Endpoint;

// Loopback endpoints; port and last host octet make distinct sources.
Endpoint app(std::uint16_t port, std::uint8_t host = 1) {
  return {{127, 0, 0, host}, port};
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A message of `len` bytes whose content depends on `seed`, never beginning with the magic.
Bytes pattern(std::size_t len, std::uint8_t seed = 1) {
  Bytes b(len);
  // Byte i is (31 * i + seed) mod 256, so different seeds give different contents of the same
  // length.
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
  // The first byte is moved off 0x02, the first byte of every chunk datagram built in these tests,
  // so the message cannot be taken for a wrapper.
  if (len > 0 && b[0] == 0x02) b[0] = 0x03;
  return b;
}

// `len` bytes starting with a header of the given fields (payload filler after it).
Bytes header_shaped(std::size_t len, std::uint16_t msg_id, std::uint16_t index,
                    std::uint16_t count) {
  // The header is built with an empty payload, then filler is appended and the whole cut to len,
  // so a len below the header size gives a truncated header.
  Bytes b = build_chunk_datagram(msg_id, index, count, 0x11223344, {});
  Bytes fill = pattern(len > b.size() ? len - b.size() : 0, 7);
  b.insert(b.end(), fill.begin(), fill.end());
  b.resize(len);
  return b;
}

TEST(ChunkHeader, BuildsAndParsesLittleEndianFields) {
  const Bytes d = build_chunk_datagram(0x1234, 3, 7, 0xDEADBEEF, bytes_of("abc"));
  // The expected bytes show the layout: a two-byte magic, msg_id, index and count as 16-bit
  // little-endian fields, then the CRC as 32-bit little-endian, 12 bytes before the payload.
  const Bytes expected = {0x02, 0x55, 0x34, 0x12, 0x03, 0x00, 0x07, 0x00,
                          0xEF, 0xBE, 0xAD, 0xDE, 'a',  'b',  'c'};
  EXPECT_EQ(d, expected);
  const ParsedChunk p = parse_chunk_header(d);
  EXPECT_EQ(p.header.magic, CHUNK_MAGIC);
  EXPECT_EQ(p.header.msg_id, 0x1234);
  EXPECT_EQ(p.header.index, 3);
  EXPECT_EQ(p.header.count, 7);
  EXPECT_EQ(p.header.crc32, 0xDEADBEEFu);
  EXPECT_EQ(Bytes(p.payload.begin(), p.payload.end()), bytes_of("abc"));
}

TEST(ChunkHeader, CrcIsTheEthernetCrc) {
  // The well-known CRC-32 check value for the text 123456789; an empty input gives 0.
  EXPECT_EQ(message_crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(message_crc32({}), 0u);
}

// From the cases: a chunk datagram is 12 to 65000 bytes with count 2 to 512 and index below count;
// the single-chunk form is msg_id 0xFFFF, index 0, count 1, up to 65000 bytes, and is not a chunk
// datagram.
TEST(ChunkHeader, ChunkAndSingleChunkRules) {
  Bytes reversed = header_shaped(20, 1, 0, 2);
  // Swapping the first two bytes breaks the magic while every other field stays valid.
  std::swap(reversed[0], reversed[1]);
  struct Case {
    const char* name;
    Bytes datagram;
    bool chunk;
    bool single;
  } cases[] = {
      {"empty payload", header_shaped(12, 1, 0, 2), true, false},
      {"last of 512", header_shaped(100, 1, 511, 512), true, false},
      {"largest", header_shaped(65000, 1, 1, 2), true, false},
      {"11 bytes", header_shaped(11, 1, 0, 2), false, false},
      {"65001 bytes", header_shaped(65001, 1, 0, 2), false, false},
      {"count 0", header_shaped(20, 1, 0, 0), false, false},
      {"count 1", header_shaped(20, 1, 0, 1), false, false},
      {"count 513", header_shaped(20, 1, 0, 513), false, false},
      {"index equals count", header_shaped(20, 1, 2, 2), false, false},
      {"magic reversed", reversed, false, false},
      {"single-chunk form", header_shaped(20, 0xFFFF, 0, 1), false, true},
      {"single-chunk form, 65000", header_shaped(65000, 0xFFFF, 0, 1), false, true},
      {"single-chunk form, 65001", header_shaped(65001, 0xFFFF, 0, 1), false, false},
      {"count 1, other msg_id", header_shaped(20, 0xFFFE, 0, 1), false, false},
      {"count 1, index 1", header_shaped(20, 0xFFFF, 1, 1), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_chunk_datagram(c.datagram), c.chunk);
    EXPECT_EQ(is_single_chunk_form(c.datagram), c.single);
  }
}

// Cuts `message` into `count` chunk datagrams of near-equal size.
std::vector<Bytes> chunks_of(const Bytes& message, std::uint16_t msg_id, std::uint16_t count,
                             std::optional<std::uint32_t> crc = std::nullopt) {
  const std::uint32_t c = crc.value_or(message_crc32(message));
  std::vector<Bytes> out;
  // Ceiling step: 1000 bytes in 4 gives 250 each. at is clamped, so a step that overshoots gives
  // empty later chunks: 5 bytes in 4 gives 2, 2, 1 and 0.
  const std::size_t step = (message.size() + count - 1) / count;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t at = std::min(message.size(), i * step);
    const std::size_t len = std::min(step, message.size() - at);
    out.push_back(build_chunk_datagram(msg_id, i, count, c, ByteView(message).subspan(at, len)));
  }
  return out;
}

class Reassembly : public ::testing::Test {
 protected:
  // Warns of the table, with the gateway's target.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
      // Any captured record that is not a gateway warning fails the test.
      EXPECT_EQ(r.target, "quorvel_api::gateway");
      EXPECT_EQ(r.level, spdlog::level::warn);
      out.push_back(r.text);
    }
    return out;
  }
  std::optional<Bytes> add(const Bytes& d, Endpoint from = app(5000)) {
    return table.add_chunk(from, d, now);
  }

  quorvel_testing::LogCapture log;
  ReassemblyTable table;
  // A fixed instant the tests move by hand.
  Clock::time_point now = Clock::time_point{} + 1000h;
};

TEST_F(Reassembly, CompletesInAnyOrderAndCountsRepeatsOnce) {
  const Bytes msg = pattern(1000);
  auto chunks = chunks_of(msg, 9, 4);
  EXPECT_FALSE(add(chunks[2]));
  EXPECT_FALSE(add(chunks[0]));
  EXPECT_FALSE(add(chunks[0]));  // a repeat replaces the first copy
  // Chunks 2 and 0 hold 250 bytes each; the repeat of chunk 0 did not add its bytes again.
  EXPECT_EQ(table.reassembly_bytes(), 500u);
  EXPECT_FALSE(add(chunks[3]));
  EXPECT_EQ(table.size(), 1u);
  // The last missing chunk completes the message, which leaves the table with its bytes.
  EXPECT_EQ(add(chunks[1]), msg);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.reassembly_bytes(), 0u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Reassembly, TwoEmptyChunksMakeAnEmptyMessage) {
  EXPECT_FALSE(add(build_chunk_datagram(1, 0, 2, 0, {})));
  EXPECT_EQ(add(build_chunk_datagram(1, 1, 2, 0, {})), Bytes{});
}

TEST_F(Reassembly, SourcesAndIdsKeepSeparateEntries) {
  const Bytes a = pattern(100, 1), b = pattern(100, 2);
  const auto ca = chunks_of(a, 5, 2), cb = chunks_of(b, 5, 2);
  EXPECT_FALSE(add(ca[0], app(1)));
  EXPECT_FALSE(add(cb[0], app(2)));
  // Same source with another id, and the same id from another host, each take a new entry, four in
  // all.
  EXPECT_FALSE(add(chunks_of(b, 6, 2)[0], app(1)));
  EXPECT_FALSE(add(ca[0], app(1, 2)));
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(add(cb[1], app(2)), b);
  EXPECT_EQ(add(ca[1], app(1)), a);
}

TEST_F(Reassembly, AnotherCountCrcOrALateChunkStartsAfresh) {
  const Bytes msg = pattern(300);
  const auto three = chunks_of(msg, 1, 3);
  // The entry restarts when the new chunk's count or CRC differs, or when it comes more than 30 s
  // after the entry began; at exactly 30 s it is still joined.
  struct Case {
    const char* name;
    Bytes restarting;  // sent after chunk 0 of `three`
    Clock::duration delay;
    bool restarts;
  } cases[] = {
      {"other count", chunks_of(msg, 1, 2)[1], 0s, true},
      {"other crc", chunks_of(msg, 1, 3, 0x1234)[1], 0s, true},
      {"exactly 30 s later", three[1], 30s, false},
      {"just over 30 s later", three[1], 30s + 1ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReassemblyTable fresh;
    const auto t0 = now;
    EXPECT_FALSE(fresh.add_chunk(app(1), three[0], t0));
    EXPECT_FALSE(fresh.add_chunk(app(1), c.restarting, t0 + c.delay));
    EXPECT_EQ(fresh.size(), 1u);
    const std::size_t restarting_len = c.restarting.size() - CHUNK_HEADER_LEN;
    // A restart drops the 100 bytes chunk 0 held and keeps only the restarting chunk's payload.
    EXPECT_EQ(fresh.reassembly_bytes(), c.restarts ? restarting_len : 100 + restarting_len);
    // The restarted entry's clock starts at the restarting chunk.
    EXPECT_EQ(fresh.expired_reassembly_keys(t0 + 30s + c.delay - 1ns).size(), c.restarts ? 0u : 1u);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Reassembly, SixtyFourEntriesAtMost) {
  for (std::uint16_t id = 0; id < MAX_REASSEMBLY_ENTRIES; ++id)
    EXPECT_FALSE(add(build_chunk_datagram(id, 0, 2, 0, {})));
  // Past 64 entries a new message is refused with one warning and gets no entry.
  EXPECT_FALSE(add(build_chunk_datagram(64, 0, 2, 0, {})));
  EXPECT_EQ(table.size(), 64u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"[TX] Rejected: reassembly buffer limit reached"});
  // The 64 held messages still take their chunks.
  EXPECT_EQ(add(build_chunk_datagram(63, 1, 2, 0, {})), Bytes{});
  // Completing id 63 freed a slot, so this id 64 now gets an entry and the count is back at 64.
  EXPECT_FALSE(add(build_chunk_datagram(64, 0, 2, 0, {})));
  EXPECT_EQ(table.size(), 64u);
}

// Fills the entry `msg_id` with exactly `len` bytes in full-size chunks (count 300).
void fill_entry(ReassemblyTable& t, std::uint16_t msg_id, std::size_t len, Clock::time_point now) {
  // Each chunk takes its first n bytes from one CHUNK_SIZE piece, and the declared count is always
  // 300, so no entry ever completes here.
  const Bytes piece = pattern(CHUNK_SIZE, static_cast<std::uint8_t>(msg_id));
  std::uint16_t index = 0;
  for (std::size_t at = 0; at < len; at += CHUNK_SIZE, ++index) {
    const std::size_t n = std::min(CHUNK_SIZE, len - at);
    ASSERT_FALSE(t.add_chunk(
        app(1), build_chunk_datagram(msg_id, index, 300, 0, ByteView(piece).first(n)), now));
  }
}

TEST_F(Reassembly, OneMessageHoldsSixteenMebibytesAtMost) {
  constexpr std::size_t limit = MAX_REASSEMBLED_MESSAGE_LEN;
  fill_entry(table, 1, limit, now);
  ASSERT_EQ(table.reassembly_bytes(), limit);
  // limit / CHUNK_SIZE full chunks come before it, so the quotient is the last chunk's index and
  // the remainder its length.
  const std::uint16_t last = limit / CHUNK_SIZE;  // the short last chunk
  const std::size_t last_len = limit % CHUNK_SIZE;
  // Replacing the last chunk by one of the same length stays within the limit...
  EXPECT_FALSE(
      table.add_chunk(app(1), build_chunk_datagram(1, last, 300, 0, pattern(last_len)), now));
  EXPECT_TRUE(warnings().empty());
  // ...one byte more drops the whole message.
  EXPECT_FALSE(
      table.add_chunk(app(1), build_chunk_datagram(1, last, 300, 0, pattern(last_len + 1)), now));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"[TX] Rejected: reassembled message exceeds limit"});
  // The whole entry is dropped, not only the oversized chunk, and the table is empty.
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.reassembly_bytes(), 0u);
}

TEST_F(Reassembly, AllEntriesHoldThirtyTwoMebibytesAtMost) {
  fill_entry(table, 1, MAX_REASSEMBLED_MESSAGE_LEN, now);
  fill_entry(table, 2, MAX_REASSEMBLED_MESSAGE_LEN, now);
  // Two full messages exactly reach the total limit, which is twice the per-message limit.
  ASSERT_EQ(table.reassembly_bytes(), MAX_REASSEMBLY_BYTES);
  EXPECT_TRUE(warnings().empty());
  // A new message's first byte is over the total: its entry goes.
  EXPECT_FALSE(table.add_chunk(app(1), build_chunk_datagram(3, 0, 2, 0, pattern(1)), now));
  EXPECT_EQ(table.size(), 2u);
  // So does a held message whose next chunk is over the total, with all it held.
  EXPECT_FALSE(table.add_chunk(app(1), build_chunk_datagram(2, 299, 300, 0, pattern(1)), now));
  EXPECT_EQ(table.size(), 1u);
  // Only message 1 is left, with all its bytes.
  EXPECT_EQ(table.reassembly_bytes(), MAX_REASSEMBLED_MESSAGE_LEN);
  EXPECT_EQ(warnings(),
            std::vector<std::string>(2, "[TX] Rejected: reassembled message exceeds limit"));
}

TEST_F(Reassembly, CrcMismatchDropsTheWholeMessage) {
  const Bytes msg = pattern(500);
  // The XOR gives a declared CRC that differs from the real one in its lowest bit.
  const auto chunks = chunks_of(msg, 4, 2, message_crc32(msg) ^ 1);
  EXPECT_FALSE(add(chunks[0]));
  // The mismatch shows only on the last chunk, when the joined message is checked.
  EXPECT_FALSE(add(chunks[1]));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"[TX] Rejected: reassembled message CRC32 mismatch"});
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.reassembly_bytes(), 0u);
  // A late copy starts a new entry rather than completing the dropped one.
  EXPECT_FALSE(add(chunks[1]));
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(Reassembly, EntriesExpireAtThirtyWholeSeconds) {
  EXPECT_FALSE(add(chunks_of(pattern(30), 7, 3)[1]));
  now += 10s;
  EXPECT_FALSE(add(chunks_of(pattern(30), 8, 3)[1]));
  // Entries age from their first chunk: msg 7 began 10 s before now, so at now + 19.9 s it is 29.9
  // s old and stays; at now + 20 s it reaches 30 s and expires.
  table.expire(now + 19900ms);  // first entry aged 29.9 s
  EXPECT_EQ(table.size(), 2u);
  ASSERT_EQ(table.expired_reassembly_keys(now + 20s).size(), 1u);
  EXPECT_EQ(table.expired_reassembly_keys(now + 20s)[0].msg_id, 7);
  table.expire(now + 20s);
  EXPECT_EQ(table.size(), 1u);
  // The survivor, msg 8, holds one chunk of 10 bytes: 30 bytes cut into 3.
  EXPECT_EQ(table.reassembly_bytes(), 10u);
  // The expiry warning names the message id and its chunks received out of its count.
  EXPECT_EQ(warnings(), std::vector<std::string>{"[TX] Reassembly expired: msg_id=7 received=1/3"});
}

TEST_F(Reassembly, TheTimeTheLinkWasDownDoesNotAgeAnEntry) {
  const Bytes msg = pattern(300);
  const auto three = chunks_of(msg, 7, 3);
  EXPECT_FALSE(add(three[0]));
  now += 5s;
  EXPECT_FALSE(add(three[1]));
  now += 40s;  // the link is down; the last chunk waits in the pending queue
  // The 40 s pause is taken off the entry's age, so of the 45 s since its first chunk only 5 s
  // count.
  table.pause_for(40s);
  table.expire(now);
  EXPECT_EQ(table.size(), 1u) << "aged 5 s of feeding";
  EXPECT_EQ(add(three[2]), msg) << "completes without a restart";
  // What is left unfed after the link is back expires after its 30 s all the same.
  EXPECT_FALSE(add(chunks_of(msg, 8, 3)[0]));
  // The pause also applies to msg 8, which began after the earlier pause, pushing its 30 s out to
  // now + 40 s.
  table.pause_for(10s);
  EXPECT_EQ(table.expired_reassembly_keys(now + 40s - 1ns).size(), 0u);
  table.expire(now + 40s);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"[TX] Reassembly expired: msg_id=8 received=1/3"});
}

TEST_F(Reassembly, IgnoresDatagramsThatAreNotChunks) {
  // Index equal to count, and count over 512, fail the chunk rule, so no entry is made.
  EXPECT_FALSE(add(header_shaped(20, 1, 2, 2)));
  EXPECT_FALSE(add(header_shaped(20, 1, 0, 513)));
  EXPECT_EQ(table.size(), 0u);
}

// How an application unwraps what the gateway forwards: a datagram of at least 12 bytes that
// begins with the magic is a wrapper, anything else is the message itself.
Bytes unwrap(const std::vector<Bytes>& datagrams) {
  EXPECT_FALSE(datagrams.empty());
  const Bytes& first = datagrams.front();
  // Too short or without the two magic bytes, the datagram is the message itself and must come
  // alone.
  if (first.size() < 12 || first[0] != 0x02 || first[1] != 0x55) {
    EXPECT_EQ(datagrams.size(), 1u);
    return first;
  }
  Bytes whole;
  std::uint32_t crc = 0;
  for (std::size_t k = 0; k < datagrams.size(); ++k) {
    const Bytes& d = datagrams[k];
    EXPECT_LE(d.size(), MAX_CHUNK_DATAGRAM_LEN);
    const ParsedChunk p = parse_chunk_header(d);
    EXPECT_EQ(p.header.magic, CHUNK_MAGIC);
    EXPECT_EQ(p.header.index, k);
    EXPECT_EQ(p.header.count, datagrams.size());
    EXPECT_EQ(p.header.msg_id, parse_chunk_header(first).header.msg_id);
    if (k + 1 < datagrams.size()) {
      // Every chunk but the last carries exactly CHUNK_SIZE bytes of the message.
      EXPECT_EQ(p.payload.size(), CHUNK_SIZE);
    }
    crc = p.header.crc32;
    whole.insert(whole.end(), p.payload.begin(), p.payload.end());
  }
  // Every chunk carries the CRC of the whole joined message, not of its own payload.
  EXPECT_EQ(message_crc32(whole), crc);
  return whole;
}

// Anything of at least 12 bytes that begins with the magic is wrapped, whether or not it passes
// the chunk rule, so a receiver cannot mistake it for a wrapper. Other messages up to 65000 bytes
// go plain. A wrapped message fits one datagram only up to 64988 bytes, which is 65000 less the
// 12-byte header.
TEST(Forwarding, EverySizeClassUnwrapsToTheMessage) {
  enum Form { Plain, Single, Chunks };
  struct Case {
    const char* name;
    Bytes message;
    Form form;
    std::size_t datagrams;
  } cases[] = {
      {"empty", {}, Plain, 1},
      {"11 bytes with the magic", header_shaped(11, 1, 0, 2), Plain, 1},
      {"100 bytes", pattern(100), Plain, 1},
      {"65000 bytes", pattern(65000), Plain, 1},
      {"65001 bytes", pattern(65001), Chunks, 2},
      {"three and a bit chunks", pattern(3 * CHUNK_SIZE + 5), Chunks, 4},
      {"chunk datagram, 100 bytes", header_shaped(100, 3, 0, 2), Single, 1},
      {"chunk datagram, 64988 bytes", header_shaped(64988, 3, 1, 2), Single, 1},
      {"chunk datagram, 64989 bytes", header_shaped(64989, 3, 1, 2), Chunks, 2},
      {"chunk datagram, 65000 bytes", header_shaped(65000, 3, 1, 2), Chunks, 2},
      // Begin with the magic without being chunk datagrams by the rule: wrapped all the same.
      {"12 bytes, count 0", header_shaped(12, 0, 0, 0), Single, 1},
      {"single-chunk form", header_shaped(100, 0xFFFF, 0, 1), Single, 1},
      {"count 513", header_shaped(100, 3, 0, 513), Single, 1},
      {"index past count", header_shaped(100, 3, 5, 2), Single, 1},
      {"magic, 65000 bytes", header_shaped(65000, 0xFFFF, 0, 1), Chunks, 2},
  };
  // Starts above 16 bits to show msg_id is the counter's low 16 bits; each call advances it by
  // exactly one, whatever the form.
  std::uint32_t counter = 0x1FFFE;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t before = counter;
    const auto out = forwarding_datagrams(c.message, counter);
    EXPECT_EQ(counter, before + 1);
    ASSERT_EQ(out.size(), c.datagrams);
    EXPECT_EQ(unwrap(out), c.message);
    switch (c.form) {
      case Plain:
        EXPECT_EQ(out[0], c.message);
        break;
      case Single:
        EXPECT_TRUE(is_single_chunk_form(out[0]));
        EXPECT_EQ(out[0].size(), c.message.size() + CHUNK_HEADER_LEN);
        break;
      case Chunks:
        for (const auto& d : out) {
          EXPECT_TRUE(is_chunk_datagram(d));
          EXPECT_EQ(parse_chunk_header(d).header.msg_id, static_cast<std::uint16_t>(before));
        }
        break;
    }
  }
}

// The counter also advances for plain and single forms, so the first chunked message after two
// calls gets id 2; at 0xFFFF the id wraps to 0 on the next call.
TEST(Forwarding, MessageIdsFollowTheCounterThroughEveryAttempt) {
  std::uint32_t counter = 0;
  forwarding_datagrams(pattern(10), counter);
  forwarding_datagrams(header_shaped(50, 1, 0, 2), counter);
  const auto first = forwarding_datagrams(pattern(70000), counter);
  EXPECT_EQ(parse_chunk_header(first[0]).header.msg_id, 2);
  counter = 0xFFFF;
  const auto wrapped = forwarding_datagrams(pattern(70000), counter);
  EXPECT_EQ(parse_chunk_header(wrapped[0]).header.msg_id, 0xFFFF);
  // 70000 bytes go in two chunks, each with the count 2.
  EXPECT_EQ(parse_chunk_header(wrapped[0]).header.count, 2);
  EXPECT_EQ(parse_chunk_header(forwarding_datagrams(pattern(70000), counter)[0]).header.msg_id, 0);
}

// A count of 513 is beyond the 512 that is_chunk_datagram accepts, yet forwarding still sends
// every piece with its true count, and unwrap rejoins them.
TEST(Forwarding, MoreThan512ChunksKeepTheirCount) {
  std::uint32_t counter = 0;
  const Bytes big = pattern(512 * CHUNK_SIZE + 1);
  const auto out = forwarding_datagrams(big, counter);
  ASSERT_EQ(out.size(), 513u);
  // The last chunk carries the single byte left over after 512 full chunks.
  EXPECT_EQ(out.back().size(), CHUNK_HEADER_LEN + 1);
  EXPECT_EQ(unwrap(out), big);
}

TEST(Forwarding, ChunksFeedBackIntoAReassemblyTable) {
  std::uint32_t counter = 5;
  const Bytes msg = pattern(200000);
  ReassemblyTable table;
  std::optional<Bytes> whole;
  for (const auto& d : forwarding_datagrams(msg, counter))
    whole = table.add_chunk(app(2), d, Clock::time_point{});
  EXPECT_EQ(whole, msg);
}

}  // namespace
