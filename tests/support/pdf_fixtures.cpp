#include "support/pdf_fixtures.h"

#include <QFont>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace velmoran::test {

void make_pdf_lines(const QString& path, const QList<QStringList>& pages)
{
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QSizeF(595, 842), QPageSize::Point));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(10);
    painter.setFont(font);
    for (qsizetype p = 0; p < pages.size(); ++p) {
        if (p > 0)
            writer.newPage();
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

} // namespace velmoran::test
