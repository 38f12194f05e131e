/*
 * Turns stored source data into the short texts, colours and style sheets a card or tag button
 * shows. Author data takes the longest path: JSON is read into a list, entries that are not
 * objects are dropped, and the people to be named pass through part clean-up and the citation
 * style before being joined in the project's language. The title and author overloads unwrap their
 * argument and end in one main version, so its rules hold for them too. Lasting state sits in
 * function-local statics, of which the two notice flags are the ones callers can change.
 */
#include "ui/pages/source_card_display.h"

#include "core/i18n.h"
#include "core/library_manager.h"
#include "core/project_manager.h"
#include "core/search_engine.h"
#include "ui/theme.h"
#include "util/errors.h"
#include "util/text.h"

#include <QColor>
#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace velmoran::card_display {

namespace {

// Needed beside the upper-case comparison in _display_title: "1984" equals its own upper case but
// has nothing to re-case.
bool has_letter(const QString& s)
{
    // Walks code points, not QChar units, so a letter stored as a surrogate pair is tested as one
    // character.
    for (const char32_t c : text::to_code_points(s)) {
        if (QChar::isLetter(c))
            return true;
    }
    return false;
}

// Every letter is a capital, with at least one letter; a letter without case (CJK, kana) rules
// the part out, so such names are never re-cased.
bool all_letters_upper(const QString& s)
{
    // Stays false for an empty part or one made of digits and signs, so those are left as they
    // are.
    bool any = false;
    for (const char32_t c : text::to_code_points(s)) {
        if (!QChar::isLetter(c))
            continue;
        // Signs were skipped above, so "O'NEIL" passes, while "McKAY" fails at its small c.
        if (QChar::category(c) != QChar::Letter_Uppercase)
            return false;
        any = true;
    }
    return any;
}

// Reads one name part without failing on an unexpected type. Text is taken as it is and a number
// becomes its JSON text (7 gives "7"); a missing key, null, boolean, list or object gives an empty
// string, which callers treat as a part that is not there.
QString json_part(const json::Json& author, const char* key)
{
    const auto it = author.find(key);
    if (it == author.end() || it->is_null())
        return {};
    if (it->is_string())
        return json::to_qstring(it->get<std::string>());
    if (it->is_number())
        return QString::fromStdString(json::dump(*it));
    return {};
}

// The codes must match the literals compared in _card_person_bibliography and _display_author. A
// code missing here is replaced by APA7 before those comparisons are reached.
const QStringList& supported_styles()
{
    static const QStringList styles{QStringLiteral("APA7"), QStringLiteral("IEEE"), QStringLiteral("MLA9"),
                                    QStringLiteral("CHICAGO18AD"), QStringLiteral("CHICAGO18NB")};
    return styles;
}

} // namespace

const QStringList& TAG_COLOR_PALETTE()
{
    // Filled on the first call and kept, so a later theme change does not alter the list.
    static const QStringList palette = ThemeManager::get_tag_palette();
    return palette;
}

// Returns a reference so that callers read and set the same flag through the call.
bool& _SEMANTIC_BETA_NOTICE_SHOWN()
{
    static bool shown = false;
    return shown;
}

bool& _SEMANTIC_BETA_NOTICE_ACTIVE()
{
    static bool active = false;
    return active;
}

QString pluralize(qint64 count, const QString& singular, const QString& plural)
{
    // Zero and negative counts take the plural word as well.
    return QString::number(count) + QLatin1Char(' ') + (count == 1 ? singular : plural);
}

QString _status_label(const std::optional<QString>& status)
{
    // A source without a status is treated like one marked unread.
    const QString value = status ? text::lower(text::strip(*status)) : QStringLiteral("unread");
    if (value == QLatin1String("reading"))
        return tr_key("reading");
    if (value == QLatin1String("done"))
        return tr_key("done");
    return tr_key("unread");
}

QList<QPair<QString, QString>> _reading_status_options()
{
    // The second text of a pair is the untranslated value that _status_label compares with, so the
    // two functions must change together.
    return {{tr_key("status_mark_unread"), QStringLiteral("unread")},
            {tr_key("status_mark_reading"), QStringLiteral("reading")},
            {tr_key("status_mark_done"), QStringLiteral("done")}};
}

QString _display_title(const std::optional<QString>& title, const QString& file_path)
{
    if (title && !title->isEmpty()) {
        const QString trimmed = text::strip(*title);
        // "DEEP LEARNING" equals its upper case and has letters, so it is re-cased; "Deep
        // Learning" differs from its upper case and keeps the stored capitals.
        if (trimmed == text::upper(trimmed) && has_letter(trimmed))
            return text::title(trimmed);
        return trimmed;
    }
    // The last path component, whichever separator the stored path uses.
    QString path = file_path;
    // "C:\docs\paper.pdf" becomes "C:/docs/paper.pdf", whose last section is "paper.pdf". An empty
    // path or one ending in a separator has an empty last section and falls back to the app title.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString name = path.section(QLatin1Char('/'), -1);
    return name.isEmpty() ? tr_key("app_title") : name;
}

QString _display_title(const SourceRecord& source)
{
    return _display_title(source.title, source.file_path);
}

QString _normalize_card_author_part(const QString& part)
{
    const QString trimmed = text::strip(part);
    // One small letter is enough to keep the spelling, so "van der Berg" is not touched.
    return all_letters_upper(trimmed) ? text::title(trimmed) : trimmed;
}

// Splits at whitespace alone, which is why a hyphenated name yields one initial. An empty name
// yields an empty string, and the APA7 and IEEE branches rely on that to leave out the separator.
QString _card_author_initials(const QString& first_names)
{
    QStringList initials;
    for (const QString& piece : text::split_whitespace(first_names))
        initials << text::upper(text::left(piece, 1)) + QLatin1Char('.');
    return initials.join(QLatin1Char(' '));
}

QString _card_others_label(const QString& language)
{
    // The whole code is compared, so a regional form such as "de-AT" matches nothing here and gets
    // "et al.".
    const QString code = text::lower(language);
    if (code == QLatin1String("tr"))
        return QStringLiteral("vd.");
    if (code == QLatin1String("de"))
        return QStringLiteral("u. a.");
    if (code == QLatin1String("ru"))
        return QStringLiteral("и др.");
    if (code == QLatin1String("ja"))
        return QStringLiteral("ほか");
    if (code == QLatin1String("zh"))
        return QStringLiteral("等");
    return QStringLiteral("et al.");
}

// Covers Spanish and French too, which in _card_others_label fall through to "et al.".
QString _card_and_connector(const QString& language)
{
    const QString code = text::lower(language);
    if (code == QLatin1String("tr"))
        return QStringLiteral("ve");
    if (code == QLatin1String("es"))
        return QStringLiteral("y");
    if (code == QLatin1String("de"))
        return QStringLiteral("und");
    if (code == QLatin1String("fr"))
        return QStringLiteral("et");
    if (code == QLatin1String("ru"))
        return QStringLiteral("и");
    if (code == QLatin1String("ja"))
        return QStringLiteral("と");
    if (code == QLatin1String("zh"))
        return QStringLiteral("和");
    return QStringLiteral("and");
}

// With last "Lovelace" and first "Ada Maria", APA7 gives "Lovelace, A. M." and IEEE gives "A. M.
// Lovelace". The other styles keep full first names, and `invert` matters just for them: true
// gives "Lovelace, Ada Maria", false gives "Ada Maria Lovelace".
QString _card_person_bibliography(const json::Json& author, const QString& style, bool invert)
{
    if (!author.is_object())
        return {};
    const QString last = _normalize_card_author_part(json_part(author, "last"));
    const QString first = _normalize_card_author_part(json_part(author, "first"));
    // An empty result tells the caller that this entry names nobody.
    if (last.isEmpty() && first.isEmpty())
        return {};
    if (style == QLatin1String("APA7")) {
        const QString initials = _card_author_initials(first);
        if (!last.isEmpty() && !initials.isEmpty())
            return last + QStringLiteral(", ") + initials;
        // With one part missing the other stands alone, without a stray comma.
        return last.isEmpty() ? initials : last;
    }
    if (style == QLatin1String("IEEE")) {
        const QString initials = _card_author_initials(first);
        QStringList parts;
        if (!initials.isEmpty())
            parts << initials;
        if (!last.isEmpty())
            parts << last;
        return parts.join(QLatin1Char(' '));
    }
    if (!last.isEmpty() && !first.isEmpty())
        return invert ? last + QStringLiteral(", ") + first : first + QLatin1Char(' ') + last;
    return last.isEmpty() ? first : last;
}

// Brings both accepted forms to one list, keeps the entries that are objects, then builds the line
// by their number: one person, two with a joiner, or the first followed by the "others" label.
QString _display_author(const json::Json& authors, const ProjectRecord* project)
{
    const QString unknown = tr_key("unknown_author");
    json::Json list;
    if (authors.is_array()) {
        list = authors;
    } else if (authors.is_string()) {
        // The text is parsed once. If it holds yet another JSON string, or an object, the array
        // check below turns it into the unknown author.
        const std::string stored = authors.get<std::string>();
        if (stored.empty())
            return unknown;
        try {
            list = json::parse(QByteArray::fromStdString(stored));
        } catch (const Error&) {
            // Unreadable stored text costs this source its author line and does not stop the
            // caller from showing the rest.
            return unknown;
        }
    } else {
        return unknown;
    }
    if (!list.is_array())
        return unknown;

    // Points into `list`, which must therefore stay alive and unchanged until the line is built.
    std::vector<const json::Json*> people;
    for (const json::Json& entry : list) {
        // Filtering comes before counting, so a list of one plain string and one object is shown
        // as a single person.
        if (entry.is_object())
            people.push_back(&entry);
    }
    if (people.empty())
        return unknown;

    // Upper-casing lets a stored "ieee" match. Without a project the style is empty, is not in the
    // list and becomes APA7.
    QString style = project ? text::upper(project->citation_format) : QString();
    if (!supported_styles().contains(style))
        style = QStringLiteral("APA7");
    QString language = project ? text::lower(project->project_language) : QString();
    if (language.isEmpty())
        language = QStringLiteral("en");

    // The first person is asked for with the last name leading; IEEE ignores the flag.
    const QString first_person = _card_person_bibliography(*people[0], style, true);
    if (people.size() == 1)
        return first_person.isEmpty() ? unknown : first_person;
    if (people.size() == 2) {
        // MLA9 turns the second person round: "Lovelace, Ada, and Charles Babbage". APA7 and both
        // Chicago styles pass true, though for APA7 the flag changes nothing.
        const bool invert_second = style == QLatin1String("APA7") || style == QLatin1String("CHICAGO18AD")
            || style == QLatin1String("CHICAGO18NB");
        const QString second_person = _card_person_bibliography(*people[1], style, invert_second);
        QString joiner;
        // The commas belong to English alone: APA7 gives "Lovelace, A., & Babbage, C." in English
        // but "Lovelace, A. und Babbage, C." in German.
        if (style == QLatin1String("APA7") && language == QLatin1String("en"))
            joiner = QStringLiteral(", & ");
        else if (style == QLatin1String("MLA9") && language == QLatin1String("en"))
            joiner = QStringLiteral(", and ");
        else
            joiner = QLatin1Char(' ') + _card_and_connector(language) + QLatin1Char(' ');
        return first_person + joiner + second_person;
    }
    return first_person + QLatin1Char(' ') + _card_others_label(language);
}

QString _display_author(const std::optional<QString>& stored_authors, const ProjectRecord* project)
{
    if (!stored_authors)
        return tr_key("unknown_author");
    // Wraps the text as a JSON string value without parsing it; the main version does the parsing
    // and handles its errors.
    return _display_author(json::Json(json::to_utf8(*stored_authors)), project);
}

QString _display_author(const SourceRecord& source, const ProjectRecord* project)
{
    return _display_author(source.authors, project);
}

QString _display_year(const QVariant& year)
{
    if (!year.isValid() || year.isNull())
        return tr_key("no_date");
    // Numeric types are handled first; a double that is not whole goes on to the text path below.
    switch (year.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return QString::number(year.toLongLong());
    case QMetaType::Double: {
        const double value = year.toDouble();
        // 2019.0 prints as "2019". The finite test keeps infinity, which equals its own
        // truncation, away from the integer cast.
        if (std::isfinite(value) && value == std::trunc(value))
            return QString::number(static_cast<qint64>(value));
        break;
    }
    default:
        break;
    }
    const QString value = year.toString();
    if (value.isEmpty())
        return tr_key("no_date");
    // Text that reads as a whole number is printed from the parsed value, other text such as "in
    // press" just trimmed.
    if (const std::optional<qint64> number = text::parse_int(value))
        return QString::number(*number);
    const QString trimmed = text::strip(value);
    return trimmed.isEmpty() ? tr_key("no_date") : trimmed;
}

QString _display_year(const SourceRecord* source)
{
    if (!source || !source->year)
        return tr_key("no_date");
    return QString::number(*source->year);
}

QStringList _parse_tags(const QVariant& stored)
{
    // Delegates to the library so that cards and library read stored tags by the same rule.
    return LibraryManager::_parse_tags(stored);
}

QString _display_tag_tooltip(const QStringList& tags)
{
    return tags.join(QLatin1Char('\n'));
}

QString _alpha_color(const QString& color, double alpha)
{
    QColor value(color);
    // NaN is replaced before clamping, because std::clamp would hand it back unchanged. Alpha 0
    // turns "#336699" into "#00336699", the alpha-first form Qt style sheets accept.
    value.setAlphaF(static_cast<float>(std::clamp(std::isnan(alpha) ? 0.0 : alpha, 0.0, 1.0)));
    return value.name(QColor::HexArgb);
}

// Fill and border are the text colour at 12 and 28 percent, so one stored colour defines the whole
// pill.
QString _tag_label_stylesheet(const QString& color)
{
    // Qt draws square corners when the radius passes half the height, so the pill has a fixed
    // height (14 + 2 x 4 padding + 2 x 1 border = 24) and half of it as radius.
    return QStringLiteral("QLabel { background-color: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                          " padding: 4px 10px; min-height: 14px; max-height: 14px; font-size: 11px; font-weight: 600; }")
        .arg(_alpha_color(color, 0.12), color, _alpha_color(color, 0.28));
}

QString _tag_filter_stylesheet(const QString& color, bool selected)
{
    // The height is 30 plus 2 x 1 border = 32, and the radius is half of it. Both states share
    // these sizes, so selecting a tag does not change the button's height.
    if (selected) {
        return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %2;"
                              " border-radius: 16px; padding: 0 14px; min-height: 30px; max-height: 30px; font-size: 12px;"
                              " font-weight: 600; }")
            .arg(_alpha_color(color, 0.14), color);
    }
    // At rest the button wears neutral theme colours and takes the tag's colour on hover. The
    // theme is read during this call, so the sheet must be built again after a theme change.
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3;"
                          " border-radius: 16px; padding: 0 14px; min-height: 30px; max-height: 30px; font-size: 12px;"
                          " font-weight: 500; }"
                          " QPushButton:hover { background-color: %4; border-color: %5; color: %5; }")
        .arg(ThemeManager::get(QStringLiteral("bg_card")), ThemeManager::get(QStringLiteral("text_secondary")),
             ThemeManager::get(QStringLiteral("border_strong")), _alpha_color(color, 0.12), color);
}

QString _tag_suggestion_stylesheet(const QString& color)
{
    // Unlike an unselected filter, a suggestion shows the tag's colour at rest; hovering raises
    // the fill from 10 to 16 percent and makes the border solid.
    return QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3;"
                          " border-radius: 16px; padding: 0 14px; min-height: 30px; max-height: 30px; font-size: 12px;"
                          " font-weight: 500; }"
                          " QPushButton:hover { background-color: %4; border-color: %2; }")
        .arg(_alpha_color(color, 0.10), color, _alpha_color(color, 0.24), _alpha_color(color, 0.16));
}

bool _source_requires_ocr_before_auto_index(const SourceRecord* source)
{
    // A null source gives false, and any non-zero value counts as set in both fields.
    return source && source->ocr_required != 0 && source->ocr_processed == 0;
}

QString _indexing_error_code_from_exception(const std::exception& error)
{
    static const QString generic = QStringLiteral("indexing_failed_generic");
    // The cast sees the real type only if the caller caught the exception by reference; a copy
    // made as std::exception would end in the generic key.
    if (const auto* indexing = dynamic_cast<const SearchIndexingError*>(&error))
        return indexing->error_key().isEmpty() ? generic : indexing->error_key();
    return generic;
}

bool _qt_application_is_closing_down()
{
    // The null test covers the time before the application object exists and after it is gone,
    // closingDown() the time while it is being destroyed.
    return QCoreApplication::instance() == nullptr || QCoreApplication::closingDown();
}

} // namespace velmoran::card_display
