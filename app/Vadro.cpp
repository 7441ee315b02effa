// The process entry. --help, --version and a wrong command line are answered
// before any display is opened. With a display: the main window and its
// message loop. Without one, or with --no-window: the same start as the window's, from the
// command line, and a clean stop on SIGINT or SIGTERM.
#include <iostream>
#include <memory>

#include "app/Options.h"
#include "app/Unit1.h"
#include "platform/CommandLine.h"
#include "platform/Notice.h"
#include "platform/Process.h"
#include "platform/ToolkitHeadless.h"
#include "platform/ToolkitWindow.h"

namespace {

const char* const ApplicationTitle = "Vadro";

int RunWindow(std::unique_ptr<TToolkitBackend> ABackend) {
    TApplication App(std::move(ABackend));
    // A stop request closes the window as its close button would; made before
    // the mapper can start any thread.
    TStopRequestWatch Stops([&App] {
        App.QueueOnMainThread([&App] {
            if (App.MainForm() != nullptr)
                App.MainForm()->Close();
            else
                App.Terminate();
        });
    });
    App.Initialize();
    App.SetTitle(ApplicationTitle);
    App.CreateForm(Form1);
    App.Run();
    return 0;
}

int RunWithoutWindow(const TVadroOptions& AOptions) {
    if (AOptions.Argument(0).empty() || AOptions.Argument(1).empty()) {
        std::cerr << UsageErrorText(AOptions.NoWindow ? "without a window vadro needs a HOST and a PORT"
                                                      : "no display is available, so vadro runs without a window "
                                                        "and needs a HOST and a PORT");
        return 2;
    }
    auto Backend = std::make_unique<THeadlessToolkit>();
    // What the window would show in a message box goes to standard error.
    Backend->MessageSink = [](const THeadlessMessage& AMessage) { std::cerr << AMessage.Text << std::endl; };
    TApplication App(std::move(Backend));
    TStopRequestWatch Stops([&App] { App.QueueOnMainThread([&App] { App.Terminate(); }); });
    App.Initialize();
    App.SetTitle(ApplicationTitle);
    App.CreateForm(Form1);
    // FormCreate started the mapping, or showed why it could not.
    if (!Form1->IdMappedPortTCP1->Active()) return 1;
    App.Run();
    // Leaving frees the window, and with it the mapper, which stops first.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SetCommandLine(argc, argv);
    const TVadroOptions Options = CommandLineOptions();
    if (!Options.Error.empty()) {
        ShowNotice(ApplicationTitle, UsageErrorText(Options.Error), true);
        return 2;
    }
    if (Options.Help) {
        ShowNotice(ApplicationTitle, UsageText(), false);
        return 0;
    }
    if (Options.Version) {
        ShowNotice(ApplicationTitle, VersionText() + "\n", false);
        return 0;
    }
    RaiseOpenFileLimit();
    try {
        if (Options.NoWindow) return RunWithoutWindow(Options);
        std::unique_ptr<TToolkitBackend> Window = CreateWindowBackend();
        if (!Window) return RunWithoutWindow(Options);
        return RunWindow(std::move(Window));
    } catch (const std::exception& E) {
        std::cerr << E.what() << std::endl;
        return 1;
    }
}
