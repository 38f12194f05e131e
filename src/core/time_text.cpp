/*
 * Converts between stored UTC time texts and QDateTime. Both writers convert to UTC before
 * formatting, and the reader returns UTC, so what either writer produces for a four-digit year can
 * be read back, to the second or the millisecond.
 */
#include "core/time_text.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace velmoran::time_text {

QString format_utc_seconds(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + u'Z';
}

QString format_utc(const QDateTime& time)
{
    const QDateTime utc = time.toUTC();
    const int ms = utc.time().msec();
    QString out = utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Milliseconds are scaled to six digits and zero-padded: 7 ms becomes 7000 and is written
    // ".007000".
    if (ms != 0)
        out += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    return out + u'Z';
}

std::optional<QDateTime> parse_utc(const QString& text)
{
    // Written out rather than left to the toolkit's ISO reader, which takes a zoneless time as
    // local time and accepts forms the stored texts never have.
    static const QRegularExpression pattern(QStringLiteral(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\\.([0-9]{1,6}))?)?"
        "(Z|[+-][0-9]{2}:[0-9]{2})?)?$"));
    const QRegularExpressionMatch m = pattern.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    // The pattern checks only digit counts, so a date such as 2026-02-30 gets this far and is
    // refused by QDate.
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid())
        return std::nullopt;
    int ms = 0;
    // Padding on the right gives digits their place value: "5" becomes 500000 and then 500 ms,
    // while "123456" is cut to 123 ms.
    if (m.hasCaptured(7))
        ms = m.captured(7).leftJustified(6, QLatin1Char('0')).toInt() / 1000;
    // A date without a time reads as midnight.
    const QTime time(m.hasCaptured(4) ? m.captured(4).toInt() : 0, m.hasCaptured(5) ? m.captured(5).toInt() : 0,
                     m.hasCaptured(6) ? m.captured(6).toInt() : 0, ms);
    if (!time.isValid())
        return std::nullopt;
    int offset_seconds = 0;
    const QString zone = m.captured(8);
    if (!zone.isEmpty() && zone != QLatin1String("Z")) {
        const int hours = zone.mid(1, 2).toInt();
        const int minutes = zone.mid(4, 2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: "-03:30" gives -12600 seconds, so
        // 10:00-03:30 becomes 13:30 UTC.
        offset_seconds = (hours * 3600 + minutes * 60) * (zone.startsWith(u'-') ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone(offset_seconds)).toUTC();
}

} // namespace velmoran::time_text
