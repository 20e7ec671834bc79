/*
 * Tests saving, loading, validating and deleting a SessionSnapshot as pretty JSON at a main path
 * that has ".tmp" and ".bak" siblings. A fixture gives each test a fresh temporary folder and
 * lists every file there with its content, so a test can compare the whole folder exactly.
 * FaultyFiles wraps the real disk operations behind the SnapshotFiles interface and records the
 * name of each mutating step. It can fail chosen steps, or fail every step from a simulated crash
 * onward. The tests use it to pin the save and delete step order and to check what a later load
 * recovers from any leftover mix of intact, damaged or folder siblings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "quorvel_testing/heap_probe.hpp"
#include "quorvel_testing/log_capture.hpp"
#include "quorvel_transport/persist.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using quorvel_transport::PendingEntry;
using quorvel_transport::PersistError;
using quorvel_transport::SessionSnapshot;
using quorvel_transport::SnapshotFiles;
using quorvel_transport::TransportError;

// std::get throws if the error holds an alternative other than PersistError, so an unexpected
// error kind fails the test with an exception instead of a text mismatch.
std::string text_of(const TransportError& e) {
  return std::get<PersistError>(e).text;
}

// Reads in binary mode so the bytes compare exactly, with no newline translation on Windows.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncation lets a shorter text fully replace a longer earlier one; binary mode passes "\r\n" and
// invalid UTF-8 bytes through unchanged.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Builds a snapshot that passes validation: pending seqs 10 and 11 are contiguous and
// last_sent_seq 12 is one past the last. Distinct ids give distinct snapshots, which lets later
// tests tell A/B/C and old/new apart.
SessionSnapshot snapshot_with(std::uint32_t id) {
  SessionSnapshot s;
  s.session_id = id;
  s.remote_session_id = id + 1;
  s.last_sent_seq = 12;
  s.last_recv_seq = 3;
  s.pending_data = {{10, {1, 2}}, {11, {}}};
  s.received_data = {{5}, {}};
  s.inflight_data = std::vector<std::uint8_t>{255, 0};
  return s;
}

// Produces the exact bytes save_snapshot writes, since the failure tests compare files that
// save_snapshot left against this text.
std::string json_of(const SessionSnapshot& s) {
  struct Collect final : quorvel_json::Output {
    std::string text;
    // Appends and always reports success, so any failure that finish reports comes from the writer
    // itself.
    std::expected<void, std::string> write(std::span<const char> bytes) override {
      text.append(bytes.data(), bytes.size());
      return {};
    }
  } out;
  quorvel_json::Writer w(out, quorvel_json::Writer::Style::Pretty);
  quorvel_transport::write_snapshot_json(w, s);
  // EXPECT rather than ASSERT: a failed finish is flagged, but the text is still returned to the
  // caller.
  EXPECT_TRUE(w.finish());
  return out.text;
}

class SnapshotFileTest : public testing::Test {
 protected:
  // The random number keeps concurrent test runs out of each other's folder; main, tmp and bak
  // share the stem "s", which is how the code names the siblings.
  void SetUp() override {
    std::random_device entropy;
    dir_ = fs::temp_directory_path() / ("quorvel_persist_" + std::to_string(entropy()));
    fs::create_directories(dir_);
    main_ = dir_ / "s.json";
    tmp_ = dir_ / "s.tmp";
    bak_ = dir_ / "s.bak";
  }
  // The error_code overload keeps TearDown from throwing if the folder cannot be removed.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // What lies in the folder: "name=content" for every file, sorted.
  std::set<std::string> files() const {
    // A set makes the comparison independent of directory order; folders are marked "<dir>"
    // because read_text cannot read them.
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      found.insert(e.path().filename().string() + "=" +
                   (e.is_directory() ? "<dir>" : read_text(e.path())));
    }
    return found;
  }

  fs::path dir_, main_, tmp_, bak_;
};

// Pins the exact bytes: two-space indent, no trailing newline, empty vectors as [], a nullopt
// inflight_data as null, and each array element on its own line.
TEST_F(SnapshotFileTest, WritesTheExactLayoutAndReadsItBack) {
  const std::string empty =
      "{\n"
      "  \"session_id\": 0,\n"
      "  \"remote_session_id\": 0,\n"
      "  \"last_sent_seq\": 0,\n"
      "  \"last_recv_seq\": 0,\n"
      "  \"pending_data\": [],\n"
      "  \"received_data\": [],\n"
      "  \"inflight_data\": null\n"
      "}";
  const std::string filled =
      "{\n"
      "  \"session_id\": 4294967295,\n"
      "  \"remote_session_id\": 9,\n"
      "  \"last_sent_seq\": 11,\n"
      "  \"last_recv_seq\": 3,\n"
      "  \"pending_data\": [\n"
      "    {\n"
      "      \"seq\": 10,\n"
      "      \"data\": [\n"
      "        1,\n"
      "        200\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"received_data\": [\n"
      "    [\n"
      "      5\n"
      "    ],\n"
      "    []\n"
      "  ],\n"
      "  \"inflight_data\": [\n"
      "    255\n"
      "  ]\n"
      "}";
  // session_id is the u32 maximum to show it survives the round trip; last_sent_seq 11 is one past
  // the single pending seq 10.
  SessionSnapshot full{
      4294967295u, 9, 11, 3, {{10, {1, 200}}}, {{5}, {}}, std::vector<std::uint8_t>{255}};
  // The second iteration saves over the first, so a one-entry folder also shows that replacing
  // leaves no tmp or bak behind.
  for (const auto& [snapshot, layout] :
       {std::pair{SessionSnapshot{}, empty}, std::pair{full, filled}}) {
    ASSERT_TRUE(quorvel_transport::save_snapshot(main_, snapshot));
    EXPECT_EQ(files(), std::set<std::string>{"s.json=" + layout});
    auto loaded = quorvel_transport::load_snapshot(main_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, snapshot);
  }
}

// Each limit is accepted at its value and rejected one above: 32 pending entries, 4096 received
// entries, 1400 bytes per pending entry, and 41943040 bytes of received plus inflight data.
TEST(SnapshotValidation, LimitsAndTheirTexts) {
  // Gives entries consecutive seqs from first, and sets last_sent_seq one past the last, so only
  // the limit under test can fail; the u32 casts wrap.
  auto pending = [](std::uint32_t first, std::size_t n, std::size_t size = 1) {
    SessionSnapshot s;
    for (std::size_t i = 0; i < n; ++i) {
      s.pending_data.push_back(
          {static_cast<std::uint32_t>(first + i), std::vector<std::uint8_t>(size, 1)});
    }
    s.last_sent_seq = static_cast<std::uint32_t>(first + n);
    return s;
  };
  // Puts all of total in the first received entry and leaves the rest empty; inflight bytes count
  // toward the same limit, as received(1, 41943040, 1) reporting 41943041 shows.
  auto received = [](std::size_t entries, std::size_t total, std::size_t inflight) {
    SessionSnapshot s;
    s.received_data.resize(entries);
    if (entries > 0) s.received_data[0].resize(total);
    if (inflight > 0) s.inflight_data = std::vector<std::uint8_t>(inflight);
    return s;
  };
  // Two faults at once, an oversized entry 5 and a gap from 5 to 9; the expected text names only
  // the size of entry 5.
  SessionSnapshot both_wrong = pending(5, 2);
  both_wrong.pending_data[0].data.resize(1401);
  both_wrong.pending_data[1].seq = 9;
  // Seqs 5, 6, 8.
  SessionSnapshot gap = pending(5, 3);
  gap.pending_data[2].seq = 8;
  // Entries 5, 6, 7 require last_sent_seq 8, which the message reports in parentheses.
  SessionSnapshot behind = pending(5, 3);
  behind.last_sent_seq = 7;
  // With no pending entries, last_sent_seq is unconstrained.
  SessionSnapshot free_seq;
  free_seq.last_sent_seq = 123456;

  // pending(4294967295u, 3) gives seqs 4294967295, 0 and 1 with last_sent_seq 2, so contiguity is
  // checked with u32 wrap-around.
  const std::pair<SessionSnapshot, std::string> cases[] = {
      {pending(0, 32), "ok"},
      {pending(0, 33), "too many pending entries: 33"},
      {received(4096, 0, 0), "ok"},
      {received(4097, 0, 0), "too many received entries: 4097"},
      {received(1, 41943040 - 10, 10), "ok"},
      {received(1, 41943040, 1), "received data exceeds limit: 41943041 bytes"},
      {received(0, 0, 41943041), "received data exceeds limit: 41943041 bytes"},
      {pending(7, 1, 1400), "ok"},
      {pending(7, 1, 1401), "pending entry 7 is too large: 1401 bytes"},
      {both_wrong, "pending entry 5 is too large: 1401 bytes"},
      {gap, "pending entries are not contiguous"},
      {behind, "last_sent_seq 7 does not follow pending entries (8)"},
      {pending(4294967295u, 3), "ok"},
      {free_seq, "ok"},
  };
  for (const auto& [snapshot, expected] : cases) {
    auto r = quorvel_transport::validate_snapshot(snapshot);
    // The error texts are compared verbatim, so changing a message breaks this test.
    EXPECT_EQ(r ? "ok" : text_of(r.error()), expected);
  }
  // Confirms the wrap: 4294967295 + 3 cast to u32 is 2.
  EXPECT_EQ(pending(4294967295u, 3).last_sent_seq, 2u);
}

// Validation runs before any file step: the rejected save leaves every file byte-identical and
// creates no tmp. Here the pending seqs 10 and 11 require 12, not 99.
TEST_F(SnapshotFileTest, AFailedCheckTouchesNoFile) {
  ASSERT_TRUE(quorvel_transport::save_snapshot(main_, snapshot_with(1)));
  const auto before = files();
  SessionSnapshot bad = snapshot_with(2);
  bad.last_sent_seq = 99;
  auto r = quorvel_transport::save_snapshot(main_, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "last_sent_seq 99 does not follow pending entries (12)");
  EXPECT_EQ(files(), before);
}

TEST_F(SnapshotFileTest, ReaderTextsOfTheSnapshotForm) {
  const std::string head =
      R"({"session_id":1,"remote_session_id":2,"last_sent_seq":3,"last_recv_seq":4,)";
  const std::string at = " at line 1 column ";
  // Object-form cases start with head, so their columns are offset by head.size().
  auto col = [&](std::size_t c) { return at + std::to_string(c); };
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"session_id":1})", "missing field `remote_session_id`" + col(16)},
      {R"({"session_id":1,"session_id":1})", "duplicate field `session_id`" + col(28)},
      {R"({"session_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32" + col(24)},
      {"true", "invalid type: boolean `true`, expected struct SessionSnapshot" + col(4)},
      {"[1,2,3,4]", "invalid length 4, expected struct SessionSnapshot with 7 elements" + col(9)},
      {"[1,2,3,4,[],[],null,5]", "trailing characters" + col(21)},
      {"[1,2,3,4,[[5]]]",
       "invalid length 1, expected struct PendingEntry with 2 elements" + col(13)},
      {"[1,2,3,4,[[5,[1],0]]]", "trailing characters" + col(18)},
      {head + R"("pending_data":[7]})",
       "invalid type: integer `7`, expected struct PendingEntry" + col(head.size() + 17)},
      {head + R"("pending_data":[{"data":[]}]})", "missing field `seq`" + col(head.size() + 27)},
      {head + R"("pending_data":[],"received_data":[[256]]})",
       "invalid value: integer `256`, expected u8" + col(head.size() + 39)},
      {head + R"("pending_data":[],"inflight_data":"AAE="})",
       "invalid type: string \"AAE=\", expected a sequence" + col(head.size() + 40)},
      {head + R"("pending_data":[]} {})", "trailing characters" + col(head.size() + 20)},
      {head + "\"pending_data\":[], \"x\": \"\xFF\"}", "stream did not contain valid UTF-8"},
      {"[1,2,3,4,[[5,[]]]]", "last_sent_seq 3 does not follow pending entries (6)"},
  };
  // Each case overwrites main_ alone; with no tmp or bak present, the error comes from main.
  for (const auto& [text, expected] : cases) {
    write_text(main_, text);
    auto r = quorvel_transport::load_snapshot(main_);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(text_of(r.error()), expected) << text;
  }
}

// The array form may omit trailing received_data and inflight_data. The object form takes keys in
// any order and ignores unknown keys with any nested value. Whitespace, CR LF included, is allowed
// around tokens. An empty inflight array yields an empty vector, not nullopt.
TEST_F(SnapshotFileTest, AcceptedForms) {
  SessionSnapshot base{1, 2, 3, 4, {}, {}, std::nullopt};
  // last_sent_seq 6 follows the single pending seq 5.
  SessionSnapshot with_entry{1, 2, 6, 4, {{5, {9}}}, {{1, 2}}, std::vector<std::uint8_t>{}};
  const std::pair<std::string, SessionSnapshot> cases[] = {
      {"[1,2,3,4,[]]", base},
      {"[1,2,3,4,[],[]]", base},
      {"[1,2,3,4,[],[],null]", base},
      {R"({"pending_data":[],"last_recv_seq":4,"extra":{"a":[1,"x"]},"last_sent_seq":3,)"
       R"("remote_session_id":2,"session_id":1,"inflight_data":null})",
       base},
      {" \n\t[ 1 , 2 , 6 , 4 , [ [ 5 , [ 9 ] ] ] , [ [ 1 , 2 ] ] , [ ] ] \r\n", with_entry},
      {R"({"session_id":1,"remote_session_id":2,"last_sent_seq":6,"last_recv_seq":4,)"
       R"("pending_data":[{"data":[9],"other":0,"seq":5}],"received_data":[[1,2]],)"
       R"("inflight_data":[]})",
       with_entry},
  };
  for (const auto& [text, expected] : cases) {
    write_text(main_, text);
    auto r = quorvel_transport::load_snapshot(main_);
    ASSERT_TRUE(r) << text << ": " << text_of(r.error());
    EXPECT_EQ(*r, expected) << text;
  }
}

// Which snapshot a file holds, or how it is damaged.
enum class Holds { Nothing, A, B, C, Damaged, Folder };

// One row gives each file's starting content, the load's expected outcome, and each file's content
// after the load.
struct RecoveryCase {
  const char* name;
  Holds main, tmp, bak;
  std::string result;  // "none", "A", "B", "C" or the error text
  Holds main_after, tmp_after, bak_after;
};

// The rows show the rules: an intact main wins and its siblings stay. Otherwise an intact tmp,
// then an intact bak, is moved into place as main. When nothing is usable, the error comes from
// the first damaged file in the order main, tmp, bak, and no file changes. A damaged tmp left
// alone is removed and the load finds nothing.
TEST_F(SnapshotFileTest, RecoversFromEachLeftoverState) {
  // Each file is damaged in its own way, so that an error tells which file it came from.
  const std::string damage_main = "", damage_tmp = "{", damage_bak = "[";
  const std::string e_main = "EOF while parsing a value at line 1 column 0";
  const std::string e_tmp = "EOF while parsing an object at line 1 column 1";
  const std::string e_bak = "EOF while parsing a list at line 1 column 1";
  using enum Holds;
  const RecoveryCase cases[] = {
      {"none present", Nothing, Nothing, Nothing, "none", Nothing, Nothing, Nothing},
      {"main wins", A, B, C, "A", A, B, C},
      {"damaged main, tmp", Damaged, B, Nothing, "B", B, Nothing, Nothing},
      {"tmp and old bak", Nothing, B, C, "B", B, Nothing, C},
      {"damaged main, bak", Damaged, Nothing, C, "C", C, Nothing, Nothing},
      {"bak only", Nothing, Nothing, C, "C", C, Nothing, Nothing},
      {"all damaged", Damaged, Damaged, Damaged, e_main, Damaged, Damaged, Damaged},
      {"damaged tmp, bak", Nothing, Damaged, Damaged, e_tmp, Nothing, Damaged, Damaged},
      {"damaged bak only", Nothing, Nothing, Damaged, e_bak, Nothing, Nothing, Damaged},
      {"damaged main only", Damaged, Nothing, Nothing, e_main, Damaged, Nothing, Nothing},
      {"damaged main, damaged tmp", Damaged, Damaged, Nothing, e_main, Damaged, Damaged, Nothing},
      // An unfinished first save: nothing was saved yet, so nothing is resumed.
      {"damaged tmp only", Nothing, Damaged, Nothing, "none", Nothing, Nothing, Nothing},
      {"unreadable tmp only", Nothing, Folder, Nothing, "?", Nothing, Folder, Nothing},
  };
  const std::pair<Holds, std::string> names[] = {{A, "A"}, {B, "B"}, {C, "C"}};
  // Nothing, A, B and C are 0 to 3, so A, B and C get ids 100, 200 and 300.
  auto id_of = [](Holds h) { return static_cast<std::uint32_t>(h) * 100; };
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty folder, because the previous row's load may have moved or
    // removed files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto put = [&](const fs::path& path, Holds h, const std::string& damage) {
      if (h == Damaged) write_text(path, damage);
      if (h == Folder) fs::create_directory(path);
      if (h == A || h == B || h == C) write_text(path, json_of(snapshot_with(id_of(h))));
    };
    put(main_, c.main, damage_main);
    put(tmp_, c.tmp, damage_tmp);
    put(bak_, c.bak, damage_bak);
    // Capturing starts just before the load, so the warning check below sees only this row's load.
    quorvel_testing::LogCapture log;

    auto r = quorvel_transport::load_snapshot(main_);
    std::string result;
    // The result is the error text, "none" for an empty optional, or the matching letter; it stays
    // empty if the snapshot matches none, which fails the comparison.
    if (!r) {
      result = text_of(r.error());
    } else if (!*r) {
      result = "none";
    } else {
      for (const auto& [h, name] : names) {
        if (**r == snapshot_with(id_of(h))) result = name;
      }
    }
    // The "?" in that row is never compared; the check is only that the load fails rather than
    // treating the folder as damaged and removing it.
    if (c.tmp == Folder) {
      EXPECT_FALSE(r) << "a temporary file that cannot be read is not taken as damaged";
    } else {
      EXPECT_EQ(result, c.result);
    }

    std::set<std::string> expected;
    auto expect = [&](const char* name, Holds h, const std::string& damage) {
      if (h == Nothing) return;
      std::string content = h == Damaged  ? damage
                            : h == Folder ? "<dir>"
                                          : json_of(snapshot_with(id_of(h)));
      expected.insert(std::string(name) + "=" + content);
    };
    expect("s.json", c.main_after, damage_main);
    expect("s.tmp", c.tmp_after, damage_tmp);
    expect("s.bak", c.bak_after, damage_bak);
    EXPECT_EQ(files(), expected);
    // The warning must appear exactly when the load removed a damaged tmp, and in no other row.
    const bool removed_tmp = c.tmp == Damaged && c.tmp_after == Nothing;
    EXPECT_EQ(log.contains(spdlog::level::warn, "Removed unreadable temporary session snapshot"),
              removed_tmp);
  }
}

// Runs the real file operations, but makes chosen steps fail. A crash makes its step and
// every later one fail, as if the process had died there; a torn write leaves half the bytes.
class FaultyFiles final : public SnapshotFiles {
 public:
  enum class Mode { FailChosen, CrashAt };

  // chosen holds zero-based indices counted over every step that passes through take, failed steps
  // included.
  FaultyFiles(const fs::path& dir, Mode mode, std::set<std::size_t> chosen)
      : dir_(dir), mode_(mode), chosen_(std::move(chosen)) {}

  // Names of the mutating steps in call order; present and open are not recorded.
  std::vector<std::string> steps;

  // Reads pass straight through, so loads never see injected failures.
  bool present(const fs::path& path) override { return real().present(path); }
  std::expected<std::unique_ptr<quorvel_json::Input>, std::string> open(
      const fs::path& path) override {
    return real().open(path);
  }
  // On an injected failure no file is created; otherwise the real file is wrapped so that its
  // writes, flushes and closes are counted too.
  std::expected<std::unique_ptr<NewFile>, std::string> create(const fs::path& path) override {
    if (auto failed = take("create " + name(path))) return std::unexpected(*failed);
    auto file = real().create(path);
    if (!file) return std::unexpected(file.error());
    return std::make_unique<File>(*this, name(path), std::move(*file));
  }
  std::expected<void, std::string> rename(const fs::path& from, const fs::path& to) override {
    if (auto failed = take("rename " + name(from) + " " + name(to)))
      return std::unexpected(*failed);
    return real().rename(from, to);
  }
  std::expected<void, std::string> remove_if_exists(const fs::path& path) override {
    if (auto failed = take("remove " + name(path))) return std::unexpected(*failed);
    return real().remove_if_exists(path);
  }
  std::expected<void, std::string> sync_folder(const fs::path& folder) override {
    if (auto failed = take("sync " + name(folder))) return std::unexpected(*failed);
    return real().sync_folder(folder);
  }

 private:
  class File final : public NewFile {
   public:
    File(FaultyFiles& owner, std::string name, std::unique_ptr<NewFile> file)
        : owner_(owner), name_(std::move(name)), file_(std::move(file)) {}
    // A failing write first passes half of this call's bytes to the real file, leaving a torn file
    // as a crash mid-write would.
    std::expected<void, std::string> write(std::span<const char> bytes) override {
      if (auto failed = owner_.take("write " + name_)) {
        (void)file_->write(bytes.first(bytes.size() / 2));
        return std::unexpected(*failed);
      }
      return file_->write(bytes);
    }
    std::expected<void, std::string> flush_to_disk() override {
      if (auto failed = owner_.take("flush " + name_)) return std::unexpected(*failed);
      return file_->flush_to_disk();
    }
    std::expected<void, std::string> close() override {
      if (auto failed = owner_.take("close " + name_)) return std::unexpected(*failed);
      return file_->close();
    }

   private:
    FaultyFiles& owner_;
    std::string name_;
    std::unique_ptr<NewFile> file_;
  };

  // The process-wide real operations that each call forwards to.
  static SnapshotFiles& real() { return quorvel_transport::disk_files(); }
  // Relative to the test folder, so the folder itself shows as "." and the names match the
  // expected step lists.
  std::string name(const fs::path& path) const { return path.lexically_relative(dir_).string(); }

  // Records the step, then returns failure text if its index was chosen or a crash already
  // happened.
  std::optional<std::string> take(const std::string& step) {
    const std::size_t index = steps.size();
    steps.push_back(step);
    if (crashed_ || chosen_.contains(index)) {
      // Only CrashAt latches, so in FailChosen mode the steps after a failure run normally.
      crashed_ = crashed_ || mode_ == Mode::CrashAt;
      return "injected failure at " + step;
    }
    return std::nullopt;
  }

  fs::path dir_;
  Mode mode_;
  std::set<std::size_t> chosen_;
  bool crashed_ = false;
};

// The folder ("." is the test's folder) is synced last: before that, a power cut could still
// bring back the previous snapshot.
const std::vector<std::string> kReplaceSteps = {
    "create s.tmp",        "write s.tmp",         "flush s.tmp",  "close s.tmp", "remove s.bak",
    "rename s.json s.bak", "rename s.tmp s.json", "remove s.bak", "sync ."};
// A first save has no main to move aside, so it skips both backup removals and the rename to bak.
// In a replace, the first "remove s.bak" clears a stale backup before main is renamed to it, and
// the second drops the backup after the install.
const std::vector<std::string> kFirstSaveSteps = {
    "create s.tmp", "write s.tmp", "flush s.tmp", "close s.tmp", "rename s.tmp s.json", "sync ."};

TEST_F(SnapshotFileTest, SaveTakesTheProtocolSteps) {
  FaultyFiles first(dir_, FaultyFiles::Mode::FailChosen, {});
  ASSERT_TRUE(quorvel_transport::save_snapshot(main_, snapshot_with(1), first));
  EXPECT_EQ(first.steps, kFirstSaveSteps);
  FaultyFiles again(dir_, FaultyFiles::Mode::FailChosen, {});
  ASSERT_TRUE(quorvel_transport::save_snapshot(main_, snapshot_with(2), again));
  EXPECT_EQ(again.steps, kReplaceSteps);
}

// Replace: a crash up to the rename of main to bak leaves the old main intact. A crash at the
// install rename leaves a complete tmp, which the load prefers over bak, giving "new". First save:
// a crash at create or write leaves no tmp or a torn one, giving "none"; from flush on, tmp is
// complete.
TEST_F(SnapshotFileTest, ASaveInterruptedAtAnyStepLeavesOldOrNew) {
  const SessionSnapshot old_one = snapshot_with(1), new_one = snapshot_with(2);
  struct Scenario {
    bool has_old;
    const std::vector<std::string>& steps;
    std::vector<const char*> outcome;  // what the next load finds after a crash at each step
  };
  const Scenario scenarios[] = {
      {true, kReplaceSteps, {"old", "old", "old", "old", "old", "old", "new", "new", "new"}},
      {false, kFirstSaveSteps, {"none", "none", "new", "new", "new", "new"}},
  };
  for (const Scenario& s : scenarios) {
    for (std::size_t step = 0; step < s.steps.size(); ++step) {
      SCOPED_TRACE(s.steps[step]);
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      if (s.has_old) {
        ASSERT_TRUE(quorvel_transport::save_snapshot(main_, old_one));
      }
      FaultyFiles crashing(dir_, FaultyFiles::Mode::CrashAt, {step});
      // The crashed save reports failure at every step, even the final sync when all files are
      // already in place.
      EXPECT_FALSE(quorvel_transport::save_snapshot(main_, new_one, crashing));

      auto loaded = quorvel_transport::load_snapshot(main_);
      ASSERT_TRUE(loaded) << text_of(loaded.error());
      const std::string found = !*loaded              ? "none"
                                : **loaded == old_one ? "old"
                                : **loaded == new_one ? "new"
                                                      : "mixture";
      EXPECT_EQ(found, s.outcome[step]);
      // Whatever the load repaired, the next save succeeds and is found.
      ASSERT_TRUE(quorvel_transport::save_snapshot(main_, new_one));
      EXPECT_EQ(quorvel_transport::load_snapshot(main_).value(), new_one);
    }
  }
}

// Unlike a crash, the steps after a failure run, so the save's cleanup shows. After a failed
// create, remove or rename, tmp is gone; after a failed write, flush or close, tmp stays with half
// or all of the new text.
TEST_F(SnapshotFileTest, AFailedStepReportsItsTextAndKeepsTheOldSnapshot) {
  const SessionSnapshot old_one = snapshot_with(1), new_one = snapshot_with(2);
  const std::string old_text = json_of(old_one), new_text = json_of(new_one);
  // The torn write's content, per FaultyFiles::File::write.
  const std::string half = new_text.substr(0, new_text.size() / 2);
  struct Case {
    std::set<std::size_t> failing;
    std::string error;
    std::set<std::string> files_after;
  };
  // With step 6 failing, step 7 is the restoring rename of s.bak to s.json rather than the later
  // backup removal in kReplaceSteps.
  const std::string combined =
      "failed to install snapshot: injected failure at rename s.tmp s.json; failed to restore "
      "backup: injected failure at rename s.bak s.json";
  const Case cases[] = {
      {{0}, "injected failure at create s.tmp", {"s.json=" + old_text}},
      {{1}, "injected failure at write s.tmp", {"s.json=" + old_text, "s.tmp=" + half}},
      {{2}, "injected failure at flush s.tmp", {"s.json=" + old_text, "s.tmp=" + new_text}},
      {{3}, "injected failure at close s.tmp", {"s.json=" + old_text, "s.tmp=" + new_text}},
      {{4}, "injected failure at remove s.bak", {"s.json=" + old_text}},
      {{5}, "injected failure at rename s.json s.bak", {"s.json=" + old_text}},
      {{6}, "injected failure at rename s.tmp s.json", {"s.json=" + old_text}},
      // The new file is in place, but its old backup could not be deleted.
      {{7}, "injected failure at remove s.bak", {"s.json=" + new_text, "s.bak=" + old_text}},
      // All files are in place, but not yet durable: the save fails, so that the caller
      // holds back what only the new snapshot would vouch for.
      {{8}, "injected failure at sync .", {"s.json=" + new_text}},
      // Neither the install nor the restore: the old snapshot survives as the backup.
      {{6, 7}, combined, {"s.bak=" + old_text}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(quorvel_transport::save_snapshot(main_, old_one));
    FaultyFiles failing(dir_, FaultyFiles::Mode::FailChosen, c.failing);
    auto r = quorvel_transport::save_snapshot(main_, new_one, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.error);
    EXPECT_EQ(files(), c.files_after);
    // Only failures after the install rename leave the new snapshot as main.
    const bool new_in_place =
        c.failing == std::set<std::size_t>{7} || c.failing == std::set<std::size_t>{8};
    // In the {6, 7} row there is no s.json, so this load recovers the old snapshot from the
    // backup.
    EXPECT_EQ(quorvel_transport::load_snapshot(main_).value(), new_in_place ? new_one : old_one);
  }
}

// Step 6 is the install rename, step 7 the restore of the backup, and step 8 the tmp removal. The
// reported error stays the install failure; the removal failure reaches only a single warning.
TEST_F(SnapshotFileTest, WarnsWhenTheTemporaryFileOutlivesAFailedInstall) {
  ASSERT_TRUE(quorvel_transport::save_snapshot(main_, snapshot_with(1)));
  // The install fails, the backup goes back, and then the temporary file cannot be removed.
  FaultyFiles failing(dir_, FaultyFiles::Mode::FailChosen, {6, 8});
  quorvel_testing::LogCapture log;
  auto r = quorvel_transport::save_snapshot(main_, snapshot_with(2), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "injected failure at rename s.tmp s.json");
  ASSERT_EQ(failing.steps.back(), "remove s.tmp");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "quorvel_transport::persist");
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].text, "Failed to remove temporary session snapshot " + tmp_.string() +
                                 " after install failure: injected failure at remove s.tmp");
  EXPECT_EQ(quorvel_transport::load_snapshot(main_).value(), snapshot_with(1));
}

// Deleting when no file exists succeeds.
TEST_F(SnapshotFileTest, DeleteRemovesAllThreeAndStopsAtTheFirstFailure) {
  EXPECT_TRUE(quorvel_transport::delete_snapshot(main_));
  for (const fs::path& p : {main_, tmp_, bak_}) write_text(p, "x");
  // The main file goes last: without it a load would resume a leftover sibling.
  FaultyFiles failing(dir_, FaultyFiles::Mode::FailChosen, {1});
  auto r = quorvel_transport::delete_snapshot(main_, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "injected failure at remove s.bak");
  EXPECT_EQ(failing.steps, (std::vector<std::string>{"remove s.tmp", "remove s.bak"}));
  // s.tmp is already gone, because the first attempt removed it before it stopped.
  EXPECT_EQ(files(), (std::set<std::string>{"s.bak=x", "s.json=x"}));
  // The removals of the missing tmp and bak still count as steps 0 and 1 and the sync as step 2,
  // so index 3 is the removal of s.json.
  FaultyFiles at_main(dir_, FaultyFiles::Mode::FailChosen, {3});
  r = quorvel_transport::delete_snapshot(main_, at_main);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "injected failure at remove s.json");
  EXPECT_EQ(files(), (std::set<std::string>{"s.json=x"}));
  EXPECT_TRUE(quorvel_transport::delete_snapshot(main_));
  EXPECT_TRUE(files().empty());
}

// The first sync makes the sibling removals durable before main goes, and the second makes the
// removal of main durable.
TEST_F(SnapshotFileTest, DeleteSyncsTheFolderAfterRemoving) {
  for (const fs::path& p : {main_, tmp_, bak_}) write_text(p, "x");
  FaultyFiles watch(dir_, FaultyFiles::Mode::FailChosen, {});
  ASSERT_TRUE(quorvel_transport::delete_snapshot(main_, watch));
  EXPECT_EQ(watch.steps, (std::vector<std::string>{"remove s.tmp", "remove s.bak", "sync .",
                                                   "remove s.json", "sync ."}));
  EXPECT_TRUE(files().empty());

  // The siblings' removal is on the disk before the main file goes.
  for (const fs::path& p : {main_, tmp_}) write_text(p, "x");
  // Index 2 is the first sync; its failure stops the delete before main is removed, though tmp is
  // already gone.
  FaultyFiles failing(dir_, FaultyFiles::Mode::FailChosen, {2});
  auto r = quorvel_transport::delete_snapshot(main_, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "injected failure at sync .");
  EXPECT_EQ(files(), (std::set<std::string>{"s.json=x"}));

  // A folder that is not there holds no snapshot, so its absence is no failure to sync.
  const fs::path gone = dir_ / "gone" / "s.json";
  FaultyFiles absent(dir_, FaultyFiles::Mode::FailChosen, {});
  EXPECT_TRUE(quorvel_transport::delete_snapshot(gone, absent));
  EXPECT_EQ(absent.steps.size(), 3u) << "three removals, no sync";
  EXPECT_TRUE(quorvel_transport::delete_snapshot(gone));
}

// An empty path and one ending in a separator have no file name. Load returns nullopt and delete
// succeeds without a single file step, while save fails. cwd_tmp shows that an empty stem does not
// create ".tmp" in the working folder.
TEST_F(SnapshotFileTest, PathsThatNameNoUsableFile) {
  const fs::path cwd_tmp = fs::current_path() / ".tmp";
  ASSERT_FALSE(fs::exists(cwd_tmp));
  FaultyFiles watch(dir_, FaultyFiles::Mode::FailChosen, {});
  for (const fs::path& none : {fs::path(), dir_ / ""}) {
    EXPECT_EQ(quorvel_transport::load_snapshot(none, watch).value(), std::nullopt);
    EXPECT_TRUE(quorvel_transport::delete_snapshot(none, watch));
    auto saved = quorvel_transport::save_snapshot(none, snapshot_with(1), watch);
    ASSERT_FALSE(saved);
    EXPECT_EQ(text_of(saved.error()), "snapshot path names no file");
  }
  EXPECT_TRUE(watch.steps.empty()) << "a path that names no file touched " << watch.steps[0];
  EXPECT_FALSE(fs::exists(cwd_tmp));

  // "s.BAK" is rejected too, so the extension check ignores case.
  for (const char* own_sibling : {"s.tmp", "s.BAK"}) {
    const fs::path p = dir_ / own_sibling;
    const std::string text = "snapshot file must not have the extension tmp or bak";
    EXPECT_EQ(text_of(quorvel_transport::save_snapshot(p, snapshot_with(1)).error()), text);
    EXPECT_EQ(text_of(quorvel_transport::load_snapshot(p).error()), text);
    EXPECT_EQ(text_of(quorvel_transport::delete_snapshot(p).error()), text);
  }
  EXPECT_TRUE(files().empty());

  // A name without an extension gets one added for its siblings.
  const fs::path bare = dir_ / "state";
  // The siblings become "state.tmp" and "state.bak", at step indices 0 and 4 as in kReplaceSteps.
  ASSERT_TRUE(quorvel_transport::save_snapshot(bare, snapshot_with(1)));
  ASSERT_TRUE(quorvel_transport::save_snapshot(bare, snapshot_with(2), watch));
  EXPECT_EQ(watch.steps[0], "create state.tmp");
  EXPECT_EQ(watch.steps[4], "remove state.bak");

  // A name without a folder lies in the working folder, and that is the folder synced.
  const fs::path cwd = fs::current_path();
  // The results are stored and checked only after the working folder is restored, so the process
  // never stays inside the folder that TearDown deletes.
  fs::current_path(dir_);
  const bool saved = quorvel_transport::save_snapshot("w.json", snapshot_with(1)).has_value();
  const bool deleted = quorvel_transport::delete_snapshot("w.json").has_value();
  fs::current_path(cwd);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(deleted);
}

// For "会话.状态" the sibling is "会话.tmp", so an existing extension is replaced, not appended to.
// After the replace, the folder still holds only the main file.
TEST_F(SnapshotFileTest, NamesOutsideTheNarrowCodePageWorkAsAnyOther) {
  quorvel_testing::LogCapture log;
  // A Chinese folder and file, and once an extension in Chinese as well.
  for (const std::u8string name : {u8"会话.json", u8"会话.状态"}) {
    const fs::path folder = dir_ / fs::path(u8"网关");
    const fs::path main = folder / fs::path(name);
    fs::create_directories(folder);
    ASSERT_TRUE(quorvel_transport::save_snapshot(main, snapshot_with(1)));
    ASSERT_TRUE(quorvel_transport::save_snapshot(main, snapshot_with(2)));  // through the backup
    EXPECT_EQ(quorvel_transport::load_snapshot(main).value(), snapshot_with(2));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(main));
    ASSERT_TRUE(quorvel_transport::delete_snapshot(main));
    EXPECT_TRUE(fs::is_empty(folder));

    // The temporary file's path reaches the log in UTF-8.
    fs::path tmp = main;
    tmp.replace_extension(".tmp");
    write_text(tmp, "{");
    // A damaged tmp alone is removed, and the load finds nothing.
    EXPECT_EQ(quorvel_transport::load_snapshot(main).value(), std::nullopt);
    // u8string bytes are copied into a std::string byte for byte to match the UTF-8 log text.
    const std::u8string shown = tmp.u8string();
    EXPECT_TRUE(log.contains(spdlog::level::warn, "Removed unreadable temporary session snapshot " +
                                                      std::string(shown.begin(), shown.end())));
  }
}

#ifdef _WIN32
TEST_F(SnapshotFileTest, AMainFileHeldWithoutDeleteSharingFailsTheSaveAndKeepsTheOldOne) {
  ASSERT_TRUE(quorvel_transport::save_snapshot(main_, snapshot_with(1)));
  // As an antivirus scanner or backup agent holds it: reading shared, deleting not. The save
  // waits its 200 ms out and then fails; the old snapshot stays whole.
  const HANDLE holder = ::CreateFileW(main_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto held = quorvel_transport::save_snapshot(main_, snapshot_with(2));
  ::CloseHandle(holder);
  ASSERT_FALSE(held);
  EXPECT_FALSE(text_of(held.error()).empty());
  // The failed save removes its temporary file.
  EXPECT_FALSE(fs::exists(tmp_));
  EXPECT_EQ(quorvel_transport::load_snapshot(main_).value(), snapshot_with(1));
  // Let go, the next save goes through.
  ASSERT_TRUE(quorvel_transport::save_snapshot(main_, snapshot_with(3)));
  EXPECT_EQ(quorvel_transport::load_snapshot(main_).value(), snapshot_with(3));
  // One file: the successful save left no tmp or bak.
  EXPECT_EQ(files().size(), 1u);
}
#endif

// HeapProbe reports peak allocated bytes during its scope. Save must stay under 256 KiB, far below
// the file size, so it cannot hold the whole text. Load must stay under twice the 1048576 payload
// bytes.
TEST_F(SnapshotFileTest, LargeSnapshotNeedsMemoryForItsDataOnly) {
  if (!quorvel_testing::heap_counted()) GTEST_SKIP() << "allocation counting needs glibc";
  // 1 MiB of payload makes a file of about 11 MiB; neither side may hold that text.
  SessionSnapshot big;
  // Each of the 128 entries holds 8192 copies of its index, and every byte prints as its own
  // indented line of pretty JSON.
  for (int i = 0; i < 128; ++i) big.received_data.emplace_back(8192, static_cast<std::uint8_t>(i));
  const auto data_bytes = static_cast<std::int64_t>(128 * 8192);

  std::int64_t save_extra = 0;
  {
    const quorvel_testing::HeapProbe probe;
    ASSERT_TRUE(quorvel_transport::save_snapshot(main_, big));
    save_extra = probe.peak_bytes();
  }
  // Above 10 MiB, which confirms the text is far larger than the 256 KiB limit on save.
  EXPECT_GT(fs::file_size(main_), 10u * 1024 * 1024);
  EXPECT_LT(save_extra, 256 * 1024) << "save held " << save_extra << " bytes";

  const quorvel_testing::HeapProbe probe;
  auto loaded = quorvel_transport::load_snapshot(main_);
  const std::int64_t load_peak = probe.peak_bytes();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(**loaded, big);
  EXPECT_LT(load_peak, 2 * data_bytes) << "load held " << load_peak << " bytes";
}

}  // namespace
