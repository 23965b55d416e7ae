// Feeds arbitrary bytes as a .fac package (after the magic) to the package
// reader and, when it loads, to the configuration assembly of every device
// type and both payload formats.

#include "FacConfig.h"
#include "FacPackage.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FILE* quiet = std::freopen("/dev/null", "w", stdout); // DecryptBlock reports every bad block
    (void)quiet;
    std::vector<unsigned char> bytes = {'Z', 'Y', 'L', '_', 'H', 'E', 'A', 'D'};
    bytes.insert(bytes.end(), data, data + size);
    CFacPackage package;
    if (package.LoadFromBytes(std::move(bytes)) != FAC_LOAD_OK)
        return 0;
    for (const auto& type : package.DeviceTypes()) {
        CFacConfig config;
        if (!config.BuildConfigItems(package, type.first))
            continue;
        std::vector<unsigned char> payload;
        config.GetSendData(true, payload);
        config.GetSendData(false, payload);
    }
    return 0;
}
