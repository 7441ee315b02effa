// Plain loopback sockets for tests that need what the engine's own classes
// hide on purpose: a reset instead of an end of data, a half close, the
// error a receive ends with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

// A connected socket to 127.0.0.1:APort (receives give up after 10 s), or -1.
inline int RawConnect(int APort)
{
    const int LSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (LSocket < 0) {
        return -1;
    }
    timeval LTimeout{10, 0};
    setsockopt(LSocket, SOL_SOCKET, SO_RCVTIMEO, &LTimeout, sizeof(LTimeout));
    sockaddr_in LAddress{};
    LAddress.sin_family = AF_INET;
    LAddress.sin_port = htons(static_cast<uint16_t>(APort));
    LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(LSocket, reinterpret_cast<const sockaddr*>(&LAddress), sizeof(LAddress)) != 0) {
        close(LSocket);
        return -1;
    }
    return LSocket;
}

// The local port of a bound socket.
inline int RawLocalPort(int ASocket)
{
    sockaddr_in LAddress{};
    socklen_t LLength = sizeof(LAddress);
    getsockname(ASocket, reinterpret_cast<sockaddr*>(&LAddress), &LLength);
    return ntohs(LAddress.sin_port);
}

// Closes with a reset rather than an end of data.
inline void RawReset(int ASocket)
{
    linger LLinger{1, 0};
    setsockopt(ASocket, SOL_SOCKET, SO_LINGER, &LLinger, sizeof(LLinger));
    close(ASocket);
}

inline bool RawSend(int ASocket, const std::string& AData)
{
    return send(ASocket, AData.data(), AData.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(AData.size());
}

// Exactly ACount bytes, or fewer when the stream ended, failed or 10 s went
// by; AError gets the errno of a failed receive (0 otherwise).
inline std::string RawReceive(int ASocket, std::size_t ACount, int* AError = nullptr)
{
    std::string LData;
    if (AError) {
        *AError = 0;
    }
    char LBuffer[65536];
    while (LData.size() < ACount) {
        const std::size_t LWant = std::min(sizeof(LBuffer), ACount - LData.size());
        const ssize_t LCount = recv(ASocket, LBuffer, LWant, 0);
        if (LCount <= 0) {
            if (LCount < 0 && AError) {
                *AError = errno;
            }
            break;
        }
        LData.append(LBuffer, static_cast<std::size_t>(LCount));
    }
    return LData;
}

// How the stream ends after what is still to be read: 0 for an end of data,
// the errno of a failure (ECONNRESET for a reset), EAGAIN when 10 s went by.
inline int RawEnding(int ASocket)
{
    char LBuffer[4096];
    for (;;) {
        const ssize_t LCount = recv(ASocket, LBuffer, sizeof(LBuffer), 0);
        if (LCount == 0) {
            return 0;
        }
        if (LCount < 0) {
            return errno == EWOULDBLOCK ? EAGAIN : errno;
        }
    }
}

// A listening socket on 127.0.0.1, port chosen by the system.
class TRawListener {
public:
    // AReceiveBuffer > 0: the receive buffer of every connection it takes,
    // set before the handshake so that their window never opens wider.
    explicit TRawListener(int AReceiveBuffer = 0)
    {
        FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (AReceiveBuffer > 0) {
            setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof(AReceiveBuffer));
        }
        sockaddr_in LAddress{};
        LAddress.sin_family = AF_INET;
        LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FSocket, reinterpret_cast<const sockaddr*>(&LAddress), sizeof(LAddress));
        listen(FSocket, 64);
    }
    ~TRawListener() { close(FSocket); }
    TRawListener(const TRawListener&) = delete;
    TRawListener& operator=(const TRawListener&) = delete;

    int Port() const { return RawLocalPort(FSocket); }
    // The next connection (receives give up after 10 s), or -1 after 10 s.
    int Accept()
    {
        pollfd LWait{FSocket, POLLIN, 0};
        if (poll(&LWait, 1, 10000) != 1) {
            return -1;
        }
        const int LSocket = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (LSocket >= 0) {
            timeval LTimeout{10, 0};
            setsockopt(LSocket, SOL_SOCKET, SO_RCVTIMEO, &LTimeout, sizeof(LTimeout));
        }
        return LSocket;
    }

private:
    int FSocket = -1;
};
