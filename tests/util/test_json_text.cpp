/*
 * Checks JSON reading and writing: written text against a table of expected bytes, parsed values
 * and error messages against nlohmann's own parser, and nesting against a depth limit. Rows of the
 * table name their option set as a string, which options_named turns into DumpOptions. For the
 * comparison with nlohmann, random_json makes texts with many repeated keys, and identical
 * compares the results more strictly than == would. The random source has a fixed seed, so a text
 * that fails comes back on the next run.
 */
#include "util/json_text.h"

#include "util/durable_file.h"
#include "util/errors.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cstring>

using velmoran::json::DumpOptions;
using velmoran::json::Json;

namespace {

// Maps the "options" string of a golden row to real options. An unknown name aborts the run
// through qFatal, so a misspelt row cannot quietly be tested with some other set.
DumpOptions options_named(const QString& name)
{
    if (name == QLatin1String("standard"))
        return DumpOptions::standard();
    if (name == QLatin1String("compact_ascii"))
        return DumpOptions::compact(true);
    if (name == QLatin1String("compact_utf8"))
        return DumpOptions::compact(false);
    if (name == QLatin1String("pretty2_utf8"))
        return DumpOptions::pretty(2, false);
    if (name == QLatin1String("pretty4_ascii_sorted")) {
        DumpOptions o = DumpOptions::pretty(4, true);
        o.sort_keys = true;
        return o;
    }
    if (name == QLatin1String("standard_sorted")) {
        DumpOptions o = DumpOptions::standard();
        o.sort_keys = true;
        return o;
    }
    if (name == QLatin1String("pretty0"))
        return DumpOptions::pretty(0, true);
    qFatal("unknown option set");
}

// Same kinds, same numbers and strings, same members in the same order, all the way down: what
// `==` of two values leaves out (it finds 1 and 1u and 1.0 equal and may ignore member order).
bool identical(const Json& a, const Json& b)
{
    // nlohmann keeps signed, unsigned and floating numbers as separate types, so this check alone
    // already tells 1 from 1.0.
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // Both iterators move in step, which makes member order count. Only x is tested against
        // its end; the size check above keeps y from running past its own.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (x.key() != y.key() || !identical(x.value(), y.value()))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!identical(a[i], b[i]))
                return false;
        }
        return true;
    }
    // Comparing the bytes tells -0.0 from 0.0, which == calls equal.
    if (a.is_number_float())
        return std::memcmp(a.get_ptr<const double*>(), b.get_ptr<const double*>(), sizeof(double)) == 0;
    return a == b;
}

// Random JSON text with small key sets, so that objects repeat keys, and some objects far larger
// than the parser's index threshold.
QByteArray random_json(QRandomGenerator& random, int depth)
{
    const auto key = [&] {
        const int pick = int(random.bounded(random.bounded(4) == 0 ? 400 : 24));
        return QByteArray("\"k") + QByteArray::number(pick) + (pick % 7 == 0 ? "\\u00e9\"" : "\"");
    };
    // At depth 0 only the six scalar kinds can be drawn, which ends the recursion; above it, two
    // kinds in eight are containers.
    const int kind = depth <= 0 ? int(random.bounded(6)) : int(random.bounded(8));
    switch (kind) {
    case 0: return "null";
    case 1: return random.bounded(2) ? "true" : "false";
    // The random shift of 0 to 63 bits spreads the sizes from full 64-bit numbers down to single
    // digits and keeps the sign.
    case 2: return QByteArray::number(qint64(random.generate64()) >> random.bounded(64));
    // About half of these lie above the largest signed 64-bit number and so need the unsigned
    // kind.
    case 3: return QByteArray::number(random.generate64());
    case 4: {
        // Includes a negative zero, a subnormal number (-2.5e-310), a capital exponent, and "-0",
        // which has a sign but no fraction.
        static const char* const floats[] = {"1.0", "-0.0", "0.1", "1e308", "-2.5e-310", "3.14159", "1E2", "-0"};
        return floats[random.bounded(8)];
    }
    case 5: return random.bounded(2) ? "\"t\\u00fc\\n\\\"x\"" : "\"\"";
    case 6: {
        QByteArray out = "[";
        const int n = int(random.bounded(random.bounded(5) == 0 ? 60 : 5));
        for (int i = 0; i < n; ++i)
            out += (i ? ", " : "") + random_json(random, depth - 1);
        return out + "]";
    }
    default: {
        QByteArray out = "{";
        // One object in five may have up to 299 members, the others at most 5.
        const int n = int(random.bounded(random.bounded(5) == 0 ? 300 : 6));
        for (int i = 0; i < n; ++i)
            out += (i ? "," : "") + key() + ":" + random_json(random, depth - 1);
        return out + "}";
    }
    }
}

} // namespace

class TestJsonText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void golden_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("options");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray table = velmoran::fs::read_file(QStringLiteral(VELMORAN_TEST_DATA_DIR "/util/json_golden.json"));
        const Json cases = velmoran::json::parse(table);
        int row = 0;
        for (const auto& c : cases) {
            const auto input = c["input"].get<std::string>();
            const auto expected = c["expected"].get<std::string>();
            const QString options = QString::fromStdString(c["options"].get<std::string>());
            // Many rows may share an option set, so the running number keeps their names apart.
            QTest::addRow("%d %s", row++, qPrintable(options))
                << QByteArray::fromStdString(input) << options << QByteArray::fromStdString(expected);
        }
    }

    // Our writer must agree byte for byte with the reference dumps for every option set.
    void golden()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, options);
        QFETCH(QByteArray, expected);
        const Json value = velmoran::json::parse(input);
        QCOMPARE(velmoran::json::dump_bytes(value, options_named(options)), expected);
    }

    void floats_read_back_exactly()
    {
        const double values[] = {0.1, 1.0 / 3.0, 2.675, 1e22, 1e-7, 6.02214076e23, 123.0, -2.5e-308};
        for (double v : values) {
            const std::string text = velmoran::json::format_double(v);
            QCOMPARE(std::stod(text), v);
        }
        // A whole number keeps its ".0", so that it reads back as a float and not as an integer.
        // Exponents carry a sign and at least two digits.
        QCOMPARE(velmoran::json::format_double(1.0), std::string("1.0"));
        QCOMPARE(velmoran::json::format_double(1e16), std::string("1e+16"));
        QCOMPARE(velmoran::json::format_double(1.5e-5), std::string("1.5e-05"));
    }

    void invalid_input_is_an_error()
    {
        QVERIFY_THROWS_EXCEPTION(velmoran::Error, velmoran::json::parse("{\"a\": }"));
        // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
        QVERIFY_THROWS_EXCEPTION(velmoran::Error, velmoran::json::parse("\"\xff\xfe\""));
        // A string that is not UTF-8 is never written half-escaped.
        Json bad = std::string("a\xc3");
        // 0xC3 opens a two-byte sequence and the string ends right after it, so the fault only
        // shows at the last byte.
        QVERIFY_THROWS_EXCEPTION(velmoran::Error, velmoran::json::dump(bad));
    }

    // parse() builds its values itself; they must be the values nlohmann's parser builds, down to
    // member order, number kinds and which of a repeated key's values is kept, and a text it
    // refuses must be refused with nlohmann's message.
    void parse_builds_what_nlohmann_builds()
    {
        // The two long numbers are the largest unsigned and the smallest signed 64-bit integers,
        // the edges between the number kinds.
        QList<QByteArray> texts{
            "{}", "[]", "0", "-0.0", "\"x\"", "null", "18446744073709551615", "-9223372036854775808",
            "{\"a\": 1, \"b\": 2, \"a\": 3}",
            "{\"a\": {\"x\": 1}, \"a\": [2]}",
            " [1, {\"k\": [true, false, null]}, \"\\ud83d\\ude00\"] ",
            // Invalid: the message must be nlohmann's.
            "{\"a\": }", "[1, 2", "{\"a\" 1}", "[1] 2", "", "tru", "{\"a\": 1,}", "\"\\x\"",
        };
        // Large objects whose repeated keys come after the parser starts indexing them, nested.
        QByteArray large = "{";
        // Keys run from key0 to key1499, so members 1500 to 1999 repeat key0 to key499. Every
        // hundredth value also repeats its own key, as in {"n": 100, "n": -1}.
        for (int i = 0; i < 2000; ++i)
            large += (i ? "," : "") + QByteArray("\"key") + QByteArray::number(i % 1500) + "\": {\"n\": "
                     + QByteArray::number(i) + (i % 100 == 0 ? ", \"n\": -1" : "") + "}";
        // The object was left open so that it can end in three ways: closed, twice inside an
        // array, and with a value missing after 2000 good members.
        texts << large + "}" << "[" + large + "}, " + large + "}]" << large + ", \"key7\": }";
        QRandomGenerator random(20261215);
        for (int i = 0; i < 400; ++i)
            texts << random_json(random, 4);
        int refused = 0;
        for (const QByteArray& text : texts) {
            // Stays empty when nlohmann refuses the text. The checks below use that to demand the
            // same verdict from both parsers.
            std::optional<Json> expected;
            QString expected_error;
            try {
                expected = Json::parse(text.constBegin(), text.constEnd());
            } catch (const nlohmann::json::exception& error) {
                expected_error = QString::fromUtf8(error.what());
            }
            try {
                const Json value = velmoran::json::parse(text);
                QVERIFY2(expected && identical(value, *expected), text.left(200).constData());
            } catch (const velmoran::Error& error) {
                QVERIFY2(!expected, text.left(200).constData());
                QCOMPARE(error.message(), expected_error);
                ++refused;
            }
        }
        // Eight invalid texts in the list and the large object with the missing value; random_json
        // makes only valid text. The count shows that the error branch really ran.
        QCOMPARE(refused, 9);
    }

    void nesting_depth_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("max_depth");
        QTest::addColumn<bool>("accepted");

        // The level count covers only the repeated brackets; whatever inner opens comes on top.
        const auto nested = [](int levels, const char* open, const char* close, const QByteArray& inner = "0") {
            return QByteArray(open).repeated(levels) + inner + QByteArray(close).repeated(levels);
        };
        QTest::newRow("512 arrays") << nested(512, "[", "]") << 512 << true;
        QTest::newRow("513 arrays") << nested(513, "[", "]") << 512 << false;
        QTest::newRow("513 objects") << nested(513, "{\"k\":", "}") << 512 << false;
        // Each repeat opens an array and an object, and the inner array adds one more: 256 * 2 + 1
        // = 513.
        QTest::newRow("mixed, 513 levels") << nested(256, "[{\"a\":", "}]", "[1]") << 512 << false;
        QTest::newRow("80000 levels, no crash") << nested(80000, "[", "]") << 512 << false;
        QTest::newRow("unclosed 80000 levels") << QByteArray("[").repeated(80000) << 512 << false;
        QTest::newRow("caller's lower bound") << nested(9, "[", "]") << 8 << false;
        QTest::newRow("caller's bound met") << nested(8, "[", "]") << 8 << true;
        // A caller can lower the bound but not raise it: 513 levels are refused although 100000
        // were allowed.
        QTest::newRow("a higher bound is the fixed one") << nested(513, "[", "]") << 100000 << false;
        // The string holds 2000 opening brackets, yet the real depth is 1.
        QTest::newRow("brackets inside strings")
            << QByteArray("[\"") + QByteArray("[{").repeated(1000) + "\"]" << 1 << true;
        // The text begins ["\"[[[ and the escaped quote does not end the string. A count that took
        // it for the end would see 1000 more levels.
        QTest::newRow("escaped quote keeps the string open")
            << QByteArray("[\"\\\"") + QByteArray("[").repeated(1000) + "\"]" << 1 << true;
        // The text is ["\\",[[]]] and its string is a single backslash. The brackets after it are
        // real and reach depth 3, one over the bound; taking the closing quote for an escaped one
        // would hide them.
        QTest::newRow("escaped backslash ends before the quote")
            << QByteArray("[\"\\\\\",[[]]]") << 2 << false;
    }

    // Deep text is malformed however it is built: refused before a value exists that would be
    // copied, compared or written recursively.
    void nesting_depth()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, max_depth);
        QFETCH(bool, accepted);
        if (accepted) {
            const Json value = velmoran::json::parse(text, max_depth);
            // What the writer produces must be accepted again under the same bound and give an
            // equal value.
            QCOMPARE(velmoran::json::parse(velmoran::json::dump_bytes(value), max_depth), value);
        } else {
            QVERIFY_THROWS_EXCEPTION(velmoran::Error, velmoran::json::parse(text, max_depth));
        }
    }
};

QTEST_GUILESS_MAIN(TestJsonText)
#include "test_json_text.moc"
