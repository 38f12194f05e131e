/*
 * Checks a PDF reading library against real files: opening and its typed failures, repair of cut
 * files, page geometry, text, words, search, rendering, pictures, page labels and outlines. A
 * shell script fills one temporary directory before the first test, and the tests read its files
 * or write further ones beside them, opening a fresh document each time. Expected values are
 * mostly written out by hand; character boxes are instead measured against what the mutool program
 * reports for the same page. Tests that need the Debian document skip themselves where it is not
 * installed, save the thread test, which falls back to a fixture.
 */
#include "fixtures/core/accent_pdfs.h"
#include "fixtures/core/damaged_pdfs.h"
#include "fixtures/core/hint_pdfs.h"
#include "fixtures/core/page_number_pdfs.h"
#include "pdf/page_labels.h"
#include "pdf/pdf_document.h"
#include "pdf/pdf_text.h"
#include "support/raw_pdf.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

using namespace velmoran::pdf;

namespace {

// A PDF shipped by a Debian documentation package (libtasn1-doc), for checks on real output of
// a TeX tool chain.
const QString DEBIAN_PDF = QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf");

// One character as mutool reports it. Box and origin are in pixels at the dpi mutool was run with,
// whereas TextChar counts in points, so the two compare only after scaling by dpi / 72.
struct MutoolChar {
    char32_t c = 0;
    QRectF box;
    QPointF origin;
};

// Takes the smallest upright rectangle around the quad's corner points, whatever their order: "10
// 20 30 20 10 40 30 40" gives left 10, top 20, right 30, bottom 40.
QRectF quad_box(const QString& quad)
{
    const QStringList parts = quad.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The starting edges lie far outside a page and the wrong way round, so the first point
    // replaces all four. A quad without numbers keeps them and can then match no real box.
    double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
    // Numbers are taken in x, y pairs; the test on i + 1 leaves out a last number that has no
    // partner.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const double x = parts[i].toDouble();
        const double y = parts[i + 1].toDouble();
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

// The characters `mutool draw -F stext` reports for one page (1-based) at `dpi`.
std::vector<MutoolChar> mutool_chars(const QString& file, int page_number, int dpi)
{
    QProcess process;
    // "-o -" sends the result to standard output, where it is read below. The page number comes
    // last and counts from 1.
    process.start(QStringLiteral("mutool"), {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"),
                                             QString::number(dpi), QStringLiteral("-F"), QStringLiteral("stext"),
                                             QStringLiteral("-o"), QStringLiteral("-"), file,
                                             QString::number(page_number)});
    // A mutool that is not installed, hangs for a minute or reports an error gives an empty list,
    // which compare_with_mutool turns into a failure of its own.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    std::vector<MutoolChar> chars;
    QXmlStreamReader xml(process.readAllStandardOutput());
    // The reader is also at its end after an XML error, so broken output stops the loop with the
    // characters read until then, and the later comparison of counts shows the loss.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("char"))
            continue;
        const auto attributes = xml.attributes();
        MutoolChar ch;
        // Decoding to UCS-4 keeps a character beyond U+FFFF whole; as UTF-16 it would be two units
        // and the first alone would be half a character.
        const QList<uint> code = attributes.value(QLatin1String("c")).toString().toUcs4();
        // A missing or empty "c" attribute becomes 0 instead of reading the front of an empty
        // list.
        ch.c = code.isEmpty() ? 0 : code.front();
        ch.box = quad_box(attributes.value(QLatin1String("quad")).toString());
        ch.origin = QPointF(attributes.value(QLatin1String("x")).toDouble(), attributes.value(QLatin1String("y")).toDouble());
        chars.push_back(ch);
    }
    return chars;
}

// Flattens the page to its characters in block, line and span order, so that they can be paired by
// index with mutool's list. A block without lines adds nothing.
std::vector<TextChar> all_chars(const TextPage& page)
{
    std::vector<TextChar> chars;
    for (const TextBlock& block : page.blocks)
        for (const TextLine& line : block.lines)
            for (const TextSpan& span : line.spans)
                chars.insert(chars.end(), span.chars.begin(), span.chars.end());
    return chars;
}

// Turns the outcome of opening into a value a data row can name. A file that opens gives Failed as
// well, so a row expecting any other kind still fails when no error is thrown.
PdfErrorKind open_failure(const QString& path)
{
    try {
        PdfDocument::open(path);
    } catch (const PdfError& error) {
        return error.kind();
    }
    // Reached only when open() threw nothing; kind_name words Failed to cover this case too.
    return PdfErrorKind::Failed;
}

// Tests compare these names and not the enum values, so that a mismatch prints both kinds in
// words.
QString kind_name(PdfErrorKind kind)
{
    // Without a default branch, a compiler that warns about unhandled enumerators will point here
    // when a kind is added.
    switch (kind) {
    case PdfErrorKind::Unreadable: return QStringLiteral("Unreadable");
    case PdfErrorKind::NotPdf: return QStringLiteral("NotPdf");
    case PdfErrorKind::Damaged: return QStringLiteral("Damaged");
    case PdfErrorKind::PasswordRequired: return QStringLiteral("PasswordRequired");
    case PdfErrorKind::PageOutOfRange: return QStringLiteral("PageOutOfRange");
    case PdfErrorKind::Failed: return QStringLiteral("Failed (or no failure)");
    }
    // Reached only by a number that is none of the listed kinds, which the cast from int in the
    // data-driven test would allow.
    return {};
}

// One 200 x 100 page drawing `content` with an 8 x 8 grey image /Im and, when `base_font` is not
// empty, a font /F of that name.
QByteArray layered_page_pdf(const QByteArray& content, const QByteArray& base_font)
{
    // Without a font only the resource entry goes. Object 5 is still written, with Helvetica as a
    // filler, because objects are referred to by their place in the list and the picture must stay
    // number 6.
    const QByteArray fonts = base_font.isEmpty() ? QByteArray() : QByteArray("/Font << /F 5 0 R >> ");
    return velmoran::test::pdf_from_objects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << " + fonts
             + "/XObject << /Im 6 0 R >> >> >>",
         velmoran::test::pdf_stream({}, content),
         "<< /Type /Font /Subtype /Type1 /BaseFont /" + (base_font.isEmpty() ? QByteArray("Helvetica") : base_font) + " >>",
         velmoran::test::pdf_stream("/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                                    "/BitsPerComponent 8",
                                    QByteArray(64, '\x80'))});
}

} // namespace

// The tests share nothing but the directory and the fixtures in it. Some write the same file name
// once per data row, so they rely on running one after another.
class TestPdfDocument : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object and deletes its files when destroyed.
    QTemporaryDir _dir;
    // Only builds the path and does not look whether the file exists, so it also serves for files
    // a test is about to write.
    QString fixture(const char* name) const { return _dir.filePath(QString::fromLatin1(name)); }

    // Pairs the two character lists by index and allows each coordinate one pixel of difference. A
    // failing check returns from this helper alone, so a caller should have nothing left to do
    // after it.
    void compare_with_mutool(const QString& file, int page_index, int dpi)
    {
        const PdfDocument document = PdfDocument::open(file);
        const std::vector<TextChar> ours = all_chars(document.page(page_index).text_page());
        // Our pages count from 0 and mutool's from 1.
        const std::vector<MutoolChar> theirs = mutool_chars(file, page_index + 1, dpi);
        // Checked first, since an empty list is also what a failed mutool run gives; on a page
        // where we too find nothing, the counts would agree and the test would pass without
        // comparing anything.
        QVERIFY2(!theirs.empty(), "mutool gave no characters");
        // Equal counts are what make indexing both lists with one i valid below.
        QCOMPARE(ours.size(), theirs.size());
        // Points to pixels: at 72 dpi the factor is 1, at 144 dpi it is 2, so a left edge at 72
        // points is expected at pixel 144.
        const double scale = dpi / 72.0;
        for (size_t i = 0; i < ours.size(); ++i) {
            const QRectF box = ours[i].bbox;
            const QRectF expected = theirs[i].box;
            QCOMPARE(ours[i].c, theirs[i].c);
            // The worst of the four box edges and the two origin coordinates decides, so one
            // number in the message tells how far off the character is.
            const double error = std::max({std::abs(box.left() * scale - expected.left()),
                                           std::abs(box.top() * scale - expected.top()),
                                           std::abs(box.right() * scale - expected.right()),
                                           std::abs(box.bottom() * scale - expected.bottom()),
                                           std::abs(ours[i].origin.x() * scale - theirs[i].origin.x()),
                                           std::abs(ours[i].origin.y() * scale - theirs[i].origin.y())});
            // The limit is in pixels, so it tightens with the resolution: one point at 72 dpi,
            // half a point at 144 dpi.
            QVERIFY2(error <= 1.0, qPrintable(QStringLiteral("char %1 (%2) off by %3 px at %4 dpi")
                                                  .arg(i)
                                                  .arg(ours[i].text())
                                                  .arg(error)
                                                  .arg(dpi)));
        }
    }

private Q_SLOTS:
    // Qt Test runs this before the other tests and runs none of them if it fails, so they may
    // count on the script's fixtures being there.
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QProcess script;
        script.start(QStringLiteral("sh"), {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_pdf_fixtures.sh"), _dir.path()});
        // The exit code below means something only once the process has ended, hence the wait
        // comes first.
        QVERIFY(script.waitForFinished(60000));
        // What the script wrote to standard error becomes the failure message.
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
    }

    // A page Tesseract read is one picture over the page under invisible words in its glyph-less
    // font; anything else drawn, or words that show, make it a page of another kind.
    void recognised_scans_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("font");
        QTest::addColumn<bool>("recognised");
        // The matrix stretches the unit square of the picture to 200 x 100, which is the whole
        // page of layered_page_pdf.
        const QByteArray picture = "q 200 0 0 100 0 0 cm /Im Do Q ";
        // "3 Tr" selects the text mode that neither fills nor strokes, so the words can be read
        // but leave no mark.
        const QByteArray words = "BT 3 Tr /F 10 Tf 10 40 Td (harbour lantern) Tj ET";
        QTest::newRow("picture under invisible words") << picture + words << QByteArray("GlyphLessFont") << true;
        // No words are needed if the page at least names the font. The row "a scan without words"
        // draws the same content without the font resource and is not recognised.
        QTest::newRow("picture, no words read") << picture << QByteArray("GlyphLessFont") << true;
        // A subset font carries six capitals and a plus sign before its name, which must not hide
        // the name.
        QTest::newRow("subset of the font") << picture + words << QByteArray("ABCDEF+GlyphLessFont") << true;
        // Same font as the first row but without "3 Tr", so the words are filled in the default
        // mode and show.
        QTest::newRow("words that show") << picture + "BT /F 10 Tf 10 40 Td (harbour) Tj ET" << QByteArray("GlyphLessFont")
                                         << false;
        QTest::newRow("invisible words in another font") << picture + words << QByteArray("Helvetica") << false;
        QTest::newRow("a scan without words") << picture << QByteArray() << false;
        // The picture is 100 wide on a page 200 wide, so it no longer covers the page though the
        // words are as they should be.
        QTest::newRow("picture over half the page")
            << "q 100 0 0 100 0 0 cm /Im Do Q " + words << QByteArray("GlyphLessFont") << false;
        // Both pictures cover the page, so it is their number that rules the page out.
        QTest::newRow("picture drawn twice") << picture + picture + words << QByteArray("GlyphLessFont") << false;
        QTest::newRow("a line drawn over it") << picture + words + " 0 0 m 200 100 l S" << QByteArray("GlyphLessFont")
                                              << false;
    }
    void recognised_scans()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, font);
        QFETCH(bool, recognised);
        const QString path = _dir.filePath(QStringLiteral("layered.pdf"));
        QFile file(path);
        // Each row writes the same file anew; truncating keeps a shorter page from ending in the
        // bytes of a longer one.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(layered_page_pdf(content, font));
        // Closing writes out what QFile still buffers, and the library reads the file by its path
        // on the next line.
        file.close();
        QCOMPARE(PdfDocument::open(path).page(0).is_recognised_scan(), recognised);
    }

    void open_failures_are_typed_data()
    {
        QTest::addColumn<QString>("name");
        // The kind travels as an int and is cast back in the test, which spares the enum from
        // being a column type of its own.
        QTest::addColumn<int>("kind");
        QTest::newRow("missing") << "no_such_file.pdf" << int(PdfErrorKind::Unreadable);
        QTest::newRow("text named .pdf") << "not_a_pdf.pdf" << int(PdfErrorKind::NotPdf);
        QTest::newRow("zero bytes") << "zero_bytes.pdf" << int(PdfErrorKind::NotPdf);
        // A file with a PDF header but nothing usable behind it counts as damaged, while one
        // without a header is not a PDF at all.
        QTest::newRow("header only") << "header_only.pdf" << int(PdfErrorKind::Damaged);
        QTest::newRow("user password") << "encrypted.pdf" << int(PdfErrorKind::PasswordRequired);
    }

    // Makes the two files the script does not supply, empty and cut after 40 bytes, then compares
    // the failure kinds by name. They are rewritten for each row, whether the row needs them or
    // not.
    void open_failures_are_typed()
    {
        QFETCH(QString, name);
        QFETCH(int, kind);
        // Opening for writing is enough to create the file with no bytes in it; the temporary
        // QFile closes it at the end of the statement.
        QFile(_dir.filePath(QStringLiteral("zero_bytes.pdf"))).open(QIODevice::WriteOnly);
        {
            // The inner block ends the life of both files, so the 40 bytes have reached the disk
            // before the document is opened.
            QFile source(fixture("text.pdf"));
            QVERIFY(source.open(QIODevice::ReadOnly));
            QFile cut(_dir.filePath(QStringLiteral("header_only.pdf")));
            QVERIFY(cut.open(QIODevice::WriteOnly));
            cut.write(source.read(40));
        }
        QCOMPARE(kind_name(open_failure(_dir.filePath(name))), kind_name(PdfErrorKind(kind)));
    }

    // Covers documents that are odd but must open: one without pages, and one that is encrypted
    // yet needs no password to read.
    void readable_special_documents()
    {
        const PdfDocument empty = PdfDocument::open(fixture("empty.pdf"));
        QCOMPARE(empty.page_count(), 0);
        try {
            empty.page(0);
            // QFAIL records the failure and returns from the test; it throws nothing, so the catch
            // below cannot take it for the expected error.
            QFAIL("page 0 of an empty document loaded");
        } catch (const PdfError& error) {
            QCOMPARE(kind_name(error.kind()), kind_name(PdfErrorKind::PageOutOfRange));
        }

        // Unlike encrypted.pdf, which fails with PasswordRequired, this one opens without a
        // password being given, but still reports that it is encrypted.
        const PdfDocument encrypted = PdfDocument::open(fixture("open_encrypted.pdf"));
        QVERIFY(encrypted.is_encrypted());
        QVERIFY(encrypted.page(0).text().contains(QLatin1String("quick brown fox")));
        QVERIFY(!PdfDocument::open(fixture("text.pdf")).is_encrypted());
    }

    // Any cut of a file opens repaired or fails typed; whatever opens can be read page by page
    // with typed failures only.
    void truncated_files_never_crash()
    {
        QFile source(fixture("text.pdf"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray bytes = source.readAll();
        // Counts the cuts that opened. Without it the test would pass even if every cut were
        // refused and no page were ever read.
        int repaired = 0;
        for (int percent : {5, 15, 30, 50, 70, 90, 99}) {
            const QString path = _dir.filePath(QStringLiteral("cut_%1.pdf").arg(percent));
            QFile cut(path);
            QVERIFY(cut.open(QIODevice::WriteOnly));
            // Multiplying before dividing matters in whole numbers: 15 percent of 1000 bytes is
            // 15000 / 100 = 150, whereas 15 / 100 alone is 0.
            cut.write(bytes.left(bytes.size() * percent / 100));
            cut.close();
            try {
                const PdfDocument document = PdfDocument::open(path);
                // A PDF is read from its end, where the way to its object table stands. Even the
                // 99 percent cut loses that end, so a cut file that opens must have been repaired.
                QVERIFY(document.was_repaired());
                ++repaired;
                for (int i = 0; i < document.page_count(); ++i) {
                    // The inner try keeps one unreadable page from ending the walk over the pages
                    // after it.
                    try {
                        const PdfPage page = document.page(i);
                        // The results are dropped on purpose: what counts is that each reader
                        // returns or throws a PdfError.
                        page.render(1.0);
                        page.text_page();
                        page.text();
                    } catch (const PdfError& error) {
                        // PageOutOfRange would be wrong here, because i stays below the document's
                        // own page count.
                        QVERIFY(error.kind() == PdfErrorKind::Damaged || error.kind() == PdfErrorKind::Failed);
                    }
                }
            } catch (const PdfError& error) {
                // Even the 5 percent cut keeps the header, so NotPdf would be the wrong answer for
                // any of them.
                QCOMPARE(kind_name(error.kind()), kind_name(PdfErrorKind::Damaged));
            }
        }
        QVERIFY(repaired > 0);
    }

    // A file cut short keeps its page tree but loses what the later pages draw: those pages load
    // blank, and the document names the first of them.
    void a_file_cut_short_names_its_first_damaged_page()
    {
        // Twelve pages, each with a numbered sentence, so that the text tells which page was read.
        std::vector<velmoran::test::HintPage> pages;
        for (int i = 0; i < 12; ++i)
            pages.push_back({{{QStringLiteral("Text of page %1 with enough words to fill a stream").arg(i + 1)}}, {}});
        const QString whole = velmoran::test::make_hint_pdf(_dir.path(), QStringLiteral("twelve.pdf"), pages);
        QVERIFY(!whole.isEmpty());
        // -1 means no damaged page; 0 could not serve, as it is the index of the first page.
        QCOMPARE(PdfDocument::open(whole).first_damaged_page(), -1);

        QFile source(whole);
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray bytes = source.readAll();
        const QString path = _dir.filePath(QStringLiteral("twelve_cut.pdf"));
        QFile cut(path);
        QVERIFY(cut.open(QIODevice::WriteOnly));
        // Keeps six tenths of the bytes, enough for some pages to survive whole and for others to
        // lose their content.
        cut.write(bytes.left(bytes.size() * 6 / 10));
        cut.close();
        const PdfDocument document = PdfDocument::open(path);
        // All twelve pages still count, including those whose content is gone.
        QCOMPARE(document.page_count(), 12);
        const int damaged = document.first_damaged_page();
        // At least one page must survive and at least one must be lost, so that the pages on both
        // sides of the border can be looked at below.
        QVERIFY2(damaged > 0 && damaged < 12, qPrintable(QString::number(damaged)));
        // The index counts from 0 and the sentence from 1. With damaged = 7, page(6) is the last
        // whole page and reads "page 7 ". The blank after the number keeps "page 1" from matching
        // "page 11".
        QVERIFY(document.page(damaged - 1).text().contains(QStringLiteral("page %1 ").arg(damaged)));
        QVERIFY(document.page(damaged).text().trimmed().isEmpty());
    }

    // Objects of a file cut short need not lie in page order: pages after a lost one may still
    // draw, and only the pages whose content is gone are named.
    void a_file_cut_short_names_every_page_it_lost()
    {
        // The page numbers in `lost` count from 0. The last row loses nothing and checks that a
        // cut alone does not get a page named.
        const struct {
            int pages;
            QSet<int> lost;
        } rows[] = {{8, {2, 3, 6}}, {6, {4, 5}}, {3, {}}};
        for (const auto& row : rows) {
            // Page count and number of lost pages together give each row its own file, such as
            // cut_8_3.pdf; another row with the same two numbers would overwrite it.
            const QString path = velmoran::test::make_cut_short_pdf(
                _dir.path(), QStringLiteral("cut_%1_%2.pdf").arg(row.pages).arg(row.lost.size()), row.pages, row.lost);
            QVERIFY(!path.isEmpty());
            const PdfDocument document = PdfDocument::open(path);
            QCOMPARE(document.page_count(), row.pages);
            std::vector<int> expected(row.lost.begin(), row.lost.end());
            // A QSet has no order of its own, while damaged_pages() must come in page order: for
            // the first row 2, 3, 6, with 2 as the first damaged page.
            std::sort(expected.begin(), expected.end());
            QCOMPARE(document.damaged_pages(), expected);
            QCOMPARE(document.first_damaged_page(), expected.empty() ? -1 : expected.front());
            for (int page = 0; page < row.pages; ++page)
                QCOMPARE(document.page(page).text().contains(QStringLiteral("keeps its own text")), !row.lost.contains(page));
        }
    }

    // The three pages differ in size and the second is turned, so mixed-up pages or a lost
    // rotation would show. Size, rotation and rectangle are asked of the document and of the page,
    // and must agree.
    void page_geometry()
    {
        const PdfDocument document = PdfDocument::open(fixture("text.pdf"));
        QCOMPARE(document.page_count(), 3);
        QCOMPARE(document.page_size(0), QSizeF(595, 842));
        QCOMPARE(document.page_rotation(0), 0);
        QCOMPARE(document.page_size(1), QSizeF(842, 595));
        QCOMPARE(document.page_rotation(1), 90);
        QCOMPARE(document.page_size(2), QSizeF(612, 792));
        // The sizes asked for all at once must equal those asked for page by page above.
        QCOMPARE(document.page_sizes(), (std::vector<QSizeF>{{595, 842}, {842, 595}, {612, 792}}));
        const PdfPage rotated = document.page(1);
        QCOMPARE(rotated.rect(), QRectF(0, 0, 842, 595));
        QCOMPARE(rotated.rotation(), 90);
        try {
            // With three pages, 3 is the first index past the end, where a check that is off by
            // one would show.
            document.page_size(3);
            QFAIL("page 3 has a size");
        } catch (const PdfError& error) {
            QCOMPARE(kind_name(error.kind()), kind_name(PdfErrorKind::PageOutOfRange));
        }
    }

    // A page tree that claims more pages than it holds has the pages it holds, whatever the claim.
    void page_sizes_of_a_tree_claiming_missing_pages()
    {
        QTemporaryDir dir;
        // A claim slightly too high, and the largest value of a signed 32-bit int, which would ask
        // for billions of pages if it were used as a loop bound or a size.
        for (const qint64 claimed : {qint64(5), qint64(2147483647)}) {
            const QString path = velmoran::test::make_claimed_count_pdf(dir.path(), QStringLiteral("claims.pdf"), claimed,
                                                              QStringLiteral("7"));
            QVERIFY(!path.isEmpty());
            const PdfDocument document = PdfDocument::open(path);
            // The one real page is what counts, for both claims.
            QCOMPARE(document.page_count(), 1);
            QCOMPARE(document.page_sizes(), (std::vector<QSizeF>{{595, 842}}));
            QCOMPARE(document.page_size(0), QSizeF(595, 842));
        }
    }

    void character_boxes_agree_with_mutool_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("dpi");
        // Two resolutions, 72 and 144, compare the same pages at scale 1 and at scale 2, which
        // gives twelve rows in all.
        for (int dpi : {72, 144}) {
            for (int page = 0; page < 3; ++page)
                QTest::addRow("text.pdf p%d %d dpi", page, dpi) << "text.pdf" << page << dpi;
            // Pages spread over the document; the last needs it to have at least 21.
            for (int page : {0, 5, 20})
                QTest::addRow("debian p%d %d dpi", page, dpi) << DEBIAN_PDF << page << dpi;
        }
    }

    void character_boxes_agree_with_mutool()
    {
        QFETCH(QString, file);
        QFETCH(int, page);
        QFETCH(int, dpi);
        // A missing package skips the row and does not fail it, since the fixture rows still cover
        // the comparison.
        if (file == DEBIAN_PDF && !QFile::exists(DEBIAN_PDF))
            QSKIP("libtasn1-doc is not installed");
        // The Debian path is absolute and used as it is; other names are looked up in the fixture
        // directory.
        compare_with_mutool(file == DEBIAN_PDF ? file : _dir.filePath(file), page, dpi);
    }

    void spans_lines_and_blocks()
    {
        const PdfDocument document = PdfDocument::open(fixture("text.pdf"));
        const TextPage page = document.page(0).text_page();
        QCOMPARE(page.rect, QRectF(0, 0, 595, 842));
        // Guards the blocks picked by index below.
        QVERIFY(page.blocks.size() >= 3);

        const TextBlock& title = page.blocks[0];
        // Cast to int so that a mismatch prints numbers.
        QCOMPARE(int(title.type), int(BlockType::Text));
        QCOMPARE(title.lines.size(), size_t(1));
        const TextSpan& bold = title.lines[0].spans[0];
        QCOMPARE(bold.text(), QStringLiteral("Structured Title"));
        QCOMPARE(bold.font, QStringLiteral("Helvetica-Bold"));
        QCOMPARE(bold.size, 18.0);
        QVERIFY(bold.bold());
        QVERIFY(!bold.italic());
        // The fixture places the baseline 770 points above the bottom of the page. Text pages
        // measure down from the top, so on a page 842 high it lies at 842 - 770 = 72.
        QCOMPARE(bold.origin, QPointF(72, 842 - 770));
        QCOMPARE(bold.color, qRgb(0, 0, 0));

        const TextBlock& paragraph = page.blocks[1];
        QCOMPARE(paragraph.lines.size(), size_t(2));
        QCOMPARE(paragraph.lines[0].text(), QStringLiteral("Hello world, the quick brown fox."));
        QCOMPARE(paragraph.lines[1].text(), QStringLiteral("Second line of the paragraph."));
        // Lines of a block are joined by a newline, with none after the last.
        QCOMPARE(paragraph.text(), QStringLiteral("Hello world, the quick brown fox.\nSecond line of the paragraph."));
        QCOMPARE(paragraph.lines[0].spans[0].font, QStringLiteral("Times-Roman"));
        QVERIFY(paragraph.lines[0].spans[0].flags & SPAN_SERIF);
        QVERIFY(paragraph.bbox.contains(paragraph.lines[1].bbox));

        // The checks in the loop run only if such a span turns up; the flag makes a page without
        // one fail instead of passing unchecked.
        bool found_mono = false;
        for (const TextBlock& block : page.blocks)
            for (const TextLine& line : block.lines)
                for (const TextSpan& span : line.spans)
                    if (span.font == QLatin1String("Courier-Oblique")) {
                        found_mono = true;
                        QVERIFY(span.italic());
                        QVERIFY(span.flags & SPAN_MONOSPACED);
                    }
        QVERIFY(found_mono);
    }

    void words_split_on_blanks()
    {
        const PdfDocument document = PdfDocument::open(fixture("text.pdf"));
        const std::vector<Word> words = document.page(0).words();
        QStringList texts;
        for (const Word& word : words)
            texts << word.text;
        // The comma stays with its word, as only blanks divide words.
        QCOMPARE(texts.mid(0, 6), QStringList({"Structured", "Title", "Hello", "world,", "the", "quick"}));
        QVERIFY(texts.contains(QLatin1String("mono")) && texts.contains(QLatin1String("spaced")));
        QVERIFY(!texts.contains(QString()));

        const Word& second_line = *std::find_if(words.begin(), words.end(),
                                                [](const Word& w) { return w.text == QLatin1String("Second"); });
        // Block, line and word all count from 0: this is the first word in the second line of the
        // paragraph, which is the second block.
        QCOMPARE(second_line.block, 1);
        QCOMPARE(second_line.line, 1);
        QCOMPARE(second_line.word, 0);
        const Word& fox = *std::find_if(words.begin(), words.end(),
                                        [](const Word& w) { return w.text == QLatin1String("fox."); });
        QCOMPARE(fox.block, 1);
        QCOMPARE(fox.line, 0);
        // Counted within the line: Hello 0, world, 1, the 2, quick 3, brown 4, fox. 5.
        QCOMPARE(fox.word, 5);
        // A word's box spans its characters and nothing of the blank after it.
        const Word& hello = words[2];
        // The line is copied, because the text page it comes from is a temporary that ends with
        // this statement.
        const TextLine line = document.page(0).text_page().blocks[1].lines[0];
        QCOMPARE(hello.bbox.left(), line.spans[0].chars[0].bbox.left());
        // Character 4 is the "o" of Hello; the blank is character 5, and a box reaching over it
        // would end further right.
        QCOMPARE(hello.bbox.right(), line.spans[0].chars[4].bbox.right());
    }

    void words_from_a_text_page()
    {
        // Blank characters of every kind split words; image blocks do not count as blocks.
        auto text_char = [](char32_t c, double x) {
            TextChar ch;
            ch.c = c;
            ch.bbox = QRectF(x, 0, 5, 10);
            return ch;
        };
        TextPage page;
        TextBlock image;
        // The picture comes first, so if it were counted the words below would report block 1
        // instead of 0.
        image.type = BlockType::Image;
        page.blocks.push_back(image);
        TextBlock block;
        TextLine line;
        TextSpan span;
        // Holds a no-break space, an em space, a tab, two plain spaces in a row and an ideographic
        // space at the end. Neither the double blank nor the last one may give an empty word.
        const std::u32string text = U"ab\u00a0c\u2003d\te  f\u3000";
        for (size_t i = 0; i < text.size(); ++i)
            span.chars.push_back(text_char(text[i], 5.0 * i));
        line.spans.push_back(span);
        block.lines.push_back(line);
        page.blocks.push_back(block);
        const std::vector<Word> words = extract_words(page);
        QStringList texts;
        for (const Word& word : words) {
            texts << word.text;
            QCOMPARE(word.block, 0);
        }
        QCOMPARE(texts, QStringList({"ab", "c", "d", "e", "f"}));
        // Each character is 5 wide and starts 5 after the one before, so "ab" covers 0 to 10.
        QCOMPARE(words[0].bbox, QRectF(0, 0, 10, 10));
        // All five words stand on one line, so the last has number 4 however many blanks lie
        // between them.
        QCOMPARE(words[4].word, 4);
    }

    void plain_text_and_search()
    {
        const PdfDocument document = PdfDocument::open(fixture("text.pdf"));
        const PdfPage page = document.page(0);
        const QString text = page.text();
        QVERIFY(text.startsWith(QLatin1String("Structured Title\n")));
        QVERIFY(text.contains(QLatin1String("Hello world, the quick brown fox.\nSecond line of the paragraph.\n")));

        // The page has "Hello" and no capitals throughout, so finding it shows that search ignores
        // case.
        const std::vector<SearchHit> hits = page.search(QStringLiteral("HELLO"));
        QCOMPARE(hits.size(), size_t(2));
        const TextLine line = page.text_page().blocks[1].lines[0];
        const QRectF first = hits[0].bounds();
        // The hit must run from the left edge of "H" to the right edge of "o" on the first line of
        // the paragraph, give or take a hundredth of a point for rounding.
        QVERIFY(std::abs(first.left() - line.spans[0].chars[0].bbox.left()) < 0.01);
        QVERIFY(std::abs(first.right() - line.spans[0].chars[4].bbox.right()) < 0.01);
        QVERIFY(page.search(QStringLiteral("absent words")).empty());
        // An empty needle finds nothing, rather than matching at every position.
        QVERIFY(page.search(QString()).empty());

        // Single letters are all counted, also several in one line; seven of the nine lie in the
        // title and the paragraph.
        QCOMPARE(page.search(QStringLiteral("e")).size(), size_t(9));
        QCOMPARE(document.page(1).search(QStringLiteral("rotated page")).size(), size_t(1));
    }

    // A glyph MuPDF cannot map to a character (an icon of a symbol font) is no character of the
    // page for any reader: not in its characters and lines, its words, its plain text or a search.
    void a_glyph_without_a_character_is_left_out()
    {
        QFile file(fixture("icon.pdf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(velmoran::test::icon_glyph_pdf());
        file.close();
        const PdfDocument document = PdfDocument::open(file.fileName());
        const PdfPage page = document.page(0);

        QStringList lines;
        for (const TextBlock& block : page.text_page().blocks) {
            // A block that held nothing but the icon must go altogether and not stay behind
            // without lines.
            QVERIFY(!block.lines.empty());
            for (const TextLine& line : block.lines)
                lines << line.text();
        }
        QCOMPARE(lines, QStringList({"Please note that the icon marks a change", "New description",
                                     "made in this version."}));
        QStringList words;
        for (const Word& word : page.words())
            words << word.text;
        // The first line, up to "change", has eight words, so the list from index 8 starts at
        // "New" and would show a stray word where the icon stood.
        QCOMPARE(words.mid(8), QStringList({"New", "description", "made", "in", "this", "version."}));
        QVERIFY(!page.text().contains(QChar(QChar::ReplacementCharacter)));
        QVERIFY(page.text().contains(QLatin1String("change\nNew description\n")));
        QCOMPARE(page.search(QStringLiteral("New description")).size(), size_t(1));
    }

    // Older TeX fonts draw an accented letter as its letter and a spacing accent of its own. Every
    // reader of the page (its plain text, spans and words) reads the letter composed, and search
    // finds a word by its composed letters, each hit spanning that word's letters as drawn.
    void accents_drawn_apart_read_as_their_letters()
    {
        namespace fixture = velmoran::test;
        // Inside this test `fixture` names the namespace and hides the member function of that
        // name, which is why paths are built from _dir directly.
        const QString path = fixture::make_ot1_pdf(_dir.path(), QStringLiteral("ot1.pdf"));
        QVERIFY(!path.isEmpty());
        const PdfPage page = PdfDocument::open(path).page(0);
        QStringList printed;
        QStringList printed_words;
        for (const fixture::Ot1Line& line : fixture::ot1_lines()) {
            printed << QString::fromUtf8(line.text);
            // Splitting the printed line at its blanks gives the words expected from words(), so
            // the fixture's text is the only source of both lists.
            printed_words << printed.back().split(QLatin1Char(' '));
        }
        // Empty parts are skipped, because the newline that ends the text would otherwise add an
        // empty last line.
        QCOMPARE(page.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts), printed);
        QStringList lines;
        for (const TextBlock& block : page.text_page().blocks)
            for (const TextLine& line : block.lines)
                lines << line.text();
        QCOMPARE(lines, printed);
        QStringList words;
        for (const Word& word : page.words())
            words << word.text;
        QCOMPARE(words, printed_words);
        // Turned a quarter, the lines read as they do level.
        const QString turned = fixture::make_ot1_pdf(_dir.path(), QStringLiteral("ot1_turned.pdf"), true);
        QCOMPARE(PdfDocument::open(turned).page(0).text().split(QLatin1Char('\n'), Qt::SkipEmptyParts), printed);

        for (qsizetype line = 0; line < printed.size(); ++line) {
            const double baseline = fixture::ot1_line_baseline(std::size_t(line));
            for (const fixture::Ot1Word& word : fixture::ot1_words(std::size_t(line))) {
                // The two encodings agree only on plain ASCII. An é is one byte in Latin-1 and two
                // in UTF-8, so a word with an accent differs and is searched for.
                if (word.text.toLatin1() == word.text.toUtf8())
                    continue; // no accent
                // Search covers the whole page and the same letters may stand on other lines, so
                // only hits on this line are counted.
                int on_line = 0;
                for (const SearchHit& hit : page.search(word.text)) {
                    const QRectF box = hit.bounds();
                    // Coordinates grow downward. With the baseline at 100, a box from 90 to 102
                    // belongs to the line, one from 104 to 116 starts below it, and one from 76 to
                    // 88 ends too far above it.
                    if (box.top() > baseline || box.bottom() < baseline - 1.0)
                        continue;
                    ++on_line;
                    // The fixture knows where it drew each word, so the hit is measured against
                    // the drawing and not against the library's own character boxes.
                    QVERIFY2(std::abs(box.left() - word.left) < 0.01 && std::abs(box.right() - word.right) < 0.01,
                             qPrintable(QStringLiteral("%1: %2-%3, drawn at %4-%5")
                                            .arg(word.text)
                                            .arg(box.left())
                                            .arg(box.right())
                                            .arg(word.left)
                                            .arg(word.right)));
                }
                // None means the composed word was not found, two that it was found twice. The
                // fixture must therefore not repeat an accented word within a line.
                QVERIFY2(on_line == 1, qPrintable(QStringLiteral("%1: %2 hits").arg(word.text).arg(on_line)));
            }
        }
    }

    void rendering()
    {
        const PdfDocument document = PdfDocument::open(fixture("text.pdf"));
        const QImage image = document.page(0).render_at_dpi(144);
        // 144 dpi is two pixels to the point: 595 x 842 points become 1190 x 1684 pixels.
        QCOMPARE(image.size(), QSize(1190, 1684));
        QCOMPARE(image.format(), QImage::Format_RGB888);
        // An inch is 0.0254 m, so 144 / 0.0254 = 5669.3 is rounded to 5669 dots per metre.
        QCOMPARE(image.dotsPerMeterX(), int(std::lround(144 / 0.0254)));
        QCOMPARE(image.pixelColor(5, 5), QColor(Qt::white));
        // Ink where the title's first letter stands, white just above it.
        const QRectF title = document.page(0).text_page().blocks[0].lines[0].spans[0].chars[0].bbox;
        int dark = 0;
        // The box is in points, so it is doubled to reach the pixels of the 144 dpi image.
        for (int y = int(title.top() * 2); y < int(title.bottom() * 2); ++y)
            for (int x = int(title.left() * 2); x < int(title.right() * 2); ++x)
                dark += qGray(image.pixel(x, y)) < 128;
        // More than a handful of dark pixels are asked for, so that a few stray ones do not pass
        // for a letter.
        QVERIFY(dark > 20);

        const QImage rotated = document.page(1).render(0.5);
        // Half of 842 x 595 is 421 x 297.5, and the half pixel counts as a whole one.
        QCOMPARE(rotated.size(), QSize(421, 298));
        try {
            // A scale of 0 would make an image without pixels; it has to be refused with a
            // PdfError, of whatever kind.
            document.page(0).render(0.0);
            QFAIL("rendered at scale 0");
        } catch (const PdfError&) {
        }
    }

    void image_blocks_and_image_list()
    {
        const PdfDocument document = PdfDocument::open(fixture("images.pdf"));
        const PdfPage page = document.page(0);
        const TextPage text = page.text_page();
        const auto image = std::find_if(text.blocks.begin(), text.blocks.end(),
                                        [](const TextBlock& b) { return b.type == BlockType::Image; });
        // Must hold before the iterator is used below.
        QVERIFY(image != text.blocks.end());
        QVERIFY(std::abs(image->bbox.left() - 72) < 0.01);
        // The picture stands 300 points above the bottom of the page and is 421 high, so its top
        // edge lies 842 - 300 - 421 = 121 points below the top.
        QVERIFY(std::abs(image->bbox.top() - (842 - 300 - 421)) < 0.01);
        QVERIFY(std::abs(image->bbox.width() - 298) < 0.01);
        QVERIFY(image->image_width > 0);
        const auto words = page.words();
        QCOMPARE(words.front().block, 0); // the caption is the first text block

        const std::vector<PageImage> images = page.images();
        QCOMPARE(images.size(), size_t(1));
        // The list of pictures and the picture block of the text page are two ways to the same
        // image and must give the same pixel size.
        QCOMPARE(images[0].width, image->image_width);
        QCOMPARE(images[0].height, image->image_height);
        QCOMPARE(images[0].name, QStringLiteral("Im1"));
        // Object number 0 never belongs to a real object in a PDF, so a positive number shows that
        // the picture was traced to one.
        QVERIFY(images[0].xref > 0);
        QVERIFY(PdfDocument::open(fixture("text.pdf")).page(0).images().empty());
    }

    void page_labels_from_the_number_tree()
    {
        const PdfDocument document = PdfDocument::open(fixture("labels.pdf"));
        // Each rule gives its first page counted from 0, the prefix, the style and the number it
        // starts with. The second covers pages 4 to 6 and starts at 5, which gives A-5, A-6 and
        // A-7; the third starts again at 1 on page 7.
        const std::vector<PageLabelRule> expected_rules = {
            {0, QString(), QStringLiteral("r"), 1},
            {4, QStringLiteral("A-"), QStringLiteral("D"), 5},
            {7, QString(), QStringLiteral("D"), 1},
        };
        QVERIFY(document.page_label_rules() == expected_rules);
        QStringList labels;
        for (int i = 0; i < document.page_count(); ++i)
            labels << document.page_label(i);
        QCOMPARE(labels, QStringList({"i", "ii", "iii", "iv", "A-5", "A-6", "A-7", "1", "2", "3"}));
        QVERIFY(PdfDocument::open(fixture("text.pdf")).page_label_rules().empty());
        // Without rules the label is empty; no plain page number is made up in its place.
        QCOMPARE(PdfDocument::open(fixture("text.pdf")).page_label(0), QString());
    }

    // The rule under test starts at page index 1, so the number shown is first + page - 1: first 7
    // on page 1 gives 7, and first 1 on page 10 gives 10.
    void page_label_styles_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("label");
        QTest::newRow("decimal") << "D" << "" << 1 << 10 << "10";
        // Subtractive pairs are used: 1990 is M, CM and XC.
        QTest::newRow("upper roman") << "R" << "" << 1 << 1990 << "MCMXC";
        QTest::newRow("lower roman") << "r" << "" << 1 << 4 << "iv";
        QTest::newRow("roman thousands") << "R" << "" << 3999 << 1 << "MMMCMXCIX";
        QTest::newRow("letters") << "A" << "" << 1 << 1 << "A";
        QTest::newRow("letter z") << "A" << "" << 1 << 26 << "Z";
        QTest::newRow("letters double") << "A" << "" << 1 << 27 << "AA";
        // Past Z the letter is repeated and not counted on as in a spreadsheet: 28 is 26 + 2, so
        // the second letter is doubled to "bb" and not "ab". The row for 27 alone could not tell
        // the two apart.
        QTest::newRow("letters repeat") << "a" << "" << 1 << 28 << "bb";
        QTest::newRow("prefix with start") << "D" << "S" << 7 << 1 << "S7";
        // With no style the number is left out, so every page under the rule has the same label.
        QTest::newRow("prefix only") << "" << "Cover" << 1 << 3 << "Cover";
        // An unknown style falls back to decimal numbers.
        QTest::newRow("unknown style") << "Q" << "" << 1 << 2 << "2";
        // Only the blank at the outer edge goes; the one between prefix and number stays.
        QTest::newRow("blank prefix trimmed") << "D" << " p " << 1 << 1 << "p 1";
        QTest::newRow("before the first rule") << "D" << "" << 1 << -1 << "";
    }

    void page_label_styles()
    {
        QFETCH(QString, style);
        QFETCH(QString, prefix);
        QFETCH(int, first);
        QFETCH(int, page);
        QFETCH(QString, label);
        // One rule from page 1 on; `page` counts from that rule's first page.
        const std::vector<PageLabelRule> rules = {{1, prefix, style, first}};
        QCOMPARE(format_page_label(rules, page), label);
    }

    void page_label_rule_choice()
    {
        const std::vector<PageLabelRule> rules = {
            {0, QString(), QStringLiteral("r"), 1}, {3, QString(), QStringLiteral("D"), 1},
            {3, QStringLiteral("B"), QStringLiteral("D"), 1}, {8, QString(), QStringLiteral("D"), 1}};
        // A page belongs to the last rule that starts at or before it: page 2 is still under the
        // rule from page 0 and is its third page.
        QCOMPARE(format_page_label(rules, 2), QStringLiteral("iii"));
        QCOMPARE(format_page_label(rules, 3), QStringLiteral("B1")); // later rule of one start wins
        // The fifth page from page 3 on, 7 - 3 + 1 = 5, still with the prefix of the rule that
        // won.
        QCOMPARE(format_page_label(rules, 7), QStringLiteral("B5"));
        QCOMPARE(format_page_label(rules, 9), QStringLiteral("2"));
        QCOMPARE(format_page_label({}, 0), QString());
    }

    void real_document_reads()
    {
        if (!QFile::exists(DEBIAN_PDF))
            QSKIP("libtasn1-doc is not installed");
        const PdfDocument document = PdfDocument::open(DEBIAN_PDF);
        QCOMPARE(document.page_label(0), QStringLiteral("T-1"));
        QCOMPARE(document.page_label(2), QStringLiteral("i"));
        QCOMPARE(document.page_label(3), QStringLiteral("1"));
        QCOMPARE(document.metadata().producer.left(6), QStringLiteral("pdfTeX"));
        const std::vector<OutlineEntry> outline = document.outline();
        // Also makes sure there is an entry 0 for the next check.
        QVERIFY(outline.size() > 5);
        // Top-level entries have level 1, not 0.
        QCOMPARE(outline[0].level, 1);
        for (const OutlineEntry& entry : outline) {
            // Each entry must lead to a page that exists, so an index such as -1 for an unresolved
            // target would fail here.
            QVERIFY(entry.page_index >= 0 && entry.page_index < document.page_count());
            QVERIFY(!entry.title.isEmpty());
        }
    }

    // Each thread opens its own document; the results are the same as on one thread.
    void threads_use_their_own_documents()
    {
        const QString path = QFile::exists(DEBIAN_PDF) ? DEBIAN_PDF : fixture("text.pdf");
        // Eight pages at most keep the five runs short, and a shorter document gives what it has.
        const int pages = std::min(PdfDocument::open(path).page_count(), 8);
        // The lambda shares only the path and the page count, both merely read. Document, pages
        // and images are made inside each call, and results go to the vectors handed in.
        auto work = [&](std::vector<QString>& texts, std::vector<quint64>& sums) {
            const PdfDocument document = PdfDocument::open(path);
            for (int i = 0; i < pages; ++i) {
                const PdfPage page = document.page(i);
                texts.push_back(page.text());
                const QImage image = page.render(0.5);
                quint64 sum = 0;
                for (int y = 0; y < image.height(); ++y) {
                    const uchar* row = image.constScanLine(y);
                    // Counts the three colour bytes of each pixel and stops there. Rows may be
                    // padded to a multiple of four, so 421 pixels are 1263 bytes in a row of 1264,
                    // and the padding holds no defined value.
                    for (int x = 0; x < image.width() * 3; ++x)
                        sum += row[x];
                }
                sums.push_back(sum);
            }
        };
        std::vector<QString> expected_texts;
        std::vector<quint64> expected_sums;
        // The run on this thread comes first and sets what the four others must reproduce.
        work(expected_texts, expected_sums);
        // Both outer vectors get their full size before any thread starts. Each thread then fills
        // its own element, and nothing moves while the others write.
        std::vector<std::vector<QString>> texts(4);
        std::vector<std::vector<quint64>> sums(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // An exception leaving a thread's function would end the whole program. Swallowed
                // here, it leaves that thread's lists short, and the comparison below fails
                // instead.
                try {
                    work(texts[t], sums[t]);
                } catch (...) {
                }
            });
        // The results may be read only after every thread has been joined, and a std::thread
        // destroyed unjoined ends the program.
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 0; t < 4; ++t) {
            QVERIFY(texts[t] == expected_texts);
            QVERIFY(sums[t] == expected_sums);
        }
    }
};

// Creates a core application without a window system, so the tests run without a display; drawing
// into a QImage does not need one.
QTEST_GUILESS_MAIN(TestPdfDocument)
#include "test_pdf_document.moc"
