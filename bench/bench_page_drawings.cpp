// Every page's drawing of many PDFs, as one line per page and scale, so that two builds can be
// compared pixel for pixel over a population of real files.
//
//   bench_page_drawings LIST OUT [shard count]
//                          for each path in LIST (one a line), one line per page and scale to OUT:
//                            path TAB page TAB scale TAB outcome TAB processor ms
//                          outcome is "WxH sha1-of-pixels" for a drawn page, or "failed: message";
//                          a file that does not open gives one line with page "-"
//   bench_page_drawings page FILE N SCALE OUT.png
//                          the drawing of page N (1-based) of FILE at SCALE, to look at a difference
//
// Each page is drawn at 100 % and, in files of up to 60 pages, at 200 %. The time budget of a page
// is raised to 120 s so that a busy machine does not stop a page that an idle one draws: a stop
// then means the page itself is costly. Compare two outputs on their first four columns.

#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "pdf_list.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <time.h>

using velmoran::pdf::PdfDocument;

namespace {

constexpr int MOST_PAGES_AT_TWICE = 60;

double thread_cpu_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

QString drawing(const PdfDocument& document, int page, double scale)
{
    try {
        const QImage image = document.page(page).render(scale);
        QCryptographicHash hash(QCryptographicHash::Sha1);
        for (int row = 0; row < image.height(); ++row)
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(image.constScanLine(row)),
                                        qsizetype(image.width()) * 3));
        return QStringLiteral("%1x%2 %3").arg(image.width()).arg(image.height()).arg(QString::fromLatin1(hash.result().toHex()));
    } catch (const std::exception& failure) {
        return QStringLiteral("failed: ") + velmoran::bench::one_line(QString::fromUtf8(failure.what()));
    }
}

void draw_file(const QString& path, QFile& out)
{
    try {
        const PdfDocument document = PdfDocument::open(path);
        for (int page = 0; page < document.page_count(); ++page)
            for (const double scale : {1.0, 2.0}) {
                if (scale > 1.0 && document.page_count() > MOST_PAGES_AT_TWICE)
                    continue;
                const double started = thread_cpu_ms();
                const QString outcome = drawing(document, page, scale);
                out.write(QStringLiteral("%1\t%2\t%3\t%4\t%5\n")
                              .arg(path)
                              .arg(page + 1)
                              .arg(scale)
                              .arg(outcome)
                              .arg(thread_cpu_ms() - started, 0, 'f', 1)
                              .toUtf8());
            }
    } catch (const std::exception& failure) {
        out.write(QStringLiteral("%1\t-\t-\tfailed: %2\t0\n")
                      .arg(path, velmoran::bench::one_line(QString::fromUtf8(failure.what())))
                      .toUtf8());
    }
    out.flush();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    velmoran::pdf::set_page_time_budget(std::chrono::seconds(120));
    if (argc == 6 && std::strcmp(argv[1], "page") == 0) {
        const PdfDocument document = PdfDocument::open(QString::fromLocal8Bit(argv[2]));
        const QImage image = document.page(QByteArray(argv[3]).toInt() - 1).render(QByteArray(argv[4]).toDouble());
        return image.save(QString::fromLocal8Bit(argv[5])) ? 0 : 1;
    }
    std::optional<velmoran::bench::CorpusRun> run = velmoran::bench::corpus_run(argc, argv, "bench_page_drawings");
    if (!run)
        return 2;
    for (const QString& path : run->paths)
        draw_file(path, *run->output);
    return 0;
}
