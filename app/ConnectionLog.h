// The connection log of --log: one line per event of the mapper (start,
// accepted, refused, connected, closed, stop), each starting with its UTC
// time to the millisecond, written whole with one call and never buffered.
//
// Thread safe: the mapper's threads write side by side and a line is never
// split by another. A write that fails (a full disk) drops its line and the
// mapping goes on; only the open at start-up is an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "server/IdMappedPortTCP.h"

class TConnectionLog {
public:
    // "-" is standard error; a file is appended to, made when missing.
    // Throws std::runtime_error with the reason when it cannot be opened.
    explicit TConnectionLog(std::string APath);
    ~TConnectionLog();
    TConnectionLog(const TConnectionLog&) = delete;
    TConnectionLog& operator=(const TConnectionLog&) = delete;

    const std::string& Path() const { return FPath; }
    // Opens the path anew (log rotation moved or removed the file). When that
    // fails the old file is kept and false returned. Any thread.
    bool Reopen();
    // One line: the time, a space, AText.
    void Write(const std::string& AText);
    // Lines lost to failed writes.
    long long Dropped() const { return FDropped.load(); }

    // Points the mapper's events at this log; the log must outlive the
    // mapper. Controlling thread, while the mapper is inactive.
    void Watch(TIdMappedPortTCP& AMapper);
    // After a start: where the mapper listens, its target, and AOptions
    // (the options in force, as "name=value" words).
    void WriteStart(TIdMappedPortTCP& AMapper, const std::string& AOptions);
    void WriteStop();

private:
    std::mutex FLock; // guards FFile and the writes
    std::string FPath;
    std::FILE* FFile = nullptr;
    bool FOwnsFile = false;
    std::atomic<long long> FDropped{0};
};

// "2026-12-18T02:45:07.123Z".
std::string LogTimestamp(std::chrono::system_clock::time_point ATime);
// The word of a closed line's "end=" (e.g. "client-reset").
const char* PairEndWord(TIdPairEnd AEnd);
// "IP:PORT", with the IP in brackets when it holds a colon.
std::string EndpointText(const std::string& AIP, int APort);

// The program's log, when --log was given; set before the window is made.
extern TConnectionLog* ConnectionLog;
