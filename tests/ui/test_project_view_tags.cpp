// Project tags on the workspace, on a real database and settings file: the tag manager of one
// source (clean-up, duplicates, suggestions, colours, responsive input row, closing when its
// source goes), the lasting colour slots of a project, the filter chips and clearing all tags.

#include "support/temp_storage.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/panel_text.h"
#include "ui/components/source_card.h"
#include "ui/components/tag_manager_dialog.h"
#include "ui/modal_answerer.h"
#include "ui/offscreen_screens.h"
#include "ui/pages/source_card_display.h"
#include "ui/theme.h"
#include "ui/workspace_test_support.h"
#include "ui/workspace_sources_wait.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QDir>
#include <QVBoxLayout>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Expected colours in slot order; tests use the index as the slot number. Slot 5, #FFEAA7, is the
// one light entry: its lightness is (255 + 167) / 2 = 211, just above the 210 that the suggestions
// test checks the other seven against.
const QStringList PALETTE{"#7C6FDB", "#4ECDC4", "#FF6B6B", "#45B7D1", "#96CEB4", "#FFEAA7", "#DDA0DD", "#98D8C8"};

// Keeps the order the view returns, so comparing the result also checks how the chips are sorted.
QStringList chip_texts(const ProjectView& view)
{
    QStringList texts;
    for (QPushButton* chip : view.tag_filter_chips())
        texts << chip->text();
    return texts;
}

// Sorted, so a comparison checks which cards pass the filter and not the order they are laid out
// in.
QStringList card_titles(const ProjectView& view)
{
    QStringList titles;
    for (SourceCard* card : view.cards())
        titles << card->accessibleName();
    titles.sort();
    return titles;
}

// Reads the project link back from the database instead of asking the page, so a match proves the
// change was stored. A missing link and a link without tags both reach the parser as a null
// QVariant, so an empty result does not prove that the link exists.
QStringList stored_link_tags(qint64 project_id, qint64 source_id)
{
    const auto link = LibraryManager::get_project_source(project_id, source_id);
    return LibraryManager::_parse_tags(link && link->tags ? QVariant(*link->tags) : QVariant());
}

// The workspace in a shown window, so that its toasts and dialogs have a top-level to sit on.
struct Hosted {
    QWidget window;
    // Owned by `window` through Qt parenting and deleted with it; do not delete it or use it after
    // the Hosted object is gone.
    ProjectView* view = nullptr;
    Hosted()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(1500, 900);
        window.show();
        // Delivers the pending show and layout events, so tests start with a view that is already
        // laid out.
        QApplication::processEvents();
    }
};

// Opens the tag manager of `source_id`, runs `body` inside its modal loop and closes it.
void in_tag_manager(ProjectView& view, qint64 source_id, const std::function<void(TagManagerDialog*)>& body)
{
    // The callback has to be registered before the dialog opens, because the call that opens it
    // does not return until the modal loop ends. A failing QVERIFY or QCOMPARE in here leaves just
    // this lambda; the test is marked as failed, but its later lines still run.
    when_modal([&](QWidget* modal) {
        auto* dialog = qobject_cast<TagManagerDialog*>(modal);
        QVERIFY(dialog);
        // The page's tag handlers work on the dialog held in this pointer, so a body that calls
        // them directly depends on it being the dialog just opened.
        QCOMPARE(view._tag_manager_dialog.data(), dialog);
        body(dialog);
    });
    view._show_tag_manager_dialog(source_id);
    QApplication::processEvents();
}

} // namespace

// Tests follow one order: write projects, links and settings first, then build a Hosted view, call
// set_project and wait for the sources before looking at chips, cards or colours. Qt Test finds
// the slots by name, so initTestCase runs once, init before each test, and a `_data` slot feeds
// the test it is named after.
class TestProjectViewTags : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Several toasts are compared with literal English text, so the language must be fixed
        // first.
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
        // The slot numbers used below mean nothing if the page's palette differs. A failure here
        // stops Qt Test from running the test functions at all.
        QCOMPARE(card_display::TAG_COLOR_PALETTE(), PALETTE);
    }

    // Colours live in the settings file under the project id, apart from the database, so both
    // need resetting. Otherwise a new project that got an old id would inherit its entries and
    // start at a later slot.
    void init()
    {
        reset_citation_database();
        forget_tag_colors();
    }

    void adding_cleans_the_text_and_refuses_a_case_variant()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        const qint64 s = linked_source(p, QStringLiteral("Deep Nets"));
        Hosted host;
        // Connected before the project is loaded, so the count of 1 at the end also shows that
        // loading does not emit the signal.
        QSignalSpy changed(host.view, &ProjectView::library_changed);
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));

        in_tag_manager(*host.view, s, [&](TagManagerDialog* dialog) {
            // Outer blanks are trimmed and the inner run of space, tab and two spaces becomes one
            // space, giving "Machine learning".
            dialog->tag_input->setText(QStringLiteral("  Machine \t  learning "));
            QVERIFY(dialog->add_button->isEnabled());
            QTest::keyClick(dialog->tag_input, Qt::Key_Return);
            QVERIFY(dialog->isVisible()); // Return adds; it never closes the dialog
            QCOMPARE(dialog->current_tags(), QStringList{QStringLiteral("Machine learning")});
            QVERIFY(dialog->tag_input->text().isEmpty());
            // Differs from the stored tag in letter case alone, which is enough to disable the
            // button. The toast read next is still the one from the first addition.
            dialog->tag_input->setText(QStringLiteral("machine LEARNING"));
            QVERIFY(!dialog->add_button->isEnabled());
            const ToastSeen toast = last_toast(*host.view);
            QCOMPARE(toast.text, QStringLiteral("Added tag “Machine learning”"));
            QCOMPARE(toast.kind, QStringLiteral("success"));
            QCOMPARE(toast.timeout_ms, 1200);
        });
        // Closing must clear both the dialog pointer and the source id; a leftover id would let a
        // later request change a source whose dialog is gone.
        QVERIFY(!host.view->_tag_manager_dialog);
        QVERIFY(!host.view->_tag_manager_source_id);
        QCOMPARE(stored_link_tags(p, s), QStringList{QStringLiteral("Machine learning")});
        QCOMPARE(changed.count(), 1);
        QCOMPARE(chip_texts(*host.view), QStringList{QStringLiteral("Machine learning")});
    }

    // The page's own guard, for a request that did not come through the dialog's input check.
    void page_handlers_guard_duplicates_blanks_and_removal()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        const qint64 s = linked_source(p, QStringLiteral("Deep Nets"), QStringLiteral(R"(["Method", "survey"])"));
        Hosted host;
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));
        // Connected after loading, so the count covers the handler calls below and nothing
        // earlier.
        QSignalSpy changed(host.view, &ProjectView::library_changed);
        // The handlers take no source id and act on the source of the open dialog, so they have to
        // be called from inside its modal loop.
        in_tag_manager(*host.view, s, [&](TagManagerDialog*) {
            host.view->_add_tag_to_active_dialog_source(QStringLiteral("   "));
            QCOMPARE(changed.count(), 0);
            // Trimmed and case-folded, this equals the stored "Method", so it gives a warning and
            // no change signal.
            host.view->_add_tag_to_active_dialog_source(QStringLiteral(" METHOD "));
            ToastSeen toast = last_toast(*host.view);
            QCOMPARE(toast.text, tr_text("tag_already_exists"));
            QCOMPARE(toast.kind, QStringLiteral("warning"));
            QCOMPARE(toast.timeout_ms, 1400);
            QCOMPARE(changed.count(), 0);

            // Removal matches in any letter case and keeps the other tags in their order.
            host.view->_remove_tag_from_active_dialog_source(QStringLiteral("method"));
            toast = last_toast(*host.view);
            // The toast repeats the text of the request, "method", and not the stored spelling
            // "Method".
            QCOMPARE(toast.text, QStringLiteral("Removed tag “method”"));
            QCOMPARE(toast.timeout_ms, 1200);
            QCOMPARE(host.view->_tag_manager_dialog->current_tags(), QStringList{QStringLiteral("survey")});
            host.view->_remove_tag_from_active_dialog_source(QStringLiteral("survey"));
            // Removing the last tag leaves the field unset rather than holding an empty list, so
            // code reading it must check for a value first.
            QVERIFY(!host.view->_find_source(s)->source.tags);
        });
        // Two removals give two signals; the blank and the duplicate request add none.
        QCOMPARE(changed.count(), 2);
        QVERIFY(stored_link_tags(p, s).isEmpty());
        QVERIFY(host.view->tag_filter_bar->isHidden());
    }

    void colour_slots_follow_code_point_order_and_last()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        linked_source(p, QStringLiteral("One"), QStringLiteral(R"(["beta"])"));
        // The link is written directly, so it can hold two spellings that the dialog would refuse
        // to add side by side. Chips and colours compare exact text, so each spelling gets its own
        // entry.
        linked_source(p, QStringLiteral("Two"), QStringLiteral(R"(["Alpha", "alpha"])"));
        const qint64 third = linked_source(p, QStringLiteral("Three"));
        Hosted host;
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));
        // Code point order puts "A" (65) before "a" (97) before "b" (98). The slots follow the
        // same order: Alpha 0, alpha 1, beta 2, even though the source with beta was linked first.
        QCOMPARE(chip_texts(*host.view), (QStringList{"Alpha", "alpha", "beta"}));
        SettingsRecord stored = stored_tag_colors(p);
        QCOMPARE(QString::fromStdString(stored.dump()),
                 QStringLiteral(R"({"Alpha":"#7C6FDB","alpha":"#4ECDC4","beta":"#FF6B6B"})"));
        QCOMPARE(host.view->tag_filter_chips().at(2)->styleSheet(),
                 card_display::_tag_filter_stylesheet(PALETTE[2], false));

        // Five more tags fill the palette; the ninth entry of the project starts it again.
        in_tag_manager(*host.view, third, [&](TagManagerDialog*) {
            // Three entries exist already, so c1 to c5 take slots 3 to 7. c6 is entry index 8, and
            // 8 % 8 = 0 brings it back to the first colour.
            for (const char* tag : {"c1", "c2", "c3", "c4", "c5", "c6"})
                host.view->_add_tag_to_active_dialog_source(QString::fromLatin1(tag));
        });
        QCOMPARE(host.view->_project_tag_colors.value("c5"), PALETTE[7]);
        QCOMPARE(host.view->_project_tag_colors.value("c6"), PALETTE[0]);

        // A removed tag keeps its entry: the next new tag takes the next slot and the removed one
        // comes back in its old colour.
        const qint64 first = host.view->_all_sources.back().source.source.id;
        in_tag_manager(*host.view, first, [&](TagManagerDialog*) {
            // The order matters: gamma is added while beta is off the source. Nine entries are
            // stored, beta's among them, so gamma gets 9 % 8 = 1. If removal freed the entry,
            // gamma's slot would be counted from eight entries instead.
            host.view->_remove_tag_from_active_dialog_source(QStringLiteral("beta"));
            host.view->_add_tag_to_active_dialog_source(QStringLiteral("gamma"));
            host.view->_add_tag_to_active_dialog_source(QStringLiteral("beta"));
        });
        QCOMPARE(host.view->_project_tag_colors.value("gamma"), PALETTE[1]);
        QCOMPARE(host.view->_project_tag_colors.value("beta"), PALETTE[2]);
        stored = stored_tag_colors(p);
        // Three original tags, six from c1 to c6, and gamma make ten; beta's return adds no second
        // entry.
        QCOMPARE(stored.size(), std::size_t(10));
        QCOMPARE(QString::fromStdString(stored["gamma"].get<std::string>()), PALETTE[1]);

        // A new workspace reads the same colours back.
        Hosted again;
        again.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*again.view));
        QCOMPARE(again.view->_project_tag_colors, host.view->_project_tag_colors);
    }

    void the_colour_store_keeps_other_writers_and_replaces_a_broken_setting()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        const qint64 s = linked_source(p, QStringLiteral("One"));
        // A string where an object is expected. Loading must treat it as having no colours, and
        // the first store must replace it with an object.
        update_settings([](SettingsRecord& settings) { settings["project_tag_colors"] = "not an object"; });
        Hosted host;
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));
        QVERIFY(host.view->_project_tag_colors.isEmpty());

        // Written by another writer after the page loaded its colours.
        update_settings([](SettingsRecord& settings) { settings["onboarding_done"] = true; });
        // Storing a colour has to start from the settings as they are on disk now. Writing back a
        // copy read at load time would drop the onboarding flag set just before.
        in_tag_manager(*host.view, s, [&](TagManagerDialog*) {
            host.view->_add_tag_to_active_dialog_source(QStringLiteral("ports"));
        });
        const SettingsRecord settings = load_settings();
        QCOMPARE(settings["onboarding_done"].get<bool>(), true);
        QVERIFY(settings["project_tag_colors"].is_object());
        QCOMPARE(settings["project_tag_colors"].size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(stored_tag_colors(p)["ports"].get<std::string>()), PALETTE[0]);

        // An entry of another project that arrives meanwhile survives the next store as well.
        update_settings([](SettingsRecord& settings) { settings["project_tag_colors"]["999"] = {{"x", "#000000"}}; });
        in_tag_manager(*host.view, s, [&](TagManagerDialog*) {
            host.view->_add_tag_to_active_dialog_source(QStringLiteral("docks"));
        });
        // The outer count is projects, this one and "999"; the count below it is this project's
        // tags, ports and docks.
        QCOMPARE(load_settings()["project_tag_colors"].size(), std::size_t(2));
        QCOMPARE(stored_tag_colors(p).size(), std::size_t(2));
    }

    void filter_chips_select_narrow_and_clear()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        linked_source(p, QStringLiteral("Lower"), QStringLiteral(R"(["ai", "method"])"));
        linked_source(p, QStringLiteral("Upper"), QStringLiteral(R"(["AI"])"));
        linked_source(p, QStringLiteral("Plain"));
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        QVERIFY(!view.tag_filter_bar->isHidden());
        QVERIFY(view.tag_filter_clear_button->isHidden());
        // "AI" and "ai" stay separate chips, although selecting either matches tags in any letter
        // case.
        QCOMPARE(chip_texts(view), (QStringList{"AI", "ai", "method"}));

        // Chips are fetched again by index for each use, so the test does not depend on a chip
        // widget surviving the click that changes the filter.
        view.tag_filter_chips().at(0)->click();
        QApplication::processEvents();
        QCOMPARE(view._selected_tag_filters, QSet<QString>{QStringLiteral("AI")});
        QVERIFY(view.tag_filter_chips().at(0)->isChecked());
        // The selected "AI" also matches the "ai" of Lower; Plain has no tags and drops out.
        QCOMPARE(card_titles(view), (QStringList{"Lower", "Upper"}));
        QCOMPARE(view.tag_filter_clear_button->text(), tr_text("clear") + QStringLiteral(" (1)"));

        // A second filter narrows the result: a card must carry both tags. Upper matches "AI" but
        // lacks "method", so Lower alone remains.
        view.tag_filter_chips().at(2)->click();
        QApplication::processEvents();
        QCOMPARE(card_titles(view), QStringList{"Lower"});
        QVERIFY(!view.tag_filter_clear_button->isHidden());
        QCOMPARE(view.tag_filter_clear_button->text(), tr_text("clear") + QStringLiteral(" (2)"));

        // The checks follow without running the event loop, so the selection, the button and the
        // cards must all be updated within the click itself.
        view.tag_filter_clear_button->click();
        QVERIFY(view._selected_tag_filters.isEmpty());
        QVERIFY(view.tag_filter_clear_button->isHidden());
        QCOMPARE(view.tag_filter_clear_button->text(), tr_text("clear"));
        QCOMPARE(card_titles(view).size(), 3);
    }

    void clearing_all_tags_keeps_the_colours()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        const qint64 tagged = linked_source(p, QStringLiteral("Lower"), QStringLiteral(R"(["ai", "method"])"));
        const qint64 other = make_project(QStringLiteral("Other"));
        // The same tag in another project, to show that clearing stays within the project being
        // viewed.
        const qint64 elsewhere = linked_source(other, QStringLiteral("Kept"), QStringLiteral(R"(["ai"])"));
        Hosted host;
        ProjectView& view = *host.view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        // An active filter is set so that the test can see it survive Cancel and disappear with
        // the tags after a confirmed clear.
        view._toggle_tag_filter(QStringLiteral("ai"));
        QSignalSpy changed(&view, &ProjectView::library_changed);

        bool offered = false;
        // The menu callback must be in place before the menu opens, and the caller must already
        // have a ModalAnswerer alive, since choosing the entry brings up the confirmation.
        const auto choose_clear_all = [&] {
            when_menu([&](QMenu* menu) {
                QCOMPARE(menu_texts(menu), QStringList{tr_text("clear_all_project_tags")});
                offered = menu->actions().first()->isEnabled();
                choose_menu_entry(menu, tr_text("clear_all_project_tags"));
            });
            view._open_tag_filter_context_menu(QPoint(4, 4));
        };

        // Clearing asks first; Cancel is the default answer and leaves every tag where it was.
        {
            test::ModalAnswerer answers({tr_text("cancel")});
            choose_clear_all();
            QCOMPARE(answers.answered(), 1);
            QCOMPARE(answers.texts, QStringList{tr_text("clear_all_project_tags")});
            QCOMPARE(answers.defaults, QStringList{tr_text("cancel")});
        }
        QVERIFY(offered);
        QCOMPARE(stored_link_tags(p, tagged), (QStringList{"ai", "method"}));
        QVERIFY(view._find_source(tagged)->source.tags);
        QCOMPARE(view._selected_tag_filters.size(), 1);
        // Cancel has to leave the database, the loaded source, the filter and the signal count
        // untouched, so each is checked separately.
        QCOMPARE(changed.count(), 0);

        {
            test::ModalAnswerer answers({tr_text("clear")});
            choose_clear_all();
            QCOMPARE(answers.answered(), 1);
        }
        QVERIFY(view.tag_filter_bar->isHidden());
        QVERIFY(view._selected_tag_filters.isEmpty());
        QVERIFY(stored_link_tags(p, tagged).isEmpty());
        QVERIFY(!view._find_source(tagged)->source.tags);
        QCOMPARE(stored_link_tags(other, elsewhere), QStringList{"ai"});
        // The entries for "ai" and "method" outlive the tags, so either tag would get its old
        // colour back if added again.
        QCOMPARE(stored_tag_colors(p).size(), std::size_t(2));
        // One signal covers the whole clearing, not one per tag or source.
        QCOMPARE(changed.count(), 1);
        const ToastSeen toast = last_toast(view);
        QCOMPARE(toast.text, tr_text("project_tags_cleared"));
        QCOMPARE(toast.kind, QStringLiteral("success"));
        QCOMPARE(toast.timeout_ms, 1500);

        // Without tags the entry is there but disabled.
        when_menu([&](QMenu* menu) { offered = menu->actions().first()->isEnabled(); });
        view._open_tag_filter_context_menu(QPoint(4, 4));
        QVERIFY(!offered);
    }

    void suggestions_leave_out_current_tags_and_light_colours_are_darkened()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        const qint64 all = linked_source(p, QStringLiteral("All"), QStringLiteral(R"(["a", "b"])"));
        const qint64 one = linked_source(p, QStringLiteral("One"), QStringLiteral(R"(["B"])"));
        Hosted host;
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));

        // The project knows "a", "b" and "B". Once folded, this source already has each of them,
        // so the hint for an empty suggestion list appears.
        in_tag_manager(*host.view, all, [&](TagManagerDialog* dialog) {
            QVERIFY(dialog->visible_suggestions().isEmpty());
            QVERIFY(!dialog->suggestion_empty_label->isHidden());
            QCOMPARE(dialog->suggestion_empty_label->text(), tr_text("no_reusable_tags_yet"));
            QVERIFY(dialog->current_empty_label->isHidden());
        });
        in_tag_manager(*host.view, one, [&](TagManagerDialog* dialog) {
            // "b" is the same tag as the source's "B" once case-folded.
            QCOMPARE(dialog->visible_suggestions(), QStringList{"a"});
            QVERIFY(dialog->suggestion_empty_label->isHidden());
        });

        TagManagerDialog dialog(QStringLiteral("Title"));
        // The arguments are title, current tags, suggestions and colours. "none" deliberately has
        // no colour entry, and "odd" has one that is not a colour.
        dialog.set_tag_state(QStringLiteral("Title"), {"light", "dark", "odd", "none"}, {},
                             {{"light", PALETTE[5]}, {"dark", PALETTE[0]}, {"odd", "not a colour"}});
        // darker(230) divides the HSV value by 2.3. QColor::name() returns lower-case hex, hence
        // toUpper() to match the palette's spelling.
        QCOMPARE(dialog._chip_color("light"), QColor(PALETTE[5]).darker(230).name().toUpper());
        QVERIFY(dialog._chip_color("light") != PALETTE[5]);
        QCOMPARE(dialog._chip_color("dark"), PALETTE[0]);
        // A colour that cannot be parsed and a missing one both fall back to slot 0.
        QCOMPARE(dialog._chip_color("odd"), PALETTE[0]);
        QCOMPARE(dialog._chip_color("none"), PALETTE[0]);
        // Shows that the darkening case concerns slot 5 alone: the other seven colours have a
        // lightness of 210 or less.
        for (const QString& color : PALETTE.mid(0, 5) + PALETTE.mid(6))
            QCOMPARE(QColor(color).lightness() > 210, false);
        // The filter chips keep the stored form.
        host.view->_project_tag_colors.insert(QStringLiteral("a"), PALETTE[5]);
        host.view->_rebuild_tag_filter_chips(QStringList{"a"});
        QCOMPARE(host.view->tag_filter_chips().at(0)->styleSheet(), card_display::_tag_filter_stylesheet(PALETTE[5], false));
    }

    void the_dialog_deduplicates_its_lists_and_emits_requests()
    {
        TagManagerDialog dialog(QStringLiteral("Title"));
        // " Data " is trimmed, "data" is dropped as its duplicate and the empty string is dropped.
        // Among the suggestions, "X" goes because "x" came first; the first spelling wins.
        dialog.set_tag_state(QStringLiteral("New title"), {" Data ", "data", "", "Straße"}, {"STRASSE", "x", "X"}, {});
        QCOMPARE(dialog.current_tags(), (QStringList{"Data", "Straße"}));
        QCOMPARE(dialog.suggestions(), (QStringList{"STRASSE", "x"}));
        // Full case folding turns ß into ss, so "Straße" and "STRASSE" are the same tag. The
        // suggestion stays in the full list but is hidden from the visible one.
        QCOMPARE(dialog.visible_suggestions(), QStringList{"x"});
        QCOMPARE(dialog.source_title_label->full_text(), QStringLiteral("New title"));
        QCOMPARE(dialog.source_title_label->toolTip(), plain_tooltip(QStringLiteral("New title")));

        QSignalSpy removed(&dialog, &TagManagerDialog::remove_requested);
        QSignalSpy added(&dialog, &TagManagerDialog::add_requested);
        auto* remove = dialog.tag_wrap->findChild<QToolButton*>(QStringLiteral("tagRemoveButton"));
        QVERIFY(remove);
        QCOMPARE(remove->toolTip(), plain_tooltip(tr_text("delete") + QStringLiteral(": Data")));
        // A click emits a request and leaves the dialog's own lists alone; the page makes the
        // change and hands back a new state through set_tag_state.
        remove->click();
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.first().first().toString(), QStringLiteral("Data"));
        auto* suggestion = dialog.suggestion_wrap->findChild<QPushButton*>();
        QVERIFY(suggestion);
        suggestion->click();
        QCOMPARE(added.first().first().toString(), QStringLiteral("x"));
        // Nothing changes until the page answers.
        QCOMPARE(dialog.current_tags().size(), 2);

        // Tags are outside text: shown as written, never as markup or a shortcut marker.
        dialog.set_tag_state(QStringLiteral("<b>Bold</b> title"), {"<i>R&D</i>"}, {"A&B"}, {});
        // A button would read a bare "&" as a shortcut marker, so its text must be escaped. The
        // chip label is set to plain text instead and can hold the tag as written.
        QCOMPARE(dialog.suggestion_wrap->findChild<QPushButton*>()->text(), mnemonic_safe(QStringLiteral("A&B")));
        auto* chip_label = dialog.tag_wrap->findChild<QLabel*>();
        QCOMPARE(chip_label->textFormat(), Qt::PlainText);
        QCOMPARE(chip_label->text(), QStringLiteral("<i>R&D</i>"));
        QCOMPARE(dialog.source_title_label->toolTip(), plain_tooltip(QStringLiteral("<b>Bold</b> title")));
        QCOMPARE(dialog.source_title_label->textFormat(), Qt::PlainText);
    }

    void the_input_row_switches_with_hysteresis_data()
    {
        QTest::addColumn<QList<int>>("widths");
        QTest::addColumn<QList<bool>>("compact");
        // A first decision splits at 600. After that the row turns wide at 616 or more and compact
        // below 584, so widths in between keep the current mode and a small resize cannot make the
        // layout flicker. Here 590 starts compact, 610 stays compact and 616 switches.
        QTest::newRow("starts at 590, widened") << QList<int>{590, 610, 616} << QList<bool>{true, true, false};
        QTest::newRow("wide, narrowed") << QList<int>{616, 590, 583} << QList<bool>{false, false, true};
        // Edges of the band: 600 is just wide enough at first and 584 still keeps it. In the next
        // row 599 starts compact and 615 is one short of switching.
        QTest::newRow("first decision at 600") << QList<int>{600, 584} << QList<bool>{false, false};
        QTest::newRow("first decision at 599") << QList<int>{599, 615} << QList<bool>{true, true};
    }

    void the_input_row_switches_with_hysteresis()
    {
        QFETCH(QList<int>, widths);
        QFETCH(QList<bool>, compact);
        // Empty means no decision yet, which selects the 600 split. Each result is passed back in,
        // since the answer depends on the mode before it.
        std::optional<bool> mode;
        for (qsizetype i = 0; i < widths.size(); ++i) {
            mode = TagManagerDialog::_next_input_row_compact(mode, widths[i]);
            QCOMPARE(*mode, compact[i]);
        }
    }

    // The shown dialog applies the rule on every resize: built at 620 it is wide.
    void resizing_the_dialog_moves_the_add_button()
    {
        TagManagerDialog dialog(QStringLiteral("Title"));
        QCOMPARE(dialog.input_row_compact(), std::optional<bool>(false));
        dialog.show();
        // 590 stays wide here because the dialog comes from 620, whereas the data row that starts
        // at 590 is compact. Reordering these widths would change the expected values.
        for (const auto& [width, compact] : {std::pair{590, false}, std::pair{583, true}, std::pair{610, true},
                                             std::pair{616, false}}) {
            dialog.resize(width, 560);
            QApplication::processEvents();
            // Confirms that the window really took the requested width; a larger minimum size
            // would otherwise have the rule checked at another width.
            QCOMPARE(dialog.contentsRect().width(), width);
            QCOMPARE(dialog.input_row_compact(), std::optional<bool>(compact));
            QCOMPARE(dialog.input_row->direction(), compact ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
        }
    }

    void a_source_that_disappears_closes_its_tag_manager()
    {
        const qint64 p = make_project(QStringLiteral("Thesis"));
        const qint64 s = linked_source(p, QStringLiteral("Gone"));
        Hosted host;
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));
        QSignalSpy changed(host.view, &ProjectView::library_changed);
        // Turns null when the dialog is destroyed, so it can be tested safely after the modal
        // loop, unlike a raw pointer.
        QPointer<TagManagerDialog> seen;
        // Neither Accepted (1) nor Rejected (0), so the final comparison also proves that finished
        // was emitted.
        int result = -1;
        in_tag_manager(*host.view, s, [&](TagManagerDialog* dialog) {
            seen = dialog;
            connect(dialog, &QDialog::finished, this, [&](int code) { result = code; });
            LibraryManager::remove_source_from_project(p, s);
            // Removing the link in the database does not by itself close the dialog here; the page
            // is told to reload and the dialog must be gone once the new list has arrived.
            host.view->refresh_sources();
            QVERIFY(wait_for_sources(*host.view));
            QVERIFY(!dialog->isVisible());
            // Requests that still arrive for it change nothing.
            host.view->_add_tag_to_active_dialog_source(QStringLiteral("late"));
        });
        QCOMPARE(result, int(QDialog::Rejected));
        QVERIFY(!host.view->_tag_manager_dialog);
        QCOMPARE(changed.count(), 0);
        // Deletion may come later than closing, so this keeps running the event loop until the
        // pointer is null or the timeout fails the test.
        QTRY_VERIFY(!seen);
    }

    // Saves pictures for viewing by eye and compares nothing with a reference; without the target
    // folder it is skipped, not failed.
    void captures()
    {
        const QString dir = QStringLiteral("/work/wt/shots/38");
        if (!QDir(dir).exists())
            QSKIP("no capture folder");
        const qint64 p = make_project(QStringLiteral("Thesis"));
        const qint64 s = linked_source(p, QStringLiteral("Attention Is All You Need: A Very Long Title That Wraps Onto Two Lines In The Header"),
                                       QStringLiteral(R"(["Machine learning", "survey", "Ideas"])"));
        linked_source(p, QStringLiteral("Other"), QStringLiteral(R"(["method", "Fieldwork", "to read"])"));
        Hosted host;
        host.view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*host.view));
        // One width on each side of the switching band: 700 is above 616 and gives the wide row,
        // 570 is below 584 and gives the compact one.
        for (const auto& [width, name] : {std::pair{700, "tag_manager_wide.png"}, std::pair{570, "tag_manager_compact.png"}}) {
            // The lambda captures these plain variables; structured bindings can be captured by a
            // lambda only from C++20 on.
            const int w = width;
            const QString file = QString::fromLatin1(name);
            in_tag_manager(*host.view, s, [&](TagManagerDialog* dialog) {
                dialog->resize(w, 640);
                QApplication::processEvents();
                QTest::qWait(250);
                QVERIFY(dialog->grab().save(dir + QLatin1Char('/') + file));
            });
        }
        host.view->_toggle_tag_filter(QStringLiteral("Ideas"));
        host.view->_toggle_tag_filter(QStringLiteral("survey"));
        QApplication::processEvents();
        QTest::qWait(100);
        QVERIFY(host.window.grab().save(dir + QStringLiteral("/filter_bar_selected.png")));
    }
};

int main(int argc, char** argv)
{
    // Declared first and so destroyed last: the application and the test object are gone before
    // the temporary storage is.
    TemporaryStorageRoot storage;
    // Must come before QApplication, which picks its platform and screens while it is constructed.
    // The screen is larger than the 1500 x 900 test window, so its size is not limited by the
    // screen.
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), QRect(0, 0, 2560, 1600)}});
    QApplication app(argc, argv);
    TestProjectViewTags test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_view_tags.moc"
