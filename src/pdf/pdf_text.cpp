/*
 * Flattens a page's structured text into strings, bounding rectangles and numbered words. Text is
 * built from the inside out: a block joins its lines, a line its spans, and a span appends code
 * points as UTF-16. extract_words does not use those strings but walks the characters themselves,
 * since each word also needs a box. Only a line holding a spacing accent takes the detour through
 * glyph_in_line and text::join_spacing_accents before it is split.
 */
#include "pdf/pdf_text.h"

#include "util/text.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmoran::pdf {

namespace {

// Unlike QRectF::united, this does not skip a null rectangle: a default one would stretch the
// result to the origin. Callers therefore seed their running box with the first real rectangle.
QRectF unite_rects(const QRectF& a, const QRectF& b)
{
    return QRectF(QPointF(std::min(a.left(), b.left()), std::min(a.top(), b.top())),
                  QPointF(std::max(a.right(), b.right()), std::max(a.bottom(), b.bottom())));
}

void append_code_point(QString& text, char32_t c)
{
    // QString holds UTF-16, so a code point above 0xffff takes two units: U+1D11E becomes D834
    // DD1E.
    if (c > 0xffff) {
        text += QChar(QChar::highSurrogate(c));
        text += QChar(QChar::lowSurrogate(c));
    } else {
        text += QChar(static_cast<char16_t>(c));
    }
}

} // namespace

QRectF Quad::bounds() const
{
    const double left = std::min({ul.x(), ur.x(), ll.x(), lr.x()});
    const double right = std::max({ul.x(), ur.x(), ll.x(), lr.x()});
    const double top = std::min({ul.y(), ur.y(), ll.y(), lr.y()});
    const double bottom = std::max({ul.y(), ur.y(), ll.y(), lr.y()});
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

QString TextChar::text() const
{
    QString result;
    append_code_point(result, c);
    return result;
}

QString TextSpan::text() const
{
    QString result;
    result.reserve(static_cast<qsizetype>(chars.size()));
    for (const TextChar& ch : chars)
        append_code_point(result, ch.c);
    return result;
}

QString TextLine::text() const
{
    QString result;
    for (const TextSpan& span : spans)
        result += span.text();
    return result;
}

QString TextBlock::text() const
{
    QStringList texts;
    for (const TextLine& line : lines)
        texts.append(line.text());
    // The newline stands only between lines, so the last one has none and a block without lines
    // gives an empty string.
    return texts.join(QLatin1Char('\n'));
}

QRectF SearchHit::bounds() const
{
    QRectF result;
    for (size_t i = 0; i < quads.size(); ++i)
        result = i == 0 ? quads[i].bounds() : unite_rects(result, quads[i].bounds());
    return result;
}

bool PdfMetadata::is_empty() const
{
    return title.isEmpty() && author.isEmpty() && subject.isEmpty() && keywords.isEmpty() && creator.isEmpty()
        && producer.isEmpty() && creation_date.isEmpty() && modification_date.isEmpty() && trapped.isEmpty();
}

// Measures the quad on the line's own axes, x along the writing direction and y across it, so that
// rotated text compares like horizontal text. With dir (0, -1), the corner (10, 20) becomes x =
// -20, y = 10.
text::DrawnGlyph glyph_in_line(const QString& text, const Quad& quad, QPointF dir)
{
    const double length = std::hypot(dir.x(), dir.y());
    // A zero direction is read as horizontal, which avoids dividing by zero.
    const QPointF along = length > 0.0 ? dir / length : QPointF(1.0, 0.0);
    text::DrawnGlyph glyph{text, std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (const QPointF& corner : {quad.ul, quad.ur, quad.ll, quad.lr}) {
        const double x = corner.x() * along.x() + corner.y() * along.y();
        const double y = corner.y() * along.x() - corner.x() * along.y();
        glyph.left = std::min(glyph.left, x);
        glyph.right = std::max(glyph.right, x);
        glyph.top = std::min(glyph.top, y);
        glyph.bottom = std::max(glyph.bottom, y);
    }
    return glyph;
}

std::vector<Word> extract_words(const TextPage& page)
{
    std::vector<Word> words;
    int block_number = -1;
    for (const TextBlock& block : page.blocks) {
        // Skipped blocks take no number: text, image, text gives blocks 0 and 1.
        if (block.type != BlockType::Text)
            continue;
        ++block_number;
        int line_number = -1;
        for (const TextLine& line : block.lines) {
            ++line_number;
            // Characters of all spans go into one list, so a change of span does not end a word.
            // The pointers refer into `page`.
            std::vector<const TextChar*> chars;
            bool accented = false;
            for (const TextSpan& span : line.spans) {
                for (const TextChar& ch : span.chars) {
                    chars.push_back(&ch);
                    accented = accented || text::is_spacing_accent(ch.c);
                }
            }
            // With an accent drawn on a letter, the line's characters are read with it joined to
            // that letter.
            std::vector<QString> texts;
            if (accented) {
                std::vector<text::DrawnGlyph> glyphs;
                glyphs.reserve(chars.size());
                for (const TextChar* ch : chars) {
                    QString glyph;
                    append_code_point(glyph, ch->c);
                    glyphs.push_back(glyph_in_line(glyph, ch->quad, line.dir));
                }
                // The result is read by the same index as `chars`.
                texts = text::join_spacing_accents(glyphs);
            }
            Word current;
            bool open = false;
            int word_number = 0;
            // Does nothing without an open word, so repeated spaces yield no empty words and leave
            // no gaps in the numbering.
            auto close_word = [&]() {
                if (!open)
                    return;
                current.block = block_number;
                current.line = line_number;
                current.word = word_number++;
                words.push_back(std::move(current));
                current = Word();
                open = false;
            };
            for (std::size_t i = 0; i < chars.size(); ++i) {
                const TextChar& ch = *chars[i];
                // Tested before the space check, so a character with no text left after joining
                // neither splits the word nor widens its box.
                if (accented && texts[i].isEmpty())
                    continue;
                if (text::is_space(ch.c)) {
                    close_word();
                    continue;
                }
                if (accented)
                    current.text += texts[i];
                else
                    append_code_point(current.text, ch.c);
                current.bbox = open ? unite_rects(current.bbox, ch.bbox) : ch.bbox;
                open = true;
            }
            // The end of a line ends the word, even without a space.
            close_word();
        }
    }
    return words;
}

} // namespace velmoran::pdf
