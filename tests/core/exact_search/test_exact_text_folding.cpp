#include "core/exact_search/exact_search_test_support.h"

#include <random>

using namespace velmoran;
using namespace velmoran::exact_search_test;

namespace {

// The normalisation as its rules read: soft hyphens out, white-space runs collapsed, blanks
// between two CJK characters dropped.
QString reference_normalize(QString value)
{
    value.remove(QChar(0x00AD));
    const std::u32string collapsed = text::to_code_points(text::collapse_whitespace(value));
    const auto cjk = [](char32_t c) {
        return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
               || (c >= 0xF900 && c <= 0xFAFF);
    };
    std::u32string out;
    for (size_t k = 0; k < collapsed.size(); ++k) {
        if (collapsed[k] == U' ' && !out.empty() && cjk(out.back()) && k + 1 < collapsed.size() && cjk(collapsed[k + 1]))
            continue;
        out.push_back(collapsed[k]);
    }
    return text::from_code_points(out);
}

// Match ranges as their rules read: every code point folded on its own.
std::vector<MatchRange> reference_ranges(const QString& text, const QString& needle)
{
    QString folded;
    std::vector<qsizetype> origin;
    const std::u32string points = text::to_code_points(text);
    for (size_t k = 0; k < points.size(); ++k) {
        const QString piece = SearchEngine::_search_fold(text::from_code_points(std::u32string_view(&points[k], 1)));
        folded += piece;
        origin.insert(origin.end(), size_t(piece.size()), qsizetype(k));
    }
    std::vector<MatchRange> ranges;
    for (qsizetype from = 0, at = 0; needle.size() > 0 && (at = folded.indexOf(needle, from)) >= 0; from = at + needle.size()) {
        const MatchRange range{origin[size_t(at)], origin[size_t(at + needle.size() - 1)] + 1};
        if (ranges.empty() || ranges.back() != range)
            ranges.push_back(range);
    }
    return ranges;
}

} // namespace

class TestExactTextFolding : public QObject, public ExactSearchFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void init() { reset(); }

    void normalize_text_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blank runs") << QStringLiteral(" a \t\n b\r\n") << QStringLiteral("a b");
        QTest::newRow("separators") << QStringLiteral("a\u001Cb\u001Fc\u0085d\u2028e\u2029f\u00A0g\u3000h")
                                    << QStringLiteral("a b c d e f g h");
        QTest::newRow("not spaces") << QStringLiteral("a\u200Bb\uFEFFc") << QStringLiteral("a\u200Bb\uFEFFc");
        QTest::newRow("han") << QStringLiteral("東京 大学") << QStringLiteral("東京大学");
        QTest::newRow("kana") << QStringLiteral("ひら がな カタ カナ") << QStringLiteral("ひらがなカタカナ");
        QTest::newRow("hangul stays") << QStringLiteral("한국 대학") << QStringLiteral("한국 대학");
        QTest::newRow("mixed") << QStringLiteral("東京 a 大学") << QStringLiteral("東京 a 大学");
        QTest::newRow("soft hyphen") << QStringLiteral("inter\u00ADnational") << QStringLiteral("international");
        // A word that a line end cut is indexed, and asked for, as the dictionary of the text's
        // language writes it; a text whose language cannot be told keeps its hyphen.
        QTest::newRow("line-break hyphen") << QStringLiteral("the func-\ntion of the zero-\n inflated model")
                                           << QStringLiteral("the function of the zero-inflated model");
        QTest::newRow("line-break hyphen, query") << QStringLiteral("the func- tion of the model")
                                                  << QStringLiteral("the function of the model");
        QTest::newRow("line-break hyphen, no language") << QStringLiteral("func- tion") << QStringLiteral("func- tion");
        QTest::newRow("empty") << QString() << QString();
    }

    void normalize_text()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(SearchEngine::_normalize_text(value), expected);
    }

    // Random texts over the characters where normalisation and folding have rules of their own
    // (blanks of every kind, soft hyphens, CJK next to blanks, characters folding to several or
    // to nothing, surrogate pairs and lone surrogates) give what the plain definitions give.
    void normalization_and_match_ranges_follow_their_definitions()
    {
        const QStringList alphabet{"a",       "S",      " ",      "\t",     "\n",     "\u00A0", "\u3000", "\u2028",
                                   "\u00AD", "東",     "京",     "か",     "한",     "ß",      "ẞ",      "İ",
                                   "ı",       "I",      "\uFB03", "\u0390", "\u212A", "k",      "𝒜",      "𐐀",
                                   "\u0307", "s",      "f",      "i"};
        std::mt19937 random(20251214);
        for (int round = 0; round < 4000; ++round) {
            QString text;
            const int length = int(random() % 24);
            for (int k = 0; k < length; ++k)
                text += QString::fromUtf8(alphabet[qsizetype(random() % alphabet.size())].toUtf8());
            if (random() % 8 == 0)
                text.insert(qsizetype(random() % (text.size() + 1)), QChar(0xD800));  // a lone surrogate
            QCOMPARE(SearchEngine::_normalize_text(text), reference_normalize(text));
            const QString normalized = SearchEngine::_normalize_text(text);
            const QString folded = SearchEngine::_search_fold(normalized);
            if (folded.isEmpty())
                continue;
            const qsizetype start = qsizetype(random() % folded.size());
            const QString needle = folded.mid(start, 1 + qsizetype(random() % 4));
            QCOMPARE(describe(SearchEngine::_casefold_match_ranges(text, needle)), describe(reference_ranges(text, needle)));
        }
    }
};

QTEST_GUILESS_MAIN(TestExactTextFolding)
#include "test_exact_text_folding.moc"
