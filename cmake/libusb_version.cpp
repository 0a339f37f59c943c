// Configure-time probe: prints the version a libusb 1.0 library reports of
// itself (libusb_get_version), as "major.minor.micro".
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>

namespace {

// The layout of libusb's struct libusb_version, stable since libusb 1.0.13.
struct LibusbVersion {
    std::uint16_t major, minor, micro, nano;
    const char *rc;
    const char *describe;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::printf("%s\n", dlerror());
        return 1;
    }
    using GetVersion = const LibusbVersion *(*)();
    const auto get_version = reinterpret_cast<GetVersion>(dlsym(library, "libusb_get_version"));
    if (!get_version) {
        std::printf("no libusb_get_version\n");
        return 1;
    }
    const LibusbVersion *v = get_version();
    std::printf("%u.%u.%u\n", unsigned(v->major), unsigned(v->minor), unsigned(v->micro));
    return 0;
}
