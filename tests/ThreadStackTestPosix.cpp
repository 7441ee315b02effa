// A thread on the reserved stack can resolve a name: the look-up is among
// the deepest things a connection thread does.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "platform/Thread.h"

namespace {

class TLookupThread : public TThread {
public:
    TLookupThread() : TThread(true) {}
    ~TLookupThread() override { WaitFor(); }
    int Result = -1;
    std::string Address;

protected:
    void Execute() override {
        addrinfo Hints{};
        Hints.ai_family = AF_INET;
        Hints.ai_socktype = SOCK_STREAM;
        addrinfo* Found = nullptr;
        Result = getaddrinfo("localhost", nullptr, &Hints, &Found);
        if (Result == 0 && Found) {
            char Host[64];
            if (getnameinfo(Found->ai_addr, Found->ai_addrlen, Host, sizeof(Host), nullptr, 0, NI_NUMERICHOST) == 0)
                Address = Host;
        }
        if (Found)
            freeaddrinfo(Found);
    }
};

TEST(ThreadStackTest, NameLookupFitsTheReservedStack) {
    TLookupThread T;
    T.Resume();
    T.WaitFor();
    EXPECT_EQ(T.Result, 0);
    EXPECT_EQ(T.Address, "127.0.0.1");
}

} // namespace
