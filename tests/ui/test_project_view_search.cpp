// The workspace's exact-search results panel: debounce, one search in flight with interruption,
// stale answers, failures, the list in batches grouped by source, the cards and the excerpts.

#include "ui/workspace_indexing_support.h"
#include "ui/workspace_sources_wait.h"

#include "core/i18n.h"
#include "support/temp_storage.h"
#include "support/test_waits.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/search_result_widgets.h"
#include "ui/offscreen_screens.h"
#include "ui/pages/project_view_workers.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <atomic>
#include <functional>
#include <vector>

using namespace velmoran;
using namespace velmoran::test;

using Ranges = QList<QPair<int, int>>;

namespace {

QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

ProjectRecord project(qint64 id)
{
    return *ProjectManager::get_project(id);
}

qint64 make_project(const QString& name)
{
    return ProjectManager::create_project(name, QString(), QStringLiteral("APA7"), QStringLiteral("en"));
}

void execute(const QString& sql)
{
    const auto connection = DatabaseManager::connect();
    connection->execute(sql, {});
    connection->commit();
}

// Page OCR of the live scan that holds until released or cancelled.
struct HeldPageOcr {
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    std::atomic<int> cancelled{0};

    HeldPageOcr()
    {
        SearchEngine::set_page_ocr([this](const QString&, int, const QString&, const CancelCallback& cancel) {
            ++calls;
            while (!release.load()) {
                if (cancel && cancel()) {
                    ++cancelled;
                    return PageOcrText{};
                }
                QThread::msleep(5);
            }
            return PageOcrText{QStringLiteral("Abcd harbour ledgers."), QStringLiteral("eng"), {}, false};
        });
    }
    ~HeldPageOcr() { SearchEngine::set_page_ocr({}); }
};

ExactSearchResult result(qint64 source_id, const QString& title, const QString& text, std::optional<int> page = 0)
{
    ExactSearchResult r;
    r.source_id = source_id;
    r.source_title = title;
    r.chunk_text = text;
    r.type = QStringLiteral("pdf_text");
    r.display_type = QStringLiteral("pdf_passage");
    r.page_number = page;
    return r;
}

QList<SearchResultSourceGroup*> groups(const ProjectView& view)
{
    QList<SearchResultSourceGroup*> found;
    for (int i = 0; i < view.search_results_layout->count(); ++i) {
        if (auto* group = qobject_cast<SearchResultSourceGroup*>(view.search_results_layout->itemAt(i)->widget()))
            found << group;
    }
    return found;
}

QList<SearchResultCard*> cards_of(SearchResultSourceGroup* group)
{
    QList<SearchResultCard*> found;
    for (int i = 0; i < group->cards_layout->count(); ++i) {
        if (auto* card = qobject_cast<SearchResultCard*>(group->cards_layout->itemAt(i)->widget()))
            found << card;
    }
    return found;
}

// A batch's cards come over a few turns of the event loop, many more of them on a busy machine.
bool batch_built(const ProjectView& view)
{
    return QTest::qWaitFor([&view] { return view._search_results_rendered_count == view._search_results_batch_end; },
                           wait_limit_ms(60000));
}

// Runs the event loop until the page's window has gone a few turns without a layout pass asked of
// any of its widgets, and none of the page's own deferred work (its layout pass, the filtering of
// its cards that typing asked for, the card slices that follow) is pending: what is read then is
// what the layouts settled on, however many turns a loaded machine needed to get there.
bool layouts_settled(const ProjectView& view)
{
    struct Requests : QObject {
        const QWidget* top = nullptr;
        int quiet_turns = 0;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::LayoutRequest && watched->isWidgetType()) {
                const auto* widget = static_cast<const QWidget*>(watched);
                if (widget == top || top->isAncestorOf(widget))
                    quiet_turns = 0;
            }
            return false;
        }
    } requests;
    requests.top = view.window();
    qApp->installEventFilter(&requests);
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, &requests, [&requests] { ++requests.quiet_turns; });
    turn.start();
    const bool settled = QTest::qWaitFor(
        [&] {
            // The turns counted are those after the last of that work ran: what it asked for is
            // only posted when it returns.
            bool pending = view.sources_loading();
            for (const QTimer* timer : {view._layout_sync_timer, view._filter_debounce_timer, view._sources_refresh_timer,
                                        view._reference_refresh_timer, view._card_build_timer, view._card_retire_timer,
                                        view._card_refresh_timer})
                pending = pending || timer->isActive();
            if (pending)
                requests.quiet_turns = 0;
            return !pending && requests.quiet_turns >= 3;
        },
        wait_limit_ms(60000));
    qApp->removeEventFilter(&requests);
    return settled;
}

// The display items' excerpts in the order of the list's cards.
QStringList shown_excerpts(const ProjectView& view)
{
    QStringList found;
    for (SearchResultSourceGroup* group : groups(view)) {
        for (SearchResultCard* card : cards_of(group))
            found << card->findChild<QLabel*>(QStringLiteral("searchResultPreview"))->text();
    }
    return found;
}

// The excerpts, highlighted as the cards show them, in display order, of the first `count` items.
QStringList expected_excerpts(const ExactSearchResultList& list, size_t count)
{
    QStringList found;
    for (size_t k = 0; k < std::min(count, list.size()); ++k) {
        const ExactSearchResult item = list.at(k);
        found << ProjectView::_highlighted_search_excerpt(item.chunk_text, item.match_ranges);
    }
    return found;
}

// Each excerpt is as high as a plain label of its text at the width it was given: empty when so.
QString excerpt_height_mismatch(const ProjectView& view)
{
    for (SearchResultExcerptLabel* excerpt : view.search_results_container->findChildren<SearchResultExcerptLabel*>()) {
        QLabel plain;
        plain.setObjectName(excerpt->objectName());
        plain.setTextFormat(Qt::RichText);
        plain.setWordWrap(true);
        plain.setText(excerpt->text());
        plain.ensurePolished();
        const int width = excerpt->width();
        if (width <= 0 || excerpt->heightForWidth(width) != plain.heightForWidth(width)
            || excerpt->height() < plain.heightForWidth(width))
            return QStringLiteral("width %1: %2 (shown %3), a plain label %4")
                .arg(width)
                .arg(excerpt->heightForWidth(width))
                .arg(excerpt->height())
                .arg(plain.heightForWidth(width));
    }
    return {};
}

// Excerpts of a few sentences each, so that they wrap over several lines.
QList<ExactSearchResult> wrapping_results(qint64 first_source, qint64 second_source, int count, const QString& word)
{
    QList<ExactSearchResult> results;
    for (int i = 0; i < count; ++i) {
        QString text;
        for (int s = 0; s <= i % 5; ++s)
            text += QStringLiteral("The %1 ledgers of season %2 record the tolls of every ship that entered. ").arg(word).arg(i);
        results << result(i % 3 ? first_source : second_source, QString(), text.trimmed(), i);
        results.back().match_ranges = {{4, 4 + word.size()}};
    }
    return results;
}

// The page's answer handler as a search thread's answer reaches it, for the text now in the field.
void deliver(ProjectView& view, qint64 project_id, const QString& query, const QList<ExactSearchResult>& results)
{
    view.search_input->blockSignals(true);
    view.search_input->setText(query);
    view.search_input->blockSignals(false);
    const int request = ++view._search_request_id;
    view._search_request_projects.insert(request, project_id);
    view._handle_search_results(request, query, results);
}

int card_count(const ProjectView& view)
{
    int total = 0;
    for (SearchResultSourceGroup* group : groups(view))
        total += static_cast<int>(cards_of(group).size());
    return total;
}

QLabel* empty_label(const ProjectView& view)
{
    return view.search_results_container->findChild<QLabel*>(QStringLiteral("searchEmptyLabel"));
}

// The workspace in a shown window, on a project with two indexed PDFs.
struct Fixture {
    QWidget window;
    ProjectView* view = nullptr;
    qint64 project_id = 0;
    qint64 other_project_id = 0;
    LinkedPdf harbour;
    LinkedPdf river;

    Fixture()
    {
        project_id = make_project(QStringLiteral("Alpha"));
        other_project_id = make_project(QStringLiteral("Beta"));
        const QString a = library_pdf(QStringLiteral("harbour.pdf"));
        make_text_pdf(a, {{QStringLiteral("The harbour ledgers list every ship.")},
                          {QStringLiteral("Abcd ledgers were kept by the harbour master.")}});
        harbour = link_pdf(project_id, QStringLiteral("Harbour Ledgers"), a);
        const QString b = library_pdf(QStringLiteral("river.pdf"));
        make_text_pdf(b, {{QStringLiteral("River trade followed the harbour seasons.")}});
        river = link_pdf(project_id, QStringLiteral("River Trade"), b);
        SearchEngine::index_source(harbour.source_id, harbour.link_id);
        SearchEngine::index_source(river.source_id, river.link_id);

        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(1400, 900);
        window.show();
        view->set_project(project(project_id));
        QVERIFY(wait_for_sources(*view));
        view->_deferred_index_timer->stop();
        // The side panel reads its lists on workers too; what they bring relays out the page, which
        // must not land in the middle of what a test watches.
        QVERIFY(QTest::qWaitFor([this] { return !view->bibliography_panel->status_checking()
                                                && !view->citation_history_panel->is_loading(); },
                                wait_limit_ms(60000)));
        QVERIFY(layouts_settled(*view));
    }

    ~Fixture() { view->shutdown_workers(); }

    // Types into the field as the user does: one change per character.
    void type(const QString& text) const
    {
        for (const QChar c : text)
            view->search_input->setText(view->search_input->text() + c);
    }

    bool settled() const { return !view->_search_in_flight && view->_active_search_threads.isEmpty(); }
};

} // namespace

class TestProjectViewSearch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    void init()
    {
        reset_citation_database();
        SearchEngine::clear_exact_search_memory_caches();
        QDir(get_paths().index_dir).removeRecursively();
    }

    void typing_is_debounced_and_needs_two_characters()
    {
        Fixture f;
        const int before = f.view->_search_request_id;
        f.type(QStringLiteral("h"));
        QVERIFY(!f.view->_search_debounce_timer->isActive());
        QTest::qWait(300);
        QCOMPARE(f.view->_search_request_id, before);
        QVERIFY(f.view->search_results_panel->isHidden());

        // Each key waits for the pause again; the search starts only when it ends, once.
        f.type(QStringLiteral("a"));
        QVERIFY(f.view->_search_debounce_timer->isActive());
        QVERIFY(f.view->_search_debounce_timer->isSingleShot());
        f.type(QStringLiteral("r"));
        QVERIFY(f.view->_search_debounce_timer->isActive());
        QCOMPARE(f.view->_search_request_id, before);
        QTRY_VERIFY(f.view->_search_request_id > before);
        QCOMPARE(f.view->_search_request_id, before + 1);
        QTRY_VERIFY_WITH_TIMEOUT(f.settled() && f.view->_last_search_query == QLatin1String("har"), 10000);
        QVERIFY(batch_built(*f.view));
        QVERIFY(f.view->search_results_panel->isVisible());
        QCOMPARE(f.view->search_results_status->text(),
                 t("search_results_count").replace(QStringLiteral("{count}"),
                                                   QString::number(f.view->_search_results_cache.size())));
        // Both sources hold the word: a group for each.
        QCOMPARE(groups(*f.view).size(), 2);
        QCOMPARE(f.view->_search_request_id, before + 1);
    }

    void a_newer_query_interrupts_the_running_search_and_runs_after_it()
    {
        Fixture f;
        HeldPageOcr ocr;
        // An unindexed scan makes the search read it live, where it can be held.
        const QString scan = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(scan, {{QStringLiteral("Harbour")}});
        link_pdf(f.project_id, QStringLiteral("Scan"), scan);
        f.view->refresh_sources(false);
        QVERIFY(wait_for_sources(*f.view));

        f.view->search_input->setText(QStringLiteral("ab"));
        f.view->_run_search();
        QTRY_VERIFY_WITH_TIMEOUT(ocr.calls.load() == 1, 10000);
        auto* first = qobject_cast<SearchThread*>(f.view->_active_search_threads.value(0));
        QVERIFY(first);
        QSignalSpy first_finished(first, &SearchThread::search_finished);
        QSignalSpy first_failed(first, &SearchThread::search_failed);
        QVERIFY(f.view->search_results_panel->isVisible());
        // The engine's progress over the other sources may already have replaced the first text.
        const QString status = f.view->search_results_status->text();
        QVERIFY2(status == t("searching")
                     || status.startsWith(t("searching_progress").section(QLatin1Char('{'), 0, 0)),
                 qPrintable(status));

        f.view->search_input->setText(QStringLiteral("abc"));
        f.view->_run_search();
        QCOMPARE(f.view->_pending_search_query, QStringLiteral("abc"));
        QTRY_VERIFY_WITH_TIMEOUT(ocr.cancelled.load() == 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(ocr.calls.load() == 2, 10000);
        QCOMPARE(first_finished.count(), 0);
        QCOMPARE(first_failed.count(), 0);
        QCOMPARE(f.view->_inflight_search_query, QStringLiteral("abc"));
        ocr.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(f.settled() && f.view->_last_search_query == QLatin1String("abc"), 10000);
        QVERIFY(batch_built(*f.view));
        // The scan's held page read "Abcd"; the harbour PDF has it too.
        QCOMPARE(groups(*f.view).size(), 2);
    }

    void a_short_query_or_a_project_switch_drops_a_running_search_data()
    {
        QTest::addColumn<bool>("switch_project");
        QTest::newRow("back to one character") << false;
        QTest::newRow("project switch") << true;
    }

    void a_short_query_or_a_project_switch_drops_a_running_search()
    {
        QFETCH(bool, switch_project);
        Fixture f;
        // Results of an earlier search are on show.
        f.view->search_input->setText(QStringLiteral("river"));
        f.view->_run_search();
        QTRY_VERIFY_WITH_TIMEOUT(f.settled() && card_count(*f.view) == 1, 10000);

        HeldPageOcr ocr;
        const QString scan = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(scan, {{QStringLiteral("Harbour")}});
        link_pdf(f.project_id, QStringLiteral("Scan"), scan);
        f.view->refresh_sources(false);
        QVERIFY(wait_for_sources(*f.view));
        f.view->search_input->setText(QStringLiteral("abcd"));
        f.view->_run_search();
        QTRY_VERIFY_WITH_TIMEOUT(ocr.calls.load() == 1, 10000);

        if (switch_project)
            f.view->set_project(project(f.other_project_id));
        else
            f.view->search_input->setText(QStringLiteral("a"));
        // The held page sees the interruption (a thread that has ended no longer reports it).
        QTRY_VERIFY_WITH_TIMEOUT(ocr.cancelled.load() == 1, 5000);
        QVERIFY(f.view->search_results_panel->isHidden());
        QCOMPARE(card_count(*f.view), 0);
        QVERIFY(f.view->_search_results_cache.empty());
        ocr.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(f.settled(), 10000);
        QApplication::processEvents();
        QVERIFY(f.view->search_results_panel->isHidden());
        QCOMPARE(card_count(*f.view), 0);
        QCOMPARE(f.view->search_input->text(), switch_project ? QString() : QStringLiteral("a"));
    }

    void nothing_found_and_a_failed_search_show_the_empty_state_data()
    {
        QTest::addColumn<bool>("fail");
        QTest::newRow("no results") << false;
        QTest::newRow("failure") << true;
    }

    void nothing_found_and_a_failed_search_show_the_empty_state()
    {
        QFETCH(bool, fail);
        Fixture f;
        if (fail)
            execute(QStringLiteral("ALTER TABLE highlights RENAME TO highlights_away"));
        f.view->search_input->setText(QStringLiteral("zzqq"));
        f.view->_run_search();
        QTRY_VERIFY_WITH_TIMEOUT(f.settled(), 10000);
        if (fail)
            execute(QStringLiteral("ALTER TABLE highlights_away RENAME TO highlights"));
        QVERIFY(f.view->search_results_panel->isVisible());
        QVERIFY(empty_label(*f.view));
        QCOMPARE(empty_label(*f.view)->text(), t("no_results_found"));
        QVERIFY(f.view->search_results_status->isVisible());
        if (fail) {
            QVERIFY(f.view->search_results_status->text().startsWith(QStringLiteral("Search failed: ")));
            QVERIFY(f.view->search_results_status->text().contains(QStringLiteral("highlights")));
            QVERIFY(f.view->_search_results_cache.empty());
        } else {
            QCOMPARE(f.view->search_results_status->text(), t("no_results_found"));
        }
    }

    void results_render_in_batches_of_fifty_grouped_by_source()
    {
        Fixture f;
        // Three sources of 40 results each: the second and third groups straddle a batch.
        QList<ExactSearchResult> results;
        for (int i = 0; i < 120; ++i) {
            const qint64 source = i < 40 ? f.harbour.source_id : (i < 80 ? f.river.source_id : 0);
            const QString text = QStringLiteral("Passage %1 on the harbour.").arg(i);
            results << result(source, source ? QString() : QStringLiteral("Loose Notes"), text, i);
            results.back().match_ranges = {{text.indexOf(QStringLiteral("harbour")), text.indexOf(QStringLiteral("harbour")) + 7}};
        }
        f.view->search_input->setText(QStringLiteral("harbour"));
        f.view->_search_debounce_timer->stop();
        f.view->_search_request_projects.insert(f.view->_search_request_id, f.project_id);
        f.view->_handle_search_results(f.view->_search_request_id, QStringLiteral("harbour"), results);

        const QList<std::pair<int, bool>> steps{{50, true}, {100, true}, {120, false}};
        for (qsizetype step = 0; step < steps.size(); ++step) {
            if (step > 0)
                f.view->search_results_load_more_button->click();
            QVERIFY(batch_built(*f.view));
            QCOMPARE(card_count(*f.view), steps[step].first);
            QCOMPARE(f.view->search_results_load_more_button != nullptr, steps[step].second);
            if (f.view->search_results_load_more_button) {
                QCOMPARE(f.view->search_results_load_more_button->text(), t("semantic_load_more"));
                QCOMPARE(f.view->search_results_load_more_button->objectName(), QStringLiteral("dialogSecondaryButton"));
                QVERIFY(f.view->search_results_load_more_button->minimumHeight() >= 36);
            }
            // One header per source, however many batches its cards came in.
            QCOMPARE(groups(*f.view).size(), step == 0 ? 2 : 3);
            if (step == 0) {
                const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
                if (!dir.isEmpty()) {
                    f.view->search_results_scroll_area->widget()->adjustSize();
                    QApplication::processEvents();
                    f.window.grab().save(QDir(dir).filePath(QStringLiteral("search_panel_groups.png")));
                    f.view->search_results_scroll_area->ensureWidgetVisible(f.view->search_results_load_more_button);
                    QApplication::processEvents();
                    f.window.grab().save(QDir(dir).filePath(QStringLiteral("search_panel_load_more.png")));
                }
            }
        }
        const QList<SearchResultSourceGroup*> shown = groups(*f.view);
        QCOMPARE(shown[0]->title_label->full_text(), QStringLiteral("Harbour Ledgers"));
        QCOMPARE(shown[0]->meta_label->text(), QStringLiteral("Berg, A. • 2021"));
        QCOMPARE(cards_of(shown[1]).size(), 40);
        // A source the page does not list is named by the result, with no author and no date.
        QCOMPARE(shown[2]->title_label->full_text(), QStringLiteral("Loose Notes"));
        QCOMPARE(shown[2]->meta_label->text(), t("unknown_author") + QStringLiteral(" • ") + t("no_date"));
        QVERIFY(cards_of(shown[2]).front()->property("disabled").toBool());
        QCOMPARE(cards_of(shown[2]).front()->toolTip(), t("search_result_unavailable"));
    }

    // The excerpts of a batch are laid out for their size a bounded number of times, whatever the
    // layouts of the panel, its groups and its scroll area ask; a pass at a width already seen
    // lays nothing out again, and heights stay those the label itself gives.
    void a_batch_lays_its_excerpts_out_a_bounded_number_of_times()
    {
        Fixture f;
        QList<ExactSearchResult> results;
        for (int i = 0; i < 60; ++i) {
            QString text;
            for (int s = 0; s <= i % 7; ++s)
                text += QStringLiteral("The harbour ledgers of season %1 record the tolls of every ship that entered. ").arg(s);
            results << result(i % 2 ? f.harbour.source_id : f.river.source_id, QString(), text.trimmed(), i);
            results.back().match_ranges = {{4, 11}};
        }
        f.view->search_input->setText(QStringLiteral("harbour"));
        f.view->_search_debounce_timer->stop();
        f.view->_search_request_projects.insert(f.view->_search_request_id, f.project_id);
        const qint64 before = SearchResultExcerptLabel::text_layouts();
        f.view->_handle_search_results(f.view->_search_request_id, QStringLiteral("harbour"), results);
        QVERIFY(batch_built(*f.view));
        QVERIFY(layouts_settled(*f.view));
        const QList<SearchResultExcerptLabel*> excerpts =
            f.view->search_results_container->findChildren<SearchResultExcerptLabel*>();
        QCOMPARE(excerpts.size(), 50);
        const qint64 first_pass = SearchResultExcerptLabel::text_layouts() - before;
        // Its size hints and its height at the few widths the panel passes through (the cards built
        // before the list's scroll bar shows see one width more).
        QVERIFY2(first_pass <= 50 * 7, qPrintable(QString::number(first_pass)));

        // Another layout pass at the same size: nothing to shape.
        const qint64 settled = SearchResultExcerptLabel::text_layouts();
        f.view->_schedule_layout_sync();
        f.view->search_results_container->updateGeometry();
        QVERIFY(layouts_settled(*f.view));
        QCOMPARE(SearchResultExcerptLabel::text_layouts(), settled);

        // What is shown is what a plain label of that text would show.
        for (SearchResultExcerptLabel* excerpt : excerpts) {
            QLabel plain;
            plain.setObjectName(excerpt->objectName());
            plain.setTextFormat(Qt::RichText);
            plain.setWordWrap(true);
            plain.setText(excerpt->text());
            plain.ensurePolished();
            QVERIFY(excerpt->width() > 0);
            QCOMPARE(excerpt->heightForWidth(excerpt->width()), plain.heightForWidth(excerpt->width()));
            QVERIFY(excerpt->height() >= excerpt->heightForWidth(excerpt->width()));
        }
    }

    // The panel floats over the library: what changes inside it (the status text while a search
    // runs, the arriving results, a further batch) relays out the panel, never the page and the
    // window around it, whose word-wrapped labels would all be laid out again on every change; and
    // a batch's cards are built a few per turn of the event loop.
    void results_arrive_in_slices_that_relay_out_only_the_panel()
    {
        Fixture f;
        // A turn with no time to spend builds one card: the turns can be counted.
        f.view->_search_results_turn_budget_ms = 0;
        QList<ExactSearchResult> results;
        for (int i = 0; i < 120; ++i)
            results << result(i % 3 ? f.harbour.source_id : f.river.source_id, QString(),
                              QStringLiteral("The harbour ledgers of season %1 record the tolls of every ship.").arg(i), i);
        f.view->search_input->setText(QStringLiteral("harbour"));
        f.view->_search_debounce_timer->stop();
        f.view->_search_request_projects.insert(f.view->_search_request_id, f.project_id);
        // As a search runs: the panel is shown with its status.
        f.view->_show_search_results_panel();
        f.view->_update_search_results_status(t("searching"));
        QVERIFY(layouts_settled(*f.view));
        QVERIFY(f.view->search_results_panel->isVisible());

        struct LayoutRequests : QObject {
            QWidget* panel = nullptr;
            QWidget* list = nullptr;
            QStringList outside;
            int list_passes = 0;
            bool eventFilter(QObject* watched, QEvent* event) override
            {
                if (event->type() == QEvent::LayoutRequest && watched->isWidgetType()) {
                    auto* widget = static_cast<QWidget*>(watched);
                    if (widget == list)
                        ++list_passes;
                    else if (widget != panel && !panel->isAncestorOf(widget))
                        outside << (widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                                  : widget->objectName());
                }
                return false;
            }
        } requests;
        requests.panel = f.view->search_results_panel;
        requests.list = f.view->search_results_container;
        qApp->installEventFilter(&requests);
        const auto steps = std::vector<std::pair<const char*, std::function<void()>>>{
            {"progress", [&] { f.view->_update_search_results_status(QStringLiteral("Searching... 1/2")); }},
            {"results", [&] { f.view->_handle_search_results(f.view->_search_request_id, QStringLiteral("harbour"), results); }},
            {"next batch", [&] { f.view->search_results_load_more_button->click(); }},
        };
        for (const auto& [name, step] : steps) {
            requests.outside.clear();
            requests.list_passes = 0;
            const qsizetype cards_before = f.view->search_results_container->findChildren<SearchResultCard*>().size();
            int turns = 0;
            QTimer turn_probe;
            turn_probe.setInterval(0);
            connect(&turn_probe, &QTimer::timeout, [&turns] { ++turns; });
            turn_probe.start();
            step();
            // The turn that asks for a batch builds only its first cards, the rest come in later
            // turns: building and laying out fifty at once held a real window for 200-500 ms.
            const qsizetype built_at_once =
                f.view->search_results_container->findChildren<SearchResultCard*>().size() - cards_before;
            QVERIFY2(built_at_once <= 1, qPrintable(QStringLiteral("%1: %2").arg(name).arg(built_at_once)));
            QVERIFY(batch_built(*f.view));
            const int filling_turns = turns;
            QVERIFY(layouts_settled(*f.view));
            turn_probe.stop();
            QVERIFY2(requests.outside.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(name, requests.outside.join(u','))));
            // The list is laid out once a turn at most, not once per card it receives.
            QVERIFY2(requests.list_passes <= filling_turns + 3,
                     qPrintable(QStringLiteral("%1: %2 passes in %3 turns").arg(name).arg(requests.list_passes).arg(filling_turns)));
        }
        qApp->removeEventFilter(&requests);
        QCOMPARE(f.view->_search_results_rendered_count, 100);
        QCOMPARE(f.view->search_results_container->findChildren<SearchResultCard*>().size(), 100);
        // The panel keeps the place and size the page gives it.
        const QRect expected = ProjectView::_search_panel_rect_for(f.view->library_container->width(),
                                                                    f.view->library_container->height());
        QCOMPARE(f.view->search_results_panel->geometry(), expected);
    }

    // A batch fills over turns of the event loop, with the loop running between them: a turn
    // builds cards until its time is spent, at least one. With no time at all the loop sees every
    // count on the way; with the page's own it sees fewer, and the list ends the same.
    void a_batch_fills_over_turns_with_the_event_loop_running_between()
    {
        Fixture f;
        const QList<ExactSearchResult> results =
            wrapping_results(f.harbour.source_id, f.river.source_id, 70, QStringLiteral("harbour"));
        const ExactSearchResultList listed = ExactSearchResultList::grouped(ExactSearchHits::from_results({results.begin(), results.end()}));
        QStringList lists;
        for (const int budget : {0, f.view->_search_results_turn_budget_ms}) {
            f.view->_reset_search_ui();
            QApplication::processEvents();
            f.view->_search_results_turn_budget_ms = budget;
            QList<int> seen;
            QTimer probe;
            probe.setInterval(0);
            connect(&probe, &QTimer::timeout, [&] {
                const int count = f.view->_search_results_rendered_count;
                if (seen.isEmpty() || seen.back() != count)
                    seen << count;
            });
            probe.start();
            deliver(*f.view, f.project_id, QStringLiteral("harbour"), results);
            // What the turn of the answer built, before the loop runs again.
            seen << f.view->_search_results_rendered_count;
            QVERIFY(batch_built(*f.view));
            QVERIFY(layouts_settled(*f.view));
            probe.stop();
            if (budget == 0) {
                QList<int> every;
                for (int count = 1; count <= 50; ++count)
                    every << count;
                QCOMPARE(seen, every);
            } else {
                QVERIFY(!seen.isEmpty() && seen.back() == 50);
                QVERIFY(seen.size() <= 50);
            }
            QCOMPARE(shown_excerpts(*f.view), expected_excerpts(listed, 50));
            QVERIFY(f.view->search_results_load_more_button);
            const QString mismatch = excerpt_height_mismatch(*f.view);
            QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        }
    }

    // What changes while a batch still fills ends in the list and the heights it calls for: the
    // window resized (cards built before re-wrap, cards built after take the new width), a new
    // query's answer (nothing of the old list stays, nothing of it is added later).
    void a_resize_or_a_new_query_while_a_batch_fills_ends_right_data()
    {
        QTest::addColumn<bool>("new_query");
        QTest::newRow("resize") << false;
        QTest::newRow("new query") << true;
    }

    void a_resize_or_a_new_query_while_a_batch_fills_ends_right()
    {
        QFETCH(bool, new_query);
        Fixture f;
        // One card a turn, so that the change lands in the middle of the batch.
        f.view->_search_results_turn_budget_ms = 0;
        const QList<ExactSearchResult> first =
            wrapping_results(f.harbour.source_id, f.river.source_id, 70, QStringLiteral("harbour"));
        const QList<ExactSearchResult> second =
            wrapping_results(f.river.source_id, f.harbour.source_id, 30, QStringLiteral("river"));
        const QSize before = f.window.size();
        bool changed = false;
        int changed_at = 0;
        QTimer probe;
        probe.setInterval(0);
        connect(&probe, &QTimer::timeout, [&] {
            if (changed || f.view->_search_results_rendered_count < 12)
                return;
            changed = true;
            changed_at = f.view->_search_results_rendered_count;
            if (new_query)
                deliver(*f.view, f.project_id, QStringLiteral("river"), second);
            else
                f.window.resize(before.width() - 500, before.height() - 100);
        });
        probe.start();
        deliver(*f.view, f.project_id, QStringLiteral("harbour"), first);
        QTRY_VERIFY_WITH_TIMEOUT(changed, 10000);
        QVERIFY(changed_at < 50);
        QVERIFY(batch_built(*f.view));
        probe.stop();
        // Let the deferred deletions and the last layout passes run.
        QVERIFY(layouts_settled(*f.view));
        const QList<ExactSearchResult>& answer = new_query ? second : first;
        const ExactSearchResultList listed = ExactSearchResultList::grouped(ExactSearchHits::from_results({answer.begin(), answer.end()}));
        QCOMPARE(f.view->search_results_container->findChildren<SearchResultCard*>().size(), qsizetype(new_query ? 30 : 50));
        QCOMPARE(shown_excerpts(*f.view), expected_excerpts(listed, 50));
        QCOMPARE(f.view->search_results_load_more_button != nullptr, !new_query);
        QCOMPARE(f.view->_last_search_query, new_query ? QStringLiteral("river") : QStringLiteral("harbour"));
        if (!new_query) {
            QCOMPARE(f.view->search_results_panel->geometry(),
                     ProjectView::_search_panel_rect_for(f.view->library_container->width(),
                                                         f.view->library_container->height()));
        }
        const QString mismatch = excerpt_height_mismatch(*f.view);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // Every card is as wide as the list gives it.
        const QList<SearchResultCard*> all = f.view->search_results_container->findChildren<SearchResultCard*>();
        for (SearchResultCard* card : all)
            QCOMPARE(card->width(), all.front()->width());
        QVERIFY(all.front()->width() <= f.view->search_results_scroll_area->viewport()->width());
    }

    void results_of_one_source_stay_together_in_the_order_of_their_first_result()
    {
        Fixture f;
        QList<ExactSearchResult> results{result(f.harbour.source_id, QString(), QStringLiteral("one")),
                                         result(f.river.source_id, QString(), QStringLiteral("two")),
                                         result(f.harbour.source_id, QString(), QStringLiteral("three"), 4)};
        f.view->_rebuild_search_results({results.begin(), results.end()});
        // The cards come over several turns.
        QTRY_VERIFY(batch_built(*f.view));
        const QList<SearchResultSourceGroup*> shown = groups(*f.view);
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0]->title_label->full_text(), QStringLiteral("Harbour Ledgers"));
        QCOMPARE(cards_of(shown[0]).size(), 2);
        QCOMPARE(shown[1]->title_label->full_text(), QStringLiteral("River Trade"));
        // Page index 4 is page 5 to the reader.
        SearchResultCard* third = cards_of(shown[0])[1];
        const QLabel* meta = third->findChild<QLabel*>(QStringLiteral("searchResultGroupMeta"));
        QCOMPARE(meta->text(), QStringLiteral("PDF passage · ") + t("page_abbr") + QStringLiteral(" 5"));
        QCOMPARE(meta->toolTip(), QStringLiteral("Text extracted from the selectable text layer of the PDF."));
        QCOMPARE(third->findChild<QFrame*>(QStringLiteral("searchResultDot"))->property("type").toString(),
                 QStringLiteral("pdf_text"));
    }

    void kinds_of_passage_read_their_labels_data()
    {
        QTest::addColumn<QString>("display_type");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("label");
        QTest::newRow("display type wins") << "OCR_passage" << "pdf_text" << "OCR passage";
        QTest::newRow("type alone") << "" << " highlight " << "Highlight";
        QTest::newRow("pdf note") << "pdf_note" << "" << "PDF note";
        QTest::newRow("project note") << "project_note" << "" << "Project note";
        QTest::newRow("nothing") << "" << "" << "PDF passage";
        QTest::newRow("unknown") << "scribble" << "" << "PDF passage";
    }

    void kinds_of_passage_read_their_labels()
    {
        QFETCH(QString, display_type);
        QFETCH(QString, type);
        QFETCH(QString, label);
        QCOMPARE(_search_result_kind_label(_search_result_kind(display_type, type)), label);
    }

    void excerpts_emphasise_valid_ranges_as_escaped_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Ranges>("ranges");
        QTest::addColumn<QString>("html");
        const QString open = QStringLiteral("<span style=\"background-color:#FDE68A; color:#1F2937; font-weight:600;\">");
        const QString close = QStringLiteral("</span>");
        QTest::newRow("overlap keeps the first") << "abcdefghijkl" << Ranges{{5, 9}, {3, 7}}
                                                 << "abc" + open + "defg" + close + "hijkl";
        QTest::newRow("past the end ignored") << "abcdef" << Ranges{{2, 9}, {4, 4}} << "abcdef";
        QTest::newRow("markup is text") << "a<b>&\"x'\ny" << Ranges{{1, 4}}
                                        << "a" + open + "&lt;b&gt;" + close + "&amp;&quot;x&#x27;<br>y";
        QTest::newRow("code points, not units") << QStringLiteral("𝔸𝔹 harbour") << Ranges{{3, 10}}
                                                << QStringLiteral("𝔸𝔹 ") + open + "harbour" + close;
        QTest::newRow("duplicates once") << "abcd" << Ranges{{0, 2}, {0, 2}} << open + "ab" + close + "cd";
    }

    void excerpts_emphasise_valid_ranges_as_escaped_text()
    {
        QFETCH(QString, text);
        QFETCH(Ranges, ranges);
        QFETCH(QString, html);
        std::vector<std::pair<qsizetype, qsizetype>> given;
        for (const auto& [start, end] : ranges)
            given.emplace_back(start, end);
        QCOMPARE(ProjectView::_highlighted_search_excerpt(text, given), html);
    }

    // A search with many hits reaches the panel as its thread left it: grouped by source there and
    // shared rather than copied; only the rows shown are made into records, one batch at a time.
    void many_hits_make_records_only_for_the_rows_shown()
    {
        Fixture f;
        QList<QStringList> pages;
        for (int page = 0; page < 4; ++page) {
            QStringList lines;
            for (int line = 0; line < 25; ++line)
                lines << QStringLiteral("Harbour entry %1 of page %2.").arg(line).arg(page);
            pages << lines;
        }
        const QString path = library_pdf(QStringLiteral("logbook.pdf"));
        make_text_pdf(path, pages);
        const LinkedPdf logbook = link_pdf(f.project_id, QStringLiteral("Harbour Logbook"), path);
        SearchEngine::index_source(logbook.source_id, logbook.link_id);
        // A scan read live last, held there so that the search's answer can be watched.
        HeldPageOcr ocr;
        const QString scan = library_pdf(QStringLiteral("scan.pdf"));
        make_scan_pdf(scan, {{QStringLiteral("Harbour")}});
        link_pdf(f.project_id, QStringLiteral("Scan"), scan);
        f.view->refresh_sources(false);
        QVERIFY(wait_for_sources(*f.view));

        f.view->search_input->setText(QStringLiteral("harbour"));
        f.view->_search_debounce_timer->stop();
        f.view->_run_search();
        auto* thread = qobject_cast<SearchThread*>(f.view->_active_search_threads.value(0));
        QVERIFY(thread);
        QSignalSpy finished(thread, &SearchThread::search_finished);
        QTRY_VERIFY_WITH_TIMEOUT(ocr.calls.load() == 1, 10000);
        ocr.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(f.settled() && f.view->_last_search_query == QLatin1String("harbour"), 10000);
        QCOMPARE(finished.count(), 1);

        const auto sent = finished.at(0).at(2).value<ExactSearchResultList>();
        const ExactSearchResultList& kept = f.view->_search_results_cache;
        QVERIFY(sent.display_order);
        QVERIFY(sent.size() > 100);
        QCOMPARE(kept.hits.get(), sent.hits.get());
        QCOMPARE(kept.display_order.get(), sent.display_order.get());
        QCOMPARE(f.view->_search_results_display_items.display_order.get(), sent.display_order.get());
        QVERIFY(batch_built(*f.view));
        QCOMPARE(sent.hits->records_made(), size_t(50));
        QCOMPARE(card_count(*f.view), 50);
        // The listing keeps each source's results together, in the order of their first result.
        QList<qint64> sources_in_order;
        for (size_t k = 0; k < sent.size(); ++k) {
            const qint64 source = sent.hits->source_id((*sent.display_order)[k]);
            if (sources_in_order.isEmpty() || sources_in_order.back() != source) {
                QVERIFY(!sources_in_order.contains(source));
                sources_in_order << source;
            }
        }
        QCOMPARE(sources_in_order.size(), 4);

        const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
        if (!dir.isEmpty()) {
            for (const QSize size : {QSize(1920, 1080), QSize(1366, 768)}) {
                f.window.resize(size);
                QApplication::processEvents();
                f.view->_sync_search_results_width();
                QApplication::processEvents();
                f.window.grab().save(QDir(dir).filePath(
                    QStringLiteral("search_panel_frequent_%1x%2.png").arg(size.width()).arg(size.height())));
            }
        }

        f.view->search_results_load_more_button->click();
        QVERIFY(batch_built(*f.view));
        QCOMPARE(card_count(*f.view), 100);
        QCOMPARE(sent.hits->records_made(), size_t(100));
    }

    void cards_open_by_enter_space_or_left_click_and_the_cache_comes_back()
    {
        Fixture f;
        f.view->search_input->setText(QStringLiteral("abcd"));
        f.view->_run_search();
        QTRY_VERIFY_WITH_TIMEOUT(f.settled() && card_count(*f.view) == 1, 10000);
        SearchResultCard* card = cards_of(groups(*f.view).front()).front();
        QCOMPARE(card->source_id(), f.harbour.source_id);
        QCOMPARE(card->page_number(), 1);

        QSignalSpy opened(f.view, &ProjectView::search_result_requested);
        QTest::mouseClick(card, Qt::RightButton);
        QCOMPARE(opened.count(), 0);
        QTest::keyClick(card, Qt::Key_A);
        QCOMPARE(opened.count(), 0);
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            f.view->search_results_panel->show();
            card->setFocus();
            QTest::keyClick(card, key);
            QVERIFY(f.view->search_results_panel->isHidden());
        }
        f.view->search_results_panel->show();
        QTest::mouseClick(card, Qt::LeftButton);
        QCOMPARE(opened.count(), 4);
        QCOMPARE(opened.front(), (QList<QVariant>{f.harbour.source_id, 1}));
        QVERIFY(f.view->search_results_panel->isHidden());

        // The passage is most of the card: a click on its text, delivered where the window
        // system would deliver it, opens the page as well.
        f.view->search_results_panel->show();
        auto* preview = card->findChild<QLabel*>(QStringLiteral("searchResultPreview"));
        QVERIFY(preview);
        // A busy machine can take more than one event turn to lay the shown panel out.
        QTRY_VERIFY_WITH_TIMEOUT(preview->isVisible() && !preview->rect().isEmpty(), 10000);
        QWidget* top = card->window();
        const QPoint on_text = top->mapFromGlobal(preview->mapToGlobal(preview->rect().center()));
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, on_text);
        QCOMPARE(opened.count(), 5);

        // Focusing the field again shows the cached results without a new search.
        const int request = f.view->_search_request_id;
        QFocusEvent focus(QEvent::FocusIn, Qt::MouseFocusReason);
        QApplication::sendEvent(f.view->search_input, &focus);
        QVERIFY(f.view->search_results_panel->isVisible());
        QCOMPARE(card_count(*f.view), 1);
        QApplication::processEvents();
        QCOMPARE(f.view->_search_request_id, request);
        QVERIFY(f.view->_active_search_threads.isEmpty());

        // A card without a source cannot be opened.
        SearchResultCard orphan{QVariant(), QVariant(QStringLiteral("x"))};
        QSignalSpy orphan_spy(&orphan, &SearchResultCard::activated);
        QTest::keyClick(&orphan, Qt::Key_Return);
        QCOMPARE(orphan_spy.count(), 0);
        QCOMPARE(orphan.page_number(), 0);
    }
};

int main(int argc, char** argv)
{
    TemporaryStorageRoot storage;
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), QRect(0, 0, 2560, 1600)}});
    QApplication app(argc, argv);
    TestProjectViewSearch test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_view_search.moc"
