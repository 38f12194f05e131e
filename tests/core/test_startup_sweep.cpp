#include "core/startup_sweep.h"

#include "app_paths.h"
#include "core/library_manager.h"
#include "core/ocr_processor.h"
#include "core/single_instance.h"
#include "database/db_manager.h"
#include "support/raw_pdf.h"
#include "support/temp_storage.h"
#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QCryptographicHash>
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

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmoran;

namespace {

void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Each file's content is its own name, so that files of different names differ.
    QFile file(path);
    const QByteArray content = QFile::encodeName(QFileInfo(path).fileName());
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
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

// The clocks of a start: the system time as days after T0, and the boot clock (a boot's id and
// the days since that boot). Without a boot id each start runs in a boot of its own.
struct Clock {
    double days = 0;
    QString boot;
    double boot_days = 0;
};

const QDateTime T0(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
constexpr qint64 DAY = 24LL * 60 * 60 * 1000;

QStringList clock_arguments(const Clock& clock)
{
    static int boots = 0;
    const QString boot = clock.boot.isEmpty() ? QStringLiteral("boot-%1").arg(++boots) : clock.boot;
    return {QString::number(T0.toMSecsSinceEpoch() + qint64(clock.days * DAY)), boot,
            QString::number(qint64(clock.boot_days * DAY))};
}

startup_sweep::SweepClock sweep_clock(const QStringList& arguments)
{
    startup_sweep::SweepClock clock;
    clock.wall = QDateTime::fromMSecsSinceEpoch(arguments.value(0).toLongLong(), Qt::UTC);
    clock.boot_id = arguments.value(1);
    clock.boot_ms = arguments.value(2).toLongLong();
    return clock;
}

QString file_md5(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash digest(QCryptographicHash::Md5);
    digest.addData(&file);
    return QString::fromLatin1(digest.result().toHex());
}

void print_sweep(const startup_sweep::LibrarySweep& sweep)
{
    for (const QString& path : sweep.moved)
        std::printf("%s\n", qPrintable(QFileInfo(path).fileName()));
    if (sweep.to_tell)
        std::printf("?%s|%lld|%lld\n", qPrintable(sweep.to_tell->names.join(QLatin1Char(','))),
                    static_cast<long long>(sweep.to_tell->bytes), static_cast<long long>(sweep.to_tell->damaged.size()));
}

// A kill at an exact step of the database's work: the process kills itself at the commit of a
// change to rows of `sources` by `operation` (SQLITE_INSERT, SQLITE_UPDATE or SQLITE_DELETE),
// right before the commit or as soon as it has taken place, whatever the code does next.
std::atomic<int> kill_operation{0};
std::atomic<bool> kill_before{false};

int watch_connection(sqlite3* db, const char**, const sqlite3_api_routines*)
{
    sqlite3_update_hook(
        db,
        [](void* handle, int operation, const char*, const char* table, sqlite3_int64) {
            if (operation != kill_operation || std::strcmp(table, "sources") != 0)
                return;
            auto* const connection = static_cast<sqlite3*>(handle);
            if (kill_before) {
                sqlite3_commit_hook(
                    connection,
                    [](void*) {
                        ::kill(::getpid(), SIGKILL);
                        return 0;
                    },
                    nullptr);
                return;
            }
            // Called once the commit is in the database's log.
            sqlite3_wal_hook(
                connection,
                [](void*, sqlite3*, const char*, int) {
                    ::kill(::getpid(), SIGKILL);
                    return SQLITE_OK;
                },
                nullptr);
        },
        db);
    sqlite3_rollback_hook(
        db,
        [](void* handle) {
            sqlite3_wal_hook(static_cast<sqlite3*>(handle), nullptr, nullptr);
            sqlite3_commit_hook(static_cast<sqlite3*>(handle), nullptr, nullptr);
        },
        db);
    return SQLITE_OK;
}

void kill_at_commit_of(int operation, bool before)
{
    kill_operation = operation;
    kill_before = before;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch_connection));
}

// A start's own steps on the storage root in VELMORAN_HOME:
//   sweep <clock>: takes the instance lease and runs the library sweep at that clock, printing the
//     library files it moved and, on a line starting with "?", what it has to tell the user;
//   answer keep|take <clock>: the same, then the user's answer to what it told, as the program's
//     start gives it (a sweep again when the user lets it take the files);
//   add <path>: adds a source row naming <path> with its digest (an import);
//   drop-rows: removes every source row, leaving the files (sources removed while their rows
//     named another folder);
//   rows: prints the path each source row names;
//   import <path>: imports the PDF at <path> into a project, as the user does;
//   import-uncounted <path>: the same while the library's count of changes cannot be written (a
//     trigger ends the transaction, as a full disk may), printing "added" or "refused";
//   ocr: runs whole-document OCR on every source, printing the path each source then names;
//   killed-import <path>: copies <path> into the library as an import does and is killed before
//     a row names the copy (it needs no lease: the primary may be the test itself);
//   remove: removes every source from the project, as the user does;
//   killed-after-commit import|ocr|remove ...: the step, killed right after it committed the
//     change of its source row (kill_at_commit_of); killed-before-commit: right before;
//   hold-lease: holds the instance lease until its standard input closes.
int run_child(QStringList arguments)
{
    if (arguments.value(0) == QLatin1String("killed-after-commit") || arguments.value(0) == QLatin1String("killed-before-commit")) {
        const bool before = arguments.takeFirst() == QLatin1String("killed-before-commit");
        kill_at_commit_of(arguments.value(0) == QLatin1String("import") ? SQLITE_INSERT
                          : arguments.value(0) == QLatin1String("ocr")  ? SQLITE_UPDATE
                                                                        : SQLITE_DELETE,
                          before);
    }
    const QString mode = arguments.value(0);
    if (mode == QLatin1String("killed-import")) {
        startup_sweep::LibraryWriteNote note(get_paths(), file_md5(arguments.value(1)));
        LibraryManager::_copy_to_library(arguments.value(1), {}, &note);
        ::kill(::getpid(), SIGKILL);
    }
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
        insert(QStringLiteral("INSERT INTO sources (file_path, file_hash, source_type) VALUES (?, ?, 'book')"),
               {arguments.value(1), file_md5(arguments.value(1))});
    } else if (mode == QLatin1String("drop-rows")) {
        insert(QStringLiteral("DELETE FROM sources"));
    } else if (mode == QLatin1String("rows")) {
        for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("SELECT file_path FROM sources ORDER BY id")).fetchall())
            std::printf("%s\n", qPrintable(row.value(0).toString()));
    } else if (mode == QLatin1String("import")) {
        insert(QStringLiteral("INSERT OR IGNORE INTO projects (id, name) VALUES (1, 'Harbours')"));
        LibraryManager::import_source_to_project_without_dialog(1, arguments.value(1));
    } else if (mode == QLatin1String("import-uncounted")) {
        insert(QStringLiteral("INSERT OR IGNORE INTO projects (id, name) VALUES (1, 'Harbours')"));
        insert(QStringLiteral("CREATE TRIGGER count_fails BEFORE INSERT ON library_ledger WHEN NEW.key = 'generation' "
                              "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END"));
        try {
            LibraryManager::import_source_to_project_without_dialog(1, arguments.value(1));
            std::printf("added\n");
        } catch (const DatabaseError&) {
            std::printf("refused\n");
        }
        insert(QStringLiteral("DROP TRIGGER count_fails"));
    } else if (mode == QLatin1String("remove")) {
        for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("SELECT id FROM sources ORDER BY id")).fetchall())
            LibraryManager::remove_source_from_project(1, row.value(0).toLongLong());
    } else if (mode == QLatin1String("ocr")) {
        for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("SELECT id FROM sources ORDER BY id")).fetchall()) {
            if (!process_ocr(row.value(0).toLongLong())) {
                std::fprintf(stderr, "%s\n", qPrintable(get_last_error().value_or(QString())));
                return 4;
            }
        }
        for (const Row& row : DatabaseManager::connect()->execute(QStringLiteral("SELECT file_path FROM sources ORDER BY id")).fetchall())
            std::printf("%s\n", qPrintable(row.value(0).toString()));
    } else if (mode == QLatin1String("sweep")) {
        print_sweep(startup_sweep::sweep_library(get_paths(), sweep_clock(arguments.mid(1))));
    } else if (mode == QLatin1String("answer")) {
        const bool take = arguments.value(1) == QLatin1String("take");
        const startup_sweep::SweepClock clock = sweep_clock(arguments.mid(2));
        const startup_sweep::LibrarySweep sweep = startup_sweep::sweep_library(get_paths(), clock);
        print_sweep(sweep);
        if (sweep.to_tell) {
            startup_sweep::answer_kept_library_files(get_paths(), *sweep.to_tell, take);
            if (take)
                print_sweep(startup_sweep::sweep_library(get_paths(), clock));
        }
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

// What one start's sweep did: the names it moved out of the library, and what it told the user
// ("<names>|<bytes>|<damaged databases>"), empty when nothing.
struct Swept {
    QStringList moved;
    QString told;
};

Swept swept(const QStringList& lines)
{
    Swept result;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1Char('?')))
            result.told = line.mid(1);
        else
            result.moved << line;
    }
    return result;
}

Swept sweep_at(const QString& root, const Clock& clock)
{
    return swept(run_start(root, QStringList{QStringLiteral("sweep")} + clock_arguments(clock)));
}

// The sweep of a start on `root` at T0 plus `days`, in a boot of its own: the names it moved.
QStringList sweep(const QString& root, double days)
{
    return sweep_at(root, {days}).moved;
}

Swept answer(const QString& root, const QString& choice, double days)
{
    return swept(run_start(root, QStringList{QStringLiteral("answer"), choice} + clock_arguments({days})));
}

void add_source(const QString& root, const QString& path)
{
    QCOMPARE(run_start(root, {QStringLiteral("add"), path}), QStringList());
}

void write_file(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A one-page PDF showing a grey square of the shade `shade` (each shade its own file).
void write_pdf(const QString& path, int shade)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    write_file(path, test::one_image_pdf("/Width 16 /Height 16 /ColorSpace /DeviceGray /BitsPerComponent 8",
                                         QByteArray(256, char(shade))));
}

// The user imports a PDF of that name into a project of `root`, in a start of its own.
void import_pdf(const QString& root, const QString& name, int shade)
{
    const QString picked = QStringLiteral("%1/picked/imports/%2").arg(root, name);
    write_pdf(picked, shade);
    QCOMPARE(run_start(root, {QStringLiteral("import"), picked}), QStringList());
}

// A file `name` in the library of `root` left by an import killed after its copy got its name and
// before a row named it. Its content is its name, as touch() writes.
void killed_import(const QString& root, const QString& name)
{
    static int picks = 0;
    const QString picked = QStringLiteral("%1/picked/%2/%3").arg(root).arg(++picks).arg(name);
    touch(picked);
    std::unique_ptr<QProcess> process(child_start(root, {QStringLiteral("killed-import"), picked}));
    QVERIFY(process->waitForFinished(60000));
    QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    QVERIFY2(QFileInfo::exists(in_library(root, name)), qPrintable(name));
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

Q_DECLARE_METATYPE(Clock)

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
        const QString aside = paths.db_path + QStringLiteral(".damaged-20260101-000000");
        QFile::remove(aside);
        // The database's ledger of the library begins before these files come.
        QVERIFY(QDir().mkpath(paths.library_dir));
        startup_sweep::remove_library_orphans(paths);
        for (const QString& path : {named, through_link})
            touch(path);
        // An import and an OCR run, each killed before a row named its file.
        for (const QString& path : {imported_without_row, unused_ocr_output})
            killed_import(paths.root_dir, QFileInfo(path).fileName());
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

        // The holding folder's clock record is gone with them: nothing is taken at this start.
        QCOMPARE(startup_sweep::remove_library_orphans(paths), QStringList());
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

        // The older database does not know b.pdf: it stays where it is, and the user hears of it.
        put_database(older, root);
        const Swept restored = sweep_at(root, {2});
        QCOMPARE(restored.moved, QStringList());
        QCOMPARE(restored.told, QStringLiteral("b.pdf|5|0"));
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf"}));
        // The newer one names it again: it stays for good, and nothing is told.
        put_database(newer, root);
        QCOMPARE(sweep_at(root, {3}).told, QString());
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf"}));
        QCOMPARE(held_names(root), QStringList());
        for (int days = 10; days <= 80; days += 7)
            QCOMPARE(sweep(root, days), QStringList());
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf"}));
    }

    // A library file that no source names and that no import or OCR run noted before writing it
    // came some other way; it stays, however long it lasts, and the user is told of it. Imports
    // are the user's, each start a process of its own; the system clock runs to day 39.
    void library_files_nothing_noted_are_kept_data()
    {
        QTest::addColumn<QString>("route");
        QTest::newRow("database put back from a backup") << "backup";
        QTest::newRow("written by another program") << "other";
        QTest::newRow("library shared with a second storage folder") << "shared";
    }
    void library_files_nothing_noted_are_kept()
    {
        QFETCH(QString, route);
        const QString root = library_root({});
        QCOMPARE(sweep(root, 0), QStringList());
        import_pdf(root, QStringLiteral("a.pdf"), 10);
        const QString db = root + QStringLiteral("/data/velmoran.db");
        if (route == QLatin1String("backup")) {
            // The backup the user makes while the program is closed, and puts back after a damage.
            const QString backup = _scratch.filePath(QStringLiteral("backup-%1.db").arg(_roots));
            QCOMPARE(QProcess::execute(QStringLiteral("sqlite3"), {db, QStringLiteral(".backup '%1'").arg(backup)}), 0);
            import_pdf(root, QStringLiteral("b.pdf"), 20);
            import_pdf(root, QStringLiteral("c.pdf"), 30);
            put_database(backup, root);
        } else if (route == QLatin1String("other")) {
            write_pdf(in_library(root, QStringLiteral("b.pdf")), 20);
            write_pdf(in_library(root, QStringLiteral("c.pdf")), 30);
        } else {
            const QString second = _scratch.filePath(QStringLiteral("second%1").arg(_roots));
            QVERIFY(QDir().mkpath(second + QStringLiteral("/data")));
            QVERIFY(QFile::link(root + QStringLiteral("/data/library"), second + QStringLiteral("/data/library")));
            QCOMPARE(sweep(second, 0.5), QStringList());
            import_pdf(second, QStringLiteral("b.pdf"), 20);
            import_pdf(second, QStringLiteral("c.pdf"), 30);
        }
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf", "c.pdf"}));
        const qint64 bytes = QFileInfo(in_library(root, QStringLiteral("b.pdf"))).size()
                             + QFileInfo(in_library(root, QStringLiteral("c.pdf"))).size();
        const QString told = QStringLiteral("b.pdf,c.pdf|%1|0").arg(bytes);
        for (int days = 1; days <= 36; days += 7) {
            const Swept start = sweep_at(root, {double(days)});
            QCOMPARE(start.moved, QStringList());
            QCOMPARE(start.told, told);
        }
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf", "c.pdf"}));
        QCOMPARE(held_names(root), QStringList());

        // Kept for good once the user says so; the sweep then takes a killed import again.
        QCOMPARE(answer(root, QStringLiteral("keep"), 37).told, told);
        QCOMPARE(sweep_at(root, {38}).told, QString());
        killed_import(root, QStringLiteral("killed.pdf"));
        QCOMPARE(sweep(root, 39), QStringList({"killed.pdf"}));
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf", "c.pdf"}));
    }

    // A backup's ledger may have let the sweep take a name that an import of the newer database
    // took since: put back, it is behind the library's count of changes and takes nothing until
    // the user answered.
    void a_database_behind_the_library_stands_still()
    {
        const QString root = library_root({});
        QCOMPARE(sweep(root, 0), QStringList());
        write_pdf(in_library(root, QStringLiteral("x.pdf")), 50);
        QCOMPARE(answer(root, QStringLiteral("take"), 1).moved, QStringList({"x.pdf"}));
        const QString db = root + QStringLiteral("/data/velmoran.db");
        const QString backup = _scratch.filePath(QStringLiteral("backup-%1.db").arg(_roots));
        QCOMPARE(QProcess::execute(QStringLiteral("sqlite3"), {db, QStringLiteral(".backup '%1'").arg(backup)}), 0);
        import_pdf(root, QStringLiteral("x.pdf"), 60);
        put_database(backup, root);

        const qint64 bytes = QFileInfo(in_library(root, QStringLiteral("x.pdf"))).size();
        for (int days = 2; days <= 37; days += 7) {
            const Swept start = sweep_at(root, {double(days)});
            QCOMPARE(start.moved, QStringList());
            QCOMPARE(start.told, QStringLiteral("x.pdf|%1|0").arg(bytes));
        }
        QCOMPARE(library_names(root), QStringList({"x.pdf"}));
        QCOMPARE(answer(root, QStringLiteral("keep"), 38).moved, QStringList());
        QCOMPARE(sweep_at(root, {39}).told, QString());
        QCOMPARE(library_names(root), QStringList({"x.pdf"}));
    }

    // A change of the library killed right after its source row was committed, then, before any
    // start, the database put back from a backup made before the change: the change's file stays
    // in the library and the user is told of it at every weekly start to day 43 (the file the
    // user picked for an import stays outside in any case). A removal killed after its row went
    // leaves its file, told as well. Killed right before the commit, an import errs the same way:
    // its file is told, not taken.
    void a_change_killed_at_its_row_is_never_taken_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("kill");
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("library");
        const QString after = QStringLiteral("killed-after-commit");
        QTest::newRow("import, backup put back") << "import" << after << true << "b.pdf" << QStringList({"a.pdf", "b.pdf"});
        QTest::newRow("whole-document OCR, backup put back")
            << "ocr" << after << true << "a_ocr.pdf" << QStringList({"a.pdf", "a_ocr.pdf"});
        QTest::newRow("removal") << "remove" << after << false << "a.pdf" << QStringList({"a.pdf"});
        QTest::newRow("import killed before its commit")
            << "import" << QStringLiteral("killed-before-commit") << false << "b.pdf" << QStringList({"a.pdf", "b.pdf"});
    }
    void a_change_killed_at_its_row_is_never_taken()
    {
        QFETCH(QString, change);
        QFETCH(QString, kill);
        QFETCH(bool, backup);
        QFETCH(QString, file);
        QFETCH(QStringList, library);
        const QString root = library_root({});
        QCOMPARE(sweep(root, 0), QStringList());
        import_pdf(root, QStringLiteral("a.pdf"), 10);
        QCOMPARE(sweep(root, 0.5), QStringList());
        const QString db = root + QStringLiteral("/data/velmoran.db");
        const QString copy = _scratch.filePath(QStringLiteral("backup-%1.db").arg(_roots));
        QCOMPARE(QProcess::execute(QStringLiteral("sqlite3"), {db, QStringLiteral(".backup '%1'").arg(copy)}), 0);

        QStringList arguments{kill, change};
        if (change == QLatin1String("import")) {
            const QString picked = QStringLiteral("%1/picked/imports/b.pdf").arg(root);
            write_pdf(picked, 20);
            arguments << picked;
        }
        std::unique_ptr<QProcess> killed(child_start(root, arguments));
        QVERIFY(killed->waitForFinished(120000));
        QCOMPARE(killed->exitStatus(), QProcess::CrashExit);
        QCOMPARE(library_names(root), library);
        if (backup)
            put_database(copy, root);

        const QString told = QStringLiteral("%1|%2|0").arg(file).arg(QFileInfo(in_library(root, file)).size());
        for (int days = 1; days <= 43; days += 7) {
            const Swept start = sweep_at(root, {double(days)});
            QCOMPARE(start.moved, QStringList());
            QCOMPARE(start.told, told);
        }
        QCOMPARE(library_names(root), library);
        QCOMPARE(held_names(root), QStringList());
    }

    // An import whose change cannot be counted fails in its own start and leaves no copy: the
    // next start has nothing to move or tell, the file then imports under its own name, and the
    // sweep still takes the file of an import killed later.
    void an_import_that_cannot_be_counted_leaves_nothing_behind()
    {
        const QString root = library_root({});
        QCOMPARE(sweep(root, 0), QStringList());
        import_pdf(root, QStringLiteral("a.pdf"), 10);
        const QString picked = QStringLiteral("%1/picked/imports/b.pdf").arg(root);
        write_pdf(picked, 20);
        QCOMPARE(run_start(root, {QStringLiteral("import-uncounted"), picked}), QStringList{QStringLiteral("refused")});
        QCOMPARE(library_names(root), QStringList{QStringLiteral("a.pdf")});
        QCOMPARE(run_start(root, {QStringLiteral("rows")}), QStringList{QFileInfo(in_library(root, QStringLiteral("a.pdf"))).canonicalFilePath()});

        const Swept next = sweep_at(root, {1});
        QCOMPARE(next.moved, QStringList());
        QCOMPARE(next.told, QString());
        QCOMPARE(run_start(root, {QStringLiteral("import"), picked}), QStringList());
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf"}));
        QCOMPARE(sweep_at(root, {2}).told, QString());
        killed_import(root, QStringLiteral("killed.pdf"));
        QCOMPARE(sweep(root, 3), QStringList({"killed.pdf"}));
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf"}));
    }

    // A storage folder copied while the original stays: the copy's sources read the copy's files,
    // and whole-document OCR in the copy writes into the copy; the original's library is left
    // whole by either, over weeks of starts of both.
    void a_copied_storage_folder_keeps_to_its_own_files()
    {
        const QString original = library_root({});
        QCOMPARE(sweep(original, 0), QStringList());
        import_pdf(original, QStringLiteral("scan.pdf"), 40);
        QCOMPARE(sweep(original, 1), QStringList());
        const QString copy = original + QStringLiteral("-copy");
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), original, copy}), 0);

        const Swept first = sweep_at(copy, {2});
        QCOMPARE(first.moved, QStringList());
        QCOMPARE(first.told, QString());
        QCOMPARE(run_start(copy, {QStringLiteral("rows")}), QStringList({in_library(copy, QStringLiteral("scan.pdf"))}));
        QCOMPARE(run_start(copy, {QStringLiteral("ocr")}), QStringList({in_library(copy, QStringLiteral("scan_ocr.pdf"))}));
        QCOMPARE(library_names(copy), QStringList({"scan_ocr.pdf"}));
        QCOMPARE(library_names(original), QStringList({"scan.pdf"}));

        for (int days = 3; days <= 38; days += 7) {
            QCOMPARE(sweep_at(original, {double(days)}).moved, QStringList());
            QCOMPARE(sweep_at(copy, {double(days)}).moved, QStringList());
        }
        QCOMPARE(library_names(original), QStringList({"scan.pdf"}));
        QCOMPARE(held_names(original), QStringList());
        QCOMPARE(run_start(original, {QStringLiteral("rows")}), QStringList({in_library(original, QStringLiteral("scan.pdf"))}));
        QCOMPARE(run_start(copy, {QStringLiteral("rows")}), QStringList({in_library(copy, QStringLiteral("scan_ocr.pdf"))}));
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
        killed_import(root, QStringLiteral("killed.pdf"));
        QCOMPARE(sweep(root, 46), QStringList({"killed.pdf"}));
    }

    // Ways in which the database and the library came apart, each over real starts: the files of
    // the earlier library stay where they are, however long it lasts, and the user is told of them.
    void library_files_the_database_cannot_account_for_stay_data()
    {
        QTest::addColumn<QString>("route");
        QTest::newRow("damaged database moved aside, then deleted") << "aside";
        QTest::newRow("holding record changed after a new database") << "record";
        QTest::newRow("holding folder deleted after a new database") << "folder";
        QTest::newRow("storage folder moved, its sources removed") << "moved";
    }
    void library_files_the_database_cannot_account_for_stay()
    {
        QFETCH(QString, route);
        QString root = library_root({QStringLiteral("a.pdf"), QStringLiteral("b.pdf")});
        QCOMPARE(sweep(root, 0), QStringList());
        // A file of a killed import gives the holding folder its record.
        killed_import(root, QStringLiteral("killed.pdf"));
        QCOMPARE(sweep(root, 1), QStringList({"killed.pdf"}));
        const QString db = root + QStringLiteral("/data/velmoran.db");
        const QString record = in_library(root, QStringLiteral(".unnamed/.sweep.json"));

        if (route == QLatin1String("moved")) {
            const QString moved = root + QStringLiteral("-moved");
            QVERIFY(QDir().rename(root, moved));
            root = moved;
            // The rows follow the folder: every source reads its file.
            QCOMPARE(sweep(root, 2), QStringList());
            const QStringList rows = run_start(root, {QStringLiteral("rows")});
            QCOMPARE(rows, QStringList({in_library(root, QStringLiteral("a.pdf")), in_library(root, QStringLiteral("b.pdf"))}));
            // Rows that went without their files (removed while they named the old folder).
            QCOMPARE(run_start(root, {QStringLiteral("drop-rows")}), QStringList());
        } else {
            // A new database: moved aside as damaged, or started anew from a zero-length file.
            for (const QString& side : {QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(db + side);
            if (route == QLatin1String("aside"))
                QVERIFY(QFile::rename(db, db + QStringLiteral(".damaged-20260602-120000")));
            else
                QVERIFY(QFile::resize(db, 0));
            QCOMPARE(sweep(root, 2), QStringList());
            if (route == QLatin1String("record")) {
                QByteArray bytes = read_file(record);
                QVERIFY(!bytes.isEmpty());
                bytes[bytes.size() / 2] = bytes[bytes.size() / 2] == '1' ? '2' : '1';
                write_file(record, bytes);
            } else if (route == QLatin1String("folder")) {
                QVERIFY(QDir(in_library(root, QStringLiteral(".unnamed"))).removeRecursively());
            }
        }
        touch(in_library(root, QStringLiteral("c.pdf")));
        add_source(root, in_library(root, QStringLiteral("c.pdf")));
        QCOMPARE(sweep(root, 3), QStringList());
        if (route == QLatin1String("aside"))
            QVERIFY(QFile::remove(db + QStringLiteral(".damaged-20260602-120000")));
        for (int days = 4; days <= 4 + 7 * 6; days += 7)
            QCOMPARE(sweep(root, days), QStringList());
        QCOMPARE(library_names(root), QStringList({"a.pdf", "b.pdf", "c.pdf"}));
        // The user hears of them, with their size: 5 bytes each ("a.pdf").
        QCOMPARE(sweep_at(root, {50}).told, QStringLiteral("a.pdf,b.pdf|10|0"));
    }

    // The user's answer to files the sweep keeps for good: keeping them ends the question and the
    // standstill (a later killed import is taken again); letting the sweep take them holds them 30
    // days first. A damaged database beside the current one is named while it stops the sweep;
    // the answer covers the files it listed, a killed import among them.
    void kept_files_are_told_once_and_the_answer_holds_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::newRow("keep the files") << "keep";
        QTest::newRow("let the sweep take them") << "take";
    }
    void kept_files_are_told_once_and_the_answer_holds()
    {
        QFETCH(QString, choice);
        const QString root = library_root({QStringLiteral("a.pdf"), QStringLiteral("bb.pdf")});
        QCOMPARE(sweep(root, 0), QStringList());
        const QString db = root + QStringLiteral("/data/velmoran.db");
        for (const QString& side : {QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(db + side);
        QVERIFY(QFile::rename(db, db + QStringLiteral(".damaged-20260602-120000")));
        // A killed import into the new database waits while the damaged one lies there.
        QCOMPARE(sweep(root, 1), QStringList());
        killed_import(root, QStringLiteral("killed.pdf"));
        const Swept first = sweep_at(root, {2});
        QCOMPARE(first.moved, QStringList());
        QCOMPARE(first.told, QStringLiteral("a.pdf,bb.pdf,killed.pdf|21|1"));

        const Swept answered = answer(root, choice, 3);
        QCOMPARE(answered.told, first.told);
        QCOMPARE(answered.moved, choice == QLatin1String("keep") ? QStringList()
                                                                 : QStringList({"a.pdf", "bb.pdf", "killed.pdf"}));
        // Told once.
        const Swept next = sweep_at(root, {4});
        QCOMPARE(next.told, QString());
        QCOMPARE(next.moved, QStringList());
        killed_import(root, QStringLiteral("killed2.pdf"));
        QCOMPARE(sweep(root, 5), QStringList({"killed2.pdf"}));
        for (int days = 12; days <= 40; days += 7)
            QCOMPARE(sweep_at(root, {double(days)}).told, QString());
        QCOMPARE(library_names(root),
                 choice == QLatin1String("keep") ? QStringList({"a.pdf", "bb.pdf", "killed.pdf"}) : QStringList());
        QCOMPARE(held_names(root), QStringList());
    }

    // An orphan "paper.pdf" is held; a later import takes the free name; that file goes missing.
    // The held file is a different document and does not go back under the new source.
    void a_held_file_goes_back_only_to_its_own_source()
    {
        const QString root = library_root({QStringLiteral("a.pdf")});
        QCOMPARE(sweep(root, 0), QStringList());
        const QString paper = in_library(root, QStringLiteral("paper.pdf"));
        killed_import(root, QStringLiteral("paper.pdf"));
        QCOMPARE(sweep(root, 1), QStringList({"paper.pdf"}));
        write_file(paper, "THE NEW PAPER");
        add_source(root, paper);
        QCOMPARE(sweep(root, 2), QStringList());
        QVERIFY(QFile::remove(paper));
        QCOMPARE(sweep(root, 3), QStringList());
        QVERIFY(!QFileInfo::exists(paper));
        QCOMPARE(held_names(root), QStringList({"paper.pdf"}));
    }

    // Held files are removed after 30 days of time that really passed. Each start is a separate
    // process given its system time (days after T0) and its boot clock (boot id, days since boot).
    void held_files_age_only_by_time_that_passed_data()
    {
        QTest::addColumn<QList<Clock>>("starts");
        QTest::addColumn<bool>("gone");
        const auto boots = [](std::initializer_list<double> days) {
            QList<Clock> starts;
            for (double day : days)
                starts << Clock{day};
            return starts;
        };
        QList<Clock> alternating;
        for (int pair = 1; pair <= 10; ++pair)
            alternating << Clock{pair * 0.01 - 365} << Clock{pair * 0.01};
        QTest::newRow("a clock a year behind, then right, across reboots") << alternating << false;
        QList<Clock> alternating_in_one_boot;
        for (int pair = 1; pair <= 10; ++pair)
            alternating_in_one_boot << Clock{pair * 0.01 - 365, "one", pair * 0.01} << Clock{pair * 0.01, "one", pair * 0.01 + 0.005};
        QTest::newRow("the same in one boot") << alternating_in_one_boot << false;
        QTest::newRow("a clock a year ahead for some starts") << boots({365, 1, 366, 2, 367, 3}) << false;
        QTest::newRow("weekly starts, a reboot between each") << boots({7, 14, 21, 28, 35}) << true;
        QTest::newRow("four weeks only") << boots({7, 14, 21, 28}) << false;
        QTest::newRow("one boot, 31 days by its clock, the system clock a year behind")
            << QList<Clock>{{-365, "up", 31}} << true;
        QTest::newRow("one boot, 29 days by its clock, the system clock a year ahead")
            << QList<Clock>{{365, "up", 29}} << false;
        QTest::newRow("a reboot, the system clock set back a day") << QList<Clock>{{-1, "", 0}, {7}, {14}, {21}, {28}, {35}} << true;
    }
    void held_files_age_only_by_time_that_passed()
    {
        QFETCH(QList<Clock>, starts);
        QFETCH(bool, gone);
        const QString root = library_root({QStringLiteral("a.pdf")});
        QCOMPARE(sweep_at(root, {0, "up", 0}).moved, QStringList());
        killed_import(root, QStringLiteral("held.pdf"));
        QCOMPARE(sweep_at(root, {0, "up", 0.001}).moved, QStringList({"held.pdf"}));
        for (const Clock& start : starts)
            QCOMPARE(sweep_at(root, start).moved, QStringList());
        QCOMPARE(held_names(root).isEmpty(), gone);
        QCOMPARE(library_names(root), QStringList({"a.pdf"}));
    }

    // A holding record of an earlier version that says a long time passed deletes nothing at once.
    void a_record_claiming_long_holding_deletes_nothing_at_once()
    {
        const QString root = library_root({QStringLiteral("a.pdf")});
        QCOMPARE(sweep(root, 0), QStringList());
        killed_import(root, QStringLiteral("held.pdf"));
        QCOMPARE(sweep(root, 1), QStringList({"held.pdf"}));
        const QString record = in_library(root, QStringLiteral(".unnamed/.sweep.json"));
        for (const QByteArray& claim :
             {QByteArray(R"({"version":1,"wall_ms":%1,"elapsed_ms":99999999999999,"apart":false})"),
              QByteArray(R"({"version":2,"wall_ms":%1,"boot_id":"up","boot_ms":-99999999999999})")}) {
            write_file(record, QString::fromLatin1(claim).arg(T0.addDays(1).toMSecsSinceEpoch()).toLatin1());
            QCOMPARE(sweep(root, 2), QStringList());
            QCOMPARE(held_names(root), QStringList({"held.pdf"}));
        }
        QCOMPARE(sweep_at(root, {3, "up", 1}).moved, QStringList());
        QCOMPARE(held_names(root), QStringList({"held.pdf"}));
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
        startup_sweep::remove_library_orphans(paths);
        touch(QDir(paths.library_dir).filePath(QStringLiteral("named.pdf")));
        insert(QStringLiteral("INSERT INTO sources (file_path, source_type) VALUES (?, 'book')"),
               {QDir(paths.library_dir).filePath(QStringLiteral("named.pdf"))});
        for (const QString& path : {copy, temporary})
            touch(path);
        killed_import(paths.root_dir, QFileInfo(unnamed).fileName());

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
