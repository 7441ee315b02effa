// Client checks that need the operating system's own view: the socket option
// actually set, and a host name that the local hosts file maps to loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connection/IdTCPClient.h"
#include "stack/IdStackPosix.h"
#include "tests/ConnectionFixture.h"

namespace {

// TCP_NODELAY as the operating system has it on the client's socket.
int NoDelayOf(const TIdTCPClient& AClient)
{
    const int LFd = TIdStackPosix::DescriptorOf(AClient.SocketBinding()->OsSocket());
    int LValue = -1;
    socklen_t LLength = sizeof(LValue);
    if (LFd < 0 || ::getsockopt(LFd, IPPROTO_TCP, TCP_NODELAY, &LValue, &LLength) != 0) {
        return -1;
    }
    return LValue != 0 ? 1 : 0;
}

class ClientNagle : public ::testing::TestWithParam<bool> {};

TEST_P(ClientNagle, NoDelayIsSetBeforeTheConnectOnlyWithoutNagle)
{
    const bool LUseNagle = GetParam();
    TIdTCPClient LClient;
    TLoopbackListener LListener;
    int LAtConnecting = -2;
    LClient.OnStatus = [&](TComponent*, TIdStatus AStatus, const std::string&) {
        if (AStatus == stConnecting) {
            LAtConnecting = NoDelayOf(LClient);
        }
    };
    LClient.UseNagle = LUseNagle;
    LClient.SetHost("127.0.0.1");
    LClient.SetPort(LListener.Port());
    LClient.OpenConnection();
    EXPECT_EQ(LAtConnecting, LUseNagle ? 0 : 1);
    EXPECT_EQ(NoDelayOf(LClient), LUseNagle ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(UseNagle, ClientNagle, ::testing::Bool());

// A name other than localhost that the hosts file maps to 127.0.0.1, so that
// resolving it asks no outside server; empty when there is none.
std::string LoopbackNameFromHostsFile()
{
    std::ifstream LHosts("/etc/hosts");
    std::string LLine;
    while (std::getline(LHosts, LLine)) {
        LLine = LLine.substr(0, LLine.find('#'));
        std::istringstream LFields(LLine);
        std::string LAddress;
        std::string LName;
        if (!(LFields >> LAddress) || LAddress != "127.0.0.1") {
            continue;
        }
        while (LFields >> LName) {
            std::string LUpper = LName;
            std::transform(LUpper.begin(), LUpper.end(), LUpper.begin(),
                           [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
            if (LUpper != "LOCALHOST" && LName.find('.') == std::string::npos) {
                return LName;
            }
        }
    }
    return std::string();
}

TEST(ClientResolving, NameIsReportedThenTheResolvedAddress)
{
    const std::string LName = LoopbackNameFromHostsFile();
    if (LName.empty()) {
        GTEST_SKIP() << "no loopback name other than localhost in /etc/hosts";
    }
    TEventLog LLog;
    TIdTCPClient LClient;
    TLoopbackListener LListener;
    LLog.Watch(LClient);
    LClient.SetHost(LName);
    LClient.SetPort(LListener.Port());
    LClient.OpenConnection();
    EXPECT_EQ(LLog.Entries(), (std::vector<std::string>{"Resolving hostname " + LName + ".", "Connecting to 127.0.0.1.",
                                                        "Connected."}));
}

} // namespace
