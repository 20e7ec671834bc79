#pragma once
// The snapshot save on a thread of its own: the engine hands over a snapshot it took and goes
// on with its turns while the file is written, flushed, installed and its folder synced, and
// collects the outcome once the write is done. One save at a time, so the files never see
// two writers and the newest snapshot is always the last one installed.
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "quorvel_transport/persist.hpp"

namespace quorvel_api {

class SnapshotWriter {
 public:
  using Outcome = std::expected<void, quorvel_transport::TransportError>;

  SnapshotWriter();
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;
  ~SnapshotWriter();  // waits for a save under way

  // Called from the writer's thread after each save, so that an engine waiting on something
  // else wakes up to collect the outcome.
  void set_done(std::function<void()> done);
  // Only while idle (no save started whose outcome was not taken).
  void start(std::filesystem::path path, quorvel_transport::SessionSnapshot snapshot,
             quorvel_transport::SnapshotFiles& files);
  bool idle() const { return !started_; }
  // The outcome of the finished save, taken once; none while it is still being written.
  std::optional<Outcome> take_outcome();
  bool finished();
  // Waits until the save under way is done, then takes its outcome.
  Outcome wait();

 private:
  void run();

  std::function<void()> done_;
  bool started_ = false;  // engine thread only
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::optional<quorvel_transport::SessionSnapshot> job_;
  std::filesystem::path path_;
  quorvel_transport::SnapshotFiles* files_ = nullptr;
  std::optional<Outcome> outcome_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace quorvel_api
