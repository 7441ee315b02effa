// Outgoing TCP connection: a buffered connection that opens itself to
// Host:Port. Belongs to one thread at a time, which opens, reads, writes and
// closes it; OpenConnection blocks that thread during the name look-up and
// the connect, and the status handlers and OnConnected run on it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "connection/IdSocks.h"
#include "connection/IdTCPConnection.h"
#include "stack/IdStackConsts.h"

class TIdTCPClient : public TIdTCPConnection {
public:
    explicit TIdTCPClient(TComponent* AOwner = nullptr);
    ~TIdTCPClient() override;

    // Fires OnConnected with the client as Sender.
    virtual void NotifyConnected();
    // Resolves Host, binds to BoundIP on a port the system picks, connects to
    // Port. A name with several addresses is connected as current clients
    // do: the next address starts ConnectStagger ms after the one before
    // unless that one failed sooner, the families take turns, the first to
    // answer wins and the others are closed. Raises EIdAlreadyConnected while a socket is held; any later
    // failure closes the socket (with the usual disconnect statuses) before
    // the error reaches the caller, and the client can be opened again.
    virtual void OpenConnection();
    // Opens, reads until the peer closes and closes; what came stays in the
    // input buffer (TakeFromInBuffer(InBufferSize())).
    virtual void ConnectAndReadAll();

    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue) { FHost = AValue; }
    int Port() const { return FPort; }
    void SetPort(int AValue) { FPort = AValue; }
    // The client's own record, made when first asked for (most clients never
    // go through a proxy); assigning copies the values into it.
    TSocksInfo* SocksInfo() const;
    void SetSocksInfo(const TSocksInfo* AValue);

    // Local address to bind before connecting; empty binds to any.
    std::string BoundIP;
    // False sets TCP_NODELAY before the connect.
    bool UseNagle = true;
    TEvent<TNotifyEvent> OnConnected;
    // Milliseconds before the next address of a name is tried while the
    // ones before have not answered.
    int ConnectStagger = 250;

protected:
    // On the opening thread, just before the connect goes out (after any
    // look-up), with the socket in the binding. Nothing by default.
    virtual void ConnectStarting() {}

private:
    // A socket of AFamily set up as the binding's would be (bound to BoundIP,
    // options). The caller closes it.
    TIdStackSocketHandle NewAttemptSocket(int AFamily);
    // Connects the binding to the first of AAddresses that answers; raises
    // the last failure when none does.
    void ConnectToFirstThatAnswers(const std::vector<std::string>& AAddresses, int APort);

    std::string FHost;
    int FPort = 0;
    mutable std::atomic<TSocksInfo*> FSocksInfo{nullptr};
};
