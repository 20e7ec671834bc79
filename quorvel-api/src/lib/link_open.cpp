// Opening a connection: adapter choice, driver set-up, session restore; and the chip
// operations every other part of the link manager goes through.
#include <thread>

#include "link_chip.hpp"
#include "link_log.hpp"
#include "link_receiver.hpp"
#include "quorvel_api/engine_random.hpp"
#include "quorvel_api/link_manager.hpp"
#include "snapshot_writer.hpp"

namespace quorvel_api {
namespace {

using quorvel_transport::Session;

// Wraps an RTL8152B driver error as the RtlChip alternative of ApiError; the overload below does
// the same for the AX88772C as AxChip, so callers handle one error type whichever chip is fitted.
ApiError chip_error(const rtl8152b::RtlError& e) {
  return RtlChip{e};
}
ApiError chip_error(const ax88772c::AxError& e) {
  return AxChip{e};
}

// True only when the error is the Usb alternative and its inner transport error is Timeout;
// recv_from turns exactly this case into zero bytes instead of a failure.
bool is_receive_timeout(const rtl8152b::RtlError& e) {
  const auto* usb = std::get_if<rtl8152b::Usb>(&e);
  return usb && std::holds_alternative<usb_transport::Timeout>(usb->inner);
}
bool is_receive_timeout(const ax88772c::AxError& e) {
  const auto* usb = std::get_if<ax88772c::Usb>(&e);
  return usb && std::holds_alternative<usb_transport::Timeout>(usb->inner);
}

// Returned by every chip operation while driver_ is empty, for example after release_adapter or a
// failed reopen, so a missing adapter reads as a USB disconnect.
const ApiError kNoDriver = Usb{usb_transport::Disconnected{}};

}  // namespace

// Only the AX88772C kind gets its own driver; every other kind is brought up as an RTL8152B. A
// failed init is mapped through chip_error, and the device is moved into the driver either way.
std::expected<ChipDriver, ApiError> init_driver(usb_transport::ChipKind kind,
                                                usb_transport::UsbDevice device,
                                                const quorvel_transport::MacAddress& mac) {
  if (kind == usb_transport::ChipKind::Ax88772c) {
    auto driver = ax88772c::Ax88772cDriver::init(std::move(device), mac);
    if (!driver) return std::unexpected(chip_error(driver.error()));
    return ChipDriver(std::move(*driver));
  }
  auto driver = rtl8152b::Rtl8152bDriver::init(std::move(device), mac);
  if (!driver) return std::unexpected(chip_error(driver.error()));
  return ChipDriver(std::move(*driver));
}

namespace {

// The adapter that the filters select, brought up by the driver of its chip. The open tells
// which adapter it took: without both filters it may pass over some that it cannot open.
std::expected<ChipDriver, ApiError> bring_up_adapter(const LinkConfig& config) {
  // The chip kind is read from the opened device, not from the config, and it picks the driver in
  // init_driver.
  auto device = usb_transport::UsbDevice::open(config.bus, config.address);
  if (!device) return std::unexpected(Usb{device.error()});
  const usb_transport::ChipKind kind = device->chip();
  return init_driver(kind, std::move(*device), config.local_mac);
}

}  // namespace

// Blocks the calling thread for the whole duration.
void LinkClock::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

// The default open: a fresh LinkClock and the snapshot files on disk.
std::expected<LinkManager, ApiError> LinkManager::open(LinkConfig config) {
  return open(std::move(config), LinkClock{}, quorvel_transport::disk_files());
}

std::expected<LinkManager, ApiError> LinkManager::open(LinkConfig config, LinkClock clock,
                                                       quorvel_transport::SnapshotFiles& files) {
  // The adapter comes up before any snapshot is read, so a missing adapter fails the open without
  // touching the files.
  auto driver = bring_up_adapter(config);
  if (!driver) return std::unexpected(std::move(driver.error()));

  // A fresh id is drawn every time, but it is used only when no snapshot is restored.
  const std::uint32_t drawn_id = quorvel_transport::draw_session_id(engine_random());
  const Instant now = clock.now();
  std::optional<quorvel_transport::SessionSnapshot> snapshot;
  if (config.session_path) {
    auto loaded = quorvel_transport::load_snapshot(*config.session_path, files);
    // A failed load fails the whole open; the driver already brought up is dropped along with it.
    if (!loaded) return std::unexpected(Transport{std::move(loaded.error())});
    snapshot = std::move(*loaded);
  }

  std::optional<Session> session;
  if (snapshot) {
    link_log()->info("Restoring session from snapshot (id={})", snapshot->session_id);
    // The restored session keeps both session ids, both sequence numbers and the pending send
    // data, so the peer can resume where the snapshot left off.
    session = Session::restore(config.accept_new_session, snapshot->session_id,
                               snapshot->remote_session_id, snapshot->last_sent_seq,
                               snapshot->last_recv_seq, std::move(snapshot->pending_data), now);
  } else {
    session.emplace(config.accept_new_session, drawn_id, now);
  }

  LinkManager link(std::move(config), std::move(*driver), std::move(*session), std::move(clock),
                   files);
  // The receive queue and the completed message are members of the manager, so they can only be
  // restored after construction.
  if (snapshot) {
    link.receive_queue.assign(std::make_move_iterator(snapshot->received_data.begin()),
                              std::make_move_iterator(snapshot->received_data.end()));
    link.completed_message = std::move(snapshot->inflight_data);
    // A saved completed message is handed out again by the next take_redelivery instead of being
    // treated as acknowledged and dropped.
    link.redeliver = link.completed_message.has_value();
    // Saved already: what they stand for need not be known, and is not.
    link.units_known_ = link.receive_queue.empty() && !link.completed_message;
  }
  return link;
}

LinkManager::LinkManager(LinkConfig config, ChipDriver driver, Session session_, LinkClock clock,
                         quorvel_transport::SnapshotFiles& files)
    : session(std::move(session_)),
      clock_(std::move(clock)),
      files_(&files),
      config_(std::move(config)),
      snapshot_path_(config_.session_path.value_or(std::filesystem::path{})),
      last_save_(clock_.now()),
      persist_enabled_(config_.session_path.has_value()),
      driver_(std::make_unique<ChipDriver>(std::move(driver))) {
  // The acknowledgement limit starts at the receive window's base, which is the restored base when
  // a snapshot was loaded.
  acks_ = AckLimit(persist_enabled_, session.recv_window.base());
}

LinkManager::LinkManager(LinkManager&&) noexcept = default;
LinkManager& LinkManager::operator=(LinkManager&&) noexcept = default;
LinkManager::~LinkManager() = default;

void LinkManager::release_adapter() {
  // The receiver thread reads through a raw pointer to the driver, so it must stop before the
  // driver is destroyed.
  stop_receiver();
  driver_.reset();
}

// Everything queued for the old link is discarded and the session reset before the adapter is
// opened again. If that bring-up fails, driver_ stays empty and the chip calls return kNoDriver.
std::expected<void, ApiError> LinkManager::reopen() {
  release_adapter();
  send_batch_.clear();
  batch_bytes_ = 0;
  held_answers_.clear();
  // Whatever the last link acknowledged, the next one starts from its handshake.
  acks_.forget_sent();
  failure_reacted_ = false;
  end_link();

  auto driver = bring_up_adapter(config_);
  if (!driver) return std::unexpected(std::move(driver.error()));
  driver_ = std::make_unique<ChipDriver>(std::move(*driver));
  // Round-trip and congestion estimates belong to the link that was lost.
  session.resume(now());
  return {};
}

void LinkManager::start_receiver() {
  // Does nothing if a receiver is already running or no adapter is open. The captured pointer
  // stays valid because release_adapter stops this receiver before it resets driver_.
  if (receiver_ || !driver_) return;
  ChipDriver* driver = driver_.get();
  receiver_ = std::make_unique<FrameReceiver>(
      [driver](std::span<std::uint8_t> buffer) { return recv_from(*driver, buffer); },
      RECEIVE_BUFFER_SIZE);
  if (frame_alarm_) receiver_->set_alarm(frame_alarm_);
}

// The alarm is kept so that a receiver or snapshot writer created later is given it too.
void LinkManager::set_frame_alarm(std::function<void()> alarm) {
  frame_alarm_ = std::move(alarm);
  if (receiver_) receiver_->set_alarm(frame_alarm_);
  if (writer_) writer_->set_done(frame_alarm_);
}

bool LinkManager::arm_frame_alarm() {
  // A finished background save is still waiting to be collected, so the caller must not sleep on
  // the alarm.
  if (writer_ && writer_->finished()) return false;
  // Without the thread nothing arrives while the loop waits elsewhere.
  return !receiver_ || receiver_->arm_alarm();
}

void LinkManager::disarm_frame_alarm() {
  if (receiver_) receiver_->disarm_alarm();
}

void LinkManager::stop_receiver() {
  receiver_.reset();
}

// save_or_delete uses this to choose between keeping the snapshot and deleting it.
bool LinkManager::has_something_to_resume() const {
  return !session.send_window.entries.empty() || !receive_queue.empty() ||
         completed_message.has_value();
}

std::expected<bool, ApiError> LinkManager::chip_link_up() {
  if (!driver_) return std::unexpected(kNoDriver);
  return std::visit(
      [](auto& d) -> std::expected<bool, ApiError> {
        auto up = d.link_up();
        if (!up) return std::unexpected(chip_error(up.error()));
        return *up;
      },
      *driver_);
}

std::expected<void, ApiError> LinkManager::chip_send(std::span<const std::uint8_t> frame) {
  if (!driver_) return std::unexpected(kNoDriver);
  return std::visit(
      [&](auto& d) -> std::expected<void, ApiError> {
        auto sent = d.send(frame);
        if (!sent) return std::unexpected(chip_error(sent.error()));
        return {};
      },
      *driver_);
}

// Sends whatever send_batch_ holds in one driver call; this does not clear the batch.
std::expected<void, ApiError> LinkManager::chip_send_batch() {
  if (!driver_) return std::unexpected(kNoDriver);
  return std::visit(
      [&](auto& d) -> std::expected<void, ApiError> {
        auto sent = d.send_batch(send_batch_);
        if (!sent) return std::unexpected(chip_error(sent.error()));
        return {};
      },
      *driver_);
}

std::expected<std::size_t, ApiError> LinkManager::chip_recv(std::span<std::uint8_t> buffer) {
  if (!driver_) return std::unexpected(kNoDriver);
  return recv_from(*driver_, buffer);
}

// Shared by chip_recv and the receiver thread. A receive timeout returns 0, which ends a
// synchronous pass in receive_frames.
std::expected<std::size_t, ApiError> recv_from(ChipDriver& driver, std::span<std::uint8_t> buffer) {
  return std::visit(
      [&](auto& d) -> std::expected<std::size_t, ApiError> {
        auto got = d.recv(buffer);
        if (got) return *got;
        if (is_receive_timeout(got.error())) return 0;  // nothing arrived
        return std::unexpected(chip_error(got.error()));
      },
      driver);
}

}  // namespace quorvel_api
