/*
 * Checks how page labels are parsed, grouped into sequences, shifted and read back from stored
 * citations. The table-driven tests take their rows from the slot ending in _data, which Qt Test
 * runs before the slot of the same name; that slot fetches the columns, calls the function and
 * turns the result into one string through describe. The remaining tests compare results directly,
 * mostly for input types and fallbacks that a text column cannot carry. The tests share no state,
 * so they can run in any order.
 */
#include "core/page_locator.h"

#include <QTest>

using namespace velmoran;

namespace {

// "kind:value:ordinal" of a parse, "none" when it gives none; one string keeps the tables short.
QString describe(const std::optional<PageLocator>& locator)
{
    if (!locator)
        return QStringLiteral("none");
    // One arg call fills all places in a single pass, so a label that itself holds "%2" is not
    // substituted again. The dash marks a missing ordinal.
    return QStringLiteral("%1:%2:%3")
        .arg(to_string(locator->kind), locator->value,
             locator->ordinal ? QString::number(*locator->ordinal) : QStringLiteral("-"));
}

// Bars part the fields here, and an empty field leaves two bars side by side: "S9" gives
// "prefixed|S||0", with no suffix and width 0.
QString describe(const std::optional<PageLocatorSignature>& signature)
{
    if (!signature)
        return QStringLiteral("none");
    return QStringLiteral("%1|%2|%3|%4")
        .arg(to_string(signature->kind), signature->first, signature->second, QString::number(signature->width));
}

} // namespace

class TestPageLocator : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_text_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // A plain number is normalised in its value too, not just in its ordinal: "005" and the
        // full-width digit both give the value 5.
        QTest::newRow("5") << "5" << "numeric:5:5";
        QTest::newRow("005") << "005" << "numeric:5:5";
        QTest::newRow("full-width five") << QStringLiteral("\uff15") << "numeric:5:5";
        QTest::newRow("surrounding blanks") << QStringLiteral(" \u3000 42\t") << "numeric:42:42";
        // Plain numbers run from 1 to 999999; the next rows step just outside at both ends.
        QTest::newRow("999999") << "999999" << "numeric:999999:999999";
        QTest::newRow("0") << "0" << "none";
        QTest::newRow("000") << "000" << "none";
        QTest::newRow("1000000") << "1000000" << "none";
        QTest::newRow("negative text") << "-3" << "none";
        QTest::newRow("arabic-indic digits are not ascii") << QStringLiteral("\u0665") << "none";

        QTest::newRow("iv") << "iv" << "roman:iv:4";
        QTest::newRow("DIV") << "DIV" << "roman:DIV:504";
        QTest::newRow("mixed-case roman keeps case") << "Xii" << "roman:Xii:12";
        QTest::newRow("MMMCMXCIX") << "MMMCMXCIX" << "roman:MMMCMXCIX:3999";
        // U+2163 is one character whose Unicode compatibility form is the two letters "IV", which
        // is what the value must hold.
        QTest::newRow("roman numeral sign four") << QStringLiteral("\u2163") << "roman:IV:4";
        // Only the standard spelling counts as a numeral, up to 3999. A short word of roman
        // letters that fails this is refused outright and does not become alphanumeric, as "abc"
        // does.
        QTest::newRow("IIII") << "IIII" << "none";
        QTest::newRow("VX") << "VX" << "none";
        QTest::newRow("MMMM") << "MMMM" << "none";
        QTest::newRow("MID") << "MID" << "none";
        QTest::newRow("16 roman letters") << "MMMDCCCLXXXVIIII" << "none";

        // Prefixed labels keep their spelling, zeros and suffix included, while the ordinal is the
        // bare number: "S012.b" counts as 12.
        QTest::newRow("S12") << "S12" << "prefixed:S12:12";
        QTest::newRow("A-11") << "A-11" << "prefixed:A-11:11";
        QTest::newRow("S012.b") << "S012.b" << "prefixed:S012.b:12";
        QTest::newRow("cyrillic prefix") << QStringLiteral("Прил.3") << QStringLiteral("prefixed:Прил.3:3");
        // A prefix or number that is too long does not refuse the label; it falls back to
        // alphanumeric and loses its ordinal, so it can no longer be counted on.
        QTest::newRow("nine-letter prefix") << "Appendixx1" << "alphanumeric:Appendixx1:-";
        QTest::newRow("seven digits after prefix") << "S1234567" << "alphanumeric:S1234567:-";

        QTest::newRow("12a") << "12a" << "alphanumeric:12a:-";
        QTest::newRow("A1B2C") << "A1B2C" << "alphanumeric:A1B2C:-";
        QTest::newRow("short word") << "abc" << "alphanumeric:abc:-";
        QTest::newRow("four roman letters, no numeral") << "MIDI" << "none";
        QTest::newRow("four letters with a non-roman one") << "VIEW" << "alphanumeric:VIEW:-";
        QTest::newRow("five letters") << "front" << "none";
                QTest::newRow("cover") << "A" << "alphanumeric:A:-";

        QTest::newRow("inner space") << "p 12" << "none";
        QTest::newRow("inner tab") << "p\t12" << "none";
        QTest::newRow("control character") << QStringLiteral("12\u0001") << "none";
        // A zero-width space is not trimmed like the outer blanks above, so it spoils the label
        // even at its end.
        QTest::newRow("format character") << QStringLiteral("12\u200b") << "none";
        // The escape takes exactly four hex digits, so this is A, the private-use character U+E000
        // and then the digit 1.
        QTest::newRow("private use") << QStringLiteral("A\ue0001") << "none";
        // Sixteen times "a1" makes 32 characters, the longest label accepted; the added b makes
        // 33.
        QTest::newRow("33 characters") << QString(QStringLiteral("a1")).repeated(16) + u'b' << "none";
        QTest::newRow("32 characters") << QString(QStringLiteral("a1")).repeated(16) << "alphanumeric:" + QString(QStringLiteral("a1")).repeated(16) + ":-";
        QTest::newRow("empty") << "" << "none";
        QTest::newRow("separator at the end") << "12a-" << "none";
        QTest::newRow("other punctuation") << "12a!" << "none";
    }

    void parse_text()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(describe(parse_page_locator(input)), expected);
    }

    void parse_other_values()
    {
        QCOMPARE(describe(parse_page_locator(5)), QStringLiteral("numeric:5:5"));
        QCOMPARE(describe(parse_page_locator(qint64(-5))), QStringLiteral("none"));
        // A bool converts to 1 or 0 in C++, so it must be refused before it is read as a page
        // number, also when it comes inside a QVariant or JSON value.
        QCOMPARE(describe(parse_page_locator(true)), QStringLiteral("none"));
        QCOMPARE(describe(parse_page_locator(QVariant(true))), QStringLiteral("none"));
        QCOMPARE(describe(parse_page_locator(json::Json(false))), QStringLiteral("none"));
        QCOMPARE(describe(parse_page_locator(json::Json(7))), QStringLiteral("numeric:7:7"));
        QCOMPARE(describe(parse_page_locator(QVariant(QStringLiteral("iv")))), QStringLiteral("roman:iv:4"));
        QCOMPARE(describe(parse_page_locator(QVariant())), QStringLiteral("none"));
        QCOMPARE(describe(parse_page_locator(std::nullopt)), QStringLiteral("none"));
        QCOMPARE(describe(parse_page_locator(5.0)), QStringLiteral("none"));   // its text is "5.0"
        // As text this value would be refused for its inner blanks, so getting it back equal shows
        // that a finished locator is not parsed again.
        const PageLocator odd{QStringLiteral("kept as is"), PageLocatorKind::Alphanumeric, std::nullopt};
        QCOMPARE(parse_page_locator(odd), odd);
    }

    void numeric_value()
    {
        QCOMPARE(numeric_page_value(QStringLiteral("017")), 17);
        QCOMPARE(numeric_page_value(QStringLiteral("xii")), std::nullopt);
        // "S12" has the ordinal 12 but no numeric value: that is kept for plain numbers.
        QCOMPARE(parse_page_locator(QStringLiteral("S12"))->numeric_value(), std::nullopt);
    }

    void signatures_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // For roman numerals the first field holds the letter case, so "xii" and "XII" belong to
        // different sequences.
        QTest::newRow("xii") << "xii" << "roman|lower||0";
        QTest::newRow("XII") << "XII" << "roman|upper||0";
        QTest::newRow("mixed case counts as lower") << "Xii" << "roman|lower||0";
        // The width is the digit count only where the number is padded with zeros: "S009" gives 3,
        // "S9" gives 0.
        QTest::newRow("S009") << "S009" << "prefixed|S||3";
        QTest::newRow("S9") << "S9" << "prefixed|S||0";
        QTest::newRow("A-11") << "A-11" << "prefixed|A-||0";
        QTest::newRow("suffix") << "S012.b" << "prefixed|S|.b|3";
        QTest::newRow("42") << "42" << "numeric|||0";
        QTest::newRow("7") << "7" << "numeric|||0";
        QTest::newRow("alphanumeric") << "12a" << "none";
        QTest::newRow("not a label") << "p 1" << "none";
    }

    void signatures()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(describe(page_locator_sequence_signature(input)), expected);
    }

    void shifts_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("delta");
        QTest::addColumn<QString>("expected");
        // The new number is padded to the old width: 9 + 1 fills the two digits of "09" as "10". A
        // number that outgrows its width, as 999 + 1 does in three digits, is simply longer.
        QTest::newRow("S09 +1") << "S09" << 1 << "prefixed:S10:10";
        QTest::newRow("S099 +1") << "S099" << 1 << "prefixed:S100:100";
        QTest::newRow("S9 +1") << "S9" << 1 << "prefixed:S10:10";
        QTest::newRow("S0999 +1 widens nothing") << "S0999" << 1 << "prefixed:S1000:1000";
        QTest::newRow("suffix kept") << "A-09.b" << 2 << "prefixed:A-11.b:11";
        QTest::newRow("S999999 +1") << "S999999" << 1 << "none";
        QTest::newRow("xii -2") << "xii" << -2 << "roman:x:10";
        QTest::newRow("XII +2") << "XII" << 2 << "roman:XIV:14";
        // Shifting writes a mixed-case numeral in capitals, although its signature counts as
        // lower.
        QTest::newRow("mixed-case roman goes upper") << "Xii" << 1 << "roman:XIII:13";
        // 12 - 12 is 0, which no roman numeral can write; the next row fails at 4000 for the same
        // reason.
        QTest::newRow("XII -12") << "XII" << -12 << "none";
        QTest::newRow("MMMCMXCIX +1") << "MMMCMXCIX" << 1 << "none";
        QTest::newRow("1 -1") << "1" << -1 << "none";
        QTest::newRow("999999 +1") << "999999" << 1 << "none";
        QTest::newRow("41 +1") << "41" << 1 << "numeric:42:42";
        QTest::newRow("alphanumeric") << "12a" << 1 << "none";
        QTest::newRow("unparsable") << "p 1" << 1 << "none";
    }

    void shifts()
    {
        QFETCH(QString, input);
        QFETCH(int, delta);
        QFETCH(QString, expected);
        QCOMPARE(describe(shift_page_locator(input, delta)), expected);
    }

    void stored_citation_locator()
    {
        const auto row = [](json::Json locator, json::Json number) {
            return json::Json{{"page_locator", std::move(locator)}, {"page_number", std::move(number)}};
        };
        QCOMPARE(page_locator_value(row("", 17)), QStringLiteral("17"));
        // A locator that parses wins over the page number; the number serves only when the locator
        // is missing or unusable, and must itself be a valid page, so 0 and -2 give nothing.
        QCOMPARE(page_locator_value(row("iv", 3)), QStringLiteral("iv"));
        QCOMPARE(page_locator_value(row(nullptr, 0)), std::nullopt);
        QCOMPARE(page_locator_value(row("p 4", -2)), std::nullopt);
        QCOMPARE(page_locator_value(row(" 012 ", nullptr)), QStringLiteral("12"));
        QCOMPARE(page_locator_value(json::Json{{"page_number", 8}}), QStringLiteral("8"));
        QCOMPARE(page_locator_value(json::Json::object()), std::nullopt);
        QCOMPARE(page_locator_value(QVariant(QString()), QVariant(qint64(9))), QStringLiteral("9"));
    }

    // A passage over several pages keeps its range wherever the stored citation is read again,
    // also from front matter into the body; a range that runs backwards in one sequence, or with
    // a side that is no sequence's label, falls back to the page number.
    void stored_page_ranges()
    {
        const auto row = [](json::Json locator, json::Json number) {
            return json::Json{{"page_locator", std::move(locator)}, {"page_number", std::move(number)}};
        };
        QCOMPARE(page_locator_value(row("22\u201323", 22)), QStringLiteral("22\u201323"));
        // A hyphen is read as a range sign too, but the result is always written with an en dash
        // and no blanks around it.
        QCOMPARE(page_locator_value(row("22-23", 22)), QStringLiteral("22\u201323"));
        QCOMPARE(page_locator_value(row(" iv \u2013 vi ", nullptr)), QStringLiteral("iv\u2013vi"));
        QCOMPARE(page_locator_value(row("23\u201322", 23)), QStringLiteral("23"));
        // 12 is greater than 1, but the ends are of different kinds, so their ordinals are not
        // compared and the range stands.
        QCOMPARE(page_locator_value(row("xii\u20131", nullptr)), QStringLiteral("xii\u20131"));
        QCOMPARE(page_locator_value(row("xii - 1", nullptr)), QStringLiteral("xii\u20131"));
        QCOMPARE(page_locator_value(row("12a\u201313", 12)), QStringLiteral("12"));
        QCOMPARE(page_locator_value(row("iv\u2013ii", 4)), QStringLiteral("4"));
        QCOMPARE(page_locator_value(row("22\u201323\u201324", nullptr)), std::nullopt);
        // Both ends have the signature "S" with width 0, so they are compared by ordinal, 9 before
        // 10; compared as text, "S9" would come after "S10".
        QCOMPARE(page_range_text(*parse_page_locator(QStringLiteral("S9")), *parse_page_locator(QStringLiteral("S10"))),
                 std::optional<QString>(QStringLiteral("S9\u2013S10")));
        // Two equal ends make no range.
        QCOMPARE(page_range_text(*parse_page_locator(QStringLiteral("9")), *parse_page_locator(QStringLiteral("9"))),
                 std::nullopt);
    }
};

// Runs the tests under a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestPageLocator)
#include "test_page_locator.moc"
