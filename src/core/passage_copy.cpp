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
#include <set>
#include <tuple>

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

namespace {

// A line of page furniture by its shape alone: empty, a page number, a note's marker or number.
bool is_marker_or_number(const QString& content)
{
    return content.isEmpty() || is_bare_page_number(content) || is_numbered_marker(content) || is_footnote_symbols(content)
           || (text::length(content) <= 4 && all_digit_like(content));
}

// The lines of `text` joined into one paragraph, without those that are furniture: by their
// shape, and unless `within_body`, also short lines that carry a journal's or a reference's
// marker ("Vol. 3, No. 4"), which a head or foot does and a line amid the body's text need not.
// A line whose number in the margin was left out (marked, or every line when `numbered`) is the
// body's own text: only an empty one is dropped.
QString joined_lines(const QString& text, bool within_body, bool numbered = false)
{
    QStringList kept;
    for (const QString& line : text::split_lines(text)) {
        const bool body = numbered || line.contains(QChar(text_selection::NUMBERED_LINE_MARK));
        const QString content =
            text::collapse_whitespace(body ? QString(line).remove(QChar(text_selection::NUMBERED_LINE_MARK)) : line);
        if (body ? !content.isEmpty() : within_body ? !is_marker_or_number(content) : !is_non_body_line(content))
            kept.append(content);
    }
    return line_break_hyphens::mend(text::strip(kept.join(QLatin1Char(' '))));
}

} // namespace

bool is_non_body_line(const QString& line)
{
    const QString content = text::collapse_whitespace(line);
    if (is_marker_or_number(content))
        return true;
    return text::length(content) <= SHORT_LINE_LENGTH && contains_bibliographic_marker(content);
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
    return joined_lines(text, false);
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
                                         const ContinuationSource& continuation_of, int* last_page)
{
    if (last_page)
        *last_page = page_index;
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
        if (last_page)
            *last_page = page_index + k;
        // A continuation cut at its length holds only the start of its page: the next page's
        // text does not follow it.
        if (ends_sentence(merged) || text::length(*continuation) >= MAX_CONTINUATION_LENGTH)
            break;
    }
    return merged;
}

TextUnits units_from_words(const std::vector<pdf::Word>& words, double scale)
{
    TextUnits units;
    units.reserve(qsizetype(words.size()) * 6);
    std::map<std::pair<int, int>, int> next_in_line;
    for (const pdf::Word& word : words) {
        const QList<uint> characters = word.text.toUcs4();
        if (characters.isEmpty())
            continue;
        // The word's box shared evenly among its characters, as the viewer's units would have them.
        const double step = word.bbox.width() * scale / double(characters.size());
        const int top = int(std::floor(word.bbox.top() * scale));
        const int height = std::max(1, int(std::lround(word.bbox.height() * scale)));
        int& position = next_in_line[{word.block, word.line}];
        for (qsizetype i = 0; i < characters.size(); ++i) {
            const int left = int(std::floor(word.bbox.left() * scale + step * double(i)));
            const int right = int(std::floor(word.bbox.left() * scale + step * double(i + 1)));
            QString character = QString::fromUcs4(reinterpret_cast<const char32_t*>(&characters[i]), 1);
            // The blank after a word, which the viewer's units carry as a character of its own.
            if (i + 1 == characters.size())
                character += QLatin1Char(' ');
            units.append(TextUnit{QRect(left, top, std::max(1, right - left), height), character, word.block, word.line,
                                  position++});
        }
    }
    return units;
}

namespace {

// Word boxes are laid out at this many pixels per point for the line rules that work on units.
constexpr double WORD_UNIT_SCALE = 2.0;
struct WordGroup {
    std::pair<int, int> key; // (block, line)
    double top = 0.0;
    double left = 0.0;
    double bottom = 0.0;
    std::vector<const pdf::Word*> words;
    bool furniture = true;
};

// The page's word groups in the order a reader takes them: top to bottom, and on a page set in
// two columns the page's own reading order (block, line), which runs down one column and then the
// next instead of across both.
void order_word_groups(std::vector<WordGroup>& groups, const TextUnits& ordered_units)
{
    if (text_selection::column_gutter(ordered_units)) {
        std::stable_sort(groups.begin(), groups.end(), [](const WordGroup& a, const WordGroup& b) { return a.key < b.key; });
        return;
    }
    std::stable_sort(groups.begin(), groups.end(), [](const WordGroup& a, const WordGroup& b) {
        return std::pair(a.top, a.left) < std::pair(b.top, b.left);
    });
}

} // namespace

QStringList candidates_from_words(const std::vector<pdf::Word>& words, QSizeF page_size,
                                  const text_selection::RunningHeadEvidence& evidence)
{
    const double width = std::max(1.0, page_size.width());
    const double height = std::max(1.0, page_size.height());
    const TextUnits ordered = text_selection::ordered_units(units_from_words(words, WORD_UNIT_SCALE));
    // The page's furniture (running heads and feet), by (block, line).
    std::set<std::pair<int, int>> furniture;
    std::set<std::pair<int, int>> body;
    const int canvas_height = int(std::lround(height * WORD_UNIT_SCALE));
    const std::vector<int> heads = text_selection::running_head_positions(ordered, canvas_height, evidence);
    for (int position = 0; position < ordered.size(); ++position) {
        const TextUnit& unit = ordered[position];
        (std::binary_search(heads.begin(), heads.end(), position) ? furniture : body).emplace(unit.block, unit.line);
    }
    // Lines in the margins that carry on the body's text are read with it.
    std::set<std::pair<int, int>> margin_body;
    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered);
    const std::vector<bool> in_body = text_selection::margin_lines_in_body(lines, canvas_height, true);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (in_body[i])
            for (const TextUnit& unit : lines[i].units)
                margin_body.emplace(unit.block, unit.line);
    // The words that are line numbers in the page's margins, by their first character as
    // units_from_words numbers it within its line.
    std::set<std::tuple<int, int, int>> line_numbers;
    // And their heights in points: a line level with one is the body's own text.
    std::vector<double> number_heights;
    for (const int position : text_selection::margin_line_number_positions(ordered, lines, canvas_height)) {
        line_numbers.emplace(ordered[position].block, ordered[position].line, ordered[position].word);
        number_heights.push_back((ordered[position].rect.top() + ordered[position].rect.bottom()) / 2 / WORD_UNIT_SCALE);
    }
    std::map<std::pair<int, int>, int> next_in_line;
    std::vector<WordGroup> groups;
    std::map<std::pair<int, int>, std::size_t> group_of_key;
    for (const pdf::Word& word : words) {
        int& first_character = next_in_line[{word.block, word.line}];
        const bool line_number = line_numbers.count({word.block, word.line, first_character}) != 0;
        first_character += int(word.text.toUcs4().size());
        if (line_number)
            continue;
        if (in_vertical_margin(word.bbox.top() / height) && margin_body.count({word.block, word.line}) == 0)
            continue;
        const auto key = std::pair(word.block, word.line);
        auto found = group_of_key.find(key);
        if (found == group_of_key.end()) {
            found = group_of_key.emplace(key, groups.size()).first;
            groups.push_back(WordGroup{key, word.bbox.top(), word.bbox.left(), word.bbox.bottom(), {}});
        }
        WordGroup& group = groups[found->second];
        group.top = std::min(group.top, word.bbox.top());
        group.left = std::min(group.left, word.bbox.left());
        group.bottom = std::max(group.bottom, word.bbox.bottom());
        group.words.push_back(&word);
        group.furniture = furniture.count(key) != 0 && body.count(key) == 0;
    }
    std::erase_if(groups, [](const WordGroup& group) { return group.furniture; });
    order_word_groups(groups, ordered);
    if (groups.size() > MAX_WORD_GROUPS)
        groups.resize(MAX_WORD_GROUPS);
    QStringList candidates;
    for (WordGroup& group : groups) {
        if (group.left / width > RIGHT_MARGIN_FRACTION)
            continue;
        std::stable_sort(group.words.begin(), group.words.end(),
                         [](const pdf::Word* a, const pdf::Word* b) { return a->bbox.left() < b->bbox.left(); });
        QStringList parts;
        for (const pdf::Word* word : group.words) {
            if (!word->text.isEmpty())
                parts.append(word->text);
        }
        const bool numbered = std::any_of(number_heights.begin(), number_heights.end(),
                                          [&](double y) { return group.top <= y && y <= group.bottom; });
        const QString candidate = joined_lines(parts.join(QLatin1Char(' ')), true, numbered);
        if (!candidate.isEmpty())
            candidates.append(candidate);
    }
    return candidates;
}

namespace {

// A visual line's body text: empty for a line in the top or bottom 8 % of the canvas that does
// not carry on the body's text (`in_body`), and for a page number or a note's marker unless the
// line stands level with one of the page's margin line numbers (`numbers`).
QString body_line_text(const TextUnits& units, int canvas_height, bool in_body, const TextUnits& numbers = {})
{
    if (units.isEmpty())
        return {};
    if (!in_body && text_selection::line_in_margin(units, canvas_height))
        return {};
    return joined_lines(text_selection::units_to_text(units), true, text_selection::level_with_a_number(units, numbers));
}

// The units of the margin line numbers at `positions` of `ordered`.
TextUnits units_at(const TextUnits& ordered, const std::vector<int>& positions)
{
    TextUnits units;
    for (const int position : positions)
        units.append(ordered[position]);
    return units;
}

// A line the page's furniture rule drops: all its units are running-head positions.
bool is_furniture(const text_selection::VisualLine& line, const std::vector<int>& heads)
{
    for (int position = line.first; position <= line.last; ++position) {
        if (!std::binary_search(heads.begin(), heads.end(), position))
            return false;
    }
    return true;
}

} // namespace

QStringList candidates_from_units(const TextUnits& ordered_units, int canvas_height,
                                  const text_selection::RunningHeadEvidence& evidence)
{
    QStringList candidates;
    const std::vector<int> heads = text_selection::running_head_positions(ordered_units, canvas_height, evidence);
    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered_units);
    const std::vector<bool> in_body = text_selection::margin_lines_in_body(lines, canvas_height);
    const std::vector<int> line_numbers = text_selection::margin_line_number_positions(ordered_units, lines, canvas_height);
    const TextUnits numbers = units_at(ordered_units, line_numbers);
    const std::size_t count = std::min<std::size_t>(lines.size(), MAX_VISUAL_LINES);
    for (std::size_t i = 0; i < count; ++i) {
        if (is_furniture(lines[i], heads))
            continue;
        const QString candidate = body_line_text(text_selection::line_units_without(ordered_units, lines[i], line_numbers),
                                                 canvas_height, in_body[i], numbers);
        if (!candidate.isEmpty())
            candidates.append(candidate);
    }
    return candidates;
}

namespace {

// A page's body lines in reading order (not in the top or bottom 8 %, not furniture, not
// empty), with their text.
std::vector<std::pair<text_selection::VisualLine, QString>> page_body_lines(const TextUnits& ordered_units,
                                                                            int canvas_height,
                                                                            const text_selection::RunningHeadEvidence& evidence)
{
    std::vector<std::pair<text_selection::VisualLine, QString>> body;
    const std::vector<int> heads = text_selection::running_head_positions(ordered_units, canvas_height, evidence);
    std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered_units);
    const std::vector<bool> in_body = text_selection::margin_lines_in_body(lines, canvas_height);
    const std::vector<int> line_numbers = text_selection::margin_line_number_positions(ordered_units, lines, canvas_height);
    const TextUnits numbers = units_at(ordered_units, line_numbers);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_furniture(lines[i], heads))
            continue;
        lines[i].units = text_selection::line_units_without(ordered_units, lines[i], line_numbers);
        QString line_text = body_line_text(lines[i].units, canvas_height, in_body[i], numbers);
        if (!line_text.isEmpty())
            body.emplace_back(std::move(lines[i]), std::move(line_text));
    }
    return body;
}

// The kind of an entry label that opens a line ('[' bracketed, '.' or ')' after digits, '('
// within parentheses), or 0 when the line opens with none.
QChar entry_label_kind(const QString& line, QString* label = nullptr)
{
    static const QRegularExpression pattern = unicode_pattern(
        QStringLiteral("\\A(\\[[^\\]\\s]{1,16}\\]|\\([0-9]{1,3}\\)|[0-9]{1,3}[.)])\\s+\\S"));
    const QRegularExpressionMatch match = pattern.match(text::collapse_whitespace(line));
    if (!match.hasMatch())
        return {};
    if (label)
        *label = match.captured(1);
    const QString captured = match.captured(1);
    return captured.front() == QLatin1Char('[') || captured.front() == QLatin1Char('(') ? captured.front() : captured.back();
}

// Left edge of a line's first printed character, and of the first one after `label` (the line's
// opening characters, blanks aside); the second is none when nothing follows the label.
std::pair<int, std::optional<int>> line_edges(const TextUnits& line, const QString& label)
{
    std::optional<int> first;
    std::optional<int> after;
    QString read;
    const QString wanted = text::collapse_whitespace(label).remove(QLatin1Char(' '));
    for (const TextUnit& unit : line) {
        const QString piece = text::strip(unit.text);
        if (piece.isEmpty())
            continue;
        if (!first)
            first = unit.rect.left();
        if (text::length(read) >= text::length(wanted)) {
            after = unit.rect.left();
            break;
        }
        read += piece;
    }
    return {first.value_or(0), after};
}

} // namespace

bool opens_with_entry_label(const QString& line)
{
    return !entry_label_kind(line).isNull();
}

bool ends_in_labelled_entry(const TextUnits& ordered_units, int canvas_height,
                            const text_selection::RunningHeadEvidence& evidence)
{
    // How far up from the page's last body line its entry's label, and the entry before it, are
    // looked for.
    constexpr int ENTRY_SEARCH_LINES = 12;
    const auto body = page_body_lines(ordered_units, canvas_height, evidence);
    const int count = int(body.size());
    std::optional<int> entry;
    for (int i = count - 1; i >= 0 && i >= count - ENTRY_SEARCH_LINES; --i) {
        if (opens_with_entry_label(body[size_t(i)].second)) {
            entry = i;
            break;
        }
    }
    if (!entry)
        return false;
    const auto& [entry_line, entry_text] = body[size_t(*entry)];
    const QChar kind = entry_label_kind(entry_text);
    const int left = line_edges(entry_line.units, QString()).first;
    const int tolerance = std::max(2, entry_line.units.front().rect.height());
    for (int i = *entry - 1; i >= 0 && i >= *entry - ENTRY_SEARCH_LINES; --i) {
        const auto& [line, line_text] = body[size_t(i)];
        if (entry_label_kind(line_text) == kind && std::abs(line_edges(line.units, QString()).first - left) <= tolerance)
            return true;
    }
    return false;
}

QString entry_continuation_from_units(const TextUnits& ordered_units, int canvas_height,
                                     const text_selection::RunningHeadEvidence& evidence)
{
    const auto body = page_body_lines(ordered_units, canvas_height, evidence);
    const std::size_t searched = std::min<std::size_t>(body.size(), START_SEARCH_CANDIDATES);
    for (std::size_t i = 0; i < searched; ++i) {
        QString label;
        if (entry_label_kind(body[i].second, &label).isNull())
            continue;
        const TextUnits& label_line = body[i].first.units;
        const std::optional<int> indent = line_edges(label_line, label).second;
        if (!indent)
            return {};
        const int tolerance = std::max(2, label_line.front().rect.height());
        // Before the page's first entry, only lines set at the entries' hanging indent carry on
        // the entry cut by the page break; a heading or a head the furniture rule let through
        // does not.
        QStringList tail;
        for (std::size_t k = 0; k < i; ++k) {
            if (std::abs(line_edges(body[k].first.units, QString()).first - *indent) <= tolerance)
                tail.append(body[k].second);
        }
        return joined_lines(tail.join(QLatin1Char('\n')), true);
    }
    return {};
}

bool selection_reaches_page_end(const TextUnits& ordered_units, const TextUnits& selected, int canvas_height)
{
    if (selected.isEmpty())
        return false;
    const std::vector<text_selection::VisualLine> lines = text_selection::visual_lines(ordered_units);
    const std::vector<bool> in_body = text_selection::margin_lines_in_body(lines, canvas_height);
    // A line number in the right margin is not where the body's text ends.
    const std::vector<int> line_numbers = text_selection::margin_line_number_positions(ordered_units, lines, canvas_height);
    const TextUnits numbers = units_at(ordered_units, line_numbers);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const TextUnits units = text_selection::line_units_without(ordered_units, *line, line_numbers);
        if (body_line_text(units, canvas_height, in_body[std::size_t(lines.rend() - line - 1)], numbers).isEmpty())
            continue;
        // The line's last printed character, left to right; blanks the PDF places as characters
        // do not count.
        for (auto unit = units.crbegin(); unit != units.crend(); ++unit) {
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
                                       int canvas_height, bool entry_only,
                                       const text_selection::RunningHeadEvidence& evidence)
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

    if (entry_only) {
        if (const pdf::PdfPage* source = loaded_page()) {
            try {
                const std::vector<pdf::Word> words = source->words();
                if (!words.empty()) {
                    return entry_continuation_from_units(
                        text_selection::ordered_units(units_from_words(words, WORD_UNIT_SCALE)),
                        int(std::lround(std::max(1.0, source->rect().height()) * WORD_UNIT_SCALE)), evidence);
                }
            } catch (const std::exception& failure) {
                passage_copy_log.exception(LogLevel::Debug, QStringLiteral("Words of page %1 could not be read").arg(page_index), failure);
            }
        }
        return entry_continuation_from_units(ordered_units, canvas_height, evidence);
    }
    QStringList candidates;
    if (const pdf::PdfPage* source = loaded_page()) {
        try {
            candidates = candidates_from_words(source->words(), source->rect().size(), evidence);
        } catch (const std::exception& failure) {
            passage_copy_log.exception(LogLevel::Debug, QStringLiteral("Words of page %1 could not be read").arg(page_index), failure);
        }
    }
    if (candidates.isEmpty() && !ordered_units.isEmpty())
        candidates = candidates_from_units(ordered_units, canvas_height, evidence);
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
