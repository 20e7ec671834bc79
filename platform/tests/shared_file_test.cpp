/*
 * Tests SharedFile::open_append. Each case gets a random folder under the temp directory, which is
 * removed at teardown without throwing. The cases check three things: appends from a moved-into
 * object and from a later open land in order; an open file keeps taking writes after others rename
 * or delete it; and opening fails in a missing folder or through a symbolic link.
 */
#include "quorvel_platform/shared_file.hpp"

#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using quorvel_platform::SharedFile;

class SharedFileTest : public ::testing::Test {
 protected:
  SharedFileTest() {
    std::random_device rd;
    // Two random 32-bit values in hex make the folder name unlikely to clash with a parallel or
    // earlier run.
    dir = fs::temp_directory_path() / fmt::format("quorvel-shared-{:08x}{:08x}", rd(), rd());
    fs::create_directories(dir);
  }
  ~SharedFileTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST_F(SharedFileTest, CreatesThenAppends) {
  const fs::path p = dir / "f.log";
  {
    auto f = SharedFile::open_append(p);
    ASSERT_TRUE(f.has_value()) << to_string(f.error());
    ASSERT_TRUE(f->append("one\n").has_value());
    // The moved-into object writes to the same file, after "one".
    SharedFile moved = std::move(*f);
    ASSERT_TRUE(moved.append("two\n").has_value());
  }
  {
    auto f = SharedFile::open_append(p);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->append("three\n").has_value());
  }
  EXPECT_EQ(content(p), "one\ntwo\nthree\n");
}

TEST_F(SharedFileTest, OthersMayRenameAndDeleteItWhileOpen) {
  const fs::path p = dir / "f.log";
  const fs::path moved = dir / "f.log.1";
  auto f = SharedFile::open_append(p);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->append("before ").has_value());

  std::error_code ec;
  fs::rename(p, moved, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The open handle follows the renamed file, so "after" lands in f.log.1.
  ASSERT_TRUE(f->append("after").has_value());
  EXPECT_EQ(content(moved), "before after");

  // A second writer at the old name gets a file of its own.
  auto g = SharedFile::open_append(p);
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(g->append("new").has_value());
  // Holds only the second writer's text; nothing from the renamed file reaches it.
  EXPECT_EQ(content(p), "new");

  EXPECT_TRUE(fs::remove(moved, ec)) << ec.message();
  ASSERT_FALSE(ec);
  // Deleted while open, the file still takes writes through the handle.
  ASSERT_TRUE(f->append("still writable").has_value());
  // Assigning an error destroys the SharedFile and closes it; only after that must the deleted
  // file be gone.
  f = std::unexpected(quorvel_platform::OsError{});
  EXPECT_FALSE(fs::exists(moved));
}

TEST_F(SharedFileTest, OpenFailsInAMissingFolderAndOnALink) {
  const auto f = SharedFile::open_append(dir / "missing" / "f.log");
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().code, 0);
  EXPECT_FALSE(f.error().text.empty());
#ifndef _WIN32
  // Wine opens a link's target whatever the flags say, so this case is POSIX only.
  const fs::path target = dir / "theirs.log";
  std::ofstream(target) << "theirs";
  fs::create_symlink(target, dir / "gateway.log");
  // Opening through the link fails, and the target keeps its content untouched.
  EXPECT_FALSE(SharedFile::open_append(dir / "gateway.log").has_value());
  EXPECT_EQ(content(target), "theirs");
#endif
}

}  // namespace
