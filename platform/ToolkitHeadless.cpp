/*
 * Plays the part of a window system in memory: each peer copies its control's state into a view,
 * and simulated user actions are checked against that view before they reach the control. Peers
 * enter themselves in the toolkit's map and leave it when destroyed, so a lookup finds only living
 * ones. Run sleeps until Wake sets a flag under a lock; that flag is the only state the lock
 * guards.
 */
#include "platform/ToolkitHeadless.h"

class THeadlessToolkit::TPeer : public TControlPeer {
public:
    TPeer(THeadlessToolkit& AOwner, const TComponent& AComponent, const TControl* AControl)
        : FOwner(AOwner), FComponent(AComponent), FControl(AControl) {
        // The peer keeps a reference to the toolkit and uses it again when destroyed, so the
        // toolkit must outlive its peers.
        FOwner.FPeers[&FComponent] = this;
        Changed();
    }
    ~TPeer() override { FOwner.FPeers.erase(&FComponent); }

    void Changed() override {
        // A form's peer has no control, and its view keeps the defaults.
        if (FControl == nullptr) return;
        View.Text = FControl->GetText();
        View.Enabled = FControl->Enabled();
        View.Visible = FControl->Visible();
        View.FontColor = FControl->Font()->Color();
        View.FontStyle = FControl->Font()->Style();
        View.Cursor = FControl->Cursor();
    }

    THeadlessView View;

private:
    THeadlessToolkit& FOwner;
    const TComponent& FComponent;
    const TControl* FControl;
};

THeadlessToolkit::THeadlessToolkit() = default;
THeadlessToolkit::~THeadlessToolkit() = default;

std::unique_ptr<TControlPeer> THeadlessToolkit::CreateFormPeer(TForm& AForm) {
    return std::make_unique<TPeer>(*this, AForm, nullptr);
}

std::unique_ptr<TControlPeer> THeadlessToolkit::CreateControlPeer(TControl& AControl, TControlPeer&) {
    return std::make_unique<TPeer>(*this, AControl, &AControl);
}

void THeadlessToolkit::ShowForm(TForm& AForm) { FShownForms[&AForm] = true; }

void THeadlessToolkit::HideForm(TForm& AForm) { FShownForms.erase(&AForm); }

bool THeadlessToolkit::IsShown(const TForm& AForm) const { return FShownForms.count(&AForm) != 0; }

void THeadlessToolkit::Run(TApplication& AApplication) {
    for (;;) {
        {
            std::unique_lock<std::mutex> Lock(FWakeLock);
            // The flag makes a Wake that came before the wait count, and sends spurious wake-ups
            // back to sleep.
            FWakeSignal.wait(Lock, [this] { return FWoken; });
            // Cleared before the queue is run, so a Wake during the calls leads to another round.
            FWoken = false;
        }
        AApplication.ProcessQueuedCalls();
        // Tested after the calls, so work queued before the end still runs; even a terminated
        // application needs one Wake to get here.
        if (AApplication.Terminated()) return;
    }
}

void THeadlessToolkit::Wake() {
    {
        std::lock_guard<std::mutex> Lock(FWakeLock);
        FWoken = true;
    }
    FWakeSignal.notify_one();
}

void THeadlessToolkit::MessageBox(const std::string& ATitle, const std::string& AText) {
    FMessages.push_back({ATitle, AText});
    if (MessageSink) MessageSink(FMessages.back());
}

THeadlessView THeadlessToolkit::Shown(const TControl& AControl) const {
    auto It = FPeers.find(&AControl);
    if (It == FPeers.end()) throw Exception("Control " + AControl.Name() + " has no window");
    return It->second->View;
}

bool THeadlessToolkit::Reachable(const TControl& AControl) const {
    auto It = FPeers.find(&AControl);
    if (It == FPeers.end() || AControl.Parent() == nullptr || !IsShown(*AControl.Parent())) return false;
    // Judges by what the peer last showed, not by the control's present state.
    return It->second->View.Enabled && It->second->View.Visible;
}

bool THeadlessToolkit::Dispatch(const std::function<void()>& AAction) {
    if (Application == nullptr) return false;
    Application->HandleEvent(AAction);
    return true;
}

bool THeadlessToolkit::Click(TControl& AControl) {
    if (!Reachable(AControl)) return false;
    // Pressing a windowed control focuses it, as a mouse click does.
    if (AControl.IsWindowed()) AControl.FocusReceived();
    return Dispatch([&AControl] { AControl.Click(); });
}

bool THeadlessToolkit::Type(TEdit& AEdit, const std::string& AText) {
    if (!Reachable(AEdit)) return false;
    AEdit.FocusReceived();
    // The text is read anew for each character, so changes made by a handler are kept. Typing "ab"
    // after "x" reports "xa", then "xab".
    for (char Ch : AText) Dispatch([&AEdit, Ch] { AEdit.UserEdited(AEdit.Text() + Ch); });
    return true;
}

bool THeadlessToolkit::ClearText(TEdit& AEdit) {
    if (!Reachable(AEdit)) return false;
    AEdit.FocusReceived();
    return Dispatch([&AEdit] { AEdit.UserEdited(""); });
}

bool THeadlessToolkit::MouseEnter(TControl& AControl) {
    if (!Reachable(AControl)) return false;
    return Dispatch([&AControl] { AControl.MouseEnter(); });
}

bool THeadlessToolkit::MouseLeave(TControl& AControl) {
    if (!Reachable(AControl)) return false;
    return Dispatch([&AControl] { AControl.MouseLeave(); });
}

bool THeadlessToolkit::CloseWindow(TForm& AForm) {
    if (!IsShown(AForm)) return false;
    return Dispatch([&AForm] { AForm.Close(); });
}
