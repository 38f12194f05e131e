/*
 * Checks where productive_compound_splits cuts a single word in two, using a scripted worker in
 * place of a real embedding model. The script fixes the cosine of each part with the whole word
 * and the places where tokens end, so both the candidate cuts and their scores are known
 * beforehand. Besides the returned splits, the slots look at the worker's call counts and recorded
 * texts, which show which cuts were dropped before any embedding was asked for. Language centres
 * are zero, so centring does not alter the scripted cosines.
 */
#include "core/semantic_compound.h"
#include "core/semantic_language_alignment.h"

#include "support/scripted_semantic_worker.h"

#include <QTest>

#include <atomic>
#include <cmath>
#include <map>

using namespace velmoran;
using velmoran::test::ScriptedSemanticWorker;

namespace {

// Three axes are enough: e0 for the whole query, e1 for what a listed part lacks of it, and e2 for
// unrelated text.
constexpr int WIDTH = 3;

// Zero centres: the aligned vectors are the unit embeddings themselves.
SemanticLanguageCenters zero_centers()
{
    SemanticLanguageCenters c;
    c.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    c.dimensions = WIDTH;
    // The length of these vectors must agree with dimensions and with the vectors the worker
    // returns.
    c.query_centers.assign(8, AlignmentVector(WIDTH, 0.0));
    c.passage_centers.assign(8, AlignmentVector(WIDTH, 0.0));
    return c;
}

// The whole query is e0; each listed part sits at the given cosine with it; anything else is e2.
ScriptedSemanticWorker::EmbedFunction similarities(QString query, std::map<QString, double> parts)
{
    // Captures by value, because the function is kept by the worker after the arguments here are
    // gone.
    return [query, parts](const QStringList& texts, bool) {
        std::vector<EmbeddingVector> out;
        for (const QString& t : texts) {
            if (t == query) {
                out.push_back({1.0f, 0.0f, 0.0f});
            } else if (const auto it = parts.find(t); it != parts.end()) {
                const double c = it->second;
                // The second component brings the vector to length one: a cosine of 0.8 gives
                // {0.8, 0.6, 0}.
                out.push_back({float(c), float(std::sqrt(1 - c * c)), 0.0f});
            } else {
                // Unlisted text is orthogonal to the query and scores 0, so a cut the test did not
                // plan for cannot pass by accident.
                out.push_back({0.0f, 0.0f, 1.0f});
            }
        }
        return out;
    };
}

// Writes each split as "left|right" in the order returned, so one comparison checks both the cuts
// and their ranking.
QStringList cuts(const std::vector<CompoundSplit>& splits)
{
    QStringList out;
    for (const auto& s : splits)
        out.append(s.parts.first + u'|' + s.parts.second);
    return out;
}

// Joins the texts of all embedding calls in the order they were sent, whether they came in one
// batch or several.
QStringList embedded(const ScriptedSemanticWorker& worker)
{
    QStringList out;
    for (const auto& call : worker.calls)
        out += call.texts;
    return out;
}

} // namespace

class TestSemanticCompound : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every row breaks one condition for splitting: the shape of the query, its language, or the
    // range of the threshold or window.
    void no_split_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("language");
        QTest::addColumn<double>("threshold");
        QTest::addColumn<double>("window");
        QTest::newRow("space") << "Klima wandel" << "de" << 0.6 << 0.03;
        QTest::newRow("hyphen") << "Klima-wandel" << "de" << 0.6 << 0.03;
        QTest::newRow("apostrophe") << "l'environnement" << "fr" << 0.6 << 0.03;
        QTest::newRow("one character") << "K" << "de" << 0.6 << 0.03;
        QTest::newRow("language outside the eight") << "Klimawandel" << "pt" << 0.6 << 0.03;
        QTest::newRow("no language") << "Klimawandel" << "" << 0.6 << 0.03;
        QTest::newRow("threshold 1.5") << "Klimawandel" << "de" << 1.5 << 0.03;
        // NaN is a case of its own because it compares false with everything, so a test for "too
        // small" or "too large" alone would let it through.
        QTest::newRow("threshold NaN") << "Klimawandel" << "de" << double(NAN) << 0.03;
        QTest::newRow("negative window") << "Klimawandel" << "de" << 0.6 << -0.01;
    }
    void no_split()
    {
        QFETCH(QString, query);
        QFETCH(QString, language);
        QFETCH(double, threshold);
        QFETCH(double, window);
        // Both parts score 0.9, well above the threshold of 0.6, so an empty result must come from
        // the checks on the input.
        ScriptedSemanticWorker worker(similarities("Klimawandel", {{"Klima", 0.9}, {"wandel", 0.9}}));
        worker.token_ends = {5, 11};
        QVERIFY(productive_compound_splits(query, language, worker, zero_centers(), threshold, window).empty());
        // The refusal has to come before the model is asked, which costs far more than the checks.
        QCOMPARE(worker.embed_calls.load(), 0);
    }

    void german_compound()
    {
        ScriptedSemanticWorker worker(similarities("Klimawandel", {{"Klima", 0.8}, {"wandel", 0.7}}));
        worker.token_ends = {5, 11};
        // The blanks are trimmed and "de_DE" is taken as "de". The boundary of 5 counts characters
        // of the trimmed word.
        const auto splits = productive_compound_splits(" Klimawandel ", "de_DE", worker, zero_centers());
        QCOMPARE(cuts(splits), QStringList{"Klima|wandel"});
        QCOMPARE(splits[0].boundary, 5);
        // The score is that of the weaker part, min(0.8, 0.7) = 0.7, so a strong part cannot make
        // up for a weak one.
        QVERIFY(std::abs(splits[0].composition_score - 0.7) < 1e-6);
        QCOMPARE(embedded(worker), (QStringList{"Klimawandel", "Klima", "wandel"}));
        // The whole word is sent as a query, not as a passage.
        QVERIFY(worker.calls[0].query);
        QCOMPARE(splits[0].query_vector(), (std::vector<double>{1.0, 0.0, 0.0}));
        QVERIFY(std::abs(splits[0].part_vectors().second[0] - 0.7) < 1e-6);

        // The weaker part now gives 0.5, which is under the default threshold even though "Klima"
        // still scores 0.8.
        ScriptedSemanticWorker weak(similarities("Klimawandel", {{"Klima", 0.8}, {"wandel", 0.5}}));
        weak.token_ends = {5, 11};
        QVERIFY(productive_compound_splits("Klimawandel", "de", weak, zero_centers()).empty());
    }

    void derivational_endings_are_not_embedded()
    {
        // Tokens: commod|ific|ation, so the prefixes end before "ification" and before "ation".
        ScriptedSemanticWorker worker(similarities("commodification", {}));
        worker.token_ends = {6, 9, 10, 15};
        QVERIFY(productive_compound_splits("commodification", "en", worker, zero_centers()).empty());
        QCOMPARE(worker.embed_calls.load(), 0);
        // The tokenizer was consulted, so the cuts were considered and then dropped for their
        // endings, not overlooked.
        QCOMPARE(worker.truncate_calls.load(), 3);
    }

    void case_and_script_boundaries()
    {
        // iPhone: the only boundary leaves a one-letter left part.
        ScriptedSemanticWorker phone(similarities("iPhone", {{"i", 0.9}, {"Phone", 0.9}}));
        // A single token covers all six letters, so the only possible cut is the change of case
        // after "i".
        phone.token_ends = {6};
        QVERIFY(productive_compound_splits("iPhone", "en", phone, zero_centers()).empty());
        QCOMPARE(phone.embed_calls.load(), 0);

        // A case boundary counts once the tokenizer answers, and never without it.
        ScriptedSemanticWorker camel(similarities("climateChange", {{"climate", 0.9}, {"Change", 0.8}}));
        // The token again spans the whole word, all 13 letters, so this cut too comes from the
        // change of case.
        camel.token_ends = {13};
        QCOMPARE(cuts(productive_compound_splits("climateChange", "en", camel, zero_centers())),
                 QStringList{"climate|Change"});
        camel.has_tokenizer = false;
        QVERIFY(productive_compound_splits("climateChange", "en", camel, zero_centers()).empty());

        // 近代化: the cut before 化 is a derivation; one CJK character is a meaningful part.
        ScriptedSemanticWorker japanese(similarities("近代化", {{"近", 0.7}, {"代化", 0.7}, {"近代", 0.9}, {"化", 0.9}}));
        // Each character is a token, giving the cuts 近|代化 and 近代|化. The second would score higher,
        // 0.9 against 0.7, and is still left out.
        japanese.token_ends = {1, 2, 3};
        QCOMPARE(cuts(productive_compound_splits("近代化", "ja", japanese, zero_centers())), QStringList{"近|代化"});
        QVERIFY(!embedded(japanese).contains(QStringLiteral("化")));

        // Takes whole code points. Scripts without a family of their own, such as Greek, fall
        // under "other", and a digit counts as one in any script.
        QCOMPARE(_compound_script_family(U'か'), QStringLiteral("hiragana"));
        QCOMPARE(_compound_script_family(U'カ'), QStringLiteral("katakana"));
        // "KATAKANA-HIRAGANA PROLONGED SOUND MARK": the hiragana test comes first.
        QCOMPARE(_compound_script_family(U'ー'), QStringLiteral("hiragana"));
        QCOMPARE(_compound_script_family(U'代'), QStringLiteral("han"));
        QCOMPARE(_compound_script_family(U'ж'), QStringLiteral("cyrillic"));
        QCOMPARE(_compound_script_family(U'é'), QStringLiteral("latin"));
        QCOMPARE(_compound_script_family(U'٣'), QStringLiteral("digit"));
        QCOMPARE(_compound_script_family(U'α'), QStringLiteral("other"));
    }

    void ranking_within_the_window()
    {
        // Tokens ab|cd|ef|gh: three cuts scoring 0.71, 0.69 and 0.67.
        ScriptedSemanticWorker worker(similarities(
            "abcdefgh", {{"ab", 0.71}, {"cdefgh", 0.9}, {"abcd", 0.69}, {"efgh", 0.9}, {"abcdef", 0.67}, {"gh", 0.9}}));
        worker.token_ends = {2, 4, 6, 8};
        // Cuts are kept by their distance from the best one: 0.69 is 0.02 below 0.71 and stays,
        // 0.67 is 0.04 below and goes.
        const auto splits = productive_compound_splits("abcdefgh", "en", worker, zero_centers());
        QCOMPARE(cuts(splits), (QStringList{"ab|cdefgh", "abcd|efgh"}));
        // All three cuts are embedded, since the window can be applied only once every score is
        // known.
        QCOMPARE(embedded(worker), (QStringList{"abcdefgh", "ab", "cdefgh", "abcd", "efgh", "abcdef", "gh"}));

        // Both cuts score 0.7, and the one with the earlier boundary comes first.
        ScriptedSemanticWorker tied(
            similarities("abcdefgh", {{"ab", 0.7}, {"cdefgh", 0.7}, {"abcd", 0.7}, {"efgh", 0.7}}));
        tied.token_ends = {2, 4, 8};
        QCOMPARE(cuts(productive_compound_splits("abcdefgh", "en", tied, zero_centers())),
                 (QStringList{"ab|cdefgh", "abcd|efgh"}));
    }

    // A worker that throws, is cancelled or returns malformed vectors must lead to an empty
    // result, with no exception and no log message.
    void failing_workers_give_nothing()
    {
        // Static because a Qt message handler is a plain function pointer, so the lambda cannot
        // capture a local counter.
        static std::atomic<int> messages{0};
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) { ++messages; });
        const QList<std::pair<const char*, ScriptedSemanticWorker::EmbedFunction>> workers{
            {"error", [](const QStringList&, bool) -> std::vector<EmbeddingVector> {
                 throw SemanticWorkerError(QStringLiteral("The worker stopped."));
             }},
            {"cancelled", [](const QStringList&, bool) -> std::vector<EmbeddingVector> {
                 throw SemanticWorkerCancelled();
             }},
            {"short batch", [](const QStringList&, bool) { return std::vector<EmbeddingVector>{{1, 0, 0}}; }},
            {"wrong width", [](const QStringList& texts, bool) {
                 // The number of vectors is right, but each has two components where the centres
                 // have three.
                 return std::vector<EmbeddingVector>(size_t(texts.size()), EmbeddingVector{1, 0});
             }},
        };
        for (const auto& [name, embed] : workers) {
            ScriptedSemanticWorker worker(embed);
            worker.token_ends = {5, 11};
            QVERIFY2(productive_compound_splits("Klimawandel", "de", worker, zero_centers()).empty(), name);
            // Exactly one call: a failed batch is not tried again.
            QCOMPARE(worker.embed_calls.load(), 1);
        }
        // No token ends are scripted here, so the tokenizer offers no place to cut.
        ScriptedSemanticWorker no_tokens(similarities("Klimawandel", {}));
        QVERIFY(productive_compound_splits("Klimawandel", "de", no_tokens, zero_centers()).empty());
        SemanticLanguageCenters empty;
        ScriptedSemanticWorker fine(similarities("Klimawandel", {{"Klima", 0.9}, {"wandel", 0.9}}));
        fine.token_ends = {5, 11};
        // The worker is in order and would accept the cut; only the default-constructed centres
        // stand in the way.
        QVERIFY(productive_compound_splits("Klimawandel", "de", fine, empty).empty());
        // The former handler is put back before the last check, so that a failure there is
        // reported in the usual way.
        qInstallMessageHandler(previous);
        QCOMPARE(messages.load(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSemanticCompound)
#include "test_semantic_compound.moc"
