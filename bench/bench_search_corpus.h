#pragma once

// The sentences the semantic search benchmarks build their passages from, so that the timings of
// the passage primitives and of the whole search are taken on the same text.
#include <QString>

#include <vector>

namespace velmoran::bench {

struct Sentence {
    const char* language;
    QString text;
};

inline const std::vector<Sentence>& search_sentences()
{
    static const std::vector<Sentence> sentences{
        {"en", QStringLiteral("Sea walls protect the harbour from storm surges during the winter months.")},
        {"de", QStringLiteral("Die Deiche schützen den Hafen in den Wintermonaten vor Sturmfluten.")},
        {"ru", QStringLiteral("Дамбы защищают гавань от штормовых нагонов в зимние месяцы.")},
        {"tr", QStringLiteral("Deniz duvarları limanı kış aylarında fırtına kabarmalarından korur.")},
        {"en", QStringLiteral("Emission limits for ships were tightened after the last review of the port.")},
    };
    return sentences;
}

} // namespace velmoran::bench
