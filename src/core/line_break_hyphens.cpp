#include "core/line_break_hyphens.h"

#include "core/semantic_search/semantic_tokens.h"
#include "core/spelling_dictionary.h"
#include "util/text.h"

#include <QSet>

#include <algorithm>

#include <mutex>

namespace velmoran::line_break_hyphens {

namespace {

bool is_hyphen(QChar c)
{
    return c == u'-' || c == QChar(0x2010);
}

bool is_blank(QChar c)
{
    return text::is_space(char32_t(c.unicode()));
}

// Words after which a hyphen ends the first half of a shared compound ("pre- and post-test",
// "Vor- und Nachteile", "Lese- sowie Schreibrechte", "läs- och skrivrätt"), never a line.
bool is_conjunction(const QString& word)
{
    static const QSet<QString> WORDS{
        QStringLiteral("and"),   QStringLiteral("or"),      QStringLiteral("nor"),
        QStringLiteral("und"),   QStringLiteral("oder"),    QStringLiteral("bis"),
        QStringLiteral("sowie"), QStringLiteral("beziehungsweise"), QStringLiteral("respektive"),
        QStringLiteral("noch"),  QStringLiteral("sondern"), QStringLiteral("y"),
        QStringLiteral("e"),     QStringLiteral("o"),       QStringLiteral("u"),
        QStringLiteral("et"),    QStringLiteral("ou"),      QStringLiteral("ve"),
        QStringLiteral("veya"),  QStringLiteral("\u0438"), QStringLiteral("\u0438\u043b\u0438"),
        QStringLiteral("en"),    QStringLiteral("och"),     QStringLiteral("eller"),
        QStringLiteral("samt"),  QStringLiteral("alsook"),  QStringLiteral("respectievelijk"),
    };
    return WORDS.contains(text::casefold(word));
}

// Conjunctions that are also the end of a word a line break may cut ("materi- als", "pho- to",
// "there- of", "ran- som"): the halves are joined where they make a word, and otherwise the hyphen
// is a shared compound's ("Lese- als auch", "koffie- of thee", "läs- som skriv").
bool is_conjunction_or_word_end(const QString& word)
{
    static const QSet<QString> WORDS{
        QStringLiteral("als"), QStringLiteral("wie"), QStringLiteral("of"), QStringLiteral("tot"),
        QStringLiteral("som"), QStringLiteral("to"),  QStringLiteral("versus"),
    };
    return WORDS.contains(text::casefold(word));
}

// The two-letter abbreviations of "beziehungsweise" and "respektive": a conjunction with their stop.
bool is_abbreviated_conjunction(const QString& word, QStringView after)
{
    const QString folded = text::casefold(word);
    return (folded == u"bzw" || folded == u"resp" || folded == u"bzgl") && after.startsWith(u'.');
}

// Whether any letter of the text is a capital.
bool has_upper(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isUpper(); });
}

bool has_lower(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLower(); });
}

// Whether the joined halves are a word in the case they are written. A small letter may stand for
// a capital (the middle of a word cut twice, "Bundes- verfassungs- gericht", or text set in small
// letters); a capital inside the word ("E-Mail- Adresse" giving "MailAdresse") never stands for a
// small one, so only a word listed so ("McDonald") is known.
bool knows_joined(const spelling::SpellingDictionary& dictionary, const QString& joined)
{
    if (joined.size() > 1 && has_upper(QStringView(joined).mid(1)) && has_lower(joined))
        return dictionary.knows_as_listed(joined);
    return dictionary.knows(joined);
}

// A hyphen at `at` that follows a letter and is followed by white space and a letter; `next` is
// then the position of that letter.
bool is_break_at(QStringView text, qsizetype at, qsizetype* next)
{
    if (at == 0 || !is_hyphen(text.at(at)) || !text.at(at - 1).isLetter())
        return false;
    qsizetype k = at + 1;
    while (k < text.size() && is_blank(text.at(k)))
        ++k;
    if (k == at + 1 || k >= text.size() || !text.at(k).isLetter())
        return false;
    if (next)
        *next = k;
    return true;
}

} // namespace

bool has_line_break_hyphen(QStringView text)
{
    // Normalisation asks this of every text it sees: the hyphens are found by the vectorised search.
    for (const QChar hyphen : {QChar(u'-'), QChar(0x2010)}) {
        for (qsizetype at = text.indexOf(hyphen, 1); at >= 0; at = text.indexOf(hyphen, at + 1)) {
            if (is_break_at(text, at, nullptr))
                return true;
        }
    }
    return false;
}

QString mend(const QString& text, const spelling::SpellingDictionary& dictionary)
{
    // The text is copied into `out` up to each break; the first half is read from `out`, so that a
    // word cut twice ("Arbeits- markt- politik") is decided on what its first break made of it.
    QString out;
    qsizetype copied = 0;
    bool changed = false;
    for (qsizetype at = 1; at + 2 < text.size(); ++at) {
        qsizetype next = 0;
        if (!is_hyphen(text.at(at)) || !is_break_at(text, at, &next))
            continue;
        qsizetype end = next;
        while (end < text.size() && text.at(end).isLetter())
            ++end;
        const QString right = text.mid(next, end - next);
        if (is_conjunction(right) || is_abbreviated_conjunction(right, QStringView(text).mid(end)))
            continue;
        out += QStringView(text).mid(copied, at - copied);
        copied = at;
        qsizetype start = out.size();
        while (start > 0 && out.at(start - 1).isLetter())
            --start;
        const QString left = out.mid(start);
        QString mended;
        if (knows_joined(dictionary, left + right)) {
            mended = left + right;
            // A word cut twice whose first break alone made no word ("Bundes- verfassungs- gericht")
            // is joined whole once its end is there.
            while (true) {
                qsizetype gap = start;
                while (gap > 0 && is_blank(out.at(gap - 1)))
                    --gap;
                if (gap == start || gap < 2 || !is_hyphen(out.at(gap - 1)))
                    break;
                qsizetype before = gap - 1;
                while (before > 0 && out.at(before - 1).isLetter())
                    --before;
                const QString earlier = out.mid(before, gap - 1 - before);
                if (earlier.isEmpty() || !knows_joined(dictionary, earlier + mended))
                    break;
                mended = earlier + mended;
                start = before;
            }
        } else if (is_conjunction_or_word_end(right)) {
            continue;
        } else if ((has_lower(left) && right.at(0).isUpper()) || (dictionary.knows(left) && dictionary.knows(right))) {
            // A capital after the hyphen (outside text set in capitals) begins a word of its own:
            // "E-Mail-Adresse", "Online-Umfrage", "Göteborgs-Posten", "Anglo-Saxon".
            mended = left + text.at(at) + right;
        } else {
            continue;
        }
        out.truncate(start);
        out += mended;
        copied = end;
        changed = true;
        at = end - 1;
    }
    if (!changed)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

QString mend(const QString& text, const QString& language, bool wait)
{
    if (!has_line_break_hyphen(text))
        return text;
    QString chosen = language;
    if (chosen.isEmpty())
        chosen = semantic_search::_detect_supported_query_language(text).value_or(QString());
    const std::shared_ptr<const spelling::SpellingDictionary> dictionary =
        chosen.isEmpty() ? nullptr : spelling::dictionary_for(chosen, wait);
    return dictionary ? mend(text, *dictionary) : text;
}

quint64 mending_stamp()
{
    // Raised whenever the rules above, or the dictionary reader's, read a text otherwise.
    constexpr int RULES = 3;
    static std::mutex lock;
    static QString signature;
    static quint64 stamp = 0;
    const QString now = spelling::dictionary_signature();
    const std::lock_guard guard(lock);
    if (now != signature || stamp == 0) {
        // 64-bit FNV-1a over the rules' number and the dictionary files.
        quint64 hash = 14695981039346656037ULL;
        for (const char byte : QStringLiteral("%1|%2").arg(RULES).arg(now).toUtf8()) {
            hash ^= quint64(static_cast<unsigned char>(byte));
            hash *= 1099511628211ULL;
        }
        signature = now;
        stamp = hash;
    }
    return stamp;
}

} // namespace velmoran::line_break_hyphens
