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
            QCOMPARE(records.back().message, QStringLiteral("DOI detection failed for %1").arg(path));
            QCOMPARE(int(records.back().level), int(LogLevel::Error));
        }
        logging::detach_sink();
    }
};

QTEST_GUILESS_MAIN(TestDoiDetector)
#include "test_doi_detector.moc"
