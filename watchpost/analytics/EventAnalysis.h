/*
 * Declares the integer point and float vector types, the geometry helpers and the three detectors
 * built on them, which turn a handle's target table and stored rules into event lists, plus the
 * age after which remembered per-track events are purged.
 */
#ifndef WATCHPOST_ANALYTICS_EVENT_ANALYSIS_H
#define WATCHPOST_ANALYTICS_EVENT_ANALYSIS_H

// Tripwire, area and abnormal-video event analysis, and its geometry.

#include "kiv_handle.h"

// An integer point in the handle's pixel coordinates, used for box centres and rule geometry.
struct CPoint {
    int x;
    int y;
};

// A float direction used by the angle tests, so the angle functions can take fractional results.
struct vec {
    float x;
    float y;
};

float dot(vec a, vec b);
float cross(vec a, vec b);
double mult(CPoint a, CPoint b, CPoint c);
int intersect(CPoint a, CPoint b, CPoint c, CPoint d);
int DistanceJudgementCenter(CPoint* a, CPoint* b, float t);
int DirectionAnalysisCenter(CPoint* a, CPoint* b, CPoint* c, CPoint* d);
int RectLineIntersect(hiIVE_REGION_S* region, CPoint p, CPoint q);
void DirectionAnalysis(hiIVE_REGION_S* now, hiIVE_REGION_S* before, CPoint* p, CPoint* q, int* positive,
                       int* negative);
int PtInPolygon(CPoint p, KIV_Polygon polygon);
int PolygonIntersec(KIV_Polygon* a, KIV_Polygon* b);

EventList TripWireDetect(KIVHandle* handle, _KIV_EventFilter_Config* filter);
EventList AOIDetect(KIVHandle* handle, _KIV_EventFilter_Config* filter);
EventList SceneChangeDetect(KIVHandle* handle);

// Purge age of the per-target event memory, microseconds.
constexpr uint64_t kEventMemoryUs = 5000000;

#endif // WATCHPOST_ANALYTICS_EVENT_ANALYSIS_H
