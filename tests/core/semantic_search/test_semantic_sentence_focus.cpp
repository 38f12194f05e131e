/*
 * Drives the sentence-level passage focus search with a scripted worker in place of an embedding
 * model, so scores are chosen by hand. Sentence texts are mapped to 8-wide vectors, query views
 * are plain axes, and a sentence's score against a view is then just one coordinate of its vector.
 * Records and row ids go into the search, the worker supplies the vectors, and the tests read back
 * the map of shown rows together with the sinks the caller passed for scores, evidence and phrase
 * precision. A few tests call the ranking, bottleneck and candidate helpers directly, either on
 * their own or to work out what the full search should have embedded.
 */
#include "core/semantic_search/semantic_sentence_focus.h"

#include "core/log.h"
#include "core/semantic_search/semantic_query_focus.h"
#include "core/semantic_search/semantic_tokens.h"
#include "support/scripted_semantic_worker.h"

#include <QScopeGuard>
#include <QTest>

#include <cmath>
#include <map>
#include <set>

using namespace velmoran;
using namespace velmoran::semantic_search;
using velmoran::test::ScriptedSemanticWorker;

namespace {

using Json = nlohmann::ordered_json;

// Views in these tests use axes 0 to 4, which leaves the last coordinates free for padding and for
// text that should match nothing.
constexpr int WIDTH = 8;
// Takes up the length that the chosen scores leave over. A view placed on this axis would score
// the padding instead of the sentence, so no view may use it.
constexpr int REST_AXIS = 6;
constexpr int NEUTRAL_AXIS = 7;

// Zero centres and a calibration of 1: aligned vectors are the embeddings themselves.
SemanticLanguageCenters centers()
{
    SemanticLanguageCenters c;
    c.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    c.dimensions = WIDTH;
    // The 8 counts centres and WIDTH is the length of each one. The two numbers are equal here but
    // independent, so a change of WIDTH must not be carried over to the 8.
    c.query_centers.assign(8, AlignmentVector(WIDTH, 0.0));
    c.passage_centers.assign(8, AlignmentVector(WIDTH, 0.0));
    c.pair_calibrations.assign(8, std::vector<double>(8, 1.0));
    return c;
}

// The dot product of this vector with a sentence vector reads out coordinate `index`, which is how
// a test sets a score against one view. The index must lie in 0 to WIDTH - 1, as the write is
// unchecked.
std::vector<double> axis(int index)
{
    std::vector<double> v(WIDTH, 0.0);
    v[size_t(index)] = 1.0;
    return v;
}

// A unit vector with the given leading values, filled up on the rest axis.
EmbeddingVector unit(std::vector<double> leading)
{
    EmbeddingVector v(WIDTH, 0.0f);
    double norm = 0.0;
    // At most WIDTH leading values fit. Their squares should sum to 1 or less, or the result is
    // longer than a unit vector and the coordinates stop being cosine scores.
    for (size_t i = 0; i < leading.size(); ++i) {
        v[i] = float(leading[i]);
        norm += leading[i] * leading[i];
    }
    // For {0.6, 0.5, 0.4} the squares sum to 0.77, so this coordinate becomes sqrt(0.23), about
    // 0.48. The max keeps a sum rounded just above 1 from giving the square root of a negative
    // number. The assignment also replaces a seventh leading value if one was given.
    v[REST_AXIS] = float(std::sqrt(std::max(0.0, 1.0 - norm)));
    return v;
}

// Looks texts up by exact match, so a test must list a sentence or phrase just as the search sends
// it. The map is captured by value and lives as long as the returned function, which lets callers
// pass a temporary.
ScriptedSemanticWorker::EmbedFunction table(std::map<QString, EmbeddingVector> vectors)
{
    return [vectors](const QStringList& texts, bool) {
        std::vector<EmbeddingVector> out;
        for (const QString& t : texts) {
            const auto it = vectors.find(t);
            // An unlisted text gets a vector on axis 7. It scores 0 against views on the other
            // axes, so sentences and short phrases a test doesn't list can't match by accident.
            out.push_back(it != vectors.end() ? it->second : unit({0, 0, 0, 0, 0, 0, 0, 1}));
        }
        return out;
    };
}

// Rows share source 1 unless told otherwise. The language is that of the passage; the query's
// language is passed to the search separately, so a "de" row under an "en" query is the
// cross-language case.
Json row(const QString& text, const char* language = "en", qint64 source = 1)
{
    return Json{{"project_source_id", source},
                {"source_id", source},
                {"source_language", language},
                {"content_type", "pdf_text"},
                {"page_number", 1},
                {"chunk_text", text.toStdString()}};
}

// The text is the same for every view because the embeddings are handed to the search ready made.
// What a view stands for comes from its kind, its weight, its component and the embedding at the
// same index. Weight 0 keeps a view out of the full-query score while its own score can still be
// used by a gate.
QueryView view(const char* kind, double weight, std::optional<QString> component = std::nullopt)
{
    QueryView v;
    v.text = QStringLiteral("view");
    v.kind = QString::fromLatin1(kind);
    v.weight = weight;
    v.component = std::move(component);
    return v;
}

// One weighted primary view on axis 0: a sentence's full-query score is its first coordinate.
struct PrimaryOnly {
    // Views and embeddings are parallel lists and must stay the same length, as a mismatch makes
    // the search return nothing.
    std::vector<QueryView> views{view("primary", 1.0)};
    std::vector<std::vector<double>> embeddings{axis(0)};
};

// Builds a distinct sentence for each index, since the number is part of the text; the subjects
// repeat every six. Index 7 gives "A coastal survey number 7 was described in the yearly record of
// the town." Distinct texts matter because vectors are looked up, and embedded texts recognised,
// by the text alone. The index must not be negative.
QString sentence(int index)
{
    static const QStringList subjects{"The harbour wall", "A coastal survey", "The storm report", "The town council",
                                      "A local engineer", "The tide gauge"};
    return QStringLiteral("%1 number %2 was described in the yearly record of the town.")
        .arg(subjects[index % subjects.size()])
        .arg(index);
}

// The map iterates in ascending key order, so the lists compared against it are sorted by row id
// and say nothing about ranking.
QList<qint64> keys(const std::map<qint64, QString>& mapping)
{
    QList<qint64> out;
    for (const auto& [key, value] : mapping)
        out << key;
    return out;
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in `_data` fills the table for the slot
// of the same name, which then runs once per table row.
class TestSemanticSentenceFocus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void near_tie_ranks_data()
    {
        QTest::addColumn<QList<double>>("scores");
        QTest::addColumn<QList<double>>("component_means"); // empty: none
        QTest::addColumn<QList<int>>("tiers");
        QTest::addColumn<QList<int>>("ranks");
        // The scores are 0.005 apart and share tier 0, so the higher component mean, 0.40 against
        // 0.30, puts the second sentence first.
        QTest::newRow("coverage decides a near tie")
            << QList<double>{0.500, 0.495} << QList<double>{0.30, 0.40} << QList<int>{0, 0} << QList<int>{1, 0};
        // 0.492 is 0.008 below the anchor 0.500 and joins its tier. 0.484 is also just 0.008 below
        // its neighbour, but 0.016 below the anchor, so it opens tier 1 and its rank starts again
        // at 0. Comparing neighbours instead would chain all three into one tier.
        QTest::newRow("tier measured from its anchor")
            << QList<double>{0.500, 0.492, 0.484} << QList<double>{} << QList<int>{0, 0, 1} << QList<int>{0, 1, 0};
        QTest::newRow("score order without components")
            << QList<double>{0.495, 0.500} << QList<double>{} << QList<int>{0, 0} << QList<int>{1, 0};
        // A gap of 0.20 is no tie, so the component mean of 0.9 can't lift the weaker sentence out
        // of tier 1. Both have rank 0 because rank counts within a tier.
        QTest::newRow("outside a tier the score decides")
            << QList<double>{0.40, 0.60} << QList<double>{0.9, 0.1} << QList<int>{1, 0} << QList<int>{0, 0};
    }
    void near_tie_ranks()
    {
        QFETCH(QList<double>, scores);
        QFETCH(QList<double>, component_means);
        QFETCH(QList<int>, tiers);
        QFETCH(QList<int>, ranks);
        std::vector<AcceptedFocusSentence> sentences;
        for (int i = 0; i < scores.size(); ++i) {
            AcceptedFocusSentence s;
            s.row_id = i;
            s.full_query_score = scores[i];
            // With an empty list the field keeps its default, which is how a sentence without
            // component scores reaches the ranking.
            if (!component_means.isEmpty())
                s.component_mean = component_means[i];
            sentences.push_back(s);
        }
        const auto result = _near_tied_passage_ranks(sentences);
        QCOMPARE(int(result.size()), scores.size());
        // Results come back in input order: entry i describes sentence i, whatever place it was
        // ranked at.
        for (int i = 0; i < scores.size(); ++i) {
            QCOMPARE(result[size_t(i)].tier, tiers[i]);
            QCOMPARE(result[size_t(i)].rank, ranks[i]);
        }
    }

    void relation_bottleneck()
    {
        const auto edge = [](const char* a, const char* b, double score) {
            return RelationEdge{{QString::fromLatin1(a), QString::fromLatin1(b)}, score};
        };
        // The two strongest edges, 0.5 and 0.4, already join A, B and C, so the 0.3 edge isn't
        // needed and the weakest edge in use is 0.4.
        QCOMPARE(_maximum_relation_bottleneck({edge("A", "B", 0.5), edge("B", "C", 0.4), edge("A", "C", 0.3)}),
                 std::optional(0.4));
        // A bottleneck needs at least two relations that hang together. A single edge gives no
        // value, and neither do A-B and C-D, which share no component.
        QCOMPARE(_maximum_relation_bottleneck({edge("A", "B", 0.5)}), std::nullopt);
        QCOMPARE(_maximum_relation_bottleneck({edge("A", "B", 0.5), edge("C", "D", 0.4)}), std::nullopt);
    }

    void weighted_full_query_score()
    {
        const QString text = sentence(0);
        ScriptedSemanticWorker worker(table({{text, unit({0.6, 0.5, 0.4})}}));
        // The score is the weighted mean over these views: 1.0 * 0.6 + 0.9 * 0.5 + 1.0 * 0.4 =
        // 1.45, divided by 1.0 + 0.9 + 1.0 = 2.9, which is 0.5. The view of weight 0 adds to
        // neither sum.
        const std::vector<QueryView> views{view("primary", 1.0), view("language_anchor", 0.9),
                                           view("intent", 1.0), view("direct_answer", 0.0)};
        FocusedPassageScoreSink scores;
        const auto shown = _semantic_focus_passages("harbour", {row(text)}, {0}, worker, centers(), "en", views,
                                                    {axis(0), axis(1), axis(2), axis(3)}, {}, {}, {&scores});
        QCOMPARE(keys(shown), QList<qint64>{0});
        // The vectors hold floats, so 0.6 and 0.4 aren't exact and the score can only be compared
        // within a tolerance.
        QVERIFY(std::abs(scores.at(0).full_query_score - 1.45 / 2.9) < 1e-6);
    }

    // Failures before any scoring leave the caller's maps as they were.
    void unusable_inputs_give_an_empty_focus_data()
    {
        QTest::addColumn<QString>("failure");
        // The first line of the one record expected in the log; empty when the failure must pass
        // without a record.
        QTest::addColumn<QString>("logged");
        QTest::newRow("views and embeddings differ") << "mismatch" << "";
        QTest::newRow("view that cannot be aligned") << "zero" << "Could not align semantic passage-focus query.";
        QTest::newRow("no positive weight") << "weights" << "";
        QTest::newRow("worker error") << "worker" << "Could not rerank semantic passage sentences.";
        QTest::newRow("wrong number of vectors") << "count" << "Could not rerank semantic passage sentences.";
        QTest::newRow("only clauses of a long sentence") << "clauses" << "";
    }
    void unusable_inputs_give_an_empty_focus()
    {
        QFETCH(QString, failure);
        QFETCH(QString, logged);
        QStringList records;
        // Message and details are joined so that the checks below can test the first line and also
        // search the whole record for leaked text.
        logging::set_sink([&](LogLevel, const QString&, const QString& message, const QString& details) {
            records << message + QLatin1Char('\n') + details;
        });
        const LogLevel previous_level = logging::level();
        // At the lowest threshold used here, records of lesser severity also reach the sink, so
        // the check that nothing was logged is a real one.
        logging::set_level(LogLevel::Debug);
        // A failing QCOMPARE or QVERIFY returns from the slot at once. The guard still detaches
        // the sink, which holds references to locals of this call, and puts the level back.
        const auto restore = qScopeGuard([&] {
            logging::detach_sink();
            logging::set_level(previous_level);
        });
        QString text = sentence(0);
        if (failure == u"clauses") {
            // Ten short clauses that carry the query's words score denser than the whole sentence
            // and crowd it out of the row's eight candidates.
            const QStringList places{"Aldmere", "Brookfield", "Cranwick", "Dunmore", "Elmstead",
                                     "Fairholm", "Glenrock", "Hartwell", "Ivybridge", "Kestrel"};
            QStringList clauses;
            for (const QString& place : places)
                clauses << QStringLiteral("the harbour walls near %1 were raised").arg(place);
            text = QStringLiteral("In the old town ") + clauses.join(QStringLiteral("; ")) + QStringLiteral(".");
        }
        ScriptedSemanticWorker worker([&](const QStringList& texts, bool) {
            if (failure == u"worker")
                throw SemanticWorkerError(QStringLiteral("The semantic worker stopped."));
            // Every text gets a strong 0.9, so an empty focus can't be put down to a low score.
            std::vector<EmbeddingVector> out(size_t(texts.size()), unit({0.9}));
            // One vector short of the number of texts, so vectors can no longer be paired with
            // sentences by position.
            if (failure == u"count")
                out.pop_back();
            return out;
        });
        std::vector<QueryView> views{view("primary", failure == u"weights" ? 0.0 : 1.0)};
        std::vector<std::vector<double>> embeddings{axis(0)};
        if (failure == u"mismatch")
            embeddings.push_back(axis(1));
        // A vector of length zero has no direction and can't be normalised, which makes the
        // alignment of the query view fail.
        if (failure == u"zero")
            embeddings.front().assign(WIDTH, 0.0);
        FocusedPassageScoreSink scores;
        FocusedPassageEvidenceSink evidence;
        FocusedPassageEvidenceSink raw;
        const auto shown = _semantic_focus_passages("harbour walls", {row(text)}, {0}, worker, centers(), "en", views,
                                                    embeddings, {}, {}, {&scores, &evidence, &raw});
        QVERIFY(shown.empty());
        QVERIFY(scores.empty() && evidence.empty() && raw.empty());
        // Apart from the two failures raised by the worker's answer, the search must give up
        // before it calls the worker at all. For the clauses that is because no candidate is left
        // to embed.
        if (failure != u"worker" && failure != u"count")
            QCOMPARE(worker.embed_calls.load(), 0);
        QCOMPARE(records.size(), logged.isEmpty() ? 0 : 1);
        if (!logged.isEmpty())
            QVERIFY(records.front().startsWith(logged + QLatin1Char('\n')));
        // Neither the query nor a passage reaches the log.
        for (const QString& record : records)
            QVERIFY(!record.contains(u"harbour"_qs) && !record.contains(u"town"_qs));
    }

    // 40 rows of 8 sentences offer 320 texts, but 160 are embedded. Shared out evenly that is 4
    // per row, so late rows aren't starved by the early ones.
    void bound_gives_every_row_its_first_sentences()
    {
        ChunkRecords records;
        std::vector<qint64> rows;
        for (int r = 0; r < 40; ++r) {
            QStringList sentences;
            for (int s = 0; s < 8; ++s)
                sentences << sentence(r * 8 + s);
            records.push_back(row(sentences.join(QLatin1Char(' '))));
            records.back()["paragraph_id"] = QStringLiteral("p%1").arg(r).toStdString();
            rows.push_back(r);
        }
        ScriptedSemanticWorker worker(table({}));
        const PrimaryOnly q;
        (void)_semantic_focus_passages("harbour", records, rows, worker, centers(), "en", q.views, q.embeddings, {});
        QStringList embedded;
        QList<int> batches;
        for (const auto& call : worker.calls) {
            QVERIFY(!call.query);
            batches << int(call.texts.size());
            embedded += call.texts;
        }
        // The 160 texts travel as one batch of 128 and one of 32. Just the first two batches are
        // compared here; the total below rules out more.
        QCOMPARE(batches.mid(0, 2), (QList<int>{128, 32}));
        QCOMPARE(embedded.size(), 160);
        for (int r = 0; r < 40; ++r) {
            // The arguments after the row must match those the search uses itself, or this list
            // wouldn't be the one its bound was applied to.
            const auto candidates = _passage_focus_candidates("harbour", records, r, 8, 1, 600);
            // Without this a row with fewer than four candidates would pass the loop below without
            // showing where the bound cuts.
            QVERIFY(candidates.size() >= 4);
            for (size_t s = 0; s < candidates.size(); ++s)
                QCOMPARE(embedded.contains(candidates[s].embedding_text), s < 4);
        }
    }

    // Rows past those the bound takes are never read: the embedded sentences must be the round
    // robin over every row all the same, around the point where the rows holding sentences reach
    // the bound, with rows that hold none, repeated rows and rows out of range among them.
    void bound_reads_only_the_rows_it_takes_data()
    {
        QTest::addColumn<int>("row_count");
        // With 161 rows, 23 hold nothing and 138 hold sentences, so a first round fills 138 places
        // and leaves 22 for second candidates. With 250 rows, 214 hold sentences and the first
        // round alone reaches 160, so rows after that point contribute nothing.
        for (const int count : {159, 160, 161, 250})
            QTest::addRow("%d rows", count) << count;
    }
    void bound_reads_only_the_rows_it_takes()
    {
        QFETCH(int, row_count);
        ChunkRecords records;
        std::vector<qint64> rows;
        std::vector<std::vector<QString>> lists;
        for (int r = 0; r < row_count; ++r) {
            // Every seventh row holds nothing to embed.
            const bool empty = r % 7 == 3;
            records.push_back(row(empty ? QStringLiteral("12 14") : sentence(2 * r) + u' ' + sentence(2 * r + 1)));
            records.back()["paragraph_id"] = QStringLiteral("p%1").arg(r).toStdString();
            rows.push_back(r);
            // Asks again for a row already queued, for instance row 5 right after row 10. The
            // expected lists hold it once, so a search that counted it twice would embed the wrong
            // texts.
            if (r % 50 == 10)
                rows.push_back(r - 5);
            std::vector<QString> texts;
            for (const auto& candidate : _passage_focus_candidates("harbour", records, r, 8, 1, 600))
                texts.push_back(candidate.embedding_text);
            // Checks the fixture itself: the row of bare numbers must give no candidates and the
            // others at least one, or the expected round robin would be built on wrong lists.
            QCOMPARE(texts.empty(), empty);
            if (!texts.empty())
                lists.push_back(texts);
        }
        // Lies past the last record and must be skipped without taking a place in the bound.
        rows.push_back(row_count + 4);
        ScriptedSemanticWorker worker(table({}));
        const PrimaryOnly q;
        SemanticFocusOptions options;
        options.maximum_candidates = 160;
        (void)_semantic_focus_passages("harbour", records, rows, worker, centers(), "en", q.views, q.embeddings, {},
                                       options);
        QStringList embedded;
        for (const auto& call : worker.calls)
            embedded += call.texts;
        QStringList expected;
        for (const QString& text : _round_robin_bounded(lists, 160))
            expected << text;
        // Compares order as well as content, so the texts must be sent in round-robin order across
        // the batches.
        QCOMPARE(embedded, expected);
    }

    void score_and_adaptive_windows_data()
    {
        QTest::addColumn<QList<double>>("primary_scores");
        QTest::addColumn<bool>("adaptive");
        QTest::addColumn<QList<qint64>>("shown");
        // The best score is 0.52 and the window 0.1, so the cut lies at 0.42: 0.45 stays and 0.41
        // goes.
        QTest::newRow("score window 0.1") << QList<double>{0.52, 0.45, 0.41} << false << QList<qint64>{0, 1};
        // The best score less the drop, 0.80 - 0.08 = 0.72, is above the minimum of 0.65 and
        // becomes the floor, between 0.73 and 0.71.
        QTest::newRow("adaptive floor 0.72") << QList<double>{0.80, 0.73, 0.71} << true << QList<qint64>{0, 1};
        // Here 0.70 - 0.08 = 0.62 falls under the minimum, so the floor is 0.65 and 0.64 is
        // refused although it lies within the drop.
        QTest::newRow("adaptive floor 0.65") << QList<double>{0.70, 0.66, 0.64} << true << QList<qint64>{0, 1};
    }
    void score_and_adaptive_windows()
    {
        QFETCH(QList<double>, primary_scores);
        QFETCH(bool, adaptive);
        QFETCH(QList<qint64>, shown);
        ChunkRecords records;
        std::map<QString, EmbeddingVector> vectors;
        // One row per score. The search below asks for rows 0 to 2, so each table row has to
        // supply three scores.
        for (int i = 0; i < primary_scores.size(); ++i) {
            records.push_back(row(sentence(i)));
            vectors[sentence(i)] = unit({primary_scores[i]});
        }
        ScriptedSemanticWorker worker(table(vectors));
        SemanticFocusOptions options;
        options.primary_self_ceiling = 1.0;
        if (adaptive) {
            options.minimum_adaptive_passage_score = 0.65;
            options.maximum_adaptive_passage_drop = 0.08;
        } else {
            options.maximum_score_drop = 0.1;
        }
        const PrimaryOnly q;
        const auto result = _semantic_focus_passages("harbour", records, {0, 1, 2}, worker, centers(), "en", q.views,
                                                     q.embeddings, {}, options);
        QCOMPARE(keys(result), shown);
    }

    // Each gate refuses a sentence that fails only that gate. Views: the primary on axis 0, then
    // either two components (axes 1, 2) or two relations joining three components (axes 3, 4).
    void gates_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("relations");
        QTest::addColumn<QList<double>>("leading");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("accepted");
        // The same scores as the refused 0.03 case, accepted without the setting; this shows that
        // the gate and not the scores causes the refusal there.
        QTest::newRow("specificity gate off") << "en" << false << QList<double>{0.5, 0.3, 0.47} << "" << true;
        // The gain is the primary score less the best component: 0.5 - 0.44 = 0.06 clears the
        // required 0.05, while 0.5 - 0.47 = 0.03 in the next case doesn't.
        QTest::newRow("specificity gain 0.06") << "en" << false << QList<double>{0.5, 0.3, 0.44} << "gain" << true;
        QTest::newRow("specificity gain 0.03") << "en" << false << QList<double>{0.5, 0.3, 0.47} << "gain" << false;
        // Scores are those of the refused case before it, so the added consensus setting alone
        // turns the refusal into acceptance.
        QTest::newRow("strong consensus passes")
            << "en" << false << QList<double>{0.5, 0.3, 0.47} << "gain+consensus" << true;
        // The weaker component decides: 0.3 is under the floor of 0.35 even though the other
        // reaches 0.44. Raising it to 0.36 is enough in the next case.
        QTest::newRow("CJK component floor missed")
            << "zh" << false << QList<double>{0.5, 0.3, 0.44} << "cjk_floor" << false;
        QTest::newRow("CJK component floor met") << "zh" << false << QList<double>{0.5, 0.36, 0.44} << "cjk_floor" << true;
        // The weak component at 0.3 trails the primary by 0.2 and the other component by 0.14,
        // both over the allowed 0.1. At 0.42 the gaps are 0.08 and 0.02.
        QTest::newRow("CJK segment drop missed")
            << "zh" << false << QList<double>{0.5, 0.3, 0.44} << "cjk_drop" << false;
        QTest::newRow("CJK segment drop met") << "zh" << false << QList<double>{0.5, 0.42, 0.44} << "cjk_drop" << true;
        // The allowed drop of 0.1 from the primary's 0.5 puts the limit at 0.4. The weaker of the
        // two relations counts, so 0.38 fails despite the 0.45 beside it.
        QTest::newRow("relation bottleneck 0.38 below 0.4")
            << "en" << true << QList<double>{0.5, 0.0, 0.0, 0.45, 0.38} << "relation" << false;
        QTest::newRow("relation bottleneck 0.42")
            << "en" << true << QList<double>{0.5, 0.0, 0.0, 0.45, 0.42} << "relation" << true;
        // The full-query score is 0.5, the primary being the only weighted view, and so misses the
        // minimum of 0.51.
        QTest::newRow("full-query floor") << "en" << false << QList<double>{0.5, 0.3, 0.3} << "minimum" << false;
        QTest::newRow("adaptive component floor")
            << "en" << false << QList<double>{0.5, 0.3, 0.44} << "adaptive_component" << false;
        // Passage and query are both English here, so the floor that refused these scores in the
        // case above isn't applied.
        QTest::newRow("adaptive component floor, same language exempt")
            << "en" << false << QList<double>{0.5, 0.3, 0.44} << "adaptive_component+exempt" << true;
    }
    void gates()
    {
        QFETCH(QString, language);
        QFETCH(bool, relations);
        QFETCH(QList<double>, leading);
        QFETCH(QString, setting);
        QFETCH(bool, accepted);
        const QString text = sentence(0);
        ScriptedSemanticWorker worker(table({{text, unit(std::vector<double>(leading.begin(), leading.end()))}}));
        std::vector<QueryView> views{view("primary", 1.0)};
        std::vector<std::vector<double>> embeddings{axis(0)};
        if (relations) {
            // U+241F separates the two components a relation joins. Both relations name "wall",
            // which links them into one group of three components; with no shared name there would
            // be no bottleneck to test.
            views.push_back(view("relation", 0.0, QStringLiteral("harbour\u241Fwall")));
            views.push_back(view("relation", 0.0, QStringLiteral("wall\u241Fstorm")));
            embeddings.push_back(axis(3));
            embeddings.push_back(axis(4));
        } else {
            views.push_back(view("component", 0.0, QStringLiteral("harbour")));
            views.push_back(view("component", 0.0, QStringLiteral("wall")));
            embeddings.push_back(axis(1));
            embeddings.push_back(axis(2));
        }
        SemanticFocusOptions options;
        // Matching by `contains` lets "gain+consensus" switch on both options, while the settings
        // compared with == switch on one. Options not named keep their defaults, so a refusal can
        // be traced to the gate under test.
        if (setting.contains(u"gain"))
            options.minimum_specificity_gain = 0.05;
        if (setting.contains(u"consensus"))
            options.strong_component_consensus_score = 0.49;
        if (setting == u"cjk_floor")
            options.minimum_cjk_component_score = 0.35;
        if (setting == u"cjk_drop")
            options.maximum_cjk_segment_drop = 0.1;
        if (setting == u"relation")
            options.maximum_relation_drop = 0.1;
        if (setting == u"minimum")
            options.minimum_score = 0.51;
        if (setting.startsWith(u"adaptive_component")) {
            // One ceiling per component view, in the order the views were added.
            options.component_self_ceilings = {1.0, 1.0};
            options.minimum_adaptive_component_score = 0.35;
            options.adaptive_component_cross_language_only = setting.endsWith(u"exempt");
        }
        // The language under test goes in as the query's language, which is what brings the CJK
        // gates into play; the record itself stays English.
        const auto result = _semantic_focus_passages("harbour wall", {row(text)}, {0}, worker, centers(), language,
                                                     views, embeddings, {}, options);
        QCOMPARE(result.contains(0), accepted);
    }

    // Shown evidence carries its place in the ranking; raw evidence is the best sentence of every
    // scored row, shown or not.
    void shown_and_raw_evidence()
    {
        const QString weak_first = sentence(3);
        const QString weak_best = sentence(4);
        // The third row scores at most 0.2, under the minimum of 0.3. It must be absent from the
        // shown evidence and yet appear in the raw evidence with its better second sentence.
        ChunkRecords records{row(sentence(0)), row(sentence(1)), row(weak_first + QLatin1Char(' ') + weak_best)};
        ScriptedSemanticWorker worker(table({{sentence(0), unit({0.6})},
                                             {sentence(1), unit({0.5})},
                                             {weak_first, unit({0.1})},
                                             {weak_best, unit({0.2})}}));
        SemanticFocusOptions options;
        options.minimum_score = 0.3;
        FocusedPassageScoreSink scores;
        FocusedPassageEvidenceSink evidence;
        FocusedPassageEvidenceSink raw;
        const PrimaryOnly q;
        // Row 1 is asked for twice and must still give a single entry in each sink.
        const auto result = _semantic_focus_passages("harbour", records, {0, 1, 2, 1}, worker, centers(), "en",
                                                     q.views, q.embeddings, {}, options, {&scores, &evidence, &raw});
        QCOMPARE(keys(result), (QList<qint64>{0, 1}));
        QCOMPARE(result.at(1), sentence(1));
        QCOMPARE(scores.at(0).tier, 0);
        // 0.5 is too far below 0.6 for a near tie, so row 1 opens a tier of its own and its rank
        // starts at 0.
        QCOMPARE(scores.at(1).tier, 1);
        QCOMPARE(scores.at(1).rank, 0);
        QCOMPARE(evidence.at(1).evidence_tier, 1);
        QCOMPARE(evidence.at(1).passage_text, sentence(1));
        QVERIFY(!evidence.contains(2));

        QCOMPARE(raw.size(), size_t(3));
        QVERIFY(std::abs(raw.at(2).full_query_score - 0.2) < 1e-6);
        QCOMPARE(raw.at(2).evidence_tier, 0);
        QCOMPARE(raw.at(2).candidate_rank, 0);
        // Row 1 was shown in tier 1, but its raw evidence keeps tier 0: the place in the ranking
        // is written to the shown evidence alone.
        QCOMPARE(raw.at(1).evidence_tier, 0);
        QVERIFY(!raw.at(1).independent_semantic);
    }

    // A row's raw evidence is its first sentence of the highest score, and it replaces what the
    // sink held only when it scores higher.
    void raw_evidence_keeps_the_first_best_sentence_data()
    {
        QTest::addColumn<QList<double>>("sentence_scores");
        QTest::addColumn<std::optional<double>>("held");
        QTest::addColumn<int>("kept"); // -1: the held evidence stays
        QTest::newRow("a later sentence scores best") << QList<double>{0.2, 0.5, 0.3} << std::optional<double>() << 1;
        QTest::newRow("the first of a tie") << QList<double>{0.2, 0.4, 0.4} << std::optional<double>() << 1;
        QTest::newRow("the first sentence scores best") << QList<double>{0.6, 0.4, 0.5} << std::optional<double>() << 0;
        QTest::newRow("held evidence scoring higher stays") << QList<double>{0.2, 0.4, 0.3} << std::optional(0.45) << -1;
        // A negative held score stands for exactly the score the best sentence gets.
        QTest::newRow("held evidence scoring the same stays") << QList<double>{0.2, 0.4, 0.3} << std::optional(-1.0) << -1;
        QTest::newRow("held evidence scoring lower goes") << QList<double>{0.2, 0.4, 0.3} << std::optional(0.3) << 1;
    }

    void raw_evidence_keeps_the_first_best_sentence()
    {
        QFETCH(QList<double>, sentence_scores);
        QFETCH(std::optional<double>, held);
        QFETCH(int, kept);
        // No shared topic words: every sentence is shown alone.
        const QStringList sentences{"Markets opened late on Monday morning.", "The choir sang three hymns at noon.",
                                    "Bread prices rose sharply this spring."};
        std::map<QString, EmbeddingVector> vectors;
        for (int i = 0; i < 3; ++i)
            vectors[sentences[i]] = unit({sentence_scores[i]});
        ScriptedSemanticWorker worker(table(vectors));
        SemanticFocusOptions options;
        // No sentence reaches 0.9, so nothing is shown and the raw sink must be filled from
        // refused sentences.
        options.minimum_score = 0.9;
        FocusedPassageScoreSink scores;
        FocusedPassageEvidenceSink evidence;
        FocusedPassageEvidenceSink raw;
        const PrimaryOnly q;
        const ChunkRecords records{row(sentences.join(u' '))};
        const auto focus = [&] {
            return _semantic_focus_passages("harbour", records, {0}, worker, centers(), "en", q.views, q.embeddings,
                                            {}, options, {&scores, &evidence, &raw});
        };
        // The score passes through float vectors, so the literal 0.4 wouldn't tie exactly. A first
        // run puts the computed score into the sink, and that value is then held for the second
        // run.
        if (held && *held < 0.0) {
            focus();
            held = raw.at(0).full_query_score;
        }
        if (held) {
            raw[0].full_query_score = *held;
            // The text marks the entry as the one put there by the test, so a replacement shows
            // even when the scores are equal.
            raw[0].passage_text = QStringLiteral("held");
        }
        const auto result = focus();
        QVERIFY(result.empty());
        QCOMPARE(raw.size(), size_t(1));
        if (kept < 0) {
            QCOMPARE(raw.at(0).passage_text, QStringLiteral("held"));
            QCOMPARE(raw.at(0).full_query_score, *held);
        } else {
            QCOMPARE(raw.at(0).passage_text, sentences[kept]);
            QVERIFY(std::abs(raw.at(0).full_query_score - sentence_scores[kept]) < 1e-6);
        }
    }

    // Rows asked for out of order, repeated and out of range, against a sink that already holds
    // evidence for some of them and for rows of no interest: each scored row ends with its best
    // sentence unless what the sink held scores at least as high, and nothing else changes.
    void raw_evidence_of_many_rows_meets_held_evidence()
    {
        // Row r holds two sentences; the second scores best, at 0.1 + 0.01 * r.
        const int row_count = 12;
        ChunkRecords records;
        std::map<QString, EmbeddingVector> vectors;
        // Runs from 0.10 for row 0 to 0.21 for row 11: above the weak sentence's 0.05, below the
        // minimum of 0.9, and different for each row, so evidence filed under the wrong row would
        // be noticed.
        const auto best_score = [](int r) { return 0.1 + 0.01 * r; };
        for (int r = 0; r < row_count; ++r) {
            const QString weak = sentence(2 * r);
            const QString best = sentence(2 * r + 1);
            records.push_back(row(weak + QLatin1Char(' ') + best));
            vectors[weak] = unit({0.05});
            vectors[best] = unit({best_score(r)});
        }
        ScriptedSemanticWorker worker(table(vectors));
        SemanticFocusOptions options;
        options.minimum_score = 0.9;
        FocusedPassageEvidenceSink raw;
        const auto held = [&](qint64 r, double score) {
            raw[r].full_query_score = score;
            raw[r].passage_text = QStringLiteral("held %1").arg(r);
        };
        held(-3, 0.9);  // not a row
        held(1, 0.9);   // scores higher than the row's best: stays
        held(4, 0.0);   // lower: replaced
        held(5, 0.9);   // a row not asked for: untouched
        held(40, 0.0);  // past the last row: untouched
        // Rows 2 and 4 are repeated, -1 and 99 are out of range, and the order is mixed. Row 5 is
        // left out on purpose, as its held entry has to survive.
        const std::vector<qint64> asked{9, 2, 11, -1, 4, 2, 0, 1, 99, 7, 4, 10, 3};
        const PrimaryOnly q;
        // Null pointers stand in for the score and evidence sinks, so the raw sink has to work
        // without them.
        const auto result = _semantic_focus_passages("harbour", records, asked, worker, centers(), "en", q.views,
                                                     q.embeddings, {}, options, {nullptr, nullptr, &raw});
        QVERIFY(result.empty());

        const std::set<qint64> stays{-3, 1, 5, 40};
        // The sink ends with the entries that must stay plus the requested rows that exist. Keys
        // -1 and 99 must not be created.
        std::set<qint64> expected_keys = stays;
        for (const qint64 r : asked) {
            if (r >= 0 && r < row_count)
                expected_keys.insert(r);
        }
        std::set<qint64> found_keys;
        for (const auto& [r, evidence] : raw)
            found_keys.insert(r);
        QCOMPARE(found_keys, expected_keys);
        for (const auto& [r, evidence] : raw) {
            if (stays.contains(r)) {
                QCOMPARE(evidence.passage_text, QStringLiteral("held %1").arg(r));
            } else {
                // These sentences share words, so the shown text may hold a neighbour as well; the
                // test asks only that the best sentence is in it.
                QVERIFY(evidence.passage_text.contains(sentence(int(2 * r + 1))));
                QVERIFY(std::abs(evidence.full_query_score - best_score(int(r))) < 1e-6);
            }
        }
    }

    // A sentence that states the query's words supports it on its own; a same-language sentence
    // that only scores well is shown but not independent.
    void independence_follows_the_visible_sentence()
    {
        const QString direct = QStringLiteral("The harbour walls were raised by two metres after the storm.");
        const QString loose = QStringLiteral("The museum opened a new exhibition about local fishing boats.");
        ChunkRecords records{row(direct), row(loose)};
        // Both sentences score 0.6, which leaves the query's words in the visible text as the
        // thing that tells them apart.
        ScriptedSemanticWorker worker(table({{direct, unit({0.6})}, {loose, unit({0.6})}}));
        FocusedPassageEvidenceSink evidence;
        const PrimaryOnly q;
        const auto result = _semantic_focus_passages("harbour walls", records, {0, 1}, worker, centers(), "en",
                                                     q.views, q.embeddings, {}, {}, {nullptr, &evidence});
        QCOMPARE(keys(result), (QList<qint64>{0, 1}));
        QVERIFY(evidence.at(0).independent_semantic);
        QVERIFY(evidence.at(0).directness_score > evidence.at(1).directness_score);
        // The optional is tested before it is read. Both "harbour" and "walls" stand in the
        // sentence, hence at least two exact matches.
        QVERIFY(evidence.at(0).token_evidence && evidence.at(0).token_evidence->exact >= 2);
        QVERIFY(!evidence.at(1).independent_semantic);
    }

    // Only a cross-language sentence needs a short phrase of its own that matches the query.
    void atomic_gate()
    {
        const QString english = QStringLiteral("The new dikes protect the harbour against winter storms.");
        const QString anchored = QStringLiteral("Der neue Deich schützt den Hafen seit vielen Jahren.");
        const QString broad = QStringLiteral("Die Stadt baut seit vielen Jahren neue Häuser am Ufer.");
        ChunkRecords records{row(english), row(anchored, "de"), row(broad, "de")};
        // The phrase "Deich" scores 0.9, over the required 0.75, and carries its sentence in
        // although that scores 0.2, under the minimum of 0.3. The broad sentence scores 0.5 but
        // none of its phrases is listed, so they score 0 and it is refused. The English one passes
        // on 0.35 with no phrase check.
        ScriptedSemanticWorker worker(table({{english, unit({0.35})},
                                             {anchored, unit({0.2})},
                                             {broad, unit({0.5})},
                                             {QStringLiteral("Deich"), unit({0.9})}}));
        SemanticFocusOptions options;
        options.minimum_score = 0.3;
        options.primary_self_ceiling = 1.0;
        options.minimum_cross_language_atomic_anchor_score = 0.75;
        FocusedPassageEvidenceSink evidence;
        const PrimaryOnly q;
        const auto result = _semantic_focus_passages("dike", records, {0, 1, 2}, worker, centers(), "en", q.views,
                                                     q.embeddings, {}, options, {nullptr, &evidence});
        QCOMPARE(keys(result), (QList<qint64>{0, 1}));
        QVERIFY(evidence.at(1).atomic_anchor);
        QVERIFY(evidence.at(1).independent_semantic);
        QVERIFY(!evidence.at(0).atomic_anchor);
    }

    void phrase_priority_data()
    {
        QTest::addColumn<bool>("adaptive_floor");
        QTest::newRow("priority chooses") << false;
        QTest::newRow("never asked under an adaptive floor") << true;
    }
    void phrase_priority()
    {
        QFETCH(bool, adaptive_floor);
        const QString holding = QStringLiteral("Der Deich bricht heute am alten Damm der Stadt.");
        const QString other = QStringLiteral("Die Mauer hält heute das Wasser vor der Stadt.");
        ChunkRecords records{row(holding, "de"), row(other, "de")};
        // The sentences are 0.01 apart, so their scores hardly separate them. The first holds
        // phrases that reach 0.8 on each of the three views; phrases of the second aren't listed
        // and score 0.
        ScriptedSemanticWorker worker(table({{holding, unit({0.60})},
                                             {other, unit({0.59})},
                                             {QStringLiteral("Deich"), unit({0.8})},
                                             {QStringLiteral("bricht"), unit({0.0, 0.8})},
                                             {QStringLiteral("Damm"), unit({0.0, 0.0, 0.8})}}));
        const std::vector<QueryView> views{view("primary", 1.0), view("component", 0.0, QStringLiteral("dike")),
                                           view("component", 0.0, QStringLiteral("breach"))};
        SemanticFocusOptions options;
        options.primary_self_ceiling = 1.0;
        options.component_self_ceilings = {1.0, 1.0};
        if (adaptive_floor)
            options.minimum_adaptive_passage_score = 0.5;
        FocusedPassagePrecisionSink precision;
        const auto result = _semantic_focus_passages("dike breach", records, {0, 1}, worker, centers(), "en", views,
                                                     {axis(0), axis(1), axis(2)}, {}, options,
                                                     {nullptr, nullptr, nullptr, &precision});
        // Both sentences clear the adaptive minimum of 0.5 and are shown. The single worker call
        // proves that no phrases were embedded, so the priority step was skipped and not merely
        // without effect.
        if (adaptive_floor) {
            QCOMPARE(keys(result), (QList<qint64>{0, 1}));
            QVERIFY(precision.empty());
            QCOMPARE(worker.calls.size(), size_t(1));
        } else {
            QCOMPARE(keys(result), QList<qint64>{0});
            // The precision sink names the rows that won through their phrases, here row 0 alone.
            QCOMPARE(precision, FocusedPassagePrecisionSink{0});
        }
    }

    // A cancel asked by the caller or reported by the worker stops the search; it never becomes
    // an empty focus.
    void cancellation_propagates_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("between two batches") << "batch";
        QTest::newRow("after the embedding") << "after";
        QTest::newRow("worker cancelled while embedding") << "worker";
        QTest::newRow("worker cancelled in the atomic check") << "atomic";
    }
    void cancellation_propagates()
    {
        QFETCH(QString, where);
        ChunkRecords records;
        std::vector<qint64> rows;
        for (int r = 0; r < 20; ++r) {
            QStringList sentences;
            for (int s = 0; s < 8; ++s)
                sentences << sentence(r * 8 + s);
            records.push_back(row(sentences.join(QLatin1Char(' '))));
            records.back()["paragraph_id"] = QStringLiteral("p%1").arg(r).toStdString();
            rows.push_back(r);
        }
        // The atomic check applies to cross-language sentences, so without this German row the
        // third worker call would not take place.
        records.push_back(row(QStringLiteral("Der neue Deich schützt den Hafen seit vielen Jahren."), "de"));
        rows.push_back(20);
        int batches = 0;
        ScriptedSemanticWorker worker([&](const QStringList& texts, bool) {
            ++batches;
            // The first two calls embed the sentences, 128 and then 32, and the third belongs to
            // the atomic check. The worker's own exception type must reach the caller as
            // SemanticSearchCancelled.
            if ((where == u"worker" && batches == 2) || (where == u"atomic" && batches == 3))
                throw SemanticWorkerCancelled();
            return std::vector<EmbeddingVector>(size_t(texts.size()), unit({0.5}));
        });
        int asked = 0;
        // One question per row, then one before each of the two batches, then one after them.
        const int cancel_at = where == u"batch" ? 23 : where == u"after" ? 24 : -1;
        const CancelCallback cancel = [&] { return ++asked == cancel_at; };
        SemanticFocusOptions options;
        options.primary_self_ceiling = 1.0;
        options.minimum_cross_language_atomic_anchor_score = 0.75;
        FocusedPassageScoreSink scores;
        const PrimaryOnly q;
        QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled,
                                 _semantic_focus_passages("harbour", records, rows, worker, centers(), "en", q.views,
                                                          q.embeddings, cancel, options, {&scores}));
        // Holds even when the cancel comes in the atomic check, after the sentences were embedded:
        // scores aren't handed over before the search completes.
        QVERIFY(scores.empty());
        // The cancel before the second batch must keep that batch from being sent.
        if (where == u"batch")
            QCOMPARE(batches, 1);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc include below has to
// stay because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSemanticSentenceFocus)
#include "test_semantic_sentence_focus.moc"
