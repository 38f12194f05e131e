#pragma once

#include <QString>

#include <optional>

// Language centres of the embedding models, cached per worker. Nothing computes a centre until
// the semantic passage analysis exists, so the cache is always empty and clearing it is free.
namespace velmoran {

// Without a worker signature, forgets every cached centre; with one, only that worker's entry.
void clear_language_center_cache(const std::optional<QString>& worker_signature = std::nullopt);

} // namespace velmoran
