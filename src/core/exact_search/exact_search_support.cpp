// The shared pieces of exact search: its log, cancel tests, progress texts and file stamps.

#include "core/exact_search/exact_search_support.h"

#include "app_paths.h"
#include "core/i18n.h"
#include "util/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace velmoran::exact_search {

// Apart from this logger, the code is stateless helper functions. The cancel tests poll the
// caller's callback and leave by exception, so a long run unwinds without passing a result back,
// while text and file lookups turn failure into a fallback, an empty optional or an empty string.
const Logger search_engine_log(QStringLiteral("core.search_engine"));

SearchIndexingError indexing_cancelled()
{
    return SearchIndexingError(QStringLiteral("indexing_cancelled"), true,
                               QStringLiteral("Search indexing was cancelled."));
}

// An empty callback means the run cannot be cancelled.
void check_index_cancel(const CancelCallback& should_cancel)
{
    if (should_cancel && should_cancel())
        throw indexing_cancelled();
}

void check_search_cancel(const CancelCallback& should_cancel)
{
    if (should_cancel && should_cancel())
        throw SearchCancelled{};
}

QString translated(const QString& key, const QString& fallback)
{
    try {
        const QString value = I18n::instance().t(key);
        return value.isEmpty() ? fallback : value;
    } catch (...) {
        return fallback;
    }
}

QString progress_text(const QString& key, const QString& fallback, int current, int total)
{
    const QString pattern = translated(key, fallback);
    const text::Placeholders values{{QStringLiteral("current"), QString::number(current)},
                                    {QStringLiteral("total"), QString::number(total)}};
    if (const auto filled = text::format_named(pattern, values))
        return *filled;
    // Reached when the translated pattern cannot be filled. The result is dereferenced unchecked,
    // so `fallback` must be fillable from `current` and `total` alone.
    return *text::format_named(fallback, values);
}

std::optional<struct stat> stat_of(const QString& path)
{
    struct stat info {};
    // stat follows symbolic links, so the stamp is that of the file a link leads to.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

qint64 mtime_ns_of(const struct stat& info)
{
    // Widened before multiplying: 2 s and 5 ns give 2000000005.
    return qint64(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

std::optional<FileToken> examine(const QString& path)
{
    const std::optional<struct stat> info = stat_of(path);
    if (!info)
        return std::nullopt;
    return FileToken{mtime_ns_of(*info), qint64(info->st_size)};
}

QString resolved_path(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    // The canonical path is empty when nothing exists there; then ".." is folded textually, links
    // unresolved: "/a/b/../c" becomes "/a/c".
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

QString index_dir()
{
    return get_paths().index_dir;
}

QString row_text(const Row& row, const QString& column)
{
    return row.contains(column) ? row.value(column).toString() : QString();
}

} // namespace velmoran::exact_search
