/*
 * Converts highlight and note data to text, tells repeated highlights from new ones and builds a
 * menu header entry. The functions keep no state between calls. The duplicate test normalises the
 * text on both sides, so case and spacing cannot make one line look like two.
 */
#include "ui/components/pdf_annotations.h"

#include "core/i18n.h"

#include <QAction>
#include <QMenu>

#include <algorithm>
#include <cmath>

namespace velmoran {

QString highlight_color_text(const QColor& color, double opacity)
{
    const double clamped = std::clamp(opacity, 0.1, 1.0);
    const int alpha = std::clamp(static_cast<int>(std::floor(clamped * 255.0 + 0.5)), 0, 255);
    const auto hex = [](int value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')); };
    // The colour's own alpha is ignored; an opacity of 0.6 gives 153 and so the leading byte 99.
    return QLatin1Char('#') + hex(alpha) + hex(color.red()) + hex(color.green()) + hex(color.blue());
}

QString normalize_highlight_text(const QString& text)
{
    return text.simplified().toLower();
}

bool is_duplicate_highlight(const HighlightRecord& existing, double x0, double y0, double x1, double y1,
                            const QString& text)
{
    if (normalize_highlight_text(existing.highlighted_text) != normalize_highlight_text(text))
        return false;
    // The stored fractions went through a database round trip: allow the last bits to differ.
    const auto close = [](double a, double b) { return std::abs(a - b) <= HIGHLIGHT_DUPLICATE_TOLERANCE + 1e-12; };
    return close(existing.rect_x0, x0) && close(existing.rect_y0, y0) && close(existing.rect_x1, x1)
           && close(existing.rect_y1, y1);
}

QAction* add_menu_header(QMenu* menu, const QString& text)
{
    // The menu owns the returned action and deletes it with itself.
    QAction* header = menu->addAction(text);
    header->setEnabled(false);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    return header;
}

QString page_label_prefix(const I18n& translator)
{
    QString label = translator.t(QStringLiteral("page_number_label"));
    // Strips from the end, so "Page : " becomes "Page"; a label of nothing else ends up empty.
    while (!label.isEmpty()) {
        const QChar last = label.back();
        if (last == QLatin1Char(':') || last == QChar(0xFF1A) || last.isSpace())
            label.chop(1);
        else
            break;
    }
    return label;
}

QString notes_export_text(const QList<NoteRecord>& notes, const QString& page_label, const QString& empty_note)
{
    QStringList lines;
    for (const NoteRecord& note : notes) {
        QString text = note.note_text.trimmed();
        // Pairs go first, or one CR LF would turn into two line feeds.
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        if (text.isEmpty())
            text = empty_note;
        // Stored pages count from 0, exported ones from 1.
        lines << QStringLiteral("%1 %2: %3").arg(page_label).arg(note.page_number + 1).arg(text);
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace velmoran
