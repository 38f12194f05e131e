#include "core/semantic_search/semantic_tokens.h"

#include "util/json_text.h"
#include "util/text.h"

#include <QChar>
#include <QHash>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velmoran::semantic_search {

namespace {

// 215 entries; "son" and "des" are listed by two languages.
constexpr const char* STOPWORD_TABLE[] = {
    // English
    "the", "and", "or", "but", "not", "with", "without", "from", "into", "that", "this", "these", "those",
    "when", "where", "which", "while", "after", "before", "than", "then", "only", "also", "can", "could",
    "would", "should", "does", "did", "has", "have", "had", "its", "for", "are", "was", "were", "being",
    "been", "through", "about", "over", "under", "rather", "of", "in", "on", "to", "is", "as", "by",
    // Turkish, written without Turkish letters
    "ve", "veya", "ama", "degil", "ile", "icin", "sonra", "once", "olan", "olarak", "bir", "bu", "da", "de",
    "mi", "gibi", "daha", "kadar", "ise",
    // Spanish
    "del", "la", "las", "el", "los", "un", "una", "unos", "unas", "pero", "con", "sin", "por", "para", "que",
    "como", "cuando", "donde", "al", "en", "se", "su", "sus", "es", "son", "ser", "tras", "entre",
    // German
    "der", "die", "das", "den", "dem", "des", "ein", "eine", "einer", "einem", "einen", "eines", "und",
    "oder", "aber", "nicht", "mit", "ohne", "von", "vor", "nach", "bei", "im", "auf", "aus", "zu", "zum",
    "zur", "dass", "als", "wie", "wird", "werden", "ist", "sind", "warum", "dadurch",
    // French, written without accents
    "le", "les", "une", "des", "du", "et", "ou", "mais", "pas", "avec", "sans", "pour", "par", "qui", "dans",
    "sur", "apres", "avant", "comme", "est", "sont", "etre", "ce", "cette", "ces", "son", "sa", "ses",
    // Russian
    "и", "или", "но", "не", "без", "с", "со", "из", "от", "до", "после", "перед", "как", "что", "который",
    "которая", "которые", "это", "этот", "эта", "эти", "при", "для", "по", "на", "в", "во", "а",
    // Chinese
    "不是", "而是", "由于", "因为", "所以", "以及", "或者", "这个", "一种", "通过", "之后", "之前",
    // Japanese
    "では", "なく", "だけ", "より", "から", "まで", "その", "この", "ため", "して", "いる", "なる",
};

struct MarkerList {
    const char* language;
    const char* words;
};

// Folded form: lower case, without diacritics.
constexpr MarkerList LATIN_LANGUAGE_MARKERS[] = {
    {"en", "a an about after and are as before being been but by can could did does find for from had has "
           "have in into is its not of on only or rather should source than that the these this those through "
           "to under was were when where which while with without would"},
    {"tr", "ama ara bir bu daha degil de gibi icin ile ise kadar kaynak mi nasil olan olarak once sonra "
           "siradan ve veya ya"},
    {"es", "al como con cuando cuya cuyo de donde el en entre es fuente la las los mediante mientras "
           "movimiento no o para pero por que se segun ser sin son su sus tras un una unos unas y"},
    {"de", "aber als auf aus bei das dass dadurch dem den der deren des die ein eine einem einen einer eines "
           "im ist kein keine mit nach nicht oder ohne sehr sind statt tief und von vom vor wahrend warum "
           "werden wie wird zu zum zur"},
    {"fr", "apres aux avec avant ce ces cette chercher comme dans des dont du est et etre la le les mais ou "
           "par pas pour que qui sans sa se selon ses son sont source sur un une"},
};

// Each worth three votes when it occurs at least once.
struct DistinctiveLetter {
    char32_t letter;
    const char* language;
};
constexpr DistinctiveLetter DISTINCTIVE_LETTERS[] = {
    {U'ı', "tr"}, {U'ş', "tr"}, {U'ğ', "tr"}, {U'ñ', "es"}, {U'¿', "es"}, {U'¡', "es"}, {U'ß', "de"},
    {U'à', "fr"}, {U'æ', "fr"}, {U'è', "fr"}, {U'ê', "fr"}, {U'ë', "fr"}, {U'ï', "fr"}, {U'ô', "fr"},
    {U'œ', "fr"}, {U'ù', "fr"}, {U'ÿ', "fr"},
};

// Each marker word with a bit per language of LATIN_LANGUAGE_MARKERS that lists it.
const std::unordered_map<std::string, unsigned>& marker_languages()
{
    static const std::unordered_map<std::string, unsigned> words = [] {
        std::unordered_map<std::string, unsigned> result;
        for (std::size_t language = 0; language < std::size(LATIN_LANGUAGE_MARKERS); ++language) {
            const QStringList list =
                QString::fromUtf8(LATIN_LANGUAGE_MARKERS[language].words).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            for (const QString& word : list)
                result[word.toStdString()] |= 1U << language;
        }
        return result;
    }();
    return words;
}

std::size_t marker_language_index(const char* language)
{
    for (std::size_t i = 0; i < std::size(LATIN_LANGUAGE_MARKERS); ++i)
        if (std::string_view(LATIN_LANGUAGE_MARKERS[i].language) == language)
            return i;
    throw std::logic_error("A distinctive letter names a language without markers");
}

bool is_word_character(char32_t c)
{
    return QChar::isLetterOrNumber(c);
}

// Compatibility decomposition through ICU.
QString nfkd(const QString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU NFKD normaliser is unavailable");
    const icu::UnicodeString source(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
    const icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU NFKD normalisation failed");
    return QString(reinterpret_cast<const QChar*>(result.getBuffer()), result.length());
}

QString without_nonspacing_marks(const QString& text)
{
    std::u32string kept;
    for (const char32_t c : text::to_code_points(text)) {
        if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK)
            kept.push_back(c);
    }
    return text::from_code_points(kept);
}

QString folded_form(const QString& text)
{
    return without_nonspacing_marks(nfkd(text::casefold(text)));
}

void append_unique(QStringList& tokens, QSet<QString>& seen, const QString& token)
{
    if (!seen.contains(token)) {
        seen.insert(token);
        tokens << token;
    }
}

QStringList meaningful(const QStringList& tokens)
{
    QStringList kept;
    for (const QString& token : tokens) {
        if (!_LEXICAL_STOPWORDS().contains(token))
            kept << token;
    }
    return kept;
}

} // namespace

const QStringList& _SUPPORTED_SEMANTIC_LANGUAGES()
{
    static const QStringList languages = {QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
                                          QStringLiteral("fr"), QStringLiteral("ja"), QStringLiteral("ru"),
                                          QStringLiteral("tr"), QStringLiteral("zh")};
    return languages;
}

const QSet<QString>& _LEXICAL_STOPWORDS()
{
    static const QSet<QString> words = [] {
        QSet<QString> result;
        for (const char* word : STOPWORD_TABLE)
            result.insert(QString::fromUtf8(word));
        return result;
    }();
    return words;
}

QString _normalize_text(const QString& text)
{
    // Most texts arrive normalised already: hand those back shared rather than rebuilt.
    bool changes = false;
    bool after_space = true;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        const bool space = text::is_space(char32_t(unit));
        if (unit == 0x00AD || (space && (after_space || unit != u' '))) {
            changes = true;
            break;
        }
        after_space = space;
    }
    if (!changes && !after_space)
        return text;

    // Soft hyphens are dropped before white space is collapsed, so spaces around one merge.
    QString result;
    result.reserve(text.size());
    bool pending_space = false;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == 0x00AD)
            continue;
        if (text::is_space(char32_t(unit))) {
            pending_space = !result.isEmpty();
            continue;
        }
        if (pending_space) {
            result += QLatin1Char(' ');
            pending_space = false;
        }
        result += c;
    }
    return result;
}

bool _is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
        || (c >= 0xF900 && c <= 0xFAFF);
}

QStringList _lexical_tokens(const QString& text)
{
    const std::u32string folded = text::to_code_points(text::casefold(_normalize_text(text)));

    std::vector<std::u32string> candidates;
    std::u32string run;
    std::u32string cjk;
    for (const char32_t c : folded) {
        if (_is_cjk(c))
            cjk.push_back(c);
        if (is_word_character(c)) {
            run.push_back(c);
        } else if (!run.empty()) {
            candidates.push_back(std::move(run));
            run.clear();
        }
    }
    if (!run.empty())
        candidates.push_back(std::move(run));
    if (cjk.size() == 1)
        candidates.push_back(cjk);
    for (std::size_t i = 0; i + 1 < cjk.size(); ++i)
        candidates.push_back(cjk.substr(i, 2));

    QStringList tokens;
    QSet<QString> seen;
    for (const std::u32string& candidate : candidates) {
        if (candidate.empty() || (candidate.size() == 1 && !_is_cjk(candidate.front())))
            continue;
        append_unique(tokens, seen, text::from_code_points(candidate));
    }
    return tokens;
}

QStringList _fts_ordered_tokens(const QString& text)
{
    // The token rule already drops repeats.
    return _lexical_tokens(without_nonspacing_marks(nfkd(text)));
}

QSet<QString> _fts_coverage_tokens(const QString& text)
{
    const QStringList tokens = _fts_ordered_tokens(text);
    return QSet<QString>(tokens.begin(), tokens.end());
}

double _fuzzy_lexical_token_similarity(const QString& left, const QString& right)
{
    if (left == right)
        return 1.0;
    const std::u32string a = text::to_code_points(left);
    const std::u32string b = text::to_code_points(right);
    const std::size_t shorter = std::min(a.size(), b.size());
    if (shorter < 4)
        return 0.0;
    if (a.find(b) != std::u32string::npos || b.find(a) != std::u32string::npos)
        return 0.85;
    std::size_t prefix = 0;
    while (prefix < shorter && a[prefix] == b[prefix])
        ++prefix;
    if (prefix >= 4 && static_cast<double>(prefix) >= 0.6 * static_cast<double>(shorter))
        return 0.7;
    return 0.0;
}

bool _single_component_visible_lexical_anchor(const QString& query, const QString& passage,
                                              const std::optional<QString>& query_language,
                                              const std::optional<QString>& passage_language)
{
    if (_normalize_semantic_language(query_language) != _normalize_semantic_language(passage_language))
        return false;
    const QStringList components = meaningful(_fts_ordered_tokens(query));
    if (components.size() != 1)
        return false;
    const QString& component = components.front();
    const QStringList passage_tokens = _fts_ordered_tokens(passage);
    return std::any_of(passage_tokens.begin(), passage_tokens.end(), [&](const QString& token) {
        return _fuzzy_lexical_token_similarity(component, token) >= 0.7;
    });
}

std::optional<QString> _normalize_semantic_language(const std::optional<QString>& code)
{
    QString value = text::casefold(text::strip(code.value_or(QString())));
    value.replace(QLatin1Char('_'), QLatin1Char('-'));
    value = value.section(QLatin1Char('-'), 0, 0);
    if (_SUPPORTED_SEMANTIC_LANGUAGES().contains(value))
        return value;
    return std::nullopt;
}

std::optional<QString> _detect_supported_query_language(const QString& raw)
{
    // Soft hyphens join a word; white space only separates, like every other character outside
    // the marker letters, so it needs no collapsing here. Scripts, marker letters and the
    // distinctive letters all lie in the BMP, so UTF-16 units are read as code points.
    QString text = raw;
    text.remove(QChar(0x00AD));
    bool kana = false;
    bool han = false;
    bool cyrillic = false;
    bool ascii = true;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        kana = kana || (unit >= 0x3040 && unit <= 0x30FF);
        han = han || (unit >= 0x4E00 && unit <= 0x9FFF);
        cyrillic = cyrillic || (unit >= 0x0400 && unit <= 0x04FF);
        ascii = ascii && unit < 0x80;
    }
    if (kana)
        return QStringLiteral("ja");
    if (han)
        return QStringLiteral("zh");
    if (cyrillic)
        return QStringLiteral("ru");

    // ASCII in lower case is its own case fold and compatibility decomposition.
    const QString lowered = ascii ? text.toLower() : text::lower(text);
    const QString folded = ascii ? lowered : folded_form(lowered);

    std::array<int, std::size(LATIN_LANGUAGE_MARKERS)> votes{};
    const auto& markers = marker_languages();
    std::string token;
    bool marker_letters_only = true;
    const auto count_token = [&]() {
        if (!token.empty() && marker_letters_only) {
            if (const auto found = markers.find(token); found != markers.end())
                for (std::size_t language = 0; language < votes.size(); ++language)
                    votes[language] += (found->second >> language) & 1U;
        }
        token.clear();
        marker_letters_only = true;
    };
    for (const QChar c : folded) {
        const char16_t unit = c.unicode();
        if (unit >= u'a' && unit <= u'z') {
            token.push_back(char(unit));
        } else if (unit == 0x0131) {
            // Part of the word, but no marker holds it.
            token.push_back('?');
            marker_letters_only = false;
        } else {
            count_token();
        }
    }
    count_token();

    std::array<bool, std::size(DISTINCTIVE_LETTERS)> seen{};
    for (const QChar c : lowered) {
        for (std::size_t i = 0; i < seen.size(); ++i)
            seen[i] = seen[i] || char32_t(c.unicode()) == DISTINCTIVE_LETTERS[i].letter;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i])
            votes[marker_language_index(DISTINCTIVE_LETTERS[i].language)] += 3;
    }

    // Only a single language holding the most votes, at least two, wins.
    const auto best = std::max_element(votes.begin(), votes.end());
    if (*best < 2 || std::count(votes.begin(), votes.end(), *best) != 1)
        return std::nullopt;
    return QString::fromLatin1(LATIN_LANGUAGE_MARKERS[std::size_t(best - votes.begin())].language);
}

QString _effective_passage_language(const QString& text, const std::optional<QString>& declared)
{
    if (auto detected = _detect_supported_query_language(text))
        return *detected;
    if (auto normalized = _normalize_semantic_language(declared))
        return *normalized;
    return QStringLiteral("other");
}

QString _item_passage_language(const nlohmann::ordered_json& record, const std::optional<QString>& text)
{
    const auto field = [&](const char* key) -> std::optional<QString> {
        const auto it = record.find(key);
        if (it == record.end() || !it->is_string())
            return std::nullopt;
        return json::to_qstring(it->get<std::string>());
    };
    return _effective_passage_language(text ? *text : field("chunk_text").value_or(QString()),
                                       field("source_language"));
}

QString _merge_context_chunks(const QStringList& texts)
{
    constexpr std::size_t LONGEST_OVERLAP = 2000;
    constexpr std::size_t SHORTEST_OVERLAP = 20;
    std::u32string result;
    bool first = true;
    for (const QString& raw : texts) {
        const std::u32string piece = text::to_code_points(text::strip(raw));
        if (piece.empty())
            continue;
        if (first) {
            result = piece;
            first = false;
            continue;
        }
        std::size_t overlap = 0;
        for (std::size_t size = std::min({result.size(), piece.size(), LONGEST_OVERLAP}); size >= SHORTEST_OVERLAP;
             --size) {
            if (result.compare(result.size() - size, size, piece, 0, size) == 0) {
                overlap = size;
                break;
            }
        }
        if (overlap)
            result.append(piece, overlap);
        else
            result.append(U"\n\n").append(piece);
    }
    return text::from_code_points(result);
}

namespace {

template<typename T>
double dot_exact(std::span<const T> left, std::span<const T> right)
{
    if (left.size() != right.size())
        throw std::invalid_argument("Embedding vectors must have the same length.");
    if constexpr (std::is_same_v<T, double>) {
        return text::fsum_of_products(left, right);
    } else {
        // Reused per thread: sentence focus asks for many thousands of single products in one run.
        thread_local std::vector<double> products;
        products.resize(left.size());
        for (std::size_t i = 0; i < left.size(); ++i)
            products[i] = static_cast<double>(left[i]) * static_cast<double>(right[i]);
        return text::fsum(products);
    }
}

template<typename T>
double cosine(std::span<const T> left, std::span<const T> right)
{
    constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
    if (left.empty() || right.empty() || left.size() != right.size())
        return NEG_INF;
    const double left_norm = std::sqrt(dot_exact(left, left));
    const double right_norm = std::sqrt(dot_exact(right, right));
    if (!(left_norm > 1e-12) || !(right_norm > 1e-12))
        return NEG_INF;
    return dot_exact(left, right) / (left_norm * right_norm);
}

} // namespace

double _embedding_dot(std::span<const double> left, std::span<const double> right)
{
    return dot_exact(left, right);
}

double _embedding_dot(std::span<const float> left, std::span<const float> right)
{
    return dot_exact(left, right);
}

double _cosine_similarity(std::span<const double> left, std::span<const double> right)
{
    return cosine(left, right);
}

double _cosine_similarity(std::span<const float> left, std::span<const float> right)
{
    return cosine(left, right);
}

} // namespace velmoran::semantic_search
