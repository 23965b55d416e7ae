#include "push.h"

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
        result = PushConfigByHttp(job->payload.data(), job->payload.size(), job->ip2, job->httpPort,
                                  timeouts.httpReceive);
        if (result != RESULT_OK)
            result = PushConfigByHttp(job->payload.data(), job->payload.size(), job->ip1, job->httpPort,
                                      timeouts.httpReceive);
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
