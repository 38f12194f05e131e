/*
 * Builds a translation table from the English texts with one language's texts laid over them, and
 * answers lookups from the finished table. load() fills a fresh table without the lock and
 * publishes it by swapping a shared pointer under the mutex; readers copy that pointer under the
 * same mutex and then read a table that no longer changes. The free functions at the end go
 * through the process-wide translator, and the count form chooses a key suffix by ICU's plural
 * category.
 */
#include "core/i18n.h"

#include "app_info.h"
#include "core/language_support.h"
#include "util/durable_file.h"
#include "util/json_text.h"

#include <QFileInfo>

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

namespace velmoran {

namespace {

// Adds the texts of one table file. Returns false when the file does not exist; throws when it
// exists but cannot be read or parsed. A document that is not an object adds nothing.
bool merge_table(const QString& path, QHash<QString, QString>& texts)
{
    if (!QFileInfo::exists(path))
        return false;
    const json::Json document = json::parse(fs::read_file(path));
    if (!document.is_object())
        return true;
    for (auto it = document.begin(); it != document.end(); ++it) {
        const QString key = json::to_qstring(it.key());
        // insert replaces the text of an equal key, so the table merged last wins. A value that is
        // not a string is kept as its JSON text.
        texts.insert(key, it.value().is_string() ? json::to_qstring(it.value().get<std::string>())
                                                 : QString::fromStdString(json::dump(it.value())));
    }
    return true;
}

} // namespace

QString I18n::default_locales_dir()
{
    return app_info::locales_dir();
}

I18n& I18n::instance()
{
    static I18n translator(default_locales_dir());
    return translator;
}

// Starts with an empty English table, so _table is never null; until load() runs, t() gives back
// the keys.
I18n::I18n(QString locales_dir, QObject* parent)
    : QObject(parent), _locales_dir(std::move(locales_dir)),
      _table(std::make_shared<const Table>(Table{QStringLiteral("en"), {}}))
{
}

void I18n::load(const QString& code)
{
    QString language = normalize_ui_language_code(code, QStringLiteral("en"));
    auto next = std::make_shared<Table>();
    merge_table(_locales_dir + QStringLiteral("/en.json"), next->texts);
    if (!merge_table(_locales_dir + QLatin1Char('/') + language + QStringLiteral(".json"), next->texts))
        language = QStringLiteral("en");
    next->language = language;
    {
        QMutexLocker lock(&_mutex);
        _table = std::move(next);
    }
    // Emitted after the mutex is released: a directly connected slot that calls t() locks this
    // non-recursive mutex again and would otherwise hang.
    Q_EMIT language_changed();
}

std::shared_ptr<const I18n::Table> I18n::table() const
{
    QMutexLocker lock(&_mutex);
    return _table;
}

QString I18n::t(const QString& key) const
{
    const auto current = table();
    return current->texts.value(key, key);
}

QString I18n::current_language() const
{
    return table()->language;
}

QString tr_key(const char* key)
{
    return I18n::instance().t(QString::fromLatin1(key));
}

QString tr_key(const QString& key)
{
    return I18n::instance().t(key);
}

QString tr_count_words(qint64 count, const char* base)
{
    const I18n& i18n = I18n::instance();
    const QString stem = QString::fromLatin1(base);
    QString category = count == 1 ? QStringLiteral("one") : QStringLiteral("other");
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::PluralRules> rules(
        icu::PluralRules::forLocale(icu::Locale(i18n.current_language().toStdString().c_str()), status));
    if (U_SUCCESS(status) && rules) {
        std::string chosen;
        // ICU takes a 32-bit number here, so the count is held between 0 and 2,000,000,000; a
        // negative count is worded like 0.
        rules->select(static_cast<int32_t>(std::clamp<qint64>(count, 0, 2000000000))).toUTF8String(chosen);
        category = QString::fromStdString(chosen);
    }
    if (category == QLatin1String("one"))
        return i18n.t(stem + QStringLiteral("_singular"));
    if (category == QLatin1String("few"))
        return i18n.t(stem + QStringLiteral("_few"));
    // Categories without a suffix of their own end here too, such as "many" for 5 in Russian.
    return i18n.t(stem + QStringLiteral("_plural"));
}

} // namespace velmoran
