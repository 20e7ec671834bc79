/*
 * Reads, checks, writes and completes the service's JSON configuration. Parsing is driven by
 * constant field tables, whose positions are the field numbers the reader callbacks switch on, and
 * fills a default-constructed ServiceConfig with a nested GatewayConfig. load_config_from bounds
 * the file size before and while reading, and treats a file that is absent or cannot be queried as
 * all defaults; in every case the gateway part must then pass validation. save_config validates
 * first, then writes a ".tmp" sibling, syncs it and renames it over the target. engine_options and
 * service_log_path fill unset paths from the data folder.
 */
#include "quorvel_service/config.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "quorvel_platform/data_dir.hpp"
#include "quorvel_platform/file_ops.hpp"
#include "quorvel_platform/utf8_path.hpp"

namespace quorvel_service {
namespace {

namespace fs = std::filesystem;
namespace json = quorvel_json;
using json::Presence;
using quorvel_api::GatewayConfig;

// The position of each entry is the `field` number read_gateway switches on (0 is role, 7 is
// no_persist), so entries and switch cases must be reordered together.
constexpr json::Field kGatewayFields[] = {
    {"role", Presence::Required},          {"bus", Presence::Optional},
    {"address", Presence::Optional},       {"local_port", Presence::Required},
    {"remote_port", Presence::Required},   {"log_dir", Presence::Defaulted},
    {"session_path", Presence::Defaulted}, {"no_persist", Presence::Defaulted}};
constexpr json::StructForm kGatewayForm{"GatewayConfig", kGatewayFields};

// Position 0 is gateway; read_service treats every other number as log_dir.
constexpr json::Field kServiceFields[] = {{"gateway", Presence::Required},
                                          {"log_dir", Presence::Optional}};
constexpr json::StructForm kServiceForm{"ServiceConfig", kServiceFields};

using quorvel_platform::path_from_utf8;
using quorvel_platform::path_to_utf8;

// Wraps a raw error code in the Io alternative of ConfigError so file failures share one error
// type with parse and validation failures.
std::unexpected<ConfigError> io_failure(std::error_code code) {
  return std::unexpected(ConfigError{Io{quorvel_platform::os_error(code)}});
}

// Fills a std::optional field from a JSON string inside read_optional, which decides when the
// value is absent.
template <class T>
json::Result<void> read_optional_string(json::Reader& in, std::optional<T>& into) {
  return in.read_optional([&] { return json::assign(in.read_string(), into); });
}

// Fills GatewayConfig one table field at a time; bus and address are read as 8-bit and the ports
// as 16-bit unsigned values, and the default branch serves position 7, no_persist.
json::Result<void> read_gateway(json::Reader& in, GatewayConfig& g) {
  return in.read_struct(kGatewayForm, [&](std::size_t field) -> json::Result<void> {
    switch (field) {
      case 0:
        return json::assign(in.read_string(), g.role);
      case 1:
        return in.read_optional(
            [&] { return json::assign(in.read_unsigned<std::uint8_t>(), g.bus); });
      case 2:
        return in.read_optional(
            [&] { return json::assign(in.read_unsigned<std::uint8_t>(), g.address); });
      case 3:
        return json::assign(in.read_unsigned<std::uint16_t>(), g.local_port);
      case 4:
        return json::assign(in.read_unsigned<std::uint16_t>(), g.remote_port);
      case 5:
        return read_optional_string(in, g.log_dir);
      case 6:
        return read_optional_string(in, g.session_path);
      default:
        return json::assign(in.read_bool(), g.no_persist);
    }
  });
}

json::Result<void> read_service(json::Reader& in, ServiceConfig& config) {
  return in.read_struct(kServiceForm, [&](std::size_t field) -> json::Result<void> {
    if (field == 0) return read_gateway(in, config.gateway);
    return read_optional_string(in, config.log_dir);
  });
}

template <class T>
void optional_number(json::Writer& w, const std::optional<T>& value) {
  if (value)
    w.number(*value);
  else
    w.null();
}

void optional_string(json::Writer& w, const std::optional<std::string>& value) {
  if (value)
    w.string(*value);
  else
    w.null();
}

// Turns the API's validation error text into the InvalidGateway alternative, so callers get one
// ConfigError type.
std::expected<void, ConfigError> check_gateway(const GatewayConfig& gateway) {
  if (auto valid = quorvel_api::validate_gateway_config(gateway); !valid)
    return std::unexpected(ConfigError{InvalidGateway{std::move(valid.error())}});
  return {};
}

// Only after the whole text is written and synced is the target replaced, by renaming "x.json.tmp"
// over "x.json". Close always runs, but its error is kept only when no earlier step failed. On any
// failure the temporary file is removed, ignoring the removal result.
std::expected<void, std::error_code> write_replacing(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp";
  auto file = quorvel_platform::file_ops::OutputFile::create(tmp);
  if (!file) return std::unexpected(file.error());
  std::error_code ec = file->write_all(text);
  if (!ec) ec = file->sync();
  if (const auto closed = file->close(); !ec) ec = closed;
  if (!ec) ec = quorvel_platform::file_ops::rename_replacing(tmp, path);
  if (ec) {
    (void)quorvel_platform::file_ops::remove_file_if_exists(tmp);
    return std::unexpected(ec);
  }
  return {};
}

}  // namespace

std::string to_string(const ConfigError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Io>)
          return quorvel_platform::to_string(v.inner);
        else if constexpr (std::is_same_v<T, Parse>)
          return v.inner.to_string();
        else if constexpr (std::is_same_v<T, TooLarge>)
          return fmt::format("config.json too large: {} bytes (max {})", v.size, MAX_CONFIG_BYTES);
        else
          return fmt::format("invalid gateway configuration: {}", v.reason);
      },
      e);
}

// The whole text must form one document holding the service object; any reader error becomes the
// Parse alternative, and no validation happens here.
std::expected<ServiceConfig, ConfigError> parse_config(std::string_view text) {
  ServiceConfig config;
  json::Reader in(text);
  if (auto read = in.read_document([&] { return read_service(in, config); }); !read)
    return std::unexpected(ConfigError{Parse{std::move(read.error())}});
  return config;
}

// A missing file yields a default ServiceConfig, which still has to pass check_gateway below.
std::expected<ServiceConfig, ConfigError> load_config_from(const fs::path& path) {
  ServiceConfig config;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A file that cannot even be queried counts as absent: the defaults, and nothing created.
  if (!ec && fs::exists(status)) {
    // The size decides before anything is read, so that a file of hundreds of megabytes is
    // never held; the reading stops at the bound too, for a file that grows or has no size.
    std::error_code size_ec;
    // An unknown size (size_ec set) skips this early check; the read loop below still enforces the
    // bound.
    const std::uint64_t size = fs::file_size(path, size_ec);
    if (!size_ec && size > MAX_CONFIG_BYTES) return std::unexpected(ConfigError{TooLarge{size}});
    auto file = quorvel_platform::file_ops::InputFile::open(path);
    if (!file) return io_failure(file.error());
    std::string text;
    std::array<char, 4096> buffer;
    for (;;) {
      auto n = file->read(buffer);
      if (!n) return io_failure(n.error());
      if (*n == 0) break;
      text.append(buffer.data(), *n);
      if (text.size() > MAX_CONFIG_BYTES) {
        // The larger of the stated size and the bytes read is reported, for example a file stated
        // at 3000 bytes that grew past the limit while being read; with no stated size, only the
        // count read is used.
        const std::uint64_t seen = size_ec ? 0 : size;
        return std::unexpected(ConfigError{TooLarge{std::max<std::uint64_t>(seen, text.size())}});
      }
    }
    auto parsed = parse_config(text);
    if (!parsed) return parsed;
    config = std::move(*parsed);
  }
  // Runs for defaults and loaded files alike, so invalid default gateway settings make loading
  // fail even when no file exists.
  if (auto valid = check_gateway(config.gateway); !valid) return std::unexpected(valid.error());
  return config;
}

std::expected<ServiceConfig, ConfigError> load_config() {
  return load_config_from(quorvel_platform::config_path());
}

// Emits every key in table order, writing null for unset optionals, so parse_config can read the
// output back.
std::string config_text(const ServiceConfig& config) {
  const GatewayConfig& g = config.gateway;
  std::string text;
  json::StringOutput out(text);
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object().key("gateway").begin_object();
  w.key("role").string(g.role);
  w.key("bus");
  optional_number(w, g.bus);
  w.key("address");
  optional_number(w, g.address);
  w.key("local_port").number(g.local_port);
  w.key("remote_port").number(g.remote_port);
  w.key("log_dir");
  optional_string(w, g.log_dir);
  w.key("session_path");
  optional_string(w, g.session_path);
  w.key("no_persist").boolean(g.no_persist);
  // Closes the nested gateway object before the top-level log_dir key is written.
  w.end_object().key("log_dir");
  optional_string(w, config.log_dir);
  w.end_object();
  (void)w.finish();  // a string never refuses a write
  return text;
}

// Validation comes first, so an invalid configuration never touches the disk; a bare file name has
// no parent and needs no folder.
std::expected<void, ConfigError> save_config(const fs::path& path, const ServiceConfig& config) {
  if (auto valid = check_gateway(config.gateway); !valid) return valid;
  if (path.has_parent_path()) {
    if (auto made = quorvel_platform::create_service_dirs(path.parent_path()); !made)
      return std::unexpected(ConfigError{Io{made.error()}});
  }
  if (auto written = write_replacing(path, config_text(config)); !written)
    return io_failure(written.error());
  return {};
}

// An unset gateway log_dir takes the service log_dir, else the data folder. An unset session_path
// becomes gateway_session_b.json for role "responder" or "b", and gateway_session_a.json for any
// other role.
GatewayConfig engine_options(const ServiceConfig& config) {
  GatewayConfig engine = config.gateway;
  if (!engine.log_dir)
    engine.log_dir = config.log_dir ? config.log_dir : path_to_utf8(quorvel_platform::data_dir());
  if (!engine.session_path) {
    const bool responder = engine.role == "responder" || engine.role == "b";
    engine.session_path =
        path_to_utf8(quorvel_platform::data_dir() /
                     fmt::format("gateway_session_{}.json", responder ? 'b' : 'a'));
  }
  return engine;
}

// Only the service-level log_dir is consulted here, not the gateway's own log_dir.
fs::path service_log_path(const ServiceConfig& config) {
  const fs::path folder =
      config.log_dir ? path_from_utf8(*config.log_dir) : quorvel_platform::data_dir();
  return folder / "gateway.log";
}

}  // namespace quorvel_service
