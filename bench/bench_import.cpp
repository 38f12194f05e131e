// Importing a large PDF into the library: how many bytes are read and written, how long it takes
// and how much the peak resident memory grows. The fingerprint and the copy should each read the
// file once, in chunks, so that the peak memory stays flat whatever the file's size.
//
//   cmake --build build --target bench_import && ./build/bench/bench_import [size in MB, default 50]

#include "app_paths.h"
#include "core/library_manager.h"
#include "database/db_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace velmoran;

namespace {

// Both counters come from /proc/self/io and are totals since the process started. One snapshot
// therefore says little on its own: main takes one before a step and one after it and prints the
// difference.
struct IoCounters {
    qint64 read = 0;
    qint64 written = 0;
};

// Both fields stay 0 if the file can't be opened, which also happens where there is no /proc, so
// the printed differences are then 0 rather than an error.
IoCounters io_counters()
{
    IoCounters counters;
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return counters;
    // rchar and wchar count the bytes passed through read and write calls, including those served
    // from the page cache. A file that was just written or read is still counted in full on the
    // next pass. Pages reached through a memory mapping are not counted. Both labels are six
    // characters long, hence mid(6).
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            counters.read = line.mid(6).trimmed().toLongLong();
        else if (line.startsWith("wchar:"))
            counters.written = line.mid(6).trimmed().toLongLong();
    }
    return counters;
}

// Peak resident set size in KiB.
qint64 peak_rss_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// A valid one-page PDF whose bulk is an unreferenced binary stream, so that opening it and reading
// its first page touch only a few kilobytes: the reads measured are the import's own.
void write_large_pdf(const QString& path, qint64 payload_bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    // Byte offset of each object, in object order, as the cross-reference table needs them. Object
    // n is at index n - 1.
    QList<qint64> offsets;
    // The position is stored before the object is written, so the list's new size is also the
    // object's number: the first call writes "1 0 obj". The references in the bodies below, such
    // as "2 0 R", are fixed text and rely on the order of these calls.
    const auto object = [&](const QByteArray& body) {
        offsets << file.pos();
        file.write(QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n");
    };
    file.write("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
           "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>");
    const QByteArray content = "BT /F1 12 Tf 72 770 Td (A large document whose bulk no page draws.) Tj "
                               "0 -14 Td (Its first page holds text enough to count as a text PDF, not a scan.) Tj ET";
    object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream");
    // The fifth object is written by hand instead of through the lambda, since its body would
    // otherwise have to be held in memory whole. Its length is known beforehand, so the dictionary
    // can come first.
    offsets << file.pos();
    file.write(QByteArray::number(offsets.size()) + " 0 obj\n<< /Length " + QByteArray::number(payload_bytes)
               + " >>\nstream\n");
    // A single 1 MiB block is filled once and written repeatedly. Generating the file thus adds
    // little to the peak memory, which would otherwise hide the growth measured later.
    QByteArray block(1 << 20, Qt::Uninitialized);
    // A linear congruential generator with a fixed seed gives the same bytes on every run. The top
    // byte of the state is used because the low bits of such a generator repeat after short
    // periods.
    quint32 state = 12345;
    for (char& c : block) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    for (qint64 written = 0; written < payload_bytes;) {
        // The last write is cut to what remains, so the stream is exactly as long as its /Length
        // says. With a payload of 2.5 MiB the writes are 1, 1 and 0.5 MiB.
        const qint64 n = std::min<qint64>(block.size(), payload_bytes - written);
        file.write(block.constData(), n);
        written += n;
    }
    file.write("\nendstream\nendobj\n");
    const qint64 xref = file.pos();
    // The table has one entry more than there are objects, because entry 0 heads the list of free
    // objects: five objects give "0 6".
    file.write("xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n");
    // A PDF reader finds entries by position, so each must be exactly 20 bytes: ten digits of
    // offset, a space, five digits of generation, a space, the letter and a two-byte line end.
    for (qint64 offset : offsets)
        file.write(QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n");
    file.write("trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
               + QByteArray::number(xref) + "\n%%EOF\n");
}

double mib(qint64 bytes)
{
    return static_cast<double>(bytes) / 1048576.0;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir root;
    // The variable is set before the first use of the database and the paths, so that the schema
    // and the library are created in the temporary directory. Its destructor removes them when
    // main returns.
    qputenv("VELMORAN_HOME", root.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 50;

    DatabaseManager::initialize_schema();
    QDir().mkpath(get_paths().library_dir);
    const auto db = DatabaseManager::connect();
    const qint64 project = db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Bench')")).lastrowid();
    db->commit();

    QTemporaryDir picked_dir;
    const QString picked = QDir(picked_dir.path()).filePath(QStringLiteral("large.pdf"));
    write_large_pdf(picked, megabytes * 1048576);
    // The size is taken from the finished file, since headers, objects and table come on top of
    // the payload. The ratios below are relative to this size.
    const qint64 size = QFileInfo(picked).size();
    std::printf("file: %.1f MiB\n", mib(size));

    // The two passes on their own.
    IoCounters before = io_counters();
    QElapsedTimer timer;
    timer.start();
    LibraryManager::_compute_md5(picked);
    IoCounters after = io_counters();
    std::printf("fingerprint alone: %lld ms, read %.2f MiB (%.3f x file)\n", static_cast<long long>(timer.elapsed()),
                mib(after.read - before.read), static_cast<double>(after.read - before.read) / size);

    // The whole import.
    const qint64 rss_before = peak_rss_kib();
    // The counters are read after the peak memory, so that reading /proc/self/status is not
    // charged to the import.
    before = io_counters();
    timer.restart();
    const ImportResult result = LibraryManager::import_source_to_project_without_dialog(project, picked);
    // The time is stored before the counters and the peak are read, which keeps those reads out of
    // it.
    const qint64 elapsed = timer.elapsed();
    after = io_counters();
    const qint64 rss_after = peak_rss_kib();
    const std::optional<SourceRecord> source = LibraryManager::get_source(result.source_id);
    std::printf("import: %lld ms, status %s, unreadable %lld, ocr_required %lld\n", static_cast<long long>(elapsed),
                qPrintable(to_string(result.status)), static_cast<long long>(source->unreadable),
                static_cast<long long>(source->ocr_required));
    std::printf("import read %.2f MiB (%.3f x file), wrote %.2f MiB (%.3f x file)\n", mib(after.read - before.read),
                static_cast<double>(after.read - before.read) / size, mib(after.written - before.written),
                static_cast<double>(after.written - before.written) / size);
    std::printf("peak RSS before %lld KiB, after %lld KiB, growth %lld KiB\n", static_cast<long long>(rss_before),
                static_cast<long long>(rss_after), static_cast<long long>(rss_after - rss_before));

    // A duplicate: one read, no write to the library.
    before = io_counters();
    timer.restart();
    // Same project and same path as before, so the content is already in the library when this
    // call starts.
    const ImportResult again = LibraryManager::import_source_to_project_without_dialog(project, picked);
    after = io_counters();
    std::printf("duplicate: %lld ms, status %s, read %.3f x file, wrote %.1f KiB\n",
                static_cast<long long>(timer.elapsed()), qPrintable(to_string(again.status)),
                static_cast<double>(after.read - before.read) / size,
                static_cast<double>(after.written - before.written) / 1024.0);
    // Closed while the temporary directory still exists, since root is destroyed only when main
    // returns.
    DatabaseManager::close();
    return 0;
}
