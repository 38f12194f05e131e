/*
 * Checks the start-up migration that gathers data from older folders into one storage root. The
 * tests that touch the disk build a fresh folder tree, seed it with legacy files, run the
 * migration one or more times, and then compare the returned report with the files it left behind.
 * State passes between runs only through that tree: a marker file and a database in the root
 * decide whether a later run looks for old data again. A table-driven test covers the path
 * rewriting rules without touching the disk. One database test drives the sqlite3 command-line
 * shell, which must be on the search path.
 */
#include "core/storage_migration.h"

#include "app_paths.h"
#include "util/durable_file.h"
#include "util/json_text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using velmoran::StorageMigrationContext;
using Json = nlohmann::ordered_json;

namespace {

// Creates missing parent folders and replaces old content. A failed QVERIFY only returns from this
// helper, which is why it returns void; the calling test goes on after the failure is recorded.
// The file is closed, and so flushed, when the QFile goes out of scope.
void write_file(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QByteArray read(const QString& path)
{
    return velmoran::fs::read_file(path);
}

// A storage root, an executable folder, a program root and a local application-data folder, all
// inside one temporary folder.
struct Layout {
    // Must stay declared before the paths, since members are initialised in declaration order and
    // the paths are built from this folder. Its destructor removes the whole tree.
    QTemporaryDir dir;
    velmoran::RuntimePaths paths = velmoran::build_runtime_paths(dir.filePath(QStringLiteral("root")),
                                                                 dir.filePath(QStringLiteral("program")));
    StorageMigrationContext context;

    Layout()
    {
        // With this flag off, a run stops at skipped_non_frozen, so the layout turns it on and the
        // one test of that case turns it off again.
        context.frozen = true;
        context.executable_dir = dir.filePath(QStringLiteral("exe"));
        context.program_root = dir.filePath(QStringLiteral("program"));
        context.local_app_data = dir.filePath(QStringLiteral("local"));
        QDir().mkpath(context.executable_dir);
        QDir().mkpath(context.program_root);
    }
    QString exe(const QString& rel) const { return context.executable_dir + QLatin1Char('/') + rel; }
    // Nothing is created here; the package folder exists only in tests that write a file below it.
    QString package(const QString& rel) const
    {
        return context.local_app_data + QStringLiteral("/Packages/Tavrun.Velmoran_x1/") + rel;
    }
    // Can be called repeatedly on one layout, with each run seeing the files that earlier runs
    // left in the root.
    Json run() { return velmoran::bootstrap_runtime_storage(paths, context); }
};

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot it is named after. No test relies on another, as no layout is shared.
class TestStorageMigration : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void unpackaged_run_only_creates_directories()
    {
        Layout l;
        l.context.frozen = false;
        // A legacy settings file is put in place so that its absence from the root afterwards
        // proves that nothing was copied.
        write_file(l.exe(QStringLiteral("config/settings.json")), "{}");
        const Json report = l.run();
        QCOMPARE(report["status"], "skipped_non_frozen");
        for (const QString& dir : l.paths.runtime_directories())
            QVERIFY(QFileInfo(dir).isDir());
        QVERIFY(!QFileInfo::exists(l.paths.migration_marker_path));
        QVERIFY(!QFileInfo::exists(l.paths.settings_path));
        const Json written = velmoran::json::parse(read(l.paths.migration_report_path));
        QCOMPARE(written, report);
        // The ordered JSON type keeps insertion order, so this list fixes the order of the
        // report's keys as well as their names.
        QStringList keys;
        for (auto it = written.begin(); it != written.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, (QStringList{"migration_version", "timestamp_utc", "status", "target_root", "frozen_runtime",
                                    "env_override", "copied_files", "rewritten_db_paths", "rewritten_queue_paths",
                                    "rewritten_ocr_paths", "legacy_roots_scanned", "legacy_roots_used", "errors"}));
        // The errors list comes last and is empty here, so the text closes with its bracket, then
        // the brace and a final newline.
        QVERIFY(read(l.paths.migration_report_path).endsWith("]\n}\n"));
    }

    void nothing_to_migrate_writes_marker()
    {
        Layout l;
        const Json report = l.run();
        QCOMPARE(report["status"], "skipped_no_legacy_data");
        // The layout has created just the executable and program folders, and no store package
        // exists to add further roots.
        QCOMPARE(report["legacy_roots_scanned"].size(), std::size_t(2));
        const Json marker = velmoran::json::parse(read(l.paths.migration_marker_path));
        QCOMPARE(marker["status"], "skipped_no_legacy_data");
        QVERIFY(!marker.contains("legacy_roots_used"));
    }

    // The executable's folder comes before the store package, so its settings win; nothing that
    // exists in the root is overwritten.
    void first_candidate_wins_and_nothing_is_overwritten()
    {
        Layout l;
        write_file(l.exe(QStringLiteral("config/settings.json")), "{\"from\": \"exe\"}");
        write_file(l.package(QStringLiteral("LocalState/config/settings.json")), "{\"from\": \"package\"}");
        write_file(l.package(QStringLiteral("LocalState/data/library/b.pdf")), "B");
        write_file(l.exe(QStringLiteral("data/library/a.pdf")), "old A");
        // Whole seconds keep the later comparison exact, whatever fraction of a second the file
        // system can store.
        const QDateTime old_time = QDateTime::fromSecsSinceEpoch(1500000000);
        {
            // Setting a file time needs an open file, and the inner block closes it again before
            // the migration reads it.
            QFile b(l.package(QStringLiteral("LocalState/data/library/b.pdf")));
            QVERIFY(b.open(QIODevice::ReadWrite));
            QVERIFY(b.setFileTime(old_time, QFileDevice::FileModificationTime));
        }
        write_file(l.paths.library_dir + QStringLiteral("/a.pdf"), "new A");
        const Json report = l.run();
        QCOMPARE(report["status"], "migrated");
        QCOMPARE(read(l.paths.settings_path), QByteArray("{\"from\": \"exe\"}"));
        QCOMPARE(read(l.paths.library_dir + QStringLiteral("/a.pdf")), QByteArray("new A"));
        QCOMPARE(read(l.paths.library_dir + QStringLiteral("/b.pdf")), QByteArray("B"));
        QCOMPARE(QFileInfo(l.paths.library_dir + QStringLiteral("/b.pdf")).lastModified(), old_time);
        // The two copies are settings.json from the executable folder and b.pdf from the package.
        // The package's settings.json and the old a.pdf are skipped because their targets already
        // exist.
        QCOMPARE(report["copied_files"], 2);
        QCOMPARE(report["legacy_roots_used"].size(), std::size_t(2));
        // The package folder and its LocalState are both scanned, in order.
        const Json scanned = report["legacy_roots_scanned"];
        QCOMPARE(scanned.size(), std::size_t(4));
        QVERIFY(QString::fromStdString(scanned[3].get<std::string>()).endsWith(QStringLiteral("/LocalState")));
        QVERIFY(velmoran::json::parse(read(l.paths.migration_marker_path)).contains("legacy_roots_used"));
    }

    // The marker alone does not end the search. Settings in the root make no difference to the
    // second run, while the mere presence of a database file, even one of zero bytes, makes the
    // third run stop.
    void marker_without_database_runs_discovery_again()
    {
        Layout l;
        write_file(l.exe(QStringLiteral("logs/old.log")), "x");
        QCOMPARE(l.run()["status"], "migrated");
        write_file(l.paths.settings_path, "{}");
        QCOMPARE(l.run()["status"], "migrated");
        write_file(l.paths.db_path, "");
        QCOMPARE(l.run()["status"], "skipped_marker_exists");
    }

    void queue_and_ocr_record_are_rewritten()
    {
        Layout l;
        const QString old_library = l.exe(QStringLiteral("data/library"));
        // The empty folder gives the executable folder some legacy data to be found, which the
        // queue and record below need because they already lie in the new root.
        QDir().mkpath(old_library);
        // The same file under the old and the new root ends as one entry; blanks are dropped.
        Json queue = Json::array({(old_library + QStringLiteral("/Doc.pdf")).toStdString(),
                                  (l.paths.library_dir + QStringLiteral("/Doc.pdf")).toStdString(), "  ",
                                  "/elsewhere/file.pdf"});
        write_file(l.paths.queue_path, velmoran::json::dump_bytes(queue));
        Json record = {{"executable", (l.exe(QStringLiteral("data/ocr/runtimes/5/tesseract"))).toStdString()},
                       {"tessdata_dir", "/usr/share/tessdata"},
                       {"version", "5.5.0"},
                       {"signatures", {{"executable", nullptr}}},
                       {"note_of_a_later_version", "kept"}};
        write_file(l.paths.ocr_active_path, velmoran::json::dump_bytes(record));
        const Json report = l.run();
        // Four entries become two, yet the count is one: only the first path changed. It then
        // equals the second, the blank is dropped, and the path outside both roots stays because
        // this queue was not imported.
        QCOMPARE(report["rewritten_queue_paths"], 1);
        const Json rewritten = velmoran::json::parse(read(l.paths.queue_path));
        QCOMPARE(rewritten, Json::array({(l.paths.library_dir + QStringLiteral("/Doc.pdf")).toStdString(),
                                          "/elsewhere/file.pdf"}));
        // Unlike the report, the queue file ends without a newline.
        QVERIFY(!read(l.paths.queue_path).endsWith('\n'));
        // Only the executable lay under the old root. The outside tessdata folder, the nested null
        // and the unknown key must all survive the rewrite.
        QCOMPARE(report["rewritten_ocr_paths"], 1);
        const Json ocr = velmoran::json::parse(read(l.paths.ocr_active_path));
        QCOMPARE(ocr["executable"], (l.paths.ocr_dir + QStringLiteral("/runtimes/5/tesseract")).toStdString());
        QCOMPARE(ocr["tessdata_dir"], "/usr/share/tessdata");
        QCOMPARE(ocr["version"], "5.5.0");
        QVERIFY(ocr["signatures"] == record["signatures"]);
        QVERIFY(ocr["note_of_a_later_version"] == "kept");
    }

    // Imported records may only point into the new storage root.
    void imported_queue_and_ocr_record_stay_inside_the_root()
    {
        Layout l;
        const QString old_library = l.exe(QStringLiteral("data/library"));
        QDir().mkpath(old_library);
        // The second path lies outside the old library. In an imported queue such an entry is
        // dropped, whereas a queue already in the root keeps it.
        const Json queue = Json::array({(old_library + QStringLiteral("/a.pdf")).toStdString(), "/etc/hostname"});
        write_file(l.exe(QStringLiteral("data/pending_file_deletions.json")), velmoran::json::dump_bytes(queue));
        const Json external = {{"executable", "C:\\Program Files\\Tesseract-OCR\\tesseract.exe"},
                               {"tessdata_dir", ""}};
        write_file(l.exe(QStringLiteral("data/ocr/active.json")), velmoran::json::dump_bytes(external));
        const Json report = l.run();
        QCOMPARE(report["status"], "migrated");
        QCOMPARE(velmoran::json::parse(read(l.paths.queue_path)),
                 Json::array({(l.paths.library_dir + QStringLiteral("/a.pdf")).toStdString()}));
        // The record names a program outside the old root, so it is not imported at all, rather
        // than being copied unchanged.
        QVERIFY(!QFileInfo::exists(l.paths.ocr_active_path));
        QCOMPARE(report["rewritten_ocr_paths"], 0);

        // A second layout with its own folder keeps the first run's marker and files out of this
        // case. No tesseract file is created, so the record must be rewritten without the program
        // being present.
        Layout managed;
        QDir().mkpath(managed.exe(QStringLiteral("logs")));
        const Json inside = {{"executable", managed.exe(QStringLiteral("data/ocr/runtimes/5/op/tesseract")).toStdString()}};
        write_file(managed.exe(QStringLiteral("data/ocr/active.json")), velmoran::json::dump_bytes(inside));
        QCOMPARE(managed.run()["rewritten_ocr_paths"], 1);
        QCOMPARE(velmoran::json::parse(read(managed.paths.ocr_active_path))["executable"],
                 (managed.paths.ocr_dir + QStringLiteral("/runtimes/5/op/tesseract")).toStdString());
    }

    // A legacy database whose last commit still sits in its write-ahead log keeps that commit, and
    // its stored file paths move to the new library.
    void database_is_copied_with_its_log_and_rewritten()
    {
        Layout l;
        const QString old_library = l.exe(QStringLiteral("data/library"));
        QDir().mkpath(old_library);
        const QString live = l.dir.filePath(QStringLiteral("live.db"));
        QProcess writer;
        writer.start(QStringLiteral("sqlite3"), {live});
        QVERIFY(writer.waitForStarted());
        // Write-ahead logging with automatic checkpoints turned off keeps the commits in the -wal
        // file instead of moving them into the main database.
        writer.write("PRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n"
                     "CREATE TABLE sources(id INTEGER PRIMARY KEY, file_path TEXT);\n");
        // The old library path is stored in upper case, so the row is rewritten only if prefixes
        // match regardless of case.
        writer.write(QStringLiteral("INSERT INTO sources VALUES(1, '%1/a.pdf'), (2, '/elsewhere/b.pdf'), (3, '');\n")
                         .arg(old_library.toUpper())
                         .toUtf8());
        // The shell buffers its standard output on a pipe; a marker file tells when it is done.
        const QString marker = l.dir.filePath(QStringLiteral("ready.txt"));
        writer.write(QStringLiteral(".output %1\n.print ready\n.output stdout\n").arg(marker).toUtf8());
        // The shell runs its input in order, so text in the marker file means the insert has been
        // committed. The waiting macro also runs the event loop, which lets QProcess send the
        // queued input.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker) && QFileInfo(marker).size() > 0, 10000);
        // A snapshot taken while the writer still runs: the rows live only in the log.
        QVERIFY(QFile::copy(live, l.exe(QStringLiteral("data/velmoran.db"))));
        QVERIFY(QFile::copy(live + QStringLiteral("-wal"), l.exe(QStringLiteral("data/velmoran.db-wal"))));
        writer.kill();
        writer.waitForFinished();

        // Uses the build's real rewrite hook, where the next test puts in a stub.
        l.context.rewrite_database_paths = StorageMigrationContext::from_build().rewrite_database_paths;
        const Json report = l.run();
        QCOMPARE(report["status"], "migrated");
        // Of the three rows, only the first has a path under the old library.
        QCOMPARE(report["rewritten_db_paths"], 1);
        QProcess reader;
        reader.start(QStringLiteral("sqlite3"), {l.paths.db_path, QStringLiteral("SELECT file_path FROM sources ORDER BY id")});
        QVERIFY(reader.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(reader.readAllStandardOutput()),
                 l.paths.library_dir + QStringLiteral("/a.pdf\n/elsewhere/b.pdf\n\n"));
    }

    void database_rewrite_is_delegated_and_failures_are_listed()
    {
        Layout l;
        write_file(l.exe(QStringLiteral("data/velmoran.db")), ""); // an empty database
        velmoran::PathPrefixPairs seen;
        // The pairs are saved before the throw, so the test can still inspect them. Each pair
        // holds the old prefix first and the new one second.
        l.context.rewrite_database_paths = [&](const QString&, const velmoran::PathPrefixPairs& pairs) -> int {
            seen = pairs;
            throw std::runtime_error("no such table: sources");
        };
        const Json report = l.run();
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(seen[0].second, l.paths.library_dir);
        QCOMPARE(report["status"], "migrated_with_warnings");
        QCOMPARE(report["errors"][0], "db_rewrite_failed: no such table: sources");
        // A failed rewrite withholds the marker even though the migration went through to its
        // report.
        QVERIFY(!QFileInfo::exists(l.paths.migration_marker_path));
    }

    // A copy that fails stops that folder's merge, keeps what was copied and writes no marker.
    void failed_copy_leaves_no_marker()
    {
        Layout l;
        write_file(l.exe(QStringLiteral("config/settings.json")), "{}");
        write_file(l.exe(QStringLiteral("data/library/sub/b.pdf")), "B");
        // A plain file named sub blocks the folder that b.pdf needs, which makes the copy fail
        // without relying on permissions.
        write_file(l.paths.library_dir + QStringLiteral("/sub"), "a file where a folder is needed");
        const Json report = l.run();
        QCOMPARE(report["status"], "migrated_with_warnings");
        // The error names the folder by its canonical path, which can differ from the plain one
        // when the temporary folder is reached through a symbolic link.
        QVERIFY(QString::fromStdString(report["errors"][0].get<std::string>())
                    .startsWith(QFileInfo(l.context.executable_dir).canonicalFilePath() + QStringLiteral(": ")));
        // The settings are present although the library copy failed, so config has to be merged
        // before data.
        QVERIFY(QFileInfo::exists(l.paths.settings_path));
        QVERIFY(!QFileInfo::exists(l.paths.migration_marker_path));
    }

    void path_prefix_rules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("windows case differs") << "c:\\users\\ANA\\App\\data\\library\\x.pdf" << "/new/library/x.pdf";
        QTest::newRow("forward slashes") << "C:/Users/Ana/App/data/library/sub/y.pdf" << "/new/library/sub/y.pdf";
        QTest::newRow("other folder stays") << "C:\\Users\\Ana\\Other\\x.pdf" << "C:\\Users\\Ana\\Other\\x.pdf";
        QTest::newRow("other drive stays") << "D:\\Users\\Ana\\App\\data\\library\\x.pdf"
                                           << "D:\\Users\\Ana\\App\\data\\library\\x.pdf";
        // A match must end at a path separator: here the prefix is followed by the 2 of library2,
        // so the path is left alone.
        QTest::newRow("prefix of a name is no match") << "C:\\Users\\Ana\\App\\data\\library2\\x.pdf"
                                                      << "C:\\Users\\Ana\\App\\data\\library2\\x.pdf";
        QTest::newRow("posix path") << "/opt/old/data/library/z.pdf" << "/new/library/z.pdf";
        // Neither library prefix fits, so the last pair applies: /opt/OLD/data matches regardless
        // of case, becomes /new, and /index/i.json is appended.
        QTest::newRow("second pair") << "/opt/OLD/data/index/i.json" << "/new/index/i.json";
    }

    // Runs once per row with the same pairs. The two POSIX pairs overlap, and either one turns
    // /opt/old/data/library/z.pdf into /new/library/z.pdf.
    void path_prefix_rules()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const velmoran::PathPrefixPairs pairs = {
            {QStringLiteral("C:\\Users\\Ana\\App\\data\\library"), QStringLiteral("/new/library")},
            {QStringLiteral("/opt/old/data/library"), QStringLiteral("/new/library")},
            {QStringLiteral("/opt/old/data"), QStringLiteral("/new")},
        };
        QCOMPARE(velmoran::rewrite_path_prefix(path, pairs), expected);
    }
};

// Supplies a main function with a QCoreApplication, enough for the event loop and QProcess without
// a display. The moc include after it is needed because the Q_OBJECT class is defined in a source
// file.
QTEST_GUILESS_MAIN(TestStorageMigration)
#include "test_storage_migration.moc"
