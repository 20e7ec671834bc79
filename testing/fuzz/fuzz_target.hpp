#pragma once
// What each fuzz target defines, and the helpers the targets share. A target is a
// libFuzzer-style entry point plus its seeds, which it builds with the project's own encoders
// and writers; fuzz_driver.cpp mutates them, or libFuzzer could run the same entry point.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Runs one input; returns 0. A broken property ends the process through fail().
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quorvel_testing::fuzz {

using Bytes = std::vector<std::uint8_t>;

struct TargetInfo {
  std::string_view name;          // "frame": names the files of failing inputs
  std::size_t max_len = 4096;     // the longest input the driver makes
  std::vector<Bytes> seeds;       // well-formed inputs to start from
  std::vector<Bytes> dictionary;  // tokens the mutator inserts (magics, JSON keys)
};

// Defined by each target.
TargetInfo target_info();

// Ends the run of a failing input: prints what broke, then aborts, so that the driver (or
// libFuzzer) keeps the input.
[[noreturn]] void fail(std::string_view what, const char* file, int line);

#define FUZZ_CHECK(condition) \
  ((condition) ? void(0) : ::quorvel_testing::fuzz::fail(#condition, __FILE__, __LINE__))
#define FUZZ_CHECK_MSG(condition, message) \
  ((condition) ? void(0) : ::quorvel_testing::fuzz::fail((message), __FILE__, __LINE__))

// Reads an input as a sequence of fields; past the end every field reads as zero, so that
// every input means something.
class InputReader {
 public:
  explicit InputReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool done() const { return at_ >= data_.size(); }
  std::size_t left() const { return done() ? 0 : data_.size() - at_; }
  std::uint8_t u8() { return done() ? 0 : data_[at_++]; }
  // Little-endian; each byte read in its own statement, since the operands of `|` may be
  // evaluated in either order.
  std::uint16_t u16() {
    const std::uint8_t lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }
  std::uint32_t u32() {
    const std::uint16_t lo = u16();
    return lo | (static_cast<std::uint32_t>(u16()) << 16);
  }
  bool flag() { return (u8() & 1) != 0; }
  // How often to repeat a run of steps: mostly a few times, now and then hundreds or
  // thousands, which shows what grows without bound.
  std::size_t repeats() {
    const std::uint8_t v = u8();
    if (v < 0xE0) return v % 32;
    if (v < 0xF8) return (v - 0xDFu) * std::size_t{64};
    return (v - 0xF7u) * std::size_t{1024};
  }
  // Up to `n` bytes: fewer when the input ends first.
  Bytes bytes(std::size_t n) {
    const std::size_t k = std::min(n, left());
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(at_),
              data_.begin() + static_cast<std::ptrdiff_t>(at_ + k));
    at_ += k;
    return out;
  }
  Bytes rest() { return bytes(left()); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// Writes the fields InputReader reads, for the seeds.
class InputWriter {
 public:
  InputWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  InputWriter& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(v >> 8); }
  InputWriter& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16));
  }
  InputWriter& bytes(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// How many steps an input may run, from a byte of its own: most inputs stay short and fast,
// and 0xFF lets one run long, for the limits that only a long sequence reaches.
inline std::size_t step_budget(std::uint8_t choice, std::size_t most) {
  if (choice == 0xFF) return most;
  return choice >= 0xE0 ? 128 : 16;
}

struct Repetition {
  std::size_t back = 0;  // how many steps before it
  std::size_t times = 0;
};

// A Repetition of up to `most_back` steps, as a Repeat step of a target's input gives it.
inline Repetition read_repetition(InputReader& in, std::size_t most_back) {
  const std::size_t back = in.u8() % most_back + 1;
  return {back, in.repeats()};
}

// Reads steps with `read` until the input ends.
template <class Read>
auto read_all(InputReader& in, Read read) {
  std::vector<decltype(read(in))> steps;
  while (!in.done()) steps.push_back(read(in));
  return steps;
}

// Runs the steps in order, at most `budget` of them. A step whose `repeat` is set runs the
// steps before it again instead (`run` learns that they repeat, and may pass over the costly
// ones).
template <class Step, class Run>
void run_steps(const std::vector<Step>& steps, std::size_t budget, Run run) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < steps.size() && done < budget; ++i) {
    const std::optional<Repetition>& repeat = steps[i].repeat;
    if (!repeat) {
      run(steps[i], false);
      ++done;
      continue;
    }
    const std::size_t first = i - std::min(i, repeat->back);
    for (std::size_t t = 0; t < repeat->times && done < budget; ++t)
      for (std::size_t j = first; j < i && done < budget; ++j, ++done)
        if (!steps[j].repeat) run(steps[j], true);
  }
}

// FNV-1a over the bytes: a cheap fingerprint of an input or payload.
inline std::uint64_t fingerprint(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// `len` bytes that differ with `seed`, for payloads the input names by length and seed
// only; copied from one table, since filling them byte by byte under the sanitizers costs
// more than the code under test.
inline Bytes pattern(std::size_t len, std::uint32_t seed) {
  static const Bytes table = [] {
    Bytes t(std::size_t{1} << 18);
    std::uint32_t x = 0x9E3779B9u;
    for (auto& b : t) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    return t;
  }();
  const std::size_t from = (seed * 2654435761u) % 4096;
  if (len > table.size() - from) len = table.size() - from;
  return Bytes(table.begin() + static_cast<std::ptrdiff_t>(from),
               table.begin() + static_cast<std::ptrdiff_t>(from + len));
}

inline Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Tokens for the dictionary of a JSON reader: the document's keys, quoted, then the literals,
// escapes at the edges of UTF-16, bytes that are not UTF-8, and numbers at the edges of the
// integer types.
inline std::vector<Bytes> json_tokens(std::initializer_list<std::string_view> keys) {
  std::vector<Bytes> tokens;
  for (const std::string_view key : keys)
    tokens.push_back(to_bytes("\"" + std::string(key) + "\""));
  for (const char* token :
       {"null", "true",         "false",       "[]",          "{}",       ":",
        ",",    "\"\\u0000\"",  "\"\\ud800\"", "\"\\udc00\"", "\xC3\xA9", "\xF0\x9F\x98\x80",
        "\xFF", "\xED\xA0\x80", "-1",          "256",         "65536",    "4294967296",
        "1.0",  "1e2"})
    tokens.push_back(to_bytes(token));
  return tokens;
}

}  // namespace quorvel_testing::fuzz
