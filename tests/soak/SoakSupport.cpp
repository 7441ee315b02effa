/*
 * Generates and checks reproducible byte streams, opens and drives TCP sockets on the local
 * machine, and reads process facts from /proc. The sending and receiving sides share no stored
 * data: both derive the stream from a seed and an offset, so a mismatch can be located from those
 * two numbers alone. Sockets are handed out as raw descriptors that the caller must close. The
 * process probes go through one path builder, where pid 0 selects the calling process, and they
 * are snapshots that may be stale on return.
 */
#include "tests/soak/SoakSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace soak {

namespace {

// Unsigned arithmetic wraps by definition here, so the result is the same on every platform.
// Changing a constant changes the bytes of the streams, so sender and checker must be built with
// the same ones.
uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Multiplying the seed keeps nearby seeds apart. With a plain sum, seed 1 at index 0 would equal
// seed 0 at index 1, and one stream would be the other shifted by a block.
uint64_t Block(uint64_t seed, uint64_t index) { return Mix(seed * 0xD1B54A32D192ED03ull + index); }

sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string ProcDir(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

// Returns -1 when the directory can't be opened, for instance because the process has gone, which
// differs from 0 for an empty one.
int CountEntries(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

} // namespace

void FillStream(uint64_t seed, uint64_t offset, uint8_t* out, size_t n)
{
    size_t i = 0;
    while (i < n) {
        uint64_t pos = offset + i;
        // A block gives eight bytes, lowest first, and a range may start inside one. Offset 13
        // starts at block 1 with k = 5, takes three bytes, then goes on at block 2 with k = 0.
        uint64_t b = Block(seed, pos / 8);
        unsigned k = pos % 8;
        for (; k < 8 && i < n; ++k, ++i)
            out[i] = static_cast<uint8_t>(b >> (8 * k));
    }
}

long long FirstMismatch(uint64_t seed, uint64_t offset, const uint8_t* data, size_t n)
{
    uint8_t buf[4096];
    for (size_t done = 0; done < n;) {
        size_t m = std::min(n - done, sizeof buf);
        FillStream(seed, offset + done, buf, m);
        // The quick compare covers a whole chunk, and the byte loop runs only once a difference is
        // known. A bad byte at data[5000] is found in the second chunk as 4096 + 904.
        if (std::memcmp(buf, data + done, m) != 0)
            for (size_t j = 0; j < m; ++j)
                if (buf[j] != data[done + j])
                    return static_cast<long long>(done + j);
        done += m;
    }
    return -1;
}

uint64_t NowMs()
{
    using namespace std::chrono;
    // The steady clock doesn't jump when the system time is set, so deadlines hold. Only
    // differences between two values mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepFor(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int ListenLoopback(int port, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        // close may overwrite errno, so the cause of the failure is kept across it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int BoundNotListening()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Port 0 lets the system choose. The port stays reserved while the descriptor is open, and
    // LocalPort tells which it is.
    sockaddr_in a = Loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

int ConnectLoopbackNonBlocking(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int ConnectLoopbackBlocking(int port, int timeoutMs)
{
    int fd = ConnectLoopbackNonBlocking(port);
    if (fd < 0)
        return -1;
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt has ended; SO_ERROR says whether it succeeded.
    if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        // After a timeout err is still 0, so ETIMEDOUT is reported, while a refused connection
        // keeps its own code.
        errno = err ? err : ETIMEDOUT;
        return -1;
    }
    SetNonBlocking(fd, false);
    return fd;
}

void SetLingerZero(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void SetNonBlocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void SetRecvTimeout(int fd, int ms)
{
    // The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;  // all addresses: the program listens on all of them
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int port = LocalPort(fd);
    close(fd);
    return port;
}

bool SendAll(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that could end the process. A send may take only part of the data, hence the loop.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed, size_t limit)
{
    std::string got;
    *closed = false;
    uint64_t end = NowMs() + timeoutMs;
    char buf[65536];
    while (got.size() < limit) {
        // The clamp stops the unsigned subtraction from wrapping once the deadline has passed; the
        // wait is then 0.
        int left = static_cast<int>(end - std::min(end, NowMs()));
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        // MSG_DONTWAIT keeps a blocking descriptor from hanging past the deadline if poll reported
        // data that is no longer there.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            *closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

int CountThreads(pid_t pid) { return CountEntries(ProcDir(pid) + "/task"); }

int CountDescriptors(pid_t pid) { return CountEntries(ProcDir(pid) + "/fd"); }

int CountDescriptorsButPipes(pid_t pid)
{
    int count = 0;
    for (int fd : ListDescriptors(pid)) {
        char target[64] = {};
        const std::string link = ProcDir(pid) + "/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // A descriptor whose link can't be read, such as one closed since the listing, is still
        // counted.
        if (n > 0 && std::strncmp(target, "pipe:", 5) == 0)
            continue;
        ++count;
    }
    return count;
}

std::vector<int> ListDescriptors(pid_t pid)
{
    std::vector<int> out;
    DIR* d = opendir((ProcDir(pid) + "/fd").c_str());
    if (!d)
        return out;
    // Reading our own directory opens a descriptor that would show up in the list, so it is left
    // out for pid 0.
    int self = dirfd(d);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && (pid != 0 || std::atoi(e->d_name) != self))
            out.push_back(std::atoi(e->d_name));
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

long RssKb(pid_t pid)
{
    std::ifstream f(ProcDir(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

bool IsListening(int port)
{
    char want[8];
    // The kernel tables show ports as four hex digits, so 8080 is matched as ":1F90" against the
    // end of the local address.
    std::snprintf(want, sizeof want, ":%04X", port);
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(path);
        std::string line;
        // Drops the column headings.
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream s(line);
            std::string slot, local, remote, state;
            s >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0)
                return true;
        }
    }
    return false;
}

} // namespace soak
