#pragma once

#include "util/json_text.h"

namespace velmoran::json {

// parse() with nlohmann's parse callback: large documents can consume and drop values as they
// are read instead of keeping them all in the tree. Same depth bound and errors as parse().
Json parse(const QByteArray& bytes, const Json::parser_callback_t& callback,
           int max_depth = MAX_NESTING_DEPTH);

} // namespace velmoran::json
