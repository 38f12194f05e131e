#include "ui/components/metadata_form_extraction.h"

#include "core/metadata_hints.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QDate>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <vector>

namespace velmoran {

namespace {

constexpr int TEXT_PAGES = 8;
constexpr int MARKER_PAGES = 28;
constexpr int HEAD_LINES = 80;
constexpr int RANGE_LINES = 240;

// `\b`, `\d` and `\s` must see Turkish and other non-ASCII letters and digits.
QRegularExpression unicode_pattern(const char* pattern, bool ignore_case = false)
{
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (ignore_case)
        options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(QString::fromUtf8(pattern), options);
}

bool contains_any(const QString& haystack, std::initializer_list<const char*> needles)
{
    return std::any_of(needles.begin(), needles.end(),
                       [&](const char* needle) { return haystack.contains(QString::fromUtf8(needle)); });
}

std::optional<qint64> number(const QString& digits)
{
    return text::parse_int(digits);
}

std::optional<QString> find_doi(const QString& joined)
{
    static const QRegularExpression doi = unicode_pattern(R"((10\.\d{4,9}/[-._;()/:A-Z0-9]+))", true);
    const QRegularExpressionMatch match = doi.match(joined);
    if (!match.hasMatch())
        return std::nullopt;
    QString value = match.captured(1);
    while (!value.isEmpty() && QStringLiteral(").,;").contains(value.back()))
        value.chop(1);
    return value;
}

std::optional<qint64> find_year(const QString& joined)
{
    static const QRegularExpression year = unicode_pattern(R"(\b(19\d{2}|20\d{2})\b)");
    const QRegularExpressionMatch match = year.match(joined);
    if (!match.hasMatch())
        return std::nullopt;
    const std::optional<qint64> value = number(match.captured(1));
    if (!value || *value < 1900 || *value > QDate::currentDate().year() + 1)
        return std::nullopt;
    return value;
}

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
    if (kana >= 10)
        return QStringLiteral("ja");
    if (cjk >= 24)
        return QStringLiteral("zh");
    if (cyrillic >= 80)
        return QStringLiteral("ru");
    if (turkish >= 8)
        return QStringLiteral("tr");
    if (contains_any(folded, {" el ", " la ", " y ", " para "}))
        return QStringLiteral("es");
    if (contains_any(folded, {" der ", " die ", " und ", " für "}))
        return QStringLiteral("de");
    if (contains_any(folded, {" le ", " les ", " et ", " pour "}))
        return QStringLiteral("fr");
    return QStringLiteral("en");
}

QString detect_source_type(const QString& folded)
{
    if (contains_any(folded, {"thesis", "tez", "dissertation", "yüksek lisans", "doktora"}))
        return QStringLiteral("thesis");
    if (contains_any(folded, {"conference", "proceedings", "kongre", "symposium"}))
        return QStringLiteral("conference");
    if (contains_any(folded, {"ödev", "assignment", "vize", "final"}))
        return QStringLiteral("report");
    return QStringLiteral("journal");
}

std::optional<QString> find_journal(const QStringList& head)
{
    for (const QString& line : head) {
        if (contains_any(text::casefold(line), {"journal", "dergi", "revista", "revue", "zeitschrift"}))
            return line;
    }
    return std::nullopt;
}

std::optional<QString> range_from_text(const QStringList& lines)
{
    static const QRegularExpression range = unicode_pattern(R"(\b(\d{1,4})\s*[-–—]\s*(\d{1,4})\b)");
    static const QRegularExpression pages_mark = unicode_pattern(R"(\b(?:pp?\.?|pages?|sayfa|s\.)\b)", true);
    static const QRegularExpression volume_mark =
        unicode_pattern(R"(\b(?:vol(?:ume)?|cilt|issue|sayı|sayi|no\.?|journal|dergi|proceedings)\b)", true);
    static const QRegularExpression year_in_parentheses = unicode_pattern(R"(\([^)]*\b(?:19|20)\d{2}\b[^)]*\))");
    static const QRegularExpression year_then_range =
        unicode_pattern(R"(\b(?:19|20)\d{2}\s*[:;,]\s*\d{1,4}\s*[-–—]\s*\d{1,4}\b)");
    static const QRegularExpression authors_mark = unicode_pattern(R"(\b(?:et al\.?|and|ve)\b)");

    std::optional<QString> best;
    double best_score = 0;
    const qsizetype count = std::min<qsizetype>(RANGE_LINES, lines.size());
    for (qsizetype i = 0; i < count; ++i) {
        const QString& line = lines.at(i);
        auto matches = range.globalMatch(line);
        if (!matches.hasNext())
            continue;
        // The line's own marks score every range on it alike.
        double line_score = 0;
        if (pages_mark.match(line).hasMatch())
            line_score += 14;
        if (volume_mark.match(line).hasMatch())
            line_score += 10;
        if (i < HEAD_LINES)
            line_score += std::max(0.0, 9 - 0.08 * double(i));
        if (year_in_parentheses.match(line).hasMatch())
            line_score -= 8;
        if (year_then_range.match(line).hasMatch())
            line_score -= 12;
        if (authors_mark.match(text::casefold(line)).hasMatch())
            line_score -= 3;
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            const std::optional<qint64> first = number(match.captured(1));
            const std::optional<qint64> last = number(match.captured(2));
            if (!first || !last || *first <= 0 || *last <= 0 || *last < *first)
                continue;
            const qint64 size = *last - *first;
            double score = line_score;
            if (size >= 2 && size <= 80)
                score += 6;
            else if (size <= 1)
                score += 1;
            else if (size > 500)
                score -= 3;
            if (!best || score > best_score) {
                best = QStringLiteral("%1-%2").arg(*first).arg(*last);
                best_score = score;
            }
        }
    }
    if (best && best_score >= 6)
        return best;
    return std::nullopt;
}

void find_volume_and_issue(const QStringList& head, json::Json& result)
{
    static const QRegularExpression volume = unicode_pattern(R"(\b(?:vol(?:ume)?|cilt)\s*[:.]?\s*(\d{1,4})\b)", true);
    static const QRegularExpression issue = unicode_pattern(R"(\b(?:no\.?|issue|sayı|sayi)\s*[:.]?\s*(\d{1,4})\b)", true);
    std::optional<QString> volume_found, issue_found;
    for (const QString& line : head) {
        if (!volume_found) {
            const QRegularExpressionMatch match = volume.match(line);
            if (match.hasMatch())
                volume_found = match.captured(1);
        }
        if (!issue_found) {
            const QRegularExpressionMatch match = issue.match(line);
            if (match.hasMatch())
                issue_found = match.captured(1);
        }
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
    const auto stop = [&] { return cancelled && cancelled(); };
    QStringList page_texts;
    int page_count = 0;
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(file_path);
        if (stop())
            return json::Json::object();
        page_count = document.page_count();
        const int pages_read = std::min(std::max(TEXT_PAGES, MARKER_PAGES), page_count);
        for (int i = 0; i < pages_read; ++i) {
            if (stop())
                return json::Json::object();
            page_texts.append(document.page(i).text());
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
    for (qsizetype i = 0; i < std::min<qsizetype>(MARKER_PAGES, page_texts.size()); ++i) {
        if (const std::optional<qint64> printed = hint_page_marker(page_texts.at(i)))
            markers.push_back({int(i) + 1, *printed});
    }
    const QStringList text_pages = page_texts.mid(0, TEXT_PAGES);
    const QString joined = text_pages.join(QLatin1Char('\n'));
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

    json::Json result = json::Json::object();
    result["source_type"] = detect_source_type(folded).toStdString();
    result["language"] = detect_language(joined, folded).toStdString();
    if (const auto title = find_title(head))
        result["title"] = title->toStdString();
    if (const auto year = find_year(joined))
        result["year"] = *year;
    if (const auto journal = find_journal(head))
        result["journal"] = journal->toStdString();
    find_volume_and_issue(head, result);
    std::optional<QString> pages = range_from_text(lines);
    if (!pages)
        if (const auto range = page_range_from_markers(markers, page_count))
            pages = QStringLiteral("%1-%2").arg(range->first).arg(range->second);
    if (pages)
        result["pages"] = pages->toStdString();
    if (const auto doi = find_doi(joined))
        result["doi"] = doi->toStdString();
    return result;
}

} // namespace velmoran
