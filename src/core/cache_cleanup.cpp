/*
 * Measures and empties a fixed set of cache folders derived from the runtime paths. Both the size
 * query and the clearing take their folders from the same target list, which drops duplicates and
 * throws before anything is touched if a folder resolves outside the root. Clearing first makes
 * sure no component operation is active, then measures, empties the memory caches, replaces each
 * folder with an empty one and measures again. Sizes come from a walk over open directory
 * descriptors that skips what it cannot read, so they are a best-effort figure.
 */
#include "core/cache_cleanup.h"

#include "core/ocr_cache.h"
#include "core/ocr_install_manager.h"
#include "core/search_engine.h"
#include "core/semantic_install_manager.h"
#include "core/semantic_language_alignment.h"
#include "core/semantic_services.h"
#include "core/tree_removal.h"
#include "util/text.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

QStringList candidates(const RuntimePaths& p)
{
    return {p.ocr_downloads_dir,
            p.ocr_staging_dir,
            p.semantic_downloads_dir,
            p.semantic_staging_dir,
            QDir(p.index_dir).filePath(QStringLiteral("ocr_word_cache")),
            QDir(p.data_dir).filePath(QStringLiteral("tmp")),
            QDir(p.root_dir).filePath(QStringLiteral("tmp"))};
}

// Sums regular files below an open folder. Entries that vanish or cannot be read are skipped.
// Runs on the GUI thread, so it reads types from the directory entries and stats only files.
qint64 folder_bytes(int dir_fd)
{
    // On success the stream owns dir_fd and closedir releases it; on failure the descriptor is
    // still ours and must be closed here.
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return 0;
    }
    const int fd = ::dirfd(dir);
    qint64 total = 0;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        unsigned char type = entry->d_type;
        struct stat st {};
        // Some file systems report DT_UNKNOWN for every entry, so those need a stat to find out
        // whether they are files or folders.
        if (type == DT_UNKNOWN || type == DT_REG) {
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // A folder found this way falls through to the descent below; a link, socket or device
            // becomes DT_UNKNOWN and adds nothing.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            if (type == DT_REG) {
                total += st.st_size;
                continue;
            }
        }
        if (type == DT_DIR) {
            // Opening relative to the parent with O_NOFOLLOW makes an entry swapped for a link
            // after readdir fail to open instead of leading the walk elsewhere. Each nesting level
            // keeps one descriptor open.
            const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                total += folder_bytes(child);
        }
    }
    ::closedir(dir);
    return total;
}

qint64 directory_bytes(const QString& target)
{
    if (tree_removal::is_symlink(target))
        return 0;
    // A folder that does not exist yet fails to open and counts as 0.
    const int fd = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    return folder_bytes(fd);
}

qint64 total_bytes(const QStringList& targets)
{
    qint64 total = 0;
    for (const QString& target : targets)
        total += directory_bytes(target);
    return total;
}

void clear_target(const QString& target)
{
    if (tree_removal::is_symlink(target))
        throw Error(QStringLiteral("Refusing to clear a symbolic-link cache root."));
    tree_removal::remove_path(target);
    if (!QDir().mkpath(target))
        throw IoError(QStringLiteral("Unable to create %1").arg(target));
}

} // namespace

QStringList cache_cleanup_targets(const std::optional<RuntimePaths>& paths)
{
    const RuntimePaths& p = paths ? *paths : get_paths();
    const QString root = tree_removal::resolve_non_strict(p.root_dir);
    QSet<QString> seen;
    QStringList targets;
    for (const QString& candidate : candidates(p)) {
        const QString resolved = tree_removal::resolve_non_strict(candidate);
        // When data_dir and root_dir are the same folder, both "tmp" candidates give one key, so
        // its bytes are not counted twice.
        const QString key = text::casefold(resolved);
        if (seen.contains(key))
            continue;
        if (!tree_removal::lies_strictly_inside(resolved, root))
            throw Error(QStringLiteral("Cache target is outside the Velmoran data root: ") + resolved);
        seen.insert(key);
        // The unresolved path is kept so that clear_target can still see that the target itself is
        // a link.
        targets << candidate;
    }
    return targets;
}

qint64 reclaimable_cache_bytes(const std::optional<RuntimePaths>& paths)
{
    return total_bytes(cache_cleanup_targets(paths));
}

CacheCleanupResult clear_application_caches(const std::optional<RuntimePaths>& paths)
{
    const RuntimePaths& p = paths ? *paths : get_paths();
    // Both checks run (each removes its own stale locks) before deciding.
    const bool ocr_busy = ocr_component_operation_active(p);
    const bool semantic_busy = semantic_component_operation_active(p);
    if (ocr_busy || semantic_busy)
        throw CacheCleanupBusyError();

    // Throws here, before any cache is emptied, if one target lies outside the root.
    const QStringList targets = cache_cleanup_targets(p);
    const qint64 before = total_bytes(targets);

    clear_ocr_analysis_cache(false);
    SearchEngine::clear_exact_search_memory_caches();
    clear_language_center_cache();
    semantic_services()->invalidate_cached_results();

    CacheCleanupResult result;
    for (const QString& target : targets) {
        // A target that fails is recorded and the remaining ones are still cleared.
        try {
            clear_target(target);
        } catch (const Error& e) {
            result.failures << target + QStringLiteral(": ") + e.message();
        } catch (const std::exception& e) {
            result.failures << target + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
        }
    }
    result.remaining_bytes = total_bytes(targets);
    // Files written meanwhile can make the second figure larger: 100 before and 130 after gives 0,
    // not -30.
    result.reclaimed_bytes = std::max<qint64>(0, before - result.remaining_bytes);
    return result;
}

} // namespace velmoran
