/*
 * Tests that an exception thrown in a slot is reported without ending the event loop, and that a
 * start picks, stores and loads the right interface language. The program has two roles: normally
 * it runs the tests inside an Application, while with --start-child it performs only the start up
 * to the language, prints the language code and exits. The language test launches the program in
 * that second role with an environment and storage root of its own, then checks the output and the
 * files left behind.
 */
#include "app_paths.h"
#include "config/config_manager.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "ui/application.h"
#include "ui/startup.h"
#include "support/temp_storage.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace velmoran;

namespace {

// A file that cannot be opened reads as empty, so a missing file shows up as a failed content
// check.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A start up to the interface language, in a child process that has its own environment: the
// system language is read from it once per process.
int run_start_child()
{
    startup::_initialize_runtime();
    // Asked before load_settings(), so the answer describes what the start found, whatever loading
    // does to the file.
    const bool settings_existed = QFile::exists(get_paths().settings_path);
    SettingsRecord settings = load_settings();
    startup::_apply_interface_language(settings, settings_existed);
    // The parent compares the whole trimmed standard output with the expected code, so nothing
    // else may be printed there.
    std::printf("%s\n", qPrintable(I18n::instance().current_language()));
    error_handler::release_runtime_file_handles();
    return 0;
}

} // namespace

// The storage root is a member and therefore outlives the test functions; cleanupTestCase()
// releases the log files while it still exists.
class TestApplication : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;

private Q_SLOTS:
    void initTestCase()
    {
        error_handler::setup_logging();
        error_handler::enable_crash_reporting();
    }

    void cleanupTestCase() { error_handler::release_runtime_file_handles(); }

    void a_throwing_slot_is_reported_and_the_loop_goes_on()
    {
        QObject context;
        bool later_event_ran = false;
        QEventLoop loop;
        // Thrown from inside event delivery, where no code of the test could catch it; Application
        // has to.
        QTimer::singleShot(0, &context, [] { throw std::runtime_error("slot failed"); });
        QTimer::singleShot(10, &context, [&] {
            later_event_ran = true;
            loop.quit();
        });
        // A time limit: if the second event never comes, the loop ends after 10 s and the test
        // fails instead of hanging.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();

        QVERIFY(later_event_ran);
        const QByteArray log = read_all(get_paths().log_path);
        QVERIFY2(log.contains("[CRITICAL] core.error_handler — Unhandled exception:\nstd::runtime_error: slot failed\n"),
                 log.constData());
        const QByteArray report = read_all(get_paths().crash_report_path);
        QVERIFY(report.contains(" - Unhandled exception\n"));
        QVERIFY(report.contains("std::runtime_error: slot failed"));
    }

    void without_a_screen_no_dialog_is_shown()
    {
        int presented = 0;
        // The presenter counts through a reference to a local variable, so it must be removed
        // before this function returns.
        error_handler::set_critical_dialog_presenter([&presented](const QString&, const QString&) { ++presented; });
        error_handler::show_critical_dialog(QStringLiteral("on the GUI thread"));
        std::thread worker([] { error_handler::show_critical_dialog(QStringLiteral("from a worker")); });
        worker.join();
        // Gives a dialog request queued by the worker the chance to run before the count is
        // checked.
        QCoreApplication::processEvents();
        error_handler::set_critical_dialog_presenter(nullptr);
        QCOMPARE(presented, 0);
    }

    void a_start_stores_and_loads_the_interface_language_data()
    {
        QTest::addColumn<QByteArray>("settings"); // empty: first start
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("language_list"); // LANGUAGE, the preferred languages
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("rewritten");
        QTest::newRow("first start, German system") << QByteArray() << "de_DE.UTF-8" << "" << "de" << true;
        // The stored language wins over the French system, but its spelling is normalised, so the
        // file is rewritten with "de".
        QTest::newRow("stored in capitals") << QByteArray(R"({"language": "DE"})") << "fr_FR.UTF-8" << "" << "de" << true;
        // Already valid, so the file must stay byte for byte as it was.
        QTest::newRow("stored tr") << QByteArray(R"({"language": "tr"})") << "de_DE.UTF-8" << "" << "tr" << false;
        // "pt" is not accepted as an interface language, so the German system language replaces
        // it.
        QTest::newRow("stored pt") << QByteArray(R"({"language": "pt"})") << "de_DE.UTF-8" << "" << "de" << true;
        // The list is walked in order: pt_BR is passed over and fr_FR taken.
        QTest::newRow("Portuguese, then French") << QByteArray() << "pt_BR.UTF-8" << "pt_BR:fr_FR" << "fr" << true;
    }

    void a_start_stores_and_loads_the_interface_language()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, lang);
        QFETCH(QString, language_list);
        QFETCH(QString, expected);
        QFETCH(bool, rewritten);
        QTemporaryDir root;
        const QString settings_path = root.filePath(QStringLiteral("config/settings.json"));
        if (!settings.isEmpty()) {
            QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("config"))));
            QFile file(settings_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(settings);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Inherited values would override LANG, or LANGUAGE would, and the row would no longer
        // decide the language.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("LANG"), lang);
        if (!language_list.isEmpty())
            env.insert(QStringLiteral("LANGUAGE"), language_list);
        // Puts the child's settings and logs under the temporary directory, where the checks below
        // look for them.
        env.insert(QStringLiteral("VELMORAN_HOME"), root.path());
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--start-child")});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), expected);

        const QByteArray stored = read_all(settings_path);
        if (rewritten)
            QVERIFY2(stored.contains("\"language\": \"" + expected.toUtf8() + "\""), stored.constData());
        else
            QCOMPARE(stored, settings);

        // The start also began the log and the crash report.
        const QString log = QString::fromUtf8(read_all(root.filePath(QStringLiteral("logs/velmoran.log"))));
        // Without the multiline option ^ matches only at the very start, so this must be the first
        // line of the log.
        const QRegularExpression first_line(QStringLiteral(
            R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\] core\.error_handler — Logging initialized at .*/logs/velmoran\.log\n)"));
        QVERIFY2(first_line.match(log).hasMatch(), qPrintable(log));
        QVERIFY(read_all(root.filePath(QStringLiteral("logs/crash_report.log"))).contains(" - Crash reporting enabled\n"));
    }
};

int main(int argc, char** argv)
{
    // Branches off before an Application exists, so the child's own start meets an untouched
    // process.
    if (argc > 1 && std::strcmp(argv[1], "--start-child") == 0)
        return run_start_child();
    Application app(argc, argv);
    TestApplication test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_application.moc"
