// The mutation driver behind every fuzz target. GCC has no libFuzzer, so this stands in for
// it: the target's seeds, stacked mutations, a corpus of the inputs that reach new coverage
// (GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc below in the libraries
// under test), and a file for every input that fails, with the command that replays it.
// Deterministic from its seed: the same seed and run count make the same inputs, wherever the
// code under test is deterministic itself (the chunk reassembly table seeds its hash at random,
// which changes the order of its entries and so which inputs reach new edges).
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "quorvel_platform/log.hpp"

namespace {

using quorvel_testing::fuzz::Bytes;
using quorvel_testing::fuzz::TargetInfo;

// Edge coverage: each instrumented block hashes its address with the previous block's, and a
// feature is an edge with a bucket of its hit count (1, 2, 3, 4-7, 8-15, 16-31, 32-127, more).
// Only the edges a run touched are visited after it, so a run costs what it covers, not the
// size of the map.
constexpr unsigned kMapBits = 16;
constexpr std::size_t kMapSize = std::size_t{1} << kMapBits;
std::uint8_t g_hits[kMapSize];
std::uint32_t g_touched[kMapSize];
std::size_t g_touched_count = 0;
std::uintptr_t g_prev_block = 0;
std::uint8_t g_seen_buckets[kMapSize];
std::size_t g_features = 0;
std::uint64_t g_blocks = 0;  // blocks run: a run's cost, the same on every machine

std::uint8_t bucket(std::uint8_t hits) {
  if (hits <= 2) return hits;
  if (hits == 3) return 4;
  if (hits < 8) return 8;
  if (hits < 16) return 16;
  if (hits < 32) return 32;
  if (hits < 128) return 64;
  return 128;
}

// Whether the run since the last call reached a feature never seen; clears its counts.
bool take_coverage() {
  bool found = false;
  for (std::size_t i = 0; i < g_touched_count; ++i) {
    const std::uint32_t edge = g_touched[i];
    const std::uint8_t b = bucket(g_hits[edge]);
    if ((g_seen_buckets[edge] & b) == 0) {
      g_seen_buckets[edge] |= b;
      ++g_features;
      found = true;
    }
    g_hits[edge] = 0;
  }
  g_touched_count = 0;
  g_prev_block = 0;
  return found;
}

// The input in progress, for the death and timeout handlers (which may only write bytes).
std::atomic<const std::uint8_t*> g_current{nullptr};
std::atomic<std::size_t> g_current_size{0};
std::atomic<std::uint64_t> g_run_id{0};
std::atomic<bool> g_reported{false};
bool g_replaying = false;
char g_artifact_dir[4096];  // ends with '/'
char g_target_name[64];
char g_exe[4096];
unsigned g_timeout_s = 20;

void say(const char* text) {
  (void)!write(STDERR_FILENO, text, std::strlen(text));
}

// Writes the input in progress as <dir>/<kind>-<target>-<hash> and tells how to replay it.
void report_input(const char* kind) {
  if (g_reported.exchange(true)) return;
  const std::uint8_t* data = g_current;
  const std::size_t size = g_current_size;
  if (data == nullptr) return;  // a report outside any run (a leak found at exit)
  if (g_replaying) {
    say("== the replayed input fails\n");
    return;
  }
  const std::uint64_t hash = quorvel_testing::fuzz::fingerprint({data, size});
  char path[sizeof g_artifact_dir + sizeof g_target_name + 64];
  std::size_t n = 0;
  for (const char* part : {static_cast<const char*>(g_artifact_dir), kind, "-",
                           static_cast<const char*>(g_target_name), "-"})
    for (const char* p = part; *p != '\0'; ++p) path[n++] = *p;
  for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[(hash >> shift) & 15];
  path[n] = '\0';
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    say("== could not write the failing input to ");
    say(path);
    say("\n");
    return;
  }
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  close(fd);
  say("== failing input written to ");
  say(path);
  say("\n== replay: ");
  say(g_exe);
  say(" ");
  say(path);
  say("\n");
}

void on_sanitizer_death() {
  report_input("crash");
}

void on_abort(int) {
  report_input("crash");
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

// Once a second: a run that has not moved on for g_timeout_s ticks is a hang.
void on_watchdog(int) {
  static std::uint64_t last_run = 0;
  static unsigned still = 0;
  if (g_current == nullptr || g_run_id != last_run) {
    last_run = g_run_id;
    still = 0;
    return;
  }
  if (++still < g_timeout_s) return;
  say("== an input ran longer than the time-out\n");
  report_input("timeout");
  _exit(70);
}

void install_handlers() {
  __sanitizer_set_death_callback(on_sanitizer_death);
  struct sigaction abort_action {};
  abort_action.sa_handler = on_abort;
  sigaction(SIGABRT, &abort_action, nullptr);
  struct sigaction tick {};
  tick.sa_handler = on_watchdog;
  tick.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &tick, nullptr);
  itimerval every_second{{1, 0}, {1, 0}};
  setitimer(ITIMER_REAL, &every_second, nullptr);
}

void run_one(const Bytes& input) {
  // An allocation of exactly the input's size, so that ASan sees a read past its end.
  auto* copy = new std::uint8_t[input.size() + (input.empty() ? 1 : 0)];
  std::copy(input.begin(), input.end(), copy);
  g_current_size = input.size();
  g_current = copy;
  ++g_run_id;
  g_prev_block = 0;
  LLVMFuzzerTestOneInput(copy, input.size());
  g_current = nullptr;
  delete[] copy;
}

// splitmix64: small, fast and the same on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

class Mutator {
 public:
  Mutator(Rng& rng, std::vector<Bytes> dictionary, std::size_t max_len)
      : rng_(rng), dictionary_(std::move(dictionary)), max_len_(max_len) {
    for (const char* number : {"0", "1", "-1", "7", "255", "256", "1400", "4096", "65535", "65536",
                               "2147483648", "4294967295", "4294967296", "18446744073709551615",
                               "18446744073709551616", "1e3", "0.5", "-0", "1E400"})
      numbers_.emplace_back(number);
  }

  // 1, 2, 4, 8 or 16 mutations stacked: one at a time rarely leaves the seeds' neighbourhood.
  void mutate(Bytes& b, const Bytes& other) {
    const std::size_t count = std::size_t{1} << rng_.below(5);
    for (std::size_t i = 0; i < count; ++i) mutate_once(b, other);
    if (b.size() > max_len_) b.resize(max_len_);
  }

 private:
  static constexpr std::array<std::uint32_t, 22> kInteresting{
      0,          1,          2,          0x7F,   0x80,   0xFF,    0x100,  0x3FF,
      0x400,      0x578,      0x7FFF,     0x8000, 0xFFFF, 0x10000, 0xFDDC, 0xFDE8,
      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 24,     26,     60};

  std::size_t pos(const Bytes& b) { return rng_.below(b.size()); }
  std::size_t insert_pos(const Bytes& b) { return rng_.below(b.size() + 1); }

  // A width of 1, 2 or 4 bytes that fits at `at`, little- or big-endian.
  void store(Bytes& b, std::size_t at, std::uint32_t v, std::size_t width, bool big) {
    for (std::size_t i = 0; i < width && at + i < b.size(); ++i) {
      const std::size_t shift = 8 * (big ? width - 1 - i : i);
      b[at + i] = static_cast<std::uint8_t>(v >> shift);
    }
  }
  std::uint32_t load(const Bytes& b, std::size_t at, std::size_t width, bool big) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width && at + i < b.size(); ++i) {
      const std::size_t shift = 8 * (big ? width - 1 - i : i);
      v |= static_cast<std::uint32_t>(b[at + i]) << shift;
    }
    return v;
  }

  void insert(Bytes& b, std::size_t at, std::span<const std::uint8_t> what) {
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
  }

  void overwrite(Bytes& b, std::size_t at, std::span<const std::uint8_t> what) {
    for (std::size_t i = 0; i < what.size() && at + i < b.size(); ++i) b[at + i] = what[i];
  }

  std::span<const std::uint8_t> slice(const Bytes& from) {
    if (from.empty()) return {};
    const std::size_t at = pos(from);
    const std::size_t len = 1 + rng_.below(std::min<std::size_t>(from.size() - at, 64));
    return std::span<const std::uint8_t>(from).subspan(at, len);
  }

  void mutate_once(Bytes& b, const Bytes& other) {
    const std::size_t width = std::size_t{1} << rng_.below(3);
    const bool big = rng_.one_in(2);
    switch (rng_.below(15)) {
      case 0:
        if (!b.empty()) b[pos(b)] ^= static_cast<std::uint8_t>(1u << rng_.below(8));
        break;
      case 1:
        if (!b.empty()) b[pos(b)] = static_cast<std::uint8_t>(rng_.next());
        break;
      case 2:
        if (!b.empty()) store(b, pos(b), kInteresting[rng_.below(kInteresting.size())], width, big);
        break;
      case 3:
        if (!b.empty()) {
          const std::size_t at = pos(b);
          const auto delta = static_cast<std::uint32_t>(1 + rng_.below(35));
          const std::uint32_t v = load(b, at, width, big);
          store(b, at, rng_.one_in(2) ? v + delta : v - delta, width, big);
        }
        break;
      case 4: {
        Bytes fresh(1 + rng_.below(rng_.one_in(8) ? 256 : 8));
        if (rng_.one_in(2)) {
          std::fill(fresh.begin(), fresh.end(), static_cast<std::uint8_t>(rng_.next()));
        } else {
          for (auto& x : fresh) x = static_cast<std::uint8_t>(rng_.next());
        }
        insert(b, insert_pos(b), fresh);
        break;
      }
      case 5:
        if (!b.empty()) {
          const std::size_t at = pos(b);
          const std::size_t most =
              rng_.one_in(8) ? b.size() - at : std::min<std::size_t>(16, b.size() - at);
          const std::size_t len = 1 + rng_.below(most);
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                  b.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        break;
      case 6: {
        const auto s = slice(b);
        const Bytes piece(s.begin(), s.end());
        insert(b, insert_pos(b), piece);
        break;
      }
      case 7:
        if (!b.empty()) {
          const auto s = slice(b);
          const Bytes piece(s.begin(), s.end());
          overwrite(b, pos(b), piece);
        }
        break;
      case 8:
        insert(b, insert_pos(b), slice(other));
        break;
      case 9:
        if (!b.empty()) overwrite(b, pos(b), slice(other));
        break;
      case 10: {
        // Cross-over: this input's head, the other's tail.
        const std::size_t cut = insert_pos(b);
        const std::size_t from = rng_.below(other.size() + 1);
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 11:
        if (!dictionary_.empty())
          insert(b, insert_pos(b), dictionary_[rng_.below(dictionary_.size())]);
        break;
      case 12:
        if (!dictionary_.empty() && !b.empty())
          overwrite(b, pos(b), dictionary_[rng_.below(dictionary_.size())]);
        break;
      case 13:
        replace_number(b);
        break;
      default:
        if (!b.empty()) b.resize(rng_.below(b.size()));
        break;
    }
  }

  // Swaps a decimal number of a text input for one of the edge cases of the readers.
  void replace_number(Bytes& b) {
    if (b.empty()) return;
    std::size_t at = pos(b);
    while (at < b.size() && (b[at] < '0' || b[at] > '9')) ++at;
    if (at == b.size()) return;
    std::size_t end = at;
    while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
    const std::string& number = numbers_[rng_.below(numbers_.size())];
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(end));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), number.begin(), number.end());
  }

  Rng& rng_;
  std::vector<Bytes> dictionary_;
  std::vector<std::string> numbers_;
  std::size_t max_len_;
};

struct Options {
  std::optional<std::uint64_t> runs;
  std::optional<double> seconds;
  std::uint64_t seed = 1;
  std::optional<std::size_t> max_len;
  std::filesystem::path artifacts = ".";
  bool quiet = false;
  std::vector<std::string> replay;
};

void usage(const char* exe, const TargetInfo& target) {
  std::printf(
      "usage: %s [--runs N] [--seconds S] [--seed N] [--max-len N] [--timeout S]\n"
      "          [--artifacts DIR] [--quiet] [FILE...]\n"
      "Fuzzes the %.*s target (10 s when neither --runs nor --seconds is given), starting from\n"
      "its seeds; a failing input is written to DIR (default: the current folder) with the\n"
      "command that replays it. With FILEs, runs each of them once instead.\n",
      exe, static_cast<int>(target.name.size()), target.name.data());
}

std::optional<Options> parse_options(int argc, char** argv, const TargetInfo& target) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (arg == "--runs") {
        o.runs = std::stoull(value().value());
      } else if (arg == "--seconds") {
        o.seconds = std::stod(value().value());
      } else if (arg == "--seed") {
        o.seed = std::stoull(value().value());
      } else if (arg == "--max-len") {
        o.max_len = std::stoull(value().value());
      } else if (arg == "--timeout") {
        g_timeout_s = static_cast<unsigned>(std::stoul(value().value()));
      } else if (arg == "--artifacts") {
        o.artifacts = value().value();
      } else if (arg == "--quiet") {
        o.quiet = true;
      } else if (arg == "-h" || arg == "--help") {
        usage(argv[0], target);
        std::exit(0);
      } else if (!arg.empty() && arg[0] == '-') {
        std::fprintf(stderr, "unknown option %s\n", arg.c_str());
        return std::nullopt;
      } else {
        o.replay.push_back(arg);
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad or missing value for %s\n", arg.c_str());
      return std::nullopt;
    }
  }
  if (!o.runs && !o.seconds) o.seconds = 10;
  return o;
}

int replay(const std::vector<std::string>& files) {
  g_replaying = true;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), input.size());
    run_one(input);
    std::fprintf(stderr, "%s: passes\n", file.c_str());
  }
  return 0;
}

int fuzz(const Options& o, TargetInfo target) {
  const std::size_t max_len = o.max_len.value_or(target.max_len);
  Rng rng(o.seed);
  Mutator mutator(rng, std::move(target.dictionary), max_len);
  const auto name = std::string(target.name);

  (void)take_coverage();  // what building the seeds touched
  struct Entry {
    Bytes input;
    std::uint64_t cost;  // blocks it runs
  };
  auto costed_run = [](const Bytes& input) {
    const std::uint64_t before = g_blocks;
    run_one(input);
    return g_blocks - before;
  };
  std::vector<Entry> corpus;
  std::vector<Entry> seeds;
  for (Bytes& seed : target.seeds) {
    if (seed.size() > max_len) seed.resize(max_len);
    const std::uint64_t cost = costed_run(seed);
    (void)take_coverage();
    seeds.push_back({std::move(seed), cost});
  }
  if (seeds.empty()) seeds.push_back({{}, 0});
  constexpr std::size_t kMaxCorpus = 1 << 14;

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next_status = start + std::chrono::seconds(2);
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto status = [&](const char* what, std::uint64_t runs) {
    const double s = elapsed();
    std::fprintf(stderr,
                 "fuzz_%s: %s %llu runs in %.1f s (%.0f exec/s), corpus %zu, features %zu\n",
                 name.c_str(), what, static_cast<unsigned long long>(runs), s,
                 s > 0 ? static_cast<double>(runs) / s : 0.0, corpus.size(), g_features);
  };
  std::fprintf(stderr, "fuzz_%s: seed %llu, %zu seeds, inputs up to %zu bytes\n", name.c_str(),
               static_cast<unsigned long long>(o.seed), seeds.size(), max_len);

  // Each entry is picked in inverse proportion to its cost, so that every entry gets about the
  // same share of the time and a slow one does not take the time of hundreds of quick ones.
  // Half the picks go to the newest entries, which hold what the search has just reached.
  auto weight = [](const Entry& e) { return 1.0 / (static_cast<double>(e.cost) + 256.0); };
  std::vector<double> cumulative;  // sums of the weights, entry by entry
  auto add_entry = [&](Entry e) {
    cumulative.push_back((cumulative.empty() ? 0.0 : cumulative.back()) + weight(e));
    corpus.push_back(std::move(e));
  };
  auto pick = [&] {
    const std::size_t n = corpus.size();
    const std::size_t recent = std::min<std::size_t>(n, 16);
    const double from = rng.one_in(2) && n > recent ? cumulative[n - recent - 1] : 0.0;
    const double at =
        from + (cumulative.back() - from) * (static_cast<double>(rng.next() >> 11) * 0x1.0p-53);
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), at);
    return std::min<std::size_t>(static_cast<std::size_t>(it - cumulative.begin()), n - 1);
  };

  for (Entry& e : seeds) add_entry(std::move(e));

  std::uint64_t runs = 0;
  Bytes input;
  for (;;) {
    if (o.runs && runs >= *o.runs) break;
    const auto now = Clock::now();
    if (o.seconds && elapsed() >= *o.seconds) break;
    if (!o.quiet && now >= next_status) {
      status("at", runs);
      next_status = now + std::chrono::seconds(10);
    }
    input = corpus[pick()].input;
    mutator.mutate(input, corpus[rng.below(corpus.size())].input);
    const std::uint64_t cost = costed_run(input);
    ++runs;
    if (take_coverage() && corpus.size() < kMaxCorpus) add_entry({input, cost});
  }
  status("done:", runs);
  return 0;
}

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  // Relative to the program's own code, so that where the system loads it changes nothing.
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<std::uintptr_t>(&__sanitizer_cov_trace_pc);
  const std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> (64 - kMapBits);
  const std::size_t edge = (block ^ g_prev_block) & (kMapSize - 1);
  g_prev_block = block >> 1;
  ++g_blocks;
  std::uint8_t& hits = g_hits[edge];
  if (hits == 0) g_touched[g_touched_count++] = static_cast<std::uint32_t>(edge);
  if (hits != 255) ++hits;
}

// A run that allocates gigabytes is a fault to report, not a reason to take the machine down.
// The rest makes the runs quicker: a smaller quarantine, shorter allocation stacks, freed
// memory kept for the next runs rather than handed back to the system (each hand-back flushes
// the TLBs of every CPU). ASAN_OPTIONS sets any of them back for a replay.
extern "C" const char* __asan_default_options() {
  return "hard_rss_limit_mb=2560:max_allocation_size_mb=1024:quarantine_size_mb=64:"
         "malloc_context_size=8:allocator_release_to_os_interval_ms=-1:"
         "clear_shadow_mmap_threshold=1073741824";
}

// UBSan's runtime is a library of its own with its own death callbacks: its abort reaches the
// SIGABRT handler instead.
extern "C" const char* __ubsan_default_options() {
  return "abort_on_error=1:print_stacktrace=1";
}

int main(int argc, char** argv) {
  quorvel_platform::log::set_level(spdlog::level::off);
  TargetInfo target = quorvel_testing::fuzz::target_info();
  const auto options = parse_options(argc, argv, target);
  if (!options) {
    usage(argv[0], target);
    return 2;
  }
  const ssize_t len = readlink("/proc/self/exe", g_exe, sizeof g_exe - 1);
  if (len > 0) g_exe[len] = '\0';
  std::error_code ec;
  std::filesystem::create_directories(options->artifacts, ec);
  const std::string dir = (std::filesystem::absolute(options->artifacts, ec) / "").string();
  std::snprintf(g_artifact_dir, sizeof g_artifact_dir, "%s", dir.c_str());
  std::snprintf(g_target_name, sizeof g_target_name, "%.*s", static_cast<int>(target.name.size()),
                target.name.data());
  install_handlers();
  if (!options->replay.empty()) return replay(options->replay);
  return fuzz(*options, std::move(target));
}
