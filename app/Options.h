// The command line: the options, and the three positional arguments (remote
// host, remote port, local port) that the window takes. GNU conventions, read
// with getopt_long: options before or after the arguments, values attached
// (-l127.0.0.1, --listen=127.0.0.1) or separate, short options grouped (-nq),
// "--" ends them; any other word that starts with "-" is an unknown option.
//
//   -h, --help            the usage text
//   -V, --version         the version
//   -l, --listen ADDRESS  listen on this local address (repeatable)
//   -a, --allow NET       accept only these sources (repeatable)
//   -n, --no-window       run without a window even where there is a display
//   -q, --quiet           no line on standard error when the mapping starts
//   --log PATH            the connection log ("-": standard error)
//   --idle-timeout SECS   reset a pair idle that long
//   --keepalive           TCP keep-alive on both sockets of every pair
//   --threads COUNT       system threads that run the connections (Linux)
#pragma once

#include <string>
#include <vector>

#include "server/IdSourceFilter.h"

struct TVadroOptions {
    bool Help = false;
    bool Version = false;
    bool NoWindow = false;
    bool Quiet = false;
    // In the order given; empty: every local address of both families.
    std::vector<std::string> Listen;
    TIdSourceFilter Allow;
    // The NETs of Allow as given.
    std::vector<std::string> AllowTexts;
    // Empty: no log.
    std::string Log;
    // Seconds; 0: none.
    int IdleTimeout = 0;
    bool KeepAlive = false;
    // The system threads that run the connections' light threads; 0: one
    // per processor. Only where connections run on light threads.
    int Threads = 0;
    // At most three: HOST, PORT, LOCAL-PORT.
    std::vector<std::string> Positional;
    // Set when the command line is wrong: what is wrong, naming the
    // argument. Nothing else is then to be used.
    std::string Error;

    // Positional argument AIndex (0: the host); empty past the last.
    std::string Argument(size_t AIndex) const { return AIndex < Positional.size() ? Positional[AIndex] : ""; }
    // What is wrong with the arguments given, naming the argument: a HOST
    // that no look-up can find (an empty one is left to the caller), a PORT
    // or LOCAL-PORT that is not a port number. Empty when nothing is.
    std::string ArgumentError() const;
};

// AArguments without the program's name. Safe to call again and from more
// than one thread: getopt's global state is reset and guarded on each call.
TVadroOptions ParseOptions(const std::vector<std::string>& AArguments);
// The process's own command line (platform/CommandLine.h).
TVadroOptions CommandLineOptions();

// AText as a port number: plain decimal digits only, 1 to 65535. 0 for any
// other text (empty, signed, hexadecimal, spaces, out of range).
int PortNumber(const std::string& AText);

// "vadro 1.0.0".
std::string VersionText();
// The usage: arguments, options with an example each, exit statuses. On
// Windows written for a box that wraps lines itself (paragraphs as single
// lines).
std::string UsageText();
// What a wrong command line shows: on standard error two lines, each
// starting with "vadro: ", AError and where to find the usage; on Windows, in
// a box on screen, AError and the usage.
std::string UsageErrorText(const std::string& AError);
