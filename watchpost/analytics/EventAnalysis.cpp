// Event analysis: tripwire crossings, area events and abnormal video, each
// evaluated over the handle's target table into a list of event nodes.

#include "EventAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Tripwire and move events need the box centre to have shifted more than this many pixels between
// the old and the current box.
constexpr float kMinMovement = 5.0f;
// The watcher's change value must exceed this before an area rule that asks for changes raises an
// event.
constexpr float kChangeThreshold = 0.01f;
// The presence counter counts calls, not time, so a duration of 4 seconds is reached only after
// more than 25 x 4 = 100 consecutive calls with a target inside.
constexpr uint32_t kPresenceCallsPerSecond = 25;

int TargetType(int cls)
{
    // Any class other than person or car is reported as a bike.
    return cls == KIV_CLASS_PERSON ? KIV_TARGET_PERSON : cls == KIV_CLASS_CAR ? KIV_TARGET_CAR : KIV_TARGET_BIKE;
}

CPoint Centre(hiIVE_REGION_S const& r)
{
    // Integer midpoint of the box, rounded down: a box from (10, 20) to (15, 30) has centre (12,
    // 25).
    return CPoint{(r.u16Left + r.u16Right) / 2, (r.u16Top + r.u16Bottom) / 2};
}

// A target without a track has no earlier box of its own, so it has no
// movement to judge: the zero box would make it "move" from the corner.
bool HasTrack(BlobProperty_S const& b)
{
    const hiIVE_REGION_S& o = b.stOldRegion;
    return b.s32TrackId != 0 && (o.u16Left | o.u16Right | o.u16Top | o.u16Bottom) != 0;
}

// Minimums above 100 (taken as unsigned, so negative ones too) mean none.
void FixMinimums(int32_t* minimums)
{
    // Three entries, one per class index; the array is rewritten in place, so a bad minimum stays
    // cleared in the stored rule as well.
    for (int i = 0; i < 3; ++i)
        if (static_cast<uint32_t>(minimums[i]) > 100)
            minimums[i] = 0;
}

bool PassesClassFilter(BlobProperty_S const& b, int32_t enable, int32_t mask, const int32_t* minimums)
{
    // A disabled filter lets every target through; otherwise the target's type bit must be in the
    // mask and its confidence must reach the minimum stored for its class index.
    if (enable == 0)
        return true;
    return (mask & TargetType(b.s32Class)) != 0 && b.s32Confidence >= minimums[b.s32Class];
}

void FillTarget(BlobProperty_S const& b, _KIV_Target* t)
{
    t->s32Id = b.s32TrackId;
    t->s16X = static_cast<int16_t>(b.stRegion.u16Left);
    t->s16Y = static_cast<int16_t>(b.stRegion.u16Top);
    // Width and height come from the box edges and are cut to 16 bits like the position.
    t->s16W = static_cast<int16_t>(b.stRegion.u16Right - b.stRegion.u16Left);
    t->s16H = static_cast<int16_t>(b.stRegion.u16Bottom - b.stRegion.u16Top);
    t->s16Confidence = static_cast<int16_t>(b.s32Confidence);
    t->s32Type = TargetType(b.s32Class);
}

// The event memory of one rule slot: per track, when and of which kind its
// last event was.
struct EventMemory {
    // References into the handle's maps for this rule type and slot, at index type x
    // KIV_RULES_PER_TYPE + slot; the maps live in the handle, so what is remembered outlasts this
    // view, which is rebuilt on each detection call.
    std::map<uint32_t, uint64_t>& pts;
    std::map<uint32_t, int>& kinds;

    EventMemory(KIVHandle* h, int type, int slot)
        : pts(h->pts_maps[type * KIV_RULES_PER_TYPE + slot]), kinds(h->kind_maps[type * KIV_RULES_PER_TYPE + slot])
    {
    }

    // True when the track's last event was of this kind: a repeat, which
    // raises nothing (and, with `refresh`, renews the time). Otherwise the
    // event is remembered and false returned.
    bool Repeat(uint32_t id, int kind, uint64_t now, bool refresh)
    {
        auto seen = pts.find(id);
        auto last = kinds.find(id);
        // A repeat needs both maps to hold the track and the kind to match; a track whose last
        // event was of another kind is treated as news and overwritten.
        if (seen != pts.end() && last != kinds.end() && last->second == kind) {
            if (refresh)
                seen->second = now;
            return true;
        }
        pts[id] = now;
        kinds[id] = kind;
        return false;
    }

    void PurgeOlderThan(uint64_t now)
    {
        for (auto it = pts.begin(); it != pts.end();) {
            // Unsigned microseconds: with now at 12,000,000 an entry stamped 6,000,000 is 6 s old,
            // past the 5 s limit, and is dropped from both maps together.
            if (now - it->second > kEventMemoryUs) {
                kinds.erase(it->first);
                it = pts.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// The clipped polygon of a box against the handle's size.
KIV_Polygon BoxPolygon(hiIVE_REGION_S const& r, int width, int height)
{
    // Coordinates arrive as unsigned 16-bit and are read as int16, so a value above 32767 turns
    // negative and is clipped to 0.
    auto clip = [](int16_t v, int limit) -> int16_t {
        if (v < 0)
            return 0;
        // A value past the limit becomes limit - 1: with width 704, a right edge at 800 becomes
        // 703, while exactly 704 is kept.
        return v > limit ? static_cast<int16_t>(limit - 1) : v;
    };
    const int16_t l = clip(static_cast<int16_t>(r.u16Left), 32767), t = clip(static_cast<int16_t>(r.u16Top), 32767);
    const int16_t rr = clip(static_cast<int16_t>(r.u16Right), width);
    const int16_t b = clip(static_cast<int16_t>(r.u16Bottom), height);
    // Four corners in the order top-left, top-right, bottom-right, bottom-left, so consecutive
    // points are the box's edges.
    KIV_Polygon p = {};
    p.s32PointNum = 4;
    p.astPoint[0] = KIV_Point{l, t};
    p.astPoint[1] = KIV_Point{rr, t};
    p.astPoint[2] = KIV_Point{rr, b};
    p.astPoint[3] = KIV_Point{l, b};
    return p;
}

int VertexCount(KIV_Polygon const& p)
{
    // Capped so a count larger than the array never makes the geometry read past it; a zero or
    // negative count stays as it is, and callers treat it as no polygon.
    return std::min(p.s32PointNum, static_cast<int32_t>(KIV_MAX_POLYGON_POINTS));
}

CPoint Vertex(KIV_Polygon const& p, int i)
{
    return CPoint{p.astPoint[i].x, p.astPoint[i].y};
}

// In 64 bits: rule coordinates span the whole int16 range, and their
// differences times each other overflow 32 bits.
int64_t Cross(CPoint u, CPoint v)
{
    return static_cast<int64_t>(u.x) * v.y - static_cast<int64_t>(u.y) * v.x;
}

CPoint Sub(CPoint a, CPoint b)
{
    return CPoint{a.x - b.x, a.y - b.y};
}

float Distance(CPoint a, CPoint b)
{
    // Differences are taken in int and only then converted, so the distance is exact for small
    // moves: a shift of (3, 4) gives 5.
    const float dx = static_cast<float>(b.x - a.x), dy = static_cast<float>(b.y - a.y);
    return std::sqrt(dx * dx + dy * dy);
}

} // namespace

_KIV_Event* EventList::Append()
{
    // Allocation failure gives null rather than throwing, so detection goes on with one event
    // fewer.
    EventNode* node = new (std::nothrow) EventNode;
    if (node == nullptr)
        return nullptr; // out of memory: the event is dropped, the list stays whole
    // Zeroed so every field a detector does not set reads as 0, such as the target of an event
    // raised without one.
    std::memset(&node->event, 0, sizeof node->event);
    node->next = nullptr;
    // The tail pointer keeps each append constant-time and the events in the order they were
    // raised.
    if (tail == nullptr)
        head = node;
    else
        tail->next = node;
    tail = node;
    return &node->event;
}

void FreeEventList(EventList* list)
{
    for (EventNode* n = list->head; n != nullptr;) {
        // The next pointer is read before the node is deleted; the list is then reset, so freeing
        // it again does nothing.
        EventNode* next = n->next;
        delete n;
        n = next;
    }
    list->head = list->tail = nullptr;
}

float dot(vec a, vec b)
{
    return a.x * b.x + a.y * b.y;
}

float cross(vec a, vec b)
{
    return a.x * b.y - a.y * b.x;
}

double mult(CPoint a, CPoint b, CPoint c)
{
    // Twice the signed area of the triangle a, b, c, computed in 64 bits through Cross and only
    // then widened to double.
    return static_cast<double>(Cross(Sub(a, c), Sub(b, c)));
}

int intersect(CPoint a, CPoint b, CPoint c, CPoint d)
{
    // Segments whose bounding boxes do not overlap cannot meet, which settles most pairs before
    // any product is formed.
    if (std::max(a.x, b.x) < std::min(c.x, d.x) || std::max(a.y, b.y) < std::min(c.y, d.y) ||
        std::max(c.x, d.x) < std::min(a.x, b.x) || std::max(c.y, d.y) < std::min(a.y, b.y))
        return 0;
    // c and d must lie on opposite sides of line ab or on it; each cross product is 64-bit, and
    // their product is taken in double so it cannot overflow. For a(0,0) b(10,0) c(5,-5) d(5,5)
    // both factors are 50, giving 2500.
    const double s1 = static_cast<double>(Cross(Sub(b, a), Sub(d, a))) * Cross(Sub(c, a), Sub(b, a));
    if (s1 < 0)
        return 0;
    const double s2 = static_cast<double>(Cross(Sub(d, c), Sub(b, c))) * Cross(Sub(a, c), Sub(d, c));
    // The same test with the roles swapped; zero counts as meeting, so segments that only touch at
    // an end or lie on one line within the overlapping boxes return 1.
    return s2 >= 0 ? 1 : 0;
}

int DistanceJudgementCenter(CPoint* a, CPoint* b, float t)
{
    // Strictly greater, so a move of exactly the threshold does not count.
    return Distance(*a, *b) > t ? 1 : 0;
}

int DirectionAnalysisCenter(CPoint* a, CPoint* b, CPoint* c, CPoint* d)
{
    const vec v{static_cast<float>(b->x - a->x), static_cast<float>(b->y - a->y)};
    const vec w{static_cast<float>(d->x - c->x), static_cast<float>(d->y - c->y)};
    // The sine term is the cross product of the line direction and the movement and the cosine
    // term their dot product, so only the sign of the cross product decides between 1 and 0.
    const float angle = std::atan2(v.y * w.x - v.x * w.y, v.x * w.x + v.y * w.y);
    // An angle of exactly 0, as for no movement at all, gives -1, which neither direction 1 nor
    // direction 2 of a tripwire accepts.
    return angle > 0 ? 1 : angle < 0 ? 0 : -1;
}

int RectLineIntersect(hiIVE_REGION_S* region, CPoint p, CPoint q)
{
    const int l = region->u16Left, r = region->u16Right, t = region->u16Top, b = region->u16Bottom;
    // The box is reduced to its two diagonals: the line counts as meeting the box when it meets
    // either one.
    return (intersect(CPoint{l, t}, CPoint{r, b}, p, q) || intersect(CPoint{r, t}, CPoint{l, b}, p, q)) ? 1 : 0;
}

void DirectionAnalysis(hiIVE_REGION_S* now, hiIVE_REGION_S* before, CPoint* p, CPoint* q, int* positive,
                       int* negative)
{
    *positive = *negative = 0;
    // An old box with no width or height has no corners to track, and both counts come back as -1
    // to mark it.
    if (before->u16Left >= before->u16Right || before->u16Top >= before->u16Bottom) {
        *positive = *negative = -1;
        return;
    }
    const CPoint cn[4] = {{now->u16Left, now->u16Top},
                          {now->u16Right, now->u16Top},
                          {now->u16Right, now->u16Bottom},
                          {now->u16Left, now->u16Bottom}};
    const CPoint cb[4] = {{before->u16Left, before->u16Top},
                          {before->u16Right, before->u16Top},
                          {before->u16Right, before->u16Bottom},
                          {before->u16Left, before->u16Bottom}};
    const vec line{static_cast<float>(q->x - p->x), static_cast<float>(q->y - p->y)};
    // Each corner of the old box is paired with the same corner of the new box; a corner whose
    // movement lies exactly along the line is counted in neither total.
    for (int i = 0; i < 4; ++i) {
        const vec v{static_cast<float>(cn[i].x - cb[i].x), static_cast<float>(cn[i].y - cb[i].y)};
        const float angle = std::atan2(cross(line, v), dot(line, v));
        if (angle > 0)
            ++*positive;
        else if (angle < 0)
            ++*negative;
    }
}

int PtInPolygon(CPoint p, KIV_Polygon polygon)
{
    const int n = VertexCount(polygon);
    if (n <= 0)
        return 0;
    // A point that is exactly a vertex is inside; this also covers the cases the half-open edge
    // test below would miss.
    for (int i = 0; i < n; ++i)
        if (polygon.astPoint[i].x == p.x && polygon.astPoint[i].y == p.y)
            return 1;
    int crossings = 0;
    for (int i = 0; i < n; ++i) {
        const CPoint prev = Vertex(polygon, (i + n - 1) % n), cur = Vertex(polygon, i);
        // Half-open in y, so a vertex shared by two edges is counted once and horizontal edges are
        // skipped, which also keeps the division below from dividing by zero.
        if (!((cur.y <= p.y && p.y < prev.y) || (prev.y <= p.y && p.y < cur.y)))
            continue;
        // Where the edge crosses the point's row, in integer arithmetic: for edge (0,0)-(0,10) and
        // point (5,5) this is 0, and for edge (10,0)-(10,10) it is 10, so only the second lies to
        // the right.
        const int64_t x = static_cast<int64_t>(p.y - cur.y) * (prev.x - cur.x) / (prev.y - cur.y) + cur.x;
        if (p.x == x)
            return 1;
        if (p.x < x)
            ++crossings;
    }
    // An odd number of crossings to the right means inside; the square example above has one
    // crossing, so (5,5) is inside.
    return crossings % 2;
}

int PolygonIntersec(KIV_Polygon* a, KIV_Polygon* b)
{
    const int na = VertexCount(*a), nb = VertexCount(*b);
    // A polygon without vertices is treated as meeting any other polygon.
    if (na <= 0 || nb <= 0)
        return 1;
    // Every edge, including the closing edge from the last vertex back to the first, is tried
    // against every edge of the other polygon.
    for (int k = 0; k < na; ++k)
        for (int j = 0; j < nb; ++j)
            if (intersect(Vertex(*a, k), Vertex(*a, (k + 1) % na), Vertex(*b, j), Vertex(*b, (j + 1) % nb)))
                return 1;
    // With no edges meeting, the polygons overlap only if one lies wholly inside the other, which
    // is tested vertex by vertex both ways.
    bool all = true;
    for (int k = 0; k < na && all; ++k)
        all = PtInPolygon(Vertex(*a, k), *b) != 0;
    if (all)
        return 1;
    all = true;
    for (int j = 0; j < nb && all; ++j)
        all = PtInPolygon(Vertex(*b, j), *a) != 0;
    return all ? 1 : 0;
}

EventList TripWireDetect(KIVHandle* handle, _KIV_EventFilter_Config* filter)
{
    EventList list;
    // No targets means no tripwire events for this call.
    if (handle->store == nullptr || handle->target_count == 0)
        return list;
    // The count is capped to the table's size so a larger reported count cannot read past it.
    const unsigned count = std::min(handle->target_count, static_cast<unsigned>(KIV_MAX_TARGETS));
    for (int slot = 0; slot < KIV_RULES_PER_TYPE; ++slot) {
        _KIV_Rule& rule = handle->store->rules[KIV_RULE_TRIPWIRE][slot];
        if (rule.s32RuleId == 0 || rule.s32Enable == 0)
            continue;
        FixMinimums(rule.as32MinConfidence);
        const KIV_TripwirePart& wire = rule.unPart.stTripwire;
        CPoint start{wire.s16StartX, wire.s16StartY}, end{wire.s16EndX, wire.s16EndY};
        EventMemory memory(handle, KIV_RULE_TRIPWIRE, slot);
        for (unsigned i = 0; i < count; ++i) {
            BlobProperty_S& b = handle->targets[i];
            // A target must pass both the caller's filter and the rule's own filter.
            if (!PassesClassFilter(b, filter->s32Enable, filter->s32TripwireClassMask,
                                   filter->as32TripwireMinConfidence) ||
                !PassesClassFilter(b, rule.s32FilterEnable, rule.s32ClassMask, rule.as32MinConfidence))
                continue;
            if (!HasTrack(b))
                continue;
            CPoint before = Centre(b.stOldRegion), now = Centre(b.stRegion);
            const int side = DirectionAnalysisCenter(&before, &now, &start, &end);
            // Mode 1 asks whether the centre's path from the old box to the current one crossed
            // the wire; any other mode asks whether the current box touches the wire.
            const bool crossed = wire.s32Mode == 1 ? intersect(before, now, start, end) != 0
                                                   : RectLineIntersect(&b.stRegion, start, end) != 0;
            if (!crossed)
                continue;
            // Direction 1 accepts only side 0 and direction 2 only side 1; direction 0 accepts
            // every side, including -1.
            if ((wire.s32Direction == 1 && side != 0) || (wire.s32Direction == 2 && side != 1))
                continue;
            if (!DistanceJudgementCenter(&before, &now, kMinMovement))
                continue;
            // Only mode 1 remembers events: the same track crossing the same way again is silent
            // until its entry is purged, and since the time is not refreshed that happens 5 s
            // after the first event.
            if (wire.s32Mode == 1) {
                const int flag = side == 1 ? 0 : 1; // 1 for an angle of 0 or below
                if (memory.Repeat(static_cast<uint32_t>(b.s32TrackId), flag, handle->cur_pts, false))
                    continue;
            }
            _KIV_Event* e = list.Append();
            if (e == nullptr)
                continue;
            e->s32RuleId = rule.s32RuleId;
            e->s32RuleType = KIV_RULE_TRIPWIRE;
            FillTarget(b, &e->stTarget);
            KIV_TripwirePart part = wire;
            // A rule that accepts both directions reports the side actually crossed, as 2 for side
            // 1 and 1 otherwise.
            if (wire.s32Direction == 0)
                part.s32Direction = side == 1 ? 2 : 1;
            std::memcpy(e->au8RulePart, &part, 20);
        }
        // Only mode 1 fills the memory, so only it needs purging.
        if (wire.s32Mode == 1)
            memory.PurgeOlderThan(handle->cur_pts);
    }
    return list;
}

EventList AOIDetect(KIVHandle* handle, _KIV_EventFilter_Config* filter)
{
    EventList list;
    // There is no early return on an empty target table: change and presence events can still be
    // raised with no targets.
    if (handle->store == nullptr)
        return list;
    const unsigned count = std::min(handle->target_count, static_cast<unsigned>(KIV_MAX_TARGETS));
    for (int slot = 0; slot < KIV_RULES_PER_TYPE; ++slot) {
        _KIV_Rule& rule = handle->store->rules[KIV_RULE_AOI][slot];
        if (rule.s32RuleId == 0 || rule.s32Enable == 0)
            continue;
        KIV_AoiPart& aoi = rule.unPart.stAoi;
        const int bits = aoi.s32EventBits;
        // A raise without a target leaves the event's target zeroed.
        auto raise = [&](BlobProperty_S const* b) {
            _KIV_Event* e = list.Append();
            if (e == nullptr)
                return;
            e->s32RuleId = rule.s32RuleId;
            e->s32RuleType = KIV_RULE_AOI;
            if (b != nullptr)
                FillTarget(*b, &e->stTarget);
            std::memcpy(e->au8RulePart, &aoi, 56);
        };
        // Only the rule whose area the watcher watches hears of its changes.
        if ((bits & KIV_AOI_CHANGE_MASK) != 0 && slot == handle->watcher_slot &&
            handle->watcher.change_value > kChangeThreshold)
            raise(nullptr);
        const int target_bits = KIV_AOI_ENTER | KIV_AOI_LEAVE | KIV_AOI_PRESENCE | KIV_AOI_MOVE;
        // Rules that ask only for changes are done once that check has run.
        if ((bits & target_bits) == 0)
            continue;
        FixMinimums(rule.as32MinConfidence);
        EventMemory memory(handle, KIV_RULE_AOI, slot);
        // Enter and leave events are remembered per track so they are not raised on every call.
        const bool uses_map = (bits & (KIV_AOI_ENTER | KIV_AOI_LEAVE)) != 0;
        const bool movement_based = (bits & (KIV_AOI_ENTER | KIV_AOI_LEAVE | KIV_AOI_MOVE)) != 0;
        bool any_inside = false;
        for (unsigned i = 0; i < count; ++i) {
            BlobProperty_S const& b = handle->targets[i];
            if (!PassesClassFilter(b, filter->s32Enable, filter->s32AoiClassMask, filter->as32AoiMinConfidence) ||
                !PassesClassFilter(b, rule.s32FilterEnable, rule.s32ClassMask, rule.as32MinConfidence))
                continue;
            // Boxes are clipped to the handle's size before the overlap test with the rule's area.
            KIV_Polygon now_box = BoxPolygon(b.stRegion, handle->width, handle->height);
            const bool c = PolygonIntersec(&now_box, &aoi.stPolygon) != 0;
            if (c && (bits & KIV_AOI_PRESENCE))
                any_inside = true;
            if (movement_based) {
                if (!HasTrack(b))
                    continue;
                KIV_Polygon old_box = BoxPolygon(b.stOldRegion, handle->width, handle->height);
                const bool o = PolygonIntersec(&old_box, &aoi.stPolygon) != 0;
                // A move event needs the current box to meet the area and its centre to have
                // shifted more than kMinMovement.
                if (bits & KIV_AOI_MOVE) {
                    CPoint before = Centre(b.stOldRegion), now = Centre(b.stRegion);
                    if (!c || !DistanceJudgementCenter(&before, &now, kMinMovement))
                        continue;
                }
                const bool entered = c && !o, left = o && !c;
                const int el = bits & (KIV_AOI_ENTER | KIV_AOI_LEAVE);
                // Each enter/leave combination keeps only the transitions it asks for; a rule with
                // only the move bit passes here, so it fires on every call for every target inside
                // and moving.
                if ((el == KIV_AOI_ENTER && !entered) || (el == KIV_AOI_LEAVE && !left) ||
                    (el == (KIV_AOI_ENTER | KIV_AOI_LEAVE) && !entered && !left))
                    continue;
                // A rule with both bits fires on either, so the memory keeps
                // the kind: a leave after an enter is news, a second enter is not.
                const int kind = entered ? KIV_AOI_ENTER : KIV_AOI_LEAVE;
                // Refreshing renews a repeated event's time, so a track that keeps its kind stays
                // remembered as long as it is seen.
                if (uses_map && memory.Repeat(static_cast<uint32_t>(b.s32TrackId), kind, handle->cur_pts, true))
                    continue;
            } else if (!c) {
                // With only presence asked for, each call reports every target whose box meets the
                // area.
                continue; // presence alone reports the targets inside
            }
            raise(&b);
        }
        // Counts consecutive calls with any target inside: with duration 2, the 51st call raises
        // one event with no target and restarts the count; a call with nobody inside resets it.
        if (bits & KIV_AOI_PRESENCE) {
            uint32_t& counter = handle->presence[slot];
            if (any_inside) {
                ++counter;
                if (counter > kPresenceCallsPerSecond * static_cast<uint32_t>(aoi.s32Duration)) {
                    counter = 0;
                    raise(nullptr);
                }
            } else {
                counter = 0;
            }
        }
        // Only enter and leave events fill the memory.
        if (uses_map)
            memory.PurgeOlderThan(handle->cur_pts);
    }
    return list;
}

EventList SceneChangeDetect(KIVHandle* handle)
{
    EventList list;
    // Measures of a failed or refused run are zeros, not a picture.
    if (handle->store == nullptr || !handle->sp_cur_valid)
        return list;
    const SceneProperty& sp = handle->sp_cur;
    for (int slot = 0; slot < KIV_RULES_PER_TYPE; ++slot) {
        const _KIV_Rule& rule = handle->store->rules[KIV_RULE_AVD][slot];
        // Only the low 12 bits of the function mask are used, and a rule whose bits are all clear
        // is skipped.
        const int bits = rule.unPart.stAvd.s32FuncBits & 0xFFF;
        if (rule.s32RuleId == 0 || rule.s32Enable == 0 || bits == 0)
            continue;
        // The event carries its code in the rule part and a target type of -1, since these events
        // belong to the picture, not to a target.
        auto raise = [&](int32_t code) {
            _KIV_Event* e = list.Append();
            if (e == nullptr)
                return;
            e->s32RuleId = rule.s32RuleId;
            e->s32RuleType = KIV_RULE_AVD;
            e->stTarget.s32Type = -1;
            std::memcpy(e->au8RulePart, &code, sizeof code);
        };
        if ((bits & KIV_AVD_SCENE_CHANGE) && sp.change_score >= handle->thr_scene)
            raise(KIV_EVENT_SCENE_CHANGE);
        if ((bits & KIV_AVD_CLARITY) && sp.blur_value > handle->thr_clarity)
            raise(KIV_EVENT_CLARITY);
        if (bits & KIV_AVD_COLOR_CAST) {
            // Raised on a cast at or above the threshold, or on a jump from the previous run's
            // cast of more than half the threshold: with threshold 1.0, a move from 0.2 to 0.8 is
            // a jump.
            const bool cast = sp.cast_factor >= handle->thr_cast;
            const bool jump =
                handle->sp_prev_valid && std::fabs(sp.cast_factor - handle->sp_prev.cast_factor) > handle->thr_cast / 2;
            if (cast || jump)
                raise(KIV_EVENT_COLOR_CAST);
        }
    }
    return list;
}
