#ifndef KIVLIB_H
#define KIVLIB_H

// The video analytics engine of libWatchpost: one opaque handle per video
// channel, rules stored in it, one KIV_Process per frame followed by the
// target and event queries. Every record here is exchanged byte for byte
// with the host (little-endian); coordinates are in the engine's fixed
// 352x288 space: a detector box (x, y, w, h) in video pixels of a W x H
// frame becomes left x * 352 / W, top y * 288 / H, right (x + w) * 352 / W,
// bottom (y + h) * 288 / H, each truncated. Refused calls return -1 and
// print a line beginning "[Mistake]" that says why.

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

// Event bits of an area rule.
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
    int32_t s32Interval; // 1..130, kept and printed only
} KIV_AvdPart;

// 540 bytes. Five rules of each type per handle, ids above 0 and unique
// within the type; an area polygon needs 3 to 10 points.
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

// 516 bytes.
typedef struct _KIV_Target {
    int32_t s32Id;
    int16_t s16X;
    int16_t s16Y;
    int16_t s16W;
    int16_t s16H;
    int16_t s16Confidence;
    uint8_t au8Reserved0[2];
    int32_t s32Type; // 1 person, 2 car, 4 bicycle; -1 in abnormal-video events
    uint8_t au8Reserved1[496];
} _KIV_Target;
typedef _KIV_Target KIV_Target;

// 608 bytes.
typedef struct _KIV_Event {
    int32_t s32RuleId;
    int32_t s32RuleType;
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
// Every call taking a handle returns -1 and touches nothing for a pointer that
// KIV_Create did not return or that was released already (a second KIV_Destory too).
// KIV_Destory(nullptr) returns 0.
ZYL_EXPORT int KIV_Destory(void* handle);

ZYL_EXPORT int KIV_AddRule(void* handle, _KIV_Rule* rule);
ZYL_EXPORT int KIV_DelRule(void* handle, int id);
ZYL_EXPORT int KIV_DelAllRule(void* handle);
ZYL_EXPORT int KIV_UpdateRule(void* handle, int id, _KIV_Rule* rule);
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
// at 25 a second. -1 (count 0) when `count`, `events` or `filter` is null.
// Caller guarantees: `events` holds KIV_GetEventlistSize() bytes.
ZYL_EXPORT int KIV_GetEvent_EXT(void* handle, int* count, _KIV_Event* events, _KIV_EventFilter_Config* filter);
ZYL_EXPORT int KIV_Get_AVD_AnalysisData(void* handle, KIV_AVD_ANALYSIS_DATA_S* data);

// Older forms, refused.
ZYL_EXPORT int KIV_GetTarget(void* handle, int* count, _KIV_Target* targets);
ZYL_EXPORT int KIV_GetTarget(void* handle, int* count, _KIV_Target* targets, int* minimums);
ZYL_EXPORT int KIV_GetEvent(void* handle, int* count, _KIV_Event* events, _KIV_EventFilter_Config* filter);

#endif // KIVLIB_H
