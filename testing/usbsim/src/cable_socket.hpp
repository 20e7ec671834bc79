#pragma once
// The socket of a cable end whose other end lives in another process: UDP on 127.0.0.1, which
// a Linux process and a Windows one under Wine share alike. A full peer queue drops datagrams,
// so the cable paces what it sends with the peer's credits.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace usbsim::core {

// Two different loopback UDP ports that were free a moment ago, for the two ends of a cable
// across processes (0 and 0 when the system gave none).
std::pair<std::uint16_t, std::uint16_t> free_port_pair();

class CableSocket {
 public:
  enum class Sent : std::uint8_t { Done, Busy, Failed };

  static std::expected<std::unique_ptr<CableSocket>, std::string> open(std::uint16_t own_port,
                                                                       std::uint16_t peer_port);
  ~CableSocket();
  CableSocket(const CableSocket&) = delete;
  CableSocket& operator=(const CableSocket&) = delete;

  // Waits at most about 100 ms for room in the system's buffers (Busy after that).
  Sent send(std::span<const std::uint8_t> datagram);
  // Never waits.
  Sent try_send(std::span<const std::uint8_t> datagram);
  // Waits until a datagram arrives, wake() is called or about 50 ms pass; the length, or -1
  // when nothing was read.
  long receive(std::span<std::uint8_t> buffer);
  // Makes a receive() under way return.
  void wake();
  // Whether no socket holds the peer's port any more: its process ended or it pulled the
  // cable. A slow peer keeps its port, however long it takes to read.
  bool peer_gone() const;

 private:
  CableSocket() = default;
  struct Addresses;
  std::uintptr_t fd_ = ~std::uintptr_t{0};
  std::unique_ptr<Addresses> addr_;
};

}  // namespace usbsim::core
