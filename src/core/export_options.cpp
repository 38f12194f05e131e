/*
 * Converts the export choices to and from a QVariantMap; each direction spells out its own keys,
 * so one renamed on a single side would read back as true.
 */
#include "core/export_options.h"

namespace velmoran {

namespace {

bool flag(const QVariantMap& options, const QString& key, const QString& older_key = {})
{
    // Presence decides, not the value: a key held with an invalid QVariant gives false, not the
    // default.
    if (options.contains(key))
        return options.value(key).toBool();
    if (!older_key.isEmpty() && options.contains(older_key))
        return options.value(older_key).toBool();
    return true;
}

} // namespace

QVariantMap ExportOptions::to_map() const
{
    return {
        {QStringLiteral("bibliography"), bibliography},
        {QStringLiteral("citation_history"), citation_history},
        {QStringLiteral("highlights"), highlights},
        {QStringLiteral("pdf_notes"), pdf_notes},
        {QStringLiteral("project_notes"), project_notes},
    };
}

ExportOptions ExportOptions::from_map(const QVariantMap& options)
{
    ExportOptions result;
    result.bibliography = flag(options, QStringLiteral("bibliography"));
    // With citation_history false and citations true this gives false, since the older key is read
    // only when the newer is absent.
    result.citation_history = flag(options, QStringLiteral("citation_history"), QStringLiteral("citations"));
    result.highlights = flag(options, QStringLiteral("highlights"));
    result.pdf_notes = flag(options, QStringLiteral("pdf_notes"), QStringLiteral("notes"));
    result.project_notes = flag(options, QStringLiteral("project_notes"));
    return result;
}

} // namespace velmoran
