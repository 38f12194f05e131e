/*
 * Exercises an OCR cache on two levels: results kept in memory under size limits, and gzip payload
 * files on disk listed in a manifest.json. Tests build keys from one shared source file, save
 * results or plant files by hand, then compare what is read back, which files remain and what the
 * manifest says. The external gzip program makes and unpacks payloads, so the file format is
 * checked independently of the cache's own code. Memory is cleared before each test, and the test
 * that depends on elapsed time puts hand-moved clocks in place of the cache's own.
 */
#include "app_paths.h"
#include "core/ocr_cache.h"
#include "support/temp_storage.h"
#include "util/json_text.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

using namespace velmoran;
using namespace velmoran::ocr_cache;
using velmoran::test::TemporaryStorageRoot;

namespace {

// Runs a program with the given bytes as its standard input and returns its standard output. The
// first list element is the program, the rest are its arguments. The waiting calls drive the
// process themselves, so no event loop is needed. A program that cannot start yields empty bytes.
QByteArray pipe_through(const QStringList& command, const QByteArray& input)
{
    QProcess p;
    p.start(command.first(), command.mid(1));
    p.waitForStarted();
    p.write(input);
    // gzip reads until its input ends, so without closing the channel it would keep waiting and
    // waitForFinished would run into its timeout.
    p.closeWriteChannel();
    p.waitForFinished();
    return p.readAllStandardOutput();
}

// A file that cannot be opened gives the same empty result as an empty file.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file is closed when the function returns, so the bytes are on disk for the next step. A
// failing QVERIFY leaves this helper and marks the test as failed, but does not itself end the
// calling test.
void write_all(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Sets access and modification time to the same whole second. The manual clocks change only what
// the cache takes for the present, so the age of a file has to be set on the file itself.
void set_mtime(const QString& path, qint64 epoch_seconds)
{
    const struct timespec times[2] = {{static_cast<time_t>(epoch_seconds), 0}, {static_cast<time_t>(epoch_seconds), 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// Gives a string with the length of a SHA-256 hex digest. Two of them joined by a hyphen form a
// payload name whose source part a test can choose freely.
QString hex64(char c)
{
    return QString(64, QLatin1Char(c));
}

// The second confidence value is written as an integer here, but the stored JSON is expected to
// hold 1.0, so the summary goes through floating point.
PageOCRResult text_result(const QString& text)
{
    PageOCRResult r;
    r.lang_string = QStringLiteral("eng+deu");
    r.detected_scripts = {QStringLiteral("latin")};
    r.confidence_summary = {{"latin_score", 1.0}, {"native_alpha_chars", 1}};
    r.fallback_used = false;
    r.selected_models = {QStringLiteral("eng"), QStringLiteral("deu")};
    r.ocr_text = text;
    return r;
}

// The text is blank, so the word list is the sole recognised content. All numbers of the word
// differ, so two swapped fields would show in the written JSON, and the token has non-ASCII
// letters to test the escaping.
PageOCRResult word_result()
{
    PageOCRResult r = text_result({});
    r.words.push_back({0.1, 0.2, 0.3, 0.4, QStringLiteral("Grüße"), 1, 10002, 7, 91.5});
    return r;
}

// Hidden files are included because temporary files may start with a dot. Links to directories do
// not count as files and are left out. The names come sorted, so expected lists must be sorted
// too.
QStringList names_in(const QString& root)
{
    return QDir(root).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Puts the cache's two clocks under the test's control for as long as the object lives.
struct ManualClocks {
    double wall = 2000000000.0;
    // Counted in milliseconds: adding 299000 moves the clock by 299 seconds. The wall clock above
    // counts seconds.
    qint64 mono = 1000000;
    ManualClocks()
    {
        // The lambdas read the fields through this pointer, so changing a field takes effect at
        // the cache's next look at the time. For the same reason the object must not be copied or
        // moved while it is in use.
        set_clocks({[this] { return wall; }, [this] { return mono; }});
    }
    // Takes the lambdas out of the cache before the fields they point to are gone; otherwise later
    // tests would read a destroyed object.
    ~ManualClocks() { set_clocks({}); }
};

} // namespace

// The temporary root is made in initTestCase and goes away with the test object, so it outlives
// all the test functions.
class TestOcrCache : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryStorageRoot> _root;
    // Written once before the first test and left unchanged after that, so keys built from it at
    // different moments are equal.
    QString _pdf;

    // Rows of one test reuse the same folder name, so the leftovers of the previous row are
    // deleted before the folder is made again.
    QString fresh_root(const QString& name) const
    {
        const QString root = QDir(_root->path()).filePath(QStringLiteral("caches/") + name);
        QDir(root).removeRecursively();
        QDir().mkpath(root);
        return root;
    }

private Q_SLOTS:
    void initTestCase()
    {
        _root = std::make_unique<TemporaryStorageRoot>();
        _pdf = QDir(_root->path()).filePath(QStringLiteral("source.pdf"));
        // The cache needs a file that exists and has a size; its content is never parsed here.
        write_all(_pdf, "%PDF-1.4 not really, but it has a size");
    }

    // Runs before each test function and each data row. The memory limit test counts entries from
    // zero, and a result remembered from an earlier row could hide a miss.
    void init() { clear_ocr_analysis_cache(false); }

    void identities_and_keys()
    {
        // Blanks around the path are dropped and the path is resolved, so different spellings of
        // one file lead to the same identity. The digest below is taken from the UTF-8 path, not
        // from the file's content.
        const QString normalised = normalize_source_path(QStringLiteral("  ") + _pdf + QStringLiteral(" "));
        QCOMPARE(normalised, QFileInfo(_pdf).canonicalFilePath());
        QCOMPARE(source_digest(normalised),
                 QStringLiteral("sha256:")
                     + QString::fromLatin1(QCryptographicHash::hash(normalised.toUtf8(), QCryptographicHash::Sha256).toHex()));
        QVERIFY(normalize_source_path(QStringLiteral("   ")).isEmpty());

        // Scale and confidence count to two decimals; the profile is case-folded.
        const auto a = word_key(_pdf, 0, 3.1, 20.0, QStringLiteral("viewer_fast"));
        // 3.104 counts as 3.10 and 20.001 as 20.00, so this key equals the first one, while 3.11
        // in the next line remains a different scale.
        const auto b = word_key(_pdf, 0, 3.104, 20.001, QStringLiteral("VIEWER_FAST"));
        const auto c = word_key(_pdf, 0, 3.11, 20.0, QStringLiteral("viewer_fast"));
        // The keys are optionals and are dereferenced below, so their presence has to be checked
        // first.
        QVERIFY(a && b && c);
        QCOMPARE(word_payload_name(*a), word_payload_name(*b));
        QVERIFY(word_payload_name(*a) != word_payload_name(*c));
        QVERIFY(!word_key(_pdf, -1, 3.1, 20, QStringLiteral("full")));
        QVERIFY(word_key(QStringLiteral("/no/such/file.pdf"), 0, 3.1, 20, QStringLiteral("full"))); // size 0 still keys

        // A text key needs a readable file; profile and language default to full and other.
        QVERIFY(!text_key(QStringLiteral("/no/such/file.pdf"), 0, 3.1, {}, {}, QStringLiteral("sig")));
        const auto t = text_key(_pdf, 0, 3.1, std::nullopt, std::nullopt, QStringLiteral("sig"));
        QVERIFY(t);
        QCOMPARE(t->profile, QStringLiteral("full"));
        QCOMPARE(t->language, QStringLiteral("other"));
        // Blanks and capitals are evened out before the key is made, so this spelling equals the
        // defaults.
        const auto t2 = text_key(_pdf, 0, 3.1, QStringLiteral(" FULL "), QStringLiteral("OTHER"), QStringLiteral("sig"));
        QCOMPARE(text_payload_name(*t), text_payload_name(*t2));
        const auto t3 = text_key(_pdf, 0, 3.1, {}, QStringLiteral("de"), QStringLiteral("sig"));
        QVERIFY(text_payload_name(*t3) != text_payload_name(*t));
        // With the source's hex digest in the file name, the payloads of a document can be found
        // without opening them.
        QVERIFY(text_payload_name(*t).startsWith(QStringLiteral("text-") + source_hex(t->path) + QLatin1Char('-')));
    }

    // Plain files stand in for the executable and the models; nothing is run. The signature has to
    // change when the program or a model changes, and stay put when an unrelated file does.
    void runtime_signature_follows_the_files()
    {
        QTemporaryDir dir;
        const QString command = dir.filePath(QStringLiteral("tesseract"));
        const QString models = dir.filePath(QStringLiteral("tessdata"));
        QDir().mkpath(models);
        write_all(command, "binary");
        write_all(QDir(models).filePath(QStringLiteral("eng.traineddata")), "eng");
        write_all(QDir(models).filePath(QStringLiteral("notes.txt")), "ignored");
        const QString managed = runtime_signature(command, models);
        const QString unmanaged = runtime_signature(command, std::nullopt);
        QCOMPARE(managed.size(), 64);
        QVERIFY(managed != unmanaged);

        // The new content is longer as well as different, so the change can be noticed even if
        // both writes fall into the same timestamp.
        write_all(QDir(models).filePath(QStringLiteral("eng.traineddata")), "eng, a newer model");
        const QString replaced = runtime_signature(command, models);
        QVERIFY(replaced != managed);
        QCOMPARE(runtime_signature(command, std::nullopt), unmanaged); // models unseen without the variable
        // Only the .traineddata file counts; another file in the model folder may change without
        // affecting the signature.
        write_all(QDir(models).filePath(QStringLiteral("notes.txt")), "still ignored, longer");
        QCOMPARE(runtime_signature(command, models), replaced);
        write_all(command, "a new executable");
        QVERIFY(runtime_signature(command, std::nullopt) != unmanaged);
    }

    void memory_limits_data()
    {
        // The number selects one of the three memory caches in the test body, so a single sequence
        // of steps covers them all.
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("limit");
        QTest::newRow("language choices") << 0 << 512;
        QTest::newRow("word results") << 1 << 64;
        QTest::newRow("text results") << 2 << 128;
    }
    void memory_limits()
    {
        QFETCH(int, which);
        QFETCH(int, limit);
        // Pages differ and everything else is constant, so each page number gives exactly one key.
        const auto put = [&](int page) {
            if (which == 0)
                store_lang(*lang_key(_pdf, page), {});
            else if (which == 1)
                store_words(*word_key(_pdf, page, 3.1, 20, QStringLiteral("full")), word_result());
            else
                store_text(*text_key(_pdf, page, 3.1, {}, {}, QStringLiteral("s")), text_result(QStringLiteral("t")));
        };
        // A lookup that hits also makes the entry the most recent one, so the checks below change
        // the order of eviction.
        const auto has = [&](int page) {
            if (which == 0)
                return lookup_lang(*lang_key(_pdf, page)).has_value();
            if (which == 1)
                return lookup_words(*word_key(_pdf, page, 3.1, 20, QStringLiteral("full"))).has_value();
            return lookup_text(*text_key(_pdf, page, 3.1, {}, {}, QStringLiteral("s"))).has_value();
        };
        for (int page = 0; page < limit; ++page)
            put(page);
        QVERIFY(has(0)); // page 0 is now the most recent
        put(limit);      // evicts page 1, the least recently used
        QVERIFY(has(0));
        QVERIFY(!has(1));
        // Both hits refresh their pages. With pages 0, 2 and limit used lately and page 1 gone,
        // page 3 is now the oldest.
        QVERIFY(has(2) && has(limit));
        put(2); // storing a key again does not grow the cache
        // One entry too many again, so page 3 has to go. For the word cache with its limit of 64,
        // this stores page 65.
        put(limit + 1);
        QVERIFY(has(2) && !has(3));
    }

    void payload_byte_forms_and_round_trip()
    {
        const QString root = fresh_root(QStringLiteral("forms"));
        const auto tk = text_key(_pdf, 3, 3.1, QStringLiteral("balanced"), QStringLiteral("de"), QStringLiteral("sig"));
        const auto wk = word_key(_pdf, 3, 3.1, 20, QStringLiteral("viewer_fast"));
        save_text_payload(*tk, text_result(QStringLiteral("Grüße aus München")), root);
        save_word_payload(*wk, word_result(), root);
        // Blank texts and empty word lists are never written.
        save_text_payload(*text_key(_pdf, 4, 3.1, {}, {}, QStringLiteral("sig")), text_result(QStringLiteral("  ")), root);
        // A text result without text also has no words, so it serves as the empty word list here.
        save_word_payload(*word_key(_pdf, 4, 3.1, 20, QStringLiteral("full")), text_result({}), root);
        QStringList expected{word_payload_name(*wk), QStringLiteral("manifest.json"), text_payload_name(*tk)};
        expected.sort();
        QCOMPARE(names_in(root), expected);

        const QString hex = source_hex(tk->path);
        // Unpacking with the ordinary gzip tool shows that the payload is a standard gzip stream
        // and not merely something the cache can read back itself.
        const QByteArray text_json = pipe_through({"gzip", "-dc"}, read_all(QDir(root).filePath(text_payload_name(*tk))));
        QCOMPARE(text_json,
                 QByteArray("{\"source_digest\":\"sha256:") + hex.toLatin1()
                     + "\",\"cache_version\":2,\"lang_string\":\"eng+deu\",\"detected_scripts\":[\"latin\"],"
                       "\"confidence_summary\":{\"latin_score\":1.0,\"native_alpha_chars\":1.0},\"fallback_used\":false,"
                       "\"selected_models\":[\"eng\",\"deu\"],\"ocr_text\":\"Gr\\u00fc\\u00dfe aus M\\u00fcnchen\"}");
        const QByteArray word_json = pipe_through({"gzip", "-dc"}, read_all(QDir(root).filePath(word_payload_name(*wk))));
        // Word payloads carry version 4 and text payloads version 2; the two formats are numbered
        // separately.
        QVERIFY(word_json.startsWith(QByteArray("{\"source_digest\":\"sha256:") + hex.toLatin1() + "\",\"cache_version\":4,"));
        QVERIFY(word_json.endsWith("\"words\":[{\"x0\":0.1,\"y0\":0.2,\"x1\":0.3,\"y1\":0.4,\"token\":\"Gr\\u00fc\\u00dfe\","
                                   "\"block\":1,\"line\":10002,\"word\":7,\"confidence\":91.5}]}"));

        const json::Json manifest = json::parse(read_all(QDir(root).filePath(QStringLiteral("manifest.json"))));
        QVERIFY(read_all(QDir(root).filePath(QStringLiteral("manifest.json"))).startsWith("{\"version\":3,\"total_size\":"));
        // The total counts the compressed sizes of the payloads and leaves out manifest.json
        // itself.
        const qint64 sizes = QFileInfo(QDir(root).filePath(text_payload_name(*tk))).size()
                             + QFileInfo(QDir(root).filePath(word_payload_name(*wk))).size();
        QCOMPARE(manifest["total_size"].get<qint64>(), sizes);
        // An entry is keyed by its file name and repeats that name in its path field; the two have
        // to agree.
        const json::Json entry = manifest["entries"][json::to_utf8(text_payload_name(*tk))];
        QCOMPARE(QString::fromStdString(entry["path"].get<std::string>()), text_payload_name(*tk));
        QCOMPARE(QString::fromStdString(entry["source_digest"].get<std::string>()), source_digest(tk->path));

        const auto text_back = load_text_payload(*tk, root);
        QVERIFY(text_back);
        QCOMPARE(text_back->ocr_text, QStringLiteral("Grüße aus München"));
        QCOMPARE(text_back->confidence_summary, text_result({}).confidence_summary);
        QVERIFY(!text_back->fallback_used);
        const auto words_back = load_word_payload(*wk, root);
        QVERIFY(words_back);
        QCOMPARE(words_back->words, word_result().words);
        // Page 9 was never saved, so loading it must give an empty result.
        QVERIFY(!load_text_payload(*text_key(_pdf, 9, 3.1, {}, {}, QStringLiteral("sig")), root));
    }

    // The body column holds the rest of the JSON object after the source digest, including the
    // closing brace. An empty body means that plain bytes are written instead of gzip.
    void payloads_that_fail_validation_are_deleted_on_load_data()
    {
        QTest::addColumn<bool>("word");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("word payload of version 2") << true << QByteArray("\"cache_version\":2,\"words\":[]}");
        // Version 3 keyed lines by Tesseract's block and line alone, so lines of different
        // paragraphs shared a key: such words are recognised again, not read.
        QTest::newRow("word payload of version 3") << true
                                                   << QByteArray("\"cache_version\":3,\"words\":[{\"x0\":0.1,\"y0\":0.2,"
                                                                 "\"x1\":0.3,\"y1\":0.4,\"token\":\"w\",\"block\":1,"
                                                                 "\"line\":1,\"word\":4,\"confidence\":90.0}]}");
        // Version 3 is wrong for text although the text itself is fine; a newer number is refused
        // just like an older one.
        QTest::newRow("text payload of version 3") << false << QByteArray("\"cache_version\":3,\"ocr_text\":\"x\"}");
        QTest::newRow("text payload without version") << false << QByteArray("\"ocr_text\":\"x\"}");
        QTest::newRow("blank text") << false << QByteArray("\"cache_version\":2,\"ocr_text\":\"  \"}");
        // The version is the current one, so the refusal can come only from words being an object.
        QTest::newRow("words not a list") << true << QByteArray("\"cache_version\":4,\"words\":{}}");
        QTest::newRow("not gzip") << true << QByteArray();
    }
    void payloads_that_fail_validation_are_deleted_on_load()
    {
        QFETCH(bool, word);
        QFETCH(QByteArray, body);
        const QString root = fresh_root(QStringLiteral("invalid"));
        const auto wk = word_key(_pdf, 0, 3.1, 20, QStringLiteral("full"));
        const auto tk = text_key(_pdf, 0, 3.1, {}, {}, QStringLiteral("sig"));
        const QString name = word ? word_payload_name(*wk) : text_payload_name(*tk);
        // Both keys come from the same PDF, so this digest is right for either kind, and a refusal
        // has to stem from the body.
        const QByteArray json = "{\"source_digest\":\"" + source_digest(wk->path).toLatin1() + "\"," + body;
        write_all(QDir(root).filePath(name), body.isEmpty() ? QByteArray("plain bytes") : pipe_through({"gzip", "-c"}, json));
        QVERIFY(!(word ? load_word_payload(*wk, root) : load_text_payload(*tk, root)));
        // The bad file must be gone as well as refused, so that the next load does not stumble
        // over it again.
        QVERIFY(!QFileInfo::exists(QDir(root).filePath(name)));
        QVERIFY(read_manifest(root).entries.empty());
    }

    void reconciliation_rules()
    {
        // Declared before the first save, so all times the cache takes in this test come from the
        // manual clocks.
        ManualClocks clocks;
        const QString root = fresh_root(QStringLiteral("reconcile"));
        const auto wk = word_key(_pdf, 0, 3.1, 20, QStringLiteral("full"));
        save_word_payload(*wk, word_result(), root);
        const QString good = word_payload_name(*wk);
        const QDir dir(root);
        const qint64 now = static_cast<qint64>(clocks.wall);
        // A payload name needs lower-case hex digits, so this one is removed, as is the stray one
        // below. The file keep.txt survives because its ending is none that the cache cleans up.
        write_all(dir.filePath(hex64('A') + QLatin1Char('-') + hex64('a') + QStringLiteral(".json.gz")), "upper case");
        write_all(dir.filePath(QStringLiteral("stray.json.gz")), "bad name");
        write_all(dir.filePath(QStringLiteral("keep.txt")), "other ending");
        write_all(dir.filePath(QStringLiteral(".young.tmp")), "");
        write_all(dir.filePath(QStringLiteral("old.part")), "");
        // The age limit for temporary files is one hour, inclusive: 3599 seconds old stays, 3600
        // seconds old goes.
        set_mtime(dir.filePath(QStringLiteral(".young.tmp")), now - 3599);
        set_mtime(dir.filePath(QStringLiteral("old.part")), now - 3600);
        // An unlisted payload that is valid is taken in; one whose head names another source is not.
        const QString other = hex64('b') + QLatin1Char('-') + hex64('c') + QStringLiteral(".json.gz");
        // The digest in the head matches the first half of the file name, and with the current
        // version that is enough to be listed. The word list is absent and is not asked for at
        // this point.
        write_all(dir.filePath(other),
                  pipe_through({"gzip", "-c"}, "{\"source_digest\":\"sha256:" + hex64('b').toLatin1() + "\",\"cache_version\":4}"));
        const QString foreign = hex64('d') + QLatin1Char('-') + hex64('c') + QStringLiteral(".json.gz");
        // The name starts with d but the head names the source b, so this file is deleted rather
        // than listed.
        write_all(dir.filePath(foreign),
                  pipe_through({"gzip", "-c"}, "{\"source_digest\":\"sha256:" + hex64('b').toLatin1() + "\",\"cache_version\":4}"));

        // This process wrote the manifest itself and reconciled not long ago: nothing happens.
        clocks.mono += 299000;
        read_manifest(root);
        QVERIFY(dir.exists(QStringLiteral("stray.json.gz")));
        // 300 s later it reconciles.
        clocks.mono += 1000;
        const Manifest m = read_manifest(root);
        QStringList expected{QStringLiteral(".young.tmp"), other, good, QStringLiteral("keep.txt"), QStringLiteral("manifest.json")};
        expected.sort();
        QCOMPARE(names_in(root), expected);
        // The saved payload and the one taken in make two; the text file and the young temporary
        // file stay on disk without being listed.
        QCOMPARE(m.entries.size(), size_t(2));
        const auto taken_in = std::find_if(m.entries.begin(), m.entries.end(), [&](const ManifestEntry& e) { return e.path == other; });
        QVERIFY(taken_in != m.entries.end());
        QCOMPARE(taken_in->source_digest, QStringLiteral("sha256:") + hex64('b'));

        // A rewrite by another process is seen at once: an invalid manifest is rebuilt from the files.
        write_all(dir.filePath(QStringLiteral("stray.json.gz")), "bad name again");
        // No time has passed since the last reconciliation, so the new stray file stays. This is
        // the control for the next steps: when it vanishes there, the rewritten manifest must be
        // the reason.
        read_manifest(root);
        QVERIFY(dir.exists(QStringLiteral("stray.json.gz")));
        // Writes a manifest from outside and reads it back without moving the clock. The vanished
        // stray file shows that the folder was reconciled. It is planted again at the end so that
        // the next call has something to detect.
        const auto rewrite = [&](const QByteArray& manifest) {
            write_all(dir.filePath(QStringLiteral("manifest.json")), manifest);
            const Manifest rebuilt = read_manifest(root);
            QVERIFY(!dir.exists(QStringLiteral("stray.json.gz")));
            QCOMPARE(rebuilt.entries.size(), size_t(2));
            QVERIFY(read_all(dir.filePath(QStringLiteral("manifest.json"))).startsWith("{\"version\":3,"));
            write_all(dir.filePath(QStringLiteral("stray.json.gz")), "bad name again");
        };
        // An outdated version number makes the manifest invalid even though its structure is
        // intact.
        rewrite("{\"version\":2,\"total_size\":0,\"entries\":{}}");
        // The version is right, but the entry is keyed by one file name and has another in its
        // path.
        rewrite("{\"version\":3,\"entries\":{\"" + good.toLatin1() + "\":{\"path\":\"" + other.toLatin1()
                + "\",\"size\":1,\"atime\":1,\"source_digest\":\"" + source_digest(wk->path).toLatin1() + "\"}}}");
        rewrite("not json");
        // A valid manifest's atime is kept through a reconciliation.
        const QByteArray listed = "{\"version\":3,\"total_size\":5,\"entries\":{\"" + good.toLatin1()
                                  + "\":{\"path\":\"" + good.toLatin1() + "\",\"size\":5,\"atime\":77,\"source_digest\":\""
                                  + source_digest(wk->path).toLatin1() + "\"}}}";
        write_all(dir.filePath(QStringLiteral("manifest.json")), listed);
        const Manifest kept = read_manifest(root);
        // The manifest lists one payload, and the other is found on disk and added again.
        QCOMPARE(kept.entries.size(), size_t(2));
        for (const ManifestEntry& e : kept.entries)
            if (e.path == good) {
                QCOMPARE(e.atime, qint64(77));
                // The listed size of 5 is wrong and gets corrected from the file, while the access
                // time of 77 cannot be had from elsewhere and is kept.
                QCOMPARE(e.size, QFileInfo(dir.filePath(good)).size());
            }
    }

    void pruning_data()
    {
        QTest::addColumn<QStringList>("order");   // manifest order of entries a, b, c
        QTest::addColumn<qint64>("over");          // recorded total minus the limit
        QTest::addColumn<QStringList>("survivors");
        // a: atime 200, half the limit; b: atime 100, 1 byte; c: atime 100, half the limit.
        QTest::newRow("oldest first, b listed first") << QStringList{"a", "b", "c"} << qint64(1) << QStringList{"a", "c"};
        // b and c are equally old, so the manifest order decides. With c first, dropping its half
        // is enough and b stays. With b first, as in the row above, dropping its single byte
        // brings the total from one over to exactly the limit, so c stays.
        QTest::newRow("oldest first, c listed first") << QStringList{"a", "c", "b"} << qint64(1) << QStringList{"a", "b"};
        // At zero over, b is recorded with size 0 and the total equals the limit, which is still
        // allowed.
        QTest::newRow("exactly the limit") << QStringList{"a", "b", "c"} << qint64(0) << QStringList{"a", "b", "c"};
    }
    void pruning()
    {
        QFETCH(QStringList, order);
        QFETCH(qint64, over);
        QFETCH(QStringList, survivors);
        const QString root = fresh_root(QStringLiteral("prune"));
        const qint64 half = DISK_LIMIT_BYTES / 2;
        const QHash<QString, std::pair<qint64, qint64>> facts = {
            {"a", {200, half}}, {"b", {100, over}}, {"c", {100, half}}};
        // The letters a, b and c are hex digits, so repeating one 64 times gives a valid source
        // part that also matches the digest in the entry.
        const auto name = [](const QString& id) { return hex64(id.at(0).toLatin1()) + QLatin1Char('-') + hex64('0') + QStringLiteral(".json.gz"); };
        // The manifest is assembled by hand because the order of its entries is what the rows
        // vary; the hash of facts has no order of its own.
        QByteArray entries;
        for (const QString& id : order) {
            // The files are a few bytes long and only the recorded sizes are large, so the limit
            // can be tested without filling the disk.
            write_all(QDir(root).filePath(name(id)), "tiny");
            if (!entries.isEmpty())
                entries += ',';
            entries += "\"" + name(id).toLatin1() + "\":{\"path\":\"" + name(id).toLatin1() + "\",\"size\":"
                       + QByteArray::number(facts[id].second) + ",\"atime\":" + QByteArray::number(facts[id].first)
                       + ",\"source_digest\":\"sha256:" + hex64(id.at(0).toLatin1()).toLatin1() + "\"}";
        }
        write_all(QDir(root).filePath(QStringLiteral("manifest.json")),
                  "{\"version\":3,\"total_size\":" + QByteArray::number(DISK_LIMIT_BYTES + over) + ",\"entries\":{" + entries
                      + "}}");
        // The first read of a folder reconciles (recording the manifest as found, not writing it);
        // the next one trusts the recorded sizes and prunes by them.
        read_manifest(root, false);
        const Manifest m = read_manifest(root, true);
        QStringList left;
        // Walks through a, b and c in a fixed order, so the result can be compared with the
        // expected list whatever the manifest order was.
        for (const QString& id : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
            if (QFileInfo::exists(QDir(root).filePath(name(id))))
                left << id;
        QCOMPARE(left, survivors);
        QCOMPARE(m.entries.size(), size_t(survivors.size()));
        QVERIFY(m.total_size <= DISK_LIMIT_BYTES);
    }

    void clearing_and_per_source_removal()
    {
        // Clearing and removal take no folder argument and work on the default one, so this test
        // has to use it too.
        const QString root = default_cache_root();
        clear_ocr_analysis_cache(true);
        const QString other_pdf = QDir(_root->path()).filePath(QStringLiteral("other.pdf"));
        write_all(other_pdf, "another document");
        const auto mine = word_key(_pdf, 0, 3.1, 20, QStringLiteral("full"));
        const auto mine_text = text_key(_pdf, 0, 3.1, {}, {}, QStringLiteral("s"));
        const auto theirs = word_key(other_pdf, 0, 3.1, 20, QStringLiteral("full"));
        save_word_payload(*mine, word_result(), root);
        save_text_payload(*mine_text, text_result(QStringLiteral("text")), root);
        save_word_payload(*theirs, word_result(), root);
        store_words(*mine, word_result());
        store_words(*theirs, word_result());
        store_lang(*lang_key(_pdf, 0), {});
        // An unlisted payload of the source and a link out of the folder.
        const QString unlisted = source_hex(mine->path) + QLatin1Char('-') + hex64('e') + QStringLiteral(".json.gz");
        // The name carries the source's digest but the content is unreadable and the manifest does
        // not list it, so it can be removed only by its name.
        write_all(QDir(root).filePath(unlisted), "not even gzip");
        QTemporaryDir outside;
        write_all(QDir(outside.path()).filePath(QStringLiteral("precious")), "keep me");
        // The link leads to a folder with a file in it. A clean-up that followed links would
        // delete that file.
        QVERIFY(QFile::link(outside.path(), QDir(root).filePath(QStringLiteral("link"))));

        // The leading blank shows that the path is normalised before it is compared with the
        // stored sources.
        remove_ocr_analysis_cache_for_source(QStringLiteral(" ") + _pdf);
        // The source's word, text and unlisted payloads are gone, and the other document's payload
        // remains. The link is not in the list because it points to a directory; the next check
        // covers it.
        QCOMPARE(names_in(root), (QStringList{word_payload_name(*theirs), QStringLiteral("manifest.json")}));
        QVERIFY(QFileInfo(QDir(root).filePath(QStringLiteral("link"))).isSymLink());
        QVERIFY(!lookup_words(*mine) && !lookup_lang(*lang_key(_pdf, 0)));
        // The other document must stay in memory as well, so removal is not a general clearing.
        QVERIFY(lookup_words(*theirs));
        const Manifest m = read_manifest(root);
        QCOMPARE(m.entries.size(), size_t(1));
        QCOMPARE(m.entries[0].path, word_payload_name(*theirs));

        clear_ocr_analysis_cache(true);
        // The folder itself has to survive a full clearing; only its files go, the manifest
        // included.
        QVERIFY(QDir(root).exists());
        QVERIFY(names_in(root).isEmpty());
        QVERIFY(!lookup_words(*theirs));
        // Both the removal and the full clearing have run by now, and the file behind the link
        // must be unchanged.
        QCOMPARE(read_all(QDir(outside.path()).filePath(QStringLiteral("precious"))), QByteArray("keep me"));
    }
};

QTEST_GUILESS_MAIN(TestOcrCache)
#include "test_ocr_cache.moc"
