#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRect>
#include <QString>

namespace velmoran::test {

struct OffscreenScreen {
    QString name;
    QRect geometry;
};

// Selects the offscreen platform with these screens (their available area is their whole
// rectangle) and 2-pixel native frames. Call before the application object exists; the file is
// written into `dir`.
inline void use_offscreen_screens(const QString& dir, const QList<OffscreenScreen>& screens)
{
    QByteArray json = "{\"windowFrameMargins\": true, \"screens\": [";
    for (qsizetype i = 0; i < screens.size(); ++i) {
        const OffscreenScreen& s = screens[i];
        json += (i ? ", " : "")
            + QStringLiteral("{\"name\": \"%1\", \"x\": %2, \"y\": %3, \"width\": %4, \"height\": %5, "
                             "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}")
                  .arg(s.name)
                  .arg(s.geometry.x())
                  .arg(s.geometry.y())
                  .arg(s.geometry.width())
                  .arg(s.geometry.height())
                  .toUtf8();
    }
    json += "]}";
    const QString path = QDir(dir).filePath(QStringLiteral("offscreen_screens.json"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(json);
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(path));
}

} // namespace velmoran::test
