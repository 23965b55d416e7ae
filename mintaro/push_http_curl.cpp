// HTTP road of the native build, over libcurl, so the push logic runs and is
// tested on this machine exactly as the WinINet road does on Windows.
#include <curl/curl.h>

#include <cstdio>

#include "push.h"
#include "zv_port.h"

namespace {

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int PushConfigByHttp(const uint8_t* payload, size_t length, const char* address, int port,
                     uint32_t receiveTimeoutMs) {
    uint32_t addr = 0;
    if (!address || !port::ParseIPv4(address, &addr) || port < 1 || port > 65535) return RESULT_FAILED;
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return RESULT_FAILED;
    CURL* curl = curl_easy_init();
    if (!curl) return RESULT_FAILED;

    char url[64];
    std::snprintf(url, sizeof(url), "http://%s:%d/ImportFacConf", address, port);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");  // the body goes as it is
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(curl, CURLOPT_USERAGENT,
                     "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(receiveTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);

    long status = 0;
    const bool sent = curl_easy_perform(curl) == CURLE_OK &&
                      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return sent && status >= 200 && status < 300 ? RESULT_OK : RESULT_FAILED;
}
