// Reads back what the window test needs to see of another program's windows,
// from inside the same wine session: run beside vadro.exe under the same
// wine prefix.
//
//   vadro_window_probe            prints every visible top-level window with
//                                 its child windows, as one JSON object
//   vadro_window_probe close HWND asks that window to close (WM_CLOSE)
//   vadro_window_probe hold       prints "ready" once the session's desktop
//                                 is up, then keeps the session alive until
//                                 its standard input ends
//
// Texts of another process's controls are asked for with WM_GETTEXT (with a
// time limit: a window that is busy stopping the mapper does not answer).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Quote(const std::string& AText) {
    std::string Result = "\"";
    for (unsigned char C : AText) {
        if (C == '"' || C == '\\') {
            Result += '\\';
            Result += static_cast<char>(C);
        } else if (C < 0x20 || C >= 0x7F) {
            // Bytes of the ANSI code page, one escape each.
            char Escape[8];
            std::snprintf(Escape, sizeof Escape, "\\u%04x", C);
            Result += Escape;
        } else {
            Result += static_cast<char>(C);
        }
    }
    return Result + "\"";
}

std::string Handle(HWND AWindow) { return std::to_string(reinterpret_cast<uintptr_t>(AWindow)); }

std::string Text(HWND AWindow) {
    char Buffer[1024] = {};
    DWORD_PTR Length = 0;
    if (!SendMessageTimeoutA(AWindow, WM_GETTEXT, sizeof Buffer, reinterpret_cast<LPARAM>(Buffer),
                             SMTO_ABORTIFHUNG, 2000, &Length))
        return "";
    return std::string(Buffer, std::min<size_t>(Length, sizeof Buffer - 1));
}

std::string ClassOf(HWND AWindow) {
    char Buffer[256] = {};
    GetClassNameA(AWindow, Buffer, sizeof Buffer);
    return Buffer;
}

std::string Rect(const RECT& ARect) {
    return "[" + std::to_string(ARect.left) + "," + std::to_string(ARect.top) + "," + std::to_string(ARect.right) +
           "," + std::to_string(ARect.bottom) + "]";
}

std::string Common(HWND AWindow) {
    const auto Style = static_cast<unsigned long>(GetWindowLongPtrA(AWindow, GWL_STYLE));
    const auto ExStyle = static_cast<unsigned long>(GetWindowLongPtrA(AWindow, GWL_EXSTYLE));
    return "\"hwnd\":" + Handle(AWindow) + ",\"class\":" + Quote(ClassOf(AWindow)) + ",\"text\":" +
           Quote(Text(AWindow)) + ",\"style\":" + std::to_string(Style) + ",\"exstyle\":" + std::to_string(ExStyle) +
           ",\"visible\":" + (IsWindowVisible(AWindow) ? "true" : "false") +
           ",\"enabled\":" + (IsWindowEnabled(AWindow) ? "true" : "false");
}

BOOL CALLBACK AddChild(HWND AChild, LPARAM AList) {
    auto& List = *reinterpret_cast<std::vector<HWND>*>(AList);
    List.push_back(AChild);
    return TRUE;
}

BOOL CALLBACK AddTopLevel(HWND AWindow, LPARAM AList) {
    if (IsWindowVisible(AWindow)) reinterpret_cast<std::vector<HWND>*>(AList)->push_back(AWindow);
    return TRUE;
}

std::string Describe(HWND AWindow) {
    RECT Frame, Client;
    GetWindowRect(AWindow, &Frame);
    GetClientRect(AWindow, &Client);
    POINT Origin{0, 0};
    ClientToScreen(AWindow, &Origin);
    DWORD Process = 0;
    const DWORD Thread = GetWindowThreadProcessId(AWindow, &Process);
    GUITHREADINFO Gui{};
    Gui.cbSize = sizeof Gui;
    GetGUIThreadInfo(Thread, &Gui);

    std::string Result = "{" + Common(AWindow) + ",\"pid\":" + std::to_string(Process) + ",\"rect\":" + Rect(Frame) +
                         ",\"client\":[" + std::to_string(Client.right) + "," + std::to_string(Client.bottom) +
                         "],\"origin\":[" + std::to_string(Origin.x) + "," + std::to_string(Origin.y) +
                         "],\"focus\":" + Handle(Gui.hwndFocus) + ",\"active\":" + Handle(Gui.hwndActive) +
                         ",\"children\":[";
    // Children in z-order, which the dialog manager's Tab follows.
    std::vector<HWND> Children;
    EnumChildWindows(AWindow, AddChild, reinterpret_cast<LPARAM>(&Children));
    bool First = true;
    for (HWND Child : Children) {
        if (GetParent(Child) != AWindow) continue;
        RECT Bounds;
        GetWindowRect(Child, &Bounds);
        MapWindowPoints(HWND_DESKTOP, AWindow, reinterpret_cast<POINT*>(&Bounds), 2);
        Result += std::string(First ? "" : ",") + "{" + Common(Child) +
                  ",\"id\":" + std::to_string(GetDlgCtrlID(Child)) + ",\"rect\":" + Rect(Bounds) + "}";
        First = false;
    }
    return Result + "]}";
}

int Dump() {
    std::vector<HWND> Windows;
    EnumWindows(AddTopLevel, reinterpret_cast<LPARAM>(&Windows));
    std::string Out = "{\"screen\":[" + std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "," +
                      std::to_string(GetSystemMetrics(SM_CYSCREEN)) + "],\"colors\":{";
    const struct {
        const char* Name;
        int Index;
    } Colors[] = {{"btnface", COLOR_BTNFACE},         {"btnshadow", COLOR_BTNSHADOW},
                  {"btnhighlight", COLOR_BTNHIGHLIGHT}, {"window", COLOR_WINDOW},
                  {"windowtext", COLOR_WINDOWTEXT},   {"graytext", COLOR_GRAYTEXT}};
    bool First = true;
    for (const auto& Color : Colors) {
        const COLORREF Value = GetSysColor(Color.Index);
        Out += std::string(First ? "" : ",") + "\"" + Color.Name + "\":[" + std::to_string(GetRValue(Value)) + "," +
               std::to_string(GetGValue(Value)) + "," + std::to_string(GetBValue(Value)) + "]";
        First = false;
    }
    Out += "},\"windows\":[";
    First = true;
    for (HWND Window : Windows) {
        Out += std::string(First ? "" : ",") + Describe(Window);
        First = false;
    }
    Out += "]}\n";
    std::fputs(Out.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) return Dump();
    if (argc == 3 && std::string(argv[1]) == "close") {
        auto Window = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
        return PostMessageA(Window, WM_CLOSE, 0, 0) ? 0 : 1;
    }
    if (argc == 2 && std::string(argv[1]) == "hold") {
        // Two programs that start a wine session at the same moment can
        // leave one of them waiting for the desktop for good: the test
        // starts the session with this alone and keeps it up meanwhile.
        if (GetDesktopWindow() == nullptr) return 1;
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char Buffer[64];
        while (std::fread(Buffer, 1, sizeof Buffer, stdin) > 0) {
        }
        return 0;
    }
    std::fputs("usage: vadro_window_probe [close HWND | hold]\n", stderr);
    return 2;
}
