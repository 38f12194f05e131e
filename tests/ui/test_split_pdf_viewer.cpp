/*
 * Exercises a side-by-side PDF view and its shared toolbar with real widgets. Some cases build the
 * toolbar alone and check its layout, texts and signals; the others open two generated PDFs and
 * check the merged search, selections, notes and what survives when a pane closes. initTestCase
 * makes the PDFs with mutool and stores the rows that give both sources their ids, so the split
 * cases depend on it. Opening, word extraction and searching finish later on the event loop, which
 * is why open_split and wait_shared_find stand between an action and the checks on its result.
 */
#include "core/i18n.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "support/viewer_opening.h"
#include "ui/components/panel_text.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/search_field.h"
#include "ui/components/split_pdf_viewer.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace velmoran;

// Lets the scope travel in a QVariant, which is how a signal spy hands back the argument of
// scope_changed.
Q_DECLARE_METATYPE(velmoran::SplitPdfSearchScope)

namespace {

// A PDF whose page N (1-based) reads "fox" when N is in `fox_pages` and "dog" otherwise.
QString make_pdf(const QString& folder, const QString& name, int pages, const QList<int>& fox_pages)
{
    // mutool create builds one page from each input file, in the order given, so this list fixes
    // the page order.
    QStringList files;
    for (int page = 1; page <= pages; ++page) {
        const QString path = folder + QStringLiteral("/%1_%2.txt").arg(name).arg(page);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        // QString::arg fills only %1 and %2. The doubled percent signs stay as they are and mark
        // the page directives that mutool reads.
        file.write(QStringLiteral("%%MediaBox 0 0 595 842\n%%Font TR Times-Roman\n"
                                  "BT /TR 14 Tf 72 760 Td (Page %1 shows a %2 in the text.) Tj ET\n")
                       .arg(page)
                       .arg(fox_pages.contains(page) ? QStringLiteral("fox") : QStringLiteral("dog"))
                       .toLatin1());
        // The file object ends with each round of the loop, which closes the file and flushes its
        // text before mutool starts.
        files << path;
    }
    const QString out = folder + QLatin1Char('/') + name + QStringLiteral(".pdf");
    QProcess process;
    process.start(QStringLiteral("mutool"), QStringList{QStringLiteral("create"), QStringLiteral("-o"), out} + files);
    // An empty result stands for every failure: mutool not found, a timeout after 60 seconds or a
    // non-zero exit code. initTestCase checks for it.
    return process.waitForFinished(60000) && process.exitCode() == 0 ? out : QString();
}

} // namespace

// Qt Test runs initTestCase first wherever it is declared, then init before each test. The tests
// read many underscore members directly, because states such as a pending scan or the chosen match
// have no other outlet.
class TestSplitPdfViewer : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    // Holds the generated PDFs and deletes them with the test object, so the paths below are valid
    // for the whole run.
    QTemporaryDir _dir;
    QString _left_pdf;  // "fox" on pages 1 and 3
    QString _right_pdf; // "fox" on pages 1 and 2
    // The three ids are row ids filled in by initTestCase; the split cases compare them with what
    // the viewers report.
    int _project = 0;
    int _left_source = 0;
    int _right_source = 0;

    // Leaves the view with both documents open and the words of both first pages loaded.
    // select_passage needs those words, so a test may select text right after this call.
    void open_split(SplitPDFViewer& view)
    {
        view.resize(1400, 800);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.load_pdf(_left_pdf, _left_source, _project);
        view.open_second_viewer(_right_pdf, _right_source, _project);
        QVERIFY(view.secondary_pane->isVisible());
        // Opening and word extraction are separate steps. The first wait makes sure page_widgets
        // has its entries before the second one indexes them.
        QTRY_VERIFY_WITH_TIMEOUT(!view.primary_viewer->is_opening() && !view.secondary_viewer->is_opening(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!view.primary_viewer->page_widgets[0]->words.isEmpty()
                                     && !view.secondary_viewer->page_widgets[0]->words.isEmpty(),
                                 20000);
    }

    // A shared find is over only when all of these are quiet. Right after typing the find timers
    // run while no scan has begun, so watching the scan flags alone could pass too early.
    static void wait_shared_find(SplitPDFViewer& view)
    {
        QTRY_VERIFY_WITH_TIMEOUT(view._pending_search_viewers.isEmpty()
                                     && !view.primary_viewer->_pdf_search_scanning
                                     && !view.secondary_viewer->_pdf_search_scanning
                                     && !view.primary_viewer->_find_timer->isActive()
                                     && !view.secondary_viewer->_find_timer->isActive(),
                                 20000);
    }

    // Gives a match as pane and 1-based page, such as "R2" for pane_order 1 and page_index 1.
    // There must be a current match, since the index is used unchecked.
    static QString active_label(const SplitPDFViewer& view)
    {
        const SplitPdfMatch& match = view._combined_matches[view._combined_match_index];
        return (match.pane_order == 0 ? QStringLiteral("L") : QStringLiteral("R")) + QString::number(match.page_index + 1);
    }

    // Measures with the combo box's own font, so the result follows both the language and a font
    // set by a test.
    static int widest_scope_text(const PdfSharedToolsBar& bar)
    {
        const QFontMetrics metrics(bar.scope_combo->font());
        int widest = 0;
        for (int index = 0; index < bar.scope_combo->count(); ++index)
            widest = std::max(widest, metrics.horizontalAdvance(bar.scope_combo->itemText(index)));
        return widest;
    }

    static void resize_to(PdfSharedToolsBar& bar, int width)
    {
        bar.resize(width, bar.height());
        // The window system may apply a new size later, so the width is awaited before anything
        // reads the layout that depends on it.
        QTRY_COMPARE(bar.width(), width);
    }

    void show_at(PdfSharedToolsBar& bar, int width)
    {
        bar.resize(width, 48);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
    }

private Q_SLOTS:
    // a_language_switch_keeps_the_scope leaves German loaded. Loading English before each test
    // keeps the cases that compare English texts independent of the order.
    void init() { I18n::instance().load(QStringLiteral("en")); }

    void layout_follows_the_measured_scope_width_data()
    {
        QTest::addColumn<int>("pixel_size");
        // Zero means the font is left alone; the other rows are sizes in pixels.
        QTest::newRow("default font") << 0;
        QTest::newRow("small font: scope at its 88 px floor") << 7;
        QTest::newRow("large font") << 22;
    }

    void layout_follows_the_measured_scope_width()
    {
        QFETCH(int, pixel_size);
        PdfSharedToolsBar bar;
        if (pixel_size > 0) {
            QFont font = bar.scope_combo->font();
            font.setPixelSize(pixel_size);
            bar.scope_combo->setFont(font);
        }
        // The scope needs its widest entry plus 38 px, but at least 88. A 40 px text gives 78 and
        // is lifted to 88; a 64 px text gives 102.
        const int scope_width = std::max(88, widest_scope_text(bar) + 38);
        QCOMPARE(bar._measured_scope_width(), scope_width);
        // The rest of the wide row takes 654 px, so the switching point moves with the scope: 654
        // + 88 = 742 at the floor, 756 for a 64 px text.
        const int threshold = 654 + scope_width;
        // The bar never holds its window wider than its compact row needs.
        QVERIFY(bar.minimumSizeHint().width() < threshold);
        show_at(bar, threshold);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
        QCOMPARE(bar._row->contentsMargins(), QMargins(10, 4, 10, 4));
        QCOMPARE(bar._row->spacing(), 8);
        // Capped at the maximum width of 220, so that a large font cannot push the minimum above
        // the maximum.
        QCOMPARE(bar.scope_combo->minimumWidth(), std::min(scope_width, 220));
        QCOMPARE(bar.scope_combo->maximumWidth(), 220);
        QCOMPARE(bar.search_field->minimumWidth(), 220);
        QCOMPARE(bar.result_context_label->width(), 112);
        QCOMPARE(bar.result_label->width(), 64);

        // One pixel below the threshold is enough for the compact layout, so the threshold itself
        // still belongs to the wide one.
        resize_to(bar, threshold - 1);
        QCOMPARE(bar.mode(), SharedToolbarMode::COMPACT);
        QCOMPARE(bar._row->contentsMargins(), QMargins(6, 4, 6, 4));
        QCOMPARE(bar._row->spacing(), 4);
        // In the compact layout the scope's limits are fixed and no longer follow the measured
        // text.
        QCOMPARE(bar.scope_combo->minimumWidth(), 88);
        QCOMPARE(bar.scope_combo->maximumWidth(), 96);
        QCOMPARE(bar.search_field->minimumWidth(), 120);
        QCOMPARE(bar.result_context_label->width(), 72);
        QCOMPARE(bar.result_label->width(), 54);
    }

    void a_scope_text_of_64_px_switches_at_756()
    {
        PdfSharedToolsBar bar;
        // A scope text exactly 64 px wide in this system's font, built from wide and narrow letters.
        const QFontMetrics metrics(bar.scope_combo->font());
        // Doubles as the stop sign for both loops: the first candidate that fits ends the search.
        QString text;
        for (int wide = 0; wide <= 12 && text.isEmpty(); ++wide)
            for (int narrow = 0; narrow <= 40 && text.isEmpty(); ++narrow) {
                const QString candidate = QString(wide, QLatin1Char('W')) + QString(narrow, QLatin1Char('i'));
                if (metrics.horizontalAdvance(candidate) == 64)
                    text = candidate;
            }
        // Fonts differ between systems, and in some no mix of these letters comes to exactly 64
        // px. The case is then skipped, not failed.
        if (text.isEmpty())
            QSKIP("no text of this system's font is exactly 64 px wide");
        bar.scope_combo->setItemText(0, text);
        // Only the first entry was replaced, so this makes sure that no other entry is wider and
        // takes over the measurement.
        QVERIFY(widest_scope_text(bar) == 64);
        // 64 + 38 = 102, and 654 + 102 = 756, the switching point used below.
        QCOMPARE(bar._measured_scope_width(), 102);
        show_at(bar, 756);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
        resize_to(bar, 755);
        QCOMPARE(bar.mode(), SharedToolbarMode::COMPACT);
        // Going back up switches at the same width; there is no dead zone between the two layouts.
        resize_to(bar, 756);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
    }

    void the_first_resize_applies_its_layout()
    {
        PdfSharedToolsBar bar;
        // A new bar already reports COMPACT, so the mode alone cannot tell whether the first
        // resize laid anything out. The spacing can.
        QCOMPARE(bar.mode(), SharedToolbarMode::COMPACT);
        // A spacing no layout uses shows whether a resize applied a layout.
        bar._row->setSpacing(99);
        show_at(bar, 500);
        QCOMPARE(bar.mode(), SharedToolbarMode::COMPACT);
        QCOMPARE(bar._row->spacing(), 4);
        bar._row->setSpacing(99);
        resize_to(bar, 520);
        // Staying within one mode must not lay the row out again, so the marker survives a resize
        // from 500 to 520.
        QCOMPARE(bar._row->spacing(), 99);
        resize_to(bar, 1000);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
        QCOMPARE(bar._row->spacing(), 8);
    }

    void the_context_text_is_elided_to_the_label()
    {
        PdfSharedToolsBar bar;
        const QString full = QStringLiteral("Right PDF \u00B7 page 214 of a document with a very long title");
        // The blanks around the text are to be trimmed, as the tooltip and the accessible name
        // checked below carry none.
        bar.set_search_state(3, 9, QStringLiteral("  ") + full + QStringLiteral(" "), false);
        const QFontMetrics metrics(bar.result_context_label->font());
        show_at(bar, 1000);
        QCOMPARE(bar.mode(), SharedToolbarMode::WIDE);
        // The text gets the label's width less 4 px: 112 - 4 = 108 in the wide layout, and 72 - 4
        // = 68 in the compact one.
        QCOMPARE(bar.result_context_label->text(), metrics.elidedText(full, Qt::ElideRight, 108));
        // Makes sure the text was really cut; if it fitted, the comparison above would prove
        // nothing about eliding.
        QVERIFY(bar.result_context_label->text().endsWith(QChar(0x2026)));
        QCOMPARE(bar.result_context_label->toolTip(), plain_tooltip(full));
        QCOMPARE(bar.result_context_label->accessibleName(), full);
        resize_to(bar, 500);
        // A resize elides anew from the full text. Cutting the already shortened text would lose
        // letters for good when the bar grows again.
        QCOMPARE(bar.result_context_label->text(), metrics.elidedText(full, Qt::ElideRight, 68));
        QCOMPARE(bar.result_context_label->toolTip(), plain_tooltip(full));
        // A short label is shown whole.
        bar.set_search_state(1, 2, QStringLiteral("Left"), false);
        QCOMPARE(bar.result_context_label->text(), QStringLiteral("Left"));
    }

    void search_state_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("searching");
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("context");
        QTest::addColumn<bool>("arrows");
        const QString label = QStringLiteral("Left \u00B7 p. 3");
        // A running search overrides the numbers: although 2 of 7 is passed in, the count is an
        // ellipsis and the arrows are off.
        QTest::newRow("searching") << 2 << 7 << true << QStringLiteral("\u2026") << QStringLiteral("Searching\u2026")
                                   << false;
        QTest::newRow("searching, nothing yet") << 0 << 0 << true << QStringLiteral("\u2026")
                                                << QStringLiteral("Searching\u2026") << false;
        // Without matches the context label is emptied, even though the test passes a label in.
        QTest::newRow("no matches") << 0 << 0 << false << "0/0" << "" << false;
        // The arrows depend on there being matches, not on one being active, so the first jump can
        // start from "0/7".
        QTest::newRow("matches, none active") << 0 << 7 << false << "0/7" << label << true;
        QTest::newRow("an active match") << 2 << 7 << false << "2/7" << label << true;
    }

    void search_state()
    {
        QFETCH(int, current);
        QFETCH(int, total);
        QFETCH(bool, searching);
        QFETCH(QString, count);
        QFETCH(QString, context);
        QFETCH(bool, arrows);
        PdfSharedToolsBar bar;
        bar.resize(1000, 48);
        bar.set_search_state(current, total, QStringLiteral("Left \u00B7 p. 3"), searching);
        QCOMPARE(bar.result_label->text(), count);
        // The tooltip is compared because it holds the whole text, while the label itself may be
        // elided.
        QCOMPARE(bar.result_context_label->toolTip(), plain_tooltip(context));
        QCOMPARE(bar.previous_button->isEnabled(), arrows);
        QCOMPARE(bar.next_button->isEnabled(), arrows);
    }

    void the_wheel_over_the_closed_scope_scrolls_the_parent()
    {
        QScrollArea area;
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        auto* bar = new PdfSharedToolsBar(content);
        column->addWidget(bar);
        // Makes the content far taller than the 300 px area, so there is something to scroll.
        column->addSpacing(3000);
        // The layout is in place before this call, as QScrollArea expects. The area now owns the
        // content and, through it, the bar.
        area.setWidget(content);
        area.resize(900, 300);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QSignalSpy scope_changes(bar, &PdfSharedToolsBar::scope_changed);
        QScrollBar* scroll = area.verticalScrollBar();
        QCOMPARE(scroll->value(), 0);

        // Marked as coming from the platform, and handed to notify (sendEvent would clear the
        // mark): only such a wheel event travels on to the parents when a widget ignores it.
        const QPointF centre(bar->scope_combo->rect().center());
        // An angle delta of -120 is one wheel notch downwards, which would move an ordinary closed
        // combo box to its next entry.
        QWheelEvent wheel(centre, bar->scope_combo->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        qApp->notify(bar->scope_combo, &wheel);
        // Both halves matter: the parent has moved, and the scope has neither changed nor
        // announced a change.
        QVERIFY(scroll->value() > 0);
        QCOMPARE(bar->scope(), SplitPdfSearchScope::BOTH);
        QCOMPARE(bar->scope_combo->currentIndex(), 0);
        QCOMPARE(scope_changes.count(), 0);
    }

    void signals_follow_the_user()
    {
        PdfSharedToolsBar bar;
        QSignalSpy queries(&bar, &PdfSharedToolsBar::query_changed);
        QSignalSpy notes(&bar, &PdfSharedToolsBar::note_toggled);
        QSignalSpy next(&bar, &PdfSharedToolsBar::next_requested);
        QSignalSpy previous(&bar, &PdfSharedToolsBar::previous_requested);
        QSignalSpy scopes(&bar, &PdfSharedToolsBar::scope_changed);
        QSignalSpy highlights(&bar, &PdfSharedToolsBar::highlight_requested);
        QSignalSpy options(&bar, &PdfSharedToolsBar::options_requested);

        bar.search_input->setText(QStringLiteral("fox"));
        // Setting the same text again is no change, so it must not start a second search.
        bar.search_input->setText(QStringLiteral("fox"));
        QCOMPARE(queries.count(), 1);
        bar.search_input->setText(QString());
        // Clearing the field counts as a query too; an empty one is what ends a search.
        QCOMPARE(queries.count(), 2);
        QCOMPARE(queries.last().at(0).toString(), QString());

        // Setting the state from code is silent. Otherwise a view that mirrors its state into the
        // bar would get its own change back as a user action.
        bar.set_note_checked(true);
        QVERIFY(bar.note_button->isChecked());
        QCOMPARE(notes.count(), 0);
        bar.note_button->click();
        QCOMPARE(notes.count(), 1);
        // The button was already checked, so the click switches it off and the signal carries
        // false.
        QCOMPARE(notes.last().at(0).toBool(), false);

        // Enter searches on even when the arrows are off.
        QVERIFY(!bar.next_button->isEnabled());
        QTest::keyClick(bar.search_input, Qt::Key_Return);
        QCOMPARE(next.count(), 1);
        // One match of four turns the arrows on; a disabled button would swallow the clicks that
        // follow.
        bar.set_search_state(1, 4, QStringLiteral("Left"), false);
        bar.next_button->click();
        bar.previous_button->click();
        // Two in all: one from Enter and one from the arrow.
        QCOMPARE(next.count(), 2);
        QCOMPARE(previous.count(), 1);

        QVERIFY(!bar.highlight_button->isEnabled());
        // The button starts disabled, as nothing is selected. No pane is attached here to enable
        // it, so the test does it by hand.
        bar.highlight_button->setEnabled(true);
        bar.highlight_button->click();
        bar.options_button->click();
        QCOMPARE(highlights.count(), 1);
        QCOMPARE(options.count(), 1);

        bar.scope_combo->setCurrentIndex(1);
        QCOMPARE(scopes.count(), 1);
        QCOMPARE(scopes.last().at(0).value<SplitPdfSearchScope>(), SplitPdfSearchScope::LEFT);
        QCOMPARE(bar.scope(), SplitPdfSearchScope::LEFT);
        // The tooltip repeats the chosen scope, which helps where the compact layout leaves at
        // most 96 px for it.
        QCOMPARE(bar.scope_combo->toolTip(), QStringLiteral("Left PDF"));
    }

    void a_language_switch_keeps_the_scope()
    {
        PdfSharedToolsBar bar;
        bar.scope_combo->setCurrentIndex(2);
        // Created after the scope was set, so it counts only what the language switch causes.
        QSignalSpy scopes(&bar, &PdfSharedToolsBar::scope_changed);
        QCOMPARE(bar.previous_button->toolTip(), QStringLiteral("Previous match in the PDFs"));

        I18n& translator = I18n::instance();
        // Loading a language is all the test does; the bar has to relabel itself from that. The
        // entries are renamed while the choice stays, and no scope change is announced that would
        // restart a search.
        translator.load(QStringLiteral("de"));
        QCOMPARE(bar.scope(), SplitPdfSearchScope::RIGHT);
        QCOMPARE(scopes.count(), 0);
        QCOMPARE(bar.scope_combo->itemText(0), translator.t(QStringLiteral("both_pdfs")));
        QCOMPARE(bar.scope_combo->itemText(2), translator.t(QStringLiteral("right_pdf")));
        QCOMPARE(bar.scope_combo->toolTip(), translator.t(QStringLiteral("right_pdf")));
        QCOMPARE(bar.search_input->placeholderText(), translator.t(QStringLiteral("find_in_pdf")));
        QCOMPARE(bar.search_input->accessibleName(), translator.t(QStringLiteral("find_in_pdf")));
        const QList<std::pair<QPushButton*, QString>> buttons{
            {bar.previous_button, QStringLiteral("previous_pdf_match")},
            {bar.next_button, QStringLiteral("next_pdf_match")},
            {bar.highlight_button, QStringLiteral("highlight")},
            {bar.note_button, QStringLiteral("note")},
            {bar.options_button, QStringLiteral("annotation_options")}};
        for (const auto& [button, key] : buttons) {
            // Rules out a key that merely comes back as its own name, in which case the comparison
            // below would hold without any translation.
            QVERIFY(translator.t(key) != key);
            QCOMPARE(button->toolTip(), translator.t(key));
            QCOMPARE(button->accessibleName(), translator.t(key));
        }
    }

    void localized_or_falls_back_only_for_a_missing_key()
    {
        QTemporaryDir empty;
        // A translator on an empty folder has no texts, so every key is missing for it.
        I18n bare(empty.path());
        bare.load(QStringLiteral("en"));
        QCOMPARE(_localized_or(bare, QStringLiteral("left_pdf"), QStringLiteral("Left PDF")), QStringLiteral("Left PDF"));
        // With the key present the fallback is ignored, hence the meaningless "x".
        QCOMPARE(_localized_or(I18n::instance(), QStringLiteral("searching"), QStringLiteral("x")),
                 QStringLiteral("Searching\u2026"));
    }

    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // The pages overlap on purpose: both documents have a match on page 1, only the right one
        // on page 2 and only the left one on page 3. This makes the order of merged matches
        // visible.
        _left_pdf = make_pdf(_dir.path(), QStringLiteral("left"), 3, {1, 3});
        _right_pdf = make_pdf(_dir.path(), QStringLiteral("right"), 3, {1, 2});
        QVERIFY(!_left_pdf.isEmpty() && !_right_pdf.isEmpty());
        DatabaseManager::initialize_schema();
        auto db = DatabaseManager::connect();
        _project = int(db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Split')")).lastrowid());
        // Pairs each id member with its document; the insert writes the new row id through the
        // pointer, so both sources are stored by the same code.
        for (auto [source, path] : {std::pair{&_left_source, _left_pdf}, std::pair{&_right_source, _right_pdf}}) {
            *source = int(db->execute(QStringLiteral("INSERT INTO sources (title, file_path, source_type) VALUES (?, ?, ?)"),
                                      {QStringLiteral("Doc"), path, QStringLiteral("journal")})
                              .lastrowid());
            // Links the source to the project, as the viewers are opened with both ids.
            db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                        {_project, *source});
        }
        // Until the commit, another database connection would not see these rows.
        db->commit();
    }

    // The caches belong to the class and not to one viewer, so they outlast the views of the
    // single tests and are emptied here.
    void cleanupTestCase() { PDFViewer::clear_runtime_caches(); }

    void matches_of_both_panes_are_visited_page_by_page()
    {
        SplitPDFViewer view;
        open_split(view);
        view.shared_tools->search_input->setText(QStringLiteral("fox"));
        // The count turns to an ellipsis at once on typing, before any pane has started to scan.
        QCOMPARE(view.shared_tools->result_label->text(), QStringLiteral("\u2026"));
        wait_shared_find(view);
        QCOMPARE(view._combined_matches.size(), 4);
        QStringList visited{active_label(view)};
        // Four steps over four matches also cover the wrap from the last match back to the first.
        for (int step = 0; step < 4; ++step) {
            view._jump_shared_match(1);
            visited << active_label(view);
        }
        // Matches are ordered by page and then by pane, left before right: page 1 gives L1 and R1,
        // page 2 only R2, page 3 only L3.
        QCOMPARE(visited, (QStringList{QStringLiteral("L1"), QStringLiteral("R1"), QStringLiteral("R2"),
                                       QStringLiteral("L3"), QStringLiteral("L1")}));
        QCOMPARE(view.shared_tools->result_label->text(), QStringLiteral("1/4"));
        // Only the chosen match is outlined, in its own pane.
        QCOMPARE(view.primary_viewer->_pdf_search_index, 0);
        // An index of -1 means that no match is chosen in that pane, though its matches are still
        // there.
        QCOMPARE(view.secondary_viewer->_pdf_search_index, -1);
        view._jump_shared_match(-1);
        // Stepping back from the first match wraps to the last one, and the pane that holds it
        // becomes the active viewer.
        QCOMPARE(active_label(view), QStringLiteral("L3"));
        QCOMPARE(view.get_active_viewer(), view.primary_viewer);

        // A report of an older query changes nothing.
        const auto before = view._combined_matches;
        view._pending_search_viewers.clear();
        // The generation number ties a report to the query it answers. One less than the current
        // number is a late answer, so it must leave both the pending set and the matches alone.
        view._handle_pane_search_report(view.secondary_viewer, view._search_generation - 1, true);
        QVERIFY(view._pending_search_viewers.isEmpty());
        QCOMPARE(view._combined_matches, before);
    }

    void a_scope_leaves_the_other_pane_unsearched()
    {
        SplitPDFViewer view;
        open_split(view);
        view.shared_tools->search_input->setText(QStringLiteral("fox"));
        wait_shared_find(view);
        // Looked up by the stored value, since the visible text depends on the language.
        const int index = view.shared_tools->scope_combo->findData(QStringLiteral("right"));
        view.shared_tools->scope_combo->setCurrentIndex(index);
        // The pane outside the scope loses its find text at once, without waiting for the new
        // search.
        QVERIFY(view.primary_viewer->search_input->text().isEmpty());
        wait_shared_find(view);
        // Only the right document's pages 1 and 2 remain of the four matches.
        QCOMPARE(view._combined_matches.size(), 2);
        QVERIFY(std::all_of(view._combined_matches.cbegin(), view._combined_matches.cend(),
                            [](const SplitPdfMatch& match) { return match.pane_order == 1; }));
        QVERIFY(view.primary_viewer->_pdf_search_matches.isEmpty());
        // The left pane's reports no longer count.
        view._handle_pane_search_report(view.primary_viewer, view._search_generation, true);
        QVERIFY(view._pending_search_viewers.isEmpty());
    }

    void selections_highlight_and_the_shared_note()
    {
        SplitPDFViewer view;
        open_split(view);
        PDFPageLabel* left_page = view.primary_viewer->page_widgets[0];
        PDFPageLabel* right_page = view.secondary_viewer->page_widgets[0];
        QVERIFY(left_page->select_passage(QStringLiteral("shows a fox")));
        QVERIFY(view.shared_tools->highlight_button->isEnabled());
        QVERIFY(right_page->select_passage(QStringLiteral("shows a fox")));
        // There is one selection for the whole split: selecting in one pane clears the other and
        // makes the selecting pane owner and active viewer.
        QVERIFY(!left_page->has_selection());
        QCOMPARE(view._selection_owner.data(), view.secondary_viewer);
        QCOMPARE(view.get_active_viewer(), view.secondary_viewer);
        QSignalSpy refresh(&view, &SplitPDFViewer::index_refresh_requested);
        // The shared button acts on the selection's owner. Highlighting uses the selection up, so
        // the button is off again afterwards.
        view.shared_tools->highlight_button->click();
        QVERIFY(!view.shared_tools->highlight_button->isEnabled());
        QCOMPARE(view.secondary_viewer->_highlight_count(), 1);
        // One refresh for one highlight, naming the source that was marked and not the one in the
        // left pane.
        QCOMPARE(refresh.size(), 1);
        QCOMPARE(refresh[0][0].toInt(), _right_source);

        // One switch-on arms both panes for one placement; Escape is taken only while armed.
        QVERIFY(!view.cancel_shared_note_shortcut->isEnabled());
        view.shared_tools->note_button->click();
        QVERIFY(view.primary_viewer->page_widgets[0]->note_mode && view.secondary_viewer->page_widgets[0]->note_mode);
        QVERIFY(view.cancel_shared_note_shortcut->isEnabled());
        // Emitted by hand in place of a click on the page. A placement in either pane has to
        // disarm both, release the button and the Escape shortcut, and make that pane active.
        Q_EMIT view.primary_viewer->note_placement_requested();
        QVERIFY(!view.shared_tools->note_button->isChecked());
        QVERIFY(!view.primary_viewer->page_widgets[0]->note_mode && !view.secondary_viewer->page_widgets[0]->note_mode);
        QCOMPARE(view.get_active_viewer(), view.primary_viewer);
        QVERIFY(!view.cancel_shared_note_shortcut->isEnabled());
    }

    void the_options_menu_stays_on_the_screen_data()
    {
        QTest::addColumn<QRect>("button");
        QTest::addColumn<QPoint>("expected");
        const QSize menu(200, 300); // placed against a 1000 x 800 screen
        // The menu's right edge lines up with the button's: 500 + 36 - 200 = 336. Its top sits at
        // the button's lower edge: 100 + 36 = 136. Edges are position plus size, whereas
        // QRect::right() and bottom() would be one less.
        QTest::newRow("below, right edges aligned") << QRect(500, 100, 36, 36) << QPoint(336, 136);
        // Below the button the menu would end at 736 + 300 = 1036, past 800, so it goes above: 700
        // - 300 = 400.
        QTest::newRow("near the bottom: above") << QRect(500, 700, 36, 36) << QPoint(336, 400);
        // 10 + 36 - 200 = -154 is moved to the screen's left edge.
        QTest::newRow("near the left edge") << QRect(10, 100, 36, 36) << QPoint(0, 136);
        // 1100 + 36 - 200 = 936 would run past 1000, so x is limited to 1000 - 200 = 800.
        QTest::newRow("past the right edge") << QRect(1100, 100, 36, 36) << QPoint(800, 136);
    }
    void the_options_menu_stays_on_the_screen()
    {
        QFETCH(QRect, button);
        QFETCH(QPoint, expected);
        QCOMPARE(shared_menu_position(button, QSize(200, 300), QRect(0, 0, 1000, 800)), expected);
        // Without a known screen the plain position is used, with no limits applied.
        QCOMPARE(shared_menu_position(QRect(500, 100, 36, 36), QSize(200, 300), std::nullopt), QPoint(336, 136));
    }

    void closing_the_left_pane_promotes_the_right_document()
    {
        SplitPDFViewer view;
        open_split(view);
        QSignalSpy closes(&view, &SplitPDFViewer::close_requested);
        // Zoom, find text and selection are set in the right pane first, as these are the things
        // that have to move with the document.
        view.secondary_viewer->_set_zoom_percentage(150);
        view.secondary_viewer->search_input->setText(QStringLiteral("dog"));
        // The words are awaited again after the zoom, because the selection below depends on them.
        QTRY_VERIFY_WITH_TIMEOUT(!view.secondary_viewer->page_widgets[0]->words.isEmpty(), 20000);
        QVERIFY(view.secondary_viewer->page_widgets[0]->select_passage(QStringLiteral("Page 1 shows")));
        QCOMPARE(view.get_viewer_for_source(_right_source), view.secondary_viewer);

        view.primary_close_button->click();
        // While two documents are open, the left close button only ends the split and must not ask
        // to leave the page.
        QCOMPARE(closes.size(), 0);
        QVERIFY(view.secondary_pane->isHidden());
        QVERIFY(view.shared_tools->isHidden());
        QCOMPARE(view.primary_viewer->file_path, _right_pdf);
        QCOMPARE(view.primary_viewer->get_source_id(), std::optional<int>(_right_source));
        // The document opens anew in the left pane; its state is put back once it is there.
        QTRY_COMPARE(view.primary_viewer->zoom_percentage, 150);
        // No fit mode may be active, or the next resize would replace the 150 percent taken over
        // from the right pane.
        QCOMPARE(view.primary_viewer->view_fit_mode(), std::nullopt);
        QCOMPARE(view.primary_viewer->search_input->text(), QStringLiteral("dog"));
        QTRY_VERIFY_WITH_TIMEOUT(view.primary_viewer->page_widgets[0]->has_selection(), 10000);
        QCOMPARE(view.get_viewer_for_source(_right_source), view.primary_viewer);
        // The left document is no longer open in any pane, so its source has no viewer.
        QCOMPARE(view.get_viewer_for_source(_left_source), nullptr);

        // In single mode the left close button asks the window to leave the page.
        view.primary_close_button->click();
        QCOMPARE(closes.size(), 1);
        // Only the request goes out; the view does not unload the document itself.
        QVERIFY(view.primary_viewer->has_loaded_pdf());
    }

    // The promoted document stays where the reader left it: neither the re-layout of the grown
    // pane nor the carried-over find text moves it.
    void the_promoted_document_keeps_its_place()
    {
        SplitPDFViewer view;
        open_split(view);
        PDFViewer* right = view.secondary_viewer;
        view.shared_tools->search_input->setText(QStringLiteral("fox"));
        wait_shared_find(view);
        // Index 2 is the third page, which has no "fox" in the right document. If the carried-over
        // find jumped to a match, the page would change and the checks below would notice.
        right->scroll_to_page(2);
        QTRY_COMPARE(right->current_page_index, 2);
        const int scrolled = right->_scroll_area->verticalScrollBar()->value();
        // Guards the setup: had the pane not scrolled, keeping its place would prove nothing.
        QVERIFY(scrolled > 0);

        view.primary_close_button->click();
        PDFViewer* left = view.primary_viewer;
        QCOMPARE(left->file_path, _right_pdf);
        QTRY_COMPARE(left->search_input->text(), QStringLiteral("fox"));
        // The resize refresh and the find both run on timers, and either could move the page, so
        // both have to be over first.
        QTRY_VERIFY_WITH_TIMEOUT(!left->_resize_refresh_timer->isActive() && !left->_find_timer->isActive()
                                     && !left->_pdf_search_scanning,
                                 20000);
        // Leaves time for a late scroll that no flag announces; without it the checks could pass
        // just before the page jumps.
        QTest::qWait(400);
        QCOMPARE(left->current_page_index, 2);
        QVERIFY2(left->_scroll_area->verticalScrollBar()->value() > 0,
                 qPrintable(QString::number(left->_scroll_area->verticalScrollBar()->value())));
        // The matches are shown, none chosen.
        QCOMPARE(left->_pdf_search_matches.size(), 2);
        QCOMPARE(left->_pdf_search_index, -1);
    }

    void highlight_buttons_follow_a_cleared_selection_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("arming the shared note") << QStringLiteral("shared note");
        QTest::newRow("Escape on the page") << QStringLiteral("escape");
    }
    void highlight_buttons_follow_a_cleared_selection()
    {
        QFETCH(QString, action);
        SplitPDFViewer view;
        open_split(view);
        PDFViewer* left = view.primary_viewer;
        PDFPageLabel* page = left->page_widgets[0];
        QVERIFY(page->select_passage(QStringLiteral("shows a fox")));
        QVERIFY(left->highlight_button->isEnabled());
        QVERIFY(view.shared_tools->highlight_button->isEnabled());
        if (action == QLatin1String("shared note")) {
            // Arming the note tool drops the current selection, which in turn has to switch the
            // highlight buttons off.
            view.shared_tools->note_button->click();
        } else {
            page->setFocus();
            QTest::keyClick(page, Qt::Key_Escape);
        }
        QVERIFY(!page->has_selection());
        // The pane's own button and the shared one are separate widgets, and both must follow the
        // selection.
        QVERIFY(!left->highlight_button->isEnabled());
        QVERIFY(!view.shared_tools->highlight_button->isEnabled());
    }

    void the_shared_options_menu_titles_its_sections()
    {
        SplitPDFViewer view;
        open_split(view);
        QStringList headers;
        // The headers are checked straight after the menu call, so the menu has to be read and
        // closed while that call is still running. A timer started beforehand does this.
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // The first ticks may come before the menu is on the screen; they do nothing and the
            // next one tries again.
            if (!menu || !menu->isVisible())
                return;
            // A section title is an entry that is disabled and bold and no separator. Disabled
            // alone would also catch actions that are merely unavailable.
            for (const QAction* item : menu->actions())
                if (!item->isSeparator() && !item->isEnabled() && item->font().bold())
                    headers << item->text();
            // Closing the menu is what lets the waiting call return.
            menu->close();
        });
        poll.start(10);
        view._show_shared_options_menu();
        // Each section opens with its title, as in the panes' own menus.
        QCOMPARE(headers.value(0), I18n::instance().t(QStringLiteral("highlight")));
        QVERIFY2(headers.contains(I18n::instance().t(QStringLiteral("note"))), qPrintable(headers.join('|')));
    }

    void the_left_counter_is_current_after_the_split_closes()
    {
        SplitPDFViewer view;
        open_split(view);
        view.shared_tools->search_input->setText(QStringLiteral("fox"));
        wait_shared_find(view);
        // L1, R1, R2, L3: the fourth is the left pane's second match.
        for (int step = 0; step < 3; ++step)
            view._jump_shared_match(1);
        QCOMPARE(view.primary_viewer->_pdf_search_index, 1);
        view.close_second_viewer();
        // The pane's own counter counts its own matches, so the fourth of four shared matches is
        // its second of two. It has to be right as soon as the shared bar is gone.
        QCOMPARE(view.primary_viewer->search_result_label->text(), QStringLiteral("2/2"));
    }

    void copies_of_both_panes_are_relayed()
    {
        SplitPDFViewer view;
        open_split(view);
        QSignalSpy copies(&view, &SplitPDFViewer::copy_event);
        QSignalSpy paraphrases(&view, &SplitPDFViewer::copy_event_paraphrase);
        // Emitted by hand, since only the passing on is tested here. The two panes send different
        // signals, texts and source ids, so a mix-up would show.
        Q_EMIT view.primary_viewer->copy_event(QStringLiteral("left text"), 0, _left_source, _project, 0);
        Q_EMIT view.secondary_viewer->copy_event_paraphrase(QStringLiteral("right text"), 2, _right_source, _project, 2);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(copies[0][0].toString(), QStringLiteral("left text"));
        QCOMPARE(paraphrases.size(), 1);
        QCOMPARE(paraphrases[0][1].toInt(), 2);
        // The argument at index 2 is the source id, and it has to stay that of the pane the text
        // came from.
        QCOMPARE(paraphrases[0][2].toLongLong(), qint64(_right_source));

        // The right pane is found only while its frame shows.
        view.close_second_viewer();
        // Looking up a source must not return the viewer of a hidden pane, or later actions would
        // go to a document the reader no longer sees.
        QCOMPARE(view.get_viewer_for_source(_right_source), nullptr);
        QCOMPARE(view.get_viewer_for_source(_left_source), view.primary_viewer);
    }
};

QTEST_MAIN(TestSplitPdfViewer)
#include "test_split_pdf_viewer.moc"
