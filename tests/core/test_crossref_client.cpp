/*
 * Runs MetadataLookup against a local HTTPS server that plays Crossref, OpenAlex and DataCite, and
 * checks the records, warnings, log lines and requests that result. initTestCase() starts the
 * server, points one shared lookup at it and routes canned answers by DOI; a test then asks for a
 * DOI whose answers lead down one path, such as Crossref alone or a fall-back to the others. The
 * table-driven tests call the normalizing and parsing functions directly, without a request. The
 * order of the slots matters: the server's request list grows over the whole run, and some tests
 * expect that no earlier one has reached a fall-back registry.
 */
#include "app_info.h"
#include "core/crossref_client.h"
#include "core/log.h"
#include "formats/apa7.h"
#include "formats/apa7_doi_lookup.h"
#include "support/https_test_server.h"

#include <QFile>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace velmoran;
using namespace std::chrono_literals;
using velmoran::test::HttpsTestServer;
using velmoran::test::TestRequest;
using velmoran::test::TestResponse;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the run when the file is missing; an empty body served in its place would look like a
// malformed answer from a registry and fail some test far from the cause.
QByteArray fixture(const QString& name)
{
    QFile file(QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/metadata_lookup/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing fixture %s", qPrintable(name));
    }
    return file.readAll();
}

// The handler keeps its own copy of body and status, because the server calls it long after this
// function has returned and possibly more than once. The assignment to headers replaces whatever
// text() had put there.
velmoran::test::TestHandler serving(QByteArray body, int status = 200)
{
    return [body, status](const TestRequest&) {
        TestResponse response = TestResponse::text(body, status);
        response.headers = {{"Content-Type", "application/json"}};
        return response;
    };
}

// A record's value as text: strings as they are, anything else as JSON.
QString field(const json::Json& record, const char* key)
{
    const json::Json& value = record.at(key);
    return value.is_string() ? json::to_qstring(value.get<std::string>()) : json::to_qstring(json::dump(value));
}

// Lets a test write its expected record as JSON text. Both sides are then compared as dumps, so a
// key too many or too few fails just like a wrong value.
json::Json parsed(const char* text)
{
    return json::parse(QByteArray(text));
}

// Has to match the text from get_last_warning() character for character, so a change of the
// wording there has to be made here too.
const char* const INCOMPLETE_WARNING =
    "DOI metadata was found, but volume/issue/pages could not be fully resolved automatically. "
    "Please verify these fields manually.";

} // namespace

class TestCrossrefClient : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<HttpsTestServer> _server;
    std::unique_ptr<MetadataLookup> _lookup;
    // Guards _log, because the sink runs on whichever thread logs, and some tests start lookups on
    // threads of their own.
    std::mutex _log_mutex;
    QStringList _log;

    // Requests whose path starts with `prefix`.
    int requests_to(const QByteArray& prefix) const
    {
        // Counts from the start of the server, not of the test. A test that cannot rely on zero
        // takes the count before its lookup and compares with it afterwards.
        int count = 0;
        for (const TestRequest& request : _server->requests()) {
            count += request.path.startsWith(prefix) ? 1 : 0;
        }
        return count;
    }

    // Hands over the lines and empties the list under one lock, so a line logged meanwhile is
    // neither lost nor read twice. Tests call it once to drop what earlier tests left, and again
    // after the lookup to read their own lines.
    QStringList take_log()
    {
        std::lock_guard lock(_log_mutex);
        return std::exchange(_log, {});
    }

    // The segment is given as it appears in the request, already percent-encoded: 10.1000/journal
    // is routed as 10.1000%2Fjournal.
    void crossref(const QByteArray& doi_segment, QByteArray body, int status = 200)
    {
        _server->route("/crossref/works/" + doi_segment, serving(std::move(body), status));
    }
    void openalex(const QByteArray& doi_segment, QByteArray body, int status = 200)
    {
        _server->route("/openalex/works/https://doi.org/" + doi_segment, serving(std::move(body), status));
    }
    void datacite(const QByteArray& doi_segment, QByteArray body, int status = 200)
    {
        _server->route("/datacite/dois/" + doi_segment, serving(std::move(body), status));
    }

private Q_SLOTS:
    void initTestCase()
    {
        _server = std::make_unique<HttpsTestServer>(500);
        // The DataCite address ends in a slash and the other two do not. The routes above expect a
        // single slash after each base, so both forms have to be joined properly.
        _lookup = std::make_unique<MetadataLookup>(MetadataLookupEndpoints{
            _server->url(QStringLiteral("/crossref")), _server->url(QStringLiteral("/openalex")),
            _server->url(QStringLiteral("/datacite/")), _server->ca_file()});
        // Captures this, so it has to be detached before the test object goes away;
        // cleanupTestCase() does that first.
        logging::set_sink([this](LogLevel level, const QString&, const QString& message, const QString&) {
            std::lock_guard lock(_log_mutex);
            // Stored as level, blank, message, so a filter can ask for the level as well, as in
            // "WARNING OpenAlex fallback failed".
            _log << log_level_name(level) + u' ' + message;
        });
        const QByteArray not_found = R"({"status": "error", "message": [{"type": "not-found"}]})";

        // These three need no second registry. They have no OpenAlex or DataCite route, and the
        // journal and book tests also check that neither was asked.
        crossref("10.1000%2Fjournal", fixture(QStringLiteral("crossref_journal_article.json")));
        crossref("10.1000%2Fbook", fixture(QStringLiteral("crossref_book.json")));
        crossref("10.1000%2Fonline", fixture(QStringLiteral("crossref_online_only.json")));

        // Crossref does not know this DOI and OpenAlex has the full record. The DataCite route is
        // there to show that it stays unused.
        crossref("10.1000%2Fgone", not_found, 404);
        openalex("10.1000%2Fgone", fixture(QStringLiteral("openalex_complete.json")));
        datacite("10.1000%2Fgone", fixture(QStringLiteral("datacite_name_only.json")));

        // Crossref lacks the issue, OpenAlex fails on its null location, and DataCite answers but
        // has no issue either, so the lookup goes through all three registries.
        crossref("10.1000%2Fnoissue", fixture(QStringLiteral("crossref_article_missing_issue.json")));
        openalex("10.1000%2Fnoissue", fixture(QStringLiteral("openalex_primary_location_null.json")));
        datacite("10.1000%2Fnoissue", fixture(QStringLiteral("datacite_name_only.json")));

        crossref("10.1000%2Fnomessage", fixture(QStringLiteral("crossref_no_message.json")));
        openalex("10.1000%2Fnomessage", not_found, 404);
        datacite("10.1000%2Fnomessage", not_found, 404);

        crossref("10.1000%2Fnotobject", fixture(QStringLiteral("crossref_not_object.json")));
        openalex("10.1000%2Fnotobject", not_found, 404);
        datacite("10.1000%2Fnotobject", fixture(QStringLiteral("datacite_name_only.json")));

        // The encoded form of 10.1000/a?b#c/../d: the question mark becomes %3F, the hash %23 and
        // each slash %2F, while the dots stay.
        crossref("10.1000%2Fa%3Fb%23c%2F..%2Fd", fixture(QStringLiteral("crossref_book.json")));
    }

    void cleanupTestCase()
    {
        // Taken down in the reverse order of the set-up: the sink that uses this object, then the
        // lookup that talks to the server, then the server.
        logging::detach_sink();
        _lookup.reset();
        _server.reset();
    }

    // An empty expected value means that the input is refused as a DOI. The other rows show what
    // is stripped around a DOI and what has to survive inside it.
    void normalize_doi_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        const QString doi = QStringLiteral("10.1000/abc.def");
        QTest::newRow("label and final period") << "doi: 10.1000/ABC.DEF." << doi;
        QTest::newRow("label without blanks") << "DOI:10.1000/abc.def" << doi;
        QTest::newRow("resolver link") << "https://doi.org/10.1000/ABC.DEF" << doi;
        QTest::newRow("old resolver link") << "HTTP://dx.doi.org/10.1000/abc.def" << doi;
        QTest::newRow("angle brackets") << "<10.1000/abc.def>" << doi;
        QTest::newRow("quotes") << "\"'10.1000/abc.def'\"" << doi;
        QTest::newRow("trailing punctuation") << "10.1000/abc.def,;:" << doi;
        // One pass over the punctuation is not enough here: the full stop has to come off before
        // the parenthesis is at the end, where it is dropped for want of an opening one.
        QTest::newRow("unbalanced closing parenthesis") << "10.1000/abc.def)." << doi;
        QTest::newRow("unbalanced bracket then blank") << "10.1000/abc.def ]" << doi;
        QTest::newRow("another host is no resolver") << "https://example.org/10.1000/abc.def" << "";
        QTest::newRow("unbalanced brace then full stop") << "10.1000/abc.def}." << doi;
        QTest::newRow("non-ASCII suffix lower-cased") << "10.1000/ÄBÇ" << "10.1000/äbç";
        QTest::newRow("balanced parentheses stay") << "10.1000/abc(2001)def" << "10.1000/abc(2001)def";
        // Ends in a closing parenthesis as well, but this one has its partner and belongs to the
        // DOI.
        QTest::newRow("balanced pair at the end stays") << "10.1000/abc(12)" << "10.1000/abc(12)";
        // Together with the next two rows this sets the bounds of the number after "10.": nine
        // digits pass, while three and ten are refused. The four digits of 10.1000 pass
        // throughout.
        QTest::newRow("nine-digit prefix") << "10.123456789/x" << "10.123456789/x";
        QTest::newRow("three-digit prefix") << "10.100/abc" << "";
        QTest::newRow("ten-digit prefix") << "10.1234567890/abc" << "";
        QTest::newRow("no suffix") << "10.1000/" << "";
        QTest::newRow("blank inside") << "10.1000/abc def" << "";
        QTest::newRow("control character") << "10.1000/abc\tdef" << "";
        QTest::newRow("not a DOI") << "hello" << "";
        QTest::newRow("empty") << "   " << "";
        // The prefix "10.1000/" has 8 characters, so this input has 8 + 2041 = 2049 and is
        // refused, while the next row has 8 + 2040 = 2048 and is the longest that passes.
        QTest::newRow("too long") << QString(QStringLiteral("10.1000/") + QString(2041, u'x')) << "";
        QTest::newRow("longest allowed")
            << QString(QStringLiteral("10.1000/") + QString(2040, u'x'))
            << QString(QStringLiteral("10.1000/") + QString(2040, u'x'));
    }

    void normalize_doi()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(_normalize_doi(input), expected);
    }

    // The expected values hold digits and at most one plain hyphen: labels, letters, blanks and
    // the longer dashes are gone. Text without a digit gives an empty value.
    void normalize_pages_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("electronic page") << "e1234" << "1234";
        QTest::newRow("en dash with blanks") << QString::fromUtf8("12 \u2013 19") << "12-19";
        QTest::newRow("em dash") << QString::fromUtf8("pp. 5\u20147") << "5-7";
        // A number is limited to six digits, and without a dash the first six count.
        QTest::newRow("seven digits") << "1234567" << "123456";
        // In a range the six digits next to the dash count on the left and the first six after it
        // on the right: 1234567 gives 234567 and 1234568 gives 123456.
        QTest::newRow("range of long numbers") << "1234567-1234568" << "234567-123456";
        QTest::newRow("range as written") << "0012-0019" << "0012-0019";
        QTest::newRow("no digits") << "n/a" << "";
        QTest::newRow("empty") << " " << "";
    }

    void normalize_pages()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(_normalize_pages_value(input), expected);
    }

    // Region codes, three-letter codes and language names lead to the same two-letter code. A
    // language outside the supported set gives none instead of being passed through, as "pt"
    // shows.
    void normalize_language_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");  // empty: none
        QTest::newRow("region") << "en-US" << "en";
        QTest::newRow("underscore") << "zh_CN" << "zh";
        QTest::newRow("own name") << QString::fromUtf8("Türkçe") << "tr";
        QTest::newRow("three letters") << "GER" << "de";
        QTest::newRow("english name") << " Japanese " << "ja";
        QTest::newRow("unsupported") << "pt" << "";
        QTest::newRow("other") << "other" << "";
        QTest::newRow("empty") << "" << "";
    }

    void normalize_language()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // No language becomes a null string here, which compares equal to the empty one in the
        // table.
        QCOMPARE(_normalize_crossref_language(input).value_or(QString()), expected);
    }

    void journal_article_from_crossref_alone()
    {
        // Asked as an upper-case resolver link, yet the request checked below carries the bare
        // lower-case DOI. The record's own DOI, 10.1000/xyz.123, differs from the one asked for,
        // so it comes from the answer.
        const auto record = _lookup->fetch_metadata(QStringLiteral("https://doi.org/10.1000/JOURNAL"));
        QVERIFY(record);
        const json::Json expected = parsed(R"({
            "title": "Reading the Rivers",
            "authors": [{"last": "Lovelace", "first": "Ada"}, {"last": "Babbage", "first": ""}],
            "year": 2021, "publication_date": "2021-03-05", "journal": "Journal of Testing",
            "volume": "12", "issue": "3", "pages": "101-115", "publisher": "Test Press",
            "source_type": "journal", "language": "en", "doi": "10.1000/xyz.123",
            "citation_details": {"container_title_short": "J. Test.", "article_number": null,
                                 "publication_status": "published"}})");
        QCOMPARE(json::dump(*record), json::dump(expected));
        QVERIFY(!get_last_warning());
        QCOMPARE(requests_to("/openalex") + requests_to("/datacite"), 0);

        // Keeps a copy of the list, so that the reference to its last element stays valid for the
        // checks below.
        const auto requests = _server->requests();
        const TestRequest& sent = requests.back();
        QCOMPARE(sent.path, QByteArray("/crossref/works/10.1000%2Fjournal"));
        QCOMPARE(sent.header("Accept").value_or(""), QByteArray("application/json"));
        // Put together from app_info, so a new version number does not break the test. The form is
        // name/version, then the contact address and the website in parentheses.
        const QByteArray agent = QByteArray(app_info::APP_NAME) + '/' + app_info::APP_VERSION + " (mailto:" +
                                 app_info::SUPPORT_EMAIL + "; " + app_info::PUBLISHER_WEBSITE + ')';
        QCOMPARE(sent.header("User-Agent").value_or(""), agent);
    }

    void online_first_article_with_article_number()
    {
        const auto record = _lookup->fetch_metadata(QStringLiteral("10.1000/online"));
        QVERIFY(record);
        // The pages hold the digits of the article number with the leading zero kept, while
        // citation_details below keeps e0251 as it was written.
        QCOMPARE(field(*record, "pages"), QStringLiteral("0251"));
        QCOMPARE(field(*record, "language"), QStringLiteral("tr"));
        QCOMPARE(field(*record, "publication_date"), QStringLiteral("2024-06-09"));
        QCOMPARE(json::dump((*record)["citation_details"]),
                 json::dump(parsed(R"({"container_title_short": null, "article_number": "e0251",
                                       "publication_status": "online_first"})")));
        QVERIFY(!get_last_warning());
    }

    void book_needs_no_fallback_and_no_warning()
    {
        const auto record = _lookup->fetch_metadata(QStringLiteral("10.1000/book"));
        QVERIFY(record);
        // Volume, issue and pages are asked for in journal articles only. A book with empty pages
        // is complete, so neither a fall-back nor the warning may follow.
        QCOMPARE(field(*record, "source_type"), QStringLiteral("book"));
        QCOMPARE(field(*record, "journal"), QStringLiteral(""));
        QCOMPARE(field(*record, "pages"), QStringLiteral(""));
        // The date is as exact as the answer allows: here the year alone, without an invented
        // month or day.
        QCOMPARE(field(*record, "publication_date"), QStringLiteral("2019"));
        QVERIFY(!get_last_warning());
        QCOMPARE(requests_to("/openalex") + requests_to("/datacite"), 0);
    }

    void crossref_404_falls_back_to_openalex_only()
    {
        take_log();
        const auto record = _lookup->fetch_metadata(QStringLiteral("10.1000/gone"));
        QVERIFY(record);
        // Crossref gave nothing: only the fall-back's keys and the final ones, no Crossref-only keys.
        const json::Json expected = parsed(R"({
            "doi": "10.1000/gone", "title": "Rivers Revisited",
            "authors": [{"last": "Hopper", "first": "Grace Brewster"}, {"last": "Plato", "first": ""}],
            "year": 2018, "journal": "Hydrology Letters", "volume": "4", "issue": "2", "pages": "33-40",
            "publisher": "Wet Press", "source_type": "journal", "language": "en"})");
        QCOMPARE(json::dump(*record), json::dump(expected));
        QVERIFY(!get_last_warning());
        QCOMPARE(requests_to("/openalex/works/https://doi.org/10.1000%2Fgone"), 1);
        // OpenAlex filled the record, so the chain stops before DataCite. The count covers the
        // tests before this one as well.
        QCOMPARE(requests_to("/datacite"), 0);
        QVERIFY(take_log().filter(QStringLiteral("CrossRef metadata request failed for DOI 10.1000/gone")).size() == 1);
    }

    // An article without an issue is incomplete, so the fall-backs are tried in turn. Neither
    // supplies the issue: the field stays empty, the values from Crossref stay as they were, and
    // the warning asks the user to check by hand.
    void article_missing_issue_keeps_the_gap_and_warns()
    {
        take_log();
        const auto record = _lookup->fetch_metadata(QStringLiteral("10.1000/noissue"));
        QVERIFY(record);
        QCOMPARE(field(*record, "issue"), QStringLiteral(""));
        QCOMPARE(field(*record, "volume"), QStringLiteral("8"));
        QCOMPARE(field(*record, "pages"), QStringLiteral("7-19"));
        // DataCite fills nothing already present: the authors stay Crossref's.
        QCOMPARE(json::dump((*record)["authors"]), json::dump(parsed(R"([{"last": "Somerville", "first": "Mary"}])")));
        QCOMPARE(get_last_warning().value_or(QString()), QString::fromLatin1(INCOMPLETE_WARNING));
        // OpenAlex's null primary_location is a failure of that fall-back; DataCite is asked next.
        QCOMPARE(requests_to("/openalex/works/https://doi.org/10.1000%2Fnoissue"), 1);
        QCOMPARE(requests_to("/datacite/dois/10.1000%2Fnoissue"), 1);
        QCOMPARE(take_log().filter(QStringLiteral("WARNING OpenAlex fallback failed for DOI 10.1000/noissue")).size(), 1);
    }

    void crossref_answers_without_a_record()
    {
        take_log();
        // An object without "message" is a parse failure: the record is rebuilt from the final keys.
        auto record = _lookup->fetch_metadata(QStringLiteral("10.1000/nomessage"));
        QVERIFY(record);
        // Only the keys set at the end of a lookup are present. Title, authors and year are absent
        // altogether instead of empty, and the type falls back to journal.
        QCOMPARE(json::dump(*record), json::dump(parsed(R"({"doi": "10.1000/nomessage", "volume": "", "issue": "",
                                                            "pages": "", "source_type": "journal"})")));
        // No registry gave a record: nothing was found that could be incomplete.
        QVERIFY(!get_last_warning());
        const QStringList log = take_log();
        QCOMPARE(log.filter(QStringLiteral("CrossRef metadata parsing failed for DOI 10.1000/nomessage")).size(), 1);
        QCOMPARE(log.filter(QStringLiteral("DataCite fallback failed for DOI 10.1000/nomessage")).size(), 1);

        // A body that is no object reads as an empty message; DataCite's name-only creators fill in.
        record = _lookup->fetch_metadata(QStringLiteral("10.1000/notobject"));
        QVERIFY(record);
        QCOMPARE(field(*record, "title"), QStringLiteral("Sediment Data"));
        // A name that cannot be split, such as UNESCO, goes into "last" with an empty "first".
        QCOMPARE(json::dump((*record)["authors"]),
                 json::dump(parsed(R"([{"last": "Franklin", "first": "Rosalind Elsie"}, {"last": "UNESCO", "first": ""},
                                       {"last": "Curie", "first": "Marie"}])")));
        QCOMPARE(field(*record, "year"), QStringLiteral("2017"));
        QCOMPARE(field(*record, "language"), QStringLiteral("de"));
        QCOMPARE(field(*record, "publisher"), QStringLiteral("Data Repo"));
        // DataCite fills in the year but not the full date. That key and citation_details exist
        // here because the Crossref answer was parsed, if only as an empty message.
        QCOMPARE(field(*record, "publication_date"), QStringLiteral(""));
        QCOMPARE(field((*record)["citation_details"], "publication_status"), QStringLiteral("published"));
        QVERIFY(take_log().filter(QStringLiteral("parsing failed")).isEmpty());
    }

    // Offline: no registry answers, the record is the DOI alone, and the caller's own notice that
    // the data could not be retrieved is the only true thing to say.
    void no_registry_reachable_gives_no_incomplete_warning()
    {
        take_log();
        // Port 1 of the local machine, where no service is expected to listen, so the connections
        // fail quickly and without a network.
        MetadataLookup offline(MetadataLookupEndpoints{QStringLiteral("https://127.0.0.1:1/crossref"),
                                                       QStringLiteral("https://127.0.0.1:1/openalex"),
                                                       QStringLiteral("https://127.0.0.1:1/datacite/"),
                                                       _server->ca_file()});
        const auto record = offline.fetch_metadata(QStringLiteral("10.1000/journal"));
        QVERIFY(record);
        // The key itself has to be absent; an empty title would be a different record.
        QVERIFY(!record->contains("title"));
        QCOMPARE(field(*record, "source_type"), QStringLiteral("journal"));
        QVERIFY(!get_last_warning());
        // One line for OpenAlex and one for DataCite. The failure of Crossref is worded as a
        // failed request and does not match this filter.
        QCOMPARE(take_log().filter(QStringLiteral("fallback failed for DOI 10.1000/journal")).size(), 2);
    }

    // Far under the body cap, but a value this deep would be copied and dropped recursively: each
    // registry's answer is refused as malformed, and the lookup ends with the DOI alone.
    void deeply_nested_answers_fail_the_lookup_without_a_crash()
    {
        // 80000 levels in only 160000 bytes. The nesting sits in a field that each registry's
        // parser reads: the title, the display name and the data object.
        const QByteArray deep = QByteArray("[").repeated(80000) + QByteArray("]").repeated(80000);
        crossref("10.1000%2Fdeep", "{\"message\": {\"title\": " + deep + "}}");
        openalex("10.1000%2Fdeep", "{\"display_name\": " + deep + "}");
        datacite("10.1000%2Fdeep", "{\"data\": " + deep + "}");
        take_log();
        const auto record = _lookup->fetch_metadata(QStringLiteral("10.1000/deep"));
        QVERIFY(record);
        QCOMPARE(json::dump(*record), json::dump(parsed(R"({"doi": "10.1000/deep", "volume": "", "issue": "",
                                                            "pages": "", "source_type": "journal"})")));
        const QStringList log = take_log();
        QCOMPARE(log.filter(QStringLiteral("CrossRef metadata parsing failed for DOI 10.1000/deep")).size(), 1);
        QCOMPARE(log.filter(QStringLiteral("OpenAlex fallback failed for DOI 10.1000/deep")).size(), 1);
        QCOMPARE(log.filter(QStringLiteral("DataCite fallback failed for DOI 10.1000/deep")).size(), 1);
    }

    // The year column holds JSON text, so "null" stands for a year that is present as a key but
    // has no value. An unusable number must neither overflow nor end up in the record.
    void answer_numbers_out_of_range_are_absent_data()
    {
        QTest::addColumn<QString>("registry");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("year");             // JSON of the record's year
        QTest::addColumn<QString>("publication_date"); // Crossref only

        // Wraps one date in the shape of a Crossref answer: "[2021, 3, 9]" becomes the single
        // entry of date-parts, giving [[2021, 3, 9]].
        const auto crossref_parts = [](const char* parts) {
            return QByteArray(R"({"message": {"published": {"date-parts": [)") + parts + "]}}}";
        };
        QTest::newRow("crossref full date") << "crossref" << crossref_parts("[2021, 3, 9]") << "2021" << "2021-03-09";
        // 1e19 lies above the largest signed 64-bit integer, about 9.22e18, so it has to be
        // refused before it is converted. Without a year the valid month 3 is of no use, and the
        // date stays empty.
        QTest::newRow("crossref year 1e19") << "crossref" << crossref_parts("[1e19, 3]") << "null" << "";
        QTest::newRow("crossref year 1e300") << "crossref" << crossref_parts("[1e300]") << "null" << "";
        // The largest unsigned 64-bit value; read as a signed number it would turn into -1.
        QTest::newRow("crossref year past int64")
            << "crossref" << crossref_parts("[18446744073709551615]") << "null" << "";
        // Fits a signed 64-bit integer exactly, so only a check of the range of years refuses it,
        // not a check for overflow.
        QTest::newRow("crossref year -9223372036854775808")
            << "crossref" << crossref_parts("[-9223372036854775808]") << "null" << "";
        QTest::newRow("crossref year 0") << "crossref" << crossref_parts("[0, 5]") << "null" << "";
        // The date ends before the first unusable part. The month -3 is dropped and the valid day
        // 5 with it, which leaves 2020.
        QTest::newRow("crossref negative month") << "crossref" << crossref_parts("[2020, -3, 5]") << "2020" << "2020";
        QTest::newRow("crossref month 13") << "crossref" << crossref_parts("[2020, 13]") << "2020" << "2020";
        // Only the day is unusable, so year and month remain as 2020-02.
        QTest::newRow("crossref day 1e300") << "crossref" << crossref_parts("[2020, 2, 1e300]") << "2020" << "2020-02";
        QTest::newRow("crossref day 32") << "crossref" << crossref_parts("[2020, 2, 32]") << "2020" << "2020-02";
        // Numbers sent as text count too, with blanks around them ignored, and a fraction is cut,
        // not rounded: 7.9 is month 7, which gives 2019-07-04.
        QTest::newRow("crossref texts and a fraction")
            << "crossref" << crossref_parts(R"(["2019", 7.9, " 4 "])") << "2019" << "2019-07-04";
        QTest::newRow("openalex 1e19") << "openalex" << QByteArray(R"({"publication_year": 1e19})") << "null" << "";
        QTest::newRow("openalex -2020") << "openalex" << QByteArray(R"({"publication_year": -2020})") << "null" << "";
        QTest::newRow("openalex huge text")
            << "openalex" << QByteArray(R"({"publication_year": "99999999999999999999"})") << "null" << "";
        QTest::newRow("openalex 2018") << "openalex" << QByteArray(R"({"publication_year": 2018})") << "2018" << "";
        QTest::newRow("datacite -1e300")
            << "datacite" << QByteArray(R"({"data": {"attributes": {"publicationYear": -1e300}}})") << "null" << "";
        QTest::newRow("datacite 2017 as text")
            << "datacite" << QByteArray(R"({"data": {"attributes": {"publicationYear": "2017"}}})") << "2017" << "";
    }

    void answer_numbers_out_of_range_are_absent()
    {
        QFETCH(QString, registry);
        QFETCH(QByteArray, body);
        QFETCH(QString, year);
        QFETCH(QString, publication_date);
        const QString doi = QStringLiteral("10.1000/range");
        // Calls the parser of the row's registry directly, without the server. The Crossref parser
        // takes no DOI, while the other two are given the one that was asked for.
        const json::Json record = registry == QLatin1String("crossref") ? _parse_crossref_answer(body)
                                  : registry == QLatin1String("openalex") ? _parse_openalex_answer(body, doi)
                                                                          : _parse_datacite_answer(body, doi);
        QCOMPARE(json::to_qstring(json::dump(record.at("year"))), year);
        // The other rows leave this column empty because it does not apply to them, so it is not
        // compared there.
        if (registry == QLatin1String("crossref"))
            QCOMPARE(field(record, "publication_date"), publication_date);
    }

    void trickling_crossref_answer_is_cut_at_the_time_out()
    {
        // A byte every 400 ms never trips the read time-out; the deadline ends the request long
        // before the 80 s the whole answer would take, which the time-out warning shows.
        _server->route("/crossref/works/10.1000%2Ftrickle", [](const TestRequest&) {
            TestResponse response = TestResponse::text(QByteArray(200, ' '));
            response.piece_size = 1;
            response.piece_interval = 400ms;
            return response;
        });
        // Gives the lookup a full record to go on with after the time-out, so the test also shows
        // that a slow Crossref does not end the lookup.
        openalex("10.1000%2Ftrickle", fixture(QStringLiteral("openalex_complete.json")));
        take_log();
        const auto record = _lookup->fetch_metadata(QStringLiteral("10.1000/trickle"));
        QVERIFY(record);
        QCOMPARE(field(*record, "title"), QStringLiteral("Rivers Revisited"));
        // OpenAlex completed the record, so the time-out warning stays.
        QCOMPARE(get_last_warning().value_or(QString()), QStringLiteral("CrossRef request timed out."));
        QCOMPARE(take_log().filter(QStringLiteral("WARNING CrossRef request timed out for DOI 10.1000/trickle")).size(), 1);
    }

    void doi_is_one_encoded_path_segment()
    {
        const auto record = _lookup->fetch_metadata(QStringLiteral("10.1000/A?b#c/../d"));
        QVERIFY(record);
        QCOMPARE(field(*record, "title"), QStringLiteral("A Book of Weirs"));
        // Sent as they are, the question mark would start a query, the hash would cut off the
        // rest, and "/../" could lead to a different path. The server must see the whole DOI as
        // one segment, lower-cased.
        QCOMPARE(_server->requests().back().target, QByteArray("/crossref/works/10.1000%2Fa%3Fb%23c%2F..%2Fd"));
    }

    void unusable_doi_sends_nothing()
    {
        // The first DOI has a prefix of only three digits and the second is empty. Both are
        // refused before a request is made, and without leaving a warning.
        const int before = int(_server->requests().size());
        QVERIFY(!_lookup->fetch_metadata(QStringLiteral("10.100/abc")));
        QVERIFY(!_lookup->fetch_metadata(QString()));
        QVERIFY(!get_last_warning());
        QCOMPARE(int(_server->requests().size()), before);
    }

    void cancellation_scopes_nest()
    {
        const int before = int(_server->requests().size());
        // Declared outside the scopes, because the installed callbacks write to it through a
        // reference.
        QStringList asked;
        {
            auto outer = metadata_lookup_cancellation([&asked] {
                asked << QStringLiteral("outer");
                return true;
            });
            {
                auto inner = metadata_lookup_cancellation([&asked] {
                    asked << QStringLiteral("inner");
                    return true;
                });
                // The innermost scope alone is asked, and its yes ends the lookup. When inner goes
                // out of scope, the outer callback is in force again for the next call.
                QVERIFY(!_lookup->fetch_metadata(QStringLiteral("10.1000/journal")));
            }
            QVERIFY(!_lookup->fetch_metadata(QStringLiteral("10.1000/journal")));
            // A callback of the call's own wins over the installed one.
            QVERIFY(!_lookup->fetch_metadata(QStringLiteral("10.1000/journal"), [&asked] {
                asked << QStringLiteral("own");
                return true;
            }));
        }
        // Each name appears once: a lookup stops at the first yes and does not go on to ask the
        // callbacks further out.
        QCOMPARE(asked, QStringList({QStringLiteral("inner"), QStringLiteral("outer"), QStringLiteral("own")}));
        QCOMPARE(int(_server->requests().size()), before);
    }

    void crossref_requests_are_spaced_across_threads()
    {
        std::mutex mutex;
        std::vector<std::pair<Clock::time_point, Clock::time_point>> served;
        const QByteArray body = fixture(QStringLiteral("crossref_journal_article.json"));
        // Refers to the mutex and the list of this test, while its routes stay on the server
        // afterwards. No later test may therefore ask for thread-a or thread-b.
        const auto handler = [&, body](const TestRequest&) {
            const auto start = Clock::now();
            // Makes the serving time long enough to tell whether the spacing runs from the end or
            // from the start of a request. Were it one second from start to start, the gap below
            // would be about 1000 - 200 = 800 ms and the test would fail.
            std::this_thread::sleep_for(200ms);
            std::lock_guard lock(mutex);
            served.emplace_back(start, Clock::now());
            return TestResponse::text(body);
        };
        _server->route("/crossref/works/10.1000%2Fthread-a", handler);
        _server->route("/crossref/works/10.1000%2Fthread-b", handler);

        std::atomic<int> found{0};
        std::thread first([&] { found += _lookup->fetch_metadata(QStringLiteral("10.1000/thread-a")) ? 1 : 0; });
        std::thread second([&] { found += _lookup->fetch_metadata(QStringLiteral("10.1000/thread-b")) ? 1 : 0; });
        first.join();
        second.join();

        QCOMPARE(found.load(), 2);
        QCOMPARE(int(served.size()), 2);
        // Either thread may come first; sorting by start time puts the earlier request at index 0,
        // whichever it was.
        std::sort(served.begin(), served.end());
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(served[1].first - served[0].second);
        QVERIFY2(gap >= 1000ms, qPrintable(QStringLiteral("gap %1 ms").arg(gap.count())));
    }

    void cancel_during_the_spacing_wait()
    {
        // A request just finished makes the next one wait out the spacing of at least a second
        // that the test before this one checks. The cancel after 300 ms then falls into that wait.
        QVERIFY(_lookup->fetch_metadata(QStringLiteral("10.1000/book")));
        const int before = requests_to("/crossref");

        std::atomic<bool> stop{false};
        // Starts with a value, so that an empty result below can only come from the lookup.
        std::optional<MetadataRecord> result = parsed("{}");
        Clock::time_point returned;
        std::thread worker([&] {
            result = _lookup->fetch_metadata(QStringLiteral("10.1000/journal"), [&stop] { return stop.load(); });
            returned = Clock::now();
        });
        std::this_thread::sleep_for(300ms);
        const auto cancelled_at = Clock::now();
        stop = true;
        worker.join();

        QVERIFY(!result);
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelled_at);
        // The rest of the wait would be several hundred milliseconds, so returning within 150 ms
        // shows that the callback is asked during the wait and not only at its end.
        QVERIFY2(delay <= 150ms, qPrintable(QStringLiteral("returned after %1 ms").arg(delay.count())));
        QCOMPARE(requests_to("/crossref"), before);
    }

    void apa7_completes_journal_entries_through_the_registries()
    {
        // The lookup is set for the whole process, so the last line of this test takes it back
        // before other code can format through it.
        formats::set_doi_metadata_lookup(std::make_shared<RegistryDoiLookup>(*_lookup));
        // Volume is given, while issue and pages are empty. Only the gaps are filled: the source
        // keeps its title and volume 4, although the Crossref record says 12, and gains issue 3
        // and pages 101-115, which gives *4*(3), 101–115.
        json::Json source = parsed(R"({"authors": [{"last": "Smith", "first": "Ann"}], "year": 2021,
                                      "title": "Sleep and memory", "journal": "Sleep", "volume": "4", "issue": "",
                                      "pages": ""})");
        source["doi"] = "https://doi.org/10.1000/journal";
        QCOMPARE(formats::APA7Engine::format_bibliography(source),
                 QString::fromUtf8("Smith, A. (2021). Sleep and memory. *Sleep*, *4*(3), 101\u2013115. "
                                   "https://doi.org/10.1000/journal"));

        // Stopped by the formatting thread's cancellation: nothing is asked and nothing kept.
        const int before = int(_server->requests().size());
        source["doi"] = "10.1000/online";
        {
            auto scope = metadata_lookup_cancellation([] { return true; });
            QCOMPARE(formats::APA7Engine::format_bibliography(source),
                     QStringLiteral("Smith, A. (2021). Sleep and memory. *Sleep*, *4*. https://doi.org/10.1000/online"));
        }
        QVERIFY(!formats::doi_answer_cache().find(QStringLiteral("10.1000/online")));
        // Both checks matter: no request went out, and the cache has no entry, so a later
        // formatting that is not cancelled can still ask for this DOI.
        QCOMPARE(int(_server->requests().size()), before);

        // A lookup that fails in an unexpected way (here the thread's cancellation check itself
        // throws) is no cancellation: its empty answer is kept like any other, so the DOI does
        // not go back to the registries at every formatting.
        source["doi"] = "10.1000/failing";
        {
            auto scope = metadata_lookup_cancellation([]() -> bool { throw std::runtime_error("broken hook"); });
            // Asked directly first, because the formatted text looks the same for a cancelled
            // lookup and for one without a result.
            const formats::DoiLookupAnswer failed = RegistryDoiLookup(*_lookup).fetch_metadata(QStringLiteral("10.1000/failing"));
            QVERIFY(!failed.record);
            QVERIFY(!failed.cancelled);
            QCOMPARE(formats::APA7Engine::format_bibliography(source),
                     QStringLiteral("Smith, A. (2021). Sleep and memory. *Sleep*, *4*. https://doi.org/10.1000/failing"));
        }
        // Two levels: the first check says that the cache has an entry for this DOI, the second
        // that the entry holds no record.
        const std::optional<formats::DoiAnswer> kept = formats::doi_answer_cache().find(QStringLiteral("10.1000/failing"));
        QVERIFY(kept && !*kept);
        formats::set_doi_metadata_lookup(nullptr);
    }

    void connectivity_check()
    {
        // The check asks for the Crossref base address itself and not for a work, so that bare
        // path needs a route of its own.
        _server->route("/crossref", serving(R"({"status": "ok"})"));
        QVERIFY(_lookup->check_internet());
        QVERIFY(!get_last_warning());

        // An answer with an error status counts as no connection, although the server was reached.
        // The addresses of the other two registries are left empty, since this check is about
        // Crossref.
        MetadataLookup failing({_server->url(QStringLiteral("/status/503")), {}, {}, _server->ca_file()});
        QVERIFY(!failing.check_internet());

        take_log();
        MetadataLookup silent({_server->url(QStringLiteral("/stall")), {}, {}, _server->ca_file()});
        const auto started = Clock::now();
        QVERIFY(!silent.check_internet());
        // An address that stalls must not hold up the caller: the check has to give up by itself
        // in under five seconds and say so in the warning.
        QVERIFY(Clock::now() - started < 5s);
        QCOMPARE(get_last_warning().value_or(QString()), QStringLiteral("CrossRef request timed out."));
        // Exactly one warning line may mention the time-out; the anchor at the start ties the
        // match to the level that the sink puts first.
        QCOMPARE(take_log().filter(QRegularExpression(QStringLiteral("^WARNING .*timed out"))).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCrossrefClient)
#include "test_crossref_client.moc"
