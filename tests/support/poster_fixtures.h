#pragma once

// Posters whose one picture is too large to decode whole under a lowered memory budget
// (tests/fixtures/make_poster_fixtures.sh), and how a drawing of them compares with mutool's.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QString>

#include <cmath>
#include <cstdlib>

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
