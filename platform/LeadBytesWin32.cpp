/*
 * Expands the lead-byte ranges that Windows reports for the ANSI code page into a set with one bit
 * per byte value; a failed query leaves it empty.
 */
#include <windows.h>

#include "platform/LeadBytes.h"

namespace {

TLeadByteSet TakeLeadBytes()
{
    TLeadByteSet Result;
    CPINFO Info;
    if (!GetCPInfo(CP_ACP, &Info)) {
        return Result;
    }
    // Pairs of inclusive ranges, ended by a zero pair.
    for (int I = 0; I + 1 < MAX_LEADBYTES && Info.LeadByte[I] != 0; I += 2) {
        // B is an int: a byte counter would wrap at 0xFF and never pass a range ending there.
        for (int B = Info.LeadByte[I]; B <= Info.LeadByte[I + 1]; ++B) {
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
