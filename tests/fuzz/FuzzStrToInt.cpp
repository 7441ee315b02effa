// The text-to-integer conversion against its rule, and the three entry
// points against each other: TryStrToInt, StrToInt (raises EConvertError)
// and StrToIntDef (the window's port fields, with default 0).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Exception.h"
#include "platform/StrToInt.h"
#include "tests/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    long long expected = 0;
    const bool valid = ReferenceStrToInt(text, &expected);

    int value = 0x5EED;
    const bool ok = TryStrToInt(text, value);
    FUZZ_CHECK(ok == valid, text);
    FUZZ_CHECK(ok ? value == expected : value == 0x5EED, text);

    bool raised = false;
    try {
        FUZZ_CHECK(StrToInt(text) == expected, text);
    } catch (const EConvertError& e) {
        raised = true;
        // The message names the text, so a user sees what was wrong.
        FUZZ_CHECK(e.Message().find(text) != std::string::npos, text);
    }
    FUZZ_CHECK(raised == !valid, text);

    for (int fallback : {0, -1, 65535})
        FUZZ_CHECK(StrToIntDef(text, fallback) == (valid ? expected : fallback), text);
    return 0;
}
