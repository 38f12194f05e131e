/*
 * Brings data from older storage folders into the current storage root at start and corrects the
 * absolute paths recorded in it. A run creates the runtime directories, checks the marker,
 * collects candidate folders, copies what the root lacks, and then rewrites paths in the database,
 * the deletion queue and the OCR record. Copying has to come first: the rewrites work on the files
 * in the root, and the queue and the OCR record are judged more strictly when this run brought
 * them in. Errors while merging or rewriting are gathered in a report instead of ending the run,
 * and they withhold the marker so that the next start tries again.
 */
#include "core/storage_migration.h"

#include "app_info.h"
#include "app_paths.h"
#include "core/log.h"
#include "core/ocr_install_manager.h"
#include "database/db_maintenance.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"
#include "util/text.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

const Logger storage_migration_log(QStringLiteral("core.storage_migration"));

using Json = nlohmann::ordered_json;

// A path cut up for comparison part by part. The anchor stays apart from the names so that a
// relative path, which has none, cannot be mistaken for an absolute one.
struct WindowsPath {
    QString anchor;     // drive and root, e.g. "c:\", "\", "\\server\share\" or "c:"
    QStringList names;
};

// Works on text alone and never touches the disk. "c:/Old//data/./x" gives the anchor "c:\" and
// the names Old, data, x; "/srv/app" gives the anchor "\" and the names srv, app, so paths of this
// platform go through the same comparison.
WindowsPath split_windows_path(QString path)
{
    // Both separators have to be one before anything is searched, or a path stored with forward
    // slashes would miss its prefix.
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    WindowsPath result;
    qsizetype pos = 0;
    if (path.startsWith(QLatin1String("\\\\"))) {
        // UNC: \\server\share is the drive.
        const qsizetype server_end = path.indexOf(QLatin1Char('\\'), 2);
        // In "\\server\share\x" the server ends at index 8 and the share at 14, so the first 14
        // characters become the anchor. Without a share the whole text is the anchor and no names
        // follow.
        const qsizetype share_end = server_end < 0 ? -1 : path.indexOf(QLatin1Char('\\'), server_end + 1);
        pos = share_end < 0 ? path.size() : share_end;
        result.anchor = path.left(pos);
    } else if (path.size() >= 2 && path[1] == QLatin1Char(':') && path[0].isLetter()) {
        result.anchor = path.left(2);
        pos = 2;
    }
    // The root separator belongs to the anchor, which keeps "c:\x" (from the root) distinct from
    // "c:x" (relative to the drive's current folder).
    if (pos < path.size() && path[pos] == QLatin1Char('\\')) {
        result.anchor += QLatin1Char('\\');
        ++pos;
    }
    for (const QString& name : path.mid(pos).split(QLatin1Char('\\'), Qt::SkipEmptyParts))
        if (name != QLatin1String("."))
            result.names << name;
    return result;
}

// Puts a non-empty anchor in front as a part of its own: "c:\Old\data" becomes "c:\", "Old",
// "data". A prefix test can then compare lists index by index.
QStringList windows_parts(const QString& path)
{
    const WindowsPath split = split_windows_path(path);
    QStringList parts = split.names;
    if (!split.anchor.isEmpty())
        parts.prepend(split.anchor);
    return parts;
}

// Case is ignored for paths of either platform, so "Data" and "data" count as the same folder.
bool same_part(const QString& a, const QString& b)
{
    return text::casefold(a) == text::casefold(b);
}

QString utc_stamp()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + QStringLiteral("+00:00");
}

// canonicalFilePath is empty for a path that does not exist; the cleaned absolute path stands in
// then, so the result can still be compared. For existing paths links are resolved, and two routes
// to one folder give the same text.
QString canonical_or_absolute(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// An empty base yields a path from the file system's root ("" and "Packages" give "/Packages"), so
// callers have to rule out an empty base themselves.
QString join(const QString& base, const QString& relative)
{
    return QDir::cleanPath(base + QLatin1Char('/') + relative);
}

// Report, marker and OCR record: atomic, two-space JSON, non-ASCII kept, final newline.
void write_json_atomically(const QString& target, const Json& value)
{
    QDir().mkpath(QFileInfo(target).absolutePath());
    const QFileInfo info(target);
    const QString stamp = QString::number(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0, 'f', 6);
    // The temporary lies in the target's own folder because a rename can replace a file atomically
    // only within one file system. Process id and time in the name keep two writers apart.
    const QString temporary = info.dir().filePath(
        QStringLiteral(".%1.%2.%3.tmp").arg(info.fileName()).arg(::getpid()).arg(stamp));
    QByteArray bytes = json::dump_bytes(value, json::DumpOptions::pretty(2, false));
    bytes += '\n';
    fs::write_file_atomic(target, bytes, temporary);
}

// Copies a file keeping its times and permissions, as a copy of older data should look untouched.
void copy_file_with_times(const QString& from, const QString& to)
{
    // QFile::copy neither creates missing folders nor overwrites an existing target; the first is
    // handled here, the second ends in the IoError below.
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile source(from);
    if (!source.copy(to))
        throw IoError(QStringLiteral("Cannot copy %1 to %2: %3").arg(from, to, source.errorString()));
    // Times are set after the copy, since writing the content would change them again. They are a
    // best effort: a failure here does not undo or fail the copy.
    struct stat st {};
    if (::stat(QFile::encodeName(from).constData(), &st) == 0) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, QFile::encodeName(to).constData(), times, 0);
    }
}

// One object serves one run: the report and the set of copied files build up over its steps and
// are not reset.
class Migration {
public:
    Migration(const RuntimePaths& paths, const StorageMigrationContext& context) : _paths(paths), _context(context)
    {
        // The fields get their starting values here, so the report has the same shape whichever
        // way the run ends. finish() replaces the status "unknown".
        _report["migration_version"] = 1;
        _report["timestamp_utc"] = utc_stamp().toStdString();
        _report["status"] = "unknown";
        _report["target_root"] = paths.root_dir.toStdString();
        _report["frozen_runtime"] = context.frozen;
        _report["env_override"] = context.env_override;
        _report["copied_files"] = 0;
        _report["rewritten_db_paths"] = 0;
        _report["rewritten_queue_paths"] = 0;
        _report["rewritten_ocr_paths"] = 0;
        _report["legacy_roots_scanned"] = Json::array();
        _report["legacy_roots_used"] = Json::array();
        _report["errors"] = Json::array();
    }

    // Returns the report for each way of ending. Raises when a runtime directory cannot be created
    // or the marker cannot be written; failures of a single folder or rewrite become entries in
    // "errors".
    Json run()
    {
        for (const QString& dir : _paths.runtime_directories())
            if (!QDir().mkpath(dir))
                throw IoError(QStringLiteral("Unable to create %1").arg(dir));

        // No marker is written on this path, so a later frozen run with the same root still looks
        // for older data.
        if (!_context.frozen)
            return finish(QStringLiteral("skipped_non_frozen"));
        // A marker alone is not enough: if the settings or the database have gone missing, the
        // merge runs again and fills the gap. The marker of a full reset is the exception. After
        // it both files may rightly be absent, and older data must not come back.
        if (QFileInfo::exists(_paths.migration_marker_path)
            && ((QFileInfo::exists(_paths.settings_path) && QFileInfo::exists(_paths.db_path))
                || marker_status() == QLatin1String(RESET_ALL_DATA_MARKER_STATUS)))
            return finish(QStringLiteral("skipped_marker_exists"));

        QStringList used;
        for (const QString& candidate : candidates()) {
            _report["legacy_roots_scanned"].push_back(candidate.toStdString());
            if (holds_older_data(candidate)) {
                used << candidate;
                _report["legacy_roots_used"].push_back(candidate.toStdString());
            }
        }
        // The marker spares later starts the search, as soon as settings and database exist beside
        // it.
        if (used.isEmpty()) {
            Json marker = marker_base(QStringLiteral("skipped_no_legacy_data"));
            write_json_atomically(_paths.migration_marker_path, marker);
            return finish(QStringLiteral("skipped_no_legacy_data"));
        }

        // Each folder has its own try block, so a failure ends the copying from that folder but
        // not from the next ones. What was copied before the failure stays.
        for (const QString& folder : used) {
            try {
                merge_folder(folder);
            } catch (const std::exception& e) {
                add_error(folder + QStringLiteral(": ") + QString::fromUtf8(e.what()));
            }
        }
        // The rewrites run even after a failed merge, because files that did arrive would
        // otherwise keep paths into the old folders. Each is caught separately so that one damaged
        // file does not hold up the others.
        try {
            _report["rewritten_db_paths"] = rewrite_database(used);
        } catch (const std::exception& e) {
            add_error(QStringLiteral("db_rewrite_failed: ") + QString::fromUtf8(e.what()));
        }
        try {
            _report["rewritten_queue_paths"] = rewrite_queue(used);
        } catch (const std::exception& e) {
            add_error(QStringLiteral("queue_rewrite_failed: ") + QString::fromUtf8(e.what()));
        }
        try {
            _report["rewritten_ocr_paths"] = rewrite_ocr_record(used);
        } catch (const std::exception& e) {
            add_error(QStringLiteral("ocr_rewrite_failed: ") + QString::fromUtf8(e.what()));
        }

        // Read after the merges and all three rewrites, so an error in any of them denies the
        // marker.
        const bool clean = _report["errors"].empty();
        const QString status = clean ? QStringLiteral("migrated") : QStringLiteral("migrated_with_warnings");
        if (clean) {
            Json marker = marker_base(status);
            marker["legacy_roots_used"] = _report["legacy_roots_used"];
            write_json_atomically(_paths.migration_marker_path, marker);
        } else {
            // Without a marker the next start copies whatever is still missing.
            QFile::remove(_paths.migration_marker_path);
        }
        return finish(status);
    }

private:
    // The last step of each path through run(): sets the status before writing, so the file and
    // the returned report agree.
    Json finish(const QString& status)
    {
        _report["status"] = status.toStdString();
        try {
            write_json_atomically(_paths.migration_report_path, _report);
        } catch (const std::exception& e) {
            // The report lives in the log folder. A log folder that cannot be written is no
            // reason to refuse the start; logging says so again once it is set up. Before that,
            // a warning goes to standard error.
            storage_migration_log.exception(LogLevel::Warning, QStringLiteral("The storage migration report cannot be written."), e);
        }
        return _report;
    }

    // An unreadable or malformed marker gives an empty status instead of raising, so a damaged
    // marker cannot stop the start.
    QString marker_status() const
    {
        try {
            // A named pipe or a device in the marker's place is no marker, never waited on.
            const std::optional<QByteArray> bytes = fs::read_small_file(_paths.migration_marker_path, 1 << 20);
            if (!bytes)
                return {};
            const Json marker = json::parse(*bytes);
            // The object check comes first because value() raises on any other JSON type.
            return marker.is_object() ? json::string_or(marker.value("status", Json())) : QString();
        } catch (const std::exception&) {
            return {};
        }
    }

    // Takes the time from the report, so the marker and the report of one run carry the same
    // stamp.
    Json marker_base(const QString& status) const
    {
        Json marker = Json::object();
        marker["migration_version"] = 1;
        marker["timestamp_utc"] = _report["timestamp_utc"];
        marker["status"] = status.toStdString();
        return marker;
    }

    void add_error(const QString& text) { _report["errors"].push_back(text.toStdString()); }

    // The order decides conflicts: merging copies only what is missing, so the first folder that
    // holds a file wins. The program's own folders come before the package folders.
    QStringList candidates() const
    {
        QStringList raw;
        raw << _context.executable_dir << _context.program_root;
        const QDir packages(join(_context.local_app_data, QStringLiteral("Packages")));
        // With an empty base, join would have produced "/Packages", an unrelated folder, hence the
        // test on the base itself as well as on the result.
        if (!_context.local_app_data.isEmpty() && packages.exists()) {
            // Sorting by name gives the same precedence among packages at each start.
            const QStringList names = packages.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
            for (const QString& name : names) {
                if (!name.startsWith(QLatin1String("Tavrun.Velmoran")))
                    continue;
                const QString package = packages.filePath(name);
                // The package folder and its inner folders are separate candidates, since data may
                // lie at any of these depths; holds_older_data picks the ones that count.
                raw << package;
                for (const char* sub : {"LocalCache", "LocalCache/Local", "LocalState", "RoamingState"}) {
                    const QString inner = join(package, QString::fromLatin1(sub));
                    if (QFileInfo(inner).isDir())
                        raw << inner;
                }
            }
        }
        QStringList result;
        const QString root = canonical_or_absolute(_paths.root_dir);
        for (const QString& path : raw) {
            if (path.isEmpty())
                continue;
            // Compared after resolving links, so that a folder reached by two routes is merged
            // once and the storage root is never merged into itself.
            const QString resolved = canonical_or_absolute(path);
            if (resolved == root || result.contains(resolved))
                continue;
            result << resolved;
        }
        return result;
    }

    // One of the four is enough, even an empty "logs" folder. Such a folder can lead to the status
    // "migrated" with no files copied.
    static bool holds_older_data(const QString& folder)
    {
        for (const char* marker : {"config/settings.json", "data/velmoran.db", "data/library", "logs"})
            if (QFileInfo::exists(join(folder, QString::fromLatin1(marker))))
                return true;
        return false;
    }

    // An existing target always stays, which keeps newer data in place and lets a repeated run
    // copy just the rest. The file is recorded and counted after the copy succeeded, as a failed
    // copy raises first.
    void copy_if_missing(const QString& from, const QString& to)
    {
        if (!QFileInfo(from).isFile() || QFileInfo::exists(to))
            return;
        copy_file_with_times(from, to);
        _copied.insert(QDir::cleanPath(to));
        _report["copied_files"] = _report["copied_files"].get<int>() + 1;
    }

    // Paths are cleaned both here and on insertion, so "data//x" and "data/x" are the same entry.
    bool copied_in_this_run(const QString& path) const { return _copied.contains(QDir::cleanPath(path)); }

    // The trailing slash keeps neighbours out: with the root "/srv/app", "/srv/app2/x" is not
    // inside, and neither is the root itself. Cleaning resolves ".." beforehand, so
    // "/srv/app/../x" is outside too. A relative path never matches.
    bool inside_root(const QString& path) const
    {
        const QString root = QDir::cleanPath(_paths.root_dir) + QLatin1Char('/');
        return QDir::cleanPath(path).startsWith(root);
    }

    // Copied through SQLite rather than byte for byte, so that commits still in the old
    // database's write-ahead log are not lost.
    void copy_database_if_missing(const QString& from)
    {
        if (!QFileInfo(from).isFile() || QFileInfo::exists(_paths.db_path))
            return;
        QDir().mkpath(QFileInfo(_paths.db_path).absolutePath());
        try {
            database::copy_database(from, _paths.db_path);
        } catch (...) {
            // A half-made database has to go: the existence test above would take it for a
            // finished one at the next start and never copy the real one.
            QFile::remove(_paths.db_path);
            throw;
        }
        struct stat st {};
        if (::stat(QFile::encodeName(from).constData(), &st) == 0) {
            const timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(AT_FDCWD, QFile::encodeName(_paths.db_path).constData(), times, 0);
        }
        _copied.insert(QDir::cleanPath(_paths.db_path));
        _report["copied_files"] = _report["copied_files"].get<int>() + 1;
    }

    // Single files are first come, first served, while trees are combined: of two old folders with
    // settings, the first one's are kept, but the library receives files from both. An exception
    // leaves the remaining steps for this folder undone.
    void merge_folder(const QString& folder)
    {
        copy_if_missing(join(folder, QStringLiteral("config/settings.json")), _paths.settings_path);
        copy_database_if_missing(join(folder, QStringLiteral("data/velmoran.db")));
        copy_if_missing(join(folder, QStringLiteral("data/pending_file_deletions.json")), _paths.queue_path);
        const std::pair<const char*, QString> trees[] = {
            {"data/library", _paths.library_dir},
            {"data/index", _paths.index_dir},
            {"data/exports", _paths.exports_dir},
            {"data/tessdata", _paths.tessdata_dir},
            {"data/tesseract_runtime", _paths.tesseract_runtime_dir},
            {"data/ocr", _paths.ocr_dir},
            {"data/semantic", _paths.semantic_dir},
            {"logs", _paths.logs_dir},
        };
        for (const auto& [relative, target] : trees) {
            const QString source = join(folder, QString::fromLatin1(relative));
            if (!QFileInfo(source).isDir())
                continue;
            // Hidden files are included, or names with a leading dot would be lost. Linked folders
            // are not entered, as FollowSymlinks is not given.
            QDirIterator it(source, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString file = it.next();
                // The place below the tree is kept: "a/b.pdf" under the old "data/library" becomes
                // "a/b.pdf" under the current library folder.
                copy_if_missing(file, join(target, QDir(source).relativeFilePath(file)));
            }
        }
    }

    // Also applies to a database that was already here, not just a copied one. Without a rewrite
    // function in the context nothing is changed and the count is 0.
    int rewrite_database(const QStringList& used)
    {
        if (!QFileInfo::exists(_paths.db_path) || !_context.rewrite_database_paths)
            return 0;
        PathPrefixPairs pairs;
        for (const QString& folder : used)
            pairs.emplace_back(join(folder, QStringLiteral("data/library")), _paths.library_dir);
        return _context.rewrite_database_paths(_paths.db_path, pairs);
    }

    // Returns how many entries got a new path; dropped entries and merged duplicates do not add to
    // it by themselves. A queue that is not valid JSON raises, which run() records; valid JSON
    // other than an array is left as it is.
    int rewrite_queue(const QStringList& used)
    {
        if (!QFileInfo::exists(_paths.queue_path))
            return 0;
        const Json queue = json::parse(fs::read_file(_paths.queue_path));
        if (!queue.is_array())
            return 0;
        PathPrefixPairs pairs;
        // The first matching pair wins, so the general "data" pair has to come after the special
        // ones. "data/library/a.pdf" goes to the library folder, while "data/x.tmp" falls through
        // to the data folder.
        for (const QString& folder : used) {
            pairs.emplace_back(join(folder, QStringLiteral("data/library")), _paths.library_dir);
            pairs.emplace_back(join(folder, QStringLiteral("data/index")), _paths.index_dir);
            pairs.emplace_back(join(folder, QStringLiteral("data/exports")), _paths.exports_dir);
            pairs.emplace_back(join(folder, QStringLiteral("logs")), _paths.logs_dir);
            pairs.emplace_back(join(folder, QStringLiteral("data")), _paths.data_dir);
        }
        // An imported queue may only name files inside this storage root: anything else would
        // let older data delete files the new installation does not own.
        const bool imported = copied_in_this_run(_paths.queue_path);
        int changed = 0;
        bool dropped = false;
        QStringList entries;
        for (const auto& item : queue) {
            // An item that is not a string is turned into its JSON text: the number 5 becomes "5",
            // which is outside the root and is dropped from an imported queue.
            const QString text = (item.is_string() ? json::to_qstring(item.get<std::string>())
                                                   : json::to_qstring(json::dump(item)))
                                     .trimmed();
            if (text.isEmpty())
                continue;
            const QString rewritten = rewrite_path_prefix(text, pairs);
            if (rewritten != text)
                ++changed;
            // Tested on the rewritten path, since the original still points into the old folder
            // and would always fail.
            if (imported && !inside_root(rewritten)) {
                dropped = true;
                continue;
            }
            // Two old folders can lead to one file here: their entries become equal after
            // rewriting, and one is kept.
            if (!entries.contains(rewritten))
                entries << rewritten;
        }
        // Trimmed blanks or duplicates alone do not cause a write; the file then stays as it was.
        if (changed != 0 || dropped) {
            Json out = Json::array();
            for (const QString& entry : entries)
                out.push_back(entry.toStdString());
            QFile file(_paths.queue_path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw IoError(QStringLiteral("Cannot write %1: %2").arg(_paths.queue_path, file.errorString()));
            file.write(json::dump_bytes(out, json::DumpOptions::pretty(2, false)));
        }
        return changed;
    }

    // Returns 0, 1 or 2 for the fields that got a new path, and 0 when an imported record is
    // discarded.
    int rewrite_ocr_record(const QStringList& used)
    {
        // A record that does not read as the runtime record is left alone.
        std::optional<OCRActiveRecord> record = read_active_record(_paths.ocr_active_path);
        if (!record)
            return 0;
        PathPrefixPairs pairs;
        for (const QString& folder : used) {
            pairs.emplace_back(join(folder, QStringLiteral("data/ocr")), _paths.ocr_dir);
            pairs.emplace_back(join(folder, QStringLiteral("data/tesseract_runtime")), _paths.tesseract_runtime_dir);
            pairs.emplace_back(join(folder, QStringLiteral("data/tessdata")), _paths.tessdata_dir);
        }
        int changed = 0;
        for (QString* field : {&record->executable, &record->tessdata_dir}) {
            // A blank field is no path: it is neither rewritten nor tested against the root
            // further down.
            if (field->trimmed().isEmpty())
                continue;
            const QString rewritten = rewrite_path_prefix(*field, pairs);
            if (rewritten != *field) {
                *field = rewritten;
                ++changed;
            }
        }
        // Has to follow the rewriting, which is what moves a copied runtime's paths into this
        // root. An imported record naming "/usr/bin/tesseract" is removed, while a record that was
        // already here may keep such a path.
        if (copied_in_this_run(_paths.ocr_active_path)) {
            // An imported runtime record is kept only when it points into this storage root.
            for (const QString* field : {&record->executable, &record->tessdata_dir}) {
                if (!field->trimmed().isEmpty() && !inside_root(*field)) {
                    QFile::remove(_paths.ocr_active_path);
                    return 0;
                }
            }
        }
        // An unchanged record is not written again, so a copied one keeps the times it was given.
        if (changed != 0)
            write_active_record(_paths.ocr_active_path, *record);
        return changed;
    }

    // Both are references, so the caller's objects have to outlive the migration.
    const RuntimePaths& _paths;
    const StorageMigrationContext& _context;
    Json _report = Json::object();
    // Cleaned target paths this run created. They tell imported files, whose paths must lie in the
    // root, from files that were here before.
    QSet<QString> _copied;
};

} // namespace

// Replaces the first matching prefix. With the pair "C:\Old\data" and "/srv/data", the path
// "c:/old/data/a/B.pdf" has 5 parts; the first 3 match and the last 2 are appended:
// "/srv/data/a/B.pdf". Whole names are compared, so "C:\Old\data2\x" does not match.
QString rewrite_path_prefix(const QString& path, const PathPrefixPairs& pairs)
{
    const QStringList parts = windows_parts(path);
    for (const auto& [old_prefix, new_prefix] : pairs) {
        const QStringList old_parts = windows_parts(old_prefix);
        // An empty prefix would match every path, and a path shorter than the prefix would be read
        // past its end in the loop below.
        if (old_parts.isEmpty() || parts.size() < old_parts.size())
            continue;
        bool match = true;
        for (qsizetype i = 0; i < old_parts.size() && match; ++i)
            match = same_part(parts[i], old_parts[i]);
        if (!match)
            continue;
        // Stored paths are written back in this platform's own form.
        QString result = QDir::cleanPath(new_prefix);
        for (qsizetype i = old_parts.size(); i < parts.size(); ++i)
            result += QLatin1Char('/') + parts[i];
        return result;
    }
    // Without a match the text comes back untouched, separators included; the callers compare it
    // with the original to see whether anything changed.
    return path;
}

StorageMigrationContext StorageMigrationContext::from_build()
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    StorageMigrationContext context;
    context.frozen = app_info::is_frozen_runtime();
    // Recorded in the report; no step of the migration depends on it.
    context.env_override = !env.value(QStringLiteral("VELMORAN_HOME")).trimmed().isEmpty();
    // The link leads to the running executable; canonicalPath gives the folder that holds it, with
    // links resolved.
    context.executable_dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    context.program_root = app_info::source_project_root();
    QString local = env.value(QStringLiteral("LOCALAPPDATA")).trimmed();
    // Covers a variable that is unset or blank, so the package search gets a usable base.
    if (local.isEmpty())
        local = join(QDir::homePath(), QStringLiteral("AppData/Local"));
    context.local_app_data = local;
    // The inner function refers to the caller's pairs, which last as long as this call; it must
    // not be kept beyond it.
    context.rewrite_database_paths = [](const QString& db_path, const PathPrefixPairs& pairs) {
        return database::rewrite_source_paths(db_path,
                                              [&pairs](const QString& path) { return rewrite_path_prefix(path, pairs); });
    };
    return context;
}

nlohmann::ordered_json bootstrap_runtime_storage(const RuntimePaths& paths, const StorageMigrationContext& context)
{
    Migration migration(paths, context);
    return migration.run();
}

nlohmann::ordered_json bootstrap_runtime_storage()
{
    // The temporary context lives until the end of this full expression, so the reference the
    // migration holds stays valid for the whole run.
    return bootstrap_runtime_storage(get_paths(), StorageMigrationContext::from_build());
}

// Leaves the one marker status that run() accepts without settings or a database beside it, so
// data from older folders is not merged back after a reset.
void write_reset_migration_marker(const RuntimePaths& paths)
{
    Json marker = Json::object();
    marker["migration_version"] = 1;
    marker["timestamp_utc"] = utc_stamp().toStdString();
    marker["status"] = RESET_ALL_DATA_MARKER_STATUS;
    write_json_atomically(paths.migration_marker_path, marker);
}

} // namespace velmoran
