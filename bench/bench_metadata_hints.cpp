// Times the metadata hints of a short and of a long article. The scan reads at most 36 pages, so
// both should take about the same time; the goal is under 150 ms each.
//
//   bench_metadata_hints [rounds]
//   bench_metadata_hints --fields FILE.pdf...   (one tab-separated line per file: the guessed
//                                                title, first author, year, container and type, to
//                                                compare with what the papers really say)

#include "../tests/fixtures/core/hint_pdfs.h"

#include "core/metadata_hints.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

// An article page: a dense paragraph, a running head and a printed page number.
std::vector<test::HintPage> article(int page_count)
{
    std::vector<test::HintPage> pages;
    for (int i = 0; i < page_count; ++i) {
        test::HintPage page;
        if (i == 0) {
            page.lines = {{QStringLiteral("Groundwater recharge under a changing climate"), 18},
                          {QStringLiteral("Jane Doe, John Smith and Ayse Kaya")},
                          {QStringLiteral("Journal of Hydrology Letters, Vol. 12, No. 3")},
                          {QStringLiteral("https://doi.org/10.1234/jhl.2021.0042")},
                          {QStringLiteral("Abstract")}};
        }
        for (int line = 0; line < 40; ++line)
            page.lines.push_back({QStringLiteral("The recharge of shallow aquifers depends on rain, soil and the "
                                                 "plants above them, in line %1 of page %2.").arg(line).arg(i + 1), 9});
        page.footer = QString::number(101 + i);
        pages.push_back(std::move(page));
    }
    return pages;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--fields") == 0) {
        for (int i = 2; i < argc; ++i) {
            const json::Json hints = extract_manual_metadata_hints(QString::fromLocal8Bit(argv[i]));
            const auto text = [&](const char* key) {
                return hints.contains(key) && hints[key].is_string() ? hints[key].get<std::string>() : std::string();
            };
            std::string author;
            if (hints.contains("authors") && hints["authors"].is_array() && !hints["authors"].empty()) {
                const json::Json& first = hints["authors"][0];
                author = first.value("last", std::string()) + ", " + first.value("first", std::string());
            }
            const std::string year = hints.contains("year") ? hints["year"].dump() : std::string();
            std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", QFileInfo(QString::fromLocal8Bit(argv[i])).fileName().toUtf8().constData(),
                        text("title").c_str(), author.c_str(), year.c_str(), text("journal").c_str(),
                        text("source_type").c_str());
        }
        return 0;
    }
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    QTemporaryDir files;
    for (const int page_count : {10, 1000}) {
        const QString path =
            test::make_hint_pdf(files.path(), QStringLiteral("article_%1.pdf").arg(page_count), article(page_count));
        if (path.isEmpty()) {
            std::fprintf(stderr, "mutool create failed\n");
            return 1;
        }
        std::vector<double> times;
        json::Json hints;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            hints = extract_manual_metadata_hints(path);
            times.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        std::sort(times.begin(), times.end());
        std::printf("%4d pages: median %.1f ms, best %.1f ms, worst %.1f ms (%d rounds; goal < 150 ms)\n", page_count,
                    times[times.size() / 2], times.front(), times.back(), rounds);
        std::printf("           %s\n", hints.dump().c_str());
    }
    return 0;
}
