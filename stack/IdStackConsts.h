// Socket numbers shared by both stacks: values are the Windows Sockets ones
// on every operating system, so the layers above never see which stack runs.
#pragma once

#include <cstdint>
#include <vector>

using TIdStackSocketHandle = int;
using TIdSocketList = std::vector<TIdStackSocketHandle>;

constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
constexpr int Id_SOCKET_ERROR = -1;

constexpr int Id_PF_INET = 2;
constexpr int Id_PF_INET6 = 23;
constexpr int Id_SOCK_STREAM = 1;
constexpr int Id_IPPROTO_IP = 0;
constexpr int Id_SOL_SOCKET = 0xFFFF;
constexpr int Id_SO_REUSEADDR = 4;
// Leaves the choice of the local port of a socket bound to port 0 to its
// connect, so that a client does not hold a port it may not be able to use.
constexpr int Id_SO_REUSE_UNICASTPORT = 0x3007;
// Two 16-bit fields, on/off then seconds; on with 0 seconds makes the close
// reset the connection.
constexpr int Id_SO_LINGER = 0x0080;
constexpr int Id_IPPROTO_TCP = 6;
constexpr int Id_TCP_NODELAY = 1;
constexpr int Id_IPPROTO_IPV6 = 41;
// Off: an IPv6 socket also takes IPv4 connections, as mapped addresses.
constexpr int Id_IPV6_V6ONLY = 27;
constexpr int Id_SO_KEEPALIVE = 0x0008;
// Keep-alive timing, in seconds; the numbers Windows gives them.
constexpr int Id_TCP_KEEPIDLE = 3;
constexpr int Id_TCP_KEEPCNT = 16;
constexpr int Id_TCP_KEEPINTVL = 17;
constexpr int Id_SD_SEND = 1;
// The longest queue of connections waiting to be accepted that the system
// allows: both Windows Sockets (the value of its version 2 headers) and
// Linux (down to net.core.somaxconn) take a larger backlog as this.
constexpr int Id_SOMAXCONN = 0x7FFFFFFF;

// A wait without time limit.
constexpr int IdTimeoutInfinite = -2;

constexpr int Id_WSAEINTR = 10004;
constexpr int Id_WSAEBADF = 10009;
constexpr int Id_WSAEACCES = 10013;
constexpr int Id_WSAEFAULT = 10014;
constexpr int Id_WSAEINVAL = 10022;
constexpr int Id_WSAEMFILE = 10024;
constexpr int Id_WSAEWOULDBLOCK = 10035;
constexpr int Id_WSAEINPROGRESS = 10036;
constexpr int Id_WSAEALREADY = 10037;
constexpr int Id_WSAENOTSOCK = 10038;
constexpr int Id_WSAEDESTADDRREQ = 10039;
constexpr int Id_WSAEMSGSIZE = 10040;
constexpr int Id_WSAEPROTOTYPE = 10041;
constexpr int Id_WSAENOPROTOOPT = 10042;
constexpr int Id_WSAEPROTONOSUPPORT = 10043;
constexpr int Id_WSAESOCKTNOSUPPORT = 10044;
constexpr int Id_WSAEOPNOTSUPP = 10045;
constexpr int Id_WSAEPFNOSUPPORT = 10046;
constexpr int Id_WSAEAFNOSUPPORT = 10047;
constexpr int Id_WSAEADDRINUSE = 10048;
constexpr int Id_WSAEADDRNOTAVAIL = 10049;
constexpr int Id_WSAENETDOWN = 10050;
constexpr int Id_WSAENETUNREACH = 10051;
constexpr int Id_WSAENETRESET = 10052;
constexpr int Id_WSAECONNABORTED = 10053;
constexpr int Id_WSAECONNRESET = 10054;
constexpr int Id_WSAENOBUFS = 10055;
constexpr int Id_WSAEISCONN = 10056;
constexpr int Id_WSAENOTCONN = 10057;
constexpr int Id_WSAESHUTDOWN = 10058;
constexpr int Id_WSAETOOMANYREFS = 10059;
constexpr int Id_WSAETIMEDOUT = 10060;
constexpr int Id_WSAECONNREFUSED = 10061;
constexpr int Id_WSAELOOP = 10062;
constexpr int Id_WSAENAMETOOLONG = 10063;
constexpr int Id_WSAEHOSTDOWN = 10064;
constexpr int Id_WSAEHOSTUNREACH = 10065;
constexpr int Id_WSAENOTEMPTY = 10066;
// A system call failed for a reason no other number names.
constexpr int Id_WSASYSCALLFAILURE = 10107;
constexpr int Id_WSAHOST_NOT_FOUND = 11001;
constexpr int Id_WSATRY_AGAIN = 11002;
constexpr int Id_WSANO_RECOVERY = 11003;
constexpr int Id_WSANO_DATA = 11004;
