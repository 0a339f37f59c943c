#include "dfu/desired_fw.h"

#include <QDebug>

#include "dfu/command.h"
#include "frame/files.h"
#include "frame/support_misc.h"

namespace DFU {

namespace {

bool desired_FW_loaded = false;
// Written once at start-up in the GUI thread, before the worker exists.
bool last_execution_test_failed = false;
QString last_execution_test_start_error;

} // namespace

Device::FW_Info read_FW_Info_from_desired_FW()
{
    const QString path = Files::working_file(Files::desired_FW_fileName_bin);
    qDebug() << "Reading desired FW_Info from " << path;
    return Device::make_FW_Info(path);
}

const Device::FW_Info &desired_FW_Info()
{
    static Device::FW_Info cached;
    // Set before reading: an image that cannot be decoded is not read again.
    if (!desired_FW_loaded) {
        desired_FW_loaded = true;
        cached = read_FW_Info_from_desired_FW();
    }
    return cached;
}

namespace dfu_util {

// The "-V" banner of dfu-util 0.11, the version the Linux build carries.
const QString expected_output_of_execution_test = QStringLiteral(
    "dfu-util 0.11\n"
    "\n"
    "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
    "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
    "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
    "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
    "\n");

bool execution_test()
{
    const Result r = run_command(CmdID::version, {});
    QString output = r.text;
    if (support_misc::compiled_for_platform(support_misc::Platform::windows))
        output = support_misc::remove_carriage_returns(output, '\r');
    const bool as_expected = output == expected_output_of_execution_test;
    qInfo() << "Result of execution test: status was" << (r.code == 0 ? "ok" : "bad")
            << "and output:" << (as_expected ? QString("as expected") : output);
    last_execution_test_failed = !(r.code == 0 && as_expected);
    last_execution_test_start_error =
        r.end == Result::not_started ? qt_error_string(r.start_errno) : QString();
    return !last_execution_test_failed;
}

QString execution_test_start_error()
{
    return last_execution_test_start_error;
}

bool execution_test_failed()
{
    return last_execution_test_failed;
}

} // namespace dfu_util
} // namespace DFU
