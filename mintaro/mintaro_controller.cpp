/*
 * Keeps the device list in step with discovery and drives the configuration pushes through
 * IMintaroView. Each row's item data holds a heap SEARCH_DEVICE_INFO that the row owns.
 * OnSearchResult adopts or merges the records that discovery posts and deletes those of gone
 * devices, and FreeRows releases the rest. OnBnClickedSet validates the choice, disables the
 * controls and starts one push job per ticked row. Each OnConfigResult writes a row's result and
 * re-enables the controls once every ticked row has one.
 */
#include "mintaro_controller.h"

#include <cstring>
#include <utility>

#include "discovery.h"
#include "zv_port.h"

namespace {

std::wstring AsciiToWide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

MintaroController::MintaroController(IMintaroView& view, IConfigSource& config, WindowPoster window,
                                     PushStarter startPush)
    : view_(view), config_(config), window_(window), startPush_(std::move(startPush)) {}

MintaroController::~MintaroController() = default;

int MintaroController::FindRowByMac(const char (&mac)[20]) {
    const int rows = view_.GetItemCount();
    for (int row = 0; row < rows; ++row) {
        const SEARCH_DEVICE_INFO* info = view_.GetItemData(row);
        // All 20 bytes are compared, so both MAC fields must be NUL-padded as CopyFieldText leaves
        // them; rows without a record are skipped.
        if (info && std::memcmp(info->mac, mac, sizeof(info->mac)) == 0) return row;
    }
    return -1;
}

intptr_t MintaroController::OnSearchResult(uintptr_t wParam, intptr_t lParam) {
    if (wParam == kSearchGone) {
        char* buffer = reinterpret_cast<char*>(lParam);
        char mac[kMacBufferSize];
        // The buffer is copied and freed first, so it is freed whether or not a row matches.
        std::memcpy(mac, buffer, sizeof(mac));
        delete[] buffer;
        const std::wstring wanted = AsciiToWide(UpperMacText(mac));
        const int rows = view_.GetItemCount();
        for (int row = 0; row < rows; ++row) {
            // Matching is on the upper-cased MAC column, so a MAC that differs only in case still
            // matches. Only the first match is removed, and its record is deleted before the row
            // because the row owns it.
            if (view_.GetItemText(row, COL_MAC) == wanted) {
                delete view_.GetItemData(row);
                view_.DeleteItem(row);
                break;
            }
        }
        return 1;
    }
    if (wParam != kSearchSeen) return 1;

    auto* info = reinterpret_cast<SEARCH_DEVICE_INFO*>(lParam);
    int row = FindRowByMac(info->mac);
    if (row < 0) {
        row = 0;
        view_.InsertItem(row);
        view_.SetItemData(row, info);
    } else {
        // The row keeps its record (and its tick and result); only the content changes.
        SEARCH_DEVICE_INFO* kept = view_.GetItemData(row);
        *kept = *info;
        // info is consumed on both branches: either the new row owns it, or it is freed here once
        // its content is copied.
        delete info;
        info = kept;
    }
    view_.SetItemText(row, COL_MAC, AsciiToWide(UpperMacText(info->mac)));
    view_.SetItemText(row, COL_NAME, port::Utf8ToWide(FieldText(info->devName).c_str()));
    const std::string model = FieldText(info->productModel);
    view_.SetItemText(row, COL_TYPE, port::AnsiToWide(model.data(), model.size()));
    const std::string version = VersionText(*info);
    view_.SetItemText(row, COL_VERSION, port::AnsiToWide(version.data(), version.size()));
    return 1;
}

void MintaroController::OnBnClickedSelectAll() {
    const int rows = view_.GetItemCount();
    for (int row = 0; row < rows; ++row) view_.SetCheck(row, true);
}

void MintaroController::OnBnClickedClearAll() {
    const int rows = view_.GetItemCount();
    for (int row = 0; row < rows; ++row) view_.SetCheck(row, false);
}

void MintaroController::SetBusy(bool busy) {
    for (int id : {IDC_BROWSE, IDC_SET, IDC_SELECT_ALL, IDC_CLEAR_ALL}) view_.EnableControl(id, !busy);
    view_.ShowControl(IDC_SPINNER, busy);
    view_.ShowControl(IDC_BUSY_TEXT, busy);
}

void MintaroController::OnBnClickedSet() {
    // Clearing drops only the list's references, since running threads keep their own. A late
    // result for a cleared job then finds no job and writes no text.
    jobs_.clear();
    const int rows = view_.GetItemCount();
    bool anyTicked = false;
    for (int row = 0; row < rows && !anyTicked; ++row) anyTicked = view_.GetCheck(row);
    if (!anyTicked) {
        view_.ShowMessage(view_.LoadResString(1025));
        return;
    }
    if (view_.GetControlText(IDC_DEVICE_TYPE).empty()) {
        view_.ShowMessage(view_.LoadResString(1026));
        return;
    }
    if (!config_.BuildConfigItems()) {
        view_.ShowMessage(view_.LoadResString(1027));
        return;
    }

    SetBusy(true);
    std::vector<unsigned> notStarted;
    for (int row = 0; row < rows; ++row) {
        const SEARCH_DEVICE_INFO* info = view_.GetItemData(row);
        if (!info || !view_.GetCheck(row)) continue;
        auto job = std::make_shared<_file_cfg_info>();
        job->id = nextJobId_++;
        std::memcpy(job->ip1, info->ip1, sizeof(job->ip1));
        std::memcpy(job->ip2, info->ip2, sizeof(job->ip2));
        job->dataPort = info->dataPort;
        job->httpPort = info->httpPort;
        std::memcpy(job->mac, info->mac, sizeof(job->mac));
        std::memcpy(job->softwareVer, info->softwareVer, sizeof(job->softwareVer));
        job->window = window_;
        // formatA is the HTTP payload, so versions on the TCP road get format B.
        job->payload = config_.GetSendData(!UsesTcpRoad(job->softwareVer));
        jobs_.push_back(job);
        if (!startPush_(job)) notStarted.push_back(job->id);
    }
    // The push threads post their results, and those posts are handled after this handler returns,
    // so clearing after the starts loses nothing. Clearing before the not-started loop keeps those
    // failures visible.
    for (int row = 0; row < rows; ++row) view_.SetItemText(row, COL_RESULT, std::wstring());
    // A push that could not start has its result at once, so the controls come back.
    for (unsigned id : notStarted) OnConfigResult(id, RESULT_FAILED);
}

std::wstring MintaroController::ResultText(int result) {
    switch (result) {
    case RESULT_OK: return view_.LoadResString(1011);
    case RESULT_TYPE_ERROR: return view_.LoadResString(1013);
    case RESULT_CONTENT_ERROR: return view_.LoadResString(1014);
    case RESULT_DISCONNECTED: return view_.LoadResString(1015);
    // RESULT_FAILED and any unknown code share string 1016.
    default: return view_.LoadResString(1016);
    }
}

intptr_t MintaroController::OnConfigResult(uintptr_t wParam, intptr_t lParam) {
    // RESULT_CHECK_ONLY writes no text but still reaches the busy check below.
    if (lParam != RESULT_CHECK_ONLY) {
        const std::wstring text = ResultText(static_cast<int>(lParam));
        const _file_cfg_info* job = nullptr;
        for (const PushJob& j : jobs_) {
            if (j->id == wParam) job = j.get();
        }
        if (job) {
            const int rows = view_.GetItemCount();
            for (int row = 0; row < rows; ++row) {
                const SEARCH_DEVICE_INFO* info = view_.GetItemData(row);
                if (info && std::memcmp(info->mac, job->mac, sizeof(info->mac)) == 0)
                    view_.SetItemText(row, COL_RESULT, text);
            }
        }
    }
    const int rows = view_.GetItemCount();
    for (int row = 0; row < rows; ++row) {
        // With three ticked rows and two results written, this returns before SetBusy(false).
        if (view_.GetCheck(row) && view_.GetItemText(row, COL_RESULT).empty()) return 1;
    }
    SetBusy(false);
    return 1;
}

void MintaroController::FreeRows() {
    const int rows = view_.GetItemCount();
    for (int row = 0; row < rows; ++row) {
        delete view_.GetItemData(row);
        // Nulling the data after the delete makes later lookups skip the row instead of reading a
        // freed record.
        view_.SetItemData(row, nullptr);
    }
}
