#pragma once

// Support for tests that run the application's own start sequence on a real X server (Xvfb, the
// xcb platform): a fresh storage root, the registries and the update manifest on a loopback HTTPS
// server, the test body run by Qt Test inside the application's event loop once the main window
// is shown, and PNG captures of the real windows.

#include "core/crossref_client.h"
#include "core/update_checker.h"
#include "formats/apa7_doi_lookup.h"
#include "net/https_client.h"
#include "support/https_test_server.h"
#include "support/temp_storage.h"
#include "ui/components/metadata_form_autofill.h"
#include "ui/main_window.h"
#include "ui/pages/project_import_workers.h"
#include "ui/startup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmoran::test::xvfb {

// ctest's code for a skipped test.
inline constexpr int SKIP_EXIT_CODE = 77;

// Where the PNGs go: $VELMORAN_XVFB_SHOTS_DIR, else a folder per test program under the system's
// temporary folder, kept after the run so that the pictures can be looked at.
inline QString shots_dir_for(const QString& program)
{
    QString dir = qEnvironmentVariable("VELMORAN_XVFB_SHOTS_DIR");
    if (dir.isEmpty())
        dir = QDir(QDir::tempPath()).filePath(QStringLiteral("velmoran-xvfb-shots/%1").arg(QFileInfo(program).completeBaseName()));
    return dir;
}

inline QString& shots_dir_storage()
{
    static QString dir;
    return dir;
}

inline QString shots_dir()
{
    QString& dir = shots_dir_storage();
    if (dir.isEmpty())
        dir = shots_dir_for(QCoreApplication::applicationFilePath());
    QDir().mkpath(dir);
    return dir;
}

// Grabs the top-level window `widget` belongs to (a dialog is a window of its own) into
// <shots_dir>/<name>.png and returns the file's path; empty when nothing could be written.
inline QString capture(QWidget* widget, const QString& name)
{
    if (!widget)
        return {};
    QWidget* window = widget->window();
    QCoreApplication::processEvents();
    const QPixmap picture = window->grab();
    const QString path = QDir(shots_dir()).filePath(name + QStringLiteral(".png"));
    if (picture.isNull() || !picture.save(path))
        return {};
    return path;
}

// The loopback HTTPS server standing in for the metadata registries and the update manifest.
// Routes are added by the test; every client of the application that would reach the internet
// is pointed here before the start sequence runs (`install_before_start`) and, for the hooks the
// start sequence installs itself, again once the window exists (`install_in_application`).
class LoopbackServices {
public:
    HttpsTestServer server{2000};

    MetadataLookupEndpoints endpoints() const
    {
        return {server.url(QStringLiteral("/crossref")), server.url(QStringLiteral("/openalex")),
                server.url(QStringLiteral("/datacite")), server.ca_file()};
    }
    QString manifest_url() const { return server.url(QStringLiteral("/manifest.json")); }

    void install_before_start()
    {
        const MetadataLookupEndpoints registries = endpoints();
        SourceProcessingThread::set_lookup_endpoints(registries);
        _set_autofill_lookup_endpoints(registries);
        const QString manifest = manifest_url();
        const QString ca = server.ca_file();
        MainWindow::update_checker_factory() = [manifest, ca](const UpdateCheckerOptions& options) {
            UpdateCheckerOptions loopback = options;
            loopback.manifest_url = manifest;
            return UpdateChecker(loopback, net::HttpsClient({ca}));
        };
    }

    // The start sequence installs the citation engines' DOI completion over the build's
    // addresses; this replaces it with one over the loopback registries.
    void install_in_application()
    {
        formats::set_doi_metadata_lookup(std::make_shared<RegistryDoiLookup>(MetadataLookup(endpoints())));
    }
};

// The main window of the running application while a test body runs; null before and after.
inline QPointer<MainWindow>& main_window()
{
    static QPointer<MainWindow> window;
    return window;
}

// Answers the first modal dialog of type D that opens from now on, from a timer, so that the
// answer runs inside the dialog's own event loop (the step that opened it waits there). A dialog
// an answer left open after a failed check is closed, so that the test cannot hang on it.
template <typename D>
class ModalStep : public QObject {
public:
    explicit ModalStep(std::function<void(D*)> answer) : _answer(std::move(answer))
    {
        _poll.setInterval(20);
        connect(&_poll, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible() || _running || done)
                return;
            _running = true;
            QPointer<D> guard = dialog;
            if (QTest::qWaitForWindowExposed(dialog, 10000))
                _answer(dialog);
            done = true;
            _running = false;
            _poll.stop();
            if (guard && guard->isVisible() && QTest::currentTestFailed())
                guard->reject();
        });
        _poll.start();
    }

    bool done = false;

private:
    std::function<void(D*)> _answer;
    QTimer _poll;
    bool _running = false;
};

// A drag and drop of local files onto the window at `point` (window coordinates), delivered to
// the window the way the platform's drag-and-drop delivers it: the window finds the widget under
// the point that accepts drops.
inline bool drop_files(QWidget* window, QPoint point, const QStringList& paths)
{
    QWindow* handle = window->windowHandle();
    if (!handle)
        return false;
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    mime.setUrls(urls);
    const QPoint approach = point - QPoint(40, 40);
    QDragEnterEvent enter(approach, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &enter);
    QDragMoveEvent move(point, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &move);
    if (!move.isAccepted())
        return false;
    QDropEvent drop(QPointF(point), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(handle, &drop);
    return drop.isAccepted();
}

// Runs the application's own start sequence (storage root from VELMORAN_HOME, which a
// TemporaryStorageRoot set) and, once its main window is shown, the Qt Test object `test`
// inside its event loop with this program's arguments. The run ends through the window's own
// close pass. Returns Qt Test's result, or the start sequence's code when the window never came;
// SKIP_EXIT_CODE without an X display.
inline int run_in_application(QObject& test, int argc, char** argv, LoopbackServices* services = nullptr)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "SKIP: no X display; run this test under xvfb-run (the ctest entry does).\n");
        return SKIP_EXIT_CODE;
    }
    // The real X platform, whatever the surrounding environment asks for.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // A first start takes the system's language; the road is walked in English.
    qputenv("LC_ALL", "en_US.UTF-8");
    qputenv("LANGUAGE", "en");

    shots_dir_storage() = shots_dir_for(QString::fromLocal8Bit(argv[0]));
    QStringList test_arguments;
    for (int i = 0; i < argc; ++i)
        test_arguments << QString::fromLocal8Bit(argv[i]);

    std::optional<int> result;
    startup::_main_window_shown_hook() = [&](MainWindow& window) {
        main_window() = &window;
        if (services)
            services->install_in_application();
        QTimer::singleShot(0, &window, [&] {
            if (!QTest::qWaitForWindowExposed(&window, 30000))
                std::fprintf(stderr, "The main window was not exposed within 30 s.\n");
            result = QTest::qExec(&test, test_arguments);
            // The start sequence quits on `exit_requested`; this queued exit comes right after
            // and carries the test's result out of the loop.
            QObject::connect(
                &window, &MainWindow::exit_requested, qApp, [&] { QCoreApplication::exit(*result); },
                Qt::QueuedConnection);
            // A modal left open by a failed step would hold the close pass off.
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top != &window && top->isModal() && top->isVisible())
                    top->close();
            window.close();
            // A close pass that never ends is itself a failure; the loop still ends.
            QTimer::singleShot(60000, qApp, [&] {
                std::fprintf(stderr, "The close pass did not end the event loop within 60 s.\n");
                QCoreApplication::exit(1);
            });
        });
    };

    const QByteArray program = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toLocal8Bit();
    char* startup_argv[] = {const_cast<char*>(program.constData()), nullptr};
    const int code = startup::main(1, startup_argv);
    startup::_main_window_shown_hook() = {};
    main_window() = nullptr;
    if (!result) {
        std::fprintf(stderr, "The start sequence ended (code %d) before its main window was shown.\n", code);
        return code == 0 ? 1 : code;
    }
    std::fprintf(stderr, "PNG captures are in %s\n", qPrintable(shots_dir()));
    return *result != 0 ? *result : code;
}

} // namespace velmoran::test::xvfb
