#pragma once

#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRectF>
#include <QTransform>
#include <QString>
#include <QStringList>

#include <vector>

namespace velmoran::test {

// Where a drawn word ended up, as fractions of the page.
struct DrawnWord {
    QString text;
    QRectF box;
};

// A scan made at test time: `lines` drawn in black into a white image of `width_pt` points at
// `dpi`, placed alone on a PDF page of the same size. The page has an image block and no text.
// With `turn` (90, 180 or 270) the image was fed in turned clockwise by that much: the page takes
// the turned image's shape, and the drawn boxes are where the words lie on it.
inline std::vector<DrawnWord> make_scanned_pdf(const QString& path, const QStringList& lines, double width_pt = 300,
                                               const QString& family = QStringLiteral("DejaVu Sans"),
                                               double point_size = 16, int dpi = 150, int turn = 0)
{
    const double line_pt = point_size * 1.8;
    const double height_pt = 24 + line_pt * lines.size();
    const int w = static_cast<int>(width_pt * dpi / 72.0), h = static_cast<int>(height_pt * dpi / 72.0);
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(Qt::white);
    std::vector<DrawnWord> drawn;
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing);
        QFont font(family);
        font.setPixelSize(static_cast<int>(point_size * dpi / 72.0));
        painter.setFont(font);
        painter.setPen(Qt::black);
        const QFontMetricsF metrics(font);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            double x = 12 * dpi / 72.0;
            const double baseline = (12 + line_pt * (i + 0.75)) * dpi / 72.0;
            for (const QString& word : lines.at(i).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                painter.drawText(QPointF(x, baseline), word);
                const QRectF ink = metrics.tightBoundingRect(word).translated(x, baseline);
                drawn.push_back({word, QRectF(ink.left() / w, ink.top() / h, ink.width() / w, ink.height() / h)});
                x += metrics.horizontalAdvance(word + QLatin1Char(' '));
            }
        }
    }
    double page_w = width_pt, page_h = height_pt;
    if (turn % 360 != 0) {
        image = image.transformed(QTransform().rotate(turn));
        if (turn % 180 != 0)
            std::swap(page_w, page_h);
        for (DrawnWord& word : drawn) {
            const auto turned = [turn](QPointF p) {
                return turn == 90 ? QPointF(1 - p.y(), p.x()) : turn == 180 ? QPointF(1 - p.x(), 1 - p.y()) : QPointF(p.y(), 1 - p.x());
            };
            word.box = QRectF(turned(word.box.topLeft()), turned(word.box.bottomRight())).normalized();
        }
    }
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(page_w, page_h), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    painter.drawImage(QRectF(0, 0, page_w, page_h), image);
    painter.end();
    return drawn;
}

// Tesseract's TSV word data with one word row per entry (left, top, width, height in pixels).
struct TsvWord {
    QString text;
    double conf;
    int left, top, width, height;
    int block = 1, line = 1;
    int par = 1;
};

inline QByteArray make_tsv(const std::vector<TsvWord>& words)
{
    QByteArray out = "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
    out += "1\t1\t0\t0\t0\t0\t0\t0\t1000\t1000\t-1\t\n";
    int n = 0;
    for (const TsvWord& word : words) {
        out += QStringLiteral("5\t1\t%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8\t%9\t%10\n")
                   .arg(word.block)
                   .arg(word.par)
                   .arg(word.line)
                   .arg(++n)
                   .arg(word.left)
                   .arg(word.top)
                   .arg(word.width)
                   .arg(word.height)
                   .arg(word.conf)
                   .arg(word.text)
                   .toUtf8();
    }
    return out;
}

} // namespace velmoran::test
