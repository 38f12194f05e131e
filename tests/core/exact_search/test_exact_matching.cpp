#include "core/exact_search/exact_search_test_support.h"

using namespace velmoran;
using namespace velmoran::exact_search_test;

class TestExactMatching : public QObject, public ExactSearchFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void init() { reset(); }

    void match_ranges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("ranges");
        QTest::newRow("sharp s") << QStringLiteral("Die Straße hier") << "strasse" << "4-10";
        QTest::newRow("upper") << QStringLiteral("Die Straße hier") << "STRASSE" << "4-10";
        QTest::newRow("inside sharp s") << QStringLiteral("Straße") << "s" << "0-1,4-5";
        QTest::newRow("dotted capital") << QStringLiteral("İstanbul istanbul ıstanbul") << QStringLiteral("İstanbul") << "0-8,9-17";
        QTest::newRow("lower i") << QStringLiteral("İstanbul istanbul ıstanbul") << "istanbul" << "0-8,9-17";
        QTest::newRow("capital I") << QStringLiteral("İstanbul istanbul ıstanbul") << "ISTANBUL" << "0-8,9-17";
        QTest::newRow("no overlap") << "aaaa" << "aa" << "0-2,2-4";
        QTest::newRow("astral offsets") << QStringLiteral("𝒜𝒜 word") << "WORD" << "3-7";
        QTest::newRow("none") << "abc" << "x" << "";
    }

    void match_ranges()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QString, ranges);
        const QString needle = SearchEngine::_search_fold(SearchEngine::_normalize_text(query));
        QCOMPARE(describe(SearchEngine::_casefold_match_ranges(text, needle)), ranges);
    }

    void excerpts_data()
    {
        // Each excerpt as "text|ranges|SE" (natural start / end flags).
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("two matches one sentence") << "First one. The cat saw a cat. Last." << "cat"
                                                  << QStringList{"The cat saw a cat.|4-7,14-17|SE"};
        QTest::newRow("repeated sentence") << "A cat. A cat." << "cat" << QStringList{"A cat.|2-5|SE"};
        QTest::newRow("across sentences") << "It ends here. Next starts." << "here. next"
                                          << QStringList{"It ends here. Next starts.|8-18|SE"};
        QTest::newRow("soft hyphen") << QStringLiteral("Intro. The inter\u00ADnational law holds. End.") << "international"
                                     << QStringList{"The international law holds.|4-17|SE"};
        QTest::newRow("leading number later") << "Results came. 25 participants took part." << "25 participants"
                                              << QStringList{"25 participants took part.|0-15|-E"};
        QTest::newRow("page marker first") << "Page 3 The study ends." << "page 3" << QStringList{"The study ends.||SE"};
        QTest::newRow("no sentence end") << "a tail with cat" << "cat" << QStringList{"a tail with cat|12-15|-"};
        QTest::newRow("cjk") << QStringLiteral("東京 大学は古い。新しい。") << QStringLiteral("東京 大学")
                             << QStringList{QStringLiteral("東京大学は古い。|0-4|SE")};
    }

    void excerpts()
    {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        const QString needle = SearchEngine::_search_fold(SearchEngine::_normalize_text(query));
        QStringList got;
        for (const ExactSearchExcerpt& e : SearchEngine::_exact_excerpts(text, needle, QStringLiteral("en"))) {
            const QString flags = QString(e.natural_start ? "S" : "") + (e.natural_end ? "E" : "");
            got << QStringLiteral("%1|%2|%3").arg(e.text, describe(e.match_ranges), flags.isEmpty() ? "-" : (e.natural_start ? flags : "-" + flags));
        }
        QCOMPARE(got, expected);
    }
};

QTEST_GUILESS_MAIN(TestExactMatching)
#include "test_exact_matching.moc"
