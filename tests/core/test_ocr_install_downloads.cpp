/*
 * Drives the download side of the OCR install manager against a local HTTPS server and checks what
 * lands on disk, how many requests were made and which message comes back. A test builds a
 * Downloads object, registers routes on its server, pins the expected bytes with spec_for and
 * calls a download method of the manager; failure_of turns a thrown error into text to compare.
 * Request counts add up per server, so a case that counts needs a fresh Downloads. Package tests
 * build their archives in memory with make_zip, which can be told to state a false size.
 */
#include "core/ocr_install_manager.h"
#include "ocr_test_support.h"
#include "support/https_test_server.h"

#include <QtTest>

#include <atomic>

using namespace velmoran;
using namespace velmoran::test;

namespace {

// Byte i is seed plus (i * 7 + i / 251) % 23, so with seed 'a' the data starts a, h, o, v and
// never goes beyond 'w'. The i / 251 term shifts the pattern every 251 bytes, which helps to
// expose data written at a wrong offset. Tests rely on the range: an upper-case letter put into
// such data is sure to change it.
QByteArray payload(qsizetype size, char seed = 'a')
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + (i * 7 + i / 251) % 23);
    return bytes;
}

// Size and digest are taken from the bytes given here, so a route that serves anything else must
// end in a retry or an error.
OCRArtifactSpec spec_for(const QString& name, const QByteArray& bytes, const QStringList& urls)
{
    OCRArtifactSpec spec;
    spec.filename = name;
    spec.size = bytes.size();
    spec.sha256 = sha256_hex(bytes);
    spec.urls = urls;
    return spec;
}

// A file that cannot be opened reads as empty, so comparing with non-empty data also fails when
// the file is absent.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Tells the attempts on several addresses of one server apart, where tls_request_count() gives
// only their sum.
int count_path(const HttpsTestServer& server, const QByteArray& path)
{
    int n = 0;
    for (const TestRequest& request : server.requests())
        n += request.path == path ? 1 : 0;
    return n;
}

// --- A small zip writer: enough to make packages that lie in the ways a hostile one could -----

quint32 crc32_of(const QByteArray& bytes)
{
    // Bitwise form of the reflected CRC-32 that zip uses. The register starts at all ones and is
    // inverted at the end, so empty input gives 0.
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        // Without the cast a char above 0x7F would be sign-extended where char is signed, and 0x81
        // would flip the upper 24 bits too.
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The test tables fill this by position, so the order of the fields matters. With declared_size
// unset the archive states the true size.
struct ZipEntry {
    QByteArray name;
    QByteArray data;
    bool deflate = true;
    quint32 mode = 0100644;                 // Unix mode in the upper half of the external attributes
    std::optional<quint32> declared_size;   // the uncompressed size the archive claims
};

// Zip fields are little-endian. Bits above the low 16 are dropped, so larger values do not
// survive.
void put16(QByteArray& out, quint32 v)
{
    out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
}

// Low half first: 0x12345678 is appended as 78 56 34 12.
void put32(QByteArray& out, quint32 v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Writes local headers with their data, then the central directory, then the end record that
// locates the directory. Body and directory grow side by side because a directory entry needs the
// offset of its local header.
QByteArray make_zip(const std::vector<ZipEntry>& entries)
{
    QByteArray body;
    QByteArray directory;
    for (const ZipEntry& entry : entries) {
        // qCompress: 4-byte length, zlib header, raw deflate, Adler-32.
        const QByteArray zlib = qCompress(entry.data, 6);
        // Zip wants the bare deflate stream: 6 bytes go at the front (4 of length, 2 of zlib
        // header) and 4 at the end, hence size() - 10.
        const QByteArray stored = entry.deflate ? zlib.mid(6, zlib.size() - 10) : entry.data;
        const quint16 method = entry.deflate ? 8 : 0;
        const quint32 crc = crc32_of(entry.data);
        // A false size goes into both headers, so they agree with each other and only unpacking
        // shows the difference. Checksum and packed size stay true.
        const quint32 size = entry.declared_size.value_or(quint32(entry.data.size()));
        // Taken before the signature is appended, so that it points at the start of this entry's
        // local header.
        const quint32 offset = quint32(body.size());
        body += "PK\x03\x04";
        put16(body, 20); put16(body, 0); put16(body, method); put16(body, 0); put16(body, 0);
        put32(body, crc); put32(body, quint32(stored.size())); put32(body, size);
        put16(body, quint32(entry.name.size())); put16(body, 0);
        body += entry.name;
        body += stored;
        directory += "PK\x01\x02";
        // The high byte 3 marks the entry as made on Unix, which is what lets a reader take the
        // upper half of the external attributes as a file mode.
        put16(directory, 0x0314); put16(directory, 20); put16(directory, 0); put16(directory, method);
        put16(directory, 0); put16(directory, 0);
        put32(directory, crc); put32(directory, quint32(stored.size())); put32(directory, size);
        put16(directory, quint32(entry.name.size())); put16(directory, 0); put16(directory, 0);
        put16(directory, 0); put16(directory, 0); put32(directory, entry.mode << 16); put32(directory, offset);
        directory += entry.name;
    }
    QByteArray zip = body + directory;
    zip += "PK\x05\x06";
    put16(zip, 0); put16(zip, 0); put16(zip, quint32(entries.size())); put16(zip, quint32(entries.size()));
    // The directory starts right behind the body, so the body's size is its offset.
    put32(zip, quint32(directory.size())); put32(zip, quint32(body.size())); put16(zip, 0);
    return zip;
}

// One isolated set-up of folders, server and manager. Members are destroyed in reverse order, so
// the manager goes before the server and the folders it uses.
struct Downloads {
    OcrFixture fixture;
    HttpsTestServer server;
    std::shared_ptr<OCRInstallManager> manager;

    Downloads()
    {
        manager = fixture.manager();
        // Gives the manager the test server's CA file, so that it can verify the certificate of a
        // local server.
        manager->set_https_client_options({server.ca_file()});
    }
    QString downloads(const QString& name) const { return QDir(fixture.paths.ocr_downloads_dir).filePath(name); }
    QString staging() const { return fixture.ocr(QStringLiteral("staging/op1")); }
};

// Success gives a marker text instead of a message, so both outcomes can be compared in the same
// way. An exception of another type passes through and fails the test.
QString failure_of(const std::function<void()>& run)
{
    try {
        run();
    } catch (const Error& error) {
        return error.message();
    }
    return QStringLiteral("<no failure>");
}

} // namespace

// Qt Test runs each private slot as a test of its own. A failed QCOMPARE or QVERIFY returns from
// the function it stands in, so inside a lambda it ends only that callback.
class TestOcrInstallDownloads : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cached_artifact_is_verified_before_use()
    {
        Downloads d;
        const QByteArray data = payload(5000);
        d.server.route("/eng", [&](const TestRequest&) { return TestResponse::text(data); });
        const OCRArtifactSpec spec = spec_for(QStringLiteral("eng.traineddata"), data, {d.server.url("/eng")});

        // Right size, wrong bytes: deleted and fetched again.
        QByteArray damaged = data;
        // payload() never yields 'Z', so the digest changes while the size stays 5000.
        damaged[10] = 'Z';
        write_bytes(d.downloads(spec.filename), damaged);
        int reports = 0;
        const auto progress = [&](const QString& stage, qint64, qint64 total, const QString& detail) {
            QCOMPARE(stage, QStringLiteral("downloading"));
            QCOMPARE(total, data.size());
            QCOMPARE(detail, spec.filename);
            ++reports;
        };
        QCOMPARE(d.manager->_download_artifact(spec, d.staging(), progress, {}), d.downloads(spec.filename));
        QCOMPARE(read_all(d.downloads(spec.filename)), data);
        QCOMPARE(d.server.tls_request_count(), 1);
        QVERIFY(reports > 0);

        // Verified: answered without a request and without progress.
        reports = 0;
        QCOMPARE(d.manager->_download_artifact(spec, d.staging(), progress, {}), d.downloads(spec.filename));
        // The counter runs on from the first call, so an unchanged 1 means no new request.
        QCOMPARE(d.server.tls_request_count(), 1);
        QCOMPARE(reports, 0);
    }

    // Starts from a .part file with 1000 of 4000 bytes and checks how the status and Content-Range
    // of the answer decide between appending, starting over and refusing.
    void partial_file_is_resumed_by_range()
    {
        const QByteArray data = payload(4000);
        struct Case {
            const char* name;
            std::function<TestResponse(const TestRequest&)> answer;
            bool succeeds;
            int requests;
        };
        const std::vector<Case> cases = {
            {"206 from 1000 appends",
             [&](const TestRequest&) {
                 TestResponse r = TestResponse::text(data.mid(1000), 206);
                 r.headers.push_back({"Content-Range", "bytes 1000-3999/4000"});
                 return r;
             },
             true, 1},
            {"206 from elsewhere fails every attempt",
             [&](const TestRequest&) {
                 // Appending these 3100 bytes to the 1000 on disk would give 4100 with 100 bytes
                 // doubled, so the start in Content-Range has to agree with the offset asked for.
                 TestResponse r = TestResponse::text(data.mid(900), 206);
                 r.headers.push_back({"Content-Range", "bytes 900-3999/4000"});
                 return r;
             },
             false, 2},
            {"200 restarts from the first byte",
             [&](const TestRequest&) { return TestResponse::text(data); }, true, 1},
        };
        for (const Case& c : cases) {
            Downloads d;
            d.server.route("/m", c.answer);
            const OCRArtifactSpec spec = spec_for(QStringLiteral("deu.traineddata"), data, {d.server.url("/m")});
            // The partial file's first 1000 bytes are right; a restart must not keep them twice.
            write_bytes(d.downloads(QStringLiteral("deu.traineddata.part")), data.left(1000));
            const QString failure = failure_of([&] { d.manager->_download_artifact(spec, d.staging(), {}, {}); });
            QCOMPARE(d.server.tls_request_count(), c.requests);
            // The first request is the same in each case; only the server's answer differs.
            QCOMPARE(d.server.requests().front().header("Range").value_or(""), QByteArray("bytes=1000-"));
            if (c.succeeds) {
                QVERIFY2(failure == QStringLiteral("<no failure>"), c.name);
                QCOMPARE(read_all(d.downloads(spec.filename)), data);
                QVERIFY(!QFile::exists(d.downloads(QStringLiteral("deu.traineddata.part"))));
            } else {
                QCOMPARE(failure, QStringLiteral("All verified download sources failed for deu.traineddata."));
                // The bad answer never touched the partial file.
                QCOMPARE(read_all(d.downloads(QStringLiteral("deu.traineddata.part"))), data.left(1000));
            }
        }
    }

    // Calls _stream_download directly, since _download_artifact would try again and replace these
    // messages with its general one.
    void single_attempt_failures()
    {
        const QByteArray data = payload(3000);
        struct Case {
            const char* name;
            QByteArray path;
            std::function<TestResponse(const TestRequest&)> answer;
            QString message;
        };
        // The redirect case points here, and the counter of this second server shows whether the
        // client followed the redirect before refusing it.
        HttpsTestServer plain_target;
        const std::vector<Case> cases = {
            {"declared length too large", "/long",
             [&](const TestRequest&) { return TestResponse::text(data + "extra"); },
             QStringLiteral("OCR download exceeded its pinned size.")},
            {"undeclared body too large", "/close",
             [&](const TestRequest&) {
                 // With this framing the length is not announced, so the 5 bytes beyond 3000 show
                 // only while the data streams in.
                 TestResponse r = TestResponse::text(data + "extra");
                 r.framing = TestResponse::Framing::Close;
                 return r;
             },
             QStringLiteral("OCR download exceeded its pinned size.")},
            {"short body", "/short", [&](const TestRequest&) {
                 // Chunked framing states no total either: 100 of 3000 bytes look like a proper
                 // end of body, and the shortfall is found by counting.
                 TestResponse r = TestResponse::text(data.left(100));
                 r.framing = TestResponse::Framing::Chunked;
                 return r;
             },
             QStringLiteral("OCR download size mismatch (100/3000).")},
            {"redirect to plain HTTP", "/redirect-plain",
             [&](const TestRequest&) { return TestResponse::redirect(plain_target.plain_url("/m").toUtf8()); },
             QStringLiteral("An OCR download redirected to non-HTTPS.")},
        };
        for (const Case& c : cases) {
            Downloads d;
            d.server.route(c.path, c.answer);
            const QString target = d.downloads(QStringLiteral("fra.traineddata"));
            QCOMPARE(failure_of([&] {
                         d.manager->_stream_download(d.server.url(QString::fromLatin1(c.path)), target, data.size(),
                                                     {}, {});
                     }),
                     c.message);
            QVERIFY2(!QFile::exists(target), c.name);
            // An announced length can be refused before anything is written, so no .part file may
            // remain. The check depends on the case name beginning with "declared"; a renamed case
            // would skip it silently.
            if (QByteArrayView(c.name).startsWith("declared"))
                QVERIFY(!QFile::exists(target + QStringLiteral(".part")));
        }
        QCOMPARE(plain_target.plain_request_count(), 0);

        // The scheme is checked before connecting: the expected message is about HTTPS, not about
        // a failed connection to port 1.
        Downloads d;
        QCOMPARE(failure_of([&] {
                     d.manager->_stream_download(QStringLiteral("http://127.0.0.1:1/m"), d.downloads("x"), 10, {}, {});
                 }),
                 QStringLiteral("Only HTTPS OCR sources are allowed."));
    }

    // Addresses are used in list order with two attempts each, even for a 404. Two failing
    // addresses make 2 + 2 requests and then one general error.
    void every_address_is_tried_twice_then_one_message()
    {
        Downloads d;
        const QByteArray data = payload(100);
        const OCRArtifactSpec spec = spec_for(QStringLiteral("osd.traineddata"), data,
                                              {d.server.url("/status/503"), d.server.url("/status/404")});
        QCOMPARE(failure_of([&] { d.manager->_download_artifact(spec, d.staging(), {}, {}); }),
                 QStringLiteral("All verified download sources failed for osd.traineddata."));
        QCOMPARE(count_path(d.server, "/status/503"), 2);
        QCOMPARE(count_path(d.server, "/status/404"), 2);

        // Bytes that arrive whole but do not match the digest are deleted, then the next address.
        Downloads v;
        // Also 100 bytes long but built with seed 'b', so the size check passes and only the
        // digest can reject them.
        v.server.route("/wrong", [](const TestRequest&) { return TestResponse::text(payload(100, 'b')); });
        v.server.route("/right", [&](const TestRequest&) { return TestResponse::text(data); });
        const OCRArtifactSpec both = spec_for(QStringLiteral("osd.traineddata"), data,
                                              {v.server.url("/wrong"), v.server.url("/right")});
        QCOMPARE(v.manager->_download_artifact(both, v.staging(), {}, {}), v.downloads(both.filename));
        QCOMPARE(count_path(v.server, "/wrong"), 2);
        QCOMPARE(count_path(v.server, "/right"), 1);
        QCOMPARE(read_all(v.downloads(both.filename)), data);
    }

    // Cancellation ends the whole operation instead of counting as a failed attempt, so neither
    // the retry nor the second address may be used.
    void cancel_stops_at_once()
    {
        Downloads d;
        const QByteArray data = payload(400000);
        d.server.route("/slow", [&](const TestRequest&) {
            TestResponse r = TestResponse::text(data);
            // 400000 bytes in pieces of 20000 make 20 pieces at 20 ms, about 400 ms in all, which
            // leaves time to cancel while the body is still arriving.
            r.piece_size = 20000;
            r.piece_interval = std::chrono::milliseconds(20);
            return r;
        });
        const OCRArtifactSpec spec = spec_for(QStringLiteral("rus.traineddata"), data,
                                              {d.server.url("/slow"), d.server.url("/slow")});
        std::atomic<bool> stop{false};
        const auto progress = [&](const QString&, qint64, qint64, const QString&) { stop = true; };
        // Needed because a call that returns normally skips the catch block and would otherwise
        // pass unnoticed.
        bool cancelled = false;
        try {
            d.manager->_download_artifact(spec, d.staging(), progress, [&] { return stop.load(); });
        } catch (const OCRInstallCancelled& error) {
            cancelled = true;
            QCOMPARE(error.message(), QStringLiteral("OCR installation was cancelled."));
        }
        QVERIFY(cancelled);
        QCOMPARE(d.server.tls_request_count(), 1);
        // What arrived stays for the next attempt to resume.
        QVERIFY(QFileInfo(d.downloads(QStringLiteral("rus.traineddata.part"))).size() > 0);

        // Cancelled before the first attempt: no request at all.
        Downloads e;
        QVERIFY_THROWS_EXCEPTION(OCRInstallCancelled,
                                 e.manager->_download_artifact(spec_for(QStringLiteral("a"), data, {e.server.url("/ok")}),
                                                               e.staging(), {}, [] { return true; }));
        QCOMPARE(e.server.tls_request_count(), 0);
    }

    // Covers .part files that a range request cannot simply extend. Whatever the start, each case
    // must end with the right 2500 bytes under the final name and no .part file.
    void complete_or_oversized_partial_files()
    {
        const QByteArray data = payload(2500);
        const QString name = QStringLiteral("spa.traineddata");
        struct Case {
            const char* name;
            QByteArray partial;
            bool range_answers_416;
            int requests;
            QByteArray first_range;
        };
        QByteArray wrong = data;
        wrong[0] = 'Q';
        // A complete partial file is judged by its digest and needs no network. An oversized one
        // is dropped even though its first 2500 bytes are right, and the request that follows
        // carries no Range header.
        const std::vector<Case> cases = {
            {"full size and right: no request", data, false, 0, {}},
            {"full size and wrong: deleted, next attempt from 0", wrong, false, 1, {}},
            {"larger than pinned: deleted, fetched whole", data + "more", false, 1, {}},
            {"416 for a range: partial deleted, next attempt whole", data.left(700), true, 2, "bytes=700-"},
        };
        for (const Case& c : cases) {
            Downloads d;
            d.server.route("/m", [&](const TestRequest& request) {
                // Refuses only requests with a Range header, so the case passes only if the second
                // attempt asks for the whole file.
                if (c.range_answers_416 && request.header("Range"))
                    return TestResponse::text("", 416);
                return TestResponse::text(data);
            });
            write_bytes(d.downloads(name + QStringLiteral(".part")), c.partial);
            QCOMPARE(d.manager->_download_artifact(spec_for(name, data, {d.server.url("/m")}), d.staging(), {}, {}),
                     d.downloads(name));
            QCOMPARE(read_all(d.downloads(name)), data);
            QVERIFY2(d.server.tls_request_count() == c.requests, c.name);
            // When no request was made the list is empty and front() would be undefined.
            if (c.requests > 0)
                QCOMPARE(d.server.requests().front().header("Range").value_or(""), c.first_range);
            QVERIFY(!QFile::exists(d.downloads(name + QStringLiteral(".part"))));
        }
    }

    // Takes the installer out of a package in three stages: the extraction routine alone with good
    // and deceptive archives, the same path through _download_artifact, and the cap on the
    // package's own size. In the table an empty message means success and "*" accepts any error
    // text.
    void community_package_route()
    {
        const QByteArray installer = payload(60000, 'k');
        const QString installer_name = QStringLiteral("tesseract-ocr-w64-setup-5.5.0.20241111.exe");
        const QByteArray exe = "tools/" + installer_name.toUtf8();

        struct Case {
            const char* name;
            std::vector<ZipEntry> entries;
            QString message;
            bool package_kept;
        };
        std::vector<ZipEntry> many;
        for (int i = 0; i < 101; ++i)
            many.push_back({"f" + QByteArray::number(i), "x"});
        // 60004 bytes that the archive declares as 60000, so the stated size fits the pin and only
        // the unpacked data gives it away.
        QByteArray longer = installer + "tail";
        const std::vector<Case> cases = {
            {"good", {{"tools/", {}, false, 040755}, {"a.nuspec", "<x/>"}, {exe, installer}}, {}, true},
            {"stored good", {{exe, installer, false}}, {}, true},
            {"101 members", many, QStringLiteral("Chocolatey package exceeded safe limits."), true},
            {"climbing member", {{"tools/../../evil", "x"}, {exe, installer}},
             QStringLiteral("Chocolatey package contained an unsafe path."), true},
            {"link member", {{"tools/link", "/etc/passwd", false, 0120777}, {exe, installer}},
             QStringLiteral("Chocolatey package contained an unsafe path."), true},
            {"two installers", {{exe, installer}, {"other/" + installer_name.toUpper().toUtf8(), installer}},
             QStringLiteral("Chocolatey package did not contain the pinned installer."), true},
            {"wrong size", {{exe, installer.left(100)}},
             QStringLiteral("Chocolatey package did not contain the pinned installer."), true},
            {"declared size lies", {{exe, longer, true, 0100644, quint32(installer.size())}}, QStringLiteral("*"),
             false},
        };
        for (const Case& c : cases) {
            Downloads d;
            const QByteArray zip = make_zip(c.entries);
            d.server.route("/pkg.nupkg", [&](const TestRequest&) { return TestResponse::text(zip); });
            const OCRArtifactSpec spec = spec_for(installer_name, installer, {d.server.url("/pkg.nupkg")});
            const QString package = d.downloads(QStringLiteral("tesseract.nupkg"));
            const QString failure = failure_of([&] {
                d.manager->_download_nupkg_installer(spec.urls.front(), spec, d.staging(), {}, {});
            });
            if (c.message.isEmpty()) {
                QVERIFY2(failure == QStringLiteral("<no failure>"), qPrintable(QString::fromLatin1(c.name) + failure));
                QCOMPARE(read_all(QDir(d.staging()).filePath(QStringLiteral("nupkg-installer.exe"))), installer);
            } else if (c.message != QStringLiteral("*")) {
                QVERIFY2(failure == c.message, qPrintable(QString::fromLatin1(c.name) + ": " + failure));
            } else {
                QVERIFY2(failure != QStringLiteral("<no failure>"), c.name);
            }
            // The package survives most refusals, but in the false-size case it must be gone, so
            // that a later call cannot reuse it.
            QVERIFY2(QFile::exists(package) == c.package_kept, c.name);
            QVERIFY(!QFile::exists(QDir(d.staging()).filePath(QStringLiteral("nupkg-installer.exe"))) || c.message.isEmpty());
        }

        // Through the artifact routine: verified from the package, which is fetched once and kept.
        Downloads d;
        const QByteArray zip = make_zip({{exe, installer}});
        d.server.route("/pkg.nupkg", [&](const TestRequest&) { return TestResponse::text(zip); });
        const OCRArtifactSpec spec = spec_for(installer_name, installer, {d.server.url("/pkg.nupkg")});
        const QString produced = d.manager->_download_artifact(spec, d.staging(), {}, {});
        // The result lies in staging, not in the downloads folder, so callers have to use the
        // returned path.
        QCOMPARE(produced, QDir(d.staging()).filePath(QStringLiteral("nupkg-installer.exe")));
        QVERIFY(!QFile::exists(d.downloads(installer_name)));
        // With the produced file gone the second call has to build it again, and a count still at
        // 1 shows that it used the kept package.
        QFile::remove(produced);
        d.manager->_download_artifact(spec, d.staging(), {}, {});
        QCOMPARE(d.server.tls_request_count(), 1);

        // A package larger than its cap is refused while it streams.
        Downloads big;
        // 60000 + 2000001 = 2060001 bytes against a cap of 2060000, one byte too many.
        const QByteArray huge = payload(installer.size() + 2000001);
        big.server.route("/pkg.nupkg", [&](const TestRequest&) { return TestResponse::text(huge); });
        QCOMPARE(failure_of([&] {
                     big.manager->_stream_download_unknown_size(big.server.url("/pkg.nupkg"),
                                                                big.downloads(QStringLiteral("tesseract.nupkg")),
                                                                installer.size() + 2000000, {}, {});
                 }),
                 QStringLiteral("Chocolatey package exceeded its size cap."));
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is declared in a source file, not a header.
QTEST_GUILESS_MAIN(TestOcrInstallDownloads)
#include "test_ocr_install_downloads.moc"
