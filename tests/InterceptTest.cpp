/*
 * Checks how a TCP connection drives an intercept: when it attaches and detaches, which bytes the
 * hooks are shown, and what follows when a hook does the receiving or sending itself. The
 * recording intercept writes its calls into the log that also watches the connection's status
 * texts and disconnect event, so one list of strings fixes the order of both. In the paired tests
 * only the accepted side has the hook, and the client acts as a plain peer. Take-over flags and
 * scripts have to be set before the traffic they are meant to handle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "connection/IdIntercept.h"
#include "connection/IdTCPClient.h"
#include "stack/IdException.h"
#include "stack/IdSocketHandle.h"
#include "stack/IdStack.h"
#include "tests/ConnectionFixture.h"

namespace {

// Logs every hook call into a TEventLog; can take over receives (from a
// script of results) and sends (at most SendLimit bytes a call).
class TRecordingIntercept : public TIdConnectionIntercept {
public:
    // Keeps a reference to the log, which must therefore outlive the intercept.
    explicit TRecordingIntercept(TEventLog& ALog) : TIdConnectionIntercept(nullptr), FLog(ALog) {}

    void AttachSocket(TIdSocketHandle* ASocket) override
    {
        FLog.Add("AttachSocket");
        // The base call stores the socket that AttachedSocket returns and fires OnConnect; without
        // it the override would only log.
        TIdConnectionIntercept::AttachSocket(ASocket);
    }
    void DetachSocket() override
    {
        FLog.Add("DetachSocket");
        TIdConnectionIntercept::DetachSocket();
    }
    void AfterReceive(void* ABuffer, int ACount) override
    {
        // Built from pointer and count, so zero bytes survive and a zero-byte receive is logged as
        // a bare "AfterReceive:". The entry has to be made before the buffer is overwritten below.
        FLog.Add("AfterReceive:" + std::string(static_cast<char*>(ABuffer), static_cast<std::size_t>(ACount)));
        // Scribbling here must not reach what the connection hands out.
        std::memset(ABuffer, 'X', static_cast<std::size_t>(ACount));
    }
    void AfterSend(const void* ABuffer, int ACount) override
    {
        FLog.Add("AfterSend:" + std::string(static_cast<const char*>(ABuffer), static_cast<std::size_t>(ACount)));
    }
    // Each scripted step either gives bytes or runs a function for its result.
    int ReceiveInto(void* ABuffer, int ALength) override
    {
        FLog.Add("ReceiveInto");
        if (Script.empty()) {
            // A used-up script returns 0, which the connection takes for the peer's close.
            return 0;
        }
        // The step is copied out before the pop, which destroys the queued one. Popping before the
        // call also means that a step runs once even if it throws.
        std::function<int(char*, int)> LStep = Script.front();
        Script.pop_front();
        return LStep(static_cast<char*>(ABuffer), ALength);
    }
    int SendFrom(const void* ABuffer, int ALength) override
    {
        // The log entry holds the bytes taken, not those offered. With SendLimit at 0 it is a bare
        // "SendFrom:" and the result is 0.
        const int LCount = std::min(ALength, SendLimit);
        FLog.Add("SendFrom:" + std::string(static_cast<const char*>(ABuffer), static_cast<std::size_t>(LCount)));
        return LCount;
    }

    // Until this is called the connection reads from its socket and leaves ReceiveInto alone;
    // TakeOverSends does the same for SendFrom.
    void TakeOverReceives() { FHandlesReceive = true; }
    void TakeOverSends() { FHandlesSend = true; }

    std::deque<std::function<int(char*, int)>> Script;
    int SendLimit = 4;

private:
    TEventLog& FLog;
};

std::function<int(char*, int)> Gives(const std::string& AText)
{
    // The text is captured by value because the step runs after the argument is gone. Whatever
    // exceeds ALength is dropped, not kept for a later step.
    return [AText](char* ABuffer, int ALength) {
        const int LCount = std::min(ALength, static_cast<int>(AText.size()));
        std::memcpy(ABuffer, AText.data(), static_cast<std::size_t>(LCount));
        return LCount;
    };
}

// A pair whose accepted side has a recording intercept enabled.
class InterceptTest : public ::testing::Test {
protected:
    InterceptTest()
    {
        Log.Watch(*Pair.Server);
        Pair.Server->SetIntercept(&Hook);
        // Has to follow SetIntercept: enabling with no intercept set raises.
        Pair.Server->SetInterceptEnabled(true);
    }

    // The order of these members matters. They are destroyed in reverse, so the connections go
    // first, while the hook and the log they may still call exist.
    TEventLog Log;
    TRecordingIntercept Hook{Log};
    TConnectedPair Pair;
};

TEST(ConnectionIntercept, AttachRecordsTheSocketAndFiresOnConnectWithTheIntercept)
{
    TIdConnectionIntercept LIntercept;
    TIdSocketHandle LHandle(nullptr);
    EXPECT_FALSE(LIntercept.HandlesReceive());
    EXPECT_FALSE(LIntercept.HandlesSend());
    EXPECT_EQ(LIntercept.AttachedSocket(), nullptr);

    LIntercept.AttachSocket(&LHandle);
    EXPECT_EQ(LIntercept.AttachedSocket(), &LHandle);

    TComponent* LSender = nullptr;
    LIntercept.OnConnect = [&](TComponent* ASender) { LSender = ASender; };
    // The first attach ran with no handler set and fired nothing. This one repeats the same handle
    // and must report the intercept itself as the sender, not a connection.
    LIntercept.AttachSocket(&LHandle);
    EXPECT_EQ(LSender, &LIntercept);

    LIntercept.DetachSocket();
    EXPECT_EQ(LIntercept.AttachedSocket(), nullptr);
    char LByte = 'a';
    // The base class moves no bytes and returns 0, so a subclass that takes over a direction has
    // to override the matching method.
    EXPECT_EQ(LIntercept.ReceiveInto(&LByte, 1), 0);
    EXPECT_EQ(LIntercept.SendFrom(&LByte, 1), 0);
}

TEST(ConnectionIntercept, EnablingWithoutAnInterceptRaisesUnlessLoading)
{
    TIdTCPConnection LConnection;
    try {
        LConnection.SetInterceptEnabled(true);
        FAIL() << "no exception";
    } catch (const EIdInterceptPropIsNil& E) {
        EXPECT_EQ(E.Message(), "InterceptEnabled cannot be set to true when Intercept is nil.");
    }
    EXPECT_FALSE(LConnection.InterceptEnabled());
    {
        // While this object lives the connection counts as loading, and the flag may be set ahead
        // of the intercept it refers to.
        TComponentLoading LLoading(LConnection);
        LConnection.SetInterceptEnabled(true);
        EXPECT_TRUE(LConnection.InterceptEnabled());
    }
    // With no intercept the hooks stay dormant: closing calls nothing.
    EXPECT_NO_THROW(LConnection.CloseConnection());
}

TEST(ConnectionIntercept, DestroyedOrClearedInterceptIsDroppedAndDisabled)
{
    TIdTCPConnection LConnection;
    auto* LIntercept = new TIdConnectionIntercept(nullptr);
    LConnection.SetIntercept(LIntercept);
    LConnection.SetInterceptEnabled(true);
    // The connection still points at the intercept here. It has to forget it and switch the flag
    // off, or later traffic would call a destroyed object.
    delete LIntercept;
    EXPECT_EQ(LConnection.Intercept(), nullptr);
    EXPECT_FALSE(LConnection.InterceptEnabled());

    TIdConnectionIntercept LOther;
    LConnection.SetIntercept(&LOther);
    LConnection.SetInterceptEnabled(true);
    LConnection.SetIntercept(nullptr);
    EXPECT_FALSE(LConnection.InterceptEnabled());
}

TEST(ConnectionIntercept, ClientAttachesAfterConnectingAndBeforeConnected)
{
    TEventLog LLog;
    TRecordingIntercept LHook(LLog);
    TIdTCPClient LClient;
    TLoopbackListener LListener;
    LLog.Watch(LClient);
    LClient.OnConnected = [&](TComponent*) { LLog.Add("OnConnected"); };
    LClient.SetIntercept(&LHook);
    LClient.SetInterceptEnabled(true);
    LClient.SetHost("127.0.0.1");
    LClient.SetPort(LListener.Port());

    LClient.OpenConnection();
    // AttachSocket stands between the two status texts: the socket is connected by then, and the
    // OnConnected handler already finds the hook in place.
    EXPECT_EQ(LLog.Entries(),
              (std::vector<std::string>{"Connecting to 127.0.0.1.", "AttachSocket", "Connected.", "OnConnected"}));
    EXPECT_EQ(LHook.AttachedSocket(), LClient.SocketBinding());
}

TEST(ConnectionIntercept, ClientWithTheInterceptDisabledDoesNotAttach)
{
    TEventLog LLog;
    TRecordingIntercept LHook(LLog);
    TIdTCPClient LClient;
    TLoopbackListener LListener;
    // The intercept is set but never enabled. The log does not watch this client, so any entry
    // could only be a hook call.
    LClient.SetIntercept(&LHook);
    LClient.SetHost("127.0.0.1");
    LClient.SetPort(LListener.Port());
    LClient.OpenConnection();
    LClient.PutText("quiet");
    LClient.CloseConnection();
    EXPECT_TRUE(LLog.Entries().empty());
}

TEST_F(InterceptTest, DetachComesLastOnEveryTeardownAlsoWhenClosed)
{
    Pair.Server->CloseConnection();
    EXPECT_EQ(Log.Entries(),
              (std::vector<std::string>{"Disconnecting from 127.0.0.1.", "Not connected.", "OnDisconnected",
                                        "DetachSocket"}));
    Log.Clear();
    // A second close reports no status and no event but detaches again, so DetachSocket must cope
    // with repeated calls.
    Pair.Server->CloseConnection();
    EXPECT_EQ(Log.Entries(), std::vector<std::string>{"DetachSocket"});
}

TEST_F(InterceptTest, AfterReceiveSeesTheBytesButCannotChangeWhatIsHandedOut)
{
    Pair.Client->PutText(std::string("ab\0\xFF", 4));
    // By now the hook has filled its buffer with X, yet the reader still gets the four bytes as
    // sent.
    EXPECT_EQ(ReadAtLeast(*Pair.Server, 4), std::string("ab\0\xFF", 4));
    EXPECT_EQ(Log.Count("AfterReceive:" + std::string("ab\0\xFF", 4)), 1);

    Log.Clear();
    Pair.Client->CloseConnection();
    EXPECT_EQ(Pair.Server->DrainInputBuffer(), "");
    // Told of the zero-byte receive too, before the teardown.
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"AfterReceive:", "Disconnecting from 127.0.0.1.",
                                                       "Not connected.", "OnDisconnected", "DetachSocket"}));
}

TEST_F(InterceptTest, ReceiveIntoTakesThePlaceOfTheSocket)
{
    Hook.TakeOverReceives();
    Hook.Script = {Gives("from the hook")};
    // Even with receives taken over, the connection first waits for its real socket to become
    // readable; without these bytes the hook would not be reached.
    Pair.Client->PutText("wakes the wait"); // stays unread in the socket
    EXPECT_EQ(Pair.Server->DrainInputBuffer(), "from the hook");
    EXPECT_EQ(Log.Count("ReceiveInto"), 1);

    // The hook's 0 reads as the peer's close.
    Log.Clear();
    // The script is empty now, and the client's unread text still wakes the wait.
    EXPECT_EQ(Pair.Server->DrainInputBuffer(), "");
    EXPECT_EQ(Log.Entries(),
              (std::vector<std::string>{"ReceiveInto", "AfterReceive:", "Disconnecting from 127.0.0.1.",
                                        "Not connected.", "OnDisconnected", "DetachSocket"}));
}

// A receive failing with 10058: the hook fails a send on a socket whose
// sending side is shut down, which leaves exactly that last error.
class ShutdownReceive : public InterceptTest {
protected:
    ShutdownReceive()
    {
        Hook.TakeOverReceives();
        // Uses a socket of a second pair, so the connection under test stays healthy and fails
        // only through its hook.
        TheStack->SockShutdown(Other.Client->SocketBinding()->OsSocket(), Id_SD_SEND);
        Pair.Client->PutText("wakes the wait");
    }
    std::function<int(char*, int)> Fails10058()
    {
        const TIdStackSocketHandle LShut = Other.Client->SocketBinding()->OsSocket();
        // The send returns -1 and leaves 10058 as the last error, which the connection reads once
        // the hook has returned.
        return [LShut](char*, int) { return TheStack->SockSend(LShut, "x", 1, 0); };
    }

    TConnectedPair Other;
};

TEST_F(ShutdownReceive, WithAnEmptyBufferClosesThenRaisesThoughNoRaiseWasAsked)
{
    Hook.Script = {Fails10058()};
    try {
        Pair.Server->DrainInputBuffer();
        FAIL() << "no exception";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.SocketErrorCode(), 10058);
    }
    // AfterReceive is missing because a failed receive is not reported to it. The teardown is
    // complete before the exception reaches the caller.
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"ReceiveInto", "Disconnecting from 127.0.0.1.",
                                                       "Not connected.", "OnDisconnected", "DetachSocket"}));
    EXPECT_FALSE(Pair.Server->IsConnected());
}

TEST_F(ShutdownReceive, WithBufferedBytesClosesAndKeepsThem)
{
    Hook.Script = {Gives("kept"), Fails10058()};
    ASSERT_EQ(Pair.Server->FillInputBuffer(true, 5000), 4);
    // The same failure as in the test above, but 4 bytes are still unread, so it closes and
    // returns 0 instead of raising.
    EXPECT_EQ(Pair.Server->FillInputBuffer(true, 5000), 0);
    EXPECT_FALSE(Pair.Server->SocketBinding()->HasSocket());
    EXPECT_EQ(Log.Count("Not connected."), 1);
    EXPECT_EQ(Pair.Server->TakeFromInBuffer(4), "kept");
}

TEST_F(InterceptTest, SendFromTakesThePlaceOfTheSocketPassByPass)
{
    Hook.TakeOverSends();
    Pair.Server->PutText("hello world");
    // The hook takes at most 4 bytes a pass: of 11 offered it takes 4, of the remaining 7 another
    // 4, then the last 3. AfterSend is shown what each pass offered, not what was taken.
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"SendFrom:hell", "AfterSend:hello world", "SendFrom:o wo",
                                                       "AfterSend:o world", "SendFrom:rld", "AfterSend:rld"}));
    EXPECT_EQ(Pair.Client->FillInputBuffer(false, 100), 0) << "bytes went to the socket";
}

TEST_F(InterceptTest, SendFromReturningZeroIsAClosedPeerEvenWithBytesBuffered)
{
    Pair.Client->PutText("unread");
    ASSERT_GT(Pair.Server->FillInputBuffer(false, 5000), 0);
    Hook.TakeOverSends();
    Hook.SendLimit = 0;
    // Must raise at once rather than offer the same bytes again and again.
    EXPECT_THROW(Pair.Server->PutText("lost"), EIdConnClosedGracefully);
    EXPECT_EQ(Log.Count("SendFrom:"), 1);
    EXPECT_FALSE(Pair.Server->IsConnected());
    EXPECT_EQ(Log.Count("OnDisconnected"), 1);
    // Bytes received before the failure stay readable although the connection is closed.
    EXPECT_EQ(Pair.Server->TakeFromInBuffer(Pair.Server->InBufferSize()), "unread");
}

TEST_F(InterceptTest, AfterSendSeesWhatTheSocketWasOffered)
{
    Pair.Server->PutText(std::string("\0\x80z", 3));
    // With sends not taken over there is no SendFrom entry, and the single AfterSend shows that
    // one pass was enough for the three bytes.
    EXPECT_EQ(Log.Entries(), std::vector<std::string>{"AfterSend:" + std::string("\0\x80z", 3)});
    EXPECT_EQ(ReadAtLeast(*Pair.Client, 3), std::string("\0\x80z", 3));
}

} // namespace
