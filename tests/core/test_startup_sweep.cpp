#include "core/startup_sweep.h"

#include "app_paths.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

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

} // namespace

// What killed work leaves behind goes at the next start; what a running process, a source row or
// the user still needs stays.
class TestStartupSweep : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QTemporaryDir _system_temp;
    QTemporaryDir _outside;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid() && _system_temp.isValid() && _outside.isValid());
        // The work folders live in the system's temporary folder: this test's own stands in.
        qputenv("TMPDIR", _system_temp.path().toUtf8());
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
        for (const QString& path : removed_paths)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        QVERIFY(!QFileInfo::exists(QFileInfo(removed_paths.last()).absolutePath()));
        for (const QString& path : kept_paths)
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
        for (const QString& name : library.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
            QFile::remove(library.filePath(name));
        const auto c = DatabaseManager::connect();
        c->execute(QStringLiteral("DELETE FROM sources"));
        c->commit();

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

        // Files held by an earlier start: those held over 30 days go, the others stay.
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
        const QStringList expected_held = orphans_go ? QStringList{"kept_ocr.pdf", "old.pdf", "old.pdf", "paper_2.pdf"}
                                                     : QStringList{"old.pdf", "old.pdf", "old.pdf"};
        QCOMPARE(held, expected_held);
        QCOMPARE(QFileInfo::exists(held_long), !orphans_go);
        QVERIFY(QFileInfo::exists(held_recently) && QFileInfo::exists(not_a_stamp));
        QFile::remove(aside);
    }
};

QTEST_GUILESS_MAIN(TestStartupSweep)
#include "test_startup_sweep.moc"
