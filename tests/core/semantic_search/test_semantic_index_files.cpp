/*
 * Writes semantic index checkpoints into temporary directories, damages some of them, and checks
 * what appending, repairing, finalizing, loading and validating make of them. The manifest carries
 * the state: creating a checkpoint returns one, an append takes it and returns its successor, and
 * repair or finalizing reads the row count in it as the commit point for the chunk lines, the
 * vectors and the full-text table. Data beyond that count is a leftover of an interrupted append.
 * The tests share a settable clock and a counter for directory names, and those that compare time
 * stamps reset the clock first.
 */
#include "core/semantic_manifest.h"
#include "core/semantic_search/semantic_index_files.h"
#include "database/db_manager.h"
#include "util/json_text.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <numeric>

using namespace velmoran;
using namespace velmoran::semantic_search;

namespace {

const QString CODE = QStringLiteral("E5L_QINT8");
// Values per vector. Stored in half precision, a row takes 1024 * 2 = 2048 bytes, the figure
// behind the vector file sizes in the tests.
constexpr int DIMENSIONS = 1024;
// Written into manifests by plan() and passed again to the contract check, which refuses a
// manifest of another project.
constexpr qint64 PROJECT = 7;
// The contract check gives this one message whatever the reason, so its tests vary one thing at a
// time to tell reasons apart.
const QString INCOMPATIBLE = QStringLiteral("The semantic index is incompatible or damaged. Update the project index.");

// 2024-05-01T10:00:00.123456+00:00, one second later on every call.
qint64 tick = 0;

// Microseconds since the epoch. The tick is raised after use, so the first call after a reset to 0
// gives the base time itself. Two builds get equal stamps only if both start from the same tick
// and ask for the time equally often.
qint64 fixed_clock()
{
    return 1714557600123456LL + 1000000LL * tick++;
}

// Read from the model catalogue, because the contract check accepts a revision only when manifest,
// caller and catalogue agree.
QString revision()
{
    return model_spec(CODE).revision;
}

// A file that cannot be opened reads as empty bytes, just as an empty file does.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Adds bytes behind the manifest's back, which is how an interrupted append looks on disk: the
// files have grown but the committed count has not.
void append_raw(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Append));
    file.write(bytes);
}

QString golden(const QString& name)
{
    return QStringLiteral(VELMORAN_TEST_DATA_DIR "/core/semantic_index/") + name;
}

// A fixed function of the row number, with values between -0.05 and 0.05. Tests can therefore
// compute a stored vector again from its row instead of keeping a copy.
std::vector<float> vector_for(int row)
{
    std::vector<float> values(DIMENSIONS);
    for (int d = 0; d < DIMENSIONS; ++d)
        values[static_cast<std::size_t>(d)] = static_cast<float>(std::sin(row * 31.0 + d * 0.7) * 0.05);
    return values;
}

// Gives the vectors for row numbers first to first + count - 1; vectors_for(5, 2) holds those of
// rows 5 and 6. A count of 0 gives no vectors.
std::vector<std::vector<float>> vectors_for(int first, int count)
{
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(vector_for(first + i));
    return rows;
}

// Row 0 differs from the others on purpose: its text has umlauts, a hyphen and a run of ideographs
// for the tokenizer, and it has a page box where the rest have null. Offsets follow from n, so row
// 2 spans characters 20 to 29. The "_score" key is internal, and the writer has to leave it out of
// the stored line.
Json text_row(int n)
{
    const std::string text = n == 0 ? "Die Ökonomie und Über-Setzung im 東京大学 research." : "Plain row " + std::to_string(n) + ".";
    Json anchor = {{"version", 2}, {"normalized_text", text}, {"previous_context", ""},
                   {"next_context", "Next paragraph."}, {"block_id", 1}, {"sentence_index", n},
                   {"character_offset", 10 * n}, {"character_end", 10 * n + 9}};
    return Json{{"source_id", 3},
                {"project_source_id", 11},
                {"source_title", "Über Setzung"},
                {"source_title_translation", "On Translation"},
                {"source_language", "de"},
                {"page_number", 0},
                {"content_type", "pdf_text"},
                {"chunk_text", text},
                {"page_block_index", 1},
                {"page_paragraph_index", n},
                {"block_paragraph_index", 0},
                {"paragraph_id", "p0:b1:r" + std::to_string(n)},
                {"page_character_start", 10 * n},
                {"page_character_end", 10 * n + 9},
                {"page_sentence_start", n},
                {"page_sentence_end", n + 1},
                {"chunk_index_in_paragraph", 0},
                {"page_bbox", n == 0 ? Json{72.0, 90.25, 523.5, 120.0} : Json(nullptr)},
                {"section_title", ""},
                {"passage_anchor", anchor},
                {"_score", 0.5}};
}

// Has far fewer keys than a text row, with no anchor or page box, so the writer is also tried on
// records of another shape.
Json highlight_row()
{
    return Json{{"source_id", 4},         {"project_source_id", 12}, {"source_title", "paper.pdf"},
                {"source_title_translation", ""}, {"source_language", "en"}, {"page_number", 2},
                {"content_type", "highlight"}, {"chunk_text", "A highlighted “quoted” passage."}};
}

// A note belongs to no source, so both ids are null; a reader has to recognise it by its content
// type.
Json project_note_row()
{
    return Json{{"source_id", nullptr}, {"project_source_id", nullptr}, {"source_title", "Project Notes"},
                {"page_number", nullptr}, {"content_type", "project_note"}, {"chunk_text", "Notizen zur Übersetzung."}};
}

// Gives each key a made-up 64-character hash, of 'e' for the note and 'a' for sources. The keys
// set the planned order, but finalizing compares the completed keys with the list handed to it:
// contract_check finalizes with "11" alone under a plan of three keys.
CheckpointPlan plan(const QStringList& keys = {"11", "12", "project_note"})
{
    CheckpointPlan result;
    result.project_id = PROJECT;
    result.model_code = CODE;
    for (const QString& key : keys)
        result.source_hashes[key.toStdString()] = std::string(64, key == "project_note" ? 'e' : 'a');
    result.ordered_keys = keys;
    result.build_plan_hash = QString(64, QLatin1Char('b'));
    return result;
}

std::vector<Json> plain_rows(int first, int count)
{
    std::vector<Json> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(text_row(first + i));
    return rows;
}

// Opened read-only, so counting cannot create or change the file. A count query yields exactly one
// row, even for an empty table, so the result is used without a check.
qint64 lexical_rows(const QString& directory)
{
    const auto db = PlainConnection::open(QDir(directory).filePath(LEXICAL_FILE), PlainConnection::Mode::ReadOnly, 5000);
    return db->execute(QStringLiteral("SELECT count(*) FROM passages")).fetchone()->value(0).toLongLong();
}

// Returns the message of a SemanticSearchError, or a marker text when nothing was thrown, so that
// a missing failure shows up in the comparison. Other exception types pass through and fail the
// test.
QString failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const SemanticSearchError& e) {
        return e.message();
    }
    return QStringLiteral("<no failure>");
}

void make_lexical(const QString& path, const QStringList& statements)
{
    QFile::remove(path);
    const auto db = PlainConnection::open(path, PlainConnection::Mode::ReadWriteCreate, 5000);
    for (const QString& statement : statements)
        db->execute(statement);
    db->commit();
}

} // namespace

class TestSemanticIndexFiles : public QObject {
    Q_OBJECT

    QTemporaryDir _temp;
    // Shared by fresh_directory() and lexical_check, so a number is used once: run1/4.building,
    // run2/4.building, lexical-3.sqlite.
    int _next = 0;

    // Only makes up a path. create_checkpoint() creates the directory; a test that writes its
    // files by hand has to call mkpath first.
    QString fresh_directory() { return _temp.filePath(QStringLiteral("run%1/4.building").arg(++_next)); }

    // A fresh directory holding the files of `dir`.
    QString copy_of(const QString& dir)
    {
        const QString copy = fresh_directory();
        // QVERIFY leaves a function with a bare return, which does not compile in one that returns
        // a value, so these helpers end the run with qFatal.
        if (!QDir().mkpath(copy))
            qFatal("cannot make a directory");
        for (const QString& name : QDir(dir).entryList(QDir::Files)) {
            if (!QFile::copy(QDir(dir).filePath(name), QDir(copy).filePath(name)))
                qFatal("cannot copy a checkpoint file");
        }
        return copy;
    }

    // A checkpoint whose manifest commits 10 rows while every data file holds 12 and a torn line.
    QString torn_checkpoint(Json& manifest)
    {
        const QString dir = fresh_directory();
        manifest = create_checkpoint(dir, plan());
        manifest = append_checkpoint_key(dir, manifest, "11", plain_rows(0, 10), vectors_for(0, 10));
        // Kept because the next append also writes its own manifest to disk. Its return value is
        // dropped, and this copy is written back, so both the caller and the directory are left
        // with 10 committed rows.
        const Json committed = manifest;
        append_checkpoint_key(dir, manifest, "12", plain_rows(10, 2), vectors_for(10, 2));
        write_manifest_atomic(dir, committed);
        append_raw(QDir(dir).filePath(CHUNKS_FILE), "{\"source_id\":3,\"proj");
        // The vector file now has 12 * 2048 + 3 = 24579 bytes, of which the first 10 * 2048 =
        // 20480 are committed. The tail is therefore two whole rows and a fragment, and cutting to
        // a whole row would not be enough.
        append_raw(QDir(dir).filePath(VECTORS_FILE), "\x01\x02\x03");
        return dir;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_temp.isValid());
        // Replaces the clock for all tests in the process, so the stamps in the manifests depend
        // on the tick alone.
        set_index_clock(&fixed_clock);
    }

    // The expected values are bit patterns, because comparing floats would not tell -0.0 from 0.0.
    void half_precision_rounds_to_nearest_even_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<int>("bits");
        QTest::newRow("one") << 1.0f << 0x3c00;
        QTest::newRow("minus two") << -2.0f << 0xc000;
        QTest::newRow("largest") << 65504.0f << 0x7bff;
        // 65520 lies halfway between 65504, the largest finite half, and 65536, the next step. The
        // tie goes to the even pattern, which is the one for infinity.
        QTest::newRow("rounds up to infinity") << 65520.0f << 0x7c00;
        // Near 1 the halves are 2^-10 apart, so 1 + 2^-11 is halfway between 0x3c00 and 0x3c01 and
        // goes down to the even 0x3c00.
        QTest::newRow("tie to even, down") << (1.0f + std::ldexp(1.0f, -11)) << 0x3c00;
        // 1 + 3 * 2^-11 is halfway between 0x3c01 and 0x3c02, so this tie goes up. Rounding that
        // always cut off, or always went up on a tie, would fail one of the two rows.
        QTest::newRow("tie to even, up") << (1.0f + 3 * std::ldexp(1.0f, -11)) << 0x3c02;
        QTest::newRow("smallest subnormal") << std::ldexp(1.0f, -24) << 0x0001;
        // Half of the smallest subnormal is a tie between 0 and 1, and 0 is even.
        QTest::newRow("subnormal tie to zero") << std::ldexp(1.0f, -25) << 0x0000;
        // 3 * 2^-25 is one and a half times the smallest subnormal, a tie between 0x0001 and
        // 0x0002.
        QTest::newRow("subnormal tie to even") << 3 * std::ldexp(1.0f, -25) << 0x0002;
        QTest::newRow("negative zero") << -0.0f << 0x8000;
        QTest::newRow("infinity") << INFINITY << 0x7c00;
    }

    void half_precision_rounds_to_nearest_even()
    {
        QFETCH(float, value);
        QFETCH(int, bits);
        QCOMPARE(int(float_to_half(value)), bits);
        // Each finite half is exact in single precision, so converting it there and back has to
        // give the same bits. The two rows that end as infinity are left out.
        if (std::isfinite(value) && bits != 0x7c00)
            QCOMPARE(float_to_half(half_to_float(static_cast<std::uint16_t>(bits))), std::uint16_t(bits));
        // NaN is unequal to itself, so it is tested with isnan and not compared.
        QVERIFY(std::isnan(half_to_float(float_to_half(NAN))));
    }

    // The fraction is left out when it is zero and otherwise padded to six digits: 10 microseconds
    // become .000010.
    void time_stamps()
    {
        QCOMPARE(format_index_time(1714557600123456LL), QStringLiteral("2024-05-01T10:00:00.123456+00:00"));
        QCOMPARE(format_index_time(1714557600000000LL), QStringLiteral("2024-05-01T10:00:00+00:00"));
        QCOMPARE(format_index_time(1714557600000010LL), QStringLiteral("2024-05-01T10:00:00.000010+00:00"));
    }

    // Builds a small index with an interruption in the middle and compares the result byte for
    // byte with stored files. The rows come from three keys: two for "11", one for "12" and one
    // for the note, four in all.
    void build_matches_goldens()
    {
        // The golden manifest contains time stamps, so the clock has to start at its base, and an
        // added or dropped clock call changes the outcome.
        tick = 0;
        const QString dir = fresh_directory();
        Json manifest = create_checkpoint(dir, plan());
        QCOMPARE(read(QDir(dir).filePath(VECTORS_FILE)).size(), 0);
        QCOMPARE(manifest["build_complete"], Json(false));

        manifest = append_checkpoint_key(dir, manifest, "11", plain_rows(0, 2), vectors_for(0, 2));
        // A repeated key changes nothing.
        QCOMPARE(append_checkpoint_key(dir, manifest, "11", plain_rows(0, 2), vectors_for(0, 2)), manifest);
        // The last argument marks source 12 as partial, which the manifest records besides the
        // completed key.
        manifest = append_checkpoint_key(dir, manifest, "12", {highlight_row()}, vectors_for(2, 1), true);
        // A crashed append leaves a torn tail; resuming repairs it before the next append.
        append_raw(QDir(dir).filePath(VECTORS_FILE), QByteArray(100, '\x7f'));
        append_raw(QDir(dir).filePath(CHUNKS_FILE), "{\"torn\":");
        QCOMPARE(repair_checkpoint_tail(dir, manifest).size(), std::size_t(3));
        manifest = append_checkpoint_key(dir, manifest, "project_note", {project_note_row()}, vectors_for(3, 1));
        QCOMPARE(manifest["chunk_count"], Json(4));
        const QString chunks_path = QDir(dir).filePath(CHUNKS_FILE);

        const FinalizedCheckpoint done = finalize_checkpoint(dir, manifest, {"11", "12", "project_note"});
        QCOMPARE(done.records.size(), std::size_t(4));
        // Row ids are positions counted from 0 over all keys, so the note's only row is number 3.
        QCOMPARE(done.records[3]["row_id"], Json(3));
        QCOMPARE(read(QDir(dir).filePath(MANIFEST_FILE)), read(golden("manifest.json")));
        QCOMPARE(read(chunks_path), read(golden("chunks.jsonl")));
        QCOMPARE(lexical_rows(dir), 4);
        // Hidden files are listed too, so a forgotten temporary or journal file would be noticed.
        // The expected list relies on the name order that QDir uses by default.
        const QStringList leftovers = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(leftovers, (QStringList{CHUNKS_FILE, LEXICAL_FILE, MANIFEST_FILE, VECTOR_MEAN_FILE, VECTORS_FILE}));

        // Row i starts at byte i * 1024 * 2.
        const QByteArray vectors = read(QDir(dir).filePath(VECTORS_FILE));
        QCOMPARE(vectors.size(), 4 * DIMENSIONS * 2);
        for (int row = 0; row < 4; ++row) {
            // Looks at both ends of a row and its middle, so a shift by a single value or a whole
            // row would show.
            for (int d : {0, 1, 511, 1023}) {
                // The last position tried, row 3 and value 1023, gives (3 * 1024 + 1023) * 2 =
                // 8190, the final two of the 8192 bytes.
                const auto* at = reinterpret_cast<const uchar*>(vectors.constData()) + (row * DIMENSIONS + d) * 2;
                QCOMPARE(qFromLittleEndian<std::uint16_t>(at), float_to_half(vector_for(row)[std::size_t(d)]));
            }
        }

        // The mean of the stored halves, in double precision, within single-precision rounding.
        const QByteArray mean = read(QDir(dir).filePath(VECTOR_MEAN_FILE));
        QCOMPARE(mean.size(), DIMENSIONS * 4);
        for (int d = 0; d < DIMENSIONS; ++d) {
            double sum = 0;
            for (int row = 0; row < 4; ++row) {
                const auto* at = reinterpret_cast<const uchar*>(vectors.constData()) + (row * DIMENSIONS + d) * 2;
                // Sums the halves as stored, not the original floats; their rounding error is
                // larger than the tolerance used below.
                sum += half_to_float(qFromLittleEndian<std::uint16_t>(at));
            }
            const double expected = sum / 4;
            float stored;
            const std::uint32_t bits = qFromLittleEndian<std::uint32_t>(mean.constData() + d * 4);
            // Copies the bits instead of casting the pointer, which would break the aliasing
            // rules.
            std::memcpy(&stored, &bits, 4);
            // Rounding a double to single precision is off by at most 2^-24 of its value, about
            // 5.96e-8, just under the factor here. The small constant keeps the limit above zero
            // where the mean itself is zero.
            QVERIFY(std::fabs(stored - expected) <= std::fabs(expected) * 6e-8 + 1e-30);
        }

        // Accepts by returning; a refusal is an exception, which would end the test as failed.
        _validate_index_contract(dir, done.manifest, PROJECT, CODE, revision());
        const auto [loaded, records] = _load_index(dir);
        QCOMPARE(loaded, done.manifest);
        QCOMPARE(records, done.records);
    }

    void lexical_rows_hold_tokens()
    {
        const QString dir = fresh_directory();
        Json manifest = create_checkpoint(dir, plan());
        append_checkpoint_key(dir, manifest, "11", plain_rows(0, 1), vectors_for(0, 1));
        const auto db = PlainConnection::open(QDir(dir).filePath(LEXICAL_FILE), PlainConnection::Mode::ReadOnly, 5000);
        const Row row = *db->execute(QStringLiteral("SELECT rowid, tokens, title_tokens FROM passages")).fetchone();
        // The table counts rows from 1, while the row_id in a chunk line counts from 0.
        QCOMPARE(row.value(0).toLongLong(), 1);
        // Words are lower-cased and split at the hyphen, and the full stop is gone. The run of
        // four ideographs stays whole in its place, and its overlapping pairs follow at the end,
        // so a search for two of the characters can match as well.
        QCOMPARE(row.value(1).toString(),
                 QStringLiteral("die ökonomie und über setzung im 東京大学 research 東京 京大 大学"));
        // The title and its translation share one column, in that order.
        QCOMPARE(row.value(2).toString(), QStringLiteral("über setzung on translation"));
    }

    void partial_sources_stay_sorted_and_unique()
    {
        const QString dir = fresh_directory();
        Json manifest = create_checkpoint(dir, plan({"5", "9", "12", "project_note"}));
        // A key may complete without rows; it is still recorded, and here also marked partial.
        manifest = append_checkpoint_key(dir, manifest, "5", {}, {}, true);
        manifest = append_checkpoint_key(dir, manifest, "12", {}, {}, true);
        manifest = append_checkpoint_key(dir, manifest, "9", {}, {}, true);
        // Completing a source a second time must add it to neither list again.
        manifest = append_checkpoint_key(dir, manifest, "9", {}, {}, true);
        // Sorted as numbers: as text, "12" would come before "5".
        QCOMPARE(manifest["partial_sources"], (Json{5, 9, 12}));
        // Keeps the order of completion, since the rows lie in the files in that order; finalizing
        // compares this list with the planned one.
        QCOMPARE(manifest["completed_keys"], (Json{"5", "12", "9"}));
        // Completed in another order than planned.
        QCOMPARE(failure_of([&] { finalize_checkpoint(dir, manifest, {"5", "9", "12"}); }),
                 QStringLiteral("Semantic checkpoint is incomplete."));
    }

    // One append of several keys leaves every file as one append per key leaves it, with rows
    // given in single precision or as stored half-precision bytes: all 65,536 bit patterns, so
    // NaN payloads, infinities and subnormals come out as a round trip through single precision
    // writes them.
    void batched_append_writes_what_appends_per_key_write()
    {
        const CheckpointPlan keys = plan({"10", "11", "12", "13", "project_note"});
        std::vector<Json> all_rows;
        std::vector<std::vector<float>> all_floats;
        QByteArray all_halves;
        // 65536 / 1024 gives 64 rows, just enough to hold each 16-bit pattern once.
        for (int row = 0; row < 65536 / DIMENSIONS; ++row) {
            all_rows.push_back(text_row(row));
            // These records already have the form of the stored line, while those from
            // plain_rows() still carry the internal key, so both kinds go through the writer.
            all_rows.back().erase("_score");
            std::vector<float> floats;
            for (int d = 0; d < DIMENSIONS; ++d) {
                // Row 0 holds patterns 0 to 1023, and row 63 ends with 63 * 1024 + 1023 = 65535.
                const auto bits = static_cast<std::uint16_t>(row * DIMENSIONS + d);
                floats.push_back(half_to_float(bits));
                char bytes[2];
                // Builds the same bytes the vector file uses, little-endian and row after row, so
                // they can be handed over as stored rows.
                qToLittleEndian(bits, bytes);
                all_halves.append(bytes, 2);
            }
            all_floats.push_back(std::move(floats));
        }

        tick = 0;
        const QString one_by_one = fresh_directory();
        Json single = create_checkpoint(one_by_one, keys);
        single = append_checkpoint_key(one_by_one, single, "10", plain_rows(0, 2), vectors_for(0, 2));
        // Here the patterns go in as floats, while the batch below gets the same rows as bytes.
        // The files can only match if both routes treat NaN and subnormal values alike.
        single = append_checkpoint_key(one_by_one, single, "11", all_rows, all_floats);
        single = append_checkpoint_key(one_by_one, single, "12", {highlight_row()}, vectors_for(5, 1), true);
        single = append_checkpoint_key(one_by_one, single, "13", {}, {});
        single = append_checkpoint_key(one_by_one, single, "project_note", {project_note_row()}, vectors_for(6, 1));

        // Resets the clock, so that stamps set when the checkpoint is created agree between the
        // two builds.
        tick = 0;
        const QString batched = fresh_directory();
        Json together = create_checkpoint(batched, keys);
        together = append_checkpoint_key(batched, together, "10", plain_rows(0, 2), vectors_for(0, 2));
        std::vector<CheckpointKeyRows> parts(7);
        parts[0] = {"10", plain_rows(7, 1), vectors_for(7, 1), {}, false}; // completed before: ignored
        // Vectors are given in one of two forms, floats or stored bytes, and the other member
        // stays empty.
        parts[1] = {"11", all_rows, {}, all_halves, false};
        parts[2] = {"12", {highlight_row()}, vectors_for(5, 1), {}, true};
        parts[3] = {"11", plain_rows(8, 1), vectors_for(8, 1), {}, false}; // repeated: ignored
        parts[4] = {"13", {}, {}, {}, false};
        parts[5] = {"project_note", {project_note_row()}, vectors_for(6, 1), {}, false};
        parts.resize(6);
        together = append_checkpoint_keys(batched, together, parts);

        // Checked before the removal, because erasing a missing key would go unnoticed.
        QVERIFY(together.contains("updated_utc"));
        // The two builds ask for the time a different number of times, so this stamp may differ;
        // all other fields have to agree.
        for (Json* manifest : {&single, &together})
            manifest->erase("updated_utc");
        QCOMPARE(together, single);
        for (const char* name : {CHUNKS_FILE, VECTORS_FILE}) {
            QCOMPARE(read(QDir(batched).filePath(name)), read(QDir(one_by_one).filePath(name)));
        }
        // Turns the table into one line of text per row, in rowid order. The contents are compared
        // and not the files, since equal tables need not make equal SQLite files.
        const auto table = [](const QString& directory) {
            const auto db =
                PlainConnection::open(QDir(directory).filePath(LEXICAL_FILE), PlainConnection::Mode::ReadOnly, 5000);
            QStringList rows;
            for (const Row& row :
                 db->execute(QStringLiteral("SELECT rowid, tokens, title_tokens FROM passages ORDER BY rowid")).fetchall())
                rows << row.value(0).toString() + QLatin1Char('|') + row.value(1).toString() + QLatin1Char('|')
                            + row.value(2).toString();
            return rows;
        };
        QCOMPARE(table(batched), table(one_by_one));
        // Each line is its record without internal keys, numbered by position.
        QByteArray expected;
        // The order of the batch without its ignored parts; key "13" completed but has no rows.
        std::vector<Json> written = plain_rows(0, 2);
        written.insert(written.end(), all_rows.begin(), all_rows.end());
        written.push_back(highlight_row());
        written.push_back(project_note_row());
        for (std::size_t i = 0; i < written.size(); ++i) {
            written[i].erase("_score");
            // Set after the other keys, so it ends the line, as it does in the writer's output.
            written[i]["row_id"] = qint64(i);
            expected += json::dump_bytes(written[i], json::DumpOptions::compact(false)) + '\n';
        }
        QCOMPARE(read(QDir(batched).filePath(CHUNKS_FILE)), expected);
        QCOMPARE(table(batched).size(), 2 + 64 + 1 + 1);
        const FinalizedCheckpoint done = finalize_checkpoint(batched, together, keys.ordered_keys);
        QCOMPARE(done.records.size(), std::size_t(68));

        // Appending nothing new returns the manifest untouched and writes nothing.
        const QByteArray vectors = read(QDir(batched).filePath(VECTORS_FILE));
        // Key "11" is long completed, so these rows must be dropped even though they differ from
        // the ones stored under it.
        const std::vector<CheckpointKeyRows> again{{"11", plain_rows(0, 1), vectors_for(0, 1), {}, false}};
        QCOMPARE(append_checkpoint_keys(batched, done.manifest, again), done.manifest);
        QCOMPARE(read(QDir(batched).filePath(VECTORS_FILE)), vectors);
    }

    // Every part of a batch is checked before anything is written.
    // Rows made ready ahead of their append are written exactly as the rows alone are: lines
    // numbered where they land, the same full-text columns. Records the writer does not write as
    // they stand (internal keys, a row id of their own), and ready rows that do not match their
    // records, fall back to the records.
    void prepared_rows_append_as_the_rows_do()
    {
        const CheckpointPlan keys = plan({"11", "12", "project_note"});
        std::vector<Json> sources = plain_rows(0, 3);
        // Decides which records can be prepared. Row 0 is now clean, row 1 keeps its "_score", and
        // row 2 loses it but gets a row id of its own, so only the first can have its line made in
        // advance.
        sources[0].erase("_score");
        sources[2].erase("_score");
        sources[2]["row_id"] = 99;
        const std::vector<CheckpointKeyRows> rows{{"11", sources, vectors_for(0, 3), {}, false, nullptr},
                                                  {"12", {highlight_row()}, vectors_for(3, 1), {}, true, nullptr},
                                                  {"project_note", {project_note_row()}, vectors_for(4, 1), {}, false, nullptr}};
        std::vector<CheckpointKeyRows> ready = rows;
        ready[0].prepared = std::make_shared<const PreparedRows>(prepare_rows(sources));
        // Two prepared rows for a part with a single record: the counts disagree, so the writer
        // has to ignore them and work from the record.
        ready[1].prepared = std::make_shared<const PreparedRows>(prepare_rows({highlight_row(), highlight_row()}));
        ready[2].prepared = std::make_shared<const PreparedRows>(prepare_rows({project_note_row()}));
        // An empty line head says that the line has to be made from the record when it is
        // appended.
        QVERIFY(!ready[0].prepared->line_heads[0].isEmpty());
        QVERIFY(ready[0].prepared->line_heads[1].isEmpty());
        QVERIFY(ready[0].prepared->line_heads[2].isEmpty());

        const auto build = [&](const std::vector<CheckpointKeyRows>& parts) {
            tick = 0;
            const QString directory = fresh_directory();
            Json manifest = create_checkpoint(directory, plan({"10", "11", "12", "project_note"}));
            // Puts two rows in front, so the prepared rows land at other positions than the ones
            // they have in their own batch. A row number fixed during preparation would be wrong
            // here.
            manifest = append_checkpoint_key(directory, manifest, "10", plain_rows(5, 2), vectors_for(5, 2));
            manifest = append_checkpoint_keys(directory, manifest, parts);
            manifest.erase("updated_utc");
            const auto db =
                PlainConnection::open(QDir(directory).filePath(LEXICAL_FILE), PlainConnection::Mode::ReadOnly, 5000);
            QStringList lexical;
            for (const Row& row :
                 db->execute(QStringLiteral("SELECT rowid, tokens, title_tokens FROM passages ORDER BY rowid")).fetchall())
                lexical << row.value(0).toString() + QLatin1Char('|') + row.value(1).toString() + QLatin1Char('|')
                               + row.value(2).toString();
            return std::make_tuple(read(QDir(directory).filePath(CHUNKS_FILE)), lexical,
                                   json::dump_bytes(manifest, json::DumpOptions::compact(false)));
        };
        const auto [plain_lines, plain_lexical, plain_manifest] = build(rows);
        const auto [ready_lines, ready_lexical, ready_manifest] = build(ready);
        QCOMPARE(ready_lines, plain_lines);
        QCOMPARE(ready_lexical, plain_lexical);
        QCOMPARE(ready_manifest, plain_manifest);
        // Two rows from key "10", three from "11", and one each from "12" and the note.
        QCOMPARE(plain_lexical.size(), 2 + 3 + 1 + 1);
        // The first prepared row comes third in the files: row_id 2 in its line and rowid 3 in the
        // table, with the tokens worked out beforehand.
        QVERIFY(plain_lines.contains("\"row_id\":2}\n"));
        QVERIFY(plain_lexical.contains(QStringLiteral("3|") + ready[0].prepared->tokens[0] + QLatin1Char('|')
                                       + ready[0].prepared->title_tokens[0]));
    }

    // The columns describe the second part of a batch: its number of records, the vectors given as
    // floats, the bytes given as halves, and its key. One record needs one float row or 2048
    // bytes.
    void batched_append_failures_write_nothing_data()
    {
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("float_rows");
        QTest::addColumn<int>("half_bytes");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<QString>("message");
        const QString mismatch = QStringLiteral("Chunk/vector count mismatch.");
        QTest::newRow("fewer float rows") << 2 << 1 << 0 << "12" << false << mismatch;
        QTest::newRow("fewer half rows") << 2 << 0 << DIMENSIONS * 2 << "12" << false << mismatch;
        // 2046 bytes, a single value short of the row that the record needs.
        QTest::newRow("half rows cut mid-row") << 1 << 0 << DIMENSIONS * 2 - 2 << "12" << false << mismatch;
        // Either form alone would fit the one record; giving both is refused, since nothing says
        // which should count.
        QTest::newRow("both kinds of rows") << 1 << 1 << DIMENSIONS * 2 << "12" << false << mismatch;
        // Has no rows at all, so the counts agree and only the rule about partial keys can fail.
        QTest::newRow("partial note") << 0 << 0 << 0 << "project_note" << true
                                      << QStringLiteral("Only a project source can be partial: project_note");
    }
    void batched_append_failures_write_nothing()
    {
        QFETCH(int, records);
        QFETCH(int, float_rows);
        QFETCH(int, half_bytes);
        QFETCH(QString, key);
        QFETCH(bool, partial);
        QFETCH(QString, message);
        const QString dir = fresh_directory();
        const Json manifest = create_checkpoint(dir, plan());
        // A valid first part: the failing second one must stop it from being written too.
        std::vector<CheckpointKeyRows> parts(2);
        parts[0] = {"11", plain_rows(0, 1), vectors_for(0, 1), {}, false};
        parts[1] = {key, plain_rows(1, records), vectors_for(1, float_rows), QByteArray(half_bytes, '\0'), partial};
        // The batch is refused as a whole, with the message for its second part.
        QCOMPARE(failure_of([&] { append_checkpoint_keys(dir, manifest, parts); }), message);
        QCOMPARE(read(QDir(dir).filePath(VECTORS_FILE)).size(), 0);
        QCOMPARE(read(QDir(dir).filePath(CHUNKS_FILE)).size(), 0);
        QCOMPARE(lexical_rows(dir), 0);
        // The manifest on disk is unchanged as well, so the next append can start from it as if
        // this one had not been tried.
        QCOMPARE(_load_index(dir).first, manifest);
    }

    // A project may have nothing to index. Its key still has to complete, or finalizing would
    // refuse the checkpoint.
    void zero_rows()
    {
        const QString dir = fresh_directory();
        Json manifest = create_checkpoint(dir, plan({"project_note"}));
        manifest = append_checkpoint_key(dir, manifest, "project_note", {}, {});
        const FinalizedCheckpoint done = finalize_checkpoint(dir, manifest, {"project_note"});
        QVERIFY(done.records.empty());
        QCOMPARE(read(QDir(dir).filePath(VECTORS_FILE)).size(), 0);
        QCOMPARE(read(QDir(dir).filePath(CHUNKS_FILE)).size(), 0);
        // There is no mean of zero rows, so no file is written, and the contract check below
        // accepts its absence.
        QVERIFY(!QFile::exists(QDir(dir).filePath(VECTOR_MEAN_FILE)));
        QCOMPARE(lexical_rows(dir), 0);
        _validate_index_contract(dir, done.manifest, PROJECT, CODE, revision());
    }

    void torn_checkpoint_is_read_then_cut()
    {
        Json manifest;
        const QString dir = torn_checkpoint(manifest);
        QCOMPARE(manifest["chunk_count"], Json(10));
        // The full-text table has been committed with the two extra rows, so it too has to be cut
        // back to the manifest's count.
        QCOMPARE(lexical_rows(dir), 12);

        // Readers tolerate the tail of a growing checkpoint and read only the committed rows.
        _validate_index_contract(dir, manifest, PROJECT, CODE, revision());
        QCOMPARE(_load_index(dir).second.size(), std::size_t(10));
        // The same files are rejected once the manifest calls the build complete, or says nothing.
        Json complete = manifest;
        // An unfinished build may have files longer than its count says; in a finished one, the
        // same extra data counts as damage.
        complete["build_complete"] = true;
        QCOMPARE(failure_of([&] { _validate_index_contract(dir, complete, PROJECT, CODE, revision()); }), INCOMPATIBLE);
        // A manifest without the flag gets the strict check, as if it were finished.
        complete.erase("build_complete");
        QCOMPARE(failure_of([&] { _validate_index_contract(dir, complete, PROJECT, CODE, revision()); }), INCOMPATIBLE);

        const std::vector<Json> records = repair_checkpoint_tail(dir, manifest);
        QCOMPARE(records.size(), std::size_t(10));
        // 20480 bytes: the two extra rows are removed along with the three stray bytes.
        QCOMPARE(read(QDir(dir).filePath(VECTORS_FILE)).size(), 10 * DIMENSIONS * 2);
        const QByteArray chunks = read(QDir(dir).filePath(CHUNKS_FILE));
        QCOMPARE(chunks.count('\n'), 10);
        QVERIFY(chunks.endsWith("\"row_id\":9}\n"));
        QCOMPARE(lexical_rows(dir), 10);
        // The shortened chunk file is prepared under this name, which must be gone once the repair
        // is done.
        QVERIFY(!QFile::exists(QDir(dir).filePath("chunks.jsonl.repair")));
        // Even the strict check now passes, with the same manifest that it refused before the
        // repair.
        _validate_index_contract(dir, complete, PROJECT, CODE, revision());

        // Appending after the repair continues at row 10.
        manifest = append_checkpoint_key(dir, manifest, "12", plain_rows(10, 1), vectors_for(10, 1));
        QCOMPARE(_load_index(dir).second.back()["row_id"], Json(10));
    }

    void committed_line_without_line_feed_is_terminated()
    {
        // A crash after the last line but before its line feed reached the disk: the next append
        // must not run on into that line.
        const QString dir = fresh_directory();
        Json manifest = create_checkpoint(dir, plan());
        manifest = append_checkpoint_key(dir, manifest, "11", plain_rows(0, 2), vectors_for(0, 2));
        const QString path = QDir(dir).filePath(CHUNKS_FILE);
        const QByteArray whole = read(path);
        {
            // The block closes the file, so the shortened content is on disk before the repair
            // reads it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Removes just the final line feed; the record itself stays whole and counts as
            // committed.
            f.write(whole.chopped(1));
        }
        QCOMPARE(repair_checkpoint_tail(dir, manifest).size(), std::size_t(2));
        // The repair only adds the missing line feed, so the file is byte for byte what it was.
        QCOMPARE(read(path), whole);
        manifest = append_checkpoint_key(dir, manifest, "12", plain_rows(2, 1), vectors_for(2, 1));
        // Without that line feed, the third record would share a line with the second and neither
        // could be read.
        QCOMPARE(_load_index(dir).second.size(), std::size_t(3));
    }

    void writer_and_repair_failures()
    {
        const QString dir = fresh_directory();
        Json manifest = create_checkpoint(dir, plan());
        QCOMPARE(failure_of([&] { append_checkpoint_key(dir, manifest, "11", plain_rows(0, 2), vectors_for(0, 1)); }),
                 QStringLiteral("Chunk/vector count mismatch."));
        // One vector of three values, reported as (rows, values).
        QCOMPARE(failure_of([&] {
                     append_checkpoint_key(dir, manifest, "11", plain_rows(0, 1), {std::vector<float>(3, 0.1f)});
                 }),
                 QStringLiteral("Unexpected embedding shape: (1, 3)"));
        // Neither failure wrote anything.
        QCOMPARE(read(QDir(dir).filePath(VECTORS_FILE)).size(), 0);
        // The manifest from before the two failures still works, as neither of them changed the
        // checkpoint.
        manifest = append_checkpoint_key(dir, manifest, "11", plain_rows(0, 3), vectors_for(0, 3));

        struct Damage {
            const char* name;
            std::function<void(const QString&)> apply;
            QString message;
        };
        const QString chunks = CHUNKS_FILE;
        // Each entry damages committed data, which a repair cannot restore and so has to refuse.
        // Three rows take 6144 bytes, so cutting the vectors to 5000 bytes reaches into the third.
        const std::vector<Damage> damages{
            {"vectors cut below the commit point",
             [](const QString& d) { QFile f(QDir(d).filePath(VECTORS_FILE)); f.open(QIODevice::ReadWrite); f.resize(5000); },
             QStringLiteral("Semantic checkpoint vectors are truncated.")},
            {"a committed line missing",
             [](const QString& d) {
                 const QByteArray all = read(QDir(d).filePath(CHUNKS_FILE));
                 QFile f(QDir(d).filePath(CHUNKS_FILE));
                 f.open(QIODevice::WriteOnly | QIODevice::Truncate);
                 // The search starts before the final line feed and so finds the one that ends the
                 // line before; keeping all up to there drops exactly the last record.
                 f.write(all.left(all.lastIndexOf('\n', all.size() - 2) + 1));
             },
             QStringLiteral("Semantic checkpoint chunks are truncated.")},
            {"a line that is no object",
             [](const QString& d) {
                 QByteArray all = read(QDir(d).filePath(CHUNKS_FILE));
                 // Replaces the first line by valid JSON of the wrong kind. The number of lines
                 // stays the same, so the check for an object is what has to catch it.
                 all = "[1,2]\n" + all.mid(all.indexOf('\n') + 1);
                 QFile f(QDir(d).filePath(CHUNKS_FILE));
                 f.open(QIODevice::WriteOnly | QIODevice::Truncate);
                 f.write(all);
             },
             QStringLiteral("Semantic checkpoint contains an invalid chunk.")},
        };
        for (const Damage& damage : damages) {
            // Each kind of damage gets its own copy, so that none hides another.
            const QString copy = copy_of(dir);
            damage.apply(copy);
            QCOMPARE(failure_of([&] { repair_checkpoint_tail(copy, manifest); }), damage.message);
            // Finalizing checks the data itself and reports the same damage, so an earlier repair
            // is not required for it to be noticed.
            QCOMPARE(failure_of([&] { finalize_checkpoint(copy, manifest, {"11"}); }), damage.message);
        }
    }

    // The full-text table holds nothing the committed records do not: a table that a crash left
    // short or unreadable is written again from them, and the checkpoint is kept.
    void damaged_full_text_table_is_rebuilt_from_the_records()
    {
        const QString dir = fresh_directory();
        Json manifest = create_checkpoint(dir, plan());
        manifest = append_checkpoint_key(dir, manifest, "11", plain_rows(0, 3), vectors_for(0, 3));
        // Includes the tokens, because a rebuilt table with the right number of rows could still
        // hold the wrong words.
        const auto table_of = [](const QString& d) {
            const auto db = PlainConnection::open(QDir(d).filePath(LEXICAL_FILE), PlainConnection::Mode::ReadOnly, 5000);
            QStringList rows;
            for (const Row& row : db->execute(QStringLiteral("SELECT rowid, tokens, title_tokens FROM passages "
                                                             "ORDER BY rowid")).fetchall())
                rows << row.value(0).toString() + u'|' + row.value(1).toString() + u'|' + row.value(2).toString();
            return rows;
        };
        const QStringList whole = table_of(dir);
        QCOMPARE(whole.size(), 3);

        struct Damage {
            const char* name;
            std::function<void(const QString&)> apply;
        };
        const std::vector<Damage> damages{
            {"a table row missing",
             [](const QString& d) {
                 const auto db = PlainConnection::open(QDir(d).filePath(LEXICAL_FILE), PlainConnection::Mode::ReadWriteCreate, 5000);
                 // The file stays a sound database with the right schema; only the count, 2 in
                 // place of 3, gives the damage away.
                 db->execute(QStringLiteral("DELETE FROM passages WHERE rowid = 2"));
                 db->commit();
             }},
            {"the file overwritten",
             [](const QString& d) {
                 QFile f(QDir(d).filePath(LEXICAL_FILE));
                 QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                 // Leaves a file that is no database at all, so opening or querying it fails,
                 // unlike the case before.
                 f.write(QByteArray(4096, '\x5a'));
             }},
            {"the file gone", [](const QString& d) { QVERIFY(QFile::remove(QDir(d).filePath(LEXICAL_FILE))); }},
        };
        for (const Damage& damage : damages) {
            const QString copy = copy_of(dir);
            damage.apply(copy);
            // Makes sure the damage is one the validity check recognises; otherwise the repair
            // would have had nothing to do.
            QVERIFY2(!_lexical_index_is_valid(QDir(copy).filePath(LEXICAL_FILE), 3), damage.name);
            QCOMPARE(repair_checkpoint_tail(copy, manifest).size(), std::size_t(3));
            // The table is the same row for row, with the original row numbers.
            QCOMPARE(table_of(copy), whole);
            // Goes on to the end of a build, to show that the rebuilt table is accepted in a
            // finished index.
            const FinalizedCheckpoint done = finalize_checkpoint(copy, manifest, {"11"});
            _validate_index_contract(copy, done.manifest, PROJECT, CODE, revision());
        }
    }

    void loader_messages()
    {
        const QString dir = fresh_directory();
        Json manifest = create_checkpoint(dir, plan());
        manifest = append_checkpoint_key(dir, manifest, "11", plain_rows(0, 2), vectors_for(0, 2));
        // Blank lines are skipped, not counted.
        QByteArray chunks = read(QDir(dir).filePath(CHUNKS_FILE));
        {
            QFile f(QDir(dir).filePath(CHUNKS_FILE));
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Adds an empty line at the start and a line with a single space between the records;
            // both kinds have to be passed over.
            f.write("\n" + chunks.replace("}\n{", "}\n \n{"));
        }
        QCOMPARE(_load_index(dir).second.size(), std::size_t(2));

        Json more = manifest;
        more["chunk_count"] = 3;
        write_manifest_atomic(dir, more);
        // A count that disagrees with the lines has its own message, unlike files that cannot be
        // read at all.
        QCOMPARE(failure_of([&] { _load_index(dir); }), QStringLiteral("The semantic index is inconsistent."));

        const QString damaged = QStringLiteral("The semantic index is missing or damaged.");
        Json no_count = manifest;
        no_count.erase("chunk_count");
        write_manifest_atomic(dir, no_count);
        QCOMPARE(failure_of([&] { _load_index(dir); }), damaged);
        // A bracket after the end of the object makes the manifest invalid JSON.
        append_raw(QDir(dir).filePath(MANIFEST_FILE), "}");
        QCOMPARE(failure_of([&] { _load_index(dir); }), damaged);
        // A directory that does not exist gives the same message as a damaged one, not a file
        // error.
        QCOMPARE(failure_of([&] { _load_index(_temp.filePath("nowhere")); }), damaged);
    }

    // A copy takes a published line as it stands only when the line is exactly what the writer
    // writes for its record; any other form of the same record goes through the parser and the
    // writer, so the copied line is the writer's either way.
    void published_lines_are_taken_as_they_stand_only_in_the_writer_form()
    {
        // Collects what can be written in more than one way: escapes, control characters, letters
        // beyond ASCII, an emoji, floats in several notations, and empty or nested containers.
        Json escapes = highlight_row();
        escapes["chunk_text"] = "Quotes \" and \\ with\nline\tbreaks \x01 \x7f, é and 東京 and 😀.";
        escapes["source_title_translation"] = "Übersetzung";
        escapes["page_bbox"] = Json{1e16, 0.1, -0.0, -2.5e-7, 123456789.0};
        escapes["nested"] = Json{{"empty", Json::object()}, {"list", Json::array()}, {"flags", Json{true, false, nullptr}}};
        std::vector<Json> records = plain_rows(0, 2);
        // With the internal key, even the writer's own record would differ from its line.
        for (Json& record : records)
            record.erase("_score");
        records.push_back(escapes);
        records.push_back(project_note_row());
        const QString written = fresh_directory();
        Json manifest = create_checkpoint(written, plan({"11"}));
        manifest = append_checkpoint_key(written, manifest, "11", records, vectors_for(0, int(records.size())));
        // The text ends with a line feed, so splitting leaves an empty last piece, which is
        // removed.
        QList<QByteArray> writer = read(QDir(written).filePath(CHUNKS_FILE)).split('\n');
        writer.removeLast();
        QCOMPARE(writer.size(), qsizetype(records.size()));

        // Returns a writer's line with the first occurrence of a text replaced. A text that is not
        // found ends the run, since the case would otherwise test an unchanged line.
        const auto variant = [&](int row, const char* from, const char* to) {
            QByteArray line = writer[row];
            const qsizetype at = line.indexOf(from);
            if (at < 0)
                qFatal("fixture text not found: %s", from);
            return line.replace(at, qsizetype(std::strlen(from)), to);
        };
        struct Case {
            const char* name;
            QByteArray line;
            // Tells whether the line is in the writer's own form and may be copied without being
            // parsed into a record.
            bool as_it_stands;
        };
        // Each line departs from the writer's form in one respect. A float turned into an integer
        // still passes: 72 is how the writer puts an integer, so the line matches its changed
        // record, while 1E16 or 0.10 are notations that the writer does not use.
        const std::vector<Case> cases{
            {"writer's text row", writer[0], true},
            {"writer's null bbox", writer[1], true},
            {"writer's escapes, floats and nesting", writer[2], true},
            {"writer's project note", writer[3], true},
            {"blank after a colon", variant(0, "\":3", "\": 3"), false},
            {"escaped solidus", variant(2, "highlight", "high\\/light"), false},
            {"escaped non-ASCII letter", variant(2, "é", "\\u00e9"), false},
            {"upper-case escape", variant(2, "\\u0001", "\\u0001\\u001F"), false},
            {"named control escaped by number", variant(2, "\\t", "\\u0009"), false},
            {"integer where the writer had a float", variant(0, "72.0", "72"), true},
            {"float in another notation", variant(2, "1e+16", "1E16"), false},
            {"float with a trailing zero", variant(2, "0.1", "0.10"), false},
            {"negative zero integer", variant(0, "\"page_number\":0", "\"page_number\":-0"), false},
            {"repeated nested key", variant(0, "\"version\":2", "\"version\":3,\"version\":2"), false},
            {"repeated top-level key", variant(0, "\"source_id\":3", "\"source_id\":4,\"source_id\":3"), false},
            {"row id not last", variant(1, ",\"row_id\":1}", "}").replace(0, 1, "{\"row_id\":1,"), false},
            {"row id as a float", variant(1, "\"row_id\":1}", "\"row_id\":1.0}"), false},
            {"internal key", variant(0, "{", "{\"_score\":0.5,"), false},
            {"carriage return", writer[3] + '\r', false},
            {"leading blank", ' ' + writer[3], false},
        };

        const QString published = fresh_directory();
        QVERIFY(QDir().mkpath(published));
        QByteArray lines;
        for (const Case& c : cases)
            lines += c.line + '\n';
        {
            QFile file(QDir(published).filePath(CHUNKS_FILE));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(lines);
        }
        // The count is all that this loader is given; the other manifest fields belong to the
        // contract check.
        write_manifest_atomic(published, Json{{"chunk_count", cases.size()}});
        auto [loaded, chunks] = _load_index_chunks(published);
        QCOMPARE(chunks.size(), cases.size());
        QCOMPARE(loaded["chunk_count"], Json(cases.size()));
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            Json record = json::parse(c.line);
            // The row id tells a position in the old file and is given anew on appending, so the
            // expected form leaves it out.
            record.erase("row_id");
            const PreparedRows expected = prepare_rows({record});
            const PublishedChunk& chunk = chunks[i];
            // An empty head marks a line that has to go through the parser and the writer.
            QVERIFY2(chunk.head.isEmpty() != c.as_it_stands, c.name);
            // A missing id counts as null, both here and in the loader.
            QVERIFY2(chunk.source_null == record.value("project_source_id", Json()).is_null(), c.name);
            QVERIFY2(chunk.project_note == (record.value("content_type", Json()) == Json("project_note")), c.name);
            const CopiedRows copied = copy_published_rows(chunks, {i});
            // Whether copied or written anew, the head must be the one the writer makes. For the
            // line with the internal key that is an empty head, and its record is written at the
            // append.
            QVERIFY2(copied.prepared->line_heads[0] == expected.line_heads[0], c.name);
            QVERIFY2(copied.prepared->tokens == expected.tokens, c.name);
            QVERIFY2(copied.prepared->title_tokens == expected.title_tokens, c.name);
            // A line taken as it stands comes without a record: the entry is null and the line
            // head stands in for it.
            QVERIFY2(copied.records[0] == (c.as_it_stands ? Json() : record), c.name);
        }

        // Appended again, the copies are the writer's lines whichever way they were read.
        auto [again_manifest, again] = _load_index_chunks(published);
        std::vector<std::size_t> all(again.size());
        // Selects all lines in their order, so the copies line up with the parsed records below.
        std::iota(all.begin(), all.end(), std::size_t(0));
        CopiedRows copied = copy_published_rows(again, all);
        std::vector<Json> parsed;
        for (const Case& c : cases) {
            Json record = json::parse(c.line);
            record.erase("row_id");
            parsed.push_back(std::move(record));
        }
        // Appends the same rows either with prepared lines or from records alone, each time into a
        // new checkpoint, and returns the chunk file.
        const auto append = [&](std::vector<Json> rows, std::shared_ptr<const PreparedRows> prepared) {
            const QString directory = fresh_directory();
            const Json created = create_checkpoint(directory, plan({"11"}));
            append_checkpoint_keys(directory, created,
                                   {{"11", std::move(rows), vectors_for(0, int(cases.size())), {}, false, prepared}});
            return read(QDir(directory).filePath(CHUNKS_FILE));
        };
        // The old row ids repeat, since the cases come from four lines; both files number their 20
        // rows afresh from 0 to 19.
        QCOMPARE(append(copied.records, copied.prepared), append(parsed, nullptr));
    }

    // Besides broken JSON, a line without a project source is refused when its content type is
    // null or a number, as it then cannot be told what it belongs to.
    void published_lines_a_build_cannot_file_make_the_index_damaged_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("not an object") << QByteArray("[1,2]\n");
        QTest::newRow("note type that is not text") << QByteArray("{\"project_source_id\":null,\"content_type\":5,\"row_id\":0}\n");
        QTest::newRow("note type null") << QByteArray("{\"content_type\":null,\"row_id\":0}\n");
        QTest::newRow("not JSON") << QByteArray("{\"row_id\":0\n");
    }
    void published_lines_a_build_cannot_file_make_the_index_damaged()
    {
        QFETCH(QByteArray, line);
        const QString published = fresh_directory();
        QVERIFY(QDir().mkpath(published));
        {
            QFile file(QDir(published).filePath(CHUNKS_FILE));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(line);
        }
        write_manifest_atomic(published, Json{{"chunk_count", 1}});
        QCOMPARE(failure_of([&] { _load_index_chunks(published); }),
                 QStringLiteral("The semantic index is missing or damaged."));
    }

    void record_left_out_needs_its_line_head()
    {
        const QString dir = fresh_directory();
        const Json manifest = create_checkpoint(dir, plan({"11"}));
        // A null record has no line that could be made in advance, so prepare_rows() leaves its
        // head empty, and the append has neither a record nor a line to write. A null record is
        // accepted only with a head, as in the copies of published lines.
        const std::vector<CheckpointKeyRows> parts{{"11", {Json(), Json()}, vectors_for(0, 2), {}, false,
                                                    std::make_shared<const PreparedRows>(prepare_rows({Json(), Json()}))}};
        QCOMPARE(failure_of([&] { append_checkpoint_keys(dir, manifest, parts); }),
                 QStringLiteral("Semantic checkpoint row has no record."));
        // The check comes before the first write, so both files stay empty.
        QCOMPARE(read(QDir(dir).filePath(VECTORS_FILE)).size(), 0);
        QCOMPARE(read(QDir(dir).filePath(CHUNKS_FILE)).size(), 0);
    }

    // The build that wrote a checkpoint finishes it by counting its lines; what it leaves is what
    // reading every line leaves, torn tail or not.
    void finishing_a_written_checkpoint_matches_reading_it_back()
    {
        for (const bool torn : {false, true}) {
            // Makes the same checkpoint twice, since finishing changes the files and each way
            // needs an untouched one.
            const auto make = [&] {
                Json manifest;
                QString dir;
                if (torn) {
                    dir = torn_checkpoint(manifest);
                } else {
                    dir = fresh_directory();
                    manifest = create_checkpoint(dir, plan());
                    manifest = append_checkpoint_key(dir, manifest, "11", plain_rows(0, 3), vectors_for(0, 3));
                }
                // Completes the two remaining keys without rows, so that the completed list equals
                // the planned one. In the torn case, these appends meet files that still have
                // their tail.
                manifest = append_checkpoint_key(dir, manifest, "12", {}, {});
                manifest = append_checkpoint_key(dir, manifest, "project_note", {}, {});
                return std::make_pair(dir, manifest);
            };
            tick = 0;
            const auto [read_dir, read_manifest] = make();
            const FinalizedCheckpoint read_back = finalize_checkpoint(read_dir, read_manifest, plan().ordered_keys);
            // Both runs have to start from the same time, because the manifests are compared with
            // their stamps.
            tick = 0;
            const auto [counted_dir, counted_manifest] = make();
            const Json counted = finalize_written_checkpoint(counted_dir, counted_manifest, plan().ordered_keys);
            QCOMPARE(counted, read_back.manifest);
            // The SQLite file is left out of the byte comparison; its rows are counted below.
            for (const char* name : {MANIFEST_FILE, CHUNKS_FILE, VECTORS_FILE, VECTOR_MEAN_FILE})
                QVERIFY2(read(QDir(counted_dir).filePath(name)) == read(QDir(read_dir).filePath(name)), name);
            // 10 rows for the torn checkpoint and 3 for the other: the tail is gone from the table
            // too.
            QCOMPARE(lexical_rows(counted_dir), read_manifest["chunk_count"].get<qint64>());
            // Counting lines does not replace the check of the keys; a list that lacks completed
            // ones is refused.
            QCOMPARE(failure_of([&] { finalize_written_checkpoint(counted_dir, counted_manifest, {"11"}); }),
                     QStringLiteral("Semantic checkpoint is incomplete."));
        }
    }

    void contract_check()
    {
        const QString dir = fresh_directory();
        Json manifest = create_checkpoint(dir, plan());
        manifest = append_checkpoint_key(dir, manifest, "11", plain_rows(0, 2), vectors_for(0, 2));
        manifest = finalize_checkpoint(dir, manifest, {"11"}).manifest;
        _validate_index_contract(dir, manifest, PROJECT, CODE, revision());

        // Changes one field of the accepted manifest and leaves the original alone. A discarded
        // value asks for the key to be removed, which null could not do, as null is a value that a
        // field may hold.
        const auto edited = [&](const char* key, const Json& value) {
            Json copy = manifest;
            if (value.is_discarded())
                copy.erase(key);
            else
                copy[key] = value;
            return copy;
        };
        const Json drop = Json::value_t::discarded;
        Json hashes_without_note = manifest["source_hashes"];
        hashes_without_note.erase("project_note");
        // Each entry breaks one field of a manifest that has just been accepted, so the refusal
        // has to come from that field. A chunk count of 1 fails because the files of a finished
        // index must hold exactly that many rows, and these hold two.
        const std::vector<std::pair<const char*, Json>> rejected{
            {"project_id", edited("project_id", 8)},
            {"model_code", edited("model_code", "BGEM3_FP32")},
            {"model_revision", edited("model_revision", std::string(40, '0'))},
            {"index_schema_version", edited("index_schema_version", 3)},
            {"index_contract", edited("index_contract", "older")},
            {"passage_anchor_version", edited("passage_anchor_version", 1)},
            {"no project_note", edited("source_hashes", hashes_without_note)},
            {"source_hashes not an object", edited("source_hashes", Json::array())},
            {"dimensions", edited("dimensions", 768)},
            {"dimensions missing", edited("dimensions", drop)},
            {"chunk_count missing", edited("chunk_count", drop)},
            {"chunk_count not a number", edited("chunk_count", "many")},
            {"chunk_count too small", edited("chunk_count", 1)},
        };
        for (const auto& [name, broken] : rejected) {
            QCOMPARE(failure_of([&] { _validate_index_contract(dir, broken, PROJECT, CODE, revision()); }), INCOMPATIBLE);
        }
        // The revision the caller expects must be the catalogue's too; another model code is refused.
        QCOMPARE(failure_of([&] { _validate_index_contract(dir, manifest, PROJECT, CODE, QString(40, 'f')); }), INCOMPATIBLE);
        // Model codes are compared with their case, so the same letters in lower case name another
        // model.
        QCOMPARE(failure_of([&] { _validate_index_contract(dir, manifest, PROJECT, "e5l_qint8", revision()); }), INCOMPATIBLE);
        // A count written as text still converts.
        _validate_index_contract(dir, edited("chunk_count", "2"), PROJECT, CODE, revision());

        // The mean file: a wrong size fails, a missing one passes.
        const QString mean = QDir(dir).filePath(VECTOR_MEAN_FILE);
        const QByteArray kept = read(mean);
        // Makes the file four bytes longer than the 1024 * 4 = 4096 of one single-precision
        // vector.
        append_raw(mean, "xxxx");
        QCOMPARE(failure_of([&] { _validate_index_contract(dir, manifest, PROJECT, CODE, revision()); }), INCOMPATIBLE);
        QVERIFY(QFile::remove(mean));
        _validate_index_contract(dir, manifest, PROJECT, CODE, revision());
        QFile restore(mean);
        QVERIFY(restore.open(QIODevice::WriteOnly));
        restore.write(kept);
        // Closed by hand, since the object lives until the end of the test and its buffered bytes
        // have to be on disk before the next check.
        restore.close();

        // A missing vector file fails rather than raising something else.
        const QString vectors = QDir(dir).filePath(VECTORS_FILE);
        // With the mean file back in place, the missing vectors are the only thing left to refuse.
        QVERIFY(QFile::rename(vectors, vectors + ".away"));
        QCOMPARE(failure_of([&] { _validate_index_contract(dir, manifest, PROJECT, CODE, revision()); }), INCOMPATIBLE);
        QVERIFY(QFile::rename(vectors + ".away", vectors));
    }

    // Each case is checked against an expected count of one row, so the tables with a wrong schema
    // hold one row as well, and the schema alone decides.
    void lexical_check_data()
    {
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<bool>("valid");
        const QString fts = QStringLiteral("CREATE VIRTUAL TABLE passages USING fts5(tokens, title_tokens, tokenize='unicode61')");
        const QString row = QStringLiteral("INSERT INTO passages (rowid, tokens, title_tokens) VALUES (1, 'a', 'b')");
        const QString row2 = QStringLiteral("INSERT INTO passages (rowid, tokens, title_tokens) VALUES (2, 'c', 'd')");
        QTest::newRow("fts table with its rows") << QStringList{fts, row} << true;
        QTest::newRow("wrong row count") << QStringList{fts, row, row2} << false;
        // The name, the columns and the count are right, but without full-text support the table
        // could not answer a match query.
        QTest::newRow("ordinary table named passages")
            << QStringList{"CREATE TABLE passages (tokens TEXT, title_tokens TEXT)",
                           "INSERT INTO passages VALUES ('a', 'b')"}
            << false;
        QTest::newRow("no title_tokens") << QStringList{"CREATE VIRTUAL TABLE passages USING fts5(tokens)",
                                                        "INSERT INTO passages (rowid, tokens) VALUES (1, 'a')"}
                                         << false;
        QTest::newRow("no table") << QStringList{"CREATE TABLE other (x)"} << false;
    }

    void lexical_check()
    {
        QFETCH(QStringList, statements);
        QFETCH(bool, valid);
        const QString path = _temp.filePath(QStringLiteral("lexical-%1.sqlite").arg(++_next));
        make_lexical(path, statements);
        QCOMPARE(_lexical_index_is_valid(path, 1), valid);
    }

    void lexical_check_rejects_damaged_files()
    {
        const QString missing = _temp.filePath(QStringLiteral("missing.sqlite"));
        // Zero rows are expected here, so a missing file must not pass for an empty table.
        QVERIFY(!_lexical_index_is_valid(missing, 0));
        QVERIFY2(!QFile::exists(missing), "a reader must not create the file");

        const QString noise = _temp.filePath(QStringLiteral("noise.sqlite"));
        {
            QFile f(noise);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray bytes(8192, '\0');
            for (int i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 7919 + 13) & 0xff);
            f.write(bytes);
        }
        QVERIFY(!_lexical_index_is_valid(noise, 0));

        // A page of the table's data overwritten.
        const QString damaged = _temp.filePath(QStringLiteral("damaged.sqlite"));
        // Has to come before the table, as the page size is settled when the database is first
        // written. The damage below counts in pages of 1024 bytes.
        QStringList statements{QStringLiteral("PRAGMA page_size = 1024"),
                               QStringLiteral("CREATE VIRTUAL TABLE passages USING fts5(tokens, title_tokens)")};
        // 200 rows spread the table over several pages, so that some can be overwritten while
        // others stay whole.
        for (int i = 1; i <= 200; ++i) {
            statements << QStringLiteral("INSERT INTO passages (rowid, tokens, title_tokens) VALUES (%1, "
                                         "'word%1 alpha beta gamma delta epsilon %1', 'title %1')")
                              .arg(i);
        }
        make_lexical(damaged, statements);
        // Shows that the table is accepted before it is damaged, so the later refusal is due to
        // the overwritten pages.
        QVERIFY(_lexical_index_is_valid(damaged, 200));
        {
            QFile f(damaged);
            QVERIFY(f.open(QIODevice::ReadWrite));
            const qint64 pages = f.size() / 1024;
            QVERIFY(pages > 4);
            // Overwrites every second page from offset 2048 on. The first page, with the file
            // header and the schema, stays whole, so the file still looks like a database and the
            // damage has to be found in the table's own data.
            for (qint64 page = 2; page < pages; page += 2) {
                f.seek(page * 1024);
                f.write(QByteArray(1024, '\xa5'));
            }
        }
        QVERIFY(!_lexical_index_is_valid(damaged, 200));
    }
};

// Runs with a core application only, as none of these tests needs a window system.
QTEST_GUILESS_MAIN(TestSemanticIndexFiles)
#include "test_semantic_index_files.moc"
