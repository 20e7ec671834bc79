#pragma once
// Messages over the link: a message travels as fragments, each one DATA payload made of the
// 24-byte "QVM2" header and at most 1376 bytes of the message. The receiver joins them again by
// message id and offset; it also reads the older stream form, in which every message is preceded
// by an 8-byte little-endian length and the DATA payloads are cut anywhere.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quorvel_api {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t MESSAGE_MAGIC = 0x324D5651;  // the bytes "QVM2"
inline constexpr std::uint8_t MESSAGE_VERSION = 1;
inline constexpr std::uint8_t FRAGMENT_START = 0x01;
inline constexpr std::uint8_t FRAGMENT_END = 0x02;
inline constexpr std::size_t FRAGMENT_HEADER_LEN = 24;
inline constexpr std::size_t MAX_FRAGMENT_PAYLOAD = 1376;
inline constexpr std::size_t MAX_STREAM_PIECE = 1400;  // one DATA payload
inline constexpr std::uint64_t MAX_MESSAGE_LEN = 536870912;
inline constexpr std::size_t LEGACY_LENGTH_LEN = 8;
inline constexpr std::chrono::seconds SEND_DEADLINE{60};
inline constexpr std::chrono::milliseconds READ_EXACT_SLEEP{1};
// What one receive call may hold of pieces that are not part of the message it assembles: as
// many as the receive queue takes in, each at most one DATA payload.
inline constexpr std::size_t MAX_HELD_PIECES = 4096;
inline constexpr std::uint64_t MAX_HELD_BYTES = MAX_HELD_PIECES * MAX_STREAM_PIECE;

struct FragmentHeader {
  std::uint32_t magic = MESSAGE_MAGIC;
  std::uint8_t version = MESSAGE_VERSION;
  std::uint8_t flags = 0;
  std::uint16_t reserved = 0;
  std::uint64_t msg_id = 0;
  std::uint32_t total_len = 0;
  std::uint32_t offset = 0;

  bool start() const { return (flags & FRAGMENT_START) != 0; }
  bool end() const { return (flags & FRAGMENT_END) != 0; }
  friend bool operator==(const FragmentHeader&, const FragmentHeader&) = default;
};

// The header followed by the payload, in a buffer of its own.
Bytes encode_fragment(const FragmentHeader& header, ByteView payload);
// Reads the fields of a piece of at least 24 bytes; checks nothing.
FragmentHeader read_fragment_header(ByteView piece);
// A receive call reads fragments when its first piece begins with the magic.
bool begins_with_message_magic(ByteView piece);
// The header rules that need no other piece; the error is the refusal's text.
std::expected<FragmentHeader, std::string> check_fragment(ByteView piece);
// A well-formed fragment without START: at the head of a receive call, an orphan.
bool continues_a_message(ByteView piece);

// A message of `len` bytes travels as this many fragments (one for an empty message).
std::size_t fragment_count(std::uint64_t len);
// Fragment `index` of the message: bytes from 1376·index, START on the first, END on the last.
Bytes build_fragment(ByteView message, std::uint64_t msg_id, std::size_t index);

// The pieces one receive call has taken and the message they form. A call feeds it piece after
// piece; what it answers tells the call whether to wait, complete, refuse or drop.
class FragmentAssembler {
 public:
  enum class Outcome {
    NeedMore,  // wait for the next piece
    Complete,  // take_message() gives the message
    Broken,    // the rules were broken; reason() says how, the pieces are to be dropped
    Orphan,    // the piece (not kept) continues a message whose start this call never saw
  };

  // Takes the piece over; a piece that begins with the magic is expected.
  Outcome add(Bytes piece);

  const std::string& reason() const { return reason_; }
  // The message id of the last piece added.
  std::uint64_t msg_id() const { return last_msg_id_; }
  // After Complete: the message, built from its pieces; every piece is released.
  Bytes take_message();
  // Every piece held, in the order taken, to give back to the receive queue.
  std::vector<Bytes> take_pieces();
  bool empty() const { return pieces_.empty(); }
  // Pieces held, of the message in progress and of others passed over.
  std::size_t held() const { return pieces_.size(); }

 private:
  struct Held {
    Bytes piece;
    bool in_message = false;
  };

  Outcome broken(std::string reason);
  Outcome pass_over(Bytes piece);
  void begin_message(const FragmentHeader& header);

  std::vector<Held> pieces_;
  bool in_progress_ = false;
  std::uint64_t current_id_ = 0;
  std::uint64_t expected_len_ = 0;
  std::uint64_t assembled_len_ = 0;
  std::size_t message_pieces_ = 0;  // held pieces of the message in progress
  std::size_t passed_over_ = 0;
  std::uint64_t passed_over_bytes_ = 0;
  std::uint64_t last_msg_id_ = 0;
  std::string reason_;
};

// Moves bytes from the front of `queue` into `buffer` until it holds `count` bytes or the queue
// is empty; the rest of a longer piece stays at the front. The buffer grows only by what it
// takes. Returns whether `buffer` now holds `count` bytes.
bool gather_exact(std::deque<Bytes>& queue, Bytes& buffer, std::size_t count);
// Puts the bytes back at the front of the queue as one piece (nothing when empty).
void put_back(std::deque<Bytes>& queue, Bytes bytes);
// Puts pieces back so that the queue begins with them in their order.
void put_back(std::deque<Bytes>& queue, std::vector<Bytes> pieces);
// The length of a legacy record: 8 bytes, little-endian.
std::uint64_t read_legacy_length(ByteView bytes);

// "message too large: {} bytes (max {})"
std::string message_too_large_text(std::uint64_t len);

}  // namespace quorvel_api
