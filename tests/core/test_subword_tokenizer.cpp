/*
 * Checks a subword tokenizer's ids, character spans, type ids and attention masks against worked
 * values from two small JSON fixtures, and against sentencepiece's own output for a model made
 * during the run. Behaviour that depends on one setting is tested by editing a fixture in memory
 * and loading the result, so the files on disk stay as they are. The test methods share no state:
 * each builds the tokenizers it needs, and they can run in any order. The last one also needs
 * Python and a writable temporary directory.
 */
#include "core/subword_tokenizer.h"

#include "util/json_text.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace velmoran;

namespace {

using Ids = std::vector<std::int64_t>;
using Spans = std::vector<std::pair<qsizetype, qsizetype>>;

QString data_file(const char* name)
{
    // The adjacent literals join at compile time, so the directory macro must expand to a string
    // literal.
    return QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/subword_tokenizer/") + QString::fromLatin1(name);
}

json::Json read_json(const QString& path)
{
    QFile file(path);
    // A file that can't be opened gives a default value, not a test failure. Callers have to
    // notice it themselves, as the size check on expected.json does.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return json::parse(file.readAll());
}

// Applies one change to a fresh parse of the fixture and loads it through from_json, so a
// differing result comes from that change alone. Errors from loading pass through to the caller,
// which the refusal test relies on.
SubwordTokenizer load_modified(const char* name, const std::function<void(json::Json&)>& change)
{
    json::Json document = read_json(data_file(name));
    change(document);
    return SubwordTokenizer::from_json(json::dump_bytes(document));
}

} // namespace

class TestSubwordTokenizer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Ids, spans and type ids hand-computed from the fixture's vocabulary and scores.
    void encodes_by_best_path()
    {
        const SubwordTokenizer tokenizer = SubwordTokenizer::from_file(data_file("template_metaspace.json"));
        struct Case {
            const char* name;
            QString text;
            bool specials;
            Ids ids;
            // Half-open ranges into the original text, counted in code points. Special tokens
            // added around the text get {0, 0}.
            Spans spans;
        };
        const Case cases[] = {
            // "▁he"+"llo" (-4) beats "▁hello" (-5); "▁world" (-7) beats "▁w"+"or"+"ld" (-9). The
            // inserted marker covers nothing, the marker from a blank covers the blank.
            {"best path", "hello world", true, {0, 5, 6, 11, 2}, {{0, 0}, {0, 2}, {2, 5}, {5, 11}, {0, 0}}},
            {"unknown run fused", "a \u00df\u00df b", false, {17, 4, 3, 18}, {{0, 1}, {1, 2}, {2, 4}, {4, 6}}},
            {"special token inside a passage", "a <s> b", false, {17, 4, 0, 18}, {{0, 1}, {1, 2}, {2, 5}, {5, 7}}},
            {"added token taking blanks on its left", "a  <mask>", false, {17, 19}, {{0, 1}, {1, 9}}},
            {"character outside the BMP counts once", "a\U0001F600b", false, {17, 16, 3},
             {{0, 1}, {1, 2}, {2, 3}}},
            {"blank runs collapse to one marker", "a   b", false, {17, 18}, {{0, 1}, {1, 5}}},
            {"empty text", "", true, {0, 2}, {{0, 0}, {0, 0}}},
        };
        for (const Case& c : cases) {
            const TokenEncoding encoding = tokenizer.encode(c.text, c.specials);
            QVERIFY2(encoding.ids == c.ids, c.name);
            QVERIFY2(encoding.spans == c.spans, c.name);
            // Without padding, type ids are all 0 and the mask all 1, one entry per id, so both
            // are derived from the expected ids.
            QVERIFY2(encoding.type_ids == Ids(c.ids.size(), 0), c.name);
            QVERIFY2(encoding.attention_mask == Ids(c.ids.size(), 1), c.name);
        }
    }

    void metaspace_forms()
    {
        // Split on markers: "▁a" "▁b"; unsplit, the piece spanning the marker wins.
        const SubwordTokenizer split = SubwordTokenizer::from_file(data_file("template_metaspace.json"));
        QCOMPARE(split.encode("a b", false).ids, (Ids{17, 18}));
        const SubwordTokenizer whole = load_modified("template_metaspace.json", [](json::Json& d) {
            d["pre_tokenizer"]["split"] = false;
        });
        QCOMPARE(whole.encode("a b", false).ids, (Ids{20}));
        QCOMPARE(whole.encode("a b", false).spans, (Spans{{0, 3}}));

        // The older form: add_prefix_space true prepends, false does not.
        const SubwordTokenizer older = SubwordTokenizer::from_file(data_file("roberta_metaspace.json"));
        QCOMPARE(older.encode("hello", false).ids, (Ids{5, 6}));
        const SubwordTokenizer bare = load_modified("roberta_metaspace.json", [](json::Json& d) {
            d["pre_tokenizer"]["add_prefix_space"] = false;
        });
        // With no marker in front, "▁he" (5) can't match: "he" falls to two pieces, 12 and 13,
        // while "llo" keeps id 6.
        QCOMPARE(bare.encode("hello", false).ids, (Ids{12, 13, 6}));
        const SubwordTokenizer never = load_modified("template_metaspace.json", [](json::Json& d) {
            d["pre_tokenizer"]["prepend_scheme"] = "never";
        });
        QCOMPARE(never.encode("hello", false).ids, (Ids{12, 13, 6}));
    }

    void post_processors_truncation_and_padding()
    {
        const SubwordTokenizer roberta = SubwordTokenizer::from_file(data_file("roberta_metaspace.json"));
        const TokenEncoding wrapped = roberta.encode("hello world", true);
        QCOMPARE(wrapped.ids, (Ids{0, 5, 6, 11, 2}));
        // trim_offsets drops the blank a marker token stands for.
        QCOMPARE(wrapped.spans, (Spans{{0, 0}, {0, 2}, {2, 5}, {6, 11}, {0, 0}}));

        SubwordTokenizer tokenizer = SubwordTokenizer::from_file(data_file("template_metaspace.json"));
        tokenizer.set_truncation(4);  // two of the four are the special tokens
        // The limit of 4 leaves room for two text pieces, so 11 and 17 are cut but the closing 2
        // stays.
        QCOMPARE(tokenizer.encode("hello world a", true).ids, (Ids{0, 5, 6, 2}));
        // Without special tokens the text is exactly four pieces, so the same limit cuts nothing.
        QCOMPARE(tokenizer.encode("hello world a", false).ids, (Ids{5, 6, 11, 17}));
        // The limit has to go before the batch: "hello world" with its special tokens is five ids
        // and would be cut to four.
        tokenizer.set_truncation(std::nullopt);
        tokenizer.set_padding(TokenizerPadding{});
        const std::vector<TokenEncoding> batch = tokenizer.encode_batch({"a", "hello world"}, true);
        // "a" gives three ids and is filled on the right to the batch's longest, five, with id 1.
        // The mask is 0 on the two added places.
        QCOMPARE(batch[0].ids, (Ids{0, 17, 2, 1, 1}));
        QCOMPARE(batch[0].attention_mask, (Ids{1, 1, 1, 0, 0}));
        QCOMPARE(batch[0].type_ids, (Ids{0, 0, 0, 0, 0}));
        QCOMPARE(batch[1].attention_mask, (Ids{1, 1, 1, 1, 1}));
    }

    void refuses_other_components()
    {
        struct Case {
            const char* name;
            std::function<void(json::Json&)> change;
            QString message;
        };
        // Each row changes one part of a fixture that otherwise loads, so the message must name
        // that part. The normalizer row appends to the list, which shows that nested entries are
        // checked too.
        const Case cases[] = {
            {"model", [](json::Json& d) { d["model"]["type"] = "BPE"; }, "Unsupported tokenizer component: BPE"},
            {"normalizer", [](json::Json& d) { d["normalizer"]["normalizers"].push_back({{"type", "NFKC"}}); },
             "Unsupported tokenizer component: NFKC"},
            {"pre-tokenizer", [](json::Json& d) { d["pre_tokenizer"] = {{"type", "ByteLevel"}}; },
             "Unsupported tokenizer component: ByteLevel"},
            {"post-processor", [](json::Json& d) { d["post_processor"]["type"] = "BertProcessing"; },
             "Unsupported tokenizer component: BertProcessing"},
            {"byte fallback", [](json::Json& d) { d["model"]["byte_fallback"] = true; },
             "Unsupported tokenizer component: Unigram byte_fallback"},
        };
        for (const Case& c : cases) {
            try {
                load_modified("template_metaspace.json", c.change);
                // Reached only if loading did not throw; it ends the whole test, so later rows are
                // not tried.
                QFAIL(c.name);
            } catch (const TokenizerError& error) {
                QCOMPARE(error.message(), c.message);
            }
        }
    }

    // The models' files carry sentencepiece's nmt_nfkc map: a tokenizer built from a freshly
    // trained model's map and pieces must cut a multilingual sample exactly as sentencepiece does.
    void precompiled_charsmap_matches_sentencepiece()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(VELMORAN_TEST_FIXTURES_DIR "/make_semantic_models.py"),
                      QStringLiteral("sentencepiece"), dir.path()});
        // False on a timeout of two minutes or if the process never started, so it is checked
        // before the exit code is read.
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());

        const SubwordTokenizer tokenizer = SubwordTokenizer::from_file(dir.filePath("tokenizer.json"));
        const json::Json vocab = read_json(dir.filePath("tokenizer.json"))["model"]["vocab"];
        const json::Json cases = read_json(dir.filePath("expected.json"));
        // An empty or short list would let the loop below pass having compared little or nothing.
        QVERIFY(cases.size() >= 6);
        for (const json::Json& c : cases) {
            const QString text = json::to_qstring(c["text"].get<std::string>());
            // No special tokens here, since the expected pieces and ids are compared with the
            // whole encoding.
            const TokenEncoding encoding = tokenizer.encode(text, false);
            QStringList pieces;
            for (std::int64_t id : encoding.ids)
                pieces << json::to_qstring(vocab[std::size_t(id)][0].get<std::string>());
            QStringList expected;
            for (const json::Json& piece : c["pieces"])
                expected << json::to_qstring(piece.get<std::string>());
            // Pieces are compared before ids so that a mismatch is reported as readable text.
            QCOMPARE(pieces, expected);
            QCOMPARE(encoding.ids, c["ids"].get<Ids>());

            // Spans carried back through the map's rewrites: in order, inside the text, and
            // together covering every character that is not blank.
            const std::u32string points = text.toStdU32String();
            // One flag per code point, the unit the spans count in; UTF-16 indexes would drift
            // after a character outside the BMP.
            std::vector<bool> covered(points.size(), false);
            qsizetype previous_start = 0;
            for (const auto& [start, end] : encoding.spans) {
                // Starts may repeat and spans may be empty or overlap, but no start may go back.
                // The check must precede the marking below, which indexes the flags without bounds
                // checks.
                QVERIFY(start >= previous_start && start <= end && end <= qsizetype(points.size()));
                previous_start = start;
                for (qsizetype i = start; i < end; ++i)
                    covered[std::size_t(i)] = true;
            }
            // A blank may be left uncovered, but any other character without a span means that
            // text was lost.
            for (std::size_t i = 0; i < points.size(); ++i)
                QVERIFY2(covered[i] || QChar::isSpace(points[i]), qPrintable(text));
        }
    }
};

// Runs with a core application and no display. The moc file is included because the Q_OBJECT class
// is defined in this source file.
QTEST_GUILESS_MAIN(TestSubwordTokenizer)
#include "test_subword_tokenizer.moc"
