#pragma once

#include "util/errors.h"
#include "util/json_text.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace velmoran::formats {

// The engine library could not read one of its data files; no engine is available then.
class EngineLibraryError : public Error {
public:
    using Error::Error;
};

// One language of the citation term table. Keys that hold null are left out, so they fall back.
struct TermLanguage {
    QHash<QString, QString> texts;
    std::optional<QStringList> months;       // twelve names, January first
    std::optional<bool> punctuation_in_quote;
};

// The citation term table by language code ("en" is always present and has months).
struct TermTable {
    QHash<QString, TermLanguage> languages;
};

// Everything the engine library reads from its folder when it loads.
struct EngineData {
    TermTable terms;
    // Rule files of the engines by file name: rule name -> language code -> text.
    std::map<QString, json::Json> rule_files;
};

inline constexpr const char* CITATION_TERMS_FILE = "citation_terms.json";

// Reads and checks every data file in `directory`. A file that is missing, unreadable, not UTF-8
// JSON or not shaped as its readers expect throws EngineLibraryError naming the file.
EngineData load_engine_data(const QString& directory);

// Checks the shape of the term table and converts it; throws EngineLibraryError.
TermTable parse_term_table(const json::Json& document);

// The folder the library reads: the shipped engine data, installed or in the source tree, unless a
// test chose another one before the first use.
QString engine_data_directory();
// For tests: the folder the first load reads. Has no effect once the library has loaded.
void set_engine_data_directory(const QString& directory);

// The data of the loaded library, read once on first use. Throws EngineLibraryError (on every
// call) when that load failed.
const EngineData& engine_data();
bool engine_library_available();
// The reason the load failed; empty when the library is available.
QString engine_library_error();

// The rule file `file_name` of the loaded library; throws EngineLibraryError when the library
// failed to load or reads no such file.
const json::Json& rule_file(const QString& file_name);

} // namespace velmoran::formats
