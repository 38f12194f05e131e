#pragma once

#include <QString>

#include <memory>

// What the library and project managers need from OCR and exact search. The page-OCR cache
// clean-up is the real one; the search engine installs its index clean-up when it exists, until
// then that does nothing.
namespace velmoran {

class OcrSearchServices {
public:
    virtual ~OcrSearchServices() = default;

    // Drops the cached chunk data of the source and deletes data/index/source_<id>_meta.json and
    // a legacy source_<id>.npy; returns the number of files removed. May throw.
    virtual int remove_source_index(qint64 source_id);
    // Forgets every OCR result cached for that PDF path, in memory and on disk; an empty path
    // does nothing. May throw.
    virtual void remove_ocr_analysis_cache_for_source(const QString& pdf_path);
    // Deletes the exact-search index files of sources that no longer exist; returns how many.
    // Start-up ignores any failure.
    virtual int cleanup_orphan_indexes();
};

// The installed services, or the do-nothing default. Safe from any thread.
std::shared_ptr<OcrSearchServices> ocr_search_services();
// Installs `services` for the rest of the process; none restores the default.
void install_ocr_search_services(std::shared_ptr<OcrSearchServices> services);

} // namespace velmoran
