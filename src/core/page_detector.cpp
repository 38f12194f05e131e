/*
 * Works out which printed page label belongs to a PDF page and remembers the answer per source.
 * resolve() asks the PDF's own page labels, then the saved profile, then the sequence vote, and
 * stores a strong vote in the profile. confirm_locator(), confirm() and decline_confirmation()
 * write the same profile row, which counts only while its file digest equals the one taken in the
 * constructor. prepare_document_vote() does detection work ahead of resolve(), on a pool thread
 * when started by start_document_vote(). Two process-wide lists, each behind a mutex, spare
 * repeated work: recent file digests and documents handed back by DetectionDocument.
 */
#include "core/page_detector.h"

#include "core/log.h"
#include "database/db_manager.h"
#include "pdf/page_labels.h"
#include "util/text.h"
#include "util/thread_priority.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <limits>
#include <list>

#include <sys/stat.h>

namespace velmoran {

namespace {

const Logger page_detector_log(QStringLiteral("core.page_detector"));

// Files are digested in pieces of this size, so a long PDF is not held in memory whole.
constexpr qint64 HASH_CHUNK_SIZE = 1048576;
// A label longer than this cannot become a locator; longer Roman or letter forms are not spelled.
constexpr int LONGEST_LABEL = 32;

struct ProvenanceName {
    PageNumberProvenance provenance;
    const char* name;
};

// These names are written to the profile's provenance column and compared with it in resolve(), so
// changing one makes rows saved under the old name unrecognised. An enumerator without an entry
// here is written as "none".
constexpr std::array<ProvenanceName, 10> PROVENANCE_NAMES{{
    {PageNumberProvenance::PdfPageLabel, "pdf-page-label"},
    {PageNumberProvenance::SavedOverride, "saved-override"},
    {PageNumberProvenance::SavedProfile, "saved-profile"},
    {PageNumberProvenance::VisualSequence, "visual-sequence"},
    {PageNumberProvenance::VisualCandidate, "visual-candidate"},
    {PageNumberProvenance::NeighborSequence, "neighbor-sequence"},
    {PageNumberProvenance::UserDeclined, "user-declined"},
    {PageNumberProvenance::UserConfirmed, "user-confirmed"},
    {PageNumberProvenance::WorkerFailed, "worker-failed"},
    {PageNumberProvenance::None, "none"},
}};

// The JSON columns: sorted keys, ", " and ": ", non-ASCII kept as it is.
json::DumpOptions profile_json_options()
{
    json::DumpOptions options = json::DumpOptions::standard();
    options.ensure_ascii = false;
    options.sort_keys = true;
    return options;
}

// An integer stored in a JSON value; anything else (truth values, reals, text) reads as absent.
std::optional<int> json_int(const json::Json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // Signed and unsigned values are read at full 64-bit width before the range check: 2147483648
    // is one more than the largest int and reads as absent instead of wrapping to a negative
    // number.
    if (it->is_number_unsigned()) {
        const auto value = it->get<quint64>();
        if (value > static_cast<quint64>(std::numeric_limits<int>::max()))
            return std::nullopt;
        return static_cast<int>(value);
    }
    const auto value = it->get<qint64>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

json::Json optional_json(const std::optional<int>& value)
{
    // An absent value becomes JSON null, which json_int reads back as absent.
    return value ? json::Json(*value) : json::Json(nullptr);
}

// A JSON column: missing or empty is an empty object; text that is not JSON makes the profile
// unusable (nullopt).
std::optional<json::Json> read_json_column(const QVariant& value)
{
    const QString text = value.isValid() && !value.isNull() ? value.toString() : QString();
    if (text::strip(text).isEmpty())
        return json::Json::object();
    try {
        // Well-formed JSON of another kind, such as an array, is returned as it is;
        // _load_page_number_profile then puts an empty object in its place.
        return json::parse(text.toUtf8());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The digests of the files hashed lately, by what identifies the file's version on disk: the
// read-ahead of a document's vote and the copy that follows each ask, and hashing a long PDF
// takes a tenth of a second. A file changed in place gets a new change time, a replaced one a new
// inode, so neither is taken for the file it replaced.
struct FileVersion {
    QByteArray path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    // Catches an edit that keeps the size and sets the modification time back, because setting
    // that time updates the change time.
    timespec changed{};

    bool operator==(const FileVersion& other) const
    {
        return path == other.path && device == other.device && inode == other.inode && size == other.size
               && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
               && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Null when the file cannot be examined; then neither a digest nor an open document is remembered
// for it. stat follows symbolic links, so the numbers describe the target while the path stays the
// one given.
std::optional<FileVersion> file_version(const QString& path)
{
    FileVersion version;
    version.path = QFile::encodeName(path);
    struct stat info {};
    if (::stat(version.path.constData(), &info) != 0)
        return std::nullopt;
    version.device = info.st_dev;
    version.inode = info.st_ino;
    version.size = info.st_size;
    version.modified = info.st_mtim;
    version.changed = info.st_ctim;
    return version;
}

// The mutex covers the list only. sha256_of_file lets go of it while hashing, so one long file
// does not hold up lookups of others.
struct DigestMemory {
    static constexpr std::size_t CAPACITY = 32;
    QMutex mutex;
    std::list<std::pair<FileVersion, QString>> entries; // most recent last
};

DigestMemory& digest_memory()
{
    static DigestMemory memory;
    return memory;
}

std::optional<QString> hash_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(HASH_CHUNK_SIZE);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            return std::nullopt;
        // An empty read without an error also ends the loop; otherwise a file that is not at its
        // end but yields nothing would spin here.
        if (chunk.isEmpty())
            break;
        hash.addData(chunk);
    }
    // Catches an error from the last read, which may still have delivered some bytes, so that the
    // digest of a broken-off read is not passed on.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

std::optional<QString> sha256_of_file(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    const std::optional<FileVersion> before = file_version(path);
    DigestMemory& memory = digest_memory();
    if (before) {
        QMutexLocker lock(&memory.mutex);
        for (auto it = memory.entries.begin(); it != memory.entries.end(); ++it) {
            if (it->first == *before) {
                // Moving the hit to the end leaves the least recently used entry at the front,
                // where entries beyond CAPACITY are dropped. splice relinks the node without
                // copying it, so back() is the hit.
                memory.entries.splice(memory.entries.end(), memory.entries, it);
                return memory.entries.back().second;
            }
        }
    }
    const std::optional<QString> digest = hash_file(path);
    // Kept only when the file stayed as it was while it was read.
    if (digest && before && file_version(path) == before) {
        QMutexLocker lock(&memory.mutex);
        memory.entries.emplace_back(*before, *digest);
        while (memory.entries.size() > DigestMemory::CAPACITY)
            memory.entries.pop_front();
    }
    return digest;
}

// Documents detection work handed back, most recent last, each with the version of its file
// when it was opened: a copy made while the reader looks at a page takes the one the read-ahead
// for that page used. Each holds its MuPDF context and what that cached, so only a few are kept,
// and none for long.
struct DocumentShelf {
    static constexpr std::size_t CAPACITY = 4;
    static constexpr qint64 KEEP_MS = 60'000;
    struct Entry {
        QByteArray version;
        // Kept beside the version so that forget() can match the path alone, whichever version of
        // the file was opened.
        QString path;
        pdf::PdfDocument document;
        qint64 given_back_at = 0;
    };
    QMutex mutex;
    std::list<Entry> entries;
    // Counts how often take_or_open had to open a file because the shelf held no match.
    std::atomic<qint64> opened{0};

    // Past their minute, gone; the handles close outside the lock.
    std::list<Entry> expire_locked(qint64 now)
    {
        // The caller must hold the mutex. The age test below is strict: an entry 60000 ms old
        // stays, one 60001 ms old goes.
        std::list<Entry> expired;
        for (auto it = entries.begin(); it != entries.end();) {
            // Taken before the splice: afterwards the node belongs to the other list, and stepping
            // on from it would leave this one.
            const auto next = std::next(it);
            if (now - it->given_back_at > KEEP_MS)
                expired.splice(expired.end(), entries, it);
            it = next;
        }
        return expired;
    }
};

DocumentShelf& document_shelf()
{
    static DocumentShelf shelf;
    return shelf;
}

qint64 monotonic_ms()
{
    // Starts on the first call, so only the difference between two readings means anything. Ages
    // measured this way do not jump when the system date is changed.
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

// Tries three identities in turn: the digest recorded with the source, the SHA-256 of the file,
// and a digest of path and page count, so there is a key even for a file that cannot be read. A
// database error only leads on to the next one. Saved profiles are matched by this value, so
// changing the order or the form of an identity makes existing rows stop matching.
QString compute_file_hash(const pdf::PdfDocument& document, qint64 source_id)
{
    try {
        const std::optional<Row> row =
            DatabaseManager::connect()
                ->execute(QStringLiteral("SELECT file_hash FROM sources WHERE id = ?"), {QVariant(source_id)})
                .fetchone();
        if (row && !row->is_null(QStringLiteral("file_hash"))) {
            const QString stored = row->value(0).toString();
            if (!stored.isEmpty())
                return stored;
        }
    } catch (const std::exception& e) {
        page_detector_log.debug(QStringLiteral("Recorded digest of source %1 could not be read: %2")
                         .arg(source_id)
                         .arg(QString::fromUtf8(e.what())));
    }
    const QString path = document.path();
    if (const std::optional<QString> digest = sha256_of_file(path))
        return *digest;
    // For example, /docs/a.pdf with 120 pages is hashed as "/docs/a.pdf|120". If the page count
    // cannot be read either, the path stands alone.
    QString identity = path;
    try {
        identity += QLatin1Char('|') + QString::number(document.page_count());
    } catch (const std::exception&) {
    }
    return sha256_hex(identity.toUtf8());
}

// The number of letters is worked out first, so that an overlong label is never built: 832 gives
// 831 / 26 + 1 = 32 letters and passes, 833 gives 33 and returns empty text.
QString letters_of(int number)
{
    // PDF page labels repeat one letter, 27 is AA and 28 is BB: that is how the PDF format
    // defines them and what every PDF reader shows beside the page, so counting like spreadsheet
    // columns (27 AA, 28 AB) would cite a label the reader never displays.
    const int repeat = (number - 1) / 26 + 1;
    if (repeat > LONGEST_LABEL)
        return {};
    return pdf::letter_numeral(number);
}

QString roman_of(int number)
{
    // 1000 per M: anything from 33000 on is longer than a label can be.
    if (number >= 1000 * (LONGEST_LABEL + 1))
        return {};
    return pdf::roman_numeral(number);
}

// Both ends are included, and a missing bound contains nothing. A true result therefore means that
// both bounds are set, which confirm_locator() and confirm() rely on when they dereference them.
bool contains_page(const std::optional<int>& start, const std::optional<int>& end, int page)
{
    return start && end && *start <= page && page <= *end;
}

} // namespace

// ---- Provenance and the resolution record ---------------------------------------------------

QString to_string(PageNumberProvenance provenance)
{
    for (const ProvenanceName& entry : PROVENANCE_NAMES) {
        if (entry.provenance == provenance)
            return QString::fromLatin1(entry.name);
    }
    return QStringLiteral("none");
}

// The match is exact and case-sensitive. Unknown text gives nullopt, which keeps it apart from a
// stored "none".
std::optional<PageNumberProvenance> page_number_provenance_from_string(const QString& value)
{
    for (const ProvenanceName& entry : PROVENANCE_NAMES) {
        if (value == QLatin1String(entry.name))
            return entry.provenance;
    }
    return std::nullopt;
}

// A locator that was set outright wins; otherwise the plain number is parsed into one. The last
// profile branch of resolve() fills in page_number alone and depends on this.
std::optional<PageLocator> PageNumberResolution::locator() const
{
    if (page_locator)
        return page_locator;
    if (page_number)
        return parse_page_locator(*page_number);
    return std::nullopt;
}

bool PageNumberResolution::is_high_confidence() const
{
    // Confidence alone is not enough: a strong vote that gives an offset but no locator for the
    // page is false here, which is why resolve() tests for that case separately before saving.
    return locator().has_value() && confidence >= PAGE_NUMBER_HIGH_CONFIDENCE;
}

// Holds an integer when the locator has a numeric value and the label text when it has none. An
// invalid QVariant means that nothing was resolved, so callers have to check which of the three
// they got.
QVariant PageNumberResolution::resolved_value() const
{
    const std::optional<PageLocator> value = locator();
    if (!value)
        return {};
    if (const std::optional<int> number = value->numeric_value())
        return *number;
    return value->value;
}

InvalidPageLocatorError::InvalidPageLocatorError() : Error(QStringLiteral("Invalid printed-page locator")) {}

// ---- Page labels ----------------------------------------------------------------------------

namespace page_detector {

QString to_string(PageRegion region)
{
    // Without a default case the compiler can warn when a region is added but not named here. A
    // value outside the enumeration gives empty text.
    switch (region) {
    case PageRegion::Top:
        return QStringLiteral("top");
    case PageRegion::Bottom:
        return QStringLiteral("bottom");
    case PageRegion::Left:
        return QStringLiteral("left");
    case PageRegion::Right:
        return QStringLiteral("right");
    case PageRegion::InnerLeft:
        return QStringLiteral("inner-left");
    case PageRegion::InnerRight:
        return QStringLiteral("inner-right");
    case PageRegion::Label:
        return QStringLiteral("label");
    }
    return {};
}

bool is_side_region(PageRegion region)
{
    return region == PageRegion::Left || region == PageRegion::Right || region == PageRegion::InnerLeft ||
           region == PageRegion::InnerRight;
}

QString page_label_text(const std::vector<pdf::PageLabelRule>& rules, int pdf_page_index)
{
    // The rules must be sorted by start_page: the loop keeps the last one that starts at or before
    // the page and stops at the first later one. A page before the first rule has no label.
    const pdf::PageLabelRule* rule = nullptr;
    for (const pdf::PageLabelRule& candidate : rules) {
        if (candidate.start_page > pdf_page_index)
            break;
        rule = &candidate;
    }
    if (rule == nullptr)
        return {};
    // Counts on from the rule's first number. With start_page 4, first_number 1 and style r, page
    // index 6 gets 1 + (6 - 4) = 3 and is labelled iii. A first number below 1 counts as 1. The
    // sum is made in 64 bits because a large first number plus the distance could overflow an int,
    // and is then clamped to the int range.
    const qint64 wide = static_cast<qint64>(rule->first_number >= 1 ? rule->first_number : 1) +
                        (static_cast<qint64>(pdf_page_index) - rule->start_page);
    const int number = static_cast<int>(std::clamp<qint64>(wide, 0, std::numeric_limits<int>::max()));
    QString numeral;
    // A range without a style is labelled by its prefix alone, as the PDF format defines it.
    if (rule->style.isEmpty())
        numeral.clear();
    else if (rule->style == QLatin1String("R"))
        numeral = roman_of(number);
    else if (rule->style == QLatin1String("r"))
        numeral = roman_of(number).toLower();
    else if (rule->style == QLatin1String("A"))
        numeral = letters_of(number);
    else if (rule->style == QLatin1String("a"))
        numeral = letters_of(number).toLower();
    else
        numeral = QString::number(number);
    return text::strip(rule->prefix + numeral);
}

} // namespace page_detector

std::optional<PageLocator> PageNumberResolver::_detect_locator_from_page_labels(const pdf::PdfDocument& document,
                                                                                int pdf_page_index)
{
    // An index out of range, a document without rules, an empty label and a failing document all
    // give nullopt, so resolve() simply goes on to the saved profile.
    try {
        if (pdf_page_index < 0 || pdf_page_index >= document.page_count())
            return std::nullopt;
        const std::vector<pdf::PageLabelRule> rules = document.page_label_rules();
        if (rules.empty())
            return std::nullopt;
        const QString label = page_detector::page_label_text(rules, pdf_page_index);
        if (label.isEmpty())
            return std::nullopt;
        return parse_page_locator(label);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- The profile ----------------------------------------------------------------------------

std::optional<PageNumberProfile> PageNumberResolver::_load_page_number_profile(qint64 source_id,
                                                                               const QString& file_hash)
{
    try {
        const std::optional<Row> row =
            DatabaseManager::connect()
                ->execute(QStringLiteral("SELECT file_hash, ranges_json, overrides_json, confidence, provenance, "
                                         "user_confirmed FROM pdf_page_number_profiles WHERE source_id = ?"),
                          {QVariant(source_id)})
                .fetchone();
        if (!row)
            return std::nullopt;
        PageNumberProfile profile;
        profile.file_hash = row->value(QStringLiteral("file_hash")).toString();
        // A row saved for other contents of the file is ignored, since its page ranges need not
        // fit the present pages. The next successful save replaces it.
        if (profile.file_hash != file_hash)
            return std::nullopt;
        const std::optional<json::Json> ranges = read_json_column(row->value(QStringLiteral("ranges_json")));
        const std::optional<json::Json> overrides = read_json_column(row->value(QStringLiteral("overrides_json")));
        if (!ranges || !overrides)
            return std::nullopt;
        profile.ranges = ranges->is_object() ? *ranges : json::Json::object();
        profile.overrides = overrides->is_object() ? *overrides : json::Json::object();
        const QVariant confidence = row->value(QStringLiteral("confidence"));
        profile.confidence = confidence.canConvert<double>() ? confidence.toDouble() : 0.0;
        profile.provenance = row->value(QStringLiteral("provenance")).toString();
        profile.user_confirmed = row->value(QStringLiteral("user_confirmed")).toLongLong() != 0;
        return profile;
    } catch (const std::exception& e) {
        // A failed read counts as having no profile, so resolve() carries on with detection
        // instead of failing.
        page_detector_log.debug(QStringLiteral("Page-number profile of source %1 could not be read: %2")
                         .arg(source_id)
                         .arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

// Merges one result into the source's single profile row and returns whether it was stored; errors
// are logged, not thrown. New overrides replace those of the same pages and leave the others.
// Segments accumulate from save to save, while the top-level offset, bounds and observed pages,
// the confidence and the provenance describe the latest save only.
bool PageNumberResolver::_save_page_number_profile(qint64 source_id, const QString& file_hash,
                                                   std::optional<int> offset, double confidence,
                                                   PageNumberProvenance provenance, int observed_pages,
                                                   bool user_confirmed, const std::map<int, json::Json>& overrides,
                                                   std::optional<int> pdf_start, std::optional<int> pdf_end)
{
    std::shared_ptr<LoggingConnection> connection;
    // What this save opened, so that a failure undoes only its own work.
    std::optional<SavepointName> savepoint;
    // Set only once BEGIN IMMEDIATE has succeeded, just as savepoint is set only once it exists.
    // The error path therefore leaves alone a transaction that this save did not begin, and does
    // not touch the connection when connect() itself failed.
    bool own_transaction = false;
    try {
        connection = DatabaseManager::connect();
        if (connection->in_transaction()) {
            // The caller's open work is none of this save's business: committing or rolling it
            // back here would make half-done work durable or lose it. The save nests in it and
            // becomes durable with the caller's commit. A second connection is no way out: the
            // caller may hold the database's one write lock, which that connection would wait for.
            const SavepointName name = SavepointName::make(QStringLiteral("page_number_profile"), source_id);
            connection->savepoint(name);
            savepoint = name;
        } else {
            // Read, merge and write under one write lock taken up front: a confirmation on the GUI
            // thread and a detection saving on a worker must not overwrite each other's entries.
            connection->execute(QStringLiteral("BEGIN IMMEDIATE"));
            own_transaction = true;
        }

        // Null for a row with another digest and for one that cannot be read. The merge then
        // starts out empty, and the upsert below overwrites the old row completely.
        const std::optional<PageNumberProfile> existing = _load_page_number_profile(source_id, file_hash);

        json::Json merged_overrides = existing ? existing->overrides : json::Json::object();
        // JSON object keys are text, so page index 7 is stored under "7", the form that resolve()
        // and prepare_document_vote() look up.
        for (const auto& [page, label] : overrides)
            merged_overrides[json::to_utf8(QString::number(page))] = label;

        json::Json segments = json::Json::array();
        if (existing) {
            const auto it = existing->ranges.find("segments");
            if (it != existing->ranges.end() && it->is_array()) {
                for (const json::Json& segment : *it) {
                    if (segment.is_object())
                        segments.push_back(segment);
                }
            }
        }
        // A segment needs all three values. When one is missing, as after a declined confirmation,
        // the saved segments stay as they are.
        if (offset && pdf_start && pdf_end) {
            json::Json kept = json::Json::array();
            for (const json::Json& segment : segments) {
                // Only a segment with exactly the same bounds is replaced; overlapping ones stay
                // side by side. With 0-9 and 5-20 saved, resolve() tries page 7 against 0-9 first.
                if (json_int(segment, "pdf_start") != pdf_start || json_int(segment, "pdf_end") != pdf_end)
                    kept.push_back(segment);
            }
            kept.push_back(json::Json{{"kind", "numeric-offset"},
                                      {"offset", *offset},
                                      {"observed_pages", observed_pages},
                                      {"pdf_start", *pdf_start},
                                      {"pdf_end", *pdf_end}});
            // resolve() uses the first segment that fits, so this order decides between
            // overlapping ones. The stable sort keeps segments with equal starts in their saved
            // order, the new one last. A segment without a start sorts as if it began at 0.
            std::stable_sort(kept.begin(), kept.end(), [](const json::Json& a, const json::Json& b) {
                return json_int(a, "pdf_start").value_or(0) < json_int(b, "pdf_start").value_or(0);
            });
            segments = std::move(kept);
        }

        json::Json ranges{{"detector_version", PAGE_NUMBER_PROFILE_VERSION},
                          {"segments", segments},
                          {"offset", optional_json(offset)},
                          {"observed_pages", observed_pages},
                          {"pdf_start", optional_json(pdf_start)},
                          {"pdf_end", optional_json(pdf_end)}};
        const json::DumpOptions options = profile_json_options();
        connection->execute(
            QStringLiteral("INSERT INTO pdf_page_number_profiles (source_id, file_hash, ranges_json, overrides_json, "
                           "confidence, provenance, user_confirmed, updated_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                           "ON CONFLICT(source_id) DO UPDATE SET file_hash = excluded.file_hash, "
                           "ranges_json = excluded.ranges_json, overrides_json = excluded.overrides_json, "
                           "confidence = excluded.confidence, provenance = excluded.provenance, "
                           "user_confirmed = excluded.user_confirmed, updated_at = CURRENT_TIMESTAMP"),
            {QVariant(source_id), file_hash, json::to_qstring(json::dump(ranges, options)),
             json::to_qstring(json::dump(merged_overrides, options)), confidence, to_string(provenance),
             QVariant(static_cast<qint64>(user_confirmed ? 1 : 0))});
        if (savepoint)
            connection->release_savepoint(*savepoint);
        else
            connection->commit();
        return true;
    } catch (const std::exception& e) {
        // An error while undoing is swallowed, so that the original one is still logged below and
        // the caller gets false rather than an exception.
        try {
            if (savepoint) {
                // Rolling back to a savepoint undoes its work but leaves the savepoint open. The
                // release removes it, so the caller's transaction continues as it was before this
                // save.
                connection->rollback_to_savepoint(*savepoint);
                connection->release_savepoint(*savepoint);
            } else if (own_transaction) {
                connection->rollback();
            }
        } catch (const std::exception&) {
        }
        page_detector_log.debug(QStringLiteral("Page-number profile of source %1 was not saved: %2")
                         .arg(source_id)
                         .arg(QString::fromUtf8(e.what())));
        return false;
    }
}

// ---- The resolver ---------------------------------------------------------------------------

namespace {

// An empty key stands for a file that could not be examined; take_or_open and the destructor of
// DetectionDocument both take it to mean that the document must not be reused. A | inside the path
// causes no mix-up, because the last seven parts are the numbers.
QByteArray version_key(const std::optional<FileVersion>& version)
{
    if (!version)
        return {};
    QByteArray key = version->path;
    for (const qint64 part : {qint64(version->device), qint64(version->inode), qint64(version->size),
                              qint64(version->modified.tv_sec), qint64(version->modified.tv_nsec),
                              qint64(version->changed.tv_sec), qint64(version->changed.tv_nsec)})
        key += '|' + QByteArray::number(part);
    return key;
}

pdf::PdfDocument take_or_open(const QString& path, const QByteArray& version)
{
    DocumentShelf& shelf = document_shelf();
    std::list<DocumentShelf::Entry> dropped; // closed after the lock is let go
    if (!version.isEmpty()) {
        QMutexLocker lock(&shelf.mutex);
        dropped = shelf.expire_locked(monotonic_ms());
        // Searches from the most recently returned entry. A match is taken off the shelf as it is
        // handed out, so a second caller asking meanwhile opens its own document.
        for (auto it = shelf.entries.rbegin(); it != shelf.entries.rend(); ++it) {
            if (it->version == version) {
                pdf::PdfDocument document = std::move(it->document);
                // base() of a reverse iterator refers to the element after the one it stands on,
                // so stepping on by one first makes erase() hit the matched entry itself.
                shelf.entries.erase(std::next(it).base());
                return document;
            }
        }
    }
    // Counted before the attempt, so an open that throws is included.
    shelf.opened.fetch_add(1, std::memory_order_relaxed);
    return pdf::PdfDocument::open(path);
}

} // namespace

// The version is taken once, before the document is opened, and serves both the shelf lookup and
// the check in the destructor. Taken after opening, it could describe a file that had just
// replaced the one the handle shows.
DetectionDocument::DetectionDocument(const QString& path) : DetectionDocument(path, version_key(file_version(path)))
{
}

DetectionDocument::DetectionDocument(const QString& path, const QByteArray& version)
    : _document(take_or_open(path, version)), _version(version)
{
}

DetectionDocument::~DetectionDocument()
{
    // A file changed since it was opened: the handle shows what it was, so nobody gets it.
    if (_version.isEmpty() || version_key(file_version(_document.path())) != _version)
        return;
    DocumentShelf& shelf = document_shelf();
    // Declared before the lock and therefore destroyed after it: expired and surplus documents
    // close once the mutex is free, so other threads do not wait for that.
    std::list<DocumentShelf::Entry> dropped;
    QMutexLocker lock(&shelf.mutex);
    dropped = shelf.expire_locked(monotonic_ms());
    // Read before _document is moved into the entry on the next line.
    const QString path = _document.path();
    shelf.entries.push_back({_version, path, std::move(_document), monotonic_ms()});
    // With four documents on the shelf, a fifth pushes out the front one, which was handed back
    // longest ago.
    while (shelf.entries.size() > DocumentShelf::CAPACITY)
        dropped.splice(dropped.end(), shelf.entries, shelf.entries.begin());
}

// Drops each version shelved under this path. A document still in use is not touched, and it goes
// back on the shelf when its DetectionDocument ends, provided the file has not changed.
void DetectionDocument::forget(const QString& path)
{
    DocumentShelf& shelf = document_shelf();
    std::list<DocumentShelf::Entry> dropped;
    QMutexLocker lock(&shelf.mutex);
    for (auto it = shelf.entries.begin(); it != shelf.entries.end();) {
        const auto next = std::next(it);
        if (it->path == path)
            dropped.splice(dropped.end(), shelf.entries, it);
        it = next;
    }
}

qint64 page_detector::_detection_documents_opened()
{
    return document_shelf().opened.load();
}

void page_detector::_forget_given_back_documents()
{
    DocumentShelf& shelf = document_shelf();
    std::list<DocumentShelf::Entry> dropped;
    QMutexLocker lock(&shelf.mutex);
    // The swap empties the shelf at once; the documents close when `dropped` goes out of scope,
    // after the unlock.
    dropped.swap(shelf.entries);
    lock.unlock();
}

// The digest is computed from the _document member, because the parameter of the same type has
// already been moved from. Members are initialised in the order of their declaration, so _document
// has to stay declared ahead of _file_hash.
PageNumberResolver::PageNumberResolver(pdf::PdfDocument document, qint64 source_id)
    : _document(std::move(document)), _source_id(source_id), _file_hash(compute_file_hash(_document, source_id))
{
}

// Zero on failure makes prepare_document_vote() treat any page as out of range and do nothing.
int PageNumberResolver::page_count_or_zero() const
{
    try {
        return std::max(0, _document.page_count());
    } catch (const std::exception&) {
        return 0;
    }
}

// Does detection work early, for a page that neither labels nor profile can answer. With a page in
// view it returns that page's vote. Without one it passes the first unanswered page to
// _read_edge_numbers and returns nullopt, so nullopt does not mean that no work was done.
std::optional<PageNumberResolution> PageNumberResolver::prepare_document_vote(std::optional<int> page_in_view,
                                                                              const std::function<bool()>& stopped)
{
    const int page_count = page_count_or_zero();
    const std::optional<PageNumberProfile> profile = _load_page_number_profile(_source_id, _file_hash);
    // Whether resolve() answers the page before it comes to the vote.
    const auto answered = [&](int page) {
        // Has to stay in step with the profile lookups in resolve(): override, segment, top-level
        // range. The page labels are asked last here although resolve() asks them first; for a yes
        // or no the order makes no difference, and the profile is already in memory.
        if (profile) {
            if (profile->overrides.contains(json::to_utf8(QString::number(page))))
                return true;
            if (const auto it = profile->ranges.find("segments"); it != profile->ranges.end() && it->is_array()) {
                for (const json::Json& segment : *it) {
                    if (json_int(segment, "offset")
                        && contains_page(json_int(segment, "pdf_start"), json_int(segment, "pdf_end"), page))
                        return true;
                }
            }
            if (json_int(profile->ranges, "offset")
                && contains_page(json_int(profile->ranges, "pdf_start"), json_int(profile->ranges, "pdf_end"), page))
                return true;
        }
        return _detect_locator_from_page_labels(_document, page).has_value();
    };
    if (page_in_view) {
        if (*page_in_view < 0 || *page_in_view >= page_count || answered(*page_in_view))
            return std::nullopt;
        PageNumberResolution vote = _vote_on_sequence(*page_in_view, stopped);
        // A vote that was told to stop may rest on only part of the evidence, so it is dropped
        // rather than returned.
        if (stopped && stopped())
            return std::nullopt;
        return vote;
    }
    for (int page = 0; page < page_count; ++page) {
        if (!answered(page)) {
            _read_edge_numbers(page);
            break;
        }
    }
    return std::nullopt;
}

void PageNumberResolver::start_document_vote(const QString& pdf_path, qint64 source_id)
{
    // Path and id are captured by value, because the task may run after this function has returned
    // and the caller's string is gone.
    QThreadPool::globalInstance()->start([pdf_path, source_id] {
        // Tied to this scope because the pool thread goes on to run other tasks afterwards.
        const ScopedThreadNiceness background(background_niceness());
        // An exception must not leave a pool task, since nothing above it would catch it and the
        // program would terminate.
        try {
            // Declared before the resolver and so destroyed after it. Its destructor then puts the
            // document on the shelf, where the next DetectionDocument for the same file version
            // picks it up.
            const DetectionDocument document(pdf_path);
            PageNumberResolver resolver(document.get(), source_id);
            resolver.prepare_document_vote();
        } catch (const std::exception& e) {
            // The copy itself votes again and reports what goes wrong there.
            page_detector_log.exception(LogLevel::Debug, QStringLiteral("The document vote could not be read ahead."), e);
        }
    });
}

PageNumberResolution PageNumberResolver::resolve(int pdf_page_index)
{
    // The PDF's own labels win over the saved profile, even over a label the user confirmed. This
    // answer is not saved; the labels are read afresh on each call.
    if (const std::optional<PageLocator> label = _detect_locator_from_page_labels(_document, pdf_page_index)) {
        PageNumberResolution result;
        result.page_number = label->numeric_value();
        result.confidence = 1.0;
        result.provenance = PageNumberProvenance::PdfPageLabel;
        result.page_locator = label;
        return result;
    }

    const std::optional<PageNumberProfile> profile = _load_page_number_profile(_source_id, _file_hash);
    bool declined_before = false;
    if (profile) {
        const std::optional<int> version = json_int(profile->ranges, "detector_version");
        const bool version_missing = !profile->ranges.contains("detector_version");
        // A decline counts when its row carries the current detector version or none at all. One
        // recorded under another version is ignored, so the present detector's weaker result is
        // shown again.
        declined_before = profile->provenance == to_string(PageNumberProvenance::UserDeclined) &&
                          (version_missing || version == PAGE_NUMBER_PROFILE_VERSION);

        const std::string key = json::to_utf8(QString::number(pdf_page_index));
        if (const auto it = profile->overrides.find(key); it != profile->overrides.end()) {
            // An override is text when confirm_locator() or a detection saved it and a number when
            // confirm() did; LocatorInput accepts both. One that does not parse falls through to
            // the ranges below.
            if (const std::optional<PageLocator> locator = parse_page_locator(LocatorInput(*it))) {
                PageNumberResolution result;
                result.page_number = locator->numeric_value();
                // The row has a single confidence, that of the latest save, and it applies to each
                // override and segment in it.
                result.confidence = profile->confidence;
                result.provenance = PageNumberProvenance::SavedOverride;
                result.page_locator = locator;
                return result;
            }
        }

        if (const auto it = profile->ranges.find("segments"); it != profile->ranges.end() && it->is_array()) {
            for (const json::Json& segment : *it) {
                const std::optional<int> start = json_int(segment, "pdf_start");
                const std::optional<int> end = json_int(segment, "pdf_end");
                const std::optional<int> offset = json_int(segment, "offset");
                if (!offset || !contains_page(start, end, pdf_page_index))
                    continue;
                // Index 20 with offset -12 gives printed page 8. The 64-bit sum keeps an extreme
                // stored offset from overflowing. When the sum is no valid locator, the next
                // segment is tried.
                const qint64 printed = static_cast<qint64>(pdf_page_index) + *offset;
                const std::optional<PageLocator> locator = parse_page_locator(printed);
                if (!locator)
                    continue;
                PageNumberResolution result;
                result.page_number = static_cast<int>(printed);
                result.confidence = profile->confidence;
                result.provenance = PageNumberProvenance::SavedProfile;
                result.offset = offset;
                result.observed_pages = json_int(segment, "observed_pages").value_or(0);
                result.pdf_start = start;
                result.pdf_end = end;
                result.page_locator = locator;
                return result;
            }
        }

        // The range of the latest save, reached when no segment has answered. page_locator is left
        // unset here; locator() derives it from page_number.
        const std::optional<int> offset = json_int(profile->ranges, "offset");
        const std::optional<int> start = json_int(profile->ranges, "pdf_start");
        const std::optional<int> end = json_int(profile->ranges, "pdf_end");
        if (offset && contains_page(start, end, pdf_page_index)) {
            PageNumberResolution result;
            result.page_number = pdf_page_index + *offset;
            result.confidence = profile->confidence;
            result.provenance = PageNumberProvenance::SavedProfile;
            result.offset = offset;
            result.observed_pages = json_int(profile->ranges, "observed_pages").value_or(0);
            result.pdf_start = start;
            result.pdf_end = end;
            return result;
        }
    }

    PageNumberResolution result = _resolve_sequence(pdf_page_index);
    // The neighbouring pages replace the page's own result only when they reach high confidence.
    // Otherwise the weaker result keeps its own confidence and range for the caller to judge.
    if (!result.is_high_confidence()) {
        PageNumberResolution neighbours = _resolve_neighbor_sequence(pdf_page_index);
        if (neighbours.is_high_confidence())
            result = std::move(neighbours);
    }

    // A strong result is saved so that later calls are answered from the profile. The second
    // condition covers a strong offset without a locator for this page: its range is still worth
    // keeping for the other pages, but there is no override to write.
    if (result.is_high_confidence() || (result.offset && result.confidence >= PAGE_NUMBER_HIGH_CONFIDENCE)) {
        const std::optional<PageLocator> locator = result.locator();
        std::optional<int> offset;
        // A label that is not numeric, such as a Roman one, does not come from adding an offset to
        // the index. Saving its offset would number the whole range wrongly, so only the override
        // is stored.
        if ((locator && locator->kind == PageLocatorKind::Numeric) || !locator)
            offset = result.offset;
        std::map<int, json::Json> overrides;
        if (locator)
            overrides[pdf_page_index] = json::to_utf8(locator->value);
        _save_page_number_profile(_source_id, _file_hash, offset, result.confidence, result.provenance,
                                  result.observed_pages, false, overrides, result.pdf_start, result.pdf_end);
    }

    // After an earlier decline, an unsure result is returned without page number and locator but
    // with its confidence, offset and range. A high-confidence result is returned despite the
    // decline, and the save above has by then tried to replace the declined provenance.
    if (declined_before && !result.is_high_confidence()) {
        PageNumberResolution declined;
        declined.confidence = result.confidence;
        declined.provenance = PageNumberProvenance::UserDeclined;
        declined.offset = result.offset;
        declined.observed_pages = result.observed_pages;
        declined.pdf_start = result.pdf_start;
        declined.pdf_end = result.pdf_end;
        return declined;
    }
    return result;
}

PageLocator PageNumberResolver::confirm_locator(int pdf_page_index, const LocatorInput& locator,
                                                const std::optional<PageNumberResolution>& resolution)
{
    // Parsed before anything is written, so a rejected label leaves the profile as it was.
    const std::optional<PageLocator> parsed = parse_page_locator(locator);
    if (!parsed)
        throw InvalidPageLocatorError();
    std::optional<int> offset;
    // Index 14 confirmed as 7 gives offset -7. A label without a numeric value leaves the offset
    // empty, and the save then adds no segment.
    if (const std::optional<int> number = parsed->numeric_value())
        offset = *number - pdf_page_index;
    int start = pdf_page_index;
    int end = pdf_page_index;
    // The detected range is taken over only when it rests on the same offset and includes this
    // page. Otherwise the confirmation covers this one page.
    if (offset && resolution && resolution->offset == offset &&
        contains_page(resolution->pdf_start, resolution->pdf_end, pdf_page_index)) {
        start = *resolution->pdf_start;
        end = *resolution->pdf_end;
    }
    _save_page_number_profile(_source_id, _file_hash, offset, 1.0, PageNumberProvenance::UserConfirmed,
                              end - start + 1, true, {{pdf_page_index, json::to_utf8(parsed->value)}}, start, end);
    return *parsed;
}

int PageNumberResolver::confirm(int pdf_page_index, int printed_page,
                                const std::optional<PageNumberResolution>& resolution)
{
    // Unlike confirm_locator(), this reaches to the end of the document. In a PDF of 40 pages,
    // index 11 confirmed as 5 gives offset -6 for indexes 11 to 39, so index 12 falls under
    // printed page 6. A detected range that agrees can only move the start back.
    const int offset = printed_page - pdf_page_index;
    int start = pdf_page_index;
    if (resolution && resolution->offset == offset &&
        contains_page(resolution->pdf_start, resolution->pdf_end, pdf_page_index))
        start = *resolution->pdf_start;
    int end = pdf_page_index;
    // When the page count cannot be read, the range ends at the confirmed page itself.
    try {
        end = std::max(pdf_page_index, _document.page_count() - 1);
    } catch (const std::exception&) {
    }
    _save_page_number_profile(_source_id, _file_hash, offset, 1.0, PageNumberProvenance::UserConfirmed, 1, true,
                              {{pdf_page_index, json::Json(printed_page)}}, start, end);
    return printed_page;
}

void PageNumberResolver::decline_confirmation(const PageNumberResolution& resolution)
{
    // No offset and no overrides are passed, so the row's top-level offset becomes null, while
    // overrides and segments already saved for this file survive the merge and still answer in
    // resolve().
    _save_page_number_profile(_source_id, _file_hash, std::nullopt, resolution.confidence,
                              PageNumberProvenance::UserDeclined, resolution.observed_pages, false, {},
                              resolution.pdf_start, resolution.pdf_end);
}

} // namespace velmoran
