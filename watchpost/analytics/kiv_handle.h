#ifndef WATCHPOST_ANALYTICS_KIV_HANDLE_H
#define WATCHPOST_ANALYTICS_KIV_HANDLE_H

// The analytics handle behind the opaque void* of the KIV_ API.

#include <cstdint>
#include <map>

#include "KIVlib.h"
#include "avd.h"
#include "common.h"

enum { KIV_RULE_TYPES = 4, KIV_RULES_PER_TYPE = 5 };

struct RuleStore {
    int counts[KIV_RULE_TYPES];
    _KIV_Rule rules[KIV_RULE_TYPES][KIV_RULES_PER_TYPE];
};

struct KIVHandle {
    int width = 0;
    int height = 0;
    int linesize = 0;
    int frame_counter = 0;
    uint64_t last_pts = 0; // of the last due frame
    uint64_t cur_pts = 0;  // of the frame last processed
    int due = 1;
    RuleStore* store = nullptr;
    hiIVE_IMAGE_S yuv_image = {};
    BlobProperty_S targets[KIV_MAX_TARGETS] = {};
    unsigned int target_count = 0;
    SceneProperty sp_cur = {};
    SceneProperty sp_prev = {};
    // Whether each record holds the measures of a finished run; events that
    // compare two runs need both.
    bool sp_cur_valid = false;
    bool sp_prev_valid = false;
    KIV_AVD_IVE_S avd = {};
    float thr_scene = 0.12f;
    float thr_clarity = 32.0f;
    float thr_cast = 1.0f;
    KIV_AVD_FUNC_ENABLED_S enables = {};
    int interval = 0;
    uint32_t presence[KIV_RULES_PER_TYPE] = {}; // per area slot
    ObjectWatcher watcher = {};
    int watcher_slot = -1; // area slot whose area the watcher watches
    // Per rule slot, the event memory of each track: when its last event
    // was, and its kind (tripwire: the side flag; area: enter or leave).
    std::map<uint32_t, uint64_t> pts_maps[KIV_RULE_TYPES * KIV_RULES_PER_TYPE];
    std::map<uint32_t, int> kind_maps[KIV_RULE_TYPES * KIV_RULES_PER_TYPE];
};

// Event lists of the analysis: heap nodes, each an event and the link.
struct EventNode {
    _KIV_Event event;
    EventNode* next;
};

struct EventList {
    EventNode* head = nullptr;
    EventNode* tail = nullptr;

    // Appends a zeroed event and returns it; null when memory ran out.
    _KIV_Event* Append();
};

void FreeEventList(EventList* list);

// Internal steps of the API, reachable for tests.
int KIV_AVD_SetConfigParam(void* handle, KIV_AVD_PARA_S* para);
int KIV_AVD_Process(void* handle, unsigned char* yuv, int size);
int UpdateRoiOfObjWatcher(ObjectWatcher* watcher, KIV_Polygon* polygon);

#endif // WATCHPOST_ANALYTICS_KIV_HANDLE_H
