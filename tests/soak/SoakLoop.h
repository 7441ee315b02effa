// The soak tool's traffic: clients that talk through a mapper to a backend
// that lives in this same process, both driven by epoll loops, and a ledger
// that joins what each side saw of every connection.
//
// Wire format, client to backend: a 40-byte header (what the backend must do
// and how long each stream is), then the upward stream. The backend answers
// with the downward stream. Both streams are FillStream bytes, so each side
// checks every byte it receives against what the other side must have sent.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace soak {

// What the backend does with a connection.
enum class RemoteMode : uint16_t {
    Normal = 0,   // reads and checks everything, sends everything
    ResetAt = 1,  // resets the connection after `param` upward bytes
    NoRead = 2,   // never reads after the header; resets after `param` ms
    Halfway = 3,  // closes after sending `param` downward bytes
};

// Who closes first after a complete exchange.
enum class Closer : uint16_t { Client = 0, Backend = 1 };

// What the client does wrong on purpose.
enum class ClientFault : uint8_t {
    None,
    ResetAt,    // resets after `faultParam` upward bytes
    Vanish,     // stops reading and writing, closes after `faultParam` ms
    HalfClose,  // shuts its sending side after the upward stream, reads on
};

enum class Kind : uint8_t { Held, Short, Bulk, Probe };

// One way to the backend: a mapper's local port. Anything that may break
// the connections on that way (a restart, a stop) runs between
// BeginDisruption and EndDisruption. Disruptions of one way may overlap (a
// backend restart during a stop of the mapper), so the state counts both
// those in progress and every begin and end: a connection that started
// while one was in progress, or saw the count of begins and ends change, is
// excused from completing, though never from delivering wrong bytes.
struct Target {
    explicit Target(std::string n) : name(std::move(n)) {}
    std::string name;
    std::atomic<int> port{0};
    // Gives the disruption's number for EndDisruption.
    size_t BeginDisruption();
    void EndDisruption(size_t window);
    uint64_t State() const { return FState.load(); }
    // No disruption in progress at `state`.
    static bool Quiet(uint64_t state) { return (state & kInProgress) == 0; }
    // Begins and ends up to `state`; never decreases.
    static uint64_t Changes(uint64_t state) { return state >> kChangeShift; }
    // When each disruption began and ended (NowMs); one in progress ends at 0.
    std::vector<std::pair<uint64_t, uint64_t>> Windows();

private:
    static constexpr int kChangeShift = 16;
    static constexpr uint64_t kInProgress = (uint64_t{1} << kChangeShift) - 1;
    std::atomic<uint64_t> FState{0};
    std::mutex FWindowLock;
    std::vector<std::pair<uint64_t, uint64_t>> FWindows;
};

struct Plan {
    uint64_t id = 0;
    Target* target = nullptr;
    Kind kind = Kind::Short;
    uint64_t upLen = 0, downLen = 0;
    RemoteMode mode = RemoteMode::Normal;
    uint64_t remoteParam = 0;
    Closer closer = Closer::Client;
    ClientFault fault = ClientFault::None;
    uint64_t faultParam = 0;
    int holdMs = 0;          // pause after half of the upward stream
    int deadlineMs = 30000;  // from the connect; later is a hang
    bool expectRefused = false;  // the mapped remote refuses connections
};

struct ClientSide {
    bool done = false;
    bool mapperRefused = false;  // the connect to the mapper itself failed
    int connectError = 0;        // errno of that failure
    bool corrupt = false;
    bool hung = false;
    bool sawClose = false;       // end of stream or reset from the mapper
    int closeError = 0;          // errno of that reset, 0 for an end of stream
    bool complete = false;       // everything sent and received as planned
    uint64_t sent = 0, received = 0;
    long long mismatchAt = -1;
    uint64_t stateStart = 0, stateEnd = 0;  // Target::State() at the connect and at the end
    uint64_t startMs = 0, endMs = 0;
};

struct BackendSide {
    bool seen = false;
    bool done = false;
    bool badHeader = false;
    bool corrupt = false;
    bool complete = false;       // all upward bytes checked (and the end seen)
    bool sawEnd = false;         // end of stream or reset from the mapper
    uint64_t received = 0, sent = 0;
    long long mismatchAt = -1;
    uint64_t stateEnd = 0;       // of the plan's target, when this side ended
};

struct Entry {
    Plan plan;
    ClientSide client;
    BackendSide backend;
    // A restart or stop on the way happened while either side was open.
    bool Disrupted() const
    {
        uint64_t end = std::max(client.stateEnd, backend.done ? backend.stateEnd : 0);
        return !Target::Quiet(client.stateStart) || Target::Changes(client.stateStart) != Target::Changes(end);
    }
};

// Every connection of a run, by id. Thread safe.
class Ledger {
public:
    void Add(const Plan& p);
    void SetClient(uint64_t id, const ClientSide& c);
    // Returns false for an id that no client announced.
    bool SetBackend(uint64_t id, const BackendSide& b);
    void ForEach(const std::function<void(const Entry&)>& f);
    size_t Size();
    long Strangers() { return FStrangers.load(); }
    void AddStranger() { FStrangers.fetch_add(1); }

private:
    std::mutex FLock;
    std::unordered_map<uint64_t, Entry> FEntries;
    std::atomic<long> FStrangers{0};
};

struct Counters {
    std::atomic<long> active{0}, peakActive{0};
    std::atomic<long> started{0}, finished{0}, served{0};
    std::atomic<long long> bytesVerified{0};
    std::atomic<long> backendOpen{0};
    std::atomic<long> clientOpen{0};
    std::atomic<long> openByKind[4] = {};  // client connections by Kind
    void NoteActive(long delta);
};

class Loop;

// A descriptor owned by one loop.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void OnIo(uint32_t events) = 0;
    virtual void OnTimer(int tag) = 0;
    // The loop is shutting down: release without recording anything new.
    virtual void OnAbandon() {}
    uint64_t key = 0;
    int fd = -1;
    Loop* loop = nullptr;
};

class Loop {
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void Start(const std::string& name);
    // Ends the thread; remaining handlers get OnAbandon and are freed.
    void Stop();
    // Runs `f` on the loop's thread.
    void Post(std::function<void()> f);
    // Runs `f` on the loop's thread and waits for it.
    void Call(std::function<void()> f);

    // Loop thread only.
    void Add(Handler* h, uint32_t events);
    void Modify(Handler* h, uint32_t events);
    // Frees the handler after the current batch; closes its fd unless kept.
    void Remove(Handler* h, bool closeFd = true);
    void After(int ms, Handler* h, int tag);
    void Every(int ms, std::function<bool()> f);  // until f returns false
    size_t HandlerCount() const { return FHandlers.size(); }
    template <class F>
    void ForEachHandler(F f)
    {
        std::vector<Handler*> all;
        for (auto& kv : FHandlers)
            all.push_back(kv.second);
        for (Handler* h : all)
            if (FHandlers.count(h->key))
                f(h);
    }

private:
    void Run();
    void RunPosted();
    int NextTimeout();
    void RunTimers();

    struct Timer {
        uint64_t at;
        uint64_t seq;
        uint64_t key;
        int tag;
        std::function<bool()> every;
        int period;
        bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    int FEpoll = -1;
    int FWake = -1;
    std::thread FThread;
    std::mutex FPostLock;
    std::vector<std::function<void()>> FPosted;
    std::atomic<bool> FStop{false};
    uint64_t FNextKey = 1;
    uint64_t FTimerSeq = 0;
    std::unordered_map<uint64_t, Handler*> FHandlers;
    std::vector<Handler*> FGraveyard;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> FTimers;
};

// The backend: listening sockets of three kinds on loopback.
class Backend {
public:
    enum class Style { Normal, SlowAccept, Refusing };
    Backend(Loop& loop, Ledger& ledger, Counters& counters, uint64_t runSeed);
    // Loop thread or any thread: these post and wait.
    int Open(Style style, int port = 0, int slowAcceptMs = 200);
    // Closes the listener and resets every connection it accepted.
    void Crash(int port);
    void Reopen(int port);
    void CloseAll();

private:
    friend class BackendListener;
    Loop& FLoop;
    Ledger& FLedger;
    Counters& FCounters;
    uint64_t FSeed;
    std::map<int, Handler*> FListeners;  // loop thread only
    std::map<int, Style> FStyles;
    std::map<int, int> FSlowMs;
};

// Makes client connections; all of it runs on the client loop.
class Clients {
public:
    // Connections start at most `connectsPerSecond`, evenly: a burst beyond
    // the mapper's short listen backlog only measures the kernel's SYN
    // handling (dropped handshakes, cookies, retransmissions seconds apart).
    Clients(Loop& loop, Ledger& ledger, Counters& counters, uint64_t runSeed, int connectsPerSecond);
    // Any thread.
    void Launch(const Plan& p);
    // Ends every hold at once so that held connections finish.
    void ReleaseHolds();
    long Open() const { return FCounters.clientOpen.load(); }

private:
    friend class ClientConn;
    Loop& FLoop;
    Ledger& FLedger;
    Counters& FCounters;
    uint64_t FSeed;
    int FRate;
    // Loop thread only.
    std::deque<Plan> FPending;
    double FTokens = 0;
    uint64_t FLastRefill = 0;
    bool FPacing = false;
};

uint64_t UpSeed(uint64_t runSeed, uint64_t id);
uint64_t DownSeed(uint64_t runSeed, uint64_t id);

} // namespace soak
