#pragma once

#include "util/json_text.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <string_view>
#include <vector>

// The OCR runtime the system installs by itself, fixed in advance: one Tesseract release for
// Windows, one commit of the public language-data repository, nine models and the 57 files of the
// release's runtime. Installing something else means changing these values.
//
// A value that could not be established from a trustworthy source is left empty (a digest, the
// language-data commit, an address) or unknown (size -1): nothing ever verifies against it, so
// installation fails closed instead of trusting a guess.
namespace velmoran::ocr_install_manifest {

using Json = json::Json;

inline constexpr std::string_view OCR_ENGINE_VERSION = "5.5.0.20241111";
// The 40-hexadecimal-digit commit of the public tessdata repository the models are pinned to.
inline constexpr std::string_view TESSDATA_COMMIT = "";

struct ModelRow {
    std::string_view code;
    qint64 size;
    std::string_view sha256;
    bool buildroot;
    std::string_view gentoo_bucket;
};

// The models in manifest order: the order of downloads and verification.
inline constexpr std::array<ModelRow, 9> MODEL_TABLE = {{
    {"chi_sim", 44366093, "", true, "b8"},
    {"deu", 15437534, "", true, "d1"},
    {"eng", 23466654, "", true, "97"},
    {"fra", 14213351, "", true, "7c"},
    {"jpn", 35659159, "", false, "51"},
    {"osd", 10562874, "", false, "62"},
    {"rus", 19920885, "", false, "b8"},
    {"spa", 18256019, "", true, "47"},
    {"tur", 18750612, "", false, "f7"},
}};

inline constexpr qint64 model_size_sum()
{
    qint64 total = 0;
    for (const ModelRow& row : MODEL_TABLE)
        total += row.size;
    return total;
}

inline constexpr qint64 MODEL_DOWNLOAD_BYTES = model_size_sum();

struct RuntimeFileRow {
    std::string_view name;
    qint64 size; // -1: not known
    std::string_view sha256;
};

// The executable and the 56 libraries an extracted installer holds together in one folder, in
// alphabetical order ignoring letter case.
extern const std::array<RuntimeFileRow, 57> RUNTIME_TABLE;

// Artifact mappings: filename, size, sha256 (upper case) and the ordered HTTPS urls.
const Json& TESSERACT_INSTALLER();
const Json& SEVEN_ZIP_MSI();
// Model code to artifact mapping, in manifest order.
const Json& MODEL_SPECS();
const QStringList& BUILDROOT_MODELS();

} // namespace velmoran::ocr_install_manifest

namespace velmoran {

// One file of a runtime folder with its pinned size (-1 when unknown) and SHA-256.
struct OCRRuntimeFile {
    QString name;
    qint64 size = -1;
    QString sha256;
};

// What the runtime manager verifies against. The pinned manifest is the default; tests build
// their own from files made at test time.
struct OCRInstallManifest {
    QString engine_version;
    QString model_commit;
    json::Json tesseract_installer;
    json::Json seven_zip_msi;
    json::Json model_specs = json::Json::object(); // code -> artifact mapping, in manifest order
    QStringList buildroot_models;
    std::vector<OCRRuntimeFile> runtime_files;     // in verification order

    QStringList model_codes() const;
    int model_count() const { return static_cast<int>(model_specs.size()); }
    qint64 model_download_bytes() const;
    // Whether every download an installation makes is pinned to a size and a SHA-256 digest (and
    // the models to a commit). Without that, installation refuses every download, so offering it
    // would promise what cannot succeed.
    bool downloads_verifiable() const;

    static const OCRInstallManifest& pinned();
};

} // namespace velmoran
