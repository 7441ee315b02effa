#include "app/Options.h"

#include "platform/CommandLine.h"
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
        } else if (LArgument == "--listen" || LArgument == "-l" || LArgument == "--allow" || LArgument == "-a") {
            const bool LListen = LArgument == "--listen" || LArgument == "-l";
            if (I + 1 >= AArguments.size() || AArguments[I + 1].empty()) {
                Fail("option " + LArgument + (LListen ? " needs an ADDRESS" : " needs a NET"));
                ++I;
                continue;
            }
            const std::string& LValue = AArguments[++I];
            if (LListen) {
                LOptions.Listen.push_back(LValue);
            } else {
                try {
                    LOptions.Allow.Add(LValue);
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
           "HOST may be an IPv6 address ([::1] or ::1); a name with several addresses is\n"
           "connected to the first that answers, the next tried 250 ms after the one before.\n"
           "\n"
           "Options, before or after the arguments (-- ends the options):\n"
           "  -l, --listen ADDRESS  listen on this local address only, IPv4 or IPv6, instead\n"
           "                        of every address of both families (the default); may be\n"
           "                        repeated; 0.0.0.0 is every IPv4 address, :: every address;\n"
           "                        a name stands for all its addresses, looked up at each start\n"
           "                        e.g.  vadro --listen 127.0.0.1 --listen ::1 db.example 5432\n"
           "                              vadro --listen ::1 '[2001:db8::7]' 5432\n"
           "  -a, --allow NET       accept connections only from NET, an IPv4 or IPv6 address\n"
           "                        or a network in CIDR form; may be repeated; without it\n"
           "                        every source is accepted\n"
           "                        e.g.  vadro --allow 192.168.1.0/24 --allow 2001:db8::/32 db.example 5432\n"
           "  -h, --help            show this text and exit\n"
           "      --version         show the version and exit\n"
           "\n"
           "Exit status: 0 when stopped by SIGINT or SIGTERM or when the window is closed,\n"
           "and after --help or --version; 1 when the mapping cannot start without a\n"
           "window; 2 for a wrong command line.\n";
}
