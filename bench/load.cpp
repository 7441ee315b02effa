// Load generator for the relay benchmark. Talks to loopback only (127.0.0.1,
// or ::1 as bench/Loopback.h says), to the
// port of a relay (or of the backend itself for the direct baseline); the
// backend's first-byte modes are described in backend.cpp. Every loop is
// bounded in count and in time. Each command prints one JSON object per line.
//
//   tput     --port P --ctl C --dir up|down --streams N --warmup S --secs S
//   connrate --port P --threads N --secs S --max N --size B [--sources K]
//            (--sources: connect from 127.0.0.2 to 127.0.0.K+1 in turn, so
//            that the client's own search for a free port among thousands
//            in TIME_WAIT does not set the rate; IPv4 only)
//   pingpong --port P --size B --count N --secs S [--split K]
//            (--split: each message goes as two writes, K bytes then the
//            rest, before the read: write-write-read)
//   hold     --port P --count N --threads N --max-secs S
//            then reads commands from stdin: "watch SECS" (wait for the
//            relay to close the held connections), "close" (close all, exit)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/Loopback.h"

#include "StreamPattern.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void SleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

struct Args {
  std::map<std::string, std::string> v;
  std::string Str(const std::string& k, const std::string& def) const {
    auto it = v.find(k);
    return it == v.end() ? def : it->second;
  }
  double Num(const std::string& k, double def) const {
    auto it = v.find(k);
    return it == v.end() ? def : std::atof(it->second.c_str());
  }
  long Int(const std::string& k, long def) const {
    auto it = v.find(k);
    return it == v.end() ? def : std::atol(it->second.c_str());
  }
};

// Connects to the loopback address (bench/Loopback.h) at port; the timeout also bounds every later blocking
// send and receive on the socket. Returns -1 on failure.
// source, when not 0, is the last byte of the 127.0.0.x address to
// connect from (IPv4 only); the port is still picked at the connect.
int ConnectLoopback(int port, double timeoutSec, int source = 0) {
  LoopbackAddress a(port);
  int fd = socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != 0 && a.family() == AF_INET) {
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(source));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeoutSec);
  tv.tv_usec = static_cast<suseconds_t>((timeoutSec - static_cast<double>(tv.tv_sec)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (;;) {
    if (connect(fd, a.get(), a.length) == 0) return fd;
    if (errno == EINTR) continue;
    close(fd);
    return -1;
  }
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Nearest-rank percentile of microsecond samples; sorts in place.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()));
  if (idx >= v.size()) idx = v.size() - 1;
  return v[idx];
}

std::string Pattern(size_t n, char first) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 64);
  if (n > 0) s[0] = first;
  return s;
}

// ---- throughput ----

// Bytes the backend's sinks took, and how many sink streams were not the
// pattern.
bool QuerySink(int ctl, uint64_t& sunk, uint64_t& corrupt) {
  uint64_t v[4];
  if (!SendAll(ctl, "Q", 1) || !RecvAll(ctl, reinterpret_cast<char*>(v), sizeof v)) return false;
  sunk = v[0];
  corrupt = v[3];
  return true;
}

int Tput(const Args& a) {
  const int port = static_cast<int>(a.Int("port", 0));
  const int ctlPort = static_cast<int>(a.Int("ctl", 0));
  const bool up = a.Str("dir", "up") == "up";
  const int streams = static_cast<int>(a.Int("streams", 1));
  const double warmup = a.Num("warmup", 0.5);
  const double secs = a.Num("secs", 2.0);
  constexpr size_t kBuf = 256 * 1024;

  const StreamPattern pattern(kBuf);
  int ctl = -1;
  uint64_t sunkAtStart = 0, corruptAtStart = 0, corruptAtEnd = 0, unused = 0;
  // Streams whose received bytes were not the pattern (checked here going
  // down, by the backend's sink going up).
  std::atomic<int> corrupt{0};
  if (up) {
    ctl = ConnectLoopback(ctlPort, 5);
    if (ctl < 0 || !QuerySink(ctl, sunkAtStart, corruptAtStart)) {
      std::printf("{\"error\":\"control connection failed\"}\n");
      return 1;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::atomic<uint64_t>> bytes(streams);
  std::vector<std::atomic<int>> fds(streams);
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    fds[i] = -1;
    bytes[i] = 0;
    threads.emplace_back([&, i] {
      int fd = ConnectLoopback(port, 5);
      if (fd < 0 || !SendAll(fd, up ? "S" : "R", 1)) {
        if (fd >= 0) close(fd);
        ++failed;
        return;
      }
      fds[i] = fd;
      ++ready;
      std::vector<char> buf(kBuf);
      uint64_t offset = 0;
      bool wrong = false;
      while (!stop.load(std::memory_order_relaxed)) {
        ssize_t n = up ? send(fd, pattern.At(offset), kBuf, MSG_NOSIGNAL)
                       : recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
          if (!stop) ++failed;
          break;
        }
        if (!up && !wrong && !pattern.Matches(offset, buf.data(), static_cast<size_t>(n))) {
          wrong = true;
          ++corrupt;
        }
        offset += static_cast<uint64_t>(n);
        bytes[i].fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      }
    });
  }
  auto t0 = Clock::now();
  while (ready + failed < streams && SecondsSince(t0) < 10) SleepSeconds(0.005);

  auto sample = [&](uint64_t& total) {
    if (up) return QuerySink(ctl, total, unused);
    total = 0;
    for (auto& b : bytes) total += b.load(std::memory_order_relaxed);
    return true;
  };
  uint64_t b0 = 0, b1 = 0;
  double elapsed = 0;
  bool sampled = false;
  if (ready == streams) {
    SleepSeconds(warmup);
    auto s0 = Clock::now();
    bool ok = sample(b0);
    SleepSeconds(secs);
    ok = ok && sample(b1);
    elapsed = SecondsSince(s0);
    sampled = ok;
  }
  stop = true;
  for (auto& f : fds) {
    int fd = f.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads) t.join();
  for (auto& f : fds) {
    int fd = f.load();
    if (fd >= 0) close(fd);
  }
  // Everything moved from connect to stop, so that the driver can put the
  // relay's processor time over it; the sink may still be draining the
  // last buffers, so it is asked after a short pause.
  uint64_t total = 0;
  if (up) {
    SleepSeconds(0.05);
    if (!QuerySink(ctl, total, corruptAtEnd) || total < sunkAtStart) total = sunkAtStart;
    total -= sunkAtStart;
    if (corruptAtEnd > corruptAtStart) corrupt += static_cast<int>(corruptAtEnd - corruptAtStart);
  } else {
    for (auto& b : bytes) total += b.load();
  }
  if (ctl >= 0) close(ctl);
  if (!sampled) {
    std::printf("{\"error\":\"streams failed\",\"ready\":%d,\"failed\":%d}\n", ready.load(),
                failed.load());
    return 1;
  }
  double mbps = static_cast<double>(b1 - b0) / elapsed / 1e6;
  std::printf(
      "{\"mbps\":%.1f,\"bytes\":%llu,\"secs\":%.3f,\"failed\":%d,\"total_bytes\":%llu,"
      "\"corrupt_streams\":%d}\n",
      mbps, static_cast<unsigned long long>(b1 - b0), elapsed, failed.load(),
      static_cast<unsigned long long>(total), corrupt.load());
  return 0;
}

// ---- connection rate ----

int ConnRate(const Args& a) {
  const int port = static_cast<int>(a.Int("port", 0));
  const int nthreads = static_cast<int>(a.Int("threads", 8));
  const double secs = a.Num("secs", 2.0);
  const long maxPerThread = a.Int("max", 100000) / nthreads;
  const size_t size = static_cast<size_t>(std::max(1L, a.Int("size", 64)));
  const double timeout = a.Num("timeout", 3.0);
  const long sources = a.Int("sources", 0);

  const std::string msg = Pattern(size, 'E');
  std::mutex mu;
  std::vector<double> lat;
  std::atomic<long> ok{0}, fail{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < nthreads; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      mine.reserve(static_cast<size_t>(std::min(maxPerThread, 200000L)));
      std::string back(size, 0);
      long done = 0;
      while (done < maxPerThread && SecondsSince(t0) < secs) {
        ++done;
        auto c0 = Clock::now();
        const int source = sources > 0 ? 2 + static_cast<int>(done % sources) : 0;
        int fd = ConnectLoopback(port, timeout, source);
        bool good = fd >= 0 && SendAll(fd, msg.data(), size) && RecvAll(fd, back.data(), size) &&
                    back == msg;
        if (fd >= 0) close(fd);
        if (good) {
          ++ok;
          mine.push_back(SecondsSince(c0) * 1e6);
        } else {
          ++fail;
          SleepSeconds(0.001);  // keep a refusing relay from turning this into a spin
        }
      }
      std::lock_guard<std::mutex> g(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = SecondsSince(t0);
  double p50 = Percentile(lat, 50), p99 = Percentile(lat, 99);
  double mx = lat.empty() ? -1 : lat.back();
  std::printf(
      "{\"ok\":%ld,\"fail\":%ld,\"secs\":%.3f,\"rate\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,"
      "\"max_us\":%.1f}\n",
      ok.load(), fail.load(), elapsed, static_cast<double>(ok.load()) / elapsed, p50, p99, mx);
  return 0;
}

// ---- ping-pong ----

int PingPong(const Args& a) {
  const int port = static_cast<int>(a.Int("port", 0));
  const size_t size = static_cast<size_t>(std::max(1L, a.Int("size", 1)));
  const long count = a.Int("count", 10000);
  const long warm = a.Int("warmup", 200);
  const double secs = a.Num("secs", 3.0);
  const size_t split = static_cast<size_t>(std::max(0L, a.Int("split", 0)));

  int fd = ConnectLoopback(port, 5);
  char mode = 'E', echoed = 0;
  if (fd < 0 || !SendAll(fd, &mode, 1) || !RecvAll(fd, &echoed, 1) || echoed != 'E') {
    if (fd >= 0) close(fd);
    std::printf("{\"error\":\"connect or first echo failed\"}\n");
    return 1;
  }
  const std::string msg = Pattern(size, 'p');
  std::string back(size, 0);
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(count));
  auto t0 = Clock::now();
  long fails = 0;
  // Every exchange the relay carried, the first echo and the warm-up included:
  // its processor time per round trip is counted over all of them.
  long trips = 1;
  for (long i = 0; i < warm + count && SecondsSince(t0) < secs; ++i, ++trips) {
    auto c0 = Clock::now();
    const bool sent = (split > 0 && split < size)
                          ? SendAll(fd, msg.data(), split) && SendAll(fd, msg.data() + split, size - split)
                          : SendAll(fd, msg.data(), size);
    if (!sent || !RecvAll(fd, back.data(), size) || back != msg) {
      ++fails;
      break;
    }
    if (i >= warm) lat.push_back(SecondsSince(c0) * 1e6);
  }
  close(fd);
  size_t n = lat.size();
  double mean = 0;
  for (double v : lat) mean += v;
  if (n) mean /= static_cast<double>(n);
  double p50 = Percentile(lat, 50), p99 = Percentile(lat, 99);
  std::printf(
      "{\"n\":%zu,\"round_trips\":%ld,\"fail\":%ld,\"p50_us\":%.1f,\"p99_us\":%.1f,"
      "\"mean_us\":%.1f}\n",
      n, trips, fails, p50, p99, mean);
  return fails ? 1 : 0;
}

// ---- holding idle connections ----

int Hold(const Args& a) {
  const int port = static_cast<int>(a.Int("port", 0));
  const long count = a.Int("count", 1000);
  const int nthreads = static_cast<int>(std::max(1L, a.Int("threads", 8)));
  const double maxSecs = a.Num("max-secs", 120);
  const double timeout = a.Num("timeout", 3.0);
  // A relay that cannot take more connections usually fails every further
  // one; stop trying after this many in a row instead of waiting out each.
  const long giveUpAfter = a.Int("give-up", 50);

  const std::string msg = Pattern(8, 'E');
  std::mutex mu;
  std::vector<int> held;
  held.reserve(static_cast<size_t>(count));
  std::atomic<long> fail{0};
  std::atomic<long> next{0};
  std::atomic<bool> gaveUp{false};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < nthreads; ++i) {
    threads.emplace_back([&] {
      std::string back(msg.size(), 0);
      long inRow = 0;
      std::vector<int> mine;
      while (!gaveUp && SecondsSince(t0) < maxSecs && next.fetch_add(1) < count) {
        int fd = ConnectLoopback(port, timeout);
        if (fd >= 0 && SendAll(fd, msg.data(), msg.size()) &&
            RecvAll(fd, back.data(), back.size()) && back == msg) {
          mine.push_back(fd);
          inRow = 0;
          continue;
        }
        if (fd >= 0) close(fd);
        ++fail;
        if (++inRow >= giveUpAfter) gaveUp = true;
      }
      std::lock_guard<std::mutex> g(mu);
      held.insert(held.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  double established = SecondsSince(t0);
  std::printf("{\"ok\":%zu,\"fail\":%ld,\"gave_up\":%s,\"establish_s\":%.3f}\n", held.size(),
              fail.load(), gaveUp ? "true" : "false", established);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("watch", 0) == 0) {
      double limit = std::atof(line.c_str() + 5);
      auto w0 = Clock::now();
      int ep = epoll_create1(EPOLL_CLOEXEC);
      for (int fd : held) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
      }
      size_t closed = 0;
      double last = -1;
      std::vector<epoll_event> evs(1024);
      while (closed < held.size()) {
        double left = limit - SecondsSince(w0);
        if (left <= 0) break;
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()),
                           static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
          char c;
          ssize_t r = recv(evs[i].data.fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
          if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
              (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            epoll_ctl(ep, EPOLL_CTL_DEL, evs[i].data.fd, nullptr);
            ++closed;
            last = SecondsSince(w0);
          }
        }
      }
      close(ep);
      std::printf("{\"closed\":%zu,\"of\":%zu,\"last_close_s\":%.3f}\n", closed, held.size(),
                  last);
      std::fflush(stdout);
    } else if (line == "close") {
      break;
    }
  }
  // Reset rather than close: the held connections are not what is measured,
  // and a graceful close would leave thousands of TIME_WAIT ports behind for
  // the measures that follow.
  for (int fd : held) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
  }
  std::printf("{\"closed_all\":%zu}\n", held.size());
  return 0;
}

void RaiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s tput|connrate|pingpong|hold --key value ...\n", argv[0]);
    return 2;
  }
  Args a;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) {
      std::fprintf(stderr, "bad option %s\n", argv[i]);
      return 2;
    }
    a.v[k.substr(2)] = argv[i + 1];
  }
  if (a.Int("port", 0) <= 0) {
    std::fprintf(stderr, "--port is required\n");
    return 2;
  }
  RaiseFdLimit();
  signal(SIGPIPE, SIG_IGN);
  std::string cmd = argv[1];
  if (cmd == "tput") return Tput(a);
  if (cmd == "connrate") return ConnRate(a);
  if (cmd == "pingpong") return PingPong(a);
  if (cmd == "hold") return Hold(a);
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
