// Helpers shared by the server, mapper and stress tests: bounded waits, a
// gate, loopback servers, mappers and clients, and backends (echo, sink,
// scripted) built on the engine's own server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "connection/IdTCPClient.h"
#include "platform/Condition.h"
#include "platform/LightThread.h"
#include "platform/Thread.h"
#include "server/IdMappedPortTCP.h"
#include "server/IdTCPServer.h"
#include "stack/IdException.h"
#include "stack/IdSocketHandle.h"
#include "tests/ConnectionFixture.h"

// Runs a body on a thread of the kind given, started suspended; joined
// when destroyed.
class TBodyThread : public TThread {
public:
    TBodyThread(TThreadKind AKind, std::function<void()> ABody) : TThread(true, AKind), FBody(std::move(ABody)) {}
    ~TBodyThread() override { WaitFor(); }
    std::atomic<bool> Done{false};

protected:
    void Execute() override
    {
        FBody();
        Done.store(true);
    }

private:
    std::function<void()> FBody;
};

// Every kind of thread this platform has, as a test parameter.
inline ::testing::internal::ParamGenerator<TThreadKind> ThreadKinds()
{
    std::vector<TThreadKind> LKinds{TThreadKind::System};
    if (LightThreadsAvailable()) {
        LKinds.push_back(TThreadKind::Light);
    }
    return ::testing::ValuesIn(LKinds);
}

inline std::string ThreadKindName(const ::testing::TestParamInfo<TThreadKind>& AInfo)
{
    return AInfo.param == TThreadKind::Light ? "Light" : "System";
}

// A case's test name, then "Light" for the light kind.
template <class TCase, class TName>
auto NamedWithKind(TName AName)
{
    return [AName](const ::testing::TestParamInfo<std::tuple<TCase, TThreadKind>>& AInfo) {
        return std::string(AName(std::get<0>(AInfo.param))) +
               (std::get<1>(AInfo.param) == TThreadKind::Light ? "Light" : "");
    };
}

// TFixture, made from a thread kind, with the kind as the test parameter.
template <class TFixture>
class TKindParam : public TFixture, public ::testing::WithParamInterface<TThreadKind> {
protected:
    TKindParam() : TFixture(GetParam()) {}
};

// TFixture, made from a thread kind, with a case of a table and the kind as
// the test parameter (Combine the table with ThreadKinds()).
template <class TFixture, class TCase>
class TCaseKindParam : public TFixture, public ::testing::WithParamInterface<std::tuple<TCase, TThreadKind>> {
    using TParam = ::testing::WithParamInterface<std::tuple<TCase, TThreadKind>>;

protected:
    TCaseKindParam() : TFixture(std::get<1>(TParam::GetParam())) {}
    static const TCase& Case() { return std::get<0>(TParam::GetParam()); }
    static TThreadKind Kind() { return std::get<1>(TParam::GetParam()); }
};

// Makes what threads of AKind keep for the life of the process (the light
// threads' schedulers), before a test counts threads or descriptors.
inline void WarmUpKind(TThreadKind AKind)
{
    if (AKind == TThreadKind::Light) {
        LightStart([] {}, TThread::StackSize());
    }
}

// How long a stop waits for the connections' threads, as the window has it.
// A stop that works returns at once; a shorter wait would only turn a stuck
// thread into a quietly abandoned one.
inline constexpr int StopWaitMs = 30000;

// Polls APredicate until it holds or AMilliseconds pass; true when it held.
inline bool WaitUntil(const std::function<bool()>& APredicate, int AMilliseconds = 10000)
{
    const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    while (!APredicate()) {
        if (std::chrono::steady_clock::now() > LEnd) {
            return APredicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Closed until the test opens it; a thread can wait there, bounded.
class TGate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> G(FLock);
        FOpen = true;
        FSignal.notify_all();
    }
    // True when it was opened within AMilliseconds.
    bool Wait(int AMilliseconds = 10000)
    {
        std::unique_lock<std::mutex> L(FLock);
        return FSignal.wait_until(L, std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds),
                                  [this] { return FOpen; });
    }

private:
    std::mutex FLock;
    // Parks a light thread (a peer or accepting thread held by a test).
    TCondition FSignal;
    bool FOpen = false;
};

// 64-bit FNV-1a over the bytes, for comparing large transfers.
inline uint64_t Fnv1a(const std::string& AData, uint64_t AHash = 1469598103934665603ULL)
{
    for (unsigned char LByte : AData) {
        AHash ^= LByte;
        AHash *= 1099511628211ULL;
    }
    return AHash;
}

// Binds AServer to 127.0.0.1 on a port the system picks.
inline void BindLoopback(TIdTCPServer& AServer)
{
    TIdSocketHandle* LBinding = AServer.Bindings()->Add();
    LBinding->SetIP("127.0.0.1");
    LBinding->SetPort(0);
}

inline int ListeningPort(TIdTCPServer& AServer)
{
    return AServer.Bindings()->Items(0)->Port();
}

// An inactive mapper bound to 127.0.0.1 (port chosen at activation) that
// maps onto AHost:APort.
inline std::unique_ptr<TIdMappedPortTCP> MakeLoopbackMapper(const std::string& AHost, int APort,
                                                            int ATerminateWaitTime)
{
    auto LMapper = std::make_unique<TIdMappedPortTCP>(nullptr);
    BindLoopback(*LMapper);
    LMapper->SetMappedHost(AHost);
    LMapper->SetMappedPort(APort);
    LMapper->SetTerminateWaitTime(ATerminateWaitTime);
    return LMapper;
}

inline std::unique_ptr<TIdTCPClient> ConnectTo(int APort)
{
    auto LClient = std::make_unique<TIdTCPClient>();
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(APort);
    LClient->OpenConnection();
    return LClient;
}

// Reads until ACount bytes came, the connection closed, or AMilliseconds
// passed without the count; returns everything read.
inline std::string ReadUpTo(TIdTCPConnection& AConnection, std::size_t ACount, int AMilliseconds = 10000)
{
    std::string LResult;
    const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    while (LResult.size() < ACount && std::chrono::steady_clock::now() < LEnd) {
        if (!AConnection.IsConnected()) {
            break;
        }
        AConnection.FillInputBuffer(false, 200);
        LResult += AConnection.TakeFromInBuffer(AConnection.InBufferSize());
    }
    return LResult;
}

// Reads until the peer closes (or AMilliseconds pass); true when it closed.
inline bool ReadUntilClosed(TIdTCPConnection& AConnection, std::string& AData, int AMilliseconds = 10000)
{
    const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMilliseconds);
    while (std::chrono::steady_clock::now() < LEnd) {
        if (!AConnection.IsConnected()) {
            return true;
        }
        AConnection.FillInputBuffer(false, 200);
        AData += AConnection.TakeFromInBuffer(AConnection.InBufferSize());
    }
    return !AConnection.IsConnected();
}

// A client from ASource to 127.0.0.1:APort; raises when the connect fails.
inline std::unique_ptr<TIdTCPClient> ConnectFrom(const std::string& ASource, int APort)
{
    auto LClient = std::make_unique<TIdTCPClient>();
    LClient->BoundIP = ASource;
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(APort);
    LClient->OpenConnection();
    return LClient;
}

// A client that AConnect opens from a source the server does not allow is
// refused: the connect is refused or reset, or the connection is closed (or
// reset) before a single byte comes. Any other failure, such as a bind of
// the source address that failed, is a failure of the test, not a refusal.
inline void ExpectRefused(const std::function<std::unique_ptr<TIdTCPClient>()>& AConnect)
{
    auto Refusal = [](int ACode) {
        return ACode == Id_WSAECONNREFUSED || ACode == Id_WSAECONNRESET || ACode == Id_WSAECONNABORTED ||
               ACode == Id_WSAESHUTDOWN;
    };
    std::unique_ptr<TIdTCPClient> LClient;
    try {
        LClient = AConnect();
    } catch (const EIdSocketError& E) {
        EXPECT_TRUE(E.SocketErrorCode() == Id_WSAECONNREFUSED || E.SocketErrorCode() == Id_WSAECONNRESET)
            << "the connect failed for another reason: " << E.what();
        return;
    } catch (const EIdException& E) {
        ADD_FAILURE() << "the connect failed for another reason: " << E.what();
        return;
    }
    std::string LData;
    try {
        LClient->PutText("hello");
        EXPECT_TRUE(ReadUntilClosed(*LClient, LData)) << "the connection stayed open";
    } catch (const EIdConnClosedGracefully&) {
        // Closed under the send.
    } catch (const EIdSocketError& E) {
        // Reset rather than closed: the client had sent data.
        EXPECT_TRUE(Refusal(E.SocketErrorCode())) << "failed for another reason: " << E.what();
    }
    EXPECT_EQ(LData, "");
}

// A backend built on the engine's server: echo, sink or a scripted reply.
// Everything it received is kept per connection, in the order of accepting.
class TBackend {
public:
    enum TMode { Echo, Sink };

    explicit TBackend(TMode AMode) : FMode(AMode)
    {
        BindLoopback(FServer);
        FServer.SetTerminateWaitTime(StopWaitMs);
        FServer.OnConnect = [this](TIdPeerThread* AThread) {
            std::lock_guard<std::mutex> G(FLock);
            FIds[AThread] = FNextId++;
            FReceived[FIds[AThread]];
            if (OnConnect) {
                OnConnect(AThread);
            }
        };
        FServer.OnExecute = [this](TIdPeerThread* AThread) {
            TIdTCPConnection* LConnection = AThread->PeerConnection();
            const std::string LData = LConnection->DrainInputBuffer();
            if (!LData.empty()) {
                {
                    std::lock_guard<std::mutex> G(FLock);
                    FReceived[FIds[AThread]] += LData;
                }
                if (FMode == Echo) {
                    LConnection->PutText(LData);
                }
            }
        };
        FServer.OnDisconnect = [this](TIdPeerThread*) { ++FDisconnects; };
    }

    void Start()
    {
        FServer.SetActive(true);
    }
    int Port() { return ListeningPort(FServer); }
    TIdTCPServer& Server() { return FServer; }
    int Connections()
    {
        std::lock_guard<std::mutex> G(FLock);
        return FNextId;
    }
    int Disconnects() const { return FDisconnects.load(); }
    std::string Received(int AConnection)
    {
        std::lock_guard<std::mutex> G(FLock);
        return FReceived[AConnection];
    }

    // Runs on the backend connection's thread right after it is accepted.
    std::function<void(TIdPeerThread*)> OnConnect;

private:
    TMode FMode;
    std::mutex FLock;
    std::map<TIdPeerThread*, int> FIds;
    std::map<int, std::string> FReceived;
    int FNextId = 0;
    std::atomic<int> FDisconnects{0};
    // Last, so that it is destroyed first: its threads use the fields above.
    TIdTCPServer FServer;
};
