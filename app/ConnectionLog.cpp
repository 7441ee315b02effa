/*
 * Turns the mapper's events into text lines appended to a file or sent to standard error. Watch
 * installs callbacks that build a line and hand it to Write, which puts the timestamp in front and
 * writes under FLock; WriteStart and WriteStop take the same path. Reopen exchanges the stream
 * under that lock, so a writer uses either the old file or the new one. The free functions at the
 * end hold the text formats.
 */
#include "app/ConnectionLog.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "stack/IdSocketHandle.h"

TConnectionLog* ConnectionLog = nullptr;

namespace {

std::FILE* OpenForAppending(const std::string& APath, std::string& AReason)
{
    // Append mode puts writes at the end of the file, and binary mode keeps '\n' from becoming
    // "\r\n" on Windows.
    std::FILE* LFile = std::fopen(APath.c_str(), "ab");
    if (!LFile) {
        // errno is read straight after fopen, before another library call can change it.
        AReason = std::generic_category().message(errno);
        return nullptr;
    }
    // Unbuffered: each line goes out in the one write of its own call, so
    // lines of several threads (or a rotated file's two writers) never mix.
    std::setvbuf(LFile, nullptr, _IONBF, 0);
    return LFile;
}

std::string DurationText(std::chrono::steady_clock::duration ADuration)
{
    const long long LMs = std::chrono::duration_cast<std::chrono::milliseconds>(ADuration).count();
    char LText[32];
    // Whole seconds, then the remainder padded to three digits: 65007 ms gives "65.007s".
    std::snprintf(LText, sizeof(LText), "%lld.%03llds", LMs / 1000, LMs % 1000);
    return LText;
}

} // namespace

TConnectionLog::TConnectionLog(std::string APath) : FPath(std::move(APath))
{
    // FOwnsFile stays false here, which keeps the destructor and Reopen from closing stderr.
    if (FPath == "-") {
        FFile = stderr;
        return;
    }
    std::string LReason;
    FFile = OpenForAppending(FPath, LReason);
    if (!FFile) {
        throw std::runtime_error("cannot open the log " + FPath + ": " + LReason);
    }
    FOwnsFile = true;
}

TConnectionLog::~TConnectionLog()
{
    if (FOwnsFile) {
        std::fclose(FFile);
    }
}

bool TConnectionLog::Reopen()
{
    if (!FOwnsFile) {
        return true;
    }
    std::string LReason;
    std::FILE* LFile = OpenForAppending(FPath, LReason);
    if (!LFile) {
        // FLock must not be held at this point: Write takes it itself, and std::mutex is not
        // recursive. The line goes to the old file, which is still in place.
        Write("log reopen failed: " + LReason);
        return false;
    }
    std::FILE* LOld;
    {
        // The lock covers only the exchange of pointers. Writers touch FFile only under FLock, so
        // after this block none can still be using LOld, and closing it needs no lock.
        std::lock_guard<std::mutex> G(FLock);
        LOld = FFile;
        FFile = LFile;
    }
    std::fclose(LOld);
    return true;
}

void TConnectionLog::Write(const std::string& AText)
{
    // The time is taken before the lock, so lines of two threads may land slightly out of time
    // order.
    std::string LLine = LogTimestamp(std::chrono::system_clock::now());
    LLine += ' ';
    LLine += AText;
    LLine += '\n';
    std::lock_guard<std::mutex> G(FLock);
    // With an item size of 1 the result counts bytes, so a partly written line counts as dropped
    // too.
    if (std::fwrite(LLine.data(), 1, LLine.size(), FFile) != LLine.size()) {
        // The next line may get through (space freed); this one is lost.
        std::clearerr(FFile);
        ++FDropped;
    }
}

void TConnectionLog::Watch(TIdMappedPortTCP& AMapper)
{
    AMapper.OnSourceRefused = [this](const std::string& AIP, int APort) {
        Write("refused client=" + EndpointText(AIP, APort) + " reason=allow-list");
    };
    AMapper.OnPairAccepted = [this](const TIdPairReport& AReport) {
        Write("accepted #" + std::to_string(AReport.Number) +
              " client=" + EndpointText(AReport.ClientIP, AReport.ClientPort));
    };
    AMapper.OnPairConnected = [this](const TIdPairReport& AReport) {
        Write("connected #" + std::to_string(AReport.Number) +
              " remote=" + EndpointText(AReport.RemoteIP, AReport.RemotePort));
    };
    AMapper.OnPairClosed = [this](const TIdPairReport& AReport) {
        const std::string LClient = EndpointText(AReport.ClientIP, AReport.ClientPort);
        // A self-mapped pair gets two lines, this one and then the closed line below.
        if (AReport.End == TIdPairEnd::SelfMapping) {
            Write("refused #" + std::to_string(AReport.Number) + " client=" + LClient + " reason=self-mapping");
        }
        Write("closed #" + std::to_string(AReport.Number) + " client=" + LClient +
              " up=" + std::to_string(AReport.BytesUp) + " down=" + std::to_string(AReport.BytesDown) +
              " duration=" + DurationText(AReport.Duration) + " end=" + PairEndWord(AReport.End));
    };
}

void TConnectionLog::WriteStart(TIdMappedPortTCP& AMapper, const std::string& AOptions)
{
    std::string LListen;
    TIdSocketHandles* LBindings = AMapper.Bindings();
    for (int I = 0; I < LBindings->Count(); ++I) {
        TIdSocketHandle* LBinding = LBindings->Items(I);
        LListen += (I > 0 ? "," : "") + EndpointText(LBinding->IP().empty() ? "0.0.0.0" : LBinding->IP(),
                                                    LBinding->Port());
    }
    std::string LText = "start listen=" + LListen +
                        " target=" + EndpointText(AMapper.MappedHost(), AMapper.MappedPort());
    if (!AOptions.empty()) {
        LText += " " + AOptions;
    }
    Write(LText);
}

void TConnectionLog::WriteStop()
{
    Write("stop");
}

std::string LogTimestamp(std::chrono::system_clock::time_point ATime)
{
    const auto LMs = std::chrono::duration_cast<std::chrono::milliseconds>(ATime.time_since_epoch()).count();
    const std::time_t LSeconds = static_cast<std::time_t>(LMs / 1000);
    std::tm LParts{};
#ifdef _WIN32
    // The two functions take their arguments in opposite order: result first here, time first in
    // gmtime_r.
    gmtime_s(&LParts, &LSeconds);
#else
    gmtime_r(&LSeconds, &LParts);
#endif
    char LText[80];
    // tm_year counts from 1900 and tm_mon from 0. A time 1500 ms after the epoch gives
    // "1970-01-01T00:00:01.500Z".
    std::snprintf(LText, sizeof(LText), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", LParts.tm_year + 1900,
                  LParts.tm_mon + 1, LParts.tm_mday, LParts.tm_hour, LParts.tm_min, LParts.tm_sec,
                  static_cast<int>(LMs % 1000));
    return LText;
}

const char* PairEndWord(TIdPairEnd AEnd)
{
    switch (AEnd) {
    case TIdPairEnd::Finished:
        return "both-finished";
    case TIdPairEnd::ClientReset:
        return "client-reset";
    case TIdPairEnd::RemoteReset:
        return "remote-reset";
    case TIdPairEnd::RemoteUnreachable:
        return "remote-unreachable";
    case TIdPairEnd::LookUpFailed:
        return "look-up-failed";
    case TIdPairEnd::SelfMapping:
        return "self-mapping";
    case TIdPairEnd::IdleTimeout:
        return "idle-timeout";
    case TIdPairEnd::Stop:
        return "stop";
    }
    // Reached only by a value outside the cases above. Without a default label, compilers can warn
    // when a new enumerator has no case.
    return "unknown";
}

std::string EndpointText(const std::string& AIP, int APort)
{
    // A colon marks an IPv6 address, whose own colons would run into the port's: "::1" with 5432
    // gives "[::1]:5432".
    const bool LBrackets = AIP.find(':') != std::string::npos;
    return (LBrackets ? "[" + AIP + "]" : AIP) + ":" + std::to_string(APort);
}
