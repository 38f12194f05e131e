#include "core/startup_sweep.h"

#include "app_paths.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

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

        const QStringList removed = startup_sweep::remove_library_orphans(paths);
        QVERIFY(QFileInfo::exists(named));
        QVERIFY(QFileInfo::exists(through_link));
        QCOMPARE(!QFileInfo::exists(imported_without_row), orphans_go);
        QCOMPARE(!QFileInfo::exists(unused_ocr_output), orphans_go);
        QCOMPARE(removed.size(), orphans_go ? 2 : 0);
        QFile::remove(aside);
    }
};

QTEST_GUILESS_MAIN(TestStartupSweep)
#include "test_startup_sweep.moc"
