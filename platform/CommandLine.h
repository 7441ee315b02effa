// The process's command-line arguments by position. SetCommandLine is
// called once at start-up (tests call it to pose as a command line); the
// readers are thread safe after that.
#pragma once

#include <string>
#include <vector>

void SetCommandLine(int AArgc, const char* const* AArgv);
void SetCommandLine(std::vector<std::string> AArguments);
// Argument AIndex; 0 is the program. Empty text past the last argument.
std::string ParamStr(int AIndex);
// The number of arguments after the program.
int ParamCount();
