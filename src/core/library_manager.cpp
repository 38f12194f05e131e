/*
 * Keeps the library of PDF sources: reads and writes the rows for sources, their links to projects
 * and the project notes, and brings files into the library folder. An import checks that the file
 * is a PDF, hashes it and looks for a row with that hash; without one it copies the file under a
 * temporary name, renames it to a free name and registers it in one transaction. A source may be
 * linked to several projects, and its row goes with its last link. Notices to the semantic
 * services follow the commit, so their failure is logged and undoes nothing.
 */
#include "core/library_manager.h"

#include "app_paths.h"
#include "core/file_cleanup.h"
#include "core/i18n.h"
#include "core/language_support.h"
#include "core/log.h"
#include "core/manager_support.h"
#include "core/ocr_processor.h"
#include "core/ocr_search_services.h"
#include "core/semantic_services.h"
#include "core/startup_sweep.h"
#include "database/db_manager.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

const Logger library_manager_log(QStringLiteral("core.library_manager"));

using json::Json;
using manager_support::json_to_variant;

// The source types a metadata save accepts after trimming and lower-casing; write_source_metadata
// stores any other text as "journal".
const QStringList SOURCE_TYPES = {QStringLiteral("book"),       QStringLiteral("report"),
                                  QStringLiteral("thesis"),     QStringLiteral("chapter"),
                                  QStringLiteral("journal"),    QStringLiteral("website"),
                                  QStringLiteral("newspaper"),  QStringLiteral("conference"),
                                  QStringLiteral("encyclopedia")};
// update_reading_status stores anything outside this list as "unread", and get_reading_stats has a
// counter for each of the three.
const QStringList READING_STATUSES = {QStringLiteral("unread"), QStringLiteral("reading"), QStringLiteral("done")};

// The source columns of the listing, in record order (without created_at and updated_at).
const QString SOURCE_COLUMNS = QStringLiteral(
    "s.id, s.file_path, s.file_hash, s.source_type, s.title, s.authors, s.year, s.publication_date, s.doi, "
    "s.journal, s.volume, s.issue, s.pages, s.publisher, s.publisher_location, s.url, s.accessed_date, s.edition, "
    "s.thesis_type, s.editor, s.citation_details, s.language, s.ocr_processed, s.ocr_required, s.unreadable, "
    "s.unreadable_error");

// The columns fill_link_fields reads, without a table alias. get_project_sources joins two tables
// and spells the same columns out with "ps.", so a column added here must be added to that query
// as well.
const QString LINK_COLUMNS = QStringLiteral(
    "reading_status, tags, title_translation, title_translation_language, last_viewed_page, index_attempt_count, "
    "index_auto_retry_done, index_blocked_after_failure, index_last_error_key, added_at");

// The metadata columns a save overwrites, besides the ones it computes.
const char* const PLAIN_METADATA_KEYS[] = {"doi",           "journal", "volume",      "issue",  "pages",
                                           "publisher",     "publisher_location",     "url",    "accessed_date",
                                           "edition",       "thesis_type",            "editor"};

// The one shared set of prompts. It has no lock of its own: callers must hold prompts_mutex while
// they use the reference.
LibraryPrompts& prompts_slot()
{
    static LibraryPrompts prompts;
    return prompts;
}

QMutex& prompts_mutex()
{
    static QMutex mutex;
    return mutex;
}

// Returns a copy, so the lock is released before a prompt is shown; a dialog can stay open for
// long, and set_library_prompts must not wait for it.
LibraryPrompts current_prompts()
{
    QMutexLocker lock(&prompts_mutex());
    return prompts_slot();
}

// Makes choosing a library name and renaming the copy to it one step among the process's imports.
QMutex& library_commit_lock()
{
    static QMutex mutex;
    return mutex;
}

// Keeps a database NULL apart from empty text: NULL becomes none, while "" stays a value.
std::optional<QString> text_or_none(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

std::optional<qint64> integer_or_none(const QVariant& value)
{
    return manager_support::to_integer(value);
}

qint64 integer_or_zero(const QVariant& value)
{
    return manager_support::to_integer(value).value_or(0);
}

// Reads the columns by name, so queries may select them in any order and beside others. file_path,
// source_type and citation_details have no "none" state in the record: a NULL there reads as empty
// text.
SourceRecord source_from_row(const Row& row)
{
    SourceRecord record;
    record.id = row.value(QStringLiteral("id")).toLongLong();
    record.file_path = row.value(QStringLiteral("file_path")).toString();
    record.file_hash = text_or_none(row.value(QStringLiteral("file_hash")));
    record.source_type = row.value(QStringLiteral("source_type")).toString();
    record.title = text_or_none(row.value(QStringLiteral("title")));
    record.authors = text_or_none(row.value(QStringLiteral("authors")));
    record.year = integer_or_none(row.value(QStringLiteral("year")));
    record.publication_date = text_or_none(row.value(QStringLiteral("publication_date")));
    record.doi = text_or_none(row.value(QStringLiteral("doi")));
    record.journal = text_or_none(row.value(QStringLiteral("journal")));
    record.volume = text_or_none(row.value(QStringLiteral("volume")));
    record.issue = text_or_none(row.value(QStringLiteral("issue")));
    record.pages = text_or_none(row.value(QStringLiteral("pages")));
    record.publisher = text_or_none(row.value(QStringLiteral("publisher")));
    record.publisher_location = text_or_none(row.value(QStringLiteral("publisher_location")));
    record.url = text_or_none(row.value(QStringLiteral("url")));
    record.accessed_date = text_or_none(row.value(QStringLiteral("accessed_date")));
    record.edition = text_or_none(row.value(QStringLiteral("edition")));
    record.thesis_type = text_or_none(row.value(QStringLiteral("thesis_type")));
    record.editor = text_or_none(row.value(QStringLiteral("editor")));
    record.citation_details = row.value(QStringLiteral("citation_details")).toString();
    record.language = text_or_none(row.value(QStringLiteral("language")));
    record.ocr_processed = integer_or_zero(row.value(QStringLiteral("ocr_processed")));
    record.ocr_required = integer_or_zero(row.value(QStringLiteral("ocr_required")));
    record.unreadable = integer_or_zero(row.value(QStringLiteral("unreadable")));
    record.unreadable_error = text_or_none(row.value(QStringLiteral("unreadable_error")));
    // The project listing does not select the two timestamps, so they are read only when the row
    // has them.
    if (row.contains(QStringLiteral("created_at")))
        record.created_at = row.value(QStringLiteral("created_at")).toString();
    if (row.contains(QStringLiteral("updated_at")))
        record.updated_at = row.value(QStringLiteral("updated_at")).toString();
    return record;
}

void fill_link_fields(const Row& row, ProjectLinkRecord& link)
{
    link.reading_status = row.value(QStringLiteral("reading_status")).toString();
    link.tags = text_or_none(row.value(QStringLiteral("tags")));
    link.title_translation = text_or_none(row.value(QStringLiteral("title_translation")));
    link.title_translation_language = text_or_none(row.value(QStringLiteral("title_translation_language")));
    link.last_viewed_page = integer_or_zero(row.value(QStringLiteral("last_viewed_page")));
    link.index_attempt_count = integer_or_zero(row.value(QStringLiteral("index_attempt_count")));
    link.index_auto_retry_done = integer_or_zero(row.value(QStringLiteral("index_auto_retry_done")));
    link.index_blocked_after_failure = integer_or_zero(row.value(QStringLiteral("index_blocked_after_failure")));
    link.index_last_error_key = row.value(QStringLiteral("index_last_error_key")).toString();
    link.added_at = row.value(QStringLiteral("added_at")).toString();
}

// Lets metadata give a field as text or as another JSON value: "2019" and 2019 both become 2019 as
// text, and null becomes empty text.
QString json_as_text(const Json& value)
{
    if (value.is_string())
        return json::to_qstring(value.get<std::string>());
    if (value.is_null())
        return {};
    return QString::fromStdString(json::dump(value));
}

// The text Python's str() gives for a JSON item of a tag list.
QString item_text(const Json& item)
{
    if (item.is_string())
        return json::to_qstring(item.get<std::string>());
    if (item.is_null())
        return QStringLiteral("None");
    if (item.is_boolean())
        return item.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return QString::fromStdString(json::dump(item));
}

// Writes the form _parse_tags reads back: a JSON list of strings.
QString dump_tags(const QStringList& tags)
{
    Json list = Json::array();
    for (const QString& tag : tags)
        list.push_back(json::to_utf8(tag));
    return QString::fromStdString(json::dump(list, json::DumpOptions::standard()));
}

// Brings a language to a supported citation code, with "en" for empty or unknown text, so that two
// spellings of one language compare as equal.
QString language_of(const QString& value)
{
    return normalize_citation_language(value, QStringLiteral("en"));
}

// Marks the project's last generated bibliography as out of date. Nothing is committed here: it
// belongs to the caller's transaction, so the stamp goes together with the change that caused it,
// or not at all.
void clear_bibliography_stamp(LoggingConnection& db, qint64 project_id)
{
    db.execute(QStringLiteral("UPDATE projects SET bibliography_last_generated = NULL WHERE id = ?"), {project_id});
}

void mark_links_stale(const QList<qint64>& link_ids)
{
    const auto semantic = semantic_services();
    for (qint64 link_id : link_ids) {
        // The try stands inside the loop, so that one failing link does not keep the remaining
        // ones from being marked. The database change is committed by this time, and a failure is
        // only logged.
        try {
            semantic->mark_project_source_stale(link_id);
        } catch (const std::exception& failure) {
            library_manager_log.exception(LogLevel::Warning, QStringLiteral("Could not mark project source %1 stale").arg(link_id),
                             failure);
        }
    }
}

void mark_project_stale(qint64 project_id)
{
    try {
        semantic_services()->mark_project_stale(project_id);
    } catch (const std::exception& failure) {
        library_manager_log.exception(LogLevel::Warning, QStringLiteral("Could not mark project %1 stale").arg(project_id), failure);
    }
}

void mark_link_pending(qint64 link_id)
{
    try {
        semantic_services()->mark_project_source_pending(link_id);
    } catch (const std::exception& failure) {
        library_manager_log.exception(LogLevel::Warning, QStringLiteral("Could not mark project source %1 pending").arg(link_id),
                         failure);
    }
}

// The links of the source in all projects, since a change to the shared source row concerns each
// of them.
QList<qint64> link_ids_of_source(LoggingConnection& db, qint64 source_id)
{
    QList<qint64> ids;
    for (const Row& row :
         db.execute(QStringLiteral("SELECT id FROM project_sources WHERE source_id = ? ORDER BY id"), {source_id})
             .fetchall())
        ids << row.value(0).toLongLong();
    return ids;
}

// The id of the row joining this project and this source, or none when they are not linked.
// Imports use it to avoid adding a second link.
std::optional<qint64> link_id(LoggingConnection& db, qint64 project_id, qint64 source_id)
{
    const std::optional<Row> row =
        db.execute(QStringLiteral("SELECT id FROM project_sources WHERE project_id = ? AND source_id = ?"),
                   {project_id, source_id})
            .fetchone();
    if (!row)
        return std::nullopt;
    return row->value(0).toLongLong();
}

struct Duplicate {
    qint64 source_id;
    QString display_title;
};

// Equal hashes mean equal file contents here. When several rows carry the hash, the lowest id is
// taken, so repeated imports settle on the same source.
std::optional<Duplicate> find_duplicate(LoggingConnection& db, const QString& fingerprint)
{
    const std::optional<Row> row =
        db.execute(QStringLiteral("SELECT id, title, file_path FROM sources WHERE file_hash = ? ORDER BY id LIMIT 1"),
                   {fingerprint})
            .fetchone();
    if (!row)
        return std::nullopt;
    QString title = row->value(1).toString();
    // A source without a title is shown by the file name of its library copy.
    if (title.isEmpty())
        title = QFileInfo(row->value(2).toString()).fileName();
    return Duplicate{row->value(0).toLongLong(), title};
}

// An empty callable means that the work cannot be cancelled. Cancelling travels as an exception,
// so the catch blocks on the way out do the cleaning up.
void check_cancel(const CancelCallable& should_cancel)
{
    if (should_cancel && should_cancel())
        throw SourceImportCancelled();
}

// The stem and the last suffix of a file name (".pdf"; empty when there is none).
std::pair<QString, QString> split_name(const QString& name)
{
    // Example: "paper.v2.pdf" splits into "paper.v2" and ".pdf". A dot in first place (".pdf") or
    // in last place ("paper.") starts no suffix, and the whole name is the stem.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

// ---- Picked names that are not UTF-8 -------------------------------------------------------------

// A name is bytes on Linux; one that is not UTF-8 reaches us decoded with U+FFFD in place of each
// bad sequence, and that name opens nothing. Each such part of the path is found again among its
// folder's entries by listing the folder byte-wise: the one entry whose decoding gives the same
// text. Two entries that read the same cannot be told apart and are refused.
QByteArray native_path(const QString& path)
{
    const QByteArray plain = QFile::encodeName(path);
    struct stat info {};
    // The short way out: a path without U+FFFD needs no search, and neither does one that exists
    // as written, since U+FFFD can also be a real character of a name.
    if (!path.contains(QChar::ReplacementCharacter) || ::lstat(plain.constData(), &info) == 0)
        return plain;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QByteArray resolved;
    // Walks down from the root; `resolved` holds the real bytes of the part already covered, so a
    // folder with such a name is resolved before its entries are listed.
    for (const QString& part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QByteArray folder = resolved.isEmpty() ? QByteArray("/") : resolved;
        QByteArray next = resolved + '/' + QFile::encodeName(part);
        if (part.contains(QChar::ReplacementCharacter) && ::lstat(next.constData(), &info) != 0) {
            QByteArrayList matches;
            if (DIR* dir = ::opendir(folder.constData())) {
                while (const dirent* entry = ::readdir(dir)) {
                    const QByteArray name(entry->d_name);
                    // Compares after decoding, because the decoded text is all that is known of
                    // the name; the entry's own bytes are what is kept.
                    if (QFile::decodeName(name) == part)
                        matches << name;
                }
                ::closedir(dir);
            }
            if (matches.size() > 1)
                throw IoError(QStringLiteral("Several files in %1 have names that read as \"%2\"; rename the one to import")
                                  .arg(QFile::decodeName(folder), part));
            // Without a match the encoded text stays in the path, and opening it later fails with
            // the system's own message.
            if (matches.size() == 1)
                next = resolved + '/' + matches.first();
        }
        resolved = next;
    }
    return resolved;
}

// The bytes of a file name as text: UTF-8 where they are UTF-8; each other byte either as the
// letter it stands for in the Windows-1252 and Latin-1 names older systems wrote ("caf\xe9" reads
// "café"), or as "_" where the text names a file.
QString decoded_name(const QByteArray& bytes, bool readable)
{
    // 0x80-0x9F in Windows-1252; the five it leaves undefined read as "_".
    static const char16_t WINDOWS_1252[32] = {
        0x20AC, u'_',   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, u'_',   0x017D, u'_',   u'_',   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, u'_',   0x017E, 0x0178};
    QString name;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto lead = static_cast<uchar>(bytes[i]);
        // The length of the UTF-8 sequence by the high bits of its first byte: 110 starts two
        // bytes, 1110 three and 11110 four. A continuation byte or any other start gives 0 and is
        // handled as a single bad byte.
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length > 0 && i + length <= bytes.size()) {
            // Example: in "caf\xe9.pdf" the byte 0xE9 announces three bytes, but "\xE9.p" does not
            // decode. So 0xE9 alone becomes "é", or "_" when `readable` is false, and reading
            // resumes at the dot, which leaves ".pdf" whole.
            const QByteArray sequence = bytes.mid(i, length);
            const QString decoded = QString::fromUtf8(sequence);
            // One character, and not U+FFFD standing for a cut sequence, an overlong form or a
            // surrogate.
            if (!decoded.isEmpty() && (!decoded.contains(QChar::ReplacementCharacter) || sequence == "\xEF\xBF\xBD")) {
                name += decoded;
                i += length;
                continue;
            }
        }
        if (!readable)
            name += QLatin1Char('_');
        else if (lead >= 0x80 && lead < 0xA0)
            name += QChar(WINDOWS_1252[lead - 0x80]);
        else
            name += QChar(lead);
        // Moves on by one byte, not by the announced length, since the bytes after a bad one may
        // be good characters.
        ++i;
    }
    return name;
}

// The real bytes of the last part of the path, which decoded_name turns into text for display or
// for a library name.
QByteArray native_file_name(const QString& file_path)
{
    const QByteArray native = native_path(file_path);
    return native.mid(native.lastIndexOf('/') + 1);
}

// The picked file opened by its real bytes.
void open_picked(QFile& file, const QString& file_path)
{
    // Opened through a descriptor because QFile takes its name as text, and the text of such a
    // name does not lead back to its bytes. O_CLOEXEC keeps the descriptor from programs started
    // meanwhile.
    const int fd = ::open(native_path(file_path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw IoError(QStringLiteral("Cannot open %1: %2").arg(file_path, QString::fromLocal8Bit(std::strerror(errno))));
    // With AutoCloseHandle the QFile closes the descriptor once it is open. When opening fails it
    // has not taken it over, so it is closed here by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw IoError(QStringLiteral("Cannot open %1: %2").arg(file_path, file.errorString()));
    }
}

} // namespace

// The name as the user would read it, with old single-byte letters restored; the library copy has
// "_" in those places instead.
QString LibraryManager::_original_name(const QString& file_path)
{
    return decoded_name(native_file_name(file_path), true);
}

namespace {

// Gives the file its new name in one atomic step that fails if the target exists, so no other file
// is overwritten even when another process creates one at that moment.
bool rename_without_replacing(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // A taken name is an expected result and reported as false, so that the caller can try the
    // next number; other failures throw.
    if (errno == EEXIST)
        return false;
    throw IoError(QStringLiteral("Cannot rename %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(std::strerror(errno))));
}

bool name_taken(const QString& path)
{
    struct stat info {};
    // lstat does not follow links, so a symbolic link whose target is gone also counts as a taken
    // name.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// From the open file: its name may not be one that QFile can open.
void copy_file_attributes(const QFile& from, const QString& from_path, const QString& to)
{
    struct stat info {};
    const QByteArray target = QFile::encodeName(to);
    if (::fstat(from.handle(), &info) != 0)
        throw IoError(QStringLiteral("Cannot read the attributes of %1").arg(from_path));
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
    // holds as well.
    if (::chmod(target.constData(), info.st_mode & 07777) != 0)
        throw IoError(QStringLiteral("Cannot set the permissions of %1").arg(to));
    // utimensat expects the access time first and the modification time second. The caller must
    // have finished writing to the target, because a later write would move its modification time
    // again.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, target.constData(), times, 0) != 0)
        throw IoError(QStringLiteral("Cannot set the times of %1").arg(to));
}

// Room a library name keeps for the "_N" of a taken name, and a temporary's name for its dot,
// id and suffix, under the 255 bytes most file systems allow.
constexpr int NAME_BYTES = 255;
// Eight bytes hold "_" and up to seven digits, so a name of at most 247 bytes still fits after
// numbering.
constexpr int NUMBER_ROOM = 8;
// The temporary adds two dots, 32 hexadecimal digits and ".part", 39 bytes in all, to a name cut
// to 207 bytes.
constexpr int TEMPORARY_NAME_ROOM = 48;

// `name` shortened, where its bytes would not fit, by cutting the stem at a character boundary;
// the suffix stays.
QString fitting_file_name(const QString& name, int room = NUMBER_ROOM)
{
    const int limit = NAME_BYTES - room;
    if (QFile::encodeName(name).size() <= limit)
        return name;
    auto [stem, suffix] = split_name(name);
    // A suffix longer than half the limit (123 of 247 bytes) would leave the stem little room or
    // none; it is dropped and the stem alone is kept.
    if (QFile::encodeName(suffix).size() > limit / 2)
        suffix.clear();
    // The limit counts bytes while the cut removes UTF-16 units, so the size is measured anew each
    // time. Example: 100 Chinese characters of three bytes and ".pdf" make 304 bytes; the loop
    // stops at 81 characters, since 243 + 4 = 247.
    while (!stem.isEmpty() && QFile::encodeName(stem + suffix).size() > limit) {
        stem.chop(1);
        // When the unit just removed was the second half of a surrogate pair, the first half must
        // go too, or an invalid character would remain.
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return stem + suffix;
}

// The reason a write failed, in the system's words ("No space left on device") where Qt has none.
QString write_failure(const QFile& file)
{
    // errno is read before anything else is called, because a later call may change it.
    const int code = errno;
    if (code != 0 && (file.error() == QFileDevice::NoError || file.errorString() == QLatin1String("Unknown error")))
        return QString::fromLocal8Bit(std::strerror(code));
    return file.errorString();
}

// A text or a picture renamed to .pdf is refused before anything is copied or stored. A file
// counts as a PDF when its first kilobyte holds the header (readers accept bytes before it) or
// MuPDF opens it; a damaged PDF passes and is stored as unreadable.
void refuse_non_pdf(const QString& file_path)
{
    {
        // The inner block closes the file before MuPDF opens it by path.
        QFile file;
        open_picked(file, file_path);
        if (file.read(1024).contains("%PDF-"))
            return;
    }
    try {
        // The second chance, for a file without the header in its first kilobyte. A failure to
        // open is swallowed because it is the answer looked for: the code after the try then
        // refuses the file.
        if (pdf::PdfDocument::open(file_path).page_count() > 0)
            return;
    } catch (const std::exception&) {
    }
    library_manager_log.warning(QStringLiteral("Refused a file that is no PDF: %1").arg(QFileInfo(file_path).fileName()));
    throw NotPdfFile(I18n::instance().t(QStringLiteral("not_a_pdf_file")));
}

// The ids of the two rows one import creates: the source itself and its link to the project.
struct NewSource {
    qint64 source_id;
    qint64 link_id;
};

// Readability, scanned test, row, link and the library's count of changes in one transaction; the
// copy goes when anything fails.
NewSource register_copy(qint64 project_id, const QString& fingerprint, const QString& copy,
                        const CancelCallable& should_cancel)
{
    const auto db = DatabaseManager::connect();
    try {
        // Cancelling is checked around the readability test and not after it is followed by the
        // inserts: once the rows are being written, the import runs to its end.
        check_cancel(should_cancel);
        const auto [readable, reason] = LibraryManager::_readability_state(copy);
        check_cancel(should_cancel);
        // An unreadable copy is not tested for being a scan, so it is stored with ocr_required 0
        // and unreadable 1.
        const bool scanned = readable && is_scanned_pdf(copy);
        QString stored_path = QFileInfo(copy).canonicalFilePath();
        // canonicalFilePath gives empty text when the path cannot be resolved; the absolute path
        // is then stored instead.
        if (stored_path.isEmpty())
            stored_path = QFileInfo(copy).absoluteFilePath();
        // A new source starts as a "report" without title or other metadata; the missing title is
        // what get_project_sources reports as metadata_pending.
        const qint64 source_id =
            db->execute(QStringLiteral("INSERT INTO sources (file_path, file_hash, source_type, ocr_required, "
                                       "unreadable, unreadable_error) VALUES (?, ?, 'report', ?, ?, ?)"),
                        {stored_path, fingerprint, scanned ? 1 : 0, readable ? 0 : 1,
                         reason ? QVariant(*reason) : QVariant()})
                .lastrowid();
        const qint64 new_link =
            db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                        {project_id, source_id})
                .lastrowid();
        clear_bibliography_stamp(*db, project_id);
        // Counted before the commit and on the same connection, so that the count and the new row
        // stand or fall together.
        startup_sweep::count_library_change(*db, get_paths());
        db->commit();
        return {source_id, new_link};
    } catch (...) {
        try {
            // The rollback has a try of its own: if it fails as well, the copy is still removed
            // and the first exception is still the one that reaches the caller.
            db->rollback();
        } catch (const std::exception& failure) {
            library_manager_log.exception(LogLevel::Warning, QStringLiteral("Rollback after a failed import failed"), failure);
        }
        delete_or_queue(copy);
        throw;
    }
}

// The path of the library copy together with its new rows; the import with a result record opens
// the copy again to look for damaged pages.
struct CopiedSource {
    QString copy;
    NewSource added;
};

// The picked file copied into the library and registered. Until its row is committed the copy's
// name is noted, so that a start after a kill takes it back out of the library; the library's
// count of changes moves on with the row (register_copy).
CopiedSource copy_and_register(qint64 project_id, const QString& file_path, const QString& fingerprint,
                               const CancelCallable& should_cancel)
{
    // The note is made before the copy and stays in scope until register_copy has returned, so it
    // covers the time in which the file has its library name but no committed row.
    startup_sweep::LibraryWriteNote note(get_paths(), fingerprint);
    const QString copy = LibraryManager::_copy_to_library(file_path, should_cancel, &note);
    return {copy, register_copy(project_id, fingerprint, copy, should_cancel)};
}

// Links a source that is in the library already; no file is touched. The caller must have checked
// that the link does not exist yet, as the insert is made without looking.
void link_existing(qint64 project_id, qint64 source_id)
{
    const auto db = DatabaseManager::connect();
    qint64 new_link = 0;
    manager_support::guarded_transaction(*db, [&] {
        new_link = db->execute(QStringLiteral("INSERT INTO project_sources (project_id, source_id) VALUES (?, ?)"),
                               {project_id, source_id})
                       .lastrowid();
        clear_bibliography_stamp(*db, project_id);
        db->commit();
    });
    // Only after the commit, when the link's row exists for other connections too. Its id was
    // taken from the insert inside the transaction.
    mark_link_pending(new_link);
}

} // namespace

// ---- Records and errors ------------------------------------------------------------------------

Json SourceRecord::to_json() const
{
    // Writes none as JSON null, so the record has the same keys for each source and a reader can
    // tell null from empty text.
    const auto text = [](const std::optional<QString>& value) -> Json {
        return value ? Json(json::to_utf8(*value)) : Json(nullptr);
    };
    Json record = Json::object();
    record["id"] = id;
    record["file_path"] = json::to_utf8(file_path);
    record["file_hash"] = text(file_hash);
    record["source_type"] = json::to_utf8(source_type);
    record["title"] = text(title);
    record["authors"] = text(authors);
    record["year"] = year ? Json(*year) : Json(nullptr);
    record["publication_date"] = text(publication_date);
    record["doi"] = text(doi);
    record["journal"] = text(journal);
    record["volume"] = text(volume);
    record["issue"] = text(issue);
    record["pages"] = text(pages);
    record["publisher"] = text(publisher);
    record["publisher_location"] = text(publisher_location);
    record["url"] = text(url);
    record["accessed_date"] = text(accessed_date);
    record["edition"] = text(edition);
    record["thesis_type"] = text(thesis_type);
    record["editor"] = text(editor);
    record["citation_details"] = json::to_utf8(citation_details);
    record["language"] = text(language);
    record["ocr_processed"] = ocr_processed;
    record["ocr_required"] = ocr_required;
    record["unreadable"] = unreadable;
    record["unreadable_error"] = text(unreadable_error);
    record["created_at"] = json::to_utf8(created_at);
    record["updated_at"] = json::to_utf8(updated_at);
    return record;
}

// The text forms must agree with import_status_from_string, which reads them back.
QString to_string(ImportStatus status)
{
    return status == ImportStatus::Added ? QStringLiteral("added") : QStringLiteral("duplicate");
}

// Takes the exact lower-case words that to_string writes; other text gives none instead of a
// guessed status.
std::optional<ImportStatus> import_status_from_string(const QString& value)
{
    if (value == QLatin1String("added"))
        return ImportStatus::Added;
    if (value == QLatin1String("duplicate"))
        return ImportStatus::Duplicate;
    return std::nullopt;
}

SourceImportCancelled::SourceImportCancelled() : Error(QStringLiteral("Source import cancelled")) {}

SourceAdditionCancelled::SourceAdditionCancelled() : Error(QStringLiteral("Source addition cancelled")) {}

// Replaces the whole set at once. An operation that has already taken its copy through
// current_prompts goes on with the earlier prompts.
void set_library_prompts(LibraryPrompts prompts)
{
    QMutexLocker lock(&prompts_mutex());
    prompts_slot() = std::move(prompts);
}

QString LibraryManager::LIBRARY_DIR()
{
    // The folder is read at the first call and kept for the life of the process; a later change of
    // the configured paths has no effect here.
    static const QString directory = get_paths().library_dir;
    return directory;
}

// ---- Readers -----------------------------------------------------------------------------------

std::optional<SourceRecord> LibraryManager::get_source(qint64 source_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    const std::optional<Row> row =
        db->execute(QStringLiteral("SELECT %1, s.created_at, s.updated_at FROM sources s WHERE s.id = ?").arg(SOURCE_COLUMNS),
                    {source_id})
            .fetchone();
    if (!row)
        return std::nullopt;
    return source_from_row(*row);
}

// Lists the project's sources, the latest added first, with the fields of the source and of the
// link in one record. The source id settles the order of links with equal times, so that pages
// taken with limit and offset do not depend on chance.
std::vector<ProjectSourceRecord> LibraryManager::get_project_sources(qint64 project_id, std::optional<qint64> limit,
                                                                     qint64 offset)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    // project_usage_count counts the links of the source in all projects, this one included, so it
    // is at least 1; a value of 1 means that no other project uses the source.
    QString sql = QStringLiteral(
                      "SELECT ps.id AS project_source_id, %1, ps.reading_status, ps.tags, ps.title_translation, "
                      "ps.title_translation_language, ps.last_viewed_page, ps.index_attempt_count, "
                      "ps.index_auto_retry_done, ps.index_blocked_after_failure, ps.index_last_error_key, ps.added_at, "
                      "(SELECT COUNT(*) FROM project_sources other WHERE other.source_id = s.id) AS project_usage_count "
                      "FROM project_sources ps JOIN sources s ON s.id = ps.source_id WHERE ps.project_id = ? "
                      "ORDER BY datetime(ps.added_at) DESC, s.id DESC")
                      .arg(SOURCE_COLUMNS);
    QVariantList parameters{project_id};
    // The offset counts only together with a limit, and a negative one is taken as 0. Without a
    // limit the whole list is returned.
    if (limit) {
        sql += QStringLiteral(" LIMIT ? OFFSET ?");
        parameters << *limit << std::max<qint64>(offset, 0);
    }
    std::vector<ProjectSourceRecord> records;
    for (const Row& row : db->execute(sql, parameters).fetchall()) {
        ProjectSourceRecord record;
        record.project_source_id = row.value(QStringLiteral("project_source_id")).toLongLong();
        record.source = source_from_row(row);
        // A passing link record, so that this listing and get_project_source read the link columns
        // through the same function; its values are then moved over field by field.
        ProjectLinkRecord link;
        fill_link_fields(row, link);
        record.reading_status = link.reading_status;
        record.tags = link.tags;
        record.title_translation = link.title_translation;
        record.title_translation_language = link.title_translation_language;
        record.last_viewed_page = link.last_viewed_page;
        record.index_attempt_count = link.index_attempt_count;
        record.index_auto_retry_done = link.index_auto_retry_done;
        record.index_blocked_after_failure = link.index_blocked_after_failure;
        record.index_last_error_key = link.index_last_error_key;
        record.added_at = link.added_at;
        record.project_usage_count = row.value(QStringLiteral("project_usage_count")).toLongLong();
        // A missing, empty or blank title marks the source as still waiting for its metadata.
        record.metadata_pending = text::strip(record.source.title.value_or(QString())).isEmpty() ? 1 : 0;
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<ProjectLinkRecord> LibraryManager::get_project_source(qint64 project_id, qint64 source_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    const std::optional<Row> row =
        db->execute(QStringLiteral("SELECT id, project_id, source_id, %1 FROM project_sources "
                                   "WHERE project_id = ? AND source_id = ?")
                        .arg(LINK_COLUMNS),
                    {project_id, source_id})
            .fetchone();
    if (!row)
        return std::nullopt;
    ProjectLinkRecord link;
    link.id = row->value(QStringLiteral("id")).toLongLong();
    link.project_id = row->value(QStringLiteral("project_id")).toLongLong();
    link.source_id = row->value(QStringLiteral("source_id")).toLongLong();
    fill_link_fields(*row, link);
    return link;
}

bool LibraryManager::check_source_in_other_projects(qint64 source_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    // Counts the links in all projects and leaves none out, so a source used by a single project
    // already gives true.
    return manager_support::count_rows(*db, QStringLiteral("SELECT COUNT(*) FROM project_sources WHERE source_id = ?"),
                                       {source_id})
           > 0;
}

ReadingStats LibraryManager::get_reading_stats(qint64 project_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    ReadingStats stats;
    for (const Row& row : db->execute(QStringLiteral("SELECT reading_status, COUNT(*) FROM project_sources "
                                                     "WHERE project_id = ? GROUP BY reading_status"),
                                      {project_id})
                              .fetchall()) {
        const QString status = row.value(0).toString();
        const qint64 count = row.value(1).toLongLong();
        // Links with a status outside the three known ones still count in the total, so the total
        // may be larger than the sum of the other counters.
        stats.total += count;
        if (status == QLatin1String("unread"))
            stats.unread = count;
        else if (status == QLatin1String("reading"))
            stats.reading = count;
        else if (status == QLatin1String("done"))
            stats.done = count;
    }
    return stats;
}

// Gathers the tags of all links into one set. Equal texts fall together, but spellings that differ
// in case remain separate entries.
QSet<QString> LibraryManager::get_all_project_tags(qint64 project_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    QSet<QString> tags;
    for (const Row& row :
         db->execute(QStringLiteral("SELECT tags FROM project_sources WHERE project_id = ? AND tags IS NOT NULL"),
                     {project_id})
             .fetchall()) {
        for (const QString& tag : _parse_tags(row.value(0)))
            tags.insert(tag);
    }
    return tags;
}

QString LibraryManager::get_project_note(qint64 project_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    const std::optional<Row> row =
        db->execute(QStringLiteral("SELECT content FROM project_notes WHERE project_id = ?"), {project_id}).fetchone();
    // A project without a note and one with an empty note both give empty text.
    return row ? row->value(0).toString() : QString();
}

// Tries the stricter readings first: a year field that is exactly four digits, then a date that
// begins with a year, then a 19xx or 20xx found anywhere in the year and after that in the date.
// Example: "c. 1998" with the date "2001-05" gives 2001, while "c. 1998" without a date gives
// 1998.
std::optional<qint64> LibraryManager::_year_of(const QString& year_text, const QString& publication_date)
{
    static const QRegularExpression whole_year(QStringLiteral("^[1-9][0-9]{3}$"));
    // The look-ahead refuses a fifth digit, so that a longer number is not taken for a date
    // starting with its year.
    static const QRegularExpression date_year(QStringLiteral("^([1-9][0-9]{3})(?![0-9])"));
    static const QRegularExpression modern_year(QStringLiteral("(?:19|20)[0-9]{2}"));
    const QString year = text::strip(year_text);
    const QString date = text::strip(publication_date);
    if (whole_year.match(year).hasMatch())
        return year.toLongLong();
    if (const QRegularExpressionMatch match = date_year.match(date); match.hasMatch())
        return match.captured(1).toLongLong();
    for (const QString& candidate : {year, date}) {
        if (const QRegularExpressionMatch match = modern_year.match(candidate); match.hasMatch())
            return match.captured(0).toLongLong();
    }
    return std::nullopt;
}

// Reads stored tags leniently: NULL, empty text, broken JSON and JSON that is not a list all give
// no tags. Order and repetitions are kept, and blank tags are dropped.
QStringList LibraryManager::_parse_tags(const QVariant& stored)
{
    Json list;
    if (!stored.isValid() || stored.isNull())
        return {};
    // A variant may also hold a list already; it is turned into JSON, so that both forms go
    // through the same loop below.
    if (stored.typeId() == QMetaType::QVariantList || stored.typeId() == QMetaType::QStringList) {
        list = Json::array();
        for (const QVariant& item : stored.toList())
            list.push_back(manager_support::variant_to_json(item));
    } else {
        const QString text = stored.toString();
        if (text.isEmpty())
            return {};
        try {
            list = json::parse(text.toUtf8());
        } catch (const Error&) {
            return {};
        }
    }
    if (!list.is_array())
        return {};
    QStringList tags;
    for (const Json& item : list) {
        // Items that are not strings become text. Example: the stored list [" a ", null, 3] gives
        // "a", "None" and "3".
        const QString tag = text::strip(item_text(item));
        if (!tag.isEmpty())
            tags << tag;
    }
    return tags;
}

// ---- Writers -----------------------------------------------------------------------------------

namespace {

// Writes the metadata into the source's row inside the caller's transaction (nothing committed).
void write_source_metadata(LoggingConnection& db, qint64 source_id, const Json& metadata)
{
    // Returns a reference into the metadata or to a static null, which is why that null must
    // outlive the call. A missing key, and metadata that is not an object, therefore read like an
    // explicit null.
    const auto field = [&metadata](const char* key) -> const Json& {
        static const Json none;
        if (!metadata.is_object())
            return none;
        const auto it = metadata.find(key);
        return it == metadata.end() ? none : *it;
    };

    QString source_type = text::lower(text::strip(json_as_text(field("source_type"))));
    if (!SOURCE_TYPES.contains(source_type))
        source_type = QStringLiteral("journal");

    // Missing authors are stored as an empty JSON list, not as NULL; any other value is stored as
    // the JSON it came as.
    const Json& authors_value = field("authors");
    const QString authors = QString::fromStdString(
        json::dump(authors_value.is_null() ? Json::array() : authors_value, json::DumpOptions::standard()));

    const QString publication_date = text::strip(json_as_text(field("publication_date")));
    // The year may come from either field: with no year and the publication date "2021-03-04",
    // 2021 is stored.
    const std::optional<qint64> stored_year = LibraryManager::_year_of(json_as_text(field("year")), publication_date);
    const QVariant year = stored_year ? QVariant(*stored_year) : QVariant();
    const QString language = language_of(json_as_text(field("language")));

    // Must be read before the UPDATE: the old title and language are compared with the new ones at
    // the end, and the old citation details are kept when the metadata brings none.
    const std::optional<Row> stored =
        db.execute(QStringLiteral("SELECT title, language, citation_details FROM sources WHERE id = ?"), {source_id})
            .fetchone();
    const QString previous_title = stored ? text::strip(stored->value(0).toString()) : QString();
    const QString previous_language = stored ? language_of(stored->value(1).toString()) : QStringLiteral("en");
    const QString next_title = text::strip(json_as_text(field("title")));

    Json details;
    // A citation_details key in the metadata replaces the stored details, even when it is null,
    // which ends as an empty object. Without the key the stored text is taken over.
    if (metadata.is_object() && metadata.contains("citation_details"))
        details = metadata.at("citation_details");
    else if (stored)
        details = json::to_utf8(stored->value(2).toString());
    // Details may arrive as an object or as its JSON text, and the stored ones are always text.
    // Text that does not parse becomes an empty object, so that the column holds an object after
    // each save.
    if (details.is_string()) {
        try {
            details = json::parse(QByteArray::fromStdString(details.get<std::string>()));
        } catch (const Error&) {
            details = Json::object();
        }
    }
    if (!details.is_object())
        details = Json::object();
    json::DumpOptions details_options = json::DumpOptions::standard();
    details_options.ensure_ascii = false;
    const QString details_text = QString::fromStdString(json::dump(details, details_options));

    // The values must follow the order of the placeholders: four here, the twelve of
    // PLAIN_METADATA_KEYS, then details, language, source type and the id for the WHERE clause,
    // twenty in all. A column added to the statement needs its value at the same place.
    QVariantList values{json_to_variant(field("title")), authors, year,
                        publication_date.isEmpty() ? QVariant() : QVariant(publication_date)};
    // This is a full overwrite and not a patch: a key missing from the metadata is written from a
    // JSON null and does not leave the old value in place.
    for (const char* key : PLAIN_METADATA_KEYS)
        values << json_to_variant(field(key));
    values << details_text << language << source_type << source_id;

    db.execute(QStringLiteral("UPDATE sources SET title = ?, authors = ?, year = ?, publication_date = ?, doi = ?, "
                              "journal = ?, volume = ?, issue = ?, pages = ?, publisher = ?, "
                              "publisher_location = ?, url = ?, accessed_date = ?, edition = ?, thesis_type = ?, "
                              "editor = ?, citation_details = ?, language = ?, source_type = ?, "
                              "updated_at = STRFTIME('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?"),
               values);
    // A translation belongs to the title and language it was made from. When either changes, the
    // translations are cleared in all projects that use the source; differences in surrounding
    // blanks or in the spelling of the language code do not count as a change.
    if (next_title != previous_title || language != previous_language) {
        db.execute(QStringLiteral("UPDATE project_sources SET title_translation = NULL, "
                                  "title_translation_language = NULL WHERE source_id = ?"),
                   {source_id});
    }
}

// Writes the link's title translation inside the caller's transaction (nothing committed).
void write_title_translation(LoggingConnection& db, qint64 project_id, qint64 source_id,
                             const std::optional<QString>& translation, const std::optional<QString>& language)
{
    // A blank translation clears both columns, so that no language is stored without a translation
    // beside it.
    const QString text = text::strip(translation.value_or(QString()));
    const QVariant stored_translation = text.isEmpty() ? QVariant() : QVariant(text);
    const QVariant stored_language = text.isEmpty() ? QVariant() : QVariant(language_of(language.value_or(QString())));
    db.execute(QStringLiteral("UPDATE project_sources SET title_translation = ?, title_translation_language = ? "
                              "WHERE project_id = ? AND source_id = ?"),
               {stored_translation, stored_language, project_id, source_id});
    clear_bibliography_stamp(db, project_id);
}

} // namespace

void LibraryManager::update_source_metadata(qint64 source_id, const Json& metadata)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    manager_support::guarded_transaction(*db, [&] {
        write_source_metadata(*db, source_id, metadata);
        db->commit();
    });
    // All links of the source are marked, as its metadata is shared among projects. This comes
    // after the commit, so a rolled-back save marks nothing.
    mark_links_stale(link_ids_of_source(*db, source_id));
}

void LibraryManager::set_project_source_title_translation(qint64 project_id, qint64 source_id,
                                                          const std::optional<QString>& translation,
                                                          const std::optional<QString>& language)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    manager_support::guarded_transaction(*db, [&] {
        write_title_translation(*db, project_id, source_id, translation, language);
        db->commit();
    });
    // Without such a link the UPDATE matched no row, and there is nothing to mark.
    if (const std::optional<qint64> link = link_id(*db, project_id, source_id))
        mark_links_stale({*link});
}

void LibraryManager::update_source_metadata_and_title_translation(qint64 source_id, const Json& metadata,
                                                                  qint64 project_id,
                                                                  const std::optional<QString>& translation,
                                                                  const std::optional<QString>& language)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    // One transaction for both writes, so the dialog's metadata and translation are stored
    // together or not at all.
    manager_support::guarded_transaction(*db, [&] {
        write_source_metadata(*db, source_id, metadata);
        // Must follow the metadata: a changed title clears the translations of all links, and in
        // the other order it would wipe out the translation just given.
        write_title_translation(*db, project_id, source_id, translation, language);
        db->commit();
    });
    // The project's own link is one of the source's links.
    mark_links_stale(link_ids_of_source(*db, source_id));
}

namespace {

// Shared by the two public functions below. `link_filter` is a column name put straight into the
// SQL text, so it must remain one of the fixed names they pass; the id is bound as a parameter.
int invalidate_translations(const QString& link_filter, qint64 id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    QList<qint64> links;
    QList<qint64> projects;
    // The links and their projects are collected first, since the update itself reports just a
    // number of rows, and both lists are needed afterwards.
    for (const Row& row :
         db->execute(QStringLiteral("SELECT id, project_id FROM project_sources WHERE %1 = ? ORDER BY id").arg(link_filter),
                     {id})
             .fetchall()) {
        links << row.value(0).toLongLong();
        projects << row.value(1).toLongLong();
    }
    qint64 changed = 0;
    manager_support::guarded_transaction(*db, [&] {
        changed = db->execute(QStringLiteral("UPDATE project_sources SET title_translation = NULL, "
                                             "title_translation_language = NULL WHERE %1 = ?")
                                  .arg(link_filter),
                              {id})
                      .rowcount();
        // A translated title can appear in a bibliography, so each project concerned loses its
        // stamp in the same transaction.
        for (qint64 project_id : projects)
            clear_bibliography_stamp(*db, project_id);
        db->commit();
    });
    mark_links_stale(links);
    // The result counts the matched links, including those that had no translation; a negative row
    // count is reported as 0.
    return static_cast<int>(std::max<qint64>(changed, 0));
}

} // namespace

int LibraryManager::invalidate_title_translations_for_source(qint64 source_id)
{
    return invalidate_translations(QStringLiteral("source_id"), source_id);
}

int LibraryManager::invalidate_title_translations_for_project(qint64 project_id)
{
    return invalidate_translations(QStringLiteral("project_id"), project_id);
}

void LibraryManager::update_reading_status(qint64 project_source_id, const QString& status)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    // Case and surrounding blanks do not matter: " Done " is stored as "done", while an unknown
    // status becomes "unread" without an error.
    QString stored = text::lower(text::strip(status));
    if (!READING_STATUSES.contains(stored))
        stored = QStringLiteral("unread");
    manager_support::guarded_transaction(*db, [&] {
        db->execute(QStringLiteral("UPDATE project_sources SET reading_status = ? WHERE id = ?"), {stored, project_source_id});
        db->commit();
    });
}

void LibraryManager::update_last_viewed_page(qint64 project_source_id, const QVariant& page_index)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    // A value that is no integer, and a negative one, are stored as 0.
    const qint64 page = std::max<qint64>(0, manager_support::to_integer(page_index).value_or(0));
    manager_support::guarded_transaction(*db, [&] {
        db->execute(QStringLiteral("UPDATE project_sources SET last_viewed_page = ? WHERE id = ?"), {page, project_source_id});
        db->commit();
    });
}

void LibraryManager::update_index_retry_state(qint64 project_source_id, const IndexRetryState& state)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    manager_support::guarded_transaction(*db, [&] {
        // Writes the four retry fields together, so a state is not mixed from two calls. A
        // negative attempt count becomes 0, and the flags are stored as 0 or 1.
        db->execute(QStringLiteral("UPDATE project_sources SET index_attempt_count = ?, index_auto_retry_done = ?, "
                                   "index_blocked_after_failure = ?, index_last_error_key = ? WHERE id = ?"),
                    {std::max<qint64>(0, state.attempt_count), state.auto_retry_done ? 1 : 0,
                     state.blocked_after_failure ? 1 : 0, text::strip(state.last_error_key), project_source_id});
        db->commit();
    });
}

void LibraryManager::reset_index_retry_state(qint64 project_source_id)
{
    // A reset is an ordinary update with a default-constructed state, so its values are set by the
    // defaults of IndexRetryState.
    update_index_retry_state(project_source_id, IndexRetryState{});
}

void LibraryManager::add_tag(qint64 project_source_id, const QString& tag)
{
    manager_support::flush_pending_deletes_throttled();
    // Runs of blanks inside a tag are reduced too, so that "Deep  Learning" and "Deep Learning" do
    // not become two tags. A tag with nothing left is ignored.
    const QString cleaned = text::collapse_whitespace(tag);
    if (cleaned.isEmpty())
        return;
    const auto db = DatabaseManager::connect();
    const std::optional<Row> row =
        db->execute(QStringLiteral("SELECT tags FROM project_sources WHERE id = ?"), {project_source_id}).fetchone();
    if (!row)
        return;
    QStringList tags = _parse_tags(row->value(0));
    const QString folded = text::lower(cleaned);
    // The comparison ignores case: with "deep learning" stored, adding "Deep Learning" changes
    // nothing and the first spelling stays.
    for (const QString& existing : tags)
        if (text::lower(existing) == folded)
            return;
    tags << cleaned;
    manager_support::guarded_transaction(*db, [&] {
        db->execute(QStringLiteral("UPDATE project_sources SET tags = ? WHERE id = ?"), {dump_tags(tags), project_source_id});
        db->commit();
    });
}

void LibraryManager::remove_tag(qint64 project_source_id, const QString& tag)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    const std::optional<Row> row =
        db->execute(QStringLiteral("SELECT tags FROM project_sources WHERE id = ?"), {project_source_id}).fetchone();
    if (!row)
        return;
    const QString target = text::lower(text::strip(tag));
    QStringList kept;
    // Drops each tag equal to the target when case is ignored; the others keep their order and
    // spelling.
    for (const QString& existing : _parse_tags(row->value(0)))
        if (text::lower(existing) != target)
            kept << existing;
    manager_support::guarded_transaction(*db, [&] {
        // When the last tag goes, the column returns to NULL instead of an empty list, which is
        // also what clear_all_tags writes.
        db->execute(QStringLiteral("UPDATE project_sources SET tags = ? WHERE id = ?"),
                    {kept.isEmpty() ? QVariant() : QVariant(dump_tags(kept)), project_source_id});
        db->commit();
    });
}

int LibraryManager::clear_all_tags(qint64 project_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    qint64 changed = 0;
    manager_support::guarded_transaction(*db, [&] {
        changed = db->execute(QStringLiteral("UPDATE project_sources SET tags = NULL WHERE project_id = ?"), {project_id})
                      .rowcount();
        db->commit();
    });
    // Counts the project's links, with or without tags before the call; a negative row count is
    // reported as 0.
    return static_cast<int>(std::max<qint64>(changed, 0));
}

void LibraryManager::save_project_note(qint64 project_id, const QString& text)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    manager_support::guarded_transaction(*db, [&] {
        // REPLACE acts on a conflict with a unique key, so keeping one note per project rests on
        // project_id being unique in this table. The whole row is replaced, including its time.
        db->execute(QStringLiteral("INSERT OR REPLACE INTO project_notes (project_id, content, updated_at) "
                                   "VALUES (?, ?, CURRENT_TIMESTAMP)"),
                    {project_id, text});
        db->commit();
    });
    mark_project_stale(project_id);
}

void LibraryManager::remove_source_from_project(qint64 project_id, qint64 source_id, QWidget* parent)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    // The path is read before the transaction, because the row that holds it may be deleted there
    // and the path is still needed for the cleaning up.
    const std::optional<Row> source =
        db->execute(QStringLiteral("SELECT file_path FROM sources WHERE id = ?"), {source_id}).fetchone();
    const QString file_path = source ? source->value(0).toString() : QString();

    bool source_deleted = false;
    manager_support::guarded_transaction(*db, [&] {
        db->execute(QStringLiteral("DELETE FROM project_sources WHERE project_id = ? AND source_id = ?"),
                    {project_id, source_id});
        clear_bibliography_stamp(*db, project_id);
        // Counted after the link's own deletion and in the same transaction, so zero means that no
        // project uses the source any longer and its row may go too.
        const qint64 remaining = manager_support::count_rows(
            *db, QStringLiteral("SELECT COUNT(*) FROM project_sources WHERE source_id = ?"), {source_id});
        if (remaining == 0 && source) {
            db->execute(QStringLiteral("DELETE FROM sources WHERE id = ?"), {source_id});
            source_deleted = true;
        }
        db->commit();
    });
    // The project has changed even when the source lives on in another one, so this comes before
    // the early return.
    mark_project_stale(project_id);
    if (!source_deleted)
        return;

    const auto services = ocr_search_services();
    // From here on the work is on files and caches, which a rollback could not bring back; so it
    // waits for the commit. Each step handles its own failure, and the next one still runs.
    try {
        services->remove_ocr_analysis_cache_for_source(file_path);
    } catch (const std::exception& failure) {
        library_manager_log.exception(LogLevel::Warning,
                         QStringLiteral("Could not remove OCR analysis cache for source_id=%1").arg(source_id), failure);
    }
    if (!file_path.isEmpty() && QFileInfo::exists(file_path)) {
        // Deletion stops at the library's border: a path stored for a file elsewhere loses its row
        // but keeps the file.
        if (!manager_support::is_library_file(file_path)) {
            library_manager_log.warning(QStringLiteral("Kept a source file outside the library folder: %1").arg(file_path));
        } else if (!delete_or_queue(file_path)) {
            library_manager_log.warning(QStringLiteral("Could not delete locked source file: %1").arg(file_path));
            const LibraryPrompts prompts = current_prompts();
            // The user is told only when there is a window to show the message over and a prompt
            // has been set; otherwise the log entry is all.
            if (parent && prompts.warn_locked_file)
                prompts.warn_locked_file(parent);
        }
    }
    try {
        services->remove_source_index(source_id);
    } catch (const std::exception& failure) {
        library_manager_log.exception(LogLevel::Warning,
                         QStringLiteral("Could not remove search index files for source_id=%1").arg(source_id), failure);
    }
}

// Tells beforehand what remove_source_from_project would take away, without changing anything. The
// counts are limited to this project's link, since the link is what the citations, highlights and
// notes hang on.
SourceRemovalImpact LibraryManager::source_removal_impact(qint64 project_id, qint64 source_id)
{
    const auto db = DatabaseManager::connect();
    const auto count = [&db](const char* sql, const QVariantList& values) {
        return manager_support::count_rows(*db, QString::fromLatin1(sql), values);
    };
    SourceRemovalImpact impact;
    const QVariantList link{project_id, source_id};
    impact.citations = count("SELECT COUNT(*) FROM citations WHERE project_source_id IN "
                             "(SELECT id FROM project_sources WHERE project_id = ? AND source_id = ?)",
                             link);
    impact.highlights = count("SELECT COUNT(*) FROM highlights WHERE project_source_id IN "
                              "(SELECT id FROM project_sources WHERE project_id = ? AND source_id = ?)",
                              link);
    impact.notes = count("SELECT COUNT(*) FROM notes WHERE project_source_id IN "
                         "(SELECT id FROM project_sources WHERE project_id = ? AND source_id = ?)",
                         link);
    const qint64 other_links =
        count("SELECT COUNT(*) FROM project_sources WHERE source_id = ? AND project_id <> ?", {source_id, project_id});
    const std::optional<Row> source =
        db->execute(QStringLiteral("SELECT file_path FROM sources WHERE id = ?"), {source_id}).fetchone();
    const QString file_path = source ? source->value(0).toString() : QString();
    // Follows the conditions of the removal: no other project has a link, the file exists and it
    // lies in the library folder. A change to those rules must be made in both places.
    impact.deletes_library_file = other_links == 0 && !file_path.isEmpty() && QFileInfo::exists(file_path)
                                  && manager_support::is_library_file(file_path);
    return impact;
}

qint64 LibraryManager::project_citation_count(qint64 project_id)
{
    const auto db = DatabaseManager::connect();
    // Citations refer to links and not to projects, so they are found through the project's links.
    return manager_support::count_rows(*db,
                                       QStringLiteral("SELECT COUNT(*) FROM citations WHERE project_source_id IN "
                                                      "(SELECT id FROM project_sources WHERE project_id = ?)"),
                                       {project_id});
}

// ---- Import ------------------------------------------------------------------------------------

QString LibraryManager::_compute_md5(const QString& file_path, const CancelCallable& should_cancel)
{
    try {
        QFile file;
        open_picked(file, file_path);
        QCryptographicHash digest(QCryptographicHash::Md5);
        QByteArray chunk(COPY_CHUNK_BYTES, Qt::Uninitialized);
        for (;;) {
            const qint64 read = file.read(chunk.data(), COPY_CHUNK_BYTES);
            // A negative result is an error and zero is the end of the file; they must stay apart,
            // or a failed read would pass as the hash of a shorter file.
            if (read < 0)
                throw IoError(QStringLiteral("Cannot read %1: %2").arg(file_path, file.errorString()));
            if (read == 0)
                break;
            // Checked once per chunk, so that cancelling a large file takes effect soon.
            check_cancel(should_cancel);
            digest.addData(QByteArrayView(chunk.constData(), read));
        }
        return QString::fromLatin1(digest.result().toHex());
    } catch (const SourceImportCancelled&) {
        // Cancelling is the user's wish and not an error, so it passes on without the log entry
        // written for other failures.
        throw;
    } catch (const std::exception& failure) {
        library_manager_log.exception(LogLevel::Error, QStringLiteral("Failed to hash source file %1").arg(file_path), failure);
        throw;
    }
}

QString LibraryManager::_copy_to_library(const QString& file_path, const CancelCallable& should_cancel,
                                        startup_sweep::LibraryWriteNote* note)
{
    // The file is written under a hidden temporary name in the library folder itself, since a
    // rename is atomic only within one file system. It gets its final name once all its bytes are
    // on disk, so an unfinished copy does not stand under a normal name.
    const QString library = LIBRARY_DIR();
    // A name that was not UTF-8 keeps its readable part; each byte that is not becomes "_". A
    // hidden name loses its leading dots: the start removes dotted names of killed work here.
    const QString name =
        fitting_file_name(startup_sweep::library_file_name(decoded_name(native_file_name(file_path), false)));
    // The temporary carries no more of the name than a file system takes with the id added.
    const QString temporary = QDir(library).filePath(QStringLiteral(".%1.%2.part")
                                                         .arg(fitting_file_name(name, TEMPORARY_NAME_ROOM),
                                                              QUuid::createUuid().toString(QUuid::Id128)));
    // These two flags decide what a failure cleans up: nothing before this call has created the
    // temporary, and nothing after the rename, when that name no longer belongs to a file.
    bool temporary_created = false;
    bool renamed = false;
    try {
        if (!QDir().mkpath(library))
            throw IoError(QStringLiteral("Cannot create the library folder %1").arg(library));
        QFile input;
        open_picked(input, file_path);
        QFile output(temporary);
        // NewOnly makes opening fail when the name exists, so the temporary is sure to be this
        // call's own and may be deleted by it.
        if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw IoError(QStringLiteral("Cannot create %1: %2").arg(temporary, output.errorString()));
        temporary_created = true;
        QByteArray chunk(COPY_CHUNK_BYTES, Qt::Uninitialized);
        for (;;) {
            check_cancel(should_cancel);
            const qint64 read = input.read(chunk.data(), COPY_CHUNK_BYTES);
            if (read < 0)
                throw IoError(QStringLiteral("Cannot read %1: %2").arg(file_path, input.errorString()));
            if (read == 0)
                break;
            // A short write counts as a failure too; going on would leave a gap in the copy.
            if (output.write(chunk.constData(), read) != read)
                throw IoError(QStringLiteral("Cannot write %1: %2").arg(temporary, write_failure(output)));
        }
        // flush hands Qt's buffer to the system and fsync waits for the disk. Both come before the
        // rename, or a power cut could leave the final name on a file with missing contents.
        if (!output.flush() || ::fsync(output.handle()) != 0)
            throw IoError(QStringLiteral("Cannot flush %1 to disk: %2").arg(temporary, write_failure(output)));
        output.close();
        // After the output is closed, so that no write moves the copied times again, and before
        // the input is closed, since the attributes are read from its descriptor.
        copy_file_attributes(input, file_path, temporary);
        input.close();
        check_cancel(should_cancel);

        const auto [stem, suffix] = split_name(name);
        // Held from the search for a free name to the rename, so that two imports in this process
        // do not settle on the same name. The slow copying is finished by then and runs without
        // the lock.
        QMutexLocker lock(&library_commit_lock());
        QString final_path = QDir(library).filePath(name);
        // Tries "paper.pdf", then "paper_2.pdf", "paper_3.pdf" and so on. The name was shortened
        // beforehand, so the number fits.
        for (int n = 2;; ++n) {
            if (!name_taken(final_path)) {
                // Noted before the rename: a kill between the two steps then leaves a note without
                // a file, and not a file that no note mentions.
                if (note)
                    note->naming(final_path);
                // Another process may take the name after the test above; the rename then gives
                // false and the next number is tried.
                if (rename_without_replacing(temporary, final_path))
                    break;
            }
            final_path = QDir(library).filePath(QStringLiteral("%1_%2%3").arg(stem).arg(n).arg(suffix));
        }
        renamed = true;
        return final_path;
    } catch (const SourceImportCancelled&) {
        // The temporary is removed here on cancelling; the handler below does the same for errors
        // and logs them as well.
        if (temporary_created && !renamed)
            delete_or_queue(temporary);
        throw;
    } catch (const std::exception& failure) {
        if (temporary_created && !renamed)
            delete_or_queue(temporary);
        library_manager_log.exception(LogLevel::Error, QStringLiteral("Failed to copy PDF into library: %1").arg(file_path), failure);
        throw;
    }
}

// Tells whether the copy can be read and, if not, why, in words for the user. Failures are
// returned and not thrown, because an unreadable PDF is still stored, with the reason in its row.
std::pair<bool, std::optional<QString>> LibraryManager::_readability_state(const QString& library_path)
{
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(library_path);
        // A page tree that MuPDF cannot walk counts no pages while the file still holds them: the
        // document is unreadable, not an empty scan that OCR could replace.
        if (document.page_count() == 0) {
            library_manager_log.warning(QStringLiteral("Unreadable PDF: %1 — no page can be read").arg(QFileInfo(library_path).fileName()));
            return {false, I18n::instance().t(QStringLiteral("pdf_no_pages_cannot_read"))};
        }
        // Loads the first page as a trial; if that throws, the document counts as unreadable.
        // Later pages are not tried here, and the import reports damaged ones separately.
        document.page(0);
        return {true, std::nullopt};
    } catch (const pdf::PdfError& failure) {
        // A document that needs a password is an ordinary case: it gets a translated reason and no
        // warning in the log.
        if (failure.kind() == pdf::PdfErrorKind::PasswordRequired)
            return {false, I18n::instance().t(QStringLiteral("pdf_encrypted_cannot_read"))};
        library_manager_log.warning(QStringLiteral("Unreadable PDF: %1 — %2").arg(QFileInfo(library_path).fileName(), failure.message()));
        return {false, failure.message()};
    } catch (const std::exception& failure) {
        const QString reason = QString::fromUtf8(failure.what());
        library_manager_log.warning(QStringLiteral("Unreadable PDF: %1 — %2").arg(QFileInfo(library_path).fileName(), reason));
        return {false, reason};
    }
}

// The import that asks nothing: the result tells the caller whether the file was added or is a
// duplicate, and any question to the user is left to the caller.
ImportResult LibraryManager::import_source_to_project_without_dialog(qint64 project_id, const QString& file_path,
                                                                     const CancelCallable& should_cancel)
{
    // The cheap test comes first, so a file that is no PDF is refused before it is hashed or any
    // row is looked up.
    refuse_non_pdf(file_path);
    const QString fingerprint = _compute_md5(file_path, should_cancel);
    check_cancel(should_cancel);
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();

    // A duplicate is reported but not linked, and nothing is copied. The caller can link it with
    // add_existing_source_to_project; already_linked tells whether that is still needed.
    if (const std::optional<Duplicate> duplicate = find_duplicate(*db, fingerprint)) {
        ImportResult result;
        result.status = ImportStatus::Duplicate;
        result.source_id = duplicate->source_id;
        result.display_title = duplicate->display_title;
        result.already_linked = link_id(*db, project_id, duplicate->source_id).has_value();
        result.file_path = file_path;
        return result;
    }

    const auto [copy, added] = copy_and_register(project_id, file_path, fingerprint, should_cancel);
    // The row is committed by now, so from here on nothing may undo the import; the look for
    // damaged pages below swallows its errors for that reason.
    mark_link_pending(added.link_id);

    ImportResult result;
    result.status = ImportStatus::Added;
    result.source_id = added.source_id;
    result.file_path = file_path;
    result.original_name = _original_name(file_path);
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(copy);
        // The document counts its pages from 0, while the result gives them as the user counts,
        // from 1.
        for (const int page : document.damaged_pages())
            result.damaged_pages.push_back(page + 1);
        // "From page N on" only where it holds: every page from the first damaged one is damaged.
        const auto count = static_cast<int>(result.damaged_pages.size());
        // Example: in a file of 10 pages with 8, 9 and 10 damaged, 8 + 3 - 1 = 10, so the damage
        // runs from page 8 to the end. With 3, 9 and 10 damaged, 3 + 3 - 1 = 5, and no starting
        // page is set. This relies on the pages being in ascending order.
        if (count > 0 && result.damaged_pages.front() + count - 1 == document.page_count())
            result.damaged_from_page = result.damaged_pages.front();
    } catch (const std::exception&) {
        // An unreadable file is marked as such already; it has no pages to tell of.
    }
    return result;
}

bool LibraryManager::add_existing_source_to_project(qint64 project_id, qint64 source_id)
{
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    // An existing link is left as it is, with its tags and status, and false tells the caller that
    // nothing was added.
    if (link_id(*db, project_id, source_id))
        return false;
    link_existing(project_id, source_id);
    return true;
}

// The import that asks: for a duplicate it shows the question itself and either links the source
// already there or throws SourceAdditionCancelled. In both successful cases the id of the source
// in the library is returned.
qint64 LibraryManager::add_source_to_project(qint64 project_id, const QString& file_path, QWidget* parent)
{
    refuse_non_pdf(file_path);
    const QString fingerprint = _compute_md5(file_path);
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    if (const std::optional<Duplicate> duplicate = find_duplicate(*db, fingerprint)) {
        const LibraryPrompts prompts = current_prompts();
        // Without a prompt set the answer counts as no, so a duplicate is not linked without being
        // confirmed.
        const bool add = prompts.confirm_duplicate && prompts.confirm_duplicate(parent, duplicate->display_title);
        if (!add)
            throw SourceAdditionCancelled();
        // The user may confirm a source that this project has already; it is not linked a second
        // time, and its id is returned all the same.
        if (!link_id(*db, project_id, duplicate->source_id))
            link_existing(project_id, duplicate->source_id);
        return duplicate->source_id;
    }
    // The empty callable means that this import cannot be cancelled once it runs.
    const NewSource added = copy_and_register(project_id, file_path, fingerprint, {}).added;
    mark_link_pending(added.link_id);
    return added.source_id;
}

// Finds the source by the file's contents, so a renamed or moved copy is recognised as well. None
// stands for an unknown file, for a path that is no file and for one that cannot be hashed; the
// caller cannot tell these apart.
std::optional<qint64> LibraryManager::find_source_id_for_file(const QString& file_path)
{
    if (!QFileInfo(file_path).isFile())
        return std::nullopt;
    QString fingerprint;
    try {
        fingerprint = _compute_md5(file_path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    manager_support::flush_pending_deletes_throttled();
    const auto db = DatabaseManager::connect();
    const std::optional<Row> row =
        db->execute(QStringLiteral("SELECT id FROM sources WHERE file_hash = ? ORDER BY id LIMIT 1"), {fingerprint})
            .fetchone();
    if (!row)
        return std::nullopt;
    return row->value(0).toLongLong();
}

} // namespace velmoran
