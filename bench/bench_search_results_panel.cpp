// The longest stalls of the workspace's exact-search panel while results arrive, on real page
// texts. Run it on a real X server for real painting (QT_QPA_PLATFORM=xcb under Xvfb with a
// window manager), or on the offscreen platform for the layout work alone.
//
//   bench_search_results_panel [--runs N] [--query TEXT] [--size WxH] [--pdfs N] [--shots FOLDER]
//
// Not timed: a temporary storage root with one project whose sources are real PDFs of Debian's
// documentation packages (the first N (40) PDFs under /usr/share/doc/texlive-doc, sorted by path;
// package texlive-latex-recommended-doc and its neighbours), each indexed, and the exact search
// of the query ("the") run in this process, as the search thread runs it.
// Timed, for each run, on a shown window of the given size (1920x1080) with the program's style
// sheet: the results handed to the page as the search thread hands them over, until the first
// batch is built and the list has settled; the next batch; the window resized while a batch
// fills; and a new query's ("and") results arriving while the previous batch still fills. A zero-interval
// timer fires once per pass of the event loop: each line gives the widest gap between two of its
// firings, the most CPU time the GUI thread spent in one turn (the steadier figure on a busy
// machine) and the number of gaps over 50 ms.

#include "event_loop_stalls.h"
#include "fixtures/workspace_fixture.h"

#include "core/i18n.h"
#include "core/search_engine.h"
#include "database/db_manager.h"
#include "ui/pages/project_view.h"
#include "ui/pages/project_view_workers.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace velmoran;

namespace {

// The page's work until `done` holds and the list has settled for 400 ms more.
bench::StallFigures measure(const std::function<void()>& action, const std::function<bool()>& done)
{
    return bench::measure_stalls(action, done, 60000, 400);
}

void print(const char* action, const bench::StallFigures& figures)
{
    std::printf("%s: longest gap %.0f ms (CPU %.0f ms), %d gaps over 50 ms, %d turns\n", action, figures.longest_ms,
                figures.longest_cpu_ms, figures.over_50_ms, figures.passes);
    std::fflush(stdout);
}

QStringList real_pdfs(int count)
{
    QStringList found;
    QDirIterator it(QStringLiteral("/usr/share/doc/texlive-doc"), {QStringLiteral("*.pdf")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    found.sort();
    return found.mid(0, count);
}

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    int pdf_count = 40;
    QString query = QStringLiteral("the");
    QSize size(1920, 1080);
    QString shots;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--pdfs" && i + 1 < argc)
            pdf_count = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--query" && i + 1 < argc)
            query = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--shots" && i + 1 < argc)
            shots = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--size" && i + 1 < argc) {
            const QList<QByteArray> parts = QByteArray(argv[++i]).split('x');
            size = QSize(parts.value(0).toInt(), parts.value(1).toInt());
        }
    }
    QTemporaryDir root;
    qputenv("VELMORAN_HOME", root.path().toLocal8Bit());
    QApplication app(argc, argv);
    DatabaseManager::initialize_schema();
    I18n::instance().load(QStringLiteral("en"));
    ThemeManager::apply_theme(app);

    const QStringList pdfs = real_pdfs(pdf_count);
    if (pdfs.isEmpty()) {
        std::fprintf(stderr, "no PDFs under /usr/share/doc/texlive-doc (apt-get install texlive-latex-recommended-doc)\n");
        return 2;
    }
    const test::WorkspaceFixture workspace = test::make_workspace_project(
        {.name = QStringLiteral("Manuals"), .sources = int(pdfs.size()), .unindexed_share = 1.0});
    {
        const auto db = DatabaseManager::connect();
        for (qsizetype k = 0; k < pdfs.size(); ++k)
            db->execute(QStringLiteral("UPDATE sources SET file_path = ?, file_hash = NULL WHERE id = ?"),
                        {pdfs[k], workspace.source_ids.at(k)});
        db->commit();
    }
    for (qsizetype k = 0; k < pdfs.size(); ++k) {
        try {
            SearchEngine::index_source(workspace.source_ids.at(k), workspace.link_ids.at(k));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cannot index %s: %s\n", qPrintable(pdfs[k]), e.what());
        }
    }
    const auto search = [&](const QString& text) {
        return ExactSearchResultList::grouped(SearchEngine::search_exact_hits(text, workspace.project_id, std::nullopt, {}, {}));
    };
    const ExactSearchResultList results = search(query);
    // Another frequent word: a new query whose answer comes while the first still fills.
    const QString second_query = QStringLiteral("and");
    const ExactSearchResultList second = search(second_query);
    qint64 excerpt_chars = 0;
    for (size_t k = 0; k < std::min<size_t>(results.size(), 50); ++k)
        excerpt_chars += results.at(k).chunk_text.size();
    std::printf("%d PDFs, query '%s': %zu results (first 50 excerpts average %lld characters), '%s': %zu\n",
                int(pdfs.size()), qPrintable(query), results.size(),
                results.size() ? excerpt_chars / qint64(std::min<size_t>(results.size(), 50)) : 0LL,
                qPrintable(second_query), second.size());
    if (results.size() < 100) {
        std::fprintf(stderr, "too few results to measure\n");
        return 1;
    }

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new ProjectView(&window);
    layout->addWidget(view);
    window.resize(size);
    window.show();
    view->set_project(*ProjectManager::get_project(workspace.project_id));
    QElapsedTimer loading;
    loading.start();
    while (view->sources_loading() && loading.elapsed() < 120000)
        settle(20);
    settle(ProjectView::_DEFERRED_INDEX_DELAY_MS + 500);
    view->_deferred_index_timer->stop();

    const auto batch_built = [view] {
        return view->_search_results_batch_end > 0 && view->_search_results_rendered_count == view->_search_results_batch_end;
    };
    // The page's own answer handler, as the search thread's signal reaches it.
    const auto deliver = [view, &workspace](const QString& text, const ExactSearchResultList& list) {
        view->search_input->blockSignals(true);
        view->search_input->setText(text);
        view->search_input->blockSignals(false);
        const int request = ++view->_search_request_id;
        view->_search_request_projects.insert(request, workspace.project_id);
        view->_handle_search_results(request, text, list);
    };
    for (int r = 0; r < runs; ++r) {
        std::printf("run %d\n", r + 1);
        view->_reset_search_ui();
        window.resize(size);
        settle(300);
        print("results arriving", measure([&] { deliver(query, results); }, batch_built));
        if (r == 0 && !shots.isEmpty()) {
            window.grab().save(QDir(shots).filePath(QStringLiteral("search_results_%1x%2.png").arg(size.width()).arg(size.height())));
        }
        print("next batch", measure([&] { view->search_results_load_more_button->click(); }, batch_built));
        view->_reset_search_ui();
        settle(300);
        print("resize while filling", measure(
                                          [&] {
                                              deliver(query, results);
                                              QTimer::singleShot(30, &window, [&] {
                                                  window.resize(size.width() * 3 / 4, size.height() * 3 / 4);
                                              });
                                          },
                                          [&] { return batch_built() && view->_search_results_rendered_count > 0; }));
        window.resize(size);
        view->_reset_search_ui();
        settle(300);
        print("new query while filling", measure(
                                             [&] {
                                                 deliver(query, results);
                                                 QTimer::singleShot(30, view, [&] { deliver(second_query, second); });
                                             },
                                             [&] { return view->_last_search_query == second_query && batch_built(); }));
    }
    view->shutdown_workers();
    return 0;
}
