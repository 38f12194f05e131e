#pragma once

// PDFs made at test time and project links to them, for the workspace's indexing, search and
// OCR tests (header-only: each test executable has its own copy).

#include "core/citation_test_db.h"
#include "core/library_manager.h"
#include "core/search_engine.h"
#include "ui/components/source_card.h"
#include "ui/pages/project_view.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>

namespace velmoran::test {

// A PDF with a text layer: one page per entry, its lines drawn as text.
inline void make_text_pdf(const QString& path, const QList<QStringList>& pages)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A5));
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    painter.setFont(font);
    for (qsizetype p = 0; p < pages.size(); ++p) {
        if (p > 0)
            writer.newPage();
        for (qsizetype i = 0; i < pages[p].size(); ++i)
            painter.drawText(QPointF(30, 40 + 16 * i), pages[p][i]);
    }
}

// A page with a drawn frame and nothing to read: no text layer and no image.
inline void make_blank_pdf(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A5));
    QPainter painter(&writer);
    painter.drawRect(QRectF(40, 40, 200, 100));
}

// A scan: every page one image of the given lines, legible for Tesseract, without a text layer.
inline void make_scan_pdf(const QString& path, const QList<QStringList>& pages)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QSizeF page_pt(360, 200);
    QPdfWriter writer(path);
    writer.setResolution(72);
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setPageSize(QPageSize(page_pt, QPageSize::Point));
    QPainter painter(&writer);
    const double dpi = 200;
    for (qsizetype p = 0; p < pages.size(); ++p) {
        if (p > 0)
            writer.newPage();
        QImage image(static_cast<int>(page_pt.width() * dpi / 72), static_cast<int>(page_pt.height() * dpi / 72),
                     QImage::Format_RGB888);
        image.fill(Qt::white);
        {
            QPainter ink(&image);
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPixelSize(static_cast<int>(18 * dpi / 72));
            ink.setFont(font);
            ink.setPen(Qt::black);
            for (qsizetype i = 0; i < pages[p].size(); ++i)
                ink.drawText(QPointF(20 * dpi / 72, (40 + 34 * i) * dpi / 72), pages[p][i]);
        }
        painter.drawImage(QRectF(QPointF(0, 0), page_pt), image);
    }
}

struct LinkedPdf {
    qint64 source_id = 0;
    qint64 link_id = 0;
    QString path;
};

// A source row for the file, linked to the project.
inline LinkedPdf link_pdf(qint64 project_id, const QString& title, const QString& path, bool ocr_required = false)
{
    LinkedPdf linked;
    linked.path = path;
    linked.source_id = insert_row(
        QStringLiteral("INSERT INTO sources (file_path, source_type, title, authors, year, ocr_required) VALUES (?, ?, ?, ?, ?, ?)"),
        {path, QStringLiteral("book"), title, QStringLiteral(R"([{"last": "Berg", "first": "Ana"}])"), 2021,
         ocr_required ? 1 : 0});
    if (!LibraryManager::add_existing_source_to_project(project_id, linked.source_id))
        qFatal("link not made");
    linked.link_id = LibraryManager::get_project_source(project_id, linked.source_id)->id;
    return linked;
}

inline QString library_pdf(const QString& name)
{
    return QDir(get_paths().library_dir).filePath(name);
}

// The four index columns of a link.
struct IndexColumns {
    qint64 attempts = 0;
    qint64 auto_retry_done = 0;
    qint64 blocked = 0;
    QString key;
    bool operator==(const IndexColumns&) const = default;
};

// A failed comparison shows the four columns, not just that they differ.
inline char* toString(const IndexColumns& columns)
{
    return qstrdup(QStringLiteral("{%1, %2, %3, \"%4\"}")
                       .arg(columns.attempts)
                       .arg(columns.auto_retry_done)
                       .arg(columns.blocked)
                       .arg(columns.key)
                       .toUtf8()
                       .constData());
}

inline IndexColumns index_columns(qint64 project_id, qint64 source_id)
{
    const auto link = LibraryManager::get_project_source(project_id, source_id);
    if (!link)
        return {-1, -1, -1, QStringLiteral("missing")};
    return {link->index_attempt_count, link->index_auto_retry_done, link->index_blocked_after_failure,
            link->index_last_error_key};
}

inline SourceCard* card_for(const ProjectView& view, qint64 source_id)
{
    // The cards follow the page's list of records.
    const QList<SourceCard*> cards = view.cards();
    for (size_t i = 0; i < view._all_sources.size(); ++i) {
        if (view._all_sources[i].source.source.id == source_id)
            return cards.value(static_cast<qsizetype>(i));
    }
    return nullptr;
}

// The state of the card's index chip ("indexing", "paused", "searchable") or empty without one.
inline QString index_chip_state(SourceCard* card)
{
    if (!card)
        return QStringLiteral("no card");
    for (QPushButton* button : card->findChildren<QPushButton*>(QStringLiteral("sourceActionChipButton"))) {
        const QString state = button->property("state").toString();
        if (state == QLatin1String("indexing") || state == QLatin1String("paused") || state == QLatin1String("searchable"))
            return state;
    }
    return QString();
}

} // namespace velmoran::test
