/*
 * Exercises PdfWriter by building or editing documents, saving them to a temporary folder and
 * reading them back through PdfDocument, so that the checks cover what reached the disk. A shell
 * script fills the folder with fixture files before the first test. Each test then writes output
 * under names of its own and relies on the fixtures alone, not on what another test saved. Small
 * helpers turn a thrown error into a comparable string and a text page into a flat list of
 * characters.
 */
#include "pdf/pdf_document.h"
#include "pdf/pdf_writer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace velmoran::pdf;

namespace {

// Gives QCOMPARE a readable name to print on a mismatch. There is no default case, so a compiler
// that checks switches over enums can point out a kind that was added but not listed; such a kind
// would come back as an empty string.
QString kind_name(PdfErrorKind kind)
{
    switch (kind) {
    case PdfErrorKind::Unreadable: return QStringLiteral("Unreadable");
    case PdfErrorKind::NotPdf: return QStringLiteral("NotPdf");
    case PdfErrorKind::Damaged: return QStringLiteral("Damaged");
    case PdfErrorKind::PasswordRequired: return QStringLiteral("PasswordRequired");
    case PdfErrorKind::PageOutOfRange: return QStringLiteral("PageOutOfRange");
    case PdfErrorKind::Failed: return QStringLiteral("Failed");
    }
    return {};
}

// Only PdfError is caught. An exception of another type passes through, and a call that succeeds
// yields "no failure", which differs from every name in kind_name().
template <typename Call>
QString failure_of(Call call)
{
    try {
        call();
    } catch (const PdfError& error) {
        return kind_name(error.kind());
    }
    return QStringLiteral("no failure");
}

// Keeps the order of blocks, lines and spans, so a search through the result meets characters in
// the order the page lists them.
std::vector<TextChar> chars_of(const TextPage& page)
{
    std::vector<TextChar> chars;
    for (const TextBlock& block : page.blocks)
        for (const TextLine& line : block.lines)
            for (const TextSpan& span : line.spans)
                chars.insert(chars.end(), span.chars.begin(), span.chars.end());
    return chars;
}

} // namespace

class TestPdfWriter : public QObject {
    Q_OBJECT

private:
    // The folder and its contents are removed when the test object is destroyed.
    QTemporaryDir _dir;
    QString path(const char* name) const { return _dir.filePath(QString::fromLatin1(name)); }

private Q_SLOTS:
    // Qt Test runs this slot before the others, and a failed check here keeps them from running
    // without their fixtures.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QProcess script;
        script.start(QStringLiteral("sh"), {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_pdf_fixtures.sh"), _dir.path()});
        // False on a timeout as well as when the shell could not be started, so the exit code
        // below is read only once the script has really finished.
        QVERIFY(script.waitForFinished(60000));
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
    }

    void metadata_on_a_new_document()
    {
        PdfWriter writer;
        QVERIFY(writer.append_html_page(QStringLiteral("<p>x</p>"), QString(), A4_PAGE_SIZE, QRectF(42, 42, 500, 700)));
        PdfMetadata metadata;
        // Turkish letters, an en dash and Chinese characters do not fit together in one
        // single-byte character set, so the title survives only if it is stored as Unicode.
        metadata.title = QStringLiteral("Çalışma – 研究");
        metadata.author = QStringLiteral("A. Author");
        metadata.keywords = QStringLiteral("one, two");
        metadata.creation_date = QStringLiteral("D:20240102030405Z");
        metadata.trapped = QStringLiteral("False");
        writer.set_metadata(metadata);
        writer.save(path("metadata.pdf"));
        // The whole struct is compared, so fields that were not set must also come back with their
        // default values.
        QCOMPARE(PdfDocument::open(path("metadata.pdf")).metadata(), metadata);

        // Setting again replaces; empty fields go.
        PdfWriter edit = PdfWriter::edit(path("metadata.pdf"));
        PdfMetadata fewer;
        fewer.title = QStringLiteral("Only a title");
        edit.set_metadata(fewer);
        edit.save(path("metadata2.pdf"));
        QCOMPARE(PdfDocument::open(path("metadata2.pdf")).metadata(), fewer);
        QVERIFY(PdfDocument::open(path("text.pdf")).metadata().title.isEmpty());
    }

    void copying_pages()
    {
        // Page ranges count from 0 and include both ends: 1 to 2 gives two pages, images.pdf
        // without a range gives its single page, and 0 to 0 gives one more, four in all.
        PdfWriter writer;
        writer.append_pages(path("text.pdf"), 1, 2);
        writer.append_pages(path("images.pdf"));
        writer.append_pages(path("text.pdf"), 0, 0);
        QCOMPARE(writer.page_count(), 4);
        QCOMPARE(writer.source_page_count(path("text.pdf")), 3);
        // text.pdf has pages 0 to 2, so 3 is the first index out of range. These three failures
        // come before the save, and the page count of the copy shows that none of them left a page
        // behind.
        QCOMPARE(failure_of([&] { writer.append_pages(path("text.pdf"), 3, 3); }), QStringLiteral("PageOutOfRange"));
        QCOMPARE(failure_of([&] { writer.append_pages(path("absent.pdf")); }), QStringLiteral("Unreadable"));
        QCOMPARE(failure_of([&] { writer.append_pages(path("encrypted.pdf")); }), QStringLiteral("PasswordRequired"));
        writer.save(path("copied.pdf"));

        const PdfDocument copy = PdfDocument::open(path("copied.pdf"));
        QCOMPARE(copy.page_count(), 4);
        // Page 0 of the copy is page 1 of text.pdf, which must keep both its size and its
        // rotation.
        QCOMPARE(copy.page_size(0), QSizeF(842, 595));
        QCOMPARE(copy.page_rotation(0), 90);
        QCOMPARE(copy.page_size(1), QSizeF(612, 792));
        QVERIFY(copy.page(0).text().contains(QLatin1String("Rotated page text")));
        QCOMPARE(copy.page(2).images().size(), size_t(1));
        QVERIFY(copy.page(3).text().startsWith(QLatin1String("Structured Title")));
        QVERIFY(!copy.was_repaired());
    }

    void html_story_on_a4_pages()
    {
        QString html = QStringLiteral("<h1>Report &amp; results</h1>");
        for (int i = 1; i <= 120; ++i)
            html += QStringLiteral("<p>Paragraph %1 of the exported report, long enough to wrap.</p>").arg(i);
        PdfWriter writer;
        const int pages = writer.append_html_pages(html, QStringLiteral("body { font-family: sans-serif; }"), A4_PAGE_SIZE,
                                                   QMarginsF(42, 42, 42, 42));
        // The return value is the number of pages the story took, which must match the writer's
        // own count in a document that was empty before.
        QVERIFY(pages >= 3);
        QCOMPARE(writer.page_count(), pages);
        writer.save(path("story.pdf"));

        const PdfDocument document = PdfDocument::open(path("story.pdf"));
        QCOMPARE(document.page_count(), pages);
        QString all;
        // A4 less 42 points on each side leaves an area of 511 by 758 points. The check below
        // allows one point of rounding and looks at the origin of each character, not its full
        // box.
        const QRectF content(42, 42, 595 - 84, 842 - 84);
        for (int i = 0; i < pages; ++i) {
            const PdfPage page = document.page(i);
            QCOMPARE(page.rect().size(), A4_PAGE_SIZE);
            all += page.text();
            for (const TextChar& ch : chars_of(page.text_page()))
                QVERIFY2(content.adjusted(-1, -1, 1, 1).contains(ch.origin),
                         qPrintable(QStringLiteral("page %1: %2 outside the margins").arg(i).arg(ch.text())));
        }
        QVERIFY(all.startsWith(QLatin1String("Report & results")));
        // The word after the number matters: "Paragraph 1 of" cannot be satisfied by paragraph 12,
        // so each lost paragraph is noticed.
        for (int i = 1; i <= 120; ++i)
            QVERIFY(all.contains(QStringLiteral("Paragraph %1 of").arg(i)));
    }

    void html_in_a_box()
    {
        PdfWriter writer;
        QVERIFY(writer.append_html_page(QStringLiteral("<div style='padding:10px'><h1 style='color:#3730a3'>Cover</h1>"
                                                       "<p>Query: <b>deep learning</b></p></div>"),
                                        QString(), A4_PAGE_SIZE, QRectF(QPointF(42, 48), QPointF(553, 790))));
        QString long_html;
        for (int i = 0; i < 200; ++i)
            long_html += QStringLiteral("<p>line %1</p>").arg(i);
        // The box is only 100 points high, far too little for 200 paragraphs. The call reports
        // this by returning false, yet the page is still added, hence the count of two.
        QVERIFY(!writer.append_html_page(long_html, QString(), A4_PAGE_SIZE, QRectF(42, 42, 200, 100)));
        QCOMPARE(writer.page_count(), 2);
        writer.save(path("boxes.pdf"));
        const PdfDocument document = PdfDocument::open(path("boxes.pdf"));
        const TextPage cover = document.page(0).text_page();
        for (const TextChar& ch : chars_of(cover))
            QVERIFY(QRectF(QPointF(42, 48), QPointF(553, 790)).contains(ch.origin));
        QVERIFY(document.page(0).text().contains(QLatin1String("Query: deep learning")));
        // The box starts at 42 and is 100 high, so it ends at 142; text that did not fit must be
        // absent, not drawn below the edge.
        for (const TextChar& ch : chars_of(document.page(1).text_page()))
            QVERIFY(ch.origin.y() <= 142 + 1);
    }

    void footer_text()
    {
        PdfWriter writer = PdfWriter::edit(path("text.pdf"));
        for (int i = 0; i < writer.page_count(); ++i) {
            // Positions are measured from the top left corner with y growing downwards, so this
            // puts the footer 72 points from the right edge and 22 from the bottom.
            const QSizeF size = writer.page_size(i);
            writer.insert_text(i, QPointF(size.width() - 72, size.height() - 22),
                               QStringLiteral("%1 / %2").arg(i + 1).arg(writer.page_count()), 8,
                               QColor::fromRgbF(0.42f, 0.45f, 0.52f));
        }
        // Parentheses and the backslash have a meaning of their own inside PDF strings and must be
        // escaped. The Chinese character is expected to come back as a question mark further down.
        writer.insert_text(0, QPointF(72, 60), QStringLiteral("Ünïcode (paren) \\ € 中"), 10, Qt::black);
        QCOMPARE(failure_of([&] { writer.insert_text(3, QPointF(0, 0), QStringLiteral("x"), 8, Qt::black); }),
                 QStringLiteral("PageOutOfRange"));
        writer.save(path("footers.pdf"));

        const PdfDocument document = PdfDocument::open(path("footers.pdf"));
        for (int i = 0; i < document.page_count(); ++i) {
            const PdfPage page = document.page(i);
            const QString footer = QStringLiteral("%1 / 3").arg(i + 1);
            const std::vector<SearchHit> hits = page.search(footer);
            QVERIFY2(hits.size() == 1, qPrintable(footer));
            // Upright and where it was asked for on the page as displayed, rotated page included.
            const std::vector<TextChar> chars = chars_of(page.text_page());
            // The page's own text may hold the same digit, so the baseline must match too. On the
            // last page "3 / 3" has the digit twice, and the search stops at the leading one.
            const auto first = std::find_if(chars.begin(), chars.end(), [&](const TextChar& ch) {
                return ch.c == char32_t(u'0' + i + 1) && std::abs(ch.origin.y() - (page.rect().height() - 22)) < 0.5;
            });
            QVERIFY(first != chars.end());
            QVERIFY(std::abs(first->origin.x() - (page.rect().width() - 72)) < 0.5);
            QVERIFY(first->bbox.height() < 12 && first->bbox.width() < 8);
            // Equal heights of the two upper corners mean that the digit's top edge is level, so
            // the text is not turned along with the page.
            QCOMPARE(first->quad.ul.y(), first->quad.ur.y());
        }
        // The pages keep their own text and styles.
        const QString first_page = document.page(0).text();
        QVERIFY(first_page.contains(QLatin1String("Hello world, the quick brown fox.")));
        QVERIFY(first_page.contains(QStringLiteral("Ünïcode (paren) \\ € ?")));
        QCOMPARE(document.page(0).text_page().blocks[0].lines[0].spans[0].font, QStringLiteral("Helvetica-Bold"));
        QCOMPARE(document.page(0).text_page().blocks[0].lines[0].spans[0].size, 18.0);
    }

    void outline_round_trip()
    {
        PdfWriter writer;
        writer.append_pages(path("text.pdf"));
        writer.append_pages(path("images.pdf"));
        // Each entry is a level, a title and a page index. The three pages of text.pdf take
        // indexes 0 to 2 and images.pdf takes 3, so 17 leads to no page.
        const std::vector<OutlineEntry> entries = {
            {1, QStringLiteral("Project – Süß"), 0}, {2, QStringLiteral("Source A - Page 1"), 1},
            {3, QStringLiteral("Detail"), 2},        {2, QStringLiteral("Source B"), 3},
            {1, QStringLiteral("Appendix"), 3},      {1, QStringLiteral("Nowhere"), 17},
        };
        writer.set_outline(entries);
        writer.save(path("outline.pdf"));
        std::vector<OutlineEntry> expected = entries;
        // The entry with the impossible target is kept with its title and level, but reads back
        // with -1 as its page.
        expected[5].page_index = -1;
        QVERIFY(PdfDocument::open(path("outline.pdf")).outline() == expected);

        // A jump of levels is taken as one level deeper; a new outline replaces the old one.
        PdfWriter edit = PdfWriter::edit(path("outline.pdf"));
        edit.set_outline({{2, QStringLiteral("Starts deep"), 0}, {4, QStringLiteral("Jumps"), 1}});
        edit.save(path("outline2.pdf"));
        // The first entry can only be at level 1, so 2 becomes 1; the next may go one deeper at
        // most, so 4 becomes 2.
        const std::vector<OutlineEntry> clamped = {{1, QStringLiteral("Starts deep"), 0}, {2, QStringLiteral("Jumps"), 1}};
        QVERIFY(PdfDocument::open(path("outline2.pdf")).outline() == clamped);

        PdfWriter none = PdfWriter::edit(path("outline.pdf"));
        // An empty list removes the outline that came with the edited file.
        none.set_outline({});
        none.save(path("outline3.pdf"));
        QVERIFY(PdfDocument::open(path("outline3.pdf")).outline().empty());
    }

    void save_options()
    {
        PdfWriter writer;
        writer.append_pages(path("text.pdf"));
        writer.append_pages(path("text.pdf"));
        // The sources are closed before saving, so the appended pages must no longer depend on
        // them.
        writer.close_sources();
        writer.save(path("plain.pdf"), SaveOptions{0, false});
        writer.save(path("compact.pdf"));
        QVERIFY(QFileInfo(path("compact.pdf")).size() < QFileInfo(path("plain.pdf")).size());
        // Page 5 is the last of six and belongs to the second copy of text.pdf, so the smaller
        // file must not have lost that copy's content.
        QCOMPARE(PdfDocument::open(path("compact.pdf")).page(5).text(), PdfDocument::open(path("plain.pdf")).page(5).text());
        QCOMPARE(failure_of([&] { writer.save(_dir.filePath(QStringLiteral("no/such/folder/x.pdf"))); }),
                 QStringLiteral("Failed"));
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPdfWriter)
#include "test_pdf_writer.moc"
