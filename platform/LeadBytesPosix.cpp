#include <cwchar>

#include "platform/LeadBytes.h"

namespace {

// A byte is a lead byte when the locale's decoder, fed that byte alone,
// asks for more. The program never changes its locale, so this is the C
// locale's (empty) set unless the process was started with another one
// already in force.
TLeadByteSet TakeLeadBytes()
{
    TLeadByteSet Result;
    for (int B = 0x80; B <= 0xFF; ++B) {
        std::mbstate_t State{};
        const char C = static_cast<char>(B);
        wchar_t W;
        if (std::mbrtowc(&W, &C, 1, &State) == static_cast<std::size_t>(-2)) {
            Result.set(B);
        }
    }
    return Result;
}

} // namespace

const TLeadByteSet& LeadBytes()
{
    static const TLeadByteSet Set = TakeLeadBytes();
    return Set;
}
