#include "core/doi_detector.h"

#include "core/crossref_client.h"
#include "core/log.h"
#include "pdf/pdf_document.h"

#include <QRegularExpression>

#include <algorithm>
#include <exception>

namespace velmoran {

const char* const DOI_PATTERN = "10\\.[0-9]{4,9}/[A-Za-z0-9\\-._;()/:]+";

namespace {

const Logger doi_detector_log(QStringLiteral("core.doi_detector"));

// The article's own DOI stands on its first pages; later pages cite other works.
constexpr int PAGES_READ = 3;

} // namespace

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
        doi_detector_log.exception(LogLevel::Error, QStringLiteral("DOI detection failed for %1").arg(file_path), failure);
        return std::nullopt;
    }
    static const QRegularExpression pattern(QString::fromLatin1(DOI_PATTERN));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // The registry client's own normalisation, so that a detected DOI is the one a lookup uses.
    const QString doi = _normalize_doi(match.captured(0));
    if (doi.isEmpty())
        return std::nullopt;
    return doi;
}

} // namespace velmoran
