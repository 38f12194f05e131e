#include "core/passage_copy.h"

#include "core/line_break_hyphens.h"
#include "core/log.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/spelling_dictionary.h"
#include "core/text_selection.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QRegularExpression>

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace velmoran::passage_copy {

namespace {

const Logger passage_copy_log(QStringLiteral("core.passage_copy"));

constexpr double MARGIN_FRACTION_TOP = 0.08;
constexpr double MARGIN_FRACTION_BOTTOM = 0.92;
constexpr double RIGHT_MARGIN_FRACTION = 0.86;
constexpr int MAX_WORD_GROUPS = 96;
constexpr int MAX_VISUAL_LINES = 36;
constexpr int MAX_PLAIN_TEXT_LINES = 140;
constexpr int MAX_UNFILTERED_LINES = 60;
constexpr int START_SEARCH_CANDIDATES = 10;
constexpr int MIN_START_LENGTH = 8;
constexpr int MIN_CONTINUATION_LENGTH = 36;
constexpr int MAX_CONTINUATION_LENGTH = 320;
constexpr int SHORT_LINE_LENGTH = 90;

QRegularExpression unicode_pattern(const QString& pattern)
{
    return QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption);
}

const QRegularExpression& bare_page_number_pattern()
{
    static const QRegularExpression pattern = unicode_pattern(QStringLiteral("\\A(?:[pPsS]\\.\\s*)?\\d{1,4}\\z"));
    return pattern;
}

const QRegularExpression& numbered_marker_pattern()
{
    static const QRegularExpression pattern =
        unicode_pattern(QStringLiteral("\\A(?:\\[\\d{1,3}\\]|\\(\\d{1,3}\\)|\\d{1,3}[.)])\\z"));
    return pattern;
}

const QRegularExpression& footnote_symbols_pattern()
{
    static const QRegularExpression pattern =
        unicode_pattern(QStringLiteral("\\A[*\\x{2020}\\x{2021}\\x{00A7}\\x{00B6}#]+\\s*\\d*\\z"));
    return pattern;
}

// Whole-word forms only: a marker inside an ordinary word ("doing", "issues", "volumes of") or a
// plain "no" in a sentence is body text.
const QRegularExpression& bibliographic_marker_pattern()
{
    static const QRegularExpression pattern = unicode_pattern(QStringLiteral(
        "\\bdoi\\s*:"
        "|\\bdoi\\.org/"
        "|\\b10\\.\\d{4,9}/\\S"
        "|\\bvol(?:ume)?\\b\\.?\\s*\\d"
        "|\\bno\\.\\s*\\d"
        "|\\bissue\\b\\s*\\d"
        "|\\bcilt\\b\\s*:?\\s*\\d"
        "|\\bsay[\\x{0131}i]\\b\\s*:?\\s*\\d"
        "|\\b(?:e-|p-)?issn\\b"
        "|\\borcid\\b"
        "|\\bhakemli\\s+(?:e-)?dergi"
        "|\\bpeer-reviewed\\s+(?:international\\s+)?(?:e-)?journal\\b"
        "|\\binternational\\s+e-journal\\b"));
    return pattern;
}

const QRegularExpression& sentence_end_pattern()
{
    static const QRegularExpression pattern =
        unicode_pattern(QStringLiteral("[.!?\\x{2026}][\"\\x{201D}\\x{2019}\\x{00BB})\\]]?\\z"));
    return pattern;
}

const QRegularExpression& start_letter_pattern()
{
    static const QRegularExpression pattern = unicode_pattern(QStringLiteral(
        "[A-Za-z\\x{00C0}-\\x{00D6}\\x{00D8}-\\x{00F6}\\x{00F8}-\\x{00FF}\\x{0410}-\\x{044F}"
        "\\x{0401}\\x{0451}\\x{0130}\\x{0131}\\x{015E}\\x{015F}\\x{011E}\\x{011F}"
        "\\x{4E00}-\\x{9FAF}\\x{3041}-\\x{3094}\\x{30A1}-\\x{30F4}\\x{30FC}\\x{3005}\\x{3006}\\x{3024}]"));
    return pattern;
}

// Every code point is a digit in Unicode's wider sense (superscript and circled digits count).
bool all_digit_like(const QString& line)
{
    const std::u32string code_points = text::to_code_points(line);
    if (code_points.empty())
        return false;
    return std::all_of(code_points.begin(), code_points.end(), [](char32_t c) {
        const int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
        return type == U_NT_DECIMAL || type == U_NT_DIGIT;
    });
}

bool in_vertical_margin(double fraction)
{
    return fraction <= MARGIN_FRACTION_TOP || fraction >= MARGIN_FRACTION_BOTTOM;
}

} // namespace

bool is_bare_page_number(const QString& line)
{
    return bare_page_number_pattern().match(line).hasMatch();
}

bool is_numbered_marker(const QString& line)
{
    return numbered_marker_pattern().match(line).hasMatch();
}

bool is_footnote_symbols(const QString& line)
{
    return footnote_symbols_pattern().match(line).hasMatch();
}

bool contains_bibliographic_marker(const QString& line)
{
    return bibliographic_marker_pattern().match(text::lower(line)).hasMatch();
}

bool is_non_body_line(const QString& line)
{
    const QString content = text::collapse_whitespace(line);
    if (content.isEmpty() || is_bare_page_number(content) || is_numbered_marker(content) || is_footnote_symbols(content))
        return true;
    const qsizetype length = text::length(content);
    if (length <= SHORT_LINE_LENGTH && contains_bibliographic_marker(content))
        return true;
    return length <= 4 && all_digit_like(content);
}

std::vector<bool> margin_line_numbers(const std::vector<OCRWordBox>& words)
{
    // A line number stands at least this many character widths from the text beside it (a space
    // between words is about one); a column of fewer numbers than this is a table's or a list's.
    constexpr double GAP_CHARACTERS = 2.0;
    constexpr std::size_t COLUMN_MIN = 3;
    std::vector<bool> flags(words.size(), false);
    const auto boxed = [](const OCRWordBox& w) {
        return std::isfinite(w.x0) && std::isfinite(w.y0) && std::isfinite(w.x1) && std::isfinite(w.y1) && w.x1 > w.x0
               && w.y1 > w.y0 && !text::strip(w.token).isEmpty();
    };
    const auto number = [](const OCRWordBox& w) {
        const QString token = text::strip(w.token);
        return text::length(token) <= 4 && all_digit_like(token);
    };
    double body_left = std::numeric_limits<double>::infinity();
    double body_right = -std::numeric_limits<double>::infinity();
    std::vector<double> character_widths;
    for (const OCRWordBox& w : words) {
        if (!boxed(w) || number(w))
            continue;
        body_left = std::min(body_left, w.x0);
        body_right = std::max(body_right, w.x1);
        character_widths.push_back((w.x1 - w.x0) / double(text::length(text::strip(w.token))));
    }
    if (character_widths.empty())
        return flags;
    const auto middle = character_widths.begin() + std::ptrdiff_t(character_widths.size() / 2);
    std::nth_element(character_widths.begin(), middle, character_widths.end());
    const double gap = GAP_CHARACTERS * *middle;
    std::vector<std::size_t> left;
    std::vector<std::size_t> right;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const OCRWordBox& w = words[k];
        if (!boxed(w) || !number(w))
            continue;
        if (w.x1 + gap <= body_left)
            left.push_back(k);
        else if (w.x0 >= body_right + gap)
            right.push_back(k);
    }
    for (const std::vector<std::size_t>* column : {&left, &right}) {
        if (column->size() < COLUMN_MIN)
            continue;
        for (const std::size_t k : *column)
            flags[k] = true;
    }
    return flags;
}

QString normalize_copied_text(const QString& text)
{
    QStringList kept;
    for (const QString& line : text::split_lines(text)) {
        const QString content = text::collapse_whitespace(line);
        if (!content.isEmpty() && !is_non_body_line(content))
            kept.append(content);
    }
    return line_break_hyphens::mend(text::strip(kept.join(QLatin1Char(' '))));
}

void prepare_to_copy(const QString& text)
{
    if (const std::optional<QString> language = semantic_search::_detect_supported_query_language(text::left(text, 2000)))
        spelling::dictionary_for(*language, false);
}

bool ends_sentence(const QString& text)
{
    return sentence_end_pattern().match(text::rstrip(text)).hasMatch();
}

bool has_start_letter(const QString& text)
{
    return start_letter_pattern().match(text).hasMatch();
}

QString join_page_fragments(const QStringList& fragments)
{
    return normalize_copied_text(fragments.join(QLatin1Char(' ')));
}

QString append_continuation(const QString& merged, const QString& continuation)
{
    if (merged.endsWith(QLatin1Char('-')))
        return merged.chopped(1) + continuation;
    return text::strip(merged + QLatin1Char(' ') + continuation);
}

QString extend_selection_with_next_pages(const QString& text, int page_index, int page_count,
                                         const ContinuationSource& continuation_of)
{
    QString merged = normalize_copied_text(text);
    if (merged.isEmpty())
        return {};
    if (page_index >= page_count - 1 || ends_sentence(merged))
        return merged;
    for (int k = 1; k <= MAX_CONTINUATION_PAGES; ++k) {
        const std::optional<QString> continuation = continuation_of(page_index + k);
        if (!continuation || continuation->isEmpty())
            break;
        merged = append_continuation(merged, *continuation);
        if (ends_sentence(merged))
            break;
    }
    return merged;
}

QStringList candidates_from_words(const std::vector<pdf::Word>& words, QSizeF page_size)
{
    const double width = std::max(1.0, page_size.width());
    const double height = std::max(1.0, page_size.height());
    struct Group {
        double top = 0.0;
        double left = 0.0;
        std::vector<const pdf::Word*> words;
    };
    std::vector<Group> groups;
    std::map<std::pair<int, int>, std::size_t> group_of_key;
    for (const pdf::Word& word : words) {
        if (in_vertical_margin(word.bbox.top() / height))
            continue;
        const auto key = std::pair(word.block, word.line);
        auto found = group_of_key.find(key);
        if (found == group_of_key.end()) {
            found = group_of_key.emplace(key, groups.size()).first;
            groups.push_back(Group{word.bbox.top(), word.bbox.left(), {}});
        }
        Group& group = groups[found->second];
        group.top = std::min(group.top, word.bbox.top());
        group.left = std::min(group.left, word.bbox.left());
        group.words.push_back(&word);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        return std::pair(a.top, a.left) < std::pair(b.top, b.left);
    });
    if (groups.size() > MAX_WORD_GROUPS)
        groups.resize(MAX_WORD_GROUPS);
    QStringList candidates;
    for (Group& group : groups) {
        if (group.left / width > RIGHT_MARGIN_FRACTION)
            continue;
        std::stable_sort(group.words.begin(), group.words.end(),
                         [](const pdf::Word* a, const pdf::Word* b) { return a->bbox.left() < b->bbox.left(); });
        QStringList parts;
        for (const pdf::Word* word : group.words) {
            if (!word->text.isEmpty())
                parts.append(word->text);
        }
        const QString candidate = normalize_copied_text(parts.join(QLatin1Char(' ')));
        if (!candidate.isEmpty())
            candidates.append(candidate);
    }
    return candidates;
}

namespace {

// A visual line's body text: empty for a line in the top or bottom 8 % of the canvas and for
// page furniture.
QString body_line_text(const TextUnits& units, int canvas_height)
{
    if (units.isEmpty())
        return {};
    double center_sum = 0.0;
    for (const TextUnit& unit : units)
        center_sum += text_selection::unit_center(unit.rect).y();
    if (in_vertical_margin(center_sum / static_cast<double>(units.size()) / std::max(1, canvas_height)))
        return {};
    return normalize_copied_text(text_selection::units_to_text(units));
}

} // namespace

QStringList candidates_from_units(const TextUnits& ordered_units, int canvas_height)
{
    QStringList candidates;
    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered_units);
    const std::size_t count = std::min<std::size_t>(lines.size(), MAX_VISUAL_LINES);
    for (std::size_t i = 0; i < count; ++i) {
        const QString candidate = body_line_text(lines[i].units, canvas_height);
        if (!candidate.isEmpty())
            candidates.append(candidate);
    }
    return candidates;
}

bool selection_reaches_page_end(const TextUnits& ordered_units, const TextUnits& selected, int canvas_height)
{
    if (selected.isEmpty())
        return false;
    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered_units);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (body_line_text(line->units, canvas_height).isEmpty())
            continue;
        // The line's last printed character, left to right; blanks the PDF places as characters
        // do not count.
        for (auto unit = line->units.crbegin(); unit != line->units.crend(); ++unit) {
            if (!text::strip(unit->text).isEmpty())
                return selected.contains(*unit);
        }
    }
    return false;
}

QStringList candidates_from_plain_text(const QString& page_text)
{
    QStringList candidates;
    const QStringList lines = text::split_lines(page_text);
    for (qsizetype i = 0; i < std::min<qsizetype>(lines.size(), MAX_PLAIN_TEXT_LINES); ++i) {
        const QString candidate = normalize_copied_text(lines[i]);
        if (!candidate.isEmpty())
            candidates.append(candidate);
    }
    return candidates;
}

QStringList candidates_from_plain_text_lines(const QString& page_text)
{
    QStringList candidates;
    const QStringList lines = text::split_lines(page_text);
    for (qsizetype i = 0; i < std::min<qsizetype>(lines.size(), MAX_UNFILTERED_LINES); ++i) {
        const QString candidate = text::collapse_whitespace(lines[i]);
        if (!candidate.isEmpty() && !is_bare_page_number(candidate))
            candidates.append(candidate);
    }
    return candidates;
}

QString continuation_from_candidates(const QStringList& candidates)
{
    if (candidates.isEmpty())
        return {};
    qsizetype start = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(candidates.size(), START_SEARCH_CANDIDATES); ++i) {
        const QString& candidate = candidates[i];
        if (text::length(candidate) >= MIN_START_LENGTH && has_start_letter(candidate) && !is_bare_page_number(candidate)) {
            start = i;
            break;
        }
    }
    QStringList taken;
    QString joined;
    for (qsizetype i = start; i < candidates.size(); ++i) {
        taken.append(candidates[i]);
        joined = text::strip(taken.join(QLatin1Char(' ')));
        const qsizetype length = text::length(joined);
        if ((length >= MIN_CONTINUATION_LENGTH && ends_sentence(joined)) || length >= MAX_CONTINUATION_LENGTH)
            return joined;
    }
    return joined;
}

QString extract_next_page_continuation(const pdf::PdfDocument* document, int page_index, const TextUnits& ordered_units,
                                       int canvas_height)
{
    std::optional<pdf::PdfPage> page;
    bool page_unreadable = false;
    auto loaded_page = [&]() -> const pdf::PdfPage* {
        if (!document || page_unreadable)
            return nullptr;
        if (!page) {
            try {
                page = document->page(page_index);
            } catch (const std::exception& failure) {
                passage_copy_log.exception(LogLevel::Debug, QStringLiteral("Next page %1 could not be loaded").arg(page_index), failure);
                page_unreadable = true;
                return nullptr;
            }
        }
        return &*page;
    };

    QStringList candidates;
    if (const pdf::PdfPage* source = loaded_page()) {
        try {
            candidates = candidates_from_words(source->words(), source->rect().size());
        } catch (const std::exception& failure) {
            passage_copy_log.exception(LogLevel::Debug, QStringLiteral("Words of page %1 could not be read").arg(page_index), failure);
        }
    }
    if (candidates.isEmpty() && !ordered_units.isEmpty())
        candidates = candidates_from_units(ordered_units, canvas_height);
    if (candidates.isEmpty()) {
        QString page_text;
        if (const pdf::PdfPage* source = loaded_page()) {
            try {
                page_text = source->text();
            } catch (const std::exception& failure) {
                passage_copy_log.exception(LogLevel::Debug, QStringLiteral("Text of page %1 could not be read").arg(page_index), failure);
            }
        }
        candidates = candidates_from_plain_text(page_text);
        if (candidates.isEmpty())
            candidates = candidates_from_plain_text_lines(page_text);
    }
    return continuation_from_candidates(candidates);
}

} // namespace velmoran::passage_copy
