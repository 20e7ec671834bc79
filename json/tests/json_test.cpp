/*
 * Tests the reader and the writer through their public calls. Each text in a table of gateway
 * configurations is read three times: from memory, and through Trickle in pieces of 1 and of 7
 * bytes. All three reads must give the same outcome text, including the line and column of any
 * error, and the same Config when they succeed. Further tests cover decoding in both struct forms,
 * huge strings, read failures, byte arrays and unsigned limits. The writer tests cover its two
 * layouts, reading its output back, handing output out in pieces, and a failure that sticks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel_json/json.hpp"

namespace json = quorvel_json;

namespace {

// A record shaped like the service's gateway configuration, read the way its reader will.
struct Config {
  std::string role;
  std::optional<std::uint8_t> bus;
  std::optional<std::uint8_t> address;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::optional<std::string> log_dir;
  std::optional<std::string> session_path;
  bool no_persist = false;

  // The defaulted comparison lets a piecewise read be checked against the read from memory, field
  // by field.
  friend bool operator==(const Config&, const Config&) = default;
};

// This order gives the index that read_config switches on and the element order of the array form.
// In an object only the Required fields must appear, as the minimal case shows. Arrays here may
// end after remote_port, and shorter ones fail, quoting all 8 fields.
constexpr json::Field kConfigFields[] = {
    {"role", json::Presence::Required},          {"bus", json::Presence::Optional},
    {"address", json::Presence::Optional},       {"local_port", json::Presence::Required},
    {"remote_port", json::Presence::Required},   {"log_dir", json::Presence::Defaulted},
    {"session_path", json::Presence::Defaulted}, {"no_persist", json::Presence::Defaulted}};
constexpr json::StructForm kConfig{"GatewayConfig", kConfigFields};

json::Result<void> read_config(json::Reader& in, Config& c) {
  // field indexes kConfigFields, so the cases must follow that order. Case 7, no_persist, is the
  // default branch.
  return in.read_struct(kConfig, [&](std::size_t field) -> json::Result<void> {
    // read_optional turns null into an absent value, so "bus":null reads. no_persist has no such
    // wrapper, so null there is a type error.
    auto opt_u8 = [&](std::optional<std::uint8_t>& into) {
      return in.read_optional([&] { return json::assign(in.read_unsigned<std::uint8_t>(), into); });
    };
    auto opt_string = [&](std::optional<std::string>& into) {
      return in.read_optional([&] { return json::assign(in.read_string(), into); });
    };
    switch (field) {
      case 0:
        return json::assign(in.read_string(), c.role);
      case 1:
        return opt_u8(c.bus);
      case 2:
        return opt_u8(c.address);
      case 3:
        return json::assign(in.read_unsigned<std::uint16_t>(), c.local_port);
      case 4:
        return json::assign(in.read_unsigned<std::uint16_t>(), c.remote_port);
      case 5:
        return opt_string(c.log_dir);
      case 6:
        return opt_string(c.session_path);
      default:
        return json::assign(in.read_bool(), c.no_persist);
    }
  });
}

// Hands out the text a few bytes at a time, so that every token can straddle two reads.
class Trickle final : public json::Input {
 public:
  Trickle(std::string_view text, std::size_t step) : text_(text), step_(step) {}
  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    // Once the text is used up, n is 0, so each later read returns 0. The minimum with into.size()
    // keeps the copy within the reader's buffer.
    const std::size_t n = std::min({step_, into.size(), text_.size() - at_});
    text_.copy(into.data(), n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// The outcome as text: the error's display text, or "ok".
std::string outcome(json::Reader& in, Config& c) {
  // read_document also fails on anything but whitespace after the value, as the trailing case
  // shows.
  auto r = in.read_document([&] { return read_config(in, c); });
  return r ? "ok" : r.error().to_string();
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string expected;
};

class ConfigTexts : public testing::TestWithParam<ReadCase> {};

TEST_P(ConfigTexts, SameTextFromMemoryAndFromPieces) {
  const ReadCase& c = GetParam();
  Config whole;
  json::Reader from_memory(c.text);
  EXPECT_EQ(outcome(from_memory, whole), c.expected);
  // A step of 1 splits every token and escape across reads, and 7 cuts them at other places.
  for (const std::size_t step : {1, 7}) {
    Trickle input(c.text, step);
    json::Reader from_pieces(input);
    Config pieces;
    EXPECT_EQ(outcome(from_pieces, pieces), c.expected) << "pieces of " << step;
    if (c.expected == "ok") {
      EXPECT_EQ(pieces, whole);
    }
  }
}

// The three Required members without braces, 41 characters long, so cases can wrap or extend them.
// Wrapped in braces, the closing brace is at column 43.
const std::string kMin = R"("role":"a","local_port":1,"remote_port":2)";
// 26 characters that open a string where local_port expects a number. The closing quote therefore
// lands at column 26 + length + 1, which is 91 for k64.
const std::string kPortIs = R"({"role":"a","local_port":")";
// Type errors quote a string up to 64 characters, counting a multibyte character or an escape as
// one, and add ... when it is longer. With 63 x followed by two é, one é is kept. The string is
// still read to its end, so a bad escape past the cut is reported at its own column (26 + 128 + 2
// = 156).
const std::string k64 = std::string(64, 'x');

// Columns count the bytes taken from the current line, so an error points at the last byte read.
// It is 0 when nothing was read. It is 45 for the x in the trailing case, since the braced kMin is
// 43 characters and a space follows. A missing field is reported at the object's closing brace. A
// duplicate is reported after its key and any spaces before the colon (18, and 20 with two
// spaces). The expected texts treat -0 and integers past 64 bits as floating point.
INSTANTIATE_TEST_SUITE_P(
    Reader, ConfigTexts,
    testing::Values(
        ReadCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ReadCase{"blank", "  \n  ", "EOF while parsing a value at line 2 column 2"},
        ReadCase{"bom", "\xEF\xBB\xBF{" + kMin + "}", "expected value at line 1 column 1"},
        ReadCase{"minimal", "{" + kMin + "}", "ok"},
        ReadCase{"trailing", "{" + kMin + "} x", "trailing characters at line 1 column 45"},
        ReadCase{"trailing whitespace", "{" + kMin + "}\r\n\t ", "ok"},
        ReadCase{"missing role", R"({"local_port":1})", "missing field `role` at line 1 column 16"},
        ReadCase{"first missing only", R"({"bus":1})", "missing field `role` at line 1 column 9"},
        ReadCase{"missing port", R"({"role":"a","local_port":1})",
                 "missing field `remote_port` at line 1 column 27"},
        ReadCase{"duplicate", R"({"role":"a","role":"b"})",
                 "duplicate field `role` at line 1 column 18"},
        ReadCase{"duplicate before spaces", "{\"role\":\"a\",\"role\"  :\"b\"}",
                 "duplicate field `role` at line 1 column 20"},
        ReadCase{"u16 range", R"({"role":"a","local_port":70000})",
                 "invalid value: integer `70000`, expected u16 at line 1 column 30"},
        ReadCase{"u8 range", R"({"role":"a","bus":300})",
                 "invalid value: integer `300`, expected u8 at line 1 column 21"},
        ReadCase{"negative", R"({"role":"a","local_port":-1})",
                 "invalid value: integer `-1`, expected u16 at line 1 column 27"},
        ReadCase{"minus zero", R"({"role":"a","local_port":-0})",
                 "invalid type: floating point `-0.0`, expected u16 at line 1 column 27"},
        ReadCase{"fraction", R"({"role":"a","local_port":7800.0})",
                 "invalid type: floating point `7800.0`, expected u16 at line 1 column 31"},
        ReadCase{"exponent", R"({"role":"a","local_port":1.5e-7})",
                 "invalid type: floating point `1.5e-7`, expected u16 at line 1 column 31"},
        ReadCase{"beyond 64 bits", R"({"role":"a","local_port":18446744073709551616})",
                 "invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 "
                 "column 45"},
        ReadCase{"out of range", R"({"role":"a","local_port":1e400})",
                 "number out of range at line 1 column 30"},
        ReadCase{"leading zero", R"({"role":"a","local_port":01})",
                 "invalid number at line 1 column 27"},
        ReadCase{"bare point", R"({"role":"a","local_port":1.})",
                 "invalid number at line 1 column 28"},
        ReadCase{"number as string", R"({"role":"a","local_port":"7800"})",
                 "invalid type: string \"7800\", expected u16 at line 1 column 31"},
        ReadCase{"string of 64 characters quoted whole", kPortIs + k64 + "\"}",
                 "invalid type: string \"" + k64 + "\", expected u16 at line 1 column 91"},
        ReadCase{"longer string quoted up to 64 characters", kPortIs + k64 + "y\"}",
                 "invalid type: string \"" + k64 + "\"..., expected u16 at line 1 column 92"},
        ReadCase{"cut between whole characters",
                 kPortIs + std::string(63, 'x') + "\xC3\xA9\xC3\xA9\"}",
                 "invalid type: string \"" + std::string(63, 'x') +
                     "\xC3\xA9\"..., expected u16 at line 1 column 94"},
        ReadCase{"an escape is one character", kPortIs + std::string(63, 'x') + "\\n\\u00e9\"}",
                 "invalid type: string \"" + std::string(63, 'x') +
                     "\\n\"..., expected u16 at line 1 column 98"},
        ReadCase{"a cut string is still read to its end", kPortIs + k64 + k64 + "\\q\"}",
                 "invalid escape at line 1 column 156"},
        ReadCase{"long keys skipped", "{" + kMin + ",\"" + k64 + k64 + "\":1}", "ok"},
        ReadCase{"null flag", R"({"role":"a","no_persist":null})",
                 "invalid type: null, expected a boolean at line 1 column 29"},
        ReadCase{"null is absent", "{" + kMin + R"(,"log_dir":null,"bus":null})", "ok"},
        ReadCase{"single backslash", R"({"role":"C:\logs"})", "invalid escape at line 1 column 13"},
        ReadCase{"control character", "{\"role\":\"a\tb\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                 "column 11"},
        ReadCase{"unpaired leading surrogate", R"({"role":"\ud800x"})",
                 "unexpected end of hex escape at line 1 column 16"},
        ReadCase{"lone trailing surrogate", R"({"role":"\udc00"})",
                 "lone leading surrogate in hex escape at line 1 column 15"},
        ReadCase{"short hex escape", R"({"role":"\u12)",
                 "EOF while parsing a string at line 1 column 13"},
        ReadCase{"bad hex escape", R"({"role":"\u12g4"})", "invalid escape at line 1 column 15"},
        ReadCase{"misspelt true", R"({"role":tru})", "expected ident at line 1 column 12"},
        ReadCase{"wrong kind", "5",
                 "invalid type: integer `5`, expected struct GatewayConfig at "
                 "line 1 column 1"},
        ReadCase{"string root", R"("x")",
                 "invalid type: string \"x\", expected struct "
                 "GatewayConfig at line 1 column 3"},
        ReadCase{"wrong kind on line 2", "{\n  \"role\": 5\n}",
                 "invalid type: integer `5`, expected a string at line 2 column 11"},
        ReadCase{"array form", R"(["a",null,7,1,2])", "ok"},
        ReadCase{"array too short", R"(["a",null,null,1])",
                 "invalid length 4, expected struct GatewayConfig with 8 elements at line 1 "
                 "column 17"},
        ReadCase{"array too long", R"(["a",null,null,1,2,null,null,false,0])",
                 "trailing characters at line 1 column 36"},
        ReadCase{"array trailing comma", R"(["a",null,null,1,2,])",
                 "trailing comma at line 1 column 20"},
        ReadCase{"object trailing comma", R"({"role":"a",})", "trailing comma at line 1 column 13"},
        ReadCase{"no colon", R"({"role" "a"})", "expected `:` at line 1 column 9"},
        ReadCase{"no comma", R"({"role":"a" "x"})", "expected `,` or `}` at line 1 column 13"},
        ReadCase{"no list comma", R"(["a" null])", "expected `,` or `]` at line 1 column 6"},
        ReadCase{"key not string", R"({1:2})", "key must be a string at line 1 column 2"},
        ReadCase{"eof in string", R"({"role":"a)",
                 "EOF while parsing a string at line 1 column 10"},
        ReadCase{"eof in object", R"({"role":"a")",
                 "EOF while parsing an object at line 1 column 11"},
        ReadCase{"eof in list", "[", "EOF while parsing a list at line 1 column 1"},
        ReadCase{"eof before value", R"({"role":)", "EOF while parsing a value at line 1 column 8"},
        ReadCase{"unknown keys skipped",
                 "{" + kMin + R"(,"note":{"k":[1,-2.5e3,{"z":null}],"t":true,"s":"\"\u00e9"}})",
                 "ok"},
        ReadCase{"skipped value checked", R"({"x":[1,],"role":"a"})",
                 "expected value at line 1 column 9"},
        ReadCase{"skipped number checked", R"({"x":1.,"role":"a"})",
                 "invalid number at line 1 column 8"},
        ReadCase{"not utf8 wins", "{\"role\":5,\"x\":\"\xFF\"}",
                 "stream did not contain valid UTF-8"},
        ReadCase{"truncated utf8", "{" + kMin + ",\"x\":\"\xC3",
                 "stream did not contain valid UTF-8"}),
    [](const testing::TestParamInfo<ReadCase>& info) {
      // Parameter names may hold only letters, digits and underscores, so every other character
      // becomes '_'. The cast keeps std::isalnum defined for bytes above 0x7F.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(Reader, DecodesValuesInBothForms) {
  Config object;
  json::Reader a(
      R"({ "no_persist" : true, "role" : "r\u00e9\ud83d\ude00\/\"", "bus": 255, "address": 0,)"
      R"( "local_port": 65535, "remote_port": 7801, "log_dir": "C:\\logs", "extra": []})");
  ASSERT_EQ(outcome(a, object), "ok");
  EXPECT_EQ(object.role, "r\xC3\xA9\xF0\x9F\x98\x80/\"");
  EXPECT_EQ(object.bus, std::optional<std::uint8_t>(255));
  EXPECT_EQ(object.address, std::optional<std::uint8_t>(0));
  EXPECT_EQ(object.local_port, 65535);
  EXPECT_EQ(object.remote_port, 7801);
  EXPECT_EQ(object.log_dir, std::optional<std::string>("C:\\logs"));
  EXPECT_FALSE(object.session_path);
  EXPECT_TRUE(object.no_persist);

  Config array;
  // Seven elements: no_persist is left off and stays false, and null in the Optional address gives
  // nullopt.
  json::Reader b(R"(["initiator", 3, null, 7800, 7801, null, "s.json"])");
  ASSERT_EQ(outcome(b, array), "ok");
  EXPECT_EQ(array,
            (Config{"initiator", 3, std::nullopt, 7800, 7801, std::nullopt, "s.json", false}));
}

TEST(Reader, AHugeStringCostsItsErrorTextOnlyAPrefix) {
  // 10 MB of string where a port belongs, read whole and in the reader's own pieces.
  const std::string text = kPortIs + std::string(10'000'000, 'x') + "\"}";
  // The column is the closing quote, one before the final brace, and the message holds only the
  // first 64 characters.
  const std::string expected = "invalid type: string \"" + k64 +
                               "\"..., expected u16 at line 1 column " +
                               std::to_string(text.size() - 1);
  Config c;
  json::Reader whole(text);
  EXPECT_EQ(outcome(whole, c), expected);
  // With a step of the whole size, each read fills whatever buffer the reader offers.
  Trickle input(text, text.size());
  json::Reader pieces(input);
  EXPECT_EQ(outcome(pieces, c), expected);
}

TEST(Reader, ReportsAFailedReadWithoutPosition) {
  struct Broken final : json::Input {
    int calls = 0;
    std::expected<std::size_t, std::string> read(std::span<char> into) override {
      // The first read gives one byte and every later one fails, so the failure comes inside the
      // object. The error keeps Kind::Read, and its text is the device message alone, with no line
      // or column.
      if (calls++ > 0) return std::unexpected(std::string("device gone"));
      into[0] = '{';
      return 1;
    }
  } input;
  json::Reader in(input);
  Config c;
  auto r = in.read_document([&] { return read_config(in, c); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, json::Error::Kind::Read);
  EXPECT_EQ(r.error().to_string(), "device gone");
}

TEST(Reader, BytesAndUnsignedLimits) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"[0, 255, 7]", "ok"},
      {"[]", "ok"},
      {"[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[1,\n-3]", "invalid value: integer `-3`, expected u8 at line 2 column 2"},
      {"\"ab\"", "invalid type: string \"ab\", expected a sequence at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[[1]]", "invalid type: sequence, expected u8 at line 1 column 1"},
      {"[true]", "invalid type: boolean `true`, expected u8 at line 1 column 5"},
  };
  for (const Case& c : cases) {
    json::Reader in(c.text);
    std::vector<std::uint8_t> bytes;
    auto r = in.read_document([&] { return json::assign(in.read_bytes(), bytes); });
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.expected) << c.text;
  }
  json::Reader in("[0, 255, 7]");
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(in.read_document([&] { return json::assign(in.read_bytes(), bytes); }));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 255, 7}));

  // 4294967295 is 2^32 - 1, the largest uint32_t, so one more must fail.
  for (const auto& [text, ok] : {std::pair{"4294967295", true}, std::pair{"4294967296", false}}) {
    json::Reader u32(text);
    std::uint32_t v = 0;
    auto r = u32.read_document([&] { return json::assign(u32.read_unsigned<std::uint32_t>(), v); });
    EXPECT_EQ(r.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(v, 4294967295u);
    }
  }
}

class Collect final : public json::Output {
 public:
  // A failed write stores nothing, so text holds exactly the bytes that were accepted.
  std::expected<void, std::string> write(std::span<const char> bytes) override {
    if (fail) return std::unexpected(std::string("disk full"));
    text.append(bytes.data(), bytes.size());
    return {};
  }
  std::string text;
  bool fail = false;
};

void write_sample(json::Writer& w) {
  w.begin_object();
  w.key("name").string("a\"b\\c\n\x01\xC3\xA9");
  w.key("n").number(18446744073709551615ULL);
  w.key("flags").begin_array().boolean(true).boolean(false).null().end_array();
  w.key("empty").begin_array().end_array();
  w.key("none").begin_object().end_object();
  // 0, 10 and 255 cover texts of one, two and three digits.
  w.key("bytes").bytes(std::vector<std::uint8_t>{0, 10, 255});
  w.key("nested").begin_array().begin_object().key("k").number(1).end_object().end_array();
  w.end_object();
}

TEST(Writer, CompactAndPrettyLayouts) {
  Collect compact;
  json::Writer c(compact, json::Writer::Style::Compact);
  write_sample(c);
  ASSERT_TRUE(c.finish());
  EXPECT_EQ(compact.text,
            R"({"name":"a\"b\\c\n\u0001)"
            "\xC3\xA9"
            R"(","n":18446744073709551615,"flags":[true,false,null],"empty":[],"none":{},)"
            R"("bytes":[0,10,255],"nested":[{"k":1}]})");

  Collect pretty;
  json::Writer p(pretty, json::Writer::Style::Pretty);
  write_sample(p);
  ASSERT_TRUE(p.finish());
  // Members and elements each take their own line with two spaces per depth, while empty
  // containers stay on one line.
  EXPECT_EQ(pretty.text,
            "{\n"
            "  \"name\": \"a\\\"b\\\\c\\n\\u0001\xC3\xA9\",\n"
            "  \"n\": 18446744073709551615,\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"bytes\": [\n"
            "    0,\n"
            "    10,\n"
            "    255\n"
            "  ],\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"k\": 1\n"
            "    }\n"
            "  ]\n"
            "}");

  // What the writer writes, the reader reads back.
  json::Reader back(pretty.text);
  std::string name;
  // The only field read is name, and every other key is skipped, so the pretty text reads back to
  // the original string with its escapes undone.
  constexpr json::Field kFields[] = {{"name", json::Presence::Required}};
  ASSERT_TRUE(back.read_document([&] {
    return back.read_struct({"Sample", kFields},
                            [&](std::size_t) { return json::assign(back.read_string(), name); });
  }));
  EXPECT_EQ(name, "a\"b\\c\n\x01\xC3\xA9");
}

TEST(Writer, LargeOutputGoesOutInPiecesAndAFailureSticks) {
  // 200000 elements of "7," come to about 400 KB, well past the 64 KiB at which the writer hands
  // out its buffer, so output arrives before finish.
  const std::vector<std::uint8_t> data(200000, 7);
  Collect out;
  json::Writer w(out, json::Writer::Style::Compact);
  w.bytes(data);
  EXPECT_GT(out.text.size(), 0u) << "nothing handed out before finish";
  ASSERT_TRUE(w.finish());
  // [ plus 200000 digits, 199999 commas and ] gives 2 × 200000 + 1.
  EXPECT_EQ(out.text.size(), 2 * data.size() + 1);

  Collect failing;
  json::Writer f(failing, json::Writer::Style::Compact);
  // The first bytes call fails at its first write. The second call meets a working output, yet
  // nothing reaches it, because the writer keeps the first failure and drops every later buffer.
  failing.fail = true;
  f.bytes(data);
  failing.fail = false;
  f.bytes(data);
  auto r = f.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
  EXPECT_TRUE(failing.text.empty()) << "written after a failure";
}

}  // namespace
