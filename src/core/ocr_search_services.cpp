/*
 * Keeps one process-wide OcrSearchServices object behind a mutex, so reading and replacing it
 * cannot overlap. Callers get their own shared_ptr, so the object they use outlives a later
 * install.
 */
#include "core/ocr_search_services.h"

#include "core/ocr_cache.h"

#include <QMutex>

namespace velmoran {

namespace {

QMutex& services_mutex()
{
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<OcrSearchServices>& installed()
{
    static std::shared_ptr<OcrSearchServices> services = std::make_shared<OcrSearchServices>();
    return services;
}

} // namespace

int OcrSearchServices::cleanup_orphan_indexes()
{
    return 0;
}

int OcrSearchServices::remove_source_index(qint64)
{
    return 0;
}

void OcrSearchServices::remove_ocr_analysis_cache_for_source(const QString& pdf_path)
{
    // The qualified name selects the free function; unqualified, this method would call itself.
    velmoran::remove_ocr_analysis_cache_for_source(pdf_path);
}

std::shared_ptr<OcrSearchServices> ocr_search_services()
{
    QMutexLocker lock(&services_mutex());
    return installed();
}

void install_ocr_search_services(std::shared_ptr<OcrSearchServices> services)
{
    QMutexLocker lock(&services_mutex());
    // Null becomes a fresh default, so ocr_search_services() never returns null.
    installed() = services ? std::move(services) : std::make_shared<OcrSearchServices>();
}

} // namespace velmoran
