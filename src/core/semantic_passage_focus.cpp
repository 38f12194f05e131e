#include "core/semantic_passage_focus.h"

#include "core/semantic_sentence_boundaries.h"
#include "util/text.h"

#include <QRegularExpression>

#include <unicode/uchar.h>

namespace velmoran {

namespace {

bool is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
           || (c >= 0xF900 && c <= 0xFAFF);
}

bool is_closer(char32_t c)
{
    switch (c) {
    case U'"': case U'\'': case U'\u201D': case U'\u2019': case U'\u00BB': case U'\uFF09': case U')':
    case U']': case U'}': case U'\u300D': case U'\u300F': case U'\u3011':
        return true;
    default:
        return false;
    }
}

bool is_sentence_ending(char32_t c)
{
    switch (c) {
    case U'.': case U'!': case U'?': case U'\u3002': case U'\uFF01': case U'\uFF1F':
        return true;
    default:
        return false;
    }
}

bool is_incomplete_opening(char32_t c)
{
    switch (c) {
    case U',': case U';': case U':': case U'.': case U'!': case U'?': case U')': case U']': case U'}':
    case U'\u00BB': case U'\u201D': case U'\u2019': case U'\u3001': case U'\uFF0C': case U'\uFF1B':
    case U'\uFF1A':
        return true;
    default:
        return false;
    }
}

// A printed page number standing in front of a sentence, optionally after a page word. A bare
// number counts only at the start of the text: further on, "25 participants took part." is a
// sentence that begins with a number, not a page marker.
const QRegularExpression& page_marker_with_word()
{
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*(?:page|sayfa|seite|página|страница)\s*\d{1,3}\s+(?=\S))"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression& page_marker_any()
{
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*(?:(?:page|sayfa|seite|página|страница)\s*)?\d{1,3}\s+(?=\S))"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

QString strip_page_marker(const QString& sentence, bool first_sentence)
{
    const QRegularExpression& re = first_sentence ? page_marker_any() : page_marker_with_word();
    const QRegularExpressionMatch match = re.match(sentence);
    if (!match.hasMatch())
        return sentence;
    return text::strip(sentence.mid(match.capturedEnd()));
}

bool complete_start(const std::u32string& s)
{
    if (s.empty())
        return false;
    if (is_incomplete_opening(s.front()))
        return false;
    for (const char32_t c : s) {
        if (!u_isalpha(UChar32(c)))
            continue;
        if (is_cjk(c))
            return true;
        return !u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE);
    }
    if (u_isdigit(UChar32(s.front())))
        return true;
    return is_cjk(s[0]) || (s.size() > 1 && is_cjk(s[1]));
}

bool complete_end(const std::u32string& s)
{
    size_t k = s.size();
    while (k > 0 && (text::is_space(s[k - 1]) || is_closer(s[k - 1])))
        --k;
    return k > 0 && is_sentence_ending(s[k - 1]);
}

} // namespace

QString _normalize_spaces(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == QChar(0x00AD))
            continue;
        const bool blank = c == u' ' || c == u'\t' || c == u'\f' || c == u'\v';
        if (blank) {
            if (!out.endsWith(u' '))
                out += u' ';
            continue;
        }
        out += c;
    }
    static const QRegularExpression around_line_feed(QStringLiteral(" ?\n ?"));
    out.replace(around_line_feed, QStringLiteral("\n"));
    static const QRegularExpression many_line_feeds(QStringLiteral("\n{3,}"));
    out.replace(many_line_feeds, QStringLiteral("\n\n"));
    return text::strip(out);
}

std::vector<SentenceSpan> sentence_spans(const QString& text, const QString& locale)
{
    Q_UNUSED(locale);
    std::vector<SentenceSpan> spans;
    const QString normalized = _normalize_spaces(text);
    if (normalized.isEmpty())
        return spans;
    const std::vector<qsizetype> offsets = text::utf16_offsets(normalized);
    bool first = true;
    for (const auto& [start, end] : sentence_ranges(normalized)) {
        const QString raw = normalized.mid(offsets[size_t(start)], offsets[size_t(end)] - offsets[size_t(start)]);
        const QString sentence = strip_page_marker(text::strip(raw), first);
        first = false;
        if (sentence.isEmpty())
            continue;
        const std::u32string points = text::to_code_points(sentence);
        spans.push_back({sentence, start, end, complete_start(points), complete_end(points)});
    }
    return spans;
}

} // namespace velmoran
