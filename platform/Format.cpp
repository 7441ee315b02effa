/*
 * Builds the text in one pass over the format, copying plain characters and taking the next
 * argument, in order, at each %s or %d. A mismatch throws with the whole format quoted, and the
 * partial result is dropped.
 */
#include "platform/Format.h"

#include "platform/Exception.h"

namespace {

[[noreturn]] void RaiseBadFormat(std::string_view AFormat)
{
    throw EConvertError("Format '" + std::string(AFormat) + "' invalid or incompatible with argument");
}

} // namespace

std::string Format(std::string_view AFormat, std::initializer_list<TFormatArg> AArgs)
{
    std::string Result;
    Result.reserve(AFormat.size() + 16);
    auto Next = AArgs.begin();
    for (size_t i = 0; i < AFormat.size(); ++i) {
        char C = AFormat[i];
        if (C != '%') {
            Result += C;
            continue;
        }
        // A lone % at the end has no conversion character to read.
        if (++i == AFormat.size()) {
            RaiseBadFormat(AFormat);
        }
        char Conv = AFormat[i];
        if (Conv == '%') {
            Result += '%';
            continue;
        }
        if ((Conv != 's' && Conv != 'd') || Next == AArgs.end()) {
            RaiseBadFormat(AFormat);
        }
        // Only %s and %d move Next: "%s: %d%%" with "Load" and 5 gives "Load: 5%".
        const TFormatArg& Arg = *Next++;
        if (Conv == 's') {
            if (!Arg.IsText()) {
                RaiseBadFormat(AFormat);
            }
            Result.append(Arg.AsText());
        } else {
            if (Arg.IsText()) {
                RaiseBadFormat(AFormat);
            }
            Result += std::to_string(Arg.AsInteger());
        }
    }
    return Result;
}
