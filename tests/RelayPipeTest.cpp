// The pool's pipes go back when the bytes they carry have gone: a pair that
// moved many messages through pipes holds none once it is quiet, and none
// after it ended. Small messages are copied, a stream goes through pipes.
// Counted through the stack (which passes the zero-copy calls on) and the
// pool.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/IdMappedPortTCP.h"
#include "tests/CountingStack.h"
#include "tests/ServerTestSupport.h"

namespace {

class RelayPipeLoans : public ::testing::Test {
protected:
    // The stack is swapped in while no thread of either server runs.
    RelayPipeLoans() : Counting(TheStack)
    {
        TheStack = &Counting;
        Counting.PassSplice(true);
        Remote.Start();
    }
    ~RelayPipeLoans() override
    {
        Mapper.reset();
        Remote.Server().SetActive(false);
        TheStack = Counting.Inner();
    }

    // Declared first: it keeps the real stack alive and is made before the
    // counting stack wraps it.
    TBackend Remote{TBackend::Echo};
    TCountingStack Counting;
    std::unique_ptr<TIdMappedPortTCP> Mapper;
};

TEST_F(RelayPipeLoans, AQuietOrEndedPairHoldsNoPipe)
{
    if (!TheStack->SockCanSplice()) {
        GTEST_SKIP() << "no zero-copy path on this platform";
    }
    Mapper = MakeLoopbackMapper("127.0.0.1", Remote.Port(), StopWaitMs);
    // Every burst through a pipe, however small.
    Mapper->SetSpliceFrom(0);
    Mapper->SetActive(true);
    auto LClient = ConnectTo(ListeningPort(*Mapper));
    constexpr int LMessages = 200;
    const std::string LMessage(1024, 'm');
    for (int i = 0; i < LMessages; ++i) {
        LClient->PutText(LMessage);
        ASSERT_EQ(ReadUpTo(*LClient, LMessage.size()), LMessage) << "message " << i;
    }
    EXPECT_GE(Counting.SpliceOuts.load(), 2 * LMessages) << "the messages did not go through pipes";
    EXPECT_GE(Mapper->PipeLoans(), 2);

    // Quiet, the pair holds no pipe, though it stays open.
    EXPECT_TRUE(WaitUntil([&] { return Mapper->PipesLent() == 0; })) << "an idle pair keeps its pipes";
    LClient->PutText(LMessage);
    ASSERT_EQ(ReadUpTo(*LClient, LMessage.size()), LMessage);
    LClient.reset();
    ASSERT_TRUE(WaitUntil([&] { return Mapper->PeerThreads().Count() == 0; }));
    EXPECT_EQ(Mapper->PipesLent(), 0) << "an ended pair did not give its pipes back";
}

// Echoes AMessage through the pair ACount times; false at the first echo
// that differs.
bool EchoRounds(TIdTCPClient& AClient, const std::string& AMessage, int ACount)
{
    for (int i = 0; i < ACount; ++i) {
        AClient.PutText(AMessage);
        if (ReadUpTo(AClient, AMessage.size()) != AMessage) {
            return false;
        }
    }
    return true;
}

TEST_F(RelayPipeLoans, SmallMessagesAreCopiedAStreamIsPipedAndItsEndCopiedAgain)
{
    if (!TheStack->SockCanSplice()) {
        GTEST_SKIP() << "no zero-copy path on this platform";
    }
    Mapper = MakeLoopbackMapper("127.0.0.1", Remote.Port(), StopWaitMs);
    Mapper->SetActive(true);
    auto LClient = ConnectTo(ListeningPort(*Mapper));
    const std::string LSmall(1024, 's');
    ASSERT_TRUE(EchoRounds(*LClient, LSmall, 100));
    EXPECT_EQ(Counting.SpliceOuts.load(), 0) << "small messages went through pipes";
    EXPECT_EQ(Mapper->PipeLoans(), 0);

    // Every byte value, so that a stretch lost or doubled at a switch shows.
    std::string LBig;
    for (int i = 0; i < 256 * 1024; ++i) {
        LBig.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
    }
    ASSERT_TRUE(EchoRounds(*LClient, LBig, 8)) << "the stream came back changed";
    const int LStreamed = Counting.SpliceOuts.load();
    EXPECT_GT(LStreamed, 0) << "the stream did not go through pipes";
    EXPECT_GE(Mapper->PipeLoans(), 1);

    // At most the first small message each way still goes by pipe.
    ASSERT_TRUE(EchoRounds(*LClient, LSmall, 50));
    EXPECT_LE(Counting.SpliceOuts.load() - LStreamed, 2) << "the pair kept piping small messages";
    LClient.reset();
    ASSERT_TRUE(WaitUntil([&] { return Mapper->PeerThreads().Count() == 0; }));
    EXPECT_EQ(Mapper->PipesLent(), 0);
}

} // namespace
