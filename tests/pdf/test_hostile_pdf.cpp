#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "support/raw_pdf.h"

#include <QColor>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <functional>

using namespace velmoran::pdf;

namespace {

using velmoran::test::pdf_from_objects;

QByteArray ref(qsizetype number)
{
    return QByteArray::number(number) + " 0 R";
}

// Catalog (1, with `catalog_extra`), page tree (2), one page (3) with `page_extra`; further
// objects from 4 on.
QList<QByteArray> one_page_document(const QByteArray& catalog_extra = {}, const QByteArray& page_extra = {},
                                    const char* media_box = "[0 0 200 200]")
{
    return {"<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox " + QByteArray(media_box) + " " + page_extra + " >>"};
}

// An outline whose entries nest `depth` levels, one entry per level.
QByteArray nested_outline(int depth)
{
    QList<QByteArray> objects = one_page_document("/Outlines 4 0 R");
    objects << "<< /Type /Outlines /First 5 0 R /Last 5 0 R /Count " + QByteArray::number(depth) + " >>";
    for (int level = 1; level <= depth; ++level) {
        const qsizetype self = objects.size() + 1;
        const QByteArray parent = level == 1 ? QByteArray("4 0 R") : ref(self - 1);
        QByteArray entry = "<< /Title (L" + QByteArray::number(level) + ") /Parent " + parent + " /Dest [3 0 R /Fit]";
        if (level < depth)
            entry += " /First " + ref(self + 1) + " /Last " + ref(self + 1) + " /Count 1";
        objects << entry + " >>";
    }
    return pdf_from_objects(objects);
}

// Forms that each draw the next form twice, `levels` deep, down to one filled square: 2^levels
// squares from a file of a few kilobytes.
QByteArray doubling_forms(int levels)
{
    QList<QByteArray> objects = one_page_document({}, "/Resources << /XObject << /F0 4 0 R >> >> /Contents " + ref(5 + levels));
    for (int level = 0; level < levels; ++level) {
        const QByteArray next = ref(objects.size() + 2);
        const QByteArray content = "q /A Do Q q /B Do Q";
        objects << "<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /XObject << /A " + next + " /B "
                       + next + " >> >> /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
                       + "\nendstream";
    }
    const QByteArray square = "0 0 1 1 re f";
    objects << "<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Length " + QByteArray::number(square.size())
                   + " >>\nstream\n" + square + "\nendstream";
    const QByteArray page_content = "/F0 Do";
    objects << "<< /Length " + QByteArray::number(page_content.size()) + " >>\nstream\n" + page_content + "\nendstream";
    return pdf_from_objects(objects);
}

} // namespace

// Files built to make the PDF layer loop, recurse or allocate without end: each must come back
// quickly with the answer a sound reading gives.
class TestHostilePdf : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    int _count = 0;

    PdfDocument open_bytes(const QByteArray& bytes)
    {
        const QString path = _dir.filePath(QStringLiteral("hostile%1.pdf").arg(++_count));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        file.close();
        return PdfDocument::open(path);
    }

private Q_SLOTS:
    // A number tree whose /Kids name the same node twice at each of 40 levels is read node by
    // node, not path by path (2^40 paths); the rules read stop at the page count plus one.
    void page_label_trees_are_read_once_per_node_and_bounded()
    {
        QList<QByteArray> objects = one_page_document("/PageLabels 4 0 R");
        constexpr int levels = 40;
        for (int level = 0; level < levels; ++level) {
            const qsizetype next = objects.size() + 2;
            objects << "<< /Kids [" + ref(next) + " " + ref(next) + "] >>";
        }
        objects << "<< /Nums [0 << /S /r /St 4 >>] >>";
        const PdfDocument shared = open_bytes(pdf_from_objects(objects));
        QCOMPARE(shared.page_label_rules(), (std::vector<PageLabelRule>{{0, QString(), QStringLiteral("r"), 4}}));
        QCOMPARE(shared.page_label(0), QStringLiteral("iv"));

        // A loop back to the root, and a leaf of 5000 rules for one page.
        objects = one_page_document("/PageLabels 4 0 R");
        objects << "<< /Kids [5 0 R 4 0 R] >>";
        QByteArray nums;
        for (int i = 0; i < 5000; ++i)
            nums += QByteArray::number(i) + " << /P (p" + QByteArray::number(i) + "-) >> ";
        objects << "<< /Kids [4 0 R 5 0 R] /Nums [" + nums + "] >>";
        const PdfDocument looping = open_bytes(pdf_from_objects(objects));
        const std::vector<PageLabelRule> rules = looping.page_label_rules();
        QCOMPARE(int(rules.size()), 2);
        QCOMPARE(looping.page_label(0), QStringLiteral("p0-"));

        // Deeper than any real tree: the rules below the bound are not read, the document opens.
        objects = one_page_document("/PageLabels 4 0 R");
        for (int level = 0; level < 100; ++level)
            objects << "<< /Kids [" + ref(objects.size() + 2) + "] >>";
        objects << "<< /Nums [0 << /S /D >>] >>";
        QVERIFY(open_bytes(pdf_from_objects(objects)).page_label_rules().empty());
    }

    // Forms that each draw the next form twice, 30 levels down to one image: 2^30 paths, one image.
    void shared_forms_are_walked_once_in_the_image_list()
    {
        QList<QByteArray> objects = one_page_document({}, "/Resources << /XObject << /F0 4 0 R >> >>");
        constexpr int levels = 30;
        for (int level = 0; level < levels; ++level) {
            const QByteArray next = ref(objects.size() + 2);
            objects << "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /A " + next
                           + " /B " + next + " >> >> /Length 0 >>\nstream\n\nendstream";
        }
        objects << "<< /Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceGray "
                   "/BitsPerComponent 8 /Length 2 >>\nstream\n\x80\x80\nendstream";
        const qsizetype image_xref = objects.size();
        // A resource dictionary that names itself through its own form.
        objects << "<< /XObject << /Self " + ref(objects.size() + 2) + " /Img " + ref(image_xref) + " >> >>";
        objects << "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources " + ref(objects.size())
                       + " /Length 0 >>\nstream\n\nendstream";
        objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /F0 4 0 R "
                     "/Loop " + ref(objects.size()) + " >> >> >>";

        const std::vector<PageImage> images = open_bytes(pdf_from_objects(objects)).page(0).images();
        QCOMPARE(int(images.size()), 1);
        QCOMPARE(images[0].xref, int(image_xref));
        QCOMPARE(images[0].width, 2);
        QCOMPARE(images[0].name, QStringLiteral("A"));
    }

    void rendering_is_capped_at_fifty_megapixels_data()
    {
        QTest::addColumn<QByteArray>("media_box");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QSize>("size"); // exact size, or empty when capped

        QTest::newRow("ordinary page as asked") << QByteArray("[0 0 200 100]") << 2.0 << QSize(400, 200);
        QTest::newRow("300000 points at 0.1") << QByteArray("[0 0 300000 300000]") << 0.1 << QSize();
        QTest::newRow("A4 at 1200 dpi") << QByteArray("[0 0 595 842]") << 1200 / 72.0 << QSize();
        QTest::newRow("a thin, tall strip") << QByteArray("[0 0 5 16000000]") << 1.0 << QSize();
    }

    // A page beyond the budget is drawn whole at a smaller scale: the same proportions, at most
    // 50 megapixels, and the image's resolution is the scale it was drawn at.
    void rendering_is_capped_at_fifty_megapixels()
    {
        QFETCH(QByteArray, media_box);
        QFETCH(double, scale);
        QFETCH(QSize, size);
        const PdfPage page = open_bytes(pdf_from_objects(one_page_document({}, {}, media_box.constData()))).page(0);
        const QImage image = page.render(scale);
        const double drawn = image.dotsPerMeterX() * 0.0254 / 72.0;
        if (size.isValid()) {
            QCOMPARE(image.size(), size);
            QVERIFY(std::abs(drawn - scale) < 1e-3);
            return;
        }
        QVERIFY(qint64(image.width()) * image.height() <= 50'000'000);
        QVERIFY(qint64(image.width()) * image.height() > 49'000'000);
        // The scale the longer side was drawn at gives the other side, and is the recorded one
        // (to the whole dots per metre the image keeps).
        const QRectF rect = page.rect();
        const double used = rect.width() >= rect.height() ? image.width() / rect.width() : image.height() / rect.height();
        QVERIFY(used < scale);
        QVERIFY(std::abs(image.width() - rect.width() * used) <= 1.0);
        QVERIFY(std::abs(image.height() - rect.height() * used) <= 1.0);
        QVERIFY(std::abs(drawn - used) <= 0.5 * 0.0254 / 72.0 + 1e-4 * used);
        QCOMPARE(image.pixel(image.width() / 2, image.height() / 2), qRgb(255, 255, 255));
    }

    // Drawing or reading the text of such a page stops at the page's budget and reports the page
    // as damaged, instead of running for hours; a cancel stops a drawing at once.
    void forms_drawn_twice_per_level_stop_at_the_page_budget()
    {
        const std::chrono::milliseconds usual = page_time_budget();
        set_page_time_budget(std::chrono::milliseconds(1000));
        const auto restore = qScopeGuard([usual] { set_page_time_budget(usual); });
        const PdfPage page = open_bytes(doubling_forms(40)).page(0);
        const auto kind_of = [](const std::function<void()>& work) {
            try {
                work();
            } catch (const PdfError& failure) {
                return int(failure.kind());
            }
            return -1;
        };
        QCOMPARE(kind_of([&] { page.render(0.5); }), int(PdfErrorKind::Damaged));
        QCOMPARE(kind_of([&] { page.text_page(); }), int(PdfErrorKind::Damaged));
        QCOMPARE(kind_of([&] { page.render(0.5, [] { return true; }); }), int(PdfErrorKind::Failed));

        // Ten levels are 1,024 squares: an ordinary page, drawn in full.
        const QImage image = open_bytes(doubling_forms(10)).page(0).render(1.0);
        QCOMPARE(image.pixelColor(0, 199), QColor(Qt::black));
        QCOMPARE(image.pixelColor(100, 100), QColor(Qt::white));
    }

    // A page tree with one object that is not a page, or a kid that names nothing: the pages that
    // can be found keep their sizes, the rest are marked invalid, and nothing throws.
    void a_damaged_page_tree_gives_the_pages_it_can_data()
    {
        QTest::addColumn<QByteArray>("middle");
        QTest::addColumn<bool>("middle_found");
        // MuPDF's lookup takes what is no page node for a page (mutool draws it blank), while
        // mapping the whole tree refuses it.
        QTest::newRow("a font among the kids")
            << QByteArray("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>") << true;
        QTest::newRow("a number among the kids") << QByteArray("42") << true;
        QTest::newRow("a pages node without kids") << QByteArray("<< /Type /Pages /Count 1 >>") << false;
    }
    void a_damaged_page_tree_gives_the_pages_it_can()
    {
        QFETCH(QByteArray, middle);
        QFETCH(bool, middle_found);
        QList<QByteArray> objects = one_page_document();
        objects[1] = "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>";
        objects << middle;
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] >>";
        const PdfDocument document = open_bytes(pdf_from_objects(objects));
        const std::vector<QSizeF> sizes = document.page_sizes();
        QCOMPARE(int(sizes.size()), 3);
        QCOMPARE(sizes[0], QSizeF(200, 200));
        QCOMPARE(sizes[1].isValid(), middle_found);
        QCOMPARE(sizes[2], QSizeF(300, 100));
        QCOMPARE(document.page(2).render(1.0).size(), QSize(300, 100));
    }

    // MuPDF reads a /Count past the int range as a negative number of pages.
    void a_page_count_past_the_int_range_is_zero()
    {
        QList<QByteArray> objects = one_page_document();
        objects[1] = "<< /Type /Pages /Kids [3 0 R] /Count 2147483648 >>";
        const PdfDocument document = open_bytes(pdf_from_objects(objects));
        QCOMPARE(document.page_count(), 0);
        QVERIFY_THROWS_EXCEPTION(PdfError, document.page(0));
        QVERIFY(document.page_label_rules().empty());
    }

    void outline_depth_is_checked_before_mupdf_loads_it()
    {
        const std::vector<OutlineEntry> deepest = open_bytes(nested_outline(256)).outline();
        QCOMPARE(int(deepest.size()), 256);
        QCOMPARE(deepest.back(), (OutlineEntry{256, QStringLiteral("L256"), 0}));
        QVERIFY(open_bytes(nested_outline(257)).outline().empty());
        // Deep enough to overflow the stack inside MuPDF's own loading.
        QVERIFY(open_bytes(nested_outline(60000)).outline().empty());

        // An entry that a deeper entry names again: no tree, no outline.
        QList<QByteArray> objects = one_page_document("/Outlines 4 0 R");
        objects << "<< /Type /Outlines /First 5 0 R /Last 6 0 R >>";
        objects << "<< /Title (A) /Parent 4 0 R /Next 6 0 R /First 7 0 R /Last 7 0 R >>";
        objects << "<< /Title (B) /Parent 4 0 R /Prev 5 0 R /First 5 0 R /Last 5 0 R >>";
        objects << "<< /Title (C) /Parent 5 0 R >>";
        QVERIFY(open_bytes(pdf_from_objects(objects)).outline().empty());
    }
};

QTEST_GUILESS_MAIN(TestHostilePdf)
#include "test_hostile_pdf.moc"
