#include "app/Options.h"

#include "platform/CommandLine.h"
#include "platform/StrToInt.h"
#include "stack/IdException.h"

#ifndef VADRO_VERSION
#error "VADRO_VERSION must hold the version from CMake"
#endif

namespace {

// Only -h, -l and -a among the single-hyphen words: any other stays an
// argument, as it always was (a port may be "-5").
bool IsOption(const std::string& AText)
{
    return (AText.size() > 2 && AText[0] == '-' && AText[1] == '-') || AText == "-h" || AText == "-l" ||
           AText == "-a";
}

} // namespace

TVadroOptions ParseOptions(const std::vector<std::string>& AArguments)
{
    TVadroOptions LOptions;
    bool LListenGiven = false;
    auto Fail = [&LOptions](const std::string& AMessage) {
        if (LOptions.Error.empty()) {
            LOptions.Error = AMessage;
        }
    };
    for (size_t I = 0; I < AArguments.size(); ++I) {
        const std::string& LArgument = AArguments[I];
        if (LArgument == "--") {
            LOptions.Positional.insert(LOptions.Positional.end(), AArguments.begin() + I + 1, AArguments.end());
            break;
        }
        if (!IsOption(LArgument)) {
            LOptions.Positional.push_back(LArgument);
        } else if (LArgument == "--help" || LArgument == "-h") {
            LOptions.Help = true;
        } else if (LArgument == "--version") {
            LOptions.Version = true;
        } else if (LArgument == "--keepalive") {
            LOptions.KeepAlive = true;
        } else if (LArgument == "--log" || LArgument == "--idle-timeout") {
            const bool LLog = LArgument == "--log";
            if (I + 1 >= AArguments.size() || AArguments[I + 1].empty()) {
                Fail("option " + LArgument + (LLog ? " needs a PATH" : " needs a number of SECONDS"));
                ++I;
                continue;
            }
            const std::string& LValue = AArguments[++I];
            if (LLog) {
                LOptions.Log = LValue;
            } else if (!TryStrToInt(LValue, LOptions.IdleTimeout) || LOptions.IdleTimeout < 1 ||
                       LValue.find_first_not_of("0123456789") != std::string::npos) {
                LOptions.IdleTimeout = 0;
                Fail("option " + LArgument + ": " + LValue + " is not a whole number of seconds from 1 up");
            }
        } else if (LArgument == "--listen" || LArgument == "-l" || LArgument == "--allow" || LArgument == "-a") {
            const bool LListen = LArgument == "--listen" || LArgument == "-l";
            if (I + 1 >= AArguments.size() || AArguments[I + 1].empty()) {
                Fail("option " + LArgument + (LListen ? " needs an ADDRESS" : " needs a NET"));
                ++I;
                continue;
            }
            const std::string& LValue = AArguments[++I];
            if (LListen) {
                if (LListenGiven) {
                    Fail("option " + LArgument + " may be given only once");
                }
                LListenGiven = true;
                LOptions.Listen = LValue;
            } else {
                try {
                    LOptions.Allow.Add(LValue);
                    LOptions.AllowTexts.push_back(LValue);
                } catch (const EIdException& E) {
                    Fail("option " + LArgument + ": " + E.Message());
                }
            }
        } else {
            Fail("unknown option " + LArgument);
        }
    }
    return LOptions;
}

TVadroOptions CommandLineOptions()
{
    std::vector<std::string> LArguments;
    for (int I = 1; I <= ParamCount(); ++I) {
        LArguments.push_back(ParamStr(I));
    }
    return ParseOptions(LArguments);
}

std::string VersionText()
{
    return std::string("vadro ") + VADRO_VERSION;
}

std::string UsageText()
{
    return "usage: vadro [OPTIONS] [HOST PORT [LOCAL-PORT]]\n"
           "\n"
           "Maps LOCAL-PORT (default PORT) of this machine to HOST:PORT: every connection\n"
           "made to the local port is relayed, unchanged, to HOST:PORT and back.\n"
           "With a window, HOST and PORT fill in its fields and start the mapping at once.\n"
           "On Linux without a display vadro runs without a window: it needs HOST and PORT,\n"
           "and maps until it gets SIGINT or SIGTERM.\n"
           "\n"
           "Options, before or after the arguments (-- ends the options):\n"
           "  -l, --listen ADDRESS  listen on this local IPv4 address only, instead of every\n"
           "                        address (0.0.0.0, the default); a name is resolved once\n"
           "                        at each start\n"
           "                        e.g.  vadro --listen 127.0.0.1 db.example 5432\n"
           "  -a, --allow NET       accept connections only from NET, an IPv4 address or a\n"
           "                        network in CIDR form; may be repeated; without it every\n"
           "                        source is accepted\n"
           "                        e.g.  vadro --allow 192.168.1.0/24 --allow 10.0.0.7 db.example 5432\n"
           "      --log PATH        write a line for each start, stop, connection accepted,\n"
           "                        refused, connected and closed (bytes each way, how long,\n"
           "                        how it ended) to PATH, appended; - is standard error;\n"
           "                        SIGHUP opens PATH again (after log rotation)\n"
           "                        e.g.  vadro --log /var/log/vadro.log db.example 5432\n"
           "      --idle-timeout SECONDS\n"
           "                        reset both sides of a connection that moved no byte\n"
           "                        either way for SECONDS; without it none is cut\n"
           "                        e.g.  vadro --idle-timeout 600 db.example 5432\n"
           "      --keepalive       TCP keep-alive on both sockets of every connection, so\n"
           "                        that a vanished peer is found (on Linux the first probe\n"
           "                        after 60 s idle, then every 10 s, 6 unanswered end it)\n"
           "                        e.g.  vadro --keepalive db.example 5432\n"
           "  -h, --help            show this text and exit\n"
           "      --version         show the version and exit\n"
           "\n"
           "Exit status: 0 when stopped by SIGINT or SIGTERM or when the window is closed,\n"
           "and after --help or --version; 1 when the mapping cannot start without a\n"
           "window or the log cannot be opened; 2 for a wrong command line.\n";
}
