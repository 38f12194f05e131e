/*
 * Builds one centre vector per language from fixed anchor sentences, subtracts those centres from
 * embeddings, and decides the language of a query. Anchor embeddings become unit vectors, then
 * per-language means, then residuals whose median similarities give the calibration of each
 * language pair. Aligning a vector scales it to unit length, subtracts the centre of its language
 * and mode, and scales what is left again. The language decision ranks a query vector against the
 * query centres and weighs that ranking with the script of the text and an optional hint. Centres
 * are built through a worker on demand and shared by a small process-wide cache behind a mutex.
 */
#include "core/semantic_language_alignment.h"

#include "core/semantic_worker_client.h"
#include "util/text.h"

#include <QRegularExpression>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>

namespace velmoran {

namespace {

// Since this never returns, code after a failed check needs no else branch: whatever follows a
// call site runs only with input that passed.
[[noreturn]] void refuse(const char* message)
{
    throw SemanticArgumentError(QString::fromUtf8(message));
}

double exact_sum(const std::vector<double>& terms)
{
    return text::fsum(std::span<const double>(terms));
}

// The square root of the vector's products with itself; one prepared operand serves both sides.
// Nothing is refused here, so callers must test for a vanishing result before they divide by it.
double exact_norm(std::span<const double> v)
{
    const text::ProductOperand operand = text::product_operand(v);
    return std::sqrt(text::fsum_of_products(operand, operand));
}

// out[i] = values[i] / divisor, less subtract[i] when given; `out` may be `values`. Two quotients
// to an instruction: the divider takes as long for two as for one, and a quotient is correctly
// rounded at any width.
void divide(const double* values, double divisor, const double* subtract, double* out, std::size_t n)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128d by = _mm_set1_pd(divisor);
    // Pairs go through here and the scalar loop below takes the rest: with n = 5 this handles 0 to
    // 3 and leaves element 4. Both loads of a pair come before its store, which is what lets `out`
    // be `values`. The loads and stores are the unaligned kind, because a vector of doubles
    // promises no 16-byte alignment.
    for (; i + 2 <= n; i += 2) {
        __m128d quotient = _mm_div_pd(_mm_loadu_pd(values + i), by);
        if (subtract)
            quotient = _mm_sub_pd(quotient, _mm_loadu_pd(subtract + i));
        _mm_storeu_pd(out + i, quotient);
    }
#endif
    for (; i < n; ++i)
        out[i] = subtract ? values[i] / divisor - subtract[i] : values[i] / divisor;
}

// out[i] = in[i], four conversions at a time: the element-wise loop the compiler makes of a copy
// converts one at a time. Every float is exactly a double.
void widen(const float* in, double* out, std::size_t n)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128 four = _mm_loadu_ps(in + i);
        _mm_storeu_pd(out + i, _mm_cvtps_pd(four));
        // The conversion reads only the two low floats, so the high pair is first moved down into
        // their place.
        _mm_storeu_pd(out + i + 2, _mm_cvtps_pd(_mm_movehl_ps(four, four)));
    }
#endif
    for (; i < n; ++i)
        out[i] = double(in[i]);
}

// The norm a unit vector of `values` divides by; refuses what unit_vector refuses.
double checked_norm(std::span<const double> values)
{
    // A finite bound means finite values; only an infinite one needs the values looked at.
    const text::ProductOperand operand = text::product_operand(values);
    if (values.empty()
        || (!std::isfinite(operand.norm_bound)
            && !std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); })))
        refuse("Semantic embeddings must contain finite dimensions.");
    const double norm = std::sqrt(text::fsum_of_products(operand, operand));
    // Written as a negated comparison so that a NaN norm is refused as well. The limit also
    // catches vectors that are merely tiny: four values of 1e-13 have a norm of 2e-13 and are
    // refused.
    if (!(norm > 1e-12))
        refuse("Semantic embeddings must not be zero vectors.");
    return norm;
}

// The residual of a unit vector after removing a centre, renormalised; a residual that vanishes
// gives the unit vector back.
AlignmentVector centred(const AlignmentVector& unit, const AlignmentVector& center)
{
    // The centre must be at least as long as the unit vector, since it is indexed by the unit's
    // length; build_language_centers compares the widths before it calls this.
    AlignmentVector residual(unit.size());
    for (size_t i = 0; i < unit.size(); ++i)
        residual[i] = unit[i] - center[i];
    const double norm = exact_norm(residual);
    // If all anchors of a language embed to the same vector, the centre equals each of them and
    // the residual is zero. Dividing by that norm would give NaN or noise, so the uncentred
    // direction is kept.
    if (!(norm > 1e-12))
        return unit;
    for (double& x : residual)
        x /= norm;
    return residual;
}

// Works on its own copy, so sorting leaves the caller's order alone. Four values 3, 1, 4, 2 sort
// to 1, 2, 3, 4 and give (2 + 3) / 2 = 2.5; no values give 0.
double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0)
        return 0.0;
    if (n % 2 == 1)
        return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

qsizetype language_index(const QStringList& languages, const QString& language)
{
    return languages.indexOf(language);
}

bool in_range(char32_t c, char32_t low, char32_t high)
{
    return c >= low && c <= high;
}

} // namespace

const std::vector<std::pair<QString, QStringList>>& LANGUAGE_ALIGNMENT_ANCHORS()
{
    // The rows must stay in the order of SUPPORTED_ALIGNMENT_LANGUAGES, because
    // build_language_centers labels its results with that list while it counts through this one.
    // Each row also needs as many sentences as the first, whose count is used for all of them.
    static const std::vector<std::pair<QString, QStringList>> anchors{
        {"en", {"The door is open and the room is quiet.", "A person reads a short text.", "The day begins after the night.", "Two objects are placed next to each other.", "The answer is written in a clear sentence.", "A small change can be noticed over time."}},
        {"tr", {"Kapı açık ve oda sessiz.", "Bir kişi kısa bir metin okur.", "Gün geceden sonra başlar.", "İki nesne yan yana yerleştirilir.", "Cevap açık bir cümleyle yazılır.", "Küçük bir değişiklik zaman içinde fark edilebilir."}},
        {"zh", {"门开着，房间很安静。", "一个人读一段短文。", "白昼在夜晚之后开始。", "两个物体并排放置。", "答案用一个清楚的句子写出。", "随着时间推移，可以注意到一个小变化。"}},
        {"es", {"La puerta está abierta y la habitación está tranquila.", "Una persona lee un texto breve.", "El día comienza después de la noche.", "Dos objetos se colocan uno al lado del otro.", "La respuesta está escrita en una frase clara.", "Se puede notar un pequeño cambio con el tiempo."}},
        {"de", {"Die Tür ist offen und der Raum ist ruhig.", "Eine Person liest einen kurzen Text.", "Der Tag beginnt nach der Nacht.", "Zwei Gegenstände werden nebeneinander platziert.", "Die Antwort ist in einem klaren Satz geschrieben.", "Eine kleine Veränderung kann mit der Zeit bemerkt werden."}},
        {"fr", {"La porte est ouverte et la pièce est calme.", "Une personne lit un texte court.", "Le jour commence après la nuit.", "Deux objets sont placés côte à côte.", "La réponse est écrite dans une phrase claire.", "Un petit changement peut être remarqué avec le temps."}},
        {"ru", {"Дверь открыта, и в комнате тихо.", "Человек читает короткий текст.", "День начинается после ночи.", "Два предмета расположены рядом.", "Ответ написан ясным предложением.", "Небольшое изменение можно заметить со временем."}},
        {"ja", {"ドアは開いていて、部屋は静かです。", "ある人が短い文章を読みます。", "夜の後に一日が始まります。", "二つの物が隣り合って置かれています。", "答えは明確な文で書かれています。", "時間がたつと小さな変化に気づくことがあります。"}},
    };
    return anchors;
}

std::optional<QString> normalize_alignment_language(const std::optional<QString>& language)
{
    if (!language)
        return std::nullopt;
    // " ZH_Hant " becomes "zh_hant", then "zh-hant", then "zh". Underscores have to be replaced
    // before the cut, or "zh_hant" would stay whole and match no language. "_en" has nothing
    // before its separator and so counts as absent.
    QString s = text::casefold(text::strip(*language));
    s.replace(u'_', u'-');
    s = s.section(u'-', 0, 0);
    if (s.isEmpty())
        return std::nullopt;
    return s;
}

AlignmentVector unit_vector(const std::vector<double>& values)
{
    const double norm = checked_norm(values);
    AlignmentVector out(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        out[i] = values[i] / norm;
    return out;
}

AlignmentVector mean_unit_vector(const std::vector<AlignmentVector>& group)
{
    if (group.empty())
        refuse("At least one semantic anchor vector is required.");
    // Each member is scaled to length 1 before averaging, so a sentence with a longer raw vector
    // weighs no more than the others.
    std::vector<AlignmentVector> units;
    units.reserve(group.size());
    for (const AlignmentVector& v : group)
        units.push_back(unit_vector(v));
    const size_t width = units.front().size();
    for (const AlignmentVector& v : units) {
        if (v.size() != width)
            refuse("Semantic anchor embeddings have inconsistent dimensions.");
    }
    AlignmentVector mean(width);
    // One buffer reused for each dimension: it gathers that dimension from all the units so that
    // they are summed exactly in one go. For {1, 0} and {0, 1} the mean is {0.5, 0.5}, which the
    // last step scales to about {0.707, 0.707}.
    std::vector<double> column(units.size());
    for (size_t d = 0; d < width; ++d) {
        for (size_t k = 0; k < units.size(); ++k)
            column[k] = units[k][d];
        mean[d] = exact_sum(column) / double(units.size());
    }
    // The mean of unit vectors is usually shorter than 1, hence the second scaling. Members that
    // cancel out, such as {1, 0} and {-1, 0}, leave a zero mean, which is refused here.
    return unit_vector(mean);
}

double exact_dot(const std::vector<double>& left, const std::vector<double>& right)
{
    if (left.size() != right.size())
        refuse("Semantic embedding has the wrong dimensions.");
    return text::fsum_of_products(left, right);
}

// The returned reference points into this object and lasts only as long as it does. "EN-us" is not
// found as it stands, is normalised to "en" and gives index 0; a code that is still unknown throws
// with the caller's spelling in the message.
const AlignmentVector& SemanticLanguageCenters::center(const QString& language, bool query) const
{
    // A code of the list is its own normal form: the common case skips case folding.
    qsizetype index = language_index(languages, language);
    if (index < 0) {
        const std::optional<QString> code = normalize_alignment_language(language);
        index = code ? language_index(languages, *code) : -1;
    }
    const auto& centers = query ? query_centers : passage_centers;
    if (index < 0 || size_t(index) >= centers.size())
        throw SemanticArgumentError(QStringLiteral("Unsupported semantic alignment language: '%1'").arg(language));
    return centers[size_t(index)];
}

double SemanticLanguageCenters::pair_calibration(const QString& query_language, const QString& passage_language) const
{
    const std::optional<QString> q = normalize_alignment_language(query_language);
    const std::optional<QString> p = normalize_alignment_language(passage_language);
    const qsizetype row = q ? language_index(languages, *q) : -1;
    const qsizetype column = p ? language_index(languages, *p) : -1;
    if (row < 0 || column < 0)
        refuse("Unsupported semantic alignment language pair.");
    // Centres without a calibration table fall back to a plain rule: full weight within one
    // language and none across languages.
    if (pair_calibrations.empty())
        return row == column ? 1.0 : 0.0;
    // The fields are public and can be filled by hand, so the table is checked against the
    // looked-up row and column before it is read.
    if (size_t(row) >= pair_calibrations.size() || size_t(column) >= pair_calibrations[size_t(row)].size())
        refuse("Semantic language-pair calibration is invalid.");
    const double value = pair_calibrations[size_t(row)][size_t(column)];
    if (!std::isfinite(value))
        refuse("Semantic language-pair calibration must be finite.");
    return value;
}

AlignmentVector center_and_l2_normalize_embedding(const std::vector<double>& vector, const QString& language,
                                                  const SemanticLanguageCenters& centers, bool query)
{
    AlignmentVector out;
    center_and_l2_normalize_into(vector, language, centers, query, out);
    return out;
}

void center_and_l2_normalize_into(std::span<const double> vector, const QString& language,
                                  const SemanticLanguageCenters& centers, bool query, AlignmentVector& out)
{
    // The checks and the centre lookup all come before `out` is touched, so a refused vector
    // leaves the caller's buffer as it was. An empty vector is refused here for having no
    // dimensions, before its width is compared.
    const double norm = checked_norm(vector);
    if (qsizetype(vector.size()) != centers.dimensions)
        refuse("Semantic embedding has the wrong dimensions.");
    const AlignmentVector& center = centers.center(language, query);
    if (center.size() != vector.size())
        refuse("Semantic embedding has the wrong dimensions.");
    // The unit vector is never stored: each quotient is rounded before the subtraction either way,
    // and the rare residual that vanishes recomputes it.
    const std::size_t width = vector.size();
    // `vector` must not lie inside `out`: the resize may move that storage, and the fallback below
    // reads `vector` again after `out` has been overwritten.
    out.resize(width);
    // For the vector {3, 4} the norm is 5 and the unit vector {0.6, 0.8}; a centre of {0.6, 0}
    // leaves {0, 0.8}, and the final division by 0.8 gives {0, 1}.
    divide(vector.data(), norm, center.data(), out.data(), width);
    const double residual = exact_norm(out);
    // The vector points almost exactly along the centre, so its residual has no usable direction.
    // The result is then the plain unit vector, the same rule that `centred` applies to the
    // anchors.
    if (!(residual > 1e-12)) {
        divide(vector.data(), norm, nullptr, out.data(), width);
        return;
    }
    divide(out.data(), residual, nullptr, out.data(), width);
}

void center_and_l2_normalize_into(std::span<const float> vector, const QString& language,
                                  const SemanticLanguageCenters& centers, bool query, AlignmentVector& out,
                                  std::vector<double>& widened)
{
    // A caller that passes the same buffer again reuses its capacity, so a run of equally wide
    // vectors allocates only once.
    widened.resize(vector.size());
    widen(vector.data(), widened.data(), vector.size());
    center_and_l2_normalize_into(widened, language, centers, query, out);
}

std::optional<QString> script_hint(const QString& value)
{
    // NFKC turns compatibility forms into the ordinary characters tested below: a half-width
    // katakana letter becomes the normal one and counts as "ja", and a full-width A becomes a
    // plain "A" and counts as "latin".
    const std::u32string t = text::to_code_points(text::normalize(value, text::NormalForm::NFKC));
    auto any = [&](auto predicate) { return std::any_of(t.begin(), t.end(), predicate); };
    // A single matching character anywhere decides, so the order of the tests is the priority.
    // Kana must come before Han because Japanese mixes the two: "東京へ" is "ja" through its last
    // character, while "東京" alone is "han". Latin comes last, so a Latin word inside Russian text
    // does not hide the Cyrillic. Digits and punctuation alone match nothing.
    if (any([](char32_t c) { return in_range(c, 0x3040, 0x30FF) || in_range(c, 0x31F0, 0x31FF); }))
        return QStringLiteral("ja");
    if (any([](char32_t c) { return in_range(c, 0x0400, 0x052F); }))
        return QStringLiteral("ru");
    if (any([](char32_t c) {
            return in_range(c, 0x3400, 0x4DBF) || in_range(c, 0x4E00, 0x9FFF) || in_range(c, 0xF900, 0xFAFF);
        }))
        return QStringLiteral("han");
    if (any([](char32_t c) {
            return in_range(c, 0x0600, 0x06FF) || in_range(c, 0x0750, 0x077F) || in_range(c, 0x08A0, 0x08FF)
                   || in_range(c, 0x0590, 0x05FF) || in_range(c, 0xAC00, 0xD7AF) || in_range(c, 0x1100, 0x11FF);
        }))
        return QStringLiteral("unsupported");
    if (any([](char32_t c) {
            return in_range(c, u'A', u'Z') || in_range(c, u'a', u'z') || in_range(c, 0x00C0, 0x024F)
                   || in_range(c, 0x1E00, 0x1EFF);
        }))
        return QStringLiteral("latin");
    return std::nullopt;
}

SemanticLanguageCenters build_language_centers(const std::vector<AlignmentVector>& query_anchors,
                                               const std::vector<AlignmentVector>& passage_anchors)
{
    const auto& anchors = LANGUAGE_ALIGNMENT_ANCHORS();
    const size_t group = size_t(anchors.front().second.size());
    // Six sentences for each of eight languages make 48 vectors per batch. Sentence k of language
    // l sits at l * group + k, so index 15 is language 2, sentence 3: the fourth Chinese one.
    const size_t total = group * anchors.size();
    if (query_anchors.size() != total || passage_anchors.size() != total)
        refuse("Semantic worker returned the wrong anchor batch length.");
    SemanticLanguageCenters centers;
    centers.languages = SUPPORTED_ALIGNMENT_LANGUAGES;
    std::vector<std::vector<AlignmentVector>> query_units(anchors.size());
    std::vector<std::vector<AlignmentVector>> passage_units(anchors.size());
    for (size_t l = 0; l < anchors.size(); ++l) {
        for (size_t k = 0; k < group; ++k) {
            query_units[l].push_back(unit_vector(query_anchors[l * group + k]));
            passage_units[l].push_back(unit_vector(passage_anchors[l * group + k]));
        }
        centers.query_centers.push_back(mean_unit_vector(query_units[l]));
    }
    for (size_t l = 0; l < anchors.size(); ++l)
        centers.passage_centers.push_back(mean_unit_vector(passage_units[l]));
    centers.dimensions = int(centers.query_centers.front().size());
    // Both sets must share one width, because query residuals are later multiplied with passage
    // residuals and `dimensions` stands for either.
    for (const auto* set : {&centers.query_centers, &centers.passage_centers}) {
        for (const AlignmentVector& c : *set) {
            if (int(c.size()) != centers.dimensions)
                refuse("Semantic language centres have inconsistent dimensions.");
        }
    }
    // Residual anchors: what is left of each sentence once its language's direction is removed.
    std::vector<std::vector<AlignmentVector>> query_residuals(anchors.size());
    std::vector<std::vector<AlignmentVector>> passage_residuals(anchors.size());
    for (size_t l = 0; l < anchors.size(); ++l) {
        for (size_t k = 0; k < group; ++k) {
            if (query_units[l][k].size() != size_t(centers.dimensions)
                || passage_units[l][k].size() != size_t(centers.dimensions))
                refuse("Semantic anchor embeddings have inconsistent dimensions.");
            query_residuals[l].push_back(centred(query_units[l][k], centers.query_centers[l]));
            passage_residuals[l].push_back(centred(passage_units[l][k], centers.passage_centers[l]));
        }
    }
    const size_t n = anchors.size();
    std::vector<std::vector<double>> similarity(n, std::vector<double>(n));
    for (size_t q = 0; q < n; ++q) {
        for (size_t p = 0; p < n; ++p) {
            std::vector<double> dots;
            // Position k is the same sentence in both languages, so each product compares a
            // sentence with its own translation. Taking the median over the positions keeps one
            // odd pair from shifting the result.
            for (size_t k = 0; k < group; ++k)
                dots.push_back(exact_dot(query_residuals[q][k], passage_residuals[p][k]));
            similarity[q][p] = median_of(dots);
        }
    }
    centers.pair_calibrations.assign(n, std::vector<double>(n));
    for (size_t q = 0; q < n; ++q) {
        // Each row is scaled by the similarity of its language to itself: 0.2 across against 0.4
        // within gives 0.5. The floor keeps a small or negative own similarity from inflating the
        // row or flipping its signs; at 0.02 the diagonal becomes 0.02 / 0.05 = 0.4 instead of 1.
        // As each row has its own divisor, the table need not be symmetric.
        const double own = std::max(similarity[q][q], 0.05);
        for (size_t p = 0; p < n; ++p)
            centers.pair_calibrations[q][p] = similarity[q][p] / own;
    }
    return centers;
}

QueryLanguageEvidence query_language_evidence_from_vector(const QString& text_value, const std::vector<double>& vector,
                                                          const std::optional<QString>& lexical_hint,
                                                          const SemanticLanguageCenters& centers)
{
    const QString collapsed = text::collapse_whitespace(text_value);
    QueryLanguageEvidence e;
    e.lexical_hint = normalize_alignment_language(lexical_hint);
    e.script_hint = script_hint(collapsed);
    const AlignmentVector unit = unit_vector(vector);
    if (int(unit.size()) != centers.dimensions)
        refuse("Semantic query embedding has the wrong dimensions.");
    // Scores are taken against the query centres because the vector was embedded in query mode.
    // Both sides have unit length, so each product is a cosine. `query_centers` must hold an entry
    // for each listed language.
    for (qsizetype i = 0; i < centers.languages.size(); ++i)
        e.centroid_ranking.emplace_back(centers.languages[i], exact_dot(unit, centers.query_centers[size_t(i)]));
    // Equal scores are ordered by code, "de" before "en", so the top language does not depend on
    // the order of the list.
    std::stable_sort(e.centroid_ranking.begin(), e.centroid_ranking.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second)
            return a.second > b.second;
        return a.first < b.first;
    });
    const double top = e.top_score();
    // With a single language the runner-up is the top itself, so the margin is 0 and the centroid
    // can never count as strong.
    const double second = e.centroid_ranking.size() > 1 ? e.centroid_ranking[1].second : top;
    e.margin = std::max(0.0, top - second);

    // Matches only when the whole text is one word of Latin letters, with inner apostrophes or
    // hyphens allowed: "aujourd'hui" does, "New York" and "mp3" do not.
    static const QRegularExpression latin_word(
        QStringLiteral(R"(^[A-Za-z\x{00C0}-\x{024F}\x{1E00}-\x{1EFF}]+(?:['\x{2019}\-][A-Za-z\x{00C0}-\x{024F}\x{1E00}-\x{1EFF}]+)*$)"));
    const bool single_latin_word = latin_word.match(collapsed).hasMatch();
    // Both the score and its lead must be large enough. A top of 0.60 over 0.57 is strong, while
    // 0.60 over 0.58 is not, however high the top score.
    const bool strong_centroid = top >= 0.52 && e.margin >= (single_latin_word ? 0.024 : 0.025);
    auto score_of = [&](const QString& language) {
        for (const auto& [code, score] : e.centroid_ranking) {
            if (code == language)
                return score;
        }
        // A language without a centre scores minus infinity, so `within` can never accept it.
        return -std::numeric_limits<double>::infinity();
    };
    // Accepts a language that trails the leader slightly: with a top of 0.60, a score of 0.58
    // passes and 0.57 does not.
    auto within = [&](const QString& language) {
        return e.top_language() == language || top - score_of(language) <= 0.025;
    };
    // Ends the decision and returns a copy of the evidence. Hints, ranking and margin are filled
    // in by then, so an ambiguous result still carries the numbers behind it.
    auto decide = [&](const QString& language, bool strong, const char* reason) {
        e.language = language;
        e.strong = strong;
        e.reason = QString::fromLatin1(reason);
        return e;
    };
    const QString ambiguous = QStringLiteral("ambiguous");
    const bool hint_supported = e.lexical_hint && centers.languages.contains(*e.lexical_hint);
    // Has to precede the line that reads the script hint, which is absent for text such as "123".
    if (collapsed.isEmpty() || !e.script_hint)
        return decide(ambiguous, false, "no_language_script");
    const QString script = *e.script_hint;
    if (script == u"unsupported")
        return decide(ambiguous, false, "unsupported_script");
    // One word gives the vector little to go on, so a hint naming a language without a centre
    // stops the decision. For longer text such a hint is ignored and the centroid decides alone.
    if (single_latin_word && e.lexical_hint && !SUPPORTED_ALIGNMENT_LANGUAGES.contains(*e.lexical_hint))
        return decide(ambiguous, false, "unsupported_lexical_hint");
    // These scripts name their language by themselves, so the lexical hint is not consulted and a
    // small margin still counts as strong. The vector can only veto, by scoring that language too
    // far below the top.
    if (script == u"ja" || script == u"ru") {
        if (within(script))
            return decide(script, true, "script_and_centroid");
        return decide(ambiguous, false, "script_centroid_conflict");
    }
    if (script == u"han") {
        // Han characters alone fit both Chinese and Japanese, so a hint for either wins if its
        // score is close. With zh at 0.58, ja at 0.57 and a hint of "ja", the answer is "ja" but
        // not strong, as zh leads and the margin is only 0.01.
        if (e.lexical_hint && (*e.lexical_hint == u"ja" || *e.lexical_hint == u"zh") && within(*e.lexical_hint))
            return decide(*e.lexical_hint, strong_centroid || e.top_language() == *e.lexical_hint,
                          "han_hint_and_centroid");
        if ((e.top_language() == u"ja" || e.top_language() == u"zh") && strong_centroid)
            return decide(e.top_language(), true, "han_strong_centroid");
        return decide(ambiguous, false, "han_centroid_ambiguous");
    }
    // Only Latin text gets this far. A supported hint near the top is preferred even to the
    // leading language, and is strong if it leads or the centroid evidence is strong.
    if (hint_supported && within(*e.lexical_hint))
        return decide(*e.lexical_hint, strong_centroid || e.top_language() == *e.lexical_hint,
                      "lexical_hint_and_centroid");
    // The hint failed the closeness test just above while another language leads clearly, so
    // neither is believed. Without a clear leader the text falls through to the weak-margin
    // result.
    if (hint_supported && strong_centroid)
        return decide(ambiguous, false, "lexical_centroid_conflict");
    if (strong_centroid)
        return decide(e.top_language(), true, "strong_centroid");
    return decide(ambiguous, false, "weak_centroid_margin");
}

namespace {

// The mutex guards `entries`. The centres are shared and constant, so a caller can go on using
// them without the lock, even after their entry has been dropped.
struct CenterCache {
    std::recursive_mutex mutex;
    // Most recently used first.
    std::list<std::pair<QStringList, std::shared_ptr<const SemanticLanguageCenters>>> entries;
};

CenterCache& center_cache()
{
    static CenterCache cache;
    return cache;
}

constexpr size_t CENTER_CACHE_SIZE = 4;

std::vector<AlignmentVector> embed_anchors(SemanticWorker& worker, bool query)
{
    // The sentences are flattened in table order and sent as one batch, which gives the layout
    // that build_language_centers indexes. The result is copied into doubles for the exact sums.
    QStringList texts;
    for (const auto& [language, sentences] : LANGUAGE_ALIGNMENT_ANCHORS())
        texts.append(sentences);
    const std::vector<EmbeddingVector> vectors = worker.embed(texts, query);
    if (vectors.size() != size_t(texts.size()))
        refuse("Semantic worker returned the wrong anchor batch length.");
    std::vector<AlignmentVector> out;
    out.reserve(vectors.size());
    for (const EmbeddingVector& v : vectors)
        out.emplace_back(v.begin(), v.end());
    return out;
}

} // namespace

double _alignment_median(std::vector<double> values)
{
    return median_of(std::move(values));
}

// Workers that agree in all five fields share one set of centres, so whatever changes a model's
// vectors has to show in one of them. Without a spec only the worker's type tells entries apart.
QStringList language_center_signature(const SemanticWorker& worker)
{
    const SemanticWorkerTypeIdentity identity = worker.type_identity();
    const SemanticModelSpec* spec = worker.spec();
    if (!spec)
        return {identity.module, identity.name, QString(), QString(), QString()};
    return {identity.module, identity.name, to_string(spec->code), spec->revision,
            QString::number(spec->embedding_dimensions)};
}

std::shared_ptr<const SemanticLanguageCenters> get_language_centers(SemanticWorker& worker, bool refresh)
{
    const QStringList signature = language_center_signature(worker);
    CenterCache& cache = center_cache();
    if (!refresh) {
        std::lock_guard lock(cache.mutex);
        for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
            if (it->first == signature) {
                // Splicing relinks the node to the front without copying it, which marks the entry
                // as the most recently used.
                cache.entries.splice(cache.entries.begin(), cache.entries, it);
                return cache.entries.front().second;
            }
        }
    }
    // Reached on a miss or a refresh. During a refresh the old entry stays in place, so other
    // callers are still served from it until the new centres are stored.
    const std::vector<AlignmentVector> query_anchors = embed_anchors(worker, true);
    const std::vector<AlignmentVector> passage_anchors = embed_anchors(worker, false);
    auto centers = std::make_shared<const SemanticLanguageCenters>(build_language_centers(query_anchors, passage_anchors));
    std::lock_guard lock(cache.mutex);
    // Two threads can miss together and both build. Removing the signature again under the lock
    // keeps one entry for it, that of the thread that finishes last; it also replaces the old
    // entry on a refresh.
    cache.entries.remove_if([&](const auto& entry) { return entry.first == signature; });
    cache.entries.emplace_front(signature, centers);
    // The newest entry is at the front, so a fifth signature pushes out the one at the back, which
    // has gone unused the longest.
    while (cache.entries.size() > CENTER_CACHE_SIZE)
        cache.entries.pop_back();
    return centers;
}

void clear_language_center_cache(const SemanticWorker* worker)
{
    CenterCache& cache = center_cache();
    if (!worker) {
        std::lock_guard lock(cache.mutex);
        cache.entries.clear();
        return;
    }
    // The worker is asked for its signature before the lock is taken, so no worker code runs while
    // the cache is held.
    const QStringList signature = language_center_signature(*worker);
    std::lock_guard lock(cache.mutex);
    cache.entries.remove_if([&](const auto& entry) { return entry.first == signature; });
}

AlignmentVector align_embedding(SemanticWorker& worker, const std::vector<double>& vector, const QString& language,
                                bool query)
{
    // The temporary shared pointer lives until the whole expression has been evaluated, so the
    // centres cannot disappear during the call even if another thread drops their entry.
    return center_and_l2_normalize_embedding(vector, language, *get_language_centers(worker), query);
}

QueryLanguageEvidence query_language_evidence(const QString& text_value, SemanticWorker& worker,
                                              const std::optional<QString>& lexical_hint,
                                              const SemanticLanguageCenters* centers)
{
    // Holds a reference for the rest of the function; with the raw pointer alone, the centres
    // could be freed if their entry were dropped while the worker embeds. Centres passed in by the
    // caller must likewise outlive the call.
    std::shared_ptr<const SemanticLanguageCenters> owned;
    if (!centers) {
        owned = get_language_centers(worker);
        centers = owned.get();
    }
    // The collapsed text is both embedded and examined for its script, so the two kinds of
    // evidence describe the same string. If the centres are not cached yet, this is the third
    // embedding call, after the two for the anchors.
    const QString collapsed = text::collapse_whitespace(text_value);
    const std::vector<EmbeddingVector> vectors = worker.embed({collapsed}, true);
    if (vectors.size() != 1)
        refuse("Semantic worker returned the wrong query batch length.");
    return query_language_evidence_from_vector(collapsed, std::vector<double>(vectors[0].begin(), vectors[0].end()),
                                               lexical_hint, *centers);
}

} // namespace velmoran
