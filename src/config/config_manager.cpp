#include "config/config_manager.h"

#include "app_info.h"
#include "app_paths.h"
#include "core/log.h"
#include "util/durable_file.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRecursiveMutex>

namespace velmoran {

namespace {

const Logger config_manager_log(QStringLiteral("config.config_manager"));

// Far more than any settings file holds; a larger file is damage, never read whole.
constexpr qint64 SETTINGS_FILE_LIMIT = 16 * 1024 * 1024;

SettingsRecord make_defaults()
{
    SettingsRecord d = SettingsRecord::object();
    d["app_name"] = app_info::APP_NAME;
    d["publisher_name"] = app_info::PUBLISHER_NAME;
    d["publisher_website"] = app_info::PUBLISHER_WEBSITE;
    d["support_email"] = app_info::SUPPORT_EMAIL;
    d["app_version"] = app_info::APP_VERSION;
    d["language"] = "en";
    d["active_project_id"] = nullptr;
    d["citation_format"] = "APA7";
    d["onboarding_done"] = false;
    d["distribution_channel"] = app_info::distribution_channel().toStdString();
    d["update_manifest_url"] = app_info::DEFAULT_UPDATE_MANIFEST_URL;
    d["update_skip_version"] = "";
    d["update_last_check_at"] = "";
    d["donate_url"] = app_info::DONATE_URL;
    d["project_tag_colors"] = SettingsRecord::object();
    d["debug_logging"] = false;
    d["semantic_resource_profile"] = "balanced";
    d["semantic_pause_on_battery"] = true;
    d["main_window_geometry"] = "";
    d["main_window_maximized"] = false;
    d["window_placements_version"] = 2;
    d["window_placements"] = SettingsRecord::object();
    d["last_export_directory"] = "";
    d["supporters_joke_seed"] = 0;
    d["store_prompt_count"] = 0;
    d["store_prompt_cycle_started_at"] = "";
    d["store_prompt_last_shown_at"] = "";
    d["store_prompt_shown_count"] = 0;
    d["store_prompt_completed"] = false;
    d["donate_prompt_count"] = 0;
    d["donate_prompt_cycle_started_at"] = "";
    d["donate_prompt_last_shown_at"] = "";
    d["donate_prompt_shown_count"] = 0;
    d["support_prompt_last_shown_count"] = 0;
    d["support_prompt_last_shown_at"] = "";
    return d;
}

QRecursiveMutex& settings_lock()
{
    static QRecursiveMutex mutex;
    return mutex;
}

const QString& settings_path()
{
    static const QString path = get_paths().settings_path;
    return path;
}

enum class FileState { Missing, Usable, Damaged };

struct FileRead {
    FileState state = FileState::Missing;
    SettingsRecord record;
    QString problem;
};

// Whether `value` has the kind of value the default `fallback` has: text for text, a truth value
// for a truth value, a whole number for a number (null too where the default is null), an object
// for an object.
bool fits_default(const SettingsRecord& value, const SettingsRecord& fallback)
{
    if (fallback.is_null())
        return value.is_null() || value.is_number_integer();
    if (fallback.is_number_integer())
        return value.is_number_integer();
    if (fallback.is_string())
        return value.is_string();
    if (fallback.is_boolean())
        return value.is_boolean();
    if (fallback.is_object())
        return value.is_object();
    return true;
}

// The keys of the defaults that `record` holds with a value of another kind.
QStringList wrongly_typed_keys(const SettingsRecord& record)
{
    QStringList keys;
    for (auto it = DEFAULT_SETTINGS.begin(); it != DEFAULT_SETTINGS.end(); ++it) {
        const auto stored = record.find(it.key());
        if (stored != record.end() && !fits_default(*stored, it.value()))
            keys << QString::fromStdString(it.key());
    }
    return keys;
}

// Reads the settings file. I/O failures, and anything at the path but a regular file, are thrown
// (IoError); damage (larger than any settings file, not UTF-8, not JSON, not an object, a value of
// the wrong kind) is reported in the result, since the caller decides what damage means. A value
// of the wrong kind is dropped from the record, so the default takes its place.
FileRead read_settings_file(const QString& path)
{
    FileRead result;
    std::optional<QByteArray> bytes;
    try {
        bytes = fs::read_small_file(path, SETTINGS_FILE_LIMIT);
    } catch (const fs::SmallFileError& e) {
        if (!e.too_large())
            throw;
        result.state = FileState::Damaged;
        result.problem = e.message();
        return result;
    }
    if (!bytes)
        return result;
    try {
        SettingsRecord parsed = json::parse(*bytes);
        if (!parsed.is_object()) {
            result.state = FileState::Damaged;
            result.problem = QStringLiteral("not an object");
            return result;
        }
        const QStringList wrong = wrongly_typed_keys(parsed);
        for (const QString& key : wrong)
            parsed.erase(key.toStdString());
        result.state = wrong.isEmpty() ? FileState::Usable : FileState::Damaged;
        result.problem = wrong.isEmpty() ? QString() : QStringLiteral("values of the wrong kind: %1").arg(wrong.join(QStringLiteral(", ")));
        result.record = std::move(parsed);
    } catch (const Error& e) {
        result.state = FileState::Damaged;
        result.problem = e.message();
    }
    return result;
}

SettingsRecord merged_over_defaults(const SettingsRecord& record)
{
    SettingsRecord merged = DEFAULT_SETTINGS;
    if (record.is_object())
        for (auto it = record.begin(); it != record.end(); ++it)
            merged[it.key()] = it.value();
    apply_forced_settings(merged);
    return merged;
}

// Loads under the lock; `strict` turns an I/O failure into an exception instead of defaults.
SettingsRecord load_settings_impl(bool strict)
{
    QMutexLocker lock(&settings_lock());
    const QString& path = settings_path();
    FileRead read;
    try {
        read = read_settings_file(path);
    } catch (const Error& e) {
        config_manager_log.log(LogLevel::Error, QStringLiteral("Failed to read settings from %1").arg(path), e.message());
        if (strict)
            throw;
        return merged_over_defaults(SettingsRecord::object());
    }
    switch (read.state) {
    case FileState::Missing:
        config_manager_log.info(QStringLiteral("Settings file missing. Using defaults."));
        break;
    case FileState::Damaged:
        if (read.problem == QLatin1String("not an object"))
            config_manager_log.warning(QStringLiteral("Settings file is not a JSON object. Using defaults."));
        else
            config_manager_log.log(LogLevel::Error, QStringLiteral("Failed to read settings from %1").arg(path), read.problem);
        // Values of the wrong kind are dropped; the rest of the file still holds.
        if (read.record.is_object())
            return merged_over_defaults(read.record);
        break;
    case FileState::Usable:
        return merged_over_defaults(read.record);
    }
    return merged_over_defaults(SettingsRecord::object());
}

// A damaged file is kept beside the new one instead of being replaced.
void move_damaged_file_aside(const QString& path)
{
    FileRead read;
    try {
        read = read_settings_file(path);
    } catch (const Error&) {
        return; // unreadable now: the caller's full record replaces it
    }
    if (read.state != FileState::Damaged)
        return;
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString target = path + QStringLiteral(".corrupt-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);
    if (QFile::rename(path, target))
        config_manager_log.warning(QStringLiteral("Damaged settings file kept as %1").arg(target));
    else
        config_manager_log.warning(QStringLiteral("Unable to keep the damaged settings file %1").arg(path));
}

} // namespace

const SettingsRecord DEFAULT_SETTINGS = make_defaults();

void apply_forced_settings(SettingsRecord& record)
{
    record.erase("theme");
    record["app_name"] = app_info::APP_NAME;
    record["publisher_name"] = app_info::PUBLISHER_NAME;
    record["publisher_website"] = app_info::PUBLISHER_WEBSITE;
    record["support_email"] = app_info::SUPPORT_EMAIL;
    record["app_version"] = app_info::APP_VERSION;
    record["distribution_channel"] = app_info::distribution_channel().toStdString();
    record["donate_url"] = app_info::DONATE_URL;
    const auto url = record.find("update_manifest_url");
    if (url == record.end() || !url->is_string()
        || QString::fromStdString(url->get<std::string>()).trimmed().isEmpty())
        record["update_manifest_url"] = app_info::DEFAULT_UPDATE_MANIFEST_URL;
}

SettingsRecord load_settings()
{
    return load_settings_impl(false);
}

void save_settings(const SettingsRecord& record)
{
    const QString& path = settings_path();
    const QString temporary = fs::temporary_path_for(path);
    QMutexLocker lock(&settings_lock());
    try {
        const QString dir = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(dir))
            throw IoError(QStringLiteral("Cannot create %1").arg(dir));
        const SettingsRecord merged = merged_over_defaults(record);
        QByteArray bytes = json::dump_bytes(merged, json::DumpOptions::pretty(2, false));
        bytes += '\n';
        move_damaged_file_aside(path);
        fs::write_file_atomic(path, bytes, temporary);
    } catch (const std::exception& e) {
        QFile::remove(temporary);
        config_manager_log.log(LogLevel::Error, QStringLiteral("Failed to write settings to %1").arg(path),
                logging::describe_exception(e));
        throw;
    }
}

SettingsRecord update_settings(const std::function<void(SettingsRecord&)>& mutator)
{
    if (!mutator)
        throw Error(QStringLiteral("mutator must be callable"));
    QMutexLocker lock(&settings_lock());
    SettingsRecord record = load_settings_impl(true);
    mutator(record);
    save_settings(record);
    return merged_over_defaults(record);
}

} // namespace velmoran
