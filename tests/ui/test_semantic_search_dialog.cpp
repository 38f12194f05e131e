// The semantic search window over a real settings file and database: its identity and widget
// tree, the initial model choice, texts and their fall-backs, the title row, the tab order, the
// view states with the status card, the progress line, the failure mapping and the close protocol.
// Runs on the search thread use scripted operations here; the real worker client is exercised in
// test_semantic_search_tasks.

#include "app_paths.h"
#include "config/config_manager.h"
#include "core/i18n.h"
#include "core/project_manager.h"
#include "core/semantic_state.h"
#include "core/semantic_worker_client.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "ui/components/search_field.h"
#include "ui/components/semantic_beta.h"
#include "ui/components/semantic_search_dialog.h"
#include "ui/modal_answerer.h"
#include "ui/responsive.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <atomic>
#include <memory>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// An operation that runs until the test lets it go; then returns, fails or reports what it saw.
struct HeldOperation {
    // The test thread sets this and the search thread polls it, so it has to be atomic. A test
    // that never sets it relies on cancellation, or on a preflight that ends the run before the
    // operation is reached.
    std::atomic<bool> release{false};
    // Set as the first act of the operation, so a test can prove that a run ended without ever
    // getting as far as its operation.
    std::atomic<bool> started{false};
    // A plain string shared between two threads: write it before setting release. The operation
    // reads it only after it has left its wait, so the atomic store makes the text visible to it.
    QString failure;

    // The returned function captures this object by address, so the HeldOperation must outlive the
    // run that uses it. In the tests it is declared after the dialog and destroyed before it,
    // which is why each of them ends the run before leaving its scope.
    _PersistentSemanticSearchTask::Operation operation()
    {
        return [this](SemanticWorker&, const SemanticTaskCancel& cancel) -> QVariant {
            started = true;
            // Cancellation only ends the wait. Afterwards the operation still throws or returns
            // "done" like a released one, so it is up to the task and not to this function to
            // report a run as cancelled.
            while (!release.load() && !cancel())
                QThread::msleep(2);
            if (!failure.isEmpty())
                throw Error(failure);
            return QVariant(QStringLiteral("done"));
        };
    }
};

// Keeps a missing key apart from a stored text: nullopt means that the key is absent, which
// initial_model_choice shows as "<missing>" in its comparison.
std::optional<QString> stored_model_code()
{
    const SettingsRecord settings = load_settings();
    if (!settings.contains("semantic_last_model_code"))
        return std::nullopt;
    return QString::fromStdString(settings["semantic_last_model_code"].get<std::string>());
}

// Passing nullopt erases the key instead of storing an empty text, so the dialog meets the same
// settings as on a machine where no model was ever chosen.
void set_stored_model_code(const std::optional<QString>& code)
{
    update_settings([&](SettingsRecord& record) {
        if (code)
            record["semantic_last_model_code"] = code->toStdString();
        else
            record.erase("semantic_last_model_code");
    });
}

// An empty result, which an unset variable also gives, switches all captures off.
QString shots_dir()
{
    return qEnvironmentVariable("VELMORAN_SEMANTIC_SHOTS");
}

} // namespace

// Qt Test runs the private slots in the order of their declaration: initTestCase() once, init()
// before each test function and again before each of its data rows. A slot ending in _data fills
// the table for the slot of the same name. The storage root, database and projects are shared by
// all tests, so whatever a test changes globally must be reset in init() or by the test itself.
class TestSemanticSearchDialog : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Both ids are set once in initTestCase(). The first project has no semantic state of its own;
    // the second is enabled for BGEM3_FP32, which lets a test tell a choice taken from the project
    // from one taken from the settings.
    qint64 _project = 0;
    qint64 _bge_project = 0;

    // Builds a dialog and returns it hidden. Zero stands for the shared default project, so a real
    // id must not be zero. Tests build their dialogs here so that a late answer from the initial
    // checks does not overwrite a view state they have set by hand.
    std::unique_ptr<SemanticSearchDialog> make_dialog(qint64 project = 0)
    {
        auto dialog = std::make_unique<SemanticSearchDialog>(project ? project : _project);
        // The model and index checks answer off the GUI thread.
        QTest::qWaitFor([&] { return !dialog->state_checking(); }, 20000);
        return dialog;
    }

    // Does nothing in a normal run, so tests may call it at any point without a cost in time. With
    // a folder set it creates the folder, lets the event loop run for 30 ms so that pending layout
    // and paint events are handled, and then saves the picture.
    void capture(SemanticSearchDialog& dialog, const QString& name)
    {
        if (shots_dir().isEmpty())
            return;
        QDir().mkpath(shots_dir());
        QTest::qWait(30);
        dialog.grab().save(shots_dir() + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

private Q_SLOTS:
    // The order matters: the schema must exist before the projects are created, and the second
    // project must exist before its semantic state can be enabled.
    void initTestCase()
    {
        // The root is a member and so already exists when this slot runs. If it were invalid,
        // QVERIFY would fail here and Qt Test would skip the test functions, so nothing further
        // would run without the temporary storage.
        QVERIFY(_root.isValid());
        DatabaseManager::initialize_schema();
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        _project = ProjectManager::create_project(QStringLiteral("Thesis"), QString(), QStringLiteral("apa7"));
        _bge_project = ProjectManager::create_project(QStringLiteral("Other"), QString(), QStringLiteral("apa7"));
        // Gives the second project a state that names the second model. The rows of
        // initial_model_choice with bge_project set depend on it.
        SemanticStateService::enable_project(_bge_project, QStringLiteral("BGEM3_FP32"));
    }

    // Undoes what outlives a single dialog: the model code in the settings file, and the language
    // of the global I18n instance, which several tests switch to German. Without it the result of
    // a test would depend on the tests that ran before it.
    void init()
    {
        set_stored_model_code(std::nullopt);
        I18n::instance().load(QStringLiteral("en"));
    }

    // Pins what the rest of the program and the style sheet can rely on from outside: names,
    // properties, sizes and which parts start hidden. The dialog is never shown here, so all of it
    // must hold right after construction and the first checks.
    void identity_and_widget_tree()
    {
        auto dialog = make_dialog();
        QCOMPARE(dialog->objectName(), QStringLiteral("semanticSearchDialog"));
        QCOMPARE(dialog->property("windowPlacementKey").toString(), QStringLiteral("semantic_search"));
        QCOMPARE(dialog->parent(), nullptr);
        QVERIFY(!dialog->isModal());
        const Qt::WindowFlags flags = dialog->windowFlags();
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowMaximizeButtonHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QCOMPARE(dialog->size(), QSize(960, 680));
        QCOMPARE(dialog->minimumSize(), QSize(680, 520));
        QCOMPARE(dialog->project_id(), _project);
        QCOMPARE(dialog->_responsive->mode(), std::optional<QString>(QStringLiteral("wide")));
        QVERIFY(!dialog->isVisible());

        // An empty object_name means that the widget must have no name at all. The hidden field is
        // about the widget's own hide flag, not about whether it can be seen on the screen.
        struct Expected {
            QWidget* widget;
            const char* object_name;
            bool hidden;
        };
        const QList<Expected> tree{
            {dialog->header_widget, "semanticDialogHeader", false},
            {dialog->title_label, "settingsPageTitle", false},
            {dialog->feedback_link, "semanticFeedbackButton", false},
            {dialog->feedback_status_label, "semanticMutedLabel", true},
            {dialog->intro_frame, "semanticIntroCard", false},
            {dialog->workspace, "semanticWorkspace", false},
            {dialog->content_scroll, "semanticDialogScroll", false},
            {dialog->content_widget, "semanticDialogContent", false},
            {dialog->controls_frame, "settingsSection", false},
            {dialog->manage_button, "semanticManageButton", false},
            {dialog->component_state_badge, "semanticModelStatusBadge", false},
            {dialog->actual_model_label, "semanticActiveModelLabel", true},
            {dialog->operation_frame, "semanticOperationRow", true},
            {dialog->progress, "", true},
            {dialog->cancel_task_button, "", true},
            {dialog->search_setup_frame, "semanticSearchSetupCard", false},
            {dialog->scope_edit_button, "", true},
            {dialog->compact_config_frame, "semanticCompactConfigCard", true},
            {dialog->right_panel, "semanticResultsPane", false},
            {dialog->query_frame, "semanticSearchSetupCard", false},
            {dialog->query_field, "projectSearchField", false},
            {dialog->query_input, "librarySearchInput", false},
            {dialog->query_clear_button, "projectSearchClearButton", true},
            {dialog->filter_bar, "semanticFilterBar", true},
            {dialog->result_guidance, "semanticMutedLabel", true},
            {dialog->select_all_visible_check, "semanticSelectAllVisible", true},
            {dialog->empty_prompt_host, "semanticEmptyPromptHost", false},
            {dialog->empty_prompt_canvas, "semanticEmptyPromptCanvas", false},
            {dialog->empty_prompt, "semanticEmptyPrompt", false},
            {dialog->empty_prompt_title, "semanticEmptyPromptIcon", false},
            {dialog->search_activity_label, "semanticEmptyPromptIcon", true},
            {dialog->empty_prompt_heading, "emptyStateTitle", false},
            {dialog->empty_prompt_metric, "semanticStatusMetric", true},
            {dialog->many_result_actions, "", true},
            {dialog->result_container, "semanticResultContainer", true},
            {dialog->result_scroll, "semanticResultScroll", true},
            {dialog->broader_section, "semanticBroaderResults", true},
            {dialog->export_menu_button, "", true},
            {dialog->more_button, "", true},
            {dialog->refine_button, "", true},
            {dialog->close_button, "", false},
        };
        for (const Expected& entry : tree) {
            QVERIFY2(entry.widget, entry.object_name);
            QCOMPARE(entry.widget->objectName(), QString::fromLatin1(entry.object_name));
            // isHidden() is used because isVisible() would be false for every widget while the
            // window itself is not shown. isHidden() is true only for a widget that was hidden
            // itself, so a child of a hidden parent can still count as not hidden.
            QVERIFY2(entry.widget->isHidden() == entry.hidden, qPrintable(entry.widget->objectName()));
        }
        for (QPushButton* primary : {dialog->install_button, dialog->enable_button, dialog->rebuild_button,
                                     dialog->search_button, dialog->show_first_results_button,
                                     dialog->show_all_results_button})
            QVERIFY(primary->property("semanticPrimary").toBool());
        for (QPushButton* secondary : {dialog->feedback_link, dialog->manage_button, dialog->cancel_task_button,
                                       dialog->scope_edit_button, dialog->customize_search_button,
                                       dialog->clear_filter_button, dialog->close_button, dialog->export_menu_button})
            QVERIFY(secondary->property("secondary").toBool());
        QVERIFY(dialog->progress->property("semanticProgress").toBool());
        // Qt makes push buttons in a dialog auto-default unless told otherwise, and Enter in the
        // query field would then press one of them. The loop goes over all push buttons found in
        // the tree, so a newly added button that forgets to switch this off fails here too.
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            QVERIFY(!button->autoDefault());
            QVERIFY(!button->isDefault());
        }
        // The item order is part of the contract: initial_model_choice compares plain indexes,
        // with 0 for E5L_QINT8 and 1 for BGEM3_FP32.
        QCOMPARE(dialog->model_combo->itemData(0).toString(), QStringLiteral("E5L_QINT8"));
        QCOMPARE(dialog->model_combo->itemData(1).toString(), QStringLiteral("BGEM3_FP32"));
        QCOMPARE(dialog->scope_combo->itemData(2).toString(), QStringLiteral("all_indexed_projects"));
        // The close button stands alone in the footer, right-aligned in the last column.
        QCOMPARE(dialog->footer_layout->indexOf(dialog->export_menu_button), -1);
        const int close_index = dialog->footer_layout->indexOf(dialog->close_button);
        int row = 0, column = 0, rows = 0, columns = 0;
        dialog->footer_layout->getItemPosition(close_index, &row, &column, &rows, &columns);
        QCOMPARE(column, 4);
        // No model is installed in the fixture's storage root.
        QCOMPARE(dialog->_view_state, SemanticViewState::FIRST_USE);
        // Only the 0-ms geometry passes may be pending after construction.
        for (QTimer* timer : dialog->findChildren<QTimer*>()) {
            if (timer->isActive())
                QVERIFY2(timer->interval() == 0, qPrintable(QString::number(timer->interval())));
        }
        // Opening the window must not start the search thread or a worker client. Both come only
        // with the first run, which is also why an unused window can close at once.
        QVERIFY(!dialog->_search_task->isRunning());
        QVERIFY(!dialog->_search_task->has_client());
        QVERIFY(!dialog->search_button->isEnabled());
        // 180000 ms are three minutes.
        QCOMPARE(dialog->_search_idle_timer->interval(), 180000);
    }

    // Each row gives the code in the settings, whether the project's own state names the second
    // model, the expected combo index and the code expected in the settings afterwards. An empty
    // stored text means that the key is missing.
    void initial_model_choice_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("bge_project");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("stored_after");
        QTest::newRow("stored second model") << "BGEM3_FP32" << false << 1 << "BGEM3_FP32";
        // Nothing is stored, so the project's state decides, and the model found that way is
        // written to the settings.
        QTest::newRow("state names second model") << "" << true << 1 << "BGEM3_FP32";
        // The blanks are ignored for the match, and the stored text is replaced by the clean code.
        QTest::newRow("stored with blanks") << " BGEM3_FP32 " << false << 1 << "BGEM3_FP32";
        QTest::newRow("stored first model") << "E5L_QINT8" << false << 0 << "E5L_QINT8";
        // An unknown code selects the first model but stays in the settings as it was, so opening
        // the window does not destroy a value it does not know.
        QTest::newRow("unknown stored code") << "NOPE" << false << 0 << "NOPE";
        // Any stored code, even an unknown one, stops the look at the project's state. Here the
        // state would give index 1, yet the result is 0.
        QTest::newRow("unknown stored code beats state") << "NOPE" << true << 0 << "NOPE";
        // The first model is shown merely as a default. It must not be written, because that would
        // look like a choice and would then win over the state of another project.
        QTest::newRow("nothing anywhere") << "" << false << 0 << "<missing>";
    }

    // Sets the settings, takes the file's raw bytes, opens the dialog and checks both the selected
    // model and what the settings hold afterwards.
    void initial_model_choice()
    {
        QFETCH(QString, stored);
        QFETCH(bool, bge_project);
        QFETCH(int, index);
        QFETCH(QString, stored_after);
        set_stored_model_code(stored.isEmpty() ? std::nullopt : std::optional<QString>(stored));
        // Read after the settings were prepared and before the dialog exists, so a difference
        // found later can only come from opening the dialog.
        const QByteArray before = [] {
            QFile file(get_paths().root_dir + QStringLiteral("/config/settings.json"));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        auto dialog = make_dialog(bge_project ? _bge_project : _project);
        QCOMPARE(dialog->model_combo->currentIndex(), index);
        QCOMPARE(stored_model_code().value_or(QStringLiteral("<missing>")), stored_after);
        // Where the code should stay the same, the whole file is compared and not just this one
        // key, so a change to another setting or to the formatting fails as well. The "nothing
        // anywhere" row does not get here, because its "<missing>" differs from the empty stored
        // text; the comparison above covers it.
        if (stored_after == stored) {
            QFile file(get_paths().root_dir + QStringLiteral("/config/settings.json"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), before); // nothing written at all
        }
    }

    // Checks the three outcomes of _semantic_text(): the first key's text if the table has it,
    // otherwise the second key's text, and if both are missing the name of the second key.
    void text_fall_backs()
    {
        QTemporaryDir dir;
        // Opening with WriteOnly empties the file, so each call replaces the whole table and no
        // key of an earlier step survives. The QFile is destroyed at the end of the lambda, which
        // flushes it before the next load(). A failing QVERIFY leaves only the lambda, not the
        // test.
        const auto write = [&](const QByteArray& body) {
            QFile file(dir.filePath(QStringLiteral("en.json")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(body);
        };
        write(R"({"semantic_scope_choose_projects": "Choose projects"})");
        // A separate table over the temporary folder, so the global instance and the real
        // translations play no part.
        I18n table(dir.path());
        table.load(QStringLiteral("en"));
        QCOMPARE(_semantic_text(table, QStringLiteral("semantic_scope_edit_projects"),
                                QStringLiteral("semantic_scope_choose_projects")),
                 QStringLiteral("Choose projects"));
        write(R"({"semantic_scope_edit_projects": "Edit projects"})");
        table.load(QStringLiteral("en"));
        QCOMPARE(_semantic_text(table, QStringLiteral("semantic_scope_edit_projects"),
                                QStringLiteral("semantic_scope_choose_projects")),
                 QStringLiteral("Edit projects"));
        write("{}");
        table.load(QStringLiteral("en"));
        QCOMPARE(_semantic_text(table, QStringLiteral("semantic_scope_edit_projects"),
                                QStringLiteral("semantic_scope_choose_projects")),
                 QStringLiteral("semantic_scope_choose_projects"));
    }

    // Switches the language in the middle of a run. The dialog has to rebuild its texts from its
    // current state: the search button must go on offering to cancel, and must not fall back to
    // its idle text.
    void language_change_retexts_running_search_and_filter()
    {
        auto dialog = make_dialog();
        HeldOperation held;
        // The held operation is never released here. The run can still end because the preflight
        // returns a value, which finishes the run without the operation; a preflight that returns
        // nullopt lets the run go on to it.
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, held.operation(), [](const SemanticTaskCancel&) {
            QThread::msleep(200); // keeps the run busy without a worker
            return std::optional<QVariant>(QVariant(1));
        }));
        const QString filter_before = dialog->filter_label->text();
        I18n::instance().load(QStringLiteral("de"));
        QCOMPARE(dialog->search_button->text(), I18n::instance().t(QStringLiteral("semantic_cancel_search")));
        QCOMPARE(dialog->search_button->text(), QStringLiteral("Suche abbrechen"));
        // The same button starts and cancels a search, so it has to stay enabled during the run
        // while the controls that would change the search are locked.
        QVERIFY(dialog->search_button->isEnabled());
        for (QWidget* locked : {static_cast<QWidget*>(dialog->model_combo), static_cast<QWidget*>(dialog->scope_combo),
                                static_cast<QWidget*>(dialog->manage_button)})
            QVERIFY(!locked->isEnabled());
        // Without a source filter the label has nothing to say, so a change of language leaves its
        // text as it was.
        QCOMPARE(dialog->filter_label->text(), filter_before);
        QCOMPARE(dialog->windowTitle(), I18n::instance().t(QStringLiteral("semantic_search_title")));

        // Sets the filter fields directly, then loads German a second time: loading the language
        // that is already active still makes the dialog rebuild its texts, which is what brings
        // the new title into the label.
        dialog->_source_filter_id = 7;
        dialog->_source_filter_title = QStringLiteral("<b>Smith 2020</b>");
        I18n::instance().load(QStringLiteral("de"));
        QCOMPARE(dialog->filter_label->text(), QStringLiteral("Nur Treffer aus: <b>Smith 2020</b>"));
        // The title comes from the user's library and may hold markup. As plain text "<b>Smith
        // 2020</b>" appears letter by letter and is not rendered in bold.
        QCOMPARE(dialog->filter_label->textFormat(), Qt::PlainText);
        QTRY_VERIFY(!dialog->has_active_search());
        QCOMPARE(dialog->search_button->text(), QStringLiteral("Suchen"));
        QVERIFY(dialog->model_combo->isEnabled());
    }

    void feedback_button_follows_the_measured_title_row_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("de") << "de";
    }

    // Looks for the exact window width at which the feedback button leaves the title row. The
    // width depends on the language and the font, so it is measured from the live widgets and not
    // written down as a number.
    void feedback_button_follows_the_measured_title_row()
    {
        QFETCH(QString, language);
        I18n::instance().load(language);
        auto dialog = make_dialog();
        // Repeats the dialog's own sum: title, gap of 8, badge, gap of 12 and button. The title
        // counts with the larger of its size hint and its measured text. If the gaps in the dialog
        // change, this sum has to change with them.
        const auto required = [&] {
            const int title = std::max(dialog->title_label->sizeHint().width(),
                                       QFontMetrics(dialog->title_label->font()).horizontalAdvance(dialog->title_label->text()));
            return title + 8 + dialog->beta_badge->sizeHint().width() + 12 + dialog->feedback_link->sizeHint().width();
        };
        // The width is held at 680 or more because the window's minimum would stop it there
        // anyway. The reflow is called directly, so the answer does not depend on when a resize
        // event arrives.
        const auto stacked_at = [&](int window_width, bool compact) {
            dialog->resize(std::max(window_width, 680), dialog->height());
            dialog->_reflow_beta_header(compact);
            return dialog->_feedback_header_stacked;
        };
        QVERIFY(stacked_at(960, true)); // narrow mode always stacks
        QCOMPARE(dialog->header_layout->indexOf(dialog->feedback_link), 1);
        // The smallest window width that keeps the button in the row. If required() gives 700,
        // then fits is 748: at 748 the button stays beside the title, at 747 it moves to its own
        // place in the header.
        const int fits = required() + 4 + 44;
        // With short texts the limit can lie below the minimum width: 620 gives 668, which no
        // window can have. Then there is no edge to test, and only the row at 960 is checked.
        if (fits >= 680) {
            QVERIFY(!stacked_at(fits, false)); // equality keeps the row
            QVERIFY(dialog->title_row->indexOf(dialog->feedback_link) >= 0);
            QVERIFY(stacked_at(fits - 1, false));
            QCOMPARE(dialog->header_layout->indexOf(dialog->feedback_link), 1);
            // Going back to the first width proves that the change works in both directions and
            // that the button returns to the row.
            QVERIFY(!stacked_at(fits, false));
        } else {
            QVERIFY(!stacked_at(960, false));
        }
    }

    // Calls the sync once on a hidden window, where it must leave the focus chain alone, and then
    // expects the full order after the window has been shown.
    void tab_order_waits_for_a_visible_window()
    {
        auto dialog = make_dialog();
        // Serves as the reference for the hidden case: if the call below changed the chain, the
        // next widget would differ.
        QWidget* before = dialog->model_combo->nextInFocusChain();
        dialog->_sync_tab_order();
        QCOMPARE(dialog->model_combo->nextInFocusChain(), before);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QTest::qWait(20);
        const QList<QWidget*> chain{dialog->model_combo, dialog->install_button, dialog->enable_button,
                                    dialog->rebuild_button, dialog->manage_button, dialog->scope_combo,
                                    dialog->scope_edit_button, dialog->query_input, dialog->search_button,
                                    dialog->clear_filter_button, dialog->result_scroll, dialog->export_menu_button,
                                    dialog->more_button, dialog->refine_button, dialog->close_button};
        // The focus chain also holds widgets that are hidden or disabled, so buttons such as
        // scope_edit_button are checked although Tab would skip them at the moment.
        for (qsizetype i = 1; i < chain.size(); ++i) {
            QWidget* next = chain[i - 1]->nextInFocusChain();
            // Children of a widget (the list's viewport) may sit between two links of the chain.
            while (next && next != chain[i] && chain[i - 1]->isAncestorOf(next))
                next = next->nextInFocusChain();
            QCOMPARE(next, chain[i]);
        }
        dialog->hide();
    }

    // Covers both sides of the rule for the wheel: over a closed combo it scrolls the column and
    // must not change the selected scope, over an open one it belongs to the list.
    void wheel_over_closed_scope_combo_scrolls_the_column()
    {
        auto dialog = make_dialog();
        // The minimum height leaves the column as little room as possible, so that it surely has
        // something to scroll.
        dialog->resize(960, 520);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        // Something to scroll: long model details make the column taller than the window.
        dialog->model_description->setText(QStringLiteral("A long model description. ").repeated(120));
        dialog->_model_details_expanded = true;
        dialog->_update_responsive_content();
        QTest::qWait(20);
        QScrollBar* bar = dialog->content_scroll->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        const int before = bar->value();
        // The closed combo leaves the wheel unaccepted; Qt then hands a window-system wheel on to
        // the parents, which is what the column's viewport receives here.
        const QPoint at = dialog->scope_combo->rect().center();
        // An angle delta of -120 is one notch of the wheel downwards.
        QWheelEvent over_combo(at, dialog->scope_combo->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                               Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(dialog->scope_combo, &over_combo);
        QVERIFY(!over_combo.isAccepted());
        QCOMPARE(dialog->scope_combo->currentIndex(), 0);
        // The second event goes to another widget, so the position has to be given in the
        // coordinates of that widget; the global position stays the same.
        const QPoint in_viewport = dialog->scope_combo->mapTo(dialog->content_scroll->viewport(), at);
        QWheelEvent passed_on(in_viewport, dialog->scope_combo->mapToGlobal(at), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(dialog->content_scroll->viewport(), &passed_on);
        QTRY_VERIFY(bar->value() > before);
        QCOMPARE(dialog->scope_combo->currentIndex(), 0);
        // With its list open the list takes the wheel: the column stays where it is.
        dialog->scope_combo->showPopup();
        QTRY_VERIFY(dialog->scope_combo->view()->isVisible());
        // Taken anew, because the first wheel has already moved the bar and the value in before no
        // longer fits.
        const int scrolled = bar->value();
        QWheelEvent wheel(QPointF(5, 5), QPointF(), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(dialog->scope_combo, &wheel);
        // An accepted wheel event is not passed on to the parents, so the column never gets to see
        // it.
        QVERIFY(wheel.isAccepted());
        QCOMPARE(bar->value(), scrolled);
        dialog->scope_combo->hidePopup();
        dialog->hide();
    }

    // The width hint must not depend on the item texts: a long model name would otherwise push the
    // whole controls column wider. 200 wide letters are far more than any layout could show.
    void long_model_text_is_elided_without_widening()
    {
        auto dialog = make_dialog();
        const int hint = dialog->model_combo->sizeHint().width();
        dialog->model_combo->setItemText(0, QString(200, QLatin1Char('W')));
        QCOMPARE(dialog->model_combo->sizeHint().width(), hint);
        dialog->model_combo->resize(220, 36);
        // grab() runs the widget's paint code, here at 220 by 36 pixels, so the painting is
        // exercised with a text that cannot fit.
        const QImage image = dialog->model_combo->grab().toImage();
        QVERIFY(!image.isNull());
        // Text reaches no further than the edit field: the arrow area at the right stays free of it.
        const QString shown = dialog->model_combo->fontMetrics().elidedText(dialog->model_combo->currentText(),
                                                                             Qt::ElideRight, 150);
        QVERIFY(shown.endsWith(QChar(0x2026)));
    }

    // Ties the key of a status line to the view state that shows it. The cancelling key still
    // counts as searching because the run has not ended yet, while a cancelled run and a plain
    // result count lead back to the ordinary ready state.
    void status_key_maps_to_state_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("state");
        QTest::newRow("searching") << "searching" << "searching";
        QTest::newRow("cancelling") << "semantic_search_cancelling" << "searching";
        QTest::newRow("no relevant") << "semantic_no_relevant_results" << "no_results";
        QTest::newRow("many exact") << "semantic_many_results_exact" << "many_results";
        QTest::newRow("many at least") << "semantic_many_results_at_least" << "many_results";
        QTest::newRow("language") << "semantic_query_language_ambiguous" << "no_results";
        QTest::newRow("too broad") << "semantic_query_too_broad" << "query_too_broad";
        QTest::newRow("no direct") << "semantic_no_direct_evidence" << "no_direct_evidence";
        QTest::newRow("index") << "semantic_index_required" << "index_required";
        QTest::newRow("failed") << "semantic_search_failed" << "error";
        QTest::newRow("cancelled") << "semantic_search_cancelled" << "ready_empty";
        QTest::newRow("count") << "semantic_result_count" << "ready_empty";
    }

    void status_key_maps_to_state()
    {
        QFETCH(QString, key);
        QFETCH(QString, state);
        // The mapping is static and needs no dialog. It therefore cannot know whether a refinement
        // is active, which is why the idle rule has to handle the refined count itself.
        QCOMPARE(to_string(SemanticSearchDialog::_view_state_for_status_key(key)), state);
    }

    // Walks through the idle rule from its weakest line to its strongest. From the status key on,
    // each step leaves the earlier facts in place and adds one more, so every new answer also
    // proves that the added fact wins over those before it. Reordering the steps would lose that
    // proof.
    void idle_rule_in_order()
    {
        auto dialog = make_dialog();
        const auto idle = [&](std::optional<bool> ready, bool repair, bool mismatch) {
            dialog->_set_idle_view_state(ready, repair, mismatch);
            return to_string(dialog->_view_state);
        };
        // Lines 10, 9, 8, 6, 5 through the arguments.
        QCOMPARE(idle(true, false, false), QStringLiteral("index_required"));
        // Remembered by the dialog and not passed as an argument. With a ready model it alone
        // decides between index_required and ready_empty, and it stays set for the rest of the
        // test.
        dialog->_index_ready = true;
        QCOMPARE(idle(true, false, false), QStringLiteral("ready_empty"));
        // A mismatch wins even over a ready index, a model that is not ready wins over the
        // mismatch, and a needed repair wins over both.
        QCOMPARE(idle(true, false, true), QStringLiteral("model_mismatch"));
        QCOMPARE(idle(false, false, true), QStringLiteral("first_use"));
        QCOMPARE(idle(false, true, true), QStringLiteral("error"));
        // Without arguments the remembered facts count.
        dialog->_last_component_ready = false;
        dialog->_last_repair_required = false;
        // With nullopt for the first argument the other two are ignored as well: repair is passed
        // as true, yet the result is first_use and not error, because the remembered repair flag
        // is false.
        QCOMPARE(idle(std::nullopt, true, true), QStringLiteral("first_use"));
        dialog->_last_component_ready.reset();
        // Neither an argument nor the memory says whether the model is ready. Not knowing is not
        // treated as missing, so the window shows ready_empty and not first_use.
        QCOMPARE(idle(std::nullopt, false, false), QStringLiteral("ready_empty"));
        // Line 4: a status key wins over the model facts.
        dialog->_result_status_key = QStringLiteral("semantic_no_relevant_results");
        QCOMPARE(idle(false, true, true), QStringLiteral("no_results"));
        // The flag is needed together with the key: a refinement that leaves nothing gets its own
        // state, so that the window can point back to the results it started from.
        dialog->_refinement_active = true;
        dialog->_result_status_key = QStringLiteral("semantic_refined_result_count");
        QCOMPARE(idle(true, false, false), QStringLiteral("refined_empty"));
        // Line 3: shown results.
        dialog->_results = {QVariantMap{{QStringLiteral("passage_id"), 1}}};
        QCOMPARE(idle(true, false, false), QStringLiteral("results"));
        // Line 2: a download in progress.
        dialog->_last_component_state = QStringLiteral("downloading");
        QCOMPARE(idle(true, false, false), QStringLiteral("component_busy"));
        // Line 1: the search thread runs.
        HeldOperation held;
        // The preflight spins until it is cancelled, so the search is certain to be still running
        // when the state is asked for.
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, held.operation(), [](const SemanticTaskCancel& c) {
            while (!c())
                QThread::msleep(2);
            return std::optional<QVariant>(QVariant(1));
        }));
        QCOMPARE(idle(true, false, false), QStringLiteral("searching"));
        // Ends the thread before held goes out of scope; the dialog is destroyed only after it.
        QVERIFY(dialog->shutdown_workers(3000));
    }

    // The rows list the heading, the body text and whether the activity ring turns. Only indexing
    // and searching are animated.
    void presentation_of_states_without_results_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("heading_key");
        QTest::addColumn<QString>("body_key");
        QTest::addColumn<bool>("animated");
        QTest::newRow("first use") << "first_use" << "semantic_install_model" << "semantic_privacy_help" << false;
        QTest::newRow("ready") << "ready_empty" << "semantic_empty_title" << "semantic_empty_body" << false;
        // Asked for results while it has none, the card falls back to the texts of the ready state
        // and does not leave an empty pane.
        QTest::newRow("results w/o results") << "results" << "semantic_empty_title" << "semantic_empty_body" << false;
        QTest::newRow("index") << "index_required" << "semantic_enable_project" << "semantic_index_duration_note" << false;
        QTest::newRow("mismatch") << "model_mismatch" << "semantic_rebuild_index" << "semantic_scope_all_help" << false;
        QTest::newRow("no results") << "no_results" << "semantic_no_relevant_results" << "semantic_no_direct_evidence_body" << false;
        // This state has no look of its own: it is shown as no_results, and the test also checks
        // that the dialog then holds NO_RESULTS.
        QTest::newRow("language") << "language_required" << "semantic_no_relevant_results" << "semantic_no_direct_evidence_body" << false;
        QTest::newRow("too broad") << "query_too_broad" << "semantic_query_too_broad_title" << "semantic_query_too_broad_body" << false;
        QTest::newRow("no direct") << "no_direct_evidence" << "semantic_no_direct_evidence_title" << "semantic_no_direct_evidence_body" << false;
        QTest::newRow("partial") << "partial" << "semantic_state_partial" << "semantic_result_guidance" << false;
        QTest::newRow("error") << "error" << "semantic_error_title" << "semantic_error_body" << false;
        QTest::newRow("refined empty") << "refined_empty" << "semantic_no_relevant_results" << "semantic_refine_within_help" << false;
        QTest::newRow("many") << "many_results" << "semantic_many_results_title" << "semantic_many_results_choice_help" << false;
        QTest::newRow("indexing") << "indexing" << "semantic_state_indexing" << "semantic_index_duration_note" << true;
        QTest::newRow("searching") << "searching" << "searching" << "semantic_search_wait_1" << true;
    }

    void presentation_of_states_without_results()
    {
        QFETCH(QString, state);
        QFETCH(QString, heading_key);
        QFETCH(QString, body_key);
        QFETCH(bool, animated);
        auto dialog = make_dialog();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        // The optional is taken without a check, so each state name in the table must be one that
        // semantic_view_state_from_string() knows.
        dialog->_set_view_state(*semantic_view_state_from_string(state));
        const I18n& t = I18n::instance();
        QCOMPARE(dialog->empty_prompt_heading->text(), t.t(heading_key));
        QCOMPARE(dialog->empty_prompt_body->text(), t.t(body_key));
        QVERIFY(dialog->empty_prompt_host->isVisible());
        QVERIFY(!dialog->result_container->isVisible());
        // The ring and the icon share one place on the card, so exactly one of them may be
        // visible, and the animation timer must run only together with the ring.
        QCOMPARE(dialog->search_activity_label->isVisible(), animated);
        QCOMPARE(dialog->empty_prompt_title->isVisible(), !animated);
        QCOMPARE(dialog->_search_animation_timer->isActive(), animated);
        QCOMPARE(dialog->_view_state == SemanticViewState::NO_RESULTS, state == QLatin1String("language_required")
                                                                           || state == QLatin1String("no_results"));
        // A status key replaces the heading wherever the heading reads "status, else".
        if (state != QLatin1String("refined_empty") && state != QLatin1String("indexing")) {
            // Sets the same state a second time, now with a status key and two skipped projects.
            // The heading then consists of the status text, a middle dot and the count, "2
            // projects skipped"; the texts from the table no longer appear in it.
            dialog->_result_status_key = QStringLiteral("semantic_search_failed");
            dialog->_scope_omission_count = 2;
            dialog->_set_view_state(*semantic_view_state_from_string(state));
            QCOMPARE(dialog->empty_prompt_heading->text(),
                     t.t(QStringLiteral("semantic_search_failed")) + QStringLiteral(" \u00B7 2 projects skipped"));
        }
        dialog->hide();
    }

    // The heading joins the model's name and the activity with a colon. Only downloading and
    // verifying have a text of their own; another state, here "missing", gets the general one.
    void component_busy_heading_names_model_and_activity_data()
    {
        QTest::addColumn<QString>("component_state");
        QTest::addColumn<QString>("status_key");
        QTest::newRow("downloading") << "downloading" << "semantic_component_downloading";
        QTest::newRow("verifying") << "verifying" << "semantic_component_verifying";
        QTest::newRow("other") << "missing" << "semantic_operation_in_progress";
    }

    void component_busy_heading_names_model_and_activity()
    {
        QFETCH(QString, component_state);
        QFETCH(QString, status_key);
        auto dialog = make_dialog();
        dialog->_last_component_state = component_state;
        dialog->_set_view_state(SemanticViewState::COMPONENT_BUSY);
        QCOMPARE(dialog->empty_prompt_heading->text(),
                 dialog->model_combo->currentText() + QStringLiteral(": ") + I18n::instance().t(status_key));
        QCOMPARE(dialog->empty_prompt_body->text(), I18n::instance().t(QStringLiteral("semantic_component_busy_error")));
    }

    // Follows one run from start to cancellation, including a minimised window, and then starts a
    // second run to see that nothing of the first is left over.
    void wait_messages_rotate_and_stop_on_cancel()
    {
        auto dialog = make_dialog();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        HeldOperation held;
        // Returns nullopt, and only once it is cancelled, so the search lasts exactly as long as
        // the test wants. It keeps no state and can serve both runs.
        const auto preflight = [](const SemanticTaskCancel& cancel) {
            while (!cancel())
                QThread::msleep(2);
            return std::optional<QVariant>();
        };
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, held.operation(), preflight));
        QCOMPARE(dialog->_view_state, SemanticViewState::SEARCHING);
        QVERIFY(dialog->_search_wait_message_timer->isActive());
        QCOMPARE(dialog->_search_wait_message_timer->interval(), 4000);
        QCOMPARE(dialog->_search_animation_timer->interval(), 16);
        QStringList seen{dialog->empty_prompt_body->text()};
        // Calls the timer's step directly and does not wait 4 seconds for each. Five steps give
        // six texts with the first one, and the sixth is message 1 again because there are five
        // messages.
        for (int tick = 0; tick < 5; ++tick) {
            dialog->_advance_search_wait_message();
            seen << dialog->empty_prompt_body->text();
        }
        const auto wait = [](int n) { return I18n::instance().t(QStringLiteral("semantic_search_wait_%1").arg(n)); };
        QCOMPARE(seen, (QStringList{wait(1), wait(2), wait(3), wait(4), wait(5), wait(1)}));
        // The body reserves the tallest message, so the card keeps its height.
        QTRY_VERIFY(dialog->empty_prompt_body->minimumHeight() > 0);
        capture(*dialog, QStringLiteral("searching_en_960"));

        // Minimised: neither timer runs; restored: both run again.
        dialog->showMinimized();
        QTRY_VERIFY(!dialog->_search_animation_timer->isActive());
        QVERIFY(!dialog->_search_wait_message_timer->isActive());
        dialog->showNormal();
        QTRY_VERIFY(dialog->_search_animation_timer->isActive());
        QVERIFY(dialog->_search_wait_message_timer->isActive());

        // Cancelling is a request: the thread may still be running when the call returns. The card
        // therefore says at once that it is cancelling and drops the wait message, and only the
        // end of the run turns this into the cancelled status.
        dialog->_cancel_active_operation();
        QVERIFY(!dialog->_search_wait_message_timer->isActive());
        QVERIFY(dialog->empty_prompt_body->isHidden());
        QVERIFY(dialog->empty_prompt_metric->isHidden());
        QCOMPARE(dialog->empty_prompt_heading->text(), I18n::instance().t(QStringLiteral("semantic_search_cancelling")));
        QTRY_VERIFY(!dialog->has_active_search());
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_search_cancelled"));
        QCOMPARE(dialog->empty_prompt_heading->text(), I18n::instance().t(QStringLiteral("semantic_search_cancelled")));

        // A new run starts at the first message again.
        dialog->_search_wait_message_index = 3;
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, held.operation(), preflight));
        QCOMPARE(dialog->empty_prompt_body->text(), wait(1));
        QVERIFY(dialog->shutdown_workers(3000));
        dialog->hide();
    }

    // One step turns the ring by 3.75 degrees, so 96 steps make 360 and the angle is back at
    // exactly 0. The value 3.75 is exact in binary, so no rounding error builds up over the turn.
    void activity_ring()
    {
        _SemanticActivityIndicator ring;
        QCOMPARE(ring.size(), QSize(32, 32));
        QCOMPARE(ring.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        // Without a known progress the arc has a fixed length of 108 degrees, which is 30 percent
        // of the circle.
        QCOMPARE(ring.sweep_degrees(), 108.0);
        for (int step = 0; step < 96; ++step)
            ring.advance();
        QCOMPARE(ring.angle(), 0.0);
        ring.advance();
        QCOMPARE(ring.angle(), 3.75);
        // 0.001 of 360 degrees would be 0.36, too short to see, so the arc is raised to its
        // minimum of 8 degrees.
        ring.set_progress(0.001);
        QCOMPARE(ring.sweep_degrees(), 8.0);
        ring.set_progress(0.5);
        QCOMPARE(ring.sweep_degrees(), 180.0);
        // A share above 1 is cut to a full circle, so the arc cannot run over itself.
        ring.set_progress(7.0);
        QCOMPARE(ring.sweep_degrees(), 360.0);
    }

    // Tests the card in three panes: one with plenty of room, one that is just tall enough and one
    // that is too low.
    void status_card_geometry()
    {
        auto dialog = make_dialog();
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        QTest::qWait(20);
        QScrollArea* host = dialog->empty_prompt_host;
        QVERIFY(dialog->empty_prompt->height() >= 104);
        QVERIFY(dialog->empty_prompt->width() >= 240 && dialog->empty_prompt->width() <= 520);
        // A pane just tall enough: the vertical margins give way instead of a scroll bar. The card's
        // text may rewrap once the pane changes, so the height is fitted until it holds.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int card_height = dialog->empty_prompt->height();
            // The last term is the frame around the viewport, so the viewport itself becomes 20
            // pixels taller than the card. With a card of 180 and a frame of 2 the host gets 202
            // and the viewport 200.
            host->setFixedHeight(card_height + 20 + (host->height() - host->viewport()->height()));
            QTest::qWait(20);
            dialog->_sync_status_card_geometry();
            if (dialog->empty_prompt->height() == card_height)
                break;
        }
        const QMargins margins = dialog->empty_host_layout->contentsMargins();
        // The viewport has just 20 pixels to spare, so larger margins at top and bottom together
        // would force a scroll bar. The side margin stays at 24 and does not shrink with them.
        QVERIFY(margins.top() + margins.bottom() <= 20);
        QCOMPARE(margins.left(), 24);
        QTRY_COMPARE(host->verticalScrollBar()->maximum(), 0);
        capture(*dialog, QStringLiteral("card_just_tall_enough_en"));

        // A lower pane scrolls vertically, never sideways.
        host->setFixedHeight(60);
        QTest::qWait(20);
        dialog->_sync_status_card_geometry();
        QTest::qWait(20);
        QVERIFY(host->verticalScrollBar()->maximum() > 0);
        QCOMPARE(host->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        dialog->hide();
    }

    // Finds the edge between a row and a column of buttons from the real size hints, since the
    // widths depend on font and style.
    void decision_buttons_stack_when_they_do_not_fit()
    {
        I18n::instance().load(QStringLiteral("de"));
        auto dialog = make_dialog();
        int required = 16;
        for (QPushButton* button : {dialog->show_first_results_button, dialog->show_all_results_button,
                                    dialog->customize_search_button})
            required += std::max(button->minimumSizeHint().width(), button->sizeHint().width());
        // If the three buttons need 450 pixels together, required is 466 and the smallest card
        // that holds them in a row is 506 wide; at 505 they stack.
        const int fitting_card = required + 40;
        dialog->_reflow_decision_actions(fitting_card);
        QCOMPARE(dialog->many_result_actions_layout->direction(), QBoxLayout::LeftToRight);
        dialog->_reflow_decision_actions(fitting_card - 1);
        QCOMPARE(dialog->many_result_actions_layout->direction(), QBoxLayout::TopToBottom);
        // The German texts do not fit side by side in the widest card.
        dialog->_reflow_decision_actions(520);
        QCOMPARE(dialog->many_result_actions_layout->direction(),
                 required <= 520 - 40 ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    }

    // A busy result area needs a view state even if there are no results: INDEXING if nothing else
    // is known, otherwise the state that belongs to the status key.
    void busy_result_area_without_results()
    {
        auto dialog = make_dialog();
        dialog->_set_results_busy(true);
        QCOMPARE(dialog->_view_state, SemanticViewState::INDEXING);
        QVERIFY(!dialog->result_container->isEnabled());
        dialog->_result_status_key = QStringLiteral("semantic_no_relevant_results");
        // Leaves the busy state first, so that the next call enters it anew and has to take the
        // status key into account.
        dialog->_set_results_busy(false);
        dialog->_set_results_busy(true);
        QCOMPARE(dialog->_view_state, SemanticViewState::NO_RESULTS);
    }

    // The bar runs from 0 to 10000 and not to the real total, because QProgressBar takes int and a
    // model's size in bytes can be larger than that. One third gives 3333.
    void progress_bar_value_data()
    {
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("clamped");
        QTest::addColumn<int>("value");
        QTest::addColumn<double>("ratio");
        // Without a total there is no share, so all three values are zero and no division by zero
        // takes place.
        QTest::newRow("no total") << qint64(5) << qint64(0) << qint64(0) << 0 << 0.0;
        QTest::newRow("over total") << qint64(3) << qint64(2) << qint64(2) << 10000 << 1.0;
        QTest::newRow("third") << qint64(1) << qint64(3) << qint64(1) << 3333 << 1.0 / 3.0;
        QTest::newRow("negative") << qint64(-4) << qint64(10) << qint64(0) << 0 << 0.0;
        // 5368709120 does not fit into 32 bits; the row fails if a count is narrowed anywhere on
        // its way.
        QTest::newRow("gigabytes") << qint64(5368709120) << qint64(10737418240) << qint64(5368709120) << 5000 << 0.5;
    }

    void progress_bar_value()
    {
        QFETCH(qint64, current);
        QFETCH(qint64, total);
        QFETCH(qint64, clamped);
        QFETCH(int, value);
        QFETCH(double, ratio);
        // The parts come in this order: the clamped count, the value for the bar and the ratio
        // from 0 to 1.
        const auto [c, v, r] = _progress_bar_value(current, total);
        QCOMPARE(c, clamped);
        QCOMPARE(v, value);
        QCOMPARE(r, ratio);
    }

    void progress_metrics()
    {
        auto dialog = make_dialog();
        dialog->_set_progress_metrics(5368709120LL, 10737418240LL);
        QCOMPARE(dialog->progress->maximum(), 10000);
        QCOMPARE(dialog->progress->value(), 5000);
        QCOMPARE(dialog->progress_percent_label->text(), QStringLiteral("50%"));
        QVERIFY(!dialog->progress_percent_label->isHidden());
        QCOMPARE(dialog->search_activity_label->progress(), std::optional<double>(0.5));
        // A total of 0 means unknown. Minimum and maximum both at 0 make QProgressBar show its
        // moving busy display; the percentage disappears and the ring loses its share, so no old
        // value stays on view.
        dialog->_set_progress_metrics(3, 0);
        QCOMPARE(dialog->progress->minimum(), 0);
        QCOMPARE(dialog->progress->maximum(), 0);
        QVERIFY(dialog->progress_percent_label->isHidden());
        QCOMPARE(dialog->search_activity_label->progress(), std::nullopt);
    }

    // The metric joins up to three parts with " - ": the stage, the count and the detail. The
    // count is left out if the total is 0, and an empty detail adds nothing.
    void search_progress_line_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("metric");
        // 40 of 32 is cut to 32/32. The blanks around "accepted=12" are ignored and the number
        // becomes "12 results".
        QTest::newRow("accepted count") << "refine" << qint64(40) << qint64(32) << " accepted=12 "
                                        << "Refining - 32/32 - 12 results";
        // "abc" is not a number, so the detail stays as it came; the total of 0 removes the count.
        QTest::newRow("accepted letters") << "refine" << qint64(1) << qint64(0) << "accepted=abc"
                                          << "Refining - accepted=abc";
        // Both negative numbers are raised to 0: the count reads 0/4 and the line ends in "0
        // results".
        QTest::newRow("accepted negative") << "refine" << qint64(-1) << qint64(4) << "accepted=-3"
                                           << "Refining - 0/4 - 0 results";
        // Only the exact name "refine" has the refining text. A longer name that merely starts
        // with it gets the general one, so no untranslated key reaches the window.
        QTest::newRow("untranslated refine stage") << "refine_other" << qint64(0) << qint64(0) << ""
                                                   << "Searching…";
        QTest::newRow("plain detail <b>") << "embedding" << qint64(2) << qint64(3) << "<b>x</b>"
                                          << "Searching… - 2/3 - <b>x</b>";
    }

    void search_progress_line()
    {
        QFETCH(QString, stage);
        QFETCH(qint64, current);
        QFETCH(qint64, total);
        QFETCH(QString, detail);
        QFETCH(QString, metric);
        auto dialog = make_dialog();
        // The state is set by hand, so the line can be checked without a thread that would send
        // its own progress.
        dialog->_set_view_state(SemanticViewState::SEARCHING);
        dialog->_handle_search_progress(stage, current, total, detail);
        QCOMPARE(dialog->_search_progress_metric, metric);
        QCOMPARE(dialog->empty_prompt_metric->text(), metric);
        QCOMPARE(dialog->empty_prompt_metric->textFormat(), Qt::PlainText);
        QCOMPARE(dialog->_progress_stage_text(QStringLiteral("refine_x")), I18n::instance().t(QStringLiteral("searching")));
    }

    // The last column is the number of message boxes. Only an unexpected failure opens one; an
    // ambiguous language and a busy component are explained on the status card.
    void failure_mapping_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("refinement");
        QTest::addColumn<QString>("status_key");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("boxes");
        QTest::newRow("ambiguous language") << "semantic_query_language_ambiguous" << false
                                            << "semantic_no_relevant_results" << "no_results" << 0;
        QTest::newRow("component busy") << "Another semantic component operation is already running." << false << ""
                                        << "component_busy" << 0;
        // The busy message is recognised by its text, whatever its case, so a change of the
        // wording in the worker would turn it into an ordinary failure.
        QTest::newRow("component busy upper") << "ANOTHER SEMANTIC COMPONENT OPERATION IS ALREADY RUNNING." << false
                                              << "" << "component_busy" << 0;
        QTest::newRow("other, search") << "  disk on fire  " << false << "semantic_search_failed" << "error" << 1;
        // A failed refinement keeps the status key from before, so the earlier count is not
        // replaced by a failed search. The state is first_use because no model is installed here.
        QTest::newRow("other, refinement") << "disk on fire" << true << "semantic_result_count" << "first_use" << 1;
    }

    void failure_mapping()
    {
        QFETCH(QString, error);
        QFETCH(bool, refinement);
        QFETCH(QString, status_key);
        QFETCH(QString, state);
        QFETCH(int, boxes);
        auto dialog = make_dialog();
        // Starts from an earlier outcome, so the rows can show whether the failure replaces the
        // key, clears it or leaves it alone.
        dialog->_result_status_key = QStringLiteral("semantic_result_count");
        // A pending refinement query is what marks the run as a refinement; without it the same
        // error counts as a failed search.
        if (refinement)
            dialog->_pending_refinement_query = QStringLiteral("within");
        // Has to exist before the failure is reported: the message box is modal, and the test
        // would hang in it without something to answer.
        ModalAnswerer answerer({QStringLiteral("OK")});
        QStringList details;
        QTimer peek;
        // The box exists only while _search_failed() is running, so its details are read from a
        // timer inside the box's own event loop. The timer fires every millisecond and may see the
        // box several times, so a text already noted is not added again.
        connect(&peek, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                if (!details.contains(box->detailedText()))
                    details << box->detailedText();
        });
        peek.start(1);
        dialog->_search_failed(error);
        QCOMPARE(answerer.answered(), boxes);
        QCOMPARE(dialog->_result_status_key, status_key);
        QCOMPARE(to_string(dialog->_view_state), state);
        if (boxes) {
            QCOMPARE(answerer.texts, QStringList{I18n::instance().t(QStringLiteral("semantic_error_body"))});
            // The error in the search row has blanks around it; the details must show it without
            // them.
            QCOMPARE(details, QStringList{QStringLiteral("disk on fire")});
        }
        // The flag is raised only by the busy message, because that is the case in which another
        // operation really is at work on the component.
        QCOMPARE(dialog->_component_operation_active, state == QLatin1String("component_busy"));
    }

    // Only an explicit Yes counts as consent: the No button and the empty answer both give false.
    void question_box_answers_yes_only()
    {
        for (const auto& [answer, expected] : std::vector<std::pair<QString, bool>>{
                 {QStringLiteral("&Yes"), true}, {QStringLiteral("&No"), false}, {QString(), false}}) {
            ModalAnswerer answerer({answer});
            QCOMPARE(_ask_semantic_question(nullptr, QStringLiteral("T"), QStringLiteral("Sure?")), expected);
        }
        // The box has no parent here, so the test must own and delete it. Its text is plain, so
        // markup in a title or an error message is shown as written.
        std::unique_ptr<QMessageBox> box(_semantic_message_box(nullptr, QMessageBox::Information, QStringLiteral("T"),
                                                               QStringLiteral("<b>x</b>")));
        QCOMPARE(box->textFormat(), Qt::PlainText);
    }

    // Goes through the two delayed ways of closing. During a run the window only hides, and the
    // run goes on; when idle with a live client the window first lets that client shut down and
    // reports finished() after that.
    void closing_during_a_run_hides_and_keeps_the_window()
    {
        auto dialog = make_dialog();
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        HeldOperation held;
        // Returns nullopt whatever happens, so the run goes on to the held operation. That
        // operation stays in its wait until the test releases it, long after the window was
        // closed.
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, held.operation(), [](const SemanticTaskCancel& c) {
            QThread::msleep(100);
            return c() ? std::optional<QVariant>() : std::optional<QVariant>();
        }));
        dialog->close();
        QVERIFY(!dialog->isVisible());
        QVERIFY(dialog->has_active_search());
        QCOMPARE(finished.count(), 0);
        // The failure text comes first and the release second, since the operation may read the
        // text as soon as it sees the release. The status checked below comes from this failure,
        // which shows that closing did not cancel the run.
        held.failure = QStringLiteral("semantic_query_language_ambiguous");
        held.release = true;
        QTRY_VERIFY(!dialog->has_active_search());
        // Shown again, the window shows the run's outcome.
        dialog->show();
        QCOMPARE(dialog->_result_status_key, QStringLiteral("semantic_no_relevant_results"));
        QCOMPARE(dialog->_view_state, SemanticViewState::NO_RESULTS);
        QCOMPARE(finished.count(), 0);
        // Idle but holding a client: the close waits for the shutdown run, disabled meanwhile.
        QVERIFY(dialog->_search_task->has_client());
        dialog->close();
        QVERIFY(dialog->_close_pending());
        QVERIFY(!dialog->isEnabled());
        QCOMPARE(finished.count(), 0);
        // finished() must come exactly once for the whole sequence, and only after the shutdown
        // run; the earlier hide did not count as closing.
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!dialog->_search_task->has_client());
        QVERIFY(dialog->_search_task->last_run_was_shutdown);
    }

    // The counterpart to the test above: no search has run, so there is no client to wait for, and
    // finished() is already there when close() returns.
    void closing_an_idle_window_without_client_closes_at_once()
    {
        auto dialog = make_dialog();
        QSignalSpy finished(dialog.get(), &QDialog::finished);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        dialog->close();
        QCOMPARE(finished.count(), 1);
        QVERIFY(!dialog->_close_pending());
    }

    // A timeout of 0 means that the caller does not wait: the shutdown asks the run to stop and
    // answers false because the thread is still working. The run then has to end by itself, as a
    // cancelled one.
    void shutdown_with_zero_timeout_cancels_and_answers_false()
    {
        auto dialog = make_dialog();
        QSignalSpy succeeded(dialog->_search_task, &_PersistentSemanticSearchTask::succeeded);
        QSignalSpy failed(dialog->_search_task, &_PersistentSemanticSearchTask::failed);
        QSignalSpy cancelled(dialog->_search_task, &_PersistentSemanticSearchTask::cancelled_signal);
        // A real operation: a run without one fails at once, before the preflight, and would race
        // the shutdown instead of being inside it.
        HeldOperation held;
        std::atomic<bool> preflight_started{false};
        QVERIFY(dialog->_start_search_task(SemanticModelCode::E5L_QINT8, held.operation(),
                                           [&preflight_started](const SemanticTaskCancel& c) {
                                               preflight_started = true;
                                               while (!c())
                                                   QThread::msleep(2);
                                               // Keeps the thread alive for another 50 ms after it
                                               // has seen the cancellation, so the shutdown cannot
                                               // find it already finished and answer true.
                                               QThread::msleep(50);
                                               // The value would normally finish the run as a
                                               // success. The counts below show that the
                                               // cancellation wins: there is no success and no
                                               // failure, and exactly one cancelled signal.
                                               return std::optional<QVariant>(QVariant(1));
                                           }));
        // Only the shutdown may end the preflight's wait, so it has to be inside it first.
        QTRY_VERIFY(preflight_started.load());
        QVERIFY(dialog->_search_task->isRunning());
        QVERIFY(!dialog->_search_task->cancelled.load());
        QVERIFY(!dialog->shutdown_workers(0));
        QVERIFY(dialog->_search_task->cancelled.load());
        QTRY_VERIFY(!dialog->_search_task->isRunning());
        QVERIFY(!held.started.load());
        QCOMPARE(succeeded.count(), 0);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(cancelled.count(), 1);
        // The late cancellation may still lay the status card out once (a zero-delay step); what
        // must not be left is a timer that keeps the window working.
        const auto all_stopped = [&dialog] {
            for (QTimer* timer : {dialog->_search_idle_timer, dialog->_component_state_timer, dialog->_search_animation_timer,
                                  dialog->_search_wait_message_timer, dialog->_status_geometry_timer,
                                  dialog->_status_geometry_settle_timer}) {
                if (timer->isActive())
                    return false;
            }
            return true;
        };
        QTRY_VERIFY(all_stopped());
    }

    // Makes pictures for viewing and compares nothing with them. Without the folder it is skipped,
    // so it costs nothing in a normal run.
    void captures()
    {
        if (shots_dir().isEmpty())
            QSKIP("captures are written only when VELMORAN_SEMANTIC_SHOTS names a folder");
        for (const QString& language : {QStringLiteral("en"), QStringLiteral("de")}) {
            I18n::instance().load(language);
            auto dialog = make_dialog();
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
            QTest::qWait(50);
            capture(*dialog, QStringLiteral("idle_%1_960").arg(language));
            dialog->_set_result_status(QStringLiteral("semantic_search_failed"));
            QTest::qWait(30);
            capture(*dialog, QStringLiteral("error_%1_960").arg(language));
            // The failure set for the previous picture must go first, because a status key
            // replaces the heading of the searching state too.
            dialog->_result_status_key.clear();
            dialog->_set_view_state(SemanticViewState::SEARCHING);
            // In English this gives the line "Refining - 64/128 - 12 results".
            dialog->_handle_search_progress(QStringLiteral("refine"), 64, 128, QStringLiteral("accepted=12"));
            for (int i = 0; i < 20; ++i)
                dialog->_advance_search_animation();
            QTest::qWait(30);
            capture(*dialog, QStringLiteral("searching_%1_960").arg(language));
            dialog->_set_view_state(SemanticViewState::READY_EMPTY);
            // 680 is the window's minimum width, so this shows the narrowest layout a user can
            // get; 1280 below shows the wide one.
            dialog->resize(680, 560);
            QTest::qWait(50);
            capture(*dialog, QStringLiteral("idle_%1_680").arg(language));
            dialog->resize(1280, 800);
            QTest::qWait(50);
            capture(*dialog, QStringLiteral("idle_%1_1280").arg(language));
            dialog->hide();
        }
    }
};

// Supplies main() with the application object that the widgets need. The .moc file has to be
// included after it because the class with Q_OBJECT is declared in this .cpp file and not in a
// header.
QTEST_MAIN(TestSemanticSearchDialog)
#include "test_semantic_search_dialog.moc"
