// CutAtDelimiter and both substring searches. The first input byte chooses
// the delimiter's length (0 to 3) and the Remove flag, the next bytes are
// the delimiter, the rest is the text. A second pass marks the bytes of the
// text's first character as lead bytes, to exercise the double-byte search.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stack/IdGlobal.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// Where a double-byte aware search may report a match: only at character
// starts, where a lead byte and the byte after it form one character.
int ReferenceSearch(std::string_view needle, std::string_view hay, const TLeadByteSet* lead)
{
    if (needle.empty())
        return 0;
    for (size_t i = 0; i + needle.size() <= hay.size();) {
        if (hay.substr(i, needle.size()) == needle)
            return static_cast<int>(i) + 1;
        i += (lead && lead->test(static_cast<unsigned char>(hay[i]))) ? 2 : 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t delimLen = std::min<size_t>(data[0] & 3, size - 1);
    const bool remove = (data[0] & 4) != 0;
    const std::string delim(reinterpret_cast<const char*>(data) + 1, delimLen);
    const std::string text(reinterpret_cast<const char*>(data) + 1 + delimLen, size - 1 - delimLen);
    const std::string shown = delim + "|" + text;

    const int p = ReferenceSearch(delim, text, nullptr);
    FUZZ_CHECK(SingleByteSearch(delim, text) == p, shown);

    TLeadByteSet lead;
    for (size_t i = 0; i < text.size() && i < 3; ++i)
        lead.set(static_cast<unsigned char>(text[i]));
    FUZZ_CHECK(MultiByteSearch(delim, text, lead) == ReferenceSearch(delim, text, &lead), shown);
    FUZZ_CHECK(MultiByteSearch(delim, text, TLeadByteSet()) == p, shown);

    // This process runs in the C locale: the single-byte search is in use.
    std::string input = text;
    const std::string part = CutAtDelimiter(input, delim, remove);
    if (p > 0) {
        FUZZ_CHECK(part == text.substr(0, static_cast<size_t>(p) - 1), shown);
        FUZZ_CHECK(input == (remove ? text.substr(static_cast<size_t>(p) - 1 + delim.size()) : text), shown);
    } else {
        FUZZ_CHECK(part == text, shown);
        FUZZ_CHECK(input == (remove ? std::string() : text), shown);
    }
    // Nothing is lost or invented: part, delimiter and rest make the text.
    if (remove && p > 0)
        FUZZ_CHECK(part + delim + input == text, shown);
    return 0;
}
