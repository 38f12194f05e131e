/*
 * Checks the pinned OCR install data against values written out by hand: model order and download
 * total, installer and 7-Zip packages, and the runtime file list. The slots share no state and can
 * run in any order; three read OCRInstallManifest::pinned(), and the last feeds
 * OCRArtifactSpec::from_mapping a small mapping of its own. Raw manifest entries go through
 * from_mapping before their fields are compared, so those checks exercise the parser too. A
 * deliberate change to the pinned data needs the matching literals here changed with it.
 */
#include "core/ocr_core.h"
#include "core/ocr_install_manager.h"
#include "core/ocr_install_manifest.h"

#include <QSet>
#include <QTest>

using namespace velmoran;
using Json = json::Json;

class TestOcrInstallManifest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void models_follow_the_manifest_order_with_their_addresses()
    {
        const OCRInstallManifest& m = OCRInstallManifest::pinned();
        QCOMPARE(m.model_codes(), (QStringList{"chi_sim", "deu", "eng", "fra", "jpn", "osd", "rus", "spa", "tur"}));
        // Ties the manifest to the total a default-constructed status reports, so adding a model
        // means updating both.
        QCOMPARE(m.model_count(), OCRInstallStatus{}.total_models);
        QCOMPARE(m.model_download_bytes(), qint64(200633181));
        // The computed sum and the separate constant must agree, so a changed model size has to
        // reach both.
        QCOMPARE(ocr_install_manifest::MODEL_DOWNLOAD_BYTES, qint64(200633181));
        QCOMPARE(m.buildroot_models, (QStringList{"chi_sim", "deu", "eng", "fra", "spa"}));

        // The same nine models as the OCR side works with, only ordered differently.
        const QStringList codes = m.model_codes();
        QCOMPARE(QSet<QString>(codes.begin(), codes.end()),
                 QSet<QString>(SUPPORTED_OCR_TESSERACT_MODELS.begin(), SUPPORTED_OCR_TESSERACT_MODELS.end()));

        int with_four = 0;
        int with_three = 0;
        for (const QString& code : m.model_codes()) {
            const OCRArtifactSpec spec = OCRArtifactSpec::from_mapping(m.model_specs[code.toStdString()]);
            QCOMPARE(spec.filename, code + ".traineddata");
            const bool buildroot = m.buildroot_models.contains(code);
            // Models in buildroot_models carry one extra address: "deu" has 4, "jpn" has 3. A
            // failed QCOMPARE returns from the slot, so the indexing below runs only with the
            // expected count.
            QCOMPARE(spec.urls.size(), buildroot ? 4 : 3);
            (buildroot ? with_four : with_three) += 1;
            const QString last = spec.urls.last();
            QVERIFY2(last.startsWith("https://") && last.endsWith("/" + code + ".traineddata-tessdata_legacy-4.1.0"),
                     qPrintable(last));
            // The extra address sits at index 2, just before the last one, so position matters as
            // well as presence.
            if (buildroot)
                QVERIFY(spec.urls[2].endsWith("/tesseract-ocr/" + code + ".traineddata"));
        }
        QCOMPARE(with_four, 5);
        QCOMPARE(with_three, 4);
        QCOMPARE(OCRArtifactSpec::from_mapping(m.model_specs["jpn"]).urls.size(), 3);
    }

    void installer_and_package_are_pinned()
    {
        const OCRInstallManifest& m = OCRInstallManifest::pinned();
        QCOMPARE(m.engine_version, QStringLiteral("5.5.0.20241111"));
        const OCRArtifactSpec installer = OCRArtifactSpec::from_mapping(m.tesseract_installer);
        QCOMPARE(installer.filename, QStringLiteral("tesseract-ocr-w64-setup-5.5.0.20241111.exe"));
        QCOMPARE(installer.size, qint64(21381872));
        QCOMPARE(installer.urls.size(), 4);
        QVERIFY(installer.urls[2].endsWith("/tesseract.5.5.0.20241111.nupkg"));
        const OCRArtifactSpec seven_zip = OCRArtifactSpec::from_mapping(m.seven_zip_msi);
        QCOMPARE(seven_zip.filename, QStringLiteral("7z2601-x64.msi"));
        QCOMPARE(seven_zip.size, qint64(2002432));
        QCOMPARE(seven_zip.urls.size(), 2);

        // Every address is HTTPS; one that could not be confirmed is empty, never plain HTTP.
        QStringList all = installer.urls + seven_zip.urls;
        for (const auto& spec : m.model_specs)
            all += OCRArtifactSpec::from_mapping(spec).urls;
        for (const QString& url : all)
            QVERIFY2(url.isEmpty() || url.startsWith("https://"), qPrintable(url));
    }

    void runtime_files_are_the_57_in_case_insensitive_order()
    {
        const auto& files = OCRInstallManifest::pinned().runtime_files;
        QCOMPARE(files.size(), size_t(57));
        QStringList names;
        for (const OCRRuntimeFile& file : files)
            names << file.name;
        QStringList sorted = names;
        std::sort(sorted.begin(), sorted.end(),
                  [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        QCOMPARE(names, sorted);
        QCOMPARE(names.first(), QStringLiteral("libarchive-13.dll"));
        QCOMPARE(names.last(), QStringLiteral("zlib1.dll"));
        // This pair shows the case rule: ignoring case, "libLe" matches and 'p' sorts before 'r',
        // so libleptonica comes first. A case-sensitive sort would put libLerc first, because 'L'
        // precedes 'l'.
        QCOMPARE(names.indexOf("libLerc.dll"), names.indexOf("libleptonica-6.dll") + 1);

        // names was filled in file order, so an index in it is also valid in files. The name asked
        // for must be in the list.
        const auto size_of = [&](const QString& name) { return files[size_t(names.indexOf(name))].size; };
        QCOMPARE(size_of("tesseract.exe"), qint64(86152));
        QCOMPARE(size_of("libtesseract-5.dll"), qint64(3336896));
        QCOMPARE(size_of("libicudt75.dll"), qint64(30743046));
        // Makes libicudt75.dll's size the upper bound for the whole list.
        for (const OCRRuntimeFile& file : files)
            QVERIFY(file.size <= 30743046);
    }

    void artifact_spec_from_mapping()
    {
        const Json mapping = {{"filename", "x.bin"},
                              {"urls", {"https://a.example/x.bin"}},
                              {"size", 3},
                              {"sha256", std::string(64, 'a')}};
        const OCRArtifactSpec spec = OCRArtifactSpec::from_mapping(mapping);
        // The digest goes in as lowercase and must come out as uppercase.
        QCOMPARE(spec.sha256, QString(64, 'A'));
        // The mapping has no archive_type, so this checks the default.
        QCOMPARE(spec.archive_type, QStringLiteral("file"));
        QCOMPARE(spec.size, qint64(3));
        for (const char* key : {"filename", "urls", "size", "sha256"}) {
            // A fresh copy each round leaves exactly one key missing, proving that each of the
            // four is required by itself.
            Json without = mapping;
            without.erase(key);
            QVERIFY_THROWS_EXCEPTION(Error, OCRArtifactSpec::from_mapping(without));
        }
    }
};

// Supplies a main() built on QCoreApplication, so no display is needed. The .moc include has to
// follow because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestOcrInstallManifest)
#include "test_ocr_install_manifest.moc"
