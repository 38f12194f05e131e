/*
 * Merges ranked row lists from several search channels into one candidate order, then walks that
 * order and decides row by row what becomes a result. Each list adds a reciprocal-rank share to a
 * row's fused score; focus scores, where given, take precedence over it, and sources are then
 * interleaved. The walk picks a sentence for each row, measures it against the query and passes it
 * through a series of gates, duplicate checks and a per-source limit. Ordering has to come first,
 * because it fills the per-row scores and marks that the gates read. Near misses may go to a
 * separate list of broader results, handed back through the counters.
 */
#include "core/semantic_search/semantic_result_admission.h"

#include "core/semantic_directness.h"
#include "core/semantic_passage_focus.h"
#include "core/semantic_search/semantic_page_text.h"
#include "core/semantic_search/semantic_query_focus.h"
#include "core/semantic_search/semantic_run_text_memo.h"
#include "core/semantic_search/semantic_support_gates.h"
#include "core/semantic_search/semantic_tokens.h"
#include "core/semantic_text_quality.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace velmoran::semantic_search {

namespace {

using Json = nlohmann::ordered_json;

// Cancellation and progress are handled at positions 0, 32, 64 and so on, so a cancel waits for at
// most 32 rows to be considered.
constexpr int CANCEL_CHECK_INTERVAL = 32;
// Once the dense or the content list holds this many rows, a bounded run reports its count as a
// lower bound even if it walked every candidate.
constexpr std::size_t LOWER_BOUND_RANKING_ROWS = 120;
// Inclusive, as is the tier limit below: a score of 0.58 in tier 1 may be offered, while 0.57 in
// tier 1 or 0.9 in tier 2 may not.
constexpr double MINIMUM_BROADER_ADAPTIVE_SCORE = 0.58;
constexpr int MAXIMUM_BROADER_EVIDENCE_TIER = 1;
// Stands in for the tier and rank of a row without a focus score. Such rows sort in groups of
// their own, so the value only ties them with each other and lets the fused score decide.
constexpr int MISSING_FOCUS_POSITION = 1'000'000'000;

const QString SEMANTIC_CHANNEL = QStringLiteral("semantic");
const QString KEYWORD_CHANNEL = QStringLiteral("keyword");
const QString PDF_TEXT = QStringLiteral("pdf_text");

// A record's integer as written by the index builder; a real is truncated, a numeral read.
std::optional<qint64> integer_value(const Json& record, const char* key)
{
    const auto it = record.find(key);
    if (it == record.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_float()) {
        const double number = it->get<double>();
        // A double outside the range of qint64 must not be cast, as the result is undefined. The
        // bound lies just under 2^63, about 9.22e18, and the finiteness test catches NaN, which
        // would pass the comparison.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18)
            return std::nullopt;
        // The cast drops the fraction toward zero: 2.7 becomes 2 and -2.7 becomes -2.
        return static_cast<qint64>(number);
    }
    if (it->is_string())
        return text::parse_int(json::to_qstring(it->get<std::string>()));
    // Null, booleans, arrays and objects count as no value, just like an absent key.
    return std::nullopt;
}

// An absent key reads as an empty string, so callers cannot tell it from a stored empty one.
QString text_value(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it == record.end() ? QString() : json::string_or(*it);
}

// A record without a type is treated as PDF text, so it falls into the same duplicate group as a
// record that names that type.
QString content_type_of(const Json& record)
{
    const QString value = text_value(record, "content_type");
    return value.isEmpty() ? PDF_TEXT : value;
}

// A form for equality tests only, with case and normalised differences removed; results carry the
// text as it was before this.
QString comparable_text(const QString& value)
{
    return text::casefold(_normalize_text(value));
}

// What the rankings say about one row. The array holds an entry for every record, so `ranked` is
// what separates a row that some list named from an untouched default.
struct Fusion {
    double score = 0.0;
    bool semantic = false;
    bool keyword = false;
    bool ranked = false;
};

// What admission asks about a row by row id, mostly ids of the records: an array over the records
// and a table only for the ids outside them. A walk over every row of a large project asked hash
// tables of a hundred thousand entries once per row, each ask a cache miss.
template <typename Value>
class ByRow {
public:
    // Drops the earlier values of both stores, which is what lets one object serve as the seen set
    // of several rankings in turn.
    void reset(std::size_t rows)
    {
        _inside.assign(rows, Value{});
        _outside.clear();
    }
    // Asking for an outside row through this operator creates its entry, and a later insertion may
    // move the table's entries. Use the reference before asking for another row.
    Value& operator[](qint64 row)
    {
        return row >= 0 && row < static_cast<qint64>(_inside.size()) ? _inside[static_cast<std::size_t>(row)]
                                                                      : _outside[row];
    }
    // Reads without inserting: a row nobody wrote to gives the default value, wherever it lies.
    Value value(qint64 row) const
    {
        return row >= 0 && row < static_cast<qint64>(_inside.size()) ? _inside[static_cast<std::size_t>(row)]
                                                                      : _outside.value(row);
    }
    const std::vector<Value>& inside() const { return _inside; }
    const QHash<qint64, Value>& outside() const { return _outside; }

private:
    std::vector<Value> _inside;
    QHash<qint64, Value> _outside;
};

// The lists a row belongs to, one bit each.
enum RowMark : quint8 {
    EXACT_ROW = 1,
    CONTENT_ROW = 2,
    MORPHOLOGICAL_ROW = 4,
    STRUCTURED_ROW = 8,
    ALIGNED_DENSE_ROW = 16,
    COMPANION_ROW = 32,
    PRECISION_ROW = 64,
};

// Marks are added to those already there, so a row named by several lists keeps all its bits.
void mark_rows(ByRow<quint8>& marks, const std::vector<qint64>& rows, quint8 mark)
{
    for (const qint64 row : rows)
        marks[row] |= mark;
}

// Reciprocal rank fusion of one list. Repeats neither score again nor use up a rank: for rows 7,
// 7, 9 row 7 has rank 1 and row 9 has rank 2. The caller must reset `seen` before each ranking, or
// rows of an earlier list would get nothing from this one.
void add_ranking(ByRow<Fusion>& fusion, ByRow<char>& seen, const std::vector<qint64>& rows, double weight,
                 bool semantic)
{
    int rank = 0;
    for (const qint64 row : rows) {
        char& was_seen = seen[row];
        if (was_seen)
            continue;
        was_seen = 1;
        ++rank;
        Fusion& entry = fusion[row];
        // Shares add up across lists: a row first in a list of weight 1.0 and third in one of
        // weight w ends with 1.0 / (RRF_K + 1) + w / (RRF_K + 3).
        entry.score += weight / static_cast<double>(RRF_K + rank);
        (semantic ? entry.semantic : entry.keyword) = true;
        entry.ranked = true;
    }
}

// Keeps the first place of each row, so earlier lists outrank later ones: {4, 9} followed by {9,
// 2} gives 4, 9, 2.
std::vector<qint64> unique_concatenation(std::initializer_list<const std::vector<qint64>*> lists)
{
    std::vector<qint64> result;
    QSet<qint64> seen;
    for (const auto* list : lists) {
        for (const qint64 row : *list) {
            if (seen.contains(row))
                continue;
            seen.insert(row);
            result.push_back(row);
        }
    }
    return result;
}

// Physical span or, without one, the shown text stands for the passage.
using DuplicateKey = std::tuple<std::optional<qint64>, std::optional<qint64>, QString, std::optional<qint64>,
                                std::optional<qint64>, QString>;

// Hashes all six parts of the key. A missing number is hashed as an empty optional and so remains
// distinct from zero in the comparison that follows.
struct DuplicateKeyHash {
    std::size_t operator()(const DuplicateKey& key) const noexcept
    {
        const std::hash<std::optional<qint64>> number;
        return qHashMulti(0, number(std::get<0>(key)), number(std::get<1>(key)), std::get<2>(key),
                          number(std::get<3>(key)), number(std::get<4>(key)), std::get<5>(key));
    }
};

// Passages already shown, grouped by source and content type: only passages of the same group can
// be near duplicates, and one list of every shown passage made admission quadratic in its results.
class ShownPassages {
public:
    // Compares with each stored signature of the group until one matches; a group not yet seen
    // answers no without any comparison.
    bool near_duplicate_of_any(const std::optional<qint64>& source_id, const QString& content_type,
                               const PassageSignature& signature) const
    {
        const auto group = _groups.find({source_id, content_type});
        if (group == _groups.end())
            return false;
        return std::any_of(group->second.begin(), group->second.end(), [&](const PassageSignature& other) {
            return passages_are_near_duplicates(other, signature);
        });
    }

    // Stores without checking, so callers ask for a near duplicate first.
    void add(const std::optional<qint64>& source_id, const QString& content_type, PassageSignature signature)
    {
        _groups[{source_id, content_type}].push_back(std::move(signature));
    }

private:
    std::map<std::pair<std::optional<qint64>, QString>, std::vector<PassageSignature>> _groups;
};

// One of the hand-over's maps by row. A walk over every candidate of a large project asks each map
// once per row; an array of the rows' entries, built in one pass over the map, spares each ask
// the tree's descent.
template <typename Value>
class RowLookup {
public:
    // The array holds pointers into the map, so the map must outlive this object and stay
    // unchanged. Entries for rows outside the records are left out of the array. With an empty map
    // or no records no array is built and lookups go to the map.
    void index(const std::map<qint64, Value>& map, std::size_t rows)
    {
        _map = &map;
        if (map.empty() || rows == 0)
            return;
        _by_row.assign(rows, nullptr);
        for (const auto& [row, value] : map)
            if (row >= 0 && row < static_cast<qint64>(rows))
                _by_row[static_cast<std::size_t>(row)] = &value;
    }
    // Keeps only the map, which costs a tree descent per lookup but no pass over the records.
    void refer(const std::map<qint64, Value>& map) { _map = &map; }

    // The entry of an in-range row, or null.
    const Value* find(qint64 row) const
    {
        // The index is not checked here; callers test the row against the records first.
        if (!_by_row.empty())
            return _by_row[static_cast<std::size_t>(row)];
        const auto it = _map->find(row);
        return it == _map->end() ? nullptr : &it->second;
    }

private:
    const std::map<qint64, Value>* _map = nullptr;
    std::vector<const Value*> _by_row;
};

// Holds the state of a single admission. One object serves one run: the results are moved out at
// the end, while the duplicate and per-source records stay filled.
class ResultAdmission {
public:
    // A limit below 1 is raised to 1. The text memo is used only if it was made for these same
    // records and this query, since its remembered texts and judgements would otherwise belong to
    // another search; without it everything is computed afresh.
    ResultAdmission(const SemanticAdmissionHandOver& hand_over, const CancelCallback& cancel,
              const ProgressCallback& progress)
        : _in(hand_over), _records(hand_over.chunk_records ? *hand_over.chunk_records : _no_records),
          _cancel(cancel), _progress(progress), _limit(std::max(1, hand_over.limit)),
          _memo(hand_over.text_memo && hand_over.text_memo->serves(_records, hand_over.focused_query)
                    ? hand_over.text_memo
                    : nullptr)
    {
    }

    std::vector<SemanticSearchResult> run()
    {
        // Fills the fused scores and the marks as well as returning the order, so it must run
        // before any row is considered.
        const std::vector<qint64> ordered = ordered_candidates();
        _components = meaningful_query_components(_in.focused_query, _in.effective_language.value_or(QString()));
        // The number of query components that are numbers. Each sentence must later show at least
        // this many.
        _numeric_components = static_cast<int>(std::count_if(
            _components.begin(), _components.end(), [](const QString& c) { return c.startsWith(u"num:"); }));

        // An exhaustive walk asks about every candidate; a bounded one usually stops after a few.
        if (_in.exhaustive) {
            _focused_passages.index(_in.focused_passages, _records.size());
            _focus_evidence.index(_in.focus_evidence, _records.size());
            _raw_focus_evidence.index(_in.raw_focus_evidence, _records.size());
        } else {
            _focused_passages.refer(_in.focused_passages);
            _focus_evidence.refer(_in.focus_evidence);
            _raw_focus_evidence.refer(_in.raw_focus_evidence);
        }

        const int total = static_cast<int>(std::min<std::size_t>(ordered.size(), std::numeric_limits<int>::max()));
        std::size_t walked = 0;
        bool stopped_with_rows_left = false;
        for (std::size_t position = 0; position < ordered.size(); ++position) {
            if (position % CANCEL_CHECK_INTERVAL == 0) {
                raise_if_cancelled(_cancel);
                report_candidates(position, total);
            }
            // Set before the row is judged, so the closing progress report includes the row that
            // ended the walk.
            walked = position + 1;
            consider(ordered[position]);
            // Only a bounded walk stops at the limit. An exhaustive one goes on to the last
            // candidate so that its count is complete, and the surplus is cut off afterwards.
            if (!_in.exhaustive && static_cast<long long>(_results.size()) >= _limit) {
                stopped_with_rows_left = position + 1 < ordered.size();
                break;
            }
        }

        report_candidates(walked, total);
        // Written before the results are trimmed: an exhaustive run that admits 70 passages under
        // a limit of 20 reports 70 and returns 20.
        if (_in.counters) {
            _in.counters->accepted_passages = static_cast<int>(_results.size());
            _in.counters->broader_results = _broader;
            // A bounded run that reached its limit cannot rule out further matches, even when it
            // stopped on its last candidate. Long dense or content lists count as possibly cut
            // short in the same way.
            _in.counters->count_is_lower_bound =
                !_in.exhaustive
                && (stopped_with_rows_left || static_cast<long long>(_results.size()) >= _limit
                    || _in.dense_rows.size() >= LOWER_BOUND_RANKING_ROWS
                    || _in.content_ranks.size() >= LOWER_BOUND_RANKING_ROWS);
        }
        report_progress(_progress, QStringLiteral("search"), 100, 100, QStringLiteral("semantic_searching"));
        if (static_cast<long long>(_results.size()) > _limit)
            _results.resize(static_cast<std::size_t>(_limit));
        return std::move(_results);
    }

private:
    // The position is held to `total`, which was itself capped to the range of int, so the report
    // never runs past its own end.
    void report_candidates(std::size_t current, int total)
    {
        const int clamped = static_cast<int>(std::min<std::size_t>(current, static_cast<std::size_t>(total)));
        report_progress(_progress, QStringLiteral("search_candidates"), clamped, total,
                        QStringLiteral("accepted=") + QString::number(_results.size()));
    }

    bool in_range(qint64 row) const { return row >= 0 && row < static_cast<qint64>(_records.size()); }

    std::vector<qint64> ordered_candidates()
    {
        // The order of the lists matters: a row's rank in the joined list comes from the first
        // list that names it.
        const std::vector<qint64> lexical = unique_concatenation(
            {&_in.lexical_rows, &_in.content_ranks, &_in.morphological_rows, &_in.structured_rows});

        std::vector<qint64> fuzzy_scope;
        // Fuzzy matching covers the eligible rows if they are given. Otherwise it covers all rows
        // of the sources that the dense or lexical lists already touched, so it can add rows of
        // those sources but never bring in a new source.
        if (_in.eligible_rows) {
            fuzzy_scope = *_in.eligible_rows;
        } else {
            // Every row's source is read once below; the candidate rows are among them.
            std::vector<char> found;
            for (const auto* list : {&_in.dense_rows, &lexical})
                for (const qint64 row : *list)
                    if (in_range(row)) {
                        const std::size_t group = source_group(row);
                        if (group >= found.size())
                            found.resize(group + 1, 0);
                        found[group] = 1;
                    }
            for (qint64 row = 0; row < static_cast<qint64>(_records.size()); ++row) {
                const std::size_t group = source_group(row);
                // `found` is only as long as the highest group marked so far, and rows read here
                // may open groups beyond it; those groups hold no candidate.
                if (group < found.size() && found[group])
                    fuzzy_scope.push_back(row);
            }
        }
        std::vector<qint64> fuzzy;
        if (!fuzzy_scope.empty() && _in.unbounded_fuzzy_rows) {
            // Each row's fuzzy rank key is its own, so the ranking of a part of the rows is the
            // whole ranking restricted to that part.
            ByRow<char> scope;
            scope.reset(_records.size());
            for (const qint64 row : fuzzy_scope)
                scope[row] = 1;
            // Walks the complete ranking rather than the scope, so the fuzzy order is preserved.
            for (const qint64 row : *_in.unbounded_fuzzy_rows)
                if (scope.value(row))
                    fuzzy.push_back(row);
        } else if (!fuzzy_scope.empty()) {
            fuzzy = _fuzzy_lexical_ranks(_in.focused_query, _records, fuzzy_scope, std::nullopt, _cancel);
        }

        _fusion.reset(_records.size());
        {
            ByRow<char> seen;
            seen.reset(_records.size());
            // The dense list has full weight and is the only one that marks a row as semantic.
            // Lexical and fuzzy rows are both marked as keyword, which later decides the match
            // type.
            add_ranking(_fusion, seen, _in.dense_rows, 1.0, true);
            seen.reset(_records.size());
            add_ranking(_fusion, seen, lexical, LEXICAL_RRF_WEIGHT, false);
            seen.reset(_records.size());
            add_ranking(_fusion, seen, fuzzy, FUZZY_RRF_WEIGHT, false);
        }

        // Each row's sort keys are read once: the comparisons looked them up in the fusion table and
        // the focus map on every call.
        struct Ranked {
            qint64 row;
            double fused;
        };
        std::vector<Ranked> ranked;
        const std::vector<Fusion>& inside = _fusion.inside();
        ranked.reserve(static_cast<std::size_t>(
                           std::count_if(inside.begin(), inside.end(), [](const Fusion& f) { return f.ranked; }))
                       + static_cast<std::size_t>(_fusion.outside().size()));
        for (std::size_t row = 0; row < inside.size(); ++row)
            if (inside[row].ranked)
                ranked.push_back({static_cast<qint64>(row), inside[row].score});
        for (auto it = _fusion.outside().cbegin(); it != _fusion.outside().cend(); ++it)
            ranked.push_back({it.key(), it.value().score});
        // Equal scores are settled by row number. That makes the order repeatable, since the rows
        // outside the records come out of a hash table in no fixed order.
        std::sort(ranked.begin(), ranked.end(), [](const Ranked& left, const Ranked& right) {
            return left.fused != right.fused ? left.fused > right.fused : left.row < right.row;
        });

        _marks.reset(_records.size());
        // Exact rows must be marked before the focus sort, which uses the mark for its grouping;
        // the other marks are not needed until the order is settled.
        mark_rows(_marks, _in.accepted_exact_rows, EXACT_ROW);
        std::vector<qint64> order;
        order.reserve(ranked.size());
        // Rows with a focus score come first, then exact rows without one, then the rest. Within
        // the first group lower tier wins, then lower rank, then higher score: tier 0 rank 5
        // precedes tier 1 rank 1. The fused score only breaks the ties that remain.
        if (!_in.focus_scores.empty()) {
            struct Key {
                int group;
                int tier;
                int rank;
                double score;
                Ranked ranked;
            };
            RowLookup<SemanticFocusScore> focus_scores;
            if (_in.exhaustive)
                focus_scores.index(_in.focus_scores, _records.size());
            else
                focus_scores.refer(_in.focus_scores);
            std::vector<Key> keyed;
            keyed.reserve(ranked.size());
            for (const Ranked& entry : ranked) {
                const SemanticFocusScore* score = in_range(entry.row) ? focus_scores.find(entry.row) : nullptr;
                // The lookup takes in-range rows only, so a row outside the records is sought in
                // the map itself.
                if (!score && !in_range(entry.row)) {
                    const auto it = _in.focus_scores.find(entry.row);
                    score = it == _in.focus_scores.end() ? nullptr : &it->second;
                }
                if (score)
                    keyed.push_back({0, score->tier, score->rank, score->score, entry});
                else
                    keyed.push_back({_marks.value(entry.row) & EXACT_ROW ? 1 : 2, MISSING_FOCUS_POSITION,
                                     MISSING_FOCUS_POSITION, -std::numeric_limits<double>::infinity(), entry});
            }
            std::stable_sort(keyed.begin(), keyed.end(), [](const Key& a, const Key& b) {
                if (a.group != b.group)
                    return a.group < b.group;
                if (a.tier != b.tier)
                    return a.tier < b.tier;
                if (a.rank != b.rank)
                    return a.rank < b.rank;
                if (a.score != b.score)
                    return a.score > b.score;
                const double fa = a.ranked.fused;
                const double fb = b.ranked.fused;
                return fa != fb ? fa > fb : a.ranked.row < b.ranked.row;
            });
            for (const Key& entry : keyed)
                order.push_back(entry.ranked.row);
        } else {
            for (const Ranked& entry : ranked)
                order.push_back(entry.row);
        }

        // Within a single chosen source there is nothing to interleave, so the ranking stands as
        // it is.
        if (!_in.source_id)
            order = diversified(order);

        mark_rows(_marks, _in.content_ranks, CONTENT_ROW);
        mark_rows(_marks, _in.morphological_rows, MORPHOLOGICAL_ROW);
        mark_rows(_marks, _in.structured_rows, STRUCTURED_ROW);
        mark_rows(_marks, _in.aligned_dense_rows, ALIGNED_DENSE_ROW);
        mark_rows(_marks, _in.validated_companions, COMPANION_ROW);
        // An empty list means no filter, not that nothing qualifies. With a filter, a row stays if
        // it is a precision row or has a content, exact, morphological, structured or companion
        // mark. The aligned dense mark is not enough, so a row known only from dense or fuzzy
        // ranking is dropped.
        if (!_in.precision_rows.empty()) {
            for (const qint64 row : _in.precision_rows)
                _marks[row] |= PRECISION_ROW;
            constexpr quint8 kept = PRECISION_ROW | CONTENT_ROW | EXACT_ROW | MORPHOLOGICAL_ROW | STRUCTURED_ROW
                                    | COMPANION_ROW;
            std::erase_if(order, [&](qint64 row) { return !(_marks.value(row) & kept); });
        }
        return order;
    }

    // A row's source as a small number: rows of one source key share it. Each row's key is read
    // from its record once, however often the row is asked about.
    std::size_t source_group(qint64 row)
    {
        // The table is made on first use. The row must lie within the records, as it indexes both
        // this table and the records directly.
        if (_source_groups.empty())
            _source_groups.assign(_records.size(), NO_GROUP);
        std::size_t& group = _source_groups[static_cast<std::size_t>(row)];
        if (group == NO_GROUP)
            group = group_of_record(row);
        return group;
    }

    std::size_t group_of_record(qint64 row)
    {
        const Json& record = _records[static_cast<std::size_t>(row)];
        const auto id = record.find("project_source_id");
        if (id != record.end() && id->is_number_integer()) {
            // The key of a whole-number id is its decimal text: one number, stored signed or
            // unsigned, is one source, and no other kind of value writes bare digits.
            const bool negative = !id->is_number_unsigned() && id->get<qint64>() < 0;
            const quint64 value =
                id->is_number_unsigned() ? id->get<quint64>() : static_cast<quint64>(id->get<qint64>());
            // Negative ids have a table of their own because the cast to unsigned would make -1
            // equal to 18446744073709551615.
            const auto [entry, added] = (negative ? _negative_id_groups : _id_groups).try_emplace(value, _group_count);
            if (added)
                ++_group_count;
            return entry->second;
        }
        const SemanticSourceKey key = _semantic_source_key(record, row);
        const auto found = _group_of_key.constFind(key);
        if (found != _group_of_key.cend())
            return *found;
        // All three tables draw on one counter, so a group number is never shared between an
        // integer id and another kind of key.
        _group_of_key.insert(key, _group_count);
        return _group_count++;
    }

    // `_diversify_ranked_rows` on the source groups.
    std::vector<qint64> diversified(const std::vector<qint64>& ranking)
    {
        // The best row of each source moves to the front and the others follow, both parts in
        // ranking order: rows of sources A, A, B, A, C come out as A, B, C, A, A. Rows outside the
        // records are dropped here.
        std::vector<qint64> leads;
        std::vector<qint64> rest;
        std::vector<char> seen;
        for (const qint64 row : ranking) {
            if (!in_range(row))
                continue;
            const std::size_t group = source_group(row);
            if (group >= seen.size())
                seen.resize(group + 1, 0);
            if (seen[group]) {
                rest.push_back(row);
            } else {
                seen[group] = 1;
                leads.push_back(row);
            }
        }
        leads.insert(leads.end(), rest.begin(), rest.end());
        return leads;
    }

    // The sentence the card would show, or empty when the row has nothing presentable.
    QString shown_text(qint64 row, const Json& record, const QString* focused_passage) const
    {
        // The focused passage is preferred, then the passage judged best for the query, then for
        // some rows an excerpt of the whole chunk. Whatever is chosen must read as a coherent
        // excerpt.
        QString text;
        std::optional<QString> excerpt;
        if (focused_passage) {
            text = *focused_passage;
        } else {
            JudgedResultPassage judged = _judged_result_passage(_in.focused_query, _records, row, _memo);
            // A verdict that comes with the passage is final: its text is returned as it is, or
            // the row is refused, without the steps below.
            if (judged.shown)
                return *judged.shown ? std::move(judged.text) : QString();
            excerpt = std::move(judged.text);
            text = *excerpt;
        }
        // The whole chunk stands in only for rows from the content ranking or records that are not
        // PDF text; an ordinary PDF row without a passage shows nothing.
        if (text.isEmpty() && ((_marks.value(row) & CONTENT_ROW) || content_type_of(record) != PDF_TEXT))
            text = _complete_atomic_excerpt(text_value(record, "chunk_text"));
        if (text.isEmpty())
            return {};
        text = normalize_semantic_excerpt_boundary_quotes(text);
        if (is_coherent_semantic_excerpt(text))
            return text;
        // The excerpt is still unset only if a focused passage was used. Such a passage, when
        // incoherent, gives way to the judged one; in the other case the judged text is already at
        // hand and is not computed again.
        if (!excerpt)
            excerpt = _judged_result_passage(_in.focused_query, _records, row, _memo).text;
        const QString fallback = normalize_semantic_excerpt_boundary_quotes(*excerpt);
        return !fallback.isEmpty() && is_coherent_semantic_excerpt(fallback) ? fallback : QString();
    }

    SemanticSearchResult result_record(qint64 row, const Json& record, const QString& text, const Json& anchor,
                                       const QString& match_type, const std::optional<FocusedPassageEvidence>& evidence,
                                       const QString& evidence_tier, const QString& passage_language) const
    {
        SemanticSearchResult result;
        result.source_id = integer_value(record, "source_id");
        result.project_source_id = integer_value(record, "project_source_id");
        result.page_number = integer_value(record, "page_number");
        result.source_title = text_value(record, "source_title");
        result.section_title = text_value(record, "section_title");
        result.chunk_text = text;
        result.content_type = content_type_of(record);
        result.match_type = match_type;
        // This is the fused score, not the position in the walk. Focus scores and source
        // interleaving can reorder rows, so the returned list need not descend by this value.
        result.rank_score = _fusion.value(row).score;
        result.row_id = row;
        result.evidence = evidence;
        result.passage_anchor = anchor;
        result.passage_id = _result_passage_id(record, anchor, text, row);
        result.evidence_tier = evidence_tier;
        result.passage_language = passage_language;
        return result;
    }

    // `evidence` is as the focus left it: only rows without independent evidence are offered.
    void offer_broader(qint64 row, const Json& record, const QString& text, const FocusedPassageEvidence* evidence,
                       const QString& passage_language, bool focused, const Fusion& fusion)
    {
        // Broader results exist only for queries of one component, and only for sentences that
        // were measured but did not earn independent evidence or an atomic anchor.
        if (_components.size() != 1 || !evidence || evidence->independent_semantic || evidence->atomic_anchor)
            return;
        if (!evidence->adaptive_score || !std::isfinite(*evidence->adaptive_score)
            || *evidence->adaptive_score < MINIMUM_BROADER_ADAPTIVE_SCORE
            || evidence->evidence_tier > MAXIMUM_BROADER_EVIDENCE_TIER)
            return;
        // The sentence must come from the focus and the row from the dense ranking; a keyword hit
        // alone is not offered.
        if (!focused || !fusion.semantic)
            return;
        // The list keeps the first that qualify in candidate order; later ones are ignored even if
        // their score is higher.
        if (static_cast<int>(_broader.size()) >= MAXIMUM_BROADER_RESULTS)
            return;
        const auto source_id = integer_value(record, "source_id");
        const auto page_number = integer_value(record, "page_number");
        const QString content_type = content_type_of(record);
        const QString comparable = comparable_text(text);
        // Compares with other broader results only, never with admitted ones. Equal text on
        // another page is not caught here but may still be caught as a near duplicate below.
        for (const SemanticSearchResult& other : _broader) {
            if (other.source_id == source_id && other.page_number == page_number && other.content_type == content_type
                && comparable_text(other.chunk_text) == comparable)
                return;
        }
        const PassageSignature signature = passage_signature(text);
        if (_broader_shown.near_duplicate_of_any(source_id, content_type, signature))
            return;
        _broader_shown.add(source_id, content_type, signature);
        _broader.push_back(result_record(row, record, text, _result_passage_anchor(record, text),
                                         fusion.keyword ? QStringLiteral("hybrid") : SEMANTIC_CHANNEL, *evidence,
                                         QStringLiteral("related"), passage_language));
    }

    // Judges one candidate. The cheap refusals come first, and the keys and counts that affect
    // later rows are recorded only after the last gate, so a refused row never blocks another as
    // its duplicate.
    void consider(qint64 row)
    {
        if (!in_range(row))
            return;
        const Json& record = _records[static_cast<std::size_t>(row)];
        // The outer optional says whether the record was read, the inner one whether it has a
        // source id. A missing id is thus read once too.
        std::optional<std::optional<qint64>> read_source_id;
        const auto source_id_of_record = [&]() -> const std::optional<qint64>& {
            if (!read_source_id)
                read_source_id.emplace(integer_value(record, "source_id"));
            return *read_source_id;
        };
        // A record without a source id never matches a chosen source.
        if (_in.source_id && source_id_of_record() != _in.source_id)
            return;
        // A source at its limit refuses every further row whatever its sentence shows; only the
        // broader results, offered before that limit is asked, still need the sentence.
        if (!_in.source_id && _in.source_result_limit && !(_in.aligned_stage && _components.size() == 1)) {
            const auto counted = _per_source.find(source_id_of_record());
            if (counted != _per_source.end() && counted->second >= std::max(1, *_in.source_result_limit))
                return;
        }

        const QString* focused_passage = _focused_passages.find(row);
        const bool focused = focused_passage != nullptr;
        const QString text = shown_text(row, record, focused_passage);
        if (text.isEmpty())
            return;

        const QString query_language = _in.effective_language.value_or(QString());
        const QString passage_language = _memo ? _memo->text_language(row, text) : _item_passage_language(record, text);
        std::optional<DirectnessEvidence> assessed;
        // Without a memo the reference points into `assessed`, which therefore has to live as long
        // as this reference is used.
        const DirectnessEvidence& directness =
            _memo ? _memo->directness(text, query_language, passage_language)
                  : assessed.emplace(assess_directness(_in.focused_query, text, query_language, passage_language));
        // With two numbers in the query, a sentence that shows only one is refused, however well
        // its other words match. Missing token evidence counts as showing none.
        if (_numeric_components > 0
            && (!directness.token_evidence || directness.token_evidence->numeric < _numeric_components))
            return;

        // The hand-over's evidence is read in place: most rows are refused before a result would
        // carry a copy of it.
        const FocusedPassageEvidence* focus_evidence = _focus_evidence.find(row);
        // Raw evidence is consulted only if the focus left none, and it is used only if the
        // support gate accepts it.
        const FocusedPassageEvidence* raw_evidence = focus_evidence ? nullptr : _raw_focus_evidence.find(row);
        const FocusedPassageEvidence* validation = focus_evidence ? focus_evidence : raw_evidence;

        // The support gate answers no at once without evidence or for words that pass or miss a
        // component; only the rows it would read are given a copy of their evidence.
        const bool complete_support =
            validation && directness.enforced && !directness.passes && directness.component_complete()
            && _component_complete_unlinked_support(
                _in.focused_query, text, directness, std::optional<FocusedPassageEvidence>(*validation),
                _in.effective_language, passage_language,
                _in.model_code.isEmpty() ? std::nullopt : std::optional<QString>(_in.model_code));
        // Raw evidence that stands in as complete support is carried as independent.
        const FocusedPassageEvidence* evidence = focus_evidence ? focus_evidence : complete_support ? raw_evidence : nullptr;
        // Read only by the gates that reach it: a row refused earlier never needs its words compared again.
        std::optional<bool> anchored;
        const auto visible_anchor = [&] {
            if (!anchored)
                anchored = _single_component_visible_lexical_anchor(_in.focused_query, text, _in.effective_language,
                                                                    passage_language)
                           || _language_independent_structured_literal_anchor(_in.focused_query, text,
                                                                              passage_language);
            return *anchored;
        };
        // Evidence counts as independent if it says so, if it is accepted raw evidence, or if the
        // sentence visibly holds the query's words. The text comparison comes last because it
        // costs the most.
        const bool independent =
            evidence && (evidence->independent_semantic || evidence != focus_evidence || visible_anchor());
        const auto carried_evidence = [&]() -> std::optional<FocusedPassageEvidence> {
            if (!evidence)
                return std::nullopt;
            // The hand-over is constant, so the flag is changed on a copy made only for an
            // admitted row.
            FocusedPassageEvidence carried = *evidence;
            carried.independent_semantic = independent;
            return carried;
        };

        // A pass counts only where directness is enforced; elsewhere it says nothing, and the row
        // needs other grounds.
        const bool direct = directness.enforced && directness.passes;
        const quint8 marks = _marks.value(row);
        const bool exact = marks & EXACT_ROW;
        const bool structured = marks & STRUCTURED_ROW;
        const Fusion fusion = _fusion.value(row);

        // An exact row the sentence focus never saw stands only on its own words.
        if (_in.adaptive_component_minimum && exact && !focused && !structured
            && !(directness.enforced && directness.exact_phrase) && !complete_support)
            return;
        // Under the atomic gate, another language's sentence must come through the focus.
        if (_in.atomic_anchor_minimum && exact && !focused && !structured && passage_language != query_language)
            return;
        // A place in the aligned round robin is discovery, never evidence.
        if ((marks & ALIGNED_DENSE_ROW) && !focused && !exact && !direct && !complete_support)
            return;
        // Words that visibly miss the query need evidence measured on this sentence.
        if (directness.enforced && !directness.passes && !independent && !complete_support)
            return;
        if (_in.aligned_stage) {
            // Nothing visible and nothing measured: at most a broader result.
            if (!directness.enforced && !complete_support && !independent && !visible_anchor()) {
                // Complete support is ruled out at this point, so `evidence` can only be the
                // focus's own or null, never raw evidence.
                offer_broader(row, record, text, evidence, passage_language, focused, fusion);
                return;
            }
            // Several components need them all shown or all measured.
            if (_components.size() >= 2 && !direct && !complete_support && !independent)
                return;
            // A keyword-only row of a source the aligned stage did not allow needs a visible reason.
            if (!fusion.semantic && !exact && !direct && !complete_support && !visible_anchor())
                return;
        }

        const Json anchor = _result_passage_anchor(record, text);
        const auto start = integer_value(anchor, "character_offset");
        const auto end = integer_value(anchor, "character_end");
        // An empty or reversed span does not identify a passage, so such a row is compared by its
        // text instead.
        const bool physical_span = start && end && *end > *start;
        const std::optional<qint64> source_id = source_id_of_record();
        const QString content_type = content_type_of(record);
        // Two overlapping chunks that both yield characters 120 to 180 of page 4 share a key and
        // count once, even if their texts differ slightly. A key with a span never equals one
        // without.
        const DuplicateKey key = physical_span
                                     ? DuplicateKey{source_id, integer_value(record, "page_number"), content_type,
                                                    start, end, QString()}
                                     : DuplicateKey{source_id, integer_value(record, "page_number"), content_type,
                                                    std::nullopt, std::nullopt, comparable_text(text)};
        if (_admitted_keys.contains(key))
            return;
        std::optional<PassageSignature> signature;
        // Only passages without a span are tested for near duplicates, and only against others
        // without one. Passages with a span are told apart by their exact place.
        if (!physical_span) {
            signature = passage_signature(text);
            if (_admitted_shown.near_duplicate_of_any(source_id, content_type, *signature))
                return;
        }
        // Asked again because the early test is skipped for aligned queries of one component. A
        // limit below 1 is treated as 1.
        if (!_in.source_id && _in.source_result_limit
            && _per_source[source_id] >= std::max(1, *_in.source_result_limit))
            return;

        _admitted_keys.insert(key);
        if (signature)
            _admitted_shown.add(source_id, content_type, *signature);
        ++_per_source[source_id];
        // Every candidate comes from at least one ranking, so a row that is not semantic must be a
        // keyword row.
        const QString match_type = fusion.semantic && fusion.keyword ? QStringLiteral("hybrid")
                                   : fusion.semantic                 ? SEMANTIC_CHANNEL
                                                                     : KEYWORD_CHANNEL;
        // The tier follows what the reader can see: a row admitted on measured evidence alone is
        // called related, even if that evidence is independent.
        _results.push_back(result_record(row, record, text, anchor, match_type, carried_evidence(),
                                         direct || visible_anchor() ? QStringLiteral("direct")
                                                                  : QStringLiteral("related"),
                                         passage_language));
    }

    // Gives the records reference something lasting to refer to when the hand-over has none. Every
    // row is then out of range and the result is empty.
    static inline const ChunkRecords _no_records{};

    // The hand-over, records and callbacks are held by reference and must outlive the object.
    // Members are initialised in the order declared here, and the memo's initialiser reads the
    // records, so the records must stay above it.
    const SemanticAdmissionHandOver& _in;
    const ChunkRecords& _records;
    const CancelCallback& _cancel;
    const ProgressCallback& _progress;
    const long long _limit;
    SemanticRunTextMemo* const _memo;

    RowLookup<QString> _focused_passages;
    RowLookup<FocusedPassageEvidence> _focus_evidence;
    RowLookup<FocusedPassageEvidence> _raw_focus_evidence;

    // Marks a row whose source has not been read yet; real group numbers count up from zero.
    static constexpr std::size_t NO_GROUP = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> _source_groups;
    std::unordered_map<quint64, std::size_t> _id_groups;
    std::unordered_map<quint64, std::size_t> _negative_id_groups;
    QHash<SemanticSourceKey, std::size_t> _group_of_key;
    std::size_t _group_count = 0;

    ByRow<Fusion> _fusion;
    ByRow<quint8> _marks;
    QStringList _components;
    int _numeric_components = 0;

    // Asked once per row that reaches them: hashed, not ordered.
    std::unordered_set<DuplicateKey, DuplicateKeyHash> _admitted_keys;
    ShownPassages _admitted_shown;
    // Rows without a source id share one entry and therefore one limit.
    std::unordered_map<std::optional<qint64>, int> _per_source;
    std::vector<SemanticSearchResult> _results;
    std::vector<SemanticSearchResult> _broader;
    // Kept apart from the admitted passages, so an offered broader result never prevents a later
    // row from being admitted.
    ShownPassages _broader_shown;
};

} // namespace

// Builds a fresh object per call, so no duplicate keys or source counts carry over from one search
// to the next.
std::vector<SemanticSearchResult> _admit_search_results(const SemanticAdmissionHandOver& hand_over,
                                                        const CancelCallback& cancel, const ProgressCallback& progress)
{
    return ResultAdmission(hand_over, cancel, progress).run();
}

} // namespace velmoran::semantic_search
