/*
 * Tests the metadata form of a source through its real widgets: the tests build a
 * MetadataFormDialog from a JSON proposal, drive it and check rows, labels, error marks, the
 * record from metadata_values() or the stored database rows. They share a temporary storage root,
 * a source row stored afresh before each run, and a style that counts polishes. A shown dialog
 * asks a modal question, so a test creates a QuestionAnswerer first and then calls
 * show_and_answer(). A save starts CitationUpdater in the background; tests that save set up their
 * signal spies beforehand and wait for its end, because the next test resets the database.
 */
#include "core/citation_test_db.h"
#include "core/citation_updater.h"
#include "core/i18n.h"
#include "core/library_manager.h"
#include "support/temp_storage.h"
#include "app_paths.h"
#include "ui/components/adaptive_label.h"
#include "ui/components/metadata_form.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QTimer>
#include <QWheelEvent>

#include <functional>
#include <map>

using namespace velmoran;
using namespace velmoran::test;
using json::Json;

namespace {

// The text comes from whichever language is loaded at the time of the call. Tests that switch the
// language therefore have to load it before they ask for an expected text, and load English again
// afterwards.
QString key_text(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// The folder sits beside the test binary. mkpath() creates missing parents and accepts a folder
// that is already there, so the function can be called once per picture.
QString shots_dir()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/metadata_form_gallery");
    QDir().mkpath(dir);
    return dir;
}

// Answers the container question whenever it is open: clicks the button with the given text, or
// closes the box without an answer when the text is empty. Counts the questions and keeps their
// texts.
class QuestionAnswerer : public QObject {
public:
    // An open modal box holds up the code that opened it, so the answer has to come from a timer
    // that keeps firing meanwhile. The object must exist before the dialog is shown and live until
    // the question is answered. The answer is compared with the button's visible text, so it must
    // be in the language loaded when the box opens.
    explicit QuestionAnswerer(QString answer) : _answer(std::move(answer))
    {
        _poll.setInterval(10);
        connect(&_poll, &QTimer::timeout, this, [this] {
            // On most ticks the active modal widget is the dialog itself or none at all. The cast
            // gives null for both, and the tick ends without counting anything.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            // The count goes up per tick, and it equals the number of questions only because the
            // same tick also closes the box. With an answer that matches no button the box would
            // stay open and the count would rise every 10 ms.
            ++asked;
            texts << box->text();
            titles << box->windowTitle();
            if (_answer.isEmpty()) {
                box->close();
                return;
            }
            for (QAbstractButton* button : box->buttons())
                if (button->text() == _answer) {
                    // Once the button is clicked the box is on its way out, so the loop stops here
                    // and touches neither the box nor its other buttons again.
                    button->click();
                    return;
                }
        });
        _poll.start();
    }
    int asked = 0;
    QStringList texts;
    QStringList titles;

private:
    QString _answer;
    QTimer _poll;
};

// The style under the application's sheet: counts how often each widget is polished, which is
// when the sheet's rules are matched against it again.
class PolishCountingStyle : public QProxyStyle {
public:
    // Fusion is named outright so that the measurements do not depend on the platform's default
    // style. The proxy takes ownership of the style it is given.
    PolishCountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    using QProxyStyle::polish;
    // Overriding one polish() hides the overloads for the palette and the application; the using
    // line above brings them back into view.
    void polish(QWidget* widget) override
    {
        ++counts[widget];
        QProxyStyle::polish(widget);
    }
    // The keys are plain addresses that are compared and never followed, so a destroyed widget
    // leaves a harmless entry behind. A later widget may be given the same address, though, which
    // is why a test clears the counts before it starts to measure.
    QHash<const QWidget*, int> counts;
};
// Set once in initTestCase(). The application owns the style after setStyle(), so the pointer is
// for reading the counts and must not be deleted here.
PolishCountingStyle* polish_counter = nullptr;

// The form's own widgets (inputs, labels, lists, notice) polished more than `most` times since
// the counts were cleared. The toolkit re-polishes some of its inner parts (scroll bars, a menu's
// list) on its own; those are not the form's to count.
QStringList polished_more_than(const QWidget& dialog, int most)
{
    // Widgets are picked by object name, the same names the sheet's rules can select. An input or
    // label with a name that is not in this list is left out of the count without a word, so a new
    // kind of form widget needs its name added.
    static const QStringList form_widgets{QStringLiteral("dialogLineEdit"), QStringLiteral("metadataComboBox"),
                                          QStringLiteral("fieldLabel"),     QStringLiteral("fieldErrorLabel"),
                                          QStringLiteral("authorList"),     QStringLiteral("dialogInfoText")};
    // The limit itself is still allowed: with most = 1 a widget polished twice is listed and one
    // polished once is not. A widget without an entry counts as 0. The result holds readable lines
    // with class, object name and count, so a failed check can print the culprits.
    QStringList found;
    for (const QWidget* widget : dialog.findChildren<QWidget*>())
        if (const int count = polish_counter->counts.value(widget); form_widgets.contains(widget->objectName()) && count > most)
            found << QStringLiteral("%1 %2: %3").arg(widget->metaObject()->className(), widget->objectName()).arg(count);
    return found;
}

// Shows the dialog and waits until the container question has been asked and answered.
void show_and_answer(MetadataFormDialog& dialog)
{
    // The check macros leave a function with a bare return, so this helper has to stay void. A
    // QuestionAnswerer must already be alive here; otherwise nobody closes the box and the wait
    // below cannot succeed.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Both halves are needed. The first says that the question has come up, the second that the
    // box is no longer the active modal widget; a test that went on after the first alone could
    // find the box still in front of the dialog.
    QTRY_VERIFY(dialog.container_question_asked() && !QApplication::activeModalWidget()->inherits("QMessageBox"));
    // Gives events queued by the answer a moment to run before the test looks at the form.
    QTest::qWait(20);
}

// Walks the complete form order and keeps the names whose row is not hidden, so the result has the
// form's order too. isHidden() reports whether the widget itself was hidden and not whether it is
// on screen, which lets tests use this on a dialog that was never shown.
QStringList shown_rows(const MetadataFormDialog& dialog)
{
    QStringList names;
    for (const QString& name : dialog.form_order()) {
        // This entry is a heading between the rows and not a field, so its state is read from the
        // heading widget instead of from field_row().
        const bool hidden = name == QStringLiteral("advanced_citation_details")
                                ? dialog.advanced_heading()->isHidden()
                                : dialog.field_row(name).container->isHidden();
        if (!hidden)
            names << name;
    }
    return names;
}

// The common starting record: complete enough to pass validation, with volume, issue and pages
// left out so that the detail boxes start unticked. The year is a text here, as a proposal may
// hold it. Tests change or erase single keys to set up their case.
Json journal_article()
{
    return Json{{"source_type", "journal"},
                {"title", "Tides of the North Sea"},
                {"authors", Json::array({Json{{"last", "Berg"}, {"first", "Ines"}}})},
                {"journal", "Marine Letters"},
                {"year", "2019"}};
}

// Names "Family0", "Family1", … with the given name "Given".
Json family_names(int count)
{
    // Starting from an explicit array makes a count of 0 give [] and not null.
    Json names = Json::array();
    for (int a = 0; a < count; ++a)
        names.push_back(Json{{"last", "Family" + std::to_string(a)}, {"first", "Given"}});
    return names;
}

// Comparing the JSON text keeps the type visible: the text "12" comes out with its quotes, the
// number 12 without them, and a missing value as null.
QString dumped(const Json& value)
{
    return QString::fromStdString(json::dump(value));
}

// toString() would turn both a database NULL and an empty text into an empty string. The marker
// keeps them apart in comparisons and in failure messages.
QString text_of(const QVariant& value)
{
    return value.isNull() ? QStringLiteral("<null>") : value.toString();
}

} // namespace

// Qt Test runs initTestCase() once, init() before each test function and before each row of its
// data, and cleanupTestCase() at the end. A function whose name ends in _data fills the table for
// the test of the same name, which reads its columns with QFETCH; column names and types must
// agree in both.
class TestMetadataForm : public QObject {
    Q_OBJECT

    TemporaryStorageRoot _root;
    DialogRecorder _database_errors;

    // The id of the row that init() stores. It changes hands with each run, so tests read it
    // afresh and do not keep it.
    qint64 _source = 0;

    // Waits until the citation updater started by a save has ended, so that the next test
    // starts from a quiet database.
    void wait_for_updater(QSignalSpy& finished, QSignalSpy& failed)
    {
        // Either signal ends the wait, since these tests care that the updater has stopped and not
        // how it ended. The spies must be created before the save: a signal sent earlier would not
        // be counted, and the wait would run its full 20 seconds and fail.
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() + failed.count() > 0, 20000);
    }

private Q_SLOTS:
    // The storage root is checked before anything else, so that no test goes on without its
    // temporary folder. English is loaded because many checks compare with literal English
    // messages.
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        I18n::instance().load(QStringLiteral("en"));
        // The theme wraps the style it finds in its own and sets the sheet over both.
        polish_counter = new PolishCountingStyle;
        // The counting style has to be in place before the theme is applied. Set afterwards, it
        // would replace the theme's style instead of lying beneath it, and the counts would no
        // longer reflect the sheet's work.
        QApplication::setStyle(polish_counter);
        ThemeManager::apply_theme(*qApp);
    }

    // Each run begins with a single known source. Its title "Stored title" differs from the one in
    // journal_article(), so a test can tell from the title alone whether a save reached the
    // database. The year 2001 serves the same purpose for a save without a year.
    void init()
    {
        reset_citation_database();
        _source = add_source({QStringLiteral("Stored title"), QStringLiteral("[]"), 2001, QStringLiteral("journal")});
    }

    // The workers are stopped before the database goes, because a worker still running would
    // otherwise be left with a database that has been removed beneath it.
    void cleanupTestCase()
    {
        CitationUpdater::instance().shutdown_workers();
        remove_database();
    }

    // ---- Vocabulary ------------------------------------------------------------------------

    void journal_rows_come_in_form_order()
    {
        // form_order() lists rows that are hidden as well, while shown_rows() leaves them out.
        // Comparing both pins down the order and the visibility separately: a row may vanish from
        // the second list without having moved in the first.
        MetadataFormDialog dialog(_source, journal_article());
        QCOMPARE(dialog.form_order(),
                 (QStringList{"source_type", "authors", "year", "title", "title_translation", "journal", "volume",
                              "issue", "pages", "doi", "advanced_citation_details", "corporate_author", "title_short",
                              "container_title_short", "article_number", "publication_status", "language"}));
        // Volume, issue and pages stand behind their boxes, and this source needs no title translation row.
        QCOMPARE(shown_rows(dialog),
                 (QStringList{"source_type", "authors", "year", "title", "journal", "doi", "advanced_citation_details",
                              "corporate_author", "title_short", "container_title_short", "article_number",
                              "publication_status", "language"}));
    }

    // Two scans imported together get two forms; each names the file it is for, a long name cut
    // with its whole text as the tooltip. A source whose row has no file names none.
    void the_form_names_its_file()
    {
        const QString folder = get_paths().library_dir;
        // The two names differ in length on purpose. The first is short enough to fit, the second
        // is long enough to be cut in a dialog of ordinary width.
        SourceFields first;
        first.file_path = QDir(folder).filePath(QStringLiteral("scan_0001.pdf"));
        SourceFields second;
        second.file_path = QDir(folder).filePath(QStringLiteral("harbour-ledgers-of-the-northern-ports-volume-two-appendix-tables-and-maps.pdf"));
        // One answerer serves both dialogs of the loop. This test does not wait for the question,
        // but the box may open while the loop is waiting for the window, and it must not stay in
        // the way.
        QuestionAnswerer answerer(key_text("no"));
        QStringList shown;
        for (const SourceFields& fields : {first, second}) {
            MetadataFormDialog dialog(add_source(fields), Json{{"_auto_notice", "No text could be read."}});
            auto* label = dialog.findChild<AdaptiveLabel*>(QStringLiteral("metadataFormFileLabel"));
            QVERIFY(label);
            QVERIFY(!label->isHidden());
            // full_text() is compared and not text(), because the visible text may already have
            // been shortened to the width of the label.
            QCOMPARE(label->full_text(), key_text("metadata_form_file").replace(QStringLiteral("{name}"), QFileInfo(fields.file_path).fileName()));
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            // The shortening depends on the width the layout gives the label, so the check is
            // repeated until the visible words fit.
            QTRY_VERIFY(QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->width());
            // A cut name must be readable in full in the tooltip. The word looked for occurs in
            // the long name alone, so the check would also fail if the short name were cut.
            if (label->text() != label->full_text())
                QVERIFY(label->toolTip().contains(QStringLiteral("appendix")));
            shown << label->full_text();
            dialog.reject();
        }
        QVERIFY(shown[0] != shown[1]);

        // No source was stored under this id, so there is no file to name. The form still opens,
        // with the label hidden instead of showing an empty name.
        MetadataFormDialog missing(987654, Json::object());
        QVERIFY(missing.findChild<AdaptiveLabel*>(QStringLiteral("metadataFormFileLabel"))->isHidden());
    }

    // One row per citation style, and one for a form opened without a style. That last one needs a
    // row name of its own, since an empty name would not say in the test log which case failed.
    void every_type_and_style_data()
    {
        QTest::addColumn<QString>("style");
        for (const char* style : {"APA7", "MLA9", "IEEE", "CHICAGO18AD", "CHICAGO18NB", ""})
            QTest::newRow(*style ? style : "no style") << QString::fromLatin1(style);
    }
    // Walks one dialog through all the source types instead of building a new one per type, so
    // rows left over from the previous type would be noticed as well. The style is passed in lower
    // case, which checks that its case does not matter.
    void every_type_and_style()
    {
        QFETCH(QString, style);
        MetadataFormDialog dialog(_source, Json::object(), std::nullopt, std::nullopt,
                                  style.isEmpty() ? std::nullopt : std::optional<QString>(style.toLower()));
        // Without a style the form is as strict as with APA 7 or MLA 9. IEEE and both Chicago
        // variants accept a source without a year.
        const bool style_needs_year = style.isEmpty() || style == QStringLiteral("APA7") || style == QStringLiteral("MLA9");
        for (int i = 0; i < SOURCE_TYPE_OPTIONS.size(); ++i) {
            const QString type = SOURCE_TYPE_OPTIONS[i].code;
            dialog.source_type_menu()->setCurrentIndex(i);
            QCOMPARE(dialog.current_source_type(), type);
            const QStringList shown = shown_rows(dialog);
            const auto context = qPrintable(type + QLatin1Char('/') + style);

            // A website has a full publication date in place of the year; the two rows are never
            // shown together, whatever the style.
            const bool year_shown = type != QStringLiteral("website");
            QVERIFY2(shown.contains(QStringLiteral("year")) == year_shown, context);
            QVERIFY2(shown.contains(QStringLiteral("publication_date")) == !year_shown, context);
            // The year is required when the style asks for it, the row is shown and the type is
            // not a report. With APA 7 a journal article needs one and a report does not, although
            // its row is visible; with IEEE neither needs one.
            const bool year_required = style_needs_year && year_shown && type != QStringLiteral("report");
            QVERIFY2(dialog.field_row(QStringLiteral("year")).required == year_required, context);
            // The star is the last thing in the label's rich text, so the text ends with the star
            // and the closing tag exactly when the field is required. This keeps the label in step
            // with the flag that the row carries.
            QVERIFY2(dialog.field_row(QStringLiteral("year")).label->text().endsWith(QStringLiteral("*</span>"))
                         == year_required,
                     context);

            const bool with_doi = QStringList{"journal", "conference", "report"}.contains(type);
            QVERIFY2(shown.contains(QStringLiteral("doi")) == with_doi, context);
            const bool with_corporate = !QStringList{"chapter", "thesis", "conference"}.contains(type);
            QVERIFY2(shown.contains(QStringLiteral("corporate_author")) == with_corporate, context);
            QVERIFY2(shown.contains(QStringLiteral("advanced_citation_details")), context);
            const bool authors_required = !QStringList{"website", "encyclopedia"}.contains(type);
            QVERIFY2(dialog.field_row(QStringLiteral("authors")).required == authors_required, context);
            // The block with the three boxes belongs to the types that appear in volumes and
            // issues. Elsewhere it is hidden and the boxes have no say in what is stored.
            const bool with_details = QStringList{"journal", "conference", "newspaper"}.contains(type);
            QVERIFY2(dialog.container_details_block()->isHidden() == !with_details, context);
            // Whatever the type, the form begins with the type menu and ends with the language, so
            // switching rows on and off in between must not disturb the ends.
            QCOMPARE(shown.first(), QStringLiteral("source_type"));
            QCOMPARE(shown.last(), QStringLiteral("language"));
        }
    }

    // Each row of the table drops the layer that won in the row before, so the lookup order can be
    // read from top to bottom: the key with the type, the key with the prefix, the bare field
    // name, and at last the built-in label.
    void labels_are_looked_up_in_layers_data()
    {
        QTest::addColumn<QStringList>("table"); // key=text pairs of the translation table
        QTest::addColumn<QString>("label");
        QTest::newRow("per-type key first")
            << QStringList{"metadata_thesis_publisher=Uni", "metadata_publisher=Verlag", "publisher=Publisher"} << "Uni";
        QTest::newRow("then the prefixed key") << QStringList{"metadata_publisher=Verlag", "publisher=Publisher"}
                                               << "Verlag";
        QTest::newRow("then the bare field key") << QStringList{"publisher=Publisher"} << "Publisher";
        QTest::newRow("then the type's English label") << QStringList{} << "University";
        // A translation of nothing but blanks is treated as missing, so the built-in label is used
        // and the row does not end up without a name.
        QTest::newRow("a blank text does not count") << QStringList{"metadata_thesis_publisher= "} << "University";
        // Stars are stripped from the built-in label, as "University**" giving "University" shows,
        // but a star inside a translated text belongs to that text and stays.
        QTest::newRow("a found text is taken whole") << QStringList{"publisher=Publisher *"} << "Publisher *";
    }
    void labels_are_looked_up_in_layers()
    {
        QFETCH(QStringList, table);
        QFETCH(QString, label);
        std::map<QString, QString> texts;
        // Splits at the first equals sign and keeps the rest whole, so a text may hold further
        // equals signs. The entry "metadata_publisher=Verlag" gives the key metadata_publisher and
        // the text Verlag.
        for (const QString& entry : table)
            texts[entry.section(QLatin1Char('='), 0, 0)] = entry.section(QLatin1Char('='), 1);
        const auto lookup = [&texts](const QString& key) {
            const auto it = texts.find(key);
            // A missing key comes back as itself. This is how the lookup reports that it found
            // nothing, so metadata_field_label() has to compare the answer with the key before it
            // accepts it.
            return it == texts.end() ? key : it->second;
        };
        QCOMPARE(metadata_field_label(lookup, QStringLiteral("thesis"), QStringLiteral("publisher"),
                                      QStringLiteral("University**")),
                 label);
    }

    void a_thesis_row_reads_university_in_every_language_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("university");
        QTest::addColumn<QString>("publisher");
        QTest::newRow("en") << "en" << "University" << "Publisher";
        QTest::newRow("de") << "de" << "Hochschule" << "Verlag";
    }
    // The language has to be loaded before the dialog is built, so that the row gets its words
    // from the right table from the start.
    void a_thesis_row_reads_university_in_every_language()
    {
        QFETCH(QString, language);
        QFETCH(QString, university);
        QFETCH(QString, publisher);
        I18n::instance().load(language);
        MetadataFormDialog dialog(_source, Json{{"source_type", "thesis"}});
        const MetadataFormDialog::FieldRow& row = dialog.field_row(QStringLiteral("publisher"));
        // The word and the star stand in separate spans. Looking for both in one piece proves that
        // the star follows directly and has its own colour, without tying the test to the rest of
        // the markup.
        QVERIFY2(row.label->text().contains(QStringLiteral(">%1</span><span style=\"color:#DC2626\">*").arg(university)),
                 qPrintable(row.label->text()));
        // A screen reader gets the plain word without star or markup, and the buddy ties the label
        // to the input it describes. Both are set beside the visible label, so a change to the
        // label alone could leave them behind.
        QCOMPARE(dialog.focus_target(QStringLiteral("publisher"))->accessibleName(), university);
        QCOMPARE(row.label->buddy(), dialog.line_input(QStringLiteral("publisher")));
        dialog.source_type_menu()->setCurrentIndex(1); // a book calls it what it is
        QVERIFY2(row.label->text().contains(QStringLiteral(">%1</span>").arg(publisher)), qPrintable(row.label->text()));
        // The later tests expect English texts, and the language is shared by the whole process.
        I18n::instance().load(QStringLiteral("en"));
    }

    // A field label measures its words instead of laying its rich text out as QLabel does; it
    // must come to QLabel's size for every label, starred or not, in every language.
    void field_labels_measure_what_a_rich_text_label_measures()
    {
        // The languages are chosen to cover Latin, Cyrillic and East Asian scripts, whose letters
        // differ in width and may come from different fonts.
        for (const QString& file : {"en", "de", "es", "fr", "ja", "ru", "tr", "zh"}) {
            I18n::instance().load(file);
            MetadataFormDialog dialog(_source, journal_article());
            // The dialog is never shown here, so polishing is asked for explicitly. Without it the
            // sheet's font might not be applied yet, and the sizes compared would not be those the
            // user sees.
            dialog.ensurePolished();
            for (const MetadataOption& type : SOURCE_TYPE_OPTIONS) {
                dialog.source_type_menu()->setCurrentIndex(int(metadata_json::option_index(SOURCE_TYPE_OPTIONS, type.code)));
                for (const MetadataFormDialog::FieldRow& row : dialog.field_rows()) {
                    // The reference gets the same text, parent and object name as the real label,
                    // so the same sheet rules and font apply to it. What remains is the difference
                    // in how the size is found, which is what the test is after. It is a local
                    // object and leaves its parent again at the end of the pass.
                    QLabel reference(row.label->text(), row.container);
                    reference.setObjectName(QStringLiteral("fieldLabel"));
                    reference.setTextFormat(Qt::RichText);
                    const QString where = QStringLiteral("%1, %2, %3: %4").arg(file, type.code, row.name, row.label->text());
                    QVERIFY2(row.label->sizeHint() == reference.sizeHint(), qPrintable(where));
                    // The minimum is checked besides the preferred size because a layout uses it
                    // when space is short; a wrong one would let the label be squeezed or keep the
                    // form from shrinking.
                    QVERIFY2(row.label->minimumSizeHint() == reference.minimumSizeHint(), qPrintable(where));
                }
            }
            // Words that kern, markup characters, wide script, and blanks rich text would fold.
            for (const QString& text : {QStringLiteral("AVATAR Wave*"), QStringLiteral("R&D <draft> \"x\"*"),
                                        QStringLiteral("出版年*"), QStringLiteral("Two  blanks"), QStringLiteral(" Edge *")}) {
                // Made with new and given a parent, so the row's container deletes it together
                // with the dialog.
                auto* label = new FieldLabel(dialog.field_row(QStringLiteral("title")).container);
                label->set_field_text(text);
                QLabel reference(label->text(), label->parentWidget());
                reference.setObjectName(QStringLiteral("fieldLabel"));
                reference.setTextFormat(Qt::RichText);
                QVERIFY2(label->sizeHint() == reference.sizeHint(), qPrintable(file + QStringLiteral(": ") + text));
            }
        }
        I18n::instance().load(QStringLiteral("en"));
    }

    // Matching the sheet's rules against a widget again is what makes the form slow to open; it
    // happens once per widget when the form is first shown, and again only for a widget whose
    // style flags turn.
    void the_sheet_is_matched_once_per_widget_and_again_only_where_a_flag_turns()
    {
        // With so many names, work done per author would stand out clearly in the counts, while
        // work done per widget stays the same.
        const Json names = family_names(3000);
        Json record = journal_article();
        record["authors"] = names;
        // Cleared before the dialog is built, so that polishing during construction counts too. A
        // widget polished once while being built and again when shown would then appear with 2.
        polish_counter->counts.clear();
        MetadataFormDialog dialog(_source, record);
        QuestionAnswerer answerer(key_text("no"));
        show_and_answer(dialog);
        // The focused input is polished again for its focus ring.
        QVERIFY2(polished_more_than(dialog, 1).size() <= 1, qPrintable(polished_more_than(dialog, 1).join(u'\n')));

        // A new type shows and hides rows and relabels them: no style flag turns.
        polish_counter->counts.clear();
        // Going to book and back to journal hides and shows rows in both directions. The counts
        // must stay at 0, because a polish here would mean the whole form is matched against the
        // sheet at each change of type.
        dialog.source_type_menu()->setCurrentIndex(int(metadata_json::option_index(SOURCE_TYPE_OPTIONS, QStringLiteral("book"))));
        dialog.source_type_menu()->setCurrentIndex(int(metadata_json::option_index(SOURCE_TYPE_OPTIONS, QStringLiteral("journal"))));
        QVERIFY2(polished_more_than(dialog, 0).isEmpty(), qPrintable(polished_more_than(dialog, 0).join(u'\n')));

        // A refused save marks the empty required inputs and the notice, once each; filling one
        // clears its mark.
        dialog.line_input(QStringLiteral("title"))->clear();
        // Both inputs are emptied before the counts are cleared, so a polish caused by the
        // emptying does not mix with those of the refused save.
        dialog.line_input(QStringLiteral("journal"))->clear();
        polish_counter->counts.clear();
        dialog.save_button()->click();
        QCOMPARE(polish_counter->counts.value(dialog.line_input(QStringLiteral("title"))), 1);
        QCOMPARE(polish_counter->counts.value(dialog.line_input(QStringLiteral("journal"))), 1);
        QCOMPARE(polish_counter->counts.value(dialog.notice_label()), 1);
        // The DOI is not required, so the refused save has no reason to touch its input. It stands
        // for the widgets whose flags did not turn.
        QCOMPARE(polish_counter->counts.value(dialog.line_input(QStringLiteral("doi"))), 0);
        dialog.line_input(QStringLiteral("title"))->setText(QStringLiteral("Tides"));
        QVERIFY(!dialog.line_input(QStringLiteral("title"))->property("invalid").toBool());
        // The counts were not cleared in between: one polish came from setting the mark and the
        // second from taking it away.
        QCOMPARE(polish_counter->counts.value(dialog.line_input(QStringLiteral("title"))), 2);
    }

    // ---- Source type -----------------------------------------------------------------------

    void stored_source_type_must_be_exact_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("opens_as");
        QTest::newRow("a code") << "thesis" << "thesis";
        QTest::newRow("upper case") << "BOOK" << "journal";
        QTest::newRow("blanks") << " book" << "journal";
        QTest::newRow("a label") << "Book" << "journal";
        QTest::newRow("unknown") << "poem" << "journal";
    }
    void stored_source_type_must_be_exact()
    {
        QFETCH(QString, stored);
        QFETCH(QString, opens_as);
        MetadataFormDialog dialog(_source, Json{{"source_type", json::to_utf8(stored)}});
        QCOMPARE(dialog.current_source_type(), opens_as);
        // The menu must show the label of the type in force, so that a rejected value does not
        // linger in the field while the form behaves as a journal article.
        QCOMPARE(dialog.source_type_menu()->currentText(), source_type_label(opens_as));
    }

    // Two moments are told apart. A complete label or code takes effect with its last letter,
    // whatever its case. Anything else waits for a pause: then part of a label picks a type, and a
    // text that fits nothing, or no text, falls back to the journal article.
    void typing_a_source_type_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("at_once"); // the type right after the last key
        QTest::addColumn<QString>("settled"); // the type after the pause
        QTest::addColumn<QString>("field");   // the field's text after the pause
        QTest::newRow("label in capitals") << "BOOK" << "book" << "book" << "Book";
        QTest::newRow("a code") << "conference" << "conference" << "conference" << "Conference Paper";
        QTest::newRow("part of a label") << "paper" << "website" << "conference" << "Conference Paper";
        QTest::newRow("no label contains it") << "poem" << "website" << "journal" << "Journal Article";
        QTest::newRow("empty") << "" << "website" << "journal" << "Journal Article";
    }
    void typing_a_source_type()
    {
        QFETCH(QString, typed);
        QFETCH(QString, at_once);
        QFETCH(QString, settled);
        QFETCH(QString, field);
        // The form starts as a website because none of the typed texts leads to that type. If the
        // type is still website, the typing has not taken effect yet.
        MetadataFormDialog dialog(_source, Json{{"source_type", "website"}});
        QuestionAnswerer answerer(key_text("no"));
        show_and_answer(dialog);
        QLineEdit* edit = dialog.source_type_menu()->lineEdit();
        edit->setFocus();
        edit->selectAll();
        // Selecting everything and deleting it empties the field the way a user would. keyClicks()
        // sends nothing for an empty text, so this deletion is the sole edit in that row of the
        // table.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, typed);
        QElapsedTimer since_last_key;
        since_last_key.start();
        QCOMPARE(dialog.current_source_type(), at_once);
        // The text must stay as typed for now. Replacing it with a label between two keys would
        // make the user's next letter land in the wrong text.
        QCOMPARE(edit->text(), typed);
        QTest::qWait(40);
        // The check is meaningful only while the pause is still running. The clock measures the
        // real time since the last key, which on a loaded machine can be far more than the 40 ms
        // asked for; in that case the check is skipped instead of failing by chance.
        if (since_last_key.elapsed() < 100) { // a busy machine may have let the pause pass already
            QCOMPARE(dialog.current_source_type(), at_once);
            QCOMPARE(edit->text(), typed);
        }
        QTRY_COMPARE(edit->text(), field);
        QCOMPARE(dialog.current_source_type(), settled);
        QCOMPARE(dialog.field_row(QStringLiteral("thesis_type")).container->isHidden(), true);
        // Of the types these cases settle on, only the book has a publisher row. This shows that
        // the rows followed the type and that the text in the menu did not change alone.
        QCOMPARE(shown_rows(dialog).contains(QStringLiteral("publisher")), settled == QStringLiteral("book"));
    }

    void the_wheel_scrolls_the_form_over_a_closed_menu()
    {
        MetadataFormDialog dialog(_source, journal_article());
        QuestionAnswerer answerer(key_text("no"));
        show_and_answer(dialog);
        NoWheelComboBox* menu = dialog.publication_status_menu();
        QScrollBar* bar = dialog.scroll_area()->verticalScrollBar();
        // The form has to be taller than its viewport, or the wheel would have nothing to scroll
        // and the last check could never succeed. Starting at the top leaves room to scroll down.
        QVERIFY(bar->maximum() > 0);
        QTRY_COMPARE(bar->value(), 0);
        const QPoint centre = menu->rect().center();
        // An angle of -120 is one notch of an ordinary wheel, turned towards the user. On a combo
        // box that takes the wheel it would move the choice one entry down.
        QWheelEvent wheel(centre, menu->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // Delivered as if it came from the window system (sendEvent would clear that mark), so
        // that an ignored event travels on to the widgets around.
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        qApp->notify(menu, &wheel);
        // The two results belong together: the status stays at its first entry and the form moves.
        // An unchanged menu alone would also be seen if the event were swallowed.
        QCOMPARE(menu->currentIndex(), 0);
        QVERIFY(bar->value() > 0);
    }

    // ---- Container details -----------------------------------------------------------------

    void container_boxes_follow_their_fields()
    {
        Json record = journal_article();
        // Only the volume is given, so its box must start ticked with its row shown, while the
        // issue stays unticked and hidden.
        record["volume"] = "12";
        MetadataFormDialog dialog(_source, record);
        QVERIFY(dialog.volume_box()->isChecked());
        QVERIFY(!dialog.issue_box()->isChecked());
        QVERIFY(!dialog.field_row(QStringLiteral("volume")).container->isHidden());
        QVERIFY(dialog.field_row(QStringLiteral("issue")).container->isHidden());
        QCOMPARE(dumped(dialog.metadata_values()["volume"]), QStringLiteral(R"("12")"));

        dialog.issue_box()->setChecked(true);
        QVERIFY(!dialog.field_row(QStringLiteral("issue")).container->isHidden());
        dialog.line_input(QStringLiteral("issue"))->setText(QStringLiteral("3"));
        dialog.volume_box()->setChecked(false);
        QVERIFY(dialog.field_row(QStringLiteral("volume")).container->isHidden());
        // Unticking a box empties its field as well. Ticking it again starts with a blank field
        // and does not bring back the old text.
        QCOMPARE(dialog.line_input(QStringLiteral("volume"))->text(), QString());
        // A ticked box makes its field required, and its label says so.
        const auto starred = [&dialog](const char* field) {
            return dialog.field_row(QString::fromLatin1(field)).label->text().endsWith(QStringLiteral("*</span>"));
        };
        QVERIFY(starred("issue"));
        QVERIFY(!starred("pages"));
        dialog.pages_box()->setChecked(true);
        QVERIFY2(starred("pages"), qPrintable(dialog.field_row(QStringLiteral("pages")).label->text()));
        dialog.pages_box()->setChecked(false);
        QVERIFY(!starred("pages"));
        // Text left in a cleared box's field is not stored either.
        dialog.issue_box()->setChecked(false);
        // Here the text is put in after the box was unticked, so the emptying seen above cannot
        // remove it. metadata_values() has to look at the box itself and store null.
        dialog.line_input(QStringLiteral("issue"))->setText(QStringLiteral("3"));
        const Json values = dialog.metadata_values();
        QVERIFY(values["volume"].is_null() && values["issue"].is_null() && values["pages"].is_null());
    }

    // These types have no detail boxes, so the pages row stands on its own.
    void other_types_show_pages_without_a_box_data()
    {
        QTest::addColumn<QString>("type");
        QTest::newRow("chapter") << "chapter";
        QTest::newRow("report") << "report";
    }
    void other_types_show_pages_without_a_box()
    {
        QFETCH(QString, type);
        MetadataFormDialog dialog(_source, Json{{"source_type", json::to_utf8(type)}, {"pages", " 5-9 "}});
        QVERIFY(dialog.container_details_block()->isHidden());
        QVERIFY(!dialog.pages_box()->isChecked());
        QVERIFY(!dialog.field_row(QStringLiteral("pages")).container->isHidden());
        // The pages are stored although their box is unticked, because the box counts only for
        // types that show the block. The blanks around the value are trimmed on the way: " 5-9 "
        // becomes "5-9".
        QCOMPARE(dumped(dialog.metadata_values()["pages"]), QStringLiteral(R"("5-9")"));
    }

    // The proposal may carry a guess and a confidence. Without them the type decides: a book gives
    // no estimate at all, a journal article and a chapter give 80 percent.
    void container_question_texts_data()
    {
        QTest::addColumn<QString>("proposal");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("percent");
        QTest::newRow("book without hints") << R"({"source_type": "book"})" << "container_estimate_unsure" << "";
        QTest::newRow("journal without hints") << R"({"source_type": "journal"})" << "container_estimate_likely" << "80";
        QTest::newRow("chapter without hints") << R"({"source_type": "chapter"})" << "container_estimate_likely" << "80";
        QTest::newRow("sure of a standalone book")
            << R"({"source_type": "book", "_container_likely": false, "_container_confidence": 0.9})"
            << "container_estimate_standalone" << "90";
        // 0.625 is 62.5 percent and can be held exactly as a binary fraction, so it is a true tie.
        // Rounding half to even gives 62, where rounding half up would give 63.
        QTest::newRow("half to even")
            << R"({"source_type": "book", "_container_likely": true, "_container_confidence": 0.625})"
            << "container_estimate_likely" << "62";
        // A confidence of 3 would be 300 percent. The text stops at 99, so the question never
        // claims to be certain.
        QTest::newRow("capped below certainty")
            << R"({"source_type": "book", "_container_likely": true, "_container_confidence": 3})"
            << "container_estimate_likely" << "99";
        // The confidence is a text here and is not read as a number. The question keeps the given
        // direction and falls back to 65 percent, not to the 90 that the text seems to say.
        QTest::newRow("confidence that is no number")
            << R"({"source_type": "report", "_container_likely": true, "_container_confidence": "0.9"})"
            << "container_estimate_likely" << "65";
    }
    void container_question_texts()
    {
        QFETCH(QString, proposal);
        QFETCH(QString, key);
        QFETCH(QString, percent);
        MetadataFormDialog dialog(_source, json::parse(proposal.toUtf8()));
        QString expected = I18n::instance().t(key);
        expected.replace(QStringLiteral("{percent}"), percent);
        // The text is asked for directly, so no window has to be shown and no box answered.
        QCOMPARE(dialog._container_question_text(), expected);
    }

    // The boxes column holds one digit each for volume, issue and pages. Yes always ticks the
    // pages and turns a book or chapter into a journal article; No leaves the type alone. Details
    // that already hold text stay ticked under either answer, so a book with volume 4 answered
    // with Yes gives 101.
    void container_question_answers_data()
    {
        QTest::addColumn<QString>("proposal");
        QTest::addColumn<QString>("answer"); // button key, or empty to close the box
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("boxes"); // volume, issue, pages
        QTest::addColumn<QString>("notice");
        QTest::newRow("yes for a book")
            << R"({"source_type": "book", "volume": "4"})" << "yes" << "journal" << "101"
            << "container_details_enabled_notice";
        QTest::newRow("yes for a chapter")
            << R"({"source_type": "chapter"})" << "yes" << "journal" << "001" << "container_details_enabled_notice";
        // Closing the box without a button has the same result as No, so a user who dismisses the
        // question is not left with a changed type.
        QTest::newRow("closing the box for a book")
            << R"({"source_type": "book"})" << "" << "book" << "000" << "container_details_disabled_notice";
        QTest::newRow("no keeps details that hold text")
            << R"({"source_type": "journal", "volume": "1", "issue": "2", "pages": "3-4"})" << "no" << "journal"
            << "111" << "container_details_disabled_notice";
        QTest::newRow("no clears empty details")
            << R"({"source_type": "newspaper", "pages": "A1"})" << "no" << "newspaper" << "001"
            << "container_details_disabled_notice";
    }
    void container_question_answers()
    {
        QFETCH(QString, proposal);
        QFETCH(QString, answer);
        QFETCH(QString, type);
        QFETCH(QString, boxes);
        QFETCH(QString, notice);
        MetadataFormDialog dialog(_source, json::parse(proposal.toUtf8()));
        QuestionAnswerer answerer(answer.isEmpty() ? QString() : I18n::instance().t(answer));
        show_and_answer(dialog);
        // Exactly one question may have been asked. The answerer's list of titles is compared as a
        // whole, so a second box with another title would show up there as well.
        QCOMPARE(answerer.asked, 1);
        QCOMPARE(answerer.titles, QStringList{key_text("container_details")});
        QCOMPARE(dialog.current_source_type(), type);
        QCOMPARE(dialog.source_type_menu()->currentText(), source_type_label(type));
        // Turns the three ticks into digits: volume ticked, issue not and pages ticked reads as
        // 101, which is the form used in the table.
        QCOMPARE(QStringLiteral("%1%2%3")
                     .arg(int(dialog.volume_box()->isChecked()))
                     .arg(int(dialog.issue_box()->isChecked()))
                     .arg(int(dialog.pages_box()->isChecked())),
                 boxes);
        QCOMPARE(!dialog.field_row(QStringLiteral("pages")).container->isHidden(), boxes.endsWith(QLatin1Char('1'))
                                                                                       || type == QStringLiteral("chapter"));
        QCOMPARE(dialog.notice_label()->text(), I18n::instance().t(notice));
        QCOMPARE(dialog.notice_label()->property("error").toBool(), false);

        // Shown again, the dialog does not ask again.
        dialog.hide();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The answerer looks every 10 ms, so within this time a second question would be seen and
        // counted many times over.
        QTest::qWait(100);
        QCOMPARE(answerer.asked, 1);
    }

    // The rows around the scrolled fields have a fixed height. However small the window is made
    // (down to the smallest size it allows), with the first import's long notice wrapped and the
    // buttons stacked, they keep their height and never overlap: only the scrolled fields give
    // way. Checked after answering No, which changes the notice and the rows below the boxes.
    void fixed_rows_keep_their_height_in_a_small_window_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smallest allowed") << QSize(420, 360);
        QTest::newRow("narrow and short") << QSize(520, 420);
        QTest::newRow("wide and short") << QSize(680, 360);
        QTest::newRow("default") << QSize(680, 760);
    }
    void fixed_rows_keep_their_height_in_a_small_window()
    {
        QFETCH(QSize, size);
        Json proposal = journal_article();
        proposal["pages"] = "101-118";
        // The long notice is what makes small windows hard: it wraps over more lines the narrower
        // the form is, and so takes height from the rows below it.
        proposal["_auto_notice"] = json::to_utf8(key_text("doi_not_detected_autofilled_manual_verify"));
        proposal["_auto_notice_is_warning"] = true;
        MetadataFormDialog dialog(_source, proposal);
        QuestionAnswerer answerer(key_text("no"));
        show_and_answer(dialog);
        dialog.resize(size);
        QTest::qWait(50);
        // Proves that the resize took effect. Where the requested width is below the form's
        // minimum, the minimum is the width to expect; without this check a window that ignored
        // resize() would pass at its default size.
        QCOMPARE(dialog.width(), std::max(size.width(), dialog.minimumWidth()));

        // These are the rows that must not shrink, with the scroll area among them so that
        // overlaps with it are found too. The scroll area is left out of the height check below,
        // since it is the part meant to give way.
        const QList<QWidget*> fixed{dialog.notice_label(),     dialog.autofill_doi_button(), dialog.autofill_system_button(),
                                    dialog.reset_button(),     dialog.volume_box(),          dialog.issue_box(),
                                    dialog.pages_box(),        dialog.scroll_area(),         dialog.cancel_button(),
                                    dialog.save_button()};
        // The widgets have different parents, so their own positions cannot be compared. Mapping
        // the top left corner into the dialog puts all rectangles into one coordinate system.
        const auto placed = [&dialog](QWidget* widget) { return QRect(widget->mapTo(&dialog, QPoint(0, 0)), widget->size()); };
        for (qsizetype i = 0; i < fixed.size(); ++i) {
            QWidget* widget = fixed[i];
            QVERIFY(widget->isVisible());
            // The notice's own measure is its height for its width, checked below.
            if (widget != dialog.scroll_area() && widget != dialog.notice_label())
                QVERIFY2(widget->height() >= widget->sizeHint().height(),
                         qPrintable(QStringLiteral("%1: %2 of %3 px").arg(widget->metaObject()->className())
                                        .arg(widget->height()).arg(widget->sizeHint().height())));
            // Starting at i + 1 checks each pair once and never a widget against itself; ten
            // widgets give 45 pairs.
            for (qsizetype j = i + 1; j < fixed.size(); ++j)
                QVERIFY2(!placed(widget).intersects(placed(fixed[j])), qPrintable(QStringLiteral("rows %1 and %2").arg(i).arg(j)));
        }
        // The button is at the bottom, so if it lies within the dialog the rows above have not
        // pushed the form out of the window.
        QVERIFY(dialog.rect().contains(placed(dialog.save_button())));
        // The wrapped notice shows all its lines.
        QVERIFY(dialog.notice_label()->height() >= dialog.notice_label()->heightForWidth(dialog.notice_label()->width()));
    }

    // Answering Yes ticks the pages box, and a ticked box makes its field required. The record is
    // complete otherwise, including the year that APA 7 asks for, so the empty pages are the one
    // reason for the refusal.
    void yes_with_empty_pages_refuses_the_save()
    {
        MetadataFormDialog dialog(_source, journal_article(), std::nullopt, std::nullopt, QStringLiteral("APA7"));
        QuestionAnswerer answerer(key_text("yes"));
        show_and_answer(dialog);
        QVERIFY(dialog.pages_box()->isChecked());
        dialog.save_button()->click();
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("Please complete the required field: Pages"));
        QVERIFY(dialog.field_row(QStringLiteral("pages")).input->property("invalid").toBool());
        // The focus may move a little after the click, so it is polled. Asking the dialog for its
        // own focus widget does not depend on the window being the active one.
        QTRY_COMPARE(dialog.focusWidget(), dialog.line_input(QStringLiteral("pages")));
    }

    // ---- Validation ------------------------------------------------------------------------

    void the_year_requirement_follows_the_style_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<bool>("saved");
        QTest::newRow("APA 7") << "APA7" << false;
        QTest::newRow("MLA 9") << "MLA9" << false;
        QTest::newRow("IEEE") << "IEEE" << true;
        QTest::newRow("Chicago author-date") << "CHICAGO18AD" << true;
        QTest::newRow("Chicago notes") << "chicago18nb" << true;
    }
    void the_year_requirement_follows_the_style()
    {
        QFETCH(QString, style);
        QFETCH(bool, saved);
        Json record = journal_article();
        record.erase("year");
        MetadataFormDialog dialog(_source, record, std::nullopt, std::nullopt, style);
        QuestionAnswerer answerer(key_text("no"));
        show_and_answer(dialog);
        // Created before the click, as the updater may already finish while the click is being
        // handled.
        QSignalSpy finished(&CitationUpdater::instance(), &CitationUpdater::update_finished);
        QSignalSpy failed(&CitationUpdater::instance(), &CitationUpdater::update_failed);
        dialog.save_button()->click();
        QCOMPARE(dialog.result() == QDialog::Accepted, saved);
        if (saved) {
            wait_for_updater(finished, failed);
            // The stored row began with the year 2001. NULL here shows that the save wrote the
            // missing year over it and did not leave the old value standing.
            QVERIFY(scalar(QStringLiteral("SELECT year FROM sources WHERE id = ?"), {_source}).isNull());
            return;
        }
        const QString message = QStringLiteral("Please complete the required field: Year");
        QCOMPARE(dialog.notice_label()->text(), message);
        // A refusal is reported in several places at once: the notice with its error flag, the
        // descriptions read by screen readers, the mark on the input and the message in the row.
        // They are checked one by one because each is set separately.
        QVERIFY(dialog.notice_label()->property("error").toBool());
        QCOMPARE(dialog.notice_label()->accessibleDescription(), message);
        QLineEdit* year = dialog.line_input(QStringLiteral("year"));
        QCOMPARE(year->accessibleDescription(), message);
        QVERIFY(year->property("invalid").toBool());
        // isVisibleTo() asks whether the message would be seen if the dialog is, so it does not
        // matter how far the form has been scrolled.
        QVERIFY(dialog.field_row(QStringLiteral("year")).error->isVisibleTo(&dialog));
        QTRY_COMPARE(dialog.focusWidget(), year);
        QCOMPARE(scalar(QStringLiteral("SELECT title FROM sources WHERE id = ?"), {_source}).toString(),
                 QStringLiteral("Stored title"));

        // Typing the year and saving again goes through.
        QSignalSpy started(&CitationUpdater::instance(), &CitationUpdater::update_started);
        year->setText(QStringLiteral("2018"));
        dialog.save_button()->click();
        QCOMPARE(dialog.result(), QDialog::Accepted);
        QCOMPARE(started.count(), 1);
        wait_for_updater(finished, failed);
    }

    // An article without authors passes if a corporate author or an editor stands in for them.
    // Blanks do not count as a name. The editor counts even though a journal article hides the
    // editors row, since the value came with the source and is still kept.
    void stand_ins_for_the_authors_data()
    {
        QTest::addColumn<QString>("corporate_author");
        QTest::addColumn<QString>("editor_last_name");
        QTest::addColumn<bool>("passes");
        QTest::newRow("nobody") << "" << "" << false;
        QTest::newRow("a corporate author") << "World Health Organization" << "" << true;
        QTest::newRow("a structured editor on a hidden row") << "" << "Mayr" << true;
        QTest::newRow("blanks only") << "   " << "  " << false;
    }
    void stand_ins_for_the_authors()
    {
        QFETCH(QString, corporate_author);
        QFETCH(QString, editor_last_name);
        QFETCH(bool, passes);
        Json record = journal_article();
        record["authors"] = Json::array();
        MetadataFormDialog dialog(_source, record);
        QVERIFY(dialog.field_row(QStringLiteral("editors")).container->isHidden());
        dialog.line_input(QStringLiteral("corporate_author"))->setText(corporate_author);
        // An empty list still has one blank row, so first() is valid and there is a place to type
        // a name.
        dialog.editors_list()->rows().first()->last_name_input()->setText(editor_last_name);
        QCOMPARE(dialog._validate(), passes);
        // The mark on the author list must say the same as the result of _validate(): set when
        // nobody stands in, absent when the check passes.
        QCOMPARE(dialog.authors_list()->property("invalid").toBool(), !passes);
    }

    void a_refusal_focuses_the_first_remaining_author_row()
    {
        Json record = journal_article();
        record["authors"] = Json::array({Json{{"last", "A"}}, Json{{"last", "B"}}, Json{{"last", "C"}}});
        MetadataFormDialog dialog(_source, record);
        QuestionAnswerer answerer(key_text("no"));
        show_and_answer(dialog);
        AuthorListWidget* authors = dialog.authors_list();
        // After the first click the next name moves up, so the same index is used twice: A goes,
        // then B, and C is left.
        authors->rows().at(0)->remove_button()->click();
        authors->rows().at(0)->remove_button()->click();
        QCOMPARE(authors->rows().size(), 1);
        // C has no first name, so clearing the last name leaves the list with one blank row, which
        // counts as having no author.
        authors->rows().first()->last_name_input()->clear();
        dialog.save_button()->click();
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("Please complete the required field: Authors"));
        QVERIFY(authors->property("invalid").toBool());
        QTRY_COMPARE(dialog.focusWidget(), authors->rows().first()->last_name_input());

        // Typing a name clears the list's mark.
        QTest::keyClicks(authors->rows().first()->first_name_input(), QStringLiteral("Jo"));
        QVERIFY(!authors->property("invalid").toBool());
    }

    // The remove button of the last row goes with its row: the focus stays with the names,
    // where the form keeps its place, instead of jumping down the form and scrolling it away.
    void removing_the_last_author_row_keeps_the_form_in_place()
    {
        Json record = journal_article();
        record["authors"] = Json::array({Json{{"last", "Berg"}, {"first", "Ines"}}, Json{{"last", "Okafor"}, {"first", "Chidi"}},
                                         Json{{"last", "Lund"}, {"first", "Ada"}}});
        MetadataFormDialog dialog(_source, record);
        QuestionAnswerer answerer(key_text("no"));
        show_and_answer(dialog);
        dialog.activateWindow();
        AuthorListWidget* list = dialog.authors_list();
        // Brings the list into view first, so that the scroll position taken below is one at which
        // the focused row can be seen and no further scrolling is needed.
        dialog.scroll_area()->ensureWidgetVisible(list, 0, 0);
        QTest::qWait(50);
        const int before = dialog.scroll_area()->verticalScrollBar()->value();
        QPushButton* remove = list->rows().last()->remove_button();
        // The button must really hold the focus before it is clicked. Without that, its removal
        // would not move the focus and the test would prove nothing.
        remove->setFocus();
        QTRY_VERIFY(remove->hasFocus());
        remove->click();
        // Leaves time for a delayed scroll to happen, so that a form that jumps a moment later is
        // caught too.
        QTest::qWait(100);
        QCOMPARE(list->rows().size(), 2);
        QVERIFY(list->isAncestorOf(QApplication::focusWidget()));
        QCOMPARE(QApplication::focusWidget(), list->rows().last()->last_name_input());
        QCOMPARE(dialog.scroll_area()->verticalScrollBar()->value(), before);
    }

    void the_message_names_the_highest_invalid_row()
    {
        // A chapter without book title and publisher: the book title stands higher and is named as
        // the row reads.
        MetadataFormDialog dialog(_source, Json{{"source_type", "chapter"}, {"title", "T"}, {"year", "2000"},
                                                {"authors", Json::array({Json{{"last", "A"}}})}});
        QVERIFY(!dialog._validate());
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("Please complete the required field: Book Title"));
        // The lower row is marked as well, although the notice names just the higher one. The user
        // sees all the gaps at once and does not meet them one save at a time.
        QVERIFY(dialog.field_row(QStringLiteral("publisher")).input->property("invalid").toBool());
        // Filling a field takes its message away at once, not at the next save.
        auto* publisher = qobject_cast<QLineEdit*>(dialog.field_row(QStringLiteral("publisher")).input);
        QVERIFY(publisher && !dialog.field_row(QStringLiteral("publisher")).error->isHidden());
        QTest::keyClicks(publisher, QStringLiteral("Verlag"));
        QVERIFY(dialog.field_row(QStringLiteral("publisher")).error->isHidden());
        QVERIFY(!publisher->property("invalid").toBool());
        // Filling the publisher clears its own row and no other; the book title still carries its
        // message.
        QVERIFY(!dialog.field_row(QStringLiteral("journal")).error->isHidden());
        // The notice above the form names a field until the last one is filled.
        QVERIFY(dialog.notice_label()->property("error").toBool());
        auto* book_title = qobject_cast<QLineEdit*>(dialog.field_row(QStringLiteral("journal")).input);
        QVERIFY(book_title);
        QTest::keyClicks(book_title, QStringLiteral("Harbours"));
        // With the last gap filled the notice drops its error state and the old message, so it
        // does not ask for a field that is already complete.
        QVERIFY(!dialog.notice_label()->property("error").toBool());
        QVERIFY(!dialog.notice_label()->text().contains(QStringLiteral("Book Title")));
        // A refresh clears every mark.
        dialog.source_type_menu()->setCurrentIndex(0);
        for (const MetadataFormDialog::FieldRow& row : dialog.field_rows()) {
            QVERIFY2(!row.input->property("invalid").toBool(), qPrintable(row.name));
            QVERIFY(row.error->isHidden());
        }
    }

    // The list keeps its names apart from the widgets. A fixed set of rows acts as a window onto
    // them, and first_shown() is the index of the name in the top row.
    void thousands_of_authors_share_a_window_of_rows()
    {
        const Json names = family_names(3000);
        Json record = journal_article();
        record["authors"] = names;
        MetadataFormDialog dialog(_source, record);
        AuthorListWidget* authors = dialog.authors_list();
        // No widget per name, yet every name is kept and saved.
        QVERIFY(authors->findChildren<AuthorRowWidget*>().size() <= AuthorListWidget::VISIBLE_ROWS);
        // With more names than rows the window is full and the scroll bar is there to move it;
        // both are expected from the start, before anything has been scrolled.
        QCOMPARE(authors->rows().size(), AuthorListWidget::VISIBLE_ROWS);
        QVERIFY(!authors->scroll_bar()->isHidden());
        QCOMPARE(authors->authors().size(), 3000);
        QVERIFY(dialog.metadata_values()["authors"] == names);
        // Nothing else in the form grows with the names either: it holds as many widgets as a form
        // whose names just fill the window.
        Json filled = journal_article();
        // The comparison form has exactly as many names as rows, so its window is full as well.
        // Equal widget counts then mean that the other names added no widget anywhere.
        filled["authors"] = family_names(AuthorListWidget::VISIBLE_ROWS);
        const MetadataFormDialog filled_dialog(_source, filled);
        QCOMPARE(dialog.findChildren<QWidget*>().size(), filled_dialog.findChildren<QWidget*>().size());

        // Scrolled to the end, the rows show and edit the last names.
        authors->scroll_bar()->setValue(authors->scroll_bar()->maximum());
        // At the end of the scroll range the window shows the last names, so the top row stands at
        // the number of names minus the number of rows.
        QCOMPARE(authors->first_shown(), 3000 - AuthorListWidget::VISIBLE_ROWS);
        AuthorRowWidget* last = authors->rows().last();
        QCOMPARE(last->last_name_input()->text(), QStringLiteral("Family2999"));
        // The last name cannot move further down. The button has to go by the position in the
        // whole list and not by the position in the window.
        QVERIFY(!last->down_button()->isEnabled());
        last->last_name_input()->setText(QStringLiteral("Renamed"));
        // The edit is looked up in the list of names at index 2999, which shows that typing into a
        // row reaches the name it stands for and not the one with the row's own number.
        QCOMPARE(authors->authors().at(2999).last, QStringLiteral("Renamed"));

        // Moving, removing and adding act on the names the rows show.
        last->up_button()->click();
        QCOMPARE(authors->authors().at(2998).last, QStringLiteral("Renamed"));
        QCOMPARE(authors->authors().at(2999).last, QStringLiteral("Family2998"));
        authors->rows().first()->remove_button()->click();
        QCOMPARE(authors->authors().size(), 2999);
        // The name in the top row was the one to go. The literal Family2992 fits a window of eight
        // rows, 3000 - 8 = 2992, and has to change together with VISIBLE_ROWS.
        QVERIFY(!authors->authors().contains(PersonName{QStringLiteral("Family2992"), QStringLiteral("Given")}));
        // The new name is appended at the end, and the returned row already shows it, so the
        // caller can use that row directly even when the list is longer than the window.
        AuthorRowWidget* added = authors->add_row(QStringLiteral("Newcomer"), QStringLiteral("Ada"));
        QCOMPARE(added->last_name_input()->text(), QStringLiteral("Newcomer"));
        QCOMPARE(authors->authors().last(), (PersonName{QStringLiteral("Newcomer"), QStringLiteral("Ada")}));
        // The first name was never in the window while the list was being changed, so it must be
        // untouched.
        QCOMPARE(authors->authors().first().last, QStringLiteral("Family0"));

        // A short list has a row per name and no scroll bar.
        authors->set_authors({{QStringLiteral("Berg"), QStringLiteral("Ines")}});
        QCOMPARE(authors->rows().size(), 1);
        QVERIFY(authors->scroll_bar()->isHidden());
    }

    // ---- The record and the save ------------------------------------------------------------

    void the_record_keeps_typed_years_and_its_key_order_data()
    {
        QTest::addColumn<QString>("year");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("stored");
        QTest::newRow("a modern year") << "2019" << "" << "2019";
        QTest::newRow("a year before 1900") << "1850" << "" << "1850";
        QTest::newRow("a year after 2099") << "2150" << "" << "2150";
        QTest::newRow("the date's year") << "" << "1787-09" << "1787";
        QTest::newRow("a typed year wins over the date") << "1850" << "1901-01-01" << "1850";
        QTest::newRow("a short year, modern date") << "185" << "2003" << "2003";
        QTest::newRow("a leading zero") << "0850" << "" << "<null>";
        QTest::newRow("nothing") << "" << "" << "<null>";
    }
    void the_record_keeps_typed_years_and_its_key_order()
    {
        QFETCH(QString, year);
        QFETCH(QString, date);
        QFETCH(QString, stored);
        MetadataFormDialog dialog(_source, journal_article());
        dialog.line_input(QStringLiteral("year"))->setText(year);
        // A journal article hides this row, yet its value still counts when the year is worked
        // out.
        dialog.line_input(QStringLiteral("publication_date"))->setText(date);
        const Json record = dialog.metadata_values();
        // Reading the value as int also checks its type: the year goes into the record as a
        // number, although the input and the proposal hold text.
        QCOMPARE(record["year"].is_null() ? QStringLiteral("<null>") : QString::number(record["year"].get<int>()), stored);

        QStringList keys;
        for (auto it = record.begin(); it != record.end(); ++it)
            keys << QString::fromStdString(it.key());
        // The order of the keys is part of what is checked, so comparing the records as values
        // would not do. Hidden fields keep their key too, with or without a value, so the record
        // has the same shape for each case in the table.
        QCOMPARE(keys, (QStringList{"source_type", "authors", "year", "publication_date", "title", "journal", "volume",
                                    "issue", "pages", "doi", "publisher", "publisher_location", "edition", "editor",
                                    "thesis_type", "url", "accessed_date", "citation_details", "language"}));
        QStringList detail_keys;
        for (auto it = record["citation_details"].begin(); it != record["citation_details"].end(); ++it)
            detail_keys << QString::fromStdString(it.key());
        // The nested details have a fixed order of their own, taken from the shared list of keys,
        // so a key added there is expected here without a change to the test.
        QCOMPARE(detail_keys, CITATION_DETAILS_KEYS);
    }

    // A year in the proposal is shown just as it is, even the text "c. 1850" beside a date from
    // 2001. Without one, the year is picked out of the date, wherever it stands in it; a date such
    // as "n.d." leaves the input empty.
    void the_year_input_starts_with_the_year_a_save_keeps_data()
    {
        QTest::addColumn<QString>("proposal");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a number") << R"({"year": 2019})" << "2019";
        QTest::newRow("a text taken as it is") << R"({"year": "c. 1850", "publication_date": "2001"})" << "c. 1850";
        QTest::newRow("an old date") << R"({"publication_date": "1787-09-17"})" << "1787";
        QTest::newRow("a year inside the date") << R"({"publication_date": "Spring 2004"})" << "2004";
        QTest::newRow("nothing") << R"({"publication_date": "n.d."})" << "";
    }
    void the_year_input_starts_with_the_year_a_save_keeps()
    {
        QFETCH(QString, proposal);
        QFETCH(QString, shown);
        MetadataFormDialog dialog(_source, json::parse(proposal.toUtf8()));
        QCOMPARE(dialog.line_input(QStringLiteral("year"))->text(), shown);
    }

    void values_survive_a_type_switch_and_hints_never_reach_the_record()
    {
        // The citation details come as a JSON text inside the JSON, the way a stored column holds
        // them, and the form has to parse them. The status "gone" is not a known choice and the
        // conference kind is missing, so both should end up at their defaults.
        Json proposal{{"source_type", "thesis"},
                      {"thesis_type", "PhD Dissertation"},
                      {"publisher", "  Uni Wien "},
                      {"language", "de"},
                      {"_auto_notice", "  Found in the PDF  "},
                      {"_auto_notice_is_warning", true},
                      {"_container_likely", true},
                      {"citation_details", R"({"department": "Physik", "publication_status": "gone",
                                              "editors": [{"last": "Roe", "first": "R."}]})"}};
        MetadataFormDialog dialog(_source, proposal);
        // The hint is trimmed and shown above the form, and the warning flag puts the notice into
        // its error look. Neither may travel on into the record, which is checked below.
        QCOMPARE(dialog.notice_label()->text(), QStringLiteral("Found in the PDF"));
        QVERIFY(dialog.notice_label()->property("error").toBool());
        Json record = dialog.metadata_values();
        QCOMPARE(dumped(record["thesis_type"]), QStringLiteral(R"("PhD Dissertation")"));
        QCOMPARE(dumped(record["language"]), QStringLiteral(R"("de")"));
        QCOMPARE(dumped(record["citation_details"]["department"]), QStringLiteral(R"("Physik")"));
        // An unknown choice is replaced by the default instead of being passed on, so the record
        // holds only values that the menu offers.
        QCOMPARE(dumped(record["citation_details"]["publication_status"]), QStringLiteral(R"("published")"));
        QCOMPARE(dumped(record["citation_details"]["conference_kind"]), QStringLiteral(R"("proceedings")"));
        QCOMPARE(json::dump(record["citation_details"]["editors"]), std::string(R"([{"last": "Roe", "first": "R."}])"));
        QVERIFY(record["citation_details"]["title_short"].is_null());
        for (const char* hint : {"_auto_notice", "_auto_notice_is_warning", "_container_likely"})
            QVERIFY(!record.contains(hint));

        dialog.source_type_menu()->setCurrentIndex(1); // book: no thesis type row, no department row
        record = dialog.metadata_values();
        // A top-level field that does not belong to the new type is dropped from the record, but
        // the citation details keep theirs: the department survives for a book that has no row for
        // it. Switching the type by mistake therefore does not lose it.
        QVERIFY(record["thesis_type"].is_null());
        QCOMPARE(dumped(record["publisher"]), QStringLiteral(R"("Uni Wien")"));
        QCOMPARE(dumped(record["citation_details"]["department"]), QStringLiteral(R"("Physik")"));
    }

    void a_save_stores_the_record_and_the_translation_together()
    {
        // The translation belongs to the link between project and source, so the test needs both a
        // project in Turkish and a link before the form can have a translation to load.
        const qint64 project = add_project(QStringLiteral("P"), QStringLiteral("APA7"), QStringLiteral("tr"));
        const qint64 link = link_source(project, _source);
        // The blanks around the stored text are deliberate. The form shows it trimmed, so the raw
        // text in the database tells whether that column has been written again.
        execute_and_commit(QStringLiteral("UPDATE project_sources SET title_translation = ' Eski ', "
                                          "title_translation_language = 'tr' WHERE id = ?"),
                           {link});
        Json record = journal_article();
        // A year before 1900 and a name with accents go all the way to the database, where a range
        // check or an escaped text would show.
        record["year"] = 1850;
        record["citation_details"] = Json{{"corporate_author", "Société Française"}};
        MetadataFormDialog dialog(_source, record, project, QStringLiteral("tr"), QStringLiteral("apa7"),
                                  QStringLiteral("edit"));
        QCOMPARE(dialog.windowTitle(), key_text("edit_source_metadata"));
        QCOMPARE(dialog.title_translation_input()->text(), QStringLiteral("Eski"));
        // An English source in a Turkish APA 7 project shows the row.
        QVERIFY(!dialog.field_row(QStringLiteral("title_translation")).container->isHidden());
        QuestionAnswerer answerer(key_text("no"));
        show_and_answer(dialog);

        // Makes the database refuse the translation alone, while the source record itself could be
        // written. Setting the column to NULL is still let through, so the save fails at the new
        // text and not at an earlier step that merely clears the old one.
        execute_and_commit(QStringLiteral("CREATE TRIGGER refuse_translation BEFORE UPDATE OF title_translation "
                                          "ON project_sources WHEN NEW.title_translation IS NOT NULL "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        QSignalSpy started(&CitationUpdater::instance(), &CitationUpdater::update_started);
        QSignalSpy finished(&CitationUpdater::instance(), &CitationUpdater::update_finished);
        QSignalSpy failed(&CitationUpdater::instance(), &CitationUpdater::update_failed);
        dialog.title_translation_input()->setText(QStringLiteral(" Kuzey Denizi "));
        dialog.save_button()->click();
        // The form stays open after a failed save, so what was typed is not lost and the user can
        // try again.
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.result() != QDialog::Accepted);
        QCOMPARE(dialog.notice_label()->text(), key_text("source_info_save_failed"));
        QVERIFY(dialog.notice_label()->property("error").toBool());
        // The source has to be unchanged as well. If the two writes were not in one transaction,
        // the new title would already stand here although the translation was refused.
        QCOMPARE(scalar(QStringLiteral("SELECT title FROM sources WHERE id = ?"), {_source}).toString(),
                 QStringLiteral("Stored title"));
        QCOMPARE(scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {link}).toString(),
                 QStringLiteral(" Eski "));
        // The updater must not start for a save that was rolled back, as there is nothing new to
        // bring into the citations.
        QCOMPARE(started.count(), 0);
        _database_errors.clear();

        // With the trigger gone, the same open dialog is saved again without typing anything anew.
        // This proves that the failed attempt left both the form and the connection usable.
        execute_and_commit(QStringLiteral("DROP TRIGGER refuse_translation"));
        dialog.save_button()->click();
        QCOMPARE(dialog.result(), QDialog::Accepted);
        QCOMPARE(started.count(), 1);
        QCOMPARE(started.first().first().toString(), key_text("updating_citations"));
        const std::optional<SourceRecord> source = LibraryManager::get_source(_source);
        QCOMPARE(source->title, QStringLiteral("Tides of the North Sea"));
        QCOMPARE(source->year.value_or(0), qint64(1850));
        // The authors are stored as JSON text with a space after each colon and comma, so the
        // comparison is sensitive to the way the text is written and not just to its content.
        QCOMPARE(source->authors, QStringLiteral(R"([{"last": "Berg", "first": "Ines"}])"));
        // The details start with the keys in their fixed order, absent ones are written as null,
        // and the accents are stored as letters and not as escapes.
        QVERIFY(source->citation_details.startsWith(QStringLiteral(R"({"corporate_author": "Société Française", "title_short": null)")));
        // The proposal named no language, so this value is the form's default.
        QCOMPARE(source->language, QStringLiteral("en"));
        // Typed with blanks around it and stored without them.
        QCOMPARE(text_of(scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {link})),
                 QStringLiteral("Kuzey Denizi"));
        QCOMPARE(text_of(scalar(QStringLiteral("SELECT title_translation_language FROM project_sources WHERE id = ?"),
                                {link})),
                 QStringLiteral("tr"));
        wait_for_updater(finished, failed);
    }

    // The blanks in the stored text reveal who wrote it last. A style that uses translations
    // writes the trimmed text back, giving "Eski"; with MLA 9 the column is left alone and " Eski
    // " keeps its blanks.
    void the_translation_is_written_only_for_its_styles_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("stored");
        QTest::newRow("APA 7 keeps the stored translation") << "APA7" << "Eski";
        QTest::newRow("IEEE too") << "IEEE" << "Eski";
        QTest::newRow("MLA 9 writes none") << "MLA9" << " Eski ";
    }
    void the_translation_is_written_only_for_its_styles()
    {
        QFETCH(QString, style);
        QFETCH(QString, stored);
        const qint64 project = add_project(QStringLiteral("P"), style, QStringLiteral("tr"));
        const qint64 link = link_source(project, _source);
        // The title stays as stored, so the library does not clear the translation.
        execute_and_commit(QStringLiteral("UPDATE project_sources SET title_translation = ' Eski ', "
                                          "title_translation_language = 'tr' WHERE id = ?"),
                           {link});
        Json record = journal_article();
        record["title"] = "Stored title";
        MetadataFormDialog dialog(_source, record, project, QStringLiteral("tr"), style);
        QSignalSpy finished(&CitationUpdater::instance(), &CitationUpdater::update_finished);
        QSignalSpy failed(&CitationUpdater::instance(), &CitationUpdater::update_failed);
        // Validation and saving are called directly, in the order the form needs them. The dialog
        // is never shown, so no question comes up and no answerer is needed.
        QVERIFY(dialog._validate());
        dialog._save();
        QCOMPARE(dialog.result(), QDialog::Accepted);
        QCOMPARE(text_of(scalar(QStringLiteral("SELECT title_translation FROM project_sources WHERE id = ?"), {link})),
                 stored);
        wait_for_updater(finished, failed);
    }

    // ---- Pictures ---------------------------------------------------------------------------

    void capture()
    {
        const auto save = [](MetadataFormDialog& dialog, const QString& name) {
            // Leaves time for pending layout and style changes, so the picture shows the form at
            // rest.
            QTest::qWait(80);
            QVERIFY(dialog.grab().save(QDir(shots_dir()).filePath(name)));
        };
        {
            Json record = journal_article();
            // All three details are filled in, so their boxes stay ticked after No and the picture
            // shows the rows that the next one lacks.
            record["volume"] = "41";
            record["issue"] = "2";
            record["pages"] = "113-129";
            record["doi"] = "10.1234/ml.2019.041";
            MetadataFormDialog dialog(_source, record);
            QuestionAnswerer answerer(key_text("no"));
            show_and_answer(dialog);
            save(dialog, QStringLiteral("metadata_form_journal.png"));
        }
        {
            // No details given and "No" answered: the detail boxes stay, unchecked.
            MetadataFormDialog dialog(_source, journal_article());
            QuestionAnswerer answerer(key_text("no"));
            show_and_answer(dialog);
            save(dialog, QStringLiteral("metadata_form_journal_answered_no.png"));
        }
        {
            MetadataFormDialog dialog(_source, Json{{"source_type", "thesis"},
                                                    {"title", "Sediment Transport in Tidal Inlets"},
                                                    {"authors", Json::array({Json{{"last", "Okafor"}, {"first", "Chidi"}}})},
                                                    {"year", 1998},
                                                    {"publisher", "University of Bremen"},
                                                    {"thesis_type", "PhD Dissertation"}});
            QuestionAnswerer answerer(key_text("no"));
            show_and_answer(dialog);
            save(dialog, QStringLiteral("metadata_form_thesis.png"));
        }
        {
            Json record = journal_article();
            record.erase("year");
            MetadataFormDialog dialog(_source, record, std::nullopt, std::nullopt, QStringLiteral("APA7"));
            QuestionAnswerer answerer(key_text("no"));
            show_and_answer(dialog);
            dialog.save_button()->click();
            // Waits until the focus has reached the year, so that the picture includes the focus
            // ring and the form scrolled to the field.
            QTRY_COMPARE(dialog.focusWidget(), dialog.line_input(QStringLiteral("year")));
            save(dialog, QStringLiteral("metadata_form_validation_error.png"));
            // The same dialog is used for both pictures, the second taken right after the gap is
            // filled, to show that the error look goes without another save.
            QTest::keyClicks(dialog.line_input(QStringLiteral("year")), QStringLiteral("2019"));
            save(dialog, QStringLiteral("metadata_form_required_filled.png"));
        }
        {
            Json record = journal_article();
            record["authors"] = Json::array({Json{{"last", "Berg"}, {"first", "Ines"}},
                                             Json{{"last", "Okafor"}, {"first", "Chidi"}}});
            MetadataFormDialog dialog(_source, record);
            QuestionAnswerer answerer(key_text("no"));
            show_and_answer(dialog);
            dialog.activateWindow();
            QPushButton* remove = dialog.authors_list()->rows().last()->remove_button();
            // The button is given the focus first, as it would have it after a real click; the
            // picture then shows where the focus goes when the row is removed.
            remove->setFocus();
            remove->click();
            save(dialog, QStringLiteral("metadata_form_last_author_removed.png"));
        }
        {
            // The list is shown as a window of its own, without the form, at a small fixed size.
            // No dialog is involved, so no question has to be answered.
            AuthorListWidget list({{QStringLiteral("Berg"), QStringLiteral("Ines")},
                                   {QStringLiteral("Okafor"), QStringLiteral("Chidi")}});
            list.resize(420, 200);
            list.show();
            QVERIFY(QTest::qWaitForWindowExposed(&list));
            QTest::qWait(50);
            QVERIFY(list.grab().save(QDir(shots_dir()).filePath(QStringLiteral("author_list_compact.png"))));
        }
    }
};

// Supplies main() with an application object and runs the slots of the class. The class is defined
// in this source file, so the code that moc generates for it has to be included below, after the
// definition.
QTEST_MAIN(TestMetadataForm)
#include "test_metadata_form.moc"
