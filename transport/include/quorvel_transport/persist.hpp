#pragma once
// The session snapshot file: the saved state of a link session, written crash-safely through
// a temporary file ("tmp") and a backup file ("bak") beside the main file, so that a save
// interrupted at any step leaves either the old or the new snapshot loadable.
//
// A path that names no file (the empty path of a gateway without persistence) has no snapshot
// files: load_snapshot finds none and delete_snapshot succeeds, both without touching the
// disk; save_snapshot refuses it. Callers with persistence off need not call them at all.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel_json/json.hpp"
#include "quorvel_transport/error.hpp"
#include "quorvel_transport/pending_entry.hpp"

namespace quorvel_transport {

struct SessionSnapshot {
  std::uint32_t session_id = 0;
  std::uint32_t remote_session_id = 0;                     // 0 when none is known
  std::uint32_t last_sent_seq = 0;                         // the send window's next sequence number
  std::uint32_t last_recv_seq = 0;                         // the receive window's base
  std::vector<PendingEntry> pending_data;                  // unacknowledged, oldest first
  std::vector<std::vector<std::uint8_t>> received_data;    // delivered, not yet consumed
  std::optional<std::vector<std::uint8_t>> inflight_data;  // completed, not yet acknowledged

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

inline constexpr std::size_t MAX_PENDING_ENTRIES = 32;
inline constexpr std::size_t MAX_RECEIVED_ENTRIES = 4096;
inline constexpr std::uint64_t MAX_RECEIVED_BYTES = 41943040;
inline constexpr std::size_t MAX_PENDING_ENTRY_BYTES = 1400;

// The file steps of the snapshot protocol, one call per step, so that tests can make any of
// them fail. Texts of failures are the operating system's, without a path.
class SnapshotFiles {
 public:
  class NewFile : public quorvel_json::Output {
   public:
    virtual std::expected<void, std::string> flush_to_disk() = 0;
    virtual std::expected<void, std::string> close() = 0;
  };

  virtual ~SnapshotFiles() = default;
  // Present: the file system gives the path's attributes without error.
  virtual bool present(const std::filesystem::path& path) = 0;
  virtual std::expected<std::unique_ptr<quorvel_json::Input>, std::string> open(
      const std::filesystem::path& path) = 0;
  // Creates or truncates.
  virtual std::expected<std::unique_ptr<NewFile>, std::string> create(
      const std::filesystem::path& path) = 0;
  // Replaces an existing target.
  virtual std::expected<void, std::string> rename(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) = 0;
  // Success also when the file did not exist.
  virtual std::expected<void, std::string> remove_if_exists(const std::filesystem::path& path) = 0;
  // Puts the folder's entries on the disk: a rename or delete is durable only after it. Files
  // that never reach a disk have nothing to sync, hence the default.
  virtual std::expected<void, std::string> sync_folder(const std::filesystem::path& /*folder*/) {
    return {};
  }
};

// The real file system.
SnapshotFiles& disk_files();

// Loads the snapshot of `path`, repairing from the temporary or backup file where the main
// file is missing or damaged. No snapshot when none of the three files is present (or when
// the only one is a temporary file too damaged to read, which is removed).
std::expected<std::optional<SessionSnapshot>, TransportError> load_snapshot(
    const std::filesystem::path& path, SnapshotFiles& files = disk_files());
// Checks the snapshot, then replaces the main file with it; on failure the previous snapshot
// stays loadable. Success means the new snapshot is on the disk, folder entry included, so
// what it holds may be acknowledged.
std::expected<void, TransportError> save_snapshot(const std::filesystem::path& path,
                                                  const SessionSnapshot& snapshot,

                                                  SnapshotFiles& files = disk_files());
// Deletes the main, temporary and backup files, durably; absent files count as deleted.
std::expected<void, TransportError> delete_snapshot(const std::filesystem::path& path,
                                                    SnapshotFiles& files = disk_files());

// The limits every snapshot meets before it is written and after it is read.
std::expected<void, TransportError> validate_snapshot(const SessionSnapshot& snapshot);

// The snapshot's JSON form: pretty printed, keys in declared order, byte vectors as arrays
// of numbers. Reading accepts the object form and the array form.
void write_snapshot_json(quorvel_json::Writer& out, const SessionSnapshot& snapshot);
quorvel_json::Result<SessionSnapshot> read_snapshot_json(quorvel_json::Reader& in);

}  // namespace quorvel_transport
