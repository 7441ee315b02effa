// The window toolkit: application object, forms built from a stored
// description, and the controls the main window uses (label, edit, button,
// bevel, shape), with colours, fonts and cursors.
//
// The classes keep their own state and mirror it into a backend peer (a
// real window system, or none at all), so window logic runs and is tested
// without a display. Backends report user actions back through the public
// notification calls (Click, UserEdited, MouseEnter, ...), always wrapped in
// TApplication::HandleEvent so that an error escaping a handler is shown in
// a message box and the loop goes on.
//
// Main thread only, except TApplication::QueueOnMainThread, which is the one
// way for work on another thread to reach the window.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/Component.h"
#include "platform/Exception.h"

// ---- Colours -----------------------------------------------------------

// 32-bit colour: low byte red, then green, then blue. Values with the top
// bit set name a system colour by index; backends map those to their own.
using TColor = int32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clNavy = 0x800000;
constexpr TColor clGray = 0x808080;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clWhite = 0xFFFFFF;

constexpr TColor clSystemColor = static_cast<TColor>(0x80000000u);
constexpr TColor clWindow = clSystemColor | 5;
constexpr TColor clWindowText = clSystemColor | 8;
constexpr TColor clBtnFace = clSystemColor | 15;
constexpr TColor clBtnShadow = clSystemColor | 16;
constexpr TColor clGrayText = clSystemColor | 17;
constexpr TColor clBtnText = clSystemColor | 18;
constexpr TColor clBtnHighlight = clSystemColor | 20;

inline bool IsSystemColor(TColor AColor) { return (AColor & clSystemColor) != 0; }
inline int RedOf(TColor AColor) { return AColor & 0xFF; }
inline int GreenOf(TColor AColor) { return (AColor >> 8) & 0xFF; }
inline int BlueOf(TColor AColor) { return (AColor >> 16) & 0xFF; }

// ---- Cursors -----------------------------------------------------------

using TCursor = int;
constexpr TCursor crDefault = 0;
constexpr TCursor crArrow = -2;
constexpr TCursor crIBeam = -4;
constexpr TCursor crHandPoint = -21;

// ---- Fonts -------------------------------------------------------------

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = unsigned;

constexpr int DEFAULT_CHARSET = 1;

// A font description. Height < 0 is the character height in pixels,
// Height > 0 the cell height. OnChange tells the control that shows it.
class TFont {
public:
    TFont() = default;
    TFont(const TFont&) = delete;
    TFont& operator=(const TFont&) = delete;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& AValue);
    int Height() const { return FHeight; }
    void SetHeight(int AValue);
    TColor Color() const { return FColor; }
    void SetColor(TColor AValue);
    TFontStyles Style() const { return FStyle; }
    void SetStyle(TFontStyles AValue);
    int Charset() const { return FCharset; }
    void SetCharset(int AValue);
    // Copies every setting (not OnChange); one change notification.
    void Assign(const TFont& ASource);
    bool SameAs(const TFont& AOther) const;
    // Pixel height of the characters, whichever way Height is given.
    int PixelHeight() const;

    std::function<void()> OnChange;

private:
    void Changed();

    std::string FName = "MS Sans Serif";
    int FHeight = -11;
    TColor FColor = clWindowText;
    TFontStyles FStyle = 0;
    int FCharset = DEFAULT_CHARSET;
};

// ---- Stored descriptions -----------------------------------------------

// A named value in a description: a colour or cursor name, an enumeration
// value, or the name of a method of the form for an event.
struct TIdent {
    std::string Name;
};
using TStoredSet = std::vector<std::string>;
using TStoredValue = std::variant<int, bool, std::string, TIdent, TStoredSet>;

// "Font.Color" and the like address a property of a sub-object.
struct TStoredProperty {
    std::string Name;
    TStoredValue Value;
};

struct TStoredComponent {
    std::string ClassName;
    std::string Name;
    std::vector<TStoredProperty> Properties;
};

// A form as stored with the program: its own settings, then its components
// in stored order.
struct TFormDescription {
    std::string ClassName;
    std::string Name;
    std::vector<TStoredProperty> Properties;
    std::vector<TStoredComponent> Components;
};

// A description that cannot be read: unknown class or property, a value of
// the wrong kind, an event naming no method.
class EReadError : public Exception {
public:
    using Exception::Exception;
};

class TForm;

// Turns stored values into typed ones while a form is read.
class TReader {
public:
    explicit TReader(TForm& ARoot) : FRoot(ARoot) {}
    TForm& Root() const { return FRoot; }

    int Integer(const TStoredValue& AValue) const;
    bool Boolean(const TStoredValue& AValue) const;
    std::string Text(const TStoredValue& AValue) const;
    const TStoredSet& Set(const TStoredValue& AValue) const;
    // An integer, or a colour name (clBlue, clBtnFace, ...).
    TColor Color(const TStoredValue& AValue) const;
    // An integer, or a cursor name (crDefault, crHandPoint, ...).
    TCursor Cursor(const TStoredValue& AValue) const;
    TFontStyles FontStyles(const TStoredValue& AValue) const;
    // A name from ANames, as its index.
    int Enum(const TStoredValue& AValue, const std::vector<std::string>& ANames) const;
    // The root form's method of that name.
    TNotifyEvent Method(const TStoredValue& AValue) const;
    // Reads "Font.*" into AFont; false for any other property.
    bool FontProperty(TFont& AFont, const std::string& AName, const TStoredValue& AValue) const;

    [[noreturn]] static void InvalidValue();

private:
    TForm& FRoot;
};

// Makes a component of a stored class name, and sets its stored properties
// by name. A property writer raises EReadError for a name it does not know.
using TComponentFactory = std::function<TComponent*(TComponent* AOwner)>;
using TPropertyWriter = std::function<void(TComponent* AInstance, const std::string& AName,
                                           const TStoredValue& AValue, TReader& AReader)>;

// Makes AClassName known to form reading (the toolkit's own controls are
// known from the start). Registering a name again replaces it.
void RegisterComponentClass(const std::string& AClassName, TComponentFactory AFactory,
                            TPropertyWriter AWriter);

// ---- Backend seam ------------------------------------------------------

// What a backend keeps for one control or form.
class TControlPeer {
public:
    virtual ~TControlPeer() = default;
    // The control's state changed: read it again and show it.
    virtual void Changed() = 0;
    virtual void SetFocus() {}
    // The window system's handle (HWND on Windows), or null.
    virtual void* NativeHandle() const { return nullptr; }
};

class TControl;
class TApplication;

class TToolkitBackend {
public:
    virtual ~TToolkitBackend() = default;
    virtual std::unique_ptr<TControlPeer> CreateFormPeer(TForm& AForm) = 0;
    // Peers are made after the form's own peer, focusable controls in tab
    // order.
    virtual std::unique_ptr<TControlPeer> CreateControlPeer(TControl& AControl,
                                                            TControlPeer& AFormPeer) = 0;
    // Shows a form whose peers exist, placed as its Position says.
    virtual void ShowForm(TForm& AForm) = 0;
    virtual void HideForm(TForm& AForm) = 0;
    // Handles events until AApplication.Terminated(), running queued calls
    // (AApplication.ProcessQueuedCalls) whenever Wake was called.
    virtual void Run(TApplication& AApplication) = 0;
    // Thread safe: makes Run look at the queue and the end flag soon.
    virtual void Wake() = 0;
    // A modal message box with one OK button.
    virtual void MessageBox(const std::string& ATitle, const std::string& AText) = 0;
};

// ---- Controls ----------------------------------------------------------

enum class TControlKind { Label, Edit, Button, Bevel, Shape };

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    virtual TControlKind Kind() const = 0;
    // Edits and buttons take the focus and have a tab order.
    virtual bool IsWindowed() const { return false; }

    TForm* Parent() const { return FParent; }
    // Takes the parent's font while ParentFont is true.
    void SetParent(TForm* AParent);

    int Left() const { return FLeft; }
    int Top() const { return FTop; }
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool AValue);
    bool Visible() const { return FVisible; }
    void SetVisible(bool AValue);
    TFont* Font() { return &FFont; }
    const TFont* Font() const { return &FFont; }
    bool ParentFont() const { return FParentFont; }
    void SetParentFont(bool AValue);
    TColor Color() const { return FColor; }
    void SetColor(TColor AValue);
    TCursor Cursor() const { return FCursor; }
    void SetCursor(TCursor AValue);
    const std::string& Hint() const { return FHint; }
    void SetHint(const std::string& AValue);
    bool ShowHint() const { return FShowHint; }
    void SetShowHint(bool AValue);
    bool ParentShowHint() const { return FParentShowHint; }
    void SetParentShowHint(bool AValue) { FParentShowHint = AValue; }

    // Focus order among windowed controls; -1 until set or parented.
    int TabOrder() const { return FTabOrder; }
    void SetTabOrder(int AValue) { FTabOrder = AValue; }
    bool TabStop() const { return FTabStop; }
    void SetTabStop(bool AValue) { FTabStop = AValue; }
    bool CanFocus() const;
    void SetFocus();
    bool Focused() const;

    // Notifications from the backend, on the main thread, inside
    // TApplication::HandleEvent.
    virtual void Click();
    virtual void MouseEnter() {}
    virtual void MouseLeave() {}
    // The backend moved the focus here.
    void FocusReceived();

    // Sets a published property from a stored description; false when the
    // class has no such property.
    virtual bool ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader);

    TControlPeer* Peer() const { return FPeer.get(); }
    void CreatePeer(TToolkitBackend& ABackend, TControlPeer& AFormPeer);
    void DestroyPeer();

    // Caption of labels and buttons, text of edits.
    const std::string& GetText() const { return FText; }

protected:
    // Stores the text and shows it; true when it changed.
    bool SetTextValue(const std::string& AValue);
    // The state changed: tell the peer.
    void Changed();
    void FontChanged();

    TNotifyEvent FOnClick;

private:
    TForm* FParent = nullptr;
    int FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
    bool FEnabled = true;
    bool FVisible = true;
    TFont FFont;
    bool FParentFont = true;
    bool FSettingParentFont = false;
    TColor FColor = clBtnFace;
    TCursor FCursor = crDefault;
    std::string FHint;
    bool FShowHint = false;
    bool FParentShowHint = true;
    int FTabOrder = -1;
    bool FTabStop = false;
    std::string FText;
    std::unique_ptr<TControlPeer> FPeer;
};

// A caption painted with a font; no window of its own, takes no focus.
class TCustomLabel : public TControl {
public:
    explicit TCustomLabel(TComponent* AOwner);
    TControlKind Kind() const override { return TControlKind::Label; }

    const std::string& Caption() const { return GetText(); }
    void SetCaption(const std::string& AValue) { SetTextValue(AValue); }
    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool AValue);
    TAlignment Alignment() const { return FAlignment; }
    void SetAlignment(TAlignment AValue);

    bool ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) override;

private:
    bool FTransparent = false;
    TAlignment FAlignment = taLeftJustify;
};

class TLabel : public TCustomLabel {
public:
    using TCustomLabel::TCustomLabel;
    const TNotifyEvent& OnClick() const { return FOnClick; }
    void SetOnClick(TNotifyEvent AValue) { FOnClick = std::move(AValue); }
    bool ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) override;
};

// One line of editable text. OnChange fires on every change of the text,
// typed or set by the program.
class TEdit : public TControl {
public:
    explicit TEdit(TComponent* AOwner);
    TControlKind Kind() const override { return TControlKind::Edit; }
    bool IsWindowed() const override { return true; }

    const std::string& Text() const { return GetText(); }
    void SetText(const std::string& AValue);
    TNotifyEvent OnChange;

    // The user changed the text to ANewText (one keystroke, a paste, ...).
    void UserEdited(const std::string& ANewText);

    bool ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) override;

protected:
    virtual void Change();
};

class TButton : public TControl {
public:
    explicit TButton(TComponent* AOwner);
    TControlKind Kind() const override { return TControlKind::Button; }
    bool IsWindowed() const override { return true; }

    const std::string& Caption() const { return GetText(); }
    void SetCaption(const std::string& AValue) { SetTextValue(AValue); }
    const TNotifyEvent& OnClick() const { return FOnClick; }
    void SetOnClick(TNotifyEvent AValue) { FOnClick = std::move(AValue); }

    bool ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) override;
};

enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
enum TBevelStyle { bsLowered, bsRaised };

class TBevel : public TControl {
public:
    explicit TBevel(TComponent* AOwner);
    TControlKind Kind() const override { return TControlKind::Bevel; }
    TBevelShape Shape() const { return FShape; }
    void SetShape(TBevelShape AValue);
    TBevelStyle Style() const { return FStyle; }
    void SetStyle(TBevelStyle AValue);
    bool ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) override;

private:
    TBevelShape FShape = bsBox;
    TBevelStyle FStyle = bsLowered;
};

enum TShapeType { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };

// A figure with a solid fill (the brush) and an outline (the pen).
class TShape : public TControl {
public:
    explicit TShape(TComponent* AOwner);
    TControlKind Kind() const override { return TControlKind::Shape; }
    TShapeType Shape() const { return FShape; }
    void SetShape(TShapeType AValue);
    TColor BrushColor() const { return FBrushColor; }
    void SetBrushColor(TColor AValue);
    TColor PenColor() const { return FPenColor; }
    void SetPenColor(TColor AValue);
    int PenWidth() const { return FPenWidth; }
    void SetPenWidth(int AValue);
    bool ReadProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader) override;

private:
    TShapeType FShape = stRectangle;
    TColor FBrushColor = clWhite;
    TColor FPenColor = clBlack;
    int FPenWidth = 1;
};

// ---- Forms -------------------------------------------------------------

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TBorderIcon : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
using TBorderIcons = unsigned;
enum TPosition {
    poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly,
    poScreenCenter, poDesktopCenter, poMainFormCenter, poOwnerFormCenter
};

// A top-level window. A derived form names its stored description
// (Description) and declares the fields and methods that the description
// refers to by name; TApplication::CreateForm then reads it.
class TForm : public TComponent {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    // Reads the stored description (every component in the loading state,
    // the after-load hooks once all are read), makes the peers, then fires
    // OnCreate; an error there is shown like one from any event handler.
    void AfterConstruction();

    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& AValue);
    // Position as stored; the backend may place the window elsewhere
    // (Position) and reports where through SetPlacement.
    int Left() const { return FLeft; }
    int Top() const { return FTop; }
    void SetPlacement(int ALeft, int ATop);
    int ClientWidth() const { return FClientWidth; }
    int ClientHeight() const { return FClientHeight; }
    void SetClientSize(int AWidth, int AHeight);
    TFormBorderStyle BorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TFormBorderStyle AValue) { FBorderStyle = AValue; }
    TBorderIcons BorderIcons() const { return FBorderIcons; }
    void SetBorderIcons(TBorderIcons AValue) { FBorderIcons = AValue; }
    TPosition Position() const { return FPosition; }
    void SetPosition(TPosition AValue) { FPosition = AValue; }
    TColor Color() const { return FColor; }
    void SetColor(TColor AValue);
    TFont* Font() { return &FFont; }
    const TFont* Font() const { return &FFont; }

    TNotifyEvent OnCreate;

    // Controls parented here, in the order they were parented.
    const std::vector<TControl*>& Controls() const { return FControls; }
    // Windowed controls sorted by tab order (ties in parenting order).
    std::vector<TControl*> TabOrderedControls() const;
    TControl* ActiveControl() const { return FActiveControl; }

    void Show();
    void Hide();
    // Closes the window; closing the application's main form ends the loop.
    void Close();
    bool Visible() const { return FVisible; }
    // The window system's handle, or null (no window, or not shown yet).
    void* Handle() const;
    TControlPeer* Peer() const { return FPeer.get(); }

    // Backend side.
    void AddControl(TControl* AControl);
    void RemoveControl(TControl* AControl);
    void SetActiveControl(TControl* AControl) { FActiveControl = AControl; }
    void MakePeers();

    TNotifyEvent FindMethod(const std::string& AName) const;

protected:
    // The stored description of this form, or null for none.
    virtual const TFormDescription* Description() const { return nullptr; }

    // A component of that name in the description is stored in AField; a
    // component of another class is an error.
    template <class T>
    void DeclareField(const std::string& AName, T*& AField) {
        FFields[AName] = [&AField](TComponent* AComponent) {
            if (AComponent == nullptr) {
                AField = nullptr;
                return true;
            }
            T* Typed = dynamic_cast<T*>(AComponent);
            if (Typed == nullptr) return false;
            AField = Typed;
            return true;
        };
    }
    // An event in the description naming AName calls this method.
    template <class TOwnerForm>
    void DeclareMethod(const std::string& AName, void (TOwnerForm::*AMethod)(TComponent*)) {
        TOwnerForm* Self = static_cast<TOwnerForm*>(this);
        FMethods[AName] = [Self, AMethod](TComponent* Sender) { (Self->*AMethod)(Sender); };
    }

    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    void ReadDescription(const TFormDescription& ADescription);
    void ReadOwnProperty(const std::string& AName, const TStoredValue& AValue, TReader& AReader);
    void DoCreate();

    std::string FCaption;
    int FLeft = 0, FTop = 0;
    int FClientWidth = 0, FClientHeight = 0;
    TFormBorderStyle FBorderStyle = bsSizeable;
    TBorderIcons FBorderIcons = biSystemMenu | biMinimize | biMaximize;
    TPosition FPosition = poDesigned;
    TColor FColor = clBtnFace;
    TFont FFont;
    bool FVisible = false;
    std::vector<TControl*> FControls;
    TControl* FActiveControl = nullptr;
    std::unique_ptr<TControlPeer> FPeer;
    std::map<std::string, std::function<bool(TComponent*)>> FFields;
    std::map<std::string, TNotifyEvent> FMethods;
    std::map<TComponent*, std::string> FFieldOf;
};

// ---- Application -------------------------------------------------------

class TApplication {
public:
    explicit TApplication(std::unique_ptr<TToolkitBackend> ABackend);
    // Frees the forms, the last made first.
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    void Initialize() {}
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& AValue) { FTitle = AValue; }

    // Makes a form, lets AReference refer to it before its description is
    // read and OnCreate runs, and makes the first form the main form.
    template <class TFormClass>
    void CreateForm(TFormClass*& AReference) {
        auto Form = std::make_unique<TFormClass>(nullptr);
        AReference = Form.get();
        try {
            Form->AfterConstruction();
        } catch (...) {
            AReference = nullptr;
            throw;
        }
        AdoptForm(std::move(Form));
    }

    TForm* MainForm() const { return FMainForm; }
    // Shows the main form and handles events until Terminate.
    void Run();
    void Terminate();
    bool Terminated() const { return FTerminated; }

    // Runs an event handler; an error escaping it is shown in a message box.
    void HandleEvent(const std::function<void()>& AHandler);
    void ShowException(const std::exception& AError);
    void MessageBox(const std::string& AText);

    // Thread safe: ACall runs on the main thread, inside the message loop.
    void QueueOnMainThread(std::function<void()> ACall);
    // Backend side: runs the calls queued so far.
    void ProcessQueuedCalls();

    TToolkitBackend& Backend() const { return *FBackend; }

private:
    void AdoptForm(std::unique_ptr<TForm> AForm);

    std::unique_ptr<TToolkitBackend> FBackend;
    std::string FTitle;
    std::vector<std::unique_ptr<TForm>> FForms;
    TForm* FMainForm = nullptr;
    bool FTerminated = false;
    std::mutex FQueueLock;
    std::deque<std::function<void()>> FQueue;
};

// The one application object while it exists.
extern TApplication* Application;
