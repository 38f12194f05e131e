/*
 * Pins down how a query is split into folded words and numbers, how those are compared with a
 * passage, and which verdict follows. Table-driven slots draw rows from the slot of the same name
 * ending in _data, while the plain slots check list sizes, remembered answers and single word
 * relations. Folding feeds the components, the components feed the directness test, and the
 * component matcher is checked on its own with ready-made identities. The library remembers folds
 * across calls, so the tests measure changes in that store rather than absolute sizes. The last
 * test replays random input on several threads and compares it with results computed beforehand on
 * one.
 */
#include "core/semantic_directness.h"

#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace velmoran;

namespace {

// Random strings from pieces that stress the word rules: several scripts, combining marks, digits
// of other scripts, Roman numerals, long digit runs, dashes and sentence punctuation.
QString random_text(QRandomGenerator& rng)
{
    // The last piece is a lone high surrogate, which is not valid UTF-16 by itself; joined to
    // other pieces it checks that broken text is carried through without a failure. The bare
    // combining marks can likewise land at the start of a string, with no base letter before them.
    static const QStringList pieces{
        QStringLiteral("climate"), QStringLiteral("XIV"),  QStringLiteral("MIX"),  QStringLiteral(" "),
        QStringLiteral("."),       QStringLiteral("("),    QStringLiteral(")"),    QStringLiteral("-"),
        QStringLiteral("\u0301"),  QStringLiteral("\u0308"), QStringLiteral("ё"),  QStringLiteral("機械"),
        QStringLiteral("の"),      QStringLiteral("的"),   QStringLiteral("٣٤"),   QStringLiteral("１４"),
        QStringLiteral("00000000000000000000000000000000000000012"), QStringLiteral("İ"), QStringLiteral("ß"),
        QStringLiteral("COVID-19"), QStringLiteral("’s"),  QStringLiteral("\n"),   QStringLiteral("½"),
        QStringLiteral("ı"),       QStringLiteral("ł"),    QStringLiteral("、"),   QStringLiteral("・"),
        QStringLiteral("I"),       QStringLiteral("word"), QStringLiteral("words"), QString(QChar(0xD800))};
    QString out;
    // The upper bound is exclusive, so a string has 0 to 11 pieces and the empty string is among
    // the inputs.
    const int n = rng.bounded(0, 12);
    for (int i = 0; i < n; ++i)
        out += pieces[rng.bounded(pieces.size())];
    return out;
}

} // namespace

// Qt Test finds the slots through the meta-object and runs them in declaration order in one
// process, so whatever the library remembered in an earlier slot is still there in a later one. A
// test here must not assume a cold start.
class TestSemanticDirectness : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void components_data()
    {
        // Column names and types are a contract with the QFETCH lines of the slot below: a name or
        // type that differs stops the test at run time, not at compile time.
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("english stopwords") << "the climate of" << "en" << QStringList{"climate"};
        // With no language given, the stopwords of all the lists apply together, which is why der,
        // und and die go although nothing says the query is German.
        QTest::newRow("union without language") << "der Klimawandel und die Politik" << ""
                                                << QStringList{"klimawandel", "politik"};
        QTest::newRow("russian stopword only under ru") << "изменение и климат" << "ru"
                                                        << QStringList{"изменение", "климат"};
        // The particle is both a stopword and a cutting point: the text has no spaces, yet 的
        // splits it into a piece of four characters and one of two.
        QTest::newRow("zh particle") << "机器学习的应用" << "zh" << QStringList{"机器学习", "应用"};
        QTest::newRow("ja particle") << "機械学習の応用" << "ja" << QStringList{"機械学習", "応用"};
        QTest::newRow("cjk explicit segments") << "机器学习，医疗" << "" << QStringList{"机器学习", "医疗"};
        // The hyphen is dropped inside an identifier, so it stays one component, covid19. Written
        // with a space, as in the later "covid 19" rows, it gives two components, a word and a
        // number.
        QTest::newRow("cjk with identifier") << "COVID-19疫苗" << "zh" << QStringList{"covid19", "疫苗"};
        QTest::newRow("cjk whole") << "近代化" << "ja" << QStringList{"近代化"};
        // Numbers carry the prefix num: and their plain decimal value, so XIX, 19 and 019 all
        // become num:19 and can be compared as strings.
        QTest::newRow("roman with period") << "XIX. yüzyıl" << "tr" << QStringList{"num:19", "yuzyil"};
        QTest::newRow("roman in parentheses") << "stage (IV) cancer" << "en" << QStringList{"stage", "num:4", "cancer"};
        QTest::newRow("roman after a name") << "Louis XIV was" << "en" << QStringList{"louis", "num:14", "was"};
        QTest::newRow("capital I between words") << "vitamin I deficiency" << "en"
                                                 << QStringList{"vitamin", "num:1", "deficiency"};
        // MIX is also a well-formed Roman numeral, 1000 + 9 = 1009, and must still come out as a
        // word.
        QTest::newRow("MIX is a word") << "MIX tape" << "en" << QStringList{"mix", "tape"};
        QTest::newRow("lower-case roman") << "louis xiv was" << "en" << QStringList{"louis", "xiv", "was"};
        QTest::newRow("full-width and leading zeros") << "１４ agents 007" << "en" << QStringList{"num:14", "agents", "num:7"};
        // Both numbers have forty digits once the three leading zeros are gone, and they differ in
        // the last digit alone. No 64-bit integer holds them and a double would make them equal,
        // so the value has to stay a digit string.
        QTest::newRow("forty digits") << "0001234567890123456789012345678901234567890 1234567890123456789012345678901234567891"
                                      << "" << QStringList{"num:1234567890123456789012345678901234567890",
                                                           "num:1234567890123456789012345678901234567891"};
        QTest::newRow("arabic-indic digits") << "٣٤ cases" << "" << QStringList{"num:34", "cases"};
        QTest::newRow("one-letter words dropped, duplicates once") << "x climate y climate" << ""
                                                                   << QStringList{"climate"};
        QTest::newRow("empty") << "" << "en" << QStringList{};
    }
    void components()
    {
        QFETCH(QString, query);
        QFETCH(QString, language);
        QFETCH(QStringList, expected);
        // The list comparison includes order: components come out in query order, with a repeated
        // one kept at its first place.
        QCOMPARE(meaningful_query_components(query, language), expected);
    }

    // Admission asks about the same query in several languages one after the other: an answer
    // kept for one language must never answer another.
    void components_follow_the_language_of_each_question()
    {
        // The three German stopwords are ordinary words under English, so the same text must give
        // two components for one language and five for the other.
        const QString query = QStringLiteral("der Klimawandel und die Politik");
        const QStringList german{"klimawandel", "politik"};
        const QStringList english{"der", "klimawandel", "und", "die", "politik"};
        // The second round asks the same questions again once answers may have been kept, so an
        // answer stored without its language would show up here.
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(meaningful_query_components(query, "de"), german);
            QCOMPARE(meaningful_query_components(query, "en"), english);
            QCOMPARE(meaningful_query_components(query, ""), german);
            // The longer query is a different text with the same result, because the second
            // Politik adds no new component.
            QCOMPARE(meaningful_query_components(query + QStringLiteral(" Politik"), "en"), english);
        }
    }

    void fixed_lists()
    {
        // The six sizes below add up to 143; the union has 130 entries because a word shared by
        // several languages is counted once. Adding a stopword changes one size below, and this
        // number too unless another list already holds the word.
        QCOMPARE(_stopword_union_size(), 130);
        const QList<std::pair<QString, int>> sizes{{"en", 26}, {"tr", 28}, {"es", 21}, {"de", 25}, {"fr", 23}, {"ru", 20}};
        for (const auto& [code, size] : sizes)
            QCOMPARE(_stopwords(code).size(), size);
        // Chinese and Japanese have no list here, although their particles are still removed from
        // queries, as the component rows show; that must come from elsewhere than this lookup.
        QVERIFY(_stopwords("zh").isEmpty());
        QVERIFY(_stopwords("ja").isEmpty());
        const QStringList turkish = _derivational_suffixes("tr");
        // Compared as a set, so the order of the suffixes is left open. A set hides repeats, which
        // is why the size of 15 is checked separately.
        QCOMPARE(QSet<QString>(turkish.begin(), turkish.end()),
                 (QSet<QString>{"cilig", "cilik", "culuk", "lik", "luk", "mak", "mek", "sal", "sel", "ca", "ce", "ci",
                                "cu", "ma", "me"}));
        QCOMPARE(turkish.size(), 15);
        QVERIFY(_derivational_suffixes("zh").isEmpty());
    }

    void folding_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // Plain lower-casing turns this letter into i followed by a combining dot; the fold must
        // leave a bare i, or the word would not equal its unaccented spelling.
        QTest::newRow("dotted capital I") << "İstanbul" << "istanbul";
        QTest::newRow("sharp s") << "Straße" << "strasse";
        QTest::newRow("turkish marks") << "Ölçüm" << "olcum";
        // Marks are not stripped from every script. ё, й and が each decompose into a base letter
        // and a mark, so removing marks blindly would turn them into е, и and か, which are
        // different letters or sounds.
        QTest::newRow("cyrillic yo kept") << "ёлка" << "ёлка";
        QTest::newRow("cyrillic short i kept") << "Йод" << "йод";
        QTest::newRow("voiced kana kept") << "が" << "が";
        // ı and ł have no decomposition in Unicode, so stripping marks cannot reach them and they
        // need a mapping of their own.
        QTest::newRow("dotless i and l stroke") << "ılık Łódź" << "ilik lodz";
    }
    void folding()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(_fold(value), expected);
    }

    // Folds are remembered for words and query components only: passages folded whole (the CJK
    // sequence test of a two-component query) leave the memo as it was, however many there are.
    void fold_memo_holds_no_passages()
    {
        const QString word = QStringLiteral("Ölçümlerin");
        // Earlier slots have already filled the memo, so what counts is growth from this point.
        const std::size_t before = _fold_memo_entries();
        QCOMPARE(_fold(word), QStringLiteral("olcumlerin"));
        const std::size_t with_word = _fold_memo_entries();
        // At most one entry may be added, and none if the word was already remembered.
        QVERIFY(with_word <= before + 1);

        // Distinct passages of a few hundred characters, each holding both components.
        for (int i = 0; i < 300; ++i) {
            // The number makes each passage distinct. With one repeated passage, a memo that
            // wrongly kept passages would grow by a single entry and could slip under the limit
            // below.
            QString passage = QStringLiteral("第%1篇报告讨论了机器学习在医疗中的应用。").arg(i);
            while (passage.size() < 400)
                passage += QStringLiteral("研究人员比较了第%1组数据。").arg(i);
            passage += QStringLiteral("机器学习方法改善了医疗诊断。");
            // Two components separated by a space make the library test the order and distance of
            // both in the folded passage, which is the path that folds a whole text.
            assess_directness(QStringLiteral("机器学习 医疗"), passage, QStringLiteral("zh"), QStringLiteral("zh"));
            // The text is already in folded form, so it must come back unchanged; the direct call
            // also shows that a long value bypasses the memo whichever caller passes it.
            QCOMPARE(_fold(passage), passage);
        }
        // The two components (and the query) may be remembered; no passage is.
        QVERIFY2(_fold_memo_entries() <= with_word + 4, qPrintable(QString::number(_fold_memo_entries() - with_word)));
    }

    void explicit_and_open_set_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("is_explicit");
        QTest::addColumn<bool>("open_set");
        QTest::newRow("latin always explicit") << "climate" << "en" << true << false;
        QTest::newRow("two latin components") << "climate change" << "en" << true << true;
        // For Chinese, a split at a particle counts as explicit when the pieces are long enough:
        // 机器学习 and 应用 have four and two characters. The next row leaves the single character 学 on
        // one side and is no longer explicit.
        QTest::newRow("zh particle") << "机器学习的应用" << "zh" << true << true;
        QTest::newRow("zh short piece") << "学的应用" << "zh" << false << true;
        QTest::newRow("ja particle never explicit") << "機械学習の応用" << "ja" << false << true;
        QTest::newRow("ja segments") << "機械学習 応用" << "ja" << true << true;
        // A single unsplit Chinese piece needs calibration at four characters and, in the row
        // after, a Japanese one does not at three. Without a language the same four characters
        // count as one explicit component.
        QTest::newRow("four cjk characters") << "机器学习" << "zh" << false << true;
        QTest::newRow("three cjk characters") << "近代化" << "ja" << false << false;
        QTest::newRow("four characters without cjk language") << "机器学习" << "" << true << false;
    }
    void explicit_and_open_set()
    {
        QFETCH(QString, query);
        QFETCH(QString, language);
        QFETCH(bool, is_explicit);
        QFETCH(bool, open_set);
        QCOMPARE(query_components_are_explicit(query, language), is_explicit);
        QCOMPARE(query_needs_open_set_calibration(query, language), open_set);
    }

    void directness_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("passage");
        QTest::addColumn<QString>("query_language");
        QTest::addColumn<QString>("passage_language");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<bool>("enforced");
        QTest::addColumn<double>("score"); // negative: not checked

        // A query with fewer than two components gives nothing to compare, so it passes without
        // being enforced, even against an unrelated passage. The rows below reach the same result
        // through stopwords and through bare punctuation.
        QTest::newRow("single component") << "climate" << "Anything at all." << "en" << "en" << "single_component"
                                          << true << false << 0.0;
        QTest::newRow("stopwords leave one component") << "the climate of" << "weather" << "en" << "en"
                                                       << "single_component" << true << false << 0.0;
        QTest::newRow("cjk punctuation only") << "・。" << "passage" << "ja" << "ja" << "single_component" << true
                                              << false << 0.0;
        // A single Chinese component is different from a single Latin word: finding it is enforced
        // evidence with a score of 0.85. Not finding it, in the next row, still passes but defers
        // the decision instead of rejecting the passage.
        QTest::newRow("zh one component found") << "机器学习" << "本文讨论机器学习方法。" << "zh" << "zh"
                                                << "exact_phrase" << true << true << 0.85;
        QTest::newRow("zh one component missing") << "机器学习" << "本文讨论医疗。" << "zh" << "zh"
                                                  << "semantic_only_deferred" << true << false << 0.0;
        // Order does not matter for nearness, and the three words between change and climate are
        // within reach. The next row has seven words between them and fails.
        QTest::newRow("reversed near phrase") << "climate change" << "Change in the global climate" << "en" << "en"
                                              << "near_phrase" << true << true << 0.79;
        QTest::newRow("words too far apart") << "climate change"
                                             << "Climate is one of the many things that change" << "en" << "en"
                                             << "missing_query_component" << false << true << -1.0;
        QTest::newRow("across a full stop") << "climate change" << "The climate. Change came later." << "en"
                                            << "en" << "missing_query_component" << false << true << -1.0;
        // With three components present the passage passes however scattered they are, while two
        // scattered components, as in the rows above, are refused.
        QTest::newRow("three components far apart")
            << "climate change policy" << "Policy makers debate much; the climate is hot; some things change." << "en"
            << "en" << "component_complete" << true << true << -1.0;
        // The number 19 occurs on both sides, yet the scripts differ and no language is given, so
        // the result is deferred rather than rejected.
        QTest::newRow("latin against cyrillic") << "covid 19" << "Вирус 19 года" << "" << ""
                                                << "semantic_only_deferred" << true << false << -1.0;
        QTest::newRow("numbers match identically") << "phase 3 trial" << "a phase 2 trial was run" << "en" << "en"
                                                   << "missing_query_component" << false << true << -1.0;
        // The full stop after an ordinal does not end a sentence here, unlike the one in "climate.
        // Change". The suffixed form yüzyılda counts as near, not as an exact phrase.
        QTest::newRow("turkish ordinal") << "XIX. yüzyıl" << "19. yüzyılda" << "tr" << "tr" << "near_phrase" << true
                                         << true << -1.0;
        QTest::newRow("hyphenated exact phrase") << "heat shock protein" << "Heat-shock protein levels" << "en"
                                                 << "en" << "exact_phrase" << true << true << 0.9;
        // A single hyphen between words keeps the exact phrase; two dashes break it, but the words
        // are still close enough to pass as near.
        QTest::newRow("two dashes break the phrase")
            << "heat shock protein" << "Heat -- shock protein levels" << "en" << "en" << "near_phrase" << true << true
            << -1.0;
        QTest::newRow("apostrophe breaks proximity") << "children education" << "children's education" << "en"
                                                     << "en" << "missing_query_component" << false << true << -1.0;
        QTest::newRow("zh gap of four") << "机器学习的应用" << "机器学习在医疗中的应用" << "zh" << "zh"
                                        << "near_phrase" << true << true << -1.0;
        // In the raw text five characters, 在医疗中的, stand between the two components of the row
        // above and it passes; here there are seven, 在医疗领域中的, and it fails.
        QTest::newRow("zh gap of five") << "机器学习的应用" << "机器学习在医疗领域中的应用" << "zh" << "zh"
                                        << "missing_query_component" << false << true << -1.0;
        QTest::newRow("zh gap with full stop") << "机器学习的应用" << "机器学习。应用" << "zh" << "zh"
                                               << "missing_query_component" << false << true << -1.0;
    }
    void directness()
    {
        QFETCH(QString, query);
        QFETCH(QString, passage);
        QFETCH(QString, query_language);
        QFETCH(QString, passage_language);
        QFETCH(QString, reason);
        QFETCH(bool, passes);
        QFETCH(bool, enforced);
        QFETCH(double, score);
        const DirectnessEvidence e = assess_directness(query, passage, query_language, passage_language);
        QCOMPARE(e.reason, reason);
        QCOMPARE(e.passes, passes);
        QCOMPARE(e.enforced, enforced);
        // A negative score in a row skips this check. QCOMPARE compares doubles with a relative
        // tolerance, so an expected 0.0 is met only by exactly zero.
        if (score >= 0.0)
            QCOMPARE(e.score, score);
        QCOMPARE(has_sufficient_directness(query, passage, query_language, passage_language), passes);
        // An exact phrase implies a near one, so code that looks only at nearness does not miss
        // the stronger case.
        QVERIFY(!e.exact_phrase || e.near_phrase);
        // Token evidence belongs to enforced word comparisons only.
        const bool word_comparison = e.enforced && !_holds_cjk(query);
        // This equivalence holds for the rows above, where both languages are the same. A pair of
        // different languages carries token evidence without being enforced, as directness_details
        // shows, so such a row does not belong in this table.
        QCOMPARE(e.token_evidence.has_value(), word_comparison);
    }

    void directness_details()
    {
        const DirectnessEvidence apart = assess_directness("climate change", "The climate. Change came later.", "en", "en");
        // Coverage and verdict are separate: both words are found, but the sentence break between
        // them makes the passage fail.
        QVERIFY(apart.component_complete());
        QVERIFY(!apart.passes);

        const DirectnessEvidence cross = assess_directness("covid 19", "Die Welle von 19 Fällen", "en", "de");
        QCOMPARE(cross.reason, QStringLiteral("cross_language_deferred"));
        QVERIFY(cross.passes);
        QVERIFY(!cross.enforced);
        QCOMPARE(cross.numeric_matches, 1);
        // One of two components is matched, the number 19, hence 1 / 2 = 0.5. Across languages
        // numbers are counted and words are not.
        QCOMPARE(cross.coverage, 0.5);
        QCOMPARE(cross.matched_components, QStringList{"num:19"});
        QVERIFY(cross.token_evidence.has_value());
        QCOMPARE(cross.token_evidence->numeric, 1);
        QCOMPARE(cross.token_evidence->component_coverage, 0.5);
        QCOMPARE(cross.token_evidence->exact, 0);

        const DirectnessEvidence exact = assess_directness("heat shock protein", "Heat-shock protein levels", "en", "en");
        QVERIFY(exact.token_evidence.has_value());
        QCOMPARE(exact.token_evidence->exact, 3);
        // The counts are cumulative: an identical word also counts at the weaker inflection level,
        // so three exact words give 3 in both places and 3 morphological matches.
        QCOMPARE(exact.token_evidence->inflection, 3);
        QCOMPARE(exact.morphological_matches, 3);
        QVERIFY(exact.token_evidence->relationship);

        const DirectnessEvidence phase = assess_directness("phase 3 trial", "a phase 2 trial was run", "en", "en");
        QCOMPARE(phase.matched_components, (QStringList{"phase", "trial"}));
        QCOMPARE(phase.numeric_matches, 0);

        const DirectnessEvidence near = assess_directness("climate change", "Change in the global climate", "en", "en");
        QVERIFY(near.near_phrase);
        QVERIFY(!near.exact_phrase);
        QCOMPARE(near.morphological_matches, 2);
    }

    // Callers pass over passages on this answer, so it must agree with what the directness test
    // finds in any passage of that language, numbers and other scripts included.
    void words_that_can_match_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("passage_language");
        QTest::addColumn<bool>("can_match");
        QTest::newRow("one word") << "climate" << "en" << "" << false;
        QTest::newRow("stopwords leave one word") << "the climate of" << "en" << "en" << false;
        // The passages below do contain 2019, but a lone component is never compared, so the
        // answer is no.
        QTest::newRow("one number") << "2019" << "en" << "de" << false;
        QTest::newRow("punctuation only") << "・。" << "ja" << "" << false;
        QTest::newRow("two words") << "climate change" << "en" << "" << true;
        QTest::newRow("two words, same language") << "climate change" << "en" << "en" << true;
        QTest::newRow("two words, other language") << "climate change" << "en" << "de" << false;
        // The declared code is reduced to its base language regardless of case and region, so
        // DE_at is treated as de. An unrecognised code such as xx is no proof of a different
        // language, and the next row keeps the answer at yes.
        QTest::newRow("other language, declared loosely") << "climate change" << "en" << "DE_at" << false;
        QTest::newRow("unknown passage language") << "climate change" << "en" << "xx" << true;
        QTest::newRow("word and number, other language") << "covid 19" << "en" << "de" << true;
        QTest::newRow("one cjk component") << "机器学习" << "zh" << "zh" << true;
        QTest::newRow("cjk, other language") << "机器学习 方法" << "zh" << "en" << false;
        QTest::newRow("no query language") << "sea walls" << "" << "de" << true;
    }
    void words_that_can_match()
    {
        QFETCH(QString, query);
        QFETCH(QString, language);
        QFETCH(QString, passage_language);
        QFETCH(bool, can_match);
        QCOMPARE(directness_can_match_words(query, language, passage_language), can_match);
        // The set mixes languages, scripts, numbers, misspellings one edit away and an empty text,
        // so that a wrong no has several ways to be exposed.
        const QStringList passages{"Climate change 2019: covid 19 and machine learning, sea walls.",
                                   "Die Klimaänderung von 2019 und covid 19.",
                                   "本文讨论机器学习方法, 2019。",
                                   "climte chnage",
                                   "Sea walls hold.",
                                   ""};
        bool any_matched = false;
        for (const QString& passage : passages) {
            const DirectnessEvidence e = assess_directness(query, passage, language, passage_language);
            if (!can_match) {
                // A no is a promise about each passage, because a caller that trusts it never runs
                // the directness test. Not even a number or a near spelling may turn up.
                QVERIFY2(e.matched_components.isEmpty() && !e.enforced, qPrintable(passage));
                QVERIFY2(!e.token_evidence || (e.token_evidence->numeric == 0 && e.token_evidence->orthographic == 0),
                         qPrintable(passage));
            }
            any_matched = any_matched || !e.matched_components.isEmpty();
        }
        // A yes only says a match is possible, so one matching passage among the six is enough. A
        // new row with true needs a passage above that matches it.
        if (can_match)
            QVERIFY(any_matched);
    }

    void other_language_counts_numbers_only()
    {
        const DirectnessEvidence words =
            assess_directness("climate change", "Klima und Wandel, climate change", "en", "de");
        QCOMPARE(words.reason, QStringLiteral("cross_language_deferred"));
        QVERIFY(words.matched_components.isEmpty());
        QCOMPARE(words.coverage, 0.0);
        QVERIFY(words.token_evidence.has_value());
        QCOMPARE(words.token_evidence->numeric, 0);
        QCOMPARE(words.score, 0.0);

        const DirectnessEvidence number = assess_directness("change 2019", "Wandel 2019", "en", "de");
        QCOMPARE(number.matched_components, QStringList{"num:2019"});
        QCOMPARE(number.token_evidence->numeric, 1);
    }

    void component_match_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("surface");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("passage");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<double>("coverage");
        QTest::addColumn<QString>("matched");
        // The identity holds the folded parts joined by a plus sign, with numbers prefixed; the
        // surface is the query's own writing and is returned unchanged. The matched text is built
        // from the folded words of the passage.
        QTest::newRow("orthographic") << "color" << "color" << "term" << "the colour of" << "en" << "orthographic"
                                      << 1.0 << "colour";
        QTest::newRow("inflection") << "word" << "word" << "term" << "many words" << "en" << "inflection" << 1.0
                                    << "words";
        // Inflection rules belong to a language, and one extra letter s is not accepted as a
        // spelling variant either, so without a language nothing relates word to words.
        QTest::newRow("inflection needs a language") << "word" << "word" << "term" << "many words" << "" << "none"
                                                     << 0.0 << "";
        QTest::newRow("derivation") << "biology" << "biology" << "term" << "biological samples" << "en" << "derivation"
                                    << 1.0 << "biological";
        QTest::newRow("french plural") << "journal" << "journal" << "term" << "les journaux" << "fr" << "inflection"
                                       << 1.0 << "journaux";
        // One of two parts is found, so coverage is 0.5, but the kind stays none and no matched
        // text is reported until all parts are found.
        QTest::newRow("second word missing") << "climate+policy" << "climate policy" << "term" << "the climate here"
                                             << "en" << "none" << 0.5 << "";
        // policy is identical and climates is an inflection of climate, so the whole is rated by
        // the weaker of the two. The matched text joins the two passage words and leaves out the
        // "and" between them.
        QTest::newRow("weakest relation wins") << "climates+policy" << "climates policy" << "term"
                                               << "climate and policy" << "en" << "inflection" << 1.0
                                               << "climate policy";
        // Hyphen, space and direct joining all reduce to il6, so the three writings are one
        // identifier.
        QTest::newRow("identifier joined") << "il+num:6" << "IL-6" << "identifier" << "levels of IL6" << "en"
                                           << "identifier" << 1.0 << "il6";
        QTest::newRow("identifier spaced") << "il+num:6" << "IL-6" << "identifier" << "the il 6 levels" << "en"
                                           << "identifier" << 1.0 << "il6";
        // The reduced identifier must cover whole words: the end of "until" or "April" and a
        // following number are no writing of it.
        QTest::newRow("identifier across words") << "il+num:6" << "IL-6" << "identifier" << "until 6 weeks" << "en"
                                                 << "none" << 0.0 << "";
        QTest::newRow("identifier after a month") << "il+num:6" << "IL-6" << "identifier"
                                                  << "The trial ended on April 6" << "en" << "none" << 0.0 << "";
        QTest::newRow("identifier inside a longer one") << "il+num:6" << "IL-6" << "identifier"
                                                        << "the IL-6R antibody" << "en" << "none" << 0.0 << "";
        QTest::newRow("identifier at the passage edges") << "il+num:6" << "IL-6" << "identifier" << "IL 6" << "en"
                                                         << "identifier" << 1.0 << "il6";
        QTest::newRow("number") << "num:19" << "19" << "number" << "the XIX. century, or 019" << "en" << "number"
                                << 1.0 << "num:19";
        QTest::newRow("number missing") << "num:20" << "20" << "number" << "19 only" << "en" << "none" << 0.0 << "";
        QTest::newRow("empty passage") << "climate" << "climate" << "term" << "" << "en" << "none" << 0.0 << "";
    }
    void component_match()
    {
        QFETCH(QString, identity);
        QFETCH(QString, surface);
        QFETCH(QString, kind);
        QFETCH(QString, passage);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        QFETCH(double, coverage);
        QFETCH(QString, matched);
        const ComponentMatchEvidence e = assess_component_match(identity, surface, kind, passage, language);
        QCOMPARE(to_string(e.kind), expected);
        QCOMPARE(e.coverage, coverage);
        QCOMPARE(e.matched_surface, matched);
        QCOMPARE(e.surface, surface);
    }

    void word_relations()
    {
        // Affinity has three steps in these checks: 2 for identical, 1 for related by the rules of
        // the given language, 0 for unrelated. Two different numbers are unrelated even though
        // they differ by one character.
        QCOMPARE(_token_affinity("climate", "climate"), 2);
        QCOMPARE(_token_affinity("num:3", "num:2"), 0);
        QCOMPARE(_token_affinity("yuzyil", "yuzyilda", "tr"), 1);
        QVERIFY(_is_regular_inflection("arbeit", "arbeitsmarkt", "de"));
        // The French plural rule covers journal and journaux, but not travail and travaux, whose
        // singular ends differently.
        QVERIFY(!_is_regular_inflection("travaux", "travail", "fr"));
        QVERIFY(!_is_productive_derivation("globalization", "globalism", "en"));
        QVERIFY(!_is_productive_derivation("nation", "national", "en"));
        // Swapping two neighbouring letters counts as one edit. cat and cut differ by one letter
        // and are still refused, and a plural s is left to the inflection rules.
        QVERIFY(_is_single_edit_neighbor("form", "from"));
        QVERIFY(!_is_single_edit_neighbor("cat", "cut"));
        QVERIFY(!_is_single_edit_neighbor("word", "words"));
        // A base letter and its two combining marks form one unit, and x is the second.
        QCOMPARE(_graphemes(QStringLiteral("e\u0301\u0327x")).size(), 2);
        // One hyphen, even with spaces around it, still joins the phrase; a comma or a slash does
        // not.
        QVERIFY(_contains_exact_query_phrase("heat shock protein", "heat - shock protein"));
        QVERIFY(!_contains_exact_query_phrase("heat shock protein", "heat, shock protein"));
        QVERIFY(!_contains_exact_query_phrase("heat shock protein", "heat/shock protein"));
    }

    void random_text_never_raises_and_threads_agree()
    {
        // The fixed seed makes the sequence repeatable. The two calls that fill a pair may run in
        // either order, so a pair can be swapped under another compiler, which does no harm
        // because the expected results come from the same run.
        QRandomGenerator rng(48);
        std::vector<std::pair<QString, QString>> pairs;
        for (int i = 0; i < 20000; ++i)
            pairs.emplace_back(random_text(rng), random_text(rng));
        const QStringList languages{"", "en", "tr", "ja", "zh", "ru", "de", "pt_BR"};
        std::vector<QString> expected;
        expected.reserve(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            const QString& language = languages[qsizetype(i % size_t(languages.size()))];
            const auto& [a, b] = pairs[i];
            const DirectnessEvidence e = assess_directness(a, b, language, language);
            const ComponentMatchEvidence m = assess_component_match(a, a, "term", b, language);
            // Verdict, score, matches, kind, components and both flags go into one string, so a
            // single comparison covers them all. The worker threads must build it in exactly the
            // same way, including the order of a and b.
            expected.push_back(e.reason + u'|' + QString::number(e.score) + u'|' + e.matched_components.join(u',')
                               + u'|' + to_string(m.kind) + u'|'
                               + meaningful_query_components(a, language).join(u',') + u'|'
                               + QString::number(query_needs_open_set_calibration(a, language))
                               + QString::number(query_components_are_explicit(b, language)));
        }
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Eight starting points with a step of 3 overlap on purpose: threads 0, 3 and 6
                // all visit index 6, and threads 2 and 5 both visit index 5. From index 3 on, each
                // pair is handled by at least two threads.
                for (size_t i = size_t(t); i < pairs.size(); i += 3) {
                    const QString& language = languages[qsizetype(i % size_t(languages.size()))];
                    const auto& [a, b] = pairs[i];
                    const DirectnessEvidence e = assess_directness(a, b, language, language);
                    const ComponentMatchEvidence m = assess_component_match(a, a, "term", b, language);
                    const QString got = e.reason + u'|' + QString::number(e.score) + u'|'
                                        + e.matched_components.join(u',') + u'|' + to_string(m.kind) + u'|'
                                        + meaningful_query_components(a, language).join(u',') + u'|'
                                        + QString::number(query_needs_open_set_calibration(a, language))
                                        + QString::number(query_components_are_explicit(b, language));
                    // A failing QCOMPARE would only return from this lambda, so the threads count
                    // differences in an atomic and leave the check to the main thread.
                    if (got != expected[i])
                        ++mismatches;
                }
            });
        }
        // The threads hold references to the local vectors and the counter, so all of them must
        // finish before the check, which may leave the function early.
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(mismatches.load(), 0);
    }
};

// Runs without a GUI application, so no display is needed. The include below is required because
// the class with Q_OBJECT is defined in a source file, and its generated code has to see that
// definition.
QTEST_GUILESS_MAIN(TestSemanticDirectness)
#include "test_semantic_directness.moc"
