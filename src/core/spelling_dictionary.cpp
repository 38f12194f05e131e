#include "core/spelling_dictionary.h"

#include "util/errors.h"
#include "util/text.h"

#include <QFile>
#include <QRegularExpression>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

namespace velmoran::spelling {

namespace {

QStringList fields_of(const QString& line)
{
    return line.split(QRegularExpression(QStringLiteral("[ \\t]+")), Qt::SkipEmptyParts);
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw IoError(QStringLiteral("Cannot read the spelling dictionary file %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

QString capitalised(const QString& lowered)
{
    return lowered.isEmpty() ? lowered : text::upper(text::left(lowered, 1)) + text::mid(lowered, 1);
}

} // namespace

bool SpellingDictionary::Condition::matches_start(const QString& word) const
{
    if (qsizetype(elements.size()) > word.size())
        return false;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Element& element = elements[i];
        if (!element.any && element.chars.contains(word.at(qsizetype(i))) == element.negated)
            return false;
    }
    return true;
}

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

SpellingDictionary::Flags SpellingDictionary::parse_flags(const QString& text) const
{
    Flags flags;
    switch (_flag_kind) {
    case FlagKind::Number:
        for (const QString& number : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
            flags.push_back(char16_t(number.toUInt()));
        break;
    case FlagKind::Long:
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

std::unique_ptr<SpellingDictionary> SpellingDictionary::read(const QString& aff_path, const QString& dic_path)
{
    std::unique_ptr<SpellingDictionary> dictionary(new SpellingDictionary);
    SpellingDictionary& d = *dictionary;

    // The rules first: the word list's flags are read by the rule file's flag kind.
    const QStringList rule_lines = QString::fromUtf8(read_file(aff_path)).split(QLatin1Char('\n'));
    QHash<QString, bool> headed;   // "SFX"/"PFX" plus flag: whether its header line was seen
    QHash<QString, bool> cross_of;
    std::vector<std::pair<QStringList, bool>> affix_lines;
    for (const QString& raw : rule_lines) {
        const QStringList fields = fields_of(raw.trimmed());
        if (fields.isEmpty() || fields.first().startsWith(QLatin1Char('#')))
            continue;
        const QString& key = fields.first();
        if (key == u"FLAG" && fields.size() > 1) {
            const QString kind = fields.at(1);
            d._flag_kind = kind == u"long" ? FlagKind::Long
                         : kind == u"num"  ? FlagKind::Number
                         : kind == u"UTF-8" ? FlagKind::Utf8
                                            : FlagKind::Char;
        } else if ((key == u"SFX" || key == u"PFX") && fields.size() >= 4) {
            affix_lines.push_back({fields, key == u"SFX"});
        } else if (key == u"FORBIDDENWORD" && fields.size() > 1) {
            affix_lines.push_back({fields, false});
        } else if (key == u"NEEDAFFIX" && fields.size() > 1) {
            affix_lines.push_back({fields, false});
        } else if (key == u"ONLYINCOMPOUND" && fields.size() > 1) {
            affix_lines.push_back({fields, false});
        }
    }
    for (const auto& [fields, suffix] : affix_lines) {
        const QString& key = fields.first();
        if (key == u"FORBIDDENWORD" || key == u"NEEDAFFIX" || key == u"ONLYINCOMPOUND") {
            const Flags flag = d.parse_flags(fields.at(1));
            if (flag.empty())
                continue;
            (key == u"FORBIDDENWORD" ? d._forbidden : key == u"NEEDAFFIX" ? d._need_affix : d._only_in_compound) =
                flag.front();
            continue;
        }
        const QString id = key + QLatin1Char(' ') + fields.at(1);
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
        affix.strip = fields.at(2) == u"0" ? QString() : fields.at(2);
        QString add = fields.at(3);
        const qsizetype slash = add.indexOf(QLatin1Char('/'));
        if (slash >= 0) {
            affix.continuation = d.parse_flags(add.mid(slash + 1));
            add.truncate(slash);
        }
        affix.add = add == u"0" ? QString() : add;
        const QString condition = fields.size() > 4 ? fields.at(4) : QStringLiteral(".");
        for (qsizetype i = 0; i < condition.size(); ++i) {
            Condition::Element element;
            if (condition.at(i) == u'.') {
                element.any = true;
            } else if (condition.at(i) == u'[') {
                const qsizetype close = condition.indexOf(QLatin1Char(']'), i);
                if (close < 0)
                    break;
                QString set = condition.mid(i + 1, close - i - 1);
                if (set.startsWith(QLatin1Char('^'))) {
                    element.negated = true;
                    set.remove(0, 1);
                }
                element.chars = set;
                i = close;
            } else {
                element.chars = condition.at(i);
            }
            affix.condition.elements.push_back(element);
        }
        std::vector<Affix>& list = suffix ? d._suffixes : d._prefixes;
        auto& index = suffix ? d._suffixes_by_add : d._prefixes_by_add;
        index[affix.add].push_back(int(list.size()));
        int& longest = suffix ? d._longest_suffix : d._longest_prefix;
        longest = std::max(longest, int(affix.add.size()));
        list.push_back(std::move(affix));
    }

    // The word list: a count, then one word a line with its flags after a slash and, after white
    // space, morphological fields this reader does not need. An indented line is a comment.
    const QString words = QString::fromUtf8(read_file(dic_path));
    bool first_line = true;
    for (QStringView line : QStringView(words).split(QLatin1Char('\n'))) {
        if (first_line) {
            first_line = false;
            continue;
        }
        if (line.isEmpty() || line.front() == u'\t' || line.front() == u'#')
            continue;
        qsizetype end = 0;
        while (end < line.size() && line.at(end) != u' ' && line.at(end) != u'\t' && line.at(end) != u'\r')
            ++end;
        const QStringView entry = line.left(end);
        // A slash escaped by a backslash belongs to the word.
        qsizetype slash = -1;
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
        stored += flags;
    }
    return dictionary;
}

bool SpellingDictionary::stem_allows(const QString& stem, char16_t flag, char16_t second_flag) const
{
    const auto found = _stems.constFind(stem);
    if (found == _stems.constEnd())
        return false;
    const Flags& flags = *found;
    if (_forbidden && flags.find(_forbidden) != Flags::npos)
        return false;
    if (flags.find(flag) == Flags::npos)
        return false;
    return !second_flag || flags.find(second_flag) != Flags::npos;
}

bool SpellingDictionary::known_by_suffix(const QString& word) const
{
    const int longest = std::min(_longest_suffix, int(word.size()) - 1);
    for (int k = 0; k <= longest; ++k) {
        const auto rules = _suffixes_by_add.constFind(word.right(k));
        if (rules == _suffixes_by_add.constEnd())
            continue;
        const QString base = word.left(word.size() - k);
        for (const int index : *rules) {
            const Affix& outer = _suffixes[std::size_t(index)];
            if (_need_affix && outer.continuation.find(_need_affix) != Flags::npos)
                continue;
            const QString root = base + outer.strip;
            if (!outer.condition.matches_end(root))
                continue;
            if (stem_allows(root, outer.flag))
                return true;
            // A suffix allowed by another suffix's rule ("-ler" then "-i").
            const int inner_longest = std::min(_longest_suffix, int(root.size()) - 1);
            for (int j = 0; j <= inner_longest; ++j) {
                const auto inner_rules = _suffixes_by_add.constFind(root.right(j));
                if (inner_rules == _suffixes_by_add.constEnd())
                    continue;
                for (const int inner_index : *inner_rules) {
                    const Affix& inner = _suffixes[std::size_t(inner_index)];
                    if (inner.continuation.find(outer.flag) == Flags::npos)
                        continue;
                    const QString inner_root = root.left(root.size() - j) + inner.strip;
                    if (inner.condition.matches_end(inner_root) && stem_allows(inner_root, inner.flag))
                        return true;
                }
            }
            // A prefix and a suffix together, where both rules combine.
            if (!outer.cross)
                continue;
            const int prefix_longest = std::min(_longest_prefix, int(root.size()) - 1);
            for (int j = 1; j <= prefix_longest; ++j) {
                const auto prefix_rules = _prefixes_by_add.constFind(root.left(j));
                if (prefix_rules == _prefixes_by_add.constEnd())
                    continue;
                for (const int prefix_index : *prefix_rules) {
                    const Affix& prefix = _prefixes[std::size_t(prefix_index)];
                    const QString prefix_root = prefix.strip + root.mid(j);
                    if (prefix.cross && prefix.condition.matches_start(prefix_root)
                        && outer.condition.matches_end(prefix_root) && stem_allows(prefix_root, outer.flag, prefix.flag))
                        return true;
                }
            }
        }
    }
    return false;
}

bool SpellingDictionary::known_by_prefix(const QString& word) const
{
    const int longest = std::min(_longest_prefix, int(word.size()) - 1);
    for (int k = 0; k <= longest; ++k) {
        const auto rules = _prefixes_by_add.constFind(word.left(k));
        if (rules == _prefixes_by_add.constEnd())
            continue;
        for (const int index : *rules) {
            const Affix& prefix = _prefixes[std::size_t(index)];
            if (_need_affix && prefix.continuation.find(_need_affix) != Flags::npos)
                continue;
            const QString root = prefix.strip + word.mid(k);
            if (prefix.condition.matches_start(root) && stem_allows(root, prefix.flag))
                return true;
        }
    }
    return false;
}

bool SpellingDictionary::knows_exactly(const QString& word) const
{
    if (word.isEmpty())
        return false;
    const auto found = _stems.constFind(word);
    if (found != _stems.constEnd()) {
        const Flags& flags = *found;
        if (_forbidden && flags.find(_forbidden) != Flags::npos)
            return false;
        const bool alone = !(_need_affix && flags.find(_need_affix) != Flags::npos)
                           && !(_only_in_compound && flags.find(_only_in_compound) != Flags::npos);
        if (alone)
            return true;
    }
    return known_by_suffix(word) || known_by_prefix(word);
}

bool SpellingDictionary::knows(const QString& word) const
{
    if (knows_exactly(word))
        return true;
    const QString lowered = text::lower(word);
    if (lowered != word && knows_exactly(lowered))
        return true;
    const QString title = capitalised(lowered);
    return title != word && knows_exactly(title);
}

QString dictionary_folder()
{
    return QStringLiteral("/usr/share/hunspell");
}

namespace {

using Loaded = std::shared_ptr<const SpellingDictionary>;

// The word list of each language in the system's folder; the first name that exists is read.
QStringList file_stems(const QString& language)
{
    static const QHash<QString, QStringList> STEMS{
        {QStringLiteral("en"), {QStringLiteral("en_US"), QStringLiteral("en_GB")}},
        {QStringLiteral("de"), {QStringLiteral("de_DE")}},
        {QStringLiteral("es"), {QStringLiteral("es_ES"), QStringLiteral("es")}},
        {QStringLiteral("fr"), {QStringLiteral("fr"), QStringLiteral("fr_FR")}},
        {QStringLiteral("ru"), {QStringLiteral("ru_RU")}},
        {QStringLiteral("tr"), {QStringLiteral("tr_TR")}},
    };
    return STEMS.value(language);
}

Loaded load(const QString& language)
{
    const QString folder = dictionary_folder();
    for (const QString& stem : file_stems(language)) {
        const QString aff = folder + QLatin1Char('/') + stem + QStringLiteral(".aff");
        const QString dic = folder + QLatin1Char('/') + stem + QStringLiteral(".dic");
        if (!QFile::exists(aff) || !QFile::exists(dic))
            continue;
        try {
            return SpellingDictionary::read(aff, dic);
        } catch (...) {
            // An unreadable dictionary serves as none; its waiters must still get an answer.
        }
    }
    return nullptr;
}

struct Registry {
    std::mutex lock;
    std::map<QString, std::shared_future<Loaded>> loads;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

} // namespace

namespace {
thread_local NoWaitScope* t_no_wait_scope = nullptr;
}

NoWaitScope::NoWaitScope() : _outer(t_no_wait_scope)
{
    t_no_wait_scope = this;
}

NoWaitScope::~NoWaitScope()
{
    t_no_wait_scope = _outer;
    if (_outer) {
        for (const QString& language : std::as_const(_unread)) {
            if (!_outer->_unread.contains(language))
                _outer->_unread << language;
        }
    }
}

bool is_read(const QString& language)
{
    if (file_stems(language).isEmpty())
        return true;
    Registry& shared = registry();
    const std::lock_guard guard(shared.lock);
    const auto found = shared.loads.find(language);
    return found != shared.loads.end() && found->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::shared_ptr<const SpellingDictionary> dictionary_for(const QString& language, bool wait)
{
    if (file_stems(language).isEmpty())
        return nullptr;
    NoWaitScope* const scope = t_no_wait_scope;
    const auto note_unread = [scope, &language] {
        if (scope && !scope->_unread.contains(language))
            scope->_unread << language;
    };
    if (scope)
        wait = false;
    Registry& shared = registry();
    std::shared_future<Loaded> pending;
    std::shared_ptr<std::promise<Loaded>> promise;
    {
        const std::lock_guard guard(shared.lock);
        const auto found = shared.loads.find(language);
        if (found != shared.loads.end()) {
            pending = found->second;
        } else {
            promise = std::make_shared<std::promise<Loaded>>();
            pending = promise->get_future().share();
            shared.loads.emplace(language, pending);
        }
    }
    if (promise) {
        if (wait) {
            promise->set_value(load(language));
        } else {
            QThreadPool::globalInstance()->start([promise, language] { promise->set_value(load(language)); });
            note_unread();
            return nullptr;
        }
    }
    if (!wait && pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        note_unread();
        return nullptr;
    }
    return pending.get();
}

} // namespace velmoran::spelling
