// The soak driver's own judgement: which connections a restart or stop may
// have cut, and so are excused from completing.
#include "tests/soak/SoakLoop.h"

#include <gtest/gtest.h>

using namespace soak;

namespace {

// Two disruptions of one route that overlap (a backend restart during a
// stop of the mapper), with the route's state taken between the steps.
struct Overlap {
    Target route{"route"};
    uint64_t before, firstBegun, bothBegun, firstEnded, bothEnded;
    Overlap()
    {
        before = route.State();
        size_t a = route.BeginDisruption();
        firstBegun = route.State();
        size_t b = route.BeginDisruption();
        bothBegun = route.State();
        route.EndDisruption(a);
        firstEnded = route.State();
        route.EndDisruption(b);
        bothEnded = route.State();
    }
};

Entry Connection(uint64_t start, uint64_t end)
{
    Entry e;
    e.client.stateStart = start;
    e.client.stateEnd = end;
    return e;
}

} // namespace

TEST(DisruptionAccounting, AConnectionIsExcusedExactlyWhenADisruptionTouchedIt)
{
    Overlap o;
    struct Case {
        const char* name;
        uint64_t Overlap::*start;
        uint64_t Overlap::*end;
        bool disrupted;
    };
    const Case cases[] = {
        {"wholly before", &Overlap::before, &Overlap::before, false},
        {"wholly after", &Overlap::bothEnded, &Overlap::bothEnded, false},
        {"across both", &Overlap::before, &Overlap::bothEnded, true},
        {"into the first", &Overlap::before, &Overlap::firstBegun, true},
        {"inside the first alone", &Overlap::firstBegun, &Overlap::firstBegun, true},
        // Two begins: a count of changes alone would call this quiet.
        {"inside both", &Overlap::bothBegun, &Overlap::bothBegun, true},
        {"after the first ended, inside the second", &Overlap::firstEnded, &Overlap::firstEnded, true},
        {"out of the second", &Overlap::firstEnded, &Overlap::bothEnded, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Connection(o.*c.start, o.*c.end).Disrupted(), c.disrupted) << c.name;
}

TEST(DisruptionAccounting, TheRemoteSideEndingDuringADisruptionExcusesTheConnection)
{
    Overlap o;
    Entry e = Connection(o.before, o.before);
    e.backend.done = true;
    e.backend.stateEnd = o.firstBegun;
    EXPECT_TRUE(e.Disrupted());
    e.backend.stateEnd = o.before;
    EXPECT_FALSE(e.Disrupted());
}

TEST(DisruptionAccounting, WindowsRecordEachDisruptionOnItsOwnEvenWhenTheyEndOutOfOrder)
{
    Target route{"route"};
    size_t a = route.BeginDisruption();
    size_t b = route.BeginDisruption();
    auto open = route.Windows();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].second, 0u);
    EXPECT_EQ(open[1].second, 0u);
    route.EndDisruption(b);
    auto mid = route.Windows();
    EXPECT_EQ(mid[0].second, 0u) << "the first is still in progress";
    EXPECT_GE(mid[1].second, mid[1].first);
    route.EndDisruption(a);
    auto done = route.Windows();
    EXPECT_GE(done[0].second, done[0].first);
    EXPECT_TRUE(Target::Quiet(route.State()));
}
