/*
 * Turns version text into normalised parts and orders two versions by them. parse() matches the
 * stripped text against a single pattern and keeps each number as digits without leading zeros;
 * the comparison depends on that form, because it ranks numbers by length first. operator<=> goes
 * through epoch, release, pre, post, dev and local in that order and returns at the first
 * difference. Where a part may be absent, a rank decides first, and contents are compared only
 * when both sides have the part.
 */
#include "util/release_version.h"

#include "util/text.h"

#include <QRegularExpression>

namespace velmoran {

namespace {

const QRegularExpression& version_pattern()
{
    // A post-release has two spellings with separate number groups: "1.0-1" fills post_n1, while
    // "1.0.post1" fills post_n2. Built once, on first use.
    static const QRegularExpression pattern(
        QStringLiteral("^v?"
                       "(?:(?<epoch>[0-9]+)!)?"
                       "(?<release>[0-9]+(?:\\.[0-9]+)*)"
                       "(?<pre>[-_.]?(?<pre_l>alpha|a|beta|b|preview|pre|c|rc)[-_.]?(?<pre_n>[0-9]+)?)?"
                       "(?<post>(?:-(?<post_n1>[0-9]+))|(?:[-_.]?(?<post_l>post|rev|r)[-_.]?(?<post_n2>[0-9]+)?))?"
                       "(?<dev>[-_.]?(?<dev_l>dev)[-_.]?(?<dev_n>[0-9]+)?)?"
                       "(?:\\+(?<local>[a-z0-9]+(?:[-_.][a-z0-9]+)*))?$"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Stops before the last digit, so "007" gives "7" and "000" gives "0". Empty input also gives "0",
// which makes an omitted number count as zero.
QString canonical_number(const QString& digits)
{
    qsizetype start = 0;
    while (start + 1 < digits.size() && digits[start] == QLatin1Char('0')) {
        ++start;
    }
    return digits.isEmpty() ? QStringLiteral("0") : digits.mid(start);
}

// Both sides must come from canonical_number(): without leading zeros the longer number is larger
// ("10" over "9"), and at equal length text order is numeric order. Nothing is converted to an
// integer, so nothing can overflow.
std::strong_ordering compare_numbers(const QString& left, const QString& right)
{
    if (left.size() != right.size()) {
        return left.size() <=> right.size();
    }
    const int order = left.compare(right);
    return order <=> 0;
}

// Absent parts sort below or above every present one, depending on the part.
enum class Rank { Lowest = 0, Present = 1, Highest = 2 };

} // namespace

std::optional<ReleaseVersion> ReleaseVersion::parse(const QString& text)
{
    const QRegularExpressionMatch match = version_pattern().match(text::strip(text));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    ReleaseVersion version;
    // An absent epoch is captured as empty text and becomes "0", so "1.0" equals "0!1.0".
    version._epoch = canonical_number(match.captured(u"epoch"));
    for (const QString& part : match.captured(u"release").split(QLatin1Char('.'))) {
        version._release.push_back(canonical_number(part));
    }
    // "1.0.0" is kept as just "1", and "0.0" as an empty list.
    while (!version._release.empty() && version._release.back() == QLatin1String("0")) {
        version._release.pop_back();
    }
    // Tests the whole group, not its number, since "1.0rc" is a pre-release with number 0.
    if (match.hasCaptured(u"pre") && !match.captured(u"pre").isEmpty()) {
        const QString letters = match.captured(u"pre_l").toLower();
        Pre pre;
        pre.kind = letters == QLatin1String("a") || letters == QLatin1String("alpha") ? 0
                 : letters == QLatin1String("b") || letters == QLatin1String("beta")  ? 1
                                                                                      : 2;
        pre.number = canonical_number(match.captured(u"pre_n"));
        version._pre = pre;
    }
    if (match.hasCaptured(u"post") && !match.captured(u"post").isEmpty()) {
        const QString number = match.captured(u"post_n1").isEmpty() ? match.captured(u"post_n2") : match.captured(u"post_n1");
        version._post = canonical_number(number);
    }
    if (match.hasCaptured(u"dev") && !match.captured(u"dev").isEmpty()) {
        version._dev = canonical_number(match.captured(u"dev_n"));
    }
    if (match.hasCaptured(u"local") && !match.captured(u"local").isEmpty()) {
        static const QRegularExpression separators(QStringLiteral("[-_.]"));
        static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
        // Lower case and a split at any separator make "+Ubuntu-01" equal to "+ubuntu.1".
        for (const QString& part : match.captured(u"local").toLower().split(separators)) {
            const bool numeric = digits.match(part).hasMatch();
            version._local.push_back({numeric, numeric ? canonical_number(part) : part});
        }
    }
    return version;
}

std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion& other) const
{
    if (const auto order = compare_numbers(_epoch, other._epoch); order != 0) {
        return order;
    }
    for (size_t i = 0; i < std::min(_release.size(), other._release.size()); ++i) {
        if (const auto order = compare_numbers(_release[i], other._release[i]); order != 0) {
            return order;
        }
    }
    // The shared numbers are equal, and the longer list ends in a non-zero number, so it is
    // larger: 1.2 < 1.2.0.1.
    if (_release.size() != other._release.size()) {
        return _release.size() <=> other._release.size();
    }

    // A development release without a pre- or post-release comes before every pre-release of
    // its release; no pre-release at all comes after them.
    const auto pre_rank = [](const ReleaseVersion& v) {
        // The post check matters: without it 1.0.post1.dev2 would rank lowest and sort before
        // 1.0a1.
        if (!v._pre && !v._post && v._dev) {
            return Rank::Lowest;
        }
        return v._pre ? Rank::Present : Rank::Highest;
    };
    if (const auto order = pre_rank(*this) <=> pre_rank(other); order != 0) {
        return order;
    }
    if (_pre && other._pre) {
        if (const auto order = _pre->kind <=> other._pre->kind; order != 0) {
            return order;
        }
        if (const auto order = compare_numbers(_pre->number, other._pre->number); order != 0) {
            return order;
        }
    }

    const auto post_rank = [](const ReleaseVersion& v) { return v._post ? Rank::Present : Rank::Lowest; };
    if (const auto order = post_rank(*this) <=> post_rank(other); order != 0) {
        return order;
    }
    if (_post && other._post) {
        if (const auto order = compare_numbers(*_post, *other._post); order != 0) {
            return order;
        }
    }

    // The reverse of the post rule: an absent dev part ranks highest, so 1.0a1.dev1 < 1.0a1.
    const auto dev_rank = [](const ReleaseVersion& v) { return v._dev ? Rank::Present : Rank::Highest; };
    if (const auto order = dev_rank(*this) <=> dev_rank(other); order != 0) {
        return order;
    }
    if (_dev && other._dev) {
        if (const auto order = compare_numbers(*_dev, *other._dev); order != 0) {
            return order;
        }
    }

    // Local labels: none sorts first; numeric parts above alphanumeric ones, which compare as text.
    for (size_t i = 0; i < std::min(_local.size(), other._local.size()); ++i) {
        const LocalPart& left = _local[i];
        const LocalPart& right = other._local[i];
        if (left.numeric != right.numeric) {
            return left.numeric ? std::strong_ordering::greater : std::strong_ordering::less;
        }
        const auto order = left.numeric ? compare_numbers(left.text, right.text) : (left.text.compare(right.text) <=> 0);
        if (order != 0) {
            return order;
        }
    }
    // When one label is the start of the other, the shorter sorts first: 1.0+a < 1.0+a.1.
    return _local.size() <=> other._local.size();
}

} // namespace velmoran
