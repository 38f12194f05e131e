/*
 * Checks where a finished citation is placed in a passage and how the two are spaced. A single
 * table drives the test, and each row gives the passage, the citation, the style code and the full
 * expected text. The style decides between three placements: before the closing mark, after the
 * whole passage, or glued to its end.
 */
#include "core/citation_text.h"

#include <QTest>

using namespace velmoran;

class TestCitationText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void append_inline_citation_data()
    {
        QTest::addColumn<QString>("passage");
        QTest::addColumn<QString>("citation");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("expected");

        QTest::newRow("mla before full stop")
            << "The sky is blue." << "(Smith 12)" << "MLA9" << "The sky is blue (Smith 12).";
        QTest::newRow("apa after passage")
            << "The sky is blue." << "(Smith, 2020, p. 12)" << "APA7" << "The sky is blue. (Smith, 2020, p. 12)";
        // The mark is found behind the closing quote and bracket. The citation goes in front of
        // it, and mark and closers keep their order.
        QTest::newRow("ieee before mark and closers")
            << QStringLiteral("He said \u201cno.\u201d)") << "[3]" << "IEEE"
            << QStringLiteral("He said \u201cno [3].\u201d)");
        QTest::newRow("ieee straight closers keep order")
            << "It ended!'\"]" << "[1]" << "ieee" << "It ended [1]!'\"]";
        QTest::newRow("chicago ad ideographic stop")
            << QStringLiteral("天是蓝的。") << "(Li 2020, 5)" << "CHICAGO18AD" << QStringLiteral("天是蓝的 (Li 2020, 5)。");
        QTest::newRow("full-width question mark")
            << QStringLiteral("Why\uff1f") << "(Doe 4)" << "MLA9" << QStringLiteral("Why (Doe 4)\uff1f");
        QTest::newRow("space before mark dropped")
            << "Done ." << "(A 1)" << "MLA9" << "Done (A 1).";
        // A note number follows the stop with no space, unlike the bracketed citations.
        QTest::newRow("nb glued after stop")
            << "The end." << QStringLiteral("\u00b9") << "CHICAGO18NB" << QStringLiteral("The end.\u00b9");
        QTest::newRow("nb glued without stop")
            << "The end" << QStringLiteral("\u00b2") << " chicago18nb " << QStringLiteral("The end\u00b2");
        QTest::newRow("ieee no terminal mark")
            << "No mark here" << "[2]" << "IEEE" << "No mark here [2]";
        // Closers are skipped only to look for a mark. Without one, the citation stays outside the
        // quote.
        QTest::newRow("closer without mark")
            << "Quoted\u201d" << "[2]" << "IEEE" << QStringLiteral("Quoted\u201d [2]");
        // The full label is not accepted as CHICAGO18AD here, so the citation lands after the
        // stop. Callers must pass the code.
        QTest::newRow("label not mapped by joiner")
            << "Text." << "(Doe 2020, 4)" << "Chicago 18 Author-Date" << "Text. (Doe 2020, 4)";
        QTest::newRow("unknown format like apa") << "Text." << "(X)" << "" << "Text. (X)";
        QTest::newRow("empty passage") << "  " << " (Doe 4) " << "MLA9" << "(Doe 4)";
        QTest::newRow("empty citation") << " Text. " << "" << "MLA9" << "Text.";
        // Nothing precedes the mark, so no separating space is added.
        QTest::newRow("passage only a mark") << "." << "(A)" << "MLA9" << "(A).";
    }

    void append_inline_citation()
    {
        QFETCH(QString, passage);
        QFETCH(QString, citation);
        QFETCH(QString, format);
        QFETCH(QString, expected);
        QCOMPARE(velmoran::append_inline_citation(passage, citation, format), expected);
    }
};

QTEST_GUILESS_MAIN(TestCitationText)
#include "test_citation_text.moc"
