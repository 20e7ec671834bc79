#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "quorvel_testing/heap_probe.hpp"
#include "quorvel_transport/persist.hpp"

// A snapshot file past the limits is refused at no more cost than a valid snapshot: what lies
// beyond a limit is read and counted, never held. A huge string costs its error text only a
// quoted prefix.
namespace {

namespace fs = std::filesystem;
namespace json = quorvel_json;
using quorvel_transport::PersistError;
using quorvel_transport::SessionSnapshot;
using quorvel_transport::SnapshotFiles;

// A file made while it is read, so that the test holds none of it: a head, one element `count`
// times with separators between, a tail.
struct Generated {
  std::string head;
  std::string element;
  std::size_t count;
  std::string tail;
  std::string separator = ",";

  std::size_t size() const { return head.size() + body() + tail.size(); }
  std::size_t body() const {
    return count * (element.size() + separator.size()) - separator.size();
  }
};

class GeneratedInput final : public json::Input {
 public:
  explicit GeneratedInput(const Generated& file) : file_(file) {}
  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    std::size_t n = 0;
    while (n < into.size() && at_ < file_.size()) into[n++] = byte_at(at_++);
    return n;
  }

 private:
  char byte_at(std::size_t i) const {
    if (i < file_.head.size()) return file_.head[i];
    i -= file_.head.size();
    if (i >= file_.body()) return file_.tail[i - file_.body()];
    const std::size_t k = i % (file_.element.size() + file_.separator.size());
    return k < file_.element.size() ? file_.element[k] : file_.separator[k - file_.element.size()];
  }

  const Generated& file_;
  std::size_t at_ = 0;
};

// Only the main file exists, and it is the generated one.
class GeneratedFiles final : public SnapshotFiles {
 public:
  GeneratedFiles(fs::path main, const Generated& file) : main_(std::move(main)), file_(file) {}
  bool present(const fs::path& path) override { return path == main_; }
  std::expected<std::unique_ptr<json::Input>, std::string> open(const fs::path&) override {
    return std::make_unique<GeneratedInput>(file_);
  }
  std::expected<std::unique_ptr<NewFile>, std::string> create(const fs::path&) override {
    return std::unexpected(std::string("read only"));
  }
  std::expected<void, std::string> rename(const fs::path&, const fs::path&) override {
    return std::unexpected(std::string("read only"));
  }
  std::expected<void, std::string> remove_if_exists(const fs::path&) override {
    return std::unexpected(std::string("read only"));
  }

 private:
  fs::path main_;
  const Generated& file_;
};

const std::string kIds =
    R"("session_id":1,"remote_session_id":2,"last_sent_seq":0,"last_recv_seq":4)";

TEST(SnapshotLimits, HostileFilesAreRefusedWithoutBeingHeld) {
  struct Case {
    const char* name;
    Generated file;
    std::string expected;
  };
  // Far past each limit, so that holding the entries would show in the heap.
  constexpr std::size_t kMany = 300000;
  const std::string trailing = "{" + kIds + R"(,"pending_data":[],"received_data":[)";
  std::string forty_pending = "[0,[]]";
  for (int i = 1; i < 40; ++i) forty_pending += ",[0,[]]";
  const Case cases[] = {
      {"empty received entries",
       {"{" + kIds + R"(,"pending_data":[],"received_data":[)", "[]", kMany, "]}"},
       "too many received entries: 300000"},
      {"pending entries",
       {"{" + kIds + R"(,"pending_data":[)", "[0,[]]", kMany, "]}"},
       "too many pending entries: 300000"},
      {"one huge pending entry",
       {"{" + kIds + R"(,"pending_data":[[0,[)", "1", 10 * kMany, "]]]}"},
       "pending entry 0 is too large: 3000000 bytes"},
      // The checks' order holds whatever the order of the keys.
      {"received entries before too many pending ones",
       {R"({"received_data":[)", "[7]", kMany,
        R"(],"pending_data":[)" + forty_pending + "]," + kIds + "}"},
       "too many pending entries: 40"},
      {"a 10 MB string as an id",
       {R"({"session_id":")", "x", 10'000'000, "\"}", ""},
       "invalid type: string \"" + std::string(64, 'x') +
           "\"..., expected u32 at line 1 column 10000016"},
      // A fault of the form after the limit is still the reader's own text.
      {"received entries, then trailing text",
       {trailing, "[]", kMany, "]} x"},
       "trailing characters at line 1 column " +
           std::to_string(trailing.size() + kMany * 3 - 1 + 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedFiles files("s.json", c.file);
    const quorvel_testing::HeapProbe probe;
    auto loaded = quorvel_transport::load_snapshot("s.json", files);
    const std::int64_t held = probe.peak_bytes();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(std::get<PersistError>(loaded.error()).text, c.expected);
    if (quorvel_testing::heap_counted()) {
      EXPECT_LT(held, 1024 * 1024) << "the load held " << held << " bytes";
    }
  }
}

TEST(SnapshotLimits, AFileAtEveryCountLimitLoads) {
  SessionSnapshot full;
  for (std::uint32_t i = 0; i < quorvel_transport::MAX_PENDING_ENTRIES; ++i) {
    full.pending_data.push_back(
        {100 + i, std::vector<std::uint8_t>(quorvel_transport::MAX_PENDING_ENTRY_BYTES, 9)});
  }
  full.last_sent_seq = 100 + quorvel_transport::MAX_PENDING_ENTRIES;
  full.received_data.assign(quorvel_transport::MAX_RECEIVED_ENTRIES, {1, 2});
  full.inflight_data = std::vector<std::uint8_t>(1000, 3);
  std::random_device entropy;
  const fs::path dir = fs::temp_directory_path() / ("quorvel_limits_" + std::to_string(entropy()));
  fs::create_directories(dir);
  ASSERT_TRUE(quorvel_transport::save_snapshot(dir / "s.json", full));
  auto loaded = quorvel_transport::load_snapshot(dir / "s.json");
  fs::remove_all(dir);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, full);
}

}  // namespace
