/*
 * Runs the CMake install of the build tree into a temporary prefix, checks which files arrive
 * there, then starts the installed binary without a display and reads its log. The install happens
 * once in initTestCase, and both tests work on that one tree without depending on each other. The
 * started program gets a storage root of its own beside the prefix, and its log line is the
 * evidence for where it found its data.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The program installed under a fresh prefix must run from there alone: its libraries through the
// relative run path, and the engine data, locale tables and images from the installed share folder.
class TestInstalledProgram : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // Below the temporary directory, so the installed tree is removed together with it.
    QString prefix() const { return _dir.filePath(QStringLiteral("prefix")); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QProcess install;
        install.start(QStringLiteral(VELMORAN_TEST_CMAKE),
                      {QStringLiteral("--install"), QStringLiteral(VELMORAN_TEST_BUILD_DIR), QStringLiteral("--prefix"),
                       prefix()});
        // Five minutes instead of Qt's default of 30 seconds. The call also returns false when
        // cmake could not be started.
        QVERIFY(install.waitForFinished(300000));
        // The exit code means something after a normal exit, so the status is tested first.
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
                 install.readAllStandardError().constData());
    }

    void installs_program_libraries_and_shipped_files()
    {
        const QStringList expected = {
            QStringLiteral("bin/velmoran"),
            QStringLiteral("share/velmoran/formats/citation_terms.json"),
            QStringLiteral("share/velmoran/formats/apa7_rules.json"),
            QStringLiteral("share/velmoran/formats/mla9_rules.json"),
            QStringLiteral("share/velmoran/locales/en.json"),
            QStringLiteral("share/velmoran/locales/de.json"),
            QStringLiteral("share/velmoran/assets/velmoran_logo_1024.png"),
            QStringLiteral("share/velmoran/assets/caret_dark.svg"),
        };
        for (const QString& relative : expected)
            QVERIFY2(QFileInfo::exists(QDir(prefix()).filePath(relative)), qPrintable(relative));
        QStringList libraries;
        // Searched at any depth, because the library folder's name differs between systems (lib,
        // lib64).
        QDirIterator it(prefix(), {QStringLiteral("libvelmoran_*.so")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            libraries << QFileInfo(it.next()).fileName();
        // QDirIterator promises no order, and the comparison below is exact: a missing library
        // fails it, and so does an extra one.
        libraries.sort();
        QCOMPARE(libraries, (QStringList{QStringLiteral("libvelmoran_base.so"), QStringLiteral("libvelmoran_core.so"),
                                         QStringLiteral("libvelmoran_ui.so")}));
    }

    void installed_program_reads_its_own_files()
    {
        // A storage root whose settings ask for German; the program reports at start where its
        // shipped files came from and whether the engines and the German table were usable.
        const QString home = _dir.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home + QStringLiteral("/config")));
        QFile settings(home + QStringLiteral("/config/settings.json"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("{\"language\": \"de\", \"onboarding_done\": true}");
        // Closing flushes the settings to disk before the program starts and reads them.
        settings.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORAN_HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // An inherited library path could lead the loader to the build tree's libraries and hide a
        // broken run path.
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(prefix() + QStringLiteral("/bin/velmoran"), {});
        QVERIFY(program.waitForStarted(10000));

        const QString log_path = home + QStringLiteral("/logs/velmoran.log");
        QString line;
        // Evaluated again until it returns true or 30 seconds pass, so a log that does not exist
        // yet just means another try. The matching line is kept outside the lambda for the check
        // further down.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     QFile log(log_path);
                                     if (!log.open(QIODevice::ReadOnly))
                                         return false;
                                     for (const QByteArray& raw : log.readAll().split('\n')) {
                                         if (raw.contains("Shipped files from")) {
                                             line = QString::fromUtf8(raw);
                                             return true;
                                         }
                                     }
                                     return false;
                                 }()),
                                 30000);
        // On Unix this sends SIGTERM. The program has to handle it and quit by itself, as a
        // process killed by the signal would count as CrashExit below.
        program.terminate();
        QVERIFY(program.waitForFinished(15000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);

        // Links in the temporary path are resolved, since the log is expected to name the real
        // folder.
        const QString share = QFileInfo(prefix() + QStringLiteral("/share/velmoran")).canonicalFilePath();
        QVERIFY2(line.contains(QStringLiteral("Shipped files from %1: interface language de, citation engines available")
                                   .arg(share)),
                 qPrintable(line));
    }
};

QTEST_GUILESS_MAIN(TestInstalledProgram)
#include "test_installed_program.moc"
