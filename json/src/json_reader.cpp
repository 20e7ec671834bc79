#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "quorvel_json/json.hpp"
#include "quorvel_platform/debug_text.hpp"

namespace quorvel_json {

enum class Reader::Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  TrailingCharacters,
};

// Where the characters of a string go: all of them, the first `keep` whole characters, or none
// (no text). Error texts and keys keep a prefix, so that a string of any length costs only that.
struct Reader::StringSink {
  std::string* text = nullptr;
  std::size_t keep = std::numeric_limits<std::size_t>::max();
  std::size_t kept = 0;
  bool cut = false;  // characters were left out

  void append(const char* from, const char* to) {
    if (text == nullptr || cut) return;
    if (keep == std::numeric_limits<std::size_t>::max()) {
      text->append(from, to);
      return;
    }
    for (const char* p = from; p != to; ++p) {
      if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {  // a character begins
        if (kept == keep) {
          cut = true;
          return;
        }
        ++kept;
      }
      text->push_back(*p);
    }
  }
};

struct Reader::Key {
  std::string text;
  bool cut = false;  // longer than any field name, so matching none
};

struct Reader::Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// An error text quotes at most this many characters of a string, then the mark.
constexpr std::size_t kQuotedChars = 64;
constexpr std::string_view kCutMark = "...";
constexpr std::size_t kKeyChars = 64;

std::string_view code_text(int code) {
  static constexpr std::string_view texts[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "unexpected end of hex escape",
      "trailing comma",
      "trailing characters",
  };
  return texts[code];
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Incremental UTF-8 check; `state` carries an unfinished sequence across pieces: the number of
// continuation bytes still due and the allowed range of the next one.
bool valid_utf8(std::string_view bytes, std::uint32_t& state) {
  unsigned need = state & 0xFF;
  unsigned lo = (state >> 8) & 0xFF;
  unsigned hi = (state >> 16) & 0xFF;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (need == 0) {
      if (b < 0x80) continue;
      lo = 0x80;
      hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
      } else if (b == 0xE0) {
        need = 2;
        lo = 0xA0;
      } else if (b == 0xED) {
        need = 2;
        hi = 0x9F;
      } else if (b >= 0xE1 && b <= 0xEF) {
        need = 2;
      } else if (b == 0xF0) {
        need = 3;
        lo = 0x90;
      } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
      } else if (b == 0xF4) {
        need = 3;
        hi = 0x8F;
      } else {
        return false;
      }
    } else {
      if (b < lo || b > hi) return false;
      --need;
      lo = 0x80;
      hi = 0xBF;
    }
  }
  state = need == 0 ? 0 : need | (lo << 8) | (hi << 16);
  return true;
}

// The UTF-8 bytes of `cp` into `out`; returns how many.
std::size_t encode_utf8(std::uint32_t cp, char (&out)[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shortest round-trip digits, laid out as the reader's error texts show floats: 7800.0,
// 0.001234, 1e30, 1.8446744073709552e19.
std::string format_float(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

Error data_error(std::string text) {
  return Error{Error::Kind::Text, std::move(text), {}};
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return data_error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error invalid_type_error(std::string_view unexpected, std::string_view expected) {
  return data_error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

// Whether a decimal text too large or too small for a double was large (not a tiny fraction).
bool overflows(std::string_view text) {
  int point = 0;  // decimal exponent of the first significant digit
  bool seen_significant = false;
  bool in_fraction = false;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!seen_significant) {
      if (c != '0') {
        seen_significant = true;
        if (in_fraction) --point;
      } else if (in_fraction) {
        --point;
      }
    } else if (!in_fraction) {
      ++point;
    }
  }
  if (!seen_significant) return false;
  long long exp = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) exp = std::min(exp * 10 + (text[i] - '0'), 1LL << 40);
    if (negative) exp = -exp;
  }
  return point + exp > 0;
}

}  // namespace

std::string Error::to_string() const {
  if (!position) return text;
  return fmt::format("{} at line {} column {}", text, position->line, position->column);
}

Reader::Reader(std::string_view text) : cur_(text.data()), end_(text.data() + text.size()) {
  input_done_ = true;
  if (!valid_utf8(text, utf8_state_) || utf8_state_ != 0) {
    input_failure_ = Error{Error::Kind::Encoding, std::string(kNotUtf8), {}};
  }
}

Reader::Reader(Input& input) : input_(&input), buffer_(kBufferSize) {
  cur_ = buffer_.data();
  end_ = cur_;
}

Result<void> Reader::refill() {
  if (input_failure_) return std::unexpected(*input_failure_);
  if (input_done_) return {};
  auto got = input_->read(std::span(buffer_));
  if (!got) {
    input_failure_ = Error{Error::Kind::Read, std::move(got.error()), {}};
    return std::unexpected(*input_failure_);
  }
  if (*got == 0) {
    input_done_ = true;
    if (utf8_state_ != 0) {
      input_failure_ = Error{Error::Kind::Encoding, std::string(kNotUtf8), {}};
      return std::unexpected(*input_failure_);
    }
    return {};
  }
  if (!valid_utf8(std::string_view(buffer_.data(), *got), utf8_state_)) {
    input_failure_ = Error{Error::Kind::Encoding, std::string(kNotUtf8), {}};
    return std::unexpected(*input_failure_);
  }
  cur_ = buffer_.data();
  end_ = cur_ + *got;
  return {};
}

Result<std::optional<char>> Reader::peek() {
  if (cur_ == end_) {
    if (auto r = refill(); !r) return std::unexpected(r.error());
    if (cur_ == end_) return std::optional<char>();
  }
  return std::optional<char>(*cur_);
}

char Reader::peek_or_nul() {
  return cur_ == end_ ? '\0' : *cur_;
}

void Reader::bump() {
  if (*cur_++ == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
}

Result<std::optional<char>> Reader::next() {
  auto c = peek();
  if (c && *c) bump();
  return c;
}

Result<std::optional<char>> Reader::peek_token() {
  for (;;) {
    while (cur_ != end_ && is_whitespace(*cur_)) bump();
    if (cur_ != end_) return std::optional<char>(*cur_);
    auto c = peek();
    if (!c || !*c) return c;
  }
}

Error Reader::error(Code code) const {
  return Error{Error::Kind::Text, std::string(code_text(static_cast<int>(code))), position()};
}

Error Reader::peek_error(Code code) const {
  Position at = position();
  if (cur_ != end_) {
    if (*cur_ == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return Error{Error::Kind::Text, std::string(code_text(static_cast<int>(code))), at};
}

Error Reader::fix_position(Error e) const {
  if (e.kind == Error::Kind::Text && !e.position) e.position = position();
  return e;
}

Error Reader::invalid_type(std::string_view expected) {
  // The offending value is read so that the text can show it.
  auto peeked = peek();
  if (!peeked) return peeked.error();
  const char c = peeked->value_or('\0');
  Error e;
  switch (c) {
    case 'n':
      bump();
      if (auto r = parse_ident("ull"); !r) return r.error();
      e = invalid_type_error("null", expected);
      break;
    case 't':
      bump();
      if (auto r = parse_ident("rue"); !r) return r.error();
      e = invalid_type_error("boolean `true`", expected);
      break;
    case 'f':
      bump();
      if (auto r = parse_ident("alse"); !r) return r.error();
      e = invalid_type_error("boolean `false`", expected);
      break;
    case '"': {
      bump();
      std::string prefix;
      StringSink sink{&prefix, kQuotedChars};
      if (auto r = parse_string(sink); !r) return r.error();
      std::string shown = "string " + quorvel_platform::debug_quoted(prefix);
      if (sink.cut) shown += kCutMark;
      e = invalid_type_error(shown, expected);
      break;
    }
    case '[':
      e = invalid_type_error("sequence", expected);
      break;
    case '{':
      e = invalid_type_error("map", expected);
      break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_error(Code::ExpectedSomeValue);
      if (c == '-') bump();
      auto n = parse_number(c != '-');
      if (!n) return n.error();
      switch (n->kind) {
        case Number::Kind::Unsigned:
          e = invalid_type_error(fmt::format("integer `{}`", n->u), expected);
          break;
        case Number::Kind::Signed:
          e = invalid_type_error(fmt::format("integer `{}`", n->i), expected);
          break;
        case Number::Kind::Float:
          e = invalid_type_error(fmt::format("floating point `{}`", format_float(n->f)), expected);
          break;
      }
    }
  }
  return fix_position(std::move(e));
}

Result<void> Reader::parse_ident(std::string_view rest) {
  for (const char want : rest) {
    auto c = next();
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::unexpected(error(Code::EofWhileParsingValue));
    if (**c != want) return std::unexpected(error(Code::ExpectedSomeIdent));
  }
  return {};
}

Result<Reader::Number> Reader::parse_number(bool positive) {
  auto first = next();
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected(error(Code::EofWhileParsingValue));
  const char c0 = **first;
  std::uint64_t significand = 0;
  std::string text;  // filled only once the number is not a plain integer
  if (c0 == '0') {
    if (auto p = peek(); !p) return std::unexpected(p.error());
    if (is_digit(peek_or_nul())) return std::unexpected(peek_error(Code::InvalidNumber));
  } else if (is_digit(c0)) {
    significand = static_cast<std::uint64_t>(c0 - '0');
    for (;;) {
      if (auto p = peek(); !p) return std::unexpected(p.error());
      const char c = peek_or_nul();
      if (!is_digit(c)) break;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        text = std::to_string(significand);
        break;
      }
      bump();
      significand = significand * 10 + digit;
    }
    if (!text.empty()) {
      // Past 64 bits the integer becomes a float, as the reader's texts show it.
      for (;;) {
        if (auto p = peek(); !p) return std::unexpected(p.error());
        const char c = peek_or_nul();
        if (!is_digit(c)) break;
        text.push_back(c);
        bump();
      }
    }
  } else {
    return std::unexpected(error(Code::InvalidNumber));
  }

  if (auto p = peek(); !p) return std::unexpected(p.error());
  char c = peek_or_nul();
  if (c != '.' && c != 'e' && c != 'E' && text.empty()) {
    if (positive) return Number{Number::Kind::Unsigned, significand, 0, 0};
    if (significand != 0 && significand <= (1ULL << 63)) {
      return Number{Number::Kind::Signed, 0,
                    significand == (1ULL << 63) ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(significand),
                    0};
    }
    return Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
  }
  if (text.empty()) text = std::to_string(significand);
  if (c == '.') {
    text.push_back('.');
    bump();
    bool any = false;
    for (;;) {
      if (auto p = peek(); !p) return std::unexpected(p.error());
      c = peek_or_nul();
      if (!is_digit(c)) break;
      text.push_back(c);
      bump();
      any = true;
    }
    if (!any) {
      return std::unexpected(
          peek_error(at_end() ? Code::EofWhileParsingValue : Code::InvalidNumber));
    }
  }
  if (c == 'e' || c == 'E') {
    text.push_back('e');
    bump();
    if (auto p = peek(); !p) return std::unexpected(p.error());
    c = peek_or_nul();
    if (c == '+' || c == '-') {
      text.push_back(c);
      bump();
    }
    auto d = next();
    if (!d) return std::unexpected(d.error());
    if (!*d) return std::unexpected(error(Code::EofWhileParsingValue));
    if (!is_digit(**d)) return std::unexpected(error(Code::InvalidNumber));
    text.push_back(**d);
    for (;;) {
      if (auto p = peek(); !p) return std::unexpected(p.error());
      c = peek_or_nul();
      if (!is_digit(c)) break;
      text.push_back(c);
      bump();
    }
  }
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(text)) return std::unexpected(error(Code::NumberOutOfRange));
    value = 0;
  }
  return Number{Number::Kind::Float, 0, 0, positive ? value : -value};
}

Result<std::uint16_t> Reader::parse_hex4() {
  int value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    auto c = next();
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::unexpected(error(Code::EofWhileParsingString));
    const int h = hex_value(**c);
    if (h < 0) valid = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  if (!valid) return std::unexpected(error(Code::InvalidEscape));
  return static_cast<std::uint16_t>(value);
}

Result<void> Reader::parse_escape(StringSink& sink) {
  auto c = next();
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(error(Code::EofWhileParsingString));
  char unescaped = '\0';
  switch (**c) {
    case '"':
    case '\\':
    case '/':
      unescaped = **c;
      break;
    case 'b':
      unescaped = '\b';
      break;
    case 'f':
      unescaped = '\f';
      break;
    case 'n':
      unescaped = '\n';
      break;
    case 'r':
      unescaped = '\r';
      break;
    case 't':
      unescaped = '\t';
      break;
    case 'u':
      break;
    default:
      return std::unexpected(error(Code::InvalidEscape));
  }
  if (**c != 'u') {
    sink.append(&unescaped, &unescaped + 1);
    return {};
  }
  char utf8[4];
  auto n = parse_hex4();
  if (!n) return std::unexpected(n.error());
  if (*n >= 0xDC00 && *n <= 0xDFFF) {
    return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
  }
  if (*n < 0xD800 || *n > 0xDBFF) {
    sink.append(utf8, utf8 + encode_utf8(*n, utf8));
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char want : {'\\', 'u'}) {
    auto p = peek();
    if (!p) return std::unexpected(p.error());
    if (!*p) return std::unexpected(error(Code::EofWhileParsingString));
    bump();
    if (**p != want) return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
  }
  auto n2 = parse_hex4();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
    return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
  }
  const std::uint32_t cp =
      ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
  sink.append(utf8, utf8 + encode_utf8(cp, utf8));
  return {};
}

Result<std::string> Reader::parse_string() {
  std::string out;
  StringSink sink{&out};
  if (auto r = parse_string(sink); !r) return std::unexpected(r.error());
  return out;
}

Result<void> Reader::parse_string(StringSink& sink) {
  for (;;) {
    // Plain characters in bulk; none of them is a line break.
    const char* run = cur_;
    while (cur_ != end_ && *cur_ != '"' && *cur_ != '\\' &&
           static_cast<unsigned char>(*cur_) >= 0x20) {
      ++cur_;
    }
    sink.append(run, cur_);
    column_ += static_cast<std::size_t>(cur_ - run);
    auto c = peek();
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::unexpected(error(Code::EofWhileParsingString));
    if (**c == '"') {
      bump();
      return {};
    }
    if (**c == '\\') {
      bump();
      if (auto r = parse_escape(sink); !r) return r;
    } else if (static_cast<unsigned char>(**c) < 0x20) {
      bump();
      return std::unexpected(error(Code::ControlCharacterWhileParsingString));
    }
  }
}

Result<void> Reader::parse_colon() {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
  if (**c != ':') return std::unexpected(peek_error(Code::ExpectedColon));
  bump();
  return {};
}

Result<bool> Reader::next_element(bool& first) {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    bump();
    c = peek_token();
    if (!c) return std::unexpected(c.error());
  } else if (*c) {
    if (!first) return std::unexpected(peek_error(Code::ExpectedListCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(Code::EofWhileParsingList));
  }
  if (*c == ']') return std::unexpected(peek_error(Code::TrailingComma));
  if (!*c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  return true;
}

Result<std::optional<Reader::Key>> Reader::next_key(bool& first) {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (*c == '}') return std::optional<Key>();
  if (*c == ',' && !first) {
    bump();
    c = peek_token();
    if (!c) return std::unexpected(c.error());
  } else if (*c) {
    if (!first) return std::unexpected(peek_error(Code::ExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(peek_error(Code::EofWhileParsingObject));
  }
  if (*c == '"') {
    bump();
    Key key;
    StringSink sink{&key.text, kKeyChars};
    if (auto r = parse_string(sink); !r) return std::unexpected(r.error());
    key.cut = sink.cut;
    return std::optional<Key>(std::move(key));
  }
  if (*c == '}') return std::unexpected(peek_error(Code::TrailingComma));
  if (*c) return std::unexpected(peek_error(Code::KeyMustBeAString));
  return std::unexpected(peek_error(Code::EofWhileParsingValue));
}

Result<void> Reader::end_sequence() {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (*c == ']') {
    bump();
    return {};
  }
  if (*c == ',') {
    bump();
    auto after = peek_token();
    if (!after) return std::unexpected(after.error());
    return std::unexpected(
        peek_error(*after == ']' ? Code::TrailingComma : Code::TrailingCharacters));
  }
  if (*c) return std::unexpected(peek_error(Code::ExpectedListCommaOrEnd));
  return std::unexpected(peek_error(Code::EofWhileParsingList));
}

Result<void> Reader::end_object() {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (*c == '}') {
    bump();
    return {};
  }
  if (*c == ',') return std::unexpected(peek_error(Code::TrailingComma));
  if (*c) return std::unexpected(peek_error(Code::TrailingCharacters));
  return std::unexpected(peek_error(Code::EofWhileParsingObject));
}

Result<void> Reader::read_document(const std::function<Result<void>()>& root) {
  if (input_failure_) return std::unexpected(*input_failure_);
  auto r = root();
  if (r) {
    auto c = peek_token();
    if (!c) return std::unexpected(c.error());
    if (*c) r = std::unexpected(peek_error(Code::TrailingCharacters));
  }
  if (!r && r.error().kind == Error::Kind::Text) {
    if (auto rest = drain_after_error(); !rest) return rest;
  }
  return r;
}

Result<void> Reader::drain_after_error() {
  // A document that is not UTF-8 is reported as such wherever the bad byte lies.
  while (!input_done_ && !input_failure_) {
    cur_ = end_;
    (void)refill();
  }
  if (input_failure_) return std::unexpected(*input_failure_);
  return {};
}

Result<void> Reader::read_struct(const StructForm& form,
                                 const std::function<Result<void>(std::size_t)>& field) {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  Result<void> value;
  if (*c == '[' || *c == '{') {
    const bool array = *c == '[';
    bump();
    value = array ? struct_from_array(form, field) : struct_from_object(form, field);
    // The closing bracket is taken even after a failure: it places the error's position.
    auto end = array ? end_sequence() : end_object();
    if (value && !end) value = end;
  } else {
    value = std::unexpected(invalid_type(fmt::format("struct {}", form.name)));
  }
  if (!value) return std::unexpected(fix_position(std::move(value.error())));
  return value;
}

Result<void> Reader::struct_from_array(const StructForm& form,
                                       const std::function<Result<void>(std::size_t)>& field) {
  bool first = true;
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    auto more = next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      if (form.fields[i].presence == Presence::Defaulted) continue;
      return std::unexpected(
          data_error(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                 form.name, form.fields.size())));
    }
    if (auto r = field(i); !r) return r;
  }
  return {};
}

Result<void> Reader::struct_from_object(const StructForm& form,
                                        const std::function<Result<void>(std::size_t)>& field) {
  std::vector<bool> seen(form.fields.size(), false);
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const auto it = std::find_if(form.fields.begin(), form.fields.end(), [&](const Field& f) {
      return !(*key)->cut && f.name == (*key)->text;
    });
    if (it == form.fields.end()) {
      if (auto r = parse_colon(); !r) return r;
      if (auto r = skip_value(); !r) return r;
      continue;
    }
    const auto i = static_cast<std::size_t>(it - form.fields.begin());
    if (seen[i]) return std::unexpected(data_error(fmt::format("duplicate field `{}`", it->name)));
    if (auto r = parse_colon(); !r) return r;
    if (auto r = field(i); !r) return r;
    seen[i] = true;
  }
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    if (!seen[i] && form.fields[i].presence == Presence::Required) {
      return std::unexpected(data_error(fmt::format("missing field `{}`", form.fields[i].name)));
    }
  }
  return {};
}

Result<std::uint64_t> Reader::read_unsigned_up_to(std::uint64_t max, std::string_view expected) {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  const char first = **c;
  // Plain small integers take the short road; everything else the full number syntax.
  if (first >= '1' && first <= '9') {
    std::uint64_t v = static_cast<std::uint64_t>(first - '0');
    const char* p = cur_ + 1;
    while (p != end_ && is_digit(*p) && p - cur_ < 18)
      v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
    if (p != end_ && !is_digit(*p) && *p != '.' && *p != 'e' && *p != 'E' && v <= max) {
      column_ += static_cast<std::size_t>(p - cur_);
      cur_ = p;
      return v;
    }
  }
  if (first != '-' && !is_digit(first)) {
    return std::unexpected(invalid_type(expected));
  }
  if (first == '-') bump();
  auto n = parse_number(first != '-');
  if (!n) return std::unexpected(n.error());
  Error e;
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= max) return n->u;
      e = invalid_value(fmt::format("integer `{}`", n->u), expected);
      break;
    case Number::Kind::Signed:
      e = invalid_value(fmt::format("integer `{}`", n->i), expected);
      break;
    case Number::Kind::Float:
      e = invalid_type_error(fmt::format("floating point `{}`", format_float(n->f)), expected);
      break;
  }
  return std::unexpected(fix_position(std::move(e)));
}

Result<bool> Reader::read_bool() {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (**c == 't' || **c == 'f') {
    const bool value = **c == 't';
    bump();
    if (auto r = parse_ident(value ? "rue" : "alse"); !r) return std::unexpected(r.error());
    return value;
  }
  return std::unexpected(invalid_type("a boolean"));
}

Result<std::string> Reader::read_string() {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (**c == '"') {
    bump();
    return parse_string();
  }
  return std::unexpected(invalid_type("a string"));
}

Result<void> Reader::read_optional(const std::function<Result<void>()>& some) {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (*c == 'n') {
    bump();
    return parse_ident("ull");
  }
  return some();
}

Result<void> Reader::read_sequence(const std::function<Result<void>()>& element) {
  auto c = peek_token();
  if (!c) return std::unexpected(c.error());
  if (!*c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
  if (**c != '[') return std::unexpected(invalid_type("a sequence"));
  bump();
  Result<void> value;
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) {
      value = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    if (value = element(); !value) break;
  }
  auto end = end_sequence();
  if (value && !end) value = end;
  if (!value) return std::unexpected(fix_position(std::move(value.error())));
  return value;
}

Result<std::vector<std::uint8_t>> Reader::read_bytes() {
  std::vector<std::uint8_t> bytes;
  auto r = read_sequence([&]() -> Result<void> {
    auto b = read_unsigned<std::uint8_t>();
    if (!b) return std::unexpected(b.error());
    bytes.push_back(*b);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  bytes.shrink_to_fit();
  return bytes;
}

Result<void> Reader::skip_scalar(char c) {
  switch (c) {
    case 'n':
      bump();
      return parse_ident("ull");
    case 't':
      bump();
      return parse_ident("rue");
    case 'f':
      bump();
      return parse_ident("alse");
    case '"': {
      bump();
      StringSink nowhere;
      return parse_string(nowhere);
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return std::unexpected(peek_error(Code::ExpectedSomeValue));
  // A skipped number is checked for its form only, never for its range.
  if (c == '-') bump();
  auto d = next();
  if (!d) return std::unexpected(d.error());
  const char first = d->value_or('\0');
  auto digits = [&]() -> Result<bool> {
    bool any = false;
    for (;;) {
      if (auto p = peek(); !p) return std::unexpected(p.error());
      if (!is_digit(peek_or_nul())) return any;
      bump();
      any = true;
    }
  };
  if (first == '0') {
    if (auto p = peek(); !p) return std::unexpected(p.error());
    if (is_digit(peek_or_nul())) return std::unexpected(peek_error(Code::InvalidNumber));
  } else if (is_digit(first)) {
    if (auto r = digits(); !r) return std::unexpected(r.error());
  } else {
    return std::unexpected(error(Code::InvalidNumber));
  }
  if (auto p = peek(); !p) return std::unexpected(p.error());
  if (peek_or_nul() == '.') {
    bump();
    auto any = digits();
    if (!any) return std::unexpected(any.error());
    if (!*any) return std::unexpected(peek_error(Code::InvalidNumber));
  }
  if (peek_or_nul() == 'e' || peek_or_nul() == 'E') {
    bump();
    if (auto p = peek(); !p) return std::unexpected(p.error());
    if (peek_or_nul() == '+' || peek_or_nul() == '-') bump();
    auto e = next();
    if (!e) return std::unexpected(e.error());
    if (!is_digit(e->value_or('\0'))) return std::unexpected(error(Code::InvalidNumber));
    if (auto r = digits(); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<void> Reader::skip_value() {
  // Iterative, so that deep nesting in a skipped value cannot exhaust the stack.
  std::vector<char> open;
  for (;;) {
    auto c = peek_token();
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
    char frame = '\0';
    bool accept_comma = true;
    if (**c == '[' || **c == '{') {
      frame = **c;
      accept_comma = false;
      bump();
      open.push_back(frame);
    } else {
      if (auto r = skip_scalar(**c); !r) return r;
      if (open.empty()) return {};
      frame = open.back();
    }
    // Close finished containers until one wants another member.
    for (;;) {
      auto t = peek_token();
      if (!t) return std::unexpected(t.error());
      if (!*t) {
        return std::unexpected(
            peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject));
      }
      if (**t == ',' && accept_comma) {
        bump();
        break;
      }
      if ((**t == ']' && frame == '[') || (**t == '}' && frame == '{')) {
        bump();
        open.pop_back();
        if (open.empty()) return {};
        frame = open.back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return std::unexpected(peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd
                                                       : Code::ExpectedObjectCommaOrEnd));
      }
      break;
    }
    if (frame == '{') {
      auto k = peek_token();
      if (!k) return std::unexpected(k.error());
      if (!*k) return std::unexpected(peek_error(Code::EofWhileParsingObject));
      if (**k != '"') return std::unexpected(peek_error(Code::KeyMustBeAString));
      bump();
      StringSink nowhere;
      if (auto r = parse_string(nowhere); !r) return r;
      if (auto r = parse_colon(); !r) return r;
    }
  }
}

}  // namespace quorvel_json
