/*
 * Saves, loads and deletes a session snapshot as a JSON file with two siblings, .tmp and .bak, so
 * that a crash at any step leaves a readable copy. A save validates the snapshot and writes and
 * flushes the .tmp file. install_snapshot_file then moves the main file to .bak, moves the .tmp
 * file over the main one and drops .bak, and the folder is synced. A load tries the main file,
 * then .tmp, then .bak, puts a good sibling back in place and reports the first failure.
 * SnapshotReading parses the JSON and gathers a SnapshotShape, which check_shape holds to the
 * limits; validate_snapshot applies the same check before a save.
 */
#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "quorvel_platform/file_ops.hpp"
#include "quorvel_platform/log.hpp"
#include "quorvel_platform/os_error.hpp"
#include "quorvel_platform/utf8_path.hpp"
#include "quorvel_transport/persist.hpp"

namespace quorvel_transport {

namespace json = quorvel_json;

namespace {

namespace fs = std::filesystem;
using Step = std::expected<void, std::string>;

// read_fields maps indices 0 to 5 to these fields by position and sends every later index to
// inflight_data, so any reorder here must be matched there.
constexpr json::Field kSnapshotFields[] = {
    {"session_id", json::Presence::Required},    {"remote_session_id", json::Presence::Required},
    {"last_sent_seq", json::Presence::Required}, {"last_recv_seq", json::Presence::Required},
    {"pending_data", json::Presence::Required},  {"received_data", json::Presence::Defaulted},
    {"inflight_data", json::Presence::Defaulted}};
constexpr json::StructForm kSnapshotForm{"SessionSnapshot", kSnapshotFields};

// read_pending_entry treats index 0 as seq and any other index as data.
constexpr json::Field kEntryFields[] = {{"seq", json::Presence::Required},
                                        {"data", json::Presence::Required}};
constexpr json::StructForm kEntryForm{"PendingEntry", kEntryFields};

std::string os_text(std::error_code ec) {
  return quorvel_platform::to_string(quorvel_platform::os_error(ec));
}

std::shared_ptr<spdlog::logger> logger() {
  return quorvel_platform::log::target("quorvel_transport::persist");
}

TransportError persist_error(std::string text) {
  return PersistError{std::move(text)};
}

// replace_extension swaps or appends an extension: state.json gives state.tmp, and state gives
// state.tmp as well.
fs::path sibling(const fs::path& path, const char* extension) {
  fs::path result = path;
  result.replace_extension(extension);
  return result;
}

// A main file named *.tmp or *.bak would be its own sibling (on Windows also in another
// letter case), so such names are refused rather than half-protected.
bool names_own_sibling(const fs::path& path) {
  std::string ext = quorvel_platform::path_to_utf8(path.extension());
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".tmp" || ext == ".bak";
}

const char* const kOwnSibling = "snapshot file must not have the extension tmp or bak";

// A bare file name such as snap.json has an empty parent, so the current folder is synced instead.
fs::path folder_of(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// What the checks of a snapshot look at: counts, sizes and sequence numbers, not the data.
struct PendingShape {
  std::uint32_t seq;
  std::size_t length;
};
struct SnapshotShape {
  // Counts every pending entry read, including those past the limit that pending leaves out.
  std::size_t pending_count = 0;
  std::size_t received_count = 0;
  std::uint64_t received_bytes = 0;   // inflight_data included; saturates
  std::vector<PendingShape> pending;  // the first MAX_PENDING_ENTRIES; past them only the count
  std::uint32_t last_sent_seq = 0;
};

// Clamps at the maximum instead of wrapping: max - 1 plus 5 gives max, which still exceeds any
// byte limit.
std::uint64_t add_saturating(std::uint64_t total, std::uint64_t more) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return more > kMax - total ? kMax : total + more;
}

// Checks run in a fixed order, so a snapshot that breaks several limits reports the first one:
// count limits first, then each entry's size and contiguity, then last_sent_seq.
std::expected<void, TransportError> check_shape(const SnapshotShape& s) {
  if (s.pending_count > MAX_PENDING_ENTRIES) {
    return std::unexpected(
        persist_error(fmt::format("too many pending entries: {}", s.pending_count)));
  }
  if (s.received_count > MAX_RECEIVED_ENTRIES) {
    return std::unexpected(
        persist_error(fmt::format("too many received entries: {}", s.received_count)));
  }
  if (s.received_bytes > MAX_RECEIVED_BYTES) {
    return std::unexpected(
        persist_error(fmt::format("received data exceeds limit: {} bytes", s.received_bytes)));
  }
  for (std::size_t i = 0; i < s.pending.size(); ++i) {
    const PendingShape& entry = s.pending[i];
    if (entry.length > MAX_PENDING_ENTRY_BYTES) {
      return std::unexpected(persist_error(
          fmt::format("pending entry {} is too large: {} bytes", entry.seq, entry.length)));
    }
    // Sequence numbers wrap: 0xFFFFFFFF followed by 0 counts as contiguous.
    if (i > 0 && entry.seq != static_cast<std::uint32_t>(s.pending[i - 1].seq + 1)) {
      return std::unexpected(persist_error("pending entries are not contiguous"));
    }
  }
  if (!s.pending.empty()) {
    // last_sent_seq must be one past the last pending entry, modulo 2^32: seqs 10, 11 and 12
    // require 13. With no pending entries it is not checked.
    const auto expected = static_cast<std::uint32_t>(s.pending.front().seq + s.pending.size());
    if (s.last_sent_seq != expected) {
      return std::unexpected(persist_error(fmt::format(
          "last_sent_seq {} does not follow pending entries ({})", s.last_sent_seq, expected)));
    }
  }
  return {};
}

// An array of bytes, each handed to `each`.
template <class Each>
json::Result<void> read_byte_array(json::Reader& in, Each each) {
  // An element that does not read as an unsigned byte returns its error to read_sequence before
  // `each` is called.
  return in.read_sequence([&]() -> json::Result<void> {
    auto b = in.read_unsigned<std::uint8_t>();
    if (!b) return std::unexpected(std::move(b.error()));
    each(*b);
    return {};
  });
}

// Reads a snapshot and gathers its shape on the way. Bound to the limits, it holds nothing past
// them: once one is broken the load can only fail, so what was kept is let go and the rest of
// the file is still read for its form and counted, but not stored. A file over the limits so
// costs no more memory than the largest valid snapshot, and gets the texts the checks give.
class SnapshotReading {
 public:
  // Limits is used for snapshot files and None by read_snapshot_json, which keeps every byte and
  // leaves the checking to its caller.
  enum class Bound { Limits, None };

  SnapshotReading(json::Reader& in, Bound bound) : in_(in), bounded_(bound == Bound::Limits) {}

  json::Result<void> read() {
    return in_.read_document([&] { return read_fields(); });
  }
  // last_sent_seq is only known after read(), so it is copied into the shape here; call this after
  // read().
  SnapshotShape& shape() {
    shape_.last_sent_seq = snapshot_.last_sent_seq;
    return shape_;
  }
  // Moves the snapshot out, so it can be taken only once.
  SessionSnapshot take_snapshot() { return std::move(snapshot_); }

 private:
  json::Result<void> read_fields() {
    return in_.read_struct(kSnapshotForm, [&](std::size_t field) -> json::Result<void> {
      auto u32 = [&](std::uint32_t& into) {
        return json::assign(in_.read_unsigned<std::uint32_t>(), into);
      };
      switch (field) {
        case 0:
          return u32(snapshot_.session_id);
        case 1:
          return u32(snapshot_.remote_session_id);
        case 2:
          return u32(snapshot_.last_sent_seq);
        case 3:
          return u32(snapshot_.last_recv_seq);
        case 4:
          return in_.read_sequence([&] { return read_pending_entry(); });
        case 5:
          return in_.read_sequence([&]() -> json::Result<void> {
            // An entry over the count is still parsed, so later syntax errors are still reported,
            // but it is not kept once holding_ is false.
            if (++shape_.received_count > MAX_RECEIVED_ENTRIES) over_limit();
            std::vector<std::uint8_t> entry;
            if (auto r = read_received_bytes(entry); !r) return r;
            if (holding_) snapshot_.received_data.push_back(std::move(entry));
            return {};
          });
        default:
          // Index 6, inflight_data, goes through read_optional, matching the null that
          // write_snapshot_json writes when it is empty.
          return in_.read_optional([&]() -> json::Result<void> {
            std::vector<std::uint8_t> data;
            if (auto r = read_received_bytes(data); !r) return r;
            if (holding_) snapshot_.inflight_data = std::move(data);
            return {};
          });
      }
    });
  }

  json::Result<void> read_pending_entry() {
    PendingEntry entry;
    // length counts every byte of data, while entry.data stops at MAX_PENDING_ENTRY_BYTES when
    // bounded, so an oversize entry never stores more than the limit before over_limit drops it.
    std::size_t length = 0;
    auto read = in_.read_struct(kEntryForm, [&](std::size_t field) -> json::Result<void> {
      if (field == 0) return json::assign(in_.read_unsigned<std::uint32_t>(), entry.seq);
      return read_byte_array(in_, [&](std::uint8_t b) {
        if (holding_ && (!bounded_ || length < MAX_PENDING_ENTRY_BYTES)) entry.data.push_back(b);
        ++length;
      });
    });
    if (!read) return read;
    // Shapes are kept only for the first MAX_PENDING_ENTRIES entries; later ones raise only the
    // count, which check_shape rejects first.
    if (++shape_.pending_count <= MAX_PENDING_ENTRIES)
      shape_.pending.push_back({entry.seq, length});
    if (shape_.pending_count > MAX_PENDING_ENTRIES || length > MAX_PENDING_ENTRY_BYTES) {
      over_limit();
    }
    // If this entry broke a limit, over_limit has already cleared holding_, so the entry is not
    // kept.
    if (holding_) snapshot_.pending_data.push_back(std::move(entry));
    return {};
  }

  // A received entry or the in-flight message, counted against their common limit.
  json::Result<void> read_received_bytes(std::vector<std::uint8_t>& into) {
    auto read = read_byte_array(in_, [&](std::uint8_t b) {
      // Counted before the holding_ test, so bytes past the limit still add to the total that the
      // check reports.
      shape_.received_bytes = add_saturating(shape_.received_bytes, 1);
      if (!holding_) return;
      if (shape_.received_bytes > MAX_RECEIVED_BYTES) {
        over_limit();
        std::vector<std::uint8_t>().swap(into);
        return;
      }
      into.push_back(b);
    });
    // Releases the spare capacity left by push_back growth.
    into.shrink_to_fit();
    return read;
  }

  // Acts only once, and only when bounded. Swapping with empty vectors frees their memory, which
  // clear() would keep.
  void over_limit() {
    if (!bounded_ || !holding_) return;
    holding_ = false;
    std::vector<PendingEntry>().swap(snapshot_.pending_data);
    std::vector<std::vector<std::uint8_t>>().swap(snapshot_.received_data);
    snapshot_.inflight_data.reset();
  }

  json::Reader& in_;
  const bool bounded_;
  // True until a limit is broken in bounded mode; after that, nothing more is stored.
  bool holding_ = true;
  SessionSnapshot snapshot_;
  SnapshotShape shape_;
};

struct ReadFailure {
  std::string text;
  bool damaged;  // the content is wrong, as opposed to the file being unreadable
};

// Open failures and json errors of kind Read are not damage, while parse errors and broken limits
// are. load_snapshot deletes a lone .tmp file only when it is damaged.
std::expected<SessionSnapshot, ReadFailure> read_snapshot_file(const fs::path& path,
                                                               SnapshotFiles& files) {
  auto input = files.open(path);
  if (!input) return std::unexpected(ReadFailure{std::move(input.error()), false});
  json::Reader reader(**input);
  SnapshotReading reading(reader, SnapshotReading::Bound::Limits);
  if (auto read = reading.read(); !read) {
    const bool damaged = read.error().kind != json::Error::Kind::Read;
    return std::unexpected(ReadFailure{read.error().to_string(), damaged});
  }
  if (auto valid = check_shape(reading.shape()); !valid) {
    // check_shape produces only PersistError, so std::get cannot throw here.
    return std::unexpected(ReadFailure{std::get<PersistError>(valid.error()).text, true});
  }
  return reading.take_snapshot();
}

// Moves `source` over `target`; the previous target survives as its backup file until the
// move has succeeded.
Step install_snapshot_file(const fs::path& source, const fs::path& target, SnapshotFiles& files) {
  // Without a target this is a plain rename. Otherwise any old .bak is removed first, so the main
  // file can take that name.
  if (!files.present(target)) return files.rename(source, target);
  const fs::path backup = sibling(target, ".bak");
  if (auto r = files.remove_if_exists(backup); !r) return r;
  if (auto r = files.rename(target, backup); !r) return r;
  auto moved = files.rename(source, target);
  // After a successful move, a failure to remove .bak becomes the return value, even though the
  // new file is already in place.
  if (moved) return files.remove_if_exists(backup);
  auto restored = files.rename(backup, target);
  // The backup is restored: the move's error is returned and the target is unchanged.
  if (restored) return moved;
  return std::unexpected(fmt::format("failed to install snapshot: {}; failed to restore backup: {}",
                                     moved.error(), restored.error()));
}

Step write_snapshot_file(const fs::path& path, const SessionSnapshot& snapshot,
                         SnapshotFiles& files) {
  auto file = files.create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  json::Writer writer(**file, json::Writer::Style::Pretty);
  write_snapshot_json(writer, snapshot);
  if (auto r = writer.finish(); !r) return r;
  // Flushed to disk before close and before install renames it, so the main file is never replaced
  // by data that is still only in cache.
  if (auto r = (*file)->flush_to_disk(); !r) return r;
  return (*file)->close();
}

class DiskInput final : public json::Input {
 public:
  explicit DiskInput(quorvel_platform::file_ops::InputFile file) : file_(std::move(file)) {}
  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    auto n = file_.read(into);
    if (!n) return std::unexpected(os_text(n.error()));
    return *n;
  }

 private:
  quorvel_platform::file_ops::InputFile file_;
};

Step step(std::error_code ec) {
  if (ec) return std::unexpected(os_text(ec));
  return {};
}

class DiskNewFile final : public SnapshotFiles::NewFile {
 public:
  explicit DiskNewFile(quorvel_platform::file_ops::OutputFile file) : file_(std::move(file)) {}
  Step write(std::span<const char> bytes) override { return step(file_.write_all(bytes)); }
  Step flush_to_disk() override { return step(file_.sync()); }
  Step close() override { return step(file_.close()); }

 private:
  quorvel_platform::file_ops::OutputFile file_;
};

class DiskFiles final : public SnapshotFiles {
 public:
  // Any status error counts as absent, and folders count as present, which delete_snapshot relies
  // on.
  bool present(const fs::path& path) override {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
  }
  std::expected<std::unique_ptr<json::Input>, std::string> open(const fs::path& path) override {
    auto file = quorvel_platform::file_ops::InputFile::open(path);
    if (!file) return std::unexpected(os_text(file.error()));
    return std::make_unique<DiskInput>(std::move(*file));
  }
  std::expected<std::unique_ptr<NewFile>, std::string> create(const fs::path& path) override {
    auto file = quorvel_platform::file_ops::OutputFile::create(path);
    if (!file) return std::unexpected(os_text(file.error()));
    return std::make_unique<DiskNewFile>(std::move(*file));
  }
  Step rename(const fs::path& from, const fs::path& to) override {
    return step(quorvel_platform::file_ops::rename_replacing(from, to));
  }
  Step remove_if_exists(const fs::path& path) override {
    return step(quorvel_platform::file_ops::remove_file_if_exists(path));
  }
  Step sync_folder(const fs::path& folder) override {
    return step(quorvel_platform::file_ops::sync_folder(folder));
  }
};

}  // namespace

// One instance serves the whole program; it is built on the first call.
SnapshotFiles& disk_files() {
  static DiskFiles files;
  return files;
}

// Builds from memory the same shape that the reader gathers, so a save is held to the limits that
// a load will apply.
std::expected<void, TransportError> validate_snapshot(const SessionSnapshot& s) {
  SnapshotShape shape;
  shape.pending_count = s.pending_data.size();
  shape.received_count = s.received_data.size();
  // inflight_data shares the received byte limit with received_data.
  shape.received_bytes = s.inflight_data ? s.inflight_data->size() : 0;
  for (const auto& entry : s.received_data) {
    shape.received_bytes = add_saturating(shape.received_bytes, entry.size());
  }
  // As in the reader, per-entry shapes are gathered only within the count limit, and check_shape
  // rejects anything over it anyway.
  if (shape.pending_count <= MAX_PENDING_ENTRIES) {
    for (const PendingEntry& entry : s.pending_data) {
      shape.pending.push_back({entry.seq, entry.data.size()});
    }
  }
  shape.last_sent_seq = s.last_sent_seq;
  return check_shape(shape);
}

// Writes every field, defaulted ones too; an empty inflight_data is written as null.
void write_snapshot_json(json::Writer& out, const SessionSnapshot& s) {
  out.begin_object();
  out.key("session_id").number(s.session_id);
  out.key("remote_session_id").number(s.remote_session_id);
  out.key("last_sent_seq").number(s.last_sent_seq);
  out.key("last_recv_seq").number(s.last_recv_seq);
  out.key("pending_data").begin_array();
  for (const PendingEntry& entry : s.pending_data) {
    out.begin_object();
    out.key("seq").number(entry.seq);
    out.key("data").bytes(entry.data);
    out.end_object();
  }
  out.end_array();
  out.key("received_data").begin_array();
  for (const auto& received : s.received_data) out.bytes(received);
  out.end_array();
  out.key("inflight_data");
  if (s.inflight_data) {
    out.bytes(*s.inflight_data);
  } else {
    out.null();
  }
  out.end_object();
}

json::Result<SessionSnapshot> read_snapshot_json(json::Reader& in) {
  SnapshotReading reading(in, SnapshotReading::Bound::None);
  if (auto done = reading.read(); !done) return std::unexpected(std::move(done.error()));
  return reading.take_snapshot();
}

std::expected<std::optional<SessionSnapshot>, TransportError> load_snapshot(const fs::path& path,
                                                                            SnapshotFiles& files) {
  // A path without a file name holds no snapshot: a load reports none, while a save rejects such a
  // path.
  if (!path.has_filename()) return std::nullopt;
  if (names_own_sibling(path)) return std::unexpected(persist_error(kOwnSibling));
  const fs::path tmp = sibling(path, ".tmp");
  const fs::path bak = sibling(path, ".bak");
  std::optional<std::string> first_error;

  if (files.present(path)) {
    auto snapshot = read_snapshot_file(path, files);
    // A good main file wins, and its siblings are left as they are.
    if (snapshot) return std::move(*snapshot);
    first_error = std::move(snapshot.error().text);
  }
  if (files.present(tmp)) {
    auto snapshot = read_snapshot_file(tmp, files);
    if (snapshot) {
      // Installing the good .tmp file moves any unreadable main file to .bak and then removes it.
      if (auto r = install_snapshot_file(tmp, path, files); !r) {
        return std::unexpected(persist_error(std::move(r.error())));
      }
      return std::move(*snapshot);
    }
    // With neither a main nor a backup file, a damaged temporary file can only be a first
    // save that never completed: nothing was saved yet, so there is nothing to resume.
    if (!first_error && snapshot.error().damaged && !files.present(bak)) {
      // If the removal fails, the error is recorded below like any other failure.
      if (files.remove_if_exists(tmp)) {
        logger()->warn("Removed unreadable temporary session snapshot {}: {}",
                       quorvel_platform::path_to_utf8(tmp), snapshot.error().text);
        return std::nullopt;
      }
    }
    if (!first_error) first_error = std::move(snapshot.error().text);
  }
  // Reached when neither the main file nor .tmp gave a snapshot; the good backup replaces the main
  // file, which is removed first if present.
  if (files.present(bak)) {
    auto snapshot = read_snapshot_file(bak, files);
    if (snapshot) {
      if (auto r = files.remove_if_exists(path); !r) {
        return std::unexpected(persist_error(std::move(r.error())));
      }
      if (auto r = files.rename(bak, path); !r) {
        return std::unexpected(persist_error(std::move(r.error())));
      }
      return std::move(*snapshot);
    }
    if (!first_error) first_error = std::move(snapshot.error().text);
  }
  // The error of the first file tried wins, even when later siblings also fail; with no file at
  // all there is nothing to resume.
  if (first_error) return std::unexpected(persist_error(std::move(*first_error)));
  return std::nullopt;
}

std::expected<void, TransportError> save_snapshot(const fs::path& path,
                                                  const SessionSnapshot& snapshot,
                                                  SnapshotFiles& files) {
  if (!path.has_filename()) return std::unexpected(persist_error("snapshot path names no file"));
  if (names_own_sibling(path)) return std::unexpected(persist_error(kOwnSibling));
  // Validation comes before any file is written, so a snapshot over the limits leaves all three
  // files untouched.
  if (auto valid = validate_snapshot(snapshot); !valid) return valid;
  const fs::path tmp = sibling(path, ".tmp");
  if (auto r = write_snapshot_file(tmp, snapshot, files); !r) {
    return std::unexpected(persist_error(std::move(r.error())));
  }
  auto installed = install_snapshot_file(tmp, path, files);
  if (installed) {
    // Until the folder is synced a power cut can bring the previous snapshot back, after the
    // caller has acknowledged what only this one holds.
    if (auto r = files.sync_folder(folder_of(path)); !r) {
      return std::unexpected(persist_error(std::move(r.error())));
    }
    return {};
  }
  // Install restores the previous main file where it can. The leftover .tmp file is removed, and a
  // failure to remove it is only logged, so the install error is what gets returned.
  if (auto removed = files.remove_if_exists(tmp); !removed) {
    logger()->warn("Failed to remove temporary session snapshot {} after install failure: {}",
                   quorvel_platform::path_to_utf8(tmp), removed.error());
  }
  return std::unexpected(persist_error(std::move(installed.error())));
}

std::expected<void, TransportError> delete_snapshot(const fs::path& path, SnapshotFiles& files) {
  if (!path.has_filename()) return {};
  if (names_own_sibling(path)) return std::unexpected(persist_error(kOwnSibling));
  // A missing main file makes a load repair from the siblings, so they go first, durably: a
  // crash or power cut between the steps must not bring back an older snapshot than the main.
  // A missing folder held no files, so there is nothing to sync.
  const fs::path folder = folder_of(path);
  // Removes each listed file, then syncs the folder if it exists.
  auto remove_and_sync =
      [&](std::initializer_list<fs::path> removed) -> std::expected<void, TransportError> {
    for (const fs::path& file : removed) {
      if (auto r = files.remove_if_exists(file); !r) {
        return std::unexpected(persist_error(std::move(r.error())));
      }
    }
    if (!files.present(folder)) return {};
    if (auto r = files.sync_folder(folder); !r) {
      return std::unexpected(persist_error(std::move(r.error())));
    }
    return {};
  };
  if (auto r = remove_and_sync({sibling(path, ".tmp"), sibling(path, ".bak")}); !r) return r;
  return remove_and_sync({path});
}

}  // namespace quorvel_transport
