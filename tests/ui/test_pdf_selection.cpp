#include "database/db_manager.h"
#include "fixtures/core/page_number_pdfs.h"
#include "fixtures/core/passage_pdfs.h"
#include "support/raw_pdf.h"
#include "support/temp_storage.h"
#include "core/spelling_dictionary.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "support/viewer_opening.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/split_pdf_viewer.h"
#include "ui/components/toast_notification.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QMutex>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWaitCondition>

#include <memory>
#include <set>

using namespace velmoran;

namespace {

constexpr double BODY = 120.0;
constexpr double PITCH = 16.0;
constexpr double MID_LINE = 425.0;

test::FixturePage book_page(const QStringList& body, const QString& foot = QString())
{
    test::FixturePage page;
    page.texts.push_back({72, 40, QStringLiteral("Journal of Tests, Vol. 3, No. 4"), 9});
    for (int i = 0; i < body.size(); ++i)
        page.texts.push_back({72, BODY + PITCH * i, body[i], 11});
    if (!foot.isEmpty())
        page.texts.push_back({290, 810, foot, 9});
    return page;
}

// Writes pages given as mutool page descriptions into `dir`/`name`; its path, or empty.
QString make_described_pdf(const QString& dir, const QString& name, const QStringList& descriptions)
{
    const QString work = QDir(dir).filePath(name + QStringLiteral(".pages"));
    QDir().mkpath(work);
    QStringList arguments{QStringLiteral("create"), QStringLiteral("-o"), QDir(dir).filePath(name)};
    for (int i = 0; i < descriptions.size(); ++i) {
        QFile file(QDir(work).filePath(QStringLiteral("page%1.txt").arg(i)));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(descriptions[i].toLatin1());
        arguments << file.fileName();
    }
    return QProcess::execute(QStringLiteral("mutool"), arguments) == 0 ? QDir(dir).filePath(name) : QString();
}

// One line of Helvetica at (x, baseline y from the top) of a letter page; the text is Latin-1,
// with \223 and \224 (octal) for curly quotation marks.
QString text_line(double x, double y, const QString& text, double size = 10)
{
    return QStringLiteral("BT /HE %1 Tf 1 0 0 1 %2 %3 Tm (%4) Tj ET\n").arg(size).arg(x).arg(792 - y).arg(text);
}

constexpr int JOURNAL_LINES = 40;
constexpr double JOURNAL_TOP = 110;
constexpr double JOURNAL_PITCH = 13;

QString journal_line(int page, int column, int line)
{
    static const QStringList words{
        QStringLiteral("count"), QStringLiteral("models"), QStringLiteral("describe"), QStringLiteral("how"),
        QStringLiteral("often"), QStringLiteral("events"), QStringLiteral("occur"), QStringLiteral("within"),
        QStringLiteral("fixed"), QStringLiteral("periods"), QStringLiteral("and"), QStringLiteral("their"),
        QStringLiteral("variance"), QStringLiteral("may"), QStringLiteral("exceed"), QStringLiteral("the"),
        QStringLiteral("mean")};
    QStringList picked;
    for (int k = 0; k < 7; ++k)
        picked << words[(page * 5 + column * 3 + line * 7 + k * 2) % words.size()];
    return picked.join(QLatin1Char(' '));
}

// A journal article of 24 two-column letter pages with a running head on every page: authors and
// page number on even pages, page number and journal on odd ones, set apart above the text but
// lower than the top 8 % of the page.
// Page 22 ends its right column with "can be computed." and page 23 opens its left column with a
// section heading; its second line sets quotation marks closer than a word space, as typesetters
// do.
QStringList journal_pages()
{
    QStringList pages;
    for (int page = 1; page <= 24; ++page) {
        QString out = QStringLiteral("%%MediaBox 0 0 612 792\n%%Font HE Helvetica\n");
        if (page % 2 == 0) {
            out += text_line(72, 76, QStringLiteral("Achim Zeileis, Christian Kleiber, Simon Jackman"), 9);
            out += text_line(528, 76, QString::number(page), 9);
        } else {
            out += text_line(72, 76, QString::number(page), 9);
            out += text_line(400, 76, QStringLiteral("Journal of Statistical Software"), 9);
        }
        for (int column = 0; column < 2; ++column) {
            for (int line = 0; line < JOURNAL_LINES; ++line) {
                const double x = column == 0 ? 72 : 320;
                const double y = JOURNAL_TOP + JOURNAL_PITCH * line;
                QString text = journal_line(page, column, line);
                if (page == 22 && column == 1 && line == JOURNAL_LINES - 1)
                    text = QStringLiteral("and the likelihood can be computed.");
                if (page == 23 && column == 0 && line == 0)
                    text = QStringLiteral("C. Methods for count data");
                if (page == 23 && column == 0 && line == 1) {
                    // The words (78.93 pt), a gap of 1.2 pt, the quoted word (34.45 pt), 1.2 pt, "or".
                    out += text_line(x, y, QStringLiteral("fitted by means of"));
                    out += text_line(x + 80.13, y, QStringLiteral("\\223hurdle\\224"));
                    out += text_line(x + 115.78, y, QStringLiteral("or"));
                    continue;
                }
                out += text_line(x, y, text);
            }
        }
        pages << out;
    }
    return pages;
}

// A report of six short pages (612 x 420 pt) with a running head "Merchants and Ledgers" and its
// page number set apart above the text, lower than the top 8 %, on every page but the fourth,
// which opens a section: its heading "2 Methods" stands where the head would, 18 pt above the
// text. The third page's last line, a count, stands 24 pt below the text above it, lower than
// the bottom 12 % but above the bottom 8 %.
constexpr double REPORT_HEIGHT = 420;
constexpr int REPORT_LINES = 20;

// The baseline of a page's first line of text.
double report_top(int page)
{
    return page == 3 ? 80 : 74;
}

QString report_line(int page, int line)
{
    static const QStringList lines{
        QStringLiteral("The cohort was drawn from the harbour towns"), QStringLiteral("along the northern coast over two winters"),
        QStringLiteral("and every household was visited in person"), QStringLiteral("by one of the four field workers of the study"),
        QStringLiteral("who kept a ledger of each visit and its answers"), QStringLiteral("written out again in the evening for the archive")};
    return QStringLiteral("p%1 ").arg(page + 1) + lines[(page + line) % lines.size()];
}

QStringList report_pages()
{
    const auto at = [](double x, double y, const QString& text, double size) {
        return QStringLiteral("BT /HE %1 Tf 1 0 0 1 %2 %3 Tm (%4) Tj ET\n").arg(size).arg(x).arg(REPORT_HEIGHT - y).arg(text);
    };
    QStringList pages;
    for (int page = 0; page < 6; ++page) {
        QString out = QStringLiteral("%%MediaBox 0 0 612 %1\n%%Font HE Helvetica\n").arg(REPORT_HEIGHT);
        const double top = report_top(page);
        if (page == 3) {
            out += at(72, 46, QStringLiteral("2 Methods"), 12);
        } else {
            out += at(72, 40, QStringLiteral("Merchants and Ledgers"), 9);
            out += at(528, 40, QString::number(page + 1), 9);
        }
        for (int line = 0; line < REPORT_LINES; ++line)
            out += at(72, top + 14 * line, report_line(page, line), 10);
        if (page == 2)
            out += at(72, top + 14 * (REPORT_LINES - 1) + 37, QStringLiteral("Participants enrolled in total: 1204"), 10);
        pages << out;
    }
    return pages;
}

// The report's pages with heads naming the chapter and section (9 pt, where the report's heads
// stand) and their page numbers in the foot; the third page's section is begun and ended on it,
// so its head repeats on no page around it.
QStringList sectioned_report_pages()
{
    const auto at = [](double x, double y, const QString& text, double size) {
        return QStringLiteral("BT /HE %1 Tf 1 0 0 1 %2 %3 Tm (%4) Tj ET\n").arg(size).arg(x).arg(REPORT_HEIGHT - y).arg(text);
    };
    static const QStringList heads{QStringLiteral("1 Sampling 1.1 Frames"), QStringLiteral("1 Sampling 1.1 Frames"),
                                   QStringLiteral("1 Sampling 1.2 Strata"), QStringLiteral("1 Sampling 1.3 Weights"),
                                   QStringLiteral("1 Sampling 1.3 Weights")};
    QStringList pages;
    for (int page = 0; page < heads.size(); ++page) {
        QString out = QStringLiteral("%%MediaBox 0 0 612 %1\n%%Font HE Helvetica\n").arg(REPORT_HEIGHT);
        out += at(72, 40, heads[page], 9);
        for (int line = 0; line < REPORT_LINES; ++line)
            out += at(72, report_top(page) + 14 * line, report_line(page, line), 10);
        out += at(300, 400, QString::number(page + 1), 9);
        pages << out;
    }
    return pages;
}

// Eight letter pages with running heads that carry no number. As a book (memoir) sets them: the
// chapter on left-hand (even) pages, the section on right-hand ones, which changes, 10 pt like
// the text and 30 pt above it; the page number alone in the foot at seven eighths of the page.
// As a journal (acmart) sets them: the title and the venue on alternate pages, 7 pt, in two
// pieces just below the top 8 %, 9 pt text 13 pt below.
constexpr int HEADED_LINES = 40;

double headed_baseline(bool journal, int line)
{
    return journal ? 94 + 11.0 * line : 122 + 12.0 * line;
}

QString headed_line(int page, int line)
{
    return QStringLiteral("p%1 line %2 of the chapter's text runs on here").arg(page + 1).arg(line);
}

QStringList headed_pages(bool journal)
{
    static const QStringList sections{QStringLiteral("6.3. Sectional headings"), QStringLiteral("6.4. Book and part headings"),
                                      QStringLiteral("6.5. Chapter headings"), QStringLiteral("6.5. Chapter headings")};
    QStringList pages;
    for (int page = 0; page < 8; ++page) {
        QString out = QStringLiteral("%%MediaBox 0 0 612 792\n%%Font HE Helvetica\n");
        const bool left = page % 2 == 0;
        if (journal) {
            const QString venue = QStringLiteral("Conference acronym XX, June 03-05, 2018, Woodstock, NY");
            out += text_line(54, 69, left ? venue : QStringLiteral("The Name of the Title Is Hope"), 7);
            out += text_line(left ? 520 : 388, 69, left ? QStringLiteral("Trovato et al.") : venue, 7);
        } else {
            out += left ? text_line(127, 86, QStringLiteral("6. DOCUMENT DIVISIONS"), 10)
                        : text_line(358, 86, sections[page / 2], 10);
            out += text_line(left ? 127 : 474, 697, QString::number(page + 83), 10);
        }
        for (int line = 0; line < HEADED_LINES; ++line)
            out += text_line(72, headed_baseline(journal, line), headed_line(page, line), journal ? 9 : 10);
        pages << out;
    }
    return pages;
}

// Eight letter pages as a book with a deep top margin sets them (amsmath's documentation): heads
// `middle` of the way down the page (the middle of their letters), the page number at the outer
// end, the chapter on left-hand pages and the section on right-hand ones; the text 10 pt, 24 pt
// below the head.
double low_headed_baseline(double middle, int line)
{
    return 792 * middle + 2.5 + 24 + 12.0 * line;
}

QStringList low_headed_pages(double middle)
{
    static const QStringList sections{QStringLiteral("4.1. DISPLAYED EQUATIONS"), QStringLiteral("4.2. MATH SPACING COMMANDS"),
                                      QStringLiteral("4.3. DOTS"), QStringLiteral("4.4. NONBREAKING DASHES")};
    QStringList pages;
    for (int page = 0; page < 8; ++page) {
        QString out = QStringLiteral("%%MediaBox 0 0 612 792\n%%Font HE Helvetica\n");
        const QString number = QString::number(page + 11);
        out += page % 2 == 0 ? text_line(72, 792 * middle + 2.5, number + QStringLiteral(" 4. MISCELLANEOUS MATHEMATICAL FEATURES"), 8)
                             : text_line(300, 792 * middle + 2.5, sections[page / 2] + QLatin1Char(' ') + number, 8);
        for (int line = 0; line < HEADED_LINES; ++line)
            out += text_line(72, low_headed_baseline(middle, line), headed_line(page, line));
        pages << out;
    }
    return pages;
}

constexpr double COLUMN_TOP = 110;
constexpr double COLUMN_PITCH = 16;
constexpr double RIGHT_COLUMN_DROP = 8;

QString column_line(int column, int line)
{
    return column == 0 ? QStringLiteral("left column line %1 reads down the page").arg(line)
                       : QStringLiteral("right column line %1 goes on after it").arg(line);
}

// A page in two columns of ten lines under a title across both; the right column is set half a
// line lower than the left, so that beside the gap under a left line lies a right one.
QStringList two_column_pages()
{
    QString out = QStringLiteral("%%MediaBox 0 0 612 792\n%%Font HE Helvetica\n");
    out += text_line(72, 70, QStringLiteral("A title set across both columns of the page, as articles open"), 14);
    for (int column = 0; column < 2; ++column) {
        for (int line = 0; line < 10; ++line)
            out += text_line(column == 0 ? 72 : 320, COLUMN_TOP + COLUMN_PITCH * line + (column == 0 ? 0 : RIGHT_COLUMN_DROP),
                             column_line(column, line));
    }
    return {out};
}

QString column_lines(int column, int from, int through)
{
    QStringList lines;
    for (int line = from; line <= through; ++line)
        lines << column_line(column, line);
    return lines.join(QLatin1Char(' '));
}

} // namespace

// Holds the reading of the pages' running heads where it happens, and tells which threads read
// which pages. A reading on the window's thread is recorded but never held (it would hang the test).
struct HeldHeadReading {
    QMutex lock;
    QWaitCondition opened;
    bool held = true;
    QList<QThread*> readers;
    QList<int> pages;

    static std::shared_ptr<HeldHeadReading> install()
    {
        auto reading = std::make_shared<HeldHeadReading>();
        PDFViewer::_page_read_probe = [reading](int page) {
            QMutexLocker locker(&reading->lock);
            reading->readers.append(QThread::currentThread());
            reading->pages.append(page);
            const QDeadlineTimer limit(60000);
            while (reading->held && QThread::currentThread() != qApp->thread() && !limit.hasExpired())
                reading->opened.wait(&reading->lock, limit);
        };
        return reading;
    }
    void release()
    {
        QMutexLocker locker(&lock);
        held = false;
        opened.wakeAll();
    }
    // Every page read so far was read off the window's thread.
    bool read_off_the_window_thread()
    {
        QMutexLocker locker(&lock);
        return !readers.isEmpty() && !readers.contains(qApp->thread());
    }
    bool read(int page)
    {
        QMutexLocker locker(&lock);
        return pages.contains(page);
    }
};

class TestPdfSelection : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QTemporaryDir _dir;
    QString _book;
    QString _paper;
    int _project = 0;
    int _source = 0;

    // Shows `path` (the book by default) with every one of its `pages` pages drawn.
    void show_loaded(PDFViewer& viewer, const QString& path = {}, int pages = 6)
    {
        viewer.resize(1100, 800);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QVERIFY(test::open_in_viewer(viewer, path.isEmpty() ? _book : path, _source, _project));
        QCOMPARE(viewer.page_count, pages);
        for (int page = 0; page < viewer.page_count; ++page)
            viewer._request_page_render(page);
        for (PDFPageLabel* canvas : viewer.page_widgets)
            QTRY_VERIFY_WITH_TIMEOUT(!canvas->words.isEmpty(), 20000);
    }

    // Reading-order position of the `occurrence`-th character of `needle` on the page.
    static int position_of(const PDFPageLabel* canvas, const QString& needle, int offset = 0)
    {
        QString joined;
        for (const TextUnit& unit : canvas->_ordered_units())
            joined += unit.text;
        const int found = static_cast<int>(joined.indexOf(needle));
        return found < 0 ? -1 : found + offset;
    }

    static void select(PDFPageLabel* canvas, int anchor, int current)
    {
        canvas->_selection_anchor_index = anchor;
        canvas->_selection_current_index = current;
        canvas->_update_selection_from_indices(true);
    }

    static QPoint center_of(const PDFPageLabel* canvas, int position)
    {
        return text_selection::unit_center(canvas->_ordered_units()[position].rect);
    }

    static void send_mouse(PDFPageLabel* canvas, QEvent::Type type, QPoint local, QPoint global)
    {
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(local), QPointF(global), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(canvas, &event);
    }

    static void drag(PDFPageLabel* canvas, QPoint from, PDFPageLabel* over, QPoint to)
    {
        send_mouse(canvas, QEvent::MouseButtonPress, from, canvas->mapToGlobal(from));
        const QPoint global = over->mapToGlobal(to);
        send_mouse(canvas, QEvent::MouseMove, canvas->mapFromGlobal(global), global);
        send_mouse(canvas, QEvent::MouseButtonRelease, canvas->mapFromGlobal(global), global);
    }


    // A paper long enough that its later pages are laid out after it opens.
    QString long_paper()
    {
        if (!_paper.isEmpty())
            return _paper;
        std::vector<test::FixturePage> pages;
        // The lines sit mid-page, where a page scrolled to lies in view however tall it is drawn.
        for (int page = 1; page <= 30; ++page) {
            test::FixturePage fixture;
            fixture.texts.push_back({72, MID_LINE, QStringLiteral("Page %1 opens with merchants trading grain and cloth.").arg(page), 11});
            fixture.texts.push_back({72, MID_LINE + PITCH, QStringLiteral("Its second line speaks of ledgers kept in ports."), 11});
            fixture.texts.push_back({290, 780, QString::number(page), 9});
            if (page == 1) {
                // A title page of its own size, as journals often have: the pages read later stand
                // in with its size until their own sizes are known.
                fixture.width = 612;
                fixture.height = 792;
            }
            pages.push_back(fixture);
        }
        _paper = test::make_pdf(_dir.path(), QStringLiteral("paper.pdf"), pages);
        return _paper;
    }

    // Drags as a user does, through the window (the widget under the pointer takes the press),
    // over the first body line of `page` placed where the PDF itself puts its words, then presses
    // Ctrl+C; returns what the viewer copied. The page's own text boxes are not consulted: a
    // page whose boxes do not match what it shows selects nothing here.
    static QString drag_first_line_and_copy(PDFViewer& viewer, const QString& path, int page)
    {
        PDFPageLabel* canvas = viewer.page_widgets.value(page);
        if (!canvas)
            return QStringLiteral("<no canvas>");
        // The user waits until the page is drawn and the view has settled.
        if (!QTest::qWaitFor([&] {
                return canvas->has_rendered_pixmap() && !viewer._active_renders.contains(page)
                       && !viewer._resize_refresh_timer->isActive() && !viewer._visible_pages_timer->isActive();
            }, 20000))
            return QStringLiteral("<not drawn>");
        QTest::qWait(50);
        std::vector<pdf::Word> line;
        for (const pdf::Word& word : pdf::PdfDocument::open(path).page(page).words())
            if (std::abs(word.bbox.bottom() - MID_LINE) < 6)
                line.push_back(word);
        if (line.empty())
            return QStringLiteral("<no line>");
        const QSizeF shown = pdf::PdfDocument::open(path).page_size(page);
        const double sx = canvas->width() / shown.width();
        const double sy = canvas->height() / shown.height();
        const double y = (line.front().bbox.top() + line.front().bbox.bottom()) / 2 * sy;
        const QPoint from(int((line.front().bbox.left() + 1.5) * sx), int(y));
        const QPoint to(int((line.back().bbox.right() - 1.0) * sx), int(y));
        return drag_and_copy(viewer, canvas, from, to);
    }

    // Presses at `from` on the canvas, drags to `to` and releases, through the window as a user
    // does, then presses Ctrl+C; returns what the viewer copied.
    static QString drag_and_copy(PDFViewer& viewer, PDFPageLabel* canvas, QPoint from, QPoint to)
    {
        const QString failure = drag_through_window(viewer, canvas, from, canvas, to);
        if (!failure.isEmpty())
            return failure;
        const QString result = copy_through_window(viewer);
        viewer.clear_text_selection();
        return result;
    }

    // Presses at `from` on `canvas`, drags to `to` on `over` and releases, through the window as
    // a user does; empty, or why the drag could not be made.
    static QString drag_through_window(PDFViewer& viewer, PDFPageLabel* canvas, QPoint from, PDFPageLabel* over, QPoint to)
    {
        QWidget* window = viewer.window();
        const QPoint window_from = canvas->mapTo(window, from);
        const QPoint window_to = over->mapTo(window, to);
        QWidget* viewport = viewer._scroll_area->viewport();
        if (!viewport->rect().contains(viewport->mapFrom(window, window_from))
            || !viewport->rect().contains(viewport->mapFrom(window, window_to)))
            return QStringLiteral("<line out of view>");
        QWindow* handle = window->windowHandle();
        QTest::mousePress(handle, Qt::LeftButton, {}, window_from);
        QTest::mouseMove(handle, (window_from + window_to) / 2);
        QTest::mouseMove(handle, window_to);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, window_to);
        return {};
    }

    // Ctrl+C on the widget holding the focus; what the viewer copied, with the last page of the
    // copy when asked.
    // A copy that waits for the neighbouring pages' running heads is read on workers: on a loaded
    // machine that takes seconds, so the wait is long; it ends as soon as the copy comes.
    static QString copy_through_window(PDFViewer& viewer, int* last_page = nullptr, int wait_ms = 30000)
    {
        QString copied = QStringLiteral("<nothing copied>");
        const QMetaObject::Connection connection = QObject::connect(
            &viewer, &PDFViewer::copy_event, &viewer, [&copied, last_page](const QString& text, int, int, int, int last) {
                copied = text;
                if (last_page)
                    *last_page = last;
            });
        QWidget* window = viewer.window();
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_C,
                        Qt::ControlModifier);
        QTest::qWaitFor([&] { return copied != QStringLiteral("<nothing copied>"); }, wait_ms);
        QObject::disconnect(connection);
        return copied;
    }

    // Ctrl+C on the widget holding the focus, not waiting for the copy: `copied` and `cited_last`
    // take it when it comes.
    static void press_copy_keys(PDFViewer& viewer, QString* copied, int* cited_last)
    {
        *copied = QStringLiteral("<nothing copied>");
        QObject::connect(&viewer, &PDFViewer::copy_event, &viewer,
                         [copied, cited_last](const QString& text, int, int, int, int last) {
                             *copied = text;
                             *cited_last = last;
                         });
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : viewer.window(), Qt::Key_C,
                        Qt::ControlModifier);
    }

    // The box of the word `needle` (its first occurrence) where the PDF puts it, in the pixels of
    // the canvas showing its page; or the word whose box holds the point (x, y) in points.
    static QRect word_box(const QString& path, const PDFPageLabel* canvas, const QString& needle,
                          std::optional<QPointF> at = std::nullopt)
    {
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        const QSizeF shown = document.page_size(canvas->page_index());
        const double sx = canvas->width() / shown.width();
        const double sy = canvas->height() / shown.height();
        for (const pdf::Word& word : document.page(canvas->page_index()).words()) {
            if (at ? !word.bbox.contains(*at) : word.text != needle)
                continue;
            return QRect(QPoint(int(std::ceil(word.bbox.left() * sx)), int(std::ceil(word.bbox.top() * sy))),
                         QPoint(int(word.bbox.right() * sx), int(word.bbox.bottom() * sy)));
        }
        return {};
    }

    // The canvas box of the first or last word of a report page's line of text.
    static QRect report_word_box(const QString& path, const PDFPageLabel* canvas, int page, int line, bool first)
    {
        const QString text = report_line(page, line);
        const QString needle = first ? text.section(QLatin1Char(' '), 0, 0) : text.section(QLatin1Char(' '), -1);
        const double baseline = report_top(page) + 14 * line;
        for (const pdf::Word& word : pdf::PdfDocument::open(path).page(page).words())
            if (word.text == needle && std::abs(word.bbox.center().y() - (baseline - 3)) < 6)
                return word_box(path, canvas, {}, word.bbox.center());
        return QRect();
    }

    // A point by a word's box, then moved by `offset`: "C" its centre, "L" and "R" the middle of
    // its left and right edges, "T" its top left corner, "B" the middle of its bottom edge.
    static QPoint by_box(const QRect& box, const QString& anchor, QPoint offset)
    {
        const int middle = box.center().y();
        QPoint point = box.center();
        if (anchor == QStringLiteral("L"))
            point = {box.left(), middle};
        else if (anchor == QStringLiteral("R"))
            point = {box.right(), middle};
        else if (anchor == QStringLiteral("T"))
            point = box.topLeft();
        else if (anchor == QStringLiteral("B"))
            point = {box.center().x(), box.bottom()};
        return point + offset;
    }

    // Shows the viewer at `size` and opens `path` in it; false when the window never showed.
    bool show_and_open(PDFViewer& viewer, const QString& path, QSize size)
    {
        viewer.resize(size);
        viewer.show();
        if (!QTest::qWaitForWindowExposed(&viewer))
            return false;
        return test::open_in_viewer(viewer, path, _source, _project);
    }

    // Shows the viewer with `path` open at the top of `page` and waits until that page is drawn;
    // its canvas, or null.
    PDFPageLabel* open_at_page(PDFViewer& viewer, const QString& path, int page)
    {
        if (!show_and_open(viewer, path, QSize(1200, 860)))
            return nullptr;
        viewer.scroll_to_page(page);
        return settled(viewer, page);
    }

    // Waits until the page's canvas is drawn with its text and the view has settled.
    static PDFPageLabel* settled(PDFViewer& viewer, int page)
    {
        PDFPageLabel* canvas = nullptr;
        if (!QTest::qWaitFor([&] {
                canvas = viewer.page_widgets.value(page);
                return canvas && canvas->has_rendered_pixmap() && !canvas->words.isEmpty()
                       && !viewer._active_renders.contains(page) && !viewer._resize_refresh_timer->isActive()
                       && !viewer._visible_pages_timer->isActive();
            }, 20000))
            return nullptr;
        QTest::qWait(50);
        return viewer.page_widgets.value(page);
    }

    // Two paragraphs with white space between their lines: the first ends on a short line, the
    // second begins two lines below it.
    QString paragraphs()
    {
        test::FixturePage page;
        page.texts.push_back({72, 300, QStringLiteral("Merchants kept ledgers of every promise they made to"), 11});
        page.texts.push_back({72, 320, QStringLiteral("partners abroad, and they copied each letter before it"), 11});
        page.texts.push_back({72, 340, QStringLiteral("was sent."), 11});
        page.texts.push_back({72, 400, QStringLiteral("A second paragraph begins here and runs on for a while."), 11});
        return test::make_pdf(_dir.path(), QStringLiteral("paragraphs.pdf"), {page});
    }

    // Shows the viewer, opens `path` and waits until its first page is drawn with its text;
    // returns that page, or null when it never came.
    PDFPageLabel* open_drawn(PDFViewer& viewer, const QString& path)
    {
        viewer.resize(1200, 860);
        viewer.show();
        if (!QTest::qWaitForWindowExposed(&viewer))
            return nullptr;
        if (!test::open_in_viewer(viewer, path, _source, _project))
            return nullptr;
        PDFPageLabel* canvas = viewer.page_widgets.value(0);
        if (!canvas
            || !QTest::qWaitFor([canvas] { return canvas->has_rendered_pixmap() && !canvas->words.isEmpty(); }, 20000))
            return nullptr;
        return canvas;
    }

    // The canvas was handed its page's reading with its words (nothing of it is left to work out
    // on the window's thread), and that reading is the one the canvas works out itself from the
    // same words when it has to.
    static void verify_reading_as_the_canvas_works_it_out(const PDFPageLabel* canvas)
    {
        QVERIFY(canvas->_turn && canvas->_reading_order && canvas->_furniture && canvas->_lines);
        PDFPageLabel own(canvas->page_index());
        own.setFixedSize(canvas->size());
        own.set_rendered_content(QImage(), canvas->words);
        QCOMPARE(own._reading_turn(), canvas->_reading_turn());
        QVERIFY(own._ordered_units() == canvas->_ordered_units());
        const text_selection::PageFurniture& kept = canvas->_page_furniture();
        const text_selection::PageFurniture& worked_out = own._page_furniture();
        QCOMPARE(kept.canvas_height, worked_out.canvas_height);
        QCOMPARE(kept.in_body, worked_out.in_body);
        const auto bounds = [](const text_selection::PageFurniture& furniture) {
            std::vector<std::pair<int, int>> out;
            for (const text_selection::VisualLine& line : furniture.lines)
                out.emplace_back(line.first, line.last);
            return out;
        };
        QCOMPARE(bounds(kept), bounds(worked_out));
        const auto rows = [](const text_selection::PageFurniture& furniture) {
            std::vector<std::pair<QString, std::vector<int>>> out;
            for (const text_selection::EdgeRow& row : furniture.rows)
                out.emplace_back(row.text, row.positions);
            return out;
        };
        QCOMPARE(rows(kept), rows(worked_out));
        QCOMPARE(text_selection::edge_furniture_positions(kept, {}), text_selection::edge_furniture_positions(worked_out, {}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _book = test::make_pdf(
            _dir.path(), QStringLiteral("book.pdf"),
            {book_page({QStringLiteral("Courts have long disagreed about treaties."),
                        QStringLiteral("The treaty was read by the court in the")},
                       QStringLiteral("1")),
             book_page({QStringLiteral("following way, as the next section explains."),
                        QStringLiteral("Another sentence on the second page.")}),
             book_page({QStringLiteral("The third page discusses the words of inter-")}, QStringLiteral("3")),
             book_page({QStringLiteral("national law as the court defined it."),
                        QStringLiteral("The fourth page goes on with more text here.")}),
             book_page({QStringLiteral("The fifth page begins with this sentence and"),
                        QStringLiteral("ends on this line with a full stop.")}),
             book_page({QStringLiteral("there is no evidence for this")})});
        QVERIFY(!_book.isEmpty());
        DatabaseManager::initialize_schema();
        auto db = DatabaseManager::connect();
        _project = int(db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Reading')")).lastrowid());
        _source = int(db->execute(QStringLiteral("INSERT INTO sources (title, file_path, source_type) VALUES (?, ?, ?)"),
                                  {QStringLiteral("Book"), _book, QStringLiteral("book")})
                          .lastrowid());
        db->commit();
    }


    // The dictionary that mends a line-break hyphen is read on the pool once a selection is
    // made. A copy that comes before it is read is made when it is, not waited for on this
    // thread, and the copies behind it keep their order. Runs first: nothing has read the
    // English dictionary yet.
    void a_copy_does_not_wait_here_for_a_dictionary_being_read()
    {
        const QString path = test::make_pdf(_dir.path(), QStringLiteral("hyphen.pdf"),
                                            {book_page({QStringLiteral("The parts of this study were con-"),
                                                        QStringLiteral("tributed by many hands over the years.")})});
        PDFViewer viewer;
        viewer.resize(1100, 800);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QVERIFY(test::open_in_viewer(viewer, path, _source, _project));
        viewer._request_page_render(0);
        PDFPageLabel* page = viewer.page_widgets[0];
        QTRY_VERIFY_WITH_TIMEOUT(!page->words.isEmpty(), 20000);
        QStringList copies;
        connect(&viewer, &PDFViewer::copy_event, this, [&copies](const QString& text) { copies << text; });
        connect(&viewer, &PDFViewer::copy_event_paraphrase, this,
                [&copies](const QString& text) { copies << QStringLiteral("paraphrase: ") + text; });

        QVERIFY(!spelling::is_read(QStringLiteral("en")));
        select(page, position_of(page, QStringLiteral("The parts")), position_of(page, QStringLiteral("years."), 5));
        viewer._copy_from_focused_page(false);
        QVERIFY(copies.isEmpty());
        select(page, position_of(page, QStringLiteral("tributed")), position_of(page, QStringLiteral("hands"), 4));
        viewer._copy_from_focused_page(true);
        QVERIFY(copies.isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(copies.size(), 2, 30000);
        QCOMPARE(copies, (QStringList{QStringLiteral("The parts of this study were contributed by many hands over the years."),
                                      QStringLiteral("paraphrase: tributed by many hands")}));
        // Once it is read, a copy is made at once.
        select(page, position_of(page, QStringLiteral("The parts")), position_of(page, QStringLiteral("years."), 5));
        viewer._copy_from_focused_page(false);
        QCOMPARE(copies.size(), 3);
        QCOMPARE(copies.last(), copies.first());
    }
    void cleanup() { PDFViewer::clear_runtime_caches(); }

    // A printed line that the page's text layer cuts into pieces (a contents entry with its number,
    // title and page set apart) is still one line to a drag along it.
    void a_drag_along_a_line_cut_into_pieces_selects_across_them()
    {
        test::FixturePage page;
        page.texts.push_back({72, MID_LINE, QStringLiteral("4.1"), 11});
        page.texts.push_back({150, MID_LINE, QStringLiteral("Using multiple fonts"), 11});
        page.texts.push_back({500, MID_LINE, QStringLiteral("7"), 11});
        page.texts.push_back({72, MID_LINE + PITCH, QStringLiteral("4.2"), 11});
        page.texts.push_back({150, MID_LINE + PITCH, QStringLiteral("Script and scriptscript fonts"), 11});
        page.texts.push_back({500, MID_LINE + PITCH, QStringLiteral("9"), 11});
        const QString path = test::make_pdf(_dir.path(), QStringLiteral("contents.pdf"), {page});
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        PDFPageLabel* canvas = open_drawn(viewer, path);
        QVERIFY(canvas);
        // The pieces are apart in the text layer: "4.1" and the title are not one (block, line).
        const TextUnits& ordered = canvas->_ordered_units();
        const auto key_of = [&](const QString& needle) {
            const TextUnit& unit = ordered[position_of(canvas, needle)];
            return std::pair(unit.block, unit.line);
        };
        QVERIFY(key_of(QStringLiteral("4.1")) != key_of(QStringLiteral("Using")));

        std::vector<pdf::Word> words;
        for (const pdf::Word& word : pdf::PdfDocument::open(path).page(0).words())
            if (std::abs(word.bbox.bottom() - MID_LINE) < 6)
                words.push_back(word);
        QVERIFY(words.size() >= 4);
        std::sort(words.begin(), words.end(), [](const pdf::Word& a, const pdf::Word& b) { return a.bbox.left() < b.bbox.left(); });
        const double scale = canvas->width() / 595.0;
        const pdf::Word& fonts = words[words.size() - 2];
        const int y = int((words.front().bbox.top() + words.front().bbox.bottom()) / 2 * scale);
        viewer._scroll_area->ensureVisible(0, canvas->y() + y, 0, 200);
        QTest::qWait(50);
        QCOMPARE(drag_and_copy(viewer, canvas, QPoint(int((words.front().bbox.left() + 1) * scale), y),
                               QPoint(int((fonts.bbox.right() - 1) * scale), y)),
                 QStringLiteral("4.1 Using multiple fonts"));
    }

    // A page turned by its /Rotate whose text is stored upright shows its lines running down (90),
    // across upside down (180) or up (270) the screen: a drag along a line selects that line and
    // copies its words as words, and the highlight boxes of the selection cover the line as shown.
    void a_drag_along_a_line_of_a_turned_page_copies_its_words()
    {
        const QString first = QStringLiteral("The turned page keeps its ledger of grain prices.");
        const QString second = QStringLiteral("A second line lists the ports along the coast.");
        for (const int rotate : {90, 180, 270}) {
            const QString work = _dir.filePath(QStringLiteral("turned_%1").arg(rotate));
            QDir().mkpath(work);
            QFile description(work + QStringLiteral("/page.txt"));
            QVERIFY(description.open(QIODevice::WriteOnly));
            description.write(QStringLiteral("%%MediaBox 0 0 595 842\n%%Rotate %1\n%%Font HE Helvetica\n"
                                             "BT /HE 12 Tf 1 0 0 1 72 700 Tm (%2) Tj ET\n"
                                             "BT /HE 12 Tf 1 0 0 1 72 680 Tm (%3) Tj ET\n")
                                  .arg(rotate)
                                  .arg(first, second)
                                  .toLatin1());
            description.close();
            const QString path = work + QStringLiteral("/turned.pdf");
            QCOMPARE(QProcess::execute(QStringLiteral("mutool"),
                                       {QStringLiteral("create"), QStringLiteral("-o"), path, description.fileName()}),
                     0);
            PDFViewer viewer;
            PDFPageLabel* canvas = open_drawn(viewer, path);
            QVERIFY(canvas);
            verify_reading_as_the_canvas_works_it_out(canvas);

            // The first line's ends on the screen, from where the PDF puts its words.
            const pdf::PdfDocument document = pdf::PdfDocument::open(path);
            const QSizeF shown = document.page_size(0);
            QRectF line;
            for (const pdf::Word& word : document.page(0).words())
                if (first.contains(word.text))
                    line = line.isNull() ? word.bbox : line.united(word.bbox);
            const double sx = canvas->width() / shown.width();
            const double sy = canvas->height() / shown.height();
            const QPointF centre = line.center();
            QPointF start;
            QPointF end;
            if (rotate == 90) {
                start = {centre.x(), line.top() + 1.5};
                end = {centre.x(), line.bottom() - 1.0};
            } else if (rotate == 180) {
                start = {line.right() - 1.5, centre.y()};
                end = {line.left() + 1.0, centre.y()};
            } else {
                start = {centre.x(), line.bottom() - 1.5};
                end = {centre.x(), line.top() + 1.0};
            }
            viewer._scroll_area->ensureVisible(0, canvas->y() + int(centre.y() * sy), 0, 200);
            QTest::qWait(50);
            const QString copied = drag_and_copy(viewer, canvas, QPoint(int(start.x() * sx), int(start.y() * sy)),
                                                 QPoint(int(end.x() * sx), int(end.y() * sy)));
            QCOMPARE(copied, first);

            // Selected again, its highlight box lies over the line as shown.
            const auto lines = canvas->_selected_visual_lines(canvas->_ordered_units());
            QCOMPARE(lines.size(), std::size_t(2));
            canvas->_selection_anchor_index = lines.front().first;
            canvas->_selection_current_index = lines.front().last;
            canvas->_update_selection_from_indices(true);
            QCOMPARE(canvas->selected_text(), first);
            const auto segments = canvas->selected_segments_ratios();
            QCOMPARE(segments.size(), std::size_t(1));
            const text_selection::PageFractionRect box = segments.front().first;
            const QRectF expected(line.left() / shown.width(), line.top() / shown.height(),
                                  line.width() / shown.width(), line.height() / shown.height());
            QVERIFY2(std::abs(box.x0 - expected.left()) < 0.02 && std::abs(box.x1 - expected.right()) < 0.02
                         && std::abs(box.y0 - expected.top()) < 0.02 && std::abs(box.y1 - expected.bottom()) < 0.02,
                     qPrintable(QStringLiteral("%1 %2 %3 %4").arg(box.x0).arg(box.y0).arg(box.x1).arg(box.y1)));
        }
    }

    // However a page was reached, a drag over one of its lines selects that line and Ctrl+C
    // copies it: reopened at a stored page, jumped to through the page field after zoom changes,
    // reopened in the same viewer, and served from the render cache to a second viewer.
    void a_drag_over_a_line_copies_it_however_the_page_was_reached()
    {
        const QString path = long_paper();
        QVERIFY(!path.isEmpty());
        const auto expected = [](int page) {
            return QStringLiteral("Page %1 opens with merchants trading grain and cloth.").arg(page + 1);
        };
        PDFViewer::clear_runtime_caches();
        {
            // Opened as the window opens a source: the pane becomes current, the file loads before
            // the pane has its final size, and the stored page is scrolled to on the next turn.
            QWidget window;
            auto* layout = new QVBoxLayout(&window);
            window.resize(1200, 860);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            auto* viewer = new PDFViewer();
            layout->addWidget(viewer);
            viewer->show();
            QVERIFY(test::open_in_viewer(*viewer, path, _source, _project));
            QTimer::singleShot(0, viewer, [viewer] { viewer->scroll_to_page(26); });
            QTRY_COMPARE_WITH_TIMEOUT(viewer->current_page_index, 26, 10000);
            QCOMPARE(drag_first_line_and_copy(*viewer, path, 26), expected(26));

            // Zoomed in, fit to the page, fit to the width, then page 5 typed into the page field.
            viewer->_step_zoom(1);
            viewer->_fit_page();
            viewer->_fit_width();
            viewer->page_input->setFocus();
            viewer->page_input->setText(QStringLiteral("5"));
            QTest::keyClick(viewer->page_input, Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(viewer->current_page_index, 4, 10000);
            for (const int page : {4, 5}) {
                viewer->scroll_to_page(page);
                QCOMPARE(drag_first_line_and_copy(*viewer, path, page), expected(page));
            }

            // Closed and opened again in the same pane: its pages come from the render cache.
            viewer->clear_pdf();
            QVERIFY(test::open_in_viewer(*viewer, path, _source, _project));
            for (const int page : {0, 1, 2}) {
                viewer->scroll_to_page(page);
                QCOMPARE(drag_first_line_and_copy(*viewer, path, page), expected(page));
            }
        }
        // A second viewer of the same file at the same size reuses those cache entries.
        PDFViewer viewer;
        viewer.resize(1200, 860);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QVERIFY(test::open_in_viewer(viewer, path, _source, _project));
        for (const int page : {1, 5}) {
            viewer.scroll_to_page(page);
            QCOMPARE(drag_first_line_and_copy(viewer, path, page), expected(page));
        }
    }

    void press_drag_and_release_on_one_page()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        PDFPageLabel* page = viewer.page_widgets[0];
        QSignalSpy changes(page, &PDFPageLabel::selection_changed);
        QSignalSpy available(&viewer, &PDFViewer::selection_available_changed);

        const int from = position_of(page, QStringLiteral("Courts"));
        const int to = position_of(page, QStringLiteral("long"), 3);
        const QPoint press = center_of(page, from);
        send_mouse(page, QEvent::MouseButtonPress, press, page->mapToGlobal(press));
        // A press selects nothing yet: it tells the viewer that a selection begins here.
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.last(), (QList<QVariant>{0, QString(), false}));
        QVERIFY(!page->has_selection());

        const QPoint end = center_of(page, to);
        send_mouse(page, QEvent::MouseMove, end, page->mapToGlobal(end));
        QCOMPARE(changes.last(), (QList<QVariant>{0, QString(), true}));
        send_mouse(page, QEvent::MouseButtonRelease, end, page->mapToGlobal(end));
        QCOMPARE(changes.last(), (QList<QVariant>{0, QStringLiteral("Courts have long"), true}));
        QCOMPARE(available.last().first().toBool(), true);
        QCOMPARE(viewer.get_current_page(), 0);

        // A press in the white space clears the selection, and the viewer hears it.
        const QPoint blank(page->width() - 5, page->height() / 2);
        send_mouse(page, QEvent::MouseButtonPress, blank, page->mapToGlobal(blank));
        QVERIFY(!page->has_selection());
        QCOMPARE(changes.last(), (QList<QVariant>{0, QString(), false}));
        QCOMPARE(available.last().first().toBool(), false);
        send_mouse(page, QEvent::MouseButtonRelease, blank, page->mapToGlobal(blank));

        // A click on a character (a release within a pixel or two of the press) selects nothing.
        send_mouse(page, QEvent::MouseButtonPress, press, page->mapToGlobal(press));
        send_mouse(page, QEvent::MouseMove, press + QPoint(1, 1), page->mapToGlobal(press + QPoint(1, 1)));
        send_mouse(page, QEvent::MouseButtonRelease, press + QPoint(2, 0), page->mapToGlobal(press + QPoint(2, 0)));
        QVERIFY(!page->has_selection());

        // New units from OCR keep the selection; a size change drops it.
        select(page, from, from);
        page->update_words_only(page->words);
        QCOMPARE(page->selected_text(), QStringLiteral("C"));
        page->invalidate_text_units();
        QVERIFY(!page->has_selection());
        QCOMPARE(page->_nearest_unit_index(press), std::nullopt);
    }

    void drag_stays_on_its_line_within_the_line_lock()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        PDFPageLabel* page = viewer.page_widgets[0];
        const int from = position_of(page, QStringLiteral("Courts"));
        const TextUnit anchor = page->_ordered_units()[from];
        const QRect next_line = page->_ordered_units()[position_of(page, QStringLiteral("treaty was"))].rect;
        // Pressed low on the first line, moved onto the top of the second line: still within the
        // lock of the anchor's height, so the drag keeps to the first line.
        const QPoint press(text_selection::unit_center(anchor.rect).x(), anchor.rect.bottom());
        const QPoint onto_next(next_line.center().x(), next_line.top() + 1);
        QVERIFY(onto_next.y() - press.y() <= text_selection::line_lock_tolerance_px(anchor));
        QVERIFY(page->_nearest_unit_index(onto_next, std::nullopt, true).has_value());
        send_mouse(page, QEvent::MouseButtonPress, press, page->mapToGlobal(press));
        send_mouse(page, QEvent::MouseButtonRelease, onto_next, page->mapToGlobal(onto_next));
        QVERIFY(page->has_selection());
        QVERIFY(!page->selected_text().contains(QLatin1Char('\n')));
        QVERIFY2(QStringLiteral("Courts have").startsWith(page->selected_text()), qPrintable(page->selected_text()));
        QVERIFY(page->selected_words.size() > 1);
        for (const TextUnit& unit : page->selected_words)
            QCOMPARE(std::pair(unit.block, unit.line), std::pair(anchor.block, anchor.line));
    }

    void capped_render_fills_its_canvas()
    {
        // A page rendered at a capped resolution is smaller than its canvas; it must still cover the
        // canvas, or it would not line up with its text boxes. A full-size image is left as it is.
        for (const int image_width : {300, 600}) {
            PDFPageLabel canvas(0);
            canvas.resize(600, 800);
            QImage image(image_width, image_width * 4 / 3, QImage::Format_RGB32);
            image.fill(Qt::white);
            image.setPixelColor(image.width() - 1, image.height() - 1, Qt::red);
            canvas.set_rendered_content(image, {});
            QCOMPARE(canvas._image_target_rect(), QRect(0, 0, 600, 800));
            const QImage shown = canvas.grab().toImage();
            QCOMPARE(shown.pixelColor(599, 799), QColor(Qt::red));
            QCOMPARE(shown.pixelColor(0, 0), QColor(Qt::white));
        }
    }

    void selection_comes_back_after_a_zoom()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        PDFPageLabel* page = viewer.page_widgets[1];
        select(page, position_of(page, QStringLiteral("way")), position_of(page, QStringLiteral("second"), 5));
        const QString before = page->selected_text();
        QCOMPARE(before, QStringLiteral("way, as the next section explains.\nAnother sentence on the second"));
        const QSize old_size = page->size();
        QSignalSpy changes(page, &PDFPageLabel::selection_changed);
        viewer._set_zoom_percentage(150);
        QVERIFY(page->size() != old_size);
        viewer._request_page_render(1);
        QTRY_VERIFY_WITH_TIMEOUT(page->has_selection(), 20000);
        QCOMPARE(page->selected_text(), before);
        QCOMPARE(changes.last().at(1).toString(), before);
        QVERIFY(viewer._selection_snapshots.isEmpty());
        // A reader state carries the selected text.
        QCOMPARE(viewer.capture_reader_state().selections.value(1), before);
    }

    void selection_survives_a_second_refresh_before_the_render()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        PDFPageLabel* page = viewer.page_widgets[1];
        select(page, position_of(page, QStringLiteral("way")), position_of(page, QStringLiteral("second"), 5));
        const QString before = page->selected_text();
        viewer._set_zoom_percentage(150);
        QVERIFY(!page->has_selection());
        // The same zoom again (a restored reader state) before the page is rendered anew: the page
        // keeps its size, but its selection lives only in the snapshot.
        viewer._set_zoom_percentage(150);
        QVERIFY(viewer._selection_snapshots.contains(1));
        viewer._request_page_render(1);
        QTRY_VERIFY_WITH_TIMEOUT(page->has_selection(), 20000);
        QCOMPARE(page->selected_text(), before);
        // A page that kept its selection through a refresh drops its snapshot.
        viewer._set_zoom_percentage(150);
        QVERIFY(page->has_selection());
        QVERIFY(!viewer._selection_snapshots.contains(1));
    }

    void copy_continues_only_from_the_end_of_a_page_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");  // the selection ends on this text's last character; empty: the page's end
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("last_page");  // the last page the copy cites: one it took text from
        const QString continued = QStringLiteral("The treaty was read by the court in the following way, as the next "
                                                 "section explains.");
        QTest::newRow("through the last body line") << 0 << "The treaty" << "in the" << continued << 1;
        QTest::newRow("on into the page number below") << 0 << "The treaty" << "" << continued << 1;
        QTest::newRow("stops mid-sentence mid-page") << 0 << "Courts" << "Courts have long" << "Courts have long" << 0;
        QTest::newRow("stops inside the last body line")
            << 0 << "The treaty" << "by the court" << "The treaty was read by the court" << 0;
        QTest::newRow("a hyphen at the end of the page") << 2 << "words" << "inter-"
                                                         << "words of international law as the court defined it." << 3;
        QTest::newRow("a line above the last one") << 4 << "The fifth" << "sentence and"
                                                   << "The fifth page begins with this sentence and" << 4;
    }

    void copy_continues_only_from_the_end_of_a_page()
    {
        QFETCH(int, page);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, expected);
        QFETCH(int, last_page);
        PDFViewer viewer;
        show_loaded(viewer);
        QSignalSpy quotes(&viewer, &PDFViewer::copy_event);
        PDFPageLabel* canvas = viewer.page_widgets[page];
        const int end = to.isEmpty() ? static_cast<int>(canvas->_ordered_units().size()) - 1
                                     : position_of(canvas, to, static_cast<int>(to.size()) - 1);
        QVERIFY(end >= 0 && position_of(canvas, from) >= 0);
        select(canvas, position_of(canvas, from), end);
        viewer._copy_from_focused_page(false);
        // A copy whose hyphen needs the dictionary still being read comes once it is read.
        QTRY_COMPARE(quotes.size(), 1);
        QCOMPARE(quotes.last(), (QList<QVariant>{expected, page, _source, _project, last_page}));
    }

    void copy_continues_a_sentence_from_the_next_page()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        QSignalSpy quotes(&viewer, &PDFViewer::copy_event);
        QSignalSpy paraphrases(&viewer, &PDFViewer::copy_event_paraphrase);

        // The whole first page, running head and page number included.
        PDFPageLabel* first = viewer.page_widgets[0];
        select(first, 0, static_cast<int>(first->_ordered_units().size()) - 1);
        QVERIFY(first->selected_text().contains(QStringLiteral("Vol. 3")));
        // The copy is made once the next page is read, off this thread.
        viewer._copy_from_focused_page(false);
        const QString expected = QStringLiteral("Courts have long disagreed about treaties. The treaty was read by the court in "
                                                "the following way, as the next section explains.");
        QTRY_COMPARE_WITH_TIMEOUT(quotes.size(), 1, 20000);
        QCOMPARE(quotes.last(), (QList<QVariant>{expected, 0, _source, _project, 1}));

        // The paraphrase key copies the same text on the other signal.
        viewer._copy_from_focused_page(true);
        QTRY_COMPARE_WITH_TIMEOUT(paraphrases.size(), 1, 20000);
        QCOMPARE(quotes.size(), 1);
        QCOMPARE(paraphrases.last(), (QList<QVariant>{expected, 0, _source, _project, 1}));

        // A word split at a page's end is joined without its hyphen.
        PDFPageLabel* third = viewer.page_widgets[2];
        select(third, position_of(third, QStringLiteral("words")), position_of(third, QStringLiteral("inter-"), 5));
        QVERIFY(!first->has_selection());
        viewer._copy_from_focused_page(false);
        QTRY_COMPARE(quotes.size(), 2);
        QCOMPARE(quotes.last(), (QList<QVariant>{QStringLiteral("words of international law as the court defined it."), 2,
                                                 _source, _project, 3}));

        // On the last page nothing is continued; a short line with "no" in it is body text.
        PDFPageLabel* last = viewer.page_widgets[5];
        select(last, 0, static_cast<int>(last->_ordered_units().size()) - 1);
        viewer._copy_from_focused_page(false);
        QTRY_COMPARE_WITH_TIMEOUT(quotes.size(), 3, 20000);
        QCOMPARE(quotes.last().first().toString(), QStringLiteral("there is no evidence for this"));
        QCOMPARE(quotes.last().at(1).toInt(), 5);

        // Page furniture alone copies nothing.
        const int head_end = position_of(first, QStringLiteral("No. 4"), 4);
        select(first, 0, head_end);
        QCOMPARE(first->selected_text(), QStringLiteral("Journal of Tests, Vol. 3, No. 4"));
        const int copies = static_cast<int>(quotes.size());
        viewer._copy_from_focused_page(false);
        QTRY_VERIFY_WITH_TIMEOUT(viewer._copies_waiting_for_evidence.empty() && viewer._waiting_passage_copies.empty(),
                                 20000);
        QCOMPARE(quotes.size(), copies);
    }

    void copy_keys_and_the_canvas_request()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        QSignalSpy quotes(&viewer, &PDFViewer::copy_event);
        QSignalSpy paraphrases(&viewer, &PDFViewer::copy_event_paraphrase);
        PDFPageLabel* page = viewer.page_widgets[4];
        select(page, 0, static_cast<int>(page->_ordered_units().size()) - 1);
        page->setFocus();
        viewer.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&viewer));
        QSignalSpy requests(page, &PDFPageLabel::copy_requested);
        QTest::keyClick(page, Qt::Key_C, Qt::ControlModifier);
        // The viewer's shortcut takes the key before the canvas sees it. The copy reaches the
        // page's foot: it is made once the pages around the next one are read.
        QCOMPARE(requests.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(quotes.size(), 1, 20000);
        QCOMPARE(quotes.last().first().toString(),
                 QStringLiteral("The fifth page begins with this sentence and ends on this line with a full stop."));
        QTest::keyClick(page, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(paraphrases.size(), 1);
        QCOMPARE(paraphrases.last().first(), quotes.last().first());
        // The canvas's own copy request goes the same road.
        Q_EMIT page->copy_requested(page->selected_text(), 4, false);
        QCOMPARE(quotes.size(), 2);
        QCOMPARE(quotes.last(), quotes.first());
    }

    void drag_across_pages_copies_one_passage()
    {
        PDFViewer viewer;
        show_loaded(viewer);
        QSignalSpy quotes(&viewer, &PDFViewer::copy_event);
        PDFPageLabel* third = viewer.page_widgets[2];
        PDFPageLabel* fourth = viewer.page_widgets[3];
        PDFPageLabel* fifth = viewer.page_widgets[4];
        const int pressed = position_of(third, QStringLiteral("third"));
        const int pointer = position_of(fifth, QStringLiteral("begins"));
        drag(third, center_of(third, pressed), fifth, center_of(fifth, pointer));

        QCOMPARE(third->selected_text(), QStringLiteral("third page discusses the words of inter-"));
        QCOMPARE(fourth->selected_text(),
                 QStringLiteral("national law as the court defined it.\nThe fourth page goes on with more text here."));
        QCOMPARE(fifth->selected_text(), QStringLiteral("The fifth page b"));
        QVERIFY(!viewer._cross_page_drag_active);
        QCOMPARE(viewer._cross_page_selection_pages, (std::set<int>{3, 4}));
        QVERIFY(!fifth->cross_page_preview_words().isEmpty());

        // Made once the pages around the three are read for their running heads.
        viewer._copy_from_focused_page(false);
        QTRY_COMPARE_WITH_TIMEOUT(quotes.size(), 1, 20000);
        QCOMPARE(quotes.last(),
                 (QList<QVariant>{QStringLiteral("third page discusses the words of international law as the court defined it. "
                                                 "The fourth page goes on with more text here. The fifth page b"),
                                  2, _source, _project, 4}));

        // A drag that goes down onto a later page and back leaves only its start page selected.
        const QPoint start = center_of(third, pressed);
        send_mouse(third, QEvent::MouseButtonPress, start, third->mapToGlobal(start));
        QVERIFY(fifth->cross_page_preview_words().isEmpty());
        const QPoint below = fourth->mapToGlobal(center_of(fourth, position_of(fourth, QStringLiteral("national"), 3)));
        send_mouse(third, QEvent::MouseMove, third->mapFromGlobal(below), below);
        QVERIFY(fourth->has_selection());
        const QPoint back = third->mapToGlobal(center_of(third, pressed + 4));
        send_mouse(third, QEvent::MouseMove, third->mapFromGlobal(back), back);
        send_mouse(third, QEvent::MouseButtonRelease, third->mapFromGlobal(back), back);
        QCOMPARE(third->selected_text(), QStringLiteral("third"));
        QVERIFY(!fourth->has_selection() && !fifth->has_selection());
        QVERIFY(fourth->cross_page_preview_words().isEmpty());
        QVERIFY(viewer._cross_page_selection_pages.empty());
    }

    // Pages whose foot holds a form of small marks drawn over and over (each mark a printed line
    // of its own) have their furniture worked out once per page, by the worker that reads their
    // words: none of a drag's moves onto the next page, the drag made again when the pages around
    // come in, or the copy after it does the margin rule's work on the window's thread, and the
    // copy leaves the marks out.
    void a_drag_over_crowded_feet_works_their_furniture_out_once()
    {
        std::vector<test::FixturePage> pages{
            book_page({QStringLiteral("Courts have long disagreed about treaties."),
                       QStringLiteral("The treaty was read by the court in the")}),
            book_page({QStringLiteral("following way, as the next section explains."),
                       QStringLiteral("Another sentence on the second page.")}),
            book_page({QStringLiteral("A third page.")})};
        for (int page = 0; page < 2; ++page)
            for (int column = 0; column < 80; ++column)
                for (int row = 0; row < 15; ++row)
                    pages[size_t(page)].texts.push_back(
                        {72.0 + column * 5.5, 800.0 + row * 2.4, QString(QChar(u'a' + (column + row) % 26)), 1.8});
        const QString path = test::make_pdf(_dir.path(), QStringLiteral("crowded_feet.pdf"), pages);
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        QVERIFY(show_and_open(viewer, path, QSize(1100, 800)));
        for (int page = 0; page < viewer.page_count; ++page)
            viewer._request_page_render(page);
        for (PDFPageLabel* canvas : viewer.page_widgets)
            QTRY_VERIFY_WITH_TIMEOUT(!canvas->words.isEmpty(), 20000);
        PDFPageLabel* first = viewer.page_widgets[0];
        PDFPageLabel* second = viewer.page_widgets[1];
        QVERIFY(text_selection::visual_lines(second->_ordered_units()).size() > 1000);
        for (PDFPageLabel* canvas : {first, second})
            verify_reading_as_the_canvas_works_it_out(canvas);

        const std::uint64_t after_first_move = text_selection::margin_rule_steps();
        const QPoint press = first->mapToGlobal(center_of(first, position_of(first, QStringLiteral("treaty was"))));
        send_mouse(first, QEvent::MouseButtonPress, first->mapFromGlobal(press), press);
        const auto move_over_second = [&](const QString& word, QEvent::Type type = QEvent::MouseMove) {
            const QPoint global = second->mapToGlobal(center_of(second, position_of(second, word)));
            send_mouse(first, type, first->mapFromGlobal(global), global);
        };
        move_over_second(QStringLiteral("following"));
        QVERIFY(second->has_selection());
        QCOMPARE(text_selection::margin_rule_steps(), after_first_move);
        for (const QString& word : {QStringLiteral("way"), QStringLiteral("as the"), QStringLiteral("section"),
                                    QStringLiteral("Another"), QStringLiteral("sentence"), QStringLiteral("next s")})
            move_over_second(word);
        move_over_second(QStringLiteral("next s"), QEvent::MouseButtonRelease);
        QTRY_VERIFY_WITH_TIMEOUT(!viewer._drag_waiting_for_evidence, 20000);
        QCOMPARE(text_selection::margin_rule_steps(), after_first_move);

        QSignalSpy quotes(&viewer, &PDFViewer::copy_event);
        viewer._copy_from_focused_page(false);
        QTRY_COMPARE_WITH_TIMEOUT(quotes.size(), 1, 20000);
        QCOMPARE(quotes.last().first().toString(), QStringLiteral("treaty was read by the court in the following way, as the n"));
        QCOMPARE(text_selection::margin_rule_steps(), after_first_move);

        // Served from the render cache to a second viewer, the pages come with their reading too.
        PDFViewer again;
        QVERIFY(show_and_open(again, path, QSize(1100, 800)));
        for (int page = 0; page < 2; ++page) {
            const auto cached = PDFViewer::_get_cached_render_entry(*again._file_signature, page, again._current_dpi(page));
            QVERIFY(cached && cached->reading);
            again._request_page_render(page);
            PDFPageLabel* canvas = again.page_widgets[page];
            QTRY_VERIFY_WITH_TIMEOUT(!canvas->words.isEmpty(), 20000);
            verify_reading_as_the_canvas_works_it_out(canvas);
        }
    }

    // A few kilobytes of forms drawing tiny glyphs over and over: the viewer holds of such a page
    // the words its budget allows (in its canvas, its reading and the render cache), and they
    // read and select as any page's do.
    void a_dense_page_holds_the_words_its_budget_allows()
    {
        constexpr qint64 HELD = 3000;
        const qint64 usual = pdf::page_text_memory_budget();
        pdf::set_page_text_memory_budget(HELD * pdf::HELD_BYTES_PER_CHARACTER);
        const auto restore = qScopeGuard([usual] { pdf::set_page_text_memory_budget(usual); });
        const QString path = _dir.filePath(QStringLiteral("dense_glyphs.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(test::repeated_glyph_form_pdf(2, 1000, 40, 300, 400));
        file.close();

        PDFViewer viewer;
        PDFPageLabel* canvas = open_drawn(viewer, path);
        QVERIFY(canvas);
        QVERIFY2(canvas->words.size() <= HELD && canvas->words.size() > HELD / 2,
                 qPrintable(QString::number(canvas->words.size())));
        verify_reading_as_the_canvas_works_it_out(canvas);
        const auto cached = PDFViewer::_get_cached_render_entry(*viewer._file_signature, 0, viewer._current_dpi(0));
        QVERIFY(cached && cached->words && qint64(cached->words->size()) == canvas->words.size());
        // Letters this small stand a line each on the canvas.
        select(canvas, 0, 8);
        QCOMPARE(canvas->selected_text().remove(QLatin1Char('\n')), QStringLiteral("abcdfghi"));
    }

    // A page whose reading the render worker could not finish within the page's budget shows
    // without selectable text: neither its arrival nor a drag over it, nor its return from the
    // render cache, works the reading out on the window's thread.
    void a_reading_past_the_page_budget_is_not_worked_out_on_the_window()
    {
        PageRenderWorker::_reading_past_budget_probe = [](int page) { return page == 0; };
        const auto restore = qScopeGuard([] {
            PageRenderWorker::_reading_past_budget_probe = {};
            PDFViewer::clear_runtime_caches();
        });
        // Nothing of the page may come from the render cache, where an earlier viewer left it.
        PDFViewer::clear_runtime_caches();
        const QString path = paragraphs();
        PDFViewer viewer;
        QVERIFY(show_and_open(viewer, path, QSize(1200, 860)));
        PDFPageLabel* canvas = viewer.page_widgets.value(0);
        QVERIFY(canvas);
        QTRY_VERIFY_WITH_TIMEOUT(canvas->has_rendered_pixmap() && !viewer._active_renders.contains(0), 20000);
        QVERIFY(canvas->words.isEmpty());
        drag(canvas, QPoint(60, 300), canvas, QPoint(canvas->width() - 60, 420));
        QVERIFY(!canvas->has_selection());
        QVERIFY(canvas->_ordered_units().isEmpty());
        const auto cached = PDFViewer::_get_cached_render_entry(*viewer._file_signature, 0, viewer._current_dpi(0));
        QVERIFY(cached && cached->words && cached->words->empty() && !cached->reading);
    }

    // Drags through the window whose ends lie in the white space beside, between or below the
    // printed lines (placed from where the PDF puts its words) select from and to the nearest
    // character in reading order.
    void a_drag_from_or_to_white_space_follows_the_reading_order_data()
    {
        QTest::addColumn<int>("zoom");
        QTest::addColumn<QString>("from_word");
        QTest::addColumn<QString>("from_anchor");
        QTest::addColumn<QPoint>("from_offset");
        QTest::addColumn<QString>("to_word");
        QTest::addColumn<QString>("to_anchor");
        QTest::addColumn<QPoint>("to_offset");
        QTest::addColumn<QString>("expected");
        const QString first = QStringLiteral("Merchants kept ledgers of every promise");
        const QString second = QStringLiteral("partners abroad, and they copied each");
        const QString to_end = QStringLiteral("partners abroad, and they copied each letter before it was sent.");
        for (const int zoom : {125, 100}) {
            const auto row = [zoom](const char* name) -> QTestData& { return QTest::addRow("%s at %d %%", name, zoom); };
            row("6 px left of the first word") << zoom << "Merchants" << "L" << QPoint(-6, 0) << "promise" << "R"
                                               << QPoint(-2, 0) << first;
            row("20 px left of the first word") << zoom << "Merchants" << "L" << QPoint(-20, 0) << "promise" << "R"
                                                << QPoint(-2, 0) << first;
            row("3 px left of a line") << zoom << "partners" << "L" << QPoint(-3, 0) << "each" << "R" << QPoint(-2, 0)
                                       << second;
            row("between two lines") << zoom << "partners" << "T" << QPoint(2, -3) << "each" << "R" << QPoint(-2, 0)
                                     << second;
            row("released 70 px right of the last word") << zoom << "partners" << "L" << QPoint(1, 0) << "sent." << "R"
                                                         << QPoint(70, 0) << to_end;
            row("released 10 px below the last word") << zoom << "partners" << "L" << QPoint(1, 0) << "sent." << "B"
                                                      << QPoint(0, 10) << to_end;
            row("dragged up from the white space right of a line")
                << zoom << "sent." << "R" << QPoint(40, 0) << "partners" << "L" << QPoint(2, 0)
                << QStringLiteral("partners abroad, and they copied each letter before it was sent.");
        }
    }

    void a_drag_from_or_to_white_space_follows_the_reading_order()
    {
        QFETCH(int, zoom);
        QFETCH(QString, from_word);
        QFETCH(QString, from_anchor);
        QFETCH(QPoint, from_offset);
        QFETCH(QString, to_word);
        QFETCH(QString, to_anchor);
        QFETCH(QPoint, to_offset);
        QFETCH(QString, expected);
        const QString path = paragraphs();
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        QVERIFY(open_drawn(viewer, path));
        viewer._set_zoom_percentage(zoom);
        PDFPageLabel* canvas = settled(viewer, 0);
        QVERIFY(canvas);
        const QRect from_box = word_box(path, canvas, from_word);
        const QRect to_box = word_box(path, canvas, to_word);
        QVERIFY(!from_box.isEmpty() && !to_box.isEmpty());
        const QPoint from = by_box(from_box, from_anchor, from_offset);
        const QPoint to = by_box(to_box, to_anchor, to_offset);
        // The press lies in white space unless it was meant to be on a word.
        QCOMPARE(canvas->_nearest_unit_index(from, std::nullopt, true).has_value(), from_offset == QPoint(1, 0));
        viewer._scroll_area->ensureVisible(0, canvas->y() + from.y(), 0, 200);
        QTest::qWait(50);
        QCOMPARE(drag_and_copy(viewer, canvas, from, to), expected);
    }

    // A click selects nothing; a drag that covers no text selects nothing, and Ctrl+C says so
    // instead of leaving the clipboard as it was without a word.
    void a_click_or_a_drag_over_no_text_copies_nothing_and_says_so()
    {
        const QString path = paragraphs();
        PDFViewer viewer;
        QVERIFY(open_drawn(viewer, path));
        PDFPageLabel* canvas = settled(viewer, 0);
        QVERIFY(canvas);
        const QRect sent = word_box(path, canvas, QStringLiteral("sent."));
        const QRect second = word_box(path, canvas, QStringLiteral("second"));
        viewer._scroll_area->ensureVisible(0, canvas->y() + sent.bottom(), 0, 200);
        QTest::qWait(50);
        QSignalSpy quotes(&viewer, &PDFViewer::copy_event);

        // A drag in the white space between the two paragraphs, from left to right.
        const int gap = (sent.bottom() + second.top()) / 2;
        QCOMPARE(drag_and_copy(viewer, canvas, QPoint(sent.left() - 10, gap), QPoint(second.right() + 40, gap)),
                 QStringLiteral("<nothing copied>"));
        QVERIFY(!canvas->has_selection());
        // The notice outlasts the wait for a copy that never comes only in its text.
        const auto notice = [&viewer] {
            const ToastNotification* toast = viewer.findChild<ToastNotification*>();
            return toast ? toast->body_label()->text() : QString();
        };
        QCOMPARE(notice(), QStringLiteral("No text selected"));
        viewer.findChild<ToastNotification*>()->body_label()->clear();

        // A click on a word, after a selection: nothing is selected any more.
        select(canvas, 0, 8);
        QWindow* handle = viewer.window()->windowHandle();
        const QPoint on_word = canvas->mapTo(viewer.window(), sent.center());
        QTest::mouseClick(handle, Qt::LeftButton, {}, on_word);
        QVERIFY(!canvas->has_selection());
        QCOMPARE(copy_through_window(viewer, nullptr, 5000), QStringLiteral("<nothing copied>"));
        QCOMPARE(notice(), QStringLiteral("No text selected"));
        QCOMPARE(quotes.size(), 0);
    }

    // A heading numbered like a page at the top of a page and a count closing the last line of
    // the page before, each set apart like a running head or foot, are text: a passage dragged
    // over them copies both. The next page's running head, borne out by the pages around it, is
    // still left out.
    void headings_and_counts_at_a_pages_edge_are_copied()
    {
        const QString path = make_described_pdf(_dir.path(), QStringLiteral("report.pdf"), report_pages());
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        QVERIFY(show_and_open(viewer, path, QSize(1200, 860)));
        QTRY_COMPARE_WITH_TIMEOUT(viewer.page_count, 6, 20000);
        QScrollBar* vertical = viewer._scroll_area->verticalScrollBar();
        const auto drag = [&](int from_page, int from_line, int to_page, int to_line) -> QString {
            if (!QTest::qWaitFor([&] { return vertical->maximum() >= viewer._page_rect(to_page).top(); }, 20000))
                return QStringLiteral("<page out of reach>");
            vertical->setValue(viewer._page_rect(to_page).top() - viewer._scroll_area->viewport()->height() / 2);
            PDFPageLabel* from = settled(viewer, from_page);
            PDFPageLabel* to = settled(viewer, to_page);
            if (!from || !to)
                return QStringLiteral("<pages not drawn>");
            // The box of the line's first or last word, in the canvas's pixels.
            const QRect start = report_word_box(path, from, from_page, from_line, true);
            const QRect end = report_word_box(path, to, to_page, to_line, false);
            if (start.isNull() || end.isNull())
                return QStringLiteral("<words not found>");
            const QString failure = drag_through_window(viewer, from, by_box(start, QStringLiteral("L"), QPoint(-2, 0)), to,
                                                        by_box(end, QStringLiteral("R"), QPoint(2, 0)));
            return failure.isEmpty() ? copy_through_window(viewer) : failure;
        };
        const auto lines = [](int page, int first, int last) {
            QStringList out;
            for (int line = first; line <= last; ++line)
                out << report_line(page, line);
            return out.join(QLatin1Char(' '));
        };

        QCOMPARE(drag(2, REPORT_LINES - 2, 3, 0),
                 lines(2, REPORT_LINES - 2, REPORT_LINES - 1) + QStringLiteral(" Participants enrolled in total: 1204 2 Methods ")
                     + lines(3, 0, 0));
        QCOMPARE(drag(3, REPORT_LINES - 1, 4, 1), lines(3, REPORT_LINES - 1, REPORT_LINES - 1) + QLatin1Char(' ') + lines(4, 0, 1));
    }

    // A drag from one page onto the next leaves out the next page's running head though it
    // carries no number: a chapter or a title repeated two pages on, a section whose words
    // change set where the heads around it stand; and a numbered head set lower on the page
    // than most books set theirs. Generated pages set as memoir, acmart and amsmath's
    // documentation set them, and Debian's TeX Live documentation where it is installed.
    void a_drag_onto_the_next_page_leaves_its_running_head_out_data()
    {
        QTest::addColumn<QString>("file");  // "book", "journal" or "low <fraction>" for the generated pages
        QTest::addColumn<int>("page");      // the press's; the release is on the next
        QTest::addColumn<QPointF>("press");  // in points, on a word: the press is left of it
        QTest::addColumn<QPointF>("release");  // on a word: the release is right of it
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("holds");
        QTest::addColumn<QString>("ends");
        QTest::addColumn<QStringList>("absent");

        const auto generated = [](const QString& style, int page, int from_line, int to_line) {
            const bool journal = style == QStringLiteral("journal");
            const auto baseline = [&](int line) {
                return style.startsWith(QStringLiteral("low ")) ? low_headed_baseline(style.mid(4).toDouble(), line)
                                                                : headed_baseline(journal, line);
            };
            QStringList lines;
            for (int line = from_line; line < HEADED_LINES; ++line)
                lines << headed_line(page, line);
            for (int line = 0; line <= to_line; ++line)
                lines << headed_line(page + 1, line);
            // The release right of the line's last word.
            return std::make_tuple(QPointF(75, baseline(from_line) - 3), QPointF(-1, baseline(to_line) - 3),
                                   lines.join(QLatin1Char(' ')));
        };
        for (const auto& [style, page] : {std::pair(QStringLiteral("book"), 2), std::pair(QStringLiteral("book"), 3),
                                          std::pair(QStringLiteral("journal"), 3)}) {
            const auto [press, release, text] = generated(style, page, HEADED_LINES - 2, 3);
            QTest::addRow("%s, p. %d to %d", qPrintable(style), page + 1, page + 2)
                << style << page << press << release << text << QString() << text
                << QStringList{QStringLiteral("DOCUMENT"), QStringLiteral("headings"), QStringLiteral("Hope"),
                               QStringLiteral("Woodstock"), QStringLiteral("Trovato")};
        }
        // Heads 12 to 16 % down the page, each page's number at the head's outer end.
        for (const auto& [middle, page] : {std::pair(0.122, 2), std::pair(0.14, 3), std::pair(0.158, 4)}) {
            const QString style = QStringLiteral("low %1").arg(middle);
            const auto [press, release, text] = generated(style, page, HEADED_LINES - 2, 3);
            QTest::addRow("heads at %.1f %%, p. %d to %d", 100 * middle, page + 1, page + 2)
                << style << page << press << release << text << QString() << text
                << QStringList{QStringLiteral("MISCELLANEOUS"), QStringLiteral("COMMANDS"), QStringLiteral("DOTS"),
                               QStringLiteral("DASHES"), QStringLiteral("EQUATIONS")};
        }
        const QString latex = QStringLiteral("/usr/share/doc/texlive-doc/latex/");
        QTest::newRow("memman pp. 121-122")
            << latex + QStringLiteral("memoir/memman.pdf") << 120 << QPointF(95, 616) << QPointF(515, 152)
            << QStringLiteral("When \\(re)newleadpage is used")
            << QStringLiteral("Lars Madsen. If you wished them to be entered like a \\part header")
            << QStringLiteral("and internally the") << QStringList{QStringLiteral("DOCUMENT DIVISIONS")};
        QTest::newRow("memman pp. 200-201")
            << latex + QStringLiteral("memoir/memman.pdf") << 199 << QPointF(130, 604) << QPointF(480, 147)
            << QStringLiteral("the bookmark list.") << QStringLiteral("write the maintainer. 9.2.3 Example: No section number")
            << QStringLiteral("typesets the number in a") << QStringList{QStringLiteral("The class ToC methods")};
        QTest::newRow("acmart sample-sigconf pp. 4-5")
            << latex + QStringLiteral("acmart/samples/sample-sigconf.pdf") << 3 << QPointF(322, 703) << QPointF(290, 111)
            << QStringLiteral("possible elements [34]") << QStringLiteral("enumerated proceedings article [14]")
            << QStringLiteral("a video game (Case")
            << QStringList{QStringLiteral("The Name of the Title"), QStringLiteral("Woodstock")};
        // amsmath's documentation sets its heads 12.5 % down the page.
        const QString amsldoc = QStringLiteral("/usr/share/doc/texlive-doc/latex-dev/amsmath/amsldoc.pdf");
        // Its apostrophes are set with a kern after them, narrower than a word space.
        QTest::newRow("amsldoc pp. 16-17")
            << amsldoc << 15 << QPointF(165, 657) << QPointF(440, 131) << QStringLiteral("use more economical")
            << QStringLiteral("don\u2019t have to give column specifications for any") << QStringLiteral("by default you")
            << QStringList{QStringLiteral("MATH SPACING"), QStringLiteral("13"), QStringLiteral("\u2019 t")};
        QTest::newRow("amsldoc pp. 21-22")
            << amsldoc << 20 << QPointF(110, 657) << QPointF(500, 131) << QStringLiteral("The automatic delimiter sizing")
            << QStringLiteral("large enough to encompass the largest contained item") << QStringLiteral("not even approxi-")
            << QStringList{QStringLiteral("MISCELLANEOUS"), QStringLiteral("18")};
        // Set in an older TeX font, which draws each accent over its letter as a glyph of its own.
        QTest::newRow("articleingud pp. 9-10")
            << latex + QStringLiteral("articleingud/articleingud.pdf") << 8 << QPointF(158, 607) << QPointF(370, 175)
            << QStringLiteral("La informaci\u00F3n de los autores del art\u00EDculo se realiza")
            << QStringLiteral("en la primera p\u00E1gina") << QStringLiteral("primera p\u00E1gina del art\u00EDculo.")
            << QStringList{QStringLiteral("\u00B4"), QStringLiteral("\u0131"), QStringLiteral("ESTRUCTURA DE UN DOCUMENTO")};
        // Its lines are numbered in the margin: the quote is told by its words.
        QTest::newRow("lineno pp. 4-5")
            << latex + QStringLiteral("lineno/lineno.pdf") << 3 << QPointF(125, 612) << QPointF(430, 150) << QString()
            << QStringLiteral("Stephan\u2019s previous lineno.sty versions") << QStringLiteral("Stephan built the basics.")
            << QStringList{QStringLiteral("\u2019 s"), QStringLiteral("\u2019 t"), QStringLiteral("PUT THE LINE NUMBERS")};
    }

    void a_drag_onto_the_next_page_leaves_its_running_head_out()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QPointF, press);
        QFETCH(QPointF, release);
        QFETCH(QString, starts);
        QFETCH(QString, holds);
        QFETCH(QString, ends);
        QFETCH(QStringList, absent);
        QString path = file;
        if (file.startsWith(QStringLiteral("low ")))
            path = make_described_pdf(_dir.path(), QStringLiteral("low %1.pdf").arg(page), low_headed_pages(file.mid(4).toDouble()));
        else if (file == QStringLiteral("book") || file == QStringLiteral("journal"))
            path = make_described_pdf(_dir.path(), file + QStringLiteral(".pdf"), headed_pages(file == QStringLiteral("journal")));
        else if (!QFile::exists(path))
            QSKIP("Debian's TeX Live documentation is not installed");
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        QVERIFY(show_and_open(viewer, path, QSize(1200, 860)));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_count > page + 1, 20000);
        QScrollBar* vertical = viewer._scroll_area->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(vertical->maximum() >= viewer._page_rect(page + 1).top(), 20000);
        vertical->setValue(viewer._page_rect(page + 1).top() - viewer._scroll_area->viewport()->height() / 2);
        PDFPageLabel* from = settled(viewer, page);
        PDFPageLabel* to = settled(viewer, page + 1);
        QVERIFY(from && to);
        if (release.x() < 0) {
            for (const pdf::Word& word : pdf::PdfDocument::open(path).page(page + 1).words())
                if (word.bbox.top() <= release.y() && word.bbox.bottom() >= release.y())
                    release.setX(std::max(release.x(), word.bbox.center().x()));
        }
        const QRect start = word_box(path, from, {}, press);
        const QRect end = word_box(path, to, {}, release);
        QVERIFY(!start.isNull() && !end.isNull());
        QCOMPARE(drag_through_window(viewer, from, by_box(start, QStringLiteral("L"), QPoint(-2, 0)), to,
                                     by_box(end, QStringLiteral("R"), QPoint(2, 0))),
                 QString());
        const QString copied = copy_through_window(viewer);
        QVERIFY2(copied.startsWith(starts), qPrintable(copied));
        QVERIFY2(copied.contains(holds), qPrintable(copied));
        QVERIFY2(copied.endsWith(ends), qPrintable(copied));
        for (const QString& head : absent)
            QVERIFY2(!copied.contains(head), qPrintable(head + QStringLiteral(" in: ") + copied));
    }

    // Line numbers printed in the margin beside the body's lines are left out of every copy, the
    // body's words joined as if they were not there: one page, a drag across two, and a copy cut
    // at a page's foot that goes on with the next page (lineno's documentation, numbered on the
    // left). A listing's line left with "#2" alone stays (markdown's documentation); numbers that
    // are the page's text, a table's area codes, stay (phonenumbers').
    void a_copy_leaves_the_margins_line_numbers_out_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("from");
        QTest::addColumn<QPointF>("press");  // in points, on a word: the press is left of it
        QTest::addColumn<int>("to");
        QTest::addColumn<QPointF>("release");  // on a word (the line's last with x < 0): the release is right of it
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QStringList>("holds");
        QTest::addColumn<QStringList>("absent");
        const QString lineno = QStringLiteral("/usr/share/texlive/texmf-dist/doc/latex/lineno/lineno.pdf");
        QTest::newRow("p. 5, lines 5 to 8")
            << lineno << 4 << QPointF(125, 195) << 4 << QPointF(-1, 242) << QStringLiteral("There are some issues concerning use of")
            << QStringList{QStringLiteral("agree with Stephan and where"), QStringLiteral("afraid of compatibility"),
                           QStringLiteral("from which, in particular, his wife could suffer in the near future. So he")}
            << QStringList{QStringLiteral(" 5 "), QStringLiteral(" 6 "), QStringLiteral(" 7 "), QStringLiteral(" 8 ")};
        QTest::newRow("over p. 4's foot onto p. 5")
            << lineno << 3 << QPointF(125, 612) << 4 << QPointF(-1, 152) << QStringLiteral("Of course, Stephan")
            << QStringList{QStringLiteral("were a great and ingenious work and exhibit"),
                           QStringLiteral("if needed.\u2014My code for attaching line numbers to tabular environments (as mentioned "
                                          "above, now still in edtable.sty) developed from macros which Stephan and")}
            << QStringList{QStringLiteral(" 30 "), QStringLiteral(" 35 "), QStringLiteral(" 1 "), QStringLiteral(" 2 ")};
        QTest::newRow("p. 5's foot onto p. 6")
            << lineno << 4 << QPointF(106, 698) << 5 << QPointF(-1, 152) << QStringLiteral("(New v4.00) This section contained")
            << QStringList{QStringLiteral("package code previously. For various purposes of version"),
                           QStringLiteral("have been to be modified. Much of my")}
            << QStringList{QStringLiteral(" 30 "), QStringLiteral(" 31 "), QStringLiteral(" 1 "), QStringLiteral(" 2 ")};
        QTest::newRow("p. 4's foot, going on with p. 5")
            << lineno << 3 << QPointF(104, 684) << 3 << QPointF(-1, 698) << QStringLiteral("of lines). Fortunately")
            << QStringList{QStringLiteral("tabular environments (as mentioned above, now still in edtable.sty) developed from")}
            << QStringList{QStringLiteral(" 34 "), QStringLiteral(" 35 "), QStringLiteral(" 1 "), QStringLiteral(" 2 ")};
        QTest::newRow("markdown p. 12, lines 196 to 198")
            << QStringLiteral("/usr/share/texlive/texmf-dist/doc/generic/markdown/markdown.pdf") << 11 << QPointF(170, 160) << 11
            << QPointF(-1, 185) << QStringLiteral("\\tl_set_eq:NN #2 \\l_tmpa_tl")
            << QStringList() << QStringList{QStringLiteral("196"), QStringLiteral("197"), QStringLiteral("198")};
        QTest::newRow("phonenumbers-en p. 108, area codes")
            << QStringLiteral("/usr/share/texlive/texmf-dist/doc/latex/phonenumbers/phonenumbers-en.pdf") << 107
            << QPointF(90, 91) << 107 << QPointF(-1, 127) << QStringLiteral("01432 Hereford")
            << QStringList{QStringLiteral("01433 Hathersage"), QStringLiteral("01435 Heathfield")} << QStringList();
    }

    void a_copy_leaves_the_margins_line_numbers_out()
    {
        QFETCH(QString, file);
        QFETCH(int, from);
        QFETCH(QPointF, press);
        QFETCH(int, to);
        QFETCH(QPointF, release);
        QFETCH(QString, starts);
        QFETCH(QStringList, holds);
        QFETCH(QStringList, absent);
        const QString& path = file;
        if (!QFile::exists(path))
            QSKIP(qPrintable(path + QStringLiteral(" is not installed")));
        PDFViewer viewer;
        QVERIFY(show_and_open(viewer, path, QSize(1200, 860)));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_count > to, 20000);
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        if (release.x() < 0)
            for (const pdf::Word& word : document.page(to).words())
                if (word.bbox.top() <= release.y() && word.bbox.bottom() >= release.y())
                    release.setX(std::max(release.x(), word.bbox.center().x()));
        // The press and the release in view, half way between them in the middle.
        QScrollBar* vertical = viewer._scroll_area->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(vertical->maximum() >= viewer._page_rect(to).top(), 20000);
        const auto at = [&](int page, double y) {
            const QRect shown = viewer._page_rect(page);
            return shown.top() + int(y / document.page_size(page).height() * shown.height());
        };
        vertical->setValue((at(from, press.y()) + at(to, release.y())) / 2 - viewer._scroll_area->viewport()->height() / 2);
        PDFPageLabel* first = settled(viewer, from);
        PDFPageLabel* last = settled(viewer, to);
        QVERIFY(first && last);
        const QRect start = word_box(path, first, {}, press);
        const QRect end = word_box(path, last, {}, release);
        QVERIFY(!start.isNull() && !end.isNull());
        QCOMPARE(drag_through_window(viewer, first, by_box(start, QStringLiteral("L"), QPoint(-2, 0)), last,
                                     by_box(end, QStringLiteral("R"), QPoint(2, 0))),
                 QString());
        const QString copied = copy_through_window(viewer);
        QVERIFY2(copied.startsWith(starts), qPrintable(copied));
        for (const QString& words : holds)
            QVERIFY2(copied.contains(words), qPrintable(words + QStringLiteral(" not in: ") + copied));
        for (const QString& number : absent)
            QVERIFY2(!copied.contains(number), qPrintable(number + QStringLiteral(" in: ") + copied));
    }

    // A press on a margin line number starts the selection at the start of the line it numbers,
    // and a drag that ends on one takes its line whole, in the highlight and in the copy alike,
    // whether the page lists the numbers after their lines' text (aastex's manuscript in review
    // form, lineno's documentation) and at every zoom. A press left of the number or between it
    // and the text places the caret before the line, as it always did.
    void a_press_on_a_margin_line_number_takes_its_line_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("page");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QPointF>("press");     // in points: on the number itself, or beside it
        QTest::addColumn<QPointF>("release");   // in points: on a word, released right of it (a number: on it)
        QTest::addColumn<QString>("first");     // the first selected line holds this
        QTest::addColumn<QString>("starts");    // the copy
        QTest::addColumn<QString>("ends");
        const QString aastex = QStringLiteral("/usr/share/doc/texlive-doc/latex/aastex/sample631.pdf");
        const QString line_45 = QStringLiteral("Even though author publication charges are no longer based on print pages");
        const QString line_49 = QStringLiteral("corresponding with co-authors and for preprint submissions.");
        for (const QSize window : {QSize(1200, 860), QSize(800, 860), QSize(1800, 1000)})
            QTest::addRow("sample631 p. 2, from 45 to line 49, %dx%d", window.width(), window.height())
                << aastex << 1 << window << QPointF(26.2, 160.4) << QPointF(300, 209) << line_45 << line_45 << line_49;
        QTest::newRow("sample631 p. 2, from 42, a paragraph's first line")
            << aastex << 1 << QSize(1200, 860) << QPointF(26.2, 123.1) << QPointF(415, 147)
            << QStringLiteral("During this time emulateapj gained growing acceptance")
            << QStringLiteral("During this time emulateapj gained growing acceptance")
            << QStringLiteral("when printing out hard copies.");
        QTest::newRow("sample631 p. 2, up from 49 onto the number 46")
            << aastex << 1 << QSize(1200, 860) << QPointF(26.2, 210.3) << QPointF(26.2, 172.9)
            << QStringLiteral("to be extremely popular with AAS Journal authors")
            << QStringLiteral("to be extremely popular with AAS Journal authors") << line_49;
        QTest::newRow("sample631 p. 2, left of 45")
            << aastex << 1 << QSize(1200, 860) << QPointF(20.5, 160.4) << QPointF(300, 209) << line_45 << line_45 << line_49;
        QTest::newRow("sample631 p. 2, between 45 and its line")
            << aastex << 1 << QSize(1200, 860) << QPointF(40, 160.4) << QPointF(300, 209) << line_45 << line_45 << line_49;
        QTest::newRow("lineno p. 5, from 5 to line 8")
            << QStringLiteral("/usr/share/texlive/texmf-dist/doc/latex/lineno/lineno.pdf") << 4 << QSize(1200, 860)
            << QPointF(91.5, 197) << QPointF(480, 240) << QStringLiteral("There are some issues concerning use of counters")
            << QStringLiteral("There are some issues concerning use of counters") << QString();
    }

    void a_press_on_a_margin_line_number_takes_its_line()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QSize, window);
        QFETCH(QPointF, press);
        QFETCH(QPointF, release);
        QFETCH(QString, first);
        QFETCH(QString, starts);
        QFETCH(QString, ends);
        if (!QFile::exists(file))
            QSKIP(qPrintable(file + QStringLiteral(" is not installed")));
        PDFViewer viewer;
        QVERIFY(show_and_open(viewer, file, window));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_count > page, 20000);
        const pdf::PdfDocument document = pdf::PdfDocument::open(file);
        QScrollBar* vertical = viewer._scroll_area->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(vertical->maximum() >= viewer._page_rect(page).top(), 20000);
        const QRect shown = viewer._page_rect(page);
        const double middle = (press.y() + release.y()) / 2 / document.page_size(page).height();
        vertical->setValue(shown.top() + int(middle * shown.height()) - viewer._scroll_area->viewport()->height() / 2);
        PDFPageLabel* canvas = settled(viewer, page);
        QVERIFY(canvas);
        const double scale = canvas->width() / document.page_size(page).width();
        const QPoint from(int(press.x() * scale), int(press.y() * scale));
        const QRect end = word_box(file, canvas, {}, release);
        QVERIFY(!end.isNull());
        const bool on_a_number = release.x() < 40;
        QCOMPARE(drag_through_window(viewer, canvas, from, canvas,
                                     on_a_number ? end.center() : by_box(end, QStringLiteral("R"), QPoint(2, 0))),
                 QString());
        const auto segments = canvas->selected_segments_ratios();
        QVERIFY(!segments.empty());
        QVERIFY2(segments.front().second.contains(first), qPrintable(segments.front().second));
        const QString copied = copy_through_window(viewer);
        QVERIFY2(copied.startsWith(starts), qPrintable(copied));
        QVERIFY2(copied.endsWith(ends), qPrintable(copied));
    }

    // A head naming a section that begins and ends on its page is left out of a passage dragged
    // onto that page: it is set where and as the heads of the pages around it are.
    void a_head_naming_its_pages_section_is_left_out()
    {
        const QString path = make_described_pdf(_dir.path(), QStringLiteral("sectioned.pdf"), sectioned_report_pages());
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        QVERIFY(show_and_open(viewer, path, QSize(1200, 860)));
        QTRY_COMPARE_WITH_TIMEOUT(viewer.page_count, 5, 20000);
        QScrollBar* vertical = viewer._scroll_area->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(vertical->maximum() >= viewer._page_rect(2).top(), 20000);
        vertical->setValue(viewer._page_rect(2).top() - viewer._scroll_area->viewport()->height() / 2);
        PDFPageLabel* from = settled(viewer, 1);
        PDFPageLabel* to = settled(viewer, 2);
        QVERIFY(from && to);
        const QRect start = report_word_box(path, from, 1, REPORT_LINES - 1, true);
        const QRect end = report_word_box(path, to, 2, 0, false);
        QVERIFY(!start.isNull() && !end.isNull());
        QCOMPARE(drag_through_window(viewer, from, by_box(start, QStringLiteral("L"), QPoint(-2, 0)), to,
                                     by_box(end, QStringLiteral("R"), QPoint(2, 0))),
                 QString());
        QCOMPARE(copy_through_window(viewer), report_line(1, REPORT_LINES - 1) + QLatin1Char(' ') + report_line(2, 0));
    }

    // The journal's passage from the last line of page 22's right column through the third line of
    // page 23's left column, without the heads of both pages.
    static QString journal_passage_from_22_onto_23()
    {
        return journal_line(22, 1, JOURNAL_LINES - 2)
               + QStringLiteral(" and the likelihood can be computed. C. Methods for count data fitted by "
                                "means of \u201Churdle\u201D or ")
               + journal_line(23, 0, 2);
    }

    // Opens the journal with pages 22 and 23 in view and drags through the window from the last
    // line of page 22 to past the end of page 23's third line, in the white space of its column;
    // what went wrong, or empty.
    QString drag_from_journal_page_22_onto_23(PDFViewer& viewer, const QString& path, PDFPageLabel** p22,
                                              PDFPageLabel** p23)
    {
        if (!show_and_open(viewer, path, QSize(1200, 860)))
            return QStringLiteral("<not opened>");
        QScrollBar* vertical = viewer._scroll_area->verticalScrollBar();
        if (!QTest::qWaitFor([&] { return viewer.page_count == 24 && vertical->maximum() >= viewer._page_rect(22).top(); },
                             20000))
            return QStringLiteral("<page out of reach>");
        vertical->setValue(viewer._page_rect(22).top() - viewer._scroll_area->viewport()->height() / 2);
        *p22 = settled(viewer, 21);
        *p23 = settled(viewer, 22);
        if (!*p22 || !*p23)
            return QStringLiteral("<pages not drawn>");
        const double last_line = JOURNAL_TOP + JOURNAL_PITCH * (JOURNAL_LINES - 2);
        const QRect from_box = word_box(path, *p22, {}, QPointF(322, last_line - 2));
        QRect third_line = word_box(path, *p23, {}, QPointF(74, JOURNAL_TOP + 2 * JOURNAL_PITCH - 2));
        if (from_box.isEmpty() || third_line.isEmpty())
            return QStringLiteral("<words not found>");
        for (const pdf::Word& word : pdf::PdfDocument::open(path).page(22).words())
            if (word.bbox.left() < 300 && word.bbox.contains(QPointF(word.bbox.center().x(), JOURNAL_TOP + 2 * JOURNAL_PITCH - 2)))
                third_line = third_line.united(word_box(path, *p23, {}, word.bbox.center()));
        return drag_through_window(viewer, *p22, by_box(from_box, QStringLiteral("L"), QPoint(-4, 0)), *p23,
                                   QPoint(third_line.right() + 12, third_line.center().y()));
    }

    // On page 4 of the page-foot pages, drags through the window from "The court" to below its
    // last line, which goes on onto page 5; what went wrong, or empty.
    static QString drag_page_foot(PDFViewer& viewer, const QString& path, PDFPageLabel* canvas)
    {
        std::optional<QRectF> first;
        std::optional<QRectF> last;
        for (const pdf::Word& word : pdf::PdfDocument::open(path).page(3).words()) {
            if (word.text == QStringLiteral("The"))
                first = word.bbox;
            if (word.text == QStringLiteral("the"))
                last = word.bbox;
        }
        if (!first || !last)
            return QStringLiteral("<words not found>");
        const QRect from_box = word_box(path, canvas, {}, first->center());
        const QRect to_box = word_box(path, canvas, {}, last->center());
        return drag_through_window(viewer, canvas, by_box(from_box, QStringLiteral("L"), QPoint(-3, 0)), canvas,
                                   QPoint(to_box.center().x(), to_box.bottom() + 10));
    }

    // A passage dragged from page 22 onto page 23 of a two-column article leaves out the running
    // heads of both pages and is copied with its last page; it survives a zoom between the drag
    // and the copy whole, whichever page is drawn again first.
    void a_passage_dragged_across_two_pages_leaves_their_running_heads_out()
    {
        const QString path = make_described_pdf(_dir.path(), QStringLiteral("journal.pdf"), journal_pages());
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        PDFPageLabel* p22 = nullptr;
        PDFPageLabel* p23 = nullptr;
        QCOMPARE(drag_from_journal_page_22_onto_23(viewer, path, &p22, &p23), QString());
        const QString expected = journal_passage_from_22_onto_23();
        QVERIFY(p22->has_selection() && p23->has_selection());
        int last_page = -1;
        QCOMPARE(copy_through_window(viewer, &last_page), expected);
        QCOMPARE(last_page, 22);

        // Zoomed in between the drag and the copy: both pages come back with their parts.
        viewer._step_zoom(1);
        QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets.value(21) && viewer.page_widgets.value(21)->has_selection()
                                     && viewer.page_widgets.value(22) && viewer.page_widgets.value(22)->has_selection(),
                                 20000);
        QTest::qWait(100);
        QVERIFY(viewer.page_widgets.value(21)->has_selection() && viewer.page_widgets.value(22)->has_selection());
        viewer.page_widgets.value(22)->setFocus();
        QCOMPARE(copy_through_window(viewer, &last_page), expected);
        QCOMPARE(last_page, 22);
    }

    // The running heads of the pages a drag or a copy meets are told by the pages around them,
    // which a worker reads, never the window's thread. A copy asked while they are being read is
    // made when they come, and is what it is with them: here without page 23's running head,
    // which the drag's selection also leaves out once they are read.
    void the_pages_around_a_drag_are_read_off_the_windows_thread()
    {
        const std::shared_ptr<HeldHeadReading> reading = HeldHeadReading::install();
        const auto release = qScopeGuard([reading] {
            reading->release();
            PDFViewer::_page_read_probe = nullptr;
        });
        const QString path = make_described_pdf(_dir.path(), QStringLiteral("held_journal.pdf"), journal_pages());
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        PDFPageLabel* p22 = nullptr;
        PDFPageLabel* p23 = nullptr;
        QCOMPARE(drag_from_journal_page_22_onto_23(viewer, path, &p22, &p23), QString());
        QVERIFY(p22->has_selection() && p23->has_selection());
        QTRY_VERIFY_WITH_TIMEOUT(reading->read_off_the_window_thread(), 20000);

        QString copied;
        int cited_last = -1;
        press_copy_keys(viewer, &copied, &cited_last);
        // Not made with what page 23 tells alone.
        QCOMPARE(copied, QStringLiteral("<nothing copied>"));
        reading->release();
        QTRY_COMPARE_WITH_TIMEOUT(copied, journal_passage_from_22_onto_23(), 20000);
        QCOMPARE(cited_last, 22);
        QVERIFY(!p23->selected_text().contains(QStringLiteral("Statistical")));
        QCOMPARE(p23->_selection_anchor_index, p23->_first_selectable_unit_index());
        // Two pages on each side of pages 22 and 23 (the last page is 24).
        for (int page = 20; page <= 24; ++page)
            QVERIFY2(reading->read(page - 1), qPrintable(QStringLiteral("page %1 not read").arg(page)));
        QVERIFY(reading->read_off_the_window_thread());
    }

    // A copy still waiting for the pages around its own when the document closes is made there
    // and then with what has been read of them: the window's thread reads none of them, however
    // long they take on the worker (held here). Rows: a drag across two pages, and a copy of a
    // page's foot that goes on onto the next page.
    void a_copy_waiting_when_the_document_closes_reads_no_page_data()
    {
        QTest::addColumn<bool>("across_pages");
        QTest::newRow("drag across two pages") << true;
        QTest::newRow("copy going on past a page") << false;
    }

    void a_copy_waiting_when_the_document_closes_reads_no_page()
    {
        QFETCH(bool, across_pages);
        const std::shared_ptr<HeldHeadReading> reading = HeldHeadReading::install();
        const auto release = qScopeGuard([reading] {
            reading->release();
            PDFViewer::_page_read_probe = nullptr;
        });
        PDFViewer viewer;
        if (across_pages) {
            const QString path = make_described_pdf(_dir.path(), QStringLiteral("closed_journal.pdf"), journal_pages());
            QVERIFY(!path.isEmpty());
            PDFPageLabel* p22 = nullptr;
            PDFPageLabel* p23 = nullptr;
            QCOMPARE(drag_from_journal_page_22_onto_23(viewer, path, &p22, &p23), QString());
        } else {
            const QString path = test::make_pdf(_dir.path(), QStringLiteral("closed_foot.pdf"), test::page_foot_pages());
            QVERIFY(!path.isEmpty());
            PDFPageLabel* canvas = open_at_page(viewer, path, 3);
            QVERIFY(canvas);
            QCOMPARE(drag_page_foot(viewer, path, canvas), QString());
        }
        QString copied;
        int cited_last = -1;
        press_copy_keys(viewer, &copied, &cited_last);
        QCOMPARE(copied, QStringLiteral("<nothing copied>"));

        // What the worker had handed over when the document went, and what the copy was made with.
        std::set<int> read_before;
        for (const auto& [page, facts] : viewer._edge_facts_by_page)
            read_before.insert(page);
        std::optional<std::set<int>> read_for_copy;
        connect(&viewer, &PDFViewer::copy_event, &viewer, [&viewer, &read_for_copy] {
            read_for_copy.emplace();
            for (const auto& [page, facts] : viewer._edge_facts_by_page)
                read_for_copy->insert(page);
        });
        viewer.clear_pdf();
        QVERIFY(read_for_copy.has_value());
        QCOMPARE(*read_for_copy, read_before);
        // Whether a head the unread pages would have told stays out depends on what was read
        // before (here, with nothing read, on the page's own rows); the passage is all there.
        if (across_pages) {
            QVERIFY2(copied.startsWith(journal_line(22, 1, JOURNAL_LINES - 2) + QStringLiteral(" and the likelihood")),
                     qPrintable(copied));
            QVERIFY2(copied.endsWith(QStringLiteral("\u201Churdle\u201D or ") + journal_line(23, 0, 2)), qPrintable(copied));
            QCOMPARE(cited_last, 22);
        } else {
            QVERIFY2(copied.startsWith(QStringLiteral("The court read the treaty in the ")), qPrintable(copied));
            QVERIFY2(copied.endsWith(QStringLiteral(" following way, as the next section explains.")), qPrintable(copied));
            QCOMPARE(cited_last, 4);
        }
    }

    // A copy still waiting for a page being read when the reader closes its document is made at
    // the close, with what has been read, and never again: not when the reading ends, nor when
    // the document is opened again. The left pane's close button leaves its document loaded
    // behind the page the window shows next; the right pane's empties it. Rows: the pane closed,
    // and the copy that waits.
    void a_copy_waiting_at_a_close_is_made_there_and_never_later_data()
    {
        QTest::addColumn<bool>("right_pane");
        QTest::addColumn<bool>("across_pages");
        QTest::newRow("left pane, copy going on past a page") << false << false;
        QTest::newRow("left pane, drag across two pages") << false << true;
        QTest::newRow("right pane, copy going on past a page") << true << false;
    }

    void a_copy_waiting_at_a_close_is_made_there_and_never_later()
    {
        QFETCH(bool, right_pane);
        QFETCH(bool, across_pages);
        const std::shared_ptr<HeldHeadReading> reading = HeldHeadReading::install();
        const auto release = qScopeGuard([reading] {
            reading->release();
            PDFViewer::_page_read_probe = nullptr;
        });
        const QString path = across_pages
                                 ? make_described_pdf(_dir.path(), QStringLiteral("closed_pane_journal.pdf"), journal_pages())
                                 : test::make_pdf(_dir.path(), QStringLiteral("closed_pane_foot.pdf"), test::page_foot_pages());
        QVERIFY(!path.isEmpty());
        SplitPDFViewer split;
        split.resize(right_pane ? 2400 : 1200, 860);
        split.show();
        QVERIFY(QTest::qWaitForWindowExposed(&split));
        PDFViewer& pane = right_pane ? *split.secondary_viewer : *split.primary_viewer;
        const auto open = [&] {
            if (!right_pane) {
                split.load_pdf(path, _source, _project);
            } else {
                split.load_pdf(_book, _source, _project);
                split.open_second_viewer(path, _source, _project);
            }
            return QTest::qWaitFor([&] { return !split.primary_viewer->is_opening() && !pane.is_opening(); }, 60000);
        };
        QVERIFY(open());
        if (across_pages) {
            PDFPageLabel* p22 = nullptr;
            PDFPageLabel* p23 = nullptr;
            QCOMPARE(drag_from_journal_page_22_onto_23(pane, path, &p22, &p23), QString());
        } else {
            pane.scroll_to_page(3);
            PDFPageLabel* canvas = settled(pane, 3);
            QVERIFY(canvas);
            QCOMPARE(drag_page_foot(pane, path, canvas), QString());
        }
        QStringList copies;
        connect(&split, &SplitPDFViewer::copy_event, &split,
                [&copies](const QString& text, int page, qint64, qint64, int last) {
                    copies << QStringLiteral("%1-%2: %3").arg(page).arg(last).arg(text);
                });
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : split.window(), Qt::Key_C,
                        Qt::ControlModifier);
        QVERIFY(copies.isEmpty());

        pane.close_button->click();
        QCOMPARE(copies.size(), 1);
        if (across_pages) {
            QVERIFY2(copies[0].startsWith(QStringLiteral("21-22: ") + journal_line(22, 1, JOURNAL_LINES - 2)), qPrintable(copies[0]));
            QVERIFY2(copies[0].endsWith(journal_line(23, 0, 2)), qPrintable(copies[0]));
        } else {
            QVERIFY2(copies[0].startsWith(QStringLiteral("3-4: The court read the treaty in the ")), qPrintable(copies[0]));
            QVERIFY2(copies[0].endsWith(QStringLiteral(" following way, as the next section explains.")), qPrintable(copies[0]));
        }
        QCOMPARE(pane.has_loaded_pdf(), !right_pane);

        // The readings the copy waited for end, and the document is opened again.
        reading->release();
        QTRY_VERIFY_WITH_TIMEOUT(!pane._evidence_reading && !pane._continuation_reading, 20000);
        QVERIFY(open());
        QTRY_VERIFY_WITH_TIMEOUT(!pane._evidence_reading && !pane._continuation_reading && pane.has_loaded_pdf(), 20000);
        QTest::qWait(100);
        QCOMPARE(copies.size(), 1);
    }

    // The running-head rows of a page count against the page's time budget from the start of its
    // reading to the end of their sorting: a page past it tells nothing, as one that cannot be
    // read does; within it, a dense page's head is its top row.
    void a_page_past_its_time_budget_tells_no_edge_rows_data()
    {
        QTest::addColumn<int>("budget_ms");
        QTest::addColumn<bool>("rows");
        QTest::newRow("within the budget") << 0 << true;
        QTest::newRow("past the budget") << 1 << false;
    }

    void a_page_past_its_time_budget_tells_no_edge_rows()
    {
        QFETCH(int, budget_ms);
        QFETCH(bool, rows);
        // About 23 KB of text in small type under a running head.
        test::FixturePage page;
        page.texts.push_back({72, 40, QStringLiteral("A Report on Dense Pages"), 9});
        for (int line = 0; line < 160; ++line) {
            QString text;
            while (text.size() < 145)
                text += QStringLiteral("words of line %1 run on ").arg(line);
            page.texts.push_back({40, 72 + line * 4.4, text, 4});
        }
        // A file of its own per row: a page stopped once is charged to its file.
        const QString path = test::make_pdf(_dir.path(), QStringLiteral("dense_%1.pdf").arg(budget_ms), {page, page});
        QVERIFY(!path.isEmpty());
        const std::chrono::milliseconds usual = pdf::page_time_budget();
        const auto restore = qScopeGuard([usual] { pdf::set_page_time_budget(usual); });
        if (budget_ms > 0)
            pdf::set_page_time_budget(std::chrono::milliseconds(budget_ms));
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        QStringList texts;
        for (const text_selection::EdgeRow& row : PDFViewer::_read_edge_facts(document, 0).rows)
            texts << row.text;
        QCOMPARE(texts.contains(QStringLiteral("A Report on Dense Pages")), rows);
        QCOMPARE(texts.isEmpty(), !rows);
    }

    // A copy asked in a document opened while the last one's continuation was still being read
    // (held here, and never let go while it matters) is made: that reading is the old document's
    // and holds none of the new one's. The old document's copy was made as it closed.
    void a_copy_in_the_next_document_does_not_wait_for_the_last_ones_reading()
    {
        struct FirstReadHeld {
            QMutex lock;
            QWaitCondition opened;
            bool held = true;
            int reads = 0;
        };
        auto gate = std::make_shared<FirstReadHeld>();
        const auto release = qScopeGuard([gate] {
            {
                QMutexLocker locker(&gate->lock);
                gate->held = false;
                gate->opened.wakeAll();
            }
            PDFViewer::_page_read_probe = nullptr;
        });
        const QString previous = test::make_pdf(
            _dir.path(), QStringLiteral("previous_document.pdf"),
            {book_page({QStringLiteral("Courts have long disagreed about treaties."),
                        QStringLiteral("The treaty was read by the court in the")},
                       QStringLiteral("1")),
             book_page({QStringLiteral("following way, as the next section explains."),
                        QStringLiteral("Another sentence on the second page.")}),
             book_page({QStringLiteral("The third page ends here.")}, QStringLiteral("3"))});
        QVERIFY(!previous.isEmpty());
        PDFViewer viewer;
        show_loaded(viewer, previous, 3);
        if (QTest::currentTestFailed())
            return;
        QStringList copies;
        connect(&viewer, &PDFViewer::copy_event, &viewer, [&copies](const QString& text, int page, int, int, int last) {
            copies << QStringLiteral("%1-%2: %3").arg(page).arg(last).arg(text);
        });
        // Every page's running heads are read first: the one reading held is the continuation's.
        for (int page = 0; page < viewer.page_count; ++page)
            viewer._want_running_head_evidence(page);
        QTRY_VERIFY_WITH_TIMEOUT(!viewer._evidence_reading && viewer._evidence_wanted.empty(), 20000);
        for (int page = 0; page < viewer.page_count; ++page)
            QVERIFY(viewer._has_running_head_evidence(page));
        PDFViewer::_page_read_probe = [gate](int) {
            QMutexLocker locker(&gate->lock);
            if (gate->reads++ != 0)
                return;
            const QDeadlineTimer limit(60000);
            while (gate->held && !limit.hasExpired())
                gate->opened.wait(&gate->lock, limit);
        };

        PDFPageLabel* first = viewer.page_widgets[0];
        select(first, 0, static_cast<int>(first->_ordered_units().size()) - 1);
        viewer._copy_from_focused_page(false);
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            QMutexLocker locker(&gate->lock);
            return gate->reads == 1;
        }(), 20000);
        QVERIFY(copies.isEmpty());

        const QString next = test::make_pdf(_dir.path(), QStringLiteral("next_document.pdf"), test::page_foot_pages());
        QVERIFY(!next.isEmpty());
        QVERIFY(test::open_in_viewer(viewer, next, _source, _project));
        QCOMPARE(copies, QStringList{QStringLiteral("0-1: Courts have long disagreed about treaties. The treaty was read by "
                                                    "the court in the following way, as the next section explains.")});
        viewer.scroll_to_page(3);
        PDFPageLabel* canvas = settled(viewer, 3);
        QVERIFY(canvas);
        QVERIFY(settled(viewer, 4));
        select(canvas, position_of(canvas, QStringLiteral("Courts")), static_cast<int>(canvas->_ordered_units().size()) - 1);
        viewer._copy_from_focused_page(false);
        QTRY_COMPARE_WITH_TIMEOUT(copies.size(), 2, 20000);
        QCOMPARE(copies.last(), QStringLiteral("3-4: Courts have long disagreed about treaties. The court read the treaty in "
                                               "the following way, as the next section explains."));
    }

    // A copy that goes on from a page's foot onto the next page waits for that page's running
    // head and its text, both read off the window's thread, and then leaves the head out.
    void a_copy_going_on_past_a_page_waits_for_the_next_pages_heads()
    {
        const std::shared_ptr<HeldHeadReading> reading = HeldHeadReading::install();
        const auto release = qScopeGuard([reading] {
            reading->release();
            PDFViewer::_page_read_probe = nullptr;
        });
        const QString path = test::make_pdf(_dir.path(), QStringLiteral("held_foot.pdf"), test::page_foot_pages());
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        PDFPageLabel* canvas = open_at_page(viewer, path, 3);
        QVERIFY(canvas);
        QCOMPARE(drag_page_foot(viewer, path, canvas), QString());
        QString copied;
        int cited_last = -1;
        press_copy_keys(viewer, &copied, &cited_last);
        QCOMPARE(copied, QStringLiteral("<nothing copied>"));
        reading->release();
        QTRY_COMPARE_WITH_TIMEOUT(copied, QStringLiteral("The court read the treaty in the following way, as the next "
                                                         "section explains."),
                                  20000);
        QCOMPARE(cited_last, 4);
        QVERIFY(reading->read(6 - 1));
        QVERIFY(reading->read_off_the_window_thread());
    }

    // A drag from one column of a page set in two into the other copies in reading order: from
    // the press to the foot of its column, then the next column from its top to the release; a
    // press in the gutter belongs to the column whose text is nearest it; text set across the page
    // on the way is read where it stands. Generated pages, and acmart's, elsarticle's and
    // perltex's pages where Debian's documentation has them.
    void a_drag_across_the_columns_copies_in_reading_order_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("page");
        QTest::addColumn<QPointF>("press");        // in points; a word whose box holds it, or white space
        QTest::addColumn<QString>("press_anchor");  // by the word's box ("L", "R"), or "" for the point itself
        QTest::addColumn<QPoint>("press_offset");   // pixels
        QTest::addColumn<QPointF>("release");
        QTest::addColumn<QString>("release_anchor");
        QTest::addColumn<QPoint>("release_offset");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QStringList>("then");      // in this order after the start
        QTest::addColumn<QString>("ends");

        const double left_3 = COLUMN_TOP + 3 * COLUMN_PITCH;
        const double right_1 = COLUMN_TOP + COLUMN_PITCH + RIGHT_COLUMN_DROP;
        const double right_4 = COLUMN_TOP + 4 * COLUMN_PITCH + RIGHT_COLUMN_DROP;
        QTest::newRow("generated, left to right")
            << QString() << 0 << QPointF(74, left_3 - 3) << QStringLiteral("L") << QPoint(-3, 0)
            << QPointF(320, right_1 - 3) << QStringLiteral("E") << QPoint(4, 0) << column_lines(0, 3, 9)
            << QStringList{} << column_lines(1, 0, 1);
        // Beside the white space under left line 3, where right line 3 lies level with the press.
        QTest::newRow("generated, from the gutter")
            << QString() << 0 << QPointF(0, left_3 + 4.5) << QString() << QPoint(0, 0) << QPointF(320, right_4 - 3)
            << QStringLiteral("E") << QPoint(4, 0) << column_lines(0, 4, 9) << QStringList{} << column_lines(1, 0, 4);
        QTest::newRow("acmart sample-sigconf p. 2")
            << QStringLiteral("/usr/share/doc/texlive-doc/latex/acmart/samples/sample-sigconf.pdf") << 1
            << QPointF(56, 158) << QStringLiteral("L") << QPoint(-4, 0) << QPointF(445, 158) << QStringLiteral("R")
            << QPoint(0, 0) << QStringLiteral("As noted in the introduction")
            << QStringList{QStringLiteral("Modifying the template"), QStringLiteral("and the use of the \\vspace command")}
            << QStringLiteral("class requires");
        // Text set across the page above the columns stays in a drag into the right column: from
        // the heading above it, and from inside it.
        const QString elstest = QStringLiteral("/usr/share/doc/texlive-doc/latex/elsarticle/elstest-5p.pdf");
        const QStringList left_column{QStringLiteral("Keywords: quadrupole exciton"), QStringLiteral("1. Introduction"),
                                      QStringLiteral("tive due to quadrupole origin of the excitons.")};
        QTest::newRow("elstest-5p p. 1, from the abstract's heading")
            << elstest << 0 << QPointF(50, 286) << QStringLiteral("L") << QPoint(-3, 0) << QPointF(320, 429)
            << QStringLiteral("R") << QPoint(0, 0) << QStringLiteral("Abstract")
            << QStringList{QStringLiteral("In this work we demonstrate"), QStringLiteral("micro sphere has a substantial gradient"),
                           QStringLiteral("spatial coherence of the polariton can be improved")}
                   + left_column
            << QStringLiteral("Theorem");
        QTest::newRow("elstest-5p p. 1, from inside the abstract")
            << elstest << 0 << QPointF(45, 328) << QStringLiteral("L") << QPoint(-3, 0) << QPointF(320, 429)
            << QStringLiteral("R") << QPoint(0, 0) << QStringLiteral("micro sphere has a substantial gradient")
            << QStringList{QStringLiteral("spatial coherence of the polariton can be improved")} + left_column
            << QStringLiteral("Theorem");
        QTest::newRow("perltex p. 41, into the change history's right column")
            << QStringLiteral("/usr/share/doc/texlive-doc/latex/perltex/perltex.pdf") << 40 << QPointF(200, 210)
            << QStringLiteral("L") << QPoint(-3, 0) << QPointF(344, 476) << QStringLiteral("R") << QPoint(0, 0)
            << QStringLiteral("Acknowledgments")
            << QStringList{QStringLiteral("Thanks to Andrew Mertz"), QStringLiteral("for suggesting a workaround"),
                           QStringLiteral("requests.)"), QStringLiteral("Change History"), QStringLiteral("v1.0"),
                           QStringLiteral("\\begin, and \\end"), QStringLiteral("non-expandable")}
            << QStringLiteral("v1.2");
    }

    void a_drag_across_the_columns_copies_in_reading_order()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QPointF, press);
        QFETCH(QString, press_anchor);
        QFETCH(QPoint, press_offset);
        QFETCH(QPointF, release);
        QFETCH(QString, release_anchor);
        QFETCH(QPoint, release_offset);
        QFETCH(QString, starts);
        QFETCH(QStringList, then);
        QFETCH(QString, ends);
        QString path = file;
        if (path.isEmpty())
            path = make_described_pdf(_dir.path(), QStringLiteral("columns.pdf"), two_column_pages());
        else if (!QFile::exists(path))
            QSKIP("TeX Live's documentation is not installed");
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        PDFPageLabel* canvas = open_at_page(viewer, path, page);
        QVERIFY(canvas);
        const double scale = canvas->width() / pdf::PdfDocument::open(path).page_size(page).width();
        // The press in the gutter: 6 points right of the end of left line 3.
        if (press.x() == 0) {
            std::optional<QRectF> line_end;
            for (const pdf::Word& word : pdf::PdfDocument::open(path).page(page).words())
                if (word.bbox.right() < 300 && word.bbox.top() <= press.y() - 6 && word.bbox.bottom() >= press.y() - 6
                    && (!line_end || word.bbox.right() > line_end->right()))
                    line_end = word.bbox;
            QVERIFY(line_end);
            press.setX(line_end->right() + 6);
        }
        const auto point = [&](QPointF at, const QString& anchor, QPoint offset) {
            if (anchor.isEmpty())
                return QPoint(int(at.x() * scale), int(at.y() * scale)) + offset;
            if (anchor == QStringLiteral("E")) {
                // The right edge of the line at that height, in the column starting at x.
                std::optional<QRectF> end;
                for (const pdf::Word& word : pdf::PdfDocument::open(path).page(page).words())
                    if (word.bbox.left() >= at.x() && word.bbox.top() <= at.y() && word.bbox.bottom() >= at.y()
                        && (!end || word.bbox.left() > end->left()))
                        end = word.bbox;
                if (!end)
                    return QPoint();
                return by_box(word_box(path, canvas, {}, end->center()), QStringLiteral("R"), offset);
            }
            return by_box(word_box(path, canvas, {}, at), anchor, offset);
        };
        const QPoint from = point(press, press_anchor, press_offset);
        const QPoint to = point(release, release_anchor, release_offset);
        QVERIFY(!from.isNull() && !to.isNull());
        const QString copied = drag_and_copy(viewer, canvas, from, to);
        QVERIFY2(copied.startsWith(starts), qPrintable(copied));
        qsizetype at = starts.size();
        for (const QString& piece : then) {
            const qsizetype found = copied.indexOf(piece, at);
            QVERIFY2(found >= 0, qPrintable(piece + QStringLiteral(" in order in: ") + copied));
            at = found + piece.size();
        }
        QVERIFY2(copied.endsWith(ends), qPrintable(copied));
        if (file.isEmpty())
            QCOMPARE(copied, starts + QLatin1Char(' ') + ends);
    }

    // A selection released below the last line of a page's foot goes on with the next page's
    // first body text only: never its running head, and where the page ends in a list of
    // labelled entries, only the rest of an entry the page break cut. A copy that took text from
    // the next page is cited with it. Generated pages, and memman's bibliography where Debian's
    // documentation has it.
    void a_selection_released_below_a_page_foot_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("first_word");
        QTest::addColumn<QString>("last_word");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("ends");
        QTest::addColumn<int>("last_page");
        QTest::addColumn<int>("zoom");
        QTest::addColumn<int>("below");  // pixels between the last word's box and the release (see below)
        QTest::addColumn<QString>("holds");  // a line of the next page the copy must hold
        QTest::newRow("a labelled list") << QString() << 0 << QStringLiteral("[Cor03]") << QStringLiteral("archive)")
                                         << QStringLiteral("[Cor03] Cy Cor. The last entry of the page, 2003.")
                                         << QStringLiteral("2003. (Available from the archive)") << 0 << 100 << 10 << QString();
        QTest::newRow("an entry the page break cut")
            << QString() << 1 << QStringLiteral("[Eve05]") << QStringLiteral("rest") << QStringLiteral("[Eve05] Eve Eve.")
            << QStringLiteral("break, whose rest follows on this page (2005)") << 2 << 100 << 10 << QString();
        QTest::newRow("a paragraph") << QString() << 3 << QStringLiteral("The") << QStringLiteral("the")
                                     << QStringLiteral("The court read the treaty in the following way")
                                     << QStringLiteral("in the following way, as the next section explains.") << 4 << 100 << 10 << QString();
        // The rest of the entry opens with a line naming a volume, as references do.
        QTest::newRow("an entry cut before a line naming its volume")
            << QString() << 6 << QStringLiteral("[Hor85]") << QStringLiteral("der") << QStringLiteral("[Hor85] Lars Hormander.")
            << QStringLiteral("Grundlehren der Mathematical Sciences], Vol. 275. Springer-Verlag. pages 1-352.") << 7 << 100 << 10
            << QString();
        QTest::newRow("memman p. 566") << QStringLiteral("/usr/share/doc/texlive-doc/latex/memoir/memman.pdf") << 565
                                       << QStringLiteral("[Wil07a]") << QStringLiteral("TitlePages/)")
                                       << QStringLiteral("[Wil07a] Peter Wilson. Some Examples of Title Pages.")
                                       << QStringLiteral("/info/latex-samples/TitlePages/)") << 565 << 100 << 10 << QString();
        for (const int below : {8, 11, 14, -8, -11, -14})
            QTest::addRow("memman p. 566 at 50 %%, %d px below%s", std::abs(below), below < 0 ? ", under the long line's end" : "")
                << QStringLiteral("/usr/share/doc/texlive-doc/latex/memoir/memman.pdf") << 565 << QStringLiteral("[Wil07a]")
                << QStringLiteral("TitlePages/)") << QStringLiteral("[Wil07a] Peter Wilson. Some Examples of Title Pages.")
                << QStringLiteral("/info/latex-samples/TitlePages/)") << 565 << 50 << below << QString();
        // The next page's head names its section, as the pages two on and two back do.
        QTest::newRow("memman p. 312") << QStringLiteral("/usr/share/doc/texlive-doc/latex/memoir/memman.pdf") << 311
                                       << QStringLiteral("momentum") << QStringLiteral("conserved")
                                       << QStringLiteral("momentum was conserved and matter was conserved")
                                       << QStringLiteral("matter was conserved And God saw that it was conservative.") << 312
                                       << 100 << 10 << QString();
        // The next page's first line stands in its top 8 %, close above the rest of its text.
        QTest::newRow("revtex apssamp p. 2") << QStringLiteral("/usr/share/doc/texlive-doc/latex/revtex/sample/aps/apssamp.pdf")
                                             << 1 << QStringLiteral("employs") << QStringLiteral("the")
                                             << QStringLiteral("employs the \\bibliography com")
                                             << QStringLiteral("mands by hand.") << 2 << 100 << 10
                                             << QStringLiteral("create the thebibiliography environment and its \\bibitem com");
        QTest::newRow("acmart sample-sigconf p. 5, reference [19]")
            << QStringLiteral("/usr/share/doc/texlive-doc/latex/acmart/samples/sample-sigconf.pdf") << 4 << QStringLiteral("[19]")
            << QStringLiteral("of") << QStringLiteral("[19] Lars H")
            << QStringLiteral("Principles of Mathematical Sciences], Vol. 275. Springer-Verlag, Berlin, Germany. vii+352 pages. "
                              "Fourier integral operators.")
            << 5 << 100 << 10 << QString();
    }

    void a_selection_released_below_a_page_foot()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(QString, first_word);
        QFETCH(QString, last_word);
        QFETCH(QString, starts);
        QFETCH(QString, ends);
        QFETCH(int, last_page);
        QFETCH(int, zoom);
        QFETCH(int, below);
        QFETCH(QString, holds);
        QString path = file;
        if (path.isEmpty())
            path = test::make_pdf(_dir.path(), QStringLiteral("foot.pdf"), test::page_foot_pages());
        else if (!QFile::exists(path))
            QSKIP("Debian's TeX Live documentation is not installed");
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        PDFPageLabel* canvas = open_at_page(viewer, path, page);
        QVERIFY(canvas);
        if (zoom != viewer.zoom_percentage) {
            viewer._set_zoom_percentage(zoom);
            QTRY_COMPARE_WITH_TIMEOUT(viewer.zoom_percentage, zoom, 20000);
            viewer.scroll_to_page(page);
            canvas = settled(viewer, page);
            QVERIFY(canvas);
        }
        // The page's last occurrences of the two words: the press left of the first, the release
        // 10 px below the second.
        std::optional<QRectF> first;
        std::optional<QRectF> last;
        for (const pdf::Word& word : pdf::PdfDocument::open(path).page(page).words()) {
            if (word.text == first_word)
                first = word.bbox;
            if (word.text.endsWith(last_word))
                last = word.bbox;
        }
        QVERIFY(first && last);
        QRect from_box = word_box(path, canvas, {}, first->center());
        QRect to_box = word_box(path, canvas, {}, last->center());
        // The two ends in the middle of the view.
        QScrollBar* vertical = viewer._scroll_area->verticalScrollBar();
        vertical->setValue(viewer._page_rect(page).top() + (from_box.top() + to_box.bottom()) / 2
                           - viewer._scroll_area->viewport()->height() / 2);
        canvas = settled(viewer, page);
        QVERIFY(canvas);
        from_box = word_box(path, canvas, {}, first->center());
        to_box = word_box(path, canvas, {}, last->center());
        // A negative distance releases as far right as the line above the last one reaches, under
        // its end rather than under the last word.
        int release_x = to_box.center().x();
        if (below < 0) {
            below = -below;
            for (const pdf::Word& word : pdf::PdfDocument::open(path).page(page).words())
                if (word.bbox.center().y() < last->top() && word.bbox.center().y() > last->top() - last->height())
                    release_x = std::max(release_x, word_box(path, canvas, {}, word.bbox.center()).right() - 2);
        }
        const QString copy_failure =
            drag_through_window(viewer, canvas, by_box(from_box, QStringLiteral("L"), QPoint(-3, 0)), canvas,
                                QPoint(release_x, to_box.bottom() + below));
        QVERIFY2(copy_failure.isEmpty(), qPrintable(copy_failure));
        int cited_last = -1;
        const QString copied = copy_through_window(viewer, &cited_last);
        QVERIFY2(copied.startsWith(starts), qPrintable(copied));
        QVERIFY2(copied.endsWith(ends), qPrintable(copied));
        QVERIFY2(copied.contains(holds), qPrintable(copied));
        QCOMPARE(cited_last, last_page);
    }

    // Typing a page into the page box shows the top of a page taller than the view, its printed
    // number and heading included; Ctrl+C right after copies the page's selection though the
    // box keeps the focus, while a box with selected text copies its own text; fit page then
    // shows that whole page, and a find jump shows the top of the page its match is near.
    void a_jump_shows_the_top_of_a_tall_page_and_the_copy_keys_still_copy_data()
    {
        QTest::addColumn<int>("page");
        QTest::newRow("page 5") << 5;
        QTest::newRow("page 10") << 10;
        QTest::newRow("page 22") << 22;
    }

    void a_jump_shows_the_top_of_a_tall_page_and_the_copy_keys_still_copy()
    {
        QFETCH(int, page);
        std::vector<test::FixturePage> pages;
        for (int number = 1; number <= 24; ++number) {
            test::FixturePage fixture;
            fixture.texts.push_back({290, 60, QString::number(number), 9});
            fixture.texts.push_back({72, 150, QStringLiteral("Customs ledger of harbour %1").arg(QChar(u'a' + number)), 14});
            fixture.texts.push_back({72, MID_LINE, QStringLiteral("Merchants traded grain and cloth in every port."), 11});
            fixture.texts.push_back({72, MID_LINE + PITCH, QStringLiteral("Its second line speaks of ledgers kept."), 11});
            pages.push_back(fixture);
        }
        const QString path = test::make_pdf(_dir.path(), QStringLiteral("tall.pdf"), pages);
        QVERIFY(!path.isEmpty());
        PDFViewer viewer;
        QVERIFY(show_and_open(viewer, path, QSize(1000, 600)));
        viewer._set_zoom_percentage(200);
        QScrollBar* vertical = viewer._scroll_area->verticalScrollBar();
        const int view_height = viewer._scroll_area->viewport()->height();
        QVERIFY(viewer._page_rect(page - 1).height() > 2 * view_height);
        QSignalSpy quotes(&viewer, &PDFViewer::copy_event);

        viewer.page_input->setFocus();
        viewer.page_input->setText(QString::number(page));
        QTest::keyClick(viewer.page_input, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(viewer.current_page_index, page - 1, 10000);
        const auto top_shown = [&](int index) {
            const int top = viewer._page_rect(index).top() - vertical->value();
            return top >= 0 && top <= 40;
        };
        QVERIFY2(top_shown(page - 1), qPrintable(QString::number(viewer._page_rect(page - 1).top() - vertical->value())));

        PDFPageLabel* canvas = settled(viewer, page - 1);
        QVERIFY(canvas);
        select(canvas, position_of(canvas, QStringLiteral("Merchants")), position_of(canvas, QStringLiteral("port."), 4));
        viewer.page_input->setFocus();
        QVERIFY(viewer.page_input->hasFocus());
        QTest::keyClick(viewer.page_input, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(quotes.size(), 1);
        QCOMPARE(quotes.last().first().toString(), QStringLiteral("Merchants traded grain and cloth in every port."));
        viewer.page_input->selectAll();
        QTest::keyClick(viewer.page_input, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(quotes.size(), 1);
        QCOMPARE(QApplication::clipboard()->text(), QString::number(page));

        // Fit page shows the whole current page.
        viewer._fit_page();
        const QRect fitted = viewer._page_rect(page - 1);
        QVERIFY2(fitted.top() >= vertical->value() && fitted.bottom() <= vertical->value() + view_height,
                 qPrintable(QStringLiteral("%1..%2 in %3+%4").arg(fitted.top()).arg(fitted.bottom()).arg(vertical->value()).arg(view_height)));

        // A find jump to a heading a third of a screen down a tall page shows the page's top too.
        viewer._set_zoom_percentage(200);
        vertical->setValue(0);
        viewer.search_input->setText(QStringLiteral("harbour %1").arg(QChar(u'a' + page)));
        QTRY_VERIFY_WITH_TIMEOUT(!viewer._find_timer->isActive() && !viewer._pdf_search_scanning, 20000);
        QCOMPARE(viewer._pdf_search_matches.size(), 1);
        viewer._pdf_search_index = -1;
        viewer._jump_to_next_pdf_match();
        QCOMPARE(viewer.current_page_index, page - 1);
        const PdfFindMatch match = viewer._pdf_search_matches.first();
        const QRect area = viewer._page_rect(page - 1);
        const int match_top = area.top() + int(match.rect.y0 * area.height());
        QVERIFY(match_top - area.top() > view_height / 2);
        QVERIFY2(top_shown(page - 1), qPrintable(QString::number(area.top() - vertical->value())));
        QVERIFY(match_top + int((match.rect.y1 - match.rect.y0) * area.height()) < vertical->value() + view_height);
    }
};

QTEST_MAIN(TestPdfSelection)
#include "test_pdf_selection.moc"
