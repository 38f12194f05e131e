// How long the GUI thread goes without returning to its event loop while the real widgets do
// the heavy actions of a project of real size.
//
//   bench_responsiveness [action]     every action, or the one named
//   bench_responsiveness --list       the action names
//   BENCH_STALL_TRACE=<ms>            also prints, on the error stream, each stall over <ms>
//                                     with its CLOCK_MONOTONIC times (perf record -k mono)
//   bench_responsiveness --shots FOLDER [name...]
//                                     PNGs of the heavy windows at the screen's size
//
// Each action runs in a child process of its own, on the offscreen platform, in a fresh storage
// root whose data the fixture generator makes first (not timed). A heartbeat timer of 1 ms on the
// GUI thread marks every return to the event loop; the longest gap between two marks (the
// action's own synchronous call counts as a gap) is the longest stall. The total is the time
// from the start of the action until its result is there. One line per action:
//   <action>: longest stall <N> ms, total <M> ms

#include "fixtures/responsiveness_fixture.h"
#include "fixtures/workspace_fixture.h"

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/ocr_install_manager.h"
#include "core/project_manager.h"
#include "core/search_engine.h"
#include "core/semantic_index_coordinator.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_search/semantic_index_usability.h"
#include "core/single_instance.h"
#include "database/db_manager.h"
#include "formats/apa7_doi_lookup.h"
#include "ui/app_icon.h"
#include "ui/clipboard_assistant.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/citation_card.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/metadata_form.h"
#include "ui/components/ocr_install_dialog.h"
#include "ui/components/page_number_dialog.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/semantic_model_manager_dialog.h"
#include "ui/components/semantic_project_picker.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/components/toast_notification.h"
#include "ui/main_window.h"
#include "ui/pages/project_view.h"
#include "ui/pages/settings_page.h"
#include "ui/startup.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QListWidget>
#include <QScrollBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

using namespace velmoran;
namespace fixture = velmoran::test::responsiveness;

namespace {

// Marks every return of the GUI thread to its event loop and keeps the longest gap between marks.
class StallWatch : public QObject {
public:
    StallWatch()
    {
        _beat.setTimerType(Qt::PreciseTimer);
        _beat.setInterval(1);
        connect(&_beat, &QTimer::timeout, this, [this] { mark(); });
    }

    void start()
    {
        _longest_ns = 0;
        _clock.start();
        _last_ns = 0;
        _beat.start();
    }
    void stop()
    {
        mark();
        _beat.stop();
    }
    void mark()
    {
        const qint64 now = _clock.nsecsElapsed();
        _longest_ns = std::max(_longest_ns, now - _last_ns);
        if (_trace_ms > 0 && now - _last_ns > qint64(_trace_ms) * 1000000) {
            // Monotonic clock times, to find the stall in a profile taken with that clock.
            timespec clock_now{};
            clock_gettime(CLOCK_MONOTONIC, &clock_now);
            const double end = double(clock_now.tv_sec) + double(clock_now.tv_nsec) / 1e9;
            std::fprintf(stderr, "stall %.0f ms: %.6f .. %.6f\n", double(now - _last_ns) / 1e6,
                         end - double(now - _last_ns) / 1e9, end);
        }
        _last_ns = now;
    }
    double longest_ms() const { return double(_longest_ns) / 1e6; }

private:
    QTimer _beat;
    QElapsedTimer _clock;
    qint64 _last_ns = 0;
    qint64 _longest_ns = 0;
    // BENCH_STALL_TRACE=<ms>: every stall longer than that goes to the error stream.
    int _trace_ms = qEnvironmentVariableIntValue("BENCH_STALL_TRACE");
};

// Runs the event loop until `done` holds (checked every 2 ms) or `limit_ms` passed; true when done.
bool run_until(const std::function<bool()>& done, int limit_ms)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    bool reached = done();
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            reached = true;
            loop.quit();
        } else if (clock.elapsed() > limit_ms) {
            loop.quit();
        }
    });
    if (!reached) {
        poll.start();
        loop.exec();
    }
    // An action that ends the application's loop ends this one as well.
    return reached || done();
}

// Threads an action left running end with the process, without the joins of a normal exit. The
// temporary root goes first: a normal exit would have removed it, and it can hold gigabytes.
[[noreturn]] void end_process(QTemporaryDir& root)
{
    root.remove();
    std::_Exit(0);
}

void settle(int ms)
{
    run_until([] { return false; }, ms);
}

struct Action {
    // Makes the data in the storage root (not timed).
    std::function<void(const QString& files)> prepare;
    // Starts the action; its own time on this thread counts as a stall.
    std::function<void()> start;
    // Whether the action's result is there.
    std::function<bool()> done;
    int limit_ms = 120000;
};

// Widgets the actions keep alive until the child ends.
std::vector<std::unique_ptr<QObject>> kept;
template <typename T>
T* keep(T* object)
{
    kept.emplace_back(object);
    return object;
}

std::optional<ProjectRecord> project_record(qint64 id)
{
    return ProjectManager::get_project(id);
}

qint64 g_project = 0;
qint64 g_source = 0;
QString g_file;
json::Json g_record;
bool g_restarted = false;

// A DOI lookup that takes two seconds and then answers with the journal details.
class SlowDoiLookup : public formats::DoiMetadataLookup {
public:
    formats::DoiLookupAnswer fetch_metadata(const QString& doi) override
    {
        QThread::msleep(2000);
        formats::DoiLookupAnswer answer;
        json::Json record = json::Json::object();
        record["journal"] = "Journal of Harbour Studies";
        record["volume"] = "12";
        record["issue"] = "3";
        record["pages"] = "45-67";
        record["doi"] = json::to_utf8(doi);
        answer.record = record;
        return answer;
    }
};

// What the start has done before anyone opens one of the component windows: the window icon is
// loaded, the interface font is set and has drawn text (the font configuration is read once per
// process), the style sheet has styled a widget, and the search window can reach the shared
// model manager. Without it an action would pay the start's one-time costs, or miss the
// manager's construction.
void as_after_start()
{
    QApplication::setWindowIcon(load_app_icon());
    QApplication::setFont(QFont(QStringLiteral("Inter"), 10));
    install_semantic_model_manager_factory();
    QLabel shown(QStringLiteral("Velmoran"));
    shown.ensurePolished();
    shown.grab();
}

// An assistant over `window` for the copy actions: the id of each citation it stores is noted on
// the window, and it and the history are reachable from the action's steps.
ClipboardAssistant* attach_copy_assistant(QWidget* window, CitationHistoryPanel* history)
{
    auto* assistant = new ClipboardAssistant(window);
    QObject::connect(assistant, &ClipboardAssistant::citation_added, window,
                     [window](qint64, qint64, qint64 citation_id) { window->setProperty("bench_citation", citation_id); });
    window->setProperty("bench_history", QVariant::fromValue(static_cast<QObject*>(history)));
    window->setProperty("bench_assistant", QVariant::fromValue(static_cast<QObject*>(assistant)));
    return assistant;
}

std::map<QString, Action> actions()
{
    std::map<QString, Action> all;

    // ---- Workspace: a project of 1,000 sources, a quarter of them without a search index ----
    const auto workspace_data = [](const QString&) {
        g_project = test::make_workspace_project({.name = QStringLiteral("Harbour"), .sources = 1000}).project_id;
    };
    // The page exists from the start of the window: opening a project is `set_project` on it.
    all[QStringLiteral("workspace_open_1000")] = {
        [workspace_data](const QString& files) {
            workspace_data(files);
            auto* view = keep(new ProjectView);
            view->resize(1400, 900);
            view->show();
        },
        [] { static_cast<ProjectView*>(kept.back().get())->set_project(project_record(g_project)); },
        [] {
            // The index check starts a moment after the project is shown.
            static QElapsedTimer since;
            if (!since.isValid())
                since.start();
            auto* view = static_cast<ProjectView*>(kept.back().get());
            return since.elapsed() > ProjectView::_DEFERRED_INDEX_DELAY_MS + 300 && view->running_workers().isEmpty() && view->_pending_index_jobs == 0
                   && view->_waiting_index_jobs.isEmpty() && view->_indexing_project_sources.isEmpty();
        },
        300000};
    // The project open on a shown page, its index jobs done.
    const auto settled_workspace = [workspace_data](const QString& files) {
        workspace_data(files);
        auto* view = keep(new ProjectView);
        view->resize(1400, 900);
        view->show();
        view->set_project(project_record(g_project));
        settle(ProjectView::_DEFERRED_INDEX_DELAY_MS + 300);
        run_until([view] { return view->running_workers().isEmpty() && view->_pending_index_jobs == 0; }, 300000);
        settle(500);
    };
    all[QStringLiteral("workspace_search_keystroke_1000")] = {
        settled_workspace,
        [] {
            auto* view = static_cast<ProjectView*>(kept.back().get());
            view->search_input->setText(QStringLiteral("harbour 12"));
        },
        [] {
            static QElapsedTimer since;
            if (!since.isValid())
                since.start();
            return since.elapsed() > 1500;
        }};
    // One PDF imported into the settled project: the new card, its index job and nothing more.
    all[QStringLiteral("workspace_import_one_into_1000")] = {
        [settled_workspace](const QString& files) {
            // The start has set the window icon, which the metadata form of the new source takes.
            QApplication::setWindowIcon(load_app_icon());
            settled_workspace(files);
            g_file = fixture::make_text_pdf(files, QStringLiteral("imported.pdf"), 2);
        },
        [] { static_cast<ProjectView*>(kept.back().get())->_process_files({g_file}); },
        [] {
            auto* view = static_cast<ProjectView*>(kept.back().get());
            // The list holds the newest 1,000 of a project, so the new source is in it and the
            // oldest is not: its size stays 1,000.
            const bool listed = std::any_of(view->_all_sources.begin(), view->_all_sources.end(),
                                            [](const SourceCardRecord& record) {
                                                return record.source.source.file_path.endsWith(QLatin1String("/imported.pdf"));
                                            });
            return listed && !view->sources_loading() && view->running_workers().isEmpty()
                   && view->_pending_index_jobs == 0 && view->_waiting_index_jobs.isEmpty()
                   && view->_indexing_project_sources.isEmpty();
        }};

    // The deferred index check of the settled project, its index files' memory caches emptied:
    // every link is indexed, so the check starts nothing and only asks.
    all[QStringLiteral("workspace_index_check_1000")] = {
        [settled_workspace](const QString& files) {
            settled_workspace(files);
            SearchEngine::clear_exact_search_memory_caches();
        },
        [] { static_cast<ProjectView*>(kept.back().get())->_run_deferred_index_check(); },
        [] {
            static QElapsedTimer since;
            if (!since.isValid())
                since.start();
            return since.elapsed() > 1000;
        }};
    // A rebuild of the settled 1,000-card list in which nothing changed: each row's signature is
    // compared with its card's, and the listed cards stay.
    all[QStringLiteral("workspace_rebuild_cards_1000")] = {
        settled_workspace,
        [] {
            auto* view = static_cast<ProjectView*>(kept.back().get());
            view->_rebuild_cards(view->_all_sources);
        },
        [] { return true; }};

    // ---- A project of 3,000 sources and 20,000 stored citations ----
    const auto citations_data = [](const QString&) {
        const test::WorkspaceFixture made = test::make_workspace_project(
            {.name = QStringLiteral("Collaboration"), .sources = 3000, .unindexed_share = 1.0, .citations = 20000});
        g_project = made.project_id;
        g_source = made.source_ids.front();
    };
    all[QStringLiteral("citation_history_open_3000_20000")] = {
        citations_data,
        [] {
            auto* panel = keep(new CitationHistoryPanel);
            panel->resize(420, 900);
            panel->show();
            panel->set_project(project_record(g_project));
        },
        // Until the cards within reach of the view are all there.
        [] {
            auto* panel = static_cast<CitationHistoryPanel*>(kept.back().get());
            return !panel->cards().isEmpty() && !panel->card_slices_pending();
        }};
    // A copy into the project through the assistant of the window the action keeps; done once it
    // is stored (its prompt answered without a page) and shown first in the history.
    const auto start_copy = [] {
        auto* window = static_cast<QWidget*>(kept.back().get());
        auto* assistant = static_cast<ClipboardAssistant*>(window->property("bench_assistant").value<QObject*>());
        assistant->on_copy_event(QStringLiteral("the harbour ledgers record a steady growth of trade"), 0, g_source,
                                 g_project);
    };
    const auto copy_shown = [] {
        auto* window = static_cast<QWidget*>(kept.back().get());
        auto* assistant = static_cast<ClipboardAssistant*>(window->property("bench_assistant").value<QObject*>());
        if (PageNumberDialog* dialog = assistant->page_number_dialog())
            dialog->accept();
        auto* history = static_cast<CitationHistoryPanel*>(window->property("bench_history").value<QObject*>());
        const qint64 citation_id = window->property("bench_citation").toLongLong();
        const QList<CitationCard*> shown = citation_id > 0 ? history->cards() : QList<CitationCard*>();
        return !shown.isEmpty() && shown.front()->citation_id == citation_id;
    };
    all[QStringLiteral("copy_into_3000_20000")] = {
        [citations_data](const QString& files) {
            citations_data(files);
            auto* window = keep(new QWidget);
            window->resize(1200, 800);
            window->show();
            // The history beside it, loaded, hears of the copy as in the project page.
            auto* history = new CitationHistoryPanel(window);
            history->setGeometry(780, 0, 420, 800);
            history->show();
            history->set_project(project_record(g_project));
            run_until([history] { return !history->cards().isEmpty() && !history->card_slices_pending(); }, 120000);
            QObject::connect(attach_copy_assistant(window, history), &ClipboardAssistant::citation_added, history,
                             &CitationHistoryPanel::handle_citation_added);
        },
        start_copy,
        copy_shown};

    // The same copy with the whole workspace of that project shown, its history tab in front, as
    // the main window wires it: the copy's announcement goes to the page, which passes it on.
    all[QStringLiteral("copy_into_with_workspace_3000_20000")] = {
        [citations_data](const QString& files) {
            citations_data(files);
            auto* window = keep(new QWidget);
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* view = new ProjectView(window);
            layout->addWidget(view);
            window->resize(1920, 1040);
            window->show();
            view->side_panel_tabs->setCurrentWidget(view->citation_history_panel);
            view->set_project(project_record(g_project));
            CitationHistoryPanel* history = view->citation_history_panel;
            run_until(
                [view, history] {
                    return !view->sources_loading() && !view->_all_sources.empty()
                           && !view->_card_build_timer->isActive() && !history->cards().isEmpty()
                           && !history->card_slices_pending() && view->_indexing_project_sources.isEmpty()
                           && !view->_deferred_index_timer->isActive() && view->running_workers().isEmpty();
                },
                300000);
            settle(500);
            QObject::connect(attach_copy_assistant(window, history), &ClipboardAssistant::citation_added, view,
                             &ProjectView::handle_citation_added);
        },
        start_copy,
        copy_shown};
    // The history of that project shown and loaded; one of its citations deleted by its card, or
    // all of them by the bulk action.
    const auto loaded_history = [citations_data](const QString& files) {
        citations_data(files);
        auto* panel = keep(new CitationHistoryPanel);
        panel->resize(420, 900);
        panel->show();
        panel->set_project(project_record(g_project));
        run_until([panel] { return !panel->cards().isEmpty() && !panel->card_slices_pending(); }, 120000);
        settle(300);
        QObject::connect(panel, &CitationHistoryPanel::citations_changed, panel,
                         [panel] { panel->setProperty("bench_changed", true); });
        panel->setProperty("bench_deleted", panel->cards().front()->citation_id);
    };
    all[QStringLiteral("citation_delete_3000_20000")] = {
        loaded_history,
        [] {
            auto* panel = static_cast<CitationHistoryPanel*>(kept.back().get());
            panel->cards().front()->delete_button->click();
        },
        [] {
            auto* panel = static_cast<CitationHistoryPanel*>(kept.back().get());
            const QList<CitationCard*> shown = panel->cards();
            return panel->property("bench_changed").toBool() && !panel->card_slices_pending() && !shown.isEmpty()
                   && shown.front()->citation_id != panel->property("bench_deleted").toLongLong();
        }};
    all[QStringLiteral("citation_delete_all_3000_20000")] = {
        loaded_history,
        [] { static_cast<CitationHistoryPanel*>(kept.back().get())->clear_all_citations(); },
        [] {
            auto* panel = static_cast<CitationHistoryPanel*>(kept.back().get());
            return panel->property("bench_changed").toBool() && !panel->card_slices_pending()
                   && panel->cards().isEmpty() && panel->empty_state->isVisibleTo(panel);
        }};

    // ---- A typed page confirmed for a copy from a 615-page PDF that has no stored digest ----
    all[QStringLiteral("confirm_typed_page_615_pages")] = {
        [](const QString& files) {
            const test::WorkspaceFixture made = test::make_workspace_project(
                {.name = QStringLiteral("Register"), .sources = 1, .unindexed_share = 1.0});
            g_project = made.project_id;
            g_source = made.source_ids.front();
            g_file = fixture::make_text_pdf(files, QStringLiteral("manual.pdf"), 615);
            const auto db = DatabaseManager::connect();
            db->execute(QStringLiteral("UPDATE sources SET file_path = ?, file_hash = NULL WHERE id = ?"), {g_file, g_source});
            db->commit();
            auto* window = keep(new QWidget);
            window->resize(1200, 800);
            window->show();
            auto* assistant = new ClipboardAssistant(window);
            QObject::connect(assistant, &ClipboardAssistant::citation_added, window,
                             [window](qint64, qint64, qint64 citation_id) {
                                 window->setProperty("bench_citation", citation_id);
                             });
            window->setProperty("bench_assistant", QVariant::fromValue(static_cast<QObject*>(assistant)));
            // The copy waits at its prompt: these pages print no number.
            assistant->on_copy_event(QStringLiteral("the register lists every ship that entered"), 10, g_source,
                                     g_project);
            run_until([assistant] { return assistant->page_number_dialog() != nullptr; }, 120000);
            settle(300);
            assistant->page_number_dialog()->input()->setText(QStringLiteral("25"));
        },
        [] {
            auto* window = static_cast<QWidget*>(kept.back().get());
            auto* assistant = static_cast<ClipboardAssistant*>(window->property("bench_assistant").value<QObject*>());
            assistant->page_number_dialog()->accept();
        },
        [] {
            auto* window = static_cast<QWidget*>(kept.back().get());
            return window->property("bench_citation").toLongLong() > 0;
        }};

    // ---- Bibliography with three APA 7 sources completed by DOI (a 2 s lookup each) ----
    all[QStringLiteral("bibliography_generate_doi")] = {
        [](const QString&) {
            const test::WorkspaceFixture made =
                test::make_workspace_project({.name = QStringLiteral("Doi"), .sources = 30, .unindexed_share = 1.0});
            g_project = made.project_id;
            const auto db = DatabaseManager::connect();
            for (int s = 0; s < 3; ++s)
                db->execute(QStringLiteral("UPDATE sources SET source_type = 'journal', journal = NULL, volume = NULL, pages = NULL, doi = ? "
                                           "WHERE id = ?"),
                            {QStringLiteral("10.5555/harbour.%1").arg(s), made.source_ids[s]});
            db->commit();
            formats::set_doi_metadata_lookup(std::make_shared<SlowDoiLookup>());
            auto* panel = keep(new BibliographyPanel);
            panel->ask_question = [](const QString&, const QString&) { return true; };
            panel->resize(700, 800);
            panel->show();
            panel->set_project(project_record(g_project));
        },
        [] { static_cast<BibliographyPanel*>(kept.back().get())->generate_button->click(); },
        [] { return !static_cast<BibliographyPanel*>(kept.back().get())->current_bibliography().isEmpty(); }};

    // ---- Metadata form of a source with 3,000 authors ----
    all[QStringLiteral("metadata_form_3000_authors")] = {
        [](const QString&) {
            g_project = test::make_workspace_project({.name = QStringLiteral("Physics"), .sources = 1, .unindexed_share = 1.0})
                            .project_id;
            // The proposal exists before the form is asked for, as a lookup's answer would.
            g_record = fixture::many_author_record(3000);
        },
        [] {
            auto* dialog = keep(new MetadataFormDialog(1, g_record, g_project,
                                                       QStringLiteral("en"), QStringLiteral("APA7"),
                                                       QStringLiteral("edit")));
            dialog->show();
        },
        [] { return true; }};

    // ---- Find one letter in a 615-page text document ----
    const auto manual_viewer = [](const QString& files) {
        g_file = fixture::make_text_pdf(files, QStringLiteral("manual.pdf"), 615);
        auto* viewer = keep(new PDFViewer);
        viewer->resize(1000, 800);
        viewer->show();
        viewer->load_pdf(g_file, 1, 1);
        settle(800);
        return viewer;
    };
    const auto find_done = [] {
        auto* viewer = static_cast<PDFViewer*>(kept.back().get());
        return !viewer->_pdf_search_matches.isEmpty() && !viewer->_pdf_search_scanning;
    };
    all[QStringLiteral("find_one_letter_615_pages")] = {
        manual_viewer, [] { static_cast<PDFViewer*>(kept.back().get())->search_input->setText(QStringLiteral("e")); },
        find_done};
    all[QStringLiteral("find_next_615_pages")] = {
        [manual_viewer, find_done](const QString& files) {
            manual_viewer(files)->search_input->setText(QStringLiteral("e"));
            run_until(find_done, 120000);
            settle(300);
        },
        [] {
            auto* viewer = static_cast<PDFViewer*>(kept.back().get());
            for (int step = 0; step < 5; ++step) {
                viewer->search_next_button->click();
                QCoreApplication::processEvents();
            }
        },
        [] { return true; }};

    // ---- Semantic search: a 100,000-passage index and a 2 GB model whose record does not match ----
    const auto semantic_data = [](const QString&) {
        const test::WorkspaceFixture made =
            test::make_workspace_project({.name = QStringLiteral("Semantic"), .sources = 200, .unindexed_share = 1.0});
        g_project = made.project_id;
        fixture::make_semantic_index(g_project, QStringLiteral("BGEM3_FP32"), 100000);
        fixture::make_unverified_model(QStringLiteral("BGEM3_FP32"));
    };
    all[QStringLiteral("semantic_window_open")] = {
        semantic_data,
        [] {
            auto* dialog = keep(new SemanticSearchDialog(g_project));
            dialog->show();
        },
        [] { return !static_cast<QWidget*>(kept.back().get())->property("checking").toBool(); }};
    // The same window over a model whose record matches: what is left is the index check.
    all[QStringLiteral("semantic_index_usability_100000")] = {
        [](const QString&) {
            const test::WorkspaceFixture made =
                test::make_workspace_project({.name = QStringLiteral("Semantic"), .sources = 200, .unindexed_share = 1.0});
            g_project = made.project_id;
            fixture::make_semantic_index(g_project, QStringLiteral("BGEM3_FP32"), 100000);
            fixture::make_verified_model(QStringLiteral("BGEM3_FP32"));
            },
        [] {
            auto* dialog = keep(new SemanticSearchDialog(g_project));
            dialog->show();
        },
        [] { return !static_cast<QWidget*>(kept.back().get())->property("checking").toBool(); }};
    all[QStringLiteral("semantic_model_manager_open")] = {
        semantic_data,
        [] {
            auto* dialog = keep(new SemanticModelManagerDialog);
            dialog->show();
        },
        [] { return !static_cast<QWidget*>(kept.back().get())->property("checking").toBool(); }};

    // The search click over the same data: the click asks again whether the model is busy and
    // whether the scope can answer, then searches. Since the window's own check, the model's files
    // changed again (so the probe hashes them) and the index's memory was emptied.
    all[QStringLiteral("semantic_search_click_100000")] = {
        [semantic_data](const QString& files) {
            semantic_data(files);
            auto* dialog = keep(new SemanticSearchDialog(g_project));
            dialog->show();
            run_until([dialog] { return !dialog->property("checking").toBool(); }, 300000);
            dialog->query_input->setText(QStringLiteral("harbour ledgers"));
            settle(200);
            fixture::make_unverified_model(QStringLiteral("BGEM3_FP32"));
            semantic_search::clear_index_usability_memo();
        },
        [] { static_cast<SemanticSearchDialog*>(kept.back().get())->_search(); },
        [] {
            auto* dialog = static_cast<SemanticSearchDialog*>(kept.back().get());
            return !dialog->property("checking").toBool() && !dialog->property("search_checking").toBool();
        }};
    // The picker of the chosen-projects scope over 200 projects, each with an index of its own.
    const auto indexed_projects = [](const QString&) {
        const QList<qint64> ids = fixture::make_indexed_projects(200, 3, QStringLiteral("E5L_QINT8"), 300);
        g_project = ids.front();
        fixture::make_verified_model(QStringLiteral("E5L_QINT8"));
    };
    all[QStringLiteral("semantic_project_picker_200")] = {
        indexed_projects,
        [] {
            auto* picker = keep(new _SemanticProjectPicker({g_project}, I18n::instance(), nullptr,
                                                           SemanticModelCode::E5L_QINT8, g_project));
            picker->show();
        },
        [] {
            const auto* picker = static_cast<_SemanticProjectPicker*>(kept.back().get());
            return !picker->statuses_checking() && !picker->row_slices_pending();
        }};
    // A build's reports while the window searches all 200 projects: 200 steps, one every 5 ms.
    all[QStringLiteral("semantic_all_projects_build_progress_200")] = {
        [indexed_projects](const QString& files) {
            indexed_projects(files);
            get_semantic_index_coordinator().set_build_function(
                [](qint64, const QString&, const auto& progress, const auto& cancel) {
                    for (int step = 0; step < 200 && !cancel(); ++step) {
                        progress(QStringLiteral("extracting"), step, 200, QString());
                        QThread::msleep(5);
                    }
                    return json::Json::object();
                });
            auto* dialog = keep(new SemanticSearchDialog(g_project));
            dialog->show();
            run_until([dialog] { return !dialog->property("checking").toBool(); }, 300000);
            const int all_projects = dialog->scope_combo->findData(QStringLiteral("all_indexed_projects"));
            dialog->scope_combo->setCurrentIndex(all_projects);
            dialog->_commit_scope_change(QStringLiteral("all_indexed_projects"));
            run_until([dialog] { return !dialog->property("checking").toBool(); }, 300000);
            QObject::connect(&get_semantic_index_coordinator(), &SemanticIndexCoordinator::job_finished, dialog,
                             [dialog] { dialog->setProperty("bench_built", true); });
            settle(200);
        },
        [] { get_semantic_index_coordinator().submit(g_project, SemanticModelCode::E5L_QINT8); },
        [] { return static_cast<QWidget*>(kept.back().get())->property("bench_built").toBool(); }};

    // ---- OCR component with a tesseract that never answers ----
    all[QStringLiteral("ocr_install_dialog_hanging_tesseract")] = {
        [](const QString& files) {
            fixture::make_silent_tesseract(files + QStringLiteral("/bin"));
            qputenv("PATH", (files + QStringLiteral("/bin:")).toLocal8Bit() + qgetenv("PATH"));
            },
        [] {
            auto* dialog = keep(new OCRInstallDialog);
            dialog->show();
            dialog->refresh_status();
        },
        [] { return !static_cast<QWidget*>(kept.back().get())->property("checking").toBool(); },
        180000};

    // ---- Reset of all data while an index build runs ----
    all[QStringLiteral("reset_all_data_during_build")] = {
        [](const QString&) {
            // Stands in for an index build that does not notice the stop request for a long time.
            QThreadPool::globalInstance()->start([] { QThread::msleep(20000); });
            auto* page = keep(new SettingsPage);
            page->resize(1000, 800);
            page->show();
            settle(300);
        },
        [] {
            // What a confirmed click does; the restart is only recorded.
            SettingsPage::restart_launcher() = [](const QString&, const QStringList&, const QString&) {
                g_restarted = true;
                return true;
            };
            static_cast<SettingsPage*>(kept.back().get())->_start_reset_all();
        },
        [] { return g_restarted; }};

    // ---- Long documents ----
    all[QStringLiteral("open_5000_page_pdf")] = {
        [](const QString& files) { g_file = fixture::make_many_page_pdf(files, QStringLiteral("register.pdf"), 5000); },
        [] {
            auto* viewer = keep(new PDFViewer);
            viewer->resize(1000, 800);
            viewer->show();
            viewer->load_pdf(g_file, 1, 1);
        },
        [] {
            auto* viewer = static_cast<PDFViewer*>(kept.back().get());
            return !viewer->page_widgets.isEmpty() && viewer->page_widgets[0]->has_rendered_pixmap();
        }};
    all[QStringLiteral("huge_mediabox_pages")] = {
        [](const QString& files) {
            g_file = fixture::make_huge_page_pdf(files, QStringLiteral("huge.pdf"), 6, 14400000);
        },
        [] {
            auto* viewer = keep(new PDFViewer);
            viewer->resize(1000, 800);
            viewer->show();
            viewer->load_pdf(g_file, 1, 1);
        },
        [] {
            auto* viewer = static_cast<PDFViewer*>(kept.back().get());
            return !viewer->page_widgets.isEmpty() && viewer->page_widgets[0]->has_rendered_pixmap();
        }};
    return all;
}

// The start sequence with 200 projects, a 300-source project open: up to the first paint.
double g_first_paint_ms = -1;
QElapsedTimer g_since_start;
class FirstPaintProbe : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && g_first_paint_ms < 0) {
            auto* widget = qobject_cast<QWidget*>(watched);
            MainWindow* window = widget ? qobject_cast<MainWindow*>(widget->window()) : nullptr;
            if (window) {
                g_first_paint_ms = g_since_start.nsecsElapsed() / 1e6;
                QTimer::singleShot(0, window, [window] {
                    // BENCH_FIRST_PAINT_SHOT=<file.png>: the window as it first painted.
                    const QString shot = qEnvironmentVariable("BENCH_FIRST_PAINT_SHOT");
                    if (!shot.isEmpty())
                        window->grab().save(shot);
                    window->close();
                });
            }
        }
        return false;
    }
};
StallWatch* g_start_watch = nullptr;
void install_start_probe()
{
    auto* probe = new FirstPaintProbe;
    probe->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(probe);
    g_start_watch = new StallWatch;
    g_start_watch->setParent(QCoreApplication::instance());
    g_start_watch->start();
}

int run_start_child(char** argv)
{
    {
        int seed_argc = 1;
        QCoreApplication seed_app(seed_argc, argv);
        DatabaseManager::initialize_schema();
        const qint64 active = fixture::make_projects(200, 300);
        DatabaseManager::close();
        update_settings([active](SettingsRecord& settings) {
            settings["onboarding_done"] = true;
            settings["active_project_id"] = active;
            settings["language"] = "en";
        });
    }
    qAddPreRoutine(install_start_probe);
    SingleInstanceCoordinator coordinator(get_paths().root_dir);
    if (!coordinator.acquire().is_primary)
        return 1;
    g_since_start.start();
    // The sequence before the application object exists runs before any event loop: its time
    // is one stall up to the heartbeat's first mark.
    const int code = startup::_run_primary({QString::fromLocal8Bit(argv[0])}, coordinator);
    coordinator.close();
    if (code != 0 || g_first_paint_ms < 0)
        return 1;
    std::printf("start_200_projects: longest stall %.0f ms, total %.0f ms\n",
                std::max(g_start_watch ? g_start_watch->longest_ms() : 0.0, 0.0), g_first_paint_ms);
    return 0;
}

int run_child(const QString& name, int argc, char** argv)
{
    QTemporaryDir root;
    qputenv("VELMORAN_HOME", root.path().toLocal8Bit());
    // An offscreen platform given with its screens (for pictures at a size) is kept.
    if (!qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(QLatin1String("offscreen")))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (name == QLatin1String("start_200_projects"))
        return run_start_child(argv);
    QApplication app(argc, argv);
    DatabaseManager::initialize_schema();
    I18n::instance().load(QStringLiteral("en"));
    ThemeManager::apply_theme(app);
    // Every action runs in a window that has been started: none pays the start's one-time costs.
    as_after_start();
    std::map<QString, Action> all = actions();
    const auto found = all.find(name);
    if (found == all.end()) {
        std::fprintf(stderr, "unknown action %s\n", qPrintable(name));
        return 2;
    }
    const Action& action = found->second;
    const QString files = root.path() + QStringLiteral("/files");
    QDir().mkpath(files);
    action.prepare(files);
    settle(200);

    // Questions the action asks (a message box's or a form's own loop) are answered as a user
    // would, after a short look: a message box with its default or escape button, any other
    // dialog (the metadata form of an imported PDF without a title) cancelled. Unanswered, such
    // a loop never returns and the action never ends.
    QTimer answerer;
    answerer.setInterval(100);
    QObject::connect(&answerer, &QTimer::timeout, [] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (QAbstractButton* button = box->defaultButton() ? box->defaultButton() : box->escapeButton())
                button->click();
            else
                box->reject();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        }
    });
    answerer.start();

    StallWatch watch;
    QElapsedTimer total;
    watch.start();
    total.start();
    action.start();
    watch.mark();
    const bool reached = run_until(action.done, action.limit_ms);
    const double total_ms = total.nsecsElapsed() / 1e6;
    // Work the action left queued still counts towards its stalls.
    settle(300);
    watch.stop();
    std::printf("%s: longest stall %.0f ms, total %.0f ms%s\n", qPrintable(name), watch.longest_ms(), total_ms,
                reached ? "" : " (not finished)");
    std::fflush(stdout);
    end_process(root);
}

QStringList action_names()
{
    QStringList names;
    names << QStringLiteral("workspace_open_1000") << QStringLiteral("workspace_search_keystroke_1000")
          << QStringLiteral("workspace_import_one_into_1000") << QStringLiteral("workspace_index_check_1000")
          << QStringLiteral("workspace_rebuild_cards_1000")
          << QStringLiteral("citation_history_open_3000_20000") << QStringLiteral("copy_into_3000_20000")
          << QStringLiteral("copy_into_with_workspace_3000_20000") << QStringLiteral("citation_delete_3000_20000")
          << QStringLiteral("citation_delete_all_3000_20000") << QStringLiteral("confirm_typed_page_615_pages")
          << QStringLiteral("bibliography_generate_doi") << QStringLiteral("metadata_form_3000_authors")
          << QStringLiteral("find_one_letter_615_pages") << QStringLiteral("find_next_615_pages")
          << QStringLiteral("semantic_window_open") << QStringLiteral("semantic_index_usability_100000")
          << QStringLiteral("semantic_model_manager_open") << QStringLiteral("semantic_search_click_100000")
          << QStringLiteral("semantic_project_picker_200") << QStringLiteral("semantic_all_projects_build_progress_200")
          << QStringLiteral("ocr_install_dialog_hanging_tesseract") << QStringLiteral("reset_all_data_during_build")
          << QStringLiteral("open_5000_page_pdf") << QStringLiteral("huge_mediabox_pages")
          << QStringLiteral("start_200_projects");
    return names;
}

// Grabs the windows this benchmark drives in their heavy states, at the size of the screen:
// the main window as it first paints with 200 projects, the viewer as it opens a 5,000-page
// document, the metadata form of 3,000 authors, the bibliography while its DOI lookups run and
// the semantic search window while it checks its model and index, the citation history of 20,000
// citations with a copy stored into it, the viewer over pages of a huge size and a find in a long
// document while it runs; the workspace of that project with a copy's toast, after a deletion and
// after Delete all; the workspace's cards with long titles beside the side panel and its question
// before all tags go, and each toast a copy ends with. Names after the folder (citations,
// history_changes, main_window, viewer, huge, find, metadata, bibliography, cards, toast, semantic)
// take only those.
int run_shots(const QString& folder, const QStringList& only, int argc, char** argv)
{
    QTemporaryDir root;
    qputenv("VELMORAN_HOME", root.path().toLocal8Bit());
    QApplication app(argc, argv);
    DatabaseManager::initialize_schema();
    I18n::instance().load(QStringLiteral("en"));
    ThemeManager::apply_theme(app);
    QDir().mkpath(folder);
    const QSize screen = QApplication::primaryScreen()->size();
    const QString suffix = QStringLiteral("_%1x%2.png").arg(screen.width()).arg(screen.height());
    const QString files = root.path() + QStringLiteral("/files");
    const auto grab = [&](QWidget* widget, const QString& name) {
        widget->grab().save(QDir(folder).filePath(name + suffix));
    };
    const auto place = [&](QWidget* widget) {
        widget->resize(std::min(widget->width(), screen.width() - 40), std::min(screen.height() - 80, 1000));
        widget->move(20, 20);
        widget->show();
    };
    // A viewer at the shots' size with `path` loaded, and the wait for one of its pages to show.
    const auto show_document = [&](PDFViewer& viewer, const QString& path) {
        viewer.resize(std::min(1200, screen.width() - 40), std::min(screen.height() - 80, 1000));
        viewer.show();
        viewer.load_pdf(path, 1, 1);
    };
    const auto page_shown = [](const PDFViewer& viewer, int page) {
        return [&viewer, page] { return viewer.page_widgets.value(page) && viewer.page_widgets[page]->has_rendered_pixmap(); };
    };
    QTimer answerer;
    answerer.setInterval(100);
    QObject::connect(&answerer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->reject();
    });
    answerer.start();
    if (qEnvironmentVariableIsSet("BENCH_SHOTS_LISTS")) {
        // The workspace of 1,000 sources and the history of 20,000 citations, just opened (the
        // first slice listed) and loaded; the workspace also once its index jobs are done.
        const auto fit = [&](QWidget* widget) {
            widget->resize(screen.width() - 40, screen.height() - 80);
            widget->move(20, 20);
            widget->show();
        };
        {
            const qint64 project =
                test::make_workspace_project({.name = QStringLiteral("Harbour"), .sources = 1000}).project_id;
            ProjectView view;
            fit(&view);
            settle(300);
            view.set_project(project_record(project));
            QCoreApplication::processEvents();
            grab(&view, QStringLiteral("workspace_1000_opening"));
            run_until([&] { return !view._card_build_timer->isActive(); }, 60000);
            settle(ProjectView::_DEFERRED_INDEX_DELAY_MS + 300);
            grab(&view, QStringLiteral("workspace_1000_loaded"));
            // Its index jobs done and their cards redrawn: a state that does not hang on timing.
            run_until([&] { return view.running_workers().isEmpty() && view._pending_index_jobs == 0; }, 300000);
            settle(500);
            grab(&view, QStringLiteral("workspace_1000_indexed"));
            view.search_input->setText(QStringLiteral("harbour 12"));
            settle(2500);
            grab(&view, QStringLiteral("workspace_1000_search"));
            view.shutdown_workers(5000);
        }
        {
            const qint64 project = test::make_workspace_project({.name = QStringLiteral("Collaboration"), .sources = 3000,
                                                                 .unindexed_share = 1.0, .citations = 20000})
                                       .project_id;
            CitationHistoryPanel panel;
            panel.resize(std::min(520, screen.width() - 40), screen.height() - 80);
            panel.move(20, 20);
            panel.show();
            settle(200);
            panel.set_project(project_record(project));
            QCoreApplication::processEvents();
            grab(&panel, QStringLiteral("history_20000_opening"));
            run_until([&] { return !panel.card_slices_pending(); }, 60000);
            settle(300);
            grab(&panel, QStringLiteral("history_20000_loaded"));
        }
        end_process(root);
    }
    const auto wanted = [&](const QString& name) { return only.isEmpty() || only.contains(name); };
    if (wanted(QStringLiteral("citations"))) {
        // The history of 20,000 citations while its rows are read and once they are shown; then a
        // copy into that project while it is stored, and once it is.
        const test::WorkspaceFixture made = test::make_workspace_project(
            {.name = QStringLiteral("Collaboration"), .sources = 3000, .unindexed_share = 1.0, .citations = 20000});
        QWidget window;
        window.resize(screen.width() - 40, screen.height() - 80);
        window.move(20, 20);
        auto* history = new CitationHistoryPanel(&window);
        const int history_width = std::min(520, window.width() / 2);
        history->setGeometry(window.width() - history_width, 0, history_width, window.height());
        window.show();
        settle(200);
        history->set_project(project_record(made.project_id));
        grab(&window, QStringLiteral("citations_history_reading"));
        run_until([&] { return !history->card_slices_pending(); }, 60000);
        settle(300);
        grab(&window, QStringLiteral("citations_history_shown"));
        auto* assistant = new ClipboardAssistant(&window);
        QObject::connect(assistant, &ClipboardAssistant::citation_added, history, &CitationHistoryPanel::handle_citation_added);
        assistant->on_copy_event(QStringLiteral("the harbour ledgers record a steady growth of trade"), 0,
                                 made.source_ids.front(), made.project_id);
        run_until([&] { return assistant->page_number_dialog() || !assistant->is_busy(); }, 60000);
        if (PageNumberDialog* dialog = assistant->page_number_dialog()) {
            dialog->input()->setText(QStringLiteral("14"));
            dialog->accept();
        }
        QCoreApplication::processEvents();
        grab(&window, QStringLiteral("citations_copy_storing"));
        run_until([&] { return !assistant->is_busy() && !history->card_slices_pending(); }, 60000);
        settle(600);
        grab(&window, QStringLiteral("citations_copy_stored"));
    }
    if (wanted(QStringLiteral("history_changes"))) {
        // The workspace of a 3,000-source project with 20,000 citations, its history tab in front:
        // the toast of a copy stored into it, then the history after one citation was deleted by its
        // card and after Delete all.
        const test::WorkspaceFixture made = test::make_workspace_project(
            {.name = QStringLiteral("Collaboration"), .sources = 3000, .unindexed_share = 1.0, .citations = 20000});
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(screen);
        window.move(0, 0);
        window.show();
        view->side_panel_tabs->setCurrentWidget(view->citation_history_panel);
        view->set_project(project_record(made.project_id));
        CitationHistoryPanel* history = view->citation_history_panel;
        const auto history_settled = [&] { return !history->card_slices_pending() && history->pending_deletion_count() == 0; };
        run_until([&] { return !view->sources_loading() && !history->cards().isEmpty() && history_settled(); }, 120000);
        settle(800);
        auto* assistant = new ClipboardAssistant(&window);
        QObject::connect(assistant, &ClipboardAssistant::citation_added, view, &ProjectView::handle_citation_added);
        assistant->on_copy_event(QStringLiteral("the harbour ledgers record a steady growth of trade"), 0,
                                 made.source_ids.front(), made.project_id);
        run_until([&] { return assistant->page_number_dialog() || !assistant->is_busy(); }, 60000);
        if (PageNumberDialog* dialog = assistant->page_number_dialog()) {
            dialog->input()->setText(QStringLiteral("14"));
            dialog->accept();
        }
        run_until([&] { return !assistant->is_busy() && history_settled(); }, 60000);
        settle(400);
        grab(&window, QStringLiteral("workspace_copy_toast"));
        history->cards().front()->delete_button->click();
        run_until([&] { return history_settled() && !history->is_loading(); }, 60000);
        settle(3500);
        grab(&window, QStringLiteral("history_after_delete"));
        history->clear_all_citations();
        run_until([&] { return history_settled() && !history->is_loading(); }, 60000);
        settle(400);
        grab(&window, QStringLiteral("history_after_delete_all"));
        view->shutdown_workers(5000);
    }
    if (wanted(QStringLiteral("main_window"))) {
        const qint64 active = fixture::make_projects(200, 300);
        update_settings([active](SettingsRecord& settings) {
            settings["onboarding_done"] = true;
            settings["active_project_id"] = active;
        });
        // Built as the start sequence builds it, a turn of the event loop between the parts.
        MainWindow window(load_settings(), false, nullptr, MainWindow::Construction::InParts);
        do
            QCoreApplication::processEvents();
        while (window.build_next_part());
        window.resize(screen);
        window.move(0, 0);
        window.show();
        // What the first paint shows: no turn of the event loop has run since the window showed.
        grab(&window, QStringLiteral("main_window_first_paint"));
        settle(1500);
        grab(&window, QStringLiteral("main_window_settled"));
        window.hide();
    }
    if (wanted(QStringLiteral("viewer"))) {
        QDir().mkpath(files);
        const QString path = fixture::make_many_page_pdf(files, QStringLiteral("register.pdf"), 5000);
        PDFViewer viewer;
        show_document(viewer, path);
        run_until(page_shown(viewer, 0), 30000);
        settle(200);
        grab(&viewer, QStringLiteral("viewer_5000_pages_open"));
        viewer.scroll_to_page(4999);
        settle(1500);
        grab(&viewer, QStringLiteral("viewer_5000_pages_last"));
    }
    if (wanted(QStringLiteral("huge"))) {
        // Pages of 14,400,000 points: the view over the first one, then scrolled into the third.
        QDir().mkpath(files);
        const QString path = fixture::make_huge_page_pdf(files, QStringLiteral("huge.pdf"), 6, 14400000);
        PDFViewer viewer;
        show_document(viewer, path);
        grab(&viewer, QStringLiteral("viewer_huge_pages_loading"));
        run_until(page_shown(viewer, 0), 60000);
        settle(300);
        grab(&viewer, QStringLiteral("viewer_huge_pages_open"));
        // The view brought to the page's left edge, wherever the column lays it out.
        auto* area = viewer.findChild<QScrollArea*>(QStringLiteral("pdfScrollArea"));
        area->horizontalScrollBar()->setValue(viewer.page_widgets[0]->x() - 20);
        settle(300);
        grab(&viewer, QStringLiteral("viewer_huge_pages_open_at_page"));
        viewer.scroll_to_page(2);
        run_until(page_shown(viewer, 2), 60000);
        settle(300);
        grab(&viewer, QStringLiteral("viewer_huge_pages_third"));
    }
    if (wanted(QStringLiteral("find"))) {
        // A one-letter find over 615 pages, caught while its worker is still reading: each page
        // is slowed a little so that the picture lands mid-scan.
        QDir().mkpath(files);
        const QString path = fixture::make_text_pdf(files, QStringLiteral("manual.pdf"), 615);
        PDFViewer viewer;
        show_document(viewer, path);
        settle(800);
        PDFViewer::_pdf_search_page_probe = [](const QString&, int) { QThread::msleep(4); };
        viewer.search_input->setText(QStringLiteral("e"));
        run_until([&] {
            return viewer._pdf_search_page_ends.size() >= 120
                   || (!viewer._pdf_search_scanning && !viewer._pdf_search_matches.isEmpty());
        }, 60000);
        grab(&viewer, QStringLiteral("viewer_find_in_progress"));
        run_until([&] { return !viewer._pdf_search_scanning && !viewer._pdf_search_matches.isEmpty(); }, 120000);
        settle(500);
        grab(&viewer, QStringLiteral("viewer_find_done"));
        PDFViewer::_pdf_search_page_probe = nullptr;
    }
    if (wanted(QStringLiteral("metadata"))) {
        const qint64 project =
            test::make_workspace_project({.name = QStringLiteral("Physics"), .sources = 1, .unindexed_share = 1.0}).project_id;
        for (const int authors : {3, 3000}) {
            MetadataFormDialog dialog(1, fixture::many_author_record(authors), project, QStringLiteral("en"),
                                      QStringLiteral("APA7"), QStringLiteral("edit"));
            place(&dialog);
            settle(800);
            grab(&dialog, QStringLiteral("metadata_form_%1_authors").arg(authors));
            if (authors == 3) {
                // The smallest the form may become: the rows around the fields keep their height.
                dialog.resize(dialog.minimumSize());
                settle(300);
                grab(&dialog, QStringLiteral("metadata_form_3_authors_smallest"));
            }
        }
    }
    if (wanted(QStringLiteral("bibliography"))) {
        const test::WorkspaceFixture made = test::make_workspace_project(
            {.name = QStringLiteral("Doi"), .sources = 12, .unindexed_share = 1.0, .citations = 12});
        const auto db = DatabaseManager::connect();
        for (int s = 0; s < 3; ++s)
            db->execute(QStringLiteral("UPDATE sources SET source_type = 'journal', journal = NULL, volume = NULL, pages = NULL, doi = ? WHERE id = ?"),
                        {QStringLiteral("10.5555/harbour.%1").arg(s), made.source_ids[s]});
        db->commit();
        formats::set_doi_metadata_lookup(std::make_shared<SlowDoiLookup>());
        BibliographyPanel panel;
        panel.ask_question = [](const QString&, const QString&) { return true; };
        panel.resize(std::min(900, screen.width() - 40), std::min(screen.height() - 80, 900));
        panel.show();
        panel.set_project(project_record(made.project_id));
        panel.generate_button->click();
        settle(500);
        grab(&panel, QStringLiteral("bibliography_busy"));
        run_until([&] { return !panel.current_bibliography().isEmpty(); }, 30000);
        settle(300);
        grab(&panel, QStringLiteral("bibliography_done"));
    }
    if (wanted(QStringLiteral("cards"))) {
        // The workspace at the screen's size with its side panel open, over sources whose titles
        // and author lines are longer than a card: they end in an ellipsis, not mid-letter.
        const test::WorkspaceFixture made = test::make_workspace_project(
            {.name = QStringLiteral("Long titles"), .sources = 12, .unindexed_share = 1.0});
        const auto db = DatabaseManager::connect();
        for (int s = 0; s < made.source_ids.size(); ++s)
            db->execute(QStringLiteral("UPDATE sources SET title = ? WHERE id = ?"),
                        {QStringLiteral("Ledgers, tide tables and harbour dues of the northern coast between 1750 "
                                        "and 1850: a study of trade, shipping and the merchants of %1 ports")
                             .arg(s + 2),
                         made.source_ids[s]});
        // The first one is a scan waiting for OCR: its card carries the widest status column.
        db->execute(QStringLiteral("UPDATE sources SET ocr_required = 1, ocr_processed = 0 WHERE id = ?"),
                    {made.source_ids.back()});
        db->execute(QStringLiteral("UPDATE project_sources SET reading_status = 'unread' WHERE id = ?"),
                    {made.link_ids.back()});
        db->commit();
        ProjectView view;
        view.resize(screen.width() - 40, screen.height() - 80);
        view.move(20, 20);
        view.show();
        settle(200);
        view.set_project(project_record(made.project_id));
        run_until([&] { return !view._card_build_timer->isActive() && !view.cards().isEmpty(); }, 60000);
        settle(600);
        grab(&view, QStringLiteral("workspace_long_titles_side_panel"));
        // Where the window is too narrow for the panel beside the cards, the user opens it.
        if (!view.side_panel_frame->isVisible()) {
            view.side_panel_toggle_button->click();
            settle(600);
            grab(&view, QStringLiteral("workspace_long_titles_side_panel_opened"));
        }
        // As the main window holds it, beside the project sidebar; then narrower, without an OCR
        // runtime, so that the scan's card offers to install one.
        view.resize(screen.width() - 280, screen.height() - 80);
        settle(600);
        grab(&view, QStringLiteral("workspace_long_titles_beside_sidebar"));
        view.set_tesseract_available(false);
        view.resize(std::min(945, screen.width() - 280), screen.height() - 80);
        settle(900);
        grab(&view, QStringLiteral("workspace_long_titles_narrow_no_ocr_runtime"));
        // Clearing every tag of the project asks first; the question is caught before it is answered.
        answerer.stop();
        QTimer::singleShot(400, [&] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                box->grab().save(QDir(folder).filePath(QStringLiteral("clear_all_tags_question") + suffix));
                grab(&view, QStringLiteral("clear_all_tags_question_over_workspace"));
                if (auto* message = qobject_cast<QMessageBox*>(box))
                    message->reject();
            }
        });
        view._clear_all_project_tags();
        answerer.start();
        view.shutdown_workers(5000);
    }
    if (wanted(QStringLiteral("toast"))) {
        // Each toast a copy can end with, in English and German, over a window of the screen's size.
        QWidget window;
        window.setObjectName(QStringLiteral("mainWindowBody"));
        window.resize(screen.width() - 40, screen.height() - 80);
        window.move(20, 20);
        window.show();
        ToastNotification toast(&window);
        for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
            I18n::instance().load(language);
            const auto t = [](const char* key) { return I18n::instance().t(QString::fromLatin1(key)); };
            const QList<std::pair<QString, QString>> messages = {
                {QStringLiteral("added"), t("citation_added") + QStringLiteral(": (Author0×0 & Author0×1, 1950, p. 14)")},
                {QStringLiteral("note"), t("citation_added") + QStringLiteral(": 12. ") + t("chicago_note_copy_help")},
                {QStringLiteral("paraphrase"),
                 t("citation_copied_for_paraphrase") + QStringLiteral(": (Internationale Arbeitsorganisation, 2021)")},
                {QStringLiteral("incomplete"), t("metadata_incomplete") + QStringLiteral(": ") + t("edit_metadata")},
                {QStringLiteral("failed"), t("citation_save_failed") + QStringLiteral(": ") + t("citation_save_failed_detail")},
            };
            for (const auto& [name, message] : messages) {
                toast.show_message(message, 60000, QStringLiteral("success"));
                settle(400);
                grab(&window, QStringLiteral("toast_%1_%2").arg(language, name));
            }
        }
        I18n::instance().load(QStringLiteral("en"));
    }
    if (wanted(QStringLiteral("semantic"))) {
        const test::WorkspaceFixture made =
            test::make_workspace_project({.name = QStringLiteral("Semantic"), .sources = 20, .unindexed_share = 1.0});
        fixture::make_semantic_index(made.project_id, QStringLiteral("BGEM3_FP32"), 20000);
        fixture::make_unverified_model(QStringLiteral("BGEM3_FP32"));
        SemanticSearchDialog dialog(made.project_id);
        dialog.resize(std::min(1200, screen.width() - 40), std::min(screen.height() - 80, 820));
        dialog.show();
        settle(300);
        grab(&dialog, QStringLiteral("semantic_checking"));
        // Opened while the window still hashes: its probe waits for that check.
        SemanticModelManagerDialog manager;
        manager.resize(std::min(manager.sizeHint().width(), screen.width() - 40), std::min(screen.height() - 80, 820));
        manager.move(20, 20);
        manager.show();
        settle(300);
        grab(&manager, QStringLiteral("model_manager_checking"));
        run_until([&] { return !dialog.property("checking").toBool() && !manager.checking(); }, 120000);
        settle(300);
        grab(&dialog, QStringLiteral("semantic_checked"));
        grab(&manager, QStringLiteral("model_manager_checked"));
        manager.hide();

        // A search click whose check hashes the model again (its files changed since), then
        // its answer. The search that follows has no worker to run: its failure is answered.
        fixture::make_verified_model(QStringLiteral("BGEM3_FP32"));
        dialog._refresh_state();
        run_until([&] { return !dialog.property("checking").toBool(); }, 120000);
        dialog.query_input->setText(QStringLiteral("harbour ledgers"));
        fixture::make_unverified_model(QStringLiteral("BGEM3_FP32"));
        QTimer answerer;
        QObject::connect(&answerer, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->reject();
        });
        answerer.start(100);
        dialog._search();
        settle(300);
        grab(&dialog, QStringLiteral("semantic_search_checking"));
        run_until([&] { return !dialog.search_checking() && !dialog.has_active_search(); }, 120000);
        settle(300);
        grab(&dialog, QStringLiteral("semantic_search_checked"));

        // The chosen-projects picker over 200 projects: its rows at once, their states after.
        fixture::make_projects(200, 3);
        _SemanticProjectPicker picker({made.project_id}, I18n::instance(), &dialog, SemanticModelCode::BGEM3_FP32,
                                      made.project_id);
        picker.show();
        grab(&picker, QStringLiteral("semantic_picker_checking"));
        run_until([&] { return !picker.statuses_checking(); }, 120000);
        settle(300);
        grab(&picker, QStringLiteral("semantic_picker_checked"));
        // The end of the list: scrolled there before the event loop turns once, and settled.
        _SemanticProjectPicker scrolled({made.project_id}, I18n::instance(), &dialog, SemanticModelCode::BGEM3_FP32,
                                        made.project_id);
        scrolled.show();
        scrolled.project_list->verticalScrollBar()->setValue(scrolled.project_list->verticalScrollBar()->maximum());
        grab(&scrolled, QStringLiteral("semantic_picker_end_at_once"));
        run_until([&] { return !scrolled.statuses_checking(); }, 120000);
        settle(300);
        grab(&scrolled, QStringLiteral("semantic_picker_end_checked"));
    }
    end_process(root);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && QByteArray(argv[1]) == "--shots") {
        QStringList only;
        for (int index = 3; index < argc; ++index)
            only << QString::fromLocal8Bit(argv[index]);
        return run_shots(QString::fromLocal8Bit(argv[2]), only, argc, argv);
    }
    if (argc >= 3 && QByteArray(argv[1]) == "--child")
        return run_child(QString::fromLocal8Bit(argv[2]), argc, argv);
    const QStringList names = action_names();
    if (argc >= 2 && QByteArray(argv[1]) == "--list") {
        for (const QString& name : names)
            std::printf("%s\n", qPrintable(name));
        return 0;
    }
    QStringList chosen = names;
    if (argc >= 2) {
        if (!names.contains(QString::fromLocal8Bit(argv[1]))) {
            std::fprintf(stderr, "unknown action %s (--list names them)\n", argv[1]);
            return 2;
        }
        chosen = {QString::fromLocal8Bit(argv[1])};
    }
    int failures = 0;
    for (const QString& name : chosen) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QString::fromLocal8Bit(argv[0]), {QStringLiteral("--child"), name});
        if (!child.waitForFinished(300000)) {
            child.kill();
            child.waitForFinished();
            std::printf("%s: did not finish within 5 minutes\n", qPrintable(name));
            ++failures;
            continue;
        }
        const QByteArray out = child.readAllStandardOutput();
        const QList<QByteArray> lines = out.trimmed().split('\n');
        if (child.exitCode() != 0 || lines.isEmpty() || !lines.back().startsWith(name.toUtf8())) {
            std::printf("%s: failed (exit %d)\n", qPrintable(name), child.exitCode());
            ++failures;
            continue;
        }
        std::printf("%s\n", lines.back().constData());
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
