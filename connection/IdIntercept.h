// Hooks that watch or take over one connection's traffic.
//
// TIdConnectionIntercept is attached to one connection (its Intercept, with
// InterceptEnabled set). The connection tells it when its socket is attached
// and torn down, after every receive and send, and, when HandlesReceive or
// HandlesSend is on, lets it do the receives or sends itself. The base class
// records the socket and fires OnConnect; everything else is for a derived
// hook. Hooks run on the thread of the connection operation that calls them;
// DetachSocket may also come from the thread that stops a server, at the same
// time as from the connection's own thread, so AttachedSocket is atomic.
//
// TIdServerIntercept makes one connection hook for every connection that a
// server accepts (on the server's accepting thread).
#pragma once

#include <atomic>

#include "stack/IdBaseComponent.h"

class TIdSocketHandle;

class TIdConnectionIntercept : public TIdBaseComponent {
public:
    explicit TIdConnectionIntercept(TComponent* AOwner = nullptr);

    // Records ASocket, then fires OnConnect with the intercept as Sender.
    virtual void AttachSocket(TIdSocketHandle* ASocket);
    // ABuffer holds the ACount bytes just received (also 0); they were already
    // copied into the connection's buffer, so changing them changes nothing.
    virtual void AfterReceive(void* ABuffer, int ACount);
    // The bytes that one pass offered to the send, whatever was sent of them.
    virtual void AfterSend(const void* ABuffer, int ACount);
    virtual void DetachSocket();
    // In place of the socket receive: bytes written at ABuffer (at most
    // ALength), 0 for a peer that has closed, or -1 with the stack's last
    // error set. The base receives nothing.
    virtual int ReceiveInto(void* ABuffer, int ALength);
    // In place of the socket send, with the same result convention.
    virtual int SendFrom(const void* ABuffer, int ALength);

    TIdSocketHandle* AttachedSocket() const { return FAttachedSocket.load(std::memory_order_acquire); }
    bool HandlesReceive() const { return FHandlesReceive; }
    bool HandlesSend() const { return FHandlesSend; }

    TNotifyEvent OnConnect;

protected:
    // Only a derived hook turns these on; the base never does.
    bool FHandlesReceive = false;
    bool FHandlesSend = false;

private:
    std::atomic<TIdSocketHandle*> FAttachedSocket{nullptr};
};

class TIdServerIntercept : public TIdBaseComponent {
public:
    explicit TIdServerIntercept(TComponent* AOwner = nullptr);

    // Set-up hook of a concrete factory; the server does not call it.
    virtual void Init() = 0;
    // The hook for one accepted connection whose socket handle is ASocket.
    // The server does not attach it; a factory that wants that does so itself.
    virtual TIdConnectionIntercept* MakeConnectionIntercept(TIdSocketHandle* ASocket) = 0;
};
