// The toolkit backend on FLTK 1.3 (X11). Each control gets one FLTK widget
// that shows the control's state; user actions come back to the control
// through TApplication::HandleEvent. Main thread only, except Wake.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/AppIcon.h"
#include "platform/ToolkitWindow.h"

namespace {

// A system colour without a case of its own comes out as the foreground colour. The names returned
// here are entries of FLTK's palette, looked up when something is drawn, while other colours
// become fixed RGB values.
Fl_Color FlColor(TColor AColor) {
    if (IsSystemColor(AColor)) {
        switch (AColor) {
        case clBtnFace:
            return FL_BACKGROUND_COLOR;
        case clWindow:
            return FL_BACKGROUND2_COLOR;
        case clGrayText:
            return FL_INACTIVE_COLOR;
        case clBtnShadow:
            return FL_DARK3;
        case clBtnHighlight:
            return FL_LIGHT3;
        default:
            return FL_FOREGROUND_COLOR;
        }
    }
    return fl_rgb_color(static_cast<uchar>(RedOf(AColor)), static_cast<uchar>(GreenOf(AColor)),
                        static_cast<uchar>(BlueOf(AColor)));
}

std::string LowerCase(std::string AText) {
    // The parameter is unsigned char because tolower is undefined for negative values, which plain
    // char can give for bytes above 127.
    std::transform(AText.begin(), AText.end(), AText.begin(), [](unsigned char C) { return std::tolower(C); });
    return AText;
}

// Every font name maps to one of FLTK's three families; the old bitmap sans
// serif of the stored forms looks closest to Helvetica.
Fl_Font FlFont(const TFont& AFont) {
    const std::string Name = LowerCase(AFont.Name());
    Fl_Font Base = FL_HELVETICA;
    // The order of the tests decides names that match more than one. "MS Serif" becomes Times,
    // while "MS Sans Serif" holds both "serif" and "sans", fails the Times test and stays
    // Helvetica.
    if (Name.find("courier") != std::string::npos || Name.find("mono") != std::string::npos)
        Base = FL_COURIER;
    else if (Name.find("times") != std::string::npos || Name.find("roman") != std::string::npos ||
             (Name.find("serif") != std::string::npos && Name.find("sans") == std::string::npos))
        Base = FL_TIMES;
    // FLTK numbers the four faces of a family in a row: plain, bold, italic, bold italic. Adding
    // therefore picks the face: Courier is 4, so bold italic Courier is 4 + 1 + 2 = 7.
    if (AFont.Style() & fsBold) Base += FL_BOLD;
    if (AFont.Style() & fsItalic) Base += FL_ITALIC;
    return Base;
}

Fl_Fontsize FlFontSize(const TFont& AFont) {
    int Size = AFont.PixelHeight();
    // That old sans serif is narrow: Helvetica one pixel smaller takes about
    // the room that the window was laid out for.
    if (LowerCase(AFont.Name()) == "ms sans serif") --Size;
    // FLTK needs a positive size. A height of 13 in the old sans serif gives 12, and a height of 1
    // would give 0 but is held at 1.
    return static_cast<Fl_Fontsize>(std::max(1, Size));
}

Fl_Cursor FlCursor(TCursor ACursor) {
    switch (ACursor) {
    case crHandPoint:
        return FL_CURSOR_HAND;
    case crIBeam:
        return FL_CURSOR_INSERT;
    default:
        return FL_CURSOR_DEFAULT;
    }
}

// Clicks, hovers, typed text and close requests of the widgets below pass through here, while
// focus reports call the control directly. Without an application object the action is dropped.
void Dispatch(const std::function<void()>& AAction) {
    if (Application != nullptr) Application->HandleEvent(AAction);
}

// Mouse enter and leave, the control's cursor, and a click on release
// inside, for widgets that FLTK gives no behaviour of their own.
template <class TBase>
class TPointerWidget : public TBase {
public:
    TPointerWidget(TControl& AControl, int AX, int AY, int AW, int AH)
        : TBase(AX, AY, AW, AH), FControl(AControl) {}

    // The return value steers FLTK: 1 for FL_ENTER makes this the widget under the mouse, which
    // later gets FL_LEAVE, and 1 for FL_PUSH makes it the one that gets the matching FL_RELEASE.
    int handle(int AEvent) override {
        switch (AEvent) {
        case FL_ENTER:
            // FLTK keeps the cursor per window, not per widget, so entering sets it and leaving
            // must put the default back. The this-> is needed because the base class is a template
            // parameter.
            if (Fl_Window* Window = this->window()) Window->cursor(FlCursor(FControl.Cursor()));
            Dispatch([this] { FControl.MouseEnter(); });
            return 1;
        case FL_LEAVE:
            if (Fl_Window* Window = this->window()) Window->cursor(FL_CURSOR_DEFAULT);
            Dispatch([this] { FControl.MouseLeave(); });
            return 1;
        case FL_MOVE:
            return 1;
        case FL_PUSH:
            // A disabled control refuses the press, so FLTK may offer it to another widget.
            return FControl.Enabled() ? 1 : 0;
        case FL_RELEASE:
            // The release comes to the pressed widget even when the mouse has moved away, so the
            // position is tested: dragging off before letting go cancels the click. Enabled is
            // asked again because it may have changed since the press.
            if (FControl.Enabled() && Fl::event_inside(this)) Dispatch([this] { FControl.Click(); });
            return 1;
        default:
            return TBase::handle(AEvent);
        }
    }

protected:
    // Not owned. Events and drawing read the control directly, so it must outlive the widget.
    TControl& FControl;
};

// Reads caption, font and colours from the control at each draw and keeps no copy, so a change
// needs only a repaint. The casts to TCustomLabel hold because TFlControlPeer makes this widget
// for the Label kind alone.
class TFlLabel : public TPointerWidget<Fl_Box> {
public:
    using TPointerWidget::TPointerWidget;

    void draw() override {
        auto& Label = static_cast<TCustomLabel&>(FControl);
        if (!Label.Transparent()) {
            fl_color(FlColor(Label.Color()));
            fl_rectf(x(), y(), w(), h());
        }
        const TFont& Font = *Label.Font();
        fl_font(FlFont(Font), FlFontSize(Font));
        fl_color(Label.Enabled() ? FlColor(Font.Color()) : FL_INACTIVE_COLOR);
        // FL_ALIGN_CENTER is zero, so text is centred across the width simply when neither the
        // left nor the right flag is added.
        Fl_Align Align = FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_CLIP;
        if (Label.Alignment() == taCenter)
            Align |= FL_ALIGN_CENTER;
        else if (Label.Alignment() == taRightJustify)
            Align |= FL_ALIGN_RIGHT;
        else
            Align |= FL_ALIGN_LEFT;
        const std::string& Caption = Label.Caption();
        // The last argument turns off FLTK's symbol codes, so an @ in a caption is drawn as a
        // plain character.
        fl_draw(Caption.c_str(), x(), y(), w(), h(), Align, nullptr, 0);
        if ((Font.Style() & fsUnderline) != 0 && !Caption.empty()) {
            // FLTK has no underlined fonts; draw the line under the text.
            int Width = std::min(static_cast<int>(fl_width(Caption.c_str())), w());
            // The line must start where the aligned text starts. With a box 100 wide and text 60
            // wide, that is 20 pixels in when centred and 40 when right-aligned.
            int Left = x();
            if (Label.Alignment() == taCenter)
                Left += (w() - Width) / 2;
            else if (Label.Alignment() == taRightJustify)
                Left += w() - Width;
            // The text sits at the top of the box, so height less descent gives its baseline, and
            // the line goes one pixel below. A height of 16 and a descent of 4 put it at y() + 13.
            int Base = y() + fl_height() - fl_descent() + 1;
            // fl_line is not clipped to the label as the text is, so a line that would fall below
            // the box is left out. Both end points are drawn, hence the - 1.
            if (Base < y() + h()) fl_line(Left, Base, Left + Width - 1, Base);
        }
    }
};

class TFlShape : public Fl_Widget {
public:
    TFlShape(TShape& AShape, int AX, int AY, int AW, int AH) : Fl_Widget(AX, AY, AW, AH), FShape(AShape) {}

    void draw() override {
        // A negative pen width counts as no outline.
        int Pen = std::max(0, FShape.PenWidth());
        fl_color(FlColor(FShape.BrushColor()));
        fl_rectf(x(), y(), w(), h());
        if (Pen == 0) return;
        fl_color(FlColor(FShape.PenColor()));
        // A wide outline is made of one-pixel frames, each one pixel further in, so it never
        // leaves the bounds. The size tests stop it at the middle: a 5 by 5 shape with a pen of 10
        // gets frames of 5, 3 and 1 pixels.
        for (int I = 0; I < Pen && 2 * I < w() && 2 * I < h(); ++I) fl_rect(x() + I, y() + I, w() - 2 * I, h() - 2 * I);
    }

private:
    TShape& FShape;
};

class TFlButton : public Fl_Button {
public:
    TFlButton(TControl& AControl, int AX, int AY, int AW, int AH) : Fl_Button(AX, AY, AW, AH), FControl(AControl) {
        // FLTK takes a plain function pointer, so the lambda captures nothing and the control
        // travels as the callback's data. Fl_Button decides what a click is, from the mouse or the
        // keyboard.
        callback([](Fl_Widget*, void* AData) {
            auto* Control = static_cast<TControl*>(AData);
            Dispatch([Control] { Control->Click(); });
        }, &FControl);
    }
    int handle(int AEvent) override {
        int Result = Fl_Button::handle(AEvent);
        // The base class answers first: a nonzero result to FL_FOCUS means that the button took
        // the focus, and only then is the control told.
        if (AEvent == FL_FOCUS && Result) FControl.FocusReceived();
        return Result;
    }

private:
    TControl& FControl;
};

class TFlInput : public Fl_Input {
public:
    TFlInput(TEdit& AEdit, int AX, int AY, int AW, int AH) : Fl_Input(AX, AY, AW, AH), FEdit(AEdit) {
        // Asks for a callback at each change of the text; the default would wait until the input
        // is left.
        when(FL_WHEN_CHANGED);
        callback([](Fl_Widget* AWidget, void* AData) {
            auto* Edit = static_cast<TEdit*>(AData);
            // The text is copied before the handler runs, because the handler may set the
            // control's text and so replace the buffer that value() points into. Setting the value
            // from code does not run this callback, so Changed causes no echo.
            std::string Text = static_cast<Fl_Input*>(AWidget)->value();
            Dispatch([Edit, Text] { Edit->UserEdited(Text); });
        }, &FEdit);
    }
    int handle(int AEvent) override {
        int Result = Fl_Input::handle(AEvent);
        if (AEvent == FL_FOCUS && Result) FEdit.FocusReceived();
        return Result;
    }

private:
    TEdit& FEdit;
};

class TFlWindow : public Fl_Double_Window {
public:
    TFlWindow(TForm& AForm, int AW, int AH) : Fl_Double_Window(AW, AH), FForm(AForm) {
        // Replaces FLTK's default callback, which would hide the window at once. Here the window
        // stays until the form's Close acts on it.
        callback([](Fl_Widget*, void* AData) {
            // FLTK closes a window on Escape; a form closes only on request.
            if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
            auto* Form = static_cast<TForm*>(AData);
            Dispatch([Form] { Form->Close(); });
        }, &FForm);
    }

private:
    TForm& FForm;
};

class TFlFormPeer : public TControlPeer {
public:
    explicit TFlFormPeer(TForm& AForm) : FForm(AForm) {
        // Sizes are held to at least one pixel here and in Changed, so an empty form still gets a
        // window with a usable size.
        FWindow = new TFlWindow(AForm, std::max(1, AForm.ClientWidth()), std::max(1, AForm.ClientHeight()));
        // A new window becomes FLTK's current group and would adopt every widget made after it.
        // Ending that leaves TFlControlPeer to add its widget itself.
        FWindow->end();
        Changed();
    }
    ~TFlFormPeer() override {
        FWindow->hide();
        // Controls' widgets belong to their own peers, whoever goes first.
        while (FWindow->children() > 0) FWindow->remove(FWindow->children() - 1);
        // Deleting a group deletes the children it still has, and the control peers would then
        // delete them a second time; the list must be empty by now.
        delete FWindow;
    }

    void Changed() override {
        // FLTK gets its own copy, so the label does not depend on how long the form's string
        // lives.
        FWindow->copy_label(FForm.Caption().c_str());
        FWindow->color(FlColor(FForm.Color()));
        int Width = std::max(1, FForm.ClientWidth());
        int Height = std::max(1, FForm.ClientHeight());
        FWindow->size(Width, Height);
        if (FForm.BorderStyle() == bsSizeable || FForm.BorderStyle() == bsSizeToolWin) {
            // A minimum of one pixel with no maximum given leaves the user free to resize the
            // window.
            FWindow->size_range(1, 1);
        } else {
            // Equal limits make a fixed window; window managers then offer no
            // maximize button.
            FWindow->size_range(Width, Height, Width, Height);
        }
        if (FForm.BorderStyle() == bsNone) FWindow->border(0);
        FWindow->redraw();
    }
    // The X window exists only once the form has been shown, so callers get null before that. The
    // value is an X id carried in a pointer, not an address to follow.
    void* NativeHandle() const override {
        return FWindow->shown() ? reinterpret_cast<void*>(fl_xid(FWindow)) : nullptr;
    }

    Fl_Window* Window() const { return FWindow; }

private:
    TForm& FForm;
    TFlWindow* FWindow;
};

class TFlControlPeer : public TControlPeer {
public:
    TFlControlPeer(TControl& AControl, TFlFormPeer& AFormPeer) : FControl(AControl) {
        const int X = AControl.Left(), Y = AControl.Top(), W = std::max(1, AControl.Width()),
                  H = std::max(1, AControl.Height());
        // The kind decides both the widget made here and the casts here and in Changed, so it must
        // match the control's real class.
        switch (AControl.Kind()) {
        case TControlKind::Label:
            FWidget = new TFlLabel(AControl, X, Y, W, H);
            break;
        case TControlKind::Edit:
            FWidget = new TFlInput(static_cast<TEdit&>(AControl), X, Y, W, H);
            break;
        case TControlKind::Button:
            FWidget = new TFlButton(AControl, X, Y, W, H);
            break;
        case TControlKind::Bevel:
            FWidget = new Fl_Box(X, Y, W, H);
            break;
        case TControlKind::Shape:
            FWidget = new TFlShape(static_cast<TShape&>(AControl), X, Y, W, H);
            break;
        }
        // Keeps labels, bevels and shapes out of keyboard navigation; take_focus fails on them as
        // well.
        if (!AControl.IsWindowed()) FWidget->visible_focus(0);
        // Added before Changed runs, so that RepaintUnder finds a window. Later widgets are drawn
        // over earlier ones.
        AFormPeer.Window()->add(FWidget);
        Changed();
    }
    // FLTK takes a deleted widget out of its parent, so a control may go before its form.
    ~TFlControlPeer() override { delete FWidget; }

    void Changed() override {
        const TFont& Font = *FControl.Font();
        int Left = FControl.Left(), Width = std::max(1, FControl.Width());
        if (FControl.Kind() == TControlKind::Label) {
            // Our fonts are wider than the ones the window was laid out with:
            // a label grows to show its whole caption, away from its
            // alignment side, instead of cutting it.
            auto& Label = static_cast<TCustomLabel&>(FControl);
            // fl_measure reads the width as a wrapping limit, and zero means no wrapping. The font
            // has to be selected first, and must be the one that draw uses, or the measured width
            // would not fit the drawn text.
            int TextWidth = 0, TextHeight = 0;
            fl_font(FlFont(Font), FlFontSize(Font));
            fl_measure(Label.Caption().c_str(), TextWidth, TextHeight, 0);
            // One spare pixel is kept beside the text. A label 50 wide with text of 59 becomes 60
            // wide: its left edge moves 10 when right-aligned, 5 when centred and not at all when
            // left-aligned.
            if (TextWidth + 1 > Width) {
                if (Label.Alignment() == taRightJustify)
                    Left -= TextWidth + 1 - Width;
                else if (Label.Alignment() == taCenter)
                    Left -= (TextWidth + 1 - Width) / 2;
                Width = TextWidth + 1;
            }
        }
        RepaintUnder();
        FWidget->resize(Left, FControl.Top(), Width, std::max(1, FControl.Height()));
        switch (FControl.Kind()) {
        case TControlKind::Edit: {
            auto* Input = static_cast<Fl_Input*>(FWidget);
            // Setting the value moves the caret; leave a typed text alone.
            if (FControl.GetText() != Input->value()) Input->value(FControl.GetText().c_str());
            Input->textfont(FlFont(Font));
            Input->textsize(FlFontSize(Font));
            Input->textcolor(FlColor(Font.Color()));
            Input->color(FlColor(FControl.Color()));
            break;
        }
        case TControlKind::Button:
            FWidget->copy_label(FControl.GetText().c_str());
            FWidget->labelfont(FlFont(Font));
            FWidget->labelsize(FlFontSize(Font));
            FWidget->labelcolor(FlColor(Font.Color()));
            break;
        case TControlKind::Bevel: {
            auto& Bevel = static_cast<TBevel&>(FControl);
            // Frame types draw only the edge, so whatever lies inside the bevel stays visible.
            FWidget->box(Bevel.Style() == bsLowered ? FL_THIN_DOWN_FRAME : FL_THIN_UP_FRAME);
            break;
        }
        case TControlKind::Label:
        case TControlKind::Shape:
            break;
        }
        if (FControl.Enabled())
            FWidget->activate();
        else
            FWidget->deactivate();
        if (FControl.Visible())
            FWidget->show();
        else
            FWidget->hide();
        if (FControl.ShowHint() && !FControl.Hint().empty())
            FWidget->copy_tooltip(FControl.Hint().c_str());
        else
            FWidget->copy_tooltip(nullptr);
        FWidget->redraw();
        // The first call marked the old bounds; this one marks the new ones after the resize.
        RepaintUnder();
    }

    // If the widget accepts, FLTK sends it FL_FOCUS, and its handle then calls FocusReceived, just
    // as for a mouse click.
    void SetFocus() override { FWidget->take_focus(); }

    // Labels may be transparent: what lies under them is painted again too
    // (before a move, the place it leaves).
    void RepaintUnder() {
        Fl_Window* Window = FWidget->window();
        // The window is null once the form's peer has removed the widget, so a control that
        // outlives its form's peer can still change.
        if (Window != nullptr && FControl.Kind() == TControlKind::Label)
            Window->damage(FL_DAMAGE_ALL, FWidget->x(), FWidget->y(), FWidget->w(), FWidget->h());
    }

private:
    TControl& FControl;
    Fl_Widget* FWidget = nullptr;
};

class TFltkToolkit : public TToolkitBackend {
public:
    TFltkToolkit() {
        // Makes Fl::awake usable from other threads; the main thread holds
        // the lock except while it waits for events.
        Fl::lock();
        Fl::scheme("gtk+");
    }

    std::unique_ptr<TControlPeer> CreateFormPeer(TForm& AForm) override {
        return std::make_unique<TFlFormPeer>(AForm);
    }

    std::unique_ptr<TControlPeer> CreateControlPeer(TControl& AControl, TControlPeer& AFormPeer) override {
        // Throws std::bad_cast when the form's peer comes from another backend.
        return std::make_unique<TFlControlPeer>(AControl, dynamic_cast<TFlFormPeer&>(AFormPeer));
    }

    void ShowForm(TForm& AForm) override {
        auto* Peer = dynamic_cast<TFlFormPeer*>(AForm.Peer());
        if (Peer == nullptr) return;
        Fl_Window* Window = Peer->Window();
        if (AForm.Position() == poDesktopCenter || AForm.Position() == poScreenCenter) {
            int X = 0, Y = 0, W = 0, H = 0;
            Fl::screen_work_area(X, Y, W, H, 0);
            // Centres in the first screen's work area, which leaves out panels. In an area of 1920
            // by 1040 at the origin, a 400 by 300 window goes to 760, 370.
            Window->position(X + (W - Window->w()) / 2, Y + (H - Window->h()) / 2);
        } else if (AForm.Position() == poDesigned) {
            Window->position(AForm.Left(), AForm.Top());
        }
        // Tells the form where its window really is, also when neither branch above moved it.
        AForm.SetPlacement(Window->x(), Window->y());
        Window->show();
    }

    void HideForm(TForm& AForm) override {
        if (auto* Peer = dynamic_cast<TFlFormPeer*>(AForm.Peer())) Peer->Window()->hide();
    }

    void Run(TApplication& AApplication) override {
        while (!AApplication.Terminated()) {
            // Sleeps until an event or Wake arrives. Terminated is read only between waits, so
            // ending the loop from another thread takes a Wake too.
            Fl::wait(1e20);
            AApplication.ProcessQueuedCalls();
        }
    }

    // Only the interruption of Fl::wait counts; the message is not read. The cast picks the
    // overload that takes a message rather than a handler.
    void Wake() override { Fl::awake(static_cast<void*>(nullptr)); }

    void MessageBox(const std::string& ATitle, const std::string& AText) override {
        fl_message_title(ATitle.c_str());
        // The text is passed as an argument, so percent signs in it are not taken as format codes.
        // The call returns only when the box is closed.
        fl_alert("%s", AText.c_str());
    }
};

}  // namespace

std::unique_ptr<TToolkitBackend> CreateWindowBackend() {
    // Returns null when no display can be reached, which lets the caller choose another backend.
    Display* Connection = XOpenDisplay(nullptr);
    if (Connection == nullptr) return nullptr;
    // FLTK ends the process when it cannot open a display itself; handing it
    // the connection we opened avoids that.
    fl_open_display(Connection);
    // Every window, message boxes included, carries the program's class and
    // icon, so that docks group them under the desktop entry.
    Fl_Window::default_xclass(AppWindowClass());
    // Images owns the pictures and Icons only points at them. The pointers stay good while Images
    // grows, because each picture is allocated on its own.
    std::vector<std::unique_ptr<Fl_PNG_Image>> Images;
    std::vector<const Fl_RGB_Image*> Icons;
    for (const TAppIconImage& Icon : AppIconImages()) {
        Images.push_back(std::make_unique<Fl_PNG_Image>("vadro icon", Icon.Png, static_cast<int>(Icon.Length)));
        // A picture that cannot be decoded is left out, and the others are still used.
        if (Images.back()->fail() == 0) Icons.push_back(Images.back().get());
    }
    // FLTK keeps copies of the pictures.
    Fl_Window::default_icons(Icons.data(), static_cast<int>(Icons.size()));
    return std::make_unique<TFltkToolkit>();
}
