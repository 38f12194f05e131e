#include "core/fault_dump.h"
#include "util/mapped_reads.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace velmoran;

namespace {

constexpr size_t FILE_PAGES = 16;

// A file of `FILE_PAGES` pages of 'x', mapped whole.
struct MappedFile {
    QByteArray path;
    const char* data = nullptr;
    size_t size = 0;

    explicit MappedFile(const QString& where)
    {
        path = QFile::encodeName(where);
        size = FILE_PAGES * size_t(::sysconf(_SC_PAGESIZE));
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const QByteArray bytes(qsizetype(size), 'x');
        if (fd >= 0 && ::write(fd, bytes.constData(), size) == ssize_t(size))
            data = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
        if (fd >= 0)
            ::close(fd);
        if (data == MAP_FAILED)
            data = nullptr;
    }
    ~MappedFile()
    {
        if (data)
            ::munmap(const_cast<char*>(data), size);
    }
    void cut(off_t keep) const { QCOMPARE(::truncate(path.constData(), keep), 0); }
};

// The sum of the bytes [from, from + count) of the mapping, read under a guard; -1 when it failed.
long guarded_sum(const MappedFile& file, size_t from, size_t count)
{
    long sum = 0;
    const bool read = mapped_reads::guarded(file.data, file.size, [&] {
        for (size_t k = from; k < from + count; ++k)
            sum += file.data[k];
    });
    return read ? sum : -1;
}

} // namespace

class TestMappedReads : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A guarded read past the end a mapped file has now fails, and the thread goes on; what lies
    // before the end still reads, again and again, and a guard nested in another one for other
    // bytes hands the fault to the guard of the bytes it hit.
    void a_read_past_a_cut_fails_and_the_process_goes_on()
    {
        QTemporaryDir folder;
        const MappedFile file(folder.filePath(QStringLiteral("mapped")));
        QVERIFY(file.data);
        mapped_reads::install();
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        QCOMPARE(guarded_sum(file, 0, file.size), long('x') * long(file.size));
        file.cut(off_t(2 * page));
        for (int round = 0; round < 3; ++round) {
            QCOMPARE(guarded_sum(file, 8 * page, 16), -1L);
            QCOMPARE(guarded_sum(file, page, 16), long('x') * 16);
        }
        bool inner_failed = false;
        const bool outer = mapped_reads::guarded(file.data, file.size, [&] {
            inner_failed = !mapped_reads::guarded(file.data, page, [&] { (void)*(volatile const char*)file.data; });
            (void)*(volatile const char*)(file.data + 10 * page);
        });
        QVERIFY(!inner_failed);
        QVERIFY(!outer);
        QCOMPARE(guarded_sum(file, 0, 16), long('x') * 16);
    }

    // The crash report's handlers sit on top of the guard's once crash reporting starts: a
    // guarded read still fails quietly, and nothing is written to the report.
    void the_crash_report_leaves_guarded_reads_alone()
    {
        QTemporaryDir folder;
        const MappedFile file(folder.filePath(QStringLiteral("mapped")));
        QVERIFY(file.data);
        const QString report = folder.filePath(QStringLiteral("report"));
        const int fd = ::open(QFile::encodeName(report).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        fault_dump::enable(fd);
        file.cut(0);
        QCOMPARE(guarded_sum(file, 4 * size_t(::sysconf(_SC_PAGESIZE)), 8), -1L);
        fault_dump::disable();
        ::close(fd);
        QCOMPARE(QFileInfo(report).size(), 0);
        QCOMPARE(guarded_sum(file, 0, 8), -1L);  // the guard's handler is in place again
    }

    // A read past the end outside any guard still ends the process with SIGBUS.
    void an_unguarded_read_still_ends_the_process()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--unguarded-child")});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(child.exitCode(), SIGBUS);
    }
};

int main(int argc, char** argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--unguarded-child") == 0) {
        QTemporaryDir folder;
        const MappedFile file(folder.filePath(QStringLiteral("mapped")));
        mapped_reads::install();
        file.cut(0);
        (void)guarded_sum(file, 0, 8);
        return *(volatile const char*)(file.data + 8) == 'x' ? 3 : 4;  // never returns
    }
    QCoreApplication app(argc, argv);
    TestMappedReads test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_mapped_reads.moc"
