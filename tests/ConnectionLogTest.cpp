// The connection log's file on every system (Windows included): its lines'
// times, a relayed connection's lines with their counts, the reopening after
// rotation, and the error of a file that cannot be opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/ConnectionLog.h"
#include "tests/ServerTestSupport.h"

namespace {

// Runs TConnectionLog on real files in the test temp folder and checks the text it leaves there.
// The fixture gives each test a path of its own, and ReadText loads the whole file anew at each
// call, so a test can poll it while the log is still open. The tests outside the fixture check the
// error of a failed open and two plain formatters, LogTimestamp and EndpointText.
std::string ReadText(const std::string& APath)
{
    std::ifstream LIn(APath, std::ios::binary);
    std::ostringstream LText;
    LText << LIn.rdbuf();
    return LText.str();
}

class ConnectionLogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* LInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name keeps the paths apart. Old files go first because the log appends: lines
        // left by a broken-off run would spoil the whole-file matches.
        Path = ::testing::TempDir() + "vadro-" + LInfo->name() + ".log";
        std::remove(Path.c_str());
        std::remove((Path + ".1").c_str());
    }
    void TearDown() override
    {
        std::remove(Path.c_str());
        std::remove((Path + ".1").c_str());
    }
    std::string Path;
};

TEST_F(ConnectionLogFile, ARelayedConnectionGivesItsLinesWithTheBytesEachWay)
{
    TConnectionLog LLog(Path);
    TBackend LEcho(TBackend::Echo);
    LEcho.Start();
    auto LMapper = MakeLoopbackMapper("127.0.0.1", LEcho.Port(), 5000);
    LLog.Watch(*LMapper);
    LMapper->SetActive(true);
    LLog.WriteStart(*LMapper, "keepalive=on");
    {
        // The client lives only in this block. Leaving it ends the connection, and the wait for
        // the closed line below depends on that.
        auto LClient = ConnectTo(ListeningPort(*LMapper));
        LClient->PutText("twelve bytes");
        EXPECT_EQ(ReadUpTo(*LClient, 12), "twelve bytes");
    }
    // Stopping the mapper before this line is there could change the order the expression below
    // demands: closed, then stop.
    ASSERT_TRUE(WaitUntil([&] { return ReadText(Path).find(" closed #1 ") != std::string::npos; })) << ReadText(Path);
    LMapper->SetActive(false);
    LLog.WriteStop();

    const std::string LPort = std::to_string(ListeningPort(*LMapper));
    const std::string LTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
    // Anchored at both ends, so an extra or missing line fails too. The echo returns the 12 bytes
    // of the text, hence up=12 and down=12; end= may be any lower-case word.
    const std::regex LExpected("^" + LTime + "start listen=127\\.0\\.0\\.1:" + LPort + " target=127\\.0\\.0\\.1:" +
                               std::to_string(LEcho.Port()) + " keepalive=on\n" + LTime +
                               R"(accepted #1 client=127\.0\.0\.1:\d+)" + "\n" + LTime +
                               R"(connected #1 remote=127\.0\.0\.1:)" + std::to_string(LEcho.Port()) + "\n" + LTime +
                               R"(closed #1 client=127\.0\.0\.1:\d+ up=12 down=12 duration=\d+\.\d{3}s end=[a-z-]+)" +
                               "\n" + LTime + "stop\n$");
    const std::string LText = ReadText(Path);
    EXPECT_TRUE(std::regex_match(LText, LExpected)) << LText;
}

TEST_F(ConnectionLogFile, AReopenedLogAppendsToTheSameFileAndLosesNoLine)
{
    TConnectionLog LLog(Path);
    LLog.Write("before");
    ASSERT_TRUE(LLog.Reopen());
    LLog.Write("after");
    const std::string LText = ReadText(Path);
    EXPECT_TRUE(std::regex_match(LText, std::regex("\\S+Z before\n\\S+Z after\n"))) << LText;
    EXPECT_EQ(LLog.Dropped(), 0);
}

TEST_F(ConnectionLogFile, AnExistingFileIsAppendedTo)
{
    {
        std::ofstream LOld(Path, std::ios::binary);
        LOld << "an earlier line\n";
    }
    {
        TConnectionLog LLog(Path);
        LLog.WriteStop();
    }
    const std::string LText = ReadText(Path);
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(LText.rfind("an earlier line\n", 0), 0u) << LText;
    EXPECT_TRUE(std::regex_match(LText, std::regex("an earlier line\n\\S+Z stop\n"))) << LText;
}

TEST(ConnectionLog, AFileThatCannotBeOpenedIsAnErrorWithItsReason)
{
    const std::string LPath = ::testing::TempDir() + "no-such-folder/vadro.log";
    try {
        TConnectionLog LLog(LPath);
        FAIL() << "opened";
    } catch (const std::runtime_error& E) {
        EXPECT_EQ(std::string(E.what()), "cannot open the log " + LPath + ": No such file or directory");
    }
}

TEST(ConnectionLog, TimestampsAreUtcWithMilliseconds)
{
    using namespace std::chrono;
    struct TCase {
        long long Ms;
        const char* Text;
    };
    // The last two cases lie 86400001 ms apart, one day and one millisecond: they hold only if 29
    // February 2000 is counted. The 42 ms of the second case must be padded to .042.
    for (const TCase& LCase : {TCase{0, "1970-01-01T00:00:00.000Z"}, TCase{1000000000042LL, "2001-09-09T01:46:40.042Z"},
                               TCase{951782399999LL, "2000-02-28T23:59:59.999Z"},
                               TCase{951868800000LL, "2000-03-01T00:00:00.000Z"}}) {
        EXPECT_EQ(LogTimestamp(system_clock::time_point(milliseconds(LCase.Ms))), LCase.Text) << LCase.Ms;
    }
}

TEST(ConnectionLog, EndpointsOfIPv6AddressesAreBracketed)
{
    // An IPv6 address has colons of its own, so the brackets show where the port begins.
    EXPECT_EQ(EndpointText("127.0.0.1", 80), "127.0.0.1:80");
    EXPECT_EQ(EndpointText("::1", 8080), "[::1]:8080");
    EXPECT_EQ(EndpointText("db.example", 5432), "db.example:5432");
}

} // namespace
