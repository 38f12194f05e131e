#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Older TeX fonts (OT1) have no accented letters: "ó" is an "o" with a spacing acute drawn over it,
// and a text layer gives the two as separate characters ("o" and "´", in either order). Read
// apart they make "informaci´on"; this joins each such accent to the letter it is drawn on.
namespace velmoran::text {

// A character of one printed line as the page draws it: its text and its box (y grows downwards).
struct DrawnGlyph {
    QString text;
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
};

// Whether `text` is one of the spacing accents that a letter may carry: acute, grave, diaeresis,
// circumflex (also ^), tilde (also ~), cedilla, breve, caron, dot above, ring, macron, double acute.
bool is_spacing_accent(const QString& text);
bool is_spacing_accent(char32_t c);

// The glyphs' texts with every spacing accent drawn over or under a letter of the line joined to
// that letter as its combining mark and composed (NFC): the letter's entry holds the composed
// letter and the accent's entry is empty. A dotless ı or ȷ under an accent above is the plain i or
// j. A blank that starts where an accented letter starts and ends within it is the accent's
// offset from the letter's edge, which a text layer may take for a space: its entry is empty too,
// and so is one that starts inside the letter before (after an accent under that letter) or, in
// letter-spaced type, where the letter before ends, when the accented letter stands from that
// one as far as it stands from the glyph before it.
// An accent drawn on no letter keeps its text, and so does every other glyph.
// Its cost grows with the glyphs, also where thousands of them are drawn at one point.
std::vector<QString> join_spacing_accents(const std::vector<DrawnGlyph>& glyphs);
// The same, asking `stopped` every thousand or so steps: no value once it answered true.
std::optional<std::vector<QString>> join_spacing_accents(const std::vector<DrawnGlyph>& glyphs,
                                                         const std::function<bool()>& stopped);

// A text read with its accents apart and nothing more of the page kept ("accentu´e", "fran¸cais"):
// each spacing accent joined to the letter the older fonts draw it on, the one after it (they
// draw an accent before its letter), or for a cedilla the one before when the one after takes
// none. An accent is joined only where the two make one precomposed letter; a dotless ı or ȷ under
// an accent above is the plain i or j. Every other character stays as it is.
QString join_loose_accents(const QString& text);

} // namespace velmoran::text
