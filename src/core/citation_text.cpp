/*
 * Joins a copied passage and its inline citation. Both are trimmed first, and if either is then
 * empty the other is returned alone. Otherwise the upper-cased format picks the placement, and the
 * sentence styles look backwards from the end of the passage for the mark the citation must
 * precede.
 */
#include "core/citation_text.h"

#include "util/text.h"

namespace velmoran {

namespace {

bool is_terminal_mark(QChar c)
{
    return c == u'.' || c == u'!' || c == u'?' || c == QChar(0x3002) || c == QChar(0xFF01) || c == QChar(0xFF1F);
}

bool is_closing_mark(QChar c)
{
    return c == u'"' || c == u'\'' || c == QChar(0x201D) || c == QChar(0x2019) || c == u')' || c == u']';
}

} // namespace

QString append_inline_citation(const QString& copied_text, const QString& inline_citation,
                               const QString& citation_format)
{
    const QString text = text::strip(copied_text);
    const QString citation = text::strip(inline_citation);
    if (text.isEmpty())
        return citation;
    if (citation.isEmpty())
        return text;

    const QString format = text::upper(text::strip(citation_format));
    if (format == u"CHICAGO18NB")
        return text::strip(text + citation);
    if (format != u"IEEE" && format != u"MLA9" && format != u"CHICAGO18AD")
        return text::strip(text + u' ' + citation);

    // Every mark involved is a single UTF-16 unit, so walking units is walking characters.
    qsizetype end = text.size();
    while (end > 0 && is_closing_mark(text.at(end - 1)))
        --end;
    if (end == 0 || !is_terminal_mark(text.at(end - 1)))
        return text::strip(text + u' ' + citation);

    // With MLA9, the quoted passage "It ended." and (Lee 4): the closing quote is skipped, the
    // full stop is found, and the result is "It ended (Lee 4)."
    const QString before = text::rstrip(text.left(end - 1));
    return text::strip(before + u' ' + citation + text.mid(end - 1));
}

} // namespace velmoran
