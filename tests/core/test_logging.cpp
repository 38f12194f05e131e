/*
 * Checks logging by what ends up on disk: the line format, the level chosen from the stored
 * settings, the release of open files, rotation, and writes from several threads. The logging
 * tests call setup_logging, write through Logger objects and read the log file back, while two
 * rotation tests drive RotatingLogFile directly in a directory of their own. The logging setup and
 * the files under get_paths() are shared by these tests, so cleanup releases the handles and
 * deletes log and settings after each run. A test that needs settings must write them before it
 * calls setup_logging.
 */
#include "app_paths.h"
#include "core/error_handler.h"
#include "core/log.h"
#include "core/log_file.h"
#include "support/temp_storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

using namespace velmoran;

namespace {

// Holds one capture group, the level, so a pattern appended to it counts its own groups from 2.
const QString LINE_HEAD = QStringLiteral(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] )");

QByteArray read_all(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a missing log shows up as a failed count or
    // comparison in the calling test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList log_lines()
{
    QStringList lines = QString::fromUtf8(read_all(get_paths().log_path)).split(QLatin1Char('\n'));
    // Text ending in a line break splits into one empty piece too many: "a\nb\n" gives "a", "b"
    // and "". A missing or empty log gives a single empty piece and so ends as an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool process_holds_open(const QString& path)
{
    // The file must still exist, since canonicalFilePath gives an empty string for a missing one.
    // Ask before removing it.
    const QString target = QFileInfo(path).canonicalFilePath();
    // Linux shows each open descriptor of the process here as a symbolic link to its file.
    const QFileInfoList fds = QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::AllEntries | QDir::System);
    for (const QFileInfo& fd : fds) {
        if (fd.symLinkTarget() == target)
            return true;
    }
    return false;
}

} // namespace

// Qt runs a slot with a _data partner once per row and calls cleanup after each of these runs, so
// no row sees the log or settings of the one before.
class TestLogging : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;

private Q_SLOTS:
    void cleanup()
    {
        // The handles go before the files, so that the next setup opens a new log and does not
        // keep writing to a deleted one.
        error_handler::release_runtime_file_handles();
        QFile::remove(get_paths().settings_path);
        QFile::remove(get_paths().log_path);
    }

    void a_start_writes_lines_in_the_log_format()
    {
        const QString path = error_handler::setup_logging();
        QCOMPARE(path, get_paths().log_path);
        const Logger module_logger(QStringLiteral("core.some_module"));
        module_logger.warning(QStringLiteral("Straße — 中文"));
        module_logger.log(LogLevel::Error, QStringLiteral("failed"), QStringLiteral("Type: text\n  frame 1\n"));

        const QStringList lines = log_lines();
        // One line from setup_logging itself, the warning, the error's headline and its two detail
        // lines: 1 + 1 + 1 + 2 = 5.
        QCOMPARE(lines.size(), 5);
        QVERIFY2(QRegularExpression(LINE_HEAD + QStringLiteral("core\\.error_handler — Logging initialized at ")
                                    + QRegularExpression::escape(path) + QLatin1Char('$'))
                     .match(lines[0])
                     .hasMatch(),
                 qPrintable(lines[0]));
        QVERIFY(lines[0].contains(QStringLiteral(" [INFO] ")));
        QVERIFY2(QRegularExpression(LINE_HEAD + QStringLiteral("core\\.some_module — Straße — 中文$")).match(lines[1]).hasMatch(),
                 qPrintable(lines[1]));
        QVERIFY(lines[2].endsWith(QStringLiteral(" [ERROR] core.some_module — failed")));
        QCOMPARE(lines[3], QStringLiteral("Type: text"));
        // The details keep their own lines; trailing line breaks do not add empty lines.
        QVERIFY(read_all(path).endsWith("failed\nType: text\n  frame 1\n"));
    }

    void level_follows_the_stored_debug_setting_data()
    {
        QTest::addColumn<QByteArray>("settings"); // empty: no settings file
        QTest::addColumn<bool>("debug");
        QTest::newRow("no file") << QByteArray() << false;
        QTest::newRow("true") << QByteArray(R"({"debug_logging": true})") << true;
        QTest::newRow("false") << QByteArray(R"({"debug_logging": false})") << false;
        // The closing brace is missing, so parsing fails and the level must fall back to Info.
        QTest::newRow("not json") << QByteArray(R"({"debug_logging": true)") << false;
        QTest::newRow("not an object") << QByteArray(R"([{"debug_logging": true}])") << false;
        QTest::newRow("text, not true") << QByteArray(R"({"debug_logging": "true"})") << false;
    }

    void level_follows_the_stored_debug_setting()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, debug);
        if (!settings.isEmpty()) {
            QDir().mkpath(get_paths().config_dir);
            // The file object closes at the end of this block, which puts the settings on disk
            // before setup_logging runs.
            QFile file(get_paths().settings_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(settings);
        }
        error_handler::setup_logging();
        QCOMPARE(logging::level(), debug ? LogLevel::Debug : LogLevel::Info);
        Logger(QStringLiteral("test")).debug(QStringLiteral("detail"));
        // The level must also act on output: the detail line is in the file exactly when debug is
        // expected.
        QCOMPARE(read_all(get_paths().log_path).contains("[DEBUG] test — detail"), debug);
    }

    void setting_up_twice_keeps_one_sink()
    {
        error_handler::setup_logging();
        error_handler::setup_logging();
        Logger(QStringLiteral("test")).info(QStringLiteral("once"));
        // A second sink would write the record twice and make this count 2.
        QCOMPARE(read_all(get_paths().log_path).count("test — once"), 1);
        QCOMPARE(read_all(get_paths().log_path).count("Logging initialized at"), 1);
    }

    void release_leaves_no_open_file_and_setup_starts_afresh()
    {
        const QString path = error_handler::setup_logging();
        error_handler::enable_crash_reporting();
        QVERIFY(process_holds_open(path));
        QVERIFY(process_holds_open(get_paths().crash_report_path));

        error_handler::release_runtime_file_handles();
        QVERIFY(!process_holds_open(path));
        QVERIFY(!process_holds_open(get_paths().crash_report_path));
        QVERIFY(QFile::remove(path));
        Logger(QStringLiteral("test")).error(QStringLiteral("into nowhere"));
        // A record logged after the release must not bring the file back.
        QVERIFY(!QFile::exists(path));

        error_handler::setup_logging();
        Logger(QStringLiteral("test")).info(QStringLiteral("after"));
        const QStringList lines = log_lines();
        // Setup's own line and "after". The error logged in between is dropped, not kept for the
        // new file.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[1].endsWith(QStringLiteral("test — after")));
    }

    void rotates_before_a_record_would_reach_the_limit_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<bool>("rotated");
        // Record lengths include their line break; the limit is 100 bytes.
        QTest::newRow("one byte short") << 61 << 38 << false;
        // 61 + 39 = 100 rotates, as reaching the limit already counts, while 61 + 38 = 99 in the
        // row above still fits.
        QTest::newRow("reaches the limit") << 61 << 39 << true;
        QTest::newRow("oversized record into an empty file") << 150 << 10 << true;
    }

    void rotates_before_a_record_would_reach_the_limit()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(bool, rotated);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.log"));
        RotatingLogFile file(path, 100, 3);
        // The line break is part of the length: 61 means 60 letters and one break.
        file.write(QByteArray(first - 1, 'a') + '\n');
        QVERIFY(!QFile::exists(path + QStringLiteral(".1"))); // an empty file is never rotated
        file.write(QByteArray(second - 1, 'b') + '\n');
        QCOMPARE(QFile::exists(path + QStringLiteral(".1")), rotated);
        if (rotated) {
            QCOMPARE(read_all(path + QStringLiteral(".1")), QByteArray(first - 1, 'a') + '\n');
            QCOMPARE(read_all(path), QByteArray(second - 1, 'b') + '\n');
        } else {
            QCOMPARE(QFileInfo(path).size(), qint64(first + second));
        }
    }

    void keeps_three_backups_newest_first()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.log"));
        {
            RotatingLogFile file(path, 100, 3);
            // Each record has 61 bytes and two would make 122, so each write after the first
            // rotates. Six writes make five rotations: 'f' is current, 'e', 'd' and 'c' are the
            // backups, and 'a' and 'b' have dropped out.
            for (char c = 'a'; c <= 'f'; ++c)
                file.write(QByteArray(60, c) + '\n');
        }
        QCOMPARE(read_all(path).at(0), 'f');
        QCOMPARE(read_all(path + QStringLiteral(".1")).at(0), 'e');
        QCOMPARE(read_all(path + QStringLiteral(".2")).at(0), 'd');
        QCOMPARE(read_all(path + QStringLiteral(".3")).at(0), 'c');
        QVERIFY(!QFile::exists(path + QStringLiteral(".4")));
    }

    void records_of_threads_never_interleave()
    {
        error_handler::setup_logging();
        constexpr int THREADS = 8;
        constexpr int RECORDS = 300;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([t] {
                const Logger thread_logger(QStringLiteral("thread.%1").arg(t));
                // Each thread repeats its own letter, 'a' for thread 0 up to 'h' for thread 7, so
                // a mixed line betrays itself.
                const QString body = QString(120, QChar(u'a' + t));
                for (int i = 0; i < RECORDS; ++i)
                    thread_logger.info(QStringLiteral("%1 %2").arg(i).arg(body));
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        const QStringList lines = log_lines();
        // Setup's line plus 8 * 300 records makes 2401. log_lines reads no backups, so all of them
        // must be in the current file.
        QCOMPARE(lines.size(), 1 + THREADS * RECORDS);
        // Group 2 is the thread's digit and group 3 its letter; the back reference asks for 119
        // more of the same, 120 in all.
        const QRegularExpression record(LINE_HEAD + QStringLiteral(R"(thread\.(\d) — \d+ ([a-h])\3{119}$)"));
        for (int i = 1; i < lines.size(); ++i) {
            const QRegularExpressionMatch match = record.match(lines[i]);
            QVERIFY2(match.hasMatch(), qPrintable(lines[i]));
            // Ties the logger name to the body: thread.3 must carry 'd'.
            QCOMPARE(match.captured(3).at(0).unicode(), char16_t(u'a' + match.captured(2).toInt()));
        }
    }
};

QTEST_GUILESS_MAIN(TestLogging)
#include "test_logging.moc"
