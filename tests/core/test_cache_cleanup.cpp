/*
 * Exercises the clearing of the application's caches in throwaway data roots: what is measured,
 * what is deleted, what has to survive, and when the clean-up refuses to start. Each test builds
 * its paths from its own temporary directory, plants files of known size, and compares the
 * measured bytes with the figures the clean-up reports. A counting service is installed before a
 * test and taken out after it, which shows whether the in-memory caches were cleared as well. That
 * service, the removal hook and the late-write path are global state, so a test must not leave
 * them set for the next.
 */
#include "core/cache_cleanup.h"

#include "app_paths.h"
#include "core/ocr_install_manager.h"
#include "core/semantic_language_alignment.h"
#include "core/semantic_services.h"
#include "core/tree_removal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "support/scripted_semantic_worker.h"

#include <atomic>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmoran;

namespace {

// Creates missing parent folders, then replaces the file with exactly `size` bytes, so the totals
// the tests expect are plain sums of these sizes. A failed QVERIFY returns from this helper only;
// the calling test goes on.
void write_bytes(const QString& path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray(size, 'x'));
}

// lstat looks at the link itself, so a link whose destination is gone still counts as existing.
// QFileInfo::exists follows links and would report such a link as absent.
bool lexists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Counts the memory-cache clearings that reach the semantic services.
class CountingServices : public SemanticServices {
public:
    std::atomic<int> invalidations{0};
    void invalidate_cached_results(const std::optional<QList<qint64>>& project_ids) override
    {
        // Without a project list the call concerns all projects; a call limited to some projects
        // is not counted.
        if (!project_ids)
            ++invalidations;
    }
};

// The hook below is a plain function and cannot capture anything, so the test passes it the path
// here. Empty means there is nothing to write.
QString g_late_write_target;
std::optional<QString> write_into_cleared_target(const QString& path)
{
    // Called while the second target is being emptied: the first one is already clear.
    if (path.contains(QStringLiteral("/ocr/staging/")) && !g_late_write_target.isEmpty()) {
        QFile file(g_late_write_target);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(4096, 'y'));
        // Disarmed after the first write, so the hook creates the late file once, however many
        // staging paths it is called for.
        g_late_write_target.clear();
    }
    // No value means no failure is injected: the hook only uses the moment, and the removal
    // continues.
    return std::nullopt;
}

} // namespace

class TestCacheCleanup : public QObject {
    Q_OBJECT

    std::shared_ptr<CountingServices> _services;

    static RuntimePaths paths_in(const QTemporaryDir& dir)
    {
        return build_runtime_paths(dir.path(), dir.path());
    }

private Q_SLOTS:
    // Qt Test runs this before each test function, so a test starts with a new counter at zero.
    void init()
    {
        _services = std::make_shared<CountingServices>();
        install_semantic_services(_services);
    }
    void cleanup()
    {
        install_semantic_services(nullptr);
        // Also runs after a failed test, so a hook that is still set cannot write into the next
        // test's folders.
        tree_removal::set_failure_injector(nullptr);
    }

    void fresh_root_creates_every_target()
    {
        QTemporaryDir dir;
        const RuntimePaths p = paths_in(dir);
        QCOMPARE(reclaimable_cache_bytes(p), 0);
        const QStringList targets = cache_cleanup_targets(p);
        // The order matters too: late_writes_never_give_a_negative_figure needs the OCR downloads
        // to be emptied before the OCR staging folder.
        QCOMPARE(targets.size(), 7);
        QCOMPARE(targets.first(), p.ocr_downloads_dir);
        QCOMPARE(targets.last(), QDir(dir.path()).filePath(QStringLiteral("tmp")));
        const CacheCleanupResult result = clear_application_caches(p);
        QCOMPARE(result.reclaimed_bytes, 0);
        QCOMPARE(result.remaining_bytes, 0);
        QVERIFY(result.failures.isEmpty());
        for (const QString& target : targets)
            QVERIFY2(QFileInfo(target).isDir(), qPrintable(target));
        // The memory caches are cleared once per clean-up, even when there was nothing on disk to
        // remove.
        QCOMPARE(_services->invalidations.load(), 1);
    }

    // What is measured and removed, and what must stay: the installed runtime, models, indexes,
    // chunk files and settings share folders with the caches.
    void clears_caches_and_keeps_everything_else()
    {
        QTemporaryDir dir;
        const RuntimePaths p = paths_in(dir);
        // The four sizes differ, so a target that is left out shows in the sum: 1000 + 300 + 20 +
        // 4 = 1324, but 1304 without the word cache.
        write_bytes(p.ocr_downloads_dir + QStringLiteral("/tesseract.exe"), 1000);
        write_bytes(p.semantic_downloads_dir + QStringLiteral("/E5/part/model.onnx.part"), 300);
        write_bytes(p.index_dir + QStringLiteral("/ocr_word_cache/ab/cd.gz"), 20);
        write_bytes(dir.path() + QStringLiteral("/tmp/scratch"), 4);
        const QStringList kept = {p.ocr_runtimes_dir + QStringLiteral("/5.3/tesseract"),
                                  p.ocr_models_dir + QStringLiteral("/eng.traineddata"),
                                  p.ocr_active_path,
                                  p.semantic_models_dir + QStringLiteral("/E5/model.onnx"),
                                  p.semantic_indexes_dir + QStringLiteral("/1/E5/manifest.json"),
                                  p.index_dir + QStringLiteral("/project_1/chunks.jsonl"),
                                  p.settings_path,
                                  p.db_path};
        for (const QString& path : kept)
            write_bytes(path, 7);
        // A file link inside a target counts nothing and goes as a link; its destination stays.
        const QString outside = dir.path() + QStringLiteral("/outside.bin");
        // If the link were followed when measuring, the total would be 6324 instead of 1324.
        write_bytes(outside, 5000);
        const QString file_link = p.ocr_staging_dir + QStringLiteral("/op/linked.bin");
        QDir().mkpath(QFileInfo(file_link).absolutePath());
        QVERIFY(QFile::link(outside, file_link));

        QCOMPARE(reclaimable_cache_bytes(p), 1324);
        const CacheCleanupResult result = clear_application_caches(p);
        QCOMPARE(result.reclaimed_bytes, 1324);
        QCOMPARE(result.remaining_bytes, 0);
        QVERIFY(result.failures.isEmpty());
        // Needs lexists: had the clean-up deleted the destination and left the link,
        // QFileInfo::exists would call the link gone.
        QVERIFY(!lexists(file_link));
        QCOMPARE(QFileInfo(outside).size(), 5000);
        for (const QString& path : kept)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        QVERIFY(QDir(p.ocr_staging_dir).isEmpty());
    }

    // The centre cache is memory only: after the clean-up a worker's centres are built again.
    void forgets_language_centres()
    {
        QTemporaryDir dir;
        const RuntimePaths p = paths_in(dir);
        // Gives each text a different non-zero vector by integer division and remainder: text 0
        // gets {1, 1, 1}, text 7 gets {2, 2, 1}.
        velmoran::test::ScriptedSemanticWorker worker([](const QStringList& texts, bool) {
            std::vector<EmbeddingVector> out;
            for (qsizetype i = 0; i < texts.size(); ++i)
                out.push_back({float(i / 6 + 1), float(i % 6 + 1), 1.0f});
            return out;
        });
        get_language_centers(worker);
        get_language_centers(worker);
        // One build takes two embed calls, as the step from 2 to 4 after the clean-up shows, so
        // the second request was answered from memory.
        QCOMPARE(worker.embed_calls.load(), 2);
        clear_application_caches(p);
        get_language_centers(worker);
        QCOMPARE(worker.embed_calls.load(), 4);
    }

    void linked_targets()
    {
        // Inside the root: refused as a root, measured as nothing, the others still cleared.
        {
            QTemporaryDir dir;
            const RuntimePaths p = paths_in(dir);
            const QString elsewhere = dir.path() + QStringLiteral("/elsewhere");
            write_bytes(elsewhere + QStringLiteral("/keep.bin"), 100);
            QDir().mkpath(QFileInfo(p.ocr_staging_dir).absolutePath());
            QVERIFY(QFile::link(elsewhere, p.ocr_staging_dir));
            write_bytes(p.ocr_downloads_dir + QStringLiteral("/a.bin"), 10);
            // Only a.bin counts. Following the link would add the 100 bytes of keep.bin and give
            // 110.
            QCOMPARE(reclaimable_cache_bytes(p), 10);
            const CacheCleanupResult result = clear_application_caches(p);
            QCOMPARE(result.failures,
                     QStringList{p.ocr_staging_dir + QStringLiteral(": Refusing to clear a symbolic-link cache root.")});
            QCOMPARE(result.reclaimed_bytes, 10);
            QVERIFY(QFileInfo::exists(elsewhere + QStringLiteral("/keep.bin")));
            QVERIFY(QFileInfo(p.semantic_staging_dir).isDir());
        }
        // Outside the root: measuring and clearing fail before anything is touched.
        _services->invalidations = 0;
        {
            QTemporaryDir dir;
            QTemporaryDir foreign;
            const RuntimePaths p = paths_in(dir);
            write_bytes(foreign.path() + QStringLiteral("/precious"), 3);
            write_bytes(p.ocr_downloads_dir + QStringLiteral("/a.bin"), 10);
            QDir().mkpath(QFileInfo(p.semantic_downloads_dir).absolutePath());
            QVERIFY(QFile::link(foreign.path(), p.semantic_downloads_dir));
            // The message names the resolved destination, not the link. The canonical path is
            // needed because the temporary directory may itself be reached through a link.
            const QString expected = QStringLiteral("Cache target is outside the Velmoran data root: ")
                + QFileInfo(foreign.path()).canonicalFilePath();
            // Round 0 measures and round 1 clears; both have to throw the same error.
            for (int round = 0; round < 2; ++round) {
                try {
                    if (round == 0)
                        reclaimable_cache_bytes(p);
                    else
                        clear_application_caches(p);
                    QFAIL("a target outside the root was accepted");
                } catch (const Error& e) {
                    QCOMPARE(e.message(), expected);
                }
            }
            QVERIFY(QFileInfo::exists(foreign.path() + QStringLiteral("/precious")));
            // This target is valid and first in the list, yet its file survives: all targets are
            // checked before the first one is emptied.
            QVERIFY(QFileInfo::exists(p.ocr_downloads_dir + QStringLiteral("/a.bin")));
            QVERIFY(!QFileInfo::exists(p.ocr_staging_dir));
            QCOMPARE(_services->invalidations.load(), 0);
        }
    }

    void same_folder_twice_counts_once()
    {
        QTemporaryDir dir;
        RuntimePaths p = paths_in(dir);
        // Differs from the OCR downloads folder in case only. The list compares paths without case
        // and keeps the earlier spelling, so seven targets become six and the 10 bytes count once.
        p.semantic_downloads_dir = QDir(p.ocr_dir).filePath(QStringLiteral("DOWNLOADS"));
        write_bytes(p.ocr_downloads_dir + QStringLiteral("/a.bin"), 10);
        const QStringList targets = cache_cleanup_targets(p);
        QCOMPARE(targets.size(), 6);
        QVERIFY(!targets.contains(p.semantic_downloads_dir));
        QCOMPARE(reclaimable_cache_bytes(p), 10);
        QCOMPARE(clear_application_caches(p).reclaimed_bytes, 10);
    }

    void late_writes_never_give_a_negative_figure()
    {
        QTemporaryDir dir;
        const RuntimePaths p = paths_in(dir);
        write_bytes(p.ocr_downloads_dir + QStringLiteral("/a.bin"), 10);
        write_bytes(p.ocr_staging_dir + QStringLiteral("/op/b.bin"), 10);
        g_late_write_target = p.ocr_downloads_dir + QStringLiteral("/late.bin");
        tree_removal::set_failure_injector(&write_into_cleared_target);
        const CacheCleanupResult result = clear_application_caches(p);
        QCOMPARE(result.remaining_bytes, 4096);
        // 20 bytes before and 4096 after would give -4076; the figure stops at zero.
        QCOMPARE(result.reclaimed_bytes, 0);
    }

    void busy_components_refuse_before_anything()
    {
        QTemporaryDir dir;
        const RuntimePaths p = paths_in(dir);
        write_bytes(p.ocr_downloads_dir + QStringLiteral("/a.bin"), 10);
        // The test's own process is certainly running, so a lock file with its number counts as
        // held.
        const QByteArray owner = QStringLiteral("{\"pid\": %1}").arg(::getpid()).toUtf8();
        const QStringList semantic_locks = {p.semantic_lock_path,
                                            QDir(p.semantic_dir).filePath(QStringLiteral("install-E5L_QINT8.lock"))};
        for (int round = 0; round < 3; ++round) {
            // Lives for one round, so the OCR lock object is gone before the next round and before
            // the final clean-up, which has to succeed.
            std::unique_ptr<ocr_install::OperationLock> ocr_lock;
            if (round == 0) {
                QDir().mkpath(p.ocr_dir);
                ocr_lock = std::make_unique<ocr_install::OperationLock>(p.ocr_lock_path);
                ocr_lock->enter();
            } else {
                QDir().mkpath(p.semantic_dir);
                QFile lock(semantic_locks[round - 1]);
                QVERIFY(lock.open(QIODevice::WriteOnly));
                // The text reaches the disk when `lock` is closed at the end of this block, before
                // the clean-up reads it.
                lock.write(owner);
            }
            try {
                clear_application_caches(p);
                QFAIL("a clean-up ran during a component operation");
            } catch (const CacheCleanupBusyError& e) {
                QCOMPARE(e.message(), QStringLiteral("An OCR or semantic component operation is still running."));
            }
            QVERIFY(QFileInfo::exists(p.ocr_downloads_dir + QStringLiteral("/a.bin")));
            QVERIFY(!QFileInfo::exists(p.semantic_staging_dir));
            QCOMPARE(_services->invalidations.load(), 0);
            // Removed so that the next round is refused because of its own lock alone.
            if (round > 0)
                QFile::remove(semantic_locks[round - 1]);
        }
        // A lock whose owner is gone no longer counts.
        QFile lock(semantic_locks[1]);
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // Far above the process numbers Linux hands out, so no running process can own this lock.
        lock.write("{\"pid\": 2147483000}");
        lock.close();
        QCOMPARE(clear_application_caches(p).reclaimed_bytes, 10);
        // The stale lock file is deleted too, not just ignored.
        QVERIFY(!QFileInfo::exists(semantic_locks[1]));
    }
};

QTEST_GUILESS_MAIN(TestCacheCleanup)
#include "test_cache_cleanup.moc"
