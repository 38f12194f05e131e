/*
 * Tests the toolbar of the PDF viewer: how its layout minima are measured, which of the four
 * layouts a width selects, and what each layout does to the widgets. The pure functions of
 * toolbar_layout are checked with data rows, then a real PDFViewer is driven by resizes, clicks,
 * key presses and direct calls to its internal methods. initTestCase builds one 12-page PDF and
 * the database rows that the later tests open. The layout measurements sit in a static cache
 * shared by the viewers, and the language is global too, so cleanup resets both after each run of
 * a test. Figures such as 78, 452 or 1080 recur in several tests and have to be changed together.
 */
#include "core/i18n.h"
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "support/viewer_opening.h"
#include "ui/components/pdf_page_counter.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/pdf_viewer_toolbar.h"
#include "ui/components/search_field.h"
#include "ui/components/split_pdf_viewer.h"

#include <QFile>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace velmoran;

// QTest stores column values by meta type, so a type used with addColumn and QFETCH has to be
// declared first, at global scope, before the test class uses it.
Q_DECLARE_METATYPE(velmoran::PdfToolbarMode)
Q_DECLARE_METATYPE(velmoran::PdfToolbarMetrics)

namespace {

// Writes an A4 PDF of `pages` pages of text with mutool; returns its path or an empty text.
QString make_text_pdf(const QString& folder, const QString& name, int pages)
{
    // One text file is written per page, in page order, because mutool takes its page order from
    // the order of its arguments. Each QFile is closed by its destructor at the end of its loop
    // turn, so the contents are on disk before mutool reads them.
    QStringList page_files;
    for (int page = 1; page <= pages; ++page) {
        const QString page_file = folder + QStringLiteral("/%1_page%2.txt").arg(name).arg(page);
        QFile file(page_file);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        // mutool create reads the lines starting with %% as page settings: a page of 595 by 842
        // points and a font resource called TR, which the content stream below selects with /TR.
        file.write("%%MediaBox 0 0 595 842\n%%Font TR Times-Roman\n");
        file.write(QStringLiteral("BT /TR 24 Tf 72 770 Td (Page %1 heading) Tj ET\n").arg(page).toLatin1());
        page_files << page_file;
    }
    const QString out = folder + QLatin1Char('/') + name + QStringLiteral(".pdf");
    QProcess process;
    process.start(QStringLiteral("mutool"), QStringList{QStringLiteral("create"), QStringLiteral("-o"), out} + page_files);
    // waitForFinished also returns false when mutool could not be started or is still running
    // after 60 seconds. The caller then gets an empty path, which initTestCase turns into a
    // failure.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    return out;
}

// Turns a layout name from a data row into its mode. The name must be one the parser knows, as the
// result is unwrapped without a check; the rows use wide, standard, compact and narrow.
PdfToolbarMode mode_named(const QString& name)
{
    return pdf_toolbar_mode_from_string(name).value();
}

// Minima in the order narrow, compact, standard, wide, for the narrowest counter (78) and short
// button texts. With texts of 50 and 30 the wide layout needs only 662 + 78 + 78 + 58 + 44 = 920,
// so its floor of 1080 applies.
const PdfToolbarMetrics SHORT_TEXTS{320, 452, 724, 1080};
// In split document mode the last three minima are equal, as no layout past compact is used there.
const PdfToolbarMetrics SPLIT{194, 288, 288, 288};

} // namespace

// A slot ending in _data supplies the rows for the slot of the same name without that ending, and
// that slot then runs once per row. QTest finds the pairs by name, so both have to be renamed
// together.
class TestPdfViewerToolbar : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    // Holds the page texts and the PDF. The folder is removed when the test object is destroyed,
    // so _pdf stays usable through the whole run.
    QTemporaryDir _dir;
    QString _pdf; // 12 pages
    // _source is linked to _project but not to _other_project. Opening it under one or the other
    // decides whether the annotation controls become usable.
    int _project = 0;
    int _other_project = 0;
    int _source = 0;

    // Maps the names used in the visibility rows to the widgets of one viewer. visibility() loops
    // over this map, so a new toolbar control is checked only once it is entered here under the
    // name the rows use.
    static QMap<QString, QWidget*> controls(PDFViewer& viewer)
    {
        return {
            {QStringLiteral("zoom_group"), viewer.zoom_group},
            {QStringLiteral("zoom_display"), viewer.zoom_display_label},
            {QStringLiteral("zoom_out"), viewer.zoom_out_button},
            {QStringLiteral("zoom_in"), viewer.zoom_in_button},
            {QStringLiteral("fit_width"), viewer.fit_width_button},
            {QStringLiteral("fit_page"), viewer.fit_page_button},
            {QStringLiteral("page_group"), viewer.page_group},
            {QStringLiteral("page_counter"), viewer.page_counter},
            {QStringLiteral("page_field"), viewer.page_input},
            {QStringLiteral("previous"), viewer.previous_page_button},
            {QStringLiteral("next"), viewer.next_page_button},
            {QStringLiteral("search_group"), viewer.search_group},
            {QStringLiteral("search_toggle"), viewer.search_toggle_button},
            {QStringLiteral("find_field"), viewer.search_field},
            {QStringLiteral("spacer"), viewer.toolbar_flex_spacer},
            {QStringLiteral("annotation_group"), viewer.annotation_group},
            {QStringLiteral("highlight"), viewer.highlight_button},
            {QStringLiteral("note"), viewer.add_note_button},
            {QStringLiteral("options"), viewer.annotation_options_button},
            {QStringLiteral("close"), viewer.close_button},
        };
    }

    // Shows the viewer and waits until the window system has exposed it, for tests that depend on
    // a real window, its resize events or its keyboard focus.
    void show_at(PDFViewer& viewer, int width)
    {
        viewer.resize(width, 600);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    }

    static void resize_to(PDFViewer& viewer, int width)
    {
        viewer.resize(width, 600);
        // Keeps checking for a while instead of once, since the window system may deliver the new
        // size late. The layout must not be examined before the width has arrived.
        QTRY_COMPARE(viewer.width(), width);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The tests compare with exact English texts and measure the widths of English words, so
        // the language is fixed before the first viewer exists.
        I18n::instance().load(QStringLiteral("en"));
        QVERIFY(_dir.isValid());
        _pdf = make_text_pdf(_dir.path(), QStringLiteral("twelve"), 12);
        // A failure in initTestCase makes QTest skip the test functions, so a machine without a
        // working mutool reports one failure here and not one per test.
        QVERIFY(!_pdf.isEmpty());
        DatabaseManager::initialize_schema();
        auto db = DatabaseManager::connect();
        _project = int(db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Reading')")).lastrowid());
        _other_project = int(db->execute(QStringLiteral("INSERT INTO projects (name) VALUES ('Other')")).lastrowid());
        _source = int(db->execute(QStringLiteral("INSERT INTO sources (title, file_path, source_type) VALUES (?, ?, ?)"),
                                  {QStringLiteral("Twelve"), _pdf, QStringLiteral("journal")})
                          .lastrowid());
        // Only this pair is linked; controls_follow_the_document_and_the_link() relies on the link
        // to _other_project being absent.
        db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                    {_project, _source});
        // Without the commit the rows would stay inside this connection's open transaction, out of
        // sight of other connections.
        db->commit();
    }

    // QTest calls this after each test function and after each data row. One test switches to
    // German and another plants a false cache entry; either would otherwise leak into the tests
    // that follow.
    void cleanup()
    {
        I18n::instance().load(QStringLiteral("en"));
        PDFViewer::clear_runtime_caches();
    }

    // ---- Measuring ----

    void minima_data()
    {
        QTest::addColumn<int>("counter");
        QTest::addColumn<int>("highlight_text");
        QTest::addColumn<int>("note_text");
        QTest::addColumn<bool>("split");
        QTest::addColumn<PdfToolbarMetrics>("expected");
        QTest::newRow("narrowest counter, short texts") << 78 << 50 << 30 << false << SHORT_TEXTS;
        // 60 is raised to 78 before anything is added up, so the minima equal those of the row
        // above.
        QTest::newRow("a counter hint below 78 counts as 78") << 60 << 50 << 30 << false << SHORT_TEXTS;
        QTest::newRow("texts shorter than the icon keep 36") << 78 << 0 << 0 << false << SHORT_TEXTS;
        // The counter is 142 - 78 = 64 wider, and narrow, compact and standard each grow by
        // exactly that: 320 + 64 = 384. Wide needs 662 + 142 + 78 + 58 + 44 = 984, which is still
        // under its floor of 1080.
        QTest::newRow("widest counter") << 142 << 50 << 30 << false << PdfToolbarMetrics{384, 516, 788, 1080};
        // 662 + 78 + (300 + 28) + (250 + 28) + 44
        QTest::newRow("long texts widen the wide layout") << 78 << 300 << 250 << false
                                                           << PdfToolbarMetrics{320, 452, 724, 1390};
        // 784 + 136 + 108 = 1028: the floor holds.
        QTest::newRow("medium texts stay at the floor") << 78 << 108 << 80 << false << SHORT_TEXTS;
        // The same long texts that push the wide layout to 1390 have no effect here: the split
        // minima do not depend on the annotation texts.
        QTest::newRow("split document mode") << 78 << 300 << 250 << true << SPLIT;
        // The extra 64 of the counter is added here as well: 194 + 64 = 258 and 288 + 64 = 352.
        QTest::newRow("split with the widest counter") << 142 << 50 << 30 << true << PdfToolbarMetrics{258, 352, 352, 352};
    }

    void minima()
    {
        QFETCH(int, counter);
        QFETCH(int, highlight_text);
        QFETCH(int, note_text);
        QFETCH(bool, split);
        QFETCH(PdfToolbarMetrics, expected);
        const PdfToolbarMetrics metrics = toolbar_layout::measure(counter, highlight_text, note_text, split);
        // The fields are compared one by one so that a failure names the minimum that is off and
        // prints both numbers.
        QCOMPARE(metrics.narrow, expected.narrow);
        QCOMPARE(metrics.compact, expected.compact);
        QCOMPARE(metrics.standard, expected.standard);
        QCOMPARE(metrics.wide, expected.wide);
        // The lookup by mode has to give the same number as the field.
        QCOMPARE(metrics.minimum_width(PdfToolbarMode::Compact), expected.compact);
    }

    // Checks the link between the pure measuring function and real widgets: the viewer has to feed
    // it the counter's size hint and the advances of its two button texts in its own font.
    void the_viewer_measures_its_counter_and_texts()
    {
        PDFViewer viewer;
        viewer.resize(1200, 600);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        // "12" in the default font fits the narrowest slots.
        QCOMPARE(viewer.page_counter->sizeHint().width(), 78);
        // A precondition on the machine's default font, not on the viewer. 784 is 662 + 78 + 44,
        // and 56 is the padding of 28 for each of the two texts. If the sum passed 1080,
        // SHORT_TEXTS would not be the right expectation below.
        const QFontMetrics metrics(viewer.font());
        const bool short_texts = metrics.horizontalAdvance(QStringLiteral("Highlight"))
                                     + metrics.horizontalAdvance(QStringLiteral("Note")) + 56 + 784
                                 <= 1080;
        QVERIFY(short_texts);
        QCOMPARE(viewer._toolbar_metrics(), SHORT_TEXTS);
        // No explicit invalidation follows the switch: the viewer has to notice by itself that
        // measurements taken outside split mode no longer apply.
        viewer.set_split_document_mode(true);
        QCOMPARE(viewer._toolbar_metrics(), SPLIT);

        // A larger font widens the counter and the texts; the wide layout follows them.
        viewer.set_split_document_mode(false);
        QFont large = viewer.font();
        large.setPixelSize(40);
        viewer.setFont(large);
        // Drops the stored measurements, so the next call measures with the large font.
        viewer._invalidate_toolbar_metrics();
        const QFontMetrics big(large);
        const int counter = viewer.page_counter->sizeHint().width();
        // Makes sure the font really moved the counter off its minimum; otherwise the check below
        // could pass with the old counter width.
        QVERIFY(counter > 78);
        QCOMPARE(viewer._toolbar_metrics().wide,
                 std::max(1080, 662 + counter + big.horizontalAdvance(QStringLiteral("Highlight")) + 28
                                    + big.horizontalAdvance(QStringLiteral("Note")) + 28 + 44));
        viewer.close();
    }

    void metrics_cache_keeps_64_contexts_for_every_viewer()
    {
        PDFViewer first;
        PDFViewer second;
        // The cache is static, so it is emptied after both viewers are built, and the entry counts
        // below depend only on the loop.
        PDFViewer::clear_runtime_caches();
        // The page total is part of the context: 65 totals are 65 contexts.
        for (int total = 1; total <= 65; ++total) {
            first.page_total_label->setText(QString::number(total));
            first._toolbar_metrics();
        }
        // The 65th context pushed out the entry for total 1, the first one stored. That leaves
        // totals 2 to 65, with the oldest at the front and the newest at the back.
        QCOMPARE(PDFViewer::_toolbar_metrics_cache.size(), size_t(64));
        // Element 5 of the key tuple is the text of the page total. Adding or reordering key parts
        // in the viewer shifts this index.
        QCOMPARE(std::get<5>(PDFViewer::_toolbar_metrics_cache.front().first), QStringLiteral("2"));
        QCOMPARE(std::get<5>(PDFViewer::_toolbar_metrics_cache.back().first), QStringLiteral("65"));

        // A hit returns the stored entry without measuring again, in any viewer of the context.
        const PdfToolbarMetrics planted{1, 2, 3, 4};
        // The second viewer needs the same total as the newest entry, or its context would differ
        // and it would measure for itself.
        second.page_total_label->setText(QStringLiteral("65"));
        // Measuring can not produce 1, 2, 3, 4, so getting these values back proves that the entry
        // was read from the cache.
        PDFViewer::_toolbar_metrics_cache.back().second = planted;
        QCOMPARE(second._toolbar_metrics(), planted);
        QCOMPARE(PDFViewer::_toolbar_metrics_cache.size(), size_t(64));

        // Forgetting in one viewer forgets for all.
        second._invalidate_toolbar_metrics();
        QVERIFY(PDFViewer::_toolbar_metrics_cache.empty());
        // The first viewer would have got the planted 2 if any entry had survived; 452 shows a
        // fresh measurement.
        QCOMPARE(first._toolbar_metrics().compact, 452);
    }

    // ---- Choosing ----

    void layout_choice_data()
    {
        QTest::addColumn<QString>("applied"); // empty: none applied yet
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("split");
        QTest::addColumn<QString>("expected");
        QTest::newRow("exactly the compact minimum") << "" << 452 << false << "compact";
        // The minima are inclusive: 452 still fits compact, while 451 falls to narrow, which has
        // no lower limit and so also takes a negative width.
        QTest::newRow("one pixel less") << "" << 451 << false << "narrow";
        QTest::newRow("negative width") << "" << -40 << false << "narrow";
        QTest::newRow("standard minimum") << "" << 724 << false << "standard";
        QTest::newRow("below the wide floor") << "" << 1079 << false << "standard";
        QTest::newRow("wide floor") << "" << 1080 << false << "wide";
        QTest::newRow("same layout as applied") << "compact" << 460 << false << "compact";
        // Growing into a larger layout takes 20 pixels more than its minimum. At 471 compact would
        // fit, but 452 + 20 = 472 is not reached, so narrow stays. This keeps the toolbar from
        // flickering while a window edge is dragged around a limit.
        QTest::newRow("growing from narrow below compact + 20") << "narrow" << 471 << false << "narrow";
        QTest::newRow("growing from narrow at compact + 20") << "narrow" << 472 << false << "compact";
        // The margin is tested against the layout the width asks for, here standard with 724 + 20
        // = 744. Until then narrow stays, although 724 is far beyond the 472 that compact would
        // need: there is no stop at a layout in between.
        QTest::newRow("narrow straight to the standard minimum") << "narrow" << 724 << false << "narrow";
        QTest::newRow("narrow straight to standard + 19") << "narrow" << 743 << false << "narrow";
        QTest::newRow("narrow straight to standard + 20") << "narrow" << 744 << false << "standard";
        // The same rule one step up: 1099 asks for wide, which needs 1080 + 20 = 1100. Compact
        // therefore stays, even though standard would fit with its margin.
        QTest::newRow("compact to wide needs wide + 20") << "compact" << 1099 << false << "compact";
        // Shrinking has no margin. One pixel below its minimum a layout no longer fits and has to
        // go at once, or controls would be cut off.
        QTest::newRow("shrinking from standard below its minimum") << "standard" << 723 << false << "compact";
        QTest::newRow("shrinking from wide to standard") << "wide" << 1079 << false << "standard";
        QTest::newRow("shrinking from wide far down") << "wide" << 300 << false << "narrow";
        QTest::newRow("split at the compact minimum") << "" << 288 << true << "compact";
        QTest::newRow("split one pixel less") << "" << 287 << true << "narrow";
        // Standard and wide have a minimum of 288 in split mode as well, so the width alone would
        // allow them; the choice has to be capped at compact.
        QTest::newRow("split never goes past compact") << "" << 2000 << true << "compact";
        QTest::newRow("split growing below compact + 20") << "narrow" << 307 << true << "narrow";
        QTest::newRow("split growing at compact + 20") << "narrow" << 308 << true << "compact";
    }

    void layout_choice()
    {
        QFETCH(QString, applied);
        QFETCH(int, width);
        QFETCH(bool, split);
        QFETCH(QString, expected);
        const PdfToolbarMetrics& metrics = split ? SPLIT : SHORT_TEXTS;
        // Without a previous layout the margin of 20 does not apply, so the first choice goes by
        // the plain minima.
        const std::optional<PdfToolbarMode> previous =
            applied.isEmpty() ? std::nullopt : std::optional<PdfToolbarMode>(mode_named(applied));
        QCOMPARE(pdf_toolbar_mode_to_string(toolbar_layout::mode_with_hysteresis(metrics, width, split, previous)),
                 expected);
    }

    // Walks one shown viewer down and up through the widths of the rows above. It checks the mode
    // that results and also that a resize within a layout does not set up the toolbar again.
    void resizing_applies_a_layout_only_when_it_changes()
    {
        PDFViewer viewer;
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        // The widths below are built around these exact minima, so another measurement is reported
        // here and not as a puzzling step later on.
        QCOMPARE(viewer._toolbar_metrics(), SHORT_TEXTS);
        show_at(viewer, 1200);
        QCOMPARE(viewer._toolbar_mode, PdfToolbarMode::Wide);

        // A spacing no layout uses shows whether a resize applied a layout.
        const auto mark = [&viewer]() { viewer._toolbar_layout->setSpacing(99); };
        // The layouts use spacings of 3 to 8, so 99 survives only if none was applied since
        // mark().
        const auto applied = [&viewer]() { return viewer._toolbar_layout->spacing() != 99; };
        // The steps depend on each other, because the mode left by one step is the previous mode
        // of the next. That is why 470 keeps compact when coming from 723, while 471 keeps narrow
        // when coming from 451.
        const struct {
            int width;
            PdfToolbarMode mode;
            bool applies;
        } steps[] = {
            {1150, PdfToolbarMode::Wide, false},    {1080, PdfToolbarMode::Wide, false},
            {1079, PdfToolbarMode::Standard, true}, {800, PdfToolbarMode::Standard, false},
            {723, PdfToolbarMode::Compact, true},   {470, PdfToolbarMode::Compact, false},
            {451, PdfToolbarMode::Narrow, true},    {471, PdfToolbarMode::Narrow, false},
            {472, PdfToolbarMode::Compact, true},   {451, PdfToolbarMode::Narrow, true},
            {740, PdfToolbarMode::Narrow, false},   {744, PdfToolbarMode::Standard, true},
        };
        for (const auto& step : steps) {
            // The marker has to be set again before each resize, as a step that applied a layout
            // has overwritten it.
            mark();
            resize_to(viewer, step.width);
            QCOMPARE(viewer._toolbar_mode, step.mode);
            QCOMPARE(applied(), step.applies);
        }
        viewer.close();
    }

    // ---- Applying ----

    void visibility_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("split");
        QTest::addColumn<bool>("search_open");
        QTest::addColumn<QStringList>("shown");
        // Two controls are left out on purpose: the search toggle and the spacer are hidden in
        // wide, where the find field is always open and takes up the free space.
        const QStringList everything{"zoom_group", "zoom_display", "zoom_out",  "zoom_in",       "fit_width",
                                     "fit_page",   "page_group",   "page_counter", "page_field", "previous",
                                     "next",       "search_group", "find_field", "annotation_group", "highlight",
                                     "note",       "options",      "close"};
        QTest::newRow("wide") << "wide" << false << false << everything;
        // Standard differs from wide only by the two fit buttons.
        QStringList standard = everything;
        standard.removeAll("fit_width");
        standard.removeAll("fit_page");
        QTest::newRow("standard") << "standard" << false << false << standard;
        // Compact folds the find field behind the toggle and drops the zoom step and fit buttons.
        // The spacer appears to take the room that the find field gave up.
        QTest::newRow("compact") << "compact" << false << false
                                 << QStringList{"zoom_group", "zoom_display", "page_group", "page_counter",
                                                "page_field", "previous", "next", "search_group", "search_toggle",
                                                "spacer", "annotation_group", "highlight", "note", "options",
                                                "close"};
        // Narrow also gives up the previous and next buttons and the annotation options.
        QTest::newRow("narrow") << "narrow" << false << false
                                << QStringList{"zoom_group", "zoom_display", "page_group", "page_counter",
                                               "page_field", "search_group", "search_toggle", "spacer",
                                               "annotation_group", "highlight", "note", "close"};
        // With the compact search open, the find controls take over the toolbar and only the close
        // button stays beside them, in compact and narrow alike.
        const QStringList search_open{"search_group", "search_toggle", "find_field", "close"};
        QTest::newRow("compact search open, compact") << "compact" << false << true << search_open;
        QTest::newRow("compact search open, narrow") << "narrow" << false << true << search_open;
        // A wide layout closes the compact search and shows its own field.
        QTest::newRow("compact search open, wide") << "wide" << false << true << everything;
        // Split mode removes the whole search and annotation groups, while the page and zoom
        // controls follow the usual compact and narrow rules.
        QTest::newRow("split, compact") << "compact" << true << false
                                        << QStringList{"zoom_group", "zoom_display", "page_group", "page_counter",
                                                       "page_field", "previous", "next", "spacer", "close"};
        QTest::newRow("split, narrow") << "narrow" << true << false
                                       << QStringList{"zoom_group", "zoom_display", "page_group", "page_counter",
                                                      "page_field", "spacer", "close"};
    }

    // Puts a fresh viewer into the state of the row, applies the layout directly without any
    // resize, and compares each mapped control with the list of names.
    void visibility()
    {
        QFETCH(QString, mode);
        QFETCH(bool, split);
        QFETCH(bool, search_open);
        QFETCH(QStringList, shown);
        PDFViewer viewer;
        viewer.set_split_document_mode(split);
        // The flag and the checked button describe one state, so both are set before the layout is
        // applied.
        viewer._compact_search_open = search_open;
        viewer.search_toggle_button->setChecked(search_open);
        viewer._apply_toolbar_mode(mode_named(mode), true);
        const QMap<QString, QWidget*> all = controls(viewer);
        // The viewer is never shown, so isVisible() would be false for every control. isHidden()
        // reports a widget's own flag and not that of its parent, which is why the rows list a
        // group and the controls inside it separately.
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            QVERIFY2(it.value()->isHidden() != shown.contains(it.key()), qPrintable(it.key()));
        // Closing the compact search must leave no trace: the flag, the checked state, the styling
        // property and the tooltip all return to the closed state.
        if (mode == QStringLiteral("wide")) {
            QVERIFY(!viewer._compact_search_open);
            QVERIFY(!viewer.search_toggle_button->isChecked());
            QCOMPARE(viewer.search_toggle_button->property("active").toBool(), false);
            QCOMPARE(viewer.search_toggle_button->toolTip(), QStringLiteral("Find in PDF (Ctrl+F)"));
        }
    }

    void settings_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("search_open");
        QTest::addColumn<int>("margin");
        QTest::addColumn<int>("spacing");
        QTest::addColumn<int>("find_min");
        QTest::addColumn<int>("find_max");
        QTest::addColumn<bool>("search_group_fixed");
        QTest::addColumn<int>("result_width");
        QTest::addColumn<int>("find_spacing");
        QTest::addColumn<int>("annotation_width"); // 0: with its text, free width
        QTest::addColumn<int>("group_spacing");
        // Qt's value for no maximum width; a row with it expects the find field to be free to
        // grow.
        const int none = QWIDGETSIZE_MAX;
        QTest::newRow("wide") << "wide" << false << 10 << 8 << 260 << 520 << false << 46 << 6 << 0 << 4;
        QTest::newRow("standard") << "standard" << false << 8 << 6 << 220 << 400 << false << 46 << 6 << 40 << 4;
        QTest::newRow("compact") << "compact" << false << 6 << 4 << 164 << 300 << true << 34 << 4 << 40 << 4;
        QTest::newRow("narrow") << "narrow" << false << 4 << 3 << 164 << 300 << true << 34 << 4 << 36 << 2;
        // Compared with the closed rows, opening the search changes two columns: the find field
        // loses its maximum of 300, and the search group is no longer fixed. Margins, spacings and
        // button widths stay those of the layout.
        QTest::newRow("compact, search open") << "compact" << true << 6 << 4 << 164 << none << false << 34 << 4 << 40 << 4;
        QTest::newRow("narrow, search open") << "narrow" << true << 4 << 3 << 164 << none << false << 34 << 4 << 36 << 2;
    }

    void settings()
    {
        QFETCH(QString, mode);
        QFETCH(bool, search_open);
        QFETCH(int, margin);
        QFETCH(int, spacing);
        QFETCH(int, find_min);
        QFETCH(int, find_max);
        QFETCH(bool, search_group_fixed);
        QFETCH(int, result_width);
        QFETCH(int, find_spacing);
        QFETCH(int, annotation_width);
        QFETCH(int, group_spacing);
        PDFViewer viewer;
        viewer._compact_search_open = search_open;
        viewer._apply_toolbar_mode(mode_named(mode), true);
        // Only the side margins vary with the layout; top and bottom stay at 4.
        QCOMPARE(viewer._toolbar_layout->contentsMargins(), QMargins(margin, 4, margin, 4));
        QCOMPARE(viewer._toolbar_layout->spacing(), spacing);
        QCOMPARE(viewer.search_field->minimumWidth(), find_min);
        QCOMPARE(viewer.search_field->maximumWidth(), find_max);
        // Exactly one widget takes up the free width. With a closed compact search the group is
        // fixed at 40 for the toggle and the spacer expands; otherwise the group expands and the
        // spacer is held at 0.
        if (search_group_fixed) {
            QCOMPARE(viewer.search_group->maximumWidth(), 40);
            QCOMPARE(viewer.search_group->minimumWidth(), 40);
            QCOMPARE(viewer.toolbar_flex_spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        } else {
            QCOMPARE(viewer.search_group->maximumWidth(), QWIDGETSIZE_MAX);
            QCOMPARE(viewer.search_group->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
            QCOMPARE(viewer.toolbar_flex_spacer->maximumWidth(), 0);
        }
        QCOMPARE(viewer.search_result_label->width(), result_width);
        // The cast is unchecked and holds only as long as the search field arranges its contents
        // in a QHBoxLayout.
        auto* find_row = static_cast<QHBoxLayout*>(viewer.search_field->layout());
        QCOMPARE(find_row->spacing(), find_spacing);
        QCOMPARE(find_row->contentsMargins(), QMargins(8, 0, 4, 0));
        for (QPushButton* button : {viewer.highlight_button, viewer.add_note_button}) {
            // A button showing its text must have its maximum released, since an earlier layout
            // may have fixed it to the icon width. An icon button must lose its text as well as
            // its width.
            if (annotation_width == 0) {
                QVERIFY(!button->text().isEmpty());
                QCOMPARE(button->maximumWidth(), QWIDGETSIZE_MAX);
            } else {
                QVERIFY(button->text().isEmpty());
                QCOMPARE(button->width(), annotation_width);
            }
        }
        QCOMPARE(viewer.page_group->layout()->spacing(), group_spacing);
        QCOMPARE(viewer.annotation_group->layout()->spacing(), group_spacing);
        QCOMPARE(viewer.search_input->placeholderText(), QStringLiteral("Find in PDF"));
    }

    // A one-letter find in a long manual counts hundreds of thousands of matches: the count widens
    // its slot in every layout instead of losing digits, and a short count keeps the layout's width.
    void a_long_find_count_shows_whole()
    {
        // Eight characters, more than the 46 or 34 pixels that the layouts reserve for the count
        // are meant for.
        const QString count = QStringLiteral("1/413429");
        // Both halves are needed: the text comparison catches a shortened count, and the width
        // comparison catches a label that holds the full text but cuts it off when painting.
        const auto shows_whole = [&count](QLabel* label) {
            return label->text() == count && label->width() >= label->fontMetrics().horizontalAdvance(count);
        };
        for (const char* mode : {"wide", "standard", "compact", "narrow"}) {
            PDFViewer viewer;
            viewer._compact_search_open = true;
            viewer._apply_toolbar_mode(mode_named(QString::fromLatin1(mode)), true);
            // The width the layout gives the empty count. It is read per mode because wide and
            // standard use a different value from compact and narrow.
            const int slot = viewer.search_result_label->width();
            // Default matches are enough, as the status shows only the number of matches and the
            // current position. Index 0 is displayed as 1.
            viewer._pdf_search_matches = QList<PdfFindMatch>(413429);
            viewer._pdf_search_index = 0;
            viewer._update_pdf_search_status();
            QVERIFY2(shows_whole(viewer.search_result_label), mode);
            // A new layout pass keeps the count whole.
            viewer._apply_toolbar_mode(mode_named(QString::fromLatin1(mode)), true);
            QVERIFY2(shows_whole(viewer.search_result_label), mode);
            // The widening must not stick: without matches the label has to return to the width of
            // its layout.
            viewer._pdf_search_matches.clear();
            viewer._update_pdf_search_status();
            QCOMPARE(viewer.search_result_label->width(), slot);
        }
        // The shared bar for split documents follows the same rule with its own label. Its
        // position argument is passed as displayed, so it gets 1 where the viewer's index is 0.
        PdfSharedToolsBar bar;
        const int slot = bar.result_label->width();
        bar.set_search_state(1, 413429, QStringLiteral("Left \u00B7 p. 3"), false);
        QVERIFY(shows_whole(bar.result_label));
        bar.set_search_state(0, 0, QString(), false);
        QCOMPARE(bar.result_label->width(), slot);
    }

    // ---- Page counter ----

    void page_counter_slots_data()
    {
        QTest::addColumn<int>("pixel_size");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("total");
        QTest::addColumn<QString>("widest"); // whose advance sets the slots; empty: clamped
        QTest::addColumn<int>("clamped");
        QTest::newRow("total wider than current") << 26 << "7" << "12" << "12" << 0;
        QTest::newRow("typed text wider than the total") << 16 << "123" << "12" << "123" << 0;
        // An empty field is measured as one digit, so the slot does not shrink while the user
        // clears it to type a new number.
        QTest::newRow("empty field measures as 0") << 26 << "" << "" << "0" << 0;
        // At 8 pixels a digit plus the padding of 16 stays below 32, so the lower limit decides.
        // In the next row nine digits at 26 pixels pass the upper limit of 64.
        QTest::newRow("small numbers take the minimum") << 8 << "1" << "9" << "" << 32;
        QTest::newRow("long numbers take the maximum") << 26 << "1" << "123456789" << "" << 64;
    }

    void page_counter_slots()
    {
        QFETCH(int, pixel_size);
        QFETCH(QString, current);
        QFETCH(QString, total);
        QFETCH(QString, widest);
        QFETCH(int, clamped);
        I18n& translator = I18n::instance();
        PdfPageCounter counter(translator);
        QFont font = counter.font();
        font.setPixelSize(pixel_size);
        counter.setFont(font);
        counter.current_input->setText(current);
        counter.total_label->setText(total);
        // The wider of the two texts sets the slot: its advance plus 16, kept within 32 to 64.
        const int slot = clamped ? clamped : QFontMetrics(font).horizontalAdvance(widest) + 16;
        // If a font pushed the computed slot onto a limit, the row would test the clamp and not
        // the measuring, so that is reported as a faulty case.
        if (!clamped)
            QVERIFY2(slot > 32 && slot < 64, "the case must lie inside the clamp");
        // Both slots get the same width, so a wide total also widens the field for the current
        // page.
        QCOMPARE(counter.current_input->width(), slot);
        QCOMPARE(counter.total_label->width(), slot);
        // The limits of the hint follow from the clamp: 2 * 32 + 14 = 78 and 2 * 64 + 14 = 142.
        // These are the narrowest and widest counter in the measuring rows above.
        QCOMPARE(counter.sizeHint(), QSize(2 * slot + 10 + 4, 36));
        QVERIFY(counter.sizeHint().width() >= 78 && counter.sizeHint().width() <= 142);
    }

    void an_unchanged_total_changes_nothing()
    {
        PdfPageCounter counter(I18n::instance());
        QSignalSpy changed(counter.total_label, &_PageCounterLabel::valueChanged);
        // A new counter already shows 0, so this sets the same text again and must not emit the
        // signal.
        counter.total_label->setText(QStringLiteral("0"));
        QCOMPARE(changed.count(), 0);
        // Slots fixed from outside stay as they are: nothing re-measured them.
        counter.total_label->setFixedWidth(50);
        counter.total_label->setText(QStringLiteral("0"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(counter.total_label->width(), 50);
        // A real change emits once and measures again, which replaces the fixed 50 and makes both
        // slots equal.
        counter.total_label->setText(QStringLiteral("12"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(counter.total_label->width(), counter.current_input->width());
    }

    // ---- Page navigation ----

    void page_field_on_return_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("page");     // 0-based page afterwards
        QTest::addColumn<QString>("field"); // field text afterwards
        QTest::newRow("blanks around") << " 5 " << 4 << "5";
        QTest::newRow("leading plus") << "+5" << 4 << "5";
        QTest::newRow("Arabic-Indic five") << QStringLiteral("\u0665") << 4 << "5";
        QTest::newRow("last page") << "12" << 11 << "12";
        // The test starts on the third page. Text that is no number is thrown away and the field
        // goes back to 3.
        QTest::newRow("not a number") << "abc" << 2 << "3";
        QTest::newRow("empty") << "" << 2 << "3";
        // A number outside 1 to 12 does not move the viewer either, but unlike plain text it stays
        // in the field as typed.
        QTest::newRow("zero") << "0" << 2 << "0";
        QTest::newRow("past the end") << "13" << 2 << "13";
        QTest::newRow("negative") << "-2" << 2 << "-2";
    }

    // Types into the real field and presses Return, so the whole path from the key event through
    // parsing to the page jump is covered.
    void page_field_on_return()
    {
        QFETCH(QString, typed);
        QFETCH(int, page);
        QFETCH(QString, field);
        PDFViewer viewer;
        show_at(viewer, 1100);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        viewer.scroll_to_page(2);
        // A widget has keyboard focus only inside an active window, so activation has to finish
        // before the focus check and the key press.
        viewer.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&viewer));
        viewer.page_input->setFocus();
        QVERIFY(viewer.page_input->hasFocus());
        viewer.page_input->setText(typed);
        QTest::keyClick(viewer.page_input, Qt::Key_Return);
        QCOMPARE(viewer.get_current_page(), page);
        // The current-page indicator leaves a focused field alone.
        viewer._update_current_page_indicator();
        // Since the indicator does not write to a focused field, the text found here is what the
        // handling of Return left behind.
        QCOMPARE(viewer.page_input->text(), field);
        viewer.close();
    }

    void page_steps_stop_at_the_ends()
    {
        PDFViewer viewer;
        show_at(viewer, 1100);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        QVERIFY(!viewer.previous_page_button->isEnabled());
        QVERIFY(viewer.next_page_button->isEnabled());
        // Called directly, because clicking the disabled button would do nothing and would not
        // test the guard inside the method.
        viewer._jump_relative_page(-1);
        QCOMPARE(viewer.get_current_page(), 0);
        viewer.next_page_button->click();
        QCOMPARE(viewer.get_current_page(), 1);
        QVERIFY(viewer.previous_page_button->isEnabled());
        // Pages count from 0, so 11 is the last of the 12. The buttons have to follow a scroll as
        // well as a click.
        viewer.scroll_to_page(11);
        QVERIFY(!viewer.next_page_button->isEnabled());
        viewer._jump_relative_page(1);
        QCOMPARE(viewer.get_current_page(), 11);
        viewer.previous_page_button->click();
        QCOMPARE(viewer.get_current_page(), 10);
        viewer.close();
    }

    // ---- States ----

    void controls_follow_the_document_and_the_link()
    {
        PDFViewer viewer;
        // The list is checked before a document is opened and again after clear_pdf(): an emptied
        // viewer must look like a new one.
        const QList<QWidget*> document_controls{
            viewer.zoom_out_button,  viewer.zoom_display_label,   viewer.zoom_in_button,
            viewer.fit_width_button, viewer.fit_page_button,      viewer.previous_page_button,
            viewer.page_input,       viewer.next_page_button,     viewer.search_toggle_button,
            viewer.search_field,     viewer.highlight_button,     viewer.add_note_button,
            viewer.annotation_options_button};
        for (QWidget* control : document_controls)
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
        // Closing does not depend on a document, so this button stays enabled throughout.
        QVERIFY(viewer.close_button->isEnabled());
        QCOMPARE(viewer.highlight_button->toolTip(), QStringLiteral("Select text to highlight"));

        // A source not linked to the project: no annotations.
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _other_project));
        for (QWidget* control : {static_cast<QWidget*>(viewer.zoom_display_label),
                                 static_cast<QWidget*>(viewer.page_input), static_cast<QWidget*>(viewer.search_field),
                                 static_cast<QWidget*>(viewer.next_page_button)})
            QVERIFY(control->isEnabled());
        // Reading, searching and navigating need only the document, while notes and annotation
        // options need the link between source and project.
        QVERIFY(!viewer.add_note_button->isEnabled());
        QVERIFY(!viewer.annotation_options_button->isEnabled());
        QVERIFY(!viewer.highlight_button->isEnabled());
        QCOMPARE(viewer.highlight_button->toolTip(), QStringLiteral("Select text to highlight"));

        // The same viewer opens the same file again under the linked project, so the states have
        // to be worked out anew even though the PDF did not change.
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        QVERIFY(viewer.add_note_button->isEnabled());
        QVERIFY(viewer.annotation_options_button->isEnabled());
        QVERIFY(!viewer.highlight_button->isEnabled()); // nothing selected yet

        viewer.clear_pdf();
        for (QWidget* control : document_controls)
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
        QVERIFY(viewer.close_button->isEnabled());
    }

    void zoom_controls_follow_zoom_and_fit()
    {
        PDFViewer viewer;
        viewer.resize(1200, 700);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        viewer._fit_width();
        QCOMPARE(viewer.fit_width_button->property("active").toBool(), true);
        QCOMPARE(viewer.fit_page_button->property("active").toBool(), false);
        QCOMPARE(viewer.zoom_display_label->toolTip(), QStringLiteral("Fit width \u00B7 Zoom options"));
        QCOMPARE(viewer.zoom_display_label->accessibleName(), QStringLiteral("Fit width"));

        // A zoom set by number ends the fit. At 10 percent there is no further step out, and at
        // 200 percent no further step in.
        viewer._set_zoom_percentage(10);
        QCOMPARE(viewer.fit_width_button->property("active").toBool(), false);
        QVERIFY(!viewer.zoom_out_button->isEnabled());
        QVERIFY(viewer.zoom_in_button->isEnabled());
        // With no fit active, the part before the dot falls back to the general text, so both
        // halves read the same.
        QCOMPARE(viewer.zoom_display_label->toolTip(), QStringLiteral("Zoom options \u00B7 Zoom options"));
        viewer._set_zoom_percentage(200);
        QVERIFY(viewer.zoom_out_button->isEnabled());
        QVERIFY(!viewer.zoom_in_button->isEnabled());

        viewer._fit_page();
        QCOMPARE(viewer.fit_page_button->property("active").toBool(), true);
        QCOMPARE(viewer.zoom_display_label->accessibleName(), QStringLiteral("Fit page"));

        // The narrow zoom menu carries the annotation options too.
        viewer._apply_toolbar_mode(PdfToolbarMode::Narrow, true);
        // The options button is hidden in narrow, so the zoom label has to announce both menus.
        // This text replaces the name of the active fit, while the label itself still shows the
        // percentage.
        QCOMPARE(viewer.zoom_display_label->toolTip(), QStringLiteral("Zoom and annotation options"));
        QCOMPARE(viewer.zoom_display_label->accessibleName(), QStringLiteral("Zoom and annotation options"));
        QCOMPARE(viewer.zoom_display_label->text(), QString::number(viewer.zoom_percentage) + QLatin1Char('%'));
    }

    // Switches the language under an open viewer and expects new texts and new minima without any
    // call to the viewer itself.
    void a_language_change_retranslates_and_remeasures()
    {
        PDFViewer viewer;
        // Large enough that the texts of the annotation buttons set the wide minimum.
        QFont large = viewer.font();
        large.setPixelSize(40);
        viewer.setFont(large);
        viewer.resize(1200, 700);
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _other_project));
        // Measured in English before the switch, which also puts the English minima into the
        // cache.
        const int english_wide = viewer._toolbar_metrics().wide;

        I18n& translator = I18n::instance();
        translator.load(QStringLiteral("de"));
        // Confirms that the switch took effect before anything is compared with German texts.
        QCOMPARE(translator.current_language(), QStringLiteral("de"));
        const QFontMetrics metrics(large);
        const int counter = viewer.page_counter->sizeHint().width();
        // The same sum as for the long texts in the measuring rows, with the German words put in;
        // 28 is the padding of each button.
        const int german_wide = std::max(1080, 662 + counter + metrics.horizontalAdvance(translator.t("highlight")) + 28
                                                   + metrics.horizontalAdvance(translator.t("note")) + 28 + 44);
        // If both languages gave the same width, a stale cached value would pass the next check
        // unnoticed.
        QVERIFY(german_wide != english_wide);
        QCOMPARE(viewer._toolbar_metrics().wide, german_wide);

        // The shortcut in the suffix is not translated and has to survive the change. The
        // highlight button expects its hint to select text, as nothing is selected and the source
        // is not linked to this project.
        const struct {
            QPushButton* button;
            const char* key;
            const char* suffix;
        } tooltips[] = {
            {viewer.zoom_out_button, "zoom_out", " (Ctrl+-)"},
            {viewer.zoom_in_button, "zoom_in", " (Ctrl++)"},
            {viewer.fit_width_button, "fit_width", " (Ctrl+0)"},
            {viewer.fit_page_button, "fit_page", " (Ctrl+1)"},
            {viewer.previous_page_button, "previous_page", " (Ctrl+PgUp)"},
            {viewer.next_page_button, "next_page", " (Ctrl+PgDown)"},
            {viewer.search_toggle_button, "find_in_pdf", " (Ctrl+F)"},
            {viewer.close_button, "close_pdf_viewer", ""},
            {viewer.add_note_button, "place_note", ""},
            {viewer.annotation_options_button, "annotation_options", ""},
            {viewer.highlight_button, "select_text_to_highlight", ""},
            {viewer.search_prev_button, "previous_match", ""},
            {viewer.search_next_button, "next_match", ""},
        };
        for (const auto& expected : tooltips) {
            const QString text = translator.t(QLatin1String(expected.key));
            // Rules out a text that is merely its key; comparing the tooltip with such a text
            // would prove nothing about the translation.
            QVERIFY2(text != QLatin1String(expected.key), expected.key);
            QCOMPARE(expected.button->toolTip(), text + QLatin1String(expected.suffix));
        }
        QCOMPARE(viewer.zoom_out_button->accessibleName(), translator.t("zoom_out"));
        QCOMPARE(viewer.search_input->placeholderText(), translator.t("find_in_pdf"));
        QCOMPARE(viewer.search_field->clear_button->toolTip(), translator.t("clear_search"));
        // An opened document starts fitted to the width, so the tooltip names that fit first; both
        // halves must be translated.
        QCOMPARE(viewer.zoom_display_label->toolTip(),
                 translator.t("fit_width") + QStringLiteral(" \u00B7 ") + translator.t("zoom_options"));
    }

    void a_find_edit_restarts_the_find_timer()
    {
        PDFViewer viewer;
        QVERIFY(test::open_in_viewer(viewer, _pdf, _source, _project));
        QVERIFY(!viewer._find_timer->isActive());
        // Setting the text in code sends the same change signal as typing. The search is put off
        // by 120 milliseconds, so that a run of quick edits does not search after each letter.
        viewer.search_input->setText(QStringLiteral("fox"));
        QVERIFY(viewer._find_timer->isActive());
        QCOMPARE(viewer._find_timer->interval(), 120);
    }
};

// Supplies main() with a QApplication, which the widgets need. The class with Q_OBJECT is defined
// in a source file, so its generated moc code has to be included after it.
QTEST_MAIN(TestPdfViewerToolbar)
#include "test_pdf_viewer_toolbar.moc"
