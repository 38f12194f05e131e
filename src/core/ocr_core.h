#pragma once

#include <QString>
#include <QStringList>

// Page OCR: the language tables every OCR caller shares.
namespace velmoran {

// The nine models the system works with, in this order; osd serves only orientation and script
// detection.
inline const QStringList SUPPORTED_OCR_TESSERACT_MODELS = {
    QStringLiteral("eng"), QStringLiteral("tur"), QStringLiteral("spa"), QStringLiteral("deu"), QStringLiteral("fra"),
    QStringLiteral("rus"), QStringLiteral("jpn"), QStringLiteral("chi_sim"), QStringLiteral("osd"),
};

} // namespace velmoran
