/*
 * Splits outgoing messages into headed datagrams and rebuilds incoming ones. A header holds
 * little-endian 16-bit magic, msg_id, index and count, then a 32-bit CRC of the whole message,
 * followed by the payload. ReassemblyTable keys partial messages by source endpoint and msg_id,
 * keeps a running byte total across all entries under fixed limits, and returns the message only
 * once every index has arrived and the CRC matches. The owner passes in the time and calls expire
 * and pause_for, which age entries by their start time.
 */
#include "quorvel_api/chunk.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <random>

#include <zlib.h>

#include "quorvel_platform/log.hpp"

namespace quorvel_api {
namespace {

constexpr std::uint8_t MAGIC_LO = CHUNK_MAGIC & 0xFF;  // 0x02
constexpr std::uint8_t MAGIC_HI = CHUNK_MAGIC >> 8;    // 0x55

// Little-endian readers; callers must already know that at+1 or at+3 lies within `b`.
std::uint16_t read_u16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t read_u32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

bool has_magic(ByteView b) {
  return b.size() >= CHUNK_HEADER_LEN && b[0] == MAGIC_LO && b[1] == MAGIC_HI;
}

// Clamps instead of wrapping, so byte counts stay ordered even at extreme sizes.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return b > a ? 0 : a - b;
}

// Summed from scratch each time, so it is always the entry's true size, whatever the running total
// says.
std::uint64_t held_bytes(const ReassemblyEntry& entry) {
  std::uint64_t sum = 0;
  for (const auto& [index, payload] : entry.chunks) sum = saturating_add(sum, payload.size());
  return sum;
}

// Spreads the packed key's bits across the whole word before they pick a hash bucket.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::shared_ptr<spdlog::logger> gateway_log() {
  return quorvel_platform::log::target("quorvel_api::gateway");
}

}  // namespace

std::uint32_t message_crc32(ByteView message) {
  return static_cast<std::uint32_t>(crc32_z(0L, message.data(), message.size()));
}

Bytes build_chunk_datagram(std::uint16_t msg_id, std::uint16_t index, std::uint16_t count,
                           std::uint32_t crc32, ByteView payload) {
  Bytes out;
  out.reserve(CHUNK_HEADER_LEN + payload.size());
  put_u16(out, CHUNK_MAGIC);
  put_u16(out, msg_id);
  put_u16(out, index);
  put_u16(out, count);
  put_u32(out, crc32);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Reads without a size check; every caller here first passes has_magic, which requires at least
// CHUNK_HEADER_LEN bytes.
ParsedChunk parse_chunk_header(ByteView datagram) {
  ParsedChunk parsed;
  parsed.header.magic = read_u16(datagram, 0);
  parsed.header.msg_id = read_u16(datagram, 2);
  parsed.header.index = read_u16(datagram, 4);
  parsed.header.count = read_u16(datagram, 6);
  parsed.header.crc32 = read_u32(datagram, 8);
  parsed.payload = datagram.subspan(CHUNK_HEADER_LEN);
  return parsed;
}

bool is_chunk_datagram(ByteView datagram) {
  // Beyond magic and size, count must lie in range and index must be below it, which add_chunk
  // relies on to finish.
  if (datagram.size() > MAX_CHUNK_DATAGRAM_LEN || !has_magic(datagram)) return false;
  const ChunkHeader h = parse_chunk_header(datagram).header;
  return h.count >= MIN_CHUNK_COUNT && h.count <= MAX_CHUNK_COUNT && h.index < h.count;
}

// Matches only the form forwarding_datagrams uses for a message that fits in one chunk.
bool is_single_chunk_form(ByteView datagram) {
  if (datagram.size() > MAX_CHUNK_DATAGRAM_LEN || !has_magic(datagram)) return false;
  const ChunkHeader h = parse_chunk_header(datagram).header;
  return h.msg_id == SINGLE_CHUNK_MSG_ID && h.index == 0 && h.count == 1;
}

// Packs the IP bytes, then the port and msg_id, then mixes them with the table's seed.
std::size_t ReassemblyTable::KeyHash::operator()(const ReassemblyKey& key) const {
  std::uint64_t packed = 0;
  for (const std::uint8_t b : key.source.ip) packed = (packed << 8) | b;
  packed = (packed << 16 | key.source.port) << 16 | key.msg_id;
  return static_cast<std::size_t>(mix(packed ^ seed));
}

// Two random_device draws make a 64-bit seed, so bucket placement differs from table to table.
ReassemblyTable::ReassemblyTable()
    : entries_(0, KeyHash{(static_cast<std::uint64_t>(std::random_device{}()) << 32) |
                          std::random_device{}()}) {}

// Takes the entry's bytes off the running total before erasing, keeping the total equal to the sum
// over entries.
void ReassemblyTable::discard(Map::iterator it) {
  reassembly_bytes_ = saturating_sub(reassembly_bytes_, held_bytes(it->second));
  entries_.erase(it);
}

std::optional<Bytes> ReassemblyTable::add_chunk(const quorvel_platform::Endpoint& source,
                                                ByteView datagram, TimePoint now) {
  // Completion walks indexes 0..count-1, so only well-formed chunks may enter.
  if (!is_chunk_datagram(datagram)) return std::nullopt;
  const ParsedChunk chunk = parse_chunk_header(datagram);
  const ChunkHeader& h = chunk.header;
  const ReassemblyKey key{source, h.msg_id};

  auto it = entries_.find(key);
  // A new key is refused when the table is full, but an existing key may still add chunks.
  if (it == entries_.end() && entries_.size() >= MAX_REASSEMBLY_ENTRIES) {
    gateway_log()->warn("[TX] Rejected: reassembly buffer limit reached");
    return std::nullopt;
  }
  if (it == entries_.end()) {
    it = entries_.emplace(key, ReassemblyEntry{{}, now, h.crc32, h.count}).first;
  } else {
    ReassemblyEntry& e = it->second;
    // A different count or CRC, or an entry older than REASSEMBLY_LIFETIME, is taken as a new
    // message under a reused msg_id: its held chunks are dropped and it restarts from this one.
    if (e.count != h.count || e.crc32 != h.crc32 || now - e.started > REASSEMBLY_LIFETIME) {
      reassembly_bytes_ = saturating_sub(reassembly_bytes_, held_bytes(e));
      e.chunks.clear();
      e.started = now;
      e.crc32 = h.crc32;
      e.count = h.count;
    }
  }
  ReassemblyEntry& entry = it->second;

  const auto held = entry.chunks.find(h.index);
  // A repeated index replaces its payload, so both limits are checked against the size after
  // replacing; for example, with 1000 bytes held in all, 300 in this entry, 100 at this index and
  // a new 120-byte payload, total is 1020 and message is 320.
  const std::uint64_t replaced = held == entry.chunks.end() ? 0 : held->second.size();
  const std::uint64_t payload_len = chunk.payload.size();
  const std::uint64_t total =
      saturating_add(saturating_sub(reassembly_bytes_, replaced), payload_len);
  const std::uint64_t message =
      saturating_add(saturating_sub(held_bytes(entry), replaced), payload_len);
  if (total > MAX_REASSEMBLY_BYTES || message > MAX_REASSEMBLED_MESSAGE_LEN) {
    gateway_log()->warn("[TX] Rejected: reassembled message exceeds limit");
    discard(it);
    return std::nullopt;
  }
  entry.chunks[h.index].assign(chunk.payload.begin(), chunk.payload.end());
  reassembly_bytes_ = total;
  // Indexes are unique and below count, so reaching count chunks means every index from 0 to
  // count-1 is present and the .at() calls below cannot throw.
  if (entry.chunks.size() < entry.count) return std::nullopt;

  Bytes whole;
  whole.reserve(message);
  for (std::uint16_t i = 0; i < entry.count; ++i) {
    const Bytes& piece = entry.chunks.at(i);
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
  const std::uint32_t expected_crc = entry.crc32;
  // Discarded before the CRC check, so a mismatched message frees its bytes and cannot be
  // completed again.
  discard(it);
  if (message_crc32(whole) != expected_crc) {
    gateway_log()->warn("[TX] Rejected: reassembled message CRC32 mismatch");
    return std::nullopt;
  }
  return whole;
}

// Uses ">=" on whole seconds, while add_chunk resets an entry only when it is strictly older than
// REASSEMBLY_LIFETIME.
std::vector<ReassemblyKey> ReassemblyTable::expired_reassembly_keys(TimePoint now) const {
  std::vector<ReassemblyKey> keys;
  for (const auto& [key, entry] : entries_)
    if (std::chrono::duration_cast<std::chrono::seconds>(now - entry.started) >=
        REASSEMBLY_LIFETIME)
      keys.push_back(key);
  return keys;
}

// Keys are collected first so that erasing does not invalidate the iteration.
void ReassemblyTable::expire(TimePoint now) {
  for (const ReassemblyKey& key : expired_reassembly_keys(now)) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    gateway_log()->warn("[TX] Reassembly expired: msg_id={} received={}/{}", key.msg_id,
                        it->second.chunks.size(), it->second.count);
    discard(it);
  }
}

// Shifts every start time forward by the time spent down, so that interval does not count toward
// expiry.
void ReassemblyTable::pause_for(std::chrono::steady_clock::duration down) {
  for (auto& [key, entry] : entries_) entry.started += down;
}

std::vector<Bytes> split_into_chunk_datagrams(ByteView message, std::uint16_t msg_id,
                                              std::uint32_t crc32) {
  // Rounds up, with at least one piece, so an empty message becomes a single empty chunk; a
  // message of 2*CHUNK_SIZE+1 bytes gives three pieces, the last one byte long.
  const std::size_t pieces =
      std::max<std::size_t>(1, (message.size() + CHUNK_SIZE - 1) / CHUNK_SIZE);
  std::vector<Bytes> out;
  out.reserve(pieces);
  for (std::size_t k = 0; k < pieces; ++k) {
    const std::size_t at = k * CHUNK_SIZE;
    const std::size_t len = std::min(CHUNK_SIZE, message.size() - at);
    out.push_back(build_chunk_datagram(msg_id, static_cast<std::uint16_t>(k),
                                       static_cast<std::uint16_t>(pieces), crc32,
                                       message.subspan(at, len)));
  }
  return out;
}

std::vector<Bytes> forwarding_datagrams(ByteView message, std::uint32_t& chunk_msg_id_counter) {
  // The counter advances on every call, even for messages passed through unwrapped, and only its
  // low 16 bits become the msg_id.
  const std::uint16_t msg_id = static_cast<std::uint16_t>(chunk_msg_id_counter);
  ++chunk_msg_id_counter;
  // Anything that begins like a header is wrapped, chunk-like by the rule or not: otherwise the
  // application could not tell a message that happens to look wrapped from a wrapped one.
  if (message.size() <= MAX_CHUNK_DATAGRAM_LEN && !has_magic(message))
    return {Bytes(message.begin(), message.end())};
  const std::uint32_t crc = message_crc32(message);
  // A message that starts with the magic but fits in one chunk takes the single-chunk form, and so
  // does one longer than MAX_CHUNK_DATAGRAM_LEN that still fits; anything longer is split under
  // the counter's msg_id.
  if (message.size() <= CHUNK_SIZE)
    return {build_chunk_datagram(SINGLE_CHUNK_MSG_ID, 0, 1, crc, message)};
  return split_into_chunk_datagrams(message, msg_id, crc);
}

}  // namespace quorvel_api
