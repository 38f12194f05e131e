#include "core/ocr_search_services.h"

#include "core/log.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QMutex>

#include <algorithm>

namespace velmoran {

namespace {

const Logger logger(QStringLiteral("core.ocr_search_services"));

constexpr int SCANNED_TEST_PAGES = 3;
constexpr qsizetype SCANNED_TEXT_THRESHOLD = 100;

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

int OcrSearchServices::remove_source_index(qint64)
{
    return 0;
}

void OcrSearchServices::remove_ocr_analysis_cache_for_source(const QString&) {}

std::shared_ptr<OcrSearchServices> ocr_search_services()
{
    QMutexLocker lock(&services_mutex());
    return installed();
}

void install_ocr_search_services(std::shared_ptr<OcrSearchServices> services)
{
    QMutexLocker lock(&services_mutex());
    installed() = services ? std::move(services) : std::make_shared<OcrSearchServices>();
}

bool is_scanned_pdf(const QString& path)
{
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(path);
        const int pages = std::min(document.page_count(), SCANNED_TEST_PAGES);
        qsizetype total = 0;
        for (int i = 0; i < pages; ++i)
            total += text::length(document.page(i).text());
        return total < SCANNED_TEXT_THRESHOLD;
    } catch (const std::exception& failure) {
        logger.debug(QStringLiteral("Scanned-PDF test failed for %1: %2").arg(path, QString::fromUtf8(failure.what())));
        return false;
    } catch (...) {
        return false;
    }
}

} // namespace velmoran
