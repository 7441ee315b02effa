// A port mapper inside the soak tool's own process, switched off and on
// through its properties as the window does.
#pragma once

#include <memory>
#include <string>

namespace soak {

class InProcessMapper {
public:
    virtual ~InProcessMapper() = default;
    // Maps an ephemeral local port to 127.0.0.1:remotePort; gives the port.
    virtual int Start(int remotePort, int terminateWaitMs) = 0;
    // Deactivates and activates again; gives the milliseconds the stop took.
    // Raises std::exception when the mapper fails to start again.
    virtual long Cycle() = 0;
    // Destroys the active mapper (as closing the window does) and makes a new
    // one on the same local port; gives the milliseconds the destruction took.
    virtual long Recreate() = 0;
    // Destroys the mapper; gives the milliseconds it took.
    virtual long Destroy() = 0;
    virtual int Port() const = 0;
};

std::unique_ptr<InProcessMapper> MakeInProcessMapper();

} // namespace soak
