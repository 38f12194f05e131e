/*
 * Cuts neighbouring text chunks into sentences and makes candidates for embedding from them,
 * ranked by how well their words match a query. The chunks are merged on their overlap and
 * normalised, each sentence gets its tokens and query evidence once, and each complete sentence
 * then grows a display window and is split into embedding units. One folding and tokenising path
 * serves the query match, the topic comparison and the duplicate signatures, so their tokens are
 * comparable. Sentence positions are code-point offsets while QString counts UTF-16 units; an
 * offset table translates between them. The candidates end in a supported and an unsupported list,
 * from which a bounded selection is drawn.
 */
#include "core/semantic_passage_focus.h"

#include "core/semantic_sentence_boundaries.h"
#include "util/text.h"

#include "util/sequence_matcher.h"

#include <QRegularExpression>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

namespace velmoran {

namespace {

// Covers kana, the two main ideograph blocks and the compatibility ideographs, all in the BMP. The
// pair building in tokens_of_folded() takes one UTF-16 unit per character and relies on that.
bool is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
           || (c >= 0xF900 && c <= 0xFAFF);
}

// Marks that may follow the final full stop. complete_end() steps back over them, so a sentence
// ending in a full stop and a closing quote still counts as finished.
bool is_closer(char32_t c)
{
    switch (c) {
    case U'"': case U'\'': case U'\u201D': case U'\u2019': case U'\u00BB': case U'\uFF09': case U')':
    case U']': case U'}': case U'\u300D': case U'\u300F': case U'\u3011':
        return true;
    default:
        return false;
    }
}

bool is_sentence_ending(char32_t c)
{
    switch (c) {
    case U'.': case U'!': case U'?': case U'\u3002': case U'\uFF01': case U'\uFF1F':
        return true;
    default:
        return false;
    }
}

// Punctuation that cannot open a sentence and so shows that its beginning was cut off. Opening
// brackets and opening curly quotes are left out on purpose of the test: they may precede a
// capital letter.
bool is_incomplete_opening(char32_t c)
{
    switch (c) {
    case U',': case U';': case U':': case U'.': case U'!': case U'?': case U')': case U']': case U'}':
    case U'\u00BB': case U'\u201D': case U'\u2019': case U'\u3001': case U'\uFF0C': case U'\uFF1B':
    case U'\uFF1A':
        return true;
    default:
        return false;
    }
}

// A printed page number standing in front of a sentence, optionally after a page word. A bare
// number counts only at the start of the text: further on, "25 participants took part." is a
// sentence that begins with a number, not a page marker.
const QRegularExpression& page_marker_with_word()
{
    // At most three digits followed by white space, so a year such as "2019" is not taken for a
    // page number. The look-ahead demands further text, so a marker standing alone is not removed.
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*(?:page|sayfa|seite|página|страница)\s*\d{1,3}\s+(?=\S))"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression& page_marker_any()
{
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*(?:(?:page|sayfa|seite|página|страница)\s*)?\d{1,3}\s+(?=\S))"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// Whether a page marker could begin with this character: white space, a page word's first letter
// (in any case), a digit (a bare number, first sentence only) or anything outside ASCII, which is
// left to the expressions.
bool may_start_page_marker(QChar first, bool first_sentence)
{
    const char16_t c = first.unicode();
    if (c >= 0x80 || c <= 0x20)
        return true;
    if (c == u'p' || c == u'P' || c == u's' || c == u'S')
        return true;
    return first_sentence && c >= u'0' && c <= u'9';
}

QString strip_page_marker(const QString& sentence, bool first_sentence)
{
    // This cheap look at the first character spares most sentences a run of the regular
    // expression.
    if (sentence.isEmpty() || !may_start_page_marker(sentence.front(), first_sentence))
        return sentence;
    // "12 Results were stable." loses its number only as the first sentence; "Page 12 Results were
    // stable." loses the marker anywhere.
    const QRegularExpression& re = first_sentence ? page_marker_any() : page_marker_with_word();
    const QRegularExpressionMatch match = re.match(sentence);
    if (!match.hasMatch())
        return sentence;
    return text::strip(sentence.mid(match.capturedEnd()));
}

// The code point at unit `k`, advancing `k` past it; a lone surrogate is a code point of its own.
char32_t next_code_point(QStringView s, qsizetype& k)
{
    const QChar c = s[k++];
    if (c.isHighSurrogate() && k < s.size() && s[k].isLowSurrogate())
        return QChar::surrogateToUcs4(c, s[k++]);
    return c.unicode();
}

bool complete_start(QStringView s)
{
    if (s.isEmpty())
        return false;
    // `k` stays behind the first code point; the last line of this function uses it to read the
    // second one.
    qsizetype k = 0;
    const char32_t front = next_code_point(s, k);
    if (is_incomplete_opening(front))
        return false;
    for (qsizetype at = 0; at < s.size();) {
        const char32_t c = next_code_point(s, at);
        // The first letter found decides, whatever precedes it: a quoted "The" passes and "(see"
        // fails on its small letter. Letters of scripts without case are not lower case and pass.
        if (!u_isalpha(UChar32(c)))
            continue;
        if (is_cjk(c))
            return true;
        return !u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE);
    }
    // Reached only when the text holds no letter at all, for example "42.".
    if (u_isdigit(UChar32(front)))
        return true;
    return is_cjk(front) || (k < s.size() && is_cjk(next_code_point(s, k)));
}

// Every closer, blank and final mark lies in the BMP outside the surrogates, so the end can be
// read unit by unit.
bool complete_end(QStringView s)
{
    // Walks back over white space and closers to the last mark that matters. Text made only of
    // these reaches 0 and is not a complete end.
    qsizetype k = s.size();
    while (k > 0 && (text::is_space(char32_t(s[k - 1].unicode())) || is_closer(s[k - 1].unicode())))
        --k;
    return k > 0 && is_sentence_ending(s[k - 1].unicode());
}

// Nothing for the clean-up below to change: no soft hyphen, tab, form or line feed, vertical tab
// or double blank, and no white space at either end.
bool spaces_already_normal(QStringView text)
{
    // Empty text also answers false; the full clean-up then returns it empty.
    if (text.isEmpty() || text::is_space(char32_t(text.front().unicode())) || text::is_space(char32_t(text.back().unicode())))
        return false;
    bool previous_blank = false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Nearly every character leaves here after two comparisons. A no-break space counts as an
        // ordinary character, as it does in the clean-up.
        if (u > 0x20 && u != 0x00AD) {
            previous_blank = false;
            continue;
        }
        // A line feed sends the text through the full clean-up even if it is already clean, since
        // judging its surroundings here would repeat that work. The result is the same text.
        if (u == 0x00AD || u == u'\t' || u == u'\f' || u == u'\v' || u == u'\n')
            return false;
        const bool blank = u == u' ';
        if (blank && previous_blank)
            return false;
        previous_blank = blank;
    }
    return true;
}

} // namespace

// Idempotent, and callers rely on it: offsets taken from one normalised text must fit after a
// second pass. A blank, a tab and another blank become one blank, and four line feeds with blanks
// around them become two.
QString _normalize_spaces(const QString& text)
{
    if (spaces_already_normal(text))
        return text;
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Dropped without a replacement, so the two halves of a hyphenated word join again.
        if (c == QChar(0x00AD))
            continue;
        const bool blank = c == u' ' || c == u'\t' || c == u'\f' || c == u'\v';
        if (blank) {
            if (!out.endsWith(u' '))
                out += u' ';
            continue;
        }
        out += c;
    }
    // Blanks around line feeds go first; otherwise lines holding only a blank would break up a run
    // and the next expression would not see three line feeds in a row.
    static const QRegularExpression around_line_feed(QStringLiteral(" ?\n ?"));
    out.replace(around_line_feed, QStringLiteral("\n"));
    static const QRegularExpression many_line_feeds(QStringLiteral("\n{3,}"));
    out.replace(many_line_feeds, QStringLiteral("\n\n"));
    return text::strip(out);
}

// `locale` has no influence on the result. The start and end of a span describe the range in the
// normalised text before trimming and marker removal, so `text` can be shorter than that range.
std::vector<SentenceSpan> sentence_spans(const QString& text, const QString& locale)
{
    Q_UNUSED(locale);
    std::vector<SentenceSpan> spans;
    const QString normalized = _normalize_spaces(text);
    if (normalized.isEmpty())
        return spans;
    // Without surrogates a code-point offset is a unit offset.
    const bool bmp_only = std::none_of(normalized.cbegin(), normalized.cend(), [](QChar c) { return c.isSurrogate(); });
    // The table is built only for text with surrogates; otherwise `unit` returns the offset
    // itself.
    const std::vector<qsizetype> offsets = bmp_only ? std::vector<qsizetype>() : text::utf16_offsets(normalized);
    const auto unit = [&](qsizetype at) { return bmp_only ? at : offsets[size_t(at)]; };
    bool first = true;
    for (const auto& [start, end] : sentence_ranges(normalized)) {
        const QString raw = normalized.mid(unit(start), unit(end) - unit(start));
        QString sentence = strip_page_marker(text::strip(raw), first);
        // Cleared before the emptiness test, so a first range that yields nothing still uses up
        // the chance to hold a bare page number.
        first = false;
        if (sentence.isEmpty())
            continue;
        // Both flags are worked out before the sentence is moved into the span; inside the braces
        // the move would come first and leave nothing to test.
        const bool starts = complete_start(sentence);
        const bool ends = complete_end(sentence);
        spans.push_back({std::move(sentence), start, end, starts, ends});
    }
    return spans;
}

// ---- Tokens ----------------------------------------------------------------------------------------

namespace {

// Tokens reach the look-up folded and without accents, so an accented word needs its plain
// spelling here as well: "için" is looked up as "icin".
constexpr auto STOPWORDS = std::to_array<std::u16string_view>({
    u"the", u"and", u"or", u"but", u"not", u"with", u"without", u"from", u"into", u"that", u"this", u"these", u"those", u"when", u"where", u"which", u"while", u"after", u"before", u"than", u"then", u"only", u"also", u"can", u"could", u"would", u"should", u"does", u"did", u"has", u"have", u"had", u"its", u"for", u"are", u"was", u"were", u"being", u"been", u"through", u"about", u"over", u"under", u"of", u"in", u"on", u"to", u"is", u"as", u"by", u"ve", u"veya", u"ama", u"degil", u"değil", u"ile", u"icin", u"için", u"sonra", u"once", u"önce", u"olan", u"olarak", u"bir", u"bu", u"da", u"de", u"mi", u"gibi", u"del", u"la", u"las", u"el", u"los", u"un", u"una", u"unos", u"unas", u"pero", u"con", u"sin", u"por", u"para", u"que", u"como", u"cuando", u"donde", u"al", u"en", u"se", u"der", u"die", u"das", u"den", u"dem", u"des", u"ein", u"eine", u"einer", u"einem", u"einen", u"eines", u"und", u"oder", u"aber", u"nicht", u"mit", u"ohne", u"le", u"les", u"une", u"du", u"et", u"ou", u"mais", u"pas", u"avec", u"sans", u"pour", u"par", u"qui", u"dans", u"sur", u"apres", u"après", u"avant", u"des", u"и", u"или", u"но", u"не", u"без", u"из", u"от", u"до", u"после", u"перед", u"как", u"что", u"который", u"которая", u"которые", u"это", u"этот", u"эта", u"эти", u"不是", u"而是", u"由于", u"因为", u"所以", u"以及", u"或者", u"这个", u"一种", u"通过", u"之后", u"之前", u"では", u"なく", u"だけ", u"より", u"から", u"まで", u"その", u"この", u"ため", u"して", u"いる", u"なる"
});

const QSet<QString>& stopwords()
{
    // Built once, on first use. Each entry is copied into a QString of its own, and a repeated
    // word takes one place.
    static const QSet<QString> set = [] {
        QSet<QString> s;
        for (const auto& w : STOPWORDS)
            s.insert(QString(reinterpret_cast<const QChar*>(w.data()), qsizetype(w.size())));
        return s;
    }();
    return set;
}

// No stop word is longer than this (in UTF-16 units): longer tokens need no look-up.
constexpr qsizetype LONGEST_STOPWORD = [] {
    std::size_t longest = 0;
    for (const auto& w : STOPWORDS)
        longest = std::max(longest, w.size());
    return qsizetype(longest);
}();

bool is_stopword(const QString& token)
{
    // The length test comes first because it is far cheaper than hashing. The longest entries,
    // such as "without", have seven units, so "participants" is never looked up.
    return token.size() <= LONGEST_STOPWORD && stopwords().contains(token);
}

// Hyphens, underscores and apostrophes are no token characters and split a word: "e5-large" gives
// "e5" and "large".
bool is_token_char(char32_t c)
{
    // ASCII letters and digits are the only ASCII characters ICU counts as either.
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    return u_isalpha(UChar32(c)) || u_isdigit(UChar32(c));
}

QString fold_case(const QString& s)
{
    // If case folding throws, plain lower-casing is used, so folding a text does not fail at this
    // step. The result may then still hold a sharp s, which _search_fold() replaces itself.
    try {
        return text::casefold(s);
    } catch (...) {
        return s.toLower();
    }
}

qsizetype cp_len(const QString& s)
{
    return text::length(s);
}

} // namespace

// Counts distinct words: "des" is listed twice above and counts once.
int _stopword_count()
{
    return int(stopwords().size());
}

// Reduces spelling variants to one form for comparison, not for display. Query and passage must
// both pass through here, since the result stays decomposed and would not equal normally composed
// text.
QString _search_fold(const QString& value)
{
    // ASCII text is only lower-cased: NFKC, NFKD and the mark removal leave it as it is.
    bool ascii = true;
    for (const QChar c : value)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        return value.toLower();
    // Compatibility forms are resolved before case folding, so a full-width capital A first
    // becomes an ordinary A and then "a".
    QString s = fold_case(text::normalize(value, text::NormalForm::NFKC));
    // The dotless i has no decomposition, so removing marks would leave it distinct from "i".
    s.replace(QChar(0x0131), u'i');
    s.replace(QChar(0x00DF), QStringLiteral("ss"));
    s = text::normalize(s, text::NormalForm::NFKD);
    std::u32string kept;
    // After the decomposition an accent is a character of its own, so "é" is kept as "e". Only
    // non-spacing marks are dropped.
    for (const char32_t c : text::to_code_points(s))
        if (u_charType(UChar32(c)) != U_NON_SPACING_MARK)
            kept.push_back(c);
    return text::from_code_points(kept);
}

namespace {

// The tokens of an already folded text.
QStringList tokens_of_folded(const QString& folded, bool remove_stopwords)
{
    QStringList out;
    // Room for a word every six units or so: most texts then never grow the list.
    out.reserve(folded.size() / 6 + 4);
    // A sentence has few distinct tokens: scanning them is cheaper than hashing each one, until
    // the list grows long enough for a set to pay.
    constexpr qsizetype SCANNED_TOKENS = 16;
    QSet<QString> seen;
    bool indexed = false;
    // A token is kept when it is longer than one character or a single CJK character.
    const auto keep = [&](QString token, qsizetype code_points, char32_t first) {
        // Single letters and digits carry too little meaning to match on; a single CJK character
        // can be a word.
        if (code_points <= 1 && !(code_points == 1 && is_cjk(first)))
            return;
        if (remove_stopwords && is_stopword(token))
            return;
        // On reaching 16 tokens the list is copied into the set once; from then on both are kept
        // in step. The list remains the result, in order of first appearance.
        if (!indexed && out.size() >= SCANNED_TOKENS) {
            seen = QSet<QString>(out.begin(), out.end());
            indexed = true;
        }
        if (indexed ? seen.contains(token) : out.contains(token))
            return;
        if (indexed)
            seen.insert(token);
        out << std::move(token);
    };
    // Collects the CJK characters of the whole text, with whatever stood between them left out, so
    // pairs also form across blanks and punctuation.
    QString cjk;
    qsizetype cjk_count = 0;
    qsizetype token_start = -1;
    qsizetype token_points = 0;
    char32_t token_first = 0;
    const qsizetype n = folded.size();
    // Runs one step past the end: with `c` at 0 the final pass closes a token that reaches the end
    // of the text.
    for (qsizetype i = 0; i <= n;) {
        char32_t c = 0;
        qsizetype width = 1;
        if (i < n) {
            const QChar u = folded[i];
            c = u.unicode();
            if (u.isHighSurrogate() && i + 1 < n && folded[i + 1].isLowSurrogate()) {
                c = QChar::surrogateToUcs4(u, folded[i + 1]);
                width = 2;
            }
        }
        // CJK characters are letters too, so an unbroken run first becomes one token and its pairs
        // follow at the end. "免疫療法 trial" gives 免疫療法, trial, 免疫, 疫療 and 療法.
        if (i < n && is_token_char(c)) {
            if (token_start < 0) {
                token_start = i;
                token_points = 0;
                token_first = c;
            }
            ++token_points;
        } else if (token_start >= 0) {
            keep(folded.mid(token_start, i - token_start), token_points, token_first);
            token_start = -1;
        }
        if (i < n && is_cjk(c)) {
            cjk += folded.mid(i, width);
            ++cjk_count;
        }
        i += width;
    }
    // CJK characters are all BMP here, one UTF-16 unit each.
    if (cjk_count == 1) {
        // A lone CJK character has no neighbour to pair with and is kept by itself; keep() drops
        // it if it already stood as a token.
        keep(cjk, 1, cjk[0].unicode());
    } else {
        for (qsizetype i = 0; i + 1 < cjk.size(); ++i)
            keep(cjk.mid(i, 2), 2, cjk[i].unicode());
    }
    return out;
}

} // namespace

QStringList _meaningful_tokens(const QString& value, bool remove_stopwords)
{
    return tokens_of_folded(_search_fold(value), remove_stopwords);
}

// Includes sentences that are incomplete at either end; the flags that tell them apart are lost
// here.
QStringList split_sentences(const QString& text, const QString& locale)
{
    QStringList out;
    for (const SentenceSpan& span : sentence_spans(text, locale))
        out << span.text;
    return out;
}

QString _normalize_passage_locale(const QString& locale)
{
    // What this returns is its own normal form, and callers pass it back once per sentence.
    if (locale == u"other" || SUPPORTED_PASSAGE_LOCALES.contains(locale))
        return locale;
    QString s = fold_case(text::strip(locale));
    // Underscores become hyphens first, so one cut serves both notations: "ZH_tw" turns into
    // "zh-tw" and then "zh". A language outside the supported set becomes "other".
    s.replace(u'_', u'-');
    s = s.section(u'-', 0, 0);
    return SUPPORTED_PASSAGE_LOCALES.contains(s) ? s : QStringLiteral("other");
}

// ---- Merging chunks ---------------------------------------------------------------------------------

QString merge_adjacent_chunks(const QStringList& chunks, qsizetype maximum_overlap)
{
    // One chunk has nothing to overlap; the code-point round trip below keeps every unit as it is.
    if (chunks.size() == 1)
        return _normalize_spaces(chunks.front());
    // Merging works on code points, so a cut at the overlap cannot separate the halves of a
    // surrogate pair.
    std::u32string merged;
    bool first = true;
    for (const QString& chunk : chunks) {
        const std::u32string next = text::to_code_points(_normalize_spaces(chunk));
        if (next.empty())
            continue;
        if (first) {
            merged = next;
            first = false;
            continue;
        }
        // A negative `maximum_overlap` counts as 0, which skips the search and simply places the
        // chunks one after another.
        const qsizetype largest
            = std::min({qsizetype(merged.size()), qsizetype(next.size()), std::max<qsizetype>(0, maximum_overlap)});
        qsizetype accepted = 0;
        // The longest overlap is tried first so that no repeated text is left behind. Matches
        // under 20 characters are ignored, since short repeats occur by chance.
        for (qsizetype size = largest; size >= 20; --size) {
            const size_t at = merged.size() - size_t(size);
            if (merged.compare(at, size_t(size), next, 0, size_t(size)) != 0)
                continue;
            // At least one edge of the overlap must fall between words; a match that starts and
            // ends inside words is taken for a coincidence and a shorter one is tried.
            const bool clean_left = at == 0 || !is_token_char(merged[at - 1]);
            const bool clean_right = size_t(size) >= next.size() || !is_token_char(next[size_t(size)]);
            if (clean_left || clean_right) {
                accepted = size;
                break;
            }
        }
        if (accepted > 0) {
            // Only the part behind the overlap is added. If the merged text ends in " the trial
            // enrolled adults" and the next chunk starts with these words without the first blank,
            // followed by " in 2 centres", 25 characters match and only " in 2 centres" is
            // appended, given a sufficient limit.
            merged.append(next, size_t(accepted), std::u32string::npos);
        } else {
            // Chunks without a shared part are joined as separate paragraphs. display_window()
            // does not grow across such a gap, so unrelated chunks are not shown as running text.
            merged.append(U"\n\n");
            merged.append(next);
        }
    }
    return text::from_code_points(merged);
}

// ---- Lexical evidence -------------------------------------------------------------------------------

namespace {

// The affinity rules over one character type: UTF-16 units when neither token holds a surrogate
// pair (then units are code points), code points otherwise.
// `sorted_a` and `sorted_b` give the characters of `a` and `b` in order, asked for only by the
// pairs that get that far.
template <typename Char, typename SortedA, typename SortedB>
double affinity_of(std::basic_string_view<Char> a, std::basic_string_view<Char> b, const QString& left,
                   const QString& right, SortedA sorted_a, SortedB sorted_b)
{
    // Words under four characters count only when equal, and the callers deal with equality before
    // coming here.
    if (a.size() < 4 || b.size() < 4)
        return 0.0;
    const auto shorter = a.size() <= b.size() ? a : b;
    const auto longer = a.size() <= b.size() ? b : a;
    // Containment settles the matter and later rules are not tried. "trial" in "trials" covers 5
    // of 6 characters and gives 0.88; "therapy" in "immunotherapy" covers 7 of 13, below 0.55, and
    // gives 0.82 as a suffix; "port" in "transport" is too short for that and gives 0.
    if (longer.find(shorter) != std::basic_string_view<Char>::npos) {
        if (double(shorter.size()) >= 0.55 * double(longer.size()))
            return 0.88;
        const bool prefix = longer.substr(0, shorter.size()) == shorter;
        const bool suffix = longer.substr(longer.size() - shorter.size()) == shorter;
        if (shorter.size() >= 5 && (prefix || suffix))
            return 0.82;
        return 0.0;
    }
    // Catches inflected forms with a common stem: "treatment" and "treating" share "treat", and 5
    // is at least 0.6 times 8, so the result is 0.76.
    size_t common = 0;
    while (common < shorter.size() && a[common] == b[common])
        ++common;
    if (common >= 4 && double(common) >= 0.6 * double(shorter.size()))
        return 0.76;
    // The similarity is at most 2 * (characters the two share as multisets) / (total length);
    // most pairs fail that bound, which costs far less than matching blocks.
    const double total = double(a.size() + b.size());
    // Length alone rules out many pairs: with 6 and 9 characters at most 12 of 15 can match, below
    // the 12.6 required. No sorting is needed to know this.
    if (2.0 * double(shorter.size()) < 0.84 * total)
        return 0.0;
    const std::basic_string_view<Char> sa = sorted_a();
    const std::basic_string_view<Char> sb = sorted_b();
    size_t shared = 0;
    // Walks both sorted words together and counts common characters with their repeats; in each
    // step the smaller character advances.
    for (size_t i = 0, j = 0; i < sa.size() && j < sb.size();) {
        if (sa[i] == sb[j]) {
            ++shared;
            ++i;
            ++j;
        } else if (sa[i] < sb[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    if (2.0 * double(shared) < 0.84 * total)
        return 0.0;
    // The costly comparison, reached by few pairs. "hemoglobin" and "haemoglobin" match in 10
    // characters each, so the ratio is 20/21 and the affinity 0.72.
    if (SequenceMatcher(left, right, AutoJunk::Off).ratio() >= 0.84)
        return 0.72;
    return 0.0;
}

bool has_surrogates(const QString& s)
{
    for (const QChar c : s)
        if (c.isSurrogate())
            return true;
    return false;
}

std::u16string_view units_of(const QString& s)
{
    // A view without a copy: it is valid only while the string exists and stays unchanged.
    return {reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size())};
}

// A sorted copy of a word, on the stack unless the word is unusually long.
template <typename Char>
class SortedWord {
public:
    explicit SortedWord(std::basic_string_view<Char> word) : _word(word) {}
    // The returned view points into this object's own buffer, so it must not outlive the object.
    // Sorting a copy leaves the word itself in order for the other rules.
    std::basic_string_view<Char> operator()()
    {
        Char* out = _stack.data();
        if (_word.size() > _stack.size()) {
            _heap.assign(_word);
            out = _heap.data();
        } else {
            std::copy(_word.begin(), _word.end(), out);
        }
        std::sort(out, out + _word.size());
        return {out, _word.size()};
    }

private:
    std::basic_string_view<Char> _word;
    std::array<Char, 48> _stack;
    std::basic_string<Char> _heap;
};

// A token compared with many others: what the affinity rules read of it is worked out once.
class AffinityToken {
public:
    // Stores the address of the string, so the string must outlive this object and stay in place.
    // In evidence_from_tokens() the token lists fulfil that.
    explicit AffinityToken(const QString& text) : _text(&text), _surrogates(has_surrogates(text)) {}

    const QString& text() const { return *_text; }
    bool surrogates() const { return _surrogates; }
    std::u16string_view units() const { return units_of(*_text); }
    std::u32string_view points()
    {
        // Each derived form is made at first request and then kept. The views handed out point
        // into these members, so the token must not be moved while one is in use.
        if (!_points)
            _points = text::to_code_points(*_text);
        return *_points;
    }
    std::u16string_view sorted_units()
    {
        if (!_sorted_units) {
            _sorted_units = std::u16string(units());
            std::sort(_sorted_units->begin(), _sorted_units->end());
        }
        return *_sorted_units;
    }
    std::u32string_view sorted_points()
    {
        if (!_sorted_points) {
            _sorted_points = std::u32string(points());
            std::sort(_sorted_points->begin(), _sorted_points->end());
        }
        return *_sorted_points;
    }

private:
    const QString* _text;
    bool _surrogates;
    std::optional<std::u32string> _points;
    std::optional<std::u16string> _sorted_units;
    std::optional<std::u32string> _sorted_points;
};

// _fuzzy_token_affinity of the two tokens.
double prepared_affinity(AffinityToken& left, AffinityToken& right)
{
    if (left.text() == right.text())
        return 1.0;
    // One word with surrogates moves both to code points, because the two sides must be compared
    // in the same unit and a surrogate half must not count as a letter.
    if (!left.surrogates() && !right.surrogates())
        return affinity_of(left.units(), right.units(), left.text(), right.text(),
                           [&] { return left.sorted_units(); }, [&] { return right.sorted_units(); });
    return affinity_of(left.points(), right.points(), left.text(), right.text(),
                       [&] { return left.sorted_points(); }, [&] { return right.sorted_points(); });
}

} // namespace

// Variant for a single pair, which keeps nothing for later comparisons; prepared_affinity()
// applies the same rules. The result is one of 0, 0.72, 0.76, 0.82, 0.88 and 1.
double _fuzzy_token_affinity(const QString& left, const QString& right)
{
    if (left == right)
        return 1.0;
    if (!has_surrogates(left) && !has_surrogates(right)) {
        const std::u16string_view a = units_of(left);
        const std::u16string_view b = units_of(right);
        return affinity_of(a, b, left, right, SortedWord<char16_t>(a), SortedWord<char16_t>(b));
    }
    const std::u32string a = text::to_code_points(left);
    const std::u32string b = text::to_code_points(right);
    return affinity_of(std::u32string_view(a), std::u32string_view(b), left, right,
                       SortedWord<char32_t>(a), SortedWord<char32_t>(b));
}

namespace {

// Both lists must already be folded and free of repeats. The two sides are not interchangeable:
// coverage measures how much of the query is found, while extra passage words only lower the
// density.
LexicalEvidence evidence_from_tokens(const QStringList& query_tokens, const QStringList& passage_tokens)
{
    LexicalEvidence evidence;
    if (query_tokens.isEmpty() || passage_tokens.isEmpty())
        return evidence;
    double affinity_sum = 0.0;
    // Each passage token meets every query token it does not equal: read it once.
    std::vector<AffinityToken> candidates;
    for (const QString& token : query_tokens) {
        if (passage_tokens.contains(token)) {
            evidence.exact_terms << token;
            affinity_sum += 1.0;
            continue;
        }
        // Prepared only when a query token has no exact partner. Later tokens reuse the list,
        // which cannot be empty again because the passage has at least one token.
        if (candidates.empty()) {
            candidates.reserve(size_t(passage_tokens.size()));
            for (const QString& candidate : passage_tokens)
                candidates.emplace_back(candidate);
        }
        AffinityToken asked(token);
        double best = 0.0;
        QString match;
        for (AffinityToken& candidate : candidates) {
            const double affinity = prepared_affinity(asked, candidate);
            // Strictly greater, so of equally good passage tokens the first one is reported.
            if (affinity > best) {
                best = affinity;
                match = candidate.text();
            }
        }
        if (best > 0.0) {
            const std::pair<QString, QString> pair{token, match};
            if (std::find(evidence.fuzzy_terms.begin(), evidence.fuzzy_terms.end(), pair) == evidence.fuzzy_terms.end())
                evidence.fuzzy_terms.push_back(pair);
            affinity_sum += best;
        }
    }
    const qsizetype n = query_tokens.size();
    // Looks for the query tokens side by side in the passage's token list. That list keeps stop
    // words and names each word once, so a stop word between two query words prevents a phrase
    // match.
    for (qsizetype start = 0; start + n <= passage_tokens.size() && !evidence.phrase_match; ++start) {
        bool all = true;
        for (qsizetype k = 0; k < n && all; ++k)
            all = passage_tokens[start + k] == query_tokens[k];
        evidence.phrase_match = all;
    }
    // Two query tokens, one exact and one at 0.76, in a passage of 20 tokens give coverage 0.88.
    // The score adds 0.125 for the exact half and 0.1 for density, 1.105 in all. The most it can
    // reach is 1.65.
    const double coverage = affinity_sum / double(n);
    const double exact_ratio = double(evidence.exact_terms.size()) / double(n);
    const double density = std::min(
        0.15, double(evidence.exact_terms.size() + qsizetype(evidence.fuzzy_terms.size())) / double(passage_tokens.size()));
    const double score = coverage + 0.25 * exact_ratio + (evidence.phrase_match ? 0.25 : 0.0) + density;
    // Rounding removes differences in the last bits, so scores that should be equal compare as
    // equal when the pool is sorted.
    evidence.coverage = text::round_half_even(coverage, 8);
    evidence.score = text::round_half_even(score, 8);
    return evidence;
}

QStringList without_stopwords(const QStringList& tokens)
{
    QStringList out;
    out.reserve(tokens.size());
    for (const QString& t : tokens)
        if (!is_stopword(t))
            out << t;
    return out;
}

} // namespace

// Stop words leave the query but stay in the passage. A query made only of stop words has no
// tokens left and yields empty evidence.
LexicalEvidence lexical_evidence(const QString& query, const QString& passage)
{
    return evidence_from_tokens(_meaningful_tokens(query, true), _meaningful_tokens(passage, false));
}

// ---- Embedding units --------------------------------------------------------------------------------

namespace {

// One such character is enough, so a Latin sentence with a single CJK word follows the CJK rules
// for splitting.
bool holds_cjk(const QString& s)
{
    for (const char32_t c : text::to_code_points(s))
        if (is_cjk(c))
            return true;
    return false;
}

// Counts words as tokens_of_folded() delimits them, but on unfolded text and with repeats. The
// flag is true while each word begins with a capital; a word starting with a digit clears it, and
// text without words leaves it true.
int word_token_count(const QString& s, bool* all_capitalised = nullptr)
{
    int count = 0;
    bool capitalised = true;
    bool in_token = false;
    for (const char32_t c : text::to_code_points(s)) {
        if (is_token_char(c)) {
            if (!in_token) {
                ++count;
                capitalised = capitalised && u_hasBinaryProperty(UChar32(c), UCHAR_UPPERCASE);
            }
            in_token = true;
        } else {
            in_token = false;
        }
    }
    if (all_capitalised)
        *all_capitalised = capitalised;
    return count;
}

// Trims separators, brackets and quotes left over at a cut. Full stops are not trimmed, so the
// last piece keeps its end mark.
QString strip_piece(const QString& s)
{
    static constexpr QStringView trim = u" \t\r\n,;:：，；–—()[]{}\"'“”‘’";
    qsizetype a = 0;
    qsizetype b = s.size();
    while (a < b && trim.contains(s[a]))
        ++a;
    while (b > a && trim.contains(s[b - 1]))
        --b;
    return s.mid(a, b - a);
}

} // namespace

QStringList _semantic_embedding_units(const QString& sentence, const QString& locale)
{
    const QString s = _normalize_spaces(sentence);
    if (s.isEmpty())
        return {};
    const QString normalized_locale = _normalize_passage_locale(locale);
    // Any CJK character in the text selects these limits even when the locale names another
    // language. Such text says more per character, hence 72 instead of 150.
    const bool cjk = normalized_locale == u"ja" || normalized_locale == u"zh" || holds_cjk(s);
    if (cp_len(s) < (cjk ? 72 : 150))
        return {s};
    // A comma splits only before white space, so "1,200" stays whole; full-width commas need none
    // after them. Ordinary hyphens are no separators.
    static const QRegularExpression separator(QStringLiteral(R"(\s*(?:[;:–—]|,(?=\s)|[，；：])\s*)"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    // The whole sentence is always the first unit, and shorter clauses only add to it. Focusing
    // recognises it by comparing it with the sentence text.
    QStringList units{s};
    for (const QString& raw : s.split(separator)) {
        const QString piece = strip_piece(raw);
        if (piece.isEmpty() || piece == s || units.contains(piece))
            continue;
        if (cjk) {
            int cjk_count = 0;
            // Four CJK characters are required, so that particles and short labels do not become
            // units of their own.
            for (const char32_t c : text::to_code_points(piece))
                cjk_count += is_cjk(c) ? 1 : 0;
            if (cjk_count < 4)
                continue;
        } else {
            bool capitalised = false;
            const int tokens = word_token_count(piece, &capitalised);
            // A clause needs two words and ten characters. Up to five words that all begin with a
            // capital look like a name or a heading, for example "United Kingdom", and are left
            // out.
            if (tokens < 2 || cp_len(piece) < 10 || (tokens <= 5 && capitalised))
                continue;
        }
        units << piece;
    }
    return units;
}

// ---- Signatures and near duplicates -------------------------------------------------------------------

namespace {

// Expects distinct tokens in text order. The joined text keeps that order, the set ignores it, and
// the shingles of three neighbours record it locally: four tokens give two shingles, fewer than
// three give none.
PassageSignature signature_of_tokens(const QStringList& tokens)
{
    PassageSignature signature;
    signature.normalized = tokens.join(u' ');
    signature.tokens = QSet<QString>(tokens.begin(), tokens.end());
    if (tokens.size() >= 3)
        signature.token_shingles.reserve(tokens.size() - 2);
    for (qsizetype i = 0; i + 2 < tokens.size(); ++i) {
        QString shingle;
        shingle.reserve(tokens[i].size() + tokens[i + 1].size() + tokens[i + 2].size() + 2);
        // The separator is neither a letter nor a digit, so it cannot occur in a token and two
        // different triples cannot produce the same shingle.
        shingle.append(tokens[i]).append(QChar(0x241F)).append(tokens[i + 1]).append(QChar(0x241F)).append(tokens[i + 2]);
        signature.token_shingles.insert(std::move(shingle));
    }
    return signature;
}

} // namespace

PassageSignature passage_signature(const QString& text)
{
    return signature_of_tokens(_meaningful_tokens(text, false));
}

namespace {

PassageSignature as_signature(const PassageText& value)
{
    if (const auto* s = std::get_if<PassageSignature>(&value))
        return *s;
    return passage_signature(std::get<QString>(value));
}

// The sets are copied because intersect() and unite() change the set they are called on. Two empty
// sets count as 0, not as equal.
double jaccard(const QSet<QString>& a, const QSet<QString>& b)
{
    const qsizetype shared = QSet<QString>(a).intersect(b).size();
    const qsizetype united = QSet<QString>(a).unite(b).size();
    return united == 0 ? 0.0 : double(shared) / double(united);
}

} // namespace

bool passages_are_near_duplicates(const PassageText& left_value, const PassageText& right_value)
{
    const PassageSignature left = as_signature(left_value);
    const PassageSignature right = as_signature(right_value);
    // Two passages without any tokens count as duplicates of each other; one of them beside a
    // passage with tokens does not.
    if (left.normalized.isEmpty() || right.normalized.isEmpty())
        return left.normalized.isEmpty() && right.normalized.isEmpty();
    if (left.normalized == right.normalized)
        return true;
    const qsizetype left_length = cp_len(left.normalized);
    const qsizetype right_length = cp_len(right.normalized);
    const bool left_shorter = left_length <= right_length;
    const QString& shorter = left_shorter ? left.normalized : right.normalized;
    const QString& longer = left_shorter ? right.normalized : left.normalized;
    const qsizetype shorter_length = std::min(left_length, right_length);
    const qsizetype longer_length = std::max(left_length, right_length);
    // One passage holds the other. With 100 characters the shorter needs 65, so a single sentence
    // inside a long paragraph remains a result of its own.
    if (shorter_length >= 40 && longer.contains(shorter) && double(shorter_length) >= 0.65 * double(longer_length))
        return true;
    // With fewer than six tokens a few shared words would already give high ratios, so short
    // passages are judged only by the tests above.
    if (left.tokens.size() < 6 || right.tokens.size() < 6)
        return false;
    const qsizetype shared = QSet<QString>(left.tokens).intersect(right.tokens).size();
    // Measured against the smaller set. Sets of 10 and 12 tokens sharing 9 give 0.9, and 9 of 13
    // different tokens is about 0.69, so they are duplicates. With 10 and 30 tokens the second
    // figure falls to 0.29, and the shingles must decide.
    const double containment = double(shared) / double(std::min(left.tokens.size(), right.tokens.size()));
    return containment >= 0.82
           && (jaccard(left.tokens, right.tokens) >= 0.55 || jaccard(left.token_shingles, right.token_shingles) >= 0.45);
}

// The first of several similar candidates is kept, so pass them in order of preference. Candidates
// built with `signatures` off all have empty signatures, which count as duplicates of each other,
// so only the first would remain.
std::vector<FocusedPassageCandidate> deduplicate_focused_candidates(const std::vector<FocusedPassageCandidate>& candidates)
{
    std::vector<FocusedPassageCandidate> kept;
    for (const FocusedPassageCandidate& candidate : candidates) {
        const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const FocusedPassageCandidate& k) {
            return passages_are_near_duplicates(k.signature, candidate.signature);
        });
        if (!repeated)
            kept.push_back(candidate);
    }
    return kept;
}

// ---- Focus candidates ---------------------------------------------------------------------------------

std::vector<qsizetype> _evenly_bounded_indexes(qsizetype count, qsizetype limit)
{
    std::vector<qsizetype> out;
    if (limit <= 0 || count <= 0)
        return out;
    if (count <= limit) {
        for (qsizetype i = 0; i < count; ++i)
            out.push_back(i);
        return out;
    }
    // A single pick comes from the middle; the formula below would divide by zero.
    if (limit == 1)
        return {count / 2};
    // Spreads the picks from the first index to the last. For 10 entries and a limit of 4 it gives
    // 0, 3, 6 and 9. The step is greater than one here, so no index is repeated.
    for (qsizetype i = 0; i < limit; ++i)
        out.push_back(qsizetype(text::round_half_even(double(i) * double(count - 1) / double(limit - 1))));
    return out;
}

namespace {

// Tokens and query evidence of each sentence, computed once per focus call.
struct SentenceFacts {
    bool has_cjk = false;
    QStringList tokens;       // stop words kept
    QStringList topic_tokens; // stop words removed
    LexicalEvidence evidence; // of the whole sentence against the query
    // Built on the first topic comparison of a long sentence: most sentences are never compared.
    mutable std::optional<QSet<QString>> topic_set;

    const QSet<QString>& topics() const
    {
        // Filled through a const reference, hence the mutable member. The facts belong to a single
        // focus call, so no other thread reads them.
        if (!topic_set)
            topic_set.emplace(topic_tokens.begin(), topic_tokens.end());
        return *topic_set;
    }
};

// The topic tokens of a sentence are distinct, so the lists count as the sets they form; short
// lists are compared pair by pair rather than hashed.
bool continues_topic(const SentenceFacts& candidate, const SentenceFacts& boundary)
{
    // A sentence that answers the query well may join whatever its neighbour is about. Only the
    // candidate's evidence is tested, not that of the boundary sentence.
    if (candidate.evidence.phrase_match || candidate.evidence.coverage >= 0.75)
        return true;
    const QStringList& a = candidate.topic_tokens;
    const QStringList& b = boundary.topic_tokens;
    if (a.isEmpty() || b.isEmpty())
        return false;
    constexpr qsizetype PAIRWISE_COMPARISONS = 256;
    qsizetype shared = 0;
    if (a.size() * b.size() <= PAIRWISE_COMPARISONS) {
        for (const QString& token : a)
            shared += b.contains(token) ? 1 : 0;
    } else {
        const QSet<QString>& set_a = candidate.topics();
        const QSet<QString>& set_b = boundary.topics();
        const QSet<QString>& smaller = set_a.size() <= set_b.size() ? set_a : set_b;
        const QSet<QString>& larger = set_a.size() <= set_b.size() ? set_b : set_a;
        for (const QString& token : smaller)
            shared += larger.contains(token) ? 1 : 0;
    }
    if (shared == 0)
        return false;
    // Two common topic words are enough. A single one suffices only when the shorter list has at
    // most five, since 0.2 times 5 is 1.
    return shared >= 2 || double(shared) >= 0.2 * double(std::min(a.size(), b.size()));
}

// A search focuses every candidate row on its query or one of a few views of it: each thread keeps
// the tokens of its last few queries.
QStringList query_tokens_of(const QString& query)
{
    // Eight entries per thread, so no lock is needed. They are reused in a ring: the entry written
    // longest ago is replaced, however often it was read.
    thread_local std::array<std::optional<std::pair<QString, QStringList>>, 8> remembered;
    thread_local std::size_t next = 0;
    for (const auto& entry : remembered) {
        if (entry && entry->first == query)
            return entry->second;
    }
    const QStringList tokens = _meaningful_tokens(query, true);
    remembered[next] = std::make_pair(query, tokens);
    next = (next + 1) % remembered.size();
    return tokens;
}

struct DisplayWindow {
    qsizetype start = 0;
    qsizetype end = 0; // exclusive
    QString text;
};

// Joins with single blanks whatever separated the sentences in the source; the length calculation
// in display_window() depends on exactly this.
QString join_texts(const std::vector<SentenceSpan>& spans, qsizetype start, qsizetype end)
{
    QStringList parts;
    for (qsizetype i = start; i < end; ++i)
        parts << spans[size_t(i)].text;
    return parts.join(u' ');
}

// `lengths` holds each sentence's length in code points: a window joins its sentences with single
// blanks, so its length is theirs plus one for each blank, and is known before it is joined.
DisplayWindow display_window(const std::vector<SentenceSpan>& spans, const std::vector<SentenceFacts>& facts,
                             const std::vector<qsizetype>& lengths, qsizetype core, const QString& normalized,
                             const std::vector<qsizetype>& offsets, int radius, qsizetype display_limit)
{
    static const QRegularExpression paragraph_break(QStringLiteral("\n\\s*\n"));
    const auto separated = [&](qsizetype left, qsizetype right) {
        // Span positions are code points, so they pass through the table before they can address
        // the QString.
        const qsizetype from = offsets[size_t(spans[size_t(left)].end)];
        const qsizetype to = offsets[size_t(spans[size_t(right)].start)];
        if (to <= from)
            return false;
        // A break needs two line feeds; most gaps are a single blank.
        const QStringView gap = QStringView(normalized).mid(from, to - from);
        return gap.count(u'\n') >= 2 && gap.toString().contains(paragraph_break);
    };
    const auto joined_length = [&](qsizetype start, qsizetype end) {
        // Sentences of 40, 60 and 50 characters give 150 plus two blanks, 152.
        qsizetype total = end - start - 1;
        for (qsizetype i = start; i < end; ++i)
            total += lengths[size_t(i)];
        return total;
    };
    const auto joinable = [&](qsizetype candidate, qsizetype boundary, qsizetype start, qsizetype end) {
        const SentenceSpan& span = spans[size_t(candidate)];
        if (!span.complete_start || !span.complete_end)
            return false;
        // The pair may stand on either side of the window, so it is put in text order before the
        // gap is measured.
        if (separated(std::min(candidate, boundary), std::max(candidate, boundary)))
            return false;
        if (!continues_topic(facts[size_t(candidate)], facts[size_t(boundary)]))
            return false;
        return joined_length(start, end) <= display_limit;
    };
    // The core sentence alone is the starting window and is never tested against the limit, so a
    // long sentence is shown whole.
    qsizetype start = core;
    qsizetype end = core + 1;
    bool grow_left = true;
    bool grow_right = true;
    // Each round adds at most one sentence per side, left before right, so the left one gets the
    // remaining room first. A side that fails once stays closed, which keeps the window free of
    // gaps.
    for (int distance = 1; distance <= radius; ++distance) {
        if (grow_left) {
            // The candidate is compared with the sentence at the window's edge, not with the core,
            // so a topic may be followed from sentence to sentence.
            grow_left = start > 0 && joinable(start - 1, start, start - 1, end);
            if (grow_left)
                --start;
        }
        if (grow_right) {
            grow_right = end < qsizetype(spans.size()) && joinable(end, end - 1, start, end + 1);
            if (grow_right)
                ++end;
        }
    }
    return {start, end, join_texts(spans, start, end)};
}

} // namespace

FocusCandidatePool focus_passage_candidate_pool(const QString& query, const QStringList& adjacent_chunks,
                                                const QString& locale, int context_sentences,
                                                int max_display_characters, int min_sentence_characters,
                                                bool signatures)
{
    const QString normalized_locale = _normalize_passage_locale(locale);
    // Arguments out of range are brought into range rather than refused: at most three sentences
    // on each side and a display limit of no less than 120 characters.
    const int radius = std::clamp(context_sentences, 0, 3);
    const qsizetype display_limit = std::max(120, max_display_characters);
    qsizetype min_length = std::max(1, min_sentence_characters);
    // Japanese and Chinese need about half the characters for the same content. A minimum of 24
    // becomes 12, 7 becomes 4, and nothing goes below 4.
    if (normalized_locale == u"ja" || normalized_locale == u"zh")
        min_length = std::max<qsizetype>(4, (min_length + 1) / 2);

    // sentence_spans() normalises its input once more. The text must already be in normal form
    // here, or the span positions would not fit the offset table made from it.
    const QString normalized = _normalize_spaces(merge_adjacent_chunks(adjacent_chunks));
    const std::vector<SentenceSpan> spans = sentence_spans(normalized, locale);
    if (spans.empty())
        return {};
    const std::vector<qsizetype> offsets = text::utf16_offsets(normalized);

    const QStringList query_tokens = query_tokens_of(query);
    std::vector<SentenceFacts> facts;
    facts.reserve(spans.size());
    std::vector<qsizetype> lengths;
    lengths.reserve(spans.size());
    for (const SentenceSpan& span : spans)
        lengths.push_back(cp_len(span.text));
    // Facts are gathered for all sentences, incomplete ones included, before any window grows,
    // because a window looks at neighbours on both sides and indexes this list by sentence.
    for (const SentenceSpan& span : spans) {
        SentenceFacts f;
        // Folded, since compatibility forms such as "㈱" fold to CJK characters; the tokens come
        // from the same fold.
        const QString folded = _search_fold(span.text);
        f.has_cjk = holds_cjk(folded);
        f.tokens = tokens_of_folded(folded, false);
        f.topic_tokens = without_stopwords(f.tokens);
        f.evidence = evidence_from_tokens(query_tokens, f.tokens);
        facts.push_back(std::move(f));
    }

    std::vector<FocusedPassageCandidate> candidates;
    // Keyed by the sentence range, which fully determines the window's text.
    std::map<std::pair<qsizetype, qsizetype>, PassageSignature> window_signatures;
    const PassageSignature no_signature;
    for (qsizetype i = 0; i < qsizetype(spans.size()); ++i) {
        const SentenceSpan& span = spans[size_t(i)];
        // A sentence that is too short cannot be a core but can still appear in a neighbour's
        // window; an incomplete one can do neither.
        if (lengths[size_t(i)] < min_length || !span.complete_start || !span.complete_end)
            continue;
        const DisplayWindow window = display_window(spans, facts, lengths, i, normalized, offsets, radius, display_limit);
        // Neighbouring sentences often share one window.
        const std::pair<qsizetype, qsizetype> window_key{window.start, window.end};
        if (signatures && window_signatures.count(window_key) == 0) {
            // Without CJK characters the tokens of sentences joined by blanks are those of the
            // sentences in turn (folding works character by character and a blank ends a word);
            // CJK pairs also form across sentences, so such a window is read as one text.
            bool cjk = false;
            QStringList tokens;
            for (qsizetype k = window.start; k < window.end && !cjk; ++k) {
                // Stops at the first sentence with CJK characters, since the tokens gathered so
                // far are then not used.
                cjk = facts[size_t(k)].has_cjk;
                tokens += facts[size_t(k)].tokens;
            }
            if (cjk) {
                window_signatures.emplace(window_key, passage_signature(window.text));
            } else {
                // One sentence's tokens are already distinct.
                if (window.end - window.start > 1)
                    tokens.removeDuplicates();
                window_signatures.emplace(window_key, signature_of_tokens(tokens));
            }
        }
        const PassageSignature& signature = signatures ? window_signatures.at(window_key) : no_signature;
        // Each unit becomes a candidate of its own. They share the core sentence, the window and
        // the signature, and differ in the text to embed and its evidence.
        for (const QString& unit : _semantic_embedding_units(span.text, normalized_locale)) {
            FocusedPassageCandidate candidate;
            candidate.embedding_text = unit;
            candidate.core_sentence_text = span.text;
            candidate.display_text = window.text;
            candidate.core_sentence_index = i;
            candidate.display_sentence_start = window.start;
            candidate.display_sentence_end = window.end;
            // The whole sentence reuses the evidence computed above; only a clause is tokenised
            // and scored anew.
            candidate.lexical = unit == span.text ? facts[size_t(i)].evidence
                                                  : evidence_from_tokens(query_tokens, _meaningful_tokens(unit, false));
            candidate.signature = signature;
            candidate.complete = true;
            candidates.push_back(std::move(candidate));
        }
    }
    FocusCandidatePool pool;
    // Filled completely before the candidates are sorted into lists, because a clause with
    // evidence may come after the whole sentence or an earlier clause without any.
    QSet<qsizetype> supported_sentences;
    for (const FocusedPassageCandidate& c : candidates)
        if (c.lexical.has_evidence())
            supported_sentences.insert(c.core_sentence_index);
    // A supported candidate's sentence is always a supported sentence, so the two lists are
    // disjoint; an unsupported clause of a supported sentence is in neither.
    for (FocusedPassageCandidate& c : candidates) {
        if (c.lexical.has_evidence())
            pool.supported.push_back(std::move(c));
        else if (!supported_sentences.contains(c.core_sentence_index))
            pool.unsupported.push_back(std::move(c));
    }
    // Best score first, then text order. The stable sort keeps units of one sentence with equal
    // scores in the order they were made, the whole sentence before its clauses. Unsupported
    // candidates stay in text order, which the even selection needs.
    std::stable_sort(pool.supported.begin(), pool.supported.end(), [](const auto& a, const auto& b) {
        if (a.lexical.score != b.lexical.score)
            return a.lexical.score > b.lexical.score;
        return a.core_sentence_index < b.core_sentence_index;
    });
    return pool;
}

std::vector<FocusedPassageCandidate> bounded_focus_candidates(const FocusCandidatePool& pool, int max_candidates)
{
    // The limit is held between 1 and 512, so a zero or negative request still returns one
    // candidate if the pool has any.
    const qsizetype limit = std::clamp(max_candidates, 1, 512);
    const qsizetype supported = qsizetype(pool.supported.size());
    // The list is sorted, so cutting it off keeps the best scores, and no unsupported candidate
    // gets a place.
    if (supported >= limit)
        return {pool.supported.begin(), pool.supported.begin() + limit};
    std::vector<FocusedPassageCandidate> bounded = pool.supported;
    // The places left over are spread evenly over the unsupported candidates. With 12 supported, a
    // limit of 16 and 10 unsupported, entries 0, 3, 6 and 9 are added, so the beginning of the
    // text is not favoured.
    for (const qsizetype index : _evenly_bounded_indexes(qsizetype(pool.unsupported.size()), limit - supported))
        bounded.push_back(pool.unsupported[size_t(index)]);
    return bounded;
}

// Builds a pool for one query and bounds it at once. A caller that needs several limits can build
// the pool once and call bounded_focus_candidates() on it repeatedly, since that leaves the pool
// unchanged.
std::vector<FocusedPassageCandidate> focus_passage_candidates(const QString& query, const QStringList& adjacent_chunks,
                                                              const QString& locale, int max_candidates,
                                                              int context_sentences, int max_display_characters,
                                                              int min_sentence_characters)
{
    return bounded_focus_candidates(focus_passage_candidate_pool(query, adjacent_chunks, locale, context_sentences,
                                                                 max_display_characters, min_sentence_characters),
                                    max_candidates);
}

} // namespace velmoran
