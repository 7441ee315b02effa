/*
 * Opens its own X connection for one call, copies the window's class strings and icon values into
 * the result, and closes it again; whatever cannot be read stays empty.
 */
#include "tests/gui/DesktopLook.h"

// Xlib's macros (Status, None, Bool) stay in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <climits>

TDesktopLook DesktopLook(const std::string& ADisplay, unsigned long AWindow) {
    TDesktopLook Look;
    Display* Connection = XOpenDisplay(ADisplay.c_str());
    if (Connection == nullptr) return Look;
    XClassHint Hint{};
    // Nonzero means success here, unlike the property call below; Xlib allocates both strings, so
    // they are copied before being freed.
    if (XGetClassHint(Connection, AWindow, &Hint) != 0) {
        Look.Instance = Hint.res_name != nullptr ? Hint.res_name : "";
        Look.Class = Hint.res_class != nullptr ? Hint.res_class : "";
        XFree(Hint.res_name);
        XFree(Hint.res_class);
    }
    Atom Type = None;
    int Format = 0;
    unsigned long Count = 0, After = 0;
    unsigned char* Data = nullptr;
    // Offset 0 with the largest length asks for the whole property at once, and the False after it
    // leaves the property on the window.
    if (XGetWindowProperty(Connection, AWindow, XInternAtom(Connection, "_NET_WM_ICON", False), 0, LONG_MAX, False,
                           XA_CARDINAL, &Type, &Format, &Count, &After, &Data) == Success &&
        Data != nullptr) {
        // Format 32 arrives as longs, whatever their size.
        if (Format == 32) {
            const auto* Values = reinterpret_cast<const unsigned long*>(Data);
            // Count is in items, not bytes: a lone 16 x 16 icon gives 2 + 256 = 258 values.
            Look.Icons.assign(Values, Values + Count);
        }
        XFree(Data);
    }
    XCloseDisplay(Connection);
    return Look;
}
