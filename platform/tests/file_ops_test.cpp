/*
 * Tests the file_ops wrappers, which report failure as an error value that is false on success. A
 * fixture gives each test a randomly named temporary folder, and its write helper creates, writes,
 * syncs and closes a file through OutputFile. The tests cover truncating on rewrite, reading back
 * in small chunks, and, on POSIX, replacing a planted file or link with a fresh file of our own.
 * They also cover rename_replacing, remove_file_if_exists and sync_folder on present and missing
 * paths. On Windows, retries through BusyPause are checked while another handle holds the file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "quorvel_platform/file_ops.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace ops = quorvel_platform::file_ops;

class FileOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device entropy;
    // Unlike the other fixtures, the name comes only from random_device, and an existing folder of
    // that name is not cleared first.
    dir_ = fs::temp_directory_path() / ("quorvel_file_ops_" + std::to_string(entropy()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Each step is expected to return a false error value. An ASSERT failure here returns only from
  // this helper, not from the calling test.
  void write(const fs::path& p, std::string_view text) {
    auto file = ops::OutputFile::create(p);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->write_all(text));
    EXPECT_FALSE(file->sync());
    EXPECT_FALSE(file->close());
  }
  fs::path dir_;
};

TEST_F(FileOpsTest, WritesTruncatesAndReadsBack) {
  const fs::path p = dir_ / "a.txt";
  write(p, "first, longer text");
  write(p, "second");
  EXPECT_EQ(content(p), "second");

  auto in = ops::InputFile::open(p);
  ASSERT_TRUE(in);
  std::string got;
  // A 4-byte buffer forces several reads for "second"; a read of 0 marks the end of the file.
  char buf[4];
  for (;;) {
    auto n = in->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "second");
}

#ifndef _WIN32
// A file planted under the name keeps neither its mode nor its owner, and a link there is
// replaced, not written through.
TEST_F(FileOpsTest, CreateMakesANewFileInPlaceOfAPlantedOneOrALink) {
  const fs::path planted = dir_ / "config.json.tmp";
  write(planted, "planted");
  // The planted file is made writable by everyone and, under root, given to another uid, so the
  // checks below show that none of this carries over.
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  const fs::path target = dir_ / "elsewhere";
  write(target, "theirs");
  const fs::path link = dir_ / "snapshot.tmp";
  fs::create_symlink(target, link);

  for (const fs::path& p : {planted, link}) {
    SCOPED_TRACE(p.string());
    write(p, "ours");
    struct stat info {};
    // lstat does not follow links, so a link left at the path would fail S_ISREG.
    ASSERT_EQ(::lstat(p.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_EQ(content(p), "ours");
  }
  // The link's old target must keep its content, so writing through the link did not happen.
  EXPECT_EQ(content(target), "theirs");
}
#endif

TEST_F(FileOpsTest, RenameReplacesAndRemoveToleratesAbsence) {
  const fs::path from = dir_ / "new.tmp", to = dir_ / "main.json";
  write(from, "new");
  write(to, "old");
  EXPECT_FALSE(ops::rename_replacing(from, to));
  EXPECT_EQ(content(to), "new");
  EXPECT_FALSE(fs::exists(from));

  // from no longer exists after the first rename, so a second rename returns a true error.
  EXPECT_TRUE(ops::rename_replacing(from, to)) << "renaming a missing file";
  EXPECT_FALSE(ops::remove_file_if_exists(to));
  EXPECT_FALSE(fs::exists(to));
  // Removing an absent file, or one whose folder is missing, succeeds.
  EXPECT_FALSE(ops::remove_file_if_exists(to));
  EXPECT_FALSE(ops::remove_file_if_exists(dir_ / "no-such-folder" / "x"));
  EXPECT_FALSE(ops::InputFile::open(to));
  EXPECT_FALSE(ops::OutputFile::create(dir_ / "no-such-folder" / "x"));
}

TEST_F(FileOpsTest, SyncsAnExistingFolderOnly) {
  write(dir_ / "file", "x");
  const std::pair<fs::path, bool> cases[] = {
      {dir_, true},
      {dir_ / "no-such-folder", false},
      {dir_ / "file", false},
  };
  for (const auto& [folder, synced] : cases) {
    // sync_folder returns an error that is false on success; a regular file in place of a folder
    // counts as a failure.
    EXPECT_EQ(!ops::sync_folder(folder), synced) << folder;
  }
}

#ifdef _WIN32
// A handle that shares reading only, as a scanner's or backup agent's does: no rename or delete
// of the file while it is open.
class Holder {
 public:
  // Sharing read only, without FILE_SHARE_DELETE, is what blocks others from renaming or deleting
  // the file.
  explicit Holder(const fs::path& p)
      : handle_(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Holder() { release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Safe to call twice: the handle is reset after closing, so the destructor does not close it
  // again.
  void release() {
    if (held()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

TEST_F(FileOpsTest, RenameAndDeleteWaitForAFileHeldWithoutDeleteSharing) {
  enum class Op { Rename, Remove };
  const struct {
    Op op;
    std::size_t released_at;  // the pause during which the holder lets go; 0: never
  } cases[] = {{Op::Rename, 1}, {Op::Rename, 5}, {Op::Rename, 0}, {Op::Remove, 2}, {Op::Remove, 0}};
  // When the holder never lets go, the recorded pauses must equal the whole BUSY_PAUSES sequence
  // in order.
  std::vector<std::chrono::milliseconds> all_pauses(std::begin(ops::BUSY_PAUSES),
                                                    std::end(ops::BUSY_PAUSES));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.op == Op::Rename ? "rename" : "remove")
                                    << ", released at " << c.released_at);
    const fs::path held = dir_ / "s.json", other = dir_ / "s.bak";
    write(held, "held");
    std::error_code ignored;
    fs::remove(other, ignored);
    Holder holder(held);
    ASSERT_TRUE(holder.held());
    std::vector<std::chrono::milliseconds> pauses;
    const ops::BusyPause pause = [&](std::chrono::milliseconds d) {
      pauses.push_back(d);
      // The pause is recorded before the size check, so a released_at of 0 never matches and the
      // file stays held. A value of N lets go during the Nth pause, so the retry after it
      // succeeds.
      if (pauses.size() == c.released_at) holder.release();
    };
    const std::error_code result = c.op == Op::Rename ? ops::rename_replacing(held, other, pause)
                                                      : ops::remove_file_if_exists(held, pause);
    if (c.released_at == 0) {
      // Either error code is accepted for a file that stays held.
      EXPECT_TRUE(result.value() == ERROR_SHARING_VIOLATION ||
                  result.value() == ERROR_ACCESS_DENIED)
          << result.message();
      EXPECT_EQ(pauses, all_pauses) << "200 ms of pauses in all";
      EXPECT_TRUE(fs::exists(held));
    } else {
      EXPECT_FALSE(result) << result.message();
      EXPECT_EQ(pauses.size(), c.released_at);
      EXPECT_FALSE(fs::exists(held));
      EXPECT_EQ(fs::exists(other), c.op == Op::Rename);
    }
  }
  // Other failures are not waited out.
  std::size_t paused = 0;
  const ops::BusyPause count = [&](std::chrono::milliseconds) { ++paused; };
  // A missing source fails at once, with no pause.
  EXPECT_TRUE(ops::rename_replacing(dir_ / "missing", dir_ / "x", count));
  EXPECT_EQ(paused, 0u);
}
#endif

}  // namespace
