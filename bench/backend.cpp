// Loopback backend for the relay benchmark: a few epoll threads sharing one
// listening port, and the first byte a client sends picks what the
// connection does:
//   'E' echo everything back (the mode byte included),
//   'S' sink: read, check against the stream pattern, discard, counted,
//   'R' source: send the stream pattern as fast as the peer takes it, counted,
//   'Q' control: every 'Q' byte is answered with four little-endian
//       uint64 values: bytes sunk, bytes sourced, connections accepted,
//       sink connections whose bytes differed from the pattern.
// One port for every mode lets one relay instance serve every measure.
// A sink or source gets a thread of its own once its mode is known: on one
// thread, eight streams would measure this process instead of the relay.
// Short echo connections are spread over --loops epoll threads (4 by
// default): one saturates near 30,000 connections a second on loopback,
// which would cap the connection rate of the fastest relays.
//
// Usage: vadro_bench_backend [--port N] [--loops N]
// Prints "PORT <n>" on stdout once listening (loopback only: 127.0.0.1, or
// ::1 as bench/Loopback.h says). Ends on
// SIGINT/SIGTERM, and when standard input reaches end of file, so it never
// outlives the driver that started it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/Loopback.h"

#include "StreamPattern.h"

namespace {

volatile sig_atomic_t gStop = 0;

void OnSignal(int) { gStop = 1; }

constexpr size_t kChunk = 256 * 1024;

struct Conn {
  int fd = -1;
  char mode = 0;
  std::string pending;  // echo bytes the peer has not taken yet
  size_t pendingOff = 0;
};

struct Totals {
  std::atomic<uint64_t> sunk{0};
  std::atomic<uint64_t> sourced{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> corrupt{0};
};

// A sink or source on its own thread, with blocking calls, until the peer
// goes. A sink starts with the bytes that came with its mode byte. Bytes
// count as they move, so that the control connection can sample them
// mid-stream.
void RunStream(int fd, char mode, std::string arrived, const StreamPattern& pattern,
               Totals& totals) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  uint64_t streamOff = 0;
  bool corrupt = false;
  auto sink = [&](const char* data, size_t len) {
    if (!corrupt && !pattern.Matches(streamOff, data, len)) {
      corrupt = true;
      ++totals.corrupt;
    }
    totals.sunk += len;
    streamOff += len;
  };
  std::vector<char> buf(mode == 'S' ? kChunk : 0);
  if (mode == 'S') sink(arrived.data(), arrived.size());
  for (;;) {
    ssize_t n = mode == 'S' ? recv(fd, buf.data(), buf.size(), 0)
                            : send(fd, pattern.At(streamOff), kChunk, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t len = static_cast<size_t>(n);
    if (mode == 'S') {
      sink(buf.data(), len);
    } else {
      totals.sourced += len;
      streamOff += len;
    }
  }
  close(fd);
}

class Backend {
 public:
  // Raises std::runtime_error when the loop's epoll cannot be made.
  Backend(int listenFd, const StreamPattern& pattern, Totals& totals)
      : listen_(listenFd), ep_(epoll_create1(EPOLL_CLOEXEC)), pattern_(pattern), totals_(totals) {
    buf_.resize(kChunk);
    epoll_event e{};
    // Exclusive: one new connection wakes one loop, not all of them.
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.fd = listen_;
    if (ep_ < 0 || epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &e) != 0) {
      throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
    }
  }

  // Only a pipe or socket on stdin is watched: a terminal or /dev/null
  // would either never end or end at once.
  bool WatchStdin() {
    struct stat st {};
    if (fstat(0, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    epoll_event s{};
    s.events = EPOLLIN;
    s.data.fd = 0;
    return epoll_ctl(ep_, EPOLL_CTL_ADD, 0, &s) == 0;
  }

  void Run(bool watchStdin) {
    std::vector<epoll_event> events(512);
    while (!gStop) {
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 200);
      if (n < 0) {
        if (errno == EINTR) continue;
        perror("epoll_wait");
        return;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_) {
          AcceptAll();
        } else if (watchStdin && fd == 0) {
          char c[256];
          ssize_t r = read(0, c, sizeof c);
          if (r <= 0) return;
        } else {
          Serve(fd, events[i].events);
        }
      }
    }
  }

 private:
  Conn* Get(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= conns_.size()) return nullptr;
    return conns_[fd].get();
  }

  void SetInterest(Conn& c, uint32_t ev) {
    epoll_event e{};
    e.events = ev;
    e.data.fd = c.fd;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &e);
  }

  void Close(Conn& c) {
    int fd = c.fd;
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_[fd].reset();
  }

  // The stream's thread owns the descriptor from here on.
  void HandOver(Conn& c, std::string arrived) {
    int fd = c.fd;
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    std::thread(RunStream, fd, c.mode, std::move(arrived), std::cref(pattern_), std::ref(totals_))
        .detach();
    conns_[fd].reset();
  }

  void AcceptAll() {
    for (;;) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) perror("accept4");
        return;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(fd + 1024);
      conns_[fd] = std::make_unique<Conn>();
      conns_[fd]->fd = fd;
      ++totals_.accepted;
      epoll_event e{};
      e.events = EPOLLIN | EPOLLRDHUP;
      e.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    }
  }

  void Serve(int fd, uint32_t ev) {
    Conn* c = Get(fd);
    if (!c) return;
    if (ev & EPOLLOUT) {
      if (!Flush(*c)) return;
    }
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Readable(*c);
  }

  // Returns false when the connection was closed.
  bool Flush(Conn& c) {
    while (c.pendingOff < c.pending.size()) {
      ssize_t w = send(c.fd, c.pending.data() + c.pendingOff, c.pending.size() - c.pendingOff,
                       MSG_NOSIGNAL);
      if (w > 0) {
        c.pendingOff += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SetInterest(c, EPOLLOUT);
        return true;
      }
      Close(c);
      return false;
    }
    c.pending.clear();
    c.pendingOff = 0;
    SetInterest(c, EPOLLIN | EPOLLRDHUP);
    return true;
  }

  void Readable(Conn& c) {
    // An echo connection with unsent bytes stops reading until the peer
    // catches up; a hang-up is then seen by the failing send.
    if (c.mode == 'E' && !c.pending.empty()) return;
    for (int rounds = 0; rounds < 16; ++rounds) {
      ssize_t r = recv(c.fd, buf_.data(), buf_.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (r <= 0) {
        Close(c);
        return;
      }
      size_t len = static_cast<size_t>(r);
      if (c.mode == 0) {
        c.mode = buf_[0];
        if (c.mode == 'S' || c.mode == 'R') {
          // The mode byte is counted as sunk, as it went through the relay.
          if (c.mode == 'S') ++totals_.sunk;
          HandOver(c, std::string(buf_.data() + 1, len - 1));
          return;
        }
        if (c.mode != 'E' && c.mode != 'Q') {
          Close(c);
          return;
        }
      }
      switch (c.mode) {
        case 'E': {
          size_t off = 0;
          while (off < len) {
            ssize_t w = send(c.fd, buf_.data() + off, len - off, MSG_NOSIGNAL);
            if (w > 0) {
              off += static_cast<size_t>(w);
              continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            Close(c);
            return;
          }
          if (off < len) {
            c.pending.assign(buf_.data() + off, len - off);
            c.pendingOff = 0;
            // No EPOLLRDHUP here: a half-closed peer would wake us in a loop
            // while we cannot read; a full close shows as a failing send.
            SetInterest(c, EPOLLOUT);
            return;
          }
          break;
        }
        case 'Q':
          for (size_t i = 0; i < len; ++i) {
            if (buf_[i] != 'Q') continue;
            uint64_t v[4] = {totals_.sunk, totals_.sourced, totals_.accepted, totals_.corrupt};
            // 32 bytes always fit an empty loopback send buffer.
            if (send(c.fd, v, sizeof v, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof v)) {
              Close(c);
              return;
            }
          }
          break;
      }
    }
  }

  int listen_;
  int ep_;
  std::vector<char> buf_;
  const StreamPattern& pattern_;
  std::vector<std::unique_ptr<Conn>> conns_;
  Totals& totals_;
};

void RaiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int loops = 4;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--loops" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      loops = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--loops N]\n", argv[0]);
      return 2;
    }
  }
  RaiseFdLimit();
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  LoopbackAddress addr(port);
  int lfd = socket(addr.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, addr.get(), addr.length) != 0 || listen(lfd, 4096) != 0) {
    perror("bind/listen");
    return 1;
  }
  socklen_t len = sizeof addr.storage;
  getsockname(lfd, addr.get(), &len);

  const StreamPattern pattern(kChunk);
  Totals totals;
  std::vector<std::unique_ptr<Backend>> backends;
  try {
    for (int i = 0; i < loops; ++i) backends.push_back(std::make_unique<Backend>(lfd, pattern, totals));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const bool watchStdin = backends[0]->WatchStdin();

  std::printf("PORT %d\n", addr.port());
  std::fflush(stdout);
  // The other loops end with the process.
  for (int i = 1; i < loops; ++i) std::thread([b = backends[i].get()] { b->Run(false); }).detach();
  backends[0]->Run(watchStdin);
  // Stream threads and the other loops may still use the pattern and
  // totals: the process ends without running destructors under them.
  std::fflush(stdout);
  _exit(0);
}
