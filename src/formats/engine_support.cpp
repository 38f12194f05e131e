/*
 * Reads loosely typed record values as checked text or integers and assembles them into fragments
 * for plain or HTML entries. The field readers pass through common::clean, and suffixed and
 * join_present treat an empty string as an absent element, so its punctuation disappears with it.
 * The Markup methods expect unescaped text and settle wording and casing before they escape, so
 * their results must not be passed through them a second time.
 */
#include "formats/engine_support.h"

#include "util/text.h"

#include <cmath>
#include <limits>

namespace velmoran::formats::support {

namespace {

// Stands for the event while the presentation clause is built, so that the clause's own words
// can be escaped before the italic event goes in. A private-use character never occurs in a term.
const QString EVENT_SLOT = QStringLiteral("\uE000");

} // namespace

const common::SourceRecord& require_record(const common::SourceRecord& source)
{
    if (!source.is_object())
        throw CitationFormatError(QStringLiteral("A source record must be a mapping of fields, not %1")
                                      .arg(QString::fromUtf8(source.type_name())));
    return source;
}

QString source_type(const common::SourceRecord& source)
{
    return text::lower(common::clean(common::field(source, "source_type")));
}

QString text_field(const common::SourceRecord& source, std::string_view key)
{
    return common::clean(common::field(source, key));
}

QString detail_field(const json::Json& details, std::string_view key)
{
    return common::clean(common::field(details, key));
}

qint64 read_integer(const json::Json& value, const QString& what)
{
    switch (value.type()) {
    case json::Json::value_t::number_integer:
        return value.get<qint64>();
    case json::Json::value_t::number_unsigned:
        // A value above 9223372036854775807 would come out negative after the cast, so it leaves
        // the switch and throws.
        if (value.get<quint64>() <= quint64(std::numeric_limits<qint64>::max()))
            return qint64(value.get<quint64>());
        break;
    case json::Json::value_t::number_float: {
        // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3. The bound stays just below
        // 2^63, because converting a double outside the range of qint64 is undefined behaviour.
        const double number = std::trunc(value.get<double>());
        if (std::isfinite(number) && std::fabs(number) < 9.2e18)
            return qint64(number);
        break;
    }
    case json::Json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case json::Json::value_t::string:
        if (const auto parsed = text::parse_int(json::to_qstring(value.get<std::string>())))
            return *parsed;
        break;
    default:
        break;
    }
    throw CitationFormatError(
        QStringLiteral("The %1 %2 is not an integer").arg(what, json::to_qstring(json::dump(value))));
}

QString suffixed(const QString& part, const QString& suffix)
{
    return part.isEmpty() ? QString() : part + suffix;
}

QString join_present(const QStringList& parts, const QString& separator)
{
    QStringList present;
    for (const QString& part : parts) {
        // Cleaning only decides whether a part counts as present; the part is appended as it was
        // given.
        if (!common::clean(part).isEmpty())
            present.append(part);
    }
    return present.join(separator);
}

QString capitalize_first(const QString& value)
{
    if (value.isEmpty())
        return value;
    return text::upper(text::left(value, 1)) + text::mid(value, 1);
}

QString Markup::text(const QString& plain) const
{
    return rich ? velmoran::text::html_escape(plain) : plain;
}

QString Markup::italic(const QString& plain) const
{
    return common::emph(plain, rich);
}

QString Markup::quoted(const QString& plain, const QString& locale, const QString& punctuation) const
{
    return text(common::quote(plain, locale, punctuation));
}

QString Markup::presentation_clause(const common::SourceRecord& source, const QString& event_plain,
                                    const QString& locale, bool italic_event, bool capitalize) const
{
    const QString event = common::clean(event_plain);
    // An empty event takes this path too, so no empty pair of italic marks is produced.
    if (!italic_event || event.isEmpty()) {
        const QString clause = common::conference_presentation_clause(source, event, locale);
        return text(capitalize ? capitalize_first(clause) : clause);
    }
    QString clause = common::conference_presentation_clause(source, EVENT_SLOT, locale);
    // When the clause starts with the event, the slot is its first character and has no upper
    // case, so the event's own casing stays.
    if (capitalize)
        clause = capitalize_first(clause);
    // Escaping has to precede the replacement, otherwise the italic tags themselves would be
    // escaped.
    return text(clause).replace(EVENT_SLOT, italic(event));
}

} // namespace velmoran::formats::support
