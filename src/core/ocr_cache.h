#pragma once

#include "core/ocr_core.h"

#include <QString>

#include <functional>
#include <optional>

// The memory and disk caches of page OCR. Three process-wide memory caches (language choices, word
// results, text results), each behind its own lock, and a size-bounded disk cache of gzip payloads
// under data/index/ocr_word_cache/ whose names and contents carry only a digest of the document
// path. One disk-cache lock covers every disk operation and is always taken before a memory lock.
namespace velmoran {

// Empties the memory caches and the reconcile records; with `include_disk` also deletes and
// recreates the disk cache folder (`cache_root`, else data/index/ocr_word_cache/).
void clear_ocr_analysis_cache(bool include_disk = false, const std::optional<QString>& cache_root = std::nullopt);
// Drops every memory entry and every disk payload of one source path.
void remove_ocr_analysis_cache_for_source(const QString& file_path);

namespace ocr_cache {

inline constexpr int LANG_CACHE_LIMIT = 512;
inline constexpr int WORD_CACHE_LIMIT = 64;
inline constexpr int TEXT_CACHE_LIMIT = 128;
inline constexpr qint64 DISK_LIMIT_BYTES = 536870912;
inline constexpr int TEXT_CACHE_VERSION = 2;
// 4: a word's line is a line of the page (Tesseract's paragraph included) and words come in
// reading order; payloads of 3 are not read and their pages are recognised again.
inline constexpr int WORD_CACHE_VERSION = 4;

QString normalize_source_path(const QString& path);

struct SourceStamp {
    QString path; // normalised; empty when the path gives none
    qint64 size = 0;
    qint64 mtime_ns = 0;
};
SourceStamp source_stamp(const QString& file_path);
QString source_hex(const QString& normalized_path);
QString source_digest(const QString& normalized_path);

// SHA-256 over the configured command and the model files of its language-data folder.
QString runtime_signature(const QString& command, const std::optional<QString>& tessdata_prefix);

struct LangKey {
    QString path;
    qint64 size = 0, mtime_ns = 0;
    int page = 0;
};
struct WordKey {
    QString path;
    qint64 size = 0, mtime_ns = 0;
    int page = 0;
    double scale = 0, min_confidence = 0;
    QString profile;
};
struct TextKey {
    QString path;
    qint64 size = 0, mtime_ns = 0;
    int page = 0;
    double scale = 0;
    QString profile, language, signature;
};

std::optional<LangKey> lang_key(const std::optional<QString>& file_path, std::optional<int> page_index);
std::optional<WordKey> word_key(const std::optional<QString>& file_path, std::optional<int> page_index, double scale,
                                double min_confidence, const QString& profile);
std::optional<TextKey> text_key(const std::optional<QString>& file_path, std::optional<int> page_index, double scale,
                                const std::optional<QString>& profile, const std::optional<QString>& language,
                                const QString& signature);

QString word_payload_name(const WordKey& key);
QString text_payload_name(const TextKey& key);

std::optional<OCRLanguageSelection> lookup_lang(const LangKey& key);
void store_lang(const LangKey& key, const OCRLanguageSelection& value);
// Forgets every language choice (orientation included): a choice made while detection could not
// run must not outlive the runtime that failed it.
void clear_language_choices();
std::optional<PageOCRResult> lookup_words(const WordKey& key);
void store_words(const WordKey& key, const PageOCRResult& value);
std::optional<PageOCRResult> lookup_text(const TextKey& key);
void store_text(const TextKey& key, const PageOCRResult& value);
// The most recently used word result for that file version and page, whatever its scale,
// confidence or profile.
std::optional<PageOCRResult> lookup_words_any(const QString& path, qint64 size, qint64 mtime_ns, int page);

// The folder of the disk cache.
QString default_cache_root();

// Disk operations take the disk-cache lock themselves.
std::optional<PageOCRResult> load_text_payload(const TextKey& key, const QString& root = default_cache_root());
void save_text_payload(const TextKey& key, const PageOCRResult& value, const QString& root = default_cache_root());
std::optional<PageOCRResult> load_word_payload(const WordKey& key, const QString& root = default_cache_root());
void save_word_payload(const WordKey& key, const PageOCRResult& value, const QString& root = default_cache_root());
// A word look-up on disk that puts a hit into memory under the same disk-cache lock.
std::optional<PageOCRResult> load_word_payload_into_memory(const WordKey& key);

// The manifest as read (and reconciled when due, pruned when asked, then written when it changed).
struct ManifestEntry {
    QString path;
    qint64 size = 0;
    qint64 atime = 0;
    QString source_digest;
};
struct Manifest {
    qint64 total_size = 0;
    std::vector<ManifestEntry> entries; // in manifest order
};
Manifest read_manifest(const QString& root, bool prune = true);

// Clocks the disk cache reads; tests move them by hand. Empty functions mean the real clocks.
struct Clocks {
    std::function<double()> wall_seconds;
    std::function<qint64()> monotonic_ms;
};
void set_clocks(Clocks clocks);

} // namespace ocr_cache

} // namespace velmoran
