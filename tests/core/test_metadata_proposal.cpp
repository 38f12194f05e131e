/*
 * Checks how a metadata proposal is put together from hints read out of a PDF, a detected DOI and
 * the registry record for it. The lookup steps are replaced by lambdas with canned answers, so no
 * PDF is opened and no registry is asked. Table rows go through build_metadata_proposal and are
 * judged by kind, notice, warning flag and warning list. The later tests look into the proposal's
 * JSON and call the merge, text similarity and field comparison helpers directly.
 */
#include "core/metadata_proposal.h"

#include <QTest>

using namespace velmoran;
using json::Json;

// QFETCH and addColumn can carry a Json only once Qt's metatype system knows the type. The macro
// has to stand at global scope and before the first use, which is why it comes ahead of the
// namespace block.
Q_DECLARE_METATYPE(velmoran::json::Json)

namespace {

// Notices come back as their keys with the placeholders they carry, so a test sees which text
// was chosen and what filled it.
QString key_text(const QString& key)
{
    // The braces mark where the code under test puts its list: with volume and pages missing, the
    // notice becomes "missing[volume, pages]".
    if (key == QLatin1String("doi_detected_missing_fields"))
        return QStringLiteral("missing[{missing}]");
    if (key == QLatin1String("doi_matched_fields"))
        return QStringLiteral("matched[{fields}]");
    return key;
}

// Each lambda holds its answer by value, so the returned steps stay valid after the arguments are
// gone. An empty doi means none was detected, and an empty record means the lookup gave nothing.
// The path and the cancellation check are ignored, so results depend on the canned values alone.
MetadataLookupSteps steps(Json hints, std::optional<QString> doi, std::optional<Json> record,
                          std::optional<QString> registry_warning = {})
{
    MetadataLookupSteps result;
    result.hints = [hints](const QString&) { return hints; };
    result.detect_doi = [doi](const QString&) { return doi; };
    result.fetch = [record](const QString&, const LookupCancelled&) { return record; };
    result.last_warning = [registry_warning] { return registry_warning; };
    result.translate = key_text;
    return result;
}

// Comparing dumped text keeps types apart, since the string "2016" dumps with quotes and the
// number without, and a failing QCOMPARE prints both sides readably.
QString dumped(const Json& value)
{
    return QString::fromStdString(value.dump());
}

// What fetch_metadata returns for a valid DOI when every registry failed.
Json failed_record()
{
    // The source type agrees with HINTS, yet rows that use this record expect the fallback notice,
    // so a default value must not count as a match.
    return Json{{"doi", "10.1000/x"}, {"volume", ""}, {"issue", ""}, {"pages", ""}, {"source_type", "journal"}};
}

// The baseline hints are complete, so a row that needs a gap copies them and erases keys. The DOI
// ends in a capital X while the detected one is lower case, which lets a test tell which of the
// two ended up in the proposal.
const Json HINTS{{"source_type", "journal"},
                 {"language", "en"},
                 {"title", "Reading maps of the rivers"},
                 {"authors", Json::array({{{"last", "Berg"}, {"first", "Ines"}}})},
                 {"year", 2016},
                 {"journal", "Journal of River Studies"},
                 {"volume", "7"},
                 {"issue", "2"},
                 {"pages", "10-20"},
                 {"doi", "10.1000/X"},
                 {"_container_likely", true},
                 {"_container_confidence", 0.97}};

} // namespace

// QTest pairs each slot ending in _data with the slot of the same name and runs that slot once per
// row. The class has no fields, so the tests share nothing but the constant hints.
class TestMetadataProposal : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void proposal_outcomes_data()
    {
        QTest::addColumn<Json>("hints");
        QTest::addColumn<QString>("doi");
        QTest::addColumn<Json>("record"); // null: the lookup gave no record
        // An empty string stands for no warning; the test body turns it into an empty optional.
        QTest::addColumn<QString>("registry_warning");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<bool>("notice_is_warning");
        // Order counts here: a registry warning is expected ahead of the notice that follows from
        // it.
        QTest::addColumn<QStringList>("warnings");

        // Nothing could be read: the notice says so instead of claiming fields filled from the text.
        QTest::newRow("no text, no DOI") << Json::object() << QString() << Json() << QString() << false
                                         << "pdf_text_unreadable_fill_manually" << true
                                         << QStringList{"pdf_text_unreadable_fill_manually"};
        QTest::newRow("text, no DOI") << HINTS << QString() << Json() << QString() << false
                                      << "doi_not_detected_autofilled_manual_verify" << true
                                      << QStringList{"doi_not_detected_autofilled_manual_verify"};
        QTest::newRow("cancelled lookup") << HINTS << "10.1000/x" << Json() << "Crossref timed out" << false
                                          << "doi_registry_fetch_failed_fallback" << true
                                          << QStringList{"Crossref timed out", "doi_registry_fetch_failed_fallback"};
        // Every registry failed: the record holds only the DOI and its defaults. Filling it from the
        // hints would make it look verified against itself.
        QTest::newRow("every registry failed") << HINTS << "10.1000/x" << failed_record() << "Crossref timed out"
                                               << false << "doi_registry_fetch_failed_fallback" << true
                                               << QStringList{"Crossref timed out", "doi_registry_fetch_failed_fallback"};
        // Title and year agree, the title despite its capitals and exclamation mark, while journal
        // and type differ. That is enough for a confirmation without any warning.
        QTest::newRow("two matched fields")
            << HINTS << "10.1000/x"
            << Json{{"title", "Reading Maps of the Rivers!"}, {"year", 2016}, {"journal", "Other"}, {"volume", "7"},
                    {"issue", "2"}, {"pages", "10-20"}, {"source_type", "book"}}
            << QString() << true << "doi_detected_verified_against_file" << false << QStringList{};
        // Missing after filling: the hints have no volume or pages either.
        Json partial = HINTS;
        // The record's own volume and pages are blank, so with these hints erased nothing can fill
        // them. The issue is present and must stay out of the list. Title and year agree, yet the
        // notice about missing fields takes the place of the verified one.
        partial.erase("volume");
        partial.erase("pages");
        QTest::newRow("journal lacking volume and pages")
            << partial << "10.1000/x"
            << Json{{"title", "Reading maps of the rivers"}, {"year", 2016}, {"volume", ""}, {"issue", "2"},
                    {"pages", ""}, {"source_type", "journal"}}
            << QString() << true << "missing[volume, pages]" << true << QStringList{"missing[volume, pages]"};
        // A single agreeing field is not enough. The notice joins the mismatch key and the matched
        // list, while the warning list holds the key alone.
        QTest::newRow("one matched field")
            << HINTS << "10.1000/x"
            << Json{{"title", "Completely different subject"}, {"year", 2016}, {"source_type", "book"}} << QString()
            << true << "doi_detected_mismatch_review matched[year]" << true
            << QStringList{"doi_detected_mismatch_review"};
        QTest::newRow("nothing matched")
            << HINTS << "10.1000/x"
            << Json{{"title", "Completely different subject"}, {"year", 1999}, {"source_type", "book"}} << QString()
            << true << "doi_detected_mismatch_review matched[none]" << true
            << QStringList{"doi_detected_mismatch_review"};
        // Only the title agrees; the gaps filled from the hints (year, journal, authors) do not count.
        QTest::newRow("filled fields never count as matched")
            << HINTS << "10.1000/x" << Json{{"title", "Reading maps of the rivers"}, {"source_type", "book"}}
            << QString() << true << "doi_detected_mismatch_review matched[title]" << true
            << QStringList{"doi_detected_mismatch_review"};
        // "Journal " has to be recognised despite its capital and trailing space, otherwise no
        // details would be asked for. Nothing agrees with the hints here, and still the missing
        // fields are reported rather than a mismatch.
        QTest::newRow("a journal without its details")
            << Json{{"source_type", "report"}} << "10.1000/x"
            << Json{{"title", "Reading maps of the rivers"}, {"year", 2016}, {"source_type", "Journal "}} << QString()
            << true << "missing[volume, issue, pages]" << true << QStringList{"missing[volume, issue, pages]"};
        // With the hint changed to "report", the title and the type "Report " make two agreeing
        // fields, so the type counts as evidence just as the year does.
        Json report = HINTS;
        report["source_type"] = "report";
        QTest::newRow("not a journal, title and type")
            << report << "10.1000/x" << Json{{"title", "Reading maps of the rivers"}, {"source_type", "Report "}}
            << QString() << true << "doi_detected_verified_against_file" << false << QStringList{};
    }

    void proposal_outcomes()
    {
        QFETCH(Json, hints);
        QFETCH(QString, doi);
        QFETCH(Json, record);
        QFETCH(QString, registry_warning);
        QFETCH(bool, confirm);
        QFETCH(QString, notice);
        QFETCH(bool, notice_is_warning);
        QFETCH(QStringList, warnings);
        // The table holds plain strings and Json, so empty and null values become empty optionals
        // here, which is how the steps express an absent DOI, record or warning.
        const MetadataProposal result = build_metadata_proposal(
            QStringLiteral("/x.pdf"),
            steps(hints, doi.isEmpty() ? std::nullopt : std::optional<QString>(doi),
                  record.is_null() ? std::nullopt : std::optional<Json>(record),
                  registry_warning.isEmpty() ? std::nullopt : std::optional<QString>(registry_warning)),
            {});
        QCOMPARE(result.kind == ProposalKind::Confirm, confirm);
        QCOMPARE(QString::fromStdString(result.proposal.value("_auto_notice", std::string())), notice);
        // The fallback is the opposite of the expected flag, so a proposal without the key fails
        // the comparison instead of passing by luck.
        QCOMPARE(result.proposal.value("_auto_notice_is_warning", !notice_is_warning), notice_is_warning);
        QCOMPARE(result.warnings, warnings);
    }

    void manual_proposals_carry_the_hints_and_the_detected_doi()
    {
        const MetadataProposal none = build_metadata_proposal({}, steps(Json::object(), {}, {}), {});
        // The whole text is compared, so an added key or a changed key order fails as well.
        QCOMPARE(QString::fromStdString(none.proposal.dump()),
                 QStringLiteral(R"({"_text_unreadable":true,"_auto_notice":"pdf_text_unreadable_fill_manually","_auto_notice_is_warning":true})"));
        const MetadataProposal failed =
            build_metadata_proposal({}, steps(HINTS, QStringLiteral("10.1000/x"), failed_record()), {});
        // The detected spelling must replace the hint's "10.1000/X".
        QCOMPARE(dumped(failed.proposal.at("doi")), QStringLiteral("\"10.1000/x\""));
        QCOMPARE(dumped(failed.proposal.at("title")), QStringLiteral("\"Reading maps of the rivers\""));
        QVERIFY(!failed.proposal.contains("citation_details"));
    }

    void confirmed_proposals_fill_only_the_gaps()
    {
        // The record holds three kinds of gap: an empty array, an empty string and null. Title and
        // volume are filled and differ from the hints, so overwriting them would show: volume must
        // stay "9" and not become "7".
        const Json record{{"title", "Registry title"}, {"authors", Json::array()}, {"year", 2016}, {"volume", "9"},
                          {"issue", ""}, {"pages", nullptr}, {"source_type", "journal"}, {"doi", "10.1000/x"}};
        const MetadataProposal result =
            build_metadata_proposal({}, steps(HINTS, QStringLiteral("10.1000/x"), record), {});
        const Json& proposal = result.proposal;
        QCOMPARE(dumped(proposal.at("title")), dumped(Json("Registry title")));
        QCOMPARE(dumped(proposal.at("volume")), dumped(Json("9")));
        QCOMPARE(dumped(proposal.at("issue")), dumped(Json("2")));
        QCOMPARE(dumped(proposal.at("pages")), dumped(Json("10-20")));
        QCOMPARE(dumped(proposal.at("authors")), dumped(HINTS["authors"]));
        QCOMPARE(dumped(proposal.at("doi")), dumped(Json("10.1000/x")));
        QCOMPARE(dumped(proposal.at("_container_confidence")), dumped(Json(0.97)));
    }

    void merge_never_copies_empty_hints()
    {
        // A hint of year 0 counts as empty and must not add a key, and an empty title must not
        // replace the blank one. The result therefore equals the first argument.
        const Json merged = _merge_missing_fields(Json{{"title", " "}, {"_container_likely", false}},
                                                  Json{{"title", ""}, {"_container_likely", false}, {"year", 0}});
        QCOMPARE(dumped(merged), dumped(Json{{"title", " "}, {"_container_likely", false}}));
    }

    void similar_texts_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("similar");
        QTest::newRow("case and punctuation") << "Reading: Maps!" << "reading maps" << true;
        QTest::newRow("accents dropped") << "Études über Flüsse" << "etudes uber flusse" << true;
        QTest::newRow("Turkish dotless i kept") << "Işık" << "isik" << false;
        QTest::newRow("journal inside a longer one") << "Journal of Hydrology" << "The Journal of Hydrology: Regional"
                                                     << true;
        // Even identical strings must not count as similar when they have no Latin letters, so a
        // shortcut on plain equality would break this row and the two after it.
        QTest::newRow("Cyrillic only") << "Исследование языка" << "Исследование языка" << false;
        QTest::newRow("CJK only") << "研究" << "研究" << false;
        QTest::newRow("empty") << "" << "" << false;
        // With five words on each side, three shared words are enough and two, in the next row,
        // are not. The threshold for such texts lies between 2/5 and 3/5.
        QTest::newRow("three of five words") << "alpha beta gamma delta epsilon" << "alpha beta gamma zeta eta" << true;
        QTest::newRow("two of five words") << "alpha beta gamma delta epsilon" << "alpha beta theta zeta eta" << false;
    }

    void similar_texts()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, similar);
        QCOMPARE(_similar_text(a, b), similar);
    }

    void comparison_of_years_types_and_authors_data()
    {
        QTest::addColumn<Json>("record");
        QTest::addColumn<Json>("hints");
        QTest::addColumn<QStringList>("matched");
        QTest::newRow("year as text") << Json{{"year", "2016"}} << Json{{"year", 2016}} << QStringList{"year"};
        // The fraction must not be cut off, or 2016.5 would pass as 2016.
        QTest::newRow("year not whole") << Json{{"year", 2016.5}} << Json{{"year", 2016}} << QStringList{};
        QTest::newRow("type trimmed and lowered") << Json{{"source_type", " Journal"}} << Json{{"source_type", "journal"}}
                                                  << QStringList{"source_type"};
        // Two blank values are equal but prove nothing, so they must not be listed as matched.
        QTest::newRow("blank types") << Json{{"source_type", ""}} << Json{{"source_type", ""}} << QStringList{};
        // The author list may arrive as a string of JSON. The entry that is no object and the one
        // with a blank last name must do no harm, and "Berg" matches "BERG" although the hint has
        // no first name.
        QTest::newRow("authors as JSON text")
            << Json{{"authors", R"([{"last": "Berg", "first": "I"}, "junk", {"last": ""}])"}}
            << Json{{"authors", Json::array({{{"last", "BERG"}}})}} << QStringList{"authors"};
        // The right name is in the text, but a string that is not JSON yields no authors and so no
        // match.
        QTest::newRow("authors text that does not parse") << Json{{"authors", "Berg, Ines"}}
                                                          << Json{{"authors", Json::array({{{"last", "Berg"}}})}}
                                                          << QStringList{};
        // This follows from the similarity rule for texts without Latin letters: identical values
        // are not reported as agreement.
        QTest::newRow("Cyrillic titles and publishers")
            << Json{{"title", "Исследование"}, {"publisher", "Наука"}}
            << Json{{"title", "Исследование"}, {"publisher", "Наука"}} << QStringList{};
    }

    void comparison_of_years_types_and_authors()
    {
        QFETCH(Json, record);
        QFETCH(Json, hints);
        QFETCH(QStringList, matched);
        // The record goes first and the hints second; the result lists the names of the agreeing
        // fields.
        QCOMPARE(_compare_with_local_hints(record, hints), matched);
    }
};

// A core application without a GUI is enough here, so the test runs without a display. The moc
// file is included below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestMetadataProposal)
#include "test_metadata_proposal.moc"
