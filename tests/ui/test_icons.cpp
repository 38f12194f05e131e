/*
 * Checks the stroke icons by drawing them to images and measuring the alpha of their pixels. The
 * helpers feed one another: render() yields an ARGB image, painted_bounds() tells where something
 * was drawn, and coverage() tells how much. The tests use these to tell drawings that keep fixed
 * coordinates from the two, trash and help, that follow the canvas size. Nothing is compared with
 * stored pictures, so expected values are rectangles, line widths or areas with a tolerance for
 * antialiasing.
 */
#include "ui/icons.h"

#include <QApplication>
#include <QImage>
#include <QRect>
#include <QTest>

#include <cmath>

using namespace velmoran;

namespace {

QImage render(const QString& kind, int size, double stroke = 1.6, const QString& colour = QStringLiteral("#1A1D2E"))
{
    return build_stroke_pixmap(kind, colour, size, stroke).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The smallest rectangle holding every painted pixel (null for a blank image).
QRect painted_bounds(const QImage& image)
{
    // Uniting a null rectangle with another gives the other one, so the first painted pixel sets
    // the bounds and a blank image leaves them null.
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

// Coverage summed over a region, in pixels: for a stroke crossing a column it is the stroke's
// thickness, for a dot its area.
double coverage(const QImage& image, const QRect& region)
{
    // Alpha is summed as a fraction, so two half-covered edge pixels count as one full pixel. The
    // region must lie inside the image, because pixel() has no valid answer outside it.
    double sum = 0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            sum += qAlpha(image.pixel(x, y)) / 255.0;
    return sum;
}

} // namespace

class TestIcons : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void every_kind_draws_within_its_canvas_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("size");
        const char* kinds[] = {"settings", "help", "donate", "star", "up", "down", "left", "right", "add", "remove",
                               "trash", "search", "more_horizontal", "fit_width", "fit_page", "semantic_search",
                               "close", "file", "highlight", "note", "info"};
        for (const char* kind : kinds)
            QTest::newRow(kind) << QString::fromLatin1(kind) << 16;
        QTest::newRow("project_import") << QStringLiteral("project_import") << 18;
    }

    void every_kind_draws_within_its_canvas()
    {
        QFETCH(QString, kind);
        QFETCH(int, size);
        const QPixmap pixmap = build_stroke_pixmap(kind, QStringLiteral("#4B5EC7"), size);
        QCOMPARE(pixmap.size(), QSize(size, size));
        QCOMPARE(pixmap.devicePixelRatio(), 1.0);
        // These bounds are compared with a canvas 8 pixels larger, drawn in another colour, since
        // alpha alone counts. Help and trash are left out because they change with the canvas.
        const QRect bounds = painted_bounds(pixmap.toImage().convertToFormat(QImage::Format_ARGB32));
        QVERIFY(!bounds.isNull());
        // The drawing fits its canvas: a larger canvas shows nothing more.
        if (kind != QLatin1String("help") && kind != QLatin1String("trash"))
            QCOMPARE(painted_bounds(render(kind, size + 8)), bounds);

        const QIcon icon = build_stroke_icon(kind, QStringLiteral("#4B5EC7"), size);
        QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(size, size)});
    }

    void unknown_kind_is_a_transparent_canvas()
    {
        const QImage image = render(QStringLiteral("rocket"), 16);
        QCOMPARE(image.size(), QSize(16, 16));
        QVERIFY(painted_bounds(image).isNull());
        // The blank canvas still takes the requested size, so a layout gets the same space for an
        // unknown kind.
        QCOMPARE(render(QStringLiteral("rocket"), 30).size(), QSize(30, 30));
        QVERIFY(build_stroke_pixmap(QStringLiteral("search"), QStringLiteral("#000000"), 0).isNull());
    }

    void drawings_keep_their_place_on_other_canvases()
    {
        const QRect search = painted_bounds(render(QStringLiteral("search"), 24));
        // On a canvas of 24 the drawing stays in the top left 15 by 15 pixels; a scaled or centred
        // one would leave them.
        QVERIFY(QRect(0, 0, 15, 15).contains(search));
        QCOMPARE(search, painted_bounds(render(QStringLiteral("search"), 16)));

        const QImage close = render(QStringLiteral("close"), 12);
        // The opposite results in two corners show a drawing that is clipped at its fixed place,
        // not centred: a centred cross would treat both alike.
        QVERIFY(qAlpha(close.pixel(11, 11)) > 0);
        QVERIFY(qAlpha(close.pixel(11, 0)) == 0);
    }

    void trash_scales_with_the_canvas()
    {
        // Across the inner line at design x 10 (and nothing else) the coverage of one row is the
        // pen width (within what antialiasing adds on a pixel boundary).
        auto line_thickness = [](int size, double stroke) {
            // The trash is designed on a grid of 24. At size 20 the scale is 0.833, so columns 7
            // to 9 of row 11 are summed.
            const double scale = size / 24.0;
            const QImage image = render(QStringLiteral("trash"), size, stroke);
            const int left = static_cast<int>(std::floor(8.5 * scale));
            const int right = static_cast<int>(std::floor(11.5 * scale));
            return coverage(image, QRect(left, static_cast<int>(13.5 * scale), right - left + 1, 1));
        };
        QVERIFY(std::abs(line_thickness(24, 1.8) - 1.8) < 0.4);
        QVERIFY(std::abs(line_thickness(20, 1.8) - 1.8) < 0.4);
        // The expected width is 1.8 doubled. Plain scaling by 40 / 24 would give 3.0, which the
        // tolerance of 0.4 rules out.
        QVERIFY(std::abs(line_thickness(40, 1.8) - 3.6) < 0.4);

        QCOMPARE(painted_bounds(render(QStringLiteral("trash"), 24, 1.0)), QRect(2, 2, 20, 20));
        const QRect at_twenty = painted_bounds(render(QStringLiteral("trash"), 20, 1.0));
        // An unscaled drawing would be cut at pixel 19 in both directions and fail both limits.
        QVERIFY(at_twenty.right() <= 17 && at_twenty.bottom() <= 18);
    }

    void help_glyph_grows_with_the_canvas()
    {
        // The glyph is clipped to its rectangle on small canvases, so only growth is observable.
        auto glyph_height = [](int size) { return painted_bounds(render(QStringLiteral("help"), size)).height(); };
        QVERIFY(glyph_height(18) > glyph_height(14));
        QVERIFY(glyph_height(24) > glyph_height(18));
    }

    void more_horizontal_dots_have_a_minimum_width()
    {
        // Columns 1 to 6 and rows 5 to 10 frame a single dot, so the sum is its area.
        auto dot_area = [](double stroke) {
            return coverage(render(QStringLiteral("more_horizontal"), 16, stroke), QRect(1, 5, 6, 6));
        };
        const double pi = std::acos(-1.0);
        // Both thinner strokes must give the area for radius 1.2, about 4.52, while stroke 2.0
        // gives radius 1.4, about 6.16. The gap of 1.64 exceeds both tolerances together.
        QVERIFY(std::abs(dot_area(1.55) - pi * 1.2 * 1.2) < 0.6);
        QVERIFY(std::abs(dot_area(1.0) - pi * 1.2 * 1.2) < 0.6);
        QVERIFY(std::abs(dot_area(2.0) - pi * 1.4 * 1.4) < 0.6);
    }
};

QTEST_MAIN(TestIcons)
#include "test_icons.moc"
