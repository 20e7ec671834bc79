/*
 * Tests the service's logging in four parts: the line format (time of day, bracketed level,
 * message), the terminal sink that splits errors from lower levels, size-based rotation of the log
 * and its numbered backups, and the once-per-process install. Rotation cases build files in a
 * per-test temporary folder and tag each file with a short string at its start, so reading the
 * tags back shows where rotation moved each file. The InstalledLog fixture notes the dispatcher's
 * sinks before the test and removes any added during it, so the installed log file is closed
 * before the folder is deleted.
 */
#include "quorvel_service/service_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#ifndef _WIN32
#include <spdlog/sinks/ansicolor_sink.h>
#endif

#include "quorvel_platform/log.hpp"
#include "quorvel_platform/shared_file.hpp"
#include "quorvel_platform/utf8_path.hpp"
#include "quorvel_service/config.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using quorvel_service::rotated_log_path;

// Gives each test its own empty folder under the system temp directory; the name joins gtest's
// random seed and a process-wide counter so no two fixtures in one run share a folder, and a
// leftover from an earlier run with the same name is removed first.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() / fmt::format("quorvel-log-{}-{}",
                                                    testing::UnitTest::GetInstance()->random_seed(),
                                                    counter++);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;  // an installed log file may still be open
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

// Reads the whole file as raw bytes; a missing file gives an empty string because the stream
// simply fails.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Formats one record through the service's line formatter with no sink in between, so the result
// is exactly the bytes a sink would receive; the fixed source location and logger name let the
// cases show that neither appears in the line.
std::string line_for(sys_time<milliseconds> time, spdlog::level::level_enum level,
                     std::string_view text) {
  spdlog::details::log_msg msg(time, spdlog::source_loc{"gateway.cpp", 42, "run"},
                               "quorvel_api::gateway", level, text);
  spdlog::memory_buf_t out;
  quorvel_service::make_line_formatter()->format(msg, out);
  return fmt::to_string(out);
}

TEST(LogLine, TimeOfDayLevelAndMessageOnly) {
  // The cases cover a plain line, the last millisecond of a day, midnight of the next day, an
  // embedded newline kept as is, and an empty message before 1970 that must still read 23:30:00.
  // Milliseconds are dropped, so 09:05:07.450 prints as 09:05:07.
  const sys_days day = 2024y / March / 1;
  const struct {
    sys_time<milliseconds> time;
    spdlog::level::level_enum level;
    std::string_view text;
    std::string_view line;
  } cases[] = {
      {day + 9h + 5min + 7s + 450ms, spdlog::level::info, "Quorvel connected",
       "09:05:07 [INFO] Quorvel connected\n"},
      {day + 23h + 59min + 59s + 999ms, spdlog::level::warn, "[TX RETRY] x",
       "23:59:59 [WARN] [TX RETRY] x\n"},
      {day + days(1), spdlog::level::err, "Service error: 拒绝访问。",
       "00:00:00 [ERROR] Service error: 拒绝访问。\n"},
      {day + 12h, spdlog::level::info, "two\nlines", "12:00:00 [INFO] two\nlines\n"},
      {sys_days(1969y / December / 31) + 23h + 30min, spdlog::level::info, "",
       "23:30:00 [INFO] \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_for(c.time, c.level, c.text), c.line);
}

// The number goes after the full file name, extension included, so gateway.log becomes
// gateway.log.1 and not gateway.1.log.
TEST(LogLine, BackupNamesAppendTheNumberToTheWholePath) {
  EXPECT_EQ(rotated_log_path(fs::path("logs") / "gateway.log", 1),
            fs::path("logs") / "gateway.log.1");
  EXPECT_EQ(rotated_log_path("gateway.log", 5), fs::path("gateway.log.5"));
}

// Trace and debug are dropped even though the logger is set to trace, so the sink does its own
// filtering; info and warn reach the first stream and error the second, each in the same time,
// level and message form.
TEST(TerminalSink, ErrorsGoToTheErrorStreamAndNothingBelowInfo) {
  std::ostringstream out;
  std::ostringstream err;
  auto sink =
      quorvel_service::make_terminal_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out),
                                          std::make_shared<spdlog::sinks::ostream_sink_mt>(err));
  spdlog::logger logger("quorvel_service", sink);
  logger.set_level(spdlog::level::trace);
  logger.trace("t");
  logger.debug("d");
  logger.info("i");
  logger.warn("w");
  logger.error("e");
  const std::regex expected_out(R"(\d\d:\d\d:\d\d \[INFO\] i\n\d\d:\d\d:\d\d \[WARN\] w\n)");
  EXPECT_TRUE(std::regex_match(out.str(), expected_out)) << out.str();
  EXPECT_TRUE(std::regex_match(err.str(), std::regex(R"(\d\d:\d\d:\d\d \[ERROR\] e\n)")))
      << err.str();
}

#ifndef _WIN32
// With colour forced on for a temporary file, escape codes must wrap only WARN inside the
// brackets, leaving the time, the brackets and the message plain.
TEST(TerminalSink, ColourMarksOnlyTheLevelName) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    auto coloured =
        std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>>(
            file, spdlog::color_mode::always);
    spdlog::logger logger("quorvel_service",
                          quorvel_service::make_terminal_sink(coloured, coloured));
    logger.warn("careful");
  }
  std::rewind(file);
  char buffer[256] = {};
  // Reads at most 255 bytes so the buffer keeps its terminating zero; the expected line is much
  // shorter than that.
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string text(buffer, n);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\d\\d:\\d\\d:\\d\\d \\[(\x1b\\[[0-9;]+m)+WARN\x1b\\[m\\] careful\n")))
      << text;
}
#endif

// Files 0 (the log) to 5 (its backups), each named by a tag written at its start.
using Files = std::array<std::optional<std::string>, 6>;

// Maps index 0 to gateway.log and 1 to 5 to its numbered backups, writes tagged files and reads
// the tags back.
class Rotation : public TempDir {
 protected:
  fs::path file(std::size_t i) const {
    const fs::path log = root_ / "gateway.log";
    return i == 0 ? log : rotated_log_path(log, static_cast<unsigned>(i));
  }
  // Writes each present tag as its file's content, then resizes only the log to log_size; growing
  // pads with zeros, so the tag stays at the start.
  void make(const Files& files, std::uintmax_t log_size) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!files[i]) continue;
      std::ofstream(file(i), std::ios::binary) << *files[i];
    }
    if (files[0]) fs::resize_file(file(0), log_size);
  }
  // Reads up to 8 bytes from each regular file and cuts at the first zero, so a tag followed by
  // make's zero padding comes back as written; a folder standing in a file's place counts as
  // absent.
  Files tags() const {
    Files found;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!fs::is_regular_file(file(i))) continue;
      char head[8] = {};
      std::ifstream(file(i), std::ios::binary).read(head, sizeof head);
      found[i] = std::string(head, strnlen(head, sizeof head));
    }
    return found;
  }
};

// The cases pin down three rules: rotation happens once the log is at least 10485760 bytes, each
// backup moves up one with the fifth dropped, and missing backups stay gaps rather than closing
// up. The moved log keeps its size.
TEST_F(Rotation, ShiftsTheBackupsOnlyAtTheThreshold) {
  const std::optional<std::string> none;
  const struct {
    const char* name;
    Files before;
    std::uintmax_t log_size;
    Files after;
  } cases[] = {
      {"no log", {none, none, none, none, none, none}, 0, {none, none, none, none, none, none}},
      {"one byte short",
       {"log", none, none, none, none, none},
       10485759,
       {"log", none, none, none, none, none}},
      {"at the threshold",
       {"log", none, none, none, none, none},
       10485760,
       {none, "log", none, none, none, none}},
      {"full set, oldest dropped",
       {"log", "b1", "b2", "b3", "b4", "b5"},
       10485760,
       {none, "log", "b1", "b2", "b3", "b4"}},
      {"gaps stay gaps",
       {"log", "b1", none, "b3", none, none},
       10485761,
       {none, "log", "b1", none, "b3", none}},
      {"small log keeps its backups",
       {"log", "b1", "b2", "b3", "b4", "b5"},
       100,
       {"log", "b1", "b2", "b3", "b4", "b5"}},
  };
  for (const auto& c : cases) {
    // Clears all six names before each case so the previous case cannot leak in; removing a
    // missing file is not an error.
    for (std::size_t i = 0; i < 6; ++i) fs::remove(file(i));
    make(c.before, c.log_size);
    auto prepared = quorvel_service::prepare_log_file(file(0));
    ASSERT_TRUE(prepared.has_value()) << c.name << ": " << to_string(prepared.error());
    EXPECT_EQ(tags(), c.after) << c.name;
    if (c.after[1] == "log") {
      EXPECT_EQ(fs::file_size(file(1)), c.log_size) << c.name;
    }
  }
}

// Backup 5 is a non-empty folder, so deleting the oldest backup fails first. Rotation stops there
// with the log and backup 4 still in place, and prepare_log_file still succeeds, carrying the
// failure in rotation_failure.
TEST_F(Rotation, AFailedStepStopsTheRotationWhereItIsAndIsOnlyReported) {
  make({"log", "b1", std::nullopt, std::nullopt, "b4", std::nullopt}, 10485760);
  // An oldest backup that cannot be deleted: a folder with something in it.
  fs::create_directories(file(5) / "held");
  auto prepared = quorvel_service::prepare_log_file(file(0));
  ASSERT_TRUE(prepared.has_value()) << to_string(prepared.error());
  ASSERT_TRUE(prepared->rotation_failure.has_value());
  EXPECT_FALSE(prepared->rotation_failure->text.empty());
  EXPECT_EQ(tags()[0], "log");
  EXPECT_EQ(tags()[4], "b4");
}

#ifdef _WIN32
// A reader that shares the log for reading and writing but not for deleting, as
// Get-Content -Wait does: the rename fails, and the file can still be opened and appended to.
TEST_F(Rotation, AReaderWithoutDeleteSharingLeavesTheLogInPlace) {
  make({"log", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 10485760);
  const HANDLE reader =
      CreateFileW(file(0).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The open reader makes the rename fail, so no backup 1 appears; the append and size check then
  // show the log is still writable, growing by the five bytes of "more\n".
  auto prepared = quorvel_service::prepare_log_file(file(0));
  ASSERT_TRUE(prepared.has_value()) << to_string(prepared.error());
  EXPECT_TRUE(prepared->rotation_failure.has_value());
  EXPECT_FALSE(fs::exists(file(1)));
  auto appending = quorvel_platform::SharedFile::open_append(file(0));
  ASSERT_TRUE(appending.has_value()) << quorvel_platform::to_string(appending.error());
  EXPECT_TRUE(appending->append("more\n").has_value());
  CloseHandle(reader);
  EXPECT_EQ(fs::file_size(file(0)), 10485760u + 5);
}
#endif

// Missing parent folders are created but the log itself is not. A regular file standing where a
// folder must be makes the whole step fail with an Io error, not a rotation failure.
TEST_F(Rotation, CreatesTheMissingFoldersAndReportsOnesItCannot) {
  const fs::path nested = root_ / "a" / "b" / "gateway.log";
  ASSERT_TRUE(quorvel_service::prepare_log_file(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested.parent_path()));
  EXPECT_FALSE(fs::exists(nested)) << "opening creates the file, not this step";

  std::ofstream(root_ / "plain") << "x";
  auto blocked = quorvel_service::prepare_log_file(root_ / "plain" / "gateway.log");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(std::holds_alternative<quorvel_service::Io>(blocked.error()));
}

// Installing is once per process, so one test covers the first and the second call. It
// takes the installed sink out again at the end, which closes the file so it can be deleted.
class InstalledLog : public TempDir {
 protected:
  // Removes only sinks that were absent when the fixture was built, which covers the file sink the
  // test installed, then lets TempDir delete the folder.
  void TearDown() override {
    auto dist = quorvel_platform::log::sinks();
    for (const auto& sink : dist->sinks())
      if (std::find(before_.begin(), before_.end(), sink) == before_.end()) dist->remove_sink(sink);
    TempDir::TearDown();
  }
  // Taken at construction, before the test body installs anything.
  std::vector<spdlog::sink_ptr> before_ = quorvel_platform::log::sinks()->sinks();
};

// The first call meets a log whose rotation fails: it is appended to, after a warning.
TEST_F(InstalledLog, IsInstalledOnceAndWritesInfoAndAbove) {
  // In a folder that config.json names in UTF-8, Chinese characters included.
  quorvel_service::ServiceConfig config;
  // log_dir is UTF-8 text with forward slashes; the path built next from u8 literals must name the
  // same file for the checks to read it.
  config.log_dir = quorvel_platform::path_to_utf8(root_) + "/数据/日志";
  const fs::path log = root_ / fs::path(u8"数据") / fs::path(u8"日志") / "gateway.log";
  // A non-empty folder in place of the oldest backup makes rotation fail, so the full-size log is
  // appended to instead of moved.
  fs::create_directories(rotated_log_path(log, quorvel_service::LOG_BACKUPS) / "held");
  std::ofstream(log, std::ios::binary) << "old";
  fs::resize_file(log, quorvel_service::LOG_ROTATE_BYTES);
  ASSERT_TRUE(
      quorvel_service::init_service_logging(quorvel_service::service_log_path(config)).has_value());

  // Of these five records only info and above may reach the file; the debug and trace lines are
  // filtered out whatever their target.
  quorvel_platform::log::target("quorvel_service")->info("Quorvel Gateway service started");
  quorvel_platform::log::target("quorvel_api::gateway")->debug("[TX] per-frame line");
  quorvel_platform::log::target("quorvel_transport::session")->trace("dump");
  quorvel_platform::log::target("quorvel_api::gateway")->warn("[RX ERROR] late");
  quorvel_platform::log::target("usb_transport::device")->error("gone");
  const std::regex expected(R"(\d\d:\d\d:\d\d \[WARN\] Failed to rotate service log: .+; )"
                            R"(appending to it\n)"
                            R"(\d\d:\d\d:\d\d \[INFO\] Quorvel Gateway service started\n)"
                            R"(\d\d:\d\d:\d\d \[WARN\] \[RX ERROR\] late\n)"
                            R"(\d\d:\d\d:\d\d \[ERROR\] gone\n)");
  const std::string text = read_file(log);
  // The new lines start right after the original LOG_ROTATE_BYTES bytes, whose first three are the
  // old tag.
  ASSERT_GT(text.size(), quorvel_service::LOG_ROTATE_BYTES);
  EXPECT_EQ(text.substr(0, 3), "old");
  const std::string appended = text.substr(quorvel_service::LOG_ROTATE_BYTES);
  EXPECT_TRUE(std::regex_match(appended, expected)) << appended;
  // Without backup 1 the log was never moved, because rotation stopped at the failed delete.
  EXPECT_FALSE(fs::exists(rotated_log_path(log, 1)));

  // A second call rotates (that stays done) but installs nothing.
  const fs::path other = root_ / "other.log";
  std::ofstream(other) << "old";
  fs::resize_file(other, quorvel_service::LOG_ROTATE_BYTES);
  // The second call still rotates other.log (its backup 1 has the full size) but installs nothing;
  // init_console_logging afterwards fails the same way.
  auto second = quorvel_service::init_service_logging(other);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(to_string(second.error()),
            "attempted to set a logger after the logging system was already initialized");
  EXPECT_EQ(fs::file_size(rotated_log_path(other, 1)), quorvel_service::LOG_ROTATE_BYTES);
  EXPECT_FALSE(quorvel_service::init_console_logging().has_value());

  // Later records still go only to the first file, so the refused second call left the installed
  // sink as it was.
  quorvel_platform::log::target("quorvel_service")->info("still here");
  EXPECT_NE(read_file(log).rfind("] still here\n"), std::string::npos);
  EXPECT_EQ(read_file(other).find("still here"), std::string::npos);
}

}  // namespace
