/*
 * Runs one writer thread that sleeps on wake_ until start hands over a job, saves the snapshot
 * with the lock released, stores the outcome, wakes wait through finished_ and then calls done_.
 * started_ belongs to the engine thread alone, so idle, take_outcome and finished answer without
 * the lock when nothing was started. start replaces path, files and job and clears any earlier
 * outcome under the lock.
 */
#include "snapshot_writer.hpp"

#include <utility>

namespace quorvel_api {

SnapshotWriter::SnapshotWriter() : thread_([this] { run(); }) {}

void SnapshotWriter::set_done(std::function<void()> done) {
  std::lock_guard lock(mu_);
  done_ = std::move(done);
}

SnapshotWriter::~SnapshotWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The thread drains a pending job before seeing stop_, so join also waits for that save.
  wake_.notify_one();
  thread_.join();
}

void SnapshotWriter::start(std::filesystem::path path, quorvel_transport::SessionSnapshot snapshot,
                           quorvel_transport::SnapshotFiles& files) {
  {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
    files_ = &files;
    job_.emplace(std::move(snapshot));
    outcome_.reset();
  }
  started_ = true;
  wake_.notify_one();
}

std::optional<SnapshotWriter::Outcome> SnapshotWriter::take_outcome() {
  if (!started_) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!outcome_) return std::nullopt;
  started_ = false;
  return std::exchange(outcome_, std::nullopt);
}

bool SnapshotWriter::finished() {
  if (!started_) return false;
  std::lock_guard lock(mu_);
  return outcome_.has_value();
}

SnapshotWriter::Outcome SnapshotWriter::wait() {
  std::unique_lock lock(mu_);
  finished_.wait(lock, [this] { return outcome_.has_value(); });
  started_ = false;
  return *std::exchange(outcome_, std::nullopt);
}

void SnapshotWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || job_.has_value(); });
    // A save under way is finished before the thread ends: the engine may have counted on it.
    if (!job_) return;
    // Taken out under the lock so the save runs unlocked on its own copies; files_ is dereferenced
    // here, so the SnapshotFiles given to start must outlive the save.
    const quorvel_transport::SessionSnapshot snapshot = std::move(*job_);
    job_.reset();
    const std::filesystem::path path = path_;
    quorvel_transport::SnapshotFiles& files = *files_;
    lock.unlock();
    Outcome outcome = quorvel_transport::save_snapshot(path, snapshot, files);
    lock.lock();
    outcome_.emplace(std::move(outcome));
    finished_.notify_all();
    if (done_) {
      // Rung without the lock: it does I/O, and the engine may be taking the outcome.
      const std::function<void()> done = done_;
      lock.unlock();
      done();
      lock.lock();
    }
  }
}

}  // namespace quorvel_api
