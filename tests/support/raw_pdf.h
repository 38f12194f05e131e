#pragma once

#include <QByteArray>
#include <QList>

#include <QtEndian>

#include <algorithm>
#include <utility>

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

// Data as a FlateDecode stream holds it.
inline QByteArray deflated(const QByteArray& data)
{
    return qCompress(data, 9).mid(4); // qCompress puts the length in front of the zlib stream
}

// A PDF 1.5 file whose objects (object 1 is the catalog) sit in one compressed object stream,
// but for streams, which stand on their own; a cross-reference stream finds them. A list of a
// million references then takes a few kilobytes.
inline QByteArray pdf_from_packed_objects(const QList<QByteArray>& bodies)
{
    const qsizetype packed_stream = bodies.size() + 1;
    const qsizetype xref_stream = bodies.size() + 2;
    QByteArray index;
    QByteArray packed;
    QList<qsizetype> position_in_stream(bodies.size(), -1);
    qsizetype packed_count = 0;
    for (qsizetype i = 0; i < bodies.size(); ++i) {
        if (bodies[i].contains(">>\nstream\n"))
            continue;
        index += QByteArray::number(i + 1) + " " + QByteArray::number(packed.size()) + " ";
        packed += bodies[i] + "\n";
        position_in_stream[i] = packed_count++;
    }
    QByteArray out = "%PDF-1.5\n";
    QList<qsizetype> offsets(bodies.size() + 3, 0);
    for (qsizetype i = 0; i < bodies.size(); ++i) {
        if (position_in_stream[i] >= 0)
            continue;
        offsets[i + 1] = out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    offsets[packed_stream] = out.size();
    out += QByteArray::number(packed_stream) + " 0 obj\n"
           + pdf_stream("/Type /ObjStm /N " + QByteArray::number(packed_count) + " /First "
                            + QByteArray::number(index.size()) + " /Filter /FlateDecode",
                        deflated(index + packed))
           + "\nendobj\n";
    offsets[xref_stream] = out.size();
    QByteArray entries;
    const auto entry = [&entries](int type, quint32 field, quint16 second) {
        char bytes[7];
        bytes[0] = char(type);
        qToBigEndian(field, bytes + 1);
        qToBigEndian(second, bytes + 5);
        entries += QByteArray(bytes, 7);
    };
    entry(0, 0, 0xFFFF);
    for (qsizetype i = 0; i < bodies.size(); ++i) {
        if (position_in_stream[i] >= 0)
            entry(2, quint32(packed_stream), quint16(position_in_stream[i]));
        else
            entry(1, quint32(offsets[i + 1]), 0);
    }
    entry(1, quint32(offsets[packed_stream]), 0);
    entry(1, quint32(offsets[xref_stream]), 0);
    out += QByteArray::number(xref_stream) + " 0 obj\n"
           + pdf_stream("/Type /XRef /Size " + QByteArray::number(xref_stream + 1) + " /Root 1 0 R /W [1 4 2]", entries)
           + "\nendobj\nstartxref\n" + QByteArray::number(offsets[xref_stream]) + "\n%%EOF\n";
    return out;
}

// Page 1 listed `listings` times in the page tree's one Kids array, then page 2 once; the tree's
// /Count agrees with the list. Each page shows "Page N". A few kilobytes for a million listings.
inline QByteArray repeated_page_pdf(int listings)
{
    QByteArray kids;
    kids.reserve(qsizetype(listings) * 6 + 8);
    for (int i = 0; i < listings; ++i)
        kids += "3 0 R ";
    kids += "5 0 R";
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(listings + 1) + " >>"};
    for (int page = 1; page <= 2; ++page) {
        const qsizetype self = objects.size() + 1;
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents " + QByteArray::number(self + 1)
                       + " 0 R /Resources << /Font << /F 7 0 R >> >> >>";
        objects << pdf_stream({}, "BT /F 12 Tf 10 50 Td (Page " + QByteArray::number(page) + ") Tj ET");
    }
    objects << "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    return pdf_from_packed_objects(objects);
}

// One blank page named fanout^levels times without repeating a listing in any one array: the
// root names a node `fanout` times, that node the next one, and so on, and the last node names
// the page `fanout` times. Every /Count tells the truth, so a viewer shows every listing as a
// page; seven levels of ten are ten million pages in under a kilobyte.
inline QByteArray shared_node_tree_pdf(int levels, int fanout)
{
    // The root is object 2, the page object 3, the nodes below the root 4, 5, ...
    const auto node_number = [](int level) { return level == 0 ? 2 : 3 + level; };
    QList<QByteArray> objects(2 + std::max(1, levels));
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    qint64 count = 1;
    for (int level = 0; level < levels; ++level)
        count *= fanout;
    for (int level = 0; level < levels; ++level) {
        const QByteArray kid = QByteArray::number(level + 1 < levels ? node_number(level + 1) : 3) + " 0 R ";
        const QByteArray parent = level == 0 ? QByteArray() : "/Parent " + QByteArray::number(node_number(level - 1)) + " 0 R ";
        objects[node_number(level) - 1] = "<< /Type /Pages " + parent + "/Kids [" + kid.repeated(fanout) + "] /Count "
                                          + QByteArray::number(count) + " >>";
        count /= fanout;
    }
    objects[2] = "<< /Type /Page /Parent " + QByteArray::number(node_number(levels - 1)) + " 0 R /MediaBox [0 0 200 100] >>";
    return pdf_from_objects(objects);
}

// `pages` A5 page objects, each its own object with an honest place in the page tree (nodes of a
// thousand pages under the root), all drawing one shared content stream that shows "The same
// words on every page". Pages and nodes sit in compressed object streams found by a compressed
// cross-reference stream, so that a page costs about ten bytes of file: 300,000 pages in 3 MB.
inline QByteArray honest_pages_pdf(int pages)
{
    constexpr int PAGES_PER_NODE = 1000;
    constexpr int OBJECTS_PER_STREAM = 10000;
    const int nodes = std::max(1, (pages + PAGES_PER_NODE - 1) / PAGES_PER_NODE);
    const int first_node = 5;
    const int first_page = first_node + nodes;
    const int objects = first_page + pages - 1;
    const auto ref = [](qsizetype number) { return QByteArray::number(number) + " 0 R"; };
    // Bodies of the packed objects, by number (the shared content stream, 4, stands on its own).
    QList<QByteArray> bodies(objects + 1);
    bodies[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    QByteArray kids;
    for (int node = 0; node < nodes; ++node)
        kids += ref(first_node + node) + ' ';
    bodies[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    bodies[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    for (int node = 0; node < nodes; ++node) {
        const int first = node * PAGES_PER_NODE;
        const int last = std::min(pages, first + PAGES_PER_NODE);
        QByteArray node_kids;
        node_kids.reserve(qsizetype(last - first) * 10);
        for (int page = first; page < last; ++page)
            node_kids += ref(first_page + page) + ' ';
        bodies[first_node + node] = "<< /Type /Pages /Parent 2 0 R /Kids [" + node_kids + "] /Count "
                                    + QByteArray::number(last - first) + " >>";
    }
    for (int page = 0; page < pages; ++page)
        bodies[first_page + page] = "<< /Type /Page /Parent " + ref(first_node + page / PAGES_PER_NODE)
                                    + " /MediaBox [0 0 420 595] /Contents 4 0 R /Resources << /Font << /F 3 0 R >> >> >>";

    QByteArray out = "%PDF-1.5\n";
    // Where each object is: (1, offset) standing alone, (2, stream number, index) packed.
    QList<std::pair<int, std::pair<quint32, quint16>>> places(objects + 2 + objects / OBJECTS_PER_STREAM + 2);
    places[4] = {1, {quint32(out.size()), 0}};
    out += "4 0 obj\n" + pdf_stream({}, "BT /F 24 Tf 40 500 Td (The same words on every page) Tj ET") + "\nendobj\n";
    QList<int> packed;
    for (int number = 1; number <= objects; ++number)
        if (number != 4)
            packed << number;
    int next = objects + 1;
    for (qsizetype start = 0; start < packed.size(); start += OBJECTS_PER_STREAM) {
        const qsizetype end = std::min(packed.size(), start + OBJECTS_PER_STREAM);
        QByteArray index;
        QByteArray data;
        for (qsizetype i = start; i < end; ++i) {
            index += QByteArray::number(packed[i]) + ' ' + QByteArray::number(data.size()) + ' ';
            data += bodies[packed[i]] + '\n';
            places[packed[i]] = {2, {quint32(next), quint16(i - start)}};
        }
        places[next] = {1, {quint32(out.size()), 0}};
        out += QByteArray::number(next) + " 0 obj\n"
               + pdf_stream("/Type /ObjStm /N " + QByteArray::number(end - start) + " /First "
                                + QByteArray::number(index.size()) + " /Filter /FlateDecode",
                            deflated(index + data))
               + "\nendobj\n";
        ++next;
    }
    const int xref = next;
    places[xref] = {1, {quint32(out.size()), 0}};
    QByteArray entries;
    for (int number = 0; number <= xref; ++number) {
        char bytes[7] = {};
        const auto& [type, where] = places[number];
        bytes[0] = char(type);
        qToBigEndian(type == 0 ? quint32(0) : where.first, bytes + 1);
        qToBigEndian(type == 0 ? quint16(0xFFFF) : where.second, bytes + 5);
        entries += QByteArray(bytes, 7);
    }
    out += QByteArray::number(xref) + " 0 obj\n"
           + pdf_stream("/Type /XRef /Size " + QByteArray::number(xref + 1) + " /Root 1 0 R /W [1 4 2] /Filter /FlateDecode",
                        deflated(entries))
           + "\nendobj\nstartxref\n" + QByteArray::number(places[xref].second.first) + "\n%%EOF\n";
    return out;
}

// One page whose content is one text operator showing `glyphs` letters "a" in a line that fits
// the page (tiny letters on a wide page); the content stream is compressed, so the file stays
// about a kilobyte for a million letters.
inline QByteArray long_text_operator_pdf(int glyphs)
{
    // Helvetica's "a" is 0.556 em wide.
    const QByteArray width = QByteArray::number(int(glyphs * 0.00556) + 40);
    return pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width
                                 + " 100] /Contents 4 0 R /Resources << /Font << /F 5 0 R >> >> >>",
                             pdf_stream("/Filter /FlateDecode",
                                        deflated("BT /F 0.01 Tf 20 50 Td (" + QByteArray(glyphs, 'a') + ") Tj ET")),
                             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

// An A5 page showing `before` near its top, then one line of `pairs` letters "e" each with a
// spacing acute, every glyph drawn at one point (each advance taken back), then `after` near its
// bottom. The content stream is compressed: 60,000 pairs take a few kilobytes.
inline QByteArray accent_pile_pdf(int pairs, const QByteArray& before, const QByteArray& after)
{
    QByteArray pile;
    pile.reserve(qsizetype(pairs) * 20);
    for (int i = 0; i < pairs; ++i)
        pile += "(e) 556 (\\264) 333 ";
    return pdf_from_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents 4 0 R /Resources << "
                             "/Font << /F 5 0 R >> >> >>",
                             pdf_stream("/Filter /FlateDecode",
                                        deflated("BT /F 12 Tf 40 550 Td (" + before + ") Tj ET\nBT /F 12 Tf 100 300 Td ["
                                                 + pile + "] TJ ET\nBT /F 12 Tf 40 40 Td (" + after + ") Tj ET")),
                             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"});
}

// `pages` pages of `width` x `height` points that each draw one form `draws` times, in a grid over
// the page; the form shows `form_glyphs` tiny letters of Helvetica (groups of four and a space, 50
// to a line). All pages share the form and one compressed content stream: five A4 pages drawing a
// form of 1,000 glyphs 3,000 times, three million glyphs a page, take about 20 KB.
inline QByteArray repeated_glyph_form_pdf(int pages, int form_glyphs, int draws, int width = 595, int height = 842)
{
    constexpr int PER_LINE = 50;
    constexpr double SIZE = 0.45;
    const int lines = std::max(1, (form_glyphs + PER_LINE - 1) / PER_LINE);
    QByteArray form = "BT /F " + QByteArray::number(SIZE) + " Tf " + QByteArray::number(SIZE * 1.2) + " TL 0 "
                      + QByteArray::number(SIZE * 1.2 * lines) + " Td\n";
    for (int line = 0, left = form_glyphs; line < lines; ++line) {
        QByteArray text;
        for (int i = 0; i < std::min(PER_LINE, left); ++i)
            text += i % 5 == 4 ? ' ' : char('a' + (line + i) % 26);
        left -= PER_LINE;
        form += "T* (" + text + ") Tj\n";
    }
    form += "ET";
    const double form_width = PER_LINE * 0.556 * SIZE;
    const double form_height = SIZE * 1.2 * (lines + 1);
    const int columns = std::max(1, int(width / form_width));
    const int rows = std::max(1, (draws + columns - 1) / columns);
    QByteArray content;
    for (int draw = 0; draw < draws; ++draw) {
        const double x = (draw % columns) * form_width;
        const double y = height - form_height - (draw / columns) * std::min(form_height, double(height) / rows);
        content += "q 1 0 0 1 " + QByteArray::number(x, 'f', 2) + " " + QByteArray::number(std::max(0.0, y), 'f', 2)
                   + " cm /G Do Q\n";
    }
    // Catalog (1), page tree (2), form (3), font (4), content (5), pages from 6 on.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", {},
                              pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 " + QByteArray::number(form_width)
                                             + " " + QByteArray::number(form_height)
                                             + "] /Resources << /Font << /F 4 0 R >> >> /Filter /FlateDecode",
                                         deflated(form)),
                              "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                              pdf_stream("/Filter /FlateDecode", deflated(content))};
    QByteArray kids;
    for (int page = 0; page < pages; ++page) {
        kids += QByteArray::number(6 + page) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(width) + " "
                       + QByteArray::number(height) + "] /Resources << /XObject << /G 3 0 R >> >> /Contents 5 0 R >>";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return pdf_from_objects(objects);
}

// The few bytes of a progressive JPEG whose frame declares width x height with `components`
// components: quantisation, a DC table and the first scan, whose data stops at once. A decoder
// reads it as a mid-grey image (every coefficient zero) after allocating the whole frame.
inline QByteArray progressive_jpeg(int width, int height, int components)
{
    QByteArray out("\xFF\xD8\xFF\xDB\x00\x43\x00", 7);
    out += QByteArray(64, '\x01');
    out += QByteArray("\xFF\xC2", 2);
    char frame[8];
    qToBigEndian(quint16(8 + 3 * components), frame);
    frame[2] = 8;
    qToBigEndian(quint16(height), frame + 3);
    qToBigEndian(quint16(width), frame + 5);
    frame[7] = char(components);
    out += QByteArray(frame, 8);
    for (int i = 0; i < components; ++i)
        out += QByteArray(1, char(i + 1)) + QByteArray("\x11\x00", 2);
    // One DC code, "0", for a difference of zero.
    out += QByteArray("\xFF\xC4\x00\x14\x00\x01", 6) + QByteArray(16, '\0');
    out += QByteArray("\xFF\xDA", 2) + QByteArray(1, '\0') + QByteArray(1, char(6 + 2 * components))
           + QByteArray(1, char(components));
    for (int i = 0; i < components; ++i)
        out += QByteArray(1, char(i + 1)) + QByteArray(1, '\0');
    out += QByteArray("\x00\x00\x00", 3) + QByteArray(4, '\0') + QByteArray("\xFF\xD9", 2);
    return out;
}

// A JPEG 2000 codestream declaring width x height, 8-bit components, as one tile without
// wavelet levels, whose packets are all empty: it decodes as a black image after the decoder has
// allocated the whole of it.
inline QByteArray jpx_codestream(quint32 width, quint32 height, int components)
{
    QByteArray out("\xFF\x4F\xFF\x51", 4);
    char size[38];
    qToBigEndian(quint16(38 + 3 * components), size);
    qToBigEndian(quint16(0), size + 2);
    const quint32 fields[8] = {width, height, 0, 0, width, height, 0, 0};
    for (int i = 0; i < 8; ++i)
        qToBigEndian(fields[i], size + 4 + 4 * i);
    qToBigEndian(quint16(components), size + 36);
    out += QByteArray(size, 38);
    for (int i = 0; i < components; ++i)
        out += QByteArray("\x07\x01\x01", 3);
    // Coding style: layer-resolution order, one layer, no transform, no wavelet levels, 64 x 64
    // code blocks, reversible filter; quantisation: none, two guard bits.
    out += QByteArray("\xFF\x52\x00\x0C\x00\x00\x00\x01\x00\x00\x04\x04\x00\x01", 14);
    out += QByteArray("\xFF\x5C\x00\x04\x40\x40", 6);
    char tile[12] = {'\xFF', '\x90', 0, 10, 0, 0};
    qToBigEndian(quint32(14 + components), tile + 6);
    tile[10] = 0;
    tile[11] = 1;
    out += QByteArray(tile, 12) + QByteArray("\xFF\x93", 2) + QByteArray(components, '\0');
    out += QByteArray("\xFF\xD9", 2);
    return out;
}

// One 200 x 200 page drawing `image` (an image XObject's dictionary entries and its data) into
// the square from (50, 50) to (150, 150), with the line "Beside the image" above it. With
// `in_pattern` the square is filled with a tiling pattern whose cell draws the image.
inline QByteArray one_image_pdf(const QByteArray& image_dictionary, const QByteArray& image_data, bool in_pattern = false)
{
    const QByteArray draw = in_pattern ? "/Pattern cs /P scn 50 50 100 100 re f" : "q 100 0 0 100 50 50 cm /Im Do Q";
    const QByteArray resources = in_pattern ? "/Pattern << /P 7 0 R >>" : "/XObject << /Im 6 0 R >>";
    QList<QByteArray> objects
        = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F 5 0 R >> "
               + resources + " >> >>",
           pdf_stream({}, draw + " BT /F 10 Tf 20 170 Td (Beside the image) Tj ET"),
           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
           pdf_stream("/Type /XObject /Subtype /Image " + image_dictionary, image_data)};
    if (in_pattern)
        objects << pdf_stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 100 100] /XStep 100 "
                              "/YStep 100 /Matrix [1 0 0 1 50 50] /Resources << /XObject << /Im 6 0 R >> >>",
                              "q 100 0 0 100 0 0 cm /Im Do Q");
    return pdf_from_objects(objects);
}

inline QByteArray progressive_jpeg_pdf(int width, int height, int components)
{
    return one_image_pdf("/Width " + QByteArray::number(width) + " /Height " + QByteArray::number(height)
                             + " /ColorSpace " + (components == 1 ? "/DeviceGray" : "/DeviceRGB")
                             + " /BitsPerComponent 8 /Filter /DCTDecode",
                         progressive_jpeg(width, height, components));
}

inline QByteArray jpx_pdf(int width, int height, int components, bool in_pattern = false)
{
    return one_image_pdf("/Width " + QByteArray::number(width) + " /Height " + QByteArray::number(height)
                             + " /Filter /JPXDecode",
                         jpx_codestream(quint32(width), quint32(height), components), in_pattern);
}

// Three pages that inherit one /Resources listing a form of `megabytes` MB of path operators,
// inflated twice, whose legend string is `legend`; only the second page draws it. Each path is
// stroked, or with `painted` false ended unpainted, which draws in a fraction of the time. The
// first page shows `first_page`, one line each.
inline QByteArray listed_form_document(const QByteArray& legend, int megabytes, bool painted = true,
                                       const QList<QByteArray>& first_page = {"Page one text"})
{
    const QByteArray path = painted ? "0 0 m 100 100 l S\n" : "0 0 m 100 100 l n\n";
    const QByteArray paths = path.repeated(megabytes * (1 << 20) / 18);
    const QByteArray form = "BT /F1 8 Tf 10 10 Td (" + legend + ") Tj ET\n" + paths;
    const QByteArray once = qCompress(form, 9).mid(4);
    QByteArray first_page_content = "BT /F1 12 Tf 14 TL 10 100 Td";
    for (const QByteArray& line : first_page)
        first_page_content += " (" + line + ") Tj T*";
    first_page_content += " ET";
    const auto page = [](const QByteArray& content) {
        return "<< /Type /Page /Parent 2 0 R /Contents " + content + " >>";
    };
    return pdf_from_objects(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 200 200] /Resources << /Font << /F1 6 0 "
         "R >> /XObject << /Fm0 7 0 R >> >> >>",
         page("8 0 R"), page("9 0 R"), page("10 0 R"),
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
         pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Filter [/FlateDecode /FlateDecode]",
                    qCompress(once, 9).mid(4)),
         pdf_stream({}, first_page_content),
         pdf_stream({}, "q /Fm0 Do Q"),
         pdf_stream({}, "BT /F1 12 Tf 10 100 Td (Page three text) Tj ET")});
}

// Where a page paints its shading: in its own content, inside a form XObject, as the cell of a
// tiling pattern that fills the page, or as the one glyph of a Type 3 font, shown 200 points
// large, that is colour (d0) or a mask (d1). MuPDF paints a Type 3 glyph with a device of its own.
enum class ShadingPlace { Page, Form, TilingPattern, ColourGlyph, MaskGlyph };

// `pages` A5 pages showing "Page N"; each page of `shaded` (0-based) shows "Before the shading",
// then paints one free-form triangle mesh (shading type 4) of `triangles` triangles at `place`,
// each triangle spanning about half of the page (of the glyph), then "After the shading". A few
// kilobytes: the mesh repeats.
inline QByteArray placed_shading_pdf(ShadingPlace place, int triangles, int pages, const QList<int>& shaded)
{
    const bool glyph = place == ShadingPlace::ColourGlyph || place == ShadingPlace::MaskGlyph;
    // Points hopping across the page: each triangle takes the last two and the next.
    static const quint16 corners[][2] = {{0, 0}, {65535, 2000}, {1000, 65535}, {64000, 64000}, {30000, 0}, {0, 40000}, {65535, 30000}};
    QByteArray mesh;
    for (int vertex = 0; vertex < triangles + 2; ++vertex) {
        const auto* corner = corners[vertex % 7];
        mesh += char(vertex < 3 ? 0 : 1);
        for (const quint16 coordinate : {corner[0], corner[1]}) {
            mesh += char(coordinate >> 8);
            mesh += char(coordinate & 0xff);
        }
        mesh += char(vertex * 37 % 256);
        mesh += char(vertex * 91 % 256);
        mesh += char(255 - vertex % 256);
    }
    const QByteArray area = glyph ? "0 1000 0 1000" : "0 420 0 595";
    const QByteArray shading = "/Shading << /Sh 4 0 R >>";
    QList<QByteArray> objects = {"<< /Type /Catalog /Pages 2 0 R >>", {},
                                 "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                 pdf_stream("/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 /BitsPerComponent 8 "
                                            "/BitsPerFlag 8 /Decode [" + area + " 0 1 0 1 0 1] /Filter /FlateDecode",
                                            deflated(mesh))};
    QByteArray resources = shading;
    QByteArray painting = "q /Sh sh Q";
    switch (place) {
    case ShadingPlace::Page:
        break;
    case ShadingPlace::Form:
        objects << pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 420 595] /Resources << " + shading + " >>",
                              "/Sh sh");
        resources = "/XObject << /Fm 5 0 R >>";
        painting = "q /Fm Do Q";
        break;
    case ShadingPlace::TilingPattern:
        objects << pdf_stream("/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 420 595] "
                              "/XStep 420 /YStep 595 /Resources << " + shading + " >>",
                              "/Sh sh");
        resources = "/Pattern << /P 5 0 R >>";
        painting = "q /Pattern cs /P scn 0 0 420 595 re f Q";
        break;
    case ShadingPlace::ColourGlyph:
    case ShadingPlace::MaskGlyph:
        objects << "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                   "/CharProcs << /g1 6 0 R >> /Encoding << /Type /Encoding /Differences [1 /g1] >> /FirstChar 1 "
                   "/LastChar 1 /Widths [1000] /Resources << " + shading + " >> >>";
        objects << pdf_stream({}, (place == ShadingPlace::ColourGlyph ? "1000 0 d0 " : "1000 0 0 0 1000 1000 d1 ")
                                      + QByteArray("/Sh sh"));
        resources = {};
        painting = "BT /G 200 Tf 100 200 Td (\\001) Tj ET";
        break;
    }
    QByteArray kids;
    for (int page = 0; page < pages; ++page) {
        const qsizetype self = objects.size() + 1;
        kids += QByteArray::number(self) + " 0 R ";
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents " + QByteArray::number(self + 1)
                       + " 0 R /Resources << /Font << /F 3 0 R" + (glyph ? " /G 5 0 R" : "") + " >> " + resources
                       + " >> >>";
        objects << pdf_stream({}, shaded.contains(page)
                                      ? "BT /F 14 Tf 40 550 Td (Before the shading) Tj ET " + painting
                                            + " BT /F 14 Tf 40 40 Td (After the shading) Tj ET"
                                      : "BT /F 24 Tf 60 500 Td (Page " + QByteArray::number(page + 1) + ") Tj ET");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return pdf_from_objects(objects);
}

// The same with the mesh in the page's own content.
inline QByteArray large_shading_pdf(int triangles, int pages = 1, int shaded = 0)
{
    return placed_shading_pdf(ShadingPlace::Page, triangles, pages, {shaded});
}

// One A4 page of Helvetica text with a margin note "New description" beside its first line and
// an icon over the note's end, drawn with a glyph of a Type3 font that names it "g1" and gives it
// no character, as a symbol font's icon stands beside a changed paragraph. MuPDF reads the icon
// as U+FFFD, on a line of its own.
inline QByteArray icon_glyph_pdf()
{
    const QByteArray content = "BT /H 12 Tf 160 700 Td (Please note that the icon marks a change) Tj ET\n"
                               "BT /I 17 Tf 120 692 Td (\\001) Tj ET\n"
                               "BT /H 8 Tf 82 697 Td (New description) Tj ET\n"
                               "BT /H 12 Tf 160 686 Td (made in this version.) Tj ET";
    return pdf_from_objects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
         "/Resources << /Font << /H 5 0 R /I 6 0 R >> >> >>",
         pdf_stream({}, content), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
         "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
         "/CharProcs << /g1 7 0 R >> /Encoding << /Type /Encoding /Differences [1 /g1] >> /FirstChar 1 "
         "/LastChar 1 /Widths [1000] /Resources << >> >>",
         pdf_stream({}, "1000 0 0 0 1000 1000 d1 100 100 800 800 re f")});
}

} // namespace velmoran::test
