// The road a new user walks, in the real application on a real X server: the start sequence on a
// fresh storage root, onboarding skipped, a project created, a PDF dropped on the workspace and
// its looked-up record confirmed, the source opened, a passage dragged over and copied, the
// citation on the clipboard and in the database, the bibliography generated, and the update
// check and a support prompt on the way. Every step is done with mouse and keys on the real
// widgets, and every step leaves a PNG.
#include "xvfb/xvfb_app.h"
#include "xvfb/xvfb_passage.h"

#include "config/config_manager.h"
#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/clipboard_assistant.h"
#include "ui/components/bibliography_panel.h"
#include "ui/components/metadata_confirm_dialog.h"
#include "ui/components/page_number_dialog.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/project_dialogs.h"
#include "ui/components/source_card.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/components/toast_notification.h"
#include "ui/pages/onboarding_page.h"
#include "ui/pages/project_view.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/welcome_page.h"
#include "ui/support_prompts.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QUrl>
#include <QWindow>

#include <atomic>
#include <functional>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Upper bound for steps that wait on loading, lookups or rendering. The QTRY macros return as soon
// as their condition holds, so only a failing run spends the whole minute.
constexpr int LONG_WAIT_MS = 60000;

// The DOI and the title are written out again in crossref_answer(), because a raw string cannot
// take them from here. Change them in both places, or the record checks in
// a_dropped_pdf_is_looked_up_and_confirmed() fail.
const QString DOI = QStringLiteral("10.5555/road.2021.07");
const QString TITLE = QStringLiteral("Trust between distant partners");
const QString PROJECT_NAME = QStringLiteral("Maritime letters");
// On the second page, whose printed number (and page label) is 102.
const QString PASSAGE = QStringLiteral("Merchants trusted partners whom they had never met in person.");

// Borrowed from main(), which sets it before the slots run; used to read back which requests the
// server received.
xvfb::LoopbackServices* services = nullptr;
// Whether the manifest offers a newer release than the running one.
std::atomic<bool> newer_release{false};

// The later expectations follow from these fields: "Ada" and "Quill" with the year 2021 become
// "Quill, A. (2021)." in the bibliography and "(Quill, 2021, p. 102)" in the copied citation. The
// page range matches the numbers printed by make_article().
QByteArray crossref_answer()
{
    return QByteArrayLiteral(R"({"status": "ok", "message-type": "work", "message": {
        "DOI": "10.5555/road.2021.07",
        "type": "journal-article",
        "title": ["Trust between distant partners"],
        "author": [{"given": "Ada", "family": "Quill", "sequence": "first"}],
        "published": {"date-parts": [[2021, 7, 1]]},
        "published-print": {"date-parts": [[2021, 7, 1]]},
        "container-title": ["Journal of Maritime Letters"],
        "volume": "12",
        "issue": "3",
        "page": "101-103",
        "publisher": "Harbour Press",
        "language": "en"}})");
}

// A line of Helvetica text at (x, y) points from the page's top-left corner.
struct Line {
    double x;
    // Measured downwards from the top edge; write_labelled_article() turns it into PDF's upward
    // axis.
    double y;
    double size;
    QString text;
};

// Makes a PDF literal string, in which an unescaped parenthesis could end the text early. "12(3)"
// becomes "(12\(3\))".
QString pdf_text(const QString& text)
{
    QString escaped = text;
    // The backslash goes first; done later, it would double the backslashes just put before the
    // parentheses.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('('), QLatin1String("\\("));
    escaped.replace(QLatin1Char(')'), QLatin1String("\\)"));
    return QLatin1Char('(') + escaped + QLatin1Char(')');
}

// A PDF of the given A4 pages whose labels count from 101, as journal articles number their
// pages; `mutool clean` writes the cross-reference table. Returns its path or empty.
QString write_labelled_article(const QString& dir, const QList<QList<Line>>& pages)
{
    // Object numbers are fixed by position: 1 is the catalogue, 2 the page tree, 3 the font, and
    // page i takes 10 + 2i with its content stream at 11 + 2i. Three pages therefore use 10 to 15,
    // and the references in /Kids and /Contents rely on the same sums.
    const int count = int(pages.size());
    QString raw = QStringLiteral("%PDF-1.7\n");
    // The label range starts at page index 0 with the decimal number 101, so index 1, the page
    // with the passage, is labelled 102.
    raw += QStringLiteral("1 0 obj\n<< /Type /Catalog /Pages 2 0 R /PageLabels << /Nums [ 0 << /S /D /St 101 >> ] >> >>\n"
                          "endobj\n");
    raw += QStringLiteral("2 0 obj\n<< /Type /Pages /Count %1 /Kids [").arg(count);
    for (int i = 0; i < count; ++i)
        raw += QStringLiteral(" %1 0 R").arg(10 + 2 * i);
    raw += QStringLiteral(" ] >>\nendobj\n");
    raw += QStringLiteral("3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>\n"
                          "endobj\n");
    for (int i = 0; i < count; ++i) {
        QString content;
        // Each line is its own BT/ET text object, which resets the text position, so Td places it
        // from the page's origin and not relative to the line before. With a page height of 842, a
        // line at y = 90 lands at 752. The text is filled in last, so a percent sign in it could
        // not be taken for a placeholder.
        for (const Line& line : pages[i])
            content += QStringLiteral("BT /F1 %1 Tf %2 %3 Td %4 Tj ET\n")
                           .arg(line.size)
                           .arg(line.x)
                           .arg(842.0 - line.y)
                           .arg(pdf_text(line.text));
        raw += QStringLiteral("%1 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 595 842 ] "
                              "/Resources << /Font << /F1 3 0 R >> >> /Contents %2 0 R >>\nendobj\n")
                   .arg(10 + 2 * i)
                   .arg(11 + 2 * i);
        // The length is counted in Latin-1 bytes because the file is written in Latin-1 too; a
        // count in another encoding could disagree with the stream. The content ends in a line
        // break, which puts "endstream" on a line of its own.
        raw += QStringLiteral("%1 0 obj\n<< /Length %2 >>\nstream\n%3endstream\nendobj\n")
                   .arg(11 + 2 * i)
                   .arg(content.toLatin1().size())
                   .arg(content);
    }
    raw += QStringLiteral("trailer\n<< /Root 1 0 R /Size %1 >>\n%%EOF\n").arg(11 + 2 * count);
    const QString raw_path = QDir(dir).filePath(QStringLiteral("article.raw"));
    QFile file(raw_path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(raw.toLatin1());
    // Closing flushes the buffer, so that mutool, a separate process, reads the complete file.
    file.close();
    const QString path = QDir(dir).filePath(QStringLiteral("Quill 2021 trust.pdf"));
    QProcess process;
    // The arguments go as a list, so the spaces in the file name need no quoting.
    process.start(QStringLiteral("mutool"), {QStringLiteral("clean"), raw_path, path});
    // A mutool that is not installed also ends up here, since waitForFinished() returns false when
    // the process never started. The empty path then stops the run's preparation in
    // initTestCase().
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return path;
}

QList<Line> body(double top, const QStringList& lines)
{
    QList<Line> out;
    for (qsizetype i = 0; i < lines.size(); ++i)
        out.append({72.0, top + 16.0 * double(i), 11.0, lines[i]});
    return out;
}

// Builds three pages whose printed numbers, 101 to 103, agree with the page labels, so that both
// ways of telling a page's number give the same answer. The first page also carries the DOI, which
// is what the lookup starts from.
QString make_article(const QString& dir)
{
    QList<Line> first{{72, 90, 9, QStringLiteral("Journal of Maritime Letters, 12(3)")},
                      {72, 140, 18, TITLE},
                      {72, 170, 12, QStringLiteral("Ada Quill")},
                      {72, 190, 10, QStringLiteral("https://doi.org/") + DOI}};
    first += body(240, {QStringLiteral("The archive holds letters written by merchants and their families"),
                        QStringLiteral("over several generations, with accounts of voyages and prices"),
                        QStringLiteral("of grain, cloth and timber in the ports along the northern coast."),
                        QStringLiteral("Many letters were copied into ledgers before being sent abroad,"),
                        QStringLiteral("so that the firm kept a record of every promise it had made.")});
    // The number stands in the bottom margin, 42 points above the lower edge (842 - 800).
    first.append({290, 800, 10, QStringLiteral("101")});

    QList<Line> second{{72, 90, 9, QStringLiteral("Journal of Maritime Letters, 12(3)")}};
    // PASSAGE takes a line to itself and is a complete sentence, so it can be selected from its
    // first word to its full stop without touching its neighbours.
    second += body(140, {QStringLiteral("The present study reads these ledgers against the surviving letters"),
                         QStringLiteral("and asks how trust was built between partners who lived far apart."),
                         PASSAGE,
                         QStringLiteral("They relied on the reports of captains and on the ledgers alone,"),
                         QStringLiteral("which recorded every shipment together with its price and date.")});
    second.append({290, 800, 10, QStringLiteral("102")});

    QList<Line> third{{72, 90, 9, QStringLiteral("Journal of Maritime Letters, 12(3)")}};
    third += body(140, {QStringLiteral("Scholars have long used this material for the history of prices,"),
                        QStringLiteral("but rarely for the history of the relations it documents."),
                        QStringLiteral("This article closes with a list of the ledgers that survive.")});
    third.append({290, 800, 10, QStringLiteral("103")});
    return write_labelled_article(dir, {first, second, third});
}

// A picture that could not be written gives only a warning: the captures document the road, and a
// missing one does not fail the step.
QString shot(QWidget* widget, const QString& name)
{
    const QString path = xvfb::capture(widget, name);
    if (path.isEmpty())
        qWarning("No capture written for %s", qPrintable(name));
    return path;
}

// Expected texts are looked up by key, so the checks compare against the application's own wording
// and not a copy of it.
QString t(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

// A null parent gives null instead of a crash, so one check of the result covers both a missing
// parent and a missing child. The search goes through all descendants and matches type and object
// name together.
template <typename W>
W* named_child(QObject* parent, const char* name)
{
    return parent ? parent->findChild<W*>(QString::fromLatin1(name)) : nullptr;
}

// Translates into the coordinates of the top-level window, because the drop is aimed at the window
// and not at the widget itself.
QPoint center_in_window(QWidget* widget)
{
    return widget->mapTo(widget->window(), widget->rect().center());
}

} // namespace

// The slots form one continuous session and run in the order they are declared: each starts from
// the page, the open document and the database rows that the one before left. The counts of
// exactly one project, one source and one citation hold only because the storage root starts
// empty, so a slot that adds a row changes what the later ones find.
class TestRoad : public QObject {
    Q_OBJECT

    QTemporaryDir _files;
    // Lies inside _files, so the article exists for as long as the test object does.
    QString _pdf;
    MainWindow* _window = nullptr;

    // Asks for the active viewer afresh on each call, as there is none before a source is opened.
    // Null means that there is no split viewer or no active pane yet.
    PDFViewer* pane() const
    {
        SplitPDFViewer* split = _window->split_pdf_viewer();
        return split ? split->get_active_viewer() : nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_files.isValid());
        _pdf = make_article(_files.path());
        QVERIFY2(!_pdf.isEmpty(), "mutool could not write the article");
        _window = xvfb::main_window();
        QVERIFY(_window);
        _window->activateWindow();
        // Keyboard input reaches a window dependably only once it is active, and the window
        // manager or X server grants that a little after the request.
        QVERIFY(QTest::qWaitForWindowActive(_window, 30000));
    }

    void onboarding_is_skipped()
    {
        auto* page = named_child<OnboardingPage>(_window, "onboardingPage");
        QVERIFY(page);
        QCOMPARE(_window->root_stack()->currentWidget(), static_cast<QWidget*>(page));
        shot(_window, QStringLiteral("01_onboarding_screen_1"));

        auto* next = named_child<QPushButton>(page, "nextButton");
        QVERIFY(next);
        QTest::mouseClick(next, Qt::LeftButton);
        // The index counts from zero, so 1 is the second screen.
        QTRY_COMPARE(page->current_index(), 1);
        shot(_window, QStringLiteral("02_onboarding_screen_2"));

        auto* skip = named_child<QPushButton>(page, "skipButton");
        QVERIFY(skip && skip->isVisible());
        QTest::mouseClick(skip, Qt::LeftButton);
        auto* shell = named_child<QWidget>(_window, "mainShellPage");
        QTRY_COMPARE(_window->root_stack()->currentWidget(), shell);
        QCOMPARE(_window->content_stack()->currentWidget(), static_cast<QWidget*>(_window->welcome_page()));
        // The settings are read again on every poll, which allows the flag to be saved slightly
        // after the page has changed.
        QTRY_VERIFY(load_settings().value("onboarding_done", false));
        shot(_window, QStringLiteral("03_welcome_page"));
    }

    void a_project_is_created_in_the_new_project_dialog()
    {
        // Prepared before the click that opens the dialog: a modal dialog can run its own event
        // loop, and the click would then not return until the dialog is closed. The steps in the
        // other slots are set up ahead of their trigger for the same reason.
        xvfb::ModalStep<NewProjectDialog> step([](NewProjectDialog* dialog) {
            auto* name = named_child<QLineEdit>(dialog, "dialogLineEdit");
            auto* language = named_child<QComboBox>(dialog, "dialogComboBox");
            QVERIFY(name && language);
            QTest::keyClicks(name, PROJECT_NAME);
            // Nothing is chosen here; English must be the dialog's own preselection, and the row
            // checked below must then hold the same code.
            QCOMPARE(language->currentData().toString(), QStringLiteral("en"));
            FormatChoiceCard* apa = nullptr;
            // The card is found by its format code, so the order in which the dialog lays out the
            // cards does not matter.
            for (const auto& [code, card] : dialog->cards())
                if (code == QLatin1String("APA7"))
                    apa = card;
            QVERIFY(apa);
            QTest::mouseClick(apa, Qt::LeftButton);
            QVERIFY(apa->is_selected());
            shot(dialog, QStringLiteral("04_new_project_dialog"));
            auto* create = named_child<QPushButton>(dialog, "dialogPrimaryButton");
            QVERIFY(create);
            QTest::mouseClick(create, Qt::LeftButton);
        });
        auto* new_project = named_child<QPushButton>(_window, "sidebarNewProjectButton");
        QVERIFY(new_project);
        QTest::mouseClick(new_project, Qt::LeftButton);
        QTRY_VERIFY(step.done);

        QTRY_VERIFY(_window->project_view && _window->content_stack()->currentWidget() == _window->project_view);
        auto db = DatabaseManager::connect();
        const auto rows = db->execute(QStringLiteral("SELECT name, citation_format, project_language FROM projects")).fetchall();
        // Exactly one row also rules out that the click created the project twice.
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0][QStringLiteral("name")].toString(), PROJECT_NAME);
        QCOMPARE(rows[0][QStringLiteral("citation_format")].toString(), QStringLiteral("APA7"));
        QCOMPARE(rows[0][QStringLiteral("project_language")].toString(), QStringLiteral("en"));
        shot(_window, QStringLiteral("05_empty_workspace"));
    }

    void a_dropped_pdf_is_looked_up_and_confirmed()
    {
        // The confirmation first asks whether the journal's volume, issue and pages go into the
        // citation; a journal article's do.
        xvfb::ModalStep<QMessageBox> question([](QMessageBox* box) {
            QCOMPARE(box->windowTitle(), t("container_details"));
            shot(box, QStringLiteral("07_container_question"));
            // The button is found by its translated text; if none matched, the box would stay open
            // and the wait on the confirmed record would run out.
            for (QAbstractButton* button : box->buttons())
                if (button->text() == t("yes"))
                    QTest::mouseClick(button, Qt::LeftButton);
        });
        xvfb::ModalStep<MetadataConfirmDialog> step([](MetadataConfirmDialog* dialog) {
            // Polled, since the looked-up title may reach the field after the dialog has opened.
            QTRY_COMPARE(dialog->title_input()->toPlainText(), TITLE);
            QVERIFY(dialog->authors_input()->toPlainText().contains(QStringLiteral("Quill")));
            // The test ticks neither box: they have to be set already when the record is shown.
            QVERIFY(dialog->volume_box()->isChecked() && dialog->pages_box()->isChecked());
            shot(dialog, QStringLiteral("08_confirm_looked_up_record"));
            QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
        });
        auto* library = named_child<QWidget>(_window->project_view, "projectLibraryArea");
        QVERIFY(library && library->isVisible());
        // The drop point is the centre of the library area, given in window coordinates.
        QVERIFY2(xvfb::drop_files(_window, center_in_window(library), {_pdf}), "the workspace refused the dropped PDF");
        shot(_window, QStringLiteral("06_pdf_dropped"));
        QTRY_VERIFY_WITH_TIMEOUT(step.done, LONG_WAIT_MS);
        // Checked without a wait of its own: by the time the record is confirmed, the question
        // must already have been answered.
        QVERIFY(question.done);

        // The registry stand-in was asked for the DOI printed on the first page.
        bool asked = false;
        // The prefix accepts a work with any DOI; that it was the right one follows from the title
        // and DOI read from the database below.
        for (const TestRequest& request : services->server.requests())
            asked = asked || request.path.startsWith("/crossref/works/");
        QVERIFY(asked);

        QTRY_VERIFY_WITH_TIMEOUT(named_child<SourceCard>(_window->project_view, "sourceCard"), LONG_WAIT_MS);
        auto db = DatabaseManager::connect();
        const auto rows = db->execute(QStringLiteral("SELECT title, doi FROM sources")).fetchall();
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0][QStringLiteral("title")].toString(), TITLE);
        QCOMPARE(rows[0][QStringLiteral("doi")].toString(), DOI);
        // The card's layout settles before the picture.
        QTest::qWait(300);
        shot(_window, QStringLiteral("09_workspace_with_card"));
    }

    void the_card_opens_the_source_in_the_viewer()
    {
        auto* card = named_child<SourceCard>(_window->project_view, "sourceCard");
        QVERIFY(card);
        auto* title = named_child<QWidget>(card, "sourceTitleLabel");
        QVERIFY(title);
        // The click is delivered to the card at the spot where its title lies, so the title's
        // centre is translated into the card's coordinates.
        QTest::mouseClick(card, Qt::LeftButton, {}, title->mapTo(card, title->rect().center()));

        QTRY_VERIFY_WITH_TIMEOUT(_window->pdf_viewer_is_current(), LONG_WAIT_MS);
        QVERIFY(_window->clipboard_assistant());
        // The order of the conditions matters: the pane can still be null and the page list empty
        // while the source opens, and each test guards the one after it.
        QTRY_VERIFY_WITH_TIMEOUT(pane() && pane()->has_loaded_pdf() && !pane()->page_widgets.isEmpty() &&
                                     pane()->page_widgets[0]->has_rendered_pixmap(),
                                 LONG_WAIT_MS);
        QCOMPARE(pane()->page_count, 3);
        shot(_window, QStringLiteral("10_viewer_first_page"));
    }

    void a_passage_dragged_over_and_copied_becomes_a_citation()
    {
        PDFViewer* viewer = pane();
        QVERIFY(viewer);
        QTest::mouseClick(viewer->next_page_button, Qt::LeftButton);
        // Page indexes count from zero: 1 is the second page, the one printed and labelled 102.
        QTRY_COMPARE(viewer->get_current_page(), 1);
        PDFPageLabel* page = viewer->page_widgets.value(1);
        QVERIFY(page);
        // A rendered picture alone is not enough, since the drag works on the page's text units
        // and those have to be there as well.
        QTRY_VERIFY_WITH_TIMEOUT(page->has_rendered_pixmap() && !page->_ordered_units().isEmpty(), LONG_WAIT_MS);
        // Waits until the page is really in view, with more than a third of its height showing,
        // before the mouse is dragged over it.
        QTRY_VERIFY(page->visibleRegion().boundingRect().height() > page->height() / 3);

        QVERIFY2(xvfb::drag_across_passage(page, PASSAGE), "the passage is not among the page's text units");
        // Compared exactly: a word too few, or one from a neighbouring line, fails here and not
        // later as a puzzling citation.
        QTRY_COMPARE(page->selected_text(), PASSAGE);
        shot(_window, QStringLiteral("11_passage_selected"));

        // The viewer's copy shortcut answers only in the active window.
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window, 30000));
        // Emptied first, so that a citation found afterwards can only come from this copy.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(page, Qt::Key_C, Qt::ControlModifier);

        // The printed page is read from the page itself; a prompt would mean it was not sure.
        const auto clipboard_has_citation = [] {
            // The passage itself does not contain "p. 102", so the plain copied text does not
            // satisfy this; it turns true only once the citation has been put on the clipboard.
            return QGuiApplication::clipboard()->text().contains(QStringLiteral("p. 102"));
        };
        // The prompt is part of the condition so that an unexpected question ends the wait at
        // once, not after the full minute.
        QTRY_VERIFY_WITH_TIMEOUT(clipboard_has_citation() || _window->clipboard_assistant()->page_number_dialog(),
                                 LONG_WAIT_MS);
        if (PageNumberDialog* prompt = _window->clipboard_assistant()->page_number_dialog()) {
            shot(prompt, QStringLiteral("12_unexpected_page_prompt"));
            QFAIL("The printed page of the copied passage was asked for instead of read from the page");
        }
        const QString clipboard = QGuiApplication::clipboard()->text();
        // The sentence is searched for without its full stop, because APA style moves the stop of
        // a quoted sentence behind the citation in parentheses.
        const qsizetype quote_at = clipboard.indexOf(PASSAGE.chopped(1));
        const qsizetype citation_at = clipboard.indexOf(QStringLiteral("(Quill, 2021, p. 102)"));
        // A missing citation gives -1, which can never be greater than a valid quote_at, so the
        // second comparison covers both a missing citation and one placed before the quotation.
        QVERIFY2(quote_at >= 0 && citation_at > quote_at, qPrintable(clipboard));

        auto db = DatabaseManager::connect();
        const auto rows =
            db->execute(QStringLiteral("SELECT copied_text, page_number, apa7_inline FROM citations")).fetchall();
        QCOMPARE(rows.size(), std::size_t(1));
        // Unlike the clipboard text, the stored passage is compared with its full stop: the
        // database keeps what was selected.
        QCOMPARE(rows[0][QStringLiteral("copied_text")].toString(), PASSAGE);
        QVERIFY2(rows[0][QStringLiteral("apa7_inline")].toString().contains(QStringLiteral("p. 102")),
                 qPrintable(rows[0][QStringLiteral("apa7_inline")].toString()));
        ToastNotification* toast = _window->clipboard_assistant()->toast();
        // Waits for the toast to be practically opaque, so that the picture does not catch it half
        // faded; the margin avoids an exact comparison of fractions.
        QTRY_VERIFY(toast->isVisible() && toast->opacity() > 0.99);
        QCOMPARE(toast->title_label()->text(), t("citation_added"));
        QVERIFY2(toast->body_label()->text().contains(QStringLiteral("p. 102")), qPrintable(toast->body_label()->text()));
        shot(_window, QStringLiteral("12_citation_copied"));
    }

    void the_bibliography_panel_generates_the_reference_entry()
    {
        // Back to the workspace through the viewer's own close button.
        QTest::mouseClick(pane()->close_button, Qt::LeftButton);
        QTRY_COMPARE(_window->content_stack()->currentWidget(), static_cast<QWidget*>(_window->project_view));
        ProjectView* view = _window->project_view;
        // The button toggles, so it is clicked only when the panel is hidden; otherwise the click
        // would close it.
        if (!view->side_panel_frame->isVisible())
            QTest::mouseClick(view->side_panel_toggle_button, Qt::LeftButton);
        QTRY_VERIFY(view->side_panel_frame->isVisible());
        auto* tabs = named_child<QTabWidget>(view, "projectSideTabs");
        QVERIFY(tabs);
        // Looked up by widget, so the test does not depend on the order of the tabs; indexOf()
        // returns -1 if the panel is not among them.
        const int index = tabs->indexOf(view->bibliography_panel);
        QVERIFY(index >= 0);
        QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(index).center());
        QTRY_COMPARE(tabs->currentIndex(), index);

        // Fifteen counted actions so far this cycle, so that Generate is the sixteenth and brings
        // the first support prompt.
        SettingsRecord settings = load_settings();
        // One entry of the loaded record is changed and the whole record saved, which keeps the
        // other settings, such as the finished onboarding. It has to be stored before the click on
        // Generate below.
        settings["store_prompt_count"] = 15;
        save_settings(settings);
        xvfb::ModalStep<SupportPromptDialog> prompt([](SupportPromptDialog* dialog) {
            // The store prompt comes first (its first threshold is the lower one).
            QCOMPARE(dialog->primary_button()->text(), t("store_prompt_action"));
            shot(dialog, QStringLiteral("13_support_prompt"));
            // Takes the dialog's second button, which closes the prompt without following its
            // offer.
            QTest::mouseClick(dialog->secondary_button(), Qt::LeftButton);
        });

        auto* generate = named_child<QPushButton>(view->bibliography_panel, "bibliographyGenerateButton");
        QVERIFY(generate && generate->isVisible());
        QTest::mouseClick(generate, Qt::LeftButton);
        auto* text = named_child<QTextEdit>(view->bibliography_panel, "bibliographyTextEdit");
        QVERIFY(text);
        // The given name "Ada" has to be shortened to its initial, as APA asks.
        QTRY_VERIFY_WITH_TIMEOUT(text->toPlainText().contains(QStringLiteral("Quill, A. (2021).")), LONG_WAIT_MS);
        const QString entry = text->toPlainText();
        QVERIFY2(entry.contains(QStringLiteral("Trust between distant partners")), qPrintable(entry));
        QVERIFY2(entry.contains(QStringLiteral("https://doi.org/") + DOI), qPrintable(entry));
        // Waited for separately, because the prompt and the finished entry may come in either
        // order.
        QTRY_VERIFY(prompt.done);
        // The fallback of 0 stands for a count never written, so 1 shows that this single prompt
        // was recorded.
        QCOMPARE(load_settings().value("store_prompt_shown_count", 0), 1);
        shot(_window, QStringLiteral("14_bibliography_generated"));
    }

    void the_update_check_offers_a_newer_release()
    {
        // Switched before the click, since the manifest's route reads the flag anew for each
        // request. Until now it has answered 1.0.0, so the earlier steps are not interrupted by an
        // offer of a newer release.
        newer_release = true;
        QTest::mouseClick(_window->settings_button(), Qt::LeftButton);
        QTRY_VERIFY(_window->settings_page && _window->content_stack()->currentWidget() == _window->settings_page);
        shot(_window, QStringLiteral("15_settings_page"));

        QString shown;
        // The text is copied out while the box is open, as the box may be gone by the time it is
        // compared below.
        xvfb::ModalStep<QMessageBox> step([&shown](QMessageBox* box) {
            shown = box->text();
            shot(box, QStringLiteral("16_update_dialog"));
            // Choosing "later" ends the dialog without accepting the update, so the run can finish
            // normally.
            for (QAbstractButton* button : box->buttons())
                if (button->text() == t("update_action_later"))
                    QTest::mouseClick(button, Qt::LeftButton);
        });
        QTest::mouseClick(_window->settings_page->check_updates_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(step.done, LONG_WAIT_MS);
        QVERIFY2(shown.contains(QStringLiteral("9.9.0")), qPrintable(shown));
        // The check must also return to rest after its dialog, so that the page can start another
        // one.
        QTRY_VERIFY(!_window->settings_page->update_check_busy());
    }
};

int main(int argc, char** argv)
{
    // No settings are written into the fresh root, unlike in tests that mark onboarding as done;
    // that is why the window opens on the onboarding page.
    TemporaryStorageRoot root;
    xvfb::LoopbackServices loopback;
    services = &loopback;
    // The DOI contains a slash, so its form inside a path is left to the helper and not spelled
    // out by hand; the route has to match the requested path.
    const QByteArray works = "/crossref/works/" + _doi_path_segment(DOI).toLatin1();
    loopback.server.route(works, [](const TestRequest&) {
        TestResponse response = TestResponse::text(crossref_answer());
        response.headers.emplace_back("Content-Type", "application/json");
        return response;
    });
    loopback.server.route("/manifest.json", [](const TestRequest&) {
        return TestResponse::text(newer_release ? R"({"latest_version": "9.9.0"})" : R"({"latest_version": "1.0.0"})");
    });
    // The routes are in place by now, so the first request the application makes at its start
    // already finds an answer.
    loopback.install_before_start();
    TestRoad test;
    return xvfb::run_in_application(test, argc, argv, &loopback);
}

#include "test_road.moc"
