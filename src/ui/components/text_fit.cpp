/*
 * Makes a label's text fit the height it has, picks an application font by interface language, and
 * keeps count labels wide enough for their digits. The fitting function first saves the label's
 * unfitted style sheet, font and minimum height as dynamic properties on the label. It then tries
 * text, size and family combinations through a helper that applies each one to the real label and
 * measures it, so the accepted candidate is the one applied last. Count labels keep their slot
 * width in a property in the same way.
 */
#include "ui/components/text_fit.h"

#include "core/i18n.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>

#include <algorithm>
#include <cmath>

namespace velmoran {

namespace {

const QStringList COMMON_FAMILIES = {QStringLiteral("Segoe UI"), QStringLiteral("Tahoma"), QStringLiteral("Arial")};

// Names of the dynamic properties that hold a label's unfitted state. They go away with the label,
// so no separate table needs clearing.
const char* const BASE_SHEET = "_velmoranFitBaseStyleSheet";
const char* const BASE_FONT = "_velmoranFitBaseFont";
const char* const BASE_MIN_HEIGHT = "_velmoranFitBaseMinHeight";
const char* const BASE_FONT_PX = "_velmoranFitBaseFontPx";

// QFont reports -1 for the unit its size was not set in, so pixels are asked first. Points convert
// at 96 dpi: 10.5 pt gives 14 px.
double font_px_of(const QFont& font)
{
    if (font.pixelSize() > 0)
        return font.pixelSize();
    if (font.pointSizeF() > 0)
        return font.pointSizeF() * 4.0 / 3.0;
    return FIT_FALLBACK_BASE_FONT_PX;
}

// The height the label asks for at its current width. A wrapped label's size hint is computed
// for a width of its own choosing, so its height for the actual width is what decides the fit.
int preferred_height(QLabel* label)
{
    label->updateGeometry();
    if (label->wordWrap() && label->width() > 0) {
        const int for_width = label->heightForWidth(label->width());
        if (for_width >= 0)
            return for_width;
    }
    return label->sizeHint().height();
}

// Tries sizes and families on one label. The base sheet and font are read from the label's
// properties here, so they must be stored before construction; each trial then starts from them
// and not from the trial before.
class LabelFitter {
public:
    LabelFitter(QLabel* label, double base_px, double smallest_px, int available, int safe_limit)
        : _label(label), _base_px(base_px), _smallest_px(smallest_px), _available(available), _safe_limit(safe_limit)
    {
        _base_sheet = label->property(BASE_SHEET).toString();
        _base_font = label->property(BASE_FONT).value<QFont>();
    }

    void apply(double size, const QString& family = {})
    {
        QString sheet = _base_sheet;
        // Trailing semicolons go first, so "color: red;" joins as "color: red; font-size: 14px;"
        // without an empty declaration in between.
        while (sheet.endsWith(QLatin1Char(';')))
            sheet.chop(1);
        // Style sheets read a pixel size only as a whole number and drop "12.50px" silently, which
        // would leave the application sheet's size in force over every fitted size.
        const int pixels = std::max(1, int(text::round_half_even(size)));
        // The size is appended last because the later declaration wins over a font-size already in
        // the base sheet.
        const QString declaration = QStringLiteral("font-size: %1px;").arg(pixels);
        _label->setStyleSheet(sheet.isEmpty() ? declaration : sheet + QStringLiteral("; ") + declaration);
        // An unpolished label would keep the font of its first sheet over every later one.
        _label->ensurePolished();
        QFont font = _base_font;
        if (!family.isEmpty())
            font.setFamily(family);
        font.setPixelSize(pixels);
        _label->setFont(font);
    }

    // (fits, fits safely) for the text at the size.
    std::pair<bool, bool> measure(const QString& text, double size, const QString& family = {})
    {
        apply(size, family);
        _label->setText(text);
        const int height = preferred_height(_label);
        return {height <= _available, height <= _safe_limit};
    }

    // Returns the largest size below the base that fits with the margin, or none. The base itself
    // is not tried; the caller measures it first. From 14 down to 10.5 the steps are 13.5, 13 and
    // so on. The value returned is the step, while apply draws whole pixels: 12.5, 12 and 11.5 are
    // all drawn at 12.
    std::optional<double> shrink(const QString& text, const QString& family = {})
    {
        for (int step = 1;; ++step) {
            const double raw = _base_px - FIT_FONT_STEP_PX * step;
            // A base converted from points, such as 13.333, is not exact in binary; the tolerance
            // keeps a step that equals the limit from being lost to rounding.
            if (raw < _smallest_px - 1e-6)
                return std::nullopt;
            const double size = text::round_half_even(raw, 2);
            if (measure(text, size, family).second)
                return size;
        }
    }

private:
    QLabel* _label;
    double _base_px;
    double _smallest_px;
    int _available;
    int _safe_limit;
    QString _base_sheet;
    QFont _base_font;
};

} // namespace

QStringList resolve_locale_font_fallbacks(const QString& locale)
{
    // Only the part before the first separator counts: "zh_CN" becomes "zh-cn" and then "zh".
    const QString code = text::lower(text::strip(locale)).replace(QLatin1Char('_'), QLatin1Char('-'));
    const QString language = code.section(QLatin1Char('-'), 0, 0);
    QStringList own;
    if (language == QLatin1String("ja"))
        own = {QStringLiteral("Yu Gothic UI"), QStringLiteral("Meiryo UI"), QStringLiteral("MS UI Gothic")};
    else if (language == QLatin1String("zh"))
        own = {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"), QStringLiteral("SimSun")};
    else if (language == QLatin1String("ru"))
        own = {QStringLiteral("Segoe UI"), QStringLiteral("Arial"), QStringLiteral("Tahoma")};
    QStringList families;
    // The Russian list holds the common families in another order, so the check keeps them from
    // appearing twice.
    for (const QString& family : own + COMMON_FAMILIES) {
        if (!families.contains(family))
            families << family;
    }
    return families;
}

std::optional<QString> apply_locale_application_font(QApplication* app, const QString& locale)
{
    if (!app)
        return std::nullopt;
    const QStringList installed = QFontDatabase::families();
    // The wanted families form the outer loop, so the language's preference decides and not the
    // order in which the system lists its fonts.
    for (const QString& wanted : resolve_locale_font_fallbacks(locale)) {
        const QString folded = text::casefold(wanted);
        for (const QString& family : installed) {
            if (text::casefold(family) != folded)
                continue;
            QFont font = QApplication::font();
            font.setFamily(family);
            // A font sized in pixels reports no point size, so it is given one here.
            if (font.pointSizeF() <= 0)
                font.setPointSize(10);
            QApplication::setFont(font);
            return family;
        }
    }
    return std::nullopt;
}

std::pair<QString, std::optional<QString>> resolve_i18n_text_variants(const I18n& i18n, const QString& key,
                                                                      const std::optional<text::Placeholders>& values)
{
    QString primary = i18n.t(key);
    const QString compact_key = key + QStringLiteral("_compact");
    std::optional<QString> compact = i18n.t(compact_key);
    // An answer equal to the key itself is taken to mean that there is no compact text.
    if (*compact == compact_key)
        compact.reset();
    if (values) {
        primary = text::format_named(primary, *values).value_or(primary);
        if (compact)
            compact = text::format_named(*compact, *values).value_or(*compact);
    }
    return {primary, compact};
}

// Walks from the least to the most visible change and stops at the first candidate that fits with
// the safety margin. The size returned is the one tried, before rounding to whole pixels.
FittedText fit_wrapped_label_text(QLabel* label, const QString& primary_text, const std::optional<QString>& compact_text,
                                  double min_font_px, bool preserve_min_height, double fit_safety_margin_px,
                                  bool prefer_compact_when_risky, const QStringList& font_fallback_families,
                                  std::optional<double> base_font_px_override, std::optional<int> available_height)
{
    if (!label)
        return {primary_text, 0.0};
    // The base values are taken once, so repeated fitting (every resize) never drifts.
    if (!label->property(BASE_FONT).isValid()) {
        label->setProperty(BASE_SHEET, text::strip(label->styleSheet()));
        label->setProperty(BASE_FONT, label->font());
        label->setProperty(BASE_MIN_HEIGHT, label->minimumHeight());
    }
    // The base size is stored by the first fit without a positive override; an override is used
    // for its own call and never stored.
    if (!(base_font_px_override && *base_font_px_override > 0) && !label->property(BASE_FONT_PX).isValid())
        label->setProperty(BASE_FONT_PX, font_px_of(label->property(BASE_FONT).value<QFont>()));
    const double base_px = base_font_px_override && *base_font_px_override > 0
        ? *base_font_px_override
        : label->property(BASE_FONT_PX).toDouble();
    const int base_min_height = label->property(BASE_MIN_HEIGHT).toInt();
    // The smallest size cannot exceed the base. A 9 px label with a minimum of 10.5 gets 9, which
    // leaves shrink no step to try.
    const double smallest = std::min(base_px, std::max(FIT_ABSOLUTE_MIN_FONT_PX, min_font_px));
    const int available = available_height ? *available_height : label->height();
    // With 40 px available and a margin of 2, a text 39 px high fits but not safely; 38 px or less
    // is accepted.
    const int safe_limit = std::max(0, available - int(text::round_half_even(fit_safety_margin_px)));

    LabelFitter fitter(label, base_px, smallest, available, safe_limit);
    // The accepted text and size must already be on the label, since its height is measured as it
    // stands. The minimum starts from the stored base, so a height raised by an earlier fit is
    // replaced and does not add up.
    auto finish = [&](const QString& text, double size) {
        if (preserve_min_height)
            label->setMinimumHeight(std::max(base_min_height, preferred_height(label)));
        else
            label->setMinimumHeight(base_min_height);
        return FittedText{text, size};
    };

    // Without any height there is nothing to measure against, so the label gets its base look and
    // keeps its current minimum height.
    if (available <= 0) {
        fitter.apply(base_px);
        label->setText(primary_text);
        return {primary_text, base_px};
    }
    if (fitter.measure(primary_text, base_px).second)
        return finish(primary_text, base_px);

    const bool has_compact = compact_text && !text::strip(*compact_text).isEmpty();
    // Here the compact text at normal size goes before a smaller primary text. It is shrunk at
    // this point only when it misses just the margin; if it is too high outright, the primary text
    // is shrunk first.
    if (prefer_compact_when_risky && has_compact) {
        const auto [fits, safe] = fitter.measure(*compact_text, base_px);
        if (safe)
            return finish(*compact_text, base_px);
        if (fits) {
            if (const std::optional<double> size = fitter.shrink(*compact_text))
                return finish(*compact_text, *size);
        }
    }
    if (const std::optional<double> size = fitter.shrink(primary_text))
        return finish(primary_text, *size);

    // From here on the primary text is given up if there is a compact one, for the fall-back
    // families and the last resort too.
    const QString chosen = has_compact ? *compact_text : primary_text;
    if (chosen != primary_text) {
        if (fitter.measure(chosen, base_px).second)
            return finish(chosen, base_px);
        if (const std::optional<double> size = fitter.shrink(chosen))
            return finish(chosen, *size);
    }

    QStringList families;
    for (const QString& family : font_fallback_families) {
        const QString name = text::strip(family);
        if (!name.isEmpty() && !families.contains(name))
            families << name;
    }
    // Each family runs through all its sizes before the next one, so an earlier family at a small
    // size beats a later one at normal size.
    for (const QString& family : families) {
        if (fitter.measure(chosen, base_px, family).second)
            return finish(chosen, base_px);
        if (const std::optional<double> size = fitter.shrink(chosen, family))
            return finish(chosen, *size);
    }

    // Nothing fitted. Applying without a family returns to the base font, and the text may still
    // be higher than the space.
    fitter.apply(smallest);
    label->setText(chosen);
    return finish(chosen, smallest);
}

namespace {

const char* const COUNT_SLOT_PROPERTY = "countSlotWidth";

// The slot is a lower bound: with a slot of 60, a count needing 72 widens the label to 72, and a
// shorter one brings it back to 60. An unset property reads as 0, so the text alone then decides.
void fit_count_label(QLabel* label)
{
    // Polishing first makes the metrics below use the font the style sheet sets.
    label->ensurePolished();
    const QMargins margins = label->contentsMargins();
    const int needed = label->fontMetrics().horizontalAdvance(label->text()) + margins.left() + margins.right()
                       + 2 * label->margin() + 2;
    label->setFixedWidth(std::max(label->property(COUNT_SLOT_PROPERTY).toInt(), needed));
}

} // namespace

void set_count_label_slot(QLabel* label, int slot_width)
{
    label->setProperty(COUNT_SLOT_PROPERTY, slot_width);
    fit_count_label(label);
}

void set_count_label_text(QLabel* label, const QString& text)
{
    label->setText(text);
    fit_count_label(label);
}

} // namespace velmoran
