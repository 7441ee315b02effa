#include "platform/Notice.h"

#include <windows.h>

#include <string>
#include <vector>

void ShowNotice(const std::string& ATitle, const std::string& AText, bool AIsError)
{
    MessageBoxA(nullptr, AText.c_str(), ATitle.c_str(),
                MB_OK | MB_TASKMODAL | (AIsError ? MB_ICONSTOP : MB_ICONINFORMATION));
}

namespace {

// The long notice's dialog, in dialog units: about 480 x 340 pixels with the
// usual dialog font, well within a 1024 x 768 screen.
constexpr short KWidth = 320;
constexpr short KHeight = 210;
constexpr WORD KIconId = 100;
constexpr WORD KTextId = 101;

// The predefined control classes, by their atoms.
constexpr WORD KButtonClass = 0x0080;
constexpr WORD KEditClass = 0x0081;
constexpr WORD KStaticClass = 0x0082;

// A dialog template in memory: records of 16-bit words, each control's on a
// 32-bit boundary.
class TDialogTemplate {
public:
    TDialogTemplate(const std::string& ATitle, WORD AControls)
    {
        AddLong(DS_MODALFRAME | DS_CENTER | DS_SETFONT | DS_SETFOREGROUND | WS_POPUP | WS_CAPTION | WS_SYSMENU);
        AddLong(0);
        FWords.push_back(AControls);
        AddBounds(0, 0, KWidth, KHeight);
        FWords.push_back(0); // no menu
        FWords.push_back(0); // the dialog class
        AddText(ATitle);
        FWords.push_back(8);
        AddText("MS Shell Dlg");
    }

    void AddControl(DWORD AStyle, short ALeft, short ATop, short AWidth, short AHeight, WORD AId, WORD AClass,
                    const std::string& AText)
    {
        if (FWords.size() % 2 != 0) {
            FWords.push_back(0);
        }
        AddLong(AStyle | WS_CHILD | WS_VISIBLE);
        AddLong(0);
        AddBounds(ALeft, ATop, AWidth, AHeight);
        FWords.push_back(AId);
        FWords.push_back(0xFFFF);
        FWords.push_back(AClass);
        AddText(AText);
        FWords.push_back(0); // no creation data
    }

    const DLGTEMPLATE* Data() const { return reinterpret_cast<const DLGTEMPLATE*>(FWords.data()); }

private:
    void AddLong(DWORD AValue)
    {
        FWords.push_back(LOWORD(AValue));
        FWords.push_back(HIWORD(AValue));
    }
    void AddBounds(short ALeft, short ATop, short AWidth, short AHeight)
    {
        for (short LValue : {ALeft, ATop, AWidth, AHeight}) {
            FWords.push_back(static_cast<WORD>(LValue));
        }
    }
    void AddText(const std::string& AText)
    {
        const int LLength = MultiByteToWideChar(CP_ACP, 0, AText.c_str(), -1, nullptr, 0);
        std::vector<wchar_t> LWide(static_cast<size_t>(LLength > 0 ? LLength : 1), L'\0');
        if (LLength > 0) {
            MultiByteToWideChar(CP_ACP, 0, AText.c_str(), -1, LWide.data(), LLength);
        }
        FWords.insert(FWords.end(), LWide.begin(), LWide.end());
    }

    // DWORD-aligned storage, as the dialog manager reads it.
    std::vector<WORD> FWords;
};

struct TLongNotice {
    std::string Text;
    bool IsError;
};

INT_PTR CALLBACK LongNoticeProc(HWND ADialog, UINT AMessage, WPARAM AWParam, LPARAM ALParam)
{
    switch (AMessage) {
    case WM_INITDIALOG: {
        const auto* LNotice = reinterpret_cast<const TLongNotice*>(ALParam);
        // An edit control breaks lines only at "\r\n".
        std::string LText;
        for (char LChar : LNotice->Text) {
            if (LChar == '\n') {
                LText += '\r';
            }
            LText += LChar;
        }
        SetDlgItemTextA(ADialog, KTextId, LText.c_str());
        SendDlgItemMessageA(ADialog, KIconId, STM_SETICON,
                            reinterpret_cast<WPARAM>(LoadIconA(nullptr, LNotice->IsError ? IDI_ERROR
                                                                                         : IDI_INFORMATION)),
                            0);
        // On the button, not in the text, which would then be shown all
        // selected.
        SetFocus(GetDlgItem(ADialog, IDOK));
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(AWParam) == IDOK || LOWORD(AWParam) == IDCANCEL) {
            EndDialog(ADialog, IDOK);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

} // namespace

void ShowLongNotice(const std::string& ATitle, const std::string& AText, bool AIsError)
{
    TDialogTemplate LTemplate(ATitle, 3);
    LTemplate.AddControl(SS_ICON, 7, 7, 21, 20, KIconId, KStaticClass, "");
    LTemplate.AddControl(ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 36, 7,
                         KWidth - 43, KHeight - 35, KTextId, KEditClass, "");
    LTemplate.AddControl(BS_DEFPUSHBUTTON | WS_TABSTOP, KWidth - 57, KHeight - 21, 50, 14, IDOK, KButtonClass, "OK");
    TLongNotice LNotice{AText, AIsError};
    MessageBeep(AIsError ? MB_ICONHAND : MB_ICONASTERISK);
    if (DialogBoxIndirectParamA(GetModuleHandleA(nullptr), LTemplate.Data(), nullptr, LongNoticeProc,
                                reinterpret_cast<LPARAM>(&LNotice)) == -1) {
        // No dialog could be made: the message box still says it.
        ShowNotice(ATitle, AText, AIsError);
    }
}
