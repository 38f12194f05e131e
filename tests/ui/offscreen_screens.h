#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMargins>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QtGlobal>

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

// The screen a test's pictures are taken on: VELMORAN_SHOT_SCREEN ("1920x1080") when it is set,
// else `usual`. Checks made on `usual` may not hold on another size; set it only for pictures.
inline QRect shot_screen_or(const QRect& usual)
{
    const QStringList size = qEnvironmentVariable("VELMORAN_SHOT_SCREEN").split(QLatin1Char('x'));
    if (size.size() != 2 || size[0].toInt() <= 0 || size[1].toInt() <= 0)
        return usual;
    return QRect(0, 0, size[0].toInt(), size[1].toInt());
}

// The native frame around a shown window's client rectangle.
inline QMargins frame_margins_of(const QWidget& window)
{
    const QRect client = window.geometry();
    const QRect frame = window.frameGeometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

inline QString shot_size_tag(const QRect& screen)
{
    return QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());
}

} // namespace velmoran::test
