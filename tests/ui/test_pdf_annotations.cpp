/*
 * Tests highlights and notes on PDF pages at three levels: the rules for colours, duplicates and
 * export text, a bare page canvas, and a whole viewer on a two-page PDF made at start-up. Viewer
 * tests drive the viewer's members directly, then compare four places that must agree: the
 * database rows, the canvas, the viewer's own lists and the index_refresh_requested signal. One
 * database serves the whole run, so cleanup empties the annotation tables after each test. Dialogs
 * block the call that opens them, so a ModalResponder has to exist before that call is made.
 */
#include "core/error_handler.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/export_location.h"
#include "database/db_manager.h"
#include "fixtures/core/page_number_pdfs.h"
#include "support/temp_storage.h"
#include "support/viewer_opening.h"
#include "ui/components/note_editor_dialog.h"
#include "ui/components/pdf_annotations.h"
#include "ui/components/pdf_viewer.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace velmoran;

namespace {

constexpr double BODY = 120.0;
constexpr double PITCH = 16.0;

// Builds one PDF page with its lines set PITCH apart from BODY downwards, all starting at x = 72.
// The third line, i = 2, lands at 120 + 16 * 2 = 152. Separate lines matter to the highlight
// tests, which expect one stored highlight per selected line.
test::FixturePage text_page(const QStringList& body)
{
    test::FixturePage page;
    for (int i = 0; i < body.size(); ++i)
        page.texts.push_back({72, BODY + PITCH * i, body[i], 11});
    return page;
}

// Hands every modal window that opens to `respond`, once each, until destroyed.
class ModalResponder {
public:
    explicit ModalResponder(std::function<void(QWidget*)> respond) : _respond(std::move(respond))
    {
        // A modal dialog runs its own event loop inside the call that opened it, and this timer
        // keeps ticking in that loop. That is how a test can answer a dialog while its own code is
        // still waiting for the call to return.
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this]() {
            QWidget* modal = QApplication::activeModalWidget();
            // Each dialog is answered once. A file dialog stays open for a moment after the box it
            // asked (whether to replace the file) is answered: answered again, it would ask again,
            // later, inside whatever box comes next.
            if (!modal || !modal->isVisible() || modal->property("answered_by_test").toBool())
                return;
            // Marked before the callback runs, because the callback may close the dialog or start
            // something that processes events, and a later tick must not find the same window
            // unmarked. The mark sits on the widget, so a dialog that is opened again gets an
            // answer only if it is a new object.
            modal->setProperty("answered_by_test", true);
            _respond(modal);
        });
        _timer.start();
    }

private:
    std::function<void(QWidget*)> _respond;
    // The timer is a member, so destroying the responder stops the ticks and with them the use of
    // the captured `this`. Tests put a responder in an inner scope when a different one has to
    // take over afterwards.
    QTimer _timer;
};

// Coordinates are fractions of the page, measured from its top left corner. With an empty `color`
// the record's colour stays as the record type sets it, rather than becoming an empty string.
HighlightRecord highlight(qint64 id, double x0, double y0, double x1, double y1, const QString& color = {})
{
    HighlightRecord record;
    record.id = id;
    record.rect_x0 = x0;
    record.rect_y0 = y0;
    record.rect_x1 = x1;
    record.rect_y1 = y1;
    record.highlighted_text = QStringLiteral("text");
    if (!color.isEmpty())
        record.color = color;
    return record;
}

// The position is a page fraction and marks the centre of the note's marker. page_number is not
// set here; tests that depend on it fill it in themselves.
NoteRecord note_at(qint64 id, double x, double y, const QString& text = QStringLiteral("note"))
{
    NoteRecord note;
    note.id = id;
    note.pos_x = x;
    note.pos_y = y;
    note.note_text = text;
    return note;
}

QImage white_page(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

} // namespace

// The members hold the one library that all tests share: a project, a source linked to it, and a
// source without a link. initTestCase fills them and they stay unchanged afterwards. Tests add
// highlights, notes and triggers only, which cleanup removes.
class TestPdfAnnotations : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QTemporaryDir _dir;
    QString _book;
    int _project = 0;
    int _source = 0;
    int _unlinked_source = 0;
    // Row id of the project_sources entry. Index refresh signals carry it as their second
    // argument, after the source id.
    qint64 _link = 0;

    // Opens the book and returns once the text of both pages has arrived. Rendering is requested
    // for each page explicitly, so the second page is loaded even if it lies outside the visible
    // area. The wait on `words` is needed because select() looks up text on the canvas and would
    // find nothing before then. A negative `source` stands for the linked source.
    void show_loaded(PDFViewer& viewer, int source = -1)
    {
        viewer.resize(1100, 800);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QVERIFY(test::open_in_viewer(viewer, _book, source < 0 ? _source : source, _project));
        QCOMPARE(viewer.page_count, 2);
        for (int page = 0; page < viewer.page_count; ++page)
            viewer._request_page_render(page);
        for (PDFPageLabel* canvas : viewer.page_widgets)
            QTRY_VERIFY_WITH_TIMEOUT(!canvas->words.isEmpty(), 20000);
    }

    // Finds `needle` in the page's text and returns the index of its first unit, or of its last
    // one with `end`; -1 means it is not there. The string offset doubles as a unit index, which
    // holds while each unit carries one character. With text starting "Courts have", "have" begins
    // at 7 and ends at 7 + 4 - 1 = 10.
    static int position_of(const PDFPageLabel* canvas, const QString& needle, bool end = false)
    {
        QString joined;
        for (const TextUnit& unit : canvas->_ordered_units())
            joined += unit.text;
        const int found = static_cast<int>(joined.indexOf(needle));
        return found < 0 ? -1 : (end ? found + static_cast<int>(needle.size()) - 1 : found);
    }

    // Selects from the first character of `from` to the last character of `to` by setting the
    // canvas's indices, with no mouse events. Both texts are looked up from the top of the page,
    // so each should be a phrase whose first occurrence is the wanted one.
    static void select(PDFPageLabel* canvas, const QString& from, const QString& to)
    {
        canvas->_selection_anchor_index = position_of(canvas, from);
        canvas->_selection_current_index = position_of(canvas, to, true);
        canvas->_update_selection_from_indices(true);
    }

    // Removes rows and also the triggers that some tests install to make writes fail. A test that
    // stops at a failed check may not reach its own DROP, and a leftover trigger would then refuse
    // the writes of the tests after it. IF EXISTS covers the tests that install none.
    void wipe_annotations()
    {
        auto db = DatabaseManager::connect();
        db->execute(QStringLiteral("DELETE FROM highlights"));
        db->execute(QStringLiteral("DELETE FROM notes"));
        db->execute(QStringLiteral("DROP TRIGGER IF EXISTS refuse_highlights"));
        db->execute(QStringLiteral("DROP TRIGGER IF EXISTS refuse_notes"));
        db->commit();
    }

    // Counts rows in the database itself, so a test can tell what was stored apart from what the
    // viewer holds in memory. SQL cannot bind a table name as a parameter, hence the
    // concatenation; callers pass fixed names.
    static int stored(const QString& table)
    {
        auto db = DatabaseManager::connect();
        return db->execute(QStringLiteral("SELECT COUNT(*) FROM ") + table).fetchone()->value(0).toInt();
    }

    // Places a note at (x, y) of `page` through the note tool, answering the editor with `text`
    // (an empty text cancels).
    static void place_note(PDFViewer& viewer, int page, double x, double y, const QString& text)
    {
        ModalResponder responder([text](QWidget* modal) {
            auto* dialog = qobject_cast<NoteEditorDialog*>(modal);
            if (!dialog)
                return;
            if (text.isEmpty()) {
                dialog->cancel_button()->click();
                return;
            }
            dialog->editor()->setPlainText(text);
            dialog->save_button()->click();
        });
        // The tool is armed first, as it would be by the button, and then the canvas's signal
        // stands in for the click on the page. The editor opens and closes inside the emit, so the
        // responder above is still alive to answer it and the outcome can be checked as soon as
        // this method returns.
        viewer._set_note_tool_active(true, QStringLiteral("button"));
        Q_EMIT viewer.page_widgets[page]->note_requested(page, x, y);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Several tests compare menu entries, message boxes and export lines with English text, so
        // the language is fixed here.
        I18n::instance().load(QStringLiteral("en"));
        QVERIFY(_dir.isValid());
        // Three lines on the first page and two on the second. The row counts in the highlight
        // tests follow from this: a selection from "Courts" to "explains." covers three lines and
        // gives three highlights. Changing the wording also affects the phrases passed to
        // select().
        _book = test::make_pdf(_dir.path(), QStringLiteral("book.pdf"),
                               {text_page({QStringLiteral("Courts have long disagreed about treaties."),
                                           QStringLiteral("The treaty was read by the court in the"),
                                           QStringLiteral("following way, as the section explains.")}),
                                text_page({QStringLiteral("Another sentence on the second page."),
                                           QStringLiteral("The last line of the book is here.")})});
        QVERIFY(!_book.isEmpty());
        DatabaseManager::initialize_schema();
        auto db = DatabaseManager::connect();
        _project = int(db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Reading')")).lastrowid());
        _source = int(db->execute(QStringLiteral("INSERT INTO sources (title, file_path, source_type) VALUES (?, ?, ?)"),
                                  {QStringLiteral("Book"), _book, QStringLiteral("book")})
                          .lastrowid());
        // This source gets no project_sources row, which is what
        // an_unlinked_pdf_offers_no_annotations relies on. Its stored path differs from the
        // book's, yet show_loaded opens the book's file for it too, so the text on the pages is
        // the same.
        _unlinked_source =
            int(db->execute(QStringLiteral("INSERT INTO sources (title, file_path, source_type) VALUES (?, ?, ?)"),
                            {QStringLiteral("Loose"), _book + QStringLiteral(".copy"), QStringLiteral("book")})
                    .lastrowid());
        _link = db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                            {_project, _source})
                    .lastrowid();
        db->commit();
    }

    // Qt Test runs this after each test function and each data row, including failed ones, so that
    // cached pages, a dialog presenter or stored annotations do not carry over into the next.
    void cleanup()
    {
        PDFViewer::clear_runtime_caches();
        error_handler::set_critical_dialog_presenter({});
        wipe_annotations();
    }

    // ---- Records ----

    void colour_text_data()
    {
        QTest::addColumn<QString>("color");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<QString>("expected");
        // Expected texts are #AARRGGBB in lower case, with the alpha rounded to the nearest step
        // of 255: 0.45 * 255 = 114.75 gives 115, which is 73 in hexadecimal. In the next row 0.3 *
        // 255 = 76.5 goes up to 77, or 4d.
        QTest::newRow("yellow 0.45") << "#FACC15" << 0.45 << "#73facc15";
        QTest::newRow("0.3 rounds half up") << "#FACC15" << 0.3 << "#4dfacc15";
        QTest::newRow("0.6") << "#34D399" << 0.6 << "#9934d399";
        QTest::newRow("0.75") << "#60A5FA" << 0.75 << "#bf60a5fa";
        QTest::newRow("0.1") << "#F472B6" << 0.1 << "#1af472b6";
        // Opacity is held between 0.1 and 1. Zero therefore gives the same 1a as the row above,
        // since 25.5 rounds to 26, and 3.0 becomes ff.
        QTest::newRow("below the range") << "#F472B6" << 0.0 << "#1af472b6";
        QTest::newRow("above the range") << "#000000" << 3.0 << "#ff000000";
    }

    void colour_text()
    {
        QFETCH(QString, color);
        QFETCH(double, opacity);
        QFETCH(QString, expected);
        QCOMPARE(highlight_color_text(QColor::fromString(color), opacity), expected);
    }

    // Two highlights count as the same when their texts match and all four edges agree within
    // 0.008 of the page. Texts are compared without regard to case, to runs of white space or to
    // blanks at the ends. The last rows show that both halves are required: a shift of 0.0081 is
    // enough to differ, and so is another text in the same place.
    void duplicate_rule_data()
    {
        QTest::addColumn<QString>("stored_text");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("shift");
        QTest::addColumn<bool>("duplicate");
        QTest::newRow("same") << "The treaty" << "The treaty" << 0.0 << true;
        QTest::newRow("spacing and case") << "The  treaty\n was" << " the TREATY was " << 0.0 << true;
        QTest::newRow("unicode lower case") << "ÉTÉ ÇA" << "été ça" << 0.0 << true;
        QTest::newRow("edges moved by the tolerance") << "line" << "line" << 0.008 << true;
        QTest::newRow("edges moved beyond it") << "line" << "line" << 0.0081 << false;
        QTest::newRow("other text, same place") << "line one" << "line two" << 0.0 << false;
    }

    void duplicate_rule()
    {
        QFETCH(QString, stored_text);
        QFETCH(QString, text);
        QFETCH(double, shift);
        QFETCH(bool, duplicate);
        HighlightRecord existing = highlight(1, 0.1, 0.2, 0.6, 0.23);
        existing.highlighted_text = stored_text;
        // The x edges move up and the y edges move down by the same amount, so the tolerance is
        // checked in both directions at once.
        QCOMPARE(is_duplicate_highlight(existing, 0.1 + shift, 0.2 - shift, 0.6 + shift, 0.23 - shift, text), duplicate);
        // One edge out of range is enough.
        if (shift == 0.0)
            QVERIFY(!is_duplicate_highlight(existing, 0.1, 0.2, 0.6, 0.24, text));
    }

    // Page numbers are stored from 0 and written from 1, so page_number 4 comes out as "Page 5".
    // Note text is trimmed, CRLF becomes a plain line break, and a note of nothing but blanks is
    // written as the placeholder instead of being dropped.
    void notes_export_lines()
    {
        NoteRecord first = note_at(1, 0.1, 0.1, QStringLiteral("  Check the date  "));
        first.page_number = 0;
        NoteRecord second = note_at(2, 0.1, 0.1, QStringLiteral("Two lines\r\nsecond line"));
        second.page_number = 4;
        NoteRecord blank = note_at(3, 0.1, 0.1, QStringLiteral("   "));
        blank.page_number = 4;
        QCOMPARE(notes_export_text({first, second, blank}, QStringLiteral("Page"), QStringLiteral("(empty)")),
                 QStringLiteral("Page 1: Check the date\nPage 5: Two lines\nsecond line\nPage 5: (empty)"));
    }

    // ---- Canvas ----

    void note_markers_are_centred_and_kept_on_the_page()
    {
        PDFPageLabel canvas(0);
        canvas.setFixedSize(600, 800);
        canvas.set_rendered_content(white_page(600, 800), {});
        canvas.set_notes({note_at(1, 1.0, 1.0), note_at(2, 0.5, 0.5), note_at(3, 0.0, 0.0)});
        QCOMPARE(canvas.note_markers().size(), 3);
        // A marker is 26 pixels wide and its centre goes to the note's position, then it is pushed
        // back inside the page. At 1.0 on a width of 600 the left edge would be 600 - 13 = 587,
        // which is limited to 600 - 26 = 574. At 0.5 it is 300 - 13 = 287, and at 0.0 the value
        // -13 becomes 0.
        QCOMPARE(canvas.note_markers().value(1)->pos(), QPoint(574, 774));
        QCOMPARE(canvas.note_markers().value(2)->pos(), QPoint(287, 387));
        QCOMPARE(canvas.note_markers().value(3)->pos(), QPoint(0, 0));
        QCOMPARE(canvas.note_markers().value(1)->size(), QSize(26, 26));

        // A resize lays them out again; a canvas smaller than a marker puts it at the origin.
        canvas.show();
        // The canvas has to be visible by now, because Qt holds back the resize event of a hidden
        // widget until it is shown. At 20 pixels the upper limit 20 - 26 is negative, and 0 wins.
        canvas.setFixedSize(20, 20);
        QCOMPARE(canvas.note_markers().value(1)->pos(), QPoint(0, 0));

        // An edit refreshes the marker in place; a removal takes it away.
        QPointer<NoteMarker> marker = canvas.note_markers().value(2);
        // Note text is typed by the user and may look like markup. Tooltips interpret rich text,
        // so the text must arrive there escaped, while the accessible name carries it as typed.
        NoteRecord edited = note_at(2, 0.5, 0.5, QStringLiteral("<b>bold?</b>"));
        canvas.update_note(edited);
        QCOMPARE(canvas.note_markers().value(2), marker);
        QVERIFY(marker->accessibleName().endsWith(QStringLiteral("<b>bold?</b>")));
        QVERIFY(marker->toolTip().contains(QStringLiteral("&lt;b&gt;bold?&lt;/b&gt;")));
        canvas.remove_note(2);
        QVERIFY(!canvas.note_markers().contains(2));
        QCOMPARE(canvas.notes().size(), 2);

        QSignalSpy clicked(&canvas, &PDFPageLabel::note_clicked);
        // A marker reacts to the mouse and to the space bar alike. The signal carries the page
        // index and the note id, here 0 and 3.
        QTest::mouseClick(canvas.note_markers().value(3), Qt::LeftButton);
        QTest::keyClick(canvas.note_markers().value(3), Qt::Key_Space);
        QCOMPARE(clicked.size(), 2);
        QCOMPARE(clicked.at(0), (QVariantList{0, 3}));
    }

    void right_click_offers_the_highlight_listed_last()
    {
        PDFPageLabel canvas(3);
        canvas.setFixedSize(600, 800);
        canvas.set_rendered_content(white_page(600, 800), {});
        // On a 600 by 800 canvas highlight 10 covers x 60 to 300 and y 80 to 160, and highlight 11
        // covers x 180 to 480 and y 120 to 200. The point (200, 140) lies in both, and the later
        // entry in the list wins.
        canvas.set_highlights({highlight(10, 0.1, 0.1, 0.5, 0.2), highlight(11, 0.3, 0.15, 0.8, 0.25)});
        canvas.show();
        QVERIFY(QTest::qWaitForWindowExposed(&canvas));
        QCOMPARE(canvas._highlight_at(QPoint(200, 140)), std::optional<qint64>(11)); // both
        QCOMPARE(canvas._highlight_at(QPoint(60, 80)), std::optional<qint64>(10));   // the corner counts
        QCOMPARE(canvas._highlight_at(QPoint(590, 700)), std::nullopt);

        QSignalSpy removal(&canvas, &PDFPageLabel::highlight_remove_requested);
        QStringList offered;
        // Scheduled before the event is sent, because the context menu blocks inside sendEvent
        // until it closes. This callback runs in the menu's own loop, notes the entries, picks the
        // first and closes the menu, without which the test would hang.
        QTimer::singleShot(50, [&offered]() {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* action : menu->actions())
                    offered << action->text();
                menu->actions().constFirst()->trigger();
                menu->close();
            }
        });
        QContextMenuEvent over(QContextMenuEvent::Mouse, QPoint(200, 140), canvas.mapToGlobal(QPoint(200, 140)));
        QApplication::sendEvent(&canvas, &over);
        QCOMPARE(offered, QStringList{QStringLiteral("Remove highlight")});
        QCOMPARE(removal.size(), 1);
        QCOMPARE(removal.at(0), (QVariantList{3, 11}));
        QCOMPARE(canvas.highlights().size(), 2); // the viewer decides

        bool popup = false;
        // With no highlight under the pointer no menu should open and sendEvent returns at once.
        // The wait of 100 ms below gives this 50 ms timer time to look, and keeps `popup` alive
        // until it has.
        QTimer::singleShot(50, [&popup]() { popup = QApplication::activePopupWidget() != nullptr; });
        QContextMenuEvent elsewhere(QContextMenuEvent::Mouse, QPoint(590, 700), canvas.mapToGlobal(QPoint(590, 700)));
        QApplication::sendEvent(&canvas, &elsewhere);
        QTest::qWait(100);
        QVERIFY(!popup);
        QCOMPARE(removal.size(), 1);
    }

    // Overlays are set before the page image on purpose. The first grab shows that they are held
    // back while the page is loading, and the second, taken after set_rendered_content, that the
    // same overlays then appear without being set again.
    void overlays_paint_in_order_and_only_over_a_page()
    {
        const double w = 600, h = 800;
        PDFPageLabel canvas(0);
        canvas.setFixedSize(600, 800);
        // Find rectangles are clamped to the page, stored highlights are not.
        const text_selection::PageFractionRect outside{-0.5, -0.2, 1.5, 0.5};
        QCOMPARE(canvas._ratio_rect_to_widget(outside), QRectF(0, 0, w, 0.5 * h));
        // Unclamped, the left edge is -0.5 * 600 = -300 and the width is (1.5 - -0.5) * 600 =
        // 1200. The find rectangle above, from the same fractions, shrinks to the page's 600 by
        // 400. An empty find rectangle still gets one pixel each way, so it stays visible.
        QCOMPARE(canvas._highlight_rect(highlight(1, -0.5, -0.2, 1.5, 0.5)), QRectF(-0.5 * w, -0.2 * h, 2 * w, 0.7 * h));
        QCOMPARE(canvas._ratio_rect_to_widget({0.5, 0.5, 0.5, 0.5}).size(), QSizeF(1, 1));

        // The sample points further down follow from these fractions. Highlight 1 covers (20, 20),
        // highlight 2 covers (320, 20), and highlight 3, spanning x 150 to 300 and y 160 to 240,
        // covers (200, 200). The third colour is opaque, so that pixel must be exactly blue. The
        // find match spans x 0 to 120 and y 400 to 480, around (40, 440).
        canvas.set_highlights({highlight(1, 0.0, 0.0, 0.25, 0.1, QStringLiteral("not a colour")),
                               highlight(2, 0.5, 0.0, 0.75, 0.1, QStringLiteral("#80FFD700")),
                               highlight(3, 0.25, 0.2, 0.5, 0.3, QStringLiteral("#ff0000ff"))});
        canvas.set_search_matches({{0.0, 0.5, 0.2, 0.6}});
        canvas.set_ocr_processing_indicator(true);

        // Without a page image only the loading state shows.
        const QImage loading = canvas.grab().toImage();
        QCOMPARE(loading.pixelColor(20, 20), QColor(Qt::white));
        QCOMPARE(loading.pixelColor(40, 440), QColor(Qt::white));
        QCOMPARE(loading.pixelColor(20, 790), QColor(Qt::white));

        canvas.set_rendered_content(white_page(600, 800), {});
        const QImage painted = canvas.grab().toImage();
        // A colour that does not parse paints like the default yellow.
        QCOMPARE(painted.pixelColor(20, 20), painted.pixelColor(320, 20));
        QVERIFY(painted.pixelColor(20, 20) != QColor(Qt::white));
        QCOMPARE(painted.pixelColor(200, 200), QColor(Qt::blue));
        QVERIFY(painted.pixelColor(40, 440) != QColor(Qt::white)); // find match
        QVERIFY(painted.pixelColor(20, 780).lightness() < 80);     // OCR badge
    }

    void ocr_badge_is_elided_but_never_narrower_than_120()
    {
        // Draws a page of the given width with the OCR badge on it and returns the rightmost dark
        // column in the pixel row 20 above the bottom edge, or 0 if that row has none. On an
        // otherwise white page this is where the badge ends.
        const auto badge_reach = [](int canvas_width) {
            PDFPageLabel canvas(0);
            canvas.setFixedSize(canvas_width, 200);
            canvas.set_rendered_content(white_page(canvas_width, 200), {});
            canvas.set_ocr_processing_indicator(true);
            const QImage image = canvas.grab().toImage();
            int right = 0;
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, 180).lightness() < 128)
                    right = x;
            return right;
        };
        // A wide page: the badge fits its whole text and ends well before the page's edge.
        const int wide = badge_reach(900);
        // The badge starts at x = 10 and is at least 120 wide, so its end lies near 130 or beyond;
        // the small allowance is for the rounded, smoothed edge. On a page 150 wide the limit is
        // 150 - 2 * 10 = 130, which puts the end at 140 at most.
        QVERIFY(wide >= 10 + 120 - 2 && wide < 880);
        // A narrow page: the text is cut to fit the widest badge (130 px).
        const int narrow = badge_reach(150);
        QVERIFY(narrow >= 10 + 120 - 1 && narrow <= 10 + 130);
        QVERIFY(wide > narrow);
        // Narrower than the badge's minimum: it runs off the page rather than shrink.
        QCOMPARE(badge_reach(60), 59);
    }

    // ---- Viewer ----

    void highlighting_skips_duplicates_and_undoes_one_step()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        PDFPageLabel* first = viewer.page_widgets[0];
        PDFPageLabel* second = viewer.page_widgets[1];
        QSignalSpy refresh(&viewer, &PDFViewer::index_refresh_requested);
        QVERIFY(!viewer.highlight_button->isEnabled());

        select(first, QStringLiteral("The treaty"), QStringLiteral("court in the"));
        QVERIFY(viewer.highlight_button->isEnabled());
        viewer.highlight_button->click();
        QCOMPARE(stored(QStringLiteral("highlights")), 1);
        QCOMPARE(refresh.size(), 1);
        QCOMPARE(refresh.at(0), (QVariantList{_source, int(_link)}));
        QVERIFY(!first->has_selection());
        QCOMPARE(viewer.highlight_button->isEnabled(), false);
        const std::optional<QString> color = first->highlights().constFirst().color;
        // Default yellow at the default opacity of 45 %, with the opacity stored as the leading
        // alpha byte 73.
        QCOMPARE(color, std::optional<QString>(QStringLiteral("#73facc15")));

        // The same line again: nothing stored, no signal, the notice.
        select(first, QStringLiteral("The treaty"), QStringLiteral("court in the"));
        viewer._create_highlight_from_selection();
        QCOMPARE(stored(QStringLiteral("highlights")), 1);
        QCOMPARE(refresh.size(), 1);
        QVERIFY(!first->has_selection());

        // Three lines of which one is highlighted: two more, one undo step.
        select(first, QStringLiteral("Courts"), QStringLiteral("explains."));
        viewer._create_highlight_from_selection();
        QCOMPARE(stored(QStringLiteral("highlights")), 3);
        QCOMPARE(viewer._highlight_history.size(), 2);
        // Each entry of the history is one step and lists the highlights that step stored. The
        // line that was already highlighted is not part of the new step, so undoing it leaves the
        // older highlight in place.
        QCOMPARE(viewer._highlight_history.last().size(), 2);
        QCOMPARE(first->highlights().size(), 3);
        QCOMPARE(refresh.size(), 2);

        // Over two pages (as a drag across them leaves it): one batch that one Ctrl+Z on a page
        // removes with one signal.
        viewer._set_highlight_color(QStringLiteral("#34D399"));
        // The flag is raised while both pages are being selected and lowered before the highlight
        // is made, as the two selections must exist side by side for this step. "Courts have long"
        // lies on a line that is already highlighted, but its text differs from the whole line, so
        // it counts as new and the total rises by two.
        viewer._cross_page_drag_active = true;
        select(first, QStringLiteral("Courts have"), QStringLiteral("long"));
        select(second, QStringLiteral("Another"), QStringLiteral("page."));
        viewer._cross_page_drag_active = false;
        QVERIFY(first->has_selection() && second->has_selection());
        viewer._create_highlight_from_selection();
        QCOMPARE(stored(QStringLiteral("highlights")), 5);
        QCOMPARE(viewer._highlight_history.last().size(), 2);
        QCOMPARE(second->highlights().constFirst().color, std::optional<QString>(QStringLiteral("#7334d399")));
        QCOMPARE(refresh.size(), 3);

        // Ctrl+Z in the find field removes nothing; on a page it removes the last batch.
        viewer.search_input->setFocus();
        QTest::keyClick(viewer.search_input, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(stored(QStringLiteral("highlights")), 5);
        second->setFocus();
        // Focus can arrive a little after setFocus, so the test waits for it; the key press is
        // meant to reach a page that really has it.
        QTRY_VERIFY(second->hasFocus());
        QTest::keyClick(second, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(stored(QStringLiteral("highlights")), 3);
        QCOMPARE(second->highlights().size(), 0);
        QCOMPARE(first->highlights().size(), 3);
        QCOMPARE(refresh.size(), 4);

        // Removing one line of the three-line step, then undoing, removes the others.
        const qint64 removed = viewer._highlight_history.last().constFirst().second;
        Q_EMIT first->highlight_remove_requested(0, int(removed));
        QCOMPARE(stored(QStringLiteral("highlights")), 2);
        QCOMPARE(refresh.size(), 5);
        QCOMPARE(viewer._highlight_history.last().size(), 1);
        viewer._undo_last_highlight(false);
        QCOMPARE(stored(QStringLiteral("highlights")), 1);
        QCOMPARE(first->highlights().size(), 1);

        // The menu's undo works without page focus and is disabled with an empty history.
        viewer.search_input->setFocus();
        QMenu menu;
        viewer._populate_highlight_options_menu(&menu);
        QAction* undo = nullptr;
        for (QAction* action : menu.actions())
            if (action->text() == QStringLiteral("Undo last highlight"))
                undo = action;
        QVERIFY(undo && undo->isEnabled());
        undo->trigger();
        QCOMPARE(stored(QStringLiteral("highlights")), 0);
        // Signals six and seven come from the two undo steps above, each of which removed a single
        // highlight.
        QCOMPARE(refresh.size(), 7);
        QMenu empty;
        viewer._populate_highlight_options_menu(&empty);
        for (QAction* action : empty.actions())
            if (!action->isSeparator() && (action->text() == QStringLiteral("Undo last highlight")
                                           || action->text() == QStringLiteral("Clear all highlights in this PDF")))
                QVERIFY(!action->isEnabled());
    }

    void options_menus_offer_colours_opacities_and_note_items()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        QMenu menu;
        viewer._populate_highlight_options_menu(&menu);
        QStringList texts, ticked;
        for (QAction* action : menu.actions()) {
            // A separator may carry a title, as "Highlight color" and "Opacity" do. An untitled
            // one is written as "-" so that its place in the menu is checked too.
            texts << (action->isSeparator() && action->text().isEmpty() ? QStringLiteral("-") : action->text());
            if (action->isChecked())
                ticked << action->text();
        }
        QCOMPARE(texts, (QStringList{"Highlight color", "Yellow", "Green", "Blue", "Pink", "Opacity", "30%", "45%", "60%",
                                     "75%", "-", "Undo last highlight", "Clear all highlights in this PDF"}));
        QCOMPARE(ticked, (QStringList{"Yellow", "45%"}));
        // Positions count the section titles as well: 0 is "Highlight color", so Blue is 3 and 75%
        // is 9. The resulting alpha is 0.75 * 255 = 191.25, rounded to 191.
        menu.actions().at(3)->trigger();  // Blue
        menu.actions().at(9)->trigger();  // 75 %
        QCOMPARE(viewer._current_highlight_color(), QColor(0x60, 0xA5, 0xFA, 191));

        QMenu notes;
        viewer._populate_note_options_menu(&notes);
        QCOMPARE(notes.actions().size(), 2);
        // Both entries act on existing notes and this PDF has none.
        QVERIFY(!notes.actions().at(0)->isEnabled() && !notes.actions().at(1)->isEnabled());
    }

    void clearing_asks_first_and_empties_the_history()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        QSignalSpy refresh(&viewer, &PDFViewer::index_refresh_requested);
        int asked = 0;
        bool cancel_is_default = false;
        QString shown;
        QMessageBox::StandardButton answer = QMessageBox::Cancel;
        // `answer` is captured by reference, so changing it later changes what the same responder
        // clicks: first Cancel, then Yes.
        ModalResponder responder([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box)
                return;
            ++asked;
            shown = box->text();
            // The harmless answer must be the one that Enter and Escape give. Plain text matters
            // because the question includes a file name, which could otherwise be taken for
            // markup.
            cancel_is_default = box->defaultButton() == box->button(QMessageBox::Cancel)
                                && box->escapeButton() == box->button(QMessageBox::Cancel)
                                && box->textFormat() == Qt::PlainText;
            box->button(answer)->click();
        });
        viewer._clear_all_highlights(); // nothing to clear
        QCOMPARE(asked, 0);

        select(viewer.page_widgets[0], QStringLiteral("Courts"), QStringLiteral("explains."));
        viewer._create_highlight_from_selection();
        QCOMPARE(stored(QStringLiteral("highlights")), 3);
        viewer._clear_all_highlights();
        QCOMPARE(asked, 1);
        QVERIFY(cancel_is_default);
        QCOMPARE(shown, QStringLiteral("Remove 3 highlights from book.pdf?"));
        QCOMPARE(stored(QStringLiteral("highlights")), 3);

        answer = QMessageBox::Yes;
        viewer._clear_all_highlights();
        QCOMPARE(stored(QStringLiteral("highlights")), 0);
        QVERIFY(viewer._highlight_history.isEmpty());
        QVERIFY(viewer.page_widgets[0]->highlights().isEmpty());
        // One signal for creating the three highlights and one for clearing them. The cancelled
        // question sent none.
        QCOMPARE(refresh.size(), 2);
    }

    void notes_are_placed_edited_and_deleted()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        QSignalSpy refresh(&viewer, &PDFViewer::index_refresh_requested);
        QSignalSpy placement(&viewer, &PDFViewer::note_placement_requested);
        PDFPageLabel* page = viewer.page_widgets[0];

        // Cancelled: nothing stored, the tool disarmed.
        place_note(viewer, 0, 0.5, 0.5, QString());
        QCOMPARE(placement.size(), 1);
        QCOMPARE(stored(QStringLiteral("notes")), 0);
        QCOMPARE(viewer.annotation_tool_mode(), AnnotationToolMode::None);
        QVERIFY(!viewer.add_note_button->isChecked());
        QCOMPARE(refresh.size(), 0);

        for (int i = 0; i < 7; ++i)
            place_note(viewer, 0, 0.1 * (i + 1), 0.2, QStringLiteral("note %1").arg(i + 1));
        QCOMPARE(stored(QStringLiteral("notes")), 7);
        QCOMPARE(refresh.size(), 7);
        QCOMPARE(page->note_markers().size(), 7);
        // Colours are handed out in the order the notes are added and start again at the end of
        // the palette. The seventh note, at index 6, is back at the first colour, while the second
        // has the second one.
        QCOMPARE(viewer._notes_by_page.value(0).at(6).color, std::optional<QString>(NOTE_MARKER_COLORS.first()));
        QCOMPARE(viewer._notes_by_page.value(0).at(1).color, std::optional<QString>(NOTE_MARKER_COLORS.at(1)));

        // A note of blanks cannot be saved.
        NoteEditorDialog blank(QString(), nullptr, true);
        QVERIFY(!blank.save_button()->isEnabled() && blank.delete_button()->isHidden());
        blank.editor()->setPlainText(QStringLiteral("   \n  "));
        QVERIFY(!blank.save_button()->isEnabled());
        blank.editor()->setPlainText(QStringLiteral("  x "));
        QVERIFY(blank.save_button()->isEnabled());
        QCOMPARE(blank.note_text(), QStringLiteral("x"));
        // A default or auto-default button can be pressed by the Enter key, and this dialog is for
        // typing text of several lines.
        QVERIFY(!blank.save_button()->isDefault() && !blank.save_button()->autoDefault());

        // Saving unchanged still stores and signals; a marker click opens the editor.
        const qint64 first_id = viewer._notes_by_page.value(0).first().id;
        {
            ModalResponder save([](QWidget* modal) {
                if (auto* dialog = qobject_cast<NoteEditorDialog*>(modal))
                    dialog->save_button()->click();
            });
            // The tool is armed so that the click on a marker has two possible meanings. Opening
            // the existing note wins, no second note is placed, and the tool is disarmed.
            viewer._set_note_tool_active(true, QStringLiteral("button"));
            QTest::mouseClick(page->note_markers().value(first_id), Qt::LeftButton);
        }
        QCOMPARE(viewer.annotation_tool_mode(), AnnotationToolMode::None);
        QCOMPARE(refresh.size(), 8);

        {
            ModalResponder remove([](QWidget* modal) {
                if (auto* dialog = qobject_cast<NoteEditorDialog*>(modal))
                    dialog->delete_button()->click();
            });
            viewer._open_note_editor(0, first_id);
        }
        QCOMPARE(stored(QStringLiteral("notes")), 6);
        QVERIFY(!page->note_markers().contains(first_id));
        QCOMPARE(refresh.size(), 9);
    }

    void a_failed_note_store_reopens_the_editor_with_the_text_data()
    {
        QTest::addColumn<bool>("new_note");
        QTest::newRow("placing a note") << true;
        QTest::newRow("editing a note") << false;
    }
    // Makes the first store fail and checks that the words typed so far come back in a second
    // editor. It covers placing a note, where the insert fails, and editing one, where the update
    // does.
    void a_failed_note_store_reopens_the_editor_with_the_text()
    {
        QFETCH(bool, new_note);
        PDFViewer viewer;
        show_loaded(viewer);
        qint64 edited = 0;
        if (!new_note) {
            place_note(viewer, 0, 0.5, 0.5, QStringLiteral("first words"));
            edited = viewer._notes_by_page.value(0).first().id;
        }
        const auto run = [](const QString& sql) {
            auto db = DatabaseManager::connect();
            db->execute(sql);
            db->commit();
        };
        // A trigger that raises ABORT makes the database itself refuse the write, so the viewer's
        // real storing code runs up to the failure. The note to be edited is stored before this
        // point, and the trigger for that case refuses UPDATE only.
        run(QStringLiteral("CREATE TRIGGER refuse_notes BEFORE %1 ON notes BEGIN SELECT RAISE(ABORT, 'refused'); END")
                .arg(new_note ? QStringLiteral("INSERT") : QStringLiteral("UPDATE")));
        // The failure is expected, so its log messages are swallowed until detach_sink below.
        logging::set_sink([](LogLevel, const QString&, const QString&, const QString&) {});
        QStringList opened_with;
        ModalResponder responder([&](QWidget* modal) {
            auto* dialog = qobject_cast<NoteEditorDialog*>(modal);
            if (!dialog)
                return;
            // Recording the text at each opening proves the sequence: an empty or stored text
            // first, then "typed words". Nothing is typed the second time, so the text saved at
            // the end can only come from what the viewer passed to the new editor. The trigger is
            // dropped before the save button is clicked, otherwise the editor would open a third
            // time.
            opened_with << dialog->editor()->toPlainText();
            if (opened_with.size() == 1) {
                dialog->editor()->setPlainText(QStringLiteral("typed words"));
            } else {
                // The database takes writes again; the second save goes through.
                run(QStringLiteral("DROP TRIGGER refuse_notes"));
            }
            dialog->save_button()->click();
        });
        if (new_note) {
            viewer._set_note_tool_active(true, QStringLiteral("button"));
            Q_EMIT viewer.page_widgets[0]->note_requested(0, 0.3, 0.3);
        } else {
            viewer._open_note_editor(0, edited);
        }
        logging::detach_sink();
        QCOMPARE(opened_with, QStringList({new_note ? QString() : QStringLiteral("first words"),
                                           QStringLiteral("typed words")}));
        QCOMPARE(stored(QStringLiteral("notes")), 1);
        auto db = DatabaseManager::connect();
        QCOMPARE(db->execute(QStringLiteral("SELECT note_text FROM notes")).fetchone()->value(0).toString(),
                 QStringLiteral("typed words"));
        // The failed attempt must not leave a second entry in memory; one note with the final text
        // remains.
        QCOMPARE(viewer._notes_by_page.value(0).size(), 1);
        QCOMPARE(viewer._notes_by_page.value(0).first().note_text, QStringLiteral("typed words"));
    }

    void notes_export_writes_durably_and_refuses_source_files()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        QMenu before;
        viewer._populate_note_options_menu(&before);
        QVERIFY(!before.actions().at(0)->isEnabled());
        // The note on the second page is placed first, so the file's order below shows that the
        // export goes by page and not by time of creation.
        place_note(viewer, 1, 0.5, 0.5, QStringLiteral("Second page\nmore"));
        place_note(viewer, 0, 0.5, 0.5, QStringLiteral("First page"));
        QMenu after;
        viewer._populate_note_options_menu(&after);
        QVERIFY(after.actions().at(0)->isEnabled());

        QString target;
        QStringList boxes;
        ModalResponder responder([&](QWidget* modal) {
            if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
                if (target.isEmpty()) {
                    dialog->reject();
                    return;
                }
                dialog->selectFile(target);
                // accept is not public in QFileDialog, so it is called by name. It is queued
                // because accepting an existing file opens the question whether to replace it,
                // inside accept itself. A timer does not fire again while its own handler is still
                // running, so a direct call would leave that question without an answer.
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                boxes << box->text();
                // Questions have a Yes button and get it clicked; an error box has none and is
                // simply accepted.
                box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click() : box->accept();
            }
        });
        const QString remembered_before = ExportLocationService::directory();

        viewer._export_notes_to_txt(); // cancelled
        QCOMPARE(ExportLocationService::directory(), remembered_before);

        QTemporaryDir out;
        target = out.filePath(QStringLiteral("notes.txt"));
        viewer._export_notes_to_txt();
        QFile written(target);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(written.readAll()),
                 QStringLiteral("Page number 1: First page\nPage number 2: Second page\nmore"));
        // Canonical paths are compared because a temporary directory can be reached through a
        // symbolic link, which would make equal folders look different.
        QCOMPARE(QDir(ExportLocationService::directory()).canonicalPath(), QDir(out.path()).canonicalPath());
        QVERIFY(boxes.isEmpty());

        // A failed write (the folder is a file) shows the error and remembers nothing.
        target = out.filePath(QStringLiteral("notes.txt/notes.txt"));
        viewer._export_notes_to_txt();
        QCOMPARE(boxes.size(), 1);
        QVERIFY(boxes.constFirst().startsWith(QStringLiteral("Export failed: ")));
        QCOMPARE(QDir(ExportLocationService::directory()).canonicalPath(), QDir(out.path()).canonicalPath());

        // The file of a library source, even through a hard link, is left untouched.
        const QString link_path = out.filePath(QStringLiteral("book-link.pdf"));
        // A hard link is a second name for the same file, so comparing paths cannot reveal that
        // this is the book. Writing to it could change the source all the same. Hard links need
        // both names on one file system, and both directories come from the default location of
        // QTemporaryDir.
        QVERIFY(::link(QFile::encodeName(_book).constData(), QFile::encodeName(link_path).constData()) == 0);
        QFile book(_book);
        QVERIFY(book.open(QIODevice::ReadOnly));
        // The bytes are kept to compare after each refused export. A PDF that is merely still
        // present would not be proof enough, since it could have been emptied or overwritten.
        const QByteArray original = book.readAll();
        book.close();
        for (const QString& source_target : {_book, link_path}) {
            boxes.clear();
            target = source_target;
            viewer._export_notes_to_txt();
            // The file dialog's question whether to replace the file, answered yes, then the refusal.
            QCOMPARE(boxes.size(), 2);
            QVERIFY2(boxes.at(0).contains(QFileInfo(source_target).fileName()), qPrintable(boxes.at(0)));
            QVERIFY2(boxes.at(1).startsWith(QStringLiteral("Export failed: ")), qPrintable(boxes.join(u'|')));
            QVERIFY(book.open(QIODevice::ReadOnly));
            QCOMPARE(book.readAll(), original);
            book.close();
        }
    }

    // Arming the tool in one viewer must disarm it in the other, with all its visible signs: the
    // mode, the checked button, the Escape shortcut and the note mode of the pages. The second
    // half goes through the ways in which a single viewer gives the tool up.
    void the_note_tool_is_armed_in_one_viewer_at_a_time()
    {
        PDFViewer left;
        PDFViewer right;
        show_loaded(left);
        show_loaded(right);
        left.add_note_button->click();
        QCOMPARE(left.annotation_tool_mode(), AnnotationToolMode::Note);
        QVERIFY(left._note_escape_shortcut->isEnabled());
        QVERIFY(left.page_widgets[0]->note_mode);
        right.add_note_button->click();
        QCOMPARE(right.annotation_tool_mode(), AnnotationToolMode::Note);
        QCOMPARE(left.annotation_tool_mode(), AnnotationToolMode::None);
        QVERIFY(!left.add_note_button->isChecked());
        QVERIFY(!left._note_escape_shortcut->isEnabled());
        QVERIFY(!left.page_widgets[0]->note_mode);

        const std::vector<std::pair<const char*, std::function<void()>>> disarmers = {
            {"selection", [&]() { select(right.page_widgets[0], QStringLiteral("Courts"), QStringLiteral("long")); }},
            {"escape", [&]() { right._note_escape_shortcut->activated(); }},
            {"close", [&]() { right.close_button->click(); }},
            {"error", [&]() {
                 // The error is shown in a modal box, so this entry brings its own responder,
                 // alive for just this call.
                 ModalResponder ok([](QWidget* modal) {
                     if (auto* box = qobject_cast<QMessageBox*>(modal))
                         box->accept();
                 });
                 right._show_viewer_error(QStringLiteral("broken"));
             }},
            {"reset", [&]() { right.clear_pdf(); }},
        };
        for (const auto& [name, disarm] : disarmers) {
            // Armed again and checked in each round, since otherwise a step that does nothing
            // would pass on the strength of the one before. The name is given as the failure
            // message to tell which step it was.
            right._set_note_tool_active(true, QStringLiteral("button"));
            QVERIFY2(right.annotation_tool_mode() == AnnotationToolMode::Note, name);
            disarm();
            QVERIFY2(right.annotation_tool_mode() == AnnotationToolMode::None, name);
            QVERIFY2(!right._note_escape_shortcut->isEnabled(), name);
            QVERIFY2(!right.add_note_button->isChecked(), name);
        }
    }

    // Annotations belong to the link between a project and a source, and without that link there
    // is nothing to attach them to. The text can still be selected, but the buttons stay disabled.
    void an_unlinked_pdf_offers_no_annotations()
    {
        PDFViewer viewer;
        show_loaded(viewer, _unlinked_source);
        QVERIFY(!viewer.project_source_id);
        QSignalSpy refresh(&viewer, &PDFViewer::index_refresh_requested);
        select(viewer.page_widgets[0], QStringLiteral("Courts"), QStringLiteral("long"));
        QVERIFY(!viewer.highlight_button->isEnabled());
        QVERIFY(!viewer.add_note_button->isEnabled());
        QVERIFY(!viewer.annotation_options_button->isEnabled());
        // Called directly, past the disabled buttons, because the methods must refuse by
        // themselves as well; a shortcut or another caller could reach them without the button.
        viewer._create_highlight_from_selection();
        viewer._set_note_tool_active(true, QStringLiteral("button"));
        QCOMPARE(viewer.annotation_tool_mode(), AnnotationToolMode::None);
        QCOMPARE(stored(QStringLiteral("highlights")), 0);
        QCOMPARE(refresh.size(), 0);
    }

    void a_failed_insert_changes_nothing()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        {
            auto db = DatabaseManager::connect();
            db->execute(QStringLiteral("CREATE TRIGGER refuse_highlights BEFORE INSERT ON highlights "
                                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
            db->commit();
        }
        int reported = 0;
        // Counts the critical log entry of an exception that reached the general handler; exactly
        // one is expected for the whole attempt, although three lines were selected. The sink
        // refers to the local counter, so it is detached before the test ends.
        logging::set_sink([&reported](LogLevel level, const QString&, const QString& message, const QString&) {
            if (level == LogLevel::Critical && message.startsWith(QStringLiteral("Unhandled exception")))
                ++reported;
        });
        QSignalSpy refresh(&viewer, &PDFViewer::index_refresh_requested);
        PDFPageLabel* page = viewer.page_widgets[0];
        select(page, QStringLiteral("Courts"), QStringLiteral("explains."));
        viewer._create_highlight_from_selection();
        logging::detach_sink();
        QCOMPARE(reported, 1);
        QCOMPARE(stored(QStringLiteral("highlights")), 0);
        QVERIFY(page->highlights().isEmpty());
        // The viewer's lists and the history may change only after the store has succeeded. An
        // entry left in the history here would offer an undo for highlights that do not exist.
        QVERIFY(viewer._highlights_by_page.value(0).isEmpty());
        QVERIFY(viewer._highlight_history.isEmpty());
        QVERIFY(page->has_selection()); // the user can try again
        QCOMPARE(refresh.size(), 0);
    }
};

// Supplies main() with a QApplication, which the widgets need, and runs the slots of the class.
// The .moc include has to follow the class because a Q_OBJECT class defined in a source file has
// its generated code compiled as part of that file.
QTEST_MAIN(TestPdfAnnotations)
#include "test_pdf_annotations.moc"
