#include "platform/Notice.h"

#include <windows.h>

void ShowNotice(const std::string& ATitle, const std::string& AText, bool AIsError)
{
    MessageBoxA(nullptr, AText.c_str(), ATitle.c_str(),
                MB_OK | MB_TASKMODAL | (AIsError ? MB_ICONSTOP : MB_ICONINFORMATION));
}
