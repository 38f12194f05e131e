#include "core/semantic_text_quality.h"

#include "core/semantic_sentence_boundaries.h"
#include "util/text.h"

#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran {

namespace {

// ---- Characters ----------------------------------------------------------------------------------

using Options = QRegularExpression::PatternOptions;
constexpr auto CI = QRegularExpression::CaseInsensitiveOption;
constexpr auto CS = QRegularExpression::NoPatternOption;

char32_t cp_at(const QString& s, qsizetype i)
{
    if (i < 0 || i >= s.size())
        return 0;
    const QChar c = s[i];
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate())
        return QChar::surrogateToUcs4(c, s[i + 1]);
    return c.unicode();
}

bool is_letter(char32_t c)
{
    return c != 0 && u_isalpha(UChar32(c));
}

bool is_digit(char32_t c)
{
    return c != 0 && u_isdigit(UChar32(c));
}

bool is_word_char(char32_t c)
{
    return is_letter(c) || is_digit(c) || c == U'_';
}

bool is_upper(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_UPPERCASE);
}

bool is_lower(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE);
}

bool is_cjk(char32_t c)
{
    return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF);
}

bool has_cjk(const QString& s)
{
    for (const char32_t c : s.toUcs4())
        if (is_cjk(c))
            return true;
    return false;
}

int count_if_cp(const QString& s, bool (*pred)(char32_t))
{
    int n = 0;
    for (const char32_t c : s.toUcs4())
        n += pred(c) ? 1 : 0;
    return n;
}

qsizetype cp_length(const QString& s)
{
    return text::length(s);
}

// text::left without counting the whole text first: a text of at most n units holds at most n
// code points, and comes back shared.
QString left_code_points(const QString& s, qsizetype n)
{
    if (n <= 0 || s.isEmpty())
        return QString();
    if (s.size() <= n)
        return s;
    return s.left(text::utf16_offset(s, n));
}

// Removes the characters of `set` (all in the BMP) from the chosen ends.
QString strip_chars(const QString& s, QStringView set, bool left = true, bool right = true)
{
    qsizetype a = 0;
    qsizetype b = s.size();
    if (left)
        while (a < b && set.contains(s[a]))
            ++a;
    if (right)
        while (b > a && set.contains(s[b - 1]))
            --b;
    return s.mid(a, b - a);
}

// A character of the VM_TERM class.
bool is_terminator(QChar c)
{
    switch (c.unicode()) {
    case u'.':
    case u'!':
    case u'?':
    case u'。':
    case u'！':
    case u'？':
        return true;
    default:
        return false;
    }
}

// Whether a pattern anchored at the start of `s`, whose first character after optional white
// space is a caseless ASCII letter of `openers`, a decimal digit (when `digits`) or a non-ASCII
// character, cannot match: the first unit is printable ASCII (so no white space) and none of
// those. Only non-ASCII characters are case relatives of ASCII letters besides their own two cases.
bool ascii_start_refuses(QStringView s, std::string_view openers, bool digits)
{
    if (s.isEmpty())
        return true;
    const char16_t c = s[0].unicode();
    if (c <= 0x20 || c >= 0x7F)
        return false;
    if (c >= u'0' && c <= u'9')
        return !digits;
    const char lower = char(c >= u'A' && c <= u'Z' ? c + 0x20 : c);
    return openers.find(lower) == std::string_view::npos;
}

// text::is_space with the ranges that hold no white space (printable ASCII, U+00A1-U+167F, past
// U+3000) settled inline: the loops below meet mostly letters, Latin, Cyrillic or CJK.
inline bool space_unit(char16_t c)
{
    if ((c > 0x20 && c < 0x85) || (c > 0xA0 && c < 0x1680) || c > 0x3000)
        return false;
    return text::is_space(c);
}

// Every run of white space as one blank, the ends trimmed. Most texts reach the later trims
// already collapsed, so those come back shared, without a copy.
QString collapse(const QString& s)
{
    // The trims of one chunk hand the same text on, mostly collapsed already: each thread keeps a
    // reference to the last text found collapsed, so that nothing can write to its buffer, and
    // knows that text again by the buffer without reading it.
    thread_local QString known_collapsed;
    const auto same_buffer = [&] {
        return s.data_ptr().isMutable() && !s.isEmpty() && s.constData() == known_collapsed.constData()
               && s.size() == known_collapsed.size();
    };
    if (same_buffer())
        return s;
    const qsizetype n = s.size();
    const char16_t* units = reinterpret_cast<const char16_t*>(s.constData());
    bool clean = true;
    for (qsizetype i = 0; i < n && clean; ++i) {
        const char16_t c = units[i];
        if (space_unit(c))
            clean = c == u' ' && i > 0 && i + 1 < n && !space_unit(units[i + 1]);
    }
    if (clean) {
        if (s.data_ptr().isMutable())
            known_collapsed = s;
        return s;
    }
    QString out;
    out.reserve(n);
    bool pending = false;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = s[i];
        if (space_unit(c.unicode())) {
            pending = !out.isEmpty();
            continue;
        }
        if (pending)
            out += u' ';
        pending = false;
        out += c;
    }
    return out;
}

QString nfkc(const QString& s)
{
    return text::normalize(s, text::NormalForm::NFKC);
}

QString fold(const QString& s)
{
    // Full case folding takes ASCII to its lower case, and most texts here are ASCII: those are
    // folded without a round trip through ICU.
    if (std::all_of(s.begin(), s.end(), [](QChar c) { return c.unicode() < 0x80; })) {
        if (std::none_of(s.begin(), s.end(), [](QChar c) { return c >= u'A' && c <= u'Z'; }))
            return s;
        QString out = s;
        for (QChar& c : out)
            if (c >= u'A' && c <= u'Z')
                c = QChar(char16_t(c.unicode() + 0x20));
        return out;
    }
    try {
        return text::casefold(s);
    } catch (...) {
        return s.toLower();
    }
}

QString sv(std::u16string_view v)
{
    return QString(reinterpret_cast<const QChar*>(v.data()), qsizetype(v.size()));
}

// ---- Patterns ------------------------------------------------------------------------------------

Q_LOGGING_CATEGORY(text_quality_log, "velmoran.semantic.text_quality")

QRegularExpression compile(const QString& pattern, Options options)
{
    QRegularExpression re(pattern, options | QRegularExpression::UseUnicodePropertiesOption);
    if (!re.isValid())
        qCCritical(text_quality_log) << "invalid pattern" << pattern << re.errorString();
    // Compiled here, once, so that threads sharing the object only ever read it.
    re.optimize();
    return re;
}

#define VM_PATTERN(name, options, pattern)                                                             \
    const QRegularExpression& name()                                                                   \
    {                                                                                                  \
        static const QRegularExpression re = compile(QStringLiteral(pattern), options);                \
        return re;                                                                                     \
    }

// A phrase of the tables as a pattern: its words escaped, any white-space run between them.
QString phrase_pattern(const QString& phrase)
{
    QStringList words = text::split_whitespace(phrase);
    for (QString& w : words)
        w = QRegularExpression::escape(w);
    return words.join(QStringLiteral(R"(\s+)"));
}

template <size_t N>
QStringList to_list(const std::array<std::u16string_view, N>& table)
{
    QStringList out;
    for (const auto& v : table)
        out << sv(v);
    return out;
}

// An alternation of phrases, the longest first so that a longer heading wins over its prefix.
QString alternation(QStringList phrases)
{
    std::stable_sort(phrases.begin(), phrases.end(),
                     [](const QString& a, const QString& b) { return cp_length(a) > cp_length(b); });
    QStringList parts;
    for (const QString& p : phrases)
        parts << phrase_pattern(p);
    return QStringLiteral("(?:") + parts.join(u'|') + u')';
}

template <size_t N>
std::vector<QRegularExpression> compile_all(const std::array<std::u16string_view, N>& patterns, Options options)
{
    std::vector<QRegularExpression> out;
    out.reserve(N);
    for (const auto& p : patterns)
        out.push_back(compile(sv(p), options));
    return out;
}

constexpr auto LICENSE_MARKERS = std::to_array<std::u16string_view>({
    uR"(\bcopyright(?:\s*(?:©|\(c\)|\d{4}))?)",
    uR"(\bcreative\s+commons\b)",
    uR"(\bcc(?:-|\s+)by(?:(?:-|\s+)(?:nc|nd|sa))*\b)",
    uR"(\bpublication\s+ethics\b)",
    uR"(\bpublication\s+malpractice\b)",
    uR"(\bcommittee\s+on\s+publication\s+ethics\b)",
    uR"(\ball\s+rights\s+reserved\b)",
    uR"(creativecommons\.org/licenses)",
});
static_assert(LICENSE_MARKERS.size() == 8);

constexpr auto PUBLICATION_METADATA_MARKERS = std::to_array<std::u16string_view>({
    uR"(\breceived\s+date\s*:)",
    uR"(\baccepted\s+date\s*:)",
    uR"(\bpublication\s+date\s*:)",
    uR"(\bto\s+cite\s+this\s+article\s*:)",
    uR"(\bcorresponding\s+author(?:\s*e-?mail(?:\s*address)?)?\s*:)",
    uR"(\bgeliş\s+tarihi\s*:)",
    uR"(\bkabul\s+tarihi\s*:)",
    uR"(\byayın\s+tarihi\s*:)",
    uR"(\bbu\s+makaleye\s+atıf)",
    uR"(\bsorumlu\s+yazar)",
    uR"(\bfecha\s+de\s+recepci[oó]n\s*:)",
    uR"(\bfecha\s+de\s+aceptaci[oó]n\s*:)",
    uR"(\beingegangen(?:\s+am)?\s*:)",
    uR"(\bangenommen(?:\s+am)?\s*:)",
    uR"(\breçu\s+le\s*:)",
    uR"(\baccepté\s+le\s*:)",
    uR"(\bдата\s+поступления\s*:)",
    uR"(\bдата\s+принятия\s*:)",
    uR"((?:收稿日期|录用日期|出版日期|引用本文)\s*[：:])",
    uR"((?:受付日|受理日|公開日)\s*[：:])",
    uR"(\b(?:article\s+submission\s+and\s+acceptance\s+dates?|makale\s+gönderim\s+ve\s+kabul\s+tarihleri)\s*[/：:])",
    uR"(\b(?:fechas?\s+de\s+(?:envío|recepción)\s+y\s+aceptación|eingangs-?\s+und\s+annahmedatum|dates?\s+de\s+soumission\s+et\s+d['’]acceptation|даты?\s+подачи\s+и\s+принятия)\s*[:：])",
    uR"((?:投稿及录用日期|投稿及錄用日期|投稿・受理日|投稿/受理日)\s*[:：])",
});
static_assert(PUBLICATION_METADATA_MARKERS.size() == 23);

constexpr auto STRONG_CITATION_METADATA = std::to_array<std::u16string_view>({
    uR"(\bto\s+cite\s+this\s+article\s*:)",
    uR"(\bbu\s+makaleye\s+atıf\b)",
    uR"(引用本文\s*[:：])",
    uR"(\b(?:citation\s*/\s*atıf|atıf\s*/\s*citation)\s*[:：])",
    uR"(\b(?:how\s+to\s+cite|cómo\s+citar|zitierweise|zitierempfehlung|pour\s+citer|для\s+цитирования)\s*[:：])",
    uR"((?:引用格式|引用方法)\s*[:：])",
});
static_assert(STRONG_CITATION_METADATA.size() == 6);

constexpr auto FRONT_MATTER_MARKERS = std::to_array<std::u16string_view>({
    uR"(\bjournal\s+name\b)",
    uR"(\babbreviation\b)",
    uR"(\be-?issn\b)",
    uR"(\barticle\s+link\b)",
    uR"(\barticle\s+type\b)",
    uR"(\bsection\s+editor\b)",
    uR"(\bchief(?:-|\s+)in(?:-|\s+)editor\b)",
    uR"(\babstracting\s+(?:&|and)\s+indexing\b)",
});
static_assert(FRONT_MATTER_MARKERS.size() == 8);

constexpr auto ABSTRACT_HEADINGS = std::to_array<std::u16string_view>({
    u"öz", u"özet", u"摘要", u"要旨", u"résumé", u"аннотация", u"resumen", u"abstract", u"zusammenfassung",
});
static_assert(ABSTRACT_HEADINGS.size() == 9);

constexpr auto ARTICLE_TYPE_LINES = std::to_array<std::u16string_view>({
    u"原著論文", u"研究論文", u"研究论文", u"artículo original", u"özgün araştırma", u"araştırma makalesi",
    u"artículo de investigación", u"научная статья", u"исследовательская статья", u"article original",
    u"original article", u"research article", u"article de recherche", u"originalarbeit", u"forschungsartikel",
});
static_assert(ARTICLE_TYPE_LINES.size() == 15);

constexpr auto JOURNAL_WORDS = std::to_array<std::u16string_view>({
    u"journal", u"dergi", u"dergisi", u"期刊", u"学报", u"revista", u"zeitschrift", u"revue", u"журнал", u"雑誌",
    u"学会誌",
});
static_assert(JOURNAL_WORDS.size() == 11);

constexpr auto VOLUME_ISSUE_WORDS = std::to_array<std::u16string_view>({
    u"volume", u"vol.", u"issue", u"cilt", u"sayı", u"卷", u"期", u"volumen", u"número", u"band", u"jahrgang",
    u"ausgabe", u"heft", u"numéro", u"том", u"выпуск", u"номер", u"巻", u"号",
});
static_assert(VOLUME_ISSUE_WORDS.size() == 19);

constexpr auto CORRESPONDENCE_LABELS = std::to_array<std::u16string_view>({
    u"corresponding author", u"author for correspondence", u"correspondence to", u"sorumlu yazar",
    u"yazışmadan sorumlu yazar", u"iletişim yazarı", u"通讯作者", u"通信作者", u"联系作者",
    u"autor de correspondencia", u"autor correspondiente", u"correspondencia a", u"korrespondierender autor",
    u"korrespondenzautor", u"korrespondenz an", u"auteur correspondant", u"auteur de correspondance",
    u"correspondance à", u"автор для корреспонденции", u"корреспондирующий автор", u"責任著者", u"連絡著者",
    u"通信著者",
});
static_assert(CORRESPONDENCE_LABELS.size() == 23);

constexpr auto AFFILIATION_HEADINGS = std::to_array<std::u16string_view>({
    u"afiliación", u"作者单位", u"作者單位", u"著者所属", u"yazar kurumları", u"autorenzugehörigkeit",
    u"аффилиации авторов", u"сведения об авторах", u"kurum bilgileri", u"author affiliation",
    u"author affiliations", u"affiliation des auteurs", u"affiliations des auteurs",
    u"instituciones de los autores", u"affiliation", u"affiliations", u"afiliaciones", u"autorenaffiliationen",
});
static_assert(AFFILIATION_HEADINGS.size() == 18);

constexpr auto AFFILIATION_TERMS = std::to_array<std::u16string_view>({
    u"department", u"faculty", u"university", u"institute", u"school of", u"college of", u"professor",
    u"phd student", u"bölüm", u"fakülte", u"üniversite", u"enstitü", u"araştırma görevlisi",
    u"doktora öğrencisi", u"prof. dr", u"大学", u"学院", u"研究所", u"系", u"departamento", u"facultad",
    u"universidad", u"instituto", u"abteilung", u"fakultät", u"universität", u"institut", u"département",
    u"faculté", u"université", u"кафедра", u"факультет", u"университет", u"институт", u"学部", u"研究科",
});
static_assert(AFFILIATION_TERMS.size() == 36);

constexpr auto CONTENT_RESUMPTION_HEADINGS = std::to_array<std::u16string_view>({
    u"付録", u"附录", u"apéndice", u"apéndices", u"geniş özet", u"扩展摘要", u"拡張要旨", u"résumé étendu",
    u"приложение", u"приложения", u"genişletilmiş özet", u"расширенная аннотация", u"expanded summary",
    u"extended summary", u"resumen ampliado", u"extended abstract", u"resumen extendido",
    u"supplementary material", u"erweiterte zusammenfassung", u"ek", u"ekler", u"anhang", u"annexe",
    u"annexes", u"appendix", u"appendices",
});
static_assert(CONTENT_RESUMPTION_HEADINGS.size() == 26);

constexpr auto BIBLIOGRAPHY_HEADINGS = std::to_array<std::u16string_view>({
    u"kaynakça", u"références", u"参照文献", u"参考文献", u"参考资料", u"引用文献", u"文献一覧", u"文献目录",
    u"bibliografía", u"ouvrages cités", u"sources consultées", u"литература", u"başvurulan kaynaklar",
    u"yararlanılan kaynaklar", u"библиография", u"список литературы", u"использованные источники",
    u"works cited", u"obras citadas", u"reference list", u"literature cited", u"fuentes consultadas",
    u"selected references", u"kaynaklar", u"literatur", u"references", u"referencias", u"bibliografie",
    u"bibliography", u"bibliographie", u"bibliyografya", u"quellenverzeichnis", u"literaturverzeichnis",
});
static_assert(BIBLIOGRAPHY_HEADINGS.size() == 33);

constexpr auto TABULAR_ITEM_LABELS = std::to_array<std::u16string_view>({
    u"ítem", u"問題", u"条目", u"條目", u"設問", u"質問", u"问题", u"項目", u"題項", u"项目", u"题项", u"énoncé",
    u"élément", u"пункт", u"вопрос", u"утверждение", u"item", u"soru", u"frage", u"ifade", u"madde",
    u"aussage", u"pregunta", u"question", u"enunciado", u"statement",
});
static_assert(TABULAR_ITEM_LABELS.size() == 26);

constexpr auto DECLARATION_HEADINGS = std::to_array<std::u16string_view>({
    uR"(acknowledge?ments?)",
    uR"(author\s+contributions?)",
    uR"(contributions?\s+of\s+authors?)",
    uR"(conflicts?\s+of\s+interest)",
    uR"(competing\s+interests?)",
    uR"(plagiarism\s+policy)",
    uR"(scientific\s+research\s+and\s+publication\s+ethics\s+statement)",
    uR"(araştırmacıların\s+katkı\s+oranı?\s+beyanı)",
    uR"(yazar\s+katkı\s+beyanı)",
    uR"(çıkar\s+çatışması(?:\s+beyanı)?)",
    uR"(intihal\s+politikası\s+beyanı)",
    uR"(bilimsel\s+araştırma\s+ve\s+yayın\s+etiği\s+beyanı)",
    uR"(teşekkür)",
    uR"(contribuciones\s+de\s+los\s+autores)",
    uR"(conflicto\s+de\s+intereses)",
    uR"(agradecimientos?)",
    uR"(autorenbeiträge)",
    uR"(interessenkonflikt)",
    uR"(danksagung)",
    uR"(contributions?\s+des\s+auteurs)",
    uR"(conflits?\s+d['’]intérêts)",
    uR"(remerciements?)",
    uR"(вклад\s+авторов)",
    uR"(конфликт\s+интересов)",
    uR"(благодарности)",
    uR"(作者贡献)",
    uR"(作者貢獻)",
    uR"(利益冲突)",
    uR"(利益衝突)",
    uR"(致谢)",
    uR"(致謝)",
    uR"(著者の?貢献)",
    uR"(利益相反)",
    uR"(謝辞)",
});
static_assert(DECLARATION_HEADINGS.size() == 34);

// How a pattern stands at its top level: whether a '|' outside groups and classes splits it, and
// whether its groups and classes are all closed at its end.
struct PatternTop {
    bool alternative = false;
    bool closed = false;
};

PatternTop pattern_top(std::u16string_view pattern)
{
    int depth = 0;
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char16_t c = pattern[i];
        if (c == u'\\') {
            ++i;
        } else if (in_class) {
            in_class = c != u']';
        } else if (c == u'[') {
            in_class = true;
        } else if (c == u'(') {
            ++depth;
        } else if (c == u')') {
            --depth;
        } else if (c == u'|' && depth == 0) {
            return {true, false};
        }
    }
    return {false, depth == 0 && !in_class};
}

// Whether every match of a pattern ends with one of the last elements given: that element stands
// outside any group, and no top-level alternative escapes it.
bool match_ends_in(std::u16string_view pattern, std::initializer_list<std::u16string_view> tails)
{
    const auto ends_with = [&](std::u16string_view tail) {
        // An escaped last element would be a different literal ("\\[:]" ends in a bracket).
        return pattern.ends_with(tail)
               && (pattern.size() == tail.size() || pattern[pattern.size() - tail.size() - 1] != u'\\');
    };
    if (std::none_of(tails.begin(), tails.end(), ends_with))
        return false;
    const PatternTop top = pattern_top(pattern);
    return !top.alternative && top.closed;
}

// Whether every match of a pattern ends with a colon (or a class of the two colons).
bool match_ends_in_colon(std::u16string_view pattern)
{
    return match_ends_in(pattern, {u":", u"：", u"[：:]", u"[:：]"});
}

// Whether every match ends with a colon or a slash.
bool match_ends_in_colon_or_slash(std::u16string_view pattern)
{
    return match_ends_in_colon(pattern) || match_ends_in(pattern, {u"[/：:]"});
}

// The ASCII letters, lower-cased, that every match of a pattern opens with (after a leading \b),
// without a letter a quantifier follows; empty when the pattern opens otherwise or has a top-level
// alternative.
std::string leading_ascii_word(std::u16string_view pattern)
{
    size_t i = pattern.starts_with(u"\\b") ? 2 : 0;
    std::string word;
    for (; i < pattern.size() && pattern[i] < 0x80 && std::isalpha(int(pattern[i])); ++i)
        word += char(std::tolower(int(pattern[i])));
    if (i < pattern.size() && !word.empty() && std::u16string_view(u"?*+{").find(pattern[i]) != std::u16string_view::npos)
        word.pop_back();
    return pattern_top(pattern).alternative ? std::string() : word;
}

// Walks the characters of a pattern that stand for themselves, outside groups and classes:
// `literal` takes such a character and says whether it extends the current run; `close_run` ends a
// run, told whether a quantifier follows its last character. Escapes, braces and other syntax
// break runs. False when a top-level alternative or a \Q quote hides what every match holds.
template <class Literal, class Close>
bool walk_pattern_runs(std::u16string_view pattern, Literal&& literal, Close&& close_run)
{
    int depth = 0;
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char16_t c = pattern[i];
        if (in_class) {
            if (c == u'\\')
                ++i;
            else
                in_class = c != u']';
            continue;
        }
        if (depth == 0 && literal(c))
            continue;
        if (c == u'\\' && i + 1 < pattern.size() && pattern[i + 1] == u'Q')
            return false;
        close_run(c == u'?' || c == u'*' || c == u'+' || c == u'{');
        if (c == u'\\') {
            ++i;
        } else if (c == u'[') {
            in_class = true;
        } else if (c == u'(') {
            ++depth;
        } else if (c == u')') {
            --depth;
        } else if (c == u'{') {
            while (i + 1 < pattern.size() && pattern[i + 1] != u'}')
                ++i;
        } else if (c == u'|' && depth == 0) {
            return false;
        }
    }
    close_run(false);
    return true;
}

// The runs of ASCII letters (two or more, lower-cased) that every match of a pattern holds; none
// when they cannot be told from the pattern's text. A run counts only outside groups and classes,
// in a pattern without a top-level alternative; escapes and braces break runs, and a letter that a
// quantifier follows is left out.
std::vector<std::string> required_ascii_words(std::u16string_view pattern)
{
    std::vector<std::string> words;
    std::string run;
    const auto close_run = [&](bool quantified) {
        if (quantified && !run.empty())
            run.pop_back();
        if (run.size() >= 2)
            words.push_back(run);
        run.clear();
    };
    const bool known = walk_pattern_runs(
        pattern,
        [&](char16_t c) {
            if (c >= 0x80 || !std::isalpha(int(c)))
                return false;
            run += char(std::tolower(int(c)));
            return true;
        },
        close_run);
    return known ? words : std::vector<std::string>{};
}

// A text as one byte per UTF-16 unit for the required-word refusals: ASCII letters lower-cased,
// the only other characters whose case mappings or folding reach an ASCII letter (the dotted and
// dotless I, the long s, the Kelvin sign; none lies beyond the BMP) as that letter, everything
// else as 0x80. A caseless match of an ASCII word takes one unit per letter from among exactly
// those, so it shows in the bytes.
std::string ascii_folded(QStringView s)
{
    std::string out(size_t(s.size()), char(0x80));
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c < 0x80)
            out[size_t(i)] = char(c >= u'A' && c <= u'Z' ? c + 0x20 : c);
        else if (c == 0x130 || c == 0x131)
            out[size_t(i)] = 'i';
        else if (c == 0x17F)
            out[size_t(i)] = 's';
        else if (c == 0x212A)
            out[size_t(i)] = 'k';
    }
    return out;
}

// simple_folded() below, for a text with a character whose folding leaves its plane.
QString simple_folded_by_appending(QStringView s)
{
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size();) {
        char32_t c = s[i].unicode();
        qsizetype width = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(s[i].unicode(), s[i + 1].unicode());
            width = 2;
        }
        const char32_t f = char32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT));
        if (QChar::requiresSurrogates(f)) {
            out += QChar(QChar::highSurrogate(f));
            out += QChar(QChar::lowSurrogate(f));
        } else {
            out += QChar(char16_t(f));
        }
        i += width;
    }
    return out;
}

// Simple case folding per code point. Two characters that a caseless pattern takes for one
// another fold alike (ICU's case data is at least as new as the pattern engine's), and a match of
// a literal folds to the literal folded.
QString simple_folded(QStringView s)
{
    // Simple folding keeps every character in its plane, so the folded text has the same units;
    // a character that left its plane would only cost the copy.
    QString out(s.size(), Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype i = 0; i < s.size();) {
        const char16_t u = s[i].unicode();
        if (u < 0x80) {
            o[i] = u >= u'A' && u <= u'Z' ? char16_t(u + 0x20) : u;
            ++i;
            continue;
        }
        if (QChar::isHighSurrogate(u) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            const char32_t f = char32_t(u_foldCase(UChar32(QChar::surrogateToUcs4(u, s[i + 1].unicode())), U_FOLD_CASE_DEFAULT));
            if (!QChar::requiresSurrogates(f))
                return simple_folded_by_appending(s);
            o[i] = QChar::highSurrogate(f);
            o[i + 1] = QChar::lowSurrogate(f);
            i += 2;
            continue;
        }
        const char32_t f = char32_t(u_foldCase(UChar32(u), U_FOLD_CASE_DEFAULT));
        if (QChar::requiresSurrogates(f))
            return simple_folded_by_appending(s);
        o[i] = char16_t(f);
        ++i;
    }
    return out;
}

// The literal runs (simply folded) that every match of a pattern holds: runs of characters other
// than the pattern syntax, outside groups and classes, in a pattern without a top-level
// alternative; escapes and braces break runs, and a character a quantifier follows is left out.
std::vector<QString> literal_runs(std::u16string_view pattern)
{
    static constexpr std::u16string_view syntax = u"\\^$.|?*+()[]{}";
    std::vector<QString> runs;
    QString run;
    const auto close_run = [&](bool quantified) {
        if (quantified && !run.isEmpty())
            run.chop(1);
        if (!run.isEmpty())
            runs.push_back(simple_folded(run));
        run.clear();
    };
    const bool known = walk_pattern_runs(
        pattern,
        [&](char16_t c) {
            if (syntax.find(c) != std::u16string_view::npos || QChar::isSurrogate(c))
                return false;
            run += QChar(c);
            return true;
        },
        close_run);
    return known ? runs : std::vector<QString>{};
}

// Refuses a text that no alternative of an alternation can match because some piece of a literal
// run of it (a run's three-unit pieces, or a two-unit run itself) is missing from the simply
// folded text: the text is read once against a table of the pieces, instead of the engine trying
// every alternative at every place.
class LiteralFilter {
public:
    explicit LiteralFilter(const std::vector<std::vector<QString>>& alternatives)
    {
        std::vector<quint64> pieces;
        for (const auto& runs : alternatives) {
            std::vector<int> ids;
            for (const QString& run : runs) {
                const auto add = [&](quint64 key) {
                    const auto at = std::find(pieces.begin(), pieces.end(), key);
                    ids.push_back(int(at - pieces.begin()));
                    if (at == pieces.end())
                        pieces.push_back(key);
                };
                if (run.size() == 2) {
                    add(pair_key(run[0].unicode(), run[1].unicode()));
                    has_pairs_ = true;
                }
                for (qsizetype k = 0; k + 3 <= run.size(); ++k)
                    add(triple_key(run[k].unicode(), run[k + 1].unicode(), run[k + 2].unicode()));
            }
            always_ = always_ || ids.empty();
            needs_.push_back(std::move(ids));
        }
        piece_count_ = pieces.size();
        size_t capacity = 16;
        while (capacity < 4 * pieces.size())
            capacity *= 2;
        mask_ = capacity - 1;
        keys_.assign(capacity, 0);
        ids_.assign(capacity, -1);
        for (size_t id = 0; id < pieces.size(); ++id) {
            size_t slot = hash(pieces[id]) & mask_;
            while (keys_[slot] != 0)
                slot = (slot + 1) & mask_;
            keys_[slot] = pieces[id];
            ids_[slot] = int(id);
        }
    }

    bool may_match(const QString& text) const
    {
        if (always_)
            return true;
        const QString folded = simple_folded(text);
        const char16_t* u = reinterpret_cast<const char16_t*>(folded.utf16());
        const qsizetype n = folded.size();
        std::vector<char> found(piece_count_, 0);
        for (qsizetype i = 0; i + 1 < n; ++i) {
            if (has_pairs_)
                mark(pair_key(u[i], u[i + 1]), found);
            if (i + 2 < n)
                mark(triple_key(u[i], u[i + 1], u[i + 2]), found);
        }
        return std::any_of(needs_.begin(), needs_.end(), [&](const std::vector<int>& ids) {
            return std::all_of(ids.begin(), ids.end(), [&](int id) { return found[size_t(id)] != 0; });
        });
    }

private:
    // Keys are never 0: a pair carries a tag bit above any three units.
    static quint64 triple_key(char16_t a, char16_t b, char16_t c)
    {
        return (quint64(a) << 32) | (quint64(b) << 16) | quint64(c);
    }
    static quint64 pair_key(char16_t a, char16_t b) { return (quint64(1) << 48) | (quint64(a) << 16) | quint64(b); }
    static size_t hash(quint64 key) { return size_t((key * 0x9E3779B97F4A7C15ULL) >> 40); }

    void mark(quint64 key, std::vector<char>& found) const
    {
        if (key == 0)
            return;
        for (size_t slot = hash(key) & mask_; keys_[slot] != 0; slot = (slot + 1) & mask_) {
            if (keys_[slot] == key) {
                found[size_t(ids_[slot])] = 1;
                return;
            }
        }
    }

    std::vector<std::vector<int>> needs_;
    std::vector<quint64> keys_;
    std::vector<int> ids_;
    size_t mask_ = 0;
    size_t piece_count_ = 0;
    bool has_pairs_ = false;
    bool always_ = false;
};

bool holds_all(const std::string& folded, const std::vector<std::string>& words)
{
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& word) { return folded.find(word) != std::string::npos; });
}

// A marker table; a pattern counts once, by its first occurrence. (One alternation of a whole
// table as a "none occurs" test measured slower than the separate patterns, whose leading
// literals let the engine skip ahead.)
struct MarkerTable {
    std::vector<QRegularExpression> patterns;
    // Patterns that cannot match a text without a colon (or a slash), which most passages lack.
    std::vector<bool> needs_colon;
    std::vector<bool> needs_colon_or_slash;
    // The letters each match opens with (maybe none), for the early-start test.
    std::vector<std::string> leading;
    size_t longest_leading = 0;
    // Words every match holds (maybe none), looked for in the text's ascii_folded() form before
    // the pattern runs: most passages hold few of them.
    std::vector<std::vector<std::string>> words;
    // Some pattern occurs starting within the first five characters; anchored, so the
    // alternation is tried at the start only.
    QRegularExpression starts_early;

    template <size_t N>
    MarkerTable(const std::array<std::u16string_view, N>& table, Options options)
        : patterns(compile_all(table, options))
    {
        for (const auto& p : table) {
            needs_colon.push_back(match_ends_in_colon(p));
            needs_colon_or_slash.push_back(match_ends_in_colon_or_slash(p));
            leading.push_back(leading_ascii_word(p));
            longest_leading = std::max(longest_leading, leading.back().size());
            words.push_back(required_ascii_words(p));
        }
        QStringList parts;
        for (const auto& p : table)
            parts << QStringLiteral("(?:") + sv(p) + u')';
        starts_early = compile(QStringLiteral(R"(\A(?s:.{0,4}?)(?:)") + parts.join(u'|') + u')', options);
    }

    // False when starts_early cannot match `subject`: each pattern lacks the colon or slash it
    // ends with, or the letters it opens with at every place among the first five characters
    // (the alternation is many patterns long, and is tried at each of those places).
    bool may_start_early(const QString& subject) const
    {
        const bool has_colon = subject.contains(u':') || subject.contains(u'：');
        const bool has_slash = subject.contains(u'/');
        const qsizetype last_start = text::utf16_offset(subject, 4);
        std::optional<std::string> head;
        for (size_t i = 0; i < patterns.size(); ++i) {
            if ((needs_colon[i] && !has_colon) || (needs_colon_or_slash[i] && !has_colon && !has_slash))
                continue;
            if (leading[i].empty())
                return true;
            if (!head)
                head = ascii_folded(QStringView(subject).left(last_start + qsizetype(longest_leading)));
            for (qsizetype k = 0; k <= last_start; ++k)
                if (head->compare(size_t(k), leading[i].size(), leading[i]) == 0)
                    return true;
        }
        return false;
    }
};

const MarkerTable& license_markers()
{
    static const MarkerTable table(LICENSE_MARKERS, CI);
    return table;
}

const MarkerTable& publication_metadata_markers()
{
    static const MarkerTable table(PUBLICATION_METADATA_MARKERS, CI);
    return table;
}

const MarkerTable& strong_citation_markers()
{
    static const MarkerTable table(STRONG_CITATION_METADATA, CI);
    return table;
}

const MarkerTable& front_matter_markers()
{
    static const MarkerTable table(FRONT_MATTER_MARKERS, CI);
    return table;
}

// Folded once: the tables are compared with NFKC, case-folded text.
template <size_t N>
QSet<QString> folded_set(const std::array<std::u16string_view, N>& table)
{
    QSet<QString> out;
    for (const auto& v : table)
        out.insert(fold(nfkc(sv(v))));
    return out;
}

template <size_t N>
QStringList folded_list(const std::array<std::u16string_view, N>& table)
{
    QStringList out;
    for (const auto& v : table)
        out << fold(nfkc(sv(v)));
    return out;
}

const QSet<QString>& abstract_headings()
{
    static const auto s = folded_set(ABSTRACT_HEADINGS);
    return s;
}
const QSet<QString>& article_type_lines()
{
    static const auto s = folded_set(ARTICLE_TYPE_LINES);
    return s;
}
const QSet<QString>& affiliation_headings()
{
    static const auto s = folded_set(AFFILIATION_HEADINGS);
    return s;
}
const QSet<QString>& bibliography_headings()
{
    static const auto s = folded_set(BIBLIOGRAPHY_HEADINGS);
    return s;
}
const QSet<QString>& resumption_headings()
{
    static const auto s = folded_set(CONTENT_RESUMPTION_HEADINGS);
    return s;
}
const QSet<QString>& item_labels()
{
    static const auto s = folded_set(TABULAR_ITEM_LABELS);
    return s;
}
// Substring tests over many literals at once: one alternation instead of a scan per literal.
QRegularExpression literal_alternation(const QStringList& literals)
{
    QStringList parts;
    for (const QString& l : literals)
        parts << QRegularExpression::escape(l);
    return compile(parts.join(u'|'), CS);
}

const QRegularExpression& correspondence_labels()
{
    static const auto re = literal_alternation(folded_list(CORRESPONDENCE_LABELS));
    return re;
}
const QRegularExpression& affiliation_terms()
{
    static const auto re = literal_alternation(folded_list(AFFILIATION_TERMS));
    return re;
}
const QStringList& journal_words()
{
    static const auto s = folded_list(JOURNAL_WORDS);
    return s;
}
// Simple case folding of each UTF-16 unit, as QString::indexOf(..., Qt::CaseInsensitive) compares
// units; a surrogate stays itself, so it never equals a unit of the (BMP-only) words searched.
QString fold_units(QStringView s)
{
    QString out(s.size(), Qt::Uninitialized);
    QChar* o = out.data();
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        const char32_t f = QChar::isSurrogate(c) ? c : QChar::toCaseFolded(char32_t(c));
        o[i] = f > 0xFFFF ? QChar(c) : QChar(char16_t(f));
    }
    return out;
}
// The journal words folded the same way.
const QStringList& journal_words_by_unit()
{
    static const QStringList s = [] {
        QStringList out;
        for (const QString& w : journal_words()) {
            for (const QChar c : w)
                Q_ASSERT(!c.isSurrogate());
            out << fold_units(w);
        }
        return out;
    }();
    return s;
}
const QRegularExpression& journal_word_in_normalised_line()
{
    static const auto re = literal_alternation(folded_list(JOURNAL_WORDS));
    return re;
}

// Terminators, closers and the other classes of the text rules.
#define VM_TERM "[.!?。！？]"
#define VM_CLOSERS "[\"'”’»）)\\]}]"
#define VM_SECTION_PUNCT "[.、．:)\\]\\-–—]"
#define VM_NUMERIC_CELL R"((?<![\w])[+-]?\d+(?:[.,]\d+)*(?:\s*[%°])?(?![\w]))"

VM_PATTERN(section_prefix, CI,
           R"(^\s*(?:(?:section|chapter|bölüm|teil|kapitel|chapitre|cap[ií]tulo|глава)\s+)?(?:\d+(?:\.\d+)*|[ivxlcdm]+)(?=\s|)" VM_SECTION_PUNCT R"()\s*)" VM_SECTION_PUNCT R"(*\s*)")
// The same prefix with the number captured, for the passage trim that accepts a letter run only
// when it is a real Roman numeral followed by section punctuation.
VM_PATTERN(section_prefix_parts, CI,
           R"(^\s*(?:(?:section|chapter|bölüm|teil|kapitel|chapitre|cap[ií]tulo|глава)\s+)?(?:(\d+(?:\.\d+)*)|([ivxlcdm]+))(?=\s|)" VM_SECTION_PUNCT R"()\s*)" VM_SECTION_PUNCT R"(*\s*)")
VM_PATTERN(cjk_section_prefix, CS, R"(^\s*第?\s*\d+\s*[章节節]?\s*)" VM_SECTION_PUNCT R"(*\s*)")

VM_PATTERN(finished_ending, CS, VM_TERM VM_CLOSERS R"(*\z)")
VM_PATTERN(sentence_end, CS, VM_TERM R"((?=\s|\z))")
VM_PATTERN(sentence_end_after_closers, CS, VM_TERM VM_CLOSERS R"(*(?=\s|\z))")
VM_PATTERN(numeric_cell, CS, VM_NUMERIC_CELL)
VM_PATTERN(any_terminator, CS, VM_TERM)

// "doi" counts only as a whole word at the line start: a line opening with "Doing so" is prose.
VM_PATTERN(doi_line, CI, R"(^\s*(?:doi(?![\p{L}\d])|(?:https?://)?(?:dx\.)?doi\.org\b))")
VM_PATTERN(issn_line, CI, R"(\b(?:e-?issn|p-?issn):?[\s-]*\d{4}[\s-]?\d{3}[\dX]\b)")
// An index digit counts only as a whole number of one to three digits that no lower-case word
// follows: "12 university students" and "2019年…" are body lines, "1 Department" is not.
VM_PATTERN(affiliation_index_prefix, CS, R"(^\s*(?:[*†‡]|\d{1,3}(?!\d)(?!\s+\p{Ll})|[¹²³⁴⁵⁶⁷⁸⁹⁰]{1,3}))")
VM_PATTERN(email, CS, R"(\b[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+\b)")
VM_PATTERN(whole_email, CS, R"(^\s*\b[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+\b[.,;]?\s*\z)")
VM_PATTERN(email_run, CS, R"([^\s@]+@[^\s@]+\.[^\s@]+)")
VM_PATTERN(orcid, CI, R"(\b(?:orcid:?[\s-]*|(?:https?://)?orcid\.org/)\d{4}-)")
VM_PATTERN(page_number_line, CS, R"(^\d{1,4}\z)")
VM_PATTERN(cjk_volume, CS, R"(第?\d+\s*[卷期号巻]|[卷期号巻]\s*\d+)")
VM_PATTERN(ends_with_terminator, CS, VM_TERM R"(\s*\z)")
VM_PATTERN(standalone_label, CI,
           R"(^\s*(?:table|figure|fig\.?|tablo|çizelge|şekil|tabla|cuadro|figura|gráfico|tabelle|abbildung|abb\.?|bild|tableau|graphique|таблица|рисунок|рис\.?|表|图|圖|図)\s*(?:(?:no\.?|nº|n°|n\.|nr\.?|num\.?|第)\s*)?(?:\d+(?:[.\-–]\d+)*[a-z]?|[ivxlcdm]+|[一二三四五六七八九十百]+)\s*[.:：。．、)\]\-–—]?\s*\z)")
VM_PATTERN(line_separator, CS, "\\r\\n|[\\n\\r\\x{0B}\\x{0C}\\x{1C}\\x{1D}\\x{1E}\\x{85}\\x{2028}\\x{2029}]")
VM_PATTERN(sentence_or_line_end, CS, VM_TERM R"((?=\s|\z)|\n)")
// A sentence end, or a blank line between two blocks of text (the end of a column among them).
VM_PATTERN(sentence_or_block_end, CS, VM_TERM R"((?=\s|\z)|\n[^\S\n]*\n)")
// What a licence notice says and prose about licences does not: a link, the copyright sign, a
// reserved-rights or open-access formula, or a line or sentence that opens with "Copyright".
VM_PATTERN(licence_formula, CI,
           R"(https?://|\bwww\.|creativecommons\.org|©|\((?:c)\)\s*\d|\b(?:all|some)\s+rights\s+reserved\b)"
           R"(|\bopen[\s-]+access\s+(?:article|journal|publication|book|chapter)\b|\bdistributed\s+under\s+the\s+terms\b)"
           R"(|\b(?:this|the)\s+(?:work|article|paper|chapter|book|publication)\s+is\s+licen[cs]ed\s+under\b)"
           R"(|\bpermits\s+unrestricted\b|(?:^|[.!?:;]\s|\n)\s*(?:\d+\s*:?\s*)?copyright\b)")
// What a notice's later sentences say without its formula or a marker: the terms of reuse ("No
// use, distribution or reproduction is permitted which does not comply with these terms.", "Any
// material in this guide may be reproduced"), the licence by name ("the GNU General Public
// License"), its warranty and trademark clauses.
VM_PATTERN(reuse_terms, CI,
           R"(\breproduc\w*\b[\s\S]*\bpermi(?:t|ts|tted|ssion|ssible)\b|\bpermi(?:t|ts|tted|ssion|ssible)\b[\s\S]*\breproduc\w*\b)"
           R"(|\bmay\s+(?:not\s+)?be\s+(?:freely\s+)?(?:reproduced|copied|duplicated|distributed|redistributed|transmitted)\b)"
           R"(|\blicen[cs]e[sd]?\b|\bwarrant(?:y|ies)\b|\btrademarks?\b)")

// Reference shapes.
VM_PATTERN(bare_year, CS, R"(\b(?:18|19|20)\d\d[a-zA-Z]?\b)")
VM_PATTERN(parenthesised_year, CS, R"(\((?:18|19|20)\d\d[a-zA-Z]?\))")
VM_PATTERN(inverted_author, QRegularExpression::MultilineOption,
           R"((?:^|(?<=[.;])\s+)(\p{L}[\p{L}\d_'’\-]{1,40}),\s*(\p{L}[\p{L}\d_'’\-]{0,40}))")
VM_PATTERN(reference_link, CI, R"(https?://|doi\s*:|doi\.org/|\bwww\.)")
VM_PATTERN(place_publisher, QRegularExpression::MultilineOption,
           R"((?:^|(?<=[.;])\s+)(\p{L}[^.;:\n]{1,40}):\s*[^.;\n]{2,100},\s*(?:18|19|20)\d\d[a-z]?\b)")
VM_PATTERN(reference_entry_line, CI | QRegularExpression::MultilineOption,
           R"(^[^\S\r\n]*(?:\[?\d{1,4}\]?[.)]?\s+)?\p{L}.{0,90}?(?:\((?:18|19|20)\d\d[a-z]?\)|(?:18|19|20)\d\d[a-z]?[.,]))")

VM_PATTERN(plagiarism_boilerplate, CI | QRegularExpression::DotMatchesEverythingOption,
           R"(this\s+article\s+was\s+(?:screened|scanned).{0,100}?plagiarism.{0,100}?(?:not\s+detected|no\s+plagiarism))"
           R"(|bu\s+makale.{0,100}?intihal.{0,100}?(?:taran|tespit\s+edilmem))"
           R"(|este\s+artículo.{0,100}?plagio.{0,100}?(?:no\s+se\s+detectó|analiz))"
           R"(|dieser\s+artikel.{0,100}?plagiat.{0,100}?(?:kein|nicht\s+festgestellt))"
           R"(|cet\s+article.{0,100}?plagiat.{0,100}?(?:aucun|n['’]a\s+été\s+détecté))"
           R"(|статья.{0,100}?плагиат.{0,100}?(?:не\s+обнаружен|проверена))"
           R"(|本文章?.{0,80}?(?:抄袭|抄襲|剽窃|剽竊).{0,80}?(?:未发现|未發現|检测|檢測))"
           R"(|本稿.{0,80}?(?:盗用|剽窃).{0,80}?(?:検出されなかった|確認))")
VM_PATTERN(demographic_markers, CI,
           R"(\b(?:age|gender|sex|year\s+of\s+education|living\s+place|residence|yaş|cinsiyet|eğitim\s+yılı|ikamet|edad|género|sexo|año\s+de\s+estudio|residencia|alter|geschlecht|studienjahr|wohnort|âge|genre|sexe|année\s+d['’]études|résidence|возраст|пол|курс|место\s+жительства)\b)"
           R"(|年龄|年齡|性别|性別|年级|年級|居住地|年齢|学年)")
VM_PATTERN(compact_row_id, CS, R"((?<![\w])(?:[A-Za-zА-Яа-яЁё]{1,4}|参与者|參與者|被试|被試|対象|調査)\d{1,3}(?![\w]))")
VM_PATTERN(statistics_markers, CI,
           R"(\b(?:mean|standard\s+deviation|frequency|percent|questions?|true|false|minimum|maximum|cronbach|within\s+groups?|between\s+groups?|total)"
           R"(|ortalama|standart\s+sapma|frekans|yüzde|sorular?|doğru|yanlış|toplam)"
           R"(|media|desviación\s+estándar|frecuencia|porcentaje|preguntas?)"
           R"(|mittelwert|standardabweichung|häufigkeit|prozent|fragen?|gesamt)"
           R"(|moyenne|écart[-\s]type|fréquence|pourcentage)"
           R"(|среднее|стандартное\s+отклонение|частота|процент|вопросы?|итого)\b)"
           R"(|平均|标准差|標準差|频率|頻率|百分比|问题|問題|合计|合計|標準偏差|頻度|割合|質問)")
VM_PATTERN(tabular_content_label, CS,
           R"([(（]?\s*([^\s:：()（）]{1,32}(?:\s+[^\s:：()（）]{1,32}){0,2})\s*[:：]\s*)")
VM_PATTERN(prose_sentence_boundary, CS,
           R"((?:[.!?])" VM_CLOSERS R"(*\s+|[。！？])" VM_CLOSERS R"(*\s*)(?=["'“‘«（(]*\p{L}))")
VM_PATTERN(prose_sentence, CS, VM_TERM VM_CLOSERS R"(*(?:\s|\z))")
VM_PATTERN(content_item_label_end, CS, R"(\d(?:[.\-]\d+)*\s*\z)")

// Passage trims.
VM_PATTERN(leading_theme_label, CI,
           R"(^\s*(?:\d+(?:\.\d+)*[.)]?\s*)?(?:sub-theme|sub\s+theme|subtheme|theme|alt\s+tema|tema|子主题|主題|主题|subtema|unterthema|thema|sous-thème|sous\s+thème|sousthème|thème|подтема|тема|サブテーマ|テーマ)\s*(?:\d+(?:\.\d+)*)?\s*[:：.\-–—]\s*)")
VM_PATTERN(flattened_theme_body_lead, CS,
           R"((?<cased>(?:In\s+particular|En\s+particular|В\s+частности|\p{L}[\p{L}'’\-]{2,})\s*[,，]\s+(?=\p{L})))"
           R"(|(?<quantified>(?:More\s+than|Over\s+half|Yarısından\s+fazlası|Más\s+de|La\s+mayoría|Mehr\s+als|Die\s+Mehrheit|Plus\s+de|La\s+plupart|Более\s+половины|Большинство|超过半数|超過半數|大多数|大多數|半数以上|大半)\s*))"
           R"(|(?<cjk>(?:尤其是|特别是|特別是|具体而言|具體而言|とくに|特に|具体的には)\s*[，、,]))")
#define VM_KEYWORD_LABEL \
    R"((?:keywords?|key\s?words?|anahtar\s+kelimeler?|anahtar\s+sözcükler?|palabras\s+clave|schlüsselwörter|mots[-\s]clés|mots\s+clefs|ключевые\s+слова|关键词|關鍵詞|キーワード))"
VM_PATTERN(keyword_prefix, CI, R"(^\s*)" VM_KEYWORD_LABEL R"(\s*[:：]\s*)")
VM_PATTERN(keyword_inline, CI, VM_KEYWORD_LABEL R"(\s*[:：]\s*)")
VM_PATTERN(keyword_numbered_section, CS,
           R"((?:^|\s)[1Ii]\s*[.、．:)\]\-]?\s+(?=\p{L}[^.!?。！？]{2,80}?(?:\s|\z)))")
VM_PATTERN(declaration_body_lead, CI,
           R"(^(?:the\s+authors?|there\s+(?:is|are)\s+no|yazarlar?|çalışmada|los\s+autores?|no\s+existe|die\s+autoren?|es\s+besteht|les\s+auteurs?|il\s+n['’]y\s+a|авторы?|конфликт|作者|著者)\b)")
VM_PATTERN(terminal_orphan_section_label, CS, R"(^\s*(?:\d{1,4}(?:\.\d{1,4}){0,6}\.?|第?\d{1,4}[章节節])\s*\z)")
VM_PATTERN(leading_web_address, CI, R"(^(?:https?://)?www\.\S+\s*)")
VM_PATTERN(body_starts_with_number, CS, R"(^\d{2,4}\s)")
VM_PATTERN(table_label_boundary, CS, R"([.:：。]\s*)")

const QRegularExpression& declaration_heading()
{
    static const QRegularExpression re = [] {
        QStringList parts;
        for (const auto& p : DECLARATION_HEADINGS)
            parts << sv(p);
        return compile(parts.join(u'|'), CI);
    }();
    return re;
}

// The headings of flattened_bibliography_heading(): each word of a heading is a literal run.
const LiteralFilter& bibliography_heading_filter()
{
    static const LiteralFilter filter = [] {
        std::vector<std::vector<QString>> alternatives;
        for (const QString& heading : to_list(BIBLIOGRAPHY_HEADINGS)) {
            std::vector<QString> runs;
            for (const QString& word : text::split_whitespace(heading))
                runs.push_back(simple_folded(word));
            alternatives.push_back(runs);
        }
        return LiteralFilter(alternatives);
    }();
    return filter;
}

const LiteralFilter& declaration_heading_filter()
{
    static const LiteralFilter filter = [] {
        std::vector<std::vector<QString>> alternatives;
        for (const auto& p : DECLARATION_HEADINGS)
            alternatives.push_back(literal_runs(p));
        return LiteralFilter(alternatives);
    }();
    return filter;
}

const QRegularExpression& flattened_bibliography_heading()
{
    static const QRegularExpression re = compile(
        QStringLiteral(R"((?:^|(?<=[.!?。！？;；])\s+|\b\d{1,4}\s+)(?:(?:\d+(?:\.\d+)*|[ivxlcdm]+)\s*[.:)\-–—\s]*)?)")
            + u'(' + alternation(to_list(BIBLIOGRAPHY_HEADINGS)) + QStringLiteral(R"()(?=\s|\z))"),
        CI);
    return re;
}

const QRegularExpression& flattened_resumption_heading()
{
    static const QRegularExpression re
        = compile(QStringLiteral(R"((?:^|(?<=[.!?。！？;；])\s+))") + u'('
                      + alternation(to_list(CONTENT_RESUMPTION_HEADINGS)) + QStringLiteral(R"()(?=\s|\z))"),
                  CI);
    return re;
}

// The resumption headings, longest first, for the running-header trim's substring search.
const QStringList& resumption_headings_longest_first()
{
    static const QStringList list = [] {
        QStringList l = to_list(CONTENT_RESUMPTION_HEADINGS);
        std::stable_sort(l.begin(), l.end(), [](const QString& a, const QString& b) { return cp_length(a) > cp_length(b); });
        return l;
    }();
    return list;
}

// PCRE checks the whole subject for unpaired surrogates before every run, which costs more than
// the run itself on a passage: a text goes through dozens of patterns here. A well-formed text,
// started at a character boundary, skips that check; anything else is matched with it, so no
// answer changes.
QRegularExpression::MatchOptions subject_options(const QString& s, qsizetype offset = 0)
{
    const ushort* p = s.utf16();
    const qsizetype n = s.size();
    if (offset < 0 || offset > n)
        return QRegularExpression::NoMatchOption;
    // Most texts hold no surrogate at all: test blocks without a branch per unit.
    qsizetype i = 0;
    for (; i + 16 <= n; i += 16) {
        unsigned surrogates = 0;
        for (qsizetype k = 0; k < 16; ++k)
            surrogates |= unsigned((p[i + k] & 0xF800) == 0xD800);
        if (surrogates)
            break;
    }
    for (; i < n; ++i) {
        if ((p[i] & 0xF800) != 0xD800)
            continue;
        if (p[i] >= 0xDC00 || i + 1 == n || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF)
            return QRegularExpression::NoMatchOption;
        ++i;
    }
    if (offset > 0 && offset < n && QChar::isLowSurrogate(p[offset]))
        return QRegularExpression::NoMatchOption;
    return QRegularExpression::DontCheckSubjectStringMatchOption;
}

QRegularExpressionMatch match_in(const QRegularExpression& re, const QString& s, qsizetype offset = 0)
{
    return re.match(s, offset, QRegularExpression::NormalMatch, subject_options(s, offset));
}

// Every later match of the iteration starts where a match ended or one character further, both
// character boundaries of the same text.
QRegularExpressionMatchIterator matches_in(const QRegularExpression& re, const QString& s)
{
    return re.globalMatch(s, 0, QRegularExpression::NormalMatch, subject_options(s));
}

// The number of matches, or `limit` when there are at least that many: a rule that compares the
// count with a threshold need not run the pattern over the rest of the text.
int count_matches(const QRegularExpression& re, const QString& s, int limit = std::numeric_limits<int>::max())
{
    int n = 0;
    auto it = matches_in(re, s);
    while (n < limit && it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

bool contains_match(const QRegularExpression& re, const QString& s)
{
    return match_in(re, s).hasMatch();
}

// ---- NFKC with a way back --------------------------------------------------------------------------

// The NFKC form of a text cut at normalisation boundaries, so that an offset into the form can be
// taken back to the text it came from: a ligature or a half-width character before a heading
// would otherwise move a cut by the difference in length.
struct NfkcForm {
    QString text;
    std::vector<qsizetype> original; // piece starts in the source (UTF-16), then its length
    std::vector<qsizetype> normal;   // the same pieces in `text`
    bool identity = true;

    qsizetype to_source_start(qsizetype n) const { return map(n, false); }
    qsizetype to_source_end(qsizetype n) const { return map(n, true); }

private:
    qsizetype map(qsizetype n, bool round_up) const
    {
        if (identity)
            return n;
        const auto it = std::upper_bound(normal.begin(), normal.end(), n);
        const size_t k = size_t(std::max<std::ptrdiff_t>(0, (it - normal.begin()) - 1));
        if (normal[k] == n || k + 1 >= original.size())
            return original[k];
        return round_up ? original[k + 1] : original[k];
    }
};

NfkcForm nfkc_form(const QString& s)
{
    NfkcForm form;
    form.text = nfkc(s);
    if (form.text == s)
        return form;
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(error);
    if (U_FAILURE(error) || normalizer == nullptr)
        return form;
    form.identity = false;
    QString out;
    out.reserve(form.text.size());
    qsizetype piece_start = 0;
    bool piece_inert = true;
    auto flush = [&](qsizetype end) {
        if (end <= piece_start)
            return;
        form.original.push_back(piece_start);
        form.normal.push_back(out.size());
        // Characters that normalisation never touches are copied; only the rest is normalised.
        const QStringView piece = QStringView(s).mid(piece_start, end - piece_start);
        if (piece_inert) {
            out += piece;
        } else {
            UErrorCode piece_error = U_ZERO_ERROR;
            const icu::UnicodeString source(false, reinterpret_cast<const UChar*>(piece.utf16()), int32_t(piece.size()));
            const icu::UnicodeString normal = normalizer->normalize(source, piece_error);
            if (U_SUCCESS(piece_error))
                out += QStringView(reinterpret_cast<const char16_t*>(normal.getBuffer()), normal.length());
            else
                out += nfkc(piece.toString());
        }
        piece_start = end;
        piece_inert = true;
    };
    for (qsizetype i = 0; i < s.size();) {
        const char32_t c = cp_at(s, i);
        if (i > 0 && normalizer->hasBoundaryBefore(UChar32(c)))
            flush(i);
        piece_inert = piece_inert && normalizer->isInert(UChar32(c));
        i += c > 0xFFFF ? 2 : 1;
    }
    flush(s.size());
    form.original.push_back(s.size());
    form.normal.push_back(out.size());
    form.text = out;
    return form;
}

// ---- Lines -----------------------------------------------------------------------------------------

struct LineSpan {
    qsizetype start = 0; // UTF-16
    qsizetype end = 0;   // just after the line break
    QString text;
};

std::vector<LineSpan> line_spans(const QString& t)
{
    std::vector<LineSpan> lines;
    qsizetype i = 0;
    const qsizetype n = t.size();
    while (i < n) {
        qsizetype j = i;
        while (j < n && t[j] != u'\r' && t[j] != u'\n')
            ++j;
        qsizetype end = j;
        if (j < n)
            end = (t[j] == u'\r' && j + 1 < n && t[j + 1] == u'\n') ? j + 2 : j + 1;
        lines.push_back({i, end, t.mid(i, j - i)});
        i = end;
    }
    return lines;
}

// No heading of the tables holds more than 26 letters, and NFKC composition joins at most three
// letters into one: a line with more letters than 120 is no heading, and is not normalised to
// find that out.
bool too_long_for_a_heading(const QString& line)
{
    int letters = 0;
    for (const QChar c : line)
        if (c.isLetter() && ++letters > 120)
            return true;
    return false;
}

struct Found {
    qsizetype start = 0;
    qsizetype end = 0;
};

// The first occurrence of each pattern that occurs, in table order, with its index in the table.
struct MarkerScan {
    std::vector<Found> found;
    std::vector<int> indexes;
};

MarkerScan scan_markers(const QString& text, const MarkerTable& table)
{
    MarkerScan out;
    const QRegularExpression::MatchOptions options = subject_options(text);
    const bool has_colon = text.contains(u':') || text.contains(u'：');
    const bool has_slash = text.contains(u'/');
    std::optional<std::string> folded;
    for (size_t i = 0; i < table.patterns.size(); ++i) {
        if ((table.needs_colon[i] && !has_colon) || (table.needs_colon_or_slash[i] && !has_colon && !has_slash))
            continue;
        if (!table.words[i].empty()) {
            if (!folded)
                folded = ascii_folded(text);
            if (!holds_all(*folded, table.words[i]))
                continue;
        }
        const QRegularExpressionMatch m = table.patterns[i].match(text, 0, QRegularExpression::NormalMatch, options);
        if (!m.hasMatch())
            continue;
        out.found.push_back({m.capturedStart(), m.capturedEnd()});
        out.indexes.push_back(int(i));
    }
    return out;
}

// A chunk's cleaning asks the same table about the same text more than once (a tail trim that
// found nothing, then the noise test of the unchanged text), and each question is a few dozen
// pattern runs. Each thread keeps the answer for the last text per table; the text itself is
// the key, so a hit is the answer a fresh scan would give.
const MarkerScan& memoised_markers(const QString& text, const MarkerTable& table)
{
    struct Last {
        const MarkerTable* table = nullptr;
        QString text;
        MarkerScan scan;
    };
    thread_local std::array<Last, 4> last;
    for (Last& entry : last) {
        if (entry.table == &table) {
            if (entry.text.size() != text.size() || entry.text != text) {
                entry.scan = scan_markers(text, table);
                entry.text = text;
            }
            return entry.scan;
        }
        if (entry.table == nullptr) {
            entry.table = &table;
            entry.text = text;
            entry.scan = scan_markers(text, table);
            return entry.scan;
        }
    }
    // More tables than slots: no memo.
    thread_local MarkerScan scratch;
    scratch = scan_markers(text, table);
    return scratch;
}

std::vector<Found> marker_matches(const QString& text, const MarkerTable& table, std::vector<int>* indexes = nullptr)
{
    const MarkerScan& scan = memoised_markers(text, table);
    if (indexes)
        indexes->insert(indexes->end(), scan.indexes.begin(), scan.indexes.end());
    return scan.found;
}

int distinct_markers(const QString& text, const MarkerTable& patterns)
{
    return int(marker_matches(text, patterns).size());
}

// A volume word as a word of the line: no letter or digit directly around it.
bool contains_volume_word(const QString& normalised)
{
    static const QRegularExpression re = [] {
        QStringList parts;
        for (const auto& v : VOLUME_ISSUE_WORDS) {
            const QString w = sv(v);
            if (cp_length(w) > 1)
                parts << QRegularExpression::escape(fold(w));
        }
        return compile(QStringLiteral(R"((?<![\p{L}\d])(?:)") + parts.join(u'|') + QStringLiteral(R"()(?![\p{L}\d]))"), CS);
    }();
    return contains_match(re, normalised);
}

QString normalised_line_trimmed(const QString& line)
{
    return strip_chars(_normalise_line(line), u":：;； ");
}

// ---- Shared shapes ------------------------------------------------------------------------------------

// The classes of the numeric-cell pattern under Unicode properties: \w, \d and \s.
bool is_pattern_word(char32_t c)
{
    return QChar::isLetterOrNumber(c) || c == U'_';
}

bool is_pattern_digit(char32_t c)
{
    // The cell scans ask this of every character; the ASCII digits are the only ASCII ones.
    if (c < 0x80)
        return c >= U'0' && c <= U'9';
    return QChar::category(c) == QChar::Number_DecimalDigit;
}

// Whether `s` holds at least `wanted` characters that \d matches.
bool has_pattern_digits(const QString& s, int wanted)
{
    int found = 0;
    for (qsizetype i = 0; i < s.size() && found < wanted;) {
        if (const char16_t u = s[i].unicode(); u < 0x80) {
            found += (u >= u'0' && u <= u'9') ? 1 : 0;
            ++i;
            continue;
        }
        const char32_t c = cp_at(s, i);
        found += is_pattern_digit(c) ? 1 : 0;
        i += c > 0xFFFF ? 2 : 1;
    }
    return found >= wanted;
}

bool is_pattern_space(char32_t c)
{
    return QChar::isSpace(c) || c == 0x180E;
}

char32_t cp_before(const QString& s, qsizetype i)
{
    if (i >= 2 && s[i - 1].isLowSurrogate() && s[i - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(s[i - 2], s[i - 1]);
    return s[i - 1].unicode();
}

// The matches of numeric_cell() (VM_NUMERIC_CELL), found by hand: the pattern runs once per cell
// and per word it skips. A cell's digit runs can only end where the digits do, since a digit is a
// word character; so the pattern's backtracking comes down to taking every ".5" or ",5" group,
// then the "%" or "°" ending, and giving the last group back when a word character follows.
std::vector<Found> find_numeric_cells(const QString& s)
{
    std::vector<Found> out;
    if (subject_options(s) == QRegularExpression::NoMatchOption)
        return out;
    const qsizetype n = s.size();
    const auto width = [&](qsizetype at) { return cp_at(s, at) > 0xFFFF ? 2 : 1; };
    const auto digits_end = [&](qsizetype at) {
        while (at < n && is_pattern_digit(cp_at(s, at)))
            at += width(at);
        return at;
    };
    const auto word_at = [&](qsizetype at) { return at < n && is_pattern_word(cp_at(s, at)); };
    qsizetype i = 0;
    while (i < n) {
        // Most units are ASCII letters, marks and blanks: neither a sign nor a digit opens a cell.
        if (const char16_t u = s[i].unicode(); u < 0x80 && u != u'+' && u != u'-' && (u < u'0' || u > u'9')) {
            ++i;
            continue;
        }
        const qsizetype digits = (s[i] == u'+' || s[i] == u'-') ? i + 1 : i;
        if (digits < n && is_pattern_digit(cp_at(s, digits)) && (i == 0 || !is_pattern_word(cp_before(s, i)))) {
            std::vector<qsizetype> ends{digits_end(digits)};
            while (ends.back() + 1 < n && (s[ends.back()] == u'.' || s[ends.back()] == u',')
                   && is_pattern_digit(cp_at(s, ends.back() + 1)))
                ends.push_back(digits_end(ends.back() + 1));
            qsizetype suffix = ends.back();
            while (suffix < n && is_pattern_space(cp_at(s, suffix)))
                suffix += width(suffix);
            std::optional<qsizetype> end;
            if (suffix < n && (s[suffix] == u'%' || s[suffix] == u'°') && !word_at(suffix + 1))
                end = suffix + 1;
            else if (!word_at(ends.back()))
                end = ends.back();
            else if (ends.size() >= 2)
                end = ends[ends.size() - 2];
            if (end) {
                out.push_back({i, *end});
                i = *end;
                continue;
            }
        }
        i += width(i);
    }
    return out;
}

// The runs of letters (the matches of \p{L}+) as UTF-16 spans, found by hand:
// the pattern would run once per word. A text with an unpaired surrogate has none, as a pattern
// refuses such a subject.
std::vector<Found> letter_runs(const QString& s, int limit = std::numeric_limits<int>::max())
{
    std::vector<Found> out;
    if (subject_options(s) == QRegularExpression::NoMatchOption)
        return out;
    qsizetype start = -1;
    for (qsizetype i = 0; i < s.size() && int(out.size()) < limit;) {
        const char32_t c = cp_at(s, i);
        const qsizetype width = c > 0xFFFF ? 2 : 1;
        if (QChar::isLetter(c)) {
            if (start < 0)
                start = i;
        } else if (start >= 0) {
            out.push_back({start, i});
            start = -1;
        }
        i += width;
    }
    if (start >= 0 && int(out.size()) < limit)
        out.push_back({start, s.size()});
    return out;
}

// The number of letter_runs(s, limit), counted without collecting them.
int count_letter_runs(const QString& s, int limit = std::numeric_limits<int>::max())
{
    if (limit <= 0 || subject_options(s) == QRegularExpression::NoMatchOption)
        return 0;
    int runs = 0;
    bool inside = false;
    for (qsizetype i = 0; i < s.size();) {
        bool letter;
        if (const char16_t u = s[i].unicode(); u < 0x80) {
            letter = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
            ++i;
        } else {
            const char32_t c = cp_at(s, i);
            letter = QChar::isLetter(c);
            i += c > 0xFFFF ? 2 : 1;
        }
        if (letter) {
            inside = true;
        } else if (inside) {
            inside = false;
            if (++runs >= limit)
                return runs;
        }
    }
    return runs + (inside ? 1 : 0);
}

// The table rules ask for the cells of one text several times (the noise test and the prefix
// evidence, the header trims of one window): each thread keeps the cells of its last two texts.
std::vector<Found> numeric_cells(const QString& s)
{
    struct Entry {
        bool valid = false;
        QString text;
        std::vector<Found> cells;
    };
    thread_local std::array<Entry, 2> remembered;
    thread_local std::size_t next = 0;
    for (const Entry& entry : remembered) {
        if (entry.valid && entry.text.size() == s.size() && entry.text == s)
            return entry.cells;
    }
    Entry& entry = remembered[next];
    next = (next + 1) % remembered.size();
    entry.cells = find_numeric_cells(s);
    entry.text = s;
    entry.valid = true;
    return entry.cells;
}

QStringList alphabetic_tokens(const QString& s)
{
    QStringList out;
    for (const Found& run : letter_runs(s))
        out << s.mid(run.start, run.end - run.start);
    return out;
}

bool is_all_upper_word(const QString& w)
{
    bool any_upper = false;
    for (const char32_t c : w.toUcs4()) {
        if (is_lower(c))
            return false;
        any_upper = any_upper || is_upper(c);
    }
    return any_upper;
}

// The first characters a label of standalone_label() can open with in ASCII, caselessly.
constexpr std::string_view TABLE_LABEL_OPENERS = "tfcgab";

bool is_table_or_orphan_label(const QString& s)
{
    // A label opens with a label word, an orphan with a digit or "第".
    if (ascii_start_refuses(s, TABLE_LABEL_OPENERS, true))
        return false;
    return contains_match(standalone_label(), s) || contains_match(terminal_orphan_section_label(), s);
}

} // namespace

// ---- Shared tests -----------------------------------------------------------------------------------

QString _normalise_line(const QString& text)
{
    return collapse(fold(nfkc(text)));
}

QString _normalise_heading(const QString& text)
{
    static constexpr QStringView heading_trim = u" \t\r\n.:：;；,，、()[]{}-–—";
    QString s = text::strip(nfkc(text));
    // Either prefix opens with a digit, "第", a section word or a Roman numeral; a heading that
    // opens with another ASCII character runs neither pattern.
    if (!ascii_start_refuses(s, "", true)) {
        if (const QRegularExpressionMatch m = match_in(cjk_section_prefix(), s); m.hasMatch())
            s = s.mid(m.capturedEnd());
    }
    if (!ascii_start_refuses(s, "scbtkivxldm", true)) {
        if (const QRegularExpressionMatch m = match_in(section_prefix(), s); m.hasMatch())
            s = s.mid(m.capturedEnd());
    }
    return fold(strip_chars(s, heading_trim));
}

bool _looks_like_short_heading(const QString& text)
{
    const QString c = collapse(text);
    if (c.isEmpty() || cp_length(c) > 240 || contains_match(finished_ending(), c))
        return false;
    const int tokens = count_letter_runs(c, 25);
    if (tokens >= 1 && tokens <= 24)
        return true;
    const int cjk = count_if_cp(c, is_cjk);
    return cjk >= 1 && cjk <= 60;
}

bool _is_substantial_prose(const QString& text)
{
    static constexpr QStringView opening = u" \t\r\n\"'“‘«（(";
    const QString rest = strip_chars(text, opening, true, false);
    if (rest.isEmpty() || !is_letter(cp_at(rest, 0)))
        return false;
    const QString head = left_code_points(rest, 600);
    const int letters = count_if_cp(head, is_letter);
    if (letters < (has_cjk(head) ? 10 : 24))
        return false;
    return contains_match(sentence_end_after_closers(), rest);
}

bool _is_affiliation_or_correspondence_line(const QString& line)
{
    if (text::strip(line).isEmpty())
        return false;
    const QString normalised = normalised_line_trimmed(line);
    if (affiliation_headings().contains(normalised))
        return true;
    if (contains_match(correspondence_labels(), normalised))
        return true;
    if (contains_match(orcid(), line))
        return true;
    const bool has_index = contains_match(affiliation_index_prefix(), line);
    // An address needs its "@".
    const bool has_email = line.contains(u'@') && contains_match(email(), line);
    if (!has_index && !has_email)
        return false;
    const bool has_term = contains_match(affiliation_terms(), normalised);
    if (has_email && (has_term || has_index))
        return true;
    // A line that is one address holds an address.
    if (has_email && contains_match(whole_email(), line))
        return true;
    return has_index && has_term && cp_length(line) <= 500;
}

bool _is_leading_publication_metadata_line(const QString& line)
{
    if (text::strip(line).isEmpty())
        return false;
    const QString normalised = normalised_line_trimmed(line);
    // A DOI line opens with "doi" or "http" after white space; an ISSN holds seven digits; a page
    // number is at most four digits of at most two units each.
    if ((!ascii_start_refuses(line, "dh", false) && contains_match(doi_line(), line))
        || (has_pattern_digits(line, 7) && contains_match(issn_line(), line)))
        return true;
    if (article_type_lines().contains(normalised))
        return true;
    if (normalised.size() <= 8 && contains_match(page_number_line(), normalised))
        return true;
    // The first occurrence of a pattern starts at offset 4 or earlier exactly when some
    // occurrence does.
    const QString subject = text::lstrip(line);
    if ((front_matter_markers().may_start_early(subject) && contains_match(front_matter_markers().starts_early, subject))
        || (publication_metadata_markers().may_start_early(subject)
            && contains_match(publication_metadata_markers().starts_early, subject)))
        return true;
    if ((line.size() <= 220 || cp_length(line) <= 220) && contains_match(journal_word_in_normalised_line(), normalised)) {
        if (contains_volume_word(normalised) || contains_match(cjk_volume(), line))
            return true;
        return !contains_match(ends_with_terminator(), line);
    }
    return false;
}

// ---- Page trims --------------------------------------------------------------------------------------

QString _trim_front_matter_prefix(const QString& text)
{
    const std::vector<LineSpan> lines = line_spans(text);
    const LineSpan* heading = nullptr;
    for (const LineSpan& line : lines) {
        if (!too_long_for_a_heading(line.text) && abstract_headings().contains(_normalise_heading(line.text))) {
            heading = &line;
            break;
        }
    }
    if (heading == nullptr || heading->start == 0)
        return text;
    const QString prefix = text.left(heading->start);
    const int markers = distinct_markers(prefix, front_matter_markers());
    int metadata_lines = 0;
    int affiliation_lines = 0;
    int non_blank = 0;
    for (const LineSpan& line : line_spans(prefix)) {
        if (text::strip(line.text).isEmpty())
            continue;
        ++non_blank;
        metadata_lines += _is_leading_publication_metadata_line(line.text) ? 1 : 0;
        affiliation_lines += _is_affiliation_or_correspondence_line(line.text) ? 1 : 0;
    }
    const bool title_block = non_blank >= 1 && non_blank <= 10 && cp_length(prefix) <= 1200
                             && !contains_match(sentence_end(), prefix);
    if (markers >= 4 || metadata_lines >= 2 || affiliation_lines >= 1 || title_block)
        return text::lstrip(text.mid(heading->end));
    return text;
}

QString _trim_leading_publication_metadata_lines(const QString& text)
{
    const std::vector<LineSpan> lines = line_spans(text);
    bool seen = false;
    qsizetype consumed_end = 0;
    for (size_t i = 0; i < lines.size() && i < 24; ++i) {
        const LineSpan& line = lines[i];
        if (text::strip(line.text).isEmpty()) {
            if (seen)
                consumed_end = line.end;
            continue;
        }
        if (!_is_leading_publication_metadata_line(line.text))
            break;
        seen = true;
        consumed_end = line.end;
    }
    if (!seen)
        return text;
    return text::lstrip(text.mid(consumed_end));
}

QString _strip_standalone_index_noise_lines(const QString& text)
{
    if (!text.contains(u'\r') && !text.contains(u'\n'))
        return text;
    QStringList kept;
    qsizetype pos = 0;
    auto it = matches_in(line_separator(), text);
    auto consider = [&](const QString& line) {
        if (contains_match(standalone_label(), line) || _is_affiliation_or_correspondence_line(line))
            return;
        kept << line;
    };
    while (it.hasNext()) {
        const auto m = it.next();
        consider(text.mid(pos, m.capturedStart() - pos));
        pos = m.capturedEnd();
    }
    if (pos < text.size())
        consider(text.mid(pos));
    return kept.join(u'\n');
}

QString _trim_publication_metadata_tail(const QString& text)
{
    const std::vector<Found> metadata = marker_matches(text, publication_metadata_markers());
    const std::vector<Found> strong = marker_matches(text, strong_citation_markers());
    if (metadata.size() < 2 && strong.empty())
        return text;
    qsizetype cut = text.size();
    for (const Found& f : metadata)
        cut = std::min(cut, f.start);
    for (const Found& f : strong)
        cut = std::min(cut, f.start);
    return text::rstrip(text.left(cut));
}

namespace {

// A licence notice is a few sentences at the foot of a page, its markers close together; prose
// that discusses licences names them too, but further apart or far from the end, or in sentences of
// its own.
constexpr qsizetype LICENCE_BLOCK_MAX = 1000;
constexpr qsizetype LICENCE_MARKER_GAP_MAX = 300;

// A sentence of running prose: enough words, most of them small (a notice's own words are mostly
// names: "Creative Commons Attribution 4.0 International").
bool is_running_prose(const QString& sentence)
{
    constexpr int PROSE_WORDS = 8;
    int words = 0;
    int small = 0;
    for (const QString& word : text::split_whitespace(sentence)) {
        const qsizetype letter = std::find_if(word.begin(), word.end(), [](QChar c) { return c.isLetter(); }) - word.begin();
        if (letter >= word.size())
            continue;
        ++words;
        small += is_lower(cp_at(word, letter)) ? 1 : 0;
    }
    return words >= PROSE_WORDS && 2 * small > words;
}

// Walks the pieces of a text that `ends` closes (sentences, lines or blocks) in order, each with
// where it begins and ends and whether a blank line stands before it (in its own leading space, or
// as the match that closed the piece before it), until `visit` returns true.
struct TextPiece {
    qsizetype start = 0;
    qsizetype end = 0;
    bool after_blank_line = false;
};

template <typename Visit>
void walk_pieces(const QString& text, const QRegularExpression& ends, Visit visit)
{
    bool closed_by_blank_line = false;
    qsizetype from = 0;
    while (from < text.size()) {
        const QRegularExpressionMatch match = match_in(ends, text, from);
        const qsizetype to = match.hasMatch() ? match.capturedEnd() : text.size();
        int breaks = 0;
        for (qsizetype at = from; at < to && text::is_space(char32_t(text.at(at).unicode())); ++at)
            breaks += text.at(at) == u'\n' ? 1 : 0;
        if (visit(TextPiece{from, to, closed_by_blank_line || breaks >= 2}))
            return;
        closed_by_blank_line = match.hasMatch() && match.captured().startsWith(u'\n');
        from = to;
    }
}

// Whether the text from `start` on reads as a notice: none of its sentences (the one `start` falls
// in taken whole) before its first notice formula is running prose. Prose that discusses
// licences, its markers close together ("the CC BY licence … their copyright 2021 statements"),
// stays; a notice's own formula ("This article is licensed under", "©", a link) marks where it
// begins, however much its later sentences read like prose ("If material is not included in the
// article's Creative Commons licence …"). Where it ends is licence_notice_end's to say.
bool reads_as_licence_notice(const QString& text, qsizetype start)
{
    bool notice = true;
    walk_pieces(text, sentence_or_line_end(), [&](const TextPiece& piece) {
        if (piece.end <= start)
            return false;
        const QString sentence = text.mid(piece.start, piece.end - piece.start);
        if (contains_match(licence_formula(), sentence))
            return true;
        notice = !is_running_prose(sentence);
        return !notice;
    });
    return notice;
}

// A notice that opens with its own formula: the first sentence within the block length of the end
// that holds a notice formula and a marker, with two distinct markers or more from there on ("Open
// Access This article is licensed under a Creative Commons …", "Copyright © 2020 Lee and Park.
// This is an open-access article …"). Its markers may stand further apart than a notice's that
// opens otherwise: the formula says what follows. A sentence that only cites a link holds no
// marker, and prose after it stays.
std::optional<qsizetype> formula_block_start(const QString& text)
{
    std::optional<qsizetype> found;
    walk_pieces(text, sentence_or_line_end(), [&](const TextPiece& piece) {
        const qsizetype from = piece.start;
        if (text.size() - from > 2 * LICENCE_BLOCK_MAX || cp_length(text.mid(from)) > LICENCE_BLOCK_MAX)
            return false;
        const QString sentence = text.mid(from, piece.end - from);
        if (!contains_match(licence_formula(), sentence) || scan_markers(sentence, license_markers()).found.empty()
            || scan_markers(text.mid(from), license_markers()).found.size() < 2)
            return false;
        qsizetype start = from;
        while (start < piece.end && text::is_space(char32_t(text.at(start).unicode())))
            ++start;
        found = start;
        return true;
    });
    return found;
}

struct LicenceBlock {
    qsizetype start = 0;
    bool opens_with_formula = false;
};

// Whether a sentence says what a notice says: its formula, a licence marker or the terms of reuse.
bool holds_notice_wording(const QString& sentence)
{
    return contains_match(licence_formula(), sentence) || !scan_markers(sentence, license_markers()).found.empty()
           || contains_match(reuse_terms(), sentence);
}

// Where the notice that begins at `start` ends. The sentence `start` falls in is the notice's, and
// so is every later one up to the first that is running prose without a notice's wording, or that
// opens a new block (a blank line before it: the next paragraph, or the top of the next column
// when the notice ends a column) without such wording. The notice runs to the end of the text when
// nothing after that point is running prose: a page number or a running foot goes with it, as it
// always went.
qsizetype licence_notice_end(const QString& text, qsizetype start)
{
    std::optional<qsizetype> end;
    bool prose_follows = false;
    walk_pieces(text, sentence_or_block_end(), [&](const TextPiece& piece) {
        if (piece.start <= start)
            return false;
        const QString sentence = text.mid(piece.start, piece.end - piece.start);
        if (!end && !text::strip(sentence).isEmpty() && !holds_notice_wording(sentence)
            && (piece.after_blank_line || is_running_prose(sentence)))
            end = piece.start;
        prose_follows = end && is_running_prose(sentence);
        return prose_follows;
    });
    if (!prose_follows)
        return text.size();
    // The white space between the notice and what follows belongs to what follows.
    while (*end > start && text::is_space(char32_t(text.at(*end - 1).unicode())))
        --*end;
    return *end;
}

// The start of the licence notice that ends the text, if any: the markers (first occurrences) of
// the text from some point on, two distinct ones or more, each within the gap of the next and
// the first within the block length of the end. Of the points that qualify the last one counts,
// so that prose which names a licence just before a notice stays. A notice that opens with its
// formula starts there when that is earlier.
std::optional<LicenceBlock> licence_block(const QString& text)
{
    std::optional<qsizetype> block;
    qsizetype from = 0;
    std::optional<MarkerScan> suffix_scan;
    while (true) {
        const MarkerScan& scan = from == 0 ? memoised_markers(text, license_markers())
                                           : *(suffix_scan = scan_markers(text.mid(from), license_markers()));
        if (scan.found.size() < 2)
            break;
        std::vector<qsizetype> starts;
        for (const Found& f : scan.found)
            starts.push_back(from + f.start);
        std::sort(starts.begin(), starts.end());
        bool together = true;
        for (size_t k = 1; k < starts.size() && together; ++k)
            together = cp_length(text.mid(starts[k - 1], starts[k] - starts[k - 1])) <= LICENCE_MARKER_GAP_MAX;
        if (together && cp_length(text.mid(starts.front())) <= LICENCE_BLOCK_MAX
            && reads_as_licence_notice(text, starts.front()))
            block = starts.front();
        from = starts.front() + 1;
    }
    // Without two distinct markers in the whole text there is no notice of either kind.
    if (from == 0)
        return std::nullopt;
    const std::optional<qsizetype> formula = formula_block_start(text);
    if (formula && (!block || *formula < *block))
        return LicenceBlock{*formula, true};
    if (block)
        return LicenceBlock{*block, false};
    return std::nullopt;
}

} // namespace

QString _trim_license_tail(const QString& text)
{
    const std::optional<LicenceBlock> block = licence_block(text);
    if (!block)
        return text;
    qsizetype cut = block->start;
    // A notice that opens otherwise than with its formula is cut at its copyright marker when it
    // holds one ("Creative Commons Attribution applies. … Copyright 2021 The Authors.").
    if (!block->opens_with_formula) {
        const QString tail = text.mid(block->start);
        const MarkerScan in_block = scan_markers(tail, license_markers());
        if (!in_block.indexes.empty() && in_block.indexes.front() == 0)
            cut = block->start + in_block.found.front().start;
    }
    QString remainder = text::rstrip(text.left(cut));
    if (count_if_cp(remainder, is_letter) == 0 && cp_length(remainder) <= 32)
        remainder.clear();
    // The prose after a notice that does not end the text stays (a notice at the foot of a page's
    // first column, the second column after it).
    const qsizetype end = licence_notice_end(text, cut);
    if (end < text.size())
        return remainder.isEmpty() ? text::lstrip(text.mid(end)) : remainder + text.mid(end);
    return remainder;
}

QString clean_semantic_page_text(const QString& value)
{
    QString s = _trim_front_matter_prefix(value);
    s = _trim_leading_publication_metadata_lines(s);
    s = _strip_standalone_index_noise_lines(s);
    s = _trim_publication_metadata_tail(s);
    s = _trim_license_tail(s);
    return text::strip(s);
}

// ---- Reference evidence and headings ----------------------------------------------------------

ReferenceEvidence _reference_evidence(const QString& text)
{
    ReferenceEvidence e;
    e.bare_years = count_matches(bare_year(), text);
    e.parenthesised_years = count_matches(parenthesised_year(), text);
    e.entry_lines = count_matches(reference_entry_line(), text);
    // "However, Jones" and "Similarly, Lee" open sentences of literature-review prose in the same
    // shape as "Jones, K." opens an entry: outside entry-shaped lines, only an initial or a given
    // name that a period or a bracketed year closes marks an author.
    const bool entry_shaped = e.entry_lines >= 2;
    auto authors = matches_in(inverted_author(), text);
    while (authors.hasNext()) {
        const auto m = authors.next();
        if (!is_upper(cp_at(m.captured(1), 0)) || !is_upper(cp_at(m.captured(2), 0)))
            continue;
        const QChar after = m.capturedEnd(2) < text.size() ? text[m.capturedEnd(2)] : QChar();
        const bool initial = cp_length(m.captured(2)) == 1;
        if (entry_shaped || initial || after == u'.' || after == u'(')
            ++e.authors;
    }
    e.links = count_matches(reference_link(), text);
    auto places = matches_in(place_publisher(), text);
    while (places.hasNext()) {
        if (is_upper(cp_at(places.next().captured(1), 0)))
            ++e.publishers;
    }
    return e;
}

namespace {

// Every year the reference patterns count, bare, in brackets or ending an entry line, opens with
// "18", "19" or "20", and their matches do not overlap: the places where one of those pairs
// starts bound how many years any of them can find.
bool has_year_starts(const QString& text, int wanted)
{
    int found = 0;
    for (qsizetype i = 0; i + 1 < text.size() && found < wanted; ++i) {
        const char16_t a = text[i].unicode();
        const char16_t b = text[i + 1].unicode();
        found += ((a == u'1' && (b == u'8' || b == u'9')) || (a == u'2' && b == u'0')) ? 1 : 0;
    }
    return found >= wanted;
}

} // namespace

bool _has_reference_evidence(const QString& text)
{
    // Each rule below counts at least two years.
    if (!has_year_starts(text, 2))
        return false;
    const ReferenceEvidence e = _reference_evidence(left_code_points(text, 6000));
    return e.entry_lines >= 2 || (e.bare_years >= 2 && e.authors >= 1) || (e.bare_years >= 3 && e.links >= 1)
           || (e.bare_years >= 2 && e.publishers >= 1);
}

namespace {

// Spans in this block are UTF-16 offsets into the text handed in.
std::optional<Found> standalone_heading(const QString& text, const QSet<QString>& headings)
{
    for (const LineSpan& line : line_spans(text))
        if (!too_long_for_a_heading(line.text) && headings.contains(_normalise_heading(line.text)))
            return Found{line.start, line.end};
    return std::nullopt;
}

// "yielded 312 references that met" and "toplam 15 kaynaklar incelenmiştir" hold a heading word
// after a number, in the place of a page number: the word heads a list only where it closes its
// sentence or line, or where an entry opens right after it.
bool stands_as_flattened_heading(const QString& after)
{
    static const QRegularExpression closes = compile(QStringLiteral(R"(\A[^\S\r\n]*(?:[.:：。]|\r|\n|\z))"), CS);
    static const QRegularExpression entry = compile(
        QStringLiteral(R"(\A\s*(?:\[\d{1,4}\]|\d{1,4}[.)]\s+(?=\p{Lu})|\p{Lu}[\p{L}'’\-]+,\s*\p{Lu}(?![\p{L}])|)")
            + QStringLiteral(R"((?=\p{Lu})\p{L}.{0,90}?(?:\((?:18|19|20)\d\d[a-z]?\)|(?:18|19|20)\d\d[a-z]?[.,])))"),
        CS);
    return contains_match(closes, after) || contains_match(entry, after);
}

std::optional<Found> flattened_bibliography_span(const QString& text)
{
    const NfkcForm form = nfkc_form(text);
    if (!bibliography_heading_filter().may_match(form.text))
        return std::nullopt;
    const QRegularExpression& re = flattened_bibliography_heading();
    qsizetype from = 0;
    while (from <= form.text.size()) {
        const QRegularExpressionMatch m = match_in(re, form.text, from);
        if (!m.hasMatch())
            break;
        const QString after = form.text.mid(m.capturedEnd(1));
        if (stands_as_flattened_heading(after) && _has_reference_evidence(after))
            return Found{form.to_source_start(m.capturedStart()), form.to_source_end(m.capturedEnd(1))};
        // Every place counts, not only those left after a rejected one: look again just after
        // the start of this one.
        from = m.capturedStart() + 1;
    }
    return std::nullopt;
}

std::optional<Found> find_bibliography_span(const QString& text, bool allow_flattened)
{
    if (auto span = standalone_heading(text, bibliography_headings()))
        return span;
    if (allow_flattened)
        return flattened_bibliography_span(text);
    return std::nullopt;
}

// A chunk's cleaning looks for the heading before its trims and again in its noise test, mostly
// on the same text: each thread keeps the answer for the last text.
std::optional<Found> bibliography_span(const QString& text, bool allow_flattened)
{
    struct Last {
        bool valid = false;
        bool allow_flattened = false;
        QString text;
        std::optional<Found> span;
    };
    thread_local Last last;
    if (last.valid && last.allow_flattened == allow_flattened && last.text.size() == text.size() && last.text == text)
        return last.span;
    last.span = find_bibliography_span(text, allow_flattened);
    last.text = text;
    last.allow_flattened = allow_flattened;
    last.valid = true;
    return last.span;
}

std::optional<Found> resumption_span(const QString& text, bool allow_flattened)
{
    if (auto span = standalone_heading(text, resumption_headings()))
        return span;
    if (!allow_flattened)
        return std::nullopt;
    const NfkcForm form = nfkc_form(text);
    const QRegularExpressionMatch m = match_in(flattened_resumption_heading(), form.text);
    if (!m.hasMatch())
        return std::nullopt;
    return Found{form.to_source_start(m.capturedStart()), form.to_source_end(m.capturedEnd(1))};
}

TextSpan to_code_points(const QString& text, const Found& f)
{
    return {text::code_point_offset(text, f.start), text::code_point_offset(text, f.end)};
}

} // namespace

std::optional<TextSpan> bibliography_heading_span(const QString& value, bool allow_flattened)
{
    const auto span = bibliography_span(value, allow_flattened);
    if (!span)
        return std::nullopt;
    return to_code_points(value, *span);
}

bool is_bibliography_heading_line(const QString& line)
{
    return !too_long_for_a_heading(line) && bibliography_headings().contains(_normalise_heading(line));
}

std::optional<TextSpan> _content_resumption_heading_span(const QString& text, bool allow_flattened)
{
    const auto span = resumption_span(text, allow_flattened);
    if (!span)
        return std::nullopt;
    return to_code_points(text, *span);
}

QString trim_terminal_bibliography_tail(const QString& value)
{
    const auto span = bibliography_span(value, true);
    if (!span)
        return value;
    return text::rstrip(value.left(span->start));
}

bool _is_late_document_position(qsizetype position, qsizetype page_count)
{
    if (page_count <= 2)
        return position >= page_count - 1;
    const qsizetype threshold = std::max<qsizetype>(1, qsizetype(double(page_count) * 0.35));
    return position >= threshold;
}

namespace {

// A list that runs over a page break leaves its last entries at the top of the next page, too
// few of them, maybe, for the evidence rules.
bool continues_a_reference_list(const QString& page)
{
    if (_has_reference_evidence(page))
        return true;
    for (const LineSpan& line : line_spans(page)) {
        if (text::strip(line.text).isEmpty())
            continue;
        return contains_match(reference_entry_line(), line.text);
    }
    return false;
}

} // namespace

std::vector<SemanticPagePayload> trim_terminal_bibliography_pages(const std::vector<SemanticPagePayload>& page_payloads)
{
    const std::vector<SemanticPagePayload>& pages = page_payloads;
    const qsizetype count = qsizetype(pages.size());
    auto with_text = [](const SemanticPagePayload& p, const QString& t) {
        return SemanticPagePayload{p.page_index, p.content_type, t};
    };
    std::vector<SemanticPagePayload> out;
    // A book keeps a bibliography after each chapter: after one, the pages that still show
    // reference evidence belong to it, and the first page without any (or with an appendix or
    // extended-summary heading) resumes the document, which may hold a further bibliography.
    qsizetype next = 0;
    while (next < count) {
        qsizetype heading_page = -1;
        Found heading;
        for (qsizetype i = next; i < count; ++i) {
            if (!_is_late_document_position(i, count))
                continue;
            const QString& page = pages[size_t(i)].page_text;
            const auto span = standalone_heading(page, bibliography_headings());
            if (!span)
                continue;
            QString tail = page.mid(span->end);
            if (i + 1 < count)
                tail += u'\n' + left_code_points(pages[size_t(i + 1)].page_text, 4000);
            if (!_has_reference_evidence(tail))
                continue;
            heading_page = i;
            heading = *span;
            break;
        }
        if (heading_page < 0) {
            out.insert(out.end(), pages.begin() + next, pages.end());
            return out;
        }
        out.insert(out.end(), pages.begin() + next, pages.begin() + heading_page);
        const SemanticPagePayload& page = pages[size_t(heading_page)];
        const QString body = text::rstrip(page.page_text.left(heading.start));

        const QString after_heading = page.page_text.mid(heading.end);
        if (const auto same_page = standalone_heading(after_heading, resumption_headings())) {
            QStringList parts;
            if (!body.isEmpty())
                parts << body;
            const QString resumed = text::lstrip(after_heading.mid(same_page->start));
            if (!resumed.isEmpty())
                parts << resumed;
            if (!parts.isEmpty())
                out.push_back(with_text(page, parts.join(u'\n')));
            next = heading_page + 1;
            continue;
        }
        if (!body.isEmpty())
            out.push_back(with_text(page, body));
        next = count;
        for (qsizetype j = heading_page + 1; j < count; ++j) {
            const SemanticPagePayload& later = pages[size_t(j)];
            if (const auto resumption = standalone_heading(later.page_text, resumption_headings())) {
                out.push_back(with_text(later, text::lstrip(later.page_text.mid(resumption->start))));
                next = j + 1;
                break;
            }
            if (!continues_a_reference_list(later.page_text)) {
                next = j;
                break;
            }
        }
    }
    return out;
}

// ---- Noise tests ------------------------------------------------------------------------------------

bool is_high_confidence_semantic_noise(const QString& value)
{
    const QString s = text::strip(value);
    if (s.isEmpty())
        return true;
    if (contains_match(plagiarism_boilerplate(), s))
        return true;
    const bool licence_notice = licence_block(s).has_value();
    const int metadata = distinct_markers(s, publication_metadata_markers());
    const int front = distinct_markers(s, front_matter_markers());
    // An address needs its "@".
    const bool has_email = s.contains(u'@') && contains_match(email_run(), s);
    return licence_notice || metadata >= 3 || (metadata >= 2 && has_email)
           || (front >= 5 && !fold(s).contains(QStringLiteral("abstract")));
}

bool is_reference_section_noise(const QString& value)
{
    const QString s = text::strip(value);
    if (s.isEmpty())
        return false;
    if (const auto span = bibliography_span(s, true); span && text::strip(s.left(span->start)).isEmpty())
        return true;
    // Each rule below counts at least three years.
    if (!has_year_starts(s, 3))
        return false;
    const ReferenceEvidence e = _reference_evidence(s);
    return e.entry_lines >= 3 || (e.parenthesised_years >= 3 && e.authors >= 3)
           || (e.parenthesised_years >= 3 && e.authors >= 2 && e.links >= 1)
           || (e.parenthesised_years >= 4 && e.links >= 1 && e.authors >= 1)
           || (e.bare_years >= 3 && e.authors >= 3 && e.publishers >= 2);
}

namespace {

// Every match of compact_row_id() holds a decimal digit right after one of the letters or words
// of its label class, and matches do not overlap: fewer such joints bound the matches.
bool has_row_id_joints(const QString& s, int wanted)
{
    const auto label_end = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'А' && c <= u'я') || c == u'Ё'
               || c == u'ё' || c == u'者' || c == u'试' || c == u'試' || c == u'象' || c == u'査';
    };
    int found = 0;
    for (qsizetype i = 1; i < s.size() && found < wanted; ++i) {
        if (!label_end(s[i - 1].unicode()))
            continue;
        found += is_pattern_digit(cp_at(s, i)) ? 1 : 0;
    }
    return found >= wanted;
}

double cell_ratio(int cells, int tokens)
{
    return double(cells) / double(std::max(1, cells + tokens));
}

bool has_repeated_row_label(const QString& text)
{
    const QStringList words = alphabetic_tokens(nfkc(text));
    QHash<QString, int> counts;
    QSet<QString> upper_written;
    for (const QString& w : words) {
        const QString f = fold(w);
        ++counts[f];
        if (cp_length(w) >= 2 && is_all_upper_word(w))
            upper_written.insert(f);
    }
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() >= 2 && (item_labels().contains(it.key()) || upper_written.contains(it.key())))
            return true;
    return false;
}

} // namespace

bool _has_tabular_prefix_evidence(const QString& text)
{
    const int cells = int(numeric_cells(text).size());
    if (cells < 6)
        return false;
    const double ratio = cell_ratio(cells, count_letter_runs(text));
    // Both rules need a ratio of 0.22 or more; the markers are looked for only then.
    if (ratio < 0.22)
        return false;
    if (count_matches(statistics_markers(), text, 1) >= 1)
        return true;
    return cells >= 8 && ratio >= 0.38 && has_repeated_row_label(text);
}

bool _has_pure_statistical_cell_prefix(const QString& text)
{
    if (!_has_tabular_prefix_evidence(text) || count_matches(statistics_markers(), text, 1) < 1)
        return false;
    QString s = text;
    s.replace(statistics_markers(), QStringLiteral(" "));
    s.replace(numeric_cell(), QStringLiteral(" "));
    int letters = 0;
    for (const char32_t c : s.toUcs4())
        letters += is_letter(c) ? 1 : 0;
    return letters <= 2;
}

bool _is_content_item_label(const QString& label)
{
    const QString s = text::strip(nfkc(label));
    if (!contains_match(content_item_label_end(), s))
        return false;
    const QStringList tokens = alphabetic_tokens(s);
    if (tokens.isEmpty())
        return false;
    for (const QString& t : tokens)
        if (item_labels().contains(fold(t)))
            return true;
    const QString letters = tokens.join(QString());
    const qsizetype n = cp_length(letters);
    return n >= 2 && n <= 18 && is_all_upper_word(letters);
}

QString trim_tabular_semantic_prefix(const QString& value)
{
    const QString s = collapse(value);
    if (s.isEmpty())
        return s;
    // Every content label ends with a colon; without one the label search is skipped.
    const bool has_colon = s.contains(u':') || s.contains(u'：');
    auto labels = matches_in(tabular_content_label(), has_colon ? s : QString());
    while (labels.hasNext()) {
        const auto m = labels.next();
        if (!_is_content_item_label(m.captured(1)))
            continue;
        const QString rest = text::lstrip(s.mid(m.capturedEnd()));
        if (_has_tabular_prefix_evidence(s.left(m.capturedStart())) && _is_substantial_prose(rest))
            return rest;
    }
    // A statistical prefix holds at least six cells, and every cell holds a decimal digit of its
    // own: a boundary with fewer digits before it cannot end one, nor can any in a text with fewer.
    if (!has_pattern_digits(s, 6))
        return s;
    qsizetype counted_to = 0;
    int digits_before = 0;
    auto boundaries = matches_in(prose_sentence_boundary(), s);
    while (boundaries.hasNext()) {
        const auto m = boundaries.next();
        const qsizetype boundary_end = m.capturedEnd();
        while (counted_to < boundary_end) {
            const char32_t c = cp_at(s, counted_to);
            digits_before += is_pattern_digit(c) ? 1 : 0;
            counted_to += c > 0xFFFF ? 2 : 1;
        }
        if (digits_before < 6)
            continue;
        const QString rest = text::lstrip(s.mid(m.capturedEnd()));
        if (_has_pure_statistical_cell_prefix(text::rstrip(s.left(m.capturedEnd()))) && _is_substantial_prose(rest))
            return rest;
    }
    return s;
}

bool is_tabular_semantic_noise(const QString& value)
{
    const QString s = collapse(value);
    if (s.isEmpty())
        return false;
    // Sentences are counted only when a rule needs them, and only as far as its threshold.
    std::optional<int> sentences;
    const auto prose = [&] {
        if (!sentences)
            sentences = count_matches(prose_sentence(), s, 2);
        return *sentences;
    };
    if (has_row_id_joints(s, 4) && count_matches(demographic_markers(), s, 3) >= 3
        && count_matches(compact_row_id(), s, 4) >= 4 && prose() == 0)
        return true;
    const int cells = int(numeric_cells(s).size());
    if (cells < 5)
        return false;
    const double ratio = cell_ratio(cells, count_letter_runs(s));
    // Every rule below needs a ratio of 0.18 or more.
    if (ratio < 0.18)
        return false;
    const int markers = count_matches(statistics_markers(), s, 2);
    const bool stream = (markers >= 2 && prose() == 0) || _has_pure_statistical_cell_prefix(s);
    return (stream && markers >= 1 && cells >= 6 && ratio >= 0.24)
           || (stream && markers >= 2 && cells >= 5 && ratio >= 0.18) || (cells >= 10 && ratio >= 0.42 && prose() <= 1);
}

// ---- Passage header and label trims -----------------------------------------------------------

namespace {

constexpr QStringView HEADING_TRIM = u" \t\r\n.:：;；,，、()[]{}-–—";
constexpr QStringView HEADER_SEPARATORS = u" \t|•·▪-–—";

// A letter run is a section number in a leading heading only when it is a Roman numeral written
// in one letter case and followed by section punctuation: "I think", "Did" and "Civil" are words.
std::optional<qsizetype> numbered_heading_end(const QString& text)
{
    const QRegularExpressionMatch m = match_in(section_prefix_parts(), text);
    if (!m.hasMatch())
        return std::nullopt;
    if (m.capturedLength(2) > 0) {
        const QString run = m.captured(2);
        const QString upper_run = run.toUpper();
        const bool one_case = run == upper_run || run == run.toLower();
        const QChar after = m.capturedEnd(2) < text.size() ? text[m.capturedEnd(2)] : QChar();
        static constexpr QStringView section_punctuation = u".、．:)]-–—";
        if (!one_case || !_is_canonical_roman(upper_run) || after.isNull() || !section_punctuation.contains(after))
            return std::nullopt;
    }
    return m.capturedEnd();
}

} // namespace

QString _trim_flattened_theme_heading(const QString& text)
{
    const QString s = collapse(text);
    if (s.isEmpty())
        return s;
    const qsizetype window = text::utf16_offset(s, 260);
    static constexpr QStringView prefix_trim = u" \t:：;；-–—";
    // Only leads that start in the window count, and a lead is a few words long: matching on
    // the whole text would try every start of a long run of letters to its end.
    const QString head = s.left(text::utf16_offset(s, 260 + 256));
    auto it = matches_in(flattened_theme_body_lead(), head);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() >= window)
            break;
        if (text::code_point_offset(s, m.capturedStart()) < 4)
            continue;
        const QString prefix = strip_chars(s.left(m.capturedStart()), prefix_trim, false, true);
        const QString body = s.mid(m.capturedStart());
        if (!_looks_like_short_heading(prefix) || !_is_substantial_prose(body))
            continue;
        if (m.capturedLength(QStringLiteral("cased")) > 0 && !is_upper(cp_at(body, 0)))
            continue;
        return body;
    }
    return s;
}

QString _trim_leading_result_structure(const QString& text)
{
    qsizetype structural_end = -1;
    bool theme = false;
    if (const auto m = match_in(leading_theme_label(), text); m.hasMatch()) {
        structural_end = m.capturedEnd();
        theme = true;
    } else if (const auto c = match_in(cjk_section_prefix(), text); c.hasMatch()) {
        structural_end = c.capturedEnd();
    } else if (const auto end = numbered_heading_end(text)) {
        structural_end = *end;
    }
    if (structural_end < 0)
        return text;
    const qsizetype label_end = structural_end;
    // The prefix patterns end with optional white space, which may run over line breaks; the
    // heading's own line ends at the first of them.
    for (qsizetype i = 0; i < structural_end; ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            structural_end = i;
            break;
        }
    }
    qsizetype line_break = structural_end;
    while (line_break < text.size() && text[line_break] != u'\r' && text[line_break] != u'\n')
        ++line_break;
    if (line_break < text.size()) {
        const QString line = text.mid(structural_end, line_break - structural_end);
        const QString heading = strip_chars(line, HEADING_TRIM);
        // "25 patients were enrolled in the trial." is a sentence, not a heading: its terminator
        // counts before the trim characters go.
        const bool heading_shaped = !heading.isEmpty() && _looks_like_short_heading(text::strip(line));
        const qsizetype after = (text[line_break] == u'\r' && line_break + 1 < text.size() && text[line_break + 1] == u'\n')
                                    ? line_break + 2
                                    : line_break + 1;
        const QString body = text::lstrip(text.mid(after));
        if (_is_substantial_prose(body) && ((theme && heading.isEmpty()) || heading_shaped))
            return body;
    }
    if (theme)
        return _trim_flattened_theme_heading(text.mid(label_end));
    return text;
}

QString _trim_running_header_before_resumption(const QString& text)
{
    const QString s = collapse(text);
    static constexpr QStringView body_trim = u" \t:：.．-–—";
    // A heading counts only where the text before it, trailing white space removed, ends with a
    // page number: those places are found once, and each heading is compared only there.
    // A caseless comparison folds an ASCII unit to its lower case, which equals the folded first
    // unit of a heading only when that is ASCII too: a place whose first unit is ASCII and none of
    // those letters starts no heading, and is left out.
    static const QString ascii_openers = [] {
        QString out;
        for (const QString& heading : resumption_headings_longest_first()) {
            const QChar first = QChar(QChar::toCaseFolded(heading.front().unicode()));
            if (first.unicode() < 0x80 && !out.contains(first))
                out += first;
        }
        return out;
    }();
    std::vector<qsizetype> after_digits;
    for (qsizetype i = 0; i < s.size(); ++i) {
        // ASCII units other than digits are settled here: most of a passage is letters.
        if (const char16_t u = s[i].unicode(); u < 0x80 && (u < u'0' || u > u'9'))
            continue;
        if (!is_digit(cp_at(s, i)))
            continue;
        qsizetype j = i + (cp_at(s, i) > 0xFFFF ? 2 : 1);
        if (j < s.size() && is_digit(cp_at(s, j)))
            continue;
        while (j < s.size() && text::is_space(s[j].unicode()))
            ++j;
        if (j < s.size() && s[j].unicode() < 0x80 && !ascii_openers.contains(QChar(s[j]).toCaseFolded()))
            continue;
        after_digits.push_back(j);
    }
    if (after_digits.empty())
        return s;
    for (const QString& heading : resumption_headings_longest_first()) {
        for (const qsizetype at : after_digits) {
            if (!QStringView(s).mid(at).startsWith(heading, Qt::CaseInsensitive))
                continue;
            const qsizetype end = at + heading.size();
            // A heading is a whole word: "ek" inside "ekonomik" or "Appendix" inside
            // "Appendixes" is no heading.
            if (is_word_char(cp_at(s, end)))
                continue;
            const QString prefix = text::rstrip(s.left(at));
            if (cp_length(prefix) > 280 || contains_match(sentence_end(), prefix))
                continue;
            const QString body = strip_chars(s.mid(end), body_trim, true, false);
            if (_is_substantial_prose(body))
                return body;
        }
    }
    return s;
}

namespace {

// The marks of a flattened journal header ("/|•·▪"), tested by value: searching a set of them
// costs a call for every character of every passage.
bool is_journal_header_mark(QChar c)
{
    switch (c.unicode()) {
    case u'/':
    case u'|':
    case u'•':
    case u'·':
    case u'▪':
        return true;
    default:
        return false;
    }
}

} // namespace

QString _trim_flattened_journal_running_header(const QString& text)
{
    const QString s = collapse(text);
    if (cp_length(s) < 40)
        return s;
    // A header is cut only after a stretch of the window holding one of these marks, so a text
    // without any needs neither the window nor the journal-word search.
    if (std::none_of(s.begin(), s.end(), is_journal_header_mark))
        return s;
    const QString window = left_code_points(s, 340);
    // The window is folded once, unit by unit as a case-insensitive search folds it, instead of
    // once per word.
    const QString folded_window = fold_units(window);
    qsizetype journal = -1;
    for (const QString& word : journal_words_by_unit()) {
        const qsizetype at = folded_window.indexOf(word);
        if (at >= 0 && (journal < 0 || at < journal))
            journal = at;
    }
    if (journal < 0)
        return s;
    std::vector<Found> cells;
    for (const Found& f : numeric_cells(window))
        if (f.start >= journal)
            cells.push_back(f);
    static constexpr QStringView body_trim = u" \t|•·▪-–—/";
    for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
        const qsizetype boundary = it->end;
        const QString body = strip_chars(s.mid(boundary), body_trim, true, false);
        if (body.isEmpty())
            continue;
        const char32_t first = cp_at(body, 0);
        if (!((is_letter(first) && is_lower(first)) || is_cjk(first)))
            continue;
        const QString stretch = s.mid(journal, boundary - journal);
        const bool has_mark = std::any_of(stretch.begin(), stretch.end(), is_journal_header_mark);
        if (numeric_cells(stretch).size() < 2 || !has_mark)
            continue;
        if (contains_match(sentence_end(), s.left(boundary)))
            continue;
        if (_is_substantial_prose(body))
            return body;
    }
    return s;
}

QString _trim_flattened_title_author_page_header(const QString& text)
{
    const QString s = collapse(text);
    const QString window = left_code_points(s, 240);
    // Every prefix below is s.mid(a, b) with only header separators before a, and separators hold
    // none of the rejected marks nor a terminator: a prefix holds a rejected mark exactly when the
    // first one in s comes before its end, and (s being well formed, so that the pattern accepts
    // both subjects) a sentence end exactly when its last character is a terminator or the first
    // sentence end of s, whose look-ahead then reads the same character, comes before that.
    static constexpr QStringView prefix_rejects = u":：;；";
    qsizetype first_reject = s.size();
    for (const QChar c : prefix_rejects)
        if (const qsizetype at = s.indexOf(c); at >= 0)
            first_reject = std::min(first_reject, at);
    const bool well_formed = subject_options(s) != QRegularExpression::NoMatchOption;
    std::optional<qsizetype> first_sentence_end;
    const auto ends_a_sentence = [&](qsizetype a, qsizetype b) {
        if (!well_formed)
            return contains_match(sentence_end(), s.mid(a, b - a));
        if (is_terminator(s[b - 1]))
            return true;
        if (!first_sentence_end) {
            const QRegularExpressionMatch m = match_in(sentence_end(), s);
            first_sentence_end = m.hasMatch() ? m.capturedStart() : s.size();
        }
        return *first_sentence_end < b - 1;
    };
    for (const Found& cell : numeric_cells(window)) {
        const QString cell_text = s.mid(cell.start, cell.end - cell.start);
        if (cell_text.contains(u'+') || cell_text.contains(u'-') || cell_text.contains(u'%') || cell_text.contains(u'°'))
            continue;
        QString digits = cell_text;
        digits.remove(u',').remove(u'.');
        const auto page = text::parse_int(digits);
        if (!page || digits.contains(u' ') || *page < 10 || *page > 9999)
            continue;
        qsizetype a = 0;
        qsizetype b = cell.start;
        while (a < b && HEADER_SEPARATORS.contains(s[a]))
            ++a;
        while (b > a && HEADER_SEPARATORS.contains(s[b - 1]))
            --b;
        if (a == b)
            continue;
        // The prefix is judged before the body is cut out: most cells of prose follow a finished
        // sentence, and every refusal below ends this cell alike, so their order is free.
        if (first_reject < b || ends_a_sentence(a, b))
            continue;
        const QString prefix = s.mid(a, b - a);
        if (numeric_cells(prefix).size() > 3)
            continue;
        QString body = strip_chars(s.mid(cell.end), HEADER_SEPARATORS, true, false);
        if (const auto web = match_in(leading_web_address(), body); web.hasMatch())
            body = body.mid(web.capturedEnd());
        if (body.isEmpty() || contains_match(body_starts_with_number(), body))
            continue;
        const QStringList tokens = alphabetic_tokens(prefix);
        if (tokens.size() < 2 || tokens.size() > 20)
            continue;
        int capitalised = 0;
        bool upper_word = false;
        for (const QString& t : tokens) {
            capitalised += is_upper(cp_at(t, 0)) ? 1 : 0;
            upper_word = upper_word || (cp_length(t) > 1 && is_all_upper_word(t));
        }
        const bool title_shaped = double(capitalised) >= 0.7 * double(tokens.size());
        const bool author_shaped = tokens.size() <= 7 && upper_word;
        const bool cjk_shaped = cp_length(prefix) <= 80 && has_cjk(prefix);
        if (!title_shaped && !author_shaped && !cjk_shaped)
            continue;
        QString probe = body;
        bool numbered = false;
        if (const auto c = match_in(cjk_section_prefix(), probe); c.hasMatch()) {
            probe = probe.mid(c.capturedEnd());
            numbered = true;
        }
        if (const auto p = match_in(section_prefix(), probe); p.hasMatch()) {
            probe = probe.mid(p.capturedEnd());
            numbered = true;
        }
        const char32_t first = cp_at(probe, 0);
        const bool starts_content = (is_letter(first) && is_upper(first)) || is_cjk(first)
                                    || (is_letter(first) && is_lower(first) && *page <= 999);
        if ((numbered || starts_content) && _is_substantial_prose(probe))
            return body;
    }
    return s;
}

QString _strip_leading_table_figure_label(const QString& text)
{
    // Every candidate is a start of the text, and a label opens with a label word.
    if (ascii_start_refuses(text, TABLE_LABEL_OPENERS, false))
        return text;
    const qsizetype window = text::utf16_offset(text, 80);
    auto it = matches_in(table_label_boundary(), text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() >= window)
            break;
        // A dot between digits is part of the number ("Table 2.1 shows"), not the label's end.
        if (text[m.capturedStart()] == u'.' && m.capturedLength() == 1 && is_digit(cp_at(text, m.capturedEnd())))
            continue;
        if (contains_match(standalone_label(), text.left(m.capturedEnd())))
            return text::lstrip(text.mid(m.capturedEnd()));
    }
    return text;
}

QString _trim_repeated_text_table_header(const QString& text)
{
    static constexpr QStringView marks = u"\"“‘«「『";
    qsizetype first = -1;
    for (const QChar mark : marks) {
        const qsizetype at = text.indexOf(mark);
        if (at >= 0 && (first < 0 || at < first))
            first = at;
    }
    if (first < 0)
        return text;
    const qsizetype offset = text::code_point_offset(text, first);
    const QString prefix = text.left(first);
    if (offset < 12 || offset > 320 || contains_match(any_terminator(), prefix))
        return text;
    QHash<QString, int> counts;
    const QStringList tokens = alphabetic_tokens(prefix).mid(0, 28);
    for (const QString& t : tokens)
        if (cp_length(t) > 1)
            ++counts[fold(nfkc(t))];
    int repeated = 0;
    for (const int n : counts)
        repeated += n >= 2 ? 1 : 0;
    if (repeated < 3)
        return text;
    const QString rest = text::lstrip(text.mid(first));
    return cp_length(rest) >= 40 ? rest : text;
}

QString _strip_terminal_index_label(const QString& text)
{
    std::vector<qsizetype> boundaries;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const bool strong = c == u'!' || c == u'?' || c == u'。' || c == u'！' || c == u'？';
        if (!strong && c != u'.')
            continue;
        qsizetype j = i + 1;
        while (j < text.size() && text::is_space(cp_at(text, j)))
            ++j;
        if (strong || j > i + 1)
            boundaries.push_back(j);
    }
    for (auto it = boundaries.rbegin(); it != boundaries.rend(); ++it)
        if (is_table_or_orphan_label(text.mid(*it)))
            return text::rstrip(text.left(*it));
    return text;
}

QString _trim_keyword_tail(const QString& text)
{
    // A keyword label ends with a colon.
    if (!text.contains(u':') && !text.contains(u'：'))
        return text;
    auto it = matches_in(keyword_inline(), text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedStart() == 0)
            continue;
        const QString retained = text::rstrip(text.left(m.capturedStart()));
        if (!contains_match(finished_ending(), retained))
            continue;
        const QString tail = text::strip(text.mid(m.capturedEnd()));
        if (cp_length(tail) > 520)
            continue;
        if (count_matches(sentence_end(), tail, 3) <= 2)
            return retained;
    }
    return text;
}

QString _trim_keyword_lead(const QString& text)
{
    const QString t = text::strip(text);
    // A keyword label ends with a colon.
    if (!t.contains(u':') && !t.contains(u'：'))
        return t;
    const QRegularExpressionMatch lead = match_in(keyword_prefix(), t);
    if (!lead.hasMatch())
        return t;
    const QString tail = t.mid(lead.capturedEnd());
    if (const auto m = match_in(keyword_numbered_section(), tail); m.hasMatch()) {
        if (text::code_point_offset(tail, m.capturedStart()) <= 420)
            return text::lstrip(tail.mid(m.capturedStart()));
    }
    if (cp_length(tail) <= 420 && count_matches(sentence_end(), tail, 2) <= 1)
        return {};
    return t;
}

QString _trim_declaration_tail(const QString& text)
{
    static constexpr QStringView layout_marks = u"/|:：—–-";
    if (!declaration_heading_filter().may_match(text))
        return text;
    std::vector<Found> occurrences;
    auto it = matches_in(declaration_heading(), text);
    while (it.hasNext()) {
        const auto m = it.next();
        occurrences.push_back({m.capturedStart(), m.capturedEnd()});
    }
    for (size_t i = 0; i < occurrences.size(); ++i) {
        const QString retained = text::rstrip(text.left(occurrences[i].start));
        const QString tail = text::lstrip(text.mid(occurrences[i].end));
        bool counts = !tail.isEmpty() && layout_marks.contains(tail[0]);
        if (!counts) {
            QString bare = tail;
            qsizetype k = 0;
            while (k < bare.size() && (layout_marks.contains(bare[k]) || bare[k] == u' '))
                ++k;
            counts = contains_match(declaration_body_lead(), bare.mid(k));
        }
        counts = counts || i + 1 < occurrences.size();
        if (counts && (retained.isEmpty() || contains_match(finished_ending(), retained)))
            return retained;
    }
    return text;
}

// ---- Query and excerpt hygiene ----------------------------------------------------------------------

QString clean_query_candidate_text(const QString& value)
{
    QString s = trim_terminal_bibliography_tail(value);
    s = clean_semantic_page_text(s);
    s = _trim_leading_result_structure(s);
    s = _trim_running_header_before_resumption(s);
    s = _trim_flattened_journal_running_header(s);
    s = _trim_flattened_title_author_page_header(s);
    s = _strip_leading_table_figure_label(s);
    s = _trim_repeated_text_table_header(s);
    s = _strip_terminal_index_label(s);
    s = _trim_keyword_tail(s);
    s = _trim_keyword_lead(s);
    s = trim_tabular_semantic_prefix(s);
    s = _trim_declaration_tail(s);
    if (const auto m = match_in(leading_theme_label(), s); m.hasMatch())
        s = s.mid(m.capturedEnd());
    if (text::strip(s).isEmpty())
        return {};
    if (is_reference_section_noise(s) || is_high_confidence_semantic_noise(s) || is_tabular_semantic_noise(s))
        return {};
    return collapse(s);
}

QStringList clean_query_candidate_sequence(const QStringList& values)
{
    QStringList out;
    bool inside = false;
    for (qsizetype i = 0; i < values.size(); ++i) {
        const QString& chunk = values[i];
        if (inside) {
            const auto resumption = resumption_span(chunk, true);
            if (!resumption) {
                out << QString();
                continue;
            }
            out << clean_query_candidate_text(chunk.mid(resumption->start));
            inside = false;
            continue;
        }
        QStringList window{chunk};
        for (qsizetype k = i + 1; k < values.size() && k <= i + 2; ++k)
            window << values[k];
        const auto span = bibliography_span(window.join(u' '), true);
        if (!span || span->start > chunk.size()) {
            out << clean_query_candidate_text(chunk);
            continue;
        }
        const QString body = text::rstrip(chunk.left(span->start));
        std::optional<Found> resumption;
        QString after;
        if (span->end <= chunk.size()) {
            after = chunk.mid(span->end);
            resumption = resumption_span(after, true);
        }
        if (!resumption) {
            out << clean_query_candidate_text(body);
            inside = true;
            continue;
        }
        QStringList parts;
        for (const QString& part : {clean_query_candidate_text(body), clean_query_candidate_text(after.mid(resumption->start))})
            if (!part.isEmpty())
                parts << part;
        out << parts.join(u' ');
    }
    return out;
}

namespace {

struct QuotePair {
    QChar open;
    QChar close;
};
constexpr std::array<QuotePair, 4> QUOTE_PAIRS{{{u'“', u'”'}, {u'«', u'»'}, {u'「', u'」'}, {u'『', u'』'}}};

// Only an optional note in parentheses, white space, a terminator and the end follow.
bool only_end_note_follows(const QString& s, qsizetype after)
{
    static const QRegularExpression re = compile(QStringLiteral(R"(^(?:\s*\([^()\r\n]{1,100}\))?\s*[.!?。！？]?\z)"), CS);
    return match_in(re, s.mid(after)).hasMatch();
}

QString remove_single_closing(const QString& s, QChar mark)
{
    qsizetype found = -1;
    int candidates = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] == mark && only_end_note_follows(s, i + 1)) {
            ++candidates;
            found = i;
        }
    }
    if (candidates != 1)
        return s;
    return s.left(found) + s.mid(found + 1);
}

} // namespace

QString normalize_semantic_excerpt_boundary_quotes(const QString& value)
{
    QString s = collapse(value);
    if (s.isEmpty())
        return s;
    for (const QuotePair& pair : QUOTE_PAIRS) {
        if (s.startsWith(pair.open) && s.count(pair.open) - s.count(pair.close) == 1) {
            s = text::lstrip(s.mid(1));
            break;
        }
    }
    for (const QuotePair& pair : QUOTE_PAIRS) {
        if (s.count(pair.close) - s.count(pair.open) == 1) {
            s = remove_single_closing(s, pair.close);
            break;
        }
    }
    const qsizetype straight = s.count(u'"');
    if (straight % 2 == 1) {
        if (s.startsWith(u'"'))
            s = text::lstrip(s.mid(1));
        else
            s = remove_single_closing(s, u'"');
    }
    return collapse(s);
}

bool is_coherent_semantic_excerpt(const QString& value)
{
    const QString s = collapse(value);
    if (s.isEmpty())
        return false;
    static constexpr QStringView bad_starts = u"=,;:：，；)）]}…";
    if (bad_starts.contains(s[0]) || s.startsWith(QStringLiteral("..")))
        return false;
    const std::vector<Found> first_word = letter_runs(s, 1);
    const qsizetype before_word = first_word.empty() ? s.size() : first_word.front().start;
    if (numeric_cells(s.left(before_word)).size() >= 4)
        return false;
    static constexpr QStringView openers = u" \t\"'“‘«「『¿¡([{（【•*-–—";
    const QString rest = strip_chars(s, openers, true, false);
    if (rest.isEmpty() || is_lower(cp_at(rest, 0)))
        return false;
    static const QRegularExpression ending
        = compile(QStringLiteral(R"([.!?。！？]["'”’»」』）)\]}]*(?:\s*\([^()\r\n]{1,80}\))?\z)"), CS);
    if (!contains_match(ending, s))
        return false;
    if (s.count(u'"') % 2 == 1)
        return false;
    for (const QuotePair& pair : QUOTE_PAIRS) {
        if (s.count(pair.open) != s.count(pair.close))
            return false;
        const qsizetype close = s.indexOf(pair.close);
        const qsizetype open = s.indexOf(pair.open);
        if (close >= 0 && (open < 0 || close < open))
            return false;
    }
    if (s.contains(u'‘')) {
        if (s.count(u'‘') != s.count(u'’') || s.indexOf(u'’') < s.indexOf(u'‘'))
            return false;
    }
    return true;
}

std::vector<int> _table_sizes()
{
    auto distinct = [](const auto& table) {
        QSet<QString> s;
        for (const auto& v : table)
            s.insert(sv(v));
        return int(s.size());
    };
    return {distinct(LICENSE_MARKERS),
            distinct(PUBLICATION_METADATA_MARKERS),
            distinct(STRONG_CITATION_METADATA),
            distinct(FRONT_MATTER_MARKERS),
            distinct(ABSTRACT_HEADINGS),
            distinct(ARTICLE_TYPE_LINES),
            distinct(JOURNAL_WORDS),
            distinct(VOLUME_ISSUE_WORDS),
            distinct(CORRESPONDENCE_LABELS),
            distinct(AFFILIATION_HEADINGS),
            distinct(AFFILIATION_TERMS),
            distinct(CONTENT_RESUMPTION_HEADINGS),
            distinct(BIBLIOGRAPHY_HEADINGS),
            distinct(TABULAR_ITEM_LABELS),
            distinct(DECLARATION_HEADINGS)};
}

} // namespace velmoran
