#include "core/citation_styles.h"
#include "formats/common.h"
#include "formats/engine_library.h"

#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;

// The engine library of this process reads a folder without data files: nothing that needs the
// library may work, every time it is asked.
class TestEngineLibraryUnavailable : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _empty;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_empty.isValid());
        formats::set_engine_data_directory(_empty.path());
    }

    void no_engine_is_available()
    {
        QVERIFY(!formats::engine_library_available());
        QVERIFY(formats::engine_library_error().contains(QString::fromLatin1(formats::CITATION_TERMS_FILE)));
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY_THROWS_EXCEPTION(formats::EngineLibraryError, formats::engine_data());
            QVERIFY_THROWS_EXCEPTION(formats::EngineLibraryError,
                                     formats::common::term(QStringLiteral("en"), QStringLiteral("and"), QStringLiteral("and")));
            QVERIFY_THROWS_EXCEPTION(formats::EngineLibraryError,
                                     formats::common::normalized_year(json::Json::object(), QStringLiteral("en")));
        }
    }

    void the_folder_is_read_once()
    {
        // A later change of folder does not revive the library.
        formats::set_engine_data_directory(QStringLiteral(VELMORAN_TEST_DATA_DIR "/formats/terms"));
        QVERIFY(!formats::engine_library_available());
    }

    void registry_does_not_depend_on_the_library()
    {
        QCOMPARE(get_style_spec(QStringLiteral("ieee")).code, QStringLiteral("IEEE"));
    }
};

QTEST_GUILESS_MAIN(TestEngineLibraryUnavailable)
#include "test_engine_library_unavailable.moc"
