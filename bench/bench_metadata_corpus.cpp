// Measures the import's metadata guesses against what real PDFs print on their first page.
//
//   bench_metadata_corpus [--set NAME] [--detail] [CORPUS.tsv]
//   bench_metadata_corpus --dump LIST
//   bench_metadata_corpus --dois LIST
//
// The corpus file (default: bench/metadata_corpus.tsv beside this program's source) lists PDFs
// that Debian's documentation packages install, with the values a reader finds on each one's
// first page. Per set it prints how often the title is right or empty, the authors are wrong,
// the year and the venue are right or empty and the type is wrong. --detail adds one line per
// document whose guess misses; keep it off for the held-out set, which is looked at only once.
//
// Columns, tab-separated, '#' starts a comment line:
//   set, path, title, family names of the authors (';' between them), year, venue, type
// An empty value means the page prints none. A title may list the forms a reader would accept
// with " || " between them (with or without its subtitle), a year or a type with "|" ("book|report"
// for a manual). A family name counts by its last word ("van de Wiel" as "Wiel").
//
// --dump reads a list of PDF paths, one a line, and prints for each one line of what the guesses
// propose: path, title, authors (';' between them), year, venue, type and whether it looks part
// of a container, tab-separated. Two builds' dumps of the same list, compared line by line, show
// every value a change to the guesses turns, on files that have no truth table.
//
// --dois prints for each PDF of the list the DOI each reader takes from it: path, the lookup's
// detection, the import's guesses and the form's autofill from the PDF, tab-separated.

#include "core/doi_detector.h"
#include "core/metadata_hints.h"
#include "core/metadata_proposal.h"
#include "util/sequence_matcher.h"
#include "ui/components/metadata_form_extraction.h"
#include "util/text.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <map>

using namespace velmoran;

namespace {

struct Expected {
    QString set;
    QString path;
    QStringList titles;
    QStringList authors;
    QStringList years;
    QString venue;
    QStringList types;
};

struct Tally {
    int documents = 0;
    int missing = 0;
    int title_ok = 0;
    int title_empty = 0;
    int authors_wrong = 0;
    int authors_empty = 0;
    int year_ok = 0;
    int venue_ok = 0;
    int type_wrong = 0;
};

QString text_of(const json::Json& hints, const char* key)
{
    if (!hints.contains(key))
        return {};
    const json::Json& value = hints[key];
    return value.is_string() ? json::to_qstring(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// Equal once case, accents and punctuation are gone, or nearly so (a ligature or a dash read
// differently).
bool same_text(const QString& guessed, const QString& expected)
{
    const QString a = _normalized_text(guessed);
    const QString b = _normalized_text(expected);
    if (a == b)
        return true;
    return !a.isEmpty() && !b.isEmpty() && SequenceMatcher(a, b, AutoJunk::Off).ratio() >= 0.9;
}

QStringList family_names(const json::Json& hints)
{
    QStringList names;
    if (!hints.contains("authors") || !hints["authors"].is_array())
        return names;
    for (const json::Json& author : hints["authors"]) {
        const QStringList words =
            _normalized_text(json::to_qstring(author.value("last", std::string()))).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        names.append(words.isEmpty() ? QString() : words.constLast());
    }
    return names;
}

std::vector<Expected> read_corpus(const QString& path)
{
    std::vector<Expected> corpus;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return corpus;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList columns = line.split(QLatin1Char('\t'));
        if (columns.size() < 7) {
            std::fprintf(stderr, "skipped, too few columns: %s\n", qPrintable(line));
            continue;
        }
        Expected item;
        item.set = columns[0].trimmed();
        item.path = columns[1].trimmed();
        for (const QString& title : columns[2].split(QStringLiteral(" || "), Qt::SkipEmptyParts))
            item.titles.append(title.trimmed());
        for (const QString& name : columns[3].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QStringList words = _normalized_text(name).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (!words.isEmpty())
                item.authors.append(words.constLast());
        }
        item.years = columns[4].trimmed().split(QLatin1Char('|'), Qt::SkipEmptyParts);
        item.venue = columns[5].trimmed();
        item.types = columns[6].trimmed().split(QLatin1Char('|'), Qt::SkipEmptyParts);
        corpus.push_back(item);
    }
    return corpus;
}

// One line per PDF of `list_path`, in its order.
int dump(const QString& list_path)
{
    QFile list(list_path);
    if (!list.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(list_path));
        return 1;
    }
    const auto flat = [](QString value) {
        value.replace(QLatin1Char('\t'), QLatin1Char(' '));
        value.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return value;
    };
    for (const QString& raw : QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'))) {
        const QString path = raw.trimmed();
        if (path.isEmpty())
            continue;
        const json::Json hints = extract_manual_metadata_hints(path);
        QStringList authors;
        if (hints.contains("authors") && hints["authors"].is_array()) {
            for (const json::Json& author : hints["authors"])
                authors.append(text::strip(json::to_qstring(author.value("first", std::string())) + QLatin1Char(' ')
                                           + json::to_qstring(author.value("last", std::string()))));
        }
        const QStringList fields{path, flat(text_of(hints, "title")), flat(authors.join(QStringLiteral("; "))),
                                 text_of(hints, "year"), flat(text_of(hints, "journal")), text_of(hints, "source_type"),
                                 text_of(hints, "_container_likely")};
        std::printf("%s\n", qPrintable(fields.join(QLatin1Char('\t'))));
        std::fflush(stdout);
    }
    return 0;
}

// One line per PDF of `list_path`, in its order: the DOI of each reader.
int dois(const QString& list_path)
{
    QFile list(list_path);
    if (!list.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(list_path));
        return 1;
    }
    for (const QString& raw : QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'))) {
        const QString path = raw.trimmed();
        if (path.isEmpty())
            continue;
        const QStringList fields{path, detect_doi(path).value_or(QString()),
                                 text_of(extract_manual_metadata_hints(path), "doi"),
                                 text_of(extract_pdf_metadata(path), "doi")};
        std::printf("%s\n", qPrintable(fields.join(QLatin1Char('\t'))));
        std::fflush(stdout);
    }
    return 0;
}

QString percent(int part, int whole)
{
    return QStringLiteral("%1/%2 (%3 %)").arg(part).arg(whole).arg(whole > 0 ? 100.0 * part / whole : 0.0, 0, 'f', 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString corpus_path = QStringLiteral(VELMORAN_BUILD_SOURCE_ROOT "/bench/metadata_corpus.tsv");
    QString only_set;
    bool detail = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--detail"))
            detail = true;
        else if (arg == QLatin1String("--dump") && i + 1 < argc)
            return dump(QString::fromLocal8Bit(argv[++i]));
        else if (arg == QLatin1String("--dois") && i + 1 < argc)
            return dois(QString::fromLocal8Bit(argv[++i]));
        else if (arg == QLatin1String("--set") && i + 1 < argc)
            only_set = QString::fromLocal8Bit(argv[++i]);
        else
            corpus_path = arg;
    }
    const std::vector<Expected> corpus = read_corpus(corpus_path);
    if (corpus.empty()) {
        std::fprintf(stderr, "no corpus in %s\n", qPrintable(corpus_path));
        return 1;
    }
    std::map<QString, Tally> tallies;
    for (const Expected& item : corpus) {
        if (!only_set.isEmpty() && item.set != only_set)
            continue;
        Tally& tally = tallies[item.set];
        ++tally.documents;
        if (!QFileInfo::exists(item.path)) {
            ++tally.missing;
            std::printf("missing %s (install its package)\n", qPrintable(item.path));
            continue;
        }
        const json::Json hints = extract_manual_metadata_hints(item.path);
        QStringList misses;

        const QString title = text_of(hints, "title");
        const bool title_ok = title.isEmpty() || std::any_of(item.titles.begin(), item.titles.end(), [&](const QString& wanted) {
                                  return same_text(title, wanted);
                              });
        tally.title_ok += title_ok ? 1 : 0;
        tally.title_empty += title.isEmpty() ? 1 : 0;
        if (!title_ok)
            misses.append(QStringLiteral("title \"%1\" want \"%2\"").arg(title, item.titles.join(QStringLiteral(" || "))));

        const QStringList names = family_names(hints);
        const QSet<QString> guessed(names.begin(), names.end());
        const QSet<QString> wanted(item.authors.begin(), item.authors.end());
        const bool authors_wrong = !names.isEmpty() && guessed != wanted;
        tally.authors_wrong += authors_wrong ? 1 : 0;
        tally.authors_empty += names.isEmpty() ? 1 : 0;
        if (authors_wrong)
            misses.append(QStringLiteral("authors %1 want %2").arg(names.join(QLatin1Char(';')), item.authors.join(QLatin1Char(';'))));

        const QString year = text_of(hints, "year");
        const bool year_ok = year.isEmpty() || item.years.contains(year);
        tally.year_ok += year_ok ? 1 : 0;
        if (!year_ok)
            misses.append(QStringLiteral("year %1 want %2").arg(year, item.years.join(QLatin1Char('|'))));

        const QString venue = text_of(hints, "journal");
        const bool venue_ok = venue.isEmpty() || (!item.venue.isEmpty() && same_text(venue, item.venue));
        tally.venue_ok += venue_ok ? 1 : 0;
        if (!venue_ok)
            misses.append(QStringLiteral("venue \"%1\" want \"%2\"").arg(venue, item.venue));

        const QString type = text_of(hints, "source_type");
        const bool type_wrong = !item.types.contains(type);
        tally.type_wrong += type_wrong ? 1 : 0;
        if (type_wrong)
            misses.append(QStringLiteral("type %1 want %2").arg(type, item.types.join(QLatin1Char('|'))));

        if (detail && !misses.isEmpty())
            std::printf("%s\n    %s\n", qPrintable(item.path), qPrintable(misses.join(QStringLiteral("\n    "))));
    }
    for (const auto& [set, tally] : tallies) {
        const int read = tally.documents - tally.missing;
        std::printf("%s: %d documents%s\n", qPrintable(set), tally.documents,
                    tally.missing > 0 ? qPrintable(QStringLiteral(" (%1 missing)").arg(tally.missing)) : "");
        std::printf("  title right or empty  %s  (empty %d)\n", qPrintable(percent(tally.title_ok, read)), tally.title_empty);
        std::printf("  authors wrong         %s  (empty %d)\n", qPrintable(percent(tally.authors_wrong, read)),
                    tally.authors_empty);
        std::printf("  year right or empty   %s\n", qPrintable(percent(tally.year_ok, read)));
        std::printf("  venue right or empty  %s\n", qPrintable(percent(tally.venue_ok, read)));
        std::printf("  type wrong            %s\n", qPrintable(percent(tally.type_wrong, read)));
    }
    return 0;
}
