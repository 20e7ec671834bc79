#pragma once
// The datagram socket of a cable end whose other end lives in another process: a Unix datagram
// socket (POSIX only; a full peer queue makes the sender wait) or UDP on 127.0.0.1 (both
// systems; a full peer queue drops, so the cable paces it with credits).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace usbsim::core {

class CableSocket {
 public:
  enum class Sent : std::uint8_t { Done, Busy, Failed };

  static std::expected<std::unique_ptr<CableSocket>, std::string> open_unix(
      const std::string& own_path, const std::string& peer_path);
  static std::expected<std::unique_ptr<CableSocket>, std::string> open_udp(std::uint16_t own_port,
                                                                           std::uint16_t peer_port);
  ~CableSocket();
  CableSocket(const CableSocket&) = delete;
  CableSocket& operator=(const CableSocket&) = delete;

  // Whether the peer's full queue drops datagrams instead of making the sender wait.
  bool lossy() const { return udp_; }
  // Waits at most about 100 ms for room in the peer's queue (Busy after that).
  Sent send(std::span<const std::uint8_t> datagram);
  // Never waits.
  Sent try_send(std::span<const std::uint8_t> datagram);
  // Waits until a datagram arrives, wake() is called or about 50 ms pass; the length, or -1
  // when nothing was read.
  long receive(std::span<std::uint8_t> buffer);
  // Makes a receive() under way return.
  void wake();

 private:
  CableSocket() = default;
  struct Addresses;
  std::uintptr_t fd_ = ~std::uintptr_t{0};
  bool udp_ = false;
  std::unique_ptr<Addresses> addr_;
  std::string own_path_;
};

}  // namespace usbsim::core
