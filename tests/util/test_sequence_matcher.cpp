/*
 * Compares SequenceMatcher with recorded difflib answers and with small cases worked out by hand.
 * For the table cases, add_rows hands QTest only a row number, and the test function looks that
 * row up again in golden(), builds a matcher from it and passes both to check_against_golden.
 * Texts and token lists share that check, so they differ only in how the matcher is constructed.
 */
#include "util/sequence_matcher.h"
#include "util/text.h"

#include <QFile>
#include <QTest>

#include "support/golden.h"

#include <nlohmann/json.hpp>

using namespace velmoran;

namespace {

// difflib.SequenceMatcher answers for the inputs of
// tests/fixtures/util/make_sequence_matcher_golden.py.
const nlohmann::ordered_json& golden()
{
    // Read on the first call and kept until the program ends, so the row references the tests hold
    // stay valid.
    static const nlohmann::ordered_json data = test::read_golden_table(QStringLiteral("util/sequence_matcher_golden.json"));
    return data;
}

using test::json_str;
using test::json_str_list;

MatchBlock block(const nlohmann::ordered_json& triple)
{
    return MatchBlock{triple.at(0).get<qsizetype>(), triple.at(1).get<qsizetype>(), triple.at(2).get<qsizetype>()};
}

void add_rows(const char* section)
{
    QTest::addColumn<int>("row");
    int index = 0;
    for (const auto& row : golden().at(section)) {
        // A text is measured in code points and a token list by its elements, so the row name
        // shows the lengths the matcher's indexes count.
        const qsizetype size_a = row.at("a").is_string() ? text::length(json_str(row.at("a"))) : qsizetype(row.at("a").size());
        const qsizetype size_b = row.at("b").is_string() ? text::length(json_str(row.at("b"))) : qsizetype(row.at("b").size());
        QTest::addRow("%d %lldx%lld autojunk=%d", index, qlonglong(size_a), qlonglong(size_b),
                      int(row.at("autojunk").get<bool>()))
            << index;
        ++index;
    }
}

// A failing QCOMPARE returns from this helper alone, not from the test that called it, so callers
// keep it as their last step.
void check_against_golden(const SequenceMatcher& matcher, const nlohmann::ordered_json& row)
{
    QCOMPARE(matcher.find_longest_match(), block(row.at("longest")));
    // A query holds seven numbers: start and end in a, start and end in b, then the expected a, b
    // and size.
    for (const auto& q : row.at("queries")) {
        const MatchBlock expected{q.at(4).get<qsizetype>(), q.at(5).get<qsizetype>(), q.at(6).get<qsizetype>()};
        QCOMPARE(matcher.find_longest_match(q.at(0).get<qsizetype>(), q.at(1).get<qsizetype>(), q.at(2).get<qsizetype>(),
                                            q.at(3).get<qsizetype>()),
                 expected);
    }
    std::vector<MatchBlock> expected_blocks;
    for (const auto& triple : row.at("blocks"))
        expected_blocks.push_back(block(triple));
    QCOMPARE(matcher.get_matching_blocks(), expected_blocks);
    // QCOMPARE allows doubles a small relative tolerance, so this is not a bit-for-bit check.
    QCOMPARE(matcher.ratio(), row.at("ratio").get<double>());
}

AutoJunk autojunk_of(const nlohmann::ordered_json& row)
{
    return row.at("autojunk").get<bool>() ? AutoJunk::On : AutoJunk::Off;
}

} // namespace

namespace QTest {
template <>
char* toString(const MatchBlock& m)
{
    // QTest frees the returned string with delete[], so it needs a heap copy; the QByteArray is
    // gone when the statement ends.
    return qstrdup(QByteArray("Match(" + QByteArray::number(m.a) + ", " + QByteArray::number(m.b) + ", "
                              + QByteArray::number(m.size) + ")")
                       .constData());
}
} // namespace QTest

class TestSequenceMatcher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Texts are compared by code point: indexes in the table are Python's, which count astral
    // characters once.
    void texts_data() { add_rows("texts"); }
    void texts()
    {
        QFETCH(int, row);
        const auto& r = golden().at("texts").at(size_t(row));
        const SequenceMatcher matcher(json_str(r.at("a")), json_str(r.at("b")), autojunk_of(r));
        check_against_golden(matcher, r);
    }

    void tokens_data() { add_rows("tokens"); }
    void tokens()
    {
        QFETCH(int, row);
        const auto& r = golden().at("tokens").at(size_t(row));
        const SequenceMatcher matcher(json_str_list(r.at("a")), json_str_list(r.at("b")), autojunk_of(r));
        check_against_golden(matcher, r);
    }

    // Ranges outside the sequences are clamped instead of read past the end.
    void out_of_range_queries_are_clamped()
    {
        const SequenceMatcher matcher(QStringLiteral("abcd"), QStringLiteral("xbcd"), AutoJunk::Off);
        // Clamped to 0..4 on both sides, the ranges cover both texts and "bcd" matches at 1 and 1.
        QCOMPARE(matcher.find_longest_match(-5, 100, -1, 100), (MatchBlock{1, 1, 3}));
        // A start of 3 past an end of 1 is an empty range: size 0, placed at the two starts.
        QCOMPARE(matcher.find_longest_match(3, 1, 0, 4), (MatchBlock{3, 0, 0}));
    }

    // Integer ids are the shared core: equal ids match whatever they stand for.
    void integer_ids()
    {
        const SequenceMatcher matcher(std::vector<uint32_t>{7, 1, 2, 3, 9}, std::vector<uint32_t>{1, 2, 3, 7}, AutoJunk::Off);
        QCOMPARE(matcher.find_longest_match(), (MatchBlock{1, 0, 3}));
        // Only 1, 2, 3 count as matched: the 7 lies before that block in one sequence and after it
        // in the other. That makes 2 * 3 over 5 + 4 elements.
        QCOMPARE(matcher.ratio(), 2.0 * 3 / 9);
    }
};

QTEST_GUILESS_MAIN(TestSequenceMatcher)
#include "test_sequence_matcher.moc"
