/*
 * Supplies the application's icon and brand pixmaps, and gives windows and popups their light
 * look. The logo file is cropped, padded and scaled to the icon sizes, either on a preload thread
 * or on demand in the GUI thread, and the results stay in one static LogoCache. The worker writes
 * only to the mutex-guarded IconPreload; adopt_icon_preload moves its images into the cache, and
 * the accessors call it before they look there. Without a usable logo, a drawn tile takes its
 * place. The popup functions set palette, style sheet and button widths on message and input
 * boxes, and are reached through the installed hook.
 */
#include "ui/app_icon.h"

#include "app_info.h"
#include "core/log.h"
#include "core/popup_theme_hook.h"
#include "ui/platform_shell.h"
#include "util/text.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace velmoran {

namespace {

const Logger app_icon_log(QStringLiteral("ui.app_icon"));

constexpr int DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
constexpr int DWMWA_USE_IMMERSIVE_DARK_MODE_OLD = 19;
constexpr int DWMWA_BORDER_COLOR = 34;
constexpr int DWMWA_CAPTION_COLOR = 35;
constexpr int DWMWA_TEXT_COLOR = 36;
constexpr quint32 HCF_HIGHCONTRASTON = 1;

// Share of the finished square left empty on each side of the logo, so the artwork takes up 82
// percent of it.
constexpr double LOGO_MARGIN = 0.09;

int round_even(double value)
{
    return static_cast<int>(text::round_half_even(value));
}

// Keeps ASCII letters, digits, dots, underscores and hyphens and drops the rest, so "My App 2"
// becomes "MyApp2". A part with nothing left gets a fixed name, so the joined ID never has an
// empty half.
QString clean_id_part(const QString& value)
{
    QString cleaned;
    for (const QChar c : text::strip(value)) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '_'
            || u == '-')
            cleaned += c;
    }
    return cleaned.isEmpty() ? QStringLiteral("Velmoran") : cleaned;
}

// Holds pixmaps and has no lock, so it belongs to the GUI thread; the preload thread must not
// touch it.
struct LogoCache {
    std::optional<QString> path_override;
    // The two flags mean "tried", not "succeeded": a missing or broken logo leaves the optional
    // empty and is not read again.
    bool loaded = false;
    std::optional<QImage> logo;
    bool prepared = false;
    std::optional<QImage> prepared_logo;
    // Scaling the 1024-pixel logo to every icon size costs tens of milliseconds, and every dialog
    // asks for the icon when it opens; the scaled pixmaps are made once.
    std::vector<QPixmap> icon_pixmaps;
};

LogoCache& logo_cache()
{
    static LogoCache cache;
    return cache;
}

// Reads the logo file; any thread.
std::optional<QImage> read_logo(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        app_icon_log.warning(QStringLiteral("Application logo file is missing: %1").arg(path));
        return std::nullopt;
    }
    QImage image(path);
    if (image.isNull()) {
        app_icon_log.warning(QStringLiteral("Application logo could not be decoded: %1").arg(path));
        return std::nullopt;
    }
    return image;
}

// The logo decoded, cropped and scaled to every icon size by a thread of its own while the start
// sequence goes on; the GUI thread takes the images over once they are there.
struct IconPreload {
    // Guards done, prepared, scaled and waiting, which both threads use.
    std::mutex mutex;
    QThread* thread = nullptr;  // GUI thread only
    // Set together with the images under the mutex, so whoever sees it true also sees the final
    // images.
    bool done = false;
    std::optional<QImage> prepared;
    // One image per entry of ICON_SIZES; empty when there is no logo.
    std::vector<QImage> scaled;
    // Steps that wait for the images, in the order they were asked for.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiting;
};

IconPreload& icon_preload()
{
    static IconPreload preload;
    return preload;
}

// Runs in the GUI thread, queued there by the preload thread.
void run_icon_preload_waiters()
{
    IconPreload& preload = icon_preload();
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiting;
    {
        // The list is taken out under the lock and run after it is released: a step may well ask
        // for the icon, which locks this same non-recursive mutex again.
        const std::lock_guard<std::mutex> lock(preload.mutex);
        waiting.swap(preload.waiting);
    }
    // A step whose context object has been destroyed in the meantime is dropped.
    for (auto& [context, apply] : waiting)
        if (context)
            apply();
}

// Hands the preloaded images to the cache once; GUI thread. A preload still running is waited
// for: only callers that cannot wait for `when_app_icon_ready` come here before it ends.
void adopt_icon_preload()
{
    IconPreload& preload = icon_preload();
    if (!preload.thread)
        return;
    // Must come before the lock below: the worker needs the mutex to publish its images, so
    // waiting while holding it would deadlock.
    preload.thread->wait();
    delete preload.thread;
    preload.thread = nullptr;
    LogoCache& cache = logo_cache();
    const std::lock_guard<std::mutex> lock(preload.mutex);
    // Both flags are set even when the worker found no logo, so the GUI thread does not read the
    // file a second time. The decoded original is not handed over; only the prepared image is
    // needed from here on.
    cache.loaded = true;
    cache.prepared = true;
    cache.prepared_logo = std::move(preload.prepared);
    cache.icon_pixmaps.clear();
    // The worker delivers QImages because pixmaps belong to the GUI thread; the conversion happens
    // here, in the order of ICON_SIZES, which load_brand_pixmap relies on for its index.
    for (const QImage& image : preload.scaled)
        cache.icon_pixmaps.push_back(QPixmap::fromImage(image));
    preload.scaled.clear();
}

const std::optional<QImage>& loaded_logo()
{
    LogoCache& cache = logo_cache();
    if (!cache.loaded) {
        cache.loaded = true;
        cache.logo = read_logo(_logo_path());
    }
    return cache.logo;
}

// Gives the cropped and padded logo, or an empty optional when there is none. Takes over a preload
// first, waiting for it if need be, and does the work itself only when no preload has filled the
// cache.
const std::optional<QImage>& prepared_logo()
{
    adopt_icon_preload();
    LogoCache& cache = logo_cache();
    if (!cache.prepared) {
        cache.prepared = true;
        if (const std::optional<QImage>& logo = loaded_logo())
            cache.prepared_logo = _prepare_logo(*logo);
    }
    return cache.prepared_logo;
}

// Returns an empty string when the icon file is not there, which load_app_icon takes as "use the
// pixmaps alone".
QString native_icon_path()
{
    const QString path = QDir::cleanPath(app_info::source_project_root() + QStringLiteral("/packaging/windows/velmoran.ico"));
    return QFileInfo::exists(path) ? path : QString();
}

// `box` is the class name that starts each selector, so the rules reach only that kind of dialog
// and its children. `input` adds rules for the text fields instead of the transparent button row.
QString popup_style_sheet(const QString& box, bool input)
{
    using namespace popup_colors;
    QString sheet = QStringLiteral("%1 { background: %2; color: %3; }\n%1 QLabel { background: transparent; color: %3; }\n")
                        .arg(box, QLatin1String(BG), QLatin1String(TEXT));
    if (!input)
        sheet += QStringLiteral("%1 QDialogButtonBox { background: transparent; }\n").arg(box);
    else
        sheet += QStringLiteral("%1 QLineEdit, %1 QTextEdit, %1 QPlainTextEdit { background: %2; color: %3; "
                                "border: 1px solid %4; border-radius: 6px; padding: 6px 8px; }\n")
                     .arg(box, QLatin1String(INPUT_BG), QLatin1String(TEXT), QLatin1String(BUTTON_BORDER));
    sheet += QStringLiteral("%1 QPushButton { background: %2; color: %3; border: 1px solid %4; border-radius: 6px; "
                            "padding: 0 14px; min-width: 76px; min-height: 36px; }\n"
                            "%1 QPushButton:hover { background: %5; }\n"
                            "%1 QPushButton[focusVisible=\"true\"] { border: 2px solid %6; }\n")
                 .arg(box, QLatin1String(BUTTON_BG), QLatin1String(BUTTON_TEXT), QLatin1String(BUTTON_BORDER),
                      QLatin1String(BUTTON_HOVER), QLatin1String(FOCUS));
    return sheet;
}

// Sets the same colours as the style sheet through the palette, for whatever is painted from
// palette roles rather than from the sheet.
void set_popup_palette(QWidget* box)
{
    using namespace popup_colors;
    QPalette palette = box->palette();
    palette.setColor(QPalette::Window, QColor(QLatin1String(BG)));
    palette.setColor(QPalette::WindowText, QColor(QLatin1String(TEXT)));
    palette.setColor(QPalette::Base, QColor(QLatin1String(INPUT_BG)));
    palette.setColor(QPalette::Text, QColor(QLatin1String(TEXT)));
    palette.setColor(QPalette::Button, QColor(QLatin1String(BUTTON_BG)));
    palette.setColor(QPalette::ButtonText, QColor(QLatin1String(BUTTON_TEXT)));
    box->setPalette(palette);
}

// Gives every push button in the box room for its text. It has to run after the box's style sheet
// is set, since it measures the font that sheet leads to and subtracts the padding and border
// written there.
void widen_buttons(QWidget* box)
{
    // The box's sheet gives push buttons a padding of 14 px and a 1 px border on each side.
    constexpr int box_sides = 2 * (14 + 1);
    for (QPushButton* button : box->findChildren<QPushButton*>()) {
        // Measured in the font the sheets give the button.
        button->ensurePolished();
        const int text_width = button->fontMetrics().horizontalAdvance(button->text());
        // A text 80 px wide gives 108, and one 50 px wide gives the floor of 92. The sheet's
        // min-width counts the content alone, so these become 78 and 62 once the 30 px of padding
        // and border are taken off.
        const int width = std::max(92, text_width + 28);
        // An explicit minimum width would not last: every polish (the focus ring re-polishes the
        // focused button) writes the sheet's own min-width over it, and the box then lays its
        // buttons out too narrow for their text. The button's own sheet takes part in every polish.
        button->setStyleSheet(QStringLiteral("min-width: %1px;").arg(width - box_sides));
        button->setMinimumWidth(width);
    }
}

} // namespace

QString app_user_model_id(const QString& publisher, const QString& app_name)
{
    return clean_id_part(publisher) + QLatin1Char('.') + clean_id_part(app_name);
}

// Does nothing outside Windows. A failure, whether returned as text or thrown, is only logged, so
// the start goes on without the ID.
void apply_windows_app_user_model_id()
{
    PlatformShell& shell = platform_shell();
    if (!shell.is_windows())
        return;
    const QString id = app_user_model_id(QString::fromUtf8(app_info::PUBLISHER_NAME),
                                         QString::fromUtf8(app_info::APP_NAME));
    try {
        const QString failure = shell.set_app_user_model_id(id);
        if (!failure.isEmpty())
            app_icon_log.log(LogLevel::Warning, QStringLiteral("Could not set AppUserModelID to %1").arg(id), failure);
    } catch (const std::exception& e) {
        app_icon_log.exception(LogLevel::Warning, QStringLiteral("Could not set AppUserModelID to %1").arg(id), e);
    }
}

bool windows_high_contrast_enabled()
{
    PlatformShell& shell = platform_shell();
    if (!shell.is_windows())
        return false;
    try {
        const std::optional<quint32> flags = shell.high_contrast_flags();
        // Only the lowest bit says that the mode is on; other bits may be set while it is off.
        // Flags that could not be read count as off.
        return flags && (*flags & HCF_HIGHCONTRASTON) != 0;
    } catch (const std::exception& e) {
        app_icon_log.exception(LogLevel::Debug, QStringLiteral("Could not query Windows High Contrast state."), e);
        return false;
    }
}

// Asks the window manager for a light title bar in the application's colours. With High Contrast
// on, the frame is left alone so that the user's own colours stay.
void apply_windows_light_native_frame(QWidget* widget)
{
    if (!widget)
        return;
    PlatformShell& shell = platform_shell();
    if (!shell.is_windows() || windows_high_contrast_enabled())
        return;
    try {
        // winId() creates the native window if the widget has none yet, so this call can have that
        // side effect on a widget that was never shown.
        const auto handle = static_cast<quintptr>(widget->winId());
        if (handle == 0)
            return;
        // A non-zero result means the attribute was refused; the same setting is then tried under
        // its older number.
        if (shell.set_window_attribute(handle, DWMWA_USE_IMMERSIVE_DARK_MODE, 0) != 0)
            shell.set_window_attribute(handle, DWMWA_USE_IMMERSIVE_DARK_MODE_OLD, 0);
        // The results of these calls are ignored: where a colour is not supported, the frame keeps
        // its default.
        shell.set_window_attribute(handle, DWMWA_BORDER_COLOR, NATIVE_FRAME_COLOR);
        shell.set_window_attribute(handle, DWMWA_CAPTION_COLOR, NATIVE_FRAME_COLOR);
        shell.set_window_attribute(handle, DWMWA_TEXT_COLOR, NATIVE_FRAME_TEXT_COLOR);
    } catch (const std::exception& e) {
        app_icon_log.exception(LogLevel::Debug, QStringLiteral("Could not synchronize the Windows native frame."), e);
    }
}

// Draws a rounded tile with the first letter of the application name, and needs no file. At side
// 32 the margin is 3, the radius 8, the inner square 26 and the font 13 points.
QPixmap _draw_fallback_tile(int side)
{
    side = std::max(1, side);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const int margin = std::max(1, round_even(side * 0.08));
    const int radius = std::max(2, round_even(side * 0.25));
    const int inner = std::max(1, side - 2 * margin);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#4F4FCC")));
    painter.drawRoundedRect(QRectF(margin, margin, inner, inner), radius, radius);
    QFont font(QStringLiteral("Segoe UI"));
    font.setBold(true);
    // The floor of 8 points takes over at small sizes: side 12 would otherwise give 5.
    font.setPointSize(std::max(8, round_even(side * 0.42)));
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#FFFFFF")));
    const QString name = QString::fromUtf8(app_info::APP_NAME);
    painter.drawText(QRect(0, 0, side, side), Qt::AlignCenter, text::upper(text::left(name, 1)));
    painter.end();
    return QPixmap::fromImage(image);
}

// Crops the logo to its visible pixels and centres it on a transparent square, so that files with
// different empty borders give icons of the same weight. Touches only its argument and images,
// which lets the preload thread call it too.
QImage _prepare_logo(const QImage& logo)
{
    // The scan below reads each pixel as a 32-bit QRgb, which holds only for this format.
    const QImage source = logo.convertToFormat(QImage::Format_ARGB32);
    int left = source.width(), top = source.height(), right = -1, bottom = -1;
    for (int y = 0; y < source.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        for (int x = 0; x < source.width(); ++x) {
            if (qAlpha(line[x]) != 0) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    // No pixel was visible, so there is nothing to crop to and the logo goes back as it came.
    if (right < 0)
        return logo;
    // QRect built from two points includes both corners, so the last visible row and column are
    // kept.
    const QImage crop = source.copy(QRect(QPoint(left, top), QPoint(right, bottom)));
    const int content = std::max(crop.width(), crop.height());
    const double divisor = std::max(0.2, 1.0 - 2.0 * LOGO_MARGIN);
    // The longer edge decides: visible content of 820 pixels gives 820 / 0.82 = 1000, leaving 90
    // pixels, or 9 percent, on each side.
    const int side = std::max(content, round_even(content / divisor));
    QImage canvas(side, side, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QPoint((side - crop.width()) / 2, (side - crop.height()) / 2), crop);
    painter.end();
    return canvas;
}

QString _logo_path()
{
    const LogoCache& cache = logo_cache();
    if (cache.path_override)
        return *cache.path_override;
    return app_info::assets_dir() + QStringLiteral("/velmoran_logo_1024.png");
}

// Switches to another logo file, or back to the bundled one with an empty optional, and forgets
// everything made from the old one.
void _set_logo_path(const std::optional<QString>& path)
{
    // A preload still under way works on the old path. It is taken over first, so that its images
    // are wiped by the reset instead of arriving in the new cache later.
    adopt_icon_preload();
    LogoCache& cache = logo_cache();
    cache = LogoCache{};
    cache.path_override = path;
}

QPixmap load_brand_pixmap(int size)
{
    // Smaller requests are raised to 12, so the result can be larger than what was asked for.
    size = std::max(12, size);
    const std::optional<QImage>& logo = prepared_logo();
    if (!logo)
        return _draw_fallback_tile(size);
    // The icon's own sizes are scaled already, the same way.
    const LogoCache& cache = logo_cache();
    const auto known = std::find(ICON_SIZES.begin(), ICON_SIZES.end(), size);
    // The count is checked because load_app_icon calls this function while it fills the list; a
    // partly filled list must not be indexed.
    if (known != ICON_SIZES.end() && cache.icon_pixmaps.size() == ICON_SIZES.size())
        return cache.icon_pixmaps[std::size_t(known - ICON_SIZES.begin())];
    return QPixmap::fromImage(logo->scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Starts the worker and returns at once. A second call, or one after the logo has been prepared,
// does nothing.
void preload_app_icon()
{
    IconPreload& preload = icon_preload();
    if (preload.thread || logo_cache().prepared)
        return;
    {
        const std::lock_guard<std::mutex> lock(preload.mutex);
        preload.done = false;
        preload.prepared.reset();
        preload.scaled.clear();
    }
    // The path is worked out here, in the GUI thread, and captured by value, because _logo_path
    // reads the unguarded cache.
    preload.thread = QThread::create([path = _logo_path()] {
        IconPreload& state = icon_preload();
        std::optional<QImage> prepared;
        std::vector<QImage> scaled;
        try {
            if (const std::optional<QImage> logo = read_logo(path)) {
                prepared = _prepare_logo(*logo);
                for (const int size : ICON_SIZES)
                    scaled.push_back(prepared->scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            }
        } catch (const std::exception& e) {
            app_icon_log.exception(LogLevel::Warning, QStringLiteral("Application logo could not be prepared"), e);
            // After a failure both results are emptied, so the GUI thread sees "no logo" rather
            // than half a set of sizes; done is still set and waiting steps still run.
            prepared.reset();
            scaled.clear();
        }
        bool post = false;
        {
            // Setting done and looking at the waiting list under one lock leaves no gap: a step is
            // either in the list by now, or its caller will find done set and run it directly.
            const std::lock_guard<std::mutex> lock(state.mutex);
            state.prepared = std::move(prepared);
            state.scaled = std::move(scaled);
            state.done = true;
            // Waiting steps exist only once the application object does.
            post = !state.waiting.empty();
        }
        // The queued call moves the steps to the application object's thread, where they run from
        // its event loop.
        if (post)
            QMetaObject::invokeMethod(QCoreApplication::instance(), &run_icon_preload_waiters, Qt::QueuedConnection);
    });
    preload.thread->setObjectName(QStringLiteral("velmoran-app-icon"));
    preload.thread->start();
}

// Runs `apply` at once when no preload is running or its images are there, otherwise later from
// the event loop. Callers therefore have to cope with both, and `context` must be alive when this
// is called.
void when_app_icon_ready(QObject* context, std::function<void()> apply)
{
    IconPreload& preload = icon_preload();
    {
        const std::lock_guard<std::mutex> lock(preload.mutex);
        if (preload.thread && !preload.done) {
            preload.waiting.emplace_back(QPointer<QObject>(context), std::move(apply));
            return;
        }
    }
    apply();
}

// Gives the preload up to `timeout_ms` milliseconds to end. If it does, its images are adopted and
// the thread object is deleted.
void finish_app_icon_preload(int timeout_ms)
{
    IconPreload& preload = icon_preload();
    if (!preload.thread)
        return;
    if (preload.thread->wait(timeout_ms)) {
        adopt_icon_preload();
        return;
    }
    // Still decoding: a running thread is never destroyed; it ends with the process.
    app_icon_log.warning(QStringLiteral("The application logo is still being prepared at exit; left to finish."));
    // Clearing the pointer also keeps a later adopt_icon_preload from waiting without limit for
    // this thread.
    preload.thread = nullptr;
}

// Builds the icon from the native file, where there is one on Windows, plus a pixmap for each
// entry of ICON_SIZES. May block until a running preload ends; when_app_icon_ready avoids that.
QIcon load_app_icon()
{
    QIcon icon;
    if (platform_shell().is_windows()) {
        const QString native = native_icon_path();
        if (!native.isEmpty())
            icon = QIcon(native);
    }
    adopt_icon_preload();
    LogoCache& cache = logo_cache();
    // Empty here means that there was no preload or that it found no logo. In the second case
    // load_brand_pixmap returns fallback tiles, which are cached just the same.
    if (cache.icon_pixmaps.empty()) {
        for (const int size : ICON_SIZES) {
            QPixmap pixmap = load_brand_pixmap(size);
            if (pixmap.isNull())
                pixmap = _draw_fallback_tile(size);
            cache.icon_pixmaps.push_back(pixmap);
        }
    }
    for (const QPixmap& pixmap : cache.icon_pixmaps)
        icon.addPixmap(pixmap);
    if (icon.isNull())
        icon.addPixmap(_draw_fallback_tile(32));
    return icon;
}

// Prefers the icon already set on the application, which spares the lookup and any wait for the
// preload.
QIcon resolve_dialog_icon()
{
    const QIcon window_icon = QApplication::windowIcon();
    if (!window_icon.isNull())
        return window_icon;
    return load_app_icon();
}

void apply_dialog_icon(QWidget* widget)
{
    if (!widget)
        return;
    const QIcon icon = resolve_dialog_icon();
    if (!icon.isNull())
        widget->setWindowIcon(icon);
}

// Every widget gets the icon; colours and button widths are set only for message and input boxes.
void apply_popup_theme_compat(QWidget* widget)
{
    if (!widget)
        return;
    apply_dialog_icon(widget);
    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
        // Qt 6.4 draws every QMessageBox itself on this platform; a native box would only come
        // with a later Qt, where DontUseNativeDialog is the switch to set here.
        set_popup_palette(box);
        box->setStyleSheet(popup_style_sheet(QStringLiteral("QMessageBox"), false));
        // Comes after the style sheet, whose font and padding it measures against.
        widen_buttons(box);
        return;
    }
    if (auto* input = qobject_cast<QInputDialog*>(widget)) {
        set_popup_palette(input);
        input->setStyleSheet(popup_style_sheet(QStringLiteral("QInputDialog"), true));
        const QString label = text::strip(input->labelText());
        if (!label.isEmpty()) {
            for (QLineEdit* edit : input->findChildren<QLineEdit*>()) {
                // Screen readers then announce the dialog's question for the field; a name that is
                // already set is kept.
                if (edit->accessibleName().isEmpty())
                    edit->setAccessibleName(label);
            }
        }
        widen_buttons(input);
    }
}

void install_popup_theme_hook()
{
    // The hook passes a plain QObject. One that is not a widget becomes null in the cast and is
    // ignored by the function called.
    set_popup_theme_hook([](QObject* box) { apply_popup_theme_compat(qobject_cast<QWidget*>(box)); });
}

} // namespace velmoran
