/*
 * Encodes, checks and joins the fragments a message is cut into, each a fixed little-endian header
 * followed by payload, and moves byte pieces between a queue and a buffer. build_fragment cuts a
 * message into MAX_FRAGMENT_PAYLOAD slices flagged start and end; check_fragment bounds every
 * received piece; FragmentAssembler::add feeds pieces into one message in progress and keeps each
 * piece it was given, so the caller can either take the joined payload or take all raw pieces back
 * and return them to the queue with put_back.
 */
#include "quorvel_api/message.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quorvel_api {
namespace {

// Byte at+i fills bits 8*i upward; the caller must have at+len bytes in b.
std::uint64_t read_le(ByteView b, std::size_t at, std::size_t len) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// Appends the low len bytes of v, least significant first.
void put_le(Bytes& out, std::uint64_t v, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Only valid for a piece of at least FRAGMENT_HEADER_LEN bytes, as check_fragment ensures first; a
// shorter piece would wrap the unsigned subtraction.
std::size_t payload_len(ByteView piece) {
  return piece.size() - FRAGMENT_HEADER_LEN;
}

}  // namespace

Bytes encode_fragment(const FragmentHeader& header, ByteView payload) {
  Bytes out;
  out.reserve(FRAGMENT_HEADER_LEN + payload.size());
  // Byte offsets: magic 0 to 3, version 4, flags 5, reserved 6 and 7, msg_id 8 to 15, total_len 16
  // to 19, offset 20 to 23; read_fragment_header reads the same offsets.
  put_le(out, header.magic, 4);
  out.push_back(header.version);
  out.push_back(header.flags);
  put_le(out, header.reserved, 2);
  put_le(out, header.msg_id, 8);
  put_le(out, header.total_len, 4);
  put_le(out, header.offset, 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Reads without a length check, so it is used only on pieces already bounded by check_fragment.
FragmentHeader read_fragment_header(ByteView piece) {
  FragmentHeader h;
  h.magic = static_cast<std::uint32_t>(read_le(piece, 0, 4));
  h.version = piece[4];
  h.flags = piece[5];
  h.reserved = static_cast<std::uint16_t>(read_le(piece, 6, 2));
  h.msg_id = read_le(piece, 8, 8);
  h.total_len = static_cast<std::uint32_t>(read_le(piece, 16, 4));
  h.offset = static_cast<std::uint32_t>(read_le(piece, 20, 4));
  return h;
}

bool begins_with_message_magic(ByteView piece) {
  return piece.size() >= 4 && read_le(piece, 0, 4) == MESSAGE_MAGIC;
}

std::expected<FragmentHeader, std::string> check_fragment(ByteView piece) {
  if (piece.size() < FRAGMENT_HEADER_LEN) {
    return std::unexpected(fmt::format("message fragment too short: {} bytes", piece.size()));
  }
  const FragmentHeader h = read_fragment_header(piece);
  if (h.magic != MESSAGE_MAGIC) return std::unexpected(std::string("invalid message magic"));
  if (h.version != MESSAGE_VERSION) {
    return std::unexpected(fmt::format("unsupported message version: {}", h.version));
  }
  if (h.total_len > MAX_MESSAGE_LEN) {
    return std::unexpected(fmt::format("message too large: {} bytes", h.total_len));
  }
  // Written as a subtraction after offset is known not to pass total_len, so no sum can overflow:
  // with total_len 100 and offset 90, a piece carrying 11 bytes is refused.
  if (h.offset > h.total_len || payload_len(piece) > h.total_len - h.offset) {
    return std::unexpected(std::string("message fragment exceeds declared bounds"));
  }
  return h;
}

bool continues_a_message(ByteView piece) {
  const auto checked = check_fragment(piece);
  return checked && !checked->start();
}

// Ceiling division with a floor of one: an empty message still goes as one fragment, and one byte
// over MAX_FRAGMENT_PAYLOAD makes two.
std::size_t fragment_count(std::uint64_t len) {
  return len == 0
             ? 1
             : static_cast<std::size_t>((len + MAX_FRAGMENT_PAYLOAD - 1) / MAX_FRAGMENT_PAYLOAD);
}

Bytes build_fragment(ByteView message, std::uint64_t msg_id, std::size_t index) {
  const std::size_t count = fragment_count(message.size());
  // index must be below fragment_count; the last slice is cut short at the message end.
  const std::size_t from = index * MAX_FRAGMENT_PAYLOAD;
  const std::size_t to = std::min(from + MAX_FRAGMENT_PAYLOAD, message.size());
  FragmentHeader h;
  // A message of a single fragment carries both flags.
  h.flags = static_cast<std::uint8_t>((index == 0 ? FRAGMENT_START : 0) |
                                      (index + 1 == count ? FRAGMENT_END : 0));
  h.msg_id = msg_id;
  h.total_len = static_cast<std::uint32_t>(message.size());
  h.offset = static_cast<std::uint32_t>(from);
  return encode_fragment(h, message.subspan(from, to - from));
}

// Each piece is kept in pieces_, flagged whether it joins the message, even on failure; only an
// orphan is returned without being kept, so the caller still holds it.
FragmentAssembler::Outcome FragmentAssembler::add(Bytes piece) {
  auto checked = check_fragment(piece);
  if (!checked) {
    pieces_.push_back({std::move(piece), false});
    return broken(std::move(checked.error()));
  }
  const FragmentHeader& h = *checked;
  last_msg_id_ = h.msg_id;
  const std::size_t len = payload_len(piece);

  if (h.start()) {
    if (h.offset != 0) {
      pieces_.push_back({std::move(piece), false});
      return broken("start fragment has non-zero offset");
    }
    // A start begins a fresh message even under the id in progress: joining a repeated start to
    // what came before would hand out stale bytes, and holding it would let a peer grow the call.
    begin_message(h);
  } else if (!in_progress_) {
    // Its start went to an earlier call or connection; no later piece can complete it.
    return Outcome::Orphan;
  } else if (h.msg_id != current_id_) {
    // A piece of another id is held aside, not joined, until the passed-over limits are reached.
    return pass_over(std::move(piece));
  } else if (h.total_len != expected_len_ || h.offset != assembled_len_) {
    pieces_.push_back({std::move(piece), false});
    return broken("non-contiguous message fragment");
  }

  // Every piece of the message must move it on, and it comes in no more pieces than its sender
  // cuts it into: otherwise a peer could grow the call without end under one message.
  if (len == 0 && !h.end()) {
    pieces_.push_back({std::move(piece), false});
    return broken("empty message fragment before the end");
  }
  // Compared with the sender's own cut: for a total of 2.5 times MAX_FRAGMENT_PAYLOAD,
  // fragment_count is 3, so a fourth joined piece is refused.
  if (message_pieces_ == fragment_count(expected_len_)) {
    pieces_.push_back({std::move(piece), false});
    return broken(fmt::format("too many fragments of one message: {}", message_pieces_ + 1));
  }
  ++message_pieces_;
  assembled_len_ += len;
  pieces_.push_back({std::move(piece), true});
  if (!h.end()) return Outcome::NeedMore;
  // An end flag with bytes still missing breaks the message rather than completing it short.
  if (assembled_len_ != expected_len_) return broken("invalid end offset");
  return Outcome::Complete;
}

void FragmentAssembler::begin_message(const FragmentHeader& header) {
  pieces_.clear();
  passed_over_ = 0;
  passed_over_bytes_ = 0;
  in_progress_ = true;
  current_id_ = header.msg_id;
  expected_len_ = header.total_len;
  assembled_len_ = 0;
  message_pieces_ = 0;
}

// Passed-over pieces are counted and summed separately from the message, and both counts reset
// only at a new start or take_pieces.
FragmentAssembler::Outcome FragmentAssembler::pass_over(Bytes piece) {
  ++passed_over_;
  passed_over_bytes_ += piece.size();
  pieces_.push_back({std::move(piece), false});
  if (passed_over_ > MAX_HELD_PIECES || passed_over_bytes_ > MAX_HELD_BYTES) {
    return broken(fmt::format("too many fragments of other messages: {}", passed_over_));
  }
  return Outcome::NeedMore;
}

FragmentAssembler::Outcome FragmentAssembler::broken(std::string reason) {
  reason_ = std::move(reason);
  return Outcome::Broken;
}

// Joins only the pieces flagged in_message, headers stripped; passed-over pieces are dropped with
// them, and no message is left in progress.
Bytes FragmentAssembler::take_message() {
  Bytes message;
  message.reserve(static_cast<std::size_t>(assembled_len_));
  for (Held& held : pieces_) {
    if (held.in_message) {
      message.insert(message.end(), held.piece.begin() + FRAGMENT_HEADER_LEN, held.piece.end());
    }
    Bytes().swap(held.piece);  // released as it is copied, so the call never holds it twice
  }
  pieces_.clear();
  in_progress_ = false;
  return message;
}

// Hands back every held piece in arrival order, joined or passed over, with headers intact, ready
// for put_back.
std::vector<Bytes> FragmentAssembler::take_pieces() {
  std::vector<Bytes> out;
  out.reserve(pieces_.size());
  for (Held& held : pieces_) out.push_back(std::move(held.piece));
  pieces_.clear();
  in_progress_ = false;
  passed_over_ = 0;
  passed_over_bytes_ = 0;
  return out;
}

// Moves bytes from the queue front until buffer holds count bytes or the queue runs out, splitting
// a longer front piece and leaving its rest; a whole piece moves into an empty buffer without
// copying. Example: empty buffer, count 10, pieces of 4 and 8: the 4 moves in, 6 bytes of the 8
// are copied, 2 stay at the front, and the result is true.
bool gather_exact(std::deque<Bytes>& queue, Bytes& buffer, std::size_t count) {
  while (buffer.size() < count && !queue.empty()) {
    Bytes& front = queue.front();
    const std::size_t need = count - buffer.size();
    if (front.size() > need) {
      const auto cut = front.begin() + static_cast<std::ptrdiff_t>(need);
      buffer.insert(buffer.end(), front.begin(), cut);
      front.erase(front.begin(), cut);
    } else {
      if (buffer.empty()) {
        buffer = std::move(front);
      } else {
        buffer.insert(buffer.end(), front.begin(), front.end());
      }
      queue.pop_front();
    }
  }
  return buffer.size() == count;
}

// An empty remainder is not pushed, so the queue never gains an empty front piece.
void put_back(std::deque<Bytes>& queue, Bytes bytes) {
  if (!bytes.empty()) queue.push_front(std::move(bytes));
}

void put_back(std::deque<Bytes>& queue, std::vector<Bytes> pieces) {
  // Pushed from the last to the first, so the pieces end up at the front in their original order.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) queue.push_front(std::move(*it));
}

std::uint64_t read_legacy_length(ByteView bytes) {
  return read_le(bytes, 0, LEGACY_LENGTH_LEN);
}

std::string message_too_large_text(std::uint64_t len) {
  return fmt::format("message too large: {} bytes (max {})", len, MAX_MESSAGE_LEN);
}

}  // namespace quorvel_api
