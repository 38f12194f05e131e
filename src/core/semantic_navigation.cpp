/*
 * Turns a search result record into the values needed to open its passage. A record that arrives
 * as a variant map is first rewritten as JSON, so one routine does all the reading. Ids and page
 * numbers go through strict readers that throw, while anchor fields go through lenient ones that
 * leave a field empty. Where a fallback exists, a value is tested for truth rather than presence,
 * so an empty text gives way to the fallback just as a missing key does.
 */
#include "core/semantic_navigation.h"

#include "core/manager_support.h"
#include "util/json_text.h"
#include "util/text.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmoran {

namespace {

using Json = nlohmann::ordered_json;

// Lenient counterpart of required_small_number(): 3000000000 is above the int maximum of
// 2147483647 and yields nullopt instead of a wrapped number.
std::optional<int> small_number(const Json& value)
{
    const auto number = json::to_integer(value);
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*number);
}

// The pointer leads into the object itself and is valid only while that object lives unchanged. A
// key holding JSON null gives a non-null pointer, so callers test for null separately.
const Json* find(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Python's truth of a value: null, false, 0, empty text and empty containers are false.
bool truthy(const Json* value)
{
    if (!value || value->is_null())
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number_integer())
        return value->get<qint64>() != 0;
    if (value->is_number_float())
        return value->get<double>() != 0.0;
    // Only emptiness counts: the text "0" is true although the number 0 is false.
    if (value->is_string())
        return !value->get_ref<const std::string&>().empty();
    if (value->is_array() || value->is_object())
        return !value->empty();
    return true;
}

qint64 required_number(const Json& value, const char* key)
{
    const auto number = json::to_integer(value);
    if (!number)
        throw std::invalid_argument(std::string("not a whole number: ") + key);
    return *number;
}

// Range errors are reported as std::invalid_argument too, so a caller has one exception type for
// every unusable number.
int required_small_number(const Json& value, const char* key)
{
    const qint64 number = required_number(value, key);
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        throw std::invalid_argument(std::string("out of range: ") + key);
    return static_cast<int>(number);
}

// The value as text: text itself, numbers and truth values written out, empty for null.
QString text_of(const Json* value)
{
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return json::to_qstring(value->get<std::string>());
    // Spelled with a capital as Python writes them, not as JSON does.
    if (value->is_boolean())
        return value->get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return json::to_qstring(json::dump(*value));
}

// The anchor's own value wins when it is truthy; otherwise the record's value under `fallback_key`
// is used. An anchor with an empty "normalized_text" in a record whose "normalized_passage" is
// "abc" gives "abc".
QString anchor_text(const Json& anchor, const char* key, const Json* fallback_record, const char* fallback_key)
{
    const Json* own = anchor.is_object() ? find(anchor, key) : nullptr;
    if (truthy(own))
        return text_of(own);
    if (!fallback_record)
        return {};
    return text_of(find(*fallback_record, fallback_key));
}

// `record` supplies the texts an anchor lacks; none for the members of a merged card.
PassageAnchor anchor_from(const Json& mapping, const Json* record)
{
    PassageAnchor anchor;
    anchor.normalized_text = anchor_text(mapping, "normalized_text", record, "normalized_passage");
    anchor.previous_context = anchor_text(mapping, "previous_context", record, "previous_context");
    anchor.next_context = anchor_text(mapping, "next_context", record, "next_context");
    // A missing key, a value that is no whole number and one outside int all end as nullopt, so an
    // anchor cannot make the whole target fail.
    const auto number = [&mapping](const char* key) -> std::optional<int> {
        const Json* value = mapping.is_object() ? find(mapping, key) : nullptr;
        return value ? small_number(*value) : std::nullopt;
    };
    anchor.block_id = number("block_id");
    anchor.sentence_index = number("sentence_index");
    anchor.character_offset = number("character_offset");
    anchor.character_end = number("character_end");
    return anchor;
}

Json variant_json(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        Json object = Json::object();
        // A QVariantMap iterates in key order and the JSON type keeps insertion order, so the
        // object's keys come out sorted. The hash below gives no such order.
        for (auto it = map.begin(); it != map.end(); ++it)
            object[json::to_utf8(it.key())] = variant_json(it.value());
        return object;
    }
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        Json object = Json::object();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            object[json::to_utf8(it.key())] = variant_json(it.value());
        return object;
    }
    case QMetaType::QVariantList:
    // toList() also converts a QStringList, so both list types share this branch.
    case QMetaType::QStringList: {
        Json array = Json::array();
        for (const QVariant& element : value.toList())
            array.push_back(variant_json(element));
        return array;
    }
    default:
        return manager_support::variant_to_json(value);
    }
}

} // namespace

SemanticOpenTarget SemanticOpenTarget::from_result(const QVariantMap& result, qint64 project_id,
                                                   const QString& model_code)
{
    // Wrapping the map in a QVariant lets variant_json() start at its map case. The temporary JSON
    // lives until the call returns, and the target keeps no pointer into it.
    return from_result(variant_json(QVariant(result)), project_id, model_code);
}

SemanticOpenTarget SemanticOpenTarget::from_result(const Json& result, qint64 project_id, const QString& model_code)
{
    // Gives `anchor_mapping` something to point at when the record has no anchor, so the fields
    // then come from the record itself.
    static const Json no_anchor = Json::object();
    const Json* anchor_mapping = &no_anchor;
    // The first truthy key decides. An empty "passage_anchor" object is falsy and lets "anchor" be
    // read, but a non-empty text there ends the search with the empty mapping.
    for (const char* key : {"passage_anchor", "anchor"}) {
        const Json* value = result.is_object() ? find(result, key) : nullptr;
        if (truthy(value)) {
            if (value->is_object())
                anchor_mapping = value;
            break;
        }
    }

    // A result that is no object also ends in the exception below, so the later look-ups can rely
    // on having an object.
    const Json* source = result.is_object() ? find(result, "source_id") : nullptr;
    if (!source)
        throw std::out_of_range("source_id");

    SemanticOpenTarget target;
    target.project_id = project_id;
    target.source_id = required_number(*source, "source_id");
    const Json* page = find(result, "page_number");
    // Missing, null, zero and empty values all mean page 0; anything else must be a whole number
    // within int.
    target.page_number = truthy(page) ? required_small_number(*page, "page_number") : 0;
    // Tested for null rather than truth, because 0 is a real page here and must not be dropped.
    if (const Json* end = find(result, "end_page_number"); end && !end->is_null())
        target.end_page_number = required_small_number(*end, "end_page_number");
    if (const Json* row = find(result, "row_id"); row && !row->is_null())
        target.row_id = required_number(*row, "row_id");

    if (const Json* anchors = find(result, "highlight_anchors"); anchors && anchors->is_array()) {
        for (const Json& element : *anchors) {
            if (element.is_object())
                target.highlight_anchors.append(anchor_from(element, nullptr));
        }
    }
    if (const Json* passages = find(result, "highlight_passages"); passages && passages->is_array()) {
        // Falsy elements still add an empty entry, so positions match the JSON list. The anchors
        // above skip elements that are no objects and can therefore be fewer.
        for (const Json& element : *passages)
            target.highlight_passages.append(truthy(&element) ? text::strip(text_of(&element)) : QString());
    }

    target.anchor = anchor_from(*anchor_mapping, &result);
    target.passage = text::strip(text_of(find(result, "chunk_text")));
    const Json* own_model = find(result, "model_code");
    // The record's own model code takes precedence over the caller's.
    target.model_code = truthy(own_model) ? text_of(own_model) : model_code;
    return target;
}

} // namespace velmoran
