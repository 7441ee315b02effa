// A text for the person who started the program, before any window exists:
// on Linux on standard output (an error on standard error), on Windows,
// where a window program has no console, in a message box titled ATitle.
#pragma once

#include <string>

void ShowNotice(const std::string& ATitle, const std::string& AText, bool AIsError);
