/*
 * Reduces language codes from settings, the system and metadata to the codes in the fixed lists
 * below. Interface languages are matched by their primary subtag, so a regional code finds its
 * base language; citation languages are matched as whole codes. The start-up choice tries the
 * stored code first and then the system's candidates in order, with the fallback last.
 */
#include "core/language_support.h"

#include "util/text.h"

#include <QLocale>

namespace velmoran {

const QStringList SUPPORTED_UI_LANGUAGES = {
    QStringLiteral("en"), QStringLiteral("tr"), QStringLiteral("es"), QStringLiteral("de"),
    QStringLiteral("fr"), QStringLiteral("zh"), QStringLiteral("ja"), QStringLiteral("ru"),
};

const QStringList SUPPORTED_CITATION_LANGUAGES = {
    QStringLiteral("en"), QStringLiteral("tr"), QStringLiteral("zh"), QStringLiteral("es"), QStringLiteral("de"),
    QStringLiteral("fr"), QStringLiteral("ru"), QStringLiteral("ja"), QStringLiteral("other"),
};

const QList<LanguageOption> PROJECT_LANGUAGE_OPTIONS = {
    {QStringLiteral("English"), QStringLiteral("en")},
    {QStringLiteral("Türkçe"), QStringLiteral("tr")},
    {QStringLiteral("中文"), QStringLiteral("zh")},
    {QStringLiteral("Español"), QStringLiteral("es")},
    {QStringLiteral("Deutsch"), QStringLiteral("de")},
    {QStringLiteral("Français"), QStringLiteral("fr")},
    {QStringLiteral("Русский"), QStringLiteral("ru")},
    {QStringLiteral("日本語"), QStringLiteral("ja")},
};

// Built from PROJECT_LANGUAGE_OPTIONS, so it must stay below it: within one source file such
// objects are initialised in the order of their definitions.
const QList<LanguageOption> SOURCE_LANGUAGE_OPTIONS =
    PROJECT_LANGUAGE_OPTIONS + QList<LanguageOption>{{QStringLiteral("Other"), QStringLiteral("other")}};

namespace {

QString primary_subtag(const QString& value)
{
    // Example: " DE_at " becomes "de_at", then "de-at", and the part before the first hyphen is
    // "de".
    QString code = text::lower(text::strip(value));
    code.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (code.isEmpty())
        return code;
    return code.section(QLatin1Char('-'), 0, 0);
}

QString lowered(const QString& value)
{
    return text::lower(text::strip(value));
}

} // namespace

QString normalize_ui_language_code(const QString& raw, const std::optional<QString>& fallback)
{
    const QString primary = primary_subtag(raw);
    if (SUPPORTED_UI_LANGUAGES.contains(primary))
        return primary;
    if (!fallback)
        return QString();
    const QString fallback_primary = primary_subtag(*fallback);
    if (fallback_primary.isEmpty())
        return QString();
    if (SUPPORTED_UI_LANGUAGES.contains(fallback_primary))
        return fallback_primary;
    return QStringLiteral("en");
}

QString pick_ui_language(const QStringList& candidates, const QString& fallback)
{
    for (const QString& candidate : candidates) {
        // Without a fallback an unsupported candidate gives empty text and the loop goes on; with
        // the default fallback the first candidate would end the search as "en".
        const QString code = normalize_ui_language_code(candidate, std::nullopt);
        if (!code.isEmpty())
            return code;
    }
    return normalize_ui_language_code(fallback, QStringLiteral("en"));
}

QStringList system_ui_language_candidates()
{
    const QLocale system = QLocale::system();
    QStringList candidates = system.uiLanguages();
    // The two names come after the preferred languages, so they count only when none of those is
    // an interface language.
    candidates << system.bcp47Name() << system.name();
    return candidates;
}

QString detect_system_ui_language(const QString& fallback)
{
    return pick_ui_language(system_ui_language_candidates(), fallback);
}

StartupUiLanguage resolve_startup_ui_language(const QString& stored, bool settings_file_exists,
                                              const QString& fallback)
{
    const QString trimmed = text::strip(stored);
    // The empty fallback turns an unsupported stored code into empty text, which sends the choice
    // on to the system's language instead of "en".
    const QString code = normalize_ui_language_code(trimmed, QString());
    // Example: a stored "de_AT" gives "de" and is stored again, since "de_at" differs from "de"; a
    // stored "DE" also gives "de" but is left alone, because case is ignored in that comparison.
    if (settings_file_exists && !code.isEmpty())
        return {code, code != text::lower(trimmed)};
    return {detect_system_ui_language(fallback), true};
}

QString normalize_citation_language(const QString& value, const QString& fallback,
                                    const std::optional<QStringList>& allowed)
{
    QStringList allowed_codes;
    for (const QString& code : allowed ? *allowed : SUPPORTED_CITATION_LANGUAGES)
        allowed_codes << lowered(code);
    // The whole code is compared, without cutting it to the primary subtag: "en-US" is not in the
    // default list and so takes the fallback.
    const QString candidate = lowered(value);
    if (allowed_codes.contains(candidate))
        return candidate;
    QString fallback_code = lowered(fallback);
    if (fallback_code.isEmpty())
        fallback_code = QStringLiteral("en");
    if (allowed_codes.contains(fallback_code))
        return fallback_code;
    return QStringLiteral("en");
}

} // namespace velmoran
