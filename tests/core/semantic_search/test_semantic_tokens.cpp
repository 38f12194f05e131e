/*
 * Checks the text, language, vector and selection helpers of semantic search through Qt Test. The
 * table-driven checks come in pairs: a slot ending in _data streams one row per case, and the slot
 * without that ending then runs once for each row, fetching the cells by column name. The rules
 * build on each other, since tokens feed the fuzzy comparison, which together with the stopwords
 * and language labels decides the single-word anchor. The remaining slots state their inputs
 * inline. No state is shared between slots, so each one can be run alone.
 */
#include "core/semantic_search/semantic_errors.h"
#include "core/semantic_search/semantic_tokens.h"

#include <QTest>

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

using namespace velmoran::semantic_search;

using OptText = std::optional<QString>;
// Makes the optional string known to Qt's meta-type system, through which QTest::addColumn and
// QFETCH store and check table cells. The alias gives columns, rows and fetches one common
// spelling.
Q_DECLARE_METATYPE(OptText)

namespace {

// Returns the alias type instead of a bare std::nullopt because the type streamed into a row must
// match the type of its column.
OptText none()
{
    return std::nullopt;
}

// Wraps the literal in the optional for the same reason: a plain string would not match an OptText
// column.
OptText code(const char* value)
{
    return QString::fromUtf8(value);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and treats those ending in _data
// as row suppliers, not as tests.
class TestSemanticTokens : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The lexical column keeps accents, while the folded column holds the form used for full-text
    // search. Rows where the two differ show what the extra folding changes.
    void token_rules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lexical");
        QTest::addColumn<QStringList>("folded");

        // Whole runs come first, in text order, and the two-character pairs follow after all of
        // them. The four-character run therefore gives three pairs, placed behind "research".
        QTest::newRow("han run then its pairs") << QStringLiteral("東京大学 research")
            << QStringList{"東京大学", "research", "東京", "京大", "大学"}
            << QStringList{"東京大学", "research", "東京", "京大", "大学"};
        // A single ideograph can be a word by itself, so the minimum length of two applies to the
        // Latin letter but not to it.
        QTest::newRow("lone cjk kept, lone latin dropped") << QStringLiteral("x 日") << QStringList{"日"}
                                                          << QStringList{"日"};
        QTest::newRow("hyphen splits, diacritics kept") << QStringLiteral("Ökonomie und Über-Setzung")
            << QStringList{"ökonomie", "und", "über", "setzung"} << QStringList{"okonomie", "und", "uber", "setzung"};
        // The first two characters form a pair, then the window moves on by one, so four
        // characters give three overlapping pairs.
        QTest::newRow("chinese") << QStringLiteral("自然语言") << QStringList{"自然语言", "自然", "然语", "语言"}
                                 << QStringList{"自然语言", "自然", "然语", "语言"};
        // Full case folding turns ß into ss, which simple lower-casing would not do, so both
        // columns agree even before accents are removed.
        QTest::newRow("full case folding") << QStringLiteral("Straße") << QStringList{"strasse"}
                                           << QStringList{"strasse"};
        QTest::newRow("accents fold only for fts") << QStringLiteral("Résumé") << QStringList{"résumé"}
                                                   << QStringList{"resume"};
        // Pairs span runs; the underscore splits words; repeats and soft hyphens vanish.
        QTest::newRow("pairs across runs") << QStringLiteral("日本 と") << QStringList{"日本", "と", "本と"}
                                           << QStringList{"日本", "と", "本と"};
        // The second "Snake" equals the first after case folding and is listed once. The soft
        // hyphen is removed before splitting; treated as a separator it would give "co" and
        // "operation".
        QTest::newRow("underscore, repeat, soft hyphen") << QStringLiteral("snake_case Snake co\u00ADoperation")
            << QStringList{"snake", "case", "cooperation"} << QStringList{"snake", "case", "cooperation"};
        // Characters, not UTF-16 units: a lone astral letter is dropped, a lone surrogate splits.
        QTest::newRow("astral letters, lone surrogate")
            << QStringLiteral("𝐀𝐁c 𝐙 x") + QChar(0xD800) + QStringLiteral("y") << QStringList{"𝐀𝐁c"}
            << QStringList{"abc"};
        // Folding İ leaves its dot as a mark that splits the word; decomposing first drops it.
        QTest::newRow("dotted capital I") << QStringLiteral("İstanbul") << QStringList{"stanbul"}
                                          << QStringList{"istanbul"};
        // Case folding alone expands the ligature to "fi", but it only lowers fullwidth letters to
        // fullwidth ones. Compatibility folding is what brings them to ASCII in the second column.
        QTest::newRow("ligature and fullwidth") << QStringLiteral("ﬁsh ＡＢＣ") << QStringList{"fish", "ａｂｃ"}
                                                << QStringList{"fish", "abc"};
    }

    void token_rules()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, lexical);
        QFETCH(QStringList, folded);
        QCOMPARE(_lexical_tokens(text), lexical);
        QCOMPARE(_fts_ordered_tokens(text), folded);
        // Coverage is compared as a set, so this line checks membership only; the order is covered
        // by the line above.
        QCOMPARE(_fts_coverage_tokens(text), QSet<QString>(folded.begin(), folded.end()));
        // Visiting yields the same tokens in the same order, repeats aside.
        QStringList visited;
        // The visitor may report a token more than once, so only first occurrences are collected
        // before the order is compared.
        _visit_fts_tokens(text, [&](QStringView token) {
            if (!visited.contains(token))
                visited << token.toString();
        });
        QCOMPARE(visited, folded);
    }

    void stopword_table_has_its_distinct_words()
    {
        // Pins the exact size of the table, so adding, removing or duplicating a word shows up
        // here and the number has to change along with the table.
        QCOMPARE(_LEXICAL_STOPWORDS().size(), 213);
        // Samples several languages. "degil" and "apres" are stored without their accents, so a
        // lookup for them has to use folded tokens.
        for (const char* word : {"the", "degil", "warum", "apres", "который", "不是", "なる"})
            QVERIFY2(_LEXICAL_STOPWORDS().contains(QString::fromUtf8(word)), word);
    }

    // Covers four outcomes: 1.0 for equal tokens, 0.85 when one contains the other, 0.7 for a long
    // shared prefix, and 0.0 otherwise.
    void fuzzy_affinity_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<double>("affinity");
        // Affinities are written as doubles, even the whole ones, because an int literal would not
        // match the type of the column.
        QTest::newRow("identical") << "vaccine" << "vaccine" << 1.0;
        // Equality is decided before the length limit, so two letters are enough for a full score.
        QTest::newRow("identical short") << "ab" << "ab" << 1.0;
        QTest::newRow("containment") << "vaccines" << "vaccine" << 0.85;
        QTest::newRow("contained either way") << "vaccine" << "antivaccine" << 0.85;
        // "cats" contains "cat", but three characters are too few for containment to count.
        QTest::newRow("shorter under four") << "cat" << "cats" << 0.0;
        // The shared prefix "vaccinat" has 8 characters against lengths of 11 and 9, so it passes
        // the 0.6 share whichever length is the divisor.
        QTest::newRow("long shared prefix") << "vaccination" << "vaccinate" << 0.7;
        QTest::newRow("prefix of three") << "vaccine" << "vacancy" << 0.0;
        // "inter" is long enough with 5 characters, but 5 of 13 is about 0.38, which falls below
        // the required share.
        QTest::newRow("prefix under 0.6") << "international" << "interpretation" << 0.0;
        // The shorter token has three characters but four UTF-16 units. Counting units would let
        // it pass the limit of four and score 0.85.
        QTest::newRow("astral letter counts once") << "𝐀bc" << "𝐀bcd" << 0.0;
        QTest::newRow("astral prefix") << "𝐀𝐁cde" << "𝐀𝐁cdx" << 0.7;
    }

    void fuzzy_affinity()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(double, affinity);
        QCOMPARE(_fuzzy_lexical_token_similarity(left, right), affinity);
        // The measure must not depend on argument order, so every row is also checked with its
        // sides swapped.
        QCOMPARE(_fuzzy_lexical_token_similarity(right, left), affinity);
    }

    // An anchor needs a query with exactly one meaningful word, a close enough passage word and
    // matching languages. The rows break one condition at a time.
    void single_component_anchor_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("passage");
        QTest::addColumn<OptText>("query_language");
        QTest::addColumn<OptText>("passage_language");
        QTest::addColumn<bool>("anchored");
        // "the" is a stopword, leaving "vaccines" as the only word, and that contains "vaccine".
        // The language codes match despite their case.
        QTest::newRow("containment") << "the vaccines" << "A vaccine was tested." << code("en") << code("EN") << true;
        QTest::newRow("prefix of three") << "the vaccines" << "A vacancy was filled." << code("en") << code("en")
                                         << false;
        // Even identical text gives no anchor here, because two meaningful words remain in the
        // query.
        QTest::newRow("two meaningful words") << "vaccine trials" << "vaccine trials" << code("en") << code("en")
                                              << false;
        QTest::newRow("other language") << "the vaccines" << "vaccine" << code("en") << code("de") << false;
        // Two absent languages count as equal, so a missing label does not block the match.
        QTest::newRow("both absent") << "the vaccines" << "vaccines" << none() << none() << true;
        // The query folds to "resume", which "resumes" contains, and the regional code fr_FR
        // reduces to fr.
        QTest::newRow("folded forms") << "Résumé" << "resumes" << code("fr_FR") << code("fr") << true;
    }

    void single_component_anchor()
    {
        QFETCH(QString, query);
        QFETCH(QString, passage);
        QFETCH(OptText, query_language);
        QFETCH(OptText, passage_language);
        QFETCH(bool, anchored);
        QCOMPARE(_single_component_visible_lexical_anchor(query, passage, query_language, passage_language), anchored);
    }

    // Here "detected" is the answer of the detector alone, which may be absent, and "effective" is
    // the final label, which falls back to the declared language and then to "other".
    void language_labels_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<OptText>("declared");
        QTest::addColumn<OptText>("detected");
        QTest::addColumn<QString>("effective");
        QTest::newRow("german markers") << "die Zeit und der Raum" << none() << code("de") << "de";
        // One marker word is not enough evidence, so nothing is detected and the label becomes
        // "other".
        QTest::newRow("one vote") << "the" << none() << none() << "other";
        // A distinctive letter settles the language by itself, even in a text of one word.
        QTest::newRow("eñe") << "niño" << none() << code("es") << "es";
        QTest::newRow("eszett") << "Fluß" << none() << code("de") << "de";
        // Two English markers stand against two French ones, and a draw is left undecided instead
        // of picking either language.
        QTest::newRow("tie") << "the and avec dans" << none() << none() << "other";
        QTest::newRow("han only") << "自然语言处理" << none() << code("zh") << "zh";
        // A single kana character turns the text into Japanese; ideographs without kana are taken
        // as Chinese, as in the row above.
        QTest::newRow("kana with ideographs") << "東京の大学" << none() << code("ja") << "ja";
        QTest::newRow("cyrillic") << "Война и мир" << none() << code("ru") << "ru";
        QTest::newRow("undetected, unsupported declared") << "xyz" << code("pt") << none() << "other";
        QTest::newRow("undetected, regional declared") << "xyz" << code("de_AT") << none() << "de";
        QTest::newRow("detection wins over declared") << "die Zeit und der Raum" << code("en") << code("de") << "de";
        // Letters outside ASCII vote through their lower case and folded forms.
        QTest::newRow("capital distinctive letter") << "ŞEHİR" << none() << code("tr") << "tr";
        QTest::newRow("dotted capitals fold to markers") << "İLE BİR" << none() << code("tr") << "tr";
        QTest::newRow("capital sharp s") << "STRAẞE" << none() << code("de") << "de";
        QTest::newRow("ligature and fullwidth markers") << "ﬁnd Ｔｈｅ" << none() << code("en") << "en";
        QTest::newRow("soft hyphen inside a marker") << "un\u00ADd der" << none() << code("de") << "de";
    }

    void language_labels()
    {
        QFETCH(QString, text);
        QFETCH(OptText, declared);
        QFETCH(OptText, detected);
        QFETCH(QString, effective);
        QCOMPARE(_detect_supported_query_language(text), detected);
        QCOMPARE(_effective_passage_language(text, declared), effective);
        // The double braces build an object with one key. The language key is added only when
        // declared, so rows without it also exercise a record that lacks the field.
        nlohmann::ordered_json record = {{"chunk_text", text.toStdString()}};
        if (declared)
            record["source_language"] = declared->toStdString();
        QCOMPARE(_item_passage_language(record), effective);
    }

    void language_code_normalisation_data()
    {
        QTest::addColumn<OptText>("input");
        QTest::addColumn<OptText>("expected");
        QTest::newRow("absent") << none() << none();
        QTest::newRow("pt") << code("pt") << none();
        QTest::newRow("pt-BR") << code("pt-BR") << none();
        QTest::newRow("de_AT") << code("de_AT") << code("de");
        QTest::newRow("EN_us") << code("EN_us") << code("en");
        // Trimming, lower-casing and cutting at the hyphen together reduce this to "zh". The rows
        // above cut at an underscore in the same way.
        QTest::newRow("padded") << code("  ZH-Hans ") << code("zh");
        QTest::newRow("empty") << code("") << none();
    }

    void language_code_normalisation()
    {
        QFETCH(OptText, input);
        QFETCH(OptText, expected);
        QCOMPARE(_normalize_semantic_language(input), expected);
    }

    // Neighbouring chunks that share at least 20 characters are joined with the shared part kept
    // once; shorter overlaps leave both chunks whole, separated by a blank line.
    void merge_of_chunk_texts()
    {
        const QString overlap24 = QStringLiteral("shared tail of 24 chars.");
        // Guards the sample itself, since an edit to the text could silently move it to the other
        // side of the limit.
        QCOMPARE(overlap24.size(), 24);
        // The spaces before the second chunk must be trimmed for its start to match the end of the
        // first. The last chunk adds neither text nor a separator.
        QCOMPARE(_merge_context_chunks({QStringLiteral("First part, ") + overlap24,
                                        QStringLiteral("  ") + overlap24 + QStringLiteral(" Then more."), QString()}),
                 QStringLiteral("First part, ") + overlap24 + QStringLiteral(" Then more."));

        // "delta epsilon" is 13 characters, and a 19-character overlap is still too short.
        QCOMPARE(_merge_context_chunks({"alpha beta gamma delta epsilon", "delta epsilon zeta"}),
                 QStringLiteral("alpha beta gamma delta epsilon\n\ndelta epsilon zeta"));
        const QString overlap19 = QStringLiteral("nineteen chars here");
        QCOMPARE(overlap19.size(), 19);
        QCOMPARE(_merge_context_chunks({"Start " + overlap19, overlap19 + " end"}),
                 "Start " + overlap19 + "\n\n" + overlap19 + " end");
        QCOMPARE(_merge_context_chunks({"  ", ""}), QString());
        // Offsets count code points: an overlap made of astral characters.
        const QString astral = QString(20, QChar(0x20)).replace(QChar(0x20), QStringLiteral("𝒜"));
        // The overlap is 20 code points but 40 UTF-16 units. Cutting only 20 units from the second
        // chunk would leave ten letters repeated.
        QCOMPARE(_merge_context_chunks({"a" + astral, astral + "b"}), "a" + astral + "b");
    }

    void vector_products()
    {
        const std::vector<double> a{1e16, 1.0, -1e16};
        const std::vector<double> ones{1.0, 1.0, 1.0};
        // Plain left-to-right addition would give 0, because 1e16 + 1 rounds back to 1e16 in a
        // double. The expected 1.0 requires a sum that keeps the lost part.
        QCOMPARE(_embedding_dot(a, ones), 1.0);
        const std::vector<float> f{3.0f, 4.0f};
        QCOMPARE(_embedding_dot(std::span<const float>(f), std::span<const float>(f)), 25.0);
        const std::vector<double> shorter{1.0};
        // The dot product rejects unequal lengths with an exception, whereas the cosine below
        // reports them through its return value.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, _embedding_dot(a, shorter));

        const double neg_inf = -std::numeric_limits<double>::infinity();
        const std::vector<double> x{3.0, 4.0};
        const std::vector<double> y{6.0, 8.0};
        const std::vector<double> zero{0.0, 0.0};
        // The dot product is 18 + 32 = 50 and the lengths are 5 and 10, so the result is 50 / 50.
        QCOMPARE(_cosine_similarity(x, y), 1.0);
        // Negative infinity marks a similarity that cannot be computed and ranks below every real
        // score, where 0.0 would look like a valid one.
        QCOMPARE(_cosine_similarity(x, zero), neg_inf);
        QCOMPARE(_cosine_similarity(x, shorter), neg_inf);
        QCOMPARE(_cosine_similarity(std::vector<double>{}, std::vector<double>{}), neg_inf);
    }

    void bounded_selection()
    {
        using Lists = std::vector<std::vector<int>>;
        const Lists lists{{1, 2, 3}, {10}, {20, 21}};
        // One value is taken from each list per pass: 1, 10, 20, then 2, where the limit of 4
        // stops the second pass before 21.
        QCOMPARE(_round_robin_bounded(lists, 4), (std::vector<int>{1, 10, 20, 2}));
        QCOMPARE(_round_robin_bounded(lists, 0), std::vector<int>{});
        QCOMPARE(_round_robin_bounded(Lists{}, 3), std::vector<int>{});
        QCOMPARE(_round_robin_bounded(lists, 100), (std::vector<int>{1, 10, 20, 2, 21, 3}));
        QCOMPARE(_round_robin_unbounded(lists), (std::vector<int>{1, 10, 20, 2, 21, 3}));

        // Lists that run out early must be skipped without disturbing the order of the rest, and
        // the bound must cut inside a depth; checked against a walk of every list at every depth.
        const auto reference = [](const Lists& given, long long maximum) {
            std::vector<int> taken;
            std::size_t longest = 0;
            for (const auto& list : given)
                longest = std::max(longest, list.size());
            for (std::size_t depth = 0; depth < longest; ++depth) {
                for (const auto& list : given) {
                    if (depth < list.size() && static_cast<long long>(taken.size()) < maximum)
                        taken.push_back(list[depth]);
                }
            }
            return taken;
        };
        // Builds consecutive values. The starting points keep the lists of a shape from
        // overlapping, so a wrong value in a result shows which list it came from.
        const auto run = [](int first, int length) {
            std::vector<int> list(static_cast<std::size_t>(length));
            std::iota(list.begin(), list.end(), first);
            return list;
        };
        const std::vector<Lists> shapes{
            {run(0, 40), run(100, 1), {}, run(200, 3), run(300, 1), {}, run(400, 17)},
            {{}, {}, run(0, 5)},
            {run(0, 1), run(10, 1), run(20, 1)},
            {run(0, 2), run(10, 9), run(20, 2), run(30, 9), run(40, 1)},
        };
        for (const Lists& shape : shapes) {
            // With 7, the first shape gives 0, 100, 200, 300, 400, 1, 201 and stops before 401.
            // 1000 exceeds the 62 values of the largest shape, so nothing is cut.
            for (const long long maximum : {1LL, 4LL, 7LL, 12LL, 1000LL}) {
                QCOMPARE(_round_robin_bounded(shape, maximum), reference(shape, maximum));
                // Passes a copy as an rvalue, because the shape itself is still needed for the
                // reference and for later limits.
                Lists given_up = shape;
                QCOMPARE(_round_robin_bounded(std::move(given_up), maximum), reference(shape, maximum));
            }
            QCOMPARE(_round_robin_unbounded(shape), reference(shape, 1000));
        }

        const std::vector<int> six{0, 1, 2, 3, 4, 5};
        // The first and last values are kept and the rest spread between them: the middle position
        // is 5 / 2 = 2.5, which lands on index 2.
        QCOMPARE(_evenly_bounded_values(six, 3), (std::vector<int>{0, 2, 5}));
        QCOMPARE(_evenly_bounded_values(six, 6), six);
        // A single pick cannot keep both ends, so it takes the middle, index 6 / 2 = 3.
        QCOMPARE(_evenly_bounded_values(six, 1), std::vector<int>{3});
        QCOMPARE(_evenly_bounded_values(six, 0), std::vector<int>{});
        QCOMPARE(_evenly_bounded_values(std::vector<int>{0, 1, 2, 3, 4}, 2), (std::vector<int>{0, 4}));
    }

    void cancellation_passes_failure_handlers()
    {
        // A handler that turns search errors into a failure must let a cancellation through.
        const auto run = [](const CancelCallback& cancel) -> QString {
            // The outcome is returned as text and compared by the caller, since QCOMPARE leaves
            // its function with a bare return and cannot be used in a lambda that returns a
            // QString.
            try {
                try {
                    raise_if_cancelled(cancel);
                    throw SemanticSearchError(QStringLiteral("The semantic index is missing or damaged."));
                } catch (const SemanticSearchCancelled&) {
                    // Handlers are tried from the top, so this one must precede the general one.
                    // The rethrow skips its sibling handler and reaches the outer try.
                    throw;
                } catch (const SemanticSearchError& e) {
                    return QStringLiteral("failed: ") + e.message();
                }
            } catch (const SemanticSearchCancelled& e) {
                return QStringLiteral("cancelled: ") + e.message();
            }
        };
        QCOMPARE(run([] { return true; }), QStringLiteral("cancelled: Semantic search was cancelled."));
        QCOMPARE(run([] { return false; }), QStringLiteral("failed: The semantic index is missing or damaged."));
        // A default-constructed callback means that nobody can cancel, so the search goes on to
        // its ordinary failure.
        QCOMPARE(run(CancelCallback()), QStringLiteral("failed: The semantic index is missing or damaged."));
        // There is no value to compare: an exception from reporting without a callback would fail
        // the test.
        report_progress(ProgressCallback(), QStringLiteral("search"), 1, 100, QStringLiteral("semantic_searching"));
    }
};

// Supplies a main function without a GUI application. The moc output is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestSemanticTokens)
#include "test_semantic_tokens.moc"
