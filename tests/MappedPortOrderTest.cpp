// The order in which a mapper's outgoing connections reach the remote: some
// protocols tell a client's connections apart by that order alone, so two
// connections opened one after the other must arrive one after the other,
// also when the first one's set-up is slower. A set-up that takes far
// longer (a slow look-up) holds up the next one only briefly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/IdMappedPortTCP.h"
#include "stack/IdSocketHandle.h"
#include "tests/ServerTestSupport.h"

namespace {

// Records for each connection the number it sent first and the place the
// remote accepted it in.
class TOrderRecordingRemote {
public:
    TOrderRecordingRemote()
    {
        BindLoopback(FServer);
        FServer.SetTerminateWaitTime(30000);
        FServer.OnExecute = [this](TIdPeerThread* AThread) {
            TIdTCPServerConnection* LConnection = AThread->PeerConnection();
            const std::string LIndex = ReadUpTo(*LConnection, 4);
            if (LIndex.size() == 4) {
                std::lock_guard<std::mutex> G(FLock);
                FPlaceOf[std::stoi(LIndex)] = LConnection->AcceptOrder();
            }
            std::string LRest;
            ReadUntilClosed(*LConnection, LRest, 30000);
            LConnection->CloseConnection();
        };
        FServer.SetActive(true);
    }
    int Port() { return ListeningPort(FServer); }
    // The remote's place of the connection that sent AIndex; 0 until it came.
    uint64_t PlaceOf(int AIndex)
    {
        std::lock_guard<std::mutex> G(FLock);
        auto LFound = FPlaceOf.find(AIndex);
        return LFound == FPlaceOf.end() ? 0 : LFound->second;
    }

private:
    std::mutex FLock;
    std::map<int, uint64_t> FPlaceOf;
    TIdTCPServer FServer{nullptr};
};

// Four digits, the first a 1.
std::string IndexText(int AIndex)
{
    return std::to_string(1000 + AIndex);
}

// Pairs of connections opened back to back; the first of each pair may be
// held in the mapper's hook before its connect for a while.
struct TOrderCase {
    const char* Name;
    int Pairs;
    int FirstHeldMs;
};

class MappedPortOrderTest : public ::testing::TestWithParam<TOrderCase> {};

TEST_P(MappedPortOrderTest, ConnectionsOpenedOneAfterTheOtherReachTheRemoteInThatOrder)
{
    const TOrderCase& LCase = GetParam();
    TOrderRecordingRemote LRemote;
    auto LMapper = MakeLoopbackMapper("127.0.0.1", LRemote.Port(), 30000);
    LMapper->OnBeforeClientConnect = [&LCase](TComponent*, TIdPeerThread* AThread, TIdTCPClient*) {
        // The mapper numbers its connections from 1: the odd ones open a pair.
        if (AThread->PeerConnection()->AcceptOrder() % 2 == 1 && LCase.FirstHeldMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(LCase.FirstHeldMs));
        }
    };
    LMapper->SetActive(true);

    int LCrossed = 0;
    for (int i = 0; i < LCase.Pairs; ++i) {
        auto LFirst = ConnectTo(ListeningPort(*LMapper));
        auto LSecond = ConnectTo(ListeningPort(*LMapper));
        LFirst->PutText(IndexText(2 * i));
        LSecond->PutText(IndexText(2 * i + 1));
        ASSERT_TRUE(WaitUntil([&] { return LRemote.PlaceOf(1000 + 2 * i) && LRemote.PlaceOf(1001 + 2 * i); }, 20000))
            << "pair " << i << " never reached the remote";
        if (LRemote.PlaceOf(1000 + 2 * i) > LRemote.PlaceOf(1001 + 2 * i)) {
            ++LCrossed;
        }
    }
    EXPECT_EQ(LCrossed, 0) << "of " << LCase.Pairs << " pairs";
}

INSTANTIATE_TEST_SUITE_P(Cases, MappedPortOrderTest,
                         ::testing::Values(TOrderCase{"BackToBack", 100, 0}, TOrderCase{"FirstSlower", 10, 30}),
                         [](const ::testing::TestParamInfo<TOrderCase>& AInfo) { return AInfo.param.Name; });

// A first connection whose set-up takes very long (a slow name look-up)
// holds up the one after it only for a short while: the second reaches the
// remote while the first is still being set up.
TEST(MappedPortOrderBoundTest, ASlowFirstConnectionDoesNotHoldUpTheNextForLong)
{
    TOrderRecordingRemote LRemote;
    TGate LSecondArrived;
    std::atomic<bool> LReleasedByArrival{false};
    auto LMapper = MakeLoopbackMapper("127.0.0.1", LRemote.Port(), 30000);
    LMapper->OnBeforeClientConnect = [&](TComponent*, TIdPeerThread* AThread, TIdTCPClient*) {
        if (AThread->PeerConnection()->AcceptOrder() == 1) {
            LReleasedByArrival = LSecondArrived.Wait(20000);
        }
    };
    LMapper->SetActive(true);

    auto LFirst = ConnectTo(ListeningPort(*LMapper));
    auto LSecond = ConnectTo(ListeningPort(*LMapper));
    LFirst->PutText(IndexText(0));
    LSecond->PutText(IndexText(1));
    const bool LSecondCame = WaitUntil([&] { return LRemote.PlaceOf(1001) != 0; }, 20000);
    LSecondArrived.Open();
    EXPECT_TRUE(LSecondCame) << "the second connection waited for the first one's set-up";
    ASSERT_TRUE(WaitUntil([&] { return LRemote.PlaceOf(1000) != 0; }, 30000));
    EXPECT_TRUE(LReleasedByArrival.load());
    EXPECT_GT(LRemote.PlaceOf(1000), LRemote.PlaceOf(1001));
}

} // namespace
