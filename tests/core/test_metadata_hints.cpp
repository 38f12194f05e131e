/*
 * Checks the hints drawn from a PDF, such as title, authors, year and source type. A table of
 * cases, each with a file name, page lines, expected values and sometimes declared metadata, is
 * turned into small PDFs, which go through extract_manual_metadata_hints and are compared key by
 * key. A second table runs the same function over installed real PDFs, and others feed page texts,
 * page markers and score pairs straight to the inner functions. Hints are compared as JSON text,
 * with "absent" standing for a missing key. One temporary directory serves the whole test object,
 * and each generated case gets its own folder in it.
 */
#include "core/metadata_hints.h"
#include "pdf/pdf_writer.h"

#include "fixtures/core/hint_pdfs.h"

#include <QDate>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <map>

using namespace velmoran;
using velmoran::test::HintLine;
using velmoran::test::HintPage;

namespace {

// Body text that gives no title, author, year or range of its own.
std::vector<HintLine> filler()
{
    return {{QStringLiteral("lorem ipsum dolor sit amet, consectetur adipiscing elit sed do eiusmod")},
            {QStringLiteral("tempor incididunt ut labore et dolore magna aliqua ut enim ad minim")}};
}

// One generated PDF and what must be read from it. The cases fill the members by position, so a
// new member belongs at the end with a default, and a case that has XMP but no document
// information passes {} for info.
struct HintCase {
    // Part of the input, not just a label: some cases expect the title or the authors to be taken
    // from it.
    QString file_name;
    std::vector<HintPage> pages;
    // Expected values of the keys the case is about; a null value means the key must be absent.
    json::Json expected;
    // What the file declares of itself, written into it after the pages.
    pdf::PdfMetadata info = {};
    // A packet built by xmp_packet. When both this and info are empty, the PDF is read just as it
    // was generated.
    QByteArray xmp = {};
};

// Wraps ready-made property elements in a complete XMP packet. They go in unescaped, so they must
// be well-formed XML and use the prefixes bound here (rdf, dc, prism) or the built-in xml.
QByteArray xmp_packet(const QString& properties)
{
    return (QStringLiteral("<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                           "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                           "xmlns:prism=\"http://prismstandard.org/namespaces/basic/2.0/\">")
            + properties + QStringLiteral("</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>"))
        .toUtf8();
}

// A paragraph of body text: prose that names no venue, person or year of the work.
std::vector<HintLine> prose()
{
    // The lines carry bait on purpose: the word "journal", the year 1997, and "hypothesis",
    // "synthesis" and "parenthesis", which all end in "thesis". A search for bare substrings would
    // take this text for a thesis.
    return {{QStringLiteral("so we start with a short review of other approaches and give some historical background")},
            {QStringLiteral("on the journal literature that appeared in 1997 before the methods were widely used")},
            {QStringLiteral("and our hypothesis rests on the synthesis of both lines of work in the parenthesis")}};
}

// Builds the whole table anew on each call, keyed by the name that becomes the test row. Names
// must be unique, since assigning to a name twice would silently replace the earlier case. Only
// the keys listed in a case's expected object have their values compared; other hints may take any
// value.
std::map<QString, HintCase> hint_cases()
{
    const int year = QDate::currentDate().year();
    std::map<QString, HintCase> cases;

    // Every first-page line names an institution, so the title comes from the file name.
    cases["title from the file name"] = {
        QStringLiteral("Smith_2020_Deep_learning_survey.pdf"),
        {{{{QStringLiteral("Istanbul University"), 16}, {QStringLiteral("Faculty of Letters, Istanbul University")}}}},
        {{"title", "Smith 2020 Deep learning survey"}, {"authors", nullptr}}};

    // The last part between commas becomes the title and the parts before it the authors, with the
    // last word of each name as the family name. The page itself offers only an institution.
    cases["authors and title from a comma-separated file name"] = {
        QStringLiteral("Jane Doe, Ahmet Yilmaz, Title of the work.pdf"),
        {{{{QStringLiteral("Istanbul University"), 16}}}},
        {{"title", "Title of the work"},
         {"authors", json::Json::array({{{"last", "Doe"}, {"first", "Jane"}}, {{"last", "Yilmaz"}, {"first", "Ahmet"}}})}}};

    // The big line is the title; the professor's line is skipped whole, "Dr" without a dot is cleaned away.
    cases["author lines with academic titles"] = {
        QStringLiteral("paper.pdf"),
        {{{{QStringLiteral("Reading habits of pupils in rural primary schools"), 20},
           {QStringLiteral("Prof. Dr. Mary Major")},
           {QStringLiteral("Dr Jane Doe and John Smith")},
           {QStringLiteral("Abstract")},
           {QStringLiteral("Alice Walker")}}}},
        {{"title", "Reading habits of pupils in rural primary schools"},
         {"authors", json::Json::array({{{"last", "Doe"}, {"first", "Jane"}}, {{"last", "Smith"}, {"first", "John"}}})}}};

    // In a file name the titles are stripped and the person kept, while the case above loses a
    // printed "Prof. Dr." line whole. The part "Istanbul University" must not become a second
    // author.
    cases["academic titles cleaned from a file-name part"] = {
        QStringLiteral("Prof. Dr. Jane Doe, Istanbul University.pdf"),
        {{{{QStringLiteral("Istanbul University"), 16}}}},
        {{"authors", json::Json::array({{{"last", "Doe"}, {"first", "Jane"}}})}}};

    {
        // Printed page numbers 101 to 103 on a 10-page article with no range in its text.
        std::vector<HintPage> pages(10, HintPage{filler(), {}});
        // The pages are copies of one HintPage, so this changes the first alone and gives the
        // article a title above the filler.
        pages[0].lines.insert(pages[0].lines.begin(), {QStringLiteral("Soil moisture in semi-arid grasslands"), 18});
        for (int i = 0; i < 3; ++i)
            pages[std::size_t(i)].footer = QString::number(101 + i);
        // Only the first three pages carry a number. The end comes from the page count: the first
        // page is 101, and ten pages run to 101 + 10 - 1 = 110.
        cases["page range from printed page numbers"] = {QStringLiteral("article.pdf"), pages, {{"pages", "101-110"}}};
    }

    // The last line is bait: it offers issue 7 and the ranges 300-302 and 1-900, but volume, issue
    // and pages must all come from the "Vol. 12" line.
    cases["volume, issue and pages from one line"] = {
        QStringLiteral("journal.pdf"),
        {{{{QStringLiteral("Groundwater recharge under changing climate"), 18},
           {QStringLiteral("Vol. 12, No. 3, pp. 45-67")},
           {QStringLiteral("Journal of Hydrology Letters")},
           {QStringLiteral("Issue 7 covers pages 300-302 and 1-900")}}}},
        {{"volume", "12"}, {"issue", "3"}, {"pages", "45-67"}, {"journal", "Journal of Hydrology Letters"},
         {"source_type", "journal"}}};

    // The year has no date format around it, only the term words "Spring semester". The same line
    // marks the text as coursework, which is filed as a report.
    cases["a term line dates coursework"] = {
        QStringLiteral("notes.pdf"),
        {{{{QStringLiteral("Lecture notes on linear algebra and its uses"), 18},
           {QStringLiteral("Spring semester 2019 course material")}}}},
        {{"year", 2019}, {"source_type", "report"}}};

    // The journal line's 2018 scores best, but a report takes its first page's latest year.
    cases["a report takes the latest first-page year"] = {
        QStringLiteral("report.pdf"),
        {{{{QStringLiteral("Final assignment for the statistics course"), 18},
           {QStringLiteral("Data from a journal survey of 2018")},
           {QStringLiteral("Submitted in May 2021")},
           {QStringLiteral("Ankara University")}}}},
        {{"year", 2021}, {"source_type", "report"}, {"publisher", "Ankara University"}}};

    // The text has no umlauts or other special letters, so the language can be told only by small
    // words such as "der", "die", "und" and "mit".
    cases["German marker words"] = {
        QStringLiteral("de.pdf"),
        {{{{QStringLiteral("Die Entwicklung der Sprache und die Rolle der Schule")},
           {QStringLiteral("Der Unterricht und die Lehrer mit der Familie")}}}},
        {{"language", "de"}}};

    // The letters ğ, ı and ş set this text apart from German, which shares ö and ü with it.
    cases["Turkish letters without marker words"] = {
        QStringLiteral("tr.pdf"),
        {{{{QStringLiteral("Çözümlü örnekler üzerinde görüşmeler")}, {QStringLiteral("Öğütülmüş tahıl ürünleri")}}}},
        {{"language", "tr"}}};

    // Container 5 (DOI 1, volume 2, issue 2) against standalone 3 (a book).
    cases["container estimate of five to three"] = {
        QStringLiteral("book.pdf"),
        {{{{QStringLiteral("Collected essays on maritime trade routes"), 18},
           {QStringLiteral("ISBN 978-3-16-148410-0")},
           {QStringLiteral("Vol. 4, No. 2")},
           {QStringLiteral("https://doi.org/10.1234/abc.5678")}}}},
        {{"source_type", "book"}, {"doi", "10.1234/abc.5678"}, {"_container_likely", true}, {"_container_confidence", 0.62}}};

    // A line of names set larger than the title is still no title, nor is a declared author's
    // name set alone in display type.
    cases["a line of names is no title"] = {
        QStringLiteral("names.pdf"),
        {{{{QStringLiteral("Ada Marlowe, Tunde Okafor and Lin Berg"), 22},
           {QStringLiteral("Ledgers of the northern ports in the age of sail"), 16},
           {QStringLiteral("Abstract")}}}},
        {{"title", "Ledgers of the northern ports in the age of sail"}}};
    // Here the name stands alone, without the commas and "and" that mark a list of people. The XMP
    // creator is what shows that the largest line, at 24 against 16, is a person.
    cases["a declared author's name in display type is no title"] = {
        QStringLiteral("declared_name.pdf"),
        {{{{QStringLiteral("Ada Marlowe"), 24},
           {QStringLiteral("Ledgers of the northern ports in the age of sail"), 16},
           {QStringLiteral("Abstract")}}}},
        {{"title", "Ledgers of the northern ports in the age of sail"}},
        {},
        xmp_packet(QStringLiteral("<dc:creator><rdf:Seq><rdf:li>Ada Marlowe</rdf:li></rdf:Seq></dc:creator>"))};

    // The page's largest line fails the tests of a title, yet a reader takes it for one: it, not
    // the file's name, is the proposal.
    cases["a larger printed line before the file name"] = {
        QStringLiteral("scan_0001.pdf"),
        {{{{QStringLiteral("Final report on harbour dredging"), 24},
           {QStringLiteral("Abstract")},
           {QStringLiteral("lorem ipsum dolor sit amet, consectetur adipiscing elit sed do eiusmod")}}}},
        {{"title", "Final report on harbour dredging"}}};

    // A short form in the document information loses to the printed title; a declared title that
    // adds the subtitle printed smaller below it is kept whole.
    const auto declared_title = [](const char* title) {
        // The text goes into the XML as it is, so a title passed here must not hold characters
        // such as & or <.
        return xmp_packet(QStringLiteral("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">%1</rdf:li></rdf:Alt></dc:title>")
                              .arg(QString::fromUtf8(title)));
    };
    // All three words of the declared title also occur in the printed one, so the declared form
    // adds nothing and the fuller line on the page is kept.
    cases["the printed title outranks a short declared one"] = {
        QStringLiteral("short_form.pdf"),
        {{{{QStringLiteral("Ledgers of the Northern Ports and their trade in tides"), 20},
           {QStringLiteral("Jane Doe")},
           {QStringLiteral("Abstract")}}}},
        {{"title", "Ledgers of the Northern Ports and their trade in tides"}},
        {},
        declared_title("Northern ports trade")};
    // The printed title stops at "Ports", and its subtitle stands in a smaller size, 13 against
    // 20. The colon in the expected value can come only from the declared title, as the page
    // prints none.
    cases["a declared title completes the printed one with its subtitle"] = {
        QStringLiteral("subtitle.pdf"),
        {{{{QStringLiteral("Ledgers of the Northern Ports"), 20},
           {QStringLiteral("Trade and Tides"), 13},
           {QStringLiteral("Jane Doe")},
           {QStringLiteral("Abstract")}}}},
        {{"title", "Ledgers of the Northern Ports: Trade and Tides"}},
        {},
        declared_title("Ledgers of the Northern Ports: Trade and Tides")};

    // A plain XMP date comes from the template the file was made with; the printed year wins. A
    // publisher's cover date still comes first.
    cases["the printed year outranks a template's date"] = {
        QStringLiteral("template_date.pdf"),
        {{{{QStringLiteral("Sediment transport in tidal inlets of the north"), 18},
           {QStringLiteral("Journal of Harbour Studies 12 (2021) 45-67")},
           {QStringLiteral("Abstract")}}}},
        {{"year", 2021}},
        {},
        xmp_packet(QStringLiteral("<dc:date>2015-01-01</dc:date>"))};
    // The page is the same as in the case above, so the change from 2021 to 2022 comes from the
    // property alone: prism:coverDate beats the printed year, dc:date does not.
    cases["a cover date outranks the printed year"] = {
        QStringLiteral("cover_date.pdf"),
        {{{{QStringLiteral("Sediment transport in tidal inlets of the north"), 18},
           {QStringLiteral("Journal of Harbour Studies 12 (2021) 45-67")},
           {QStringLiteral("Abstract")}}}},
        {{"year", 2022}},
        {},
        xmp_packet(QStringLiteral("<prism:coverDate>2022-03-01</prism:coverDate>"))};

    // Two pages without lines. The empty expected object is stricter than a list of nulls: the
    // result must be {} as a whole, without even the keys that any text brings.
    cases["a scan without text"] = {QStringLiteral("scan.pdf"), {HintPage{}, HintPage{}}, json::Json::object()};

    {
        // A running head that cites the journal, a dated line, prose that names a journal and a
        // span of years: only the head and the dates count.
        HintPage page{{{QStringLiteral("Annals of Applied Arithmetic 160 (2008), 17-46"), 9},
                       {QStringLiteral("On the spacing of prime gaps in short intervals"), 18},
                       {QStringLiteral("Jane Doe and John Smith")},
                       {QStringLiteral("Received 12 March 2007; accepted 2 May 2008")},
                       {QStringLiteral("Abstract")}},
                      {}};
        // Puts 1997 and "journal literature" on the page, neither of which may reach the year or
        // the journal.
        for (const HintLine& line : prose())
            page.lines.push_back(line);
        // Shaped like a page range, but it is a span of years; the pages must stay 17-46 from the
        // running head.
        page.lines.push_back({QStringLiteral("Tables of the series cover 2008-2020 in full")});
        // The year 2008 stands in the running head and in the acceptance date, while 2007 is only
        // the date of receipt. Journal and pages both come from the head, although it is set
        // smaller than the title.
        cases["running head and citation line"] = {
            QStringLiteral("gaps.pdf"),
            {page},
            {{"journal", "Annals of Applied Arithmetic"},
             {"year", 2008},
             {"pages", "17-46"},
             {"source_type", "journal"},
             {"authors", json::Json::array({{{"last", "Doe"}, {"first", "Jane"}}, {{"last", "Smith"}, {"first", "John"}}})}}};
    }

    // Raised affiliation marks, affiliation lines, a project and a group of enthusiasts: only the
    // two people are authors, without their marks.
    cases["affiliations between title and abstract"] = {
        QStringLiteral("affiliations.pdf"),
        {{{{QStringLiteral("Fitting mixed models to sparse longitudinal data"), 18},
           {QStringLiteral("Mara Ellison"), 11, QStringLiteral("a")},
           {QStringLiteral("Tomas Verhoeven"), 11, QStringLiteral("b")},
           {QStringLiteral("aDepartment of Statistics, ETH Zurich")},
           {QStringLiteral("Debian Project")},
           {QStringLiteral("R Enthusiasts")},
           {QStringLiteral("Abstract")},
           {QStringLiteral("Peter Quince")}}}},
        {{"authors", json::Json::array({{{"last", "Ellison"}, {"first", "Mara"}}, {{"last", "Verhoeven"}, {"first", "Tomas"}}})}}};

    // Two neighbouring lines of the same size, 20, are joined with a space into one title. The
    // author list has a comma before "and", which must yield neither an empty name nor one that
    // begins with "and". The university line gives no journal.
    cases["a title over two lines"] = {
        QStringLiteral("twolines.pdf"),
        {{{{QStringLiteral("The Quillwork Framework:"), 20},
           {QStringLiteral("Drawing Multi-way Tables of Counts"), 20},
           {QStringLiteral("David Marlow, Ann Zeller, and Kurt Horvath")},
           {QStringLiteral("Wirtschaftsuniversit\u00e4t Wien, Austria")},
           {QStringLiteral("Abstract")}}}},
        {{"title", "The Quillwork Framework: Drawing Multi-way Tables of Counts"},
         {"authors", json::Json::array({{{"last", "Marlow"}, {"first", "David"}},
                                        {{"last", "Zeller"}, {"first", "Ann"}},
                                        {{"last", "Horvath"}, {"first", "Kurt"}}})},
         {"journal", nullptr},
         {"year", nullptr}}};

    // Lines that hold a role word, a society, a piece of the title or a lower-case given name.
    cases["no author rather than a wrong one"] = {
        QStringLiteral("roles.pdf"),
        {{{{QStringLiteral("Typesetting scores with Quill Engraver"), 18},
           {QStringLiteral("by Bilbo Baggins")},
           {QStringLiteral("Quill Engraver")},
           {QStringLiteral("TUGboat editors")},
           {QStringLiteral("y American Mathematical")},
           {QStringLiteral("Abstract")}}}},
        {{"authors", nullptr}, {"title", "Typesetting scores with Quill Engraver"}}};

    // Each expected value differs from what the page alone would give. The title takes its
    // capitals from the XMP, "J." and "A." become full given names, and the cover date's 2019 wins
    // over 1999 and 2003. DOI and journal are not printed on the page at all.
    cases["the file's declared metadata comes first"] = {
        QStringLiteral("declared.pdf"),
        {{{{QStringLiteral("Groundwater recharge under changing climate"), 18},
           {QStringLiteral("J. Doe and A. Yilmaz")},
           {QStringLiteral("Abstract")},
           {QStringLiteral("published in 1999 and 2003 as two reports")}}}},
        {{"title", "Groundwater Recharge under Changing Climate"},
         {"authors", json::Json::array({{{"last", "Doe"}, {"first", "Jane"}}, {{"last", "Yilmaz"}, {"first", "Ahmet"}}})},
         {"year", 2019},
         {"doi", "10.1234/gw.2019.7"},
         {"journal", "Hydrology Letters"}},
        {},
        xmp_packet(QStringLiteral("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Groundwater Recharge under Changing "
                                  "Climate</rdf:li></rdf:Alt></dc:title>"
                                  "<dc:creator><rdf:Seq><rdf:li>Jane Doe</rdf:li><rdf:li>Ahmet Yilmaz</rdf:li></rdf:Seq></dc:creator>"
                                  "<prism:doi>10.1234/gw.2019.7</prism:doi><prism:coverDate>2019-05-01</prism:coverDate>"
                                  "<prism:publicationName>Hydrology Letters</prism:publicationName>"))};

    {
        // A producer's left-overs and an organisation as author are passed over for the text.
        pdf::PdfMetadata info;
        // The title ends in the name of a draft file, so it says nothing of the work and the
        // printed line must win.
        info.title = QStringLiteral("Microsoft Word - draft3.doc");
        // Three capitalised words can pass for a person's name; "Team" gives the organisation
        // away.
        info.author = QStringLiteral("Quill Development Team");
        // The one case that fills info and leaves xmp empty, so it covers the way through the
        // document information.
        cases["implausible declared metadata is passed over"] = {
            QStringLiteral("leftovers.pdf"),
            {{{{QStringLiteral("Soil moisture in semi-arid grasslands"), 18},
               {QStringLiteral("Jane Doe")},
               {QStringLiteral("Abstract")}}}},
            {{"title", "Soil moisture in semi-arid grasslands"},
             {"authors", json::Json::array({{{"last", "Doe"}, {"first", "Jane"}}})}},
            info};
    }

    // The degree is split from the word "thesis" over two lines, yet both must be found: the first
    // gives the source type, the second "Doctoral". The year comes from the bare month line.
    cases["a thesis title page"] = {
        QStringLiteral("thesis.pdf"),
        {{{{QStringLiteral("Coastal erosion along the northern shore"), 18},
           {QStringLiteral("Ayse Kaya")},
           {QStringLiteral("A thesis submitted in partial fulfilment of the requirements")},
           {QStringLiteral("for the degree of Doctor of Philosophy (PhD)")},
           {QStringLiteral("June 2016")}}}},
        {{"source_type", "thesis"}, {"thesis_type", "Doctoral"}, {"year", 2016}}};

    {
        // "hypothesis", "synthesis" and "finally" in the body make neither a thesis nor a report;
        // printed page numbers 1 to 5 are the document's own count, not a range in a volume.
        std::vector<HintPage> pages(5, HintPage{prose(), {}});
        // Only the first page gets a title and headings; the other four keep nothing but prose.
        pages[0].lines.insert(pages[0].lines.begin(), {QStringLiteral("Soil moisture in semi-arid grasslands"), 18});
        // The offset of one keeps the title as the first line, with "Abstract" right below it.
        pages[0].lines.insert(pages[0].lines.begin() + 1, {QStringLiteral("Abstract")});
        pages[0].lines.push_back({QStringLiteral("1 Introduction")});
        for (const HintLine& line : prose())
            pages[0].lines.push_back(line);
        // Bait for a report: "final" appears here twice, once inside "Finally", but in running
        // text and not in a heading.
        pages[0].lines.push_back({QStringLiteral("Finally the final model was fitted as described")});
        // Footers run from 1 to 5 and so equal each page's place in the file. In the case with
        // footers from 101 the same kind of number does give a range.
        for (int i = 0; i < 5; ++i)
            pages[std::size_t(i)].footer = QString::number(i + 1);
        // The type and the venue are separate guesses: the document counts as a journal article
        // although no journal is named, so the journal key stays absent. The 1997 in the prose
        // must not become the year.
        cases["body words and page numbers say nothing of the work"] = {
            QStringLiteral("body.pdf"), pages,
            {{"source_type", "journal"}, {"pages", nullptr}, {"journal", nullptr}, {"year", nullptr}}};
    }

    // What a reader of the first page would not take for a title, an author or a venue.
    cases["a citation line in display type is no title"] = {
        QStringLiteral("citation.pdf"),
        {{{{QStringLiteral("Electronic Communications in Probability, article no. 12, pp. 1-10"), 15},
           {QStringLiteral("Sharp bounds for coupling times"), 16, {}, {}, 8},
           {QStringLiteral("Jane Doe")},
           {QStringLiteral("Abstract")}}}},
        {{"title", "Sharp bounds for coupling times"}, {"issue", nullptr}}};

    {
        // The title is set only a little larger than long lines of running text.
        HintPage page{{{QStringLiteral("Notes on the quill format"), 12}, {QStringLiteral("Jane Doe")}}, {}};
        // The repeated lines are full sentences at the default size. They fill nearly the whole
        // page, so the short title has to stand out against them by little more than one line's
        // size.
        for (int i = 0; i < 6; ++i)
            page.lines.push_back({QStringLiteral("The quill class accepts many of the options of the article class and "
                                                 "suppresses the font size selection of its own.")});
        cases["running text is no title"] = {QStringLiteral("sentences.pdf"), {page},
                                             {{"title", "Notes on the quill format"}}};
    }

    // The producer turned the title's line break into a comma.
    cases["a declared title's comma at a line break"] = {
        QStringLiteral("modelo.pdf"),
        {{{{QStringLiteral("Modelo Can\u00f4nico de"), 20},
           {QStringLiteral("Trabalho Acad\u00eamico com quillTeX"), 20},
           {QStringLiteral("Jo\u00e3o Silva")},
           {QStringLiteral("Bras\u00edlia, DF")}}}},
        {{"title", "Modelo Can\u00f4nico de Trabalho Acad\u00eamico com quillTeX"}, {"source_type", "thesis"}},
        {},
        xmp_packet(QStringLiteral("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Modelo Can\u00f4nico de, Trabalho "
                                  "Acad\u00eamico com quillTeX</rdf:li></rdf:Alt></dc:title>"))};

    // \LaTeX and \TeX draw a raised small A and a lowered E.
    cases["the LaTeX and TeX logos in a title"] = {
        QStringLiteral("logo.pdf"),
        {{{{QStringLiteral("Quill tables in L"), 20, {},
            "/HE 14 Tf 5 Ts (A) Tj /HE 20 Tf 0 Ts (T) Tj -4 Ts (E) Tj 0 Ts (X and plain T) Tj -4 Ts (E) Tj 0 Ts (X) Tj"},
           {QStringLiteral("Jane Doe")}}}},
        {{"title", "Quill tables in LaTeX and plain TeX"}}};

    // "Technical Support" and "Electronic Products" have the shape of a given and a family name,
    // and "P. O. Box" looks like initials before one. None of the lines is a person, so the key
    // must be absent rather than hold a wrong name.
    cases["office and address lines are no authors"] = {
        QStringLiteral("address.pdf"),
        {{{{QStringLiteral("Instructions for preparing a manuscript"), 18},
           {QStringLiteral("Technical Support")},
           {QStringLiteral("Electronic Products")},
           {QStringLiteral("P. O. Box")},
           {QStringLiteral("Quill Street, Springfield IL 62704")},
           {QStringLiteral("support@example.org")},
           {QStringLiteral("Abstract")}}}},
        {{"authors", nullptr}}};

    // Declared lists whose family names the page does not print: one written family name
    // first, whose given names stand where the family names belong, and one with a name the page
    // lacks, though it names the first author in passing.
    cases["given names alone are no declared authors"] = {
        QStringLiteral("given.pdf"),
        {{{{QStringLiteral("Fitting mixed models to sparse longitudinal data"), 18},
           {QStringLiteral("Benjamin Bolker and Steven Walker")},
           {QStringLiteral("Abstract")}}}},
        {{"authors", json::Json::array({{{"last", "Bolker"}, {"first", "Benjamin"}}, {{"last", "Walker"}, {"first", "Steven"}}})}},
        {},
        xmp_packet(QStringLiteral("<dc:creator><rdf:Seq><rdf:li>Bolker Ben</rdf:li><rdf:li>Walker Steve</rdf:li></rdf:Seq></dc:creator>"))};
    // Max Mustermann is nowhere on the page, so the declared list is dropped whole and not cut
    // down to Jane Doe. Her name in the sentence below the abstract does not make her an author
    // either.
    cases["a declared list with a name the page lacks"] = {
        QStringLiteral("unprinted.pdf"),
        {{{{QStringLiteral("Fitting mixed models to sparse longitudinal data"), 18},
           {QStringLiteral("Abstract")},
           {QStringLiteral("We follow the models of Jane Doe for sparse data")}}}},
        {{"authors", nullptr}},
        {},
        xmp_packet(QStringLiteral("<dc:creator><rdf:Seq><rdf:li>Jane Doe</rdf:li><rdf:li>Max Mustermann</rdf:li></rdf:Seq></dc:creator>"))};

    // The name keeps its printed capitals. This differs from publishers, where an institution in
    // capitals is set in title case, as a row of guesses_over_page_texts_data expects.
    cases["a journal named in capitals is taken whole"] = {
        QStringLiteral("capitals.pdf"),
        {{{{QStringLiteral("ISRAEL JOURNAL OF MATHEMATICS 231 (2019), 1-20"), 9},
           {QStringLiteral("On the spacing of prime gaps in short intervals"), 18},
           {QStringLiteral("Jane Doe")},
           {QStringLiteral("Abstract")}}}},
        {{"journal", "ISRAEL JOURNAL OF MATHEMATICS"}, {"source_type", "journal"}}};

    // The line has the build of a citation, with a name, a year and a page range, but no volume
    // number and no word for a periodical. The name before the comma must not be taken for a
    // journal.
    cases["a publisher's line is no venue"] = {
        QStringLiteral("publisher.pdf"),
        {{{{QStringLiteral("Some Publisher, 2018, 1-12"), 9},
           {QStringLiteral("On the spacing of prime gaps in short intervals"), 18},
           {QStringLiteral("Jane Doe")},
           {QStringLiteral("Abstract")}}}},
        {{"journal", nullptr}}};

    // A note on a short document with no abstract: a report, whose authors' affiliation is no
    // publisher; a manual's publishing house is.
    cases["an affiliation is no publisher"] = {
        QStringLiteral("affiliation.pdf"),
        {{{{QStringLiteral("Spline terms in mixed models"), 18},
           {QStringLiteral("Jane Doe")},
           {QStringLiteral("Quill University")},
           {QStringLiteral("1 Introduction")}}}},
        {{"source_type", "report"}, {"publisher", nullptr}}};
    // "Press" marks a publishing house, so the line counts as publisher even below an author,
    // where "Quill University" in the case above does not. It must not appear as a journal as
    // well.
    cases["a publisher's line names the publisher"] = {
        QStringLiteral("press.pdf"),
        {{{{QStringLiteral("The Quill Engraver Handbook"), 24}, {QStringLiteral("Jane Doe")}, {QStringLiteral("Quill Press")}}}},
        {{"source_type", "report"}, {"publisher", "Quill Press"}, {"journal", nullptr}}};

    // A zero is a blank the template leaves to be filled in. Both keys must be absent, not "0";
    // the year 2060 is not checked here.
    cases["a template's zero volume and issue"] = {
        QStringLiteral("zero.pdf"),
        {{{{QStringLiteral("Quill Letters, Volume 0 (2060), No. 0"), 9},
           {QStringLiteral("The quill macros for authors"), 18},
           {QStringLiteral("Abstract")}}}},
        {{"volume", nullptr}, {"issue", nullptr}}};

    // "Tese" gives the type and "Doutorado" the degree. The reported values stay in English
    // whatever the language of the page.
    cases["Portuguese thesis words"] = {
        QStringLiteral("tese.pdf"),
        {{{{QStringLiteral("Erosão costeira no litoral norte"), 18},
           {QStringLiteral("Ana Souza")},
           {QStringLiteral("Tese apresentada ao Programa de Doutorado em Geografia")}}}},
        {{"source_type", "thesis"}, {"thesis_type", "Doctoral"}}};

    // The word is in capitals and carries an accent, so matching has to ignore case but respect
    // the È. The degree is left unchecked.
    cases["French thesis words, and English these is none"] = {
        QStringLiteral("these.pdf"),
        {{{{QStringLiteral("L'\u00e9rosion c\u00f4ti\u00e8re du littoral nord"), 18},
           {QStringLiteral("Marie Dupont")},
           {QStringLiteral("TH\u00c8SE pour obtenir le grade de docteur")}}}},
        {{"source_type", "thesis"}}};

    // The counterpart to the case above: if accents were dropped before matching, "These" at the
    // start of a line would read as the French word and turn these notes into a thesis.
    cases["the English word these is no thesis"] = {
        QStringLiteral("notes.pdf"),
        {{{{QStringLiteral("Notes on the quill macros"), 18},
           {QStringLiteral("These notes describe the macros")},
           {QStringLiteral("Jane Doe")}}}},
        {{"source_type", "report"}}};

    {
        // A long manual: a guide's title, a contents list, the word journal in passing.
        std::vector<HintPage> pages(60, HintPage{filler(), {}});
        // Replaces the filler on the first page alone; the other 59 pages keep it and give the
        // document its length.
        pages[0].lines = {{QStringLiteral("Quill Engraver User Guide"), 24},
                          {QStringLiteral("Release 2.1")},
                          {QStringLiteral("Contents")},
                          {QStringLiteral("1 Getting started")},
                          {QStringLiteral("The journal of changes lists what each release brought to the conference of users")}};
        // "Journal" and "conference" both occur in the last line, but in passing. With 60 pages
        // the guide is a book, while the one-page handbook in an earlier case is a report.
        cases["a manual is neither article nor conference paper"] = {
            QStringLiteral("manual.pdf"), pages, {{"source_type", "book"}, {"journal", nullptr}}};
    }

    Q_UNUSED(year);
    return cases;
}

} // namespace

// Each table of rows has a slot that fills it and a slot of the same name, without _data, that Qt
// runs once per row. Qt picks the pairs by name, so both must be renamed together.
class TestMetadataHints : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so files made for one row stay until the end of the run
    // and need paths of their own.
    QTemporaryDir _dir;

private Q_SLOTS:
    // Qt runs this first and skips all test functions if it fails, so they can rely on the
    // directory.
    void initTestCase() { QVERIFY(_dir.isValid()); }

    void hints_from_generated_pdfs_data()
    {
        QTest::addColumn<QString>("name");
        // The loop keeps the temporary map alive to its end. Only the name goes into the row, and
        // the test looks the case up again by it.
        for (const auto& [name, unused] : hint_cases())
            QTest::newRow(qPrintable(name)) << name;
    }

    // Takes one case the whole way: it writes the PDF, adds the declared metadata where there is
    // some, extracts the hints and compares the listed keys.
    void hints_from_generated_pdfs()
    {
        QFETCH(QString, name);
        // Copies the case, since the map it comes from is gone after this statement and a
        // reference into it would dangle.
        const HintCase item = hint_cases().at(name);
        // The file name is itself an input and cannot be made unique, and two cases are both
        // called notes.pdf. Each case therefore gets its own folder, named by a hash because case
        // names hold spaces and apostrophes.
        const QString folder = QDir(_dir.path()).filePath(QString::number(qHash(name)));
        QDir().mkpath(folder);
        const QString path = test::make_hint_pdf(folder, item.file_name, item.pages);
        QVERIFY2(!path.isEmpty(), "mutool create failed");
        // Cases that declare nothing skip the rewrite, so the extraction also sees files just as
        // they were generated.
        if (!item.info.is_empty() || !item.xmp.isEmpty()) {
            pdf::PdfWriter writer = pdf::PdfWriter::edit(path);
            writer.set_metadata(item.info);
            writer.set_xmp_metadata(item.xmp);
            // Saves beside the original and not over it, since the writer was opened on that path.
            writer.save(path + QStringLiteral(".tmp"));
            // QFile::rename does not overwrite an existing file, so the original has to go first.
            // The final path must stay the same because the hints may draw on the file name.
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::rename(path + QStringLiteral(".tmp"), path));
        }
        const json::Json hints = extract_manual_metadata_hints(path);
        // An empty expected object means nothing may be found at all. Without this branch the loop
        // below would have no keys to check, and the row would go on to demand the standing keys.
        if (item.expected.empty()) {
            QCOMPARE(QString::fromStdString(hints.dump()), QStringLiteral("{}"));
            return;
        }
        // Compares JSON text and not values, so the type counts too: the number 2019 and the
        // string "2019" differ by the quotes.
        for (const auto& [key, value] : item.expected.items()) {
            // A key that is present but holds null dumps as "null" and fails against "absent", so
            // the extraction must leave a key out when it has no value.
            const QString actual = hints.contains(key) ? QString::fromStdString(hints[key].dump()) : QStringLiteral("absent");
            const QString wanted = value.is_null() ? QStringLiteral("absent") : QString::fromStdString(value.dump());
            QVERIFY2(actual == wanted, qPrintable(QStringLiteral("%1: got %2, want %3 in %4")
                                                      .arg(QString::fromStdString(key), actual, wanted,
                                                           QString::fromStdString(hints.dump()))));
        }
        // Keys that are always there, once there is any text.
        for (const char* key : {"source_type", "language", "_container_likely", "_container_confidence"})
            QVERIFY2(hints.contains(key), key);
    }

    // Real files from TeX Live's documentation packages, as Debian installs them: class samples,
    // journal and conference templates, a user group's article and a long manual. Each row names
    // a key and what the first pages print for it ("absent": nothing that can be read as such;
    // authors by given and family name, "; " between them).
    void hints_from_real_pdfs_data()
    {
        // Several rows read the same file for different keys, so each row opens and extracts it
        // again.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("key");
        // Holds what dump() gives: strings carry their JSON quotes and numbers do not. Authors are
        // the exception, written as a plain list because the test flattens them first.
        QTest::addColumn<QString>("expected");
        // The prefix of all the paths below. On a system that keeps these documents elsewhere the
        // rows are skipped.
        const QString latex = QStringLiteral("/usr/share/doc/texlive-doc/latex/");
        // The text layer's spacing accents, footnote marks and letter-spaced capitals lose to the
        // clean declared title.
        QTest::newRow("accents read apart from their letters") << latex + "aomart/aomfrench.pdf" << "title"
                                                               << "\"Th\u00e9or\u00e8me int\u00e9gral de Cauchy\"";
        QTest::newRow("footnote marks after the title") << latex + "elsarticle/elstest-1p.pdf" << "title"
                                                        << "\"This is a specimen ab title\"";
        QTest::newRow("letter-spaced capitals below the authors")
            << latex + "classicthesis/ClassicThesis.pdf" << "title" << "\"A Classic Thesis Style\"";
        // Names in small capitals above the title; a first author's name with a spacing accent.
        QTest::newRow("authors in small capitals above the title")
            << latex + "classicthesis/ClassicThesis.pdf" << "authors"
            << "Andr\u00e9 Miede; Ivo Pletikosi\u0107";
        QTest::newRow("first author's accent") << latex + "coverpage/ECCV06Sample.pdf" << "authors"
                                               << "Matthias M\u00fchlich; Til Aach";
        // Two names set side by side are the authors, not the title.
        QTest::newRow("names side by side are no title")
            << latex + "ejpecp/sample.pdf" << "title" << "\"Introduction to the ejpecp Class Version 1.11.1\"";
        // Belongs with the row above: the same file must give the printed names here and keep them
        // out of the title there.
        QTest::newRow("names side by side are the authors")
            << latex + "ejpecp/sample.pdf" << "authors"
            << "Krzysztof Burdzy; Djalil Chafa\u00ef";
        // A title in bold body type carrying the TeX logo, under a draft's date stamp.
        QTest::newRow("bold title with a logo") << latex + "lazylist/lazylist.pdf" << "title"
                                                << "\"Lists in TeX\u2019s Mouth\"";
        QTest::newRow("author under a bold title") << latex + "lazylist/lazylist.pdf" << "authors"
                                                   << "Alan Jeffrey";
        // The stamp does print a date, but the day of a draft is not the year of the work, so the
        // key must be missing.
        QTest::newRow("a draft stamp dates nothing") << latex + "lazylist/lazylist.pdf" << "year" << "absent";
        // A 600-page manual whose cover names only the work: its title page names author and date.
        QTest::newRow("manual's author on its title page") << latex + "memoir/memman.pdf" << "authors"
                                                           << "Peter Wilson";
        // Without quotes, as the year is stored as a number; the source type below is a string and
        // has them.
        QTest::newRow("manual's date on its title page") << latex + "memoir/memman.pdf" << "year" << "2022";
        QTest::newRow("a manual is a book") << latex + "memoir/memman.pdf" << "source_type" << "\"book\"";
        // A conference template's placeholders and the day it was typeset are no facts.
        QTest::newRow("template's year") << latex + "acmart/samples/sample-sigconf.pdf" << "year" << "absent";
        QTest::newRow("template's venue sentence") << latex + "acmart/samples/sample-sigconf.pdf" << "journal" << "absent";
    }

    void hints_from_real_pdfs()
    {
        QFETCH(QString, path);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        // Skips just this row when the file is not installed, so the suite still passes on a
        // machine without the documentation packages.
        if (!QFileInfo::exists(path))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (TeX Live documentation packages)").arg(path)));
        const json::Json hints = extract_manual_metadata_hints(path);
        const std::string name = key.toStdString();
        QString actual = hints.contains(name) ? QString::fromStdString(hints[name].dump()) : QStringLiteral("absent");
        // Turns the array of objects into the form used in the rows: first name, space, last name,
        // joined by "; ". Two authors thus read "Alan One; Ben Two". The order is kept, so authors
        // in the wrong order fail.
        if (name == "authors" && hints.contains(name)) {
            QStringList names;
            // A missing part counts as empty and leaves a stray space in the name, which makes the
            // comparison fail instead of passing unnoticed.
            for (const json::Json& author : hints[name])
                names.append(json::to_qstring(author.value("first", std::string())) + QLatin1Char(' ')
                             + json::to_qstring(author.value("last", std::string())));
            actual = names.join(QStringLiteral("; "));
        }
        QVERIFY2(actual == expected, qPrintable(QStringLiteral("got %1, want %2 in %3")
                                                    .arg(actual, expected, QString::fromStdString(hints.dump()))));
    }

    // A missing file and one that is not a PDF must both end in an empty result, not in an
    // exception.
    void unreadable_files_give_the_empty_mapping()
    {
        const QString missing = _dir.filePath(QStringLiteral("missing.pdf"));
        QVERIFY(extract_manual_metadata_hints(missing).empty());
        QFile junk(_dir.filePath(QStringLiteral("junk.pdf")));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not a pdf at all");
        // Closing writes out the buffered bytes, so the extraction finds the junk text and not an
        // empty file.
        junk.close();
        QVERIFY(extract_manual_metadata_hints(junk.fileName()).empty());
    }

    // The expected value is the larger side's share of both scores, rounded to two places and held
    // between 0.52 and 0.97. The rows cover the rounding, both directions and both bounds.
    void confidence_is_rounded_half_to_even_within_its_bounds_data()
    {
        QTest::addColumn<int>("container");
        QTest::addColumn<int>("standalone");
        QTest::addColumn<double>("expected");
        // 5 / 8 = 0.625 lies exactly between two steps and goes to the even digit, 0.62. Ordinary
        // rounding half up would give 0.63.
        QTest::newRow("5 of 8") << 5 << 3 << 0.62;
        // 7 / 8 = 0.875 is also a tie, but here the even digit lies above it: 0.88.
        QTest::newRow("7 of 8") << 7 << 1 << 0.88;
        // The larger side counts whichever it is: 6 / 8 = 0.75, not 2 / 8.
        QTest::newRow("standalone side larger") << 2 << 6 << 0.75;
        // Both scores are zero, so there is no share to compute; the lower bound must come back
        // without a division by zero.
        QTest::newRow("nothing either way") << 0 << 0 << 0.52;
        // 4 / 8 = 0.5 falls below the lower bound and is raised to 0.52.
        QTest::newRow("even split") << 4 << 4 << 0.52;
        // 13 / 13 = 1 is cut to the upper bound, so even one-sided evidence never counts as
        // certain.
        QTest::newRow("container only") << 13 << 0 << 0.97;
    }

    void confidence_is_rounded_half_to_even_within_its_bounds()
    {
        QFETCH(int, container);
        QFETCH(int, standalone);
        QFETCH(double, expected);
        // QCOMPARE allows doubles only a tiny relative difference, so 0.62 and 0.63 stay clearly
        // apart.
        QCOMPARE(_container_confidence(container, standalone), expected);
    }

    // The input-level guesses, where a PDF cannot carry the text (other scripts, far-future years).
    void guesses_over_page_texts_data()
    {
        QTest::addColumn<QStringList>("pages");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        const QString cyrillic = QStringLiteral("Исследование языка и культуры в современном обществе ") .repeated(3);
        QTest::newRow("Cyrillic text") << QStringList{cyrillic} << "language" << "\"ru\"";
        // Hiragana and katakana without a single Chinese character, so the kana alone must be
        // enough to tell Japanese.
        const QString kana = QStringLiteral("これはテストのぶんしょうです。ひらがなとカタカナ");
        QTest::newRow("kana text") << QStringList{kana} << "language" << "\"ja\"";
        // The test passes 2026 as the current year, so 2027 is the last year allowed and 2099 is
        // out of range.
        QTest::newRow("year past next year is no year")
            << QStringList{QStringLiteral("A study of future things and such\nPlanned for 2099")} << "year" << "absent";
        // The degree keeps its apostrophe in the stored value, and the line supplies the source
        // type as well.
        QTest::newRow("thesis degree")
            << QStringList{QStringLiteral("A study of coastal erosion processes\nMaster's thesis")} << "thesis_type"
            << "\"Master's\"";
        // Both degree words stand on one line. "Doctoral" must win although "master" is there too,
        // here only as part of "master plan".
        QTest::newRow("doctoral wins over master")
            << QStringList{QStringLiteral("A study of coastal erosion processes\nPhD thesis, master plan")}
            << "thesis_type" << "\"Doctoral\"";
        // The three characters ";)." at the end are cut off, while the dot inside "XYZ.12" stays.
        // The opening bracket and "see" in front do not belong to the DOI.
        QTest::newRow("DOI loses trailing punctuation, in lower case")
            << QStringList{QStringLiteral("A study of coastal erosion processes\n(see 10.5555/XYZ.12;).")} << "doi"
            << "\"10.5555/xyz.12\"";
        // The last line would do as a journal name, but the text is a thesis, and a thesis has no
        // journal.
        QTest::newRow("journal only kept for journals")
            << QStringList{QStringLiteral("A study of coastal erosion processes\nmaster's thesis\nJournal of Coasts")}
            << "journal" << "absent";
        QTest::newRow("all-capital institution title-cased")
            << QStringList{QStringLiteral("A STUDY OF COASTAL EROSION PROCESSES\nMASTER'S THESIS\nEGE ÜNIVERSITESI")}
            << "publisher" << "\"Ege Üniversitesi\"";
    }

    // Hands the texts straight to the inner function, without a PDF, font sizes or declared
    // metadata. What is found can come only from the words on the page.
    void guesses_over_page_texts()
    {
        QFETCH(QStringList, pages);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        MetadataHintInput input;
        input.file_name = QStringLiteral("x.pdf");
        // Set by hand to match the texts, because no document is opened that could supply it.
        input.page_count = int(pages.size());
        input.page_texts = pages;
        // The year is fixed and not read from the clock, so the row with 2099 gives the same
        // result whenever the test is run.
        const json::Json hints = metadata_hints_from_input(input, 2026);
        const std::string name = key.toStdString();
        const QString actual = hints.contains(name) ? QString::fromStdString(hints[name].dump()) : QStringLiteral("absent");
        QVERIFY2(actual == expected, qPrintable(QString::fromStdString(hints.dump())));
    }

    // A marker is a line near the top or the bottom that holds a page number and at most a short
    // prefix. The rows show what counts and what does not.
    void page_markers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected"); // 0: no marker
        // The line break at the end leaves an empty piece behind the number, which must not hide
        // it.
        QTest::newRow("bare number at the bottom") << "Body text line\nmore text\n12\n" << 12;
        // "sayfa" is Turkish for page, so prefixes are not limited to English.
        QTest::newRow("prefixed") << "Body\nsayfa 7\n" << 7;
        QTest::newRow("page with dot") << "Body\np. 45\n" << 45;
        // The number is the first line here, and the last line is plain text, so the head of the
        // page has to be searched too.
        QTest::newRow("number in the head") << "3\nBody\nline\n" << 3;
        // The line starts with the prefix and a number, but further words follow, so it is a
        // phrase and not a marker.
        QTest::newRow("too long") << "Body\npage 12 of the document\n" << 0;
        // A bare 0 stands where a page number would, but pages do not count from zero, so it must
        // give no marker.
        QTest::newRow("zero") << "Body\n0\n" << 0;
        // Five digits are too long for a page number; they must be refused outright and not cut to
        // a shorter one.
        QTest::newRow("five digits") << "Body\n12345\n" << 0;
    }

    void page_markers()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        // value_or(0) turns an empty result into the 0 by which the rows say "no marker".
        QCOMPARE(int(hint_page_marker(text).value_or(0)), expected);
    }
};

QTEST_GUILESS_MAIN(TestMetadataHints)
#include "test_metadata_hints.moc"
