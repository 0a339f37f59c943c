#include "dfu/installed_libusb.h"

#include <cstdint>
#include <dlfcn.h>
#if defined(__linux__)
#include <link.h>
#endif

namespace DFU::installed_libusb {

QString line()
{
#if defined(__linux__)
    // The soname dfu-util asks for, found as the loader finds it for dfu-util
    // (which has no run path of its own), and the library's own version.
    struct LibusbVersion {
        std::uint16_t major, minor, micro, nano;
        const char *rc;
        const char *describe;
    };
    void *library = dlopen("libusb-1.0.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (!library)
        return QStringLiteral("libusb: not found (%1); dfu-util needs it").arg(QString::fromLocal8Bit(dlerror()));
    using GetVersion = const LibusbVersion *(*)();
    const auto get_version = reinterpret_cast<GetVersion>(dlsym(library, "libusb_get_version"));
    link_map *map = nullptr;
    const QString path = dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name
                             ? QString::fromLocal8Bit(map->l_name)
                             : QStringLiteral("libusb-1.0.so.0");
    QString version;
    if (get_version) {
        const LibusbVersion *v = get_version();
        version = QStringLiteral(" %1.%2.%3").arg(v->major).arg(v->minor).arg(v->micro);
    }
    const QString text = QStringLiteral("libusb%1: the installed %2, which dfu-util loads").arg(version, path);
    dlclose(library);
    return text;
#else
    // Elsewhere (macOS) the loader has no link map to ask: named, not probed.
    return QStringLiteral("libusb: the one the installed dfu-util loads");
#endif
}

} // namespace DFU::installed_libusb
