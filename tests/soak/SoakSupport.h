// Support for the soak and fault tools: deterministic byte streams, loopback
// sockets, probes of a process (threads, descriptors, memory) and the
// headless program run as a child process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/ChildProcessPosix.h"

namespace soak {

// Byte i of stream `seed` is a pure function of (seed, i), so a sender never
// stores what it sent and a receiver can check any byte at any offset.
void FillStream(uint64_t seed, uint64_t offset, uint8_t* out, size_t n);
// Offset within `data` of the first byte that differs from the stream, or -1.
long long FirstMismatch(uint64_t seed, uint64_t offset, const uint8_t* data, size_t n);

uint64_t NowMs();
void SleepFor(int ms);

// Loopback only. Each returns a descriptor or -1 with errno set.
int ListenLoopback(int port, int backlog);         // port 0: the system picks
int BoundNotListening();                           // connects to it are refused
int LocalPort(int fd);
int ConnectLoopbackNonBlocking(int port);          // -1 or an fd, connect in progress
int ConnectLoopbackBlocking(int port, int timeoutMs);
void SetLingerZero(int fd);                        // the next close sends a reset
void SetNonBlocking(int fd, bool on);
void SetRecvTimeout(int fd, int ms);
// A port that was free a moment ago (bound, read back and released).
int FreeLoopbackPort();
bool SendAll(int fd, const void* data, size_t n);
// Reads until the peer closes, an error or `timeoutMs`; returns what came.
// `closed` tells whether the read ended on the peer's close or a reset.
std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed, size_t limit = 1 << 24);

// Probes of a process (pid 0: this process).
int CountThreads(pid_t pid = 0);
int CountDescriptors(pid_t pid = 0);
// Less the pipes: a running mapper keeps a bounded stock of empty pipes for
// its zero-copy relay.
int CountDescriptorsButPipes(pid_t pid = 0);
std::vector<int> ListDescriptors(pid_t pid = 0);
long RssKb(pid_t pid = 0);
// True while a socket in LISTEN state on `port` exists on this machine.
bool IsListening(int port);
// Waits up to `timeoutMs` until `probe()` equals `want`; returns the last value.
template <class F>
int WaitForValue(F probe, int want, int timeoutMs)
{
    uint64_t end = NowMs() + timeoutMs;
    int v = probe();
    while (v != want && NowMs() < end) {
        SleepFor(20);
        v = probe();
    }
    return v;
}

// The headless program as a child: the tests' one process helper.
using ChildProcess = TChildProcess;

} // namespace soak
