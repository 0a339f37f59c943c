#pragma once
// Decoder of the firmware information block near the start of a firmware
// image: the product the firmware is built for, its name, revision and details.

#include "device/product_info.h"

#include <QByteArray>
#include <QDebug>
#include <QPair>
#include <QString>
#include <QVector>

namespace Device {

using Detail = QPair<QString, QString>; // key, value

struct FW_Info {
    ProductInfo product;
    QString name;
    QString revision;         // the revision the upgrade compares
    QVector<Detail> details;  // block order, up to the first empty key or value
    bool valid = false;       // block found and markers well placed

    operator QString() const; // "FW info:\n..." without a final newline
};

// An unreadable file gives the default value.
FW_Info make_FW_Info(const QString &path);
FW_Info make_FW_Info(const QByteArray &bytes);

// The 32-byte text field at start: UTF-8 up to its NUL; "" when the field has
// no NUL or does not lie wholly inside data.
QString get_string(const QByteArray &data, int start);

// Bytes before the first NUL among the 32 at p, or -1. Reads 32 bytes.
int local_strlen(const char *p);

QDebug operator<<(QDebug dbg, const FW_Info &info); // unquoted text form

} // namespace Device
