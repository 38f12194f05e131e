/*
 * Tests the step that turns the ranked row lists of a search into the passages shown.
 * _admit_search_results fuses the lists into one order, walks the candidates past a series of
 * gates and returns those that pass; counts and broader results come back through an optional
 * counters pointer. A test builds a hand-over with hand_over or glacier_source, fills in the lists
 * and evidence it is about, and compares the admitted row ids. Row ids are positions in the chunk
 * records, so the order of the records fixes the expected numbers. No model runs: evidence and
 * scores are written by hand.
 */
#include "core/semantic_search/semantic_result_admission.h"

#include <QTest>

#include <functional>
#include <memory>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

using Json = nlohmann::ordered_json;

// The query language of the hand-overs and the default language of the records. A test passes "de"
// where the text must not show the query word.
const QString EN = QStringLiteral("en");

// Builds a record in the JSON form the hand-over carries. One number goes into both source fields,
// so a test that wants them to differ has to overwrite one afterwards.
Json chunk(qint64 source, qint64 page, const QString& text, const QString& language = EN,
           const QString& content_type = QStringLiteral("pdf_text"))
{
    return {{"source_id", source},
            {"project_source_id", source},
            {"page_number", page},
            {"source_title", QStringLiteral("Source %1").arg(source).toStdString()},
            {"section_title", ""},
            {"source_language", language.toStdString()},
            {"content_type", content_type.toStdString()},
            {"chunk_text", text.toStdString()}};
}

// Ten different sentences of one source, one per page, each naming the glacier.
const QStringList GLACIER_SENTENCES{
    QStringLiteral("The glacier retreated quickly during the warm summer."),
    QStringLiteral("Meltwater from the glacier filled the valley lake."),
    QStringLiteral("Surveyors measured the glacier tongue with drones."),
    QStringLiteral("A hut stood beside the glacier for a century."),
    QStringLiteral("Tourists walked across the glacier on guided tours."),
    QStringLiteral("Dark dust settled on the glacier after the eruption."),
    QStringLiteral("The glacier feeds three rivers in the region."),
    QStringLiteral("Old photographs show the glacier reaching the village."),
    QStringLiteral("Crevasses opened in the glacier near its summit."),
    QStringLiteral("Scientists drilled an ice core from the glacier."),
};

// German text without the English word "glacier". For that query it has no visible anchor, and
// only model evidence or a ranking can speak for it.
const QString GERMAN_GLACIER = QStringLiteral("Der Gletscher schmolz im Sommer rasch und verlor viel Eis.");

// Gives 0 to count - 1. The count may exceed the number of records, which is how tests produce ids
// that no record backs.
std::vector<qint64> rows_up_to(qint64 count)
{
    std::vector<qint64> rows;
    for (qint64 row = 0; row < count; ++row)
        rows.push_back(row);
    return rows;
}

// Gives a hand-over with all ranking lists left empty; a test adds the channels it needs. The
// per-source limit is off and the limit of 20 exceeds the number of rows in most tests, so neither
// cuts a result unless a test sets it.
SemanticAdmissionHandOver hand_over(const QString& query, ChunkRecords records)
{
    SemanticAdmissionHandOver input;
    input.focused_query = query;
    input.effective_language = EN;
    input.model_code = QStringLiteral("E5L_QINT8");
    // The records are moved into a shared constant object. Tests change the hand-over between
    // calls, but the records behind it stay the same.
    input.chunk_records = std::make_shared<const ChunkRecords>(std::move(records));
    input.limit = 20;
    input.source_result_limit = std::nullopt;
    return input;
}

// Ten rows that would all be admitted on their own, since each shows the query word. Whatever is
// missing from a result was therefore cut by a limit or a filter and not by a gate.
SemanticAdmissionHandOver glacier_source()
{
    ChunkRecords records;
    for (int i = 0; i < GLACIER_SENTENCES.size(); ++i)
        records.push_back(chunk(1, i + 1, GLACIER_SENTENCES[i]));
    SemanticAdmissionHandOver input = hand_over(QStringLiteral("glacier"), std::move(records));
    input.dense_rows = rows_up_to(10);
    return input;
}

// The full-query score is the same 0.6 throughout, so two pieces of evidence differ only in the
// three values passed in.
FocusedPassageEvidence evidence(bool independent, std::optional<double> adaptive = std::nullopt, int tier = 0)
{
    FocusedPassageEvidence value;
    value.full_query_score = 0.6;
    value.independent_semantic = independent;
    value.adaptive_score = adaptive;
    value.evidence_tier = tier;
    return value;
}

// Keeps the order, so a comparison checks the ranking too.
std::vector<qint64> row_ids(const std::vector<SemanticSearchResult>& results)
{
    std::vector<qint64> rows;
    for (const auto& result : results)
        rows.push_back(result.row_id);
    return rows;
}

} // namespace

class TestSemanticResultAdmission : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fusion_orders_focused_then_exact_then_the_rest()
    {
        ChunkRecords records{chunk(1, 1, GLACIER_SENTENCES[0]), chunk(2, 1, GLACIER_SENTENCES[1]),
                             chunk(3, 1, GLACIER_SENTENCES[2])};
        SemanticAdmissionHandOver input = hand_over(QStringLiteral("glacier"), records);
        // A ranking adds weight / (60 + place), with weight 1 for the dense list and 0.75 for the
        // lexical one. Row 1 is second here and first in the lexical list: 1/62 + 0.75/61, about
        // 0.0284. Row 0 gets 1/61, about 0.0164, and row 2 has just a second lexical place. That
        // gives the order 1, 0, 2.
        input.dense_rows = {0, 1};
        input.lexical_rows = {1, 2};

        const auto fused = _admit_search_results(input);
        QCOMPARE(row_ids(fused), (std::vector<qint64>{1, 0, 2}));
        // The match type follows from the lists that held the row: both, dense alone or lexical
        // alone.
        QCOMPARE(fused[0].match_type, QStringLiteral("hybrid"));
        QCOMPARE(fused[0].rank_score, 1.0 / 62 + 0.75 / 61);
        QCOMPARE(fused[1].match_type, QStringLiteral("semantic"));
        QCOMPARE(fused[1].rank_score, 1.0 / 61);
        QCOMPARE(fused[2].match_type, QStringLiteral("keyword"));
        // Row 2 is checked field by field because it came from the keyword side alone. Its card
        // must still be complete, with passage id and anchor.
        QCOMPARE(fused[2].source_id, std::optional<qint64>(3));
        QCOMPARE(fused[2].page_number, std::optional<qint64>(1));
        QCOMPARE(fused[2].source_title, QStringLiteral("Source 3"));
        QCOMPARE(fused[2].chunk_text, GLACIER_SENTENCES[2]);
        QCOMPARE(fused[2].evidence_tier, QStringLiteral("direct"));
        QVERIFY(!fused[2].passage_id.isEmpty());
        QVERIFY(fused[2].passage_anchor.has_value());

        // A focused sentence outranks any fusion score, an accepted exact row comes next.
        input.focus_scores = {{2, {0, 0, 0.5}}};
        // A focus score goes with the focused passage of the same row, so both maps are filled
        // together.
        input.focused_passages = {{2, GLACIER_SENTENCES[2]}};
        input.accepted_exact_rows = {0};
        // Fusion alone gave 1, 0, 2. Row 2 moves from last to first through its focus score, and
        // the accepted exact row 0 passes row 1 despite the lower fusion score.
        QCOMPARE(row_ids(_admit_search_results(input)), (std::vector<qint64>{2, 0, 1}));

        // Focus tiers order before ranks and ranks before scores.
        input.focus_scores = {{0, {1, 0, 0.9}}, {1, {0, 1, 0.2}}, {2, {0, 0, 0.1}}};
        input.focused_passages = {{0, GLACIER_SENTENCES[0]}, {1, GLACIER_SENTENCES[1]}, {2, GLACIER_SENTENCES[2]}};
        // The scores 0.9, 0.2 and 0.1 would give the order 0, 1, 2. Tier and rank are compared
        // first and turn it round: row 2 has (0, 0), row 1 has (0, 1) and row 0 has (1, 0).
        QCOMPARE(row_ids(_admit_search_results(input)), (std::vector<qint64>{2, 1, 0}));

        // Precision rows keep only themselves and independently retrieved rows.
        input.focus_scores.clear();
        // Cleared because focus and exact rows are sorted ahead of the fusion score and would hide
        // the effect of the precision filter.
        input.focused_passages.clear();
        input.accepted_exact_rows.clear();
        input.precision_rows = {0};
        input.content_ranks = {2};
        // Row 1 is in the dense and the lexical list and still goes, since neither counts as
        // independent retrieval here. Row 2 stays through the content ranks, although the
        // precision rows do not name it.
        QCOMPARE(row_ids(_admit_search_results(input)), (std::vector<qint64>{0, 2}));
    }

    void row_ids_outside_the_records_keep_their_place_in_the_fusion()
    {
        SemanticAdmissionHandOver input = hand_over(
            QStringLiteral("glacier"),
            {chunk(1, 1, GLACIER_SENTENCES[0]), chunk(1, 2, GLACIER_SENTENCES[1]), chunk(1, 3, GLACIER_SENTENCES[2])});
        // The eligible list is set but empty, which leaves the fuzzy channel no rows. The scores
        // below come from the dense, lexical and content lists alone.
        input.source_id = 1;
        input.eligible_rows = std::vector<qint64>{};
        // A repeated row keeps its first rank; ids outside the records are ranked and filtered like
        // any other and only refused when walked.
        input.dense_rows = {7, 0, -1, 0, 1, 2};
        input.lexical_rows = {-1};
        input.content_ranks = {2};
        std::vector<std::tuple<QString, int, int, QString>> reports;
        const ProgressCallback progress = [&](const QString& stage, int current, int total, const QString& detail) {
            reports.emplace_back(stage, current, total, detail);
        };
        auto admitted = _admit_search_results(input, {}, progress);
        QCOMPARE(row_ids(admitted), (std::vector<qint64>{2, 0, 1}));
        // Without repeats the dense list is 7, 0, -1, 1, 2, so row 2 is fifth: 1/65. The 0.75/62
        // is a second keyword place, because -1 holds the first. An id without a record still uses
        // up its place.
        QCOMPARE(admitted[0].rank_score, 1.0 / 65 + 0.75 / 62);
        // Row 1 is fourth, not fifth, because the second 0 is not counted.
        QCOMPARE(admitted[2].rank_score, 1.0 / 64);
        // The total counts the distinct ids 7, 0, -1, 1 and 2, before the two without a record are
        // refused.
        QCOMPARE(std::get<2>(reports.front()), 5);

        // The precision filter keeps an outside id it names; the rows it drops leave the count.
        input.precision_rows = {0, 7};
        reports.clear();
        admitted = _admit_search_results(input, {}, progress);
        QCOMPARE(row_ids(admitted), (std::vector<qint64>{2, 0}));
        // Rows 0 and 7 are named and row 2 is held by the content ranks, which makes 3. The ids -1
        // and 1 are gone before the walk begins. Of the three, 7 has no record and yields no
        // result.
        QCOMPARE(std::get<2>(reports.front()), 3);
    }

    void fuzzy_channel_covers_the_sources_already_found()
    {
        // Shows both query words in inflected form only. No other list names these rows, so the
        // fuzzy channel has to find them.
        const QString inflected = QStringLiteral("Glaciers kept retreating through the dry decade.");
        // Rows 1 and 2 have the same text and differ in their source. If one is admitted and the
        // other is not, the scope of the channel decided it.
        ChunkRecords records{chunk(1, 1, QStringLiteral("The glacier retreat was measured each spring.")),
                             chunk(1, 2, inflected), chunk(2, 1, inflected)};
        SemanticAdmissionHandOver input = hand_over(QStringLiteral("glacier retreat"), records);
        input.dense_rows = {0};

        // Only the source a ranking found lends its other rows to the fuzzy channel.
        auto results = _admit_search_results(input);
        QCOMPARE(row_ids(results), (std::vector<qint64>{0, 1}));
        QCOMPARE(results[1].match_type, QStringLiteral("keyword"));
        // Row 1 has a fuzzy match alone and must not overtake the row the dense list found.
        QVERIFY(results[1].rank_score < results[0].rank_score);

        // The keyword channels' ranking of every row, when handed over, is narrowed to that scope.
        input.unbounded_fuzzy_rows = _fuzzy_lexical_ranks(input.focused_query, records, rows_up_to(3));
        // Confirms that the ranking handed over contains row 2. Otherwise its absence from the
        // result would prove nothing about the narrowing.
        QVERIFY(std::find(input.unbounded_fuzzy_rows->begin(), input.unbounded_fuzzy_rows->end(), 2)
                != input.unbounded_fuzzy_rows->end());
        const auto handed_over = _admit_search_results(input);
        QCOMPARE(row_ids(handed_over), row_ids(results));
        // The same score as without a ranking handed over, so places are counted after the
        // narrowing and not taken from the wider list.
        QCOMPARE(handed_over[1].rank_score, results[1].rank_score);
        input.unbounded_fuzzy_rows.reset();

        // An eligible-row list is the fuzzy channel's whole scope.
        input.eligible_rows = std::vector<qint64>{0, 2};
        // The list replaces the scope by source in both directions. Row 2 comes in though no
        // ranking found its source, and row 1 goes out though its source was found.
        QCOMPARE(row_ids(_admit_search_results(input)), (std::vector<qint64>{0, 2}));
        input.unbounded_fuzzy_rows = _fuzzy_lexical_ranks(input.focused_query, records, *input.eligible_rows);
        QCOMPARE(row_ids(_admit_search_results(input)), (std::vector<qint64>{0, 2}));
    }

    // Rows are spread by source, and a source is the same whichever way its id was stored.
    void sources_spread_by_their_id_whatever_its_json_type()
    {
        // The same number in different JSON types, plus a null and two equal negative ids. The
        // position in this list is the row id.
        const std::vector<Json> ids{Json(7), Json(7U), Json("7"), Json(7.0), Json(-7), Json(nullptr), Json(8U),
                                    Json(-7)};
        ChunkRecords records;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Each record gets its own sentence and page, so none can be dropped as a repeat and
            // the order alone is under test.
            Json record = chunk(1, qint64(i) + 1, GLACIER_SENTENCES[qsizetype(i)]);
            // Only this field changes; source_id stays 1 for all rows. The spread therefore
            // depends on project_source_id.
            record["project_source_id"] = ids[i];
            records.push_back(record);
        }
        SemanticAdmissionHandOver input = hand_over(QStringLiteral("glacier"), records);
        input.exhaustive = true;
        input.dense_rows = rows_up_to(qint64(ids.size()));
        // 7 signed and unsigned share a source, as do the two -7; "7" and 7.0 are sources of their
        // own and a row without an id stands alone.
        const std::vector<qint64> spread{0, 2, 3, 4, 5, 6, 1, 7};
        // The first round takes the first row of each source: 0, 2, 3, 4, 5 and 6. Rows 1 and 7
        // are the second rows of the sources 7 and -7 and follow in the next round. Without the
        // spread the order would be 0 to 7.
        QCOMPARE(row_ids(_admit_search_results(input)), spread);
        input.exhaustive = false;
        QCOMPARE(row_ids(_admit_search_results(input)), spread);
    }

    void focus_evidence_becomes_independent_on_a_visible_anchor()
    {
        SemanticAdmissionHandOver input = glacier_source();
        input.dense_rows = {0};
        // The evidence is handed over as not independent, while the text shows the word "glacier".
        // The visible word is what raises the flag on the result.
        input.focus_evidence = {{0, evidence(false)}};
        const auto results = _admit_search_results(input);
        QCOMPARE(results.size(), std::size_t(1));
        QVERIFY(results[0].evidence.has_value());
        QVERIFY(results[0].evidence->independent_semantic);
    }

    void the_shown_text_is_a_coherent_excerpt()
    {
        const QString phrase = QStringLiteral("Glacier retreat in the Alps");
        // An empty `shown` means the row must be refused and not that it is shown without text.
        struct Case {
            const char* name;
            QString chunk_text;
            QString content_type;
            std::optional<QString> focused;
            bool content_rank;
            std::optional<QString> shown;
        };
        // In the first two cases the focused sentence is not part of the chunk text, so the text
        // shown can only have come from the focused passage. The third focus starts and ends in
        // mid-sentence and is dropped in favour of the chunk's own text. The phrase without a full
        // stop is accepted for a highlight or a content-rank row, with the stop added, and refused
        // elsewhere.
        const std::vector<Case> cases{
            {"focused sentence", GLACIER_SENTENCES[0], QStringLiteral("pdf_text"), GLACIER_SENTENCES[1], false,
             GLACIER_SENTENCES[1]},
            {"unmatched opening quotation mark", GLACIER_SENTENCES[0], QStringLiteral("pdf_text"),
             QStringLiteral("\u201C") + GLACIER_SENTENCES[1], false, GLACIER_SENTENCES[1]},
            {"incoherent focus falls back to the excerpt", GLACIER_SENTENCES[0], QStringLiteral("pdf_text"),
             QStringLiteral("retreated quickly during the warm"), false, GLACIER_SENTENCES[0]},
            {"short phrase of a highlight", phrase, QStringLiteral("highlight"), std::nullopt, false,
             phrase + QLatin1Char('.')},
            {"short phrase of a content-rank row", phrase, QStringLiteral("pdf_text"), std::nullopt, true,
             phrase + QLatin1Char('.')},
            {"short phrase of any other PDF row", phrase, QStringLiteral("pdf_text"), std::nullopt, false,
             std::nullopt},
        };
        for (const Case& c : cases) {
            SemanticAdmissionHandOver input =
                hand_over(QStringLiteral("glacier"), {chunk(1, 1, c.chunk_text, EN, c.content_type)});
            input.dense_rows = {0};
            if (c.focused)
                input.focused_passages = {{0, *c.focused}};
            // The same row is put into a second list. The list it was found in, and not its text,
            // makes the difference between the last two cases.
            if (c.content_rank)
                input.content_ranks = {0};
            const auto results = _admit_search_results(input);
            // There is one record, so the result holds one row or none, and reading the first
            // element below is allowed only when a text is expected.
            QVERIFY2(results.size() == (c.shown ? 1u : 0u), c.name);
            if (c.shown)
                QCOMPARE(results[0].chunk_text, *c.shown);
        }
    }

    void per_source_limit_and_lower_bound()
    {
        struct Case {
            const char* name;
            int limit;
            std::optional<int> per_source;
            bool exhaustive;
            qint64 dense_rows;
            qint64 content_rows;
            std::size_t admitted;
            bool lower_bound;
        };
        // The count is a lower bound when the limit is reached or when a ranking is 120 rows long.
        // Reaching the limit is enough: ten results at a limit of 10 are flagged although no row
        // is left. In exhaustive mode neither reason applies, even with both lists at 120 rows.
        const std::vector<Case> cases{
            {"per-source limit 4", 20, 4, false, 10, 0, 4, false},
            {"per-source limit 0 counts as 1", 20, 0, false, 10, 0, 1, false},
            {"no per-source limit", 20, std::nullopt, false, 10, 0, 10, false},
            {"limit reached with rows left", 3, std::nullopt, false, 10, 0, 3, true},
            {"limit reached exactly", 10, std::nullopt, false, 10, 0, 10, true},
            {"dense list of 120 rows", 20, std::nullopt, false, 120, 0, 10, true},
            {"content ranks of 120 rows", 20, std::nullopt, false, 10, 120, 10, true},
            {"exhaustive mode", 10, std::nullopt, true, 120, 120, 10, false},
        };
        for (const Case& c : cases) {
            SemanticAdmissionHandOver input = glacier_source();
            // New counters for each case, so no value carries over. The hand-over stores a pointer
            // to them, so they must outlive the call.
            SemanticSearchCounters counters;
            input.counters = &counters;
            input.limit = c.limit;
            input.source_result_limit = c.per_source;
            input.exhaustive = c.exhaustive;
            // Rows past the records are discovery noise the walk must skip.
            input.dense_rows = rows_up_to(c.dense_rows);
            // Adds the same rows through a second list. With 0 the list stays empty.
            input.content_ranks = rows_up_to(c.content_rows);
            const auto results = _admit_search_results(input);
            QVERIFY2(results.size() == c.admitted, c.name);
            QVERIFY2(counters.accepted_passages == static_cast<int>(c.admitted), c.name);
            QVERIFY2(counters.count_is_lower_bound == c.lower_bound, c.name);
            // The broader list must be present even when it is empty.
            QVERIFY2(counters.broader_results && counters.broader_results->empty(), c.name);
        }

        // A given source lifts the per-source limit.
        SemanticAdmissionHandOver input = glacier_source();
        input.source_result_limit = 4;
        input.source_id = 1;
        // All ten rows pass in spite of the limit of 4. Once the search is confined to one source,
        // there is no other source to leave room for.
        QCOMPARE(_admit_search_results(input).size(), std::size_t(10));
        input.source_id = 2;
        // No record belongs to source 2, so the filter on the source leaves nothing and does not
        // fall back to the other rows.
        QVERIFY(_admit_search_results(input).empty());
    }

    void one_physical_span_appears_once()
    {
        const QString sentence = QStringLiteral("Sea walls protect the harbour from storm surges.");
        // The first three records share source, page and sentence, and the third differs in
        // content type. The last two chunks do not contain the query words; what speaks for them
        // is the focused sentence set below.
        ChunkRecords records{chunk(1, 1, sentence), chunk(1, 1, sentence),
                             chunk(1, 1, sentence, EN, QStringLiteral("highlight")),
                             chunk(1, 2, QStringLiteral("Unrelated text about pottery and kilns in the town.")),
                             chunk(1, 3, QStringLiteral("Another unrelated text about weaving in the town."))};
        SemanticAdmissionHandOver input = hand_over(QStringLiteral("sea walls"), records);
        input.dense_rows = {0, 1, 2, 3, 4};
        // Shown sentences that are not in their chunk have no span; near repeats of one source go.
        input.focused_passages = {{3, QStringLiteral("Sea walls protect the old harbour from storm surges.")},
                                  {4, QStringLiteral("Sea walls protect the old harbour from winter storm surges.")}};
        const auto results = _admit_search_results(input);
        // Row 1 goes as the same span as row 0. Row 2 stays because a highlight is separate from
        // the page text. Row 4 goes because its shown sentence adds just the word "winter" to that
        // of row 3.
        QCOMPARE(row_ids(results), (std::vector<qint64>{0, 2, 3}));
        QCOMPARE(results[1].content_type, QStringLiteral("highlight"));
    }

    void near_repeats_go_only_within_one_source_and_content_type()
    {
        const QString unrelated = QStringLiteral("Unrelated text about pottery and kilns in the town.");
        // All chunks have the same text but lie on different pages or in different sources, so the
        // rule for one physical span does not apply. The near repeats are in the focused sentences
        // alone.
        ChunkRecords records{chunk(1, 1, unrelated), chunk(2, 1, unrelated), chunk(1, 2, unrelated),
                             chunk(1, 3, unrelated, EN, QStringLiteral("highlight")), chunk(1, 4, unrelated)};
        SemanticAdmissionHandOver input = hand_over(QStringLiteral("sea walls"), records);
        input.dense_rows = {0, 1, 2, 3, 4};
        const QString shown = QStringLiteral("Sea walls protect the old harbour from storm surges.");
        const QString near = QStringLiteral("Sea walls protect the old harbour from winter storm surges.");
        // Row 0 comes first in the dense list and is the one the later rows are compared with.
        // Rows 2 and 4 share its source and type and go; row 1 differs in source and row 3 in
        // content type.
        input.focused_passages = {{0, shown}, {1, near}, {2, near}, {3, near}, {4, near}};
        // Another source and another content type keep their repeat; the same source's go.
        QCOMPARE(row_ids(_admit_search_results(input)), (std::vector<qint64>{0, 1, 3}));
    }

    void numbers_of_the_query_must_be_matched()
    {
        // The two sentences differ in the day alone, 15 against 14, so any difference between the
        // rows comes from the number.
        ChunkRecords records{chunk(1, 1, QStringLiteral("The storm of 15 March flooded the harbour.")),
                             chunk(2, 1, QStringLiteral("The storm of 14 March flooded the harbour."))};
        SemanticAdmissionHandOver input = hand_over(QStringLiteral("storm 14"), records);
        input.dense_rows = {0, 1};
        // Independent evidence would carry the first row past every gate; only the number stops it.
        input.focus_evidence = {{0, evidence(true)}};
        QCOMPARE(row_ids(_admit_search_results(input)), (std::vector<qint64>{1}));

        // The cross-check: without the number both rows pass, so nothing else about row 0 was at
        // fault.
        input.focused_query = QStringLiteral("storm");
        QCOMPARE(row_ids(_admit_search_results(input)), (std::vector<qint64>{0, 1}));
    }

    void each_gate_refuses_the_row_failing_it_alone()
    {
        // A case holds two changes to one hand-over. `refused` sets up a state in which the row is
        // turned away, and `passing` then changes a single thing on top of it. The row getting
        // through afterwards shows that nothing else had been stopping it.
        struct Case {
            const char* gate;
            QString query;
            QString text;
            QString language;
            std::function<void(SemanticAdmissionHandOver&)> refused;
            std::function<void(SemanticAdmissionHandOver&)> passing;
        };
        const QString coastal = QStringLiteral("coastal erosion");
        const QString glacier = QStringLiteral("glacier");
        // Contains the 14 of the query "storm 14", so the number check is met and cannot be the
        // reason for the refusal.
        const QString german_storm = QStringLiteral("Der Sturm überflutete am 14 März den ganzen Hafen.");
        const std::vector<Case> cases{
            {"A", coastal, QStringLiteral("Erosion along the coastal cliffs accelerated after the storms."), EN,
             [](SemanticAdmissionHandOver& in) {
                 // The row has a lexical place and is accepted as exact, but there is no evidence
                 // to hold against the minimum set below. With a minimum in force, missing
                 // evidence counts as not reaching it.
                 in.lexical_rows = {0};
                 in.accepted_exact_rows = {0};
                 in.adaptive_component_minimum = 0.37;
             },
             [](SemanticAdmissionHandOver& in) { in.adaptive_component_minimum.reset(); }},
            {"B", glacier, GERMAN_GLACIER, QStringLiteral("de"),
             [](SemanticAdmissionHandOver& in) {
                 in.lexical_rows = {0};
                 in.accepted_exact_rows = {0};
                 // The same pattern with the other minimum and a German text: an accepted exact
                 // row still needs evidence once this minimum is set.
                 in.atomic_anchor_minimum = 0.79;
             },
             [](SemanticAdmissionHandOver& in) { in.atomic_anchor_minimum.reset(); }},
            {"C", glacier, GERMAN_GLACIER, QStringLiteral("de"),
             [](SemanticAdmissionHandOver& in) {
                 in.dense_rows = {0};
                 // The row is in the dense list in both states. Being listed here as well, without
                 // evidence of its own, is what gets it refused.
                 in.aligned_dense_rows = {0};
             },
             [](SemanticAdmissionHandOver& in) { in.aligned_dense_rows.clear(); }},
            {"D", coastal, QStringLiteral("The coastal road was closed after the storms."), EN,
             [](SemanticAdmissionHandOver& in) { in.dense_rows = {0}; },
             [](SemanticAdmissionHandOver& in) { in.focus_evidence = {{0, evidence(true)}}; }},
            {"E", glacier, GERMAN_GLACIER, QStringLiteral("de"),
             [](SemanticAdmissionHandOver& in) {
                 // In the aligned stage a dense place is not enough for a text in another language
                 // without a visible anchor; independent evidence makes up for it.
                 in.aligned_stage = true;
                 in.dense_rows = {0};
             },
             [](SemanticAdmissionHandOver& in) { in.focus_evidence = {{0, evidence(true)}}; }},
            {"F", QStringLiteral("storm 14"), german_storm, QStringLiteral("de"),
             [](SemanticAdmissionHandOver& in) {
                 // As above, with a number in the query that the text does match. The matching
                 // number does not replace the evidence for the other word.
                 in.aligned_stage = true;
                 in.dense_rows = {0};
             },
             [](SemanticAdmissionHandOver& in) { in.focus_evidence = {{0, evidence(true)}}; }},
            {"G", glacier, GERMAN_GLACIER, QStringLiteral("de"),
             [](SemanticAdmissionHandOver& in) {
                 // The reverse situation: the evidence is independent, but the row was found by
                 // the keyword list alone. A dense place is what is missing.
                 in.aligned_stage = true;
                 in.lexical_rows = {0};
                 in.focus_evidence = {{0, evidence(true)}};
             },
             [](SemanticAdmissionHandOver& in) { in.dense_rows = {0}; }},
        };
        for (const Case& c : cases) {
            SemanticAdmissionHandOver input = hand_over(c.query, {chunk(1, 1, c.text, c.language)});
            c.refused(input);
            QVERIFY2(_admit_search_results(input).empty(), c.gate);
            // Applied to the same object and not to a new one, so the settings made by `refused`
            // remain in force.
            c.passing(input);
            const auto results = _admit_search_results(input);
            QVERIFY2(results.size() == 1, c.gate);
            // The text must also come through whole, which rules out that the row passed with a
            // shortened excerpt.
            QVERIFY2(results[0].chunk_text == c.text, c.gate);
        }
    }

    void component_complete_support_stands_in_for_directness()
    {
        // Both components are shown, but not as the query's phrase: directness fails, and only
        // the sentence's own model evidence can carry it.
        const QString passage = QStringLiteral("Change came slowly to the valley. Its climate warmed for decades.");
        // Scores for the whole query and for its two components, in the order of the query. They
        // are supplied as raw evidence and so do not count as independent when handed over.
        FocusedPassageEvidence raw;
        raw.full_query_score = 0.3;
        raw.component_scores = {0.25, 0.27};
        // Runs in both stages, because this way past the directness check must hold in each of
        // them.
        for (const bool aligned : {false, true}) {
            SemanticAdmissionHandOver input = hand_over(QStringLiteral("climate change"), {chunk(1, 1, passage)});
            input.model_code = QStringLiteral("BGEM3_FP32");
            input.aligned_stage = aligned;
            input.dense_rows = {0};
            input.focused_passages = {{0, passage}};
            // The control: the same row without the raw evidence is refused, so the admission
            // below is due to that evidence.
            QVERIFY(_admit_search_results(input).empty());

            input.raw_focus_evidence = {{0, raw}};
            const auto results = _admit_search_results(input);
            QCOMPARE(results.size(), std::size_t(1));
            // The words are not shown as the phrase that was asked for, so the passage is admitted
            // as "related" and not as "direct".
            QCOMPARE(results[0].evidence_tier, QStringLiteral("related"));
            QVERIFY(results[0].evidence.has_value());
            QVERIFY(results[0].evidence->independent_semantic);
            // The component scores reach the result unchanged, although the flag for independent
            // evidence was raised on the way.
            QCOMPARE(results[0].evidence->component_scores, raw.component_scores);
        }
    }

    void keyword_only_rows_of_the_aligned_stage_need_visible_evidence()
    {
        struct Case {
            const char* name;
            QString query;
            QString text;
            QString language;
            bool admitted;
            QString tier;
        };
        // The first two rows pass because the text itself shows the words. The German row has the
        // same evidence and the same list place but nothing visible to support it.
        const std::vector<Case> cases{
            {"visible anchor", QStringLiteral("glacier"), GLACIER_SENTENCES[0], EN, true, QStringLiteral("direct")},
            {"passing directness", QStringLiteral("coastal erosion"),
             QStringLiteral("Coastal erosion accelerated after the storms."), EN, true, QStringLiteral("direct")},
            {"other language without anchor", QStringLiteral("glacier"), GERMAN_GLACIER, QStringLiteral("de"), false,
             {}},
        };
        for (const Case& c : cases) {
            SemanticAdmissionHandOver input = hand_over(c.query, {chunk(1, 1, c.text, c.language)});
            input.aligned_stage = true;
            input.lexical_rows = {0};
            // The adaptive score of 0.9 is high in all three cases. It must not help the last one,
            // since a keyword-only row is judged by what its text shows.
            input.raw_focus_evidence = {{0, evidence(false, 0.9)}};
            const auto results = _admit_search_results(input);
            QVERIFY2(results.size() == (c.admitted ? 1u : 0u), c.name);
            if (c.admitted) {
                QVERIFY2(results[0].match_type == QStringLiteral("keyword"), c.name);
                QVERIFY2(results[0].evidence_tier == c.tier, c.name);
            }
        }
    }

    void broader_results_for_one_concept_queries()
    {
        // Seven sentences, two more than the five broader results expected, so the cap is really
        // reached. None of them shows the English query word.
        const QStringList german{
            GERMAN_GLACIER,
            QStringLiteral("Schmelzwasser füllte den See im Tal unterhalb der Berge."),
            QStringLiteral("Die Forscher vermaßen die Zunge mit kleinen Drohnen."),
            QStringLiteral("Eine Hütte stand hundert Jahre lang am Rand des Eises."),
            QStringLiteral("Dunkler Staub legte sich nach dem Ausbruch auf die Eisfläche."),
            QStringLiteral("Alte Fotografien zeigen das Eis bis hinunter zum Dorf."),
            QStringLiteral("Spalten öffneten sich nahe dem Gipfel im späten Herbst."),
        };
        struct Case {
            const char* name;
            QString query;
            FocusedPassageEvidence evidence;
            bool semantic_channel;
            std::size_t broader;
        };
        // A copy with the flag set, because the helper has no parameter for it. The adaptive score
        // stays at 0.7, so the flag is the only difference from the first case.
        FocusedPassageEvidence atomic = evidence(false, 0.7);
        atomic.atomic_anchor = true;
        // The first case meets all conditions, and each later one breaks a single one: a second
        // query component, a score of 0.57 just under the minimum, no score, tier 2, the atomic
        // anchor, or no dense place.
        const std::vector<Case> cases{
            {"at most five", QStringLiteral("glacier"), evidence(false, 0.7), true, 5},
            {"two components", QStringLiteral("glacier ice"), evidence(false, 0.7), true, 0},
            {"adaptive score below 0.58", QStringLiteral("glacier"), evidence(false, 0.57), true, 0},
            {"no adaptive score", QStringLiteral("glacier"), evidence(false), true, 0},
            {"evidence tier 2", QStringLiteral("glacier"), evidence(false, 0.7, 2), true, 0},
            {"atomic anchor", QStringLiteral("glacier"), atomic, true, 0},
            {"keyword channel only", QStringLiteral("glacier"), evidence(false, 0.7), false, 0},
        };
        for (const Case& c : cases) {
            ChunkRecords records;
            for (int i = 0; i < german.size(); ++i)
                records.push_back(chunk(1, i + 1, german[i], QStringLiteral("de")));
            SemanticAdmissionHandOver input = hand_over(c.query, records);
            SemanticSearchCounters counters;
            input.counters = &counters;
            input.aligned_stage = true;
            (c.semantic_channel ? input.dense_rows : input.lexical_rows) = rows_up_to(german.size());
            // Each row needs both its sentence and its evidence. The sentence is also what a
            // broader result shows.
            for (int i = 0; i < german.size(); ++i) {
                input.focused_passages[i] = german[i];
                input.focus_evidence[i] = c.evidence;
            }
            // Broader results never mix with the admitted ones: the returned list stays empty, the
            // accepted count is 0, and the broader ones are found in the counters alone.
            QVERIFY2(_admit_search_results(input).empty(), c.name);
            QVERIFY2(counters.accepted_passages == 0, c.name);
            QVERIFY2(counters.broader_results && counters.broader_results->size() == c.broader, c.name);
            if (c.broader > 0) {
                const SemanticSearchResult& first = counters.broader_results->front();
                QCOMPARE(first.evidence_tier, QStringLiteral("related"));
                QCOMPARE(first.match_type, QStringLiteral("semantic"));
                // The broader results keep the order of the walk, so the first dense row leads.
                // The cap of five cuts the end of the list.
                QCOMPARE(first.chunk_text, german[0]);
            }
        }
    }

    // A full source refuses further cards, but broader results are offered before that limit.
    void a_full_source_still_offers_broader_results()
    {
        // The English row 0 is admitted and uses up the source when the limit is 1. The German
        // rows 1 to 3 belong to the same source and are not good enough for a card of their own.
        ChunkRecords records{chunk(1, 1, GLACIER_SENTENCES[0])};
        const QStringList german{GERMAN_GLACIER,
                                 QStringLiteral("Schmelzwasser füllte den See im Tal unterhalb der Berge."),
                                 QStringLiteral("Eine Hütte stand hundert Jahre lang am Rand des Eises.")};
        for (int i = 0; i < german.size(); ++i)
            records.push_back(chunk(1, i + 2, german[i], QStringLiteral("de")));
        // Runs with a limit of one and with none. The expectations are the same, so a full source
        // must not stop the search for broader results.
        for (const std::optional<int> per_source : {std::optional<int>(1), std::optional<int>()}) {
            SemanticAdmissionHandOver input = hand_over(QStringLiteral("glacier"), records);
            SemanticSearchCounters counters;
            input.counters = &counters;
            input.aligned_stage = true;
            input.source_result_limit = per_source;
            input.dense_rows = rows_up_to(4);
            for (int i = 0; i < german.size(); ++i) {
                // Shifted by one because row 0 is the English record, which gets no focus.
                input.focused_passages[i + 1] = german[i];
                input.focus_evidence[i + 1] = evidence(false, 0.7);
            }
            QCOMPARE(row_ids(_admit_search_results(input)), std::vector<qint64>{0});
            QVERIFY(counters.broader_results);
            // All three arrive although the per-source limit was used up before the first of them
            // was reached. Checking the limit earlier in the walk would leave this list empty.
            QCOMPARE(row_ids(*counters.broader_results), (std::vector<qint64>{1, 2, 3}));
        }
    }

    void progress_and_cancellation()
    {
        SemanticAdmissionHandOver input = glacier_source();
        input.dense_rows = {0, 1, 2};
        std::vector<std::tuple<QString, int, int, QString>> reports;
        const ProgressCallback progress = [&](const QString& stage, int current, int total, const QString& detail) {
            reports.emplace_back(stage, current, total, detail);
        };
        QCOMPARE(_admit_search_results(input, {}, progress).size(), std::size_t(3));
        // Three candidates give a report at the start and one at the end of the walk. The closing
        // 100 of 100 under the stage "search" is a percentage and no longer a count of rows.
        const decltype(reports) expected{{QStringLiteral("search_candidates"), 0, 3, QStringLiteral("accepted=0")},
                                         {QStringLiteral("search_candidates"), 3, 3, QStringLiteral("accepted=3")},
                                         {QStringLiteral("search"), 100, 100, QStringLiteral("semantic_searching")}};
        QCOMPARE(reports, expected);

        // The cancel callable is asked before the 1st and the 33rd candidate.
        ChunkRecords records;
        // The ten sentences repeat, but each row has its own source, so no row is dropped as a
        // near repeat.
        for (int i = 0; i < 40; ++i)
            records.push_back(chunk(i + 1, 1, GLACIER_SENTENCES[i % 10]));
        SemanticAdmissionHandOver many = hand_over(QStringLiteral("glacier"), records);
        many.dense_rows = rows_up_to(40);
        // Higher than the 40 rows, so the walk does not end at the default limit of 20 before the
        // second question is due.
        many.limit = 100;
        int asked = 0;
        reports.clear();
        // The callable says no the first time and yes the second. As it is asked every 32
        // candidates, the second question comes before candidate 33, with most of the walk already
        // done.
        QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled,
                                 _admit_search_results(many, [&] { return ++asked == 2; }, progress));
        // Once it has answered yes it is not asked again.
        QCOMPARE(asked, 2);
        // Only the opening report was sent. The cancel is looked at before the next progress
        // report, so a cancelled search does not announce further progress.
        QCOMPARE(reports.size(), std::size_t(1));
    }
};

// This file has its own main and so becomes its own test program, separate from the refinement
// tests.
QTEST_GUILESS_MAIN(TestSemanticResultAdmission)
#include "test_semantic_result_admission.moc"
