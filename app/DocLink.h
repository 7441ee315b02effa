// What the window's link label opens: the tool's own documentation, looked
// for beside the running program, so that the same rule works from the
// build folder, an installed copy and an unpacked package.
#pragma once

#include <string>

enum class TDocumentKind { None, Readme, Manual };

struct TDocumentLink {
    TDocumentKind Kind = TDocumentKind::None;
    // Absolute path of the document; empty for None.
    std::string Path;
};

// Where documents lie relative to the program.
//   Unix:    PREFIX/bin/vadro with PREFIX/share/doc/vadro/README.md, else the
//            manual page PREFIX/share/man/man1/vadro.1 (or .1.gz).
//   Windows: README.txt in the folder of vadro.exe.
enum class TDocumentLayout { Unix, Windows };

// The document for the program at AProgramPath; None when no such file is
// there (or the path is empty).
TDocumentLink FindDocumentation(const std::string& AProgramPath, TDocumentLayout ALayout);

// The same for the running program, in this system's layout.
TDocumentLink FindOwnDocumentation();

// The credit line and the link's caption, which together name what the
// link opens.
struct TDocumentCredit {
    std::string Credit;
    std::string Caption;
};
TDocumentCredit DocumentCredit(TDocumentKind AKind);
