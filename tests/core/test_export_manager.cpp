/*
 * Tests the export of a project's research notes to Markdown and plain text. A typical test fills
 * the database, has ExportManager write a report to a path, reads the file back and checks it. Two
 * small readers stand in for a CommonMark renderer: render_inline finds active markup within one
 * line, and BlockReader, which uses it, finds the blocks a whole report would open. Text that came
 * from outside must pass through both as plain text. The later tests turn to paths: the
 * application's own files must be refused as targets and keep their bytes, whatever links lead to
 * them. The tests share one storage root and one output folder, so what a test leaves there is
 * seen by those that run after it.
 */
#include "core/export_manager.h"
#include "core/semantic_export.h"

#include "core/citation_test_db.h"
#include "database/db_test_support.h"
#include "support/temp_storage.h"
#include "util/durable_file.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <unistd.h>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Each style gives two golden rows, one per format, so five styles make ten rows. The lower-case
// form of a name is part of the golden file's name: "APA7" with "md" reads report_apa7.md. A style
// added here needs both of its golden files.
const QStringList STYLES = {QStringLiteral("APA7"), QStringLiteral("MLA9"), QStringLiteral("CHICAGO18AD"),
                            QStringLiteral("CHICAGO18NB"), QStringLiteral("IEEE")};

struct Fixture {
    // The row id of the project that build_project has just added. It belongs to the database as
    // it stood after that call, and the next reset makes it stale.
    qint64 project = 0;
    // Only the path stored with the first source. build_project writes no PDF there, so a test
    // that compares or links the file has to create it first.
    QString library_pdf;
};

// One project with two sources, three citations, two highlights, a sticky note and a project note.
Fixture build_project(const QString& style)
{
    // Every call starts from a reset database, so data-driven rows and tests don't add to each
    // other's projects.
    reset_citation_database();
    Fixture fixture;
    fixture.project = add_project(QStringLiteral("Field Study"), style);
    SourceFields art{QStringLiteral("The Art of Reading"), QStringLiteral("[{\"last\": \"Smith\", \"first\": \"John\"}]"),
                     2019};
    art.publisher = QStringLiteral("River Press");
    fixture.library_pdf = QDir(get_paths().library_dir).filePath(QStringLiteral("art.pdf"));
    art.file_path = fixture.library_pdf;
    SourceFields bridges{QStringLiteral("Bridges and Tunnels"), QStringLiteral("[{\"last\": \"Lee\", \"first\": \"Ann\"}]"),
                         2021, QStringLiteral("book")};
    bridges.publisher = QStringLiteral("Hill Books");
    // The tag list holds a padded entry and an empty one, and some of the passages and notes below
    // have blanks around them. The golden reports therefore also fix how such untidy input comes
    // out.
    const qint64 art_link = link_source(fixture.project, add_source(art), QStringLiteral("[\" method \", \"\", \"theory\"]"));
    const qint64 bridges_link = link_source(fixture.project, add_source(bridges));

    cite(art_link, {.text = QStringLiteral("  First passage, on page twelve.  "),
                    .page_number = 12,
                    .page_locator = QStringLiteral("12"),
                    .apa7_inline = QStringLiteral("(Smith, 2019, p. 12)"),
                    .mla9_inline = QStringLiteral("(Smith 12)"),
                    .chicago18ad_inline = QStringLiteral("(Smith 2019, 12)"),
                    .chicago18nb_note = QStringLiteral("John Smith, The Art of Reading (River Press, 2019), 12."),
                    .chicago18nb_note_number = 1,
                    .ieee_inline = QStringLiteral("[1, p. 12]")});
    // A roman page has a locator but no page number, the first citation has both and the third has
    // neither. Together they cover the three ways a passage can carry its page.
    cite(bridges_link, {.text = QStringLiteral("Second passage, on a roman page."),
                        .page_locator = QStringLiteral("iv"),
                        .apa7_inline = QStringLiteral("(Lee, 2021, p. iv)"),
                        .mla9_inline = QStringLiteral("(Lee iv)"),
                        .chicago18ad_inline = QStringLiteral("(Lee 2021, iv)"),
                        .chicago18nb_note = QStringLiteral("Ann Lee, Bridges and Tunnels (Hill Books, 2021), iv."),
                        .chicago18nb_note_number = 2,
                        .ieee_inline = QStringLiteral("[2, p. iv]")});
    cite(art_link, {.text = QStringLiteral("Third passage, without a page."),
                    .apa7_inline = QStringLiteral("(Smith, 2019)"),
                    .mla9_inline = QStringLiteral("(Smith)"),
                    .chicago18ad_inline = QStringLiteral("(Smith 2019)"),
                    .chicago18nb_note = QStringLiteral("Smith, Art of Reading."),
                    .chicago18nb_note_number = 3,
                    .ieee_inline = QStringLiteral("[1]")});

    // The highlight for page 4 is inserted before the one for page 0, so insertion order and page
    // order differ and the golden files show which one a report follows. Stored pages count from
    // 0: a stored 0 appears in a heading as "Page 1".
    const QString highlight = QStringLiteral(
        "INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, rect_y1, highlighted_text) "
        "VALUES (?, ?, 0, 0, 1, 1, ?)");
    insert_row(highlight, {art_link, 4, QStringLiteral("A later highlight.")});
    insert_row(highlight, {art_link, 0, QStringLiteral("  Highlighted on the first page. ")});
    insert_row(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, ?, ?)"),
               {bridges_link, 2, QStringLiteral("Check this against chapter two.")});
    insert_row(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, ?)"),
               {fixture.project, QStringLiteral("  Overall plan.\n\nSecond paragraph.  \n")});
    return fixture;
}

QString read_text(const QString& path)
{
    return QString::fromUtf8(fs::read_file(path));
}

// The export time is the one line that changes from run to run.
QString without_time(const QString& report)
{
    QStringList lines = report.split(QLatin1Char('\n'));
    // Only a second line with the full date and time pattern is masked. A line of any other shape
    // stays as it is and makes the golden comparison fail, so the mask can't hide a broken time.
    // The size check keeps lines[1] in range for a text without a line break.
    if (lines.size() > 1
        && QRegularExpression(QStringLiteral("^Exported: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")).match(lines[1]).hasMatch())
        lines[1] = QStringLiteral("Exported: <time>");
    return lines.join(QLatin1Char('\n'));
}

// What a CommonMark renderer makes of one line's inline content, enough to tell outside text from
// markup: the text a reader sees, the stretches shown in italics (single asterisks or
// underscores, with CommonMark's flanking rules), and everything active a renderer would emit:
// raw HTML (tags, comments, processing instructions, declarations), autolinks, links, images,
// link definitions and code spans. Backslash escapes and entity references read as the character
// they stand for, which can then open nothing.
struct Rendered {
    // Delimiters that were paired as emphasis are left out here, unpaired ones stay. A raw tag
    // stays in the text as well as being listed as active, while a code span appears only in the
    // active list.
    QString text;
    QStringList emphasised;
    // Each entry starts with its kind, such as "html: " or "link: ", followed by the piece of the
    // line, so that a failing test can print what was found. An empty list means that the line is
    // text and emphasis only.
    QStringList active;
};

bool is_ascii_punctuation(QChar c)
{
    // These are the characters that a backslash can escape in CommonMark. Before anything else the
    // backslash is itself text: "\<" reads as "<", but "\q" reads as both characters.
    return c.unicode() < 0x80 && QStringLiteral("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").contains(c);
}

Rendered render_inline(const QString& line)
{
    // Exactly one of the three groups is filled by a match: decimal digits, hexadecimal digits or
    // a name. The decoding below picks its branch by which group is not empty.
    static const QRegularExpression entity(
        QStringLiteral("^&(?:#([0-9]{1,7})|#[xX]([0-9a-fA-F]{1,6})|([A-Za-z][A-Za-z0-9]{1,31}));"));
    // Opening and closing tags must be complete to match, with well-formed attributes. For
    // comments, processing instructions, declarations and CDATA the opening alone is enough, so
    // one without an end on the same line is still reported.
    static const QRegularExpression html(QStringLiteral(
        "^(?:<[A-Za-z][A-Za-z0-9-]*"
        "(?:\\s+[A-Za-z_:][A-Za-z0-9_.:-]*(?:\\s*=\\s*(?:[^\\s\"'=<>`]+|'[^']*'|\"[^\"]*\"))?)*\\s*/?>"
        "|</[A-Za-z][A-Za-z0-9-]*\\s*>|<!--|<\\?|<![A-Za-z]|<!\\[CDATA\\[)"));
    // Either a scheme of 2 to 32 characters with a colon, or a mail address, between angle
    // brackets. Blanks or another "<" inside prevent a match, as in CommonMark.
    static const QRegularExpression autolink(
        QStringLiteral("^<(?:[A-Za-z][A-Za-z0-9+.-]{1,31}:[^\\s<>]*|[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9.-]+)>"));
    struct Piece {
        QChar c;
        bool delimiter = false; // an unescaped * or _
    };
    // The line after escapes and entities have been resolved, one entry per character. Emphasis is
    // looked for on these pieces and not on the raw line, because only here can a typed asterisk
    // be told from an escaped one.
    std::vector<Piece> pieces;
    Rendered out;
    // A definition can only stand at the start of a line, so it is tested once, before the scan.
    // The scan still runs over the same line and may report more.
    if (QRegularExpression(QStringLiteral("^ {0,3}\\[[^\\]]*\\]:")).match(line).hasMatch())
        out.active << QStringLiteral("definition: ") + line;
    for (qsizetype i = 0; i < line.size();) {
        const QChar c = line.at(i);
        const QStringView rest = QStringView(line).mid(i);
        // Escapes are tried before all other branches, so the escaped character can't begin an
        // entity, a tag, a link or a code span. The piece is stored without the delimiter flag, so
        // "\*" can't open or close emphasis either.
        if (c == u'\\' && i + 1 < line.size() && is_ascii_punctuation(line.at(i + 1))) {
            pieces.push_back({line.at(i + 1)});
            i += 2;
        } else if (const auto m = entity.match(rest); c == u'&' && m.hasMatch()) {
            // Four names are decoded, and any other name stays as typed. For example "&#60;" fills
            // the first group with 60 and becomes "<", and "&lt;" gives the same through the
            // table. The decoded character is stored as a plain piece and the scan moves past the
            // whole reference, so it can start no tag.
            static const QHash<QString, QChar> named{{QStringLiteral("amp"), u'&'}, {QStringLiteral("lt"), u'<'},
                                                     {QStringLiteral("gt"), u'>'}, {QStringLiteral("quot"), u'"'}};
            const QString decoded = !m.captured(1).isEmpty() ? QString(QChar(m.captured(1).toUInt()))
                                    : !m.captured(2).isEmpty() ? QString(QChar(m.captured(2).toUInt(nullptr, 16)))
                                    : named.contains(m.captured(3)) ? QString(named.value(m.captured(3)))
                                                                    : m.captured(0);
            for (const QChar d : decoded)
                pieces.push_back({d});
            i += m.capturedLength();
        } else if (c == u'`') {
            qsizetype run = 0;
            while (i + run < line.size() && line.at(i + run) == u'`')
                ++run;
            const QString fence(run, u'`');
            qsizetype close = line.indexOf(fence, i + run);
            while (close >= 0 && close + run < line.size() && line.at(close + run) == u'`')
                close = line.indexOf(fence, close + run + 1);
            if (close >= 0) {
                // The span's content goes to the active list and not to the text. An outside text
                // that was swallowed by a code span is thus missing when a test looks for it in
                // the text.
                out.active << QStringLiteral("code: ") + line.mid(i, close + run - i);
                i = close + run;
            } else {
                // A run without a closing partner becomes text as a whole. Moving on by one
                // character instead would try the rest of the run again as a shorter opening.
                for (qsizetype k = 0; k < run; ++k)
                    pieces.push_back({u'`'});
                i += run;
            }
        } else if (c == u'<' && (html.match(rest).hasMatch() || autolink.match(rest).hasMatch())) {
            // Only the "<" is consumed. The scan goes on inside the tag, so the text keeps the tag
            // as typed and anything active within it is reported too.
            out.active << QStringLiteral("html: ") + rest.toString();
            pieces.push_back({c});
            ++i;
        } else if (c == u'[' || (c == u'!' && i + 1 < line.size() && line.at(i + 1) == u'[')) {
            // A link or image: its closing bracket (nested ones balanced, escaped ones skipped)
            // right before "(" or "[".
            const qsizetype open = c == u'!' ? i + 1 : i;
            // For "[x](y)" the depth goes to 1 at the first bracket and back to 0 at its partner,
            // and the "(" after it makes it a link. Only the brackets and the next character
            // count, the destination is not checked. A bare "[x]" is not reported. An image is
            // listed twice, once from its "!" and once from the bracket after it.
            int depth = 0;
            for (qsizetype k = open; k < line.size(); ++k) {
                if (line.at(k) == u'\\') {
                    ++k;
                } else if (line.at(k) == u'[') {
                    ++depth;
                } else if (line.at(k) == u']' && --depth == 0) {
                    if (k + 1 < line.size() && (line.at(k + 1) == u'(' || line.at(k + 1) == u'['))
                        out.active << QStringLiteral("link: ") + line.mid(i);
                    break;
                }
            }
            pieces.push_back({c});
            ++i;
        } else {
            // This is the one place where the delimiter flag can be set, because every other
            // branch stores characters that must not act as emphasis marks.
            pieces.push_back({c, c == u'*' || c == u'_'});
            ++i;
        }
    }
    // Emphasis: a lone delimiter that can open (left-flanking) pairs with the next of its kind
    // that can close (right-flanking); "_" not inside a word.
    const auto at = [&](qsizetype k) {
        // Outside the line the neighbour reads as a space. A mark at the very start can then open
        // and one at the very end can close, as CommonMark treats the line's edges as blanks.
        return k < 0 || k >= qsizetype(pieces.size()) ? QChar(u' ') : pieces[size_t(k)].c;
    };
    const auto punct = [](QChar c) { return c.isPunct() || c.isSymbol(); };
    // A mark next to another unescaped one of its kind is not lone, so "**bold**" is not taken for
    // italics and keeps its asterisks in the text. An escaped neighbour has no flag and doesn't
    // make a run.
    const auto lone = [&](qsizetype k) {
        return pieces[size_t(k)].delimiter && !(k > 0 && pieces[size_t(k - 1)].delimiter && at(k - 1) == at(k))
               && !(k + 1 < qsizetype(pieces.size()) && pieces[size_t(k + 1)].delimiter && at(k + 1) == at(k));
    };
    // In "2 * 3" the next character is a blank, so the mark can't open. In "snake_case" the
    // underscore follows a letter and can't open either, while an asterisk in the same place
    // could.
    const auto left = [&](qsizetype k) {
        const QChar next = at(k + 1), prev = at(k - 1);
        return !next.isSpace() && (!punct(next) || prev.isSpace() || punct(prev))
               && (at(k) == u'*' || !prev.isLetterOrNumber());
    };
    // The mirror of left, with the two neighbours swapped: a closing mark needs a character that
    // is not blank before it, and an underscore must not be followed by a letter or digit.
    const auto right = [&](qsizetype k) {
        const QChar next = at(k + 1), prev = at(k - 1);
        return !prev.isSpace() && (!punct(prev) || next.isSpace() || punct(next))
               && (at(k) == u'*' || !next.isLetterOrNumber());
    };
    // Marks the delimiters that found a partner. They are dropped from the text at the end, which
    // leaves a stray asterisk visible as a reader would see it.
    std::vector<bool> mark(pieces.size(), false);
    for (qsizetype k = 0; k < qsizetype(pieces.size()); ++k) {
        if (!lone(k) || !left(k))
            continue;
        // Starting two places on means at least one character must stand between the marks. After
        // a match the outer loop continues behind the closing mark, so nothing inside is paired
        // again: "*a _b_ c*" gives the single stretch "a _b_ c", with its underscores.
        for (qsizetype e = k + 2; e < qsizetype(pieces.size()); ++e) {
            if (lone(e) && at(e) == at(k) && right(e)) {
                QString inner;
                for (qsizetype j = k + 1; j < e; ++j)
                    inner += pieces[size_t(j)].c;
                out.emphasised << inner;
                mark[size_t(k)] = mark[size_t(e)] = true;
                k = e;
                break;
            }
        }
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (!mark[k])
            out.text += pieces[k].c;
    }
    return out;
}

// Every line of a Markdown report as read: headings and quotes without their marks.
std::vector<Rendered> render_report(const QString& report)
{
    std::vector<Rendered> lines;
    // Takes off one heading or quote mark at the start of a line, so a heading within a quote
    // keeps its "#". One result is made per line of the report, which lets a test pick the title
    // as the entry at 0. Markup that spans two lines is not joined here.
    static const QRegularExpression block(QStringLiteral("^ {0,3}(?:#{1,6} |> ?)"));
    for (const QString& line : report.split(QLatin1Char('\n')))
        lines.push_back(render_inline(QString(line).remove(block)));
    return lines;
}

// Outside texts as a CommonMark reader shows them when each line is a line of text: paragraphs
// split at blank lines, every line without its surrounding blanks, in read_blocks' notation.
QStringList as_paragraphs(const QString& text, const QString& quote = {})
{
    // For "1. x", "2) y", a blank line and "3. z" the result is "p 1. x", "  2) y" and "p 3. z".
    // With "> " as the quote the same lines get that prefix, which is how a passage is expected
    // inside its quote.
    QStringList out;
    bool opening = true;
    // The pair "\r\n" has to come first in the pattern. Otherwise it would split as two breaks,
    // and the empty piece between them would start a new paragraph.
    for (const QString& line : text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        const QString content = line.trimmed();
        if (content.isEmpty()) {
            opening = true;
            continue;
        }
        out << quote + (opening ? QStringLiteral("p ") : QStringLiteral("  ")) + content;
        opening = false;
    }
    return out;
}

// The blocks a CommonMark reader (with the table extension most renderers add) makes of a
// Markdown report, one line each: "h2 Title", "hr", "p " for a paragraph's first line and "  " for
// each line that continues it, and "code ", "list ", "table ", "html " for blocks outside text must
// never open (a code block shows escapes and entities as typed); "! " follows a line with what
// render_inline found active in it. A block inside a quote starts with "> " per quote. Quotes and
// their lazy continuation lines, fences, indented code, setext underlines, interrupting lists and
// tables follow CommonMark's rules; a list item's content is read as a paragraph.
class BlockReader {
public:
    // Meant to be called once per object: the output and the open blocks are members and are not
    // reset. The final close is needed because a paragraph is written only when it ends, and the
    // last one may have no line after it.
    QStringList read(const QString& report)
    {
        for (const QString& line : report.split(QLatin1Char('\n')))
            take(line);
        close();
        return _out;
    }

private:
    // Says what the next line may continue. Headings and rules are complete on their own line and
    // leave none. A paragraph is held back in _lines, while the other kinds are written out line
    // by line as they are read.
    enum class Leaf { none, paragraph, fence, indented, table, html };
    QStringList _out;
    int _depth = 0; // open quotes
    Leaf _leaf = Leaf::none;
    // The number of quotes around the open leaf. It gives the prefix for the leaf's lines, also
    // when a later line of the paragraph leaves out its quote marks.
    int _leaf_depth = 0;
    // Held back because the next line can still change their meaning: an underline turns them into
    // a heading, and a delimiter row turns the last one into a table's head. While _leaf is
    // paragraph there is at least one line here, and take relies on that when it calls last().
    QStringList _lines; // the open paragraph's
    // The character and the length of the opening fence. A closing fence must use the same
    // character and be at least as long, so three tildes don't end a fence of four, nor one of
    // backquotes.
    QChar _fence;
    qsizetype _fence_length = 0;

    static QString quotes(int depth) { return QStringLiteral("> ").repeated(depth); }
    static bool blank(const QString& s) { return s.trimmed().isEmpty(); }
    // Returns the width in columns and stores the number of characters in length, since a tab is
    // one character but reaches to the next multiple of four. A space and then a tab give 1 + 3 =
    // 4 columns and a length of 2.
    static int indent(const QString& s, qsizetype* length)
    {
        int columns = 0;
        qsizetype i = 0;
        for (; i < s.size() && (s[i] == u' ' || s[i] == u'\t'); ++i)
            columns += s[i] == u'\t' ? 4 - columns % 4 : 1;
        *length = i;
        return columns;
    }
    // A table row's cells, split at pipes that are not escaped, the outer ones dropped.
    static QStringList cells(const QString& row)
    {
        QString s = row.trimmed();
        if (s.startsWith(u'|'))
            s.remove(0, 1);
        if (s.endsWith(u'|') && !s.endsWith(QStringLiteral("\\|")))
            s.chop(1);
        // Starts with one empty cell, so a row without pipes counts as one cell and an empty row
        // does too. "| a | b |" loses its outer pipes and gives two cells.
        QStringList out{QString()};
        for (qsizetype i = 0; i < s.size(); ++i) {
            // Keeps the backslash together with the character after it, so an escaped pipe stays
            // inside its cell and doesn't change the count that is compared with the head.
            if (s[i] == u'\\' && i + 1 < s.size()) {
                out.last() += s.mid(i, 2);
                ++i;
            } else if (s[i] == u'|') {
                out << QString();
            } else {
                out.last() += s[i];
            }
        }
        return out;
    }
    static bool delimiter_row(const QString& row)
    {
        static const QRegularExpression cell(QStringLiteral("^:?-+:?$"));
        const QStringList all = cells(row);
        // There is at least one cell, so the test can't succeed on nothing. A plain "---" passes
        // as a row of one cell, which is why take tries the underline of a heading before it tries
        // a table.
        return std::all_of(all.begin(), all.end(), [](const QString& c) { return cell.match(c.trimmed()).hasMatch(); });
    }

    void put(int depth, const QString& kind, const QString& line)
    {
        // Headings and paragraph lines go through here so that their inline content is judged as
        // well. Anything active follows as its own "! " line, which no expected list contains, so
        // it fails the comparison. Code, table and HTML lines are written raw instead.
        const Rendered rendered = render_inline(line);
        _out << quotes(depth) + kind + rendered.text.trimmed();
        for (const QString& active : rendered.active)
            _out << quotes(depth) + QStringLiteral("! ") + active;
    }
    void close()
    {
        // Only a paragraph still has output waiting. The quote depth is left alone, as the caller
        // decides which quotes stay open.
        if (_leaf == Leaf::paragraph) {
            for (qsizetype i = 0; i < _lines.size(); ++i)
                put(_leaf_depth, i == 0 ? QStringLiteral("p ") : QStringLiteral("  "), _lines[i]);
        }
        _lines.clear();
        _leaf = Leaf::none;
    }
    void open(Leaf leaf, int depth)
    {
        // The old leaf must be closed before the depth changes, because its waiting lines are
        // written with the old _leaf_depth.
        close();
        _depth = depth;
        _leaf = leaf;
        _leaf_depth = depth;
    }

    void take(const QString& line)
    {
        int matched = 0;
        qsizetype pos = 0;
        // Steps over one quote mark for each quote already open, with up to three spaces before it
        // and one blank after it. The loop stops at the first one that is missing, so matched can
        // end up below _depth. The rest of the line then either continues a paragraph lazily or
        // belongs outside the quote.
        while (matched < _depth) {
            qsizetype p = pos;
            while (p < line.size() && p - pos < 3 && line[p] == u' ')
                ++p;
            if (p >= line.size() || line[p] != u'>')
                break;
            pos = p + 1;
            if (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t'))
                ++pos;
            ++matched;
        }
        QString rest = line.mid(pos);
        // Inside a fence nothing else is recognised, so this comes before all block rules. It
        // holds only when all the quotes are still marked, since a fence can't be continued
        // lazily. The closing line itself is not written out.
        if (_leaf == Leaf::fence && matched == _depth) {
            static const QRegularExpression closing(QStringLiteral("^ {0,3}(`{3,}|~{3,})[ \\t]*$"));
            const auto m = closing.match(rest);
            if (m.hasMatch() && m.captured(1).at(0) == _fence && m.capturedLength(1) >= _fence_length)
                _leaf = Leaf::none;
            else
                _out << quotes(_leaf_depth) + QStringLiteral("code ") + rest;
            return;
        }
        qsizetype lead = 0;
        // A blank line doesn't end indented code, and any line still indented by four columns
        // belongs to it. Other lines fall through to the rules below and close it there.
        if (_leaf == Leaf::indented && matched == _depth && (blank(rest) || indent(rest, &lead) >= 4)) {
            _out << quotes(_leaf_depth) + QStringLiteral("code ") + rest;
            return;
        }
        // An HTML block lasts until a blank line, so whatever follows it directly is reported as
        // "html " too. One unescaped tag at the start of a line thus spoils several lines of the
        // comparison.
        if (_leaf == Leaf::html && matched == _depth && !blank(rest)) {
            _out << quotes(_leaf_depth) + QStringLiteral("html ") + rest;
            return;
        }
        // True when the line lacks a quote mark that the open quotes ask for. Such a line may
        // still continue a paragraph, but it can't underline a heading or continue a table.
        bool lazy = matched < _depth;
        // Goes round again only after a new quote mark has been taken off, and every other way
        // through the body returns. For ">> deeper" outside any quote it passes twice over a ">",
        // raising the depth to 2, and reads "deeper" on the third pass.
        for (;;) {
            // Besides ending the open leaf, a blank line closes the quotes it doesn't mark. Text
            // after it can therefore not continue a quote lazily.
            if (blank(rest)) {
                close();
                _depth = matched;
                return;
            }
            const bool paragraph = _leaf == Leaf::paragraph;
            // Indented code can't interrupt a paragraph, so there the line is more text and loses
            // its indentation. After a blank line the same text opens a code block, where escapes
            // would show as typed.
            if (indent(rest, &lead) >= 4) {
                if (paragraph) {
                    _lines << rest.mid(lead);
                } else {
                    open(Leaf::indented, matched);
                    _out << quotes(_depth) + QStringLiteral("code ") + rest;
                }
                return;
            }
            const QString r = rest.mid(lead);
            if (r.startsWith(u'>')) {
                close();
                _depth = ++matched;
                rest = r.mid(1);
                if (rest.startsWith(u' ') || rest.startsWith(u'\t'))
                    rest.remove(0, 1);
                lazy = false;
                continue;
            }
            static const QRegularExpression atx(QStringLiteral("^(#{1,6})(?:[ \\t]+|$)(.*)$"));
            // A run of "#" after a blank at the end of a heading's line closes the heading and is
            // not shown. "### Notes on C #" reads as "Notes on C", so a report has to escape the
            // last mark to keep it.
            static const QRegularExpression closing_run(QStringLiteral("(?:^|[ \\t]+)#+[ \\t]*$"));
            static const QRegularExpression fence(QStringLiteral("^(`{3,}|~{3,})(.*)$"));
            static const QRegularExpression html(QStringLiteral("^<[A-Za-z/!?]"));
            static const QRegularExpression setext(QStringLiteral("^(=+|-+)[ \\t]*$"));
            // Three or more of one mark, with blanks allowed between them. This is tested before
            // the list items, because "- - -" and "* * *" fit both patterns and must read as
            // rules.
            static const QRegularExpression thematic(
                QStringLiteral("^(?:(?:-[ \\t]*){3,}|(?:\\*[ \\t]*){3,}|(?:_[ \\t]*){3,})$"));
            // The first group holds the number of an ordered item and is empty for a bullet. The
            // second holds the content and is empty when the mark stands alone.
            static const QRegularExpression item(
                QStringLiteral("^(?:[-+*]|([0-9]{1,9})[.)])(?:[ \\t]+(.*)|$)"));
            if (const auto m = atx.match(r); m.hasMatch()) {
                open(Leaf::none, matched);
                put(_depth, QStringLiteral("h%1 ").arg(m.capturedLength(1)), QString(m.captured(2)).remove(closing_run));
                return;
            }
            // A line that opens with backquotes and has another one later, such as "```a```", is a
            // code span and not a fence. Tildes have no such limit.
            if (const auto m = fence.match(r); m.hasMatch() && !(r.startsWith(u'`') && m.captured(2).contains(u'`'))) {
                open(Leaf::fence, matched);
                _fence = r.at(0);
                _fence_length = m.capturedLength(1);
                _out << quotes(_depth) + QStringLiteral("code ") + r;
                return;
            }
            // Stricter than CommonMark, where some tags can't interrupt a paragraph: any line that
            // starts with "<" and a letter, "/", "!" or "?" counts as HTML, even in the middle of
            // a paragraph.
            if (html.match(r).hasMatch()) {
                open(Leaf::html, matched);
                _out << quotes(_depth) + QStringLiteral("html ") + r;
                return;
            }
            // Has to come before the rule: "---" under a paragraph makes it a heading of level 2,
            // and only without a paragraph is it a rule. All the lines held so far become the
            // heading, joined by spaces, and are cleared so that they are not written again as a
            // paragraph.
            if (const auto m = setext.match(r); paragraph && !lazy && m.hasMatch()) {
                QStringList content;
                for (const QString& l : std::as_const(_lines))
                    content << render_inline(l).text.trimmed();
                _out << quotes(_leaf_depth) + QStringLiteral("h%1 ").arg(r.startsWith(u'=') ? 1 : 2)
                            + content.join(QLatin1Char(' '));
                _lines.clear();
                _leaf = Leaf::none;
                return;
            }
            // The paragraph's last line becomes the head if it has as many cells as this row. It
            // is taken from _lines before open is called, so that open writes only the lines above
            // it as a paragraph.
            if (paragraph && !lazy && delimiter_row(r) && cells(r).size() == cells(_lines.last()).size()) {
                const QString head = _lines.takeLast();
                const int depth = _leaf_depth;
                open(Leaf::table, depth);
                _out << quotes(depth) + QStringLiteral("table ") + head << quotes(depth) + QStringLiteral("table ") + r;
                return;
            }
            if (thematic.match(r).hasMatch()) {
                open(Leaf::none, matched);
                _out << quotes(_depth) + QStringLiteral("hr");
                return;
            }
            if (const auto m = item.match(r); m.hasMatch()) {
                // Into a paragraph only an item with content, and an ordered one from 1.
                const bool interrupts = !m.captured(2).trimmed().isEmpty()
                                        && (m.captured(1).isEmpty() || m.captured(1) == QLatin1String("1"));
                if (!paragraph || interrupts) {
                    // "- item" gives two lines, "list - item" at once and "p item" when its
                    // content is closed as a paragraph. The content is held in _lines, so later
                    // lines can continue it.
                    open(Leaf::none, matched);
                    _out << quotes(_depth) + QStringLiteral("list ") + r;
                    if (!m.captured(2).trimmed().isEmpty()) {
                        _leaf = Leaf::paragraph;
                        _lines = {m.captured(2)};
                    }
                    return;
                }
            }
            if (_leaf == Leaf::table && !lazy) {
                _out << quotes(_leaf_depth) + QStringLiteral("table ") + r;
                return;
            }
            if (paragraph) {
                // A lazy line also ends up here. Neither _depth nor _leaf_depth changes, so it is
                // written with the quote prefix of the paragraph it continues.
                _lines << r;
                return;
            }
            // Reached only when nothing on the line opened another block and no paragraph is open.
            // Quotes that the line doesn't mark end here, as the depth becomes matched.
            open(Leaf::paragraph, matched);
            _lines = {r};
            return;
        }
    }
};

QStringList read_blocks(const QString& report)
{
    return BlockReader().read(report);
}

QStringList leftover_temporaries(const QString& folder)
{
    // The names looked for start with a dot, and QDir leaves such files out unless Hidden is asked
    // for. Without that flag the list would be empty whatever was left behind.
    return QDir(folder).entryList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden);
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot whose name ends in
// "_data" supplies the rows of the one it is named after. A failed check returns from its slot at
// once, so the lines below it don't run.
class TestExportManager : public QObject {
    Q_OBJECT

private:
    TemporaryStorageRoot _root;
    // Kept for the whole run. Names given to links must be used by one test only, since creating a
    // link fails when the name exists, while report files may be written over.
    QTemporaryDir _out;

    QString target(const QString& name) const { return _out.filePath(name); }

private Q_SLOTS:
    void cleanupTestCase() { remove_database(); }

    void golden_reports_for_every_style_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("format");
        for (const QString& style : STYLES) {
            QTest::addRow("%s md", qPrintable(style)) << style << QStringLiteral("md");
            QTest::addRow("%s txt", qPrintable(style)) << style << QStringLiteral("txt");
        }
    }

    void golden_reports_for_every_style()
    {
        QFETCH(QString, style);
        QFETCH(QString, format);
        const Fixture fixture = build_project(style);
        const QString path = target(QStringLiteral("report.") + format);
        QVERIFY(ExportManager::export_project(fixture.project, format, ExportOptions{}, path));
        const QString report = read_text(path);
        QVERIFY(report.endsWith(QStringLiteral(".\n")) || report.endsWith(QStringLiteral("paragraph.\n")));
        // The project note in the fixture ends in blanks and a line break, yet the report must end
        // in a single one.
        QVERIFY(!report.endsWith(QStringLiteral("\n\n")));

        const QString golden = QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/report_%1.%2").arg(style.toLower(), format);
        // With the variable set, the golden file is replaced before the comparison, which then
        // compares the report with itself. Such a run updates the files and proves nothing about
        // their content. The time is masked in what is stored, so the files don't change from one
        // update to the next.
        if (qEnvironmentVariableIsSet("VELMORAN_WRITE_GOLDEN"))
            fs::write_file_atomic(golden, without_time(report).toUtf8());
        QCOMPARE(without_time(report), read_text(golden));
        QVERIFY(leftover_temporaries(_out.path()).isEmpty());
    }

    void options_choose_the_sections_data()
    {
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<QStringList>("headings");
        const QStringList all{QStringLiteral("References"), QStringLiteral("Citations"), QStringLiteral("Highlights"),
                              QStringLiteral("PDF Notes"), QStringLiteral("Project Notes")};
        // A key that is absent leaves its section on, so an empty mapping gives the whole report.
        QTest::addRow("empty mapping") << QVariantMap{} << all;
        QTest::addRow("all false") << ExportOptions{false, false, false, false, false}.to_map() << QStringList{};
        // "citations" stands in for "citation_history" when the newer key is absent. The next row
        // gives both with opposite values to show which one decides.
        QTest::addRow("older citations key")
            << QVariantMap{{QStringLiteral("citations"), false}}
            << QStringList{QStringLiteral("References"), QStringLiteral("Highlights"), QStringLiteral("PDF Notes"),
                           QStringLiteral("Project Notes")};
        QTest::addRow("newer key wins")
            << QVariantMap{{QStringLiteral("citations"), false}, {QStringLiteral("citation_history"), true}} << all;
        // The older "notes" key turns off the notes on PDFs and leaves the project notes in place,
        // although both are called notes.
        QTest::addRow("older notes key")
            << QVariantMap{{QStringLiteral("notes"), false}, {QStringLiteral("bibliography"), false}}
            << QStringList{QStringLiteral("Citations"), QStringLiteral("Highlights"), QStringLiteral("Project Notes")};
    }

    void options_choose_the_sections()
    {
        QFETCH(QVariantMap, options);
        QFETCH(QStringList, headings);
        const Fixture fixture = build_project(QStringLiteral("APA7"));
        const QString path = target(QStringLiteral("options.md"));
        QVERIFY(ExportManager::export_project(fixture.project, QStringLiteral("md"), options, path));
        const QString report = read_text(path);
        QStringList found;
        for (const QString& line : report.split(QLatin1Char('\n'))) {
            // Lines with "### " don't match, as their third character is another "#" and not a
            // space. The sections are compared as a list, so their order counts too.
            if (line.startsWith(QStringLiteral("## ")))
                found << line.mid(3);
        }
        QCOMPARE(found, headings);
        if (headings.isEmpty())
            QCOMPARE(report.count(QLatin1Char('\n')), 5); // the header alone and one line break
    }

    // Titles, names, DOIs, passages and notes from outside reach a Markdown reader as the text they
    // are: no tag, link or code of theirs is rendered, while the entries keep their italics; the
    // plain-text report keeps them as written.
    void markdown_keeps_outside_text_as_text_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("italic");
        // APA sets the journal's name in italics, IEEE the book's title too (in title case).
        QTest::newRow("APA 7") << QStringLiteral("APA7") << QStringLiteral("Journal of <i>Tests</i>");
        QTest::newRow("IEEE") << QStringLiteral("IEEE") << QStringLiteral("alert(1)</script> Rivers & Lakes");
    }

    void markdown_keeps_outside_text_as_text()
    {
        QFETCH(QString, style);
        QFETCH(QString, italic);
        reset_citation_database();
        // Each alert call in these texts has its own number, from 1 to 9, spread over title,
        // author, publisher, passage, highlight, note and DOI. The number in a failure message
        // tells which field got through.
        const QString script_title = QStringLiteral("<script>alert(1)</script> Rivers & Lakes");
        const QString link_title = QStringLiteral("[click](javascript:alert(4)) *starred* `tick` <!-- c -->");
        const QString journal = QStringLiteral("Journal of <i>Tests</i>");
        // The passage already contains an entity. It must read back as the five characters "&amp;"
        // and not as "&", which only works if its ampersand is escaped in the report. The
        // backslash in the note below is there for the same reason.
        const QString quote = QStringLiteral("<img src=x onerror=alert(5)> said [x](javascript:alert(6)) &amp; _more_");
        const QString highlight = QStringLiteral("<iframe src=\"javascript:alert(7)\"></iframe>");
        const QString note = QStringLiteral("<svg onload=alert(8)> ![pic](x.png) \\<b>");
        const qint64 project = add_project(QStringLiteral("<b>Field</b>"), style);
        SourceFields book{script_title,
                          QStringLiteral("[{\"last\": \"<img src=x onerror=alert(2)>\", \"first\": \"Ann\"}]"), 2020};
        book.publisher = QStringLiteral("<a href=\"javascript:alert(3)\">Press</a>");
        book.doi = QStringLiteral("10.1000/x<script>alert(9)</script>");
        SourceFields article{link_title, smith(), 2021, QStringLiteral("journal")};
        article.journal = journal;
        const qint64 book_link = link_source(project, add_source(book), QStringLiteral("[\"<b>tag</b>\"]"));
        const qint64 article_link = link_source(project, add_source(article));
        cite(book_link, {.text = quote, .page_number = 3, .page_locator = QStringLiteral("<u>iv</u>"),
                         .apa7_inline = QStringLiteral("(<script>x</script>, 2020)"),
                         .ieee_inline = QStringLiteral("[1, <script>y</script>]")});
        // This citation has an APA form but no IEEE one, so the IEEE row also covers a passage
        // without an in-text form.
        cite(article_link, {.text = QStringLiteral("A calm passage."), .apa7_inline = QStringLiteral("(Smith, 2021)")});
        insert_row(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, "
                                  "rect_y1, highlighted_text) VALUES (?, 0, 0, 0, 1, 1, ?)"),
                   {book_link, highlight});
        insert_row(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, 1, ?)"),
                   {article_link, note});
        insert_row(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, ?)"),
                   {project, QStringLiteral("<script>plan()</script>")});

        const QString md = target(QStringLiteral("hostile.md"));
        QVERIFY(ExportManager::export_project(project, QStringLiteral("md"), ExportOptions{}, md));
        const QString report = read_text(md);
        QStringList active, texts, emphasised;
        for (const Rendered& line : render_report(report)) {
            active << line.active;
            texts << line.text;
            emphasised << line.emphasised;
        }
        // Nothing in the report itself needs a link, a tag or a code span, so the list must be
        // empty for the whole file and not just for the outside texts.
        QVERIFY2(active.isEmpty(), qPrintable(active.join(QLatin1Char('\n')) + QStringLiteral("\n\nin:\n") + report));
        // Read back as written, word for word.
        for (const QString& expected : {script_title, link_title, quote, highlight, note,
                                        QStringLiteral("<script>plan()</script>")}) {
            // Contains is enough because a line may carry a label as well. The text has lost its
            // paired emphasis marks by now, so finding "*starred*" whole shows a line where its
            // asterisks did not act.
            QVERIFY2(std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(expected); }),
                     qPrintable(expected + QStringLiteral(" not read back in:\n") + texts.join(QLatin1Char('\n'))));
        }
        QCOMPARE(texts.value(0), QStringLiteral("<b>Field</b> - Research Notes"));
        QVERIFY2(texts.contains(QStringLiteral("Tags: <b>tag</b>")), qPrintable(report));
        // The entries' own italics stay italics.
        QVERIFY2(std::any_of(emphasised.begin(), emphasised.end(), [&](const QString& e) { return e.contains(italic); }),
                 qPrintable(emphasised.join(QLatin1Char('|')) + QStringLiteral("\n\nin:\n") + report));
        // A passage's own marks are text. (Inside an entry a record's asterisk cannot be told from
        // the engine's marks: the article's "*starred*" may show in italics there, as on screen.)
        QVERIFY(!emphasised.contains(QStringLiteral("more")));

        const QString txt = target(QStringLiteral("hostile.txt"));
        QVERIFY(ExportManager::export_project(project, QStringLiteral("txt"), ExportOptions{}, txt));
        const QString plain = read_text(txt);
        for (const QString& expected : {script_title, link_title, quote, highlight, note})
            QVERIFY2(plain.contains(expected), qPrintable(expected));
        QVERIFY(plain.startsWith(QStringLiteral("<b>Field</b> - Research Notes\n")));
    }

    // A passage, a highlight, a sticky note and the project note each made of lines that a
    // Markdown reader would take for blocks: every line reads back as a line of text in its own
    // place (the passage inside its quote), every later section keeps its heading, and the header
    // reads as a title, two lines of text and a rule. The plain-text report holds them as written.
    void markdown_lines_read_back_as_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("tilde fence") << QStringLiteral("Before the fence\n~~~\nafter it, <b>bold</b> & more");
        QTest::newRow("backquote fence") << QStringLiteral("```\ninside");
        QTest::newRow("headings") << QStringLiteral("# heading\n###### sixth");
        QTest::newRow("bullets") << QStringLiteral("- item\n+ plus\n* star\n-");
        QTest::newRow("quotes") << QStringLiteral("> quote\n>> deeper");
        QTest::newRow("rules") << QStringLiteral("Above\n\n---\n\n- - -\n\n***\n\n___");
        QTest::newRow("table") << QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |");
        QTest::newRow("table without outer pipes") << QStringLiteral("a | b\n--- | :---:");
        QTest::newRow("ordered lists") << QStringLiteral("1. x\n2) y\n\n3. z");
        QTest::newRow("a list into a line") << QStringLiteral("Steps:\n1. first");
        QTest::newRow("setext underlines") << QStringLiteral("Title\n===\nSub\n---\nLast\n--");
        QTest::newRow("indented after a blank line") << QStringLiteral("Para\n\n    <b>code</b> & more\n\n\tafter a tab");
        QTest::newRow("lone carriage returns") << QStringLiteral("line\r# heading\r\n- item");
        // Full of marks in places where they mean nothing. Further down this row also checks that
        // such text is not escaped without need.
        QTest::newRow("plain text") << QStringLiteral("C# costs 1.5 units - a | b, see #3; 2 + 2 = 4.\nA 3) note, --x and ~~y.");
    }

    void markdown_lines_read_back_as_text()
    {
        QFETCH(QString, text);
        reset_citation_database();
        const qint64 project = add_project(QStringLiteral("Field Study"), QStringLiteral("APA7"));
        // A run of "#" at the end of a heading's line would close the heading.
        const qint64 link = link_source(project, add_source({QStringLiteral("Notes on C #"), smith(), 2020}));
        cite(link, {.text = text}); // no in-text form and no page: the quote stands alone
        insert_row(QStringLiteral("INSERT INTO highlights (project_source_id, page_number, rect_x0, rect_y0, rect_x1, "
                                  "rect_y1, highlighted_text) VALUES (?, 0, 0, 0, 1, 1, ?)"),
                   {link, text});
        insert_row(QStringLiteral("INSERT INTO notes (project_source_id, page_number, note_text) VALUES (?, 1, ?)"),
                   {link, text});
        insert_row(QStringLiteral("INSERT INTO project_notes (project_id, content) VALUES (?, ?)"), {project, text});
        ExportOptions options;
        // The reference entry is left out because its wording comes from the citation style and
        // not from this text. The test after this one covers it.
        options.bibliography = false;

        const QString md = target(QStringLiteral("blocks.md"));
        QVERIFY(ExportManager::export_project(project, QStringLiteral("md"), options, md));
        const QString report = read_text(md);
        // The highlight is stored on page 0 and the note on page 1, which the headings show as 1
        // and 2. The passage is the one text with the quote prefix. All four copies of the text
        // must split into the same paragraphs as the original.
        const QStringList expected = QStringList{QStringLiteral("h1 Field Study - Research Notes"),
                                                 QStringLiteral("p Exported: (time)"),
                                                 QStringLiteral("  Citation Format: APA 7"), QStringLiteral("hr"),
                                                 QStringLiteral("h2 Citations"), QStringLiteral("h3 Notes on C #")}
                                     + as_paragraphs(text, QStringLiteral("> "))
                                     + QStringList{QStringLiteral("h2 Highlights"), QStringLiteral("h3 Notes on C # - Page 1")}
                                     + as_paragraphs(text)
                                     + QStringList{QStringLiteral("h2 PDF Notes"), QStringLiteral("h3 Notes on C # - Page 2")}
                                     + as_paragraphs(text) + QStringList{QStringLiteral("h2 Project Notes")}
                                     + as_paragraphs(text);
        // The masked time has to change its brackets, because render_inline would take "<time>"
        // for a tag and add an active line.
        const QStringList read =
            read_blocks(without_time(report).replace(QStringLiteral("<time>"), QStringLiteral("(time)")));
        QVERIFY2(read == expected, qPrintable(QStringLiteral("read:\n%1\n\nexpected:\n%2\n\nin:\n%3")
                                                  .arg(read.join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')), report)));
        // Three and not four: the text has two lines, and within the quote the second one starts
        // with "> ", so the passage doesn't match as one string. The highlight, the note and the
        // project note do.
        if (QTest::currentDataTag() == QLatin1String("plain text")) // nothing in it would act
            QCOMPARE(report.count(text), 3);

        const QString txt = target(QStringLiteral("blocks.txt"));
        QVERIFY(ExportManager::export_project(project, QStringLiteral("txt"), options, txt));
        // Plain text has no quote marks, so the passage counts too and the text is found four
        // times, with its own line breaks.
        QCOMPARE(read_text(txt).count(text), 4);
    }

    // An engine's entry opens no block either and keeps its italics: a work without authors opens
    // its entry with its title. A title ending in "#" keeps it in its heading, and a tag's own line
    // stays a line of the tags.
    void markdown_entries_and_labels_open_no_block()
    {
        reset_citation_database();
        const qint64 project = add_project(QStringLiteral("Field Study"), QStringLiteral("APA7"));
        // The title begins like an item of an ordered list and ends like a closed heading. Without
        // authors it also comes first in its reference entry, so both places are tested at once.
        SourceFields article{QStringLiteral("1. Introduction to rivers #"), QStringLiteral("[]"), 2020,
                             QStringLiteral("journal")};
        article.journal = QStringLiteral("Journal of Tests");
        // The doubled backslash leaves "\n" for the JSON, so the second tag holds a real line
        // break, followed by what would be a heading at the start of a line.
        const qint64 link = link_source(project, add_source(article), QStringLiteral("[\"one\", \"two\\n# three\"]"));
        cite(link, {.text = QStringLiteral("A passage.")});
        ExportOptions options;
        options.highlights = options.pdf_notes = options.project_notes = false;

        const QString md = target(QStringLiteral("entries.md"));
        QVERIFY(ExportManager::export_project(project, QStringLiteral("md"), options, md));
        const QString report = read_text(md);
        const QStringList read = read_blocks(report);
        const QString shown = read.join(QLatin1Char('\n')) + QStringLiteral("\n\nin:\n") + report;
        QCOMPARE(read.mid(read.indexOf(QStringLiteral("h2 References")), 2),
                 QStringList({QStringLiteral("h2 References"),
                              QStringLiteral("p 1. Introduction to rivers #. (2020). Journal of Tests.")}));
        QVERIFY2(read.contains(QStringLiteral("h3 1. Introduction to rivers #")), qPrintable(shown));
        // The tags are the last thing in this report, and the two blanks mean that the tag's
        // second line continues their paragraph and opens no heading.
        QVERIFY2(read.last().endsWith(QStringLiteral("  # three")), qPrintable(shown));
        // The header takes four entries: the title, two lines of text and the rule. After it only
        // paragraphs, their further lines and headings of level 2 and 3 may follow. A list, table,
        // code block, rule or "! " line fails the pattern.
        for (const QString& line : read.mid(4)) { // after the header
            static const QRegularExpression text_or_heading(QStringLiteral("^(?:> )*(?:p |  |h2 |h3 )"));
            QVERIFY2(text_or_heading.match(line).hasMatch(), qPrintable(line + QStringLiteral(" in:\n") + shown));
        }
        const QStringList journal_lines = report.split(QLatin1Char('\n')).filter(QStringLiteral("Journal of Tests"));
        QCOMPARE(journal_lines.size(), 1);
        // The whole list is compared, so the journal must be the only stretch in italics on the
        // entry's line.
        QCOMPARE(render_inline(journal_lines.first()).emphasised, QStringList{QStringLiteral("Journal of Tests")});
    }

    void format_names_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("markdown");
        // No format at all means Markdown. The rows below show that case and surrounding blanks
        // don't matter.
        QTest::addRow("empty") << QString() << true;
        QTest::addRow("md") << QStringLiteral("md") << true;
        QTest::addRow("Markdown, padded") << QStringLiteral(" Markdown ") << true;
        QTest::addRow("txt") << QStringLiteral("txt") << false;
        QTest::addRow("TXT") << QStringLiteral("TXT") << false;
        QTest::addRow("text") << QStringLiteral("text") << false;
    }

    void format_names()
    {
        QFETCH(QString, format);
        QFETCH(bool, markdown);
        const Fixture fixture = build_project(QStringLiteral("MLA9"));
        const QString path = target(QStringLiteral("format.out"));
        QVERIFY(ExportManager::export_project(fixture.project, format, ExportOptions{}, path));
        // The plain-text title has no "# " in front, so this one comparison tells the two formats
        // apart in both directions.
        QCOMPARE(read_text(path).startsWith(QStringLiteral("# Field Study - Research Notes\n")), markdown);
    }

    void untitled_project_and_missing_project()
    {
        reset_citation_database();
        const qint64 project = add_project(QString(), QStringLiteral("IEEE"));
        const QString path = target(QStringLiteral("untitled.txt"));
        QVERIFY(ExportManager::export_project(project, QStringLiteral("txt"), ExportOptions{}, path));
        const QStringList lines = read_text(path).split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("Untitled Project - Research Notes"));
        QCOMPARE(lines.value(2), QStringLiteral("Citation Format: IEEE"));
        QCOMPARE(lines.value(3), QString(40, QLatin1Char('-')));

        const QString missing = target(QStringLiteral("missing.md"));
        // The database was just reset and holds one project, which doesn't have this id. The
        // export reports failure by its return value and must not leave an empty file behind.
        QVERIFY(!ExportManager::export_project(4711, QStringLiteral("md"), ExportOptions{}, missing));
        QVERIFY(!QFile::exists(missing));
    }

    // The report must never replace a PDF of the library, however the path reaches it.
    void library_files_are_refused()
    {
        const Fixture fixture = build_project(QStringLiteral("APA7"));
        // The fixture only recorded the path. The file has to exist before it can get a hard link
        // and before its bytes can be compared.
        QVERIFY(QDir().mkpath(QFileInfo(fixture.library_pdf).path()));
        const QByteArray pdf("%PDF-1.7 original bytes");
        fs::write_file_atomic(fixture.library_pdf, pdf);

        const QString hard_link = target(QStringLiteral("linked.pdf"));
        // A hard link is a second name for the same file, so its path gives no hint of the
        // library. It needs both folders on one file system, otherwise the call fails and the test
        // stops here.
        QCOMPARE(::link(QFile::encodeName(fixture.library_pdf).constData(), QFile::encodeName(hard_link).constData()), 0);
        const QString symlink = target(QStringLiteral("library_folder"));
        QVERIFY(QFile::link(QFileInfo(fixture.library_pdf).path(), symlink));
        const QString library = QFileInfo(fixture.library_pdf).path();

        // The last path goes through a folder that doesn't exist. The system can't resolve it, but
        // as text "missing/.." cancels out and leaves the PDF's own path.
        for (const QString& path : {fixture.library_pdf, hard_link, symlink + QStringLiteral("/art.pdf"),
                                    library + QStringLiteral("/missing/../art.pdf")}) {
            QVERIFY2(ExportManager::_is_source_file_target(path), qPrintable(path));
            QVERIFY2(!ExportManager::export_project(fixture.project, QStringLiteral("md"), ExportOptions{}, path),
                     qPrintable(path));
            QCOMPARE(fs::read_file(fixture.library_pdf), pdf);
            // Checked apart from the library's copy, since a rename over the link would leave the
            // PDF intact and still replace what this name holds.
            QCOMPARE(fs::read_file(hard_link), pdf);
            QVERIFY(leftover_temporaries(library).isEmpty());
            QVERIFY(leftover_temporaries(_out.path()).isEmpty());
        }
        // The same file name in another folder is allowed: the name alone must not decide.
        QVERIFY(!ExportManager::_is_source_file_target(target(QStringLiteral("art.pdf"))));
        QVERIFY(!ExportManager::_is_source_file_target(target(QStringLiteral("report.md"))));
    }

    // The database, the settings and the logs are never an export's target, however the path
    // reaches them; the exports folder inside the data folder stays usable.
    void storage_files_are_refused()
    {
        const Fixture fixture = build_project(QStringLiteral("APA7"));
        const RuntimePaths& paths = get_paths();
        const QString log = QDir(paths.logs_dir).filePath(QStringLiteral("velmoran.log"));
        QVERIFY(QDir().mkpath(paths.config_dir) && QDir().mkpath(paths.logs_dir) && QDir().mkpath(paths.exports_dir));
        fs::write_file_atomic(paths.settings_path, "{\"language\": \"en\"}\n");
        fs::write_file_atomic(log, "a log line\n");
        const QStringList own = {paths.db_path, paths.settings_path, log};
        // The bytes are taken after the setup and compared once all the refused paths have been
        // tried, so a change through any of them shows.
        QList<QByteArray> before;
        for (const QString& path : own)
            before << fs::read_file(path);

        const QString data_link = target(QStringLiteral("data_link"));
        QVERIFY(QFile::link(paths.data_dir, data_link));
        const QString settings_link = target(QStringLiteral("settings.md"));
        QVERIFY(QFile::link(paths.settings_path, settings_link));
        const QString hard_link = target(QStringLiteral("log.md"));
        QCOMPARE(::link(QFile::encodeName(log).constData(), QFile::encodeName(hard_link).constData()), 0);
        // Covers existing files, new names in the data and settings folders, a linked folder, a
        // linked file and a hard link. In the last path the three ".." cancel "missing", the
        // exports folder and the data folder in turn, which leads to the settings beside the data
        // folder.
        const QStringList refused = {
            paths.db_path,
            paths.settings_path,
            log,
            QDir(paths.data_dir).filePath(QStringLiteral("new-notes.md")),
            QDir(paths.config_dir).filePath(QStringLiteral("new.md")),
            data_link + QStringLiteral("/velmoran.db"),
            settings_link,
            hard_link,
            paths.exports_dir + QStringLiteral("/../velmoran.db"),
            paths.exports_dir + QStringLiteral("/missing/../../../config/settings.json"),
        };
        for (const QString& path : refused) {
            QVERIFY2(ExportManager::_is_storage_file_target(path), qPrintable(path));
            // The project report, the notes and the bibliography all write through one helper.
            QVERIFY2(!ExportManager::export_project(fixture.project, QStringLiteral("md"), ExportOptions{}, path),
                     qPrintable(path));
            // The lower-level calls report a refusal by an exception, while export_project above
            // turns it into false. Both ways are checked for each path.
            QVERIFY_THROWS_EXCEPTION(Error, ExportManager::_atomic_write_text(path, QStringLiteral("# Notes\n")));
            QVERIFY_THROWS_EXCEPTION(SemanticExportError, SemanticExportManager::_assert_safe_output_target(path));
        }
        for (qsizetype i = 0; i < own.size(); ++i)
            QCOMPARE(fs::read_file(own[i]), before[i]);
        QVERIFY(!QFileInfo::exists(QDir(paths.data_dir).filePath(QStringLiteral("new-notes.md"))));

        // The counterpart to the refusals: the exports folder lies inside the data folder and must
        // still take a report, as must a folder elsewhere.
        for (const QString& path : {QDir(paths.exports_dir).filePath(QStringLiteral("report.md")), target(QStringLiteral("report.md"))}) {
            QVERIFY2(!ExportManager::_is_storage_file_target(path), qPrintable(path));
            QVERIFY2(ExportManager::export_project(fixture.project, QStringLiteral("md"), ExportOptions{}, path),
                     qPrintable(path));
        }
    }

    // The exports folder is exempt as itself only: a link in its place, or any link on the way,
    // opens nothing of the data folder, whether ".." is read as written or as the system follows
    // it through the link.
    void links_open_no_storage_file()
    {
        const Fixture fixture = build_project(QStringLiteral("APA7"));
        const RuntimePaths& paths = get_paths();
        QVERIFY(QDir().mkpath(paths.config_dir) && QDir().mkpath(paths.library_dir));
        fs::write_file_atomic(paths.settings_path, "{\"language\": \"en\"}\n");
        fs::write_file_atomic(fixture.library_pdf, "%PDF-1.4 art\n");
        const QStringList own = {paths.db_path, paths.settings_path, fixture.library_pdf};
        QList<QByteArray> before;
        for (const QString& path : own)
            before << fs::read_file(path);

        // The storage root is shared with the other tests, so an exports folder that is already
        // there is moved aside and put back at the end. The old copy is removed first, because a
        // rename fails when the new name exists.
        const QString real_exports = paths.exports_dir + QStringLiteral("-real");
        QDir(real_exports).removeRecursively();
        // Asked before exists(), which follows a link and would answer for its target. Removing
        // the link leaves the folder it points to untouched.
        if (QFileInfo(paths.exports_dir).isSymLink())
            QVERIFY(QFile::remove(paths.exports_dir));
        else if (QFileInfo::exists(paths.exports_dir))
            QVERIFY(QDir().rename(paths.exports_dir, real_exports));
        // From here on the exports path leads straight to the data folder, so the exemption for
        // exports would open the database if it went by name alone.
        QVERIFY(QFile::link(paths.data_dir, paths.exports_dir));
        const QString into_library = target(QStringLiteral("into_library"));
        QVERIFY(QFile::link(paths.library_dir, into_library));

        // Each ".." path has two readings. As text, the settings path ends in a "config" folder
        // within the data folder, while the system follows the link first and steps up from the
        // data folder to the real settings. The path through into_library is harmless as text, yet
        // reaches the database when the system follows it. Either reading must be enough to
        // refuse.
        const QStringList refused = {
            paths.exports_dir + QStringLiteral("/velmoran.db"),
            paths.exports_dir + QStringLiteral("/library/art.pdf"),
            paths.exports_dir + QStringLiteral("/new-notes.md"),
            paths.exports_dir + QStringLiteral("/../config/settings.json"),
            // The system steps back from the library, the writer's text from the chosen folder.
            into_library + QStringLiteral("/../velmoran.db"),
            into_library + QStringLiteral("/art.pdf"),
        };
        for (const QString& path : refused) {
            QVERIFY2(ExportManager::_is_storage_file_target(path), qPrintable(path));
            QVERIFY2(!ExportManager::export_project(fixture.project, QStringLiteral("md"), ExportOptions{}, path),
                     qPrintable(path));
            QVERIFY_THROWS_EXCEPTION(SemanticExportError, SemanticExportManager::_assert_safe_output_target(path));
        }
        for (qsizetype i = 0; i < own.size(); ++i)
            QCOMPARE(fs::read_file(own[i]), before[i]);
        QVERIFY(!QFileInfo::exists(QDir(paths.data_dir).filePath(QStringLiteral("new-notes.md"))));

        // Linked to a folder of the user's, the exports folder takes exports as before.
        QVERIFY(QFile::remove(paths.exports_dir));
        // The same kind of link, now to a folder outside the storage. It must be allowed, so a
        // link is judged by where it leads and not for being a link.
        QVERIFY(QFile::link(_out.path(), paths.exports_dir));
        const QString linked_report = paths.exports_dir + QStringLiteral("/linked-report.md");
        QVERIFY(!ExportManager::_is_storage_file_target(linked_report));
        QVERIFY(ExportManager::export_project(fixture.project, QStringLiteral("md"), ExportOptions{}, linked_report));
        QVERIFY(QFileInfo::exists(target(QStringLiteral("linked-report.md"))));

        // Removes the links themselves and puts the real folder back, so that tests which run
        // later find the storage as it was.
        QVERIFY(QFile::remove(paths.exports_dir));
        QVERIFY(QFile::remove(into_library));
        if (QFileInfo::exists(real_exports))
            QVERIFY(QDir().rename(real_exports, paths.exports_dir));
    }

    void failed_write_keeps_the_target_and_leaves_no_temporary()
    {
        const Fixture fixture = build_project(QStringLiteral("MLA9"));
        // A folder in the target's place: the rename over it fails.
        const QString folder = target(QStringLiteral("occupied.md"));
        // The folder has something in it, so a writer that cleared the way first would be noticed
        // by the missing "inner".
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/inner")));
        QVERIFY(!ExportManager::export_project(fixture.project, QStringLiteral("md"), ExportOptions{}, folder));
        QVERIFY(QFileInfo(folder + QStringLiteral("/inner")).isDir());
        QVERIFY(leftover_temporaries(_out.path()).isEmpty());

        // The folder of a new target is created.
        const QString nested = target(QStringLiteral("a/b/report.md"));
        // Neither "a" nor "b" exists yet. The text is not plain ASCII, so the byte comparison also
        // fixes the encoding as UTF-8, where each "é" takes two bytes.
        ExportManager::_atomic_write_text(nested, QStringLiteral("één\n"));
        QCOMPARE(fs::read_file(nested), QStringLiteral("één\n").toUtf8());
        QVERIFY(leftover_temporaries(QFileInfo(nested).path()).isEmpty());
        // Each temporary was noted for a start after a kill, and the note went with it.
        QVERIFY(QFileInfo(get_paths().export_journal_dir).isDir());
        // A folder that doesn't exist would give an empty list as well, hence the check just
        // before. The list must be empty after the failed export too, not only after the write
        // that succeeded.
        QCOMPARE(QDir(get_paths().export_journal_dir).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void export_options_round_trip()
    {
        // Neighbouring values differ, so a key that is read into the field next to its own changes
        // the result.
        const ExportOptions options{true, false, true, false, true};
        QCOMPARE(ExportOptions::from_map(options.to_map()), options);
        // A QVariantMap returns its keys in sorted order, so this list is alphabetical and doesn't
        // depend on the order in which to_map inserts them.
        QCOMPARE(options.to_map().keys(),
                 (QStringList{QStringLiteral("bibliography"), QStringLiteral("citation_history"),
                              QStringLiteral("highlights"), QStringLiteral("pdf_notes"), QStringLiteral("project_notes")}));
        // An empty mapping must equal the defaults, which is what lets settings without any of the
        // keys export every section.
        QCOMPARE(ExportOptions::from_map({}), ExportOptions{});
    }
};

// The guiless form creates a QCoreApplication, so the tests run without a display. The moc file is
// included because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestExportManager)
#include "test_export_manager.moc"
