/*
 * Looks for a documentation file at fixed places relative to the program's folder and supplies the
 * label texts for each kind of document. FindDocumentation lists the candidates of a layout and
 * returns the first that is a regular file, so list order is order of preference.
 */
#include "app/DocLink.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/ExecutablePath.h"

namespace fs = std::filesystem;

namespace {

bool IsFile(const fs::path& APath) {
    std::error_code Error;
    // The error_code overload does not throw on a file system error; it returns false, so such a
    // path counts as missing.
    return fs::is_regular_file(APath, Error);
}

}  // namespace

TDocumentLink FindDocumentation(const std::string& AProgramPath, TDocumentLayout ALayout) {
    if (AProgramPath.empty()) return {};
    const fs::path Folder = fs::path(AProgramPath).parent_path();
    struct TCandidate {
        TDocumentKind Kind;
        fs::path Path;
    };
    std::vector<TCandidate> Candidates;
    if (ALayout == TDocumentLayout::Windows) {
        Candidates = {{TDocumentKind::Readme, Folder / "README.txt"}};
    } else {
        const fs::path Share = Folder / ".." / "share";
        Candidates = {{TDocumentKind::Readme, Share / "doc" / "vadro" / "README.md"},
                      {TDocumentKind::Manual, Share / "man" / "man1" / "vadro.1"},
                      {TDocumentKind::Manual, Share / "man" / "man1" / "vadro.1.gz"}};
    }
    for (const TCandidate& Candidate : Candidates) {
        // Normalizing removes the ".." step: for /usr/bin/vadro the README becomes
        // /usr/share/doc/vadro/README.md.
        if (IsFile(Candidate.Path)) return {Candidate.Kind, Candidate.Path.lexically_normal().string()};
    }
    return {};
}

TDocumentLink FindOwnDocumentation() {
#ifdef _WIN32
    return FindDocumentation(ExecutablePath(), TDocumentLayout::Windows);
#else
    return FindDocumentation(ExecutablePath(), TDocumentLayout::Unix);
#endif
}

TDocumentCredit DocumentCredit(TDocumentKind AKind) {
    switch (AKind) {
        case TDocumentKind::Readme:
            return {"Leia-me do", "Vadro"};
        case TDocumentKind::Manual:
            return {"Manual do", "Vadro"};
        case TDocumentKind::None:
            break;
    }
    return {"Feito por", "Vadro"};
}
