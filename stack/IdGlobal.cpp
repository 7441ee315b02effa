/*
 * Provides substring search, cutting at a delimiter, sleeping and thread identity checks. Searches
 * return a 1-based position, with 0 for "not found", and CutAtDelimiter relies on that.
 * SubstringSearch goes through a function chosen once, depending on whether the system has lead
 * bytes.
 */
#include "stack/IdGlobal.h"

#include <chrono>
#include <thread>

#include "platform/Condition.h"
#include "platform/Thread.h"

namespace {

int MultiByteSearchActive(std::string_view ANeedle, std::string_view AHaystack)
{
    return MultiByteSearch(ANeedle, AHaystack, LeadBytes());
}

using TSearch = int (*)(std::string_view, std::string_view);

TSearch ChosenSearch()
{
    // Chosen on the first call and kept: lead bytes that appear later do not switch a single-byte
    // choice.
    static const TSearch Search = LeadBytes().none() ? &SingleByteSearch : &MultiByteSearchActive;
    return Search;
}

// Choose during static initialisation, before any network component exists.
[[maybe_unused]] const TSearch GSearchChosen = ChosenSearch();

} // namespace

int SingleByteSearch(std::string_view ANeedle, std::string_view AHaystack)
{
    if (ANeedle.empty()) {
        return 0;
    }
    size_t P = AHaystack.find(ANeedle);
    return P == std::string_view::npos ? 0 : static_cast<int>(P) + 1;
}

int MultiByteSearch(std::string_view ANeedle, std::string_view AHaystack, const TLeadByteSet& ALeadBytes)
{
    if (ANeedle.empty()) {
        return 0;
    }
    size_t I = 0;
    while (I < AHaystack.size() && AHaystack.size() - I >= ANeedle.size()) {
        if (AHaystack.compare(I, ANeedle.size(), ANeedle) == 0) {
            return static_cast<int>(I) + 1;
        }
        // Skips whole characters: with lead byte 81, searching 81 41 41 for 41 gives 3, where a
        // bytewise search gives 2.
        I += ALeadBytes.test(static_cast<unsigned char>(AHaystack[I])) ? 2 : 1;
    }
    return 0;
}

int SubstringSearch(std::string_view ANeedle, std::string_view AHaystack)
{
    return ChosenSearch()(ANeedle, AHaystack);
}

std::string CutAtDelimiter(std::string& AInput, const std::string& ADelimiter, bool ARemove)
{
    // A zero byte is never part of a double-byte character.
    const int P = (ADelimiter.size() == 1 && ADelimiter[0] == '\0') ? SingleByteSearch(ADelimiter, AInput)
                                                                      : SubstringSearch(ADelimiter, AInput);
    // An empty delimiter also ends up here, so the whole input is returned.
    if (P == 0) {
        std::string Result = AInput;
        if (ARemove) {
            AInput.clear();
        }
        return Result;
    }
    // For "a=b" cut at "=", P is 2: "a" is returned and, with ARemove, two bytes go and "b"
    // remains.
    std::string Result = AInput.substr(0, static_cast<size_t>(P) - 1);
    if (ARemove) {
        AInput.erase(0, static_cast<size_t>(P) - 1 + ADelimiter.size());
    }
    return Result;
}

void SleepMs(int AMilliseconds)
{
    // The system's Sleep reads a negative count as "forever"; nobody means that.
    if (AMilliseconds > 0) {
        ThreadSleep(std::chrono::milliseconds(AMilliseconds));
    }
}

bool OnMainThread()
{
    return CurrentThreadId() == MainThreadId();
}

bool IsRunningThread(const TThread* AThread)
{
    return AThread != nullptr && AThread->ThreadID() == CurrentThreadId();
}
