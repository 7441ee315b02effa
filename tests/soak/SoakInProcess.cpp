/*
 * Times how long a TIdMappedPortTCP takes to stop, by switching it off or by deleting it. Start
 * comes first: it builds the mapper and saves the port and settings that Recreate reuses. Destroy
 * and Make are the two halves of Recreate, and the destructor also goes through Destroy.
 */
#include "tests/soak/SoakInProcess.h"

#include "server/IdMappedPortTCP.h"
#include "stack/IdSocketHandle.h"
#include "tests/soak/SoakSupport.h"

namespace soak {

namespace {

class EngineMapper : public InProcessMapper {
public:
    ~EngineMapper() override { Destroy(); }

    int Start(int remotePort, int terminateWaitMs) override
    {
        FRemotePort = remotePort;
        FWait = terminateWaitMs;
        // Port 0 lets the system pick a free port, so the real number is read from the binding
        // after activation.
        Make(0);
        FPort = FMapper->Bindings()->Items(0)->Port();
        return FPort;
    }

    long Cycle() override
    {
        uint64_t t0 = NowMs();
        FMapper->SetActive(false);
        long took = static_cast<long>(NowMs() - t0);
        FMapper->SetActive(true);
        return took;
    }

    long Recreate() override
    {
        long took = Destroy();
        Make(FPort);
        return took;
    }

    long Destroy() override
    {
        // FMapper is null after a Destroy, so a repeated call, or the destructor's, returns 0.
        if (!FMapper)
            return 0;
        uint64_t t0 = NowMs();
        delete FMapper;
        FMapper = nullptr;
        return static_cast<long>(NowMs() - t0);
    }

    int Port() const override { return FPort; }

private:
    void Make(int localPort)
    {
        FMapper = new TIdMappedPortTCP(nullptr);
        FMapper->SetMappedHost("127.0.0.1");
        FMapper->SetMappedPort(FRemotePort);
        FMapper->SetDefaultPort(localPort);
        FMapper->SetTerminateWaitTime(FWait);
        FMapper->SetActive(true);
    }

    TIdMappedPortTCP* FMapper = nullptr;
    int FRemotePort = 0;
    int FWait = 0;
    int FPort = 0;
};

} // namespace

std::unique_ptr<InProcessMapper> MakeInProcessMapper() { return std::make_unique<EngineMapper>(); }

} // namespace soak
