// A text for the person who started the program, before any window exists:
// on Linux on standard output (an error on standard error), on Windows,
// where a window program has no console, in a message box titled ATitle.
#pragma once

#include <string>

void ShowNotice(const std::string& ATitle, const std::string& AText, bool AIsError);

// The same for a text that may be taller than a screen (the usage). A
// message box grows with its text until its OK button lies off screen, so on
// Windows this is a box of a fixed size, small enough for any screen, whose
// text scrolls. Elsewhere it is ShowNotice.
void ShowLongNotice(const std::string& ATitle, const std::string& AText, bool AIsError);
