// The main window's logic without a display, against the headless toolkit
// and a real mapper on loopback: the command-line start, the local port
// following the remote port, the start/stop button and its looks, port texts
// that are not plain port numbers, and failed starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ConnectionFixture.h"
#include "HostTexts.h"
#include "PortTexts.h"
#include "ServerTestSupport.h"
#include "app/ConnectionLog.h"
#include "app/DocLink.h"
#include "app/Unit1.h"
#include "platform/CommandLine.h"
#include "platform/ToolkitHeadless.h"
#include "stack/IdException.h"

namespace {

// Compared whole against the message the window shows, so any change in wording fails the
// busy-port test.
const char* const PortInUse = "Could not bind socket. Address and port are already in use.";

// True when something accepts connections on 127.0.0.1:APort.
bool Accepts(int APort) {
    TIdTCPClient Probe;
    Probe.SetHost("127.0.0.1");
    Probe.SetPort(APort);
    // Only a socket error counts as nobody listening; any other exception leaves the function and
    // fails the calling test.
    try {
        Probe.OpenConnection();
    } catch (const EIdSocketError&) {
        return false;
    }
    Probe.CloseConnection();
    return true;
}

// Runs the real form in an application of its own over a headless toolkit. A test calls Start with
// its arguments, acts through Toolkit as a user would, and then checks both the mapper and what
// the toolkit shows.
class MainWindowTest : public ::testing::Test {
protected:
    // The window goes first, then the process-wide command line is emptied, so that the next test
    // does not inherit this one's arguments.
    void TearDown() override {
        App.reset();
        SetCommandLine(std::vector<std::string>{});
    }

    // Takes the arguments by value because the program name is put in front of them. The command
    // line must be set before the form is created and shown: on return the tests expect the fields
    // filled in and the mapper already started or refused.
    void Start(std::vector<std::string> AArguments) {
        // A test may call Start twice; the earlier window must be gone, with its port released,
        // before Form1 is filled again.
        App.reset();
        AArguments.insert(AArguments.begin(), "vadro");
        SetCommandLine(AArguments);
        auto Backend = std::make_unique<THeadlessToolkit>();
        // Taken before the toolkit is moved into the application, which owns it from then on.
        Toolkit = Backend.get();
        App = std::make_unique<TApplication>(std::move(Backend));
        App->SetTitle("Vadro");
        App->CreateForm(Form1);
        // A fatal failure here returns from Start only, not from the test that called it.
        ASSERT_NE(Form1, nullptr);
        Form1->Show();
    }

    TIdMappedPortTCP& Mapper() { return *Form1->IdMappedPortTCP1; }
    // Needs a started mapper, since an idle one has no binding to read. With several bindings the
    // first is enough, as they share one port.
    int ListeningPort() { return Mapper().Bindings()->Items(0)->Port(); }
    std::string RemotePort() const { return std::to_string(Remote->Port()); }

    // Typing adds to what the field already holds ("80" and then "8" gives "808"), so a new value
    // needs the field cleared first.
    void Retype(TEdit& AEdit, const std::string& AText) {
        ASSERT_TRUE(Toolkit->ClearText(AEdit));
        ASSERT_TRUE(Toolkit->Type(AEdit, AText));
    }

    // Reads the caption and the enabled state from the toolkit, not from the form, so that a
    // change which never reaches the display is noticed.
    void ExpectIdleLooks() {
        EXPECT_FALSE(Mapper().Active());
        EXPECT_EQ(Toolkit->Shown(*Form1->Button1).Text, "Ligar");
        for (TEdit* Edit : {Form1->Ehost, Form1->Eport, Form1->Eportloc})
            EXPECT_TRUE(Toolkit->Shown(*Edit).Enabled) << Edit->Name();
    }
    // The opposite of the idle looks: while mapping, the button offers to stop and all three
    // fields are locked.
    void ExpectMappingLooks() {
        EXPECT_TRUE(Mapper().Active());
        EXPECT_EQ(Toolkit->Shown(*Form1->Button1).Text, "Desligar");
        for (TEdit* Edit : {Form1->Ehost, Form1->Eport, Form1->Eportloc})
            EXPECT_FALSE(Toolkit->Shown(*Edit).Enabled) << Edit->Name();
    }

    // A client on APort reaches Remote through the mapper, both ways.
    void ExpectRelays(int APort) {
        TIdTCPClient Client;
        Client.SetHost("127.0.0.1");
        Client.SetPort(APort);
        ASSERT_NO_THROW(Client.OpenConnection());
        TIdTCPConnection Far;
        // The mapper's onward connection waits in Remote's queue; taking it here gives the test
        // the far end to read from and write to.
        Remote->AcceptInto(Far);
        Client.PutText("ping\n");
        EXPECT_EQ(ReadAtLeast(Far, 5), "ping\n");
        // The explicit length keeps the zero byte: without it the string would end at "po", and a
        // relay that cuts data at a zero would go unnoticed.
        Far.PutText(std::string("po\0ng", 5));
        EXPECT_EQ(ReadAtLeast(Client, 5), std::string("po\0ng", 5));
    }

    // Keeps the socket stack up for the listeners, before and after the app.
    std::unique_ptr<TIdTCPClient> StackKeeper = std::make_unique<TIdTCPClient>();
    // Where the mapper connects to.
    std::unique_ptr<TLoopbackListener> Remote = std::make_unique<TLoopbackListener>();
    // Declared after Remote and StackKeeper, so it is also destroyed before them.
    std::unique_ptr<TApplication> App;
    // Owned by App: null before the first Start and dangling once App is reset, until the next
    // Start.
    THeadlessToolkit* Toolkit = nullptr;
};

// Started without arguments, so that the stored values are seen before any mapping changes the
// button or the fields.
TEST_F(MainWindowTest, StoredWindowAsDescribed) {
    Start({});
    EXPECT_EQ(Form1->Caption(), "Vadro");
    EXPECT_EQ(Form1->ClientWidth(), 205);
    EXPECT_EQ(Form1->ClientHeight(), 156);
    EXPECT_EQ(Form1->BorderStyle(), bsSingle);
    EXPECT_EQ(Form1->BorderIcons(), TBorderIcons{biSystemMenu | biMinimize});
    EXPECT_EQ(Form1->Position(), poDesktopCenter);
    EXPECT_EQ(Form1->Color(), clBtnFace);
    EXPECT_EQ(Form1->Font()->Name(), "MS Sans Serif");
    EXPECT_EQ(Form1->Font()->Height(), -11);
    EXPECT_EQ(Form1->Label1->Caption(), "Host:");
    EXPECT_EQ(Form1->Label2->Caption(), "Porta:");
    EXPECT_EQ(Form1->Label3->Caption(), "Porta Local:");
    // The tests run from the build folder, which holds the documentation in
    // its installed layout.
    EXPECT_EQ(Form1->Label4->Caption(), "Leia-me do");
    EXPECT_EQ(Form1->Bevel1->Style(), bsLowered);
    EXPECT_EQ(Form1->Shape1->BrushColor(), clWhite);
    EXPECT_EQ(Form1->Shape1->PenColor(), clBlack);
    EXPECT_EQ(Form1->Shape1->PenWidth(), 1);

    TLnkLabel& Link = *Form1->LnkLabel1;
    EXPECT_EQ(Link.Caption(), "Vadro");
    // Our own documentation as shipped with this copy, never someone else's
    // site nor the source folder.
    EXPECT_EQ(Link.Link(), FindOwnDocumentation().Path);
    // The comparison above would also hold if both paths were empty; this one would not.
    EXPECT_NE(Link.Link().find("README"), std::string::npos) << Link.Link();
    EXPECT_TRUE(Link.Enabled());
    EXPECT_EQ(Link.Cursor(), crHandPoint);
    EXPECT_EQ(Link.Font()->Color(), clBlue);
    EXPECT_EQ(Link.Font()->Style(), TFontStyles{fsUnderline});
    EXPECT_EQ(Link.Font()->Name(), "MS Sans Serif");
    EXPECT_EQ(Link.EnterFontColor(), clRed);
    EXPECT_EQ(Link.LeaveFontColor(), clBlue);
    EXPECT_EQ(Link.VisitedColor(), clBlue);
    EXPECT_TRUE(Link.Transparent());

    EXPECT_EQ(Mapper().DefaultPort(), 0);
    // Button1 has tab order 0 and the focus at first.
    EXPECT_EQ(Form1->ActiveControl(), Form1->Button1);
    EXPECT_EQ(Form1->TabOrderedControls(),
              (std::vector<TControl*>{Form1->Button1, Form1->Eportloc, Form1->Ehost, Form1->Eport}));
}

// Creates the form without showing it. Toolkit stays null here, so the helpers that read the
// display cannot be used.
TEST_F(MainWindowTest, StoredTerminateWaitTime) {
    SetCommandLine(std::vector<std::string>{"vadro"});
    App = std::make_unique<TApplication>(std::make_unique<THeadlessToolkit>());
    App->CreateForm(Form1);
    EXPECT_EQ(Mapper().TerminateWaitTime(), 30000);
}

// Title becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. Arguments leaves out the program name, which Start adds.
struct TIdleStartCase {
    const char* Title;
    std::vector<std::string> Arguments;
};

class MainWindowIdleStartTest : public MainWindowTest, public ::testing::WithParamInterface<TIdleStartCase> {};

TEST_P(MainWindowIdleStartTest, NothingIsFilledInAndNothingListens) {
    Start(GetParam().Arguments);
    EXPECT_EQ(Form1->Ehost->Text(), "");
    EXPECT_EQ(Form1->Eport->Text(), "");
    EXPECT_EQ(Form1->Eportloc->Text(), "");
    ExpectIdleLooks();
    EXPECT_EQ(Mapper().Bindings()->Count(), 0);
    // These starts are passed over silently, unlike a port text that is present but wrong, which
    // brings up a message.
    EXPECT_TRUE(Toolkit->Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowIdleStartTest,
                         ::testing::Values(TIdleStartCase{"NoArguments", {}},
                                           TIdleStartCase{"HostWithoutPort", {"127.0.0.1"}},
                                           TIdleStartCase{"EmptyHost", {"", "8080"}},
                                           TIdleStartCase{"EmptyPort", {"127.0.0.1", "", "9000"}},
                                           // A wrong command line starts nothing.
                                           TIdleStartCase{"SurplusArgument", {"127.0.0.1", "8080", "9000", "x"}},
                                           TIdleStartCase{"UnknownOption", {"-x", "127.0.0.1", "8080"}}),
                         [](const ::testing::TestParamInfo<TIdleStartCase>& AInfo) { return AInfo.param.Title; });

TEST_F(MainWindowTest, HostAndPortStartWithTheLocalPortEqualToTheRemotePort) {
    // Relaying to itself would loop, so only the listening side is checked.
    const int Port = UnusedLoopbackPort();
    Start({"127.0.0.1", std::to_string(Port)});
    EXPECT_EQ(Form1->Ehost->Text(), "127.0.0.1");
    EXPECT_EQ(Form1->Eport->Text(), std::to_string(Port));
    EXPECT_EQ(Form1->Eportloc->Text(), std::to_string(Port));
    ExpectMappingLooks();
    EXPECT_EQ(Mapper().MappedHost(), "127.0.0.1");
    // One number serves both sides here: the mapper listens on Port and would also connect to
    // Port.
    EXPECT_EQ(Mapper().MappedPort(), Port);
    EXPECT_EQ(ListeningPort(), Port);
    // The port is held: nobody else gets it. Under wine a bind onto a port
    // held for exclusive use on every address is refused as access denied.
    TIdSocketHandle Probe(nullptr);
    Probe.OpenSocket(Id_SOCK_STREAM, Id_IPPROTO_IP);
    Probe.SetIP("127.0.0.1");
    Probe.SetPort(Port);
    // Two outcomes show that the port is held: the could-not-bind error, or a socket error with
    // the access-denied code. A bind that succeeds reaches ADD_FAILURE, and another socket error
    // fails the comparison.
    try {
        Probe.BindToLocal();
        ADD_FAILURE() << "bound over the mapper's listening port";
    } catch (const EIdCouldNotBindSocket&) {
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.SocketErrorCode(), Id_WSAEACCES) << E.Message();
    }
}

// The arguments are host, remote port and local port. With Remote on a port of its own there is no
// loop, so data can be relayed here.
TEST_F(MainWindowTest, ThirdArgumentSetsTheLocalPort) {
    const int Local = UnusedLoopbackPort();
    Start({"127.0.0.1", RemotePort(), std::to_string(Local)});
    EXPECT_EQ(Form1->Eport->Text(), RemotePort());
    EXPECT_EQ(Form1->Eportloc->Text(), std::to_string(Local));
    ExpectMappingLooks();
    EXPECT_EQ(ListeningPort(), Local);
    ExpectRelays(Local);
    EXPECT_TRUE(Toolkit->Messages().empty());
}

// Builds the whole expected message. AField is the label's caption without its colon: "Porta" and
// "70000" give: The field "Porta" must hold a whole number from 1 to 65535, not "70000".
std::string NotAPort(const std::string& AField, const std::string& AText) {
    return "The field \"" + AField + "\" must hold a whole number from 1 to 65535, not \"" + AText + "\".";
}

// Each parameter pairs a text with the port number it must give, where a Port of 0 marks a text
// that must be refused.
class MainWindowPortTest : public MainWindowTest, public ::testing::WithParamInterface<TPortText> {
protected:
    // A refused start: the message naming the field, nothing listening, the
    // window idle with the text still shown.
    void ExpectRefused(const std::string& AField) {
        ExpectIdleLooks();
        EXPECT_EQ(Mapper().Bindings()->Count(), 0);
        // Exactly one message is expected, so a second check in the same test needs a new Start
        // before it. The assertion also guards the indexing below.
        ASSERT_EQ(Toolkit->Messages().size(), 1u);
        EXPECT_EQ(Toolkit->Messages()[0].Title, "Vadro");
        EXPECT_EQ(Toolkit->Messages()[0].Text, NotAPort(AField, GetParam().Text));
    }
};

TEST_P(MainWindowPortTest, TypedAsTheRemotePort) {
    const int Local = UnusedLoopbackPort();
    Start({});
    ASSERT_TRUE(Toolkit->Type(*Form1->Ehost, "127.0.0.1"));
    // For the empty text there is nothing to type: the field is still empty after a start without
    // arguments.
    if (!GetParam().Text.empty()) {
        ASSERT_TRUE(Toolkit->Type(*Form1->Eport, GetParam().Text));
    }
    // Must come after the remote port, because typing that one has just copied its text into this
    // field.
    Retype(*Form1->Eportloc, std::to_string(Local));
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    // The text stays as it was typed, whether it is accepted or refused.
    EXPECT_EQ(Form1->Eport->Text(), GetParam().Text);
    if (GetParam().Port == 0) {
        ExpectRefused("Porta");
        EXPECT_FALSE(Accepts(Local));
        return;
    }
    ExpectMappingLooks();
    // The mapper gets the number, while the field keeps the text. No data is relayed, because this
    // port comes from the table and is not Remote's.
    EXPECT_EQ(Mapper().MappedPort(), GetParam().Port);
    EXPECT_EQ(ListeningPort(), Local);
    EXPECT_TRUE(Toolkit->Messages().empty());
}

// A good local port would listen on a fixed port: only refused texts here.
class MainWindowRefusedPortTest : public MainWindowPortTest {};

TEST_P(MainWindowRefusedPortTest, TypedAsTheLocalPort) {
    Start({});
    ASSERT_TRUE(Toolkit->Type(*Form1->Ehost, "127.0.0.1"));
    ASSERT_TRUE(Toolkit->Type(*Form1->Eport, RemotePort()));
    // Typing the remote port has filled this field with a good number. Without clearing, the empty
    // case would start on that number instead of being refused.
    ASSERT_TRUE(Toolkit->ClearText(*Form1->Eportloc));
    if (!GetParam().Text.empty()) {
        ASSERT_TRUE(Toolkit->Type(*Form1->Eportloc, GetParam().Text));
    }
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    ExpectRefused("Porta Local");
    // Fixed, the same window starts.
    const int Local = UnusedLoopbackPort();
    // The refusal must leave the field editable and the mapper restartable: the same window now
    // starts without being created again.
    Retype(*Form1->Eportloc, std::to_string(Local));
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    ExpectMappingLooks();
    ExpectRelays(Local);
}

TEST_P(MainWindowRefusedPortTest, GivenOnTheCommandLine) {
    // Empty text differs by its source: typed into the window it is refused with a message, while
    // on the command line it counts as not given.
    if (GetParam().Text.empty()) {
        // An empty port on the command line starts nothing, without a word.
        Start({"127.0.0.1", "", std::to_string(UnusedLoopbackPort())});
        ExpectIdleLooks();
        EXPECT_TRUE(Toolkit->Messages().empty());
        return;
    }
    // After "--" even "-5" reaches the window.
    const int Local = UnusedLoopbackPort();
    Start({"--", "127.0.0.1", GetParam().Text, std::to_string(Local)});
    EXPECT_EQ(Form1->Eport->Text(), GetParam().Text);
    ExpectRefused("Porta");
    EXPECT_FALSE(Accepts(Local));

    // The second Start brings a new toolkit with an empty message list, so ExpectRefused can again
    // count on one message.
    Start({"--", "127.0.0.1", RemotePort(), GetParam().Text});
    EXPECT_EQ(Form1->Eportloc->Text(), GetParam().Text);
    ExpectRefused("Porta Local");
}

// Runs the remote-port test over accepted and refused texts alike.
INSTANTIATE_TEST_SUITE_P(PortTexts, MainWindowPortTest, ::testing::ValuesIn(PortTexts()),
                         [](const ::testing::TestParamInfo<TPortText>& AInfo) { return AInfo.param.Title; });
// The derived suite needs its own instantiation and does not run the base suite's test again.
INSTANTIATE_TEST_SUITE_P(PortTexts, MainWindowRefusedPortTest, ::testing::ValuesIn(RefusedPortTexts()),
                         [](const ::testing::TestParamInfo<TPortText>& AInfo) { return AInfo.param.Title; });

// A host that no look-up can find starts nothing: the message names the
// field, nothing listens, and the same window starts once it is mended.
class MainWindowHostTest : public MainWindowTest, public ::testing::WithParamInterface<THostText> {};

TEST_P(MainWindowHostTest, TypedAsTheHost) {
    const int Local = UnusedLoopbackPort();
    Start({});
    if (!GetParam().Text.empty()) {
        ASSERT_TRUE(Toolkit->Type(*Form1->Ehost, GetParam().Text));
    }
    ASSERT_TRUE(Toolkit->Type(*Form1->Eport, RemotePort()));
    Retype(*Form1->Eportloc, std::to_string(Local));
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    if (GetParam().Host) {
        ExpectMappingLooks();
        EXPECT_EQ(Mapper().MappedHost(), GetParam().Text);
        EXPECT_EQ(ListeningPort(), Local);
        EXPECT_TRUE(Toolkit->Messages().empty());
        return;
    }
    ExpectIdleLooks();
    EXPECT_EQ(Mapper().Bindings()->Count(), 0);
    ASSERT_EQ(Toolkit->Messages().size(), 1u);
    EXPECT_EQ(Toolkit->Messages()[0].Text,
              "The field \"Host\" must hold a host name or an IP address, not \"" + GetParam().Text + "\".");
    EXPECT_FALSE(Accepts(Local));
    Retype(*Form1->Ehost, "127.0.0.1");
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    ExpectMappingLooks();
    ExpectRelays(Local);
}

INSTANTIATE_TEST_SUITE_P(HostTexts, MainWindowHostTest, ::testing::ValuesIn(HostTexts()),
                         [](const ::testing::TestParamInfo<THostText>& AInfo) { return AInfo.param.Title; });

TEST_F(MainWindowTest, LocalPortFollowsEveryKeystrokeInTheRemotePort) {
    Start({});
    std::vector<std::string> Seen;
    // Wraps the form's own handler: that one runs first and copies the text, then the local port
    // is noted. Seen thus gets one entry per change.
    Form1->Eport->OnChange = [&Seen](TComponent* Sender) {
        Form1->EportChange(Sender);
        Seen.push_back(Form1->Eportloc->Text());
    };
    ASSERT_TRUE(Toolkit->Type(*Form1->Eport, "80"));
    // Two entries show that the copy is made at each key and not once at the end.
    EXPECT_EQ(Seen, (std::vector<std::string>{"8", "80"}));
    // Typed afterwards, the local port keeps its own value...
    Retype(*Form1->Eportloc, "9000");
    EXPECT_EQ(Form1->Eportloc->Text(), "9000");
    EXPECT_EQ(Form1->Eport->Text(), "80");
    // ...until the remote port changes again.
    ASSERT_TRUE(Toolkit->Type(*Form1->Eport, "8"));
    // The new key is added to "80", and the resulting "808" replaces the "9000" typed before.
    EXPECT_EQ(Form1->Eportloc->Text(), "808");
    EXPECT_EQ(Toolkit->Shown(*Form1->Eportloc).Text, "808");
}

TEST_F(MainWindowTest, SecondClickStopsClosesConnectionsAndEnablesTheFields) {
    Start({"127.0.0.1", RemotePort(), std::to_string(UnusedLoopbackPort())});
    // Kept now, because a stopped mapper has no binding left to ask.
    const int First = ListeningPort();
    TIdTCPClient Client;
    Client.SetHost("127.0.0.1");
    Client.SetPort(First);
    Client.OpenConnection();
    TIdTCPConnection Far;
    // Once this returns, both halves of the relay exist, so the stop below has a live pair to
    // close.
    Remote->AcceptInto(Far);

    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    ExpectIdleLooks();
    EXPECT_TRUE(Toolkit->Messages().empty());
    // Asks for one byte and gets none: the connection ended without stray data. The far end is
    // checked the same way below.
    EXPECT_EQ(ReadAtLeast(Client, 1), "");
    EXPECT_FALSE(Client.IsConnected());
    EXPECT_EQ(ReadAtLeast(Far, 1), "");
    EXPECT_FALSE(Far.IsConnected());
    EXPECT_FALSE(Accepts(First));

    // A later start listens on the local port the window shows now.
    const int Second = UnusedLoopbackPort();
    Retype(*Form1->Eportloc, std::to_string(Second));
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    ExpectMappingLooks();
    EXPECT_EQ(ListeningPort(), Second);
    // The old port must stay closed: changing the local port moves the listener and does not add a
    // second one.
    EXPECT_FALSE(Accepts(First));
    ExpectRelays(Second);

    // Stopped and started again unchanged, it comes back on the same port.
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    ExpectIdleLooks();
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    ExpectMappingLooks();
    EXPECT_EQ(ListeningPort(), Second);
    ExpectRelays(Second);
}

TEST_F(MainWindowTest, FailedStartKeepsTheIdleLooksAndShowsTheMessage) {
    // Holds its port for the whole test, so that both attempts to listen there fail.
    TLoopbackListener Busy;
    const std::string BusyPort = std::to_string(Busy.Port());
    Start({"127.0.0.1", RemotePort(), BusyPort});
    EXPECT_EQ(Form1->Eportloc->Text(), BusyPort);
    ExpectIdleLooks();
    // The list must have exactly one entry before it is indexed; the failed start is reported
    // once.
    ASSERT_EQ(Toolkit->Messages().size(), 1u);
    EXPECT_EQ(Toolkit->Messages()[0].Title, "Vadro");
    EXPECT_EQ(Toolkit->Messages()[0].Text, PortInUse);

    // Trying again fails the same way: the port shown is still the one tried,
    // not one the system picked for a left-over binding.
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    ExpectIdleLooks();
    ASSERT_EQ(Toolkit->Messages().size(), 2u);
    EXPECT_EQ(Toolkit->Messages()[1].Text, PortInUse);

    // A free port then works.
    const int Free = UnusedLoopbackPort();
    // The fields must be enabled again after two failures, or this typing would not succeed.
    Retype(*Form1->Eportloc, std::to_string(Free));
    ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    ExpectMappingLooks();
    EXPECT_EQ(ListeningPort(), Free);
    ExpectRelays(Free);
    // Still the two earlier messages: the start that worked added none.
    EXPECT_EQ(Toolkit->Messages().size(), 2u);
}

TEST_F(MainWindowTest, ClosingTheWindowStopsTheMapping) {
    Start({"127.0.0.1", RemotePort(), std::to_string(UnusedLoopbackPort())});
    // Read while the window exists, since Form1 is null after the application is gone.
    const int Port = ListeningPort();
    TIdTCPClient Client;
    Client.SetHost("127.0.0.1");
    Client.SetPort(Port);
    Client.OpenConnection();
    TIdTCPConnection Far;
    Remote->AcceptInto(Far);
    // Queued before Run, so the window is closed from inside the running main loop. Run returns
    // only because closing this window ends the application.
    App->QueueOnMainThread([this] { EXPECT_TRUE(Toolkit->CloseWindow(*Form1)); });
    App->Run();
    App.reset();
    // Destroying the application must also clear the global pointer, which Start relies on when it
    // checks Form1.
    EXPECT_EQ(Form1, nullptr);
    EXPECT_EQ(ReadAtLeast(Client, 1), "");
    EXPECT_FALSE(Client.IsConnected());
    EXPECT_FALSE(Accepts(Port));
}

// A client from ASource to the mapper on APort: relayed to ARemote, or
// refused (only a refusal or a reset counts) with nothing reaching ARemote.
void ExpectFrom(const std::string& ASource, int APort, TLoopbackListener& ARemote, bool ARelayed) {
    TIdTCPClient Client;
    // Sets the address the client connects from, which is what the mapper's allow list is checked
    // against.
    Client.BoundIP = ASource;
    Client.SetHost("127.0.0.1");
    Client.SetPort(APort);
    if (ARelayed) {
        // For an allowed source one message towards the remote is enough; replies are covered by
        // ExpectRelays.
        ASSERT_NO_THROW(Client.OpenConnection());
        Client.PutText("ping\n");
        TIdTCPConnection Far;
        ARemote.AcceptInto(Far);
        EXPECT_EQ(ReadAtLeast(Far, 5), "ping\n") << ASource;
        return;
    }
    ExpectRefused([&] { return ConnectFrom(ASource, APort); });
    // A listener turns readable when a connection is waiting. The wait gives a wrongly relayed
    // connection time to show up before the test passes.
    EXPECT_FALSE(ARemote.Handle().WaitReadable(300)) << "the remote got a connection from " << ASource;
}

TEST_F(MainWindowTest, CommandLineOptionsHoldForEveryStartAndStop) {
    const int Port = UnusedLoopbackPort();
    // Options stand before and between the plain arguments; the three left over are still host,
    // remote port and local port, in that order.
    Start({"--allow", "127.0.0.2", "127.0.0.1", RemotePort(), "--listen", "localhost", std::to_string(Port)});
    EXPECT_EQ(Form1->Ehost->Text(), "127.0.0.1");
    EXPECT_EQ(Form1->Eport->Text(), RemotePort());
    EXPECT_EQ(Form1->Eportloc->Text(), std::to_string(Port));
    // The first round checks the start from the command line, the second a start by the button
    // after a stop. Options applied only once would fail in the second.
    for (int Round = 0; Round < 2; ++Round) {
        ExpectMappingLooks();
        // The name was resolved at the start: one binding per loopback
        // address, each holding its address.
        const std::vector<std::string> Loopbacks = TheStack->ResolveToAddresses("localhost");
        // Must stop the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(Mapper().Bindings()->Count(), static_cast<int>(Loopbacks.size()));
        for (int I = 0; I < Mapper().Bindings()->Count(); ++I) {
            EXPECT_EQ(Mapper().Bindings()->Items(I)->IP(), Loopbacks[static_cast<size_t>(I)]);
            EXPECT_EQ(Mapper().Bindings()->Items(I)->Port(), Port);
        }
        EXPECT_EQ(ListeningPort(), Port);
        ExpectFrom("127.0.0.2", Port, *Remote, true);
        ExpectFrom("127.0.0.1", Port, *Remote, false);
        ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
        ExpectIdleLooks();
        ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
    }
    EXPECT_TRUE(Toolkit->Messages().empty());
}

TEST_F(MainWindowTest, AnIPv6RemoteInBracketsIsMappedForClientsOfBothFamilies) {
    if (!TheStack->SockHasIPv6()) GTEST_SKIP() << "this stack has no IPv6 here";
    TLoopbackListener Remote6(5, "::1");
    Start({"[::1]", std::to_string(Remote6.Port()), std::to_string(UnusedLoopbackPort())});
    ExpectMappingLooks();
    // With no listening address given, one start must serve both families on the same port, even
    // though the remote is IPv6 only.
    for (const char* Host : {"127.0.0.1", "::1"}) {
        TIdTCPClient Client;
        Client.SetHost(Host);
        Client.SetPort(ListeningPort());
        ASSERT_NO_THROW(Client.OpenConnection()) << Host;
        TIdTCPConnection Far;
        Remote6.AcceptInto(Far);
        Client.PutText("ping\n");
        EXPECT_EQ(ReadAtLeast(Far, 5), "ping\n") << Host;
        Far.PutText("pong");
        EXPECT_EQ(ReadAtLeast(Client, 4), "pong") << Host;
    }
    EXPECT_TRUE(Toolkit->Messages().empty());
}

TEST_F(MainWindowTest, AListeningAddressThatIsNotLocalFailsTheStartWithTheBindError) {
    // A documentation address: nothing is ever sent to it, the bind fails.
    Start({"--listen", "192.0.2.1", "127.0.0.1", RemotePort(), std::to_string(UnusedLoopbackPort())});
    ExpectIdleLooks();
    ASSERT_EQ(Toolkit->Messages().size(), 1u);
    // Unlike a busy port, which has a sentence of its own, this failure is shown with its error
    // number and the system's text.
    EXPECT_EQ(Toolkit->Messages()[0].Text, "Socket Error # 10049\r\nCannot assign requested address.");
}

TEST_F(MainWindowTest, ServiceOptionsAndTheLogHoldForEveryStartAndStop) {
    const std::string Path = ::testing::TempDir() + "vadro-window.log";
    // Removes what an earlier run may have left, so that the events compared at the end belong to
    // this run.
    std::remove(Path.c_str());
    auto Log = std::make_unique<TConnectionLog>(Path);
    // The global pointer does not own the log; Log does, so the pointer must be cleared before Log
    // is reset.
    ConnectionLog = Log.get();
    // Even when an assertion returns early, the window goes before the log.
    struct TWindowFirst {
        // A reference to the fixture's own App, so that the guard destroys the real application.
        std::unique_ptr<TApplication>& App;
        ~TWindowFirst() {
            // The window goes while the log is still reachable, because stopping the mapping
            // writes a last line. As WindowFirst is declared after Log, this runs before Log is
            // destroyed.
            App.reset();
            ConnectionLog = nullptr;
        }
    } WindowFirst{App};
    Start({"--idle-timeout", "7", "--keepalive", "127.0.0.1", RemotePort(), std::to_string(UnusedLoopbackPort())});
    for (int Round = 0; Round < 2; ++Round) {
        ExpectMappingLooks();
        EXPECT_EQ(Mapper().IdleTimeout(), 7);
        EXPECT_TRUE(Mapper().KeepAlive());
        // Only the first round relays and stops; the second just checks the options, and closing
        // the window ends it.
        if (Round == 0) {
            ExpectRelays(ListeningPort());
            ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
            ExpectIdleLooks();
            ASSERT_TRUE(Toolkit->Click(*Form1->Button1));
        }
    }
    // Closing the window stops the mapping, and the log says so last.
    App.reset();
    ConnectionLog = nullptr;
    // The log is destroyed before the file is read, so that nothing is still waiting to be
    // written.
    Log.reset();
    std::ifstream In(Path, std::ios::binary);
    std::string Line, Events;
    while (std::getline(In, Line)) {
        std::istringstream Words(Line);
        std::string Time, Event;
        // The first word of a line is the time, which varies and is dropped; the second is the
        // event.
        Words >> Time >> Event;
        Events += Event + " ";
        if (Event == "start") {
            EXPECT_NE(Line.find(" idle-timeout=7 keepalive=on"), std::string::npos) << Line;
        }
        if (Event == "closed") {
            // "ping\n" makes 5 bytes up and "po\0ng" 5 bytes down, the zero included. The space at
            // the end keeps a count such as 50 from matching.
            EXPECT_NE(Line.find(" up=5 down=5 "), std::string::npos) << Line;
        }
    }
    // Closed before the removal below, since Windows does not delete a file that is still open
    // this way.
    In.close();
    // The first start has one connection, logged as closed before the stop; the second has none,
    // so its start and stop stand side by side.
    EXPECT_EQ(Events, "start accepted connected closed stop start stop ");
    std::remove(Path.c_str());
}

}  // namespace
