// The main window's logic, free of Win32: the device rows that discovery
// fills, the Set handler that starts the pushes, and the results coming back.
// It runs on the window thread only; CMintaroDlg forwards its handlers here.
#ifndef MINTARO_CONTROLLER_H
#define MINTARO_CONTROLLER_H

#include <cstdint>
#include <functional>
#include <list>
#include <utility>

#include "FacConfig.h"
#include "FacPackage.h"
#include "mintaro_view.h"
#include "push.h"

// The configuration of the device type chosen in the drop-down, assembled
// from the loaded package.
class FacConfigSource : public IConfigSource {
public:
    // selectedKey gives the item data of the chosen device-type entry.
    FacConfigSource(const CFacPackage& package, std::function<int()> selectedKey)
        : package_(package), selectedKey_(std::move(selectedKey)) {}
    bool BuildConfigItems() override { return config_.BuildConfigItems(package_, selectedKey_()); }
    std::vector<uint8_t> GetSendData(bool formatA) override {
        std::vector<uint8_t> payload;
        config_.GetSendData(formatA, payload);
        return payload;
    }

private:
    const CFacPackage& package_;
    std::function<int()> selectedKey_;
    CFacConfig config_;
};

class MintaroController {
public:
    using PushStarter = std::function<bool(PushJob)>;

    MintaroController(IMintaroView& view, IConfigSource& config, WindowPoster window,
                      PushStarter startPush = StartPushThread);
    ~MintaroController();

    intptr_t OnSearchResult(uintptr_t wParam, intptr_t lParam);
    void OnBnClickedSelectAll();
    void OnBnClickedClearAll();
    void OnBnClickedSet();
    intptr_t OnConfigResult(uintptr_t wParam, intptr_t lParam);
    // Frees the record of every row (at window destruction).
    void FreeRows();

    // The window the pushes post their results to (known once it exists).
    void SetWindow(const WindowPoster& window) { window_ = window; }
    const std::list<PushJob>& Jobs() const { return jobs_; }

private:
    int FindRowByMac(const char (&mac)[20]);
    std::wstring ResultText(int result);
    void SetBusy(bool busy);

    IMintaroView& view_;
    IConfigSource& config_;
    WindowPoster window_;
    PushStarter startPush_;
    std::list<PushJob> jobs_;
    unsigned nextJobId_ = 1;
};

#endif
