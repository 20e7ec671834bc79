#pragma once
// Chunk datagrams: messages larger than one UDP datagram, exchanged with the local application
// as a series of datagrams behind a 12-byte header that carries the whole message's CRC-32.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "quorvel_platform/udp_socket.hpp"

namespace quorvel_api {

inline constexpr std::uint16_t CHUNK_MAGIC = 0x5502;  // the bytes 0x02, 0x55
inline constexpr std::size_t CHUNK_HEADER_LEN = 12;
inline constexpr std::size_t MAX_CHUNK_DATAGRAM_LEN = 65000;
inline constexpr std::size_t CHUNK_SIZE = MAX_CHUNK_DATAGRAM_LEN - CHUNK_HEADER_LEN;  // 64988
inline constexpr std::uint16_t MIN_CHUNK_COUNT = 2;
inline constexpr std::uint16_t MAX_CHUNK_COUNT = 512;
inline constexpr std::uint16_t SINGLE_CHUNK_MSG_ID = 0xFFFF;
inline constexpr std::size_t MAX_REASSEMBLY_ENTRIES = 64;
inline constexpr std::uint64_t MAX_REASSEMBLED_MESSAGE_LEN = 16777216;  // 16 MiB
inline constexpr std::uint64_t MAX_REASSEMBLY_BYTES = 33554432;         // 32 MiB
inline constexpr std::chrono::seconds REASSEMBLY_LIFETIME{30};

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The header at the start of every chunk datagram; little-endian on the wire.
struct ChunkHeader {
  std::uint16_t magic = CHUNK_MAGIC;
  std::uint16_t msg_id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint32_t crc32 = 0;
};

struct ParsedChunk {
  ChunkHeader header;
  ByteView payload;  // a view into the parsed datagram
};

// CRC-32 of IEEE 802.3 over a whole message.
std::uint32_t message_crc32(ByteView message);

Bytes build_chunk_datagram(std::uint16_t msg_id, std::uint16_t index, std::uint16_t count,
                           std::uint32_t crc32, ByteView payload);

// Reads the header of a datagram of at least 12 bytes; checks neither magic nor ranges.
ParsedChunk parse_chunk_header(ByteView datagram);

// 12..65000 bytes, the magic, count 2..512, index < count.
bool is_chunk_datagram(ByteView datagram);

// 12..65000 bytes, the magic, msg_id 0xFFFF, index 0, count 1: one whole message, wrapped.
bool is_single_chunk_form(ByteView datagram);

struct ReassemblyKey {
  quorvel_platform::Endpoint source;  // the socket the datagram came from
  std::uint16_t msg_id = 0;
  bool operator==(const ReassemblyKey&) const = default;
};

struct ReassemblyEntry {
  std::unordered_map<std::uint16_t, Bytes> chunks;  // by chunk index
  std::chrono::steady_clock::time_point started;
  std::uint32_t crc32 = 0;
  std::uint16_t count = 0;
};

// Chunks of the messages not yet complete, for one connection, within fixed memory limits.
class ReassemblyTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ReassemblyTable();

  // Takes one chunk datagram (is_chunk_datagram holds); yields the whole message once every
  // chunk is present and its CRC-32 matches. The datagram is consumed whatever the outcome.
  std::optional<Bytes> add_chunk(const quorvel_platform::Endpoint& source, ByteView datagram,
                                 TimePoint now);

  // Keys of the entries that have lived 30 s or more, in whole seconds.
  std::vector<ReassemblyKey> expired_reassembly_keys(TimePoint now) const;
  void expire(TimePoint now);
  // The time the link was down does not count against the entries' age: their remaining chunks
  // wait in the pending queue meanwhile, and the expiry is for applications that never send them.
  void pause_for(std::chrono::steady_clock::duration down);

  std::size_t size() const { return entries_.size(); }
  std::uint64_t reassembly_bytes() const { return reassembly_bytes_; }

 private:
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const ReassemblyKey& key) const;
  };
  using Map = std::unordered_map<ReassemblyKey, ReassemblyEntry, KeyHash>;

  void discard(Map::iterator it);

  Map entries_;
  std::uint64_t reassembly_bytes_ = 0;
};

// The message cut into pieces of 64988 bytes (one empty piece for an empty message), each
// behind a header with `msg_id`, its index, the piece count and `crc32`.
std::vector<Bytes> split_into_chunk_datagrams(ByteView message, std::uint16_t msg_id,
                                              std::uint32_t crc32);

// The datagrams that carry a delivered message to the application, in sending order; uses up
// one value of the message id counter per call. A message of at least 12 bytes that begins with
// the magic always goes out wrapped, so the application can unwrap every datagram unambiguously.
std::vector<Bytes> forwarding_datagrams(ByteView message, std::uint32_t& chunk_msg_id_counter);

}  // namespace quorvel_api
