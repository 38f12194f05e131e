#pragma once

#include "core/semantic_manifest.h"
#include "core/subword_tokenizer.h"
#include "util/errors.h"
#include "util/json_text.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmoran::onnx {
class Session;
}

// The semantic worker process: the embedding runtime of one model, the token chunker next to its
// tokenizer, and the JSON-lines server around them. Nothing here is constructed in the desktop
// process; the worker client starts `velmoran --semantic-worker …` instead.
namespace velmoran::semantic_worker {

class SemanticRuntimeError : public Error {
public:
    using Error::Error;
};

// What a worker reads from its machine; tests replace both.
struct RuntimeEnvironment {
    // The ONNX Runtime library; empty: onnxruntime/libonnxruntime.so.1 beside the executable.
    QString library_path;
    // Free physical memory in bytes, or nothing when unknown (the check is then skipped); empty:
    // the kernel's MemAvailable.
    std::function<std::optional<qint64>()> available_memory;
};

// MemAvailable of /proc/meminfo in bytes; nothing when it cannot be read.
std::optional<qint64> available_physical_memory();

// "low", "balanced" or "fast" from VELMORAN_SEMANTIC_RESOURCE_PROFILE (anything else: "balanced").
QString resource_profile_from_environment();

struct QueryTokenStats {
    qint64 characters = 0;
    qint64 tokens = 0;
};

class SemanticRuntime {
public:
    // Throws SemanticRuntimeError (or the tokenizer's and ONNX Runtime's own errors).
    SemanticRuntime(const QString& model_code, const QString& model_dir, int threads = 4,
                    const RuntimeEnvironment& environment = {});
    ~SemanticRuntime();

    const SemanticModelSpec& spec() const { return *_spec; }
    const QString& resource_profile() const { return _resource_profile; }
    const QString& model_dir() const { return _model_dir; }
    const std::vector<std::string>& input_names() const;

    // Row-major (texts × embedding_dimensions), finite, each row of unit length.
    std::vector<float> embed_f32(const QStringList& texts, bool query);
    std::vector<std::vector<float>> embed(const QStringList& texts, bool query);
    json::Json health_payload();

    std::vector<QString> chunk(const QString& text, int maximum, int overlap);
    std::vector<std::vector<QString>> chunk_many(const QStringList& texts, int maximum, int overlap);
    QString truncate(const QString& text, int maximum);
    QueryTokenStats query_token_stats(const QString& text);

private:
    std::vector<std::vector<float>> run_group(const QStringList& texts);
    std::pair<int, int> clamp_chunk_sizes(int maximum, int overlap) const;

    const SemanticModelSpec* _spec = nullptr;
    QString _resource_profile;
    QString _model_dir;
    std::optional<SubwordTokenizer> _tokenizer;
    std::unique_ptr<onnx::Session> _session;
};

// Cuts one encoded text (no special tokens) into overlapping windows of at most `maximum` tokens
// that end at a sentence, else a word, else a character-cluster boundary. `maximum` and `overlap`
// must already be clamped.
std::vector<QString> cut_chunks(const QString& text, const TokenEncoding& encoding, int maximum,
                                int overlap);

// Worker-mode entry: `arguments` are those after `--semantic-worker`; returns the exit code.
int run_cli(const QStringList& arguments);

// Answers one request line of the server; `shutdown` is set after a successful shutdown request.
// The reply never quotes the request line.
json::Json handle_request_line(SemanticRuntime& runtime, const std::string& line, bool* shutdown);

} // namespace velmoran::semantic_worker
