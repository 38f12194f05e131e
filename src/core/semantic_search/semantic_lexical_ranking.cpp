/*
 * Turns a query into ranked row ids through four separate channels: FTS5 content search, title
 * coverage, fuzzy token overlap, and evidence from numbers or single typos. The first three cut
 * the query with `_query_terms`, while the last hands the raw query to the directness test.
 * Content search opens the index's SQLite file; the others scan records already in memory, and the
 * title channel also needs the groups built by `_semantic_source_groups`. Row ids are positions in
 * the record vector, so records and FTS file must belong to the same index.
 * `_diversify_ranked_rows` takes a finished ranking and moves one row per source to the front.
 */
#include "core/semantic_search/semantic_lexical_ranking.h"

#include "core/log.h"
#include "core/semantic_directness.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_run_text_memo.h"
#include "core/semantic_search/semantic_search_records.h"
#include "core/semantic_search/semantic_tokens.h"
#include "database/db_manager.h"
#include "util/json_text.h"

#include <QDir>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <typeinfo>

namespace velmoran::semantic_search {

namespace {

const Logger semantic_lexical_ranking_log(QStringLiteral("core.semantic_search.lexical"));

constexpr int MAX_QUERY_TERMS = 32;
// The row scans poll the cancel callback at positions 0, 32, 64 and so on, counting skipped rows
// too, so a long run of ineligible rows cannot delay a cancellation.
constexpr qsizetype CANCEL_STRIDE = 32;

const QSet<QString>& fuzzy_filler_words()
{
    // Looked up by exact match against the output of `_query_terms`, so an entry must be spelled
    // in its folded form or it will not match.
    static const QSet<QString> words{QStringLiteral("auch"), QStringLiteral("sich"), QStringLiteral("durch"),
                                     QStringLiteral("sowie"), QStringLiteral("konnen")};
    return words;
}

qsizetype character_count(const QString& text)
{
    // Counts code points, not UTF-16 units: a character stored as a surrogate pair counts once,
    // which matters for the three-character minimum and the weights of the fuzzy channel.
    return text.toUcs4().size();
}

bool holds_cjk(const QString& text)
{
    // Walks code points so that a character outside the basic plane reaches `_is_cjk` whole
    // instead of as two surrogates.
    for (const char32_t c : text.toUcs4()) {
        if (_is_cjk(c))
            return true;
    }
    return false;
}

// Each term quoted, its own quotes doubled, so a query word like NOT, OR or NEAR stays a word.
QString match_expression(const QStringList& terms)
{
    QStringList quoted;
    for (QString term : terms)
        quoted.push_back(QLatin1Char('"') + term.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"'));
    // Two terms give {tokens} : ("a" OR "b"), which limits the match to the tokens column. The
    // list must not be empty, as empty parentheses are an FTS5 syntax error; `_lexical_ranks`
    // returns before that can happen.
    return QStringLiteral("{tokens} : (") + quoted.join(QStringLiteral(" OR ")) + QLatin1Char(')');
}

std::vector<qint64> rows_in_range(const std::vector<qint64>& rows, qint64 count)
{
    // Keeps the order and any repeats of the input. With a count of 10, the rows 3, -1, 10, 3
    // become 3, 3.
    std::vector<qint64> kept;
    for (const qint64 row : rows) {
        if (row >= 0 && row < count)
            kept.push_back(row);
    }
    return kept;
}

LexicalVocabulary read_vocabulary(PlainConnection& db, const QStringList& terms)
{
    // The vocabulary table goes into the temp schema because the index itself is opened read-only.
    // It lasts as long as the connection, so calling this twice on one connection would fail on
    // the existing name.
    db.execute(QStringLiteral("CREATE VIRTUAL TABLE temp.query_vocab USING fts5vocab(main, passages, 'row')"));
    LexicalVocabulary vocabulary;
    vocabulary.passages = db.execute(QStringLiteral("SELECT count(*) FROM passages")).fetchone()->value(0).toLongLong();
    for (const QString& term : terms) {
        // In a 'row' vocabulary table, doc is the number of passages that hold the term, not its
        // total occurrences. A term the index lacks has no row and is recorded as 0, which keeps
        // the frequencies parallel to the terms.
        const auto row = db.execute(QStringLiteral("SELECT doc FROM temp.query_vocab WHERE term = ?"), {term}).fetchone();
        vocabulary.frequencies.push_back(row ? row->value(0).toLongLong() : 0);
    }
    return vocabulary;
}

std::unique_ptr<PlainConnection> open_read_only(const QString& index_directory)
{
    return PlainConnection::open(QDir(index_directory).filePath(QString::fromLatin1(LEXICAL_FILE)),
                                 PlainConnection::Mode::ReadOnly, LEXICAL_BUSY_TIMEOUT_MS);
}

} // namespace

size_t qHash(const SemanticSourceKey& key, size_t seed)
{
    // Mixing in the kind separates keys with equal ids, such as project source 0, the project note
    // "0" and standalone row 0. Equality compares both fields too, so hash and comparison agree.
    return ::qHash(key.id, seed) ^ static_cast<size_t>(key.kind);
}

QString _sqlite_failure_code(const Error& error)
{
    const auto* database = dynamic_cast<const DatabaseError*>(&error);
    // An error that is not a database error is named by its runtime type alone, so its message
    // stays out of the log as well.
    if (!database)
        return QStringLiteral("%1").arg(QString::fromLatin1(typeid(error).name()));
    return QStringLiteral("SQLite result code %1 (extended %2)").arg(database->code()).arg(database->extended_code());
}

QString _record_text(const nlohmann::ordered_json& record, const char* key)
{
    // A missing key gives an empty string, so callers can read optional fields without checking
    // for them first.
    const auto it = record.find(key);
    return it == record.end() ? QString() : json::string_or(*it);
}

QStringList _query_terms(const QString& query)
{
    return _fts_ordered_tokens(query).mid(0, MAX_QUERY_TERMS);
}

qint64 _rare_term_ceiling(qint64 passages)
{
    // Adding 99 before the integer division rounds up: 400 passages give 8, 401 give 9 and 1000
    // give 20. The floor of 8 keeps small indexes from rejecting nearly every term.
    return std::max<qint64>(8, (passages * 2 + 99) / 100);
}

LexicalVocabulary _read_vocabulary(const QString& index_directory, const QStringList& terms)
{
    // Opens a connection of its own and lets a failure through as it is, whereas `_lexical_ranks`
    // turns one into a SemanticSearchError.
    const auto db = open_read_only(index_directory);
    LexicalVocabulary vocabulary = read_vocabulary(*db, terms);
    db->close();
    return vocabulary;
}

SemanticSourceKey _semantic_source_key(const nlohmann::ordered_json& record, qint64 row_id)
{
    // A project source id takes precedence over the content type, so a note row that carries an id
    // is grouped with that source. An id that is not a whole number keeps its JSON form: the
    // string "7" keeps its quotes and is a different source from the number 7.
    const auto project_source = record.find("project_source_id");
    if (project_source != record.end() && !project_source->is_null()) {
        // Ids are whole numbers, whose JSON text is their decimal digits; spare the serialiser.
        if (project_source->is_number_unsigned())
            return {SemanticSourceKey::Kind::SOURCE, QString::number(project_source->get<quint64>())};
        if (project_source->is_number_integer())
            return {SemanticSourceKey::Kind::SOURCE, QString::number(project_source->get<qint64>())};
        return {SemanticSourceKey::Kind::SOURCE, QString::fromStdString(project_source->dump())};
    }
    if (_record_text(record, "content_type") == QLatin1String("project_note"))
        return {SemanticSourceKey::Kind::PROJECT_NOTE, QStringLiteral("0")};
    // The row id makes the key unique, so rows with neither a source id nor the note type are
    // never grouped together.
    return {SemanticSourceKey::Kind::STANDALONE, QString::number(row_id)};
}

SourceGroups _semantic_source_groups(const ChunkRecords& records)
{
    SourceGroups groups;
    // Maps each key to its index in `groups`. An index stays valid when the vector reallocates,
    // which a pointer to a group would not.
    QHash<SemanticSourceKey, std::size_t> positions;
    for (qint64 row = 0; row < static_cast<qint64>(records.size()); ++row) {
        const SemanticSourceKey key = _semantic_source_key(records[static_cast<std::size_t>(row)], row);
        const auto found = positions.constFind(key);
        if (found == positions.constEnd()) {
            positions.insert(key, groups.size());
            groups.push_back({row});
        } else {
            groups[*found].push_back(row);
        }
    }
    return groups;
}

namespace {

// Numbers the sources of rows as they are met: rows of one `_semantic_source_key` get one number.
// The common key, a whole-number project source id, is told by its value, which is what its
// decimal text stands for; any other key is made as `_semantic_source_key` makes it.
class SourceNumbering {
public:
    std::size_t of(const nlohmann::ordered_json& record, qint64 row)
    {
        const auto id = record.find("project_source_id");
        if (id != record.end() && id->is_number_unsigned()) {
            const quint64 value = id->get<quint64>();
            // Within the signed range an unsigned id spells the same digits as a signed one.
            if (value <= quint64(std::numeric_limits<qint64>::max()))
                return number(_signed, qint64(value));
            // Ids above the signed maximum do not fit the signed map and get their own; casting
            // them would turn them negative and could merge them with a real negative id.
            return number(_unsigned, value);
        }
        if (id != record.end() && id->is_number_integer())
            return number(_signed, id->get<qint64>());
        // Reached by rows whose id is missing, null or not a whole number.
        return number(_other, _semantic_source_key(record, row));
    }

private:
    // Returns the number already given to the key, or hands out the next one. Numbers are dense
    // from 0, which lets the caller use them as vector indexes.
    template<typename Key>
    std::size_t number(QHash<Key, std::size_t>& numbers, const Key& key)
    {
        const auto found = numbers.constFind(key);
        if (found != numbers.constEnd())
            return *found;
        numbers.insert(key, _next);
        return _next++;
    }

    QHash<qint64, std::size_t> _signed;
    QHash<quint64, std::size_t> _unsigned;
    QHash<SemanticSourceKey, std::size_t> _other;
    // One counter serves all three maps, so keys from different maps cannot receive the same
    // number.
    std::size_t _next = 0;
};

} // namespace

std::vector<qint64> _diversify_ranked_rows(const std::vector<qint64>& ranking, const ChunkRecords& records)
{
    // Must come before any record is read, because the rows are used as indexes without a further
    // check.
    const std::vector<qint64> rows = rows_in_range(ranking, static_cast<qint64>(records.size()));
    SourceNumbering numbering;
    // Admission ranks every row of an exhaustive run, in an order that jumps across the whole
    // index: read there, each record missed the cache. When the ranking covers a good part of
    // the index the sources are numbered in row order first.
    std::vector<std::size_t> by_row;
    // With 1000 records, 250 ranked rows number the whole index first, while 249 number only the
    // ranked rows. The numbers may differ between the two ways, but only their equality matters,
    // so the result is the same.
    if (rows.size() * 4 >= records.size()) {
        by_row.resize(records.size());
        for (std::size_t row = 0; row < records.size(); ++row)
            by_row[row] = numbering.of(records[row], static_cast<qint64>(row));
    }
    std::vector<bool> seen;
    std::vector<qint64> leads;
    std::vector<qint64> rest;
    leads.reserve(rows.size());
    for (const qint64 row : rows) {
        const std::size_t source = by_row.empty() ? numbering.of(records[static_cast<std::size_t>(row)], row)
                                                  : by_row[static_cast<std::size_t>(row)];
        // Numbers made in row order can be met out of order here, so the vector may have to grow
        // by more than one entry; new entries start as false.
        if (source >= seen.size())
            seen.resize(source + 1);
        (seen[source] ? rest : leads).push_back(row);
        seen[source] = true;
    }
    // If rows 5, 6 and 7 rank in that order and 5 and 6 share a source, the result is 5, 7, 6. No
    // row is lost, and each part keeps its ranking order.
    leads.insert(leads.end(), rest.begin(), rest.end());
    return leads;
}

std::vector<qint64> _lexical_ranks(const QString& index_directory, const QString& query, std::optional<int> limit)
{
    QStringList terms = _query_terms(query);
    if (terms.isEmpty())
        return {};
    // Decided on the count before stopwords are removed. Queries of up to three terms keep their
    // stopwords and accept a row matching any one term; longer ones must match two distinct rare
    // terms.
    const bool long_query = terms.size() >= 4;
    try {
        const auto db = open_read_only(index_directory);
        if (long_query) {
            QStringList meaningful;
            for (const QString& term : terms) {
                if (!_LEXICAL_STOPWORDS().contains(term))
                    meaningful.push_back(term);
            }
            // A long query needs two matching terms per row, so with fewer than two left no row
            // could qualify and the search is skipped.
            if (meaningful.size() < 2)
                return {};
            const LexicalVocabulary vocabulary = read_vocabulary(*db, meaningful);
            const qint64 ceiling = _rare_term_ceiling(vocabulary.passages);
            terms.clear();
            for (qsizetype i = 0; i < meaningful.size(); ++i) {
                const qint64 frequency = vocabulary.frequencies[static_cast<std::size_t>(i)];
                // Drops terms that no passage holds and terms too common to tell passages apart.
                // With 1000 passages the ceiling is 20, so frequencies 5 and 20 stay while 0 and
                // 21 go.
                if (frequency >= 1 && frequency <= ceiling)
                    terms.push_back(meaningful[i]);
            }
            if (terms.size() < 2)
                return {};
        }
        // FTS rowids start at 1 and record positions at 0, hence the subtraction. bm25 in FTS5
        // gives better matches lower values, so ascending order puts the best first.
        QString sql = QStringLiteral("SELECT rowid - 1, tokens FROM passages WHERE passages MATCH ? "
                                     "ORDER BY bm25(passages)");
        QVariantList parameters{match_expression(terms)};
        if (limit) {
            sql += QStringLiteral(" LIMIT ?");
            // A zero limit would return nothing and SQLite reads a negative one as unlimited, so
            // both become 1. The limit takes effect before the two-term check below, so a long
            // query may return fewer rows than asked for.
            parameters.push_back(std::max(1, *limit));
        }
        std::vector<qint64> rows;
        // As a set, a repeated term counts once towards the two that a row must match.
        const QSet<QString> kept(terms.begin(), terms.end());
        for (const Row& row : db->execute(sql, parameters).fetchall()) {
            if (long_query) {
                // The OR expression also returns rows with a single matching term, so the stored
                // tokens are read back and the distinct query terms among them counted.
                const QSet<QString> tokens = _fts_coverage_tokens(row.value(1).toString());
                int matched = 0;
                for (const QString& term : kept)
                    matched += tokens.contains(term) ? 1 : 0;
                if (matched < 2)
                    continue;
            }
            rows.push_back(row.value(0).toLongLong());
        }
        db->close();
        return rows;
    } catch (const Error& error) {
        // SQLite's message may quote the match text, that is the query's words; the code is enough.
        semantic_lexical_ranking_log.log(LogLevel::Error, QStringLiteral("Semantic lexical search failed."), _sqlite_failure_code(error));
        throw SemanticSearchError(QStringLiteral("The semantic lexical index is damaged. Update the project index."));
    }
}

std::vector<qint64> _title_lexical_ranks(const QString& query, const ChunkRecords& records,
                                         const SourceGroups& source_groups)
{
    const QStringList terms = _query_terms(query);
    if (terms.isEmpty())
        return {};
    // One matching title term is enough for a query of one or two terms; from three terms on, two
    // are needed.
    const int required = terms.size() <= 2 ? 1 : 2;
    const QString sequence = terms.join(QLatin1Char(' '));
    const qint64 count = static_cast<qint64>(records.size());

    // (substring miss, -share, -coverage, -title share, title terms, row)
    using Key = std::tuple<int, double, int, double, qsizetype, qint64>;
    std::vector<Key> ranked;
    for (const auto& group : source_groups) {
        // The first in-range row speaks for its whole source: its title is the one scored and its
        // id the one returned. A group without such a row is skipped.
        const auto lead = std::find_if(group.begin(), group.end(), [count](qint64 row) { return row >= 0 && row < count; });
        if (lead == group.end())
            continue;
        const auto& record = records[static_cast<std::size_t>(*lead)];
        // Title and translation are scored as one token list, so a query may match partly in each.
        const QStringList title_terms = _fts_ordered_tokens(_record_text(record, "source_title") + QLatin1Char(' ')
                                                            + _record_text(record, "source_title_translation"));
        const QSet<QString> title_set(title_terms.begin(), title_terms.end());
        int coverage = 0;
        for (const QString& term : terms)
            coverage += title_set.contains(term) ? 1 : 0;
        if (coverage < required)
            continue;
        // True when the query's terms stand in the title consecutively and in the same order. It
        // leads the sort key, so such a title outranks any other, whatever their coverage.
        const bool phrase = title_terms.join(QLatin1Char(' ')).contains(sequence);
        const qsizetype title_count = std::max<qsizetype>(1, title_terms.size());
        // Values where more is better are negated for the ascending sort. Three query terms with
        // two found among five title terms, without the phrase, give (1, -0.67, -2, -0.4, 5, row):
        // at equal coverage the shorter title wins, then the lower row.
        ranked.emplace_back(phrase ? 0 : 1, -double(coverage) / double(terms.size()), -coverage,
                            -double(coverage) / double(title_count), title_terms.size(), *lead);
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<qint64> rows;
    for (const Key& key : ranked) {
        if (static_cast<int>(rows.size()) >= LEXICAL_CANDIDATES)
            break;
        rows.push_back(std::get<5>(key));
    }
    return rows;
}

std::vector<qint64> _fuzzy_lexical_ranks(const QString& query, const ChunkRecords& records,
                                         const std::vector<qint64>& eligible_rows, std::optional<int> maximum,
                                         const CancelCallback& cancel)
{
    QStringList terms;
    for (const QString& term : _query_terms(query)) {
        if (_LEXICAL_STOPWORDS().contains(term) || fuzzy_filler_words().contains(term))
            continue;
        // Very short words resemble too many tokens to be useful, but a CJK term can carry meaning
        // in one or two characters and is kept.
        if (character_count(term) >= 3 || holds_cjk(term))
            terms.push_back(term);
    }
    if (terms.size() < 2)
        return {};
    std::vector<double> weights;
    double total = 0.0;
    for (const QString& term : terms) {
        // Longer terms weigh more, up to 24 characters, so that one very long word cannot decide
        // the coverage alone.
        weights.push_back(double(std::min<qsizetype>(character_count(term), 24)));
        total += weights.back();
    }
    total = std::max(total, 1.0);

    const qint64 count = static_cast<qint64>(records.size());
    // (-coverage, -matches, row)
    std::vector<std::tuple<double, int, qint64>> kept;
    std::vector<bool> seen(records.size());
    std::vector<double> best(static_cast<std::size_t>(terms.size()));
    for (std::size_t position = 0; position < eligible_rows.size(); ++position) {
        if (position % CANCEL_STRIDE == 0)
            raise_if_cancelled(cancel);
        const qint64 row = eligible_rows[position];
        // Skips invalid ids and repeats, so each row is scored and returned at most once.
        if (row < 0 || row >= count || seen[static_cast<std::size_t>(row)])
            continue;
        seen[static_cast<std::size_t>(row)] = true;
        // A term's best affinity over the row's tokens ignores their order and repeats, so the
        // tokens are read as they are cut, without a list of their own.
        std::fill(best.begin(), best.end(), 0.0);
        bool any_token = false;
        _visit_fts_tokens(_record_text(records[static_cast<std::size_t>(row)], "chunk_text"), [&](QStringView token) {
            any_token = true;
            for (qsizetype i = 0; i < terms.size(); ++i) {
                double& term_best = best[static_cast<std::size_t>(i)];
                // Once a term has reached 1.0 the comparison is skipped for the remaining tokens,
                // which saves most work on long passages with exact matches.
                if (term_best < 1.0)
                    term_best = std::max(term_best, _fuzzy_lexical_token_similarity(terms[i], token));
            }
        });
        if (!any_token)
            continue;
        int matches = 0;
        double weighted = 0.0;
        for (qsizetype i = 0; i < terms.size(); ++i) {
            if (best[static_cast<std::size_t>(i)] > 0.0)
                ++matches;
            weighted += weights[static_cast<std::size_t>(i)] * best[static_cast<std::size_t>(i)];
        }
        const double coverage = weighted / total;
        // Terms of 6, 10 and 8 characters with best affinities 0.5, 0 and 0.25 give (3 + 0 + 2) /
        // 24, about 0.21, with two matches, so the row stays. The first term alone would give
        // 0.125 and still be dropped for having one match.
        if (matches >= 2 && coverage >= 0.08)
            kept.emplace_back(-coverage, -matches, row);
    }
    std::sort(kept.begin(), kept.end());
    std::vector<qint64> rows;
    for (const auto& entry : kept) {
        // The cap applies after sorting, so it cuts the weakest rows; a maximum of 0 returns none.
        if (maximum && static_cast<int>(rows.size()) >= *maximum)
            break;
        rows.push_back(std::get<2>(entry));
    }
    return rows;
}

std::vector<qint64> _structured_lexical_ranks(const QString& query, const ChunkRecords& records,
                                              const std::vector<qint64>& eligible_rows,
                                              const std::optional<QString>& query_language,
                                              std::optional<int> maximum, const CancelCallback& cancel,
                                              SemanticRunTextMemo* memo)
{
    // A memo for other records or another query would answer for the wrong text, so it is set
    // aside and everything is computed here.
    if (memo && !memo->serves(records, query))
        memo = nullptr;
    const qint64 count = static_cast<qint64>(records.size());
    const QString query_code = query_language.value_or(QString());
    // Only matched numbers and typos are kept: a query the directness test matches no words of
    // keeps no row, and a row in a language it matches none in is passed over.
    if (!directness_can_match_words(query, query_code)) {
        // This path never enters the loop below, so it polls for cancellation itself before
        // returning.
        raise_if_cancelled(cancel);
        return {};
    }
    std::vector<std::pair<double, qint64>> kept;
    for (std::size_t position = 0; position < eligible_rows.size(); ++position) {
        if (position % CANCEL_STRIDE == 0)
            raise_if_cancelled(cancel);
        const qint64 row = eligible_rows[position];
        if (row < 0 || row >= count)
            continue;
        const auto& record = records[static_cast<std::size_t>(row)];
        // The language first: most rows of a multilingual project are passed over on it alone.
        const QString passage_code = memo ? memo->record_language(row) : _item_passage_language(record);
        if (!directness_can_match_words(query, query_code, passage_code))
            continue;
        const QString text = _record_text(record, "chunk_text");
        if (text.isEmpty())
            continue;
        const DirectnessEvidence* held = memo ? memo->held_directness(text, query_code, passage_code) : nullptr;
        // Owns the evidence when the memo has none. `held` then points into it, so it must live
        // until the end of this iteration.
        std::optional<DirectnessEvidence> computed;
        if (!held)
            held = &computed.emplace(assess_directness(query, text, query_code, passage_code));
        const DirectnessEvidence& evidence = *held;
        if (!evidence.passes || !evidence.token_evidence)
            continue;
        const TokenMatchEvidence& tokens = *evidence.token_evidence;
        // Rows resting on exact or inflected matches alone are left out. One numeric match is
        // enough to pass here; one typo also needs an exact, inflected or numeric match beside it,
        // and two typos fail in any case.
        if (tokens.numeric < 1 && tokens.orthographic < 1)
            continue;
        // One typo is tolerated only beside a real match; two typos are two guesses.
        if (tokens.orthographic > 1 || (tokens.orthographic == 1 && tokens.exact + tokens.inflection + tokens.numeric == 0))
            continue;
        // The negated score puts the strongest evidence first in the ascending sort, and equal
        // scores fall back to the lower row id.
        kept.emplace_back(-evidence.score, row);
    }
    std::sort(kept.begin(), kept.end());
    std::vector<qint64> rows;
    for (const auto& entry : kept) {
        if (maximum && static_cast<int>(rows.size()) >= *maximum)
            break;
        rows.push_back(entry.second);
    }
    return rows;
}

} // namespace velmoran::semantic_search
