/*
 * Exercises deferred file deletion: a path that cannot be deleted now goes into a JSON array on
 * disk, and a later flush tries it again. The tests share one data folder and one queue file and
 * compare that file byte for byte, so entry order and spacing count as behaviour. Some tests fill
 * the queue through the API, others write the file directly to feed the flush entries of their own
 * choosing. The throttle test depends on state kept for the whole process, so no earlier test may
 * make a throttled flush.
 */
#include "core/file_cleanup.h"

#include "app_paths.h"
#include "support/temp_storage.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmoran;

namespace {

// A file that cannot be opened reads the same as an empty one, so comparing with non-empty text
// also proves that the file exists.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates an existing file instead of replacing it, so its inode survives; the in-place check on
// the queue relies on that.
void write_all(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// lstat looks at the link itself, so a link counts as present whatever has become of its target.
bool exists_no_follow(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Returns 0 when stat fails.
ino_t inode_of(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Builds the exact bytes expected in the queue file: one quoted path per line, indented by two
// spaces, with no newline after the closing bracket. Paths go in unescaped and in the given order,
// so callers must pass them already sorted and free of quotes and backslashes.
QByteArray queue_text(const QStringList& paths)
{
    QByteArray text = "[";
    for (qsizetype i = 0; i < paths.size(); ++i)
        text += (i ? ",\n  \"" : "\n  \"") + paths[i].toUtf8() + '"';
    return text + "\n]";
}

} // namespace

class TestFileCleanup : public QObject {
    Q_OBJECT

private:
    test::TemporaryStorageRoot _root;
    QString _data;
    QString _queue;

    // Creates the file along with any missing folders and returns its absolute path, the form in
    // which entries appear in the queue.
    QString data_file(const QString& relative, const QByteArray& content = "x")
    {
        const QString path = _data + QLatin1Char('/') + relative;
        write_all(path, content);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        _data = get_paths().data_dir;
        _queue = get_paths().queue_path;
        QDir().mkpath(_data);
    }

    // Runs before each test, so entries left by one cannot change the counts of the next. Files in
    // the data folder are not cleared.
    void init() { QFile::remove(_queue); }

    void delete_or_queue_deletes_or_queues()
    {
        // A file that is already gone counts as deleted: the result is true and no queue file
        // appears.
        QVERIFY(delete_or_queue(_data + QStringLiteral("/library/never-there.pdf")));
        QVERIFY(!QFileInfo::exists(_queue));

        const QString file = data_file(QStringLiteral("library/a.pdf"));
        QVERIFY(delete_or_queue(file));
        QVERIFY(!QFileInfo::exists(file));
        QVERIFY(!QFileInfo::exists(_queue));

        // A folder cannot be deleted here: it is queued, and stays queued through every flush.
        const QString folder = _data + QStringLiteral("/library/folder.pdf");
        QDir().mkpath(folder);
        QVERIFY(!delete_or_queue(folder));
        QCOMPARE(read_all(_queue), queue_text({folder}));
        const PendingDeleteCounts counts = flush_pending_file_deletes();
        QCOMPARE(counts.deleted, 0);
        QCOMPARE(counts.remaining, 1);
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(read_all(_queue), queue_text({folder}));
        // The flush leaves the folder standing, so the test has to clear it away itself.
        QDir(folder).removeRecursively();
    }

    // Unlinking a file needs write permission on its folder, not on the file. Root passes such
    // checks regardless, so the refusal can only be provoked under an unprivileged user.
    void refused_deletion_is_retried_by_a_later_flush()
    {
        const QString file = data_file(QStringLiteral("library/held/a.pdf"));
        // Must come before the unprivileged block: changing a folder's mode takes ownership of it,
        // and the queue file has to be writable too.
        QVERIFY(test::give_to_unprivileged(_root.path()));
        QVERIFY(test::run_unprivileged([&] {
            const QString folder = QFileInfo(file).absolutePath();
            // Read and execute still let the file be found, but without the write bit it cannot be
            // removed.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            QVERIFY(!delete_or_queue(file));
            QCOMPARE(read_all(_queue), queue_text({file}));
            QCOMPARE(flush_pending_file_deletes().remaining, 1);

            // With the write bit back, the entry that the previous flush kept goes through, and
            // the emptied queue file disappears with it.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            const PendingDeleteCounts counts = flush_pending_file_deletes();
            QCOMPARE(counts.deleted, 1);
            QCOMPARE(counts.remaining, 0);
            QVERIFY(!QFileInfo::exists(file));
            QVERIFY(!QFileInfo::exists(_queue));
        }));
    }

    void queue_file_is_sorted_distinct_and_rewritten_in_place()
    {
        const QString b = _data + QStringLiteral("/library/b.pdf");
        const QString a = _data + QStringLiteral("/library/a.pdf");
        const QString umlaut = _data + QStringLiteral("/library/\u00fcber.pdf");
        const QString astral = _data + QStringLiteral("/library/\U0001F600.pdf");
        const QString private_use = _data + QStringLiteral("/library/\uE000.pdf");
        // Unsorted on purpose and with b twice; together with the respelt a below, seven calls
        // must leave five entries.
        for (const QString& path : {b, umlaut, a, b, astral, private_use})
            queue_file_delete(path);
        queue_file_delete(_data + QStringLiteral("/library/./a.pdf")); // the same path, spelt otherwise
        // Code-point order puts U+E000 before U+1F600 (UTF-16 order would not).
        QCOMPARE(read_all(_queue), queue_text({a, b, umlaut, private_use, astral}));

        // A hand-edited file with repeats, blanks and padding is read leniently and written back clean.
        const ino_t inode = inode_of(_queue);
        write_all(_queue, "[\"  " + b.toUtf8() + "  \", \"\", \"" + b.toUtf8() + "\", \"   \"]");
        // Checks the test's own write first: had it changed the inode, the comparison after the
        // next queueing would prove nothing.
        QCOMPARE(inode_of(_queue), inode);
        const QString c = _data + QStringLiteral("/library/c.pdf");
        queue_file_delete(c);
        // Of the four entries written above, the two blank ones vanish and the padded b merges
        // with the plain one, leaving b beside the new c.
        QCOMPARE(read_all(_queue), queue_text({b, c}));
        QCOMPARE(inode_of(_queue), inode); // in place, not replaced

        // Broken JSON, an object and a bare string each count as an empty queue, so only the newly
        // queued path remains.
        const QByteArray unusable[] = {"{not json", "{\"a\": 1}", "\"text\""};
        for (const QByteArray& content : unusable) {
            write_all(_queue, content);
            queue_file_delete(a);
            QCOMPARE(read_all(_queue), queue_text({a}));
        }

        // Relative paths are queued as absolute ones: a later flush may run in another folder.
        const QString cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(_data));
        queue_file_delete(QStringLiteral("library/d.pdf"));
        // Restored before the comparison, because a failing QCOMPARE returns at once and would
        // leave later tests in the wrong folder.
        QDir::setCurrent(cwd);
        // The entry for a is left over from the last round of the loop above.
        QCOMPARE(read_all(_queue), queue_text({a, _data + QStringLiteral("/library/d.pdf")}));
    }

    void flush_deletes_what_it_can_and_removes_an_empty_queue()
    {
        const QString present = data_file(QStringLiteral("library/present.pdf"));
        const QString nested = data_file(QStringLiteral("index/deep/nested.json"));
        const QString gone = _data + QStringLiteral("/library/gone.pdf");
        const QString under_a_file = present + QStringLiteral("/child");
        write_all(_queue, queue_text({present, nested, gone}));
        PendingDeleteCounts counts = flush_pending_file_deletes();
        // Two files really deleted plus gone, which never existed: a missing file leaves the queue
        // as a success.
        QCOMPARE(counts.deleted, 3);
        QCOMPARE(counts.remaining, 0);
        QVERIFY(!QFileInfo::exists(present));
        QVERIFY(!QFileInfo::exists(nested));
        QVERIFY(!QFileInfo::exists(_queue));

        // With no queue file at all, a flush reports zeros.
        counts = flush_pending_file_deletes();
        QCOMPARE(counts.deleted, 0);
        QCOMPARE(counts.remaining, 0);

        // Recreated as a regular file, so that under_a_file names a child of something that is not
        // a folder.
        data_file(QStringLiteral("library/present.pdf"));
        write_all(_queue, queue_text({under_a_file}));
        counts = flush_pending_file_deletes();
        QCOMPARE(counts.deleted, 1); // cannot exist: a file stands where its folder would be
        QVERIFY(QFileInfo::exists(present));
        QVERIFY(!QFileInfo::exists(_queue));
    }

    // Writes the entries straight into the queue file, since queue_file_delete would turn the
    // relative one into an absolute path before the flush saw it.
    void flush_never_reaches_outside_the_data_folder()
    {
        QTemporaryDir outside;
        const QString victim = outside.filePath(QStringLiteral("victim.txt"));
        write_all(victim, "keep me");
        const QString inside_target = data_file(QStringLiteral("library/target.pdf"));
        const QString settings = get_paths().settings_path;
        write_all(settings, "{}");

        const QString file_link = _data + QStringLiteral("/library/link.pdf");
        QVERIFY(QFile::link(victim, file_link));
        const QString inner_link = _data + QStringLiteral("/library/inner-link.pdf");
        QVERIFY(QFile::link(inside_target, inner_link));
        const QString folder_link = _data + QStringLiteral("/library/elsewhere");
        QVERIFY(QFile::link(outside.path(), folder_link));

        const QStringList entries = {
            victim,                                             // plainly outside
            _data + QStringLiteral("/../config/settings.json"), // climbs out
            _data,                                              // the data folder itself
            QStringLiteral("library/target.pdf"),               // relative
            file_link,                                          // a link pointing out
            inner_link,                                         // a link, even pointing inside
            folder_link + QStringLiteral("/victim.txt"),        // through a linked folder
        };
        QByteArray text = "[";
        for (const QString& entry : entries)
            text += "\"" + entry.toUtf8() + "\",";
        // Drops the comma after the last entry, which JSON does not allow.
        text.chop(1);
        write_all(_queue, text + "]");

        const PendingDeleteCounts counts = flush_pending_file_deletes();
        // All seven entries are refused, and refused entries are dropped, not kept: neither count
        // includes them and the queue file is gone.
        QCOMPARE(counts.deleted, 0);
        QCOMPARE(counts.remaining, 0);
        QVERIFY(!QFileInfo::exists(_queue));
        // Three entries lead here: the plain path, the file link and the path through the linked
        // folder.
        QCOMPARE(read_all(victim), QByteArray("keep me"));
        QVERIFY(QFileInfo::exists(settings));
        QVERIFY(QFileInfo::exists(inside_target));
        // QFileInfo::exists would follow the link and answer for its target, so the links are
        // checked with lstat.
        QVERIFY(exists_no_follow(file_link));
        QVERIFY(exists_no_follow(inner_link));
        QVERIFY(QFileInfo(_data).isDir());
    }

    void throttled_flush_runs_at_most_once_per_interval()
    {
        // The first throttled call of the process always flushes.
        QString file = data_file(QStringLiteral("library/t1.pdf"));
        queue_file_delete(file);
        PendingDeleteCounts counts = flush_pending_file_deletes_throttled();
        QCOMPARE(counts.deleted, 1);
        QVERIFY(!QFileInfo::exists(file));

        file = data_file(QStringLiteral("library/t2.pdf"));
        queue_file_delete(file);
        queue_file_delete(_data + QStringLiteral("/library/t3.pdf"));
        // Too soon after the first call, so nothing is deleted, yet remaining still reports the
        // two waiting entries.
        counts = flush_pending_file_deletes_throttled(60.0);
        QCOMPARE(counts.deleted, 0);
        QCOMPARE(counts.remaining, 2);
        QVERIFY(QFileInfo::exists(file));

        // An interval of zero has already passed, so this call flushes. The two deletions are t2
        // and t3, which was never created.
        counts = flush_pending_file_deletes_throttled(0.0);
        QCOMPARE(counts.deleted, 2);
        QCOMPARE(counts.remaining, 0);
        QVERIFY(!QFileInfo::exists(file));

        file = data_file(QStringLiteral("library/t4.pdf"));
        queue_file_delete(file);
        // A negative interval acts like zero and does not block the flush.
        counts = flush_pending_file_deletes_throttled(-5.0);
        QCOMPARE(counts.deleted, 1);
        QVERIFY(!QFileInfo::exists(_queue));
    }

    // Queueing reads the file, adds a path and writes it back. If two calls overlapped, the later
    // write would wipe out the other's entry and the total would fall below 80.
    void concurrent_queueing_loses_nothing()
    {
        const auto queue_many = [this](int offset) {
            // Offsets 0 and 100 give c000 to c039 and c100 to c139, so the threads share no name
            // and duplicates cannot lower the count.
            for (int i = 0; i < 40; ++i)
                queue_file_delete(_data + QStringLiteral("/library/c%1.pdf").arg(offset + i, 3, 10, QLatin1Char('0')));
        };
        std::thread first(queue_many, 0);
        std::thread second(queue_many, 100);
        first.join();
        second.join();
        const PendingDeleteCounts counts = flush_pending_file_deletes();
        // None of these files exist; each distinct entry counts as deleted because its file is
        // missing, so the number equals the entries that survived.
        QCOMPARE(counts.deleted, 80);
    }
};

QTEST_GUILESS_MAIN(TestFileCleanup)
#include "test_file_cleanup.moc"
