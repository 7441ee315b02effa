// Whether the tests run under wine, whose sockets differ from Windows' own
// in a few ways (see the tests that ask).
#pragma once

#ifdef _WIN32
bool RunningUnderWine();
#else
inline bool RunningUnderWine() { return false; }
#endif

// Windows hands a closed socket's value to the next socket at once.
#ifdef _WIN32
constexpr bool SocketValuesReusedAtOnce = true;
#else
constexpr bool SocketValuesReusedAtOnce = false;
#endif
