/*
 * Tells whether a written word is known, from a rule file and a word list in the Hunspell format,
 * and shares the loaded dictionaries across the process. Reading turns the rules into affix lists
 * indexed by the text they add, and the word list into a map from stem to flags. A lookup works
 * backwards: it takes affixes off the word until a listed stem with the right flags remains, or
 * cuts the word into parts that may form a compound. A registry under one mutex keeps a future per
 * language, so a dictionary is read once for a folder, on the caller's thread or in the thread
 * pool. A scope object on a thread turns waiting off there and collects the languages that were
 * not ready.
 */
#include "core/spelling_dictionary.h"

#include "util/errors.h"
#include "util/text.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace velmoran::spelling {

namespace {

// Runs of spaces and tabs count as one separator, so column-aligned rule files split the same way
// as plain ones.
QStringList fields_of(const QString& line)
{
    return line.split(QRegularExpression(QStringLiteral("[ \\t]+")), Qt::SkipEmptyParts);
}

// Throws when the file cannot be opened; load() turns that into a null dictionary.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw IoError(QStringLiteral("Cannot read the spelling dictionary file %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// A flag of 0 means that the rule file never set the directive. It matches nothing, so callers can
// test an optional flag without first asking whether it exists.
bool has(const std::u16string& flags, char16_t flag)
{
    return flag && flags.find(flag) != std::u16string::npos;
}

// Expects text already in lower case: only the first letter is changed and the rest is copied as
// it stands.
QString capitalised(const QString& lowered)
{
    return lowered.isEmpty() ? lowered : text::upper(text::left(lowered, 1)) + text::mid(lowered, 1);
}

} // namespace

// Compares one element with one UTF-16 unit from the front of the word. A word shorter than the
// condition fails, and an empty condition matches everything.
bool SpellingDictionary::Condition::matches_start(const QString& word) const
{
    if (qsizetype(elements.size()) > word.size())
        return false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Element& element = elements[i];
        // Fails when membership equals negation. For "[^aeiou]" the letter "r" is not in the set
        // and the element is negated, so it passes; "a" is in the set and fails.
        if (!element.any && element.chars.contains(word.at(qsizetype(i))) == element.negated)
            return false;
    }
    return true;
}

// The same test lined up with the end of the word. For "[^aeiou]y" the word "try" passes on "r"
// and "y", while "play" fails on "a".
bool SpellingDictionary::Condition::matches_end(const QString& word) const
{
    const qsizetype start = word.size() - qsizetype(elements.size());
    if (start < 0)
        return false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Element& element = elements[i];
        if (!element.any && element.chars.contains(word.at(start + qsizetype(i))) == element.negated)
            return false;
    }
    return true;
}

// Depends on _flag_kind, so it gives right results only after the rule file's FLAG line has been
// seen. Text that holds no flag gives an empty result, which callers check before taking the first
// one.
SpellingDictionary::Flags SpellingDictionary::parse_flags(const QString& text) const
{
    Flags flags;
    switch (_flag_kind) {
    case FlagKind::Number:
        // A piece that is not a number becomes 0, which has() never matches.
        for (const QString& number : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
            flags.push_back(char16_t(number.toUInt()));
        break;
    case FlagKind::Long:
        // Two characters are packed into one unit: "Aa" becomes 0x41 << 8 | 0x61 = 0x4161. A
        // single character left over at the end is dropped.
        for (qsizetype i = 0; i + 1 < text.size(); i += 2)
            flags.push_back(char16_t((text.at(i).unicode() << 8) | (text.at(i + 1).unicode() & 0xFF)));
        break;
    case FlagKind::Char:
    case FlagKind::Utf8:
        for (const QChar c : text)
            flags.push_back(c.unicode());
        break;
    }
    return flags;
}

// Works in passes: the rule lines are sorted by kind first, then everything that holds flags is
// parsed, then the word list is read. Throws when either file cannot be read, so a caller never
// gets a half-filled dictionary.
std::unique_ptr<SpellingDictionary> SpellingDictionary::read(const QString& aff_path, const QString& dic_path)
{
    std::unique_ptr<SpellingDictionary> dictionary(new SpellingDictionary);
    SpellingDictionary& d = *dictionary;

    // The rules first: the word list's flags are read by the rule file's flag kind.
    const QStringList rule_lines = QString::fromUtf8(read_file(aff_path)).split(QLatin1Char('\n'));
    QHash<QString, bool> headed;   // "SFX"/"PFX" plus flag: whether its header line was seen
    // Keyed like the header map: whether the header allows these rules to combine with affixes of
    // the other kind.
    QHash<QString, bool> cross_of;
    // The bool is true for suffix lines. Lines with a single flag travel in the same list with
    // false, and are told apart later by their key.
    std::vector<std::pair<QStringList, bool>> affix_lines;
    std::vector<QStringList> compound_patterns;
    // Directives naming one flag; read once the flag kind is known.
    static const QHash<QString, char16_t SpellingDictionary::*> single_flags{
        {QStringLiteral("FORBIDDENWORD"), &SpellingDictionary::_forbidden},
        {QStringLiteral("NEEDAFFIX"), &SpellingDictionary::_need_affix},
        {QStringLiteral("ONLYINCOMPOUND"), &SpellingDictionary::_only_in_compound},
        {QStringLiteral("COMPOUNDFLAG"), &SpellingDictionary::_compound_flag},
        {QStringLiteral("COMPOUNDBEGIN"), &SpellingDictionary::_compound_begin},
        {QStringLiteral("COMPOUNDMIDDLE"), &SpellingDictionary::_compound_middle},
        {QStringLiteral("COMPOUNDEND"), &SpellingDictionary::_compound_end},
        {QStringLiteral("COMPOUNDPERMITFLAG"), &SpellingDictionary::_compound_permit},
        {QStringLiteral("COMPOUNDFORBIDFLAG"), &SpellingDictionary::_compound_forbid},
        {QStringLiteral("CIRCUMFIX"), &SpellingDictionary::_circumfix},
    };
    for (const QString& raw : rule_lines) {
        // Trimming also removes the carriage return of a Windows line end, which would otherwise
        // stick to the last field.
        const QStringList fields = fields_of(raw.trimmed());
        if (fields.isEmpty() || fields.first().startsWith(QLatin1Char('#')))
            continue;
        const QString& key = fields.first();
        // The flag kind may be declared after lines that already use flags, which is why those
        // lines are only collected in this loop. An unknown kind falls back to one character per
        // flag.
        if (key == u"FLAG" && fields.size() > 1) {
            const QString kind = fields.at(1);
            d._flag_kind = kind == u"long" ? FlagKind::Long
                         : kind == u"num"  ? FlagKind::Number
                         : kind == u"UTF-8" ? FlagKind::Utf8
                                            : FlagKind::Char;
        } else if ((key == u"SFX" || key == u"PFX") && fields.size() >= 4) {
            // File order has to be kept, because the first line of each flag is taken as its
            // header.
            affix_lines.push_back({fields, key == u"SFX"});
        } else if (single_flags.contains(key) && fields.size() > 1) {
            affix_lines.push_back({fields, false});
        } else if (key == u"ICONV" && fields.size() == 3) {
            // The pairs are applied in file order at lookup, so an earlier replacement can feed a
            // later one.
            d._input_conversions.emplace_back(fields.at(1), fields.at(2));
        } else if (key == u"COMPOUNDMIN" && fields.size() > 1) {
            // Text that is not a number reads as 0 and is raised to 1. The compound search relies
            // on parts of at least one unit, since it looks at the character before each cut.
            d._compound_min = std::max(1, fields.at(1).toInt());
        } else if (key == u"CHECKCOMPOUNDCASE") {
            d._check_compound_case = true;
        } else if (key == u"CHECKCOMPOUNDDUP") {
            d._check_compound_dup = true;
        } else if (key == u"CHECKCOMPOUNDTRIPLE") {
            d._check_compound_triple = true;
        } else if (key == u"CHECKCOMPOUNDPATTERN" && fields.size() >= 3) {
            compound_patterns.push_back(fields);
        }
    }
    for (QStringList fields : compound_patterns) {
        // A comment may follow a pattern on its line.
        const auto comment = std::find_if(fields.begin(), fields.end(), [](const QString& f) { return f.startsWith(u'#'); });
        // Without a comment the search returns the end, and erasing that empty range changes
        // nothing.
        fields.erase(comment, fields.end());
        // A pattern with a replacement, or one bound to an unaffixed stem ("0/flag"), is a finer
        // distinction than telling a word from a non-word needs.
        if (fields.size() != 3 || fields.at(1).startsWith(u'0') || fields.at(2).startsWith(u'0'))
            continue;
        ForbiddenJoint joint;
        bool valid = true;
        // Splits one side of a pattern into text and flag: "s/X" gives the text "s" and the flag
        // X. A slash with no flag behind it makes the whole pattern invalid, and of several flags
        // the first counts.
        const auto piece = [&d, &valid](const QString& field, QString* chars, char16_t* flag) {
            const qsizetype slash = field.indexOf(u'/');
            *chars = slash < 0 ? field : field.left(slash);
            if (slash >= 0) {
                const Flags flags = d.parse_flags(field.mid(slash + 1));
                valid = valid && !flags.empty();
                *flag = flags.empty() ? 0 : flags.front();
            }
        };
        piece(fields.at(1), &joint.end, &joint.end_flag);
        piece(fields.at(2), &joint.start, &joint.start_flag);
        // An empty text matches at any cut, so a pattern with neither text nor flag would forbid
        // every compound.
        if (!valid || (joint.end.isEmpty() && joint.start.isEmpty() && !joint.end_flag && !joint.start_flag))
            continue;
        // One pattern with a flag is enough to make the compound search keep all possible cuts
        // instead of the first.
        d._flagged_joints = d._flagged_joints || joint.end_flag || joint.start_flag;
        d._forbidden_joints.push_back(std::move(joint));
    }
    // The flag kind is final from here on, so the collected lines can be parsed.
    for (const auto& [fields, suffix] : affix_lines) {
        const QString& key = fields.first();
        if (const auto single = single_flags.constFind(key); single != single_flags.constEnd()) {
            const Flags flag = d.parse_flags(fields.at(1));
            if (!flag.empty())
                d.*(*single) = flag.front();
            continue;
        }
        // Kind and flag together form the key, since a prefix and a suffix may use the same flag
        // and each has its own header.
        const QString id = key + QLatin1Char(' ') + fields.at(1);
        // With "SFX A Y 1" followed by "SFX A y ies [^aeiou]y", the first line only records that
        // the rules combine. The second becomes a rule that strips "y", adds "ies" and asks for a
        // consonant before the "y".
        if (!headed.value(id)) {
            // The header: the flag, whether the rules combine with the other kind, their count.
            headed.insert(id, true);
            cross_of.insert(id, fields.at(2) == u"Y");
            continue;
        }
        if (fields.size() < 4)
            continue;
        Affix affix;
        const Flags flag = d.parse_flags(fields.at(1));
        if (flag.empty())
            continue;
        affix.flag = flag.front();
        affix.cross = cross_of.value(id);
        // "0" is the format's sign for an empty text, here and in the added text below.
        affix.strip = fields.at(2) == u"0" ? QString() : fields.at(2);
        QString add = fields.at(3);
        const qsizetype slash = add.indexOf(QLatin1Char('/'));
        if (slash >= 0) {
            // The flags behind the slash belong to the affixed form, not to the stem. They are cut
            // off before the text is compared with "0", so "0/X" adds nothing but still carries X.
            affix.continuation = d.parse_flags(add.mid(slash + 1));
            add.truncate(slash);
        }
        affix.add = add == u"0" ? QString() : add;
        // A rule without a condition gets ".", which asks for one character of any kind.
        const QString condition = fields.size() > 4 ? fields.at(4) : QStringLiteral(".");
        for (qsizetype i = 0; i < condition.size(); ++i) {
            Condition::Element element;
            if (condition.at(i) == u'.') {
                element.any = true;
            } else if (condition.at(i) == u'[') {
                const qsizetype close = condition.indexOf(QLatin1Char(']'), i);
                // An unclosed bracket ends the condition; the elements read before it stay in
                // force.
                if (close < 0)
                    break;
                QString set = condition.mid(i + 1, close - i - 1);
                if (set.startsWith(QLatin1Char('^'))) {
                    element.negated = true;
                    set.remove(0, 1);
                }
                element.chars = set;
                // Jumps to the closing bracket; the loop's own step then moves past it.
                i = close;
            } else {
                element.chars = condition.at(i);
            }
            affix.condition.elements.push_back(element);
        }
        std::vector<Affix>& list = suffix ? d._suffixes : d._prefixes;
        auto& index = suffix ? d._suffixes_by_add : d._prefixes_by_add;
        // The index is the position the rule is about to take, so it must be noted before the
        // push. The added text is also needed here and for the length below, before the rule is
        // moved away.
        index[affix.add].push_back(int(list.size()));
        // The longest added text bounds how many characters a lookup tries to take off.
        int& longest = suffix ? d._longest_suffix : d._longest_prefix;
        longest = std::max(longest, int(affix.add.size()));
        list.push_back(std::move(affix));
    }

    // The word list: a count, then one word a line with its flags after a slash and, after white
    // space, morphological fields this reader does not need. An indented line is a comment.
    const QString words = QString::fromUtf8(read_file(dic_path));
    bool first_line = true;
    for (QStringView line : QStringView(words).split(QLatin1Char('\n'))) {
        // The count is skipped without being checked; the map grows as words arrive.
        if (first_line) {
            first_line = false;
            continue;
        }
        if (line.isEmpty() || line.front() == u'\t' || line.front() == u'#')
            continue;
        qsizetype end = 0;
        // The carriage return is a stop as well, so a list with Windows line ends does not put it
        // into the word or its flags.
        while (end < line.size() && line.at(end) != u' ' && line.at(end) != u'\t' && line.at(end) != u'\r')
            ++end;
        const QStringView entry = line.left(end);
        // A slash escaped by a backslash belongs to the word.
        qsizetype slash = -1;
        // In "km\/h/A" the slash at position 3 follows a backslash and is passed over. The one at
        // position 5 splits the entry, which gives the word "km/h" with the flag A.
        for (qsizetype i = 0; i < entry.size(); ++i) {
            if (entry.at(i) == u'/' && (i == 0 || entry.at(i - 1) != u'\\')) {
                slash = i;
                break;
            }
        }
        QString word = (slash >= 0 ? entry.left(slash) : entry).toString();
        word.replace(QStringLiteral("\\/"), QStringLiteral("/"));
        if (word.isEmpty())
            continue;
        Flags flags = slash >= 0 ? d.parse_flags(entry.mid(slash + 1).toString()) : Flags();
        // A word listed twice (as a noun and a verb, say) takes the flags of both lines.
        Flags& stored = d._stems[word];
        // The lookup above has already created the entry, so a word without flags is listed too.
        // Repeated flags do no harm, because flags are only searched for.
        stored += flags;
    }
    return dictionary;
}

// Returns the stem's flags, or null when the stem is not listed, is forbidden or lacks a wanted
// flag. A second flag of 0 is not asked for. The pointer refers into the stem map and holds only
// while that map is unchanged.
const SpellingDictionary::Flags* SpellingDictionary::stem_with(const QString& stem, char16_t flag,
                                                               char16_t second_flag) const
{
    const auto found = _stems.constFind(stem);
    if (found == _stems.constEnd())
        return nullptr;
    const Flags& flags = *found;
    if (has(flags, _forbidden) || !has(flags, flag) || (second_flag && !has(flags, second_flag)))
        return nullptr;
    return &flags;
}

// Undoes affixes instead of generating forms. For "tries" it takes off "ies", puts back the
// stripped "y" and looks for "try" with the rule's flag. Each match goes to `accept` as stem
// flags, prefix, outer suffix and inner suffix, with null for what is not used; the search ends at
// the first one accepted.
bool SpellingDictionary::any_affixed_form(const QString& word, const AffixedForm& accept) const
{
    // At least one character of the word must remain. For an empty word the limit is -1 and the
    // loop does not run. Length 0 is tried as well, for rules that add nothing.
    const int longest_suffix = std::min(_longest_suffix, int(word.size()) - 1);
    for (int k = 0; k <= longest_suffix; ++k) {
        const auto rules = _suffixes_by_add.constFind(word.right(k));
        if (rules == _suffixes_by_add.constEnd())
            continue;
        const QString base = word.left(word.size() - k);
        for (const int index : *rules) {
            const Affix& outer = _suffixes[std::size_t(index)];
            // The condition describes the form before the suffix was added, so the stripped text
            // has to be back in place before it is tested.
            const QString root = base + outer.strip;
            if (!outer.condition.matches_end(root))
                continue;
            if (const Flags* stem = stem_with(root, outer.flag); stem && accept(*stem, nullptr, &outer, nullptr))
                return true;
            // A suffix allowed by another suffix's rule ("-ler" then "-i").
            const int inner_longest = std::min(_longest_suffix, int(root.size()) - 1);
            for (int j = 0; j <= inner_longest; ++j) {
                const auto inner_rules = _suffixes_by_add.constFind(root.right(j));
                if (inner_rules == _suffixes_by_add.constEnd())
                    continue;
                for (const int inner_index : *inner_rules) {
                    const Affix& inner = _suffixes[std::size_t(inner_index)];
                    // The outer suffix is allowed by the inner rule, not by the stem. In "evleri",
                    // taking off "i" and then "ler" leaves "ev", which needs only the flag of
                    // "ler"; that rule must carry the flag of "i".
                    if (!has(inner.continuation, outer.flag))
                        continue;
                    const QString inner_root = root.left(root.size() - j) + inner.strip;
                    if (!inner.condition.matches_end(inner_root))
                        continue;
                    if (const Flags* stem = stem_with(inner_root, inner.flag); stem && accept(*stem, nullptr, &outer, &inner))
                        return true;
                }
            }
            // A prefix and a suffix together, where both rules combine.
            if (!outer.cross)
                continue;
            const int prefix_longest = std::min(_longest_prefix, int(root.size()) - 1);
            // Starts at 1, so a prefix that adds no text is not tried together with a suffix.
            for (int j = 1; j <= prefix_longest; ++j) {
                const auto prefix_rules = _prefixes_by_add.constFind(root.left(j));
                if (prefix_rules == _prefixes_by_add.constEnd())
                    continue;
                for (const int prefix_index : *prefix_rules) {
                    const Affix& prefix = _prefixes[std::size_t(prefix_index)];
                    const QString prefix_root = prefix.strip + root.mid(j);
                    // The suffix's condition is tested again, because removing the prefix can
                    // change or shorten the text it looked at.
                    if (!prefix.cross || !prefix.condition.matches_start(prefix_root)
                        || !outer.condition.matches_end(prefix_root))
                        continue;
                    // Both flags must be on the stem itself: "unlocked" without "ed" and "un"
                    // leaves "lock", which has to carry the flag of each.
                    const Flags* stem = stem_with(prefix_root, outer.flag, prefix.flag);
                    if (stem && accept(*stem, &prefix, &outer, nullptr))
                        return true;
                }
            }
        }
    }
    // Words with a prefix alone. The pairs with a suffix were covered in the loop above.
    const int longest_prefix = std::min(_longest_prefix, int(word.size()) - 1);
    for (int k = 0; k <= longest_prefix; ++k) {
        const auto rules = _prefixes_by_add.constFind(word.left(k));
        if (rules == _prefixes_by_add.constEnd())
            continue;
        for (const int index : *rules) {
            const Affix& prefix = _prefixes[std::size_t(index)];
            const QString root = prefix.strip + word.mid(k);
            if (!prefix.condition.matches_start(root))
                continue;
            if (const Flags* stem = stem_with(root, prefix.flag); stem && accept(*stem, &prefix, nullptr, nullptr))
                return true;
        }
    }
    return false;
}

// Takes the flags of a stem or the continuation flags of an affix; the two directives mean the
// same for both.
bool SpellingDictionary::stands_alone(const Flags& flags) const
{
    return !has(flags, _need_affix) && !has(flags, _only_in_compound);
}

// Looks the word up in exactly the given case, as a stem or with affixes, never as a compound.
bool SpellingDictionary::knows_exactly(const QString& word) const
{
    if (word.isEmpty())
        return false;
    const auto found = _stems.constFind(word);
    if (found != _stems.constEnd()) {
        const Flags& flags = *found;
        // Ends the search at once, so that a forbidden word is not accepted after all through
        // affixes that happen to build the same spelling.
        if (has(flags, _forbidden))
            return false;
        // A stem that may not stand alone is no final answer; the same spelling may still arise
        // from an affix rule.
        if (stands_alone(flags))
            return true;
    }
    // The affix applied last decides whether the word stands alone.
    const bool affixed = any_affixed_form(word, [this](const Flags&, const Affix* prefix, const Affix* suffix, const Affix*) {
        // With both present, the suffix counts as the last one. Every call passes at least one of
        // the two, so the prefix is set whenever the suffix is null.
        return suffix ? stands_alone(suffix->continuation) : stands_alone(prefix->continuation);
    });
    return affixed;
}

// Decides whether a stem with at most one prefix and one suffix may take the given place in a
// compound. The refusals come first, since a compound flag found at the end must not override
// them.
bool SpellingDictionary::fits_with_affixes(const Flags& stem, const Affix* prefix, const Affix* suffix,
                                           Place place) const
{
    if (has(stem, _compound_forbid))
        return false;
    const Flags none;
    const Flags& before = prefix ? prefix->continuation : none;
    const Flags& after = suffix ? suffix->continuation : none;
    // A stem that needs an affix is satisfied by either one, but an affix that itself needs
    // another is refused here.
    if ((!prefix && !suffix && has(stem, _need_affix)) || has(before, _need_affix) || has(after, _need_affix))
        return false;
    if (has(before, _compound_forbid) || has(after, _compound_forbid))
        return false;
    // A circumfix is one affix in two halves: neither half stands without the other.
    if (_circumfix && has(before, _circumfix) != has(after, _circumfix))
        return false;
    // Prefixes belong to a compound's start and suffixes to its end; elsewhere only affixes that
    // say so.
    if (prefix && place != Place::Begin && !has(before, _compound_permit))
        return false;
    if (suffix && place != Place::End && !has(after, _compound_permit))
        return false;
    const char16_t wanted = place == Place::Begin ? _compound_begin
                          : place == Place::Middle ? _compound_middle
                                                   : _compound_end;
    // The general flag or the one for this place is enough, and it may sit on the stem or on
    // either affix. When the rule file sets neither, nothing fits.
    for (const char16_t flag : {_compound_flag, wanted}) {
        if (flag && (has(stem, flag) || has(before, flag) || has(after, flag)))
            return true;
    }
    return false;
}

bool SpellingDictionary::fits_in_compound(const QString& part, Place place) const
{
    // The forbidden flag is tested here because this direct lookup does not go through
    // stem_with().
    if (const auto found = _stems.constFind(part);
        found != _stems.constEnd() && !has(*found, _forbidden) && fits_with_affixes(*found, nullptr, nullptr, place))
        return true;
    return any_affixed_form(part, [this, place](const Flags& stem, const Affix* prefix, const Affix* suffix,
                                                const Affix* inner) {
        // Forms with two suffixes are not accepted as parts, since the check knows only one.
        return !inner && fits_with_affixes(stem, prefix, suffix, place);
    });
}

// Looks for the flag on the stem, bare or under affixes; flags carried by the affixes themselves
// do not count.
bool SpellingDictionary::part_has_flag(const QString& part, char16_t flag) const
{
    if (const auto found = _stems.constFind(part); found != _stems.constEnd() && has(*found, flag))
        return true;
    return any_affixed_form(part, [flag](const Flags& stem, const Affix*, const Affix*, const Affix*) {
        return has(stem, flag);
    });
}

// Judges the cut at `at` between word[start, at) and word[at, next_end). There must be a character
// on each side of the cut; the compound search ensures this through its shortest part length.
bool SpellingDictionary::allows_joint(const QString& word, qsizetype start, qsizetype at, qsizetype next_end) const
{
    const QChar last = word.at(at - 1);
    const QChar next = word.at(at);
    // Refuses a cut inside a surrogate pair, and also one directly beside a character that needs
    // such a pair.
    if (last.isSurrogate() || next.isSurrogate())
        return false;
    if (_check_compound_case && (last.isUpper() || next.isUpper()))
        return false;
    // Three equal letters across the cut: in "schifffahrt" the cut at 6 has "f" at positions 4, 5
    // and 6 and is refused.
    if (_check_compound_triple && last == next
        && ((at >= 2 && word.at(at - 2) == last) || (at + 1 < word.size() && word.at(at + 1) == next)))
        return false;
    const QStringView before = QStringView(word).mid(start, at - start);
    const QStringView after = QStringView(word).mid(at, next_end - at);
    for (const ForbiddenJoint& joint : _forbidden_joints) {
        // The text is compared first, because the flag tests may run a whole affix search for each
        // part.
        if (before.endsWith(joint.end) && after.startsWith(joint.start)
            && (!joint.end_flag || part_has_flag(before.toString(), joint.end_flag))
            && (!joint.start_flag || part_has_flag(after.toString(), joint.start_flag)))
            return false;
    }
    return true;
}

bool SpellingDictionary::known_as_compound(const QString& word) const
{
    if (!compounds() || (_stems.contains(word) && has(_stems.value(word), _forbidden)))
        return false;
    // ends[i]: where the first part of a way to close the compound from word[i] on ends (the
    // word's size when word[i..] is one end part); filled from the back, so that every place is
    // decided once. A pattern bound to the next part's flags needs every such part; otherwise the
    // first one found decides.
    const qsizetype size = word.size();
    const qsizetype shortest = _compound_min;
    // A compound has at least two parts: with a minimum of 3, words under 6 units are turned away
    // here.
    if (size < 2 * shortest)
        return false;
    std::vector<std::vector<qsizetype>> ends(std::size_t(size + 1));
    // Collects the cuts at which a part from `start` can be followed by a rest that is already
    // known to close. It reads only places further back in the word, which is why these must be
    // filled first.
    const auto joins_rests = [&](qsizetype start, Place place, std::vector<qsizetype>* found) {
        for (qsizetype at = start + shortest; at + shortest <= size; ++at) {
            const std::vector<qsizetype>& next = ends[std::size_t(at)];
            if (next.empty())
                continue;
            const QString part = word.mid(start, at - start);
            // Compares the part with everything behind the cut, so the cut is refused when the
            // rest is exactly one repetition of the part.
            if (_check_compound_dup && part == QStringView(word).mid(at))
                continue;
            // One way to continue that the joint allows is enough to keep this cut.
            if (std::none_of(next.begin(), next.end(),
                             [&](qsizetype next_end) { return allows_joint(word, start, at, next_end); }))
                continue;
            if (fits_in_compound(part, place)) {
                found->push_back(at);
                // The first part only needs a yes. For later parts all cuts are kept when joints
                // depend on flags, since the part before may be refused with one of them and
                // accepted with another.
                if (!_flagged_joints || place == Place::Begin)
                    return;
            }
        }
    };
    // With a minimum of 3, "hausboot" is tried from 5 down to 3. At 4 "boot" fits as an end, so
    // that place holds 8; the final step then finds "haus" before it as a beginning. Places below
    // the minimum are left out, because no first part would fit before them.
    for (qsizetype start = size - shortest; start >= shortest; --start) {
        std::vector<qsizetype>& here = ends[std::size_t(start)];
        if (fits_in_compound(word.mid(start), Place::End))
            here.push_back(size);
        // Once the rest fits as a single end part, middle parts need not be searched, unless
        // flagged joints call for every way to continue.
        if (here.empty() || _flagged_joints)
            joins_rests(start, Place::Middle, &here);
    }
    std::vector<qsizetype> whole;
    joins_rests(0, Place::Begin, &whole);
    return !whole.empty();
}

// Lowers first and then applies the input conversions, so the conversions see lower-case text.
// Neither the written nor the capitalised form is tried.
bool SpellingDictionary::knows_in_lower_case(const QString& word) const
{
    QString lowered = text::lower(word);
    for (const auto& [from, to] : _input_conversions)
        lowered.replace(from, to);
    return knows_exactly(lowered) || known_as_compound(lowered);
}

// Keeps the case as written and tries no compounds, which makes it the strictest of the lookups.
bool SpellingDictionary::knows_as_listed(const QString& written) const
{
    QString word = written;
    for (const auto& [from, to] : _input_conversions)
        word.replace(from, to);
    return knows_exactly(word);
}

// Accepts a word in its own case, in lower case or with a capital first letter: "HAUS" is tried as
// "HAUS", "haus" and "Haus".
bool SpellingDictionary::knows(const QString& written) const
{
    // Letters the list spells otherwise (Dutch lists "ĳ" for "ij").
    QString word = written;
    for (const auto& [from, to] : _input_conversions)
        word.replace(from, to);
    const QString lowered = text::lower(word);
    const QString title = capitalised(lowered);
    QStringList forms{word};
    for (const QString& form : {lowered, title}) {
        // Leaves out a form that equals an earlier one, so that no costly lookup runs twice.
        if (!forms.contains(form))
            forms << form;
    }
    // Compounds cost the most: every form is looked up as a word of the list first.
    return std::any_of(forms.begin(), forms.end(), [this](const QString& form) { return knows_exactly(form); })
           || std::any_of(forms.begin(), forms.end(), [this](const QString& form) { return known_as_compound(form); });
}

namespace {

using Loaded = std::shared_ptr<const SpellingDictionary>;

// Also what _use_dictionary_folder() returns to when it is given an empty name.
const QString SYSTEM_FOLDER = QStringLiteral("/usr/share/hunspell");

// The mutex guards all the other members. The folder, the loads and the signature belong together:
// when the folder changes, the other two must be dropped.
struct Registry {
    std::mutex lock;
    QString folder = SYSTEM_FOLDER;
    // An entry appears when a load is claimed, not when it ends. A null result stays as well, so a
    // missing or unreadable dictionary is not tried again until the folder changes.
    std::map<QString, std::shared_future<Loaded>> loads;
    // Of the folder, taken once like the dictionaries themselves.
    std::optional<QString> signature;
};

// Built on the first call; the language makes that initialisation happen once even when several
// threads arrive together.
Registry& registry()
{
    static Registry instance;
    return instance;
}

// The languages with a word list, in a fixed order.
const QStringList DICTIONARY_LANGUAGES{
    QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("es"), QStringLiteral("fr"),
    QStringLiteral("ru"), QStringLiteral("tr"), QStringLiteral("nl"), QStringLiteral("sv"),
};

// The word list of each language in the system's folder; the first name that exists is read.
QStringList file_stems(const QString& language)
{
    // A language that is not in this table gives an empty list, which the callers take to mean
    // that it has no dictionary.
    static const QHash<QString, QStringList> STEMS{
        {QStringLiteral("en"), {QStringLiteral("en_US"), QStringLiteral("en_GB")}},
        {QStringLiteral("de"), {QStringLiteral("de_DE")}},
        {QStringLiteral("es"), {QStringLiteral("es_ES"), QStringLiteral("es")}},
        {QStringLiteral("fr"), {QStringLiteral("fr"), QStringLiteral("fr_FR")}},
        {QStringLiteral("ru"), {QStringLiteral("ru_RU")}},
        {QStringLiteral("tr"), {QStringLiteral("tr_TR")}},
        {QStringLiteral("nl"), {QStringLiteral("nl_NL"), QStringLiteral("nl")}},
        {QStringLiteral("sv"), {QStringLiteral("sv_SE"), QStringLiteral("sv_FI")}},
    };
    return STEMS.value(language);
}

// The rule and word files of a language in `folder`: the first pair that exists, or none.
std::optional<std::pair<QString, QString>> files_of(const QString& folder, const QString& language)
{
    for (const QString& stem : file_stems(language)) {
        const QString aff = folder + QLatin1Char('/') + stem + QStringLiteral(".aff");
        const QString dic = folder + QLatin1Char('/') + stem + QStringLiteral(".dic");
        // Both files must be there: an "en_US.aff" without its word list leads on to "en_GB".
        if (QFile::exists(aff) && QFile::exists(dic))
            return std::pair{aff, dic};
    }
    return std::nullopt;
}

// Counts attempts, including those that find no files or fail to read them.
std::atomic<int> reads_begun{0};

// Reads files and can take long, so it is called without the registry's lock. It gives null for no
// files and for a failed read alike.
Loaded load(const QString& folder, const QString& language)
{
    ++reads_begun;
    if (const auto files = files_of(folder, language)) {
        try {
            return SpellingDictionary::read(files->first, files->second);
        } catch (...) {
            // An unreadable dictionary serves as none; its waiters must still get an answer.
        }
    }
    return nullptr;
}

} // namespace

// Returns a copy made under the lock. It must not be called by a thread that already holds the
// lock, since the mutex is not recursive.
QString dictionary_folder()
{
    Registry& shared = registry();
    const std::lock_guard guard(shared.lock);
    return shared.folder;
}

// Describes the files in use by path, size and time of change, so that a different set of
// dictionaries gives a different text. It is kept after the first call; later changes on disk do
// not show until the folder is set again.
QString dictionary_signature()
{
    Registry& shared = registry();
    const std::lock_guard guard(shared.lock);
    if (shared.signature)
        return *shared.signature;
    // Read directly, because dictionary_folder() would lock the mutex a second time.
    const QString folder = shared.folder;
    QStringList parts;
    for (const QString& language : DICTIONARY_LANGUAGES) {
        // A language without files still adds its name and "=", so its absence is part of the
        // signature.
        QString part = language + QLatin1Char('=');
        if (const auto files = files_of(folder, language)) {
            for (const QString& path : {files->first, files->second}) {
                const QFileInfo info(path);
                part += QStringLiteral("%1:%2:%3;").arg(path).arg(info.size()).arg(
                    info.lastModified().toMSecsSinceEpoch());
            }
        }
        parts << part;
    }
    shared.signature = parts.join(QLatin1Char('|'));
    return *shared.signature;
}

// Forgets the loads without stopping any. A dictionary already handed out lives on through its
// shared pointer, and a load under way still answers those who hold its future.
void _use_dictionary_folder(const QString& folder)
{
    Registry& shared = registry();
    const std::lock_guard guard(shared.lock);
    shared.folder = folder.isEmpty() ? SYSTEM_FOLDER : folder;
    shared.loads.clear();
    shared.signature.reset();
}

namespace {
// The innermost scope on this thread, or null. Work passed to other threads does not see it.
thread_local NoWaitScope* t_no_wait_scope = nullptr;
}

// Scopes form a stack through the remembered outer one, so they must end in reverse order and on
// the thread that opened them.
NoWaitScope::NoWaitScope() : _outer(t_no_wait_scope)
{
    t_no_wait_scope = this;
}

NoWaitScope::~NoWaitScope()
{
    t_no_wait_scope = _outer;
    // The outer scope learns what the inner one missed, without duplicates, so its owner sees
    // every language that was not ready.
    if (_outer) {
        for (const QString& language : std::as_const(_unread)) {
            if (!_outer->_unread.contains(language))
                _outer->_unread << language;
        }
    }
}

int _dictionaries_read()
{
    return reads_begun.load();
}

// Answers without blocking and without starting a load. A language with no dictionary counts as
// read, as there is nothing to wait for; so does one whose load ended in null.
bool is_read(const QString& language)
{
    if (file_stems(language).isEmpty())
        return true;
    Registry& shared = registry();
    const std::lock_guard guard(shared.lock);
    const auto found = shared.loads.find(language);
    return found != shared.loads.end() && found->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The first caller for a language claims its load and later callers share the future. Null means
// there is no dictionary or, without waiting, that it is not ready yet; an open NoWaitScope tells
// the two apart.
std::shared_ptr<const SpellingDictionary> dictionary_for(const QString& language, bool wait)
{
    if (file_stems(language).isEmpty())
        return nullptr;
    NoWaitScope* const scope = t_no_wait_scope;
    const auto note_unread = [scope, &language] {
        if (scope && !scope->_unread.contains(language))
            scope->_unread << language;
    };
    // An open scope overrides the caller's wish to wait.
    if (scope)
        wait = false;
    Registry& shared = registry();
    std::shared_future<Loaded> pending;
    // Held by a shared pointer because a promise cannot be copied while the pool's task must be,
    // and because the task may outlive this call.
    std::shared_ptr<std::promise<Loaded>> promise;
    {
        const std::lock_guard guard(shared.lock);
        const auto found = shared.loads.find(language);
        if (found != shared.loads.end()) {
            pending = found->second;
        } else {
            // Claimed under the same lock as the search, so two threads cannot both start reading
            // one language.
            promise = std::make_shared<std::promise<Loaded>>();
            pending = promise->get_future().share();
            shared.loads.emplace(language, pending);
        }
    }
    // Set only for the caller that claimed the load. The lock is free again by now, so
    // dictionary_folder() can take it and other languages are not held up by the reading.
    if (promise) {
        const QString folder = dictionary_folder();
        if (wait) {
            // The promise must be fulfilled on this path too, since other threads may already be
            // waiting on the shared future.
            promise->set_value(load(folder, language));
        } else {
            QThreadPool::globalInstance()->start(
                [promise, folder, language] { promise->set_value(load(folder, language)); });
            note_unread();
            return nullptr;
        }
    }
    // Someone else's load may still be running; a wait of zero only asks for its state.
    if (!wait && pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        note_unread();
        return nullptr;
    }
    // Blocks until the load has ended when the caller agreed to wait; otherwise the result is
    // already there.
    return pending.get();
}

} // namespace velmoran::spelling
