/*
 * Implements a label that acts as a link by changing its font colour on mouse events and passing
 * its link to a replaceable opener. The colours and link come from the setters, which ReadProperty
 * calls with stored values. Click changes the leave colour, so a visit shows at the next
 * MouseLeave.
 */
#include "app/LnkLabel.h"

#include "platform/Exception.h"
#include "platform/ShellOpen.h"

const char* const LnkLabelDefaultLink = "mailto:vadro@example.org";

TLinkOpener TLnkLabel::Opener = [](TForm& AForm, const std::string& ALink) {
    ShellOpenDocument(AForm.Handle(), ALink);
};

TLnkLabel::TLnkLabel(TComponent* AOwner) : TCustomLabel(AOwner) {
    // At run time the constructor ends here, with the link empty and the colours 0 until they are
    // set.
    if (!ComponentState().Contains(csDesigning)) return;
    Font()->SetColor(clBlue);
    Font()->SetStyle(fsUnderline);
    SetCursor(crHandPoint);
    FLink = LnkLabelDefaultLink;
    SetTransparent(true);
    FEnterFontColor = clRed;
    FLeaveFontColor = clBlue;
    FVisitedColor = clNavy;
}

void TLnkLabel::MouseEnter() { Font()->SetColor(FEnterFontColor); }

void TLnkLabel::MouseLeave() { Font()->SetColor(FLeaveFontColor); }

void TLnkLabel::Click() {
    auto* Form = dynamic_cast<TForm*>(Owner());
    // A null owner also makes the cast null, so it raises the same exception.
    if (Form == nullptr) throw EInvalidCast(SInvalidCast);
    if (Opener) Opener(*Form, FLink);
    // The font keeps its colour until the mouse leaves.
    FLeaveFontColor = FVisitedColor;
}

// Returns false for a name that is not published here. The label's own names go to the setters,
// the listed inherited ones to the base class, whose result is returned; "Font." is matched as a
// prefix, so "Font.Color" passes.
bool TLnkLabel::ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
    if (AName == "Link")
        SetLink(AReader.Text(AValue));
    else if (AName == "EnterFontColor")
        SetEnterFontColor(AReader.Color(AValue));
    else if (AName == "LeaveFontColor")
        SetLeaveFontColor(AReader.Color(AValue));
    else if (AName == "VisitedColor")
        SetVisitedColor(AReader.Color(AValue));
    else if (AName == "Font" || AName.rfind("Font.", 0) == 0 || AName == "Caption" || AName == "Enabled" ||
             AName == "ParentShowHint" || AName == "ShowHint" || AName == "Hint" || AName == "Transparent" ||
             AName == "Visible" || AName == "Cursor" || AName == "Left" || AName == "Top" || AName == "Width" ||
             AName == "Height" || AName == "ParentFont")
        // Only these of the label's settings are published.
        return TCustomLabel::ReadProperty(AName, AValue, AReader);
    else
        return false;
    return true;
}
