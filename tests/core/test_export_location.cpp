/*
 * Checks which folder ExportLocationService offers for an export and which one it remembers after
 * a successful write. The memory is a single settings key that the tests write and read directly,
 * so they can compare the stored value with what directory() makes of it. The key is emptied
 * before each test, which makes the exports folder of the storage root the starting answer. Most
 * tests then store a folder, change something about it and look at both values.
 */
#include "core/export_location.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "support/temp_storage.h"
#include "support/unprivileged.h"
#include "util/json_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;

namespace {

// Writes the key without the checks made by record_success, so a test can store a folder that the
// service itself would not accept.
void remember(const QString& folder)
{
    update_settings([&folder](SettingsRecord& record) { record["last_export_directory"] = json::to_utf8(folder); });
}

// Returns the stored text as it is, which lets a test tell a folder that is merely not offered
// from one that was forgotten.
QString remembered()
{
    return json::string_or(load_settings()["last_export_directory"]);
}

} // namespace

class TestExportLocation : public QObject {
    Q_OBJECT

private:
    test::TemporaryStorageRoot _root;
    QTemporaryDir _elsewhere;

private Q_SLOTS:
    void init() { remember(QString()); }

    void without_a_remembered_folder_the_exports_folder_is_offered()
    {
        const QString exports = get_paths().exports_dir;
        // With the folder gone, the isDir() check below shows that initial_path creates it and
        // does not just name it.
        QDir(exports).removeRecursively();
        QCOMPARE(ExportLocationService::initial_path(QStringLiteral("pdf-notes.txt")),
                 exports + QStringLiteral("/pdf-notes.txt"));
        QVERIFY(QFileInfo(exports).isDir());
        QCOMPARE(ExportLocationService::directory(), exports);
    }

    void suggestion_contributes_only_its_base_name_data()
    {
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QStringLiteral("report.pdf") << QStringLiteral("report.pdf");
        QTest::newRow("folder part") << QStringLiteral("/etc/some/where/report.pdf") << QStringLiteral("report.pdf");
        QTest::newRow("relative folder") << QStringLiteral("a/b/Notes \u00e9.txt") << QStringLiteral("Notes \u00e9.txt");
        QTest::newRow("empty") << QString() << QStringLiteral("export");
        QTest::newRow("only a folder") << QStringLiteral("/") << QStringLiteral("export");
        // Joined to the folder unchanged, ".." would name the parent directory and not a file, so
        // it gets the default name like the other suggestions without a usable base name.
        QTest::newRow("parent") << QStringLiteral("..") << QStringLiteral("export");
    }

    void suggestion_contributes_only_its_base_name()
    {
        QFETCH(QString, suggested);
        QFETCH(QString, name);
        const QString folder = QFileInfo(_elsewhere.path()).canonicalFilePath();
        remember(folder);
        QCOMPARE(ExportLocationService::initial_path(suggested), folder + QLatin1Char('/') + name);
    }

    void record_success_remembers_the_written_files_folder()
    {
        // The temporary path may itself run through a symbolic link. The canonical form makes the
        // expected text match a path whose links have been resolved.
        const QString folder = QFileInfo(_elsewhere.path()).canonicalFilePath();
        const QString sub = folder + QStringLiteral("/sub");
        QDir().mkpath(sub);
        const QString link = folder + QStringLiteral("/link-to-sub");
        QVERIFY(QFile::link(sub, link));

        // The file itself is never created; only its folder has to exist. Here
        // link-to-sub/bibliography.html leads to sub being stored.
        ExportLocationService::record_success(link + QStringLiteral("/bibliography.html"));
        QCOMPARE(remembered(), sub); // links resolved
        QCOMPARE(ExportLocationService::directory(), sub);

        // A bare file name was written into the current folder.
        const QString cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(folder));
        ExportLocationService::record_success(QStringLiteral("notes.txt"));
        // The current folder belongs to the whole process, and a failing QCOMPARE returns at once,
        // so it is restored before the comparison.
        QDir::setCurrent(cwd);
        QCOMPARE(remembered(), folder);

        // A folder that does not exist is not remembered.
        ExportLocationService::record_success(folder + QStringLiteral("/missing/out.txt"));
        // The value still comes from the step before, which shows that a refused folder leaves the
        // key alone and does not clear it.
        QCOMPARE(remembered(), folder);
    }

    void unusable_folder_falls_back_without_clearing_the_key()
    {
        QTemporaryDir temporary;
        const QString gone = temporary.filePath(QStringLiteral("gone"));
        QDir().mkpath(gone);
        remember(gone);
        // Shows that the folder is accepted while it exists, so the fallback after its removal can
        // only come from its absence.
        QCOMPARE(ExportLocationService::directory(), gone);
        QDir(gone).removeRecursively();
        QCOMPARE(ExportLocationService::directory(), get_paths().exports_dir);
        // The path stays stored although it is not offered, so the folder can be used again once
        // it is back.
        QCOMPARE(remembered(), gone);

        remember(QStringLiteral("   "));
        QCOMPARE(ExportLocationService::directory(), get_paths().exports_dir);
    }

    // A storage root copied elsewhere remembers the original's folders: the copy offers its own
    // exports folder instead, and a folder that is no storage root's is offered as before.
    void folders_of_another_storage_root_are_not_offered()
    {
        const QString original = QFileInfo(_elsewhere.path()).canonicalFilePath() + QStringLiteral("/original");
        QVERIFY(QDir().mkpath(original + QStringLiteral("/data/exports/sub")));
        const QString plain = QFileInfo(_elsewhere.path()).canonicalFilePath() + QStringLiteral("/plain");
        QVERIFY(QDir().mkpath(plain));
        // An empty velmoran.db in the data folder is enough to mark a storage root. It lies one
        // level above exports and two above exports/sub, so the search for it has to climb more
        // than one parent; the plain folder has none above it.
        QFile database(original + QStringLiteral("/data/velmoran.db"));
        QVERIFY(database.open(QIODevice::WriteOnly));
        database.close();
        for (const QString& folder : {original + QStringLiteral("/data/exports"), original + QStringLiteral("/data/exports/sub")}) {
            remember(folder);
            QCOMPARE(ExportLocationService::directory(), get_paths().exports_dir);
        }
        remember(plain);
        QCOMPARE(ExportLocationService::directory(), plain);
        // This storage root's own folders stay offered.
        const QString own = get_paths().data_dir + QStringLiteral("/mine");
        QVERIFY(QDir().mkpath(own));
        QFile own_database(get_paths().db_path);
        // Append creates the database file if it is missing and keeps its contents if it is there.
        // With it in place, the folder is accepted because it belongs to this storage root, not
        // because no database was found.
        QVERIFY(own_database.open(QIODevice::Append));
        own_database.close();
        remember(own);
        QCOMPARE(ExportLocationService::directory(), own);
    }

    void home_mark_is_expanded()
    {
        QTemporaryDir home;
        QDir().mkpath(home.filePath(QStringLiteral("Exports")));
        const QByteArray saved_home = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        remember(QStringLiteral("~/Exports"));
        const QString directory = ExportLocationService::directory();
        // Restored before the comparison, since a failure there would return early and leave later
        // tests with the wrong home.
        qputenv("HOME", saved_home);
        QCOMPARE(directory, home.filePath(QStringLiteral("Exports")));
    }

    void read_only_folders_are_neither_offered_nor_remembered()
    {
        // Root can write to a folder whatever its permission bits say, so the checks run as an
        // ordinary user, who first needs access to the storage root that holds the settings.
        QVERIFY(test::give_to_unprivileged(_root.path()));
        QVERIFY(test::run_unprivileged([] {
            QTemporaryDir temporary;
            const QString locked = temporary.filePath(QStringLiteral("locked"));
            QDir().mkpath(locked);
            remember(locked);
            // Read and execute still let the user list and enter the folder, but no file can be
            // created in it.
            QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            QCOMPARE(ExportLocationService::directory(), get_paths().exports_dir);
            QCOMPARE(remembered(), locked);

            // Emptied first, so that an empty key afterwards proves record_success stored nothing.
            remember(QString());
            ExportLocationService::record_success(locked + QStringLiteral("/out.txt"));
            QCOMPARE(remembered(), QString());
            QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }));
    }
};

QTEST_GUILESS_MAIN(TestExportLocation)
#include "test_export_location.moc"
