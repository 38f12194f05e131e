/*
 * Checks how version texts are read, ordered and matched. A chain in rising order tests <=> on
 * every pair, a table of paired spellings tests ==, and a list of malformed texts tests that parse
 * refuses them with a result that converts to false.
 */
#include "util/release_version.h"

#include <QtTest>

using velmoran::ReleaseVersion;

class TestReleaseVersion : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every version in this list is strictly older than the next one.
    void ascending_chain()
    {
        // Some steps are easy to get wrong: a numeric local part ranks above a textual one
        // (1.0+abc.5 before 1.0+5), numbers compare by value (1.9 before 1.10), one release number
        // is too large for 64 bits, and an epoch outranks everything after it (1!0.1 comes last).
        const QStringList chain = {
            QStringLiteral("1.0.dev0"),   QStringLiteral("1.0a1.dev1"),      QStringLiteral("1.0a1"),
            QStringLiteral("1.0a1.post1"), QStringLiteral("1.0a2"),          QStringLiteral("1.0b1"),
            QStringLiteral("1.0rc1"),     QStringLiteral("1.0rc2"),          QStringLiteral("1.0"),
            QStringLiteral("1.0+abc"),    QStringLiteral("1.0+abc.5"),       QStringLiteral("1.0+5"),
            QStringLiteral("1.0.post1.dev0"), QStringLiteral("1.0.post1"),   QStringLiteral("1.0.1"),
            QStringLiteral("1.2.0"),      QStringLiteral("1.2.1rc1"),        QStringLiteral("1.2.1"),
            QStringLiteral("1.9"),        QStringLiteral("1.10"),            QStringLiteral("99999999999999999999.0"),
            QStringLiteral("1!0.1"),
        };
        for (qsizetype i = 0; i < chain.size(); ++i) {
            const auto left = ReleaseVersion::parse(chain[i]);
            QVERIFY2(left, qPrintable(chain[i]));
            for (qsizetype j = 0; j < chain.size(); ++j) {
                const auto right = ReleaseVersion::parse(chain[j]);
                // The order of the positions is the expected order of the versions, so each pair
                // is tried both ways round and each version also against itself.
                const auto expected = i <=> j;
                QVERIFY2((*left <=> *right) == expected, qPrintable(chain[i] + QStringLiteral(" vs ") + chain[j]));
            }
        }
    }

    void equal_spellings_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::newRow("trailing zero") << "1.3" << "1.3.0";
        QTest::newRow("several trailing zeros") << "1.3" << "1.3.0.0";
        QTest::newRow("leading v, blanks, capitals") << " V1.3 \n" << "1.3";
        QTest::newRow("leading zeros") << "01.002" << "1.2";
        QTest::newRow("alpha") << "1.0ALPHA1" << "1.0a1";
        QTest::newRow("beta with separators") << "1.0-beta.2" << "1.0b2";
        QTest::newRow("c is rc") << "1.0c1" << "1.0rc1";
        // A missing number counts as 0, here and in the "rev" and "dev" rows.
        QTest::newRow("implicit pre number") << "1.0pre" << "1.0rc0";
        // A dash followed by a bare number means a post release, not a pre-release.
        QTest::newRow("dash post") << "1.0-1" << "1.0.post1";
        QTest::newRow("rev") << "1.0rev" << "1.0.post0";
        QTest::newRow("implicit dev number") << "1.0.dev" << "1.0dev0";
        QTest::newRow("local separators and case") << "1.0+Ubuntu-1" << "1.0+ubuntu.1";
        QTest::newRow("zero epoch") << "0!1.0" << "1.0";
    }
    void equal_spellings()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        const auto a = ReleaseVersion::parse(left);
        const auto b = ReleaseVersion::parse(right);
        QVERIFY(a && b);
        QVERIFY(*a == *b);
    }

    void not_versions_data()
    {
        QTest::addColumn<QString>("text");
        // Mostly near misses of valid forms. Blanks around a version are accepted, but one inside
        // it, as in "1.0 beta", is not.
        for (const char* text : {"", "abc", "v", "vv1", "1.", ".1", "1..2", "1.0-", "1.0+", "1.0 beta", "1.0a1a2",
                                 "1.0.0-alpha+", "latest"}) {
            QTest::newRow(text) << QString::fromLatin1(text);
        }
        // These are Arabic-Indic digits, which Unicode-aware digit tests accept; only ASCII digits
        // may count.
        QTest::newRow("non-ASCII digits") << QStringLiteral("\u0661.\u0662");
    }
    void not_versions()
    {
        QFETCH(QString, text);
        QVERIFY(!ReleaseVersion::parse(text));
    }
};

QTEST_GUILESS_MAIN(TestReleaseVersion)
#include "test_release_version.moc"
