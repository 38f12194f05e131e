#pragma once

#include "util/errors.h"

#include <QString>

#include <functional>

// The callables every long indexing or search operation takes and the errors through which those
// operations fail. Every message is English text that may be shown to the user unchanged.
namespace velmoran::semantic_search {

// Stage name, current count, total and a detail text.
using ProgressCallback = std::function<void(const QString& stage, int current, int total, const QString& detail)>;
// Answers true when the caller wants the operation to stop.
using CancelCallback = std::function<bool()>;

// A failure of searching or index building.
class SemanticSearchError : public Error {
public:
    using Error::Error;
};

// The cancel callable answered true. Being a SemanticSearchError, it must be let through before a
// handler turns search or build errors into a failure.
class SemanticSearchCancelled : public SemanticSearchError {
public:
    explicit SemanticSearchCancelled(const QString& message = QStringLiteral("Semantic search was cancelled."))
        : SemanticSearchError(message)
    {
    }
};

// The project's content changed while an index build ran; the builder raises and handles it.
class SemanticIndexChanged : public SemanticSearchError {
public:
    using SemanticSearchError::SemanticSearchError;
};

// An absent callable receives nothing.
void report_progress(const ProgressCallback& progress, const QString& stage, int current, int total,
                     const QString& detail = {});
// An absent callable never asks to stop.
bool cancel_requested(const CancelCallback& cancel);
// Raises SemanticSearchCancelled with `message` when the callable asks to stop.
void raise_if_cancelled(const CancelCallback& cancel,
                        const QString& message = QStringLiteral("Semantic search was cancelled."));

} // namespace velmoran::semantic_search
