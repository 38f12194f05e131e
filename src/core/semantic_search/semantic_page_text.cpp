/*
 * Turns a PDF source and its stored highlights and notes into JSON items, one per text chunk.
 * _extract_source_content drives the work: each page yields native paragraphs and, where needed,
 * OCR ones, the trimmed page texts decide which paragraphs stay, and the worker splits those into
 * chunks. Offsets are code points within a page's finalized paragraphs, so finalizing has to
 * precede the anchoring of chunks. Separate functions later clean an item, narrow its anchor to a
 * shorter passage and derive an id from the result. The OCR probe shares its last positive answer
 * across the process under a mutex.
 */
#include "core/semantic_search/semantic_page_text.h"

#include "app_paths.h"
#include "core/line_break_hyphens.h"
#include "core/log.h"
#include "core/ocr_install_manager.h"
#include "core/ocr_processor.h"
#include "core/semantic_passage_focus.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_text_quality.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_types.h"
#include "util/json_text.h"
#include "util/sequence_matcher.h"
#include "util/text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <sys/stat.h>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_page_text_log(QStringLiteral("core.semantic_search.page_text"));

// A page whose normalized native text is shorter than this is tested for OCR; a longer one is
// tested only while its source still awaits OCR.
constexpr int MIN_NATIVE_CHARS = 120;
// Most code points of surrounding text that an anchor keeps on each side of its passage.
constexpr int CONTEXT_CHARS = 160;

double round2(double value)
{
    return text::round_half_even(value, 2);
}

// Counts code points, where QString::size() counts UTF-16 units: a character beyond U+FFFF is one
// here and two there. Stored offsets use this unit, so mixing in size() would shift the positions
// after such a character.
qsizetype cp_length(const QString& value)
{
    return text::length(value);
}

// Position of `needle` in `haystack` at or after `from`, in code points; -1 when absent.
qsizetype cp_find(const std::u32string& haystack, const std::u32string& needle, qsizetype from)
{
    if (from < 0)
        from = 0;
    if (from > qsizetype(haystack.size()))
        return -1;
    // An empty needle is found at `from` itself, so a caller for whom empty means absent has to
    // test for it first, as _result_passage_anchor does.
    const auto at = haystack.find(needle, std::size_t(from));
    return at == std::u32string::npos ? -1 : qsizetype(at);
}

// Takes a copy because it sorts. Sizes 10 and 12 give 11; an empty list gives 0.0, which the
// heading test reads as an unknown body size.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The order is left, top, right, bottom, not width and height; the segment code rebuilds a
// rectangle from the two corners.
std::array<double, 4> rounded_box(const QRectF& box)
{
    return {round2(box.left()), round2(box.top()), round2(box.right()), round2(box.bottom())};
}

QString sha256_hex(const QString& value)
{
    return QString::fromLatin1(QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Page text and paragraph text both pass through here, so that the containment tests in
// _finalize_page_segments compare text treated alike.
QString cleaned_normalized(const QString& value)
{
    return _normalize_text(clean_semantic_page_text(value));
}

// Has no answer when the detector gives none; callers then fall back from chunk to paragraph to
// the source's language.
std::optional<QString> confident_language(const QString& value)
{
    return _detect_supported_query_language(value);
}

// Accepts only a JSON integer: 12.0 and "12" give nothing, and the caller then leaves the offset
// alone or uses its own default.
std::optional<qint64> int_field(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

// The closing marks that may follow a sentence's final punctuation.
bool is_closing_mark(char32_t c)
{
    switch (c) {
    case U'"': case U'\'': case U'\u201D': case U'\u2019': case U'\u00BB': case U'\uFF09': case U')': case U']': case U'}':
        return true;
    default:
        return false;
    }
}

// Steps back over closing marks before it looks at the last character, so a sentence ending in a
// full stop, a quote and a bracket still counts. Text made only of closing marks does not, and a
// trailing space is not skipped.
bool ends_like_sentence(const std::u32string& points)
{
    auto i = points.size();
    while (i > 0 && is_closing_mark(points[i - 1]))
        --i;
    if (i == 0)
        return false;
    switch (points[i - 1]) {
    case U'.': case U'!': case U'?': case U'\u3002': case U'\uFF01': case U'\uFF1F':
        return true;
    default:
        return false;
    }
}

// Counts unbroken runs of letters and digits: "3.5 don't" has four, and a run of Chinese
// characters without punctuation counts as one.
int word_count(const QString& value)
{
    static const QRegularExpression words(QStringLiteral("[\\p{L}\\p{N}]+"), QRegularExpression::UseUnicodePropertiesOption);
    int count = 0;
    for (auto it = words.globalMatch(value); it.hasNext(); it.next())
        ++count;
    return count;
}

// One line of a block after its spans are joined. The font size is the largest among spans with
// visible text, and `characters` is the weight its bold share gets when lines are merged into a
// paragraph.
struct NativeLine {
    QString text;
    QRectF box;
    double font_size = 0.0;
    double bold_ratio = 0.0;
    qsizetype characters = 0;
};

} // namespace

// ---- Headings ------------------------------------------------------------------------------------

bool _starts_like_numbered_heading(const QString& normalized_text)
{
    // A number counts only when it ends at a word boundary and a Roman numeral only when it is a
    // valid one closed by "." or ")": otherwise every sentence that opens with "In", "Data" or
    // "3D" would read as a numbered heading. The atomic groups keep "3.5%" from backing off to "3.".
    static const QRegularExpression numbered(
        QStringLiteral("^(?:(?>\\d+(?:\\.\\d+)*)(?:[.)]|(?=\\s))"
                       "|(?=[IVXLCDM])(?>M{0,4}(?:CM|CD|D?C{0,3})(?:XC|XL|L?X{0,3})(?:IX|IV|V?I{0,3}))[.)]"
                       "|第?\\d+(?:章|节|節))\\s*\\S"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    // "2.1 Methods" and "IV. Results" match, while "IV Results" does not for want of the closing
    // mark. Something must follow the number, so a bare "2." does not match either.
    return numbered.match(normalized_text).hasMatch();
}

// Size limits and the sentence test can each rule a text out; after that a single sign is enough,
// be it a number, larger type or bold type. Width and position on the page play no part.
bool _looks_like_native_pdf_heading(const QString& text, int line_count, double max_font_size, double bold_ratio,
                                    double body_font_size)
{
    const QString normalized = _normalize_text(text);
    const qsizetype length = cp_length(normalized);
    if (normalized.isEmpty() || length > 220 || line_count > 3)
        return false;
    const int words = word_count(normalized);
    if (words < 1 || words > 28)
        return false;
    const bool numbered = _starts_like_numbered_heading(normalized);
    // With a body size of 10 the type must reach 11.4, since 14 percent is more than one point;
    // with a body size of 6 it must reach 7, since one point is more. An unknown body size of 0
    // turns this sign off.
    const bool larger = body_font_size > 0.0
                        && max_font_size >= std::max(body_font_size + 1.0, body_font_size * 1.14);
    const bool emphatic = bold_ratio >= 0.62 && length <= 160;
    // A closing full stop or question mark marks running text, however large or bold. Short
    // numbered ones are let through: "2. What is memory?" has four words and stays a heading.
    if (ends_like_sentence(text::to_code_points(normalized)) && !(numbered && words <= 12))
        return false;
    return numbered || larger || emphatic;
}

// ---- Page segments -------------------------------------------------------------------------------

std::vector<PageSegment> _native_pdf_page_segments(const pdf::TextPage& page)
{
    std::vector<const pdf::TextBlock*> blocks;
    for (const pdf::TextBlock& block : page.blocks) {
        if (block.type == pdf::BlockType::Text)
            blocks.push_back(&block);
    }
    // Tops of 100.001 and 100.004 round to the same value, so the left edge decides between them.
    // Comparing rounded values keeps the order consistent, which a tolerance between raw values
    // would not; full ties keep the page's own order.
    std::stable_sort(blocks.begin(), blocks.end(), [](const pdf::TextBlock* a, const pdf::TextBlock* b) {
        const double at = round2(a->bbox.top()), bt = round2(b->bbox.top());
        if (at != bt)
            return at < bt;
        return round2(a->bbox.left()) < round2(b->bbox.left());
    });

    // Runs parallel to `blocks`: a block without text keeps an empty entry, so one index serves
    // both lists.
    std::vector<std::vector<NativeLine>> block_lines(blocks.size());
    std::vector<double> font_sizes;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (const pdf::TextLine& line : blocks[b]->lines) {
            NativeLine out;
            QString joined;
            qsizetype bold_chars = 0, all_chars = 0;
            for (const pdf::TextSpan& span : line.spans) {
                const QString span_text = span.text();
                joined += span_text;
                const qsizetype chars = cp_length(span_text);
                all_chars += chars;
                // Some fonts are bold by name only and carry no flag, so the font name is checked
                // as well.
                if (span.bold() || span.font.contains(QStringLiteral("bold"), Qt::CaseInsensitive))
                    bold_chars += chars;
                if (!span_text.trimmed().isEmpty())
                    out.font_size = std::max(out.font_size, span.size);
                // Adds one entry per visible span, whatever its length, so the median below is
                // taken over spans and not over characters.
                if (!span_text.trimmed().isEmpty() && span.size > 0.0)
                    font_sizes.push_back(span.size);
            }
            out.text = _normalize_text(joined);
            if (out.text.isEmpty())
                continue;
            const auto box = rounded_box(line.bbox);
            out.box = QRectF(QPointF(box[0], box[1]), QPointF(box[2], box[3]));
            out.bold_ratio = double(bold_chars) / double(std::max<qsizetype>(all_chars, 1));
            out.characters = cp_length(out.text);
            block_lines[b].push_back(out);
        }
    }
    // Has to wait until the spans of the whole page are gathered, because headings are judged
    // against the page's typical size.
    const double body = median(font_sizes);

    struct Candidate {
        PageSegment segment;
        bool heading = false;
    };
    std::vector<Candidate> candidates;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto& lines = block_lines[b];
        // The skipped block still uses up its number, so page_block_index can have gaps.
        if (lines.empty())
            continue;
        std::vector<double> heights;
        for (const NativeLine& line : lines)
            heights.push_back(std::max(line.box.height(), 1.0));
        // Lines of median height 12 split at a gap above 6.6; for lines of height 6 the computed
        // 3.3 is raised to 4.
        const double gap_limit = std::max(4.0, 0.55 * median(heights));
        // Starts with the first line already placed, so back() below always has a group; the check
        // for empty lines above makes front() valid.
        std::vector<std::vector<const NativeLine*>> groups{{&lines.front()}};
        for (std::size_t i = 1; i < lines.size(); ++i) {
            // Lines that overlap have a negative gap and stay in one paragraph.
            if (lines[i].box.top() - lines[i - 1].box.bottom() > gap_limit)
                groups.emplace_back();
            groups.back().push_back(&lines[i]);
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            QStringList texts;
            QRectF box;
            double largest = 0.0, weighted_bold = 0.0;
            qsizetype characters = 0;
            for (const NativeLine* line : groups[g]) {
                texts << line->text;
                box = box.isNull() ? line->box : box.united(line->box);
                largest = std::max(largest, line->font_size);
                // Weighted by length: a fully bold line of 10 characters and a plain one of 30
                // give a bold share of 0.25.
                weighted_bold += line->bold_ratio * double(line->characters);
                characters += line->characters;
            }
            Candidate candidate;
            candidate.segment.text = _normalize_text(texts.join(QLatin1Char(' ')));
            candidate.segment.page_block_index = int(b);
            candidate.segment.block_paragraph_index = int(g);
            candidate.segment.page_bbox = rounded_box(box);
            const double bold = characters > 0 ? weighted_bold / double(characters) : 0.0;
            candidate.heading = _looks_like_native_pdf_heading(candidate.segment.text, int(groups[g].size()), largest,
                                                               bold, body);
            candidates.push_back(std::move(candidate));
        }
    }

    // A page made only of short emphasised lines (a slide, a title page) is content, not headings.
    const bool all_headings = !candidates.empty()
                              && std::all_of(candidates.begin(), candidates.end(),
                                             [](const Candidate& c) { return c.heading; });
    std::vector<PageSegment> segments;
    // A heading yields no segment of its own; its text becomes the section title of the paragraphs
    // after it until the next heading. Paragraphs ahead of the first heading have an empty title,
    // and nothing carries over from one page to the next.
    QString section;
    for (Candidate& candidate : candidates) {
        if (candidate.heading && !all_headings) {
            section = candidate.segment.text;
            continue;
        }
        candidate.segment.section_title = section;
        segments.push_back(std::move(candidate.segment));
    }
    return segments;
}

std::vector<PageSegment> _fallback_page_segments(const QString& value, int first_block_index,
                                                 const QString& section_title)
{
    static const QRegularExpression blank_lines(QStringLiteral("\\n\\s*\\n+"));
    QStringList parts;
    // Splits at blank lines, including lines that hold only spaces. The caller must therefore pass
    // text whose line breaks are still in place, or the whole comes back as one paragraph.
    for (const QString& part : value.split(blank_lines)) {
        const QString normalized = _normalize_text(part);
        if (!normalized.isEmpty())
            parts << normalized;
    }
    if (parts.isEmpty()) {
        const QString whole = _normalize_text(value);
        if (!whole.isEmpty())
            parts << whole;
    }
    std::vector<PageSegment> segments;
    for (qsizetype k = 0; k < parts.size(); ++k) {
        PageSegment segment;
        segment.text = parts[k];
        // Numbering goes on from the caller's first index, so paragraphs added after native ones
        // do not reuse a block number, which is part of the paragraph id.
        segment.page_block_index = first_block_index + int(k);
        segment.section_title = section_title;
        segments.push_back(std::move(segment));
    }
    return segments;
}

// Reconciles a page's paragraphs with the text that remains of the page, then numbers the
// survivors. The positions set here are what chunk anchors build on, so neither the text nor the
// order of the segments may change afterwards.
std::vector<PageSegment> _finalize_page_segments(const std::vector<PageSegment>& segments,
                                                 const QString& retained_text, int page_index,
                                                 const QString& content_type)
{
    QString retained = cleaned_normalized(retained_text);
    // A page left without text gives no segments at all, whatever paragraphs it came with.
    if (retained.isEmpty())
        return {};
    // Words cut at a line end read whole. The page and its paragraphs are mended in the page's one
    // language, so that a paragraph still matches the page it came from.
    const QString language = _detect_supported_query_language(retained).value_or(QStringLiteral("other"));
    retained = line_break_hyphens::mend(retained, language);
    std::vector<PageSegment> kept;
    for (const PageSegment& segment : segments) {
        const QString cleaned = line_break_hyphens::mend(cleaned_normalized(segment.text), language);
        if (cleaned.isEmpty())
            continue;
        // The copy keeps the block numbers, box and section title; only the text is replaced.
        PageSegment out = segment;
        // A paragraph found whole in the page text is kept as it is. The next case covers a page
        // text cut down to part of one paragraph, which then shrinks to it if at least 20 code
        // points are left.
        if (retained.contains(cleaned)) {
            out.text = cleaned;
        } else if (cleaned.contains(retained) && cp_length(retained) >= 20) {
            out.text = retained;
        } else {
            // Last resort for small differences: a paragraph of 200 code points is kept when an
            // unbroken run of at least 180 also stands in the page text, and dropped otherwise.
            const MatchBlock run = SequenceMatcher(cleaned, retained, AutoJunk::Off).find_longest_match();
            if (double(run.size) < 0.9 * double(cp_length(cleaned)))
                continue;
            out.text = cleaned;
        }
        kept.push_back(std::move(out));
    }
    // The page has text but no paragraph matched it, so paragraphs are made from the text itself.
    // They carry no box, as the layout they came from is not known.
    if (kept.empty())
        kept = _fallback_page_segments(retained);

    qsizetype characters = 0, sentences = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        PageSegment& segment = kept[i];
        segment.page_index = page_index;
        segment.content_type = content_type;
        segment.page_paragraph_index = int(i);
        // Offsets run on with two counted between paragraphs: lengths of 100 and 50 give 0 to 100
        // and 102 to 152, the end not included.
        segment.page_character_start = characters;
        segment.page_character_end = characters + cp_length(segment.text);
        characters = segment.page_character_end + 2;
        // A paragraph counts as at least one sentence, so its range is never empty. Paragraphs of
        // three and two sentences get 0 to 3 and 3 to 5.
        const qsizetype count = std::max<qsizetype>(1, qsizetype(sentence_spans(segment.text).size()));
        segment.page_sentence_start = sentences;
        segment.page_sentence_end = sentences + count;
        sentences += count;
        // Page 0, block 4, second paragraph of that block gives "p0:b4:r1". Page and block indexes
        // both count from 0.
        segment.paragraph_id = QStringLiteral("p%1:b%2:r%3")
                                   .arg(page_index)
                                   .arg(segment.page_block_index)
                                   .arg(segment.block_paragraph_index);
        segment.section_title = _normalize_text(segment.section_title);
    }
    return kept;
}

// ---- Chunks and anchors --------------------------------------------------------------------------

std::pair<Json, qsizetype> _chunk_anchor_metadata(const PageSegment& segment, const QString& chunk, int chunk_index,
                                                  qsizetype search_from)
{
    const QString paragraph = _normalize_text(segment.text);
    const QString normalized_chunk = _normalize_text(chunk);
    const std::u32string para_points = text::to_code_points(paragraph);
    const std::u32string chunk_points = text::to_code_points(normalized_chunk);
    const qsizetype para_length = qsizetype(para_points.size());
    const qsizetype chunk_length = qsizetype(chunk_points.size());

    // Starting from the hint lets a chunk whose text occurs twice in the paragraph land on the
    // later occurrence. If nothing is found from there, the whole paragraph is searched.
    qsizetype start = cp_find(para_points, chunk_points, std::max<qsizetype>(search_from, 0));
    if (start < 0)
        start = cp_find(para_points, chunk_points, 0);
    qsizetype end = 0;
    // The chunk does not occur literally, so it is placed at the paragraph's start with its own
    // length, cut to the paragraph's end.
    if (start < 0) {
        start = 0;
        end = std::min(para_length, chunk_length);
    } else {
        end = std::min(para_length, start + chunk_length);
    }

    const auto spans = sentence_spans(paragraph);
    // At least one position wide, so that an empty range still meets the sentence it stands in.
    // With sentences at 0 to 40 and 41 to 90, a chunk at 30 to 60 touches both.
    const qsizetype limit = std::max(start + 1, end);
    std::optional<qsizetype> first, last;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (spans[i].end > start && spans[i].start < limit) {
            if (!first)
                first = qsizetype(i);
            last = qsizetype(i);
        }
    }
    // When no sentence overlaps, the paragraph's first sentence stands in, as a range of one.
    const qsizetype sentence_start = segment.page_sentence_start + first.value_or(0);
    const qsizetype sentence_end = segment.page_sentence_start + (last ? *last + 1 : 1);
    const qsizetype character_start = segment.page_character_start + start;
    const qsizetype character_end = segment.page_character_start + end;

    // Context is taken from this paragraph only, so a chunk at its very start has an empty
    // previous context even if the page has text above it.
    const qsizetype before_from = std::max<qsizetype>(0, start - CONTEXT_CHARS);
    Json anchor = Json::object();
    anchor["version"] = PASSAGE_ANCHOR_VERSION;
    anchor["normalized_text"] = normalized_chunk.toStdString();
    anchor["previous_context"] = text::strip(text::slice(paragraph, before_from, start)).toStdString();
    anchor["next_context"] = text::strip(text::slice(paragraph, end, end + CONTEXT_CHARS)).toStdString();
    anchor["block_id"] = segment.page_block_index;
    anchor["sentence_index"] = sentence_start;
    anchor["character_offset"] = character_start;
    anchor["character_end"] = character_end;

    // The position is stored twice, here and in the anchor, so code that moves one has to move the
    // other, as _clean_item_for_embedding does.
    Json metadata = Json::object();
    metadata["page_block_index"] = segment.page_block_index;
    metadata["page_paragraph_index"] = segment.page_paragraph_index;
    metadata["block_paragraph_index"] = segment.block_paragraph_index;
    metadata["paragraph_id"] = segment.paragraph_id.toStdString();
    metadata["page_character_start"] = character_start;
    metadata["page_character_end"] = character_end;
    metadata["page_sentence_start"] = sentence_start;
    metadata["page_sentence_end"] = sentence_end;
    metadata["chunk_index_in_paragraph"] = chunk_index;
    // The key is written either way, with null for a paragraph that has no box.
    if (segment.page_bbox)
        metadata["page_bbox"] = Json::array({(*segment.page_bbox)[0], (*segment.page_bbox)[1],
                                             (*segment.page_bbox)[2], (*segment.page_bbox)[3]});
    else
        metadata["page_bbox"] = nullptr;
    metadata["section_title"] = segment.section_title.toStdString();
    metadata["passage_anchor"] = std::move(anchor);

    // The next chunk overlaps this one; look for it from at most 64 characters before this end.
    const qsizetype next = std::max(start + 1, end - std::min<qsizetype>(64, end - start));
    // A chunk at 0 to 400 gives 336. One at 100 to 140 is shorter than 64, so stepping back would
    // return its own start, and the result is 101 instead; the search thus always moves forward.
    return {std::move(metadata), next};
}

// Returns exactly one group per text, in the same order, which lets callers pair them by index.
std::vector<QStringList> _chunk_many(SemanticWorker& worker, const QStringList& texts)
{
    if (texts.isEmpty())
        return {};
    std::vector<QStringList> groups = worker.chunk_many(texts);
    // Checked before any use, since a missing group would attach chunks to the wrong paragraph.
    if (qsizetype(groups.size()) != texts.size())
        throw SemanticSearchError(QStringLiteral("Semantic chunk batch length mismatch."));
    // Blank chunks go but an emptied group stays in place, so the indexes still line up with the
    // texts.
    for (QStringList& group : groups)
        group.removeIf([](const QString& chunk) { return chunk.trimmed().isEmpty(); });
    return groups;
}

// Shares the token budget evenly among the parts that are not blank, so a long title cannot crowd
// out its translation.
QString _bounded_embedding_title(SemanticWorker& worker, const QStringList& values, int maximum_tokens)
{
    QStringList parts;
    for (const QString& value : values) {
        const QString trimmed = value.trimmed();
        if (!trimmed.isEmpty())
            parts << trimmed;
    }
    if (parts.isEmpty())
        return {};
    // A budget of 64 for two parts gives each 32. The floor of 8 has priority over the total: a
    // budget of 10 for two parts still gives 8 each. The division is valid because an empty list
    // has already returned.
    const int per_part = std::max(8, maximum_tokens / int(parts.size()));
    QStringList bounded;
    for (const QString& part : parts) {
        const QString cut = worker.truncate(part, per_part).trimmed();
        if (!cut.isEmpty())
            bounded << cut;
    }
    return bounded.join(QLatin1Char('\n'));
}

// Returns nothing when cleaning leaves no text, an unchanged copy when there was nothing to clean,
// and otherwise a copy whose text and offsets are changed together.
std::optional<Json> _clean_item_for_embedding(const Json& item)
{
    const QString original = json::string_or(item.value("chunk_text", Json()));
    const QString cleaned = clean_query_candidate_text(original);
    if (cleaned.isEmpty())
        return std::nullopt;
    if (cleaned == original)
        return item;
    Json out = item;
    out["chunk_text"] = cleaned.toStdString();
    // Finds where the cleaned text begins within the old one, to move the stored offsets by that
    // much. With a stored start of 500, 12 code points cut from the front and 80 left, the new
    // range is 512 to 592. If the text is not found, the offsets stay as they were.
    const qsizetype offset = cp_find(text::to_code_points(_normalize_text(original)), text::to_code_points(cleaned), 0);
    const qsizetype length = cp_length(cleaned);
    const auto anchor_it = out.find("passage_anchor");
    const bool has_anchor = anchor_it != out.end() && anchor_it->is_object();
    if (offset >= 0) {
        if (has_anchor) {
            if (const auto base = int_field(*anchor_it, "character_offset")) {
                (*anchor_it)["character_offset"] = *base + offset;
                (*anchor_it)["character_end"] = *base + offset + length;
            }
        }
        // Anchor and item are moved independently, each only if it has a start of its own;
        // annotation items have neither.
        if (const auto start = int_field(out, "page_character_start")) {
            out["page_character_start"] = *start + offset;
            out["page_character_end"] = *start + offset + length;
        }
    }
    if (has_anchor)
        (*anchor_it)["normalized_text"] = _normalize_text(cleaned).toStdString();
    return out;
}

// Narrows the anchor stored for a chunk to the passage shown from it. The item itself is left
// unchanged, and an item without a stored anchor starts from an empty one.
Json _result_passage_anchor(const Json& item, const QString& focused_text)
{
    const auto stored = item.find("passage_anchor");
    Json anchor = stored != item.end() && stored->is_object() ? *stored : Json::object();
    const QString chunk = _normalize_text(json::string_or(item.value("chunk_text", Json())));
    const QString focused = _normalize_text(focused_text);
    const std::u32string chunk_points = text::to_code_points(chunk);
    // Empty text is treated as absent, because the search would otherwise report it at position 0.
    const qsizetype at = focused.isEmpty() ? -1 : cp_find(chunk_points, text::to_code_points(focused), 0);
    if (at >= 0) {
        const qsizetype length = cp_length(focused);
        // A chunk stored at 512 with the passage 30 code points in and 50 long gives 542 to 592.
        // Without a stored offset the base is 0, so the result counts from the chunk's start.
        const qsizetype base = int_field(anchor, "character_offset").value_or(0);
        anchor["character_offset"] = base + at;
        anchor["character_end"] = base + at + length;
        anchor["previous_context"] =
            text::strip(text::slice(chunk, std::max<qsizetype>(0, at - CONTEXT_CHARS), at)).toStdString();
        anchor["next_context"] = text::strip(text::slice(chunk, at + length, at + length + CONTEXT_CHARS)).toStdString();
        const auto spans = sentence_spans(chunk, _item_passage_language(item));
        const qsizetype end = at + length;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (spans[i].end > at && spans[i].start < std::max(at + 1, end)) {
                // The sentence index within the chunk is added to the page index of the chunk's
                // first sentence: for a chunk starting at sentence 4, a passage in its second
                // sentence gets 5. The first sentence touched is the one recorded.
                anchor["sentence_index"] = int_field(item, "page_sentence_start").value_or(0) + qsizetype(i);
                break;
            }
        }
    }
    // Written even if the passage was not found in the chunk; the stored offsets and contexts then
    // remain those of the whole chunk.
    anchor["version"] = PASSAGE_ANCHOR_VERSION;
    anchor["normalized_text"] = focused.toStdString();
    return anchor;
}

// Derives the id from where the passage lies, so the same source, page, paragraph and offsets give
// the same id on each call. A change to a key name or to the way it is serialized changes the ids.
QString _result_passage_id(const Json& item, const Json& anchor, const QString& focused_text, qint64 row_id)
{
    auto value_or_null = [](const Json& record, const char* key) {
        const auto it = record.find(key);
        return it == record.end() ? Json(nullptr) : *it;
    };
    Json source = value_or_null(item, "source_id");
    // A null or zero source_id does not identify a source, so the project's own id for it is used.
    if (source.is_null() || (source.is_number() && source.get<double>() == 0.0))
        source = value_or_null(item, "project_source_id");
    Json identity = Json::object();
    identity["source"] = source;
    identity["page"] = value_or_null(item, "page_number");
    const QString content_type = json::string_or(item.value("content_type", Json()));
    // A missing type is written as "pdf_text", so such an item gets the same id as one that names
    // the type.
    identity["content_type"] = (content_type.isEmpty() ? QStringLiteral("pdf_text") : content_type).toStdString();
    identity["paragraph"] = json::string_or(item.value("paragraph_id", Json())).toStdString();
    identity["character_start"] = value_or_null(anchor, "character_offset");
    identity["character_end"] = value_or_null(anchor, "character_end");
    identity["sentence"] = value_or_null(anchor, "sentence_index");
    // With neither an offset nor a sentence, passages of one page could share an id, so the row
    // number and a hash of the text tell them apart. Such ids change when the rows are renumbered.
    if (identity["character_start"].is_null() && identity["sentence"].is_null()) {
        identity["row"] = row_id;
        identity["text_hash"] = sha256_hex(_normalize_text(focused_text)).left(16).toStdString();
    }
    json::DumpOptions options = json::DumpOptions::compact(true);
    // Sorted keys make the hashed bytes independent of the order in which the fields were filled
    // in above.
    options.sort_keys = true;
    return sha256_hex(QString::fromUtf8(json::dump_bytes(identity, options))).left(24);
}

// ---- One source ----------------------------------------------------------------------------------

namespace {

void append_identity(QByteArray& key, const QString& path, bool with_entries)
{
    key += path.toUtf8();
    struct stat info {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0) {
        key += "\0missing\0";
        return;
    }
    // Mode, device, inode, size and modification time in nanoseconds: a file replaced or rewritten
    // shows up in at least one of them in practice, without its content being read.
    for (const qint64 part : {qint64(info.st_mode), qint64(info.st_dev), qint64(info.st_ino), qint64(info.st_size),
                              qint64(info.st_mtim.tv_sec) * 1000000000 + qint64(info.st_mtim.tv_nsec)})
        key += '\0' + QByteArray::number(part);
    key += '\0';
    // Goes one level deep: the entries of a folder are added by their own stat data, and
    // subfolders are not entered. Sorting by name keeps the key the same while nothing changes.
    if (with_entries && S_ISDIR(info.st_mode)) {
        const QDir folder(path);
        for (const QString& name : folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
            append_identity(key, folder.filePath(name), false);
    }
}

} // namespace

RememberedOcrProbe::RememberedOcrProbe(Parts parts) : _parts(std::move(parts)) {}

// Joins what the probe's answer depends on into one byte string: the command, its data folder, the
// watched places and the settings. Two equal strings mean the earlier answer can be reused.
QByteArray RememberedOcrProbe::identity(const Found& found) const
{
    QByteArray key;
    append_identity(key, found.command, false);
    append_identity(key, found.tessdata_dir, true);
    if (_parts.places) {
        for (const QString& place : _parts.places())
            append_identity(key, place, true);
    }
    if (_parts.settings) {
        for (const QString& setting : _parts.settings())
            key += setting.toUtf8() + '\0';
    }
    return key;
}

// Reuses a positive answer while its identity is unchanged. The lookup and the probe run without
// the lock, so a slow probe does not hold up other threads; two threads may then probe at the same
// time, and the last to finish is remembered.
bool RememberedOcrProbe::available()
{
    {
        std::lock_guard lock(_lock);
        if (_found && identity(*_found) == _identity)
            return true;
        // The remembered state no longer fits, so it is cleared before probing; if the probe then
        // fails, no old answer is left behind.
        _found.reset();
    }
    const std::optional<Found> found = _parts.find ? _parts.find() : std::nullopt;
    // Taken before the probe: an executable replaced while it runs is probed again next time.
    const QByteArray key = found ? identity(*found) : QByteArray();
    const bool answer = _parts.probe && _parts.probe();
    std::lock_guard lock(_lock);
    // Only a positive answer is kept. After a negative one each call probes again, so a later
    // installation is noticed without a restart.
    if (answer && found) {
        _found = found;
        _identity = key;
    }
    return answer;
}

// A function-local static is built once, on first use, even when several threads call at the same
// time, and it serves the rest of the process.
RememberedOcrProbe& RememberedOcrProbe::system()
{
    static RememberedOcrProbe probe(Parts{
        // The command is_tesseract_available runs: the resolved runtime's, else the first found.
        []() -> std::optional<Found> {
            if (const auto runtime = get_ocr_install_manager()->resolve_runtime())
                return Found{runtime->executable, runtime->tessdata_dir};
            if (const auto command = _resolve_tesseract_command())
                return Found{*command, tesseract_command_setup().tessdata_dir().value_or(QString())};
            return std::nullopt;
        },
        [] {
            const RuntimePaths& paths = get_paths();
            const TesseractPlaces& places = tesseract_command_setup().places();
            QStringList out{paths.ocr_active_path, paths.ocr_dir, paths.ocr_runtimes_dir, paths.ocr_models_dir,
                            paths.tessdata_dir, paths.tesseract_runtime_dir, places.legacy_runtime,
                            places.legacy_model_dir, places.payload_runtime, places.payload_models};
            // Watches the executable's path in each PATH folder, present or not, so that one
            // appearing in an earlier folder changes the identity and leads to a new probe.
            for (const QString& folder : qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
                out << QDir(folder).filePath(places.executable_name);
            return out;
        },
        [] {
            QStringList settings = tesseract_child_environment(tesseract_command_setup().tessdata_dir()).toStringList();
            // The environment's list comes in no promised order; unsorted, equal settings could
            // look like a change and cause needless probes.
            settings.sort();
            return settings;
        },
        [] { return is_tesseract_available(); },
    });
    return probe;
}

// Fills both callbacks with the real OCR. Availability goes through the remembered probe, so
// indexing many sources does not start a probe for each one.
PageTextOcr PageTextOcr::system()
{
    PageTextOcr ocr;
    ocr.available = [] { return RememberedOcrProbe::system().available(); };
    ocr.extract = [](const pdf::PdfPage& page, const QString& file_path, int page_index, const QString& language,
                     const OcrCancel& cancel) {
        return extract_page_ocr_text(&page, file_path, page_index, language, 3.1, QStringLiteral("balanced"), cancel);
    };
    return ocr;
}

namespace {

// What one page yields before the trim. The text goes to the trim on its own, while the paragraphs
// wait here to be matched against what comes back.
struct ExtractedPage {
    int page_index = 0;
    QString content_type;
    QString page_text;
    std::vector<PageSegment> segments;
};

// The OCR text of one page after at most two attempts; empty when none came.
QString page_ocr_text(const pdf::PdfPage& page, const SemanticProjectSource& source, int page_index,
                      const QString& language, const CancellationCheck& check, const PageTextOcr& ocr)
{
    // A cancel ends a running Tesseract child at once rather than after its pass.
    const OcrCancel ocr_cancel = [&check]() {
        // The OCR code asks for cancellation through a return value, while the check reports it by
        // throwing, so the exception is turned into true here. Other exceptions from the check
        // pass through.
        try {
            if (check)
                check();
            return false;
        } catch (const SemanticSearchCancelled&) {
            return true;
        }
    };
    // An empty result and a thrown error each use up one attempt; a cancel ends the loop at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (check)
            check();
        try {
            const PageOCRResult result = ocr.extract(page, source.file_path, page_index, language, ocr_cancel);
            // Checked again after the call, since a cancelled extraction may return normally and
            // its result should not count as the page's text.
            if (check)
                check();
            // Normalized only to test for emptiness. The raw text is returned because the split
            // into paragraphs needs its blank lines.
            const QString found = _normalize_text(result.ocr_text);
            if (!found.isEmpty())
                return result.ocr_text;
            if (attempt == 0)
                semantic_page_text_log.info(QStringLiteral("Retrying empty OCR extraction: %1 page %2").arg(source.file_path).arg(page_index + 1));
        } catch (const SemanticSearchCancelled&) {
            // Handled ahead of the general handler so that a cancel is not logged and retried as a
            // failed attempt.
            throw;
        } catch (const std::exception&) {
            if (attempt == 0)
                semantic_page_text_log.info(QStringLiteral("Retrying transient OCR extraction failure: %1 page %2")
                                .arg(source.file_path)
                                .arg(page_index + 1));
            else
                semantic_page_text_log.warning(QStringLiteral("OCR extraction failed during semantic indexing: %1 page %2")
                                   .arg(source.file_path)
                                   .arg(page_index + 1));
        }
    }
    return {};
}

// A missing callback or one that throws counts as no OCR, so indexing goes on with native text.
bool ocr_is_available(const PageTextOcr& ocr)
{
    try {
        return ocr.available && ocr.available();
    } catch (const std::exception&) {
        return false;
    }
}

// Holds the fields that page chunks and annotations share. Page chunks get their position metadata
// added afterwards; annotation items stay without offsets, paragraph id or anchor.
Json base_item(const SemanticProjectSource& source, const QString& title, const QString& translation,
               const QString& embedding_title, const QString& language, const Json& page_number,
               const QString& content_type, const QString& chunk)
{
    Json item = Json::object();
    item["source_id"] = source.source_id;
    item["project_source_id"] = source.project_source_id;
    item["source_title"] = title.toStdString();
    item["source_title_translation"] = translation.toStdString();
    item["source_language"] = language.toStdString();
    item["_embedding_title"] = embedding_title.toStdString();
    item["page_number"] = page_number;
    item["content_type"] = content_type.toStdString();
    item["chunk_text"] = chunk.toStdString();
    return item;
}

} // namespace

// Reads the pages, trims and finalizes their paragraphs, chunks them and then adds the
// annotations. Trouble with the file or with single pages does not throw but sets `partial` next
// to the items found so far; cancellation and errors from the worker do leave the function.
ExtractedSource _extract_source_content(const SemanticProjectSource& source, SemanticWorker& worker,
                                        const CancellationCheck& check, const PageTextOcr& ocr)
{
    ExtractedSource out;
    const QFileInfo file(source.file_path);
    if (source.file_path.isEmpty() || !file.isFile() || source.unreadable) {
        out.partial = true;
        return out;
    }
    const QString title = source.title.trimmed().isEmpty() ? file.fileName() : source.title;
    const QString translation = source.title_translation.trimmed();
    // Worked out once, since the same title goes into every item of the source.
    const QString embedding_title = _bounded_embedding_title(worker, {title, translation});
    const QString stored_language = source.language.trimmed().toLower();
    const QString source_language = stored_language.isEmpty() ? QStringLiteral("other") : stored_language;
    const bool ocr_available = ocr_is_available(ocr);
    // The source is marked as needing OCR and has not had it, so even its pages with ample native
    // text are tested below.
    const bool live_ocr = source.ocr_required && !source.ocr_processed;

    std::vector<ExtractedPage> pages;
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(source.file_path);
        for (int index = 0; index < document.page_count(); ++index) {
            if (check)
                check();
            // A page that cannot be read (damaged, or past its budget) leaves the source partly
            // indexed; the pages after it are read all the same.
            std::optional<pdf::PdfPage> loaded;
            QString native_text;
            ExtractedPage extracted;
            try {
                loaded = document.page(index);
                native_text = loaded->text();
                extracted.segments = _native_pdf_page_segments(loaded->text_page());
                // A page whose reading stopped at its time or its text budget is indexed with the
                // text ahead of the stop, and the source with it only in part.
                if (const QString stop = loaded->text_stop(); !stop.isEmpty()) {
                    semantic_page_text_log.warning(
                        QStringLiteral("Page %1 of %2 semantically indexed with the text ahead of where it stopped: %3")
                            .arg(index + 1)
                            .arg(source.file_path, stop));
                    out.partial = true;
                }
            } catch (const pdf::PdfError& failure) {
                semantic_page_text_log.warning(QStringLiteral("Page %1 of %2 left out of semantic indexing: %3")
                                                   .arg(index + 1)
                                                   .arg(source.file_path, failure.message()));
                out.partial = true;
                // The page gets no entry at all; the others keep their own index, so page numbers
                // do not shift.
                continue;
            }
            const pdf::PdfPage& page = *loaded;
            extracted.page_index = index;
            extracted.content_type = QStringLiteral("pdf_text");
            const qsizetype native_length = cp_length(_normalize_text(native_text));
            extracted.page_text = native_text;

            bool should_ocr = false;
            // For an ordinary source, 119 code points lead to the test and 120 do not.
            if (native_length < MIN_NATIVE_CHARS || live_ocr) {
                try {
                    should_ocr = should_ocr_page(&page, native_text);
                    // For a source awaiting OCR, a negative answer is overruled when there is
                    // little native text or when images cover at least half of the page.
                    if (!should_ocr && live_ocr)
                        should_ocr = native_length < MIN_NATIVE_CHARS || page_raster_coverage(&page) >= 0.5;
                } catch (const std::exception&) {
                    // A page that cannot be tested is treated as not needing OCR, and this alone
                    // does not mark the source as partial.
                    should_ocr = false;
                }
            }
            if (should_ocr) {
                const QString ocr_text =
                    ocr_available ? page_ocr_text(page, source, index, source_language, check, ocr) : QString();
                if (!ocr_text.isEmpty()) {
                    // The native text stays, with the OCR text after it. The content type then
                    // holds for the whole page, its native paragraphs included.
                    extracted.page_text = native_text + QLatin1Char('\n') + ocr_text;
                    extracted.content_type = QStringLiteral("ocr_text");
                    // One past the highest native block: if blocks go up to 4, the OCR paragraphs
                    // start at 5; without native paragraphs they start at 0.
                    int first_block = 0;
                    for (const PageSegment& segment : extracted.segments)
                        first_block = std::max(first_block, segment.page_block_index + 1);
                    // OCR text carries no font data to find headings with, so its paragraphs take
                    // over the section of the last native one.
                    const QString section =
                        extracted.segments.empty() ? QString() : extracted.segments.back().section_title;
                    for (PageSegment& segment : _fallback_page_segments(ocr_text, first_block, section))
                        extracted.segments.push_back(std::move(segment));
                } else {
                    // OCR was wanted but is not available or gave nothing; the native text is
                    // still used.
                    out.partial = true;
                }
            }
            pages.push_back(std::move(extracted));
        }
    } catch (const SemanticSearchCancelled&) {
        throw;
    } catch (const std::exception&) {
        semantic_page_text_log.warning(QStringLiteral("PDF extraction failed during semantic indexing: %1").arg(source.file_path));
        // Pages read before the failure are kept and indexed below.
        out.partial = true;
    }

    std::vector<SemanticPagePayload> payloads;
    std::map<int, const ExtractedPage*> by_index;
    for (const ExtractedPage& page : pages) {
        payloads.push_back({page.page_index, page.content_type, page.page_text});
        // Points into `pages`, so that vector must not grow or move from here on.
        by_index[page.page_index] = &page;
    }
    std::vector<PageSegment> segments;
    // The payloads that come back decide which pages go on and with how much text;
    // _finalize_page_segments drops the paragraphs that their text no longer holds.
    for (const SemanticPagePayload& kept : trim_terminal_bibliography_pages(payloads)) {
        const auto it = by_index.find(kept.page_index);
        if (it == by_index.end())
            continue;
        for (PageSegment& segment :
             _finalize_page_segments(it->second->segments, kept.page_text, kept.page_index, it->second->content_type))
            segments.push_back(std::move(segment));
    }

    QStringList paragraph_texts;
    for (const PageSegment& segment : segments)
        paragraph_texts << segment.text;
    // The paragraphs of all pages go to the worker in one batch, and groups[s] belongs to
    // segments[s].
    const std::vector<QStringList> groups = _chunk_many(worker, paragraph_texts);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const PageSegment& segment = segments[s];
        // A short chunk may give the detector too little to go on, so it takes the language of its
        // paragraph, and that in turn takes the source's.
        const QString segment_language = confident_language(segment.text).value_or(source_language);
        // Starts again at 0 for each paragraph, because the position is counted within the
        // paragraph.
        qsizetype search_from = 0;
        for (qsizetype k = 0; k < groups[s].size(); ++k) {
            const QString& chunk = groups[s][k];
            const QString language = confident_language(chunk).value_or(segment_language);
            auto [metadata, next] = _chunk_anchor_metadata(segment, chunk, int(k), search_from);
            search_from = next;
            // Stores the page index, counted from 0, under page_number.
            Json item = base_item(source, title, translation, embedding_title, language, segment.page_index,
                                  segment.content_type, chunk);
            // No metadata key repeats one from base_item, so nothing set there is overwritten.
            for (auto it = metadata.begin(); it != metadata.end(); ++it)
                item[it.key()] = it.value();
            out.items.push_back(std::move(item));
        }
    }

    // Highlights first, then notes, each in the order they were made.
    struct Annotation {
        qint64 page = 0;
        QString text;
        QString content_type;
    };
    std::vector<Annotation> annotations;
    // Reached after a failed PDF read as well, so the annotations are indexed even then; only the
    // early return at the top skips them.
    const auto connection = DatabaseManager::connect();
    for (const Row& row : connection
                              ->execute(QStringLiteral("SELECT page_number, highlighted_text FROM highlights "
                                                       "WHERE project_source_id = ? ORDER BY id"),
                                        {source.project_source_id})
                              .fetchall())
        annotations.push_back({row.value(0).toLongLong(), row.value(1).toString(), QStringLiteral("highlight")});
    for (const Row& row : connection
                              ->execute(QStringLiteral("SELECT page_number, note_text FROM notes "
                                                       "WHERE project_source_id = ? ORDER BY id"),
                                        {source.project_source_id})
                              .fetchall())
        annotations.push_back({row.value(0).toLongLong(), row.value(1).toString(), QStringLiteral("note")});
    QStringList annotation_texts;
    for (const Annotation& annotation : annotations)
        annotation_texts << annotation.text;
    // A blank note yields an empty group and therefore no item, while the groups after it keep
    // their index.
    const std::vector<QStringList> annotation_groups = _chunk_many(worker, annotation_texts);
    for (std::size_t a = 0; a < annotations.size(); ++a) {
        for (const QString& chunk : annotation_groups[a]) {
            // An annotation has no paragraph to lend its language, so a chunk without a detected
            // one takes the source's directly.
            const QString language = confident_language(chunk).value_or(source_language);
            out.items.push_back(base_item(source, title, translation, embedding_title, language, annotations[a].page,
                                          annotations[a].content_type, chunk));
        }
    }
    return out;
}

} // namespace velmoran::semantic_search
