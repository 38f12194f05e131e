// The document-wide vote on printed page numbers over a long PDF.
//
//   bench_page_vote [pages] [rounds]
//
// Writes a PDF of `pages` pages (300 by default) with a paragraph of body text, a running head
// with a year and a volume line, and a footer number on every page; then times `rounds` (5)
// votes for the middle page, each a fresh pass over every page on a freshly opened document, and
// reports the best and median wall time. The database lives in a temporary storage root.

#include "../tests/fixtures/core/page_number_pdfs.h"

#include "core/page_detector.h"
#include "database/db_manager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int page_count = argc > 1 ? std::max(1, atoi(argv[1])) : 300;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    QTemporaryDir storage;
    QTemporaryDir files;
    qputenv("VELMORAN_HOME", storage.path().toLocal8Bit());
    DatabaseManager::initialize_schema();
    auto connection = DatabaseManager::connect();
    connection->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, pages) "
                                       "VALUES ('/bench.pdf', 'book', 'Bench', ?)"),
                        {QStringLiteral("101-%1").arg(100 + page_count)});
    const qint64 source_id = connection->execute(QStringLiteral("SELECT last_insert_rowid()")).fetchone()->value(0).toLongLong();
    connection->commit();

    std::vector<test::FixturePage> pages;
    for (int i = 0; i < page_count; ++i) {
        test::FixturePage page;
        page.texts = test::body_text(8, 200.0);
        const std::vector<test::FixtureText> more = test::body_text(8, 400.0);
        page.texts.insert(page.texts.end(), more.begin(), more.end());
        page.texts.push_back({72.0, 50.0, QStringLiteral("Letters of the Northern Ports 2019"), 9.0});
        page.texts.push_back({72.0, 66.0, QStringLiteral("Vol. 4, No. 2, pp. 101-400"), 9.0});
        page.texts.push_back({290.0, 810.0, QString::number(101 + i), 10.0});
        pages.push_back(std::move(page));
    }
    QElapsedTimer build_timer;
    build_timer.start();
    const QString path = test::make_pdf(files.path(), QStringLiteral("bench.pdf"), pages);
    if (path.isEmpty()) {
        std::fprintf(stderr, "mutool create failed\n");
        return 1;
    }
    std::printf("fixture: %d pages written in %lld ms\n", page_count, static_cast<long long>(build_timer.elapsed()));

    std::vector<double> times;
    PageNumberResolution result;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        PageNumberResolver resolver(pdf::PdfDocument::open(path), source_id);
        result = resolver._resolve_sequence(page_count / 2);
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf("vote over %d pages: best %.1f ms, median %.1f ms (%d rounds; open, file identity and one pass)\n",
                page_count, times.front(), times[times.size() / 2], rounds);
    std::printf("answer for page %d: %s at %.3f (%s, offset %d, %d pages)\n", page_count / 2,
                result.page_number ? qPrintable(QString::number(*result.page_number)) : "none", result.confidence,
                qPrintable(to_string(result.provenance)), result.offset.value_or(0), result.observed_pages);
    DatabaseManager::close();
    return 0;
}
