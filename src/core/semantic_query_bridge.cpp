/*
 * Expands one search query into a list of weighted text views and splits it into the components it
 * is about. Text is cleaned first; components_of then matches the words as written against the
 * folded identities from meaningful_query_components, so a component keeps both a comparison key
 * and a surface to embed. build_query_views puts the query first, then the locale's two
 * restatements, the component views and the contrast views, and drops repeats within a kind.
 * build_passage_ranking_views fills the other two templates from the same table. Positions are
 * code point offsets into the cleaned query, and comparisons go through _bridge_fold.
 */
#include "core/semantic_query_bridge.h"

#include "core/semantic_directness.h"
#include "core/semantic_passage_focus.h"
#include "util/text.h"

#include <QHash>
#include <QSet>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

namespace velmoran {

namespace {

using u32 = std::u32string;

// UTF-8 patterns of one locale, each with exactly one {query} placeholder, which fill relies on.
// The table rows are initialised by position, so the member order here must match them. The first
// two patterns become query views, the last two passage-ranking views.
struct LocaleTemplates {
    const char* locale;
    const char* anchor;
    const char* intent;
    const char* direct_answer;
    const char* generic_summary;
};

// The restatements are compared across runs and cached by text, so they are fixed to the byte.
constexpr std::array<LocaleTemplates, 8> TEMPLATES{{
    {"en", "English-language term: \"{query}\"", "information specifically about {query}",
     "a specific statement that directly answers {query} by stating a concrete relationship, mechanism, finding, "
     "outcome, or fact",
     "a general background overview or literature summary about {query} without a direct answer or concrete "
     "relationship"},
    {"tr", "Türkçe terim: \"{query}\"", "özellikle {query} hakkında bilgi",
     "{query} konusunu somut bir ilişki, mekanizma, bulgu, sonuç veya olguyla doğrudan yanıtlayan özgül ifade",
     "{query} hakkında doğrudan yanıt veya somut ilişki vermeyen genel arka plan ya da literatür özeti"},
    {"zh", "中文语境中的术语：“{query}”", "专门关于{query}的信息",
     "通过具体关系、机制、发现、结果或事实直接回答{query}的明确陈述",
     "关于{query}但没有直接答案或具体关系的一般背景介绍或文献综述"},
    {"es", "Término en español: \"{query}\"", "información específicamente sobre {query}",
     "una afirmación específica que responde directamente a {query} mediante una relación, mecanismo, hallazgo, "
     "resultado o hecho concreto",
     "una introducción general o resumen bibliográfico sobre {query} sin respuesta directa ni relación concreta"},
    {"de", "Deutscher Begriff: „{query}“", "Informationen speziell über {query}",
     "eine konkrete Aussage, die {query} mit einem Zusammenhang, Mechanismus, Befund, Ergebnis oder Fakt direkt "
     "beantwortet",
     "ein allgemeiner Hintergrund- oder Literaturüberblick über {query} ohne direkte Antwort oder konkreten "
     "Zusammenhang"},
    {"fr", "Terme français : « {query} »", "informations précisément sur {query}",
     "une affirmation précise qui répond directement à {query} par une relation, un mécanisme, un résultat ou un "
     "fait concret",
     "un aperçu général ou une synthèse bibliographique sur {query} sans réponse directe ni relation concrète"},
    {"ru", "Термин на русском языке: «{query}»", "информация именно о {query}",
     "конкретное утверждение, прямо отвечающее на тему «{query}» с помощью связи, механизма, результата или факта",
     "общий обзор или сводка литературы по теме «{query}» без прямого ответа или конкретной связи"},
    {"ja", "日本語の用語：「{query}」", "{query}についての具体的な情報",
     "具体的な関係、仕組み、発見、結果、事実によって{query}へ直接答える明確な記述",
     "{query}について直接的な答えや具体的な関係を示さない一般的背景または文献要約"},
}};

// Expects a code already normalised by _normalize_bridge_locale, since the comparison is exact.
// Null means the locale has no templates, as with "other"; callers then leave out the templated
// views.
const LocaleTemplates* templates_of(const QString& locale)
{
    for (const LocaleTemplates& t : TEMPLATES) {
        if (locale == QLatin1String(t.locale))
            return &t;
    }
    return nullptr;
}

QString fill(const char* pattern, const QString& query)
{
    QString out = QString::fromUtf8(pattern);
    const qsizetype at = out.indexOf(u"{query}");
    // The 7 is the length of "{query}" in UTF-16 units. A single replacement leaves a literal
    // "{query}" typed by the user as it is.
    out.replace(at, 7, query);
    return out;
}

// Letters and numbers of any script, but not marks: a combining accent that is a separate code
// point ends a word here.
bool is_word_char(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_dash(char32_t c)
{
    // Hyphen-minus and U+2010 to U+2014, which include the non-breaking hyphen and the en and em
    // dashes. The minus sign U+2212 does not count, so it separates words instead of joining them.
    return c == u'-' || (c >= 0x2010 && c <= 0x2014);
}

bool is_decimal(char32_t c)
{
    // Narrower than is_word_char: a superscript two or a Roman numeral character is a number there
    // but no decimal digit here.
    return u_charType(UChar32(c)) == U_DECIMAL_DIGIT_NUMBER;
}

QString clean(const QString& value)
{
    QString s = value;
    // Soft hyphens go first, so a word with one inside is read as a single word instead of being
    // split at it.
    s.remove(QChar(0x00AD));
    return text::collapse_whitespace(s);
}

QString edge_stripped(const QString& value)
{
    // These characters all fit in one UTF-16 unit, so stripping by unit cannot cut a surrogate
    // pair. A value made up of nothing else becomes empty.
    static const QString characters = QStringLiteral(" ,;:，、；：-/");
    qsizetype start = 0;
    qsizetype end = value.size();
    while (start < end && characters.contains(value.at(start)))
        ++start;
    while (end > start && characters.contains(value.at(end - 1)))
        --end;
    return value.mid(start, end - start);
}

// A word, or several words joined by dashes, as written in the query. The end is exclusive,
// `words` holds the parts between the dashes and `text` the whole span with its dashes.
struct SurfaceComponent {
    qsizetype start = 0; // code points
    qsizetype end = 0;
    QStringList words;
    QString text;
};

// Scans left to right for runs of word characters. "COVID-19 test" gives COVID-19 at 0 to 8 with
// the words COVID and 19, then test at 9 to 13.
std::vector<SurfaceComponent> surface_components(const u32& query)
{
    std::vector<SurfaceComponent> out;
    const qsizetype n = qsizetype(query.size());
    qsizetype i = 0;
    while (i < n) {
        if (!is_word_char(query[size_t(i)])) {
            ++i;
            continue;
        }
        SurfaceComponent component;
        component.start = i;
        while (true) {
            qsizetype j = i;
            while (j < n && is_word_char(query[size_t(j)]))
                ++j;
            component.words.append(text::from_code_points(query.substr(size_t(i), size_t(j - i))));
            i = j;
            // One dash joins two words when word characters touch it on both sides. "a - b",
            // "a--b" and a trailing "a-" therefore end the component at the "a".
            if (i + 1 < n && is_dash(query[size_t(i)]) && is_word_char(query[size_t(i + 1)])) {
                ++i;
                continue;
            }
            break;
        }
        component.end = i;
        component.text = text::from_code_points(query.substr(size_t(component.start), size_t(i - component.start)));
        out.push_back(component);
    }
    return out;
}

// True if at least one code point satisfies the predicate, so false for an empty string. Working
// on code points lets characters outside the basic plane be classified correctly.
bool holds(const QString& s, bool (*predicate)(char32_t))
{
    const u32 c = text::to_code_points(s);
    return std::any_of(c.begin(), c.end(), predicate);
}

bool is_letter(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & U_GC_L_MASK) != 0;
}

QString kind_of(const QString& identity)
{
    return identity.startsWith(u"num:") ? QStringLiteral("number") : QStringLiteral("term");
}

// Builds the components in three passes of falling precision: dash compounds, single words, then
// identities that no written word matched. `consumed` keeps a later word from repeating an
// identity already covered. The maximum must be at least 2, which both callers ensure by clamping.
std::vector<SemanticQueryComponent> components_of(const QString& cleaned, const QString& locale, int maximum)
{
    const QString language = locale == u"other" ? QString() : locale;
    const QStringList meaningful = meaningful_query_components(cleaned, language);
    const QSet<QString> meaningful_set(meaningful.begin(), meaningful.end());
    QSet<QString> consumed;
    std::vector<SemanticQueryComponent> out;
    for (const SurfaceComponent& surface : surface_components(text::to_code_points(cleaned))) {
        QStringList identities;
        bool any_known = false;
        for (const QString& word : surface.words) {
            QString identity = _bridge_fold(word);
            if (!meaningful_set.contains(identity)) {
                const u32 c = text::to_code_points(word);
                // The folded form of a digit word may differ from its identity in the meaningful
                // list, so it is looked up again through _word_tokens. The replacement is taken
                // only if it is a single token that the list holds.
                if (std::all_of(c.begin(), c.end(), is_decimal)) {
                    const QStringList numeric = _word_tokens(word);
                    if (numeric.size() == 1 && meaningful_set.contains(numeric.front()))
                        identity = numeric.front();
                }
            }
            any_known = any_known || meaningful_set.contains(identity);
            identities.append(identity);
        }
        // One meaningful word is enough for the whole compound to qualify, so a part that is not
        // in the list stays within the identifier.
        if (surface.words.size() >= 2 && any_known) {
            const bool digit = std::any_of(surface.words.begin(), surface.words.end(),
                                           [](const QString& w) { return holds(w, is_decimal); });
            const bool letter = std::any_of(surface.words.begin(), surface.words.end(),
                                            [](const QString& w) { return holds(w, is_letter); });
            const bool all_letters = std::all_of(surface.words.begin(), surface.words.end(),
                                                 [](const QString& w) { return holds(w, is_letter); });
            // Compounds that mix digits and letters, or have a letter in each word, stay whole:
            // "Beta-Blocker" becomes one identifier with the key "beta+blocker". A pure number
            // range such as "2019-2020" fails both tests and is split into its words below.
            if ((digit && letter) || all_letters) {
                out.push_back({identities.join(u'+'), surface.text, QStringLiteral("identifier")});
                // Words after the compound that repeat one of its parts add nothing: "beta-blocker
                // beta" gives one component. In "beta beta-blocker" the first word was handled
                // earlier and keeps its own.
                for (const QString& identity : identities)
                    consumed.insert(identity);
                continue;
            }
        }
        for (qsizetype k = 0; k < surface.words.size(); ++k) {
            const QString& identity = identities[k];
            if (!meaningful_set.contains(identity) || consumed.contains(identity))
                continue;
            out.push_back({identity, surface.words[k], kind_of(identity)});
            consumed.insert(identity);
        }
    }
    // Reached by identities that equal no whole written word, such as a segment inside an unspaced
    // CJK run. The original spelling is not known here, so the identity without its "num:" prefix
    // serves as the surface.
    for (const QString& identity : meaningful) {
        if (consumed.contains(identity))
            continue;
        QString surface = identity;
        if (surface.startsWith(u"num:"))
            surface = surface.mid(4);
        out.push_back({identity, surface, kind_of(identity)});
        consumed.insert(identity);
    }
    // A lone term or number gives no components, while a lone identifier is kept. "insulin"
    // returns an empty list, "beta-blocker" a list of one.
    if (out.size() < 2) {
        std::vector<SemanticQueryComponent> identifiers;
        for (const auto& c : out) {
            if (c.kind == u"identifier")
                identifiers.push_back(c);
        }
        return identifiers;
    }
    if (int(out.size()) <= maximum)
        return out;
    std::vector<size_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Over the limit, the longest surfaces win, and the stable sort lets the earlier one win a
    // tie. With lengths 3, 7, 5, 7 and a maximum of 2, indexes 1 and 3 stay.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return text::length(out[a].surface) > text::length(out[b].surface);
    });
    order.resize(size_t(maximum));
    // Sorting the surviving indexes brings back the order the components had before the sort by
    // length.
    std::sort(order.begin(), order.end());
    std::vector<SemanticQueryComponent> kept;
    for (const size_t i : order)
        kept.push_back(out[i]);
    return kept;
}

// Cuts the first occurrence of a component out of the query. It tries a whole surface component
// first, then a substring of the folded query. An empty result means nothing else was left;
// nullopt means the surface could not be located.
std::optional<QString> without_component(const QString& query, const QString& surface)
{
    const QString cleaned = clean(query);
    const QString folded_surface = _bridge_fold(surface);
    const u32 q = text::to_code_points(cleaned);
    for (const SurfaceComponent& component : surface_components(q)) {
        if (_bridge_fold(component.text) != folded_surface)
            continue;
        // The blank keeps the neighbours from fusing into one word. Removing "aspirin" from
        // "aspirin - stroke" leaves "- stroke", whose lone dash is cleared next, giving "stroke".
        u32 replaced = q.substr(0, size_t(component.start)) + U" " + q.substr(size_t(component.end));
        // A dash left standing alone between spaces, or at an end, joined nothing any more.
        QStringList pieces = text::split_whitespace(text::from_code_points(replaced));
        for (QString& piece : pieces) {
            const u32 p = text::to_code_points(piece);
            if (!p.empty() && std::all_of(p.begin(), p.end(), is_dash))
                piece.clear();
        }
        return edge_stripped(clean(pieces.join(u' ')));
    }
    // Handles surfaces that are just part of a component. Taking "2019" out of "2019-2020" leaves
    // "-2020", and edge stripping makes it "2020".
    const QString folded_query = _bridge_fold(cleaned);
    const qsizetype at = folded_query.indexOf(folded_surface);
    // An empty search string would be found at position 0, so it has to be refused explicitly.
    if (folded_surface.isEmpty() || at < 0)
        return std::nullopt;
    // The offset is found in the folded text but applied to the unfolded one, so the code point
    // counts must agree. Folding "straße" yields "strasse", 7 code points instead of 6, and the
    // cut is given up.
    if (text::length(folded_query) != qsizetype(q.size()) || text::length(folded_surface) != text::length(surface))
        return std::nullopt;
    const qsizetype start = text::code_point_offset(folded_query, at);
    const qsizetype length = text::length(folded_surface);
    const u32 cut = q.substr(0, size_t(start)) + q.substr(size_t(start + length));
    return edge_stripped(clean(text::from_code_points(cut)));
}

bool has_letter_or_digit(const QString& s)
{
    return holds(s, is_word_char);
}

} // namespace

QString _normalize_bridge_locale(const QString& locale)
{
    return _normalize_passage_locale(locale);
}

// Produces a comparison form, not text for display. Capital dotted İ becomes i plus a combining
// dot, which the mark filter removes, so together with the dotless i replacement all four Turkish
// i letters compare equal. Dropping marks also merges kana such as が and か. The result stays
// decomposed, so its length may differ from the input's.
QString _bridge_fold(const QString& value)
{
    QString s = text::casefold(text::normalize(value, text::NormalForm::NFKC));
    s.replace(QChar(0x0131), u'i');
    s.replace(QStringLiteral("ß"), QStringLiteral("ss"));
    const u32 decomposed = text::to_code_points(text::normalize(s, text::NormalForm::NFKD));
    u32 kept;
    for (const char32_t c : decomposed) {
        if (u_charType(UChar32(c)) != U_NON_SPACING_MARK)
            kept.push_back(c);
    }
    return text::from_code_points(kept);
}

std::vector<QString> _bridge_templates(const QString& locale)
{
    const LocaleTemplates* t = templates_of(_normalize_bridge_locale(locale));
    if (!t)
        return {};
    // The placeholders are still unfilled, and the order is anchor, intent, direct answer, generic
    // summary.
    return {QString::fromUtf8(t->anchor), QString::fromUtf8(t->intent), QString::fromUtf8(t->direct_answer),
            QString::fromUtf8(t->generic_summary)};
}

std::vector<SemanticQueryComponent> query_components(const QString& query, const QString& locale, int maximum)
{
    // A maximum below 2 acts as 2 and one above 8 as 8. Unlike build_query_views, this sets no
    // length limit on the query.
    return components_of(clean(query), _normalize_bridge_locale(locale), std::clamp(maximum, 2, 8));
}

// The query itself comes first, and component views precede contrast views. If both words of the
// English query "aspirin stroke" are meaningful, the result has 7 views: primary, two
// restatements, two components and two contrasts.
std::vector<QueryView> build_query_views(const QString& query, const QString& locale, bool include_components,
                                         int maximum_components)
{
    const QString cleaned = clean(query);
    const qsizetype length = text::length(cleaned);
    // The length counts code points after cleaning, so a single CJK character yields no views, and
    // neither does pure punctuation.
    if (length < 2 || length > 512 || !has_letter_or_digit(cleaned))
        return {};
    const QString code = _normalize_bridge_locale(locale);
    std::vector<QueryView> views;
    views.push_back({cleaned, QStringLiteral("primary"), 1.0, std::nullopt, std::nullopt});
    if (const LocaleTemplates* t = templates_of(code)) {
        views.push_back({fill(t->anchor, cleaned), QStringLiteral("language_anchor"), 0.9, std::nullopt, std::nullopt});
        views.push_back({fill(t->intent, cleaned), QStringLiteral("intent"), 1.0, std::nullopt, std::nullopt});
    }
    if (include_components) {
        const std::vector<SemanticQueryComponent> components
            = components_of(cleaned, code, std::clamp(maximum_components, 2, 8));
        // Component and contrast views have weight 0, unlike the primary view and the
        // restatements. Both carry the component they concern, which for a contrast is the one
        // left out.
        for (const auto& c : components)
            views.push_back({c.surface, QStringLiteral("component"), 0.0, c.surface, c});
        const QString folded_query = _bridge_fold(cleaned);
        const bool cjk_locale = code == u"ja" || code == u"zh";
        for (const auto& c : components) {
            std::optional<QString> contrast;
            // Chinese and Japanese components often lie inside an unspaced run, so the contrast is
            // put together from the other components' surfaces instead of being cut from the
            // query. A lone component leaves it empty, and the check below drops it.
            if (cjk_locale) {
                QStringList others;
                for (const auto& other : components) {
                    if (other.identity != c.identity)
                        others.append(other.surface);
                }
                contrast = others.join(u' ');
            } else {
                contrast = without_component(cleaned, c.surface);
            }
            // A contrast that folds to the query itself would contrast nothing, so it is skipped
            // along with empty and failed ones.
            if (contrast && !contrast->isEmpty() && _bridge_fold(*contrast) != folded_query)
                views.push_back({*contrast, QStringLiteral("contrast"), 0.0, c.surface, c});
        }
    }
    std::vector<QueryView> unique;
    QSet<QString> seen;
    for (const QueryView& view : views) {
        // The kind is part of the key, so equal text survives under different kinds: in "aspirin
        // stroke", "stroke" is both a component and the contrast of "aspirin". Within a kind the
        // first view wins, even if a later one concerns another component.
        const QString key = view.kind + QChar(0x1F) + _bridge_fold(view.text);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        unique.push_back(view);
    }
    return unique;
}

// Returns either nothing or exactly two views, the direct answer before the generic summary, both
// with weight 0. The length and letter checks of build_query_views do not apply here; an empty
// query or a locale without templates gives none.
std::vector<QueryView> build_passage_ranking_views(const QString& query, const QString& locale)
{
    const QString cleaned = clean(query);
    const LocaleTemplates* t = templates_of(_normalize_bridge_locale(locale));
    if (cleaned.isEmpty() || !t)
        return {};
    return {{fill(t->direct_answer, cleaned), QStringLiteral("direct_answer"), 0.0, std::nullopt, std::nullopt},
            {fill(t->generic_summary, cleaned), QStringLiteral("generic_summary"), 0.0, std::nullopt, std::nullopt}};
}

} // namespace velmoran
