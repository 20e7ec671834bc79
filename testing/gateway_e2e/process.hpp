#pragma once
// A program under test, started as a child process with its standard streams in files (or
// standard output in a pipe), for black-box tests. POSIX only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_testing/free_port.hpp"

namespace quorvel_e2e {

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", added to (or replacing in) the test's own
  std::filesystem::path cwd;     // also where stdout.txt / stderr.txt of the child go
  std::string stdin_text;        // all of standard input; its end follows
  std::string name = "child";    // prefix of the output files
  bool stdout_pipe = false;      // standard output into a pipe the test reads (read_stdout_pipe)
  // With stdout_pipe: the pipe holds 4096 bytes and starts with these, so that the child's
  // writes block once the rest is full.
  std::string stdout_prefill;
  // Standard error into a pipe of 4096 bytes that the test reads (read_stderr_pipe, and
  // wait_for_err), so that the child's writes block while the test reads nothing.
  bool stderr_pipe = false;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // kills a child that is still running

  int pid() const { return pid_; }
  void signal(int signal) const;
  // Exit status, or 128 + signal number for a child ended by a signal.
  int wait();
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();

  std::string out() const;
  std::string err() const;
  // Waits until the stream holds `text` at least `times` times; false after the time-out.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout, int times = 1);
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout, int times = 1);

  // With stdout_pipe: the pipe's read end, and everything read from it so far.
  int stdout_pipe_fd() const { return pipe_read_; }
  std::string read_stdout_pipe(std::chrono::milliseconds timeout);
  // Bytes in the pipe not yet read.
  int stdout_pipe_waiting() const;
  // With stderr_pipe: everything read from it so far, after reading until `timeout` passes
  // with nothing more or the child's end is closed.
  std::string read_stderr_pipe(std::chrono::milliseconds timeout);
  int stderr_pipe_waiting() const;

 private:
  ProcessOptions options_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  int pid_ = -1;
  std::optional<int> status_;
  int pipe_read_ = -1;
  std::string piped_;
  int err_pipe_read_ = -1;
  std::string err_piped_;
};

std::size_t count_of(const std::string& haystack, const std::string& needle);

// How long the threads of some processes waited, runnable, for a processor: the system's own
// account of each thread's run-queue wait and of the slices it ran
// (/proc/PID/task/TID/schedstat), read every two milliseconds from a thread of its own. A
// wait is one thread's, from when it could run until it ran: what the machine can have added
// to one step of the programs' path at that moment. Sums over threads would count the
// programs' own contention and many threads' short waits as one long one.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StallWatch(std::vector<int> pids);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  // Watches a process started since, a restarted program say.
  void add(int pid);
  // The longest single wait of any watched thread that overlapped [from, to].
  std::chrono::milliseconds longest_wait(Clock::time_point from, Clock::time_point to) const;
  // The longest span overlapping [from, to] throughout which some watched thread waited: how
  // long a path through several of them can have been held, one thread after another.
  std::chrono::milliseconds longest_stall(Clock::time_point from, Clock::time_point to) const;
  // How much of [from, to] some watched thread spent waiting.
  std::chrono::milliseconds stalled_for(Clock::time_point from, Clock::time_point to) const;

 private:
  struct Wait {
    Clock::time_point from, to;
  };
  // The spans overlapping [from, to] throughout which some watched thread waited.
  std::vector<Wait> stall_spans(Clock::time_point from, Clock::time_point to) const;
  mutable std::mutex mutex_;
  std::vector<int> pids_;
  std::vector<Wait> waits_;    // of 1 ms and more
  std::vector<Wait> ongoing_;  // under way at the last look
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using quorvel_testing::free_udp_port;

// A fresh folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace quorvel_e2e
