// Time of measuring the reclaimable cache size, as the settings page does on the GUI thread at
// every visit, language change and clean-up.
//
//   bench_cache_cleanup [rounds]
//
// Fills the seven cache folders of a fresh storage root with 20,000 small files in nested
// folders (the shape of the OCR result cache and of install staging: two levels of 256 buckets
// at most, a few hundred files per folder), then times `rounds` (30) measurements. The first
// round runs on a cold directory cache only if the system dropped it; the figure reported is the
// median wall time, with the 95th percentile and the slowest round, and the median CPU time of the
// measuring thread (what the walk costs when the machine is not shared).

#include "app_paths.h"
#include "core/cache_cleanup.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace velmoran;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    QTemporaryDir dir;
    const RuntimePaths paths = build_runtime_paths(dir.path(), dir.path());
    const QStringList folders = {paths.ocr_downloads_dir,
                                 paths.ocr_staging_dir,
                                 paths.semantic_downloads_dir,
                                 paths.semantic_staging_dir,
                                 paths.index_dir + QStringLiteral("/ocr_word_cache"),
                                 paths.data_dir + QStringLiteral("/tmp"),
                                 paths.root_dir + QStringLiteral("/tmp")};
    constexpr int FILES = 20000;
    qint64 expected = 0;
    for (int i = 0; i < FILES; ++i) {
        // Most files sit in the OCR result cache, as they do on a machine that has read scans.
        const QString& base = i % 10 < 7 ? folders[4] : folders[i % 7];
        const QString folder = QStringLiteral("%1/%2/%3").arg(base).arg(i % 64, 2, 16, QLatin1Char('0')).arg(i % 5);
        QDir().mkpath(folder);
        QFile file(QStringLiteral("%1/f%2.bin").arg(folder).arg(i));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        const int size = 100 + i % 900;
        file.write(QByteArray(size, 'c'));
        expected += size;
    }
    const auto thread_cpu_ms = [] {
        timespec now {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    };
    std::vector<double> times;
    std::vector<double> cpu;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer timer;
        timer.start();
        const double cpu_start = thread_cpu_ms();
        const qint64 bytes = reclaimable_cache_bytes(paths);
        cpu.push_back(thread_cpu_ms() - cpu_start);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (bytes != expected) {
            std::fprintf(stderr, "measured %lld bytes, expected %lld\n", static_cast<long long>(bytes),
                         static_cast<long long>(expected));
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    const double median = times[times.size() / 2];
    const double p95 = times[std::min(times.size() - 1, std::size_t(double(times.size()) * 0.95))];
    std::printf("reclaimable_cache_bytes over %d files: median %.1f ms, p95 %.1f ms, max %.1f ms; median CPU %.1f ms "
                "(%d rounds)\n",
                FILES, median, p95, times.back(), cpu[cpu.size() / 2], rounds);
    return 0;
}
