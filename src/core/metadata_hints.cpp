#include "core/metadata_hints.h"

#include "core/doi_detector.h"
#include "core/log.h"
#include "pdf/pdf_document.h"
#include "util/text.h"

#include <QDate>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <array>
#include <map>

namespace velmoran {

namespace {

constexpr int TEXT_PAGES = 8;
constexpr int MARKER_PAGES = 36;
constexpr int FIRST_PAGE_LINES = 60;
constexpr int SPAN_LINES = 90;
constexpr int JOURNAL_LINES = 180;
constexpr int TEXT_LINES = 220;
constexpr int TYPE_LINES = 260;
constexpr int REPORT_YEAR_LINES = 80;
constexpr int MAX_AUTHORS = 6;
constexpr int MAX_FILE_NAME_AUTHORS = 3;
constexpr int BOOK_PAGES = 40;
constexpr int COVER_PAGES = 3;           // pages after a cover that are searched for the title page
constexpr std::size_t COVER_SPAN_LINES = 8; // fewer lines than this on page 1 make it a cover // a manual of this length is a book, a shorter one a report

QRegularExpression pattern(const char* source, bool ignore_case = false)
{
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (ignore_case)
        options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(QString::fromUtf8(source), options);
}

// The combining mark of a spacing accent as TeX's older fonts draw it: apart from its letter, which
// the text layer then reads as "Th´eor`eme" or "M¨uhlich".
char32_t combining_form(char32_t accent)
{
    switch (accent) {
    case U'\u00B4': return U'\u0301'; // acute
    case U'`': return U'\u0300';      // grave
    case U'\u00A8': return U'\u0308'; // diaeresis
    case U'\u02C6': return U'\u0302'; // circumflex
    case U'\u02DC': return U'\u0303'; // tilde
    case U'\u00B8': return U'\u0327'; // cedilla
    case U'\u02C7': return U'\u030C'; // caron
    case U'\u02D8': return U'\u0306'; // breve
    case U'\u02D9': return U'\u0307'; // dot above
    case U'\u02DA': return U'\u030A'; // ring
    case U'\u02DD': return U'\u030B'; // double acute
    case U'\u00AF': return U'\u0304'; // macron
    default: return 0;
    }
}

// Each spacing accent directly before a letter becomes that letter's accented form, where one
// exists ("´e" gives "é", "´t" stays). A grave is also a quotation mark, so it is folded only inside
// a word ("apr`es"), never at its start.
QString fold_spacing_accents(const QString& line)
{
    const std::u32string points = text::to_code_points(line);
    if (std::none_of(points.begin(), points.end(), [](char32_t c) { return combining_form(c) != 0; }))
        return line;
    std::u32string out;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const char32_t mark = combining_form(points[i]);
        const bool before_letter = i + 1 < points.size() && QChar::isLetter(points[i + 1]);
        const bool inside_word = i > 0 && QChar::isLetter(points[i - 1]);
        // A cedilla hangs below the letter before it ("c¸" in "Produc¸ão").
        if (points[i] == U'\u00B8' && inside_word && !before_letter && !out.empty()) {
            const std::u32string composed = text::to_code_points(
                text::normalize(text::from_code_points(std::u32string{out.back(), mark}), text::NormalForm::NFC));
            if (composed.size() == 1) {
                out.back() = composed.front();
                continue;
            }
        }
        if (mark != 0 && before_letter && (points[i] != U'`' || inside_word)) {
            // TeX accents a dotless i ("´ı"): the accented letter is the usual i's.
            const char32_t letter = points[i + 1] == U'\u0131' ? U'i' : points[i + 1];
            const std::u32string composed = text::to_code_points(
                text::normalize(text::from_code_points(std::u32string{letter, mark}), text::NormalForm::NFC));
            if (composed.size() == 1) {
                // An accented last letter read apart from its word ("pletikosi ´c") joins it again.
                const bool ends_word = i + 2 >= points.size() || !QChar::isLetter(points[i + 2]);
                if (ends_word && !out.empty() && out.back() == U' ' && out.size() >= 2 && QChar::isLetter(out[out.size() - 2]))
                    out.pop_back();
                out.push_back(composed.front());
                ++i;
                continue;
            }
        }
        out.push_back(points[i]);
    }
    return text::from_code_points(out);
}

QString normalize_line(QString line)
{
    line.replace(QChar(0x00A0), QLatin1Char(' '));
    return fold_spacing_accents(text::collapse_whitespace(line));
}

QStringList normalized_lines(const QString& text)
{
    QStringList lines;
    for (const QString& raw : text::split_lines(text)) {
        const QString line = normalize_line(raw);
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

// Case-folded, decomposed and without combining marks, so "Üniversitesi" holds "universite" and
// a term written with or without its accents is found either way.
QString fold(const QString& value)
{
    const QString decomposed = text::normalize(text::casefold(value), text::NormalForm::NFKD);
    std::u32string kept;
    for (const char32_t c : text::to_code_points(decomposed)) {
        if (QChar::combiningClass(c) == 0)
            kept.push_back(c);
    }
    return text::from_code_points(kept);
}

class Terms {
public:
    Terms(std::initializer_list<const char*> terms)
    {
        for (const char* term : terms)
            _folded.append(fold(QString::fromUtf8(term)));
    }
    // `folded` must come from fold().
    bool in(const QString& folded) const
    {
        return std::any_of(_folded.begin(), _folded.end(), [&](const QString& term) { return folded.contains(term); });
    }

private:
    QStringList _folded;
};

bool is_section_word(const QString& line)
{
    static const QStringList starts{QStringLiteral("abstract"), QStringLiteral("öz"), QStringLiteral("anahtar"),
                                    QStringLiteral("keywords"), QStringLiteral("introduction"), QStringLiteral("giriş")};
    const QString folded = text::casefold(line);
    return std::any_of(starts.begin(), starts.end(), [&](const QString& start) { return folded.startsWith(start); });
}

// At least one cased letter and no lower-case one.
bool all_capitals(const QString& value)
{
    bool cased = false;
    for (const char32_t c : text::to_code_points(value)) {
        if (QChar::isLower(c) || QChar::isTitleCase(c))
            return false;
        if (QChar::isUpper(c))
            cased = true;
    }
    return cased;
}

bool has_letter(const QString& value)
{
    const std::u32string points = text::to_code_points(value);
    return std::any_of(points.begin(), points.end(), [](char32_t c) { return QChar::isLetter(c); });
}

const QRegularExpression& standalone_year_pattern()
{
    static const QRegularExpression year = pattern(R"((?<!\w)((?:19|20)[0-9]{2})(?!\w))");
    return year;
}

std::vector<int> standalone_years(const QString& line, int current_year)
{
    std::vector<int> years;
    auto matches = standalone_year_pattern().globalMatch(line);
    while (matches.hasNext()) {
        const int year = matches.next().captured(1).toInt();
        if (year >= 1900 && year <= current_year + 1)
            years.push_back(year);
    }
    return years;
}

// ---- Names -------------------------------------------------------------------------------------

QString clean_name(const QString& value)
{
    static const QRegularExpression titles = pattern(
        R"((?<!\w)(?:assoc\.? prof\.?|asst\.? prof\.?|öğr\.? üyesi|professor|prof\.?|dr\.?|doç\.?)(?!\w))", true);
    QString cleaned = normalize_line(value);
    cleaned.replace(titles, QStringLiteral(" "));
    return normalize_line(cleaned);
}

bool is_name_letter(char32_t c)
{
    static const std::u32string turkish = U"ÇĞİÖŞÜçğıöşü";
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || turkish.find(c) != std::u32string::npos;
}

bool is_name_particle(const QString& part);

bool passes_name_test(const QString& cleaned)
{
    static const Terms blocked{"ödev", "vize", "final", "ders", "program", "department", "bölüm", "university",
                               "üniversite", "enstitü", "faculty", "fakülte", "advisor", "supervisor", "journal",
                               "dergi", "doi", "http", "@", "tez", "thesis", "programı", "enstitüsü",
                               "üniversitesi", "üniversit", "universit", "institution", "institute", "school",
                               "enstit"};
    static const QRegularExpression separators = pattern(R"([\s\-]+)");
    static const QStringList forbidden_parts{QStringLiteral("t.c"), QStringLiteral("tc"), QStringLiteral("university"),
                                             QStringLiteral("programı"), QStringLiteral("enstitüsü"),
                                             QStringLiteral("üniversitesi")};
    if (cleaned.isEmpty())
        return false;
    const std::u32string points = text::to_code_points(cleaned);
    if (std::any_of(points.begin(), points.end(), [](char32_t c) { return QChar::isDigit(c); }))
        return false;
    if (blocked.in(fold(cleaned)))
        return false;
    if (all_capitals(cleaned) && text::split_whitespace(cleaned).size() >= 3)
        return false;
    // "van de" between the given and the family name is part of the name, not more of it.
    QStringList parts = cleaned.split(separators, Qt::SkipEmptyParts);
    for (qsizetype i = parts.size() - 2; i >= 1; --i) {
        if (is_name_particle(parts.at(i)))
            parts.removeAt(i);
    }
    if (parts.size() < 2 || parts.size() > 4)
        return false;
    int letter_parts = 0;
    int capitalised = 0;
    for (const QString& part : parts) {
        const std::u32string part_points = text::to_code_points(part);
        if (std::none_of(part_points.begin(), part_points.end(), is_name_letter))
            continue;
        ++letter_parts;
        QString bare = text::casefold(part);
        while (bare.startsWith(QLatin1Char('.')))
            bare.remove(0, 1);
        while (bare.endsWith(QLatin1Char('.')))
            bare.chop(1);
        if (forbidden_parts.contains(bare))
            return false;
        if (QChar::isUpper(part_points.front()) || all_capitals(part))
            ++capitalised;
    }
    return letter_parts >= 2 && capitalised >= std::max(1, letter_parts - 1);
}

json::Json author_of(const QString& cleaned)
{
    const QStringList parts = text::split_whitespace(cleaned);
    json::Json author = json::Json::object();
    if (parts.isEmpty())
        return author;
    author["last"] = parts.constLast().toStdString();
    author["first"] = parts.mid(0, parts.size() - 1).join(QLatin1Char(' ')).toStdString();
    return author;
}

QString file_stem_with_blanks(const QString& file_name)
{
    QString stem = file_name;
    const qsizetype dot = stem.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        stem.truncate(dot);
    stem.replace(QLatin1Char('_'), QLatin1Char(' '));
    return stem;
}

QString capitalise_words(const QString& value)
{
    QString out;
    bool after_letter = false;
    for (const char32_t c : text::to_code_points(value)) {
        const QString single = text::from_code_points(std::u32string(1, c));
        const bool letter = QChar::isLetter(c);
        out += letter ? (after_letter ? text::lower(single) : text::upper(single)) : single;
        after_letter = letter;
    }
    return out;
}

// ---- Words that are no names -------------------------------------------------------------------

// The case-folded, unaccented words of a text, in order.
QStringList folded_words(const QString& value)
{
    static const QRegularExpression separators = pattern(R"([^\p{L}\p{M}]+)");
    return fold(value).split(separators, Qt::SkipEmptyParts);
}

// Institutions, organisations and places, in the languages the program ships. Stems are found
// inside compounds ("Wirtschaftsuniversität"); the short words only as whole words, so that a
// name that merely holds them ("Anders", "Eberhard") stays a name.
bool names_an_organisation(const QString& value)
{
    static const Terms stems{"universit", "universidad", "institut", "enstitu", "fakult", "facult", "faculdad", "departm", "departament",
                             "laborat", "akadem", "academ", "hochschul", "университет", "институт", "кафедр",
                             "академи", "大学", "研究所", "学院", "学部", "研究科"};
    static const QSet<QString> words{
        "eth", "epfl", "mit", "ucl", "ucla", "cnrs", "inria", "csic", "kth", "inc", "ltd", "llc", "gmbh", "corp",
        "plc", "college", "school", "schule", "ecole", "escuela", "okul", "okulu", "department", "dept", "depts",
        "bolum", "bolumu", "faculty", "lab", "labs", "center", "centre", "centro", "zentrum", "merkez", "merkezi",
        "project", "projects", "projekt", "projet", "proyecto", "proje", "projesi", "society", "gesellschaft",
        "societe", "sociedad", "dernek", "dernegi", "team", "group", "groups", "gruppe", "groupe", "grupo",
        "development", "association", "verein", "foundation", "stiftung", "fondation", "fundacion", "vakfi",
        "corporation", "company", "hospital", "klinik", "klinikum", "clinic", "research", "forschung", "recherche",
        "investigacion", "arastirma", "statistics", "mathematics", "economics", "informatics", "statistik",
        "ministry", "council", "agency", "office", "press", "verlag", "editions", "library", "museum", "national",
        "sciences", "science", "methodology", "pharma", "pharmaceuticals", "ag", "technology", "technologies",
        "engineering", "support", "products", "product", "services", "service", "solutions", "systems", "postfach",
        "street", "road", "avenue", "boulevard", "blvd", "drive", "suite", "floor", "building", "strasse",
        "rue", "calle", "avenida", "cadde", "caddesi", "sokak", "sokagi", "mahallesi", "platz", "gasse",
        "im", "zur", "zum", "am", "ihr", "mein", "san", "santa", "deutsche", "core", "zurich", "wien", "vienna", "austria", "germany", "deutschland", "usa", "uk", "france",
        "switzerland", "schweiz", "suisse", "italy", "italia", "spain", "espana", "turkey", "turkiye", "china",
        "japan", "canada", "india", "netherlands", "belgium", "sweden", "norway", "denmark", "finland", "poland",
        "australia", "brazil", "russia", "ankara", "istanbul", "izmir", "paris", "london", "berlin", "munchen",
        "munich", "chicago", "boston", "cambridge", "oxford", "innsbruck", "grenoble", "tokyo", "beijing"};
    if (stems.in(fold(value)))
        return true;
    const QStringList parts = folded_words(value);
    return std::any_of(parts.begin(), parts.end(), [](const QString& word) { return words.contains(word); });
}

// Words that say what someone did to the work rather than who they are.
bool holds_role_word(const QString& value)
{
    static const QSet<QString> roles{"by",     "with",        "par",         "por",       "editor",      "editors",   "edited",       "ed",       "eds",
                                     "hrsg",   "herausgeber", "herausgegeben", "editeur",  "editeurs", "editado",
                                     "editores", "compiled",  "prepared",  "tarafindan",   "hazirlayan"};
    const QStringList parts = folded_words(value);
    return std::any_of(parts.begin(), parts.end(), [](const QString& word) { return roles.contains(word); });
}

// Words of headings and of what a document is, which no name holds ("Important Notes",
// "Reference Manual").
bool holds_heading_word(const QString& value)
{
    static const QSet<QString> headings{"notes", "note", "contents", "introduction", "overview", "summary",
                                        "preface", "foreword", "acknowledgements", "acknowledgments", "references",
                                        "appendix", "examples", "remarks", "manual", "guide", "reference",
                                        "documentation", "edition", "version", "release", "draft", "chapter",
                                        "section", "abstract", "keywords", "tutorial", "vignette", "referencia",
                                        "lenguaje", "linguagem", "introduccion", "introducao", "capitulo", "indice",
                                        "handbuch", "anleitung", "einfuhrung", "kilavuz", "kilavuzu", "part", "paper", "daten"};
    const QStringList parts = folded_words(value);
    return std::any_of(parts.begin(), parts.end(), [](const QString& word) { return headings.contains(word); });
}

// Nobility particles stand lower-case between given and family names.
bool is_name_particle(const QString& part)
{
    static const QSet<QString> particles{"van", "von", "der", "den", "de", "del", "della", "di", "da", "du",
                                         "la", "le", "ter", "ten", "dos", "das", "bin", "ibn", "al"};
    return particles.contains(part);
}

// A name is a family name written in letters after given names that are words of letters or
// initials: "R Enthusiasts" and "y American Mathematical" are not names.
bool has_name_shape(const QString& cleaned)
{
    static const QRegularExpression initial = pattern(R"(\A(?:\p{Lu}\.-?)+\z)");
    static const QRegularExpression word = pattern(R"(\A\p{Lu}[\p{L}'’]*(?:-\p{Lu}[\p{L}'’]*)*\z)");
    static const QRegularExpression family = pattern(R"(\A\p{Lu}[\p{L}'’]+(?:-\p{L}[\p{L}'’]*)*\z)");
    const QStringList parts = text::split_whitespace(cleaned);
    if (parts.size() < 2 || !family.match(parts.constLast()).hasMatch())
        return false;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QString& part = parts.at(i);
        if (i > 0 && is_name_particle(part))
            continue;
        const bool is_initial = initial.match(part).hasMatch();
        if (!is_initial && !(word.match(part).hasMatch() && text::length(part) >= 2))
            return false;
    }
    return true;
}

bool has_unreadable_characters(const QString& value)
{
    const std::u32string points = text::to_code_points(value);
    return std::any_of(points.begin(), points.end(), [](char32_t c) {
        const QChar::Category category = QChar::category(c);
        return c == 0xFFFD || category == QChar::Other_Control || category == QChar::Other_PrivateUse;
    });
}

// The folded words of a title, of two letters or more.
QSet<QString> title_words_of(const QString& title)
{
    QSet<QString> words;
    for (const QString& word : folded_words(title)) {
        if (word.size() >= 2)
            words.insert(word);
    }
    return words;
}

// A segment of an author line as a name, or nothing. `title_words` are the folded words of the
// title: a segment that shares one with it is a piece of the title.
std::optional<QString> author_candidate(const QString& segment, const QSet<QString>& title_words)
{
    static const QRegularExpression marks = pattern(R"(\A[\d*†‡§¶∗⋆✉⁰¹²³⁴⁵⁶⁷⁸⁹,;]+|[\d*†‡§¶∗⋆✉⁰¹²³⁴⁵⁶⁷⁸⁹,;]+\z)");
    // The last name of a list broken over lines starts its own line with the conjunction.
    static const QRegularExpression conjunction = pattern(R"(\A(?:and|und|et|ve|и|&)\s+)", true);
    QString bare = normalize_line(segment);
    bare.remove(marks);
    bare.remove(conjunction);
    const QString cleaned = clean_name(bare);
    if (!passes_name_test(cleaned) || cleaned.contains(QLatin1Char(':')) || holds_role_word(cleaned)
        || names_an_organisation(cleaned) || !has_name_shape(cleaned) || holds_heading_word(cleaned))
        return std::nullopt;
    // A piece of the title read as a name; a title may name a person ("Pollet & Nettle") whose
    // given name it does not print.
    const QStringList words = folded_words(cleaned);
    const auto in_title = std::count_if(words.begin(), words.end(), [&](const QString& word) { return title_words.contains(word); });
    if (2 * in_title > words.size())
        return std::nullopt;
    return all_capitals(cleaned) ? capitalise_words(cleaned) : cleaned;
}

// ---- The front matter --------------------------------------------------------------------------

// Case-folded without blanks: the same line read from the plain text and from the spans.
QString squash(const QString& value)
{
    QString out = fold(value);
    out.remove(QRegularExpression(QStringLiteral("\\s+")));
    return out;
}

// Where the body starts: an abstract, a contents list or a numbered heading.
bool is_heading(const QString& line)
{
    static const QStringList starts{QStringLiteral("contents"), QStringLiteral("table of contents"),
                                    QStringLiteral("summary"), QStringLiteral("résumé"), QStringLiteral("zusammenfassung"),
                                    QStringLiteral("einleitung"), QStringLiteral("inhalt"), QStringLiteral("resumen"),
                                    QStringLiteral("introducción"), QStringLiteral("özet"), QStringLiteral("аннотация"),
                                    QStringLiteral("введение"), QStringLiteral("概要"), QStringLiteral("摘要")};
    static const QRegularExpression numbered = pattern(R"(\A(?:\d{1,2}(?:\.\d{1,2})*\.?|[IVX]{1,4}\.)\s+\p{Lu}\p{L}+(?:\s+\p{L}+){0,5}\z)");
    if (is_section_word(line))
        return true;
    const QString folded = text::casefold(line);
    return std::any_of(starts.begin(), starts.end(), [&](const QString& start) { return folded.startsWith(start); })
           || (text::length(line) <= 60 && numbered.match(line).hasMatch());
}

// More than a dozen words, or a full stop inside: a sentence, not a name or a venue.
bool reads_as_prose(const QString& line)
{
    return text::split_whitespace(line).size() > 12;
}

// The lines of the first page that a title, its authors and its venue stand on.
struct FrontMatter {
    QStringList lines;
    QStringList name_lines; // the lines with small capitals read as capitals, when any differ
    qsizetype title_first = -1; // the title's lines, when it stands among them
    qsizetype title_end = -1;
    qsizetype body_start = 0;   // the first line of the abstract or body
};

// `title_first`..`title_end` of the lines that spell `title` one after the other.
std::optional<std::pair<qsizetype, qsizetype>> locate(const QStringList& lines, const QString& title)
{
    const QString wanted = squash(title);
    if (wanted.isEmpty())
        return std::nullopt;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString read = squash(lines.at(i));
        if (read.isEmpty() || !wanted.startsWith(read))
            continue;
        qsizetype end = i + 1;
        while (read.size() < wanted.size() && end < lines.size() && wanted.startsWith(read + squash(lines.at(end))))
            read += squash(lines.at(end++));
        if (read == wanted)
            return std::pair{i, end};
    }
    return std::nullopt;
}

// A line that only names people is no title, however large it is set: two names or more
// ("Ada Marlowe, Tunde Okafor and Lin Berg"), or, where the file declares its authors, words that
// are all their given and family names ("Marlowe Ada").
bool names_only(const QString& line, const QSet<QString>& declared_name_words)
{
    static const QRegularExpression joints = pattern(R"(\s*(?:[,;&|·•]|\band\b|\bund\b|\bet\b|\bve\b|\bи\b)\s*)", true);
    static const QSet<QString> joining{"and", "und", "et", "ve", "и", "y"};
    if (!declared_name_words.isEmpty()) {
        int words = 0;
        bool all_declared = true;
        for (const QString& word : folded_words(line)) {
            if (word.size() < 2 || joining.contains(word))
                continue;
            ++words;
            all_declared = all_declared && declared_name_words.contains(word);
        }
        if (words >= 2 && all_declared)
            return true;
    }
    const QStringList segments = line.split(joints, Qt::SkipEmptyParts);
    if (segments.size() < 2) {
        // One person with an initial between given and family name ("Kasper B. Graversen"), which
        // no title reads like.
        static const QRegularExpression initial = pattern(R"(\A(?!(?:The|A|An)\s)\p{Lu}\p{Ll}+(?:\s\p{Lu}\.)+\s\p{Lu}\p{Ll}+\z)");
        return author_candidate(line, {}).has_value() && initial.match(line).hasMatch();
    }
    return std::all_of(segments.begin(), segments.end(),
                       [](const QString& segment) { return author_candidate(segment, {}).has_value(); });
}

// ---- Title -------------------------------------------------------------------------------------

// Text drawn with fonts that map their glyphs to nothing readable comes out as symbols ("P❡♥❛❧"):
// it is no title, and a page of it is no text.
bool mostly_letters(const QString& value)
{
    qsizetype letters = 0;
    qsizetype visible = 0;
    for (const char32_t c : text::to_code_points(value)) {
        // Dot leaders of a contents list are punctuation, not unreadable glyphs.
        if (QChar::isSpace(c) || c == U'.' || c == U'\u2026' || c == U'\u00B7')
            continue;
        ++visible;
        if (QChar::isLetterOrNumber(c))
            ++letters;
    }
    return visible > 0 && double(letters) >= 0.6 * double(visible);
}

bool passes_title_test(const QString& line, qsizetype shortest = 14)
{
    // Whole words of the folded line, so that "Programming", "Doing" or "Finally" stay in a title;
    // the stems of institutions at the start of a word ("Universität", "Enstitüsü").
    static const QRegularExpression blocked = pattern(
        R"((?<![\p{L}\p{N}])(?:odev|vize|final|assignment|homework|seminer|advisor|supervisor|faculty|fakulte|program|programı|doi)(?![\p{L}\p{N}])|(?<![\p{L}\p{N}])(?:prof\.|dr\.|universit|enstit|institute)|https?://)");
    const std::u32string points = text::to_code_points(line);
    const auto size = qsizetype(points.size());
    if (size < shortest || size > 220 || !has_letter(line) || blocked.match(fold(line)).hasMatch())
        return false;
    // A version that a package's title carries ("Version 1.11.1") is no sign of a citation or a
    // table.
    static const QRegularExpression versions =
        pattern(R"(\b(?:version|release|v)\s*[0-9]+(?:\.[0-9]+)+)", true);
    QString counted = line;
    counted.remove(versions);
    const std::u32string counted_points = text::to_code_points(counted);
    const auto digits = std::count_if(counted_points.begin(), counted_points.end(), [](char32_t c) { return QChar::isDigit(c); });
    return double(digits) / double(size) < 0.08 && mostly_letters(line);
}

// Footnote and affiliation marks set after a title: "A specimen title⋆,⋆⋆", "The cals package∗".
bool is_mark(char32_t c)
{
    static const std::u32string marks = U"*∗⋆†‡§¶✉";
    return marks.find(c) != std::u32string::npos;
}

QString without_footnote_marks(const QString& title)
{
    std::u32string points = text::to_code_points(title);
    std::size_t end = points.size();
    while (end > 0 && (is_mark(points[end - 1]) || points[end - 1] == U',' || QChar::isSpace(points[end - 1])))
        --end;
    if (end == points.size() || end == 0 || !std::any_of(points.begin() + qsizetype(end), points.end(), is_mark))
        return title;
    points.resize(end);
    return text::from_code_points(points);
}

// Capitals set apart letter by letter ("A C L A S S I C T H E S I S"): most of the words are single
// letters.
bool is_letter_spaced(const QString& line)
{
    const QStringList words = text::split_whitespace(line);
    const auto single = std::count_if(words.begin(), words.end(), [](const QString& word) {
        const std::u32string points = text::to_code_points(word);
        return points.size() == 1 && QChar::isLetter(points.front());
    });
    return single >= 5 && double(single) >= 0.6 * double(words.size());
}

// What a reader would copy as the title: no accents or marks left apart from their letters, no
// declared author's name, no letters set apart.
bool reads_clean(const QString& title, const QSet<QString>& declared_name_words)
{
    const std::u32string points = text::to_code_points(title);
    if (std::any_of(points.begin(), points.end(), [](char32_t c) { return is_mark(c) || (c != U'`' && combining_form(c) != 0); }))
        return false;
    if (is_letter_spaced(title))
        return false;
    const QStringList words = folded_words(title);
    return std::none_of(words.begin(), words.end(),
                        [&](const QString& word) { return word.size() >= 3 && declared_name_words.contains(word); });
}

struct TitleGuess {
    QString text;
    bool from_text = false; // read off the first page, not made from the file name
};

bool has_citation_numbers(const QString& text);

// What a citation or a journal's running head carries: a DOI or web address, a volume with its
// year, an article number, a pages mark or a page range. Such a line names where the work
// appeared, never what it is called.
bool is_citation_line(const QString& line)
{
    static const QRegularExpression marks = pattern(
        R"(\b10\.[0-9]{4,9}/|\bdoi\b|https?://|\bwww\.|\b(?:art(?:icle)?\.?\s*(?:no|nr|number)\b)|\bpp?\.\s*[0-9]|\bpages?\s+[0-9])",
        true);
    static const QRegularExpression range = pattern(R"((?<![0-9.])([0-9]{1,4})\s*[-–—]\s*([0-9]{1,4})(?![0-9.]))");
    if (marks.match(line).hasMatch() || has_citation_numbers(line))
        return true;
    auto ranges = range.globalMatch(line);
    while (ranges.hasNext()) {
        const QRegularExpressionMatch match = ranges.next();
        const int start = match.captured(1).toInt();
        const int end = match.captured(2).toInt();
        // "1914-1918" is a span of years, which a title may name.
        const bool years = start >= 1000 && end >= 1000;
        if (!years && end >= start)
            return true;
    }
    return false;
}

// Running text: a long line, or one that ends a sentence after many words or holds a full stop
// before a lower-case word.
bool reads_as_sentence(const QString& line)
{
    static const QRegularExpression inner_stop = pattern(R"(\p{Ll}{2,}[.!?]\s+\p{Ll})");
    const qsizetype words = text::split_whitespace(line).size();
    return words > 30 || (words >= 8 && line.endsWith(QLatin1Char('.'))) || inner_stop.match(line).hasMatch();
}

// The body's size: the one most lines are set in, the smaller on a tie.
double body_size(const std::vector<HintSpanLine>& spans)
{
    // A cover or title page with a handful of lines has no body: what is set larger than its
    // smallest type stands out.
    constexpr std::size_t COVER_LINES = 8;
    if (spans.size() < COVER_LINES) {
        double smallest = 0.0;
        for (const HintSpanLine& span : spans) {
            if (span.size > 0.0 && (smallest == 0.0 || span.size < smallest))
                smallest = span.size;
        }
        return smallest;
    }
    std::map<int, int> lines;
    for (const HintSpanLine& span : spans)
        ++lines[int(std::lround(span.size * 2.0))];
    int body = 0;
    int most = 0;
    for (const auto& [size, count] : lines) {
        if (count > most) {
            body = size;
            most = count;
        }
    }
    return double(body) / 2.0;
}

// A run of lines one after the other in one type: a title set over two or three lines.
struct SpanRun {
    std::size_t first = 0;
    std::size_t last = 0;
    double size = 0.0;
    double top = -1.0;
    QString text;
    QStringList parts; // the lines joined, each as read
};

// Names set side by side on one line of the page ("Krzysztof Burdzy    Djalil Chafaï") come out as
// lines of their own that the run joins without a separator.
bool run_names_only(const SpanRun& run, const QSet<QString>& declared_name_words)
{
    if (names_only(run.text, declared_name_words))
        return true;
    return run.parts.size() >= 2 && std::all_of(run.parts.begin(), run.parts.end(), [&](const QString& part) {
               return names_only(part, declared_name_words) || author_candidate(part, {}).has_value();
           });
}

bool is_address_line(const QString& line);

// A heading standing alone ("Abstract", "1 Introduction", "Contents"), not a title that starts
// with its word ("Introduction to the Matrix package").
bool is_bare_heading(const QString& line)
{
    return is_heading(line) && text::split_whitespace(line).size() <= 3;
}

// "Version 1.04", "Release 2.1", "For version 2.85": the edition under a manual's title.
bool is_version_line(const QString& line)
{
    static const QRegularExpression version = pattern(
        R"(\A(?:for\s+)?(?:version|release|edition|revision|versão|versión|révision|ausgabe|sürüm|v\.?\s*[0-9])\b|\Av?[0-9]+(?:\.[0-9]+)+\b)",
        true);
    return version.match(line).hasMatch();
}

// The first page's lines without those drawn again and again (a logo's letters, a watermark).
std::vector<HintSpanLine> distinct_lines(const std::vector<HintSpanLine>& spans)
{
    std::vector<HintSpanLine> out;
    QSet<QString> seen;
    for (const HintSpanLine& span : spans) {
        if (seen.contains(span.text))
            continue;
        seen.insert(span.text);
        out.push_back(span);
    }
    return out;
}

std::vector<SpanRun> span_runs(const std::vector<HintSpanLine>& spans, std::size_t limit)
{
    std::vector<SpanRun> runs;
    for (std::size_t i = 0; i < std::min(limit, spans.size()); ++i) {
        const HintSpanLine& line = spans[i];
        if (is_version_line(line.text)) {
            runs.push_back({i, i, 0.0, line.top, QString()}); // ends the run before it, is no title
            continue;
        }
        if (!runs.empty()) {
            SpanRun& run = runs.back();
            const HintSpanLine& previous = spans[run.last];
            // Near enough below the line before it: a title's lines stand closer than the gap to
            // its authors, yet a blank line's distance apart is still one title.
            const bool near = line.top < 0 || previous.top < 0
                              || (line.top >= previous.top - 0.5 && line.top - previous.top <= 2.6 * line.size);
            // A journal's line set in the title's type above or below it stays apart from it.
            const bool apart = is_bare_heading(line.text) || is_citation_line(line.text) || is_citation_line(previous.text)
                               || is_address_line(line.text) || is_address_line(previous.text);
            // A symbol from a larger font ("B → Kπ") leaves a line in its title's type.
            const bool same_type = std::abs(line.size - run.size) <= std::max(0.5, 0.06 * run.size);
            if (same_type && near && !apart && run.last - run.first < 3) {
                if (!run.text.endsWith(QLatin1Char('-')))
                    run.text += QLatin1Char(' ');
                run.text += line.text;
                run.parts.append(line.text);
                run.last = i;
                continue;
            }
        }
        runs.push_back({i, i, line.size, line.top, line.text, {line.text}});
    }
    return runs;
}

// The title is a short run of lines in the largest or a clearly larger type than the body's, in
// the top part of the first page; what the body type says is never the title.
std::optional<QString> title_from_spans(const std::vector<HintSpanLine>& all_spans, double page_height,
                                        const QSet<QString>& declared_name_words)
{
    const std::vector<HintSpanLine> spans = distinct_lines(all_spans);
    const double body = body_size(spans);
    double largest = 0.0;
    double runner_up = 0.0;
    for (const HintSpanLine& span : spans) {
        if (span.size > largest + 0.1) {
            runner_up = largest;
            largest = span.size;
        } else if (span.size < largest - 0.1 && span.size > runner_up) {
            runner_up = span.size;
        }
    }
    std::optional<QString> best;
    double best_score = 0.0;
    for (const SpanRun& run : span_runs(spans, SPAN_LINES)) {
        if (run.text.isEmpty())
            continue;
        const bool is_largest = run.size >= largest - 0.1;
        if (run.size <= body + 0.25 || (!is_largest && run.size < 1.15 * body))
            continue;
        if (page_height > 0.0 && run.top >= 0.0 && run.top > 0.62 * page_height)
            continue;
        // The page's largest type is its title even when it is short ("Rcpp FAQ"), if it stands
        // clearly above the rest.
        const bool headline = is_largest && largest >= 1.25 * runner_up;
        if (is_bare_heading(run.text) || !passes_title_test(run.text, headline ? 6 : 14) || is_citation_line(run.text)
            || reads_as_sentence(run.text) || is_address_line(run.text) || run_names_only(run, declared_name_words))
            continue;
        double score = run.size * 12.0 + std::min(double(text::length(run.text)) * 0.4, 42.0);
        if (run.text.contains(QLatin1Char(':')))
            score += 2.2;
        if (all_capitals(run.text))
            score -= 4.0;
        if (!best || score > best_score) {
            best = run.text;
            best_score = score;
        }
    }
    if (best && text::length(*best) > 300)
        return std::nullopt;
    return best;
}

// The run of lines page 1 sets in its largest type, clearly above the body's, in the page's top
// part: what a reader takes for the title even where it fails the tests of a title (a logo set in
// letters, a short name). Institutions, names and bare headings are not taken.
std::optional<QString> largest_printed_line(const std::vector<HintSpanLine>& all_spans, double page_height,
                                            const QSet<QString>& declared_name_words)
{
    const std::vector<HintSpanLine> spans = distinct_lines(all_spans);
    const double body = body_size(spans);
    const auto letters_in = [](const QString& text) {
        int letters = 0;
        for (const char32_t c : text::to_code_points(text))
            letters += QChar::isLetter(c) ? 1 : 0;
        return letters;
    };
    std::optional<SpanRun> best;
    for (const SpanRun& run : span_runs(spans, SPAN_LINES)) {
        if (run.text.isEmpty() || run.size <= body + 0.25 || (best && run.size <= best->size + 0.1))
            continue;
        if (page_height > 0.0 && run.top >= 0.0 && run.top > 0.62 * page_height)
            continue;
        // A drop capital opening the body is no line of its own.
        if (text::length(text::strip(run.text)) == 1 && letters_in(run.text) == 1)
            continue;
        best = run;
    }
    if (!best)
        return std::nullopt;
    const QString text = best->text;
    static const Terms institutional{"university", "universit", "üniversite", "üniversit", "faculty", "fakülte",
                                     "enstitü", "enstit"};
    if (letters_in(text) < 3 || text::length(text) > 300 || institutional.in(fold(text)) || is_bare_heading(text) || is_citation_line(text)
        || is_address_line(text) || run_names_only(*best, declared_name_words))
        return std::nullopt;
    return text;
}

// A title set in the body's size, as a user group's journal or a package's notes set it: the
// first bold lines before any heading, right above a line of names ("Lists in TeX's Mouth" over
// "Alan Jeffrey").
std::optional<QString> bold_line_above_names(const std::vector<HintSpanLine>& all_spans,
                                             const QSet<QString>& declared_name_words)
{
    static const QRegularExpression separators = pattern(R"([;,&]| and | und | et )", true);
    const std::vector<HintSpanLine> spans = distinct_lines(all_spans);
    const double body = body_size(spans);
    const std::size_t limit = std::min(spans.size(), std::size_t(SPAN_LINES));
    for (std::size_t i = 0; i < limit; ++i) {
        if (is_heading(spans[i].text))
            break;
        // Display type is the other rules' to read.
        if (!spans[i].bold || spans[i].size > body + 0.25)
            continue;
        // The first bold line starts the title, which may run over a few bold lines of its type.
        QString line = spans[i].text;
        std::size_t next = i + 1;
        while (next < limit && next - i < 3 && spans[next].bold && std::abs(spans[next].size - spans[i].size) <= 0.25
               && spans[next].top > spans[next - 1].top) {
            line += QLatin1Char(' ') + spans[next].text;
            ++next;
        }
        if (next >= limit || !passes_title_test(line, 6) || is_citation_line(line) || is_address_line(line)
            || is_version_line(line) || reads_as_sentence(line) || names_only(line, declared_name_words))
            return std::nullopt;
        // The names stand on a row of their own below it, in a regular weight; cells beside it are
        // a table's head.
        const HintSpanLine& names = spans[next];
        if (names.bold || (spans[next - 1].top >= 0.0 && names.top < spans[next - 1].top + 0.5 * spans[next - 1].size))
            return std::nullopt;
        const QStringList below = names.text.split(separators, Qt::SkipEmptyParts);
        const bool names_below = !below.isEmpty() && std::all_of(below.begin(), below.end(), [](const QString& segment) {
            return author_candidate(segment, {}).has_value();
        });
        return names_below ? std::optional<QString>(line) : std::nullopt;
    }
    return std::nullopt;
}

TitleGuess find_title(const QStringList& first_lines, const std::vector<HintSpanLine>& spans, double page_height,
                      const QString& file_name, const QSet<QString>& declared_name_words)
{
    struct Candidate {
        double score;
        qsizetype index;
        QString text;
    };
    std::optional<Candidate> best;
    // Without the type sizes (structured text unreadable) the plain lines are all there is.
    if (spans.empty()) {
        for (qsizetype i = 0; i < std::min<qsizetype>(FIRST_PAGE_LINES, first_lines.size()); ++i) {
            const QString& line = first_lines.at(i);
            if (is_section_word(line))
                break;
            if (!passes_title_test(line) || is_citation_line(line) || names_only(line, declared_name_words))
                continue;
            double score = std::min(double(text::length(line)) * 0.55, 38.0);
            if (all_capitals(line))
                score -= 2.0;
            if (line.contains(QLatin1Char(':')))
                score += 1.4;
            score += std::max(0.0, 12.0 - 0.3 * double(i));
            if (!best || score > best->score)
                best = Candidate{score, i, line};
        }
    }

    QString title;
    if (!spans.empty()) {
        title = title_from_spans(spans, page_height, declared_name_words).value_or(QString());
    } else if (best) {
        title = best->text;
    } else if (!first_lines.isEmpty()) {
        static const Terms avoided{"university", "üniversite", "faculty", "fakülte", "enstitü", "program", "lisans",
                                   "prof.", "dr.", "doi", "http://", "https://"};
        for (qsizetype i = 0; i < std::min<qsizetype>(FIRST_PAGE_LINES, first_lines.size()); ++i) {
            const QString& line = first_lines.at(i);
            if (text::length(line) >= 12 && !avoided.in(fold(line)) && !is_citation_line(line)) {
                title = line;
                break;
            }
        }
    }
    static const Terms institutional{"university", "universit", "üniversite", "üniversit", "faculty", "fakülte",
                                     "enstitü", "enstit"};
    if (!title.isEmpty() && institutional.in(fold(title)))
        title.clear();
    // The file's name is a last resort: never where page 1 prints a line larger than its text.
    if (title.isEmpty() && !spans.empty())
        title = largest_printed_line(spans, page_height, declared_name_words).value_or(QString());
    if (title.isEmpty() && !spans.empty())
        title = bold_line_above_names(spans, declared_name_words).value_or(QString());
    if (!title.isEmpty())
        return {title, true};

    const QString stem = file_stem_with_blanks(file_name);
    QString longest;
    for (const QString& raw : stem.split(QLatin1Char(','))) {
        const QString part = text::strip(raw);
        if (text::length(part) >= 8 && has_letter(part) && text::length(part) > text::length(longest))
            longest = part;
    }
    return {longest.isEmpty() ? stem : longest, false};
}

// ---- Authors -----------------------------------------------------------------------------------

// A postal or electronic address: a post-office box, a postcode, an e-mail or a web address.
bool is_address_line(const QString& line)
{
    static const QRegularExpression address = pattern(
        R"(\bp\.?\s*o\.?\s*box\b|\bbox\s+[0-9]|@|\bwww\.|https?://|\.(?:com|org|net|edu|gov)\b|(?<![0-9.,])[0-9]{4,6}(?![0-9.,])|\b[A-Z]{1,2}[0-9][0-9A-Z]?\s+[0-9][A-Z]{2}\b)",
        true);
    const QRegularExpressionMatch match = address.match(line);
    if (!match.hasMatch())
        return false;
    // A year alone is a date, not a postcode.
    const QString found = match.captured(0);
    static const QRegularExpression year = pattern(R"(\A(?:19|20)[0-9]{2}\z)");
    if (!year.match(found).hasMatch())
        return true;
    QString rest = line;
    rest.remove(standalone_year_pattern());
    return address.match(rest).hasMatch();
}

json::Json find_authors(const FrontMatter& front, const QString& title)
{
    static const Terms skipped{"prof", "dr.", "doç", "advisor", "supervisor", "öğr. üyesi", "üniversite", "enstitü",
                               "program", "ödev", "ders"};
    static const QRegularExpression separators = pattern(R"([;,|&]| and | ve | und | et | y | e | и )", true);
    json::Json authors = json::Json::array();
    if (front.title_end < 0)
        return authors;
    const QSet<QString> title_words = title_words_of(title);
    QSet<QString> seen;
    const qsizetype end = std::min(front.body_start, front.title_end + 14);
    for (qsizetype i = front.title_end; i < end && authors.size() < MAX_AUTHORS; ++i) {
        const QString& line = front.name_lines.isEmpty() ? front.lines.at(i) : front.name_lines.at(i);
        if (reads_as_prose(line))
            break;
        // A line whose letters did not come through (a ligature read as a control character)
        // may hold the first author: any name after it could be taken for the first.
        if (has_unreadable_characters(line)) {
            if (authors.empty())
                return authors;
            continue;
        }
        // Affiliation lines: a name on them is rarer than a place read as a name.
        if (text::length(line) > 120 || line.contains(QLatin1Char(':')) || skipped.in(fold(line))
            || names_an_organisation(line) || is_address_line(line))
            continue;
        QStringList segments;
        for (const QString& piece : line.split(separators)) {
            const QString segment = normalize_line(piece);
            if (!segment.isEmpty())
                segments.append(segment);
        }
        for (const QString& segment : std::as_const(segments)) {
            const std::optional<QString> name = author_candidate(segment, title_words);
            if (!name)
                continue;
            const QString key = text::casefold(*name);
            if (seen.contains(key))
                continue;
            seen.insert(key);
            authors.push_back(author_of(*name));
            if (authors.size() >= MAX_AUTHORS)
                break;
        }
    }
    // A cover or a title page may set its authors above the title ("André Miede & Ivo Pletikosić"
    // over "A Classic Thesis Style"): the line right above it, when it holds names and nothing else.
    if (authors.empty() && front.title_first > 0) {
        const QString& above = front.name_lines.isEmpty() ? front.lines.at(front.title_first - 1)
                                                          : front.name_lines.at(front.title_first - 1);
        QStringList names;
        for (const QString& piece : above.split(separators))
            if (const QString segment = normalize_line(piece); !segment.isEmpty())
                names.append(segment);
        const bool only_names = !names.isEmpty() && !is_citation_line(above) && std::all_of(names.begin(), names.end(), [&](const QString& segment) {
            return author_candidate(segment, title_words).has_value();
        });
        // Two names or more: one name alone above a title may be a series or a publisher's.
        for (const QString& segment : only_names && names.size() >= 2 ? names : QStringList()) {
            if (authors.size() < MAX_AUTHORS)
                authors.push_back(author_of(*author_candidate(segment, title_words)));
        }
    }
    return authors;
}

json::Json authors_from_file_name(const QString& file_name, const QString& title)
{
    const QSet<QString> title_words = title_words_of(title);
    json::Json authors = json::Json::array();
    for (const QString& raw : file_stem_with_blanks(file_name).split(QLatin1Char(','))) {
        const std::optional<QString> name = author_candidate(raw, title_words);
        // "Template EN", "Paper v2": a code in a file name is no family name.
        const QString family = name ? text::split_whitespace(*name).constLast() : QString();
        if (!name || text::length(family) < 3 || all_capitals(family))
            continue;
        authors.push_back(author_of(*name));
        if (authors.size() >= MAX_FILE_NAME_AUTHORS)
            break;
    }
    return authors;
}

// ---- Year, journal, institution ----------------------------------------------------------------

// A line that dates the work: a month with a year, a full date, a copyright or a
// received/accepted/published line, a term, or a year alone.
bool is_date_line(const QString& line)
{
    // A month next to a year: "January 11, 2022", "18 August 2022", "Jan. 2008".
    static const QRegularExpression months = pattern(
        R"(\b(?:[0-9]{1,2}\.?\s+(?:de\s+)?)?(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sept?(?:ember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?|januar|februar|marz|mai|juni|juli|oktober|dezember|janvier|fevrier|mars|avril|juin|juillet|aout|septembre|octobre|novembre|decembre|janeiro|fevereiro|marco|maio|junho|julho|setembro|outubro|dezembro|enero|febrero|marzo|abril|mayo|junio|julio|agosto|septiembre|octubre|noviembre|diciembre|ocak|subat|mart|nisan|mayis|mayıs|haziran|temmuz|agustos|eylul|ekim|kasim|kasım|aralik|aralık|январ\w*|феврал\w*|март\w*|апрел\w*|ма[йя]|июн\w*|июл\w*|август\w*|сентябр\w*|октябр\w*|ноябр\w*|декабр\w*)\.?\s*(?:[0-9]{1,2}(?:st|nd|rd|th)?,?\s+)?(?:(?:de|del)\s+)?(?:19|20)[0-9]{2}\b)",
        true);
    static const QRegularExpression full_date = pattern(R"((?:19|20)[0-9]{2}[-/.][0-9]{1,2}[-/.][0-9]{1,2}|[0-9]{1,2}[-/.][0-9]{1,2}[-/.](?:19|20)[0-9]{2}|(?:19|20)[0-9]{2}\s*年)");
    static const QRegularExpression only_year = pattern(R"(\A\(?(?:19|20)[0-9]{2}\)?\z)");
    static const Terms dating{"©", "copyright", "(c)", "received", "accepted", "published", "revised", "eingereicht", "erschienen", "veröffentlicht",
                              "angenommen", "reçu", "accepté", "publié", "recibido", "aceptado", "publicado", "geliş",
                              "kabul", "yayın", "semester", "akademik yıl", "academic year", "dönem"};
    if (reads_as_prose(line))
        return false;
    return months.match(fold(line)).hasMatch() || full_date.match(line).hasMatch() || only_year.match(line).hasMatch()
           || dating.in(fold(line));
}

// A template's blanks: "'XX", "XXXX-X", "XXXXXXX.XXXXXXX", or its instructions to the author
// ("Make sure to enter the correct conference title").
bool has_placeholder(const QString& line)
{
    static const QRegularExpression blanks = pattern(R"((?<!\p{L})X{2,}(?!\p{L}))");
    static const QRegularExpression instructions = pattern(R"(\b(?:make sure to|enter the|insert (?:the|your))\b)", true);
    return blanks.match(line).hasMatch() || instructions.match(line).hasMatch();
}

// Words that name a periodical or a series of meetings.
bool names_a_venue(const QStringList& folded)
{
    static const QSet<QString> venues{
        "journal", "journals", "review", "reviews", "proceedings", "transactions", "annals", "annales", "bulletin",
        "letters", "zeitschrift", "revue", "revista", "rivista", "dergi", "dergisi", "acta", "archives", "archiv",
        "notices", "communications", "advances", "magazine", "quarterly", "news", "newsletter", "forum",
        "jahrbuch", "cahiers", "anais", "boletin", "mitteilungen", "berichte", "conference", "symposium",
        "workshop", "congress", "kongre", "kongresi", "sempozyum", "tugboat", "вестник", "журнал", "известия"};
    static const Terms scripts{"学报", "学報", "雑誌", "誌", "论文集", "紀要"};
    return std::any_of(folded.begin(), folded.end(), [](const QString& word) { return venues.contains(word); })
           || scripts.in(folded.join(QLatin1Char(' ')));
}

// A venue without what a template or a producer hangs after its name: "Some Conference
// (Conference acronym 'XX)" is the conference "Some Conference".
QString without_trailing_note(const QString& venue)
{
    static const QRegularExpression note = pattern(R"(\s*[(\[][^()\[\]]{0,60}[)\]]\s*\z)");
    QString out = venue;
    out.remove(note);
    return text::strip(out).isEmpty() ? venue : text::strip(out);
}

// Words of a publishing house: "Some Publisher", "Springer-Verlag", "Oxford University Press".
bool names_a_publisher(const QStringList& folded)
{
    static const QSet<QString> publishers{"publisher", "publishers", "publishing", "publications", "press",
                                          "verlag", "verlage", "editions", "editorial", "editora", "editrice",
                                          "yayinlari", "yayinevi", "yayincilik", "springer", "elsevier", "wiley",
                                          "routledge", "birkhauser", "издательство"};
    return std::any_of(folded.begin(), folded.end(), [](const QString& word) { return publishers.contains(word); });
}

// A volume, an issue, a year in brackets after a number, or pages: what a citation line carries.
bool has_citation_numbers(const QString& text)
{
    static const QRegularExpression numbers = pattern(
        R"(\b(?:vol(?:ume)?|cilt|band|bd|tome|no|issue|sayı|sayi|heft|nr)\b\.?\s*[0-9]|[0-9]{1,4}\s*\(\s*(?:19|20)[0-9]{2}\s*\)|\b[0-9]{1,4}\s*\([0-9]{1,3}\)|\bpp?\.\s*[0-9]|(?<![0-9.,])(?:19|20)[0-9]{2}\s*[,;:]\s*(?!(?:19|20)[0-9]{2}\b)[0-9]{1,4}(?![0-9.]))",
        true);
    return numbers.match(text).hasMatch();
}

// The name of the periodical a line cites, when the line looks like a running head or a citation
// line: a capitalised name that holds a venue word or is followed by citation numbers. Prose
// (lower-case words other than the small joining ones, more than a dozen words) is never a venue.
std::optional<QString> venue_of_line(const QString& line)
{
    static const QRegularExpression name_end = pattern(R"([0-9(\[]|\bvol(?:ume)?\b|\bno\.|\bissue\b|\bcilt\b|\bpp?\.)", true);
    static const QSet<QString> joining{"of", "on", "and", "the", "for", "in", "de", "des", "du", "la", "le", "et",
                                       "für", "der", "die", "und", "y", "e", "ve", "di", "del", "à", "an", "zur",
                                       "zum", "&", "a"};
    if (text::length(line) > 160 || reads_as_prose(line) || has_placeholder(line))
        return std::nullopt;
    const QString folded_line = fold(line);
    if (folded_line.contains(QStringLiteral("http")) || folded_line.contains(QStringLiteral("www."))
        || line.contains(QLatin1Char('@')))
        return std::nullopt;
    const QRegularExpressionMatch end = name_end.match(line);
    QString name = end.hasMatch() ? line.left(end.capturedStart()) : line;
    const QString rest = end.hasMatch() ? line.mid(end.capturedStart()) : QString();
    static const QRegularExpression trailing = pattern(R"([\s,.;:–—-]+\z)");
    name.remove(trailing);
    QStringList words = text::split_whitespace(name);
    // A journal's acronym set before its name ("JSS Journal of Statistical Software"); in a name
    // set all in capitals the first word is part of it ("ISRAEL JOURNAL OF MATHEMATICS").
    if (words.size() >= 3 && all_capitals(words.constFirst()) && text::length(words.constFirst()) <= 6
        && !all_capitals(words.at(1)) && names_a_venue(folded_words(words.mid(1).join(QLatin1Char(' ')))))
        words.removeFirst();
    if (words.size() < 2 || words.size() > 12)
        return std::nullopt;
    for (const QString& word : std::as_const(words)) {
        const char32_t first = text::to_code_points(word).front();
        if (!QChar::isUpper(first) && !QChar::isDigit(first) && !joining.contains(text::casefold(word)))
            return std::nullopt;
    }
    if (!QChar::isUpper(text::to_code_points(words.constFirst()).front()))
        return std::nullopt;
    const QString venue = without_trailing_note(words.join(QLatin1Char(' ')));
    const QStringList folded = folded_words(venue);
    // A publisher's line is no venue, however it is numbered.
    if (!names_a_venue(folded) && (names_a_publisher(folded) || !has_citation_numbers(rest)))
        return std::nullopt;
    return venue;
}

// The venue a note names: "This is a preprint of an article published in The American
// Statistician, Volume 60". Taken whole, up to where its numbers start.
std::optional<QString> venue_in_sentence(const QString& line)
{
    static const QRegularExpression named = pattern(
        R"(\b(?:published|appeared|appears|reprinted)\s+in\s+(?:the\s+)?(\p{Lu}[\p{L}'’&.-]*(?:\s+(?:of|on|and|for|in|the|&|\p{Lu}[\p{L}'’&.-]*))*))");
    static const QRegularExpression trailing_joins = pattern(R"((?:\s+(?:of|on|and|for|in|the|&))+\z)");
    const QRegularExpressionMatch match = named.match(line);
    if (!match.hasMatch() || has_placeholder(line))
        return std::nullopt;
    QString venue = match.captured(1);
    venue.remove(trailing_joins);
    const QString rest = line.mid(match.capturedEnd(1));
    const QStringList folded = folded_words(venue);
    if (folded.size() < 2 || folded.size() > 12 || names_a_publisher(folded)
        || (!names_a_venue(folded) && !has_citation_numbers(rest)))
        return std::nullopt;
    return without_trailing_note(venue);
}

std::optional<QString> find_journal(const QStringList& top_lines)
{
    for (const QString& line : top_lines) {
        if (const std::optional<QString> venue = venue_of_line(line))
            return venue;
    }
    for (const QString& line : top_lines) {
        if (const std::optional<QString> venue = venue_in_sentence(line))
            return venue;
    }
    return std::nullopt;
}

// The latest plausible year on the lines that cite the work (its venue, its numbers, its
// copyright); failing those, on the lines that date it. A citation names the year of publication,
// a date under the title is often only when the file was typeset.
std::optional<int> find_year(const QStringList& top_lines, const QStringList& later_dates, int current_year)
{
    static const Terms published{"©",       "copyright", "published", "publié",  "veröffentlicht",
                                 "erschienen", "publicado", "yayın",     "опубликован"};
    // When the file was typeset is no date of the work: "September 2006 (typeset on November 10, 2022)".
    static const QRegularExpression typeset = pattern(
        R"(\((?:typeset|compiled|processed|generated|printed|built|last (?:changed|modified))[^)]*\))", true);
    // "2004-23": a span of years whose end is written short.
    static const QRegularExpression short_span = pattern(R"((?<![0-9])((?:19|20)[0-9]{2})\s*[-–]\s*([0-9]{2})(?![0-9]))");
    // A class's or template's own date ("elsarticle template v2.1, 2015") is no date of the work.
    static const QRegularExpression made_with = pattern(
        R"(\b(?:template|vorlage|plantilla|modèle|şablon|documentclass|document class|latex class|class file|cls file)\b)", true);
    // A draft's stamp says when it was typeset; a template's placeholders ("Conference acronym 'XX",
    // "ISBN 978-1-4503-XXXX-X") stand beside the template's own year.
    static const QRegularExpression draft = pattern(R"(\bdraft\b)", true);
    const auto years_of = [&](QString line) {
        if (made_with.match(line).hasMatch() || draft.match(line).hasMatch() || has_placeholder(line))
            return std::vector<int>{};
        line.remove(typeset);
        std::vector<int> years = standalone_years(line, current_year);
        auto spans = short_span.globalMatch(line);
        while (spans.hasNext()) {
            const QRegularExpressionMatch match = spans.next();
            const int start = match.captured(1).toInt();
            const int end = start / 100 * 100 + match.captured(2).toInt();
            if (end > start && end <= current_year + 1)
                years.push_back(end);
        }
        return years;
    };
    std::optional<int> cited;
    std::optional<int> dated;
    for (const QString& line : top_lines) {
        const bool cites = venue_of_line(line) || has_citation_numbers(line) || published.in(fold(line));
        if (!cites && !is_date_line(line))
            continue;
        std::optional<int>& latest = cites ? cited : dated;
        for (const int year : years_of(line))
            latest = std::max(latest.value_or(year), year);
    }
    if (cited || dated)
        return cited ? cited : dated;
    // A copyright on the page after the title page dates a manual that prints no date of its own.
    std::optional<int> copyright;
    for (const QString& line : later_dates) {
        for (const int year : years_of(line))
            copyright = std::max(copyright.value_or(year), year);
    }
    return copyright;
}

std::optional<QString> find_institution(const QStringList& first_lines)
{
    static const Terms possessive{"'nde", "’nde", " tez ", " çalışmasında"};
    static const Terms coursework{"ödev", "vize", "final", "assignment"};
    static const Terms university{"university", "üniversite"};
    static const Terms institute{"institut", "enstitü"};
    for (const Terms* wanted : {&university, &institute}) {
        for (qsizetype i = 0; i < std::min<qsizetype>(FIRST_PAGE_LINES, first_lines.size()); ++i) {
            const QString& line = first_lines.at(i);
            if (text::length(line) > 90 || line.contains(QLatin1Char('.')) || line.contains(QLatin1Char('!'))
                || line.contains(QLatin1Char('?')))
                continue;
            const QString folded = fold(line);
            if (possessive.in(folded) || !wanted->in(folded) || coursework.in(folded))
                continue;
            return all_capitals(line) ? capitalise_words(line) : line;
        }
    }
    return std::nullopt;
}

// A line that names a publishing house, short and plain: "Some Publisher", "Springer-Verlag,
// Berlin". Copyright lines name the holder, who need not be the publisher.
std::optional<QString> find_publisher(const QStringList& lines)
{
    static const Terms skipped{"©", "copyright", "(c)", "http", "www.", "@"};
    for (const QString& line : lines) {
        if (text::length(line) > 80 || reads_as_prose(line) || skipped.in(fold(line)))
            continue;
        if (names_a_publisher(folded_words(line)) && !names_a_venue(folded_words(line)))
            return line;
    }
    return std::nullopt;
}

// Whether `line` stands in the front matter between the title and the body: beside the authors.
bool stands_among(const FrontMatter& front, const QString& line)
{
    if (front.title_end < 0)
        return false;
    const QString wanted = squash(line);
    for (qsizetype i = front.title_end; i < std::min(front.body_start, front.lines.size()); ++i) {
        const QString read = squash(front.lines.at(i));
        if (read.size() >= 4 && (read.contains(wanted) || wanted.contains(read)))
            return true;
    }
    return false;
}

// ---- Volume, issue and pages -------------------------------------------------------------------

struct Range {
    qint64 start;
    qint64 end;
    QString text() const { return QStringLiteral("%1-%2").arg(start).arg(end); }
};

std::optional<Range> range_from_markers(const std::vector<HintPageMarker>& markers, int page_count)
{
    if (const auto range = page_range_from_markers(markers, page_count))
        return Range{range->first, range->second};
    return std::nullopt;
}

struct Numbering {
    std::optional<QString> volume;
    std::optional<QString> issue;
    std::optional<QString> pages;
};

} // namespace

std::optional<QString> numbered(const QRegularExpression& label, const QString& line)
{
    auto matches = label.globalMatch(line);
    while (matches.hasNext()) {
        const QString digits = matches.next().captured(1);
        if (text::parse_int(digits).value_or(0) > 0)
            return digits;
    }
    return std::nullopt;
}

namespace {

// Over the lines that cite the work (running heads, feet and front matter): a page range is one
// only where the line says it is, by a pages mark or by the company of a volume or venue.
Numbering find_numbering(const QStringList& lines)
{
    static const QRegularExpression volume = pattern(R"(\b(?:vol|volume|cilt)\s*[:.]?\s*(\d{1,4})\b)", true);
    static const QRegularExpression issue = pattern(R"((?<!article )(?<!art\. )\b(?:no|no\.|issue|sayı|sayi)\s*[:.]?\s*(\d{1,4})\b)", true);
    static const QRegularExpression range = pattern(R"(\b(\d{1,4})\s*[-–—]\s*(\d{1,4})\b)");
    static const QRegularExpression pages_word = pattern(R"(\b(?:pp?\.?|pages?|sayfa|s\.)\b)", true);
    static const QRegularExpression venue_word =
        pattern(R"(\b(?:vol(?:ume)?|cilt|issue|sayı|sayi|no\.?|journal|dergi|proceedings|conference)\b)", true);
    static const QRegularExpression year_in_parentheses = pattern(R"(\(\s*(?:19|20)[0-9]{2}\s*\))");
    static const QRegularExpression year_then_range =
        pattern(R"((?<!\w)(?:19|20)[0-9]{2}\s*[:;,]\s*\d{1,4}\s*[-–—]\s*\d{1,4}\b)");
    static const QRegularExpression author_words = pattern(R"(\b(?:et al|and|ve)\b)", true);

    Numbering found;
    std::optional<Range> best;
    double best_score = 0.0;
    for (qsizetype i = 0; i < std::min<qsizetype>(TEXT_LINES, lines.size()); ++i) {
        const QString& line = lines.at(i);
        if (!found.volume)
            found.volume = numbered(volume, line);
        if (!found.issue)
            found.issue = numbered(issue, line);
        auto matches = range.globalMatch(line);
        const bool marked_pages = pages_word.match(line).hasMatch();
        if (matches.hasNext() && (marked_pages || has_citation_numbers(line) || venue_of_line(line))) {
            // The line's own words weigh every range on it alike.
            double line_score = 0.0;
            if (pages_word.match(line).hasMatch())
                line_score += 14.0;
            if (venue_word.match(line).hasMatch())
                line_score += 10.0;
            if (year_in_parentheses.match(line).hasMatch())
                line_score -= 8.0;
            if (year_then_range.match(line).hasMatch())
                line_score -= 12.0;
            if (author_words.match(line).hasMatch())
                line_score -= 3.0;
            if (i < 80)
                line_score += 9.0 - 0.08 * double(i);
            while (matches.hasNext()) {
                const QRegularExpressionMatch match = matches.next();
                const std::optional<qint64> start = text::parse_int(match.captured(1));
                const std::optional<qint64> end = text::parse_int(match.captured(2));
                if (!start || !end || *start <= 0 || *end <= 0 || *end < *start)
                    continue;
                // "2008-2020" is a span of years unless the line calls it pages.
                const auto is_year = [](qint64 value) { return value >= 1900 && value <= 2099; };
                if (!marked_pages && is_year(*start) && is_year(*end))
                    continue;
                const qint64 size = *end - *start;
                double score = line_score;
                if (size >= 2 && size <= 80)
                    score += 6.0;
                else if (size <= 1)
                    score += 1.0;
                else if (size > 500)
                    score -= 3.0;
                if (!best || score > best_score) {
                    best = Range{*start, *end};
                    best_score = score;
                }
            }
        }
        if (found.volume && found.issue)
            break;
    }
    if (best && best_score >= 6.0)
        found.pages = best->text();
    return found;
}

// ---- Source type and language ------------------------------------------------------------------

// Whole words and phrases of the folded text: "hypothesis" holds no thesis, "finally" no final.
class Phrases {
public:
    Phrases(std::initializer_list<const char*> phrases)
    {
        QStringList escaped;
        for (const char* phrase : phrases)
            escaped.append(QRegularExpression::escape(fold(QString::fromUtf8(phrase))));
        _pattern = pattern(("(?<![\\p{L}\\p{N}])(?:" + escaped.join(QLatin1Char('|')) + ")(?![\\p{L}\\p{N}])").toUtf8().constData());
    }
    // `folded` must come from fold().
    bool in(const QString& folded) const { return _pattern.match(folded).hasMatch(); }

private:
    QRegularExpression _pattern;
};

// Coursework and thesis words, read on the title page only: a paper's body speaks of "the final
// model" and of "our hypothesis" without being either.
bool is_coursework(const QString& folded)
{
    static const Phrases words{"ödev", "ödevi", "vize", "final", "assignment", "homework", "seminer dersi"};
    return words.in(folded);
}

// Thesis words in the languages the program ships and in Portuguese. `folded` comes from fold(),
// which drops accents; `cased` is only case-folded, for the words that need their accent to be
// told from another ("thèse" against the English "these").
bool is_thesis_wording(const QString& folded, const QString& cased)
{
    static const Phrases words{"thesis", "dissertation", "submitted in partial fulfilment",
                               "submitted in partial fulfillment", "in partial fulfilment of the requirements",
                               "in partial fulfillment of the requirements", "tez", "tezi", "doktorarbeit",
                               "masterarbeit", "diplomarbeit", "bachelorarbeit", "zur erlangung", "mémoire",
                               "tesis", "tesina", "tese", "dissertação", "trabalho acadêmico",
                               "trabalho de conclusão", "диссертация", "диссертации", "диссертационная"};
    static const QRegularExpression accented = pattern(R"((?<![\p{L}\p{N}])thèse(?![\p{L}\p{N}]))");
    static const Terms scripts{"博士論文", "修士論文", "卒業論文", "学位论文", "学位論文"};
    return words.in(folded) || accented.match(cased).hasMatch() || scripts.in(folded);
}

// A manual, a guide, a handbook or a reference card says so in its title.
bool names_a_manual(const QString& title)
{
    static const Phrases words{"manual", "manuals", "guide", "guidebook", "handbook", "user guide", "reference card",
                               "quick reference", "documentation", "faq", "frequently asked questions", "manuel", "guía", "guia", "handbuch",
                               "anleitung", "leitfaden", "benutzerhandbuch", "kılavuz", "kılavuzu",
                               "руководство", "справочник"};
    static const Terms scripts{"マニュアル", "手引", "手册", "指南", "说明书"};
    const QString folded = fold(title);
    return words.in(folded) || scripts.in(folded);
}

// A contents list on its own line, as books and manuals open with.
bool is_contents_heading(const QString& line)
{
    static const QSet<QString> headings{"contents", "table of contents", "inhaltsverzeichnis", "inhalt",
                                        "table des matieres", "sommaire", "indice", "indice general", "sumario",
                                        "icindekiler", "содержание", "оглавление", "目次", "目录"};
    QString folded = fold(line);
    folded.remove(QRegularExpression(QStringLiteral("[^\\p{L}\\s]")));
    return headings.contains(text::collapse_whitespace(folded));
}

// An abstract or summary heading: what a paper opens with.
bool is_abstract_heading(const QString& line)
{
    static const QStringList starts{QStringLiteral("abstract"), QStringLiteral("summary"), QStringLiteral("resume"),
                                    QStringLiteral("resumen"), QStringLiteral("resumo"),
                                    QStringLiteral("zusammenfassung"), QStringLiteral("ozet"), QStringLiteral("oz"),
                                    QStringLiteral("аннотация"), QStringLiteral("摘要"), QStringLiteral("概要")};
    const QStringList words = folded_words(line);
    return !words.isEmpty() && starts.contains(words.constFirst()) && words.size() <= 40;
}

QString find_source_type(const QStringList& lines, const QStringList& title_page)
{
    static const Terms conference_terms{"conference", "proceedings", "symposium", "kongre"};
    static const Terms journal_terms{"journal", "dergi", "review"};
    int report = 0, thesis = 0, conference = 0, journal = 0, book = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(TYPE_LINES, lines.size()); ++i) {
        const QString folded = fold(lines.at(i));
        if (conference_terms.in(folded))
            conference += 4;
        if (journal_terms.in(folded))
            journal += 3;
        if (text::casefold(lines.at(i)).contains(QStringLiteral("isbn")))
            book += 5;
    }
    for (const QString& line : title_page) {
        const QString folded = fold(line);
        if (is_coursework(folded))
            report += 5;
        if (is_thesis_wording(folded, text::casefold(line)))
            thesis += 4;
    }
    if (report >= 5 && report >= thesis)
        return QStringLiteral("report");
    const std::array<std::pair<const char*, int>, 5> ranked{
        {{"journal", journal}, {"report", report}, {"thesis", thesis}, {"conference", conference}, {"book", book}}};
    const auto* top = &ranked.front();
    for (const auto& entry : ranked) {
        if (entry.second > top->second)
            top = &entry;
    }
    return top->second <= 0 ? QStringLiteral("journal") : QString::fromLatin1(top->first);
}

QString find_language(const QString& joined)
{
    static const std::u32string turkish = U"çğıöşüÇĞİÖŞÜ";
    const auto marker_letter = [](char32_t c) {
        return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0xD6)
               || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0xFF) || turkish.find(c) != std::u32string::npos;
    };
    qint64 cyrillic = 0, kana = 0, cjk = 0, latin = 0, turkish_letters = 0, cyrillic_words = 0;
    qint64 cyrillic_run = 0;
    QHash<QString, int> words;
    std::u32string word;
    const auto end_word = [&] {
        if (word.size() >= 2)
            ++words[text::casefold(text::from_code_points(word))];
        word.clear();
    };
    for (const char32_t c : text::to_code_points(joined)) {
        const bool is_cyrillic = c >= 0x0400 && c <= 0x04FF;
        if (is_cyrillic) {
            ++cyrillic;
            ++cyrillic_run;
        } else {
            if (cyrillic_run >= 2)
                ++cyrillic_words;
            cyrillic_run = 0;
        }
        if (c >= 0x3040 && c <= 0x30FF)
            ++kana;
        else if (c >= 0x4E00 && c <= 0x9FFF)
            ++cjk;
        const bool is_turkish = turkish.find(c) != std::u32string::npos;
        if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || is_turkish)
            ++latin;
        if (is_turkish)
            ++turkish_letters;
        if (marker_letter(c))
            word.push_back(c);
        else
            end_word();
    }
    end_word();
    if (cyrillic_run >= 2)
        ++cyrillic_words;
    const double total = double(std::max<qint64>(1, cyrillic + kana + cjk + latin));
    if (kana >= 14 && double(kana) >= 0.04 * total)
        return QStringLiteral("ja");
    if (cjk >= 28 && double(cjk) >= 0.07 * total)
        return QStringLiteral("zh");
    if ((cyrillic_words >= 10 && double(cyrillic) >= 0.1 * total) || (cyrillic >= 80 && double(cyrillic) >= 0.07 * total))
        return QStringLiteral("ru");

    struct MarkerSet {
        const char* code;
        QStringList words;
    };
    static const std::array<MarkerSet, 5> sets{{
        {"tr", {"için", "ve", "bir", "ile", "tez", "olan", "olarak", "üniversitesi"}},
        {"en", {"and", "for", "the", "that", "this", "with", "study", "article", "journal"}},
        {"es", {"de", "el", "la", "con", "del", "para", "estudio", "articulo"}},
        {"de", {"für", "das", "der", "die", "mit", "und", "studie", "artikel"}},
        {"fr", {"de", "et", "la", "le", "des", "les", "avec", "pour", "etude", "article"}},
    }};
    const char* winner = "tr";
    int winning_count = -1;
    for (const MarkerSet& set : sets) {
        int count = 0;
        for (const QString& marker : set.words)
            count += words.value(marker);
        if (count > winning_count) {
            winner = set.code;
            winning_count = count;
        }
    }
    if (winning_count <= 1)
        return turkish_letters >= 4 ? QStringLiteral("tr") : QStringLiteral("en");
    return QString::fromLatin1(winner);
}

std::optional<QString> find_doi(const QString& joined)
{
    static const QRegularExpression doi = pattern(R"(10\.\d{4,9}/[-._;()/:A-Z0-9]+)", true);
    const QRegularExpressionMatch match = doi.match(joined);
    if (!match.hasMatch())
        return std::nullopt;
    QString value = match.captured(0);
    while (!value.isEmpty() && QStringLiteral(").,;").contains(value.back()))
        value.chop(1);
    return value;
}

// The TeX and LaTeX logos are drawn with a raised small "A" and a lowered "E": read letter by
// letter they come out as "LATEX", or as "LTEX" once the raised "A" is taken for a footnote mark.
// Returns the texts of the line's spans with the logos' letters in lower case, and for each span
// whether it holds such a letter (which is then no mark).
std::vector<std::pair<QString, bool>> span_texts_with_logos(const pdf::TextLine& line, double size)
{
    struct Letter {
        std::size_t span;
        std::size_t index;
        char32_t c;
        double baseline;
        double size;
    };
    std::vector<Letter> letters;
    for (std::size_t s = 0; s < line.spans.size(); ++s) {
        for (std::size_t i = 0; i < line.spans[s].chars.size(); ++i) {
            const pdf::TextChar& ch = line.spans[s].chars[i];
            letters.push_back({s, i, ch.c, ch.origin.y(), line.spans[s].size});
        }
    }
    std::vector<std::vector<char32_t>> texts(line.spans.size());
    for (std::size_t s = 0; s < line.spans.size(); ++s) {
        for (const pdf::TextChar& ch : line.spans[s].chars)
            texts[s].push_back(ch.c);
    }
    std::vector<bool> logo(line.spans.size(), false);
    const double shift = 0.1 * std::max(size, 1.0);
    for (std::size_t k = 1; k + 1 < letters.size(); ++k) {
        const Letter& before = letters[k - 1];
        const Letter& letter = letters[k];
        const Letter& after = letters[k + 1];
        const bool raised_a = letter.c == U'A' && before.c == U'L' && after.c == U'T'
                              && letter.baseline < before.baseline - shift && letter.size < 0.95 * before.size;
        const bool lowered_e = letter.c == U'E' && before.c == U'T' && after.c == U'X'
                               && letter.baseline > before.baseline + shift;
        if (raised_a || lowered_e) {
            texts[letter.span][letter.index] = raised_a ? U'a' : U'e';
            logo[letter.span] = true;
        }
    }
    std::vector<std::pair<QString, bool>> out;
    for (std::size_t s = 0; s < line.spans.size(); ++s)
        out.emplace_back(text::from_code_points(std::u32string(texts[s].begin(), texts[s].end())), logo[s]);
    return out;
}

// A small-capitals font draws lower-case letters as capitals: its text reads "andré miede" where
// the page shows the name in capitals.
bool is_small_caps(const QString& font)
{
    static const QRegularExpression name = pattern(R"(-sc\b|-sc[0-9]|smallcaps|cmcsc|caps[0-9]*(?:-|$))", true);
    return name.match(font).hasMatch();
}

// Words of a small-capitals span written all in lower case start with a capital, as they show.
QString as_small_caps(const QString& piece, bool after_letter)
{
    if (piece != text::lower(piece))
        return piece; // the text layer already tells capitals from small ones
    QString out;
    bool word_start = !after_letter; // "K" in roman type, "arl" in small capitals: one word
    for (const char32_t c : text::to_code_points(piece)) {
        const QString single = text::from_code_points(std::u32string(1, c));
        out += word_start && QChar::isLower(c) ? text::upper(single) : single;
        word_start = !QChar::isLetter(c) && c != U'\'' && c != U'’';
    }
    return out;
}

// Every span that holds a letter is bold, by the font's flags or by its name ("CMBX10",
// "URWPalladioL-Bold", "LinBiolinumTB").
bool is_bold(const pdf::TextLine& line)
{
    static const QRegularExpression bold_name = pattern(R"(bold|black|heavy|semibold|demi|^cmbx|^cmssbx|-bd\b|tb$)", true);
    bool any = false;
    for (const pdf::TextSpan& span : line.spans) {
        const std::u32string points = text::to_code_points(span.text());
        if (std::none_of(points.begin(), points.end(), [](char32_t c) { return QChar::isLetter(c); }))
            continue;
        if (!span.bold() && !bold_name.match(span.font).hasMatch())
            return false;
        any = true;
    }
    return any;
}

std::vector<HintSpanLine> span_lines_of(const pdf::TextPage& page)
{
    std::vector<HintSpanLine> lines;
    int block_index = -1;
    for (const pdf::TextBlock& block : page.blocks) {
        ++block_index;
        if (block.type != pdf::BlockType::Text)
            continue;
        for (const pdf::TextLine& line : block.lines) {
            double size = 0.0;
            double baseline = 0.0;
            for (const pdf::TextSpan& span : line.spans) {
                if (span.size > size) {
                    size = span.size;
                    baseline = span.origin.y();
                }
            }
            const std::vector<std::pair<QString, bool>> pieces = span_texts_with_logos(line, size);
            QString joined;
            QString named; // small capitals as capitals, for the names
            const pdf::TextSpan* previous = nullptr;
            for (std::size_t s = 0; s < line.spans.size(); ++s) {
                const pdf::TextSpan& span = line.spans[s];
                const QString& piece = pieces[s].first;
                // Affiliation and footnote marks stand raised and small beside a name or title;
                // read with it they become part of the name ("Eddelbuettela").
                const bool raised = span.origin.y() < baseline - 0.15 * size;
                if (raised && !pieces[s].second && span.size < 0.85 * size && text::length(text::strip(piece)) <= 3)
                    continue;
                // A change of font is no word break: "Rcpp" in bold and ": Seamless" stay together.
                if (previous != nullptr && !joined.isEmpty() && !joined.back().isSpace() && !piece.isEmpty()
                    && !piece.front().isSpace() && span.bbox.left() - previous->bbox.right() > 0.15 * std::max(span.size, 1.0)) {
                    joined += QLatin1Char(' ');
                    named += QLatin1Char(' ');
                }
                joined += piece;
                named += is_small_caps(span.font)
                             ? as_small_caps(fold_spacing_accents(piece), !named.isEmpty() && named.back().isLetter())
                             : piece;
                previous = &span;
            }
            joined = normalize_line(joined);
            named = normalize_line(named);
            if (!joined.isEmpty())
                lines.push_back({joined, size, block_index, line.bbox.top() - page.rect.top(), is_bold(line),
                                 named == joined ? QString() : named});
        }
    }
    return lines;
}

// ---- What the file declares --------------------------------------------------------------------

struct Declared {
    QString title;
    QStringList authors;
    std::optional<int> year;
    // A plain XMP date ("dc:date"): often when a template or class made the file, so the year the
    // page prints outranks it; a publisher's cover or publication date does not yield.
    bool year_from_plain_date = false;
    std::optional<QString> doi;
    std::optional<QString> journal;
    std::optional<QString> volume;
    std::optional<QString> issue;
    std::optional<QString> pages;
};

// The properties of an XMP packet this guess uses, by local name: the first value of each (the
// items of a list for dc:creator), as elements or as attributes of rdf:Description.
QHash<QString, QStringList> xmp_properties(const QByteArray& packet)
{
    static const QString rdf = QStringLiteral("http://www.w3.org/1999/02/22-rdf-syntax-ns#");
    static const QSet<QString> wanted{"title", "creator", "date", "identifier", "doi", "publicationName",
                                      "coverDate", "publicationDate", "volume", "number", "startingPage",
                                      "endingPage", "CreateDate"};
    QHash<QString, QStringList> found;
    QXmlStreamReader xml(packet);
    QString property;
    QString buffer;
    QStringList items;
    int depth = 0;
    int property_depth = 0;
    while (!xml.atEnd() && !xml.hasError()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (xml.namespaceUri() == rdf && xml.name() == QLatin1String("Description")) {
                for (const QXmlStreamAttribute& attribute : xml.attributes()) {
                    const QString name = attribute.name().toString();
                    if (wanted.contains(name) && !found.contains(name))
                        found.insert(name, {attribute.value().toString()});
                }
            } else if (property.isEmpty() && xml.namespaceUri() != rdf && wanted.contains(xml.name().toString())) {
                property = xml.name().toString();
                property_depth = depth;
                buffer.clear();
                items.clear();
            } else if (!property.isEmpty() && xml.name() == QLatin1String("li")) {
                buffer.clear();
            }
            break;
        case QXmlStreamReader::Characters:
            if (!property.isEmpty())
                buffer += xml.text();
            break;
        case QXmlStreamReader::EndElement:
            if (!property.isEmpty() && xml.name() == QLatin1String("li")) {
                items.append(normalize_line(buffer));
                buffer.clear();
            } else if (!property.isEmpty() && depth == property_depth) {
                if (items.isEmpty())
                    items.append(normalize_line(buffer));
                items.removeAll(QString());
                if (!items.isEmpty() && !found.contains(property))
                    found.insert(property, items);
                property.clear();
            }
            --depth;
            break;
        default:
            break;
        }
    }
    return found;
}

// A declared title is kept when it reads like one and the first page prints most of its words:
// producers leave "Microsoft Word - draft3.doc", "untitled" or a template's title behind.
bool plausible_declared_title(const QString& title, const QString& folded_first_page)
{
    static const QRegularExpression file_like = pattern(R"(\.(?:pdf|docx?|rtf|odt|tex|dvi|ps|txt|indd|qxd)\z)", true);
    static const QRegularExpression placeholder = pattern(R"(\A(?:microsoft (?:word|powerpoint)|untitled|title|document\d*|slide \d+)\b)", true);
    if (text::length(title) < 8 || text::length(title) > 300 || !has_letter(title)
        || text::split_whitespace(title).size() < 2 || file_like.match(title).hasMatch()
        || placeholder.match(title).hasMatch() || is_citation_line(title))
        return false;
    int words = 0;
    int printed = 0;
    for (const QString& word : folded_words(title)) {
        if (word.size() < 3)
            continue;
        ++words;
        if (folded_first_page.contains(word))
            ++printed;
    }
    return words > 0 && double(printed) >= 0.6 * double(words);
}

// Producers turn a title's line breaks into commas ("Modelo Canônico de, Trabalho Acadêmico"):
// where the page prints the same words without them, the declared title loses those commas.
QString title_as_printed(const QString& declared, const QString& printed)
{
    static const QRegularExpression punctuation = pattern(R"([^\p{L}\p{N}]+)");
    if (printed.isEmpty() || printed.contains(QLatin1Char(',')) || !declared.contains(QLatin1Char(',')))
        return declared;
    QString a = fold(declared);
    QString b = fold(printed);
    a.remove(punctuation);
    b.remove(punctuation);
    if (a != b)
        return declared;
    QString mended = declared;
    mended.replace(QLatin1Char(','), QLatin1Char(' '));
    return normalize_line(mended);
}

// "Jane Doe, John Smith and Ann Lee", "Doe, Jane; Smith, John" or one name per XMP list item.
QStringList split_declared_authors(const QStringList& declared)
{
    static const QRegularExpression separators = pattern(R"(\s*(?:,|;|&| and | und | et | y | ve )\s*)", true);
    QStringList names;
    for (const QString& entry : declared) {
        const QStringList by_semicolon = entry.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        const bool family_first = by_semicolon.size() > 1 || declared.size() > 1;
        for (const QString& part : by_semicolon) {
            const QStringList halves = part.split(QLatin1Char(','));
            if (family_first && halves.size() == 2) {
                names.append(normalize_line(halves.at(1) + QLatin1Char(' ') + halves.at(0)));
                continue;
            }
            for (const QString& name : part.split(separators, Qt::SkipEmptyParts))
                names.append(normalize_line(name));
        }
    }
    names.removeAll(QString());
    return names;
}

Declared read_declared(const MetadataHintInput& input, const QString& folded_first_page, int current_year)
{
    const QStringList page_words = folded_words(folded_first_page);
    const QSet<QString> first_page_words(page_words.begin(), page_words.end());
    const QHash<QString, QStringList> xmp = input.xmp.isEmpty() ? QHash<QString, QStringList>() : xmp_properties(input.xmp);
    const auto first = [&](const char* name) {
        const QStringList values = xmp.value(QString::fromLatin1(name));
        return values.isEmpty() ? QString() : values.constFirst();
    };
    Declared declared;
    for (const QString& title : {first("title"), normalize_line(input.declared_title)}) {
        if (plausible_declared_title(title, folded_first_page)) {
            declared.title = title;
            break;
        }
    }
    QStringList listed = xmp.value(QStringLiteral("creator"));
    if (listed.isEmpty() && !text::strip(input.declared_author).isEmpty())
        listed = {input.declared_author};
    // A declared list is taken only when every entry is a full name whose family name the first
    // page prints: producers fill in given names only ("Ben", "Steve"), an organisation, a role,
    // or the people of another work, and the page is then the better witness.
    const QStringList names = split_declared_authors(listed);
    for (const QString& name : names) {
        const std::optional<QString> candidate = author_candidate(name, {});
        const QStringList parts = candidate ? folded_words(*candidate) : QStringList();
        if (!candidate || parts.isEmpty() || !first_page_words.contains(parts.constLast())) {
            declared.authors.clear();
            break;
        }
        if (declared.authors.size() < MAX_AUTHORS)
            declared.authors.append(*candidate);
    }
    // The day the file was made, from its XMP or its document information ("D:20221106153606").
    static const QRegularExpression info_day = pattern(R"(\A(?:D:)?([0-9]{4})([0-9]{2})([0-9]{2}))");
    QString created_day = first("CreateDate").left(10);
    if (const QRegularExpressionMatch day = info_day.match(input.declared_created); created_day.isEmpty() && day.hasMatch())
        created_day = day.captured(1) + QLatin1Char('-') + day.captured(2) + QLatin1Char('-') + day.captured(3);
    for (const char* key : {"coverDate", "publicationDate", "date"}) {
        static const QRegularExpression leading_year = pattern(R"(\A((?:19|20)[0-9]{2})(?![0-9]))");
        // A plain date that is the day the file was made says when it was typeset, not published.
        if (QLatin1String(key) == QLatin1String("date") && !created_day.isEmpty() && first(key).left(10) == created_day)
            continue;
        const QRegularExpressionMatch match = leading_year.match(first(key));
        if (match.hasMatch() && match.captured(1).toInt() <= current_year + 1) {
            declared.year = match.captured(1).toInt();
            declared.year_from_plain_date = QLatin1String(key) == QLatin1String("date");
            break;
        }
    }
    for (const char* key : {"doi", "identifier"}) {
        if (const std::optional<QString> doi = find_doi(first(key))) {
            declared.doi = doi;
            break;
        }
    }
    if (const QString journal = first("publicationName");
        has_letter(journal) && text::length(journal) <= 200 && !has_placeholder(journal))
        declared.journal = without_trailing_note(journal);
    // A template's placeholder "0" is no volume or issue.
    static const QRegularExpression digits = pattern(R"(\A0*[1-9][0-9]{0,3}\z)");
    if (digits.match(first("volume")).hasMatch())
        declared.volume = first("volume");
    if (digits.match(first("number")).hasMatch())
        declared.issue = first("number");
    const QString start = first("startingPage");
    const QString end = first("endingPage");
    if (digits.match(start).hasMatch() && digits.match(end).hasMatch() && start.toInt() > 0 && end.toInt() >= start.toInt())
        declared.pages = start + QLatin1Char('-') + end;
    return declared;
}

} // namespace

double _container_confidence(int container_score, int standalone_score)
{
    const double share = double(std::max(container_score, standalone_score))
                         / double(std::max(1, container_score + standalone_score));
    return text::round_half_even(std::clamp(share, 0.52, 0.97), 2);
}

std::optional<std::pair<qint64, qint64>> page_range_from_markers(const std::vector<HintPageMarker>& markers,
                                                                 int page_count)
{
    if (markers.size() < 2)
        return std::nullopt;
    QHash<qint64, int> votes;
    std::vector<qint64> order; // offsets in the order they were first voted for
    for (const HintPageMarker& marker : markers) {
        if (marker.value < marker.page)
            continue;
        const qint64 offset = marker.value - marker.page;
        if (!votes.contains(offset))
            order.push_back(offset);
        ++votes[offset];
    }
    std::optional<qint64> winner;
    for (const qint64 offset : order) {
        if (!winner || votes.value(offset) > votes.value(*winner))
            winner = offset;
    }
    // Numbers counted from 1 are the document's own pages, not its place in a volume; numbers
    // that disagree with their pages (a misread line here and there) say nothing at all.
    if (!winner || *winner < 1)
        return std::nullopt;
    const int needed = std::max(3, int(0.45 * double(markers.size())));
    const int agreeing = votes.value(*winner);
    if (agreeing < needed && agreeing != int(markers.size()))
        return std::nullopt;
    const qint64 start = *winner + 1;
    const qint64 end = *winner + page_count;
    if (end > start && end - start <= 1000)
        return std::pair{start, end};
    return std::nullopt;
}

std::optional<qint64> hint_page_marker(const QString& page_text)
{
    static const QRegularExpression marker =
        pattern(R"(\A(?:p|p\.|page|page\.|pages|s|s\.|sayfa|sayfa\.)?\s*(\d{1,4})\z)", true);
    const QStringList lines = normalized_lines(page_text);
    QStringList candidates = lines.mid(std::max<qsizetype>(0, lines.size() - 8));
    candidates.append(lines.mid(0, 3));
    for (const QString& line : std::as_const(candidates)) {
        if (text::length(line) > 14)
            continue;
        const QRegularExpressionMatch match = marker.match(line);
        if (!match.hasMatch())
            continue;
        const std::optional<qint64> value = text::parse_int(match.captured(1));
        if (value && *value >= 1 && *value <= 6000)
            return value;
    }
    return std::nullopt;
}

json::Json extract_manual_metadata_hints(const QString& file_path, const QString& file_name)
{
    MetadataHintInput input;
    input.file_name = file_name.isEmpty() ? QFileInfo(file_path).fileName() : file_name;
    try {
        const pdf::PdfDocument document = pdf::PdfDocument::open(file_path);
        input.page_count = document.page_count();
        if (input.page_count <= 0)
            return json::Json::object();
        const int pages = std::min(MARKER_PAGES, input.page_count);
        for (int i = 0; i < pages; ++i) {
            // A page that cannot be read (damaged, or past its budget) gives no text; the pages
            // around it still give theirs.
            std::optional<pdf::PdfPage> page;
            QString page_text;
            try {
                page.emplace(document.page(i));
                page_text = page->text();
            } catch (const pdf::PdfError& failure) {
                Logger(QStringLiteral("core.metadata_hints"))
                    .warning(QStringLiteral("Page %1 of %2 could not be read for metadata hints: %3")
                                 .arg(i + 1)
                                 .arg(file_path, failure.message()));
            }
            if (i < TEXT_PAGES)
                input.page_texts.append(page_text);
            if (const std::optional<qint64> value = hint_page_marker(page_text))
                input.markers.push_back({i + 1, *value});
            if (i == 0) {
                const pdf::PdfMetadata info = document.metadata();
                input.declared_title = info.title;
                input.declared_author = info.author;
                input.declared_created = info.creation_date;
                input.xmp = document.xmp_metadata();
                try {
                    if (page) {
                        const pdf::TextPage structured = page->text_page();
                        input.page_height = structured.rect.height();
                        input.span_lines = span_lines_of(structured);
                    }
                } catch (const std::exception&) {
                    // The plain text alone still gives every guess but the font sizes.
                }
            } else if (input.title_page_lines.empty() && i <= COVER_PAGES && !input.span_lines.empty()
                       && input.span_lines.size() < COVER_SPAN_LINES && !text::strip(page_text).isEmpty()) {
                // A cover with a few lines on it: the title page follows, after blank pages.
                try {
                    input.title_page_lines = span_lines_of(page->text_page());
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception& error) {
        Logger(QStringLiteral("core.metadata_hints"))
            .exception(LogLevel::Warning, QStringLiteral("Could not read %1 for metadata hints").arg(file_path), error);
        return json::Json::object();
    }
    return metadata_hints_from_input(input, QDate::currentDate().year());
}

json::Json metadata_hints_from_input(const MetadataHintInput& input, int current_year)
{
    if (input.page_count <= 0 || input.page_texts.isEmpty())
        return json::Json::object();
    QStringList lines;
    for (const QString& page_text : input.page_texts)
        lines.append(normalized_lines(page_text));
    const QString joined = input.page_texts.join(QLatin1Char('\n'));
    if (lines.isEmpty() || !mostly_letters(joined))
        return json::Json::object();
    const QStringList first_lines = normalized_lines(input.page_texts.constFirst());
    const Declared declared = read_declared(input, fold(input.page_texts.constFirst()), current_year);

    // The front matter: the span lines where there are any (they keep a title's lines apart from
    // its authors' and drop the marks beside names), else the plain lines.
    FrontMatter front;
    QSet<QString> declared_name_words;
    for (const QString& name : declared.authors) {
        for (const QString& word : folded_words(name)) {
            if (word.size() >= 2)
                declared_name_words.insert(word);
        }
    }
    const TitleGuess text_title =
        find_title(first_lines, input.span_lines, input.page_height, input.file_name, declared_name_words);
    if (input.span_lines.empty()) {
        front.lines = first_lines;
    } else {
        for (const HintSpanLine& line : input.span_lines)
            front.lines.append(line.text);
        for (const HintSpanLine& line : input.span_lines)
            front.name_lines.append(line.name_text.isEmpty() ? line.text : line.name_text);
    }
    // What page 1 prints as the title outranks the document information, which often holds a
    // short form, a subtitle or a template's words; the information still completes a printed
    // title with the subtitle set below it in smaller type.
    // The printed line is compared without its footnote marks ("title⋆,⋆⋆") and, through squash(),
    // with its letter-spaced capitals joined; it replaces a differing declared title only when it
    // reads clean, since the text layer garbles what the page shows.
    const QString printed_title = text_title.from_text ? without_footnote_marks(text_title.text) : text_title.text;
    QString title;
    if (declared.title.isEmpty()) {
        title = printed_title;
    } else if (!text_title.from_text || squash(printed_title) == squash(declared.title)) {
        title = title_as_printed(declared.title, text_title.from_text ? printed_title : QString());
    } else {
        const QString printed = squash(printed_title);
        const QString whole = squash(declared.title);
        const bool adds_subtitle = whole.size() > printed.size() && whole.startsWith(printed)
                                   && QStringLiteral(":.—–-").contains(whole.at(printed.size()));
        title = adds_subtitle || !reads_clean(printed_title, declared_name_words) ? declared.title : printed_title;
    }
    if (!declared.title.isEmpty() || text_title.from_text) {
        std::optional<std::pair<qsizetype, qsizetype>> where = locate(front.lines, title);
        if (!where && text_title.from_text)
            where = locate(front.lines, text_title.text);
        if (where) {
            front.title_first = where->first;
            front.title_end = where->second;
        }
    }
    const auto find_body_start = [](FrontMatter& matter) {
        matter.body_start = matter.lines.size();
        for (qsizetype i = std::max<qsizetype>(0, matter.title_end); i < matter.lines.size(); ++i) {
            if (is_heading(matter.lines.at(i))) {
                matter.body_start = i;
                break;
            }
        }
    };
    find_body_start(front);
    // A cover that names the work and no one: its title page, which repeats the title, names the
    // authors and the date. Lines after the title in its type or larger continue it ("for
    // Configurable Typesetting"), they name no one.
    if (!input.title_page_lines.empty() && front.title_first >= 0 && find_authors(front, title).empty()) {
        QStringList page_lines;
        QStringList page_names;
        for (const HintSpanLine& line : input.title_page_lines) {
            page_lines.append(line.text);
            page_names.append(line.name_text.isEmpty() ? line.text : line.name_text);
        }
        if (const auto where = locate(page_lines, title)) {
            double title_size = 0.0;
            for (qsizetype i = where->first; i < where->second; ++i)
                title_size = std::max(title_size, input.title_page_lines[std::size_t(i)].size);
            FrontMatter title_page;
            title_page.lines = page_lines.mid(0, where->second);
            title_page.name_lines = page_names.mid(0, where->second);
            for (std::size_t i = std::size_t(where->second); i < input.title_page_lines.size(); ++i) {
                if (input.title_page_lines[i].size < title_size - 0.1) {
                    title_page.lines.append(page_lines.at(qsizetype(i)));
                    title_page.name_lines.append(page_names.at(qsizetype(i)));
                }
            }
            title_page.title_first = where->first;
            title_page.title_end = where->second;
            find_body_start(title_page);
            // Only a page that names someone is the title page; a slide's running head is not.
            if (!find_authors(title_page, title).empty())
                front = title_page;
        }
    }
    // Where a work cites or dates itself: its front matter, and those heads and feet of its first
    // pages that cite it or carry its copyright (the other edge lines are body text, tables and
    // references, whose years are other works').
    QStringList top_lines = front.lines.mid(0, std::min<qsizetype>(front.body_start, FIRST_PAGE_LINES));
    QStringList later_dates;
    static const Terms dating{"©", "copyright", "received", "accepted", "published"};
    for (qsizetype page = 0; page < std::min<qsizetype>(3, input.page_texts.size()); ++page) {
        const QStringList page_lines = normalized_lines(input.page_texts.at(page));
        QStringList edges = page_lines.mid(0, 3);
        edges.append(page_lines.mid(std::max<qsizetype>(3, page_lines.size() - 3)));
        // Copyright lines after the first page: a manual's, or one of the many a book lists.
        for (const QString& line : page == 0 ? QStringList() : page_lines.mid(0, FIRST_PAGE_LINES)) {
            if (text::length(line) <= 120 && (fold(line).contains(QStringLiteral("copyright")) || line.contains(u'©')))
                later_dates.append(line);
        }
        for (const QString& line : std::as_const(edges)) {
            const bool cites = venue_of_line(line) || has_citation_numbers(line);
            if (text::length(line) <= 120 && (cites || (page == 0 && dating.in(fold(line)))))
                top_lines.append(line);
        }
    }
    // The title page: the front matter, where "Final assignment" or "A thesis submitted" stand (a
    // body says "the final model"); a cover with little on it hands over to the page after it.
    QStringList title_page = front.lines.mid(0, std::min<qsizetype>(front.body_start, FIRST_PAGE_LINES));
    if (first_lines.size() < 8 && input.page_texts.size() > 1)
        title_page.append(normalized_lines(input.page_texts.at(1)).mid(0, FIRST_PAGE_LINES));

    // The declared authors come first, in the order the page prints them when it prints them.
    json::Json authors = find_authors(front, title);
    if (!declared.authors.isEmpty()) {
        QHash<QString, QString> declared_by_last;
        for (const QString& name : declared.authors)
            declared_by_last.insert(text::casefold(text::split_whitespace(name).constLast()), name);
        const auto last_of = [](const json::Json& author) {
            return text::casefold(json::to_qstring(author.value("last", std::string())));
        };
        const bool same_people = !authors.empty() && declared_by_last.contains(last_of(authors[0]));
        json::Json chosen = json::Json::array();
        if (same_people) {
            // The printed order, with the declared (often fuller) form of each name.
            for (const json::Json& author : authors)
                chosen.push_back(declared_by_last.contains(last_of(author)) ? author_of(declared_by_last.value(last_of(author)))
                                                                          : author);
        } else {
            for (const QString& name : declared.authors)
                chosen.push_back(author_of(name));
        }
        authors = chosen;
    }
    if (authors.empty())
        authors = authors_from_file_name(input.file_name, title);
    std::optional<int> year = declared.year;
    if (!year || declared.year_from_plain_date) {
        if (const std::optional<int> printed = find_year(top_lines, later_dates, current_year))
            year = printed;
    }
    const std::optional<QString> journal = declared.journal ? declared.journal : find_journal(top_lines);
    const std::optional<QString> institution = find_institution(first_lines);
    Numbering numbering = find_numbering(top_lines);
    if (declared.volume)
        numbering.volume = declared.volume;
    if (declared.issue)
        numbering.issue = declared.issue;
    if (declared.pages)
        numbering.pages = declared.pages;
    if (!numbering.pages) {
        if (const std::optional<Range> inferred = range_from_markers(input.markers, input.page_count))
            numbering.pages = inferred->text();
    }
    // The DOI the document prints of itself, never one of its reference list: the lookup's rule.
    const std::optional<QString> doi = declared.doi ? declared.doi : own_doi(input.page_texts);
    QString source_type = find_source_type(lines, title_page);
    if (source_type == QLatin1String("report") && !declared.year) {
        std::optional<int> latest;
        for (qsizetype i = 0; i < std::min<qsizetype>(REPORT_YEAR_LINES, first_lines.size()); ++i) {
            for (const int found : standalone_years(first_lines.at(i), current_year))
                latest = std::max(latest.value_or(found), found);
        }
        if (latest)
            year = latest;
    }
    // A document that shows nothing of a paper (no venue, DOI or numbers of its own, and no
    // abstract, or a contents list, or a manual's title) is a book or a report, whatever its pages
    // say of journals and conferences.
    if ((source_type == QLatin1String("journal") || source_type == QLatin1String("conference")) && !journal
        && !declared.doi && !find_doi(input.page_texts.constFirst()) && !numbering.volume && !numbering.issue) {
        const bool contents = std::any_of(lines.begin(), lines.end(), is_contents_heading);
        const bool abstract = std::any_of(front.lines.begin(), front.lines.end(), is_abstract_heading);
        if (names_a_manual(title) || contents || !abstract)
            source_type = input.page_count >= BOOK_PAGES ? QStringLiteral("book") : QStringLiteral("report");
    }
    const QString language = find_language(joined);
    const QString folded_text = fold(joined);
    const QString folded_title_page = fold(title_page.join(QLatin1Char('\n')));

    std::optional<QString> thesis_type;
    if (source_type == QLatin1String("thesis")) {
        static const Terms doctoral{"doktora", "doctoral", "phd", "doutorado", "doutoral", "doctorat", "doctorado",
                                    "doktorarbeit"};
        static const Terms masters{"yüksek lisans", "master", "mestrado", "maestría", "máster"};
        if (doctoral.in(folded_text))
            thesis_type = QStringLiteral("Doctoral");
        else if (masters.in(folded_text))
            thesis_type = QStringLiteral("Master's");
    }

    int container = 0;
    if (source_type == QLatin1String("journal") || source_type == QLatin1String("conference"))
        container += 3;
    if (journal)
        container += 3;
    if (doi)
        container += 1;
    for (const auto* part : {&numbering.volume, &numbering.issue, &numbering.pages}) {
        if (*part)
            container += 2;
    }
    int standalone = 0;
    if (source_type == QLatin1String("book") || source_type == QLatin1String("report")
        || source_type == QLatin1String("thesis"))
        standalone += 3;
    if (is_coursework(folded_title_page))
        standalone += 3;
    if (is_thesis_wording(folded_title_page, text::casefold(title_page.join(QLatin1Char('\n')))))
        standalone += 2;
    const double confidence = _container_confidence(container, standalone);

    json::Json hints = json::Json::object();
    hints["source_type"] = source_type.toStdString();
    hints["language"] = language.toStdString();
    if (!title.isEmpty())
        hints["title"] = title.toStdString();
    if (!authors.empty())
        hints["authors"] = authors;
    if (year)
        hints["year"] = *year;
    if (journal && (source_type == QLatin1String("journal") || source_type == QLatin1String("conference")))
        hints["journal"] = journal->toStdString();
    if (numbering.volume)
        hints["volume"] = numbering.volume->toStdString();
    if (numbering.issue)
        hints["issue"] = numbering.issue->toStdString();
    if (numbering.pages)
        hints["pages"] = numbering.pages->toStdString();
    if (doi)
        hints["doi"] = doi->toStdString();
    // The publisher: a thesis's university; a publishing house where a line names one; for
    // coursework the school it was handed in at. An author's affiliation is not the publisher.
    if (source_type == QLatin1String("thesis") && institution) {
        hints["publisher"] = institution->toStdString();
    } else if (source_type == QLatin1String("report") || source_type == QLatin1String("book")) {
        if (const std::optional<QString> house = find_publisher(top_lines))
            hints["publisher"] = house->toStdString();
        else if (institution && source_type == QLatin1String("report")
                 && (is_coursework(folded_title_page) || !stands_among(front, *institution)))
            hints["publisher"] = institution->toStdString();
    }
    if (thesis_type)
        hints["thesis_type"] = thesis_type->toStdString();
    hints["_container_likely"] = container >= standalone + 2;
    hints["_container_confidence"] = confidence;
    return hints;
}

} // namespace velmoran
