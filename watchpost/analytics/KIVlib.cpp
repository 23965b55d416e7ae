// The exported KIV_ API: handles, rules, the per-frame run and the queries.

#include "KIVlib.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "EventAnalysis.h"
#include "avd.h"
#include "common.h"
#include "kiv_handle.h"
#include "util.h"

namespace {

// A frame is due for the image measures at least this long after the last due frame, which limits
// them to about one run per second.
constexpr uint64_t kDueIntervalUs = 1000000;
// Forward jumps beyond 2^31 microseconds (about 36 minutes) are taken as a restarted stream.
constexpr uint64_t kPtsJumpUs = uint64_t{1} << 31;
// Presence durations beyond this overflow the count of calls (25 per second).
constexpr int32_t kMaxPresenceSeconds = static_cast<int32_t>(0xFFFFFFFFu / 25);

// A plain cast with no liveness check; only LiveHandle consults the set of live handles.
KIVHandle* AsHandle(void* handle)
{
    return static_cast<KIVHandle*>(handle);
}

// The handles KIV_Create made and KIV_Destory has not yet released. A host
// runs its channels on several threads, so the set is shared under a lock;
// a lookup allocates nothing.
struct LiveHandles {
    std::mutex lock;
    std::set<const void*> handles;
};

LiveHandles& Live()
{
    static LiveHandles* live = new LiveHandles; // never destroyed: a host may release handles during static teardown
    return *live;
}

bool Register(KIVHandle* h)
{
    LiveHandles& live = Live();
    std::lock_guard<std::mutex> guard(live.lock);
    try {
        // Inserting a handle already in the set returns false, and an allocation failure inside
        // the set is caught and reported as false as well.
        return live.handles.insert(h).second;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Takes the handle out of the set; false when it was not in it.
bool Unregister(void* handle)
{
    LiveHandles& live = Live();
    std::lock_guard<std::mutex> guard(live.lock);
    return live.handles.erase(handle) == 1;
}

// Prints only the pointer value; the pointer is never dereferenced.
void RefuseHandle(void* handle)
{
    std::printf("[Mistake]Handle:%p is not a live KIV handle!\n", handle);
}

// The handle behind a caller's pointer, or null for a null pointer or one that
// is not a live handle of this library (never made, or released already).
KIVHandle* LiveHandle(void* handle)
{
    if (handle == nullptr)
        return nullptr;
    {
        LiveHandles& live = Live();
        std::lock_guard<std::mutex> guard(live.lock);
        if (live.handles.count(handle) == 1)
            return AsHandle(handle);
    }
    RefuseHandle(handle);
    return nullptr;
}

void FreeAnalysisImage(KIVHandle* h)
{
    COMM_IVE_FreeImage(&h->yuv_image);
}

void ClearSlotMaps(KIVHandle* h, int type, int slot)
{
    // Per-track event memory is dropped so a rule placed in this slot never inherits the previous
    // rule's records.
    h->pts_maps[type * KIV_RULES_PER_TYPE + slot].clear();
    h->kind_maps[type * KIV_RULES_PER_TYPE + slot].clear();
    // Area rules also restart their presence count and the watcher's comparison.
    if (type == KIV_RULE_AOI) {
        h->presence[slot] = 0;
        // A new or changed area rule gets a fresh comparison of its area.
        h->watcher.first_run = 1;
        h->watcher.change_value = 0.0f;
    }
}

// Abnormal-video rules start from a fresh reference: the first comparison
// after one is stored waits for a run of its own.
void ResetAvdReference(KIVHandle* h)
{
    IVE_AVD_ResetReference(&h->avd);
    h->sp_cur_valid = h->sp_prev_valid = false;
}

bool ValidRuleContent(const _KIV_Rule* rule)
{
    // Only area rules have content checks; every other type is accepted as given.
    if (rule->s32RuleType == KIV_RULE_AOI) {
        const KIV_AoiPart& aoi = rule->unPart.stAoi;
        // An area needs three corners; the watcher's area is taken from them too.
        if (aoi.stPolygon.s32PointNum < 3 || aoi.stPolygon.s32PointNum > KIV_MAX_POLYGON_POINTS) {
            std::printf("[Mistake]Polygon point number:%d must lie in 3..%d!\n", aoi.stPolygon.s32PointNum,
                        KIV_MAX_POLYGON_POINTS);
            return false;
        }
        // The duration is only checked when presence is asked for; at the maximum, 25 x duration
        // still fits in the 32-bit presence counter.
        if ((aoi.s32EventBits & KIV_AOI_PRESENCE) &&
            (aoi.s32Duration < 0 || aoi.s32Duration > kMaxPresenceSeconds)) {
            std::printf("[Mistake]Presence duration:%d is not valid!\n", aoi.s32Duration);
            return false;
        }
    }
    return true;
}

// Ids are unique within a type; `own_slot` is the slot being replaced, if any.
bool IdFreeInType(const RuleStore& store, int type, int id, int own_slot)
{
    for (int i = 0; i < KIV_RULES_PER_TYPE; ++i) {
        // Called with own_slot -1 when adding, so every slot is checked; when updating, the
        // replaced slot may keep its own id.
        if (i != own_slot && store.rules[type][i].s32RuleId == id) {
            std::printf("[Mistake]ruleID:%d has been exist!!!RuleType:%d, RuleIndex:%d, Please try again with another "
                        "ruleID.\n",
                        id, type, i);
            return false;
        }
    }
    return true;
}

// One piece of a threshold: for levels up to `last`, base - slope x (level - from).
struct Piece {
    int last;
    float base;
    float slope;
    int from;
};

// Each piece covers the levels above the previous piece's last up to its own; scene change at
// level 50 falls in the second piece: 0.25 - 0.005 x (50 - 20) = 0.10.
constexpr Piece kSceneChangePieces[] = {
    {20, 0.3f, 0.0026315795f, 1}, {50, 0.25f, 0.005f, 20}, {80, 0.1f, 0.0016666667f, 50}, {100, 0.05f, 0.00175f, 80}};
// Clarity at level 50 falls in the third piece: 7.5 - 0.05 x 0 = 7.5; every slope is positive, so
// a higher level lowers the threshold and makes the event easier to raise.
constexpr Piece kClarityPieces[] = {{19, 10.0f, 0.05263158f, 1},
                                    {49, 9.0f, 0.05f, 20},
                                    {59, 7.5f, 0.05f, 50},
                                    {79, 7.0f, 0.05f, 60},
                                    {100, 6.0f, 0.05f, 80}};
// Color cast at level 50 falls in the second piece: 1.5 - 0.016666668 x 30 = 1.0.
constexpr Piece kColorCastPieces[] = {{20, 15.0f, 0.7105263f, 1},
                                      {50, 1.5f, 0.016666668f, 20},
                                      {80, 1.0f, 0.016666668f, 50},
                                      {100, 0.5f, 0.015f, 80}};

// The product is rounded to float before the subtraction (the library is
// built without contraction into a fused multiply-add).
template <size_t N>
float Threshold(const Piece (&pieces)[N], int level)
{
    for (const Piece& p : pieces) {
        if (level <= p.last) {
            const float product = p.slope * static_cast<float>(level - p.from);
            return p.base - product;
        }
    }
    // Reached only for a level past the last piece; levels from ValidLevel are always in 1..100,
    // so SetConfigParam never gets here.
    return pieces[N - 1].base;
}

int ValidLevel(int level, const char* name)
{
    if (level >= 1 && level <= 100)
        return level;
    std::printf("[Warning][KIV_AVD_SetConfigParam]%sAlarmLevel:%d in rule setting is not valid, using 50 instead!\n",
                name, level);
    // Any level outside 1..100 is replaced by the middle level 50, with a warning naming which
    // alarm it was.
    return 50;
}

} // namespace

int KIV_AVD_SetConfigParam(void* handle, KIV_AVD_PARA_S* para)
{
    KIVHandle* h = AsHandle(handle);
    if (h == nullptr || para == nullptr)
        return -1;
    // Enables are normalised to 0 or 1 whatever nonzero value the caller passed.
    h->enables.scene_change = para->s32SceneChangeEnable != 0 ? 1 : 0;
    h->enables.clarity = para->s32ClarityEnable != 0 ? 1 : 0;
    h->enables.color_cast = para->s32ColorCastEnable != 0 ? 1 : 0;
    const int scene = ValidLevel(para->s32SceneChangeLevel, "SceneChange");
    const int clarity = ValidLevel(para->s32ClarityLevel, "Clarity");
    const int cast = ValidLevel(para->s32ColorCastLevel, "ColorCast");
    h->thr_scene = Threshold(kSceneChangePieces, scene);
    h->thr_clarity = Threshold(kClarityPieces, clarity);
    h->thr_cast = Threshold(kColorCastPieces, cast);
    std::printf("[KIV_AVD_SetConfigParam]\n");
    std::printf("[SceneChange][Enable]%d, [Level]%d, [Thr]%.3f\n", h->enables.scene_change, scene, h->thr_scene);
    std::printf("[Clarity][Enable]%d, [Level]%d, [Thr]%.3f\n", h->enables.clarity, clarity, h->thr_clarity);
    std::printf("[ColorCast][Enable]%d, [Level]%d, [Thr]%.3f\n", h->enables.color_cast, cast, h->thr_cast);
    // The interval is only printed here; StoreAvdRule is what sets it.
    std::printf("[AvdProcessInterval]%d(Deprecated)\n", h->interval);
    return 0;
}

namespace {

void StoreAvdRule(KIVHandle* h, const _KIV_Rule* rule)
{
    const int interval = rule->unPart.stAvd.s32Interval;
    // An interval outside 1..130 leaves the handle's earlier interval in place.
    if (interval >= 1 && interval <= 130)
        h->interval = interval;
    KIV_AVD_PARA_S para = rule->unPart.stAvd.stPara;
    KIV_AVD_SetConfigParam(h, &para);
    // New thresholds start from a fresh reference, so the next comparison does not mix the old
    // rule's measures with the new rule's.
    ResetAvdReference(h);
}

} // namespace

ZYL_EXPORT int KIV_Open(unsigned char*)
{
    // Takes no action and returns 1 for any argument.
    return 1;
}

ZYL_EXPORT int KIV_Close()
{
    return 0;
}

ZYL_EXPORT int KIV_BgForceUpdate(void*)
{
    return 0;
}

ZYL_EXPORT int KIV_GetTargetlistSize()
{
    // Bytes a caller needs for a target buffer of KIV_MAX_TARGETS entries.
    return static_cast<int>(sizeof(_KIV_Target) * KIV_MAX_TARGETS);
}

ZYL_EXPORT int KIV_GetEventlistSize()
{
    // Bytes a caller needs for an event buffer of KIV_MAX_EVENTS entries.
    return static_cast<int>(sizeof(_KIV_Event) * KIV_MAX_EVENTS);
}

ZYL_EXPORT void* KIV_Create(int width, int height, int linesize)
{
    // Sizes the measures cannot process would fail on every due frame.
    if (width < AVD_MIN_SIZE || width > AVD_MAX_WIDTH || height < AVD_MIN_SIZE || height > AVD_MAX_HEIGHT ||
        width % 2 != 0 || height % 2 != 0) {
        std::printf("[Mistake]KIV_Create:width:%d,height:%d must be even and lie in 64x64..1920x1024!\n", width,
                    height);
        return nullptr;
    }
    // Rows cannot be shorter than the visible width.
    if (linesize < width) {
        std::printf("[Mistake]KIV_Create:linesize:%d must not be smaller than width:%d!\n", linesize, width);
        return nullptr;
    }
    KIVHandle* h = new (std::nothrow) KIVHandle;
    if (h == nullptr)
        return nullptr;
    std::printf("KIV_Create:width:%d,height:%d,linesize:%d\n", width, height, linesize);
    h->width = width;
    h->height = height;
    h->linesize = linesize;
    h->store = new (std::nothrow) RuleStore;
    bool ok = h->store != nullptr;
    if (ok) {
        // Zeroed so every slot starts with id 0, which every rule call treats as empty, and every
        // count starts at 0.
        std::memset(h->store, 0, sizeof *h->store);
        if (COMM_IVE_CreateImage(&h->yuv_image, IVE_IMAGE_TYPE_YUV420SP, width, height, "[STR]yuv_frame") != 0) {
            KIV_PRINT("COMM_IVE_CreateImage pYUV failed\n");
            ok = false;
        }
    }
    bool avd_ready = false;
    if (ok) {
        // The measures are sized to the handle's frame; a failed init is still uninitialised
        // before the handle is torn down.
        if (IVE_AVD_Init(&h->avd, static_cast<unsigned short>(width), static_cast<unsigned short>(height)) != 0) {
            KIV_PRINT("IVE_AVD_Init fail\n");
            IVE_AVD_Uninit(&h->avd);
            ok = false;
        } else {
            avd_ready = true;
        }
    }
    // The watcher works on the analysis image's first plane, so it must be set up after that image
    // exists and sees each frame the resize writes there.
    if (ok && KIV_Object_Watcher_Init(&h->watcher, width, height, h->yuv_image.au64VirAddr[0],
                                      h->yuv_image.au64PhyAddr[0]) != 0) {
        KIV_PRINT("KIV_Object_Watcher_Init failed!\n");
        KIV_Object_Watcher_Uninit(&h->watcher);
        if (avd_ready)
            IVE_AVD_Uninit(&h->avd);
        ok = false;
    }
    // Registered last, so a handle is only reachable through LiveHandle once every part of it is
    // built.
    if (ok && !Register(h)) {
        KIV_Object_Watcher_Uninit(&h->watcher);
        IVE_AVD_Uninit(&h->avd);
        ok = false;
    }
    // Every failure path ends here; the store and handle are deleted and the image freed whatever
    // stage failed.
    if (!ok) {
        FreeAnalysisImage(h);
        delete h->store;
        delete h;
        return nullptr;
    }
    return h;
}

ZYL_EXPORT int KIV_Destory(void* handle)
{
    KIVHandle* h = AsHandle(handle);
    // A null handle is not looked up; the call reports success without releasing anything.
    if (h != nullptr) {
        // Out of the set first: a second release, or any later call, is refused.
        if (!Unregister(handle)) {
            RefuseHandle(handle);
            return -1;
        }
        delete h->store;
        // Cleared after deletion so the freed store is no longer referenced by the handle.
        h->store = nullptr;
        FreeAnalysisImage(h);
        IVE_AVD_Uninit(&h->avd);
        std::printf("IVE_AVD_Uninit\n");
        KIV_Object_Watcher_Uninit(&h->watcher);
        delete h;
    }
    std::printf("KIV_Destory success!\n");
    return 0;
}

ZYL_EXPORT int KIV_AddRule(void* handle, _KIV_Rule* rule)
{
    KIVHandle* h = LiveHandle(handle);
    if (h == nullptr || h->store == nullptr || rule == nullptr)
        return -1;
    if (rule->s32RuleId == 0) {
        std::printf("[Mistake]Rule ID:%d cannot be 0!\n", rule->s32RuleId);
        return -1;
    }
    if (rule->s32RuleId < 0) {
        // The other rule calls refuse such ids, so it could never be removed alone.
        std::printf("[Mistake]Rule ID:%d cannot be negative!\n", rule->s32RuleId);
        return -1;
    }
    const int type = rule->s32RuleType;
    // Read as unsigned so a negative type becomes huge and is refused along with types above 3.
    if (static_cast<unsigned>(type) > 3) {
        std::printf("[Mistake]Rule Type:%d is not supported!\n", type);
        return -1;
    }
    RuleStore& store = *h->store;
    if (store.counts[type] > 4) {
        std::printf("[Mistake]Rule count has been reached max rule num:%d.\n", KIV_RULES_PER_TYPE);
        return -1;
    }
    // Id and content are checked before any slot is touched, so a refused rule leaves the store
    // unchanged.
    if (!IdFreeInType(store, type, rule->s32RuleId, -1) || !ValidRuleContent(rule))
        return -1;
    int slot = 0;
    // Takes the lowest empty slot, the slot WatcherSlot and the detectors also walk first.
    while (slot < KIV_RULES_PER_TYPE && store.rules[type][slot].s32RuleId != 0)
        ++slot;
    if (slot == KIV_RULES_PER_TYPE) {
        std::printf("[Mistake]Rule count has been reached max rule num:%d.\n", KIV_RULES_PER_TYPE);
        return -1;
    }
    std::memcpy(&store.rules[type][slot], rule, sizeof *rule);
    ++store.counts[type];
    // A fresh slot starts without the previous occupant's event memory or presence count.
    ClearSlotMaps(h, type, slot);
    std::printf("[AddRule]RuleType:%d, RuleCnt:%d, [newAdd]pRule[%d][%d], newRuleID:%d, AddRuleID:%d\n", type,
                store.counts[type], type, slot, store.rules[type][slot].s32RuleId, rule->s32RuleId);
    // Abnormal-video rules also set the handle's thresholds, so the last stored one decides them.
    if (type == KIV_RULE_AVD)
        StoreAvdRule(h, rule);
    return 0;
}

ZYL_EXPORT int KIV_DelRule(void* handle, int id)
{
    KIVHandle* h = LiveHandle(handle);
    if (h == nullptr || h->store == nullptr || id <= 0)
        return -1;
    bool found = false;
    for (int type = 0; type < KIV_RULE_TYPES; ++type) {
        // Ids are unique only within a type, and the break ends only the inner loop, so an id used
        // in several types is deleted from each of them.
        for (int i = 0; i < KIV_RULES_PER_TYPE; ++i) {
            if (h->store->rules[type][i].s32RuleId == id) {
                std::memset(&h->store->rules[type][i], 0, sizeof(_KIV_Rule));
                --h->store->counts[type];
                ClearSlotMaps(h, type, i);
                found = true;
                break;
            }
        }
    }
    return found ? 0 : -1;
}

ZYL_EXPORT int KIV_DelAllRule(void* handle)
{
    KIVHandle* h = LiveHandle(handle);
    if (h == nullptr || h->store == nullptr)
        return -1;
    // Clears every rule and count at once; the AVD thresholds set by earlier rules stay as they
    // were.
    std::memset(h->store, 0, sizeof *h->store);
    for (int type = 0; type < KIV_RULE_TYPES; ++type)
        for (int i = 0; i < KIV_RULES_PER_TYPE; ++i)
            ClearSlotMaps(h, type, i);
    return 0;
}

ZYL_EXPORT int KIV_UpdateRule(void* handle, int id, _KIV_Rule* rule)
{
    KIVHandle* h = LiveHandle(handle);
    if (h == nullptr || h->store == nullptr || rule == nullptr || id <= 0)
        return -1;
    const int type = rule->s32RuleType;
    if (static_cast<unsigned>(type) > 3) {
        std::printf("[Mistake]RuleType:%d is not supported!\n", type);
        return -1;
    }
    if (rule->s32RuleId <= 0) {
        std::printf("[Mistake]Rule ID:%d must be above 0!\n", rule->s32RuleId);
        return -1;
    }
    RuleStore& store = *h->store;
    int slot = 0;
    // The old id is looked up only in the type of the new rule, and the slot and count stay as
    // they were.
    while (slot < KIV_RULES_PER_TYPE && store.rules[type][slot].s32RuleId != id)
        ++slot;
    if (slot == KIV_RULES_PER_TYPE) {
        std::printf("[Mistake]Cannot find ruleID:%d in ruleType:%d.\n", id, type);
        return -1;
    }
    if (!IdFreeInType(store, type, rule->s32RuleId, slot) || !ValidRuleContent(rule))
        return -1;
    // The replaced rule's event memory is cleared as with a newly added one.
    std::memcpy(&store.rules[type][slot], rule, sizeof *rule);
    ClearSlotMaps(h, type, slot);
    if (type == KIV_RULE_AVD)
        StoreAvdRule(h, rule);
    return 0;
}

ZYL_EXPORT int KIV_GetRule(void* handle, int id, _KIV_Rule* rule)
{
    KIVHandle* h = LiveHandle(handle);
    if (h == nullptr || h->store == nullptr || rule == nullptr || id <= 0)
        return -1;
    bool found = false;
    for (int type = 0; type < KIV_RULE_TYPES; ++type) {
        for (int i = 0; i < KIV_RULES_PER_TYPE; ++i) {
            // The search goes on through later types after a match, so when one id exists in
            // several types the last type's rule is what the caller receives.
            if (h->store->rules[type][i].s32RuleId == id) {
                std::memcpy(rule, &h->store->rules[type][i], sizeof *rule);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        std::printf("[Mistake]Cannot find ruleID:%d in all ruleType array.\n", id);
        return -1;
    }
    return 0;
}

namespace {

bool TypeActive(const RuleStore& store, int type)
{
    // A type is active only when it has rules and at least one of them is enabled.
    if (store.counts[type] < 1)
        return false;
    for (const _KIV_Rule& r : store.rules[type])
        if (r.s32RuleId != 0 && r.s32Enable != 0)
            return true;
    return false;
}

// First enabled area slot that asks for change events, or -1.
int WatcherSlot(const RuleStore& store)
{
    // The lowest such slot wins; only one area can be watched at a time.
    for (int i = 0; i < KIV_RULES_PER_TYPE; ++i) {
        const _KIV_Rule& r = store.rules[KIV_RULE_AOI][i];
        if (r.s32RuleId != 0 && r.s32Enable != 0 && (r.unPart.stAoi.s32EventBits & KIV_AOI_CHANGE_MASK) != 0)
            return i;
    }
    return -1;
}

bool FrameDue(const KIVHandle& h, uint64_t pts)
{
    if (h.frame_counter < 1)
        return true;
    // A stream that restarts or jumps must not stop the image work for a
    // long while, so backwards and far jumps count as due.
    if (pts < h.last_pts || pts - h.last_pts > kPtsJumpUs)
        return true;
    // Within range the low 32 bits give the gap: with last_pts 10,000,000, pts 10,400,000 gives
    // 400,000 and is not due, while 11,000,000 gives 1,000,000, above 999,999, and is due.
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(pts) - static_cast<uint32_t>(h.last_pts));
    return d < 0 || d > static_cast<int32_t>(kDueIntervalUs - 1);
}

} // namespace

// The watcher's area from a polygon of the 352x288 space, scaled to the
// analysis image and kept inside it.
int UpdateRoiOfObjWatcher(ObjectWatcher* watcher, KIV_Polygon* polygon)
{
    // The count is capped so a too-large count cannot read past the points array.
    const int n = std::min<int>(polygon->s32PointNum, KIV_MAX_POLYGON_POINTS);
    if (n < 3) {
        std::printf("Error! The aoi of object watcher must have 3 vertexes at least!\n");
        return -1;
    }
    // The watcher watches the polygon's bounding box, not the polygon itself.
    int min_x = polygon->astPoint[0].x, max_x = min_x, min_y = polygon->astPoint[0].y, max_y = min_y;
    for (int i = 1; i < n; ++i) {
        min_x = std::min<int>(min_x, polygon->astPoint[i].x);
        max_x = std::max<int>(max_x, polygon->astPoint[i].x);
        min_y = std::min<int>(min_y, polygon->astPoint[i].y);
        max_y = std::max<int>(max_y, polygon->astPoint[i].y);
    }
    const long width = watcher->frame_luma.u32Width, height = watcher->frame_luma.u32Height;
    auto scale = [](long v, long size, long space) {
        const long s = v * size / space;
        // The product is formed before the division so it keeps precision, and the result is
        // clamped to 0..size.
        return s < 0 ? 0 : s > size ? size : s;
    };
    const long x0 = scale(min_x, width, KIV_SPACE_WIDTH), x1 = scale(max_x, width, KIV_SPACE_WIDTH);
    const long y0 = scale(min_y, height, KIV_SPACE_HEIGHT), y1 = scale(max_y, height, KIV_SPACE_HEIGHT);
    // Width and height are rounded down to even, so a box 101 wide is set as 100.
    KIV_Object_Watcher_SetRoi(watcher, static_cast<HI_U32>(x0), static_cast<HI_U32>(y0),
                              static_cast<HI_U32>((x1 - x0) & ~1L), static_cast<HI_U32>((y1 - y0) & ~1L));
    return 0;
}

int KIV_AVD_Process(void* handle, unsigned char* yuv, int size)
{
    KIVHandle* h = AsHandle(handle);
    // Logs the input size only while frame_counter is still 0.
    if (h->frame_counter == 0)
        std::printf("[AVD][INPUT][width]%d, [height]%d, [datasize]%d\n", h->width, h->height, size);
    if (h->frame_counter > 0) {
        // Taken before this call's run may replace the current measures, so a due frame compares
        // with the last run's values.
        h->sp_prev = h->sp_cur;
        h->sp_prev_valid = h->sp_cur_valid;
    }
    // Off-interval frames return 0 and leave the current measures untouched.
    if (!h->due)
        return 0;
    (void)yuv; // the image keeps its strides, so the run reads it directly
    const int ret = IVE_AvdProcImage(&h->avd, &h->yuv_image, &h->enables, &h->sp_cur);
    // The measures count as valid only after a successful run, so a failed one stops the
    // abnormal-video events from reading them.
    h->sp_cur_valid = ret == 0;
    if (ret != 0) {
        KIV_PRINT("avdProc fail,Error(%#x)", ret);
        KIV_PRINT("KIV_AVD_Process failed\n");
    }
    return ret;
}

ZYL_EXPORT int KIV_Process(void* handle, Img_Frame const& frame, ImageResult const& result)
{
    KIVHandle* h = LiveHandle(handle);
    if (h == nullptr || h->store == nullptr)
        return -1;
    if (frame.u32Width == 0 || frame.u32Height == 0) {
        std::printf("[Mistake]Frame size %ux%u is not valid!\n", frame.u32Width, frame.u32Height);
        return -1;
    }
    const bool aoi_active = TypeActive(*h->store, KIV_RULE_AOI);
    const bool avd_active = TypeActive(*h->store, KIV_RULE_AVD);
    const int watcher_slot = aoi_active ? WatcherSlot(*h->store) : -1;
    // Called on every call, due or not, before the due test.
    copy_CNN_results_to_blobBuffer(result, h->targets, &h->target_count, static_cast<int>(frame.u32Width),
                                   static_cast<int>(frame.u32Height));
    h->cur_pts = frame.u64PTS;
    const bool due = FrameDue(*h, frame.u64PTS);
    // The image is resized only when it is due and some measure will read it.
    if (due && (avd_active || watcher_slot >= 0)) {
        const int ret = yuv_resize(frame, &h->yuv_image);
        if (ret != 0) {
            KIV_PRINT("yuv_resize failed,Error(%#x)\n", ret);
            // Nothing was measured: the events must not read the last run's measures as this frame's.
            h->due = 0;
            return ret;
        }
    }
    h->due = due ? 1 : 0;
    if (due)
        h->last_pts = frame.u64PTS;

    int result_code = 0;
    if (avd_active) {
        // The size of a YUV 4:2:0 frame at the handle's size, used only for the first-call log
        // line.
        const int size = h->width * h->height * 3 / 2;
        const int ret = KIV_AVD_Process(h, reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(h->yuv_image.au64VirAddr[0])), size);
        // Off-interval calls report 0, since nothing was measured on them.
        if (due)
            result_code = ret;
    }
    // Stored so AOIDetect knows which area rule the watcher's change value belongs to.
    h->watcher_slot = watcher_slot;
    if (watcher_slot >= 0) {
        // The watcher's area follows the rule on every call, but it only processes due frames.
        UpdateRoiOfObjWatcher(&h->watcher, &h->store->rules[KIV_RULE_AOI][watcher_slot].unPart.stAoi.stPolygon);
        if (due) {
            const int ret = KIV_Object_Watcher_Process(&h->watcher);
            if (ret != 0)
                KIV_PRINT("KIV_Object_Watcher_Process failed,Error(%#x)\n", ret);
            // With both measures active, the watcher's result takes the place of the
            // abnormal-video result.
            result_code = ret;
        }
    }
    // Only the first two calls matter to the counter's readers; stopping at
    // the top keeps a channel that runs for years from wrapping into "first frame".
    if (h->frame_counter < INT_MAX)
        ++h->frame_counter;
    return result_code;
}

ZYL_EXPORT int KIV_GetTarget_EXT(void* handle, int* count, _KIV_Target* targets, int* minimums)
{
    KIVHandle* h = LiveHandle(handle);
    if (h == nullptr || count == nullptr || targets == nullptr)
        return -1;
    int mins[3] = {0, 0, 0};
    if (minimums != nullptr)
        for (int i = 0; i < 3; ++i)
            mins[i] = static_cast<unsigned>(minimums[i]) > 100 ? 0 : minimums[i];
    const unsigned n = std::min(h->target_count, static_cast<unsigned>(KIV_MAX_TARGETS));
    int written = 0;
    for (unsigned i = 0; i < n; ++i) {
        const BlobProperty_S& b = h->targets[i];
        // Targets below their class's minimum are skipped without leaving a gap in the output.
        if (b.s32Confidence < mins[b.s32Class])
            continue;
        _KIV_Target& t = targets[written++];
        t.s32Id = b.s32TrackId;
        int x = b.stRegion.u16Left, y = b.stRegion.u16Top;
        int w = static_cast<int16_t>(b.stRegion.u16Right - b.stRegion.u16Left);
        int hh = static_cast<int16_t>(b.stRegion.u16Bottom - b.stRegion.u16Top);
        // Positions are read as int16, so a value above 32767 turns negative and is clamped to 0
        // below.
        x = static_cast<int16_t>(x);
        y = static_cast<int16_t>(y);
        if (x < 0)
            x = 0;
        if (y < 0)
            y = 0;
        // A box running past the right edge is shortened to end at width - 1: with width 704, x
        // 650 and w 100 the width becomes 704 - 1 - 650 = 53.
        if (x + w > h->width)
            w = h->width - 1 - x;
        if (y + hh > h->height)
            hh = h->height - 1 - y;
        // A box that lies wholly past the edge would come out with a negative size.
        t.s16X = static_cast<int16_t>(x);
        t.s16Y = static_cast<int16_t>(y);
        t.s16W = static_cast<int16_t>(w < 0 ? 0 : w);
        t.s16H = static_cast<int16_t>(hh < 0 ? 0 : hh);
        t.s16Confidence = static_cast<int16_t>(b.s32Confidence);
        t.s32Type = b.s32Class == KIV_CLASS_PERSON ? KIV_TARGET_PERSON
                    : b.s32Class == KIV_CLASS_CAR  ? KIV_TARGET_CAR
                                                   : KIV_TARGET_BIKE;
    }
    *count = written;
    return 0;
}

ZYL_EXPORT int KIV_GetEvent_EXT(void* handle, int* count, _KIV_Event* events, _KIV_EventFilter_Config* filter)
{
    // Zeroed first, so a refused call reports no events.
    if (count != nullptr)
        *count = 0;
    KIVHandle* h = LiveHandle(handle);
    if (h == nullptr || h->store == nullptr || count == nullptr || events == nullptr || filter == nullptr)
        return -1;
    // The caller's filter is normalised in place: minimums above 100, or negative, become 0.
    for (int32_t* m : {&filter->as32AoiMinConfidence[0], &filter->as32AoiMinConfidence[1],
                       &filter->as32AoiMinConfidence[2], &filter->as32TripwireMinConfidence[0],
                       &filter->as32TripwireMinConfidence[1], &filter->as32TripwireMinConfidence[2]})
        if (static_cast<uint32_t>(*m) > 100)
            *m = 0;
    EventList lists[3];
    lists[0] = TripWireDetect(h, filter);
    lists[1] = AOIDetect(h, filter);
    // Abnormal-video events need a stored rule, at least two frames processed and the last frame
    // due, so they are judged only on freshly measured frames.
    if (h->store->counts[KIV_RULE_AVD] >= 1 && h->frame_counter > 1 && h->due)
        lists[2] = SceneChangeDetect(h);
    for (EventList& list : lists) {
        // Lists are copied in order tripwire, area, abnormal video, up to KIV_MAX_EVENTS in all;
        // events past that are dropped, but every list is still freed.
        for (EventNode* n = list.head; n != nullptr && *count < KIV_MAX_EVENTS; n = n->next)
            std::memcpy(&events[(*count)++], &n->event, sizeof n->event);
        FreeEventList(&list);
    }
    return 0;
}

ZYL_EXPORT int KIV_Get_AVD_AnalysisData(void* handle, KIV_AVD_ANALYSIS_DATA_S* data)
{
    KIVHandle* h = LiveHandle(handle);
    if (h == nullptr || data == nullptr)
        return -1;
    const SceneProperty& sp = h->sp_cur;
    // Fields with no measure behind them are returned as zero.
    std::memset(data, 0, sizeof *data);
    // The latest measures are returned as they are, whether or not the last run succeeded.
    data->f32ChangeScore = sp.change_score;
    data->f32BlurOffMark = sp.blur_off_mark;
    data->f32Reserved2 = sp.sp_reserved2;
    data->f32Reserved3 = sp.sp_reserved3;
    data->f32BlurValue = sp.blur_value;
    data->f32CastFactor = sp.cast_factor;
    data->f32CastOffsetA = sp.cast_offset_a;
    data->f32CastOffsetB = sp.cast_offset_b;
    data->f32FlatRatio = sp.flat_ratio;
    return 0;
}

ZYL_EXPORT int KIV_GetTarget(void*, int* count, _KIV_Target*)
{
    // Each deprecated entry point reports zero items and -1 without reading its handle or buffers.
    if (count != nullptr)
        *count = 0;
    std::printf("[KIV_GetTarget](KIV_HANDLE, int*, KIV_Target*) is deprecated!!!\n");
    return -1;
}

ZYL_EXPORT int KIV_GetTarget(void*, int* count, _KIV_Target*, int*)
{
    // The same refusal for the overload with minimums.
    if (count != nullptr)
        *count = 0;
    std::printf("[KIV_GetTarget](KIV_HANDLE, int*, KIV_Target*, int*) is deprecated!!!\n");
    return -1;
}

ZYL_EXPORT int KIV_GetEvent(void*, int* count, _KIV_Event*, _KIV_EventFilter_Config*)
{
    // The same refusal for the old event query.
    if (count != nullptr)
        *count = 0;
    std::printf("[KIV_GetEvent](KIV_HANDLE,  int*, KIV_Event*, KIV_EventFilter_Config*) is deprecated!!!\n");
    return -1;
}
