// The toolkit backend without a display: no window is drawn, but each peer
// keeps what a window would show, message boxes go to a sink, and the
// message loop runs queued calls until the application ends.
//
// It serves the tool when no display can be opened, and tests, which drive
// the window logic through the user actions below as a person would.
// Main thread only, except Wake.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Toolkit.h"

// What a peer last showed of its control.
struct THeadlessView {
    std::string Text;
    bool Enabled = true;
    bool Visible = true;
    TColor FontColor = clWindowText;
    TFontStyles FontStyle = 0;
    TCursor Cursor = crDefault;
};

struct THeadlessMessage {
    std::string Title;
    std::string Text;
};

class THeadlessToolkit : public TToolkitBackend {
public:
    THeadlessToolkit();
    ~THeadlessToolkit() override;

    std::unique_ptr<TControlPeer> CreateFormPeer(TForm& AForm) override;
    std::unique_ptr<TControlPeer> CreateControlPeer(TControl& AControl, TControlPeer& AFormPeer) override;
    void ShowForm(TForm& AForm) override;
    void HideForm(TForm& AForm) override;
    void Run(TApplication& AApplication) override;
    void Wake() override;
    void MessageBox(const std::string& ATitle, const std::string& AText) override;

    // Every message box is also handed here (standard error in the tool).
    std::function<void(const THeadlessMessage&)> MessageSink;
    const std::vector<THeadlessMessage>& Messages() const { return FMessages; }

    // What AControl's peer shows; raises when it has no peer.
    THeadlessView Shown(const TControl& AControl) const;
    bool IsShown(const TForm& AForm) const;

    // A person at the window. Each returns false when a real window would
    // ignore the action (control disabled, hidden or not shown yet).
    bool Click(TControl& AControl);
    // One change per character, as typing does, at the end of the text.
    bool Type(TEdit& AEdit, const std::string& AText);
    // Select all and delete: one change to empty text.
    bool ClearText(TEdit& AEdit);
    bool MouseEnter(TControl& AControl);
    bool MouseLeave(TControl& AControl);
    // The window's close button.
    bool CloseWindow(TForm& AForm);

private:
    class TPeer;
    bool Reachable(const TControl& AControl) const;
    bool Dispatch(const std::function<void()>& AAction);

    std::vector<THeadlessMessage> FMessages;
    std::map<const TComponent*, TPeer*> FPeers;
    std::map<const TForm*, bool> FShownForms;
    std::mutex FWakeLock;
    std::condition_variable FWakeSignal;
    bool FWoken = false;
};
