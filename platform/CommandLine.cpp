/*
 * Holds one process-wide list of arguments, which SetCommandLine replaces as a whole and the
 * readers look up by position.
 */
#include "platform/CommandLine.h"

#include <utility>

namespace {
std::vector<std::string>& Arguments() {
    static std::vector<std::string> Value;
    return Value;
}
}  // namespace

void SetCommandLine(int AArgc, const char* const* AArgv) {
    std::vector<std::string> Values;
    for (int I = 0; I < AArgc; ++I) Values.emplace_back(AArgv[I] != nullptr ? AArgv[I] : "");
    SetCommandLine(std::move(Values));
}

void SetCommandLine(std::vector<std::string> AArguments) { Arguments() = std::move(AArguments); }

std::string ParamStr(int AIndex) {
    const auto& Values = Arguments();
    if (AIndex < 0 || AIndex >= static_cast<int>(Values.size())) return std::string();
    return Values[AIndex];
}

int ParamCount() {
    const auto& Values = Arguments();
    // The program's own entry is not counted: three stored values give 2, and an empty list gives
    // 0 rather than -1.
    return Values.empty() ? 0 : static_cast<int>(Values.size()) - 1;
}
