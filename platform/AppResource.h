// Numbers of the program's Windows resources, shared by the resource script
// and the code that loads them: plain macros, as the resource compiler
// reads this file too.
#pragma once

#define APP_ICON_RESOURCE 1
