/*
 * Simulates USB network adapters and the cables between them, inside one process or across UDP to
 * another process, from a single Core that is created once and never destroyed. Frames a chip
 * model transmits pass through transmit, which pads them, charges wire time, applies the cable's
 * random faults, and hands them to the peer adapter's time-ordered arrival map or, for a UDP
 * cable, to the outbox. Each UDP cable has a sender thread that enforces a credit window and a
 * receiver thread that turns datagrams back into arrivals; both share the cable's out_mu state,
 * and the receiver also takes mu before touching adapters. events_due must be called from time to
 * time for scheduled replugs and link changes to happen, and promote_arrivals moves due frames
 * into the chip's ready queue.
 */
#include "core.hpp"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace usbsim::core {
namespace {

// Default USB ids for a chip name, used by add_adapter when the configuration sets neither vid nor
// pid.
struct DefaultId {
  const char* chip;
  std::uint16_t vid;
  std::uint16_t pid;
};
constexpr DefaultId DEFAULT_IDS[] = {
    {"rtl8152", 0x0BDA, 0x8152},  {"rtl8153", 0x0BDA, 0x8153},  {"ax88772", 0x0B95, 0x7720},
    {"ax88772a", 0x0B95, 0x772A}, {"ax88772b", 0x0B95, 0x772B}, {"ax88772c", 0x0B95, 0x772C},
};

// An adapter without a cable keeps at most this many transmitted frames, dropping the oldest
// first.
constexpr std::size_t TRANSMITTED_KEPT = 4096;
// Short frames are zero-padded to this length, so a 42-byte frame occupies 60 bytes and is charged
// (60 + 24) * 8 = 672 bits of wire time.
constexpr std::size_t MIN_FRAME = 60;
// Preamble and start delimiter (8), frame check sequence (4), inter-frame gap (12).
constexpr std::size_t WIRE_OVERHEAD = 24;

// The datagram between two processes' cable ends. A frame carries how long after its
// receipt it arrives at the chip (its remaining wire time), so the two processes need no
// common clock: a Windows process under Wine and a Linux one keep theirs apart.
constexpr std::uint32_t DGRAM_MAGIC = 0x4D495351;  // "QSIM"
enum DgramType : std::uint8_t { DGRAM_FRAME = 0, DGRAM_CARRIER = 1, DGRAM_CREDIT = 2 };
// Both ends copy this header to and from the datagram bytes with memcpy and the frame payload
// follows it directly, so the two processes rely on the same struct layout.
struct DgramHeader {
  std::uint32_t magic;
  std::uint8_t type;
  // Carrier reports set it to 1 when the sender's end is plugged and its link is up; frames always
  // carry 1.
  std::uint8_t up;
  // Only FRAME_HELD_BACK is defined.
  std::uint16_t flags;
  std::int64_t value;  // frame: delay in ns; credit: frames passed on since the last credit
  std::uint64_t seq;   // frame: its number; carrier: the number of the sender's next frame
};
// A frame held back by a reordering fault: the frames behind it may overtake it. Every other
// frame arrives after the one before it, however the socket's own latency varies.
constexpr std::uint16_t FRAME_HELD_BACK = 1;

// Flow control of a cable to another process: at most CREDIT_WINDOW frames not yet credited, a
// credit every CREDIT_BATCH frames the chip has passed on. While the window stays full the
// sender looks every CREDIT_WAIT whether the peer's port is still held: a slow or descheduled
// peer is waited for, however long; one whose port is free has gone, as a switched-off
// computer at the cable's end, and loses what is sent to it.
constexpr std::uint64_t CREDIT_WINDOW = 128;
// With a batch of 16, the receiver sends a credit once passed_on reaches the last credited count
// plus 16, e.g. at 32 after 16 was credited.
constexpr std::uint64_t CREDIT_BATCH = 16;
constexpr auto CREDIT_WAIT = std::chrono::milliseconds(200);

// Keeps the top 53 bits of a 64-bit draw and scales them by 2^-53, giving a uniform double in [0,
// 1) that the fault probabilities are compared against.
double unit(std::mt19937_64& rng) {
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

}  // namespace

// End 0 uses the configured seed unchanged and end 1 a value derived from it, so the two
// directions of one cable draw different fault sequences from one seed.
std::uint64_t direction_seed(std::uint64_t seed, int end) {
  return end == 0 ? seed : seed ^ 0x9E3779B97F4A7C15ULL;
}

Core& Core::get() {
  // Never destroyed: socket threads and late libusb calls at process exit may still use it.
  static Core* core = new Core;
  return *core;
}

// Reads the environment once: a log target that is either "stderr" or a file opened for appending
// and line-buffered, a drop-report path, and a configuration. A configuration that fails to load
// is kept in config_error and printed, but construction still completes.
Core::Core() {
  if (const char* path = std::getenv("QUORVEL_USBSIM_LOG"); path != nullptr && *path != '\0') {
    log_file = std::strcmp(path, "stderr") == 0 ? stderr : std::fopen(path, "a");
    if (log_file != nullptr && log_file != stderr) setvbuf(log_file, nullptr, _IOLBF, 0);
  }
  if (const char* path = std::getenv("QUORVEL_USBSIM_DROPS"); path != nullptr) drops_path = path;
  if (const char* config_or_path = std::getenv("QUORVEL_USBSIM");
      config_or_path != nullptr && *config_or_path != '\0') {
    std::lock_guard lock(mu);
    if (auto loaded = load_config(*this, config_or_path); !loaded) {
      config_error = loaded.error();
      std::fprintf(stderr, "usbsim: QUORVEL_USBSIM: %s\n", config_error.c_str());
    }
  }
}

// Does nothing when no log file was opened; each message gets a prefix and a newline.
void Core::log(const char* format, ...) {
  if (log_file == nullptr) return;
  std::va_list args;
  va_start(args, format);
  std::fputs("usbsim: ", log_file);
  std::vfprintf(log_file, format, args);
  std::fputc('\n', log_file);
  va_end(args);
}

// Linear search by name; returns nullptr when no adapter has it.
Adapter* Core::find(const std::string& name) {
  for (auto& a : adapters)
    if (a->config.name == name) return a.get();
  return nullptr;
}

// Like find, but a missing name ends the process.
Adapter& Core::need(const std::string& name) {
  if (Adapter* a = find(name)) return *a;
  std::fprintf(stderr, "usbsim: no adapter named '%s'\n", name.c_str());
  std::abort();
}

namespace {

// Carrier needs the adapter plugged and present. Without a cable it follows link_without_cable; on
// a UDP cable (ends[1] null) it follows the peer's last carrier report; on an in-process cable the
// far adapter must also be plugged and present, so unplugging one end drops carrier on both.
bool compute_carrier(const Adapter& a) {
  if (!a.plugged || a.removed) return false;
  if (!a.cable) return a.link_without_cable;
  const Cable& c = *a.cable;
  if (!c.link) return false;
  if (c.ends[1] == nullptr) return c.remote_up;
  const Adapter* other = c.ends[1 - a.end];
  return other != nullptr && other->plugged && !other->removed;
}

// A model factory may reject its parameters by throwing; that becomes a configuration error.
std::expected<std::unique_ptr<ChipModel>, std::string> new_model(Adapter& a) {
  // No chip named means no model, which is a success with a null pointer; the carrier is then left
  // as it was.
  if (a.config.chip.empty()) return nullptr;
  std::unique_ptr<ChipModel> model;
  try {
    model = make_chip_model(a.config.chip, a.config.params);
  } catch (const std::exception& e) {
    return std::unexpected("adapter '" + a.config.name + "': chip model '" + a.config.chip +
                           "': " + e.what());
  }
  if (!model)
    return std::unexpected("adapter '" + a.config.name + "': unknown chip model '" + a.config.chip +
                           "'");
  // The carrier is computed before the model exists so the model starts in the adapter's current
  // link state.
  a.carrier = compute_carrier(a);
  model->set_carrier(a.carrier);
  return model;
}

}  // namespace

// Validates the name, fills in default ids and bus address, checks the address, then builds the
// chip model; on any error nothing is added.
std::expected<void, std::string> Core::add_adapter(AdapterConfig config) {
  if (config.name.empty()) return std::unexpected("an adapter needs a name");
  if (find(config.name) != nullptr)
    return std::unexpected("adapter '" + config.name + "' exists already");
  // Only when both ids are zero is the default table consulted; a chip missing from the table is
  // an error.
  if (config.vid == 0 && config.pid == 0) {
    for (const auto& d : DEFAULT_IDS)
      if (config.chip == d.chip) {
        config.vid = d.vid;
        config.pid = d.pid;
      }
    if (config.vid == 0 && config.pid == 0)
      return std::unexpected("adapter '" + config.name + "' needs vid and pid");
  }
  // A free address is the highest one already used on the same bus plus one, starting from 2: with
  // 2 and 5 taken the new adapter gets 6. Gaps are not reused, so a bus whose highest address is
  // 255 counts as full.
  if (config.address == 0) {
    std::uint8_t highest = 1;
    for (const auto& other : adapters)
      if (other->config.bus == config.bus) highest = std::max(highest, other->config.address);
    if (highest == 255) return std::unexpected("bus " + std::to_string(config.bus) + " is full");
    config.address = static_cast<std::uint8_t>(highest + 1);
  }
  // This check also covers an explicitly given address colliding with another adapter.
  for (const auto& other : adapters)
    if (other->config.bus == config.bus && other->config.address == config.address)
      return std::unexpected("adapter '" + config.name + "': bus " + std::to_string(config.bus) +
                             " address " + std::to_string(config.address) + " is taken by '" +
                             other->config.name + "'");
  if (config.interfaces.empty()) config.interfaces = default_interfaces();
  auto a = std::make_shared<Adapter>();
  a->config = std::move(config);
  a->link_without_cable = a->config.link_without_cable;
  auto model = new_model(*a);
  if (!model) return std::unexpected(model.error());
  a->model = std::move(*model);
  log("adapter %s: %s %04x:%04x on bus %u address %u", a->config.name.c_str(),
      a->config.chip.c_str(), a->config.vid, a->config.pid, a->config.bus, a->config.address);
  adapters.push_back(std::move(a));
  return {};
}

// The flags are set and waiters woken before the adapter leaves the list, so a thread blocked in
// wait sees removed. The cable is not touched here, which is why reset disconnects first.
void Core::remove_adapter(Adapter& a) {
  a.removed = true;
  a.plugged = false;
  a.cv.notify_all();
  std::erase_if(adapters, [&](const std::shared_ptr<Adapter>& p) { return p.get() == &a; });
}

// Drops the USB-side state and every queued frame, arms a replug if replug_after is set, and
// recomputes carriers, which also takes carrier away from an in-process peer.
void Core::unplug(Adapter& a) {
  if (!a.plugged) return;
  log("adapter %s: unplugged", a.config.name.c_str());
  a.plugged = false;
  a.claims.clear();
  a.alt_settings.clear();
  a.arriving.clear();
  a.ready.clear();
  a.replug_at.reset();
  if (a.replug_after) a.replug_at = Clock::now() + *a.replug_after;
  update_carriers();
  a.cv.notify_all();
}

// Ignored while plugged or after removal. generation is bumped so state tied to the previous
// plug-in can be told apart, and a fresh model replaces the old one.
void Core::replug(Adapter& a, std::optional<std::uint8_t> address) {
  if (a.plugged || a.removed) return;
  if (address) a.config.address = *address;
  ++a.generation;
  a.plugged = true;
  a.replug_at.reset();
  // The same parameters built the first model, so this one cannot be refused.
  a.model = new_model(a).value_or(nullptr);
  log("adapter %s: plugged in again at bus %u address %u", a.config.name.c_str(), a.config.bus,
      a.config.address);
  update_carriers();
}

// Fires due replugs first, then each cable's scheduled link changes, visiting every cable once
// through its end-0 adapter. With down_for zero, up_at equals t and the link comes back up in the
// same call.
void Core::events_due() {
  const auto t = Clock::now();
  for (auto& a : adapters)
    if (a->replug_at && t >= *a->replug_at) replug(*a, std::nullopt);
  bool changed = false;
  for (auto& a : adapters) {
    Cable* c = a->cable.get();
    if (c == nullptr || c->ends[0] != a.get()) continue;
    if (c->down_at && t >= *c->down_at) {
      c->down_at.reset();
      c->link = false;
      if (c->down_for) c->up_at = t + *c->down_for;
      changed = true;
    }
    if (c->up_at && t >= *c->up_at) {
      c->up_at.reset();
      c->link = true;
      changed = true;
    }
  }
  if (changed) update_carriers();
}

// Only adapters whose carrier actually changed update their model, lose frames in flight and wake
// waiters. UDP cables then report their end's state, which send_carrier skips when it is
// unchanged.
void Core::update_carriers() {
  for (auto& a : adapters) {
    const bool up = compute_carrier(*a);
    if (up == a->carrier) continue;
    a->carrier = up;
    if (a->model) a->model->set_carrier(up);
    // Whatever was on the wire when the link dropped is lost.
    if (!up) a->arriving.clear();
    log("adapter %s: carrier %s", a->config.name.c_str(), up ? "up" : "down");
    a->cv.notify_all();
  }
  for (auto& a : adapters)
    if (a->cable && a->cable->ends[1] == nullptr && a->cable->ends[0] == a.get())
      send_carrier(*a->cable, false);
}

// The count goes to the wire of the adapter's own end; adapters without a cable are ignored.
void Core::unexplained_drop(Adapter& a, std::uint64_t frames, const char* why) {
  if (!a.cable || frames == 0) return;
  a.cable->wires[a.end].stats.dropped_unexplained += frames;
  log("adapter %s: %llu frames dropped: %s", a.config.name.c_str(),
      static_cast<unsigned long long>(frames), why);
  report_drop("adapter " + a.config.name, frames, why);
}

// The report file is opened on the first drop under drops_mu and flushed after each line; if
// opening fails it is tried again on the next drop.
void Core::report_drop(const std::string& where, std::uint64_t frames, const char* why) {
  if (drops_path.empty()) return;
  std::lock_guard lock(drops_mu);
  if (drops_file == nullptr)
    drops_file = drops_path == "stderr" ? stderr : std::fopen(drops_path.c_str(), "a");
  if (drops_file == nullptr) return;
  std::fprintf(drops_file, "usbsim: %s: %llu frames dropped: %s\n", where.c_str(),
               static_cast<unsigned long long>(frames), why);
  std::fflush(drops_file);
}

// Wakes the receive thread early when the chip has passed on a full batch since the last credit,
// e.g. taken 40 with 8 still held gives 32, enough once 16 is credited. credit_wake stops repeated
// wakes until receive_loop clears it.
void Core::frames_taken(Adapter& a) {
  Cable* c = a.cable.get();
  if (c == nullptr || !c->socket || c->credit_wake) return;
  const std::uint64_t held = a.arriving.size() + a.ready.size();
  const std::uint64_t passed_on = c->taken > held ? c->taken - held : 0;
  if (passed_on < c->credited.load() + CREDIT_BATCH) return;
  c->credit_wake = true;
  c->socket->wake();
}

// An in-process cable: both adapters are ends and each direction gets its own fault settings and
// generator.
std::expected<void, std::string> Core::connect(Adapter& a, Adapter& b, const CableConfig& config) {
  if (&a == &b) return std::unexpected("a cable needs two adapters");
  if (a.cable || b.cable)
    return std::unexpected("adapter '" + (a.cable ? a.config.name : b.config.name) +
                           "' has a cable already");
  auto c = std::make_shared<Cable>();
  c->config = config;
  c->link = config.link;
  c->ends = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    c->wires[i].faults = config.faults;
    c->wires[i].rng.seed(direction_seed(config.faults.seed, i));
  }
  a.cable = c;
  a.end = 0;
  b.cable = c;
  b.end = 1;
  log("cable %s <-> %s", a.config.name.c_str(), b.config.name.c_str());
  update_carriers();
  return {};
}

// A UDP cable has only end 0; ends[1] stays null, which the rest of the code uses to tell such
// cables apart. The forced carrier report tells the peer our link state and the number of our next
// frame.
std::expected<void, std::string> Core::connect_udp(Adapter& a, std::uint16_t own,
                                                   std::uint16_t peer, const CableConfig& config) {
  if (a.cable) return std::unexpected("adapter '" + a.config.name + "' has a cable already");
  auto socket = CableSocket::open(own, peer);
  if (!socket) return std::unexpected(socket.error());
  auto c = std::make_shared<Cable>();
  c->config = config;
  c->link = config.link;
  c->ends = {&a, nullptr};
  c->wires[0].faults = config.faults;
  c->wires[0].rng.seed(direction_seed(config.faults.seed, 0));
  c->socket = std::move(*socket);
  c->label = "udp " + std::to_string(peer) + " (own " + std::to_string(own) + ")";
  a.cable = c;
  a.end = 0;
  c->receiver = std::thread([this, cable = c.get()] { receive_loop(cable); });
  c->sender = std::thread([cable = c.get()] { send_loop(cable); });
  log("cable %s <-> %s", a.config.name.c_str(), c->label.c_str());
  update_carriers();
  send_carrier(*c, true);
  return {};
}

// Ends are detached first so the receive thread finds ends[0] null and stops queuing frames.
// closing and wake stop the receiver, stopping lets the sender flush its outbox, and the lock is
// released around the joins so a receive thread waiting for mu can finish. The local shared_ptr
// keeps the cable alive until both threads are gone.
void Core::disconnect(Adapter& a, std::unique_lock<std::mutex>& lock) {
  if (!a.cable) return;
  std::shared_ptr<Cable> c = a.cable;
  for (Adapter* end : c->ends)
    if (end != nullptr) end->cable.reset();
  c->ends = {nullptr, nullptr};
  update_carriers();
  if (c->receiver.joinable()) {
    c->closing = true;
    c->socket->wake();
    {
      std::lock_guard out(c->out_mu);
      c->stopping = true;
    }
    c->out_cv.notify_all();
    lock.unlock();
    c->receiver.join();
    c->sender.join();
    lock.lock();
  }
  c->socket.reset();
}

// Works from the back; the copied shared_ptr keeps each adapter alive while disconnect releases
// the lock.
void Core::reset(std::unique_lock<std::mutex>& lock) {
  while (!adapters.empty()) {
    auto a = adapters.back();
    disconnect(*a, lock);
    remove_adapter(*a);
  }
}

// Reports only this end's state; without force, a state equal to the last one announced is not
// sent again.
void Core::send_carrier(Cable& c, bool force) {
  if (!c.socket || c.ends[0] == nullptr) return;
  const Adapter& a = *c.ends[0];
  const int up = a.plugged && !a.removed && c.link ? 1 : 0;
  if (!force && up == c.announced) return;
  c.announced = up;
  const DgramHeader h{DGRAM_MAGIC, DGRAM_CARRIER, static_cast<std::uint8_t>(up), 0, 0, 0};
  std::vector<std::uint8_t> d(sizeof h);
  std::memcpy(d.data(), &h, sizeof h);
  post(c, std::move(d), false);
}

void Core::post(Cable& c, std::vector<std::uint8_t> datagram, bool frame) {
  {
    std::lock_guard out(c.out_mu);
    c.outbox.push_back({std::move(datagram), frame, Clock::now()});
  }
  c.out_cv.notify_one();
}

// Frames wait for room in the credit window; carrier reports do not. While the window is full the
// peer's port is checked every CREDIT_WAIT, and once it is free frames are dropped and counted
// until a datagram from the peer sets peer_listening again. Every datagram is stamped with
// next_seq, which advances only when a frame is sent, so a failed frame's number is reused and a
// carrier report carries the number of the next frame.
void Core::send_loop(Cable* c) {
  CableSocket& socket = *c->socket;
  std::unique_lock out(c->out_mu);
  for (;;) {
    c->out_cv.wait(out, [&] { return c->stopping || !c->outbox.empty(); });
    // What was sent before the cable was pulled still goes out.
    if (c->outbox.empty()) return;
    // Once the cable is pulled no credit is read any more: the rest goes out at once.
    if (c->outbox.front().frame && !c->stopping) {
      const auto room = [&] { return c->in_flight < CREDIT_WINDOW || c->stopping; };
      while (c->peer_listening && !c->out_cv.wait_for(out, CREDIT_WAIT, room))
        if (socket.peer_gone()) {
          c->peer_listening = false;
          c->in_flight = 0;
        }
      if (!c->peer_listening) {
        c->outbox.pop_front();
        ++c->dropped_peer_gone;
        continue;
      }
      ++c->in_flight;
    }
    auto d = std::move(c->outbox.front());
    c->outbox.pop_front();
    const std::uint64_t seq = c->next_seq;
    out.unlock();
    DgramHeader h;
    std::memcpy(&h, d.datagram.data(), sizeof h);
    h.seq = seq;
    if (d.frame) {
      // The wire time left, less the time the frame waited here.
      const auto waited =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - d.posted).count();
      // For example 5 ms of wire time left after 2 ms in the outbox leaves 3 ms, never less than
      // zero.
      h.value = std::max<std::int64_t>(0, h.value - waited);
    }
    std::memcpy(d.datagram.data(), &h, sizeof h);
    CableSocket::Sent sent;
    // A Busy socket is retried until it accepts the datagram or the cable is being pulled.
    for (;;) {
      // Full system buffers make us wait, unless we are leaving.
      sent = socket.send(d.datagram);
      if (sent != CableSocket::Sent::Busy) break;
      std::lock_guard check(c->out_mu);
      if (c->stopping) break;
    }
    out.lock();
    if (!d.frame) continue;
    if (sent == CableSocket::Sent::Done) {
      ++c->next_seq;
    } else {
      ++c->send_failures;
      Core::get().report_drop("cable " + c->label, 1,
                              sent == CableSocket::Sent::Busy
                                  ? "the socket stayed full while the cable was pulled"
                                  : "the socket refused it");
    }
  }
}

// Each turn first sends a credit if one is due, without blocking and retrying on later turns if it
// fails, then waits for a datagram. Any datagram of ours shows the peer is listening and may free
// window space. Frames are counted in taken even when carrier is down and they are discarded, so
// they are credited as passed on.
void Core::receive_loop(Cable* c) {
  CableSocket& socket = *c->socket;
  std::vector<std::uint8_t> buf(sizeof(DgramHeader) + 65536);
  std::uint64_t passed_on = 0;
  for (;;) {
    // Credit for what the chip has passed on (or dropped as the peer asked), in batches.
    if (const std::uint64_t credited = c->credited.load(); passed_on >= credited + CREDIT_BATCH) {
      const DgramHeader credit{
          DGRAM_MAGIC, DGRAM_CREDIT, 0, 0, static_cast<std::int64_t>(passed_on - credited), 0};
      std::uint8_t d[sizeof credit];
      std::memcpy(d, &credit, sizeof credit);
      if (socket.try_send(d) == CableSocket::Sent::Done) c->credited = passed_on;
    }
    const long n = socket.receive(buf);
    if (c->closing) return;
    DgramHeader h{};
    const bool ours = n >= static_cast<long>(sizeof(DgramHeader)) &&
                      (std::memcpy(&h, buf.data(), sizeof h), h.magic == DGRAM_MAGIC);
    if (ours) {
      std::lock_guard out(c->out_mu);
      c->peer_listening = true;
      // A carrier report comes when the peer (re)connects: nothing of ours is in its queue.
      if (h.type == DGRAM_CARRIER) c->in_flight = 0;
      if (h.type == DGRAM_CREDIT)
        c->in_flight -= std::min<std::uint64_t>(c->in_flight, static_cast<std::uint64_t>(h.value));
      c->out_cv.notify_all();
    }
    std::lock_guard lock(mu);
    Adapter* a = c->ends[0];
    if (a == nullptr) return;
    const auto passed_on_now = [&] {
      const std::uint64_t held = a->arriving.size() + a->ready.size();
      return c->taken > held ? c->taken - held : 0;
    };
    c->credit_wake = false;
    if (!ours || h.type == DGRAM_CREDIT) {
      passed_on = passed_on_now();
      continue;
    }
    if (h.type == DGRAM_CARRIER) {
      c->expected_seq = h.seq;
      c->remote_up = h.up != 0;
      update_carriers();
      passed_on = passed_on_now();
      continue;
    }
    if (h.type != DGRAM_FRAME) continue;
    ++c->taken;
    // A number ahead of the expected one counts the gap as lost: expecting 5 and receiving 8
    // reports 3 frames. A number at or behind it is not counted.
    if (c->expected_seq != 0 && h.seq > c->expected_seq)
      unexplained_drop(*a, h.seq - c->expected_seq, "lost between the processes");
    c->expected_seq = h.seq + 1;
    if (a->carrier) {
      Frame frame(buf.begin() + sizeof h, buf.begin() + n);
      Clock::time_point at = now();
      // The remaining wire time is added only when clock is not set.
      if (!clock) at += std::chrono::nanoseconds(h.value);
      // Frames in order never arrive before the previous one; held-back frames neither wait for it
      // nor move last_arrival, so later frames may overtake them.
      if ((h.flags & FRAME_HELD_BACK) == 0) {
        at = std::max(at, c->last_arrival);
        c->last_arrival = at;
      }
      arrive(*a, at, std::move(frame));
    }
    passed_on = passed_on_now();
  }
}

// Counts transfers per kind. A scheduled unplug at the nth transfer of a kind wins and yields no
// fault. Otherwise every rule of the kind counts the transfer and the first eligible one fires:
// nth 3 and count 2 fire on the 3rd and 4th transfers, and count 0 never runs out.
const FaultRule* Core::next_transfer(Adapter& a, TransferKind kind) {
  const auto k = static_cast<std::size_t>(kind);
  ++a.transfer_counts[k];
  if (a.unplug_at && a.unplug_at->first == kind && a.transfer_counts[k] >= a.unplug_at->second) {
    a.unplug_at.reset();
    unplug(a);
    return nullptr;
  }
  const FaultRule* hit = nullptr;
  for (auto& f : a.faults) {
    if (f.rule.kind != kind) continue;
    ++f.seen;
    if (hit == nullptr && f.seen >= f.rule.nth && (f.rule.count == 0 || f.fired < f.rule.count)) {
      ++f.fired;
      hit = &f.rule;
    }
  }
  return hit;
}

// A limit of zero records nothing; otherwise only the newest records up to the limit are kept.
void Core::record(Adapter& a, TransferRecord r) {
  if (a.config.record_limit == 0) return;
  a.records.push_back(std::move(r));
  while (a.records.size() > a.config.record_limit) a.records.pop_front();
}

// With carrier up, four fault draws are made for every frame in a fixed order, whatever they
// decide, and a corrupted frame takes two more.
void Core::transmit(Adapter& a, Frame frame) {
  // The chip pads short frames on the wire, as Ethernet requires.
  if (frame.size() < MIN_FRAME) frame.resize(MIN_FRAME, 0);
  if (!a.cable) {
    a.transmitted.push_back(std::move(frame));
    while (a.transmitted.size() > TRANSMITTED_KEPT) a.transmitted.pop_front();
    return;
  }
  Cable& c = *a.cable;
  Wire& w = c.wires[a.end];
  ++w.stats.frames_sent;
  w.stats.bytes_sent += frame.size();
  if (!a.carrier) {
    ++w.stats.dropped_link_down;
    return;
  }
  const bool lost = unit(w.rng) < w.faults.loss;
  const bool corrupt = unit(w.rng) < w.faults.corrupt;
  const bool duplicate = unit(w.rng) < w.faults.duplicate;
  const bool reorder = unit(w.rng) < w.faults.reorder;

  // Wire time queues behind the previous frame: 672 bits at 100 Mbit/s is 6720 ns after the later
  // of now and wire_free_at. A rate of zero means frames are due at once.
  auto schedule = [&] {
    const std::uint64_t bits = (frame.size() + WIRE_OVERHEAD) * 8;
    w.stats.wire_bits += bits;
    const auto t = now();
    if (c.config.rate_bps == 0) return t;
    const auto duration = std::chrono::nanoseconds(bits * 1'000'000'000ULL / c.config.rate_bps);
    w.stats.wire_free_at = std::max(t, w.stats.wire_free_at) + duration;
    return w.stats.wire_free_at;
  };
  // Within the process the frame goes straight to the other end's arrivals; over UDP its arrival
  // time is sent as the time left from now.
  auto deliver = [&](Clock::time_point at, Frame f, bool held_back) {
    if (c.ends[1] != nullptr) {
      arrive(*c.ends[1 - a.end], at, std::move(f));
      return;
    }
    std::vector<std::uint8_t> d(sizeof(DgramHeader) + f.size());
    const DgramHeader h{
        DGRAM_MAGIC,
        DGRAM_FRAME,
        1,
        held_back ? FRAME_HELD_BACK : std::uint16_t{0},
        std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(at - now()).count()),
        0};
    std::memcpy(d.data(), &h, sizeof h);
    std::memcpy(d.data() + sizeof h, f.data(), f.size());
    post(c, std::move(d), true);
  };

  auto at = schedule();
  // A lost frame still took its wire time, since schedule ran first.
  if (lost) {
    ++w.stats.lost;
    return;
  }
  if (corrupt) {
    // Flips one random bit of one random byte.
    const std::size_t pos = w.rng() % frame.size();
    frame[pos] ^= static_cast<std::uint8_t>(1u << (w.rng() % 8));
    ++w.stats.corrupted;
  }
  if (reorder) {
    at += w.faults.reorder_delay;
    ++w.stats.reordered;
  }
  // The first copy keeps the reorder delay and flag; the second is scheduled as a new transmission
  // after it, occupying the wire again, and is not held back.
  if (duplicate) {
    ++w.stats.duplicated;
    deliver(at, frame, reorder);
    at = schedule();
    deliver(at, std::move(frame), false);
    return;
  }
  deliver(at, std::move(frame), reorder);
}

// Frames for an unplugged or removed adapter vanish; others wait in arriving, ordered by arrival
// time.
void Core::arrive(Adapter& a, Clock::time_point at, Frame frame) {
  if (!a.plugged || a.removed) return;
  a.arriving.emplace(at, std::move(frame));
  a.cv.notify_all();
}

// Moves every due frame to the ready queue. Without a receiving model a frame counts only in
// rx_dropped; a full queue also reports it as an unexplained drop.
void Core::promote_arrivals(Adapter& a) {
  const auto t = now();
  while (!a.arriving.empty() && a.arriving.begin()->first <= t) {
    auto node = a.arriving.extract(a.arriving.begin());
    if (!a.model || !a.model->receiving()) {
      ++a.rx_dropped;
    } else if (a.ready.size() >= a.config.rx_queue_frames) {
      ++a.rx_dropped;
      unexplained_drop(a, 1, "the chip's receive queue was full");
    } else
      a.ready.push_back(std::move(node.mapped()));
  }
}

// Returns on notify, on timeout or spuriously, so callers must check their condition again.
void Core::wait(Adapter& a, std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  a.cv.wait_until(lock, deadline);
}

// Accepts names in any case, with or without the prefix, or a plain number from 0 to -99:
// "libusb_error_timeout" and "-7" are accepted, "5" and "-7x" are not.
std::optional<int> libusb_error_from_name(const std::string& raw) {
  std::string name;
  for (char ch : raw) name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (name.starts_with("LIBUSB_ERROR_")) name = name.substr(13);
  static const std::pair<const char*, int> NAMES[] = {
      {"SUCCESS", LIBUSB_SUCCESS},
      {"IO", LIBUSB_ERROR_IO},
      {"INVALID_PARAM", LIBUSB_ERROR_INVALID_PARAM},
      {"ACCESS", LIBUSB_ERROR_ACCESS},
      {"NO_DEVICE", LIBUSB_ERROR_NO_DEVICE},
      {"NOT_FOUND", LIBUSB_ERROR_NOT_FOUND},
      {"BUSY", LIBUSB_ERROR_BUSY},
      {"TIMEOUT", LIBUSB_ERROR_TIMEOUT},
      {"OVERFLOW", LIBUSB_ERROR_OVERFLOW},
      {"PIPE", LIBUSB_ERROR_PIPE},
      {"INTERRUPTED", LIBUSB_ERROR_INTERRUPTED},
      {"NO_MEM", LIBUSB_ERROR_NO_MEM},
      {"NOT_SUPPORTED", LIBUSB_ERROR_NOT_SUPPORTED},
      {"OTHER", LIBUSB_ERROR_OTHER},
  };
  for (const auto& [n, code] : NAMES)
    if (name == n) return code;
  if (!name.empty() && (name[0] == '-' || std::isdigit(static_cast<unsigned char>(name[0])))) {
    char* end = nullptr;
    const long v = std::strtol(name.c_str(), &end, 10);
    if (*end == '\0' && v <= 0 && v >= -99) return static_cast<int>(v);
  }
  return std::nullopt;
}

std::string error_name(int code) {
  return libusb_error_name(code);
}

}  // namespace usbsim::core
