#ifndef KIVLIB_H
#define KIVLIB_H

// The video analytics engine of libWatchpost: one opaque handle per video
// channel, rules stored in it, one KIV_Process per frame followed by the
// target and event queries. Every record here is exchanged byte for byte
// with the host (little-endian); coordinates are in the engine's fixed
// 352x288 space: a detector box (x, y, w, h) in video pixels of a W x H
// frame becomes left x * 352 / W, top y * 288 / H, right (x + w) * 352 / W,
// bottom (y + h) * 288 / H, each truncated. Refused calls return -1 (the
// older forms at the end print lines of their own). A handle KIV_Create did
// not return or that was released, a rule the store cannot take, a frame
// without a size and KIV_Create's sizes also print a line beginning
// "[Mistake]" that says why; null pointers, ids of 0 or below given to
// KIV_DelRule, KIV_UpdateRule or KIV_GetRule, and an id KIV_DelRule does not
// find are refused without a line.

#include <stdint.h>

#include "image_result.h"
#include "img_types.h"
#include "zyl_export.h"

enum {
    KIV_RULE_TRIPWIRE = 0,
    KIV_RULE_TYPE1 = 1, // stored and counted, never evaluated
    KIV_RULE_AOI = 2,
    KIV_RULE_AVD = 3,
};

enum { KIV_MAX_POLYGON_POINTS = 10, KIV_MAX_TARGETS = 100, KIV_MAX_EVENTS = 300 };

// Target types of _KIV_Target and class bits of the filters.
enum { KIV_TARGET_PERSON = 1, KIV_TARGET_CAR = 2, KIV_TARGET_BIKE = 4 };

// Event bits of an area rule. The picture change inside an area is watched
// for one area per handle: change events come only from the enabled area
// rule with a change bit in the lowest slot (a rule added takes the lowest
// free slot of its type).
enum {
    KIV_AOI_ENTER = 0x01,
    KIV_AOI_LEAVE = 0x02,
    KIV_AOI_CHANGE_MASK = 0x04 | 0x08 | 0x10,
    KIV_AOI_PRESENCE = 0x20,
    KIV_AOI_MOVE = 0x80,
};

// Function bits of an abnormal-video rule and the codes of its events.
enum { KIV_AVD_SCENE_CHANGE = 0x1, KIV_AVD_CLARITY = 0x4, KIV_AVD_COLOR_CAST = 0x8 };
enum { KIV_EVENT_SCENE_CHANGE = 0x2001, KIV_EVENT_CLARITY = 0x2004, KIV_EVENT_COLOR_CAST = 0x2008 };

typedef struct KIV_Point {
    int16_t x;
    int16_t y;
} KIV_Point;

// 44 bytes; an area rule's polygon has 3 to 10 vertices.
typedef struct KIV_Polygon {
    int32_t s32PointNum;
    KIV_Point astPoint[KIV_MAX_POLYGON_POINTS];
} KIV_Polygon;

// Enables and alarm levels (1 least to 100 most sensitive), 32 bytes.
typedef struct KIV_AVD_PARA_S {
    int32_t s32SceneChangeEnable;
    int32_t s32SceneChangeLevel;
    int32_t s32Reserved0;
    int32_t s32ClarityEnable;
    int32_t s32ClarityLevel;
    int32_t s32Reserved1;
    int32_t s32ColorCastEnable;
    int32_t s32ColorCastLevel;
} KIV_AVD_PARA_S;

typedef struct KIV_TripwirePart {
    int16_t s16StartX;
    int16_t s16StartY;
    int16_t s16EndX;
    int16_t s16EndY;
    int32_t s32Reserved;
    // Which crossings count, judged by the move of the target's centre, with
    // the line seen from its start towards its end (y pointing down): 1 moves
    // to its left-hand side, 2 to its right-hand side, 0 both (the event's
    // copy then says 1 or 2).
    int32_t s32Direction;
    int32_t s32Mode;      // 1 the centre path crosses the line, else the box touches it
    uint8_t au8Reserved[88];
} KIV_TripwirePart;

typedef struct KIV_AoiPart {
    int32_t s32EventBits;
    int32_t s32Duration; // presence, seconds
    KIV_Polygon stPolygon;
    uint8_t au8Reserved0[4]; // copied into events
    uint8_t au8Reserved1[52];
} KIV_AoiPart;

typedef struct KIV_AvdPart {
    int32_t s32FuncBits;
    uint8_t au8Reserved0[44];
    KIV_AVD_PARA_S stPara;
    uint8_t au8Reserved1[24];
    // 1..130 is kept by the handle and printed, and does nothing else; any
    // other value is accepted and leaves the kept one as it was.
    int32_t s32Interval;
} KIV_AvdPart;

// 540 bytes. Five rules of each type per handle, ids above 0 and unique
// within the type (an id may be used by rules of several types: see the rule
// calls); an area polygon needs 3 to 10 points.
typedef struct _KIV_Rule {
    int32_t s32Enable;
    int32_t s32RuleId;
    int32_t s32RuleType;
    union {
        KIV_TripwirePart stTripwire;
        KIV_AoiPart stAoi;
        KIV_AvdPart stAvd;
        uint8_t au8Raw[108];
    } unPart;
    // When s32FilterEnable is not 0 a target counts only if its class bit
    // (KIV_TARGET_*) is in s32ClassMask (so a mask of 0 lets none through)
    // and its confidence is at least the class's minimum (one above 100 or
    // negative is taken as 0). When it is 0 both are ignored.
    int32_t s32FilterEnable;
    int32_t s32ClassMask;
    int32_t as32MinConfidence[3]; // person, car, bicycle
    uint8_t au8Reserved[400];
} _KIV_Rule;
typedef _KIV_Rule KIV_Rule;

// 516 bytes; a box in the 352x288 space.
typedef struct _KIV_Target {
    int32_t s32Id;         // the result's track_id: 0 when not tracked
    int16_t s16X;          // left
    int16_t s16Y;          // top
    int16_t s16W;          // width
    int16_t s16H;          // height
    int16_t s16Confidence; // the result's score, 0..100
    uint8_t au8Reserved0[2];
    // 1 person, 2 car, 4 bicycle. In events without a target every field is
    // 0 (type 0, id 0): the area change and presence events; abnormal-video
    // events carry type -1 and zeros.
    int32_t s32Type;
    uint8_t au8Reserved1[496];
} _KIV_Target;
typedef _KIV_Target KIV_Target;

// 608 bytes. The rule part holds, from byte 0 (the rest zero):
// - tripwire events: the rule's first 20 bytes of KIV_TripwirePart (line,
//   reserved word, direction, mode), the direction 1 or 2 as the target
//   crossed when the rule's is 0;
// - area events: the rule's first 56 bytes of KIV_AoiPart (event bits,
//   duration, polygon, au8Reserved0);
// - abnormal-video events: the event code (KIV_EVENT_*) as an int32.
// An area event does not say which of its rule's bits raised it. One with a
// target (type 1, 2 or 4) had the target meet every enter, leave and move bit
// of the rule (enter or leave when both are set), or, for a rule whose only
// target bit is presence, be inside (on every call). One without a target is a
// change event, which comes before the slot's target events, or a presence
// event, which comes after them. A host that must tell them apart gives each
// kind a rule of its own.
typedef struct _KIV_Event {
    int32_t s32RuleId;
    int32_t s32RuleType; // 0 tripwire, 2 area, 3 abnormal video
    _KIV_Target stTarget;
    uint8_t au8RulePart[84];
} _KIV_Event;
typedef _KIV_Event KIV_Event;

// 36 bytes. The host's filter, applied before every rule's own one and by
// the same rules: with s32Enable not 0 a target needs its class bit in the
// mask of the rule kind (0: none passes) and at least that kind's minimum
// for its class; with s32Enable 0 the rest is ignored. Minimums above 100 or
// negative are set to 0 in the host's record.
typedef struct _KIV_EventFilter_Config {
    int32_t s32AoiClassMask;
    int32_t s32TripwireClassMask;
    int32_t as32AoiMinConfidence[3];
    int32_t as32TripwireMinConfidence[3];
    int32_t s32Enable;
} _KIV_EventFilter_Config;
typedef _KIV_EventFilter_Config KIV_EventFilter_Config;

// The last abnormal-video measures, 44 bytes.
typedef struct KIV_AVD_ANALYSIS_DATA_S {
    float f32ChangeScore;
    float f32BlurOffMark;
    float f32Reserved2;
    float f32Reserved3;
    float f32BlurValue;
    float f32Reserved5;
    float f32Reserved6;
    float f32CastFactor;
    float f32CastOffsetA;
    float f32CastOffsetB;
    float f32FlatRatio;
} KIV_AVD_ANALYSIS_DATA_S;

// The host reads and writes these byte for byte.
static_assert(sizeof(KIV_Polygon) == 44 && sizeof(KIV_AVD_PARA_S) == 32, "rule part layout");
static_assert(sizeof(_KIV_Rule) == 540, "_KIV_Rule layout");
static_assert(sizeof(_KIV_Target) == 516, "_KIV_Target layout");
static_assert(sizeof(_KIV_Event) == 608, "_KIV_Event layout");
static_assert(sizeof(_KIV_EventFilter_Config) == 36, "_KIV_EventFilter_Config layout");
static_assert(sizeof(KIV_AVD_ANALYSIS_DATA_S) == 44, "KIV_AVD_ANALYSIS_DATA_S layout");

// No effect (KIV_Open returns 1, KIV_Close and KIV_BgForceUpdate 0): a host
// need not call them.
ZYL_EXPORT int KIV_Open(unsigned char* key);
ZYL_EXPORT int KIV_Close();
ZYL_EXPORT int KIV_BgForceUpdate(void* handle);

// Byte sizes of the target and event arrays the queries below fill.
ZYL_EXPORT int KIV_GetTargetlistSize();
ZYL_EXPORT int KIV_GetEventlistSize();

// width x height: the analysis image due frames are scaled into and the bounds
// targets are clipped to; 352, 288, 352 match the engine's space. Null when
// width and height are not even and within 64x64..1920x1024, when linesize is
// below width, or when media memory runs out.
ZYL_EXPORT void* KIV_Create(int width, int height, int linesize);
// Every call taking a handle returns -1 and touches nothing behind a pointer
// that KIV_Create did not return or that was released already (a second
// KIV_Destory too), though KIV_GetEvent_EXT still sets *count to 0.
// KIV_Destory(nullptr) returns 0.
ZYL_EXPORT int KIV_Destory(void* handle);

// Stores a copy in the first free slot of its type; 0, or -1 ("[Mistake]"
// line) for an id of 0 or below, a type above 3, a type that holds five
// rules, an id its type holds already, an area polygon of fewer than 3 or
// more than 10 points, or a presence rule's duration below 0 or above
// 171798691 seconds; -1 without a line for a null rule.
ZYL_EXPORT int KIV_AddRule(void* handle, _KIV_Rule* rule);
// Deletes the rule of that id from every type that holds one; 0 when some
// type did, else -1.
ZYL_EXPORT int KIV_DelRule(void* handle, int id);
// 0.
ZYL_EXPORT int KIV_DelAllRule(void* handle);
// Replaces the rule of that id in the type `rule` names, the only type it
// looks in; `rule`'s own id, which may differ, is stored. 0, or -1
// ("[Mistake]" line) when that type holds no rule of that id, or `rule`
// would be refused by KIV_AddRule (its id then compared with the type's
// other rules).
ZYL_EXPORT int KIV_UpdateRule(void* handle, int id, _KIV_Rule* rule);
// Copies out the rule of that id, of the highest type when several types
// hold one; 0, or -1 ("[Mistake]" line, `rule` untouched) when none does.
ZYL_EXPORT int KIV_GetRule(void* handle, int id, _KIV_Rule* rule);

// Caller guarantees: one thread at a time per handle; the frame's luma plane
// lies in a video-buffer block, and the common pools have a free block of
// (width rounded up to 32) x height x 3 / 2 bytes for the handle's size.
// Tripwires and area enter, leave and move events judge a target's move from
// its old_box to its box (tripwires: more than 5 in the 352x288 space): a
// result without the track id and old_box the detector's tracker writes
// raises none of them. The picture work (abnormal video, area change) runs
// on due frames only: the first, then at most one per second of u64PTS.
// 0, or the code of the failing step; -1 for a frame of width or height 0.
ZYL_EXPORT int KIV_Process(void* handle, Img_Frame const& frame, ImageResult const& result);
// The targets of the last frame (at most 100), clipped to the handle's
// width and height; 0. `minimums` (person, car, bicycle) may be null; a
// target below its class's minimum is left out, and a minimum above 100 or
// negative counts as 0. -1 when `count` or `targets` is null.
// Caller guarantees: `targets` holds KIV_GetTargetlistSize() bytes.
ZYL_EXPORT int KIV_GetTarget_EXT(void* handle, int* count, _KIV_Target* targets, int* minimums);
// The events of the last frame, tripwire, then area, then abnormal video (at
// most 300); 0. Call it once per frame: presence durations count its calls
// at 25 a second. *count (when not null) is set to 0 first: -1 (count 0)
// when `events` or `filter` is null or the handle is not live, -1 when
// `count` is null.
// Caller guarantees: `events` holds KIV_GetEventlistSize() bytes.
ZYL_EXPORT int KIV_GetEvent_EXT(void* handle, int* count, _KIV_Event* events, _KIV_EventFilter_Config* filter);
ZYL_EXPORT int KIV_Get_AVD_AnalysisData(void* handle, KIV_AVD_ANALYSIS_DATA_S* data);

// Older forms: each sets *count to 0 (when not null), prints its line
// "[KIV_GetTarget](KIV_HANDLE, int*, KIV_Target*) is deprecated!!!",
// "[KIV_GetTarget](KIV_HANDLE, int*, KIV_Target*, int*) is deprecated!!!" or
// "[KIV_GetEvent](KIV_HANDLE,  int*, KIV_Event*, KIV_EventFilter_Config*) is
// deprecated!!!" and returns -1, whatever the handle.
ZYL_EXPORT int KIV_GetTarget(void* handle, int* count, _KIV_Target* targets);
ZYL_EXPORT int KIV_GetTarget(void* handle, int* count, _KIV_Target* targets, int* minimums);
ZYL_EXPORT int KIV_GetEvent(void* handle, int* count, _KIV_Event* events, _KIV_EventFilter_Config* filter);

#endif // KIVLIB_H
