#include "platform/ExecutablePath.h"

#include <windows.h>

#include <vector>

std::string ExecutablePath() {
    std::vector<char> Buffer(MAX_PATH);
    for (;;) {
        DWORD Length = GetModuleFileNameA(nullptr, Buffer.data(), static_cast<DWORD>(Buffer.size()));
        if (Length == 0) return std::string();
        // A full buffer means the path may have been cut short.
        if (Length < Buffer.size()) return std::string(Buffer.data(), Length);
        if (Buffer.size() >= 32768) return std::string();
        Buffer.resize(Buffer.size() * 2);
    }
}
