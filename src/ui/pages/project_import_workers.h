#pragma once

#include "core/crossref_client.h"
#include "core/library_manager.h"
#include "util/json_text.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <optional>

namespace velmoran {

// Imports one picked or dropped PDF into a project on its own database connection. A cancelled
// import (the thread's interruption request) ends without any signal.
class SourceImportThread : public QThread {
    Q_OBJECT

public:
    SourceImportThread(qint64 project_id, QString file_path, QObject* parent = nullptr);

    qint64 project_id() const { return _project_id; }
    const QString& file_path() const { return _file_path; }

Q_SIGNALS:
    void import_ready(const velmoran::ImportResult& result);
    void import_failed(const QString& file_path, const QString& error);

protected:
    void run() override;

private:
    qint64 _project_id;
    QString _file_path;
};

// Looks up the metadata of one new untitled source: hints from its PDF, its DOI, the registries.
// Uses no database connection. Always ends with exactly one of metadata_found (a registry record
// for the confirmation dialog) or manual_metadata_needed (the manual form's proposal), after the
// warnings the user should see.
class SourceProcessingThread : public QThread {
    Q_OBJECT

public:
    // `file_name`: the name the file was picked under, for the title hint (empty: the file's own).
    SourceProcessingThread(qint64 source_id, QString file_path, QString file_name = {}, QObject* parent = nullptr);

    qint64 source_id() const { return _source_id; }

    // Where the lookups of every processing thread send their registry requests; none restores
    // the build's addresses. Tests point it at a loopback server.
    static void set_lookup_endpoints(const std::optional<MetadataLookupEndpoints>& endpoints);

Q_SIGNALS:
    void metadata_found(qint64 source_id, const velmoran::json::Json& proposal);
    void manual_metadata_needed(qint64 source_id, const velmoran::json::Json& proposal);
    void warning_message(const QString& message);

protected:
    void run() override;

private:
    qint64 _source_id;
    QString _file_path;
    QString _file_name;
};

} // namespace velmoran

Q_DECLARE_METATYPE(velmoran::ImportResult)
