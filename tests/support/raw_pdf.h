#pragma once

#include <QByteArray>
#include <QList>

#include <algorithm>

namespace velmoran::test {

// A well-formed PDF from numbered object bodies (object 1 is the catalog), with an exact cross-
// reference table, so MuPDF reads the objects as written instead of repairing the file.
inline QByteArray pdf_from_objects(const QList<QByteArray>& bodies)
{
    QByteArray out = "%PDF-1.7\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < bodies.size(); ++i) {
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

inline QByteArray pdf_stream(const QByteArray& dictionary, const QByteArray& content)
{
    return "<< " + dictionary + " /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
           + "\nendstream";
}

// `pages` A5 pages, each showing "Page N" in Helvetica, under a root node that claims `claimed`
// pages. With `nodes` > 1 the pages are dealt over that many intermediate nodes, each claiming
// `node_claim` (`claimed` when negative). A few hundred bytes whatever the claim.
inline QByteArray lying_page_tree_pdf(int pages, qint64 claimed, int nodes = 1, qint64 node_claim = -1)
{
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", {},
                                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    QList<QByteArray> node_kids(std::max(1, nodes));
    for (int page = 0; page < pages; ++page) {
        const qsizetype node = nodes > 1 ? page % nodes : 0;
        const QByteArray parent = nodes > 1 ? QByteArray::number(4 + node) + " 0 R" : QByteArray("2 0 R");
        if (page == 0 && nodes > 1)
            for (int i = 0; i < nodes; ++i)
                objects << QByteArray(); // the intermediate nodes, filled in below
        const qsizetype self = objects.size() + 1;
        node_kids[node] += QByteArray::number(self) + " 0 R ";
        objects << "<< /Type /Page /Parent " + parent + " /MediaBox [0 0 420 595] /Contents "
                       + QByteArray::number(self + 1) + " 0 R /Resources << /Font << /F 3 0 R >> >> >>";
        objects << pdf_stream({}, "BT /F 24 Tf 60 500 Td (Page " + QByteArray::number(page + 1) + ") Tj ET");
    }
    const QByteArray count = QByteArray::number(claimed);
    if (nodes > 1) {
        QByteArray kids;
        for (int i = 0; i < nodes; ++i) {
            objects[3 + i] = "<< /Type /Pages /Parent 2 0 R /Kids [" + node_kids[i] + "] /Count "
                             + QByteArray::number(node_claim < 0 ? claimed : node_claim) + " >>";
            kids += QByteArray::number(4 + i) + " 0 R ";
        }
        objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + count + " >>";
    } else {
        objects[1] = "<< /Type /Pages /Kids [" + node_kids[0] + "] /Count " + count + " >>";
    }
    return pdf_from_objects(objects);
}

// Appends `levels` A5 forms, each drawing the next object twice at half size in its own
// quarter: the object appended after them is drawn 2^levels times, no two in one place.
inline void append_doubling_forms(QList<QByteArray>& objects, int levels)
{
    for (int level = 0; level < levels; ++level) {
        const QByteArray next = QByteArray::number(objects.size() + 2) + " 0 R";
        objects << pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 420 595] /Resources << /XObject << /A " + next
                                  + " /B " + next + " >> >>",
                              "q 0.5 0 0 0.5 0 0 cm /A Do Q q 0.5 0 0 0.5 210 297 cm /B Do Q");
    }
}

// Three A5 pages, each with a line of text: the first also paints `fills` half-transparent
// fills over the whole page, the second `fills` / 2, the third none. Drawing such a page costs in
// proportion to its pixels: at 100 % the first draws in a moment, at 1200 % it takes thousands of
// times as long. Its text costs nothing extra.
inline QByteArray costly_when_large_pdf(int fills)
{
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R] /Count 3 >>",
                                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    const auto page = [&](int number, int count) {
        QByteArray content = "BT /F 18 Tf 40 540 Td (Harbour lantern on page " + QByteArray::number(number) + ") Tj ET /H gs\n";
        for (int i = 0; i < count; ++i)
            content += QByteArray::number((i % 7) / 7.0, 'f', 2) + " 0.4 0.6 rg 0 0 420 595 re f\n";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents " + QByteArray::number(objects.size() + 2)
                       + " 0 R /Resources << /Font << /F 3 0 R >> /ExtGState << /H << /ca 0.5 >> >> >> >>";
        objects << pdf_stream({}, content);
    };
    page(1, fills);
    page(2, fills / 2);
    page(3, 0);
    return pdf_from_objects(objects);
}

// An A5 page showing `before` near its top, then a form that draws the next one twice, `levels`
// deep (2^levels small squares, no text), then `after` near its bottom: the text ahead of the
// forms reads at once, the rest only once the forms are done. With `next_page`, a second page
// shows that line.
inline QByteArray text_around_costly_forms_pdf(const QByteArray& before, const QByteArray& after, int levels,
                                               const QByteArray& next_page = {})
{
    const QByteArray kids = next_page.isEmpty() ? QByteArray("3 0 R] /Count 1") : QByteArray("3 0 R 7 0 R] /Count 2");
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [" + kids + " >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents 5 0 R /Resources << "
                                 "/Font << /F 4 0 R >> /XObject << /X 8 0 R >> >> >>",
                                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                 pdf_stream({}, "BT /F 14 Tf 40 550 Td (" + before + ") Tj ET q /X Do Q BT /F 14 Tf 40 40 Td ("
                                                    + after + ") Tj ET"),
                                 pdf_stream({}, "BT /F 14 Tf 40 550 Td (" + next_page + ") Tj ET"),
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents 6 0 R /Resources << "
                                 "/Font << /F 4 0 R >> >> >>"};
    append_doubling_forms(objects, levels);
    objects << pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 420 595]", "0 0 200 200 re f");
    return pdf_from_objects(objects);
}

// `pages` A5 pages that each draw one form; the form draws the next one twice, each at half size
// in its own quarter, `levels` deep, down to a letter and a tiny image: 2^levels of each, no two
// in one place, on every page from a file of a few kilobytes.
// The pages listed in `readable` (0-based) show "Readable page N" instead.
inline QByteArray doubling_text_forms_pdf(int pages, int levels, const QList<int>& readable = {})
{
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", {},
                                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                 pdf_stream({}, "/X Do")};
    const qsizetype first_form = objects.size() + 1;
    append_doubling_forms(objects, levels);
    const QByteArray image = QByteArray::number(objects.size() + 2) + " 0 R";
    objects << pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 420 595] /Resources << /Font << /F 3 0 R >> "
                          "/XObject << /I " + image + " >> >>",
                          "BT /F 400 Tf 20 100 Td (x) Tj ET q 200 0 0 200 200 300 cm /I Do Q");
    objects << pdf_stream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
                          QByteArray("\x00\xff\xff\x00", 4));
    QByteArray kids;
    for (int page = 0; page < pages; ++page) {
        const qsizetype self = objects.size() + 1;
        kids += QByteArray::number(self) + " 0 R ";
        if (readable.contains(page)) {
            objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents " + QByteArray::number(self + 1)
                           + " 0 R /Resources << /Font << /F 3 0 R >> >> >>";
            objects << pdf_stream({}, "BT /F 24 Tf 60 500 Td (Readable page " + QByteArray::number(page + 1) + ") Tj ET");
        } else {
            objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents 4 0 R /Resources << /XObject << /X "
                           + QByteArray::number(first_form) + " 0 R >> >> >>";
        }
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return pdf_from_objects(objects);
}

} // namespace velmoran::test
