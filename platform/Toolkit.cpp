/*
 * Builds forms and their controls from stored descriptions and keeps them in step with the
 * backend's peers. TForm::AfterConstruction reads the description through a TReader, which checks
 * the type of the stored values, then makes the peers and fires OnCreate. A control reports a new
 * setting through Changed, which does nothing without a peer, so properties can be set before or
 * after the window exists. The global Application links forms to the backend; its queue takes
 * calls under a lock and ProcessQueuedCalls runs them.
 */
#include "platform/Toolkit.h"

#include <algorithm>
#include <utility>

// Set by the TApplication constructor and cleared by its destructor. While it is null there is no
// backend, so forms are read and used without peers.
TApplication* Application = nullptr;

namespace {

const char* const SInvalidPropertyValue = "Invalid property value";

struct TColorName {
    const char* Name;
    TColor Value;
};

// TReader::Color compares these names exactly, upper and lower case included.
const TColorName ColorNames[] = {
    {"clBlack", clBlack},         {"clMaroon", clMaroon},       {"clGreen", clGreen},
    {"clNavy", clNavy},           {"clGray", clGray},           {"clRed", clRed},
    {"clLime", clLime},           {"clBlue", clBlue},           {"clWhite", clWhite},
    {"clWindow", clWindow},       {"clWindowText", clWindowText}, {"clBtnFace", clBtnFace},
    {"clBtnShadow", clBtnShadow}, {"clGrayText", clGrayText},   {"clBtnText", clBtnText},
    {"clBtnHighlight", clBtnHighlight},
};

struct TCursorName {
    const char* Name;
    TCursor Value;
};

const TCursorName CursorNames[] = {
    {"crDefault", crDefault}, {"crArrow", crArrow}, {"crIBeam", crIBeam}, {"crHandPoint", crHandPoint},
};

// How the form reader creates a component of a stored class name and then writes its properties.
struct TClassEntry {
    TComponentFactory Factory;
    TPropertyWriter Writer;
};

// Makes the table entry for control class T. The writer casts without a check, so it must only get
// an instance made by the factory of the same entry; ReadDescription takes both from one entry.
template <class T>
TClassEntry ControlClass() {
    return {[](TComponent* AOwner) -> TComponent* { return new T(AOwner); },
            [](TComponent* AInstance, const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
                // False means that neither T nor the classes it falls back on know the name. A
                // known name with a bad value has already thrown inside.
                if (!static_cast<T*>(AInstance)->ReadProperty(AName, AValue, AReader))
                    throw EReadError("Property " + AName + " does not exist");
            }};
}

// Form reading happens on the main thread only, so the table needs no lock.
std::map<std::string, TClassEntry>& ClassTable() {
    // Filled at the first call, so a class registered during static initialisation finds the table
    // ready, whatever the order of the units.
    static std::map<std::string, TClassEntry> Table = {
        {"TLabel", ControlClass<TLabel>()}, {"TEdit", ControlClass<TEdit>()},
        {"TButton", ControlClass<TButton>()}, {"TBevel", ControlClass<TBevel>()},
        {"TShape", ControlClass<TShape>()},
    };
    return Table;
}

}  // namespace

void RegisterComponentClass(const std::string& AClassName, TComponentFactory AFactory, TPropertyWriter AWriter) {
    // Registering a name again replaces its entry, and that goes for the built-in names too.
    ClassTable()[AClassName] = TClassEntry{std::move(AFactory), std::move(AWriter)};
}

// ---- TFont ----

void TFont::Changed() {
    if (OnChange) OnChange();
}

// An equal value returns early, as in the setters below, so OnChange fires only when something is
// different.
void TFont::SetName(const std::string& AValue) {
    if (FName == AValue) return;
    FName = AValue;
    Changed();
}

void TFont::SetHeight(int AValue) {
    if (FHeight == AValue) return;
    FHeight = AValue;
    Changed();
}

void TFont::SetColor(TColor AValue) {
    if (FColor == AValue) return;
    FColor = AValue;
    Changed();
}

void TFont::SetStyle(TFontStyles AValue) {
    if (FStyle == AValue) return;
    FStyle = AValue;
    Changed();
}

void TFont::SetCharset(int AValue) {
    if (FCharset == AValue) return;
    FCharset = AValue;
    Changed();
}

// Copies the attributes but not OnChange, which stays bound to the owner of this font. The fields
// are written directly, so the whole copy fires one change and not one for each attribute.
void TFont::Assign(const TFont& ASource) {
    if (SameAs(ASource)) return;
    FName = ASource.FName;
    FHeight = ASource.FHeight;
    FColor = ASource.FColor;
    FStyle = ASource.FStyle;
    FCharset = ASource.FCharset;
    Changed();
}

bool TFont::SameAs(const TFont& AOther) const {
    return FName == AOther.FName && FHeight == AOther.FHeight && FColor == AOther.FColor &&
           FStyle == AOther.FStyle && FCharset == AOther.FCharset;
}

// A negative height is already the character height: -13 gives 13. A positive one is scaled by
// 4/5, with the 2 added to round to the nearest: 16 gives (64 + 2) / 5 = 13.
int TFont::PixelHeight() const {
    // A cell height includes the internal leading, about a fifth of it.
    return FHeight < 0 ? -FHeight : (FHeight * 4 + 2) / 5;
}

// ---- TReader ----

void TReader::InvalidValue() { throw EReadError(SInvalidPropertyValue); }

// get_if returns null when the value holds another type, and InvalidValue then throws. Nothing is
// converted: a stored boolean is refused here. Boolean, Text and Set work the same way.
int TReader::Integer(const TStoredValue& AValue) const {
    if (auto* Value = std::get_if<int>(&AValue)) return *Value;
    InvalidValue();
}

bool TReader::Boolean(const TStoredValue& AValue) const {
    if (auto* Value = std::get_if<bool>(&AValue)) return *Value;
    InvalidValue();
}

std::string TReader::Text(const TStoredValue& AValue) const {
    if (auto* Value = std::get_if<std::string>(&AValue)) return *Value;
    InvalidValue();
}

// The reference points into AValue, so it must not be used after the stored value is gone.
const TStoredSet& TReader::Set(const TStoredValue& AValue) const {
    if (auto* Value = std::get_if<TStoredSet>(&AValue)) return *Value;
    InvalidValue();
}

// A number is taken as it stands, without a range check; an identifier must be in ColorNames.
// Cursor follows the same pattern with CursorNames.
TColor TReader::Color(const TStoredValue& AValue) const {
    if (auto* Value = std::get_if<int>(&AValue)) return *Value;
    if (auto* Ident = std::get_if<TIdent>(&AValue))
        for (const auto& Entry : ColorNames)
            if (Ident->Name == Entry.Name) return Entry.Value;
    InvalidValue();
}

TCursor TReader::Cursor(const TStoredValue& AValue) const {
    if (auto* Value = std::get_if<int>(&AValue)) return *Value;
    if (auto* Ident = std::get_if<TIdent>(&AValue))
        for (const auto& Entry : CursorNames)
            if (Ident->Name == Entry.Name) return Entry.Value;
    InvalidValue();
}

// The position of a name in the list gives its bit: fsBold is 1 and fsUnderline is 4, so the two
// together give 5. A repeated name changes nothing, and an empty set gives 0.
TFontStyles TReader::FontStyles(const TStoredValue& AValue) const {
    static const std::vector<std::string> Names = {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"};
    TFontStyles Result = 0;
    for (const std::string& Name : Set(AValue)) {
        auto It = std::find(Names.begin(), Names.end(), Name);
        if (It == Names.end()) InvalidValue();
        Result |= 1u << (It - Names.begin());
    }
    return Result;
}

// Returns the position of the name in ANames. Callers cast it to their enumeration, so the list
// must keep the order in which that type declares its values.
int TReader::Enum(const TStoredValue& AValue, const std::vector<std::string>& ANames) const {
    if (auto* Ident = std::get_if<TIdent>(&AValue)) {
        auto It = std::find(ANames.begin(), ANames.end(), Ident->Name);
        if (It != ANames.end()) return static_cast<int>(It - ANames.begin());
    }
    InvalidValue();
}

// The handler must already be among the form's methods. A name not found there gives an empty
// event, which is refused now instead of leaving the event silently unset.
TNotifyEvent TReader::Method(const TStoredValue& AValue) const {
    if (auto* Ident = std::get_if<TIdent>(&AValue)) {
        TNotifyEvent Result = FRoot.FindMethod(Ident->Name);
        if (Result) return Result;
    }
    InvalidValue();
}

// False means only that the name is not a font property; a bad value throws. Controls and forms
// share this, and the setters it calls fire the font's OnChange, so reading a font has the same
// effects as setting it in code.
bool TReader::FontProperty(TFont& AFont, const std::string& AName, const TStoredValue& AValue) const {
    if (AName == "Font.Name")
        AFont.SetName(Text(AValue));
    else if (AName == "Font.Height")
        AFont.SetHeight(Integer(AValue));
    else if (AName == "Font.Color")
        AFont.SetColor(Color(AValue));
    else if (AName == "Font.Style")
        AFont.SetStyle(FontStyles(AValue));
    else if (AName == "Font.Charset")
        AFont.SetCharset(std::holds_alternative<int>(AValue) ? Integer(AValue)
                                                             : Enum(AValue, {"ANSI_CHARSET", "DEFAULT_CHARSET"}));
    else
        return false;
    return true;
}

// ---- TControl ----

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {
    // Every change of the font comes back through FontChanged, which decides whether the control
    // still follows its parent's font.
    FFont.OnChange = [this] { FontChanged(); };
}

TControl::~TControl() {
    // The peer goes while the control it was made for still has its fields. RemoveControl then
    // takes the control off the form's list and clears it as the active control.
    FPeer.reset();
    if (FParent != nullptr) FParent->RemoveControl(this);
}

// Moves the control from one form to another, or to none when AParent is null. The new peer is
// made last, when the tab order and the font are already settled.
void TControl::SetParent(TForm* AParent) {
    if (FParent == AParent) return;
    if (FParent != nullptr) FParent->RemoveControl(this);
    // The peer lives in the old parent's window.
    FPeer.reset();
    FParent = AParent;
    if (FParent != nullptr) {
        FParent->AddControl(this);
        // A control without a tab order goes to the end: with two other windowed controls on the
        // form it gets 2. It is in the list itself by now, so the count skips it. An order set
        // earlier is kept.
        if (IsWindowed() && FTabOrder < 0) {
            int Count = 0;
            for (TControl* Control : FParent->Controls())
                if (Control != this && Control->IsWindowed()) ++Count;
            FTabOrder = Count;
        }
        if (FParentFont) {
            // Tells FontChanged that the change comes from the parent. Without the flag, copying
            // the parent's font would switch FParentFont off.
            FSettingParentFont = true;
            FFont.Assign(*FParent->Font());
            FSettingParentFont = false;
        }
        // A control added to a form that already has its window gets its own.
        if (FParent->Peer() != nullptr && Application != nullptr)
            CreatePeer(Application->Backend(), *FParent->Peer());
    }
    Changed();
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    FLeft = ALeft;
    FTop = ATop;
    FWidth = AWidth;
    FHeight = AHeight;
    Changed();
}

void TControl::SetEnabled(bool AValue) {
    if (FEnabled == AValue) return;
    FEnabled = AValue;
    // A disabled control gives up the focus, and the form then has no active control until another
    // one takes it.
    if (!AValue && Focused() && FParent != nullptr) FParent->SetActiveControl(nullptr);
    Changed();
}

void TControl::SetVisible(bool AValue) {
    if (FVisible == AValue) return;
    FVisible = AValue;
    Changed();
}

// True copies the parent's font at once; the form calls this again for each follower when its own
// font changes. Without a parent only the flag is stored, and SetParent copies the font later.
void TControl::SetParentFont(bool AValue) {
    FParentFont = AValue;
    if (AValue && FParent != nullptr) {
        FSettingParentFont = true;
        FFont.Assign(*FParent->Font());
        FSettingParentFont = false;
        FParentFont = true;
    }
}

void TControl::FontChanged() {
    // A font of its own stops following the parent's.
    if (!FSettingParentFont) FParentFont = false;
    Changed();
}

void TControl::SetColor(TColor AValue) {
    if (FColor == AValue) return;
    FColor = AValue;
    Changed();
}

void TControl::SetCursor(TCursor AValue) {
    if (FCursor == AValue) return;
    FCursor = AValue;
    Changed();
}

void TControl::SetHint(const std::string& AValue) {
    FHint = AValue;
    Changed();
}

void TControl::SetShowHint(bool AValue) {
    FShowHint = AValue;
    // A value set here is the control's own, so it stops following the parent's setting.
    FParentShowHint = false;
    Changed();
}

// Looks at the control's own state only; whether the form is visible plays no part, so a control
// can be chosen before the form is shown.
bool TControl::CanFocus() const {
    return IsWindowed() && FEnabled && FVisible && FParent != nullptr;
}

void TControl::SetFocus() {
    if (!CanFocus()) throw Exception("Cannot focus a disabled or invisible window");
    // The form records the choice first. Without a peer that record is all that happens, and
    // TForm::Show hands the focus over later.
    FParent->SetActiveControl(this);
    if (FPeer) FPeer->SetFocus();
}

bool TControl::Focused() const { return FParent != nullptr && FParent->ActiveControl() == this; }

// Records on the form that this control has the focus, without asking the peer to take it as
// SetFocus does.
void TControl::FocusReceived() {
    if (FParent != nullptr) FParent->SetActiveControl(this);
}

void TControl::Click() {
    if (FOnClick) FOnClick(this);
}

// The result tells whether the text was different, which TEdit uses to decide whether to fire
// OnChange.
bool TControl::SetTextValue(const std::string& AValue) {
    if (FText == AValue) return false;
    FText = AValue;
    Changed();
    return true;
}

void TControl::Changed() {
    if (FPeer) FPeer->Changed();
}

// An existing peer is kept, so both SetParent and TForm::MakePeers can call this without making a
// second one.
void TControl::CreatePeer(TToolkitBackend& ABackend, TControlPeer& AFormPeer) {
    if (!FPeer) FPeer = ABackend.CreateControlPeer(*this, AFormPeer);
}

void TControl::DestroyPeer() { FPeer.reset(); }

// The end of the chain: derived classes try their own names first and pass the rest here. Each
// coordinate goes through SetBounds with the other three unchanged, so the four may be stored in
// any order. False reports an unknown name.
bool TControl::ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
    if (AName == "Left")
        SetBounds(AReader.Integer(AValue), FTop, FWidth, FHeight);
    else if (AName == "Top")
        SetBounds(FLeft, AReader.Integer(AValue), FWidth, FHeight);
    else if (AName == "Width")
        SetBounds(FLeft, FTop, AReader.Integer(AValue), FHeight);
    else if (AName == "Height")
        SetBounds(FLeft, FTop, FWidth, AReader.Integer(AValue));
    else if (AName == "Enabled")
        SetEnabled(AReader.Boolean(AValue));
    else if (AName == "Visible")
        SetVisible(AReader.Boolean(AValue));
    else if (AName == "Color")
        SetColor(AReader.Color(AValue));
    else if (AName == "Cursor")
        SetCursor(AReader.Cursor(AValue));
    else if (AName == "Hint")
        SetHint(AReader.Text(AValue));
    else if (AName == "ShowHint")
        SetShowHint(AReader.Boolean(AValue));
    else if (AName == "ParentShowHint")
        SetParentShowHint(AReader.Boolean(AValue));
    else if (AName == "ParentFont")
        SetParentFont(AReader.Boolean(AValue));
    else if (AName.rfind("Font.", 0) == 0)
        return AReader.FontProperty(FFont, AName, AValue);
    else if (IsWindowed() && AName == "TabOrder")
        SetTabOrder(AReader.Integer(AValue));
    else if (IsWindowed() && AName == "TabStop")
        SetTabStop(AReader.Boolean(AValue));
    else
        return false;
    return true;
}

// ---- TCustomLabel, TLabel ----

TCustomLabel::TCustomLabel(TComponent* AOwner) : TControl(AOwner) {}

void TCustomLabel::SetTransparent(bool AValue) {
    if (FTransparent == AValue) return;
    FTransparent = AValue;
    Changed();
}

void TCustomLabel::SetAlignment(TAlignment AValue) {
    if (FAlignment == AValue) return;
    FAlignment = AValue;
    Changed();
}

bool TCustomLabel::ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
    if (AName == "Caption")
        SetCaption(AReader.Text(AValue));
    else if (AName == "Transparent")
        SetTransparent(AReader.Boolean(AValue));
    else if (AName == "Alignment")
        SetAlignment(static_cast<TAlignment>(AReader.Enum(AValue, {"taLeftJustify", "taRightJustify", "taCenter"})));
    else
        return TControl::ReadProperty(AName, AValue, AReader);
    return true;
}

// OnClick is accepted here and not in TCustomLabel, so a class derived directly from that one
// refuses a stored OnClick unless it adds the name itself.
bool TLabel::ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
    if (AName == "OnClick") {
        SetOnClick(AReader.Method(AValue));
        return true;
    }
    return TCustomLabel::ReadProperty(AName, AValue, AReader);
}

// ---- TEdit ----

TEdit::TEdit(TComponent* AOwner) : TControl(AOwner) {
    // Defaults for an edit field. They are set before any stored property is read, so the
    // description can override them.
    SetColor(clWindow);
    SetTabStop(true);
    SetCursor(crIBeam);
}

void TEdit::SetText(const std::string& AValue) {
    if (SetTextValue(AValue)) Change();
}

// Takes the same path as SetText: text equal to the current one stops in SetTextValue and fires no
// event.
void TEdit::UserEdited(const std::string& ANewText) {
    if (SetTextValue(ANewText)) Change();
}

void TEdit::Change() {
    if (OnChange) OnChange(this);
}

// The stored order counts: when OnChange comes before Text, setting a new text already calls the
// handler during reading.
bool TEdit::ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
    if (AName == "Text")
        SetText(AReader.Text(AValue));
    else if (AName == "OnChange")
        OnChange = AReader.Method(AValue);
    else
        return TControl::ReadProperty(AName, AValue, AReader);
    return true;
}

// ---- TButton ----

TButton::TButton(TComponent* AOwner) : TControl(AOwner) { SetTabStop(true); }

bool TButton::ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
    if (AName == "Caption")
        SetCaption(AReader.Text(AValue));
    else if (AName == "OnClick")
        SetOnClick(AReader.Method(AValue));
    else
        return TControl::ReadProperty(AName, AValue, AReader);
    return true;
}

// ---- TBevel ----

TBevel::TBevel(TComponent* AOwner) : TControl(AOwner) {}

// There is no test for an equal value here, so setting the same shape again still notifies the
// peer.
void TBevel::SetShape(TBevelShape AValue) {
    FShape = AValue;
    Changed();
}

void TBevel::SetStyle(TBevelStyle AValue) {
    FStyle = AValue;
    Changed();
}

// The position in each list becomes the enumeration value: bsTopLine is at position 2 and is cast
// to the TBevelShape of value 2.
bool TBevel::ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
    if (AName == "Shape")
        SetShape(static_cast<TBevelShape>(AReader.Enum(
            AValue, {"bsBox", "bsFrame", "bsTopLine", "bsBottomLine", "bsLeftLine", "bsRightLine", "bsSpacer"})));
    else if (AName == "Style")
        SetStyle(static_cast<TBevelStyle>(AReader.Enum(AValue, {"bsLowered", "bsRaised"})));
    else
        return TControl::ReadProperty(AName, AValue, AReader);
    return true;
}

// ---- TShape ----

TShape::TShape(TComponent* AOwner) : TControl(AOwner) {}

void TShape::SetShape(TShapeType AValue) {
    FShape = AValue;
    Changed();
}

void TShape::SetBrushColor(TColor AValue) {
    FBrushColor = AValue;
    Changed();
}

void TShape::SetPenColor(TColor AValue) {
    FPenColor = AValue;
    Changed();
}

void TShape::SetPenWidth(int AValue) {
    FPenWidth = AValue;
    Changed();
}

// Names with a dot, such as Pen.Width, are matched as whole strings; there is no separate pen or
// brush object to look up.
bool TShape::ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
    if (AName == "Shape")
        SetShape(static_cast<TShapeType>(AReader.Enum(
            AValue, {"stRectangle", "stSquare", "stRoundRect", "stRoundSquare", "stEllipse", "stCircle"})));
    else if (AName == "Brush.Color")
        SetBrushColor(AReader.Color(AValue));
    else if (AName == "Pen.Color")
        SetPenColor(AReader.Color(AValue));
    else if (AName == "Pen.Width")
        SetPenWidth(AReader.Integer(AValue));
    else
        return TControl::ReadProperty(AName, AValue, AReader);
    return true;
}

// ---- TForm ----

TForm::TForm(TComponent* AOwner) : TComponent(AOwner) {
    // SetParentFont(true) copies the font under the control's own guard flag, so followers remain
    // followers. Controls with a font of their own are skipped.
    FFont.OnChange = [this] {
        // Controls that follow the form's font take the change.
        for (TControl* Control : FControls)
            if (Control->ParentFont()) Control->SetParentFont(true);
        if (FPeer) FPeer->Changed();
    };
}

TForm::~TForm() {
    Destroying();
    // The window is hidden while its peer still exists, so it is not on screen while its contents
    // are destroyed.
    if (FVisible && Application != nullptr && FPeer) Application->Backend().HideForm(*this);
    FVisible = false;
    // Components first: destroying the mapper may take a while, and its
    // controls' peers must go before the window that holds them.
    DestroyComponents();
    FPeer.reset();
}

// Reading looks names up in FFields and FMethods, so both must be filled before this call.
// DoCreate comes last, so that the OnCreate handler finds the controls read and, when there is an
// application, their peers made.
void TForm::AfterConstruction() {
    if (const TFormDescription* Stored = Description()) ReadDescription(*Stored);
    MakePeers();
    DoCreate();
}

// The form's own properties come first, because each control takes the form's font when it gets
// its parent. An unknown class, an unknown property or a bad value throws and ends the reading at
// that point.
void TForm::ReadDescription(const TFormDescription& ADescription) {
    TReader Reader(*this);
    SetName(ADescription.Name);
    std::vector<TComponent*> Read;
    BeginLoading();
    for (const TStoredProperty& Property : ADescription.Properties) {
        try {
            ReadOwnProperty(Property.Name, Property.Value, Reader);
        } catch (const EReadError& E) {
            // Adds the place to the message: a text stored for Left of Form1 gives "Error reading
            // Form1.Left: Invalid property value". Other kinds of exception pass through
            // unchanged.
            throw EReadError("Error reading " + Name() + "." + Property.Name + ": " + E.Message());
        }
    }
    for (const TStoredComponent& Stored : ADescription.Components) {
        auto Entry = ClassTable().find(Stored.ClassName);
        if (Entry == ClassTable().end()) throw EReadError("Class " + Stored.ClassName + " not found");
        TComponent* Instance = Entry->second.Factory(this);
        Instance->BeginLoading();
        Read.push_back(Instance);
        Instance->SetName(Stored.Name);
        // The parent is set before the properties are written, so the font and tab order taken
        // from the form act as defaults that stored values replace. A component that is not a
        // control is only owned.
        if (auto* Control = dynamic_cast<TControl*>(Instance)) Control->SetParent(this);
        for (const TStoredProperty& Property : Stored.Properties) {
            try {
                Entry->second.Writer(Instance, Property.Name, Property.Value, Reader);
            } catch (const EReadError& E) {
                throw EReadError("Error reading " + Stored.Name + "." + Property.Name + ": " + E.Message());
            }
        }
        // Ties the component to the form's field of the same name, if there is one. The field's
        // setter returns false when it refuses the instance. FFieldOf keeps the way back, which
        // Notification needs to clear the field.
        auto Field = FFields.find(Stored.Name);
        if (Field != FFields.end()) {
            if (!Field->second(Instance)) throw EReadError(SInvalidCast);
            FFieldOf[Instance] = Stored.Name;
        }
    }
    // After-load hooks run once everything is read, so that each can rely on
    // the others' settings.
    EndLoading();
    for (TComponent* Instance : Read) Instance->EndLoading();
}

// Position and size go straight into the fields, since AfterConstruction makes the peer only after
// reading. An unknown name throws here, where the ReadProperty methods of the controls return
// false.
void TForm::ReadOwnProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) {
    if (AName == "Caption")
        SetCaption(AReader.Text(AValue));
    else if (AName == "Left")
        FLeft = AReader.Integer(AValue);
    else if (AName == "Top")
        FTop = AReader.Integer(AValue);
    else if (AName == "ClientWidth")
        FClientWidth = AReader.Integer(AValue);
    else if (AName == "ClientHeight")
        FClientHeight = AReader.Integer(AValue);
    else if (AName == "BorderStyle")
        FBorderStyle = static_cast<TFormBorderStyle>(AReader.Enum(
            AValue, {"bsNone", "bsSingle", "bsSizeable", "bsDialog", "bsToolWindow", "bsSizeToolWin"}));
    else if (AName == "BorderIcons") {
        static const std::vector<std::string> Names = {"biSystemMenu", "biMinimize", "biMaximize", "biHelp"};
        TBorderIcons Icons = 0;
        for (const std::string& Name : AReader.Set(AValue)) {
            auto It = std::find(Names.begin(), Names.end(), Name);
            if (It == Names.end()) TReader::InvalidValue();
            // The position gives the bit: biMinimize is at position 1 and adds 2, so with
            // biSystemMenu the result is 3.
            Icons |= 1u << (It - Names.begin());
        }
        // Stored only after every name was accepted, so a bad name leaves the earlier icons in
        // place. An empty set clears them all.
        FBorderIcons = Icons;
    } else if (AName == "Position")
        FPosition = static_cast<TPosition>(AReader.Enum(
            AValue, {"poDesigned", "poDefault", "poDefaultPosOnly", "poDefaultSizeOnly", "poScreenCenter",
                     "poDesktopCenter", "poMainFormCenter", "poOwnerFormCenter"}));
    else if (AName == "Color")
        SetColor(AReader.Color(AValue));
    else if (AName == "OnCreate")
        OnCreate = AReader.Method(AValue);
    else if (!AReader.FontProperty(FFont, AName, AValue))
        throw EReadError("Property " + AName + " does not exist");
}

// With an application, a standard exception from the handler is shown in a message box and the
// form stays. Without one it reaches the caller of AfterConstruction.
void TForm::DoCreate() {
    if (!OnCreate) return;
    if (Application != nullptr)
        Application->HandleEvent([this] { OnCreate(this); });
    else
        OnCreate(this);
}

void TForm::SetCaption(const std::string& AValue) {
    FCaption = AValue;
    if (FPeer) FPeer->Changed();
}

void TForm::SetPlacement(int ALeft, int ATop) {
    FLeft = ALeft;
    FTop = ATop;
}

void TForm::SetClientSize(int AWidth, int AHeight) {
    FClientWidth = AWidth;
    FClientHeight = AHeight;
    if (FPeer) FPeer->Changed();
}

void TForm::SetColor(TColor AValue) {
    FColor = AValue;
    if (FPeer) FPeer->Changed();
}

// The stable sort keeps controls with equal tab order in the order they joined the form. A copy is
// sorted, because FControls itself holds the painting order of the graphic controls.
std::vector<TControl*> TForm::TabOrderedControls() const {
    std::vector<TControl*> Result;
    for (TControl* Control : FControls)
        if (Control->IsWindowed()) Result.push_back(Control);
    std::stable_sort(Result.begin(), Result.end(),
                     [](TControl* A, TControl* B) { return A->TabOrder() < B->TabOrder(); });
    return Result;
}

void TForm::AddControl(TControl* AControl) { FControls.push_back(AControl); }

// Takes the control off the list without deleting it; a control that is not listed changes
// nothing. The active control is cleared so that it cannot point to one that has left.
void TForm::RemoveControl(TControl* AControl) {
    FControls.erase(std::remove(FControls.begin(), FControls.end(), AControl), FControls.end());
    if (FActiveControl == AControl) FActiveControl = nullptr;
}

void TForm::Notification(TComponent* AComponent, TOperation AOperation) {
    TComponent::Notification(AComponent, AOperation);
    if (AOperation != opRemove) return;
    // Compare pointers only: the component is half destroyed by now.
    if (FActiveControl == AComponent) FActiveControl = nullptr;
    auto Field = FFieldOf.find(AComponent);
    if (Field != FFieldOf.end()) {
        // Passes null to the field's setter, so the form's member does not go on pointing to a
        // deleted component. The name is known to be in FFields, because FFieldOf is filled only
        // after it was found there.
        FFields[Field->second](nullptr);
        FFieldOf.erase(Field);
    }
}

// Does its work once. Show calls it again for a form that was built before there was an
// application. The form's peer must exist first, since each control's peer is created with it.
void TForm::MakePeers() {
    if (FPeer || Application == nullptr) return;
    TToolkitBackend& Backend = Application->Backend();
    FPeer = Backend.CreateFormPeer(*this);
    // Graphic controls in stored order (later ones paint over earlier ones),
    // then windowed controls in tab order, which is their focus order.
    for (TControl* Control : FControls)
        if (!Control->IsWindowed()) Control->CreatePeer(Backend, *FPeer);
    for (TControl* Control : TabOrderedControls()) Control->CreatePeer(Backend, *FPeer);
}

void TForm::Show() {
    if (Application == nullptr) return;
    MakePeers();
    // Without an active control, the first tab stop in tab order that is enabled and visible gets
    // the focus. A control chosen earlier, or active when the form was last hidden, is kept.
    if (FActiveControl == nullptr)
        for (TControl* Control : TabOrderedControls())
            if (Control->TabStop() && Control->CanFocus()) {
                FActiveControl = Control;
                break;
            }
    // Set before ShowForm, so code that runs during the call already sees the form as visible.
    FVisible = true;
    Application->Backend().ShowForm(*this);
    if (FActiveControl != nullptr && FActiveControl->Peer() != nullptr) FActiveControl->Peer()->SetFocus();
}

void TForm::Hide() {
    // A form that is already hidden returns here, so the backend is not told twice.
    if (!FVisible) return;
    FVisible = false;
    if (Application != nullptr && FPeer) Application->Backend().HideForm(*this);
}

// Hides the form without deleting it, so it can be shown again. Closing the main form also ends
// the application.
void TForm::Close() {
    Hide();
    if (Application != nullptr && Application->MainForm() == this) Application->Terminate();
}

void* TForm::Handle() const { return FPeer ? FPeer->NativeHandle() : nullptr; }

// An unknown name gives an empty event and no error; TReader::Method is what turns that into a
// read error.
TNotifyEvent TForm::FindMethod(const std::string& AName) const {
    auto It = FMethods.find(AName);
    return It == FMethods.end() ? TNotifyEvent() : It->second;
}

// ---- TApplication ----

TApplication::TApplication(std::unique_ptr<TToolkitBackend> ABackend) : FBackend(std::move(ABackend)) {
    Application = this;
}

TApplication::~TApplication() {
    // Forms are destroyed newest first, each one taken off the list beforehand, so its destructor
    // no longer finds it there. Application stays set until the loop ends, because a visible form
    // needs the backend to hide itself.
    while (!FForms.empty()) {
        std::unique_ptr<TForm> Form = std::move(FForms.back());
        FForms.pop_back();
        // Cleared before the form is deleted, so code running in its destructor does not see it as
        // the main form.
        if (Form.get() == FMainForm) FMainForm = nullptr;
        Form.reset();
    }
    if (Application == this) Application = nullptr;
}

void TApplication::AdoptForm(std::unique_ptr<TForm> AForm) {
    // The first form adopted becomes the main form. The pointer is taken before the move below,
    // which leaves AForm empty.
    if (FMainForm == nullptr) FMainForm = AForm.get();
    FForms.push_back(std::move(AForm));
}

// Returns at once without a main form, or when Terminate was called earlier; the form is then not
// even shown.
void TApplication::Run() {
    if (FMainForm == nullptr || FTerminated) return;
    FMainForm->Show();
    FBackend->Run(*this);
}

void TApplication::Terminate() {
    // The flag is set before Wake, so whatever wakes up already finds it.
    FTerminated = true;
    FBackend->Wake();
}

// Handles what derives from std::exception; a thrown object of another type passes on to the
// caller.
void TApplication::HandleEvent(const std::function<void()>& AHandler) {
    try {
        AHandler();
    } catch (const std::exception& E) {
        ShowException(E);
    }
}

void TApplication::ShowException(const std::exception& AError) {
    if (auto* Own = dynamic_cast<const Exception*>(&AError))
        MessageBox(Own->Message());
    else
        MessageBox(AError.what());
}

void TApplication::MessageBox(const std::string& AText) { FBackend->MessageBox(FTitle, AText); }

// The lock covers only the insertion. Wake is called after it is released, so a woken thread does
// not have to wait for this one to leave the queue.
void TApplication::QueueOnMainThread(std::function<void()> ACall) {
    {
        std::lock_guard<std::mutex> Lock(FQueueLock);
        FQueue.push_back(std::move(ACall));
    }
    FBackend->Wake();
}

void TApplication::ProcessQueuedCalls() {
    std::deque<std::function<void()>> Calls;
    {
        std::lock_guard<std::mutex> Lock(FQueueLock);
        // Takes the whole queue in one step and runs it unlocked, in the order queued. A call may
        // therefore queue another without a deadlock; the new one waits for the next round.
        Calls.swap(FQueue);
    }
    // Each call has its own HandleEvent, so a standard exception in one is shown and the rest
    // still run.
    for (auto& Call : Calls) HandleEvent(Call);
}
