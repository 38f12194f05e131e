/*
 * Substitutes characters in text bound for Qt widgets; each function returns a new string and
 * leaves its argument alone.
 */
#include "ui/components/panel_text.h"

#include "util/text.h"

namespace velmoran {

QString plain_tooltip(const QString& text)
{
    if (text.isEmpty())
        return {};
    // Escape first: tags put in earlier would be escaped too.
    return QStringLiteral("<qt>") + text::html_escape(text).replace(QLatin1Char('\n'), QStringLiteral("<br>"))
           + QStringLiteral("</qt>");
}

QString mnemonic_safe(const QString& text)
{
    QString out = text;
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString normalize_elide_output(const QString& text)
{
    QString out = text;
    return out.replace(QChar(0x2026), QStringLiteral("..."));
}

} // namespace velmoran
