#pragma once

#include <QString>

#include <compare>
#include <optional>
#include <vector>

namespace velmoran {

// A release version in the public versioning scheme of Python packages: an optional epoch
// ("1!"), dotted release numbers, then an optional pre-release (a, b, rc; also spelt alpha, beta,
// c, pre, preview), post-release (post, rev, r, or "-N") and development release (dev), and an
// optional local label ("+ubuntu.1"). Surrounding white space, letter case, a leading "v" and the
// optional separators "-", "_" and "." are ignored.
//
// Ordering: release numbers numerically with trailing zeros ignored (1.3 == 1.3.0); a pre-release
// or development release before its release, a post-release after it; 1.0.dev0 < 1.0a1 <
// 1.0a1.post1 < 1.0rc1 < 1.0 < 1.0+local < 1.0.post1.
class ReleaseVersion {
public:
    // None when the text is not a version.
    static std::optional<ReleaseVersion> parse(const QString& text);

    std::strong_ordering operator<=>(const ReleaseVersion& other) const;
    bool operator==(const ReleaseVersion& other) const { return (*this <=> other) == 0; }

    bool is_prerelease() const { return _pre.has_value() || _dev.has_value(); }

private:
    // Numbers are kept as digit strings without leading zeros, so any length compares exactly.
    struct Pre {
        int kind = 0;  // 0 a, 1 b, 2 rc
        QString number;
    };
    struct LocalPart {
        bool numeric = false;
        QString text;
    };

    QString _epoch;
    std::vector<QString> _release;  // trailing zeros removed
    std::optional<Pre> _pre;
    std::optional<QString> _post;
    std::optional<QString> _dev;
    std::vector<LocalPart> _local;
};

} // namespace velmoran
