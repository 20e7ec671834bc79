#pragma once
// The engine's connection object: it owns the chip driver of the opened adapter, the link
// session, the queue of delivered payloads, the send batch, the completed-message slot and the
// snapshot file of one connection, and keeps the connection's LinkState. Used from one thread.
//
// The operations live in one source file per concern (src/lib/link_*.cpp); the message layer
// and automatic reconnection are further files of this class.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ax88772c/driver.hpp"
#include "quorvel_api/error.hpp"
#include "quorvel_api/link_rules.hpp"
#include "quorvel_api/link_state.hpp"
#include "quorvel_transport/frame.hpp"
#include "quorvel_transport/persist.hpp"
#include "quorvel_transport/session.hpp"
#include "rtl8152b/driver.hpp"
#include "usb_transport/device.hpp"

namespace quorvel_api {

using Bytes = std::vector<std::uint8_t>;
using quorvel_transport::Instant;

// Receiving: one zero-filled buffer of this size per receive call.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 16384;
// The batch is sent when a queued frame makes it hold more bytes or frames than these.
inline constexpr std::uint64_t BATCH_BYTE_THRESHOLD = 65535;
inline constexpr std::size_t BATCH_FRAME_THRESHOLD = 63;
inline constexpr std::chrono::milliseconds PERIODIC_SAVE_INTERVAL{500};
inline constexpr std::chrono::milliseconds LINK_WAIT_POLL_INTERVAL{100};
inline constexpr std::chrono::milliseconds HANDSHAKE_REPEAT_INTERVAL{500};
inline constexpr std::chrono::milliseconds HANDSHAKE_IDLE_SLEEP{5};
inline constexpr std::uint32_t HEARTBEAT_DEATH = 5;  // missed heartbeats that end the link
// Payloads are taken from the session only up to this many queued entries: what a snapshot
// can hold.
inline constexpr std::size_t RECEIVE_QUEUE_LIMIT = quorvel_transport::MAX_RECEIVED_ENTRIES;
// With persistence on, the session never has more DATA payloads unacknowledged than a snapshot
// can list, so that every save records the whole send window.
inline constexpr std::uint16_t PERSISTED_SEND_LIMIT = quorvel_transport::MAX_PENDING_ENTRIES;

struct LinkConfig {
  std::optional<std::filesystem::path> session_path;  // absent: no persistence
  std::optional<std::uint8_t> bus;
  std::optional<std::uint8_t> address;
  quorvel_transport::MacAddress local_mac{};
  quorvel_transport::MacAddress peer_mac{};
  bool accept_new_session = false;  // true for the responder
};

using ChipDriver = std::variant<rtl8152b::Rtl8152bDriver, ax88772c::Ax88772cDriver>;

// How the link manager reads the time and waits; tests pass a virtual clock.
struct LinkClock {
  std::function<Instant()> now = &quorvel_transport::Clock::now;
  std::function<void(std::chrono::milliseconds)> sleep = &sleep_for;

  static void sleep_for(std::chrono::milliseconds duration);
};

class LinkManager {
 public:
  // Finds and brings up the adapter, then restores the session from the snapshot or starts a
  // new one. Nothing is sent. State afterwards: Disconnected. `files` must outlive the link
  // manager.
  static std::expected<LinkManager, ApiError> open(LinkConfig config);
  static std::expected<LinkManager, ApiError> open(LinkConfig config, LinkClock clock,
                                                   quorvel_transport::SnapshotFiles& files);

  LinkManager(LinkManager&&) noexcept;
  LinkManager& operator=(LinkManager&&) noexcept;
  LinkManager(const LinkManager&) = delete;
  LinkManager& operator=(const LinkManager&) = delete;
  ~LinkManager();

  // Frames on the adapter. Every frame leaves with its acknowledgement no further than the
  // receive queue has taken. send_frame sends at once, in a transfer of its own;
  // queue_frame adds to the batch, which goes out when a threshold is passed or at
  // flush_batch. A failed flush has already run on_usb_failure.
  std::expected<void, ApiError> send_frame(const quorvel_transport::LinkFrame& frame);
  std::expected<void, ApiError> queue_frame(const quorvel_transport::LinkFrame& frame);
  std::expected<void, ApiError> flush_batch();
  // None when nothing usable arrived within the device layer's receive time-out.
  std::expected<std::optional<quorvel_transport::LinkFrame>, ApiError> recv_frame();

  // Snapshot saving; both succeed without touching any file while persistence is off.
  std::expected<void, ApiError> persist();
  // Saves when PERIODIC_SAVE_INTERVAL has passed since the last successful save.
  std::expected<void, ApiError> persist_if_due();
  // A restored message once (a copy; the slot keeps it); otherwise empties the slot, saving
  // when it held an unacknowledged message, and gives none.
  std::expected<std::optional<Bytes>, ApiError> take_redelivery();
  // Stores the message in the slot and saves it before giving it back. When the save fails
  // the message stays in the slot marked for re-delivery, so the next receive returns it.
  std::expected<Bytes, ApiError> complete_message(Bytes message);
  // Drops the pieces, saves, and gives InvalidMessage with the reason (or the save's error).
  ApiError reject_message(std::vector<Bytes> pieces, std::string reason);

  // Connection life.
  // Waits up to `timeout` for the Ethernet link, then up to `timeout` again for the handshake.
  std::expected<void, ApiError> connect(std::chrono::milliseconds timeout);
  // One pass of the pump (or, while Reconnecting, one reconnection step).
  std::expected<void, ApiError> poll();
  // The reaction to a failed operation; running it again for the same failure changes nothing.
  void on_usb_failure(bool usb_class);
  void reset_receive_stream();
  // Sends FIN when established, saves or deletes the snapshot, releases the adapter.
  std::expected<void, ApiError> close() &&;

  // The message layer (src/lib/link_messages.cpp).
  std::expected<void, ApiError> send_message(std::span<const std::uint8_t> message);
  std::expected<Bytes, ApiError> recv_message(std::chrono::milliseconds first_timeout,
                                              std::chrono::milliseconds total_timeout);
  std::expected<void, ApiError> send_stream(std::span<const std::uint8_t> bytes, Instant deadline);
  std::expected<Bytes, ApiError> recv_chunk(std::chrono::milliseconds timeout);
  std::expected<Bytes, ApiError> read_exact(std::size_t count, std::chrono::milliseconds timeout);

  // The send window holds an entry, the receive queue is not empty, or the slot is filled.
  bool has_something_to_resume() const;

  Instant now() const { return clock_.now(); }
  void sleep(std::chrono::milliseconds duration) const { clock_.sleep(duration); }

  const LinkConfig& config() const { return config_; }
  const std::filesystem::path& snapshot_path() const { return snapshot_path_; }
  bool persist_enabled() const { return persist_enabled_; }
  bool has_driver() const { return driver_.has_value(); }
  std::size_t batch_frames() const { return send_batch_.size(); }
  std::uint64_t batch_bytes() const { return batch_bytes_; }
  Instant last_save() const { return last_save_; }
  std::optional<Instant> reconnect_timer() const { return reconnect_timer_; }
  std::uint32_t attempt() const { return attempt_; }

  // Read and written directly by the message layer, the run loop and the statistics.
  quorvel_transport::Session session;
  std::deque<Bytes> receive_queue;
  std::optional<Bytes> completed_message;
  bool redeliver = false;  // the slot's message was restored and is to be returned again
  LinkState state;
  ReconnectPolicy policy;

 private:
  LinkManager(LinkConfig config, ChipDriver driver, quorvel_transport::Session session,
              LinkClock clock, quorvel_transport::SnapshotFiles& files);

  // Chip operations; an absent driver is Usb(Disconnected).
  std::expected<bool, ApiError> chip_link_up();
  std::expected<void, ApiError> chip_send(std::span<const std::uint8_t> frame);
  std::expected<void, ApiError> chip_send_batch();
  // 0 when nothing arrived.
  std::expected<std::size_t, ApiError> chip_recv(std::span<std::uint8_t> buffer);

  std::expected<std::vector<std::uint8_t>, ApiError> encode_outgoing(
      const quorvel_transport::LinkFrame& frame);
  std::expected<void, ApiError> save(const quorvel_transport::SessionSnapshot& snapshot);
  std::expected<void, ApiError> save_or_delete();

  // Link wait and handshake, also for a reconnection attempt with its own limits.
  std::expected<void, ApiError> wait_for_link(std::chrono::milliseconds timeout);
  std::expected<void, ApiError> handshake(std::chrono::milliseconds timeout);
  std::expected<void, ApiError> pump();
  std::expected<void, ApiError> watch_link();
  // Session reset, Disconnected, no reconnection under way.
  void end_link();
  // Automatic reconnection (src/lib/link_reconnect.cpp): one step while Reconnecting.
  std::expected<void, ApiError> reconnection_step();
  // Reopens the adapter, brings the chip up, waits for the link and shakes hands again.
  std::expected<void, ApiError> reconnection_attempt();

  LinkClock clock_;
  quorvel_transport::SnapshotFiles* files_;
  std::vector<Bytes> send_batch_;
  std::uint64_t batch_bytes_ = 0;
  LinkConfig config_;
  std::filesystem::path snapshot_path_;
  Instant last_save_;
  std::optional<Instant> reconnect_timer_;
  std::uint32_t attempt_ = 0;
  bool persist_enabled_ = false;
  // Set by on_usb_failure and cleared by the next operation on the link: a failure is reacted to
  // once, although a failed flush reacts itself and its caller reacts again.
  bool failure_reacted_ = false;
  // The chip found at open: every reconnection brings the adapter up as this kind.
  usb_transport::ChipKind chip_kind_ = usb_transport::ChipKind::Rtl8152b;
  std::optional<ChipDriver> driver_;  // last: released first when the link manager is dropped
};

}  // namespace quorvel_api
