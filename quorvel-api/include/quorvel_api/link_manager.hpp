#pragma once
// The engine's connection object: it owns the chip driver of the opened adapter, the link
// session, the queue of delivered payloads, the send batch, the completed-message slot and the
// snapshot file, and keeps the LinkState. Used from the engine thread; its receiver thread
// (start_receiver) only reads the adapter and hands frames over through one small queue.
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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ax88772c/driver.hpp"
#include "quorvel_api/ack_limit.hpp"
#include "quorvel_api/error.hpp"
#include "quorvel_api/link_rules.hpp"
#include "quorvel_api/link_state.hpp"
#include "quorvel_platform/stop_deadline.hpp"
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
// A save that took this long is worth waiting for the peer's next burst: a window that the last
// save released, written by the next save, is acknowledged one save later rather than two.
inline constexpr std::chrono::milliseconds GATHER_AFTER_SAVES_OF{20};
// The burst is over when no payload came for this long.
inline constexpr std::chrono::milliseconds GATHER_QUIET{5};
// The longest wait for the burst, after a save completed or after its first payload came: a full
// window at the line's rate takes 61 ms.
inline constexpr std::chrono::milliseconds GATHER_LIMIT{100};
inline constexpr std::chrono::milliseconds LINK_WAIT_POLL_INTERVAL{100};
inline constexpr std::chrono::milliseconds HANDSHAKE_REPEAT_INTERVAL{500};
inline constexpr std::chrono::milliseconds HANDSHAKE_IDLE_SLEEP{5};
inline constexpr std::uint32_t HEARTBEAT_DEATH = 5;  // missed heartbeats that end the link
// Payloads are taken from the session only up to this many queued entries: what a snapshot
// can hold.
inline constexpr std::size_t RECEIVE_QUEUE_LIMIT = quorvel_transport::MAX_RECEIVED_ENTRIES;
// A graceful close waits up to this long for the peer to acknowledge every DATA payload sent.
inline constexpr std::chrono::milliseconds CLOSE_DRAIN{5000};
// What a stop keeps, of the time the system grants before it ends the process, for the final
// save, the FIN and the release: the drain ends this long before the deadline.
inline constexpr std::chrono::milliseconds STOP_SAVE_RESERVE{1000};
// Copies of the last acknowledgement and of the FIN that a graceful close sends, for a cable
// that loses one now and then.
inline constexpr int FINAL_ACK_COPIES = 2;
inline constexpr int FIN_COPIES = 3;
// A queue this long has its front message's pieces joined into one.
inline constexpr std::size_t COMPACT_AT = 64;

struct LinkConfig {
  std::optional<std::filesystem::path> session_path;  // absent: no persistence
  std::optional<std::uint8_t> bus;
  std::optional<std::uint8_t> address;
  quorvel_transport::MacAddress local_mac{};
  quorvel_transport::MacAddress peer_mac{};
  bool accept_new_session = false;  // true for the responder
};

using ChipDriver = std::variant<rtl8152b::Rtl8152bDriver, ax88772c::Ax88772cDriver>;

class FrameReceiver;
class SnapshotWriter;

// A message on its way into the session, fragment after fragment, across as many loop turns as
// the send window needs. Made by LinkManager::begin_message, advanced by offer_message.
struct OutgoingMessage {
  Bytes data;
  std::uint64_t msg_id = 0;
  std::size_t next_fragment = 0;
  Instant deadline;
};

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

  // Frames on the adapter. Every frame leaves with its acknowledgement no further than
  // ack_limit(). send_frame sends at once, in a transfer of its own;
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
  // `keep_waiting` runs at every pause; once it answers false, connect gives up at once (as
  // after a failure), so that a stop need not wait out the time-out.
  using WaitCheck = std::function<bool()>;
  std::expected<void, ApiError> connect(std::chrono::milliseconds timeout,
                                        const WaitCheck& keep_waiting = {});
  // One pass of the pump (or, while Reconnecting, one reconnection step).
  std::expected<void, ApiError> poll();
  // The reaction to a failed operation; running it again for the same failure changes nothing.
  void on_usb_failure(bool usb_class);
  void reset_receive_stream();
  // Sends FIN when established, saves the snapshot (deleted only when it holds nothing for the
  // peer, see keeps_position), releases the adapter. The drain
  // before it ends STOP_SAVE_RESERVE ahead of `deadline`, the instant the system will end the
  // process (none: the full CLOSE_DRAIN).
  std::expected<void, ApiError> close(std::optional<std::chrono::steady_clock::time_point>
                                          deadline = quorvel_platform::stop_deadline()) &&;

  // A new connection of the same run after the link was lost: drops the adapter, finds and
  // brings it up again, and keeps the session with its windows, the receive queue and the slot,
  // which within one process are the truth (the snapshot is for the next one). State
  // afterwards: Disconnected, connect next.
  std::expected<void, ApiError> reopen();
  // Gives the adapter back while the link is down; the next reopen finds it again.
  void release_adapter();

  // The parts of one gateway loop turn, which never wait on the adapter unless told to.
  // Reads the adapter from a thread of its own from now on (see receive_frames).
  void start_receiver();
  void stop_receiver();
  // For a loop that waits on something else: while armed, the receiver thread calls `alarm`
  // once when a frame arrives. arm_frame_alarm is false when frames are already waiting.
  void set_frame_alarm(std::function<void()> alarm);
  bool arm_frame_alarm();
  void disarm_frame_alarm();
  // Takes every frame that has arrived, waiting up to `wait` for the first when the receiver
  // thread runs (without it, one synchronous read pass), hands them to the session and moves
  // delivered payloads into the receive queue. The session's answers wait for finish_turn.
  std::expected<void, ApiError> receive_frames(std::chrono::milliseconds wait);
  // Group commit: one save records what the turns changed (with persistence on, whenever the
  // receive queue took payloads or `acknowledged` says messages were delivered), then the held
  // answers, the session's timer frames and the batch go out, their acknowledgements as far as
  // AckLimit allows. The save is written on a thread of its own; with background saves the turns
  // go on meanwhile, and a later turn collects its outcome and starts the next save, which
  // records everything changed meanwhile. A failed save is returned (by the turn that collects
  // it) and the link goes on, what it owed still owed and what only a save can release held
  // until one succeeds; any other failure ends the link, as a failed poll does.
  std::expected<void, ApiError> finish_turn(bool acknowledged);
  // Whether finish_turn leaves its save to the writer thread and goes on (the gateway loop),
  // or waits for it, as the pump does.
  void set_background_saves(bool on) { background_saves_ = on; }
  // For a caller that keeps every received payload in the receive queue or the slot until it
  // has handed it on in full (the gateway loop): what it has handed on is acknowledged without
  // waiting for a save. A caller that takes pieces out of the queue and holds them elsewhere
  // meanwhile (recv_message) must leave this off.
  void set_acknowledge_handed_on(bool on) { acknowledge_handed_on_ = on; }
  // Whether a save started by a turn is still to be collected.
  bool save_under_way() const { return save_under_way_.has_value(); }
  // Whether the receive side changed since the last completed save: a save is under way, owed,
  // or waiting for the rest of the peer's burst.
  bool receive_unsaved() const { return save_under_way() || save_owed_ || receive_unsaved_; }
  // Waits for the save under way, if any, and records its outcome.
  std::expected<void, ApiError> settle_save();
  // What the loop may wait for: frames that the receiver thread has already read, or a save
  // finished whose outcome the next turn collects. The frame alarm rings for both.
  bool frames_waiting();

  // The message layer (src/lib/link_messages.cpp).
  // A new message id and the 60 s deadline, from now.
  OutgoingMessage begin_message(Bytes message);
  // Offers fragments until the window refuses one; true once every fragment was accepted.
  // InvalidMessage for a message too large, NotConnected when not established, Timeout once
  // the window has taken none of its fragments for SEND_DEADLINE.
  std::expected<bool, ApiError> offer_message(OutgoingMessage& message);
  // Whether the session would accept another DATA payload now.
  bool window_open() const;
  // Without waiting: the restored message once, else the next complete message at the front of
  // the receive queue, which then sits in the completed-message slot until the caller empties
  // it; none while the front message is still incomplete. Its pieces leave the queue only with
  // it, so every save holds them until then. Errors as recv_message gives them.
  std::expected<std::optional<std::reference_wrapper<const Bytes>>, ApiError> take_message();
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
  bool has_driver() const { return driver_ != nullptr; }
  std::size_t batch_frames() const { return send_batch_.size(); }
  std::uint64_t batch_bytes() const { return batch_bytes_; }
  Instant last_save() const { return last_save_; }
  // The furthest acknowledgement that may leave (AckLimit).
  std::uint32_t ack_limit() const { return acks_.limit(session.recv_window.base()); }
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
  // Handling `frame`, whose handshake sync the session applied, moved the receive window.
  void note_receive_move(const quorvel_transport::LinkFrame& frame);
  // With acknowledge_handed_on: everything taken from the session before the first number that
  // the receive queue or the slot still holds has been handed on.
  void note_handed_on();
  std::expected<void, ApiError> save(const quorvel_transport::SessionSnapshot& snapshot);
  // A turn's save: collects the one under way once it is done, and starts the next when one is
  // owed or due and none is under way.
  std::expected<void, ApiError> turn_save(bool acknowledged);
  // Whether the next save waits for more of the peer's burst.
  bool gathering() const;
  std::expected<void, ApiError> record_save(
      std::expected<void, quorvel_transport::TransportError> outcome);
  // The turn's frames after its save step; a failed save is returned once they are out.
  std::expected<void, ApiError> send_after(std::expected<void, ApiError> saved);
  quorvel_transport::SessionSnapshot snapshot() const;
  std::expected<void, ApiError> save_or_delete();

  // Link wait and handshake, also for a reconnection attempt with its own limits.
  std::expected<void, ApiError> wait_for_link(std::chrono::milliseconds timeout,
                                              const WaitCheck& keep_waiting = {});
  std::expected<void, ApiError> handshake(std::chrono::milliseconds timeout,
                                          const WaitCheck& keep_waiting = {});
  // A pause of connect; false when the caller asked connect to give up.
  bool pause_connect(std::chrono::milliseconds duration, const WaitCheck& keep_waiting);
  std::expected<void, ApiError> pump();
  // Hands one received frame to the session; its answers are held for finish_turn.
  // False when the frame could not be decoded.
  bool handle_received(std::span<const std::uint8_t> bytes);
  std::optional<quorvel_transport::LinkFrame> decode_received(std::span<const std::uint8_t> bytes);
  void take_payloads();
  std::expected<void, ApiError> send_turn_frames();
  // Joins the front message's contiguous pieces into one, so that a message larger than the
  // queue's bound still fits it (and a snapshot) while it arrives.
  void compact_front_message();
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
  std::vector<quorvel_transport::LinkFrame> held_answers_;
  std::vector<Bytes> arrived_;  // reused between turns
  Bytes receive_buffer_;        // reused by synchronous reads
  AckLimit acks_{false, 0};
  bool acknowledge_handed_on_ = false;
  // How many sequence numbers the receive queue's front piece stands for: pieces come one a
  // number, and only the front one is ever joined with those behind it.
  std::uint32_t front_units_ = 1;
  std::uint32_t slot_units_ = 0;  // of the message in the slot
  // Whether those counts hold: not for pieces restored from a snapshot or cut by the legacy
  // stream form, until the queue and the slot have emptied.
  bool units_known_ = true;
  // The send window or peer changed since the last save: the periodic save has work.
  bool changed_since_save_ = false;
  // Something the next save must record at once: a moved receive window, a refused save.
  bool save_owed_ = false;
  // The receive side changed since the last save was taken (payloads taken in, a message moved
  // to the slot, handed on or dropped): owed too, but a slow save may first wait for the rest of
  // the peer's burst.
  bool receive_unsaved_ = false;
  std::optional<Instant> last_intake_;
  // The first intake that no save taken since holds.
  std::optional<Instant> unsaved_intake_since_;
  // How long the last completed save took, from its start to its outcome.
  std::chrono::steady_clock::duration last_save_took_{};
  Instant save_started_;
  // The receive base that every answer to the restarted peer's current resync offer carries.
  std::optional<std::uint32_t> resync_recv_base_;
  // What the save being written holds, for the acknowledgements it allows once complete.
  std::optional<AckLimit::Taken> save_under_way_;
  bool background_saves_ = false;
  // During the close drain, payloads that arrive stay in the session's receive window.
  bool closing_ = false;
  // The handshake's last save was made once the session was established: nothing is left to save.
  bool handshake_saved_ = false;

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
  // On the heap, so that the receiver thread's reference survives moves of the link manager.
  std::unique_ptr<ChipDriver> driver_;
  std::function<void()> frame_alarm_;
  // Made by the first turn's save; its thread finishes a save under way before it ends.
  std::unique_ptr<SnapshotWriter> writer_;
  std::unique_ptr<FrameReceiver> receiver_;  // last: stopped before the driver goes
};

}  // namespace quorvel_api
