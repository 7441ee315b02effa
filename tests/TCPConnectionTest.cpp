/*
 * Exercises the receive buffer by itself, then TCP connections over real loopback pairs, and last
 * the teardown of a connection while another thread is blocked in it. The connection tests act on
 * one end of a TConnectedPair and check what the other end hands out, while a TEventLog records
 * statuses and events for comparison with the sequence that one teardown gives. Peer close, own
 * close, failed send and destruction each have to leave a definite state of socket, buffered bytes
 * and log. In the threaded tests the log is attached before the draining worker starts, and the
 * worker has to end before the pair it uses goes away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/Wine.h"
#include "connection/IdBuffer.h"
#include "connection/IdTCPConnection.h"
#include "stack/IdException.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"
#include "tests/ConnectionFixture.h"

namespace {

const std::string Disconnecting = "Disconnecting from 127.0.0.1.";
const std::string NotConnected = "Not connected.";
// The complete record of one teardown, in order. Comparing the whole vector catches a repeated
// teardown as well as a missing entry, since two teardowns would give six entries instead of
// three.
const std::vector<std::string> ClosedOnce = {Disconnecting, NotConnected, "OnDisconnected"};

// ---------------------------------------------------------------- TIdBuffer

void Fill(TIdBuffer& ABuffer, const std::string& AText)
{
    // The length is passed along, so zero bytes inside the text are appended too instead of ending
    // it.
    ABuffer.Append(AText.data(), static_cast<int>(AText.size()));
}

std::string Contents(const TIdBuffer& ABuffer)
{
    // Built from pointer and size, because the bytes may contain zeros and no terminator is relied
    // on.
    return std::string(ABuffer.Memory(), static_cast<std::size_t>(ABuffer.Size()));
}

// One discard from a buffer holding "abcdef": how many bytes go, what is left, and whether the
// call must raise instead. In a raising case Rest is the whole text, as nothing may have been
// removed.
struct DiscardCase {
    int Count;
    const char* Rest;
    bool Raises;
};

class BufferDiscardFront : public ::testing::TestWithParam<DiscardCase> {};

TEST_P(BufferDiscardFront, RemovesFrontOrRaisesLeavingBufferAsItWas)
{
    const DiscardCase& LCase = GetParam();
    TIdBuffer LBuffer;
    LBuffer.Append("abcdef", 6);
    // A position near the end makes its correction visible. After 2 of the 6 bytes are discarded
    // four remain, so a position left at 5 would lie past the end and fail the last check.
    LBuffer.SetPosition(5);
    if (LCase.Raises) {
        EXPECT_THROW(LBuffer.DiscardFront(LCase.Count), EIdNotEnoughDataInBuffer);
    } else {
        LBuffer.DiscardFront(LCase.Count);
    }
    EXPECT_EQ(Contents(LBuffer), LCase.Rest);
    EXPECT_LE(LBuffer.Position(), LBuffer.Size());
}

// The counts sit on the edges: nothing, a part, all but one byte, exactly all 6, and one more than
// is held, which is the case that raises.
INSTANTIATE_TEST_SUITE_P(Counts, BufferDiscardFront,
                         ::testing::Values(DiscardCase{0, "abcdef", false}, DiscardCase{2, "cdef", false},
                                           DiscardCase{5, "f", false}, DiscardCase{6, "", false},
                                           DiscardCase{7, "abcdef", true}));

TEST(Buffer, DiscardingEverythingReleasesTheBlock)
{
    // An idle connection must not hold a receive block, whatever its size.
    for (const int LRoom : {32768, 4 * 65536}) {
        TIdBuffer LBuffer;
        LBuffer.ReserveTail(LRoom);
        LBuffer.CommitTail(LRoom);
        // Position 100 lies within the committed bytes, so the zero expected below shows that
        // emptying the buffer resets the position as well.
        LBuffer.SetPosition(100);
        LBuffer.DiscardFront(LRoom);
        EXPECT_EQ(LBuffer.Size(), 0);
        EXPECT_EQ(LBuffer.Position(), 0);
        EXPECT_EQ(LBuffer.Room(), 0) << LRoom;
    }

    TIdBuffer LBuffer;
    LBuffer.Append("abc", 3);
    LBuffer.DiscardFront(1);
    EXPECT_GT(LBuffer.Room(), 0) << "a partial discard keeps the rest in place";
    // Two bytes are still held here. Clear has to give the block back all the same, just as
    // discarding the last byte does.
    LBuffer.Clear();
    EXPECT_EQ(LBuffer.Size(), 0);
    EXPECT_EQ(LBuffer.Room(), 0);
}

TEST(Buffer, TakingEverythingReturnsEveryByteAndReleasesTheBlock)
{
    // Two bytes out of a 4096-byte reservation, then the whole reservation: taking everything must
    // release the block however much of it was used.
    for (const int LCount : {2, 4096}) {
        TIdBuffer LBuffer;
        char* LBlock = LBuffer.ReserveTail(4096);
        for (int i = 0; i < LCount; ++i) {
            LBlock[i] = static_cast<char>(i);
        }
        // Bytes written through the reserved pointer belong to the buffer only from this call on.
        LBuffer.CommitTail(LCount);
        const std::string LTaken = LBuffer.ExtractFront(LCount);
        ASSERT_EQ(LTaken.size(), static_cast<std::size_t>(LCount));
        // The pattern repeats after 256 bytes, so the last byte is 4095 % 256 = 255 for 4096 bytes
        // and 1 for two. The unsigned cast keeps 255 from reading as -1 where char is signed.
        EXPECT_EQ(static_cast<unsigned char>(LTaken[LCount - 1]), (LCount - 1) % 256);
        EXPECT_EQ(LBuffer.Size(), 0);
        EXPECT_EQ(LBuffer.Room(), 0);
    }
}

TEST(Buffer, PartialTakesAndTailWritesKeepEveryByteInOrder)
{
    TIdBuffer LBuffer;
    // The explicit length is needed because the text begins with a zero byte; taken as a C string
    // it would be empty.
    Fill(LBuffer, std::string("\0\x80\xFF", 3));
    char* LTail = LBuffer.ReserveTail(100000); // grows past the first block
    LTail[0] = 'z';
    // Of the 100000 bytes reserved only one is committed, so the size goes from 3 to 4. The three
    // earlier bytes must have survived the growth.
    LBuffer.CommitTail(1);
    EXPECT_EQ(Contents(LBuffer), std::string("\0\x80\xFFz", 4));
    // One byte more than the 4 held. The refused take must remove nothing, which the takes of 1
    // and 3 bytes below confirm by returning all four.
    EXPECT_THROW(LBuffer.ExtractFront(5), EIdNotEnoughDataInBuffer);
    EXPECT_EQ(LBuffer.ExtractFront(1), std::string(1, '\0'));
    EXPECT_EQ(LBuffer.ExtractFront(3), std::string("\x80\xFFz", 3));
    EXPECT_EQ(LBuffer.ExtractFront(0), "");
}

// ---------------------------------------------------------- TIdTCPConnection

TEST(TCPConnection, NewConnectionIsUnconnectedWithDefaults)
{
    TIdTCPConnection LConnection;
    EXPECT_FALSE(LConnection.IsConnected());
    EXPECT_FALSE(LConnection.PeerClosed());
    EXPECT_EQ(LConnection.InBufferSize(), 0);
    EXPECT_EQ(LConnection.RecvBufferSize(), 32768);
    EXPECT_EQ(LConnection.SendBufferSize(), 32768);
    EXPECT_FALSE(LConnection.InterceptEnabled());
    EXPECT_EQ(LConnection.Intercept(), nullptr);
    // The binding object can be asked from construction on; it merely holds no socket yet.
    EXPECT_FALSE(LConnection.SocketBinding()->HasSocket());
}

TEST(TCPConnection, PeerCloseGivesEmptyDrainThenStatusesAndEventOnce)
{
    TConnectedPair LPair;
    TEventLog LLog;
    LLog.Watch(*LPair.Server);

    LPair.Client->CloseConnection();
    // The drain is what notices the peer's close: it returns empty text and carries out the whole
    // teardown, so the log is already complete when it returns.
    EXPECT_EQ(LPair.Server->DrainInputBuffer(), "");
    EXPECT_EQ(LLog.Entries(), ClosedOnce);
    EXPECT_FALSE(LPair.Server->IsConnected());
    EXPECT_TRUE(LPair.Server->PeerClosed());
    EXPECT_FALSE(LPair.Server->SocketBinding()->HasSocket());

    // Closed stays closed, quietly.
    EXPECT_EQ(LPair.Server->DrainInputBuffer(), "");
    LPair.Server->CloseConnection();
    LPair.Server->TearDownSocket();
    EXPECT_EQ(LLog.Entries(), ClosedOnce);
}

TEST(TCPConnection, DataSentBeforeTheCloseIsHandedOutFirst)
{
    TConnectedPair LPair;
    TEventLog LLog;
    LLog.Watch(*LPair.Server);

    LPair.Client->PutText("last words");
    LPair.Client->CloseConnection();
    std::string LReceived;
    // TCP may deliver the text in pieces, and the close may be noticed by a later drain than the
    // data. Passes are therefore repeated until the connection reports closed, with 100 as a bound
    // against an endless loop.
    for (int LPass = 0; LPass < 100 && LPair.Server->IsConnected(); ++LPass) {
        LReceived += LPair.Server->DrainInputBuffer();
    }
    EXPECT_EQ(LReceived, "last words");
    EXPECT_EQ(LLog.Entries(), ClosedOnce);
}

TEST(TCPConnection, EmptyPutTextDoesNothingInAnyState)
{
    TConnectedPair LPair;
    TIdTCPConnection LNeverConnected;
    TEventLog LLog;
    LLog.Watch(*LPair.Client);
    LLog.Watch(LNeverConnected);

    EXPECT_NO_THROW(LPair.Client->PutText(""));
    EXPECT_NO_THROW(LPair.Client->PutBytes("x", 0));
    // A null pointer counts as nothing to send, even together with a count of 5.
    EXPECT_NO_THROW(LPair.Client->PutBytes(nullptr, 5));
    EXPECT_EQ(LPair.Server->FillInputBuffer(false, 100), 0) << "something reached the peer";
    EXPECT_NO_THROW(LNeverConnected.PutText(""));
    LPair.Client->CloseConnection();
    // The deliberate close has just logged its own entries. Dropping them leaves only what the
    // empty send on a closed connection might add.
    LLog.Clear();
    EXPECT_NO_THROW(LPair.Client->PutText(""));
    EXPECT_TRUE(LLog.Entries().empty());
}

TEST(TCPConnection, PutTextAfterPeerCloseRaisesAlthoughBytesAreBuffered)
{
    TConnectedPair LPair;
    LPair.Client->PutText("abc");
    LPair.Client->CloseConnection();
    // Filling instead of draining keeps the bytes inside the connection, where they have to be
    // when the teardown happens.
    ASSERT_GT(LPair.Server->FillInputBuffer(false, 5000), 0);
    // The zero-byte receive tears the connection down but keeps the bytes.
    for (int LPass = 0; LPass < 10 && LPair.Server->SocketBinding()->HasSocket(); ++LPass) {
        LPair.Server->FillInputBuffer(false, 5000);
    }
    ASSERT_EQ(LPair.Server->InBufferSize(), 3);
    ASSERT_FALSE(LPair.Server->SocketBinding()->HasSocket());

    // What decides is the missing socket, not the state of the buffer. The failed send must not
    // cost the three received bytes, which can still be taken afterwards.
    EXPECT_THROW(LPair.Server->PutText("reply"), EIdConnClosedGracefully);
    EXPECT_EQ(LPair.Server->TakeFromInBuffer(3), "abc");
}

TEST(TCPConnection, PutTextOnNeverConnectedRaisesWithoutStatusOrEvent)
{
    TIdTCPConnection LConnection;
    TEventLog LLog;
    LLog.Watch(LConnection);
    try {
        LConnection.PutText("x");
        // Reached only if nothing was thrown. FAIL records the failure and returns from the test.
        FAIL() << "no exception";
    } catch (const EIdConnClosedGracefully& E) {
        EXPECT_EQ(E.Message(), "Connection Closed Gracefully.");
    }
    // A silent exception: catchable as such.
    EXPECT_THROW(LConnection.PutText("x"), EIdSilentException);
    EXPECT_TRUE(LLog.Entries().empty());
}

TEST(TCPConnection, EveryByteValuePassesUnchangedBothWays)
{
    TConnectedPair LPair;
    const std::string LText = AllByteValues(50);
    LPair.Client->PutText(LText);
    EXPECT_EQ(ReadAtLeast(*LPair.Server, static_cast<int>(LText.size())), LText);
    LPair.Server->PutText(LText);
    EXPECT_EQ(ReadAtLeast(*LPair.Client, static_cast<int>(LText.size())), LText);
}

TEST(TCPConnection, AsciiFilterClearsTheTopBitOfReceivedBytes)
{
    TConnectedPair LPair;
    LPair.Server->ASCIIFilter = true;
    // With the top bit cleared 0x80 becomes 0x00, 0xC1 becomes 0x41 and 0xFF becomes 0x7F, while
    // 0x41 and 0x00 stay as they are. The length of 5 keeps the final zero byte in the text.
    LPair.Client->PutText(std::string("\x80\xC1\xFF\x41\x00", 5));
    EXPECT_EQ(ReadAtLeast(*LPair.Server, 5), std::string("\x00\x41\x7F\x41\x00", 5));
}

class DrainChunks : public ::testing::TestWithParam<int> {};

TEST_P(DrainChunks, OneDrainReturnsAtMostRecvBufferSize)
{
    TConnectedPair LPair;
    const int LChunk = GetParam();
    // A new connection starts with 32768, so this case leaves the setter alone and tests the
    // default itself.
    if (LChunk != 32768) {
        LPair.Server->SetRecvBufferSize(LChunk);
    }
    ASSERT_EQ(LPair.Server->RecvBufferSize(), LChunk);
    const std::string LText = AllByteValues(400); // ~105 KB
    // The send needs a thread of its own. The text can exceed what the socket buffers hold, and a
    // blocking send would then wait for drains that this thread makes only further down.
    std::thread LSender([&] { LPair.Client->PutText(LText); });

    std::string LReceived;
    int LDrains = 0;
    while (LReceived.size() < LText.size() && LDrains < 100000) {
        const std::string LPiece = LPair.Server->DrainInputBuffer();
        ASSERT_LE(static_cast<int>(LPiece.size()), LChunk);
        LReceived += LPiece;
        ++LDrains;
    }
    LSender.join();
    EXPECT_EQ(LReceived, LText);
    // If no drain returns more than LChunk bytes, n bytes need at least n / LChunk drains: 100000
    // bytes in chunks of 7 would take no fewer than 14285.
    EXPECT_GE(LDrains, static_cast<int>(LText.size()) / LChunk);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DrainChunks, ::testing::Values(32768, 1000, 7));

TEST(TCPConnection, FillWithNothingToReadTimesOutAndChangesNothing)
{
    TConnectedPair LPair;
    TEventLog LLog;
    LLog.Watch(*LPair.Server);
    // A timeout and a peer's close both bring no bytes. The checks below tell them apart: after a
    // timeout the connection is still open and nothing has been logged.
    EXPECT_EQ(LPair.Server->FillInputBuffer(true, 100), 0);
    EXPECT_TRUE(LPair.Server->IsConnected());
    EXPECT_FALSE(LPair.Server->PeerClosed());
    EXPECT_EQ(LPair.Server->InBufferSize(), 0);
    EXPECT_TRUE(LLog.Entries().empty());
}

TEST(TCPConnection, TakeFromInBufferNeedsEnoughBytesAndKeepsTheRest)
{
    TConnectedPair LPair;
    EXPECT_EQ(LPair.Server->TakeFromInBuffer(0), "");
    LPair.Client->PutText("hello");
    // The five bytes may arrive in pieces, so filling is repeated until all are buffered, at most
    // ten times.
    for (int LPass = 0; LPass < 10 && LPair.Server->InBufferSize() < 5; ++LPass) {
        LPair.Server->FillInputBuffer(false, 5000);
    }
    ASSERT_EQ(LPair.Server->InBufferSize(), 5);

    try {
        LPair.Server->TakeFromInBuffer(6);
        FAIL() << "no exception";
    } catch (const EIdNotEnoughDataInBuffer& E) {
        EXPECT_EQ(E.Message(), "Not enough data in buffer.");
    }
    // The refused take of 6 has removed nothing, so the same 5 bytes can now be taken as 2 and 3.
    EXPECT_EQ(LPair.Server->InBufferSize(), 5);
    EXPECT_EQ(LPair.Server->TakeFromInBuffer(2), "he");
    EXPECT_EQ(LPair.Server->TakeFromInBuffer(3), "llo");
    EXPECT_EQ(LPair.Server->InBufferSize(), 0);
}

TEST(TCPConnection, ReadsAndWritesAreCountedAsWorkOnlyInsideAUnit)
{
    TConnectedPair LPair;
    std::vector<int> LWritten;
    std::vector<int> LRead;
    // Both ends report into the same two vectors, sorted by mode, so a count given under the wrong
    // mode turns up in the wrong vector.
    LPair.Client->OnWork = [&](TComponent*, TWorkMode AMode, int ACount) {
        (AMode == wmWriting ? LWritten : LRead).push_back(ACount);
    };
    LPair.Server->OnWork = [&](TComponent*, TWorkMode AMode, int ACount) {
        (AMode == wmWriting ? LWritten : LRead).push_back(ACount);
    };

    LPair.Client->PutText("outside");
    ReadAtLeast(*LPair.Server, 7);
    EXPECT_TRUE(LWritten.empty());
    EXPECT_TRUE(LRead.empty());

    // Each end opens a unit in the mode it is about to use. The 10 passed here is not what gets
    // reported: the handlers see the 5 bytes that really move.
    LPair.Client->StartWork(wmWriting, 10);
    LPair.Server->StartWork(wmReading, 10);
    LPair.Client->PutText("hello");
    ASSERT_EQ(ReadAtLeast(*LPair.Server, 5), "hello");
    LPair.Client->FinishWork(wmWriting);
    LPair.Server->FinishWork(wmReading);
    EXPECT_EQ(LWritten, std::vector<int>{5});
    EXPECT_EQ(LRead, std::vector<int>{5});
}

TEST(TCPConnection, ResetByPeerRaisesAndLeavesTheConnectionOpen)
{
    if (RunningUnderWine()) {
        GTEST_SKIP() << "wine does not pass a peer's reset on to a receive as 10054";
    }
    TConnectedPair LPair;
    TEventLog LLog;
    LLog.Watch(*LPair.Server);
    // An abortive close: linger on with 0 seconds, no shutdown first, so the
    // peer sends a reset instead of a FIN.
    TIdSocketHandle& LPeer = *LPair.Client->SocketBinding();
    // Taken before ResetState, as the calls below work on the socket directly through the stack
    // and no longer through the connection.
    const TIdStackSocketHandle LPeerSocket = LPeer.OsSocket();
    LPeer.ResetState(true);
    const int SoLinger = 0x0080; // its Windows Sockets number; value: on/off, seconds
    const uint16_t LLinger[2] = {1, 0};
    ASSERT_EQ(TheStack->SockSetSockOpt(LPeerSocket, Id_SOL_SOCKET, SoLinger, LLinger, sizeof(LLinger)), 0);
    TheStack->SockCloseSocket(LPeerSocket);

    try {
        LPair.Server->DrainInputBuffer();
        FAIL() << "no exception";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.SocketErrorCode(), 10054);
        EXPECT_EQ(E.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
    }
    // Unlike an orderly close, the reset reaches the caller as an error without a teardown: the
    // connection still counts as open and nothing has been logged.
    EXPECT_TRUE(LPair.Server->IsConnected());
    EXPECT_FALSE(LPair.Server->PeerClosed());
    EXPECT_TRUE(LLog.Entries().empty());
    // Closing after a reset is the owner's decision, and reports as usual.
    LPair.Server->CloseConnection();
    EXPECT_EQ(LLog.Entries(), ClosedOnce);
}

TEST(TCPConnection, SendAfterOwnShutdownRaises10058AndCloses)
{
    TConnectedPair LPair;
    TEventLog LLog;
    LLog.Watch(*LPair.Server);
    // Shut the sending direction down underneath the connection.
    TheStack->SockShutdown(LPair.Server->SocketBinding()->OsSocket(), Id_SD_SEND);
    try {
        LPair.Server->PutText("x");
        FAIL() << "no exception";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.SocketErrorCode(), 10058);
    }
    // A failed send, unlike the failed receive after a reset, tears the connection down before its
    // error reaches the caller, so the full sequence is already logged.
    EXPECT_EQ(LLog.Entries(), ClosedOnce);
    EXPECT_FALSE(LPair.Server->IsConnected());
}

TEST(TCPConnection, DestroyingAConnectedConnectionClosesSilently)
{
    TConnectedPair LPair;
    TEventLog LLog;
    LLog.Watch(*LPair.Server);
    // Destruction closes the socket but gives neither status nor event, in contrast to
    // CloseConnection.
    LPair.Server.reset();
    EXPECT_TRUE(LLog.Entries().empty());
    // The peer sees the close.
    EXPECT_EQ(LPair.Client->DrainInputBuffer(), "");
    EXPECT_FALSE(LPair.Client->IsConnected());
}

TEST(TCPConnection, FailingDisconnectHandlerStillLeavesTheSocketClosed)
{
    TConnectedPair LPair;
    LPair.Server->OnStatus = [](TComponent*, TIdStatus AStatus, const std::string&) {
        // This is the first status of a teardown, so raising here cuts the sequence short at its
        // earliest point. The socket has to go nevertheless.
        if (AStatus == stDisconnecting) {
            throw std::runtime_error("handler failed");
        }
    };
    EXPECT_THROW(LPair.Server->CloseConnection(), std::runtime_error);
    EXPECT_FALSE(LPair.Server->SocketBinding()->HasSocket());
    EXPECT_FALSE(LPair.Server->IsConnected());
    // The handler is still installed and would raise again if the teardown ran a second time.
    EXPECT_NO_THROW(LPair.Server->CloseConnection()) << "the socket was torn down twice";
    // The peer sees the close.
    EXPECT_EQ(LPair.Client->DrainInputBuffer(), "");
}

TEST(TCPConnection, ClearConnectionStateMakesAClosedConnectionUnconnected)
{
    TConnectedPair LPair;
    LPair.Client->PutText("left over");
    LPair.Client->CloseConnection();
    ReadAtLeast(*LPair.Server, 100); // reads until the close
    ASSERT_TRUE(LPair.Server->PeerClosed());

    // Besides the flag and the buffered bytes, the addresses of both ends are forgotten, so the
    // object reads like one that was never connected.
    LPair.Server->ClearConnectionState();
    EXPECT_FALSE(LPair.Server->PeerClosed());
    EXPECT_EQ(LPair.Server->InBufferSize(), 0);
    EXPECT_EQ(LPair.Server->SocketBinding()->IP(), "");
    EXPECT_EQ(LPair.Server->SocketBinding()->Port(), 0);
    EXPECT_EQ(LPair.Server->SocketBinding()->RemoteIP(), "");
    EXPECT_FALSE(LPair.Server->IsConnected());
}

// ------------------------------------------------------------- two threads

// Waits for a worker with a generous bound; a worker that never wakes would
// otherwise hang the whole run.
void ExpectWorkerEnds(std::future<void>& AWorker)
{
    if (AWorker.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the worker blocked on the socket never woke";
        // Returning is no way out: the future comes from std::async, whose destructor waits for
        // the task, so the run would hang on the same blocked worker.
        std::abort();
    }
    // Rethrows what the worker let escape, so an exception outside EIdException fails the test
    // instead of vanishing.
    AWorker.get();
}

// Drains until the connection is closed; an error of a wait or receive cut
// short by the close also ends it.
std::future<void> StartDrainingWorker(TIdTCPConnection& AConnection, std::atomic<bool>& AStarted)
{
    // The async policy forces a separate thread; a deferred task would not run before get, and
    // AStarted would stay false. Connection and flag are captured by reference and must outlive
    // the worker.
    return std::async(std::launch::async, [&AConnection, &AStarted] {
        // Set before the first drain, so it tells that the thread runs, not that it is already
        // blocked in a receive.
        AStarted.store(true);
        try {
            for (int LPass = 0; LPass < 100000 && AConnection.IsConnected(); ++LPass) {
                AConnection.DrainInputBuffer();
            }
        } catch (const EIdException&) {
        }
    });
}

void WaitUntil(const std::atomic<bool>& AFlag)
{
    for (int LSpin = 0; LSpin < 1000000 && !AFlag.load(); ++LSpin) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(AFlag.load());
}

TEST(TCPConnectionThreads, TearDownFromAnotherThreadWakesABlockedDrain)
{
    TConnectedPair LPair;
    TEventLog LLog;
    LLog.Watch(*LPair.Server);
    std::atomic<bool> LStarted{false};
    std::future<void> LWorker = StartDrainingWorker(*LPair.Server, LStarted);
    WaitUntil(LStarted);
    // Give the worker time to block in its wait: it must wake either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Runs while the worker may be inside a receive on the same socket. The close has to wake it,
    // and only one of the two threads may report the teardown.
    LPair.Server->TearDownSocket();
    ExpectWorkerEnds(LWorker);
    EXPECT_EQ(LLog.Entries(), ClosedOnce);
    EXPECT_FALSE(LPair.Server->IsConnected());
    // The peer sees the close.
    EXPECT_EQ(LPair.Client->DrainInputBuffer(), "");
}

TEST(TCPConnectionThreads, StopPeerCloseAndWorkerRaceToOneTeardown)
{
    // The interleaving differs from run to run, so the race is repeated, each round with a fresh
    // pair, log and worker.
    for (int LRound = 0; LRound < 300; ++LRound) {
        SCOPED_TRACE("round " + std::to_string(LRound));
        TConnectedPair LPair;
        TEventLog LLog;
        LLog.Watch(*LPair.Server);

        std::atomic<bool> LStarted{false};
        std::future<void> LWorker = StartDrainingWorker(*LPair.Server, LStarted);
        WaitUntil(LStarted);
        // Vary how far the worker gets before the closers start.
        const auto LUntil = std::chrono::steady_clock::now() + std::chrono::microseconds((LRound % 5) * 40);
        while (std::chrono::steady_clock::now() < LUntil) {
        }

        // Holds both closers back until each thread exists, so that their calls come as close
        // together as possible.
        std::atomic<bool> LGo{false};
        std::thread LStopper([&] {
            WaitUntil(LGo);
            LPair.Server->TearDownSocket();
        });
        std::thread LPeer([&] {
            WaitUntil(LGo);
            LPair.Client->CloseConnection();
        });
        LGo.store(true);
        LStopper.join();
        LPeer.join();
        ExpectWorkerEnds(LWorker);

        // Handlers may have run on either thread, but once and in order.
        EXPECT_EQ(LLog.Entries(), ClosedOnce);
        EXPECT_FALSE(LPair.Server->IsConnected());
        // Expected whoever came first, also in rounds where this side's own TearDownSocket wins.
        EXPECT_TRUE(LPair.Server->PeerClosed());
        if (HasFailure()) {
            break;
        }
    }
}

} // namespace
