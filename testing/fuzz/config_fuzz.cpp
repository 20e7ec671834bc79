// The service's config.json reader. A text that reads as a configuration is written back by
// config_text into a text that reads the same, and writing that again changes nothing. Loaded
// from a file, the text gives what parse_config and the gateway check give together: the same
// configuration or the same error text. A reader's error text stays short, whatever the input.
//
// Input: the text.
#include <unistd.h>

#include <fstream>

#include "fuzz_target.hpp"
#include "quorvel_service/config.hpp"

namespace {

namespace qs = quorvel_service;

// Longest text of a reader error: the message, a quoted prefix of at most 64 characters (each
// escaped to at most ten bytes) and the position.
constexpr std::size_t kMaxParseErrorLen = 1024;

// In memory where the system offers it: on a disk file system, every rewrite of the file
// waits for the disk.
const std::filesystem::path& config_file() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    const auto folder =
        std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
    return folder / ("quorvel_fuzz_config_" + std::to_string(getpid()) + ".json");
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qs::parse_config(text);
  std::optional<qs::ConfigError> expected;
  if (parsed) {
    const std::string written = qs::config_text(*parsed);
    const auto again = qs::parse_config(written);
    FUZZ_CHECK_MSG(again && *again == *parsed, "a configuration written back reads differently");
    FUZZ_CHECK(qs::config_text(*again) == written);
    if (auto valid = quorvel_api::validate_gateway_config(parsed->gateway); !valid)
      expected = qs::InvalidGateway{valid.error()};
  } else {
    FUZZ_CHECK(std::holds_alternative<qs::Parse>(parsed.error()));
    FUZZ_CHECK_MSG(qs::to_string(parsed.error()).size() <= kMaxParseErrorLen,
                   "a reader error text grows with the input");
    expected = parsed.error();
  }

  {
    std::ofstream out(config_file(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }
  const auto loaded = qs::load_config_from(config_file());
  if (expected) {
    FUZZ_CHECK_MSG(!loaded && qs::to_string(loaded.error()) == qs::to_string(*expected),
                   "loaded from a file, the text fails otherwise than parse_config says");
  } else {
    FUZZ_CHECK_MSG(loaded && *loaded == *parsed,
                   "loaded from a file, the text reads otherwise than parse_config says");
  }
  return 0;
}

namespace quorvel_testing::fuzz {

TargetInfo target_info() {
  TargetInfo info{"config", 4096, {}, {}};
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(config_file(), ec);
  });
  qs::ServiceConfig defaults;
  qs::ServiceConfig full;
  full.gateway.role = "b";
  full.gateway.bus = 3;
  full.gateway.address = 255;
  full.gateway.local_port = 65535;
  full.gateway.remote_port = 1;
  full.gateway.log_dir = "C:\\ProgramData\\Quorvel\\logs \"x\"";
  full.gateway.session_path = "s\xC3\xA9ssion.json";
  full.gateway.no_persist = true;
  full.log_dir = "";
  qs::ServiceConfig invalid = defaults;
  invalid.gateway.role = "Initiator";
  for (const auto& c : {defaults, full, invalid})
    info.seeds.push_back(to_bytes(qs::config_text(c)));
  // The array form, a text the gateway check refuses, and unknown keys.
  info.seeds.push_back(
      to_bytes(R"({"gateway":["a",null,null,7800,7801,null,null,false],"log_dir":null})"));
  info.seeds.push_back(
      to_bytes(R"({"gateway":{"role":"initiator","local_port":0,"remote_port":7801}})"));
  info.seeds.push_back(to_bytes(
      R"({"x":[1,{"y":"\ud83d\ude00"}],"gateway":{"role":"a","local_port":1,"remote_port":2,"z":1e5}})"));
  info.dictionary =
      json_tokens({"gateway", "role", "bus", "address", "local_port", "remote_port", "log_dir",
                   "session_path", "no_persist", "initiator", "responder", "a", "b"});
  return info;
}

}  // namespace quorvel_testing::fuzz
