/*
 * Holds the values fixed at build time and works out where the shipped files lie. The folder
 * functions share one cached answer, the installed data root: when it is empty they point into the
 * source tree, otherwise into the installed layout. That root is found from the location of the
 * loaded library, not from the working directory.
 */
#include "app_info.h"

#include "build_config.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

namespace velmoran::app_info {

// A macro, because the store addresses below are joined from adjacent string literals, which a
// constant could not take part in.
#define VELMORAN_STORE_ID "9N0000000000"

const char* const APP_NAME = "Velmoran";
const char* const PUBLISHER_NAME = "Tavrun";
const char* const PUBLISHER_WEBSITE = VELMORAN_BUILD_PUBLISHER_WEBSITE;
const char* const SUPPORT_EMAIL = VELMORAN_BUILD_SUPPORT_EMAIL;
const char* const APP_VERSION = VELMORAN_BUILD_APP_VERSION;
const char* const DISTRIBUTION_CHANNEL = VELMORAN_BUILD_DISTRIBUTION_CHANNEL;
const char* const DEFAULT_UPDATE_MANIFEST_URL = VELMORAN_BUILD_UPDATE_MANIFEST_URL;
const char* const EXE_UPDATE_PRODUCT_URL = VELMORAN_BUILD_EXE_UPDATE_PRODUCT_URL;
const char* const MICROSOFT_STORE_PRODUCT_ID = VELMORAN_STORE_ID;
const char* const MICROSOFT_STORE_PRODUCT_URL = "ms-windows-store://pdp/?ProductId=" VELMORAN_STORE_ID;
const char* const MICROSOFT_STORE_REVIEW_URL = "ms-windows-store://review/?ProductId=" VELMORAN_STORE_ID;
const char* const MICROSOFT_STORE_WEB_URL = VELMORAN_BUILD_STORE_WEB_BASE "/detail/" VELMORAN_STORE_ID;
const char* const DONATE_URL = VELMORAN_BUILD_DONATE_URL;
const char* const BUY_ME_A_COFFEE_URL = VELMORAN_BUILD_BUY_ME_A_COFFEE_URL;
const char* const SUPPORTERS_URL = VELMORAN_BUILD_SUPPORTERS_URL;
const char* const SUPPORTERS_FALLBACK_URLS[1] = {VELMORAN_BUILD_SUPPORTERS_FALLBACK_URL};
const char* const PUBLISHER_X_URL = VELMORAN_BUILD_PUBLISHER_X_URL;
const char* const PUBLISHER_X_HANDLE = VELMORAN_BUILD_PUBLISHER_X_HANDLE;

QString normalize_distribution_channel(const QString& value)
{
    // " Store " gives "store"; an empty or unknown value gives "exe".
    return value.trimmed().toLower() == QLatin1String("store") ? QStringLiteral("store") : QStringLiteral("exe");
}

QString distribution_channel()
{
    return normalize_distribution_channel(QString::fromUtf8(DISTRIBUTION_CHANNEL));
}

namespace {

QString detect_installed_data_root()
{
    // The library rather than the executable: tests and worker processes load the same library
    // from the same place, so every caller agrees on where the shipped files are.
    Dl_info info{};
    // The function's own address tells dladdr which loaded file to name; a return of 0 means no
    // match.
    if (dladdr(reinterpret_cast<void*>(&detect_installed_data_root), &info) == 0 || info.dli_fname == nullptr)
        return {};
    // Resolves symbolic links, and comes back empty if the file does not exist.
    const QString library_dir = QFileInfo(QString::fromLocal8Bit(info.dli_fname)).canonicalPath();
    if (library_dir.isEmpty())
        return {};
    const QString candidate =
        QDir::cleanPath(library_dir + QLatin1Char('/') + QString::fromUtf8(VELMORAN_BUILD_LIB_TO_DATA_DIR));
    // A build tree has no such folder next to its library; an installed one always ships locales.
    if (!QFileInfo(candidate + QStringLiteral("/locales")).isDir())
        return {};
    return QFileInfo(candidate).canonicalFilePath();
}

QString source_tree_root()
{
    return QDir::cleanPath(QString::fromUtf8(VELMORAN_BUILD_SOURCE_ROOT));
}

} // namespace

QString installed_data_root()
{
    // Detected once, on the first call; an empty result is kept as well, so the answer cannot
    // change while the program runs.
    static const QString root = detect_installed_data_root();
    return root;
}

bool is_frozen_runtime()
{
    // Either condition is enough. A packaged build answers true even when no installed folder was
    // found, and the folder functions then still use the source tree.
    return VELMORAN_PACKAGED != 0 || !installed_data_root().isEmpty();
}

QString source_project_root()
{
    const QString installed = installed_data_root();
    return installed.isEmpty() ? source_tree_root() : installed;
}

QString engine_data_dir()
{
    const QString installed = installed_data_root();
    // The subfolder differs between the layouts: src/formats in the source tree, formats when
    // installed.
    return installed.isEmpty() ? source_tree_root() + QStringLiteral("/src/formats")
                               : installed + QStringLiteral("/formats");
}

QString locales_dir()
{
    const QString installed = installed_data_root();
    // Both layouts use the same subfolder, so only the root is chosen. The parentheses matter: +
    // binds tighter than ?:, and without them the installed root would lose its suffix or the
    // source root would.
    return (installed.isEmpty() ? source_tree_root() : installed) + QStringLiteral("/locales");
}

QString assets_dir()
{
    const QString installed = installed_data_root();
    return installed.isEmpty() ? source_tree_root() + QStringLiteral("/src/ui/assets")
                               : installed + QStringLiteral("/assets");
}

} // namespace velmoran::app_info
