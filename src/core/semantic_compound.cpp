#include "core/semantic_compound.h"

#include "core/semantic_language_alignment.h"
#include "core/semantic_worker_client.h"
#include "util/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace velmoran {

namespace {

using u32 = std::u32string;

bool is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF)
           || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool is_letter_or_digit(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_letter(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & U_GC_L_MASK) != 0;
}

bool is_word_character(char32_t c)
{
    return (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

QString unicode_name(char32_t c)
{
    char buffer[256];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_charName(UChar32(c), U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
    if (U_FAILURE(status) || length <= 0)
        return {};
    return QString::fromLatin1(buffer, std::min<int32_t>(length, int32_t(sizeof buffer)));
}

bool meaningful_part(const u32& part)
{
    const auto count = std::count_if(part.begin(), part.end(), is_letter_or_digit);
    const bool cjk = std::any_of(part.begin(), part.end(), is_cjk);
    return count >= (cjk ? 1 : 2);
}

bool derivational_fragment(const u32& right, const QString& language)
{
    const auto& table = DERIVATIONAL_SUFFIXES();
    const auto entry = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == language; });
    if (entry == table.end())
        return false;
    const QString part = text::casefold(text::normalize(text::from_code_points(right), text::NormalForm::NFKC));
    const bool cjk_language = language == u"ja" || language == u"zh";
    for (const QString& raw : entry->second) {
        const QString suffix = text::casefold(text::normalize(raw, text::NormalForm::NFKC));
        if (cjk_language) {
            if (part == suffix)
                return true;
            continue;
        }
        if (!part.endsWith(suffix))
            continue;
        const u32 linker = text::to_code_points(part.left(part.size() - suffix.size()));
        if (linker.size() <= 2 && std::all_of(linker.begin(), linker.end(), is_letter))
            return true;
    }
    return false;
}

std::vector<CompoundSplit> splits(const QString& query_value, const QString& language_value, SemanticWorker& worker,
                                  const SemanticLanguageCenters& centers, double minimum, double window)
{
    const std::optional<QString> language = normalize_alignment_language(language_value);
    const QString query = text::strip(text::normalize(query_value, text::NormalForm::NFKC));
    const u32 q = text::to_code_points(query);
    if (!language || !SUPPORTED_ALIGNMENT_LANGUAGES.contains(*language))
        return {};
    if (q.size() < 2 || !std::all_of(q.begin(), q.end(), is_word_character))
        return {};
    if (!std::isfinite(minimum) || minimum < -1.0 || minimum > 1.0 || !std::isfinite(window) || window < 0.0
        || centers.dimensions <= 0)
        return {};

    std::set<int> boundaries;
    const WorkerQueryTokenStats stats = worker.query_token_stats(query);
    if (stats.tokens <= 0 || stats.characters <= 0)
        return {};
    const qint64 asks = std::min<qint64>(stats.tokens - 1, 16);
    for (qint64 n = 1; n <= asks; ++n) {
        const QString prefix = worker.truncate(query, int(n));
        if (!prefix.isEmpty() && prefix != query && query.startsWith(prefix))
            boundaries.insert(int(text::length(prefix)));
    }
    for (size_t i = 1; i < q.size(); ++i) {
        const char32_t before = q[i - 1];
        const char32_t after = q[i];
        if (_compound_script_family(before) != _compound_script_family(after)
            || (u_islower(UChar32(before)) && u_isupper(UChar32(after))))
            boundaries.insert(int(i));
    }

    struct Candidate {
        int boundary;
        QString left;
        QString right;
    };
    std::vector<Candidate> candidates;
    for (const int b : boundaries) {
        if (b <= 0 || b >= int(q.size()))
            continue;
        const u32 left = q.substr(0, size_t(b));
        const u32 right = q.substr(size_t(b));
        if (!meaningful_part(left) || !meaningful_part(right) || derivational_fragment(right, *language))
            continue;
        candidates.push_back({b, text::from_code_points(left), text::from_code_points(right)});
    }
    if (candidates.empty())
        return {};

    QStringList texts{query};
    for (const Candidate& c : candidates) {
        if (!texts.contains(c.left))
            texts.append(c.left);
        if (!texts.contains(c.right))
            texts.append(c.right);
    }
    const std::vector<EmbeddingVector> vectors = worker.embed(texts, true);
    if (vectors.size() != size_t(texts.size()))
        return {};
    std::vector<AlignmentVector> aligned;
    for (const EmbeddingVector& v : vectors)
        aligned.push_back(center_and_l2_normalize_embedding(std::vector<double>(v.begin(), v.end()), *language,
                                                            centers, true));
    const AlignmentVector& whole = aligned.front();

    std::vector<CompoundSplit> kept;
    for (const Candidate& c : candidates) {
        const AlignmentVector& left = aligned[size_t(texts.indexOf(c.left))];
        const AlignmentVector& right = aligned[size_t(texts.indexOf(c.right))];
        const double score = std::min(exact_dot(whole, left), exact_dot(whole, right));
        if (!std::isfinite(score) || score < minimum)
            continue;
        kept.push_back({{c.left, c.right}, {whole, left, right}, score, c.boundary});
    }
    if (kept.empty())
        return {};
    double best = -std::numeric_limits<double>::infinity();
    for (const CompoundSplit& s : kept)
        best = std::max(best, s.composition_score);
    std::erase_if(kept, [&](const CompoundSplit& s) { return !(s.composition_score + 1e-12 >= best - window); });
    std::stable_sort(kept.begin(), kept.end(), [](const CompoundSplit& a, const CompoundSplit& b) {
        if (a.composition_score != b.composition_score)
            return a.composition_score > b.composition_score;
        return a.boundary < b.boundary;
    });
    return kept;
}

} // namespace

const std::vector<std::pair<QString, QStringList>>& DERIVATIONAL_SUFFIXES()
{
    static const std::vector<std::pair<QString, QStringList>> table{
        {"en", {"ation", "ition", "sion", "ization", "isation", "ification", "ology", "ism", "ist", "ness", "ment", "ity",
                "ship", "hood", "ance", "ence", "able", "ible", "ive", "ous", "ly", "ing", "ed"}},
        {"tr", {"lık", "lik", "luk", "lük", "cı", "ci", "cu", "cü", "çı", "çi", "çu", "çü", "sız", "siz", "suz", "süz",
                "sal", "sel", "laşma", "leşme", "laştırma", "leştirme", "lama", "leme", "ma", "me", "ış", "iş", "uş",
                "üş", "iyet"}},
        {"zh", {"化", "性", "学", "论", "主义"}},
        {"es", {"ación", "ición", "ización", "sión", "ismo", "ista", "idad", "edad", "eza", "ez", "amiento", "imiento",
                "miento", "mente", "ería", "ario", "aria", "ico", "ica", "oso", "osa", "able", "ible"}},
        {"de", {"ung", "heit", "keit", "igkeit", "schaft", "tum", "chen", "lein", "ismus", "ist", "ität", "tion", "lich",
                "ig", "isch", "bar", "los", "sam", "haft"}},
        {"fr", {"ation", "ition", "isation", "sion", "isme", "iste", "ité", "té", "ement", "ment", "age", "erie", "érie",
                "eur", "euse", "ique", "if", "ive", "eux", "able", "ible", "ologie"}},
        {"ru", {"ация", "яция", "изация", "ение", "ание", "ние", "ость", "есть", "изм", "ист", "ство", "тель", "ник",
                "щик", "ческий", "ический", "ский", "ный", "овой", "евый"}},
        {"ja", {"化", "性", "学", "論", "主義", "的", "さ", "み"}},
    };
    return table;
}

QString _compound_script_family(char32_t c)
{
    if (is_cjk(c)) {
        const QString name = unicode_name(c);
        if (name.contains(u"HIRAGANA"))
            return QStringLiteral("hiragana");
        if (name.contains(u"KATAKANA"))
            return QStringLiteral("katakana");
        return QStringLiteral("han");
    }
    if (c >= 0x0400 && c <= 0x052F)
        return QStringLiteral("cyrillic");
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= 0x00C0 && c <= 0x024F)
        || (c >= 0x1E00 && c <= 0x1EFF))
        return QStringLiteral("latin");
    if (u_isdigit(UChar32(c)) || u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) == U_NT_DIGIT)
        return QStringLiteral("digit");
    return QStringLiteral("other");
}

std::vector<CompoundSplit> productive_compound_splits(const QString& query, const QString& language,
                                                      SemanticWorker& worker, const SemanticLanguageCenters& centers,
                                                      double minimum_composition, double window)
{
    // A compound reading is optional evidence: whatever fails on the way, the caller searches as usual.
    try {
        return splits(query, language, worker, centers, minimum_composition, window);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace velmoran
