// run_gateway's restarts and one connection's loop: UDP in, messages over the link, messages
// out to the application with their acknowledgement, statistics.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quorvel_api/delivery.hpp"
#include "quorvel_api/engine_random.hpp"
#include "quorvel_api/failure_log.hpp"
#include "quorvel_api/gateway.hpp"
#include "quorvel_api/link_manager.hpp"
#include "quorvel_api/message.hpp"
#include "quorvel_api/metrics.hpp"
#include "quorvel_platform/decimal.hpp"
#include "quorvel_platform/log.hpp"
#include "quorvel_platform/stop_deadline.hpp"
#include "quorvel_platform/timer_resolution.hpp"
#include "quorvel_platform/utf8_path.hpp"
#include "usb_transport/device.hpp"

namespace quorvel_api {
namespace {

using quorvel_platform::UdpSocket;
using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> gateway_log() {
  return quorvel_platform::log::target("quorvel_api::gateway");
}

constexpr quorvel_transport::MacAddress INITIATOR_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr quorvel_transport::MacAddress RESPONDER_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr ReconnectPolicy GATEWAY_POLICY{500, 30000, 10, false};

bool is_responder(const std::string& role) {
  return role == "responder" || role == "b";
}

}  // namespace

LinkConfig link_config(const GatewayConfig& config) {
  const bool responder = is_responder(config.role);
  LinkConfig link;
  if (!config.no_persist) {
    link.session_path = quorvel_platform::path_from_utf8(
        config.session_path ? *config.session_path
                            : fmt::format("gateway_session_{}.json", responder ? 'b' : 'a'));
  }
  link.bus = config.bus;
  link.address = config.address;
  link.local_mac = responder ? RESPONDER_MAC : INITIATOR_MAC;
  link.peer_mac = responder ? INITIATOR_MAC : RESPONDER_MAC;
  link.accept_new_session = responder;
  return link;
}

namespace {

// Within the loop only saves fail with a persist error.
bool is_save_failure(const ApiError& error) {
  const auto* transport = std::get_if<Transport>(&error);
  return transport && std::holds_alternative<quorvel_transport::PersistError>(transport->inner);
}

std::unexpected<ApiError> socket_failure(std::string text) {
  return std::unexpected(persist_failure(std::move(text)));
}

struct Sockets {
  UdpSocket receive;
  UdpSocket send;
  // Sends the empty datagram that ends the loop's wait on `receive` when a frame arrives.
  UdpSocket wake;
  quorvel_platform::Endpoint wake_source;
};

std::expected<Sockets, ApiError> open_sockets(std::uint16_t local_port) {
  auto receive = UdpSocket::create();
  if (!receive) return socket_failure(fmt::format("UDP socket() failed: {}", receive.error()));
  if (auto sized = receive->set_receive_buffer(UDP_RECEIVE_BUFFER_BYTES); !sized)
    gateway_log()->warn("UDP SO_RCVBUF = {} 字节设置失败（{}），使用系统默认值",
                        UDP_RECEIVE_BUFFER_BYTES, sized.error());
  if (auto bound = receive->bind_loopback(local_port); !bound)
    return socket_failure(fmt::format("UDP bind failed on port {}: {}", local_port, bound.error()));
  if (auto nonblocking = receive->set_nonblocking(true); !nonblocking)
    return socket_failure(fmt::format("UDP set_nonblocking failed: {}", nonblocking.error()));
  auto send = UdpSocket::create();
  if (!send) return socket_failure(fmt::format("UDP send socket bind failed: {}", send.error()));
  if (auto bound = send->bind_loopback(0); !bound)
    return socket_failure(fmt::format("UDP send socket bind failed: {}", bound.error()));
  auto wake = UdpSocket::create();
  if (!wake) return socket_failure(fmt::format("UDP socket() failed: {}", wake.error()));
  if (auto bound = wake->bind_loopback(0); !bound)
    return socket_failure(fmt::format("UDP send socket bind failed: {}", bound.error()));
  auto wake_source = wake->local_endpoint();
  if (!wake_source)
    return socket_failure(fmt::format("UDP send socket bind failed: {}", wake_source.error()));
  return Sockets{std::move(*receive), std::move(*send), std::move(*wake), *wake_source};
}

LinkStats link_stats(const LinkManager& link) {
  const auto& s = link.session;
  LinkStats stats;
  stats.rtt_ms = s.srtt;
  stats.rto_ms = static_cast<std::uint64_t>(s.rto.count());
  stats.retransmit_total = s.retransmit_total;
  stats.nack_total = s.nack_total;
  stats.cwnd = s.send_window.cwnd;
  stats.ssthresh = s.send_window.ssthresh;
  stats.in_flight = static_cast<std::uint32_t>(s.send_window.entries.size());
  stats.retransmit_pending = static_cast<std::uint32_t>(s.timers.timers.size());
  stats.missed_heartbeats = s.missed_heartbeats;
  stats.recv_buf_depth = static_cast<std::uint32_t>(link.receive_queue.size());
  stats.recv_gaps = s.recv_window.has_gap();
  return stats;
}

// Everything one run of the gateway owns: what it accepted outlives each connection, so that a
// peer's stop, restart or outage only delays it. The sockets stay open from the first
// connection on, and the link manager keeps its session and queues across reconnections.
class Gateway {
 public:
  Gateway(const GatewayConfig& config, RunningFlag running, ConnectionSeams seams)
      : config_(config),
        running_(std::move(running)),
        seams_(std::move(seams)),
        buffer_(DATAGRAM_BUFFER_LEN),
        forward_(std::move(seams_.forward)) {
    if (!forward_) {
      forward_ = [this](std::uint16_t port, ByteView datagram) {
        return sockets_->send.send_to(port, datagram);
      };
    }
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // One connection: the adapter opened (again), the handshake, then turn after turn until the
  // link is lost (NotConnected) or a stop (success).
  std::expected<void, ApiError> connection() {
    came_up_ = false;
    // An application may still hold part of a message that an earlier connection or run began
    // to hand on; the next message must not join it under the same id.
    chunk_msg_id_counter_ = static_cast<std::uint32_t>(engine_random()());
    gateway_log()->info("Initializing USB device...");
    auto opened = open_link();
    // A stop that came during the open ends the run, not a retry.
    if (!running_->load()) return link_ ? stop_while_down() : std::expected<void, ApiError>{};
    if (!opened) return opened;
    gateway_log()->info("Establishing Quorvel connection...");
    auto connected = link_->connect(CONNECT_TIMEOUT, [this] {
      drain_socket();
      return running_->load();
    });
    if (!connected) {
      if (!running_->load()) return stop_while_down();
      return connected;
    }
    gateway_log()->info("Quorvel connected");
    came_up_ = true;
    if (!sockets_) {
      auto sockets = open_sockets(config_.local_port);
      if (!sockets) return std::unexpected(std::move(sockets.error()));
      sockets_.emplace(std::move(*sockets));
    }
    gateway_log()->info("Gateway running: UDP :{} <-> Quorvel <-> UDP :{}", config_.local_port,
                        config_.remote_port);
    return run();
  }

  // A wait between connections: datagrams keep arriving into the pending queue meanwhile.
  void pause(std::chrono::milliseconds duration) {
    if (!sockets_) {
      std::this_thread::sleep_for(duration);
      return;
    }
    const auto end = SteadyClock::now() + duration;
    for (;;) {
      const bool saturated = drain_socket();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now());
      if (left <= std::chrono::milliseconds::zero()) return;
      // While the link is down a full queue gains no room: the socket keeps what comes.
      if (saturated)
        std::this_thread::sleep_for(left);
      else
        static_cast<void>(sockets_->receive.wait_readable(left));
    }
  }

  // Whether the last connection reached Connected.
  bool came_up() const { return came_up_; }

  // After a stop that came between connections: the link's state is saved for the next run.
  std::expected<void, ApiError> finish() {
    if (!link_) return {};
    return stop_while_down();
  }

 private:
  std::expected<void, ApiError> open_link() {
    if (link_) return link_->reopen();
    auto link = LinkManager::open(link_config(config_), seams_.clock,
                                  seams_.files ? *seams_.files : quorvel_transport::disk_files());
    if (!link) return std::unexpected(std::move(link.error()));
    link_.emplace(std::move(*link));
    // Pieces restored from a snapshot came over a link before this run: the time the rest takes
    // says nothing of the link's pace, and would hand the message on faster than it can carry.
    arrival_unknown_ = !link_->receive_queue.empty();
    link_->policy = GATEWAY_POLICY;
    // A long save must not hold up the other direction, heartbeats or the hand-on.
    link_->set_background_saves(true);
    // Every received payload stays in the link manager's queue or slot until hand_on has sent
    // all of it: what the application has needs no save before it is acknowledged.
    link_->set_acknowledge_handed_on(true);
    link_->set_frame_alarm([this] { ring_wake(); });
    return {};
  }

  std::expected<void, ApiError> run() {
    metrics_.emplace(open_metrics_file(config_.log_dir));
    metrics_->write_event("started",
                          fmt::format("role={} local_port={} remote_port={}", config_.role,
                                      config_.local_port, config_.remote_port));
    last_report_ = SteadyClock::now();
    stats_interval_ = stats_interval_from(std::getenv("QUORVEL_STATS_INTERVAL_MS"));
    previous_state_ = link_->state;
    // A message cut short by the outage has its full time again on the new link.
    if (outgoing_) outgoing_->message.deadline = link_->now() + SEND_DEADLINE;
    if (link_lost_at_) reassembly_.pause_for(now() - *std::exchange(link_lost_at_, {}));
    link_->start_receiver();
    for (;;) {
      if (!running_->load()) return stop();
      intake_saturated_ = drain_socket();
      idle_wait();
      static_cast<void>(link_->receive_frames(std::chrono::milliseconds::zero()));
      // Handed on first: the DATA that follows acknowledges it.
      const bool acknowledged = deliver();
      if (link_->state.is<LinkState::Connected>()) send_pending();
      if (acknowledged) delivery_unsaved_ = true;
      auto finished = link_->finish_turn(acknowledged);
      // The save runs on while the loop goes on, and may wait for the peer's burst first; a later
      // turn reports how the one that records the delivery ended.
      if (finished && !link_->receive_unsaved()) delivery_unsaved_ = false;
      if (!finished) {
        const char* tag = delivery_unsaved_ && link_->state.is<LinkState::Connected>()
                              ? "[RX ACK ERROR]"
                              : "[POLL ERROR]";
        // A refused save comes back every turn until the disk or the file is free again.
        if (is_save_failure(finished.error()))
          save_failures_.failed(fmt::format("{} {}", tag, finished.error()), link_->now());
        else
          gateway_log()->error("{} {}", tag, finished.error());
      }
      save_failures_.flush_due(link_->now());
      reassembly_.expire(now());
      if (link_->state != previous_state_) {
        if (link_->state.is<LinkState::Disconnected>()) {
          metrics_->write_event("disconnected", "");
          gateway_log()->info("Link disconnected; exiting connection loop for restart");
          link_->release_adapter();
          metrics_.reset();
          link_lost_at_ = now();
          return std::unexpected(NotConnected{});
        }
        previous_state_ = link_->state;
      }
      if (SteadyClock::now() - last_report_ >= stats_interval_) report();
    }
  }

  std::expected<void, ApiError> stop() {
    metrics_->write_event("stopped", "");
    metrics_.reset();
    return stop_while_down();
  }

  // The stop itself, also when it came while no connection was up (and no metrics file open).
  std::expected<void, ApiError> stop_while_down() {
    gateway_log()->info("Shutting down gateway...");
    finish_hand_on();
    auto closed = std::move(*link_).close();
    link_.reset();
    if (!closed) gateway_log()->error("Gateway shutdown failed: {}", closed.error());
    return closed;
  }

  // Work that a wait would hold up: a datagram the window would take, a frame already read, a
  // message to hand on (one restored, or one whose forward failed and is due again).
  bool work_ready() {
    const bool can_send = link_->state.is<LinkState::Connected>() && link_->window_open() &&
                          (outgoing_ || !retry_.empty() || !pending_.empty());
    const bool to_hand_on = !delivery_.active() && link_->completed_message.has_value();
    return can_send || to_hand_on || link_->frames_waiting();
  }

  // Ends as soon as a datagram or a frame arrives, or when the next datagram of the message in
  // hand is due; the limit keeps the session's timers and the stop flag in view.
  void idle_wait() {
    if (work_ready()) return;
    auto wait = IDLE_WAIT_LIMIT;
    if (const auto due = delivery_.next_due()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*due - SteadyClock::now());
      if (until <= std::chrono::milliseconds::zero()) return;
      wait = std::min(wait, until);
    }
    // What the full queue left in the socket keeps it readable: only a frame that opens the
    // send window makes room.
    if (intake_saturated_) {
      static_cast<void>(link_->receive_frames(wait));
      return;
    }
    if (!link_->arm_frame_alarm()) return;
    static_cast<void>(sockets_->receive.wait_readable(wait));
    link_->disarm_frame_alarm();
  }

  // From the receiver thread: the socket only ever sees the empty datagram.
  void ring_wake() {
    if (sockets_) static_cast<void>(sockets_->wake.send_to(config_.local_port, {}));
  }

  // Takes every datagram the pending queue has room for, but at most INTAKE_DROP_BUDGET that it
  // has not, so that a flood never holds up the turn; true when it stopped on that budget.
  // Drops are logged at most once a second, the first of a burst at once.
  bool drain_socket() {
    if (!sockets_) return false;
    drops_.flush_due(now());
    std::size_t refused = 0;
    while (refused < INTAKE_DROP_BUDGET) {
      auto received = sockets_->receive.receive(buffer_);
      if (!received) {
        gateway_log()->error("[UDP ERROR] {}", received.error());
        return false;
      }
      if (!*received) return false;
      if ((*received)->source == sockets_->wake_source) continue;
      const ByteView datagram(buffer_.data(), (*received)->size);
      const std::size_t queued = pending_.size();
      const std::uint64_t queued_bytes = pending_.bytes();
      if (!pending_.admit(datagram, (*received)->source)) {
        ++refused;
        drops_.failed(
            fmt::format(
                "[TX] Dropped UDP datagram: pending queue limit reached ({} datagrams, {} bytes)",
                queued, queued_bytes),
            now());
      }
    }
    return true;
  }

  // The loop's clock, which a test may hold still.
  SteadyClock::time_point now() const { return link_ ? link_->now() : SteadyClock::now(); }

  void count_sent(std::size_t length) {
    ++tx_packets_;
    tx_bytes_ += length;
  }

  // Where the message being offered came from, for what its end does.
  enum class Origin { Retry, Reassembled, Plain };

  // Offers the message under way; true when every fragment went to the session. A failure
  // ends the message as a refused send did: logged, and retried or kept by its origin.
  bool advance_outgoing() {
    auto offered = link_->offer_message(outgoing_->message);
    if (offered && !*offered) return false;
    const Origin origin = outgoing_->origin;
    Bytes data = std::move(outgoing_->message.data);
    outgoing_.reset();
    if (offered) {
      count_sent(data.size());
      if (origin == Origin::Retry) {
        retry_bytes_ -= std::min<std::uint64_t>(retry_bytes_, retry_.front().size());
        retry_.pop_front();
      } else if (origin == Origin::Plain) {
        pending_.pop_front();
      }
      return true;
    }
    switch (origin) {
      case Origin::Retry:
        gateway_log()->warn("[TX RETRY] {}", offered.error());
        break;
      case Origin::Reassembled:
        gateway_log()->error("[TX ERROR] large msg: {}", offered.error());
        retry_bytes_ += data.size();
        retry_.push_back(std::move(data));
        break;
      case Origin::Plain:
        gateway_log()->error("[TX ERROR] {}", offered.error());
        break;
    }
    return false;
  }

  void start_outgoing(Bytes data, Origin origin) {
    outgoing_ = Outgoing{link_->begin_message(std::move(data)), origin};
  }

  // Everything the send window accepts, in order: the retry queue first, then waiting
  // datagrams. What the window does not take waits, part-sent, for the next turn.
  void send_pending() {
    if (outgoing_ && !advance_outgoing()) return;
    if (!retry_.empty()) {
      start_outgoing(retry_.front(), Origin::Retry);
      if (!advance_outgoing()) return;
    }
    while (retry_.empty() && !pending_.empty() && link_->window_open()) {
      const PendingDatagram& front = pending_.front();
      if (is_chunk_datagram(front.data)) {
        auto message = reassembly_.add_chunk(front.source, front.data, now());
        pending_.pop_front();
        if (!message) continue;
        start_outgoing(std::move(*message), Origin::Reassembled);
      } else {
        start_outgoing(front.data, Origin::Plain);
      }
      if (!advance_outgoing()) return;
    }
  }

  // Hands every complete message on, in order, the restored one first: a large one's datagrams
  // across turns, at the pace the link carried it. True when any was delivered in full, so that
  // the turn's save records it. Until then the message stays in the link manager's slot; a
  // refused datagram makes the next turn send the whole message again.
  bool deliver() {
    note_arrival(SteadyClock::now());
    bool acknowledged = false;
    for (;;) {
      if (delivery_.active()) {
        if (hand_on(SteadyClock::now()) != HandOn::Done) return acknowledged;
        acknowledged = true;
        continue;
      }
      auto message = link_->take_message();
      if (!message) {
        if (!std::holds_alternative<Timeout>(message.error()) &&
            !std::holds_alternative<NotConnected>(message.error()))
          gateway_log()->warn("[RX ERROR] {}", message.error());
        continue;
      }
      if (!*message) return acknowledged;
      // Read after the message was joined, which takes a while for a large one: a schedule
      // started in the past would send its first datagrams together.
      const auto now = SteadyClock::now();
      carried_in_ =
          arriving_since_ && !arrival_unknown_ ? now - *arriving_since_ : SteadyClock::duration{};
      arriving_since_.reset();
      if (link_->receive_queue.empty()) arrival_unknown_ = false;
      note_arrival(now);
      delivery_.start(forwarding_datagrams(message->value().get(), chunk_msg_id_counter_),
                      carried_in_, now);
    }
  }

  // Since when the message at the front of the receive queue has been arriving, roughly: the
  // first turn that saw a piece of it.
  void note_arrival(SteadyClock::time_point now) {
    if (!arriving_since_ && !link_->receive_queue.empty()) arriving_since_ = now;
  }

  enum class HandOn { Going, Done, Refused };

  // Sends what is due of the message in hand.
  HandOn hand_on(SteadyClock::time_point now) {
    const auto progress = delivery_.send_due(
        now, [this](ByteView datagram) { return forward_(config_.remote_port, datagram); });
    rx_bytes_ += progress.delivered_bytes;
    if (progress.failure) {
      gateway_log()->error("[RX FORWARD ERROR] datagram {}/{}: {}", progress.failure->datagram,
                           progress.failure->count, progress.failure->error);
      // Again from the start, under a message id of its own, so that the application never
      // mixes the two rounds' chunks.
      delivery_.start(forwarding_datagrams(*link_->completed_message, chunk_msg_id_counter_),
                      carried_in_, now);
      return HandOn::Refused;
    }
    if (!progress.done) return HandOn::Going;
    ++rx_packets_;
    link_->completed_message.reset();
    return HandOn::Done;
  }

  // A graceful stop first hands on the rest of the message in hand, at the line's pace (a 16 MiB
  // message takes 1.4 s), while the link goes on: cut short, it would reach the application as
  // a message that never completes, and the next run would hand it on whole again. Only a
  // deadline that the system set (a shut-down) may leave no time for it, and then the rest is
  // not sent at all; nor after a refused datagram, which would start it again.
  void finish_hand_on() {
    if (!delivery_.active()) return;
    delivery_.hurry(SteadyClock::now());
    if (const auto deadline = quorvel_platform::stop_deadline();
        deadline && SteadyClock::now() + delivery_.time_left(SteadyClock::now()) >
                        *deadline - STOP_SAVE_RESERVE)
      return;
    for (;;) {
      const HandOn step = hand_on(SteadyClock::now());
      if (step == HandOn::Refused) return;
      const bool done = step == HandOn::Done;
      // Heartbeats and acknowledgements: the peer keeps the link until the FIN.
      if (link_->state.is<LinkState::Connected>()) {
        static_cast<void>(link_->receive_frames(std::chrono::milliseconds::zero()));
        static_cast<void>(link_->finish_turn(done));
      }
      if (done) return;
      if (const auto due = delivery_.next_due(); due && *due > SteadyClock::now())
        std::this_thread::sleep_until(std::min(*due, SteadyClock::now() + IDLE_WAIT_LIMIT));
    }
  }

  void report() {
    const auto now = SteadyClock::now();
    const double seconds = std::chrono::duration<double>(now - last_report_).count();
    const double tx_mbps = static_cast<double>(tx_bytes_) * 8.0 / (seconds * 1000000.0);
    const double rx_mbps = static_cast<double>(rx_bytes_) * 8.0 / (seconds * 1000000.0);
    const LinkStats stats = link_stats(*link_);
    gateway_log()->info("[STATS] TX: {} pkts ({:.2f} Mbps) | RX: {} pkts ({:.2f} Mbps) | {}",
                        tx_packets_, tx_mbps, rx_packets_, rx_mbps, to_debug(link_->state));
    gateway_log()->info(
        "[STATS+] cwnd={} ssthresh={} in_flight={} rto_ms={} retx_total={} rtt_ms={:.1f}",
        stats.cwnd, stats.ssthresh, stats.in_flight, stats.rto_ms, stats.retransmit_total,
        stats.rtt_ms);
    metrics_->write_periodic(tx_packets_, rx_packets_, tx_bytes_, rx_bytes_, tx_mbps, rx_mbps,
                             stats, variant_name(link_->state), reassembly_.size());
    last_report_ = now;
    tx_packets_ = tx_bytes_ = rx_packets_ = rx_bytes_ = 0;
  }

  const GatewayConfig& config_;
  RunningFlag running_;
  ConnectionSeams seams_;
  // Before the link manager: its receiver thread rings the wake socket until it is stopped.
  std::optional<Sockets> sockets_;
  std::optional<LinkManager> link_;
  Bytes buffer_;
  PendingQueue pending_;
  ReassemblyTable reassembly_;
  std::uint32_t chunk_msg_id_counter_ = 0;
  std::deque<Bytes> retry_;
  std::uint64_t retry_bytes_ = 0;
  struct Outgoing {
    OutgoingMessage message;
    Origin origin;
  };
  std::optional<Outgoing> outgoing_;
  PacedDelivery delivery_;
  RepeatedFailureLog save_failures_;
  RepeatedFailureLog drops_{spdlog::level::warn, "drops"};
  bool intake_saturated_ = false;  // the last intake stopped on its budget
  std::optional<SteadyClock::time_point> arriving_since_;
  bool arrival_unknown_ = false;        // the receive queue still holds pieces of an earlier run
  SteadyClock::duration carried_in_{};  // of the message in hand
  // Of the current connection.
  std::optional<MetricsWriter> metrics_;
  LinkState previous_state_;
  std::uint64_t tx_packets_ = 0;
  std::uint64_t tx_bytes_ = 0;
  std::uint64_t rx_packets_ = 0;
  std::uint64_t rx_bytes_ = 0;
  SteadyClock::time_point last_report_;
  std::chrono::milliseconds stats_interval_ = DEFAULT_STATS_INTERVAL;
  Forwarder forward_;
  bool came_up_ = false;
  // Since the last connection was lost: the reassembly table's entries do not age meanwhile.
  std::optional<SteadyClock::time_point> link_lost_at_;
  // A message was handed on and no completed save records it yet.
  bool delivery_unsaved_ = false;
};

}  // namespace

std::uint64_t delivered_bytes(ByteView datagram) {
  if (is_chunk_datagram(datagram) || is_single_chunk_form(datagram))
    return datagram.size() - CHUNK_HEADER_LEN;
  return datagram.size();
}

std::chrono::milliseconds stats_interval_from(const char* value) {
  if (value == nullptr) return DEFAULT_STATS_INTERVAL;
  const auto ms = quorvel_platform::parse_unsigned(value);
  if (!ms) return DEFAULT_STATS_INTERVAL;
  // std::chrono::milliseconds is signed: larger intervals never come round, which is the same.
  constexpr auto LONGEST = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, LONGEST)));
}

std::expected<void, ApiError> run_connection(const GatewayConfig& config, RunningFlag running) {
  return run_connection(config, std::move(running), ConnectionSeams{});
}

std::expected<void, ApiError> run_connection(const GatewayConfig& config, RunningFlag running,
                                             const ConnectionSeams& seams) {
  Gateway gateway(config, std::move(running), seams);
  auto ended = gateway.connection();
  if (!ended) return ended;
  return gateway.finish();
}

std::expected<void, ApiError> run_gateway(const GatewayConfig& config, RunningFlag running,
                                          const ConnectionRunner& connection,
                                          const RestartClock& clock) {
  if (auto valid = validate_gateway_config(config); !valid)
    return std::unexpected(persist_failure(valid.error()));
  // Never given back: the engine's short waits rely on it for the life of the process.
  if (const std::uint32_t code = quorvel_platform::raise_timer_resolution(); code == 0)
    gateway_log()->info("系统定时器精度已提升至 1ms");
  else
    gateway_log()->warn("timeBeginPeriod(1) 失败（code={}），沿用系统默认定时器精度", code);

  std::chrono::milliseconds delay = FIRST_RESTART_DELAY;
  for (;;) {
    if (!running->load()) return {};
    auto ended = connection(config, running);
    if (ended.result) return {};
    gateway_log()->error("Gateway connection failed: {}; retrying", ended.result.error());
    // The delay grows while the peer cannot be reached, not with every restart of a long run:
    // a link that came up and was lost is tried again soon.
    if (ended.came_up) delay = FIRST_RESTART_DELAY;
    const auto failed_at = clock.now();
    while (running->load() && clock.now() - failed_at < delay) clock.sleep(RESTART_WAIT_SLICE);
    delay = std::min(delay * 2, MAX_RESTART_DELAY);
  }
}

std::expected<void, ApiError> run_gateway(const GatewayConfig& config, RunningFlag running) {
  return run_gateway(config, std::move(running), ConnectionSeams{});
}

std::expected<void, ApiError> run_gateway(const GatewayConfig& config, RunningFlag running,
                                          const ConnectionSeams& seams) {
  Gateway gateway(config, running, seams);
  auto ran = run_gateway(
      config, running,
      [&gateway](const GatewayConfig&, RunningFlag) {
        auto result = gateway.connection();
        return ConnectionEnd{std::move(result), gateway.came_up()};
      },
      RestartClock{SteadyClock::now,
                   [&gateway](std::chrono::milliseconds d) { gateway.pause(d); }});
  if (!ran) return ran;
  // A failed save of the stop's snapshot is logged; the run itself ended as asked.
  static_cast<void>(gateway.finish());
  return {};
}

}  // namespace quorvel_api
