#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A reader of the system's Hunspell word lists, enough to tell whether a text is a word of a
// language: a stem of the list, or a stem with the affixes its flags allow (one suffix, one prefix,
// both where the rules combine, or two suffixes where the first rule allows the second), or, in a
// language whose rules declare compounding by flags (German, Dutch, Swedish), a compound of such
// words in the places their flags allow. Compound rules written as patterns (COMPOUNDRULE, which
// English uses for ordinal numbers only) and suggestions are out of its scope: a word it does not
// know is left to the caller's cautious default.
namespace velmoran::spelling {

class SpellingDictionary {
public:
    // Reads a dictionary from its rule file (.aff) and word list (.dic), both UTF-8. Throws Error
    // when either cannot be read.
    static std::unique_ptr<SpellingDictionary> read(const QString& aff_path, const QString& dic_path);

    // Whether the word, as written, in lower case or capitalised, is a word of the list.
    bool knows(const QString& word) const;

    // Whether the word is a word of the list in lower case: a common word, not only a name
    // ("effects" is; "Kaplan", "Meier" are not).
    bool knows_in_lower_case(const QString& word) const;

    // Whether the word, exactly as written, is a word of the list (a stem or a stem with affixes),
    // not a compound and not another case of it: "McDonald", never "MailAdresse".
    bool knows_as_listed(const QString& word) const;

    // Whether the rules declare compounding by flags.
    bool compounds() const { return _compound_flag || _compound_begin || _compound_end; }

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

    // Where a word stands in a compound: its place decides which flag it needs and which affixes
    // it may carry (prefixes at the start, suffixes at the end, others only where permitted).
    enum class Place { Begin, Middle, End };

    SpellingDictionary() = default;
    Flags parse_flags(const QString& text) const;
    // Decides one way a word is formed: the stem's flags, the prefix and the suffix applied (either
    // may be null) and, where two suffixes stack, the one applied first.
    using AffixedForm =
        std::function<bool(const Flags& stem, const Affix* prefix, const Affix* suffix, const Affix* inner)>;

    bool stands_alone(const Flags& flags) const;
    bool knows_exactly(const QString& word) const;
    // The flags of a listed, not forbidden stem that carries the affix flags, or null.
    const Flags* stem_with(const QString& stem, char16_t flag, char16_t second_flag = 0) const;
    // Whether some way of forming the word with affixes (one suffix, two stacked suffixes, a prefix,
    // or a prefix and a suffix that combine) is accepted.
    bool any_affixed_form(const QString& word, const AffixedForm& accept) const;
    bool fits_in_compound(const QString& part, Place place) const;
    bool fits_with_affixes(const Flags& stem, const Affix* prefix, const Affix* suffix, Place place) const;
    bool known_as_compound(const QString& word) const;
    // Whether two parts may meet at `at`: the part before it starts at `start`, the part after it
    // ends at `next_end`.
    bool allows_joint(const QString& word, qsizetype start, qsizetype at, qsizetype next_end) const;
    // Whether the part is formed from a stem that carries the flag.
    bool part_has_flag(const QString& part, char16_t flag) const;

    enum class FlagKind { Char, Utf8, Long, Number };
    FlagKind _flag_kind = FlagKind::Char;
    char16_t _forbidden = 0;
    char16_t _need_affix = 0;
    char16_t _only_in_compound = 0;
    char16_t _compound_flag = 0;
    char16_t _compound_begin = 0;
    char16_t _compound_middle = 0;
    char16_t _compound_end = 0;
    char16_t _compound_permit = 0;
    char16_t _compound_forbid = 0;
    char16_t _circumfix = 0;
    int _compound_min = 3;
    bool _check_compound_case = false;
    bool _check_compound_dup = false;
    bool _check_compound_triple = false;
    // Joints a compound may not have: the end of one part and the start of the next, each part
    // perhaps also bound to a flag of its stem ("o /C4": a part ending in "o" before a part whose
    // stem is flagged C4, as Dutch forbids "autoongeluk").
    struct ForbiddenJoint {
        QString end;
        char16_t end_flag = 0;
        QString start;
        char16_t start_flag = 0;
    };
    std::vector<ForbiddenJoint> _forbidden_joints;
    bool _flagged_joints = false;
    // Spellings of the text replaced by the list's own before a look-up.
    std::vector<std::pair<QString, QString>> _input_conversions;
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

// Which files serve each language (path, size and time of change, or none), as first seen by this
// process: what a text mended with the dictionaries depends on besides the rules.
QString dictionary_signature();

// Reads dictionaries from `folder` from now on (an empty text restores the system's folder) and
// forgets those read so far; for tests that need a language without its dictionary.
void _use_dictionary_folder(const QString& folder);

// The dictionary of one of the program's languages ("en", "de", "es", "fr", "ru", "tr"), or of Dutch
// or Swedish ("nl", "sv") for a caller that names them, read from the system's folder once per process; null for a language without one or when it is not
// installed. With `wait` false a dictionary that is not read yet gives null at once and is read on
// the global thread pool, so that a caller on the GUI thread never waits on the disk.
std::shared_ptr<const SpellingDictionary> dictionary_for(const QString& language, bool wait = true);

// How many dictionaries this process has begun to read: work that should find its words mended
// already (a search over an index) can be shown to read none.
int _dictionaries_read();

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
