#pragma once

// The corpus benchmarks' shared input: a list of PDF paths, one a line, of which a run takes the
// files whose place in the list is `shard` modulo `count`, so that several processes can share a
// corpus; and their output's one-line form of a text.

#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace velmoran::bench {

// The listed files of this run's shard, or nothing (said on standard error) when the list cannot
// be read. `shard_argument` is the index of the optional "shard count" pair in argv.
inline std::optional<QStringList> listed_pdfs(int argc, char** argv, int list_argument, int shard_argument)
{
    const int shard = argc > shard_argument + 1 ? std::atoi(argv[shard_argument]) : 0;
    const int count = argc > shard_argument + 1 ? std::max(1, std::atoi(argv[shard_argument + 1])) : 1;
    QFile list(QString::fromLocal8Bit(argv[list_argument]));
    if (!list.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open the list %s\n", argv[list_argument]);
        return std::nullopt;
    }
    const QStringList all = QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList mine;
    for (int index = 0; index < all.size(); ++index)
        if (index % count == shard)
            mine << all[index];
    return mine;
}

// A corpus run writing rows: `name <list> <output.tsv> [shard count]`. Gives the shard's files and
// the output opened for writing, or nothing, with the usage or the failure said on standard error.
struct CorpusRun {
    QStringList paths;
    std::unique_ptr<QFile> output;
};

inline std::optional<CorpusRun> corpus_run(int argc, char** argv, const char* name)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <list> <output.tsv> [shard count]\n", name);
        return std::nullopt;
    }
    std::optional<QStringList> paths = listed_pdfs(argc, argv, 1, 3);
    auto output = std::make_unique<QFile>(QString::fromLocal8Bit(argv[2]));
    if (!paths || !output->open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot open the list or the output\n");
        return std::nullopt;
    }
    return CorpusRun{std::move(*paths), std::move(output)};
}

// Tabs and line ends would break the output's rows.
inline QString one_line(QString text)
{
    return text.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QStringLiteral(" / "));
}

} // namespace velmoran::bench
