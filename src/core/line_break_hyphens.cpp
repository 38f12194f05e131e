#include "core/line_break_hyphens.h"

#include "core/semantic_search/semantic_tokens.h"
#include "core/spelling_dictionary.h"
#include "util/text.h"

#include <QSet>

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
// "Vor- und Nachteile"), never a line.
bool is_conjunction(const QString& word)
{
    static const QSet<QString> WORDS{
        QStringLiteral("and"), QStringLiteral("or"),  QStringLiteral("nor"),  QStringLiteral("und"),
        QStringLiteral("oder"), QStringLiteral("bis"), QStringLiteral("y"),    QStringLiteral("e"),
        QStringLiteral("o"),    QStringLiteral("u"),   QStringLiteral("et"),   QStringLiteral("ou"),
        QStringLiteral("ve"),   QStringLiteral("veya"), QStringLiteral("\u0438"), QStringLiteral("\u0438\u043b\u0438"),
        QStringLiteral("en"),   QStringLiteral("och"), QStringLiteral("eller"),
    };
    return WORDS.contains(text::casefold(word));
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
    QString out;
    qsizetype copied = 0;
    for (qsizetype at = 1; at + 2 < text.size(); ++at) {
        qsizetype next = 0;
        if (!is_hyphen(text.at(at)) || !is_break_at(text, at, &next))
            continue;
        qsizetype start = at;
        while (start > 0 && text.at(start - 1).isLetter())
            --start;
        qsizetype end = next;
        while (end < text.size() && text.at(end).isLetter())
            ++end;
        const QString left = text.mid(start, at - start);
        const QString right = text.mid(next, end - next);
        if (is_conjunction(right))
            continue;
        QString mended;
        if (dictionary.knows(left + right))
            mended = left + right;
        else if (dictionary.knows(left) && dictionary.knows(right))
            mended = left + text.at(at) + right;
        else
            continue;
        out += QStringView(text).mid(copied, start - copied);
        out += mended;
        copied = end;
        at = end - 1;
    }
    if (copied == 0)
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
    constexpr int RULES = 2;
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
