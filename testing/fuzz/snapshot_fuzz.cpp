// The snapshot reader. The same text read whole from memory (read_snapshot_json, then
// validate_snapshot) and loaded by load_snapshot from a file read in pieces agree: the same
// snapshot, or the same error text. Where the text sits in the temporary or backup file only,
// the load repairs the files as it promises. A snapshot that reads back is written (pretty and
// compact) and saved, and each of those reads back the same.
//
// Input: a mode byte (bits 0-1: main, temporary or backup file; bits 2-4: the size of the
// pieces the file hands out), then the text.
#include <map>

#include "fuzz_target.hpp"
#include "quorvel_json/json.hpp"
#include "quorvel_transport/persist.hpp"

namespace {

namespace json = quorvel_json;
namespace qt = quorvel_transport;
using quorvel_testing::fuzz::Bytes;

// The mode byte puts the input in one of these three files, but load_snapshot is always asked for
// kMain, so the temporary and backup cases exercise its recovery path.
const std::filesystem::path kMain = "/fuzz/session.json";
const std::filesystem::path kTmp = "/fuzz/session.tmp";
const std::filesystem::path kBak = "/fuzz/session.bak";

// Hands a text out in pieces of one size (the last one shorter).
class PieceInput final : public json::Input {
 public:
  PieceInput(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    // The copy size is the smallest of the caller's buffer, the piece size and what is left. For a
    // 10-byte text with piece 3, reads return 3, 3, 3, 1 and then 0 once at_ reaches the end.
    const std::size_t n = std::min({into.size(), piece_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, into.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Files in memory, read in pieces.
class MemoryFiles final : public qt::SnapshotFiles {
 public:
  explicit MemoryFiles(std::size_t piece) : piece_(piece) {}

  // The map is keyed by the path's string form. It is public so the harness can seed inputs and
  // inspect the result after a load or save.
  std::map<std::string, std::string> files;

  bool present(const std::filesystem::path& path) override { return files.contains(path.string()); }
  std::expected<std::unique_ptr<json::Input>, std::string> open(
      const std::filesystem::path& path) override {
    const auto it = files.find(path.string());
    if (it == files.end()) return std::unexpected(std::string("not found"));
    // Each open gets its own copy of the text, read from offset zero.
    return std::make_unique<PieceInput>(it->second, piece_);
  }
  std::expected<std::unique_ptr<NewFile>, std::string> create(
      const std::filesystem::path& path) override {
    // Creating an existing file truncates it. File keeps a reference to this map entry, which
    // stays valid while other keys are inserted or erased.
    files[path.string()].clear();
    return std::make_unique<File>(files[path.string()]);
  }
  std::expected<void, std::string> rename(const std::filesystem::path& from,
                                          const std::filesystem::path& to) override {
    const auto it = files.find(from.string());
    if (it == files.end()) return std::unexpected(std::string("not found"));
    // The text is moved out before the erase, and any existing destination is overwritten, as a
    // replacing rename would do.
    std::string text = std::move(it->second);
    files.erase(it);
    files[to.string()] = std::move(text);
    return {};
  }
  std::expected<void, std::string> remove_if_exists(const std::filesystem::path& path) override {
    // Erasing an absent key does nothing, so this succeeds whether or not the file existed.
    files.erase(path.string());
    return {};
  }

 private:
  class File final : public NewFile {
   public:
    explicit File(std::string& text) : text_(text) {}
    std::expected<void, std::string> write(std::span<const char> bytes) override {
      return text_.write(bytes);
    }
    // Writes land directly in the map's string, so flushing and closing have nothing to do.
    std::expected<void, std::string> flush_to_disk() override { return {}; }
    std::expected<void, std::string> close() override { return {}; }

   private:
    json::StringOutput text_;
  };

  std::size_t piece_;
};

std::string written(const qt::SessionSnapshot& s, json::Writer::Style style) {
  std::string text;
  json::StringOutput out(text);
  json::Writer w(out, style);
  qt::write_snapshot_json(w, s);
  // Any snapshot must write without error.
  FUZZ_CHECK(w.finish().has_value());
  return text;
}

// Returns a snapshot only if it both parses and validates. Otherwise error receives the text that
// a failing load is expected to report.
std::optional<qt::SessionSnapshot> read_whole(std::string_view text, std::string& error) {
  json::Reader in(text);
  auto read = qt::read_snapshot_json(in);
  if (!read) {
    error = read.error().to_string();
    return std::nullopt;
  }
  if (auto valid = qt::validate_snapshot(*read); !valid) {
    error = std::get<qt::PersistError>(valid.error()).text;
    return std::nullopt;
  }
  return std::move(*read);
}

// Fails the run if the load error is not a persistence error, since only those carry comparable
// text.
std::string persist_text(const qt::TransportError& e) {
  const auto* p = std::get_if<qt::PersistError>(&e);
  FUZZ_CHECK(p != nullptr);
  return p->text;
}

void check_written(const qt::SessionSnapshot& s) {
  for (const auto style : {json::Writer::Style::Pretty, json::Writer::Style::Compact}) {
    const std::string text = written(s, style);
    std::string error;
    const auto again = read_whole(text, error);
    FUZZ_CHECK_MSG(again && *again == s, "a written snapshot does not read back the same");
  }
  // Pieces of 4096 make the save-and-load round trip cover large reads, while the main input
  // covers the small ones.
  MemoryFiles disk(4096);
  FUZZ_CHECK(qt::save_snapshot(kMain, s, disk).has_value());
  // After the save, only the main file may remain, and it must hold the pretty form byte for byte.
  // A leftover temporary or backup file fails this.
  FUZZ_CHECK(disk.files.size() == 1 &&
             disk.files[kMain.string()] == written(s, json::Writer::Style::Pretty));
  const auto loaded = qt::load_snapshot(kMain, disk);
  FUZZ_CHECK_MSG(loaded && *loaded && **loaded == s, "a saved snapshot does not load the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Bits 2-4 index this table. For mode 0x0E, (0x0E >> 2) & 7 = 3 gives pieces of 7, and 0x0E & 3
  // = 2 picks the backup file.
  static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 16, 100, 4096, 1 << 20};
  const std::uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string whole_error;
  const auto whole = read_whole(text, whole_error);

  MemoryFiles disk(kPieces[(mode >> 2) & 7]);
  // A low-bit value of 0 or 3 both select the main file.
  const std::filesystem::path& where = (mode & 3) == 1 ? kTmp : (mode & 3) == 2 ? kBak : kMain;
  disk.files[where.string()] = text;
  const auto loaded = qt::load_snapshot(kMain, disk);

  // When the whole-text read succeeds, the load must yield that snapshot whichever file held the
  // text, and must leave it in the main file alone.
  if (whole) {
    FUZZ_CHECK_MSG(loaded && *loaded && **loaded == *whole,
                   "read whole, the snapshot is valid; loaded in pieces, it is not the same");
    // Repaired: the snapshot now stands in the main file alone.
    FUZZ_CHECK(disk.files.size() == 1 && disk.files[kMain.string()] == text);
    check_written(*whole);
  } else if (where == kTmp) {
    // A damaged temporary file alone is a first save that never completed.
    FUZZ_CHECK(loaded && !*loaded && disk.files.empty());
  } else {
    // A bad main or backup file must fail the load with exactly the whole-read error text, so
    // chunked and whole parsing report alike.
    FUZZ_CHECK_MSG(!loaded && persist_text(loaded.error()) == whole_error,
                   "read whole and loaded in pieces, the text gives different errors");
  }
  return 0;
}

namespace quorvel_testing::fuzz {

TargetInfo target_info() {
  // The four snapshots are a default one, one with every field set, one without the in-flight slot
  // or pending entries, and one with three pending entries of the largest allowed size.
  TargetInfo info{"snapshot", 16384, {}, {}};
  std::vector<qt::SessionSnapshot> snapshots(4);
  snapshots[1].session_id = 0x1A2B3C4D;
  snapshots[1].remote_session_id = 7;
  snapshots[1].last_sent_seq = 12;
  // The largest 32-bit value, to exercise the top of the sequence range.
  snapshots[1].last_recv_seq = 4294967295u;
  snapshots[1].pending_data = {{10, {1, 2, 3}}, {11, {}}};
  snapshots[1].received_data = {{0, 255}, {}, {9}};
  snapshots[1].inflight_data = Bytes{4, 5};
  snapshots[2] = snapshots[1];
  snapshots[2].inflight_data.reset();
  snapshots[2].pending_data.clear();
  snapshots[3].last_sent_seq = 3;
  for (std::uint32_t i = 0; i < 3; ++i)
    snapshots[3].pending_data.push_back(
        {i, Bytes(qt::MAX_PENDING_ENTRY_BYTES, static_cast<std::uint8_t>(i))});
  for (const auto& s : snapshots) {
    for (const auto style : {json::Writer::Style::Pretty, json::Writer::Style::Compact}) {
      const std::string text = written(s, style);
      // These four modes select main/1, temporary/2, backup/7 and main/4096, so 4 snapshots by 2
      // styles by 4 modes give 32 seeds.
      for (const std::uint8_t mode : {0x00, 0x05, 0x0E, 0x18}) {
        Bytes seed{mode};
        seed.insert(seed.end(), text.begin(), text.end());
        info.seeds.push_back(std::move(seed));
      }
    }
  }
  // The array form, and texts just past the limits.
  info.seeds.push_back(to_bytes(std::string(1, '\x08') + "[1,2,0,0,[],[[1],[2]],null]"));
  std::string many =
      "\x04{\"session_id\":1,\"remote_session_id\":0,\"last_sent_seq\":0,"
      "\"last_recv_seq\":0,\"pending_data\":[],\"received_data\":[";
  // 4097 empty received payloads.
  for (int i = 0; i < 4097; ++i) many += i == 0 ? "[]" : ",[]";
  info.seeds.push_back(to_bytes(many + "]}"));
  // Mode 0x0C is the main file with pieces of 7. The text has 33 pending entries numbered 0 to 32.
  std::string pending =
      "\x0C{\"session_id\":1,\"remote_session_id\":0,\"last_sent_seq\":33,"
      "\"last_recv_seq\":0,\"pending_data\":[";
  for (int i = 0; i < 33; ++i)
    pending += (i == 0 ? "" : ",") + ("{\"seq\":" + std::to_string(i) + ",\"data\":[]}");
  info.seeds.push_back(to_bytes(pending + "]}"));
  info.dictionary =
      json_tokens({"session_id", "remote_session_id", "last_sent_seq", "last_recv_seq",
                   "pending_data", "received_data", "inflight_data", "seq", "data"});
  // 255 is the largest byte value and 256 is one past it, so mutations can cross a byte's range.
  info.dictionary.push_back(to_bytes("[255,256]"));
  return info;
}

}  // namespace quorvel_testing::fuzz
