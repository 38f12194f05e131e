/*
 * Draws short text lines into PDFs through one painter routine that both make_pdf overloads end
 * in, and builds numbered sentences to fill such pages.
 */
#include "support/pdf_fixtures.h"

#include <QFont>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace velmoran::test {

void make_pdf_lines(const QString& path, const QList<QStringList>& pages)
{
    QPdfWriter writer(path);
    // At 72 dpi one painter unit is one point, so the coordinates below are points.
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(10);
    painter.setFont(font);
    for (qsizetype p = 0; p < pages.size(); ++p) {
        // The writer starts with a page open; a break before the first entry would leave a blank
        // one.
        if (p > 0)
            writer.newPage();
        // Baselines run 80, 120, 160 and so on; the twentieth, at 840, is the last above the 842
        // pt edge. Nothing wraps.
        for (qsizetype line = 0; line < pages[p].size(); ++line)
            painter.drawText(QPointF(40, 80 + 40 * double(line)), pages[p][line]);
    }
    painter.end();
}

void make_pdf(const QString& path, const QStringList& pages)
{
    QList<QStringList> single_lines;
    single_lines.reserve(pages.size());
    for (const QString& page : pages)
        single_lines.append(QStringList{page});
    make_pdf_lines(path, single_lines);
}

void make_pdf(const QString& path, const QString& body)
{
    make_pdf(path, QStringList{body});
}

QStringList harbour_pages(int count, int first)
{
    static const QStringList heads{"Bal", "Cor", "Dun", "Fel", "Gar", "Hol", "Kel", "Lor", "Mar", "Nor", "Pel", "Ros"};
    static const QStringList tails{"wick", "ford", "mouth", "haven", "stead", "combe", "by", "ness", "ton", "moor", "dale",
                                   "holm", "gate", "wood", "burn", "field", "ley", "worth", "hope", "thorpe", "well"};
    // 12 heads by 21 tails give 252 names: 12 is "Balford", 252 is "Balwick" again, so pages 126
    // apart match. A negative index is out of range.
    const auto name = [](int i) { return heads[i % heads.size()] + tails[(i / heads.size()) % tails.size()]; };
    QStringList pages;
    for (int i = first; i < first + count; ++i)
        pages << QStringLiteral("Sea walls protect the harbour of %1 near %2.").arg(name(2 * i), name(2 * i + 1));
    return pages;
}

} // namespace velmoran::test
