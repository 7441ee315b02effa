#include "app/Options.h"

#include <getopt.h>

#include <mutex>

#include "platform/CommandLine.h"
#include "platform/StrToInt.h"
#include "stack/IdException.h"
#include "stack/IdStack.h"

#ifndef VADRO_VERSION
#error "VADRO_VERSION must hold the version from CMake"
#endif

namespace {

// One option. A new option is one more row in OptionTable below.
struct TOptionSpec {
    // The name without its dashes. getopt_long also accepts a prefix of it that fits no other row.
    const char* Long;
    // 0: no short form.
    char Short;
    // The value's name in messages ("ADDRESS"); nullptr: takes no value.
    const char* Value;
    // Applies the option; returns what is wrong with AValue, or "".
    std::string (*Apply)(TVadroOptions& AOptions, const std::string& AValue);
};

#ifdef VADRO_LIGHT_THREADS
// More system threads than that only take turns on any machine.
constexpr int MaxThreads = 1024;
#endif

const TOptionSpec OptionTable[] = {
    {"help", 'h', nullptr, [](TVadroOptions& AOptions, const std::string&) {
         AOptions.Help = true;
         return std::string();
     }},
    {"version", 'V', nullptr, [](TVadroOptions& AOptions, const std::string&) {
         AOptions.Version = true;
         return std::string();
     }},
    {"listen", 'l', "ADDRESS", [](TVadroOptions& AOptions, const std::string& AValue) {
         AOptions.Listen.push_back(AValue);
         return std::string();
     }},
    {"allow", 'a', "NET", [](TVadroOptions& AOptions, const std::string& AValue) {
         try {
             AOptions.Allow.Add(AValue);
             AOptions.AllowTexts.push_back(AValue);
         } catch (const EIdException& E) {
             return "option --allow: " + E.Message();
         }
         return std::string();
     }},
    {"no-window", 'n', nullptr, [](TVadroOptions& AOptions, const std::string&) {
         AOptions.NoWindow = true;
         return std::string();
     }},
    {"quiet", 'q', nullptr, [](TVadroOptions& AOptions, const std::string&) {
         AOptions.Quiet = true;
         return std::string();
     }},
    {"log", 0, "PATH", [](TVadroOptions& AOptions, const std::string& AValue) {
         AOptions.Log = AValue;
         return std::string();
     }},
    {"idle-timeout", 0, "SECONDS", [](TVadroOptions& AOptions, const std::string& AValue) {
         int LSeconds = 0;
         if (AValue.find_first_not_of("0123456789") != std::string::npos || !TryStrToInt(AValue, LSeconds) ||
             LSeconds < 1) {
             return "option --idle-timeout: " + AValue + " is not a whole number of seconds from 1 up";
         }
         AOptions.IdleTimeout = LSeconds;
         return std::string();
     }},
    {"keepalive", 0, nullptr, [](TVadroOptions& AOptions, const std::string&) {
         AOptions.KeepAlive = true;
         return std::string();
     }},
#ifdef VADRO_LIGHT_THREADS
    {"threads", 0, "COUNT", [](TVadroOptions& AOptions, const std::string& AValue) {
         int LCount = 0;
         if (AValue.find_first_not_of("0123456789") != std::string::npos || !TryStrToInt(AValue, LCount) ||
             LCount < 1 || LCount > MaxThreads) {
             return "option --threads: " + AValue + " is not a whole number from 1 to " + std::to_string(MaxThreads);
         }
         AOptions.Threads = LCount;
         return std::string();
     }},
#endif
};

constexpr size_t MaxPositional = 3;
// getopt_long's value for a long option without a short form: past every char.
constexpr int LongOnlyBase = 256;

int OptionCode(size_t AIndex)
{
    // The cast keeps a short option's code from being negative and below LongOnlyBase, so the two
    // ranges cannot overlap.
    return OptionTable[AIndex].Short != 0 ? static_cast<unsigned char>(OptionTable[AIndex].Short)
                                      : LongOnlyBase + static_cast<int>(AIndex);
}

// The reverse of OptionCode; nullptr when no row has this code, as for an unknown short letter.
const TOptionSpec* SpecOfCode(int ACode)
{
    for (size_t I = 0; I < std::size(OptionTable); ++I) {
        if (OptionCode(I) == ACode) return &OptionTable[I];
    }
    return nullptr;
}

// A long option word that getopt_long did not take: unknown, or a prefix of
// more than one.
std::string UnknownLongOption(const std::string& AWord)
{
    // Drops the dashes and anything from '=' on: for "--verb=3" the '=' is at 6, so 4 characters,
    // "verb", are taken. Without '=' the count is npos - 2, still far beyond the end, so the whole
    // rest is taken.
    const std::string LName = AWord.substr(2, AWord.find('=') - 2);
    std::string LMatches;
    int LCount = 0;
    for (const TOptionSpec& LSpec : OptionTable) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        if (std::string(LSpec.Long).rfind(LName, 0) == 0) {
            LMatches += (LCount++ == 0 ? "--" : ", --") + std::string(LSpec.Long);
        }
    }
    // "--l" fits two rows and gives "option --l is ambiguous (--listen, --log)".
    if (LCount > 1) return "option --" + LName + " is ambiguous (" + LMatches + ")";
    return "unknown option --" + LName;
}

// "option --listen needs an ADDRESS".
std::string NeedsValue(const TOptionSpec& ASpec)
{
    // Reads the first letter of Value, so callers must pass a row that takes a value. ADDRESS gets
    // "an"; NET, PATH and SECONDS get "a".
    const bool LVowel = std::string("AEIOU").find(ASpec.Value[0]) != std::string::npos;
    return std::string("option --") + ASpec.Long + " needs " + (LVowel ? "an " : "a ") + ASpec.Value;
}

// getopt keeps its state in globals; one parse at a time.
std::mutex GetoptLock;

} // namespace

// Scans all the words even after an error. The caller must look at Error first: when it is set,
// options applied along the way may still be filled in, while Positional is left empty.
TVadroOptions ParseOptions(const std::vector<std::string>& AArguments)
{
    TVadroOptions LOptions;
    auto Fail = [&LOptions](const std::string& AMessage) {
        // Keeps the first message and ignores empty ones, so the result of Apply can be passed in
        // without a test.
        if (LOptions.Error.empty() && !AMessage.empty()) {
            LOptions.Error = AMessage;
        }
    };

    // "-": every argument comes back in order (no permuting, whatever
    // POSIXLY_CORRECT says), a positional one as code 1. ":": no messages of
    // getopt's own, ':' for a missing value.
    std::string LShort = "-:";
    std::vector<option> LLong;
    for (size_t I = 0; I < std::size(OptionTable); ++I) {
        const TOptionSpec& LSpec = OptionTable[I];
        if (LSpec.Short != 0) {
            LShort += LSpec.Short;
            // In getopt's short list a colon after a letter means that it takes a value. The
            // present table gives "-:hVl:a:nq".
            if (LSpec.Value != nullptr) LShort += ':';
        }
        // The null flag pointer makes getopt_long return the last field, so long and short forms
        // of an option arrive as the same code.
        LLong.push_back({LSpec.Long, LSpec.Value != nullptr ? required_argument : no_argument, nullptr,
                         OptionCode(I)});
    }
    // getopt_long finds the end of the list by this all-zero entry.
    LLong.push_back({nullptr, 0, nullptr, 0});

    // getopt_long may reorder argv's pointers: it gets copies of its own.
    std::vector<std::string> LWords{"vadro"};
    // The word already at index 0 stands for the program's name, which getopt skips; the real
    // arguments follow it.
    LWords.insert(LWords.end(), AArguments.begin(), AArguments.end());
    std::vector<char*> LArgv;
    for (std::string& LWord : LWords) {
        // These pointers go into the strings of LWords, so LWords must not grow or change from
        // here until the scan is over.
        LArgv.push_back(LWord.data());
    }
    // argv ends with a null pointer by convention. LArgc is taken from LWords and so does not
    // count it.
    LArgv.push_back(nullptr);
    const int LArgc = static_cast<int>(LWords.size());

    std::vector<std::string> LPositional;
    {
        // The lock must cover each read of optarg, optopt and optind as well as the calls,
        // including the loop after the scan; otherwise another parse could overwrite them in
        // between.
        std::lock_guard<std::mutex> LLock(GetoptLock);
        // 0 starts a new scan from the first argument in glibc and mingw alike.
        optind = 0;
        opterr = 0;
        for (;;) {
            const int LCode = getopt_long(LArgc, LArgv.data(), LShort.c_str(), LLong.data(), nullptr);
            // The scan ends at the last word or just after "--"; in the second case optind is the
            // index of the first word behind it.
            if (LCode == -1) break;
            if (LCode == 1) {
                LPositional.emplace_back(optarg);
                continue;
            }
            if (LCode == '?' || LCode == ':') {
                // optopt tells the error cases apart. For "-x" it is the letter, which has no row;
                // for an unknown or ambiguous long word it is 0; for a known option it is the
                // option's code. With a row found, "--log" lacking its value is reported as
                // needing a PATH, and "--quiet=1" as taking no value.
                const TOptionSpec* LSpec = optopt != 0 ? SpecOfCode(optopt) : nullptr;
                if (LSpec == nullptr && optopt != 0) {
                    Fail(std::string("unknown option -") + static_cast<char>(optopt));
                } else if (LSpec == nullptr) {
                    // optind has already moved past the rejected word, so the word is one place
                    // back.
                    Fail(UnknownLongOption(LArgv[optind - 1]));
                } else if (LSpec->Value != nullptr) {
                    Fail(NeedsValue(*LSpec));
                } else {
                    Fail(std::string("option --") + LSpec->Long + " takes no value");
                }
                continue;
            }
            // The error codes and code 1 are dealt with above, so LCode was made by OptionCode and
            // a row is found.
            const TOptionSpec* LSpec = SpecOfCode(LCode);
            // optarg is null for an option without a value, and a std::string must not be built
            // from a null pointer.
            const std::string LValue = optarg != nullptr ? optarg : "";
            // getopt accepts "--listen=" and a separate empty word as values. They are turned down
            // here, so Apply never gets an empty value for an option that takes one.
            if (LSpec->Value != nullptr && LValue.empty()) {
                Fail(NeedsValue(*LSpec));
                continue;
            }
            Fail(LSpec->Apply(LOptions, LValue));
        }
        // After "--": the rest is positional, whatever it looks like.
        for (int I = optind; I < LArgc; ++I) {
            LPositional.emplace_back(LArgv[I]);
        }
    }
    if (LPositional.size() > MaxPositional) {
        // Names the first word too many, index 3: in "db.example 5432 6543 extra" that is "extra".
        // An error found during the scan still takes precedence.
        Fail("unexpected argument \"" + LPositional[MaxPositional] + "\" (only HOST PORT [LOCAL-PORT] are taken)");
    }
    if (!LOptions.Error.empty()) {
        return LOptions;
    }
    LOptions.Positional = std::move(LPositional);
    return LOptions;
}

TVadroOptions CommandLineOptions()
{
    std::vector<std::string> LArguments;
    // Starts at 1 because ParseOptions expects the list without the program's name and adds its
    // own first word.
    for (int I = 1; I <= ParamCount(); ++I) {
        LArguments.push_back(ParamStr(I));
    }
    return ParseOptions(LArguments);
}

int PortNumber(const std::string& AText)
{
    // 0 is not a valid port here, so it can serve as the result for every rejected text, "0"
    // included. Leading zeros are allowed: "0080" gives 80.
    if (AText.empty()) return 0;
    int LPort = 0;
    for (const char LChar : AText) {
        if (LChar < '0' || LChar > '9') return 0;
        LPort = LPort * 10 + (LChar - '0');
        // Testing after each digit also prevents overflow: LPort is at most 65535 before the next
        // digit, so it never exceeds 655359. "70000" is rejected at its fifth digit.
        if (LPort > 65535) return 0;
    }
    return LPort;
}

std::string TVadroOptions::ArgumentError() const
{
    if (!Argument(0).empty() && !TIdStack::IsHostText(Argument(0))) {
        return "HOST must be a host name or an IP address, not \"" + Argument(0) + "\"";
    }
    const char* const Names[] = {"PORT", "LOCAL-PORT"};
    for (size_t I = 1; I < MaxPositional && I < Positional.size(); ++I) {
        if (PortNumber(Positional[I]) == 0) {
            return std::string(Names[I - 1]) + " must be a whole number from 1 to 65535, not \"" + Positional[I] +
                   "\"";
        }
    }
    return "";
}

std::string VersionText()
{
    // VADRO_VERSION has to expand to text, such as a string literal, for this addition to compile.
    return std::string("vadro ") + VADRO_VERSION;
}

std::string UsageErrorText(const std::string& AError)
{
#ifdef _WIN32
    // A box on screen: there is no terminal to run --help in.
    return "vadro: " + AError + "\n\n" + UsageText();
#else
    // Both lines end in a newline, ready for a terminal.
    return "vadro: " + AError + "\nvadro: for the usage run: vadro --help\n";
#endif
}
#ifdef _WIN32

// For a box on screen: its text box wraps lines itself in a proportional
// font, so each paragraph is one line and each option has its own lines.
std::string UsageText()
{
    return "usage: vadro [OPTIONS] [HOST PORT [LOCAL-PORT]]\n"
           "\n"
           "Maps LOCAL-PORT of this computer to HOST:PORT: every connection made to the local port is relayed, "
           "unchanged, to HOST:PORT and back. PORT and LOCAL-PORT are whole numbers from 1 to 65535; without "
           "LOCAL-PORT the local port is PORT.\n"
           "\n"
           "HOST and PORT fill in the window's fields and start the mapping at once. Closing the window stops "
           "it.\n"
           "\n"
           "HOST may be an IPv6 address ([::1] or ::1); a name with several addresses is connected to the first "
           "that answers, the next tried 250 ms after the one before. HOST is a name or an address alone: a "
           "port after a colon, a space or a URL is refused.\n"
           "\n"
           "Options may stand before or after the arguments; -- ends them.\n"
           "\n"
           "-l, --listen ADDRESS\n"
           "Listen on this local address only, IPv4 or IPv6, instead of every address of both families (the "
           "default). May be given more than once; 0.0.0.0 is every IPv4 address, :: every address; a name stands "
           "for all its addresses, looked up at each start. Examples: vadro --listen 127.0.0.1 --listen ::1 "
           "db.example 5432; vadro --listen ::1 [2001:db8::7] 5432\n"
           "\n"
           "-a, --allow NET\n"
           "Accept connections only from NET, an IPv4 or IPv6 address or a network in CIDR form. May be given "
           "more than once; without it every source is accepted. Example: vadro --allow 192.168.1.0/24 --allow "
           "2001:db8::/32 db.example 5432\n"
           "\n"
           "-n, --no-window\n"
           "Map without a window; HOST and PORT are then needed. The mapping runs until the process is ended.\n"
           "\n"
           "-q, --quiet\n"
           "Without a window, do not report what is mapped.\n"
           "\n"
           "--log PATH\n"
           "Write a line for each start, stop, and connection accepted, refused, connected and closed (bytes "
           "each way, how long, how it ended) to the file PATH, appended. Example: vadro --log C:\\vadro.log "
           "db.example 5432\n"
           "\n"
           "--idle-timeout SECONDS\n"
           "Reset both sides of a connection that moved no byte either way for SECONDS; without it none is cut. "
           "Example: vadro --idle-timeout 600 db.example 5432\n"
           "\n"
           "--keepalive\n"
           "TCP keep-alive on both sockets of every connection, so that a vanished peer is found. Example: vadro "
           "--keepalive db.example 5432\n"
           "\n"
           "-h, --help\n"
           "Show this text.\n"
           "\n"
           "-V, --version\n"
           "Show the version.\n"
           "\n"
           "Exit status: 0 when the window is closed, and after --help or --version; 1 when the mapping cannot "
           "start without a window or the log cannot be opened; 2 for a wrong command line.\n";
}

#else

std::string UsageText()
{
    return "usage: vadro [OPTIONS] [HOST PORT [LOCAL-PORT]]\n"
           "\n"
           "Maps LOCAL-PORT (default PORT) of this machine to HOST:PORT: every connection\n"
           "made to the local port is relayed, unchanged, to HOST:PORT and back. PORT and\n"
           "LOCAL-PORT are whole numbers from 1 to 65535.\n"
           "With a window, HOST and PORT fill in its fields and start the mapping at once.\n"
           "Without a display, or with --no-window, vadro runs without a window: it needs\n"
           "HOST and PORT, says on standard error what it maps, and maps until it gets\n"
           "SIGINT or SIGTERM.\n"
           "HOST may be an IPv6 address ([::1] or ::1); a name with several addresses is\n"
           "connected to the first that answers, the next tried 250 ms after the one before.\n"
           "HOST is a name or an address alone: a port after a colon, a space or a URL is\n"
           "refused.\n"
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
           "  -n, --no-window       run without a window even where a display is available\n"
           "                        e.g.  vadro -n db.example 5432 6543\n"
           "  -q, --quiet           without a window, do not say what is mapped\n"
           "                        e.g.  vadro -nq db.example 5432\n"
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
#ifdef VADRO_LIGHT_THREADS
           "      --threads COUNT   run the connections on at most COUNT system threads\n"
           "                        instead of at most one per processor\n"
           "                        e.g.  vadro --threads 4 db.example 5432\n"
#endif
           "  -h, --help            show this text and exit\n"
           "  -V, --version         show the version and exit\n"
           "\n"
           "Exit status: 0 when stopped by SIGINT or SIGTERM or when the window is closed,\n"
           "and after --help or --version; 1 when the mapping cannot start without a\n"
           "window or the log cannot be opened; 2 for a wrong command line.\n";
}

#endif
