#include "core/text_selection.h"

#include "core/passage_copy.h"

#include "fixtures/core/accent_pdfs.h"
#include "fixtures/core/margin_rule_pairwise.h"
#include "fixtures/core/page_number_pdfs.h"
#include "fixtures/core/passage_pdfs.h"
#include "pdf/pdf_document.h"

#include <QTemporaryDir>
#include <QtTest>

#include <random>

using namespace velmoran;
using namespace velmoran::text_selection;

namespace {

TextUnit unit(int x, int y, int w, int h, const QString& text, int block = 0, int line = 0, int word = 0)
{
    TextUnit u;
    u.rect = QRect(x, y, w, h);
    u.text = text;
    u.block = block;
    u.line = line;
    u.word = word;
    return u;
}

// A printed line of `text`, characters 6 px wide touching each other, 10 px high.
TextUnits line_units(const QString& text, int x, int y, int block, int line, int height = 10)
{
    TextUnits units;
    for (int i = 0; i < text.size(); ++i)
        units.append(unit(x + 6 * i, y, 6, height, text.mid(i, 1), block, line, i));
    return units;
}

QString text_of(const TextUnits& units)
{
    QString out;
    for (const TextUnit& u : units)
        out += u.text;
    return out;
}

// A page set in two columns of six lines, the right one half a line lower than the left, under a
// title across both and above a wide caption across both (as a figure spanning the columns has),
// in reading order: title, left column, right column, caption.
TextUnits two_column_page()
{
    TextUnits units = line_units(QStringLiteral("A title set across both columns of this page, in full width"), 100, 60, 0, 0);
    for (int i = 0; i < 6; ++i)
        units += line_units(QStringLiteral("Left line %1 runs on here").arg(i), 100, 100 + 14 * i, 1, i);
    for (int i = 0; i < 6; ++i)
        units += line_units(QStringLiteral("Right line %1 goes on too").arg(i), 300, 107 + 14 * i, 2, i);
    units += line_units(QStringLiteral("Figure 1: a caption set across both columns under them"), 100, 200, 3, 0);
    return ordered_units(units);
}

// Lines of a column, `count` of them from `top` at the column's pitch, in one block.
TextUnits column_units(const QString& pattern, int x, int top, int count, int block)
{
    TextUnits units;
    for (int i = 0; i < count; ++i)
        units += line_units(pattern.arg(i), x, top + 14 * i, block, i);
    return units;
}

// A page as a journal's first page sets it: a heading, a paragraph across the whole width whose
// last line is short, a short keywords line, then two columns; a wide equation across both
// columns and two more columns under it. In reading order.
TextUnits columns_under_text_across()
{
    TextUnits units = line_units(QStringLiteral("Abstract"), 100, 40, 0, 0);
    for (int i = 0; i < 3; ++i)
        units += line_units(QStringLiteral("Paragraph line %1 set across the whole width of this page").arg(i), 100, 56 + 14 * i, 1, i);
    units += line_units(QStringLiteral("ends here."), 100, 98, 1, 3);
    units += line_units(QStringLiteral("Keywords: columns"), 100, 116, 2, 0);
    units += column_units(QStringLiteral("Left line %1 runs on here"), 100, 140, 6, 3);
    units += column_units(QStringLiteral("Right line %1 goes on too"), 300, 140, 6, 4);
    units += line_units(QStringLiteral("Equation set across both of the columns = 1 (1)"), 160, 230, 5, 0);
    units += column_units(QStringLiteral("Lower left %1 runs on here"), 100, 250, 4, 6);
    units += column_units(QStringLiteral("Lower right %1 goes on too"), 300, 250, 4, 7);
    return ordered_units(units);
}

// Two columns of six lines, where a formula displayed in the left column beside its fourth line
// runs over the gutter (an overfull line) in a block of its own; the right column leaves room.
TextUnits columns_with_an_overfull_formula()
{
    TextUnits units = column_units(QStringLiteral("Left line %1 runs on here"), 100, 100, 6, 0);
    units += line_units(QStringLiteral("= a formula running over the gutter"), 200, 142, 1, 0);
    TextUnits right = column_units(QStringLiteral("Right line %1 goes on too"), 300, 100, 6, 2);
    for (TextUnit& unit : right)
        if (unit.line >= 3)
            unit.rect.translate(0, 28);
    return ordered_units(units + right);
}

// Text across the page above pieces of code, each beside its output, in the order the page gives:
// a piece of code, its output, the next piece, its output.
TextUnits code_beside_its_output()
{
    TextUnits units = line_units(QStringLiteral("Text set across the page above two examples of code and output"), 100, 60, 0, 0);
    units += column_units(QStringLiteral("code one, line %1 of it"), 100, 100, 3, 1);
    units += column_units(QStringLiteral("output one, line %1"), 300, 100, 2, 2);
    units += column_units(QStringLiteral("code two, line %1 of it"), 100, 170, 3, 3);
    units += column_units(QStringLiteral("output two, line %1"), 300, 170, 2, 4);
    return ordered_units(units);
}

// Reading-order position of the first character of `needle` (plus `offset`).
int position_in(const TextUnits& ordered, const QString& needle, int offset = 0)
{
    const int found = int(text_of(ordered).indexOf(needle));
    return found < 0 ? -1 : found + offset;
}

// A page of 1000 px whose foot holds `glyphs` small glyphs, each its own printed line (a form of
// marks drawn over and over), under a body of 40 lines; in reading order.
TextUnits page_with_a_foot_of_glyphs(int glyphs)
{
    TextUnits units;
    for (int i = 0; i < 40; ++i)
        units += line_units(QStringLiteral("body line %1 of the page").arg(i), 40, 100 + 19 * i, 0, i);
    for (int i = 0; i < glyphs; ++i)
        units.append(unit((i / 25) * 7 % 1400, 925 + (i % 25) * 3, 2, 3, QStringLiteral("."), 1 + i, 0, 0));
    return ordered_units(units);
}

// The page's kept furniture, which tests each line's own text once, tells the same first and last
// selectable units and edge furniture as the page's text asked afresh with the same heads.
// A page of twenty lines of text at x 100, 14 px apart, with line numbers 6 px high and 4 px a
// digit level with them: in the left margin (their right edges at 88) or the right one (from
// x 400), on every `every`th line. Each number is a line of the text's block after its own
// line, as TeX sets them, or with `own_block` a line of a block of its own. The lines' text as a
// copy reads it goes to `copied`.
TextUnits numbered_page(bool left, int every, bool own_block, QStringList* copied)
{
    TextUnits units;
    for (int i = 0; i < 20; ++i) {
        const QString text = QStringLiteral("line %1 of the body's text%2").arg(i + 1).arg(QString(i % 4 * 3, QLatin1Char('x')));
        units += line_units(text, 100, 100 + 14 * i, 1, 2 * i);
        *copied << text;
        if ((i + 1) % every != 0)
            continue;
        const QString number = QString::number(i + 1);
        const int x = left ? 88 - 4 * int(number.size()) : 400;
        for (int d = 0; d < number.size(); ++d)
            units.append(own_block ? unit(x + 4 * d, 103 + 14 * i, 4, 6, number.mid(d, 1), 2, i, d)
                                   : unit(x + 4 * d, 103 + 14 * i, 4, 6, number.mid(d, 1), 1, 2 * i + 1, d));
    }
    return ordered_units(units);
}

void verify_kept_furniture_agrees(const TextUnits& ordered, const std::vector<int>& heads)
{
    const PageFurniture kept = page_furniture(ordered, 1000);
    QCOMPARE(kept.furniture_alone.size(), kept.lines.size());
    QCOMPARE(first_selectable_unit_index(kept, heads), first_selectable_unit_index(ordered, 1000, heads));
    QCOMPARE(last_selectable_unit_index(kept, heads), last_selectable_unit_index(ordered, 1000, heads));
    QCOMPARE(edge_furniture_positions(kept, heads), edge_furniture_positions(ordered, 1000, heads));
}

} // namespace

class TestTextSelection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reading_order_is_block_line_left_word_and_stable()
    {
        const TextUnits units{unit(50, 0, 5, 10, QStringLiteral("b"), 1, 0, 0), unit(10, 0, 5, 10, QStringLiteral("a"), 1, 0, 1),
                              unit(10, 0, 5, 10, QStringLiteral("z"), 1, 0, 0), unit(90, 40, 5, 10, QStringLiteral("x"), 0, 2, 0),
                              unit(10, 0, 5, 10, QStringLiteral("y"), 1, 0, 0)};
        QCOMPARE(text_of(ordered_units(units)), QStringLiteral("xzyab"));
        // Selected text reads by character position first, then left edge.
        QCOMPARE(text_of(units_in_line_order(units)), QStringLiteral("xzyba"));
    }

    void visual_line_grouping_data()
    {
        QTest::addColumn<TextUnit>("previous");
        QTest::addColumn<TextUnit>("next");
        QTest::addColumn<bool>("joins");
        // Identical 10 px boxes overlap 9 / 10.
        QTest::newRow("same box, other key") << unit(0, 0, 5, 10, "a", 0, 0) << unit(6, 0, 5, 10, "b", 3, 7) << true;
        // 4 px boxes 2 px apart: centre distance 2 (the least tolerance), overlap 1 / 4 = 0.25.
        QTest::newRow("superscript, same key") << unit(0, 0, 5, 4, "a", 0, 0) << unit(6, 2, 5, 4, "2", 0, 0) << true;
        QTest::newRow("superscript, other key") << unit(0, 0, 5, 4, "a", 0, 0) << unit(6, 2, 5, 4, "2", 0, 1) << false;
        // 20 px boxes: tolerance round(6.8) = 7; a shift of 8 is too far even with a large overlap.
        QTest::newRow("within tolerance") << unit(0, 0, 5, 20, "a") << unit(6, 7, 5, 20, "b") << true;
        QTest::newRow("beyond tolerance") << unit(0, 0, 5, 20, "a") << unit(6, 8, 5, 20, "b") << false;
        QTest::newRow("next printed line") << unit(0, 0, 5, 10, "a", 0, 0) << unit(0, 14, 5, 10, "b", 0, 1) << false;
    }

    void visual_line_grouping()
    {
        QFETCH(TextUnit, previous);
        QFETCH(TextUnit, next);
        QFETCH(bool, joins);
        const std::vector<VisualLine> lines = visual_lines({previous, next});
        QCOMPARE(lines.size(), joins ? std::size_t(1) : std::size_t(2));
        if (!joins) {
            QCOMPARE(lines[1].first, 1);
            QCOMPARE(lines[1].last, 1);
        }
    }

    void visual_lines_sort_by_left_edge_and_keep_runs()
    {
        const TextUnits units{unit(20, 0, 5, 10, "c"), unit(0, 0, 5, 10, "a"), unit(10, 0, 5, 10, "b"), unit(0, 20, 5, 10, "d", 0, 1)};
        const std::vector<VisualLine> lines = visual_lines(units);
        QCOMPARE(lines.size(), std::size_t(2));
        QCOMPARE(text_of(lines[0].units), QStringLiteral("abc"));
        QCOMPARE(lines[0].first, 0);
        QCOMPARE(lines[0].last, 2);
        QCOMPARE(lines[1].first, 3);
    }

    void line_text_spacing_data()
    {
        QTest::addColumn<TextUnits>("line");
        QTest::addColumn<QString>("expected");
        // Touching characters (gap 1): no blank.
        QTest::newRow("touching") << TextUnits{unit(0, 0, 5, 10, "a"), unit(5, 0, 5, 10, "b")} << QStringLiteral("ab");
        // Height 10: a gap must exceed max(2, 4) = 4.
        QTest::newRow("gap 4") << TextUnits{unit(0, 0, 5, 10, "a"), unit(8, 0, 5, 10, "b")} << QStringLiteral("ab");
        QTest::newRow("gap 5") << TextUnits{unit(0, 0, 5, 10, "a"), unit(9, 0, 5, 10, "b")} << QStringLiteral("a b");
        QTest::newRow("wide gap, one blank") << TextUnits{unit(0, 0, 5, 10, "a"), unit(90, 0, 5, 10, "b")} << QStringLiteral("a b");
        // Small characters: the least gap is 2.
        QTest::newRow("small, gap 3") << TextUnits{unit(0, 0, 2, 3, "a"), unit(4, 0, 2, 3, "b")} << QStringLiteral("a b");
        // Outside a curly quotation a gap of a narrow word space is a blank; inside it, or after
        // an apostrophe, it is not.
        QTest::newRow("before an opening quote")
            << TextUnits{unit(0, 0, 5, 10, "f"), unit(8, 0, 5, 10, "\u201C"), unit(13, 0, 5, 10, "h")}
            << QStringLiteral("f \u201Ch");
        QTest::newRow("after a closing quote")
            << TextUnits{unit(0, 0, 5, 10, "e"), unit(5, 0, 5, 10, "\u201D"), unit(13, 0, 5, 10, "o")}
            << QStringLiteral("e\u201D o");
        QTest::newRow("after a closing quote, taller")
            << TextUnits{unit(0, 0, 5, 22, "e"), unit(5, 0, 5, 22, "\u201D"), unit(12, 0, 9, 22, "o")}
            << QStringLiteral("e\u201D o");
        QTest::newRow("apostrophe") << TextUnits{unit(0, 0, 5, 10, "n"), unit(5, 0, 3, 10, "\u2019"), unit(8, 0, 5, 10, "t")}
                                    << QStringLiteral("n\u2019t");
        // A ’ between two letters is an apostrophe: a kern after it is no word space ("don’t",
        // "Stephan’s"); a word space still is, and after a word's last letter it closes a quotation.
        QTest::newRow("apostrophe, kerned") << TextUnits{unit(0, 0, 5, 10, "n"), unit(5, 0, 3, 10, "\u2019"), unit(10, 0, 5, 10, "t")}
                                            << QStringLiteral("n\u2019t");
        QTest::newRow("apostrophe, taller, kerned")
            << TextUnits{unit(0, 0, 9, 22, "n"), unit(9, 0, 5, 22, "\u2019"), unit(17, 0, 9, 22, "s")} << QStringLiteral("n\u2019s");
        QTest::newRow("apostrophe after an accented letter")
            << TextUnits{unit(0, 0, 5, 10, "o"), unit(0, 0, 5, 10, "\u00B4"), unit(5, 0, 3, 10, "\u2019"), unit(10, 0, 5, 10, "s")}
            << QStringLiteral("\u00F3\u2019s");
        // Letter-spaced type (names in small capitals): a text layer takes the gap after "i" and the
        // accent's offset over "c" for a blank, which is no word space where "c" stands from "i" as
        // "i" stands from "s"; a word space before the accented letter stays.
        QTest::newRow("letter-spaced accented letter")
            << TextUnits{unit(0, 0, 10, 26, "s"), unit(12, 0, 7, 26, "i"), unit(19, 0, 4, 26, " "),
                         unit(23, 0, 7, 26, "\u00B4"), unit(21, 0, 12, 26, "c")}
            << QStringLiteral("si\u0107");
        QTest::newRow("letter-spaced word space before an accented letter")
            << TextUnits{unit(0, 0, 10, 26, "s"), unit(12, 0, 7, 26, "i"), unit(19, 0, 12, 26, " "),
                         unit(31, 0, 7, 26, "\u00B4"), unit(29, 0, 12, 26, "c")}
            << QStringLiteral("si \u0107");
        // A blank from the cedilla under "c" to the tilde over "o" starts inside "c": no word space.
        QTest::newRow("blank between two accents")
            << TextUnits{unit(0, 0, 13, 26, "c"), unit(3, 0, 8, 26, "\u00B8"), unit(11, 0, 6, 26, " "),
                         unit(17, 0, 8, 26, "\u02DC"), unit(14, 0, 14, 26, "o")}
            << QStringLiteral("\u00E7\u00F5");
        // A subscript kerned against the letter after it in a formula.
        QTest::newRow("blank from a kerned subscript")
            << TextUnits{unit(0, 0, 6, 26, "k"), unit(6, 0, 10, 26, " "), unit(16, 0, 7, 26, "\u00AF"),
                         unit(8, 0, 21, 26, "W")}
            << QStringLiteral("kW\u0304");
        QTest::newRow("apostrophe at a word space")
            << TextUnits{unit(0, 0, 5, 10, "s"), unit(5, 0, 3, 10, "\u2019"), unit(13, 0, 5, 10, "w")} << QStringLiteral("s\u2019 w");
        QTest::newRow("closing quote after punctuation, narrow gap")
            << TextUnits{unit(0, 0, 5, 10, "."), unit(5, 0, 3, 10, "\u2019"), unit(10, 0, 5, 10, "T")} << QStringLiteral(".\u2019 T");
        QTest::newRow("touching a closing quote") << TextUnits{unit(0, 0, 5, 10, "\u201D"), unit(5, 0, 5, 10, ",")}
                                                  << QStringLiteral("\u201D,");
        QTest::newRow("empty skipped, own spaces kept")
            << TextUnits{unit(0, 0, 5, 10, " "), unit(5, 0, 5, 10, "a"), unit(10, 0, 5, 10, ""), unit(10, 0, 5, 10, " "),
                         unit(15, 0, 5, 10, "b")}
            << QStringLiteral("a b");
    }

    void line_text_spacing()
    {
        QFETCH(TextUnits, line);
        QFETCH(QString, expected);
        QCOMPARE(units_to_text(line), expected);
    }

    // Older TeX fonts draw an accented letter as the letter and an accent of its own: the canvas's
    // units (at 100 % and at twice the page's size) and the document's words, which the copy's
    // continuation reads, read it as the one letter. An accent beside a letter or alone stays.
    void accents_drawn_apart_read_as_their_letters_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("expected");
        const std::vector<test::AccentRow> rows = test::accent_rows();
        for (std::size_t i = 0; i < rows.size(); ++i)
            QTest::newRow(rows[i].name) << int(i) << QString::fromUtf8(rows[i].expected);
    }

    void accents_drawn_apart_read_as_their_letters()
    {
        QFETCH(int, row);
        QFETCH(QString, expected);
        static QTemporaryDir dir;
        static const QString path = test::make_accent_pdf(dir.path(), QStringLiteral("accents.pdf"));
        QVERIFY(!path.isEmpty());
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        const pdf::PdfPage page = document.page(0);
        // The middle of a row's boxes, 12-point Helvetica on its baseline.
        const double middle = test::accent_row_baseline(std::size_t(row)) - 4.65;
        for (const double scale : {97.0 / 72.0, 2.0}) {
            const std::vector<VisualLine> lines = visual_lines(ordered_units(test::units_of_page(page, scale)));
            const auto nearest = std::min_element(lines.begin(), lines.end(), [&](const VisualLine& a, const VisualLine& b) {
                const auto offset = [&](const VisualLine& line) {
                    double sum = 0;
                    for (const TextUnit& u : line.units)
                        sum += unit_center(u.rect).y();
                    return std::abs(sum / double(line.units.size()) - middle * scale);
                };
                return offset(a) < offset(b);
            });
            QVERIFY(nearest != lines.end());
            QCOMPARE(units_to_text(nearest->units), expected);
        }
        std::vector<pdf::Word> words;
        for (const pdf::Word& word : page.words())
            if (std::abs(word.bbox.center().y() - middle) < 5.0)
                words.push_back(word);
        std::sort(words.begin(), words.end(), [](const pdf::Word& a, const pdf::Word& b) { return a.bbox.left() < b.bbox.left(); });
        QStringList texts;
        for (const pdf::Word& word : words)
            texts << word.text;
        QCOMPARE(texts.join(QLatin1Char(' ')), expected);
    }

    void non_content_lines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("y");
        QTest::addColumn<bool>("non_content");
        const QString long_line = QString(130, QLatin1Char('x'));
        QTest::newRow("page number mid-page") << QStringLiteral("p. 12") << 500 << true;
        QTest::newRow("S.7") << QStringLiteral("S.7") << 500 << true;
        QTest::newRow("body mid-page") << QStringLiteral("Short body") << 500 << false;
        QTest::newRow("short line in bottom margin") << QStringLiteral("Running foot of the journal") << 960 << true;
        QTest::newRow("long line in top margin") << long_line << 20 << false;
        QTest::newRow("long top line with ISSN") << long_line + QStringLiteral(" ISSN 1234-5678") << 20 << true;
        QTest::newRow("long top line with a DOI") << long_line + QStringLiteral(" https://doi.org/10.1234/ab") << 20 << true;
        // Ordinary words that only contain a marker keep a long margin line.
        QTest::newRow("long top line with issues") << long_line + QStringLiteral(" issues doing") << 20 << false;
    }

    void non_content_lines()
    {
        QFETCH(QString, text);
        QFETCH(int, y);
        QFETCH(bool, non_content);
        // A canvas 1000 px high: the margins are y <= 80 and y >= 920 (centre of 10 px boxes: y + 4).
        QCOMPARE(line_is_non_content(line_units(text, 0, y, 0, 0), 1000), non_content);
    }

    void selectable_range_skips_furniture()
    {
        TextUnits units = line_units(QStringLiteral("Journal head"), 0, 10, 0, 0);
        const int body_start = static_cast<int>(units.size());
        units += line_units(QStringLiteral("First body line"), 0, 300, 1, 0);
        units += line_units(QStringLiteral("Last body line"), 0, 320, 1, 1);
        const int body_end = static_cast<int>(units.size()) - 1;
        units += line_units(QStringLiteral("12"), 300, 600, 2, 0);
        units += line_units(QStringLiteral("Foot"), 0, 960, 3, 0);
        const TextUnits ordered = ordered_units(units);
        QCOMPARE(first_selectable_unit_index(ordered, 1000, {}), std::optional<int>(body_start));
        QCOMPARE(last_selectable_unit_index(ordered, 1000, {}), std::optional<int>(body_end));

        const TextUnits furniture = ordered_units(line_units(QStringLiteral("Head"), 0, 10, 0, 0) + line_units(QStringLiteral("7"), 0, 960, 1, 0));
        QCOMPARE(first_selectable_unit_index(furniture, 1000, {}), std::optional<int>(0));
        QCOMPARE(last_selectable_unit_index(furniture, 1000, {}), std::optional<int>(static_cast<int>(furniture.size()) - 1));
        QCOMPARE(first_selectable_unit_index({}, 1000, {}), std::nullopt);
        QCOMPARE(last_selectable_unit_index({}, 1000, {}), std::nullopt);
    }

    void nearest_unit_lookup()
    {
        // Two 10 x 10 boxes with a 10 px gap; a box on the next line.
        const TextUnits ordered{unit(0, 0, 10, 10, "a", 0, 0, 0), unit(20, 0, 10, 10, "b", 0, 0, 1),
                                unit(0, 30, 10, 10, "c", 0, 1, 0)};
        QCOMPARE(nearest_unit_index(ordered, QPoint(9, 9), std::nullopt, true), std::optional<int>(0)); // edges included
        QCOMPARE(nearest_unit_index(ordered, QPoint(15, 4), std::nullopt, true), std::nullopt);          // between boxes
        // Centres (4, 4) and (24, 4): x = 14 is equally far from both; the earlier wins.
        QCOMPARE(nearest_unit_index(ordered, QPoint(14, 4)), std::optional<int>(0));
        QCOMPARE(nearest_unit_index(ordered, QPoint(15, 4)), std::optional<int>(1));
        // Limit max(18, int(1.8 x 10)) = 18 from the nearest centre.
        QCOMPARE(nearest_unit_index(ordered, QPoint(4, 52)), std::optional<int>(2));   // 18 below "c"'s centre (4, 34)
        QCOMPARE(nearest_unit_index(ordered, QPoint(4, 53)), std::nullopt);
        // A preferred line narrows the candidates; a preference no unit carries is ignored.
        QCOMPARE(nearest_unit_index(ordered, QPoint(4, 20)), std::optional<int>(2));
        QCOMPARE(nearest_unit_index(ordered, QPoint(4, 20), LineKey{0, 0}), std::optional<int>(0));
        QCOMPARE(nearest_unit_index(ordered, QPoint(4, 20), LineKey{5, 5}), std::optional<int>(2));
        QCOMPARE(nearest_unit_index({}, QPoint(0, 0)), std::nullopt);
    }

    // A point on no character falls where a reader puts the caret: beside a line before or after
    // it, between lines or below the text after the line above, above the text before the first.
    void caret_in_white_space_data()
    {
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<int>("position");
        QTest::addColumn<bool>("beside");
        // Left column: a long line (0-23), a short last line (24-32), a paragraph below (33-53);
        // right column: one line (54-70).
        QTest::newRow("left of a line") << QPoint(80, 104) << 0 << true;
        QTest::newRow("between two lines") << QPoint(120, 112) << 24 << false;
        QTest::newRow("70 px right of a short last line") << QPoint(223, 118) << 33 << true;
        QTest::newRow("10 px below a paragraph") << QPoint(130, 133) << 33 << false;
        QTest::newRow("below and right of a paragraph") << QPoint(223, 131) << 33 << false;
        QTest::newRow("above all text") << QPoint(120, 50) << 0 << false;
        QTest::newRow("in the gutter, nearer the left line") << QPoint(300, 104) << 24 << true;
        QTest::newRow("in the gutter, nearer the right line") << QPoint(380, 104) << 54 << true;
        QTest::newRow("below all text") << QPoint(120, 400) << 54 << false;
        QTest::newRow("below the right column") << QPoint(450, 140) << 71 << false;
    }

    void caret_in_white_space()
    {
        QFETCH(QPoint, point);
        QFETCH(int, position);
        QFETCH(bool, beside);
        const TextUnits ordered = ordered_units(line_units(QStringLiteral("The first line runs long"), 100, 100, 0, 0)
                                                + line_units(QStringLiteral("short end"), 100, 114, 0, 1)
                                                + line_units(QStringLiteral("Next paragraph starts"), 100, 140, 1, 0)
                                                + line_units(QStringLiteral("Right column text"), 400, 100, 2, 0));
        QCOMPARE(ordered.size(), 71);
        const std::optional<CaretPlace> caret = caret_for_point(ordered, point);
        QVERIFY(caret);
        QCOMPARE(caret->position, position);
        QCOMPARE(caret->beside, beside);
        QVERIFY(caret->line_unit >= 0 && caret->line_unit < ordered.size());
        QCOMPARE(caret_for_point({}, point), std::nullopt);
    }

    // A release below a page's last line, far right of that short line and under the long line
    // above it, ends the selection after the last line: nothing of the paragraph is left out.
    void a_point_below_a_short_last_line_ends_after_it()
    {
        const QString long_line(60, QLatin1Char('x'));
        const TextUnits ordered = ordered_units(line_units(long_line, 100, 100, 0, 0)
                                                + line_units(QStringLiteral("short"), 100, 114, 0, 1)
                                                + line_units(QStringLiteral("528"), 100, 160, 1, 0));
        for (const int below : {8, 11, 14}) {
            const std::optional<CaretPlace> caret = caret_for_point(ordered, QPoint(400, 123 + below));
            QVERIFY(caret);
            QCOMPARE(caret->position, 65);
        }
    }

    // The characters between two ends of a drag: a character end is selected, a caret end selects
    // up to the boundary it marks.
    void characters_between_two_ends()
    {
        using Ends = std::optional<std::pair<int, int>>;
        QCOMPARE(indices_between({3, false}, {3, false}), Ends(std::pair(3, 3)));
        QCOMPARE(indices_between({3, true}, {3, true}), Ends());
        QCOMPARE(indices_between({0, true}, {0, true}), Ends());
        QCOMPARE(indices_between({3, true}, {5, false}), Ends(std::pair(3, 5)));
        QCOMPARE(indices_between({5, false}, {3, true}), Ends(std::pair(5, 3)));
        QCOMPARE(indices_between({5, true}, {3, true}), Ends(std::pair(4, 3)));
        QCOMPARE(indices_between({2, false}, {3, true}), Ends(std::pair(2, 2)));
        QCOMPARE(indices_between({3, true}, {2, false}), Ends(std::pair(2, 2)));
        // An end on a margin number stands for its line (20..29): from its start when it comes
        // first, to its end when it comes last.
        const auto numbered = [](int position, int first, int last) { return SelectionEnd{position, false, std::pair(first, last)}; };
        QCOMPARE(indices_between(numbered(30, 20, 29), {35, false}), Ends(std::pair(20, 35)));
        QCOMPARE(indices_between(numbered(30, 20, 29), {24, false}), Ends(std::pair(20, 24)));
        QCOMPARE(indices_between(numbered(30, 20, 29), {5, false}), Ends(std::pair(29, 5)));
        QCOMPARE(indices_between(numbered(30, 20, 29), numbered(31, 20, 29)), Ends(std::pair(20, 29)));
        QCOMPARE(indices_between(numbered(30, 20, 29), numbered(50, 40, 49)), Ends(std::pair(20, 49)));
        QCOMPARE(indices_between(numbered(50, 40, 49), numbered(30, 20, 29)), Ends(std::pair(49, 20)));
        QCOMPARE(indices_between({25, false}, numbered(30, 20, 29)), Ends(std::pair(25, 20)));
        QCOMPARE(indices_between({45, true}, numbered(30, 20, 29)), Ends(std::pair(44, 20)));
        QCOMPARE(indices_between(numbered(30, 20, 29), {20, true}), Ends());
    }

    // A margin line number names the line it numbers, wherever the page lists it (after its line,
    // in a block of its own), in either margin and beside either column of a page set in two;
    // nothing else on the page names a line.
    void a_margin_number_names_its_line_data()
    {
        QTest::addColumn<TextUnits>("ordered");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("line");
        QStringList unused;
        for (const bool left : {true, false})
            for (const bool own_block : {false, true})
                for (const int every : {1, 5})
                    QTest::addRow("%s, every %s%s", left ? "left" : "right", every == 1 ? "line" : "fifth",
                                  own_block ? ", a block of their own" : "")
                        << numbered_page(left, every, own_block, &unused) << QStringLiteral("10")
                        << QStringLiteral("line 10 of the body's textxxx");
        // Two columns of twelve lines each, numbered on the outer sides, the left column's
        // numbers in the left margin and the right column's in the right one, counting on.
        TextUnits columns;
        for (int column = 0; column < 2; ++column)
            for (int i = 0; i < 12; ++i) {
                const int y = 100 + 14 * i;
                columns += line_units(QStringLiteral("%1 column line %2").arg(column == 0 ? u"left" : u"right").arg(i + 1),
                                      column == 0 ? 100 : 320, y, 2 * column, 2 * i);
                const QString number = QString::number(12 * column + i + 1);
                const int x = column == 0 ? 88 - 4 * int(number.size()) : 320 + 6 * 20 + 12;
                for (int d = 0; d < number.size(); ++d)
                    columns.append(unit(x + 4 * d, y + 3, 4, 6, number.mid(d, 1), 2 * column, 2 * i + 1, d));
            }
        columns = ordered_units(columns);
        QTest::newRow("two columns, the left one's number") << columns << QStringLiteral("7") << QStringLiteral("left column line 7");
        QTest::newRow("two columns, the right one's number") << columns << QStringLiteral("19") << QStringLiteral("right column line 7");
    }

    void a_margin_number_names_its_line()
    {
        QFETCH(TextUnits, ordered);
        QFETCH(QString, number);
        QFETCH(QString, line);
        const PageFurniture furniture = page_furniture(ordered, 1000);
        const std::vector<int>& numbers = furniture.line_numbers;
        QVERIFY(!numbers.empty());
        std::optional<int> at;
        for (const int position : numbers)
            if (!at && text_of(ordered.mid(position, number.size())) == number)
                at = position;
        QVERIFY(at);
        for (int digit = 0; digit < number.size(); ++digit) {
            const std::optional<std::pair<int, int>> run = numbered_line_run(ordered, furniture, *at + digit);
            QVERIFY(run);
            TextUnits text;
            for (int p = run->first; p <= run->second; ++p)
                if (!std::binary_search(numbers.begin(), numbers.end(), p))
                    text.append(ordered[p]);
            QCOMPARE(text_of(text), line);
            QCOMPARE(text_of(ordered.mid(run->first, line.size())), line);
        }
        // A character of the text, or a page without numbers, names no line.
        const int in_text = int(text_of(ordered).indexOf(line));
        QCOMPARE(numbered_line_run(ordered, furniture, in_text), (std::optional<std::pair<int, int>>()));
        const TextUnits plain = ordered_units(line_units(line, 100, 100, 0, 0));
        QCOMPARE(numbered_line_run(plain, page_furniture(plain, 1000), 0), (std::optional<std::pair<int, int>>()));
    }

    // A row set apart at a page's top or foot with a number at one end is a running head or foot
    // only when the page's printed number or a nearby page bears it out: a numbered heading with
    // space after it and a last body line ending in a count are set the same way.
    void running_heads_are_told_from_text_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<bool>("top");
        QTest::addColumn<int>("printed");  // the page's printed number; 0 when unknown
        QTest::addColumn<QString>("nearby");  // the same edge's row two pages on; empty for none
        QTest::addColumn<bool>("nearby_top");
        QTest::addColumn<bool>("head");

        const int unknown = 0;
        QTest::newRow("head, the page's own number") << "Zeileis, Kleiber, Jackman 23" << true << 23 << "" << true << true;
        QTest::newRow("head, repeated two pages on") << "Zeileis, Kleiber, Jackman 23" << true << unknown << "Zeileis, Kleiber, Jackman 25" << true << true;
        QTest::newRow("head with its number first") << "22 Journal of Tests" << true << unknown << "20 Journal of Tests" << true << true;
        QTest::newRow("foot, repeated") << "Journal of Tests 22" << false << 7 << "Journal of Tests 21" << false << true;
        QTest::newRow("head with a page count") << "Auto Multiple Choice 24 / 86" << true << unknown << "Auto Multiple Choice 26 / 86" << true << true;
        QTest::newRow("foot with a page count") << "Page 26 of 78" << false << unknown << "Page 24 of 78" << false << true;
        QTest::newRow("a number alone") << "12" << false << unknown << "" << false << true;
        QTest::newRow("numbered heading") << "2 Methods" << true << 23 << "" << true << false;
        QTest::newRow("numbered heading, other pages' heads") << "2 Methods" << true << unknown << "Zeileis, Kleiber, Jackman 25" << true << false;
        QTest::newRow("count at the foot") << "Participants enrolled in total: 1204" << false << 23 << "Journal of Tests 24" << false << false;
        QTest::newRow("section, title and page number") << "5 USE WITH EXTERNAL PACKAGES 22" << true << 22 << "" << true << true;
        QTest::newRow("the same on the next page") << "The ledger package 6th February 2012" << true << unknown << "The ledger package 6th February 2012" << true << true;
        QTest::newRow("heading and a head with its number") << "2 Methods" << true << unknown << "Methods 25" << true << false;
        QTest::newRow("repeated at the other edge") << "Journal of Tests 22" << false << unknown << "Journal of Tests 21" << true << false;
        // The row stands on the file's first page: a short document names it without labels.
        QTest::newRow("a one-page release's foot") << "1 of 1" << false << unknown << "" << false << true;
        QTest::newRow("a handout's foot") << "Seite 1" << false << unknown << "" << false << true;
        QTest::newRow("a roman number in a foot") << "Sample Project i December 2008" << false << unknown << "" << false << true;
        QTest::newRow("a page named, not this one") << "Page 3 of 4" << false << unknown << "" << false << false;
        QTest::newRow("a count of one at the foot") << "Participants enrolled in total: 1" << false << unknown << "" << false << false;
        QTest::newRow("a heading numbered like the page") << "1 Introduction" << true << unknown << "" << true << false;
    }

    void running_heads_are_told_from_text()
    {
        QFETCH(QString, row);
        QFETCH(bool, top);
        QFETCH(int, printed);
        QFETCH(QString, nearby);
        QFETCH(bool, nearby_top);
        QFETCH(bool, head);
        // A canvas 1000 px high; the row's centre lies at 10.4 % or 95.4 %, set off from the body
        // by more than its height, as an 18 pt space after a heading or 24 pt above a foot line.
        const auto page = [](const QString& edge_text, bool at_top) {
            const TextUnits body = line_units(QStringLiteral("The cohort was followed for"), 0, 160, 1, 0)
                                   + line_units(QStringLiteral("two years after enrolment"), 0, 174, 1, 1)
                                   + line_units(QStringLiteral("and the rates are given"), 0, 860, 1, 2);
            return ordered_units(line_units(edge_text, 0, at_top ? 100 : 950, at_top ? 0 : 2, 0) + body);
        };
        const TextUnits ordered = page(row, top);
        const std::vector<EdgeRow> rows = edge_rows(ordered, 1000);
        QCOMPARE(int(rows.size()), 1);
        QCOMPARE(rows[0].text, row);
        QCOMPARE(rows[0].top, top);
        RunningHeadEvidence evidence{0, printed ? std::vector<int>{printed} : std::vector<int>{}, {}, {}};
        if (!nearby.isEmpty())
            evidence.nearby_rows = edge_rows(page(nearby, nearby_top), 1000);
        QCOMPARE(is_running_head(rows[0], evidence), head);
        const std::vector<int> heads = running_head_positions(ordered, 1000, evidence);
        QCOMPARE(int(heads.size()), head ? int(row.size()) : 0);
        QCOMPARE(first_selectable_unit_index(ordered, 1000, heads), std::optional<int>(head && top ? int(row.size()) : 0));
        verify_kept_furniture_agrees(ordered, heads);

        // The same words at body spacing are no edge row at all.
        const TextUnits close = ordered_units(line_units(QStringLiteral("as shown in Table 2"), 0, 100, 0, 0)
                                              + line_units(QStringLiteral("and the next line"), 0, 114, 0, 1));
        QVERIFY(edge_rows(close, 1000).empty());
    }

    // A head whose words change from page to page is told by its numbers, which count with the
    // pages on both sides of it; numbers on one side alone do not tell a head from a note.
    void running_heads_counting_with_the_pages()
    {
        const auto row_of = [](const QString& text, int page) {
            const TextUnits ordered = ordered_units(line_units(text, 0, 100, 0, 0)
                                                    + line_units(QStringLiteral("The cohort was followed for"), 0, 160, 1, 0)
                                                    + line_units(QStringLiteral("two years after enrolment"), 0, 174, 1, 1));
            std::vector<EdgeRow> rows = edge_rows(ordered, 1000);
            for (EdgeRow& row : rows)
                row.page = page;
            return rows.at(0);
        };
        const EdgeRow head = row_of(QStringLiteral("4.3. Tables 13"), 10);
        const EdgeRow before = row_of(QStringLiteral("4.2. Lists 11"), 8);
        const EdgeRow after = row_of(QStringLiteral("4.5. Boxes 15"), 12);
        const EdgeRow elsewhere = row_of(QStringLiteral("4.5. Boxes 17"), 12);
        QVERIFY(is_running_head(head, {10, {}, {before, after}, {}}));
        QVERIFY(!is_running_head(head, {10, {}, {before}, {}}));
        QVERIFY(!is_running_head(head, {10, {}, {before, elsewhere}, {}}));
        // A note at the foot numbered on from the note of the page before is no head.
        const EdgeRow note = row_of(QStringLiteral("6 See the ledgers of the firm"), 10);
        QVERIFY(!is_running_head(note, {10, {}, {row_of(QStringLiteral("5 Copied in the evening"), 9)}, {}}));
    }

    // Pages of a book whose heads name the chapter and section, its page numbers in the foot: a
    // head is told by the heads of the pages around it, as a left-hand and a right-hand page
    // face each other or as a head is set. A heading that opens a chapter at a page's top is set
    // lower and larger than the heads, and a note at the foot is told by nothing of the kind.
    void running_heads_told_by_the_pages_around_them_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("head");

        QTest::newRow("section head") << "2 Sampling 2.3 Weights" << 40 << 10 << true;
        QTest::newRow("chapter heading, lower and larger") << "3 Results" << 70 << 18 << false;
        QTest::newRow("chapter heading, larger") << "3 Results" << 40 << 18 << false;
        QTest::newRow("chapter heading, lower") << "3 Results" << 70 << 10 << false;
        QTest::newRow("contents line set like the heads") << "8 Versions 33" << 40 << 10 << false;
    }

    void running_heads_told_by_the_pages_around_them()
    {
        QFETCH(QString, row);
        QFETCH(int, y);
        QFETCH(int, size);
        QFETCH(bool, head);
        const auto row_of = [](const QString& text, int page, int at, int height, bool top = true) {
            const TextUnits body = line_units(QStringLiteral("The cohort was followed for"), 0, 300, 1, 0)
                                   + line_units(QStringLiteral("two years after enrolment"), 0, 314, 1, 1);
            const TextUnits ordered = ordered_units(line_units(text, 0, at, top ? 0 : 2, 0, height) + body);
            std::vector<EdgeRow> rows = edge_rows(ordered, 1000);
            for (EdgeRow& row : rows)
                row.page = page;
            return rows.at(0);
        };
        // Pages 10 to 14 (0-based); the head of page 13 repeats on page 14, its number in the foot.
        const std::vector<EdgeRow> around{row_of(QStringLiteral("2 Sampling 2.1 Frames"), 10, 40, 10),
                                          row_of(QStringLiteral("2 Sampling 2.2 Strata"), 11, 40, 10),
                                          row_of(QStringLiteral("2 Sampling 2.4 Errors"), 13, 40, 10),
                                          row_of(QStringLiteral("2 Sampling 2.4 Errors"), 14, 40, 10)};
        QCOMPARE(is_running_head(row_of(row, 12, y, size), {12, {13}, around, {{13, 14}, {14, 15}}}), head);

        // A heading set like a heading whose number happens to be its page's ("2 Version History"
        // on page 2) is no head.
        QVERIFY(!is_running_head(row_of(QStringLiteral("4 Symbols and Commands"), 2, 40, 14),
                                 {2, {3}, {row_of(QStringLiteral("2 Version History"), 1, 40, 14)}, {{1, 2}}}));

        // Facing heads, the page number at the outer end: one side tells.
        const EdgeRow left = row_of(QStringLiteral("24 Chapter 2. The universal active element"), 3, 40, 10);
        const EdgeRow right = row_of(QStringLiteral("2.5. Current conveyors 25"), 4, 40, 10);
        QVERIFY(is_running_head(left, {3, {}, {right}, {}}));
        QVERIFY(is_running_head(right, {4, {}, {left}, {}}));
        // Notes numbered on, each led by its number, do not face each other.
        const EdgeRow note = row_of(QStringLiteral("7 But it is checked for packages"), 14, 960, 10, false);
        QVERIFY(!is_running_head(note, {14, {}, {row_of(QStringLiteral("8 As it was"), 15, 960, 10, false)}, {}}));
        // Nor is a note set like a note taken for a foot (its number is its page's label).
        QVERIFY(!is_running_head(note, {14, {}, {row_of(QStringLiteral("10 CRAN expands them"), 16, 960, 10, false)}, {{16, 10}}}));
    }

    // Heads without a number, as books and journals set them: a title on every page, the
    // chapter on left-hand pages and the section on right-hand ones, told by the same words at
    // the same edge two pages on or by the place and type of the heads around them; a heading,
    // a rule of stars or a note at the foot stays text. Pages 10 to 14 (0-based), 1000 px high,
    // body lines 12 px high from y 150.
    void running_heads_without_a_number_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("top");
        QTest::addColumn<QString>("around");  // "book", "journal", "sections" or "none"
        QTest::addColumn<bool>("head");

        QTest::newRow("chapter, two pages on") << "6. DOCUMENT DIVISIONS" << 98 << 12 << true << "book" << true;
        QTest::newRow("section, its words changed") << "6.4. Book and part headings" << 98 << 12 << true << "book" << true;
        QTest::newRow("journal's title and venue") << "The Name of the Title Is Hope Conference acronym XX, June 03-05, 2018"
                                                   << 78 << 8 << true << "journal" << true;
        QTest::newRow("sections on every page") << "Results of the second winter" << 98 << 12 << true << "sections" << true;
        QTest::newRow("repeated at the foot") << "Continued on the next page" << 940 << 12 << false << "book" << true;
        QTest::newRow("heading where heads stand, larger") << "6.4. Book and part headings" << 98 << 18 << true << "book" << false;
        QTest::newRow("heading below the heads") << "Introduction" << 112 << 12 << true << "book" << false;
        QTest::newRow("first line set apart, no heads around") << "Introduction" << 98 << 12 << true << "none" << false;
        QTest::newRow("a rule of stars, repeated") << "* * *" << 98 << 12 << true << "stars" << false;
        QTest::newRow("a note at the foot") << "A note set at the foot of the page" << 940 << 10 << false << "notes" << false;
    }

    void running_heads_without_a_number()
    {
        QFETCH(QString, row);
        QFETCH(int, y);
        QFETCH(int, size);
        QFETCH(bool, top);
        QFETCH(QString, around);
        QFETCH(bool, head);
        const auto row_of = [](const QString& text, int page, int at, int height, bool at_top) {
            TextUnits units = line_units(text, 0, at, at_top ? 0 : 2, 0, height);
            for (int i = 0; i < 6; ++i)
                units += line_units(QStringLiteral("a line of the page's text %1").arg(i), 0, 150 + 13 * i, 1, i, 12);
            units += line_units(QStringLiteral("and its last line"), 0, 880, 1, 6, 12);
            std::vector<EdgeRow> rows = edge_rows(ordered_units(units), 1000);
            for (EdgeRow& found : rows)
                found.page = page;
            return rows;
        };
        std::vector<EdgeRow> nearby;
        const auto add = [&](const QString& text, int page, int at, int height, bool at_top = true) {
            for (const EdgeRow& found : row_of(text, page, at, height, at_top))
                if (found.top == at_top)
                    nearby.push_back(found);
        };
        if (around == QStringLiteral("book")) {
            add(QStringLiteral("6. DOCUMENT DIVISIONS"), 10, 98, 12);
            add(QStringLiteral("6.3. Sectional headings"), 11, 98, 12);
            add(QStringLiteral("6.5. Chapter headings"), 13, 98, 12);
            add(QStringLiteral("6. DOCUMENT DIVISIONS"), 14, 98, 12);
            add(QStringLiteral("Continued on the next page"), 14, 940, 12, false);
        } else if (around == QStringLiteral("journal")) {
            add(QStringLiteral("Conference acronym XX, June 03-05, 2018 Trovato et al."), 11, 78, 8);
            add(QStringLiteral("The Name of the Title Is Hope Conference acronym XX, June 03-05, 2018"), 10, 78, 8);
        } else if (around == QStringLiteral("sections")) {
            add(QStringLiteral("Sampling the harbour towns"), 10, 98, 12);
            add(QStringLiteral("Visits in the first winter"), 11, 98, 12);
            add(QStringLiteral("What the ledgers held"), 13, 98, 12);
        } else if (around == QStringLiteral("stars")) {
            add(QStringLiteral("* * *"), 10, 98, 12);
            add(QStringLiteral("* * *"), 14, 98, 12);
        } else if (around == QStringLiteral("notes")) {
            add(QStringLiteral("Another note at a page's foot"), 11, 940, 10, false);
            add(QStringLiteral("And a third note there"), 13, 940, 10, false);
        }
        const std::vector<EdgeRow> rows = row_of(row, 12, y, size, top);
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const EdgeRow& r) { return r.top == top; });
        QVERIFY(found != rows.end());
        QCOMPARE(found->text, row);
        QCOMPARE(is_running_head(*found, {12, {}, nearby, {}}), head);
    }

    // A page number alone under the text is the page's foot where the book sets it, above the
    // bottom eighth of the page; a last line of text there is not.
    void a_page_number_foot_wherever_the_foot_stands()
    {
        const auto page = [](const QString& foot) {
            TextUnits units;
            for (int i = 0; i < 6; ++i)
                units += line_units(QStringLiteral("a line of the page's text %1").arg(i), 0, 700 + 13 * i, 1, i, 12);
            return ordered_units(units + line_units(foot, 0, 870, 2, 0, 12));
        };
        const std::vector<EdgeRow> number = edge_rows(page(QStringLiteral("84")), 1000);
        QCOMPARE(int(number.size()), 1);
        QVERIFY(!number[0].top);
        QVERIFY(is_running_head(number[0], {83, {}, {}, {}}));
        QVERIFY(edge_rows(page(QStringLiteral("Participants enrolled in total: 1204")), 1000).empty());
    }

    // A book with a deep top margin sets its heads 12 to 16 % down the page: they are told there by
    // the rows of the pages around them set at their height and in their type, as higher heads
    // are, when they carry a number. A heading that opens a page there, numbered like the page or
    // not, sections or chapters that each open a page and count with the pages, a line of code
    // opening every page of examples and a body line ending in a number stay text; so does a row
    // lower than 16 %. Pages 10 to 14
    // (0-based) of a canvas 1000 px high, the row 10 px high with 30 px under it.
    void low_running_heads_told_by_the_pages_around_them_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("y");        // the row's top; its middle lies 5 px lower
        QTest::addColumn<int>("printed");  // page 12's printed number; 0 when unknown
        // "sections", "titled", "numbers", "headings", "code", "opening sections", "opening chapters", "high" or "none"
        QTest::addColumn<QString>("around");
        QTest::addColumn<int>("around_y");
        QTest::addColumn<bool>("head");

        const QString section = QStringLiteral("4.2. MATH SPACING COMMANDS 13");
        QTest::newRow("section head at 12.5 %") << section << 120 << 13 << "sections" << 120 << true;
        QTest::newRow("section head at 14 %, no labels") << section << 135 << 0 << "sections" << 135 << true;
        QTest::newRow("section head at 16 %") << section << 155 << 13 << "sections" << 155 << true;
        QTest::newRow("section head, heads around a line higher") << section << 135 << 13 << "sections" << 120 << false;
        QTest::newRow("section head lower than 16 %") << section << 170 << 13 << "sections" << 170 << false;
        QTest::newRow("title and number at 14 %") << "Zeileis, Kleiber, Jackman 13" << 135 << 0 << "titled" << 135 << true;
        QTest::newRow("a line of code opening the pages of examples") << "\\documentclass[12pt]{letter}" << 135 << 0 << "code" << 135 << false;
        QTest::newRow("page number alone at 14 %") << "13" << 135 << 0 << "numbers" << 135 << true;
        QTest::newRow("heading numbered as its page") << "13 Methods" << 135 << 13 << "none" << 135 << false;
        QTest::newRow("heading numbered as its page, headings around") << "13 Methods" << 135 << 13 << "headings" << 135 << false;
        QTest::newRow("heading under heads set higher") << "Introduction" << 135 << 0 << "high" << 135 << false;
        QTest::newRow("body line ending in a number") << "Participants enrolled in total: 13" << 135 << 13 << "high" << 135 << false;
        QTest::newRow("page number alone, nothing around") << "13" << 135 << 13 << "none" << 135 << false;
        QTest::newRow("sections that each open a page") << "3 Usage" << 135 << 0 << "opening sections" << 135 << false;
        QTest::newRow("chapters two pages apart") << "2 Chapter 2" << 135 << 0 << "opening chapters" << 135 << false;
    }

    void low_running_heads_told_by_the_pages_around_them()
    {
        QFETCH(QString, row);
        QFETCH(int, y);
        QFETCH(int, printed);
        QFETCH(QString, around);
        QFETCH(int, around_y);
        QFETCH(bool, head);
        const auto page = [](const QString& text, int at) {
            TextUnits units = line_units(text, 0, at, 0, 0);
            for (int i = 0; i < 8; ++i)
                units += line_units(QStringLiteral("a line of the page's text %1").arg(i), 0, at + 40 + 13 * i, 1, i, 12);
            return ordered_units(units + line_units(QStringLiteral("and its last line"), 0, 860, 1, 8, 12));
        };
        RunningHeadEvidence evidence{12, printed ? std::vector<int>{printed} : std::vector<int>{}, {}, {}};
        const auto add = [&](const QString& text, int nearby_page, int at) {
            for (EdgeRow& found : edge_rows(page(text, at), 1000)) {
                found.page = nearby_page;
                evidence.nearby_rows.push_back(found);
            }
        };
        if (around == QStringLiteral("sections")) {
            add(QStringLiteral("11 4. MISCELLANEOUS MATHEMATICAL FEATURES"), 10, around_y);
            add(QStringLiteral("4.1. DISPLAYED EQUATIONS 12"), 11, around_y);
            add(QStringLiteral("14 4. MISCELLANEOUS MATHEMATICAL FEATURES"), 13, around_y);
            add(QStringLiteral("4.3. DOTS 15"), 14, around_y);
        } else if (around == QStringLiteral("titled")) {
            add(QStringLiteral("Zeileis, Kleiber, Jackman 11"), 10, around_y);
            add(QStringLiteral("Zeileis, Kleiber, Jackman 15"), 14, around_y);
        } else if (around == QStringLiteral("numbers")) {
            add(QStringLiteral("12"), 11, around_y);
            add(QStringLiteral("14"), 13, around_y);
        } else if (around == QStringLiteral("headings")) {
            // Pages that open with a heading of their own, set where this one is.
            add(QStringLiteral("Results of the second winter"), 11, around_y);
            add(QStringLiteral("14 Discussion"), 13, around_y);
        } else if (around == QStringLiteral("code")) {
            add(QStringLiteral("\\documentclass[12pt]{letter}"), 11, around_y);
            add(QStringLiteral("\\documentclass[12pt]{letter}"), 13, around_y);
        } else if (around == QStringLiteral("opening sections")) {
            add(QStringLiteral("1 Introduction"), 10, around_y);
            add(QStringLiteral("2 Fonts"), 11, around_y);
            add(QStringLiteral("4 Font encodings for Cyrillic languages"), 13, around_y);
            add(QStringLiteral("5 Input encodings"), 14, around_y);
        } else if (around == QStringLiteral("opening chapters")) {
            add(QStringLiteral("1 Chapter 1"), 10, around_y);
            add(QStringLiteral("3 Chapter 3"), 14, around_y);
        } else if (around == QStringLiteral("high")) {
            for (int nearby_page : {10, 11, 13, 14})
                add(QStringLiteral("Journal of Tests %1").arg(nearby_page + 1), nearby_page, 60);
        }
        const TextUnits ordered = page(row, y);
        std::vector<EdgeRow> rows = edge_rows(ordered, 1000);
        std::erase_if(rows, [](const EdgeRow& r) { return !r.top; });
        for (EdgeRow& found : rows)
            found.page = 12;
        QCOMPARE(!rows.empty() && is_running_head(rows.front(), evidence), head);
        // What a drag onto the page starts from: the row left out, or the row itself.
        const std::vector<int> heads = running_head_positions(ordered, 1000, evidence);
        const int after_row = int(row.size());
        QCOMPARE(first_selectable_unit_index(ordered, 1000, heads),
                 std::optional<int>(head || passage_copy::is_bare_page_number(row) ? after_row : 0));
        verify_kept_furniture_agrees(ordered, heads);
    }

    // A line in the top or bottom 8 % of the page set as close to the text as its lines are is
    // text; a head or a foot, or a block of them, set off from the text is not.
    void margin_lines_carrying_on_the_text()
    {
        // 1000 px high: the margins are y <= 80 and y >= 920 (centres).
        TextUnits units = line_units(QStringLiteral("3"), 500, 20, 0, 0);
        units += line_units(QStringLiteral("the bibliography environment and its bibitem com-"), 0, 56, 1, 0);
        units += line_units(QStringLiteral("mands by hand."), 0, 69, 1, 1);
        for (int i = 0; i < 6; ++i)
            units += line_units(QStringLiteral("a line of the page's text %1").arg(i), 0, 82 + 13 * i, 1, 2 + i);
        units += line_units(QStringLiteral("the page's last line of text"), 0, 910, 2, 0);
        units += line_units(QStringLiteral("runs on into its foot"), 0, 923, 2, 1);
        units += line_units(QStringLiteral("Journal of Tests"), 0, 960, 3, 0);
        units += line_units(QStringLiteral("Vol. 3, No. 4"), 0, 972, 3, 1);
        const TextUnits ordered = ordered_units(units);
        const std::vector<VisualLine> lines = visual_lines(ordered);
        const std::vector<bool> in_body = margin_lines_in_body(lines, 1000);
        QStringList kept;
        for (size_t i = 0; i < lines.size(); ++i)
            if (in_body[i])
                kept << units_to_text(lines[i].units);
        QCOMPARE(kept, (QStringList{QStringLiteral("the bibliography environment and its bibitem com-"),
                                    QStringLiteral("mands by hand."), QStringLiteral("runs on into its foot")}));
        QCOMPARE(first_selectable_unit_index(ordered, 1000, {}), std::optional<int>(position_in(ordered, QStringLiteral("the bib"))));
        QCOMPARE(last_selectable_unit_index(ordered, 1000, {}),
                 std::optional<int>(position_in(ordered, QStringLiteral("into its foot"), 12)));
    }

    // Each margin line's neighbour towards the body is found among the lines beside it first,
    // the nearest by its edge, the earlier on a tie: crowded margins of every shape (lines side by
    // side, overlapping, level with each other, empty, without area, by centre and by top edge)
    // are told as the plain comparison of every pair tells them.
    void margin_rule_finds_each_lines_neighbour_as_every_pair_compared_would()
    {
        std::mt19937 random(126);
        const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        int margin_body_lines = 0;
        for (int round = 0; round < 400; ++round) {
            std::vector<VisualLine> lines;
            const int count = pick(1, 60);
            for (int n = 0; n < count; ++n) {
                VisualLine line;
                const int kind = pick(0, 9);
                if (kind == 0) {
                    lines.push_back(line);  // no units
                    continue;
                }
                // Mostly in or near the margins, on a coarse grid so that edges meet and tie.
                const int y = kind < 4 ? pick(0, 30) * 3 : kind < 8 ? 1000 - pick(0, 30) * 3 : pick(0, 1000);
                const int x = pick(0, 12) * 40;
                const int height = kind == 9 ? 0 : pick(2, 12);
                const int width = kind == 9 ? 0 : pick(1, 8) * 30;
                line.units.append(unit(x, y, width, height, QStringLiteral("a")));
                if (pick(0, 3) == 0)
                    line.units.append(unit(x + width + pick(0, 20), y + pick(-2, 2), pick(1, 40), height, QStringLiteral("b")));
                lines.push_back(line);
            }
            for (const bool by_top_edge : {false, true}) {
                const std::vector<bool> expected = test::margin_lines_told_pairwise(lines, 1000, by_top_edge);
                QCOMPARE(margin_lines_in_body(lines, 1000, by_top_edge), expected);
                margin_body_lines += int(std::count(expected.begin(), expected.end(), true));
            }
        }
        // The pages have margin lines of both kinds.
        QVERIFY(margin_body_lines > 400);
    }

    // A foot of 100,000 small glyphs (a form drawn over and over) is told in work close to
    // linear in the page's lines, not by comparing each with every other one; it is furniture,
    // and the page's body is what a selection's edges keep.
    void margin_rule_work_stays_close_to_linear_on_a_crowded_foot()
    {
        const TextUnits ordered = page_with_a_foot_of_glyphs(100000);
        const std::vector<VisualLine> lines = visual_lines(ordered);
        QVERIFY(lines.size() > 100000);
        const std::uint64_t before = margin_rule_steps();
        const std::vector<bool> in_body = margin_lines_in_body(lines, 1000);
        const std::uint64_t steps = margin_rule_steps() - before;
        QVERIFY2(steps < 200 * lines.size(), qPrintable(QStringLiteral("%1 steps").arg(steps)));
        QCOMPARE(std::count(in_body.begin(), in_body.end(), true), 0);
        QCOMPARE(first_selectable_unit_index(ordered, 1000, {}), std::optional<int>(0));
        QCOMPARE(last_selectable_unit_index(ordered, 1000, {}),
                 std::optional<int>(position_in(ordered, QStringLiteral("line 39 of the page"), 18)));
    }

    // Line numbers in a margin, every line or every fifth, are left out of the lines' text, which
    // reads as if they were not there; numbers within the body's column stay.
    void line_numbers_in_a_margin_data()
    {
        QTest::addColumn<TextUnits>("ordered");
        QTest::addColumn<QStringList>("copied");
        for (const bool left : {true, false})
            for (const int every : {1, 5})
                for (const bool own_block : {false, true}) {
                    QStringList copied;
                    const TextUnits ordered = numbered_page(left, every, own_block, &copied);
                    QTest::addRow("%s, every %s%s", left ? "left" : "right", every == 1 ? "line" : "fifth",
                                  own_block ? ", a block of their own" : "")
                        << ordered << copied;
                }
        // Numbers that open or close lines of the body's column, a paragraph above and below.
        const auto body_with = [](const QStringList& middle, int middle_x) {
            TextUnits units;
            QStringList lines{QStringLiteral("A paragraph of the body opens the page here"),
                              QStringLiteral("and goes on for one more line of its text")};
            for (int i = 0; i < 2; ++i)
                units += line_units(lines[i], 100, 100 + 14 * i, 0, i);
            for (int i = 0; i < middle.size(); ++i)
                units += line_units(middle[i], middle_x, 128 + 14 * i, 1, i);
            units += line_units(QStringLiteral("and a last line of the body closes the page"), 100, 128 + 14 * int(middle.size()), 2, 0);
            lines << middle << QStringLiteral("and a last line of the body closes the page");
            return std::pair(ordered_units(units), lines);
        };
        const auto row = [](const char* name, const std::pair<TextUnits, QStringList>& page) {
            QTest::newRow(name) << page.first << page.second;
        };
        row("a numbered list", body_with({QStringLiteral("1 the first item of the list"), QStringLiteral("2 the second item of it"),
                                          QStringLiteral("3 the third item of the list"), QStringLiteral("4 and its last item")},
                                         100));
        row("a table's column of numbers",
            body_with({QStringLiteral("1    apples    12"), QStringLiteral("2    pears     7"), QStringLiteral("3    plums     30"),
                       QStringLiteral("4    figs      2")},
                      130));
        row("equation numbers at the lines' ends",
            body_with({QStringLiteral("x = a + b                      1"), QStringLiteral("y = c + d                      2"),
                       QStringLiteral("z = e + f                      3"), QStringLiteral("w = g + h                      4")},
                      130));
        // Numbers standing in the margin that do not count with the lines: years beside entries.
        TextUnits years;
        QStringList year_lines;
        for (int i = 0; i < 5; ++i) {
            const QString text = QStringLiteral("an entry of the chronology, part %1").arg(QChar(u'a' + i));
            years += line_units(text, 100, 100 + 14 * i, 0, 2 * i);
            const QString year = QString::number(1900 + 10 * i);
            for (int d = 0; d < 4; ++d)
                years.append(unit(72 + 4 * d, 103 + 14 * i, 4, 6, year.mid(d, 1), 0, 2 * i + 1, d));
            year_lines << year + QLatin1Char(' ') + text;
        }
        QTest::newRow("years in the margin") << ordered_units(years) << year_lines;
        // A contents page: each entry's page number stands apart beyond the entries' text,
        // counting up but not with the lines.
        TextUnits contents;
        QStringList contents_lines;
        const int pages[] = {1, 2, 4, 5, 6, 7};
        for (int i = 0; i < 6; ++i) {
            const QString entry = QStringLiteral("Chapter %1 of the book").arg(QChar(u'A' + i));
            contents += line_units(entry, 100, 100 + 14 * i, 0, i);
            contents += line_units(QString::number(pages[i]), 400, 100 + 14 * i, 0, i);
            contents_lines << entry + QLatin1Char(' ') + QString::number(pages[i]);
        }
        QTest::newRow("a contents page's page numbers") << ordered_units(contents) << contents_lines;
        // Twelve numbered lines, in the right margin. The fifth is a display: "g =" and a matrix
        // whose cells stand beside it, half a line above and below, its bracket read as nothing
        // (a glyph the page's text leaves out); the cells are pieces of the numbered line, not
        // lines the numbers skip.
        TextUnits display;
        QStringList display_lines;
        for (int i = 0; i < 12; ++i) {
            const int y = 100 + 14 * i;
            if (i == 4) {
                display += line_units(QStringLiteral("g ="), 150, y, 1, 0);
                display += line_units(QStringLiteral("0 a"), 180, y - 6, 2, 0);
                display += line_units(QStringLiteral("b 0"), 180, y + 6, 2, 1);
                display_lines << QStringLiteral("g =") << QStringLiteral("0 a") << QStringLiteral("b 0");
            } else {
                const QString text = QStringLiteral("line %1 of the manuscript's text").arg(QChar(u'a' + i));
                display += line_units(text, 100, y, i < 4 ? 0 : 3 + i, i);
                display_lines << text;
            }
            const QString number = QString::number(320 + i);
            for (int d = 0; d < number.size(); ++d)
                display.append(unit(400 + 4 * d, y + 3, 4, 6, number.mid(d, 1), 30 + i, 0, d));
        }
        QTest::newRow("a display's pieces beside a numbered line") << ordered_units(display) << display_lines;
        // A listing numbered 001 to 040 in its left margin: one width, a numbering style, left out
        // as 1 to 40 would be; its line 005 is empty and reads as nothing.
        TextUnits listing;
        QStringList listing_lines;
        for (int i = 0; i < 40; ++i) {
            const int y = 100 + 14 * i;
            if (i != 4) {
                const QString code = QStringLiteral("call step %1;").arg(QChar(u'a' + i % 26));
                listing += line_units(code, 100, y, 0, 2 * i);
                listing_lines << code;
            }
            const QString number = QStringLiteral("%1").arg(i + 1, 3, 10, QLatin1Char('0'));
            for (int d = 0; d < 3; ++d)
                listing.append(unit(76 + 4 * d, y + 3, 4, 6, number.mid(d, 1), 0, 2 * i + 1, d));
        }
        QTest::newRow("a listing numbered 001 to 040, its line 005 empty") << ordered_units(listing) << listing_lines;
        // Widths that vary against the values (001 beside 2, 003 beside 4) mark codes: they stay.
        TextUnits codes;
        QStringList code_lines;
        for (int i = 0; i < 12; ++i) {
            const int y = 100 + 14 * i;
            const QString text = QStringLiteral("an entry of the register, item %1").arg(QChar(u'a' + i));
            codes += line_units(text, 100, y, 0, 2 * i);
            const QString number = i % 2 == 0 ? QStringLiteral("%1").arg(i + 1, 3, 10, QLatin1Char('0')) : QString::number(i + 1);
            for (int d = 0; d < number.size(); ++d)
                codes.append(unit(88 - 4 * int(number.size()) + 4 * d, y + 3, 4, 6, number.mid(d, 1), 0, 2 * i + 1, d));
            code_lines << number + QLatin1Char(' ') + text;
        }
        QTest::newRow("codes of varying width beside their lines") << ordered_units(codes) << code_lines;
    }

    void line_numbers_in_a_margin()
    {
        QFETCH(TextUnits, ordered);
        QFETCH(QStringList, copied);
        const std::vector<VisualLine> lines = visual_lines(ordered);
        const std::vector<int> numbers = margin_line_number_positions(ordered, lines, 1000);
        QStringList read;
        for (const VisualLine& line : lines) {
            const QString text = units_to_text(line_units_without(ordered, line, numbers));
            if (!text.isEmpty())
                read << text;
        }
        QCOMPARE(read, copied);
        // The page's kept furniture carries them for the copies made from it.
        QCOMPARE(page_furniture(ordered, 1000).line_numbers, numbers);
    }

    void tolerances_are_rounded_and_clamped()
    {
        QCOMPARE(line_lock_tolerance_px(unit(0, 0, 5, 5, "a")), 8);   // 4 -> 8
        QCOMPARE(line_lock_tolerance_px(unit(0, 0, 5, 15, "a")), 12); // 12
        QCOMPARE(line_lock_tolerance_px(unit(0, 0, 5, 40, "a")), 20); // 32 -> 20
        QCOMPARE(selection_vertical_margin_px(unit(0, 0, 5, 10, "a"), unit(0, 0, 5, 30, "b")), 14); // 13.5 -> 14 (even)
        QCOMPARE(selection_vertical_margin_px(unit(0, 0, 5, 10, "a"), unit(0, 0, 5, 5, "b")), 6);
        QCOMPARE(selection_vertical_margin_px(unit(0, 0, 5, 50, "a"), unit(0, 0, 5, 5, "b")), 18);
    }

    void column_band_keeps_only_the_span_of_the_ends()
    {
        // Two columns of five lines each, 20 px apart; the left column is block 0, the right block 1.
        TextUnits units;
        for (int line = 0; line < 5; ++line)
            units += line_units(QStringLiteral("L%1left").arg(line), 0, 100 + 20 * line, 0, line);
        for (int line = 0; line < 5; ++line)
            units += line_units(QStringLiteral("R%1right").arg(line), 300, 100 + 20 * line, 1, line);
        const TextUnits ordered = ordered_units(units);
        // From the third character of left line 3 to the second character of right line 1.
        const int anchor = 3 * 6 + 2;
        const int current = 5 * 6 + 1 * 7 + 1;
        QCOMPARE(ordered[anchor].text, QStringLiteral("l"));
        QCOMPARE(ordered[current].text, QStringLiteral("1"));
        // The band runs from right line 1's top (120) - 6 to left line 3's bottom (169) + 6: left
        // line 4 and right line 0 lie outside it although the reading order passes through them.
        const TextUnits selected = selection_from_indices(ordered, anchor, current);
        QCOMPARE(selected_text(selected), QStringLiteral("left\nR1"));
        // Reversed ends select the same units.
        QCOMPARE(selection_from_indices(ordered, current, anchor), selected);
        // Positions beyond the page skip the band and are clamped.
        QCOMPARE(selection_from_indices(ordered, -5, 1000).size(), ordered.size());
    }

    // A drag whose ends lie in the two columns of a page set in two reads as a reader does: down
    // its first column from the first end, then the next column from its top to the second end,
    // whichever way it went; lines across both columns (a title, a wide caption) stay out. Ends in
    // one column, or on a page in one column, keep the band of the two ends.
    void a_drag_across_the_gutter_reads_down_one_column_and_on_in_the_next_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("backwards");
        QTest::addColumn<QString>("expected");
        const QString left_rest = QStringLiteral("Left line 2 runs on here\nLeft line 3 runs on here\n"
                                                 "Left line 4 runs on here\nLeft line 5 runs on here\n");
        QTest::newRow("left to right") << QStringLiteral("Left line 2") << QStringLiteral("Right line 1 goes") << false
                                       << left_rest + QStringLiteral("Right line 0 goes on too\nRight line 1 goes");
        QTest::newRow("right to left") << QStringLiteral("Left line 2") << QStringLiteral("Right line 1 goes") << true
                                       << left_rest + QStringLiteral("Right line 0 goes on too\nRight line 1 goes");
        QTest::newRow("from the foot of the left column to the foot of the right")
            << QStringLiteral("Left line 5") << QStringLiteral("Right line 5 goes") << false
            << QStringLiteral("Left line 5 runs on here\nRight line 0 goes on too\nRight line 1 goes on too\n"
                              "Right line 2 goes on too\nRight line 3 goes on too\nRight line 4 goes on too\n"
                              "Right line 5 goes");
        QTest::newRow("within the left column") << QStringLiteral("Left line 1") << QStringLiteral("Left line 3 runs")
                                                << false << QStringLiteral("Left line 1 runs on here\nLeft line 2 runs on here\nLeft line 3 runs");
    }

    void a_drag_across_the_gutter_reads_down_one_column_and_on_in_the_next()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, backwards);
        QFETCH(QString, expected);
        const TextUnits page = two_column_page();
        const std::optional<ColumnGutter> gutter = column_gutter(page);
        QVERIFY(gutter);
        QVERIFY(gutter->left > 243 && gutter->right < 300);
        const int anchor = position_in(page, from);
        const int current = position_in(page, to, int(to.size()) - 1);
        QVERIFY(anchor >= 0 && current >= 0);
        QCOMPARE(selected_text(backwards ? selection_from_indices(page, current, anchor)
                                         : selection_from_indices(page, anchor, current)),
                 expected);
    }

    // The columns are where lines of the two stand side by side: text set across the page above,
    // between or below them is read where it stands, short lines of it too (a heading, a
    // paragraph's last line), and a drag into or out of the columns keeps the text across that lies
    // between its ends in reading order. Ends in one stretch of text across keep the band. A
    // formula that runs over the gutter beside a column's line is that column's text and cuts
    // nothing; pieces of code each beside its output, which the page's order gives piece by piece,
    // are read as they come.
    void a_drag_between_text_across_and_the_columns_keeps_the_text_between_data()
    {
        QTest::addColumn<int>("page_kind");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("expected");
        const QString paragraph = QStringLiteral(
            "Paragraph line 0 set across the whole width of this page\nParagraph line 1 set across the whole width of this page\n"
            "Paragraph line 2 set across the whole width of this page\nends here.\nKeywords: columns\n");
        QString left;
        QString right;
        for (int i = 0; i < 6; ++i) {
            left += QStringLiteral("Left line %1 runs on here\n").arg(i);
            right += QStringLiteral("Right line %1 goes on too\n").arg(i);
        }
        const QString equation = QStringLiteral("Equation set across both of the columns = 1 (1)\n");
        QTest::newRow("from the heading above into the right column")
            << 0 << QStringLiteral("Abstract") << QStringLiteral("Right line 0 goes")
            << QStringLiteral("Abstract\n") + paragraph + left + QStringLiteral("Right line 0 goes");
        QTest::newRow("from inside the paragraph into the right column")
            << 0 << QStringLiteral("line 1 set across") << QStringLiteral("Right line 1 goes")
            << paragraph.mid(paragraph.indexOf(QStringLiteral("line 1 set"))) + left
                   + QStringLiteral("Right line 0 goes on too\nRight line 1 goes");
        QTest::newRow("from the paragraph's short last line into the left column")
            << 0 << QStringLiteral("here.") << QStringLiteral("Left line 1 runs")
            << QStringLiteral("here.\nKeywords: columns\nLeft line 0 runs on here\nLeft line 1 runs");
        QTest::newRow("from a left column over a wide equation into the lower right column")
            << 0 << QStringLiteral("Left line 4") << QStringLiteral("Lower right 0 goes")
            << QStringLiteral("Left line 4 runs on here\nLeft line 5 runs on here\n") + right + equation
                   + QStringLiteral("Lower left 0 runs on here\nLower left 1 runs on here\nLower left 2 runs on here\n"
                                    "Lower left 3 runs on here\nLower right 0 goes");
        QTest::newRow("from a left column over a wide equation into the lower left column")
            << 0 << QStringLiteral("Left line 5") << QStringLiteral("Lower left 1 runs")
            << QStringLiteral("Left line 5 runs on here\n") + right + equation
                   + QStringLiteral("Lower left 0 runs on here\nLower left 1 runs");
        QTest::newRow("within the paragraph") << 0 << QStringLiteral("line 1 set") << QStringLiteral("Paragraph line 2 set")
                                              << QStringLiteral("line 1 set across the whole width of this page\nParagraph line 2 set");
        QTest::newRow("over an overfull formula into the right column")
            << 1 << QStringLiteral("Left line 1") << QStringLiteral("Right line 1 goes")
            << QStringLiteral("Left line 1 runs on here\nLeft line 2 runs on here\nLeft line 3 runs on here\n"
                              "Left line 4 runs on here\nLeft line 5 runs on here\n= a formula running over the gutter\n"
                              "Right line 0 goes on too\nRight line 1 goes");
        QTest::newRow("from text across into code beside its output")
            << 2 << QStringLiteral("two examples") << QStringLiteral("code two, line 1")
            << QStringLiteral("two examples of code and output\ncode one, line 0 of it\ncode one, line 1 of it\n"
                              "code one, line 2 of it\noutput one, line 0\noutput one, line 1\ncode two, line 0 of it\n"
                              "code two, line 1");
    }

    void a_drag_between_text_across_and_the_columns_keeps_the_text_between()
    {
        QFETCH(int, page_kind);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, expected);
        const TextUnits page = page_kind == 0   ? columns_under_text_across()
                               : page_kind == 1 ? columns_with_an_overfull_formula()
                                                : code_beside_its_output();
        QVERIFY(column_gutter(page));
        const int anchor = position_in(page, from);
        const int current = position_in(page, to, int(to.size()) - 1);
        QVERIFY(anchor >= 0 && current >= 0);
        // Whichever way the drag went.
        QCOMPARE(selected_text(selection_from_indices(page, anchor, current)), expected);
        QCOMPARE(selected_text(selection_from_indices(page, current, anchor)), expected);
    }

    // Only a page plainly set in two columns has a gutter: not one column, not one column beside
    // a short note or a figure's few labels, not columns that never stand side by side.
    void a_gutter_only_where_two_columns_stand_side_by_side()
    {
        QVERIFY(column_gutter(two_column_page()));
        TextUnits one_column;
        for (int i = 0; i < 12; ++i)
            one_column += line_units(QStringLiteral("A line of a page set in one column, %1").arg(i), 100, 100 + 14 * i, i / 4, i % 4);
        QCOMPARE(column_gutter(ordered_units(one_column)), std::nullopt);
        // Short lines on the left (a list, a poem) and three labels on the right.
        TextUnits list = one_column;
        for (int i = 0; i < 6; ++i)
            list += line_units(QStringLiteral("item %1 of a list").arg(i), 100, 300 + 14 * i, 20, i);
        for (int i = 0; i < 3; ++i)
            list += line_units(QStringLiteral("label %1 of figure").arg(i), 330, 300 + 14 * i, 21, i);
        QCOMPARE(column_gutter(ordered_units(list)), std::nullopt);
        // Two columns one above the other, never side by side.
        TextUnits stacked;
        for (int i = 0; i < 6; ++i)
            stacked += line_units(QStringLiteral("Upper left line %1 runs").arg(i), 100, 100 + 14 * i, 0, i);
        for (int i = 0; i < 6; ++i)
            stacked += line_units(QStringLiteral("Lower right line %1 goes").arg(i), 300, 300 + 14 * i, 1, i);
        QCOMPARE(column_gutter(ordered_units(stacked)), std::nullopt);
        // More lines across the gutter than in a column: a page in one column.
        TextUnits mostly_across = two_column_page();
        for (int i = 0; i < 8; ++i)
            mostly_across += line_units(QStringLiteral("A full-width line of text below the columns, number %1").arg(i), 100, 260 + 14 * i, 4, i);
        QCOMPARE(column_gutter(ordered_units(mostly_across)), std::nullopt);
    }

    // A press in the gutter belongs to the column whose text is nearest it across, even where the
    // other column's line lies level with it and its own column's lines lie just above and below.
    void a_press_in_the_gutter_belongs_to_the_nearer_column_data()
    {
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("beside");
        // Left line 2 spans y 128-137 and ends at x 243; right line 2 spans y 135-144 from x 300.
        QTest::newRow("below a left line's end, level with a right line") << QPoint(250, 139) << QStringLiteral("Left line 2 runs on here") << false;
        QTest::newRow("level with a left line's end") << QPoint(250, 130) << QStringLiteral("Left line 2 runs on here") << true;
        QTest::newRow("near the right column") << QPoint(294, 139) << QStringLiteral("Right line 1 goes on too") << true;
    }

    void a_press_in_the_gutter_belongs_to_the_nearer_column()
    {
        QFETCH(QPoint, point);
        QFETCH(QString, after);
        QFETCH(bool, beside);
        const TextUnits page = two_column_page();
        const std::optional<CaretPlace> caret = caret_for_point(page, point);
        QVERIFY(caret);
        // The caret sits right after the line named, which is where the selection starts.
        QCOMPARE(caret->position, position_in(page, after, int(after.size())));
        QCOMPARE(caret->beside, beside);
    }

    void selection_survives_a_zoom()
    {
        QTemporaryDir dir;
        test::FixturePage page;
        page.texts = test::body_text(6, 250.0);
        const QString path = test::make_pdf(dir.path(), QStringLiteral("zoom.pdf"), {page});
        QVERIFY2(!path.isEmpty(), "mutool create failed");
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        const pdf::PdfPage pdf_page = document.page(0);
        const TextUnits at_100 = ordered_units(test::units_of_page(pdf_page, 97.0 / 72.0));
        const TextUnits at_200 = ordered_units(test::units_of_page(pdf_page, 194.0 / 72.0));
        QCOMPARE(at_100.size(), at_200.size());
        // From the middle of the second line to the middle of the fourth, by the indices taken before
        // the zoom.
        const int anchor = static_cast<int>(at_100.size()) / 6 + 10;
        const int current = static_cast<int>(at_100.size()) / 2 + 20;
        const QString before = selected_text(selection_from_indices(at_100, anchor, current));
        QVERIFY(before.count(QLatin1Char('\n')) >= 2);
        QCOMPARE(selected_text(selection_from_indices(at_200, anchor, current)), before);
    }

    void highlight_segments_per_line()
    {
        const TextUnits selected = line_units(QStringLiteral("ab"), 10, 20, 0, 0) + line_units(QStringLiteral("cd"), 10, 40, 0, 1);
        const auto segments = selected_segments_ratios(selected, 100, 200);
        QCOMPARE(segments.size(), std::size_t(2));
        QCOMPARE(segments[0].first, (PageFractionRect{0.10, 0.10, 0.21, 29 / 200.0}));
        QCOMPARE(segments[0].second, QStringLiteral("ab"));
        QCOMPARE(segments[1].second, QStringLiteral("cd"));
        QVERIFY(selected_segments_ratios(selected, 0, 200).empty());
        QVERIFY(selected_segments_ratios({}, 100, 200).empty());
        QCOMPARE(point_fraction(150, 100), 1.0);
        QCOMPARE(point_fraction(-3, 100), 0.0);
        QCOMPARE(point_fraction(25, 0), 0.0);
    }
};

QTEST_GUILESS_MAIN(TestTextSelection)
#include "test_text_selection.moc"
