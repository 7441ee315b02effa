#include "platform/ShellOpen.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

std::string ShellOpenProgram = "xdg-open";

namespace {
void ReapChild(pid_t APid) {
    while (waitpid(APid, nullptr, 0) < 0 && errno == EINTR) {
    }
}
}  // namespace

void ShellOpenDocument(void*, const std::string& ADocument) {
    // An argument vector and no shell: the document is one argument, whatever
    // characters it holds.
    std::string Program = ShellOpenProgram;
    std::string Document = ADocument;
    char* Argv[] = {Program.data(), Document.data(), nullptr};

    posix_spawnattr_t Attributes;
    if (posix_spawnattr_init(&Attributes) != 0) return;
    // The tool blocks its stop signals in every thread; the opener and the
    // program it starts must not inherit that.
    sigset_t Empty, Defaults;
    sigemptyset(&Empty);
    sigemptyset(&Defaults);
    sigaddset(&Defaults, SIGINT);
    sigaddset(&Defaults, SIGTERM);
    sigaddset(&Defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&Attributes, &Empty);
    posix_spawnattr_setsigdefault(&Attributes, &Defaults);
    posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // A browser started from here must not keep our listening sockets open.
    posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
#endif

    pid_t Pid = -1;
    int Result = posix_spawnp(&Pid, Argv[0], &Actions, &Attributes, Argv, environ);
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attributes);
    if (Result != 0) return;

    // The opener may run as long as the program it starts, so it is reaped
    // on a thread of its own, which touches nothing but the child's id.
    try {
        std::thread(ReapChild, Pid).detach();
    } catch (const std::system_error&) {
        ReapChild(Pid);
    }
}
