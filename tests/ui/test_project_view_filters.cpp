// The workspace's library filters (status, search text, selected tags), its summary line and its
// empty state, on a real database.

#include "support/temp_storage.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/search_field.h"
#include "ui/components/source_card.h"
#include "ui/offscreen_screens.h"
#include "ui/theme.h"
#include "ui/workspace_test_support.h"
#include "ui/workspace_sources_wait.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Takes each title from the card's accessible name and sorts the result, so comparisons ignore the
// order of the cards on the page. Expected lists must therefore be written alphabetically.
QStringList card_titles(const ProjectView& view)
{
    QStringList titles;
    for (SourceCard* card : view.cards())
        titles << card->accessibleName();
    titles.sort();
    return titles;
}

// Writes straight to the link row, found by project and source together. A view that is already
// loaded does not learn of it, so the tests call this before set_project.
void set_status(qint64 project_id, qint64 source_id, const QString& status)
{
    execute_and_commit(QStringLiteral("UPDATE project_sources SET reading_status = ? WHERE project_id = ? AND source_id = ?"),
                       {status, project_id, source_id});
}

void select_status(ProjectView& view, const QString& value)
{
    // findData matches the value stored with an entry, not its visible label, so this works in any
    // language. An unknown value gives index -1, which leaves the box with nothing selected.
    view.status_filter->setCurrentIndex(view.status_filter->findData(value));
}

// total_word is a translation key, and the caller picks singular or plural. The status words are
// fixed English, so the result fits only while "en" is loaded.
QString summary(const char* total_word, int total, int done, int reading, int unread)
{
    // Each arg() fills the lowest placeholder still open, so the calls must keep this order: 3, 1,
    // 1, 1 becomes "3", the translated word, then "1 done, 1 reading, 1 unread".
    return QStringLiteral("%1 %2 \u00B7 %3 done, %4 reading, %5 unread")
        .arg(total)
        .arg(tr_text(total_word))
        .arg(done)
        .arg(reading)
        .arg(unread);
}

} // namespace

class TestProjectViewFilters : public QObject {
    Q_OBJECT

    qint64 _project = 0;

private Q_SLOTS:
    // Runs once, before any data function, so language and theme hold for the whole run. A test
    // that loads another language has to load English again.
    void initTestCase()
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    // QtTest calls this before every test function and again before every data row, so no row sees
    // the projects or sources of the one before.
    void init() { reset_citation_database(); }

    // The rows share one set of four sources, built in the test function. Each names the filters
    // to set and the titles that must remain.
    void filters_combine_status_text_and_tags_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QStringList>("expected");
        const QStringList all{"Banana Republics", "Harbour Ledgers", "River Trade", "Salt Roads"};
        QTest::newRow("nothing") << "all" << "" << QStringList{} << all;
        // Banana Republics is the source whose status the test blanks after loading, so this row
        // shows that a missing status counts as unread.
        QTest::newRow("empty status is unread") << "unread" << "" << QStringList{} << QStringList{"Banana Republics"};
        QTest::newRow("reading") << "reading" << "" << QStringList{} << QStringList{"Harbour Ledgers", "Salt Roads"};
        QTest::newRow("done") << "done" << "" << QStringList{} << QStringList{"River Trade"};
        QTest::newRow("substring inside a word") << "all" << "ana" << QStringList{} << QStringList{"Banana Republics"};
        // Needs both trimming and case-blind matching: "  ANA " has to become "ana" to be found
        // inside "Banana".
        QTest::newRow("blanks around the text") << "all" << "  ANA " << QStringList{} << QStringList{"Banana Republics"};
        // The only q in the titles, file name and journal set by the test is in "river_quux.pdf",
        // so a filter that ignored single letters would return all four.
        QTest::newRow("one letter filters") << "all" << "q" << QStringList{} << QStringList{"River Trade"};
        QTest::newRow("part of a DOI") << "all" << "5555/harb" << QStringList{} << QStringList{"Harbour Ledgers"};
        QTest::newRow("part of the file name") << "all" << "quux" << QStringList{} << QStringList{"River Trade"};
        // "folderzeta" is the directory of the River Trade file. Matching against the whole path
        // instead of the file name would wrongly return that source.
        QTest::newRow("folders do not match") << "all" << "folderzeta" << QStringList{} << QStringList{};
        // No single field holds this text: "Review" ends the journal and 1999 is the year. The
        // query has to be able to span both.
        QTest::newRow("journal and year") << "all" << "review 1999" << QStringList{} << QStringList{"Harbour Ledgers"};
        // The query is a piece of the authors' JSON as stored, quotes and the blank after the
        // colon included. Writing that JSON with other spacing would break the match.
        QTest::newRow("stored author text") << "all" << "\"last\": \"berg\"" << QStringList{} << QStringList{"Salt Roads"};
        // Every selected tag is required: Salt Roads has only "method" and drops out, while
        // Harbour Ledgers stays although it stores "Survey" and "METHOD" in other case and order.
        QTest::newRow("all selected tags, any case")
            << "all" << "" << QStringList{"method", "survey"} << QStringList{"Banana Republics", "Harbour Ledgers"};
        // Case folding turns "Straße" into "strasse", which equals the folded "STRASSE". Plain
        // lower-casing keeps the ß and would miss it.
        QTest::newRow("full case folding") << "all" << "" << QStringList{"Straße"} << QStringList{"River Trade"};
        // Each filter is needed: the status removes the unread Banana Republics, which has the
        // author and the tag, and the author text removes Salt Roads, which has the status and the
        // tag.
        QTest::newRow("status, text and tag")
            << "reading" << "smith" << QStringList{"method"} << QStringList{"Harbour Ledgers"};
        QTest::newRow("nothing matches") << "all" << "zzz" << QStringList{} << QStringList{};
    }

    void filters_combine_status_text_and_tags()
    {
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(QStringList, tags);
        QFETCH(QStringList, expected);

        const qint64 p = make_project(QStringLiteral("Trade"));
        SourceFields smith_fields;
        smith_fields.authors = smith();
        const qint64 banana = linked_source(p, QStringLiteral("Banana Republics"), QStringLiteral(R"(["method", "survey"])"),
                                            smith_fields);
        SourceFields harbour_fields = smith_fields;
        harbour_fields.doi = QStringLiteral("10.5555/harbour.42");
        harbour_fields.journal = QStringLiteral("Maritime Review");
        harbour_fields.year = 1999;
        const qint64 harbour = linked_source(p, QStringLiteral("Harbour Ledgers"), QStringLiteral(R"(["Survey", "METHOD"])"),
                                             harbour_fields);
        SourceFields river_fields;
        // Folder and file name carry different rare words, so the rows can tell a match on the
        // name from a match on the path.
        river_fields.file_path = QDir::tempPath() + QStringLiteral("/folderzeta/river_quux.pdf");
        const qint64 river = linked_source(p, QStringLiteral("River Trade"), QStringLiteral(R"(["STRASSE"])"), river_fields);
        SourceFields salt_fields;
        salt_fields.authors = QStringLiteral(R"([{"last": "Berg", "first": "Eva"}])");
        const qint64 salt = linked_source(p, QStringLiteral("Salt Roads"), QStringLiteral(R"(["method"])"), salt_fields);
        set_status(p, harbour, QStringLiteral("reading"));
        set_status(p, river, QStringLiteral("done"));
        set_status(p, salt, QStringLiteral("reading"));

        ProjectView view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        // The database refuses an empty status; a loaded record may still lack one.
        for (SourceCardRecord& record : view._all_sources) {
            // Banana is the one source given no status above. Its record is changed in memory
            // after the load, since a later load would bring the stored value back.
            if (record.source.source.id == banana)
                record.source.reading_status.clear();
        }
        select_status(view, status);
        view.search_input->setText(text);
        for (const QString& tag : tags)
            view._selected_tag_filters.insert(tag);
        // Inserting into the tag set sends no signal, and typed text is applied only after a
        // pause. This direct call applies all three filters at once, so the check below needs no
        // waiting.
        view._apply_library_filters();
        QCOMPARE(card_titles(view), expected);
        // Filtering never touches the loaded list.
        QCOMPARE(view._all_sources.size(), std::size_t(4));
        // A search that matches nothing shows an empty card area, never the empty state.
        QVERIFY(view.empty_state->isHidden());
        QVERIFY(!view.scroll_area->isHidden());
    }

    void the_search_field_filters_on_every_edit()
    {
        const qint64 p = make_project(QStringLiteral("Trade"));
        linked_source(p, QStringLiteral("Banana Republics"));
        linked_source(p, QStringLiteral("Salt Roads"));
        ProjectView view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        // Only "Salt Roads" contains "sa". The clear button must appear at once, while the cards
        // are polled until the typing delay has passed.
        QTest::keyClicks(view.search_input, QStringLiteral("sa"));
        // The cards follow once typing pauses.
        QVERIFY(!view.search_clear_button->isHidden());
        QTRY_COMPARE(card_titles(view), QStringList{"Salt Roads"});
        view.search_input->clear();
        QTRY_COMPARE(card_titles(view).size(), 2);
        // Neither source was marked done, so no card may remain. The check does not wait: a change
        // of status filters immediately, unlike a change of text.
        select_status(view, QStringLiteral("done"));
        QVERIFY(card_titles(view).isEmpty());
    }

    // Follows the empty state through its three situations: no project, a project without sources,
    // and the same project after its first source.
    void the_empty_state_shows_only_without_sources()
    {
        const qint64 empty = make_project(QStringLiteral("Empty"));
        ProjectView view;
        QVERIFY(!view.empty_state->isHidden()); // no project at start
        view.set_project(project_record(empty));
        QVERIFY(wait_for_sources(view));
        QVERIFY(!view.empty_state->isHidden());
        QVERIFY(view.scroll_area->isHidden());
        QCOMPARE(view.empty_state->objectName(), QStringLiteral("projectLibraryEmptyState"));
        QCOMPARE(view.empty_state_title->text(), tr_text("no_sources_yet"));
        QCOMPARE(view.empty_state_subtitle->text(), tr_text("drag_pdf_get_started"));
        QWidget* icon = view.empty_state->findChild<QWidget*>(QStringLiteral("emptyStateIcon"));
        QVERIFY(icon);
        // The pixel positions below are fixed points within these 48 by 48 pixels, so they must
        // move if the icon's size or drawing changes.
        QCOMPARE(icon->size(), QSize(48, 48));

        // The icon paints its plus badge in the accent colour on a light disc.
        const QImage image = icon->grab().toImage();
        const QColor plus = image.pixelColor(36, 36);
        // Each channel may be off by at most 11, which leaves room for blended pixels at the edge
        // of a stroke.
        QVERIFY2(std::abs(plus.red() - 0x4F) < 12 && std::abs(plus.green() - 0x46) < 12 && std::abs(plus.blue() - 0xE5) < 12,
                 qPrintable(plus.name()));
        QCOMPARE(image.pixelColor(31, 41).name(), QStringLiteral("#e0e7ff"));

        // The source is added behind the view's back, so the page changes only after
        // refresh_sources has read the database again.
        linked_source(empty, QStringLiteral("First"));
        view.refresh_sources();
        QVERIFY(wait_for_sources(view));
        QVERIFY(view.empty_state->isHidden());
        QVERIFY(!view.scroll_area->isHidden());
    }

    void the_summary_counts_every_source_data()
    {
        // The expected lines are translated while the rows are built, which works because
        // initTestCase has already loaded English.
        QTest::addColumn<int>("sources");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << 0 << summary("source_plural", 0, 0, 0, 0);
        QTest::newRow("one") << 1 << summary("source_singular", 1, 0, 0, 1);
        // The three sources take one status each, in the order of the array in the test function.
        QTest::newRow("three") << 3 << summary("source_plural", 3, 1, 1, 1);
    }

    void the_summary_counts_every_source()
    {
        QFETCH(int, sources);
        QFETCH(QString, expected);
        const qint64 p = make_project(QStringLiteral("Trade"));
        // Indexed by source number, so a row may ask for at most three sources. A fourth would
        // read past the end of the array.
        const char* statuses[] = {"unread", "reading", "done"};
        for (int i = 0; i < sources; ++i) {
            const qint64 s = linked_source(p, QStringLiteral("Source %1").arg(i));
            set_status(p, s, QString::fromLatin1(statuses[i]));
        }
        ProjectView view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.project_summary_label->full_text(), expected);
        // Filters hide cards, never counts.
        view.search_input->setText(QStringLiteral("Source 0"));
        // The text would leave a single card. Recomputing the line directly shows that it still
        // counts all sources of the project.
        view._update_project_summary();
        QCOMPARE(view.project_summary_label->full_text(), expected);
        // Without a project the line falls back to zeros and the plural word, and does not keep
        // the last project's numbers.
        view.set_project(std::nullopt);
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view.project_summary_label->full_text(), summary("source_plural", 0, 0, 0, 0));
    }

    // The status words were lower-cased whole, which broke German nouns ("0 in arbeit").
    void the_summary_keeps_the_status_words_as_translated()
    {
        const qint64 p = make_project(QStringLiteral("Handel"));
        set_status(p, linked_source(p, QStringLiteral("Quelle")), QStringLiteral("reading"));
        // German is loaded before the view is built, so its labels are made in German from the
        // start.
        I18n::instance().load(QStringLiteral("de"));
        ProjectView view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        const QString line = view.project_summary_label->full_text();
        // English comes back before the comparison, because a failing QCOMPARE returns at once and
        // would leave German loaded for the later tests. The line was copied first, so the switch
        // cannot alter it.
        I18n::instance().load(QStringLiteral("en"));
        QCOMPARE(line, QStringLiteral("1 Quelle \u00B7 0 gelesen, 1 in Arbeit, 0 ungelesen"));
    }

    // Uses 1001 sources, one more than the view loads, so the length of the loaded list and the
    // true count differ.
    void a_large_project_shows_the_newest_thousand_and_counts_all()
    {
        const qint64 p = make_project(QStringLiteral("Large"));
        {
            // One connection and a single commit carry all 2002 inserts. The block releases this
            // handle before the view starts to load.
            const auto connection = DatabaseManager::connect();
            for (int i = 0; i < 1001; ++i) {
                const qint64 s = connection
                                     ->execute(QStringLiteral("INSERT INTO sources (file_path, source_type, title) VALUES (?, 'book', ?)"),
                                               {QStringLiteral("/lib/large_%1.pdf").arg(i), QStringLiteral("Large %1").arg(i)})
                                     .lastrowid();
                // No reading status is given here, yet the summary below expects 1001 unread: the
                // links rely on the default.
                connection->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id, tags) VALUES (?, ?, '[]')"),
                                    {p, s});
            }
            connection->commit();
        }
        ProjectView view;
        view.set_project(project_record(p));
        QVERIFY(wait_for_sources(view));
        QCOMPARE(view._all_sources.size(), std::size_t(1000));
        QCOMPARE(view.cards().size(), 1000);
        // The total exceeds the 1000 loaded records, so it cannot be the size of _all_sources.
        QCOMPARE(view.project_summary_label->full_text(), summary("source_plural", 1001, 0, 0, 1001));
    }

    // Saves pictures for viewing and compares no pixels. It is skipped on a machine where the
    // folder does not exist.
    void captures()
    {
        const QString dir = QStringLiteral("/work/wt/shots/38");
        if (!QDir(dir).exists())
            QSKIP("no capture folder");
        const qint64 p = make_project(QStringLiteral("Empty project"));
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(1500, 900);
        window.show();
        view->set_project(project_record(p));
        QVERIFY(wait_for_sources(*view));
        // Layout and painting need the event loop, so it runs for a moment before the window is
        // grabbed.
        QApplication::processEvents();
        QTest::qWait(100);
        QVERIFY(window.grab().save(dir + QStringLiteral("/empty_state.png")));
        QWidget* icon = view->empty_state->findChild<QWidget*>(QStringLiteral("emptyStateIcon"));
        QVERIFY(icon->grab().scaled(192, 192).save(dir + QStringLiteral("/empty_state_icon_x4.png")));
    }
};

int main(int argc, char** argv)
{
    // Storage and screens are set up before the QApplication, which picks its platform and screens
    // when constructed. Being declared first, the storage is also destroyed last, after the test
    // object and the application.
    TemporaryStorageRoot storage;
    use_offscreen_screens(storage.path(), {{QStringLiteral("Large"), QRect(0, 0, 2560, 1600)}});
    QApplication app(argc, argv);
    TestProjectViewFilters test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_view_filters.moc"
