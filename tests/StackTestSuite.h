// The socket-stack suite, run against every stack the target has: each
// OS-specific test file instantiates it with its own factories.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stack/IdStack.h"

struct TStackFactory {
    std::string Name;
    std::function<TIdStack*()> Make;
    // A closed socket's value never names a later socket (the POSIX stack's
    // handle table); raw Windows socket values may be reused at once.
    bool StaleValuesFail;
    // Windows ends a send blocked on a socket that another thread closes;
    // the emulator the tests run under here does not.
    bool CloseEndsBlockedSend;
};

// A blocking call that a close from another thread must end (StackTest.cpp).
struct TBlockedCall;

inline std::string StackFactoryName(const ::testing::TestParamInfo<TStackFactory>& AInfo)
{
    return AInfo.param.Name;
}

class StackTest : public ::testing::TestWithParam<TStackFactory> {
protected:
    void SetUp() override { Stack.reset(GetParam().Make()); }

    void TearDown() override
    {
        for (TIdStackSocketHandle S : Opened) {
            Stack->SockCloseSocket(S);
        }
        Opened.clear();
        Stack.reset();
    }

    // A stream socket the fixture closes at the end (closing it earlier is
    // fine: a second close just fails).
    TIdStackSocketHandle NewSocket()
    {
        TIdStackSocketHandle S = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP);
        Opened.push_back(S);
        return S;
    }

    int LocalPort(TIdStackSocketHandle S)
    {
        int Family = 0;
        int Port = 0;
        std::string IP;
        Stack->SockGetSockName(S, Family, IP, Port);
        return Port;
    }

    // Listening on 127.0.0.1 and an ephemeral port.
    TIdStackSocketHandle NewListener(int& APort)
    {
        TIdStackSocketHandle L = NewSocket();
        EXPECT_EQ(0, Stack->SockBind(L, Id_PF_INET, "127.0.0.1", 0));
        EXPECT_EQ(0, Stack->SockListen(L, 5));
        APort = LocalPort(L);
        return L;
    }

    // A connected pair over loopback.
    void NewPair(TIdStackSocketHandle& AClient, TIdStackSocketHandle& AServer)
    {
        int Port = 0;
        TIdStackSocketHandle L = NewListener(Port);
        AClient = NewSocket();
        ASSERT_EQ(0, Stack->SockConnect(AClient, Id_PF_INET, "127.0.0.1", Port));
        std::string IP;
        int PeerPort = 0;
        AServer = Stack->SockAccept(L, IP, PeerPort);
        ASSERT_NE(Id_INVALID_SOCKET, AServer);
        Opened.push_back(AServer);
        Stack->SockCloseSocket(L);
    }

    void SendAll(TIdStackSocketHandle S, const std::string& AData)
    {
        size_t Done = 0;
        while (Done < AData.size()) {
            int N = Stack->SockSend(S, AData.data() + Done, static_cast<int>(AData.size() - Done), 0);
            ASSERT_GT(N, 0) << "error " << Stack->SockGetLastError();
            Done += static_cast<size_t>(N);
        }
    }

    std::string ReceiveExactly(TIdStackSocketHandle S, size_t ACount)
    {
        std::string Result;
        char Buffer[4096];
        while (Result.size() < ACount) {
            TIdSocketList Read{S};
            // Bounded: a missing byte fails the test instead of hanging it.
            if (Stack->SockSelect(&Read, nullptr, nullptr, 10000) != 1) {
                ADD_FAILURE() << "no data within 10 s";
                break;
            }
            int Want = static_cast<int>(std::min(sizeof(Buffer), ACount - Result.size()));
            int N = Stack->SockRecv(S, Buffer, Want, 0);
            if (N <= 0) {
                ADD_FAILURE() << "receive gave " << N << ", error " << Stack->SockGetLastError();
                break;
            }
            Result.append(Buffer, static_cast<size_t>(N));
        }
        return Result;
    }

    // Five rounds of: ACase blocks on a fresh socket, another thread closes
    // that socket, the call ends with an error.
    void ExpectCloseEndsBlockedCall(const TBlockedCall& ACase);

    std::unique_ptr<TIdStack> Stack;
    std::vector<TIdStackSocketHandle> Opened;
};

// The same suite's IPv6 cases; skipped, with the stack's name, where no IPv6
// socket can be made.
class StackTestIPv6 : public StackTest {
protected:
    // A connected pair over ::1.
    void NewPair6(TIdStackSocketHandle& AClient, TIdStackSocketHandle& AServer)
    {
        TIdStackSocketHandle L = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP, Id_PF_INET6);
        Opened.push_back(L);
        ASSERT_EQ(0, Stack->SockBind(L, Id_PF_INET6, "::1", 0));
        ASSERT_EQ(0, Stack->SockListen(L, 5));
        int Family = 0;
        std::string IP;
        int Port = 0;
        Stack->SockGetSockName(L, Family, IP, Port);
        EXPECT_EQ(Id_PF_INET6, Family);
        EXPECT_EQ("::1", IP);
        AClient = Stack->NewSocketChecked(Id_SOCK_STREAM, Id_IPPROTO_IP, Id_PF_INET6);
        Opened.push_back(AClient);
        ASSERT_EQ(0, Stack->SockConnect(AClient, Id_PF_INET6, "[0:0::1]", Port)) << Stack->SockGetLastError();
        std::string PeerIP;
        int PeerPort = 0;
        AServer = Stack->SockAccept(L, PeerIP, PeerPort);
        ASSERT_NE(Id_INVALID_SOCKET, AServer);
        Opened.push_back(AServer);
        EXPECT_EQ("::1", PeerIP);
        EXPECT_EQ(LocalPort(AClient), PeerPort);
        Stack->SockGetPeerName(AClient, Family, IP, Port);
        EXPECT_EQ("::1", IP);
    }
    void SetUp() override
    {
        StackTest::SetUp();
        if (!Stack->SockHasIPv6()) {
            GTEST_SKIP() << GetParam().Name << ": no IPv6 socket can be made here";
        }
    }
};
