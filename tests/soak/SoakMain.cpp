// Soak and fault driver: runs the headless mapper (and one inside this
// process) against a checking backend on loopback, under load and faults,
// then checks that nothing was lost, corrupted, leaked or left running.
//
//   vadro_soak --app PATH [--short | --long] [--duration S] [--held N] ...
// Exit status 0 when every check passed, 1 otherwise, 2 for bad options.
#include "tests/soak/SoakInProcess.h"
#include "tests/soak/SoakLoop.h"
#include "tests/soak/SoakSupport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace soak;

namespace {

// Stretches every time bound of the run (deadlines, waits) for a slowed-down
// build such as ThreadSanitizer's. Set once before any thread starts.
int gTimeScale = 1;

// Goes on deadlines and waits, not on hold times or the length of the run: with a scale of 3 a
// 30000 ms deadline becomes 90000 ms, while the planned load stays as it is.
int Scaled(int ms) { return ms * gTimeScale; }

// The defaults describe the short run. Options are applied from left to right, so `--long`
// replaces a whole group of these values, including those set by options before it, and options
// after it adjust its values.
struct Options {
    std::string app;
    int durationS = 15;
    int held = 200;              // connections kept open at once
    int holdMinMs = 1000, holdMaxMs = 6000;
    int shortRate = 40;          // short connections started per second
    int bulk = 2;                // bulk transfers at once
    int bulkMb = 8;              // each way
    int faultPercent = 25;       // of the short connections
    int inProcessPercent = 15;   // of the short connections
    int cycles = 15;             // in-process stop/start cycles
    int backendRestarts = 1;
    int mapperRestarts = 1;
    int exhaustRounds = 1;
    int exhaustLimit = 64;       // descriptor limit of the exhausted mapper
    int terminateWaitMs = 2000;  // of the in-process mapper
    int dumpSlowStopMs = 0;      // an in-process stop or destruction slower than this dumps every thread's stack
    int stopBoundMs = 40000;     // a SIGTERM must end the headless mapper by then
    int rssSlackMb = 64;
    // New connections per second at most, so that the driver's own
    // threads leave the processor to the mapper.
    int connectRate = 200;
    int slackMs = 30000;         // a held connection's deadline after its hold
    uint64_t seed = 1;
};

// Collects failed checks from the main, event, cycle and exhaustion threads, so Add takes the
// lock. Run and Report read the fields without it, which holds only because they do so after those
// threads have been joined.
struct Failures {
    std::mutex lock;
    std::vector<std::string> items;
    std::map<std::string, long> byKind;  // text up to the first parenthesis, without the id
    long total = 0;
    void Add(const std::string& s)
    {
        // `total` and `byKind` count every failure, while `items` stops at 30 texts, so a run with
        // thousands of broken connections still prints a short report.
        std::lock_guard<std::mutex> g(lock);
        ++total;
        // Without a " (" in the text, find gives npos and the whole text becomes the kind. What
        // varies from failure to failure should therefore stand inside the parenthesis, or each
        // variant gets a line of its own in the report.
        std::string kind = s.substr(0, s.find(" ("));
        // The prefix is 11 characters long, so the search from there finds the space after the id:
        // "connection 17 via mapper: incomplete" is counted as "a connection via mapper:
        // incomplete". A text starting with "connections" does not match and stays as it is.
        if (kind.rfind("connection ", 0) == 0)
            kind = "a connection" + kind.substr(kind.find(' ', 11));
        ++byKind[kind];
        if (items.size() < 30)
            items.push_back(s);
    }
};

// Numbers for the report only; no check depends on them. They are atomic because the sampler,
// event, cycle, exhaustion and main threads write them during the run.
struct Figures {
    std::atomic<long> peakMapperThreads{0};
    std::atomic<long> cycles{0}, recreations{0}, maxStopMs{0}, maxDestroyMs{0};
    std::atomic<long> backendRestarts{0}, mapperRestarts{0}, maxSigtermMs{0};
    std::atomic<long> exhaustRounds{0}, exhaustPeakFds{0};
};

// Raises `slot` to `v` if that is larger, without a lock. A failed exchange reloads `cur`, so the
// test is made again: with 5 in the slot and `v` 9, another thread's 12 ends the loop and the 12
// stays.
void NoteMax(std::atomic<long>& slot, long v)
{
    long cur = slot.load();
    while (v > cur && !slot.compare_exchange_weak(cur, v)) {
    }
}

// Names the fault planned for a connection, or gives nullptr when it has to complete in full.
// Evaluate decides by that result, so a new fault without a name here would be reported as
// incomplete. The slow remote has no name on purpose: those connections must complete.
const char* FaultName(const Plan& p)
{
    if (p.expectRefused)
        return "remote refuses";
    switch (p.fault) {
    case ClientFault::ResetAt: return "client resets";
    case ClientFault::Vanish: return "client vanishes";
    case ClientFault::HalfClose: return "client half-closes";
    case ClientFault::None: break;
    }
    switch (p.mode) {
    case RemoteMode::ResetAt: return "remote resets mid-transfer";
    case RemoteMode::NoRead: return "remote never reads";
    case RemoteMode::Halfway: return "remote closes half-way";
    case RemoteMode::Normal: break;
    }
    return nullptr;
}

// While alive, watches one in-process stop: when it takes longer than
// `boundMs`, the stacks of every thread of this process go to a file (by
// gdb), to show what the stop waits for.
class SlowStopWatch {
public:
    // A bound of 0 starts no thread, and the destructor then has nothing to join.
    SlowStopWatch(int boundMs, int cycle)
    {
        if (boundMs <= 0)
            return;
        FThread = std::thread([this, boundMs, cycle] {
            std::unique_lock<std::mutex> l(FLock);
            // The predicate is tested before the first sleep, so a stop that ends before this
            // thread gets here is noticed as well. True means the stop ended within the bound.
            if (FDone.wait_for(l, std::chrono::milliseconds(boundMs), [this] { return FOver; }))
                return;
            // Released before the slow part, so the destructor can take the lock and set the flag
            // while gdb runs. It still waits in join until gdb is done.
            l.unlock();
            std::string path = "/tmp/vadro-soak-slow-stop-" + std::to_string(getpid()) + "-" + std::to_string(cycle) + ".txt";
            // gdb halts every thread of this process while it is attached, so other times measured
            // during a dump are longer too.
            std::string cmd = "gdb -p " + std::to_string(getpid()) +
                              " -batch -ex 'thread apply all bt' >" + path + " 2>&1";
            std::printf("note: cycle %d still stopping after %d ms, stacks in %s\n", cycle, boundMs, path.c_str());
            std::fflush(stdout);
            if (std::system(cmd.c_str()) != 0)
                std::printf("note: gdb failed, see %s\n", path.c_str());
        });
    }
    // Ends the watch early when the stop was fast. The join is needed because the thread uses this
    // object's lock, condition and flag.
    ~SlowStopWatch()
    {
        if (!FThread.joinable())
            return;
        {
            // The flag changes under the lock so that the notification can't fall between the
            // thread's test and its sleep. Otherwise the join would last for the rest of the
            // bound.
            std::lock_guard<std::mutex> g(FLock);
            FOver = true;
        }
        FDone.notify_all();
        FThread.join();
    }

private:
    std::mutex FLock;
    std::condition_variable FDone;
    bool FOver = false;
    std::thread FThread;
};

// One headless mapper process on a local port of its own.
class MapperProcess {
public:
    MapperProcess(std::string app, Target& t, int remotePort, int nofile = 0)
        : FApp(std::move(app)), FTarget(t), FRemotePort(remotePort), FNofile(nofile)
    {
    }

    // Starts on `port` (0: a free one). Gives false with a reason. The
    // owner's thread only; the sampler may read Pid() meanwhile.
    bool Start(int port, std::string* why)
    {
        // With port 0 each attempt picks a new port, because another process may take a free one
        // before the mapper binds it. With a fixed port the attempts wait for that port to become
        // free. `why` keeps the reason of the last attempt.
        for (int attempt = 0; attempt < 5; ++attempt) {
            int p = port > 0 ? port : FreeLoopbackPort();
            auto proc = std::make_unique<ChildProcess>();
            proc->Start({FApp, "127.0.0.1", std::to_string(FRemotePort), std::to_string(p)}, FNofile);
            // Taken before the swap, after which `proc` holds the old process. The pointer stays
            // good because FProc is replaced only here, on the owner's thread.
            ChildProcess* c = proc.get();
            {
                // The old process (already ended) goes after the lock is released.
                std::lock_guard<std::mutex> g(FProcLock);
                FProc.swap(proc);
            }
            proc.reset();
            uint64_t end = NowMs() + Scaled(10000);
            // Also ends when the child exits, so a mapper that can't bind its port costs one short
            // poll and not the whole 10 seconds.
            while (NowMs() < end && c->Running() && !IsListening(p))
                SleepFor(20);
            // IsListening is given only a port, so by itself it could be answered by some other
            // process there. The child must be running as well.
            if (c->Running() && IsListening(p)) {
                // Published only once the mapper listens. After a restart on another port this is
                // what sends new connections to the right place.
                FTarget.port = p;
                // A restart under load gets connections at once: idle is
                // what the first start showed.
                if (FIdleThreads == 0) {
                    // Gives the mapper a moment to finish starting. CheckMapperIdle later demands
                    // exactly these counts, so a figure taken too early would show up as a leak.
                    SleepFor(50);
                    FIdleThreads = CountThreads(c->Pid());
                    FIdleFds = CountDescriptorsButPipes(c->Pid());
                }
                return true;
            }
            // Ends a child that runs but does not listen, and collects the status for the message.
            int status = c->Stop(SIGKILL, 5000);
            *why = "the mapper did not start (status " + std::to_string(status) + "): " + c->Stderr();
            if (port > 0)
                SleepFor(500);  // our own port, still held by the old process
        }
        return false;
    }

    // SIGTERM; gives the exit status, or -1 when it did not end in time.
    int Stop(int boundMs, long* tookMs)
    {
        // Needs an earlier Start, even a failed one, since FProc is null until then. `tookMs` is
        // set whatever the outcome.
        uint64_t t0 = NowMs();
        int status = FProc->Stop(SIGTERM, boundMs);
        *tookMs = static_cast<long>(NowMs() - t0);
        // A mapper that ignored SIGTERM is killed so that it can't keep its port and descriptors
        // during a restart. The caller still gets -1 and counts it as a failure.
        if (status == -1)
            FProc->Kill();
        return status;
    }

    // Gives -1 before the first Start. The lock keeps the sampler from reading FProc while a
    // restart on the event thread swaps it.
    pid_t Pid() const
    {
        std::lock_guard<std::mutex> g(FProcLock);
        return FProc ? FProc->Pid() : -1;
    }
    int IdleThreads() const { return FIdleThreads; }
    int IdleFds() const { return FIdleFds; }
    // Reads FProc without the lock, so unlike Pid it is for the owner's thread only.
    std::string Stderr() const { return FProc ? FProc->Stderr() : ""; }

private:
    std::string FApp;
    // Must outlive this object; Start writes the port into it.
    Target& FTarget;
    int FRemotePort;
    int FNofile;
    // Written by the owner's thread under the lock; Pid() reads it from others.
    mutable std::mutex FProcLock;
    std::unique_ptr<ChildProcess> FProc;
    // 0 means not measured yet. Both are kept across restarts, so a restarted mapper is held to
    // the figures of the first start.
    int FIdleThreads = 0, FIdleFds = 0;
};

// Owns everything a run uses. The main thread plans the load in Workload, while Events,
// InProcessCycles, Exhaustion and Sampler each have a thread of their own; they meet in atomics,
// in the targets, in FFail and in FClients.Launch. Member order matters: FBackend and FClients
// hold references to the ledger, the counters and the loops, which must be declared before them to
// be destroyed after them.
class Soak {
public:
    // Both generators come from the one `--seed`, with different starting values, so that the
    // exhaustion rounds don't repeat the sizes drawn for the workload.
    explicit Soak(const Options& o)
        : FO(o),
          FBackend(FBackendLoop, FLedger, FCounters, o.seed),
          FClients(FClientLoop, FLedger, FCounters, o.seed, o.connectRate),
          FWorkRng(o.seed),
          FExhaustRng(o.seed ^ 0x5A17E5EEDull)
    {
    }

    int Run();

private:
    // Called from the main and the exhaustion thread, so the id comes from an atomic and is unique
    // within the run. Its parity chooses who closes first: 7 gives the client, 8 the backend.
    // Fields not set here keep the defaults of Plan, whose deadline is not scaled; callers set
    // their own.
    Plan NewPlan(Kind kind, Target* t)
    {
        Plan p;
        p.id = FNextId.fetch_add(1);
        p.kind = kind;
        p.target = t;
        p.closer = (p.id % 2) ? Closer::Client : Closer::Backend;
        return p;
    }

    // Both ends are included, and `lo` must not be above `hi`, as the standard distribution
    // requires.
    static uint64_t Rand(std::mt19937_64& rng, uint64_t lo, uint64_t hi)
    {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    }

    // The deadline counts from the connect and so has to cover the hold. With `holdMs` 0 this is a
    // plain small exchange, which is how the warm-up uses it.
    void LaunchHeld(std::mt19937_64& rng, Target* t, int holdMs, int deadlineMs, Kind kind = Kind::Held)
    {
        Plan p = NewPlan(kind, t);
        p.upLen = Rand(rng, 1, 8192);
        p.downLen = Rand(rng, 0, 4096);
        p.holdMs = holdMs;
        p.deadlineMs = deadlineMs;
        FClients.Launch(p);
    }

    void LaunchShort();
    void LaunchBulk()
    {
        Plan p = NewPlan(Kind::Bulk, &FMain);
        // Widened before the shift: 8 gives 8388608 bytes, but 4096 would already overflow a
        // 32-bit int.
        p.upLen = static_cast<uint64_t>(FO.bulkMb) << 20;
        p.downLen = static_cast<uint64_t>(FO.bulkMb) << 20;
        p.deadlineMs = Scaled(120000);
        FClients.Launch(p);
    }

    void Workload();
    void Events();
    void Exhaustion();
    void InProcessCycles();
    void Sampler();
    void BackendRestart();
    void MapperRestart();
    void ExhaustionRound();
    bool Drain(int boundMs);
    void Evaluate();
    // Where a connection's span lies against the nearest disruption of its route.
    std::string DescribeNearestStop(Target* t, uint64_t fromMs, uint64_t toMs);
    void CheckMapperIdle(MapperProcess& m, const char* name, long rssBaseKb);
    void Report(long driverThreadsAfter, long driverFdsLeaked, long rssStart, long rssEnd);

    Options FO;
    Ledger FLedger;
    Counters FCounters;
    Loop FClientLoop, FBackendLoop;
    Backend FBackend;
    Clients FClients;
    // One generator per thread that plans connections: the main thread
    // (warm-up and workload) and the exhaustion rounds.
    std::mt19937_64 FWorkRng, FExhaustRng;
    std::atomic<uint64_t> FNextId{1};
    Failures FFail;
    Figures FFig;
    // One target per route, so that a disruption excuses only the connections of the routes it
    // touched. FRefuse and FSlow never have a disruption, which means nothing on them is excused.
    Target FMain{"mapper"}, FRefuse{"mapper to a refusing remote"}, FSlow{"mapper to a slow remote"},
        FExhaust{"mapper with few descriptors"}, FInProc{"in-process mapper"};
    int FBackendPort = 0, FSlowPort = 0, FRefusingPort = 0;
    // Null without `--app`; code that uses the headless mappers tests for that.
    std::unique_ptr<MapperProcess> FMainP, FRefuseP, FSlowP;
    std::unique_ptr<InProcessMapper> FInProcMapper;
    std::mutex FInProcLock;  // Cycle/Recreate against the final Destroy
    // FLoadOn ends the event, cycle and exhaustion threads when the workload is over. Sampling has
    // its own flag because it goes on while the connections drain.
    std::atomic<bool> FLoadOn{false}, FSampling{false};
    std::atomic<long> FDeadlineSlackMs{0};
    // Set before the threads start and only read afterwards. Event times and the times in failure
    // texts count from here.
    uint64_t FStartMs = 0;
};

// Draws the route first and then, separately, whether the connection is faulty. Some faults
// replace the route again, because they need a mapper with a special remote.
void Soak::LaunchShort()
{
    uint64_t r = Rand(FWorkRng, 0, 99);
    Target* t = &FMain;
    // With the default 15 the draws 0 to 14 go to the in-process mapper, provided there is one.
    if (r < static_cast<uint64_t>(FO.inProcessPercent) && FInProcMapper)
        t = &FInProc;
    Plan p = NewPlan(Kind::Short, t);
    p.upLen = Rand(FWorkRng, 0, 16384);
    p.downLen = Rand(FWorkRng, 0, 16384);
    p.deadlineMs = Scaled(30000);
    // With the default 25 the draws 0 to 24 are faulty. The eight kinds are equally likely, so
    // each makes up about 3 in 100 short connections.
    if (Rand(FWorkRng, 0, 99) < static_cast<uint64_t>(FO.faultPercent)) {
        static const int kKinds = 8;
        int k = static_cast<int>(Rand(FWorkRng, 0, kKinds - 1));
        switch (k) {
        case 0:  // the relay's send to the remote blocks until the remote resets
            p.mode = RemoteMode::NoRead;
            p.remoteParam = 1500;
            // The remote stops reading after the header, so the stream must be larger than all the
            // buffers on the way. A small one would fit into them and no send would block.
            p.upLen = 24u << 20;
            p.deadlineMs = Scaled(30000);
            break;
        case 1:
            p.mode = RemoteMode::ResetAt;
            p.upLen = Rand(FWorkRng, 1024, 262144);
            // At most one byte short of the stream, so the reset comes before the exchange is
            // complete: for 1024 bytes the largest value is 1023.
            p.remoteParam = Rand(FWorkRng, 0, p.upLen - 1);
            break;
        case 2:
            p.mode = RemoteMode::Halfway;
            p.downLen = Rand(FWorkRng, 1024, 262144);
            p.remoteParam = p.downLen / 2;
            break;
        case 3:
            p.fault = ClientFault::ResetAt;
            p.upLen = Rand(FWorkRng, 1024, 262144);
            p.faultParam = Rand(FWorkRng, 0, p.upLen - 1);
            break;
        case 4:  // the relay's send to the client blocks until the client dies
            p.fault = ClientFault::Vanish;
            // Large for the same reason as in the case where the remote does not read, here
            // towards the client.
            p.downLen = 24u << 20;
            p.faultParam = Rand(FWorkRng, 200, 1500);
            break;
        case 5:
            p.fault = ClientFault::HalfClose;
            break;
        case 6:
            // Replaces whichever route was drawn above. Evaluate then expects a close and no data.
            p.target = &FRefuse;
            p.expectRefused = true;
            break;
        case 7:  // not a fault of the mapper's making: a remote slow to accept
            p.target = &FSlow;
            // The deadline runs from the connect, so the wait for the remote's accept counts
            // against it; hence twice the usual time.
            p.deadlineMs = Scaled(60000);
            break;
        }
        if (p.target == &FMain && !FMainP)
            p.target = &FInProc;
    }
    FClients.Launch(p);
}

// Runs on the main thread until the planned duration is over. Each turn of about 20 ms starts the
// short connections that are due and replaces held and bulk ones that have ended. It only plans:
// FClients spaces the actual connects.
void Soak::Workload()
{
    uint64_t end = FStartMs + static_cast<uint64_t>(FO.durationS) * 1000;
    double tokens = 0;
    uint64_t last = NowMs();
    Target* heldTarget = FMainP ? &FMain : &FInProc;
    while (NowMs() < end) {
        SleepFor(20);
        uint64_t now = NowMs();
        // Adds what the time really elapsed is worth and keeps the fraction. At 40 per second a 20
        // ms turn adds 0.8, so the first turn starts none, and the second, at 1.6, starts one and
        // keeps 0.6. A late turn catches up by starting several.
        tokens += FO.shortRate * (now - last) / 1000.0;
        last = now;
        // Short ones, at the planned rate.
        for (; tokens >= 1; tokens -= 1)
            LaunchShort();
        // Held ones, ramped so that the mapper's short backlog is not the limit.
        long open = FCounters.openByKind[static_cast<int>(Kind::Held)].load();
        // The counter is read once and the turn's own launches are added to it locally. At 25 a
        // turn, the default 200 are planned in 8 turns.
        for (int i = 0; i < 25 && open < FO.held; ++i, ++open)
            LaunchHeld(FWorkRng, heldTarget, static_cast<int>(Rand(FWorkRng, FO.holdMinMs, FO.holdMaxMs)),
                       FO.holdMaxMs + Scaled(FO.slackMs));
        // Bulk transfers use the headless mapper only. A finished one is replaced on the next
        // turn.
        if (FMainP)
            for (long b = FCounters.openByKind[static_cast<int>(Kind::Bulk)].load(); b < FO.bulk; ++b)
                LaunchBulk();
    }
}

// Polls four times a second, so the reported peak can miss a shorter one. It reaches the mapper
// only through Pid, which is what makes it possible to run beside a restart.
void Soak::Sampler()
{
    while (FSampling) {
        if (FMainP && FMainP->Pid() > 0)
            NoteMax(FFig.peakMapperThreads, CountThreads(FMainP->Pid()));
        SleepFor(250);
    }
}

// Cuts the normal backend, which these three routes share. The slow and the refusing listener have
// ports of their own and stay up. The windows open before the crash, so that a connection it cuts
// finds the count of changes different at its end.
void Soak::BackendRestart()
{
    Target* const routes[] = {&FMain, &FExhaust, &FInProc};
    size_t windows[3];
    for (int i = 0; i < 3; ++i)
        windows[i] = routes[i]->BeginDisruption();
    // The same port is opened again below, because the running mappers were given it as their
    // remote when they started.
    FBackend.Crash(FBackendPort);
    SleepFor(300);  // connections made meanwhile are refused by the remote
    FBackend.Reopen(FBackendPort);
    // The windows stay open a little longer, so connections started just after the reopening are
    // excused too.
    SleepFor(200);
    // Each target gets back the number it gave itself: another disruption may be open on the same
    // route, so the numbers of the three can differ.
    for (int i = 0; i < 3; ++i)
        routes[i]->EndDisruption(windows[i]);
    FFig.backendRestarts.fetch_add(1);
}

// Runs on the event thread, which is the owner of FMainP between the start of the threads and the
// join in Run. The window spans both stop and start, and a status other than 0, including the -1
// for a stop out of time, is a failure.
void Soak::MapperRestart()
{
    size_t window = FMain.BeginDisruption();
    long took = 0;
    int status = FMainP->Stop(Scaled(FO.stopBoundMs), &took);
    NoteMax(FFig.maxSigtermMs, took);
    if (status != 0)
        FFail.Add("mapper stopped under load with status " + std::to_string(status) + " after " +
                  std::to_string(took) + " ms (want 0 within " + std::to_string(Scaled(FO.stopBoundMs)) + ")");
    std::string why;
    // Tries the old port first and then any free one; Start publishes the new number in
    // FMain.port. One failure is recorded only if both fail.
    if (!FMainP->Start(FMain.port.load(), &why) && !FMainP->Start(0, &why))
        FFail.Add("mapper did not start again: " + why);
    SleepFor(200);
    FMain.EndDisruption(window);
    FFig.mapperRestarts.fetch_add(1);
}

// Floods a mapper that has few descriptors, then checks that it recovers: its threads return to
// the idle count, ten fresh connections complete, nothing is left over, and it ends with status 0.
// The mapper is local to the round and has a port of its own, so the flood does not hit the other
// routes' mappers.
void Soak::ExhaustionRound()
{
    MapperProcess m(FO.app, FExhaust, FBackendPort, FO.exhaustLimit);
    std::string why;
    // Returns before a window is opened, so there is none to close here.
    if (!m.Start(0, &why)) {
        FFail.Add("mapper with few descriptors: " + why);
        return;
    }
    // More connections than the mapper has descriptors for, all held open.
    size_t window = FExhaust.BeginDisruption();
    // A relayed connection needs a socket to the client and another to the remote, so as many
    // connections as the limit ask for about twice the descriptors there are.
    int flood = FO.exhaustLimit;
    for (int i = 0; i < flood; ++i)
        LaunchHeld(FExhaustRng, &FExhaust, 2500, Scaled(40000), Kind::Probe);
    // Only this method launches the Probe kind, and rounds run one after another, so the counter
    // covers just this round's flood and, later, its probes.
    auto probesOpen = [&] { return static_cast<int>(FCounters.openByKind[static_cast<int>(Kind::Probe)].load()); };
    // Under a long run's load the paced start of these may lag by many
    // seconds: the flood is over only when its last connection has ended.
    uint64_t end = NowMs() + Scaled(120000);
    while (NowMs() < end && probesOpen() > 0) {
        NoteMax(FFig.exhaustPeakFds, CountDescriptors(m.Pid()));
        SleepFor(50);
    }
    // Then every connection must be served again.
    int threads = WaitForValue([&] { return CountThreads(m.Pid()); }, m.IdleThreads(), Scaled(20000));
    // Closed only after the threads have settled or the wait has run out. The probes below
    // therefore start on a quiet route and must complete, unless a backend restart happens to
    // overlap them.
    FExhaust.EndDisruption(window);
    if (probesOpen() > 0)
        FFail.Add("mapper with few descriptors: " + std::to_string(probesOpen()) +
                  " connections of the flood still open after " + std::to_string(Scaled(120000)) + " ms");
    if (threads != m.IdleThreads())
        FFail.Add("mapper with few descriptors kept " + std::to_string(threads) + " threads after the flood (idle: " +
                  std::to_string(m.IdleThreads()) + ")");
    for (int i = 0; i < 10; ++i) {
        Plan p = NewPlan(Kind::Probe, &FExhaust);
        p.upLen = Rand(FExhaustRng, 1, 65536);
        p.downLen = Rand(FExhaustRng, 1, 65536);
        p.deadlineMs = Scaled(8000);
        FClients.Launch(p);
        SleepFor(20);
    }
    // Every probe must have ended before the mapper goes: one started later
    // would meet a closed port.
    if (WaitForValue(probesOpen, 0, Scaled(90000)) != 0)
        FFail.Add("mapper with few descriptors: " + std::to_string(probesOpen()) +
                  " probes still open after " + std::to_string(Scaled(90000)) + " ms");
    // The -1 leaves out the comparison of resident memory, for which this mapper has no baseline.
    CheckMapperIdle(m, "mapper with few descriptors", -1);
    long took = 0;
    int status = m.Stop(Scaled(FO.stopBoundMs), &took);
    if (status != 0)
        FFail.Add("mapper with few descriptors ended with status " + std::to_string(status));
    FFig.exhaustRounds.fetch_add(1);
}

// Carries out all restarts on one thread, in order of time, so a mapper restart and a backend
// restart do not overlap each other. If one takes longer than planned, the next follows at once.
void Soak::Events()
{
    // Spread over the middle of the run, so that load is on before and after.
    struct Ev {
        // Fraction of the run's duration.
        double at;
        int kind;
    };
    std::vector<Ev> plan;
    // Event i of n is due at (i + offset) / n. Three mapper restarts with offset 0.7 fall at about
    // 0.23, 0.57 and 0.9 of the run, and a single backend restart at 0.35. The differing offsets
    // keep the two kinds apart; n of 0 adds nothing.
    auto spread = [&](int n, int kind, double offset) {
        for (int i = 0; i < n; ++i)
            plan.push_back({(i + offset) / n, kind});
    };
    if (FMainP)
        spread(FO.mapperRestarts, 0, 0.7);
    spread(FO.backendRestarts, 1, 0.35);
    std::sort(plan.begin(), plan.end(), [](const Ev& a, const Ev& b) { return a.at < b.at; });
    for (const Ev& e : plan) {
        uint64_t at = FStartMs + static_cast<uint64_t>(e.at * FO.durationS * 1000);
        // Sleeps in short steps so that the end of the load is noticed quickly; what is still due
        // then is dropped.
        while (NowMs() < at && FLoadOn)
            SleepFor(20);
        if (!FLoadOn)
            break;
        if (e.kind == 0)
            MapperRestart();
        else
            BackendRestart();
    }
}

// Needs the headless mapper's program, so it does nothing without `--app`. A round that has begun
// runs to its end even when the load stops, and Run waits for it.
void Soak::Exhaustion()
{
    if (FO.app.empty())
        return;
    uint64_t span = static_cast<uint64_t>(FO.durationS) * 1000;
    for (int i = 0; i < FO.exhaustRounds && FLoadOn; ++i) {
        // Starts each round a tenth of the run after its even share: five rounds in 600 s begin at
        // 60, 180, 300, 420 and 540 s, or later if the round before is still busy.
        uint64_t at = FStartMs + span * i / FO.exhaustRounds + span / 10;
        while (NowMs() < at && FLoadOn)
            SleepFor(20);
        if (FLoadOn)
            ExhaustionRound();
    }
}

// Stops and starts the in-process mapper under load. FInProc.port is not set again here, so the
// connections that follow rely on the mapper coming back on the same port.
void Soak::InProcessCycles()
{
    if (!FInProcMapper || FO.cycles <= 0)
        return;
    uint64_t span = static_cast<uint64_t>(FO.durationS) * 1000;
    for (int i = 0; i < FO.cycles && FLoadOn; ++i) {
        // Dividing by one more than the number of cycles keeps clear of both ends of the run: 15
        // cycles in 15 s start at 937 ms and end with one at 14062 ms.
        uint64_t at = FStartMs + span * (i + 1) / (FO.cycles + 1);
        while (NowMs() < at && FLoadOn)
            SleepFor(10);
        size_t window = FInProc.BeginDisruption();
        // Declared outside the try block, so it covers the whole stop and is destroyed only after
        // FInProcLock has been released.
        SlowStopWatch watch(FO.dumpSlowStopMs, i);
        try {
            std::lock_guard<std::mutex> g(FInProcLock);
            // Every fifth cycle destroys the active mapper, as a closing window does.
            if (i % 5 == 4) {
                NoteMax(FFig.maxDestroyMs, FInProcMapper->Recreate());
                FFig.recreations.fetch_add(1);
            } else {
                NoteMax(FFig.maxStopMs, FInProcMapper->Cycle());
            }
        } catch (const std::exception& e) {
            FFail.Add(std::string("in-process mapper failed to start again: ") + e.what());
            // Needed on this way out as well: a window left open would excuse every later
            // connection of the route, and the failures that follow would go unnoticed.
            FInProc.EndDisruption(window);
            return;
        }
        FInProc.EndDisruption(window);
        FFig.cycles.fetch_add(1);
    }
}

// Waits until no connection is left on either side. Both waits share one deadline, so the call
// takes about `boundMs` at most. Call it only when nothing launches any more, or the count may not
// reach zero.
bool Soak::Drain(int boundMs)
{
    // Launched counts the connections still waiting for their paced start
    // too: on a slow machine the pacing lags behind the plan. Holds are
    // released again and again, for those that reach their hold later.
    auto launched = [this] {
        long n = 0;
        for (const auto& k : FCounters.openByKind)
            n += k.load();
        return n;
    };
    uint64_t end = NowMs() + boundMs;
    // 0 makes the first release happen at once.
    uint64_t nextRelease = 0;
    while (NowMs() < end && launched() > 0) {
        if (NowMs() >= nextRelease) {
            FClients.ReleaseHolds();
            nextRelease = NowMs() + 250;
        }
        SleepFor(50);
    }
    // The backend may notice the end of a connection later than the client does, and its result is
    // needed in the ledger before Evaluate runs.
    while (NowMs() < end && FCounters.backendOpen.load() > 0)
        SleepFor(50);
    // Reads the counters afresh, so running out of time gives false without a special case.
    return launched() == 0 && FCounters.clientOpen.load() == 0 && FCounters.backendOpen.load() == 0;
}

// Text for a failure: how far a connection lay from the closest disruption of its route. It helps
// to tell a real loss from one just outside a window.
std::string Soak::DescribeNearestStop(Target* t, uint64_t fromMs, uint64_t toMs)
{
    // A warm-up connection began before FStartMs; the unsigned difference wraps, and the cast
    // turns it into the negative number it stands for.
    auto rel = [this](uint64_t ms) { return std::to_string(static_cast<long long>(ms - FStartMs)); };
    std::string span = "from " + rel(fromMs) + " to " + rel(toMs) + " ms";
    long long best = -1;
    std::string where = ", no stop on this route";
    for (auto& [begin, end] : t->Windows()) {
        // A disruption still in progress has the end 0 and is taken to last until the connection's
        // end.
        uint64_t e = end ? end : toMs;
        // The gap is 0 when the two spans overlap. A connection from 500 to 900 ms and a window
        // from 1200 to 1500 ms are 300 ms apart.
        long long gap = toMs < begin ? static_cast<long long>(begin - toMs)
                        : fromMs > e ? static_cast<long long>(fromMs - e) : 0;
        if (best < 0 || gap < best) {
            best = gap;
            where = ", nearest stop from " + rel(begin) + " to " + rel(e) + " ms";
        }
    }
    return span + where;
}

// Judges every connection, in an order that matters. A missing end, wrong bytes, a damaged header
// and a hang count even during a disruption or a planned fault. After those come the expected
// refusals, the excuse for disruptions, and only then the demand that everything arrived. Needs
// the drained ledger, since an entry without its results looks like a failure.
void Soak::Evaluate()
{
    FLedger.ForEach([&](const Entry& e) {
        const Plan& p = e.plan;
        const ClientSide& c = e.client;
        const BackendSide& b = e.backend;
        std::string who = "connection " + std::to_string(p.id) + " via " + p.target->name;
        const char* fault = FaultName(p);
        bool disrupted = e.Disrupted();
        if (!c.done) {
            static const char* const kKinds[] = {"held", "short", "bulk", "probe"};
            FFail.Add(who + ": never started or never finished (" + kKinds[static_cast<int>(p.kind)] +
                      (fault ? std::string(", ") + fault : std::string()) + ")");
            return;
        }
        if (c.corrupt)
            FFail.Add(who + ": wrong byte towards the client at offset " + std::to_string(c.mismatchAt));
        if (b.corrupt)
            FFail.Add(who + ": wrong byte towards the remote at offset " + std::to_string(b.mismatchAt));
        if (b.badHeader)
            FFail.Add(who + ": the remote received a damaged header");
        if (c.hung)
            FFail.Add(who + ": still open after " + std::to_string(p.deadlineMs) + " ms (" +
                      std::to_string(c.sent) + " bytes sent, " + std::to_string(c.received) + " received" +
                      (fault ? std::string(", ") + fault : std::string()) + (disrupted ? ", during a disruption" : "") +
                      ", started at " + std::to_string(static_cast<long long>(c.startMs - FStartMs)) + " ms)");
        // These have been reported already; going on would add an "incomplete" for the same cause.
        if (c.corrupt || b.corrupt || c.hung)
            return;
        if (p.expectRefused) {
            // A failed connect to the mapper itself is accepted too, since the client ends up
            // closed either way.
            if (!c.sawClose && !c.mapperRefused)
                FFail.Add(who + ": not closed although the remote refuses");
            return;
        }
        if (disrupted)
            return;  // prefixes were checked; completeness is excused
        if (c.mapperRefused) {
            // A connect is refused only while its route is stopped, and
            // those were excused above: any other refusal is a fault.
            FFail.Add(who + ": the mapper refused the connection (" + std::strerror(c.connectError) + ", " +
                      DescribeNearestStop(p.target, c.startMs, c.endMs) + ")");
            return;
        }
        if (p.fault == ClientFault::HalfClose) {
            // Only the upward stream is demanded here: the client's half-close must not cost any
            // byte sent before it. The downward count appears in the text but does not decide.
            if (b.received != p.upLen)
                FFail.Add(who + ": after the client's half-close the remote got " + std::to_string(b.received) +
                          " of " + std::to_string(p.upLen) + " bytes (" + (b.seen ? "" : "never reached the remote, ") +
                          "client received " + std::to_string(c.received) + " of " + std::to_string(p.downLen) +
                          (c.sawClose ? std::string(", the mapper closed it: ") +
                                            (c.closeError ? std::strerror(c.closeError) : "end of stream")
                                      : std::string()) +
                          ", " + DescribeNearestStop(p.target, c.startMs, c.endMs) + ")");
            return;
        }
        // The remaining faults cut the exchange short on purpose, so correct bytes and an end in
        // time, both checked above, are all that can be asked.
        if (fault)
            return;
        // Both sides must agree: the client alone can't tell whether its last bytes reached the
        // remote.
        if (!c.complete || !b.complete)
            FFail.Add(who + ": incomplete (client sent " + std::to_string(c.sent) + " and received " +
                      std::to_string(c.received) + " of " + std::to_string(p.downLen) + ", remote received " +
                      std::to_string(b.received) + " of " + std::to_string(p.upLen) +
                      (b.seen ? "" : ", never reached the remote") + (c.complete ? "" : ", client side incomplete") +
                      (b.complete ? "" : ", remote side incomplete") +
                      (c.sawClose ? std::string(", the mapper closed it: ") +
                                        (c.closeError ? std::strerror(c.closeError) : "end of stream")
                                  : std::string()) +
                      ", " + DescribeNearestStop(p.target, c.startMs, c.endMs) + ")");
    });
    if (FLedger.Strangers() > 0)
        FFail.Add(std::to_string(FLedger.Strangers()) + " connections reached the remote with a header no client sent");
}

// Compares a mapper that should have nothing left to do with what it showed after its first start.
// The counts must be equal, not merely lower or near, after a wait that lets finished connections
// be cleaned up. A process that is gone is skipped.
void Soak::CheckMapperIdle(MapperProcess& m, const char* name, long rssBaseKb)
{
    pid_t pid = m.Pid();
    if (pid <= 0)
        return;
    int threads = WaitForValue([&] { return CountThreads(pid); }, m.IdleThreads(), Scaled(20000));
    // Must count in the same way as Start did for the idle figure, that is, without pipes.
    int fds = WaitForValue([&] { return CountDescriptorsButPipes(pid); }, m.IdleFds(), Scaled(5000));
    std::printf("  %s afterwards: %d threads (idle %d), %d descriptors (idle %d), %ld kB resident\n", name, threads,
                m.IdleThreads(), fds, m.IdleFds(), RssKb(pid));
    if (threads != m.IdleThreads())
        FFail.Add(std::string(name) + ": " + std::to_string(threads) + " threads left, idle was " +
                  std::to_string(m.IdleThreads()));
    if (fds != m.IdleFds())
        FFail.Add(std::string(name) + ": " + std::to_string(fds) + " descriptors left, idle was " +
                  std::to_string(m.IdleFds()));
    // After a restart the baseline is still that of the first process, while the present figure
    // belongs to the new one.
    if (rssBaseKb > 0) {
        long rss = RssKb(pid);
        std::printf("  %s resident memory: %ld kB after warm-up, %ld kB afterwards\n", name, rssBaseKb, rss);
        // The slack is in MiB and the figures in kB: the default 64 allows 65536 kB, so a baseline
        // of 20000 kB fails above 85536 kB.
        if (rss > rssBaseKb + FO.rssSlackMb * 1024L)
            FFail.Add(std::string(name) + ": resident memory grew from " + std::to_string(rssBaseKb) + " to " +
                      std::to_string(rss) + " kB");
    }
}

// Measures this process, starts everything, runs the load, then takes it all down in reverse
// dependence and measures again. A failed setup returns 1 at once, without a report; later
// problems are collected in FFail, so one run shows them all.
int Soak::Run()
{
    // Some sanitizer runtimes start a helper thread with the first thread
    // the process makes: let that happen before counting.
    std::thread([] {}).join();
    // Threads and descriptors are counted before the loops start, since the checks at the end
    // demand a return to this state.
    const int threadsBefore = CountThreads();
    std::vector<int> fdsBefore = ListDescriptors();
    long rssStart = RssKb();
    // The loops must run before the backend opens its ports, because Open posts to the loop and
    // waits for the answer.
    FClientLoop.Start("clients");
    FBackendLoop.Start("backend");
    FBackendPort = FBackend.Open(Backend::Style::Normal);
    FSlowPort = FBackend.Open(Backend::Style::SlowAccept, 0, 100);
    FRefusingPort = FBackend.Open(Backend::Style::Refusing);
    if (FBackendPort <= 0 || FSlowPort <= 0 || FRefusingPort <= 0) {
        std::printf("FAIL: cannot open the loopback backend\n");
        return 1;
    }

    std::string why;
    long mainRssBase = -1;
    if (!FO.app.empty()) {
        FMainP = std::make_unique<MapperProcess>(FO.app, FMain, FBackendPort);
        FRefuseP = std::make_unique<MapperProcess>(FO.app, FRefuse, FRefusingPort);
        FSlowP = std::make_unique<MapperProcess>(FO.app, FSlow, FSlowPort);
        for (MapperProcess* m : {FMainP.get(), FRefuseP.get(), FSlowP.get()})
            if (!m->Start(0, &why)) {
                std::printf("FAIL: %s\n", why.c_str());
                return 1;
            }
    }
    // Without `--app` the in-process mapper is the only one, so it is made even when no cycles are
    // wanted. It may come back null, in which case the parts that use it are skipped.
    if (FO.cycles > 0 || FO.app.empty()) {
        FInProcMapper = MakeInProcessMapper();
        try {
            if (FInProcMapper)
                FInProc.port = FInProcMapper->Start(FBackendPort, FO.terminateWaitMs);
        } catch (const std::exception& e) {
            std::printf("FAIL: in-process mapper: %s\n", e.what());
            return 1;
        }
    }

    // Warm-up: a few connections, so that the memory baseline includes what
    // a served connection leaves behind for good (allocator arenas).
    if (FMainP) {
        for (int i = 0; i < 50; ++i)
            LaunchHeld(FWorkRng, &FMain, 0, Scaled(20000));
        // The result is not looked at here: a warm-up connection that failed is in the ledger like
        // any other, and Evaluate reports it.
        Drain(Scaled(30000));
        // The threads that served the warm-up should be gone first, or their memory would count
        // towards the baseline.
        WaitForValue([&] { return CountThreads(FMainP->Pid()); }, FMainP->IdleThreads(), Scaled(10000));
        mainRssBase = RssKb(FMainP->Pid());
    }

    std::printf("soak: %d s, %d held, %d short/s, %d bulk of %d MiB, %d%% faults, %d cycles, %d backend restarts, "
                "%d mapper restarts, %d exhaustion rounds\n",
                FO.durationS, FO.held, FO.shortRate, FO.bulk, FO.bulkMb, FO.faultPercent, FO.cycles,
                FO.backendRestarts, FO.mapperRestarts, FO.exhaustRounds);
    std::fflush(stdout);
    // The start time and both flags are set before the threads exist. A thread that found its flag
    // still false would return at once and its part of the run would be missing.
    FStartMs = NowMs();
    FLoadOn = true;
    FSampling = true;
    std::thread sampler([this] { Sampler(); });
    std::thread events([this] { Events(); });
    std::thread cycler([this] { InProcessCycles(); });
    std::thread exhauster([this] { Exhaustion(); });
    Workload();
    // Ends the three threads before the drain. They launch connections and restart mappers, so
    // while one of them runs, the connections can't be expected to come to an end.
    FLoadOn = false;
    events.join();
    exhauster.join();
    cycler.join();
    if (!Drain(Scaled(150000)))
        FFail.Add("connections still open after the run: " + std::to_string(FCounters.clientOpen.load()) +
                  " on the client side, " + std::to_string(FCounters.backendOpen.load()) + " at the remote");
    // The sampler has to be gone before the mapper processes are stopped below, as it looks at
    // FMainP's process.
    FSampling = false;
    sampler.join();

    Evaluate();
    std::printf("afterwards:\n");
    if (FMainP)
        CheckMapperIdle(*FMainP, "mapper", mainRssBase);
    for (auto* m : {FMainP.get(), FRefuseP.get(), FSlowP.get()}) {
        if (!m)
            continue;
        long took = 0;
        int status = m->Stop(Scaled(FO.stopBoundMs), &took);
        NoteMax(FFig.maxSigtermMs, took);
        if (status != 0)
            FFail.Add("a mapper process ended with status " + std::to_string(status) + ": " + m->Stderr());
    }
    if (FInProcMapper) {
        std::lock_guard<std::mutex> g(FInProcLock);
        // Destroyed explicitly so that the time it takes can be recorded.
        NoteMax(FFig.maxDestroyMs, FInProcMapper->Destroy());
        FInProcMapper.reset();
    }
    // Needs the backend loop alive, since it posts there and waits; hence before the loops are
    // stopped.
    FBackend.CloseAll();
    // Only the two loops may be left besides those at the start, and only until stopped.
    int threadsWithLoops = WaitForValue([] { return CountThreads(); }, threadsBefore + 2, Scaled(20000));
    if (threadsWithLoops != threadsBefore + 2)
        FFail.Add("in-process: " + std::to_string(threadsWithLoops - threadsBefore - 2) + " threads of the mapper left");
    // Stopped only after the threads have been counted: the loops account for the 2 in that check,
    // and any thread beyond them was left by the in-process mapper.
    FClientLoop.Stop();
    FBackendLoop.Stop();
    long threadsAfter = WaitForValue([] { return CountThreads(); }, threadsBefore, Scaled(5000));
    if (threadsAfter != threadsBefore)
        FFail.Add(std::to_string(threadsAfter) + " threads in this process afterwards, want " +
                  std::to_string(threadsBefore));
    std::vector<int> fdsAfter = ListDescriptors();
    // Holds the descriptors open now that were not open at the start: {0, 1, 2} before and {0, 1,
    // 2, 7} after give {7}. set_difference requires both lists in ascending order.
    std::vector<int> leaked;
    std::set_difference(fdsAfter.begin(), fdsAfter.end(), fdsBefore.begin(), fdsBefore.end(),
                        std::back_inserter(leaked));
    if (!leaked.empty())
        FFail.Add(std::to_string(leaked.size()) + " descriptors leaked in this process");
    Report(threadsAfter, static_cast<long>(leaked.size()), rssStart, RssKb());
    return FFail.total == 0 ? 0 : 1;
}

// Prints the figures and then the verdict, going by FFail, so every check has to come before it.
void Soak::Report(long threadsAfter, long fdsLeaked, long rssStart, long rssEnd)
{
    std::map<std::string, long> faults;
    long excused = 0;
    FLedger.ForEach([&](const Entry& e) {
        if (const char* f = FaultName(e.plan))
            ++faults[f];
        bool disrupted = e.Disrupted();
        // A disrupted connection that completed all the same is not counted: the figure shows what
        // the restarts and stops really cut.
        if (disrupted && !e.client.complete)
            ++excused;
    });
    std::printf("figures:\n");
    std::printf("  connections held at once: %ld (peak mapper threads %ld)\n", FCounters.peakActive.load(),
                FFig.peakMapperThreads.load());
    std::printf("  connections started %ld, served completely %ld, cut by a restart or stop %ld\n",
                FCounters.started.load(), FCounters.served.load(), excused);
    std::printf("  bytes relayed and verified: %lld (%.1f MiB)\n", FCounters.bytesVerified.load(),
                FCounters.bytesVerified.load() / 1048576.0);
    std::printf("  faults injected:");
    for (auto& kv : faults)
        std::printf(" %s %ld;", kv.first.c_str(), kv.second);
    std::printf(" backend restarts %ld; mapper restarts %ld (slowest SIGTERM %ld ms); exhaustion rounds %ld "
                "(peak %ld descriptors of %d)\n",
                FFig.backendRestarts.load(), FFig.mapperRestarts.load(), FFig.maxSigtermMs.load(),
                FFig.exhaustRounds.load(), FFig.exhaustPeakFds.load(), FO.exhaustLimit);
    std::printf("  in-process stop/start cycles %ld, of which destroy-and-recreate %ld (slowest stop %ld ms, slowest "
                "destruction %ld ms)\n",
                FFig.cycles.load(), FFig.recreations.load(), FFig.maxStopMs.load(), FFig.maxDestroyMs.load());
    std::printf("  left in this process: %ld threads, %ld descriptors leaked, resident %ld kB (start %ld kB)\n",
                threadsAfter, fdsLeaked, rssEnd, rssStart);
    if (FFail.total == 0) {
        std::printf("soak: PASS\n");
    } else {
        std::printf("soak: FAIL, %ld problems:\n", FFail.total);
        // The kinds cover all failures with their counts, the list below only the first 30 in
        // full.
        for (auto& kv : FFail.byKind)
            std::printf("  %6ld x %s\n", kv.second, kv.first.c_str());
        std::printf("the first ones:\n");
        for (const std::string& s : FFail.items)
            std::printf("  - %s\n", s.c_str());
    }
    std::fflush(stdout);
}

// Takes decimal numbers from 0 to 100000000 and leaves `out` alone otherwise. An empty text, "5s"
// and "-1" are refused; a number too large for long comes back from strtol as the largest long and
// fails the upper limit.
bool ParseInt(const char* s, int* out)
{
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || v < 0 || v > 100000000)
        return false;
    *out = static_cast<int>(v);
    return true;
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: vadro_soak [--app PATH] [--short|--long] [--duration S] [--held N] [--rate N/s]\n"
                 "                  [--bulk N] [--bulk-mb M] [--connect-rate N/s] [--faults PCT] [--cycles N] [--backend-restarts N]\n"
                 "                  [--mapper-restarts N] [--exhaust N] [--exhaust-limit N] [--hold-ms MIN MAX]\n"
                 "                  [--in-process PCT] [--stop-bound-ms MS] [--rss-slack-mb MB] [--seed N]\n"
                 "                  [--terminate-wait-ms MS] [--time-scale N] [--dump-slow-stop-ms MS]\n");
}

} // namespace

int main(int argc, char** argv)
{
    // The planned faults cut connections in the middle of a transfer. Without this, one write to a
    // closed socket would end the whole driver; now the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves `i` past it. A missing or bad
        // value ends the program with status 2 right here.
        auto num = [&](int* out) {
            if (i + 1 >= argc || !ParseInt(argv[++i], out)) {
                Usage();
                std::exit(2);
            }
        };
        // With `--app` as the last argument this test fails, and the option ends up with the
        // unknown ones in the last branch.
        if (a == "--app" && i + 1 < argc) {
            o.app = argv[++i];
        } else if (a == "--short") {
            // The defaults.
        } else if (a == "--long") {
            o.durationS = 600;
            // Some of them are always between two connections (paced starts,
            // finished holds): 4500 keeps more than 4000 open at once.
            o.held = 4500;
            o.holdMinMs = 5000;
            o.holdMaxMs = 60000;
            o.shortRate = 100;
            o.bulk = 3;
            o.bulkMb = 64;
            o.cycles = 300;
            o.backendRestarts = 5;
            o.mapperRestarts = 3;
            o.exhaustRounds = 5;
            o.slackMs = 90000;
            o.connectRate = 1000;
        } else if (a == "--duration") {
            num(&o.durationS);
        } else if (a == "--connect-rate") {
            num(&o.connectRate);
        } else if (a == "--held") {
            num(&o.held);
        } else if (a == "--rate") {
            num(&o.shortRate);
        } else if (a == "--bulk") {
            num(&o.bulk);
        } else if (a == "--bulk-mb") {
            num(&o.bulkMb);
        } else if (a == "--faults") {
            num(&o.faultPercent);
        } else if (a == "--in-process") {
            num(&o.inProcessPercent);
        } else if (a == "--cycles") {
            num(&o.cycles);
        } else if (a == "--backend-restarts") {
            num(&o.backendRestarts);
        } else if (a == "--mapper-restarts") {
            num(&o.mapperRestarts);
        } else if (a == "--exhaust") {
            num(&o.exhaustRounds);
        } else if (a == "--exhaust-limit") {
            num(&o.exhaustLimit);
        } else if (a == "--hold-ms") {
            num(&o.holdMinMs);
            num(&o.holdMaxMs);
        } else if (a == "--stop-bound-ms") {
            num(&o.stopBoundMs);
        } else if (a == "--rss-slack-mb") {
            num(&o.rssSlackMb);
        } else if (a == "--terminate-wait-ms") {
            num(&o.terminateWaitMs);
        } else if (a == "--dump-slow-stop-ms") {
            num(&o.dumpSlowStopMs);
        } else if (a == "--time-scale") {
            num(&gTimeScale);
            // 0 would turn every scaled deadline and wait into nothing.
            if (gTimeScale < 1) {
                Usage();
                return 2;
            }
        } else if (a == "--seed") {
            int s = 0;
            num(&s);
            o.seed = static_cast<uint64_t>(s);
        } else {
            Usage();
            return 2;
        }
    }
    // Tested after all options are read, since `--long` and `--hold-ms` may come in either order.
    // The hold times are drawn between these two limits, which requires the minimum not to exceed
    // the maximum.
    if (o.holdMaxMs < o.holdMinMs || o.durationS < 1) {
        Usage();
        return 2;
    }
    Soak soak(o);
    return soak.Run();
}
