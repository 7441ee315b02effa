// Full-duplex and half-close probes for bench/compare: a loopback server and
// the clients that drive it, blocking sockets and a thread per connection,
// as simple servers and scripts are written.
//
//   vadro_bench_duplex serve
//     Prints "PORT <n>" (loopback only, as bench/Loopback.h says) and serves
//     until standard input
//     reaches end of file. The first byte of a connection picks:
//       'E' id:u64       echo on one thread: read up to 64 KiB, write it all
//                        back, read again (it stops reading while it writes);
//       'H' header       a half-close case (see HalfHeader);
//       'Q' id:u64       answered with one byte: the half-close case's result
//                        at the server, 0 not known yet, 1 all well, 2 not;
//       'K' id:u64       shuts the echo connection id down (ends a stalled run).
//   vadro_bench_duplex duplex --port P --ctl C --bytes N --runs K --stall-secs S
//     K runs, each a new connection through P: one thread writes N bytes while
//     another reads the echo, checked byte by byte. A run that moves no byte
//     either way for S seconds is stalled and abandoned.
//   vadro_bench_duplex halfclose --port P --ctl C --first client|remote
//                                --c2r N --r2c M --delay-ms D [--limit-secs L]
//     One case: the first speaker sends its bytes and shuts down its sending
//     half; the other reads to the end, waits D ms, answers and shuts down.
// Every result is one JSON line on standard output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Byte i of stream `seed`: word-wise, so that checking 256 MiB costs little.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void FillStream(uint64_t seed, uint64_t offset, char* out, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint64_t pos = offset + i;
    const uint64_t word = Mix(seed * 0x100000001B3ull + pos / 8);
    const size_t from = pos % 8;
    const size_t take = std::min<size_t>(8 - from, n - i);
    std::memcpy(out + i, reinterpret_cast<const char*>(&word) + from, take);
    i += take;
  }
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool RecvAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int Connect(int port) {
  LoopbackAddress a(port);
  int fd = socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, a.get(), a.length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends n bytes of stream `seed`; false when a send failed. `moved` counts.
bool SendStream(int fd, uint64_t seed, uint64_t n, std::atomic<uint64_t>* moved) {
  std::vector<char> buf(256 * 1024);
  for (uint64_t at = 0; at < n;) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - at, buf.size()));
    FillStream(seed, at, buf.data(), take);
    if (!SendAll(fd, buf.data(), take)) return false;
    at += take;
    if (moved) *moved += take;
  }
  return true;
}

enum class End { Eof, Failed, Limit, Mismatch };

// Reads and checks stream `seed` until the end of data (or `limit` bytes).
End RecvStream(int fd, uint64_t seed, uint64_t limit, uint64_t* got, std::atomic<uint64_t>* moved) {
  std::vector<char> buf(256 * 1024), want(buf.size());
  *got = 0;
  while (*got < limit) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(limit - *got, buf.size()));
    ssize_t r = recv(fd, buf.data(), ask, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return End::Eof;
    if (r < 0) return End::Failed;
    FillStream(seed, *got, want.data(), static_cast<size_t>(r));
    if (std::memcmp(buf.data(), want.data(), static_cast<size_t>(r)) != 0) return End::Mismatch;
    *got += static_cast<uint64_t>(r);
    if (moved) *moved += static_cast<uint64_t>(r);
  }
  return End::Limit;
}

// ------------------------------------------------------------------ server

#pragma pack(push, 1)
struct HalfHeader {
  uint64_t id;
  uint64_t c2r;  // bytes the client sends
  uint64_t r2c;  // bytes the remote sends
  uint32_t delayMs;
  char first;    // 'C' or 'R'
};
#pragma pack(pop)

std::mutex gLock;
std::map<uint64_t, int> gEchoFds;
std::map<uint64_t, char> gResults;

void ServeEcho(int fd) {
  uint64_t id = 0;
  if (!RecvAll(fd, &id, sizeof id)) return;
  {
    std::lock_guard<std::mutex> g(gLock);
    gEchoFds[id] = fd;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(r))) break;
  }
  std::lock_guard<std::mutex> g(gLock);
  gEchoFds.erase(id);
}

void ServeHalf(int fd) {
  HalfHeader h;
  if (!RecvAll(fd, &h, sizeof h)) return;
  uint64_t got = 0;
  bool ok;
  if (h.first == 'C') {
    ok = RecvStream(fd, h.id * 2, UINT64_MAX, &got, nullptr) == End::Eof && got == h.c2r;
    std::this_thread::sleep_for(std::chrono::milliseconds(h.delayMs));
    ok = SendStream(fd, h.id * 2 + 1, h.r2c, nullptr) && shutdown(fd, SHUT_WR) == 0 && ok;
  } else {
    ok = SendStream(fd, h.id * 2 + 1, h.r2c, nullptr) && shutdown(fd, SHUT_WR) == 0;
    ok = RecvStream(fd, h.id * 2, UINT64_MAX, &got, nullptr) == End::Eof && got == h.c2r && ok;
  }
  std::lock_guard<std::mutex> g(gLock);
  gResults[h.id] = ok ? 1 : 2;
}

void ServeOne(int fd) {
  char mode = 0;
  uint64_t id = 0;
  if (RecvAll(fd, &mode, 1)) {
    if (mode == 'E') {
      ServeEcho(fd);
    } else if (mode == 'H') {
      ServeHalf(fd);
    } else if ((mode == 'Q' || mode == 'K') && RecvAll(fd, &id, sizeof id)) {
      std::lock_guard<std::mutex> g(gLock);
      char answer = 0;
      if (mode == 'Q') {
        auto it = gResults.find(id);
        answer = it == gResults.end() ? 0 : it->second;
      } else {
        auto it = gEchoFds.find(id);
        if (it != gEchoFds.end()) shutdown(it->second, SHUT_RDWR);
      }
      SendAll(fd, &answer, 1);
    }
  }
  close(fd);
}

int Serve() {
  LoopbackAddress a(0);
  int l = socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a.storage;
  if (l < 0 || bind(l, a.get(), a.length) != 0 || listen(l, 128) != 0 ||
      getsockname(l, a.get(), &len) != 0) {
    perror("listen");
    return 1;
  }
  std::printf("PORT %d\n", a.port());
  std::fflush(stdout);
  // Ends with the driver: standard input closes when it goes.
  std::thread([] {
    char c[64];
    while (read(0, c, sizeof c) > 0) {
    }
    _exit(0);
  }).detach();
  for (;;) {
    int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::thread(ServeOne, fd).detach();
  }
}

// ------------------------------------------------------------------ clients

char Control(int ctl, char mode, uint64_t id) {
  int fd = Connect(ctl);
  char answer = 0;
  if (fd >= 0) {
    char msg[9];
    msg[0] = mode;
    std::memcpy(msg + 1, &id, 8);
    if (!SendAll(fd, msg, 9) || !RecvAll(fd, &answer, 1)) answer = 0;
    close(fd);
  }
  return answer;
}

uint64_t NewId() {
  return Mix(static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ (static_cast<uint64_t>(getpid()) << 40));
}

int Duplex(int port, int ctl, uint64_t bytes, int runs, double stallSecs) {
  int ok = 0, stalled = 0, failed = 0;
  std::vector<double> mbps;
  std::vector<double> stalledAtMb;
  for (int run = 0; run < runs; ++run) {
    const uint64_t id = NewId();
    int fd = Connect(port);
    char hello[9];
    hello[0] = 'E';
    std::memcpy(hello + 1, &id, 8);
    if (fd < 0 || !SendAll(fd, hello, 9)) {
      if (fd >= 0) close(fd);
      ++failed;
      continue;
    }
    std::atomic<uint64_t> moved{0};
    std::atomic<int> done{0};
    bool sendOk = false;
    End end = End::Failed;
    uint64_t got = 0;
    const auto t0 = Clock::now();
    std::thread writer([&] {
      sendOk = SendStream(fd, id, bytes, &moved);
      ++done;
    });
    std::thread reader([&] {
      end = RecvStream(fd, id, bytes, &got, &moved);
      ++done;
    });
    bool stall = false;
    uint64_t seen = 0;
    auto last = Clock::now();
    while (done.load() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (moved.load() != seen) {
        seen = moved.load();
        last = Clock::now();
      } else if (SecondsSince(last) > stallSecs) {
        stall = true;
        break;
      }
    }
    const double secs = SecondsSince(t0);
    if (stall) {
      // Abandoned: both ends are shut down so that every thread wakes.
      shutdown(fd, SHUT_RDWR);
      Control(ctl, 'K', id);
    }
    writer.join();
    reader.join();
    close(fd);
    if (stall) {
      ++stalled;
      stalledAtMb.push_back(static_cast<double>(seen) / 1e6);
    } else if (sendOk && end == End::Limit && got == bytes) {
      ++ok;
      mbps.push_back(2.0 * static_cast<double>(bytes) / 1e6 / secs);
    } else {
      ++failed;
    }
  }
  std::sort(mbps.begin(), mbps.end());
  std::printf("{\"runs\":%d,\"bytes\":%llu,\"ok\":%d,\"stalled\":%d,\"failed\":%d", runs,
              static_cast<unsigned long long>(bytes), ok, stalled, failed);
  if (!mbps.empty()) std::printf(",\"mbps_median\":%.0f", mbps[mbps.size() / 2]);
  std::printf(",\"stalled_after_mb\":[");
  for (size_t i = 0; i < stalledAtMb.size(); ++i) std::printf("%s%.1f", i ? "," : "", stalledAtMb[i]);
  std::printf("]}\n");
  return 0;
}

int HalfClose(int port, int ctl, bool clientFirst, uint64_t c2r, uint64_t r2c, int delayMs, int limitSecs) {
  HalfHeader h{};
  h.id = NewId();
  h.c2r = c2r;
  h.r2c = r2c;
  h.delayMs = static_cast<uint32_t>(delayMs);
  h.first = clientFirst ? 'C' : 'R';
  const auto t0 = Clock::now();
  int fd = Connect(port);
  char mode = 'H';
  if (fd < 0 || !SendAll(fd, &mode, 1) || !SendAll(fd, reinterpret_cast<const char*>(&h), sizeof h)) {
    std::printf("{\"error\":\"connect failed\"}\n");
    return 0;
  }
  // A relay that drops the end of data leaves one side waiting: bounded.
  timeval tv{limitSecs, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  uint64_t got = 0;
  bool clientOk;
  if (clientFirst) {
    clientOk = SendStream(fd, h.id * 2, c2r, nullptr) && shutdown(fd, SHUT_WR) == 0;
    clientOk = RecvStream(fd, h.id * 2 + 1, UINT64_MAX, &got, nullptr) == End::Eof && got == r2c && clientOk;
  } else {
    clientOk = RecvStream(fd, h.id * 2 + 1, UINT64_MAX, &got, nullptr) == End::Eof && got == r2c;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    clientOk = SendStream(fd, h.id * 2, c2r, nullptr) && shutdown(fd, SHUT_WR) == 0 && clientOk;
  }
  const double secs = SecondsSince(t0);
  char server = 0;
  for (int i = 0; i < 100 && server == 0; ++i) {
    server = Control(ctl, 'Q', h.id);
    if (server == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(fd);
  std::printf("{\"delivered\":%s,\"client_ok\":%s,\"remote_ok\":%s,\"client_got\":%llu,\"secs\":%.3f}\n",
              clientOk && server == 1 ? "true" : "false", clientOk ? "true" : "false",
              server == 1 ? "true" : "false", static_cast<unsigned long long>(got), secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s serve | duplex ... | halfclose ...\n", argv[0]);
    return 2;
  }
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) {
      std::fprintf(stderr, "bad option %s\n", argv[i]);
      return 2;
    }
    opt[k.substr(2)] = argv[i + 1];
  }
  auto num = [&](const char* k, double d) { return opt.count(k) ? std::atof(opt[k].c_str()) : d; };
  const std::string cmd = argv[1];
  if (cmd == "serve") return Serve();
  const int port = static_cast<int>(num("port", 0));
  const int ctl = static_cast<int>(num("ctl", 0));
  if (cmd == "duplex") {
    return Duplex(port, ctl, static_cast<uint64_t>(num("bytes", 256.0 * 1024 * 1024)),
                  static_cast<int>(num("runs", 1)), num("stall-secs", 5));
  }
  if (cmd == "halfclose") {
    return HalfClose(port, ctl, opt["first"] != "remote", static_cast<uint64_t>(num("c2r", 100)),
                     static_cast<uint64_t>(num("r2c", 100)), static_cast<int>(num("delay-ms", 0)),
                     static_cast<int>(num("limit-secs", 30)));
  }
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
