// Port mapper: a TCP server that answers every accepted connection with an
// outgoing connection to MappedHost:MappedPort and relays bytes, unchanged
// and in order, both ways until both ways have ended.
//
// Each mapped connection lives on its own peer thread: the outgoing connect
// (HandleConnect), the relay passes (HandleExecute) and the clean-up. Its
// state, TIdMappedPortTCPData, is kept in the thread's UserData and freed
// with the thread, which closes the outgoing socket.
//
// The relay: client-to-remote and remote-to-client are two independent
// directions (TIdRelayDirection) over non-blocking sockets. Each pass waits
// once, without time limit, for what each direction needs (its source
// readable while its buffer has room, its destination writable while bytes
// wait), then receives once and sends once per direction. A source's end of
// data is passed on as a shutdown of the destination's sending half once
// everything before it went; the pair ends when both directions have ended,
// or at once when either side fails or resets. A pair that ends on a
// failure resets the other side too, so that a cut transfer never looks
// complete there; one that ends normally closes both in order.
//
// On Linux a direction whose two ends have no hook or filter moves a stream
// with splice through a pipe borrowed from the mapper's pool while bytes are
// in flight (the pipe is then its bounded buffer), and copies through user
// memory when every pipe is lent. Small messages are copied: one receive and
// one send cost less than two splices and a loan. A direction starts piping
// once a receive brings SpliceFrom bytes, and copies again after a splice
// that brought less than an eighth of that. It switches only while empty, so
// the order holds. Urgent data stops a splice for good, so a receive at the
// urgent mark is a copying one, which steps over the urgent byte.
//
// Both sockets of a pair send small messages at once (no Nagle delay): the
// source's own stack already did any coalescing.
//
// The outgoing connects start in the order their clients were accepted
// (see TIdConnectOrder), then complete in parallel.
//
// Threads: MappedHost and MappedPort may be changed while active (only
// later connections see the change); peer threads copy them under a lock.
// OnBeforeClientConnect, OnConnect and OnDisconnect run on peer threads.
// Stopping closes the accepted connections and also the outgoing ones, so a
// peer thread blocked in a send to a remote that does not read, or in a
// connect, wakes too.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/IdTCPClient.h"
#include "platform/WordLock.h"
#include "server/IdConnectOrder.h"
#include "server/IdPipePool.h"
#include "server/IdTCPServer.h"

using TBeforeClientConnectEvent =
    std::function<void(TComponent* ASender, TIdPeerThread* AThread, TIdTCPClient* AClient)>;

// How a mapped pair ended.
enum class TIdPairEnd {
    Finished,          // both sides ended their sending, everything went
    ClientReset,       // the client's side failed or reset
    RemoteReset,       // the remote side failed or reset
    RemoteUnreachable, // the connect was refused, timed out or found no route
    LookUpFailed,      // the remote host's name could not be looked up
    SelfMapping,       // refused: the target is the mapper's own listening port
    IdleTimeout,       // no byte either way for IdleTimeout; both sides reset
    Stop,              // the mapper stopped
};

// What the mapper tells about one mapped connection.
struct TIdPairReport {
    // Counts the mapper's connections from 1.
    long long Number = 0;
    std::string ClientIP;
    int ClientPort = 0;
    // The remote address that answered; empty before the connect succeeded.
    std::string RemoteIP;
    int RemotePort = 0;
    // Bytes delivered client to remote, and remote to client.
    long long BytesUp = 0;
    long long BytesDown = 0;
    // From the accept to the end (OnPairClosed only).
    std::chrono::steady_clock::duration Duration{};
    TIdPairEnd End = TIdPairEnd::Finished;
};

using TIdPairEvent = std::function<void(const TIdPairReport& AReport)>;

// One direction of a mapped pair: what is read from From waits in a bounded
// buffer (or a pipe from APipes, when given) until To takes it. The buffer
// or pipe is held only while it holds bytes, so an idle pair holds none.
// Peer thread only.
class TIdRelayDirection {
public:
    TIdRelayDirection(TIdTCPConnection* AFrom, TIdTCPConnection* ATo, TIdPipePool* APipes = nullptr)
        : FFrom(AFrom), FTo(ATo), FPipes(APipes), FStreaming(APipes && APipes->SpliceFrom() == 0)
    {
    }
    // A pipe still held goes back to the pool (closed when it holds bytes).
    ~TIdRelayDirection();
    TIdRelayDirection(const TIdRelayDirection&) = delete;
    TIdRelayDirection& operator=(const TIdRelayDirection&) = delete;

    TIdTCPConnection* From() const { return FFrom; }
    TIdTCPConnection* To() const { return FTo; }
    // The source is to be watched: not at its end, and the buffer has room.
    bool WantsReceive() const
    {
        return !FSourceEnded && (FPipe.IsOpen() ? !FPipeFull : (!FBuffer || FEnd < FCapacity));
    }
    // Bytes wait for the destination.
    bool WantsSend() const { return FEnd > FStart || FPiped > 0; }
    // The source's end was passed on; nothing more goes this way.
    bool Ended() const { return FEnded; }
    // Bytes handed to the destination so far.
    long long Moved() const { return FMoved; }
    // A copying buffer is held: only while bytes wait in it.
    bool HoldsBuffer() const { return FBuffer != nullptr; }

    // One receive into the buffer; true when bytes came.
    bool Receive();
    // One send of what waits; an emptied buffer is given back.
    void Send();
    // After the source's end and once everything before it went: shuts the
    // destination's sending half down, so that its peer gets the end too.
    void PassOnTheEnd();
    // The pair is over: the buffer and the pipe go back now, not when the
    // thread is freed (a pipe that holds bytes is closed).
    void LetGo();

private:
    bool ReceiveIntoPipe();
    bool ReceiveIntoBuffer();
    void SendFromPipe();
    void GiveBackPipe();

    TIdTCPConnection* FFrom;
    TIdTCPConnection* FTo;
    TIdPipePool* FPipes;
    TIdPipe FPipe;
    int FPiped = 0; // bytes in FPipe
    // The last splice into the pipe found no room or no bytes; with bytes
    // piped the source waits until some of them went.
    bool FPipeFull = false;
    // The last receive brought a stream's worth (with a pool only): the next
    // burst is piped. Always so when the pool pipes every burst.
    bool FStreaming;
    std::unique_ptr<char[]> FBuffer;
    int FCapacity = 0;
    int FStart = 0; // first byte not yet sent
    int FEnd = 0;   // end of the bytes received
    bool FSourceEnded = false;
    bool FEnded = false;
    long long FMoved = 0;
};

// One mapped connection's state; made once per connection.
class TIdMappedPortTCPData : public TPersistent {
public:
    // APipes, when given, lends the pipes of the zero-copy path.
    explicit TIdMappedPortTCPData(std::shared_ptr<TIdPipePool> APipes = nullptr);
    // Frees SelectList, then OutboundClient (which closes the outgoing
    // socket).
    ~TIdMappedPortTCPData() override;

    // Owned; the outgoing connection.
    TIdTCPClient* OutboundClient = nullptr;
    // Owned; the sockets of every wait, for reading and for writing, reused
    // by each pass.
    TIdSocketList* SelectList = nullptr;
    TIdSocketList* WriteList = nullptr;

    // Peer thread: keeps AClient as OutboundClient.
    void SetOutboundClient(TIdTCPClient* AClient);
    // Peer thread: opens OutboundClient unless a stop came first; a stop
    // during the connect aborts it.
    void ConnectOutbound();
    // Any thread (the server's stop path): closes the outgoing connection,
    // or cuts short the connect in progress.
    void WakeOutbound();
    // Peer thread: one relay pass between AAccepted and OutboundClient. Both
    // are closed when the pair has ended; on a failure of either the caller
    // closes both. With an idle timeout a pass waits at most until it runs
    // out, and a pair that reached it is reset on both sides.
    void RelayPass(TIdTCPConnection* AAccepted);

    // Peer thread, set before the first pass; 0: no idle timeout.
    int IdleTimeoutMs = 0;
    // Peer thread: what OnPairClosed reports; End is filled in as the pair
    // ends.
    TIdPairReport Report;
    std::chrono::steady_clock::time_point Accepted;
    bool EndKnown = false;
    // A stop reached this pair (any thread).
    bool Stopping();
    // Sets Report.End unless an end was noted already.
    void NoteEnd(TIdPairEnd AEnd);
    // After a pass failed: the end is a reset of the side whose call failed
    // (or the stop that closed it).
    void NoteFailure(TIdTCPConnection* AAccepted);
    // Resets both sides, failures ignored: the caller goes on with the error
    // that ended the pair.
    void ResetBothSides(TIdTCPConnection* AAccepted);
    // The pair is over: both directions give back what they hold.
    void LetGo();
    // Bytes moved each way by the passes so far.
    long long BytesUp() const { return FUp ? FUp->Moved() : 0; }
    long long BytesDown() const { return FDown ? FDown->Moved() : 0; }

private:
    enum class TOutboundState { Idle, Connecting, Open };

    TWordLock FWakeLock; // guards the three fields below and OutboundClient
    TOutboundState FState = TOutboundState::Idle;
    bool FStopping = false;
    bool FConnectShutDown = false;
    // Outlives the directions, which may still hold its pipes.
    std::shared_ptr<TIdPipePool> FPipes;
    // Made by the first pass, which also switches both sockets to
    // non-blocking mode.
    std::unique_ptr<TIdRelayDirection> FUp;
    std::unique_ptr<TIdRelayDirection> FDown;
    std::chrono::steady_clock::time_point FLastByte;
    // The side a pass is calling on; set across the calls that may fail.
    TIdTCPConnection* FFailing = nullptr;
};

// True when a connection to ATarget:APort would be accepted by one of the
// endpoints in AListening, so that a mapper listening there would connect to
// itself. An endpoint on every IPv4 address (IP empty or 0.0.0.0) is reached
// through 0.0.0.0, any 127.x.x.x and every IPv4 address in AOwnAddresses
// (the machine's own); one on "::" (both families) also through ::, ::1 and
// the own IPv6 addresses. An endpoint on one address is reached only through
// that address, and through the unspecified address of its family when it
// is 127.0.0.1 or ::1 (a connect to 0.0.0.0 or :: goes to loopback on Linux;
// Windows refuses it). IPv4-mapped IPv6 addresses are IPv4 throughout. Only
// the low 16 bits of the ports count. No look-up, no allocation.
bool ReachesListener(const TIdIPAddress& ATarget, int APort, const std::vector<TIdEndpoint>& AListening,
                     const std::vector<TIdIPAddress>& AOwnAddresses);

class TIdMappedPortTCP : public TIdTCPServer {
public:
    explicit TIdMappedPortTCP(TComponent* AOwner = nullptr);
    ~TIdMappedPortTCP() override;

    std::string MappedHost() const;
    void SetMappedHost(const std::string& AValue);
    int MappedPort() const { return FMappedPort.load(); }
    void SetMappedPort(int AValue) { FMappedPort.store(AValue); }
    // Pipes for the zero-copy path that may be lent at once (each costs two
    // descriptors); 0 copies every byte through user memory. Read at each
    // start. Default 64.
    int SplicePipes() const { return FSplicePipes.load(); }
    void SetSplicePipes(int AValue) { FSplicePipes.store(AValue < 0 ? 0 : AValue); }
    // Bytes one receive must bring before a direction moves its bytes
    // through pipes (capped at the connection's receive buffer); 0 pipes
    // every burst. Read at each start. Default 32 KiB.
    int SpliceFrom() const { return FSpliceFrom.load(); }
    void SetSpliceFrom(int AValue) { FSpliceFrom.store(AValue < 0 ? 0 : AValue); }
    // Pipes made since the mapper was created.
    int PipesMade() const;
    // Of the pool of this start (0 while inactive or copying): pipes lent
    // now, and the borrows that got one so far.
    int PipesLent() const;
    long long PipeLoans() const;
    // Seconds without a byte either way after which a pair is reset on both
    // sides; 0 (the default) never. Read by each new connection.
    int IdleTimeout() const { return FIdleTimeout.load(); }
    void SetIdleTimeout(int ASeconds) { FIdleTimeout.store(ASeconds < 0 ? 0 : ASeconds); }
    // TCP keep-alive on both sockets of every later pair (idle 60 s, probes
    // every 10 s, 6 of them, where the system lets them be set).
    bool KeepAlive() const { return FKeepAlive.load(); }
    void SetKeepAlive(bool AValue) { FKeepAlive.store(AValue); }

    // Makes the outgoing connection (after OnConnect).
    void HandleConnect(TIdPeerThread* AThread) override;
    // One relay pass; always true. A failure of either side closes both.
    bool HandleExecute(TIdPeerThread* AThread) override;
    // Reports the pair's end (before OnDisconnect).
    void HandleDisconnect(TIdPeerThread* AThread) override;

    TBeforeClientConnectEvent OnBeforeClientConnect;
    // Peer threads; set before activation. Accepted comes first for every
    // connection the allow list let through, Connected once the remote
    // answered, Closed exactly once at the end of each accepted one.
    TIdPairEvent OnPairAccepted;
    TIdPairEvent OnPairConnected;
    TIdPairEvent OnPairClosed;

protected:
    void WakePeer(TIdPeerThread* AThread) override;
    // A start first reads the machine's own addresses, once, for the check
    // of each connection's target.
    void ApplyActive(bool AValue) override;

private:
    // True when AHost:APort is one of this server's own listening endpoints,
    // so that every accepted connection would open another one to itself.
    // Checks every text that stands for an address without a look-up; a
    // name that needs one is left to the connect.
    bool PointsAtItself(const std::string& AHost, int APort);

    std::atomic<int> FMappedPort{0};
    std::atomic<int> FSplicePipes{64};
    std::atomic<int> FSpliceFrom{32 * 1024};
    std::atomic<int> FIdleTimeout{0};
    std::atomic<bool> FKeepAlive{false};
    std::atomic<long long> FConnections{0};
    mutable std::mutex FMappedHostLock; // guards the four fields below
    std::string FMappedHost;
    // Written by the controlling thread at each start, read by peer threads
    // (also abandoned ones of an earlier start).
    std::shared_ptr<const std::vector<TIdIPAddress>> FOwnAddresses;
    // Made at each start, let go at the stop; peer threads still running
    // keep theirs.
    std::shared_ptr<TIdPipePool> FPipes;
    // Made at each start; a stop ends its waits.
    std::shared_ptr<TIdConnectOrder> FConnectOrder;
    int FPipesMadeEarlier = 0;
};
