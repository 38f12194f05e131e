/*
 * Pins down how the storage root is picked, created and turned into the fixed set of runtime
 * paths. Most slots feed a hand-filled StorageRootInputs either to preferred_storage_root, checked
 * as plain text, or to resolve_storage_root, checked against real temporary folders. The last slot
 * covers get_paths, whose result is one object shared by later calls, and it leaves VELMORAN_HOME
 * changed for the rest of the process. Channel words are normalized in a table of their own.
 */
#include "app_info.h"
#include "app_paths.h"

#include "support/temp_storage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using velmoran::StorageRootInputs;

namespace {

// Leaves velmoran_home, local_app_data and package_family_name at their defaults; a test sets the
// ones it needs. The fixed home and program folders let the table spell out expected roots as
// plain text.
StorageRootInputs inputs(bool frozen, const QString& channel = QStringLiteral("exe"))
{
    StorageRootInputs in;
    in.home_dir = QStringLiteral("/home/ana");
    in.program_root = QStringLiteral("/opt/velmoran-src");
    in.frozen = frozen;
    in.distribution_channel = channel;
    return in;
}

} // namespace

class TestAppPaths : public QObject {
    Q_OBJECT

    velmoran::test::TemporaryStorageRoot _root;

private Q_SLOTS:
    void preferred_root_data()
    {
        QTest::addColumn<QString>("home_env");
        QTest::addColumn<bool>("frozen");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("local_app_data");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("expected");

        QTest::newRow("home variable wins") << "/data/vm" << true << "store" << "/l" << "Fam" << "/data/vm";
        // The value is trimmed and its leading tilde replaced by home_dir, so " ~/research "
        // becomes /home/ana/research.
        QTest::newRow("home variable with home mark") << " ~/research " << false << "exe" << "" << "" << "/home/ana/research";
        QTest::newRow("blank home variable ignored") << "   " << false << "exe" << "" << "" << "/opt/velmoran-src";
        // An unfrozen run uses the program root even when the store channel, local app data and a
        // family name are all given.
        QTest::newRow("unpackaged run") << "" << false << "store" << "/l" << "Fam" << "/opt/velmoran-src";
        QTest::newRow("packaged exe") << "" << true << "exe" << "/users/ana/local" << "Fam" << "/users/ana/local/Velmoran";
        QTest::newRow("packaged exe without local app data") << "" << true << "exe" << "" << ""
                                                            << "/home/ana/AppData/Local/Velmoran";
        // The channel is matched without regard to case or outer blanks, so " Store " still leads
        // to the package folder.
        QTest::newRow("store with family") << "" << true << " Store " << "/users/ana/local" << "Tavrun.Velmoran_abc"
                                           << "/users/ana/local/Packages/Tavrun.Velmoran_abc/LocalCache/Local/Velmoran";
        // Local app data already lies under Packages and the family name here, though in another
        // letter case. The result gains just /Velmoran and no second Packages part.
        QTest::newRow("store already inside the package")
            << "" << true << "store" << "C:/Users/Ana/AppData/Local/PACKAGES/tavrun.velmoran_ABC/LocalCache/Local"
            << "Tavrun.Velmoran_abc" << "C:/Users/Ana/AppData/Local/PACKAGES/tavrun.velmoran_ABC/LocalCache/Local/Velmoran";
        // Backslashes count as separators when looking for the package folder, yet they are kept
        // as given, so the result mixes them with the joining slash.
        QTest::newRow("store inside the package with backslashes")
            << "" << true << "store" << "C:\\Users\\Ana\\AppData\\Local\\Packages\\Tavrun.Velmoran_abc\\LocalCache"
            << "Tavrun.Velmoran_abc" << "C:\\Users\\Ana\\AppData\\Local\\Packages\\Tavrun.Velmoran_abc\\LocalCache/Velmoran";
        QTest::newRow("store without family") << "" << true << "store" << "/users/ana/local" << "  "
                                              << "/users/ana/local/Velmoran";
    }

    void preferred_root()
    {
        QFETCH(QString, home_env);
        QFETCH(bool, frozen);
        QFETCH(QString, channel);
        QFETCH(QString, local_app_data);
        QFETCH(QString, family);
        QFETCH(QString, expected);
        StorageRootInputs in = inputs(frozen, channel);
        in.velmoran_home = home_env;
        in.local_app_data = local_app_data;
        in.package_family_name = family;
        QCOMPARE(velmoran::preferred_storage_root(in), expected);
    }

    void refused_root_falls_back_to_home_folder()
    {
        QTemporaryDir home;
        QFile blocker(home.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        StorageRootInputs in = inputs(false);
        in.home_dir = home.path();
        // No folder can be created beneath a regular file, so this root fails whatever rights the
        // test runs with.
        in.velmoran_home = blocker.fileName() + QStringLiteral("/root");
        const QString root = velmoran::resolve_storage_root(in);
        QCOMPARE(root, QFileInfo(home.filePath(QStringLiteral(".velmoran"))).canonicalFilePath());
        // canonicalFilePath is empty for a path that does not exist, so two empty strings could
        // match above; this check demands a real folder.
        QVERIFY(QFileInfo(root).isDir());
    }

    void resolved_root_is_canonical()
    {
        QTemporaryDir base;
        // The link sits beside the temporary folder, not inside it, so QTemporaryDir does not
        // remove it and the slot does so at the end.
        QVERIFY(QFile::link(base.path(), base.path() + QStringLiteral("-link")));
        StorageRootInputs in = inputs(false);
        in.velmoran_home = base.path() + QStringLiteral("-link/a/b");
        // a/b does not exist yet, so the call has to create it through the link and return the
        // path with the link resolved.
        const QString resolved = velmoran::resolve_storage_root(in);
        QCOMPARE(resolved, QFileInfo(base.filePath(QStringLiteral("a/b"))).canonicalFilePath());
        QFile::remove(base.path() + QStringLiteral("-link"));
    }

    void distribution_channel_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("store") << "store" << "store";
        QTest::newRow("upper with blanks") << "  STORE " << "store";
        QTest::newRow("exe") << "exe" << "exe";
        QTest::newRow("empty") << "" << "exe";
        QTest::newRow("null") << QString() << "exe";
        QTest::newRow("other word") << "msix" << "exe";
    }

    void distribution_channel()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(velmoran::app_info::normalize_distribution_channel(value), expected);
    }

    void get_paths_is_fixed_and_laid_out()
    {
        const velmoran::RuntimePaths& a = velmoran::get_paths();
        const velmoran::RuntimePaths& b = velmoran::get_paths();
        // Compares addresses, not contents: both calls must hand out the same object.
        QCOMPARE(&a, &b);
        // The temporary folder may itself be reached through a link, so the expected paths start
        // from its canonical form.
        const QString root = QFileInfo(_root.path()).canonicalFilePath();
        QCOMPARE(a.root_dir, root);
        QCOMPARE(a.settings_path, root + QStringLiteral("/config/settings.json"));
        QCOMPARE(a.db_path, root + QStringLiteral("/data/velmoran.db"));
        QCOMPARE(a.semantic_lock_path, root + QStringLiteral("/data/semantic/install.lock"));
        QCOMPARE(a.migration_marker_path, root + QStringLiteral("/data/storage_migration_marker.json"));
        // Adding or dropping a runtime directory changes this count, so the number has to move
        // with the list.
        QCOMPARE(a.runtime_directories().size(), 14);
        QVERIFY(!a.runtime_directories().contains(a.tessdata_dir));
        // A later change of the variable has no effect.
        qputenv("VELMORAN_HOME", "/elsewhere");
        QCOMPARE(velmoran::get_paths().root_dir, root);
    }
};

QTEST_GUILESS_MAIN(TestAppPaths)
#include "test_app_paths.moc"
