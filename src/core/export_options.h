#pragma once

#include <QString>
#include <QVariantMap>

namespace velmoran {

// The choices of the project export dialog: one flag per check box, all ticked when it opens.
struct ExportOptions {
    bool bibliography = true;
    bool citation_history = true;
    bool highlights = true;
    bool pdf_notes = true;
    bool project_notes = true;

    // The five flags under their keys `bibliography`, `citation_history`, `highlights`,
    // `pdf_notes` and `project_notes`.
    QVariantMap to_map() const;

    // Reads a mapping as the report export does: a missing flag counts as true, and the older
    // keys `citations` and `notes` stand in for a missing `citation_history` and `pdf_notes`.
    static ExportOptions from_map(const QVariantMap& options);

    bool operator==(const ExportOptions&) const = default;
};

// The report formats the export dialog offers ("md" is the default).
inline constexpr const char* EXPORT_FORMAT_MARKDOWN = "md";
inline constexpr const char* EXPORT_FORMAT_TEXT = "txt";

} // namespace velmoran
