// The toolkit backend on plain Win32 controls. A form is a top-level window;
// edits and buttons are child windows made in tab order, which is the order
// the dialog manager (IsDialogMessage) moves the focus in. Labels, bevels and
// shapes have no window of their own: the form paints them in stored order
// and finds the one under the mouse for its cursor, hover and click.
// Main thread only, except Wake.

// The toolkit's names first: windows.h then makes some of them macros
// (DEFAULT_CHARSET, with the same value) or renames them (MessageBox).
#include "platform/ToolkitWindow.h"
#include "platform/AppResource.h"

#include <windows.h>
#undef MessageBox

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

const char* const FormClassName = "TVadroForm";
const char* const WakeClassName = "TVadroWake";
// Posted to the wake window; the one message another thread sends us.
constexpr UINT WM_VADRO_WAKE = WM_APP + 1;
// Child window ids start above the dialog manager's IDOK and IDCANCEL.
constexpr int FirstControlId = 100;

COLORREF ColorRef(TColor AColor) {
    if (IsSystemColor(AColor)) return GetSysColor(AColor & 0xFF);
    return static_cast<COLORREF>(AColor & 0xFFFFFF);
}

// Windows keeps a brush for each system colour; those are never freed.
class TBrushCache {
public:
    TBrushCache() = default;
    TBrushCache(const TBrushCache&) = delete;
    TBrushCache& operator=(const TBrushCache&) = delete;
    ~TBrushCache() { Release(); }

    HBRUSH Get(TColor AColor) {
        if (FBrush != nullptr && AColor == FColor) return FBrush;
        Release();
        FColor = AColor;
        FOwned = !IsSystemColor(AColor);
        FBrush = FOwned ? CreateSolidBrush(ColorRef(AColor)) : GetSysColorBrush(AColor & 0xFF);
        return FBrush;
    }

private:
    void Release() {
        if (FOwned && FBrush != nullptr) DeleteObject(FBrush);
        FBrush = nullptr;
        FOwned = false;
    }

    HBRUSH FBrush = nullptr;
    TColor FColor = 0;
    bool FOwned = false;
};

// The GDI font of a toolkit font, made again only when the description
// changes.
class TFontCache {
public:
    TFontCache() = default;
    TFontCache(const TFontCache&) = delete;
    TFontCache& operator=(const TFontCache&) = delete;
    ~TFontCache() {
        if (FFont != nullptr) DeleteObject(FFont);
    }

    // True when a new font was made (the old one is freed: hand the new one
    // to the window before anything draws with it).
    bool Update(const TFont& AFont) {
        if (FFont != nullptr && FName == AFont.Name() && FHeight == AFont.Height() && FStyle == AFont.Style() &&
            FCharset == AFont.Charset())
            return false;
        FName = AFont.Name();
        FHeight = AFont.Height();
        FStyle = AFont.Style();
        FCharset = AFont.Charset();
        HFONT Made = CreateFontA(FHeight, 0, 0, 0, (FStyle & fsBold) ? FW_BOLD : FW_NORMAL, (FStyle & fsItalic) != 0,
                                 (FStyle & fsUnderline) != 0, (FStyle & fsStrikeOut) != 0,
                                 static_cast<DWORD>(FCharset), OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                 DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, FName.c_str());
        if (FFont != nullptr) FPrevious = FFont;
        FFont = Made;
        return true;
    }
    HFONT Handle() const { return FFont; }
    // Frees the font that Update replaced, once no window uses it.
    void DropPrevious() {
        if (FPrevious != nullptr) DeleteObject(FPrevious);
        FPrevious = nullptr;
    }

private:
    HFONT FFont = nullptr;
    HFONT FPrevious = nullptr;
    std::string FName;
    int FHeight = 0;
    TFontStyles FStyle = 0;
    int FCharset = 0;
};

void Dispatch(const std::function<void()>& AAction) {
    if (Application != nullptr) Application->HandleEvent(AAction);
}

HCURSOR CursorHandle(TCursor ACursor) {
    switch (ACursor) {
    case crHandPoint:
        return LoadCursor(nullptr, IDC_HAND);
    case crIBeam:
        return LoadCursor(nullptr, IDC_IBEAM);
    case crArrow:
        return LoadCursor(nullptr, IDC_ARROW);
    default:
        return nullptr;
    }
}

std::string WindowText(HWND AWindow) {
    std::string Text(static_cast<size_t>(GetWindowTextLengthA(AWindow)) + 1, '\0');
    Text.resize(static_cast<size_t>(GetWindowTextA(AWindow, Text.data(), static_cast<int>(Text.size()))));
    return Text;
}

class TWinFormPeer;

// One control. Edits and buttons own a child window; the others are painted
// by the form.
class TWinControlPeer : public TControlPeer {
public:
    TWinControlPeer(TControl& AControl, TWinFormPeer& AFormPeer);
    ~TWinControlPeer() override;

    void Changed() override;
    void SetFocus() override {
        if (FWindow != nullptr) ::SetFocus(FWindow);
    }
    void* NativeHandle() const override { return FWindow; }

    TControl& Control() const { return FControl; }
    HWND Window() const { return FWindow; }
    // Where the control paints, in the form's client area.
    const RECT& PaintBounds() const { return FPaintBounds; }
    bool HitTest(POINT APoint) const {
        return FWindow == nullptr && FControl.Visible() && PtInRect(&FPaintBounds, APoint);
    }
    void Paint(HDC ADC);
    // The form's window is going: its children go with it.
    void FormGone() {
        FFormPeer = nullptr;
        FWindow = nullptr;
    }

    // From the form's window procedure.
    void Command(WORD ANotification);
    HBRUSH ControlColor(HDC ADC);

private:
    void ComputePaintBounds();
    void Invalidate(const RECT& ABounds);
    void PaintLabel(HDC ADC);
    void PaintBevel(HDC ADC);
    void PaintShape(HDC ADC);

    TControl& FControl;
    TWinFormPeer* FFormPeer;
    HWND FWindow = nullptr;
    TFontCache FFont;
    TBrushCache FBrush;
    RECT FPaintBounds{};
    // Our own SetWindowText makes the edit report a change; that is not the
    // user's.
    bool FSettingText = false;
};

class TWinFormPeer : public TControlPeer {
public:
    TWinFormPeer(TForm& AForm, ATOM AClass);
    ~TWinFormPeer() override;

    void Changed() override;
    void* NativeHandle() const override { return FWindow; }

    TForm& Form() const { return FForm; }
    HWND Window() const { return FWindow; }
    int NextControlId() { return FNextId++; }
    void Attach(TWinControlPeer* APeer) { FPeers.push_back(APeer); }
    void Detach(TWinControlPeer* APeer);

    static LRESULT CALLBACK WindowProc(HWND AWindow, UINT AMessage, WPARAM AWParam, LPARAM ALParam);

private:
    LRESULT Handle(UINT AMessage, WPARAM AWParam, LPARAM ALParam);
    DWORD Style() const;
    DWORD ExStyle() const;
    void Paint();
    TWinControlPeer* GraphicAt(POINT APoint) const;
    TWinControlPeer* PeerOf(HWND AChild) const;
    void MouseMove(POINT APoint);
    void SetHover(TWinControlPeer* APeer);
    void RestoreFocus();

    TForm& FForm;
    HWND FWindow = nullptr;
    TBrushCache FBackground;
    // Every control peer of this form, in the order made: the graphic ones
    // paint in this order, the last one on top.
    std::vector<TWinControlPeer*> FPeers;
    int FNextId = FirstControlId;
    TWinControlPeer* FHover = nullptr;
    TWinControlPeer* FPressed = nullptr;
    bool FTrackingLeave = false;
    // The child that had the focus when the window was last deactivated.
    HWND FLastFocus = nullptr;
};

// ---- TWinControlPeer ----

TWinControlPeer::TWinControlPeer(TControl& AControl, TWinFormPeer& AFormPeer)
    : FControl(AControl), FFormPeer(&AFormPeer) {
    const char* ClassName = nullptr;
    DWORD Style = WS_CHILD | WS_CLIPSIBLINGS;
    DWORD ExStyle = 0;
    if (AControl.Kind() == TControlKind::Edit) {
        ClassName = "EDIT";
        Style |= ES_AUTOHSCROLL | ES_LEFT;
        ExStyle |= WS_EX_CLIENTEDGE;
    } else if (AControl.Kind() == TControlKind::Button) {
        ClassName = "BUTTON";
        // BS_NOTIFY: the form hears of focus changes.
        Style |= BS_PUSHBUTTON | BS_NOTIFY;
    }
    if (ClassName != nullptr) {
        if (AControl.TabStop()) Style |= WS_TABSTOP;
        const int Id = AFormPeer.NextControlId();
        FWindow = CreateWindowExA(ExStyle, ClassName, "", Style, AControl.Left(), AControl.Top(),
                                  std::max(0, AControl.Width()), std::max(0, AControl.Height()),
                                  AFormPeer.Window(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)),
                                  GetModuleHandleA(nullptr), nullptr);
        if (FWindow == nullptr) throw Exception("Cannot create a window for " + AControl.Name());
        SetWindowLongPtrA(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    AFormPeer.Attach(this);
    Changed();
}

TWinControlPeer::~TWinControlPeer() {
    if (FFormPeer != nullptr) {
        FFormPeer->Detach(this);
        if (FWindow != nullptr) {
            SetWindowLongPtrA(FWindow, GWLP_USERDATA, 0);
            DestroyWindow(FWindow);
        } else {
            Invalidate(FPaintBounds);
        }
    }
}

void TWinControlPeer::ComputePaintBounds() {
    RECT Bounds{FControl.Left(), FControl.Top(), FControl.Left() + std::max(0, FControl.Width()),
                FControl.Top() + std::max(0, FControl.Height())};
    if (FControl.Kind() == TControlKind::Label && FFormPeer != nullptr) {
        // A label grows to show its whole caption, away from its alignment
        // side, rather than cut it: the window was laid out for one font and
        // may get a slightly wider one.
        auto& Label = static_cast<TCustomLabel&>(FControl);
        HDC DC = GetDC(FFormPeer->Window());
        HGDIOBJ Old = SelectObject(DC, FFont.Handle());
        RECT Text{0, 0, 0, 0};
        DrawTextA(DC, Label.Caption().c_str(), static_cast<int>(Label.Caption().size()), &Text,
                  DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
        SelectObject(DC, Old);
        ReleaseDC(FFormPeer->Window(), DC);
        const LONG Extra = Text.right - (Bounds.right - Bounds.left);
        if (Extra > 0) {
            if (Label.Alignment() == taRightJustify)
                Bounds.left -= Extra;
            else if (Label.Alignment() == taCenter)
                Bounds.left -= Extra / 2;
            Bounds.right = Bounds.left + Text.right;
        }
    }
    FPaintBounds = Bounds;
}

void TWinControlPeer::Invalidate(const RECT& ABounds) {
    if (FFormPeer != nullptr && !IsRectEmpty(&ABounds)) InvalidateRect(FFormPeer->Window(), &ABounds, FALSE);
}

void TWinControlPeer::Changed() {
    if (FFormPeer == nullptr) return;
    const bool NewFont = FFont.Update(*FControl.Font());
    if (FWindow == nullptr) {
        // Painted by the form: repaint the place it leaves and the one it
        // takes.
        Invalidate(FPaintBounds);
        ComputePaintBounds();
        Invalidate(FPaintBounds);
        FFont.DropPrevious();
        return;
    }
    if (NewFont) {
        SendMessageA(FWindow, WM_SETFONT, reinterpret_cast<WPARAM>(FFont.Handle()), FALSE);
        FFont.DropPrevious();
    }
    if (WindowText(FWindow) != FControl.GetText()) {
        FSettingText = true;
        SetWindowTextA(FWindow, FControl.GetText().c_str());
        FSettingText = false;
    }
    RECT Now;
    GetWindowRect(FWindow, &Now);
    MapWindowPoints(HWND_DESKTOP, FFormPeer->Window(), reinterpret_cast<POINT*>(&Now), 2);
    if (Now.left != FControl.Left() || Now.top != FControl.Top() || Now.right - Now.left != FControl.Width() ||
        Now.bottom - Now.top != FControl.Height())
        MoveWindow(FWindow, FControl.Left(), FControl.Top(), std::max(0, FControl.Width()),
                   std::max(0, FControl.Height()), TRUE);
    if ((IsWindowEnabled(FWindow) != FALSE) != FControl.Enabled()) {
        if (!FControl.Enabled() && GetFocus() == FWindow) {
            // A disabled window keeps the focus but takes no keys: move on.
            HWND Next = GetNextDlgTabItem(FFormPeer->Window(), FWindow, FALSE);
            ::SetFocus(Next != nullptr && Next != FWindow ? Next : FFormPeer->Window());
        }
        EnableWindow(FWindow, FControl.Enabled());
    }
    LONG_PTR Style = GetWindowLongPtrA(FWindow, GWL_STYLE);
    const LONG_PTR TabStyle = FControl.TabStop() ? (Style | WS_TABSTOP) : (Style & ~static_cast<LONG_PTR>(WS_TABSTOP));
    if (TabStyle != Style) SetWindowLongPtrA(FWindow, GWL_STYLE, TabStyle);
    ShowWindow(FWindow, FControl.Visible() ? SW_SHOWNA : SW_HIDE);
    InvalidateRect(FWindow, nullptr, TRUE);
}

void TWinControlPeer::Command(WORD ANotification) {
    TControl& Control = FControl;
    switch (ANotification) {
    case EN_CHANGE:
        if (!FSettingText && Control.Kind() == TControlKind::Edit) {
            std::string Text = WindowText(FWindow);
            Dispatch([&Control, Text] { static_cast<TEdit&>(Control).UserEdited(Text); });
        }
        break;
    case BN_CLICKED:
    case BN_DOUBLECLICKED:
        // With BS_NOTIFY a second click within the double-click time comes
        // as BN_DOUBLECLICKED alone; it is a click all the same.
        Dispatch([&Control] { Control.Click(); });
        break;
    case BN_SETFOCUS:
        // The focused button is the one Enter presses, and looks it.
        SendMessageA(FWindow, BM_SETSTYLE, BS_DEFPUSHBUTTON | BS_NOTIFY, TRUE);
        Control.FocusReceived();
        break;
    case BN_KILLFOCUS:
        SendMessageA(FWindow, BM_SETSTYLE, BS_PUSHBUTTON | BS_NOTIFY, TRUE);
        break;
    case EN_SETFOCUS:
        Control.FocusReceived();
        break;
    default:
        break;
    }
}

HBRUSH TWinControlPeer::ControlColor(HDC ADC) {
    // Edits keep their own colour when disabled; the edit greys the text.
    SetTextColor(ADC, ColorRef(FControl.Font()->Color()));
    SetBkColor(ADC, ColorRef(FControl.Color()));
    return FBrush.Get(FControl.Color());
}

void TWinControlPeer::Paint(HDC ADC) {
    if (!FControl.Visible() || FWindow != nullptr) return;
    switch (FControl.Kind()) {
    case TControlKind::Label:
        PaintLabel(ADC);
        break;
    case TControlKind::Bevel:
        PaintBevel(ADC);
        break;
    case TControlKind::Shape:
        PaintShape(ADC);
        break;
    default:
        break;
    }
}

void TWinControlPeer::PaintLabel(HDC ADC) {
    auto& Label = static_cast<TCustomLabel&>(FControl);
    RECT Bounds = FPaintBounds;
    if (!Label.Transparent()) FillRect(ADC, &Bounds, FBrush.Get(Label.Color()));
    HGDIOBJ Old = SelectObject(ADC, FFont.Handle());
    SetBkMode(ADC, TRANSPARENT);
    UINT Format = DT_NOPREFIX | DT_EXPANDTABS;
    if (Label.Alignment() == taCenter)
        Format |= DT_CENTER;
    else if (Label.Alignment() == taRightJustify)
        Format |= DT_RIGHT;
    const std::string& Caption = Label.Caption();
    const int Length = static_cast<int>(Caption.size());
    if (Label.Enabled()) {
        SetTextColor(ADC, ColorRef(Label.Font()->Color()));
        DrawTextA(ADC, Caption.c_str(), Length, &Bounds, Format);
    } else {
        // The system's look of disabled text: a light copy under a grey one.
        OffsetRect(&Bounds, 1, 1);
        SetTextColor(ADC, GetSysColor(COLOR_BTNHIGHLIGHT));
        DrawTextA(ADC, Caption.c_str(), Length, &Bounds, Format);
        OffsetRect(&Bounds, -1, -1);
        SetTextColor(ADC, GetSysColor(COLOR_BTNSHADOW));
        DrawTextA(ADC, Caption.c_str(), Length, &Bounds, Format);
    }
    SelectObject(ADC, Old);
}

void TWinControlPeer::PaintBevel(HDC ADC) {
    auto& Bevel = static_cast<TBevel&>(FControl);
    RECT Bounds = FPaintBounds;
    const bool Lowered = Bevel.Style() == bsLowered;
    // Lines are two pixels, shadow and light, like the etched edge.
    const UINT LineEdge = Lowered ? EDGE_ETCHED : EDGE_BUMP;
    switch (Bevel.Shape()) {
    case bsBox:
        DrawEdge(ADC, &Bounds, Lowered ? BDR_SUNKENOUTER : BDR_RAISEDINNER, BF_RECT);
        break;
    case bsFrame:
        DrawEdge(ADC, &Bounds, LineEdge, BF_RECT);
        break;
    case bsTopLine:
        DrawEdge(ADC, &Bounds, LineEdge, BF_TOP);
        break;
    case bsBottomLine:
        DrawEdge(ADC, &Bounds, LineEdge, BF_BOTTOM);
        break;
    case bsLeftLine:
        DrawEdge(ADC, &Bounds, LineEdge, BF_LEFT);
        break;
    case bsRightLine:
        DrawEdge(ADC, &Bounds, LineEdge, BF_RIGHT);
        break;
    case bsSpacer:
        break;
    }
}

void TWinControlPeer::PaintShape(HDC ADC) {
    auto& Shape = static_cast<TShape&>(FControl);
    const int PenWidth = std::max(0, Shape.PenWidth());
    HPEN Pen = PenWidth > 0 ? CreatePen(PS_SOLID, PenWidth, ColorRef(Shape.PenColor()))
                            : static_cast<HPEN>(GetStockObject(NULL_PEN));
    HBRUSH Brush = CreateSolidBrush(ColorRef(Shape.BrushColor()));
    HGDIOBJ OldPen = SelectObject(ADC, Pen);
    HGDIOBJ OldBrush = SelectObject(ADC, Brush);
    // The pen is centred on the figure's edge, which lies half a pen inside
    // the bounds, so a wide outline stays within them; without a pen the
    // fill must reach one pixel further.
    int X = FPaintBounds.left + PenWidth / 2, Y = FPaintBounds.top + PenWidth / 2;
    int W = FControl.Width() - PenWidth + 1;
    int H = FControl.Height() - PenWidth + 1;
    const TShapeType Type = Shape.Shape();
    if (Type == stSquare || Type == stRoundSquare || Type == stCircle) {
        const int Side = std::min(W, H);
        X += (W - Side) / 2;
        Y += (H - Side) / 2;
        W = H = Side;
    }
    switch (Type) {
    case stRectangle:
    case stSquare:
        Rectangle(ADC, X, Y, X + W, Y + H);
        break;
    case stRoundRect:
    case stRoundSquare: {
        const int Corner = std::min(W, H) / 4;
        RoundRect(ADC, X, Y, X + W, Y + H, Corner, Corner);
        break;
    }
    case stEllipse:
    case stCircle:
        Ellipse(ADC, X, Y, X + W, Y + H);
        break;
    }
    SelectObject(ADC, OldBrush);
    SelectObject(ADC, OldPen);
    DeleteObject(Brush);
    if (PenWidth > 0) DeleteObject(Pen);
}

// ---- TWinFormPeer ----

TWinFormPeer::TWinFormPeer(TForm& AForm, ATOM AClass) : FForm(AForm) {
    RECT Frame{0, 0, std::max(0, AForm.ClientWidth()), std::max(0, AForm.ClientHeight())};
    AdjustWindowRectEx(&Frame, Style(), FALSE, ExStyle());
    FWindow = CreateWindowExA(ExStyle(), reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(AClass)),
                              AForm.Caption().c_str(), Style(), CW_USEDEFAULT, CW_USEDEFAULT,
                              Frame.right - Frame.left, Frame.bottom - Frame.top, nullptr, nullptr,
                              GetModuleHandleA(nullptr), this);
    if (FWindow == nullptr) throw Exception("Cannot create the window " + AForm.Name());
    Changed();
}

TWinFormPeer::~TWinFormPeer() {
    for (TWinControlPeer* Peer : FPeers) Peer->FormGone();
    FPeers.clear();
    SetWindowLongPtrA(FWindow, GWLP_USERDATA, 0);
    DestroyWindow(FWindow);
}

void TWinFormPeer::Detach(TWinControlPeer* APeer) {
    FPeers.erase(std::remove(FPeers.begin(), FPeers.end(), APeer), FPeers.end());
    if (FHover == APeer) FHover = nullptr;
    if (FPressed == APeer) {
        FPressed = nullptr;
        if (GetCapture() == FWindow) ReleaseCapture();
    }
}

DWORD TWinFormPeer::Style() const {
    DWORD Result = WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    bool Icons = true;
    switch (FForm.BorderStyle()) {
    case bsNone:
        return Result | WS_POPUP;
    case bsSingle:
    case bsToolWindow:
        Result |= WS_OVERLAPPED | WS_CAPTION;
        break;
    case bsSizeable:
    case bsSizeToolWin:
        Result |= WS_OVERLAPPED | WS_CAPTION | WS_THICKFRAME;
        break;
    case bsDialog:
        Result |= WS_POPUP | WS_CAPTION;
        Icons = false;
        break;
    }
    if (FForm.BorderStyle() == bsToolWindow || FForm.BorderStyle() == bsSizeToolWin) Icons = false;
    const TBorderIcons Wanted = FForm.BorderIcons();
    if (Wanted & biSystemMenu) {
        Result |= WS_SYSMENU;
        // Minimize and maximize buttons exist only beside a system menu,
        // and not on dialogs and tool windows.
        if (Icons && (Wanted & biMinimize)) Result |= WS_MINIMIZEBOX;
        if (Icons && (Wanted & biMaximize)) Result |= WS_MAXIMIZEBOX;
    }
    return Result;
}

DWORD TWinFormPeer::ExStyle() const {
    switch (FForm.BorderStyle()) {
    case bsDialog:
        return WS_EX_DLGMODALFRAME | ((FForm.BorderIcons() & biHelp) ? WS_EX_CONTEXTHELP : 0);
    case bsToolWindow:
    case bsSizeToolWin:
        return WS_EX_TOOLWINDOW;
    default:
        return 0;
    }
}

void TWinFormPeer::Changed() {
    if (WindowText(FWindow) != FForm.Caption()) SetWindowTextA(FWindow, FForm.Caption().c_str());
    const DWORD Wanted = Style();
    const DWORD WantedEx = ExStyle();
    const auto Current = static_cast<DWORD>(GetWindowLongPtrA(FWindow, GWL_STYLE));
    const DWORD Kept = WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE | WS_DISABLED;
    UINT Flags = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
    if ((Current & ~Kept) != Wanted) {
        SetWindowLongPtrA(FWindow, GWL_STYLE, static_cast<LONG_PTR>(Wanted | (Current & Kept)));
        Flags |= SWP_FRAMECHANGED;
    }
    if (static_cast<DWORD>(GetWindowLongPtrA(FWindow, GWL_EXSTYLE)) != WantedEx) {
        SetWindowLongPtrA(FWindow, GWL_EXSTYLE, static_cast<LONG_PTR>(WantedEx));
        Flags |= SWP_FRAMECHANGED;
    }
    RECT Frame{0, 0, std::max(0, FForm.ClientWidth()), std::max(0, FForm.ClientHeight())};
    AdjustWindowRectEx(&Frame, Wanted, FALSE, WantedEx);
    SetWindowPos(FWindow, nullptr, 0, 0, Frame.right - Frame.left, Frame.bottom - Frame.top, Flags);
    InvalidateRect(FWindow, nullptr, TRUE);
}

TWinControlPeer* TWinFormPeer::GraphicAt(POINT APoint) const {
    for (auto It = FPeers.rbegin(); It != FPeers.rend(); ++It)
        if ((*It)->HitTest(APoint)) return *It;
    return nullptr;
}

TWinControlPeer* TWinFormPeer::PeerOf(HWND AChild) const {
    if (AChild == nullptr || GetParent(AChild) != FWindow) return nullptr;
    for (TWinControlPeer* Peer : FPeers)
        if (Peer->Window() == AChild) return Peer;
    return nullptr;
}

void TWinFormPeer::SetHover(TWinControlPeer* APeer) {
    if (APeer == FHover) return;
    TWinControlPeer* Left = FHover;
    FHover = APeer;
    // A handler may free controls; look each one up again before using it.
    if (Left != nullptr) {
        TControl* Control = &Left->Control();
        Dispatch([Control] { Control->MouseLeave(); });
    }
    if (FHover != nullptr && FHover == APeer) {
        TControl* Control = &APeer->Control();
        Dispatch([Control] { Control->MouseEnter(); });
    }
}

void TWinFormPeer::MouseMove(POINT APoint) {
    if (!FTrackingLeave) {
        TRACKMOUSEEVENT Track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, FWindow, 0};
        FTrackingLeave = TrackMouseEvent(&Track) != FALSE;
    }
    SetHover(GraphicAt(APoint));
}

void TWinFormPeer::RestoreFocus() {
    HWND Target = nullptr;
    if (FLastFocus != nullptr && IsChild(FWindow, FLastFocus) && IsWindowEnabled(FLastFocus)) Target = FLastFocus;
    if (Target == nullptr && FForm.ActiveControl() != nullptr && FForm.ActiveControl()->Peer() != nullptr)
        Target = static_cast<HWND>(FForm.ActiveControl()->Peer()->NativeHandle());
    if (Target == nullptr || !IsWindowEnabled(Target)) Target = GetNextDlgTabItem(FWindow, nullptr, FALSE);
    if (Target != nullptr) ::SetFocus(Target);
}

void TWinFormPeer::Paint() {
    PAINTSTRUCT Paint;
    HDC Screen = BeginPaint(FWindow, &Paint);
    RECT Client;
    GetClientRect(FWindow, &Client);
    const int Width = std::max<LONG>(1, Client.right), Height = std::max<LONG>(1, Client.bottom);
    // Drawn off screen and copied at once, so that a label over a shape
    // never flickers while it changes colour.
    HDC DC = CreateCompatibleDC(Screen);
    HBITMAP Bitmap = CreateCompatibleBitmap(Screen, Width, Height);
    HGDIOBJ OldBitmap = SelectObject(DC, Bitmap);
    FillRect(DC, &Client, FBackground.Get(FForm.Color()));
    for (TWinControlPeer* Peer : FPeers) {
        RECT Common;
        if (IntersectRect(&Common, &Peer->PaintBounds(), &Paint.rcPaint)) Peer->Paint(DC);
    }
    BitBlt(Screen, Paint.rcPaint.left, Paint.rcPaint.top, Paint.rcPaint.right - Paint.rcPaint.left,
           Paint.rcPaint.bottom - Paint.rcPaint.top, DC, Paint.rcPaint.left, Paint.rcPaint.top, SRCCOPY);
    SelectObject(DC, OldBitmap);
    DeleteObject(Bitmap);
    DeleteDC(DC);
    EndPaint(FWindow, &Paint);
}

LRESULT CALLBACK TWinFormPeer::WindowProc(HWND AWindow, UINT AMessage, WPARAM AWParam, LPARAM ALParam) {
    if (AMessage == WM_NCCREATE) {
        auto* Create = reinterpret_cast<CREATESTRUCTA*>(ALParam);
        auto* Peer = static_cast<TWinFormPeer*>(Create->lpCreateParams);
        Peer->FWindow = AWindow;
        SetWindowLongPtrA(AWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Peer));
    }
    auto* Peer = reinterpret_cast<TWinFormPeer*>(GetWindowLongPtrA(AWindow, GWLP_USERDATA));
    if (Peer == nullptr) return DefWindowProcA(AWindow, AMessage, AWParam, ALParam);
    return Peer->Handle(AMessage, AWParam, ALParam);
}

LRESULT TWinFormPeer::Handle(UINT AMessage, WPARAM AWParam, LPARAM ALParam) {
    switch (AMessage) {
    case WM_ERASEBKGND:
        // WM_PAINT fills the background itself.
        return 1;
    case WM_PAINT:
        Paint();
        return 0;
    case WM_CLOSE: {
        // The form decides; closing the main form ends the application.
        TForm* Form = &FForm;
        Dispatch([Form] { Form->Close(); });
        return 0;
    }
    case WM_COMMAND: {
        HWND Child = reinterpret_cast<HWND>(ALParam);
        if (TWinControlPeer* Peer = PeerOf(Child)) {
            Peer->Command(HIWORD(AWParam));
            return 0;
        }
        // Enter, as the dialog manager reports it: presses the focused
        // button. Escape (IDCANCEL) does nothing.
        if (Child == nullptr && LOWORD(AWParam) == IDOK) {
            TWinControlPeer* Focused = PeerOf(GetFocus());
            if (Focused != nullptr && Focused->Control().Kind() == TControlKind::Button)
                SendMessageA(Focused->Window(), BM_CLICK, 0, 0);
            return 0;
        }
        break;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        if (TWinControlPeer* Peer = PeerOf(reinterpret_cast<HWND>(ALParam)))
            return reinterpret_cast<LRESULT>(Peer->ControlColor(reinterpret_cast<HDC>(AWParam)));
        break;
    case WM_SETCURSOR: {
        HWND Under = reinterpret_cast<HWND>(AWParam);
        if (LOWORD(ALParam) != HTCLIENT) break;
        const TControl* Control = nullptr;
        if (Under == FWindow) {
            POINT Point;
            GetCursorPos(&Point);
            ScreenToClient(FWindow, &Point);
            if (TWinControlPeer* Peer = GraphicAt(Point)) Control = &Peer->Control();
        } else if (TWinControlPeer* Peer = PeerOf(Under)) {
            Control = &Peer->Control();
        }
        if (Control != nullptr) {
            if (HCURSOR Cursor = CursorHandle(Control->Cursor())) {
                SetCursor(Cursor);
                return TRUE;
            }
        }
        if (Under == FWindow) {
            SetCursor(LoadCursor(nullptr, IDC_ARROW));
            return TRUE;
        }
        break;
    }
    case WM_MOUSEMOVE:
        MouseMove(POINT{static_cast<short>(LOWORD(ALParam)), static_cast<short>(HIWORD(ALParam))});
        return 0;
    case WM_MOUSELEAVE:
        FTrackingLeave = false;
        SetHover(nullptr);
        return 0;
    case WM_LBUTTONDOWN: {
        const POINT Point{static_cast<short>(LOWORD(ALParam)), static_cast<short>(HIWORD(ALParam))};
        TWinControlPeer* Peer = GraphicAt(Point);
        if (Peer != nullptr && Peer->Control().Enabled()) {
            FPressed = Peer;
            SetCapture(FWindow);
        }
        return 0;
    }
    case WM_LBUTTONUP: {
        const POINT Point{static_cast<short>(LOWORD(ALParam)), static_cast<short>(HIWORD(ALParam))};
        TWinControlPeer* Pressed = FPressed;
        FPressed = nullptr;
        if (GetCapture() == FWindow) ReleaseCapture();
        // A click is a press and a release on the same control.
        if (Pressed != nullptr && Pressed->HitTest(Point) && Pressed->Control().Enabled()) {
            TControl* Control = &Pressed->Control();
            Dispatch([Control] { Control->Click(); });
        }
        return 0;
    }
    case WM_CAPTURECHANGED:
        if (reinterpret_cast<HWND>(ALParam) != FWindow) FPressed = nullptr;
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(AWParam) == WA_INACTIVE) {
            HWND Focus = GetFocus();
            if (Focus != nullptr && IsChild(FWindow, Focus)) FLastFocus = Focus;
        } else if (HIWORD(AWParam) == 0) {
            // Not minimized: give the focus back to the control that had it,
            // not to the form.
            RestoreFocus();
        }
        return 0;
    case WM_SETFOCUS:
        RestoreFocus();
        return 0;
    case WM_SYSCOLORCHANGE:
        InvalidateRect(FWindow, nullptr, TRUE);
        break;
    default:
        break;
    }
    return DefWindowProcA(FWindow, AMessage, AWParam, ALParam);
}

// ---- The backend ----

class TWin32Toolkit : public TToolkitBackend {
public:
    TWin32Toolkit() {
        HINSTANCE Instance = GetModuleHandleA(nullptr);
        WNDCLASSEXA Form{};
        Form.cbSize = sizeof Form;
        Form.lpfnWndProc = &TWinFormPeer::WindowProc;
        Form.hInstance = Instance;
        // The program's own icon for the title bar, the taskbar and Alt+Tab,
        // in the sizes the system asks for; the generic one when the program
        // carries none.
        Form.hIcon = static_cast<HICON>(LoadImageA(Instance, MAKEINTRESOURCEA(APP_ICON_RESOURCE), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
        Form.hIconSm = static_cast<HICON>(LoadImageA(Instance, MAKEINTRESOURCEA(APP_ICON_RESOURCE), IMAGE_ICON,
                                                     GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
        if (Form.hIcon == nullptr) Form.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
        Form.hCursor = LoadCursor(nullptr, IDC_ARROW);
        Form.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
        Form.lpszClassName = FormClassName;
        FFormClass = RegisterClassExA(&Form);

        WNDCLASSEXA Wake{};
        Wake.cbSize = sizeof Wake;
        Wake.lpfnWndProc = &TWin32Toolkit::WakeProc;
        Wake.hInstance = Instance;
        Wake.lpszClassName = WakeClassName;
        FWakeClass = RegisterClassExA(&Wake);

        if (FFormClass == 0 || FWakeClass == 0) return;
        // Without a display (wine started with none) only message-only
        // windows can be made: try a real one, never shown.
        HWND Trial = CreateWindowExA(0, WakeClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, Instance, nullptr);
        if (Trial == nullptr) return;
        DestroyWindow(Trial);
        // A message-only window: posted to from any thread, and its
        // messages are handled by whichever loop runs, a message box's too.
        FWakeWindow = CreateWindowExA(0, WakeClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Instance, this);
    }

    ~TWin32Toolkit() override {
        if (FWakeWindow != nullptr) DestroyWindow(FWakeWindow);
        HINSTANCE Instance = GetModuleHandleA(nullptr);
        if (FWakeClass != 0) UnregisterClassA(WakeClassName, Instance);
        if (FFormClass != 0) UnregisterClassA(FormClassName, Instance);
    }

    // False when this process cannot show windows.
    bool Usable() const { return FWakeWindow != nullptr; }

    std::unique_ptr<TControlPeer> CreateFormPeer(TForm& AForm) override {
        return std::make_unique<TWinFormPeer>(AForm, FFormClass);
    }

    std::unique_ptr<TControlPeer> CreateControlPeer(TControl& AControl, TControlPeer& AFormPeer) override {
        return std::make_unique<TWinControlPeer>(AControl, dynamic_cast<TWinFormPeer&>(AFormPeer));
    }

    void ShowForm(TForm& AForm) override {
        auto* Peer = dynamic_cast<TWinFormPeer*>(AForm.Peer());
        if (Peer == nullptr) return;
        HWND Window = Peer->Window();
        RECT Frame;
        GetWindowRect(Window, &Frame);
        const int Width = Frame.right - Frame.left, Height = Frame.bottom - Frame.top;
        int Left = Frame.left, Top = Frame.top;
        switch (AForm.Position()) {
        case poDesigned:
            Left = AForm.Left();
            Top = AForm.Top();
            break;
        case poScreenCenter:
        case poMainFormCenter:
        case poOwnerFormCenter:
            Left = (GetSystemMetrics(SM_CXSCREEN) - Width) / 2;
            Top = (GetSystemMetrics(SM_CYSCREEN) - Height) / 2;
            break;
        case poDesktopCenter:
            Left = GetSystemMetrics(SM_XVIRTUALSCREEN) + (GetSystemMetrics(SM_CXVIRTUALSCREEN) - Width) / 2;
            Top = GetSystemMetrics(SM_YVIRTUALSCREEN) + (GetSystemMetrics(SM_CYVIRTUALSCREEN) - Height) / 2;
            break;
        default:
            break;
        }
        SetWindowPos(Window, nullptr, Left, Top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        GetWindowRect(Window, &Frame);
        AForm.SetPlacement(Frame.left, Frame.top);
        ShowWindow(Window, SW_SHOW);
        UpdateWindow(Window);
    }

    void HideForm(TForm& AForm) override {
        if (auto* Peer = dynamic_cast<TWinFormPeer*>(AForm.Peer())) ShowWindow(Peer->Window(), SW_HIDE);
    }

    void Run(TApplication& AApplication) override {
        MSG Message;
        while (!AApplication.Terminated()) {
            const BOOL Got = GetMessageA(&Message, nullptr, 0, 0);
            if (Got == 0) {
                // WM_QUIT: the system or another program asks the thread
                // to end.
                AApplication.Terminate();
                break;
            }
            if (Got == -1) break;
            // Tab, Enter and the arrow keys move between a form's controls.
            HWND Root = Message.hwnd != nullptr ? GetAncestor(Message.hwnd, GA_ROOT) : nullptr;
            if (Root != nullptr && GetClassLongPtrA(Root, GCW_ATOM) == FFormClass &&
                IsDialogMessageA(Root, &Message))
                continue;
            TranslateMessage(&Message);
            DispatchMessageA(&Message);
        }
    }

    void Wake() override {
        // One wake message in the queue is enough; the flag is cleared
        // before the queue is looked at, so no call is missed.
        if (FWakePending.exchange(true)) return;
        if (FWakeWindow == nullptr || !PostMessageA(FWakeWindow, WM_VADRO_WAKE, 0, 0)) FWakePending = false;
    }

    void MessageBox(const std::string& ATitle, const std::string& AText) override {
        HWND Owner = nullptr;
        if (Application != nullptr && Application->MainForm() != nullptr && Application->MainForm()->Visible())
            Owner = static_cast<HWND>(Application->MainForm()->Handle());
        // Without a window to own it, the box still blocks the whole program.
        MessageBoxA(Owner, AText.c_str(), ATitle.c_str(), MB_OK | MB_ICONSTOP | (Owner ? 0 : MB_TASKMODAL));
    }

private:
    static LRESULT CALLBACK WakeProc(HWND AWindow, UINT AMessage, WPARAM AWParam, LPARAM ALParam) {
        if (AMessage == WM_NCCREATE) {
            auto* Create = reinterpret_cast<CREATESTRUCTA*>(ALParam);
            SetWindowLongPtrA(AWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Create->lpCreateParams));
        }
        if (AMessage == WM_VADRO_WAKE) {
            auto* Self = reinterpret_cast<TWin32Toolkit*>(GetWindowLongPtrA(AWindow, GWLP_USERDATA));
            if (Self != nullptr) Self->FWakePending = false;
            if (Application != nullptr) Application->ProcessQueuedCalls();
            return 0;
        }
        return DefWindowProcA(AWindow, AMessage, AWParam, ALParam);
    }

    ATOM FFormClass = 0;
    ATOM FWakeClass = 0;
    HWND FWakeWindow = nullptr;
    std::atomic<bool> FWakePending{false};
};

}  // namespace

std::unique_ptr<TToolkitBackend> CreateWindowBackend() {
    auto Backend = std::make_unique<TWin32Toolkit>();
    if (!Backend->Usable()) return nullptr;
    return Backend;
}
