// Loading every page of one file, as the readers of whole documents do it: one process, one
// handle, the pages in order.
//
//   bench_page_loading FILE [text|load|draw]
//
//   text (the default)  each page loaded and its text read, as exact-search indexing reads it
//   load                each page loaded only (what is looked at before anything draws it)
//   draw                each page loaded and drawn at 100 %
//
// Prints the pages, the characters read (text) or pixels drawn (draw), and the thread's processor
// time from the open to the last page. Time it as a whole process from outside, pairing two builds
// run in turn (e.g. /usr/bin/time -v, A B A B ...): start-up is the same for both.
//
// Files that show what loading costs: a long manual (texlive's memoir/memman.pdf, 615 pages) and
// 5,000 pages of vector plots without a single inline picture, each page with content of its own,
// made from the two plot pages of zoo's article (r-cran-zoo):
//
//   f=/usr/lib/R/site-library/zoo/doc/zoo.pdf
//   mutool merge -o plots5000.pdf $(for i in $(seq 2500); do echo "$f 10,23"; done)

#include "pdf/pdf_document.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <cstring>
#include <ctime>

using velmoran::pdf::PdfDocument;

namespace {

double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [text|load|draw]\n", argv[0]);
        return 2;
    }
    const char* mode = argc == 3 ? argv[2] : "text";
    if (std::strcmp(mode, "text") != 0 && std::strcmp(mode, "load") != 0 && std::strcmp(mode, "draw") != 0) {
        std::fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    const double start = thread_cpu_ms();
    long long amount = 0;
    int failed = 0;
    const PdfDocument document = PdfDocument::open(QString::fromLocal8Bit(argv[1]));
    const int pages = document.page_count();
    for (int i = 0; i < pages; ++i) {
        if (std::strcmp(mode, "text") == 0) {
            const auto result = document.page_text(i);
            amount += result.text.size();
            failed += result.read ? 0 : 1;
            continue;
        }
        try {
            const auto page = document.page(i);
            if (std::strcmp(mode, "draw") == 0)
                amount += page.render(1.0).sizeInBytes();
        } catch (const std::exception&) {
            ++failed;
        }
    }
    std::printf("%s: %d pages (%d not read in full), %lld %s, %.1f ms of processor time\n", mode, pages, failed,
                amount, std::strcmp(mode, "draw") == 0 ? "bytes of pixels" : "characters",
                thread_cpu_ms() - start);
    return 0;
}
