// The connection log against a real mapper on loopback: each way a
// connection can end gives its line, with the bytes that moved; lines of many
// connections at once stay whole; a log that cannot be written loses lines,
// never the relay.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/ConnectionLog.h"
#include "tests/RawSocketPosix.h"
#include "tests/ServerTestSupport.h"

namespace {

// One line of the log, taken apart: "TIME EVENT [#N] key=value ...".
struct TLogLine {
    std::string Event;
    // 0 means the line had no #N. The parser refuses numbers below 1, so the two cases cannot be
    // mixed up.
    long long Number = 0;
    std::map<std::string, std::string> Fields;
};

// Strict on purpose of its callers' checks: a wrong time, an unknown event, an empty key or value,
// or a repeated key gives nullopt. Two lines written into each other therefore fail, since a
// second timestamp in mid-line has no '='.
std::optional<TLogLine> ParseLogLine(const std::string& AText)
{
    static const std::regex LTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    static const std::set<std::string> LEvents{"start", "accepted", "refused", "connected", "closed", "stop"};
    std::istringstream LWords(AText);
    std::string LWord;
    TLogLine LLine;
    if (!(LWords >> LWord) || !std::regex_match(LWord, LTime) || !(LWords >> LLine.Event) ||
        !LEvents.count(LLine.Event)) {
        return std::nullopt;
    }
    while (LWords >> LWord) {
        // The number counts only once and only ahead of the fields. A second "#2" falls through to
        // the key=value check and is refused there for want of an '='.
        if (LWord[0] == '#' && LLine.Number == 0 && LLine.Fields.empty()) {
            LLine.Number = std::atoll(LWord.c_str() + 1);
            if (LLine.Number <= 0) {
                return std::nullopt;
            }
            continue;
        }
        const std::size_t LEqual = LWord.find('=');
        // In order: no key ("=5"), no '=' at all, no value ("up="), and a key already seen.
        if (LEqual == 0 || LEqual == std::string::npos || LEqual + 1 == LWord.size() ||
            LLine.Fields.count(LWord.substr(0, LEqual))) {
            return std::nullopt;
        }
        LLine.Fields[LWord.substr(0, LEqual)] = LWord.substr(LEqual + 1);
    }
    return LLine;
}

std::string ReadFile(const std::string& APath)
{
    std::ifstream LIn(APath, std::ios::binary);
    std::ostringstream LText;
    LText << LIn.rdbuf();
    return LText.str();
}

// Every line of the file, parsed; a line that does not parse fails the test.
std::vector<TLogLine> ReadLog(const std::string& APath)
{
    std::vector<TLogLine> LLines;
    std::istringstream LIn(ReadFile(APath));
    std::string LText;
    while (std::getline(LIn, LText)) {
        const auto LLine = ParseLogLine(LText);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The broken
        // line is reported and left out, and the rest is still read.
        EXPECT_TRUE(LLine.has_value()) << "a broken line: " << LText;
        if (LLine) {
            LLines.push_back(*LLine);
        }
    }
    return LLines;
}

// Gives the first match, or nullptr. A negative ANumber accepts any number. The pointer leads into
// ALines, so it holds only while that vector lives unchanged.
const TLogLine* FindLine(const std::vector<TLogLine>& ALines, const std::string& AEvent, long long ANumber = -1)
{
    for (const TLogLine& LLine : ALines) {
        if (LLine.Event == AEvent && (ANumber < 0 || LLine.Number == ANumber)) {
            return &LLine;
        }
    }
    return nullptr;
}

std::string TempLogPath()
{
    std::string LPath = ::testing::TempDir() + "vadro-log-XXXXXX";
    // mkstemp fills in the X's in place and creates the file, which settles a unique name. The
    // file is then removed so that the log under test creates it itself.
    const int LFile = mkstemp(LPath.data());
    close(LFile);
    std::remove(LPath.c_str());
    return LPath;
}

// A mapper on loopback to Remote, logging to a fresh file.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogPath = TempLogPath();
        Log = std::make_unique<TConnectionLog>(LogPath);
        Mapper = MakeLoopbackMapper("127.0.0.1", Remote.Port(), 5000);
        // The log must watch the mapper before Start activates it, or the first events could pass
        // unlogged.
        Log->Watch(*Mapper);
    }
    void TearDown() override
    {
        // Watch has tied the mapper to the log, so the mapper goes first and the log outlives
        // whatever it still reports while shutting down.
        Mapper.reset();
        Log.reset();
        std::remove(LogPath.c_str());
    }
public:
    void Start()
    {
        Mapper->SetActive(true);
        // Written after activation because listen= names the port, which is known only then. Tests
        // connect after Start returns, so this is the first line of the file.
        Log->WriteStart(*Mapper, "");
    }
    // Waits for a line of AEvent to be written.
    bool WaitForLine(const std::string& AEvent)
    {
        // The spaces on both sides keep the event a whole word, but they also mean it must be
        // followed by fields. A bare "stop" at the end of its line would not be found.
        return WaitUntil([&] { return ReadFile(LogPath).find(" " + AEvent + " ") != std::string::npos; });
    }

    // Public because the drive functions below are free functions that reach Remote and Mapper
    // through a LogFixture&.
    TRawListener Remote;
    std::string LogPath;
    std::unique_ptr<TConnectionLog> Log;
    std::unique_ptr<TIdMappedPortTCP> Mapper;
};

// One way a connection ends: what is done before the start and with the
// connection, and the line that must say so.
struct TEndCase {
    const char* Name;
    // Before the start (allow list, idle timeout, target).
    std::function<void(TIdMappedPortTCP&)> Prepare;
    // Drives one connection to its end and closes AClient, which is
    // connected to the mapper.
    std::function<void(LogFixture&, int AClient)> Drive;
    // The line that tells the end: "closed" (end=) or "refused" (reason=).
    const char* Event;
    // The expected end= or reason= value. The test body also branches on it for "self-mapping" and
    // "allow-list", so renaming one of these means changing the body as well.
    const char* How;
    // Bytes from the client to the target; Down counts the other way. BothFinish sends "hello" up
    // and "world!" down, so its row says 5 and 6.
    long long Up;
    long long Down;
    // Whether a connected line must be there; when false, its presence fails the test.
    bool Connected;
};

class ConnectionLogEnds : public LogFixture, public ::testing::WithParamInterface<TEndCase> {};

TEST_P(ConnectionLogEnds, TheLastLineOfTheConnectionSaysHowItEnded)
{
    const TEndCase& LCase = GetParam();
    if (LCase.Prepare) {
        LCase.Prepare(*Mapper);
    }
    Start();
    if (std::string(LCase.How) == "self-mapping") {
        // Only now is the port known.
        Mapper->SetMappedPort(ListeningPort(*Mapper));
    }
    const int LClient = RawConnect(ListeningPort(*Mapper));
    ASSERT_GE(LClient, 0);
    // Read before Drive, which closes the socket; afterwards the port could no longer be asked
    // for.
    const int LClientPort = RawLocalPort(LClient);
    LCase.Drive(*this, LClient);
    ASSERT_TRUE(WaitForLine(LCase.Event)) << ReadFile(LogPath);
    // This case writes a refused line and then a closed one. Reading the file after the first
    // alone could miss the second, which is checked below.
    if (std::string(LCase.Event) == "refused" && std::string(LCase.How) == "self-mapping") {
        ASSERT_TRUE(WaitForLine("closed"));
    }

    const std::vector<TLogLine> LLines = ReadLog(LogPath);
    ASSERT_FALSE(LLines.empty());
    EXPECT_EQ(LLines[0].Event, "start");
    EXPECT_EQ(LLines[0].Fields.at("listen"), "127.0.0.1:" + std::to_string(ListeningPort(*Mapper)));
    const std::string LClientText = "127.0.0.1:" + std::to_string(LClientPort);
    // A source outside the allow list is turned away before it is accepted: no accepted, connected
    // or closed line is looked for, and the row's byte counts go unused.
    if (std::string(LCase.How) == "allow-list") {
        const TLogLine* LRefused = FindLine(LLines, "refused");
        ASSERT_NE(LRefused, nullptr);
        EXPECT_EQ(LRefused->Fields.at("client"), LClientText);
        EXPECT_EQ(LRefused->Fields.at("reason"), "allow-list");
        EXPECT_EQ(FindLine(LLines, "accepted"), nullptr) << "a refused source was served";
        return;
    }
    // Each case makes a single connection to a fresh mapper and log, so its number is 1.
    const TLogLine* LAccepted = FindLine(LLines, "accepted", 1);
    ASSERT_NE(LAccepted, nullptr);
    EXPECT_EQ(LAccepted->Fields.at("client"), LClientText);
    const TLogLine* LConnected = FindLine(LLines, "connected", 1);
    EXPECT_EQ(LConnected != nullptr, LCase.Connected);
    if (LConnected) {
        EXPECT_EQ(LConnected->Fields.at("remote"), "127.0.0.1:" + std::to_string(Remote.Port()));
    }
    if (std::string(LCase.Event) == "refused") {
        const TLogLine* LRefused = FindLine(LLines, "refused", 1);
        ASSERT_NE(LRefused, nullptr);
        EXPECT_EQ(LRefused->Fields.at("reason"), LCase.How);
    }
    const TLogLine* LClosed = FindLine(LLines, "closed", 1);
    ASSERT_NE(LClosed, nullptr);
    EXPECT_EQ(LClosed->Fields.at("end"), LCase.How);
    EXPECT_EQ(LClosed->Fields.at("client"), LClientText);
    EXPECT_EQ(std::stoll(LClosed->Fields.at("up")), LCase.Up);
    EXPECT_EQ(std::stoll(LClosed->Fields.at("down")), LCase.Down);
    EXPECT_TRUE(std::regex_match(LClosed->Fields.at("duration"), std::regex(R"(\d+\.\d{3}s)")));
    // Compares addresses, which works because FindLine returns a pointer into LLines. No case
    // writes a stop line, so closed must be last even when the mapper was stopped.
    EXPECT_EQ(LClosed, &LLines.back()) << "a line after the end";
}

// Ends one direction at a time: the client's half-close must arrive at the far side as a clean end
// (0) before the far side finishes its own. A failed ASSERT here leaves only this function, and
// the test body goes on.
void BothFinish(LogFixture& AFixture, int AClient)
{
    const int LFar = AFixture.Remote.Accept();
    ASSERT_GE(LFar, 0);
    ASSERT_TRUE(RawSend(AClient, "hello"));
    EXPECT_EQ(RawReceive(LFar, 5), "hello");
    ASSERT_TRUE(RawSend(LFar, "world!"));
    EXPECT_EQ(RawReceive(AClient, 6), "world!");
    shutdown(AClient, SHUT_WR);
    EXPECT_EQ(RawEnding(LFar), 0);
    shutdown(LFar, SHUT_WR);
    EXPECT_EQ(RawEnding(AClient), 0);
    close(LFar);
    close(AClient);
}

void ClientResets(LogFixture& AFixture, int AClient)
{
    const int LFar = AFixture.Remote.Accept();
    ASSERT_GE(LFar, 0);
    ASSERT_TRUE(RawSend(AClient, "abc"));
    // The bytes are read at the far end before the reset, because a reset may discard data still
    // on its way and up=3 would then be uncertain.
    EXPECT_EQ(RawReceive(LFar, 3), "abc");
    // Stands in for close on this socket, so no close of AClient follows.
    RawReset(AClient);
    // How the end reaches the other side is left open; it only must not be EAGAIN, the result of a
    // socket that is still open with nothing to read.
    EXPECT_NE(RawEnding(LFar), EAGAIN);
    close(LFar);
}

void RemoteResets(LogFixture& AFixture, int AClient)
{
    const int LFar = AFixture.Remote.Accept();
    ASSERT_GE(LFar, 0);
    ASSERT_TRUE(RawSend(LFar, "xy"));
    EXPECT_EQ(RawReceive(AClient, 2), "xy");
    RawReset(LFar);
    EXPECT_NE(RawEnding(AClient), EAGAIN);
    close(AClient);
}

// For the cases in which the mapper never gets through to Remote. Accepting there would wait for a
// connection that does not come, so the client just waits to be closed.
void ClosedByTheMapper(LogFixture&, int AClient)
{
    EXPECT_NE(RawEnding(AClient), EAGAIN);
    close(AClient);
}

void IdleAfterOneByte(LogFixture& AFixture, int AClient)
{
    const int LFar = AFixture.Remote.Accept();
    ASSERT_GE(LFar, 0);
    ASSERT_TRUE(RawSend(AClient, "z"));
    EXPECT_EQ(RawReceive(LFar, 1), "z");
    // After the one byte neither side sends or closes, so the idle timeout has to act. Both sides
    // must see a reset here, not a clean end.
    EXPECT_EQ(RawEnding(AClient), ECONNRESET);
    EXPECT_EQ(RawEnding(LFar), ECONNRESET);
    close(LFar);
    close(AClient);
}

void StoppedWhileOpen(LogFixture& AFixture, int AClient)
{
    const int LFar = AFixture.Remote.Accept();
    ASSERT_GE(LFar, 0);
    ASSERT_TRUE(RawSend(LFar, "1234"));
    EXPECT_EQ(RawReceive(AClient, 4), "1234");
    // Stops the mapper with the connection still open, which must give end=stop with the four
    // bytes already counted. The test body goes on asking this stopped mapper for its port.
    AFixture.Mapper->SetActive(false);
    EXPECT_NE(RawEnding(AClient), EAGAIN);
    close(LFar);
    close(AClient);
}

// The numbers in each row are the lengths of the texts its drive function sends, up first, then
// down; changing a text means changing its row. The last argument turns Name into the test's name,
// so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Ends, ConnectionLogEnds,
    ::testing::Values(
        TEndCase{"BothFinish", nullptr, BothFinish, "closed", "both-finished", 5, 6, true},
        TEndCase{"ClientResets", nullptr, ClientResets, "closed", "client-reset", 3, 0, true},
        TEndCase{"RemoteResets", nullptr, RemoteResets, "closed", "remote-reset", 0, 2, true},
        TEndCase{"RemoteRefuses", [](TIdMappedPortTCP& AMapper) { AMapper.SetMappedPort(UnusedLoopbackPort()); },
                 ClosedByTheMapper, "closed", "remote-unreachable", 0, 0, false},
        // The "!" makes the resolver refuse the name before it asks a name
        // server: no query leaves the machine.
        TEndCase{"LookUpFails", [](TIdMappedPortTCP& AMapper) { AMapper.SetMappedHost("no!such-host.invalid"); },
                 ClosedByTheMapper, "closed", "look-up-failed", 0, 0, false},
        TEndCase{"SourceRefused",
                 [](TIdMappedPortTCP& AMapper) {
                     TIdSourceFilter LOnly;
                     LOnly.Add("10.0.0.0/8");
                     AMapper.SetAllowedSources(LOnly);
                 },
                 ClosedByTheMapper, "refused", "allow-list", 0, 0, false},
        TEndCase{"SelfMapping", nullptr, ClosedByTheMapper, "refused", "self-mapping", 0, 0, false},
        TEndCase{"IdleTimeout", [](TIdMappedPortTCP& AMapper) { AMapper.SetIdleTimeout(1); }, IdleAfterOneByte,
                 "closed", "idle-timeout", 1, 0, true},
        TEndCase{"Stop", nullptr, StoppedWhileOpen, "closed", "stop", 0, 4, true}),
    [](const ::testing::TestParamInfo<TEndCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(LogFixture, ManyConnectionsAtOnceWriteWholeLinesWithTheirOwnCounts)
{
    TBackend LEcho(TBackend::Echo);
    LEcho.Start();
    Mapper->SetMappedPort(LEcho.Port());
    Start();
    constexpr int KClients = 12;
    std::vector<std::thread> LThreads;
    // Sized before the threads start. Each thread writes only its own element, and they are read
    // after the joins, so no lock is needed.
    std::vector<std::string> LErrors(KClients);
    for (int I = 0; I < KClients; ++I) {
        LThreads.emplace_back([&, I] {
            // Sizes apart, so a count given to the wrong connection shows;
            // the largest go through the pipes of the zero-copy path.
            const std::string LData(static_cast<std::size_t>(1000 + I * 40000), static_cast<char>('a' + I));
            const int LClient = RawConnect(ListeningPort(*Mapper));
            if (LClient < 0 || !RawSend(LClient, LData) || RawReceive(LClient, LData.size()) != LData) {
                LErrors[I] = "the relay failed";
            }
            // Only the sending side is shut. The echo can then finish its own side, which gives
            // the both-finished end expected below.
            shutdown(LClient, SHUT_WR);
            if (RawEnding(LClient) != 0) {
                LErrors[I] = "no clean end";
            }
            close(LClient);
        });
    }
    for (std::thread& LThread : LThreads) {
        LThread.join();
    }
    for (const std::string& LError : LErrors) {
        EXPECT_EQ(LError, "");
    }
    // A client may see its end before the mapper has written the closed line, so joined threads do
    // not mean a complete log. All 12 lines are waited for.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string LText = ReadFile(LogPath);
        std::size_t LCount = 0;
        for (std::size_t P = LText.find(" closed "); P != std::string::npos; P = LText.find(" closed ", P + 1)) {
            ++LCount;
        }
        return LCount == KClients;
    })) << ReadFile(LogPath);

    const std::vector<TLogLine> LLines = ReadLog(LogPath);
    // A multiset keeps equal sizes apart, so a count logged twice shows up against LExpected. The
    // set of numbers works the other way: a number used twice leaves it with fewer than 12.
    std::multiset<long long> LSizes;
    std::set<long long> LNumbers;
    for (const TLogLine& LLine : LLines) {
        if (LLine.Event != "closed") {
            continue;
        }
        EXPECT_EQ(LLine.Fields.at("end"), "both-finished");
        // The echo sends back all it gets, so both counts equal the client's size: 1000 for the
        // first, 441000 for the last.
        EXPECT_EQ(LLine.Fields.at("up"), LLine.Fields.at("down"));
        LSizes.insert(std::stoll(LLine.Fields.at("up")));
        LNumbers.insert(LLine.Number);
        EXPECT_NE(FindLine(LLines, "accepted", LLine.Number), nullptr);
        EXPECT_NE(FindLine(LLines, "connected", LLine.Number), nullptr);
    }
    std::multiset<long long> LExpected;
    for (int I = 0; I < KClients; ++I) {
        LExpected.insert(1000 + I * 40000);
    }
    EXPECT_EQ(LSizes, LExpected);
    EXPECT_EQ(LNumbers.size(), static_cast<std::size_t>(KClients));
}

TEST_F(LogFixture, AfterRotationTheReopenedLogGoesOnInANewFileAndTheMovedOneKeepsItsLines)
{
    Start();
    const std::string LMoved = LogPath + ".1";
    // Renaming does not disturb the open file on POSIX: the log still holds the moved one until
    // Reopen opens LogPath again, which creates a new file.
    ASSERT_EQ(std::rename(LogPath.c_str(), LMoved.c_str()), 0);
    ASSERT_TRUE(Log->Reopen());
    Log->WriteStop();
    const std::vector<TLogLine> LOld = ReadLog(LMoved);
    const std::vector<TLogLine> LNew = ReadLog(LogPath);
    // Removed ahead of the ASSERTs, so a failed check does not leave the moved file behind;
    // TearDown knows only LogPath.
    std::remove(LMoved.c_str());
    ASSERT_EQ(LOld.size(), 1u);
    EXPECT_EQ(LOld[0].Event, "start");
    ASSERT_EQ(LNew.size(), 1u);
    EXPECT_EQ(LNew[0].Event, "stop");
}

TEST(ConnectionLog, AFullDiskDropsLinesAndTheRelayGoesOn)
{
    // On Linux this device opens normally but fails each write for lack of space, so the
    // constructor succeeds and the lines are lost later.
    TConnectionLog LLog("/dev/full");
    TBackend LEcho(TBackend::Echo);
    LEcho.Start();
    auto LMapper = MakeLoopbackMapper("127.0.0.1", LEcho.Port(), 5000);
    LLog.Watch(*LMapper);
    LMapper->SetActive(true);
    for (int I = 0; I < 2; ++I) {
        const int LClient = RawConnect(ListeningPort(*LMapper));
        ASSERT_GE(LClient, 0);
        ASSERT_TRUE(RawSend(LClient, "still relayed"));
        EXPECT_EQ(RawReceive(LClient, 13), "still relayed");
        close(LClient);
    }
    // Two connections with an accepted, a connected and a closed line each make 6. The last ones
    // come after the client's close, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return LLog.Dropped() >= 6; })) << LLog.Dropped();
}

} // namespace
