/*
 * Scans the kernel's power-supply folder and reports mains power as online as soon as one mains or
 * USB supply reads 1, with a mutex guarding the folder path that can be swapped at run time.
 */
#include "core/semantic_search/semantic_power_status.h"

#include <QDir>
#include <QFile>

#include <mutex>

namespace velmoran::semantic_search::power_status {

namespace {

std::mutex root_mutex;
QString root_override;

QString power_supply_root()
{
    std::lock_guard lock(root_mutex);
    return root_override.isEmpty() ? QStringLiteral("/sys/class/power_supply") : root_override;
}

QString read_trimmed(const QString& path)
{
    // An unreadable file gives an empty text, so a supply without a readable type is skipped and
    // one without a readable online file does not count as online.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.read(64)).trimmed();
}

} // namespace

void set_power_supply_root(const QString& root)
{
    std::lock_guard lock(root_mutex);
    root_override = root;
}

std::optional<int> ac_line_status()
{
    const QDir root(power_supply_root());
    if (!root.exists())
        return std::nullopt;
    bool any_supply = false;
    // Batteries, UPS units and peripherals say nothing about the mains line.
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString folder = root.filePath(name);
        const QString type = read_trimmed(folder + QStringLiteral("/type"));
        if (type != QLatin1String("Mains") && !type.startsWith(QLatin1String("USB")))
            continue;
        any_supply = true;
        if (read_trimmed(folder + QStringLiteral("/online")) == QLatin1String("1"))
            return AC_ONLINE;
    }
    // Offline needs at least one mains or USB supply that was seen; a machine listing just a
    // battery ends here as unknown.
    return any_supply ? AC_OFFLINE : AC_UNKNOWN;
}

} // namespace velmoran::semantic_search::power_status
