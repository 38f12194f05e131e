/*
 * Checks DOI detection at two levels: detect_doi on PDF files on disk, and own_doi on lists of
 * page texts handed over directly. A shell script writes the PDFs into a temporary directory
 * before the first test, and the file-based tests look them up there by name. In the data tables
 * an empty string stands for no DOI, so one row format covers both outcomes.
 */
#include "core/doi_detector.h"
#include "core/log.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;

class TestDoiDetector : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QProcess script;
        script.start(QStringLiteral("sh"), {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_pdf_fixtures.sh"), _dir.path()});
        // False both when sh cannot be started and when the script runs longer than 60 seconds.
        // The exit code below means something only once the script has ended.
        QVERIFY(script.waitForFinished(60000));
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
    }

    void detects_the_first_doi_of_the_first_pages_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("doi");
        QTest::newRow("resolver link in capitals, full stop") << "doi_resolver.pdf" << "10.1234/abc.def5";
        QTest::newRow("in parentheses") << "doi_parenthesised.pdf" << "10.1234/xyz";
        QTest::newRow("two on the first page") << "doi_two.pdf" << "10.1111/first.2020";
        QTest::newRow("on the third page") << "doi_third_page.pdf" << "10.98765/third-page";
        // Together with the row above this fixes the range of the search: a DOI on page three is
        // found, one on page four is not.
        QTest::newRow("only on page four") << "doi_fourth_page.pdf" << "";
        QTest::newRow("three-digit prefix") << "doi_short_prefix.pdf" << "";
        QTest::newRow("scanned, no text layer") << "scanned.pdf" << "";
        QTest::newRow("no pages") << "empty.pdf" << "";
    }

    void detects_the_first_doi_of_the_first_pages()
    {
        QFETCH(QString, file);
        QFETCH(QString, doi);
        const std::optional<QString> found = detect_doi(_dir.filePath(file));
        QCOMPARE(found.value_or(QString()), doi);
        // value_or turns a missing result and a present but empty one into the same text. This
        // second comparison tells them apart: a result holding "" would pass the line above and
        // fail here.
        QCOMPARE(found.has_value(), !doi.isEmpty());
    }

    void unreadable_files_give_none_and_a_log_entry()
    {
        struct Record {
            LogLevel level;
            QString message;
        };
        std::vector<Record> records;
        logging::set_sink([&](LogLevel level, const QString&, const QString& message, const QString&) {
            records.push_back({level, message});
        });
        for (const char* name : {"not_a_pdf.pdf", "encrypted.pdf", "missing.pdf"}) {
            const QString path = _dir.filePath(QString::fromLatin1(name));
            QVERIFY(!detect_doi(path).has_value());
            QVERIFY(!records.empty());
            // The path is part of the expected message, so the newest record must belong to this
            // file. From the second file on, the check for a non-empty list could be met by an
            // earlier entry.
            QCOMPARE(records.back().message, QStringLiteral("DOI detection failed for %1").arg(path));
            QCOMPARE(int(records.back().level), int(LogLevel::Error));
        }
        logging::detach_sink();
    }

    // The reference-list rules over page texts, in scripts a test PDF's Latin fonts cannot carry.
    void the_own_doi_stands_outside_reference_lists_data()
    {
        QTest::addColumn<QStringList>("pages");
        QTest::addColumn<QString>("doi");
        const QString entry =
            QStringLiteral("[1] A. Lee. Rivers. J. Riv. 3 (2001).\nhttps://doi.org/10.5555/cited.1\n\n");
        // Written as OWN.2 here but expected as own.2 in the rows, so own_doi has to return lower
        // case. The blank line at the end of this text and of entry closes the block, so whatever
        // is appended starts a new one.
        const QString own = QStringLiteral("Journal of Plains 4 (2024)\ndoi:10.5555/OWN.2\n\n");
        const struct {
            const char* tag;
            QStringList pages;
            QString doi;
        } cases[] = {
            {"under \u0421\u043f\u0438\u0441\u043e\u043a \u043b\u0438\u0442\u0435\u0440\u0430\u0442\u0443\u0440\u044b",
             {QStringLiteral("Title\n\n"
                             "\u0421\u043f\u0438\u0441\u043e\u043a \u043b\u0438\u0442\u0435\u0440\u0430\u0442\u0443\u0440\u044b\n\n"
                             "\u0418\u0432\u0430\u043d\u043e\u0432 \u0418. 2001. doi:10.5555/cited.1\n")},
             {}},
            {"under \u53c2\u8003\u6587\u732e",
             {QStringLiteral("Title\n\n\u53c2\u8003\u6587\u732e\nLi 2001. doi:10.5555/cited.1\n")},
             {}},
            {"heading on page 2, more of the list on page 3",
             {QStringLiteral("Title\n\n"), QStringLiteral("References\n\n"),
              QStringLiteral("Lee A. doi:10.5555/cited.1\n")},
             {}},
            {"labelled entry without heading", {QStringLiteral("Title\n\n") + entry}, {}},
            {"own DOI before the list", {own + QStringLiteral("References\n") + entry}, QStringLiteral("10.5555/own.2")},
            {"own DOI after a labelled entry's block", {entry + own}, QStringLiteral("10.5555/own.2")},
            {"own DOI on page 3 after a list on page 2",
             {QStringLiteral("Title\n\n"), QStringLiteral("Title\n\n") + entry, own}, QStringLiteral("10.5555/own.2")},
            {"a line that wraps to the word references",
             {QStringLiteral("See the sample files for the\nreferences.\n") + own}, QStringLiteral("10.5555/own.2")},
            {"a DOI opening a line is no label", {QStringLiteral("10.5555/own.2\n")}, QStringLiteral("10.5555/own.2")},
            {"only on page 4", {QStringLiteral("a\n"), QStringLiteral("b\n"), QStringLiteral("c\n"), own}, {}},
        };
        // The last row places on page 4 the same text that is accepted on page 3 a few rows
        // earlier, so own_doi itself has to stop after three pages.
        for (const auto& c : cases)
            QTest::newRow(c.tag) << c.pages << c.doi;
    }

    void the_own_doi_stands_outside_reference_lists()
    {
        QFETCH(QStringList, pages);
        QFETCH(QString, doi);
        QCOMPARE(own_doi(pages).value_or(QString()), doi);
    }
};

QTEST_GUILESS_MAIN(TestDoiDetector)
#include "test_doi_detector.moc"
