/*
 * Reduces a query that rejects something to the part that is wanted, and turns a stored row into
 * the passage shown for it. A row's text is completed from adjacent rows where a sentence runs
 * over the boundary, then cleaned and split into candidates scored against the query. The best
 * candidate becomes an excerpt whose coherence is judged, with a shorter clause as fallback. An
 * optional memo carries row passages, candidate pools and excerpts between calls; the public
 * functions that take one use it only when it serves the same records and query. Row ids are
 * positions in the record list, so the neighbours of a row are its id minus and plus one.
 */
#include "core/semantic_search/semantic_query_focus.h"

#include "core/semantic_search/semantic_run_text_memo.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_text_quality.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QChar>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <compare>
#include <optional>
#include <tuple>
#include <unordered_set>

namespace velmoran::semantic_search {

namespace {

// The Unicode option makes \b, \s and \S work beyond Latin text: without it Cyrillic letters are
// not word characters, and `\bне\b` could not match.
constexpr auto FOCUS_OPTIONS = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;

// Tried in order; each keeps what follows the rejected part.
const std::vector<QRegularExpression>& after_patterns()
{
    // Compiled once, on first use. Order matters because the first usable match wins, so specific
    // forms precede general ones: "no quiero perros; busco gatos" gives "gatos" through the `no
    // quiero` pattern, while the last pattern would keep "busco gatos".
    static const std::vector<QRegularExpression> patterns = [] {
        const char16_t* sources[] = {
            uR"((?:不是|并非).+?(?:而是|而非)(.+)$)",
            uR"((?:不要|无需).+?[；;，,]\s*(?:查找|搜索|寻找|检索)(.+)$)",
            uR"(.+?(?:ではなく|じゃなく)(.+)$)",
            uR"(.+?\b(?:değil|degil)\b(.+)$)",
            uR"(\b(?:i\s+)?do\s+not\s+want\b.+?[;:]\s*(?:find|search(?:\s+for)?|look\s+for)\s+(.+)$)",
            uR"(.+?\b(?:hariç|haric)\s+tut\b\s*[;:]\s*(?:ara|bul)\s+(.+)$)",
            uR"(.+?\b(?:hariç|haric)\s+tut\b\s*[;:]\s*(.+?)\s+(?:ara|bul)[.!]?$)",
            uR"(\bno\s+quiero\b.+?[;:]\s*(?:busco|buscar|encuentra)\s+(.+)$)",
            uR"(^\s*keine?\b.+?[;:]\s*(.+)$)",
            uR"(^\s*exclure\b.+?[;:]\s*(?:chercher|rechercher|trouver)\s+(.+)$)",
            uR"(\bnot\b.+?\bbut\b(.+)$)",
            uR"(\bno\b.+?\b(?:sino|pero)\b(.+)$)",
            uR"(\bpas\b.+?\bmais\b(.+)$)",
            uR"(\bне\b.+?[,;]\s*а\s+(.+)$)",
            uR"(^\s*(?:not|no|pas|nicht|не)\b.+?[:;]\s*(.+)$)",
        };
        std::vector<QRegularExpression> result;
        for (const char16_t* source : sources)
            result.emplace_back(QString::fromUtf16(source), FOCUS_OPTIONS);
        return result;
    }();
    return patterns;
}

// Tried after every "after" pattern; each keeps what precedes the rejected part.
const std::vector<QRegularExpression>& before_patterns()
{
    // Most patterns here are open at the right or drop everything up to the end: "cats, not dogs"
    // keeps "cats". The last three limit the rejected tail, so "tea rather than strong black
    // coffee" keeps "tea", but five words after "than" do not match and the query stays whole.
    static const std::vector<QRegularExpression> patterns = [] {
        const char16_t* sources[] = {
            uR"(^(.+?)(?:而不是|而非).+$)",
            uR"(^(.+?)[,;]\s*(?:not|no|pas|nicht)\b)",
            uR"(^(.+?)[,;]\s*а\s+не\b)",
            uR"(^(.+?)\bbut\s+no\b)",
            // The rejected part is one to four words at the end.
            uR"(^(.+?)\bstatt\b\s+\S+(?:\s+\S+){0,3}$)",
            uR"(^(.+?)\brather\s+than\b\s+\S+(?:\s+\S+){0,3}$)",
            uR"(^(.+?)\bвместо\b\s+\S+(?:\s+\S+){0,3}$)",
        };
        std::vector<QRegularExpression> result;
        for (const char16_t* source : sources)
            result.emplace_back(QString::fromUtf16(source), FOCUS_OPTIONS);
        return result;
    }();
    return patterns;
}

bool is_focus_trim_character(char32_t c)
{
    return std::u32string_view(U" ,;:—–-。、，").find(c) != std::u32string_view::npos;
}

// Trims by code point, so a surrogate pair is not split. Text made only of trim characters becomes
// empty, which the length test in `focus_candidate` then rejects.
QString strip_focus_edges(const QString& value)
{
    std::u32string points = text::to_code_points(value);
    std::size_t start = 0;
    std::size_t end = points.size();
    while (start < end && is_focus_trim_character(points[start]))
        ++start;
    while (end > start && is_focus_trim_character(points[end - 1]))
        --end;
    return text::from_code_points(std::u32string_view(points).substr(start, end - start));
}

// A match whose kept part is under two code points does not end the search; later patterns still
// get their turn. "not tea but x" captures only "x", so no pattern is accepted and the caller
// falls back to the whole query.
std::optional<QString> focus_candidate(const std::vector<QRegularExpression>& patterns, const QString& normalized)
{
    for (const QRegularExpression& pattern : patterns) {
        const QRegularExpressionMatch match = pattern.match(normalized);
        if (!match.hasMatch())
            continue;
        const QString candidate = strip_focus_edges(_normalize_text(match.captured(1)));
        if (text::length(candidate) >= 2)
            return candidate;
    }
    return std::nullopt;
}

// ---- Row neighbours ---------------------------------------------------------------------------

std::optional<nlohmann::ordered_json> present_field(const nlohmann::ordered_json& record, const char* key)
{
    // An absent key and a JSON null give the same result, so two records that both lack a field
    // compare as equal in the neighbour checks.
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return std::nullopt;
    return *it;
}

// A paragraph id is compared as text: 7 and "7" are the same paragraph.
QString field_as_text(const nlohmann::ordered_json& value)
{
    // Dumping a string would keep its JSON quotation marks, and "7" would no longer equal the
    // number 7; strings are therefore read directly.
    if (value.is_string())
        return json::to_qstring(value.get<std::string>());
    return json::to_qstring(value.dump());
}

// ABSENT and INVALID are kept apart because they have opposite effects on a neighbour: a missing
// page number does not block a merge, an unreadable one does.
enum class PageNumber { ABSENT, INVALID, VALUE };

std::pair<PageNumber, qint64> page_number_of(const nlohmann::ordered_json& record)
{
    const auto value = present_field(record, "page_number");
    if (!value)
        return {PageNumber::ABSENT, 0};
    if (value->is_number_integer())
        return {PageNumber::VALUE, value->get<qint64>()};
    if (value->is_number_float()) {
        // 12.0 counts as page 12, while 12.5, infinity and NaN are invalid. The magnitude bound
        // stays below 2^53, where whole numbers are exact in a double, and keeps the cast within
        // the range of qint64.
        const double number = value->get<double>();
        if (std::isfinite(number) && number == std::floor(number) && std::abs(number) < 9.0e15)
            return {PageNumber::VALUE, static_cast<qint64>(number)};
        return {PageNumber::INVALID, 0};
    }
    // Text is accepted when it parses as an integer. Unparsable text, booleans and other JSON
    // types fall through to INVALID.
    if (value->is_string()) {
        if (const auto parsed = text::parse_int(json::to_qstring(value->get<std::string>())))
            return {PageNumber::VALUE, *parsed};
    }
    return {PageNumber::INVALID, 0};
}

// Decides whether an adjacent row may complete a sentence of this one. `row_id` must already be in
// range, since only `neighbour_id` is checked; that check handles the row before the first and the
// row after the last.
bool is_usable_neighbour(const ChunkRecords& records, qint64 row_id, qint64 neighbour_id)
{
    if (neighbour_id < 0 || neighbour_id >= qint64(records.size()))
        return false;
    const auto& row = records[std::size_t(row_id)];
    const auto& neighbour = records[std::size_t(neighbour_id)];
    if (present_field(row, "project_source_id") != present_field(neighbour, "project_source_id"))
        return false;
    if (present_field(row, "content_type") != present_field(neighbour, "content_type"))
        return false;
    // The paragraph rule is one-sided: a row with a paragraph id needs a neighbour with the same
    // id, while a row without one accepts a neighbour that has one.
    const auto row_paragraph = present_field(row, "paragraph_id");
    const QString paragraph = row_paragraph ? field_as_text(*row_paragraph) : QString();
    if (!paragraph.isEmpty()) {
        const auto neighbour_paragraph = present_field(neighbour, "paragraph_id");
        if (!neighbour_paragraph || field_as_text(*neighbour_paragraph) != paragraph)
            return false;
    }
    const auto [row_state, row_page] = page_number_of(row);
    const auto [neighbour_state, neighbour_page] = page_number_of(neighbour);
    if (row_state == PageNumber::INVALID || neighbour_state == PageNumber::INVALID)
        return false;
    // A sentence may run over one page break: pages 4 and 5 can be merged, 4 and 6 cannot. The
    // test applies only when both pages are known.
    if (row_state == PageNumber::VALUE && neighbour_state == PageNumber::VALUE
        && std::abs(row_page - neighbour_page) > 1)
        return false;
    return true;
}

// The sentences of the merge that overlap the row's own text, or the merge unchanged.
QString row_sentences_of_merge(const QString& own_text, const QString& merged)
{
    // Both texts are normalised first so that differences in spacing do not hide the row's text
    // inside the merge. If it still cannot be found, or is empty, the whole merge is returned
    // rather than nothing.
    const QString own = _normalize_text(own_text);
    const QString whole = _normalize_text(merged);
    const qsizetype found = own.isEmpty() ? -1 : whole.indexOf(own);
    if (found < 0)
        return merged;
    // `indexOf` counts UTF-16 units while the spans are compared in code points, so the position
    // is converted; characters outside the basic plane would otherwise shift the range.
    const qsizetype start = text::code_point_offset(whole, found);
    const qsizetype end = start + text::length(own);
    QStringList kept;
    // Sentence boundaries follow the same rules in every language: no language is detected.
    for (const SentenceSpan& span : sentence_spans(whole)) {
        // Keeps every sentence the row touches, even in part. In "He left. She came home. It
        // rained." with the row text "came home. It", the row covers 13 to 26: the sentences at 9
        // to 23 and 24 to 34 stay, and the one ending at 8 goes.
        if (span.end > start && span.start < end)
            kept << span.text;
    }
    return kept.isEmpty() ? merged : kept.join(QLatin1Char(' '));
}

// ---- Unclosed quotations ----------------------------------------------------------------------

// Code-point positions of the opening marks that nothing closes.
std::vector<qsizetype> unclosed_quote_positions(const std::u32string& points)
{
    // Each kind of mark has its own stack, so one kind cannot close another, and a closing mark
    // with nothing open is ignored. In "«a «b» c" the closing mark pairs with the inner opening at
    // 3, leaving position 0 unclosed.
    constexpr std::pair<char32_t, char32_t> pairs[] = {{U'“', U'”'}, {U'«', U'»'}, {U'「', U'」'}, {U'『', U'』'}};
    std::vector<qsizetype> unclosed;
    for (const auto& [open, close] : pairs) {
        std::vector<qsizetype> stack;
        for (qsizetype i = 0; i < qsizetype(points.size()); ++i) {
            if (points[std::size_t(i)] == open)
                stack.push_back(i);
            else if (points[std::size_t(i)] == close && !stack.empty())
                stack.pop_back();
        }
        unclosed.insert(unclosed.end(), stack.begin(), stack.end());
    }
    // A straight quotation mark looks the same at both ends, so occurrences alternate between
    // opening and closing; an odd count leaves the last one open. Positions are grouped by kind,
    // not sorted, which is why the caller takes the minimum.
    std::vector<qsizetype> straight;
    for (qsizetype i = 0; i < qsizetype(points.size()); ++i) {
        if (points[std::size_t(i)] != U'"')
            continue;
        if (straight.empty())
            straight.push_back(i);
        else
            straight.pop_back();
    }
    unclosed.insert(unclosed.end(), straight.begin(), straight.end());
    return unclosed;
}

bool ends_sentence(const QString& value)
{
    const std::u32string points = text::to_code_points(value);
    return !points.empty() && std::u32string_view(U".!?。！？").find(points.back()) != std::u32string_view::npos;
}

} // namespace

QString _focus_semantic_query(const QString& query)
{
    // The "after" patterns have priority: "tea, not coffee but cocoa" gives "cocoa", although a
    // "before" pattern would have kept "tea". With no usable match the normalised query is
    // returned, so a query is never reduced to nothing by focusing.
    const QString normalized = _normalize_text(query);
    if (auto candidate = focus_candidate(after_patterns(), normalized))
        return *candidate;
    if (auto candidate = focus_candidate(before_patterns(), normalized))
        return *candidate;
    return normalized;
}

std::vector<QueryView> _semantic_query_views(const QString&)
{
    return {};
}

QStringList _semantic_word_runs(const QString& value)
{
    // Anything that is not a letter or number ends a run, so "don't" gives "don" and "t", while
    // Chinese text without punctuation is a single run. The last run has no separator after it and
    // is added after the loop.
    QStringList runs;
    std::u32string run;
    for (const char32_t c : text::to_code_points(value)) {
        if (QChar::isLetterOrNumber(c)) {
            run.push_back(c);
        } else if (!run.empty()) {
            runs << text::from_code_points(run);
            run.clear();
        }
    }
    if (!run.empty())
        runs << text::from_code_points(run);
    return runs;
}

// Joins a paragraph break that falls inside a sentence: one with no sentence end before it and a
// listed lower-case, kana or CJK character after it. "the report\n\nwas late" becomes one line,
// while "It ended.\n\nthen" and "the report\n\nWas" keep their breaks. Matching must stay
// case-sensitive, or capitals would join too.
QString _join_sentence_paragraph_breaks(const QString& value)
{
    // The look-behind also refuses white space, so a match always starts the whole run of it.
    static const QRegularExpression sentence_break(
        QStringLiteral("(?<![.!?…。！？\\s])\\s*\\n\\s*\\n\\s*"
                       "(?=[a-zà-öø-ÿа-яё\\x{3040}-\\x{30FF}\\x{3400}-\\x{4DBF}\\x{4E00}-\\x{9FFF}\\x{F900}-\\x{FAFF}])"),
        QRegularExpression::UseUnicodePropertiesOption);
    QString result = value;
    result.replace(sentence_break, QStringLiteral(" "));
    return result;
}

namespace {

// The row's complete sentences, completed from a neighbour across a chunk boundary and cleaned,
// with the language they are read in; empty text when nothing is left. Independent of the query.
SemanticRunTextMemo::RowPassage row_passage(const ChunkRecords& records, qint64 row_id, SemanticRunTextMemo* memo)
{
    // `row_id` must be in range; the public functions check it before coming here.
    const auto& record = records[std::size_t(row_id)];
    const QString own_text = text::strip(_record_text(record, "chunk_text"));
    // Sentence boundaries follow the same rules in every language: no language is detected.
    const std::vector<SentenceSpan> spans = sentence_spans(own_text);

    QStringList texts{own_text};
    bool merged_neighbour = false;
    // The previous row is added only when the first sentence began before this row, and the next
    // only when the last one runs on. The order of `texts` must follow the order of the document
    // for the merge to work.
    if (!spans.empty() && !spans.front().complete_start && is_usable_neighbour(records, row_id, row_id - 1)) {
        texts.prepend(_record_text(records[std::size_t(row_id - 1)], "chunk_text"));
        merged_neighbour = true;
    }
    if (!spans.empty() && !spans.back().complete_end && is_usable_neighbour(records, row_id, row_id + 1)) {
        texts.append(_record_text(records[std::size_t(row_id + 1)], "chunk_text"));
        merged_neighbour = true;
    }

    QString passage = _join_sentence_paragraph_breaks(_merge_context_chunks(texts));
    // A merge brings in all of a neighbour's text, so it is cut back to the sentences this row
    // shares. An unmerged passage needs no cut.
    if (merged_neighbour)
        passage = row_sentences_of_merge(own_text, passage);
    SemanticRunTextMemo::RowPassage result;
    result.cleaned = clean_query_candidate_text(passage);
    if (!result.cleaned.isEmpty())
        result.language = memo ? memo->text_language(row_id, result.cleaned) : _item_passage_language(record, result.cleaned);
    return result;
}

FocusCandidatePool passage_focus_candidate_pool(const QString& query, const ChunkRecords& records, qint64 row_id,
                                                int context_sentences, int max_display_characters,
                                                SemanticRunTextMemo* memo)
{
    // `held` points either into the memo or at the local `computed`, which is declared at this
    // level so that it outlives the pointer's use. Rows whose cleaned text is empty are remembered
    // too, so they are not merged and cleaned again.
    const SemanticRunTextMemo::RowPassage* held = memo ? memo->row_passage(row_id) : nullptr;
    SemanticRunTextMemo::RowPassage computed;
    if (!held) {
        computed = row_passage(records, row_id, memo);
        held = memo ? &memo->remember_row_passage(row_id, std::move(computed)) : &computed;
    }
    if (held->cleaned.isEmpty())
        return {};
    // Nothing downstream compares rows' candidates by signature.
    return focus_passage_candidate_pool(query, {held->cleaned}, held->language, context_sentences,
                                        max_display_characters, 20, false);
}

struct ViewHash {
    std::size_t operator()(QStringView view) const noexcept { return qHash(view); }
};

// Whether normalising the boundary quotes of an excerpt that normalisation made gives it back
// unchanged: the normalisation only ever removes quotation marks, and its whitespace collapse
// leaves collapsed text as it is.
bool normalized_again_unchanged(const QString& excerpt)
{
    // One quotation mark anywhere gives false, even one the normalisation would have left alone.
    // Empty text also gives false, so no verdict is passed on for it.
    static constexpr QStringView quotes = u"\"“”«»「」『』";
    return !excerpt.isEmpty()
           && std::none_of(excerpt.begin(), excerpt.end(), [](QChar c) { return quotes.contains(c); });
}

// The row's sentence candidates under admission's bounds. The sentence focus leaves the pools of
// the rows it read in the memo; a row it did not read is asked about once, so its pool is not kept.
std::vector<FocusedPassageCandidate> result_passage_candidates(const QString& query, const ChunkRecords& records,
                                                               qint64 row_id, SemanticRunTextMemo* memo)
{
    constexpr int MAXIMUM_CANDIDATES = 32;
    constexpr int CONTEXT_SENTENCES = 1;
    constexpr int MAXIMUM_DISPLAY_CHARACTERS = 600;
    // The pool is looked up under the same context and display bounds it was stored with; other
    // bounds would miss it. The candidate limit is no part of the lookup, as it is applied to the
    // pool afterwards.
    if (memo)
        if (const FocusCandidatePool* pool = memo->candidate_pool(row_id, CONTEXT_SENTENCES, MAXIMUM_DISPLAY_CHARACTERS))
            return bounded_focus_candidates(*pool, MAXIMUM_CANDIDATES);
    return bounded_focus_candidates(passage_focus_candidate_pool(query, records, row_id, CONTEXT_SENTENCES,
                                                                 MAXIMUM_DISPLAY_CHARACTERS, memo),
                                    MAXIMUM_CANDIDATES);
}

JudgedResultPassage focused_result_passage(const QString& query, const ChunkRecords& records, qint64 row_id,
                                           SemanticRunTextMemo* memo)
{
    // Candidates are ranked by lexical evidence, then score, then the share of their words found
    // in the row, then nearness to the middle of the list. On a full tie the earlier candidate
    // stays.
    const std::vector<FocusedPassageCandidate> candidates = result_passage_candidates(query, records, row_id, memo);
    if (candidates.empty())
        return {};

    // The share of a candidate's words found in the row only separates candidates of equal
    // evidence and score, so it is measured only for those: tokenizing every candidate was most
    // of the time admission spent here.
    // The row's tokens, repeats included, are copied into one buffer and sorted as views, so a
    // candidate's tokens are looked up without a string or a set of their own per token.
    QString row_token_text;
    std::vector<QStringView> row_tokens;
    bool row_read = false;
    std::vector<std::optional<double>> containments(candidates.size());
    const auto containment_of = [&](std::size_t i) {
        if (!containments[i]) {
            if (!row_read) {
                row_read = true;
                // Offsets are recorded first and views made only once the buffer is complete:
                // appending can move its storage, and views taken during the visit would dangle.
                std::vector<std::pair<qsizetype, qsizetype>> spans;
                _visit_fts_tokens(_record_text(records[std::size_t(row_id)], "chunk_text"), [&](QStringView token) {
                    spans.emplace_back(row_token_text.size(), token.size());
                    row_token_text.append(token);
                });
                row_tokens.reserve(spans.size());
                for (const auto& [start, length] : spans)
                    row_tokens.push_back(QStringView(row_token_text).sliced(start, length));
                std::sort(row_tokens.begin(), row_tokens.end());
            }
            // The share counts distinct tokens: "river", "bank", "river", "flood" are three, and a
            // row holding only the first two gives 2/3. The row's own text is the measure, so
            // words borrowed from a neighbour lower the share. A candidate without tokens gets 0,
            // which avoids a division by zero.
            std::unordered_set<QStringView, ViewHash> seen;
            qsizetype own = 0;
            _visit_fts_tokens(candidates[i].embedding_text, [&](QStringView token) {
                if (seen.insert(token).second)
                    own += std::binary_search(row_tokens.cbegin(), row_tokens.cend(), token) ? 1 : 0;
            });
            containments[i] = seen.empty() ? 0.0 : double(own) / double(seen.size());
        }
        return *containments[i];
    };
    // Centrality is the negative distance from this point. Five candidates give 2.0, so index 1
    // scores -1 and index 4 scores -2; four give 1.5, so indexes 1 and 2 tie.
    const double middle = double(candidates.size() - 1) / 2.0;
    using Lead = std::tuple<int, double>;
    const auto lead_of = [&](std::size_t i) {
        return Lead{candidates[i].lexical.has_evidence() ? 1 : 0, candidates[i].lexical.score};
    };
    const auto centrality_of = [&](std::size_t i) { return -std::abs(double(i) - middle); };
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        // The comparison is partial because scores are floating point. A NaN score is unordered,
        // neither greater nor equal, so such a candidate is skipped and the current best stays.
        const std::partial_ordering lead = lead_of(i) <=> lead_of(best);
        if (lead > 0) {
            best = i;
            continue;
        }
        if (lead != 0)
            continue;
        // No share exceeds a whole one: against a best wholly found in the row, a candidate no
        // nearer the middle cannot win, and its words need not be read.
        const double best_containment = containment_of(best);
        if (best_containment == 1.0 && !(centrality_of(i) > centrality_of(best)))
            continue;
        const double containment = containment_of(i);
        if (containment > best_containment
            || (containment == best_containment && centrality_of(i) > centrality_of(best)))
            best = i;
    }

    const QString& display = candidates[best].display_text;
    const QString excerpt = normalize_semantic_excerpt_boundary_quotes(
        memo ? memo->cleaned_excerpt(display) : _normalize_text(clean_query_candidate_text(display)));
    // A verdict belongs to the exact text it was reached on. It is handed out only if normalising
    // the boundary quotes again would leave the excerpt as it is; otherwise it stays unset.
    const bool settled = normalized_again_unchanged(excerpt);
    if (is_coherent_semantic_excerpt(excerpt))
        return {excerpt, settled ? std::optional<bool>(true) : std::nullopt};
    // An incoherent excerpt may still have a usable beginning before a quotation that never
    // closes. The clause must pass the coherence check itself; failing that, the incoherent
    // excerpt is returned all the same, so non-empty text does not imply coherence.
    const QString clause = _safe_occurrence_clause_before_unclosed_quote(query, excerpt);
    if (!clause.isEmpty() && is_coherent_semantic_excerpt(clause))
        return {clause, std::nullopt};
    return {excerpt, settled ? std::optional<bool>(false) : std::nullopt};
}

} // namespace

std::vector<FocusedPassageCandidate> _passage_focus_candidates(const QString& query, const ChunkRecords& records,
                                                               qint64 row_id, int max_candidates,
                                                               int context_sentences, int max_display_characters,
                                                               SemanticRunTextMemo* memo)
{
    if (row_id < 0 || row_id >= qint64(records.size()))
        return {};
    // A memo made for other records or another query would answer with the wrong row's text or
    // scores, so it is treated as absent and nothing is stored in it.
    if (!memo || !memo->serves(records, query))
        return bounded_focus_candidates(passage_focus_candidate_pool(query, records, row_id, context_sentences,
                                                                     max_display_characters, nullptr),
                                        max_candidates);
    // The full pool is stored under the row and the two display bounds. `max_candidates` only cuts
    // it down on return, so calls with different limits share one pool.
    const FocusCandidatePool* pool = memo->candidate_pool(row_id, context_sentences, max_display_characters);
    if (!pool)
        pool = &memo->remember_candidate_pool(
            row_id, context_sentences, max_display_characters,
            passage_focus_candidate_pool(query, records, row_id, context_sentences, max_display_characters, memo));
    return bounded_focus_candidates(*pool, max_candidates);
}

QString _focused_result_passage(const QString& query, const ChunkRecords& records, qint64 row_id,
                                SemanticRunTextMemo* memo)
{
    if (row_id < 0 || row_id >= qint64(records.size()))
        return {};
    if (!memo || !memo->serves(records, query))
        return focused_result_passage(query, records, row_id, nullptr).text;
    // A null pointer, not empty text, means the row has not been remembered; a row that yields an
    // empty passage can thus be held as well.
    if (const QString* held = memo->focused_result_passage(row_id))
        return *held;
    QString passage = focused_result_passage(query, records, row_id, memo).text;
    memo->remember_focused_result_passage(row_id, passage);
    return passage;
}

JudgedResultPassage _judged_result_passage(const QString& query, const ChunkRecords& records, qint64 row_id,
                                           SemanticRunTextMemo* memo)
{
    if (row_id < 0 || row_id >= qint64(records.size()))
        return {};
    if (!memo || !memo->serves(records, query))
        return focused_result_passage(query, records, row_id, nullptr);
    // The memo holds only the text of a passage, so one found there comes back without a verdict.
    // A passage computed below is not stored; only `_focused_result_passage` does that.
    if (const QString* held = memo->focused_result_passage(row_id))
        return {*held, std::nullopt};
    return focused_result_passage(query, records, row_id, memo);
}

QString _safe_occurrence_clause_before_unclosed_quote(const QString& query, const QString& excerpt)
{
    const std::u32string points = text::to_code_points(_normalize_text(excerpt));
    const std::vector<qsizetype> unclosed = unclosed_quote_positions(points);
    if (unclosed.empty())
        return {};
    // Cutting at the earliest unclosed mark leaves none of the unclosed openings in the prefix.
    // With the query "council plan", "The council approved the plan: “we will" is cut before the
    // mark, loses its space and colon, passes the length test at 29 code points and gains a full
    // stop.
    std::size_t end = std::size_t(*std::min_element(unclosed.begin(), unclosed.end()));
    while (end > 0 && std::u32string_view(U" \t:;,-–—").find(points[end - 1]) != std::u32string_view::npos)
        --end;
    QString prefix = text::from_code_points(std::u32string_view(points).substr(0, end));
    if (text::length(prefix) < 24)
        return {};
    // The clause must still share a word with the query; otherwise the cut has removed the part
    // that made the passage relevant, and empty text is returned.
    const QSet<QString> query_tokens = _fts_coverage_tokens(query);
    if (!query_tokens.intersects(_fts_coverage_tokens(prefix)))
        return {};
    if (!ends_sentence(prefix))
        prefix += QLatin1Char('.');
    return prefix;
}

QString _complete_atomic_excerpt(const QString& value, int maximum_characters)
{
    QString excerpt = _normalize_text(clean_query_candidate_text(value));
    // A limit below 40 is raised to 40. Length is measured on the cleaned text, before a full stop
    // may be added.
    if (excerpt.isEmpty() || text::length(excerpt) > std::max(40, maximum_characters))
        return {};
    // The raw value is tested because normalisation collapses white space, and a line break would
    // no longer be visible in `excerpt`.
    if (value.contains(QLatin1Char('\n')))
        return {};
    // Words are runs of letters and digits, not space-separated parts: "don't" counts as two, and
    // unspaced Chinese text without punctuation counts as one and is refused.
    const qsizetype words = _semantic_word_runs(excerpt).size();
    if (words < 2 || words > 24)
        return {};
    // Taking the first code point relies on the empty check above. Text opening with a comma, a
    // stop or a closing mark is the tail of something longer, so it is refused as incomplete.
    const char32_t first = text::to_code_points(excerpt).front();
    if (std::u32string_view(U",;:.!?)]}»”’、，；：").find(first) != std::u32string_view::npos)
        return {};

    // Closing quotes and brackets may follow the final mark, so "He left.”" is already finished
    // and does not receive a second full stop.
    static const QRegularExpression finished(QStringLiteral("[.!?。！？][\"'”’»」』）)\\]}]*$"));
    if (!finished.match(excerpt).hasMatch())
        excerpt += QLatin1Char('.');

    // The first letter is sought rather than the first character, so an opening quote or bracket
    // does not prevent the capital. Scripts without case are left alone because their letters are
    // not lower case.
    std::u32string points = text::to_code_points(excerpt);
    const auto letter = std::find_if(points.begin(), points.end(), [](char32_t c) { return QChar::isLetter(c); });
    if (letter != points.end() && QChar::isLower(*letter)) {
        const std::size_t at = std::size_t(letter - points.begin());
        // Upper-casing goes through a string because one letter can become several, as "ß" becomes
        // "SS"; the replacement may therefore be longer than the single code point it replaces.
        const std::u32string upper = text::to_code_points(text::upper(text::from_code_points(std::u32string(1, *letter))));
        points.replace(at, 1, upper);
        excerpt = text::from_code_points(points);
    }

    // Coherence is judged last, on the text exactly as it will be returned, with its full stop,
    // capital and normalised quotes. Empty text tells the caller that the value cannot stand
    // alone.
    excerpt = normalize_semantic_excerpt_boundary_quotes(excerpt);
    return is_coherent_semantic_excerpt(excerpt) ? excerpt : QString();
}

} // namespace velmoran::semantic_search
