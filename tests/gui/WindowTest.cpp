// The real window of `vadro` on a virtual X server of its own (Xvfb), driven
// with xdotool: title and client area, a relayed connection, the button
// stopping and starting the mapping, the message box of a failed start, and
// the class and icon the desktop knows the window by. Screenshots of each
// look are saved for a person to check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ConnectionFixture.h"
#include "stack/IdException.h"
#include "tests/gui/DesktopLook.h"
#include "tests/ChildProcessPosix.h"

namespace {

#if !defined(VADRO_PROGRAM) || !defined(VADRO_SCREENSHOT_DIR) || !defined(VADRO_SOURCE_DIR)
#error "VADRO_PROGRAM, VADRO_SCREENSHOT_DIR and VADRO_SOURCE_DIR must be defined"
#endif

std::string Display;  // ":N" of the test's own X server

// Runs a tool on the test's display to its end; its standard output.
std::string Tool(const std::vector<std::string>& AArgs) {
    TChildProcess Child;
    TChildOptions Options;
    Options.Display = Display;
    EXPECT_TRUE(Child.Start(AArgs, Options)) << "cannot start " << AArgs[0];
    Child.Wait(10000);
    return Child.Stdout();
}

// The program on the test's display.
class TVadroWindow {
public:
    explicit TVadroWindow(const std::vector<std::string>& AArgs) {
        TChildOptions Options;
        Options.Display = Display;
        EXPECT_TRUE(FChild.Start(AArgs, Options)) << "cannot start " << AArgs[0];
    }
    void Signal(int ASignal) { FChild.Signal(ASignal); }
    // Exit status, or -1 when not ended within ASeconds.
    int WaitForExit(int ASeconds) { return FChild.Wait(ASeconds * 1000); }
    bool Running() { return FChild.Running(); }

private:
    TChildProcess FChild;
};

std::vector<std::string> Words(const std::string& AText) {
    std::istringstream In(AText);
    std::vector<std::string> Result;
    for (std::string Word; In >> Word;) Result.push_back(Word);
    return Result;
}

// "205x156" of a window.
std::string Geometry(const std::string& AWindow) {
    std::string Out = Tool({"xdotool", "getwindowgeometry", AWindow});
    auto At = Out.find("Geometry: ");
    return At == std::string::npos ? Out : Words(Out.substr(At + 10)).at(0);
}

// The top-level windows titled exactly "Vadro" with (or without) the
// main window's client size, waiting up to ten seconds for one to appear.
std::string FindWindow(bool AMainWindow) {
    for (int I = 0; I < 100; ++I) {
        for (const std::string& Id : Words(Tool({"xdotool", "search", "--name", "^Vadro$"})))
            if ((Geometry(Id) == "205x156") == AMainWindow) return Id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}

// The saved picture's path.
std::string Screenshot(const std::string& AWindow, const std::string& AName) {
    mkdir(VADRO_SCREENSHOT_DIR, 0755);
    std::string Path = std::string(VADRO_SCREENSHOT_DIR) + "/" + AName + ".png";
    Tool({"import", "-window", AWindow, Path});
    struct stat Info {};
    EXPECT_EQ(stat(Path.c_str(), &Info), 0) << "no screenshot " << Path;
    EXPECT_GT(Info.st_size, 0);
    return Path;
}

// The text shown in a screenshot, its words joined by single spaces. The
// toolkit's message box keeps its text inside the process, so the only way
// to read it from outside is off the screen; enlarged three times, the
// toolkit's font reads back exactly.
std::string TextOf(const std::string& APicture) {
    const std::string Large = APicture.substr(0, APicture.size() - 4) + "-x3.png";
    Tool({"convert", APicture, "-resize", "300%", "-colorspace", "Gray", Large});
    std::string Text;
    for (const std::string& Word : Words(Tool({"tesseract", Large, "-"}))) Text += (Text.empty() ? "" : " ") + Word;
    return Text;
}

// The window's pixels, read back from the X server.
struct TImage {
    int Width = 0;
    int Height = 0;
    std::string Rgb;

    // Pixels of colour (R, G, B) in the rectangle.
    int Count(int ALeft, int ATop, int AWidth, int AHeight, int AR, int AG, int AB) const {
        int Result = 0;
        for (int Y = std::max(0, ATop); Y < std::min(Height, ATop + AHeight); ++Y)
            for (int X = std::max(0, ALeft); X < std::min(Width, ALeft + AWidth); ++X) {
                const size_t At = (static_cast<size_t>(Y) * Width + X) * 3;
                Result += static_cast<unsigned char>(Rgb[At]) == AR && static_cast<unsigned char>(Rgb[At + 1]) == AG &&
                          static_cast<unsigned char>(Rgb[At + 2]) == AB;
            }
        return Result;
    }
};

TImage Grab(const std::string& AWindow) {
    // A binary PPM: "P6", width, height, maximum value, one blank, the bytes.
    const std::string Data = Tool({"import", "-window", AWindow, "-depth", "8", "ppm:-"});
    std::istringstream In(Data);
    std::string Magic;
    int Max = 0;
    TImage Image;
    In >> Magic >> Image.Width >> Image.Height >> Max;
    In.get();
    const size_t Size = static_cast<size_t>(Image.Width) * Image.Height * 3;
    if (Magic != "P6" || Max != 255 || Data.size() < Size) return {};
    Image.Rgb = Data.substr(Data.size() - Size);
    return Image;
}

// Places of the form's description.
struct TBounds {
    int Left, Top, Width, Height;
};
constexpr TBounds LinkBounds{76, 126, 30, 13};
constexpr TBounds EditBounds[] = {{72, 12, 121, 21}, {72, 40, 121, 21}, {72, 80, 121, 21}};

int LinkPixels(const TImage& AImage, int AR, int AG, int AB) {
    return AImage.Count(LinkBounds.Left, LinkBounds.Top, LinkBounds.Width, LinkBounds.Height, AR, AG, AB);
}

// Waits up to ten seconds for the link label to be drawn in (R, G, B) only.
bool LinkDrawnIn(const std::string& AWindow, int AR, int AG, int AB) {
    for (int I = 0; I < 50; ++I) {
        const TImage Image = Grab(AWindow);
        const bool Red = LinkPixels(Image, 255, 0, 0) > 0;
        const bool Blue = LinkPixels(Image, 0, 0, 255) > 0;
        if (LinkPixels(Image, AR, AG, AB) > 0 && !(Red && Blue)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

void Keys(const std::string& AWindow, const std::vector<std::string>& AKeys) {
    Tool({"xdotool", "windowfocus", "--sync", AWindow});
    std::vector<std::string> Args{"xdotool", "key", "--delay", "50"};
    Args.insert(Args.end(), AKeys.begin(), AKeys.end());
    Tool(Args);
}

void TypeText(const std::string& AText) { Tool({"xdotool", "type", "--delay", "50", AText}); }

void ClickButton(const std::string& AWindow) {
    // Button1: left 120, top 120, 75 x 25.
    Tool({"xdotool", "mousemove", "--window", AWindow, "157", "132", "click", "1"});
}

bool WaitListening(int APort, bool AWanted) {
    for (int I = 0; I < 200; ++I) {
        if (ListeningOnLoopback(APort) == AWanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Xvfb picks a free display number itself and writes it to fd 3.
        // No reset when the last client leaves: meanwhile it refuses the next.
        Server = new TChildProcess;
        TChildOptions Options;
        Options.ReportPipe = true;
        Server->Start({"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"}, Options);
        std::string Number = Server->ReportLine(20);
        while (!Number.empty() && (Number.back() == '\n' || Number.back() == ' ')) Number.pop_back();
        if (!Number.empty()) Display = ":" + Number;
    }
    static void TearDownTestSuite() {
        Server->Stop(SIGTERM, 10000);
        delete Server;
        Server = nullptr;
        Display.clear();
    }
    void SetUp() override { ASSERT_FALSE(Display.empty()) << "Xvfb did not start"; }

    // A client on APort reaches Remote through the tool, both ways.
    void ExpectRelays(int APort, TIdTCPClient& AClient, TIdTCPConnection& AFar) {
        AClient.SetHost("127.0.0.1");
        AClient.SetPort(APort);
        ASSERT_NO_THROW(AClient.OpenConnection());
        Remote->AcceptInto(AFar);
        AClient.PutText("hello");
        EXPECT_EQ(ReadAtLeast(AFar, 5), "hello");
        AFar.PutText("world");
        EXPECT_EQ(ReadAtLeast(AClient, 5), "world");
    }

    static inline TChildProcess* Server = nullptr;
    std::unique_ptr<TIdTCPClient> StackKeeper = std::make_unique<TIdTCPClient>();
    std::unique_ptr<TLoopbackListener> Remote = std::make_unique<TLoopbackListener>();
};

TEST_F(WindowTest, ButtonStopsAndStartsTheMappingStartedFromTheCommandLine) {
    const int Local = UnusedLoopbackPort();
    TVadroWindow Vadro({VADRO_PROGRAM, "127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    const std::string Window = FindWindow(true);
    ASSERT_FALSE(Window.empty()) << "no window titled Vadro";
    EXPECT_EQ(Geometry(Window), "205x156");
    ASSERT_TRUE(WaitListening(Local, true));

    TIdTCPClient Client;
    TIdTCPConnection Far;
    ExpectRelays(Local, Client, Far);
    Screenshot(Window, "mapping");

    // The link label under the mouse, then clicked: the opener may be
    // missing here, which must go unnoticed.
    EXPECT_TRUE(LinkDrawnIn(Window, 0, 0, 255)) << "the link label is not blue";

    Tool({"xdotool", "mousemove", "--window", Window, "88", "132"});
    EXPECT_TRUE(LinkDrawnIn(Window, 255, 0, 0)) << "the link label is not red under the mouse";
    Screenshot(Window, "link-hover");
    Tool({"xdotool", "click", "1"});
    Tool({"xdotool", "mousemove", "--window", Window, "60", "150"});
    EXPECT_TRUE(LinkDrawnIn(Window, 0, 0, 255)) << "the link label is not blue again after the click";
    Screenshot(Window, "link-visited");
    EXPECT_TRUE(Vadro.Running());

    ClickButton(Window);
    EXPECT_TRUE(WaitListening(Local, false)) << "still listening after the stop click";
    EXPECT_EQ(ReadAtLeast(Client, 1), "");
    EXPECT_FALSE(Client.IsConnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it repaint
    Screenshot(Window, "idle");

    // The edits, enabled now, where the form puts them: white inside, none
    // of it just left of them.
    const TImage Idle = Grab(Window);
    ASSERT_EQ(Idle.Width, 205) << "no picture of the window";
    for (const TBounds& Edit : EditBounds) {
        const int Inside = Idle.Count(Edit.Left + 3, Edit.Top + 3, Edit.Width - 6, Edit.Height - 6, 255, 255, 255);
        EXPECT_GT(Inside, (Edit.Width - 6) * (Edit.Height - 6) / 2) << "no edit at " << Edit.Left << "," << Edit.Top;
        EXPECT_EQ(Idle.Count(Edit.Left - 4, Edit.Top + 3, 3, Edit.Height - 6, 255, 255, 255), 0);
    }

    ClickButton(Window);
    EXPECT_TRUE(WaitListening(Local, true)) << "not listening after the start click";
    TIdTCPClient Again;
    TIdTCPConnection FarAgain;
    ExpectRelays(Local, Again, FarAgain);

    Vadro.Signal(SIGTERM);
    EXPECT_EQ(Vadro.WaitForExit(30), 0);
    EXPECT_EQ(ReadAtLeast(Again, 1), "");
    EXPECT_FALSE(ListeningOnLoopback(Local));
}

// The button has the focus first; Tab goes Eportloc, Ehost, Eport, Button1.
// Typed on the way: a local port into Eportloc and a host name into Ehost.
// Had Tab reached Eport instead of Ehost, the name would have become the
// local port and the start would fail.
TEST_F(WindowTest, KeyboardStartsOnTheButtonAndTabFollowsTheTabOrder) {
    const int Local = UnusedLoopbackPort();
    TVadroWindow Vadro({VADRO_PROGRAM, "127.0.0.1", std::to_string(Remote->Port()), std::to_string(Local)});
    const std::string Window = FindWindow(true);
    ASSERT_FALSE(Window.empty()) << "no window titled Vadro";
    ASSERT_TRUE(WaitListening(Local, true));

    Keys(Window, {"space"});
    ASSERT_TRUE(WaitListening(Local, false)) << "the first focus is not on the button";

    const int Second = UnusedLoopbackPort();
    Keys(Window, {"Tab", "ctrl+a"});
    TypeText(std::to_string(Second));
    Keys(Window, {"Tab", "ctrl+a"});
    TypeText("localhost");
    Keys(Window, {"Tab", "Tab", "space"});
    EXPECT_TRUE(WaitListening(Second, true)) << "not started on the typed local port";
    EXPECT_FALSE(ListeningOnLoopback(Local));
    TIdTCPClient Client;
    TIdTCPConnection Far;
    ExpectRelays(Second, Client, Far);

    Vadro.Signal(SIGTERM);
    EXPECT_EQ(Vadro.WaitForExit(30), 0);
}

TEST_F(WindowTest, FailedStartShowsTheMessageThenTheIdleWindow) {
    TLoopbackListener Busy;
    TVadroWindow Vadro({VADRO_PROGRAM, "127.0.0.1", std::to_string(Remote->Port()), std::to_string(Busy.Port())});
    const std::string Message = FindWindow(false);
    ASSERT_FALSE(Message.empty()) << "no message box";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string Shown = TextOf(Screenshot(Message, "start-failed-message"));
    EXPECT_NE(Shown.find("Could not bind socket. Address and port are already in use."), std::string::npos)
        << "the message box reads: " << Shown;
    Tool({"xdotool", "windowfocus", "--sync", Message});
    Tool({"xdotool", "key", "Return"});

    const std::string Window = FindWindow(true);
    ASSERT_FALSE(Window.empty()) << "no main window after the message";
    EXPECT_TRUE(Vadro.Running());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Screenshot(Window, "start-failed-idle");

    Vadro.Signal(SIGTERM);
    EXPECT_EQ(Vadro.WaitForExit(30), 0);
}

// With a display at hand, --help, --version and a wrong command line (a
// port that is not a port number included) are still answered on the
// terminal, and no window opens.
TEST_F(WindowTest, HelpVersionAndUnknownOptionsAnswerWithoutAWindow) {
    struct TCase {
        std::vector<std::string> Arguments;
        int Status;
        std::string OutputStart;
        std::string ErrorsStart;
    };
    for (const TCase& Case :
         {TCase{{"--version"}, 0, "vadro ", ""}, TCase{{"127.0.0.1", "1", "--help"}, 0, "usage: vadro ", ""},
          TCase{{"-V"}, 0, "vadro ", ""},
          TCase{{"--bogus", "127.0.0.1", "1"}, 2, "", "vadro: unknown option --bogus\nvadro: "},
          TCase{{"-a", "10.0.0.0/33", "127.0.0.1", "1"}, 2, "", "vadro: option --allow: The prefix length"},
          TCase{{"127.0.0.1", "http"}, 2, "", "vadro: PORT must be a whole number from 1 to 65535"},
          TCase{{"127.0.0.1", "80", "70000"}, 2, "", "vadro: LOCAL-PORT must be a whole number from 1 to 65535"}}) {
        std::vector<std::string> Args{VADRO_PROGRAM};
        Args.insert(Args.end(), Case.Arguments.begin(), Case.Arguments.end());
        TChildProcess Vadro;
        TChildOptions Options;
        Options.Display = Display;
        ASSERT_TRUE(Vadro.Start(Args, Options));
        EXPECT_EQ(Vadro.Wait(30000), Case.Status) << Case.Arguments[0];
        const std::string Output = Vadro.Stdout(), Errors = Vadro.Stderr();
        EXPECT_EQ(Output.rfind(Case.OutputStart, 0), 0u) << Output;
        EXPECT_EQ(Errors.rfind(Case.ErrorsStart, 0), 0u) << Errors;
        if (Case.OutputStart.empty()) {
            EXPECT_EQ(Output, "");
        }
        if (Case.ErrorsStart.empty()) {
            EXPECT_EQ(Errors, "");
        }
        EXPECT_EQ(Tool({"xdotool", "search", "--name", "^Vadro$"}), "") << "a window opened";
    }
}

// The value of KEY= in the desktop entry.
std::string DesktopEntryValue(const std::string& AKey) {
    std::ifstream In(std::string(VADRO_SOURCE_DIR) + "/packaging/vadro.desktop");
    for (std::string Line; std::getline(In, Line);)
        if (Line.rfind(AKey + "=", 0) == 0) return Line.substr(AKey.size() + 1);
    return "";
}

// A picture's pixels as bytes R, G, B, A.
std::string Rgba(const std::string& APicture) { return Tool({"convert", APicture, "-depth", "8", "rgba:-"}); }

TEST_F(WindowTest, DesktopKnowsTheWindowByTheEntrysClassAndTheProgramsIcon) {
    TVadroWindow Vadro({VADRO_PROGRAM});
    const std::string Window = FindWindow(true);
    ASSERT_FALSE(Window.empty()) << "no window titled Vadro";
    const TDesktopLook Look = DesktopLook(Display, std::stoul(Window));

    // Docks match the entry's StartupWMClass against the instance name.
    const std::string Startup = DesktopEntryValue("StartupWMClass");
    EXPECT_EQ(Startup, "vadro");
    EXPECT_EQ(Look.Instance, Startup);
    EXPECT_NE(Look.Class, "FLTK");

    // Every size of the icon, each exactly the picture it was made from.
    std::vector<int> Sizes;
    for (size_t At = 0; At + 2 <= Look.Icons.size();) {
        const unsigned long Width = Look.Icons[At], Height = Look.Icons[At + 1];
        const size_t Pixels = Width * Height;
        ASSERT_LE(At + 2 + Pixels, Look.Icons.size()) << "a cut icon";
        ASSERT_EQ(Width, Height);
        Sizes.push_back(static_cast<int>(Width));
        const std::string Picture =
            std::string(VADRO_SOURCE_DIR) + "/packaging/icons/vadro-" + std::to_string(Width) + ".png";
        const std::string Expected = Rgba(Picture);
        ASSERT_EQ(Expected.size(), Pixels * 4) << "no picture " << Picture;
        std::string Shown;
        int Different = 0;
        for (size_t I = 0; I < Pixels; ++I) {
            const unsigned long Argb = Look.Icons[At + 2 + I];
            const unsigned char R = (Argb >> 16) & 0xFF, G = (Argb >> 8) & 0xFF, B = Argb & 0xFF, A = (Argb >> 24) & 0xFF;
            Shown += {static_cast<char>(R), static_cast<char>(G), static_cast<char>(B), static_cast<char>(A)};
            const auto* Want = reinterpret_cast<const unsigned char*>(Expected.data()) + I * 4;
            // A fully transparent pixel's colour is never seen.
            Different += A != Want[3] || (A != 0 && (R != Want[0] || G != Want[1] || B != Want[2]));
        }
        EXPECT_EQ(Different, 0) << "pixels of the " << Width << " x " << Width << " icon differ from " << Picture;
        if (Width == 48) {
            // The icon as the desktop gets it, for a person to look at.
            mkdir(VADRO_SCREENSHOT_DIR, 0755);
            const std::string Raw = std::string(VADRO_SCREENSHOT_DIR) + "/window-icon-48.rgba";
            std::ofstream(Raw, std::ios::binary) << Shown;
            Tool({"convert", "-size", "48x48", "-depth", "8", "rgba:" + Raw,
                  std::string(VADRO_SCREENSHOT_DIR) + "/window-icon-48.png"});
            std::remove(Raw.c_str());
        }
        At += 2 + Pixels;
    }
    EXPECT_EQ(Sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

    Vadro.Signal(SIGTERM);
    EXPECT_EQ(Vadro.WaitForExit(30), 0);
}

// -n maps without a window although a display is at hand, and says so on
// standard error.
TEST_F(WindowTest, NoWindowMapsWithoutAWindowWhereADisplayIs) {
    const int Local = UnusedLoopbackPort();
    TChildProcess Vadro;
    TChildOptions Options;
    Options.Display = Display;
    ASSERT_TRUE(Vadro.Start({VADRO_PROGRAM, "-n", "--listen=127.0.0.1", "127.0.0.1", std::to_string(Remote->Port()),
                             std::to_string(Local)},
                            Options));
    ASSERT_TRUE(WaitListening(Local, true)) << Vadro.Stderr();
    TIdTCPClient Client;
    TIdTCPConnection Far;
    ExpectRelays(Local, Client, Far);
    EXPECT_EQ(Tool({"xdotool", "search", "--name", "^Vadro$"}), "") << "a window opened";
    Vadro.Signal(SIGTERM);
    EXPECT_EQ(Vadro.Wait(30000), 0);
    EXPECT_EQ(Vadro.Stderr(), "vadro: mapping 127.0.0.1:" + std::to_string(Local) + " to 127.0.0.1:" +
                                  std::to_string(Remote->Port()) + "\n");
}

}  // namespace
