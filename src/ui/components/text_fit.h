#pragma once

#include "util/text.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QApplication;
class QLabel;

namespace velmoran {

class I18n;

inline constexpr double FIT_FONT_STEP_PX = 0.5;
inline constexpr double FIT_DEFAULT_MIN_FONT_PX = 10.5;
inline constexpr double FIT_ABSOLUTE_MIN_FONT_PX = 8.0;
inline constexpr double FIT_DEFAULT_SAFETY_MARGIN_PX = 2.0;
inline constexpr double FIT_FALLBACK_BASE_FONT_PX = 14.0;

// The font families to try for an interface language (ja, zh-CN, ru_RU, ...): the language's own
// list, then the common one, each family once.
QStringList resolve_locale_font_fallbacks(const QString& locale);

// Sets the first installed fall-back family of the language as the application font; returns it,
// or none when none is installed (or there is no application).
std::optional<QString> apply_locale_application_font(QApplication* app, const QString& locale);

// (text of `key`, text of `key`_compact or none), each filled with `values` when given; a text
// that cannot be filled stays as its template.
std::pair<QString, std::optional<QString>>
resolve_i18n_text_variants(const I18n& i18n, const QString& key,
                           const std::optional<text::Placeholders>& values = std::nullopt);

struct FittedText {
    QString text;
    double font_px = 0.0;
};

// Fits a word-wrapped label's text into its current height, or into `available_height` for a label
// whose layout sizes it to its own text: the text at its normal size, then smaller sizes in
// half-pixel steps, then the compact text, then the fall-back families, then the smallest size.
// Only the label's text, font and style sheet (and minimum height) change.
FittedText fit_wrapped_label_text(QLabel* label, const QString& primary_text,
                                  const std::optional<QString>& compact_text = std::nullopt,
                                  double min_font_px = FIT_DEFAULT_MIN_FONT_PX, bool preserve_min_height = true,
                                  double fit_safety_margin_px = FIT_DEFAULT_SAFETY_MARGIN_PX,
                                  bool prefer_compact_when_risky = false,
                                  const QStringList& font_fallback_families = {},
                                  std::optional<double> base_font_px_override = std::nullopt,
                                  std::optional<int> available_height = std::nullopt);

// A count label ("12/345") keeps the width its layout gives it, `slot_width`, and widens to show a
// longer count whole: a count with digits cut off reads as another number.
void set_count_label_slot(QLabel* label, int slot_width);
void set_count_label_text(QLabel* label, const QString& text);

} // namespace velmoran
