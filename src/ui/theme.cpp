/*
 * Holds the application's single colour theme and puts it into effect on the QApplication.
 * apply_theme wraps the widget style, installs two application-wide event filters, sets the
 * palettes and applies a style sheet filled in from the theme colours. The filters then follow
 * input at run time: they set dynamic properties on widgets, polish them again so that property
 * selectors take effect, and run short opacity animations. The process-wide state behind
 * theme_state remembers the installed objects and the finished sheet, so apply_theme can be called
 * repeatedly without stacking them.
 */
#include "ui/theme.h"

#include "app_info.h"
#include "config/config_manager.h"
#include "core/log.h"
#include "ui/theme_sheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QPropertyAnimation>
#include <QProxyStyle>
#include <QRadioButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmoran {

namespace {

const Logger theme_log(QStringLiteral("ui.theme"));

const QString LIGHT = QStringLiteral("light");

// Focus is shown only by the style sheet's keyboard rings; the native dotted rectangle would add
// a second marker on item views and buttons.
class _NoDottedFocusProxyStyle : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the base style, so it must not be deleted or handed to
    // another owner afterwards.
    explicit _NoDottedFocusProxyStyle(QStyle* base) : QProxyStyle(base)
    {
        setObjectName(QStringLiteral("_NoDottedFocusProxyStyle"));
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override
    {
        if (element == PE_FrameFocusRect)
            return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// The toolkit evaluates property selectors only while polishing.
void repolish(QWidget* widget)
{
    // Call this after changing a property that a selector tests. Unpolishing first drops what the
    // old match had set, before polishing works out the new one.
    QStyle* style = widget->style();
    style->unpolish(widget);
    style->polish(widget);
    widget->update();
}

// Shows focus rings only to keyboard users: a control reached by Tab or an arrow key gets
// `focusVisible`, one focused by the mouse or the program after mouse input does not.
class _KeyboardFocusFilter : public QObject {
public:
    explicit _KeyboardFocusFilter(QObject* parent) : QObject(parent)
    {
        setObjectName(QStringLiteral("_KeyboardFocusFilter"));
    }

protected:
    // Installed on the application, so it sees events before their receivers do. It only observes:
    // returning false on every path lets each event continue.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The input mode is updated before the widget check, because key and mouse events also
        // pass through objects that are not widgets, such as the native window.
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
            // ShortcutOverride counts as well, since a key used as a shortcut may never arrive as
            // a KeyPress. A Tab press therefore sets the mode before the FocusIn it causes, and
            // the ring appears on the newly focused control.
            _keyboard_mode = true;
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
            _keyboard_mode = false;
            break;
        default:
            break;
        }
        if (!watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::FocusIn) {
            widget->setProperty("focusVisible", _keyboard_mode);
            repolish(widget);
        } else if (event->type() == QEvent::FocusOut) {
            // Mouse focus left the property false, so there is nothing to take back and the cost
            // of polishing is saved.
            if (widget->property("focusVisible").toBool()) {
                widget->setProperty("focusVisible", false);
                repolish(widget);
            }
        }
        return false;
    }

private:
    // Starts false, so a control focused by the program before any input gets no ring.
    bool _keyboard_mode = false;
};

// Hover state for widgets that ask for it, and the small opacity dip of tool buttons, check
// boxes, radio buttons and menus.
class _InteractiveTransitionFilter : public QObject {
public:
    explicit _InteractiveTransitionFilter(QObject* parent) : QObject(parent)
    {
        setObjectName(QStringLiteral("_InteractiveTransitionFilter"));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        // Every event in the application passes through here, so the types of no interest leave
        // before any property lookup or cast.
        switch (type) {
        case QEvent::Enter:
        case QEvent::Leave:
        case QEvent::FocusIn:
        case QEvent::Show:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            break;
        default:
            return false;
        }
        if (!watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);

        if ((type == QEvent::Enter || type == QEvent::Leave)
            && widget->property("trackHoverState").toBool()) {
            const bool hovered = type == QEvent::Enter;
            // An unset property counts as a change, so the first Enter or Leave always writes a
            // definite value. After that, only a real change leads to polishing.
            const QVariant current = widget->property("hovered");
            if (!current.isValid() || current.toBool() != hovered) {
                widget->setProperty("hovered", hovered);
                repolish(widget);
                // Unlike update, which repolish already calls, this paints at once instead of
                // waiting for the event loop.
                widget->repaint();
            }
        }

        if (!wants_micro_animation(widget))
            return false;
        switch (type) {
        case QEvent::Enter:
        case QEvent::FocusIn:
        case QEvent::Show:
            // animate starts from the effect's current opacity, so the dip has to be set first:
            // the widget jumps to 0.985 and rises to 1.0 in 150 ms. A press needs no such jump and
            // fades down from wherever the opacity stands.
            opacity_effect(widget)->setOpacity(0.985);
            animate(widget, 1.0, 150);
            break;
        case QEvent::MouseButtonPress:
            animate(widget, 0.94, 90);
            break;
        case QEvent::MouseButtonRelease:
            animate(widget, 1.0, 150);
            break;
        default:
            break;
        }
        return false;
    }

private:
    static bool wants_micro_animation(QWidget* widget)
    {
        // qobject_cast accepts subclasses too. An ordinary QPushButton matches none of these and
        // is not animated, and an unset disableMicroAnimation reads as false, so the listed kinds
        // are animated unless they opt out.
        const bool kind = qobject_cast<QToolButton*>(widget) || qobject_cast<QCheckBox*>(widget)
            || qobject_cast<QRadioButton*>(widget) || qobject_cast<QMenu*>(widget);
        return kind && !widget->property("disableMicroAnimation").toBool();
    }

    // Reuses the widget's opacity effect; any other effect is replaced (widgets that need one
    // set `disableMicroAnimation`).
    static QGraphicsOpacityEffect* opacity_effect(QWidget* widget)
    {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()))
            return effect;
        auto* effect = new QGraphicsOpacityEffect(widget);
        // A new opacity effect starts at 0.7, which would show as a flash on the first animation.
        effect->setOpacity(1.0);
        // The widget owns the effect from here on, and setting it deletes whatever effect was
        // there before.
        widget->setGraphicsEffect(effect);
        return effect;
    }

    // Replaces the widget's running animation with one from the current opacity to the target. The
    // effect owns the animation, so removing the effect also removes the animation.
    void animate(QWidget* widget, double target, int duration_ms)
    {
        QGraphicsOpacityEffect* effect = opacity_effect(widget);
        // The property marks the widget as connected, so repeated animations do not add one
        // cleanup connection each.
        if (!widget->property("_transitionCleanupBound").toBool()) {
            widget->setProperty("_transitionCleanupBound", true);
            // The entry has to go with the widget: a later widget could be created at the same
            // address and would find the old one.
            connect(widget, &QObject::destroyed, this, [this, widget] { _animations.remove(widget); });
        }
        if (auto found = _animations.find(widget); found != _animations.end()) {
            // The pointer is null when the animation has already died with its effect; then only
            // the stale entry is removed.
            QPointer<QPropertyAnimation> running = found.value();
            _animations.erase(found);
            if (running) {
                running->stop();
                delete running.data();
            }
        }

        auto* animation = new QPropertyAnimation(effect, "opacity", effect);
        animation->setDuration(duration_ms);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        // Starting from the present value keeps an interrupted fade smooth: a release while the
        // press has reached 0.96 goes from 0.96 to 1.0 without a jump.
        animation->setStartValue(effect->opacity());
        animation->setEndValue(target);
        QPointer<QGraphicsOpacityEffect> guarded_effect(effect);
        connect(animation, &QAbstractAnimation::finished, this,
                [this, widget, animation, guarded_effect, target] {
                    // Only this animation's own entry is removed, so a newer animation stored for
                    // the same widget stays tracked.
                    auto found = _animations.find(widget);
                    if (found != _animations.end() && found.value() == animation)
                        _animations.erase(found);
                    // Only a return to full opacity means rest. A finished press stays at 0.94
                    // with its effect in place until the release animates it back.
                    if (std::abs(target - 1.0) < 0.001 && guarded_effect) {
                        guarded_effect->setOpacity(1.0);
                        _remove_when_at_rest(widget, guarded_effect);
                    }
                    // Deferred because the animation is still emitting the signal that runs this
                    // code.
                    animation->deleteLater();
                });
        _animations.insert(widget, animation);
        animation->start();
    }

    // A widget at rest paints without the effect: the effect draws it from a picture of its last
    // visible part, which stays blank when a scroll area brings the rest into view. Removed one
    // turn later, as the finished animation is the effect's child.
    void _remove_when_at_rest(QWidget* widget, const QPointer<QGraphicsOpacityEffect>& effect)
    {
        QPointer<QWidget> guarded(widget);
        // Everything is checked again when the timer fires, because in between the widget may have
        // died, its effect may have been replaced or a new animation may have begun. In each case
        // the effect is left alone; otherwise clearing it deletes it together with the animations
        // it owns.
        QTimer::singleShot(0, this, [this, guarded, effect] {
            if (guarded && effect && guarded->graphicsEffect() == effect && !_animations.contains(guarded.data())
                && effect->opacity() >= 0.999)
                guarded->setGraphicsEffect(nullptr);
        });
    }

    // At most one running animation per widget; the key is only compared, never dereferenced.
    QHash<QWidget*, QPointer<QPropertyAnimation>> _animations;
};

struct ThemeClassState {
    QString theme_name = LIGHT;
    QString theme_preference = LIGHT;
    // Guarded: they die with the application object they belong to.
    QPointer<QStyle> proxy_style;
    QPointer<QObject> focus_filter;
    QPointer<QObject> transition_filter;
    // Keyed by theme name and kept for the life of the process, so the sheet is built once and
    // changes to its sources are not picked up afterwards.
    QHash<QString, QString> stylesheet_cache;
};

ThemeClassState& theme_state()
{
    // Created on the first call, copying LIGHT into its names. That call must therefore come after
    // this file's own constants are initialised, not from another file's static initialiser.
    static ThemeClassState state;
    return state;
}

bool is_hex_digit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

QString asset_url(const QString& file_name)
{
    const QString path = app_info::assets_dir() + QLatin1Char('/') + file_name;
    // A missing image is only logged: the url is returned all the same and the sheet is still
    // built. The quotes around the path allow for spaces in it.
    if (!QFileInfo::exists(path))
        theme_log.warning(QStringLiteral("Theme image is missing: %1").arg(path));
    return QStringLiteral("url(\"%1\")").arg(path);
}

} // namespace

// The keys serve both as arguments to ThemeManager::get, which throws for an unknown one, and as
// value names when the style sheet is filled in. Renaming a key means changing both kinds of use.
const ThemePalette LIGHT_THEME = {
    {QStringLiteral("bg_primary"), QStringLiteral("#F5F6FA")},
    {QStringLiteral("bg_secondary"), QStringLiteral("#ECEEF5")},
    {QStringLiteral("bg_card"), QStringLiteral("#FFFFFF")},
    {QStringLiteral("bg_hover"), QStringLiteral("#EEF0F8")},
    {QStringLiteral("bg_selected"), QStringLiteral("#DDE2F5")},
    {QStringLiteral("accent"), QStringLiteral("#4B5EC7")},
    {QStringLiteral("accent_hover"), QStringLiteral("#3B4EB7")},
    {QStringLiteral("accent_subtle"), QStringLiteral("#EEF0FB")},
    {QStringLiteral("success"), QStringLiteral("#2A9060")},
    {QStringLiteral("warning"), QStringLiteral("#C48A20")},
    {QStringLiteral("danger"), QStringLiteral("#C04040")},
    {QStringLiteral("text_primary"), QStringLiteral("#1A1D2E")},
    {QStringLiteral("text_secondary"), QStringLiteral("#6B7090")},
    {QStringLiteral("text_disabled"), QStringLiteral("#A8ABBE")},
    {QStringLiteral("border"), QStringLiteral("#C8CCE0")},
    {QStringLiteral("border_strong"), QStringLiteral("#B0B5D0")},
    {QStringLiteral("scrollbar"), QStringLiteral("#E8EAF0")},
    {QStringLiteral("scrollbar_thumb"), QStringLiteral("#C0C4D8")},
    {QStringLiteral("viewer_backdrop"), QStringLiteral("#ECEEF3")},
};

const QStringList TAG_COLOR_PALETTE = {
    QStringLiteral("#7C6FDB"), QStringLiteral("#4ECDC4"), QStringLiteral("#FF6B6B"), QStringLiteral("#45B7D1"),
    QStringLiteral("#96CEB4"), QStringLiteral("#FFEAA7"), QStringLiteral("#DDA0DD"), QStringLiteral("#98D8C8"),
};

// Builds a style-sheet colour from a six-digit hex value, with or without the leading #. "#4B5EC7"
// at 0.25 gives "rgba(75, 94, 199, 0.250)"; text of any other shape falls back to black at the
// requested opacity.
QString rgba(const QString& value, double alpha)
{
    const QString hex = value.startsWith(QLatin1Char('#')) ? value.mid(1) : value;
    int channels[3] = {0, 0, 0};
    // The digits are checked one by one because toInt would also accept a sign, as in "+F".
    if (hex.size() == 6 && std::all_of(hex.cbegin(), hex.cend(), is_hex_digit)) {
        for (int i = 0; i < 3; ++i)
            channels[i] = hex.mid(i * 2, 2).toInt(nullptr, 16);
    }
    // NaN is handled apart since std::clamp would pass it through, its comparisons all being
    // false.
    const double clamped = std::isnan(alpha) ? 0.0 : std::clamp(alpha, 0.0, 1.0);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(channels[0])
        .arg(channels[1])
        .arg(channels[2])
        .arg(QString::number(clamped, 'f', 3));
}

ThemeState ThemeManager::initialize_from_settings()
{
    // The settings are read for their side effects only (the old `theme` key is dropped on load);
    // there is one theme and nothing in the file chooses it.
    (void)load_settings();
    ThemeClassState& state = theme_state();
    state.theme_name = LIGHT;
    state.theme_preference = LIGHT;
    return ThemeState{LIGHT, LIGHT};
}

void ThemeManager::apply_theme(QApplication& app)
{
    ThemeClassState& state = theme_state();
    state.theme_name = LIGHT;
    state.theme_preference = LIGHT;

    // The guarded pointer is also null once the style has been destroyed with its application, so
    // a new application object gets a new proxy.
    if (!state.proxy_style) {
        QStyle* base = QApplication::style();
        // A style-sheet style is only the toolkit's wrapper; wrap a style of our own instead.
        if (base && base->inherits("QStyleSheetStyle"))
            base = QStyleFactory::create(QStringLiteral("Fusion"));
        // The proxy takes over the base style, which therefore survives being replaced as the
        // application's style in the next line.
        state.proxy_style = new _NoDottedFocusProxyStyle(base);
        QApplication::setStyle(state.proxy_style);
    } else {
        // Once a sheet is set, the toolkit wraps our proxy in its style-sheet style and parents
        // the proxy to it: that still counts as our style being in place.
        QStyle* current = QApplication::style();
        if (current != state.proxy_style && state.proxy_style->parent() != current)
            QApplication::setStyle(state.proxy_style);
    }

    // The pointers keep a repeated call from installing a second filter, which would handle every
    // event twice. The application is the parent of both filters and destroys them.
    if (!state.focus_filter) {
        state.focus_filter = new _KeyboardFocusFilter(&app);
        app.installEventFilter(state.focus_filter);
    }
    if (!state.transition_filter) {
        state.transition_filter = new _InteractiveTransitionFilter(&app);
        app.installEventFilter(state.transition_filter);
    }

    // Starting from the current palette keeps the roles not set here. Setting a role without
    // naming a group covers the active, inactive and disabled groups alike.
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, QColor(get(QStringLiteral("bg_primary"))));
    palette.setColor(QPalette::WindowText, QColor(get(QStringLiteral("text_primary"))));
    palette.setColor(QPalette::Base, QColor(get(QStringLiteral("bg_card"))));
    palette.setColor(QPalette::AlternateBase, QColor(get(QStringLiteral("bg_secondary"))));
    palette.setColor(QPalette::Text, QColor(get(QStringLiteral("text_primary"))));
    palette.setColor(QPalette::Button, QColor(get(QStringLiteral("bg_card"))));
    palette.setColor(QPalette::ButtonText, QColor(get(QStringLiteral("text_primary"))));
    palette.setColor(QPalette::Highlight, QColor(get(QStringLiteral("accent"))));
    palette.setColor(QPalette::HighlightedText, QColor(QStringLiteral("#FFFFFF")));
    palette.setColor(QPalette::PlaceholderText, QColor(get(QStringLiteral("text_secondary"))));
    palette.setColor(QPalette::ToolTipBase, QColor(QString::fromLatin1(TOOLTIP_BG)));
    palette.setColor(QPalette::ToolTipText, QColor(QString::fromLatin1(TOOLTIP_TEXT)));
    QApplication::setPalette(palette);
    // Tooltips have a palette of their own, which the application's palette does not replace.
    QToolTip::setPalette(palette);

    auto cached = state.stylesheet_cache.find(state.theme_name);
    if (cached == state.stylesheet_cache.end())
        cached = state.stylesheet_cache.insert(state.theme_name, _build_stylesheet());
    // Setting a sheet re-polishes every widget: only do it when the text really changes.
    if (app.styleSheet() != cached.value())
        app.setStyleSheet(cached.value());

    // The windows are asked to repaint even when the sheet was already in place and was not set
    // again.
    const QWidgetList top_levels = QApplication::topLevelWidgets();
    for (QWidget* widget : top_levels)
        widget->update();
}

const ThemePalette& ThemeManager::palette()
{
    return LIGHT_THEME;
}

QString ThemeManager::get(const QString& key)
{
    // An unknown key throws instead of giving an empty string, which QColor would silently turn
    // into an invalid colour.
    const auto found = LIGHT_THEME.constFind(key);
    if (found == LIGHT_THEME.constEnd())
        throw std::out_of_range("unknown theme palette key: " + key.toStdString());
    return found.value();
}

QStringList ThemeManager::get_tag_palette()
{
    QStringList copy = TAG_COLOR_PALETTE;
    // Separates the copy from the shared constant at once, where it would otherwise happen at the
    // caller's first write.
    copy.detach();
    return copy;
}

QString ThemeManager::tooltip_qss(const QString& selector)
{
    // Uses the same background and text constants as the tooltip palette in apply_theme, so both
    // ways of colouring a tooltip agree. The result is one complete rule for the selector passed
    // in.
    return selector + QStringLiteral(" {")
        + QStringLiteral("background: %1;").arg(QString::fromLatin1(TOOLTIP_BG))
        + QStringLiteral("background-color: %1;").arg(QString::fromLatin1(TOOLTIP_BG))
        + QStringLiteral("color: %1;").arg(QString::fromLatin1(TOOLTIP_TEXT))
        + QStringLiteral("border: 1px solid %1;").arg(QString::fromLatin1(TOOLTIP_BORDER))
        + QStringLiteral("border-radius: 6px;") + QStringLiteral("padding: 5px 10px;")
        + QStringLiteral("font-size: 12px;") + QStringLiteral("}");
}

QString ThemeManager::_build_stylesheet()
{
    theme_sheet::SheetValues values = theme_sheet::surface_tokens();
    // Inserting replaces an earlier value of the same name, so a theme colour wins over a surface
    // token that shares its key.
    for (auto it = LIGHT_THEME.cbegin(); it != LIGHT_THEME.cend(); ++it)
        values.insert(it.key(), it.value());
    values.insert(QStringLiteral("caret_url"), asset_url(QStringLiteral("caret_dark.svg")));
    values.insert(QStringLiteral("check_url"), asset_url(QStringLiteral("check_white.svg")));
    values.insert(QStringLiteral("rail"), QString::number(PROJECT_SELECTION_RAIL_WIDTH));
    // This value is a whole rule rather than a single colour or size, so its placeholder must
    // stand where a rule may begin.
    values.insert(QStringLiteral("tooltip_rule"), tooltip_qss());
    values.insert(QStringLiteral("font_family"),
                  QStringLiteral("\"Inter\", -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif"));
    values.insert(QStringLiteral("onboarding_font_family"), QStringLiteral("\"Inter\", \"Segoe UI\", sans-serif"));

    // The order matters: between selectors of equal weight the later rule wins, so panel rules can
    // override shell rules, and both can override the shared ones.
    QString sheet;
    sheet += theme_sheet::substitute(theme_sheet::shared_rules(), values);
    sheet += theme_sheet::substitute(theme_sheet::shell_rules(), values);
    sheet += theme_sheet::substitute(theme_sheet::panel_rules(), values);
    return sheet;
}

} // namespace velmoran
