#include "formats/apa7.h"
#include "formats/engine_library.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;
using namespace velmoran::formats;

// The engine library of this process reads a folder with the other data files but without the
// APA 7 rule file: the library does not load, and the engine refuses to format rather than store
// fall-back texts as if they were citations.
class TestApa7Unavailable : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _folder;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_folder.isValid());
        // Every data file of the shipped library but this engine's own.
        const QDir shipped(engine_data_directory());
        for (const QString& name : shipped.entryList({QStringLiteral("*.json")}, QDir::Files)) {
            if (name != QLatin1String(APA7_RULES_FILE))
                QVERIFY(QFile::copy(shipped.filePath(name), QDir(_folder.path()).filePath(name)));
        }
        set_engine_data_directory(_folder.path());
    }

    void library_needs_the_rule_file()
    {
        QVERIFY(!engine_library_available());
        QVERIFY(engine_library_error().contains(QString::fromLatin1(APA7_RULES_FILE)));
    }

    void no_formatting_without_it()
    {
        const SourceRecord source = json::Json::parse(R"({"authors": [{"last": "Smith"}], "year": 2020})");
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY_THROWS_EXCEPTION(EngineLibraryError, APA7Engine::format_inline(source, QStringLiteral("5")));
            QVERIFY_THROWS_EXCEPTION(EngineLibraryError, APA7Engine::format_bibliography(source));
            QVERIFY_THROWS_EXCEPTION(EngineLibraryError, APA7Engine::format_bibliography_html(source));
            QVERIFY_THROWS_EXCEPTION(EngineLibraryError, APA7Engine::format_footnote(source));
        }
        // The translation normaliser reads no data file.
        QCOMPARE(APA7Engine::normalize_translation_for_bibliography(QStringLiteral("THE HISTORY OF SPAIN"),
                                                                    QStringLiteral("en")),
                 QStringLiteral("The history of Spain"));
    }
};

QTEST_GUILESS_MAIN(TestApa7Unavailable)
#include "test_apa7_unavailable.moc"
