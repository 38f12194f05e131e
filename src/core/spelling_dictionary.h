#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

// A reader of the system's Hunspell word lists, enough to tell whether a text is a word of a
// language: a stem of the list, or a stem with the affixes its flags allow (one suffix, one prefix,
// both where the rules combine, or two suffixes where the first rule allows the second).
// Compounding and suggestions are out of its scope: a word it does not know is left to the caller's
// cautious default.
namespace velmoran::spelling {

class SpellingDictionary {
public:
    // Reads a dictionary from its rule file (.aff) and word list (.dic), both UTF-8. Throws Error
    // when either cannot be read.
    static std::unique_ptr<SpellingDictionary> read(const QString& aff_path, const QString& dic_path);

    // Whether the word, as written, in lower case or capitalised, is a word of the list.
    bool knows(const QString& word) const;

private:
    using Flags = std::u16string;
    struct Condition {
        // One entry per character of the condition: the characters it allows (or refuses).
        struct Element {
            QString chars;
            bool any = false;
            bool negated = false;
        };
        std::vector<Element> elements;
        bool matches_start(const QString& word) const;
        bool matches_end(const QString& word) const;
    };
    struct Affix {
        char16_t flag = 0;
        bool cross = false;
        QString strip;
        QString add;
        Flags continuation;
        Condition condition;
    };

    SpellingDictionary() = default;
    Flags parse_flags(const QString& text) const;
    bool knows_exactly(const QString& word) const;
    bool stem_allows(const QString& stem, char16_t flag, char16_t second_flag = 0) const;
    bool known_by_suffix(const QString& word) const;
    bool known_by_prefix(const QString& word) const;

    enum class FlagKind { Char, Utf8, Long, Number };
    FlagKind _flag_kind = FlagKind::Char;
    char16_t _forbidden = 0;
    char16_t _need_affix = 0;
    char16_t _only_in_compound = 0;
    QHash<QString, Flags> _stems;
    std::vector<Affix> _suffixes;
    std::vector<Affix> _prefixes;
    QHash<QString, std::vector<int>> _suffixes_by_add;
    QHash<QString, std::vector<int>> _prefixes_by_add;
    int _longest_suffix = 0;
    int _longest_prefix = 0;
};

// The folder of the system's Hunspell dictionaries.
QString dictionary_folder();

// The dictionary of one of the program's languages ("en", "de", "es", "fr", "ru", "tr"), read from
// the system's folder once per process; null for a language without one or when it is not
// installed. With `wait` false a dictionary that is not read yet gives null at once and is read on
// the global thread pool, so that a caller on the GUI thread never waits on the disk.
std::shared_ptr<const SpellingDictionary> dictionary_for(const QString& language, bool wait = true);

// Whether asking for the dictionary of `language` answers at once: it has been read (or failed to
// be), or the language has none.
bool is_read(const QString& language);

// While one lives on a thread, dictionary_for on that thread never waits, whatever its caller
// asked: a dictionary still being read gives null and its language is noted, so that the work
// can be done again, with the same result as waiting, once is_read holds for each. Nests.
class NoWaitScope {
public:
    NoWaitScope();
    ~NoWaitScope();
    NoWaitScope(const NoWaitScope&) = delete;
    NoWaitScope& operator=(const NoWaitScope&) = delete;
    // The languages whose dictionary was asked for while it was still being read.
    const QStringList& unread() const { return _unread; }

private:
    friend std::shared_ptr<const SpellingDictionary> dictionary_for(const QString& language, bool wait);
    NoWaitScope* _outer = nullptr;
    QStringList _unread;
};

} // namespace velmoran::spelling
