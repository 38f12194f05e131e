/*
 * Guesses citation metadata from the text of a PDF's first pages. `extract_pdf_metadata` opens the
 * file and collects the page texts; `guess_pdf_metadata` works on those texts alone, combining the
 * shared hint rules with its own guesses for title, language, volume and issue. An unreadable
 * file, a cancelled read or pages without text give an empty object, which callers take as nothing
 * found. Otherwise the result has at least a type and a language, and other keys appear only when
 * something was found.
 */
#include "ui/components/metadata_form_extraction.h"

#include "core/doi_detector.h"
#include "core/metadata_hints.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QDate>
#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <vector>

namespace velmoran {

namespace {

// Pages whose text the guesses are drawn from.
constexpr int TEXT_PAGES = 8;
// Pages searched for printed page numbers, which reach further into the document than the text.
constexpr int MARKER_PAGES = 28;
// Counted after blank lines are dropped.
constexpr int HEAD_LINES = 80;

// `\b`, `\d` and `\s` must see Turkish and other non-ASCII letters and digits.
QRegularExpression unicode_pattern(const char* pattern, bool ignore_case = false)
{
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (ignore_case)
        options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(QString::fromUtf8(pattern), options);
}

// Compares case-sensitively, so pass folded text and lower-case needles.
bool contains_any(const QString& haystack, std::initializer_list<const char*> needles)
{
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char* needle) { return haystack.contains(QString::fromUtf8(needle)); });
}

// Takes the first line of 12 to 180 characters without a word typical of links, abstracts or
// institutions. "Abstract" alone already fails on length, and "Faculty of Letters" on its first
// word.
std::optional<QString> find_title(const QStringList& head)
{
    for (const QString& line : head) {
        const qsizetype size = text::length(line);
        if (size < 12 || size > 180)
            continue;
        const QString folded = text::casefold(line);
        if (!contains_any(folded, {"doi", "http://", "https://", "abstract", "öz", "keywords", "üniversite",
                                   "university", "enstitü", "faculty", "fakülte"}))
            return line;
    }
    return std::nullopt;
}

// Counts letters by script first and looks for common words only when no script reaches its
// threshold; English is the fallback.
QString detect_language(const QString& joined, const QString& folded)
{
    int cyrillic = 0, kana = 0, cjk = 0, turkish = 0;
    static const QString turkish_letters = QStringLiteral("çğıöşüÇĞİÖŞÜ");
    for (const char32_t c : text::to_code_points(joined)) {
        if (c >= 0x0400 && c <= 0x04FF)
            ++cyrillic;
        else if (c >= 0x3040 && c <= 0x30FF)
            ++kana;
        else if (c >= 0x4E00 && c <= 0x9FFF)
            ++cjk;
        else if (c < 0x10000 && turkish_letters.contains(QChar(char16_t(c))))
            ++turkish;
    }
    // Must come before the Chinese test, because Japanese mixes kana with the same ideographs: a
    // text with 300 ideographs and 40 kana is Japanese.
    if (kana >= 10)
        return QStringLiteral("ja");
    if (cjk >= 24)
        return QStringLiteral("zh");
    if (cyrillic >= 80)
        return QStringLiteral("ru");
    if (turkish >= 8)
        return QStringLiteral("tr");
    // The spaces around each word keep " el " from matching inside words such as "model".
    if (contains_any(folded, {" el ", " la ", " y ", " para "}))
        return QStringLiteral("es");
    if (contains_any(folded, {" der ", " die ", " und ", " für "}))
        return QStringLiteral("de");
    if (contains_any(folded, {" le ", " les ", " et ", " pour "}))
        return QStringLiteral("fr");
    return QStringLiteral("en");
}

void find_volume_and_issue(const QStringList& head, json::Json& result)
{
    // In "Vol. 12, No. 3" the two patterns capture 12 and 3. The closing `\b` refuses numbers of
    // more than four digits instead of taking their first four.
    static const QRegularExpression volume = unicode_pattern(R"(\b(?:vol(?:ume)?|cilt)\s*[:.]?\s*(\d{1,4})\b)", true);
    static const QRegularExpression issue = unicode_pattern(R"(\b(?:no\.?|issue|sayı|sayi)\s*[:.]?\s*(\d{1,4})\b)", true);
    std::optional<QString> volume_found, issue_found;
    // The first match of each kind is kept, and the two may come from different lines.
    for (const QString& line : head) {
        if (!volume_found)
            volume_found = numbered(volume, line);
        if (!issue_found)
            issue_found = numbered(issue, line);
        if (volume_found && issue_found)
            break;
    }
    if (volume_found)
        result["volume"] = volume_found->toStdString();
    if (issue_found)
        result["issue"] = issue_found->toStdString();
}

} // namespace

json::Json extract_pdf_metadata(const QString& file_path, const std::function<bool()>& cancelled)
{
    // An empty `cancelled` function means the read cannot be cancelled; calling it unchecked would
    // throw.
    const auto stop = [&] { return cancelled && cancelled(); };
    QStringList page_texts;
    int page_count = 0;
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(file_path);
        if (stop())
            return json::Json::object();
        page_count = document.page_count();
        // Reads enough for both purposes, 28 pages at most: a document of 300 pages gives 28, one
        // of 5 gives 5.
        const int pages_read = std::min(std::max(TEXT_PAGES, MARKER_PAGES), page_count);
        for (int i = 0; i < pages_read; ++i) {
            // Checked before each page so that a long read stops soon; the pages read so far are
            // dropped.
            if (stop())
                return json::Json::object();
            // A page that cannot be read gives no text; the pages around it still give theirs.
            page_texts.append(document.page_text(i).text);
        }
    } catch (...) {
        return json::Json::object();
    }
    return guess_pdf_metadata(page_texts, page_count);
}

json::Json guess_pdf_metadata(const QStringList& page_texts, int page_count)
{
    if (page_count <= 0 || page_texts.isEmpty())
        return json::Json::object();
    std::vector<HintPageMarker> markers;
    // Markers pair the page's position, counted from 1, with the number printed on it: 145 on the
    // third page gives {3, 145}. Pages without a printed number are left out.
    for (qsizetype i = 0; i < std::min<qsizetype>(MARKER_PAGES, page_texts.size()); ++i) {
        if (const std::optional<qint64> printed = hint_page_marker(page_texts.at(i)))
            markers.push_back({int(i) + 1, *printed});
    }
    const QStringList text_pages = page_texts.mid(0, TEXT_PAGES);
    const QString joined = text_pages.join(QLatin1Char('\n'));
    // Scanned pages without a text layer end here, before a type or language is guessed from
    // nothing.
    if (text::strip(joined).isEmpty())
        return json::Json::object();
    QStringList lines;
    for (const QString& raw : text::split_lines(joined)) {
        const QString line = text::strip(raw);
        if (!line.isEmpty())
            lines.append(line);
    }
    const QStringList head = lines.mid(0, HEAD_LINES);
    const QString folded = text::casefold(joined);

    // The year, the venue, the page range and the type follow the import's rules: a year only from
    // a line that dates or cites the work, a venue only from a line that reads like one, pages only
    // from a printed range, a thesis or coursework only on their own words.
    MetadataHintInput input;
    input.page_count = page_count;
    input.page_texts = text_pages;
    input.markers = markers;
    const json::Json hints = metadata_hints_from_input(input, QDate::currentDate().year());

    json::Json result = json::Json::object();
    // Falls back to journal when the hints name no type.
    result["source_type"] = hints.value("source_type", std::string("journal"));
    result["language"] = detect_language(joined, folded).toStdString();
    if (const auto title = find_title(head))
        result["title"] = title->toStdString();
    // Copied only when present, so that a missing key stays missing and a later merge can fill it.
    for (const char* key : {"year", "journal", "pages"}) {
        if (hints.contains(key))
            result[key] = hints[key];
    }
    find_volume_and_issue(head, result);
    // The lookup's own rule, so that the form and the import take the same DOI from a PDF.
    if (const auto doi = own_doi(text_pages))
        result["doi"] = doi->toStdString();
    return result;
}

} // namespace velmoran
