// The link label: font colours on mouse enter and leave, the click handing
// Link to the opener and switching to the visited colour, designer defaults
// only in a designer, and the owner that must be a form.
#include <gtest/gtest.h>

#include "app/LnkLabel.h"
#include "platform/ToolkitHeadless.h"

namespace {

struct TOpened {
    TForm* Form;
    std::string Link;
};

class LnkLabelTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto Backend = std::make_unique<THeadlessToolkit>();
        Toolkit = Backend.get();
        App = std::make_unique<TApplication>(std::move(Backend));
        App->CreateForm(Form);
        Form->Show();
        SavedOpener = TLnkLabel::Opener;
        TLnkLabel::Opener = [this](TForm& AForm, const std::string& ALink) { Opened.push_back({&AForm, ALink}); };
    }
    void TearDown() override {
        TLnkLabel::Opener = SavedOpener;
        App.reset();
    }

    // A label as the window stores it: blue link, red on hover.
    TLnkLabel* MakeLabel(TColor AVisited) {
        auto* Label = new TLnkLabel(Form);
        Label->SetParent(Form);
        Label->Font()->SetColor(clBlue);
        Label->SetEnterFontColor(clRed);
        Label->SetLeaveFontColor(clBlue);
        Label->SetVisitedColor(AVisited);
        Label->SetLink("file:///tmp/readme");
        return Label;
    }

    std::unique_ptr<TApplication> App;
    THeadlessToolkit* Toolkit = nullptr;
    TForm* Form = nullptr;
    TLinkOpener SavedOpener;
    std::vector<TOpened> Opened;
};

enum TMouse { Enter, Leave, Click };

struct TColourCase {
    const char* Title;
    TColor Visited;
    std::vector<TMouse> Actions;
    // The font colour after each action, as the peer shows it.
    std::vector<TColor> Colours;
    TColor LeaveAfter;
};

class LnkLabelColourTest : public LnkLabelTest, public ::testing::WithParamInterface<TColourCase> {};

TEST_P(LnkLabelColourTest, FontColourFollowsTheMouse) {
    const TColourCase& Case = GetParam();
    TLnkLabel* Label = MakeLabel(Case.Visited);
    std::vector<TColor> Seen;
    for (TMouse Action : Case.Actions) {
        bool Done = Action == Enter ? Toolkit->MouseEnter(*Label)
                  : Action == Leave ? Toolkit->MouseLeave(*Label)
                                    : Toolkit->Click(*Label);
        ASSERT_TRUE(Done);
        Seen.push_back(Toolkit->Shown(*Label).FontColor);
        EXPECT_EQ(Label->Font()->Color(), Seen.back());
    }
    EXPECT_EQ(Seen, Case.Colours);
    EXPECT_EQ(Label->LeaveFontColor(), Case.LeaveAfter);
    EXPECT_TRUE(Toolkit->Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LnkLabelColourTest,
    ::testing::Values(
        TColourCase{"InAndOutWithoutClick", clNavy, {Enter, Leave, Enter, Leave}, {clRed, clBlue, clRed, clBlue}, clBlue},
        // The click itself leaves the font alone; leaving shows the visited colour.
        TColourCase{"ClickThenLeave", clNavy, {Enter, Click, Leave, Enter, Leave},
                    {clRed, clRed, clNavy, clRed, clNavy}, clNavy},
        TColourCase{"VisitedSameAsLeave", clBlue, {Enter, Click, Leave}, {clRed, clRed, clBlue}, clBlue},
        // Before any mouse movement the stored font colour shows.
        TColourCase{"ClickWithoutHover", clNavy, {Click}, {clBlue}, clNavy}),
    [](const ::testing::TestParamInfo<TColourCase>& AInfo) { return AInfo.param.Title; });

TEST_F(LnkLabelTest, ClickHandsTheLinkToTheOpenerWithTheOwningForm) {
    TLnkLabel* Label = MakeLabel(clNavy);
    ASSERT_TRUE(Toolkit->Click(*Label));
    ASSERT_EQ(Opened.size(), 1u);
    EXPECT_EQ(Opened[0].Form, Form);
    EXPECT_EQ(Opened[0].Link, "file:///tmp/readme");

    // An empty link is handed over all the same, and still counts as visited.
    TLnkLabel* Empty = MakeLabel(clNavy);
    Empty->SetLink("");
    ASSERT_TRUE(Toolkit->Click(*Empty));
    ASSERT_EQ(Opened.size(), 2u);
    EXPECT_EQ(Opened[1].Link, "");
    EXPECT_EQ(Empty->LeaveFontColor(), clNavy);
}

TEST_F(LnkLabelTest, OwnerThatIsNotAFormFailsOnClickWithInvalidCast) {
    TComponent Holder(nullptr);
    TLnkLabel Label(&Holder);
    Label.SetVisitedColor(clNavy);
    Label.SetLink("file:///tmp/readme");
    EXPECT_THROW(Label.Click(), EInvalidCast);
    EXPECT_TRUE(Opened.empty());
    EXPECT_EQ(Label.LeaveFontColor(), 0);

    // From the window, the error shows in a message box.
    Label.SetParent(Form);
    ASSERT_TRUE(Toolkit->Click(Label));
    ASSERT_EQ(Toolkit->Messages().size(), 1u);
    EXPECT_EQ(Toolkit->Messages()[0].Text, "Invalid class typecast");
    Label.SetParent(nullptr);
}

TEST_F(LnkLabelTest, RunTimeLabelKeepsThePlainLabelSettings) {
    TLnkLabel Label(Form);
    TLabel Plain(Form);
    EXPECT_EQ(Label.Link(), "");
    EXPECT_EQ(Label.EnterFontColor(), 0);
    EXPECT_EQ(Label.LeaveFontColor(), 0);
    EXPECT_EQ(Label.VisitedColor(), 0);
    EXPECT_EQ(Label.Cursor(), Plain.Cursor());
    EXPECT_TRUE(Label.Font()->SameAs(*Plain.Font()));
    EXPECT_EQ(Label.Transparent(), Plain.Transparent());
}

TEST_F(LnkLabelTest, DesignerDefaultsApplyOnlyInADesigner) {
    TForm Designed(nullptr);
    Designed.SetDesigning(true);
    TLnkLabel Label(&Designed);
    EXPECT_EQ(Label.Font()->Color(), clBlue);
    EXPECT_EQ(Label.Font()->Style(), TFontStyles{fsUnderline});
    EXPECT_EQ(Label.Cursor(), crHandPoint);
    EXPECT_EQ(Label.Link(), LnkLabelDefaultLink);
    EXPECT_EQ(Label.Link().rfind("mailto:", 0), 0u);
    EXPECT_TRUE(Label.Transparent());
    EXPECT_EQ(Label.EnterFontColor(), clRed);
    EXPECT_EQ(Label.LeaveFontColor(), clBlue);
    EXPECT_EQ(Label.VisitedColor(), clNavy);
}

}  // namespace
