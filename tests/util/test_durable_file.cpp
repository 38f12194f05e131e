/*
 * Checks that writing a file through a temporary beside it either replaces the target or leaves
 * what was there, and that temporaries of ended processes are cleared away. Most tests work in
 * fresh temporary directories and judge the outcome by listing them, hidden files included,
 * because a temporary's name begins with a dot. The cleanup test takes its dead process id from a
 * child that was forked and reaped, and its live one from the test process itself. The tests share
 * no state, so their order does not matter.
 */
#include "util/durable_file.h"

#include "util/errors.h"

#include "support/unprivileged.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The id of a process that has ended.
pid_t finished_process_id()
{
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the parent; a plain exit would run them a second time.
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // The wait above is what frees the id: an unreaped child stays a zombie, and its id would
    // still count as an existing process.
    return pid;
}

// Creates an empty file, or empties one that exists; false when it cannot be opened, for instance
// because the folder is missing.
bool touch(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

} // namespace

class TestDurableFile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void replaces_target_and_leaves_no_temporary()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("state.json"));
        velmoran::fs::write_file_atomic(target, "first");
        velmoran::fs::write_file_atomic(target, "second");
        QCOMPARE(velmoran::fs::read_file(target), QByteArray("second"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("state.json")});
    }

    void temporary_name_carries_process_and_thread()
    {
        const QString name = velmoran::fs::temporary_path_for(QStringLiteral("/x/config/settings.json"));
        QVERIFY(name.startsWith(QStringLiteral("/x/config/.settings.json.%1.").arg(QCoreApplication::applicationPid())));
        QVERIFY(name.endsWith(QStringLiteral(".tmp")));
    }

    // A target whose name nearly fills the 255-byte limit still gets a temporary of its own that
    // fits, cut at a whole character.
    void long_names_get_temporaries_that_fit_data()
    {
        // With the four bytes of ".pdf" the names take 250, 255, 254 (125 * 2 + 4) and 252 (62 * 4
        // + 4) bytes in UTF-8, so none has room for a process id and ".tmp" on top.
        QTest::addColumn<QString>("name");
        QTest::newRow("250 bytes") << QString(246, QLatin1Char('p')) + QStringLiteral(".pdf");
        QTest::newRow("255 bytes") << QString(251, QLatin1Char('p')) + QStringLiteral(".pdf");
        QTest::newRow("two-byte characters") << QString(125, QChar(0xE4)) + QStringLiteral(".pdf");
        QTest::newRow("surrogate pairs") << QString::fromUcs4(std::u32string(62, U'\U0001F600').c_str()) + QStringLiteral(".pdf");
    }
    void long_names_get_temporaries_that_fit()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString target = dir.filePath(name);
        const QString temporary = QFileInfo(velmoran::fs::temporary_path_for(target)).fileName();
        // The limit counts encoded bytes, not QChars, so the name is measured after encoding.
        QVERIFY2(QFile::encodeName(temporary).size() <= 255, qPrintable(temporary));
        QVERIFY(!temporary.contains(QChar::ReplacementCharacter));
        // A cut between the two halves of a surrogate pair would not survive encoding and
        // decoding.
        QCOMPARE(QString::fromUtf8(QFile::encodeName(temporary)), temporary);
        velmoran::fs::write_file_atomic(target, "data");
        QCOMPARE(velmoran::fs::read_file(target), QByteArray("data"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    }

    // A write that cannot complete keeps the old file whole and removes its temporary file.
    void failed_replace_keeps_previous_file()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("occupied"));
        // A folder that is not empty stands where the file should go. A regular file cannot be
        // renamed over a folder, so the write has to fail at its last step.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("occupied")));
        QFile keep(dir.filePath(QStringLiteral("occupied/inside")));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        QVERIFY_THROWS_EXCEPTION(velmoran::IoError, velmoran::fs::write_file_atomic(target, "data"));
        QVERIFY(QFileInfo(target).isDir());
        // QDir::Files leaves the folder "occupied" out of the list, so any entry here would be a
        // leftover temporary.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    }

    // What a killed writer left behind goes; the temporary of a writer still running, and
    // anything that only looks alike, stays.
    void abandoned_temporaries_are_removed()
    {
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        const QString gone = QString::number(finished_process_id());
        const QString running = QString::number(QCoreApplication::applicationPid());
        const QStringList abandoned = {
            QStringLiteral(".settings.json.%1.139911.tmp").arg(gone),
            QStringLiteral(".velmoran-instance.json.%1.a3f09c1e.tmp").arg(gone),
            QStringLiteral(".storage_migration_marker.json.%1.1700000000.250000.tmp").arg(gone),
        };
        // Each name misses the pattern in one way: a process still running, nothing between the id
        // and ".tmp", no leading dot, a further suffix, another ending, or no temporary's name at
        // all.
        const QStringList kept = {
            QStringLiteral(".settings.json.%1.139911.tmp").arg(running),
            QStringLiteral(".settings.json.%1.tmp").arg(gone),
            QStringLiteral("settings.json.%1.7.tmp").arg(gone),
            QStringLiteral(".settings.json.%1.7.tmp.bak").arg(gone),
            QStringLiteral(".report.pdf.%1.x.part").arg(gone),
            QStringLiteral("settings.json"),
        };
        for (const QString& name : abandoned + kept)
            QVERIFY(touch(dir.filePath(name)));
        // A folder, a link (whose target must survive) and a file one folder down keep the name.
        const QString folder = dir.filePath(QStringLiteral(".folder.json.%1.1.tmp").arg(gone));
        QVERIFY(QDir().mkpath(folder));
        const QString target = elsewhere.filePath(QStringLiteral("target"));
        QVERIFY(touch(target));
        const QString link = dir.filePath(QStringLiteral(".link.json.%1.1.tmp").arg(gone));
        QVERIFY(QFile::link(target, link));
        const QString nested = folder + QStringLiteral("/.settings.json.%1.1.tmp").arg(gone);
        QVERIFY(touch(nested));

        QStringList removed = velmoran::fs::remove_abandoned_temporaries(dir.path());
        // Both lists are sorted before they are compared, so the test does not depend on the order
        // in which the folder is read.
        removed.sort();
        QStringList expected;
        for (const QString& name : abandoned)
            expected << dir.filePath(name);
        expected.sort();
        QCOMPARE(removed, expected);
        for (const QString& name : kept)
            QVERIFY2(QFile::exists(dir.filePath(name)), qPrintable(name));
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFile::exists(target));
        QVERIFY(QFile::exists(nested));
        // A folder that does not exist gives an empty list, not an exception.
        QVERIFY(velmoran::fs::remove_abandoned_temporaries(dir.filePath(QStringLiteral("missing"))).isEmpty());
    }

    void unwritable_folder_is_an_error()
    {
        // Root ignores permission bits and could write here anyway, so the body runs without
        // privileges.
        QVERIFY(velmoran::test::run_unprivileged([] {
            QTemporaryDir dir;
            QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            QVERIFY_THROWS_EXCEPTION(velmoran::IoError,
                                     velmoran::fs::write_file_atomic(dir.filePath(QStringLiteral("f")), "x"));
            QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }));
    }
};

QTEST_GUILESS_MAIN(TestDurableFile)
#include "test_durable_file.moc"
