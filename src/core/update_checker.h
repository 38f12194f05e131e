#pragma once

#include "net/https_client.h"

#include <QString>

#include <functional>
#include <optional>

namespace velmoran {

inline constexpr qint64 MAX_MANIFEST_BYTES = 524288;
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr char STATUS_UP_TO_DATE[] = "up_to_date";
inline constexpr char STATUS_UPDATE_AVAILABLE[] = "update_available";
inline constexpr char STATUS_NETWORK_ERROR[] = "network_error";
inline constexpr char STATUS_MANIFEST_ERROR[] = "manifest_error";

struct UpdateCheckResult {
    QString status;
    QString current_version;
    std::optional<QString> latest_version;
    QString distribution_channel;
    std::optional<QString> target_url;
    std::optional<QString> error;
    bool is_skipped = false;
};

struct UpdateCheckerOptions {
    QString app_version;                                  // empty gives "0.0.0"
    QString distribution_channel = QStringLiteral("exe");  // normalised to "exe" or "store"
    QString manifest_url;                                 // trimmed; empty gives the build's address
    double timeout_seconds = 2.0;                         // at least 0.5
    // Asked between transfer steps; true ends the request as a network error (the process is
    // closing and nobody waits for the answer).
    std::function<bool()> cancelled;
};

// Asks the maker's manifest whether a newer release exists. Holds no shared state: build one per
// check, on a background thread. Network and manifest problems come back as results, never as
// exceptions.
class UpdateChecker {
public:
    // `client` carries the trust settings; tests hand in one that trusts their CA.
    explicit UpdateChecker(UpdateCheckerOptions options = {}, net::HttpsClient client = net::HttpsClient());

    UpdateCheckResult check_for_updates(const std::optional<QString>& skip_version = std::nullopt) const;

    // The address when it is a safe HTTPS address, or for the "store" channel also a store link;
    // none otherwise (also for anything carrying a user name or password).
    static std::optional<QString> _extract_optional_url(const std::optional<QString>& value,
                                                        const QString& channel = QStringLiteral("exe"));
    // Whether a skipped version names the same release as `target`.
    static bool _version_matches(const std::optional<QString>& candidate, const std::optional<QString>& target);

    const QString& app_version() const { return _app_version; }
    const QString& distribution_channel() const { return _distribution_channel; }
    const QString& manifest_url() const { return _manifest_url; }
    double timeout_seconds() const { return _timeout_seconds; }

private:
    QString _app_version;
    QString _distribution_channel;
    QString _manifest_url;
    double _timeout_seconds;
    std::function<bool()> _cancelled;
    net::HttpsClient _client;
};

} // namespace velmoran
