/*
 * Starts and watches child processes for the end-to-end tests. The Process constructor writes
 * standard input to a file, optionally makes 4096-byte pipes for standard output and error, builds
 * argv and a merged environment, then forks. The child redirects its streams, resets signal
 * handling and execs, or exits with 127. wait, wait_for and running store the first reaped status
 * in status_, so a reaped child is never waited on again, and out/err return the files or what has
 * been drained from the pipes. StallWatch samples every thread's schedstat of its pids on its own
 * thread; TempDir and read_file serve the harness's folders.
 */
#include "process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvel_e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Copies the test's environment, then for each extra entry removes every entry with the same
// "NAME=" prefix before appending it, so a later extra of the same name wins.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& add : extra) {
    const std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(add);
  }
  return env;
}

}  // namespace

Process::Process(ProcessOptions options) : options_(std::move(options)) {
  out_path_ = options_.cwd / (options_.name + ".stdout.txt");
  err_path_ = options_.cwd / (options_.name + ".stderr.txt");
  const fs::path in_path = options_.cwd / (options_.name + ".stdin.txt");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // child opens it.
  std::ofstream(in_path, std::ios::binary) << options_.stdin_text;

  // O_CLOEXEC keeps the original descriptors out of the executed program; dup2 onto 1 and 2 makes
  // copies without the flag.
  int pipe_fds[2] = {-1, -1};
  if (options_.stdout_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  if (!options_.stdout_prefill.empty()) {
    // Shrinking the pipe to 4096 bytes first makes the child's room exactly 4096 minus the
    // prefill. Without stdout_pipe the write end is -1, fcntl fails and this throws.
    if (::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096) != 4096 ||
        ::write(pipe_fds[1], options_.stdout_prefill.data(), options_.stdout_prefill.size()) !=
            static_cast<ssize_t>(options_.stdout_prefill.size()))
      throw std::runtime_error("cannot prefill the pipe");
  }

  int err_fds[2] = {-1, -1};
  if (options_.stderr_pipe &&
      (::pipe2(err_fds, O_CLOEXEC) != 0 || ::fcntl(err_fds[1], F_SETPIPE_SZ, 4096) != 4096))
    throw std::runtime_error("cannot make the standard error pipe");

  // argv and envp are built before fork so the child needs no allocation. execve gets argv[0] as
  // its path and searches no PATH.
  std::vector<std::string> args{options_.program.string()};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = merged_environment(options_.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = options_.stdout_pipe
                        ? pipe_fds[1]
                        : ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = options_.stderr_pipe
                        ? err_fds[1]
                        : ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Any failure here ends the child with 127, which wait() reports as 127.
    if (in < 0 || out < 0 || err < 0 || ::chdir(options_.cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A child starts with default signal handling, whatever the test runner set.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Closing the parent's write ends lets the read ends see end-of-file once the child's copies
  // close.
  if (options_.stdout_pipe) {
    ::close(pipe_fds[1]);
    pipe_read_ = pipe_fds[0];
  }
  if (options_.stderr_pipe) {
    ::close(err_fds[1]);
    err_pipe_read_ = err_fds[0];
  }
}

Process::~Process() {
  // Only a child not yet reaped is killed, and it is reaped so that no zombie remains.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  if (pipe_read_ >= 0) ::close(pipe_read_);
  if (err_pipe_read_ >= 0) ::close(err_pipe_read_);
}

void Process::signal(int signal) const {
  ::kill(pid_, signal);
}

int Process::wait() {
  if (status_) return *status_;
  int raw = 0;
  // Retried when a signal interrupts waitpid.
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

// Polls without blocking every 2 ms. A zero timeout makes exactly one check, which is what
// running() relies on; either way a reaped child's status is stored.
std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int raw = 0;
    const int r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

bool Process::running() {
  return !wait_for(std::chrono::milliseconds(0)).has_value();
}

std::string Process::out() const {
  // With a pipe, only what has already been drained; wait_for_out and wait_for_err drain before
  // each look.
  return options_.stdout_pipe ? piped_ : read_file(out_path_);
}
std::string Process::err() const {
  return options_.stderr_pipe ? err_piped_ : read_file(err_path_);
}

namespace {
bool wait_for_text(const std::function<std::string()>& read, const std::string& text,
                   std::chrono::milliseconds timeout, int times) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so text already present returns true even with a zero timeout.
    if (count_of(read(), text) >= static_cast<std::size_t>(times)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

bool Process::wait_for_out(const std::string& text, std::chrono::milliseconds timeout, int times) {
  return wait_for_text(
      [&] {
        // A zero timeout takes whatever the pipe already holds without waiting for more.
        if (options_.stdout_pipe) (void)read_stdout_pipe(std::chrono::milliseconds(0));
        return out();
      },
      text, timeout, times);
}

bool Process::wait_for_err(const std::string& text, std::chrono::milliseconds timeout, int times) {
  return wait_for_text(
      [&] {
        if (options_.stderr_pipe) (void)read_stderr_pipe(std::chrono::milliseconds(0));
        return err();
      },
      text, timeout, times);
}

namespace {
// Appends what the pipe yields until `timeout` passes with nothing more, or its end is closed.
void read_pipe(int fd, std::string& into, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Stops on a time-out with nothing ready or a poll error. Once the deadline has passed, poll
    // still returns at once for data that is ready.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read of 0 is end-of-file: the child's end is closed and all was drained.
    if (n <= 0) break;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

int waiting_in(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}
}  // namespace

std::string Process::read_stdout_pipe(std::chrono::milliseconds timeout) {
  read_pipe(pipe_read_, piped_, timeout);
  return piped_;
}

int Process::stdout_pipe_waiting() const {
  return waiting_in(pipe_read_);
}

std::string Process::read_stderr_pipe(std::chrono::milliseconds timeout) {
  read_pipe(err_pipe_read_, err_piped_, timeout);
  return err_piped_;
}

int Process::stderr_pipe_waiting() const {
  return waiting_in(err_pipe_read_);
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // Resumes after each match, so matches never overlap: "aa" occurs once in "aaa".
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

StallWatch::StallWatch(std::vector<int> pids) : pids_(std::move(pids)) {
  // Threads are keyed by their /proc task path, so threads of different processes stay apart.
  // Their schedstat fields are nanoseconds on a processor, nanoseconds waiting and slices run.
  thread_ = std::thread([this] {
    struct Seen {
      std::int64_t waited = 0;   // ns, run-queue wait so far
      std::int64_t slices = 0;   // slices run so far
      std::int64_t current = 0;  // ns of the wait under way
    };
    std::map<std::string, Seen> threads;
    while (!stop_) {
      std::vector<int> pids;
      {
        std::lock_guard lock(mutex_);
        pids = pids_;
      }
      std::vector<Wait> ended;
      for (const int pid : pids) {
        const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
          std::ifstream in(task.path() / "schedstat");
          std::int64_t on_cpu = 0, waited = 0, slices = 0;
          if (!(in >> on_cpu >> waited >> slices)) continue;
          const auto now = Clock::now();
          const auto [it, fresh] = threads.try_emplace(task.path().string());
          Seen& t = it->second;
          // The first sighting of a thread only records its counters, so waits from before the
          // watch began are not counted.
          if (!fresh) {
            // No slice run since the last look: the wait under way goes on. A slice run ends
            // it, the part of this look's wait before that slice included.
            t.current += waited - t.waited;
            if (slices != t.slices) {
              if (t.current >= 1'000'000)
                ended.push_back({now - std::chrono::nanoseconds(t.current), now});
              t.current = 0;
            }
          }
          t.waited = waited;
          t.slices = slices;
        }
      }
      // A wait under way counts as far as it has gone.
      const auto now = Clock::now();
      // Rebuilt on every pass, so a wait that has since ended drops out of ongoing_ and is found
      // in waits_.
      std::vector<Wait> ongoing;
      for (const auto& [name, t] : threads)
        if (t.current >= 1'000'000)
          ongoing.push_back({now - std::chrono::nanoseconds(t.current), now});
      {
        std::lock_guard lock(mutex_);
        waits_.insert(waits_.end(), ended.begin(), ended.end());
        ongoing_ = std::move(ongoing);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

StallWatch::~StallWatch() {
  // The thread sees the flag after at most one scan and one 2 ms sleep, and join waits for that.
  stop_ = true;
  thread_.join();
}

void StallWatch::add(int pid) {
  std::lock_guard lock(mutex_);
  pids_.push_back(pid);
}

std::chrono::milliseconds StallWatch::longest_wait(Clock::time_point from,
                                                   Clock::time_point to) const {
  std::lock_guard lock(mutex_);
  Clock::duration longest{};
  for (const auto* list : {&waits_, &ongoing_})
    for (const Wait& w : *list)
      if (w.to >= from && w.from <= to) longest = std::max(longest, w.to - w.from);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

std::vector<StallWatch::Wait> StallWatch::stall_spans(Clock::time_point from,
                                                      Clock::time_point to) const {
  std::vector<Wait> overlapping;
  {
    std::lock_guard lock(mutex_);
    for (const auto* list : {&waits_, &ongoing_})
      for (const Wait& w : *list)
        if (w.to >= from && w.from <= to) overlapping.push_back(w);
  }
  // After sorting by start, each span takes in the following waits that start at or before its
  // end. Waits [0,3], [2,5] and [7,8] ms give spans [0,5] and [7,8].
  std::sort(overlapping.begin(), overlapping.end(),
            [](const Wait& x, const Wait& y) { return x.from < y.from; });
  std::vector<Wait> spans;
  for (std::size_t k = 0; k < overlapping.size();) {
    Wait span = overlapping[k];
    for (++k; k < overlapping.size() && overlapping[k].from <= span.to; ++k)
      span.to = std::max(span.to, overlapping[k].to);
    spans.push_back(span);
  }
  return spans;
}

std::chrono::milliseconds StallWatch::longest_stall(Clock::time_point from,
                                                    Clock::time_point to) const {
  Clock::duration longest{};
  for (const Wait& s : stall_spans(from, to)) longest = std::max(longest, s.to - s.from);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

std::chrono::milliseconds StallWatch::stalled_for(Clock::time_point from,
                                                  Clock::time_point to) const {
  Clock::duration total{};
  // Spans are clipped to [from, to] and never overlap, so nothing is counted twice: span [0,5]
  // with from at 2 adds 3 ms.
  for (const Wait& s : stall_spans(from, to)) total += std::min(s.to, to) - std::max(s.from, from);
  return std::chrono::duration_cast<std::chrono::milliseconds>(total);
}

TempDir::TempDir() {
  std::random_device rd;
  // The folder name joins two random_device values.
  path_ =
      fs::temp_directory_path() / ("quorvel-e2e-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // QUORVEL_E2E_KEEP=1 leaves the folder (programs' output, snapshots, metrics) for a look.
  if (const char* keep = std::getenv("QUORVEL_E2E_KEEP"); keep != nullptr && *keep == '1') {
    std::fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened yields an empty string, so err() before the child has written
  // gives "".
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorvel_e2e
