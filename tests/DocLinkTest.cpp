// The link label's target: the documentation found relative to the program
// in the layouts it is run from (build folder, installed prefix, unpacked
// package, Windows folder), what wins when several are there, and nothing
// when the files are missing.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/DocLink.h"
#include "platform/ExecutablePath.h"

namespace fs = std::filesystem;

namespace {

// Builds small folder trees under a scratch root and asks FindDocumentation which document belongs
// to the program placed there. Each row of the table names a program, the files around it and the
// expected result, and one parameterised test runs them all. The remaining tests cover what the
// table cannot express: a folder with the document's name, an empty program path, the path of the
// running program and the credit shown for each kind.
struct TDocCase {
    const char* Title;
    TDocumentLayout Layout;
    const char* Program;  // relative to the scratch root
    std::vector<const char*> Files;
    TDocumentKind Kind;
    const char* Expected;  // relative to the scratch root; empty for none
};

class DocLinkTest : public ::testing::TestWithParam<TDocCase> {
protected:
    void SetUp() override {
        // A parameterised test's name holds a slash; runs side by side must
        // not share a folder.
        std::string Name = std::string("vadro-doclink-") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                           std::to_string(std::random_device{}());
        for (char& C : Name)
            if (C == '/') C = '_';
        Root = fs::temp_directory_path() / Name;
        fs::create_directories(Root);
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure instead of throwing, so a file still in
        // use does not fail a test that has passed.
        std::error_code Ignored;
        fs::remove_all(Root, Ignored);
    }
    void Touch(const fs::path& APath) {
        // Creates the missing folders first, since ofstream would not. The stream is a temporary,
        // so the file is written and closed when the next statement ends.
        fs::create_directories(APath.parent_path());
        std::ofstream(APath) << "x";
    }
    fs::path Root;
};

TEST_P(DocLinkTest, FindsTheDocumentBesideTheProgram) {
    const TDocCase& Case = GetParam();
    Touch(Root / Case.Program);
    for (const char* File : Case.Files) Touch(Root / File);

    const TDocumentLink Found = FindDocumentation((Root / Case.Program).string(), Case.Layout);
    EXPECT_EQ(Found.Kind, Case.Kind);
    // An empty Expected asks for an empty Path, not merely for the kind None.
    if (*Case.Expected == '\0') {
        EXPECT_EQ(Found.Path, "");
    } else {
        // Has to be an ASSERT: with an empty path the test would go on to equivalent, which can
        // throw for a file that does not exist.
        ASSERT_FALSE(Found.Path.empty());
        // Absolute, without "..", and the very file expected.
        EXPECT_TRUE(fs::path(Found.Path).is_absolute()) << Found.Path;
        EXPECT_EQ(Found.Path.find(".."), std::string::npos) << Found.Path;
        // Asks whether both paths lead to the same file and not whether they are spelled alike, so
        // a temp folder reached through a symbolic link does no harm.
        EXPECT_TRUE(fs::equivalent(Found.Path, Root / Case.Expected)) << Found.Path;
    }
}

// Short names that keep the rows of the table below readable.
const TDocumentLayout Unix = TDocumentLayout::Unix;
const TDocumentLayout Windows = TDocumentLayout::Windows;
const TDocumentKind Readme = TDocumentKind::Readme;
const TDocumentKind Manual = TDocumentKind::Manual;
const TDocumentKind None = TDocumentKind::None;

// Where a README and a manual page are both present the README must win, and a plain manual page
// wins over the .gz one. The rows without a result hold near misses, such as README.md beside a
// Windows program, where only README.txt counts.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DocLinkTest,
    ::testing::Values(
        TDocCase{"build folder", Unix, "build/bin/vadro",
                 {"build/share/doc/vadro/README.md", "build/share/man/man1/vadro.1"}, Readme,
                 "build/share/doc/vadro/README.md"},
        TDocCase{"installed prefix", Unix, "usr/local/bin/vadro",
                 {"usr/local/share/doc/vadro/README.md", "usr/local/share/man/man1/vadro.1.gz"}, Readme,
                 "usr/local/share/doc/vadro/README.md"},
        TDocCase{"unpacked package", Unix, "scratch/usr/bin/vadro",
                 {"scratch/usr/share/doc/vadro/README.md", "scratch/usr/share/doc/vadro/copyright"}, Readme,
                 "scratch/usr/share/doc/vadro/README.md"},
        TDocCase{"manual page when the README is gone", Unix, "usr/bin/vadro",
                 {"usr/share/man/man1/vadro.1.gz", "usr/share/doc/vadro/copyright"}, Manual,
                 "usr/share/man/man1/vadro.1.gz"},
        TDocCase{"uncompressed manual page first", Unix, "build/bin/vadro",
                 {"build/share/man/man1/vadro.1", "build/share/man/man1/vadro.1.gz"}, Manual,
                 "build/share/man/man1/vadro.1"},
        TDocCase{"missing files", Unix, "usr/bin/vadro", {}, None, ""},
        TDocCase{"another prefix's files do not count", Unix, "opt/a/bin/vadro",
                 {"opt/b/share/doc/vadro/README.md", "usr/share/doc/vadro/README.md"}, None, ""},
        TDocCase{"a README beside the program is not the Unix layout", Unix, "usr/bin/vadro",
                 {"usr/bin/README.md", "usr/bin/README.txt"}, None, ""},
        TDocCase{"Windows folder", Windows, "vadro-1.0.0-win64/vadro.exe", {"vadro-1.0.0-win64/README.txt"},
                 Readme, "vadro-1.0.0-win64/README.txt"},
        TDocCase{"Windows without its README", Windows, "win/bin/vadro.exe",
                 {"win/bin/README.md", "win/share/doc/vadro/README.md"}, None, ""}),
    [](const ::testing::TestParamInfo<TDocCase>& AInfo) {
        std::string Name;
        // Test names may hold only letters, digits and underscores, so "build folder" becomes
        // "build_folder". Titles must still differ after this change. The cast is needed because
        // isalnum is undefined for negative char values.
        for (const char* P = AInfo.param.Title; *P != '\0'; ++P)
            Name += std::isalnum(static_cast<unsigned char>(*P)) ? *P : '_';
        return Name;
    });

// Uses the fixture without a parameter, so SetUp must not call GetParam. A path that merely exists
// is not enough: the document must be a file.
TEST_F(DocLinkTest, DirectoryNamedLikeTheDocumentIsNotIt) {
    Touch(Root / "bin/vadro");
    fs::create_directories(Root / "share/doc/vadro/README.md");
    EXPECT_EQ(FindDocumentation((Root / "bin/vadro").string(), TDocumentLayout::Unix).Kind, TDocumentKind::None);
}

TEST(DocLink, EmptyProgramPathFindsNothing) {
    EXPECT_EQ(FindDocumentation("", TDocumentLayout::Unix).Kind, TDocumentKind::None);
    EXPECT_EQ(FindDocumentation("", TDocumentLayout::Windows).Kind, TDocumentKind::None);
}

TEST(DocLink, ExecutablePathIsThisTestProgram) {
    const fs::path Path = ExecutablePath();
    ASSERT_TRUE(Path.is_absolute()) << Path;
    // stem drops an ".exe", so one name serves every system. Renaming the test program breaks this
    // check.
    EXPECT_EQ(Path.stem().string(), "vadro_tests");
    EXPECT_TRUE(fs::is_regular_file(Path));
}

TEST(DocLink, CreditNamesWhatTheLinkOpens) {
    struct TCreditCase {
        TDocumentKind Kind;
        const char* Credit;
    };
    // Only the credit depends on the kind; the caption stays the same, even when there is nothing
    // to open.
    for (const TCreditCase& Case : {TCreditCase{TDocumentKind::Readme, "Leia-me do"},
                                    TCreditCase{TDocumentKind::Manual, "Manual do"},
                                    TCreditCase{TDocumentKind::None, "Feito por"}}) {
        const TDocumentCredit Credit = DocumentCredit(Case.Kind);
        EXPECT_EQ(Credit.Credit, Case.Credit);
        EXPECT_EQ(Credit.Caption, "Vadro");
    }
}

}  // namespace
