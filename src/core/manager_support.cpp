/*
 * Converts values between database variants, JSON and integers, checks whether a file lies in the
 * library folder, and wraps database and clean-up calls so that their failures are handled in one
 * way. The functions keep no state of their own and do not depend on each other; a failed clean-up
 * or rollback ends as a logged warning.
 */
#include "core/manager_support.h"

#include "app_paths.h"
#include "core/file_cleanup.h"
#include "core/log.h"
#include "database/db_manager.h"
#include "util/text.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaType>

#include <cmath>

namespace velmoran::manager_support {

namespace {
const Logger manager_support_log(QStringLiteral("core.manager_support"));
}

json::Json variant_to_json(const QVariant& value)
{
    // A variant can carry a type and still be null; without the second test a null integer would
    // become 0.
    if (!value.isValid() || value.isNull())
        return nullptr;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::Short:
        return static_cast<std::int64_t>(value.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::UInt:
    case QMetaType::ULong:
        // Kept unsigned, so that 18446744073709551615 does not turn into -1.
        return static_cast<std::uint64_t>(value.toULongLong());
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QByteArray:
        // Latin-1 maps each byte to the character of the same number, so no byte is lost: 0xE9
        // becomes "é".
        return json::to_utf8(QString::fromLatin1(value.toByteArray()));
    default:
        return json::to_utf8(value.toString());
    }
}

QVariant json_to_variant(const json::Json& value)
{
    if (value.is_null())
        return QVariant();
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return static_cast<qint64>(value.get<std::int64_t>());
    if (value.is_number_unsigned())
        return static_cast<qulonglong>(value.get<std::uint64_t>());
    if (value.is_number_float())
        return value.get<double>();
    if (value.is_string())
        return json::to_qstring(value.get<std::string>());
    // One way only: variant_to_json gives this text back as a JSON string, not as an array or
    // object.
    return QString::fromStdString(json::dump(value, json::DumpOptions::standard()));
}

bool is_library_file(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo file(path);
    if (!file.exists())
        return false;
    const QString real = file.canonicalFilePath();
    const QString library = QFileInfo(get_paths().library_dir).canonicalFilePath();
    // An empty library path would leave "/" as the prefix below, which every absolute path starts
    // with.
    if (real.isEmpty() || library.isEmpty())
        return false;
    // The slash keeps a sibling folder out: "/data/library2/a.pdf" does not start with
    // "/data/library/".
    return real.startsWith(library + QLatin1Char('/'));
}

void flush_pending_deletes_throttled()
{
    try {
        flush_pending_file_deletes_throttled();
    } catch (const std::exception& failure) {
        manager_support_log.exception(LogLevel::Warning, QStringLiteral("Could not retry pending file deletions"), failure);
    }
}

std::optional<qint64> to_integer(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // Infinity and NaN have no integer value, and casting them would be undefined.
        if (!std::isfinite(number))
            return std::nullopt;
        // Rounds towards zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<qint64>(std::trunc(number));
    }
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return text::parse_int(value.toString());
    default: {
        bool ok = false;
        const qint64 number = value.toLongLong(&ok);
        return ok ? std::optional<qint64>(number) : std::nullopt;
    }
    }
}

qint64 count_rows(LoggingConnection& connection, const QString& sql, const QVariantList& parameters)
{
    const std::optional<Row> row = connection.execute(sql, parameters).fetchone();
    return row ? row->value(0).toLongLong() : 0;
}

// Neither begins nor commits a transaction: `work` has to commit its own changes.
void guarded_transaction(LoggingConnection& connection, const std::function<void()>& work)
{
    try {
        work();
    } catch (...) {
        try {
            connection.rollback();
        } catch (const std::exception& rollback_failure) {
            manager_support_log.exception(LogLevel::Warning, QStringLiteral("Rollback after a failed change failed"), rollback_failure);
        }
        // The inner handler has ended by now, so this raises the failure from `work`, not the one
        // from the rollback.
        throw;
    }
}

} // namespace velmoran::manager_support
