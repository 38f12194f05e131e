// Time of one keystroke in the citation history's search field: the filter over the loaded rows
// and the rebuild of every card it keeps, until the panel has laid them out.
//
//   bench_citation_history [rounds]
//
// Stores 500 citations of one APA 7 project (25 sources, passages of about 40 words), shows the
// panel at 420 x 900 on the offscreen platform, times one reload (every card built), then
// `rounds` (30) keystrokes of three kinds: the next letter of a term every row holds (500 rows
// before and after), the next letter of a term 20 rows hold, and a term every row holds typed
// over one that matched nothing (500 cards shown again). Each sample ends after the event loop
// has run once, so hiding, showing and laying out the cards count. Reports the median, the 95th
// percentile and the slowest keystroke.
//
// Then, on a project of real size from the workspace fixture (3,000 sources, 20,000 stored
// citations, Chicago author-date so that a copy may change year suffixes), it drives the whole
// workspace with the history tab shown and reports for each action the longest time the GUI
// thread went without returning to its event loop and the action's total time: opening the
// project until the cards and the history show, and storing copies into it (one of a source
// cited before, one of a source not cited yet) through the clipboard assistant, its page prompt
// answered at once, until the history shows the new citation.

#include "ui/clipboard_assistant.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "database/db_manager.h"
#include "event_loop_stalls.h"
#include "workspace_bench.h"
#include "fixtures/workspace_fixture.h"
#include "ui/components/citation_card.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/page_number_dialog.h"
#include "ui/components/search_field.h"
#include "ui/pages/project_view.h"
#include "ui/theme.h"

#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

struct Timing {
    double median_ms = 0.0;
    double p95_ms = 0.0;
    double max_ms = 0.0;
    int cards = 0;
};

qint64 make_project()
{
    DatabaseManager::initialize_schema();
    const auto db = DatabaseManager::connect();
    const qint64 project = db->execute(QStringLiteral("INSERT INTO projects (name, citation_format, project_language) "
                                                      "VALUES ('Bench', 'APA7', 'en')"))
                               .lastrowid();
    QList<qint64> links;
    for (int s = 0; s < 25; ++s) {
        const qint64 source = db->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title, authors, year) "
                                                         "VALUES (?, 'book', ?, '[]', 2020)"),
                                          {QStringLiteral("/library/s%1.pdf").arg(s),
                                           QStringLiteral("Économie des ports du Nord, volume %1").arg(s)})
                                  .lastrowid();
        links << db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                             {project, source})
                     .lastrowid();
    }
    QList<QVariantList> rows;
    for (int i = 0; i < 500; ++i) {
        QString passage = QStringLiteral("Passage %1: the harbour ledgers record a steady growth of trade along the "
                                         "northern coast, with tolls, quay fees and warehouse rents rising each year "
                                         "while the merchants' guild kept its own accounts of every cargo.")
                              .arg(i);
        if (i % 25 == 0)
            passage += QStringLiteral(" Rare marker.");
        rows << QVariantList{links[i % links.size()], passage, QStringLiteral("(Author, 2020, p. %1)").arg(i), i + 1};
    }
    db->executemany(QStringLiteral("INSERT INTO citations (project_source_id, copied_text, apa7_inline, page_number) "
                                   "VALUES (?, ?, ?, ?)"),
                    rows);
    db->commit();
    return project;
}

Timing time_keystrokes(CitationHistoryPanel& panel, const QString& before, const QString& term, int rounds)
{
    std::vector<double> samples;
    Timing timing;
    for (int round = 0; round < rounds; ++round) {
        panel.search_field->setText(before);
        QCoreApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        panel.search_field->setText(term);
        QCoreApplication::processEvents();
        samples.push_back(timer.nsecsElapsed() / 1e6);
        timing.cards = static_cast<int>(panel.cards().size());
    }
    std::sort(samples.begin(), samples.end());
    timing.median_ms = samples[samples.size() / 2];
    timing.p95_ms = samples[samples.size() * 95 / 100];
    timing.max_ms = samples.back();
    return timing;
}

void real_project_actions()
{
    using namespace velmoran::test;
    WorkspaceFixtureOptions options;
    options.name = QStringLiteral("Large");
    options.style = QStringLiteral("CHICAGO18AD");
    options.sources = 3000;
    options.unindexed_share = 0.0;
    options.citations = 20000;
    const WorkspaceFixture large = make_workspace_project(options);

    bench::ProjectViewWindow shown(QSize(1920, 1040));
    ProjectView* view = shown.view;
    shown.window.show();
    view->side_panel_tabs->setCurrentWidget(view->citation_history_panel);
    QCoreApplication::processEvents();
    CitationHistoryPanel* history = view->citation_history_panel;

    const auto settled = [&](std::optional<qint64> newest) {
        // Cards are built only near the view: the lists are settled when their slices are done.
        const QList<CitationCard*> cards = history->cards();
        // The workspace lists the newest 1,000 sources of a project.
        return !view->sources_loading() && !view->_all_sources.empty()
               && view->_card_order.size() == view->_all_sources.size() && !view->_card_build_timer->isActive()
               && history->_citations.size() == MAX_CITATION_HISTORY_ROWS && !history->card_slices_pending()
               && !cards.isEmpty() && (!newest || cards.first()->citation_id == *newest)
               && view->_indexing_project_sources.isEmpty() && !view->_deferred_index_timer->isActive();
    };
    bench::print_stalls("open the 3,000-source project with 20,000 citations, history shown",
                        bench::measure_stalls([&] { view->set_project(ProjectManager::get_project(large.project_id)); },
                                              [&] { return settled(std::nullopt); }, 90000));

    // Copies go the application's way: the assistant detects the page, asks (answered at once
    // here), stores on its worker and announces the citation to the page, as the main window
    // wires it.
    auto* assistant = new ClipboardAssistant(&shown.window);
    qint64 stored_id = -1;
    QObject::connect(assistant, &ClipboardAssistant::citation_added, view, &ProjectView::handle_citation_added);
    QObject::connect(assistant, &ClipboardAssistant::citation_added, &shown.window,
                     [&stored_id](qint64, qint64, qint64 citation_id) { stored_id = citation_id; });
    const auto copy = [&](const char* name, int source_index) {
        stored_id = -1;
        bench::print_stalls(name, bench::measure_stalls(
                                      [&] {
                                          assistant->on_copy_event(QStringLiteral("A new passage about the quay."), 0,
                                                                   large.source_ids[source_index], large.project_id);
                                      },
                                      [&] {
                                          if (PageNumberDialog* dialog = assistant->page_number_dialog()) {
                                              dialog->input()->setText(QStringLiteral("12"));
                                              dialog->accept();
                                          }
                                          return stored_id > 0 && settled(stored_id);
                                      },
                                      60000));
    };
    copy("copy into it, a source cited before", 0);
    // The last tenth of the fixture's sources is mostly not cited: 2999 is not.
    copy("copy into it, a source not cited before", 2999);
    view->shutdown_workers(10000);
}

} // namespace

int main(int argc, char** argv)
{
    bench::WorkspaceBenchApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;

    ProjectRecord project;
    project.id = make_project();
    project.citation_format = QStringLiteral("APA7");
    project.project_language = QStringLiteral("en");
    CitationHistoryPanel panel;
    panel.resize(420, 900);
    panel.show();
    panel.set_project(project);
    QCoreApplication::processEvents();

    // The first filter after a load builds every card it shows.
    QElapsedTimer first;
    first.start();
    panel.refresh_history();
    QCoreApplication::processEvents();
    const double first_ms = first.nsecsElapsed() / 1e6;

    const Timing all = time_keystrokes(panel, QStringLiteral("harbou"), QStringLiteral("harbour"), rounds);
    const Timing few = time_keystrokes(panel, QStringLiteral("rare marke"), QStringLiteral("rare marker"), rounds);
    const Timing from_none = time_keystrokes(panel, QStringLiteral("zzz-nothing"), QStringLiteral("harbour"), rounds);
    std::printf("reload building %d cards: %.1f ms\n", static_cast<int>(panel._citations.size()), first_ms);
    std::printf("keystroke keeping %d rows: median %.1f ms, p95 %.1f ms, max %.1f ms\n", all.cards, all.median_ms,
                all.p95_ms, all.max_ms);
    std::printf("keystroke keeping %d rows: median %.1f ms, p95 %.1f ms, max %.1f ms\n", few.cards, few.median_ms,
                few.p95_ms, few.max_ms);
    std::printf("keystroke from no rows to %d rows: median %.1f ms, p95 %.1f ms, max %.1f ms\n", from_none.cards,
                from_none.median_ms, from_none.p95_ms, from_none.max_ms);
    panel.hide();
    real_project_actions();
    DatabaseManager::close();
    return 0;
}
