// The add-from-project dialog on a real database: which projects and sources it offers, its
// filters, the keys and clicks that accept it, and its responsive two-step layout.

#include "support/temp_storage.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/add_from_project_dialog.h"
#include "ui/components/search_field.h"
#include "ui/offscreen_screens.h"
#include "ui/theme.h"
#include "ui/workspace_test_support.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Titles of the rows a filter has left, in list order. Filtered rows stay in the list as hidden
// items, so count() alone would not show what the user sees.
QStringList visible_rows(const QListWidget* list)
{
    QStringList titles;
    for (int i = 0; i < list->count(); ++i) {
        const QListWidgetItem* item = list->item(i);
        if (item->isHidden())
            continue;
        titles << list->itemWidget(const_cast<QListWidgetItem*>(item))
                      ->findChild<AdaptiveLabel*>(QStringLiteral("addTransferRowTitle"))
                      ->full_text();
    }
    return titles;
}

// `row` counts hidden rows too, so it is a position in the whole list and not among the visible
// rows.
QString row_title(const QListWidget* list, int row)
{
    return list->itemWidget(list->item(row))->findChild<AdaptiveLabel*>(QStringLiteral("addTransferRowTitle"))->full_text();
}

bool row_enabled(const QListWidget* list, int row)
{
    return list->item(row)->flags() & Qt::ItemIsEnabled;
}

// Lets the dialog finish its layout. Handling one event can post further ones, so a single pass
// may stop halfway; three passes with a short wait give follow-up events and short timers a turn.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        QTest::qWait(20);
    }
}

} // namespace

// Each test builds its own projects and then a dialog on top of them, because the database is
// reset before every test function and every data row. The ids kept here are therefore valid only
// after make_library() has run in the same test.
class TestAddFromProjectDialog : public QObject {
    Q_OBJECT

    qint64 _current = 0;
    // The source linked to three projects, the current one included, which makes it the one that
    // cannot be added again.
    qint64 _shared = 0;

    // Current project "Thesis" links `shared`; "Harbour Studies" holds shared + two more;
    // "All linked" holds only shared; "Empty one" holds nothing.
    void make_library()
    {
        _current = make_project(QStringLiteral("Thesis"));
        const qint64 harbour = make_project(QStringLiteral("Harbour Studies"));
        const qint64 all_linked = make_project(QStringLiteral("All linked"));
        make_project(QStringLiteral("Empty one"));
        SourceFields fields;
        fields.authors = smith(QStringLiteral("Ann"));
        fields.year = 1998;
        // Linked to "Harbour Studies" before its two other sources. The tests rely on this order:
        // it puts the shared source in row 2 of that project's source list.
        _shared = linked_source(harbour, QStringLiteral("Shared Ledgers"), QStringLiteral("[]"), fields);
        link_source(_current, _shared);
        link_source(all_linked, _shared);
        fields.authors = QStringLiteral(R"([{"last": "Berg", "first": "Eva"}])");
        fields.year = 2004;
        linked_source(harbour, QStringLiteral("River Trade"), QStringLiteral("[]"), fields);
        fields.authors = QStringLiteral("[]");
        // A null year, together with the empty author list, gives one source that has nothing but
        // a title.
        fields.year = QVariant();
        linked_source(harbour, QStringLiteral("Salt Roads"), QStringLiteral("[]"), fields);
        // Most recently updated first: make the order explicit.
        execute_and_commit(QStringLiteral("UPDATE projects SET updated_at = CASE name WHEN 'Harbour Studies' THEN "
                                          "'2026-01-03' WHEN 'All linked' THEN '2026-01-02' ELSE '2026-01-01' END"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    // Qt Test calls this before each data row as well, so a filter row never sees the projects of
    // the row before it.
    void init() { reset_citation_database(); }

    void without_other_projects_nothing_can_be_added()
    {
        const qint64 only = make_project(QStringLiteral("Only"));
        AddFromProjectDialog dialog(only);
        QCOMPARE(dialog.project_list->count(), 0);
        // The dialog is never shown in this test, so isVisible() would be false for each of its
        // widgets. isHidden() tells whether the widget itself was hidden, which works without
        // showing the dialog.
        QVERIFY(dialog.project_list->isHidden());
        QVERIFY(!dialog.project_empty_label->isHidden());
        QCOMPARE(dialog.project_empty_label->text(), tr_text("no_other_projects_found"));
        QCOMPARE(dialog.source_empty_label->text(), tr_text("select_project_to_see_sources"));
        QVERIFY(!dialog.source_search->isEnabled());
        QVERIFY(!dialog.add_button->isEnabled());
        QVERIFY(!dialog.selected_project_id);
    }

    void projects_and_sources_show_what_can_be_added()
    {
        make_library();
        AddFromProjectDialog dialog(_current);
        // Four projects exist, but the current one is not offered. The dates set in make_library()
        // put "Harbour Studies" (3 January) first, "All linked" (2 January) second and "Empty one"
        // (1 January) last.
        QCOMPARE(dialog.project_list->count(), 3);
        QCOMPARE(row_title(dialog.project_list, 0), QStringLiteral("Harbour Studies"));
        QCOMPARE(row_title(dialog.project_list, 1), QStringLiteral("All linked"));
        // The count is of all the project's sources, not only the addable ones.
        QCOMPARE(dialog.project_list->itemWidget(dialog.project_list->item(1))
                     ->findChild<QLabel*>(QStringLiteral("addTransferRowMeta"))
                     ->text(),
                 QStringLiteral("1 ") + tr_text("source_singular"));
        QVERIFY(row_enabled(dialog.project_list, 0));
        QVERIFY(!row_enabled(dialog.project_list, 1));
        QVERIFY(dialog.project_list->itemWidget(dialog.project_list->item(1))->property("disabled").toBool());
        QVERIFY(!row_enabled(dialog.project_list, 2)); // nothing to add from an empty project either

        // The first enabled project is current; its first addable source is chosen.
        QCOMPARE(dialog.selected_project_id, std::optional<qint64>(dialog.project_list->item(0)->data(Qt::UserRole).toLongLong()));
        QCOMPARE(dialog.source_list->count(), 3);
        QVERIFY(!row_enabled(dialog.source_list, 2)); // the shared source, linked first, is the oldest link
        QWidget* shared_row = dialog.source_list->itemWidget(dialog.source_list->item(2));
        QCOMPARE(shared_row->findChild<QLabel*>(QStringLiteral("addTransferRowBadge"))->text(), tr_text("already_added"));
        // Checked before the next line reads the value, since an empty optional must not be
        // dereferenced.
        QVERIFY(dialog.selected_source_id);
        QVERIFY(*dialog.selected_source_id != _shared);
        QVERIFY(dialog.add_button->isEnabled());

        // The linked source cannot be chosen.
        dialog.source_list->setCurrentRow(2);
        // setCurrentRow() reaches a disabled row, which a mouse click does not. The dialog must
        // therefore drop its selection itself and cannot count on the item flags alone.
        QVERIFY(!dialog.selected_source_id);
        QVERIFY(!dialog.add_button->isEnabled());
        QCOMPARE(dialog.add_button->cursor().shape(), Qt::ForbiddenCursor);

        // A click on the disabled project changes nothing.
        dialog.show();
        settle();
        // The rectangle is in viewport coordinates, so the click goes to the viewport and not to
        // the list. The dialog is shown and settled first so that the rows have their final
        // places.
        const QRect disabled_rect = dialog.project_list->visualItemRect(dialog.project_list->item(1));
        QTest::mouseClick(dialog.project_list->viewport(), Qt::LeftButton, Qt::NoModifier, disabled_rect.center());
        QCOMPARE(dialog.project_list->currentRow(), 0);

        // An empty project says so.
        dialog.project_list->setCurrentRow(2);
        QVERIFY(dialog.source_list->isHidden());
        QCOMPARE(dialog.source_empty_label->text(), tr_text("selected_project_has_no_sources"));
        QVERIFY(!dialog.add_button->isEnabled());
    }

    void project_filter_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("part, other case") << "HARB" << QStringList{"Harbour Studies"};
        // Full-width letters are different characters from ASCII ones, so this row passes only if
        // the filter maps both to the same form; ignoring case would not be enough.
        QTest::newRow("full-width letters") << "ｈａｒｂｏｕｒ" << QStringList{"Harbour Studies"};
        QTest::newRow("blanks collapsed") << "  harbour   studies " << QStringList{"Harbour Studies"};
        // Only "All linked" contains an l. It is visible but disabled, which makes this the case
        // where the list shows a row and still has no current one.
        QTest::newRow("shared letters") << "l" << QStringList{"All linked"};
        QTest::newRow("nothing") << "zzz" << QStringList{};
        QTest::newRow("empty shows all") << "" << QStringList{"Harbour Studies", "All linked", "Empty one"};
    }

    void project_filter()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        make_library();
        AddFromProjectDialog dialog(_current);
        dialog.project_search->line_edit->setText(typed);
        QCOMPARE(visible_rows(dialog.project_list), expected);
        // The list and its empty label take turns: exactly one of them is hidden, whatever was
        // typed.
        QCOMPARE(dialog.project_list->isHidden(), expected.isEmpty());
        QCOMPARE(dialog.project_empty_label->isHidden(), !expected.isEmpty());
        QListWidgetItem* current = dialog.project_list->currentItem();
        if (expected.isEmpty() || expected == QStringList{"All linked"})
            QVERIFY(!current); // nothing visible and enabled
        else
            QVERIFY(current && !current->isHidden());
    }

    // `selectable` says whether the add button is enabled once the filter is applied, which needs
    // a visible source that is not linked yet.
    void source_filter_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("selectable");
        QTest::newRow("title") << "river" << QStringList{"River Trade"} << true;
        QTest::newRow("author line") << "berg" << QStringList{"River Trade"} << true;
        // 1998 is the year of the shared source only. It is found and shown, but it is already in
        // the current project, so nothing can be added.
        QTest::newRow("year") << "1998" << QStringList{"Shared Ledgers"} << false;
        QTest::newRow("year of another") << "2004" << QStringList{"River Trade"} << true;
        // "trade" comes from the title and "berg" from the author, so a filter that looked for the
        // typed text within one field at a time would find nothing.
        QTest::newRow("across fields") << "trade berg" << QStringList{"River Trade"} << true;
        QTest::newRow("no match") << "zzz" << QStringList{} << false;
    }

    void source_filter()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        QFETCH(bool, selectable);
        make_library();
        AddFromProjectDialog dialog(_current);
        QVERIFY(dialog.source_search->isEnabled());
        dialog.source_search->line_edit->setText(typed);
        QCOMPARE(visible_rows(dialog.source_list), expected);
        if (expected.isEmpty()) {
            QVERIFY(dialog.source_list->isHidden());
            QCOMPARE(dialog.source_empty_label->text(), tr_text("no_results_found"));
        }
        QCOMPARE(dialog.add_button->isEnabled(), selectable);
        // Clearing the field must bring back all three rows, the linked one included, and also the
        // list itself where "zzz" had hidden it.
        dialog.source_search->line_edit->clear();
        QVERIFY(!dialog.source_list->isHidden());
        QCOMPARE(visible_rows(dialog.source_list).size(), 3);
    }

    void enter_double_click_and_add_accept_only_with_a_source()
    {
        make_library();
        struct Way {
            const char* name;
            std::function<void(AddFromProjectDialog&)> act;
        };
        const QList<Way> ways{
            {"enter", [](AddFromProjectDialog& d) { QTest::keyClick(d.source_list, Qt::Key_Return); }},
            {"double click",
             [](AddFromProjectDialog& d) {
                 // Without a current item the double click goes to row 2, the linked source, so
                 // the attempt still lands on a real row that must not be accepted.
                 const QRect rect = d.source_list->visualItemRect(d.source_list->currentItem()
                                                                      ? d.source_list->currentItem()
                                                                      : d.source_list->item(2));
                 // As a real double click arrives: a click, then the second press as a double click.
                 QTest::mouseClick(d.source_list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
                 QTest::mouseDClick(d.source_list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
             }},
            {"add", [](AddFromProjectDialog& d) { d._accept_if_selected(); }},
        };
        // Three ways, each without and with a source, make six cases. Each gets a new dialog,
        // because an accepted one is closed and keeps its result.
        for (const Way& way : ways) {
            for (const bool with_source : {false, true}) {
                AddFromProjectDialog dialog(_current);
                dialog.show();
                settle();
                if (!with_source)
                    dialog.source_list->setCurrentRow(2); // the linked one: nothing selected
                // Taken before the action, to show later that accepting did not change the choice;
                // the click in the double-click case could have moved it.
                const std::optional<qint64> chosen = dialog.selected_source_id;
                way.act(dialog);
                settle();
                QVERIFY2(dialog.result() == (with_source ? QDialog::Accepted : QDialog::Rejected),
                         qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(way.name)).arg(with_source)));
                // A dialog that has not finished also reports Rejected, so the result alone cannot
                // tell an ignored action from a closed dialog. Still being visible proves that it
                // stayed open.
                QCOMPARE(dialog.isVisible(), !with_source);
                if (with_source)
                    QCOMPARE(dialog.selected_source_id, chosen);
            }
        }
    }

    void the_project_list_leads_to_the_source_step()
    {
        make_library();
        AddFromProjectDialog dialog(_current);
        dialog.resize(660, 600);
        dialog.show();
        settle();
        // `first` tells whether the columns are shown one at a time, `second` whether the footer
        // is compact. At 660 pixels the dialog is below the 680 limit for two columns.
        QCOMPARE(dialog.responsive_mode()->first, true);
        QVERIFY(dialog.source_column->isHidden());
        QTest::keyClick(dialog.project_list, Qt::Key_Return);
        // In this layout Return on a project moves on to its sources; it does not accept the
        // dialog.
        QCOMPARE(dialog.compact_step(), QStringLiteral("sources"));
        QVERIFY(dialog.project_column->isHidden());
        QVERIFY(!dialog.source_column->isHidden());
        QVERIFY(!dialog.back_button->isHidden());
        dialog.back_button->click();
        QCOMPARE(dialog.compact_step(), QStringLiteral("projects"));
        QVERIFY(!dialog.project_column->isHidden());
        QVERIFY(dialog.back_button->isHidden());
    }

    // Below 680 pixels the dialog turns compact, and it returns to two columns only at 720.
    // Between the two it keeps the mode it had, so dragging the edge around one width does not
    // make the layout flicker.
    void the_layout_switches_with_hysteresis()
    {
        make_library();
        AddFromProjectDialog dialog(_current);
        dialog.resize(760, 600);
        dialog.show();
        settle();
        struct Step {
            int width;
            bool compact;
        };
        // The order of the widths matters: 690 is still wide when reached from 760, while 700 is
        // compact when reached from 679.
        for (const Step& step : {Step{760, false}, Step{690, false}, Step{680, false}, Step{679, true}, Step{700, true},
                                 Step{719, true}, Step{720, false}}) {
            dialog.resize(step.width, 600);
            settle();
            // A minimum size could hold the dialog wider than asked, and the mode would then be
            // checked at the wrong width.
            QCOMPARE(dialog.width(), step.width);
            QVERIFY2(dialog.responsive_mode()->first == step.compact, qPrintable(QString::number(step.width)));
            QCOMPARE(dialog.source_column->isHidden(), step.compact);
            // The compact layout starts at the project step, and no step forward is taken here, so
            // the project column stays visible and there is nothing to go back to.
            QVERIFY(!dialog.project_column->isHidden());
            QVERIFY(dialog.back_button->isHidden());
        }
        // The footer has its own thresholds: 630 / 670.
        for (const auto& [width, footer] : {std::pair{640, false}, std::pair{629, true}, std::pair{669, true},
                                            std::pair{670, false}}) {
            dialog.resize(width, 600);
            settle();
            // The loop above ended at 720 with a wide footer, so 640 keeps it wide. 629 makes it
            // compact, 669 leaves it so, and 670 widens it again.
            QCOMPARE(dialog.responsive_mode()->second, footer);
        }
    }

    // Takes pictures for a person to look at. It checks only that they could be saved, and is
    // skipped where the folder does not exist.
    void captures()
    {
        const QString dir = QStringLiteral("/work/wt/shots/38");
        if (!QDir(dir).exists())
            QSKIP("no capture folder");
        make_library();
        AddFromProjectDialog wide(_current);
        wide.resize(920, 640);
        wide.show();
        settle();
        QVERIFY(wide.grab().save(dir + QStringLiteral("/add_from_project_wide.png")));

        AddFromProjectDialog compact(_current);
        compact.resize(640, 620);
        compact.show();
        settle();
        QVERIFY(compact.grab().save(dir + QStringLiteral("/add_from_project_compact_projects.png")));
        // Goes to the second step directly, without a key press, as only the picture matters here.
        compact._show_source_step();
        settle();
        QVERIFY(compact.grab().save(dir + QStringLiteral("/add_from_project_compact_sources.png")));
    }
};

// Written out instead of using QTEST_MAIN, because the storage root and the screen setup must both
// be in place before the application object exists.
int main(int argc, char** argv)
{
    TemporaryStorageRoot storage;
    // The screen is far larger than any size the tests ask for. Its description lies in the
    // temporary storage folder, which is declared first and so outlives the application.
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), QRect(0, 0, 2560, 1600)}});
    QApplication app(argc, argv);
    TestAddFromProjectDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_add_from_project_dialog.moc"
