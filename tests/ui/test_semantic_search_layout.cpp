// The search window's responsive layout over a real settings file and database: width modes with
// their hysteresis, the compact height, what gives way to search feedback on short windows, the
// wrapping of the model actions and status pills, the footer order, Return handling, and a drag
// across the breakpoints.

#include "core/i18n.h"
#include "core/project_manager.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/offscreen_screens.h"
#include "ui/responsive.h"
#include "ui/theme.h"

#include <QAction>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// The single screen that main gives the offscreen platform. It is larger than every window opened
// here, the biggest being 1200 x 800, so the screen edges never limit a requested size.
const QRect SCREEN(0, 0, 2560, 1440);

QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// An empty string stands for a controller that has not settled on a mode yet, so a comparison with
// a mode name then fails as an ordinary mismatch.
QString mode_of(const SemanticSearchDialog& dialog)
{
    return dialog._responsive->mode().value_or(QString());
}

// (row, column, row span, column span) of a widget in a grid; -1s when it is not there.
QList<int> cell_of(QGridLayout* grid, QWidget* widget)
{
    // indexOf gives -1 for a widget the grid does not hold, which is how the tests also check that
    // a button was taken out of a layout.
    const int index = grid->indexOf(widget);
    if (index < 0)
        return {-1, -1, -1, -1};
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(index, &row, &column, &rows, &columns);
    return {row, column, rows, columns};
}

// Counts re-parentings of one widget: the panes are moved only on a mode change.
class ParentChangeCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Qt sends ParentChange to the widget that was moved, so the filter has to sit on that
        // widget itself and not on its old or new parent.
        if (event->type() == QEvent::ParentChange)
            ++count;
        // False passes the event on, so counting does not change how the widget handles it.
        return false;
    }
};

// Empty when the variable is unset or blank; captures() then skips itself.
QString shots_dir()
{
    return qEnvironmentVariable("VELMORAN_SEMANTIC_SHOTS");
}

} // namespace

// Every test builds its own dialog, so no window state carries over from one data row to the next.
// What they share is the project that initTestCase creates once, the database behind it and the
// loaded language, which init sets back. The tests read the dialog's widgets and internal state
// directly, and call its layout passes by hand where a pass has to run at a known moment.
class TestSemanticSearchLayout : public QObject {
    Q_OBJECT

    qint64 _project = 0;

    // Builds a dialog on the shared project and hands it over, shown and laid out. The caller owns
    // it, and it is destroyed at the end of the test or loop pass.
    std::unique_ptr<SemanticSearchDialog> shown_dialog(QSize size = QSize(960, 680))
    {
        auto dialog = std::make_unique<SemanticSearchDialog>(_project);
        // The state check runs on after construction; waiting for it up to 20 seconds keeps its
        // outcome from changing texts and heights in the middle of a measurement.
        QTest::qWaitFor([&] { return !dialog->state_checking(); }, 20000);
        // Sized before it is shown, so the first layout already happens at the wanted size and the
        // starting mode follows from it.
        dialog->resize(size);
        dialog->show();
        if (!QTest::qWaitForWindowExposed(dialog.get()))
            qWarning("search window not exposed");
        QApplication::processEvents();
        return dialog;
    }

    // Resizes and lets the controller's next-turn evaluation and the geometry passes run.
    static void resize_and_settle(SemanticSearchDialog& dialog, QSize size)
    {
        // A mode change evaluated in the first round can post layout work of its own, which the
        // second round delivers. Tests that look at the state between the resize and that
        // evaluation call resize() directly instead.
        dialog.resize(size);
        QApplication::processEvents();
        QApplication::processEvents();
    }

    // Puts one result into the dialog without running a search. Assigning the member does not lay
    // anything out, so the content pass is called right after it.
    static void show_results(SemanticSearchDialog& dialog)
    {
        dialog._results = {QVariantMap{{QStringLiteral("project_id"), 1}, {QStringLiteral("passage_id"), 1}}};
        dialog._update_responsive_content();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The schema has to exist before create_project stores a row in it. Qt Test runs this
        // function once, ahead of all the others.
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        _project = ProjectManager::create_project(QStringLiteral("Thesis"), QString(), QStringLiteral("apa7"));
    }

    // Qt Test calls this before each test function and each data row. Some tests load German and
    // leave it loaded, and a failed check returns before any line that would restore English, so
    // the reset belongs here and not at the end of those tests.
    void init()
    {
        I18n::instance().load(QStringLiteral("en"));
    }

    // Each row lists the widths to pass through in order, after the window has opened at 960; the
    // mode after the last one counts. Wide is left below 940 and entered again at 980, medium is
    // left below 740 and entered at 780. Between those pairs the previous mode decides: 960 then
    // 979 would stay wide, while 960, 939, 979 is medium.
    void width_modes_with_hysteresis_data()
    {
        QTest::addColumn<QList<int>>("widths");
        QTest::addColumn<QString>("mode");
        QTest::newRow("opened at 960") << QList<int>{960} << QStringLiteral("wide");
        QTest::newRow("940 keeps wide") << QList<int>{960, 940} << QStringLiteral("wide");
        QTest::newRow("939 leaves wide") << QList<int>{960, 939} << QStringLiteral("medium");
        QTest::newRow("979 does not return to wide") << QList<int>{960, 939, 979} << QStringLiteral("medium");
        QTest::newRow("980 returns to wide") << QList<int>{960, 939, 980} << QStringLiteral("wide");
        QTest::newRow("740 keeps medium") << QList<int>{800, 740} << QStringLiteral("medium");
        QTest::newRow("739 leaves medium") << QList<int>{800, 739} << QStringLiteral("narrow");
        QTest::newRow("779 stays narrow") << QList<int>{700, 779} << QStringLiteral("narrow");
        QTest::newRow("780 enters medium") << QList<int>{700, 780} << QStringLiteral("medium");
        // Coming from narrow, 970 lies above the exit of wide (940) but below its entry (980), so
        // the jump ends in medium although a window opened at 960 is wide.
        QTest::newRow("700 to 970 in one step") << QList<int>{700, 970} << QStringLiteral("medium");
        QTest::newRow("700 to 979 in one step") << QList<int>{700, 979} << QStringLiteral("medium");
        QTest::newRow("700 to 1000 in one step") << QList<int>{700, 1000} << QStringLiteral("wide");
        QTest::newRow("wide to 700 in one step") << QList<int>{960, 700} << QStringLiteral("narrow");
    }

    void width_modes_with_hysteresis()
    {
        QFETCH(QList<int>, widths);
        QFETCH(QString, mode);
        auto dialog = shown_dialog();
        // The height stays at 680, above the compact limit of 620, so only the width has a say in
        // what follows.
        for (int width : widths)
            resize_and_settle(*dialog, QSize(width, 680));
        QCOMPARE(mode_of(*dialog), mode);

        // The panes follow the mode: side by side only when wide.
        const bool wide = mode == QLatin1String("wide");
        // The configuration column keeps cell 0, 0 in all modes. The result panel is what moves:
        // to column 1 beside it when wide, to row 1 below it otherwise.
        QCOMPARE(cell_of(dialog->workspace_layout, dialog->content_scroll), (QList<int>{0, 0, 1, 1}));
        QCOMPARE(cell_of(dialog->workspace_layout, dialog->right_panel), wide ? (QList<int>{0, 1, 1, 1}) : (QList<int>{1, 0, 1, 1}));
        // The shared card exists on screen only outside wide mode, where it takes over the model
        // controls as their parent; in wide mode they go back into the content column.
        QCOMPARE(dialog->compact_config_frame->isHidden(), wide);
        QCOMPARE(dialog->controls_frame->property("embedded").toBool(), !wide);
        QCOMPARE(dialog->controls_frame->parentWidget(), wide ? static_cast<QWidget*>(dialog->content_widget)
                                                              : static_cast<QWidget*>(dialog->compact_config_frame));
        QCOMPARE(dialog->status_label->wordWrap(), wide);
        if (wide) {
            // Side by side, the column has to stay a narrow strip of 304 to 336 pixels so that the
            // results get the remaining width.
            QVERIFY(dialog->content_scroll->width() >= 304 && dialog->content_scroll->width() <= 336);
        } else {
            // The column is exactly as tall as its content; the results take the rest.
            QVERIFY(dialog->content_scroll->maximumHeight() <= dialog->content_widget->height() + 2);
            // A scroll bar maximum of 0 means there is nothing to scroll. Stacked above the
            // results, the column must show all of its content at once.
            QCOMPARE(dialog->content_scroll->verticalScrollBar()->maximum(), 0);
            QCOMPARE(dialog->content_widget->width(), dialog->content_scroll->viewport()->width());
        }
        // The result cards use their own name for the middle mode: medium becomes "standard", the
        // other two keep theirs.
        const QString card_mode = wide ? QStringLiteral("wide") : mode == QLatin1String("narrow") ? QStringLiteral("narrow") : QStringLiteral("standard");
        QCOMPARE(dialog->_result_card_layout_mode(), card_mode);
    }

    // Guards the deferral itself: resize() returns with the old mode still in force, and the
    // change comes only once events run.
    void a_mode_change_arrives_on_the_next_turn()
    {
        auto dialog = shown_dialog();
        dialog->resize(939, 680);
        QCOMPARE(mode_of(*dialog), QStringLiteral("wide"));
        // QTRY_COMPARE turns the event loop while it waits, which is what lets the pending
        // evaluation happen.
        QTRY_COMPARE(mode_of(*dialog), QStringLiteral("medium"));
    }

    // Compact applies up to and including a height of 620, and only outside wide mode: 800 x 620
    // is compact, 800 x 621 is not, and 960 x 600 keeps the full chrome.
    void compact_height_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("compact");
        QTest::newRow("wide at 600 keeps its chrome") << QSize(960, 600) << false;
        QTest::newRow("medium at 600") << QSize(800, 600) << true;
        QTest::newRow("narrow at 600") << QSize(700, 600) << true;
        QTest::newRow("medium at 620") << QSize(800, 620) << true;
        QTest::newRow("medium at 621") << QSize(800, 621) << false;
        QTest::newRow("narrow at 680") << QSize(700, 680) << false;
    }

    void compact_height()
    {
        QFETCH(QSize, size);
        QFETCH(bool, compact);
        auto dialog = shown_dialog();
        resize_and_settle(*dialog, size);
        // Compared as an optional holding a value, so a dialog that never decided on its height
        // fails too, instead of passing for "not compact".
        QCOMPARE(dialog->_compact_height_state, std::optional<bool>(compact));
        // Compact swaps the privacy text for a shorter one but must not hide it; the next check
        // covers that.
        QCOMPARE(dialog->privacy_label->text(), compact ? t("semantic_compact_disclosure") : t("semantic_privacy_help"));
        QVERIFY(!dialog->privacy_label->isHidden());
        QCOMPARE(dialog->development_note->isHidden(), compact);
        QCOMPARE(dialog->header_layout->contentsMargins(), compact ? QMargins(18, 12, 18, 0) : QMargins(22, 18, 22, 0));
        QCOMPARE(dialog->header_layout->spacing(), compact ? 6 : 10);
        QCOMPARE(dialog->intro_frame->layout()->contentsMargins(),
                 compact ? QMargins(12, 6, 12, 6) : QMargins(14, 10, 14, 10));
        QCOMPARE(dialog->workspace_layout->contentsMargins(), compact ? QMargins(18, 6, 18, 4) : QMargins(22, 12, 22, 10));
        QCOMPARE(dialog->footer_layout->contentsMargins(), compact ? QMargins(18, 0, 18, 8) : QMargins(22, 0, 22, 20));
        QCOMPARE(dialog->model_control_layout->contentsMargins(),
                 compact ? QMargins(12, 6, 12, 6) : QMargins(16, 10, 16, 10));
        QCOMPARE(dialog->search_setup_frame->layout()->contentsMargins(),
                 compact ? QMargins(12, 4, 12, 4) : QMargins(14, 8, 14, 8));
        // The empty-state host gives up a third of its side margins when compact.
        const int host = compact ? 16 : 24;
        QCOMPARE(dialog->empty_host_layout->contentsMargins().left(), host);
        QCOMPARE(dialog->empty_host_layout->contentsMargins().right(), host);
        // Compact means feedback first: the scope help and model status line give way.
        QCOMPARE(dialog->scope_help_label->isHidden(), compact || mode_of(*dialog) == QLatin1String("narrow"));
        // Nothing in the footer falls off the bottom of the window.
        QVERIFY(dialog->close_button->mapTo(dialog.get(), QPoint(0, dialog->close_button->height())).y()
                <= dialog->height());
    }

    // The height decision does not wait for the mode. It is taken inside resize() from the new
    // width, so at 939 x 600 the window is already compact while the controller still reports wide
    // for one more turn. Waiting for the mode would leave the full chrome on a short window in
    // between.
    void a_wide_window_narrowed_below_its_exit_compacts_in_the_same_resize()
    {
        auto dialog = shown_dialog(QSize(960, 600));
        QCOMPARE(dialog->_compact_height_state, std::optional<bool>(false));
        dialog->resize(939, 600);
        QCOMPARE(mode_of(*dialog), QStringLiteral("wide"));
        QCOMPARE(dialog->_compact_height_state, std::optional<bool>(true));
        QCOMPARE(dialog->privacy_label->text(), t("semantic_compact_disclosure"));
    }

    void a_language_change_keeps_the_height_texts()
    {
        // 800 x 600 meets both conditions at once: it is under the compact limit, and with a
        // result it is also short enough for feedback to come first, which is what moves the full
        // privacy text into the title's tool tip.
        auto dialog = shown_dialog(QSize(800, 600));
        show_results(*dialog);
        I18n::instance().load(QStringLiteral("de"));
        // t() looks the key up after the load, so this compares with the German text. No layout
        // pass is called in between: the open dialog has to retranslate itself and pick the short
        // text again, not the default one.
        QCOMPARE(dialog->privacy_label->text(), t("semantic_compact_disclosure"));
        QVERIFY(dialog->development_note->isHidden());
        QVERIFY(dialog->title_label->toolTip().contains(t("semantic_privacy_help")));
        I18n::instance().load(QStringLiteral("en"));
        QCOMPARE(dialog->privacy_label->text(), t("semantic_compact_disclosure"));
    }

    // Runs once stacked (860, medium) and once side by side (1100, wide), because the column gets
    // its height differently in the two. Both are 760 high, so neither compact chrome nor
    // feedback-first hiding interferes.
    void the_column_is_measured_again_when_its_content_grows()
    {
        for (const QSize& size : {QSize(860, 760), QSize(1100, 760)}) {
            auto dialog = shown_dialog(size);
            const int before = dialog->content_widget->height();
            dialog->task_status_label->setText(QStringLiteral("Downloading the model files"));
            dialog->task_status_label->show();
            dialog->operation_frame->show();
            // The new measurement arrives with later events, hence the wait instead of a direct
            // comparison.
            QTRY_VERIFY(dialog->content_widget->height() > before);
            QApplication::processEvents();
            // The whole panel stays inside its card: nothing is cut off at the bottom.
            const QPoint bottom = dialog->operation_frame->mapTo(dialog->content_widget,
                                                                 QPoint(0, dialog->operation_frame->height()));
            QVERIFY(bottom.y() <= dialog->content_widget->height());
            // Only the 860 pass is stacked and must not scroll; in the side-by-side column a
            // scroll bar is not ruled out.
            if (size.width() < 900)
                QCOMPARE(dialog->content_scroll->verticalScrollBar()->maximum(), 0);

            // Hiding the panel has to give back exactly the starting height, or the column would
            // keep a gap after each operation.
            dialog->operation_frame->hide();
            QTRY_COMPARE(dialog->content_widget->height(), before);
        }
    }

    // The limit is 700 inclusive and needs feedback to show: with a result 700 gives way and 701
    // does not, and without one 700 changes nothing. Unlike the compact height it holds in wide
    // mode as well, as the 1000 x 600 row shows.
    void short_windows_put_feedback_first_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("with_results");
        QTest::addColumn<bool>("first");
        QTest::newRow("wide, results, 700 high") << QSize(1000, 700) << true << true;
        QTest::newRow("wide, results, 701 high") << QSize(1000, 701) << true << false;
        QTest::newRow("medium, results, 700 high") << QSize(800, 700) << true << true;
        QTest::newRow("medium, results, 701 high") << QSize(800, 701) << true << false;
        QTest::newRow("medium, no feedback, 700 high") << QSize(800, 700) << false << false;
        QTest::newRow("wide, results, 600 high") << QSize(1000, 600) << true << true;
    }

    void short_windows_put_feedback_first()
    {
        QFETCH(QSize, size);
        QFETCH(bool, with_results);
        QFETCH(bool, first);
        // Opens at 760, above the limit, so that the secondary texts are first seen visible and
        // their disappearance can only come from the resize below.
        auto dialog = shown_dialog(QSize(size.width(), 760));
        dialog->model_description->setText(QStringLiteral("A <b>multilingual</b> model"));
        dialog->status_details_label->setText(QStringLiteral("Index of 12 sources"));
        // Model details appear only when expanded. Without this the description would be hidden at
        // every height and the checks would say nothing about the limit.
        dialog->_model_details_expanded = true;
        if (with_results)
            show_results(*dialog);
        else
            dialog->_update_responsive_content();
        QVERIFY(!dialog->scope_help_label->isHidden());
        QVERIFY(!dialog->model_description->isHidden());
        QVERIFY(dialog->title_label->toolTip().isEmpty());

        // The resize alone brings the change: no other pass is needed.
        resize_and_settle(*dialog, size);
        for (QWidget* hidden : {static_cast<QWidget*>(dialog->scope_help_label), static_cast<QWidget*>(dialog->status_label),
                                static_cast<QWidget*>(dialog->model_description),
                                static_cast<QWidget*>(dialog->status_details_label)})
            QVERIFY2(hidden->isHidden() == first, qPrintable(hidden->objectName()));
        // The guidance belongs to results, so it is also hidden in the row that has none, whatever
        // the height.
        QCOMPARE(dialog->result_guidance->isHidden(), first || !with_results);
        if (first) {
            QVERIFY(dialog->title_label->toolTip().contains(t("semantic_privacy_help")));
            // Tool tips carry outside text as plain text.
            QVERIFY(dialog->status_label->toolTip().contains(QStringLiteral("&lt;b&gt;multilingual")));
            QVERIFY(dialog->status_label->toolTip().contains(QStringLiteral("Index of 12 sources")));
            QVERIFY(dialog->result_status->toolTip().contains(dialog->result_guidance->text()));
        } else {
            // Once the texts are back on screen their tool tip copies must go, or the same words
            // would be offered twice.
            for (QWidget* cleared : {static_cast<QWidget*>(dialog->title_label), static_cast<QWidget*>(dialog->status_label),
                                     static_cast<QWidget*>(dialog->result_status)})
                QVERIFY(cleared->toolTip().isEmpty());
        }

        // Collapsed details stay hidden whatever the height.
        dialog->_model_details_expanded = false;
        // Changing the flag directly triggers no layout, so the pass is run by hand. In the rows
        // above the limit this shows that height alone does not bring the description back.
        dialog->_update_responsive_content();
        QVERIFY(dialog->model_description->isHidden());
    }

    // Medium puts the two pills side by side unless a text is too long, narrow always stacks them,
    // and narrow together with the compact height drops them altogether. Medium at 600 is compact
    // too but keeps them.
    void status_pills_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("component");
        QTest::addColumn<bool>("stacked");
        QTest::addColumn<bool>("visible");
        QTest::newRow("medium, short texts side by side") << 860 << 760 << QStringLiteral("Ready") << false << true;
        QTest::newRow("medium, a long text stacks")
            << 860 << 760
            << QStringLiteral("The model files are being verified after the download, which can take a few "
                              "minutes on a slow disk; searching waits until the check has finished")
            << true << true;
        QTest::newRow("narrow always stacks") << 700 << 760 << QStringLiteral("Ready") << true << true;
        QTest::newRow("narrow, compact height hides them") << 700 << 600 << QStringLiteral("Ready") << true << false;
        QTest::newRow("medium, compact height keeps them") << 860 << 600 << QStringLiteral("Ready") << false << true;
    }

    void status_pills()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, component);
        QFETCH(bool, stacked);
        QFETCH(bool, visible);
        auto dialog = shown_dialog();
        dialog->component_state_badge->setText(component);
        dialog->index_state_badge->setText(QStringLiteral("Indexed"));
        resize_and_settle(*dialog, QSize(width, height));
        // Run once more at the settled width, so that the direction is worked out from the texts
        // set above and the final geometry.
        dialog->_sync_status_badge_layout();
        QCOMPARE(dialog->status_badges->isHidden(), !visible);
        // Hidden pills have no geometry worth measuring, so that row ends here.
        if (!visible)
            return;
        auto* row = static_cast<QBoxLayout*>(dialog->status_badges->layout());
        QCOMPARE(row->direction(), stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        QCOMPARE(dialog->component_state_badge->wordWrap(), stacked);
        const int pills = dialog->component_state_badge->height() + dialog->index_state_badge->height();
        // Stacked, the frame is exactly as tall as both pills plus the one gap between them; side
        // by side it keeps a fixed 24.
        QCOMPARE(dialog->status_badges->height(), stacked ? pills + row->spacing() : 24);
        // A wrapped long text gets the height of its lines.
        if (stacked && component.size() > 20)
            QVERIFY(dialog->component_state_badge->height() > 24);
    }

    // Tests the exact pixel where the buttons wrap. A slack of 0 leaves just enough width and they
    // stay in one row; -1 is one pixel short, and the manage button moves to a row of its own
    // across both columns.
    void model_actions_wrap_for_their_texts_data()
    {
        QTest::addColumn<bool>("compact_inline");
        QTest::addColumn<int>("slack");
        QTest::addColumn<QList<int>>("manage_cell");
        // slack: available width less the width both need side by side.
        QTest::newRow("side by side when they fit exactly") << false << 0 << QList<int>{1, 1, 1, 1};
        QTest::newRow("manage under the primary action") << false << -1 << QList<int>{2, 0, 1, 2};
        QTest::newRow("inline beside the selector") << true << 0 << QList<int>{0, 1, 1, 1};
        QTest::newRow("inline under the selector") << true << -1 << QList<int>{1, 0, 1, 2};
    }

    void model_actions_wrap_for_their_texts()
    {
        QFETCH(bool, compact_inline);
        QFETCH(int, slack);
        QFETCH(QList<int>, manage_cell);
        I18n::instance().load(QStringLiteral("de"));
        // The dialog is never shown here: the reflow is given its width as an argument, so the
        // result does not depend on a real window size.
        auto dialog = std::make_unique<SemanticSearchDialog>(_project);
        QVERIFY(QTest::qWaitFor([&] { return !dialog->state_checking(); }, 20000));
        // A long fixed text gives the manage button a wide hint of its own, independent of the
        // translations.
        dialog->manage_button->setText(QStringLiteral("Modelle und Indizes verwalten …"));
        // The larger of the two hints is the width a button needs so that its text is not cut off.
        const auto hint = [](QWidget* widget) {
            return std::max(widget->minimumSizeHint().width(), widget->sizeHint().width());
        };
        const int spacing = dialog->model_actions_layout->horizontalSpacing();
        // Inline, the manage button sits beside the model selector, which counts with a width of
        // 160; otherwise it sits beside the install button, which counts with its hint.
        const int needed = (compact_inline ? 160 : hint(dialog->install_button)) + spacing + hint(dialog->manage_button);
        // The width handed over is measured outside the margins of both surrounding layouts, so
        // they are added back. With 300 needed and 60 of margins, slack 0 passes 360 and fits,
        // while slack -1 passes 359 and wraps.
        const int sides = dialog->config_layout->contentsMargins().left() + dialog->config_layout->contentsMargins().right()
                          + dialog->model_control_layout->contentsMargins().left()
                          + dialog->model_control_layout->contentsMargins().right();
        dialog->_reflow_model_actions(compact_inline, needed + slack + sides);
        QCOMPARE(cell_of(dialog->model_actions_layout, dialog->manage_button), manage_cell);
        // The selector shares its row only when the manage button is inline and fits beside it; in
        // the other cases it spans both columns.
        QCOMPARE(cell_of(dialog->model_actions_layout, dialog->model_combo),
                 compact_inline && slack >= 0 ? (QList<int>{0, 0, 1, 1}) : (QList<int>{0, 0, 1, 2}));
        if (compact_inline) {
            QVERIFY(dialog->install_button->isHidden());
        } else {
            QCOMPARE(cell_of(dialog->model_actions_layout, dialog->install_button),
                     slack >= 0 ? (QList<int>{1, 0, 1, 1}) : (QList<int>{1, 0, 1, 2}));
        }
        // The disable button has no cell in this grid in any of the arrangements.
        QCOMPARE(dialog->model_actions_layout->indexOf(dialog->disable_button), -1);
    }

    void footer_order_and_busy_area()
    {
        auto dialog = shown_dialog();
        dialog->_results = {QVariantMap{{QStringLiteral("passage_id"), 1}}};
        // The buttons are shown by hand, since the result was set directly and no search has made
        // them visible.
        for (QPushButton* button : {dialog->export_menu_button, dialog->more_button, dialog->refine_button})
            button->show();
        dialog->_sync_footer_layout(true);
        QApplication::processEvents();
        QCOMPARE(cell_of(dialog->footer_layout, dialog->export_menu_button)[1], 0);
        QCOMPARE(cell_of(dialog->footer_layout, dialog->more_button)[1], 2);
        QCOMPARE(cell_of(dialog->footer_layout, dialog->refine_button)[1], 3);
        QCOMPARE(cell_of(dialog->footer_layout, dialog->close_button)[1], 4);
        // Column 1 holds no button. Its stretch takes up the spare width and keeps export on the
        // left and the other three on the right.
        QCOMPARE(dialog->footer_layout->columnStretch(1), 1);
        const QList<QPushButton*> order{dialog->export_menu_button, dialog->more_button, dialog->refine_button,
                                        dialog->close_button};
        for (qsizetype i = 1; i < order.size(); ++i)
            QVERIFY(order[i - 1]->geometry().right() < order[i]->geometry().left());
        // QRect::right() is the last pixel inside the button. With the footer margin of 22 in a
        // window 960 wide that is 937, which leaves 23.
        QVERIFY(dialog->width() - dialog->close_button->geometry().right() <= 24);

        // While results are busy the close button is the only item left in the footer, and it
        // keeps column 4 so that it does not jump.
        dialog->_set_results_busy(true);
        QCOMPARE(dialog->footer_layout->count(), 1);
        QCOMPARE(cell_of(dialog->footer_layout, dialog->close_button)[1], 4);
    }

    void the_progress_bar_marks_the_result_area_busy()
    {
        auto dialog = shown_dialog();
        // The operation frame alone must not count as busy; the flag follows the bar's own
        // visibility, and changes within show() and hide() without any event loop turn.
        dialog->operation_frame->show();
        QVERIFY(!dialog->_results_busy);
        dialog->progress->show();
        QVERIFY(dialog->_results_busy);
        dialog->progress->hide();
        QVERIFY(!dialog->_results_busy);
    }

    void return_never_closes_the_window_data()
    {
        QTest::addColumn<bool>("in_editor");
        QTest::addColumn<bool>("repeat");
        QTest::addColumn<int>("key");
        QTest::newRow("Return on the scope selector") << false << false << int(Qt::Key_Return);
        QTest::newRow("Enter on the close button") << false << false << int(Qt::Key_Enter);
        QTest::newRow("Return in the editor") << true << false << int(Qt::Key_Return);
        QTest::newRow("auto-repeated Return in the editor") << true << true << int(Qt::Key_Return);
    }

    // A QDialog normally lets Return press its default button, which could close the window in the
    // middle of typing. The key is sent to different focus targets, and none of them may close the
    // dialog, click the close button or start a search.
    void return_never_closes_the_window()
    {
        QFETCH(bool, in_editor);
        QFETCH(bool, repeat);
        QFETCH(int, key);
        auto dialog = shown_dialog();
        dialog->activateWindow();
        // Outside the editor the key chooses the target: Enter goes to the close button, where it
        // is most likely to close the window, and Return to the scope selector.
        QWidget* target = in_editor ? static_cast<QWidget*>(dialog->query_input)
                                    : key == Qt::Key_Enter ? static_cast<QWidget*>(dialog->close_button)
                                                           : static_cast<QWidget*>(dialog->scope_combo);
        target->setFocus();
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        QSignalSpy closed(dialog->close_button, &QPushButton::clicked);
        QSignalSpy return_pressed(dialog->query_input, &QLineEdit::returnPressed);
        // Built by hand because the last argument marks the event as an auto-repeat, the case of a
        // key held down.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeat);
        QApplication::sendEvent(target, &press);
        QApplication::processEvents();
        QVERIFY(dialog->isVisible());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(closed.count(), 0);
        // The editor's own Return handling never sees the key.
        QCOMPARE(return_pressed.count(), 0);
        QVERIFY(!dialog->_search_task->isRunning());
    }

    void a_drag_across_the_breakpoints_moves_the_panes_once_per_change()
    {
        auto dialog = shown_dialog(QSize(1200, 800));
        QCOMPARE(mode_of(*dialog), QStringLiteral("wide"));
        QStringList modes;
        // Connected after the window has opened, so the initial wide mode is not recorded and the
        // list holds changes only.
        connect(dialog->_responsive, &ResponsiveModeController::mode_changed, dialog.get(),
                [&](const QString& mode) { modes << mode; });
        ParentChangeCounter moves;
        dialog->controls_frame->installEventFilter(&moves);
        QList<bool> compact_seen;
        // 1200 x 800 to 700 x 600 in small steps, as a dragged corner delivers them.
        for (int step = 0; step <= 50; ++step) {
            // Width falls by 10 and height by 4 per step. Medium comes at step 27 (930 x 692), the
            // compact height at step 45 (750 x 620) and narrow at step 47 (730 x 612), so the
            // height changes between the two mode changes.
            resize_and_settle(*dialog, QSize(1200 - step * 10, 800 - step * 4));
            // Stores a value only when it differs from the last one, so the list shows each flip
            // once; a flicker on the way would add entries and fail the comparison below.
            if (compact_seen.isEmpty() || compact_seen.last() != dialog->_compact_height_state.value_or(false))
                compact_seen << dialog->_compact_height_state.value_or(false);
        }
        QCOMPARE(modes, (QStringList{QStringLiteral("medium"), QStringLiteral("narrow")}));
        // Wide to medium moves the model panel into the shared card; medium to narrow keeps it.
        QCOMPARE(moves.count, 1);
        QCOMPARE(compact_seen, (QList<bool>{false, true}));
        // The drag ends at 700 x 600, narrow and compact, the one combination that hides the
        // pills.
        QVERIFY(dialog->status_badges->isHidden());
        // The counter is declared after the dialog and so is destroyed before it; it is detached
        // while both still exist.
        dialog->controls_frame->removeEventFilter(&moves);
    }

    // Writes 12 pictures for viewing, one for each mix of two languages, three widths and two
    // heights, with names like window_wide_normal_en.png. Nothing is compared, so it passes
    // whatever they show.
    void captures()
    {
        if (shots_dir().isEmpty())
            QSKIP("captures are written only when VELMORAN_SEMANTIC_SHOTS names a folder");
        QDir().mkpath(shots_dir());
        const QList<std::pair<const char*, int>> widths{{"wide", 1100}, {"medium", 860}, {"narrow", 700}};
        for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
            I18n::instance().load(language);
            for (const auto& [name, width] : widths) {
                // "compact" names the 600 height only: the 1100 wide window keeps its full chrome
                // there.
                for (const auto& [height_name, height] : QList<std::pair<const char*, int>>{{"normal", 760}, {"compact", 600}}) {
                    auto dialog = shown_dialog(QSize(width, height));
                    dialog->component_state_badge->setText(t("semantic_component_ready"));
                    dialog->index_state_badge->setText(t("semantic_index_status_title"));
                    dialog->status_label->setText(t("semantic_index_required"));
                    // The texts were set past the dialog's own updates, so the content pass has to
                    // run before the picture is taken.
                    dialog->_update_responsive_content();
                    QTest::qWait(60);
                    dialog->grab().save(QDir(shots_dir()).filePath(
                        QStringLiteral("window_%1_%2_%3.png").arg(QLatin1String(name), QLatin1String(height_name), language)));
                }
            }
        }
    }
};

int main(int argc, char** argv)
{
    // The order matters. The storage root comes first because the screen setup needs its path, and
    // the screens must be configured before QApplication starts the platform. Declared first, the
    // storage is also destroyed last, after the application and the test object.
    TemporaryStorageRoot storage;
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), SCREEN}});
    QApplication app(argc, argv);
    TestSemanticSearchLayout test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_semantic_search_layout.moc"
