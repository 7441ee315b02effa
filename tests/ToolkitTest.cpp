// Window toolkit without a display: forms read from a stored description
// (loading state, after-load hooks, fields and events bound by name, read
// errors), errors escaping event handlers, edits' change events, focus, and
// the wake call from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/ToolkitHeadless.h"

namespace {

// Records the loading state it sees while its property is set, and finds
// its partner (possibly stored after it) by name in its after-load hook.
class TLoadProbe : public TComponent {
public:
    using TComponent::TComponent;
    std::string PartnerName;
    bool LoadingWhileRead = false;
    int LoadedCalls = 0;
    std::string PartnerCaptionAtLoaded;

protected:
    // Looks the partner up among the owner's components, so the caption it finds depends on the
    // partner having been read already. A name that matches nothing, or something other than a
    // TLabel, leaves the caption empty.
    void Loaded() override {
        TComponent::Loaded();
        ++LoadedCalls;
        for (TComponent* Component : Owner()->ComponentsSnapshot())
            if (Component->Name() == PartnerName)
                if (auto* Label = dynamic_cast<TLabel*>(Component)) PartnerCaptionAtLoaded = Label->Caption();
    }
};

void WriteProbeProperty(TComponent* AInstance, const std::string& AName, const TStoredValue& AValue,
                        TReader& AReader) {
    // The cast is unchecked and relies on this function being registered for TLoadProbe alone.
    auto* Probe = static_cast<TLoadProbe*>(AInstance);
    if (AName != "PartnerName") throw EReadError("Property " + AName + " does not exist");
    Probe->LoadingWhileRead = Probe->ComponentState().Contains(csLoading);
    Probe->PartnerName = AReader.Text(AValue);
}

// Builds a fresh description on each call, so that a test can spoil its copy freely. The order
// matters to the tests: Second is component 0, Title 1 and First 2, while the tab orders run the
// other way, First 0 and Second 1.
TFormDescription SampleDescription() {
    TFormDescription Form;
    Form.ClassName = "TSampleForm";
    Form.Name = "SampleForm";
    // Text values are std::string, whereas names to be looked up, such as methods and colours, are
    // wrapped in TIdent.
    Form.Properties = {{"Caption", std::string("Sample")},
                       {"ClientWidth", 120},
                       {"ClientHeight", 80},
                       {"Font.Name", std::string("Courier New")},
                       {"Font.Height", -13},
                       {"OnCreate", TIdent{"FormCreate"}}};
    Form.Components = {
        {"TEdit", "Second", {{"Left", 4}, {"Top", 30}, {"TabOrder", 1}, {"OnChange", TIdent{"SecondChange"}}}},
        {"TLabel", "Title", {{"Caption", std::string("Hello")}, {"Font.Color", TIdent{"clRed"}}}},
        {"TButton", "First", {{"Caption", std::string("Go")}, {"TabOrder", 0}, {"OnClick", TIdent{"FirstClick"}}}},
    };
    return Form;
}

class TSampleForm : public TForm {
public:
    // The strings must match the component names and method identifiers in the description, since
    // binding goes by name. A stored event naming a method not declared here is a read error.
    explicit TSampleForm(TComponent* AOwner) : TForm(AOwner) {
        DeclareField("Second", Second);
        DeclareField("Title", Title);
        DeclareField("First", First);
        DeclareMethod("FormCreate", &TSampleForm::FormCreate);
        DeclareMethod("SecondChange", &TSampleForm::SecondChange);
        DeclareMethod("FirstClick", &TSampleForm::FirstClick);
    }

    // Null until the form has been read; the tests check them before the first use.
    TEdit* Second = nullptr;
    TLabel* Title = nullptr;
    TButton* First = nullptr;

    int CreateCalls = 0;
    std::vector<std::string> Changes;
    // Lets a test choose what the click does after the form exists. Left empty, a click does
    // nothing.
    std::function<void()> OnFirstClick;

    void FormCreate(TComponent*) {
        // Counted before the throw, so a failing call is counted too.
        ++CreateCalls;
        if (FailInCreate) throw Exception("create failed");
    }
    void SecondChange(TComponent* Sender) {
        EXPECT_EQ(Sender, Second);
        // Keeps the text as it stands when the event fires, so the list shows both how many
        // changes there were and their order.
        Changes.push_back(Second->Text());
    }
    void FirstClick(TComponent*) {
        if (OnFirstClick) OnFirstClick();
    }

    // Static because CreateForm constructs the form itself, which leaves a test no instance to
    // prepare beforehand. Both values are shared by all forms of the class and carry over between
    // tests unless SetUp resets them.
    static inline TFormDescription Stored = SampleDescription();
    static inline bool FailInCreate = false;

protected:
    const TFormDescription* Description() const override { return &Stored; }
};

class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        TSampleForm::Stored = SampleDescription();
        TSampleForm::FailInCreate = false;
        auto Backend = std::make_unique<THeadlessToolkit>();
        // The pointer is taken before the move, as the application then owns the backend. It is
        // good only until TearDown destroys the application.
        Toolkit = Backend.get();
        App = std::make_unique<TApplication>(std::move(Backend));
        App->SetTitle("Sample title");
    }
    void TearDown() override { App.reset(); }

    // CreateForm hands the new form back through its reference argument. As the first form made,
    // it is also the main form, so closing it ends Run.
    TSampleForm* MakeShownForm() {
        TSampleForm* Form = nullptr;
        App->CreateForm(Form);
        Form->Show();
        return Form;
    }

    std::unique_ptr<TApplication> App;
    THeadlessToolkit* Toolkit = nullptr;
};

TEST_F(ToolkitTest, FormIsBuiltFromItsDescription) {
    TSampleForm* Form = MakeShownForm();
    ASSERT_NE(Form->Second, nullptr);
    ASSERT_NE(Form->Title, nullptr);
    ASSERT_NE(Form->First, nullptr);
    EXPECT_EQ(Form->Name(), "SampleForm");
    EXPECT_EQ(Form->Caption(), "Sample");
    EXPECT_EQ(Form->ClientWidth(), 120);
    EXPECT_EQ(Form->ClientHeight(), 80);
    EXPECT_EQ(Form->CreateCalls, 1);
    EXPECT_EQ(Form->Title->Name(), "Title");
    EXPECT_EQ(Form->Second->Left(), 4);
    EXPECT_EQ(Form->Second->Top(), 30);
    // Controls follow the form's font unless they store their own settings.
    EXPECT_EQ(Form->Second->Font()->Name(), "Courier New");
    EXPECT_EQ(Form->Second->Font()->Height(), -13);
    EXPECT_EQ(Form->Title->Font()->Name(), "Courier New");
    // Title stores a colour and nothing else for its font, yet the name above still comes from the
    // form: one stored setting does not cut off the others.
    EXPECT_EQ(Form->Title->Font()->Color(), clRed);
    // Shown asks the backend, so these two lines check what reached the window and not just what
    // the component remembers.
    EXPECT_EQ(Toolkit->Shown(*Form->Title).FontColor, clRed);
    EXPECT_EQ(Toolkit->Shown(*Form->First).Text, "Go");
    // The lowest tab order has the focus when the window first shows,
    // whatever the stored order of the controls.
    EXPECT_EQ(Form->ActiveControl(), Form->First);
    // The label does not appear in the list, only the edit and the button.
    EXPECT_EQ(Form->TabOrderedControls(), (std::vector<TControl*>{Form->First, Form->Second}));
}

TEST_F(ToolkitTest, ComponentsAreLoadingWhileReadAndLoadedOnceAllAreRead) {
    // Has to come before the form is created, because a stored class that nobody registered stops
    // the reading.
    RegisterComponentClass(
        "TLoadProbe", [](TComponent* AOwner) -> TComponent* { return new TLoadProbe(AOwner); },
        WriteProbeProperty);
    // The probe is stored before its partner label.
    TSampleForm::Stored.Components.insert(TSampleForm::Stored.Components.begin(),
                                          {"TLoadProbe", "Probe", {{"PartnerName", std::string("Title")}}});
    TSampleForm* Form = MakeShownForm();

    TLoadProbe* Probe = nullptr;
    // The form declares no field called Probe, so the component is looked up by name.
    for (TComponent* Component : Form->ComponentsSnapshot())
        if (Component->Name() == "Probe") Probe = dynamic_cast<TLoadProbe*>(Component);
    ASSERT_NE(Probe, nullptr);
    EXPECT_TRUE(Probe->LoadingWhileRead);
    EXPECT_EQ(Probe->LoadedCalls, 1);
    // "Hello" can be seen only if Title's caption was read before the probe's hook ran, although
    // Title is stored after the probe.
    EXPECT_EQ(Probe->PartnerCaptionAtLoaded, "Hello");
    EXPECT_FALSE(Probe->ComponentState().Contains(csLoading));
    EXPECT_FALSE(Form->ComponentState().Contains(csLoading));
}

// Title doubles as the test's name, so it must be unique and a plain identifier. Spoil changes a
// good description in place, and Message is the complete error text expected.
struct TBadDescriptionCase {
    const char* Title;
    std::function<void(TFormDescription&)> Spoil;
    const char* Message;
};

// Adds the parameter to the ordinary fixture, which keeps ToolkitTest itself usable for the tests
// without one.
class ToolkitBadDescriptionTest : public ToolkitTest, public ::testing::WithParamInterface<TBadDescriptionCase> {};

TEST_P(ToolkitBadDescriptionTest, ReadingFailsAndLeavesNoForm) {
    // Spoils the copy that SetUp has just renewed, and must do so before CreateForm reads it.
    GetParam().Spoil(TSampleForm::Stored);
    TSampleForm* Form = nullptr;
    try {
        App->CreateForm(Form);
        FAIL() << "no read error";
    } catch (const EReadError& E) {
        // Only EReadError is caught, so an error of another type fails the case even with the
        // right text. That holds for the typecast message too.
        EXPECT_EQ(E.Message(), GetParam().Message);
    }
    // A failed read must leave neither the caller's pointer nor the application's main form
    // pointing at a half-read form.
    EXPECT_EQ(Form, nullptr);
    EXPECT_EQ(App->MainForm(), nullptr);
}

// Each case spoils one thing. The messages for a bad property give the component, the property
// path and the reason, while an unknown class and a field of the wrong type are reported without a
// path. In the latter case Title turns into a TButton although the form declares the field as a
// TLabel.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolkitBadDescriptionTest,
    ::testing::Values(
        TBadDescriptionCase{"UnknownClass", [](TFormDescription& D) { D.Components[1].ClassName = "TNoSuch"; },
                            "Class TNoSuch not found"},
        TBadDescriptionCase{"UnknownProperty",
                            [](TFormDescription& D) { D.Components[1].Properties.push_back({"Spin", 3}); },
                            "Error reading Title.Spin: Property Spin does not exist"},
        TBadDescriptionCase{"WrongKindOfValue",
                            [](TFormDescription& D) { D.Components[0].Properties.push_back({"Left", true}); },
                            "Error reading Second.Left: Invalid property value"},
        TBadDescriptionCase{"UnknownColourName",
                            [](TFormDescription& D) {
                                // The value is of the right kind, an identifier, and fails only
                                // because no colour has that name. It follows the valid clRed
                                // already stored for Title.
                                D.Components[1].Properties.push_back({"Font.Color", TIdent{"clPuce"}});
                            },
                            "Error reading Title.Font.Color: Invalid property value"},
        TBadDescriptionCase{"EventNamingNoMethod",
                            [](TFormDescription& D) {
                                // The form declares FormCreate, SecondChange and FirstClick, so
                                // this identifier matches no method.
                                D.Components[2].Properties.push_back({"OnClick", TIdent{"Nowhere"}});
                            },
                            "Error reading First.OnClick: Invalid property value"},
        TBadDescriptionCase{"FieldOfAnotherClass", [](TFormDescription& D) { D.Components[1].ClassName = "TButton"; },
                            "Invalid class typecast"},
        TBadDescriptionCase{"UnknownFormProperty",
                            [](TFormDescription& D) { D.Properties.push_back({"Opacity", 3}); },
                            "Error reading SampleForm.Opacity: Property Opacity does not exist"},
        TBadDescriptionCase{"FormPositionOfWrongKind",
                            [](TFormDescription& D) { D.Properties.push_back({"Position", 2}); },
                            "Error reading SampleForm.Position: Invalid property value"}),
    [](const ::testing::TestParamInfo<TBadDescriptionCase>& AInfo) { return AInfo.param.Title; });

TEST_F(ToolkitTest, ErrorEscapingAHandlerIsShownAndTheLoopGoesOn) {
    TSampleForm* Form = MakeShownForm();
    int Clicks = 0;
    // The first click throws the toolkit's own exception type, the second a standard one, and the
    // third returns normally.
    Form->OnFirstClick = [&Clicks] {
        ++Clicks;
        if (Clicks == 1) throw Exception("First failure.");
        if (Clicks == 2) throw std::runtime_error("plain failure");
    };
    EXPECT_TRUE(Toolkit->Click(*Form->First));
    EXPECT_TRUE(Toolkit->Click(*Form->First));
    EXPECT_TRUE(Toolkit->Click(*Form->First));
    EXPECT_EQ(Clicks, 3);
    // Three clicks give two messages: the third shows that the handler is still called after both
    // failures, without adding one. The message title is the one SetUp gave the application.
    ASSERT_EQ(Toolkit->Messages().size(), 2u);
    EXPECT_EQ(Toolkit->Messages()[0].Title, "Sample title");
    EXPECT_EQ(Toolkit->Messages()[0].Text, "First failure.");
    EXPECT_EQ(Toolkit->Messages()[1].Text, "plain failure");
}

TEST_F(ToolkitTest, ErrorInOnCreateIsShownAndTheFormIsMadeAllTheSame) {
    // Must be set before CreateForm, because the handler runs during that call.
    TSampleForm::FailInCreate = true;
    TSampleForm* Form = nullptr;
    App->CreateForm(Form);
    // Unlike a read error, a failing OnCreate handler still leaves the caller with a form, and it
    // becomes the main form.
    ASSERT_NE(Form, nullptr);
    EXPECT_EQ(App->MainForm(), Form);
    ASSERT_EQ(Toolkit->Messages().size(), 1u);
    EXPECT_EQ(Toolkit->Messages()[0].Text, "create failed");
}

TEST_F(ToolkitTest, EditChangeFiresOnEveryChangeTypedOrSet) {
    TSampleForm* Form = MakeShownForm();
    Form->Second->SetText("ab");
    Form->Second->SetText("ab");  // the same text is no change
    EXPECT_TRUE(Toolkit->Type(*Form->Second, "cd"));
    EXPECT_TRUE(Toolkit->ClearText(*Form->Second));
    // Setting "ab" fires once and its repeat not at all; typing "cd" fires for each character,
    // giving "abc" and "abcd"; clearing adds the empty text.
    EXPECT_EQ(Form->Changes, (std::vector<std::string>{"ab", "abc", "abcd", ""}));
    // The focus was on First when the form was shown, so working in the edit has moved it.
    EXPECT_EQ(Form->ActiveControl(), Form->Second);
    EXPECT_EQ(Toolkit->Shown(*Form->Second).Text, "");

    // A disabled edit takes no typing, and a disabled button no click.
    Form->Second->SetEnabled(false);
    Form->First->SetEnabled(false);
    EXPECT_FALSE(Toolkit->Shown(*Form->Second).Enabled);
    EXPECT_FALSE(Toolkit->Type(*Form->Second, "x"));
    bool Clicked = false;
    Form->OnFirstClick = [&Clicked] { Clicked = true; };
    EXPECT_FALSE(Toolkit->Click(*Form->First));
    EXPECT_FALSE(Clicked);
    // Still the four changes from above: the refused typing fired no event.
    EXPECT_EQ(Form->Changes.size(), 4u);
}

TEST_F(ToolkitTest, CallsQueuedFromAnotherThreadRunOnTheMainThreadInTheLoop) {
    TSampleForm* Form = MakeShownForm();
    const std::thread::id MainThread = std::this_thread::get_id();
    std::thread::id RanOn;
    // The worker touches neither the form nor RanOn itself; it only queues calls that do. They
    // capture the test's locals by reference, so they have to run before the test returns.
    std::thread Worker([&] {
        App->QueueOnMainThread([&] {
            RanOn = std::this_thread::get_id();
            Form->Title->SetCaption("from worker");
        });
        // Queued second on purpose: closing the form ends the loop, and the caption must have been
        // set by then.
        App->QueueOnMainThread([&] { Form->Close(); });
    });
    // Run returns once the main form is closed by the second queued call.
    App->Run();
    // A std::thread destroyed while still joinable ends the whole program, so the join is needed
    // even though the worker's calls have already run.
    Worker.join();
    EXPECT_EQ(RanOn, MainThread);
    // The closed form is hidden but still exists, so its label can be examined after the loop.
    EXPECT_EQ(Toolkit->Shown(*Form->Title).Text, "from worker");
    EXPECT_TRUE(App->Terminated());
    EXPECT_FALSE(Toolkit->IsShown(*Form));
}

TEST_F(ToolkitTest, ClosingTheMainWindowEndsTheLoop) {
    TSampleForm* Form = MakeShownForm();
    // Run blocks until the loop ends, so the closing is queued beforehand and carried out inside
    // it. It goes through the backend's window, as a user's closing would, and not through the
    // form's Close.
    App->QueueOnMainThread([&] { EXPECT_TRUE(Toolkit->CloseWindow(*Form)); });
    App->Run();
    EXPECT_TRUE(App->Terminated());
    EXPECT_FALSE(Form->Visible());
}

}  // namespace
