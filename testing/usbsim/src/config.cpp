// The configuration text of QUORVEL_USBSIM (syntax in README.md): statements separated by
// line ends or ';', each a keyword, positional names and key=value settings.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core.hpp"

namespace usbsim::core {
namespace {

using Tokens = std::vector<std::string>;

// Splits text into statements at a line end or ';', and each statement into tokens at a space, tab
// or CR. A '#' outside a token comments out the rest of its line. Quotes let a token hold
// separators, and a backslash inside quotes takes the next character as it stands. For example,
// product="x y" becomes the single token product=x y.
std::expected<std::vector<Tokens>, std::string> tokenize(const std::string& text) {
  // Starts with one open statement; the empty ones are erased at the end.
  std::vector<Tokens> statements(1);
  std::string token;
  bool in_token = false;
  auto end_token = [&] {
    if (in_token) statements.back().push_back(token);
    token.clear();
    in_token = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // A '#' inside a token is kept as an ordinary character.
    if (ch == '#' && !in_token) {
      while (i < text.size() && text[i] != '\n') ++i;
      end_token();
      statements.emplace_back();
    } else if (ch == '\n' || ch == ';') {
      end_token();
      statements.emplace_back();
    } else if (ch == ' ' || ch == '\t' || ch == '\r') {
      end_token();
    } else if (ch == '"') {
      // Set before the loop, so "" still yields an empty token.
      in_token = true;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        token += text[i];
      }
      // Reaching the end without a closing quote is the only way tokenize fails.
      if (i >= text.size()) return std::unexpected("unterminated quoted text");
    } else {
      in_token = true;
      token += ch;
    }
  }
  end_token();
  // Consecutive separators and comment lines leave empty statements, which are dropped here.
  std::erase_if(statements, [](const Tokens& t) { return t.empty(); });
  return statements;
}

template <class T>
std::expected<T, std::string> number(const std::string& key, const std::string& v) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (v.empty() || *end != '\0' || errno != 0 || v[0] == '-' ||
      n > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
    return std::unexpected(key + ": '" + v + "' is not a number in range");
  return static_cast<T>(n);
}

std::expected<double, std::string> probability(const std::string& key, const std::string& v) {
  char* end = nullptr;
  const double p = std::strtod(v.c_str(), &end);
  // The negated range test also rejects NaN.
  if (v.empty() || *end != '\0' || !(p >= 0.0 && p <= 1.0))
    return std::unexpected(key + ": '" + v + "' is not a probability from 0 to 1");
  return p;
}

std::expected<int, std::string> libusb_result(const std::string& key, const std::string& v) {
  if (auto code = libusb_error_from_name(v)) return *code;
  return std::unexpected(key + ": '" + v + "' is not a libusb error (IO, ACCESS, PIPE, ...)");
}

std::expected<bool, std::string> up_down(const std::string& key, const std::string& v) {
  if (v == "up" || v == "1" || v == "yes") return true;
  if (v == "down" || v == "0" || v == "no") return false;
  return std::unexpected(key + ": '" + v + "' is neither up nor down");
}

std::expected<TransferKind, std::string> transfer_kind(const std::string& v) {
  if (v == "control_out") return TransferKind::ControlOut;
  if (v == "control_in") return TransferKind::ControlIn;
  if (v == "bulk_out") return TransferKind::BulkOut;
  if (v == "bulk_in") return TransferKind::BulkIn;
  return std::unexpected("'" + v + "' is not control_out, control_in, bulk_out or bulk_in");
}

// "@none" is absent, "@PIPE" is a read failing with that libusb error, and anything else is text,
// so no text can begin with '@'.
std::expected<UsbString, std::string> usb_string(const std::string& key, const std::string& v) {
  if (v == "@none") return UsbString::absent();
  if (v.starts_with("@")) {
    auto code = libusb_result(key, v.substr(1));
    if (!code) return std::unexpected(code.error());
    return UsbString::failing(*code);
  }
  return UsbString(v);
}

// getline drops a trailing empty field and yields nothing for "", so both are added back: "a,,b,"
// gives a, "", b, "" and "" gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!s.empty() && s.back() == sep) parts.emplace_back();
  if (s.empty()) parts.emplace_back();
  return parts;
}

// "0:81b,02b,83i|1:/82b,01b": interfaces by '|', alternate settings by '/', endpoints by ','.
std::expected<std::vector<InterfaceDesc>, std::string> layout(const std::string& v) {
  std::vector<InterfaceDesc> out;
  for (const auto& iface_text : split(v, '|')) {
    // Without "n:", the interface number is its position in the list.
    InterfaceDesc iface{static_cast<std::uint8_t>(out.size()), {}};
    std::string rest = iface_text;
    if (auto colon = rest.find(':'); colon != std::string::npos) {
      auto n = number<std::uint8_t>("layout interface", rest.substr(0, colon));
      if (!n) return std::unexpected(n.error());
      iface.number = *n;
      rest = rest.substr(colon + 1);
    }
    for (const auto& alt_text : split(rest, '/')) {
      AltSettingDesc alt;
      // An empty alternate setting text gives a setting with no endpoints, which is how "/82b"
      // makes setting 0 empty.
      if (!alt_text.empty()) {
        for (const auto& ep : split(alt_text, ',')) {
          // The letter's position is the transfer type: control, isochronous, bulk, interrupt.
          static const std::string TYPES = "csbi";
          // The letter's index in TYPES is the attribute value itself, so 'b' gives 2.
          const std::size_t type = ep.empty() ? std::string::npos : TYPES.find(ep.back());
          unsigned address = 0;
          const auto [ptr, ec] =
              ep.empty() ? std::from_chars_result{ep.data(), std::errc::invalid_argument}
                         : std::from_chars(ep.data(), ep.data() + ep.size() - 1, address, 16);
          // The whole prefix must be hex (ptr at the letter) and at most 0xFF; "1ffb" or "xb" is
          // refused.
          if (type == std::string::npos || ec != std::errc() || ptr != ep.data() + ep.size() - 1 ||
              address > 0xFF)
            return std::unexpected("layout: endpoint '" + ep +
                                   "' is not hex address + b, i, s or c");
          const auto attr = static_cast<std::uint8_t>(type);
          alt.endpoints.push_back({static_cast<std::uint8_t>(address), attr});
        }
      }
      iface.alt_settings.push_back(std::move(alt));
    }
    out.push_back(std::move(iface));
  }
  return out;
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// Every token from first on must be key=value with a non-empty key. The split is at the first '=',
// so a=b=c gives key a and value "b=c"; the value may be empty.
std::expected<Settings, std::string> settings(const Tokens& t, std::size_t first) {
  Settings out;
  for (std::size_t i = first; i < t.size(); ++i) {
    const auto eq = t[i].find('=');
    if (eq == std::string::npos || eq == 0)
      return std::unexpected("'" + t[i] + "' is not key=value");
    out.emplace_back(t[i].substr(0, eq), t[i].substr(eq + 1));
  }
  return out;
}

// Declares var_result and var in the enclosing scope and returns early on an error, so a name can
// be used only once per block; the branches below reuse names only in separate blocks.
#define TRY(var, expr)                                             \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

std::expected<void, std::string> adapter_statement(Core& core, const Tokens& t) {
  // The name is the second token; a key=value there means it was left out.
  if (t.size() < 2 || t[1].find('=') != std::string::npos)
    return std::unexpected("adapter needs a name");
  AdapterConfig a;
  a.name = t[1];
  std::optional<std::pair<TransferKind, std::uint64_t>> unplug_at;
  std::optional<std::chrono::milliseconds> replug_after;
  TRY(kv, settings(t, 2));
  for (const auto& [key, v] : kv) {
    if (key == "chip") {
      // "none" gives an empty chip: a device that answers no vendor request.
      a.chip = v == "none" ? "" : v;
    } else if (key == "vid") {
      TRY(n, number<std::uint16_t>(key, v));
      a.vid = n;
    } else if (key == "pid") {
      TRY(n, number<std::uint16_t>(key, v));
      a.pid = n;
    } else if (key == "bus") {
      TRY(n, number<std::uint8_t>(key, v));
      a.bus = n;
    } else if (key == "address") {
      TRY(n, number<std::uint8_t>(key, v));
      a.address = n;
    } else if (key == "manufacturer") {
      TRY(s, usb_string(key, v));
      a.manufacturer = s;
    } else if (key == "product") {
      TRY(s, usb_string(key, v));
      a.product = s;
    } else if (key == "descriptor" || key == "open" || key == "config" || key == "claim" ||
               key == "altsetting" || key == "release" || key == "detach") {
      TRY(code, libusb_result(key, v));
      // Chooses, as a reference, the AdapterConfig field that belongs to the key; detach falls to
      // the last branch.
      int& slot = key == "descriptor"   ? a.descriptor_result
                  : key == "open"       ? a.open_result
                  : key == "config"     ? a.config_result
                  : key == "claim"      ? a.claim_result
                  : key == "altsetting" ? a.alt_setting_result
                  : key == "release"    ? a.release_result
                                        : a.auto_detach_result;
      slot = code;
    } else if (key == "layout") {
      TRY(l, layout(v));
      a.interfaces = l;
    } else if (key == "link") {
      TRY(up, up_down(key, v));
      a.link_without_cable = up;
    } else if (key == "rx_queue") {
      TRY(n, number<std::size_t>(key, v));
      a.rx_queue_frames = n;
    } else if (key == "record") {
      TRY(n, number<std::size_t>(key, v));
      a.record_limit = n;
    } else if (key == "unplug") {
      const auto colon = v.find(':');
      if (colon == std::string::npos) return std::unexpected("unplug: give kind:nth");
      TRY(kind, transfer_kind(v.substr(0, colon)));
      TRY(nth, number<std::uint64_t>(key, v.substr(colon + 1)));
      // For example, "bulk_in:5" unplugs the adapter at its fifth bulk IN transfer.
      unplug_at = std::pair{kind, nth};
    } else if (key == "replug_ms") {
      TRY(n, number<std::uint32_t>(key, v));
      replug_after = std::chrono::milliseconds(n);
    } else if (key.starts_with("param.") && key.size() > 6) {
      a.params[key.substr(6)] = v;
    } else {
      return std::unexpected("adapter: unknown setting '" + key + "'");
    }
  }
  // If add_adapter refuses the adapter, its error is returned before anything else is set.
  if (auto added = core.add_adapter(std::move(a)); !added) return added;
  // The last entry of core.adapters is taken to be the adapter just added.
  Adapter& added = *core.adapters.back();
  // The unplug and replug settings have no AdapterConfig fields, so they are set on the added
  // Adapter.
  added.unplug_at = unplug_at;
  added.replug_after = replug_after;
  return {};
}

std::expected<void, std::string> cable_statement(Core& core, const Tokens& t) {
  if (t.size() < 2 || t[1].find('=') != std::string::npos)
    return std::unexpected("cable needs the adapters it joins");
  // A second positional token means a cable between two local adapters; otherwise udp= and peer=
  // name ports of another process.
  const bool two_ends = t.size() > 2 && t[2].find('=') == std::string::npos;
  CableConfig c;
  std::string peer;
  std::optional<std::uint16_t> udp;
  std::optional<std::chrono::milliseconds> down_after;
  std::optional<std::chrono::milliseconds> down_for;
  TRY(kv, settings(t, two_ends ? 3 : 2));
  for (const auto& [key, v] : kv) {
    if (key == "rate") {
      TRY(n, number<std::uint64_t>(key, v));
      // The rate is given in Mbit/s: rate=10 becomes 10,000,000 bps, and rate=0 leaves the line
      // uncapped.
      c.rate_bps = n * 1'000'000ULL;
    } else if (key == "loss" || key == "corrupt" || key == "duplicate" || key == "reorder") {
      TRY(p, probability(key, v));
      double& slot = key == "loss"        ? c.faults.loss
                     : key == "corrupt"   ? c.faults.corrupt
                     : key == "duplicate" ? c.faults.duplicate
                                          : c.faults.reorder;
      slot = p;
    } else if (key == "reorder_delay_us") {
      TRY(n, number<std::uint32_t>(key, v));
      c.faults.reorder_delay = std::chrono::microseconds(n);
    } else if (key == "seed") {
      TRY(n, number<std::uint64_t>(key, v));
      c.faults.seed = n;
    } else if (key == "tx_buffer") {
      TRY(n, number<std::size_t>(key, v));
      c.tx_buffer_bytes = n;
    } else if (key == "link") {
      TRY(up, up_down(key, v));
      c.link = up;
    } else if (key == "down_after_ms" || key == "down_for_ms") {
      TRY(n, number<std::uint32_t>(key, v));
      (key == "down_after_ms" ? down_after : down_for) = std::chrono::milliseconds(n);
    } else if (key == "udp") {
      TRY(n, number<std::uint16_t>(key, v));
      udp = n;
    } else if (key == "peer") {
      peer = v;
    } else {
      return std::unexpected("cable: unknown setting '" + key + "'");
    }
  }
  Adapter* a = core.find(t[1]);
  if (a == nullptr) return std::unexpected("cable: no adapter named '" + t[1] + "'");
  std::expected<void, std::string> connected;
  if (two_ends) {
    if (!peer.empty() || udp)
      return std::unexpected("cable: two adapters, or one with udp= and peer=, not both");
    Adapter* b = core.find(t[2]);
    if (b == nullptr) return std::unexpected("cable: no adapter named '" + t[2] + "'");
    connected = core.connect(*a, *b, c);
  } else {
    if (!udp || peer.empty()) return std::unexpected("cable: one adapter needs udp= and peer=");
    // peer is parsed only here, after it is known to be needed, and its error names "peer".
    TRY(peer_port, number<std::uint16_t>("peer", peer));
    connected = core.connect_udp(*a, *udp, peer_port, c);
  }
  if (!connected) return connected;
  // down_for_ms takes effect only together with down_after_ms.
  if (down_after) {
    // The time is measured from when the configuration is loaded.
    a->cable->down_at = Clock::now() + *down_after;
    a->cable->down_for = down_for;
  }
  return {};
}

std::expected<void, std::string> fault_statement(Core& core, const Tokens& t) {
  if (t.size() < 2 || t[1].find('=') != std::string::npos)
    return std::unexpected("fault needs an adapter name");
  Adapter* a = core.find(t[1]);
  if (a == nullptr) return std::unexpected("fault: no adapter named '" + t[1] + "'");
  // The other fields keep FaultRule's defaults: the first transfer of the kind, once, with status
  // -1.
  FaultRule rule{TransferKind::BulkIn};
  bool has_kind = false;
  TRY(kv, settings(t, 2));
  for (const auto& [key, v] : kv) {
    if (key == "kind") {
      TRY(k, transfer_kind(v));
      rule.kind = k;
      has_kind = true;
    } else if (key == "nth") {
      TRY(n, number<std::uint64_t>(key, v));
      rule.nth = n;
    } else if (key == "count") {
      TRY(n, number<std::uint64_t>(key, v));
      rule.count = n;
    } else if (key == "status") {
      TRY(code, libusb_result(key, v));
      rule.status = code;
    } else if (key == "transferred") {
      TRY(n, number<std::size_t>(key, v));
      rule.transferred = n;
    } else if (key == "wait") {
      TRY(w, up_down(key, v));
      rule.wait = w;
    } else {
      return std::unexpected("fault: unknown setting '" + key + "'");
    }
  }
  // Because the rule's initial kind is BulkIn, kind= must be given explicitly.
  if (!has_kind) return std::unexpected("fault: kind= is required");
  a->faults.push_back({rule});
  return {};
}

#undef TRY

}  // namespace

// The argument is read as a path when a file of that name opens and the argument has no line end;
// otherwise it is the configuration text itself. A single line such as "adapter a chip=echo" with
// no file of that name is parsed as text.
std::expected<void, std::string> load_config(Core& core, const std::string& config_or_path) {
  std::string text = config_or_path;
  bool from_file = false;
  if (std::ifstream file(config_or_path); file && config_or_path.find('\n') == std::string::npos) {
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    from_file = true;
  }
  auto statements = tokenize(text);
  if (!statements) return std::unexpected(statements.error());
  std::size_t n = 0;
  for (const auto& t : *statements) {
    ++n;
    std::expected<void, std::string> r;
    // t[0] always exists, because tokenize drops empty statements.
    if (t[0] == "adapter")
      r = adapter_statement(core, t);
    else if (t[0] == "cable")
      r = cable_statement(core, t);
    else if (t[0] == "fault")
      r = fault_statement(core, t);
    else
      r = std::unexpected("unknown statement '" + t[0] + "'" +
                          (from_file ? "" : " (and no file of that name)"));
    // n counts non-empty statements, not lines. Statements before the failing one have already
    // changed core.
    if (!r) return std::unexpected("statement " + std::to_string(n) + ": " + r.error());
  }
  return {};
}

}  // namespace usbsim::core
