/*
 * Checks the dialog in which a looked-up metadata proposal is confirmed, corrected and stored for
 * a source. Each test starts with an empty database and one stored source, opens
 * MetadataConfirmDialog on a variant of the same proposal, and compares the inputs, the returned
 * record and the stored columns. Modal questions are answered by a ModalAnswerer that works
 * through a list of replies in order, so it must exist before the step that asks. Tests that save
 * end with a shutdown of the CitationUpdater workers, so that no background update runs into the
 * next database reset.
 */
#include "core/citation_test_db.h"
#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/log.h"
#include "support/temp_storage.h"
#include "ui/components/metadata_confirm_dialog.h"
#include "ui/theme.h"
#include "ui/modal_answerer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QScreen>
#include <QTest>
#include <QTextEdit>

using namespace velmoran;
using namespace velmoran::test;
using json::Json;

namespace {

// Button texts and notices are looked up by key, so the answers given to modal dialogs match
// whatever wording is loaded.
QString key_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// A complete journal proposal with three kinds of keys: the fields the dialog shows, columns that
// are carried along unseen (such as publication_date and thesis_type), and hints with a leading
// underscore that must not be stored. Issue and pages are empty on purpose, so that just volume
// starts out ticked. Tests change single keys of their own copy.
Json proposal()
{
    return Json{{"title", "Tides of the <i>North</i> Sea"},
                {"authors", Json::array({Json{{"last", "Berg"}, {"first", "Ines"}}})},
                {"year", 2019},
                {"journal", "Marine Letters"},
                {"volume", "12"},
                {"issue", ""},
                {"pages", ""},
                {"publisher", "Tide Press"},
                {"source_type", "journal"},
                {"language", "en"},
                {"doi", "10.1234/ml.12"},
                {"publication_date", "2019-04-02"},
                {"thesis_type", "Master's thesis"},
                {"citation_details", Json{{"article_number", "e17"}}},
                {"_auto_notice", "Found through Crossref"},
                {"_auto_notice_is_warning", true},
                {"_container_likely", true},
                {"_container_confidence", 0.9}};
}

// Keeps NULL apart from an empty string, which toString() alone would turn into the same text.
QString text_of(const QVariant& value)
{
    return value.isNull() ? QStringLiteral("<null>") : value.toString();
}

// Shows the dialog; the container question is asked while it is shown.
void show_dialog(MetadataConfirmDialog& dialog)
{
    // The caller's ModalAnswerer has to exist by now: the question opens while the waits below run
    // the event loop, and needs someone to answer it. A failed check returns from this helper, not
    // from the calling test.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTRY_VERIFY(dialog.container_question_asked());
    QTest::qWait(20);
}

} // namespace

// The tests share nothing but the storage root; the source below is created anew for each of them.
class TestMetadataConfirmDialog : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    // Id of the one source in the fresh database, set by init. Its title "Stored title" tells the
    // tests whether a save has taken place.
    qint64 _source = 0;

    // Ends the updates that a successful save has started. Without it a worker could still be
    // using the database when init resets it for the next test.
    void wait_for_updates()
    {
        CitationUpdater::instance().shutdown_workers();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*qApp);
    }

    // Runs before every test and every data row, so each begins with the same stored values and
    // without projects.
    void init()
    {
        reset_citation_database();
        _source = add_source({QStringLiteral("Stored title"), QStringLiteral("[]"), 2001, QStringLiteral("journal")});
    }

    void cleanupTestCase()
    {
        // The workers must be gone before their database is removed.
        CitationUpdater::instance().shutdown_workers();
        remove_database();
    }

    void author_text_round_trips_data()
    {
        QTest::addColumn<QString>("authors"); // JSON
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("read_back"); // JSON of metadata_values()["authors"]
        // The spaces around "Berg" are trimmed both in the text and in what is read back.
        QTest::newRow("last and first") << R"([{"last": " Berg ", "first": "Ines"}])" << "Berg, Ines"
                                        << R"([{"last": "Berg", "first": "Ines"}])";
        QTest::newRow("last only") << R"([{"last": "Berg", "first": ""}])" << "Berg" << R"([{"last": "Berg", "first": ""}])";
        // The leading comma marks a lone first name. Without it "Ines" would be read back as a
        // last name, as the row above shows for "Berg".
        QTest::newRow("first only stays a first name") << R"([{"last": "", "first": "Ines"}])" << ", Ines"
                                                       << R"([{"last": "", "first": "Ines"}])";
        // The first author has no more than a space as a name and disappears from the text and
        // from the result.
        QTest::newRow("blank authors are left out, order kept")
            << R"([{"last": "", "first": " "}, {"last": "Aho", "first": "Al"}, {"last": "Berg", "first": "B. C."}])"
            << "Aho, Al\nBerg, B. C." << R"([{"last": "Aho", "first": "Al"}, {"last": "Berg", "first": "B. C."}])";
        // The value is a JSON string that itself contains a JSON list; it is unpacked and not
        // shown with its brackets and quotes.
        QTest::newRow("a stored JSON text") << "\"[{\\\"last\\\": \\\"Berg\\\", \\\"first\\\": \\\"Ines\\\"}]\"" << "Berg, Ines"
                                            << R"([{"last": "Berg", "first": "Ines"}])";
        // Plain text is shown unchanged, but reading it back splits it by line and comma: "Berg,
        // Ines" gives last and first name, "Aho" a last name alone.
        QTest::newRow("a text that is no JSON comes back as it is") << "\"Berg, Ines\\nAho\"" << "Berg, Ines\nAho"
                                                                    << R"([{"last": "Berg", "first": "Ines"}, {"last": "Aho", "first": ""}])";
        QTest::newRow("none") << "null" << "" << "[]";
    }
    void author_text_round_trips()
    {
        QFETCH(QString, authors);
        QFETCH(QString, text);
        QFETCH(QString, read_back);
        // Parsing the column gives either a list, a string or null, the three forms in which
        // authors reach the dialog here.
        const Json value = json::parse(authors.toUtf8());
        QCOMPARE(_authors_to_text(value), text);
        Json record = proposal();
        record["authors"] = value;
        // The same text is expected from the free function and from the dialog's input, and the
        // dialog then has to turn it back into a list.
        MetadataConfirmDialog dialog(_source, record);
        QCOMPARE(dialog.authors_input()->toPlainText(), text);
        QCOMPARE(QString::fromStdString(json::dump(dialog.metadata_values()["authors"])), read_back);
    }

    void the_record_reads_the_eleven_fields()
    {
        MetadataConfirmDialog dialog(_source, proposal());
        // Markup of registry titles shows as text.
        QCOMPARE(dialog.title_input()->toPlainText(), QStringLiteral("Tides of the <i>North</i> Sea"));
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("Found through Crossref"));
        QVERIFY(dialog.notice_label()->property("error").toBool());

        // The stored side is dumped JSON, where "null" means no year. "c. 1999a" yields 1999,
        // since four digits stand by themselves among other characters; "18501" yields none,
        // because a run of five digits is not cut down to 1850.
        const struct {
            QString year;
            QString stored;
        } years[] = {{"1850", "1850"}, {"c. 1999a", "1999"}, {"n.d.", "null"}, {"", "null"}, {"18501", "null"}};
        for (const auto& c : years) {
            dialog.line_input(QStringLiteral("year"))->setText(c.year);
            QCOMPARE(QString::fromStdString(json::dump(dialog.metadata_values()["year"])), c.stored);
        }
        // Restores the proposal's year after the loop, so that the whole record can be compared
        // next.
        dialog.line_input(QStringLiteral("year"))->setText(QStringLiteral("2019"));
        // Comparing the text fixes the number and order of the keys. Empty issue and pages come
        // back as null, and carried columns such as publication_date are not part of this record.
        QCOMPARE(QString::fromStdString(json::dump(dialog.metadata_values())),
                 QStringLiteral(R"({"title": "Tides of the <i>North</i> Sea", "authors": [{"last": "Berg", "first": "Ines"}], )"
                                R"("year": 2019, "journal": "Marine Letters", "volume": "12", "issue": null, "pages": null, )"
                                R"("publisher": "Tide Press", "source_type": "journal", "language": "en", "doi": "10.1234/ml.12"})"));

        // Unknown codes open with the first entry.
        Json odd = proposal();
        // Codes that the menus do not know must not leave a menu without a selection.
        odd["source_type"] = "pamphlet";
        odd["language"] = "xx";
        MetadataConfirmDialog first(_source, odd);
        QCOMPARE(first.source_type_menu()->currentIndex(), 0);
        QCOMPARE(first.language_menu()->currentIndex(), 0);
    }

    void yes_ticks_pages_and_continue_stores_what_is_there()
    {
        // Opened without a project, so no translation question can come between the answers
        // expected below.
        MetadataConfirmDialog dialog(_source, proposal(), std::nullopt, QStringLiteral("en"), QStringLiteral("APA7"));
        // Before any question is asked, the proposal's values decide: volume "12" is ticked and
        // visible, the empty issue and pages are hidden.
        QVERIFY(dialog.volume_box()->isChecked());
        QVERIFY(!dialog.field_row(QStringLiteral("volume"))->isHidden());
        QVERIFY(dialog.field_row(QStringLiteral("issue"))->isHidden());
        QVERIFY(dialog.field_row(QStringLiteral("pages"))->isHidden());

        // Used up in this order: "yes" for the container question, then "back" and "continue" for
        // the warnings that the two clicks on confirm bring up.
        ModalAnswerer answers({key_text("yes"), key_text("back"), key_text("continue")});
        show_dialog(dialog);
        // The proposal's confidence of 0.9 appears in the question as 90 percent.
        QCOMPARE(answers.texts.value(0), key_text("container_estimate_likely_include").replace("{percent}", "90"));
        // Yes ticks pages even though there is no value yet, and leaves issue alone. Pages is then
        // a ticked detail without a value, which is what the warning is about.
        QVERIFY(dialog.pages_box()->isChecked() && !dialog.issue_box()->isChecked());
        QVERIFY(!dialog.field_row(QStringLiteral("pages"))->isHidden());

        // Back keeps the dialog open with the warning notice.
        dialog.confirm_button()->click();
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.notice_label()->text(), key_text("volume_issue_pages_incomplete_short"));
        // The warning names the ticked detail that is empty and not the one that has a value.
        QVERIFY(answers.informative.value(1).contains(QStringLiteral("pages")));
        QVERIFY(!answers.informative.value(1).contains(QStringLiteral("volume")));
        // Back must not have written anything, so the old title is still stored.
        QCOMPARE(LibraryManager::get_source(_source)->title, QStringLiteral("Stored title"));

        // The second warning is answered with "continue", so the save goes ahead with pages still
        // empty.
        dialog.confirm_button()->click();
        QCOMPARE(dialog.result(), QDialog::Accepted);
        const std::optional<SourceRecord> source = LibraryManager::get_source(_source);
        QCOMPARE(source->volume.value_or(QString()), QStringLiteral("12"));
        // Empty details are stored as NULL, not as empty strings.
        QVERIFY(!source->issue && !source->pages);
        wait_for_updates();
    }

    void no_empties_the_container_details()
    {
        Json record = proposal();
        // All three details have values this time, so that No has something to clear in each
        // input.
        record["issue"] = "3";
        record["pages"] = "45-67";
        MetadataConfirmDialog dialog(_source, record);
        ModalAnswerer answers({key_text("no")});
        show_dialog(dialog);
        for (const char* field : {"volume", "issue", "pages"}) {
            QVERIFY(dialog.line_input(QString::fromLatin1(field))->text().isEmpty());
            QVERIFY(dialog.field_row(QString::fromLatin1(field))->isHidden());
        }
        // Called directly in place of a click on the confirm button; the result is checked as soon
        // as it returns.
        dialog._confirm_and_save();
        QCOMPARE(dialog.result(), QDialog::Accepted);
        QCOMPARE(answers.answered(), 1); // nothing was missing, so no warning
        const std::optional<SourceRecord> source = LibraryManager::get_source(_source);
        // The cleared inputs must also reach the database, not just disappear from view.
        QVERIFY(!source->volume && !source->issue && !source->pages);
        wait_for_updates();
    }

    // However narrow the dialog is made (down to the smallest width it allows), after No the three
    // boxes stay whole inside the visible width, side by side or on further lines, never cut off
    // at the right edge or drawn over each other.
    void the_detail_boxes_stay_whole_in_a_narrow_dialog_data()
    {
        // Widths are requests: the test accepts the dialog's minimum width where that is larger.
        QTest::addColumn<int>("width");
        QTest::newRow("smallest allowed") << 420;
        QTest::newRow("narrow") << 520;
        QTest::newRow("default") << 620;
    }
    void the_detail_boxes_stay_whole_in_a_narrow_dialog()
    {
        QFETCH(int, width);
        MetadataConfirmDialog dialog(_source, proposal());
        // No leaves the three boxes unticked, which the loop below checks before it measures them.
        ModalAnswerer answers({key_text("no")});
        show_dialog(dialog);
        dialog.resize(width, dialog.height());
        // Lets the event loop run, so that the layout has settled before positions are read.
        QTest::qWait(50);
        // Qt raises a width below the minimum, so 420 is checked as whatever the dialog really
        // allows.
        QCOMPARE(dialog.width(), std::max(width, dialog.minimumWidth()));
        // Two levels up from the row is the widget whose rectangle counts as visible. A further
        // container around the row would change this chain and make the measurements wrong.
        QWidget* viewport = dialog.detail_row()->parentWidget()->parentWidget();
        const QList<QCheckBox*> boxes{dialog.volume_box(), dialog.issue_box(), dialog.pages_box()};
        // Maps each widget into the same coordinates, since boxes and title input need not share a
        // parent.
        const auto placed = [viewport](QWidget* widget) { return QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size()); };
        for (qsizetype i = 0; i < boxes.size(); ++i) {
            QVERIFY(!boxes[i]->isChecked());
            QVERIFY2(viewport->rect().contains(placed(boxes[i])),
                     qPrintable(QStringLiteral("box %1 at %2 + %3 in a view %4 wide").arg(i).arg(placed(boxes[i]).x())
                                    .arg(boxes[i]->width()).arg(viewport->width())));
            // A box may be inside the view and still be squeezed. Its size hint is what the whole
            // label and tick mark need.
            QVERIFY(boxes[i]->width() >= boxes[i]->sizeHint().width());
            QVERIFY(boxes[i]->height() >= boxes[i]->sizeHint().height());
            // Starting at i + 1 compares each pair once: 0 with 1, 0 with 2 and 1 with 2.
            for (qsizetype j = i + 1; j < boxes.size(); ++j)
                QVERIFY(!placed(boxes[i]).intersects(placed(boxes[j])));
        }
        // The row below the boxes starts under the lowest of them.
        const int lowest = std::max({placed(boxes[0]).bottom(), placed(boxes[1]).bottom(), placed(boxes[2]).bottom()});
        // Catches boxes that wrap onto a further line without the row growing, which would put
        // them over the title.
        QVERIFY(placed(dialog.title_input()).top() > lowest);
    }

    void books_show_every_detail_and_a_switch_to_journal_empties_unticked_ones()
    {
        Json record = proposal();
        record["source_type"] = "book";
        record["pages"] = "10-20";
        // For a book the row of boxes is hidden and the three inputs are shown whatever their
        // content, so issue is visible although it is empty.
        MetadataConfirmDialog dialog(_source, record);
        QVERIFY(dialog.detail_row()->isHidden());
        for (const char* field : {"volume", "issue", "pages"})
            QVERIFY(!dialog.field_row(QString::fromLatin1(field))->isHidden());
        // Typed while the source is a book. The issue box stays unticked, which matters when the
        // type changes below.
        dialog.line_input(QStringLiteral("issue"))->setText(QStringLiteral("7"));
        const Json book = dialog.metadata_values();
        QVERIFY(book["volume"] == "12" && book["issue"] == "7" && book["pages"] == "10-20");

        // Chosen by code, so the test does not depend on the order or the language of the menu.
        dialog.source_type_menu()->setCurrentIndex(dialog.source_type_menu()->findData(QStringLiteral("journal")));
        QVERIFY(!dialog.detail_row()->isHidden());
        // Issue loses the typed "7" because its box is unticked, and its row is hidden. Volume and
        // pages came with values in the record and keep them.
        QCOMPARE(dialog.line_input(QStringLiteral("issue"))->text(), QString());
        QVERIFY(dialog.field_row(QStringLiteral("issue"))->isHidden());
        QCOMPARE(dialog.line_input(QStringLiteral("pages"))->text(), QStringLiteral("10-20"));
        QCOMPARE(dialog.line_input(QStringLiteral("volume"))->text(), QStringLiteral("12"));
    }

    void confirm_keeps_looked_up_columns_but_never_hints()
    {
        MetadataConfirmDialog dialog(_source, proposal());
        // Unticking must drop the "12" from the result, so volume is null in the record checked at
        // the end.
        dialog.volume_box()->setChecked(false);
        dialog._confirm_and_save();
        QCOMPARE(dialog.result(), QDialog::Accepted);
        const std::optional<SourceRecord> source = LibraryManager::get_source(_source);
        QCOMPARE(source->title, QStringLiteral("Tides of the <i>North</i> Sea"));
        // Neither column has an input among the eleven fields, so their values can come from the
        // proposal alone.
        QCOMPARE(source->publication_date.value_or(QString()), QStringLiteral("2019-04-02"));
        QCOMPARE(source->thesis_type.value_or(QString()), QStringLiteral("Master's thesis"));
        // The details are stored as JSON text. The search includes the space after the colon, so
        // it depends on how that text is written.
        QVERIFY(source->citation_details.contains(QStringLiteral("\"article_number\": \"e17\"")));
        // Hints serve the dialog's own display and must not be left in the record handed to the
        // caller.
        QVERIFY(!dialog.result_metadata()->contains("_auto_notice"));
        QVERIFY(!dialog.result_metadata()->contains("_container_likely"));
        QVERIFY((*dialog.result_metadata())["volume"].is_null());
        wait_for_updates();
    }

    void the_title_translation_follows_the_project_style()
    {
        // IEEE: nothing is asked and the stored translation stays.
        const qint64 ieee = add_project(QStringLiteral("I"), QStringLiteral("IEEE"), QStringLiteral("tr"));
        const qint64 ieee_link = link_source(ieee, _source);
        Json record = proposal();
        // The same title as the stored one, so the title does not change in either part. With
        // volume empty as well, no detail is ticked and no warning about missing ones gets in the
        // way.
        record["title"] = "Stored title";
        record["volume"] = "";
        // Puts a translation in place, so that keeping and removing it can be told apart.
        execute_and_commit(QStringLiteral("UPDATE project_sources SET title_translation = 'Eski' WHERE id = ?"), {ieee_link});
        {
            MetadataConfirmDialog dialog(_source, record, ieee, QStringLiteral("tr"), QStringLiteral("ieee"));
            // The answerer has no replies, and the empty list of texts afterwards shows that no
            // question came up.
            ModalAnswerer answers({});
            dialog._confirm_and_save();
            QCOMPARE(dialog.result(), QDialog::Accepted);
            QCOMPARE(answers.texts.size(), 0);
            QCOMPARE(text_of(scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {ieee_link})),
                     QStringLiteral("Eski"));
        }

        // APA 7 with another source language: the guard asks first; Back keeps the dialog open,
        // Skip stores the metadata and removes the stored translation.
        const qint64 apa = add_project(QStringLiteral("A"), QStringLiteral("APA7"), QStringLiteral("tr"));
        const qint64 apa_link = link_source(apa, _source);
        execute_and_commit(QStringLiteral("UPDATE project_sources SET title_translation = 'Eski' WHERE id = ?"), {apa_link});
        // Stays open for two attempts: the first is stopped by "back", the second completes with
        // "skip".
        MetadataConfirmDialog dialog(_source, record, apa, QStringLiteral("tr"), QStringLiteral("APA7"));
        // Differs from the stored publisher, so the database shows which of the two attempts was
        // saved.
        dialog.line_input(QStringLiteral("publisher"))->setText(QStringLiteral("New Press"));
        ModalAnswerer answers({key_text("back"), key_text("skip")});
        dialog._confirm_and_save();
        QVERIFY(dialog.result() != QDialog::Accepted);
        // The source is "en" and the project "tr"; the project's language appears under its own
        // name, Türkçe.
        QCOMPARE(answers.texts.value(0), QStringLiteral("The source is in English, but the project cites in Türkçe."));
        // "Tide Press" was stored by the IEEE save above, and the attempt that was turned back
        // must leave it.
        QCOMPARE(LibraryManager::get_source(_source)->publisher.value_or(QString()), QStringLiteral("Tide Press"));
        dialog._confirm_and_save();
        QCOMPARE(dialog.result(), QDialog::Accepted);
        QCOMPARE(LibraryManager::get_source(_source)->publisher.value_or(QString()), QStringLiteral("New Press"));
        // Skip leaves NULL, not an empty text, in place of the old translation.
        QCOMPARE(text_of(scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {apa_link})),
                 QStringLiteral("<null>"));
        wait_for_updates();
    }

    void a_failed_store_keeps_the_dialog_open_and_stores_nothing()
    {
        const qint64 apa = add_project(QStringLiteral("A"), QStringLiteral("APA7"), QStringLiteral("tr"));
        const qint64 link = link_source(apa, _source);
        // Makes the database refuse any update that sets a translation, while setting it to NULL
        // would still pass. The save thus fails at its translation step, and the metadata must not
        // remain stored without it.
        execute_and_commit(QStringLiteral("CREATE TRIGGER refuse_translation BEFORE UPDATE OF title_translation "
                                          "ON project_sources WHEN NEW.title_translation IS NOT NULL "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        Json record = proposal();
        // With no detail ticked, the translation guard is the first question, and the answers
        // below can start with it.
        record["volume"] = "";
        MetadataConfirmDialog dialog(_source, record, apa, QStringLiteral("tr"), QStringLiteral("APA7"));
        int unhandled = 0;
        // Counts critical messages about an unhandled exception; a true comparison adds 1. The
        // sink refers to the local counter, so it has to be removed before this function ends.
        logging::set_sink([&](LogLevel level, const QString&, const QString& message, const QString&) {
            unhandled += level == LogLevel::Critical && message.startsWith(QStringLiteral("Unhandled exception"));
        });
        // Created before the save, so that an update started during it would be counted.
        QSignalSpy started(&CitationUpdater::instance(), &CitationUpdater::update_started);
        // "continue" answers the guard, and the entry with "input:" supplies the translation that
        // the trigger then refuses.
        ModalAnswerer answers({key_text("continue"), QStringLiteral("input:Kuzey denizinin gelgitleri")});
        dialog._confirm_and_save();
        QVERIFY(dialog.result() != QDialog::Accepted);
        QVERIFY(!dialog.result_metadata());
        logging::set_sink({});
        QCOMPARE(unhandled, 1);
        // The title belongs to the same save. That it is still the old one shows that the metadata
        // was not kept when the translation failed.
        QCOMPARE(LibraryManager::get_source(_source)->title, QStringLiteral("Stored title"));
        QCOMPARE(text_of(scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {link})),
                 QStringLiteral("<null>"));
        // Citations must not be recomputed for a change that was not stored.
        QCOMPARE(started.count(), 0);
    }

    void edit_manually_cancel_returns_and_save_closes_both()
    {
        Json record = proposal();
        record["volume"] = "";
        // Cancel has to come first: both passes use the same source, and after a save the
        // publisher would no longer be empty.
        for (const bool save : {false, true}) {
            MetadataConfirmDialog dialog(_source, record);
            dialog.line_input(QStringLiteral("publisher"))->setText(QStringLiteral("Typed Press"));
            QString manual_publisher;
            // "no" is for the container question of the manual editor, since the outer dialog is
            // not shown here. The "manual" entry is handled by the function that follows.
            ModalAnswerer answers({key_text("no"), QStringLiteral("manual")}, [&](QWidget* modal, const QString&) {
                auto* manual = qobject_cast<ManualMetadataDialog*>(modal);
                // Returning false leaves the modal alone for now. The buttons must wait until the
                // editor has asked its container question.
                if (!manual || !manual->container_question_asked())
                    return false;
                manual_publisher = manual->line_input(QStringLiteral("publisher"))->text();
                (save ? manual->save_button() : manual->cancel_button())->click();
                return true;
            });
            // Returns after the manual editor has closed, so the publisher noted in the callback
            // can be checked on the next line.
            dialog._open_manual_editor();
            QCOMPARE(manual_publisher, QStringLiteral("Typed Press"));
            // Saving in the manual editor also accepts the outer dialog, while cancelling returns
            // to it with the typed text in place.
            QCOMPARE(dialog.result() == QDialog::Accepted, save);
            QCOMPARE(dialog.line_input(QStringLiteral("publisher"))->text(), QStringLiteral("Typed Press"));
            QCOMPARE(LibraryManager::get_source(_source)->publisher.value_or(QString()),
                     save ? QStringLiteral("Typed Press") : QString());
        }
        wait_for_updates();
    }

    // Pictures of the dialog after each answer to the container question; written only when
    // VELMORAN_SHOTS_DIR names a folder.
    void capture()
    {
        // Reading the folder from the environment keeps ordinary runs from writing pictures.
        const QString dir = qEnvironmentVariable("VELMORAN_SHOTS_DIR");
        if (dir.isEmpty())
            QSKIP("VELMORAN_SHOTS_DIR is not set");
        QDir().mkpath(dir);
        for (const char* answer : {"yes", "no"}) {
            Json record = proposal();
            // Shows the notice in its normal look, not as a warning.
            record["_auto_notice_is_warning"] = false;
            MetadataConfirmDialog dialog(_source, record);
            ModalAnswerer answers({key_text(answer)});
            show_dialog(dialog);
            QTest::qWait(80);
            // The screen width is part of the name, so pictures taken on screens of different
            // widths do not overwrite each other.
            QVERIFY(dialog.grab().save(QDir(dir).filePath(QStringLiteral("confirm_dialog_%1_%2.png")
                                                              .arg(QLatin1String(answer))
                                                              .arg(dialog.screen()->geometry().width()))));
        }
    }
};

QTEST_MAIN(TestMetadataConfirmDialog)
#include "test_metadata_confirm_dialog.moc"
