#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "support/poster_fixtures.h"
#include "support/raw_pdf.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran::pdf;

namespace {

// MuPDF inflates content 4 KiB at a time, and the look for inline pictures searches each piece.
constexpr qsizetype PIECE = 4096;

// A page whose content draws a line of text, then vector strokes, then a 4000 x 4000 grey JPEG
// inline whose "BI" starts at byte `offset` of the content, compressed as content mostly is.
QByteArray plot_with_inline_picture(const QByteArray& jpeg, qsizetype offset)
{
    QByteArray content = "BT /F1 24 Tf 10 160 Td (Before) Tj ET\nq 120 0 0 120 0 0 cm\n";
    const QByteArray stroke = "0.1 0.2 m 0.3 0.4 l S\n";
    while (content.size() + stroke.size() <= offset)
        content += stroke;
    content += QByteArray(offset - content.size(), '\n');
    content += "BI /W 4000 /H 4000 /BPC 8 /CS /G /F /DCT ID " + jpeg + "\nEI Q\n";
    return velmoran::test::pdf_from_objects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 << "
         "/Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
         velmoran::test::pdf_stream("/Filter /FlateDecode", qCompress(content).mid(4))});
}

} // namespace

class TestInlineImages : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        const QString failure = velmoran::test::make_posters(_dir.path());
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QFile picture(_dir.filePath(QStringLiteral("poster_grey.jpg")));
        QVERIFY(picture.open(QIODevice::ReadOnly));
        _jpeg = picture.readAll();
    }

    void an_inline_picture_is_found_wherever_its_operator_lies_data()
    {
        QTest::addColumn<qsizetype>("offset");
        QTest::newRow("at the start") << qsizetype(100);
        // "BI" straddling two pieces, ending one with its delimiter starting the next, or wholly
        // inside one.
        for (qsizetype before = 3; before >= -1; --before)
            QTest::addRow("at byte %lld", qlonglong(PIECE - before)) << PIECE - before;
        QTest::addRow("at byte %lld", qlonglong(5 * PIECE - 1)) << 5 * PIECE - 1;
        QTest::newRow("past a megabyte of strokes") << qsizetype(3 << 20);
    }

    // Whatever the content's length and wherever the picture lies in it, the picture too large to
    // decode whole is found before the page is read and drawn from fewer samples; the text before
    // it stays.
    void an_inline_picture_is_found_wherever_its_operator_lies()
    {
        QFETCH(qsizetype, offset);
        const QString path = _dir.filePath(QStringLiteral("plot.pdf"));
        QFile file(path);
        const QByteArray bytes = plot_with_inline_picture(_jpeg, offset);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
        file.close();
        // Decoded whole, the picture takes libjpeg 32 MB.
        const qint64 usual = document_memory_budget();
        set_document_memory_budget(qint64(16) << 20);
        const auto restore = qScopeGuard([usual] { set_document_memory_budget(usual); });

        std::vector<ReducedImage> reduced;
        try {
            const PdfPage page = PdfDocument::open(path).page(0);
            QVERIFY(page.text().contains(QStringLiteral("Before")));
            reduced = page.reduced_images();
        } catch (const PdfError& failure) {
            // A picture the look missed is decoded whole, and the page runs out of its budget.
            QFAIL(qPrintable(failure.message()));
        }
        QCOMPARE(reduced.size(), size_t(1));
        QVERIFY(reduced[0].inline_image);
        QCOMPARE(reduced[0].size, QSize(4000, 4000));
        QCOMPARE(reduced[0].kept, QSize(500, 500));
    }

private:
    QTemporaryDir _dir;
    QByteArray _jpeg;
};

QTEST_GUILESS_MAIN(TestInlineImages)
#include "test_inline_images.moc"
