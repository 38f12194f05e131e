/*
 * Turns the constant tables of the pinned OCR release into JSON mappings and one shared manifest
 * object, and answers questions about such an object. The builder functions each fill a
 * function-local static on their first call and hand out a reference to it; pinned() copies their
 * results, together with the runtime table, into the default manifest. The member functions at the
 * end read just the fields of their own object, so they work the same on a manifest that was
 * filled by hand.
 */
#include "core/ocr_install_manifest.h"

#include <QRegularExpression>

namespace velmoran::ocr_install_manifest {

namespace {

QString qs(std::string_view text)
{
    // The length is passed along because a string_view need not end in a zero character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string str(std::string_view text)
{
    return std::string(text);
}

// Builds the mapping shape that the installer, the archive tool and each model share. The size is
// stored as given, -1 included, and the order of the addresses is kept.
Json artifact(const std::string& filename, qint64 size, const std::string& sha256, const std::vector<std::string>& urls)
{
    Json mapping = Json::object();
    mapping["filename"] = filename;
    mapping["size"] = size;
    mapping["sha256"] = sha256;
    mapping["urls"] = urls;
    return mapping;
}

// An address that needs the language-data commit stays empty while the commit is unknown; the
// downloader refuses it like any address that is not HTTPS.
std::string at_commit(const std::string& prefix, const std::string& suffix)
{
    // The suffix brings its own slash, so a known commit gives prefix, commit and then for example
    // /eng.traineddata.
    return TESSDATA_COMMIT.empty() ? std::string() : prefix + str(TESSDATA_COMMIT) + suffix;
}

} // namespace

// The row count must agree with the declared 57. One row too many does not compile, but one too
// few does: the last entry would then be zero-filled, with an empty name and size 0, and 0 counts
// as a known size where -1 does not.
const std::array<RuntimeFileRow, 57> RUNTIME_TABLE = {{
    {"libarchive-13.dll", -1, ""},
    {"libb2-1.dll", -1, ""},
    {"libbrotlicommon.dll", -1, ""},
    {"libbrotlidec.dll", -1, ""},
    {"libbz2-1.dll", -1, ""},
    {"libcairo-2.dll", -1, ""},
    {"libcrypto-3-x64.dll", -1, ""},
    {"libcurl-4.dll", -1, ""},
    {"libdatrie-1.dll", -1, ""},
    {"libdeflate.dll", -1, ""},
    {"libexpat-1.dll", -1, ""},
    {"libffi-8.dll", -1, ""},
    {"libfontconfig-1.dll", -1, ""},
    {"libfreetype-6.dll", -1, ""},
    {"libfribidi-0.dll", -1, ""},
    {"libgcc_s_seh-1.dll", -1, ""},
    {"libgif-7.dll", -1, ""},
    {"libgio-2.0-0.dll", -1, ""},
    {"libglib-2.0-0.dll", -1, ""},
    {"libgmodule-2.0-0.dll", -1, ""},
    {"libgobject-2.0-0.dll", -1, ""},
    {"libgraphite2.dll", -1, ""},
    {"libharfbuzz-0.dll", -1, ""},
    {"libiconv-2.dll", -1, ""},
    {"libicudt75.dll", 30743046, ""},
    {"libicuin75.dll", -1, ""},
    {"libicuuc75.dll", -1, ""},
    {"libidn2-0.dll", -1, ""},
    {"libintl-8.dll", -1, ""},
    {"libjbig-0.dll", -1, ""},
    {"libjpeg-8.dll", -1, ""},
    {"libleptonica-6.dll", -1, ""},
    {"libLerc.dll", -1, ""},
    {"liblz4.dll", -1, ""},
    {"liblzma-5.dll", -1, ""},
    {"libopenjp2-7.dll", -1, ""},
    {"libpango-1.0-0.dll", -1, ""},
    {"libpangocairo-1.0-0.dll", -1, ""},
    {"libpangoft2-1.0-0.dll", -1, ""},
    {"libpangowin32-1.0-0.dll", -1, ""},
    {"libpcre2-8-0.dll", -1, ""},
    {"libpixman-1-0.dll", -1, ""},
    {"libpng16-16.dll", -1, ""},
    {"libpsl-5.dll", -1, ""},
    {"libsharpyuv-0.dll", -1, ""},
    {"libssh2-1.dll", -1, ""},
    {"libstdc++-6.dll", -1, ""},
    {"libtesseract-5.dll", 3336896, ""},
    {"libthai-0.dll", -1, ""},
    {"libtiff-6.dll", -1, ""},
    {"libunistring-5.dll", -1, ""},
    {"libwebp-7.dll", -1, ""},
    {"libwebpmux-3.dll", -1, ""},
    {"libwinpthread-1.dll", -1, ""},
    {"libzstd.dll", -1, ""},
    {"tesseract.exe", 86152, ""},
    {"zlib1.dll", -1, ""},
}};

const Json& TESSERACT_INSTALLER()
{
    // Built on the first call, which C++ makes safe between threads; the reference stays valid
    // until the program ends.
    static const Json mapping = artifact(
        "tesseract-ocr-w64-setup-5.5.0.20241111.exe", 21381872, "",
        {
            "https://github.com/tesseract-ocr/tesseract/releases/download/5.5.0/tesseract-ocr-w64-setup-5.5.0.20241111.exe",
            "https://downloads.sourceforge.net/project/tesseract-ocr.mirror/5.5.0/tesseract-ocr-w64-setup-5.5.0.20241111.exe",
            "https://packages.chocolatey.org/tesseract.5.5.0.20241111.nupkg",
            // The second project that re-hosts the installer could not be confirmed.
            "",
        });
    return mapping;
}

const Json& SEVEN_ZIP_MSI()
{
    static const Json mapping = artifact("7z2601-x64.msi", 2002432, "",
                                         {
                                             "https://www.7-zip.org/a/7z2601-x64.msi",
                                             "https://downloads.sourceforge.net/project/sevenzip/7-Zip/26.01/7z2601-x64.msi",
                                         });
    return mapping;
}

const Json& MODEL_SPECS()
{
    // The table rows are already alphabetical by code, so the mapping runs in table order whether
    // the Json type sorts its keys or keeps them as inserted.
    static const Json specs = [] {
        Json out = Json::object();
        for (const ModelRow& row : MODEL_TABLE) {
            const std::string file = str(row.code) + ".traineddata";
            // Both commit-bound addresses come first, then the mirrors that go by file name. A row
            // with the buildroot flag ends up with four entries, such as eng, and a row without it
            // with three, such as jpn.
            std::vector<std::string> urls = {
                at_commit("https://raw.githubusercontent.com/tesseract-ocr/tessdata/", "/" + file),
                at_commit("https://github.com/tesseract-ocr/tessdata/raw/", "/" + file),
            };
            if (row.buildroot)
                urls.push_back("https://sources.buildroot.net/tesseract-ocr/" + file);
            // The bucket is a folder of the mirror: eng gives
            // 97/eng.traineddata-tessdata_legacy-4.1.0. The longer name exists in the address
            // alone; the artifact's filename stays eng.traineddata.
            urls.push_back("https://distfiles.gentoo.org/distfiles/" + str(row.gentoo_bucket) + "/" + file
                           + "-tessdata_legacy-4.1.0");
            out[str(row.code)] = artifact(file, row.size, str(row.sha256), urls);
        }
        return out;
    }();
    return specs;
}

const QStringList& BUILDROOT_MODELS()
{
    // Keeps table order; the present flags give chi_sim, deu, eng, fra and spa.
    static const QStringList models = [] {
        QStringList out;
        for (const ModelRow& row : MODEL_TABLE)
            if (row.buildroot)
                out << qs(row.code);
        return out;
    }();
    return models;
}

} // namespace velmoran::ocr_install_manifest

namespace velmoran {

QStringList OCRInstallManifest::model_codes() const
{
    QStringList codes;
    // An explicit iterator is used because the codes are the keys, which a plain range loop over
    // the mapping would not yield.
    for (auto it = model_specs.begin(); it != model_specs.end(); ++it)
        codes << QString::fromStdString(it.key());
    return codes;
}

qint64 OCRInstallManifest::model_download_bytes() const
{
    // An entry without a size adds 0. For the pinned table the sum is 200633181 bytes, which
    // install() uses for its disk space check.
    qint64 total = 0;
    for (const auto& spec : model_specs)
        total += spec.value("size", qint64{0});
    return total;
}

bool OCRInstallManifest::downloads_verifiable() const
{
    static const QRegularExpression digest(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    // Size 0 passes as known and -1 does not; the digest must be 64 hexadecimal digits in either
    // letter case.
    const auto pinned = [](qint64 size, const QString& sha256) { return size >= 0 && digest.match(sha256).hasMatch(); };
    // An empty model mapping has to be refused here, because the loop below would find nothing
    // wrong with it.
    if (model_commit.trimmed().isEmpty() || model_specs.empty())
        return false;
    for (const auto& spec : model_specs) {
        // The size is fetched as raw JSON and its type tested before conversion, so an absent or
        // textual size answers false.
        const auto size = spec.value("size", json::Json());
        if (!size.is_number_integer() || !pinned(size.get<qint64>(), json::string_or(spec.value("sha256", json::Json()))))
            return false;
    }
#ifdef Q_OS_WIN
    // Runtime files count on Windows alone; elsewhere the answer does not depend on them.
    for (const OCRRuntimeFile& file : runtime_files)
        if (!pinned(file.size, file.sha256))
            return false;
#endif
    return true;
}

const OCRInstallManifest& OCRInstallManifest::pinned()
{
    // Copies everything once, on the first call. The table order of the runtime files is kept, and
    // it becomes the order in which they are verified.
    static const OCRInstallManifest manifest = [] {
        using namespace ocr_install_manifest;
        OCRInstallManifest m;
        m.engine_version = qs(OCR_ENGINE_VERSION);
        m.model_commit = qs(TESSDATA_COMMIT);
        m.tesseract_installer = TESSERACT_INSTALLER();
        m.seven_zip_msi = SEVEN_ZIP_MSI();
        m.model_specs = MODEL_SPECS();
        m.buildroot_models = BUILDROOT_MODELS();
        for (const RuntimeFileRow& row : RUNTIME_TABLE)
            m.runtime_files.push_back({qs(row.name), row.size, qs(row.sha256)});
        return m;
    }();
    return manifest;
}

} // namespace velmoran
