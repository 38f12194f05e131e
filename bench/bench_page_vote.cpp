// The document-wide vote on printed page numbers over a long PDF.
//
//   bench_page_vote [pages] [rounds]
//   bench_page_vote --pdf FILE [page] [rounds]
//
// With --pdf the copies are made from `page` (1-based, 2 by default) of a real PDF instead of the
// written one, and the time of opening the file alone is reported beside them, since every copy
// opens a document of its own.
//
// Writes a PDF without page labels of `pages` pages (300 by default) with a paragraph of body
// text, a running head with a year and a volume line, and a footer number on every page but the
// last ten; then, `rounds` (5) times over, times a copy from the last page as the clipboard
// assistant makes it (take the document, make the resolver, resolve), first with an empty vote
// memory and then five times again. The last page lies outside the range of the profile the first
// copy saves, so every copy votes. Reports the median and best of the first and of the repeated
// copies. Then it opens the document as the viewer does, which starts the vote on a worker, and
// times the first copy made at once and the first copy made a second later. Last, it times the
// first copy with the pages read by one thread and compares every page's answer of the one-thread
// reading with the shared one (written PDFs only: a real one may be thousands of pages long). The
// database lives in a temporary storage root.

#include "../tests/fixtures/core/page_number_pdfs.h"

#include "core/page_detector.h"
#include "database/db_manager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace velmoran;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool real_pdf = argc > 2 && std::strcmp(argv[1], "--pdf") == 0;
    const int first_number = real_pdf ? 3 : 1;
    int page_count = !real_pdf && argc > 1 ? std::max(1, atoi(argv[1])) : 300;
    const int real_page = real_pdf && argc > 3 ? std::max(1, atoi(argv[3])) : 2;
    const int rounds = argc > first_number + 1 ? std::max(1, atoi(argv[first_number + 1])) : 5;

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

    const auto milliseconds = [](const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; };
    QString path;
    int copied_page = page_count - 1;
    if (real_pdf) {
        path = QString::fromLocal8Bit(argv[2]);
        std::vector<double> opening;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            page_count = pdf::PdfDocument::open(path).page_count();
            opening.push_back(milliseconds(timer));
        }
        std::sort(opening.begin(), opening.end());
        copied_page = std::min(real_page, page_count) - 1;
        std::printf("%s: %d pages, opened in median %.1f ms, best %.1f ms\n", argv[2], page_count,
                    opening[opening.size() / 2], opening.front());
    }

    std::vector<test::FixturePage> pages;
    for (int i = 0; i < (real_pdf ? 0 : page_count); ++i) {
        test::FixturePage page;
        page.texts = test::body_text(8, 200.0);
        const std::vector<test::FixtureText> more = test::body_text(8, 400.0);
        page.texts.insert(page.texts.end(), more.begin(), more.end());
        page.texts.push_back({72.0, 50.0, QStringLiteral("Letters of the Northern Ports 2019"), 9.0});
        page.texts.push_back({72.0, 66.0, QStringLiteral("Vol. 4, No. 2, pp. 101-400"), 9.0});
        if (i < page_count - 10)
            page.texts.push_back({290.0, 810.0, QString::number(101 + i), 10.0});
        pages.push_back(std::move(page));
    }
    if (!real_pdf) {
        QElapsedTimer build_timer;
        build_timer.start();
        path = test::make_pdf(files.path(), QStringLiteral("bench.pdf"), pages);
        if (path.isEmpty()) {
            std::fprintf(stderr, "mutool create failed\n");
            return 1;
        }
        std::printf("fixture: %d pages written in %lld ms\n", page_count, static_cast<long long>(build_timer.elapsed()));
    }

    const auto copy = [&]() {
        const DetectionDocument document(path);
        PageNumberResolver resolver(document.get(), source_id);
        return resolver.resolve(copied_page);
    };
    // Neither the process's memory nor the stored profile answers the next copy.
    const auto forget_the_vote = [&]() {
        page_detector::_forget_remembered_votes();
        page_detector::_forget_given_back_documents();
        connection->execute(QStringLiteral("DELETE FROM pdf_page_number_profiles"));
        connection->commit();
    };
    std::vector<double> first;
    std::vector<double> repeated;
    PageNumberResolution result;
    for (int round = 0; round < rounds; ++round) {
        forget_the_vote();
        QElapsedTimer timer;
        timer.start();
        result = copy();
        first.push_back(milliseconds(timer));
        for (int again = 0; again < 5; ++again) {
            timer.restart();
            result = copy();
            repeated.push_back(milliseconds(timer));
        }
    }
    std::sort(first.begin(), first.end());
    std::sort(repeated.begin(), repeated.end());
    std::printf("first copy from page %d of %d: median %.1f ms, best %.1f ms (%d rounds; goal < 300 ms)\n",
                copied_page + 1, page_count, first[first.size() / 2], first.front(), rounds);
    std::printf("repeated copy: median %.1f ms, best %.1f ms (%d copies; goal < 20 ms)\n",
                repeated[repeated.size() / 2], repeated.front(), static_cast<int>(repeated.size()));
    std::vector<double> opened_at_once;
    std::vector<double> opened_a_second_ago;
    PageNumberResolution after_opening;
    for (int round = 0; round < rounds; ++round) {
        for (const bool wait : {false, true}) {
            forget_the_vote();
            // As the viewer reads the vote ahead for the page it shows.
            QThreadPool::globalInstance()->start([&path, source_id, copied_page] {
                const DetectionDocument document(path);
                PageNumberResolver(document.get(), source_id).prepare_document_vote(copied_page);
            });
            if (wait)
                QThread::sleep(1);
            QElapsedTimer timer;
            timer.start();
            after_opening = copy();
            (wait ? opened_a_second_ago : opened_at_once).push_back(milliseconds(timer));
            QThreadPool::globalInstance()->waitForDone();
        }
    }
    std::sort(opened_at_once.begin(), opened_at_once.end());
    std::sort(opened_a_second_ago.begin(), opened_a_second_ago.end());
    std::printf("first copy at once after opening: median %.1f ms, best %.1f ms (goal < 300 ms)\n",
                opened_at_once[opened_at_once.size() / 2], opened_at_once.front());
    std::printf("first copy 1 s after opening: median %.1f ms, best %.1f ms (goal < 50 ms)\n",
                opened_a_second_ago[opened_a_second_ago.size() / 2], opened_a_second_ago.front());
    // A real PDF's first copy stores its page, so later copies answer from the stored profile:
    // only the printed page can be compared there.
    if (real_pdf ? after_opening.page_number != result.page_number : !(after_opening == result))
        std::printf("ANSWER AFTER OPENING DIFFERS\n");

    if (real_pdf) {
        std::printf("answer for page %d: %s at %.3f (%s, offset %d, %d pages)\n", copied_page + 1,
                    result.page_number ? qPrintable(QString::number(*result.page_number)) : "none", result.confidence,
                    qPrintable(to_string(result.provenance)), result.offset.value_or(0), result.observed_pages);
        DatabaseManager::close();
        return 0;
    }

    // The same vote read by one thread, page after page, as it was read before several threads
    // shared the reading: its time for reference, and every page's answer compared.
    const auto every_answer = [&]() {
        page_detector::_forget_remembered_votes();
        PageNumberResolver resolver(pdf::PdfDocument::open(path), source_id);
        std::vector<PageNumberResolution> answers;
        for (int page = 0; page < page_count; ++page)
            answers.push_back(resolver._resolve_sequence(page));
        return answers;
    };
    std::vector<double> one_thread;
    page_detector::_set_vote_reading_helpers(0);
    for (int round = 0; round < rounds; ++round) {
        forget_the_vote();
        QElapsedTimer timer;
        timer.start();
        copy();
        one_thread.push_back(milliseconds(timer));
    }
    const std::vector<PageNumberResolution> one_by_one = every_answer();
    page_detector::_set_vote_reading_helpers(std::nullopt);
    const std::vector<PageNumberResolution> shared = every_answer();
    int differing = 0;
    for (int page = 0; page < page_count; ++page)
        differing += one_by_one[page] == shared[page] ? 0 : 1;
    std::sort(one_thread.begin(), one_thread.end());
    std::printf("first copy with the pages read by one thread: median %.1f ms, best %.1f ms\n",
                one_thread[one_thread.size() / 2], one_thread.front());
    std::printf("answers for all %d pages, one thread against shared reading: %d differ%s\n", page_count, differing,
                differing ? " (ANSWERS DIFFER)" : "");
    std::printf("answer for page %d: %s at %.3f (%s, offset %d, %d pages)\n", copied_page,
                result.page_number ? qPrintable(QString::number(*result.page_number)) : "none", result.confidence,
                qPrintable(to_string(result.provenance)), result.offset.value_or(0), result.observed_pages);
    DatabaseManager::close();
    return 0;
}
