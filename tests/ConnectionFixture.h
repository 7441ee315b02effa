// Loopback helpers shared by the connection, client and intercept tests:
// a listening handle on 127.0.0.1 with a system-chosen port, a connected
// pair (an accepted connection and a client), and a thread-safe log of
// status texts and events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/IdTCPClient.h"
#include "connection/IdTCPConnection.h"
#include "stack/IdComponent.h"
#include "stack/IdException.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"

// Texts of OnStatus reports and other events, in the order they came, from
// whichever thread.
class TEventLog {
public:
    void Add(const std::string& AEntry)
    {
        std::lock_guard<std::mutex> LLock(FLock);
        FEntries.push_back(AEntry);
    }
    std::vector<std::string> Entries() const
    {
        std::lock_guard<std::mutex> LLock(FLock);
        return FEntries;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> LLock(FLock);
        FEntries.clear();
    }
    int Count(const std::string& AEntry) const
    {
        std::lock_guard<std::mutex> LLock(FLock);
        int LCount = 0;
        for (const std::string& LEntry : FEntries) {
            LCount += LEntry == AEntry ? 1 : 0;
        }
        return LCount;
    }
    // Logs every status text of AComponent and, for a connection, its
    // OnDisconnected as "OnDisconnected".
    void Watch(TIdComponent& AComponent)
    {
        AComponent.OnStatus = [this](TComponent*, TIdStatus, const std::string& AText) { Add(AText); };
        if (auto* LConnection = dynamic_cast<TIdTCPConnection*>(&AComponent)) {
            LConnection->OnDisconnected = [this](TComponent*) { Add("OnDisconnected"); };
        }
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FEntries;
};

// A listening socket on 127.0.0.1, port chosen by the system. Needs a live
// TIdComponent (for TheStack) for as long as it exists.
class TLoopbackListener {
public:
    explicit TLoopbackListener(int ABacklog = 5, const std::string& AAddress = "127.0.0.1")
    {
        FHandle.OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP, TIdStack::FamilyOfText(AAddress));
        FHandle.SetIP(AAddress);
        FHandle.SetPort(0);
        FHandle.BindToLocal();
        FHandle.StartListening(ABacklog);
    }
    int Port() const { return FHandle.Port(); }
    // Takes one pending connection into AConnection's handle.
    void AcceptInto(TIdTCPConnection& AConnection)
    {
        ASSERT_TRUE(FHandle.WaitReadable(10000)) << "no connection to accept";
        AConnection.SocketBinding()->AcceptInto(FHandle.OsSocket());
    }
    TIdSocketHandle& Handle() { return FHandle; }

private:
    TIdSocketHandle FHandle{nullptr};
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int UnusedLoopbackPort()
{
    TIdSocketHandle LHandle(nullptr);
    LHandle.OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    LHandle.SetIP("127.0.0.1");
    LHandle.SetPort(0);
    LHandle.BindToLocal();
    const int LPort = LHandle.Port();
    LHandle.CloseOsSocket(true);
    return LPort;
}

// True when something listens on 127.0.0.1:APort. The probe binds with
// address reuse, as the tool's own sockets do, so connections left in
// TIME_WAIT do not count; a listening socket does.
inline bool ListeningOnLoopback(int APort)
{
    TIdSocketHandle LProbe(nullptr);
    LProbe.OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    const int32_t LReuse = 1;
    LProbe.SetOption(Id_SOL_SOCKET, Id_SO_REUSEADDR, &LReuse, sizeof(LReuse));
    LProbe.SetIP("127.0.0.1");
    LProbe.SetPort(APort);
    try {
        LProbe.BindToLocal();
    } catch (const EIdCouldNotBindSocket&) {
        return true;
    }
    return false;
}

// Client connected to an accepted connection over loopback. Server is the
// accepted side, Client the outgoing one; both are plain connections from
// then on.
class TConnectedPair {
public:
    TConnectedPair()
    {
        Client->SetHost("127.0.0.1");
        Client->SetPort(Listener->Port());
        Client->OpenConnection();
        Listener->AcceptInto(*Server);
    }
    ~TConnectedPair()
    {
        // The handle needs TheStack, which the connections keep alive.
        Listener.reset();
    }

    std::unique_ptr<TIdTCPClient> Client = std::make_unique<TIdTCPClient>();
    std::unique_ptr<TIdTCPConnection> Server = std::make_unique<TIdTCPConnection>();
    std::unique_ptr<TLoopbackListener> Listener = std::make_unique<TLoopbackListener>();
};

// Reads from AConnection until ACount bytes are buffered, the connection is
// closed, or nothing came for a few seconds; returns what is buffered.
inline std::string ReadAtLeast(TIdTCPConnection& AConnection, int ACount)
{
    int LIdle = 0;
    while (AConnection.InBufferSize() < ACount && AConnection.IsConnected() && LIdle < 3) {
        LIdle = AConnection.FillInputBuffer(false, 2000) == 0 ? LIdle + 1 : 0;
    }
    return AConnection.TakeFromInBuffer(AConnection.InBufferSize());
}

// Every byte value, then a run of zeros and high bytes, ACopies times.
inline std::string AllByteValues(int ACopies = 1)
{
    std::string LText;
    for (int LCopy = 0; LCopy < ACopies; ++LCopy) {
        for (int LValue = 0; LValue < 256; ++LValue) {
            LText.push_back(static_cast<char>(LValue));
        }
        LText.append(3, '\0');
        LText.append(3, '\xFF');
    }
    return LText;
}
