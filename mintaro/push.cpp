#include "push.h"

#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

bool UsesTcpRoad(const char (&softwareVer)[20]) { return softwareVer[0] == '3'; }

unsigned ConfigThreadProc(PushJob job, const PushTimeouts& timeouts) {
    int result;
    if (UsesTcpRoad(job->softwareVer)) {
        result = PushConfigByTcp(*job, timeouts);
    } else {
        // The second address is the one a configured device answers on; the
        // first (often link-local) is the fallback.
        // A full 20-byte address field has no NUL.
        const std::string ip1(job->ip1, strnlen(job->ip1, sizeof(job->ip1)));
        const std::string ip2(job->ip2, strnlen(job->ip2, sizeof(job->ip2)));
        result = PushConfigByHttp(job->payload.data(), job->payload.size(), ip2.c_str(), job->httpPort,
                                  timeouts);
        if (result != RESULT_OK)
            result = PushConfigByHttp(job->payload.data(), job->payload.size(), ip1.c_str(), job->httpPort,
                                      timeouts);
    }
    std::vector<uint8_t>().swap(job->payload);
    const unsigned id = job->id;
    const WindowPoster window = job->window;
    job.reset();
    window.Post(WM_CONFIG_RESULT, id, result);  // lost when the window is gone, as intended
    return 0;
}

bool StartPushThread(PushJob job) {
    try {
        std::thread(ConfigThreadProc, std::move(job), PushTimeouts()).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}
