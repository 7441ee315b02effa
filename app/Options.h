// The command line: the options, and the three positional arguments (remote
// host, remote port, local port) that the window takes. Options may stand
// before or after the positional arguments; "--" ends them.
//
//   -h, --help            the usage text
//   --version             the version
//   -l, --listen ADDRESS  listen on this local address (repeatable)
//   -a, --allow NET       accept only these sources (repeatable)
#pragma once

#include <string>
#include <vector>

#include "server/IdSourceFilter.h"

struct TVadroOptions {
    bool Help = false;
    bool Version = false;
    // In the order given; empty: every local address of both families.
    std::vector<std::string> Listen;
    TIdSourceFilter Allow;
    std::vector<std::string> Positional;
    // Set when the command line is wrong: what is wrong, naming the
    // argument. Nothing else is then to be used.
    std::string Error;

    // Positional argument AIndex (0: the host); empty past the last.
    std::string Argument(size_t AIndex) const { return AIndex < Positional.size() ? Positional[AIndex] : ""; }
};

// AArguments without the program's name.
TVadroOptions ParseOptions(const std::vector<std::string>& AArguments);
// The process's own command line (platform/CommandLine.h).
TVadroOptions CommandLineOptions();

// "vadro 1.0.0".
std::string VersionText();
// The usage: arguments, options with an example each, exit statuses.
std::string UsageText();
