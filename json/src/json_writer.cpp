/*
 * Turns a sequence of calls into JSON text. The text is built in a buffer, which is handed to an
 * Output whenever it holds 64 KiB or more, and the rest goes out at finish. Callers pair each
 * begin with its end, call key before each object member, and make one value call per element. A
 * stack of levels records, for each open container, whether it already holds a value. before_value
 * uses it to place commas and, in the pretty style, a newline with two spaces per depth. The first
 * failed write is kept, all later output is dropped, and finish reports that failure.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "quorvel_json/json.hpp"

namespace quorvel_json {
namespace {

// Checked only after a whole value or a whole block of bytes, so the buffer can grow past this
// size before it is written.
constexpr std::size_t kFlushAt = 64 * 1024;

// "0" to "255", so that a byte array does not format every element anew; padded, so that every
// text is copied with one fixed-size move.
struct ByteTexts {
  // The unused bytes stay zero, so a four-byte copy of a short text also writes zeros after its
  // digits. The next move overwrites them, or the returned length cuts them off.
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  constexpr ByteTexts() {
    for (int v = 0; v < 256; ++v) {
      std::uint8_t n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      length[v] = n;
    }
  }
};
constexpr ByteTexts kByteTexts;

}  // namespace

Writer::Writer(Output& out, Style style) : out_(out), style_(style) {
  buffer_.reserve(kFlushAt + 4096);
}

void Writer::append(std::string_view text) {
  buffer_.append(text);
}

void Writer::flush_if_full() {
  // After a failure the buffer is still cleared, so memory stays bounded while the rest of the
  // output is discarded.
  if (buffer_.size() < kFlushAt) return;
  if (!failure_) {
    if (auto r = out_.write(buffer_); !r) failure_ = std::move(r.error());
  }
  buffer_.clear();
}

void Writer::newline_indent(std::size_t depth) {
  buffer_.push_back('\n');
  buffer_.append(2 * depth, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_value) buffer_.push_back(',');
  level.has_value = true;
  if (style_ == Style::Pretty) newline_indent(levels_.size());
}

void Writer::open(char bracket, bool is_object) {
  before_value();
  buffer_.push_back(bracket);
  levels_.push_back({is_object, false});
}

void Writer::close(char bracket) {
  // Expects a matching open, because levels_ must not be empty here. A container that got no value
  // closes on the same line, giving [] or {}.
  const bool had_value = levels_.back().has_value;
  levels_.pop_back();
  if (style_ == Style::Pretty && had_value) newline_indent(levels_.size());
  buffer_.push_back(bracket);
  flush_if_full();
}

Writer& Writer::begin_object() {
  open('{', true);
  return *this;
}

Writer& Writer::end_object() {
  close('}');
  return *this;
}

Writer& Writer::begin_array() {
  open('[', false);
  return *this;
}

Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  // string calls before_value, so the key gets the comma and the indent. after_key_ then keeps the
  // following value on this line with no separator of its own.
  string(name);
  buffer_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, value);
  buffer_.append(digits, res.ptr);
  flush_if_full();
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  append(value ? "true" : "false");
  flush_if_full();
  return *this;
}

Writer& Writer::null() {
  before_value();
  append("null");
  flush_if_full();
  return *this;
}

Writer& Writer::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  before_value();
  buffer_.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        append("\\\"");
        break;
      case '\\':
        append("\\\\");
        break;
      case '\b':
        append("\\b");
        break;
      case '\f':
        append("\\f");
        break;
      case '\n':
        append("\\n");
        break;
      case '\r':
        append("\\r");
        break;
      case '\t':
        append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          append("\\u00");
          buffer_.push_back(kHex[(c >> 4) & 0xF]);
          buffer_.push_back(kHex[c & 0xF]);
        } else {
          buffer_.push_back(c);
        }
    }
  }
  buffer_.push_back('"');
  flush_if_full();
  return *this;
}

// Snapshots hold megabytes as byte arrays and are written on every save: each element is its
// separator and digits, copied with fixed-size moves into room made once per block.
Writer& Writer::bytes(std::span<const std::uint8_t> data) {
  begin_array();
  if (!data.empty()) {
    // Every element after the first is preceded by the same separator.
    std::string separator = ",";
    if (style_ == Style::Pretty) {
      separator.push_back('\n');
      // levels_ already includes the new array, so this is the element indent. An array inside a
      // top-level object has depth 2, which gives 4 spaces.
      separator.append(2 * levels_.size(), ' ');
    }
    // The first element goes through before_value, which writes its indent and marks the array as
    // holding a value, so close breaks the line.
    before_value();
    buffer_.append(kByteTexts.text[data[0]].data(), kByteTexts.length[data[0]]);
    constexpr std::size_t kSeparatorRoom = 16;
    constexpr std::size_t kBlock = 4096;
    std::array<char, kSeparatorRoom> padded{};
    // In the pretty style the separator is longer than 16 chars from depth 8 on (1 + 1 + 16 = 18).
    // Arrays that deep take the per-element appends.
    const bool fixed = separator.size() <= kSeparatorRoom;
    if (fixed) std::copy(separator.begin(), separator.end(), padded.begin());
    for (std::size_t i = 1; i < data.size();) {
      const std::size_t n = std::min(kBlock, data.size() - i);
      if (!fixed) {
        for (std::size_t k = 0; k < n; ++k) {
          buffer_.append(separator);
          buffer_.append(kByteTexts.text[data[i + k]].data(), kByteTexts.length[data[i + k]]);
        }
      } else {
        const std::size_t old = buffer_.size();
        // Room for the last element's full-width moves too.
        const std::size_t room = n * (separator.size() + 3) + kSeparatorRoom + 4;
        buffer_.resize_and_overwrite(old + room, [&](char* p, std::size_t) {
          char* at = p + old;
          for (std::size_t k = 0; k < n; ++k) {
            std::memcpy(at, padded.data(), kSeparatorRoom);
            at += separator.size();
            const std::uint8_t b = data[i + k];
            std::memcpy(at, kByteTexts.text[b].data(), 4);
            at += kByteTexts.length[b];
          }
          return static_cast<std::size_t>(at - p);
        });
      }
      i += n;
      // In compact style one block adds at most 4096 × 4 bytes (16 KiB), so the buffer never grows
      // by the whole array.
      flush_if_full();
    }
  }
  return end_array();
}

std::expected<void, std::string> Writer::finish() {
  // The remainder is written only if no earlier write failed. Because failure_ stays set, every
  // later call returns the same error.
  if (!failure_ && !buffer_.empty()) {
    if (auto r = out_.write(buffer_); !r) failure_ = std::move(r.error());
  }
  buffer_.clear();
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace quorvel_json
