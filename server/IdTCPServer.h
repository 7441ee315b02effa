// Multi-threaded TCP server: listens on its Bindings, accepts on one thread of
// its own (TIdListenerThread) and serves every accepted connection
// (TIdTCPServerConnection) on a peer thread (TIdPeerThread) that its thread
// manager supplies. HandleConnect, HandleExecute and HandleDisconnect decide
// what is done for a connection; by default they fire OnConnect, OnExecute
// and OnDisconnect, always on the connection's peer thread.
//
// Threads:
// - Active, Bindings, AllowedSources, DefaultPort, ThreadMgr, ThreadKind,
//   Intercept, TerminateWaitTime and the events are set by one controlling
//   thread (the window's), Bindings, AllowedSources and ThreadKind only while
//   inactive, the events before activation.
// - The peer threads are of the kind the thread manager makes (ThreadKind
//   for the manager the server makes for itself), and so is the accepting
//   thread: a light one hands a connection to a light peer without waking a
//   system thread.
// - Deactivation stops accepting, closes every served connection and waits
//   at most TerminateWaitTime for the peer threads; threads still running
//   after that are abandoned but stay safe: they reach the server only
//   through a shared link that the server cuts when it is destroyed (and
//   whose cut waits for calls in progress), and reach the thread manager only
//   under a lock that deactivation takes before it frees its own manager.
// - A subclass that overrides the Handle operations calls ShutdownServer()
//   first in its destructor, so that no peer thread calls into a half
//   destroyed object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/IdTCPConnection.h"
#include "platform/Condition.h"
#include "platform/CriticalSection.h"
#include "platform/ThreadList.h"
#include "server/IdThread.h"
#include "server/IdSourceFilter.h"
#include "server/IdThreadMgr.h"
#include "stack/IdComponent.h"
#include "stack/IdStackConsts.h"

class TIdServerIntercept;
class TIdSocketHandles;
class TIdTCPServer;
class TIdPeerThread;

using TIdServerThreadEvent = std::function<void(TIdPeerThread* AThread)>;

// A local address and port that a server listens on; IP "0.0.0.0" (or
// empty) is every local address.
struct TIdEndpoint {
    std::string IP;
    int Port = 0;
};

// An accepted connection. Owned (as a component) by the server that accepted
// it, freed by its peer thread.
class TIdTCPServerConnection : public TIdTCPConnection {
public:
    explicit TIdTCPServerConnection(TComponent* AOwner);
    // The owner as a server; none for a connection the server let go of when
    // it was destroyed. Raises EInvalidCast for an owner of another class.
    TIdTCPServer* Server() const;
    // Its place among the connections its server handed to peer threads,
    // from 1; 0 before that. Set before the peer thread starts.
    uint64_t AcceptOrder() const { return FAcceptOrder; }

private:
    friend class TIdTCPServer;
    uint64_t FAcceptOrder = 0;
};

// What a peer thread holds of its server. It outlives the server: when the
// server is destroyed it cuts the link (after waiting for the calls that are
// running), and late calls then find no server.
class TIdServerLink {
public:
    explicit TIdServerLink(TIdTCPServer* AServer) : FServer(AServer) {}

    // Runs AFn(server) while the server is alive and cannot go; false (and
    // AFn not run) when it is gone. A call that comes while the link is
    // being cut returns only once the cut is done.
    template <class F>
    bool Call(F&& AFn)
    {
        TIdTCPServer* LServer = Enter();
        if (!LServer) {
            return false;
        }
        struct TLeave {
            TIdServerLink* Link;
            ~TLeave() { Link->Leave(); }
        } LLeave{this};
        AFn(LServer);
        return true;
    }

    // No new call gets through; waits for the running ones, then runs
    // AWhileCut. Late callers wait for all of it: what AWhileCut lets go of
    // (the connections the server still owns) is theirs only after it.
    void Cut(const std::function<void()>& AWhileCut);

private:
    TIdTCPServer* Enter();
    void Leave();

    std::mutex FLock;
    TCondition FIdle;
    TCondition FCut;
    TIdTCPServer* FServer;
    int FCalls = 0;
    bool FCutting = false;
};

class TIdListenerThread : public TIdThread {
public:
    // Created suspended, so it is stopped until StartThread.
    explicit TIdListenerThread(TIdTCPServer* AServer);
    ~TIdListenerThread() override;

    int AcceptWait = 1000;
    TIdTCPServer* ListenServer() const { return FListenServer; }

protected:
    void RunOnce() override;
    void AfterLoop() override;

private:
    // Takes the connection from one ready listening socket and hands it to a
    // peer thread.
    void AcceptOne(TIdStackSocketHandle AListening);

    TIdSocketList FReadySockets;
    TIdTCPServer* FListenServer;
};

class TIdPeerThread : public TIdThread {
public:
    explicit TIdPeerThread(bool ACreateSuspended = true);
    // Frees a connection that no body ever took over (a thread never started).
    ~TIdPeerThread() override;

    // Read by the server's stop path under the PeerThreads lock.
    TIdTCPServerConnection* PeerConnection() const { return FPeerConnection; }

protected:
    void BeforeLoop() override;
    void RunOnce() override;
    void AfterLoop() override;

private:
    friend class TIdTCPServer;

    TIdTCPServerConnection* FPeerConnection = nullptr;
    std::shared_ptr<TIdServerLink> FLink;
};

class TIdTCPServer : public TIdComponent {
public:
    explicit TIdTCPServer(TComponent* AOwner = nullptr);
    ~TIdTCPServer() override;

    bool Active() const { return FActive.load(); }
    // Activates or deactivates; raises (Active unchanged) when a step fails.
    void SetActive(bool AValue);
    TIdSocketHandles* Bindings() const { return FBindings.get(); }
    // Copies ABindings' items into the server's own collection.
    void SetBindings(const TIdSocketHandles* ABindings);
    int DefaultPort() const;
    // Only bindings added later take it.
    void SetDefaultPort(int AValue);
    // The sources that may connect; empty (the default) accepts every one.
    // A connection from another source is closed right after it is
    // accepted: no peer thread, no event. Set only while inactive.
    const TIdSourceFilter& AllowedSources() const { return FAllowedSources; }
    void SetAllowedSources(const TIdSourceFilter& AValue) { FAllowedSources = AValue; }
    TIdServerIntercept* Intercept() const;
    void SetIntercept(TIdServerIntercept* AValue);
    TIdThreadMgr* ThreadMgr() const;
    void SetThreadMgr(TIdThreadMgr* AValue);
    // The kind of the peer threads when no ThreadMgr is given: activation
    // hands it to the manager it makes. A manager that was given keeps its
    // own kind. System threads by default. Raises (the kind unchanged)
    // EThread for light threads where the platform has none, and
    // EIdException for a change while active.
    TThreadKind ThreadKind() const { return FThreadKind.load(); }
    void SetThreadKind(TThreadKind AValue);
    int TerminateWaitTime() const { return FTerminateWaitTime.load(); }
    void SetTerminateWaitTime(int AValue) { FTerminateWaitTime.store(AValue); }
    // The peer threads serving a connection now.
    TThreadList<TIdPeerThread*>& PeerThreads() { return *FPeerThreads; }

    // Runs on each connection's peer thread.
    virtual void HandleConnect(TIdPeerThread* AThread);
    virtual void HandleDisconnect(TIdPeerThread* AThread);
    // False when there is nothing to execute.
    virtual bool HandleExecute(TIdPeerThread* AThread);

    // Longest wait of one accepting pass, in milliseconds.
    int AcceptWait = 1000;
    // Makes the peer threads; handed to the thread manager at activation.
    TIdThreadClass PeerThreadClass;
    TIdServerThreadEvent OnExecute;
    TIdServerThreadEvent OnConnect;
    TIdServerThreadEvent OnDisconnect;
    // On the accepting thread, for a connection that AllowedSources refuses,
    // just before it is closed: the source's address and port.
    std::function<void(const std::string& AIP, int APort)> OnSourceRefused;

protected:
    virtual void ApplyActive(bool AValue);
    // Closes every served connection and waits for the peer threads, at
    // most TerminateWaitTime.
    void StopAllPeers();
    // Called under the PeerThreads lock for every registered peer when the
    // server stops them, and again on every poll while they are still
    // registered: a subclass wakes here what the closing of the accepted
    // connection does not (a send on another socket, a connect). Must not
    // block.
    virtual void WakePeer(TIdPeerThread* AThread);
    void Loaded() override;
    void Notification(TComponent* AComponent, TOperation AOperation) override;
    // Deactivates, stops the peers and cuts the link, once. The most derived
    // destructor calls it first.
    void ShutdownServer();

    using TEndpoint = TIdEndpoint;
    // Where the bindings listen now: empty while inactive and after the
    // accepting thread ended on an error. Any thread; a copy taken under the
    // server's lock, so it never reads the bindings themselves, which the
    // controlling thread may change while an abandoned peer thread runs.
    std::vector<TEndpoint> ListeningEndpoints() const;
    // The connections handed to peer threads so far: the next one is
    // numbered one more.
    uint64_t HandedOver() const;

private:
    friend class TIdListenerThread;
    friend class TIdPeerThread;

    void Activate();
    void Deactivate();
    void CloseBindings(bool AResetLocal);
    // Frees the thread manager that activation made, if it made one.
    void FreeOwnedThreadMgr();
    // Registers and starts a peer thread for AConnection, or frees it when
    // the server no longer accepts. Accepting thread.
    void HandOver(TIdTCPServerConnection* AConnection);
    // The peer thread's return to the manager; false when there is none.
    bool ReturnPeerThread(TIdPeerThread* AThread);
    // The accepting thread ended and closed the bindings, forgetting where
    // they listened.
    void NoteBindingsForgotten();

    std::atomic<bool> FActive{false};
    bool FOwnsThreadMgr = false;
    bool FShutDown = false;
    std::atomic<int> FTerminateWaitTime{5000};
    std::atomic<TThreadKind> FThreadKind{TThreadKind::System};
    std::unique_ptr<TIdSocketHandles> FBindings;
    TIdSourceFilter FAllowedSources;
    TIdListenerThread* FListener = nullptr;
    std::unique_ptr<TThreadList<TIdPeerThread*>> FPeerThreads;
    std::shared_ptr<TIdServerLink> FLink;

    // Guards the references below, the accepting flag, the writes of
    // FListenedAt, and every use of the thread manager by the accepting and
    // peer threads.
    mutable TCriticalSection FRefLock;
    TIdThreadMgr* FThreadMgr = nullptr;
    TIdServerIntercept* FIntercept = nullptr;
    bool FAccepting = false;
    uint64_t FHandedOver = 0;

    // Where each binding listened at the last activation, for a binding whose
    // address the accepting thread forgot when it ended on an error. Written
    // by the controlling thread only.
    std::vector<TEndpoint> FListenedAt;
    std::atomic<bool> FBindingsForgotten{false};
};
