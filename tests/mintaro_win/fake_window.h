// A fake main window for the controller tests: the controls as plain data,
// and a message queue standing in for the window's posted messages.
#ifndef TESTS_MINTARO_FAKE_WINDOW_H
#define TESTS_MINTARO_FAKE_WINDOW_H

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "discovery.h"
#include "mintaro_view.h"
#include "push.h"
#include "window_message.h"

// Fills a fixed text field of a record (a text that does not fit leaves it zero).
template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
    // Zeroing first means every byte past the copied text is zero, so a record filled twice keeps
    // nothing of its earlier text.
    std::memset(field, 0, N);
    CopyFieldText(field, N, text);
}

// Each char becomes one wchar_t of the same value, with no decoding of multi-byte text; the tests
// pass it ASCII such as MAC addresses.
inline std::wstring AsWide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Everything the controller does to the list and controls lands in the public fields below. A test
// sets inputs such as texts before a call and reads rows, enabled, shown and messages after it.
class FakeView : public IMintaroView {
public:
    // One list row: six column texts, the tick box, and the search record the controller attaches.
    struct Row {
        std::wstring text[6];
        bool ticked = false;
        SEARCH_DEVICE_INFO* data = nullptr;
    };

    // Records still attached to rows when the view is destroyed are deleted here, so the view owns
    // whatever the controller attaches with SetItemData.
    ~FakeView() override {
        for (Row& r : rows) delete r.data;
    }

    int GetItemCount() override { return static_cast<int>(rows.size()); }
    // Inserts before row and shifts later rows down, as a list control does; row must lie in
    // 0..size.
    void InsertItem(int row) override { rows.insert(rows.begin() + row, Row()); }
    void DeleteItem(int row) override { rows.erase(rows.begin() + row); }
    // rows.at throws std::out_of_range for a row that does not exist, so a controller that
    // addresses a wrong row fails the test.
    void SetItemText(int row, int column, const std::wstring& text) override { rows.at(row).text[column] = text; }
    std::wstring GetItemText(int row, int column) override { return rows.at(row).text[column]; }
    bool GetCheck(int row) override { return rows.at(row).ticked; }
    void SetCheck(int row, bool ticked) override { rows.at(row).ticked = ticked; }
    SEARCH_DEVICE_INFO* GetItemData(int row) override { return rows.at(row).data; }
    void SetItemData(int row, SEARCH_DEVICE_INFO* info) override { rows.at(row).data = info; }

    // Control states are kept per id; an id the controller never touched is absent from the map.
    void EnableControl(int id, bool enable) override { enabled[id] = enable; }
    void ShowControl(int id, bool show) override { shown[id] = show; }
    // operator[] gives an empty string for a control whose text the test did not set, and adds
    // that entry to the map.
    std::wstring GetControlText(int id) override { return texts[id]; }
    void ShowMessage(const std::wstring& text) override { messages.push_back(text); }
    // "#<id>" keeps the assertions about which entry was chosen readable.
    std::wstring LoadResString(unsigned id) override { return L"#" + std::to_wstring(id); }

    // Busy needs all four buttons disabled and both the spinner and the busy text shown. Idle
    // needs the exact opposite. Either one throws std::out_of_range if the controller never set
    // one of these six controls.
    bool Busy() const {
        return !enabled.at(IDC_SET) && !enabled.at(IDC_BROWSE) && !enabled.at(IDC_SELECT_ALL) &&
               !enabled.at(IDC_CLEAR_ALL) && shown.at(IDC_SPINNER) && shown.at(IDC_BUSY_TEXT);
    }
    bool Idle() const {
        return enabled.at(IDC_SET) && enabled.at(IDC_BROWSE) && enabled.at(IDC_SELECT_ALL) &&
               enabled.at(IDC_CLEAR_ALL) && !shown.at(IDC_SPINNER) && !shown.at(IDC_BUSY_TEXT);
    }
    // Looks up a job's row by its MAC in upper case, widened, which is how the row's MAC column
    // holds it.
    int RowOfJob(const _file_cfg_info& job) const { return RowOf(AsWide(UpperMacText(job.mac))); }
    // Linear scan of the MAC column: the first match wins, and -1 means no row has that text.
    int RowOf(const std::wstring& mac) const {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].text[COL_MAC] == mac) return static_cast<int>(i);
        }
        return -1;
    }

    std::vector<Row> rows;
    std::map<int, bool> enabled;
    std::map<int, bool> shown;
    std::map<int, std::wstring> texts;
    std::vector<std::wstring> messages;
};

// The window's message queue: worker threads post, the test thread pumps.
class MessageQueue {
public:
    // One posted message, with the fields a window procedure would receive.
    struct Message {
        unsigned message;
        uintptr_t wParam;
        intptr_t lParam;
    };

    // The poster carries the static PostTo and this queue as its opaque window pointer, so the
    // queue must outlive every worker that holds the poster.
    WindowPoster Poster() { return WindowPoster{&MessageQueue::PostTo, this}; }

    // Posting fails once the window is "gone".
    void Close() {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
    }

    // Waits up to wait for a message. A zero wait only looks at what is already queued. On
    // time-out it returns false and leaves out untouched.
    bool Take(Message* out, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!ready_.wait_for(guard, wait, [this] { return !queue_.empty(); })) return false;
        *out = queue_.front();
        queue_.pop_front();
        return true;
    }

    size_t Size() {
        std::lock_guard<std::mutex> guard(lock_);
        return queue_.size();
    }

private:
    // Runs on any posting thread. It appends under the lock and wakes a waiting Take. After Close
    // it refuses, as posting to a destroyed window does, so the sender sees false.
    static bool PostTo(void* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
        auto* self = static_cast<MessageQueue*>(window);
        std::lock_guard<std::mutex> guard(self->lock_);
        if (self->closed_) return false;
        self->queue_.push_back(Message{message, wParam, lParam});
        self->ready_.notify_all();
        return true;
    }

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Message> queue_;
    // Set by Close and never cleared.
    bool closed_ = false;
};

#endif
