#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmoran {

// Optional context for finding a passage again on its page; everything is empty by default.
struct PassageAnchor {
    QString normalized_text;
    QString previous_context;
    QString next_context;
    // The index's text block number on the page.
    std::optional<int> block_id;
    std::optional<int> sentence_index;
    std::optional<int> character_offset;
    std::optional<int> character_end;

    bool operator==(const PassageAnchor&) const = default;
};

// Where to open a passage: a project, a source, the 0-based PDF page and the passage's text. The
// clipboard assistant fills the first four fields and leaves the rest at their defaults.
struct SemanticOpenTarget {
    qint64 project_id = 0;
    qint64 source_id = 0;
    int page_number = 0;
    QString passage;
    std::optional<int> end_page_number;
    std::optional<qint64> row_id;
    QString model_code;
    PassageAnchor anchor;
    QList<PassageAnchor> highlight_anchors;
    QStringList highlight_passages;

    bool operator==(const SemanticOpenTarget&) const = default;
};

} // namespace velmoran
