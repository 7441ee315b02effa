/*
 * Exercises small helpers for strings, pointers, sleeping and thread identity, with no state
 * shared between the tests. The string tests run tables or successive calls through a helper and
 * compare the returned value and, for the cuts, what is left in the argument. The sleep and
 * identity tests start real threads and join or wait for them before the objects those threads use
 * go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/Thread.h"
#include "stack/IdGlobal.h"

TEST(CutAtDelimiter, CutsFieldsOffTheFront)
{
    struct TCase {
        const char* Input;
        const char* Delimiter;
        bool Remove;
        const char* Result;
        const char* Left;
    };
    const TCase Cases[] = {
        {"10.0.0.1", ".", true, "10", "0.0.1"},
        {"10.0.0.1", ".", false, "10", "10.0.0.1"},
        {"abc", ".", true, "abc", ""},          // no delimiter: all of it
        {"abc", ".", false, "abc", "abc"},
        {".abc", ".", true, "", "abc"},         // only the delimiter goes
        {"a--b", "--", true, "a", "b"},         // a long delimiter goes whole
        {"a-b--c", "--", true, "a-b", "c"},
        {"", ".", true, "", ""},
        {"a.", ".", true, "a", ""},
        {"x", "", true, "x", ""},               // an empty delimiter is never found
    };
    for (const TCase& Case : Cases) {
        std::string Input = Case.Input;
        EXPECT_EQ(Case.Result, CutAtDelimiter(Input, Case.Delimiter, Case.Remove))
            << Case.Input << " / " << Case.Delimiter;
        EXPECT_EQ(Case.Left, Input) << Case.Input << " / " << Case.Delimiter;
    }
}

TEST(CutAtDelimiter, SuccessiveCutsWalkADottedAddress)
{
    std::string Input = "10.0.0.1";
    EXPECT_EQ("10", CutAtDelimiter(Input, ".", true));
    EXPECT_EQ("0", CutAtDelimiter(Input, ".", true));
    EXPECT_EQ("0", CutAtDelimiter(Input, ".", true));
    // No delimiter follows the last part, so this cut takes all that remains and leaves Input
    // empty.
    EXPECT_EQ("1", CutAtDelimiter(Input, ".", true));
    EXPECT_EQ("", Input);
}

TEST(CutAtDelimiter, ZeroBytesAreOrdinaryBytes)
{
    // The explicit length is needed: built from the literal alone, the string would end at the
    // first zero byte and hold just "ab".
    std::string Input("ab\0cd\0", 6);
    EXPECT_EQ("ab", CutAtDelimiter(Input, std::string(1, '\0'), true));
    EXPECT_EQ(std::string("cd\0", 3), Input);
}

TEST(SubstringSearch, OneBasedPositionOrZero)
{
    const struct {
        const char* Needle;
        const char* Haystack;
        int Position;
    } Cases[] = {
        {"b", "abc", 2}, {"abc", "abc", 1}, {"c", "abc", 3}, {"x", "abc", 0},
        {"abcd", "abc", 0}, {"", "abc", 0}, {"a", "", 0}, {"bc", "abcbc", 2},
    };
    for (const auto& Case : Cases) {
        // With an empty lead-byte set each byte is a character of its own, so all three searches
        // must agree. "bc" in "abcbc" gives 2, the first match, not 4.
        EXPECT_EQ(Case.Position, SingleByteSearch(Case.Needle, Case.Haystack)) << Case.Needle;
        EXPECT_EQ(Case.Position, SubstringSearch(Case.Needle, Case.Haystack)) << Case.Needle;
        EXPECT_EQ(Case.Position, MultiByteSearch(Case.Needle, Case.Haystack, TLeadByteSet())) << Case.Needle;
    }
}

TEST(SubstringSearch, MultiByteSearchNeverMatchesInsideACharacter)
{
    // A double-byte code page whose lead bytes are 0x81-0x9F and 0xE0-0xFC;
    // their second bytes include ordinary characters such as the backslash.
    TLeadByteSet Lead;
    for (int B = 0x81; B <= 0x9F; ++B) {
        Lead.set(B);
    }
    for (int B = 0xE0; B <= 0xFC; ++B) {
        Lead.set(B);
    }
    const std::string Text = "a\x95\\b\\c";
    // The bytes are a, 0x95, backslash, b, backslash, c. A plain byte search stops at 3, inside
    // the pair 0x95 backslash; the character-aware one steps over the pair and reports 5.
    // Positions count bytes, since that backslash is only the fourth character.
    EXPECT_EQ(3, SingleByteSearch("\\", Text));
    EXPECT_EQ(5, MultiByteSearch("\\", Text, Lead));
    EXPECT_EQ(2, MultiByteSearch("\x95\\", Text, Lead));
    EXPECT_EQ(0, MultiByteSearch("\\", "\x95\\", Lead));
    // A lead byte at the very end stands alone.
    EXPECT_EQ(2, MultiByteSearch("\x95", "a\x95", Lead));
}

TEST(FreeAndClear, EmptiesTheReferenceBeforeTheObjectGoes)
{
    struct TWatched {
        TWatched** Reference;
        bool* SawEmpty;
        // Runs during the delete and looks back at the caller's pointer, so it sees null only if
        // that pointer was cleared first.
        ~TWatched() { *SawEmpty = *Reference == nullptr; }
    };
    TWatched* Object = nullptr;
    bool SawEmpty = false;
    Object = new TWatched{&Object, &SawEmpty};
    FreeAndClear(Object);
    EXPECT_EQ(nullptr, Object);
    EXPECT_TRUE(SawEmpty);

    TWatched* Nothing = nullptr;
    FreeAndClear(Nothing);
    EXPECT_EQ(nullptr, Nothing);
}

TEST(SleepMs, NegativeOrZeroReturnsAndAPositiveCountSleeps)
{
    // A negative count would be "forever" to the system's sleep. A sleeper
    // still asleep after the bound cannot be joined: stop the run instead.
    std::atomic<bool> LDone{false};
    std::thread LSleeper([&LDone] {
        SleepMs(-1);
        SleepMs(0);
        LDone = true;
    });
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!LDone.load() && std::chrono::steady_clock::now() < LDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!LDone.load()) {
        std::fprintf(stderr, "FATAL: SleepMs(-1) or SleepMs(0) still sleeps after 10 s\n");
        std::abort();
    }
    LSleeper.join();

    const auto LStart = std::chrono::steady_clock::now();
    SleepMs(30);
    // Only a lower bound is checked, since a busy system may wake the sleeper later.
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, std::chrono::milliseconds(30));
}

TEST(ThreadIdentity, MainThreadAndRunningThread)
{
    EXPECT_TRUE(OnMainThread());
    // Starts as true so that the false expected below proves the other thread ran and wrote its
    // answer.
    bool OnMainInOther = true;
    std::thread([&] { OnMainInOther = OnMainThread(); }).join();
    EXPECT_FALSE(OnMainInOther);

    class TProbe : public TThread {
    public:
        TProbe() : TThread(true) {}
        std::atomic<bool> Inside{false};

    protected:
        // Here the probe is itself the calling thread. The test's own thread gets false for the
        // same object before the start and after the end.
        void Execute() override { Inside = IsRunningThread(this); }
    };
    TProbe Probe;
    EXPECT_FALSE(IsRunningThread(&Probe));
    Probe.Resume();
    Probe.WaitFor();
    EXPECT_TRUE(Probe.Inside.load());
    EXPECT_FALSE(IsRunningThread(&Probe));
    EXPECT_FALSE(IsRunningThread(nullptr));
}
