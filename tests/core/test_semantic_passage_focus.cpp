/*
 * These Qt Test cases pin how a query picks the sentences of a passage to show: chunks are merged,
 * text is folded and cut into tokens, sentences are scored against the query, and the best come
 * back as candidates with a display window and a signature. A slot whose name ends in _data runs
 * first and fills the table that the slot of the same name reads with QFETCH, once per row. The
 * text helpers come first, then the candidate functions, and the last slot drives both on random
 * text and in eight threads. The slots share no state, so their order does not matter.
 */
#include "core/semantic_passage_focus.h"

#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

using namespace velmoran;

namespace {

// Reduces candidates to their core sentence numbers in the order returned, so one QCOMPARE checks
// both choice and ranking. Repeats are kept on purpose: a sentence and one of its clauses are two
// candidates with the same number.
QList<qsizetype> core_indexes(const std::vector<FocusedPassageCandidate>& candidates)
{
    QList<qsizetype> out;
    for (const auto& c : candidates)
        out << c.core_sentence_index;
    return out;
}

} // namespace

// A failed QCOMPARE or QVERIFY leaves its slot at once, so in the longer slots the first failure
// hides the checks after it.
class TestSemanticPassageFocus : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void merging_data()
    {
        // Column names and types here must match the QFETCH calls in merging(), which look them up
        // by name at run time, not at compile time.
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<int>("maximum_overlap");
        QTest::addColumn<QString>("merged");
        // The shared run "the results were robust across all" is 34 characters long and begins and
        // ends at word edges, so it appears once in the result.
        QTest::newRow("overlap at word edges")
            << QStringList{"We ran three trials and the results were robust across all",
                           "the results were robust across all sites."}
            << 4096 << "We ran three trials and the results were robust across all sites.";
        // "on the hill" is shared but has only 11 characters. Such a short match may be chance, so
        // both chunks stay whole and a blank line separates them.
        QTest::newRow("overlap below 20 characters")
            << QStringList{"The groups met each week on the hill", "on the hill they talked."} << 4096
            << "The groups met each week on the hill\n\non the hill they talked.";
        // The shared run has 32 characters, but it starts after the x of "xabouttheir" and stops
        // inside "workplaces". Length alone is therefore not enough for a merge.
        QTest::newRow("overlap splitting a word on both sides")
            << QStringList{"Students wrote the report xabouttheir groups and their work", "abouttheir groups and their workplaces."}
            << 4096 << "Students wrote the report xabouttheir groups and their work\n\nabouttheir groups and their workplaces.";
        // Same chunks as the first row. A negative limit leaves no room for an overlap, so the
        // repeated words stay in both paragraphs.
        QTest::newRow("overlap limited") << QStringList{"We ran three trials and the results were robust across all",
                                                        "the results were robust across all sites."}
                                         << -5 << "We ran three trials and the results were robust across all\n\nthe results were robust across all sites.";
        // Blank chunks add no separator, the double space becomes one, the trailing space goes,
        // and the soft hyphen vanishes without leaving a gap.
        QTest::newRow("blank chunks skipped and spaces normalised")
            << QStringList{"  ", "One  chunk\u00ADonly. ", ""} << 4096 << "One chunkonly.";
        QTest::newRow("none") << QStringList{} << 4096 << "";
    }
    void merging()
    {
        QFETCH(QStringList, chunks);
        QFETCH(int, maximum_overlap);
        QFETCH(QString, merged);
        QCOMPARE(merge_adjacent_chunks(chunks, maximum_overlap), merged);
    }

    void fuzzy_affinity_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<double>("affinity");
        // Equality wins over the length rule: "run" against itself gives 1.0, although the next
        // row gives 0.0 to a three-letter word inside a longer one.
        QTest::newRow("equal") << "run" << "run" << 1.0;
        QTest::newRow("shorter than four") << "running" << "run" << 0.0;
        // "learn" covers 5 of the 8 letters of "learning" and earns 0.88; in the next row
        // "national" covers 8 of 15 and earns only 0.82.
        QTest::newRow("contained, long enough") << "learning" << "learn" << 0.88;
        QTest::newRow("contained prefix") << "nationalisation" << "national" << 0.82;
        // A shared stem counts at the start of a word only, so "nation" inside "international"
        // earns nothing.
        QTest::newRow("contained in the middle") << "international" << "nation" << 0.0;
        // Neither word contains the other here, but both begin with the 11 letters "photosynthe".
        // The next pair shares just "colo" and gets the same score.
        QTest::newRow("common prefix") << "photosynthesis" << "photosynthetic" << 0.76;
        QTest::newRow("short common prefix") << "colour" << "color" << 0.76;
        // The common start "organi" is only 6 of 12 letters, yet a single letter differs, which
        // still gives 0.72, the lowest score above zero in this table.
        QTest::newRow("similar spelling") << "organisation" << "organization" << 0.72;
        QTest::newRow("unrelated") << "glacier" << "market" << 0.0;
    }
    void fuzzy_affinity()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(double, affinity);
        QCOMPARE(_fuzzy_token_affinity(left, right), affinity);
        // The measure must not depend on which side is the query. QCOMPARE tolerates small
        // relative differences between doubles, but an expected 0.0 accepts nothing but zero.
        QCOMPARE(_fuzzy_token_affinity(right, left), affinity);
    }

    void tokens()
    {
        // Pins the size of the stop word list, so adding or losing a word fails here before it
        // quietly shifts the scores.
        QCOMPARE(_stopword_count(), 169);
        // Folding can change the length of a text: ß becomes two letters and so does the ligature
        // ﬁ. Positions in folded text therefore do not match positions in the original. Both
        // Turkish i forms end up as a plain i.
        QCOMPARE(_search_fold(QStringLiteral("Straße İstanbul ılık Café ﬁne")), QStringLiteral("strasse istanbul ilik cafe fine"));
        // Stop words go in more than one language, and repeats are dropped after case folding.
        // With false as second argument "the" and "and" stay, but the single letter "a" is still
        // left out and "model" still appears once.
        QCOMPARE(_meaningful_tokens(QStringLiteral("The model and THE model of değil")), QStringList{"model"});
        QCOMPARE(_meaningful_tokens(QStringLiteral("The model and a model"), false), (QStringList{"the", "model", "and"}));
        // Whole runs come first, then every pair of neighbouring characters. The pairs ignore the
        // space, which is why 法中 joins the end of one run to the start of the next.
        QCOMPARE(_meaningful_tokens(QStringLiteral("研究方法 中")),
                 (QStringList{QStringLiteral("研究方法"), QStringLiteral("中"), QStringLiteral("研究"), QStringLiteral("究方"),
                              QStringLiteral("方法"), QStringLiteral("法中")}));
        // A single CJK character can be a word and is kept, while a single Latin letter is
        // dropped.
        QCOMPARE(_meaningful_tokens(QStringLiteral("x 中")), QStringList{QStringLiteral("中")});
        // Blanks, case and everything after the language part are removed. A language without
        // rules of its own becomes "other", as with pt below.
        QCOMPARE(_normalize_passage_locale(QStringLiteral(" ZH_hans ")), QStringLiteral("zh"));
        QCOMPARE(_normalize_passage_locale(QStringLiteral("pt-BR")), QStringLiteral("other"));
        QCOMPARE(split_sentences(QStringLiteral("One here. Two there.")), (QStringList{"One here.", "Two there."}));
    }

    void lexical_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("passage");
        QTest::addColumn<double>("score");
        QTest::addColumn<double>("coverage");
        QTest::addColumn<bool>("phrase");
        QTest::addColumn<QStringList>("exact");
        QTest::addColumn<QStringList>("fuzzy");
        // The expected scores fit this sum: coverage, plus 0.4 times the share of exact terms,
        // plus 0.15 times the share of fuzzy terms, plus 0.25 for a phrase. Here that is 1.0 + 0.4
        // = 1.4, without the phrase part because "improves" stands between the terms.
        QTest::newRow("exact terms apart") << "sleep memory" << "Sleep improves memory consolidation." << 1.4 << 1.0 << false
                                           << QStringList{"sleep", "memory"} << QStringList{};
        // The two terms are adjacent in the passage, so the phrase part raises 1.4 to 1.65.
        QTest::newRow("phrase") << "memory consolidation" << "Sleep improves memory consolidation." << 1.65 << 1.0 << true
                                << QStringList{"memory", "consolidation"} << QStringList{};
        // The coverage is the affinity of the pair, 0.88, and one fuzzy term out of one adds 0.15,
        // giving 1.03.
        QTest::newRow("inflected") << "learning" << "We learn fast." << 1.03 << 0.88 << false << QStringList{}
                                   << QStringList{"learning>learn"};
        // Coverage is the mean of 1.0, 0.88 and 0.72, which is 2.6 / 3 = 0.86666667. One exact
        // term of three adds 0.13333333 and two fuzzy ones add 0.1, giving 1.1.
        QTest::newRow("rounded to eight places") << "sleep learning organisation"
                                                 << "Sleep helps us learn about organization."
                                                 << 1.1 << 0.86666667 << false << QStringList{"sleep"}
                                                 << QStringList{"learning>learn", "organisation>organization"};
        // Query and passage are compared after folding, and the reported term is the folded one. A
        // query of one word counts as a phrase when that word is found.
        QTest::newRow("folded") << QStringLiteral("Straße") << "the strasse was wet" << 1.65 << 1.0 << true
                                << QStringList{"strasse"} << QStringList{};
        // The passage holds the query word for word, but with no meaningful token left in the
        // query even the phrase match stays false.
        QTest::newRow("stop words only") << "the and of" << "The and of the model." << 0.0 << 0.0 << false << QStringList{}
                                         << QStringList{};
        QTest::newRow("empty passage") << "model" << "" << 0.0 << 0.0 << false << QStringList{} << QStringList{};
    }
    void lexical()
    {
        QFETCH(QString, query);
        QFETCH(QString, passage);
        QFETCH(double, score);
        QFETCH(double, coverage);
        QFETCH(bool, phrase);
        QFETCH(QStringList, exact);
        QFETCH(QStringList, fuzzy);
        const LexicalEvidence e = lexical_evidence(query, passage);
        QCOMPARE(e.score, score);
        QCOMPARE(e.coverage, coverage);
        QCOMPARE(e.phrase_match, phrase);
        QCOMPARE(e.exact_terms, exact);
        // Each pair becomes "query>passage" text, so the row can list it as a plain string and a
        // failure prints readably.
        QStringList pairs;
        for (const auto& [q, p] : e.fuzzy_terms)
            pairs << q + u'>' + p;
        QCOMPARE(pairs, fuzzy);
        // Any one kind of match is enough to count as evidence, whatever the score says.
        QCOMPARE(e.has_evidence(), !exact.isEmpty() || !fuzzy.isEmpty() || phrase);
    }

    void even_sample()
    {
        // Each case is count, limit and expected positions. From a limit of two on, both ends are
        // included and the rest is spread evenly, with halves rounded to the even number: 6 and 3
        // give 0, 2.5, 5 and so 2, while 8 and 3 give 0, 3.5, 7 and so 4. A limit of one takes the
        // middle, 10 / 2 = 5.
        const QList<std::tuple<qsizetype, qsizetype, std::vector<qsizetype>>> cases{
            {10, 2, {0, 9}}, {10, 1, {5}}, {3, 5, {0, 1, 2}}, {6, 3, {0, 2, 5}}, {8, 3, {0, 4, 7}},
            {6, 4, {0, 2, 3, 5}}, {10, 0, {}}, {0, 4, {}}};
        for (const auto& [count, limit, expected] : cases)
            QCOMPARE(_evenly_bounded_indexes(count, limit), expected);
    }

    void embedding_units()
    {
        const QString sentence = QStringLiteral(
            "The glaciers of the northern valley retreated by several hundred metres over the decade; the exposed rock "
            "weathered quickly in the warm summers, Northern Valley Studies, and the lakes grew.");
        // The full sentence comes first, followed by its clauses. "Northern Valley Studies" is
        // left out although it has more characters than "and the lakes grew.", so length does not
        // decide alone.
        QCOMPARE(_semantic_embedding_units(sentence),
                 (QStringList{sentence,
                              "The glaciers of the northern valley retreated by several hundred metres over the decade",
                              "the exposed rock weathered quickly in the warm summers", "and the lakes grew."}));
        // A short sentence is not split even at a semicolon, which avoids fragments with too
        // little meaning.
        QCOMPARE(_semantic_embedding_units("A short one; with parts."), QStringList{"A short one; with parts."});
        QVERIFY(_semantic_embedding_units("  ").isEmpty());
    }

    void candidates_fill_the_limit_with_an_even_sample()
    {
        QStringList sentences;
        const QStringList others{"Markets opened late on Monday morning.", "The choir sang three hymns at noon.",
                                 "Bread prices rose sharply this spring.", "The ferry crossed the bay twice daily.",
                                 "Our neighbour painted the fence blue.", "Trains stopped running after midnight.",
                                 "The library closed for repairs in June.", "A storm knocked down two old oaks.",
                                 "Children played chess in the square.", "The bakery sold out of rye loaves."};
        // The glacier sentences land at 3, 7 and 11 because each one inserted shifts the later
        // ones by one. The varying number keeps them from being identical.
        for (int i = 0; i < 10; ++i) {
            sentences << others[i];
            if (i == 2 || i == 5 || i == 8)
                sentences << QStringLiteral("The glacier shrank by %1 metres that year.").arg(i * 10);
        }
        const auto candidates = focus_passage_candidates("glacier", {sentences.join(u' ')}, "en", 5, 0);
        // Supported sentences 3, 7 and 11 first, then the unsupported ones at sample positions 0 and 9.
        QCOMPARE(core_indexes(candidates), (QList<qsizetype>{3, 7, 11, 0, 12}));
        // The last argument of 0 asks for no neighbours, so each display text is just the core
        // sentence.
        for (const auto& c : candidates) {
            QCOMPARE(c.display_text, c.core_sentence_text);
            QVERIFY(c.complete);
        }
        // With more supported sentences than places, the first ones in passage order are taken,
        // not an even sample of them.
        QCOMPARE(core_indexes(focus_passage_candidates("glacier", {sentences.join(u' ')}, "en", 2, 0)), (QList<qsizetype>{3, 7}));
    }

    // One pool serves the focus and admission under different limits: an unsupported clause of a
    // supported sentence must stay out of the sample, and each limit must sample the same way.
    void one_pool_answers_every_limit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QList<qsizetype>>("cores");
        // Sentence 1 fills the first two places, once whole and once as its glacier clause. The
        // remaining places are sampled from sentences 0, 2 and 3: one place takes the middle, 2;
        // two take the ends, 0 and 3; three take all. That is why 2 is present at limit 3, gone at
        // 4 and back at 5.
        QTest::newRow("1") << 1 << QList<qsizetype>{1};
        QTest::newRow("2") << 2 << QList<qsizetype>{1, 1};
        QTest::newRow("3") << 3 << QList<qsizetype>{1, 1, 2};
        QTest::newRow("4") << 4 << QList<qsizetype>{1, 1, 0, 3};
        QTest::newRow("5") << 5 << QList<qsizetype>{1, 1, 0, 2, 3};
        QTest::newRow("512") << 512 << QList<qsizetype>{1, 1, 0, 2, 3};
    }

    void one_pool_answers_every_limit()
    {
        QFETCH(int, limit);
        QFETCH(QList<qsizetype>, cores);
        const QString passage = QStringLiteral(
            "Markets opened late on Monday morning. "
            "The glacier shrank by forty metres in one summer; the markets of the valley opened late on Monday "
            "mornings, and the ferry crossed the bay twice daily for the tourists who came. "
            "The choir sang three hymns at noon. The bakery sold out of rye loaves.");
        const FocusCandidatePool pool = focus_passage_candidate_pool("glacier", {passage}, "en", 0);
        // Sentence 1 and its first clause name the glacier. Its clauses about markets and the
        // ferry do not, and must not be counted as supported.
        QCOMPARE(pool.supported.size(), std::size_t(2));
        const auto bounded = bounded_focus_candidates(pool, limit);
        QCOMPARE(core_indexes(bounded), cores);
        // Building the pool once and bounding it later must give exactly what the direct call
        // gives for the same limit.
        QCOMPARE(bounded, focus_passage_candidates("glacier", {passage}, "en", limit, 0));
        // A candidate without evidence may only be a whole sentence; a clause has to earn its
        // place by matching the query.
        for (const auto& c : bounded)
            QVERIFY(c.lexical.has_evidence() || c.embedding_text == c.core_sentence_text);

        // Leaving the signatures out changes nothing else.
        auto unsigned_expected = bounded;
        // Every signature must be filled before it is cleared, otherwise the comparison below
        // would prove nothing.
        for (auto& c : unsigned_expected) {
            QVERIFY(!c.signature.tokens.isEmpty());
            c.signature = {};
        }
        // The final false switches the signatures off. All other fields, and the order, have to
        // match the pool built with the short call.
        QCOMPARE(bounded_focus_candidates(focus_passage_candidate_pool("glacier", {passage}, "en", 0, 900, 20, false), limit),
                 unsigned_expected);
    }

    void candidates_show_whole_sentences_in_context()
    {
        const QString passage = "Glaciers retreat quickly in warm summers. The retreat of glaciers exposes bare rock. "
                                "Markets opened late on Monday.";
        const auto candidates = focus_passage_candidates("glacier retreat", {passage}, "en");
        QCOMPARE(core_indexes(candidates), (QList<qsizetype>{0, 1, 2}));
        QCOMPARE(candidates[0].display_text,
                 QStringLiteral("Glaciers retreat quickly in warm summers. The retreat of glaciers exposes bare rock."));
        // The end is one past the last sentence shown: 0 and 2 mean sentences 0 and 1.
        QCOMPARE(candidates[0].display_sentence_start, 0);
        QCOMPARE(candidates[0].display_sentence_end, 2);
        // The neighbour joins a window when it carries the query, whatever the core sentence says.
        QCOMPARE(candidates[2].display_text, QStringLiteral("The retreat of glaciers exposes bare rock. Markets opened late on Monday."));
        // Two different core sentences can share one window. Sentence 2 stays out of it because it
        // says nothing about the query.
        QCOMPARE(candidates[1].display_text, candidates[0].display_text);
        QCOMPARE(candidates[0].signature, passage_signature(candidates[0].display_text));

        // A paragraph break keeps the neighbour out; so does a small display limit.
        const auto split = focus_passage_candidates("glacier retreat",
                                                    {"Glaciers retreat quickly in warm summers.",
                                                     "The retreat of glaciers exposes bare rock."},
                                                    "en");
        QCOMPARE(split[0].display_text, QStringLiteral("Glaciers retreat quickly in warm summers."));

        // The signature is that of the display text, also for windows across scripts.
        const QString mixed = QStringLiteral(
            "Glaciers retreat in warm years, the Straße said. 氷河は暖かい年に後退する。㈱の氷河は後退する。 "
            "Glaciers retreat and the İstanbul glaciers retreat too. Retreat of glaciers is fast.");
        // The text holds characters such as ß that grow when folded, so a signature pieced
        // together from per-sentence parts would show any slip in positions here.
        const auto across = focus_passage_candidates(QStringLiteral("glacier retreat 氷河"), {mixed}, "ja", 64, 3);
        // Guards the loop below, which would pass without checking anything on an empty list.
        QVERIFY(across.size() >= 4);
        for (const auto& c : across)
            QCOMPARE(c.signature, passage_signature(c.display_text));

        // A fragment without a sentence end or with a lower-case start is never a candidate.
        QVERIFY(focus_passage_candidates("glacier", {"the glacier retreat went on for years."}).empty());
        // This text fails only by its missing full stop, the one above only by its lower-case
        // start. Both name the glacier, so evidence does not rescue a fragment.
        QVERIFY(focus_passage_candidates("glacier", {"The glacier retreat went on for years"}).empty());
        QVERIFY(focus_passage_candidates("glacier", {" "}).empty());
    }

    void short_cjk_sentences_count_at_half_the_minimum()
    {
        const QString japanese = QStringLiteral("雨が強く降りました。風も強く吹きました。");
        // Each sentence has 10 characters with its full stop. That is enough under ja and too
        // short under en, so the locale sets the minimum, not the script. The second sentence
        // lacks 雨 and enters as an unsupported one.
        QCOMPARE(focus_passage_candidates(QStringLiteral("雨"), {japanese}, "ja").size(), size_t(2));
        QCOMPARE(focus_passage_candidates(QStringLiteral("雨"), {japanese}, "en").size(), size_t(0));
        const QString chinese = QStringLiteral("今天下了很大的雨啊。明天也还会下雨的吧。");
        QCOMPARE(focus_passage_candidates(QStringLiteral("下雨"), {chinese}, "zh_CN").size(), size_t(2));
    }

    void near_duplicates()
    {
        // Case, punctuation and the final mark do not count, so these two texts are equal once
        // normalised.
        QVERIFY(passages_are_near_duplicates(QStringLiteral("Glaciers retreat; quickly, in WARM summers!"),
                                             QStringLiteral("glaciers retreat quickly in warm summers.")));
        // 30 characters inside a longer text: too short for containment, too few tokens for the token rules.
        QVERIFY(!passages_are_near_duplicates(QStringLiteral("glaciers retreat in warm years"),
                                              QStringLiteral("glaciers retreat in warm years and expose rock")));
        // Containment of a long enough text.
        QVERIFY(passages_are_near_duplicates(QStringLiteral("the glaciers of the valley retreat in warm years"),
                                             QStringLiteral("the glaciers of the valley retreat in warm years and expose")));
        // Token rules: most tokens shared in another order.
        QVERIFY(passages_are_near_duplicates(
            PassageSignature(passage_signature("glaciers valley retreat warm years rock lakes grew")),
            QStringLiteral("lakes grew, rock glaciers valley retreat warm years")));
        QVERIFY(!passages_are_near_duplicates(QStringLiteral("glaciers valley retreat warm years rock"),
                                              QStringLiteral("markets opened late monday bread prices rose")));
        // Punctuation alone normalises to nothing, and two empty texts are duplicates. One empty
        // text must not match a real one, though an empty string is contained in any text.
        QVERIFY(passages_are_near_duplicates(QStringLiteral("..."), QString()));
        QVERIFY(!passages_are_near_duplicates(QStringLiteral("glaciers"), QString()));

        const auto candidates = focus_passage_candidates(
            "glacier", {"The glacier shrank that year. Markets opened late on Monday. The glacier shrank that year!"}, "en", 8, 0);
        // The supported sentences 0 and 2 come first and differ only in their final mark. The
        // earlier one is kept, and the unrelated sentence 1 remains after it.
        QCOMPARE(core_indexes(deduplicate_focused_candidates(candidates)), (QList<qsizetype>{0, 1}));
    }

    // Random strings of mixed scripts, controls, combining marks and lone line breaks: nothing
    // raises, and eight threads at once get the single-thread answers.
    void random_strings_and_threads()
    {
        // The pieces are chosen to break text handling: characters that grow when folded, loose
        // combining marks, lone surrogate halves, unusual line breaks, and words that let real
        // matches happen.
        static const QStringList alphabet{
            "a", "Z", "ı", "İ", "ß", "é", "\u0301", "\u00AD", "ﬃ", "ｶ", "ﾞ", "中", "文", "。", "ж", "ش", "1", "٣",
            ".", ",", ";", ":", "(", ")", "“", "”", "\"", "'", "-", " ", "\t", "\n", "\n\n\n", "\r", "\u2028",
            "\x01", "\x0b", "\uFEFF", QString(QChar(0xD800)), QString(QChar(0xDC00)), "𝒜", "Page 3 ", "glacier",
            "Glaciers ", "retreat", "learning", "the ", "The "};
        // The fixed seed makes every run build the same strings, so a failure can be repeated.
        QRandomGenerator random(4606);
        QStringList values;
        for (int i = 0; i < 20000; ++i) {
            QString s;
            const int parts = random.bounded(0, 40);
            for (int k = 0; k < parts; ++k)
                s += alphabet[random.bounded(qsizetype(alphabet.size()))];
            values << s;
        }
        // Packs the results for one string and its neighbour into a single text, so runs can be
        // compared by equality. The index wraps, giving the last string the first as its partner.
        const auto digest = [&](int i) {
            const QString& s = values[i];
            const QString& other = values[(i + 1) % values.size()];
            QString out = merge_adjacent_chunks({s, other}) + u'\x1f';
            const LexicalEvidence e = lexical_evidence(other, s);
            // Seventeen significant digits tell any two doubles apart, so even the smallest change
            // in a score shows up.
            out += QString::number(e.score, 'g', 17) + e.exact_terms.join(u',') + u'\x1f';
            for (const auto& c : focus_passage_candidates(other, {s, other}, "ja", 8)) {
                out += c.embedding_text + u'|' + c.display_text + u'\x1f';
                // QVERIFY returns without a value by default and cannot be used in a lambda that
                // returns a string. The mismatch is written into the text instead and looked for
                // by the caller.
                if (!(c.signature == passage_signature(c.display_text)))
                    out += QStringLiteral("signature differs");
            }
            out += passage_signature(s).normalized + QString::number(passages_are_near_duplicates(s, other));
            out += split_sentences(s).join(u'|');
            return out;
        };
        QStringList single;
        for (int i = 0; i < values.size(); ++i) {
            single << digest(i);
            QVERIFY2(!single.back().contains(QStringLiteral("signature differs")), qPrintable(values[i]));
        }
        const int shared = 2000;
        // All eight slots exist before any thread starts and each thread appends only to its own,
        // so no lock is needed.
        std::vector<QStringList> results(8);
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 8; ++t) {
            // The thread number is captured by value because the loop goes on changing t. The rest
            // is by reference and must outlive the threads.
            threads.emplace_back(QThread::create([&, t] {
                // Each thread walks the strings with its own step, so different inputs are worked
                // on at the same time. The second thread, for example, takes 0, 2, 4 and wraps at
                // 2000.
                for (int i = 0; i < shared; ++i)
                    results[size_t(t)] << digest((i * (t + 1)) % shared);
            }));
            threads.back()->start();
        }
        // The results may be read only after every thread has finished. A thread still running
        // after two minutes fails the test.
        for (auto& thread : threads)
            QVERIFY(thread->wait(120000));
        for (int t = 0; t < 8; ++t)
            for (int i = 0; i < shared; ++i)
                QCOMPARE(results[size_t(t)][i], single[(i * (t + 1)) % shared]);
    }
};

// Creates a main function without a GUI. The class is declared in this .cpp file, so its generated
// moc code has to be included below.
QTEST_GUILESS_MAIN(TestSemanticPassageFocus)
#include "test_semantic_passage_focus.moc"
