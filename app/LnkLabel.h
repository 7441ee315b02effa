// A label that behaves like a hyperlink: its font takes EnterFontColor while
// the mouse is over it and LeaveFontColor when the mouse leaves, and a click
// hands Link to the system's opener and makes VisitedColor the colour it
// takes on leaving from then on. It must be owned by a form.
// Main thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/Toolkit.h"

// Opens ALink for the form AForm (whose window parents any dialog).
using TLinkOpener = std::function<void(TForm& AForm, const std::string& ALink)>;

class TLnkLabel : public TCustomLabel {
public:
    // In a designer (csDesigning) it starts as a blue, underlined mail link
    // with a hand cursor; at run time every setting comes from the form.
    explicit TLnkLabel(TComponent* AOwner);

    const std::string& Link() const { return FLink; }
    void SetLink(const std::string& AValue) { FLink = AValue; }
    TColor EnterFontColor() const { return FEnterFontColor; }
    void SetEnterFontColor(TColor AValue) { FEnterFontColor = AValue; }
    TColor LeaveFontColor() const { return FLeaveFontColor; }
    void SetLeaveFontColor(TColor AValue) { FLeaveFontColor = AValue; }
    TColor VisitedColor() const { return FVisitedColor; }
    void SetVisitedColor(TColor AValue) { FVisitedColor = AValue; }

    void MouseEnter() override;
    void MouseLeave() override;
    // Opens Link whatever it holds, the outcome ignored; raises EInvalidCast
    // when the owner is not a form.
    void Click() override;

    bool ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) override;

    // How links are opened: the system's opener unless a test replaces it.
    static TLinkOpener Opener;

private:
    std::string FLink;
    TColor FEnterFontColor = 0;
    TColor FLeaveFontColor = 0;
    TColor FVisitedColor = 0;
};

// The designer's mail link.
extern const char* const LnkLabelDefaultLink;
