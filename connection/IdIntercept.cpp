/*
 * Base hook behaviour: attaching publishes the socket and then notifies, detaching clears it
 * without an event, and the traffic hooks do nothing.
 */
#include "connection/IdIntercept.h"

TIdConnectionIntercept::TIdConnectionIntercept(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

void TIdConnectionIntercept::AttachSocket(TIdSocketHandle* ASocket)
{
    // Stored before the event, so an OnConnect handler already sees the socket through
    // AttachedSocket.
    FAttachedSocket.store(ASocket, std::memory_order_release);
    if (OnConnect) {
        OnConnect(this);
    }
}

void TIdConnectionIntercept::AfterReceive(void* /*ABuffer*/, int /*ACount*/) {}

void TIdConnectionIntercept::AfterSend(const void* /*ABuffer*/, int /*ACount*/) {}

void TIdConnectionIntercept::DetachSocket()
{
    FAttachedSocket.store(nullptr, std::memory_order_release);
}

int TIdConnectionIntercept::ReceiveInto(void* /*ABuffer*/, int /*ALength*/)
{
    // Zero means a closed peer, so a hook that turns on FHandlesReceive must override this.
    return 0;
}

int TIdConnectionIntercept::SendFrom(const void* /*ABuffer*/, int /*ALength*/)
{
    return 0;
}

TIdServerIntercept::TIdServerIntercept(TComponent* AOwner) : TIdBaseComponent(AOwner) {}
