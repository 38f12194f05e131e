#pragma once

#include <QList>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace velmoran {

// One highlighted line: the 0-based page and the line's edges as fractions of the page.
struct HighlightRecord {
    qint64 id = 0;
    qint64 project_source_id = 0;
    qint64 page_number = 0;
    double rect_x0 = 0.0;
    double rect_y0 = 0.0;
    double rect_x1 = 0.0;
    double rect_y1 = 0.0;
    QString highlighted_text;
    std::optional<QString> color; // "#AARRGGBB" as the viewer sent it
    QString created_at;
};

// What the viewer hands in for one highlighted line. The page must read as an integer and the
// edges as numbers, or the whole batch is refused.
struct HighlightInput {
    QVariant page_number;
    QVariant rect_x0;
    QVariant rect_y0;
    QVariant rect_x1;
    QVariant rect_y1;
    std::optional<QString> highlighted_text; // none stores empty text
    std::optional<QString> color;            // none stores null
};

struct NoteRecord {
    qint64 id = 0;
    qint64 project_source_id = 0;
    qint64 page_number = 0;
    QString note_text;
    std::optional<QString> color; // "#RRGGBB"
    std::optional<double> pos_x;
    std::optional<double> pos_y;
    QString created_at;
    QString updated_at;
};

// Highlights and sticky notes of a source within one project. Every change of their text or
// existence marks the link's semantic state stale after the commit; a colour change does not.
class AnnotationManager {
public:
    AnnotationManager() = delete;

    static std::optional<qint64> get_project_source_id(qint64 project_id, qint64 source_id);

    static qint64 add_highlight(qint64 project_source_id, const QVariant& page_number, const QVariant& rect_x0,
                                const QVariant& rect_y0, const QVariant& rect_x1, const QVariant& rect_y1,
                                const QString& text, const std::optional<QString>& color = std::nullopt);
    // One transaction and one stale mark for the whole selection; nothing is stored when any
    // input is refused or a statement fails (raised).
    static QList<qint64> add_highlights_batch(qint64 project_source_id, const std::vector<HighlightInput>& highlights);
    // Ordered by page, then creation.
    static std::vector<HighlightRecord> get_highlights(qint64 project_source_id);
    static void delete_highlight(qint64 highlight_id);
    // Repeated ids count once; returns the number deleted.
    static int delete_highlights_batch(const QList<qint64>& highlight_ids);
    static void update_highlight_color(qint64 highlight_id, const QString& color);
    static void clear_highlights(qint64 project_source_id);

    static qint64 add_note(qint64 project_source_id, qint64 page_number, const QString& text, double pos_x, double pos_y,
                           const std::optional<QString>& color = std::nullopt);
    static std::vector<NoteRecord> get_notes(qint64 project_source_id);
    static void update_note(qint64 note_id, const QString& text);
    static void delete_note(qint64 note_id);
    static void clear_notes(qint64 project_source_id);
};

} // namespace velmoran
