// One operating-system socket with its local and peer addresses, and the
// collection of them that a server keeps as its bindings.
//
// Every socket call goes through TheStack. The handle owns its socket: the
// destructor closes it, and copying (Assign) copies the four address fields,
// never the socket.
//
// Threads: one thread uses a handle, except that another thread may close it
// at any time (that is how a blocked wait is ended) and may read its
// addresses meanwhile. Closing is exactly-once: the closer atomically takes
// the socket, so of two threads closing together only one shuts it down and
// closes it. The address fields have a small lock of their own, and the
// getters return copies. The wake-up of a wait blocked on a socket that
// another thread closes, and keeping the closed number from being reused
// under that wait, are the stack's.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/Collection.h"
#include "platform/WordLock.h"
#include "stack/IdStackConsts.h"

class TIdSocketHandle : public TCollectionItem {
public:
    // Port starts as the DefaultPort of a TIdSocketHandles given here, else 0.
    explicit TIdSocketHandle(TCollection* ACollection);
    // Closes a socket still held; never raises.
    ~TIdSocketHandle() override;

    // Closes any socket held (forgetting the local address), then opens a
    // new one of AFamily. Raises EIdInvalidSocket.
    void OpenSocket(int ASocketType = Id_SOCK_STREAM, int AProtocol = Id_IPPROTO_IP, int AFamily = Id_PF_INET);
    // Puts ANew (of AFamily) in place of AExpected, which it then closes.
    // False, and nothing changed, when the handle no longer holds AExpected
    // (another thread closed it): ANew is then still the caller's. Lets a
    // connect that tries several sockets keep the one a stop must close in
    // the handle.
    bool ReplaceSocket(TIdStackSocketHandle AExpected, TIdStackSocketHandle ANew, int AFamily);
    // The family of the socket held or last held.
    int Family() const { return FFamily.load(); }
    // Shuts the sending side down (unless ShutdownSending already did) and
    // closes; nothing when no socket is held. AResetLocal false keeps IP and
    // Port. Never raises; thread safe.
    virtual void CloseOsSocket(bool AResetLocal);
    // Ends the sending side only: the peer reads the end of data, and this
    // side can still receive. The stack's result (0, or -1 on failure).
    int ShutdownSending();
    // The close that follows resets the connection: no end of data goes
    // first, and bytes not yet sent are dropped. Never raises; thread safe.
    void ResetOnClose();
    // Binds to IP:Port (empty IP: every local address; 0: any port), then
    // reads back what was bound. Raises EIdCouldNotBindSocket when the
    // address and port are in use, EIdSocketError otherwise.
    // AReadBack false leaves IP and Port as they were, for a socket whose
    // connect reads the local end back anyway.
    void BindToLocal(bool AReadBack = true);
    // No look-up: AIP is expected in dotted form.
    void SetRemote(const std::string& AIP, int APort);
    void StartListening(int ABacklog);
    // Takes a pending connection from AListenSocket into this (fresh) handle
    // with the peer's address that the accept gives, and reads the local end
    // back. Raises EIdSocketError.
    void AcceptInto(TIdStackSocketHandle AListenSocket);
    // Connects to RemoteIP:RemotePort. Returns the stack's result (0, or -1
    // on failure, which the caller checks); on success reads both ends back.
    virtual int ConnectToPeer(int AFamily);
    void SetOption(int ALevel, int AOptName, const void* AOptVal, int AOptLen);
    // Raw results: count, 0 when the peer closed, -1 on failure.
    int RecvRaw(void* ABuffer, int ALength, int AFlags);
    int SendRaw(const void* ABuffer, int ALength, int AFlags);
    virtual int RecvDatagram(void* ABuffer, int ALength, int AFlags, std::string& AIP, int& APort);
    // True when something can be read (data, a pending connection, the peer's
    // close). ATimeout in ms, -2 without limit. False on time-out or failure.
    // Raises EIdConnClosedGracefully when no socket is held, also when
    // another thread closed it during an earlier wait.
    bool WaitReadable(int ATimeout);
    void RefreshLocal();
    void RefreshRemote();
    // Forgets the socket without closing it, and the addresses (the local
    // ones only with AResetLocal).
    void ResetState(bool AResetLocal);
    // From a handle of exactly this class: IP, Port, RemoteIP, RemotePort.
    void Assign(const TPersistent* ASource) override;

    TIdStackSocketHandle OsSocket() const { return FOsSocket.load(); }
    bool HasSocket() const { return FHasSocket.load(); }
    std::string IP() const;
    void SetIP(const std::string& AValue);
    int Port() const;
    void SetPort(int AValue);
    std::string RemoteIP() const;
    int RemotePort() const;

private:
    bool WaitOnce(int ATimeout);
    // Every socket the handle holds comes in here, opened or accepted.
    void TakeSocket(TIdStackSocketHandle ASocket);

    std::atomic<TIdStackSocketHandle> FOsSocket{Id_INVALID_SOCKET};
    std::atomic<bool> FHasSocket{false};
    std::atomic<int> FFamily{Id_PF_INET};
    // The close need not end the sending side a second time. Cleared in
    // TakeSocket, not at the close: a shutdown racing a close from
    // another thread may set it late, and the next socket must not see that.
    std::atomic<bool> FSendingShutDown{false};
    // Set by ResetOnClose, cleared as the one above.
    std::atomic<bool> FResetOnClose{false};
    mutable TWordLock FAddressLock; // guards the four fields below
    std::string FIP;
    int FPort = 0;
    std::string FRemoteIP;
    int FRemotePort = 0;
};

// A server's bindings. Changed only while nobody else reads it.
class TIdSocketHandles : public TOwnedCollection {
public:
    explicit TIdSocketHandles(TComponent* AOwner);

    // A new handle whose Port is DefaultPort.
    TIdSocketHandle* Add();
    // Zero-based; raises EListError outside the range.
    TIdSocketHandle* Items(int AIndex) const;

    int DefaultPort() const { return FDefaultPort; }
    // Does not move existing handles.
    void SetDefaultPort(int AValue) { FDefaultPort = AValue; }

private:
    int FDefaultPort = 0;
};
