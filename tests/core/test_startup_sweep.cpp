#include "core/startup_sweep.h"

#include "app_paths.h"
#include "core/library_manager.h"
#include "core/single_instance.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmoran;

namespace {

void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1)
        qFatal("cannot write %s", qPrintable(path));
}

// The id of a process that has ended and been reaped.
qint64 ended_process_id()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

qint64 insert(const QString& sql, const QVariantList& parameters = {})
{
    const auto connection = DatabaseManager::connect();
    const qint64 id = connection->execute(sql, parameters).lastrowid();
    connection->commit();
    return id;
}

// ---- separate starts on a scratch storage root (this binary re-run with "--child") ----

// A start's own steps on the storage root in VELMORAN_HOME:
//   sweep <ms since the epoch>: takes the instance lease and runs the library sweep at that
//     system time, printing the library paths it moved;
//   add <path>: adds a source row naming <path> (an import);
//   hold-lease: holds the instance lease until its standard input closes.
int run_child(const QStringList& arguments)
{
    const QString mode = arguments.value(0);
    SingleInstanceCoordinator coordinator(get_paths().root_dir);
    if (!coordinator.acquire().is_primary)
        return 3;
    if (mode == QLatin1String("hold-lease")) {
        std::printf("held\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    QDir().mkpath(get_paths().library_dir);
    DatabaseManager::initialize_schema();
    if (mode == QLatin1String("add")) {
        insert(QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'book')"), {arguments.value(1)});
    } else if (mode == QLatin1String("sweep")) {
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(arguments.value(1).toLongLong(), Qt::UTC);
        for (const QString& path : startup_sweep::remove_library_orphans(get_paths(), now))
            std::printf("%s\n", qPrintable(QFileInfo(path).fileName()));
    } else {
        return 2;
    }
    DatabaseManager::close();
    return 0;
}

// A file in the library of `root`.
QString in_library(const QString& root, const QString& name)
{
    return root + QStringLiteral("/data/library/") + name;
}

QProcess* child_start(const QString& root, const QStringList& arguments)
{
    auto* process = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORAN_HOME"), root);
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child")} + arguments);
    return process;
}

// Runs one start on `root` to its end; its printed lines, or a failure.
QStringList run_start(const QString& root, const QStringList& arguments)
{
    std::unique_ptr<QProcess> process(child_start(root, arguments));
    if (!process->waitForFinished(60000) || process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        qWarning("start %s failed: %s", qPrintable(arguments.join(' ')), process->readAllStandardError().constData());
        return {QStringLiteral("<failed>")};
    }
    return QString::fromUtf8(process->readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

const QDateTime T0(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);

// The sweep of a start on `root` at T0 plus `days`: the names it moved out of the library.
QStringList sweep(const QString& root, int days)
{
    return run_start(root, {QStringLiteral("sweep"), QString::number(T0.addDays(days).toMSecsSinceEpoch())});
}

void add_source(const QString& root, const QString& path)
{
    QCOMPARE(run_start(root, {QStringLiteral("add"), path}), QStringList());
}

// The names of the files held under the library's holding folder.
QStringList held_names(const QString& root)
{
    QStringList names;
    for (QDirIterator it(root + QStringLiteral("/data/library/.unnamed"), {QStringLiteral("*.pdf")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        names << QFileInfo(it.next()).fileName();
    names.sort();
    return names;
}

QStringList library_names(const QString& root)
{
    return QDir(root + QStringLiteral("/data/library")).entryList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Name);
}

// A copy of the database file as it is between starts (the last start checkpointed it).
void copy_database(const QString& from_root, const QString& to)
{
    const QString db = from_root + QStringLiteral("/data/velmoran.db");
    QVERIFY(!QFileInfo::exists(db + QStringLiteral("-wal")) || QFileInfo(db + QStringLiteral("-wal")).size() == 0);
    QFile::remove(to);
    QVERIFY(QFile::copy(db, to));
}

void put_database(const QString& from, const QString& root)
{
    const QString db = root + QStringLiteral("/data/velmoran.db");
    for (const QString& side : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(db + side);
    QVERIFY(QFile::copy(from, db));
}

// The test root's library files and source rows gone.
void empty_library_and_database()
{
    const QDir library(get_paths().library_dir);
    for (const QString& name : library.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        QFile::remove(library.filePath(name));
    const auto c = DatabaseManager::connect();
    c->execute(QStringLiteral("DELETE FROM sources"));
    c->commit();
}

int count_files(const QString& folder)
{
    return static_cast<int>(QDir(folder).entryList(QDir::Files | QDir::Hidden).size());
}

} // namespace

// What killed work leaves behind goes at the next start; what a running process, a source row or
// the user still needs stays.
class TestStartupSweep : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QTemporaryDir _system_temp;
    QTemporaryDir _outside;
    QTemporaryDir _scratch;
    std::unique_ptr<SingleInstanceCoordinator> _lease;
    int _roots = 0;

    // A storage root of its own with `files` in its library, each named by a source row when
    // `named` says so.
    QString library_root(const QStringList& files, bool named = true)
    {
        const QString root = _scratch.filePath(QStringLiteral("root%1").arg(++_roots));
        QDir().mkpath(root + QStringLiteral("/data/library"));
        for (const QString& name : files) {
            touch(in_library(root, name));
            if (named)
                add_source(root, in_library(root, name));
        }
        return root;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid() && _system_temp.isValid() && _outside.isValid() && _scratch.isValid());
        // The work folders live in the system's temporary folder: this test's own stands in.
        qputenv("TMPDIR", _system_temp.path().toUtf8());
        // Only the primary process of a storage root sweeps it.
        _lease = std::make_unique<SingleInstanceCoordinator>(get_paths().root_dir);
        QVERIFY(_lease->acquire().is_primary);
        DatabaseManager::initialize_schema();
    }

    void leftovers_of_gone_processes_are_removed()
    {
        const RuntimePaths& paths = get_paths();
        const QString gone = QString::number(ended_process_id());
        const QString alive = QString::number(QCoreApplication::applicationPid());
        const QString library = paths.library_dir;
        const QStringList removed_paths = {
            QDir(paths.index_dir).filePath(QStringLiteral(".source_3_meta.json.%1.%2.tmp").arg(gone, QStringLiteral("a1b2"))),
            QDir(paths.semantic_indexes_dir).filePath(QStringLiteral("7/.manifest.json.%1.9.tmp").arg(gone)),
            QDir(library).filePath(QStringLiteral(".paper_ocr.pdf.%1.12.tmp").arg(gone)),
            QDir(library).filePath(QStringLiteral(".paper.pdf.0123456789abcdef0123456789abcdef.part")),
            QDir(_system_temp.path()).filePath(QStringLiteral("velmoran-ocr-%1-AbC123/page.png").arg(gone)),
        };
        const QStringList kept_paths = {
            QDir(paths.index_dir).filePath(QStringLiteral(".source_4_meta.json.%1.%2.tmp").arg(alive, QStringLiteral("c3d4"))),
            QDir(library).filePath(QStringLiteral("paper.pdf")),
            QDir(library).filePath(QStringLiteral(".paper.pdf.part")),
            QDir(_system_temp.path()).filePath(QStringLiteral("velmoran-ocr-%1-XyZ789/page.png").arg(alive)),
            QDir(_system_temp.path()).filePath(QStringLiteral("someone-else-%1-AbC123/page.png").arg(gone)),
            // Reached through a link out of the storage root: never entered.
            QDir(_outside.path()).filePath(QStringLiteral(".notes.txt.%1.1.tmp").arg(gone)),
        };
        for (const QString& path : removed_paths + kept_paths)
            touch(path);
        QVERIFY(QFile::link(_outside.path(), QDir(paths.data_dir).filePath(QStringLiteral("linked"))));

        startup_sweep::remove_leftovers(paths);
        startup_sweep::remove_library_leftovers(paths);
        for (const QString& path : removed_paths)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        QVERIFY(!QFileInfo::exists(QFileInfo(removed_paths.last()).absolutePath()));
        for (const QString& path : kept_paths)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    }

    // A library filled before imports kept names clear of the leftover forms may hold a source's
    // file under such a name: it stays, and so does a held file of that form; only what no row
    // names, and the temporaries of the sweep's own records, go.
    void library_files_named_like_leftovers_stay()
    {
        const RuntimePaths& paths = get_paths();
        const QDir library(paths.library_dir);
        empty_library_and_database();
        const QString gone = QString::number(ended_process_id());
        const QString hex = QStringLiteral("0123456789abcdef0123456789abcdef");
        const QStringList leftover_forms = {
            QStringLiteral(".notes.%1.final.tmp").arg(gone),
            QStringLiteral(".paper.pdf.%1.1.tmp").arg(gone),
            QStringLiteral(".scan.%1.part").arg(hex),
        };
        QStringList named;
        QStringList unnamed;
        for (const QString& name : leftover_forms) {
            named << library.filePath(name);
            unnamed << library.filePath(QStringLiteral(".other") + name);
        }
        // One row reaches its file through a link under another name.
        const QString link = QDir(_outside.path()).filePath(QStringLiteral("linked-scan.pdf"));
        QFile::remove(link);
        for (const QString& path : named + unnamed)
            touch(path);
        QVERIFY(QFile::link(named.last(), link));
        for (const QString& path : {named[0], named[1], link})
            insert(QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'book')"), {path});

        const QString holding = library.filePath(QStringLiteral(".unnamed"));
        QDir(holding).removeRecursively();
        const QString held = QDir(holding).filePath(QStringLiteral("20260101-000000/.draft.pdf.%1.3.tmp").arg(gone));
        const QString clock_temporary = QDir(holding).filePath(QStringLiteral("..sweep.json.%1.7.tmp").arg(gone));
        const QString batch_temporary = QDir(holding).filePath(QStringLiteral("20260101-000000/..held.json.%1.7.tmp").arg(gone));
        for (const QString& path : {held, clock_temporary, batch_temporary})
            touch(path);

        QStringList removed = startup_sweep::remove_leftovers(paths) + startup_sweep::remove_library_leftovers(paths);
        removed.sort();
        QStringList expected = unnamed + QStringList{clock_temporary, batch_temporary};
        expected.sort();
        QCOMPARE(removed, expected);
        for (const QString& path : named + QStringList{held})
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        QDir(holding).removeRecursively();
        QFile::remove(link);
    }

    // Whatever the picked file was called, its library name is none that the start takes for a
    // leftover; the names stay unique.
    void imported_names_never_look_like_leftovers()
    {
        const RuntimePaths& paths = get_paths();
        empty_library_and_database();
        const QString gone = QString::number(ended_process_id());
        const QStringList picked_names = {
            QStringLiteral(".notes.%1.final.tmp").arg(gone),
            QStringLiteral(".paper.pdf.%1.1.tmp").arg(gone),
            QStringLiteral(".scan.0123456789abcdef0123456789abcdef.part"),
            QStringLiteral("..paper.pdf.%1.1.tmp").arg(gone),
            QStringLiteral("..."),
        };
        const QStringList expected = {
            QStringLiteral("notes.%1.final.tmp").arg(gone),
            QStringLiteral("paper.pdf.%1.1.tmp").arg(gone),
            QStringLiteral("scan.0123456789abcdef0123456789abcdef.part"),
            QStringLiteral("paper.pdf.%1_2.tmp").arg(gone + QStringLiteral(".1")),
            QStringLiteral("_"),
        };
        QStringList stored;
        for (qsizetype n = 0; n < picked_names.size(); ++n) {
            const QString picked = QDir(_scratch.filePath(QStringLiteral("picked%1").arg(n))).filePath(picked_names[n]);
            touch(picked);
            const QString copy = LibraryManager::_copy_to_library(picked);
            insert(QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'book')"), {copy});
            stored << copy;
            QCOMPARE(QFileInfo(copy).fileName(), expected[n]);
        }
        startup_sweep::remove_leftovers(paths);
        startup_sweep::remove_library_leftovers(paths);
        QCOMPARE(startup_sweep::remove_library_orphans(paths), QStringList());
        for (const QString& path : stored)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    }

    // An export writes its temporary in a folder the user chose; after a kill only the file its
    // note names goes, and only when it is that regular file.
    void temporaries_of_killed_exports_are_removed()
    {
        const RuntimePaths& paths = get_paths();
        const QDir out(_outside.path());
        const QString target = out.filePath(QStringLiteral("report.md"));

        // kill -9 between the temporary's creation and its rename.
        const pid_t child = ::fork();
        if (child == 0) {
            const startup_sweep::NotedTemporary temporary(paths, target);
            QFile file(temporary.path());
            if (file.open(QIODevice::WriteOnly))
                file.write("half a report");
            file.close();
            ::kill(::getpid(), SIGKILL);
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        QVERIFY(WIFSIGNALED(status));
        const QStringList left = out.entryList({QStringLiteral(".report.md.%1.*.tmp").arg(child)}, QDir::Files | QDir::Hidden);
        QCOMPARE(left.size(), 1);
        const QString killed = out.filePath(left.first());

        // A running export keeps its temporary and its note.
        const startup_sweep::NotedTemporary running(paths, target);
        touch(running.path());

        // Notes of gone processes that name something else: nothing named is touched.
        const QString gone = QString::number(ended_process_id());
        const auto id = [](int n) { return QString(31, QLatin1Char('a')) + QString::number(n); };
        const auto tail = [&](int n) { return QStringLiteral(".%1.%2.tmp").arg(gone, id(n)); };
        const QString user_file = out.filePath(QStringLiteral("notes.md"));
        const QString link = out.filePath(QStringLiteral(".link") + tail(1));
        const QString folder = out.filePath(QStringLiteral(".folder") + tail(2));
        const QString other_id = out.filePath(QStringLiteral(".other") + tail(9));
        const QString unnoted = out.filePath(QStringLiteral(".notes.md.%1.1.tmp").arg(gone));
        for (const QString& path : {user_file, other_id, unnoted})
            touch(path);
        QVERIFY(QFile::link(user_file, link));
        QVERIFY(QDir().mkpath(folder));
        const QStringList forged = {user_file, link, folder, other_id, QStringLiteral(".relative") + tail(4)};
        for (int n = 0; n < forged.size(); ++n) {
            QFile note(QDir(paths.export_journal_dir).filePath(QStringLiteral("%1-%2.export").arg(gone, id(n))));
            QVERIFY(note.open(QIODevice::WriteOnly));
            note.write(QFile::encodeName(forged[n]));
        }

        const QStringList removed = startup_sweep::remove_leftovers(paths);
        QVERIFY(removed.contains(killed));
        QVERIFY(!QFileInfo::exists(killed));
        QVERIFY(QFileInfo::exists(running.path()));
        for (const QString& path : {user_file, other_id, unnoted, folder})
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        QVERIFY(QFileInfo(link).isSymLink());
        // Only the running export's note stays.
        const QStringList notes = QDir(paths.export_journal_dir).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(notes.size(), 1);
        QVERIFY(notes.first().startsWith(QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-')));
        QFile::remove(running.path());
    }

    void library_files_without_a_row_are_removed_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("orphans_go");
        QTest::newRow("rows name some files") << "rows" << true;
        QTest::newRow("no row at all") << "empty" << false;
        QTest::newRow("a database moved aside") << "aside" << false;
    }
    void library_files_without_a_row_are_removed()
    {
        QFETCH(QString, situation);
        QFETCH(bool, orphans_go);
        const RuntimePaths& paths = get_paths();
        const QDir library(paths.library_dir);
        empty_library_and_database();

        const QString named = library.filePath(QStringLiteral("kept.pdf"));
        const QString through_link = library.filePath(QStringLiteral("linked.pdf"));
        const QString imported_without_row = library.filePath(QStringLiteral("paper_2.pdf"));
        const QString unused_ocr_output = library.filePath(QStringLiteral("kept_ocr.pdf"));
        for (const QString& path : {named, through_link, imported_without_row, unused_ocr_output})
            touch(path);
        const QString aside = paths.db_path + QStringLiteral(".damaged-20260101-000000");
        QFile::remove(aside);
        if (situation != QLatin1String("empty")) {
            insert(QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'book')"), {named});
            // A row that reaches its file through a link still names it.
            const QString link = QDir(_outside.path()).filePath(QStringLiteral("to-library"));
            QFile::remove(link);
            QVERIFY(QFile::link(paths.library_dir, link));
            insert(QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'book')"),
                   {QDir(link).filePath(QStringLiteral("linked.pdf"))});
        }
        if (situation == QLatin1String("aside"))
            touch(aside);

        // Files held by an earlier start without a record of when: whatever their folder's name
        // says, their 30 days start now.
        QDir holding(library.filePath(QStringLiteral(".unnamed")));
        holding.removeRecursively();
        const auto held_since = [&](int days) {
            return holding.filePath(QDateTime::currentDateTimeUtc().addDays(-days).toString(QStringLiteral("yyyyMMdd-HHmmss"))
                                    + QStringLiteral("/old.pdf"));
        };
        const QString held_long = held_since(31);
        const QString held_recently = held_since(29);
        const QString not_a_stamp = holding.filePath(QStringLiteral("mine/old.pdf"));
        for (const QString& path : {held_long, held_recently, not_a_stamp})
            touch(path);

        const QStringList removed = startup_sweep::remove_library_orphans(paths);
        QVERIFY(QFileInfo::exists(named));
        QVERIFY(QFileInfo::exists(through_link));
        QCOMPARE(!QFileInfo::exists(imported_without_row), orphans_go);
        QCOMPARE(!QFileInfo::exists(unused_ocr_output), orphans_go);
        const QStringList moved = orphans_go ? QStringList{unused_ocr_output, imported_without_row} : QStringList();
        QCOMPARE(removed, moved);
        // Moved out of the library, kept whole for a while.
        QStringList held;
        for (QDirIterator it(holding.path(), {QStringLiteral("*.pdf")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            held << QFileInfo(it.next()).fileName();
        held.sort();
        const QStringList expected_held = orphans_go
                                              ? QStringList{"kept_ocr.pdf", "old.pdf", "old.pdf", "old.pdf", "paper_2.pdf"}
                                              : QStringList{"old.pdf", "old.pdf", "old.pdf"};
        QCOMPARE(held, expected_held);
        for (const QString& path : {held_long, held_recently, not_a_stamp})
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        QFile::remove(aside);
    }

    // A database that does not match the library (its rows lead elsewhere, it is older than the
    // library, or it started anew) never takes library files with it; each case is a real start
    // (a process of its own) on a real storage root.
    void storage_folder_moved_or_copied_keeps_its_library()
    {
        const QString root = library_root({QStringLiteral("a.pdf"), QStringLiteral("b.pdf")});
        QCOMPARE(sweep(root, 0), QStringList());

        const QString moved = root + QStringLiteral("-renamed");
        QVERIFY(QDir().rename(root, moved));
        // Every row names a file of the old folder: nothing is taken, however long it lasts.
        for (int days : {0, 8, 16, 24, 32, 40})
            QCOMPARE(sweep(moved, days), QStringList());
        QCOMPARE(library_names(moved), QStringList({"a.pdf", "b.pdf"}));
        QVERIFY(QDir().rename(moved, root));
        QCOMPARE(sweep(root, 41), QStringList());
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf"}));

        // A copy whose rows still lead to the original's files.
        const QString copy = root + QStringLiteral("-copy");
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), root, copy}), 0);
        touch(in_library(copy, QStringLiteral("c.pdf")));
        add_source(copy, in_library(copy, QStringLiteral("c.pdf")));
        QCOMPARE(sweep(copy, 42), QStringList());
        QCOMPARE(library_names(copy), QStringList({"a.pdf", "b.pdf", "c.pdf"}));
        QCOMPARE(held_names(copy), QStringList());
    }

    void older_database_restored_then_newer_put_back()
    {
        const QString root = library_root({QStringLiteral("a.pdf")});
        QCOMPARE(sweep(root, 0), QStringList());
        const QString older = _scratch.filePath(QStringLiteral("older.db"));
        copy_database(root, older);
        touch(in_library(root, QStringLiteral("b.pdf")));
        add_source(root, in_library(root, QStringLiteral("b.pdf")));
        QCOMPARE(sweep(root, 1), QStringList());
        const QString newer = _scratch.filePath(QStringLiteral("newer.db"));
        copy_database(root, newer);

        // The older database does not know b.pdf: it is held, not lost.
        put_database(older, root);
        QCOMPARE(sweep(root, 2), QStringList({"b.pdf"}));
        QCOMPARE(held_names(root), QStringList({"b.pdf"}));
        // The newer one names it again: it goes back, and stays for good.
        put_database(newer, root);
        QCOMPARE(sweep(root, 3), QStringList());
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf"}));
        QCOMPARE(held_names(root), QStringList());
        for (int days = 10; days <= 80; days += 7)
            QCOMPARE(sweep(root, days), QStringList());
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf"}));
    }

    void database_started_anew_keeps_the_library()
    {
        const QString root = library_root({QStringLiteral("a.pdf"), QStringLiteral("b.pdf")});
        QCOMPARE(sweep(root, 0), QStringList());
        // A zero-length database starts as a new one.
        for (const QString& side : {QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(root + QStringLiteral("/data/velmoran.db") + side);
        QVERIFY(QFile::resize(root + QStringLiteral("/data/velmoran.db"), 0));
        QCOMPARE(sweep(root, 1), QStringList());
        // One import into the new database leaves the earlier files where they are.
        touch(in_library(root, QStringLiteral("c.pdf")));
        add_source(root, in_library(root, QStringLiteral("c.pdf")));
        for (int days : {2, 9, 16, 23, 30, 37, 44})
            QCOMPARE(sweep(root, days), QStringList());
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf", "c.pdf"}));

        // Once the database names every library file again, a file of a killed import is held.
        add_source(root, in_library(root, QStringLiteral("a.pdf")));
        add_source(root, in_library(root, QStringLiteral("b.pdf")));
        QCOMPARE(sweep(root, 45), QStringList());
        touch(in_library(root, QStringLiteral("killed.pdf")));
        QCOMPARE(sweep(root, 46), QStringList({"killed.pdf"}));
    }

    // The 30 days count by the holding folder's own clock: a system clock set back for one start
    // does not age held files by a year, one set ahead does not either, and they still go in time.
    void held_files_age_by_a_clock_that_never_runs_back()
    {
        const QString root = library_root({QStringLiteral("a.pdf")});
        touch(in_library(root, QStringLiteral("first.pdf")));
        QCOMPARE(sweep(root, -365), QStringList({"first.pdf"}));
        QCOMPARE(sweep(root, 0), QStringList());
        QCOMPARE(held_names(root), QStringList({"first.pdf"}));

        touch(in_library(root, QStringLiteral("second.pdf")));
        QCOMPARE(sweep(root, 365), QStringList({"second.pdf"}));
        QCOMPARE(held_names(root), QStringList({"first.pdf", "second.pdf"}));
        // Back to the right time: the batch dated a year ahead stays too.
        QCOMPARE(sweep(root, 1), QStringList());
        QCOMPARE(sweep(root, 8), QStringList());
        QCOMPARE(sweep(root, 15), QStringList());
        QCOMPARE(held_names(root), QStringList({"first.pdf", "second.pdf"}));
        // Weekly starts: each batch goes once it was held over 30 days of that clock.
        QCOMPARE(sweep(root, 22), QStringList());
        QCOMPARE(held_names(root), QStringList({"second.pdf"}));
        QCOMPARE(sweep(root, 29), QStringList());
        QCOMPARE(held_names(root), QStringList({"second.pdf"}));
        QCOMPARE(sweep(root, 36), QStringList());
        QCOMPARE(held_names(root), QStringList());
        QCOMPARE(library_names(root), QStringList({"a.pdf"}));
    }

    // A work folder in the shared temporary folder is removed without ever entering a link: a
    // sub-folder swapped for a link to the user's files during the removal leaves them whole.
    // Another user's folder is not touched at all.
    void work_folders_are_removed_without_following_links()
    {
        const QString victim = _outside.filePath(QStringLiteral("victim"));
        const auto plant_victim = [&] {
            for (int n = 0; n < 20; ++n)
                touch(QDir(victim).filePath(QStringLiteral("paper%1.pdf").arg(n)));
        };
        plant_victim();
        const QString gone = QString::number(ended_process_id());
        const QDir temp(_system_temp.path());

        // At the moment the removal enters the sub-folder.
        const QString planted = temp.filePath(QStringLiteral("velmoran-ocr-%1-Swap01").arg(gone));
        touch(planted + QStringLiteral("/sub/page.png"));
        startup_sweep::_before_entering_folder_hook() = [&](const QString& path) {
            if (!path.endsWith(QLatin1String("/sub")))
                return;
            QDir().rename(path, path + QStringLiteral("-real"));
            QFile::link(victim, path);
        };
        startup_sweep::remove_leftovers(get_paths());
        startup_sweep::_before_entering_folder_hook() = nullptr;
        QCOMPARE(count_files(victim), 20);
        QVERIFY(QFileInfo(planted + QStringLiteral("/sub")).isSymLink());

        // The same swap racing the removal, as another local user would run it.
        for (int trial = 0; trial < 40; ++trial) {
            const QString folder = temp.filePath(QStringLiteral("velmoran-ocr-%1-Race%2").arg(gone).arg(trial, 2, 10, QLatin1Char('0')));
            for (int n = 0; n < 30; ++n)
                touch(QStringLiteral("%1/sub/page%2.png").arg(folder).arg(n));
            std::atomic<bool> done{false};
            std::thread racer([&] {
                const QByteArray sub = QFile::encodeName(folder + QStringLiteral("/sub"));
                const QByteArray aside = sub + "-real";
                const QByteArray target = QFile::encodeName(victim);
                while (!done.load()) {
                    if (::rename(sub.constData(), aside.constData()) != 0)
                        break;
                    ::symlink(target.constData(), sub.constData());
                    std::this_thread::yield();
                    ::unlink(sub.constData());
                    if (::rename(aside.constData(), sub.constData()) != 0)
                        break;
                }
            });
            startup_sweep::remove_leftovers(get_paths());
            done = true;
            racer.join();
            QVERIFY2(count_files(victim) == 20, qPrintable(QStringLiteral("trial %1").arg(trial)));
        }

        // Another user's folder of the same name pattern.
        const QString foreign = temp.filePath(QStringLiteral("velmoran-ocr-%1-Other1").arg(gone));
        touch(foreign + QStringLiteral("/page.png"));
        if (::geteuid() == 0) {
            QVERIFY(test::give_to_unprivileged(foreign));
            startup_sweep::remove_leftovers(get_paths());
            QVERIFY(QFileInfo::exists(foreign + QStringLiteral("/page.png")));
        }
        // This user's own folder goes.
        const QString own = temp.filePath(QStringLiteral("velmoran-ocr-%1-Mine01").arg(gone));
        touch(own + QStringLiteral("/deep/er/page.png"));
        startup_sweep::remove_leftovers(get_paths());
        QVERIFY(!QFileInfo::exists(own));
    }

    // A mount inside an abandoned work folder (a bind mount of the user's files) is never
    // crossed, and a work folder that is itself a mount is not entered: here a folder's device is
    // made to differ from its parent's, as a mount's does.
    void work_folders_are_removed_without_crossing_mounts()
    {
        const QString gone = QString::number(ended_process_id());
        const QDir temp(_system_temp.path());
        const QString holder = temp.filePath(QStringLiteral("velmoran-ocr-%1-Mount1").arg(gone));
        const QString mounted = holder + QStringLiteral("/pages/mnt");
        const QString whole_mount = temp.filePath(QStringLiteral("velmoran-ocr-%1-Mount2").arg(gone));
        for (int n = 0; n < 3; ++n) {
            touch(QStringLiteral("%1/paper%2.pdf").arg(mounted).arg(n));
            touch(QStringLiteral("%1/deep/paper%2.pdf").arg(mounted).arg(n));
            touch(QStringLiteral("%1/paper%2.pdf").arg(whole_mount).arg(n));
        }
        touch(holder + QStringLiteral("/pages/page.png"));
        touch(holder + QStringLiteral("/log.txt"));
        startup_sweep::_entry_device_hook() = [](const QString& path, dev_t device) {
            return path.endsWith(QLatin1String("/pages/mnt")) || path.endsWith(QLatin1String("-Mount2")) ? device + 1 : device;
        };
        const QStringList removed = startup_sweep::remove_leftovers(get_paths());
        startup_sweep::_entry_device_hook() = nullptr;
        QVERIFY(!removed.contains(holder) && !removed.contains(whole_mount));
        QCOMPARE(count_files(mounted), 3);
        QCOMPARE(count_files(mounted + QStringLiteral("/deep")), 3);
        QCOMPARE(count_files(whole_mount), 3);
        // The rest of the work folder went.
        QVERIFY(!QFileInfo::exists(holder + QStringLiteral("/pages/page.png")));
        QVERIFY(!QFileInfo::exists(holder + QStringLiteral("/log.txt")));

        // Unmounted, it goes at the next start.
        startup_sweep::remove_leftovers(get_paths());
        QVERIFY(!QFileInfo::exists(holder));
        QVERIFY(!QFileInfo::exists(whole_mount));
    }

    // A second process on the same storage root, without the instance lease, removes nothing:
    // the files it would take may be the primary's work in progress.
    void a_process_without_the_lease_removes_nothing()
    {
        const RuntimePaths& paths = get_paths();
        const QString copy = QDir(paths.library_dir).filePath(QStringLiteral(".in-flight.pdf.0123456789abcdef0123456789abcdef.part"));
        const QString gone = QString::number(ended_process_id());
        const QString temporary = QDir(paths.index_dir).filePath(QStringLiteral(".meta.json.%1.7.tmp").arg(gone));
        const QString unnamed = QDir(paths.library_dir).filePath(QStringLiteral("just-imported.pdf"));
        empty_library_and_database();
        touch(QDir(paths.library_dir).filePath(QStringLiteral("named.pdf")));
        insert(QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'book')"),
               {QDir(paths.library_dir).filePath(QStringLiteral("named.pdf"))});
        for (const QString& path : {copy, temporary, unnamed})
            touch(path);

        _lease->close();
        std::unique_ptr<QProcess> primary(child_start(paths.root_dir, {QStringLiteral("hold-lease")}));
        QVERIFY(primary->waitForReadyRead(30000));
        QCOMPARE(primary->readLine().trimmed(), QByteArray("held"));
        SingleInstanceCoordinator second(paths.root_dir);
        QVERIFY(!second.acquire().is_primary);
        QCOMPARE(startup_sweep::remove_leftovers(paths), QStringList());
        QCOMPARE(startup_sweep::remove_library_leftovers(paths), QStringList());
        QCOMPARE(startup_sweep::remove_library_orphans(paths), QStringList());
        for (const QString& path : {copy, temporary, unnamed})
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));

        primary->closeWriteChannel();
        QVERIFY(primary->waitForFinished(30000));
        QCOMPARE(primary->exitCode(), 0);
        _lease = std::make_unique<SingleInstanceCoordinator>(paths.root_dir);
        QVERIFY(_lease->acquire().is_primary);
        QVERIFY(startup_sweep::remove_leftovers(paths).contains(temporary));
        QVERIFY(startup_sweep::remove_library_leftovers(paths).contains(copy));
        QCOMPARE(startup_sweep::remove_library_orphans(paths), QStringList({unnamed}));
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        return run_child(QCoreApplication::arguments().mid(2));
    }
    QCoreApplication app(argc, argv);
    TestStartupSweep test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_startup_sweep.moc"
