// What a user at the command line gets from the window-less program for
// every kind of bad input: port texts with spaces, signs, hexadecimal,
// huge numbers or numbers above 65535, host names that cannot be resolved
// or are malformed, and a mapping that points at itself. Never a crash or a
// hang; a port text that is not a plain port number is refused before
// anything listens, and so is a host that no look-up can find; a host that
// cannot be reached gets each connection closed at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/SoakSupport.h"

using namespace soak;

namespace {

// Echoes every connection on 127.0.0.1, one thread per connection.
class EchoBackend {
public:
    EchoBackend()
    {
        FListen = ListenLoopback(0, 64);
        FPort = LocalPort(FListen);
        FAccepter = std::thread([this] { AcceptLoop(); });
    }
    ~EchoBackend()
    {
        FStop = true;
        FAccepter.join();
        close(FListen);
        for (std::thread& t : FWorkers)
            t.join();
    }
    int Port() const { return FPort; }
    int Accepted() const { return FAccepted.load(); }

private:
    void AcceptLoop()
    {
        while (!FStop) {
            pollfd p{FListen, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int c = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++FAccepted;
            FWorkers.emplace_back([this, c] {
                char buf[4096];
                while (!FStop) {
                    pollfd q{c, POLLIN, 0};
                    if (poll(&q, 1, 50) != 1)
                        continue;
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0 || !SendAll(c, buf, static_cast<size_t>(n)))
                        break;
                }
                close(c);
            });
        }
    }

    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<int> FAccepted{0};
    std::thread FAccepter;
    std::vector<std::thread> FWorkers;
};

// The local port of the one socket `pid` listens on, or 0.
int ListeningPortOf(pid_t pid)
{
    std::vector<std::string> inodes;
    for (int fd : ListDescriptors(pid)) {
        char link[128] = {};
        std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        std::string target(link, n > 0 ? static_cast<size_t>(n) : 0);
        if (target.rfind("socket:[", 0) == 0)
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    // The default listening socket takes both families, and is listed with
    // the IPv6 ones.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream f("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream s(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            s >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state != "0A")
                continue;
            for (const std::string& i : inodes)
                if (i == inode)
                    return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        }
    }
    return 0;
}

// RefusedAtStart: exit 2 naming the host, before anything listens.
enum class Outcome { Relays, ClosesAtOnce, RefusedAtStart };

// Sends a line and says whether it came back or the connection was closed
// without a byte. A hang fails the test.
Outcome Probe(int port)
{
    int fd = ConnectLoopbackBlocking(port, 5000);
    EXPECT_GE(fd, 0) << "cannot connect to " << port;
    if (fd < 0)
        return Outcome::ClosesAtOnce;
    const std::string line = "ping through the mapper\n";
    SendAll(fd, line.data(), line.size());
    bool closed = false;
    std::string got = ReadUntilClosed(fd, 10000, &closed, line.size());
    close(fd);
    if (got == line)
        return Outcome::Relays;
    EXPECT_TRUE(got.empty()) << "unexpected bytes: " << got;
    EXPECT_TRUE(closed) << "neither relayed nor closed within 10 s";
    return Outcome::ClosesAtOnce;
}

class Vadro {
public:
    explicit Vadro(const std::vector<std::string>& args, int nofile = 0)
    {
        char resolved[4096] = {};
        if (realpath(VADRO_PROGRAM, resolved))
            FProgram = resolved;
        std::vector<std::string> argv{VADRO_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(FProc.Start(argv, nofile));
    }
    ~Vadro() { FProc.Kill(); }

    // Waits until the program listens; gives its port, or 0 when it ended.
    int WaitListening()
    {
        for (int i = 0; i < 500 && FProc.Running(); ++i) {
            // Until the exec, the child still holds this process's sockets.
            char exe[4096] = {};
            std::string link = "/proc/" + std::to_string(FProc.Pid()) + "/exe";
            ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
            if (n > 0 && std::string(exe, static_cast<size_t>(n)) == FProgram)
                if (int port = ListeningPortOf(FProc.Pid()))
                    return port;
            SleepFor(20);
        }
        return 0;
    }
    // A SIGTERM must end it cleanly.
    void ExpectCleanStop()
    {
        EXPECT_EQ(FProc.Stop(SIGTERM, 40000), 0) << FProc.Stderr();
    }
    ChildProcess& Proc() { return FProc; }

private:
    ChildProcess FProc;
    std::string FProgram;
};

std::string Hex(int v, const char* prefix)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%X", prefix, v);
    return buf;
}

// ---------------------------------------------------------------- ports

// A port is a plain decimal number from 1 to 65535; any other text is a
// wrong command line, and nothing listens. Never a mapping on a port other
// than the one typed (the low 16 bits, or one the system chooses).
struct PortCase {
    const char* name;
    std::string (*text)(int port);  // from a real port
};

// Refused texts of either port: exit 2, one line naming the argument and
// its text (or, for a text that starts with a hyphen, the unknown option),
// then the pointer to the usage.
void ExpectRefused(Vadro& AVadro, const std::string& AArgument, const std::string& AText)
{
    EXPECT_EQ(AVadro.Proc().Wait(30000), 2);
    const std::string expected =
        AText.rfind('-', 0) == 0 ? "vadro: unknown option -" + AText.substr(1, 1) + "\n"
                                 : "vadro: " + AArgument + " must be a whole number from 1 to 65535, not \"" +
                                       AText + "\"\n";
    EXPECT_EQ(AVadro.Proc().Stderr(), expected + "vadro: for the usage run: vadro --help\n");
}

const std::vector<PortCase> NotPortNumbers{
    PortCase{"LeadingSpaces", [](int p) { return "  " + std::to_string(p); }},
    PortCase{"TrailingSpace", [](int p) { return std::to_string(p) + " "; }},
    PortCase{"PlusSign", [](int p) { return "+" + std::to_string(p); }},
    PortCase{"DollarHex", [](int p) { return Hex(p, "$"); }},
    PortCase{"ZeroXHex", [](int p) { return Hex(p, "0x"); }},
    PortCase{"Above65535", [](int p) { return std::to_string(p + 3 * 65536); }},
    PortCase{"ExactlyOneAbove65535", [](int) { return std::string("65536"); }},
    PortCase{"Zero", [](int) { return std::string("0"); }},
    PortCase{"NegativeWithThePortInItsLowBits", [](int p) { return std::to_string(p - 65536); }},
    PortCase{"Letters", [](int) { return std::string("http"); }},
    PortCase{"SpacesOnly", [](int) { return std::string("   "); }},
    PortCase{"SignBeforeHex", [](int p) { return Hex(p, "+$"); }},
    PortCase{"HexPrefixWithoutDigits", [](int) { return std::string("0x"); }},
    PortCase{"Beyond32Bits", [](int p) { return std::to_string(p + 4294967296LL); }},
    PortCase{"Huge", [](int) { return std::string("99999999999999999999"); }}};

TEST(PortText, ADecimalRemotePortRelays)
{
    EchoBackend backend;
    const int local = FreeLoopbackPort();
    Vadro v({"-q", "127.0.0.1", std::to_string(backend.Port()), std::to_string(local)});
    ASSERT_EQ(v.WaitListening(), local) << v.Proc().Stderr();
    EXPECT_EQ(Probe(local), Outcome::Relays);
    EXPECT_EQ(Probe(local), Outcome::Relays);
    EXPECT_EQ(v.Proc().Stderr(), "");
    v.ExpectCleanStop();
}

class RemotePortText : public ::testing::TestWithParam<PortCase> {};

TEST_P(RemotePortText, IsRefusedAndNothingListens)
{
    EchoBackend backend;
    const int local = FreeLoopbackPort();
    const std::string text = GetParam().text(backend.Port());
    Vadro v({"127.0.0.1", text, std::to_string(local)});
    ExpectRefused(v, "PORT", text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemotePortText, ::testing::ValuesIn(NotPortNumbers),
                         [](const ::testing::TestParamInfo<PortCase>& i) { return std::string(i.param.name); });

class LocalPortText : public ::testing::TestWithParam<PortCase> {};

TEST_P(LocalPortText, IsRefusedAndNothingListens)
{
    EchoBackend backend;
    const int free = FreeLoopbackPort();
    const std::string text = GetParam().text(free);
    Vadro v({"127.0.0.1", std::to_string(backend.Port()), text});
    ExpectRefused(v, "LOCAL-PORT", text);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalPortText, ::testing::ValuesIn(NotPortNumbers),
                         [](const ::testing::TestParamInfo<PortCase>& i) { return std::string(i.param.name); });

TEST(LocalPortInUse, BusyBecauseTheRemoteListensThereExitsWithTheMessage)
{
    // Without a local port the remote port is used, here taken by the remote.
    EchoBackend backend;
    Vadro v({"127.0.0.1", std::to_string(backend.Port())});
    EXPECT_EQ(v.Proc().Wait(30000), 1);
    EXPECT_EQ(v.Proc().Stderr(), "vadro: cannot listen on 0.0.0.0 port " + std::to_string(backend.Port()) +
                                     ": Could not bind socket. Address and port are already in use.\n");
}

// ---------------------------------------------------------------- host

struct HostCase {
    const char* name;
    const char* host;
    Outcome outcome;
};

class HostText : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostText, StartsAndRelaysOrClosesEachConnectionAtOnce)
{
    EchoBackend backend;
    const int local = FreeLoopbackPort();
    // After "--" a host that starts with a hyphen is still the host.
    Vadro v({"-q", "--", GetParam().host, std::to_string(backend.Port()), std::to_string(local)});
    if (GetParam().outcome == Outcome::RefusedAtStart) {
        EXPECT_EQ(v.Proc().Wait(30000), 2);
        EXPECT_EQ(v.Proc().Stderr(), "vadro: HOST must be a host name or an IP address, not \"" +
                                         std::string(GetParam().host) +
                                         "\"\nvadro: for the usage run: vadro --help\n");
        EXPECT_EQ(backend.Accepted(), 0);
        return;
    }
    ASSERT_EQ(v.WaitListening(), local) << v.Proc().Stderr();
    EXPECT_EQ(Probe(local), GetParam().outcome);
    EXPECT_EQ(Probe(local), GetParam().outcome);
    EXPECT_EQ(v.Proc().Stderr(), "");
    v.ExpectCleanStop();
}

// Every name here fails inside the resolver library without a query on the
// network (it rejects the name's form first), so nothing leaves loopback.
// Well-formed unknown names are deliberately absent: they would be looked up.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostText,
    ::testing::Values(HostCase{"Localhost", "localhost", Outcome::Relays},
                      HostCase{"LocalhostMixedCase", "LocalHost", Outcome::Relays},
                      HostCase{"DottedWithLeadingSpace", " 127.0.0.1", Outcome::Relays},
                      HostCase{"ShortDotted", "127.1", Outcome::Relays},
                      HostCase{"ByteAbove255", "256.1.1.1", Outcome::ClosesAtOnce},
                      HostCase{"EmptyLabel", "a..b", Outcome::ClosesAtOnce},
                      HostCase{"InnerSpace", "bad host", Outcome::RefusedAtStart},
                      HostCase{"SpaceOnly", " ", Outcome::RefusedAtStart},
                      HostCase{"DottedWithTrailingSpace", "127.0.0.1 ", Outcome::RefusedAtStart},
                      HostCase{"DottedWithPort", "127.0.0.1:80", Outcome::RefusedAtStart},
                      HostCase{"LabelTooLong",
                               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test",
                               Outcome::ClosesAtOnce},
                      HostCase{"LeadingHyphen", "-x", Outcome::ClosesAtOnce}),
    [](const ::testing::TestParamInfo<HostCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- itself

// `vadro 127.0.0.1 P P` (or `vadro 127.0.0.1 P` with nothing on P) maps the
// port onto itself: each accepted connection would connect to the mapper
// again, without end, until the machine runs out of descriptors and
// threads. The mapper must refuse such a connection at once and stay small
// and responsive. The descriptor limit only bounds the damage while the
// mapper does not detect it.
class MappedOntoItself : public ::testing::TestWithParam<const char*> {};

TEST_P(MappedOntoItself, ClosesTheConnectionAtOnceAndStaysSmall)
{
    const int port = FreeLoopbackPort();
    Vadro v({GetParam(), std::to_string(port), std::to_string(port)}, 512);
    ASSERT_EQ(v.WaitListening(), port) << v.Proc().Stderr();
    SleepFor(100);
    const int idleThreads = CountThreads(v.Proc().Pid());
    const int idleFds = CountDescriptors(v.Proc().Pid());

    std::atomic<bool> sampling{true};
    std::atomic<int> peakThreads{idleThreads};
    std::thread sampler([&] {
        while (sampling) {
            int n = CountThreads(v.Proc().Pid());
            if (n > peakThreads)
                peakThreads = n;
            SleepFor(5);
        }
    });
    int fd = ConnectLoopbackBlocking(port, 5000);
    ASSERT_GE(fd, 0);
    bool closed = false;
    std::string got = ReadUntilClosed(fd, 10000, &closed);
    close(fd);
    SleepFor(500);
    sampling = false;
    sampler.join();

    EXPECT_TRUE(closed) << "the connection was not closed";
    EXPECT_EQ(got, "");
    // One peer thread for the refused connection at most; a loop makes one per hop.
    EXPECT_LE(peakThreads.load(), idleThreads + 2) << "the mapping fed on itself";
    EXPECT_EQ(WaitForValue([&] { return CountThreads(v.Proc().Pid()); }, idleThreads, 10000), idleThreads);
    EXPECT_EQ(WaitForValue([&] { return CountDescriptors(v.Proc().Pid()); }, idleFds, 5000), idleFds);
    // Still answering: the next connection is refused the same way.
    EXPECT_EQ(Probe(port), Outcome::ClosesAtOnce);
    v.ExpectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Hosts, MappedOntoItself, ::testing::Values("127.0.0.1", "localhost"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param[0] == 'l' ? "Localhost" : "Loopback");
                         });

} // namespace
