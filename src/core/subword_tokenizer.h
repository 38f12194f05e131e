#pragma once

#include "util/errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Reader of the tokenizer.json files the embedding models ship: a normaliser sequence of a
// precompiled character map and regex replacements, the Metaspace pre-tokeniser, the Unigram model,
// added tokens, and the template or Roberta post-processors. A file naming any other component
// type is refused rather than encoded differently. Every span is a code-point range of the text
// handed in; a token that covers only an inserted marker (or a special token) covers no character.
namespace velmoran {

class TokenizerError : public Error {
public:
    using Error::Error;
};

struct TokenEncoding {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;
    std::vector<std::int64_t> attention_mask;
    // (start, end) in code points of the input text, end exclusive; start == end covers nothing.
    std::vector<std::pair<qsizetype, qsizetype>> spans;
};

struct TokenizerPadding {
    std::int64_t pad_id = 1;
    std::int64_t pad_type_id = 0;
    QString pad_token = QStringLiteral("<pad>");
};

class SubwordTokenizer {
public:
    static SubwordTokenizer from_file(const QString& path);
    static SubwordTokenizer from_json(const QByteArray& json);

    SubwordTokenizer(SubwordTokenizer&&) noexcept;
    SubwordTokenizer& operator=(SubwordTokenizer&&) noexcept;
    ~SubwordTokenizer();

    // Settings each caller sets right before encoding: truncation at a token count that includes
    // the special tokens, and padding of a batch to its longest encoding.
    void set_truncation(std::optional<int> max_length);
    void set_padding(std::optional<TokenizerPadding> padding);

    TokenEncoding encode(const QString& text, bool add_special_tokens) const;
    std::vector<TokenEncoding> encode_batch(const QStringList& texts, bool add_special_tokens) const;

    std::optional<std::int64_t> token_to_id(const QString& token) const;
    std::size_t vocabulary_size() const;

private:
    struct Data;
    explicit SubwordTokenizer(std::unique_ptr<Data> data);
    std::unique_ptr<Data> _data;
    std::optional<int> _truncation;
    std::optional<TokenizerPadding> _padding;
};

} // namespace velmoran
