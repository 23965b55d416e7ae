// Feeds arbitrary bytes as answers to the device search: each NUL-separated
// piece is one datagram, split as the search library splits it, its document
// parsed into a device record as the search callback does, and the posted
// record handled by the window's logic, which adds, updates or removes rows.

#include "discovery.h"
#include "fake_window.h"
#include "lanseek_answer.h"
#include "mintaro_controller.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {

class NoConfig : public IConfigSource {
public:
    bool BuildConfigItems() override { return false; }
    std::vector<uint8_t> GetSendData(bool) override { return {}; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    FakeView view;
    NoConfig config;
    MessageQueue queue;
    MintaroController controller(view, config, queue.Poster(), [](PushJob) { return false; });
    const WindowPoster poster = queue.Poster();

    std::set<std::string> known; // as the library tells first sight (1) from a changed document (3)
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find('\0', at);
        if (end == std::string::npos)
            end = input.size();
        int kind = 0;
        std::string mac, document;
        if (lanseek::ParseAnswer(input.substr(at, end - at), &kind, &mac, &document)) {
            const int event = kind == 2 ? 2 : (known.insert(mac).second ? 1 : 3);
            if (kind == 2)
                known.erase(mac);
            SearchCallback(mac.c_str(), event, document.c_str(), const_cast<WindowPoster*>(&poster));
            MessageQueue::Message m{};
            while (queue.Take(&m, std::chrono::milliseconds(0)))
                controller.OnSearchResult(m.wParam, m.lParam);
        }
        at = end + 1;
    }

    // One row per device record: the window finds rows by the record's MAC field.
    for (size_t i = 0; i < view.rows.size(); ++i) {
        for (size_t j = i + 1; j < view.rows.size(); ++j) {
            if (std::memcmp(view.rows[i].data->mac, view.rows[j].data->mac, sizeof(view.rows[i].data->mac)) == 0)
                __builtin_trap();
        }
    }
    return 0;
}
