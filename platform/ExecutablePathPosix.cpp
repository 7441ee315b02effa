#include "platform/ExecutablePath.h"

#include <filesystem>
#include <system_error>

std::string ExecutablePath() {
    std::error_code Error;
    // argv[0] may be relative or a bare name found on PATH; the kernel's
    // link is the file itself.
    std::filesystem::path Path = std::filesystem::read_symlink("/proc/self/exe", Error);
    return Error ? std::string() : Path.string();
}
