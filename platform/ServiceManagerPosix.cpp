/*
 * Sends the state as one datagram to the Unix socket named in the environment, opening and closing
 * a socket for each call.
 */
#include "platform/ServiceManager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

void NotifyServiceManager(const std::string& AState) {
    const char* Path = std::getenv("NOTIFY_SOCKET");
    if (Path == nullptr || (Path[0] != '/' && Path[0] != '@')) return;
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    const std::size_t Length = std::strlen(Path);
    if (Length >= sizeof(Address.sun_path)) return;
    std::memcpy(Address.sun_path, Path, Length);
    // "@name" is a name in the abstract namespace: a leading zero byte.
    if (Path[0] == '@') Address.sun_path[0] = '\0';
    const int Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) return;
    // The length stops at the name's last byte, without a closing zero, because in the abstract
    // namespace every counted byte belongs to the name.
    sendto(Socket, AState.data(), AState.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&Address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Length));
    close(Socket);
}
