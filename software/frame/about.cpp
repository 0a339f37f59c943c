#include "frame/about.h"

#include "device/fw_info.h"
#include "dfu/dfu_util_origin.h"
#include "frame/command_line.h"

#include <QStringList>

#include <clocale>
#include <cstdio>

namespace {

QString firmware_line()
{
    // The resource itself: --version makes no working directory.
    const Device::FW_Info block = Device::make_FW_Info(QStringLiteral(":resources/firmware.bin"));
    if (!block.valid)
        return QStringLiteral("Firmware carried: none that can be read");
    QString product = block.product.product_name();
    if (product.isEmpty())
        product = QStringLiteral("product code %1").arg(block.product.raw_code);
    return QStringLiteral("Firmware carried: %1, revision %2").arg(product, block.revision);
}

} // namespace

void print_text(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

QString version_text(const QString &program)
{
    QStringList lines{program + QStringLiteral(" " LUMETRA_VERSION), firmware_line()};
    // The installed dfu-util is asked for its version; the carried one was
    // described when it was copied (and is not extracted for this).
    if (!have_carried_dfu_util())
        DFU::dfu_util::use_real_program();
    lines += DFU::dfu_util::origin_report();
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

std::optional<int> answer_command_line(int argc, char **argv)
{
    // QCoreApplication would set the locale first; the arguments are decoded
    // by it, and Qt settles its local codec on first use.
    std::setlocale(LC_ALL, "");
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    const CommandLine line = parse_arguments(arguments);
    switch (line.outcome) {
    case CommandLine::start:
        return std::nullopt;
    case CommandLine::help:
        print_text(stdout, usage_text());
        return 0;
    case CommandLine::version:
        print_text(stdout, version_text());
        return 0;
    case CommandLine::usage_error:
        print_text(stderr, QStringLiteral("lumetra-upgrade: %1\n\n").arg(line.error) + usage_text());
        return usage_error_exit_code;
    }
    return usage_error_exit_code;
}
