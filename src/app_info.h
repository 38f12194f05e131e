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
// The maker's handle on that network, with its leading at sign; shown as it stands.
extern const char* const PUBLISHER_X_HANDLE;

// "store" for the word store in any letter case with blanks around it; "exe" for anything else.
QString normalize_distribution_channel(const QString& value);

// The build's own channel, normalised.
QString distribution_channel();

// True for the packaged, installed program (a packaged build, or a program running from an
// installed layout); false for an unpackaged run from the build tree.
bool is_frozen_runtime();

// The shipped-files folder of an installed program, <prefix>/share/velmoran, found from where the
// running core library was loaded; empty for a run from the build tree.
QString installed_data_root();

// The program's own root folder: the installed shipped-files folder, or the source tree for a run
// from the build tree.
QString source_project_root();

// Where the shipped files are read from, in the installed layout or the source tree.
QString engine_data_dir();
QString locales_dir();
QString assets_dir();

} // namespace velmoran::app_info
