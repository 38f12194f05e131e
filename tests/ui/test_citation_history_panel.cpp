// The citation history panel on a real database: loading, ordering, filtering, deleting one
// citation with the project's re-rendering, deleting all, Copy all and the filter layout.

#include "core/citation_test_db.h"
#include "core/clipboard_citation.h"
#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/shutdown_list.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "ui/components/citation_card.h"
#include "ui/components/citation_history_panel.h"
#include "ui/components/clipboard_writer.h"
#include "ui/components/search_field.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Looks the key up in the I18n instance that initTestCase loads with "en" and that the panel's
// labels are compared against, so the expectations follow the translation table instead of
// repeating its wording here.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// Reads the project back from the database instead of assembling it by hand, so the panel gets the
// format that is really stored. The id must name an existing row, because the fetched row is
// dereferenced without a check.
ProjectRecord project_record(qint64 id)
{
    const auto row = DatabaseManager::connect()
                         ->execute(QStringLiteral("SELECT id, name, citation_format, project_language FROM projects "
                                                  "WHERE id = ?"),
                                   {id})
                         .fetchone();
    ProjectRecord record;
    record.id = row->value(QStringLiteral("id")).toLongLong();
    record.name = row->value(QStringLiteral("name")).toString();
    record.citation_format = row->value(QStringLiteral("citation_format")).toString();
    record.project_language = row->value(QStringLiteral("project_language")).toString();
    return record;
}

// A source with enough metadata for every style, linked to the project.
qint64 add_cited_source(qint64 project_id, const QString& title, const QString& author)
{
    SourceFields fields;
    fields.title = title;
    // Authors are stored as JSON text, and the name goes in as it is: "Lund" gives [{"last":
    // "Lund", "first": "Ada"}]. A name with a quote or a backslash would make the JSON invalid.
    fields.authors = QStringLiteral("[{\"last\": \"%1\", \"first\": \"Ada\"}]").arg(author);
    fields.year = 2021;
    fields.publisher = QStringLiteral("Fjord Press");
    // The source must exist before it can be linked. Callers get the source's own id, which
    // store_copy takes; the id of the link row is a different number, needed by add_passages and
    // by cite.
    const qint64 source_id = add_source(fields);
    link_source(project_id, source_id);
    return source_id;
}

// Stores `count` copies "Passage 1" … "Passage <count>" of the project's first source, a second
// apart, the last the newest.
void add_passages(qint64 project_id, int count)
{
    // Citations refer to the row linking project and source, not to the source. The query has no
    // order, so the project should have exactly one source when this is called, as it does in the
    // tests using it.
    const qint64 link =
        scalar(QStringLiteral("SELECT id FROM project_sources WHERE project_id = ?"), {project_id}).toLongLong();
    QList<QVariantList> rows;
    // The counter becomes minutes and seconds: 200 gives 10:03:20 and 520 gives 10:08:40. Padding
    // to two digits keeps the order of the texts the same as the order in time. The scheme holds
    // up to 3599, after which the minutes would leave their range.
    for (int i = 1; i <= count; ++i)
        rows << QVariantList{link, QStringLiteral("Passage %1").arg(i), QStringLiteral("(Lund, 2021, p. %1)").arg(i),
                             QStringLiteral("2024-01-01 10:%1:%2").arg(i / 60, 2, 10, QLatin1Char('0'))
                                 .arg(i % 60, 2, 10, QLatin1Char('0'))};
    const auto db = DatabaseManager::connect();
    // Writes the rows directly, without store_citation_copy, which suits tests with hundreds of
    // them. Of the rendered forms only apa7_inline is filled, so these rows are meant for APA7
    // projects.
    db->executemany(QStringLiteral("INSERT INTO citations (project_source_id, copied_text, apa7_inline, created_at) "
                                   "VALUES (?, ?, ?, ?)"),
                    rows);
    // The panel reads on a worker, which would not see these rows while they were still in an open
    // transaction of this thread.
    db->commit();
}

// Stores a copy the way the clipboard assistant does.
qint64 store_copy(qint64 project_id, qint64 source_id, const QString& text, int page)
{
    PendingCitationCopy pending;
    pending.copied_text = text;
    pending.project_id = project_id;
    pending.source_id = source_id;
    const StoredCitationCopy stored = store_citation_copy(DatabaseManager::connect(), pending, LocatorInput(page));
    // The QtTest check macros leave the function with a plain return, which does not compile in
    // one that returns a value. qFatal ends the run instead, so that no test goes on with an id
    // that was not stored.
    if (stored.outcome != StoredCitationCopy::Outcome::Stored)
        qFatal("copy not stored");
    return stored.citation_id;
}

// Gives the ids in the order of the cards, top first, so one comparison checks both which
// citations are listed and how they are sorted.
QList<qint64> card_ids(const CitationHistoryPanel& panel)
{
    QList<qint64> ids;
    for (CitationCard* card : panel.cards())
        ids << card->citation_id;
    return ids;
}

// Reloads the panel starts read their rows on a worker: waits for the answer.
bool loaded(const CitationHistoryPanel& panel)
{
    // Polls while this thread's event loop keeps running, for 30 seconds at most, and gives false
    // on a timeout, hence the QVERIFY around each call. It returns at once when nothing is
    // loading, so call it after the step that starts the reload.
    return QTest::qWaitFor([&panel] { return !panel.is_loading(); }, 30000);
}

// Deletions are committed on the citation store's worker: waits for their answers and the
// reload that follows.
bool deleted(const CitationHistoryPanel& panel)
{
    // Both conditions are needed: once the last deletion is answered the count is 0, but the cards
    // are still the old ones until the reload that follows has finished.
    return QTest::qWaitFor([&panel] { return panel.pending_deletion_count() == 0 && !panel.is_loading(); }, 30000);
}

// Answers the next modal message box with the button of `role`.
void answer_next_message_box(QMessageBox::ButtonRole role)
{
    // The message box blocks its caller in an event loop of its own, so the answer has to be
    // queued before the call that opens it. The zero timer then fires inside that loop. One call
    // answers one box.
    QTimer::singleShot(0, [role] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        for (QAbstractButton* button : box->buttons()) {
            // The button is picked by its role, not its text, so the choice does not depend on the
            // language. The loop ends with the click, since the click closes the box.
            if (box->buttonRole(button) == role) {
                button->click();
                return;
            }
        }
    });
}

} // namespace

// Each test drives a real panel and compares three views of the result: the cards shown, the
// signals sent and the rows read back with SQL. Slots ending in _data supply the rows for the test
// of the same name without the ending.
class TestCitationHistoryPanel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before all tests. The language must be fixed before any panel is built, because
    // labels are compared with t() and some checks depend on the text they show.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    // QtTest runs this before every test and every data row. Several queries count or update whole
    // tables without a WHERE clause, which is only right when a test starts without the rows of
    // the one before.
    void init() { reset_citation_database(); }
    // Runs after a failed test too. A replacement writer left in place would keep refusing or
    // diverting copies, and it may refer to a list that was local to the finished test; another
    // test reads the real clipboard.
    void cleanup() { set_clipboard_writer({}); }

    // A shown history lists cards only down to a view's height below what is visible; more come
    // as it is scrolled, in order, and Copy all still takes every row.
    void a_shown_history_lists_only_the_cards_within_reach()
    {
        const qint64 project = add_project(QStringLiteral("Long"), QStringLiteral("APA7"));
        add_cited_source(project, QStringLiteral("Ports"), QStringLiteral("Lund"));
        add_passages(project, 200);

        CitationHistoryPanel panel;
        // The size and the show() matter here: how many cards are listed depends on the height
        // that is visible. A panel that is not shown builds a card for every loaded row, as the
        // test with 520 citations relies on.
        panel.resize(420, 600);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        // Reading the rows and building the cards are separate steps. loaded() waits for the first
        // only; the cards then come in slices, and counting them before these are done would give
        // a chance number.
        QTRY_VERIFY(!panel.card_slices_pending());
        const qsizetype listed = panel.cards().size();
        // The limits are wide on purpose, since a card's height depends on the font and style of
        // the machine. They only show that the view is filled and that far fewer than the 200
        // cards were built.
        QVERIFY2(listed >= 4 && listed < 60, qPrintable(QString::number(listed)));
        // The panel holds all rows even while few have a card. This is what lets Copy all take the
        // 200 citations.
        QCOMPARE(panel._citations.size(), 200);
        // The newest comes first, so card 0 must show "Passage 200", card 1 "Passage 199" and,
        // once all are listed, card 199 "Passage 1". A card added in the wrong place on scrolling
        // breaks the sequence.
        const auto in_order = [&panel] {
            const QList<CitationCard*> shown = panel.cards();
            for (qsizetype i = 0; i < shown.size(); ++i) {
                if (shown[i]->excerpt_label->text() != QStringLiteral("Passage %1").arg(200 - i))
                    return false;
            }
            return true;
        };
        QVERIFY(in_order());

        QScrollBar* bar = panel.scroll_area->verticalScrollBar();
        // Every new batch of cards makes the list longer and moves the end of the scroll bar. A
        // single jump would therefore reach only the next batch, so each poll scrolls to the
        // current maximum until all 200 are there.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     bar->setValue(bar->maximum());
                                     return panel.cards().size() == 200;
                                 }()),
                                 30000);
        QVERIFY(in_order());
        QCOMPARE(panel.copy_all_cites(), 200);
    }

    // Of 520 citations only the newest 500 are loaded, so the list runs from passage 520 down to
    // 21 and Copy all takes 500 lines. Delete all is not bound by that limit and removes the 20
    // unlisted ones as well.
    void lists_copies_and_deletes_beyond_the_newest_500()
    {
        const qint64 project = add_project(QStringLiteral("Big"), QStringLiteral("APA7"));
        add_cited_source(project, QStringLiteral("Ports"), QStringLiteral("Lund"));
        add_passages(project, 520);
        const auto db = DatabaseManager::connect();
        // The stamp is set so that the test can see the deletion clear it. It has to be committed,
        // or this connection would keep the write lock and the deletion on the worker could not go
        // through.
        db->execute(QStringLiteral("UPDATE projects SET bibliography_last_generated = '2030-01-01' WHERE id = ?"),
                    {project});
        db->commit();

        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        QCOMPARE(panel._citations.size(), MAX_CITATION_HISTORY_ROWS);
        // The panel is not shown here, so the limit to the cards within reach does not apply and
        // all 500 exist as soon as the rows are loaded.
        QCOMPARE(panel.cards().size(), MAX_CITATION_HISTORY_ROWS);
        QCOMPARE(panel.cards().first()->excerpt_label->text(), QStringLiteral("Passage 520"));
        QCOMPARE(panel.cards().last()->excerpt_label->text(), QStringLiteral("Passage 21"));

        QSignalSpy actions(&panel, &CitationHistoryPanel::action_invoked);
        QCOMPARE(panel.copy_all_cites(), 500);
        // One citation stands on each line, in the order of the cards, so the first line belongs
        // to passage 520.
        const QStringList lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 500);
        QCOMPARE(lines.first(), QStringLiteral("(Lund, 2021, p. 520)"));
        QCOMPARE(panel.copy_all_button->text(), t("copied"));
        // The confirmation on the button is temporary: the normal label has to be back within 1.5
        // seconds, without another click.
        QTRY_COMPARE_WITH_TIMEOUT(panel.copy_all_button->text(), t("copy_all_cite"), 1500);

        // Armed before the call below, which does not return until its message box has been
        // answered.
        answer_next_message_box(QMessageBox::DestructiveRole);
        const qint64 reloads = panel.reload_count;
        // The result is the number of citations handed over for deletion, all 520 of them, known
        // before any is gone. The whole set counts as one pending deletion.
        QCOMPARE(panel.delete_all_citations_with_confirm(), 520);
        // Deleted on the store's worker; the history is read again on its own worker, once.
        QCOMPARE(panel.pending_deletion_count(), 1);
        QCOMPARE(panel.reload_count, reloads);
        QVERIFY(deleted(panel));
        QCOMPARE(panel.reload_count, reloads + 1);
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM citations")).toInt(), 0);
        QVERIFY(scalar(QStringLiteral("SELECT bibliography_last_generated FROM projects WHERE id = ?"), {project}).isNull());
        // The spy has been listening since before Copy all, so only its last entry is compared.
        QCOMPARE(actions.last().at(0).toString(), QStringLiteral("delete_all_citations"));
        // isVisible would be false for every child of a panel that is not on screen. isVisibleTo
        // tells whether the child would appear if the panel were shown.
        QVERIFY(panel.empty_state->isVisibleTo(&panel));
        QVERIFY(!panel.bulk_actions->isVisibleTo(&panel));
        QCOMPARE(panel.empty_label->text(), t("no_citations_yet_project"));
    }

    // Covers the two ways to empty a history: the one behind a message box, which returns 0 and
    // deletes nothing when declined, and clear_all_citations, which starts at once.
    void delete_all_asks_first_and_the_tab_clear_does_not()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 source = add_cited_source(project, QStringLiteral("Ports"), QStringLiteral("Lund"));
        store_copy(project, source, QStringLiteral("One."), 3);
        store_copy(project, source, QStringLiteral("Two."), 4);
        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));

        answer_next_message_box(QMessageBox::RejectRole);
        QCOMPARE(panel.delete_all_citations_with_confirm(), 0);
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM citations")).toInt(), 2);

        // No WHERE clause is needed, as this test has one project. The commit matters: the
        // deletion below must find no lock but the one taken on purpose.
        execute_and_commit(QStringLiteral("UPDATE projects SET bibliography_last_generated = '2030-01-01'"));
        QSignalSpy changed(&panel, &CitationHistoryPanel::citations_changed);
        // Not deleted on this thread: while its connection holds the write lock nothing goes.
        const auto db = DatabaseManager::connect();
        // Any write would do; the point is to open a transaction and hold the lock that the worker
        // needs. The text itself is not looked at again.
        db->execute(QStringLiteral("UPDATE projects SET description = 'held' WHERE id = ?"), {project});
        QCOMPARE(panel.clear_all_citations(), 2);
        // Gives a deletion that ignores the lock time to show itself. The call above has already
        // returned 2, yet the rows are still there and citations_changed has not been sent.
        QTest::qWait(200);
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM citations")).toInt(), 2);
        QCOMPARE(changed.size(), 0);
        db->commit();
        QVERIFY(deleted(panel));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM citations")).toInt(), 0);
        QVERIFY(scalar(QStringLiteral("SELECT bibliography_last_generated FROM projects")).isNull());
        // Clearing an empty history is harmless: it returns 0 and sends no further
        // citations_changed, so the count stays at 1.
        QCOMPARE(panel.clear_all_citations(), 0);
        QVERIFY(deleted(panel));
        QCOMPARE(changed.size(), 1);

        // Without a project there is nothing to delete or to copy: both calls return 0, and the
        // button says so instead of claiming a copy.
        CitationHistoryPanel without_project;
        QCOMPARE(without_project.clear_all_citations(), 0);
        QCOMPARE(without_project.copy_all_cites(), 0);
        QCOMPARE(without_project.copy_all_button->text(), t("nothing_to_copy"));
    }

    // The times are set by hand because copies stored in a row may or may not fall into the same
    // second. A and B share 09:00:00, so the higher id puts B first. C has the highest id but is a
    // second older and comes last: time counts before id.
    void same_second_citations_come_highest_id_first()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 source = add_cited_source(project, QStringLiteral("Ports"), QStringLiteral("Lund"));
        const qint64 a = store_copy(project, source, QStringLiteral("A."), 1);
        const qint64 b = store_copy(project, source, QStringLiteral("B."), 2);
        const qint64 c = store_copy(project, source, QStringLiteral("C."), 3);
        execute_and_commit(QStringLiteral("UPDATE citations SET created_at = '2024-05-01 09:00:00'"));
        execute_and_commit(QStringLiteral("UPDATE citations SET created_at = '2024-05-01 08:59:59' WHERE id = ?"), {c});
        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        // The outer parentheses keep the commas of the list from being read as separate macro
        // arguments. The same holds for the other comparisons with a braced list of several ids.
        QCOMPARE(card_ids(panel), (QList<qint64>{b, a, c}));
    }

    // Each row gives a search term and the passages it should leave. Three citations are stored,
    // one of them from a source with a file path but no title.
    void search_ignores_accents_case_and_blank_terms_data()
    {
        QTest::addColumn<QString>("term");
        QTest::addColumn<QStringList>("passages");
        const QStringList all{QStringLiteral("Nothing here."), QStringLiteral("Les échanges ÉTAIENT rares."),
                              QStringLiteral("Quay fees rose.")};
        QTest::newRow("accented passage") << QStringLiteral("etaient") << QStringList{all[1]};
        // The word occurs only in the title of the cited source, not in the passage, so this also
        // shows that titles are searched and that accents and capitals may differ on either side.
        QTest::newRow("accented title, upper case") << QStringLiteral("ÉCONOMIE") << QStringList{all[2]};
        // The term starts with the single character "ﬁ", which has to match the two letters in
        // "Fish". Spaces at the ends and repeated ones inside must not count, leaving "fish
        // market".
        QTest::newRow("ligature and spacing") << QStringLiteral("  ﬁsh   market ") << QStringList{all[2]};
        QTest::newRow("blank term") << QStringLiteral("   ") << all;
        // The file name is not searched, even for a source that has no title, so the result is
        // empty. This is the row that reaches the branch for no matches.
        QTest::newRow("file name of a title-less source") << QStringLiteral("harbour_notes") << QStringList{};
    }

    void search_ignores_accents_case_and_blank_terms()
    {
        QFETCH(QString, term);
        QFETCH(QStringList, passages);
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 titled = add_cited_source(project, QStringLiteral("Économie du Fish Market"), QStringLiteral("Roy"));
        SourceFields untitled;
        untitled.file_path = QStringLiteral("/library/harbour_notes.pdf");
        const qint64 untitled_link = link_source(project, add_source(untitled));
        const qint64 other = add_cited_source(project, QStringLiteral("Harbours"), QStringLiteral("Lund"));
        store_copy(project, titled, QStringLiteral("Quay fees rose."), 1);
        store_copy(project, other, QStringLiteral("Les échanges ÉTAIENT rares."), 2);
        // cite takes the id of the link row, not of the source, which is why link_source's result
        // was kept for the untitled source.
        cite(untitled_link, {QStringLiteral("Nothing here.")});

        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        // The filter works on rows already loaded, so the cards are up to date when setText
        // returns and no wait is needed.
        panel.search_field->setText(term);
        QStringList shown;
        for (CitationCard* card : panel.cards())
            shown << card->excerpt_label->text();
        // The order of the cards is not the subject here, so both lists are sorted and compared by
        // content alone.
        std::sort(shown.begin(), shown.end());
        std::sort(passages.begin(), passages.end());
        QCOMPARE(shown, passages);
        // No match is different from an empty history: the bulk actions stay, because there still
        // are citations, and a button offers to clear the filters. One click must bring back all
        // three cards, an empty search field and the choice of all sources.
        if (passages.isEmpty()) {
            QCOMPARE(panel.empty_label->text(), t("no_matches_found"));
            QVERIFY(panel.clear_filters_button->isVisibleTo(&panel));
            QVERIFY(panel.bulk_actions->isVisibleTo(&panel));
            panel.clear_filters_button->click();
            QCOMPARE(panel.cards().size(), 3);
            QCOMPARE(panel.search_field->text(), QString());
            QCOMPARE(panel.source_filter_button->text(), t("all_sources"));
        } else {
            QVERIFY(!panel.clear_filters_button->isVisibleTo(&panel));
        }
    }

    // Notes are numbered through the project, and a source's first note is full while later ones
    // are short. A, B and C have the numbers 1, 2 and 3, with C short because A cites the same
    // source. Without A, B becomes 1 and C becomes 2 and full.
    void deleting_renumbers_notes_and_makes_the_next_citation_full()
    {
        const qint64 project = add_project(QStringLiteral("Notes"), QStringLiteral("CHICAGO18NB"));
        const qint64 first = add_cited_source(project, QStringLiteral("Ledgers"), QStringLiteral("Marlowe"));
        const qint64 second = add_cited_source(project, QStringLiteral("Harbours"), QStringLiteral("Lund"));
        const qint64 a = store_copy(project, first, QStringLiteral("A."), 1);
        const qint64 b = store_copy(project, second, QStringLiteral("B."), 2);
        const qint64 c = store_copy(project, first, QStringLiteral("C."), 3);
        // Checks the starting point: if C were not short now, finding it full after the deletion
        // would prove nothing.
        QCOMPARE(scalar(QStringLiteral("SELECT chicago18nb_note_form FROM citations WHERE id = ?"), {c}).toString(),
                 QStringLiteral("short"));

        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        QSignalSpy changed(&panel, &CitationHistoryPanel::citations_changed);
        QSignalSpy actions(&panel, &CitationHistoryPanel::action_invoked);
        panel.cards().last()->delete_button->click();  // the oldest: a
        QVERIFY(deleted(panel));

        QVERIFY(scalar(QStringLiteral("SELECT COUNT(*) FROM citations WHERE id = ?"), {a}).toInt() == 0);
        QCOMPARE(scalar(QStringLiteral("SELECT chicago18nb_note_number FROM citations WHERE id = ?"), {b}).toInt(), 1);
        QCOMPARE(scalar(QStringLiteral("SELECT chicago18nb_note_number FROM citations WHERE id = ?"), {c}).toInt(), 2);
        QCOMPARE(scalar(QStringLiteral("SELECT chicago18nb_note_form FROM citations WHERE id = ?"), {c}).toString(),
                 QStringLiteral("full"));
        QCOMPARE(card_ids(panel), (QList<qint64>{c, b}));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(actions.last().at(0).toString(), QStringLiteral("delete_citation"));
        // The deletion must not leave a transaction open on this thread's connection, or later
        // writes would join it unnoticed.
        QVERIFY(!DatabaseManager::connect()->in_transaction());
    }

    // A deletion is committed on the citation store's worker, not on this thread: while this
    // thread's connection holds the write lock nothing is deleted (a deletion here would write
    // into that open transaction at once), and the rows of other sources keep their stamp.
    void deleting_runs_on_the_store_worker_and_rewrites_only_what_moves()
    {
        const qint64 project = add_project(QStringLiteral("Notes"), QStringLiteral("CHICAGO18NB"));
        const qint64 first = add_cited_source(project, QStringLiteral("Ledgers"), QStringLiteral("Marlowe"));
        const qint64 second = add_cited_source(project, QStringLiteral("Harbours"), QStringLiteral("Lund"));
        const qint64 a = store_copy(project, first, QStringLiteral("A."), 1);
        const qint64 b = store_copy(project, second, QStringLiteral("B."), 2);
        const qint64 c = store_copy(project, first, QStringLiteral("C."), 3);
        const qint64 d = store_copy(project, second, QStringLiteral("D."), 4);
        // An old date serves as a marker: a row that is rendered again gets a new updated_at, so
        // counting the rows with another date counts the rewritten ones.
        execute_and_commit(QStringLiteral("UPDATE citations SET updated_at = '2000-01-01 00:00:00'"));

        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        QSignalSpy changed(&panel, &CitationHistoryPanel::citations_changed);
        const auto db = DatabaseManager::connect();
        db->execute(QStringLiteral("UPDATE projects SET description = 'held' WHERE id = ?"), {project});
        QVERIFY(db->in_transaction());
        // D is the last note, so A, B and C keep their numbers 1 to 3 and their forms, whichever
        // source D cites.
        panel.cards().first()->delete_button->click();  // the newest: d
        QCOMPARE(panel.pending_deletion_count(), 1);
        QTest::qWait(200);
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM citations")).toInt(), 4);
        QCOMPARE(changed.size(), 0);
        db->commit();
        QVERIFY(deleted(panel));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(card_ids(panel), (QList<qint64>{c, b, a}));
        // The newest citation's removal moves nothing: no row is written again.
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM citations WHERE updated_at <> '2000-01-01 00:00:00'")).toInt(),
                 0);

        // The oldest: the rows after it take new numbers, the first source's next one its full note.
        panel.cards().last()->delete_button->click();
        QVERIFY(deleted(panel));
        QCOMPARE(card_ids(panel), (QList<qint64>{c, b}));
        // B moves from number 2 to 1, and C, which was short after A, is now the first note of its
        // source and turns full.
        QCOMPARE(scalar(QStringLiteral("SELECT chicago18nb_note_number FROM citations WHERE id = ?"), {b}).toInt(), 1);
        QCOMPARE(scalar(QStringLiteral("SELECT chicago18nb_note_form FROM citations WHERE id = ?"), {c}).toString(),
                 QStringLiteral("full"));
        QVERIFY(!DatabaseManager::connect()->in_transaction());
    }

    // Deleting A means B has to be renumbered from 2 to 1, and the trigger refuses every update of
    // a citation. The deletion and the renumbering succeed or fail together, so A must still be
    // there, B keep its 2 and the bibliography stamp stay.
    void a_failing_deletion_leaves_everything_as_it_was()
    {
        const qint64 project = add_project(QStringLiteral("Notes"), QStringLiteral("CHICAGO18NB"));
        const qint64 source = add_cited_source(project, QStringLiteral("Ledgers"), QStringLiteral("Marlowe"));
        const qint64 a = store_copy(project, source, QStringLiteral("A."), 1);
        const qint64 b = store_copy(project, source, QStringLiteral("B."), 2);
        execute_and_commit(QStringLiteral("UPDATE projects SET bibliography_last_generated = '2030-01-01'"));
        // The re-rendering step fails, as an engine failure on some source would.
        execute_and_commit(QStringLiteral("CREATE TRIGGER refuse_render BEFORE UPDATE ON citations "
                                          "BEGIN SELECT RAISE(ABORT, 'render refused'); END"));

        QStringList unhandled;
        // Only messages of the error handler are kept, so that other log lines cannot satisfy the
        // check further down.
        logging::set_sink([&unhandled](LogLevel, const QString& name, const QString& message, const QString&) {
            if (name == QStringLiteral("core.error_handler"))
                unhandled << message;
        });
        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        QSignalSpy changed(&panel, &CitationHistoryPanel::citations_changed);
        panel.cards().last()->delete_button->click();
        QVERIFY(deleted(panel));

        // The sink writes into a list that is local to this test, so it is taken out before the
        // checks, which leave the function when they fail.
        logging::detach_sink();
        QVERIFY(unhandled.contains(QStringLiteral("Unhandled exception:")));
        QCOMPARE(scalar(QStringLiteral("SELECT COUNT(*) FROM citations")).toInt(), 2);
        QCOMPARE(scalar(QStringLiteral("SELECT chicago18nb_note_number FROM citations WHERE id = ?"), {b}).toInt(), 2);
        QCOMPARE(scalar(QStringLiteral("SELECT bibliography_last_generated FROM projects")).toString(),
                 QStringLiteral("2030-01-01"));
        // The cards agree with the database again, and no citations_changed was sent, because
        // nothing changed.
        QCOMPARE(card_ids(panel), (QList<qint64>{b, a}));
        QCOMPARE(changed.size(), 0);
        QVERIFY(!DatabaseManager::connect()->in_transaction());
        execute_and_commit(QStringLiteral("DROP TRIGGER refuse_render"));
    }

    void source_choice_falls_back_and_a_project_switch_resets_the_filters()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 first = add_cited_source(project, QStringLiteral("Ledgers"), QStringLiteral("Marlowe"));
        const qint64 second = add_cited_source(project, QStringLiteral("Harbours"), QStringLiteral("Lund"));
        store_copy(project, first, QStringLiteral("A."), 1);
        store_copy(project, second, QStringLiteral("B."), 2);
        const qint64 other = add_project(QStringLiteral("Other"), QStringLiteral("MLA9"));
        store_copy(other, add_cited_source(other, QStringLiteral("Quays"), QStringLiteral("Berg")), QStringLiteral("Q."), 5);

        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        // The first option stands for all sources and the two cited ones follow, which makes
        // three. The options hold a label and a source id.
        QCOMPARE(panel._source_filter_options.size(), 3);
        QCOMPARE(panel._source_filter_options.at(1).first, QStringLiteral("Harbours"));  // newest first
        panel._set_selected_source_id(second);
        QCOMPARE(panel.cards().size(), 1);
        QCOMPARE(panel.source_filter_button->text(), QStringLiteral("Harbours"));

        // This was the only citation of the chosen source. With it gone the choice would filter
        // for nothing, so the panel goes back to all sources and shows the citation of the other
        // one.
        panel.cards().first()->delete_button->click();
        QVERIFY(deleted(panel));
        QVERIFY(!panel._current_source_id);
        QCOMPARE(panel.source_filter_button->text(), t("all_sources"));
        QCOMPARE(panel.cards().size(), 1);

        // Sets both filters, so that the two switches below show for each of them whether it is
        // kept or reset.
        panel._set_selected_source_id(first);
        panel.search_field->setText(QStringLiteral("zzz"));
        QCOMPARE(panel.cards().size(), 0);
        panel.set_project(project_record(project));  // the same project keeps the filters
        QVERIFY(loaded(panel));
        QCOMPARE(panel.search_field->text(), QStringLiteral("zzz"));
        panel.set_project(project_record(other));
        QVERIFY(loaded(panel));
        QCOMPARE(panel.search_field->text(), QString());
        QVERIFY(!panel._current_source_id);
        QCOMPARE(panel.cards().size(), 1);
        // The label must hold the form of the project's own style, here the MLA9 column, after a
        // switch away from an APA7 project.
        QCOMPARE(panel.cards().first()->inline_label->text(),
                 scalar(QStringLiteral("SELECT mla9_inline FROM citations WHERE copied_text = 'Q.'")).toString());
    }

    // A card filtered out right after its copy button was used must not come back still saying
    // that it was copied. Both the text and the "success" property are checked.
    void a_filter_change_shows_cards_as_newly_built()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 source = add_cited_source(project, QStringLiteral("Ports"), QStringLiteral("Lund"));
        store_copy(project, source, QStringLiteral("Alpha passage."), 1);
        store_copy(project, source, QStringLiteral("Beta passage."), 2);
        CitationHistoryPanel panel;
        panel.resize(460, 700);
        panel.show();
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        CitationCard* beta = panel.cards().first();
        beta->copy_button->click();
        QCOMPARE(beta->copy_button->text(), t("copied"));

        panel.search_field->setText(QStringLiteral("alpha"));
        QCOMPARE(panel.cards().size(), 1);
        // The pointer is still used after the filter has taken the card off the list, so filtering
        // hides a card and does not destroy it.
        QVERIFY(beta->isHidden());
        panel.search_field->setText(QString());
        QCOMPARE(panel.cards().size(), 2);
        QCOMPARE(panel.cards().first()->copy_button->text(), t("copy"));
        QCOMPARE(panel.cards().first()->copy_button->property("success").toBool(), false);
        for (CitationCard* card : panel.cards())
            QVERIFY(card->isVisible());
        QCOMPARE(panel.cards().at(1)->excerpt_label->text(), QStringLiteral("Alpha passage."));
    }

    // The switch has two thresholds, so that a width near the edge does not flip the layout back
    // and forth. A wide panel turns compact at 424 and a compact one turns wide at 457; from 425
    // to 456 it keeps what it had. Hence 430 is wide after 457, and 456 is compact after 424.
    void filter_layout_hysteresis()
    {
        CitationHistoryPanel panel;
        panel.resize(600, 500);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        const QList<QPair<int, bool>> steps = {{600, false}, {440, false}, {425, false}, {424, true},
                                               {456, true},  {457, false}, {430, false}, {300, true}};
        for (const auto& [width, compact] : steps) {
            panel.resize(width, 500);
            // Lets the resize and the layout work it queued take effect before the widths are
            // read.
            QCoreApplication::processEvents();
            QCOMPARE(panel._filter_layout_compact, std::optional<bool>(compact));
            QCOMPARE(panel.copy_all_button->minimumWidth(), compact ? 96 : 112);
            // The cap of 228 pixels applies to the wide layout only; in the compact one the button
            // may grow beyond it.
            QCOMPARE(panel.source_filter_button->maximumWidth(), compact ? 16777215 : 228);
        }
    }

    // The title holds an ampersand and is too long for the button. Button text doubles the
    // ampersand, as Qt would otherwise take it for a shortcut mark, while the tooltip has it
    // escaped as in HTML. The shortening ends in three full stops, not in the single ellipsis
    // character.
    void long_labels_are_elided_with_full_stops()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const QString title = QStringLiteral("Research & Practice: a very long history of northern harbours and quays");
        store_copy(project, add_cited_source(project, title, QStringLiteral("Lund")), QStringLiteral("A."), 1);
        CitationHistoryPanel panel;
        panel.resize(600, 500);
        panel.show();
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        // Option 0 is the choice of all sources, so 1 is the only cited source.
        panel._set_selected_source_id(panel._source_filter_options.at(1).second);
        const QString shown = panel.source_filter_button->text();
        QVERIFY2(shown.endsWith(QStringLiteral("...")), qPrintable(shown));
        QVERIFY(shown.startsWith(QStringLiteral("Research && Practice")));
        QVERIFY(panel.source_filter_button->toolTip().contains(QStringLiteral("Research &amp; Practice")));

        // The caller owns the menu, so it is held in a unique_ptr. It has two entries, all sources
        // and this one, and the status tip carries the title in full, neither shortened nor
        // escaped.
        std::unique_ptr<QMenu> menu(panel._build_source_filter_menu());
        QCOMPARE(menu->objectName(), QStringLiteral("historySourceFilterMenu"));
        QCOMPARE(menu->actions().size(), 2);
        QVERIFY(menu->actions().at(1)->isChecked());
        QCOMPARE(menu->actions().at(1)->statusTip(), title);
        QVERIFY(menu->width() >= 180);
    }

    // A fixed card was held to its widthless size hint, lower than its wrapped passage needs at
    // the list's width: the passage's first and last lines were cut in half.
    void a_card_gives_its_whole_passage_room()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const QString passage = QStringLiteral(
            "The analysis of contingency tables has a long history in the social sciences. Early work relied on "
            "the chi-square statistic, while later approaches introduced log-linear models that describe the "
            "association structure among several categorical variables at once, allowing researchers to test "
            "hypotheses about conditional independence.");
        store_copy(project, add_cited_source(project, QStringLiteral("Tables"), QStringLiteral("Lund")), passage, 1);
        // Each width gets a new panel, so no height can carry over from the layout before it.
        for (const int width : {300, 380, 520}) {
            CitationHistoryPanel panel;
            panel.resize(width, 700);
            panel.show();
            QVERIFY(QTest::qWaitForWindowExposed(&panel));
            panel.set_project(project_record(project));
            QVERIFY(loaded(panel));
            QTRY_VERIFY(!panel.card_slices_pending());
            QTRY_COMPARE(panel.cards().size(), 1);
            QLabel* excerpt = panel.cards().first()->excerpt_label;
            // heightForWidth gives the height the wrapped text needs at the label's real width.
            // The check is repeated because the layout can take several rounds of events to
            // settle.
            QTRY_VERIFY2(excerpt->height() >= excerpt->heightForWidth(excerpt->width()),
                         qPrintable(QStringLiteral("%1: %2 of %3 px").arg(width).arg(excerpt->height())
                                        .arg(excerpt->heightForWidth(excerpt->width()))));
        }
    }

    void copy_all_reports_a_clipboard_that_did_not_take_it()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        store_copy(project, add_cited_source(project, QStringLiteral("Ports"), QStringLiteral("Lund")),
                   QStringLiteral("A."), 1);
        // Stands in for a clipboard that refuses the text. The panel has to go by the returned
        // false: it reports 0 copied, shows the failure on the button and sends no action_invoked.
        set_clipboard_writer([](const QString&, const QString&) { return false; });
        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        QSignalSpy actions(&panel, &CitationHistoryPanel::action_invoked);
        QCOMPARE(panel.copy_all_cites(), 0);
        QCOMPARE(panel.copy_all_button->text(), t("clipboard_unavailable"));
        QCOMPARE(actions.size(), 0);
    }

    // A reload whose query fails leaves the shown project's rows and cards as they were; after a
    // project switch that cannot be read nothing of the previous project is left to copy.
    void a_failed_reload_changes_nothing_data()
    {
        QTest::addColumn<bool>("switch_project");
        QTest::newRow("same project") << false;
        QTest::newRow("project switch") << true;
    }
    void a_failed_reload_changes_nothing()
    {
        QFETCH(bool, switch_project);
        const qint64 first = add_project(QStringLiteral("First"), QStringLiteral("APA7"));
        const qint64 second = add_project(QStringLiteral("Second"), QStringLiteral("APA7"));
        const qint64 source = add_cited_source(first, QStringLiteral("Ports"), QStringLiteral("Lund"));
        // Makes "Passage 0.", "Passage 1." and "Passage 2." on pages 1 to 3; the number in the
        // text lets a later search pick out one of them.
        for (int i = 0; i < 3; ++i)
            store_copy(first, source, QStringLiteral("Passage %1.").arg(i), i + 1);
        store_copy(second, add_cited_source(second, QStringLiteral("Quays"), QStringLiteral("Sato")),
                   QStringLiteral("Other."), 4);
        QStringList copied;
        set_clipboard_writer([&copied](const QString& text, const QString&) {
            copied << text;
            return true;
        });
        QStringList reported;
        // Messages meant for the critical dialog go into a list, so that no modal box can wait for
        // a click during the run. The presenter is reset at the end of the test because it refers
        // to that list.
        error_handler::set_critical_dialog_presenter([&reported](const QString& message, const QString&) { reported << message; });

        CitationHistoryPanel panel;
        panel.set_project(project_record(first));
        QVERIFY(loaded(panel));
        // A QPointer turns null when its card is destroyed, so the comparison below notices a card
        // that was deleted and built anew, with no risk of reading freed memory.
        QList<QPointer<CitationCard>> before;
        for (CitationCard* card : panel.cards())
            before << card;
        QCOMPARE(before.size(), 3);

        // With the table renamed, the history query fails while the rows survive, so the same data
        // can be read again once the name is restored.
        execute_and_commit(QStringLiteral("ALTER TABLE citations RENAME TO citations_away"));
        if (switch_project) {
            // The switch reads on the worker, so its failure does not reach this call as an
            // exception. The panel still stops loading, and it has already let go of the first
            // project's rows.
            panel.set_project(project_record(second));
            QVERIFY(loaded(panel));
            QVERIFY(panel._citations.isEmpty());
            QVERIFY(panel.cards().isEmpty());
            QCOMPARE(panel.copy_all_cites(), 0);
            QVERIFY(copied.isEmpty());
        } else {
            bool failed = false;
            try {
                // Unlike set_project, refresh_history reads before it returns and passes a failure
                // on to its caller. That is also why the cards can be counted right after the
                // later call, without waiting.
                panel.refresh_history();
            } catch (const std::exception&) {
                failed = true;
            }
            QVERIFY(failed);
            QCOMPARE(panel._citations.size(), 3);
            QCOMPARE(panel.cards().size(), 3);
            for (qsizetype i = 0; i < before.size(); ++i)
                QCOMPARE(panel.cards().at(i), before[i].data());
            // The filters still index the rows the cards were built from.
            panel.search_field->setText(QStringLiteral("passage 1"));
            QCOMPARE(panel.cards().size(), 1);
            panel.search_field->setText(QString());
            QCOMPARE(panel.copy_all_cites(), 3);
        }
        execute_and_commit(QStringLiteral("ALTER TABLE citations_away RENAME TO citations"));
        // The failure must not be lasting: with the table back, the next reload shows the single
        // citation of the second project or the three of the first.
        panel.refresh_history();
        QCOMPARE(panel.cards().size(), switch_project ? 1 : 3);
        error_handler::set_critical_dialog_presenter({});
    }

    // A reload keeps the card of every citation whose row did not change.
    void a_reload_keeps_the_cards_by_citation()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 source = add_cited_source(project, QStringLiteral("Ports"), QStringLiteral("Lund"));
        const qint64 kept = store_copy(project, source, QStringLiteral("Kept."), 1);
        const qint64 changed = store_copy(project, source, QStringLiteral("Changed."), 2);
        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        // The newest comes first, so the citation stored first is at index 1 and the later one at
        // index 0.
        QPointer<CitationCard> kept_card = panel.cards().at(1);
        QPointer<CitationCard> changed_card = panel.cards().at(0);
        QCOMPARE(kept_card->citation_id, kept);
        // Only the text changes, the id stays the same. A panel that matched cards by id alone
        // would keep the outdated one.
        execute_and_commit(QStringLiteral("UPDATE citations SET copied_text = 'Edited.' WHERE id = ?"), {changed});
        const qint64 added = store_copy(project, source, QStringLiteral("Added."), 3);
        panel.refresh_history();
        QCOMPARE(card_ids(panel), (QList<qint64>{added, changed, kept}));
        // The same object is expected, although a new citation has moved it from index 1 to 2. For
        // the edited row the object must be a different one.
        QCOMPARE(panel.cards().at(2), kept_card.data());
        QVERIFY(panel.cards().at(1) != changed_card.data());
        QCOMPARE(panel.cards().at(1)->excerpt_label->text(), QStringLiteral("Edited."));
        // The replaced card is destroyed with a delay, so the pointer is polled until it turns
        // null.
        QTRY_VERIFY(!changed_card);
    }

    void citation_added_reloads_only_for_its_project()
    {
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"));
        const qint64 source = add_cited_source(project, QStringLiteral("Ports"), QStringLiteral("Lund"));
        CitationHistoryPanel panel;
        panel.set_project(project_record(project));
        QVERIFY(loaded(panel));
        QSignalSpy changed(&panel, &CitationHistoryPanel::citations_changed);
        const qint64 id = store_copy(project, source, QStringLiteral("A."), 1);
        // project + 1 is an id other than the shown one. The panel must leave its cards alone and
        // send no signal, even though the copy is already in the database.
        panel.handle_citation_added(project + 1, source, id);
        QCOMPARE(panel.cards().size(), 0);
        QCOMPARE(changed.size(), 0);
        panel.handle_citation_added(project, source, id);
        QVERIFY(loaded(panel));
        QCOMPARE(panel.cards().size(), 1);
        QCOMPARE(changed.size(), 1);
    }

    // The rows are read on a worker: the call returns before any is taken, and the answer of a
    // project switched away from is dropped, however late it comes.
    void reloads_read_on_a_worker_and_drop_a_previous_projects_answer()
    {
        const qint64 first = add_project(QStringLiteral("First"), QStringLiteral("APA7"));
        const qint64 second = add_project(QStringLiteral("Second"), QStringLiteral("APA7"));
        store_copy(first, add_cited_source(first, QStringLiteral("Ports"), QStringLiteral("Lund")),
                   QStringLiteral("Of the first."), 1);
        const qint64 kept = store_copy(second, add_cited_source(second, QStringLiteral("Quays"), QStringLiteral("Sato")),
                                       QStringLiteral("Of the second."), 2);
        CitationHistoryPanel panel;
        const qint64 reloads = panel.reload_count;
        panel.set_project(project_record(first));
        // Checked before any event is processed: the call has only started the reading, so the
        // panel is loading, holds no rows and has not counted a reload yet.
        QVERIFY(panel.is_loading());
        QVERIFY(panel.card_slices_pending());
        QCOMPARE(panel.reload_count, reloads);
        QVERIFY(panel._citations.isEmpty());

        panel.set_project(project_record(second));
        QVERIFY(loaded(panel));
        // Waits until no reader is running, then lets events through so that a late answer of the
        // first project can arrive. Only after that does a reload count of 1 prove that this
        // answer was dropped.
        QTRY_VERIFY_WITH_TIMEOUT(!shutdown::running_kinds().contains(QStringLiteral("citation history")), 30000);
        QCoreApplication::processEvents();
        QCOMPARE(panel.reload_count, reloads + 1);
        QCOMPARE(card_ids(panel), QList<qint64>{kept});

        // One copy, one reload, read off this thread as well.
        const qint64 added = store_copy(second, panel._citations.front().value(QStringLiteral("source_id")).toLongLong(),
                                        QStringLiteral("Added."), 3);
        // The source id is passed as 0 and the panel reloads all the same, so the project id is
        // what decides.
        panel.handle_citation_added(second, 0, added);
        QVERIFY(panel.is_loading());
        QVERIFY(loaded(panel));
        QCOMPARE(panel.reload_count, reloads + 2);
        QCOMPARE(card_ids(panel), (QList<qint64>{added, kept}));
    }

    // A copy made while another page of the window is in front (the viewer over the workspace)
    // neither reads the history nor builds cards; coming back reads it once and builds only the
    // cards within reach of the view, as for a history that was in front all along.
    void a_history_under_another_page_waits_until_it_is_shown()
    {
        const qint64 project = add_project(QStringLiteral("Covered"), QStringLiteral("APA7"));
        const qint64 source = add_cited_source(project, QStringLiteral("Ports"), QStringLiteral("Lund"));
        add_passages(project, 300);

        QStackedWidget window;
        // Created with new and without a parent because the stacked widget takes ownership of its
        // pages and deletes them with itself.
        auto* panel = new CitationHistoryPanel;
        auto* viewer = new QWidget;
        window.addWidget(panel);
        window.addWidget(viewer);
        window.resize(420, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        panel->set_project(project_record(project));
        QVERIFY(loaded(*panel));
        QTRY_VERIFY(!panel->card_slices_pending());
        // Measured while the panel is in front, as the yardstick for how many cards a return may
        // build.
        const qsizetype in_view = panel->cards().size();
        QVERIFY2(in_view < 60, qPrintable(QString::number(in_view)));

        window.setCurrentWidget(viewer);
        // Both counters are noted after the panel is covered, so all that is counted from here on
        // is work done for the copies or the returns.
        const qint64 reloads = panel->reload_count;
        const qint64 built = panel->cards_built;
        for (int copy = 0; copy < 3; ++copy) {
            const qint64 id = store_copy(project, source, QStringLiteral("Copied %1.").arg(copy), copy + 1);
            panel->handle_citation_added(project, source, id);
        }
        // Leaves time for a reload that should not happen to start and be noticed.
        QTest::qWait(100);
        QVERIFY(!panel->is_loading());
        QCOMPARE(panel->reload_count, reloads);
        QCOMPARE(panel->cards_built, built);

        window.setCurrentWidget(panel);
        QVERIFY(loaded(*panel));
        QTRY_VERIFY(!panel->card_slices_pending());
        // Three copies were announced, yet one reload covers them all and brings the rows to 303.
        QCOMPARE(panel->reload_count, reloads + 1);
        QCOMPARE(panel->_citations.size(), 303);
        // Allows one view's worth of cards plus the three new ones. Building the whole history
        // would make about 300.
        QVERIFY2(panel->cards_built - built <= in_view + 3,
                 qPrintable(QStringLiteral("%1 cards built").arg(panel->cards_built - built)));
        QCOMPARE(panel->cards().first()->excerpt_label->text(), QStringLiteral("Copied 2."));

        // A reload still being read when another page comes to the front is read again on return.
        const qint64 id = store_copy(project, source, QStringLiteral("Late."), 9);
        panel->handle_citation_added(project, source, id);
        QVERIFY(panel->is_loading());
        // The page is covered while the reading is under way, so the answer arrives at a hidden
        // panel. The citation must still be on top after the return.
        window.setCurrentWidget(viewer);
        QVERIFY(loaded(*panel));
        QTest::qWait(50);
        window.setCurrentWidget(panel);
        QVERIFY(loaded(*panel));
        QTRY_VERIFY(!panel->card_slices_pending());
        QCOMPARE(panel->cards().first()->excerpt_label->text(), QStringLiteral("Late."));
        // Counted from the same start as before, so both returns together may add only one card
        // more than the first was allowed.
        QVERIFY2(panel->cards_built - built <= in_view + 4,
                 qPrintable(QStringLiteral("%1 cards built").arg(panel->cards_built - built)));
    }

private:
    // As a member it exists before initTestCase checks it and lasts until the last test has
    // finished with the database.
    TemporaryStorageRoot _root;
};

// Creates the QApplication that widgets need and runs the slots. The moc file is included because
// a class with Q_OBJECT defined in a source file needs its generated code in the same unit.
QTEST_MAIN(TestCitationHistoryPanel)
#include "test_citation_history_panel.moc"
