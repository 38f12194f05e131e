// Text cleaning of the semantic index over pages and chunks generated here in the eight languages,
// with mastheads, affiliation lines, reference lists and flattened statistics tables mixed in:
// clean_semantic_page_text per page of about 3000 characters, clean_query_candidate_text per chunk
// of about 700 characters, trim_terminal_bibliography_pages over a 300-page document and
// focus_passage_candidates on a 3000-character passage with a limit of 32. Medians of several runs.
#include "core/semantic_passage_focus.h"
#include "core/semantic_text_quality.h"

#include "bench_timing.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace velmoran;
using namespace velmoran::bench;

namespace {

// One sentence per language. The space-separated ones end in a space so that repeated picks don't
// fuse words; the Chinese and Japanese ones need none.
const QStringList PROSE{
    QStringLiteral("Students who worked in small groups learned the material faster than those who worked alone, "
                   "and the effect held in every school we visited. "),
    QStringLiteral("Die Schülerinnen und Schüler, die in kleinen Gruppen arbeiteten, lernten schneller als jene, die "
                   "allein arbeiteten; der Effekt zeigte sich an allen Schulen. "),
    QStringLiteral("Los estudiantes que trabajaron en grupos pequeños aprendieron más rápido que quienes trabajaron "
                   "solos, y el efecto se mantuvo en todas las escuelas. "),
    QStringLiteral("Les élèves qui travaillaient en petits groupes ont appris plus vite que ceux qui travaillaient "
                   "seuls, et l'effet s'est maintenu dans toutes les écoles. "),
    QStringLiteral("Küçük gruplarda çalışan öğrenciler, tek başına çalışanlardan daha hızlı öğrendi ve bu etki "
                   "ziyaret ettiğimiz her okulda görüldü. "),
    QStringLiteral("Учащиеся, работавшие в небольших группах, усваивали материал быстрее тех, кто работал один, и "
                   "этот эффект сохранялся во всех школах. "),
    QStringLiteral("在小组中学习的学生比单独学习的学生掌握得更快，这一效果在我们访问的每所学校都成立。"),
    QStringLiteral("小さなグループで学んだ生徒は一人で学んだ生徒よりも速く内容を身につけ、その効果はすべての学校で見られた。"),
};

// Each entry ends in a line break, so the prose after it starts on a new line. main() takes the
// reference entry by its index, 5, so reordering this list changes the bibliography test.
const QStringList NOISE{
    QStringLiteral("Journal of Example Studies, Volume 12, Issue 3\neISSN: 1234-5678\nDOI: 10.1000/jes.2021.7\n"),
    QStringLiteral("¹ Department of Physics, Example University, jane@example.org\nORCID: 0000-0002-1825-0097\n"),
    QStringLiteral("Mean 3.2 4.1 2.8 Standard deviation 0.5 0.6 0.7 Total 12 14 16\n"),
    QStringLiteral("Table 3.\n"),
    QStringLiteral("Received date: 2 May 2021\nAccepted date: 9 June 2021\n"),
    QStringLiteral("Smith, J. (2019). Learning in groups. Journal of Tests, 4, 1-9.\n"),
};

// Draws sentences at random, so one text mixes languages. The length is a lower bound in UTF-16
// units: at 2990 of 3000 one more round is added whole, never cut.
QString generate(QRandomGenerator& random, int characters, bool with_lines)
{
    QString out;
    while (out.size() < characters) {
        // True in about one round of five. Prose follows in the same round, so a generated text
        // never ends on noise.
        if (random.bounded(5) == 0)
            out += NOISE[random.bounded(qsizetype(NOISE.size()))];
        out += PROSE[random.bounded(qsizetype(PROSE.size()))];
        // With with_lines false the short circuit skips the draw, so the flag also changes which
        // random numbers later picks receive.
        if (with_lines && random.bounded(3) == 0)
            out += u'\n';
    }
    return out;
}

} // namespace

int main()
{
    // The fixed seed gives the same texts on every run, which keeps figures comparable. Pages,
    // chunks and the passage draw from this one generator in turn, so changing an earlier count or
    // length alters all later texts.
    QRandomGenerator random(46);
    std::vector<QString> pages;
    for (int i = 0; i < 200; ++i)
        pages.push_back(generate(random, 3000, true));
    std::vector<QString> chunks;
    for (int i = 0; i < 500; ++i)
        chunks.push_back(generate(random, 700, false));

    // Each of the seven samples is a pass over all the pages, hence the division by their number
    // below: a 100 ms pass over 200 pages prints as 0.5 ms.
    const Timing page = median_ms(7, [&] {
        for (const QString& p : pages)
            (void)clean_semantic_page_text(p);
    });
    std::printf("clean_semantic_page_text: %.3f ms per page (CPU %.3f ms; %zu pages of ~3000 characters)\n",
                page.wall / double(pages.size()), page.cpu / double(pages.size()), pages.size());

    const Timing chunk = median_ms(7, [&] {
        for (const QString& c : chunks)
            (void)clean_query_candidate_text(c);
    });
    std::printf("clean_query_candidate_text: %.3f ms per chunk (CPU %.3f ms; %zu chunks of ~700 characters)\n",
                chunk.wall / double(chunks.size()), chunk.cpu / double(chunks.size()), chunks.size());

    std::vector<SemanticPagePayload> document;
    // Only 200 pages exist, so the index wraps: document pages 200 to 299 repeat pages 0 to 99.
    for (int i = 0; i < 300; ++i)
        document.push_back({i, QStringLiteral("text"), pages[size_t(i) % pages.size()]});
    // Page 250 holds the text of pages[50]. Appending detaches this copy, so pages[50] and
    // document page 50 keep their text.
    document[250].page_text += QStringLiteral("\nReferences\n") + NOISE[5] + NOISE[5];
    // One call handles the whole document, so its time is printed undivided.
    const Timing trim = median_ms(11, [&] { (void)trim_terminal_bibliography_pages(document); });
    std::printf("trim_terminal_bibliography_pages: %.3f ms for 300 pages (CPU %.3f ms)\n", trim.wall, trim.cpu);

    const QString passage = generate(random, 3000, false);
    // Each sample is a single call. With 31 samples the median is the sorted value at index 15;
    // wall and CPU are sorted separately and may come from different runs.
    const Timing focus = median_ms(31, [&] {
        (void)focus_passage_candidates(QStringLiteral("students groups learned faster"), {passage}, QStringLiteral("en"), 32);
    });
    std::printf("focus_passage_candidates: %.3f ms for a 3000-character passage, limit 32 (CPU %.3f ms)\n", focus.wall,
                focus.cpu);
    return 0;
}
