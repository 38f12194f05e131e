/*
 * Exercises two searches for cross-language evidence: one marks sentences as anchors when a short
 * phrase in them matches the query closely, the other names a row whose phrases lead its near-tied
 * rivals. A scripted worker stands in for the model and answers from small hand-made vectors, so a
 * similarity can be worked out on paper. The helpers build those vectors and neutral centres, and
 * the worker records its calls, which lets tests check what was embedded, in which order and in
 * which mode. Qt Test feeds each row of a "_data" slot to the slot of the same name without that
 * suffix.
 */
#include "core/semantic_search/semantic_phrase_anchors.h"

#include "support/scripted_semantic_worker.h"

#include <QTest>

#include <cmath>
#include <map>

using namespace velmoran;
using namespace velmoran::semantic_search;
using velmoran::test::ScriptedSemanticWorker;

namespace {

// Query vectors sit on the low axes 0 to 2, leaving the two highest axes free for filler that adds
// nothing to a similarity with them.
constexpr int WIDTH = 8;
// Every text without a chosen vector points here, orthogonal to all query vectors.
constexpr int NEUTRAL_AXIS = 7;
// Takes up the length a chosen vector still lacks, so that setting a similarity of 0.8 on one axis
// does not disturb the others.
constexpr int REST_AXIS = 6;

// Zero centres and a calibration of 1 for every pair: aligned vectors are the embeddings and a
// calibrated score is the plain similarity divided by the self-ceiling.
SemanticLanguageCenters centers(double calibration = 1.0)
{
    // The calibration applies to pairs of different languages. A similarity of 0.7 under a
    // calibration of 0.8 becomes 0.7 / 0.8 = 0.875, while a pair of equal languages keeps the
    // plain value.
    SemanticLanguageCenters c;
    c.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    c.dimensions = WIDTH;
    // The count of 8 here is one centre per language, whereas WIDTH is the length of each centre.
    // The two numbers are equal by coincidence and must be changed separately.
    c.query_centers.assign(8, AlignmentVector(WIDTH, 0.0));
    c.passage_centers.assign(8, AlignmentVector(WIDTH, 0.0));
    c.pair_calibrations.assign(8, std::vector<double>(8, calibration));
    // Resets the diagonal after the fill above, so the order of these two steps matters.
    for (int i = 0; i < 8; ++i)
        c.pair_calibrations[size_t(i)][size_t(i)] = 1.0;
    return c;
}

// Gives a query-side vector in double precision. Its similarity with a vector from unit() is
// simply the value that vector holds at this index.
AlignmentVector axis(int index)
{
    AlignmentVector v(WIDTH, 0.0);
    v[size_t(index)] = 1.0;
    return v;
}

// A unit vector with the given leading values, filled up on the rest axis.
EmbeddingVector unit(std::vector<double> leading)
{
    // At most six leading values fit: a seventh would be overwritten by the rest value, and more
    // than eight would run past the vector. Example: {0.8} gets sqrt(1 - 0.64) = 0.6 on the rest
    // axis.
    EmbeddingVector v(WIDTH, 0.0f);
    double norm = 0.0;
    for (size_t i = 0; i < leading.size(); ++i) {
        v[i] = float(leading[i]);
        norm += leading[i] * leading[i];
    }
    // The clamp keeps rounding from handing sqrt a negative number when the leading values already
    // have length 1, as {0.8, 0.6} does. Leading values longer than 1 are not scaled down.
    v[REST_AXIS] = float(std::sqrt(std::max(0.0, 1.0 - norm)));
    return v;
}

EmbeddingVector neutral()
{
    EmbeddingVector v(WIDTH, 0.0f);
    v[NEUTRAL_AXIS] = 1.0f;
    return v;
}

// The same vector in query and passage mode.
ScriptedSemanticWorker::EmbedFunction table(std::map<QString, EmbeddingVector> vectors)
{
    // The map is captured by value, because the returned function outlives the parameter and is
    // called later by the worker.
    return [vectors](const QStringList& texts, bool) {
        std::vector<EmbeddingVector> out;
        for (const QString& t : texts) {
            const auto it = vectors.find(t);
            // Keeps one vector per text and in the order of the texts, since replies are matched
            // to their texts by position.
            out.push_back(it != vectors.end() ? it->second : neutral());
        }
        return out;
    };
}

QStringList embedded(const ScriptedSemanticWorker& worker, bool query)
{
    // Joins the texts of the calls made in one mode, in call order. Boundaries between calls are
    // lost, so tests that care about them look at worker.calls directly.
    QStringList out;
    for (const auto& call : worker.calls) {
        if (call.query == query)
            out += call.texts;
    }
    return out;
}

PhraseCheckSentence sentence(qint64 row, double score, const QString& language, const QString& text)
{
    return {row, score, language, text};
}

} // namespace

// Lets an optional row number be a test-data column, which Qt Test stores through the metatype
// system. The macro has to stand at global scope, ahead of its first use in the class.
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestSemanticPhraseAnchors : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void atomic_phrases_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<QStringList>("phrases");
        // "in" and "2020" are missing as single phrases but still appear in "rise in" and "in
        // 2020". Expected lists are ordered: single words first, then pairs.
        QTest::newRow("stop words and numbers only in pairs")
            << "Sea-level rise in 2020" << "en" << 64
            << QStringList{"Sea", "level", "rise", "Sea level", "level rise", "rise in", "in 2020"};
        // Five characters give 4 phrases of width 2, 3 of width 3 and 2 of width 4. The whole run
        // of five is not a phrase.
        QTest::newRow("CJK widths 2, 3 and 4")
            << "海平面上升" << "zh" << 64
            << QStringList{"海平", "平面", "面上", "上升", "海平面", "平面上", "面上升", "海平面上", "平面上升"};
        // Of a maximum of 3, two places go to single words and the third stays empty, since the
        // commas leave no pair to fill it. Thinning six words to two keeps the first and the last.
        QTest::newRow("commas keep words apart, budget 2 of 3")
            << "alpha, beta, gamma, delta, epsilon, zeta" << "en" << 3 << QStringList{"alpha", "zeta"};
        QTest::newRow("dashes with blanks join, two dashes do not")
            << "storm — surge -- wall" << "en" << 64 << QStringList{"storm", "surge", "wall", "storm surge"};
        // Repeats are compared with case, so "Dam" and "dam" both stay and just the third word is
        // dropped.
        QTest::newRow("repeats dropped") << "Dam dam Dam" << "en" << 64 << QStringList{"Dam", "dam", "Dam dam", "dam Dam"};
        QTest::newRow("CJK runs only, in a Latin-tagged text")
            << "the 海堤 and 防波堤" << "en" << 64 << QStringList{"海堤", "防波", "波堤", "防波堤"};
        // With one place for three words the middle one is taken, unlike larger budgets, which
        // keep both ends.
        QTest::newRow("maximum clamped up to 1") << "coastal flood defence" << "en" << 0 << QStringList{"flood"};
        QTest::newRow("soft hyphen removed") << "sea\u00ADwall" << "en" << 64 << QStringList{"seawall"};
        QTest::newRow("blank") << "   " << "en" << 64 << QStringList{};
    }
    void atomic_phrases()
    {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QFETCH(int, maximum);
        QFETCH(QStringList, phrases);
        QCOMPARE(_atomic_passage_phrases(text, language, maximum), phrases);
    }

    void atomic_phrases_are_thinned_evenly()
    {
        QString text;
        // The comma after each word prevents pairs, and the zero-padded numbers make the first and
        // last survivors easy to name.
        for (int i = 0; i < 300; ++i)
            text += QStringLiteral("w%1 , ").arg(i, 3, 10, QLatin1Char('0'));
        const QStringList phrases = _atomic_passage_phrases(text, "en", 500);
        QCOMPARE(phrases.size(), 64); // 128 clamped, half of them for unigrams, no bigrams
        QCOMPARE(phrases.front(), QStringLiteral("w000"));
        QCOMPARE(phrases.back(), QStringLiteral("w299"));
    }

    void atomic_anchors_switched_off_without_a_model_call_data()
    {
        QTest::addColumn<bool>("minimum");
        QTest::addColumn<bool>("primary");
        QTest::addColumn<double>("ceiling");
        QTest::addColumn<QString>("passage_language");
        // Each row spoils one condition and leaves the others usable, so a failing row points at
        // the check that was lost.
        QTest::newRow("no minimum") << false << true << 1.0 << "de";
        QTest::newRow("no primary vector") << true << false << 1.0 << "de";
        QTest::newRow("ceiling 0.05") << true << true << 0.05 << "de";
        QTest::newRow("ceiling NaN") << true << true << double(NAN) << "de";
        // The tag differs from "en" in case and region, so it has to be normalised before the
        // comparison, or these sentences would count as foreign.
        QTest::newRow("all sentences in the query language") << true << true << 1.0 << "EN_us";
    }
    void atomic_anchors_switched_off_without_a_model_call()
    {
        QFETCH(bool, minimum);
        QFETCH(bool, primary);
        QFETCH(double, ceiling);
        QFETCH(QString, passage_language);
        ScriptedSemanticWorker worker(table({}));
        const auto anchors = _cross_language_atomic_anchor_rows(
            {sentence(1, 0.9, passage_language, "Deiche schützen"), sentence(2, 0.8, passage_language, "Deich")},
            "dike", worker, centers(), "en", primary ? std::vector<AlignmentVector>{axis(0)} : std::vector<AlignmentVector>{}, ceiling,
            minimum ? std::optional(0.75) : std::nullopt, {});
        QVERIFY(anchors.empty());
        // An empty result alone would not prove the early exit, because the empty table makes
        // every phrase neutral and no anchor could arise anyway.
        QCOMPARE(worker.embed_calls.load(), 0);
    }

    // Seven cross-language sentences all hold a matching phrase; only the six best are examined.
    void atomic_anchors_examine_the_six_best_sentences()
    {
        std::map<QString, EmbeddingVector> vectors;
        std::vector<PhraseCheckSentence> sentences;
        // Scores fall from 0.85 for row 1 to 0.55 for row 7, and the words run from "deichb" to
        // "deichh". Row 7 would match as well as the rest, so its absence can come only from the
        // limit of six.
        for (int i = 1; i <= 7; ++i) {
            const QString word = QStringLiteral("deich%1").arg(QChar(u'a' + i));
            vectors[word] = unit({0.8});
            sentences.push_back(sentence(i, 0.9 - 0.05 * i, "de", word));
        }
        // Better than all, but in the query language: skipped, and it takes no place.
        sentences.push_back(sentence(0, 0.99, "en", "dikes"));
        vectors["dikes"] = unit({0.9});
        // Below the floor until the calibration lifts it.
        vectors["deichc"] = unit({0.7});
        // A repeated key is examined once.
        sentences.push_back(sentences[0]);
        // If the repeated first sentence took a second place, the six would be used up by rows 1,
        // 1, 2, 3, 4 and 5, and "deichg" of row 6 would be missing below.
        ScriptedSemanticWorker worker(table(vectors));

        const auto anchors = _cross_language_atomic_anchor_rows(sentences, "dike", worker, centers(0.8), "en",
                                                                {axis(0)}, 1.0, 0.79, {});
        // 0.8 / (1.0 × 0.8) = 1.0 reaches the floor; 0.7 / 0.8 = 0.875 does too; row 7 is never embedded.
        const std::set<SentenceKey> expected{{1, "deichb"}, {2, "deichc"}, {3, "deichd"},
                                             {4, "deiche"}, {5, "deichf"}, {6, "deichg"}};
        QCOMPARE(anchors, expected);
        QCOMPARE(embedded(worker, false),
                 (QStringList{"deichb", "deichc", "deichd", "deiche", "deichf", "deichg"}));

        // A fresh worker runs the same sentences with a calibration of 1, where 0.8 still passes
        // the floor of 0.75.
        ScriptedSemanticWorker strict(table(vectors));
        const auto fewer = _cross_language_atomic_anchor_rows(sentences, "dike", strict, centers(), "en", {axis(0)},
                                                              1.0, 0.75, {});
        QCOMPARE(fewer.size(), size_t(5)); // 0.7 misses 0.75 without the calibration's lift
        QVERIFY(!fewer.contains({2, "deichc"}));
    }

    // "Klimawandel" splits into Klima | wandel; a sentence is an anchor only when its phrases carry
    // both parts besides the whole.
    void compound_query_needs_both_parts()
    {
        // The whole query lies on axis 0. With Klima a phrase scores 0.8 and 0.6 times its first
        // two values: 0.64 + 0.12 = 0.76 for "climate change". With wandel the third value counts
        // instead, so "climate shift" gets 0.64 - 0.14 = 0.5. The shared word "climate" reaches
        // 0.64 on wandel, which does not rescue the second sentence.
        std::map<QString, EmbeddingVector> vectors{
            {"Klimawandel", unit({1.0})},
            {"Klima", unit({0.8, 0.6})},
            {"wandel", unit({0.8, 0.0, 0.6})},
            // 0.8 overall, 0.76 on both parts.
            {"climate change", unit({0.8, 0.2, 0.2})},
            // 0.8 overall, 0.76 on Klima, 0.5 on wandel.
            {"climate shift", unit({0.8, 0.2, -0.7 / 3.0})},
            {"climate", unit({0.8, 0.2})},
        };
        ScriptedSemanticWorker worker(table(vectors));
        // Token ends are character positions in the query: "Klima" covers the first 5 letters and
        // "wandel" ends at 11, the full length. The compound is cut at this inner boundary.
        worker.token_ends = {5, 11};
        const std::vector<PhraseCheckSentence> sentences{
            sentence(1, 0.7, "en", "climate change"),
            sentence(2, 0.69, "en", "climate shift"),
        };
        const auto anchors = _cross_language_atomic_anchor_rows(sentences, "Klimawandel", worker, centers(), "de",
                                                                {axis(0)}, 1.0, 0.75, {});
        QCOMPARE(anchors, (std::set<SentenceKey>{{1, "climate change"}}));
        // The parts are calibrated in passage mode in one call of their own, before the phrases.
        QCOMPARE(worker.calls.size(), size_t(3));
        QCOMPARE(worker.calls[1].texts, (QStringList{"Klima", "wandel"}));
        QVERIFY(!worker.calls[1].query);
    }

    void compound_part_with_a_useless_ceiling_fails_closed()
    {
        // The passage-mode embedding of "wandel" is orthogonal to its query-mode vector.
        ScriptedSemanticWorker worker([](const QStringList& texts, bool query) {
            // The self-ceiling of a part compares its query and passage vectors. For "wandel" they
            // share no axis, so the ceiling is 0 and dividing by it would be meaningless. "climate
            // change" scores 0.72 + 0.12 = 0.84 on both parts, so a poor phrase is not what
            // rejects the sentence.
            std::map<QString, EmbeddingVector> vectors{{"Klimawandel", unit({1.0})},
                                                       {"Klima", unit({0.8, 0.6})},
                                                       {"wandel", query ? unit({0.8, 0.0, 0.6}) : unit({0, 0, 0, 1})},
                                                       {"climate change", unit({0.9, 0.2, 0.2})}};
            std::vector<EmbeddingVector> out;
            for (const QString& t : texts)
                out.push_back(vectors.count(t) ? vectors[t] : unit({}));
            return out;
        });
        worker.token_ends = {5, 11};
        QVERIFY(_cross_language_atomic_anchor_rows({sentence(1, 0.7, "en", "climate change")}, "Klimawandel", worker,
                                                   centers(), "de", {axis(0)}, 1.0, 0.75, {})
                    .empty());
        // Two calls are the split and the part calibration; the search gives up right after them.
        QCOMPARE(worker.calls.size(), size_t(2)); // no phrase was embedded
    }

    void failures_give_no_anchor_but_cancellation_propagates_data()
    {
        QTest::addColumn<QString>("failing_text");
        QTest::addColumn<bool>("query_mode");
        QTest::addColumn<bool>("worker_cancelled");
        QTest::addColumn<bool>("cancel_answer");
        QTest::addColumn<QString>("outcome");
        // The empty failing text means that no call fails, which proves that the setup shared by
        // the other rows does yield an anchor.
        QTest::newRow("no failure") << "" << false << false << false << "anchor";
        QTest::newRow("worker cancelled in the phrase embedding") << "climate" << false << true << false << "cancelled";
        QTest::newRow("worker cancelled in the compound-part embedding")
            << "Klima" << false << true << false << "cancelled";
        // Splitting swallows every failure; the client stays cancelled, so the next call stops the search.
        QTest::newRow("worker cancelled while splitting the compound")
            << "Klimawandel" << true << true << false << "cancelled";
        QTest::newRow("worker error in the phrase embedding") << "climate" << false << false << false << "none";
        QTest::newRow("worker error in the compound-part embedding") << "Klima" << false << false << false << "none";
        QTest::newRow("cancel callable") << "" << false << false << true << "cancelled";
    }
    void failures_give_no_anchor_but_cancellation_propagates()
    {
        QFETCH(QString, failing_text);
        QFETCH(bool, query_mode);
        QFETCH(bool, worker_cancelled);
        QFETCH(bool, cancel_answer);
        QFETCH(QString, outcome);
        // "climate" scores 0.9 on the whole query and 0.8 × 0.9 = 0.72 on each part. The sentence
        // is still expected as an anchor, so a part may score below the 0.75 asked of the whole.
        const auto vectors = table({{"Klimawandel", unit({1.0})},
                                    {"Klima", unit({0.8, 0.6})},
                                    {"wandel", unit({0.8, 0.0, 0.6})},
                                    {"climate", unit({0.9})}});
        bool cancelled = false;
        ScriptedSemanticWorker worker([&](const QStringList& texts, bool query) {
            // The mode tells apart calls that hold the same text, and contains() compares whole
            // entries, so "Klima" does not match "Klimawandel". Once cancelled is set, each later
            // call fails too, as with a client that stays cancelled; a plain error strikes just
            // the matching call.
            if (cancelled || (query == query_mode && !failing_text.isEmpty() && texts.contains(failing_text))) {
                if (worker_cancelled) {
                    cancelled = true;
                    throw SemanticWorkerCancelled();
                }
                throw SemanticWorkerError("The semantic worker stopped.");
            }
            return vectors(texts, query);
        });
        worker.token_ends = {5, 11};
        // Wrapped in a lambda so that the same search can either be expected to throw or have its
        // result compared.
        auto run = [&] {
            return _cross_language_atomic_anchor_rows({sentence(1, 0.7, "en", "climate")}, "Klimawandel", worker,
                                                      centers(), "de", {axis(0)}, 1.0, 0.75,
                                                      [&] { return cancel_answer; });
        };
        if (outcome == u"cancelled") {
            QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled, run());
        } else {
            const std::set<SentenceKey> anchor{{1, "climate"}};
            QCOMPARE(run(), outcome == u"anchor" ? anchor : std::set<SentenceKey>{});
        }
    }

    void phrase_priority_data()
    {
        QTest::addColumn<QList<double>>("aggregates");
        QTest::addColumn<int>("components");
        QTest::addColumn<std::optional<qint64>>("chosen");
        // A lead of 0.04 is enough and the next row's 0.03 is not. "best 0.74" leads by 0.24 and
        // still loses, so the winner must also reach a level of its own.
        QTest::newRow("0.80 against 0.76") << QList<double>{0.80, 0.76} << 2 << std::optional<qint64>(1);
        QTest::newRow("0.80 against 0.77") << QList<double>{0.80, 0.77} << 2 << std::optional<qint64>();
        QTest::newRow("best 0.74") << QList<double>{0.74, 0.50} << 2 << std::optional<qint64>();
        // Row 2 wins although its sentence score is lower, 0.59 against 0.60: among near ties the
        // phrases decide, not the sentence order.
        QTest::newRow("the second sentence leads") << QList<double>{0.60, 0.90} << 2 << std::optional<qint64>(2);
        // With a single component the search stays off, however clear the lead of 0.90 over 0.50
        // is.
        QTest::newRow("one component view") << QList<double>{0.90, 0.50} << 1 << std::optional<qint64>();
    }
    // Sentence i holds one word per query vector, each at the sentence's aggregate.
    void phrase_priority()
    {
        QFETCH(QList<double>, aggregates);
        QFETCH(int, components);
        QFETCH(std::optional<qint64>, chosen);
        std::map<QString, EmbeddingVector> vectors;
        std::vector<PhraseCheckSentence> sentences;
        for (int s = 0; s < aggregates.size(); ++s) {
            QStringList words;
            for (int q = 0; q <= 2; ++q) {
                const QString word = QStringLiteral("s%1q%2word").arg(QChar(u'a' + s)).arg(q);
                // Word q has its value on axis q and zeros before it, so it answers one query
                // vector and scores 0 on the other two. No single word can therefore carry a
                // sentence.
                std::vector<double> leading(size_t(q + 1), 0.0);
                leading[size_t(q)] = aggregates[s];
                vectors[word] = unit(leading);
                words << word;
            }
            // The scores lie 0.01 apart, close enough for both sentences to be compared, and the
            // commas keep the words from forming pairs. Rows are numbered from 1.
            sentences.push_back(sentence(s + 1, 0.6 - 0.01 * s, "de", words.join(", ")));
        }
        ScriptedSemanticWorker worker(table(vectors));
        std::vector<AlignmentVector> component_queries;
        // Starts at 1 because axis 0 is the primary query vector.
        for (int c = 1; c <= components; ++c)
            component_queries.push_back(axis(c));
        const auto priority = _cross_language_discriminative_phrase_priority(
            sentences, worker, centers(), "en", {axis(0)}, 1.0, component_queries,
            std::vector<double>(size_t(components), 1.0), {});
        if (chosen) {
            QCOMPARE(priority.size(), size_t(1));
            QCOMPARE(priority.begin()->first, *chosen);
        } else {
            QVERIFY(priority.empty());
        }
        // The phrases of both sentences travel in one call, and with fewer than two components
        // none is made.
        QCOMPARE(worker.embed_calls.load(), components >= 2 ? 1 : 0);
    }

    void phrase_priority_compares_near_ties_row_by_row()
    {
        // Neutral vectors are enough here, as the result is discarded and just the recorded order
        // of phrases is checked.
        ScriptedSemanticWorker worker(table({}));
        const std::vector<PhraseCheckSentence> sentences{
            sentence(1, 0.60, "de", "Deiche halten"), sentence(1, 0.59, "de", "Dämme brechen"),
            sentence(2, 0.58, "de", "Flutmauer steht"), sentence(3, 0.56, "de", "Küste"),
            sentence(4, 0.61, "en", "same language"), sentence(5, double(NAN), "de", "no score"),
        };
        (void)_cross_language_discriminative_phrase_priority(sentences, worker, centers(), "en", {axis(0)}, 1.0,
                                                             {axis(1), axis(2)}, {1.0, 1.0}, {});
        // Rows take turns: the best sentence of row 1, then that of row 2, and only then the
        // second sentence of row 1, although its 0.59 beats row 2's 0.58. Row 3 at 0.56 is too far
        // behind the best, and the sentence in the query language and the one without a valid
        // score are left out.
        QCOMPARE(embedded(worker, false),
                 (QStringList{"Deiche", "halten", "Deiche halten", "Flutmauer", "steht", "Flutmauer steht", "Dämme", "brechen",
                              "Dämme brechen"}));
    }

    void phrase_priority_switched_off_data()
    {
        QTest::addColumn<int>("primaries");
        QTest::addColumn<double>("primary_ceiling");
        QTest::addColumn<QList<double>>("component_ceilings");
        // The search wants exactly one primary vector, and one finite, sufficiently large ceiling
        // for each component. Every row here breaks one of these demands.
        QTest::newRow("two primary vectors") << 2 << 1.0 << QList<double>{1.0, 1.0};
        QTest::newRow("primary ceiling 0.05") << 1 << 0.05 << QList<double>{1.0, 1.0};
        QTest::newRow("a component ceiling 0.05") << 1 << 1.0 << QList<double>{1.0, 0.05};
        QTest::newRow("a ceiling missing") << 1 << 1.0 << QList<double>{1.0};
        QTest::newRow("a ceiling infinite") << 1 << 1.0 << QList<double>{1.0, double(INFINITY)};
    }
    void phrase_priority_switched_off()
    {
        QFETCH(int, primaries);
        QFETCH(double, primary_ceiling);
        QFETCH(QList<double>, component_ceilings);
        ScriptedSemanticWorker worker(table({}));
        // Both sentences have the same score, so the tie that normally starts the comparison is
        // present and the bad input alone keeps the worker idle.
        const auto priority = _cross_language_discriminative_phrase_priority(
            {sentence(1, 0.6, "de", "Deiche"), sentence(2, 0.6, "de", "Dämme")}, worker, centers(), "en",
            std::vector<AlignmentVector>(size_t(primaries), axis(0)), primary_ceiling, {axis(1), axis(2)},
            std::vector<double>(component_ceilings.begin(), component_ceilings.end()), {});
        QVERIFY(priority.empty());
        QCOMPARE(worker.embed_calls.load(), 0);
    }

    void phrase_priority_failures()
    {
        const std::vector<PhraseCheckSentence> sentences{sentence(1, 0.6, "de", "Deiche"),
                                                         sentence(2, 0.6, "de", "Dämme")};
        // Takes the worker by reference so that its call count can be read afterwards. An empty
        // callback means that nobody asks to cancel.
        auto run = [&](ScriptedSemanticWorker& worker, const CancelCallback& cancel) {
            return _cross_language_discriminative_phrase_priority(sentences, worker, centers(), "en", {axis(0)}, 1.0,
                                                                  {axis(1), axis(2)}, {1.0, 1.0}, cancel);
        };
        // The worker's own cancellation must surface as the search's cancellation and not be
        // swallowed like the plain error below.
        ScriptedSemanticWorker cancelled([](const QStringList&, bool) -> std::vector<EmbeddingVector> {
            throw SemanticWorkerCancelled();
        });
        QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled, run(cancelled, {}));

        ScriptedSemanticWorker broken([](const QStringList&, bool) -> std::vector<EmbeddingVector> {
            throw SemanticWorkerError("The semantic worker stopped.");
        });
        QVERIFY(run(broken, {}).empty());

        // One vector comes back for two phrases. Pairing them by position would read past the
        // reply, so the result has to be empty.
        ScriptedSemanticWorker short_reply([](const QStringList&, bool) { return std::vector<EmbeddingVector>{unit({1.0})}; });
        QVERIFY(run(short_reply, {}).empty());

        // Asked before and after the embedding: a cancel that arrives during the call still stops.
        int asked = 0;
        // The callback says no the first time and yes the second. The single recorded call proves
        // that the second question came after the embedding.
        ScriptedSemanticWorker fine(table({}));
        QVERIFY_THROWS_EXCEPTION(SemanticSearchCancelled, run(fine, [&] { return ++asked == 2; }));
        QCOMPARE(fine.embed_calls.load(), 1);
    }
};

// Runs the slots under a QCoreApplication, with no display needed. The include after it is
// required because the class with Q_OBJECT is defined in a .cpp file, so its generated code must
// be compiled in here.
QTEST_GUILESS_MAIN(TestSemanticPhraseAnchors)
#include "test_semantic_phrase_anchors.moc"
