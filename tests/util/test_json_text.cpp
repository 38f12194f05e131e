#include "util/json_text.h"

#include "util/durable_file.h"
#include "util/errors.h"

#include <QtTest>

using velmoran::json::DumpOptions;
using velmoran::json::Json;

namespace {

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
        QCOMPARE(velmoran::json::format_double(1.0), std::string("1.0"));
        QCOMPARE(velmoran::json::format_double(1e16), std::string("1e+16"));
        QCOMPARE(velmoran::json::format_double(1.5e-5), std::string("1.5e-05"));
    }

    void invalid_input_is_an_error()
    {
        QVERIFY_THROWS_EXCEPTION(velmoran::Error, velmoran::json::parse("{\"a\": }"));
        QVERIFY_THROWS_EXCEPTION(velmoran::Error, velmoran::json::parse("\"\xff\xfe\""));
        // A string that is not UTF-8 is never written half-escaped.
        Json bad = std::string("a\xc3");
        QVERIFY_THROWS_EXCEPTION(velmoran::Error, velmoran::json::dump(bad));
    }

    void nesting_depth_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("max_depth");
        QTest::addColumn<bool>("accepted");

        const auto nested = [](int levels, const char* open, const char* close, const QByteArray& inner = "0") {
            return QByteArray(open).repeated(levels) + inner + QByteArray(close).repeated(levels);
        };
        QTest::newRow("512 arrays") << nested(512, "[", "]") << 512 << true;
        QTest::newRow("513 arrays") << nested(513, "[", "]") << 512 << false;
        QTest::newRow("513 objects") << nested(513, "{\"k\":", "}") << 512 << false;
        QTest::newRow("mixed, 513 levels") << nested(256, "[{\"a\":", "}]", "[1]") << 512 << false;
        QTest::newRow("80000 levels, no crash") << nested(80000, "[", "]") << 512 << false;
        QTest::newRow("unclosed 80000 levels") << QByteArray("[").repeated(80000) << 512 << false;
        QTest::newRow("caller's lower bound") << nested(9, "[", "]") << 8 << false;
        QTest::newRow("caller's bound met") << nested(8, "[", "]") << 8 << true;
        QTest::newRow("a higher bound is the fixed one") << nested(513, "[", "]") << 100000 << false;
        QTest::newRow("brackets inside strings")
            << QByteArray("[\"") + QByteArray("[{").repeated(1000) + "\"]" << 1 << true;
        QTest::newRow("escaped quote keeps the string open")
            << QByteArray("[\"\\\"") + QByteArray("[").repeated(1000) + "\"]" << 1 << true;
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
            QCOMPARE(velmoran::json::parse(velmoran::json::dump_bytes(value), max_depth), value);
        } else {
            QVERIFY_THROWS_EXCEPTION(velmoran::Error, velmoran::json::parse(text, max_depth));
        }
    }
};

QTEST_GUILESS_MAIN(TestJsonText)
#include "test_json_text.moc"
