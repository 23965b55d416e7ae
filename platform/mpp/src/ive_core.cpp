// Core of the image-engine stand-in: handles of tasks, the query, the test
// hooks, and access to images in media memory. Operations run on the CPU when
// they are submitted, so every task has finished by the time its handle exists;
// the query hook lets tests see the engine still busy.

#include "ive_internal.h"
#include "ive_testing.h"
#include "mpi_ive.h"
#include "mpi_sys.h"

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <vector>

namespace {

// A pending injected fault: op names the operation it watches, and countdown the matching calls
// still to come before it fires.
struct Fault {
    std::string op; // empty: any operation
    unsigned countdown;
    int code;
};

// All engine state, shared by the operations, Query and the test hooks; every access holds lock.
struct Engine {
    std::mutex lock;
    IVE_HANDLE next_handle = 0;
    bool wrapped = false; // every non-negative handle has been handed out once
    // Queries still to answer "not finished"; each Query takes one.
    unsigned not_finished = 0;
    std::vector<Fault> faults;
    // Per-operation call counts, keyed by the name BeginCall receives; total_calls counts them
    // all.
    std::map<std::string, unsigned> calls;
    unsigned total_calls = 0;
    unsigned tasks = 0;
};

Engine& State()
{
    static Engine* engine = new Engine; // never destroyed: calls may come during static teardown
    return *engine;
}

// How an image type lies in memory, as Map needs it to size each plane's mapping.
struct PlaneLayout {
    int planes;
    unsigned elem;          // bytes per element of plane 0 (stride counts elements)
    bool even_size;         // chroma subsampling needs even width and height
    bool half_height_chroma; // plane 1 has height / 2 rows
};

// Types not listed give false, which Map reports as HI_ERR_IVE_NOT_SUPPORT and ElementSize as 0.
bool Layout(IVE_IMAGE_TYPE_E type, PlaneLayout* out)
{
    switch (type) {
    case IVE_IMAGE_TYPE_U8C1:
    case IVE_IMAGE_TYPE_S8C1:
        *out = {1, 1, false, false};
        return true;
    case IVE_IMAGE_TYPE_YUV420SP:
        *out = {2, 1, true, true};
        return true;
    case IVE_IMAGE_TYPE_YUV422SP:
        *out = {2, 1, true, false};
        return true;
    case IVE_IMAGE_TYPE_S16C1:
    case IVE_IMAGE_TYPE_U16C1:
        *out = {1, 2, false, false};
        return true;
    case IVE_IMAGE_TYPE_U8C3_PACKAGE:
        *out = {1, 3, false, false};
        return true;
    case IVE_IMAGE_TYPE_U8C3_PLANAR:
        *out = {3, 1, false, false};
        return true;
    case IVE_IMAGE_TYPE_S32C1:
    case IVE_IMAGE_TYPE_U32C1:
        *out = {1, 4, false, false};
        return true;
    case IVE_IMAGE_TYPE_S64C1:
    case IVE_IMAGE_TYPE_U64C1:
        *out = {1, 8, false, false};
        return true;
    default:
        return false;
    }
}

} // namespace

namespace ive_internal {

// Counts the call first, so failed calls are counted too. Example: FailNthCall(2, c, "CSC") drops
// to 1 on the next CSC call and fires with c on the one after; other operations leave it alone.
HI_S32 BeginCall(const char* op)
{
    Engine& engine = State();
    std::lock_guard<std::mutex> guard(engine.lock);
    ++engine.calls[op];
    ++engine.total_calls;
    // Every matching fault counts this call; the oldest one that comes due fires.
    HI_S32 code = HI_SUCCESS;
    bool fired = false;
    for (Fault& fault : engine.faults) {
        if (!fault.op.empty() && fault.op != op)
            continue;
        if (--fault.countdown == 0 && !fired) {
            code = fault.code;
            fired = true;
        }
    }
    // Faults that reached zero are removed, so each fires at most once.
    engine.faults.erase(std::remove_if(engine.faults.begin(), engine.faults.end(),
                                       [](const Fault& f) { return f.countdown == 0; }),
                        engine.faults.end());
    return code;
}

// Handles run from 0 to INT_MAX, then restart at 0 with wrapped set; none is negative.
HI_S32 Submit(IVE_HANDLE* handle)
{
    if (handle == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    Engine& engine = State();
    std::lock_guard<std::mutex> guard(engine.lock);
    *handle = engine.next_handle;
    if (engine.next_handle == INT_MAX) {
        engine.next_handle = 0;
        engine.wrapped = true;
    } else {
        ++engine.next_handle;
    }
    ++engine.tasks;
    return HI_SUCCESS;
}

unsigned ElementSize(IVE_IMAGE_TYPE_E type)
{
    PlaneLayout layout;
    return Layout(type, &layout) ? layout.elem : 0;
}

MappedImage::~MappedImage()
{
    Release();
}

// Unmaps each mapped plane with the size it was mapped with; later calls find nothing left.
void MappedImage::Release()
{
    for (int i = 0; i < planes_; ++i) {
        if (data_[i] != nullptr)
            HI_MPI_SYS_Munmap(data_[i], span_[i]);
        data_[i] = nullptr;
    }
    planes_ = 0;
}

// Validates the image, then maps each plane separately; on any failure the planes already mapped
// are released, leaving nothing mapped.
HI_S32 MappedImage::Map(const IVE_IMAGE_S* image)
{
    Release();
    if (image == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    PlaneLayout layout;
    if (!Layout(image->enType, &layout))
        return HI_ERR_IVE_NOT_SUPPORT;
    const uint32_t width = image->u32Width;
    const uint32_t height = image->u32Height;
    if (width == 0 || height == 0)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    if (layout.even_size && (width % 2 != 0 || height % 2 != 0))
        return HI_ERR_IVE_ILLEGAL_PARAM;
    for (int i = 0; i < layout.planes; ++i) {
        const uint32_t stride = image->au32Stride[i];
        // Stride counts elements, so it must be at least the width; a zero address is refused.
        if (stride < width || image->au64PhyAddr[i] == 0) {
            Release();
            return HI_ERR_IVE_ILLEGAL_PARAM;
        }
        const uint64_t rows = (i == 1 && layout.half_height_chroma) ? height / 2 : height;
        const uint64_t pitch = static_cast<uint64_t>(stride) * layout.elem;
        // A plane spans full pitches for all rows but the last, which needs only its width.
        // Example: U8C1, width 100, height 4, stride 128 gives 3 * 128 + 100 = 484 bytes.
        const uint64_t span = (rows - 1) * pitch + static_cast<uint64_t>(width) * layout.elem;
        // Spans past 32 bits cannot be passed to Mmap and are refused.
        void* virt = span <= UINT32_MAX ? HI_MPI_SYS_Mmap(image->au64PhyAddr[i], static_cast<uint32_t>(span)) : nullptr;
        if (virt == nullptr) {
            Release();
            return HI_ERR_IVE_ILLEGAL_PARAM;
        }
        // planes_ grows as each plane maps, so Release undoes exactly the mapped ones.
        planes_ = i + 1;
        data_[i] = static_cast<uint8_t*>(virt);
        pitch_[i] = static_cast<size_t>(pitch);
        span_[i] = static_cast<uint32_t>(span);
    }
    return HI_SUCCESS;
}

MappedMem::MappedMem(uint64_t phys, uint32_t size) : size_(size)
{
    if (phys != 0 && size != 0)
        data_ = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, size));
}

MappedMem::~MappedMem()
{
    if (data_ != nullptr)
        HI_MPI_SYS_Munmap(data_, size_);
}

} // namespace ive_internal

extern "C" HI_S32 HI_MPI_IVE_Query(IVE_HANDLE IveHandle, HI_BOOL* pbFinish, HI_BOOL bBlock)
{
    if (HI_S32 fault = ive_internal::BeginCall("Query"))
        return fault;
    if (pbFinish == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    Engine& engine = State();
    std::lock_guard<std::mutex> guard(engine.lock);
    // Before the counter wraps, a handle not yet handed out is refused; after it, any non-negative
    // one is accepted.
    if (IveHandle < 0 || (!engine.wrapped && IveHandle >= engine.next_handle))
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // Each query uses up one pending "not finished" answer, blocking or not.
    if (engine.not_finished > 0) {
        --engine.not_finished;
        *pbFinish = HI_FALSE;
        return bBlock ? HI_ERR_IVE_QUERY_TIMEOUT : HI_SUCCESS;
    }
    *pbFinish = HI_TRUE;
    return HI_SUCCESS;
}

namespace ive_testing {

// Replaces the pending count rather than adding to it; 0 clears.
void QueryNotFinished(unsigned times)
{
    Engine& engine = State();
    std::lock_guard<std::mutex> guard(engine.lock);
    engine.not_finished = times;
}

// n = 0 is ignored; faults are appended, so the oldest comes first in BeginCall's scan.
void FailNthCall(unsigned n, int code, const std::string& op)
{
    if (n == 0)
        return;
    Engine& engine = State();
    std::lock_guard<std::mutex> guard(engine.lock);
    engine.faults.push_back(Fault{op, n, code});
}

unsigned CallCount(const std::string& op)
{
    Engine& engine = State();
    std::lock_guard<std::mutex> guard(engine.lock);
    if (op.empty())
        return engine.total_calls;
    auto it = engine.calls.find(op);
    return it == engine.calls.end() ? 0 : it->second;
}

unsigned TaskCount()
{
    Engine& engine = State();
    std::lock_guard<std::mutex> guard(engine.lock);
    return engine.tasks;
}

// Handles and the wrapped flag stay, so handles keep counting from where they were.
void Reset()
{
    Engine& engine = State();
    std::lock_guard<std::mutex> guard(engine.lock);
    engine.not_finished = 0;
    engine.faults.clear();
    engine.calls.clear();
    engine.total_calls = 0;
    engine.tasks = 0;
}

} // namespace ive_testing
