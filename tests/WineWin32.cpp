/*
 * Detects wine by a function that only its ntdll exports.
 */
#include "tests/Wine.h"

#include <windows.h>

bool RunningUnderWine()
{
    const HMODULE LNtdll = GetModuleHandleA("ntdll.dll");
    return LNtdll != nullptr && GetProcAddress(LNtdll, "wine_get_version") != nullptr;
}
