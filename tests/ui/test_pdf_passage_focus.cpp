/*
 * Checks how a quoted passage is found again on a PDF page and selected there, from the bare text
 * search up to a shown viewer. The text tests build units by hand, pass them to the search
 * functions and turn the returned unit range back into text. The viewer tests share one PDF, made
 * once with mutool before they run, and follow a target through its pending state to a selection,
 * a failure signal or a silent drop. They wait on the event loop, because page text arrives after
 * the document has opened.
 */
#include "database/db_manager.h"
#include "support/temp_storage.h"
#include "support/viewer_opening.h"
#include "ui/components/pdf_page_label.h"
#include "ui/components/pdf_viewer.h"
#include "ui/components/pdf_viewer_passage_focus.h"
#include "util/text.h"

#include <QFile>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace velmoran;

namespace {

// One row of made-up page text. The block and line numbers are copied into its units as given,
// while the height on the page comes from the row's place in the list, so {1, 0} listed after {0,
// 1} still lies below it.
struct Line {
    int block;
    int line;
    QString text;
};

// One 8-pixel character unit per code point, lines stacked 20 pixels apart.
TextUnits units_of(const QList<Line>& lines)
{
    TextUnits units;
    int row = 0;
    for (const Line& line : lines) {
        // Splitting by code point gives a combining mark a unit of its own, which the combining
        // mark test depends on.
        const QStringList characters = text::split_code_points(line.text);
        // The fifth field restarts at 0 on each line, like the x position: character 2 of the
        // second row sits at x = 26, y = 30.
        for (int i = 0; i < characters.size(); ++i)
            units.append(TextUnit{QRect(10 + 8 * i, 10 + 20 * row, 8, 16), characters[i], line.block, line.line, i,
                                  QStringLiteral("char")});
        ++row;
    }
    return units;
}

QString covered_text(const TextUnits& units, const std::optional<std::pair<int, int>>& range)
{
    if (!range)
        return QStringLiteral("<none>");
    QString out;
    for (int i = range->first; i <= range->second; ++i)
        out += units[i].text;
    return out;
}

// An anchor that knows only where the passage stood, counted in raw offsets as in
// FocusStream::offsets. An argument left out stays unset in the anchor.
PassageAnchor offsets_anchor(std::optional<int> start, std::optional<int> end, std::optional<int> block = {})
{
    PassageAnchor anchor;
    anchor.character_offset = start;
    anchor.character_end = end;
    anchor.block_id = block;
    return anchor;
}

// An anchor that knows only the neighbouring text, so that offsets and block ids have no part in
// the choice between two places.
PassageAnchor context_anchor(const QString& previous, const QString& next)
{
    PassageAnchor anchor;
    anchor.previous_context = previous;
    anchor.next_context = next;
    return anchor;
}

// Ten A4 pages; page N (1-based) says "Sentence number N of the document." on its own.
QString make_numbered_pdf(const QString& folder)
{
    QStringList files;
    for (int page = 1; page <= 10; ++page) {
        const QString path = folder + QStringLiteral("/p%1.txt").arg(page);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        // arg() leaves the doubled percent signs alone, and mutool create needs both to recognise
        // its directives. The single arg(page) fills both places marked %1.
        file.write(QStringLiteral("%%MediaBox 0 0 595 842\n%%Font TR Times-Roman\n"
                                  "BT /TR 14 Tf 72 760 Td (Opening words of page %1.) Tj ET\n"
                                  "BT /TR 14 Tf 72 700 Td (Sentence number %1 of the document.) Tj ET\n")
                       .arg(page)
                       .toLatin1());
        // The order of this list is the page order of the PDF. The QFile is closed and flushed
        // when it goes out of scope here, before mutool reads it.
        files << path;
    }
    const QString out = folder + QStringLiteral("/numbered.pdf");
    QProcess process;
    // A mutool that cannot start, takes over a minute or exits with an error gives an empty path,
    // which initTestCase turns into a failure.
    process.start(QStringLiteral("mutool"), QStringList{QStringLiteral("create"), QStringLiteral("-o"), out} + files);
    return process.waitForFinished(60000) && process.exitCode() == 0 ? out : QString();
}

// The page is zero-based: index 7 is the page that says "Sentence number 8". The default ids equal
// those open() loads the file under, so a test that changes one of them gets a target for another
// document.
SemanticOpenTarget target_of(int page, const QString& passage, qint64 source = 5, qint64 project = 9)
{
    SemanticOpenTarget target;
    target.project_id = project;
    target.source_id = source;
    target.page_number = page;
    target.passage = passage;
    return target;
}

} // namespace

// Lets the data tables carry these types as columns. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(QList<Line>)
Q_DECLARE_METATYPE(velmoran::PassageAnchor)

class TestPdfPassageFocus : public QObject {
    Q_OBJECT

    test::TemporaryStorageRoot _root;
    QTemporaryDir _dir;
    QString _pdf;

    // Shows the viewer and loads the shared PDF as source 5 of project 9, the ids target_of
    // assumes.
    void open(PDFViewer& viewer)
    {
        viewer.resize(900, 700);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QVERIFY(test::open_in_viewer(viewer, _pdf, 5, 9));
        // Opening succeeds before the page text is there; the tests that select on the first page
        // right away need its words.
        QTRY_VERIFY_WITH_TIMEOUT(!viewer.page_widgets[0]->words.isEmpty(), 20000);
    }

private Q_SLOTS:
    // Runs once before the tests. If a check fails here, QtTest runs none of them.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        DatabaseManager::initialize_schema();
        _pdf = make_numbered_pdf(_dir.path());
        QVERIFY(!_pdf.isEmpty());
    }

    // "a-b.c" folds to the three letters "abc", too short to search for. The rows with another
    // source or project name the right page and passage, so only the id can be the reason. Indexes
    // run from 0 to 9, which puts 10 just past the end.
    void refused_targets_change_nothing()
    {
        PDFViewer viewer;
        open(viewer);
        const int scrolled = viewer._scroll_area->verticalScrollBar()->value();
        const QList<SemanticOpenTarget> refused = {
            target_of(3, QStringLiteral("a-b.c")),                              // three letters
            target_of(3, QStringLiteral("Sentence number 4"), 6),               // another source
            target_of(3, QStringLiteral("Sentence number 4"), 5, 10),           // another project
            target_of(10, QStringLiteral("Sentence number 4")),                 // past the last page
            target_of(-1, QStringLiteral("Sentence number 4")),
        };
        for (const SemanticOpenTarget& target : refused) {
            // focus_passage also returns false for a target it keeps for later, so the next two
            // checks are what tell a refusal from a wait.
            QVERIFY(!viewer.focus_passage(target));
            QVERIFY(!viewer._pending_passage_focus);
            QVERIFY(!viewer._passage_focus_timer->isActive());
        }
        QCOMPARE(viewer._scroll_area->verticalScrollBar()->value(), scrolled);
    }

    void a_pending_passage_is_selected_when_its_page_gets_units()
    {
        PDFViewer viewer;
        open(viewer);
        // A selection made beforehand on another page, to show that focusing a passage elsewhere
        // removes it.
        viewer.page_widgets[0]->select_passage(QStringLiteral("Opening words"));
        QVERIFY(viewer.page_widgets[0]->has_selection());
        QSignalSpy failures(&viewer, &PDFViewer::passage_focus_failed);
        // Page 8 is far from the first screen: its units come with its render.
        const bool at_once = viewer.focus_passage(target_of(7, QStringLiteral("sentence NUMBER 8 of the")));
        // Both outcomes are valid: selected at once if the page already has its units, otherwise
        // kept until they come. The wait ends before the six seconds after which a pending passage
        // fails.
        if (!at_once)
            QTRY_VERIFY_WITH_TIMEOUT(viewer.page_widgets[7]->has_selection(), 5000);
        // The page's own capitals come back, not those of the passage asked for.
        QCOMPARE(viewer.page_widgets[7]->selected_text(), QStringLiteral("Sentence number 8 of the"));
        // The first page gave its selection up (and, away from the view, its canvas too).
        QVERIFY(!viewer.page_widgets[0] || !viewer.page_widgets[0]->has_selection());
        QVERIFY(!viewer._pending_passage_focus);
        QCOMPARE(viewer.current_page_index, 7);
        QCOMPARE(failures.size(), 0);
    }

    void a_passage_that_never_appears_fails_at_the_deadline()
    {
        PDFViewer viewer;
        open(viewer);
        QSignalSpy failures(&viewer, &PDFViewer::passage_focus_failed);
        // False here means not found yet: the target stays pending and the timer keeps running.
        QVERIFY(!viewer.focus_passage(target_of(4, QStringLiteral("words that are on no page"))));
        QVERIFY(viewer._pending_passage_focus);
        QVERIFY(viewer._passage_focus_timer->isActive());
        // Let the six seconds pass.
        viewer._passage_focus_deadline_ms = 0;
        QTRY_COMPARE(failures.size(), 1);
        // The signal carries the target's zero-based page.
        QCOMPARE(failures[0][0].toInt(), 4);
        QVERIFY(!viewer._pending_passage_focus);

        // A load drops a pending target without a signal.
        QVERIFY(!viewer.focus_passage(target_of(4, QStringLiteral("words that are on no page"))));
        // The same file under another source id is still a new load.
        QVERIFY(test::open_in_viewer(viewer, _pdf, 6, 9));
        QVERIFY(!viewer._pending_passage_focus);
        QVERIFY(!viewer._passage_focus_timer->isActive());
        // Gives a late timer the chance to fire; the one failure counted must still be that of the
        // first target.
        QTest::qWait(150);
        QCOMPARE(failures.size(), 1);
    }

    void a_text_only_snapshot_is_selected_again_by_its_text()
    {
        PDFViewer viewer;
        open(viewer);
        viewer.page_widgets[0]->select_passage(QStringLiteral("words of page 1"));
        const ReaderState state = viewer.capture_reader_state();
        QCOMPARE(state.selections.value(0), QStringLiteral("words of page 1"));

        // As when a document moves to another pane: the state arrives before the pages have units.
        PDFViewer other;
        other.resize(700, 700);
        other.show();
        // Calling open() here would wait for the first page's words, and the state would then no
        // longer arrive before them.
        QVERIFY(test::open_in_viewer(other, _pdf, 5, 9));
        other.restore_reader_state(state);
        QTRY_VERIFY_WITH_TIMEOUT(other.page_widgets[0]->has_selection(), 10000);
        QCOMPARE(other.page_widgets[0]->selected_text(), QStringLiteral("words of page 1"));
    }

    // Case is folded, the ligature becomes "fi", ß becomes "ss" and full-width letters become
    // plain ones, while spaces and punctuation drop out. Text made only of those folds to nothing.
    void normalisation_keeps_letters_and_digits_folded()
    {
        QCOMPARE(_normalize_focus_text(QStringLiteral("The ﬁnal Straße, ＡＢＣ-12!")), QStringLiteral("thefinalstrasseabc12"));
        QCOMPARE(_normalize_focus_text(QStringLiteral(" .,;- ")), QString());
    }

    void exact_hits_survive_forms_and_layout_data()
    {
        QTest::addColumn<QList<Line>>("lines");
        QTest::addColumn<QString>("passage");
        QTest::addColumn<QString>("expected");
        const QList<Line> page = {{0, 0, QStringLiteral("Results: the ﬁnal OUTCOME of the experi-")},
                                  {0, 1, QStringLiteral("ment was clear, said everyone.")}};
        // Folding drops the hyphen and the line break adds no character, so "experi-" and "ment"
        // match "experiment". The range still covers the hyphen's unit, as it lies between the two
        // ends.
        QTest::newRow("case, ligature, hyphen at line end")
            << page << QStringLiteral("the final outcome of the experiment was clear")
            << QStringLiteral("the ﬁnal OUTCOME of the experi-ment was clear");
        QTest::newRow("full-width and punctuation")
            << page << QStringLiteral("ＯＵＴＣＯＭＥ -- of: the") << QStringLiteral("OUTCOME of the");
        // "the" does occur on this page, so it is the length that refuses it.
        QTest::newRow("three characters are refused") << page << QStringLiteral("t.h.e") << QStringLiteral("<none>");
        QTest::newRow("not on the page") << page << QStringLiteral("entirely different words here")
                                         << QStringLiteral("<none>");
    }
    void exact_hits_survive_forms_and_layout()
    {
        QFETCH(QList<Line>, lines);
        QFETCH(QString, passage);
        QFETCH(QString, expected);
        const TextUnits units = units_of(lines);
        QCOMPARE(covered_text(units, _find_focus_unit_range(units, passage)), expected);
    }

    // On the page the accent is a unit of its own and folds to nothing, which leaves a plain
    // "cafe" in the stream. The passage is folded as one string and keeps its é, so the two differ
    // by a letter.
    void separate_combining_mark_prevents_an_exact_hit()
    {
        const TextUnits units = units_of({{0, 0, QStringLiteral("un cafe\u0301 au lait noir")}});
        const FocusStream focus = _focus_unit_stream_with_offsets(units);
        QCOMPARE(text::from_code_points(focus.stream), QStringLiteral("uncafeaulaitnoir"));
        const std::u32string needle = text::to_code_points(_normalize_focus_text(QStringLiteral("café au lait")));
        QVERIFY(focus.stream.find(needle) == std::u32string::npos);
    }

    // The stream holds folded characters only. For each of them, owners gives the index of its
    // unit and offsets its raw position, which also counts the steps between blocks, lines and
    // word units.
    void stream_offsets_step_between_blocks_lines_and_words()
    {
        TextUnits units = units_of({{0, 0, QStringLiteral("ab")}, {0, 1, QStringLiteral("c")}, {1, 0, QStringLiteral("d")}});
        // Same block and line as "d", so only its "word" kind causes the step before it. Its two
        // characters share owner 4.
        units.append(TextUnit{QRect(0, 0, 8, 8), QStringLiteral("ef"), 1, 0, 9, QStringLiteral("word")});
        const FocusStream focus = _focus_unit_stream_with_offsets(units);
        QCOMPARE(text::from_code_points(focus.stream), QStringLiteral("abcdef"));
        QCOMPARE(focus.owners, (std::vector<int>{0, 1, 2, 3, 4, 4}));
        // a b | line +1 | c | block +2 | d | word unit +1 | e f
        QCOMPARE(focus.offsets, (std::vector<int>{0, 1, 3, 6, 8, 9}));
    }

    void repeated_passages_are_told_apart_or_left_alone_data()
    {
        QTest::addColumn<PassageAnchor>("anchor");
        QTest::addColumn<int>("expected_line");
        // "alpha beta gamma" on lines 1 and 3 of one block: raw ranges [12, 28) and [52, 68).
        QTest::newRow("offsets nearer the second") << offsets_anchor(50, 66) << 3;
        QTest::newRow("offsets nearer the first") << offsets_anchor(13, 29) << 1;
        // 32 is 20 away from both 12 and 52, so neither place is nearer and nothing is chosen.
        QTest::newRow("equal distance in one block") << offsets_anchor(32, std::nullopt) << -1;
        // All the units are in block 0, so block 7 favours neither place.
        QTest::newRow("another block id leaves the tie") << offsets_anchor(32, std::nullopt, 7) << -1;
        QTest::newRow("no anchor") << PassageAnchor{} << -1;
        QTest::newRow("contexts score 2 against 0")
            << context_anchor(QStringLiteral("second words"), QStringLiteral("final end")) << 3;
        QTest::newRow("contexts score 2 against 1")
            << context_anchor(QStringLiteral("words"), QStringLiteral("first end")) << 1;
        // "words" stands before both places, so the scores tie and no range comes back.
        QTest::newRow("contexts score 1 and 1") << context_anchor(QStringLiteral("words"), QString()) << -1;
    }
    void repeated_passages_are_told_apart_or_left_alone()
    {
        QFETCH(PassageAnchor, anchor);
        QFETCH(int, expected_line);
        const TextUnits units = units_of({{0, 0, QStringLiteral("intro words")},
                                          {0, 1, QStringLiteral("alpha beta gamma")},
                                          {0, 2, QStringLiteral("first end second words")},
                                          {0, 3, QStringLiteral("alpha beta gamma")},
                                          {0, 4, QStringLiteral("final end")}});
        const auto range = _find_focus_unit_range(units, QStringLiteral("Alpha beta, gamma"), anchor);
        // -1 in the table means that the search must decline to choose.
        if (expected_line < 0) {
            QVERIFY(!range);
            return;
        }
        QVERIFY(range);
        QCOMPARE(covered_text(units, range), QStringLiteral("alpha beta gamma"));
        // Both places read the same, so only the line number shows which one was picked.
        QCOMPARE(units[range->first].line, expected_line);
    }

    void fuzzy_search_places_ocr_errors_without_a_rival()
    {
        const TextUnits single = units_of({{0, 0, QStringLiteral("In this study the reslts of the")},
                                           {0, 1, QStringLiteral("experimnt were significant and robust.")}});
        // Folded, this is 40 characters long and the damaged sentence 38, hence the two extra
        // characters "an" in the expected text.
        const QString passage = QStringLiteral("the results of the experiment were significant");
        QCOMPARE(covered_text(single, _find_focus_unit_range(single, passage)),
                 // The window is the needle's length, so it runs two characters past the damaged text.
                 QStringLiteral("the reslts of theexperimnt were significant an"));

        // The same damaged sentence twice: two places of almost equal ratio, so none is chosen.
        const TextUnits twice = units_of({{0, 0, QStringLiteral("the reslts of the experimnt were significant")},
                                          {1, 0, QStringLiteral("other words in between here")},
                                          {2, 0, QStringLiteral("the resuls of the experment were significant")}});
        // Each copy has lost two letters, so neither is clearly the better match.
        QVERIFY(!_find_focus_unit_range(twice, passage));

        // Too damaged to reach the ratio floor.
        const TextUnits poor = units_of({{0, 0, QStringLiteral("tha rxsalts af tho axparimant wore signifxcant")}});
        QVERIFY(!_find_focus_unit_range(poor, passage));
    }

    // Works on a canvas without a viewer, with its words set directly.
    void canvas_selects_a_passage_or_the_union_of_anchored_passages()
    {
        PDFPageLabel canvas(3);
        canvas.resize(600, 200);
        canvas.words = units_of({{0, 0, QStringLiteral("first sentence here.")},
                                 {0, 1, QStringLiteral("middle filler text.")},
                                 {0, 2, QStringLiteral("last sentence there.")}});
        QSignalSpy spy(&canvas, &PDFPageLabel::selection_changed);

        QVERIFY(!canvas.select_passage(QStringLiteral("missing passage")));
        // A passage that is not found sends no signal.
        QCOMPARE(spy.count(), 0);

        QVERIFY(canvas.select_passage(QStringLiteral("middle filler")));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.last().at(1).toString(), QStringLiteral("middle filler"));

        PassageAnchor first;
        first.normalized_text = QStringLiteral("first sentence");
        PassageAnchor last;
        PassageAnchor unplaceable;
        unplaceable.normalized_text = QStringLiteral("nowhere on page");
        // The two lists go together by position. An empty passage is looked up by its anchor's
        // normalized_text, as for the first entry, and the third, which is nowhere on the page,
        // does not make the call fail.
        QVERIFY(canvas.select_passages({QString(), QStringLiteral("sentence there"), QString()},
                                       {first, last, unplaceable}));
        // One signal for the whole union, not one for each passage.
        QCOMPARE(spy.count(), 2);
        QString selected;
        for (const TextUnit& unit : std::as_const(canvas.selected_words))
            selected += unit.text;
        // The middle line is absent: the union holds the passages themselves, not the span between
        // them.
        QCOMPARE(selected, QStringLiteral("first sentencesentence there"));
    }
};

// Supplies main() with the application object the widgets need. The .moc include below is required
// because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestPdfPassageFocus)
#include "test_pdf_passage_focus.moc"
