/*
 * Keeps one process-wide source of OCR words behind a mutex and passes page look-ups to it, giving
 * a failed look-up the same empty result as a miss.
 */
#include "core/page_ocr_words.h"

#include "core/log.h"

#include <QMutex>

#include <exception>

namespace velmoran {

namespace {

const Logger page_ocr_words_log(QStringLiteral("core.page_ocr_words"));

struct Registry {
    QMutex mutex;
    std::shared_ptr<CachedOcrWordSource> source;
};

// Built on the first call, which C++ makes thread-safe, so no start-up order between source files
// matters.
Registry& registry()
{
    static Registry instance;
    return instance;
}

} // namespace

void set_cached_ocr_word_source(std::shared_ptr<CachedOcrWordSource> source)
{
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.source = std::move(source);
}

std::optional<PageOcrWords> cached_page_ocr_words(const QString& file_path, int page_index)
{
    if (file_path.isEmpty())
        return std::nullopt;
    // This copy owns a share of the source, so the call below can run after the mutex is released
    // without blocking other threads.
    std::shared_ptr<CachedOcrWordSource> source;
    {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        source = r.source;
    }
    if (!source)
        return std::nullopt;
    try {
        return source->get_cached_page_ocr_word_ratios(file_path, page_index);
    } catch (const std::exception& e) {
        page_ocr_words_log.debug(QStringLiteral("Cached OCR words could not be read: %1").arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

} // namespace velmoran
