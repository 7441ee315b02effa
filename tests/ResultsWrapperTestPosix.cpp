// The wrapper that runs a whole Windows test program under wine: a run that
// ends with status 0 but wrote no results must not pass, gets one more try,
// and a failing status is passed on without one. Driven here with a stand-in
// program whose runs each end as a case says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/ChildProcessPosix.h"

namespace fs = std::filesystem;

namespace {

struct TRunEnd {
    int Status;
    bool WritesResults;
};

struct TWrapperCase {
    const char* Name;
    std::vector<TRunEnd> Runs; // what each run of the stand-in does, in turn
    bool StaleResults;         // a results file of an earlier run lies there
    int ExpectedStatus;
    int ExpectedRuns;
};

void PrintTo(const TWrapperCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class ResultsWrapperTest : public ::testing::TestWithParam<TWrapperCase> {
protected:
    void SetUp() override
    {
        std::string Template = (fs::temp_directory_path() / "vadro-wrapper-XXXXXX").string();
        ASSERT_NE(mkdtemp(Template.data()), nullptr);
        Root = Template;
    }
    void TearDown() override
    {
        std::error_code Ignored;
        fs::remove_all(Root, Ignored);
    }

    fs::path Root;
};

TEST_P(ResultsWrapperTest, PassesOnlyARunThatWroteItsResults)
{
    const TWrapperCase& LCase = GetParam();
    // Run N of the stand-in reads line N of the plan: its status and
    // whether it writes the results file named by --gtest_output.
    {
        std::ofstream LPlan(Root / "plan");
        for (const TRunEnd& LRun : LCase.Runs) {
            LPlan << LRun.Status << ' ' << (LRun.WritesResults ? 1 : 0) << '\n';
        }
        std::ofstream LStandIn(Root / "standin.sh");
        LStandIn << "echo run >> \"$1/runs\"\n"
                    "n=$(wc -l < \"$1/runs\")\n"
                    "set -- \"$1\" $(sed -n \"${n}p\" \"$1/plan\") \"$2\"\n"
                    "results=${4#--gtest_output=xml:}\n"
                    "[ \"$3\" = 1 ] && echo '<testsuites/>' > \"$results\"\n"
                    "exit \"$2\"\n";
    }
    const fs::path LResults = Root / "results.xml";
    if (LCase.StaleResults) {
        std::ofstream(LResults) << "<testsuites/>\n";
    }
    const fs::path LWrapper = fs::path(VADRO_SOURCE_DIR) / "cmake" / "gtest-results-run.sh";
    TChildProcess LRun;
    ASSERT_TRUE(LRun.Start({"sh", LWrapper.string(), LResults.string(), "sh", (Root / "standin.sh").string(),
                            Root.string()}));
    EXPECT_EQ(LRun.Wait(30000), LCase.ExpectedStatus) << LRun.Stderr();

    std::ifstream LRunsFile(Root / "runs");
    int LRuns = 0;
    for (std::string LLine; std::getline(LRunsFile, LLine);) {
        ++LRuns;
    }
    EXPECT_EQ(LRuns, LCase.ExpectedRuns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultsWrapperTest,
    ::testing::Values(TWrapperCase{"ResultsWritten", {{0, true}}, false, 0, 1},
                      TWrapperCase{"NoResultsTwice", {{0, false}, {0, false}}, false, 1, 2},
                      TWrapperCase{"NoResultsThenResults", {{0, false}, {0, true}}, false, 0, 2},
                      TWrapperCase{"FailingWithoutResults", {{3, false}}, false, 3, 1},
                      TWrapperCase{"FailingWithResults", {{1, true}}, false, 1, 1},
                      TWrapperCase{"StaleResultsDoNotCount", {{0, false}, {0, false}}, true, 1, 2}),
    [](const ::testing::TestParamInfo<TWrapperCase>& AInfo) { return std::string(AInfo.param.Name); });

} // namespace
