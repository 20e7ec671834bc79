/*
 * Tests the gateway diagnostics file. MetricsWriter appends one JSON object per line, either a
 * periodic record of counters and LinkStats or an event record, and stamps each with the time of
 * day from a clock it is given. Each event is also logged under the quorvel_api::gateway target,
 * which the fixture's LogCapture collects. open_metrics_file creates the folder and rotates a file
 * that has reached its size limit into numbered backups; when a step fails it logs a warning and
 * falls back to the current directory, and then to having no file. Records are judged by the
 * shared quorvel_testing parser and checker.
 */
#include "quorvel_api/metrics.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "quorvel_testing/log_capture.hpp"
#include "quorvel_testing/metrics_format.hpp"
#include "temp_dir.hpp"

namespace {

using namespace quorvel_api;
using namespace std::chrono_literals;
using quorvel_api_test::CurrentDir;
using quorvel_api_test::read_file;
using quorvel_api_test::TempDir;
using quorvel_api_test::write_file;
namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

using quorvel_testing::is_timestamp;
using quorvel_testing::is_two_decimals;
using quorvel_testing::is_whole_number;
using quorvel_testing::Member;
using quorvel_testing::parse_record;

// Splits on line feeds. A trailing piece without a line feed fails the test and is dropped, and
// empty content gives no lines.
std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < content.size()) {
    const auto nl = content.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "every record ends with a line feed";
    if (nl == std::string::npos) break;
    out.push_back(content.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// 1970-01-01 plus 20000 days, 09:05:03.007999.
const SysTime kMorning = SysTime{} + 24h * 20000 + 9h + 5min + 3s + 7ms + 999us;

// u8string gives the path as UTF-8, so non-ASCII folder names compare byte for byte with logged
// text.
std::string utf8(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Each test gets a fresh TempDir and a capture of the log, and file() is where open_in puts the
// records.
class Metrics : public ::testing::Test {
 protected:
  MetricsWriter open_in(const fs::path& folder) {
    // The clock is fixed at kMorning, so every record's ts is 09:05:03.007.
    return open_metrics_file(utf8(folder), [] { return kMorning; });
  }
  fs::path file() const { return dir / "gateway_metrics.jsonl"; }
  std::vector<std::string> records() const { return lines_of(read_file(file())); }
  // Only records logged under the quorvel_api::gateway target are kept.
  std::vector<quorvel_testing::LogRecord> gateway_records() const {
    std::vector<quorvel_testing::LogRecord> out;
    for (const auto& r : log.records())
      if (r.target == "quorvel_api::gateway") out.push_back(r);
    return out;
  }

  TempDir dir;
  quorvel_testing::LogCapture log;
};

// The UTC time of day is cut to milliseconds, not rounded: kMorning's 7.999 ms prints as .007.
// Times before the epoch print as midnight, not as a time on an earlier day.
TEST(MetricsTimestamp, UtcTimeOfDayWithMilliseconds) {
  const struct {
    SysTime t;
    const char* text;
  } cases[] = {
      {SysTime{}, "00:00:00.000"},
      {kMorning, "09:05:03.007"},
      {SysTime{} + 24h * 3 - 1ns, "23:59:59.999"},
      {SysTime{} + 24h * 3, "00:00:00.000"},
      {SysTime{} - 1ms, "00:00:00.000"},
      {SysTime{} - 24h * 400 + 5h, "00:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics_timestamp(c.t), c.text);
}

// The arguments are tx and rx packets, tx and rx bytes, tx and rx Mbps, the LinkStats, the status
// text, and last the count printed as reassembly_bufs (3 here). Rates and rtt_ms print with two
// decimals, rounded, so 123.456 gives 123.46 and 2.718 gives 2.72. Counters print in full up to
// the 64-bit maximum, and recv_gaps prints as 1 or 0.
TEST_F(Metrics, PeriodicRecordHasItsKeysInOrderAndItsNumberForms) {
  MetricsWriter w = open_in(dir.path());
  LinkStats busy;
  busy.rtt_ms = 2.718;
  busy.rto_ms = 250;
  busy.retransmit_total = std::numeric_limits<std::uint64_t>::max();
  busy.nack_total = 7;
  busy.cwnd = 64;
  busy.ssthresh = 4294967295u;
  busy.in_flight = 12;
  busy.retransmit_pending = 11;
  busy.missed_heartbeats = 2;
  busy.recv_buf_depth = 4096;
  busy.recv_gaps = true;
  w.write_periodic(10, 20, 30000, 40000, 123.456, 1.5, busy, "Reconnecting", 3);
  w.write_periodic(0, 0, 0, 0, 0.0, 0.0, LinkStats{}, "Connected", 0);
  // An infinite tx rate and a NaN rx rate; the third expected row shows both as 0.00.
  w.write_periodic(1, 0, 10, 0, std::numeric_limits<double>::infinity(), std::nan(""), LinkStats{},
                   "Connected", 0);

  const std::vector<std::string> keys = {"ts",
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
  const std::set<std::string> texts = {"ts", "type", "status"};
  const std::set<std::string> rates = {"tx_mbps", "rx_mbps", "rtt_ms"};
  const std::vector<std::vector<std::string>> values = {
      {"09:05:03.007",
       "periodic",
       "2",
       "10",
       "20",
       "30000",
       "40000",
       "123.46",
       "1.50",
       "2.72",
       "250",
       "64",
       "4294967295",
       "12",
       "11",
       "18446744073709551615",
       "7",
       "1",
       "2",
       "4096",
       "3",
       "Reconnecting"},
      {"09:05:03.007",
       "periodic",
       "2",
       "0",
       "0",
       "0",
       "0",
       "0.00",
       "0.00",
       "0.00",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "Connected"},
      // Rates that are not finite would break the line as JSON.
      {"09:05:03.007",
       "periodic",
       "2",
       "1",
       "0",
       "10",
       "0",
       "0.00",
       "0.00",
       "0.00",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "0",
       "Connected"},
  };
  const auto lines = records();
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t r = 0; r < lines.size(); ++r) {
    SCOPED_TRACE(lines[r]);
    // An empty problem text means the shared checker accepts the line.
    EXPECT_EQ(quorvel_testing::metrics_record_problem(lines[r]), "");
    const auto members = parse_record(lines[r]);
    ASSERT_TRUE(members.has_value());
    ASSERT_EQ(members->size(), keys.size());
    for (std::size_t m = 0; m < keys.size(); ++m) {
      const Member& got = (*members)[m];
      EXPECT_EQ(got.key, keys[m]);
      // Only ts, type and status are JSON strings; every other value is a bare number.
      EXPECT_EQ(got.is_string, texts.count(keys[m]) == 1) << keys[m];
      if (rates.count(keys[m])) {
        EXPECT_TRUE(is_two_decimals(got.text)) << keys[m] << "=" << got.text;
      } else if (!got.is_string) {
        EXPECT_TRUE(is_whole_number(got.text)) << keys[m] << "=" << got.text;
      }
      EXPECT_EQ(got.text, values[r][m]) << keys[m];
    }
    EXPECT_TRUE(is_timestamp((*members)[0].text));
  }
  // Periodic records go to the file only and are never logged.
  EXPECT_TRUE(gateway_records().empty());
}

// Event records list their keys in sorted order with no spaces, and escape quotes, backslashes and
// control characters, so parsing gives back the original text, non-ASCII bytes included. The bad
// lines below break key order, leave the hour unpadded, or add a space after a comma. Each event
// is also logged at info as [EVENT], the name and the details, keeping the space even when the
// details are empty.
TEST_F(Metrics, EventRecordIsSortedCompactAndEscaped) {
  MetricsWriter w = open_in(dir.path());
  const std::string tricky = "quote\" back\\slash\nline\ttab\x01 网关";
  w.write_event("started", "role=b local_port=7800 remote_port=7801");
  w.write_event("stopped", "");
  w.write_event("odd", tricky);

  const auto lines = records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"details":"role=b local_port=7800 remote_port=7801","event":"started",)"
                      R"("ts":"09:05:03.007","type":"event"})");
  for (const auto& line : lines) EXPECT_EQ(quorvel_testing::metrics_record_problem(line), "");
  // The shared check refuses what the writer must never produce.
  for (const std::string bad :
       {R"({"event":"started","details":"","ts":"09:05:03.007","type":"event"})",
        R"({"details":"","event":"x","ts":"9:05:03.007","type":"event"})",
        R"({"details":"", "event":"x","ts":"09:05:03.007","type":"event"})"})
    EXPECT_NE(quorvel_testing::metrics_record_problem(bad), "") << bad;
  const auto odd = parse_record(lines[2]);
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(odd->size(), 4u);
  const std::vector<std::string> keys = {"details", "event", "ts", "type"};
  for (std::size_t m = 0; m < 4; ++m) {
    EXPECT_EQ((*odd)[m].key, keys[m]);
    EXPECT_TRUE((*odd)[m].is_string);
  }
  EXPECT_EQ((*odd)[0].text, tricky);
  EXPECT_EQ((*odd)[1].text, "odd");

  const auto logged = gateway_records();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].level, spdlog::level::info);
  EXPECT_EQ(logged[0].text, "[EVENT] started role=b local_port=7800 remote_port=7801");
  EXPECT_EQ(logged[1].text, "[EVENT] stopped ");
  EXPECT_EQ(logged[2].text, "[EVENT] odd " + tricky);
}

TEST_F(Metrics, WriterWithoutAFileWritesAndLogsNothing) {
  // A writer built with no file writes nothing, creates nothing at the path it was given, and logs
  // no events.
  MetricsWriter w(std::nullopt, dir / "gateway_metrics.jsonl", [] { return kMorning; });
  w.write_event("started", "x");
  w.write_periodic(1, 1, 1, 1, 1.0, 1.0, LinkStats{}, "Connected", 0);
  w.write_line("{}");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(gateway_records().empty());
}

#if defined(__linux__)
// Writes to /dev/full fail with ENOSPC. The first failure logs one error naming the path and the
// OS error text, then drops the file, so has_file() turns false.
TEST_F(Metrics, AFailedWriteClosesTheFileForTheRestOfTheConnection) {
  auto full = quorvel_platform::SharedFile::open_append("/dev/full");
  ASSERT_TRUE(full.has_value());
  MetricsWriter w(std::move(*full), "/dev/full", [] { return kMorning; });
  w.write_event("started", "x");
  EXPECT_FALSE(w.has_file());
  w.write_event("stopped", "");
  w.write_periodic(1, 1, 1, 1, 1.0, 1.0, LinkStats{}, "Connected", 0);
  const auto logged = gateway_records();
  // The error is logged before the failed event's own line.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, spdlog::level::err);
  EXPECT_EQ(logged[0].text, fmt::format("Failed to write gateway diagnostics to /dev/full: {}",
                                        quorvel_platform::os_error(ENOSPC)));
  // The event whose write failed is still logged; later ones are not.
  EXPECT_EQ(logged[1].text, "[EVENT] started x");
}
#endif

// Puts a file of `size` bytes at `p` whose first bytes are `tag`.
void make_sized(const fs::path& p, const std::string& tag, std::uintmax_t size) {
  // resize_file pads the file with zero bytes, where tag_of stops reading.
  write_file(p, tag);
  fs::resize_file(p, size);
}

// Reads at most 16 bytes and keeps those before the first zero byte; "-" marks a missing file.
std::string tag_of(const fs::path& p) {
  if (!fs::exists(p)) return "-";
  const std::string head = read_file(p, 16);
  return head.substr(0, head.find('\0'));
}

// Backup n is the same path with .n appended.
TEST(MetricsRotation, BackupPaths) {
  const fs::path p = fs::path("logs") / "gateway_metrics.jsonl";
  EXPECT_EQ(rotated_metrics_path(p, 1), fs::path("logs") / "gateway_metrics.jsonl.1");
  EXPECT_EQ(rotated_metrics_path(p, 5), fs::path("logs") / "gateway_metrics.jsonl.5");
}

// Rotation starts at 10485760 bytes, which is 10 MiB, so a file one byte smaller leaves everything
// in place. At or above that size the file becomes backup 1, each existing backup moves up one
// number and gaps stay gaps, and backup 5 is deleted rather than moved to 6. When there is no file
// the call still succeeds and leaves the backups alone.
TEST(MetricsRotation, ShiftsBackupsAndDropsTheOldest) {
  struct Case {
    const char* name;
    std::uintmax_t size;  // of the file; 0: absent
    std::vector<unsigned> backups;
    // Tag found afterwards in the file, then in backups 1..5 ("-": absent).
    std::vector<std::string> after;
  } cases[] = {
      {"one byte short", 10485759, {}, {"cur", "-", "-", "-", "-", "-"}},
      {"at 10 MiB", 10485760, {}, {"-", "cur", "-", "-", "-", "-"}},
      {"all backups", 10485760, {1, 2, 3, 4, 5}, {"-", "cur", "b1", "b2", "b3", "b4"}},
      {"only backup 2", 20000000, {2}, {"-", "cur", "-", "b2", "-", "-"}},
      {"backups 1 and 5", 10485760, {1, 5}, {"-", "cur", "b1", "-", "-", "-"}},
      {"small, backups untouched", 10, {1, 5}, {"cur", "b1", "-", "-", "-", "b5"}},
      {"no file", 0, {1}, {"-", "b1", "-", "-", "-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir / "gateway_metrics.jsonl";
    if (c.size > 0) make_sized(p, "cur", c.size);
    for (unsigned n : c.backups) write_file(rotated_metrics_path(p, n), fmt::format("b{}", n));
    EXPECT_TRUE(rotate_metrics_file(p).has_value());
    std::vector<std::string> found = {tag_of(p)};
    for (unsigned n = 1; n <= 5; ++n) found.push_back(tag_of(rotated_metrics_path(p, n)));
    EXPECT_EQ(found, c.after);
    if (c.after[1] == "cur") {
      // The file moves whole, with its size unchanged.
      EXPECT_EQ(fs::file_size(rotated_metrics_path(p, 1)), c.size);
    }
    EXPECT_FALSE(fs::exists(rotated_metrics_path(p, 6)));
  }
}

// Backup 5 is a folder with something in it, so deleting it fails. The call returns an error
// before anything has moved, leaving the file and backup 1 as they were.
TEST(MetricsRotation, FirstFailureEndsTheRotation) {
  TempDir dir;
  const fs::path p = dir / "gateway_metrics.jsonl";
  make_sized(p, "cur", 10485760);
  write_file(rotated_metrics_path(p, 1), "b1");
  // A backup 5 that cannot be deleted: a folder with something in it.
  fs::create_directories(rotated_metrics_path(p, 5) / "x");
  EXPECT_FALSE(rotate_metrics_file(p).has_value());
  EXPECT_EQ(tag_of(p), "cur");
  EXPECT_EQ(tag_of(rotated_metrics_path(p, 1)), "b1");
  // A path whose metadata can be read but has no size.
  EXPECT_FALSE(rotate_metrics_file(dir.path()).has_value());
}

// Opening creates the missing folders, including a non-ASCII name. The second opening finds the
// file at 10 MiB and moves it to backup 1 before appending, so the new file holds only the stopped
// record. Finding only info-level records shows that no warning was logged.
TEST_F(Metrics, OpeningCreatesTheFolderAndRotates) {
  const fs::path folder = dir / "a" / fs::path(u8"网关日志");
  {
    MetricsWriter w = open_in(folder);
    EXPECT_TRUE(w.has_file());
    EXPECT_EQ(w.path(), folder / "gateway_metrics.jsonl");
    w.write_event("started", "");
  }
  make_sized(folder / "gateway_metrics.jsonl", "old", 10485760);
  {
    MetricsWriter w = open_in(folder);
    w.write_event("stopped", "");
  }
  EXPECT_EQ(tag_of(folder / "gateway_metrics.jsonl.1"), "old");
  const auto lines = lines_of(read_file(folder / "gateway_metrics.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"stopped\""), std::string::npos);
  for (const auto& r : gateway_records()) EXPECT_EQ(r.level, spdlog::level::info) << r.text;
}

// With no folder the path is the bare file name, so records go to the current directory, which
// CurrentDir sets for this scope.
TEST_F(Metrics, WithoutAFolderTheFileIsInTheCurrentDirectory) {
  CurrentDir cwd(dir.path());
  MetricsWriter w = open_metrics_file(std::nullopt, [] { return kMorning; });
  EXPECT_EQ(w.path(), fs::path("gateway_metrics.jsonl"));
  w.write_event("started", "");
  EXPECT_EQ(records().size(), 1u);
}

// Each failure logs a warning with the path and the OS error text, then the writer falls back to
// the current directory. There is one warning when the folder cannot be made under a plain file,
// and two when a folder takes the file's name, because both rotating and opening fail.
TEST_F(Metrics, FallsBackToTheCurrentDirectory) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  CurrentDir cwd(dir.path());
  write_file(dir / "plain-file", "x");
  const fs::path blocked_parent = dir / "plain-file" / "logs";
  const fs::path taken = elsewhere / "gateway_metrics.jsonl";
  fs::create_directories(taken);  // a folder where the file should be

  struct Case {
    const char* name;
    fs::path log_dir;
    std::vector<std::string> warnings;
  } cases[] = {
      {"folder cannot be made",
       blocked_parent,
       {"Failed to create metrics directory " + utf8(blocked_parent) + ": "}},
      {"file cannot be opened",
       elsewhere,
       {"Failed to rotate metrics file " + utf8(taken) + ": ",
        "Failed to open metrics file " + utf8(taken) + ": "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log and removing the fallback file keep each case's counts to that case.
    log.clear();
    fs::remove(file());
    MetricsWriter w = open_in(c.log_dir);
    EXPECT_TRUE(w.has_file());
    EXPECT_EQ(w.path(), fs::path("gateway_metrics.jsonl"));
    w.write_event("started", "");
    EXPECT_EQ(records().size(), 1u);
    const auto logged = gateway_records();
    // One more record than there are warnings: the started event.
    ASSERT_EQ(logged.size(), c.warnings.size() + 1);
    for (std::size_t k = 0; k < c.warnings.size(); ++k) {
      EXPECT_EQ(logged[k].level, spdlog::level::warn);
      EXPECT_EQ(logged[k].text.rfind(c.warnings[k], 0), 0u) << logged[k].text;
      EXPECT_GT(logged[k].text.size(), c.warnings[k].size()) << "the error text follows";
    }
  }
}

// When a folder takes the file's name both in the chosen place and in the current directory, four
// warnings are logged, the writer ends with no file, and the event is not logged.
TEST_F(Metrics, WithNoFileAnywhereTheWriterHasNone) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere / "gateway_metrics.jsonl");
  fs::create_directories(dir / "gateway_metrics.jsonl");
  CurrentDir cwd(dir.path());
  MetricsWriter w = open_in(elsewhere);
  EXPECT_FALSE(w.has_file());
  EXPECT_EQ(w.path(), fs::path("gateway_metrics.jsonl"));
  w.write_event("started", "");
  const fs::path taken = elsewhere / "gateway_metrics.jsonl";
  const std::vector<std::string> expected = {
      "Failed to rotate metrics file " + utf8(taken) + ": ",
      "Failed to open metrics file " + utf8(taken) + ": ",
      "Failed to rotate fallback metrics file: ",
      "Failed to open fallback metrics file: ",
  };
  const auto logged = gateway_records();
  ASSERT_EQ(logged.size(), expected.size()) << "no [EVENT] line without a file";
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(logged[k].level, spdlog::level::warn);
    EXPECT_EQ(logged[k].text.rfind(expected[k], 0), 0u) << logged[k].text;
  }
}

// Another handle has already filled the file to METRICS_ROTATE_BYTES, and opening rotates it
// anyway without a warning.
TEST_F(Metrics, RotatesAFileThatAnotherWriterHoldsOpen) {
  const fs::path p = file();
  auto other = quorvel_platform::SharedFile::open_append(p);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->append(std::string(METRICS_ROTATE_BYTES, 'o')).has_value());
  {
    MetricsWriter w = open_in(dir.path());
    EXPECT_TRUE(w.has_file());
    w.write_event("started", "");
  }
  for (const auto& r : gateway_records()) EXPECT_EQ(r.level, spdlog::level::info) << r.text;
  // The other writer's handle followed its file to backup 1.
  ASSERT_TRUE(other->append("tail").has_value());
  // The other handle's 4 extra bytes land in backup 1, while the new file holds only this writer's
  // record.
  EXPECT_EQ(fs::file_size(rotated_metrics_path(p, 1)), METRICS_ROTATE_BYTES + 4);
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
