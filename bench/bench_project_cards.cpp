// Time of one rebuild of the workspace's card list, as a filter keystroke does it: every card
// replaced by a new one, laid out and painted.
//
//   bench_project_cards [rounds] [capture directory]
//
// Builds 1,000 varied project sources in memory (long titles, two to four authors, up to five
// tags, every badge and some OCR buttons), shows the workspace in a 1600 px window (desktop
// cards) and in a 760 px window with the side panel shown (compact cards) on the offscreen
// platform, and times `rounds` (10) rebuilds at each width. Each sample ends after the event loop
// has run (old cards deleted, new ones shown and laid out) and the window has painted once.
// Beside the whole rebuild it times, for 1,000 cards alone, their construction, the style
// polish and a layout at the card width, to show where the time goes.
//
// Then it drives the workspace through the actions of a real project on the real database (the
// workspace fixture: 1,000 sources, a quarter of them without a search index, and a second
// project of 300) and reports for each the longest time the GUI thread went without returning
// to its event loop and the action's total time: opening the project until its index jobs have
// ended, each keystroke of a word typed into the search field until the cards and the search
// results show it, and switching to the other project and back. Given a directory, it saves
// the workspace with its citation history at 1920 x 1080 and at 1366 x 768 there.

#include "core/i18n.h"
#include "database/db_manager.h"
#include "event_loop_stalls.h"
#include "workspace_bench.h"
#include "fixtures/workspace_fixture.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/source_card.h"
#include "ui/pages/project_view.h"
#include "ui/theme.h"
#include "util/text.h"

#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>

#include "core/project_manager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace velmoran;

namespace {

constexpr int CARD_COUNT = 1000;

std::vector<SourceCardRecord> varied_sources()
{
    const QStringList words{QStringLiteral("harbour"), QStringLiteral("ledgers"), QStringLiteral("northern"),
                            QStringLiteral("trade"), QStringLiteral("tolls"), QStringLiteral("quay"),
                            QStringLiteral("merchants"), QStringLiteral("guild"), QStringLiteral("tides"),
                            QStringLiteral("warehouse")};
    const QStringList tags{QStringLiteral("history"), QStringLiteral("trade"), QStringLiteral("ports"),
                           QStringLiteral("primary source"), QStringLiteral("to read")};
    std::vector<SourceCardRecord> sources;
    sources.reserve(CARD_COUNT);
    for (int i = 0; i < CARD_COUNT; ++i) {
        SourceCardRecord record;
        ProjectSourceRecord& row = record.source;
        row.project_source_id = i + 1;
        row.source.id = i + 1;
        row.source.file_path = QStringLiteral("/library/source_%1.pdf").arg(i);
        QStringList title;
        for (int w = 0; w < 6 + i % 12; ++w)
            title << words[(i + w * 3) % words.size()];
        row.source.title = i % 7 == 0 ? title.join(QLatin1Char(' ')).toUpper() : title.join(QLatin1Char(' '));
        QStringList authors;
        for (int a = 0; a < 2 + i % 3; ++a)
            authors << QStringLiteral(R"({"last": "Author%1", "first": "Ana Maria"})").arg(a);
        row.source.authors = QLatin1Char('[') + authors.join(QStringLiteral(", ")) + QLatin1Char(']');
        if (i % 9 != 0)
            row.source.year = 1990 + i % 30;
        const char* statuses[] = {"unread", "reading", "done"};
        row.reading_status = QString::fromLatin1(statuses[i % 3]);
        QStringList stored_tags;
        for (int t = 0; t < i % 6; ++t)
            stored_tags << QLatin1Char('"') + tags[t] + QLatin1Char('"');
        row.tags = QLatin1Char('[') + stored_tags.join(QStringLiteral(", ")) + QLatin1Char(']');
        row.source.ocr_required = i % 5 == 0 ? 1 : 0;
        row.source.unreadable = i % 23 == 0 ? 1 : 0;
        row.metadata_pending = i % 11 == 0 ? 1 : 0;
        row.project_usage_count = 1 + i % 3;
        record.indexing = i % 13 == 0;
        record.index_blocked = i % 17 == 0;
        record.searchable = i % 2 == 0;
        if (i % 10 == 5)
            record.ocr_enabled = false;
        sources.push_back(std::move(record));
    }
    return sources;
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double elapsed_ms(const QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

struct Breakdown {
    double construct_ms = 0;
    double polish_ms = 0;
    double layout_ms = 0;
};

// The parts of a rebuild for 1,000 cards outside the page: construction, style polish, layout.
Breakdown parts(const std::vector<SourceCardRecord>& sources, const ProjectRecord& project, int width)
{
    Breakdown breakdown;
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    QElapsedTimer timer;
    timer.start();
    QList<SourceCard*> cards;
    for (const SourceCardRecord& record : sources)
        cards << new SourceCard(record, {}, &project, &host);
    breakdown.construct_ms = elapsed_ms(timer);
    timer.restart();
    for (SourceCard* card : cards) {
        card->ensurePolished();
        for (QWidget* child : card->findChildren<QWidget*>())
            child->ensurePolished();
    }
    breakdown.polish_ms = elapsed_ms(timer);
    timer.restart();
    for (SourceCard* card : cards) {
        card->setFixedWidth(width);
        layout->addWidget(card);
        card->desktop_right_column_width_hint();
        card->layout()->activate();
    }
    breakdown.layout_ms = elapsed_ms(timer);
    return breakdown;
}

struct Round {
    double rebuild_ms = 0;
    double delete_ms = 0;
    double events_ms = 0;
    double paint_ms = 0;
};

Round rebuild_once(QWidget& window, ProjectView& view, const std::vector<SourceCardRecord>& sources)
{
    Round round;
    QElapsedTimer timer;
    timer.start();
    // What a filter keystroke does once it has its list: the empty state or the list, then
    // the rebuild.
    view._all_sources = sources;
    view._apply_filters();
    round.rebuild_ms = elapsed_ms(timer);
    timer.restart();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    round.delete_ms = elapsed_ms(timer);
    timer.restart();
    QCoreApplication::processEvents();
    round.events_ms = elapsed_ms(timer);
    timer.restart();
    window.repaint();
    round.paint_ms = elapsed_ms(timer);
    return round;
}

void report(const char* name, QWidget& window, ProjectView& view, const std::vector<SourceCardRecord>& sources,
            int rounds)
{
    std::vector<double> total;
    std::vector<double> rebuild;
    std::vector<double> deletes;
    std::vector<double> events;
    std::vector<double> paint;
    for (int i = 0; i < rounds; ++i) {
        const Round round = rebuild_once(window, view, sources);
        rebuild.push_back(round.rebuild_ms);
        deletes.push_back(round.delete_ms);
        events.push_back(round.events_ms);
        paint.push_back(round.paint_ms);
        total.push_back(round.rebuild_ms + round.delete_ms + round.events_ms + round.paint_ms);
    }
    const QList<SourceCard*> cards = view.cards();
    const bool compact = !cards.isEmpty() && cards.first()->layout_mode() == SourceCard::Layout::Compact;
    std::printf("%s (%lld cards, %s, %d px): median %.1f ms = rebuild call %.1f + deleting the old cards %.1f"
                " + other events (show, layout) %.1f + paint %.1f\n",
                name, static_cast<long long>(cards.size()), compact ? "compact" : "desktop",
                cards.isEmpty() ? 0 : cards.first()->width(), median(total), median(rebuild), median(deletes),
                median(events), median(paint));
}

std::size_t expected_cards(const ProjectView& view)
{
    const QString term = text::lower(text::strip(view.search_input->text()));
    return static_cast<std::size_t>(std::count_if(view._all_sources.begin(), view._all_sources.end(),
                                                  [&](const SourceCardRecord& record) {
                                                      return term.isEmpty() || ProjectView::_source_matches_search(record, term);
                                                  }));
}

// The list holds what was asked (cards are built only near the view, the rest as it scrolls)
// and the search results are in; with `indexing`, no index job is left.
bool workspace_settled(const ProjectView& view, bool indexing = false)
{
    const bool shown = !view.sources_loading() && view._card_order.size() == expected_cards(view)
                       && !view._card_build_timer->isActive() && !view._search_debounce_timer->isActive()
                       && !view._search_in_flight;
    return shown
           && (!indexing
               || (view._indexing_project_sources.isEmpty() && view._waiting_index_jobs.isEmpty()
                   && !view._deferred_index_timer->isActive()));
}

void real_project_actions(const QString& capture_dir)
{
    using namespace velmoran::test;
    DatabaseManager::initialize_schema();
    WorkspaceFixtureOptions big;
    big.name = QStringLiteral("Thousand");
    big.sources = 1000;
    big.unindexed_share = 0.25;
    big.citations = 600;
    const WorkspaceFixture thousand = make_workspace_project(big);
    WorkspaceFixtureOptions small;
    small.name = QStringLiteral("Three hundred");
    small.sources = 300;
    small.unindexed_share = 0.0;
    const WorkspaceFixture three_hundred = make_workspace_project(small);

    bench::ProjectViewWindow shown(QSize(1600, 1000));
    QWidget& window = shown.window;
    ProjectView* view = shown.view;
    window.show();
    QCoreApplication::processEvents();

    const auto record = [](qint64 id) { return ProjectManager::get_project(id); };
    bench::print_stalls("open a 1,000-source project, 250 without index, until indexed",
                        bench::measure_stalls([&] { view->set_project(record(thousand.project_id)); },
                                              [&] { return workspace_settled(*view, true); }, 90000));

    bench::StallFigures worst;
    double typing_total = 0.0;
    const QString word = QStringLiteral("ledger");
    for (qsizetype i = 1; i <= word.size(); ++i) {
        const bench::StallFigures one = bench::measure_stalls([&] { view->search_input->setText(word.left(i)); },
                                                              [&] { return workspace_settled(*view); }, 30000);
        worst.longest_ms = std::max(worst.longest_ms, one.longest_ms);
        worst.total_ms = std::max(worst.total_ms, one.total_ms);
        worst.finished = one.finished;
        typing_total += one.total_ms;
    }
    bench::print_stalls("keystroke in the search field at 1,000 sources (worst of 6)", worst);
    std::printf("typing the 6 letters: total %.0f ms\n", typing_total);
    bench::print_stalls("clear the search field at 1,000 sources",
                        bench::measure_stalls([&] { view->search_input->clear(); },
                                              [&] { return workspace_settled(*view); }));
    bench::print_stalls("set_project to a 300-source project",
                        bench::measure_stalls([&] { view->set_project(record(three_hundred.project_id)); },
                                              [&] { return workspace_settled(*view); }));
    bench::print_stalls("set_project back to the 1,000-source project",
                        bench::measure_stalls([&] { view->set_project(record(thousand.project_id)); },
                                              [&] { return workspace_settled(*view); }));
    if (!capture_dir.isEmpty()) {
        view->side_panel_tabs->setCurrentWidget(view->citation_history_panel);
        for (const QSize size : {QSize(1920, 1080), QSize(1366, 768)}) {
            window.resize(size);
            CitationHistoryPanel* history = view->citation_history_panel;
            bench::measure_stalls([] {}, [&] {
                return workspace_settled(*view) && !history->_citations.isEmpty() && !history->card_slices_pending();
            });
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
            window.grab().save(QStringLiteral("%1/workspace_history_%2x%3.png")
                                   .arg(capture_dir)
                                   .arg(size.width())
                                   .arg(size.height()));
        }
    }
    view->shutdown_workers(10000);
}

} // namespace

int main(int argc, char** argv)
{
    bench::WorkspaceBenchApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    const std::vector<SourceCardRecord> sources = varied_sources();
    ProjectRecord project;
    project.id = 1;
    project.name = QStringLiteral("Bench");
    project.citation_format = QStringLiteral("APA7");
    project.project_language = QStringLiteral("en");

    bench::ProjectViewWindow shown(QSize(1600, 1000));
    QWidget& window = shown.window;
    ProjectView* view = shown.view;
    view->current_project = project;
    window.show();
    QCoreApplication::processEvents();
    report("wide window", window, *view, sources, rounds);

    window.resize(760, 1000);
    QCoreApplication::processEvents();
    view->side_panel_toggle_button->click();
    QCoreApplication::processEvents();
    report("narrow window, side panel shown", window, *view, sources, rounds);

    const Breakdown desktop = parts(sources, project, 880);
    const Breakdown compact = parts(sources, project, 300);
    std::printf("1000 cards alone at 880 px: construct %.1f ms, polish %.1f ms, layout %.1f ms\n", desktop.construct_ms,
                desktop.polish_ms, desktop.layout_ms);
    std::printf("1000 cards alone at 300 px: construct %.1f ms, polish %.1f ms, layout %.1f ms\n", compact.construct_ms,
                compact.polish_ms, compact.layout_ms);
    delete view;
    real_project_actions(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());
    DatabaseManager::close();
    return 0;
}
