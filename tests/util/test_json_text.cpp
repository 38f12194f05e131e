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
};

QTEST_GUILESS_MAIN(TestJsonText)
#include "test_json_text.moc"
