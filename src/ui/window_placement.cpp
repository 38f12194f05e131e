/*
 * Puts windows back where the user left them and keeps them inside the available screen area. The
 * manager reads a saved record, or an older format when there is none, fits the rectangle to the
 * screen and applies it; it also captures the current geometry into the settings. The controller
 * watches one window's events: once armed, moves and resizes start a timer whose expiry saves the
 * place. Screen changes and the first show lead to a corrective fit, during which saving is
 * suspended so that the correction does not pass for the user's choice.
 */
#include "ui/window_placement.h"

#include "util/json_text.h"
#include "util/text.h"

#include <QCursor>
#include <QEvent>
#include <QMargins>
#include <QHash>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace velmoran {

namespace {

// Qt's default maximum widget size; a window that reports it has set no limit of its own.
constexpr int UNBOUNDED = QWIDGETSIZE_MAX;
constexpr int RATIO_FLOOR_WIDTH = 320;
constexpr int RATIO_FLOOR_HEIGHT = 240;
// How long a shown window waits for its window manager's frame: 20 looks, 50 ms apart.
constexpr int FRAME_WAITS = 20;
constexpr int FRAME_WAIT_MS = 50;

// Whether a frame drawn by an X11 window manager may still come: only there is it announced
// after the show, and never for a window that asked for none.
bool frame_may_follow(const QWidget* widget)
{
    return QGuiApplication::platformName() == QLatin1String("xcb")
        && !widget->windowFlags().testFlag(Qt::FramelessWindowHint);
}

std::string key_of(const QString& text)
{
    return json::to_utf8(text);
}

QSize at_least_one(QSize size)
{
    return {std::max(1, size.width()), std::max(1, size.height())};
}

double clamp_ratio(double ratio)
{
    // A NaN or infinite ratio becomes 1.0, the whole area, because std::clamp would hand a NaN
    // through. Finite values are pulled into range: 0.05 becomes 0.1 and 1.5 becomes 1.0.
    if (!std::isfinite(ratio))
        return 1.0;
    return std::clamp(ratio, 0.1, 1.0);
}

// A JSON value as a whole number the way earlier versions converted it: integers as they are,
// reals truncated, numeric text parsed, booleans as 0 and 1.
std::optional<qint64> whole_number(const SettingsRecord& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(n);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bound lies just below the largest qint64, about 9.22e18, so the cast cannot
        // overflow. Truncation goes towards zero: 12.9 gives 12 and -3.7 gives -3.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18)
            return std::nullopt;
        return static_cast<qint64>(std::trunc(d));
    }
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_string())
        return text::parse_int(json::to_qstring(value.get<std::string>()));
    return std::nullopt;
}

// Reads x, y, width and height, and rejects the whole rectangle if one of them is unusable. For
// example [100, 80, 900.6, 600] gives a 900 by 600 window at (100, 80). Negative positions are
// valid, since a screen may lie left of or above the primary one; a zero or negative size is not.
std::optional<QRect> saved_normal_geometry(const SettingsRecord& record)
{
    const auto it = record.find("normal_geometry");
    if (it == record.end() || !it->is_array() || it->size() != 4)
        return std::nullopt;
    qint64 values[4];
    for (int i = 0; i < 4; ++i) {
        const std::optional<qint64> n = whole_number((*it)[static_cast<std::size_t>(i)]);
        // The range is checked here because the values are narrowed to int when the rectangle is
        // built.
        if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
            return std::nullopt;
        values[i] = *n;
    }
    if (values[2] <= 0 || values[3] <= 0)
        return std::nullopt;
    return QRect(int(values[0]), int(values[1]), int(values[2]), int(values[3]));
}

// Non-empty text counts as true whatever it says, so the string "false" is true; zero, null and
// empty containers are false.
bool truthy(const SettingsRecord& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object())
        return !value.empty();
    return false;
}

// The order x, y, width, height has to match what saved_normal_geometry reads back.
SettingsRecord rect_json(const QRect& rect)
{
    return SettingsRecord::array({rect.x(), rect.y(), rect.width(), rect.height()});
}

bool screen_connected(const QScreen* screen)
{
    // The pointer is only compared with the connected screens, not dereferenced; the cast is there
    // because the list holds non-const pointers.
    return screen && QGuiApplication::screens().contains(const_cast<QScreen*>(screen));
}

// Prefers the screen of the nearest ancestor that has a native window, so a dialog opens beside
// its parent, then the screen under the cursor, then the primary one. The result is null when
// there is no screen at all.
QScreen* first_open_screen(const QWidget* widget)
{
    for (const QWidget* parent = widget ? widget->parentWidget() : nullptr; parent; parent = parent->parentWidget()) {
        if (const QWindow* native = parent->windowHandle()) {
            if (native->screen())
                return native->screen();
        }
    }
    if (QScreen* under_cursor = QGuiApplication::screenAt(QCursor::pos()))
        return under_cursor;
    return QGuiApplication::primaryScreen();
}

QScreen* screen_of_rect(const QWidget* widget, const QRect& rect)
{
    // The centre decides, so a window that straddles two screens belongs to the one holding its
    // middle. A centre outside all screens, as after a monitor was unplugged, falls back to the
    // window's present screen and then to the first-open choice.
    if (QScreen* screen = QGuiApplication::screenAt(rect.center()))
        return screen;
    if (widget && widget->windowHandle() && screen_connected(widget->windowHandle()->screen()))
        return widget->windowHandle()->screen();
    return first_open_screen(widget);
}

QScreen* screen_by_name(const QString& name)
{
    const QString wanted = text::strip(name);
    if (wanted.isEmpty())
        return nullptr;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == wanted)
            return screen;
    }
    return nullptr;
}

// Limits the size first and the position second. The minimum wins over the maximum, and the
// available area wins over both. With an area of 1920 by 1040 at the origin, an 800 by 600
// rectangle at (1800, 900) moves to (1120, 440), because 1920 - 800 = 1120 and 1040 - 600 = 440;
// centred, it would land at (560, 220).
QRect clamp_rect(const QRect& rect, const QRect& available, QSize minimum, QSize maximum, bool centre)
{
    int width = std::max(minimum.width(), std::min(rect.width(), maximum.width()));
    int height = std::max(minimum.height(), std::min(rect.height(), maximum.height()));
    width = std::min(width, available.width());
    height = std::min(height, available.height());
    int x = 0;
    int y = 0;
    if (centre) {
        x = available.x() + std::max(0, (available.width() - width) / 2);
        y = available.y() + std::max(0, (available.height() - height) / 2);
    } else {
        // The size no longer exceeds the area at this point, so the upper limit of the position
        // cannot fall left of or above the area's corner.
        x = std::min(std::max(rect.x(), available.x()), available.x() + available.width() - width);
        y = std::min(std::max(rect.y(), available.y()), available.y() + available.height() - height);
    }
    return {x, y, width, height};
}

// The native frame around a window's client rectangle: measured while it is visible, asked of
// its native window before that, none before the native window exists.
QMargins frame_margins_of(const QWidget* widget)
{
    if (widget->isVisible()) {
        const QRect client = widget->geometry();
        const QRect frame = widget->frameGeometry();
        return {std::max(0, client.left() - frame.left()), std::max(0, client.top() - frame.top()),
                std::max(0, frame.right() - client.right()), std::max(0, frame.bottom() - client.bottom())};
    }
    // The margins are asked for only when the platform window behind the QWindow exists.
    if (const QWindow* native = widget->windowHandle(); native && native->handle())
        return native->frameMargins();
    return {};
}

// The largest client size whose frame fits the available area.
QSize client_room(const QRect& available, const QMargins& frame)
{
    return {std::max(1, available.width() - frame.left() - frame.right()),
            std::max(1, available.height() - frame.top() - frame.bottom())};
}

// A minimum as large as the whole available area leaves no room for the title bar: the window
// manager could then neither maximize the window inside the screen nor pull it back into view.
void fit_minimum_into(QWidget* widget, const QSize& room)
{
    // Only a dimension that exceeds the room is lowered; a minimum that already fits is left as it
    // was set.
    const QSize minimum = widget->minimumSize();
    if (minimum.width() > room.width() || minimum.height() > room.height())
        widget->setMinimumSize(minimum.boundedTo(room));
}

// Moves (and if needed shrinks) a visible window so that its native frame, title bar included,
// lies inside the available area.
void keep_native_frame_visible(QWidget* widget, const QRect& available)
{
    if (!widget->isVisible())
        return;
    const QMargins margins = frame_margins_of(widget);
    const QRect client = widget->geometry();
    const QRect frame = widget->frameGeometry();
    const int left = margins.left();
    const int top = margins.top();
    const int right = margins.right();
    const int bottom = margins.bottom();
    // The minimum is lowered before the geometry is set, since Qt would otherwise enlarge the
    // window back to its old minimum size.
    fit_minimum_into(widget, client_room(available, margins));
    const int width = std::min(client.width(), std::max(1, available.width() - left - right));
    const int height = std::min(client.height(), std::max(1, available.height() - top - bottom));
    const int frame_width = width + left + right;
    const int frame_height = height + top + bottom;
    // The outer maximum matters when the frame is larger than the area: the frame then starts at
    // the area's left or top edge, so the title bar stays reachable and the excess hangs off the
    // far side.
    const int frame_x = std::min(std::max(frame.left(), available.left()),
                                 std::max(available.left(), available.left() + available.width() - frame_width));
    const int frame_y = std::min(std::max(frame.top(), available.top()),
                                 std::max(available.top(), available.top() + available.height() - frame_height));
    // Positions were computed for the frame, while setGeometry takes the client rectangle, so the
    // margins are added back. With the area starting at 0, a client at y 0 under a 30 pixel title
    // bar has its frame at -30; the frame moves to 0 and the client to 30.
    const QRect target(frame_x + left, frame_y + top, width, height);
    if (target != client)
        widget->setGeometry(target);
}

QSize default_size_of(const QWidget* widget, const WindowPlacementSpec& spec)
{
    if (spec.default_size)
        return at_least_one(*spec.default_size);
    const QSize current = widget->size();
    // A size of one pixel or less in either direction is taken as not laid out yet, so the size
    // hint is used instead.
    if (current.width() <= 1 || current.height() <= 1)
        return widget->sizeHint();
    return current;
}

} // namespace

QString WindowPlacementSpec::normalized_key() const
{
    return text::strip(key);
}

// Maps a stable key to the class-based names under which older settings stored the same window.
// The order counts: reading takes the first name that has a record, while capturing removes all
// the listed names. A key without an entry gives an empty list.
QStringList legacy_placement_keys(const QString& stable_key)
{
    static const QHash<QString, QStringList> aliases = {
        {QStringLiteral("new_project"), {QStringLiteral("velmoran.ui.main_window.NewProjectDialog")}},
        {QStringLiteral("rename_project"), {QStringLiteral("velmoran.ui.main_window.RenameProjectDialog")}},
        {QStringLiteral("edit_project_description"),
         {QStringLiteral("velmoran.ui.main_window.EditProjectDescriptionDialog")}},
        {QStringLiteral("change_format"), {QStringLiteral("velmoran.ui.main_window.ChangeFormatDialog")}},
        {QStringLiteral("side_by_side_source_picker"),
         {QStringLiteral("velmoran.ui.main_window.SideBySideSourceDialog")}},
        {QStringLiteral("export_project"), {QStringLiteral("velmoran.ui.components.export_dialog.ExportDialog")}},
        {QStringLiteral("tag_manager"), {QStringLiteral("velmoran.ui.pages.project_view.TagManagerDialog")}},
        {QStringLiteral("add_from_another_project"),
         {QStringLiteral("velmoran.ui.pages.project_view.AddFromProjectDialog")}},
        {QStringLiteral("metadata_form"),
         {QStringLiteral("velmoran.ui.components.metadata_form.MetadataFormDialog"),
          QStringLiteral("velmoran.ui.components.metadata_confirm_dialog.ManualMetadataDialog")}},
        {QStringLiteral("metadata_confirmation"),
         {QStringLiteral("velmoran.ui.components.metadata_confirm_dialog.MetadataConfirmDialog")}},
        {QStringLiteral("ocr_component"),
         {QStringLiteral("velmoran.ui.components.ocr_install_dialog.OCRInstallDialog")}},
        {QStringLiteral("note_editor"), {QStringLiteral("velmoran.ui.components.pdf_viewer.NoteEditorDialog")}},
        {QStringLiteral("critical_error_details"),
         {QStringLiteral("velmoran.ui.components.critical_error_dialog.CriticalErrorDialog")}},
        {QStringLiteral("semantic_search"),
         {QStringLiteral("velmoran.ui.components.semantic_search_dialog.SemanticSearchDialog")}},
        {QStringLiteral("semantic_refine"),
         {QStringLiteral("velmoran.ui.components.semantic_search_dialog.SemanticRefineDialog")}},
        {QStringLiteral("semantic_component_manager"),
         {QStringLiteral("velmoran.ui.components.semantic_search_dialog.SemanticModelManagerDialog")}},
        {QStringLiteral("semantic_project_picker"),
         {QStringLiteral("velmoran.ui.components.semantic_search_dialog._SemanticProjectPicker")}},
        {QStringLiteral("page_number"), {QStringLiteral("velmoran.core.page_detector.PageNumberDialog")}},
        // Earlier versions keyed the standard input dialog by its binding's qualified class name.
        {QStringLiteral("title_translation_input"), {QStringLiteral("PySide6.QtWidgets.QInputDialog")}},
    };
    return aliases.value(stable_key);
}

QRect placement_available_area(const QScreen* screen)
{
    // The fixed rectangle keeps the size arithmetic going when no screen is known.
    return screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
}

WindowPlacementManager::WindowPlacementManager(SettingsLoader settings_loader, SettingsUpdater settings_updater)
    : _settings_loader(settings_loader ? std::move(settings_loader) : SettingsLoader(&load_settings)),
      _settings_updater(settings_updater ? std::move(settings_updater) : SettingsUpdater(&update_settings))
{
}

SettingsRecord WindowPlacementManager::load() const
{
    return _settings_loader();
}

// Finds the record for the window's key and looks at the older names only when that entry is
// absent or not an object. A record found under the own key with an unsupported version gives
// nothing; it does not lead on to the older names.
std::optional<SettingsRecord> WindowPlacementManager::placement_from_settings(const SettingsRecord& settings,
                                                                             const WindowPlacementSpec& spec)
{
    if (!settings.is_object())
        return std::nullopt;
    const auto placements = settings.find("window_placements");
    if (placements == settings.end() || !placements->is_object())
        return std::nullopt;
    const QString key = spec.normalized_key();
    std::optional<SettingsRecord> record;
    const auto own = placements->find(key_of(key));
    if (own != placements->end() && own->is_object()) {
        record = *own;
    } else {
        for (const QString& old_key : legacy_placement_keys(key)) {
            const auto old = placements->find(key_of(old_key));
            if (old != placements->end() && old->is_object()) {
                record = *old;
                break;
            }
        }
    }
    if (!record)
        return std::nullopt;
    const auto version = record->find("version");
    if (version == record->end())
        return std::nullopt;
    const std::optional<qint64> number = whole_number(*version);
    // Versions 1 and 2 are both read; a record without a version, or with a different one, is
    // treated as not saved.
    if (!number || (*number != 1 && *number != 2))
        return std::nullopt;
    return record;
}

// Chooses a rectangle, a screen and size limits in that order, then applies them. Returns true
// only if a stored geometry was used, whether from a record or from the older binary format; a
// window placed by default gives false even though it was moved and resized.
bool WindowPlacementManager::restore_or_place(QWidget* widget, const WindowPlacementSpec& spec,
                                              const SettingsRecord* settings) const
{
    if (!widget)
        return false;
    const SettingsRecord loaded = settings ? SettingsRecord() : load();
    const SettingsRecord& record_source = settings ? *settings : loaded;

    std::optional<QRect> saved;
    QScreen* target_screen = nullptr;
    bool restored = false;
    bool maximize = false;
    if (const std::optional<SettingsRecord> record = placement_from_settings(record_source, spec)) {
        saved = saved_normal_geometry(*record);
        const auto name = record->find("screen_name");
        // The screen name is used even when the stored rectangle is unusable, so the window can
        // still open centred on the screen it was last on.
        if (name != record->end() && name->is_string())
            target_screen = screen_by_name(json::to_qstring(name->get<std::string>()));
        if (saved) {
            restored = true;
            const auto maximized = record->find("maximized");
            maximize = maximized != record->end() && truthy(*maximized);
        }
    }
    // The older format is tried only when the record gave no rectangle.
    if (!saved && spec.legacy_geometry_key && record_source.is_object()) {
        try {
            const auto legacy = record_source.find(key_of(*spec.legacy_geometry_key));
            if (legacy != record_source.end() && legacy->is_string() && !legacy->get<std::string>().empty()) {
                const std::string& hex = legacy->get<std::string>();
                // QByteArray::fromHex skips characters that are not hex digits, so damaged text
                // would still decode to something. Checking the digits and the even length first
                // turns it into an empty blob, which is ignored.
                const bool ascii_hex = std::all_of(hex.begin(), hex.end(), [](unsigned char c) {
                    return std::isxdigit(c) != 0;
                });
                const QByteArray blob = ascii_hex && hex.size() % 2 == 0
                    ? QByteArray::fromHex(QByteArray::fromStdString(hex))
                    : QByteArray();
                // restoreGeometry already changes the widget, but its outcome serves only as the
                // candidate: the resulting rectangle goes through the same limits below as one
                // from a record. The normal geometry is preferred, so that a maximized window
                // yields the size it returns to.
                if (!blob.isEmpty() && widget->restoreGeometry(blob)) {
                    const QRect normal = widget->normalGeometry();
                    saved = normal.isValid() ? normal : widget->geometry();
                    target_screen = screen_of_rect(widget, *saved);
                    restored = true;
                    if (spec.legacy_maximized_key) {
                        const auto flag = record_source.find(key_of(*spec.legacy_maximized_key));
                        maximize = flag != record_source.end() && truthy(*flag);
                    }
                }
            }
        } catch (...) {
            // A failure here drops the older data entirely, and the window is then placed as on a
            // first opening.
            saved.reset();
            restored = false;
            maximize = false;
        }
    }
    if (!target_screen)
        target_screen = first_open_screen(widget);
    const QRect available = placement_available_area(target_screen);

    double width_ratio = spec.max_width_ratio;
    double height_ratio = spec.max_height_ratio;
    // The first-open ratios apply only when nothing was restored, so a size the user chose is
    // measured against the general limits.
    if (!restored) {
        width_ratio = spec.first_open_max_width_ratio.value_or(width_ratio);
        height_ratio = spec.first_open_max_height_ratio.value_or(height_ratio);
    }
    width_ratio = clamp_ratio(width_ratio);
    height_ratio = clamp_ratio(height_ratio);
    // On an area of 1920 by 1040, ratios of 0.5 allow 960 by 520. The floors keep small screens
    // usable: half of 600 is 300, which is raised to 320. The available area still caps the result
    // afterwards.
    const int ratio_width = std::max(RATIO_FLOOR_WIDTH, int(std::floor(available.width() * width_ratio)));
    const int ratio_height = std::max(RATIO_FLOOR_HEIGHT, int(std::floor(available.height() * height_ratio)));
    const QSize window_max = widget->maximumSize();
    // The widget's own maximum counts only if one was set, and it can lower the ratio limit but
    // not raise it.
    const int hard_width = window_max.width() >= UNBOUNDED ? ratio_width : std::min(ratio_width, window_max.width());
    const int hard_height =
        window_max.height() >= UNBOUNDED ? ratio_height : std::min(ratio_height, window_max.height());
    const QSize maximum(std::max(1, std::min(available.width(), hard_width)),
                        std::max(1, std::min(available.height(), hard_height)));
    const QSize requested_min = at_least_one(spec.min_size.value_or(widget->minimumSize()));
    // Where the frame is known already, the minimum leaves room for it.
    const QSize room = client_room(QRect(QPoint(0, 0), maximum), frame_margins_of(widget));
    // With a maximum of 960 by 520 and a frame of 8 pixels left, right and below and 31 above, the
    // room is 944 by 481. A requested minimum of 1000 by 400 then becomes 944 by 400.
    const QSize minimum(std::min(requested_min.width(), room.width()), std::min(requested_min.height(), room.height()));
    widget->setMinimumSize(minimum);

    // Without a saved rectangle only the size of the candidate matters, because clamp_rect then
    // centres it.
    const QRect candidate = saved ? *saved : QRect(available.topLeft(), default_size_of(widget, spec));
    const QRect target = clamp_rect(candidate, available, minimum, maximum, !restored);
    widget->setGeometry(target);
    keep_native_frame_visible(widget, available);

    // Maximizing comes last, after the normal geometry is set, so that leaving the maximized state
    // brings the window back to that rectangle. The other state flags are kept.
    if (restored && spec.remember_maximized && maximize)
        widget->setWindowState(widget->windowState() | Qt::WindowMaximized);
    return restored;
}

// Writes the window's place into the given settings and returns the record. A minimized or
// full-screen window, or one without a valid normal geometry, returns nothing and leaves the
// settings untouched, so an earlier record survives.
std::optional<SettingsRecord> WindowPlacementManager::capture_into_settings(QWidget* widget,
                                                                           const WindowPlacementSpec& spec,
                                                                           SettingsRecord& settings) const
{
    if (!widget || widget->isMinimized() || widget->isFullScreen())
        return std::nullopt;
    const bool maximized = widget->isMaximized();
    // A maximized window is recorded with the rectangle it returns to, not with the screen-filling
    // one; the flag below carries the maximized state.
    const QRect normal = maximized ? widget->normalGeometry() : widget->geometry();
    if (!normal.isValid() || normal.width() <= 0)
        return std::nullopt;
    QScreen* screen = screen_of_rect(widget, normal);
    const QRect available = placement_available_area(screen);
    const QString key = spec.normalized_key();

    SettingsRecord record = SettingsRecord::object();
    record["version"] = WINDOW_PLACEMENT_VERSION;
    record["surface_key"] = key_of(key);
    record["screen_name"] = key_of(screen ? screen->name() : QString());
    record["available_geometry"] = rect_json(available);
    record["normal_geometry"] = rect_json(normal);
    record["maximized"] = maximized && spec.remember_maximized;

    if (!settings.is_object())
        settings = SettingsRecord::object();
    const auto current = settings.find("window_placements");
    // Starts from a copy of the existing placements so that the entries of other windows are kept;
    // a value of the wrong type is replaced by an empty object.
    SettingsRecord placements =
        current != settings.end() && current->is_object() ? *current : SettingsRecord::object();
    placements[key_of(key)] = record;
    // Once the record stands under the stable key, the older names are removed; erasing an absent
    // name does nothing.
    for (const QString& old_key : legacy_placement_keys(key))
        placements.erase(key_of(old_key));
    settings["window_placements"] = std::move(placements);
    settings["window_placements_version"] = WINDOW_PLACEMENT_VERSION;
    // The older keys are still written where the spec names them, as the hex text that
    // restore_or_place decodes. The flag here is the plain window state, regardless of
    // remember_maximized.
    if (spec.legacy_geometry_key)
        settings[key_of(*spec.legacy_geometry_key)] = widget->saveGeometry().toHex().toStdString();
    if (spec.legacy_maximized_key)
        settings[key_of(*spec.legacy_maximized_key)] = maximized;
    return record;
}

void WindowPlacementManager::persist(QWidget* widget, const WindowPlacementSpec& spec) const
{
    QPointer<QWidget> guarded(widget);
    // The spec is captured by reference, so the updater has to call this function before persist
    // returns. The guarded pointer makes the update leave the settings alone if the window is
    // destroyed before the function runs.
    _settings_updater([this, guarded, &spec](SettingsRecord& settings) {
        if (guarded)
            capture_into_settings(guarded, spec, settings);
    });
}

// Restores the window if asked, then creates a controller that the window owns as its child, so
// callers must not keep the pointer beyond the window. A blank key throws, even for a null widget.
// With auto_arm off, nothing is saved until the caller arms the controller.
WindowPlacementController* WindowPlacementManager::attach(QWidget* widget, const WindowPlacementSpec& spec,
                                                          const SettingsRecord* settings, bool restore,
                                                          bool arm_immediately, bool auto_arm, int save_delay_ms,
                                                          bool flush_on_close)
{
    if (spec.normalized_key().isEmpty())
        throw std::invalid_argument("Window placement requires a stable, non-empty key");
    if (!widget)
        return nullptr;
    // Restoring before the controller exists keeps its event filter from seeing the moves and
    // resizes made here.
    if (restore)
        restore_or_place(widget, spec, settings);
    auto* controller = new WindowPlacementController(widget, *this, spec, save_delay_ms, flush_on_close);
    widget->setProperty("_velmoranWindowPlacementManaged", true);
    widget->setProperty("_velmoranWindowPlacementKey", spec.normalized_key());
    if (auto_arm) {
        if (arm_immediately)
            controller->arm();
        else
            QTimer::singleShot(0, controller, [controller] { controller->arm(); });
    }
    return controller;
}

void WindowPlacementManager::reclamp_to_available_screen(QWidget* widget)
{
    if (!widget || widget->isMinimized() || widget->isFullScreen())
        return;
    const QRect client = widget->geometry();
    const QRect available = placement_available_area(screen_of_rect(widget, client));
    if (widget->isMaximized()) {
        // The window manager places a maximized window; it can do so only when the minimum and
        // the frame fit together.
        fit_minimum_into(widget, client_room(available, frame_margins_of(widget)));
        return;
    }
    // The whole area is the limit here, not the spec's ratios, so a window the user made large
    // keeps its size as long as it fits.
    const QSize maximum = at_least_one(available.size());
    const QSize window_min = at_least_one(widget->minimumSize());
    const QSize minimum(std::min(window_min.width(), maximum.width()), std::min(window_min.height(), maximum.height()));
    // Passing false keeps the position and shifts the window only as far as needed to bring it
    // inside.
    const QRect target = clamp_rect(client, available, minimum, maximum, false);
    if (target != client)
        widget->setGeometry(target);
    keep_native_frame_visible(widget, available);
}

WindowPlacementController::WindowPlacementController(QWidget* window, WindowPlacementManager manager,
                                                     WindowPlacementSpec spec, int save_delay_ms,
                                                     bool flush_on_close)
    : QObject(window), _window(window), _manager(std::move(manager)), _spec(std::move(spec)),
      _flush_on_close(flush_on_close)
{
    // A single-shot timer that is started again begins its delay anew, so a burst of geometry
    // events leads to one save. A negative delay is treated as zero.
    _save_timer.setSingleShot(true);
    _save_timer.setInterval(std::max(0, save_delay_ms));
    connect(&_save_timer, &QTimer::timeout, this, &WindowPlacementController::flush);
    window->installEventFilter(this);
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app) {
        connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
            _listen_to_screen(screen);
            _queue_reclamp();
        });
        connect(app, &QGuiApplication::screenRemoved, this, [this](QScreen* screen) {
            // The pointer is forgotten so that a screen created later at the same address is
            // listened to as a new one.
            _screens.remove(screen);
            _queue_reclamp();
        });
        connect(app, &QGuiApplication::primaryScreenChanged, this, [this](QScreen*) { _queue_reclamp(); });
    }
    for (QScreen* screen : QGuiApplication::screens())
        _listen_to_screen(screen);
}

void WindowPlacementController::arm()
{
    _armed = true;
}

// For a caller that places the window again once it is shown. The pending save is cancelled and
// the controller disarmed first, otherwise the moves made by the restore would be saved as the
// user's; it is armed again on a later turn of the event loop.
void WindowPlacementController::restore_after_show()
{
    _save_timer.stop();
    _armed = false;
    if (!_window)
        return;
    const SettingsRecord settings = _manager.load();
    _manager.restore_or_place(_window, _spec, &settings);
    QTimer::singleShot(0, this, [this] {
        if (_window)
            arm();
    });
}

// Reached from the timer, from closing or hiding, or by a direct call. Stopping the timer first
// prevents a second save of the same change; an unarmed controller writes nothing.
void WindowPlacementController::flush()
{
    _save_timer.stop();
    if (_armed && _window)
        _manager.persist(_window, _spec);
}

// Only observes: it returns false in all cases, so the window still handles its events itself.
bool WindowPlacementController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _window)
        return false;
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowStateChange:
        if (_armed && !_automatic_change && _window->isVisible())
            _save_timer.start();
        break;
    case QEvent::Show:
        _listen_to_native_window();
        // The native frame is known only once the window is shown; fit it into the screen then,
        // as after a screen change.
        if (!_fitted_after_show) {
            _fitted_after_show = true;
            _frame_waits_left = FRAME_WAITS;
            QTimer::singleShot(0, this, &WindowPlacementController::_fit_after_show);
        }
        break;
    case QEvent::Close:
    case QEvent::Hide:
        // Without a pending save the window has not moved since the last one, so nothing is
        // written. A pending change is either saved now or discarded, depending on
        // _flush_on_close.
        if (_armed && _save_timer.isActive()) {
            if (_flush_on_close)
                flush();
            else
                _save_timer.stop();
        }
        break;
    default:
        break;
    }
    return false;
}

void WindowPlacementController::_listen_to_screen(QScreen* screen)
{
    // A screen can arrive from the constructor, from screenAdded and from the window's
    // screenChanged signal; the set keeps it from being connected twice.
    if (!screen || _screens.contains(screen))
        return;
    _screens.insert(screen);
    connect(screen, &QScreen::availableGeometryChanged, this, [this](const QRect&) { _queue_reclamp(); });
    connect(screen, &QScreen::geometryChanged, this, [this](const QRect&) { _queue_reclamp(); });
    connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this](qreal) { _queue_reclamp(); });
    connect(screen, &QObject::destroyed, this, [this, screen] { _screens.remove(screen); });
}

void WindowPlacementController::_listen_to_native_window()
{
    QWindow* native = _window ? _window->windowHandle() : nullptr;
    // The native window may be created late or replaced, so this runs at each show and connects
    // only when the pointer has changed.
    if (!native || native == _native_window)
        return;
    _native_window = native;
    connect(native, &QWindow::screenChanged, this, [this](QScreen* screen) {
        _listen_to_screen(screen);
        _queue_reclamp();
    });
}

void WindowPlacementController::_queue_reclamp()
{
    if (!_window || !_window->isVisible())
        return;
    // Deferred to the event loop, so the correction runs after the signal's other receivers have
    // seen the screen change.
    QTimer::singleShot(0, this, &WindowPlacementController::_reclamp);
}

void WindowPlacementController::_fit_after_show()
{
    if (!_window || !_window->isVisible())
        return;
    // A window manager frames the window some time after the show (on X11 when it reparents it
    // and announces the frame's extents); until then the frame looks empty and a window
    // restored at the screen's top edge seems to fit while its title bar will lie above it.
    if (frame_margins_of(_window).isNull() && frame_may_follow(_window) && _frame_waits_left > 0) {
        --_frame_waits_left;
        QTimer::singleShot(FRAME_WAIT_MS, this, &WindowPlacementController::_fit_after_show);
        return;
    }
    // Unlike a screen change, a window that fits already changes nothing here, and a move the
    // user began meanwhile is still saved.
    const QRect before = _window->geometry();
    _automatic_change = true;
    WindowPlacementManager::reclamp_to_available_screen(_window);
    if (_window->geometry() == before) {
        _automatic_change = false;
        return;
    }
    _save_timer.stop();
    // The flag outlives this call so that move and resize events handled before the timer fires
    // are still taken as automatic and do not start a save.
    QTimer::singleShot(0, this, [this] { _automatic_change = false; });
}

void WindowPlacementController::_reclamp()
{
    if (!_window || !_window->isVisible())
        return;
    // A save pending from a user move would otherwise store the corrected place as the user's.
    _save_timer.stop();
    // Set before the window is touched, because setGeometry can deliver its move and resize events
    // while it is still running.
    _automatic_change = true;
    WindowPlacementManager::reclamp_to_available_screen(_window);
    QTimer::singleShot(0, this, [this] { _automatic_change = false; });
}

} // namespace velmoran
