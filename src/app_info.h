#pragma once

#include <QString>

namespace velmoran::app_info {

// Values the build fixes. Addresses come from the build's cache options (cmake/BuildValues.cmake).
extern const char* const APP_NAME;
extern const char* const PUBLISHER_NAME;
extern const char* const PUBLISHER_WEBSITE;
extern const char* const SUPPORT_EMAIL;
extern const char* const APP_VERSION;
extern const char* const DISTRIBUTION_CHANNEL;
extern const char* const DEFAULT_UPDATE_MANIFEST_URL;
extern const char* const EXE_UPDATE_PRODUCT_URL;
extern const char* const MICROSOFT_STORE_PRODUCT_ID;
extern const char* const MICROSOFT_STORE_PRODUCT_URL;
extern const char* const MICROSOFT_STORE_REVIEW_URL;
extern const char* const MICROSOFT_STORE_WEB_URL;
extern const char* const DONATE_URL;
extern const char* const BUY_ME_A_COFFEE_URL;
extern const char* const SUPPORTERS_URL;
extern const char* const SUPPORTERS_FALLBACK_URLS[1];
extern const char* const PUBLISHER_X_URL;

// "store" for the word store in any letter case with blanks around it; "exe" for anything else.
QString normalize_distribution_channel(const QString& value);

// The build's own channel, normalised.
QString distribution_channel();

// True for the packaged, installed program; false for an unpackaged run from the source tree.
bool is_frozen_runtime();

// The program's own root folder: the source tree for an unpackaged build, the folder above the
// executable's bin/ for a packaged one.
QString source_project_root();

} // namespace velmoran::app_info
