/*
 * Finds the Tesseract program that OCR runs, publishes it with its language-data folder to all
 * threads, and judges whether a PDF is a scan. A configuration asks the install manager first and
 * then a ranked list of paths, may copy the found runtime into a local folder, and stores the
 * outcome under one lock, from which invocations read. The free functions go through one
 * process-wide set-up; until that is configured, its command is the bare name "tesseract". An
 * outcome that differs from the one before drops the cached language choices and then emits a
 * signal. The scan test stands apart and shares only the logger with the rest.
 */
#include "core/ocr_processor.h"

#include "core/log.h"
#include "core/ocr_cache.h"
#include "core/ocr_core.h"
#include "core/ocr_tesseract_answers.h"
#include "pdf/page_budget.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace velmoran {

namespace {

const Logger ocr_processor_log(QStringLiteral("core.ocr_processor"));

constexpr int SCANNED_TEST_PAGES = 3;
// Counted over all sampled pages together, not per page: pages with 40, 30 and 29 characters add
// up to 99 and still pass as a scan, while a total of 100 does not.
constexpr qsizetype SCANNED_TEXT_THRESHOLD = 100;
constexpr int PROBE_TIMEOUT_MS = 5000;
constexpr qint64 WARNING_INTERVAL_MS = 20000;
constexpr qint64 MIRROR_COOLDOWN_MS = 30000;

// A key for spotting repeats only; files are opened under the path as it was given.
QString path_key(const QString& path)
{
    return path.trimmed().toLower();
}

QString real(const QString& path)
{
    const QFileInfo info(path);
    // Qt answers an empty canonical path for a file that does not exist, so such a path is only
    // made absolute and cleaned, and two missing places can still be compared.
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

bool below(const QString& child, const QString& parent)
{
    // The slash keeps whole folder names apart: "/a/bc" is not below "/a/b". A folder is not below
    // itself, and nothing is below an empty parent.
    return !parent.isEmpty() && child.startsWith(parent.endsWith(QLatin1Char('/')) ? parent : parent + QLatin1Char('/'));
}

QString running_program_dir()
{
#ifdef Q_OS_LINUX
    // Reading the kernel's link needs no application object, so this works before Qt's application
    // exists. If the link does not resolve, Qt's answer is used, or an empty string without an
    // application.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!self.isEmpty())
        return QFileInfo(self).absolutePath();
#endif
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
}

// Two files with equal stamps are taken to be the same without reading their contents, so a copy
// has to carry its source's time.
struct FileStamp {
    qint64 size = 0;
    struct timespec mtime {};
};

std::optional<FileStamp> stamp(const QString& path)
{
    struct stat st {};
    // stat follows links, so the stamp is that of the file a link leads to. Any failure, not just
    // a missing file, gives nothing.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return FileStamp{static_cast<qint64>(st.st_size), st.st_mtim};
}

// False for folders, devices and paths that cannot be examined; a link to a regular file counts as
// one.
bool is_regular(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies a folder's tree without following links inside it, keeping each file's time.
void copy_tree(const QString& source, const QString& target, const std::function<void(const QString&, const QString&)>& copy)
{
    // mkpath also succeeds for a folder that already exists, so only a real failure throws. The
    // exception leaves the whole recursion, and files copied before it stay.
    if (!QDir().mkpath(target))
        throw IoError(QStringLiteral("Cannot create the folder %1").arg(target));
    const QDir dir(source);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        // Following links could leave the source tree or, with a link to a parent folder, never
        // end.
        if (entry.isSymLink())
            continue;
        const QString to = QDir(target).filePath(entry.fileName());
        if (entry.isDir())
            copy_tree(entry.filePath(), to, copy);
        else
            copy(entry.filePath(), to);
    }
}

} // namespace

// Builds paths without checking that anything exists there; that is left to the resolution.
// resource_dir stays unset and so adds no search root.
TesseractPlaces TesseractPlaces::from_paths(const RuntimePaths& paths, const QString& executable_name)
{
    TesseractPlaces places;
    places.executable_name = executable_name;
    places.legacy_runtime_dir = paths.tesseract_runtime_dir;
    places.legacy_runtime = QDir(paths.tesseract_runtime_dir).filePath(executable_name);
    places.legacy_model_dir = paths.tessdata_dir;
    places.program_root = paths.source_project_root;
    places.payload_dir = QDir(paths.source_project_root).filePath(QStringLiteral("packaging/runtime/ocr"));
    places.payload_runtime = QDir(places.payload_dir).filePath(QStringLiteral("tesseract_runtime/") + executable_name);
    places.payload_models = QDir(places.payload_dir).filePath(QStringLiteral("tessdata"));
    places.program_dir = running_program_dir();
#ifdef Q_OS_WIN
    places.system_default_program_files = QStringLiteral("C:\\Program Files");
    places.system_default_program_files_x86 = QStringLiteral("C:\\Program Files (x86)");
#endif
    return places;
}

// Fills in the environment reader and the clock, so the other methods can call them without a
// test. The clock is a steady one because the throttle and the cooldown measure intervals, which a
// change of the system time must not stretch or cut.
TesseractCommandSetup::TesseractCommandSetup(Options options) : _options(std::move(options))
{
    if (!_options.environment)
        _options.environment = &OCRDiscoveryEnvironment::from_process;
    if (!_options.monotonic_ms)
        _options.monotonic_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
}

std::shared_ptr<OCRInstallManager> TesseractCommandSetup::manager() const
{
    // Asked for anew at each call and not kept here, so a provider may hand out another manager
    // later.
    return _options.manager ? _options.manager() : get_ocr_install_manager();
}

qint64 TesseractCommandSetup::now_ms() const
{
    return _options.monotonic_ms();
}

// Throttles by kind, not by text, so another message of the same kind is dropped too. After a
// warning at 5000 ms, one at 24999 ms is dropped and one at 25000 ms is written; a dropped one
// does not restart the interval.
void TesseractCommandSetup::warn_throttled(const QString& kind, const QString& message)
{
    {
        std::lock_guard lock(_throttle_lock);
        const qint64 now = now_ms();
        const auto last = _last_warning_ms.constFind(kind);
        if (last != _last_warning_ms.constEnd() && now - *last < WARNING_INTERVAL_MS)
            return;
        // Noted before the lock is released, so of two threads warning at once only one writes.
        // The logging itself runs outside the lock.
        _last_warning_ms.insert(kind, now);
    }
    ocr_processor_log.warning(message);
}

// Collects candidates in order of preference and answers the first that is a file, so moving a
// line here changes which runtime wins. It changes no member, and the caller has to publish the
// result.
std::optional<QString> TesseractCommandSetup::resolve_command(const std::optional<QString>& preferred,
                                                              QStringList* checked_candidates)
{
    const TesseractPlaces& p = _options.places;
    const QString exe = p.executable_name;
    QStringList candidates;

    // The manager's runtime goes to the head of the list, ahead of even the caller's preference.
    if (const auto runtime = manager()->resolve_runtime())
        candidates << runtime->executable;

    // Only a preference that looks like a path or ends in ".exe" counts. The bare names
    // "tesseract" and "tesseract.exe" are left out, since the file test below would look for them
    // in the current folder; the search path covers them at the end.
    if (preferred) {
        const QString text = preferred->trimmed();
        const QString lower = text.toLower();
        const bool bare = lower == QLatin1String("tesseract") || lower == QLatin1String("tesseract.exe");
        if (!text.isEmpty() && !bare
            && (text.contains(QLatin1Char('\\')) || text.contains(QLatin1Char('/')) || lower.endsWith(QLatin1String(".exe"))))
            candidates << *preferred;
    }

    candidates << p.legacy_runtime << p.payload_runtime;

    QStringList roots;
    QSet<QString> seen_roots;
    for (const std::optional<QString>& root : {std::optional<QString>(p.program_root), std::optional<QString>(p.program_dir), p.resource_dir}) {
        // The program root and the program's own folder can be the same place; each root is
        // searched once, at its first position.
        if (!root || root->trimmed().isEmpty() || seen_roots.contains(path_key(*root)))
            continue;
        seen_roots.insert(path_key(*root));
        roots << *root;
    }
    for (const QString& root : roots) {
        const QDir dir(root);
        candidates << dir.filePath(QStringLiteral("_internal/data/tesseract_runtime/") + exe)
                   << dir.filePath(QStringLiteral("data/tesseract_runtime/") + exe)
                   << dir.filePath(QStringLiteral("packaging/runtime/ocr/tesseract_runtime/") + exe);
    }
    if (!p.program_root.trimmed().isEmpty())
        candidates << QDir(p.program_root).filePath(QStringLiteral("data/tesseract_runtime/") + exe);
    candidates << p.payload_runtime;

    const OCRDiscoveryEnvironment env = _options.environment();
    // A variable that is set but blank counts as unset. When the fallback is empty as well, no
    // candidate is added, because the path would otherwise be relative to the current folder.
    const auto system_candidate = [&](const std::optional<QString>& variable, const QString& fallback) {
        const QString folder = variable && !variable->trimmed().isEmpty() ? variable->trimmed() : fallback;
        if (!folder.isEmpty())
            candidates << QDir(folder).filePath(QStringLiteral("Tesseract-OCR/") + exe);
    };
    system_candidate(env.program_files, p.system_default_program_files);
    system_candidate(env.program_files_x86, p.system_default_program_files_x86);

    if (env.path)
        if (const auto found = find_on_search_path(exe, *env.path))
            candidates << *found;

    // The list may name a path more than once; only its first place counts, and it is noted once
    // in the checked list.
    QSet<QString> seen;
    for (const QString& candidate : candidates) {
        if (candidate.trimmed().isEmpty() || seen.contains(path_key(candidate)))
            continue;
        seen.insert(path_key(candidate));
        const bool exists = QFileInfo(candidate).isFile();
        // The search stops at the first hit, so the notes show the missing candidates before it
        // and the hit itself, but nothing ranked lower.
        if (checked_candidates)
            *checked_candidates << candidate + (exists ? QStringLiteral(" [ok]") : QStringLiteral(" [missing]"));
        if (exists)
            return candidate;
    }
    return std::nullopt;
}

// Copies only when size or modification time differ, down to the nanosecond, which makes repeated
// mirroring cheap. A source that is missing or not a regular file is passed over in silence; a
// failed copy throws IoError.
void TesseractCommandSetup::copy_if_needed(const QString& source, const QString& target) const
{
    const auto from = stamp(source);
    if (!from || !is_regular(source))
        return;
    if (const auto to = stamp(target)) {
        if (to->size == from->size && to->mtime.tv_sec == from->mtime.tv_sec && to->mtime.tv_nsec == from->mtime.tv_nsec)
            return;
    }
    const QString partial = target + QStringLiteral(".part");
    // QFile::copy refuses to overwrite, so a partial file left by an interrupted run would block
    // every later copy.
    QFile::remove(partial);
    if (!QFile::copy(source, partial))
        throw IoError(QStringLiteral("Cannot copy %1 to %2").arg(source, partial));
    const struct timespec times[2] = {from->mtime, from->mtime};
    // The time is set before the rename, so the target appears with its full contents and the
    // source's time at once. Without that time the next comparison would find a difference and
    // copy again. The partial file lies in the target's folder, which keeps the rename within one
    // file system.
    if (::utimensat(AT_FDCWD, QFile::encodeName(partial).constData(), times, 0) != 0
        || ::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(partial);
        throw IoError(QStringLiteral("Cannot put %1 in place").arg(target));
    }
}

// Answers either the mirrored program or the command it was given, so the caller has something to
// run even when mirroring fails. Single failures become throttled warnings, and any of them starts
// the cooldown.
QString TesseractCommandSetup::prepare_mirror(const QString& command)
{
    const TesseractPlaces& p = _options.places;
    const QString found = real(command);
    // A command that already is the mirror's program, or lies in the payload's runtime folder,
    // needs no copy. Real paths are compared so that a link or a ".." does not hide the match.
    if (found == real(p.legacy_runtime) || below(found, real(QDir(p.payload_dir).filePath(QStringLiteral("tesseract_runtime")))))
        return command;
    // After a failure at 100000 ms, calls before 130000 ms return the command as given, without
    // touching the disk for another try.
    if (now_ms() < _mirror_cooldown_until_ms)
        return command;
    if (!QDir().mkpath(p.legacy_runtime_dir)) {
        _mirror_cooldown_until_ms = now_ms() + MIRROR_COOLDOWN_MS;
        warn_throttled(QStringLiteral("runtime_mirror_mkdir_failed"),
                       QStringLiteral("Unable to prepare local OCR runtime directory (%1): %2")
                           .arg(p.legacy_runtime_dir, QStringLiteral("cannot create the folder")));
        return command;
    }
    const QDir source_dir = QFileInfo(command).absoluteDir();
    if (!source_dir.exists() || !source_dir.isReadable())
        return command;

    bool failed = false;
    // Runs one copy and turns its exception into a warning, so that one locked or unreadable file
    // does not keep the others from being mirrored.
    const auto attempt = [&](const QString& kind, const QString& format, const QString& subject, const auto& work) {
        try {
            work();
        } catch (const std::exception& e) {
            failed = true;
            warn_throttled(kind, format.arg(subject, QString::fromUtf8(e.what())));
        }
    };

    const QDir mirror(p.legacy_runtime_dir);
    for (const QFileInfo& entry : source_dir.entryInfoList(QDir::Files | QDir::Hidden)) {
        const QString name = entry.fileName();
        // Only the program and the .dll files beside it are taken, in any letter case; everything
        // else in the folder stays behind.
        if (!name.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive)
            && name.compare(p.executable_name, Qt::CaseInsensitive) != 0)
            continue;
        attempt(QStringLiteral("runtime_mirror_binary_copy_failed"), QStringLiteral("OCR runtime mirror copy failed for %1: %2"),
                entry.filePath(), [&] { copy_if_needed(entry.filePath(), mirror.filePath(name)); });
    }

    const QString mirrored_tessdata = mirror.filePath(QStringLiteral("tessdata"));
    // A failure here skips the language data but does not return early: the program copied above
    // may still be the answer.
    if (!QDir().mkpath(mirrored_tessdata)) {
        failed = true;
        warn_throttled(QStringLiteral("runtime_mirror_tessdata_mkdir_failed"),
                       QStringLiteral("Unable to prepare local OCR tessdata directory (%1): %2")
                           .arg(mirrored_tessdata, QStringLiteral("cannot create the folder")));
    } else {
        const QDir target(mirrored_tessdata);
        const QDir source_tessdata(source_dir.filePath(QStringLiteral("tessdata")));
        if (source_tessdata.exists()) {
            for (const QFileInfo& entry :
                 source_tessdata.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
                if (entry.isSymLink())
                    continue;
                const QString to = target.filePath(entry.fileName());
                attempt(QStringLiteral("runtime_mirror_tessdata_copy_failed"),
                        QStringLiteral("OCR tessdata mirror copy failed for %1: %2"), entry.filePath(), [&] {
                            if (entry.isDir()) {
                                if (!QFileInfo::exists(to))
                                    copy_tree(entry.filePath(), to,
                                              [this](const QString& a, const QString& b) { copy_if_needed(a, b); });
                            } else {
                                copy_if_needed(entry.filePath(), to);
                            }
                        });
            }
        }
        // These folders come after the runtime's own tessdata and write to the same names. Where
        // both hold a model with different stamps, the payload's file is the one left in place.
        for (const QString& folder : {p.legacy_model_dir, p.payload_models}) {
            for (const QString& model : SUPPORTED_OCR_TESSERACT_MODELS) {
                const QString file = QDir(folder).filePath(model + QStringLiteral(".traineddata"));
                if (!QFileInfo(file).isFile())
                    continue;
                attempt(QStringLiteral("runtime_mirror_local_model_copy_failed"),
                        QStringLiteral("OCR local model mirror copy failed for %1: %2"), file,
                        [&] { copy_if_needed(file, target.filePath(model + QStringLiteral(".traineddata"))); });
            }
        }
    }

    if (failed)
        _mirror_cooldown_until_ms = now_ms() + MIRROR_COOLDOWN_MS;
    // Judged by what is on disk, not by the failed flag: a program that is in place is used even
    // if some other file could not be copied.
    return QFileInfo(p.legacy_runtime).isFile() ? p.legacy_runtime : command;
}

// Works in three steps: reuse the remembered command under the lock, resolve without it, then
// publish under it again. Two threads may resolve at the same time; the later one to publish wins.
void TesseractCommandSetup::configure()
{
    QString preferred;
    {
        std::lock_guard lock(_lock);
        // The remembered command is good only while its file exists, so a removed runtime leads to
        // a new resolution without a reset.
        if (_remembered_command && QFileInfo(*_remembered_command).isFile()) {
            _tessdata_dir = _remembered_tessdata;
            _command = *_remembered_command;
            return;
        }
        preferred = _command;
    }
    // Version children and model hashes can take seconds; every other OCR thread keeps reading
    // the published command meanwhile instead of queueing behind this one.
    using Outcome = std::optional<std::pair<QString, std::optional<QString>>>;
    // Empty means no runtime was found. Otherwise it holds the command and, only for a managed
    // runtime, its language-data folder; for other commands the folder stays unset.
    Outcome outcome;
    QStringList checked;
    if (const auto runtime = manager()->resolve_runtime()) {
        outcome = std::pair{runtime->executable, std::optional<QString>(runtime->tessdata_dir)};
    } else if (const auto found = resolve_command(preferred, &checked)) {
        outcome = std::pair{_options.mirror_found_command ? prepare_mirror(*found) : *found, std::optional<QString>()};
    }
    bool changed = false;
    {
        std::lock_guard lock(_lock);
        // The first resolution, and the first after a reset, has nothing to compare with and
        // announces nothing. Going from a found command to none, or back, counts as a change.
        changed = _resolved.has_value() && *_resolved != outcome;
        _resolved = outcome;
        // Without an outcome the earlier command and folder stay as they are, and only _resolved
        // records that nothing was found.
        if (outcome) {
            _remembered_command = outcome->first;
            _remembered_tessdata = outcome->second;
            _tessdata_dir = outcome->second;
            _command = outcome->first;
        }
    }
    if (!outcome)
        warn_throttled(QStringLiteral("resolve_tesseract_failed"),
                       QStringLiteral("Unable to resolve Tesseract command for OCR. Checked candidates: %1")
                           .arg(checked.isEmpty() ? QStringLiteral("none") : checked.join(QStringLiteral(" | "))));
    // Announced after the lock is released: a directly connected receiver may ask for the command,
    // and the mutex cannot be taken twice by one thread.
    if (changed)
        notify_ocr_runtime_changed();
}

// Leaves _command alone, so callers still get a command until the next configuration, which also
// offers it as the preferred candidate.
void TesseractCommandSetup::reset()
{
    std::lock_guard lock(_lock);
    _remembered_command.reset();
    _remembered_tessdata.reset();
    _tessdata_dir.reset();
    _resolved.reset();
}

// Looks for a command on its own instead of testing the configured one, and publishes nothing.
// Every failure, exceptions included, ends in a throttled warning and false.
bool TesseractCommandSetup::is_available()
{
    try {
        // Discovery and the final question share one bound, however many candidates hang.
        const ocr_install::ProbeBudget budget;
        std::optional<QString> command;
        if (const auto runtime = manager()->resolve_runtime())
            command = runtime->executable;
        QStringList checked;
        if (!command)
            command = resolve_command(std::nullopt, &checked);
        if (!command) {
            warn_throttled(QStringLiteral("tesseract_missing"),
                           QStringLiteral("Tesseract command not found. Checked candidates: %1")
                               .arg(checked.isEmpty() ? QStringLiteral("none") : checked.join(QStringLiteral(" | "))));
            return false;
        }
        // Asked only after the discovery, so it reflects the time that is left. At zero or less
        // the version question is not put at all.
        const int timeout = ocr_install::ProbeBudget::timeout_for(PROBE_TIMEOUT_MS);
        if (timeout <= 0) {
            warn_throttled(QStringLiteral("tesseract_probe_failed"),
                           QStringLiteral("Tesseract probe ran out of time (command=%1)").arg(*command));
            return false;
        }
        const CompletedProcess run = ocr_install::TesseractAnswers::process().version(
            *command, {timeout, tesseract_child_environment(tessdata_dir())});
        if (run.exit_code != 0) {
            // The warning shows the error output, or the standard output if that is blank, or
            // "n/a" if both are.
            QString detail = run.stderr_text.trimmed();
            if (detail.isEmpty())
                detail = run.stdout_text.trimmed();
            if (detail.isEmpty())
                detail = QStringLiteral("n/a");
            warn_throttled(QStringLiteral("tesseract_probe_failed"),
                           QStringLiteral("Tesseract probe failed (command=%1, returncode=%2, stderr=%3)")
                               .arg(*command)
                               .arg(run.exit_code)
                               .arg(detail));
        }
        return run.exit_code == 0;
    } catch (const std::exception& e) {
        warn_throttled(QStringLiteral("tesseract_availability_exception"),
                       QStringLiteral("Tesseract availability check failed: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

QString TesseractCommandSetup::command() const
{
    std::lock_guard lock(_lock);
    return _command;
}

std::optional<QString> TesseractCommandSetup::tessdata_dir() const
{
    std::lock_guard lock(_lock);
    return _tessdata_dir;
}

// Reads the command and folder under one lock. Calling command() and tessdata_dir() one after the
// other could pair the command of one configuration with the folder of the next.
TesseractInvocation TesseractCommandSetup::invocation() const
{
    std::lock_guard lock(_lock);
    return {_command, tesseract_child_environment(_tessdata_dir)};
}

TesseractCommandSetup& tesseract_command_setup()
{
    // C++ builds a local static once, even when several threads arrive together; the paths are
    // read at that moment and not again.
    static TesseractCommandSetup setup([] {
        TesseractCommandSetup::Options options;
        options.places = TesseractPlaces::from_paths(get_paths());
        return options;
    }());
    return setup;
}

void _configure_tesseract_command()
{
    tesseract_command_setup().configure();
}

// The signal comes last, so that receivers who ask again at once find neither the remembered
// command nor its old answers.
void reset_tesseract_runtime_cache()
{
    tesseract_command_setup().reset();
    ocr_install::forget_tesseract_answers();
    notify_ocr_runtime_changed();
}

OcrRuntimeNotifier& OcrRuntimeNotifier::instance()
{
    // The object is never deleted, so the reference stays valid until the process ends. If no
    // application exists yet, it stays with the thread that made it.
    static OcrRuntimeNotifier* notifier = [] {
        auto* made = new OcrRuntimeNotifier;
        // Made on whichever thread noticed first; it belongs with the application, not there.
        if (QCoreApplication* app = QCoreApplication::instance())
            made->moveToThread(app->thread());
        return made;
    }();
    return *notifier;
}

void notify_ocr_runtime_changed()
{
    // Cleared before the signal, or a receiver could pick up a language choice made with the old
    // runtime.
    ocr_cache::clear_language_choices();
    Q_EMIT OcrRuntimeNotifier::instance().runtime_changed();
}

bool is_tesseract_available()
{
    return tesseract_command_setup().is_available();
}

std::optional<QString> _resolve_tesseract_command(const std::optional<QString>& preferred, QStringList* checked_candidates)
{
    return tesseract_command_setup().resolve_command(preferred, checked_candidates);
}

TesseractInvocation tesseract_invocation()
{
    return tesseract_command_setup().invocation();
}

CompletedProcess tesseract_version_answer(int timeout_ms)
{
    // One snapshot supplies both command and environment, so a configuration running meanwhile
    // cannot mix the two.
    const TesseractInvocation invocation = tesseract_invocation();
    return ocr_install::TesseractAnswers::process().version(invocation.command, {timeout_ms, invocation.environment});
}

CompletedProcess tesseract_listing_answer(int timeout_ms)
{
    const TesseractInvocation invocation = tesseract_invocation();
    return ocr_install::TesseractAnswers::process().listing(invocation.command, {timeout_ms, invocation.environment});
}

bool is_scanned_pdf(const QString& path)
{
    // A glance at each page: a page that cannot be read in a moment (a large form it draws)
    // counts as unknown rather than holding up the viewer that waits for this answer. Unknown
    // pages may hold any amount of text, so only the pages read decide: the file is a scan when
    // they hold too little text and every page of the sample was read; with a page unknown it
    // counts as born-digital, and nothing converts it unasked.
    const auto first_pages_scanned = [](pdf::PdfDocument& document, bool claimed) {
        // The division drops fractions: a budget of 15 ms would give 0, so the limit is kept at 1
        // ms or more.
        document.limit_page_time(std::max(pdf::page_time_budget() / 20, std::chrono::milliseconds(1)));
        const int pages = std::min(document.page_count(), SCANNED_TEST_PAGES);
        qsizetype total = 0;
        bool unknown = false;
        for (int i = 0; i < pages; ++i) {
            try {
                const pdf::PdfPage page = document.page(i);
                total += text::length(page.text());
                // A page whose text stopped early still adds what was read, but marks the sample
                // as unknown, which makes the answer false whatever the total.
                unknown = unknown || !page.text_stop().isEmpty();
            } catch (const pdf::PdfError& failure) {
                // A page a claimed tree cannot find is a sign to walk the tree after all.
                if (claimed && !failure.out_of_time())
                    throw;
                ocr_processor_log.debug(QStringLiteral("Scanned-PDF test left page %1 of %2 unread: %3")
                                            .arg(i + 1)
                                            .arg(document.path(), failure.message()));
                unknown = true;
            }
        }
        return total < SCANNED_TEXT_THRESHOLD && !unknown;
    };
    try {
        // The test reads the first pages only: a long document is not walked page by page for
        // them (the viewer that opens it next walks it). A tree that claims too few pages for
        // the sample, or whose claim does not hold for the pages read, is walked after all.
        std::optional<bool> scanned;
        try {
            pdf::PdfDocument claimed = pdf::PdfDocument::open_as_claimed(path);
            // A claim of two pages is not believed at once: the result stays unset and the full
            // walk decides whether the document really is that short.
            if (claimed.page_count() >= SCANNED_TEST_PAGES)
                scanned = first_pages_scanned(claimed, true);
        } catch (const pdf::PdfError&) {
        }
        if (!scanned) {
            pdf::PdfDocument document = pdf::PdfDocument::open(path);
            // Without a page there is nothing scanned to recognise.
            if (document.page_count() == 0)
                return false;
            // There is no further way to open the file, so a page that fails now counts as unknown
            // and does not throw.
            scanned = first_pages_scanned(document, false);
        }
        return *scanned;
    } catch (const std::exception& failure) {
        ocr_processor_log.debug(QStringLiteral("Scanned-PDF test failed for %1: %2").arg(path, QString::fromUtf8(failure.what())));
        return false;
    } catch (...) {
        return false;
    }
}

} // namespace velmoran
