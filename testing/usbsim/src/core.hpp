#pragma once
// The simulator's state behind both faces: the libusb entry points and the Sim API. One lock
// guards all of it; chip models are only ever called under it.
#include <libusb.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cable_socket.hpp"
#include "usbsim/sim.hpp"

namespace usbsim::core {

struct Adapter;

// One direction of a cable: pacing, faults and what happened.
struct Wire {
  LineFaults faults;
  std::mt19937_64 rng;
  LineStats stats;
};

struct Cable {
  CableConfig config;
  bool link = true;
  std::array<Adapter*, 2> ends{nullptr, nullptr};  // ends[1] is null for a socket cable
  std::array<Wire, 2> wires;                       // wires[i]: frames leaving ends[i]
  // Cable to another process (ends[1] is null).
  std::unique_ptr<CableSocket> socket;
  std::string label;  // for the log
  bool remote_up = true;
  // A scheduled link drop (down_after_ms / down_for_ms), on the steady clock.
  std::optional<Clock::time_point> down_at;
  std::optional<std::chrono::milliseconds> down_for;
  std::optional<Clock::time_point> up_at;
  int announced = -1;  // carrier last told to the peer process
  std::atomic<bool> closing{false};
  std::thread receiver;
  // Credit follows what the chip has passed on, not what the socket gave: a host that reads
  // slowly holds the peer back instead of overflowing the chip's queue.
  std::uint64_t taken = 0;                 // frames from the peer, under mu
  std::atomic<std::uint64_t> credited{0};  // of those, credited back (written by the receiver)
  bool credit_wake = false;                // under mu: the receiver was woken to credit
  std::uint64_t expected_seq = 0;          // next frame number from the peer; 0: not known yet
  Clock::time_point last_arrival{};        // of the latest frame in line from the peer (under mu)
  // Datagrams for the peer, sent by their own thread: a full peer queue blocks the send, and
  // that must never happen under the simulator's lock.
  struct Outgoing {
    std::vector<std::uint8_t> datagram;
    bool frame = false;
    Clock::time_point posted{};  // steady clock: the wait in the queue shortens the delay
  };
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<Outgoing> outbox;
  bool stopping = false;
  // Flow control: frames sent and not yet credited by the peer, and whether
  // the peer seems to be there at all (a silent one gets no more frames until it speaks).
  std::uint64_t in_flight = 0;
  bool peer_listening = true;
  std::uint64_t next_seq = 1;  // of the next frame sent; numbers reveal a loss in between
  // Counted by the sender thread, outside mu.
  std::atomic<std::uint64_t> dropped_peer_gone{0};
  std::atomic<std::uint64_t> send_failures{0};
  std::thread sender;
};

struct ActiveFault {
  FaultRule rule;
  std::uint64_t seen = 0;
  std::uint64_t fired = 0;
};

struct Adapter {
  AdapterConfig config;
  std::unique_ptr<ChipModel> model;
  bool plugged = true;
  bool removed = false;
  std::uint64_t generation = 1;
  bool carrier = false;  // as last told to the model
  bool link_without_cable = false;
  std::shared_ptr<Cable> cable;
  int end = 0;
  std::multimap<Clock::time_point, Frame> arriving;  // on the wire towards this adapter
  std::deque<Frame> ready;                           // in the chip, waiting for a bulk IN
  std::condition_variable cv;
  std::vector<ActiveFault> faults;
  std::deque<TransferRecord> records;
  std::deque<Frame> transmitted;
  std::map<int, const libusb_device_handle*> claims;
  std::map<int, int> alt_settings;
  int open_handles = 0;
  bool auto_detach = false;
  std::uint64_t rx_dropped = 0;
  // Scheduled unplug at the nth transfer of a kind, and replug after a delay (from config).
  std::optional<std::pair<TransferKind, std::uint64_t>> unplug_at;
  std::array<std::uint64_t, 4> transfer_counts{};
  std::optional<std::chrono::milliseconds> replug_after;
  std::optional<Clock::time_point> replug_at;
};

class Core {
 public:
  static Core& get();

  std::mutex mu;
  std::vector<std::shared_ptr<Adapter>> adapters;  // enumeration order
  std::function<Clock::time_point()> clock;
  int contexts = 0;
  std::string config_error;  // a broken QUORVEL_USBSIM: libusb_init fails
  std::FILE* log_file = nullptr;
  // QUORVEL_USBSIM_DROPS: every unexplained drop, a line each; opened at the first one.
  std::string drops_path;

  // All below expect `mu` held.
  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
  Adapter* find(const std::string& name);
  Adapter& need(const std::string& name);
#ifdef _WIN32
  void log(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
#else
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif

  std::expected<void, std::string> add_adapter(AdapterConfig config);
  void remove_adapter(Adapter& a);
  void unplug(Adapter& a);
  void replug(Adapter& a, std::optional<std::uint8_t> address);
  // Scheduled events from the configuration (replugs, link drops) whose time has come.
  void events_due();
  std::expected<void, std::string> connect(Adapter& a, Adapter& b, const CableConfig& config);
  std::expected<void, std::string> connect_udp(Adapter& a, std::uint16_t own, std::uint16_t peer,
                                               const CableConfig& config);
  // Called with `lock` held; may release it to join the socket thread.
  void disconnect(Adapter& a, std::unique_lock<std::mutex>& lock);
  void reset(std::unique_lock<std::mutex>& lock);
  void update_carriers();
  // Frames lost without a fault, link drop, unplug or gone peer asking: counted and reported.
  void unexplained_drop(Adapter& a, std::uint64_t frames, const char* why);
  // Writes the report line of such a drop; any thread, `mu` held or not.
  void report_drop(const std::string& where, std::uint64_t frames, const char* why);
  // After the host took frames: wakes the receiver of a cable to another process when a batch
  // of credit is due.
  void frames_taken(Adapter& a);

  bool alive(const Adapter& a, std::uint64_t generation) const {
    return a.plugged && !a.removed && a.generation == generation;
  }
  // Counts the transfer, fires a scheduled unplug; returns the fault rule that applies.
  const FaultRule* next_transfer(Adapter& a, TransferKind kind);
  void record(Adapter& a, TransferRecord r);
  void transmit(Adapter& a, Frame frame);
  void arrive(Adapter& a, Clock::time_point at, Frame frame);
  void promote_arrivals(Adapter& a);
  // Waits on the adapter until `deadline` (steady clock) or a notification.
  void wait(Adapter& a, std::unique_lock<std::mutex>& lock, Clock::time_point deadline);

 private:
  Core();
  std::mutex drops_mu;
  std::FILE* drops_file = nullptr;
  void receive_loop(Cable* cable);
  static void send_loop(Cable* cable);
  static void post(Cable& cable, std::vector<std::uint8_t> datagram, bool frame);
  void send_carrier(Cable& c, bool force);
};

// Parses a configuration text into the simulator (under `mu`).
std::expected<void, std::string> load_config(Core& core, const std::string& text);

// The generator seed of the frames leaving end 0 or end 1 of a cable.
std::uint64_t direction_seed(std::uint64_t seed, int end);

std::optional<int> libusb_error_from_name(const std::string& name);
std::string error_name(int code);

}  // namespace usbsim::core
