// Blocking, buffered TCP connection: both ends of every relayed connection.
//
// Owns one socket handle and an input buffer. FillInputBuffer reads what the
// socket has into the buffer, DrainInputBuffer hands it out, PutText/PutBytes
// write with a loop that tolerates partial sends. A receive or send of 0
// bytes means the peer has closed; the connection then tears itself down with
// the statuses "Disconnecting from <peer>." and "Not connected." and fires
// OnDisconnected.
//
// Threads: one owning thread drives the connection. The one exception is
// TearDownSocket (and CloseConnection), which another thread may call at any
// time, also while the owner is blocked in a wait or receive on the socket:
// the close wakes the owner, and the teardown is claimed atomically per
// socket, so the statuses and OnDisconnected happen exactly once, on the
// thread that closed.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "connection/IdBuffer.h"
#include "stack/IdComponent.h"
#include "stack/IdSocketHandle.h"

class TIdConnectionIntercept;
struct TIdPipe;

class TIdTCPConnection : public TIdComponent {
public:
    explicit TIdTCPConnection(TComponent* AOwner = nullptr);
    // An open socket is closed silently: no status, no event, no hook.
    ~TIdTCPConnection() override;

    // Fires OnDisconnected with the connection as Sender.
    virtual void NotifyDisconnected();
    // The handle forgets its socket and addresses without closing anything;
    // the buffer is emptied. Only while no socket is held.
    virtual void ClearConnectionState();
    // Tears down a connection whose peer has closed; with ARaiseIfClosed
    // raises EIdConnClosedGracefully when closed (unless AIgnoreBuffer is
    // false and bytes are still buffered).
    virtual void EnsureStillConnected(bool ARaiseIfClosed, bool AIgnoreBuffer);
    // True while the socket is open and the peer has not been seen to close.
    virtual bool IsConnected();
    virtual void CloseConnection();
    // As CloseConnection, but the peer gets a reset, not an end of data
    // (bytes not yet sent are dropped): for a connection whose counterpart
    // failed. Thread safe as TearDownSocket.
    void AbortConnection();
    // The close itself; harmless when closed. Thread safe (see above).
    virtual void TearDownSocket();
    // Exactly AByteCount bytes from the front of the buffer, removed from it.
    virtual std::string TakeFromInBuffer(int AByteCount);
    // One wait (ATimeout ms, -2 without limit) and at most one receive of
    // RecvBufferSize bytes, appended to the buffer. Returns the count, 0 when
    // nothing came.
    virtual int FillInputBuffer(bool ARaiseIfClosed, int ATimeout);
    virtual void DropFromInBuffer(int AByteCount);
    // All of AText reaches the socket, or an exception is raised. Empty text
    // does nothing at all.
    virtual void PutText(const std::string& AText);
    void PutBytes(const void* ABuffer, int AByteCount);
    // Everything buffered after one wait-and-receive; empty when not connected.
    std::string DrainInputBuffer();
    int InBufferSize() const { return FInBuffer.Size(); }

    // For a relay that never blocks, with the socket in non-blocking mode
    // (SetNonBlocking). One receive of at most ALength bytes straight into
    // ABuffer, with the hooks and the filter of FillInputBuffer; nothing is
    // buffered here. Gives the count; 0 when the peer has shut down its
    // sending half (the connection stays open: this side may still send);
    // -1 when nothing is there yet. Raises EIdSocketError on a failure.
    int ReceiveAvailable(char* ABuffer, int ALength);
    // One send of as much of ABuffer as the socket takes now; 0 when it
    // takes nothing. Hooks see exactly the bytes that went. Raises on a
    // failure.
    int SendAvailable(const char* ABuffer, int ALength);
    // True when bytes may go between this connection and a pipe without
    // passing through user memory: the stack can do it and no hook or
    // filter has to see them.
    bool CanSplice() const;
    // As ReceiveAvailable, into APipe (at most ALength bytes); -1 also when
    // the pipe is full.
    int SpliceIn(const TIdPipe& APipe, int ALength);
    // As SendAvailable, from the first ALength bytes in APipe.
    int SpliceOut(const TIdPipe& APipe, int ALength);
    // True when the next byte to receive is urgent data, which SpliceIn
    // never passes and ReceiveAvailable steps over (dropping it).
    bool AtUrgentMark() const;
    // Raises EIdSocketError on a failure.
    void SetNonBlocking(bool AValue);
    // No more sending: the peer gets its end of data after what was sent.
    // Raises EIdSocketError on a failure.
    void ShutdownSending();
    const TIdBuffer& InBuffer() const { return FInBuffer; }

    TIdSocketHandle* SocketBinding() const { return &FSocketBinding; }
    bool PeerClosed() const { return FPeerClosed.load(); }

    TIdConnectionIntercept* Intercept() const { return FIntercept.load(std::memory_order_acquire); }
    // Registers for the hook's destruction; none also clears InterceptEnabled.
    void SetIntercept(TIdConnectionIntercept* AValue);
    bool InterceptEnabled() const { return FInterceptEnabled.load(std::memory_order_acquire); }
    // True without an Intercept raises EIdInterceptPropIsNil (not while loading).
    void SetInterceptEnabled(bool AValue);
    int RecvBufferSize() const { return FRecvBufferSize; }
    void SetRecvBufferSize(int AValue);
    int SendBufferSize() const { return FSendBufferSize; }
    void SetSendBufferSize(int AValue) { FSendBufferSize = AValue; }

    // Clears the top bit of every received byte; nothing here sets it.
    bool ASCIIFilter = false;
    TEvent<TNotifyEvent> OnDisconnected;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    // The intercept whose hooks are to run now, or none.
    TIdConnectionIntercept* ActiveIntercept() const;
    char* RecvChunk();
    // One receive of at most ALength bytes into ADest: through AIntercept's
    // receive hook when it has one, else from the socket. With an intercept
    // the count is clamped to [Id_SOCKET_ERROR, ALength].
    int ReceiveOnce(TIdConnectionIntercept* AIntercept, char* ADest, int ALength);
    // A non-blocking receive's result: the count; -1 when nothing is there
    // yet; 0 when the receiving side is shut down. Raises on any other
    // failure.
    static int NonBlockingReceiveResult(int ACount);
    // A non-blocking send's result: the count; 0 when the socket takes
    // nothing now. Raises on any other failure.
    static int NonBlockingSendResult(int ACount);
    // PeerClosed := (ACount = 0), after a receive or send.
    void NotePeerClosed(int ACount);

    // In place, not on the heap of its own: one per connection side. Its own
    // state is thread safe, so a const connection hands it out.
    mutable TIdSocketHandle FSocketBinding;
    TIdBuffer FInBuffer;
    // Receives land here only while an intercept is enabled (its hooks are
    // given this memory); otherwise they go straight to the end of FInBuffer.
    // Allocated on first use.
    std::unique_ptr<TIdBuffer> FRecvChunkBuffer;
    int FRecvBufferSize = 0;
    int FSendBufferSize = 0;
    std::atomic<bool> FPeerClosed{false};
    // Claimed by the one thread that tears the current socket down; cleared
    // when the connection is made ready for another socket.
    std::atomic<bool> FTornDown{false};
    std::atomic<TIdConnectionIntercept*> FIntercept{nullptr};
    std::atomic<bool> FInterceptEnabled{false};
};
