#include "core/metadata_hints.h"

#include "core/log.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QDate>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <array>
#include <map>

namespace velmoran {

namespace {

constexpr int TEXT_PAGES = 8;
constexpr int MARKER_PAGES = 36;
constexpr int FIRST_PAGE_LINES = 60;
constexpr int SPAN_LINES = 90;
constexpr int JOURNAL_LINES = 180;
constexpr int TEXT_LINES = 220;
constexpr int TYPE_LINES = 260;
constexpr int REPORT_YEAR_LINES = 80;
constexpr int MAX_AUTHORS = 6;
constexpr int MAX_FILE_NAME_AUTHORS = 3;

QRegularExpression pattern(const char* source, bool ignore_case = false)
{
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (ignore_case)
        options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(QString::fromUtf8(source), options);
}

QString normalize_line(QString line)
{
    line.replace(QChar(0x00A0), QLatin1Char(' '));
    return text::collapse_whitespace(line);
}

QStringList normalized_lines(const QString& text)
{
    QStringList lines;
    for (const QString& raw : text::split_lines(text)) {
        const QString line = normalize_line(raw);
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

// Case-folded, decomposed and without combining marks, so "Üniversitesi" holds "universite" and
// a term written with or without its accents is found either way.
QString fold(const QString& value)
{
    const QString decomposed = text::normalize(text::casefold(value), text::NormalForm::NFKD);
    std::u32string kept;
    for (const char32_t c : text::to_code_points(decomposed)) {
        if (QChar::combiningClass(c) == 0)
            kept.push_back(c);
    }
    return text::from_code_points(kept);
}

class Terms {
public:
    Terms(std::initializer_list<const char*> terms)
    {
        for (const char* term : terms)
            _folded.append(fold(QString::fromUtf8(term)));
    }
    // `folded` must come from fold().
    bool in(const QString& folded) const
    {
        return std::any_of(_folded.begin(), _folded.end(), [&](const QString& term) { return folded.contains(term); });
    }

private:
    QStringList _folded;
};

bool is_section_word(const QString& line)
{
    static const QStringList starts{QStringLiteral("abstract"), QStringLiteral("öz"), QStringLiteral("anahtar"),
                                    QStringLiteral("keywords"), QStringLiteral("introduction"), QStringLiteral("giriş")};
    const QString folded = text::casefold(line);
    return std::any_of(starts.begin(), starts.end(), [&](const QString& start) { return folded.startsWith(start); });
}

// At least one cased letter and no lower-case one.
bool all_capitals(const QString& value)
{
    bool cased = false;
    for (const char32_t c : text::to_code_points(value)) {
        if (QChar::isLower(c) || QChar::isTitleCase(c))
            return false;
        if (QChar::isUpper(c))
            cased = true;
    }
    return cased;
}

bool has_letter(const QString& value)
{
    const std::u32string points = text::to_code_points(value);
    return std::any_of(points.begin(), points.end(), [](char32_t c) { return QChar::isLetter(c); });
}

const QRegularExpression& standalone_year_pattern()
{
    static const QRegularExpression year = pattern(R"((?<!\w)((?:19|20)[0-9]{2})(?!\w))");
    return year;
}

std::vector<int> standalone_years(const QString& line, int current_year)
{
    std::vector<int> years;
    auto matches = standalone_year_pattern().globalMatch(line);
    while (matches.hasNext()) {
        const int year = matches.next().captured(1).toInt();
        if (year >= 1900 && year <= current_year + 1)
            years.push_back(year);
    }
    return years;
}

// ---- Names -------------------------------------------------------------------------------------

QString clean_name(const QString& value)
{
    static const QRegularExpression titles = pattern(
        R"((?<!\w)(?:assoc\.? prof\.?|asst\.? prof\.?|öğr\.? üyesi|professor|prof\.?|dr\.?|doç\.?)(?!\w))", true);
    QString cleaned = normalize_line(value);
    cleaned.replace(titles, QStringLiteral(" "));
    return normalize_line(cleaned);
}

bool is_name_letter(char32_t c)
{
    static const std::u32string turkish = U"ÇĞİÖŞÜçğıöşü";
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || turkish.find(c) != std::u32string::npos;
}

bool passes_name_test(const QString& cleaned)
{
    static const Terms blocked{"ödev", "vize", "final", "ders", "program", "department", "bölüm", "university",
                               "üniversite", "enstitü", "faculty", "fakülte", "advisor", "supervisor", "journal",
                               "dergi", "doi", "http", "@", "tez", "thesis", "programı", "enstitüsü",
                               "üniversitesi", "üniversit", "universit", "institution", "institute", "school",
                               "enstit"};
    static const QRegularExpression separators = pattern(R"([\s\-]+)");
    static const QStringList forbidden_parts{QStringLiteral("t.c"), QStringLiteral("tc"), QStringLiteral("university"),
                                             QStringLiteral("programı"), QStringLiteral("enstitüsü"),
                                             QStringLiteral("üniversitesi")};
    if (cleaned.isEmpty())
        return false;
    const std::u32string points = text::to_code_points(cleaned);
    if (std::any_of(points.begin(), points.end(), [](char32_t c) { return QChar::isDigit(c); }))
        return false;
    if (blocked.in(fold(cleaned)))
        return false;
    if (all_capitals(cleaned) && text::split_whitespace(cleaned).size() >= 3)
        return false;
    const QStringList parts = cleaned.split(separators, Qt::SkipEmptyParts);
    if (parts.size() < 2 || parts.size() > 4)
        return false;
    int letter_parts = 0;
    int capitalised = 0;
    for (const QString& part : parts) {
        const std::u32string part_points = text::to_code_points(part);
        if (std::none_of(part_points.begin(), part_points.end(), is_name_letter))
            continue;
        ++letter_parts;
        QString bare = text::casefold(part);
        while (bare.startsWith(QLatin1Char('.')))
            bare.remove(0, 1);
        while (bare.endsWith(QLatin1Char('.')))
            bare.chop(1);
        if (forbidden_parts.contains(bare))
            return false;
        if (QChar::isUpper(part_points.front()) || all_capitals(part))
            ++capitalised;
    }
    return letter_parts >= 2 && capitalised >= std::max(1, letter_parts - 1);
}

json::Json author_of(const QString& cleaned)
{
    const QStringList parts = text::split_whitespace(cleaned);
    json::Json author = json::Json::object();
    if (parts.isEmpty())
        return author;
    author["last"] = parts.constLast().toStdString();
    author["first"] = parts.mid(0, parts.size() - 1).join(QLatin1Char(' ')).toStdString();
    return author;
}

bool author_is_empty(const json::Json& author)
{
    return author.empty() || (author.value("last", std::string()).empty() && author.value("first", std::string()).empty());
}

QString file_stem_with_blanks(const QString& file_name)
{
    QString stem = file_name;
    const qsizetype dot = stem.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        stem.truncate(dot);
    stem.replace(QLatin1Char('_'), QLatin1Char(' '));
    return stem;
}

// ---- Title -------------------------------------------------------------------------------------

bool passes_title_test(const QString& line)
{
    static const Terms blocked{"ödev", "vize", "final", "assignment", "homework", "seminer", "prof.", "dr.",
                               "advisor", "supervisor", "university", "universit", "üniversite", "üniversit",
                               "faculty", "fakülte", "program", "programı", "enstitü", "enstit", "institute", "doi",
                               "http://", "https://"};
    const std::u32string points = text::to_code_points(line);
    const auto size = qsizetype(points.size());
    if (size < 14 || size > 220 || !has_letter(line) || blocked.in(fold(line)))
        return false;
    const auto digits = std::count_if(points.begin(), points.end(), [](char32_t c) { return QChar::isDigit(c); });
    return double(digits) / double(size) < 0.08;
}

QString find_title(const QStringList& first_lines, const std::vector<HintSpanLine>& spans, const QString& file_name)
{
    struct Candidate {
        double score;
        qsizetype index;
        bool span;
        QString text;
    };
    std::optional<Candidate> best;
    const auto offer = [&](const Candidate& candidate) {
        if (!best || candidate.score > best->score
            || (candidate.score == best->score
                && (candidate.index < best->index || (candidate.index == best->index && candidate.span && !best->span))))
            best = candidate;
    };
    for (qsizetype i = 0; i < std::min<qsizetype>(SPAN_LINES, qsizetype(spans.size())); ++i) {
        const HintSpanLine& span = spans[std::size_t(i)];
        if (!passes_title_test(span.text))
            continue;
        double score = span.size * 12.0 + std::min(double(text::length(span.text)) * 0.4, 42.0);
        if (span.text.contains(QLatin1Char(':')))
            score += 2.2;
        if (all_capitals(span.text))
            score -= 4.0;
        offer({score, i, true, span.text});
    }
    for (qsizetype i = 0; i < std::min<qsizetype>(FIRST_PAGE_LINES, first_lines.size()); ++i) {
        const QString& line = first_lines.at(i);
        if (is_section_word(line))
            break;
        if (!passes_title_test(line))
            continue;
        double score = std::min(double(text::length(line)) * 0.55, 38.0);
        if (all_capitals(line))
            score -= 2.0;
        if (line.contains(QLatin1Char(':')))
            score += 1.4;
        score += std::max(0.0, 12.0 - 0.3 * double(i));
        offer({score, i, false, line});
    }

    QString title;
    if (best) {
        title = best->text;
    } else if (!first_lines.isEmpty()) {
        static const Terms avoided{"university", "üniversite", "faculty", "fakülte", "enstitü", "program", "lisans",
                                   "prof.", "dr.", "doi", "http://", "https://"};
        title = first_lines.constFirst();
        for (qsizetype i = 0; i < std::min<qsizetype>(FIRST_PAGE_LINES, first_lines.size()); ++i) {
            const QString& line = first_lines.at(i);
            if (text::length(line) >= 12 && !avoided.in(fold(line))) {
                title = line;
                break;
            }
        }
    }
    static const Terms institutional{"university", "universit", "üniversite", "üniversit", "faculty", "fakülte",
                                     "enstitü", "enstit"};
    if (!title.isEmpty() && institutional.in(fold(title)))
        title.clear();
    if (!title.isEmpty())
        return title;

    const QString stem = file_stem_with_blanks(file_name);
    QString longest;
    for (const QString& raw : stem.split(QLatin1Char(','))) {
        const QString part = text::strip(raw);
        if (text::length(part) >= 8 && has_letter(part) && text::length(part) > text::length(longest))
            longest = part;
    }
    return longest.isEmpty() ? stem : longest;
}

// ---- Authors -----------------------------------------------------------------------------------

json::Json find_authors(const QStringList& first_lines, const QString& title)
{
    static const Terms skipped{"prof", "dr.", "doç", "advisor", "supervisor", "öğr. üyesi", "üniversite", "enstitü",
                               "program", "ödev", "ders"};
    static const QRegularExpression separators = pattern(R"([;,|&]| and | ve )", true);
    const qsizetype position = std::max<qsizetype>(0, first_lines.indexOf(title));
    const qsizetype first = std::max<qsizetype>(0, position - 2);
    const qsizetype end = std::min<qsizetype>(first_lines.size(), position + 18);

    json::Json authors = json::Json::array();
    QSet<QString> seen;
    for (qsizetype i = first; i < end && authors.size() < MAX_AUTHORS; ++i) {
        const QString& line = first_lines.at(i);
        if (is_section_word(line))
            break;
        if (text::length(line) > 120 || skipped.in(fold(line)))
            continue;
        QStringList segments;
        for (const QString& piece : line.split(separators)) {
            const QString segment = normalize_line(piece);
            if (!segment.isEmpty())
                segments.append(segment);
        }
        if (segments.isEmpty())
            segments.append(line);
        for (const QString& segment : std::as_const(segments)) {
            const QString cleaned = clean_name(segment);
            if (!passes_name_test(cleaned))
                continue;
            const QString key = text::casefold(cleaned);
            if (seen.contains(key))
                continue;
            seen.insert(key);
            const json::Json author = author_of(cleaned);
            if (author_is_empty(author))
                continue;
            authors.push_back(author);
            if (authors.size() >= MAX_AUTHORS)
                break;
        }
    }
    return authors;
}

json::Json authors_from_file_name(const QString& file_name)
{
    json::Json authors = json::Json::array();
    for (const QString& raw : file_stem_with_blanks(file_name).split(QLatin1Char(','))) {
        const QString part = normalize_line(raw);
        if (part.isEmpty())
            continue;
        const QString cleaned = clean_name(part);
        if (!passes_name_test(cleaned))
            continue;
        const json::Json author = author_of(cleaned);
        if (author_is_empty(author))
            continue;
        authors.push_back(author);
        if (authors.size() >= MAX_FILE_NAME_AUTHORS)
            break;
    }
    return authors;
}

// ---- Year, journal, institution ----------------------------------------------------------------

std::optional<int> find_year(const QStringList& lines, int current_year)
{
    static const Terms trusted{"doi", "journal", "dergi", "cilt", "vol", "issue", "received", "accepted"};
    static const Terms coursework{"akademik yıl", "semester", "ödev", "assignment", "course", "ders"};
    std::map<int, int> totals;
    for (qsizetype i = 0; i < std::min<qsizetype>(TEXT_LINES, lines.size()); ++i) {
        const std::vector<int> years = standalone_years(lines.at(i), current_year);
        if (years.empty())
            continue;
        const QString folded = fold(lines.at(i));
        const int weight = 1 + (trusted.in(folded) ? 5 : 0) - (coursework.in(folded) ? 4 : 0);
        for (const int year : years)
            totals[year] += weight;
    }
    std::optional<int> best;
    for (const auto& [year, total] : totals) {
        // Ascending years: a later year wins a tie.
        if (!best || total >= totals.at(*best))
            best = year;
    }
    return best;
}

std::optional<QString> find_journal(const QStringList& lines)
{
    static const Terms links{"doi", "http://", "https://"};
    static const Terms institutional{"university", "üniversite", "faculty", "fakülte", "enstitü"};
    static const Terms venues{"journal", "derg", "review", "proceedings", "conference", "kongre", "symposium"};
    for (qsizetype i = 0; i < std::min<qsizetype>(JOURNAL_LINES, lines.size()); ++i) {
        const QString& line = lines.at(i);
        const qsizetype size = text::length(line);
        if (size < 6 || size > 110)
            continue;
        const QString folded = fold(line);
        if (links.in(folded) || institutional.in(folded))
            continue;
        if (venues.in(folded))
            return line;
    }
    return std::nullopt;
}

QString capitalise_words(const QString& value)
{
    QString out;
    bool after_letter = false;
    for (const char32_t c : text::to_code_points(value)) {
        const QString single = text::from_code_points(std::u32string(1, c));
        const bool letter = QChar::isLetter(c);
        out += letter ? (after_letter ? text::lower(single) : text::upper(single)) : single;
        after_letter = letter;
    }
    return out;
}

std::optional<QString> find_institution(const QStringList& first_lines)
{
    static const Terms possessive{"'nde", "’nde", " tez ", " çalışmasında"};
    static const Terms coursework{"ödev", "vize", "final", "assignment"};
    static const Terms university{"university", "üniversite"};
    static const Terms institute{"institut", "enstitü"};
    for (const Terms* wanted : {&university, &institute}) {
        for (qsizetype i = 0; i < std::min<qsizetype>(FIRST_PAGE_LINES, first_lines.size()); ++i) {
            const QString& line = first_lines.at(i);
            if (text::length(line) > 90 || line.contains(QLatin1Char('.')) || line.contains(QLatin1Char('!'))
                || line.contains(QLatin1Char('?')))
                continue;
            const QString folded = fold(line);
            if (possessive.in(folded) || !wanted->in(folded) || coursework.in(folded))
                continue;
            return all_capitals(line) ? capitalise_words(line) : line;
        }
    }
    return std::nullopt;
}

// ---- Volume, issue and pages -------------------------------------------------------------------

struct Range {
    qint64 start;
    qint64 end;
    QString text() const { return QStringLiteral("%1-%2").arg(start).arg(end); }
};

std::optional<Range> range_from_markers(const std::vector<HintPageMarker>& markers, int page_count)
{
    if (const auto range = page_range_from_markers(markers, page_count))
        return Range{range->first, range->second};
    return std::nullopt;
}

struct Numbering {
    std::optional<QString> volume;
    std::optional<QString> issue;
    std::optional<QString> pages;
};

Numbering find_numbering(const QStringList& lines)
{
    static const QRegularExpression volume = pattern(R"(\b(?:vol|volume|cilt)\s*[:.]?\s*(\d{1,4})\b)", true);
    static const QRegularExpression issue = pattern(R"(\b(?:no|no\.|issue|sayı|sayi)\s*[:.]?\s*(\d{1,4})\b)", true);
    static const QRegularExpression range = pattern(R"(\b(\d{1,4})\s*[-–—]\s*(\d{1,4})\b)");
    static const QRegularExpression pages_word = pattern(R"(\b(?:pp?\.?|pages?|sayfa|s\.)\b)", true);
    static const QRegularExpression venue_word =
        pattern(R"(\b(?:vol(?:ume)?|cilt|issue|sayı|sayi|no\.?|journal|dergi|proceedings|conference)\b)", true);
    static const QRegularExpression year_in_parentheses = pattern(R"(\(\s*(?:19|20)[0-9]{2}\s*\))");
    static const QRegularExpression year_then_range =
        pattern(R"((?<!\w)(?:19|20)[0-9]{2}\s*[:;,]\s*\d{1,4}\s*[-–—]\s*\d{1,4}\b)");
    static const QRegularExpression author_words = pattern(R"(\b(?:et al|and|ve)\b)", true);

    Numbering found;
    std::optional<Range> best;
    double best_score = 0.0;
    for (qsizetype i = 0; i < std::min<qsizetype>(TEXT_LINES, lines.size()); ++i) {
        const QString& line = lines.at(i);
        if (!found.volume) {
            const QRegularExpressionMatch match = volume.match(line);
            if (match.hasMatch())
                found.volume = match.captured(1);
        }
        if (!found.issue) {
            const QRegularExpressionMatch match = issue.match(line);
            if (match.hasMatch())
                found.issue = match.captured(1);
        }
        auto matches = range.globalMatch(line);
        if (matches.hasNext()) {
            // The line's own words weigh every range on it alike.
            double line_score = 0.0;
            if (pages_word.match(line).hasMatch())
                line_score += 14.0;
            if (venue_word.match(line).hasMatch())
                line_score += 10.0;
            if (year_in_parentheses.match(line).hasMatch())
                line_score -= 8.0;
            if (year_then_range.match(line).hasMatch())
                line_score -= 12.0;
            if (author_words.match(line).hasMatch())
                line_score -= 3.0;
            if (i < 80)
                line_score += 9.0 - 0.08 * double(i);
            while (matches.hasNext()) {
                const QRegularExpressionMatch match = matches.next();
                const std::optional<qint64> start = text::parse_int(match.captured(1));
                const std::optional<qint64> end = text::parse_int(match.captured(2));
                if (!start || !end || *start <= 0 || *end <= 0 || *end < *start)
                    continue;
                const qint64 size = *end - *start;
                double score = line_score;
                if (size >= 2 && size <= 80)
                    score += 6.0;
                else if (size <= 1)
                    score += 1.0;
                else if (size > 500)
                    score -= 3.0;
                if (!best || score > best_score) {
                    best = Range{*start, *end};
                    best_score = score;
                }
            }
        }
        if (found.volume && found.issue)
            break;
    }
    if (best && best_score >= 6.0)
        found.pages = best->text();
    return found;
}

// ---- Source type and language ------------------------------------------------------------------

QString find_source_type(const QStringList& lines)
{
    static const Terms report_terms{"ödev", "vize", "final", "assignment", "homework", "seminer dersi"};
    static const Terms thesis_terms{"master's thesis", "doctoral dissertation", "doctorate thesis",
                                    "yüksek lisans tezi", "doktora tezi", "thesis", "tez"};
    static const Terms conference_terms{"conference", "proceedings", "symposium", "kongre"};
    static const Terms journal_terms{"journal", "dergi", "review"};
    int report = 0, thesis = 0, conference = 0, journal = 0, book = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(TYPE_LINES, lines.size()); ++i) {
        const QString folded = fold(lines.at(i));
        if (report_terms.in(folded))
            report += 5;
        if (thesis_terms.in(folded))
            thesis += 4;
        if (conference_terms.in(folded))
            conference += 4;
        if (journal_terms.in(folded))
            journal += 3;
        if (text::casefold(lines.at(i)).contains(QStringLiteral("isbn")))
            book += 5;
    }
    if (report >= 5 && report >= thesis)
        return QStringLiteral("report");
    const std::array<std::pair<const char*, int>, 5> ranked{
        {{"journal", journal}, {"report", report}, {"thesis", thesis}, {"conference", conference}, {"book", book}}};
    const auto* top = &ranked.front();
    for (const auto& entry : ranked) {
        if (entry.second > top->second)
            top = &entry;
    }
    return top->second <= 0 ? QStringLiteral("journal") : QString::fromLatin1(top->first);
}

QString find_language(const QString& joined)
{
    static const std::u32string turkish = U"çğıöşüÇĞİÖŞÜ";
    const auto marker_letter = [](char32_t c) {
        return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0xD6)
               || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0xFF) || turkish.find(c) != std::u32string::npos;
    };
    qint64 cyrillic = 0, kana = 0, cjk = 0, latin = 0, turkish_letters = 0, cyrillic_words = 0;
    qint64 cyrillic_run = 0;
    QHash<QString, int> words;
    std::u32string word;
    const auto end_word = [&] {
        if (word.size() >= 2)
            ++words[text::casefold(text::from_code_points(word))];
        word.clear();
    };
    for (const char32_t c : text::to_code_points(joined)) {
        const bool is_cyrillic = c >= 0x0400 && c <= 0x04FF;
        if (is_cyrillic) {
            ++cyrillic;
            ++cyrillic_run;
        } else {
            if (cyrillic_run >= 2)
                ++cyrillic_words;
            cyrillic_run = 0;
        }
        if (c >= 0x3040 && c <= 0x30FF)
            ++kana;
        else if (c >= 0x4E00 && c <= 0x9FFF)
            ++cjk;
        const bool is_turkish = turkish.find(c) != std::u32string::npos;
        if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || is_turkish)
            ++latin;
        if (is_turkish)
            ++turkish_letters;
        if (marker_letter(c))
            word.push_back(c);
        else
            end_word();
    }
    end_word();
    if (cyrillic_run >= 2)
        ++cyrillic_words;
    const double total = double(std::max<qint64>(1, cyrillic + kana + cjk + latin));
    if (kana >= 14 && double(kana) >= 0.04 * total)
        return QStringLiteral("ja");
    if (cjk >= 28 && double(cjk) >= 0.07 * total)
        return QStringLiteral("zh");
    if ((cyrillic_words >= 10 && double(cyrillic) >= 0.1 * total) || (cyrillic >= 80 && double(cyrillic) >= 0.07 * total))
        return QStringLiteral("ru");

    struct MarkerSet {
        const char* code;
        QStringList words;
    };
    static const std::array<MarkerSet, 5> sets{{
        {"tr", {"için", "ve", "bir", "ile", "tez", "olan", "olarak", "üniversitesi"}},
        {"en", {"and", "for", "the", "that", "this", "with", "study", "article", "journal"}},
        {"es", {"de", "el", "la", "con", "del", "para", "estudio", "articulo"}},
        {"de", {"für", "das", "der", "die", "mit", "und", "studie", "artikel"}},
        {"fr", {"de", "et", "la", "le", "des", "les", "avec", "pour", "etude", "article"}},
    }};
    const char* winner = "tr";
    int winning_count = -1;
    for (const MarkerSet& set : sets) {
        int count = 0;
        for (const QString& marker : set.words)
            count += words.value(marker);
        if (count > winning_count) {
            winner = set.code;
            winning_count = count;
        }
    }
    if (winning_count <= 1)
        return turkish_letters >= 4 ? QStringLiteral("tr") : QStringLiteral("en");
    return QString::fromLatin1(winner);
}

std::optional<QString> find_doi(const QString& joined)
{
    static const QRegularExpression doi = pattern(R"(10\.\d{4,9}/[-._;()/:A-Z0-9]+)", true);
    const QRegularExpressionMatch match = doi.match(joined);
    if (!match.hasMatch())
        return std::nullopt;
    QString value = match.captured(0);
    while (!value.isEmpty() && QStringLiteral(").,;").contains(value.back()))
        value.chop(1);
    return value;
}

std::vector<HintSpanLine> span_lines_of(const pdf::TextPage& page)
{
    std::vector<HintSpanLine> lines;
    for (const pdf::TextBlock& block : page.blocks) {
        if (block.type != pdf::BlockType::Text)
            continue;
        for (const pdf::TextLine& line : block.lines) {
            QStringList texts;
            double size = 0.0;
            for (const pdf::TextSpan& span : line.spans) {
                texts.append(span.text());
                size = std::max(size, span.size);
            }
            const QString joined = normalize_line(texts.join(QLatin1Char(' ')));
            if (!joined.isEmpty())
                lines.push_back({joined, size});
        }
    }
    return lines;
}

} // namespace

double _container_confidence(int container_score, int standalone_score)
{
    const double share = double(std::max(container_score, standalone_score))
                         / double(std::max(1, container_score + standalone_score));
    return text::round_half_even(std::clamp(share, 0.52, 0.97), 2);
}

std::optional<std::pair<qint64, qint64>> page_range_from_markers(const std::vector<HintPageMarker>& markers,
                                                                 int page_count)
{
    if (markers.size() < 2)
        return std::nullopt;
    QHash<qint64, int> votes;
    std::vector<qint64> order; // offsets in the order they were first voted for
    for (const HintPageMarker& marker : markers) {
        if (marker.value < marker.page)
            continue;
        const qint64 offset = marker.value - marker.page;
        if (!votes.contains(offset))
            order.push_back(offset);
        ++votes[offset];
    }
    std::optional<qint64> winner;
    for (const qint64 offset : order) {
        if (!winner || votes.value(offset) > votes.value(*winner))
            winner = offset;
    }
    const int needed = std::max(3, int(0.45 * double(markers.size())));
    if (winner && votes.value(*winner) >= needed) {
        const qint64 start = *winner + 1;
        const qint64 end = *winner + page_count;
        if (end > start && end - start <= 1000)
            return std::pair{start, end};
    }
    qint64 low = markers.front().value;
    qint64 high = low;
    for (const HintPageMarker& marker : markers) {
        low = std::min(low, marker.value);
        high = std::max(high, marker.value);
    }
    if (high > low && high - low <= 1000)
        return std::pair{low, high};
    return std::nullopt;
}

std::optional<qint64> hint_page_marker(const QString& page_text)
{
    static const QRegularExpression marker =
        pattern(R"(\A(?:p|p\.|page|page\.|pages|s|s\.|sayfa|sayfa\.)?\s*(\d{1,4})\z)", true);
    const QStringList lines = normalized_lines(page_text);
    QStringList candidates = lines.mid(std::max<qsizetype>(0, lines.size() - 8));
    candidates.append(lines.mid(0, 3));
    for (const QString& line : std::as_const(candidates)) {
        if (text::length(line) > 14)
            continue;
        const QRegularExpressionMatch match = marker.match(line);
        if (!match.hasMatch())
            continue;
        const std::optional<qint64> value = text::parse_int(match.captured(1));
        if (value && *value >= 1 && *value <= 6000)
            return value;
    }
    return std::nullopt;
}

json::Json extract_manual_metadata_hints(const QString& file_path)
{
    MetadataHintInput input;
    input.file_name = QFileInfo(file_path).fileName();
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(file_path);
        input.page_count = document.page_count();
        if (input.page_count <= 0)
            return json::Json::object();
        const int pages = std::min(MARKER_PAGES, input.page_count);
        for (int i = 0; i < pages; ++i) {
            const pdf::PdfPage page = document.page(i);
            const QString page_text = page.text();
            if (i < TEXT_PAGES)
                input.page_texts.append(page_text);
            if (const std::optional<qint64> value = hint_page_marker(page_text))
                input.markers.push_back({i + 1, *value});
            if (i == 0) {
                try {
                    input.span_lines = span_lines_of(page.text_page());
                } catch (const std::exception&) {
                    // The plain text alone still gives every guess but the font sizes.
                }
            }
        }
    } catch (const std::exception& error) {
        Logger(QStringLiteral("core.metadata_hints"))
            .exception(LogLevel::Warning, QStringLiteral("Could not read %1 for metadata hints").arg(file_path), error);
        return json::Json::object();
    }
    return metadata_hints_from_input(input, QDate::currentDate().year());
}

json::Json metadata_hints_from_input(const MetadataHintInput& input, int current_year)
{
    if (input.page_count <= 0 || input.page_texts.isEmpty())
        return json::Json::object();
    QStringList lines;
    for (const QString& page_text : input.page_texts)
        lines.append(normalized_lines(page_text));
    if (lines.isEmpty())
        return json::Json::object();
    const QString joined = input.page_texts.join(QLatin1Char('\n'));
    const QStringList first_lines = normalized_lines(input.page_texts.constFirst());

    const QString title = find_title(first_lines, input.span_lines, input.file_name);
    json::Json authors = find_authors(first_lines, title);
    if (authors.empty())
        authors = authors_from_file_name(input.file_name);
    std::optional<int> year = find_year(lines, current_year);
    const std::optional<QString> journal = find_journal(lines);
    const std::optional<QString> institution = find_institution(first_lines);
    Numbering numbering = find_numbering(lines);
    if (!numbering.pages) {
        if (const std::optional<Range> inferred = range_from_markers(input.markers, input.page_count))
            numbering.pages = inferred->text();
    }
    const std::optional<QString> doi = find_doi(joined);
    const QString source_type = find_source_type(lines);
    if (source_type == QLatin1String("report")) {
        std::optional<int> latest;
        for (qsizetype i = 0; i < std::min<qsizetype>(REPORT_YEAR_LINES, first_lines.size()); ++i) {
            for (const int found : standalone_years(first_lines.at(i), current_year))
                latest = std::max(latest.value_or(found), found);
        }
        if (latest)
            year = latest;
    }
    const QString language = find_language(joined);
    const QString folded_text = fold(joined);

    std::optional<QString> thesis_type;
    if (source_type == QLatin1String("thesis")) {
        static const Terms doctoral{"doktora", "doctoral", "phd"};
        static const Terms masters{"yüksek lisans", "master"};
        if (doctoral.in(folded_text))
            thesis_type = QStringLiteral("Doctoral");
        else if (masters.in(folded_text))
            thesis_type = QStringLiteral("Master's");
    }

    int container = 0;
    if (source_type == QLatin1String("journal") || source_type == QLatin1String("conference"))
        container += 3;
    if (journal)
        container += 3;
    if (doi)
        container += 1;
    for (const auto* part : {&numbering.volume, &numbering.issue, &numbering.pages}) {
        if (*part)
            container += 2;
    }
    int standalone = 0;
    if (source_type == QLatin1String("book") || source_type == QLatin1String("report")
        || source_type == QLatin1String("thesis"))
        standalone += 3;
    static const Terms coursework{"ödev", "assignment", "homework", "seminer", "vize", "final"};
    static const Terms dissertation{"tez", "thesis", "dissertation"};
    if (coursework.in(folded_text))
        standalone += 3;
    if (dissertation.in(folded_text))
        standalone += 2;
    const double confidence = _container_confidence(container, standalone);

    json::Json hints = json::Json::object();
    hints["source_type"] = source_type.toStdString();
    hints["language"] = language.toStdString();
    if (!title.isEmpty())
        hints["title"] = title.toStdString();
    if (!authors.empty())
        hints["authors"] = authors;
    if (year)
        hints["year"] = *year;
    if (journal && (source_type == QLatin1String("journal") || source_type == QLatin1String("conference")))
        hints["journal"] = journal->toStdString();
    if (numbering.volume)
        hints["volume"] = numbering.volume->toStdString();
    if (numbering.issue)
        hints["issue"] = numbering.issue->toStdString();
    if (numbering.pages)
        hints["pages"] = numbering.pages->toStdString();
    if (doi)
        hints["doi"] = doi->toStdString();
    if (institution && (source_type == QLatin1String("report") || source_type == QLatin1String("thesis")))
        hints["publisher"] = institution->toStdString();
    if (thesis_type)
        hints["thesis_type"] = thesis_type->toStdString();
    hints["_container_likely"] = container >= standalone + 2;
    hints["_container_confidence"] = confidence;
    return hints;
}

} // namespace velmoran
