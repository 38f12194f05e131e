#pragma once

#include <QString>

#include <array>
#include <optional>

// The viewer toolbar's layouts and the arithmetic that chooses between them. Nothing here
// touches a widget: the viewer measures two texts and its page counter and hands the numbers in.
namespace velmoran {

// The toolbar's four layouts.
enum class PdfToolbarMode { Wide, Standard, Compact, Narrow };
QString pdf_toolbar_mode_to_string(PdfToolbarMode mode);
std::optional<PdfToolbarMode> pdf_toolbar_mode_from_string(const QString& value);

// The layouts from smallest to largest; the hysteresis compares layouts by this order.
inline constexpr std::array<PdfToolbarMode, 4> _PDF_TOOLBAR_MODES = {PdfToolbarMode::Narrow, PdfToolbarMode::Compact,
                                                                     PdfToolbarMode::Standard, PdfToolbarMode::Wide};
// Pixels a growing width must pass a larger layout's minimum by before that layout is taken.
inline constexpr int _PDF_TOOLBAR_HYSTERESIS = 20;

// For each layout, the smallest viewer width in pixels that holds it, in one measuring context.
struct PdfToolbarMetrics {
    int narrow = 0;
    int compact = 0;
    int standard = 0;
    int wide = 0;

    int minimum_width(PdfToolbarMode mode) const;
    bool operator==(const PdfToolbarMetrics&) const = default;
};

// The minima of the narrowest page counter with short button texts. Only the wide entry is a
// floor: below it the wide layout crowds the find field whatever the measured texts say.
inline constexpr PdfToolbarMetrics _PDF_TOOLBAR_FALLBACK_MIN_WIDTH{320, 452, 724, 1080};

namespace toolbar_layout {

// Position of a layout in _PDF_TOOLBAR_MODES (narrow 0 .. wide 3).
int mode_rank(PdfToolbarMode mode);

// The minima from the page counter's width hint and the advances of the highlight and note
// button texts in the viewer's font. In split document mode only the zoom display, the page
// counter and the close button remain, so standard and wide equal compact.
PdfToolbarMetrics measure(int counter_width, int highlight_text_width, int note_text_width, bool split_document_mode);

// The largest layout whose minimum the width reaches (the narrow minimum is never compared);
// in split document mode only compact or narrow. Negative widths count as 0.
PdfToolbarMode mode_for_width(const PdfToolbarMetrics& metrics, int width, bool split_document_mode);

// The layout for a resize when `applied` is on screen: a larger layout only from its minimum
// plus the hysteresis, a smaller one as soon as the width falls below the applied minimum.
PdfToolbarMode mode_with_hysteresis(const PdfToolbarMetrics& metrics, int width, bool split_document_mode,
                                    std::optional<PdfToolbarMode> applied);

} // namespace toolbar_layout

} // namespace velmoran
