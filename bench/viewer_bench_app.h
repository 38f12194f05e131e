#pragma once

// The process of a benchmark that drives a viewer: a throwaway storage root (set before the
// application reads it), the application, the database schema, the theme and the English texts.
#include "core/i18n.h"
#include "database/db_manager.h"
#include "ui/theme.h"

#include <QApplication>
#include <QTemporaryDir>

namespace velmoran::bench {

struct ThrowawayHome {
    ThrowawayHome() { qputenv("VELMORAN_HOME", home.path().toUtf8()); }
    QTemporaryDir home;
};

// The home comes first among the bases, so it exists before the application starts and is
// removed only after the application has gone.
class ViewerBenchApp : private ThrowawayHome, public QApplication {
public:
    ViewerBenchApp(int& argc, char** argv)
        : ThrowawayHome(), QApplication(argc, argv)
    {
        DatabaseManager::initialize_schema();
        ThemeManager::apply_theme(*this);
        I18n::instance().load(QStringLiteral("en"));
    }
};

} // namespace velmoran::bench
