#pragma once
// The system's one JSON reader and writer, shared by the session snapshot, config.json and the
// metrics file.
//
// The reader is strict and pulls tokens from text in memory or from a file read in pieces, so
// a document of hundreds of megabytes never sits in memory as text. Its error texts are the
// system's own, each followed by the position where reading stopped: "EOF while parsing a
// value at line 1 column 0", "missing field `role` at line 3 column 1", "invalid type: string
// \"x\", expected u16 at line 2 column 20"; a string longer than 64 characters shows its first
// 64, then "...", so that an error text stays short whatever the input. The writer streams
// compact or pretty (two-space) text into an Output in pieces.
//
// The examples below call the namespace `json` (namespace json = quorvel_json;).
//
// Reading a struct, which may be written as an object (keys in any order, unknown keys
// skipped, a repeated key an error) or as an array of its values in declared order:
//
//   struct Point { std::uint16_t x = 0; std::optional<std::string> label; bool flag = false; };
//
//   constexpr json::Field kPointFields[] = {
//       {"x", json::Presence::Required},          // missing: "missing field `x`"
//       {"label", json::Presence::Optional},      // missing key: absent; required in an array
//       {"flag", json::Presence::Defaulted}};     // missing key or array element: the default
//   constexpr json::StructForm kPoint{"Point", kPointFields};
//
//   json::Result<void> read_point(json::Reader& in, Point& p) {
//     return in.read_struct(kPoint, [&](std::size_t field) -> json::Result<void> {
//       switch (field) {
//         case 0: return json::assign(in.read_unsigned<std::uint16_t>(), p.x);
//         case 1: return in.read_optional([&] { return json::assign(in.read_string(), p.label); });
//         default: return json::assign(in.read_bool(), p.flag);
//       }
//     });
//   }
//
//   Point p;                                        // defaults first; present fields overwrite
//   json::Reader in(text);                          // or json::Reader in(file_input)
//   auto done = in.read_document([&] { return read_point(in, p); });
//   if (!done) show(done.error().to_string());      // "... at line {} column {}"
//
// Writing the same struct, pretty: every key, absent values as null, no final line break:
//
//   json::Writer w(output, json::Writer::Style::Pretty);
//   w.begin_object().key("x").number(p.x).key("label");
//   p.label ? w.string(*p.label) : w.null();
//   w.key("flag").boolean(p.flag).end_object();
//   auto written = w.finish();                      // the output's first failure, if any
//
// Errors of the text carry a position; a failed read of the input (its own text, or "stream
// did not contain valid UTF-8", which wins over any error of the text) carries none.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;  // bytes on the line before the reader's stop

  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  enum class Kind : std::uint8_t {
    Text,      // the document is not what was asked for; has a position
    Encoding,  // the input is not UTF-8: "stream did not contain valid UTF-8"
    Read,      // the input could not be read; the input's own text
  };
  Kind kind = Kind::Text;
  std::string text;                  // "expected value", "missing field `seq`", ...
  std::optional<Position> position;  // where the reader stopped (Text only)

  // The text, then " at line {} column {}" when it has a position.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Stores a read value into its field: `return json::assign(in.read_bool(), config.flag);`
template <class T, class U>
Result<void> assign(Result<T> read, U& target) {
  if (!read) return std::unexpected(std::move(read.error()));
  target = std::move(*read);
  return {};
}

// Where a reader's bytes come from, in pieces.
class Input {
 public:
  virtual ~Input() = default;
  // Fills the front of `into` and returns how much; 0 at the end. A failure's text becomes the
  // reader's error.
  virtual std::expected<std::size_t, std::string> read(std::span<char> into) = 0;
};

// How a struct field behaves when its key (object form) or its element (array form) is left
// off.
enum class Presence {
  Required,   // an error in both forms
  Optional,   // an optional value: a missing key leaves it absent; the array must give it
  Defaulted,  // both forms may leave it off; it keeps its default
};

struct Field {
  std::string_view name;
  Presence presence;
};

struct StructForm {
  std::string_view name;  // "SessionSnapshot": expected "struct SessionSnapshot"
  std::span<const Field> fields;
};

class Reader {
 public:
  // The text, or the input, must outlive the reader.
  explicit Reader(std::string_view text);
  explicit Reader(Input& input);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads one whole document with `root`, then allows nothing but whitespace.
  Result<void> read_document(const std::function<Result<void>()>& root);

  // Reads a struct in either form, calling `field(i)` to read the value of field i where it
  // stands. Fields not given keep what the caller put there before.
  Result<void> read_struct(const StructForm& form,
                           const std::function<Result<void>(std::size_t)>& field);

  // An integer without fraction or exponent in T's range ("expected u8", "u16", "u32", "u64").
  template <class T>
  Result<T> read_unsigned() {
    static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
    auto v = read_unsigned_up_to(std::numeric_limits<T>::max(), unsigned_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
  Result<bool> read_bool();
  Result<std::string> read_string();
  // null, or the value read by `some`.
  Result<void> read_optional(const std::function<Result<void>()>& some);
  // An array, calling `element()` for each element ("expected a sequence" otherwise).
  Result<void> read_sequence(const std::function<Result<void>()>& element);
  // An array of integers 0 to 255.
  Result<std::vector<std::uint8_t>> read_bytes();
  // Any well-formed value, dropped.
  Result<void> skip_value();

  // The position the next error without one of its own would get.
  Position position() const { return {line_, column_}; }

 private:
  enum class Code : std::uint8_t;
  struct Number;
  struct StringSink;
  struct Key;

  template <class T>
  static constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    return "u64";
  }

  Result<std::uint64_t> read_unsigned_up_to(std::uint64_t max, std::string_view expected);

  // Bytes.
  Result<std::optional<char>> peek();
  char peek_or_nul();  // after a successful peek() only
  void bump();
  Result<std::optional<char>> next();
  Result<std::optional<char>> peek_token();  // skips whitespace
  Result<void> refill();
  bool at_end() const { return cur_ == end_; }

  // Errors.
  Error error(Code code) const;
  Error peek_error(Code code) const;
  Error fix_position(Error e) const;
  Error invalid_type(std::string_view expected);
  Result<void> drain_after_error();

  // Tokens.
  Result<void> parse_ident(std::string_view rest);
  Result<Number> parse_number(bool positive);
  Result<std::string> parse_string();
  Result<void> parse_string(StringSink& sink);
  Result<void> parse_escape(StringSink& sink);
  Result<std::uint16_t> parse_hex4();
  Result<void> parse_colon();
  Result<bool> next_element(bool& first);
  Result<std::optional<Key>> next_key(bool& first);
  Result<void> end_sequence();
  Result<void> end_object();
  Result<void> skip_scalar(char c);

  Result<void> struct_from_array(const StructForm& form,
                                 const std::function<Result<void>(std::size_t)>& field);
  Result<void> struct_from_object(const StructForm& form,
                                  const std::function<Result<void>(std::size_t)>& field);

  Input* input_ = nullptr;
  std::vector<char> buffer_;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  bool input_done_ = false;
  std::optional<Error> input_failure_;  // sticky: an input error or invalid UTF-8
  std::uint32_t utf8_state_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

// Where a writer's text goes, in pieces.
class Output {
 public:
  virtual ~Output() = default;
  // Takes all of `bytes`; a failure's text becomes the writer's error.
  virtual std::expected<void, std::string> write(std::span<const char> bytes) = 0;
};

// Appends the text to a string in memory, for a document as small as a metrics record or a
// config.json; it never fails.
class StringOutput final : public Output {
 public:
  explicit StringOutput(std::string& text) : text_(text) {}
  std::expected<void, std::string> write(std::span<const char> bytes) override {
    text_.append(bytes.data(), bytes.size());
    return {};
  }

 private:
  std::string& text_;
};

// Streams one JSON document. Compact: no whitespace. Pretty: every member and element on its
// own line, indented two spaces per level, "key": value, empty containers as [] and {}, no
// line break at the end. Calls must form a well-nested document (a key before each object
// member); after the first failed write the rest is dropped and finish() reports it.
class Writer {
 public:
  enum class Style { Compact, Pretty };

  Writer(Output& out, Style style);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& number(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& string(std::string_view text);  // UTF-8; quotes, backslashes, controls escaped
  Writer& null();
  Writer& bytes(std::span<const std::uint8_t> data);  // an array of numbers 0 to 255

  // Hands what is buffered to the output; the first write failure, if any.
  std::expected<void, std::string> finish();

 private:
  struct Level {
    bool is_object;
    bool has_value;
  };

  void before_value();
  void open(char bracket, bool is_object);
  void close(char bracket);
  void newline_indent(std::size_t depth);
  void append(std::string_view text);
  void flush_if_full();

  Output& out_;
  Style style_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  std::string buffer_;
  std::optional<std::string> failure_;
};

}  // namespace quorvel_json
