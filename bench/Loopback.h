// The loopback address the benchmark programs use: 127.0.0.1, or ::1 when
// VADRO_BENCH_LOOPBACK says so (bench/compare --ipv6 sets it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

struct LoopbackAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  explicit LoopbackAddress(int port) {
    const char* chosen = std::getenv("VADRO_BENCH_LOOPBACK");
    if (chosen != nullptr && std::strchr(chosen, ':') != nullptr) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof(sockaddr_in);
    }
  }
  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  // The port, after getsockname has filled the record in.
  int port() const {
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
};
