// Numbers printed at the page edges and the document-wide vote on their offset.

#include "core/page_detector.h"

#include "core/page_detector_internal.h"
#include "database/db_manager.h"
#include "util/text.h"
#include "util/thread_priority.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <tuple>
#include <unordered_map>

namespace velmoran {

namespace page_detector {

namespace {

// Words of the page's own text: the edge bands.
constexpr double TEXT_EDGE_BAND = 0.12;
// OCR boxes are looser than the text layer's, so their bands are wider.
constexpr double VOTE_OCR_EDGE_BAND = 0.16;
constexpr int MAX_MARGIN_LINE_LENGTH = 20;
// Two numbers in the same head or foot band stand in the same place when their heights on the
// page differ by at most this much.
constexpr double SAME_PLACE_HEIGHT = 0.08;
// Numbers of one list stand at most this many of their heights apart, row to row.
constexpr double LIST_ROW_REACH = 3.0;

const QRegularExpression::PatternOptions UNICODE = QRegularExpression::UseUnicodePropertiesOption;

// QRegularExpression objects are reentrant, not thread-safe: each worker thread keeps its own.
const QRegularExpression& numeric_word_pattern()
{
    thread_local const QRegularExpression pattern(QStringLiteral("^\\D{0,8}\\d{1,4}\\D{0,8}$"), UNICODE);
    return pattern;
}

const QRegularExpression& page_number_pattern()
{
    thread_local const QRegularExpression pattern(QStringLiteral("(?<!\\w)\\d{1,4}(?!\\w)"), UNICODE);
    return pattern;
}

const QRegularExpression& isolated_number_line_pattern()
{
    thread_local const QRegularExpression pattern(QStringLiteral("^\\D{0,12}\\d{1,4}\\D{0,12}$"), UNICODE);
    return pattern;
}

// "Page 3 of 12", "Page 3/12" or "3/12": the page's number and the document's page count. Not
// part of a date ("12/05/2021") or of a longer token.
const QRegularExpression& page_of_count_pattern()
{
    thread_local const QRegularExpression pattern(
        QStringLiteral("(?<![\\w/])(?<!/\\s)"
                       "(?:page\\s+(\\d{1,4})\\s+of\\s+(\\d{1,4})|(\\d{1,4})\\s*/\\s*(\\d{1,4}))"
                       "(?![\\w/])(?!\\s*/)"),
        UNICODE | QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& ocr_number_pattern()
{
    thread_local const QRegularExpression pattern(QStringLiteral("^\\d{1,4}$"), UNICODE);
    return pattern;
}

const QRegularExpression& metadata_pattern()
{
    thread_local const QRegularExpression pattern(
        QStringLiteral("\\b(?:doi|issn|isbn)\\b"
                       "|\\b(?:vol|volume|volumen|issue|no|number|table|cilt|sayı|tablo|band|ausgabe|nr|tabelle"
                       "|tome|numéro|numero|tableau|número|tabla|том|выпуск|номер|таблица)\\b"
                       "|\\d+\\s*[卷期号號巻]"
                       "|[表格]\\s*\\d+"
                       "|\\d{1,4}\\s*[-\\x{2013}\\x{2014}]\\s*\\d{1,4}"),
        UNICODE);
    return pattern;
}

const QRegularExpression& page_range_pattern()
{
    thread_local const QRegularExpression pattern(
        QStringLiteral("(\\d{1,4})\\s*[-\\x{2013}\\x{2014}]\\s*(\\d{1,4})"), UNICODE);
    return pattern;
}

bool is_year_like(int value)
{
    return value >= 1900 && value <= 2100;
}

QPointF centre_ratio(const QRectF& box, const PageText& page)
{
    return QPointF((box.left() + box.right()) / 2.0 / page.width, (box.top() + box.bottom()) / 2.0 / page.height);
}

std::optional<PageRegion> edge_region(double x, double y, double band)
{
    if (y <= band)
        return PageRegion::Top;
    if (y >= 1.0 - band)
        return PageRegion::Bottom;
    if (x <= band)
        return PageRegion::Left;
    if (x >= 1.0 - band)
        return PageRegion::Right;
    return std::nullopt;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1)
        return values[middle];
    return (values[middle - 1] + values[middle]) / 2.0;
}

double spread(const std::vector<double>& values)
{
    const double centre = median(values);
    std::vector<double> distances;
    distances.reserve(values.size());
    for (double value : values)
        distances.push_back(std::abs(value - centre));
    return median(std::move(distances));
}

bool is_left_side(PageRegion region)
{
    return region == PageRegion::Left || region == PageRegion::InnerLeft;
}

bool is_right_side(PageRegion region)
{
    return region == PageRegion::Right || region == PageRegion::InnerRight;
}

std::optional<int> number_value(const QString& digits)
{
    const std::optional<qint64> value = text::parse_int(digits);
    if (!value || *value < 1 || *value > 9999 || is_year_like(static_cast<int>(*value)))
        return std::nullopt;
    return static_cast<int>(*value);
}

// A word of a line with where its text stands in the line's text.
struct WordSpan {
    qsizetype begin = 0;
    qsizetype end = 0;
    const pdf::Word* word = nullptr;
};

// A footer or header that prints "N of M pages": the word holding N and its value, the word
// holding M, and the line's text with M cut out, which the line-shape rules read instead.
struct PageOfCount {
    const pdf::Word* number_word = nullptr;
    int value = 0;
    const pdf::Word* count_word = nullptr;
    QString line_without_count;
};

const pdf::Word* word_at(const std::vector<WordSpan>& spans, qsizetype position)
{
    for (const WordSpan& span : spans) {
        if (position >= span.begin && position < span.end)
            return span.word;
    }
    return nullptr;
}

// The first "N of M" marker of the line whose M is the page count or at least N. Without one,
// "2/5" is no page number at all and the line's other numbers (a section heading) would win.
std::optional<PageOfCount> find_page_of_count(const std::vector<WordSpan>& spans, const QString& line,
                                              std::optional<int> page_count)
{
    QRegularExpressionMatchIterator matches = page_of_count_pattern().globalMatch(line);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const int number_group = match.hasCaptured(1) ? 1 : 3;
        const int count_group = number_group + 1;
        const std::optional<int> value = number_value(match.captured(number_group));
        const std::optional<qint64> count = text::parse_int(match.captured(count_group));
        if (!value || !count || (*count < *value && (!page_count || *count != *page_count)))
            continue;
        PageOfCount found;
        found.number_word = word_at(spans, match.capturedStart(number_group));
        found.count_word = word_at(spans, match.capturedStart(count_group));
        if (!found.number_word)
            continue;
        found.value = *value;
        found.line_without_count = text::collapse_whitespace(line.left(match.capturedStart(count_group)) +
                                                             line.mid(match.capturedEnd(count_group)));
        return found;
    }
    return std::nullopt;
}

// The words of a page by their top edge, to find what stands on a printed row and what stands in
// a column of numbers.
class PrintedRows {
public:
    explicit PrintedRows(const std::vector<TextLineWords>& lines)
    {
        for (std::size_t index = 0; index < lines.size(); ++index) {
            const pdf::Word* only = nullptr;
            int count = 0;
            for (const pdf::Word* word : lines[index].words) {
                if (text::strip(word->text).isEmpty())
                    continue;
                _words.push_back({word->bbox.top(), word->bbox.bottom(), index});
                _tallest = std::max(_tallest, word->bbox.height());
                only = word;
                ++count;
            }
            // A number set apart as a line of its own; one that ends a line of words (a year at
            // the end of a justified line) is part of its sentence, not of a list.
            if (count == 1 && numeric_word_pattern().match(text::strip(only->text)).hasMatch())
                _numbers.push_back({only->bbox, index, std::nullopt});
        }
        std::sort(_words.begin(), _words.end(), [](const Entry& a, const Entry& b) { return a.top < b.top; });
    }

    // A number that MuPDF reads as a line of its own but that is part of a list: it shares its
    // printed row with words of other lines (set apart by a wide gap), and so does a number of
    // another row close by standing in the same column. That is how the page numbers of a
    // contents list or an index and a table's cells and counting column stand; they are not
    // numbers the page prints for itself. A lone number beside words (the folio of a running
    // head, level with the numbers of the section headings further down) is not a list.
    bool in_a_list(std::size_t own_line, const QRectF& number)
    {
        if (!shares_row(own_line, number))
            return false;
        const double tolerance = std::max(1.5, 0.2 * number.height());
        for (Number& other : _numbers) {
            if (other.line == own_line || same_row(number, other.box))
                continue;
            // The next rows of a list, not a heading further down the page.
            const double reach = LIST_ROW_REACH * std::max(number.height(), other.box.height());
            if (std::abs(other.box.center().y() - number.center().y()) > reach)
                continue;
            if (std::abs(other.box.left() - number.left()) > tolerance
                && std::abs(other.box.right() - number.right()) > tolerance)
                continue;
            if (!other.shares_row)
                other.shares_row = shares_row(other.line, other.box);
            if (*other.shares_row)
                return true;
        }
        return false;
    }

private:
    struct Entry {
        double top;
        double bottom;
        std::size_t line;
    };
    struct Number {
        QRectF box;
        std::size_t line;
        std::optional<bool> shares_row;
    };

    // Two boxes share a printed row when they share most of the lower one's height.
    static bool same_row(const QRectF& a, double top, double bottom)
    {
        const double overlap = std::min(a.bottom(), bottom) - std::max(a.top(), top);
        const double lower = std::min(a.height(), bottom - top);
        return lower > 0.0 && overlap > 0.5 * lower;
    }
    static bool same_row(const QRectF& a, const QRectF& b) { return same_row(a, b.top(), b.bottom()); }

    // Whether a word of another text line stands on the printed row of `box`.
    bool shares_row(std::size_t own_line, const QRectF& box) const
    {
        auto it = std::lower_bound(_words.begin(), _words.end(), box.bottom(),
                                   [](const Entry& entry, double bottom) { return entry.top < bottom; });
        while (it != _words.begin()) {
            --it;
            if (it->top < box.top() - _tallest)
                break;
            if (it->line != own_line && same_row(box, it->top, it->bottom))
                return true;
        }
        return false;
    }

    std::vector<Entry> _words;
    std::vector<Number> _numbers;
    double _tallest = 0.0;
};

} // namespace

// ---- Shared page reading --------------------------------------------------------------------

QString strip_locator_punctuation(const QString& text)
{
    static const QString STRIPPED = QStringLiteral("()[]{}.,;:");
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && STRIPPED.contains(text.at(begin)))
        ++begin;
    while (end > begin && STRIPPED.contains(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

std::vector<TextLineWords> group_lines(const PageText& page)
{
    std::vector<TextLineWords> lines;
    if (page.words.empty()) {
        for (const pdf::Word& block : page.block_lines)
            lines.push_back({{&block}});
        return lines;
    }
    std::map<std::pair<int, int>, std::size_t> index;
    for (const pdf::Word& word : page.words) {
        const auto key = std::make_pair(word.block, word.line);
        const auto [it, inserted] = index.try_emplace(key, lines.size());
        if (inserted)
            lines.push_back({});
        lines[it->second].words.push_back(&word);
    }
    return lines;
}

QString line_text(const std::vector<const pdf::Word*>& words)
{
    QStringList parts;
    for (const pdf::Word* word : words) {
        if (!word->text.isEmpty())
            parts << word->text;
    }
    return parts.join(QLatin1Char(' '));
}

PageText read_page_text(const pdf::PdfPage& page)
{
    PageText result;
    const QRectF rect = page.rect();
    result.width = std::max(1.0, rect.width());
    result.height = std::max(1.0, rect.height());
    result.words = page.words();
    if (result.words.empty()) {
        for (const pdf::TextBlock& block : page.text_page().blocks) {
            if (block.type != pdf::BlockType::Text)
                continue;
            pdf::Word word;
            word.bbox = block.bbox;
            word.text = text::strip(block.text());
            result.block_lines.push_back(std::move(word));
        }
    }
    return result;
}

// ---- Candidates -----------------------------------------------------------------------------

bool _looks_like_publication_metadata(const QString& text)
{
    return metadata_pattern().match(text::collapse_whitespace(text)).hasMatch();
}

std::vector<PageNumberCandidate> _page_number_candidates(const PageText& page, int pdf_page_index,
                                                         std::optional<int> page_count)
{
    std::vector<PageNumberCandidate> candidates;
    std::vector<TextLineWords> lines = group_lines(page);
    std::optional<PrintedRows> rows; // made for the first number in mid-page
    for (std::size_t line_index = 0; line_index < lines.size(); ++line_index) {
        TextLineWords& line = lines[line_index];
        std::stable_sort(line.words.begin(), line.words.end(),
                         [](const pdf::Word* a, const pdf::Word* b) { return a->bbox.left() < b->bbox.left(); });
        std::vector<WordSpan> spans;
        QString joined;
        for (const pdf::Word* word : line.words) {
            if (word->text.isEmpty())
                continue;
            if (!joined.isEmpty())
                joined += QLatin1Char(' ');
            spans.push_back({joined.size(), joined.size() + word->text.size(), word});
            joined += word->text;
        }
        if (_looks_like_publication_metadata(text::casefold(joined)))
            continue;
        const std::optional<PageOfCount> marker = find_page_of_count(spans, joined, page_count);
        std::vector<const pdf::Word*> numeric;
        for (const pdf::Word* word : line.words) {
            const bool is_number = marker && word == marker->number_word;
            if (!is_number && marker && word == marker->count_word)
                continue; // the page count is no page number
            if (is_number || numeric_word_pattern().match(text::strip(word->text)).hasMatch())
                numeric.push_back(word);
        }
        if (numeric.empty())
            continue;
        const QString collapsed = text::collapse_whitespace(joined);
        const QString shape = marker ? marker->line_without_count : collapsed;
        for (const pdf::Word* word : numeric) {
            std::optional<int> value;
            if (marker && word == marker->number_word) {
                value = marker->value;
            } else {
                const QString trimmed = text::strip(word->text);
                const std::optional<PageLocator> locator = parse_page_locator(strip_locator_punctuation(trimmed));
                if (locator && locator->kind == PageLocatorKind::Prefixed)
                    continue;
                QRegularExpressionMatchIterator tokens = page_number_pattern().globalMatch(trimmed);
                QString token;
                int token_count = 0;
                while (tokens.hasNext()) {
                    token = tokens.next().captured(0);
                    ++token_count;
                }
                if (token_count != 1)
                    continue;
                value = number_value(token);
            }
            if (!value)
                continue;
            const QPointF centre = centre_ratio(word->bbox, page);
            std::optional<PageRegion> region = edge_region(centre.x(), centre.y(), TEXT_EDGE_BAND);
            if (!region) {
                if (numeric.size() != 1 || !isolated_number_line_pattern().match(shape).hasMatch())
                    continue;
                if (!rows)
                    rows.emplace(lines);
                if (rows->in_a_list(line_index, word->bbox))
                    continue;
                region = centre.x() < 0.5 ? PageRegion::InnerLeft : PageRegion::InnerRight;
            } else if (*region == PageRegion::Left || *region == PageRegion::Right) {
                if (numeric.size() != 1 || text::length(collapsed) > MAX_MARGIN_LINE_LENGTH)
                    continue;
            }
            candidates.push_back({pdf_page_index, *value, centre.x(), centre.y(), *region});
        }
    }
    return candidates;
}

std::optional<QPointF> ocr_word_centre(const OcrWordRatio& word)
{
    if (!std::isfinite(word.x0) || !std::isfinite(word.x1) || !std::isfinite(word.y0) || !std::isfinite(word.y1))
        return std::nullopt;
    return QPointF((word.x0 + word.x1) / 2.0, (word.y0 + word.y1) / 2.0);
}

std::vector<PageNumberCandidate> _cached_ocr_page_candidates(const QString& file_path, int pdf_page_index)
{
    std::vector<PageNumberCandidate> candidates;
    const std::optional<PageOcrWords> result = cached_page_ocr_words(file_path, pdf_page_index);
    if (!result)
        return candidates;
    for (const OcrWordRatio& word : result->words) {
        const QString token = text::strip(word.token);
        if (!ocr_number_pattern().match(token).hasMatch())
            continue;
        const std::optional<int> value = number_value(token);
        const std::optional<QPointF> centre = ocr_word_centre(word);
        if (!value || !centre)
            continue;
        const std::optional<PageRegion> region = edge_region(centre->x(), centre->y(), VOTE_OCR_EDGE_BAND);
        if (!region)
            continue;
        candidates.push_back({pdf_page_index, *value, centre->x(), centre->y(), *region});
    }
    return candidates;
}

double _candidate_quality(const PageNumberCandidate& candidate)
{
    const double distance = is_side_region(candidate.region)
                                ? std::min(candidate.x_ratio, 1.0 - candidate.x_ratio)
                                : std::min(candidate.y_ratio, 1.0 - candidate.y_ratio);
    return 1.0 - std::clamp(distance, 0.0, 1.0);
}

int _longest_consecutive_run(const std::vector<int>& page_indexes)
{
    int best = 0;
    int current = 0;
    for (std::size_t i = 0; i < page_indexes.size(); ++i) {
        current = (i > 0 && page_indexes[i] == page_indexes[i - 1] + 1) ? current + 1 : 1;
        best = std::max(best, current);
    }
    return best;
}

double _position_stability(const std::vector<PageNumberCandidate>& candidates)
{
    if (candidates.size() < 2)
        return 0.0;
    std::vector<double> xs;
    std::vector<double> ys;
    bool left = false;
    bool right = false;
    for (const PageNumberCandidate& candidate : candidates) {
        xs.push_back(candidate.x_ratio);
        ys.push_back(candidate.y_ratio);
        left = left || is_left_side(candidate.region);
        right = right || is_right_side(candidate.region);
    }
    const double x_spread = spread(xs);
    const double y_spread = spread(ys);
    if (left && right && y_spread <= 0.05)
        return 2.0;
    return std::min(x_spread, y_spread) <= 0.04 ? 1.0 : 0.0;
}

std::optional<std::pair<int, int>> _source_page_range(qint64 source_id)
{
    try {
        const std::optional<Row> row =
            DatabaseManager::connect()
                ->execute(QStringLiteral("SELECT pages FROM sources WHERE id = ?"), {QVariant(source_id)})
                .fetchone();
        if (!row || row->is_null(QStringLiteral("pages")))
            return std::nullopt;
        const QRegularExpressionMatch match = page_range_pattern().match(row->value(0).toString());
        if (!match.hasMatch())
            return std::nullopt;
        const std::optional<qint64> first = text::parse_int(match.captured(1));
        const std::optional<qint64> last = text::parse_int(match.captured(2));
        if (!first || !last)
            return std::nullopt;
        return std::make_pair(static_cast<int>(std::min(*first, *last)), static_cast<int>(std::max(*first, *last)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace page_detector

// ---- The vote -------------------------------------------------------------------------------

namespace {

using page_detector::PageNumberCandidate;

// A document up to this long is read whole for every vote: its reading is short, and the whole
// document is the evidence the vote weighs.
constexpr int WHOLE_READING_PAGES = 128;
// A longer document is read around the copied page first; the sample doubles while the pages in
// it do not settle the vote.
constexpr int FIRST_SAMPLE_PAGES = 48;
// A settled vote: an unbroken run of at least this many pages carries the copied page.
constexpr int SETTLED_RUN = 5;
// The most a vote reads of a long document; numbers further away do not tell what the copied
// page prints.
constexpr int LARGEST_SAMPLE_PAGES = 768;

std::atomic<qint64> g_pages_read{0};

// What the text layer of a document prints at its page edges: the costly half of the vote, since
// it reads pages. It depends on the document's content alone, so it is remembered for the process
// under the identity the profile is stored under; OCR words and the source's page range can
// change between copies and are read afresh for every vote. Pages are read as votes ask for them,
// by whichever thread asks first; a thread that needs a page another one is reading waits for it.
struct EdgeNumbers {
    struct Page {
        bool readable = false; // an unreadable page also gives up its OCR candidates
        std::vector<PageNumberCandidate> candidates;
    };
    static constexpr int BATCH = 8;

    explicit EdgeNumbers(int count) : page_count(count) {}

    const int page_count;
    QMutex mutex;
    QWaitCondition changed;
    std::map<int, Page> pages;
    std::set<int> reading;
    // A page tree may claim far more pages than the file holds (up to 2^31 - 1): the document ends
    // at the first page that cannot be loaded.
    int first_missing = std::numeric_limits<int>::max();

    int end_locked() const { return std::min(page_count, first_missing); }

    // Pages of [first, last) that nobody has read or is reading.
    int unread(int first, int last)
    {
        QMutexLocker lock(&mutex);
        const int stop = std::min(last, end_locked());
        int count = 0;
        for (int index = first; index < stop; ++index)
            count += pages.count(index) || reading.count(index) ? 0 : 1;
        return count;
    }
    int end()
    {
        QMutexLocker lock(&mutex);
        return end_locked();
    }

    // Claims up to a batch of unread pages in [first, last), in order; empty when none is left.
    std::vector<int> claim_locked(int first, int last)
    {
        std::vector<int> claimed;
        const int stop = std::min(last, end_locked());
        for (int index = first; index < stop && static_cast<int>(claimed.size()) < BATCH; ++index) {
            if (pages.count(index) || reading.count(index))
                continue;
            reading.insert(index);
            claimed.push_back(index);
        }
        return claimed;
    }

    // Reads unread pages of [first, last) until none is left to claim or `stopped` says the
    // reading is no longer wanted. False when none was.
    bool read_some(const pdf::PdfDocument& document, int first, int last, const std::function<bool()>& stopped = {})
    {
        bool any = false;
        for (;;) {
            if (stopped && stopped())
                return any;
            std::vector<int> claimed;
            {
                QMutexLocker lock(&mutex);
                claimed = claim_locked(first, last);
            }
            if (claimed.empty())
                return any;
            any = true;
            std::map<int, Page> read;
            std::optional<int> missing;
            try {
                for (int index : claimed) {
                    if (missing)
                        break;
                    read_page(document, index, read, missing);
                }
            } catch (...) {
                release(claimed, {}, std::nullopt);
                throw;
            }
            release(claimed, std::move(read), missing);
        }
    }

    // Every page of [first, last) read, by this thread or by others; a stopped reading leaves the
    // pages nobody claimed unread.
    void ensure(const pdf::PdfDocument& document, int first, int last, const std::function<bool()>& stopped = {})
    {
        read_some(document, first, last, stopped);
        QMutexLocker lock(&mutex);
        for (;;) {
            bool waiting = false;
            for (int index : reading) {
                if (index >= first && index < std::min(last, end_locked())) {
                    waiting = true;
                    break;
                }
            }
            if (!waiting)
                return;
            changed.wait(&mutex);
        }
    }

private:
    void read_page(const pdf::PdfDocument& document, int index, std::map<int, Page>& read,
                   std::optional<int>& missing) const
    {
        using namespace page_detector;
        g_pages_read.fetch_add(1, std::memory_order_relaxed);
        std::optional<pdf::PdfPage> loaded;
        try {
            loaded = document.page(index);
        } catch (const std::exception&) {
            missing = index;
            return;
        }
        Page page;
        try {
            page.candidates = _page_number_candidates(read_page_text(*loaded), index, page_count);
            page.readable = true;
        } catch (const std::exception&) {
            page.candidates.clear();
        }
        read.emplace(index, std::move(page));
    }

    void release(const std::vector<int>& claimed, std::map<int, Page> read, std::optional<int> missing)
    {
        QMutexLocker lock(&mutex);
        for (int index : claimed)
            reading.erase(index);
        if (missing)
            first_missing = std::min(first_missing, *missing);
        pages.merge(read);
        changed.wakeAll();
    }
};

// The last few documents voted on, most recent last: a user copies from a handful of sources at a
// time, and one entry holds only a few candidates per page.
struct EdgeNumberMemory {
    static constexpr std::size_t CAPACITY = 16;
    QMutex mutex;
    std::list<std::pair<QString, std::shared_ptr<EdgeNumbers>>> entries;
};

EdgeNumberMemory& edge_number_memory()
{
    static EdgeNumberMemory memory;
    return memory;
}

std::shared_ptr<EdgeNumbers> edge_numbers_of(const QString& key, int page_count)
{
    EdgeNumberMemory& memory = edge_number_memory();
    QMutexLocker lock(&memory.mutex);
    for (auto it = memory.entries.begin(); it != memory.entries.end(); ++it) {
        if (it->first == key) {
            memory.entries.splice(memory.entries.end(), memory.entries, it);
            return memory.entries.back().second;
        }
    }
    memory.entries.emplace_back(key, std::make_shared<EdgeNumbers>(page_count));
    while (memory.entries.size() > EdgeNumberMemory::CAPACITY)
        memory.entries.pop_front();
    return memory.entries.back().second;
}

// Helpers beside the reading thread: none for a short stretch, where opening the file again
// costs more than its pages; at most three, which leaves the pool to the viewer's own work.
std::atomic<int> g_forced_helpers{-1};

int reading_helpers(int pages)
{
    if (const int forced = g_forced_helpers.load(); forced >= 0)
        return forced;
    const int cores = std::max(1, QThread::idealThreadCount());
    return std::clamp(std::min(cores - 1, pages / (4 * EdgeNumbers::BATCH)), 0, 3);
}

QMutex g_helper_probe_mutex;
std::function<void()> g_helper_probe;  // guarded by g_helper_probe_mutex

// Reads [first, last) of the document: helpers on the pool take batches through documents of
// their own, opened from the same file, while this thread reads and then waits for their pages.
// The helpers read at this thread's priority, so a copy's detection never waits for readers
// running below it. A reading below the pool's priority (a reading ahead) goes alone: a pool
// thread keeps the priority a task leaves it for every later task, a copy's detection included,
// and one that such a reading starts is born at that reading's.
void read_pages(const std::shared_ptr<EdgeNumbers>& numbers, const pdf::PdfDocument& document, int first, int last,
                const std::function<bool()>& stopped = {})
{
    const QString path = document.path();
    const int niceness = current_thread_niceness();
    if (!path.isEmpty() && niceness <= main_thread_niceness()) {
        for (int helper = reading_helpers(numbers->unread(first, last)); helper > 0; --helper) {
            QThreadPool::globalInstance()->start([numbers, path, first, last, stopped, niceness] {
                // A thread left below the pool's priority by another task comes up for the
                // reading when it may, and else reads nothing.
                const ScopedThreadNiceness at_callers_priority(niceness);
                if (!at_callers_priority.applied())
                    return;
                std::function<void()> probe;
                {
                    QMutexLocker lock(&g_helper_probe_mutex);
                    probe = g_helper_probe;
                }
                if (probe)
                    probe();
                try {
                    const DetectionDocument own(path);
                    // A file replaced since the reading began is not the document being voted on.
                    if (own.get().page_count() == numbers->page_count)
                        numbers->read_some(own.get(), first, last, stopped);
                } catch (const std::exception&) {
                    // The other readers read this helper's share.
                }
            });
        }
    }
    numbers->ensure(document, first, last, stopped);
}

// The stretch of pages a vote on `page` reads: the whole document when it is short or when
// `pages` covers it, else `pages` pages around the copied one, moved inside the document.
std::pair<int, int> sample_around(int page, int pages, int end)
{
    if (end <= WHOLE_READING_PAGES || pages >= end)
        return {0, end};
    const int clamped = std::clamp(page, 0, end - 1);
    const int first = std::clamp(clamped - pages / 2, 0, end - pages);
    return {first, first + pages};
}

struct VoteOutcome {
    PageNumberResolution resolution;
    int run = 0;
    // The pages of the unbroken runs of every sequence that scored as well as the winner.
    int tied_runs = 0;
    bool any_candidate = false;
};

// The vote of the pages of [first, last) that were read.
VoteOutcome vote_on(EdgeNumbers& numbers_read, int first, int last, const QString& file_path, qint64 source_id,
                    int pdf_page_index)
{
    using namespace page_detector;
    // A page once read stays as it is, so the lock is only needed to find them.
    std::vector<std::pair<int, const EdgeNumbers::Page*>> pages;
    {
        QMutexLocker lock(&numbers_read.mutex);
        for (auto it = numbers_read.pages.lower_bound(first); it != numbers_read.pages.end() && it->first < last; ++it)
            pages.emplace_back(it->first, &it->second);
    }
    std::vector<PageNumberCandidate> candidates;
    for (const auto& [index, page] : pages) {
        if (!page->readable)
            continue;
        candidates.insert(candidates.end(), page->candidates.begin(), page->candidates.end());
        const std::vector<PageNumberCandidate> ocr = _cached_ocr_page_candidates(file_path, index);
        candidates.insert(candidates.end(), ocr.begin(), ocr.end());
    }
    VoteOutcome outcome;
    if (candidates.empty())
        return outcome;
    outcome.any_candidate = true;

    struct Group {
        int offset = 0;
        std::vector<PageNumberCandidate> kept; // one per page, in page order of first meeting
        int n = 0;
        int run = 0;
        int support = 0;
        double margin_score = 0.0;
    };
    std::vector<Group> groups;
    std::unordered_map<int, std::size_t> group_of_offset;
    for (const PageNumberCandidate& candidate : candidates) {
        const int offset = candidate.value - candidate.pdf_page_index;
        const auto [it, inserted] = group_of_offset.try_emplace(offset, groups.size());
        if (inserted)
            groups.push_back(Group{offset, {}, 0, 0, 0, 0.0});
        Group& group = groups[it->second];
        auto same_page = std::find_if(group.kept.begin(), group.kept.end(), [&](const PageNumberCandidate& kept) {
            return kept.pdf_page_index == candidate.pdf_page_index;
        });
        if (same_page == group.kept.end())
            group.kept.push_back(candidate);
        else if (_candidate_quality(candidate) > _candidate_quality(*same_page))
            *same_page = candidate;
    }

    const std::optional<std::pair<int, int>> range = _source_page_range(source_id);
    for (Group& group : groups) {
        std::stable_sort(group.kept.begin(), group.kept.end(),
                         [](const PageNumberCandidate& a, const PageNumberCandidate& b) {
                             return a.pdf_page_index < b.pdf_page_index;
                         });
        std::vector<int> pages;
        int margin_count = 0;
        bool supported = range.has_value();
        for (const PageNumberCandidate& candidate : group.kept) {
            pages.push_back(candidate.pdf_page_index);
            if (is_side_region(candidate.region))
                ++margin_count;
            if (range && (candidate.value < range->first - 1 || candidate.value > range->second + 1))
                supported = false;
        }
        group.n = static_cast<int>(group.kept.size());
        group.run = _longest_consecutive_run(pages);
        group.support = supported ? 1 : 0;
        group.margin_score = margin_count + _position_stability(group.kept);
    }
    const auto score = [](const Group& group) {
        return std::make_tuple(group.run, group.n, group.support, group.margin_score);
    };
    std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) { return score(a) > score(b); });
    const auto tied_end = std::find_if(groups.begin(), groups.end(),
                                       [&](const Group& group) { return score(group) != score(groups.front()); });
    const auto covers_copied_page = [&](const Group& group) {
        return pdf_page_index >= group.kept.front().pdf_page_index && pdf_page_index <= group.kept.back().pdf_page_index;
    };
    // The numbers the copied page prints in its own head or foot. A sequence that disagrees with
    // all of them, and does not print its number at the page's side edge either, loses the page
    // to its own number when that number is evidence as good: it runs through as many pages as
    // the sequence (which won only on where its numbers stand: a contents list, a table or
    // numbered headings can make up a sequence as long as the folios), or it stands where the
    // sequence prints its numbers on the pages around, so that the page says otherwise in the
    // sequence's own place (the answer is then as unsure as that number's evidence, and the user
    // is asked). A number in the head or foot that is neither (a listing's first line number, a
    // footnote, a section number in a running head) leaves the sequence to number the page.
    std::vector<const PageNumberCandidate*> own_numbers;
    std::set<int> own_offsets;
    for (const PageNumberCandidate& candidate : candidates) {
        if (candidate.pdf_page_index == pdf_page_index
            && (candidate.region == PageRegion::Top || candidate.region == PageRegion::Bottom)) {
            own_numbers.push_back(&candidate);
            own_offsets.insert(candidate.value - pdf_page_index);
        }
    }
    const auto agrees_with_page = [&](const Group& group) {
        return own_offsets.count(group.offset) > 0
               || std::any_of(group.kept.begin(), group.kept.end(), [&](const PageNumberCandidate& kept) {
                      return kept.pdf_page_index == pdf_page_index
                             && (kept.region == PageRegion::Left || kept.region == PageRegion::Right);
                  });
    };
    // Whether one of the page's own numbers stands where the group prints its numbers: in the head
    // or foot band that holds most of its evidence, at about their middle height.
    const auto contradicted_in_place = [&](const Group& group) {
        for (const PageRegion band : {PageRegion::Top, PageRegion::Bottom}) {
            std::vector<double> heights;
            for (const PageNumberCandidate& kept : group.kept) {
                if (kept.region == band)
                    heights.push_back(kept.y_ratio);
            }
            if (heights.empty() || 2 * heights.size() < group.kept.size())
                continue;
            const double height = median(heights);
            return std::any_of(own_numbers.begin(), own_numbers.end(), [&](const PageNumberCandidate* number) {
                return number->region == band && std::abs(number->y_ratio - height) <= SAME_PLACE_HEIGHT;
            });
        }
        return false;
    };
    const Group* chosen = &groups.front();
    const Group* own = nullptr;
    if (!own_offsets.empty()) {
        std::vector<const Group*> contenders;
        for (auto it = groups.begin(); it != tied_end; ++it) {
            if (covers_copied_page(*it))
                contenders.push_back(&*it);
        }
        const auto agreeing = std::count_if(contenders.begin(), contenders.end(),
                                            [&](const Group* group) { return agrees_with_page(*group); });
        if (!contenders.empty() && agreeing == 0) {
            const Group& page_own = *std::find_if(groups.begin(), groups.end(),
                                                  [&](const Group& group) { return own_offsets.count(group.offset) > 0; });
            const Group& sequence = *contenders.front();
            if ((page_own.run >= 3 && std::make_pair(page_own.run, page_own.n) >= std::make_pair(sequence.run, sequence.n))
                || contradicted_in_place(sequence))
                own = &page_own;
        } else if (agreeing == 1 && contenders.size() > 1) {
            own = *std::find_if(contenders.begin(), contenders.end(),
                                [&](const Group* group) { return agrees_with_page(*group); });
        }
    }
    PageNumberResolution& result = outcome.resolution;
    if (own) {
        chosen = own;
        // One of several papers bound together, or a sequence of its own.
        outcome.tied_runs = 0;
        for (auto it = groups.begin(); it != tied_end; ++it)
            outcome.tied_runs += it->run;
        if (std::find_if(groups.begin(), tied_end, [&](const Group& group) { return &group == own; }) == tied_end)
            outcome.tied_runs = own->run;
    } else if (tied_end - groups.begin() > 1) {
        // Sequences the pages support equally well. Papers bound one after another, each numbered
        // from 1, tie like this, and the copied page lies inside exactly one of them: that one
        // numbers it. Margin line numbers that restart on every page tie too, but several of their
        // sequences span the copied page, and the vote cannot tell which one prints the page
        // numbers: it names no page and stays below the confidence at which an answer is used
        // unasked.
        if (std::count_if(groups.begin(), tied_end, covers_copied_page) != 1) {
            result.confidence = chosen->n == 2 ? 0.55 : 0.35;
            result.provenance = PageNumberProvenance::VisualCandidate;
            result.observed_pages = chosen->n;
            return outcome;
        }
        chosen = &*std::find_if(groups.begin(), tied_end, covers_copied_page);
        for (auto it = groups.begin(); it != tied_end; ++it)
            outcome.tied_runs += it->run;
    } else {
        outcome.tied_runs = chosen->run;
    }
    const Group& best = *chosen;
    if (best.n >= 3 && best.run >= 3) {
        double confidence = 0.78 + 0.035 * std::min(best.n, 5);
        if (best.support)
            confidence = std::min(0.99, confidence + 0.04);
        result.confidence = confidence;
        result.provenance = PageNumberProvenance::VisualSequence;
    } else {
        result.confidence = best.n == 2 ? 0.55 : 0.35;
        result.provenance = PageNumberProvenance::VisualCandidate;
    }
    const int first_kept = best.kept.front().pdf_page_index;
    const int last_kept = best.kept.back().pdf_page_index;
    if (pdf_page_index >= first_kept && pdf_page_index <= last_kept)
        result.page_number = pdf_page_index + best.offset;
    result.offset = best.offset;
    result.observed_pages = best.n;
    result.pdf_start = first_kept;
    result.pdf_end = last_kept;
    outcome.run = best.run;
    return outcome;
}

// A sample settles the vote when its winner numbers the copied page from an unbroken run, and
// that run, with those of the sequences tied with it (the other papers of a collection), holds
// most of the sample's pages: more pages would only add more of the same. It settles too when
// none of its pages prints a number at its edges (the pages around the copied one print none).
// Anything between (an undecided tie, a short or broken run, a copied page outside the
// evidence) reads a sample twice as large.
bool settled(const VoteOutcome& outcome, int sample_pages)
{
    if (!outcome.any_candidate)
        return true;
    const PageNumberResolution& r = outcome.resolution;
    return r.provenance == PageNumberProvenance::VisualSequence && r.page_number && outcome.run >= SETTLED_RUN
           && 2 * outcome.tied_runs >= sample_pages;
}

} // namespace

void PageNumberResolver::_read_edge_numbers(int around_page)
{
    const int page_count = page_count_or_zero();
    const std::shared_ptr<EdgeNumbers> numbers =
        edge_numbers_of(_file_hash + QLatin1Char('|') + QString::number(page_count), page_count);
    const auto [first, last] = sample_around(around_page, FIRST_SAMPLE_PAGES, numbers->end());
    read_pages(numbers, _document, first, last);
}

void page_detector::_set_vote_reading_helpers(std::optional<int> helpers)
{
    g_forced_helpers = helpers ? std::max(0, *helpers) : -1;
}

void page_detector::_forget_remembered_votes()
{
    EdgeNumberMemory& memory = edge_number_memory();
    QMutexLocker lock(&memory.mutex);
    memory.entries.clear();
}

qint64 page_detector::_vote_pages_read()
{
    return g_pages_read.load();
}

void page_detector::_set_vote_helper_probe(std::function<void()> probe)
{
    QMutexLocker lock(&g_helper_probe_mutex);
    g_helper_probe = std::move(probe);
}

PageNumberResolution PageNumberResolver::_resolve_sequence(int pdf_page_index)
{
    return _vote_on_sequence(pdf_page_index, {});
}

PageNumberResolution PageNumberResolver::_vote_on_sequence(int pdf_page_index, const std::function<bool()>& stopped)
{
    const int page_count = page_count_or_zero();
    const QString file_path = _document.path();
    const std::shared_ptr<EdgeNumbers> numbers =
        edge_numbers_of(_file_hash + QLatin1Char('|') + QString::number(page_count), page_count);

    for (int pages = FIRST_SAMPLE_PAGES;;) {
        auto [first, last] = sample_around(pdf_page_index, pages, numbers->end());
        read_pages(numbers, _document, first, last, stopped);
        if (stopped && stopped())
            return {};
        // The document may have turned out shorter than its page tree claims.
        const int end = numbers->end();
        last = std::min(last, end);
        const bool whole = first == 0 && last >= end;
        const VoteOutcome outcome = vote_on(*numbers, first, last, file_path, _source_id, pdf_page_index);
        if (whole || pages >= LARGEST_SAMPLE_PAGES || settled(outcome, last - first))
            return outcome.resolution;
        pages = std::min(LARGEST_SAMPLE_PAGES, pages >= end / 2 ? end : pages * 2);
    }
}

} // namespace velmoran
