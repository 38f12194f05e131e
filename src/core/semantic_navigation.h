#pragma once

#include "core/semantic_search/semantic_search_records.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <optional>

// The values with which a passage (a semantic result, a merged result card or a copied citation)
// is opened in the viewer. They carry no behaviour beyond construction and travel between windows
// by queued signals.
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

    const PassageAnchor& cover_anchor() const { return anchor; }

    // The target of a result in its mapping form (possibly a merged card). Throws
    // std::out_of_range when the record has no "source_id" and std::invalid_argument when
    // "source_id", "page_number", "end_page_number" or "row_id" is no whole number; anchor fields
    // never throw (unusable values become empty).
    static SemanticOpenTarget from_result(const nlohmann::ordered_json& result, qint64 project_id,
                                          const QString& model_code = {});
    // The same for a record the windows pass around as a variant map (nested maps and lists
    // read as JSON objects and arrays).
    static SemanticOpenTarget from_result(const QVariantMap& result, qint64 project_id,
                                          const QString& model_code = {});

    bool operator==(const SemanticOpenTarget&) const = default;
};

// Nearby passages shown as one card.
struct SemanticResultGroup {
    QString group_id;
    QList<semantic_search::SemanticSearchResult> members;
    QString display_text;
    PassageAnchor cover_anchor;
    QList<PassageAnchor> highlight_anchors;
};

} // namespace velmoran
