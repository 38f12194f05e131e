#include "ui/startup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using velmoran::startup::_desktop_arguments;

class TestStartup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void desktop_arguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("toolkit");
        QTest::addColumn<qint64>("restart_pid"); // 0: none

        QTest::newRow("no arguments") << QStringList{} << QStringList{"Velmoran"} << qint64(0);
        QTest::newRow("show-window dropped, order kept")
            << QStringList{"/usr/bin/velmoran", "-style", "--show-window", "fusion"}
            << QStringList{"/usr/bin/velmoran", "-style", "fusion"} << qint64(0);
        QTest::newRow("restart pid taken") << QStringList{"vm", "--restart-after-pid", "4242", "-x"}
                                           << QStringList{"vm", "-x"} << qint64(4242);
        QTest::newRow("zero pid") << QStringList{"vm", "--restart-after-pid", "0"} << QStringList{"vm"} << qint64(0);
        QTest::newRow("negative pid") << QStringList{"vm", "--restart-after-pid", "-4"} << QStringList{"vm"} << qint64(0);
        QTest::newRow("word as pid") << QStringList{"vm", "--restart-after-pid", "soon", "a"} << QStringList{"vm", "a"}
                                     << qint64(0);
        QTest::newRow("flag as value") << QStringList{"vm", "--restart-after-pid", "--show-window", "b"}
                                       << QStringList{"vm", "b"} << qint64(0);
        QTest::newRow("flag last") << QStringList{"vm", "c", "--restart-after-pid"} << QStringList{"vm", "c"} << qint64(0);
        QTest::newRow("last valid wins")
            << QStringList{"vm", "--restart-after-pid", "12", "--restart-after-pid", "x", "--restart-after-pid", "13"}
            << QStringList{"vm"} << qint64(13);
        QTest::newRow("value with blanks") << QStringList{"vm", "--restart-after-pid", " 77 "} << QStringList{"vm"}
                                           << qint64(77);
        QTest::newRow("worker switch elsewhere is ordinary")
            << QStringList{"vm", "-a", "--semantic-worker"} << QStringList{"vm", "-a", "--semantic-worker"} << qint64(0);
    }

    void desktop_arguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, toolkit);
        QFETCH(qint64, restart_pid);
        const auto result = _desktop_arguments(arguments);
        QCOMPARE(result.toolkit_arguments, toolkit);
        QCOMPARE(result.restart_pid.value_or(0), restart_pid);
    }

    // Worker mode decides before any storage, logging or toolkit: no display is needed and the
    // storage root is never created.
    void worker_mode_needs_nothing_of_the_desktop()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORAN_HOME"), root);
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VELMORAN_TEST_BINARY), {QStringLiteral("--semantic-worker"), QStringLiteral("x")});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 2);
        QCOMPARE(process.readAllStandardError(), QByteArray("Invalid semantic worker arguments.\n"));
        QVERIFY(!QFileInfo::exists(root));
    }

    void desktop_start_lays_out_the_storage_tree()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORAN_HOME"), root);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VELMORAN_TEST_BINARY), {});
        const QStringList expected = {"config", "data", "logs", "data/library", "data/index", "data/exports",
                                      "data/ocr/downloads", "data/ocr/staging", "data/ocr/runtimes", "data/ocr/models",
                                      "data/semantic/downloads", "data/semantic/staging", "data/semantic/models",
                                      "data/semantic/indexes"};
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(root + QStringLiteral("/data/semantic/indexes")).isDir(), 15000);
        for (const QString& relative : expected)
            QVERIFY2(QFileInfo(root + QLatin1Char('/') + relative).isDir(), qPrintable(relative));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/data/tessdata")));
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
