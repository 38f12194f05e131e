// Page rendering throughput of the PDF layer.
//
//   bench_pdf_render [file.pdf] [rounds]
//
// 1. Thread scaling: the pages of the file, `rounds` times over, rendered at 2x (144 dpi) by one
//    worker thread and then by four; every worker opens its own document.
// 2. Against mutool: three passes over the pages at 144 dpi on one thread and one document,
//    compared with what `mutool draw -s t` reports for the same passes, the first pass (cold font
//    and glyph caches) and the later ones apart; 15 pairs, median ratios. mutool is asked for RGB,
//    the pixels we produce: its PNM default is grey, a third of the bytes to fill.
// 3. Every page of ours against mutool's RGB image of it, byte for byte.

#include "pdf/pdf_document.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

using velmoran::pdf::PdfDocument;

namespace {

constexpr double SCALE = 2.0;

// Keeps the renders observable so that nothing is optimised away.
volatile long long sink = 0;

struct Timing {
    double wall_ms = 0.0;
    double cpu_ms = 0.0; // summed over the workers
};

double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Renders `total` jobs (page = job % page_count) with `threads` workers, each on its own document.
Timing render_jobs(const QString& path, int page_count, int total, int threads)
{
    std::atomic<int> next{0};
    std::atomic<long long> checksum{0};
    std::vector<double> cpu(static_cast<size_t>(threads), 0.0);
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const double start = thread_cpu_ms();
            const PdfDocument document = PdfDocument::open(path);
            for (int job = next++; job < total; job = next++) {
                const QImage image = document.page(job % page_count).render(SCALE);
                checksum += image.constScanLine(image.height() / 2)[image.width()];
            }
            cpu[static_cast<size_t>(t)] = thread_cpu_ms() - start;
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    Timing timing;
    timing.wall_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    for (double value : cpu)
        timing.cpu_ms += value;
    sink = sink + checksum;
    return timing;
}

// What four threads can get on this machine right now: the speed-up of four threads doing four
// times the arithmetic of one. Rendering cannot scale better than this.
double available_parallelism()
{
    auto spin = [] {
        double x = 0.0;
        for (long i = 0; i < 100000000; ++i)
            x += static_cast<double>(i) * 1e-9;
        sink = sink + static_cast<long long>(x);
    };
    QElapsedTimer timer;
    timer.start();
    spin();
    const double one = static_cast<double>(timer.nsecsElapsed());
    timer.restart();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(spin);
    for (std::thread& thread : threads)
        thread.join();
    return 4.0 * one / static_cast<double>(timer.nsecsElapsed());
}

QString load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QStringLiteral("?");
}

struct PassTimes {
    double cold_ms = 1e300; // the first pass over the pages, fonts and glyph cache still empty
    double warm_ms = 1e300; // a later pass, averaged
};

constexpr int PASSES = 3;

// What `mutool draw -s t` reports for PASSES passes over the pages at 144 dpi in one process.
PassTimes mutool_passes(const QString& path, int page_count)
{
    QStringList ranges;
    for (int pass = 0; pass < PASSES; ++pass)
        ranges << QStringLiteral("1-%1").arg(page_count);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("mutool"), {QStringLiteral("draw"), QStringLiteral("-s"), QStringLiteral("t"),
                                             QStringLiteral("-r"), QStringLiteral("144"), QStringLiteral("-c"),
                                             QStringLiteral("rgb"), QStringLiteral("-F"), QStringLiteral("pnm"),
                                             QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                             path, ranges.join(QLatin1Char(','))});
    PassTimes times;
    if (!process.waitForFinished(600000))
        return times;
    static const QRegularExpression page_line(QStringLiteral("^page .* \\d+ (\\d+)ms$"),
                                              QRegularExpression::MultilineOption);
    std::vector<double> pages;
    auto matches = page_line.globalMatch(QString::fromUtf8(process.readAll()));
    while (matches.hasNext())
        pages.push_back(matches.next().captured(1).toDouble());
    if (static_cast<int>(pages.size()) != PASSES * page_count)
        return times;
    times.cold_ms = 0.0;
    times.warm_ms = 0.0;
    for (int i = 0; i < PASSES * page_count; ++i)
        (i < page_count ? times.cold_ms : times.warm_ms) += pages[static_cast<size_t>(i)];
    times.warm_ms /= PASSES - 1;
    return times;
}

// The same work on one fresh document: PASSES passes over the pages at 2x on one thread.
PassTimes our_passes(const QString& path, int page_count)
{
    const PdfDocument document = PdfDocument::open(path);
    PassTimes times;
    times.warm_ms = 0.0;
    long long checksum = 0;
    for (int pass = 0; pass < PASSES; ++pass) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < page_count; ++i) {
            const QImage image = document.page(i).render(SCALE);
            checksum += image.constScanLine(image.height() / 2)[image.width()];
        }
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        (pass == 0 ? times.cold_ms : times.warm_ms) = pass == 0 ? elapsed : times.warm_ms + elapsed;
    }
    times.warm_ms /= PASSES - 1;
    sink = sink + checksum;
    return times;
}

// Pages whose rendering equals mutool's RGB image of them byte for byte.
int identical_pages(const QString& path, int page_count)
{
    QTemporaryDir folder;
    const QString pattern = folder.filePath(QStringLiteral("page%d.ppm"));
    QProcess::execute(QStringLiteral("mutool"), {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"),
                                                 QStringLiteral("144"), QStringLiteral("-c"), QStringLiteral("rgb"),
                                                 QStringLiteral("-o"), pattern, path});
    const PdfDocument document = PdfDocument::open(path);
    int identical = 0;
    for (int i = 0; i < page_count; ++i) {
        QFile file(folder.filePath(QStringLiteral("page%1.ppm").arg(i + 1)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray ppm = file.readAll();
        const QImage image = document.page(i).render(SCALE);
        const QByteArray header = QStringLiteral("P6\n%1 %2\n255\n").arg(image.width()).arg(image.height()).toLatin1();
        const qsizetype row = qsizetype(image.width()) * 3;
        if (!ppm.startsWith(header) || ppm.size() != header.size() + row * image.height())
            continue;
        bool same = true;
        for (int y = 0; y < image.height() && same; ++y)
            same = std::memcmp(image.constScanLine(y), ppm.constData() + header.size() + row * y, size_t(row)) == 0;
        identical += same ? 1 : 0;
    }
    return identical;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString path = args.size() > 1 ? args[1] : QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf");
    const int rounds = args.size() > 2 ? std::max(1, args[2].toInt()) : 8;
    if (!QFile::exists(path)) {
        std::fprintf(stderr, "No such file: %s\n", qPrintable(path));
        return 2;
    }
    const int page_count = PdfDocument::open(path).page_count();
    const int total = page_count * rounds;
    std::printf("file: %s (%d pages), %d renders at %.0f dpi per pass\n", qPrintable(path), page_count, total, SCALE * 72);

    std::printf("load average before: %s (on %u hardware threads)\n", qPrintable(load_average()),
                std::thread::hardware_concurrency());
    render_jobs(path, page_count, std::min(total, 8), 1); // warm the file cache
    Timing one{1e300, 0.0};
    Timing four{1e300, 0.0};
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Timing single = render_jobs(path, page_count, total, 1);
        if (single.wall_ms < one.wall_ms)
            one = single;
        const Timing parallel = render_jobs(path, page_count, total, 4);
        if (parallel.wall_ms < four.wall_ms)
            four = parallel;
    }
    std::printf("1 thread : %8.1f ms wall, %8.1f ms CPU (%.2f ms/page)\n", one.wall_ms, one.cpu_ms, one.wall_ms / total);
    std::printf("4 threads: %8.1f ms wall, %8.1f ms CPU (%.2f ms/page)\n", four.wall_ms, four.cpu_ms,
                four.wall_ms / total);
    std::printf("speed-up with 4 threads: %.2fx wall (target >= 2.5x); CPU per page 4 threads / 1 thread: %.2f\n",
                one.wall_ms / four.wall_ms, four.cpu_ms / one.cpu_ms);
    std::printf("load average after: %s; four spinning threads reach %.2fx of one\n", qPrintable(load_average()),
                available_parallelism());

    // Pairs run back to back, so that both sides of a pair meet the same load; the median ratio
    // of the pairs is the figure (pin the program to one core with taskset: mutool inherits it).
    constexpr int PAIRS = 15;
    std::vector<double> cold_ratios;
    std::vector<double> warm_ratios;
    std::vector<double> ours_warm;
    std::vector<double> mutool_warm;
    for (int pair = 0; pair < PAIRS; ++pair) {
        const PassTimes theirs = mutool_passes(path, page_count);
        if (theirs.cold_ms >= 1e300) {
            std::printf("mutool draw did not run\n");
            return 1;
        }
        const PassTimes mine = our_passes(path, page_count);
        cold_ratios.push_back(mine.cold_ms / theirs.cold_ms);
        warm_ratios.push_back(mine.warm_ms / theirs.warm_ms);
        ours_warm.push_back(mine.warm_ms);
        mutool_warm.push_back(theirs.warm_ms);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("all %d pages at 144 dpi, %d pairs: first pass ratio ours / mutool draw, median %.2f\n", page_count,
                PAIRS, median(cold_ratios));
    std::printf("all %d pages at 144 dpi, %d pairs: later pass ours %.1f ms, mutool draw %.1f ms (medians), "
                "ratio median %.2f (goal <= 1.05)\n",
                page_count, PAIRS, median(ours_warm), median(mutool_warm), median(warm_ratios));
    std::printf("load average after the pairs: %s\n", qPrintable(load_average()));
    std::printf("pixel-identical to mutool draw's RGB image: %d of %d pages\n", identical_pages(path, page_count),
                page_count);
    return 0;
}
