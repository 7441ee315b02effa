/*
 * Drives both ends of many test connections from one epoll thread and checks the bytes that cross
 * the mapper between them. Clients queues plans and opens connections at a limited rate; each
 * sends a 40-byte header that tells the backend how to behave, followed by a stream derived from a
 * seed. BackendConn decodes the header, checks the upstream bytes and generates the downstream
 * ones, which ClientConn checks in turn. Both sides report to the Ledger under the plan's id.
 * Handlers are called on the loop thread, and other threads reach it through Post or Call.
 */
#include "tests/soak/SoakLoop.h"

#include "tests/soak/SoakSupport.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

namespace soak {

namespace {

constexpr uint32_t kMagic = 0x314B5356;  // "VSK1"
constexpr size_t kHeaderLen = 40;
constexpr size_t kChunk = 65536;

// The meaning of param depends on mode: milliseconds to wait for NoRead, a byte count for Halfway
// and ResetAt.
struct Header {
    uint16_t mode = 0, closer = 0;
    uint64_t id = 0, upLen = 0, downLen = 0, param = 0;
};

void PutU64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t GetU64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The magic is at offset 0, mode at 4, closer at 6, and four 8-byte values follow at 8, 16, 24 and
// 32, which makes 40 bytes. DecodeHeader copies the same offsets back without swapping, so both
// ends need the same byte order.
void EncodeHeader(const Plan& p, uint8_t* out)
{
    std::memcpy(out, &kMagic, 4);
    uint16_t mode = static_cast<uint16_t>(p.mode), closer = static_cast<uint16_t>(p.closer);
    std::memcpy(out + 4, &mode, 2);
    std::memcpy(out + 6, &closer, 2);
    PutU64(out + 8, p.id);
    PutU64(out + 16, p.upLen);
    PutU64(out + 24, p.downLen);
    PutU64(out + 32, p.remoteParam);
}

bool DecodeHeader(const uint8_t* in, Header& h)
{
    uint32_t magic;
    std::memcpy(&magic, in, 4);
    std::memcpy(&h.mode, in + 4, 2);
    std::memcpy(&h.closer, in + 6, 2);
    h.id = GetU64(in + 8);
    h.upLen = GetU64(in + 16);
    h.downLen = GetU64(in + 24);
    h.param = GetU64(in + 32);
    // The range checks matter because mode is later cast straight to RemoteMode.
    return magic == kMagic && h.mode <= 3 && h.closer <= 1;
}

enum Tags { kDeadline = 1, kHold, kVanish, kNoRead };

} // namespace

// The offsets 2*id+1 and 2*id+2 keep the streams of one run apart: id 5 adds 11 and 12, id 6 adds
// 13 and 14. Bytes delivered to the wrong connection or in the wrong direction therefore meet a
// different seed.
uint64_t UpSeed(uint64_t runSeed, uint64_t id) { return runSeed * 0x100000001B3ull + id * 2 + 1; }
uint64_t DownSeed(uint64_t runSeed, uint64_t id) { return runSeed * 0x100000001B3ull + id * 2 + 2; }

// ---------------------------------------------------------------- Target

size_t Target::BeginDisruption()
{
    size_t window;
    {
        // The window is recorded before FState changes, and EndDisruption changes FState before it
        // stamps the end, so the recorded times enclose the period in which the state shows a
        // disruption.
        std::lock_guard<std::mutex> g(FWindowLock);
        window = FWindows.size();
        // An end time of 0 marks a window that is still open.
        FWindows.emplace_back(NowMs(), 0);
    }
    // FState holds two counts: the part from kChangeShift up counts changes, the part below counts
    // disruptions in progress. Begin adds one to both, and EndDisruption adds a change and takes
    // one away below. One full disruption starting from 0 leaves 2 changes and 0 in progress, so a
    // connection that spans it still sees a different value.
    FState.fetch_add((uint64_t{1} << kChangeShift) + 1);
    return window;
}

void Target::EndDisruption(size_t window)
{
    FState.fetch_add((uint64_t{1} << kChangeShift) - 1);
    std::lock_guard<std::mutex> g(FWindowLock);
    if (window < FWindows.size())
        FWindows[window].second = NowMs();
}

std::vector<std::pair<uint64_t, uint64_t>> Target::Windows()
{
    std::lock_guard<std::mutex> g(FWindowLock);
    return FWindows;
}

// ---------------------------------------------------------------- Ledger

void Ledger::Add(const Plan& p)
{
    std::lock_guard<std::mutex> g(FLock);
    FEntries[p.id].plan = p;
}

void Ledger::SetClient(uint64_t id, const ClientSide& c)
{
    std::lock_guard<std::mutex> g(FLock);
    FEntries[id].client = c;
}

// Unlike Add and SetClient, this does not create a missing entry, so an id that was never planned
// returns false and the caller can count it as a stranger.
bool Ledger::SetBackend(uint64_t id, const BackendSide& b)
{
    std::lock_guard<std::mutex> g(FLock);
    auto it = FEntries.find(id);
    if (it == FEntries.end())
        return false;
    it->second.backend = b;
    // Sampled here because the backend connection does not know its target; the plan does.
    it->second.backend.stateEnd = it->second.plan.target->State();
    return true;
}

void Ledger::ForEach(const std::function<void(const Entry&)>& f)
{
    std::lock_guard<std::mutex> g(FLock);
    for (auto& kv : FEntries)
        f(kv.second);
}

size_t Ledger::Size()
{
    std::lock_guard<std::mutex> g(FLock);
    return FEntries.size();
}

void Counters::NoteActive(long delta)
{
    // fetch_add returns the old value, so delta is added again to get the new one.
    long now = active.fetch_add(delta) + delta;
    long peak = peakActive.load();
    // A failed exchange reloads peak, so the loop ends once this thread stores its value or
    // another has stored one at least as high.
    while (now > peak && !peakActive.compare_exchange_weak(peak, now)) {
    }
}

// ---------------------------------------------------------------- Loop

Loop::Loop() = default;

Loop::~Loop() { Stop(); }

// The null data pointer marks the wake descriptor, which is how Run tells it from a handler.
void Loop::Start(const std::string&)
{
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &ev);
    FStop = false;
    FThread = std::thread([this] { Run(); });
}

void Loop::Stop()
{
    // Makes a second Stop, such as the destructor's, do nothing.
    if (!FThread.joinable())
        return;
    FStop = true;
    uint64_t one = 1;
    (void)!write(FWake, &one, sizeof one);
    // After the join no other thread runs handlers, so the containers can be emptied here.
    // Deleting a connection still updates the shared counters, and ClientConn reaches them through
    // its Clients object, so both must outlive this call.
    FThread.join();
    for (auto& kv : FHandlers) {
        kv.second->OnAbandon();
        if (kv.second->fd >= 0)
            close(kv.second->fd);
        delete kv.second;
    }
    FHandlers.clear();
    for (Handler* h : FGraveyard)
        delete h;
    FGraveyard.clear();
    FPosted.clear();
    while (!FTimers.empty())
        FTimers.pop();
    close(FEpoll);
    close(FWake);
    FEpoll = FWake = -1;
}

// The write to the eventfd ends epoll_wait early; without it the work could wait for up to 200 ms.
void Loop::Post(std::function<void()> f)
{
    {
        std::lock_guard<std::mutex> g(FPostLock);
        FPosted.push_back(std::move(f));
    }
    uint64_t one = 1;
    (void)!write(FWake, &one, sizeof one);
}

void Loop::Call(std::function<void()> f)
{
    // On the loop thread the function runs at once, since waiting there for posted work would
    // block the thread that has to run it. From other threads the loop must be running, or the
    // wait never ends. Capturing by reference is fine because Call returns only after f has
    // finished.
    if (std::this_thread::get_id() == FThread.get_id()) {
        f();
        return;
    }
    std::promise<void> done;
    Post([&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

void Loop::Add(Handler* h, uint32_t events)
{
    h->loop = this;
    // Timers refer to a handler by this key and not by pointer, so Add has to come before After.
    h->key = FNextKey++;
    FHandlers[h->key] = h;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = h;
    if (h->fd >= 0)
        epoll_ctl(FEpoll, EPOLL_CTL_ADD, h->fd, &ev);
}

void Loop::Modify(Handler* h, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = h;
    epoll_ctl(FEpoll, EPOLL_CTL_MOD, h->fd, &ev);
}

void Loop::Remove(Handler* h, bool closeFd)
{
    // A handler that is already unregistered is left alone, so it cannot enter the graveyard
    // twice.
    if (FHandlers.erase(h->key) == 0)
        return;
    if (h->fd >= 0) {
        epoll_ctl(FEpoll, EPOLL_CTL_DEL, h->fd, nullptr);
        if (closeFd)
            close(h->fd);
        // Callers test fd after DoRead or DoWrite to learn whether the connection ended inside the
        // call.
        h->fd = -1;
    }
    // Deletion waits until the end of the loop pass, because Remove is usually called from one of
    // the handler's own methods and later events in the batch may still point at it.
    FGraveyard.push_back(h);
}

void Loop::After(int ms, Handler* h, int tag)
{
    FTimers.push(Timer{NowMs() + static_cast<uint64_t>(ms), FTimerSeq++, h->key, tag, nullptr, 0});
}

// Repeats f until it returns false. The period must be at least 1 ms, since RunTimers re-arms from
// its fixed now and a period of 0 would be due again in the same pass.
void Loop::Every(int ms, std::function<bool()> f)
{
    FTimers.push(Timer{NowMs() + static_cast<uint64_t>(ms), FTimerSeq++, 0, 0, std::move(f), ms});
}

int Loop::NextTimeout()
{
    if (FTimers.empty())
        return 200;
    uint64_t now = NowMs();
    uint64_t at = FTimers.top().at;
    // A timer due in 35 ms gives 35, one due in 900 ms gives 200, and an overdue one gives 0 so
    // that epoll_wait only polls.
    return at <= now ? 0 : static_cast<int>(std::min<uint64_t>(at - now, 200));
}

void Loop::RunTimers()
{
    uint64_t now = NowMs();
    while (!FTimers.empty() && FTimers.top().at <= now) {
        Timer t = FTimers.top();
        // Popped before the callback runs, because the callback may push new timers and change the
        // top of the queue.
        FTimers.pop();
        if (t.every) {
            if (t.every()) {
                t.at = now + static_cast<uint64_t>(t.period);
                t.seq = FTimerSeq++;
                FTimers.push(std::move(t));
            }
            continue;
        }
        auto it = FHandlers.find(t.key);
        // A timer whose handler has been removed finds no key and is dropped, so connections never
        // need to cancel their deadlines.
        if (it != FHandlers.end())
            it->second->OnTimer(t.tag);
    }
}

void Loop::RunPosted()
{
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> g(FPostLock);
        // Swapping lets the work run without the lock, so a posted function may itself call Post;
        // what it adds runs in the next pass.
        work.swap(FPosted);
    }
    for (auto& f : work)
        f();
}

void Loop::Run()
{
    epoll_event events[256];
    while (!FStop) {
        int n = epoll_wait(FEpoll, events, 256, NextTimeout());
        for (int i = 0; i < n; ++i) {
            Handler* h = static_cast<Handler*>(events[i].data.ptr);
            if (!h) {
                // Reading resets the eventfd counter. Left unread, it would stay readable and
                // epoll_wait would return at once every time.
                uint64_t v;
                (void)!read(FWake, &v, sizeof v);
                continue;
            }
            // A handler removed earlier in this batch is still allocated
            // (graveyard) but no longer registered.
            if (h->fd >= 0 && FHandlers.count(h->key))
                h->OnIo(events[i].events);
        }
        RunPosted();
        RunTimers();
        // Freed last, when no event, posted function or timer of this pass is still using a
        // handler.
        for (Handler* h : FGraveyard)
            delete h;
        FGraveyard.clear();
    }
}

// ---------------------------------------------------------------- Backend

class BackendConn : public Handler {
public:
    BackendConn(Ledger& ledger, Counters& counters, uint64_t seed, int port)
        : listenPort(port), FLedger(ledger), FCounters(counters), FSeed(seed)
    {
        FCounters.backendOpen.fetch_add(1);
    }
    ~BackendConn() override { FCounters.backendOpen.fetch_sub(1); }

    void OnIo(uint32_t ev) override
    {
        if (FReading && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            DoRead();
        // DoRead may have finished the connection, which sets fd to -1.
        if (fd >= 0 && (ev & EPOLLOUT))
            DoWrite();
        // epoll reports errors even when they are not asked for, so a connection that no longer
        // reads is ended here.
        if (fd >= 0 && !FReading && (ev & EPOLLERR))
            Finish(false);
    }

    void OnTimer(int tag) override
    {
        if (tag == kNoRead) {
            SetLingerZero(fd);
            Finish(false);
        }
    }

    // A backend restart: the connection dies with a reset.
    void Kill()
    {
        SetLingerZero(fd);
        Finish(false);
    }

    // Lets Crash find the connections accepted on the port it takes down.
    int listenPort;

private:
    // Gives how many downstream bytes to send: none before the header arrives or for NoRead, and
    // the smaller of downLen and param for Halfway. With downLen 1000 and param 300 that is 300.
    uint64_t DownLimit() const
    {
        if (!FHaveHeader || FHeader.mode == static_cast<uint16_t>(RemoteMode::NoRead))
            return 0;
        if (FHeader.mode == static_cast<uint16_t>(RemoteMode::Halfway))
            return std::min(FHeader.downLen, FHeader.param);
        return FHeader.downLen;
    }

    void UpdateInterest()
    {
        uint32_t ev = 0;
        if (FReading)
            ev |= EPOLLIN;
        // Writability is requested only while bytes remain. A socket with buffer space is nearly
        // always writable, so asking for it without need would wake the loop constantly.
        if (FHaveHeader && FR.sent < DownLimit())
            ev |= EPOLLOUT;
        loop->Modify(this, ev);
    }

    void DoRead()
    {
        uint8_t buf[kChunk];
        // At most 16 reads of 64 KiB, 1 MiB in all, before other connections get their turn.
        // Unread data makes epoll report the socket again.
        for (int round = 0; round < 16 && FReading; ++round) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            if (n <= 0) {
                FR.sawEnd = true;
                // The end counts as complete only if it is orderly and both directions carried
                // their full length. A peer that ends its stream before all of downLen is sent
                // therefore leaves an incomplete result.
                bool complete = Mode() == RemoteMode::Normal && FHaveHeader && FR.received == FHeader.upLen &&
                                FR.sent == FHeader.downLen && n == 0;
                Finish(complete);
                return;
            }
            size_t used = 0;
            if (!FHaveHeader) {
                // The header may arrive in pieces. If 30 bytes come first, all are taken and the
                // loop continues; the next read gives its first 10 bytes to the header, and used
                // then marks where the payload starts.
                size_t take = std::min(kHeaderLen - FHeaderGot, static_cast<size_t>(n));
                std::memcpy(FHeaderBytes + FHeaderGot, buf, take);
                FHeaderGot += take;
                used = take;
                if (FHeaderGot < kHeaderLen)
                    continue;
                if (!DecodeHeader(FHeaderBytes, FHeader)) {
                    FR.badHeader = true;
                    Finish(false);
                    return;
                }
                FHaveHeader = true;
                FR.seen = true;
                if (Mode() == RemoteMode::NoRead) {
                    // With reading off, further upstream data stays in the socket buffers and
                    // presses back on the sender until the timer resets the connection. Payload
                    // that came with the header is still checked below.
                    FReading = false;
                    loop->After(static_cast<int>(FHeader.param), this, kNoRead);
                }
            }
            size_t len = static_cast<size_t>(n) - used;
            if (len > 0) {
                if (FR.received + len > FHeader.upLen) {
                    FR.corrupt = true;  // more than the client sent
                    FR.mismatchAt = static_cast<long long>(FHeader.upLen);
                    Finish(false);
                    return;
                }
                long long bad = FirstMismatch(UpSeed(FSeed, FHeader.id), FR.received, buf + used, len);
                if (bad >= 0) {
                    FR.corrupt = true;
                    // FirstMismatch gives an offset within this piece, so the bytes already
                    // received are added: 65496 received and a mismatch at 10 give 65506.
                    FR.mismatchAt = static_cast<long long>(FR.received) + bad;
                    Finish(false);
                    return;
                }
                FR.received += len;
                FCounters.bytesVerified.fetch_add(static_cast<long long>(len));
            }
            // Stands outside the payload block so that a param of 0 resets the connection as soon
            // as the header is in.
            if (Mode() == RemoteMode::ResetAt && FR.received >= FHeader.param) {
                SetLingerZero(fd);
                Finish(false);
                return;
            }
        }
        if (fd >= 0)
            CheckDone();
        if (fd >= 0)
            UpdateInterest();
    }

    void DoWrite()
    {
        uint8_t buf[kChunk];
        uint64_t limit = DownLimit();
        uint64_t seed = DownSeed(FSeed, FHeader.id);
        for (int round = 0; round < 16 && FR.sent < limit; ++round) {
            size_t m = static_cast<size_t>(std::min<uint64_t>(limit - FR.sent, sizeof buf));
            // The bytes are generated again from the seed and the offset, so nothing has to be
            // kept after a partial send: if 100 of 500 bytes go out, the next round simply fills
            // from offset 100.
            FillStream(seed, FR.sent, buf, m);
            ssize_t n = send(fd, buf, m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            if (n <= 0) {
                FR.sawEnd = true;
                Finish(false);
                return;
            }
            FR.sent += static_cast<uint64_t>(n);
        }
        // Halfway closes on purpose once its share is sent and is always recorded as incomplete.
        if (Mode() == RemoteMode::Halfway && FR.sent >= limit) {
            Finish(false);
            return;
        }
        CheckDone();
        if (fd >= 0)
            UpdateInterest();
    }

    // Ends the connection from this side when the plan has the backend close first. Otherwise the
    // backend waits in DoRead for the client's end of stream.
    void CheckDone()
    {
        if (Mode() == RemoteMode::Normal && FHeader.closer == static_cast<uint16_t>(Closer::Backend) &&
            FR.received == FHeader.upLen && FR.sent == FHeader.downLen)
            Finish(true);
    }

    RemoteMode Mode() const { return static_cast<RemoteMode>(FHeader.mode); }

    void Finish(bool complete)
    {
        // Remove sets fd to -1, so only the first outcome is recorded.
        if (fd < 0)
            return;
        FR.done = true;
        FR.complete = complete;
        // A connection that ends before its header is whole has no id to report under and leaves
        // no record.
        if (FHaveHeader || FR.badHeader) {
            if (!FLedger.SetBackend(FHeader.id, FR) || FR.badHeader)
                FLedger.AddStranger();
        }
        loop->Remove(this);
    }

    Ledger& FLedger;
    Counters& FCounters;
    uint64_t FSeed;
    BackendSide FR;
    uint8_t FHeaderBytes[kHeaderLen] = {};
    size_t FHeaderGot = 0;
    bool FHaveHeader = false;
    bool FReading = true;
    Header FHeader;
};

class BackendListener : public Handler {
public:
    BackendListener(Backend& b, int port, Backend::Style style) : FBackend(b), FPort(port), FStyle(style) {}

    void OnIo(uint32_t) override { AcceptSome(64); }
    void OnTimer(int) override {}

    // Takes up to most connections: 64 per readiness event on a normal listener, and one per timer
    // tick on a slow one.
    void AcceptSome(int most)
    {
        for (int i = 0; i < most && fd >= 0; ++i) {
            int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0)
                return;
            auto* conn = new BackendConn(FBackend.FLedger, FBackend.FCounters, FBackend.FSeed, FPort);
            conn->fd = c;
            loop->Add(conn, EPOLLIN);
        }
    }

private:
    Backend& FBackend;
    int FPort;
    Backend::Style FStyle;
};

Backend::Backend(Loop& loop, Ledger& ledger, Counters& counters, uint64_t runSeed)
    : FLoop(loop), FLedger(ledger), FCounters(counters), FSeed(runSeed)
{
}

int Backend::Open(Style style, int port, int slowAcceptMs)
{
    int result = -1;
    FLoop.Call([&] {
        // A refusing backend keeps its port bound without listening, so connection attempts to it
        // are rejected.
        int fd = style == Style::Refusing ? BoundNotListening()
                                          : ListenLoopback(port, style == Style::SlowAccept ? 64 : 4096);
        if (fd < 0)
            return;
        SetNonBlocking(fd, true);
        result = LocalPort(fd);
        auto* l = new BackendListener(*this, result, style);
        l->fd = fd;
        // Only a normal listener asks for events. The others are still registered, so that Crash
        // and CloseAll can close them through Remove.
        FLoop.Add(l, style == Style::Normal ? uint32_t{EPOLLIN} : 0u);
        FListeners[result] = l;
        FStyles[result] = style;
        FSlowMs[result] = slowAcceptMs;
        if (style == Style::SlowAccept) {
            uint64_t key = l->key;
            FLoop.Every(slowAcceptMs, [this, key, result] {
                auto it = FListeners.find(result);
                // The port may have been closed and opened again since this timer started.
                // Comparing keys ends the old timer, so the new listener is not served by two.
                if (it == FListeners.end() || it->second->key != key)
                    return false;
                static_cast<BackendListener*>(it->second)->AcceptSome(1);
                return true;
            });
        }
    });
    return result;
}

// The listener goes first, so nothing new is accepted while the connections are killed. FStyles
// and FSlowMs keep their entries for Reopen. Kill unregisters handlers during the walk, so
// ForEachHandler has to tolerate removal.
void Backend::Crash(int port)
{
    FLoop.Call([&] {
        auto it = FListeners.find(port);
        if (it != FListeners.end()) {
            FLoop.Remove(it->second);
            FListeners.erase(it);
        }
        FLoop.ForEachHandler([port](Handler* h) {
            if (auto* c = dynamic_cast<BackendConn*>(h); c && c->listenPort == port)
                c->Kill();
        });
    });
}

void Backend::Reopen(int port)
{
    Style style = FStyles[port];
    // The old connections may linger in TIME_WAIT; address reuse covers it.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (Open(style, port, FSlowMs[port]) == port)
            return;
        SleepFor(100);
    }
    std::fprintf(stderr, "soak: backend could not listen on port %d again\n", port);
}

// Closes only the listeners; connections already accepted carry on.
void Backend::CloseAll()
{
    FLoop.Call([&] {
        for (auto& kv : FListeners)
            FLoop.Remove(kv.second);
        FListeners.clear();
    });
}

// ---------------------------------------------------------------- Clients

class ClientConn : public Handler {
public:
    ClientConn(Clients& c, const Plan& p) : FClients(c), FP(p)
    {
        EncodeHeader(FP, FHeader);
        FWireLen = kHeaderLen + FP.upLen;
        // The hold point is halfway through the payload: with upLen 1000 it is byte 540 of 1040 on
        // the wire. UINT64_MAX means no hold.
        FHoldAt = FP.holdMs > 0 ? kHeaderLen + FP.upLen / 2 : UINT64_MAX;
        if (FP.fault == ClientFault::ResetAt)
            FResetAt = std::min<uint64_t>(FWireLen, kHeaderLen + FP.faultParam);
        FClients.FCounters.clientOpen.fetch_add(1);
    }
    ~ClientConn() override
    {
        FClients.FCounters.clientOpen.fetch_sub(1);
        // Balances the count taken in Launch, while clientOpen is balanced against the
        // constructor.
        FClients.FCounters.openByKind[static_cast<int>(FP.kind)].fetch_sub(1);
    }

    // If the connect fails at once, the handler was never registered, so it records its own result
    // and deletes itself instead of calling Finish. The caller must not use the object afterwards.
    void Begin(Loop& l)
    {
        FR.startMs = NowMs();
        // Sampled before connecting, so a disruption that begins during the connect shows as a
        // difference from stateEnd.
        FR.stateStart = FP.target->State();
        fd = ConnectLoopbackNonBlocking(FP.target->port.load());
        if (fd < 0) {
            FR.mapperRefused = true;
            FR.connectError = errno;
            FR.done = true;
            FR.stateEnd = FP.target->State();
            FR.endMs = NowMs();
            FClients.FLedger.SetClient(FP.id, FR);
            FClients.FCounters.finished.fetch_add(1);
            delete this;
            return;
        }
        l.Add(this, EPOLLOUT);
        l.After(FP.deadlineMs, this, kDeadline);
    }

    void OnIo(uint32_t ev) override
    {
        if (FConnecting) {
            int err = 0;
            socklen_t len = sizeof err;
            // The first event only says that the connect has ended; SO_ERROR tells whether it
            // succeeded.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                FR.mapperRefused = true;
                FR.connectError = err;
                Finish(false);
                return;
            }
            FConnecting = false;
            // Finish lowers the active count only if this is set, so refused connections never
            // affect it.
            FActive = true;
            FClients.FCounters.NoteActive(1);
            DoWrite();
            if (fd >= 0)
                UpdateInterest();
            return;
        }
        // Hang-ups and errors are reported even with an empty event mask; a vanished client
        // ignores them until a timer ends it.
        if (FSilent)
            return;
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))
            DoRead();
        if (fd >= 0 && (ev & EPOLLOUT))
            DoWrite();
        if (fd >= 0)
            UpdateInterest();
    }

    void OnTimer(int tag) override
    {
        switch (tag) {
        case kDeadline:
            FR.hung = true;
            SetLingerZero(fd);
            Finish(false);
            break;
        case kHold:
            // Lifts the limit in WriteLimit so that DoWrite can send the second half.
            FHoldAt = UINT64_MAX;
            DoWrite();
            if (fd >= 0)
                UpdateInterest();
            break;
        case kVanish:
            // Unread data makes this close a reset, as when a process dies.
            Finish(false);
            break;
        }
    }

    // Ends a hold early by the same path as the timer. The hold timer itself may still fire later
    // and finds the limit already lifted. A client that is still connecting keeps its hold.
    void EndHold()
    {
        if (FHoldAt != UINT64_MAX && FActive)
            OnTimer(kHold);
    }

private:
    uint64_t WriteLimit() const
    {
        uint64_t limit = std::min(FWireLen, FHoldAt);
        if (FP.fault == ClientFault::ResetAt)
            limit = std::min(limit, FResetAt);
        return limit;
    }

    void UpdateInterest()
    {
        if (FSilent)
            return;
        uint32_t ev = EPOLLIN;
        if (FR.sent < WriteLimit())
            ev |= EPOLLOUT;
        loop->Modify(this, ev);
    }

    void DoWrite()
    {
        uint8_t buf[kChunk];
        uint64_t seed = UpSeed(FClients.FSeed, FP.id);
        for (int round = 0; round < 16; ++round) {
            uint64_t limit = WriteLimit();
            if (FR.sent >= limit)
                break;
            size_t m = static_cast<size_t>(std::min<uint64_t>(limit - FR.sent, sizeof buf));
            size_t h = 0;
            if (FR.sent < kHeaderLen) {
                h = std::min<size_t>(kHeaderLen - FR.sent, m);
                std::memcpy(buf, FHeader + FR.sent, h);
            }
            // Hold and reset points are never below 40, so h always completes the header and the
            // subtraction cannot wrap. With 10 bytes sent, h is 30 and the stream starts at 0;
            // with 100 sent, h is 0 and it continues at 60.
            uint64_t streamOff = FR.sent + h - kHeaderLen;
            FillStream(seed, streamOff, buf + h, m - h);
            ssize_t n = send(fd, buf, m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            if (n <= 0) {
                FR.sawClose = true;
                FR.closeError = n < 0 ? errno : 0;
                Finish(false);
                return;
            }
            FR.sent += static_cast<uint64_t>(n);
        }
        uint64_t limit = WriteLimit();
        // The socket took less than the limit, so the steps below wait for a later call.
        if (FR.sent < limit)
            return;
        if (FP.fault == ClientFault::ResetAt && FR.sent >= FResetAt) {
            SetLingerZero(fd);
            Finish(false);
            return;
        }
        // DoWrite can run again while the client is holding, so the flag keeps the timer from
        // being armed twice.
        if (FHoldAt != UINT64_MAX && FR.sent == FHoldAt && !FHoldArmed) {
            FHoldArmed = true;
            loop->After(FP.holdMs, this, kHold);
        }
        // The client stops reading and writing but keeps the socket open for faultParam
        // milliseconds.
        if (FP.fault == ClientFault::Vanish && FR.sent >= std::min<uint64_t>(FWireLen, kHeaderLen)) {
            FSilent = true;
            loop->Modify(this, 0);
            loop->After(static_cast<int>(FP.faultParam), this, kVanish);
            return;
        }
        // Closes only the sending side; the client goes on reading the reply.
        if (FR.sent == FWireLen && FP.fault == ClientFault::HalfClose && !FShutDown) {
            FShutDown = true;
            shutdown(fd, SHUT_WR);
        }
        CheckComplete();
    }

    void DoRead()
    {
        uint8_t buf[kChunk];
        uint64_t seed = DownSeed(FClients.FSeed, FP.id);
        for (int round = 0; round < 16; ++round) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            if (n <= 0) {
                FR.sawClose = true;
                FR.closeError = n < 0 ? errno : 0;
                // A client with a planned fault never counts as complete, whatever it received.
                Finish(FP.fault == ClientFault::None && FR.sent == FWireLen && FR.received == FP.downLen);
                return;
            }
            size_t len = static_cast<size_t>(n);
            if (FR.received + len > FP.downLen) {
                FR.corrupt = true;
                FR.mismatchAt = static_cast<long long>(FP.downLen);
                Finish(false);
                return;
            }
            long long bad = FirstMismatch(seed, FR.received, buf, len);
            if (bad >= 0) {
                FR.corrupt = true;
                FR.mismatchAt = static_cast<long long>(FR.received) + bad;
                Finish(false);
                return;
            }
            FR.received += len;
            FClients.FCounters.bytesVerified.fetch_add(static_cast<long long>(len));
        }
        CheckComplete();
    }

    // Called after both reads and writes, since either can be the one that brings the last byte.
    void CheckComplete()
    {
        if (fd < 0 || FP.fault != ClientFault::None || FR.sent != FWireLen || FR.received != FP.downLen)
            return;
        // The backend closes first in that mode: wait for the end of stream.
        if (FP.closer == Closer::Client)
            Finish(true);
    }

    // Records the result before Remove, and passes through only once because Remove clears fd.
    void Finish(bool complete)
    {
        if (fd < 0)
            return;
        FR.done = true;
        FR.complete = complete;
        FR.stateEnd = FP.target->State();
        FR.endMs = NowMs();
        if (FActive)
            FClients.FCounters.NoteActive(-1);
        FClients.FLedger.SetClient(FP.id, FR);
        FClients.FCounters.finished.fetch_add(1);
        if (complete)
            FClients.FCounters.served.fetch_add(1);
        loop->Remove(this);
    }

    Clients& FClients;
    Plan FP;
    ClientSide FR;
    uint8_t FHeader[kHeaderLen];
    uint64_t FWireLen = 0;
    uint64_t FHoldAt = UINT64_MAX;
    uint64_t FResetAt = UINT64_MAX;
    bool FConnecting = true;
    bool FActive = false;
    bool FHoldArmed = false;
    bool FSilent = false;
    bool FShutDown = false;
};

Clients::Clients(Loop& loop, Ledger& ledger, Counters& counters, uint64_t runSeed, int connectsPerSecond)
    : FLoop(loop), FLedger(ledger), FCounters(counters), FSeed(runSeed), FRate(connectsPerSecond)
{
}

void Clients::Launch(const Plan& p)
{
    // The plan must be in the ledger before the connection can exist, or SetBackend would not find
    // its id.
    FLedger.Add(p);
    FCounters.started.fetch_add(1);
    FCounters.openByKind[static_cast<int>(p.kind)].fetch_add(1);
    FLoop.Post([this, p] {
        FPending.push_back(p);
        // One pacing timer serves the whole queue. It stops when the queue is empty, and the next
        // Launch starts it again.
        if (FPacing)
            return;
        FPacing = true;
        FLastRefill = NowMs();
        FTokens = 1;
        FLoop.Every(1, [this] {
            uint64_t now = NowMs();
            // Tokens build up with elapsed time, and the cap limits bursts to 5 ms worth, but at
            // least one. At 1000 connects per second a 1 ms tick adds 1 token and the cap is 5; at
            // 100 it adds 0.1, so a connect goes out about every 10 ms.
            FTokens = std::min(FTokens + FRate * (now - FLastRefill) / 1000.0, std::max(1.0, FRate / 200.0));
            FLastRefill = now;
            while (FTokens >= 1 && !FPending.empty()) {
                FTokens -= 1;
                auto* c = new ClientConn(*this, FPending.front());
                FPending.pop_front();
                c->Begin(FLoop);
            }
            FPacing = !FPending.empty();
            return FPacing;
        });
    });
}

// Affects only connections already open; plans still in FPending keep their holds. EndHold can
// finish a client and unregister it during the walk.
void Clients::ReleaseHolds()
{
    FLoop.Post([this] {
        FLoop.ForEachHandler([](Handler* h) {
            if (auto* c = dynamic_cast<ClientConn*>(h))
                c->EndHold();
        });
    });
}

} // namespace soak
