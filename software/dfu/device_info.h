#pragma once
// Reading an attached unit: its OTP record and the information block of the
// firmware in its flash, and whether that firmware belongs to the unit.

#include <QDebug>
#include <QString>

#include "device/fw_info.h"
#include "device/otp_info.h"
#include "device/product_catalogue.h"
#include "dfu/command.h"
#include "dfu/listing_parser.h"

namespace DFU {

struct DeviceInfo {
    bool valid = false;            // the OTP area was read and the fields below were filled
    QString FW_revision;           // only set when the firmware belongs to the product
    Device::OTP_Info OTP_info;
    Device::FW_Info FW_info;
    Device::Type device_type = static_cast<Device::Type>(0);
    QString path;                  // the USB path it was read on

    operator QString() const;
};

// Writes the text form without quotes.
QDebug operator<<(QDebug dbg, const DeviceInfo &info);

// Reads the OTP area and the firmware information block of the unit `item`
// names (by its path and serial) into *info. A code other than 0 is that of the failed OTP read; *info is
// then left untouched. A foreign or unreadable firmware block still gives 0 and
// shows only in info->FW_info.valid (and a failed read of the block in the log).
Result read_device_info(const DeviceItem *item, DeviceInfo *info);

// Reads the first 2048 bytes of the flash and decodes them; the default
// (invalid) block when the read fails.
Device::FW_Info read_FW_Info(const DeviceItem *item);

} // namespace DFU
