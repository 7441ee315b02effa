/*
 * Writes the text as given, adding no newline, and flushes at once; the title is dropped.
 */
#include "platform/Notice.h"

#include <iostream>

void ShowNotice(const std::string& /*ATitle*/, const std::string& AText, bool AIsError)
{
    (AIsError ? std::cerr : std::cout) << AText << std::flush;
}

void ShowLongNotice(const std::string& ATitle, const std::string& AText, bool AIsError)
{
    ShowNotice(ATitle, AText, AIsError);
}
