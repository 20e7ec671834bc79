#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "quorvel_platform/file_ops.hpp"
#include "quorvel_platform/log.hpp"
#include "quorvel_platform/os_error.hpp"
#include "quorvel_transport/persist.hpp"

namespace quorvel_transport {
namespace {

namespace fs = std::filesystem;
using Step = std::expected<void, std::string>;

constexpr json::Field kSnapshotFields[] = {
    {"session_id", json::Presence::Required},    {"remote_session_id", json::Presence::Required},
    {"last_sent_seq", json::Presence::Required}, {"last_recv_seq", json::Presence::Required},
    {"pending_data", json::Presence::Required},  {"received_data", json::Presence::Defaulted},
    {"inflight_data", json::Presence::Defaulted}};
constexpr json::StructForm kSnapshotForm{"SessionSnapshot", kSnapshotFields};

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

fs::path sibling(const fs::path& path, const char* extension) {
  fs::path result = path;
  result.replace_extension(extension);
  return result;
}

// A main file named *.tmp or *.bak would be its own sibling (on Windows also in another
// letter case), so such names are refused rather than half-protected.
bool names_own_sibling(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".tmp" || ext == ".bak";
}

const char* const kOwnSibling = "snapshot file must not have the extension tmp or bak";

struct ReadFailure {
  std::string text;
  bool damaged;  // the content is wrong, as opposed to the file being unreadable
};

std::expected<SessionSnapshot, ReadFailure> read_snapshot_file(const fs::path& path,
                                                               SnapshotFiles& files) {
  auto input = files.open(path);
  if (!input) return std::unexpected(ReadFailure{std::move(input.error()), false});
  json::Reader reader(**input);
  auto snapshot = read_snapshot_json(reader);
  if (!snapshot) {
    const bool damaged = snapshot.error().kind != json::Error::Kind::Read;
    return std::unexpected(ReadFailure{snapshot.error().to_string(), damaged});
  }
  if (auto valid = validate_snapshot(*snapshot); !valid) {
    return std::unexpected(ReadFailure{std::get<PersistError>(valid.error()).text, true});
  }
  return std::move(*snapshot);
}

// Moves `source` over `target`; the previous target survives as its backup file until the
// move has succeeded.
Step install_snapshot_file(const fs::path& source, const fs::path& target, SnapshotFiles& files) {
  if (!files.present(target)) return files.rename(source, target);
  const fs::path backup = sibling(target, ".bak");
  if (auto r = files.remove_if_exists(backup); !r) return r;
  if (auto r = files.rename(target, backup); !r) return r;
  auto moved = files.rename(source, target);
  if (moved) return files.remove_if_exists(backup);
  auto restored = files.rename(backup, target);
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
  if (auto r = (*file)->flush_to_disk(); !r) return r;
  return (*file)->close();
}

json::Result<void> read_entry(json::Reader& in, PendingEntry& entry) {
  return in.read_struct(kEntryForm, [&](std::size_t field) -> json::Result<void> {
    if (field == 0) return json::assign(in.read_unsigned<std::uint32_t>(), entry.seq);
    return json::assign(in.read_bytes(), entry.data);
  });
}

json::Result<void> read_fields(json::Reader& in, SessionSnapshot& s) {
  return in.read_struct(kSnapshotForm, [&](std::size_t field) -> json::Result<void> {
    auto u32 = [&](std::uint32_t& into) {
      return json::assign(in.read_unsigned<std::uint32_t>(), into);
    };
    switch (field) {
      case 0:
        return u32(s.session_id);
      case 1:
        return u32(s.remote_session_id);
      case 2:
        return u32(s.last_sent_seq);
      case 3:
        return u32(s.last_recv_seq);
      case 4:
        return in.read_sequence([&]() -> json::Result<void> {
          PendingEntry entry;
          auto r = read_entry(in, entry);
          if (r) s.pending_data.push_back(std::move(entry));
          return r;
        });
      case 5:
        return in.read_sequence([&]() -> json::Result<void> {
          return json::assign(in.read_bytes(), s.received_data.emplace_back());
        });
      default:
        return in.read_optional([&]() -> json::Result<void> {
          return json::assign(in.read_bytes(), s.inflight_data.emplace());
        });
    }
  });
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
};

}  // namespace

SnapshotFiles& disk_files() {
  static DiskFiles files;
  return files;
}

std::expected<void, TransportError> validate_snapshot(const SessionSnapshot& s) {
  if (s.pending_data.size() > MAX_PENDING_ENTRIES) {
    return std::unexpected(
        persist_error(fmt::format("too many pending entries: {}", s.pending_data.size())));
  }
  if (s.received_data.size() > MAX_RECEIVED_ENTRIES) {
    return std::unexpected(
        persist_error(fmt::format("too many received entries: {}", s.received_data.size())));
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = s.inflight_data ? s.inflight_data->size() : 0;
  for (const auto& entry : s.received_data) {
    total = entry.size() > kMax - total ? kMax : total + entry.size();
  }
  if (total > MAX_RECEIVED_BYTES) {
    return std::unexpected(
        persist_error(fmt::format("received data exceeds limit: {} bytes", total)));
  }
  for (std::size_t i = 0; i < s.pending_data.size(); ++i) {
    const PendingEntry& entry = s.pending_data[i];
    if (entry.data.size() > MAX_PENDING_ENTRY_BYTES) {
      return std::unexpected(persist_error(
          fmt::format("pending entry {} is too large: {} bytes", entry.seq, entry.data.size())));
    }
    if (i > 0 && entry.seq != static_cast<std::uint32_t>(s.pending_data[i - 1].seq + 1)) {
      return std::unexpected(persist_error("pending entries are not contiguous"));
    }
  }
  if (!s.pending_data.empty()) {
    const auto expected =
        static_cast<std::uint32_t>(s.pending_data.front().seq + s.pending_data.size());
    if (s.last_sent_seq != expected) {
      return std::unexpected(persist_error(fmt::format(
          "last_sent_seq {} does not follow pending entries ({})", s.last_sent_seq, expected)));
    }
  }
  return {};
}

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
  SessionSnapshot snapshot;
  auto done = in.read_document([&] { return read_fields(in, snapshot); });
  if (!done) return std::unexpected(std::move(done.error()));
  return snapshot;
}

std::expected<std::optional<SessionSnapshot>, TransportError> load_snapshot(const fs::path& path,
                                                                            SnapshotFiles& files) {
  if (!path.has_filename()) return std::nullopt;
  if (names_own_sibling(path)) return std::unexpected(persist_error(kOwnSibling));
  const fs::path tmp = sibling(path, ".tmp");
  const fs::path bak = sibling(path, ".bak");
  std::optional<std::string> first_error;

  if (files.present(path)) {
    auto snapshot = read_snapshot_file(path, files);
    if (snapshot) return std::move(*snapshot);
    first_error = std::move(snapshot.error().text);
  }
  if (files.present(tmp)) {
    auto snapshot = read_snapshot_file(tmp, files);
    if (snapshot) {
      if (auto r = install_snapshot_file(tmp, path, files); !r) {
        return std::unexpected(persist_error(std::move(r.error())));
      }
      return std::move(*snapshot);
    }
    // With neither a main nor a backup file, a damaged temporary file can only be a first
    // save that never completed: nothing was saved yet, so there is nothing to resume.
    if (!first_error && snapshot.error().damaged && !files.present(bak)) {
      if (files.remove_if_exists(tmp)) {
        logger()->warn("Removed unreadable temporary session snapshot {}: {}", tmp.string(),
                       snapshot.error().text);
        return std::nullopt;
      }
    }
    if (!first_error) first_error = std::move(snapshot.error().text);
  }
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
  if (first_error) return std::unexpected(persist_error(std::move(*first_error)));
  return std::nullopt;
}

std::expected<void, TransportError> save_snapshot(const fs::path& path,
                                                  const SessionSnapshot& snapshot,
                                                  SnapshotFiles& files) {
  if (!path.has_filename()) return std::unexpected(persist_error("snapshot path names no file"));
  if (names_own_sibling(path)) return std::unexpected(persist_error(kOwnSibling));
  if (auto valid = validate_snapshot(snapshot); !valid) return valid;
  const fs::path tmp = sibling(path, ".tmp");
  if (auto r = write_snapshot_file(tmp, snapshot, files); !r) {
    return std::unexpected(persist_error(std::move(r.error())));
  }
  auto installed = install_snapshot_file(tmp, path, files);
  if (installed) return {};
  if (auto removed = files.remove_if_exists(tmp); !removed) {
    logger()->warn("Failed to remove temporary session snapshot {} after install failure: {}",
                   tmp.string(), removed.error());
  }
  return std::unexpected(persist_error(std::move(installed.error())));
}

std::expected<void, TransportError> delete_snapshot(const fs::path& path, SnapshotFiles& files) {
  if (!path.has_filename()) return {};
  if (names_own_sibling(path)) return std::unexpected(persist_error(kOwnSibling));
  for (const fs::path& file : {path, sibling(path, ".tmp"), sibling(path, ".bak")}) {
    if (auto r = files.remove_if_exists(file); !r) {
      return std::unexpected(persist_error(std::move(r.error())));
    }
  }
  return {};
}

}  // namespace quorvel_transport
