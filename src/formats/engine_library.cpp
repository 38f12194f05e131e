/*
 * Reads the citation term table and the engines' rule files from one directory, checks their shape
 * and keeps the outcome for the life of the process. The first call that needs the library goes
 * through load_once(), and later calls see the same data or the same stored error. A directory
 * override therefore has to be set before that first call. parse_term_table() and
 * load_engine_data() bypass the kept outcome and report malformed input by throwing
 * EngineLibraryError.
 */
#include "formats/engine_library.h"

#include "app_info.h"
#include "core/log.h"
#include "util/durable_file.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>


namespace velmoran::formats {

namespace {

const Logger engine_library_log(QStringLiteral("formats.engine_library"));

// The engines' rule files, read with the term table. Each is one object of rules, every rule an
// object that maps a citation language code to a text. An engine that ships a rule file adds its
// name here; from then on the library does not load without it.
const QStringList RULE_FILES{QStringLiteral("apa7_rules.json"), QStringLiteral("mla9_rules.json")};

QMutex& directory_mutex()
{
    static QMutex mutex;
    return mutex;
}

// Hands out a reference to the shared string, so a caller must hold directory_mutex() for as long
// as it uses it. An empty string means that no override is set.
QString& directory_override()
{
    static QString directory;
    return directory;
}

// Read and parse failures are both rethrown as EngineLibraryError with the path, because
// load_once() catches only that type.
json::Json read_json_file(const QString& directory, const QString& file_name)
{
    const QString path = QDir(directory).filePath(file_name);
    QByteArray bytes;
    try {
        bytes = fs::read_file(path);
    } catch (const Error& e) {
        throw EngineLibraryError(QStringLiteral("Cannot read %1: %2").arg(path, e.message()));
    }
    try {
        return json::parse(bytes);
    } catch (const Error& e) {
        throw EngineLibraryError(QStringLiteral("%1 is not valid JSON: %2").arg(path, e.message()));
    }
}

// Stricter than the term table: a null text is refused here, so {"r": {"en": null}} throws, while
// an empty object passes.
void check_rule_table(const json::Json& document, const QString& file_name)
{
    if (!document.is_object())
        throw EngineLibraryError(QStringLiteral("%1 is not a JSON object").arg(file_name));
    for (const auto& [rule, texts] : document.items()) {
        if (!texts.is_object())
            throw EngineLibraryError(QStringLiteral("%1: rule %2 is not an object")
                                         .arg(file_name, json::to_qstring(rule)));
        for (const auto& [language, text] : texts.items()) {
            if (!text.is_string())
                throw EngineLibraryError(QStringLiteral("%1: rule %2 has no text for %3")
                                             .arg(file_name, json::to_qstring(rule), json::to_qstring(language)));
        }
    }
}

std::optional<QStringList> read_months(const json::Json& value, const QString& where)
{
    // Null counts as "no months given"; parse_term_table() refuses that for English only.
    if (value.is_null())
        return std::nullopt;
    if (!value.is_array() || value.size() != 12)
        throw EngineLibraryError(QStringLiteral("%1: months must list twelve names").arg(where));
    QStringList months;
    for (const json::Json& name : value) {
        if (!name.is_string())
            throw EngineLibraryError(QStringLiteral("%1: months must list twelve names").arg(where));
        months.append(json::to_qstring(name.get<std::string>()));
    }
    return months;
}

struct LoadResult {
    std::optional<EngineData> data;
    QString error;
};

const LoadResult& load_once()
{
    // The static's initialiser runs once, and threads that arrive meanwhile wait for it. The catch
    // has to stay inside the lambda: an exception that left it would keep the static
    // uninitialised, and the next call would load again.
    static const LoadResult result = [] {
        LoadResult loaded;
        const QString directory = engine_data_directory();
        try {
            loaded.data = load_engine_data(directory);
        } catch (const EngineLibraryError& e) {
            loaded.error = e.message();
            engine_library_log.critical(QStringLiteral("Citation formatting is unavailable: %1").arg(e.message()));
        }
        return loaded;
    }();
    return result;
}

} // namespace

TermTable parse_term_table(const json::Json& document)
{
    const QString file_name = QString::fromLatin1(CITATION_TERMS_FILE);
    if (!document.is_object())
        throw EngineLibraryError(QStringLiteral("%1 is not a JSON object").arg(file_name));

    TermTable table;
    for (const auto& [raw_code, entries] : document.items()) {
        const QString code = json::to_qstring(raw_code);
        // Entries that are not objects are skipped without an error, so an "en" entry holding a
        // text ends in the missing English table error below.
        if (code == u"source" || !entries.is_object())
            continue;
        const QString where = file_name + QStringLiteral(": ") + code;
        TermLanguage language;
        for (const auto& [raw_key, value] : entries.items()) {
            const QString key = json::to_qstring(raw_key);
            if (key == u"months") {
                language.months = read_months(value, where);
            } else if (key == u"punctuation_in_quote") {
                // Null leaves the field as it was constructed; a number or text such as "true"
                // throws.
                if (value.is_boolean())
                    language.punctuation_in_quote = value.get<bool>();
                else if (!value.is_null())
                    throw EngineLibraryError(QStringLiteral("%1: punctuation_in_quote must be true or false").arg(where));
            } else if (value.is_string()) {
                // An empty text is stored as well, unlike a null, which leaves the key out of the
                // table.
                language.texts.insert(key, json::to_qstring(value.get<std::string>()));
            } else if (!value.is_null()) {
                throw EngineLibraryError(QStringLiteral("%1: term %2 is not a text").arg(where, key));
            }
        }
        table.languages.insert(code, std::move(language));
    }

    // Every lookup ends in the English table, so a file without it is as unusable as a broken one.
    const auto english = table.languages.constFind(QStringLiteral("en"));
    if (english == table.languages.constEnd())
        throw EngineLibraryError(QStringLiteral("%1 has no English table").arg(file_name));
    if (!english->months)
        throw EngineLibraryError(QStringLiteral("%1: the English table has no months").arg(file_name));
    return table;
}

EngineData load_engine_data(const QString& directory)
{
    EngineData data;
    data.terms = parse_term_table(read_json_file(directory, QString::fromLatin1(CITATION_TERMS_FILE)));
    for (const QString& file_name : RULE_FILES) {
        json::Json document = read_json_file(directory, file_name);
        check_rule_table(document, file_name);
        // The document is moved only after its check, and a failure in one file throws before
        // anything is returned, so callers never get a partial set.
        data.rule_files.emplace(file_name, std::move(document));
    }
    return data;
}

// Returns a copy made under the lock, so the result stays valid when the override changes later.
QString engine_data_directory()
{
    QMutexLocker lock(&directory_mutex());
    if (!directory_override().isEmpty())
        return directory_override();
    return app_info::engine_data_dir();
}

// An empty directory removes the override. Data already kept by load_once() is not reloaded.
void set_engine_data_directory(const QString& directory)
{
    QMutexLocker lock(&directory_mutex());
    directory_override() = directory;
}

// After a failed load every call throws the stored message again. The reference points into a
// static and can be held.
const EngineData& engine_data()
{
    const LoadResult& loaded = load_once();
    if (!loaded.data)
        throw EngineLibraryError(loaded.error);
    return *loaded.data;
}

// May trigger the load itself, but reports an EngineLibraryError from it as false instead of
// throwing.
bool engine_library_available()
{
    return load_once().data.has_value();
}

// Empty after a successful load.
QString engine_library_error()
{
    return load_once().error;
}

// Only names listed in RULE_FILES are found, whatever else the directory holds. When the load
// failed, engine_data() throws that error before the name is looked up.
const json::Json& rule_file(const QString& file_name)
{
    const EngineData& data = engine_data();
    const auto found = data.rule_files.find(file_name);
    if (found == data.rule_files.end())
        throw EngineLibraryError(QStringLiteral("The engine library reads no rule file %1").arg(file_name));
    return found->second;
}

} // namespace velmoran::formats
