/*
 * Tests the service configuration. parse_config is checked on JSON text in object and array forms,
 * including its error texts and positions, and config_text on the layout it writes. load_config
 * reads config.json from the data folder under a temporary root, with its size limit and the
 * gateway check after parsing. save_config writes and validates, and engine_options and
 * service_log_path fill in the log folder and the snapshot file the engine gets. with_gateway,
 * service and gateway build the documents and the expected values.
 */
#include "quorvel_service/config.hpp"

#include <gtest/gtest.h>

#include "service_test_support.hpp"

namespace {

using quorvel_api::GatewayConfig;
using quorvel_service::ServiceConfig;
using namespace service_test;

// A gateway part that loads, for documents that are about something else.
constexpr std::string_view kMinimalGateway = R"({"role": "a", "local_port": 1, "remote_port": 2})";

// For example, with_gateway(R"({"gateway": )", "}") gives a complete document whose gateway is
// role a with ports 1 and 2.
std::string with_gateway(std::string_view before, std::string_view after = "") {
  return fmt::format("{}{}{}", before, kMinimalGateway, after);
}

// log_dir stays absent unless given, matching a document without a top-level log_dir.
ServiceConfig service(GatewayConfig gateway, std::optional<std::string> log_dir = std::nullopt) {
  return ServiceConfig{std::move(gateway), std::move(log_dir)};
}

GatewayConfig gateway(std::string role, std::uint16_t local, std::uint16_t remote) {
  GatewayConfig g;
  g.role = std::move(role);
  g.local_port = local;
  g.remote_port = remote;
  return g;
}

// Errors read "<message> at line L column C", where C is the column of the last character
// consumed. In the bus case, 12 characters up to the inner brace, 14 up to bus, 7 for its key,
// then "300" ends at column 36. An empty text reports column 0. A leading byte order mark is not
// skipped and fails at column 1. Invalid UTF-8 has no position.
TEST(ConfigText, RefusedDocumentsGiveTheReadersTextAndPosition) {
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF" + with_gateway(R"({"gateway": )", "}"), "expected value at line 1 column 1"},
      {"{}", "missing field `gateway` at line 1 column 2"},
      // Of several missing keys only the first of role, local_port, remote_port is named.
      {R"({"gateway": {"bus": 1}})", "missing field `role` at line 1 column 22"},
      {R"({"gateway": {"role": "a", "remote_port": 2}})",
       "missing field `local_port` at line 1 column 43"},
      {R"({"gateway": {"role": "a", "local_port": 1}})",
       "missing field `remote_port` at line 1 column 42"},
      {R"({"gateway": {"role": "a", "bus": 300, "local_port": 1, "remote_port": 2}})",
       "invalid value: integer `300`, expected u8 at line 1 column 36"},
      {R"({"gateway": {"role": "a", "address": -1, "local_port": 1, "remote_port": 2}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 39"},
      {R"({"gateway": {"role": "a", "local_port": 70000, "remote_port": 2}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 45"},
      {R"({"gateway": {"role": "a", "local_port": 1, "remote_port": 65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 63"},
      {R"({"gateway": {"role": "a", "local_port": 7800.0, "remote_port": 2}})",
       "invalid type: floating point `7800.0`, expected u16 at line 1 column 46"},
      {R"({"gateway": {"role": "a", "local_port": "7800", "remote_port": 2}})",
       R"(invalid type: string "7800", expected u16 at line 1 column 46)"},
      // A long string is quoted by its first 64 characters only.
      {R"({"gateway": {"role": "a", "local_port": ")" + std::string(100000, '7') +
           R"(", "remote_port": 2}})",
       "invalid type: string \"" + std::string(64, '7') +
           "\"..., expected u16 at line 1 column 100042"},
      {R"({"gateway": {"role": 1, "local_port": 1, "remote_port": 2}})",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"({"gateway": {"role": "a", "local_port": 1, "remote_port": 2, "no_persist": null}})",
       "invalid type: null, expected a boolean at line 1 column 79"},
      {R"({"gateway": {"role": "a", "local_port": 1, "remote_port": 2, "session_path": 5}})",
       "invalid type: integer `5`, expected a string at line 1 column 78"},
      {with_gateway(R"({"gateway": )", R"(, "log_dir": "C:\logs"})"),
       "invalid escape at line 1 column 78"},
      {R"({"gateway": {"role": "a", "role": "b", "local_port": 1, "remote_port": 2}})",
       "duplicate field `role` at line 1 column 32"},
      {with_gateway(R"({"gateway": )", R"(, "gateway": 1})"),
       "duplicate field `gateway` at line 1 column 71"},
      {R"({"gateway": ["a", null, null, 1]})",
       "invalid length 4, expected struct GatewayConfig with 8 elements at line 1 column 32"},
      {R"({"gateway": ["a", null, null, 1, 2, null, null, false, 9]})",
       "trailing characters at line 1 column 56"},
      {R"([["a", null, null, 1, 2]])",
       "invalid length 1, expected struct ServiceConfig with 2 elements at line 1 column 25"},
      {R"([["a", null, null, 1, 2], null, 3])", "trailing characters at line 1 column 33"},
      {R"({"gateway": 5})",
       "invalid type: integer `5`, expected struct GatewayConfig at line 1 column 13"},
      {"null", "invalid type: null, expected struct ServiceConfig at line 1 column 4"},
      {with_gateway(R"({"gateway": )", "} x"), "trailing characters at line 1 column 63"},
      {"{\"gateway\": {\"role\": \"a\",\n  \"local_port\": 1,\n  \"remote_port\": 2,\n"
       "  \"no_persist\": nul}}",
       "expected ident at line 4 column 20"},
      {R"({"gateway": {"role": ")"
       "\xff"
       R"(", "local_port": 1, "remote_port": 2}})",
       "stream did not contain valid UTF-8"},
  };
  // Each document must fail, and the error's text must match exactly.
  for (const auto& c : cases) {
    auto parsed = quorvel_service::parse_config(c.doc);
    ASSERT_FALSE(parsed.has_value()) << c.doc;
    EXPECT_EQ(quorvel_service::to_string(parsed.error()), c.error) << c.doc;
  }
}

// The array form lists role, bus, address, local_port, remote_port, log_dir, session_path and
// no_persist in that order. Five elements are enough, while four are refused. In the top-level
// array the second element is the service log_dir.
TEST(ConfigText, AcceptedDocumentsInEitherForm) {
  GatewayConfig full = gateway("responder", 9000, 9001);
  full.bus = 3;
  full.address = 255;
  full.log_dir = "C:\\logs";
  full.session_path = "s.json";
  full.no_persist = true;
  const struct {
    std::string doc;
    ServiceConfig expected;
  } cases[] = {
      {with_gateway(R"({"gateway": )", "}"), service(gateway("a", 1, 2))},
      // Unknown keys are skipped with whatever value they hold, at both levels.
      {R"({"comment": [1, {"x": null}], "gateway": {"note": "hi", "role": "a", )"
       R"("local_port": 1, "remote_port": 2}})",
       service(gateway("a", 1, 2))},
      {with_gateway(R"({"log_dir": null, "gateway": )", "}"), service(gateway("a", 1, 2))},
      {R"({"gateway": {"role": "responder", "bus": 3, "address": 255, "local_port": 9000, )"
       R"("remote_port": 9001, "log_dir": "C:\\logs", "session_path": "s.json", )"
       R"("no_persist": true}, "log_dir": "D:\\svc"})",
       service(full, "D:\\svc")},
      {R"({"gateway": ["a", null, null, 1, 2]})", service(gateway("a", 1, 2))},
      {R"({"gateway": ["responder", 3, 255, 9000, 9001, "C:\\logs", "s.json", true]})",
       service(full)},
      {R"([["a", null, null, 1, 2], "x"])", service(gateway("a", 1, 2), "x")},
      // A port of 0 and any role parse; the check comes later.
      {R"({"gateway": {"role": "B", "local_port": 0, "remote_port": 2}})",
       service(gateway("B", 0, 2))},
      {" \t\r\n" + with_gateway(R"({"gateway": )", "}") + "\r\n", service(gateway("a", 1, 2))},
      {R"({"gateway": {"role": "\u7f51\"q\"", "local_port": 1, "remote_port": 2}})",
       service(gateway("网\"q\"", 1, 2))},
  };
  for (const auto& c : cases) {
    auto parsed = quorvel_service::parse_config(c.doc);
    ASSERT_TRUE(parsed.has_value()) << c.doc << ": " << quorvel_service::to_string(parsed.error());
    EXPECT_EQ(*parsed, c.expected) << c.doc;
  }
}

// Every key is written, unset optionals as null, in a fixed order, and with no newline after the
// closing brace.
TEST(ConfigText, DefaultsAreWrittenAsThirteenLines) {
  EXPECT_EQ(quorvel_service::config_text(ServiceConfig{}),
            "{\n"
            "  \"gateway\": {\n"
            "    \"role\": \"initiator\",\n"
            "    \"bus\": null,\n"
            "    \"address\": null,\n"
            "    \"local_port\": 7800,\n"
            "    \"remote_port\": 7801,\n"
            "    \"log_dir\": null,\n"
            "    \"session_path\": null,\n"
            "    \"no_persist\": false\n"
            "  },\n"
            "  \"log_dir\": null\n"
            "}");
}

// config_path is config.json in the data folder under the fixture's temporary root.
class ConfigFile : public TempDir {
 protected:
  fs::path config_path() const { return data_dir() / "config.json"; }
};

// A missing file is not an error: defaults come back and load creates nothing.
TEST_F(ConfigFile, AbsentFileGivesTheDefaultsAndStaysAbsent) {
  auto loaded = quorvel_service::load_config();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, ServiceConfig{});
  EXPECT_EQ(loaded->gateway, GatewayConfig::defaults());
  EXPECT_FALSE(fs::exists(data_dir()));
}

// parse_config accepts a zero port and role B. load_config rejects them only in the gateway check
// that runs after parsing, while a parse error passes through unchanged.
TEST_F(ConfigFile, LoadChecksTheGatewayAfterParsing) {
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"gateway": {"role": "a", "local_port": 0, "remote_port": 2}})",
       "invalid gateway configuration: local UDP port must not be zero"},
      {R"({"gateway": {"role": "a", "local_port": 1, "remote_port": 0}})",
       "invalid gateway configuration: remote UDP port must not be zero"},
      {R"({"gateway": {"role": "B", "local_port": 1, "remote_port": 2}})",
       "invalid gateway configuration: invalid gateway role: B"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    write_file(config_path(), c.doc);
    auto loaded = quorvel_service::load_config();
    ASSERT_FALSE(loaded.has_value()) << c.doc;
    EXPECT_EQ(quorvel_service::to_string(loaded.error()), c.error);
  }
}

TEST_F(ConfigFile, AFileThatCannotBeReadGivesTheSystemsText) {
  // A folder where the file belongs exists but cannot be read as a file. The error must be Io, and
  // its text must not contain the path.
  fs::create_directories(config_path());  // attributes readable, content not
  auto loaded = quorvel_service::load_config();
  ASSERT_FALSE(loaded.has_value());
  ASSERT_TRUE(std::holds_alternative<quorvel_service::Io>(loaded.error()));
  EXPECT_EQ(quorvel_service::to_string(loaded.error()).find(path_text(config_path())),
            std::string::npos);
}

// MAX_CONFIG_BYTES is 1048576: a file of exactly that size loads, and one byte more is refused
// with both numbers in the text.
TEST_F(ConfigFile, AFileAboveOneMebibyteIsRefusedBeforeItIsRead) {
  // Blanks after the value keep the document valid at any size.
  const std::string doc = with_gateway(R"({"gateway": )", "}");
  write_file(config_path(), doc + std::string(quorvel_service::MAX_CONFIG_BYTES - doc.size(), ' '));
  EXPECT_TRUE(quorvel_service::load_config().has_value());

  write_file(config_path(),
             doc + std::string(quorvel_service::MAX_CONFIG_BYTES - doc.size() + 1, ' '));
  auto loaded = quorvel_service::load_config();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(quorvel_service::to_string(loaded.error()),
            "config.json too large: 1048577 bytes (max 1048576)");

  // A 300 MB log_dir: the file is extended without writing, so only its size is known; had it
  // been read, its zero bytes would be refused as control characters inside the string.
  write_file(config_path(), with_gateway(R"({"gateway": )", R"(, "log_dir": ")"));
  // resize_file pads the file with zero bytes up to 300 MB.
  fs::resize_file(config_path(), 300'000'000);
  loaded = quorvel_service::load_config();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(quorvel_service::to_string(loaded.error()),
            "config.json too large: 300000000 bytes (max 1048576)");
}

// The second config covers a zero bus, port 65535, backslashes, non-ASCII text, a quote and a tab,
// all of which must survive save and load.
TEST_F(ConfigFile, SaveThenLoadGivesTheSameValues) {
  GatewayConfig g = gateway("b", 65535, 1);
  g.bus = 0;
  g.address = 7;
  g.log_dir = "C:\\logs\\网关";
  g.session_path = "quote\" tab\t";
  g.no_persist = true;
  const ServiceConfig configs[] = {ServiceConfig{}, service(g, "D:\\svc")};
  for (const auto& config : configs) {
    ASSERT_TRUE(quorvel_service::save_config(config_path(), config).has_value());
    const std::string text = read_file(config_path());
    EXPECT_EQ(text, quorvel_service::config_text(config));
    EXPECT_EQ(text.back(), '}');
    auto loaded = quorvel_service::load_config();
    ASSERT_TRUE(loaded.has_value()) << quorvel_service::to_string(loaded.error());
    EXPECT_EQ(*loaded, config);
  }
  EXPECT_NE(read_file(config_path()).find(R"("log_dir": "C:\\logs\\网关")"), std::string::npos);
  EXPECT_NE(read_file(config_path()).find(R"("session_path": "quote\" tab\t")"), std::string::npos);
}

// A torn file is replaced whole. Afterwards config.json is the only entry in the folder.
TEST_F(ConfigFile, SaveReplacesATornFileAndLeavesNoTemporary) {
  write_file(config_path(), R"({"gateway": {"role": "a", "loc)");
  ASSERT_TRUE(quorvel_service::save_config(config_path(), ServiceConfig{}).has_value());
  EXPECT_EQ(read_file(config_path()), quorvel_service::config_text(ServiceConfig{}));
  for (const auto& entry : fs::directory_iterator(data_dir()))
    EXPECT_EQ(entry.path().filename(), "config.json");
}

// Validation comes first, so an invalid gateway leaves even the data folder uncreated.
TEST_F(ConfigFile, SaveRefusesAnInvalidGatewayBeforeCreatingAnything) {
  auto saved = quorvel_service::save_config(config_path(), service(gateway("B", 1, 2)));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(quorvel_service::to_string(saved.error()),
            "invalid gateway configuration: invalid gateway role: B");
  EXPECT_FALSE(fs::exists(data_dir()));
}

// The parent path is a regular file, so the folder cannot be made and the error is Io.
TEST_F(ConfigFile, SaveReportsAFolderItCannotCreate) {
  write_file(root_ / "file", "x");
  auto saved = quorvel_service::save_config(root_ / "file" / "config.json", ServiceConfig{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(std::holds_alternative<quorvel_service::Io>(saved.error()));
}

// The cases trace the rules. Without the gateway's own log_dir, the engine gets the service
// log_dir, else the data folder. Without session_path, it gets gateway_session_a.json for role
// initiator or a and gateway_session_b.json for responder or b, in the data folder. The gateway's
// own values win, as metrics and mine.json show. gateway.log lies in the service log_dir, else the
// data folder. no_persist still gets a snapshot path.
TEST_F(ConfigFile, EngineOptionsFillTheLogFolderAndTheSnapshotFile) {
  const std::string data = path_text(data_dir());
  const auto snapshot = [&](char letter) {
    return path_text(data_dir() / fmt::format("gateway_session_{}.json", letter));
  };
  GatewayConfig own = gateway("responder", 1, 2);
  own.log_dir = "metrics";
  own.session_path = "mine.json";
  GatewayConfig no_persist = gateway("a", 1, 2);
  no_persist.no_persist = true;
  const struct {
    ServiceConfig config;
    std::string log_dir;
    std::string session_path;
    std::string gateway_log;
  } cases[] = {
      // Neither log folder set: the data folder, never the service's current folder.
      {service(gateway("initiator", 1, 2)), data, snapshot('a'),
       path_text(data_dir() / "gateway.log")},
      {service(gateway("a", 1, 2), "svc"), "svc", snapshot('a'),
       path_text(fs::path("svc") / "gateway.log")},
      {service(gateway("responder", 1, 2)), data, snapshot('b'),
       path_text(data_dir() / "gateway.log")},
      {service(gateway("b", 1, 2)), data, snapshot('b'), path_text(data_dir() / "gateway.log")},
      {service(own, "svc"), "metrics", "mine.json", path_text(fs::path("svc") / "gateway.log")},
      {service(own), "metrics", "mine.json", path_text(data_dir() / "gateway.log")},
      {service(no_persist), data, snapshot('a'), path_text(data_dir() / "gateway.log")},
  };
  for (const auto& c : cases) {
    const GatewayConfig engine = quorvel_service::engine_options(c.config);
    EXPECT_EQ(engine.log_dir, c.log_dir) << c.config.gateway.role;
    EXPECT_EQ(engine.session_path, c.session_path) << c.config.gateway.role;
    EXPECT_EQ(path_text(quorvel_service::service_log_path(c.config)), c.gateway_log);
    // The two filled fields are put back, so the comparison checks that every other field was
    // copied.
    GatewayConfig rest = engine;
    rest.log_dir = c.config.gateway.log_dir;
    rest.session_path = c.config.gateway.session_path;
    EXPECT_EQ(rest, c.config.gateway);  // everything else copied unchanged
  }
}

// With ProgramData empty, the data folder becomes the relative path Quorvel.
TEST_F(ConfigFile, EmptyProgramDataMakesTheDataFolderRelative) {
  ScopedEnv empty("ProgramData", "");
  EXPECT_EQ(quorvel_service::service_log_path(ServiceConfig{}),
            fs::path("Quorvel") / "gateway.log");
  EXPECT_EQ(quorvel_service::engine_options(ServiceConfig{}).session_path,
            path_text(fs::path("Quorvel") / "gateway_session_a.json"));
}

}  // namespace
