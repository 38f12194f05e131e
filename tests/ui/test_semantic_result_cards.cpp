// The search window's result cards: the intake of a run payload into the virtual list and the
// broader widget cards, opening results, context expansion through the search service, the
// compatibility proxies and the selection mode. Captures go to VELMORAN_SEMANTIC_SHOTS.

#include "core/i18n.h"
#include "core/project_manager.h"
#include "database/db_manager.h"
#include "ui/modal_answerer.h"
#include "support/temp_storage.h"
#include "ui/components/clipboard_writer.h"
#include "ui/components/semantic_result_cards.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/responsive.h"
#include "ui/theme.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Builds one passage record as the search would deliver it. The row id is 100 plus the page, so
// page 2 gives row 102; the context tests rely on that sum. It sets no project or model, which
// leaves those to the window or the card.
QVariantMap result(const QString& id, int page, const QString& text, qint64 source = 7)
{
    return {{QStringLiteral("passage_id"), id},
            {QStringLiteral("source_id"), source},
            {QStringLiteral("page_number"), page},
            {QStringLiteral("row_id"), 100 + page},
            {QStringLiteral("source_title"), QStringLiteral("Rivers and their floods")},
            {QStringLiteral("content_type"), QStringLiteral("pdf_text")},
            {QStringLiteral("match_type"), QStringLiteral("semantic")},
            {QStringLiteral("chunk_text"), text},
            {QStringLiteral("rank_score"), 0.8}};
}

// Adds a position inside the page to a plain record. Page 3 and block 2 are fixed, so two anchored
// records with the same source lie in the same block and differ only in sentence and character
// range, which makes neighbours eligible for merging.
QVariantMap anchored(const QString& id, int sentence, int offset, int end, const QString& text)
{
    QVariantMap record = result(id, 3, text);
    record.insert(QStringLiteral("passage_anchor"),
                  QVariantMap{{QStringLiteral("block_id"), 2},
                              {QStringLiteral("sentence_index"), sentence},
                              {QStringLiteral("character_offset"), offset},
                              {QStringLiteral("character_end"), end}});
    return record;
}

// A project note has a row but no source or page, so it can be opened as a note but not as a
// source passage, and it cannot be used as a source filter.
QVariantMap note_result()
{
    return {{QStringLiteral("passage_id"), QStringLiteral("note1")},
            {QStringLiteral("content_type"), QStringLiteral("project_note")},
            {QStringLiteral("row_id"), 9},
            {QStringLiteral("chunk_text"), QStringLiteral("A note on sediment transport.")}};
}

// Wraps the lists in the map that _show_results takes. The diagnostic carries facts about the
// answer, such as the token, the total or a code; the snapshot carries how it was asked for, such
// as append_page or decision_resolved.
QVariant payload(const QVariantList& results, const QVariantList& broader = {}, const QVariantMap& diagnostic = {},
                 const QVariantMap& snapshot = {})
{
    return QVariantMap{{QStringLiteral("results"), results},
                       {QStringLiteral("broader_results"), broader},
                       {QStringLiteral("omissions"), QVariantList()},
                       {QStringLiteral("diagnostic"), diagnostic},
                       {QStringLiteral("snapshot"), snapshot}};
}

// Makes records with distinct ids and pages starting at first: many(2, 4) yields p4 and p5, which
// do not collide with the p0 to p3 of many(4). They have no anchors, so the number of cards equals
// the count.
QVariantList many(int count, int first = 0)
{
    QVariantList results;
    for (int i = first; i < first + count; ++i)
        results << result(QStringLiteral("p%1").arg(i), i,
                          QStringLiteral("Passage %1 on how river floods move sediment downstream.").arg(i));
    return results;
}

// An empty value turns captures off.
QString shots_dir()
{
    return qEnvironmentVariable("VELMORAN_SEMANTIC_SHOTS");
}

} // namespace

// Runs the search window's result handling against a real schema in temporary storage. The
// storage, the project and the captured clipboard text are shared by the whole run, while tests
// that need a search window build a new one with make_dialog.
class TestSemanticResultCards : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Id of the project made in initTestCase; it is 0 until then.
    qint64 _project = 0;
    // Plain text of the latest copy, filled by the writer installed in initTestCase so that the
    // system clipboard is left alone.
    QString _clipboard;

    // Returns a window whose start-up checks have been waited for, up to 20 seconds, so that a
    // late answer does not change the view state in the middle of a test.
    std::unique_ptr<SemanticSearchDialog> make_dialog()
    {
        auto dialog = std::make_unique<SemanticSearchDialog>(_project);
        // Stands for the model of a finished search. No search runs here, yet records without a
        // model of their own must open and expand with this code.
        dialog->_executed_model_code = QStringLiteral("MINILM_TEST");
        // The model and index checks answer off the GUI thread.
        QTest::qWaitFor([&] { return !dialog->state_checking(); }, 20000);
        return dialog;
    }

    // Saves a picture of the widget, or returns at once when no folder is set. The short wait lets
    // layout and painting finish before the grab.
    void capture(QWidget& widget, const QString& name)
    {
        if (shots_dir().isEmpty())
            return;
        QDir().mkpath(shots_dir());
        QTest::qWait(60);
        widget.grab().save(shots_dir() + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

private Q_SLOTS:
    // QTest calls this once before the other tests. The order matters: storage must be valid
    // before the schema is written, and the schema must exist before a project can be stored.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        _project = ProjectManager::create_project(QStringLiteral("Thesis"), QString(), QStringLiteral("apa7"));
        // The writer captures this test object and returns true to report a successful copy.
        set_clipboard_writer([this](const QString& plain, const QString&) {
            _clipboard = plain;
            return true;
        });
    }

    // Removes the writer, which holds a pointer to the test object, before that object goes away.
    void cleanupTestCase() { set_clipboard_writer({}); }

    void intake_lists_grouped_cards_and_broader_cards()
    {
        auto dialog = make_dialog();
        // Four records become three cards. The first two share source, page and block and lie only
        // 10 characters apart (90 to 100), so they merge; the passage on page 8 and the note stay
        // alone.
        const QVariantList results{anchored("a", 1, 0, 90, "Floods carry sediment."),
                                   anchored("b", 3, 100, 180, "The sediment settles on the plain."),
                                   result("c", 8, "Levees change the river."), note_result()};
        dialog->_show_results(payload(results, {result("w1", 20, "A wider passage."), result("w2", 21, "Another.")},
                                      {{QStringLiteral("result_set_token"), QStringLiteral("tok")}}));
        QCOMPARE(dialog->_results.size(), 3);
        QCOMPARE(dialog->_cards.size(), 3);
        QCOMPARE(dialog->_result_model->rowCount(), 3);
        // A merged card joins its passages in reading order with a blank line between them.
        QCOMPARE(dialog->_result_model->result_at(0)->value(QStringLiteral("chunk_text")).toString(),
                 QStringLiteral("Floods carry sediment.\n\nThe sediment settles on the plain."));
        // The count of single passages still sees four, although only three cards are shown.
        QCOMPARE(dialog->_display_atomic_count, 4);
        QCOMPARE(dialog->_broader_cards.size(), 2);
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_result_count"));
        QCOMPARE(to_string(dialog->_view_state), QStringLiteral("results"));
        // The window has not been shown yet, so isVisible would be false for every widget.
        // isHidden tells whether a widget itself was hidden.
        QVERIFY(!dialog->result_container->isHidden());
        QVERIFY(!dialog->result_scroll->isHidden());
        QVERIFY(!dialog->broader_section->isHidden());
        // The broader section is offered but starts collapsed; its cards appear once the toggle is
        // checked further down.
        QVERIFY(dialog->broader_cards_container->isHidden());
        QCOMPARE(dialog->_result_set_token, QStringLiteral("tok"));
        // Broader cards belong to the window's project and the model of the shown results.
        QCOMPARE(dialog->_broader_cards.first()->project_id, _project);
        QCOMPARE(dialog->_broader_cards.first()->model_code, QStringLiteral("MINILM_TEST"));

        // An appended page that repeats a shown record adds no card; a new one is appended.
        dialog->_show_results(payload({result("c", 8, "Levees change the river."), result("d", 9, "Deltas grow.")}, {},
                                      {}, {{QStringLiteral("append_page"), true}}));
        // Three cards plus the new "d" make 4, as "c" is recognised by its key and skipped.
        QCOMPARE(dialog->_results.size(), 4);
        QCOMPARE(dialog->_cards.size(), 4);
        // The appended page brings no broader results, and the two cards from the first page must
        // survive that.
        QCOMPARE(dialog->_broader_cards.size(), 2);

        dialog->resize(1100, 760);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        capture(*dialog, QStringLiteral("results_wide_with_merged_card"));
        dialog->broader_toggle->setChecked(true);
        QVERIFY(!dialog->broader_cards_container->isHidden());
        dialog->resize(1100, 1060);
        capture(*dialog, QStringLiteral("broader_section_with_widget_cards"));
    }

    // The key decides whether a record on a later page is already listed, so it must separate
    // different passages and match repeated ones.
    void result_keys()
    {
        // An empty passage id forces the key to be built from the other fields.
        QVariantMap plain = result(QString(), 4, "Floods carry sediment.");
        plain.insert(QStringLiteral("project_id"), 3);
        const SemanticResultKey key = SemanticSearchDialog::_result_key(plain);
        // Without a passage id every one of project, row, source, page, type and text counts.
        for (const auto& [field, value] : std::vector<std::pair<QString, QVariant>>{
                 {QStringLiteral("project_id"), 4},
                 {QStringLiteral("row_id"), 999},
                 {QStringLiteral("source_id"), 8},
                 {QStringLiteral("page_number"), 5},
                 {QStringLiteral("content_type"), QStringLiteral("ocr_text")},
                 {QStringLiteral("chunk_text"), QStringLiteral("Other text.")}}) {
            QVariantMap changed = plain;
            changed.insert(field, value);
            QVERIFY2(SemanticSearchDialog::_result_key(changed) != key, qPrintable(field));
        }
        // The score is not part of the key, so a passage that comes back with another rank still
        // counts as the same one.
        QVariantMap ranked = plain;
        ranked.insert(QStringLiteral("rank_score"), 0.1);
        QCOMPARE(SemanticSearchDialog::_result_key(ranked), key);
        // With a passage id only the project and the id count.
        QVariantMap identified = plain;
        identified.insert(QStringLiteral("passage_id"), QStringLiteral(" abc "));
        QVariantMap moved = identified;
        moved.insert(QStringLiteral("page_number"), 9);
        QCOMPARE(SemanticSearchDialog::_result_key(moved), SemanticSearchDialog::_result_key(identified));
        // Giving a record a passage id changes its key even when all its other fields stay equal.
        QVERIFY(SemanticSearchDialog::_result_key(identified) != key);
    }

    // Walks across the limit: 26 direct results are listed at once, while 27 are held back until
    // the user decides.
    void intake_of_a_large_set_waits_for_a_decision()
    {
        auto dialog = make_dialog();
        dialog->_show_results(payload(many(26)));
        QCOMPARE(dialog->_results.size(), 26);
        QVERIFY(!dialog->_decision_required);

        dialog->_show_results(payload(many(27), {}, {{QStringLiteral("result_set_token"), QStringLiteral(" t27 ")}}));
        QVERIFY(dialog->_decision_required);
        // The 26 rows of the search before are gone as well, so the decision is not shown over old
        // results.
        QCOMPARE(dialog->_results.size(), 0);
        QCOMPARE(dialog->_result_model->rowCount(), 0);
        // The token is kept, with its padding removed, even though no row is listed.
        QCOMPARE(dialog->_result_set_token, QStringLiteral("t27"));
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_many_results_exact"));
        QCOMPARE(to_string(dialog->_view_state), QStringLiteral("many_results"));
        QVERIFY(!dialog->many_result_actions->isHidden());
        dialog->resize(960, 680);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        capture(*dialog, QStringLiteral("decision_card"));

        // A continuation chosen from the decision lists its page.
        dialog->_show_results(payload(many(26), {}, {{QStringLiteral("total_direct_count"), 120}},
                                      {{QStringLiteral("decision_resolved"), true}}));
        // With decision_resolved the page is listed although the reported total of 120 is far
        // above the limit, so the user is not asked again.
        QVERIFY(!dialog->_decision_required);
        QCOMPARE(dialog->_results.size(), 26);
        QCOMPARE(dialog->_total_direct_count, 120);
    }

    // The column state is what intake sets, and idle_state is what remains after the idle rule has
    // run. The two may differ, but the visible areas must not change between them.
    void view_states_with_results_data()
    {
        QTest::addColumn<QVariant>("answer");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("idle_state");
        QTest::addColumn<bool>("result_area");
        QTest::addColumn<bool>("decision_row");
        QTest::newRow("a few results") << payload(many(3)) << "results" << "results" << true << false;
        // Here the states do differ: intake reports results, and the idle rule turns to
        // many_results because 120 exist. The listed page must stay visible and the decision row
        // hidden.
        QTest::newRow("a page of a large set")
            << payload(many(26), {}, {{QStringLiteral("total_direct_count"), 120}},
                       {{QStringLiteral("decision_resolved"), true}})
            << "results" << "many_results" << true << false;
        // The same two broader records are shown only when the diagnostic says no_direct_evidence.
        // Without that code, as in the next row, the result area stays hidden and the prompt is
        // shown.
        QTest::newRow("broader results without direct evidence")
            << payload({}, many(2), {{QStringLiteral("code"), QStringLiteral("no_direct_evidence")}})
            << "no_direct_evidence" << "no_direct_evidence" << true << false;
        QTest::newRow("broader results and no relevant results") << payload({}, many(2)) << "no_results" << "no_results" << false
                                                                  << false;
        QTest::newRow("a decision") << payload(many(27)) << "many_results" << "many_results" << false << true;
    }

    // Checks the areas right after intake and again after the idle rule, to catch a background
    // report that hides results already on screen.
    void view_states_with_results()
    {
        QFETCH(QVariant, answer);
        QFETCH(QString, state);
        QFETCH(QString, idle_state);
        QFETCH(bool, result_area);
        QFETCH(bool, decision_row);
        auto dialog = make_dialog();
        dialog->_show_results(answer);
        // The idle rule runs after every probe of the model and every index progress report.
        for (int pass = 0; pass < 2; ++pass) {
            QCOMPARE(to_string(dialog->_view_state), pass == 0 ? state : idle_state);
            QCOMPARE(!dialog->result_container->isHidden(), result_area);
            QCOMPARE(!dialog->empty_prompt_host->isHidden(), !result_area);
            QCOMPARE(!dialog->many_result_actions->isHidden(), decision_row);
            // Called by hand between the passes in place of a background report; after the second
            // pass the calls have no check of their own.
            dialog->_set_idle_view_state();
            dialog->_sync_busy_controls();
        }
        dialog->_clear_result_cards(QString());
        QCOMPARE(dialog->_result_status_key, QString());
        QVERIFY(dialog->result_container->isHidden());
        // Clearing the cards must also move the view state on, or the window would still claim an
        // outcome it no longer holds.
        QVERIFY(to_string(dialog->_view_state) != idle_state);
    }

    // Opening a source passage minimizes the window, whereas opening a note leaves it in place.
    void opening_results()
    {
        auto dialog = make_dialog();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QSignalSpy opened(dialog.get(), &SemanticSearchWindow::open_result_requested);
        QSignalSpy notes(dialog.get(), &SemanticSearchWindow::open_note_result_requested);
        dialog->_show_results(payload({result("a", 4, "Floods carry sediment."), note_result()}));

        // A list result without its own project or model opens with the window's.
        dialog->_result_model->activate(0, QStringLiteral("open"));
        QCOMPARE(opened.count(), 1);
        const auto target = opened.first().first().value<SemanticOpenTarget>();
        QCOMPARE(target.project_id, _project);
        QCOMPARE(target.source_id, 7);
        QCOMPARE(target.page_number, 4);
        QCOMPARE(target.model_code, QStringLiteral("MINILM_TEST"));
        QCOMPARE(target.passage, QStringLiteral("Floods carry sediment."));
        // Minimizing is deferred: right after the signal the window is still normal, and only the
        // event loop, run by QTRY_VERIFY, brings the change.
        QVERIFY(!(dialog->windowState() & Qt::WindowMinimized));
        QTRY_VERIFY(dialog->windowState() & Qt::WindowMinimized);

        // Restores the window so that a minimize caused by the note would be noticed.
        dialog->showNormal();
        QTRY_VERIFY(!(dialog->windowState() & Qt::WindowMinimized));
        dialog->_result_model->activate(1, QStringLiteral("open_note"));
        QCOMPARE(notes.count(), 1);
        QCOMPARE(notes.first().first().toMap().value(QStringLiteral("passage_id")).toString(), QStringLiteral("note1"));
        // Gives a deferred minimize the time to happen, so the check below does not pass merely
        // for being too early.
        QTest::qWait(20);
        QVERIFY(!(dialog->windowState() & Qt::WindowMinimized));
        QCOMPARE(opened.count(), 1);

        // While a close waits the window stays as it is.
        dialog->_close_pending_flag = true;
        // The request is still emitted, taking the count from 1 to 2, but the minimize must not
        // follow while the close is pending.
        dialog->_open_virtual_result(result("b", 1, "Other."));
        QCOMPARE(opened.count(), 2);
        QTest::qWait(20);
        QVERIFY(!(dialog->windowState() & Qt::WindowMinimized));
        dialog->_close_pending_flag = false;

        // Nothing to open without a source.
        dialog->_open_virtual_result(note_result());
        // The note has no source id, so no request is emitted and the count stays at 2.
        QCOMPARE(opened.count(), 2);
        dialog->hide();
    }

    // The width has the main say. 560 and above gives wide even when narrow was asked for, 420
    // gives narrow, and at 500 the requested mode counts: narrow is kept, and an unknown name ends
    // as standard.
    void broader_card_layouts_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("requested");
        QTest::addColumn<QString>("mode");
        QTest::newRow("560") << 560 << "standard" << "wide";
        QTest::newRow("500") << 500 << "standard" << "standard";
        QTest::newRow("420") << 420 << "standard" << "narrow";
        QTest::newRow("500 asked narrow") << 500 << "narrow" << "narrow";
        QTest::newRow("600 asked narrow") << 600 << "narrow" << "wide";
        QTest::newRow("500 asked for a bad mode") << 500 << "huge" << "standard";
    }

    // Checks the chosen mode and also where the panels and buttons really land.
    void broader_card_layouts()
    {
        QFETCH(int, width);
        QFETCH(QString, requested);
        QFETCH(QString, mode);
        QWidget host;
        auto* card = new SemanticResultCard(result("w", 2, "A wider passage on floods."), I18n::instance(), &host, 5,
                                            QStringLiteral("MINILM_TEST"));
        // The mode is requested before the card gets its width, so the resize has to combine the
        // request with the space available.
        card->set_layout_mode(requested);
        card->setGeometry(0, 0, width, 320);
        host.resize(width, 320);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QTest::qWait(10);
        QCOMPARE(card->layout_mode(), mode);
        QCOMPARE(card->action_buttons().size(), 4);
        const QList<QPushButton*> buttons = card->action_buttons();
        if (mode == QLatin1String("wide")) {
            // In the wide mode the actions form a column to the right of the text, with its width
            // held between 144 and 176 pixels.
            QVERIFY(card->wide_action_width() >= 144 && card->wide_action_width() <= 176);
            QCOMPARE(card->action_panel->width(), card->wide_action_width());
            QVERIFY(card->action_panel->x() > card->content_panel->x() + card->content_panel->width());
            QVERIFY(buttons.at(1)->y() > buttons.at(0)->y());
        } else if (mode == QLatin1String("standard")) {
            // In the standard mode the actions sit below the text in two columns: buttons 0 and 1
            // share a row and button 2 starts the next.
            QVERIFY(card->action_panel->y() > card->content_panel->y());
            QCOMPARE(buttons.at(1)->y(), buttons.at(0)->y());
            QVERIFY(buttons.at(2)->y() > buttons.at(0)->y());
        } else {
            // In the narrow mode the actions also sit below the text, but in a single column.
            QVERIFY(card->action_panel->y() > card->content_panel->y());
            QCOMPARE(buttons.at(1)->x(), buttons.at(0)->x());
            QVERIFY(buttons.at(1)->y() > buttons.at(0)->y());
        }
        // The row for 600 is wide too, so the width test keeps it from writing over the same
        // picture.
        if (mode == QLatin1String("wide") && width == 560)
            capture(host, QStringLiteral("broader_card_wide"));
    }

    // Uses a free-standing card joined to a window's lookup, so both sides of the context request
    // are covered.
    void card_actions_and_context()
    {
        auto dialog = make_dialog();
        int calls = 0;
        // The lookup captures this by reference, so changing it later changes what the next
        // expansion receives.
        QString answer = QStringLiteral("  Before. A wider passage. After.  ");
        dialog->_context_lookup = [&](qint64 project, qint64 row, const std::optional<QString>& model) {
            ++calls;
            // Project 5 comes from the card's constructor, and row 102 is 100 plus page 2. An
            // absent model compares unequal to the text and so throws as well.
            if (project != 5 || row != 102 || model != QStringLiteral("MINILM_TEST"))
                throw std::runtime_error("wrong lookup");
            return answer;
        };
        QWidget host;
        auto* card = new SemanticResultCard(result("w", 2, "A wider passage."), I18n::instance(), &host, 5,
                                            QStringLiteral("MINILM_TEST"));
        // The card only signals that it wants context. The window does the lookup and hands the
        // text back to the card it was given.
        QObject::connect(card, &SemanticResultCard::context_requested, dialog.get(),
                         [&](qint64 row) { dialog->_expand_result_context(card, row); });
        QSignalSpy opened(card, &SemanticResultCard::open_requested);
        QSignalSpy filtered(card, &SemanticResultCard::filter_requested);
        const QString expand = I18n::instance().t(QStringLiteral("semantic_expand_context"));
        const QString collapse = I18n::instance().t(QStringLiteral("semantic_collapse_context"));

        card->context_button->click();
        QCOMPARE(calls, 1);
        // The answer's outer spaces are trimmed before it is shown.
        QCOMPARE(card->excerpt->text(), QStringLiteral("Before. A wider passage. After."));
        QCOMPARE(card->context_button->text(), collapse);
        card->copy_button->click();
        // Copying gives the original passage even while the longer context is on display.
        QCOMPARE(_clipboard, QStringLiteral("A wider passage."));
        card->context_button->click();
        // Collapsing restores the passage from the card itself, without another lookup.
        QCOMPARE(calls, 1);
        QCOMPARE(card->excerpt->text(), QStringLiteral("A wider passage."));
        QCOMPARE(card->context_button->text(), expand);
        answer = QStringLiteral("   ");
        card->context_button->click();
        // Expanding again asks anew, so calls goes to 2. The answer is blank this time: the card
        // counts as expanded but keeps showing its own passage.
        QCOMPARE(calls, 2);
        QVERIFY(card->context_expanded());
        QCOMPARE(card->excerpt->text(), QStringLiteral("A wider passage."));
        QCOMPARE(card->context_button->text(), collapse);

        card->open_button->click();
        QCOMPARE(opened.count(), 1);
        QCOMPARE(opened.first().first().value<SemanticOpenTarget>().project_id, 5);
        card->filter_button->click();
        QCOMPARE(filtered.first(), (QVariantList{qint64(7), QStringLiteral("Rivers and their floods")}));
        // Titles and passages come from documents, and plain text format keeps any markup in them
        // from being rendered.
        QCOMPARE(card->title_label->textFormat(), Qt::PlainText);
        QCOMPARE(card->excerpt->textFormat(), Qt::PlainText);

        // A card for a note lacks the buttons that need a source, and their pointers are null, so
        // callers must test them before use.
        SemanticResultCard note(note_result(), I18n::instance());
        QVERIFY(!note.open_button);
        QVERIFY(note.open_note_button);
        QVERIFY(!note.filter_button);
        QSignalSpy note_opened(&note, &SemanticResultCard::open_note_requested);
        note.open_note_button->click();
        QCOMPARE(note_opened.count(), 1);
    }

    void failed_context_lookup_shows_the_error_and_stays_collapsed()
    {
        auto dialog = make_dialog();
        dialog->_context_lookup = [](qint64, qint64, const std::optional<QString>&) -> QString {
            throw std::runtime_error("The selected semantic result no longer exists.");
        };
        dialog->_show_results(payload({result("a", 1, "Floods carry sediment.")}));
        // Must exist before the action is triggered, because the error box is modal and holds up
        // the call until it is answered.
        ModalAnswerer answerer({QStringLiteral("OK")});
        QString details;
        // Fires inside the message box's own event loop and copies its details while the box is
        // open; after the call returns there is no active box left to read.
        QTimer peek;
        connect(&peek, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                details = box->detailedText();
        });
        peek.start(1);
        dialog->_result_model->activate(0, QStringLiteral("context"));
        QCOMPARE(answerer.answered(), 1);
        QCOMPARE(details, QStringLiteral("The selected semantic result no longer exists."));
        // A failed lookup must leave the row collapsed, so that the next click tries again instead
        // of collapsing.
        QVERIFY(!dialog->_result_model->is_expanded(0));

        // A proxy clicks the same painted button; a successful lookup expands the row.
        dialog->_context_lookup = [](qint64 project, qint64 row, const std::optional<QString>& model) {
            // Echoes its arguments, so the excerpt shows what was asked: the window's project, row
            // 101 (100 plus page 1) and the window's model.
            return QStringLiteral("Context %1 %2 %3").arg(project).arg(row).arg(model.value_or(QString()));
        };
        dialog->_cards.first()->context_button.click();
        QVERIFY(dialog->_result_model->is_expanded(0));
        QCOMPARE(dialog->_cards.first()->excerpt.text(), QStringLiteral("Context %1 101 MINILM_TEST").arg(_project));
        QCOMPARE(dialog->_cards.first()->context_button.text(),
                 I18n::instance().t(QStringLiteral("semantic_collapse_context")));
        dialog->resize(960, 680);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        capture(*dialog, QStringLiteral("expanded_context"));
    }

    // Follows one selection from an empty window through single rows and the select-all box to an
    // appended page.
    void selection_mode_from_the_export_menu()
    {
        auto dialog = make_dialog();
        // With no results there is nothing to select, so the action unchecks itself and the mode
        // stays off.
        dialog->selection_mode_action->setChecked(true);
        QVERIFY(!dialog->_selection_mode);
        QVERIFY(!dialog->selection_mode_action->isChecked());

        dialog->_show_results(payload(many(4)));
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        dialog->selection_mode_action->setChecked(true);
        QVERIFY(dialog->_selection_mode);
        QVERIFY(dialog->_result_model->selection_mode());
        // Entering the mode starts with every listed row selected, 4 of 4.
        QCOMPARE(dialog->_selected_results().size(), 4);
        QVERIFY(dialog->select_all_visible_check->isVisible());
        QVERIFY(dialog->select_all_visible_check->isChecked());
        capture(*dialog, QStringLiteral("selection_mode"));

        // Dropping one row leaves 3 selected and clears the select-all box; that clearing must not
        // deselect the other rows.
        dialog->_cards.at(2)->selected.setChecked(false);
        QVERIFY(!dialog->select_all_visible_check->isChecked());
        QCOMPARE(dialog->_selected_results().size(), 3);
        dialog->select_all_visible_check->setChecked(true);
        QCOMPARE(dialog->_selected_results().size(), 4);

        // Leaving the mode also empties the selection, so a later export cannot pick up choices
        // that are no longer visible.
        dialog->selection_mode_action->setChecked(false);
        QVERIFY(!dialog->_selection_mode);
        QCOMPARE(dialog->_selected_results().size(), 0);
        QVERIFY(dialog->select_all_visible_check->isHidden());
        QVERIFY(dialog->_cards.first()->selected.isHidden());

        // A further page keeps the selection mode and the chosen rows.
        dialog->selection_mode_action->setChecked(true);
        dialog->_cards.at(1)->selected.setChecked(false);
        dialog->_show_results(payload(many(2, 4), {}, {}, {{QStringLiteral("append_page"), true}}));
        QVERIFY(dialog->_selection_mode);
        // Of the first four rows 3 are still chosen. The two appended rows arrive unselected,
        // which makes 3 of 6.
        QCOMPARE(dialog->_selected_results().size(), 3);
    }

    // A proxy gives a painted row the look of a widget card. It is tied to the result's key, not
    // to a fixed row number.
    void proxies_follow_their_rows()
    {
        auto dialog = make_dialog();
        dialog->_show_results(payload(many(3)));
        // The test's own shared pointer keeps the proxy alive after the window drops it, so its
        // detached state can be examined.
        std::shared_ptr<_VirtualResultProxy> proxy = dialog->_cards.at(1);
        QCOMPARE(proxy->row(), 1);
        QCOMPARE(proxy->title_label.text(), QStringLiteral("Rivers and their floods"));
        QCOMPARE(proxy->action_buttons().size(), 4);
        QCOMPARE(proxy->selected.objectName(), QStringLiteral("semanticResultSelect"));
        QCOMPARE(proxy->selected.accessibleName(), QStringLiteral("Select result: Rivers and their floods"));
        int toggles = 0;
        proxy->selected.toggled.connect([&](bool) { ++toggles; });
        // The row is not selected yet, so this changes nothing and must not fire toggled; the next
        // call changes the model and fires once.
        proxy->selected.setChecked(false);
        QCOMPARE(toggles, 0);
        proxy->selected.setChecked(true);
        QCOMPARE(toggles, 1);
        QVERIFY(dialog->_result_model->is_selected(1));
        QCOMPARE(proxy->selected.focusPolicy(), Qt::NoFocus);

        // The same key on a later page keeps its proxy; a new search drops it.
        dialog->_show_results(payload(many(1, 3), {}, {}, {{QStringLiteral("append_page"), true}}));
        QCOMPARE(dialog->_cards.at(1), proxy);
        // The new search holds only p10 and p11, so the key of p1 has no row any more.
        dialog->_show_results(payload(many(2, 10)));
        QVERIFY(!dialog->_card_proxies.contains(proxy->key()));
        // A dropped proxy answers with neutral values: row -1, an empty result and an unchecked
        // box.
        QCOMPARE(proxy->row(), -1);
        QVERIFY(proxy->result().isEmpty());
        QVERIFY(!proxy->selected.isChecked());
        // Without a row the proxy has nothing to select, so the handler is not called and toggles
        // stays at 1.
        proxy->selected.setChecked(true);
        QCOMPARE(toggles, 1);
        // Clicking a button of a dropped proxy must simply return; reaching the end of the test is
        // the check.
        proxy->copy_button.click();
    }

    // Row heights depend on how the text wraps, so the view must use heights worked out for its
    // present width and not for an earlier one.
    void narrow_cards_in_a_narrow_window()
    {
        auto dialog = make_dialog();
        dialog->_show_results(payload({anchored("a", 1, 0, 90, "Floods carry sediment."),
                                       anchored("b", 2, 95, 180, "The sediment settles."),
                                       result("c", 8, "Levees built along the lower river keep its floods in a narrow "
                                                      "channel, so the sediment that once spread over the plain now "
                                                      "settles in the delta and raises the bed year after year.")}));
        dialog->resize(680, 620);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QTest::qWait(80);
        // The viewport's width is what the rows really get, without the frame or a scroll bar.
        const int width = dialog->result_scroll->viewport()->width();
        // The height the view reserves must equal the one the delegate computes for painting; a
        // stale height would cut the card off or leave a gap.
        QCOMPARE(dialog->result_scroll->visualRect(dialog->_result_model->index(0)).height(),
                 dialog->_result_delegate->_layout_for(*dialog->_result_model, 0, width).row_height);
        capture(*dialog, QStringLiteral("narrow_cards"));
        dialog->result_scroll->scrollToBottom();
        capture(*dialog, QStringLiteral("narrow_cards_long_passage"));
    }
};

// Creates the QApplication before the test object, so the storage root, a member of that object,
// is ready by the time initTestCase runs.
QTEST_MAIN(TestSemanticResultCards)
#include "test_semantic_result_cards.moc"
