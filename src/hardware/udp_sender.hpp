#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "hardware/datagram.hpp"

namespace zarbo::hardware {

/// A UDP socket that sends a frame's datagrams in one system call. A
/// unicast sender is connected, so the system reports a host or port that
/// refuses (ICMP) as an error of a later send.
/// Thread safety: one thread at a time.
class UdpSender {
 public:
  /// The most datagrams one send() takes.
  static constexpr std::size_t max_batch = 64;

  UdpSender() = default;
  ~UdpSender();
  UdpSender(UdpSender&& other) noexcept;
  UdpSender& operator=(UdpSender&& other) noexcept;
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  /// A socket connected to one address (host byte order) and port.
  static Result<UdpSender, std::string> unicast(std::uint32_t address,
                                                std::uint16_t port);
  /// A socket that sends each datagram to its universe's E1.31 group.
  static Result<UdpSender, std::string> multicast(std::uint16_t port);

  /// Sends `datagrams` (at most max_batch). A full socket buffer drops the
  /// rest of the frame without an error; other failures return the
  /// system's reason.
  Result<void, std::string> send(std::span<const Datagram> datagrams);

 private:
  void close() noexcept;

  int fd_ = -1;
  bool multicast_ = false;
  std::uint16_t port_ = 0;
  std::array<mmsghdr, max_batch> messages_{};
  std::array<iovec, max_batch> vectors_{};
  std::array<sockaddr_in, max_batch> destinations_{};
};

}  // namespace zarbo::hardware
