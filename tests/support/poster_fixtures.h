#pragma once

// Posters whose one picture is too large to decode whole under a lowered memory budget
// (tests/fixtures/make_poster_fixtures.sh), and how a drawing of them compares with mutool's.

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include "support/raw_pdf.h"

#include <cmath>
#include <cstdlib>
#include <set>

namespace velmoran::test {

// 2400 x 2400 pictures on a 4-inch page: poster_jpx.pdf (JPEG 2000, OpenJPEG takes 69 MB to
// decode it whole) and poster_jpeg.pdf (progressive, libjpeg takes 35 MB). Empty on success,
// else what went wrong.
inline QString make_posters(const QString& folder)
{
    QProcess script;
    script.start(QStringLiteral("sh"), {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_poster_fixtures.sh"), folder});
    if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        return QString::fromUtf8(script.readAllStandardError());
    return {};
}

// How a poster file shows its 4000 x 4000 JPEG picture (poster_colour.jpg or poster_grey.jpg).
struct JpegPoster {
    QString picture;      // file name in the posters' folder
    QByteArray colours;   // the colour space, as the image names it: "Ink" and "Profiled" are
                          // named in the page's resources (an ink whose full tint is black, and
                          // an ICC-based space whose alternate, drawn here, is CIE Lab)
    QByteArray decode;    // a /Decode array, or empty
    bool inline_image = false;
    // An image object labelled a form whose second subtype says image: MuPDF draws it as an image.
    bool labelled_form = false;
    int pages = 1;        // pages sharing one content stream
    int side = 120;       // points: 120 shows the picture at 2400 dpi, its eighth at 300
    // Where an inline picture is drawn: "" in the page's content stream, "form" in a form the page
    // draws (which names the colour spaces in resources of its own), "array" in the middle one of
    // three content streams the page lists in its own dictionary.
    QByteArray holder;
};

// Writes `name` into `folder` as a PDF of the poster; empty on success, else what went wrong.
inline QString write_jpeg_poster(const QString& folder, const QString& name, const JpegPoster& poster)
{
    QFile picture(QDir(folder).filePath(poster.picture));
    if (!picture.open(QIODevice::ReadOnly))
        return QStringLiteral("no %1").arg(picture.fileName());
    const QByteArray jpeg = picture.readAll();
    const QByteArray side = QByteArray::number(poster.side);
    const auto ref = [](qsizetype number) { return QByteArray::number(number) + " 0 R"; };
    // 1 catalog, 2 page tree, 3 content, 4 image, 5 tint, 6 profile, 7 ... pages
    const qsizetype first_page = 7;
    const QByteArray colours = poster.colours.startsWith('/') || poster.colours.startsWith('[')
                                   ? poster.colours
                                   : "/" + poster.colours;
    const QByteArray resources = (poster.inline_image ? QByteArray("<<") : QByteArray("<< /XObject << /Im1 4 0 R >>"))
                                 + " /ColorSpace << /Ink [/Separation /Black /DeviceGray 5 0 R] /Profiled [/ICCBased "
                                   "6 0 R] >> >>";
    const QByteArray decode = poster.decode.isEmpty() ? QByteArray() : " /Decode " + poster.decode;
    const QByteArray placed = "q " + side + " 0 0 " + side + " 0 0 cm ";
    const QByteArray shown = poster.inline_image
                                 ? "BI /W 4000 /H 4000 /BPC 8 /CS " + colours
                                       + (poster.decode.isEmpty() ? QByteArray() : " /D " + poster.decode)
                                       + " /F /DCT ID " + jpeg + "\nEI"
                                 : QByteArray("/Im1 Do");
    const QByteArray drawing = placed + shown + " Q";
    // An image object names its colour space itself.
    QByteArray object_colours = colours;
    if (colours == "/Ink")
        object_colours = "[/Separation /Black /DeviceGray 5 0 R]";
    else if (colours == "/Profiled")
        object_colours = "[/ICCBased 6 0 R]";
    QByteArray kids;
    for (int i = 0; i < poster.pages; ++i)
        kids += ref(first_page + i) + " ";
    QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(poster.pages) + " >>",
        pdf_stream({}, drawing),
        poster.inline_image ? QByteArray("<< >>")
                            : pdf_stream("/Type /XObject "
                                             + QByteArray(poster.labelled_form
                                                              ? "/Subtype /Form /Subtype2 /Image /BBox [0 0 1 1] "
                                                              : "/Subtype /Image ")
                                             + "/Width 4000 /Height 4000 /BitsPerComponent 8 /ColorSpace "
                                             + object_colours + decode + " /Filter /DCTDecode",
                                         jpeg),
        "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>",
        pdf_stream("/N 3 /Alternate [/Lab << /WhitePoint [0.9505 1 1.089] >>]", {})};
    QByteArray page_resources = resources;
    QByteArray contents = "3 0 R";
    if (poster.holder == "form") {
        objects[3] = pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 " + side + " " + side + "] /Resources "
                                    + resources,
                                drawing);
        objects[2] = pdf_stream({}, "/Fm Do");
        page_resources = "<< /XObject << /Fm 4 0 R >> >>";
    } else if (poster.holder == "array") {
        objects[2] = pdf_stream({}, shown);
        contents = "[" + ref(first_page + poster.pages) + " 3 0 R " + ref(first_page + poster.pages + 1) + "]";
    }
    for (int i = 0; i < poster.pages; ++i)
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + side + " " + side + "] /Contents " + contents
                       + " /Resources " + page_resources + " >>";
    if (poster.holder == "array")
        objects << pdf_stream({}, placed) << pdf_stream({}, "Q");
    QFile out(QDir(folder).filePath(name));
    const QByteArray bytes = pdf_from_objects(objects);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return QStringLiteral("cannot write %1").arg(out.fileName());
    return {};
}

// The colour poster in DeviceRGB on `pages` pages sharing one content, as an image object (one
// labelled a form with `labelled_form`) or inline; the file's path, or empty when it could not be
// written.
inline QString write_colour_poster(const QString& folder, bool inline_image, int pages, bool labelled_form = false)
{
    JpegPoster poster;
    poster.picture = QStringLiteral("poster_colour.jpg");
    poster.colours = "DeviceRGB";
    poster.inline_image = inline_image;
    poster.labelled_form = labelled_form;
    poster.pages = pages;
    const QString name = QStringLiteral("colour_poster_%1_%2.pdf")
                             .arg(inline_image ? "inline" : labelled_form ? "labelled_form" : "object")
                             .arg(pages);
    return write_jpeg_poster(folder, name, poster).isEmpty() ? QDir(folder).filePath(name) : QString();
}

// How a file draws the colour poster inline (120 points a side, so its eighth is 300 dpi) among
// words in Helvetica, always with something drawn after it in the same content stream.
enum class InlineLayout {
    TextAfter,          // "Before", the poster, "After", in one stream
    SharedByThreePages, // that stream, listed by three pages
    ArrayOfStreams,     // "Before" | the poster, "Middle" | "After": three streams one page lists
    SmallPictureFirst,  // a 16 x 16 inline JPEG, then the poster
    // A 64 x 64 inline JPEG, baseline or progressive, whose end marker gives way to other bytes
    // (`small_end`), then the poster.
    SmallBaselineEndedOtherwise,
    SmallProgressiveEndedOtherwise,
    SmallThreeScansEndedOtherwise, // baseline, one scan a component (small_three_scans.jpg)
    // The poster whose end marker gives way to `small_end`, "Between", the poster again.
    PosterEndedOtherwise,
    TruncatedAfter,     // one Flate stream whose data ends, cut off, well after "After"
    TwoPosters,         // the poster, "Between", a thousand lines, the poster again
    LongStringAfter,    // "After", then a string of `long_string` bytes (Flate: the file stays small)
    TwoLinesBelow,      // a 240 x 300 page: the poster, then two lines of words below it
};

// Deflate data for a Flate stream.
inline QByteArray flate(const QByteArray& data)
{
    return qCompress(data).mid(4); // qCompress puts the length in front of the zlib data
}

// A plain-coloured JPEG of `side` pixels a side; empty when it cannot be written.
inline QByteArray small_jpeg(int side, bool progressive)
{
    QImage small(side, side, QImage::Format_RGB888);
    small.fill(QColor(200, 40, 40));
    QBuffer encoded;
    encoded.open(QIODevice::WriteOnly);
    QImageWriter writer(&encoded, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    return writer.write(small) ? encoded.data() : QByteArray();
}

// Writes `name` into `folder` (which holds poster_colour.jpg, see make_posters); empty on success,
// else what went wrong.
inline QString write_inline_layout(const QString& folder, const QString& name, InlineLayout layout,
                                   qint64 long_string = 0, const QByteArray& small_end = {})
{
    QFile picture(QDir(folder).filePath(QStringLiteral("poster_colour.jpg")));
    if (!picture.open(QIODevice::ReadOnly))
        return QStringLiteral("no %1").arg(picture.fileName());
    const QByteArray jpeg = picture.readAll();
    const auto poster_at = [&jpeg](int y) {
        return "q 120 0 0 120 60 " + QByteArray::number(y) + " cm BI /W 4000 /H 4000 /BPC 8 /CS /RGB /F /DCT ID "
               + jpeg + "\nEI Q\n";
    };
    const QByteArray poster = poster_at(80);
    const auto words = [](const char* text, int y) {
        return "BT /F 12 Tf 20 " + QByteArray::number(y) + " Td (" + QByteArray(text) + ") Tj ET\n";
    };
    const QByteArray before = words("Before", 220);
    const QByteArray after = words("After", 40);
    QByteArray media = "[0 0 240 240]";
    QList<QByteArray> streams; // listed by every page, in order
    switch (layout) {
    case InlineLayout::TextAfter:
    case InlineLayout::SharedByThreePages:
        streams << pdf_stream({}, before + poster + after);
        break;
    case InlineLayout::ArrayOfStreams:
        streams << pdf_stream({}, before) << pdf_stream({}, poster + words("Middle", 60)) << pdf_stream({}, after);
        break;
    case InlineLayout::SmallPictureFirst: {
        const QByteArray encoded = small_jpeg(16, false);
        if (encoded.isEmpty())
            return QStringLiteral("cannot write a small JPEG");
        const QByteArray first = "q 16 0 0 16 200 200 cm BI /W 16 /H 16 /BPC 8 /CS /RGB /F /DCT ID " + encoded
                                 + "\nEI Q\n";
        streams << pdf_stream({}, before + first + poster + after);
        break;
    }
    case InlineLayout::SmallBaselineEndedOtherwise:
    case InlineLayout::SmallProgressiveEndedOtherwise:
    case InlineLayout::SmallThreeScansEndedOtherwise: {
        QByteArray encoded;
        if (layout == InlineLayout::SmallThreeScansEndedOtherwise) {
            QFile three(QDir(folder).filePath(QStringLiteral("small_three_scans.jpg")));
            if (three.open(QIODevice::ReadOnly))
                encoded = three.readAll();
        } else {
            encoded = small_jpeg(64, layout == InlineLayout::SmallProgressiveEndedOtherwise);
        }
        if (!encoded.endsWith("\xff\xd9"))
            return QStringLiteral("cannot write a small JPEG");
        const QByteArray first = "q 16 0 0 16 200 200 cm BI /W 64 /H 64 /BPC 8 /CS /RGB /F /DCT ID "
                                 + encoded.chopped(2) + small_end + "\nEI Q\n";
        streams << pdf_stream({}, before + first + poster + after);
        break;
    }
    case InlineLayout::PosterEndedOtherwise: {
        const QByteArray cut = "q 120 0 0 120 60 80 cm BI /W 4000 /H 4000 /BPC 8 /CS /RGB /F /DCT ID "
                               + jpeg.chopped(2) + small_end + "\nEI Q\n";
        streams << pdf_stream({}, before + cut + words("Between", 60) + poster + after);
        break;
    }
    case InlineLayout::TruncatedAfter: {
        QByteArray tail;
        for (int i = 0; i < 20000; ++i)
            tail += "0 0 m " + QByteArray::number(i % 200) + " 1 l S\n";
        const QByteArray data = flate(before + poster + after + tail + words("Lost", 10));
        // The end of the data is cut off: the stream cannot be read to its end.
        const QByteArray cut = data.left(data.size() - 2000);
        streams << pdf_stream("/Filter /FlateDecode", cut);
        break;
    }
    case InlineLayout::TwoPosters: {
        // Some thousands of operators between the two, as a page's drawing has.
        QByteArray lines;
        for (int i = 0; i < 1000; ++i)
            lines += "0 0 m " + QByteArray::number(i % 240) + " 1 l S\n";
        streams << pdf_stream({}, before + poster + words("Between", 60) + lines + poster + after);
        break;
    }
    case InlineLayout::LongStringAfter:
        streams << pdf_stream("/Filter /FlateDecode",
                              flate(before + poster + after + "BT /F 12 Tf 20 10 Td (" + QByteArray(long_string, 'a')
                                    + ") Tj ET\n"));
        break;
    case InlineLayout::TwoLinesBelow:
        media = "[0 0 240 300]";
        streams << pdf_stream({}, poster_at(170) + words("Quiet morning over the bay", 110)
                                      + words("Northern lamps fade at noon", 70));
        break;
    }
    const int pages = layout == InlineLayout::SharedByThreePages ? 3 : 1;
    // 1 catalog, 2 page tree, 3 font, the streams, then the pages.
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", {},
                                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    QByteArray contents;
    for (const QByteArray& stream : streams) {
        objects << stream;
        contents += QByteArray::number(objects.size()) + " 0 R ";
    }
    if (streams.size() > 1)
        contents = "[" + contents + "]";
    QByteArray kids;
    for (int i = 0; i < pages; ++i) {
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox " + media + " /Contents " + contents
                       + " /Resources << /Font << /F 3 0 R >> >> >>";
        kids += QByteArray::number(objects.size()) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    QFile out(QDir(folder).filePath(name));
    const QByteArray bytes = pdf_from_objects(objects);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return QStringLiteral("cannot write %1").arg(out.fileName());
    return {};
}

// How a page reaches a Type 3 font whose glyph draws the colour poster: the font is set by a
// graphics state, never named by the content that shows text in it.
enum class GlyphReach {
    OwnResources,      // the font's resources hold the poster
    ShowingResources,  // the font has none: the glyph draws with the page's, which hold the poster
    InAForm,           // the graphics state is set in a form the page draws
};

// Two pages: "Page one", then "Before", the glyph (the poster 120 points a side), "After".
// Writes `name` into `folder` (which holds poster_colour.jpg); empty on success, else what went
// wrong.
inline QString write_type3_poster(const QString& folder, const QString& name, GlyphReach reach)
{
    QFile picture(QDir(folder).filePath(QStringLiteral("poster_colour.jpg")));
    if (!picture.open(QIODevice::ReadOnly))
        return QStringLiteral("no %1").arg(picture.fileName());
    const QByteArray jpeg = picture.readAll();
    // 1 catalog, 2 page tree, 3 Helvetica, 4 Type 3 font, 5 glyph, 6 poster, 7 form, 8-9 pages,
    // 10-11 their contents
    const QByteArray font_resources = reach == GlyphReach::ShowingResources
                                          ? QByteArray()
                                          : QByteArray("/Resources << /XObject << /Im 6 0 R >> >>");
    const QByteArray state = "/ExtGState << /GS1 << /Font [4 0 R 120] >> >>";
    const QByteArray shown = "BT /GS1 gs 60 80 Td (a) Tj ET";
    const QByteArray words = "BT /F 12 Tf 20 220 Td (Before) Tj ET " + (reach == GlyphReach::InAForm ? "/Fm Do" : shown)
                             + " BT /F 12 Tf 20 40 Td (After) Tj ET";
    QByteArray page_resources = "<< /Font << /F 3 0 R >> ";
    if (reach == GlyphReach::InAForm)
        page_resources += "/XObject << /Fm 7 0 R >> >>";
    else if (reach == GlyphReach::ShowingResources)
        page_resources += state + " /XObject << /Im 6 0 R >> >>";
    else
        page_resources += state + " >>";
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [8 0 R 9 0 R] /Count 2 /MediaBox [0 0 240 240] >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << "
        "/a 5 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths [1000] "
            + font_resources + " >>",
        pdf_stream({}, "1000 0 d0 q 1000 0 0 1000 0 0 cm /Im Do Q"),
        pdf_stream("/Type /XObject /Subtype /Image /Width 4000 /Height 4000 /BitsPerComponent 8 /ColorSpace "
                   "/DeviceRGB /Filter /DCTDecode",
                   jpeg),
        pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 240 240] /Resources << " + state + " >>", shown),
        "<< /Type /Page /Parent 2 0 R /Contents 10 0 R /Resources << /Font << /F 3 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 11 0 R /Resources " + page_resources + " >>",
        pdf_stream({}, "BT /F 12 Tf 20 120 Td (Page one) Tj ET"),
        pdf_stream({}, words)};
    QFile out(QDir(folder).filePath(name));
    const QByteArray bytes = pdf_from_objects(objects);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return QStringLiteral("cannot write %1").arg(out.fileName());
    return {};
}

// The words `mutool draw -F txt` reads on page `page` (1-based); empty when mutool fails.
inline std::set<QString> mutool_words(const QString& pdf, int page)
{
    QProcess draw;
    draw.start(QStringLiteral("mutool"), {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-F"),
                                          QStringLiteral("txt"), QStringLiteral("-o"), QStringLiteral("-"), pdf,
                                          QString::number(page)});
    if (!draw.waitForFinished(120000) || draw.exitCode() != 0)
        return {};
    const QStringList words = QString::fromUtf8(draw.readAllStandardOutput()).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    return {words.begin(), words.end()};
}

// The page as `mutool draw` shows it at `dpi`, in RGB; a null image when mutool fails.
inline QImage mutool_drawn(const QString& pdf, int page, int dpi)
{
    const QString png = pdf + QStringLiteral(".mutool-%1-%2.png").arg(page).arg(dpi);
    QProcess draw;
    draw.start(QStringLiteral("mutool"), {QStringLiteral("draw"), QStringLiteral("-q"), QStringLiteral("-r"),
                                          QString::number(dpi), QStringLiteral("-c"), QStringLiteral("rgb"),
                                          QStringLiteral("-o"), png, pdf, QString::number(page)});
    if (!draw.waitForFinished(120000) || draw.exitCode() != 0)
        return {};
    const QImage image(png);
    QFile::remove(png);
    return image.convertToFormat(QImage::Format_RGB888);
}

// The mean absolute difference of two images of one size, per channel on 0..255; -1 when their
// sizes differ.
inline double mean_difference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return -1;
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    double total = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < 3 * x.width(); ++i)
            total += std::abs(int(p[i]) - int(q[i]));
    }
    return total / (3.0 * x.width() * x.height());
}

} // namespace velmoran::test
