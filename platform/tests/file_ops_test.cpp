#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "quorvel_platform/file_ops.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = quorvel_platform::file_ops;

class FileOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device entropy;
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
  char buf[4];
  for (;;) {
    auto n = in->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "second");
}

TEST_F(FileOpsTest, RenameReplacesAndRemoveToleratesAbsence) {
  const fs::path from = dir_ / "new.tmp", to = dir_ / "main.json";
  write(from, "new");
  write(to, "old");
  EXPECT_FALSE(ops::rename_replacing(from, to));
  EXPECT_EQ(content(to), "new");
  EXPECT_FALSE(fs::exists(from));

  EXPECT_TRUE(ops::rename_replacing(from, to)) << "renaming a missing file";
  EXPECT_FALSE(ops::remove_file_if_exists(to));
  EXPECT_FALSE(fs::exists(to));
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
    EXPECT_EQ(!ops::sync_folder(folder), synced) << folder;
  }
}

}  // namespace
