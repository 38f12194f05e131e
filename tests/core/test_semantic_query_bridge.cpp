/*
 * These Qt Test cases pin the list of views built from a search query: the cleaned query, two
 * sentences in the language of the locale, then its components and the query with one component
 * removed. Tables give the expected views as text lines, so content, order and weight are checked
 * together. A second table holds the sentence templates per language, used both for the query
 * views and for the two passage ranking views. The last slots try random text, unsupported locales
 * and a query that looks like a placeholder.
 */
#include "core/semantic_query_bridge.h"

#include <QRandomGenerator>
#include <QTest>

using namespace velmoran;

namespace {

// Turns each view into "kind|text|weight", with identity and kind of the component added when
// there is one. Weights print in short form, so 1.0 reads 1 and 0.0 reads 0. Order is kept, which
// lets one comparison check the ranking as well.
QStringList describe(const std::vector<QueryView>& views)
{
    QStringList out;
    for (const QueryView& v : views) {
        QString line = v.kind + u'|' + v.text + u'|' + QString::number(v.weight);
        if (v.component_spec)
            line += u'|' + v.component_spec->identity + u'|' + v.component_spec->kind;
        out.append(line);
    }
    return out;
}

} // namespace

class TestSemanticQueryBridge : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void views_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("expected");
        // The soft hyphen and extra spaces are gone before anything is built. Three components
        // give nine views: three for the query, one per component, and one contrast per component.
        // A contrast names the component that was taken out and shows the words left over.
        QTest::newRow("three components") << " climate\u00AD change  policy " << "en"
            << QStringList{"primary|climate change policy|1",
                           "language_anchor|English-language term: \"climate change policy\"|0.9",
                           "intent|information specifically about climate change policy|1",
                           "component|climate|0|climate|term", "component|change|0|change|term",
                           "component|policy|0|policy|term", "contrast|change policy|0|climate|term",
                           "contrast|climate policy|0|change|term", "contrast|climate change|0|policy|term"};
        // Letters joined to a number stay one component, and its identity covers both parts. The
        // region in en_US does not matter for choosing the English sentences.
        QTest::newRow("identifier") << "COVID-19 vaccine" << "en_US"
            << QStringList{"primary|COVID-19 vaccine|1", "language_anchor|English-language term: \"COVID-19 vaccine\"|0.9",
                           "intent|information specifically about COVID-19 vaccine|1",
                           "component|COVID-19|0|covid+num:19|identifier", "component|vaccine|0|vaccine|term",
                           "contrast|vaccine|0|covid+num:19|identifier", "contrast|COVID-19|0|vaccine|term"};
        // An identifier is worth a component even when it stands alone, but removing it leaves no
        // text, so there is no contrast. Without templates for the locale the two sentences are
        // missing as well.
        QTest::newRow("lone identifier") << "IL-6" << "other"
            << QStringList{"primary|IL-6|1", "component|IL-6|0|il+num:6|identifier"};
        // A single plain word would only repeat the primary view, so no component is added.
        QTest::newRow("one plain word") << "vaccine" << "other" << QStringList{"primary|vaccine|1"};
        // The Roman numeral becomes the number 19 and is listed after the word, although it comes
        // first in the query. The text "19" does not occur in the query, and no contrast is
        // expected for it. The upper-case locale is accepted.
        QTest::newRow("turkish ordinal") << "XIX. yüzyıl" << "TR"
            << QStringList{"primary|XIX. yüzyıl|1", "language_anchor|Türkçe terim: \"XIX. yüzyıl\"|0.9",
                           "intent|özellikle XIX. yüzyıl hakkında bilgi|1", "component|yüzyıl|0|yuzyil|term",
                           "component|19|0|num:19|number", "contrast|XIX.|0|yuzyil|term"};
        // The particle の separates the components and belongs to neither. It also disappears from
        // the contrasts, which would otherwise begin or end with it.
        QTest::newRow("japanese particle") << "機械学習の応用" << "ja"
            << QStringList{"primary|機械学習の応用|1", "language_anchor|日本語の用語：「機械学習の応用」|0.9",
                           "intent|機械学習の応用についての具体的な情報|1", "component|機械学習|0|機械学習|term",
                           "component|応用|0|応用|term", "contrast|応用|0|機械学習|term", "contrast|機械学習|0|応用|term"};
        // Both spellings have the same identity, so the first one stands for both. Its contrast
        // removes only that first occurrence, and the second "climate" remains.
        QTest::newRow("duplicate component once") << "Climate climate change" << "other"
            << QStringList{"primary|Climate climate change|1", "component|Climate|0|climate|term",
                           "component|change|0|change|term", "contrast|climate change|0|climate|term",
                           "contrast|Climate climate|0|change|term"};
        // Two numbers around a hyphen are separate components, unlike COVID-19. Taking out 2020
        // also drops the hyphen, while taking out 2021 leaves it behind in "2020- trends".
        QTest::newRow("years are no identifier") << "2020-2021 trends" << "other"
            << QStringList{"primary|2020-2021 trends|1", "component|2020|0|num:2020|number",
                           "component|2021|0|num:2021|number", "component|trends|0|trends|term",
                           "contrast|2021 trends|0|num:2020|number", "contrast|2020- trends|0|num:2021|number",
                           "contrast|2020-2021|0|trends|term"};
        // One character above the longest accepted query. Queries that are too long, too short or
        // without a letter or digit give no views at all, not even the primary one.
        QTest::newRow("too long") << QString(513, u'a') << "en" << QStringList{};
        QTest::newRow("one character") << "a" << "en" << QStringList{};
        QTest::newRow("no letter or digit") << "?!" << "en" << QStringList{};
    }
    void views()
    {
        QFETCH(QString, query);
        QFETCH(QString, locale);
        QFETCH(QStringList, expected);
        // The full list is compared, so an extra view or a changed order fails too.
        QCOMPARE(describe(build_query_views(query, locale)), expected);
    }

    void without_components_and_limits()
    {
        // The false argument removes components and contrasts together and leaves the primary view
        // with its two sentences.
        QCOMPARE(describe(build_query_views("climate change policy", "en", false)).size(), 3);
        // 512 characters are still accepted and must arrive uncut; the table above shows that 513
        // are refused.
        QCOMPARE(build_query_views(QString(512, u'a'), "en").front().text.size(), 512);
        // A limit of 1 still yields two components. Those kept are "deltas" and "epsilon", the
        // longest of the five words as well as the last, and they stay in query order.
        const auto limited = query_components("alpha betas gamma deltas epsilon", "en", 1);
        QCOMPARE(limited.size(), size_t(2));
        QCOMPARE(limited[0].surface, QStringLiteral("deltas"));
        QCOMPARE(limited[1].surface, QStringLiteral("epsilon"));
    }

    void templates_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("expected");
        // Each row lists four templates in a fixed order that templates() relies on: term, intent,
        // direct answer, general summary. The text {query} marks where the query goes.
        QTest::newRow("en") << "en" << QStringList{
            u"English-language term: \"{query}\""_qs, u"information specifically about {query}"_qs,
            u"a specific statement that directly answers {query} by stating a concrete relationship, mechanism, finding, outcome, or fact"_qs,
            u"a general background overview or literature summary about {query} without a direct answer or concrete relationship"_qs};
        QTest::newRow("tr") << "tr" << QStringList{
            u"T\u00fcrk\u00e7e terim: \"{query}\""_qs, u"\u00f6zellikle {query} hakk\u0131nda bilgi"_qs,
            u"{query} konusunu somut bir ili\u015fki, mekanizma, bulgu, sonu\u00e7 veya olguyla do\u011frudan yan\u0131tlayan \u00f6zg\u00fcl ifade"_qs,
            u"{query} hakk\u0131nda do\u011frudan yan\u0131t veya somut ili\u015fki vermeyen genel arka plan ya da literat\u00fcr \u00f6zeti"_qs};
        QTest::newRow("zh") << "zh" << QStringList{
            u"\u4e2d\u6587\u8bed\u5883\u4e2d\u7684\u672f\u8bed\uff1a\u201c{query}\u201d"_qs,
            u"\u4e13\u95e8\u5173\u4e8e{query}\u7684\u4fe1\u606f"_qs,
            u"\u901a\u8fc7\u5177\u4f53\u5173\u7cfb\u3001\u673a\u5236\u3001\u53d1\u73b0\u3001\u7ed3\u679c\u6216\u4e8b\u5b9e\u76f4\u63a5\u56de\u7b54{query}\u7684\u660e\u786e\u9648\u8ff0"_qs,
            u"\u5173\u4e8e{query}\u4f46\u6ca1\u6709\u76f4\u63a5\u7b54\u6848\u6216\u5177\u4f53\u5173\u7cfb\u7684\u4e00\u822c\u80cc\u666f\u4ecb\u7ecd\u6216\u6587\u732e\u7efc\u8ff0"_qs};
        QTest::newRow("es") << "es" << QStringList{
            u"T\u00e9rmino en espa\u00f1ol: \"{query}\""_qs, u"informaci\u00f3n espec\u00edficamente sobre {query}"_qs,
            u"una afirmaci\u00f3n espec\u00edfica que responde directamente a {query} mediante una relaci\u00f3n, mecanismo, hallazgo, resultado o hecho concreto"_qs,
            u"una introducci\u00f3n general o resumen bibliogr\u00e1fico sobre {query} sin respuesta directa ni relaci\u00f3n concreta"_qs};
        QTest::newRow("de") << "de" << QStringList{
            u"Deutscher Begriff: \u201e{query}\u201c"_qs, u"Informationen speziell \u00fcber {query}"_qs,
            u"eine konkrete Aussage, die {query} mit einem Zusammenhang, Mechanismus, Befund, Ergebnis oder Fakt direkt beantwortet"_qs,
            u"ein allgemeiner Hintergrund- oder Literatur\u00fcberblick \u00fcber {query} ohne direkte Antwort oder konkreten Zusammenhang"_qs};
        // The spaces inside the French quotation marks and before the colon are ordinary ones, so
        // a no-break space in the template would fail the comparison.
        QTest::newRow("fr") << "fr" << QStringList{
            u"Terme fran\u00e7ais : \u00ab {query} \u00bb"_qs, u"informations pr\u00e9cis\u00e9ment sur {query}"_qs,
            u"une affirmation pr\u00e9cise qui r\u00e9pond directement \u00e0 {query} par une relation, un m\u00e9canisme, un r\u00e9sultat ou un fait concret"_qs,
            u"un aper\u00e7u g\u00e9n\u00e9ral ou une synth\u00e8se bibliographique sur {query} sans r\u00e9ponse directe ni relation concr\u00e8te"_qs};
        // In Russian the last two templates quote the query as well, while the intent sentence
        // leaves it bare.
        QTest::newRow("ru") << "ru" << QStringList{
            u"\u0422\u0435\u0440\u043c\u0438\u043d \u043d\u0430 \u0440\u0443\u0441\u0441\u043a\u043e\u043c \u044f\u0437\u044b\u043a\u0435: \u00ab{query}\u00bb"_qs,
            u"\u0438\u043d\u0444\u043e\u0440\u043c\u0430\u0446\u0438\u044f \u0438\u043c\u0435\u043d\u043d\u043e \u043e {query}"_qs,
            u"\u043a\u043e\u043d\u043a\u0440\u0435\u0442\u043d\u043e\u0435 \u0443\u0442\u0432\u0435\u0440\u0436\u0434\u0435\u043d\u0438\u0435, \u043f\u0440\u044f\u043c\u043e \u043e\u0442\u0432\u0435\u0447\u0430\u044e\u0449\u0435\u0435 \u043d\u0430 \u0442\u0435\u043c\u0443 \u00ab{query}\u00bb \u0441 \u043f\u043e\u043c\u043e\u0449\u044c\u044e \u0441\u0432\u044f\u0437\u0438, \u043c\u0435\u0445\u0430\u043d\u0438\u0437\u043c\u0430, \u0440\u0435\u0437\u0443\u043b\u044c\u0442\u0430\u0442\u0430 \u0438\u043b\u0438 \u0444\u0430\u043a\u0442\u0430"_qs,
            u"\u043e\u0431\u0449\u0438\u0439 \u043e\u0431\u0437\u043e\u0440 \u0438\u043b\u0438 \u0441\u0432\u043e\u0434\u043a\u0430 \u043b\u0438\u0442\u0435\u0440\u0430\u0442\u0443\u0440\u044b \u043f\u043e \u0442\u0435\u043c\u0435 \u00ab{query}\u00bb \u0431\u0435\u0437 \u043f\u0440\u044f\u043c\u043e\u0433\u043e \u043e\u0442\u0432\u0435\u0442\u0430 \u0438\u043b\u0438 \u043a\u043e\u043d\u043a\u0440\u0435\u0442\u043d\u043e\u0439 \u0441\u0432\u044f\u0437\u0438"_qs};
        QTest::newRow("ja") << "ja" << QStringList{
            u"\u65e5\u672c\u8a9e\u306e\u7528\u8a9e\uff1a\u300c{query}\u300d"_qs,
            u"{query}\u306b\u3064\u3044\u3066\u306e\u5177\u4f53\u7684\u306a\u60c5\u5831"_qs,
            u"\u5177\u4f53\u7684\u306a\u95a2\u4fc2\u3001\u4ed5\u7d44\u307f\u3001\u767a\u898b\u3001\u7d50\u679c\u3001\u4e8b\u5b9f\u306b\u3088\u3063\u3066{query}\u3078\u76f4\u63a5\u7b54\u3048\u308b\u660e\u78ba\u306a\u8a18\u8ff0"_qs,
            u"{query}\u306b\u3064\u3044\u3066\u76f4\u63a5\u7684\u306a\u7b54\u3048\u3084\u5177\u4f53\u7684\u306a\u95a2\u4fc2\u3092\u793a\u3055\u306a\u3044\u4e00\u822c\u7684\u80cc\u666f\u307e\u305f\u306f\u6587\u732e\u8981\u7d04"_qs};
    }
    void templates()
    {
        QFETCH(QString, locale);
        QFETCH(QStringList, expected);
        // Without components the list is exactly primary, term and intent, which makes the
        // positions 1 and 2 below dependable.
        const auto views = build_query_views("x y", locale, false);
        QCOMPARE(views.size(), size_t(3));
        // QString::replace changes the string it is called on, so the expected template is copied
        // first.
        QCOMPARE(views[1].text, QString(expected[0]).replace(u"{query}"_qs, u"x y"_qs));
        QCOMPARE(views[2].text, QString(expected[1]).replace(u"{query}"_qs, u"x y"_qs));
        // The untidy input must give the same sentences as "x y", which shows that the ranking
        // views clean the query too.
        const auto ranking = build_passage_ranking_views("  x\u00AD  y ", locale);
        QCOMPARE(ranking.size(), size_t(2));
        QCOMPARE(ranking[0].kind, QStringLiteral("direct_answer"));
        QCOMPARE(ranking[0].text, QString(expected[2]).replace(u"{query}"_qs, u"x y"_qs));
        QCOMPARE(ranking[1].kind, QStringLiteral("generic_summary"));
        QCOMPARE(ranking[1].text, QString(expected[3]).replace(u"{query}"_qs, u"x y"_qs));
        // The general summary describes what an answer should not look like and carries no weight
        // of its own.
        QCOMPARE(ranking[1].weight, 0.0);
    }

    void random_text_never_raises()
    {
        // Mixes hyphens of two kinds, digits from three scripts, Roman numerals, particles, a
        // loose accent and a soft hyphen, so that the rules for identifiers, numbers and particles
        // meet in odd combinations.
        const QStringList pieces{"COVID", "-", "19", " ", "\u2010", "ß", "İ", "ı", "ё", "機械", "の", "的", "、", "\u0301",
                                 "٣", "１４", "XIX", ".", "'", "/", "state-of-the-art", "\u00AD", "?", "policy"};
        const QStringList locales{"en", "ja", "zh", "tr", "ru", "other", "de_DE", ""};
        // A fixed seed repeats the same queries on every run.
        QRandomGenerator rng(109);
        for (int i = 0; i < 20000; ++i) {
            QString query;
            // Up to nine pieces are joined; zero gives an empty query, which has to be handled as
            // well.
            for (int k = rng.bounded(0, 10); k > 0; --k)
                query += pieces[rng.bounded(pieces.size())];
            const QString locale = locales[i % locales.size()];
            // The component limit runs from -1 to 11, so negative and zero limits are covered.
            const auto views = build_query_views(query, locale, true, rng.bounded(-1, 12));
            // A contrast that removes everything would leave an empty text, and such a view must
            // not be returned.
            for (const QueryView& v : views)
                QVERIFY(!v.text.isEmpty());
            // Without a given limit there are at most eight components.
            QVERIFY(query_components(query, locale).size() <= 8);
            // The result is not looked at; the call only has to return without raising.
            build_passage_ranking_views(query, locale);
        }
    }

    void passage_ranking_without_templates()
    {
        // Ranking views consist of templates alone, so a locale without them gives an empty list
        // instead of English sentences. A blank query gives none either.
        QVERIFY(build_passage_ranking_views("climate", "pt").empty());
        QVERIFY(build_passage_ranking_views("   ", "en").empty());
        // A query that names the placeholder is inserted as it is, never filled again.
        QCOMPARE(build_query_views("{query} x", "en", false)[2].text,
                 QStringLiteral("information specifically about {query} x"));
    }
};

// Creates a main function without a GUI, and the moc code for the class above is included after
// it.
QTEST_GUILESS_MAIN(TestSemanticQueryBridge)
#include "test_semantic_query_bridge.moc"
