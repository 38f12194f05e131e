#include "app_info.h"

#include "build_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace velmoran::app_info {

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

QString normalize_distribution_channel(const QString& value)
{
    return value.trimmed().toLower() == QLatin1String("store") ? QStringLiteral("store") : QStringLiteral("exe");
}

QString distribution_channel()
{
    return normalize_distribution_channel(QString::fromUtf8(DISTRIBUTION_CHANNEL));
}

bool is_frozen_runtime()
{
    return VELMORAN_PACKAGED != 0;
}

QString source_project_root()
{
    if (!is_frozen_runtime())
        return QDir::cleanPath(QString::fromUtf8(VELMORAN_BUILD_SOURCE_ROOT));
    // A packaged program lives in <root>/bin/velmoran.
    const QString exe_dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                         : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QDir::cleanPath(exe_dir + QStringLiteral("/.."));
}

} // namespace velmoran::app_info
