/*
 * Checks that the fingerprint SemanticSearchService gives for a project's index follows the index
 * data on disk even when an earlier answer is remembered. A project gets two generated PDFs and a
 * real build; its fingerprint is taken with and without the remembered state, the index is changed
 * in one of three ways, and both answers are compared again. initTestCase has to prepare the
 * database, the tiny models and the worker program first, because build starts a real worker
 * process.
 */
#include "app_paths.h"
#include "core/manager_test_support.h"
#include "core/semantic_search/semantic_index_files.h"
#include "core/semantic_search/semantic_index_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/semantic_search/semantic_power_status.h"
#include "core/semantic_search/semantic_search_service.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/semantic_test_models.h"
#include "support/temp_storage.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace velmoran;
using namespace velmoran::semantic_search;
using namespace velmoran::test;

namespace {

const QString E5 = QStringLiteral("E5L_QINT8");

// At 72 dots per inch one painter unit is one point, so the text position (40, 80) lies well
// inside the 595 by 842 point page. The painter is ended explicitly, so the page is finished
// before the caller registers the file as a source.
void make_pdf(const QString& path, const QString& body)
{
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point));
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    painter.drawText(QPointF(40, 80), body);
    painter.end();
}

QString manifest_path(qint64 project)
{
    return QDir(SemanticStateService::index_path(project, E5)).filePath(QString::fromLatin1(MANIFEST_FILE));
}

// A file that cannot be opened gives empty bytes; with_one_signature_changed then returns empty as
// well, and the test stops at its check for that.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The manifest with one hexadecimal digit of a source signature changed: same size, still a usable
// index, a different fingerprint.
QByteArray with_one_signature_changed(const QByteArray& bytes)
{
    const QJsonObject hashes = QJsonDocument::fromJson(bytes).object().value(QStringLiteral("source_hashes")).toObject();
    if (hashes.isEmpty())
        return {};
    const QByteArray value = hashes.begin().value().toString().toUtf8();
    // Searching with the quotes included keeps the match from starting inside a longer string. The
    // index found is that of the opening quote, so at + 1 is the first digit: a value starting 7c
    // becomes 0c, one starting 0c becomes 1c.
    const qsizetype at = bytes.indexOf('"' + value + '"');
    if (value.isEmpty() || at < 0)
        return {};
    QByteArray changed = bytes;
    changed[at + 1] = changed[at + 1] == '0' ? '1' : '0';
    return changed;
}

} // namespace

class TestSemanticIndexFingerprint : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    QTemporaryDir _files;
    QTemporaryDir _power;
    int _counter = 0;

    void add_source(qint64 project)
    {
        const QString path = _files.filePath(QStringLiteral("s%1.pdf").arg(++_counter));
        make_pdf(path, QStringLiteral("Coral reefs bleach in warm water number %1.").arg(_counter));
        const qint64 source = execute_insert(
            QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'report', 'T')"), {path});
        execute_insert(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                       {project, source});
    }

    void build(qint64 project)
    {
        SemanticWorkerClient builder(SemanticModelCode::E5L_QINT8);
        SemanticIndexManager::build_project(project, E5, &builder);
        builder.close();
    }

    // What a reader that never saw the index before computes.
    static QString fresh_fingerprint(qint64 project)
    {
        // With the memo dropped, the next call has to work from the files, which makes its result
        // the reference for a remembered one.
        clear_index_usability_memo();
        return SemanticSearchService::_index_fingerprint(project);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        // Nothing here creates the directory "none", so the power state of the machine running the
        // test has no say in the build.
        power_status::set_power_supply_root(_power.filePath(QStringLiteral("none")));
        install_tiny_semantic_models(get_paths(), {SemanticModelCode::E5L_QINT8});
        SemanticWorkerClient::set_default_program(QStringLiteral(VELMORAN_TEST_BINARY));
    }

    void cleanupTestCase() { power_status::set_power_supply_root({}); }

    // A remembered fingerprint must never outlive the manifest it was made from, however the files
    // change, including a rewrite that keeps the manifest's size, inode and timestamps.
    void follows_every_change_of_the_index_data()
    {
        QTest::addColumn<QString>("change");
        for (const char* change : {"rebuild", "swap_by_rename", "rewrite_in_place_same_size_and_times"})
            QTest::newRow(change) << QString::fromLatin1(change);
    }

    void follows_every_change_of_the_index()
    {
        QFETCH(QString, change);
        const qint64 project =
            execute_insert(QStringLiteral("INSERT INTO projects (name) VALUES (?)"), {change});
        add_source(project);
        add_source(project);
        SemanticStateService::enable_project(project, E5);
        build(project);

        const QString before = SemanticSearchService::_index_fingerprint(project);
        QVERIFY(!before.isEmpty());
        QCOMPARE(SemanticSearchService::_index_fingerprint(project), before);
        QCOMPARE(fresh_fingerprint(project), before);
        // Warm again, so that the change meets a remembered fingerprint.
        QCOMPARE(SemanticSearchService::_index_fingerprint(project), before);

        const QString path = manifest_path(project);
        if (change == u"rebuild") {
            add_source(project);
            build(project);
        } else {
            const QByteArray changed = with_one_signature_changed(read_all(path));
            QVERIFY(!changed.isEmpty());
            if (change == u"swap_by_rename") {
                const QString staged = path + QStringLiteral(".next");
                QFile file(staged);
                QVERIFY(file.open(QIODevice::WriteOnly));
                QCOMPARE(file.write(changed), changed.size());
                file.close();
                // The C function replaces an existing target in one step, where QFile::rename
                // would refuse it. The manifest's path then leads to another inode of the same
                // size.
                QVERIFY(::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()) == 0);
            } else {
                struct stat info {};
                QVERIFY(::stat(QFile::encodeName(path).constData(), &info) == 0);
                QFile file(path);
                // ReadWrite opens without truncating and the new bytes are as many as the old
                // ones, so the manifest is overwritten in place and keeps its inode and size.
                QVERIFY(file.open(QIODevice::ReadWrite));
                QCOMPARE(file.write(changed), changed.size());
                file.close();
                // Puts access and modification time back to the nanosecond. The change time cannot
                // be set this way and moves on, so inode, size and modification time no longer
                // tell the two versions apart; the comparisons below confirm that first.
                const struct timespec times[2] = {info.st_atim, info.st_mtim};
                QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
                struct stat after {};
                QVERIFY(::stat(QFile::encodeName(path).constData(), &after) == 0);
                QCOMPARE(after.st_ino, info.st_ino);
                QCOMPARE(after.st_size, info.st_size);
                QCOMPARE(after.st_mtim.tv_nsec, info.st_mtim.tv_nsec);
                QCOMPARE(after.st_mtim.tv_sec, info.st_mtim.tv_sec);
            }
        }

        const QString after = SemanticSearchService::_index_fingerprint(project);
        // The first check catches a remembered value that outlived the change, the second a new
        // value that differs from what a reader without memory computes.
        QVERIFY(after != before);
        QCOMPARE(after, fresh_fingerprint(project));
    }
};

QTEST_MAIN(TestSemanticIndexFingerprint)
#include "test_semantic_index_fingerprint.moc"
