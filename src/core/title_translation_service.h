#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace velmoran {

// Where the three public translation services live. The defaults are the build's addresses;
// tests point them at a loopback server and hand the CA its certificate comes from.
struct TitleTranslationEndpoints {
    QString mymemory_api_url;
    QString google_translate_url;
    QString libretranslate_url;
    // PEM file of the certificate authorities to trust; empty means the system's store.
    QString ca_bundle_path;

    static TitleTranslationEndpoints build_defaults();
};

// Proposes a translation of a work's title for the user to confirm. Asks MyMemory, the public
// Google endpoint and a public LibreTranslate instance in that order and returns the first answer
// that passes the checks. No state, no lock: runs on the caller's worker thread.
class TitleTranslationService {
public:
    // The suggestion, or none when the title is empty, no provider gave an acceptable text or
    // `cancelled` (asked before each provider) said stop. Equal languages give the trimmed title
    // without any request. Never throws.
    static std::optional<QString> suggest_title_translation(
        const QString& title, const QString& source_language, const QString& target_language,
        const std::function<bool()>& cancelled = {},
        const TitleTranslationEndpoints& endpoints = TitleTranslationEndpoints::build_defaults());

    // The best of several candidate translations of `title` into `target_language`, or none when
    // there are none.
    static std::optional<QString> _best_candidate(const QString& title, const QStringList& candidates,
                                                  const QString& target_language);
    // The score of `candidate`; `others` are the other distinct candidates.
    static double _candidate_score(const QString& title, const QString& candidate, const QString& target_language,
                                   const QStringList& others = {});
    // Whether `text` has a character of the target language's script.
    static bool _script_matches(const QString& text, const QString& target_language);

    // The text a provider receives: trimmed and cut to whole characters within 500 bytes of UTF-8.
    static QString _bounded_text(const QString& title);
    // The code a provider receives: none for "other", "zh-CN" for Chinese.
    static std::optional<QString> _provider_language_code(const QString& language);
    // The provider's text when acceptable: not blank, not the title again, at least 3 characters.
    static std::optional<QString> _sanitize(const QString& translated, const QString& title);
};

} // namespace velmoran
