// The window's port fields as a person types into them, without a display:
// the local port field follows every keystroke in the remote port field and
// keeps its own text when typed into afterwards, and the button that stops
// the mapping leaves the mapper's ports and both fields as they were.
//
// The button is only pressed while the mapper listens on 127.0.0.1 at a port
// the system picked, so the press reads the fields and stops the mapping:
// no fuzzed port is ever bound.
//
// First input byte: bits 0-5 the remote port text's length, bit 6 whether
// the local port field is typed over afterwards, bit 7 whether the button
// is pressed. Then the remote port text, then the local port text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "platform/CommandLine.h"
#include "platform/ToolkitHeadless.h"
#include "stack/IdSocketHandle.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

struct TWindow {
    THeadlessToolkit* toolkit = nullptr;
    std::unique_ptr<TApplication> app;

    TWindow()
    {
        SetCommandLine(std::vector<std::string>{"vadro"});
        auto backend = std::make_unique<THeadlessToolkit>();
        toolkit = backend.get();
        app = std::make_unique<TApplication>(std::move(backend));
        app->SetTitle("Vadro");
        app->CreateForm(Form1);
        Form1->Show();
        // Nobody connects: a stop has no connection to wait for, only the
        // accepting thread's wait.
        Form1->IdMappedPortTCP1->SetTerminateWaitTime(0);
        Form1->IdMappedPortTCP1->AcceptWait = 10;
        toolkit->Type(*Form1->Ehost, "127.0.0.1");
    }
};

// Types text one key at a time into an empty field, checking after each key
// that both fields (and what the window shows of the local one) hold what
// they should.
void TypeInto(TWindow& window, TEdit& edit, const std::string& text, const std::string& shown,
              bool localFollows)
{
    THeadlessToolkit& toolkit = *window.toolkit;
    const std::string remoteBefore = Form1->Eport->Text();
    FUZZ_CHECK(toolkit.ClearText(edit) && edit.Text().empty(), shown);
    for (size_t i = 1; i <= text.size(); ++i) {
        FUZZ_CHECK(toolkit.Type(edit, text.substr(i - 1, 1)), shown);
        const std::string typed = text.substr(0, i);
        FUZZ_CHECK(edit.Text() == typed, shown);
        if (localFollows) {
            FUZZ_CHECK(Form1->Eportloc->Text() == typed, shown);
            FUZZ_CHECK(toolkit.Shown(*Form1->Eportloc).Text == typed, shown);
        } else {
            FUZZ_CHECK(Form1->Eport->Text() == remoteBefore, shown);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TWindow window;
    if (size == 0)
        return 0;
    const size_t remoteLen = std::min<size_t>(data[0] & 0x3F, size - 1);
    const bool typeLocal = (data[0] & 0x40) != 0;
    const bool press = (data[0] & 0x80) != 0;
    const std::string remote(reinterpret_cast<const char*>(data) + 1, remoteLen);
    const std::string local(reinterpret_cast<const char*>(data) + 1 + remoteLen, size - 1 - remoteLen);
    const std::string shown = remote + "|" + local;

    // Each input starts from empty fields.
    FUZZ_CHECK(window.toolkit->ClearText(*Form1->Eportloc), shown);
    FUZZ_CHECK(window.toolkit->ClearText(*Form1->Eport), shown);
    FUZZ_CHECK(Form1->Eportloc->Text().empty(), shown);
    TypeInto(window, *Form1->Eport, remote, shown, true);
    if (typeLocal)
        TypeInto(window, *Form1->Eportloc, local, shown, false);
    const std::string localShown = typeLocal ? local : remote;
    FUZZ_CHECK(Form1->Eportloc->Text() == localShown, shown);
    if (!press)
        return 0;

    TIdMappedPortTCP& mapper = *Form1->IdMappedPortTCP1;
    mapper.Bindings()->Clear();
    TIdSocketHandle* binding = mapper.Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    mapper.SetActive(true);
    const size_t messages = window.toolkit->Messages().size();
    const int mappedPort = mapper.MappedPort();
    const int defaultPort = mapper.DefaultPort();

    FUZZ_CHECK(window.toolkit->Click(*Form1->Button1), shown);
    FUZZ_CHECK(!mapper.Active(), shown);
    FUZZ_CHECK(window.toolkit->Messages().size() == messages, shown);
    FUZZ_CHECK(mapper.MappedHost() == "127.0.0.1", shown);
    // Stopping takes nothing from the fields, which are disabled meanwhile.
    FUZZ_CHECK(mapper.MappedPort() == mappedPort && mapper.DefaultPort() == defaultPort, shown);
    // Pressing does not change the fields.
    FUZZ_CHECK(Form1->Eport->Text() == remote && Form1->Eportloc->Text() == localShown, shown);
    return 0;
}
