#include "ui/components/pdf_viewer_services.h"

#include "database/db_manager.h"
#include "pdf/pdf_types.h"
#include "util/text.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>

namespace velmoran::viewer_services {

namespace {

AnnotationRecords rows_to_records(Cursor cursor)
{
    AnnotationRecords records;
    for (const Row& row : cursor.fetchall())
        records.append(row.to_map());
    return records;
}

} // namespace

// The annotation queries stand here until the library managers land; the SQL is theirs to own.
std::optional<int> get_project_source_id(int project_id, int source_id)
{
    auto connection = DatabaseManager::connect();
    Cursor cursor = connection->execute(
        QStringLiteral("SELECT id FROM project_sources WHERE project_id = ? AND source_id = ?"),
        {project_id, source_id});
    const std::optional<Row> row = cursor.fetchone();
    if (!row)
        return std::nullopt;
    return static_cast<int>(row->value(0).toLongLong());
}

AnnotationRecords get_highlights(int project_source_id)
{
    auto connection = DatabaseManager::connect();
    return rows_to_records(connection->execute(
        QStringLiteral("SELECT id, project_source_id, page_number, rect_x0, rect_y0, rect_x1, rect_y1, "
                       "highlighted_text, color, created_at FROM highlights WHERE project_source_id = ? "
                       "ORDER BY page_number, id"),
        {project_source_id}));
}

AnnotationRecords get_notes(int project_source_id)
{
    auto connection = DatabaseManager::connect();
    return rows_to_records(connection->execute(
        QStringLiteral("SELECT id, project_source_id, page_number, note_text, color, pos_x, pos_y, created_at, "
                       "updated_at FROM notes WHERE project_source_id = ? ORDER BY page_number, id"),
        {project_source_id}));
}

void apply_popup_theme_compat(QWidget* widget)
{
    // The UI foundation's helper adds the light message-box look; until then the popup carries the
    // application's icon.
    if (widget)
        widget->setWindowIcon(QApplication::windowIcon());
}

bool should_ocr_page(const pdf::TextPage* page, const std::optional<QString>& native_text,
                     std::optional<int> native_unit_count, int min_native_chars, bool require_images)
{
    if (!page)
        return false;
    if (require_images) {
        const bool has_image = std::any_of(page->blocks.begin(), page->blocks.end(), [](const pdf::TextBlock& block) {
            return block.type == pdf::BlockType::Image;
        });
        if (!has_image)
            return false;
    }
    qsizetype length = 0;
    if (native_text)
        length = text::length(*native_text);
    else
        length = native_unit_count.value_or(0);
    return length <= 0 || length < std::max(1, min_native_chars);
}

} // namespace velmoran::viewer_services
