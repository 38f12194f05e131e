#!/usr/bin/env python3
"""Writes the generated seed inputs under seeds/ (run from anywhere; python3 standard library only).

Each hostile seed is the smallest form of an input that once made a reader loop, recurse or
allocate without end. Hand-made seeds (copies of registry answers) live beside them.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def pdf(objects):
    """A PDF with an exact cross-reference table; object 1 is the catalog."""
    out = bytearray(b"%PDF-1.7\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def one_page(catalog_extra=b"", page_extra=b"", media_box=b"[0 0 200 200]"):
    return [b"<< /Type /Catalog /Pages 2 0 R " + catalog_extra + b" >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox " + media_box + b" " + page_extra + b" >>"]


def ordinary():
    """Two pages with text, an image drawn through a form, labels and a two-level outline."""
    content = b"BT /F1 12 Tf 20 150 Td (The quick brown fox) Tj 0 -16 Td (jumps over 42.) Tj ET q 50 0 0 20 20 40 cm /Fm Do Q"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R /PageLabels << /Nums [0 << /S /r >> 1 << /P (A-) /S /D /St 7 >>] >>"
        b" /Outlines 9 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R"
        b" /Resources << /Font << /F1 6 0 R >> /XObject << /Fm 7 0 R >> >> >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Rotate 90 /Contents 5 0 R"
        b" /Resources << /Font << /F1 6 0 R >> /XObject << /Fm 7 0 R >> >> >>",
        stream(b"", content),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Im 8 0 R >> >>",
               b"/Im Do"),
        stream(b"/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
               b"\x00\xff\xff\x00"),
        b"<< /Type /Outlines /First 10 0 R /Last 11 0 R /Count 3 >>",
        b"<< /Title (One) /Parent 9 0 R /Next 11 0 R /Dest [3 0 R /Fit] /First 12 0 R /Last 12 0 R /Count 1 >>",
        b"<< /Title (Two) /Parent 9 0 R /Prev 10 0 R /Dest [4 0 R /Fit] >>",
        b"<< /Title (One.One) /Parent 10 0 R /Dest [3 0 R /XYZ 0 100 0] >>",
    ]
    return pdf(objects)


def shared_label_tree(levels=40):
    """/PageLabels whose /Kids name the same node twice at every level: 2^40 paths, 41 nodes."""
    objects = one_page(b"/PageLabels 4 0 R")
    for _ in range(levels):
        following = len(objects) + 2
        objects.append(b"<< /Kids [%d 0 R %d 0 R] >>" % (following, following))
    objects.append(b"<< /Nums [0 << /S /r /St 4 >>] >>")
    return pdf(objects)


def shared_forms(levels=30):
    """Forms that each name the next form twice: 2^30 paths to one image."""
    objects = one_page(page_extra=b"/Resources << /XObject << /F0 4 0 R >> >>")
    for _ in range(levels):
        following = len(objects) + 2
        objects.append(stream(b"/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /A %d 0 R"
                              b" /B %d 0 R >> >>" % (following, following), b""))
    objects.append(stream(b"/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray"
                          b" /BitsPerComponent 8", b"\x80"))
    return pdf(objects)


def huge_page():
    """A page of 300,000 points square: gigapixels at any scale the viewer uses."""
    return pdf(one_page(media_box=b"[0 0 300000 300000]"))


def deep_outline(depth=300):
    """An outline nested past the depth MuPDF is asked to load."""
    objects = one_page(b"/Outlines 4 0 R")
    objects.append(b"<< /Type /Outlines /First 5 0 R /Last 5 0 R >>")
    for level in range(1, depth + 1):
        this = len(objects) + 1
        entry = b"<< /Title (%d) /Parent %d 0 R" % (level, this - 1)
        if level < depth:
            entry += b" /First %d 0 R /Last %d 0 R" % (this + 1, this + 1)
        objects.append(entry + b" >>")
    return pdf(objects)


def shared_outline():
    """An outline entry named again from below itself."""
    objects = one_page(b"/Outlines 4 0 R")
    objects += [b"<< /Type /Outlines /First 5 0 R /Last 6 0 R >>",
                b"<< /Title (A) /Parent 4 0 R /Next 6 0 R /First 7 0 R /Last 7 0 R >>",
                b"<< /Title (B) /Parent 4 0 R /Prev 5 0 R /First 5 0 R /Last 5 0 R >>",
                b"<< /Title (C) /Parent 5 0 R >>"]
    return pdf(objects)


def claimed_pages(count):
    """A page tree that claims `count` pages and holds one."""
    objects = one_page()
    objects[1] = b"<< /Type /Pages /Kids [3 0 R] /Count %d >>" % count
    return pdf(objects)


def nested(levels, opening, closing, inner=b"0"):
    return opening * levels + inner + closing * levels


SEEDS = {
    "pdf/ordinary.pdf": ordinary(),
    "pdf/shared_label_tree.pdf": shared_label_tree(),
    "pdf/shared_forms.pdf": shared_forms(),
    "pdf/huge_page.pdf": huge_page(),
    "pdf/deep_outline.pdf": deep_outline(),
    "pdf/shared_outline.pdf": shared_outline(),
    "pdf/claimed_pages.pdf": claimed_pages(2147483647),
    "pdf/claimed_pages_past_int.pdf": claimed_pages(2147483648),
    "json/nested_600.json": nested(600, b"[", b"]"),
    "json/nested_objects_600.json": nested(600, b'{"a":', b"}"),
    "json/brackets_in_strings.json": b'{"k": "[[[{{{\\"]]]", "l": ["\\\\", [1.5e300, -0.0, 1e-7]]}',
    "registry_answers/crossref_deep_message.json": b'{"message": {"title": ' + nested(600, b"[", b"]") + b"}}",
    "registry_answers/numbers_out_of_range.json":
        b'{"message": {"published": {"date-parts": [[1e300, -3, 18446744073709551615]]}},'
        b' "publication_year": -1e19, "data": {"attributes": {"publicationYear": 9223372036854775807}}}',
}


def main():
    for name, data in SEEDS.items():
        path = os.path.join(HERE, "seeds", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
