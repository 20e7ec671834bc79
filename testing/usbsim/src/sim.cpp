/*
 * Gives tests one Sim facade over the shared core: each method takes the core's mutex, finds
 * adapters by name and either forwards to the core or reads and edits adapter state directly.
 * Calls that pass the lock on or wait on it use a unique_lock, and those that also name an adapter
 * keep it through a shared_ptr from hold.
 */
#include "usbsim/sim.hpp"

#include <cstdio>
#include <cstdlib>

#include "core.hpp"

namespace usbsim {

using core::Adapter;
using core::Core;

namespace {

// Returns the adapter's shared_ptr, which keeps it alive while the lock is handed on or released;
// an unknown name goes to need, which per its comment aborts.
std::shared_ptr<Adapter> hold(Core& c, const std::string& name) {
  for (auto& a : c.adapters)
    if (a->config.name == name) return a;
  c.need(name);  // aborts
  return nullptr;
}

// Each end of a cable has its own wire, picked by the adapter's end, and it carries what that
// adapter sends; without a cable this aborts instead of returning.
core::Wire& wire_of(Adapter& a) {
  if (!a.cable) {
    std::fprintf(stderr, "usbsim: adapter '%s' has no cable\n", a.config.name.c_str());
    std::abort();
  }
  return a.cable->wires[a.end];
}

}  // namespace

std::vector<InterfaceDesc> default_interfaces() {
  // One interface 0 with one alt setting: bulk IN 0x81, bulk OUT 0x02 and interrupt IN 0x83
  // (attributes 2 is bulk, 3 interrupt).
  return {InterfaceDesc{0, {AltSettingDesc{{{0x81, 0x02}, {0x02, 0x02}, {0x83, 0x03}}}}}};
}

Sim& Sim::instance() {
  static Sim sim;
  Core::get();
  return sim;
}

void Sim::reset() {
  Core& c = Core::get();
  std::unique_lock lock(c.mu);
  c.reset(lock);
}

std::expected<void, std::string> Sim::load(const std::string& config_or_path) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  return core::load_config(c, config_or_path);
}

std::expected<void, std::string> Sim::add_adapter(AdapterConfig config) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  return c.add_adapter(std::move(config));
}

void Sim::remove_adapter(const std::string& name) {
  Core& c = Core::get();
  std::unique_lock lock(c.mu);
  auto a = hold(c, name);
  // Detaches the cable first, then removes the adapter, then recomputes carriers for the changed
  // cabling.
  c.disconnect(*a, lock);
  c.remove_adapter(*a);
  c.update_carriers();
}

void Sim::unplug(const std::string& name) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  c.unplug(c.need(name));
}

void Sim::replug(const std::string& name, std::optional<std::uint8_t> address) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  c.replug(c.need(name), address);
}

std::expected<void, std::string> Sim::connect(const std::string& a, const std::string& b,
                                              CableConfig config) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  return c.connect(c.need(a), c.need(b), config);
}

std::expected<void, std::string> Sim::connect_udp(const std::string& a, std::uint16_t own_port,
                                                  std::uint16_t peer_port, CableConfig config) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  return c.connect_udp(c.need(a), own_port, peer_port, config);
}

std::pair<std::uint16_t, std::uint16_t> Sim::free_udp_ports() {
  return core::free_port_pair();
}

void Sim::disconnect(const std::string& a) {
  Core& c = Core::get();
  std::unique_lock lock(c.mu);
  auto adapter = hold(c, a);
  c.disconnect(*adapter, lock);
}

void Sim::set_link(const std::string& a, bool up) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  Adapter& adapter = c.need(a);
  // With a cable, the link state belongs to the cable that both ends share; an adapter without one
  // keeps its own, which can force its carrier up with no peer.
  if (adapter.cable)
    adapter.cable->link = up;
  else
    adapter.link_without_cable = up;
  c.update_carriers();
}

bool Sim::wait_carrier(const std::string& a, bool up, std::chrono::milliseconds timeout) {
  Core& c = Core::get();
  std::unique_lock lock(c.mu);
  auto adapter = hold(c, a);
  // wait_for releases the mutex while waiting, so other calls can change the carrier; it returns
  // false if the timeout passes first.
  return adapter->cv.wait_for(lock, timeout, [&] { return adapter->carrier == up; });
}

void Sim::set_line_faults(const std::string& a, const LineFaults& faults) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  Adapter& adapter = c.need(a);
  core::Wire& w = wire_of(adapter);
  w.faults = faults;
  // Reseeds from the fault seed and this adapter's end, so each call restarts the draws and the
  // same seed repeats the same faults.
  w.rng.seed(core::direction_seed(faults.seed, adapter.end));
}

LineStats Sim::line_stats(const std::string& a) const {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  Adapter& adapter = c.need(a);
  LineStats stats = wire_of(adapter).stats;
  // wire_of has already aborted if there is no cable, so this dereference only runs with one.
  const core::Cable& cable = *adapter.cable;
  stats.dropped_peer_gone += cable.dropped_peer_gone;
  // Cable-level send failures are reported as unexplained drops, kept apart from drops counted
  // because the peer has gone.
  stats.dropped_unexplained += cable.send_failures;
  return stats;
}

void Sim::add_fault(const std::string& a, const FaultRule& rule) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  c.need(a).faults.push_back({rule});
}

void Sim::clear_faults(const std::string& a) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  c.need(a).faults.clear();
}

std::vector<TransferRecord> Sim::records(const std::string& a) const {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  const auto& r = c.need(a).records;
  return {r.begin(), r.end()};
}

void Sim::clear_records(const std::string& a) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  c.need(a).records.clear();
}

void Sim::inject(const std::string& a, Frame frame) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  c.arrive(c.need(a), c.now(), std::move(frame));
}

std::vector<Frame> Sim::take_transmitted(const std::string& a) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  auto& t = c.need(a).transmitted;
  // Frames are moved out and the queue cleared, so each transmitted frame is returned by one call
  // only.
  std::vector<Frame> out(std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
  t.clear();
  return out;
}

AdapterStatus Sim::status(const std::string& a) const {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  const Adapter& adapter = c.need(a);
  AdapterStatus s;
  s.plugged = adapter.plugged;
  s.carrier = adapter.carrier;
  s.open_handles = adapter.open_handles;
  for (const auto& [number, owner] : adapter.claims) s.claimed_interfaces.push_back(number);
  for (const auto& [number, alt] : adapter.alt_settings) s.alt_settings.emplace_back(number, alt);
  s.auto_detach = adapter.auto_detach;
  s.bus = adapter.config.bus;
  s.address = adapter.config.address;
  s.rx_dropped = adapter.rx_dropped;
  s.rx_waiting = adapter.arriving.size() + adapter.ready.size();
  return s;
}

int Sim::open_contexts() const {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  return c.contexts;
}

void Sim::with_model(const std::string& a, const std::function<void(ChipModel&)>& fn) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  Adapter& adapter = c.need(a);
  // fn runs under the core mutex; nothing is called when the adapter has no model.
  if (adapter.model) fn(*adapter.model);
}

void Sim::set_clock(std::function<Clock::time_point()> clock) {
  Core& c = Core::get();
  std::lock_guard lock(c.mu);
  c.clock = std::move(clock);
}

}  // namespace usbsim
