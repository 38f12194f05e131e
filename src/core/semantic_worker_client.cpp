#include "core/semantic_worker_client.h"

namespace velmoran {

namespace {
[[noreturn]] void not_ready()
{
    throw SemanticWorkerError(QStringLiteral("Semantic worker client is not available yet."));
}
} // namespace

SemanticWorkerCancelled::SemanticWorkerCancelled()
    : SemanticWorkerError(QStringLiteral("Semantic worker request was cancelled."))
{
}

struct SemanticWorkerClient::Process {};

SemanticWorkerClient::SemanticWorkerClient(const QString& model_code, const QString& model_path,
                                           std::optional<int> threads, int timeout_ms,
                                           SemanticWorkerCancelCallback cancel,
                                           SemanticWorkerClientEnvironment environment)
    : SemanticWorkerClient(model_spec(model_code).code, model_path, threads, timeout_ms,
                           std::move(cancel), std::move(environment))
{
}

SemanticWorkerClient::SemanticWorkerClient(SemanticModelCode model_code, const QString& model_path,
                                           std::optional<int> threads, int timeout_ms,
                                           SemanticWorkerCancelCallback cancel,
                                           SemanticWorkerClientEnvironment environment)
    : _spec(&model_spec(model_code)), _model_path(model_path), _threads(threads.value_or(1)),
      _timeout_ms(timeout_ms), _cancel(std::move(cancel)), _environment(std::move(environment))
{
}

SemanticWorkerClient::~SemanticWorkerClient() = default;

SemanticWorkerTypeIdentity SemanticWorkerClient::type_identity() const
{
    return {QStringLiteral("core/semantic_worker_client"), QStringLiteral("SemanticWorkerClient")};
}

std::vector<EmbeddingVector> SemanticWorkerClient::embed(const QStringList&, bool) { not_ready(); }
EmbeddingMatrix SemanticWorkerClient::embed_array(const QStringList&, bool) { not_ready(); }
QStringList SemanticWorkerClient::chunk(const QString&) { not_ready(); }
std::vector<QStringList> SemanticWorkerClient::chunk_many(const QStringList&) { not_ready(); }
QString SemanticWorkerClient::truncate(const QString&, int) { not_ready(); }
WorkerQueryTokenStats SemanticWorkerClient::query_token_stats(const QString&) { not_ready(); }
json::Json SemanticWorkerClient::health() { not_ready(); }
void SemanticWorkerClient::close() {}
bool SemanticWorkerClient::close_if_idle() { return false; }
qint64 SemanticWorkerClient::worker_pid() const { return 0; }
QString SemanticWorkerClient::normalize_resource_profile(const QString&) { return QStringLiteral("balanced"); }
int SemanticWorkerClient::threads_for_profile(const QString&, int) { return 1; }

} // namespace velmoran
