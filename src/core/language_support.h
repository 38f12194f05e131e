#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmoran {

// The interface languages, in the order the settings page offers them.
extern const QStringList SUPPORTED_UI_LANGUAGES;
// Languages of citations and sources; the database's checks and all citation code use this list.
extern const QStringList SUPPORTED_CITATION_LANGUAGES;

struct LanguageOption {
    QString name; // shown as it stands, in its own language
    QString code;
};

// The languages offered in project dialogs.
extern const QList<LanguageOption> PROJECT_LANGUAGE_OPTIONS;
// The same, followed by "Other" ("other"); offered for sources.
extern const QList<LanguageOption> SOURCE_LANGUAGE_OPTIONS;
// (These are dynamically initialised: read them from functions, never from another static
// initialiser.)

// The primary subtag of `raw` when it is an interface language. Otherwise: empty text when
// `fallback` is none, else the primary subtag of `fallback` when it is an interface language,
// empty text for an empty fallback and "en" for anything else.
QString normalize_ui_language_code(const QString& raw,
                                   const std::optional<QString>& fallback = QStringLiteral("en"));

// The first of the candidates that is an interface language; otherwise `fallback`, normalised
// with the fallback "en". Split from detect_system_ui_language so the rule can be tested without
// changing the system's locale.
QString pick_ui_language(const QStringList& candidates, const QString& fallback = QStringLiteral("en"));

// The system's preferred interface languages, its BCP 47 name and its locale name, in that order.
QStringList system_ui_language_candidates();

// The interface language the system prefers (pick_ui_language over the system's candidates).
QString detect_system_ui_language(const QString& fallback = QStringLiteral("en"));

struct StartupUiLanguage {
    QString code;
    bool store = false; // the caller should save `code` as the stored language
};

// The language a start uses: a stored interface language when the settings file exists (to be
// stored again when its spelling differs), else the system's language, to be stored.
StartupUiLanguage resolve_startup_ui_language(const QString& stored, bool settings_file_exists,
                                              const QString& fallback = QStringLiteral("en"));

// `value` trimmed and lower-cased when it is among `allowed` (compared the same way); else
// `fallback` (empty meaning "en") when it is allowed; else "en", even when "en" is not allowed.
QString normalize_citation_language(const QString& value, const QString& fallback = QStringLiteral("en"),
                                    const std::optional<QStringList>& allowed = std::nullopt);

} // namespace velmoran
