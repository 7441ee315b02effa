// The process entry. --help, --version and a wrong command line are answered
// before any display is opened. With a display: the main window and its
// message loop. Without one, or with --no-window: the same start as the
// window's, from the command line, a line saying what is mapped, and a clean
// stop on SIGINT or SIGTERM. Every line on standard error starts "vadro: ".
#include <iostream>
#include <memory>

#include "app/ConnectionLog.h"
#include "app/Options.h"
#include "app/Unit1.h"
#include "platform/CommandLine.h"
#include "platform/Notice.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/ToolkitHeadless.h"
#include "platform/ToolkitWindow.h"
#include "stack/IdSocketHandle.h"

namespace {

const char* const ApplicationTitle = "Vadro";

// SIGHUP's work: the log opens its file anew, on the watching thread.
std::function<void()> ReopenLog() {
    if (ConnectionLog == nullptr) return nullptr;
    return [] { ConnectionLog->Reopen(); };
}

// One line on standard error: "vadro: ", AText with its line breaks (the
// engine's "\r\n" included) made spaces and none at its end, one newline.
void ReportLine(const std::string& AText) {
    std::string Line = "vadro: ";
    for (size_t I = 0; I < AText.size(); ++I) {
        if (AText[I] == '\r' && I + 1 < AText.size() && AText[I + 1] == '\n') continue;
        Line += (AText[I] == '\r' || AText[I] == '\n') ? ' ' : AText[I];
    }
    while (Line.back() == ' ') Line.pop_back();
    std::cerr << Line + "\n" << std::flush;
}

int RunWindow(std::unique_ptr<TToolkitBackend> ABackend) {
    TApplication App(std::move(ABackend));
    // A stop request closes the window as its close button would; made before
    // the mapper can start any thread.
    TStopRequestWatch Stops(
        [&App] {
            App.QueueOnMainThread([&App] {
                if (App.MainForm() != nullptr)
                    App.MainForm()->Close();
                else
                    App.Terminate();
            });
        },
        ReopenLog());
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
    // What the window would show in a message box goes to standard error,
    // after what failed when it is a start's failure.
    Backend->MessageSink = [](const THeadlessMessage& AMessage) {
        const std::string Step = Form1 != nullptr ? Form1->StartStep() : std::string();
        ReportLine((Step.empty() ? "" : Step + ": ") + AMessage.Text);
    };
    TApplication App(std::move(Backend));
    TStopRequestWatch Stops(
        [&App] {
            NotifyServiceManager("STOPPING=1");
            App.QueueOnMainThread([&App] { App.Terminate(); });
        },
        ReopenLog());
    App.Initialize();
    App.SetTitle(ApplicationTitle);
    App.CreateForm(Form1);
    // FormCreate started the mapping, or showed why it could not.
    if (!Form1->IdMappedPortTCP1->Active()) return 1;
    if (!AOptions.Quiet) {
        // Every listening address, an IPv6 one in brackets ("[::]" takes both
        // families).
        std::string Listening;
        TIdSocketHandles& Bindings = *Form1->IdMappedPortTCP1->Bindings();
        for (int I = 0; I < Bindings.Count(); ++I) {
            const std::string IP = Bindings.Items(I)->IP().empty() ? std::string("0.0.0.0") : Bindings.Items(I)->IP();
            Listening += (I == 0 ? "" : ", ") + (IP.find(':') != std::string::npos ? "[" + IP + "]" : IP) + ":" +
                         std::to_string(Bindings.Items(I)->Port());
        }
        ReportLine("mapping " + Listening + " to " + Form1->IdMappedPortTCP1->MappedHost() + ":" +
                   std::to_string(Form1->IdMappedPortTCP1->MappedPort()));
    }
    // Every listening socket is bound: a service manager may start what
    // depends on the mapping.
    NotifyServiceManager("READY=1");
    App.Run();
    // Leaving frees the window, and with it the mapper, which stops first.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SetCommandLine(argc, argv);
    const TVadroOptions Options = CommandLineOptions();
    if (!Options.Error.empty()) {
        ShowLongNotice(ApplicationTitle, UsageErrorText(Options.Error), true);
        return 2;
    }
    if (Options.Help) {
        ShowLongNotice(ApplicationTitle, UsageText(), false);
        return 0;
    }
    if (Options.Version) {
        ShowNotice(ApplicationTitle, VersionText() + "\n", false);
        return 0;
    }
    const std::string ArgumentError = Options.ArgumentError();
    if (!ArgumentError.empty()) {
        ShowLongNotice(ApplicationTitle, UsageErrorText(ArgumentError), true);
        return 2;
    }
    RaiseOpenFileLimit();
    // Opened before anything starts: a log that cannot be written is a
    // start error, not a quiet loss of every line.
    std::unique_ptr<TConnectionLog> Log;
    if (!Options.Log.empty()) {
        try {
            Log = std::make_unique<TConnectionLog>(Options.Log);
        } catch (const std::exception& E) {
            ShowNotice(ApplicationTitle, std::string("vadro: ") + E.what() + "\n", true);
            return 1;
        }
        ConnectionLog = Log.get();
    }
    try {
        if (Options.NoWindow) return RunWithoutWindow(Options);
        std::unique_ptr<TToolkitBackend> Window = CreateWindowBackend();
        if (!Window) return RunWithoutWindow(Options);
        return RunWindow(std::move(Window));
    } catch (const std::exception& E) {
        ReportLine(E.what());
        return 1;
    }
}
