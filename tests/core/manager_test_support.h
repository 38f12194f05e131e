/*
 * Gives manager tests recording versions of the semantic and OCR services, with short helpers for
 * SQL and fixture scripts. Each recorded call becomes a "name:argument" string in a list, so a
 * test can compare both the calls and their order. The SQL helpers take their connection from
 * DatabaseManager::connect(), and the two that write commit before they return.
 */
#pragma once

// Shared by the manager test executables (header-only: each executable has its own copy).

#include "core/ocr_search_services.h"
#include "core/semantic_services.h"
#include "database/db_manager.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <stdexcept>

namespace velmoran::test {

// Records every call the managers make into the semantic services.
class RecordingSemanticServices : public SemanticServices {
public:
    QStringList calls;
    bool fail_invalidate = false;

    void mark_project_stale(qint64 id) override { calls << QStringLiteral("project_stale:%1").arg(id); }
    void mark_project_source_stale(qint64 id) override { calls << QStringLiteral("link_stale:%1").arg(id); }
    void mark_project_source_pending(qint64 id) override { calls << QStringLiteral("link_pending:%1").arg(id); }
    void remove_project_index(qint64 id, const std::optional<QString>&) override
    {
        // The second argument is not recorded, so a test cannot tell from the entry which index
        // was named.
        calls << QStringLiteral("remove_index:%1").arg(id);
    }
    void invalidate_cached_results(const std::optional<QList<qint64>>& ids) override
    {
        // The throw comes before the append, so a failed call leaves no entry.
        if (fail_invalidate)
            throw std::runtime_error("cache unavailable");
        // Only the first id is recorded: {7, 9} gives "invalidate:7", while no list and an empty
        // list both give "invalidate:-1".
        calls << QStringLiteral("invalidate:%1").arg(ids && !ids->isEmpty() ? ids->first() : -1);
    }
};

// Records the clean-up calls of OCR and exact search.
class RecordingOcrSearchServices : public OcrSearchServices {
public:
    QStringList calls;
    int remove_source_index(qint64 id) override
    {
        calls << QStringLiteral("remove_source_index:%1").arg(id);
        return 0;
    }
    void remove_ocr_analysis_cache_for_source(const QString& path) override
    {
        calls << QStringLiteral("remove_ocr_cache:%1").arg(path);
    }
};

inline QVariant scalar(const QString& sql, const QVariantList& parameters = {})
{
    // A query without rows gives an invalid QVariant, which toInt() reads as 0.
    const std::optional<Row> row = DatabaseManager::connect()->execute(sql, parameters).fetchone();
    return row ? row->value(0) : QVariant();
}

inline qint64 execute_insert(const QString& sql, const QVariantList& parameters = {})
{
    const auto db = DatabaseManager::connect();
    const qint64 id = db->execute(sql, parameters).lastrowid();
    db->commit();
    return id;
}

inline void execute_commit(const QString& sql, const QVariantList& parameters = {})
{
    const auto db = DatabaseManager::connect();
    db->execute(sql, parameters);
    db->commit();
}

// Runs a fixture script of tests/fixtures into `folder`.
inline bool make_fixtures(const QString& script, const QString& folder)
{
    QProcess process;
    process.start(QStringLiteral("sh"), {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/") + script, folder});
    // A script that cannot start or runs past 60 seconds fails here before its exit code is read.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning("%s", process.readAllStandardError().constData());
        return false;
    }
    return true;
}

} // namespace velmoran::test
