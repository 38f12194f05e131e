// assess_directness for a three-word English query against 10000 passages of about 600 characters
// generated here (prose with the query's words, inflections, near misses and numbers mixed in).
// The cold figure is the first pass, with the word memos empty; the warm figure is the median of
// later passes over the same passages.
#include "core/semantic_directness.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace velmoran;

namespace {

double thread_cpu_ms()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Beside exact query words, the list has inflections, misspellings such as "chnage" and letters
// outside ASCII, so that matching does more than compare equal strings.
const QStringList WORDS{
    "climate", "climates", "change", "changes", "changing", "policy", "policies", "political", "the", "of", "and",
    "in", "a", "to", "effects", "temperature", "rising", "global", "emissions", "carbon", "regional", "models",
    "researchers", "observed", "significant", "increase", "between", "1990", "2020", "adaptation", "mitigation",
    "governments", "economic", "impact", "studies", "suggest", "that", "was", "were", "data", "analysis", "trend",
    "climatic", "chnage", "polcy", "Straße", "Ölçüm", "İstanbul", "XIX.", "(IV)", "heat-shock", "protein", "levels"};

// Adds whole sentences until the length reaches 600, so a passage ends with a full sentence and
// usually runs somewhat over.
QString passage(QRandomGenerator& rng)
{
    QString out;
    while (out.size() < 600) {
        // The upper bound is exclusive, so a sentence has 8 to 19 words.
        const int sentence = rng.bounded(8, 20);
        for (int w = 0; w < sentence; ++w) {
            QString word = WORDS[rng.bounded(WORDS.size())];
            // word is a copy, so writing to its first letter detaches it and leaves WORDS
            // unchanged.
            if (w == 0)
                word[0] = word[0].toUpper();
            out += word;
            out += w + 1 == sentence ? QStringLiteral(". ") : (rng.bounded(10) == 0 ? QStringLiteral(", ") : QStringLiteral(" "));
        }
    }
    return out;
}

} // namespace

int main()
{
    QRandomGenerator rng(5);
    std::vector<QString> passages;
    for (int i = 0; i < 10000; ++i)
        passages.push_back(passage(rng));
    const QString query = QStringLiteral("climate change policy");
    int passed = 0;
    auto run = [&] {
        // Reset on each pass, so the printed count belongs to the last pass and is not a sum over
        // six.
        passed = 0;
        for (const QString& p : passages)
            passed += assess_directness(query, p, QStringLiteral("en"), QStringLiteral("en")).passes ? 1 : 0;
    };
    QElapsedTimer timer;
    double cpu = thread_cpu_ms();
    timer.start();
    // This must stay the first use of assess_directness in the process, since an earlier call
    // would fill the word memos and the cold figure would no longer be cold.
    run();
    const double cold_wall = double(timer.nsecsElapsed()) / 1e6;
    const double cold_cpu = thread_cpu_ms() - cpu;
    std::vector<double> walls, cpus;
    for (int k = 0; k < 5; ++k) {
        cpu = thread_cpu_ms();
        timer.restart();
        run();
        walls.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpus.push_back(thread_cpu_ms() - cpu);
    }
    // The two lists are sorted separately, so the medians at index 2 may come from different
    // passes.
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    const double n = double(passages.size());
    std::printf("10000 passages of about 600 characters, query \"%s\", %d pass\n", qPrintable(query), passed);
    std::printf("cold: wall %.1f ms, thread CPU %.1f ms (%.0f passages/s by CPU)\n", cold_wall, cold_cpu,
                n / (cold_cpu / 1e3));
    // Milliseconds are turned into seconds for the rate: 500 ms for 10000 passages prints 20000
    // passages/s.
    std::printf("warm: median wall %.1f ms, thread CPU %.1f ms (%.0f passages/s by CPU)\n", walls[2], cpus[2],
                n / (cpus[2] / 1e3));
    return 0;
}
