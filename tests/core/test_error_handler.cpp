/*
 * Checks what the error handler leaves behind after a failure: entries in the log file, a crash
 * report, and a dialog request passed to a presenter that the tests install. Before each test the
 * old logs are deleted, logging is set up again and a presenter that collects requests in a list
 * is put in place; the tests then read the files back and look at that list. Requests made on
 * other threads arrive through the main thread's event loop, so those tests have to let it run
 * before they count.
 */
#include "app_paths.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "util/errors.h"
#include "support/temp_storage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace velmoran;

namespace {

// A file that cannot be opened reads as empty. Checks for expected text then fail, while a check
// that some text is absent also holds when the file does not exist.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Request {
    QString message;
    QString details;
};

const QString ENGLISH_MESSAGE = QStringLiteral("An unexpected error occurred. The error has been logged.\n"
                                               "Please restart the application if it is behaving incorrectly.");

// The body is wrapped inside run() because an exception that leaves run() would end the whole
// process instead of reaching the handler.
class ThrowingThread : public QThread {
protected:
    void run() override
    {
        error_handler::run_toolkit_thread_body([] { throw std::logic_error("thread body failed"); });
    }
};

} // namespace

class TestErrorHandler : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QList<Request> _requests;

    void record_requests()
    {
        error_handler::set_critical_dialog_presenter(
            [this](const QString& message, const QString& details) { _requests.append({message, details}); });
    }

private Q_SLOTS:
    void init()
    {
        // The checks search the whole log file, so text left by an earlier test could satisfy them
        // if the old logs stayed.
        QDir(get_paths().logs_dir).removeRecursively();
        error_handler::setup_logging();
        _requests.clear();
        record_requests();
    }

    void cleanup()
    {
        // Runs after failed tests too. One presenter captures local variables of its test by
        // reference and must not be called once that test has returned.
        error_handler::set_critical_dialog_presenter(nullptr);
        error_handler::release_runtime_file_handles();
    }

    void creates_the_data_directories()
    {
        QDir(get_paths().data_dir).removeRecursively();
        error_handler::ensure_app_directories();
        for (const QString& dir : {get_paths().data_dir, get_paths().library_dir, get_paths().index_dir,
                                   get_paths().exports_dir, get_paths().logs_dir})
            QVERIFY2(QFileInfo(dir).isDir(), qPrintable(dir));
    }

    void a_directory_that_cannot_be_created_fails_with_the_users_message()
    {
        QDir(get_paths().data_dir).removeRecursively();
        // A plain file at the directory's path makes creation fail for every user, even for root,
        // whom permission bits would not stop.
        QFile blocker(get_paths().data_dir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        try {
            error_handler::ensure_app_directories();
            QFAIL("no failure");
        } catch (const Error& e) {
            QCOMPARE(e.message(), QStringLiteral("Unable to create or access the data directory:\n") + get_paths().data_dir);
        }
        // Later tests need this path free for a directory again. The log check that follows needs
        // the log to lie outside data_dir, which was deleted above with all its contents.
        QFile::remove(get_paths().data_dir);
        QVERIFY(read_all(get_paths().log_path)
                    .contains("[ERROR] core.error_handler — Unable to create or access application directory: "
                              + get_paths().data_dir.toUtf8()));
    }

    void an_unhandled_failure_is_logged_recorded_and_shown()
    {
        // Thrown and caught for real because std::current_exception() is null outside a handler.
        try {
            throw std::out_of_range("index 7 of 3");
        } catch (...) {
            error_handler::global_exception_handler(std::current_exception());
        }
        const QString log = QString::fromUtf8(read_all(get_paths().log_path));
        QVERIFY2(log.contains(QStringLiteral("[CRITICAL] core.error_handler — Unhandled exception:\n"
                                             "std::out_of_range: index 7 of 3\n")),
                 qPrintable(log));
        const QString report = QString::fromUtf8(read_all(get_paths().crash_report_path));
        // The report carries the heading, a rule of 80 dashes, then the type and text of the
        // exception joined by a colon, and after that the call stack. What stands before " - " in
        // the heading is left unchecked.
        QVERIFY(report.contains(QStringLiteral(" - Unhandled exception\n") + QString(80, QLatin1Char('-'))
                                + QStringLiteral("\nstd::out_of_range: index 7 of 3\nCall stack")));
        QCOMPARE(_requests.size(), 1);
        // The process-wide translator has loaded nothing here, so the built-in English applies.
        QCOMPARE(_requests[0].message, ENGLISH_MESSAGE);
        QVERIFY(_requests[0].details.startsWith(QStringLiteral("std::out_of_range: index 7 of 3\n")));
    }

    void the_dialog_text_falls_back_to_english_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QString>("expected");
        QTest::newRow("translated") << QByteArray(R"({"unexpected_error_logged_restart": "Fehler."})")
                                    << QStringLiteral("Fehler.");
        QTest::newRow("key missing") << QByteArray(R"({"other": "x"})") << ENGLISH_MESSAGE;
        // An empty translation counts as a missing one; otherwise the dialog would open without
        // any text.
        QTest::newRow("empty text") << QByteArray(R"({"unexpected_error_logged_restart": ""})") << ENGLISH_MESSAGE;
    }

    void the_dialog_text_falls_back_to_english()
    {
        QFETCH(QByteArray, table);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("en.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(table);
        // Closing writes out the buffered table before the translator reads en.json from the same
        // directory.
        file.close();
        I18n translator(dir.path());
        translator.load(QStringLiteral("en"));
        QCOMPARE(error_handler::unexpected_error_message(translator), expected);
    }

    // Both workers end before a dialog opens, so two requests wait for the main thread. While the
    // first presenter call pumps events, the second request can be delivered, and the handler has
    // to hold it back until the first call returns.
    void requests_from_worker_threads_are_shown_one_after_another()
    {
        std::atomic<int> open{0};
        int most_open = 0;
        QStringList shown;
        error_handler::set_critical_dialog_presenter([&](const QString& message, const QString&) {
            // ++open yields the new count: dialogs shown in turn each give 1, while a second one
            // opened inside the first would give 2 and stay recorded in most_open.
            most_open = std::max(most_open, ++open);
            shown << message;
            // Like a modal dialog: the event loop keeps running while it is open.
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 150)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            --open;
        });
        std::thread first([] { error_handler::show_critical_dialog(QStringLiteral("first")); });
        std::thread second([] { error_handler::show_critical_dialog(QStringLiteral("second")); });
        // The main thread runs no events while it joins, so show_critical_dialog must return on a
        // worker without waiting for its dialog; waiting would block both sides for good.
        first.join();
        second.join();
        QTRY_COMPARE(shown.size(), 2);
        // An entry is added to shown before the presenter's 150 ms wait, so two entries alone do
        // not prove that both calls have ended.
        QTRY_COMPARE(open.load(), 0);
        QCOMPARE(most_open, 1);
        // Either worker may post first, so the order is not part of the check.
        shown.sort();
        QCOMPARE(shown, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    }

    void a_failing_dialog_is_logged_and_swallowed()
    {
        error_handler::set_critical_dialog_presenter(
            [](const QString&, const QString&) { throw std::runtime_error("no dialog today"); });
        // Called on the main thread, so the presenter runs within this call and the log can be
        // read right after it. An exception that escaped from here would fail the test.
        error_handler::show_critical_dialog(QStringLiteral("message"));
        QVERIFY(read_all(get_paths().log_path)
                    .contains("[ERROR] core.error_handler — Unable to show critical dialog.\n"
                              "std::runtime_error: no dialog today"));
    }

    void database_errors_are_logged_and_shown()
    {
        // The second argument appears twice: as the line after the message in the log, and as the
        // details of the dialog.
        error_handler::notify_database_error(QStringLiteral("disk I/O error"), QStringLiteral("INSERT INTO x"));
        QVERIFY(read_all(get_paths().log_path)
                    .contains("[ERROR] core.error_handler — Database error: disk I/O error\nINSERT INTO x\n"));
        QCOMPARE(_requests.size(), 1);
        QCOMPARE(_requests[0].message, QStringLiteral("disk I/O error"));
        QCOMPARE(_requests[0].details, QStringLiteral("INSERT INTO x"));
    }

    void a_qt_thread_failure_reaches_the_handler()
    {
        ThrowingThread thread;
        thread.start();
        // Log and crash report are written on the failing thread before run() returns, so they can
        // be read as soon as the wait succeeds. Only the dialog request still needs the event
        // loop.
        QVERIFY(thread.wait(10000));
        QVERIFY(read_all(get_paths().log_path)
                    .contains("[CRITICAL] core.error_handler — Unhandled exception:\nstd::logic_error: thread body failed"));
        QVERIFY(read_all(get_paths().crash_report_path).contains("std::logic_error: thread body failed"));
        // The dialog request was posted to the GUI thread.
        QTRY_COMPARE(_requests.size(), 1);
        QCOMPARE(_requests[0].message, ENGLISH_MESSAGE);
    }

    void a_plain_thread_failure_ends_only_that_thread()
    {
        bool after = false;
        std::thread worker([&after] {
            error_handler::run_background_thread_body([] { throw std::runtime_error("worker failed"); });
            // Reached only if run_background_thread_body returns normally. An exception leaving
            // the thread function would call std::terminate. The plain bool is enough because the
            // main thread reads it after join().
            after = true;
        });
        worker.join();
        QVERIFY(after);
        QVERIFY(read_all(get_paths().log_path)
                    .contains("[ERROR] core.error_handler — A background thread ended with an unhandled exception:\n"
                              "std::runtime_error: worker failed"));
        // This kind of failure is logged as ERROR, not CRITICAL, and produces neither a crash
        // report nor a dialog.
        QVERIFY(!read_all(get_paths().crash_report_path).contains("worker failed"));
        // A request posted by the worker would be delivered here, so the list is checked only
        // afterwards.
        QCoreApplication::processEvents();
        QVERIFY(_requests.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestErrorHandler)
#include "test_error_handler.moc"
