/*
 * Checks how free text is mapped to a citation style code, which registry entry a code leads to,
 * and how the enums convert to and from strings. The normaliser runs first over a table of
 * spellings and then over the registry's own labels, so tolerated input and registered data are
 * tested against each other. The tests only read the registry and keep no state between them, so
 * their order does not matter.
 */
#include "core/citation_styles.h"

#include <QTest>

using namespace velmoran;

class TestCitationStyles : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void normalize_style_code_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // Null and empty strings both take the default fallback, just as an unknown name does.
        QTest::newRow("null") << QString() << "APA7";
        QTest::newRow("empty") << "" << "APA7";
        QTest::newRow("other style") << "Harvard" << "APA7";
        QTest::newRow("lower ieee") << "ieee" << "IEEE";
        QTest::newRow("nb label lower, padded") << "  chicago 18 notes-bibliography  " << "CHICAGO18NB";
        QTest::newRow("ad long form") << "Chicago18AuthorDate" << "CHICAGO18AD";
        QTest::newRow("nb long form") << "CHICAGO18NOTESBIBLIOGRAPHY" << "CHICAGO18NB";
        // Only U+0020 is removed inside, so another blank leaves the value unrecognised.
        QTest::newRow("inner no-break space") << QStringLiteral("MLA\u00a09") << "APA7";
        // Tabs and line breaks are trimmed at the ends, although inside the value they would count
        // as unrecognised characters.
        QTest::newRow("tab around") << "\tmla9\n" << "MLA9";
    }

    void normalize_style_code()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        // The qualification is needed: inside the class the plain name finds this slot, which
        // hides the library function.
        QCOMPARE(velmoran::normalize_style_code(value), expected);
    }

    void every_label_normalises_to_its_code()
    {
        // A failed comparison leaves the test, so the indexed access below cannot run past the
        // shorter list.
        QCOMPARE(SUPPORTED_STYLE_CODES.size(), qsizetype(STYLE_SPECS.size()));
        for (std::size_t i = 0; i < STYLE_SPECS.size(); ++i) {
            const CitationStyleSpec& style = STYLE_SPECS[i];
            QCOMPARE(SUPPORTED_STYLE_CODES.at(qsizetype(i)), style.code);
            QCOMPARE(velmoran::normalize_style_code(style.label), style.code);
            QCOMPARE(velmoran::normalize_style_code(style.label.toLower()), style.code);
            QCOMPARE(get_style_spec(style.code).code, style.code);
        }
    }

    void unknown_values_fall_back()
    {
        // The second argument replaces the APA7 default and comes back as given, even though
        // "keep" is no style code.
        QCOMPARE(velmoran::normalize_style_code(QStringLiteral("Vancouver"), QStringLiteral("keep")),
                 QStringLiteral("keep"));
        const CitationStyleSpec& style = get_style_spec(QStringLiteral("nope"));
        QCOMPARE(style.code, QStringLiteral("APA7"));
        QCOMPARE(style.heading_term, QStringLiteral("references"));
    }

    void registry_fields()
    {
        // The fields other modules read, per style.
        const CitationStyleSpec& nb = get_style_spec(QStringLiteral("CHICAGO18NB"));
        QCOMPARE(nb.label, QStringLiteral("Chicago 18 Notes-Bibliography"));
        QCOMPARE(nb.citation_field, QStringLiteral("chicago18nb_note"));
        QCOMPARE(nb.heading_term, QStringLiteral("bibliography"));
        QCOMPARE(nb.mode, CitationMode::Note);
        QCOMPARE(nb.punctuation_policy, PunctuationPolicy::NoteAfterTerminal);
        const CitationStyleSpec& ieee = get_style_spec(QStringLiteral("IEEE"));
        QCOMPARE(ieee.bibliography_sort, BibliographySort::CitationOrder);
        QCOMPARE(ieee.citation_field, QStringLiteral("ieee_inline"));
        QCOMPARE(get_style_spec(QStringLiteral("MLA9")).heading_term, QStringLiteral("bibliography"));
        QCOMPARE(get_style_spec(QStringLiteral("CHICAGO18AD")).bibliography_field,
                 QStringLiteral("chicago18ad_bibliography"));
    }

    void enum_strings_round_trip()
    {
        for (auto mode : {CitationMode::Parenthetical, CitationMode::Numeric, CitationMode::Note})
            QCOMPARE(citation_mode_from_string(to_string(mode)), mode);
        for (auto policy : {PunctuationPolicy::Legacy, PunctuationPolicy::BeforeTerminal,
                            PunctuationPolicy::NoteAfterTerminal})
            QCOMPARE(punctuation_policy_from_string(to_string(policy)), policy);
        // A round trip would still pass if both directions changed their spelling, so one literal
        // is pinned here.
        QCOMPARE(to_string(BibliographySort::CitationOrder), QStringLiteral("citation_order"));
        QCOMPARE(note_form_from_string(QStringLiteral("short")), NoteForm::Short);
        // Matching is case-sensitive, and an unknown string gives an empty result instead of a
        // default form.
        QVERIFY(!note_form_from_string(QStringLiteral("Short")));
    }
};

QTEST_GUILESS_MAIN(TestCitationStyles)
#include "test_citation_styles.moc"
