// The sample host: drives the camera libraries the way a camera's host
// application does. It grows with the libraries.

#include <cstdio>
#include <cstring>
#include <string>

#include "mpp_testing.h"
#include "zylnnie.h"

int main(int argc, char** argv)
{
    std::string data_dir = "samples/data";
    std::string out_dir = "out";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--data") == 0)
            data_dir = argv[i + 1];
        else if (std::strcmp(argv[i], "--out") == 0)
            out_dir = argv[i + 1];
    }
    print_zylnnie_version();
    std::printf("sample data: %s, output: %s\n", data_dir.c_str(), out_dir.c_str());
    std::printf("media memory blocks left at exit: %zu\n", mpp_testing::LiveBlockCount());
    return 0;
}
