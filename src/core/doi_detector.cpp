#include "core/doi_detector.h"

#include "core/crossref_client.h"
#include "core/log.h"
#include "core/semantic_text_quality.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QRegularExpression>

#include <algorithm>
#include <exception>

namespace velmoran {

const char* const DOI_PATTERN = "10\\.[0-9]{4,9}/[A-Za-z0-9\\-._;()/:]+";

namespace {

const Logger doi_detector_log(QStringLiteral("core.doi_detector"));

// The article's own DOI stands on its first pages; later pages cite other works.
constexpr int PAGES_READ = 3;

// "[2]", "[Knu84]", "2." or "2)" opening a line: an entry of a numbered or labelled reference
// list. A DOI opening a line ("10.1145/…") is no label.
bool opens_with_label(const QString& line)
{
    static const QRegularExpression label(QStringLiteral(R"(^\s*(?:\[[^\]\s]{1,12}\]|[0-9]{1,3}[.)](?=\s|$)))"));
    return label.match(line).hasMatch();
}

// A heading over a reference list, set as headings are: opening with a capital (or a letter
// without case) and without a closing full stop. A paragraph's line that wraps to the lone word
// "references." is none.
bool heads_a_reference_list(const QString& line)
{
    const QString trimmed = text::strip(line);
    if (trimmed.endsWith(u'.') || !is_bibliography_heading_line(trimmed))
        return false;
    const auto first_letter = std::find_if(trimmed.begin(), trimmed.end(), [](QChar c) { return c.isLetter(); });
    return first_letter != trimmed.end() && !first_letter->isLower();
}

} // namespace

std::optional<QString> own_doi(const QStringList& page_texts)
{
    static const QRegularExpression pattern(QString::fromLatin1(DOI_PATTERN));
    bool in_references = false;
    for (qsizetype page = 0; page < std::min<qsizetype>(PAGES_READ, page_texts.size()); ++page) {
        // A labelled entry runs to the end of its text block (a blank line in the plain text).
        bool in_entry = false;
        for (const QString& line : text::split_lines(page_texts.at(page))) {
            if (text::strip(line).isEmpty()) {
                in_entry = false;
                continue;
            }
            // Whatever follows the heading is the list, on this page and the next ones read.
            if (in_references || heads_a_reference_list(line)) {
                in_references = true;
                continue;
            }
            if (opens_with_label(line))
                in_entry = true;
            if (in_entry)
                continue;
            const QRegularExpressionMatch match = pattern.match(line);
            if (!match.hasMatch())
                continue;
            // The registry client's own normalisation, so that a detected DOI is the one a lookup uses.
            const QString doi = _normalize_doi(match.captured(0));
            if (doi.isEmpty())
                return std::nullopt;
            return doi;
        }
    }
    return std::nullopt;
}

std::optional<QString> detect_doi(const QString& file_path)
{
    QStringList texts;
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(file_path);
        const int pages = std::min(PAGES_READ, document.page_count());
        // A page that cannot be read gives no text; the pages around it still give theirs.
        for (int i = 0; i < pages; ++i)
            texts.append(document.page_text(i).text);
    } catch (const std::exception& failure) {
        doi_detector_log.exception(LogLevel::Error, QStringLiteral("DOI detection failed for %1").arg(file_path), failure);
        return std::nullopt;
    }
    return own_doi(texts);
}

} // namespace velmoran
