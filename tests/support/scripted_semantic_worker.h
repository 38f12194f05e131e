#pragma once

#include "core/semantic_worker_client.h"

#include <QHashFunctions>
#include <QStringList>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

// A worker whose answers a test chooses: embeddings from a function of the text and mode, a
// tokenizer given as prefix lengths, and a type name of its own so that cache signatures differ.
namespace velmoran::test {

class ScriptedSemanticWorker : public SemanticWorker {
public:
    using EmbedFunction = std::function<std::vector<EmbeddingVector>(const QStringList& texts, bool query)>;

    explicit ScriptedSemanticWorker(EmbedFunction embed, QString type_name = QStringLiteral("ScriptedSemanticWorker"))
        : _embed(std::move(embed)), _type_name(std::move(type_name))
    {
    }

    const SemanticModelSpec* spec() const override { return model_spec; }
    SemanticWorkerTypeIdentity type_identity() const override
    {
        return {QStringLiteral("tests.support.scripted_semantic_worker"), _type_name};
    }
    std::vector<EmbeddingVector> embed(const QStringList& texts, bool query = false) override
    {
        {
            std::lock_guard lock(_mutex);
            calls.push_back({texts, query});
        }
        ++embed_calls;
        return _embed(texts, query);
    }
    EmbeddingMatrix embed_array(const QStringList& texts, bool query = false) override
    {
        const auto rows = embed(texts, query);
        EmbeddingMatrix m;
        m.rows = qint64(rows.size());
        m.columns = rows.empty() ? 0 : int(rows.front().size());
        for (const auto& r : rows)
            m.values.insert(m.values.end(), r.begin(), r.end());
        return m;
    }
    QStringList chunk(const QString& text) override { return {text}; }
    std::vector<QStringList> chunk_many(const QStringList& texts) override
    {
        std::vector<QStringList> out;
        for (const QString& t : texts)
            out.push_back({t});
        return out;
    }
    // The prefix of the first `maximum` tokens, from `token_ends` (code-unit ends of each token).
    QString truncate(const QString& text, int maximum = 64) override
    {
        ++truncate_calls;
        if (!has_tokenizer)
            throw SemanticWorkerError(QStringLiteral("This worker has no tokenizer."));
        if (maximum <= 0 || token_ends.isEmpty())
            return {};
        if (maximum >= token_ends.size())
            return text;
        return text.left(token_ends[maximum - 1]);
    }
    WorkerQueryTokenStats query_token_stats(const QString& text) override
    {
        if (!has_tokenizer)
            throw SemanticWorkerError(QStringLiteral("This worker has no tokenizer."));
        qint64 letters = 0;
        for (const QChar c : text)
            letters += c.isLetterOrNumber() ? 1 : 0;
        return {letters, qint64(token_ends.size())};
    }
    json::Json health() override { return json::Json::object(); }
    void close() override {}

    struct Call {
        QStringList texts;
        bool query = false;
    };
    const SemanticModelSpec* model_spec = nullptr;
    bool has_tokenizer = true;
    QList<int> token_ends;
    std::vector<Call> calls;
    std::atomic<int> embed_calls{0};
    std::atomic<int> truncate_calls{0};

private:
    std::mutex _mutex;
    EmbedFunction _embed;
    QString _type_name;
};

// A 64-dimension unit vector that depends only on the text: one text always meets itself, others
// partly.
inline EmbeddingVector hashed_text_vector(const QString& text)
{
    const size_t seed = qHash(text);
    EmbeddingVector values(64);
    double squares = 0.0;
    for (int d = 0; d < 64; ++d) {
        values[std::size_t(d)] = float(std::sin(double(seed % 1000) * 0.13 + d * 0.37) + (d == 0 ? 1.0 : 0.0));
        squares += double(values[std::size_t(d)]) * values[std::size_t(d)];
    }
    for (float& v : values)
        v = float(v / std::sqrt(squares));
    return values;
}

// A worker that embeds every text as `hashed_text_vector` does.
inline ScriptedSemanticWorker hashed_text_worker()
{
    return ScriptedSemanticWorker([](const QStringList& texts, bool) {
        std::vector<EmbeddingVector> out;
        for (const QString& text : texts)
            out.push_back(hashed_text_vector(text));
        return out;
    });
}

} // namespace velmoran::test
