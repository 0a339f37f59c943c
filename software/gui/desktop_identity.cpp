/*
 * Gives the application its desktop file name and a window icon assembled from PNG resources of
 * several sizes.
 */
#include "gui/desktop_identity.h"

#include <QDebug>
#include <QFile>
#include <QGuiApplication>

namespace support {

const QString desktop_file_name = QStringLiteral("com.lumetra.upgrade");

QIcon application_icon()
{
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString file = QStringLiteral(":/icons/%1.png").arg(size);
        // Missing sizes are skipped, so the icon stays null if none exists, which
        // setup_desktop_identity() checks before setting it.
        if (QFile::exists(file))
            icon.addFile(file, QSize(size, size));
    }
    return icon;
}

void setup_desktop_identity()
{
    QGuiApplication::setDesktopFileName(desktop_file_name);
    const QIcon icon = application_icon();
    if (icon.isNull())
        qWarning() << "No application icon among the resources";
    else
        QGuiApplication::setWindowIcon(icon);
}

} // namespace support
