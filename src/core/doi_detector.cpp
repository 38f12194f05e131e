#include "core/doi_detector.h"

#include "core/log.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QRegularExpression>

#include <algorithm>
#include <exception>

namespace velmoran {

const char* const DOI_PATTERN = "10\\.[0-9]{4,9}/[A-Za-z0-9\\-._;()/:]+";

namespace {

const Logger logger(QStringLiteral("core.doi_detector"));

// The article's own DOI stands on its first pages; later pages cite other works.
constexpr int PAGES_READ = 3;
constexpr qsizetype LONGEST_DOI = 2048;
const QLatin1String DOI_RESOLVER_HOST("doi.org");

QString strip_chars(QString text, QStringView chars, bool leading)
{
    if (leading) {
        qsizetype begin = 0;
        while (begin < text.size() && chars.contains(text[begin]))
            ++begin;
        text.remove(0, begin);
    }
    while (!text.isEmpty() && chars.contains(text.back()))
        text.chop(1);
    return text;
}

} // namespace

QString normalize_doi(const QString& value)
{
    static const QRegularExpression doi_prefix(QStringLiteral("^doi\\s*:\\s*"),
                                               QRegularExpression::CaseInsensitiveOption
                                                   | QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression resolver_prefix(
        QStringLiteral("^https?://(?:dx\\.)?%1/").arg(QRegularExpression::escape(DOI_RESOLVER_HOST)),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression valid(QStringLiteral("^10\\.[0-9]{4,9}/\\S+$"),
                                          QRegularExpression::CaseInsensitiveOption
                                              | QRegularExpression::UseUnicodePropertiesOption);
    const QStringView trailing_punctuation = u".,;:";

    QString doi = text::strip(value);
    if (doi.isEmpty())
        return {};
    doi.remove(doi_prefix);
    doi.remove(resolver_prefix);
    doi = strip_chars(text::strip(doi), u"<>\"'", true);
    doi = strip_chars(doi, trailing_punctuation, false);
    static const char16_t BRACKETS[][2] = {{u'(', u')'}, {u'[', u']'}, {u'{', u'}'}};
    for (const auto& pair : BRACKETS) {
        const QChar opening(pair[0]);
        const QChar closing(pair[1]);
        while (doi.endsWith(closing) && doi.count(closing) > doi.count(opening)) {
            doi.chop(1);
            doi = text::rstrip(doi);
        }
    }
    doi = strip_chars(doi, trailing_punctuation, false);
    if (text::length(doi) > LONGEST_DOI)
        return {};
    if (std::any_of(doi.begin(), doi.end(), [](QChar c) { return c.unicode() < 32; }))
        return {};
    if (!valid.match(doi).hasMatch())
        return {};
    return text::lower(doi);
}

std::optional<QString> detect_doi(const QString& file_path)
{
    QString text;
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(file_path);
        const int pages = std::min(PAGES_READ, document.page_count());
        QStringList texts;
        for (int i = 0; i < pages; ++i)
            texts.append(document.page(i).text());
        text = texts.join(QLatin1Char('\n'));
    } catch (const std::exception& failure) {
        logger.exception(LogLevel::Error, QStringLiteral("DOI detection failed for %1").arg(file_path), failure);
        return std::nullopt;
    }
    static const QRegularExpression pattern(QString::fromLatin1(DOI_PATTERN));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QString doi = normalize_doi(match.captured(0));
    if (doi.isEmpty())
        return std::nullopt;
    return doi;
}

} // namespace velmoran
