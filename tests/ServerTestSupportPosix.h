// Linux-only helpers of the server, mapper and reliability tests: running
// the process out of descriptors, and loopback addresses for the socket
// calls themselves.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

// Entries of a /proc directory, less "." and ".."; -1 if it cannot be read.
// For /proc/self/fd the directory's own descriptor is not counted.
inline int CountProcEntries(const char* ADirectory)
{
    DIR* LDir = opendir(ADirectory);
    if (!LDir) {
        return -1;
    }
    int LCount = 0;
    while (dirent* LEntry = readdir(LDir)) {
        LCount += LEntry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(LDir);
    return std::strcmp(ADirectory, "/proc/self/fd") == 0 ? LCount - 1 : LCount;
}

inline int DescriptorCount() { return CountProcEntries("/proc/self/fd"); }
inline int ThreadCount() { return CountProcEntries("/proc/self/task"); }

// AddressSanitizer's runtime needs free descriptors to check memory, so a
// test that runs the process out of them cannot run under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool CanRunOutOfDescriptors = false;
#else
constexpr bool CanRunOutOfDescriptors = true;
#endif

// Lowers the process's soft limit of open descriptors until Restore or the
// end of its scope, so that a failed assertion cannot leave it low.
class TDescriptorLimit {
public:
    TDescriptorLimit() = default;
    ~TDescriptorLimit() { Restore(); }
    TDescriptorLimit(const TDescriptorLimit&) = delete;
    TDescriptorLimit& operator=(const TDescriptorLimit&) = delete;

    // False when the limit could not be read or set.
    bool Lower(rlim_t ALimit)
    {
        if (!FLowered && getrlimit(RLIMIT_NOFILE, &FSaved) != 0) {
            return false;
        }
        rlimit LLow = FSaved;
        LLow.rlim_cur = ALimit;
        if (setrlimit(RLIMIT_NOFILE, &LLow) != 0) {
            return false;
        }
        FLowered = true;
        return true;
    }
    // To the lowest free descriptor number: every number below it is in
    // use, so the next descriptor the process asks for is refused.
    bool Exhaust() { return LeaveFree(0); }
    // So that only the next ACount descriptors the process asks for are
    // given (numbers above the lowest free one may be in use already).
    bool LeaveFree(int ACount)
    {
        const int LLowestFree = dup(0);
        if (LLowestFree < 0) {
            return false;
        }
        close(LLowestFree);
        return Lower(static_cast<rlim_t>(LLowestFree + ACount));
    }
    bool Restore()
    {
        if (!FLowered) {
            return true;
        }
        FLowered = false;
        return setrlimit(RLIMIT_NOFILE, &FSaved) == 0;
    }

private:
    rlimit FSaved{};
    bool FLowered = false;
};

// 127.0.0.1:APort.
inline sockaddr_in LoopbackAddress(int APort)
{
    sockaddr_in LAddress{};
    LAddress.sin_family = AF_INET;
    LAddress.sin_port = htons(static_cast<uint16_t>(APort));
    LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return LAddress;
}
