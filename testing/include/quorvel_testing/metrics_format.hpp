#pragma once
// An independent reading of the metrics file's records (gateway_metrics.jsonl): a strict parser
// of the compact JSON lines and checks of their keys, order and number forms. Shared by the
// metrics writer's own tests and the black-box tests of the programs.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_testing {

// One member of a record as it stands in the line: a JSON string (decoded) or a bare number.
struct Member {
  std::string key;
  bool is_string;
  std::string text;  // the decoded string, or the number's characters
};

// Parses one compact JSON object of string and number members; fails on anything else
// (blanks included), so it pins the form of the line as well as its content.
inline std::optional<std::vector<Member>> parse_record(const std::string& line) {
  std::size_t i = 0;
  auto peek = [&] { return i < line.size() ? line[i] : '\0'; };
  auto parse_string = [&]() -> std::optional<std::string> {
    if (peek() != '"') return std::nullopt;
    ++i;
    std::string out;
    while (i < line.size() && line[i] != '"') {
      const char c = line[i++];
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= line.size()) return std::nullopt;
      const char e = line[i++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (i + 4 > line.size()) return std::nullopt;
          const unsigned cp = std::stoul(line.substr(i, 4), nullptr, 16);
          i += 4;
          if (cp >= 0x80) return std::nullopt;  // the writer only escapes control characters
          out += static_cast<char>(cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    if (peek() != '"') return std::nullopt;
    ++i;
    return out;
  };
  std::vector<Member> members;
  if (peek() != '{') return std::nullopt;
  ++i;
  while (true) {
    auto key = parse_string();
    if (!key || peek() != ':') return std::nullopt;
    ++i;
    if (peek() == '"') {
      auto value = parse_string();
      if (!value) return std::nullopt;
      members.push_back({*key, true, *value});
    } else {
      const std::size_t start = i;
      while (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '.' || peek() == '-')
        ++i;
      if (i == start) return std::nullopt;
      members.push_back({*key, false, line.substr(start, i - start)});
    }
    if (peek() == ',') {
      ++i;
      continue;
    }
    if (peek() != '}') return std::nullopt;
    ++i;
    break;
  }
  if (i != line.size()) return std::nullopt;
  return members;
}

inline bool is_whole_number(const std::string& s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

inline bool is_two_decimals(const std::string& s) {
  const auto dot = s.find('.');
  return dot != std::string::npos && dot > 0 && s.size() - dot == 3 &&
         is_whole_number(s.substr(0, dot)) &&
         std::isdigit(static_cast<unsigned char>(s[dot + 1])) &&
         std::isdigit(static_cast<unsigned char>(s[dot + 2]));
}

inline bool is_timestamp(const std::string& s) {
  if (s.size() != 12) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const bool sep = k == 2 || k == 5 || k == 8;
    if (sep ? s[k] != (k == 8 ? '.' : ':') : !std::isdigit(static_cast<unsigned char>(s[k])))
      return false;
  }
  return std::stoi(s.substr(0, 2)) < 24 && std::stoi(s.substr(3, 2)) < 60 &&
         std::stoi(s.substr(6, 2)) < 60;
}

// The keys of a periodic record, in their order.
inline const std::vector<std::string>& periodic_keys() {
  static const std::vector<std::string> keys = {"ts",
                                                "type",
                                                "metrics_version",
                                                "tx_packets",
                                                "rx_packets",
                                                "tx_bytes",
                                                "rx_bytes",
                                                "tx_mbps",
                                                "rx_mbps",
                                                "rtt_ms",
                                                "rto_ms",
                                                "cwnd",
                                                "ssthresh",
                                                "in_flight",
                                                "retransmit_pending",
                                                "retransmit_total",
                                                "nack_total",
                                                "recv_gaps",
                                                "missed_heartbeats",
                                                "recv_buf_depth",
                                                "reassembly_bufs",
                                                "status"};
  return keys;
}

// Empty when `line` is a well-formed periodic or event record, else what is wrong with it.
inline std::string metrics_record_problem(const std::string& line) {
  const auto members = parse_record(line);
  if (!members) return "not a compact JSON object of strings and numbers";
  const auto& m = *members;
  const auto text_member = [&](std::size_t i, const char* key) {
    return i < m.size() && m[i].key == key && m[i].is_string;
  };
  if (m.size() == 4 && text_member(0, "details") && text_member(1, "event") &&
      text_member(2, "ts") && text_member(3, "type")) {
    if (m[3].text != "event") return "event record with type " + m[3].text;
    if (!is_timestamp(m[2].text)) return "bad ts " + m[2].text;
    return "";
  }
  const auto& keys = periodic_keys();
  if (m.size() != keys.size()) return "neither an event nor a periodic record";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (m[i].key != keys[i]) return "key " + m[i].key + " where " + keys[i] + " belongs";
    const bool text = keys[i] == "ts" || keys[i] == "type" || keys[i] == "status";
    if (m[i].is_string != text) return keys[i] + " has the wrong type";
    const bool decimal = keys[i] == "tx_mbps" || keys[i] == "rx_mbps" || keys[i] == "rtt_ms";
    if (decimal && !is_two_decimals(m[i].text)) return keys[i] + " is not two decimals";
    if (!text && !decimal && !is_whole_number(m[i].text)) return keys[i] + " is not whole";
  }
  if (!is_timestamp(m[0].text)) return "bad ts " + m[0].text;
  if (m[1].text != "periodic" || m[2].text != "2") return "not a version 2 periodic record";
  if (m[17].text != "0" && m[17].text != "1") return "recv_gaps is not 0 or 1";
  return "";
}

}  // namespace quorvel_testing
