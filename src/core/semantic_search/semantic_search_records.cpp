/*
 * Turns search records into ordered JSON, maps diagnostic codes and result modes to their texts
 * and back, and builds the short hashes and cursors used for paging. A result's to_dict nests that
 * of its evidence, which in turn nests the token evidence, and an absent part becomes null at each
 * level. Both directions of a text mapping scan one shared table. A generation is 12 digits of
 * SHA-256, and a v2 cursor read back against a different expected generation falls to offset 0.
 */
#include "core/semantic_search/semantic_search_records.h"

#include "util/json_text.h"

#include <QCryptographicHash>

#include <array>
#include <utility>

namespace velmoran::semantic_search {

using Json = nlohmann::ordered_json;

namespace {

// An absent value is written as null rather than left out, so the key stays in the object.
template<typename T>
Json optional_value(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}


// One table serves both to_string and diagnostic_code_from_string. A new enum value needs a row
// here and a larger array size; without the row it turns into an empty string and its text is not
// recognised.
constexpr std::array<std::pair<SemanticDiagnosticCode, const char*>, 8> DIAGNOSTIC_TEXTS{{
    {SemanticDiagnosticCode::LANGUAGE_REQUIRED, "language_required"},
    {SemanticDiagnosticCode::MANY_RESULTS, "many_results"},
    {SemanticDiagnosticCode::QUERY_TOO_BROAD, "query_too_broad"},
    {SemanticDiagnosticCode::NO_DIRECT_EVIDENCE, "no_direct_evidence"},
    {SemanticDiagnosticCode::NO_RESULTS, "no_results"},
    {SemanticDiagnosticCode::INDEX_REQUIRED, "index_required"},
    {SemanticDiagnosticCode::MODEL_MISMATCH, "model_mismatch"},
    {SemanticDiagnosticCode::RUNTIME_ERROR, "runtime_error"},
}};

constexpr std::array<std::pair<SemanticResultMode, const char*>, 3> MODE_TEXTS{{
    {SemanticResultMode::PREVIEW, "preview"},
    {SemanticResultMode::ALL_DIRECT, "all_direct"},
    {SemanticResultMode::DISCOVER, "discover"},
}};

QString sha256_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A whole number as int() reads one: blanks around it, an optional sign, decimal digits.
std::optional<qint64> whole_number(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    int start = (trimmed[0] == QLatin1Char('+') || trimmed[0] == QLatin1Char('-')) ? 1 : 0;
    // A lone sign has no digits: "+" is refused here, while "-7" goes on from index 1.
    if (start == trimmed.size())
        return std::nullopt;
    // Checking against ASCII 0 to 9 first leaves toLongLong one way to fail, a value outside 64
    // bits, which ok reports.
    for (int i = start; i < trimmed.size(); ++i) {
        if (trimmed[i] < QLatin1Char('0') || trimmed[i] > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

Json token_evidence_to_dict(const TokenMatchEvidence& evidence)
{
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    Json out = Json::object();
    out["exact"] = evidence.exact;
    out["inflection"] = evidence.inflection;
    out["orthographic"] = evidence.orthographic;
    out["numeric"] = evidence.numeric;
    out["semantic"] = evidence.semantic;
    out["component_coverage"] = evidence.component_coverage;
    out["relationship"] = evidence.relationship;
    return out;
}

Json FocusedPassageEvidence::to_dict() const
{
    Json out = Json::object();
    out["full_query_score"] = full_query_score;
    out["component_scores"] = component_scores;
    out["component_bottleneck"] = optional_value(component_bottleneck);
    out["relation_bottleneck"] = optional_value(relation_bottleneck);
    out["directness_score"] = directness_score;
    out["evidence_tier"] = evidence_tier;
    out["candidate_rank"] = candidate_rank;
    out["passage_text"] = json::to_utf8(passage_text);
    out["independent_semantic"] = independent_semantic;
    out["adaptive_score"] = optional_value(adaptive_score);
    out["adaptive_component_bottleneck"] = optional_value(adaptive_component_bottleneck);
    out["atomic_anchor"] = atomic_anchor;
    out["token_evidence"] = token_evidence ? token_evidence_to_dict(*token_evidence) : Json(nullptr);
    return out;
}

Json SemanticSearchResult::to_dict() const
{
    Json out = Json::object();
    out["source_id"] = optional_value(source_id);
    out["project_source_id"] = optional_value(project_source_id);
    out["source_title"] = json::to_utf8(source_title);
    out["page_number"] = optional_value(page_number);
    out["chunk_text"] = json::to_utf8(chunk_text);
    out["content_type"] = json::to_utf8(content_type);
    out["match_type"] = json::to_utf8(match_type);
    out["rank_score"] = rank_score;
    out["row_id"] = row_id;
    out["evidence"] = evidence ? evidence->to_dict() : Json(nullptr);
    out["section_title"] = json::to_utf8(section_title);
    out["passage_anchor"] = passage_anchor ? *passage_anchor : Json(nullptr);
    out["passage_id"] = json::to_utf8(passage_id);
    out["evidence_tier"] = json::to_utf8(evidence_tier);
    out["project_id"] = optional_value(project_id);
    out["project_name"] = json::to_utf8(project_name);
    out["passage_language"] = json::to_utf8(passage_language);
    return out;
}

QString to_string(SemanticDiagnosticCode code)
{
    for (const auto& [value, text] : DIAGNOSTIC_TEXTS) {
        if (value == code)
            return QString::fromLatin1(text);
    }
    return {};
}

std::optional<SemanticDiagnosticCode> diagnostic_code_from_string(const QString& text)
{
    for (const auto& [value, name] : DIAGNOSTIC_TEXTS) {
        // The match is exact and case-sensitive: "no_results" is found, "No_Results" gives
        // nullopt.
        if (text == QLatin1String(name))
            return value;
    }
    return std::nullopt;
}

QString to_string(SemanticResultMode mode)
{
    for (const auto& [value, text] : MODE_TEXTS) {
        if (value == mode)
            return QString::fromLatin1(text);
    }
    return {};
}

std::optional<SemanticResultMode> result_mode_from_string(const QString& text)
{
    for (const auto& [value, name] : MODE_TEXTS) {
        if (text == QLatin1String(name))
            return value;
    }
    return std::nullopt;
}

QString _short_generation(const QString& input)
{
    return sha256_hex(input.toUtf8()).left(12);
}

QString _semantic_request_generation(qint64 project_id, const QString& query, const QString& model_code,
                                     const QString& model_revision, std::optional<qint64> source_id,
                                     const std::optional<QString>& query_language)
{
    Json payload = Json::object();
    payload["project_id"] = project_id;
    // The query enters as its own hash, so its text does not appear in the JSON built here.
    payload["query_hash"] = json::to_utf8(sha256_hex(query.toUtf8()));
    payload["model_code"] = json::to_utf8(model_code);
    payload["model_revision"] = json::to_utf8(model_revision);
    payload["source_id"] = optional_value(source_id);
    // A missing language and an explicit "auto" give the same generation.
    payload["query_language"] = json::to_utf8(query_language.value_or(QStringLiteral("auto")));
    json::DumpOptions options = json::DumpOptions::compact(true);
    // Sorted keys make the bytes, and so the digest, independent of the order of the assignments
    // above.
    options.sort_keys = true;
    return sha256_hex(json::dump_bytes(payload, options)).left(12);
}

QString _semantic_cursor(qint64 offset, const QString& generation)
{
    // Offset 40 with generation "ab12" gives "v2:ab12:40"; a negative offset is written as 0.
    return QStringLiteral("v2:%1:%2").arg(generation).arg(std::max<qint64>(0, offset));
}

// A cursor that can't be read leads to offset 0, the first page, instead of an error. With
// generation "ab12" expected, "v2:ab12:40" gives 40 and "v2:ffff:40" gives 0; without an expected
// generation both give 40.
qint64 _semantic_cursor_offset(const std::optional<QString>& value, const std::optional<QString>& expected_generation)
{
    if (!value || value->isEmpty())
        return 0;
    const QStringList parts = value->split(QLatin1Char(':'));
    // The two-part form holds no generation, so there is nothing to compare: "v1:40" gives 40
    // whatever is expected.
    if (parts.size() == 2 && parts[0] == QLatin1String("v1"))
        return std::max<qint64>(0, whole_number(parts[1]).value_or(0));
    if (parts.size() != 3 || parts[0] != QLatin1String("v2"))
        return 0;
    if (expected_generation && parts[1] != *expected_generation)
        return 0;
    // A part that is no whole number counts as 0, and a negative one is raised to 0.
    return std::max<qint64>(0, whole_number(parts[2]).value_or(0));
}

} // namespace velmoran::semantic_search
