#pragma once

// What the workspace benchmarks set up alike: an application on the offscreen platform over a
// storage root of its own, in English with the theme applied, and a plain window that holds a
// project page the way the main window's content area does.
#include "core/i18n.h"
#include "ui/pages/project_view.h"
#include "ui/theme.h"

#include <QApplication>
#include <QSize>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

namespace velmoran::bench {

// Set before the application object exists, which reads both.
struct OffscreenStorageRoot {
    QTemporaryDir home;
    OffscreenStorageRoot()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("VELMORAN_HOME", home.path().toLocal8Bit());
    }
};

// The storage root comes first and goes last: the application never outlives its folder.
struct WorkspaceBenchApplication : OffscreenStorageRoot, QApplication {
    WorkspaceBenchApplication(int& argc, char** argv) : QApplication(argc, argv)
    {
        I18n::instance().load(QStringLiteral("en"));
        ThemeManager::apply_theme(*this);
    }
};

// Not shown yet, so that the page can be given its project first.
struct ProjectViewWindow {
    QWidget window;
    ProjectView* view = nullptr;

    explicit ProjectViewWindow(QSize size)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ProjectView(&window);
        layout->addWidget(view);
        window.resize(size);
    }
};

} // namespace velmoran::bench
