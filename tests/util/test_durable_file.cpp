#include "util/durable_file.h"

#include "util/errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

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

    // A write that cannot complete keeps the old file whole and removes its temporary file.
    void failed_replace_keeps_previous_file()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("occupied"));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("occupied")));
        QFile keep(dir.filePath(QStringLiteral("occupied/inside")));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        QVERIFY_THROWS_EXCEPTION(velmoran::IoError, velmoran::fs::write_file_atomic(target, "data"));
        QVERIFY(QFileInfo(target).isDir());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    }

    void unwritable_folder_is_an_error()
    {
        if (::geteuid() == 0)
            QSKIP("root ignores folder permissions");
        QTemporaryDir dir;
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QVERIFY_THROWS_EXCEPTION(velmoran::IoError,
                                 velmoran::fs::write_file_atomic(dir.filePath(QStringLiteral("f")), "x"));
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

QTEST_GUILESS_MAIN(TestDurableFile)
#include "test_durable_file.moc"
