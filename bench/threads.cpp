// What it costs this machine to make N threads that all stay alive, as the
// relay does when N idle connections arrive in a burst (no thread ends, so no
// parked thread can be reused). Each thread touches a little stack and then
// sleeps until all are made, like a relay thread waiting in poll.
//
//   vadro_bench_threads --count N --rounds R
//
// Variants, interleaved round by round:
//   relay        64 KiB stack from the C library, with its guard page (what
//                the relay asks for)
//   no-guard     the same without a guard page
//   own-stacks   stacks carved from one mapping made before the clock starts
//   prefaulted   own-stacks with the top 8 KiB of every stack made resident
//                in one call per stack, timed with the creations
// Prints one JSON object per variant and round, then one with the medians:
// wall and processor time (of the whole process, the new threads included)
// per thread, in microseconds.

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

constexpr size_t kStack = 64 * 1024;
constexpr size_t kTouched = 8 * 1024;

std::atomic<int> gRelease{0};

void* Body(void*) {
  volatile char frame[2048];
  frame[0] = 1;
  frame[sizeof frame - 1] = 1;
  while (gRelease.load() == 0)
    syscall(SYS_futex, &gRelease, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  return nullptr;
}

double Now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Result {
  bool ok = false;
  double wallUs = 0, cpuUs = 0;
};

Result Round(const std::string& variant, long count) {
  Result r;
  const bool own = variant == "own-stacks" || variant == "prefaulted";
  char* region = nullptr;
  const size_t regionSize = kStack * static_cast<size_t>(count);
  if (own) {
    void* m = mmap(nullptr, regionSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) {
      std::perror("mmap");
      return r;
    }
    region = static_cast<char*>(m);
  }
  std::vector<pthread_t> made;
  made.reserve(static_cast<size_t>(count));
  gRelease.store(0);
  const double wall0 = Now(CLOCK_MONOTONIC), cpu0 = Now(CLOCK_PROCESS_CPUTIME_ID);
  if (variant == "prefaulted") {
    for (long i = 0; i < count; ++i)
      madvise(region + kStack * static_cast<size_t>(i + 1) - kTouched, kTouched,
              MADV_POPULATE_WRITE);
  }
  bool failed = false;
  for (long i = 0; i < count; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (own) {
      pthread_attr_setstack(&attr, region + kStack * static_cast<size_t>(i), kStack);
    } else {
      pthread_attr_setstacksize(&attr, kStack);
      if (variant == "no-guard") pthread_attr_setguardsize(&attr, 0);
    }
    pthread_t t;
    int error = pthread_create(&t, &attr, Body, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) {
      std::fprintf(stderr, "%s: thread %ld: %s\n", variant.c_str(), i, std::strerror(error));
      failed = true;
      break;
    }
    made.push_back(t);
  }
  const double wall1 = Now(CLOCK_MONOTONIC), cpu1 = Now(CLOCK_PROCESS_CPUTIME_ID);
  gRelease.store(1);
  syscall(SYS_futex, &gRelease, FUTEX_WAKE_PRIVATE, 1 << 30, nullptr, nullptr, 0);
  for (pthread_t t : made) pthread_join(t, nullptr);
  if (region) munmap(region, regionSize);
  if (failed) return r;
  r.ok = true;
  r.wallUs = (wall1 - wall0) * 1e6 / static_cast<double>(made.size());
  r.cpuUs = (cpu1 - cpu0) * 1e6 / static_cast<double>(made.size());
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long count = 8000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::atol(argv[i + 1]);
    if (k == "--count" && v > 0 && v <= 100000) {
      count = v;
    } else if (k == "--rounds" && v > 0 && v <= 100) {
      rounds = v;
    } else {
      std::fprintf(stderr, "usage: %s --count N (1..100000) --rounds R (1..100)\n", argv[0]);
      return 2;
    }
  }
  const std::vector<std::string> variants = {"relay", "no-guard", "own-stacks", "prefaulted"};
  std::vector<std::vector<double>> wall(variants.size()), cpu(variants.size());
  for (long round = 0; round < rounds; ++round) {
    for (size_t v = 0; v < variants.size(); ++v) {
      const Result r = Round(variants[v], count);
      if (!r.ok) return 1;
      wall[v].push_back(r.wallUs);
      cpu[v].push_back(r.cpuUs);
      std::printf("{\"variant\":\"%s\",\"round\":%ld,\"threads\":%ld,\"wall_us\":%.1f,\"cpu_us\":%.1f}\n",
                  variants[v].c_str(), round + 1, count, r.wallUs, r.cpuUs);
      std::fflush(stdout);
    }
  }
  std::printf("{\"median\":{");
  for (size_t v = 0; v < variants.size(); ++v)
    std::printf("%s\"%s\":{\"wall_us\":%.1f,\"cpu_us\":%.1f}", v ? "," : "", variants[v].c_str(),
                Median(wall[v]), Median(cpu[v]));
  std::printf("}}\n");
  return 0;
}
