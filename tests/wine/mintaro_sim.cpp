// The simulated side of the Wine run: writes the package the run loads, the
// payloads each camera must receive, and serves three cameras and the search
// answers on loopback addresses until its standard input closes. Then it
// writes what every camera received.
//
//   mintaro_sim <out dir>
//
// <out dir>/ports holds "search=<port>", the HTTP ports of a camera that
// accepts (on 127.0.0.6) and one that refuses (on 127.0.0.4), and those of
// the cameras of the shared HTTP cases (127.0.0.10 onwards), once everything
// listens.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "FacConfig.h"
#include "FacPackage.h"
#include "fac_builder.h"
#include "http_cases.h"
#include "push.h"
#include "sim_camera.h"

namespace {

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteAll(const std::string& dir, const std::string& name, const std::vector<std::vector<uint8_t>>& payloads) {
    for (size_t i = 0; i < payloads.size(); ++i) WriteFile(dir + "/" + name + "." + std::to_string(i), payloads[i]);
}

// A title logo that is a real picture, so the window's preview has something
// to show: a PNG of blue bands.
fac_test::Bytes LogoPng() {
    const int w = 200, h = 46;
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            const bool band = (x / 20 + y / 23) % 2 == 0;
            p[0] = band ? 30 : 200;
            p[1] = band ? 90 : 220;
            p[2] = static_cast<unsigned char>(150 + x / 2);
        }
    }
    fac_test::Bytes png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* out = static_cast<fac_test::Bytes*>(context);
            out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
        },
        &png, w, h, 3, rgb.data(), w * 3);
    return png;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mintaro_sim <out dir>\n");
        return 2;
    }
    const std::string dir = argv[1];

    // The package: both logos, device types Model_B and Model_A (listed sorted).
    using fac_test::ReadData;
    const fac_test::Bytes fac = fac_test::MakeFac(
        "CUST01", ReadData("common.enc"),
        {{"login_icon.png", ReadData("login_logo.enc")},
         {"title_icon.png", fac_test::Encrypt(LogoPng())},
         {"Model_B", ReadData("model_b.enc")},
         {"Model_A", ReadData("model_a.enc")}});
    WriteFile(dir + "/e2e.fac", fac);

    // What the cameras must receive for Model_A (the first line of the sorted list).
    CFacPackage package;
    if (package.LoadFromBytes(fac) != FAC_LOAD_OK) return 1;
    int modelA = -1;
    for (const auto& type : package.DeviceTypes()) {
        if (std::string(type.second.name) == "Model_A") modelA = type.first;
    }
    CFacConfig config;
    if (!config.BuildConfigItems(package, modelA)) return 1;
    std::vector<unsigned char> formatA, formatB;
    config.GetSendData(true, formatA);
    config.GetSendData(false, formatB);
    WriteFile(dir + "/expected_http.bin", formatA);
    WriteFile(dir + "/expected_tcp.bin", formatB);

    // Cameras: one on the TCP road, one on the HTTP road, one whose HTTP import
    // fails, and one of another product series that must not be listed.
    SimCameraBehaviour slowAnswer;  // keeps the window busy long enough to be seen
    slowAnswer.answerDelayMs = 1500;
    SimCamera tcpCamera(slowAnswer, "127.0.0.2");
    SimCamera httpCamera(SimCameraBehaviour(), "127.0.0.3");
    SimCameraBehaviour refusing;
    refusing.httpStatus = 500;
    SimCamera failingCamera(refusing, "127.0.0.4");
    SimCamera probeCamera(SimCameraBehaviour(), "127.0.0.6");  // for the console checks of the HTTP road
    // The HTTP answers both roads must judge alike, one camera each on
    // 127.0.0.10 onwards, scaled to the limits the table runs with.
    std::vector<std::unique_ptr<SimCamera>> httpCaseCameras;
    for (int i = 0; i < kHttpCaseCount; ++i) {
        const std::string address = "127.0.0." + std::to_string(10 + i);
        httpCaseCameras.push_back(
            std::make_unique<SimCamera>(SimBehaviourOf(kHttpCases[i], HttpCaseTimeouts()), address.c_str()));
    }
    SimSearchResponder search;
    search.Add("00:1a:2b:00:00:01",
               SimResultXml("IPC-ZYL", "Gate \xE9\x97\xA8\xE5\x8F\xA3", "ZC-300", "3.4.2.8", 12, "169.254.7.2",
                            "127.0.0.2", "255.255.0.0", tcpCamera.dataPort(), tcpCamera.httpPort()));
    search.Add("00:1a:2b:00:00:02",
               SimResultXml("ZYL", "Yard", "ZC-200", "2.1beta", 7, "169.254.7.3", "127.0.0.3", "255.255.0.0",
                            httpCamera.dataPort(), httpCamera.httpPort()));
    search.Add("00:1a:2b:00:00:03",
               SimResultXml("ZYL", "Dock", "ZC-100", "2.0", -1, "127.0.0.4", "127.0.0.4", "255.255.0.0",
                            failingCamera.dataPort(), failingCamera.httpPort()));
    search.Add("00:1a:2b:00:00:09",
               SimResultXml("zylcam", "Other", "X-1", "1.0", 1, "127.0.0.5", "127.0.0.5", "255.255.0.0", 1, 1));

    {
        std::ofstream ports(dir + "/ports.tmp");
        ports << "search=" << search.port() << "\nprobe=" << probeCamera.httpPort()
              << "\nfailing=" << failingCamera.httpPort() << "\nhttp_cases=";
        for (const auto& camera : httpCaseCameras) ports << camera->httpPort() << ",";
        ports << "\n";
    }
    std::rename((dir + "/ports.tmp").c_str(), (dir + "/ports").c_str());

    char byte;
    while (read(0, &byte, 1) > 0) {
    }

    WriteAll(dir, "tcp_received", tcpCamera.tcpPayloads());
    WriteAll(dir, "http_received", httpCamera.httpBodies());
    WriteAll(dir, "failing_received", failingCamera.httpBodies());
    std::ofstream counts(dir + "/counts");
    counts << "tcp=" << tcpCamera.tcpPayloads().size() << " http=" << httpCamera.httpBodies().size()
           << " failing=" << failingCamera.httpRequests() << " tcp_commands=";
    for (uint32_t c : tcpCamera.tcpCommands()) counts << std::hex << c << std::dec << ",";
    counts << "\n";
    return 0;
}
