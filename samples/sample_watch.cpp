// Watchpost as a camera host drives it: the object detector with its test
// network on frames in video buffers, and the analytics engine on a short
// synthetic video with a tripwire, an area and an abnormal-video rule, the
// host passing its targets as the detector would. Every event is printed and
// a strip of annotated frames shows what happened.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IObjDetector.h"
#include "KIVlib.h"
#include "objdet_models.h"
#include "sample.h"
#include "sample_draw.h"
#include "visage_models.h"

namespace sample {

namespace {

using visage_models::YvuFrame;

// The video: the engine's 352x288 space doubled, 25 frames a second.
constexpr int kVideoW = 704, kVideoH = 576;
constexpr int kFrames = 130;
constexpr uint64_t kFrameUs = 40000;
constexpr int kCoveredFrom = 100; // someone covers the lens at 4 s

// Rules, in the engine's space.
constexpr int kTripwireId = 1, kAreaId = 2, kAvdId = 3;
const KIV_Point kLine[2] = {{176, 40}, {176, 270}};
const KIV_Point kArea[4] = {{196, 196}, {340, 196}, {340, 282}, {196, 282}};

const Rgb kWhite{255, 255, 255}, kRed{230, 40, 40}, kYellow{250, 210, 40}, kCyan{60, 220, 230};

std::string Seconds(uint64_t us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(us) / 1e6);
    return text;
}

// ------------------------------------------------------------ the detector

template <class T> void PrintResults(const char* kind, const std::vector<T>& list)
{
    for (const DetResult& r : list)
        std::printf("  %s: box (%d, %d, %d x %d) score %d track %d old box (%d, %d, %d x %d)\n", kind, r.x, r.y, r.w,
                    r.h, r.score, r.track_id, r.old_box.x, r.old_box.y, r.old_box.w, r.old_box.h);
}

// ------------------------------------------------------------ the video

struct Box {
    int x, y, w, h; // video pixels
};

// Where the two moving things are in frame k, if in view.
bool PersonAt(int k, Box* b)
{
    if (k >= kCoveredFrom)
        return false;
    *b = Box{60 + k * 6, 240, 44, 110};
    return true;
}

bool CarAt(int k, Box* b)
{
    if (k < 15 || k >= kCoveredFrom)
        return false;
    const int x = std::max(430, 720 - (k - 15) * 8);
    *b = Box{x, 430, 150, 72};
    return true;
}

// A street: a brick wall, a pavement, the person and the car. Sharp edges
// and balanced colours, so a normal frame raises no abnormal-video event.
void PaintScene(Canvas& c, int k)
{
    if (k >= kCoveredFrom) {
        c.Fill(0, 0, kVideoW, kVideoH, Rgb{8, 8, 8});
        return;
    }
    if (k >= kCoveredFrom) { // a fence seen from close by
        c.Fill(0, 0, kVideoW, kVideoH, Rgb{150, 150, 140});
        for (int x = 10; x < kVideoW; x += 40)
            c.Fill(x, 0, 14, kVideoH, Rgb{60, 70, 80});
        return;
    }
    c.Fill(0, 0, kVideoW, 380, Rgb{200, 200, 190}); // mortar
    for (int y = 0; y < 380; y += 24)
        for (int x = (y / 24) % 2 * -24; x < kVideoW; x += 48)
            c.Fill(x, y, 46, 22, ((x / 48 + y / 24) % 2) ? Rgb{170, 120, 110} : Rgb{110, 130, 170});
    c.Fill(0, 380, kVideoW, kVideoH - 380, Rgb{120, 120, 120});
    for (int x = 0; x < kVideoW; x += 64)
        c.Fill(x, 470, 32, 6, Rgb{230, 230, 230});
    Box b;
    if (CarAt(k, &b)) {
        c.Fill(b.x, b.y, b.w, b.h, Rgb{200, 40, 40});
        c.Fill(b.x + 20, b.y - 26, b.w - 50, 28, Rgb{60, 60, 90});
        c.Fill(b.x + 16, b.y + b.h - 12, 28, 24, Rgb{20, 20, 20});
        c.Fill(b.x + b.w - 44, b.y + b.h - 12, 28, 24, Rgb{20, 20, 20});
    }
    if (PersonAt(k, &b)) {
        c.Fill(b.x + 12, b.y, 20, 22, Rgb{230, 190, 160});
        c.Fill(b.x, b.y + 22, b.w, 50, Rgb{40, 70, 160});
        c.Fill(b.x + 6, b.y + 72, 12, b.h - 72, Rgb{40, 40, 40});
        c.Fill(b.x + 26, b.y + 72, 12, b.h - 72, Rgb{40, 40, 40});
    }
}

// The detector's view of frame k, as its tracker writes it: track ids and,
// as the older box, the box of 20 updates earlier (the first box until then).
template <class R> void Detect(std::vector<R>& list, bool (*at)(int, Box*), int k, int first, int score, int id)
{
    Box b, old;
    if (!at(k, &b))
        return;
    at(std::max(first, k - 20), &old);
    R r;
    r.x = b.x, r.y = b.y, r.w = b.w, r.h = b.h, r.score = score, r.track_id = id;
    r.old_box.x = old.x, r.old_box.y = old.y, r.old_box.w = old.w, r.old_box.h = old.h;
    list.push_back(r);
}

ImageResult Detections(int k)
{
    ImageResult r;
    Detect(r.persons, PersonAt, k, 0, 88, 1);
    Detect(r.cars, CarAt, k, 15, 76, 2);
    return r;
}

_KIV_Rule Rule(int id, int type)
{
    _KIV_Rule r;
    std::memset(&r, 0, sizeof r);
    r.s32Enable = 1;
    r.s32RuleId = id;
    r.s32RuleType = type;
    return r;
}

bool AddRules(void* h)
{
    _KIV_Rule line = Rule(kTripwireId, KIV_RULE_TRIPWIRE);
    line.unPart.stTripwire.s16StartX = kLine[0].x;
    line.unPart.stTripwire.s16StartY = kLine[0].y;
    line.unPart.stTripwire.s16EndX = kLine[1].x;
    line.unPart.stTripwire.s16EndY = kLine[1].y;
    line.unPart.stTripwire.s32Mode = 1;      // the centre's path crosses the line
    line.unPart.stTripwire.s32Direction = 0; // either way
    _KIV_Rule area = Rule(kAreaId, KIV_RULE_AOI);
    area.unPart.stAoi.s32EventBits = KIV_AOI_ENTER;
    area.unPart.stAoi.stPolygon.s32PointNum = 4;
    std::copy(std::begin(kArea), std::end(kArea), area.unPart.stAoi.stPolygon.astPoint);
    _KIV_Rule avd = Rule(kAvdId, KIV_RULE_AVD);
    avd.unPart.stAvd.s32FuncBits = KIV_AVD_SCENE_CHANGE | KIV_AVD_CLARITY | KIV_AVD_COLOR_CAST;
    KIV_AVD_PARA_S& p = avd.unPart.stAvd.stPara;
    p.s32SceneChangeEnable = p.s32ClarityEnable = p.s32ColorCastEnable = 1;
    p.s32SceneChangeLevel = p.s32ClarityLevel = p.s32ColorCastLevel = 50;
    avd.unPart.stAvd.s32Interval = 1;
    return KIV_AddRule(h, &line) == 0 && KIV_AddRule(h, &area) == 0 && KIV_AddRule(h, &avd) == 0;
}

std::string EventText(const _KIV_Event& e)
{
    const char* type = e.stTarget.s32Type == KIV_TARGET_PERSON ? "person"
                       : e.stTarget.s32Type == KIV_TARGET_CAR  ? "car"
                                                               : "bicycle";
    char text[160];
    if (e.s32RuleType == KIV_RULE_AVD) {
        int32_t code = 0;
        std::memcpy(&code, e.au8RulePart, sizeof code);
        const char* what = code == KIV_EVENT_SCENE_CHANGE ? "scene change"
                           : code == KIV_EVENT_CLARITY    ? "loss of clarity"
                           : code == KIV_EVENT_COLOR_CAST ? "colour cast"
                                                          : "abnormal video";
        std::snprintf(text, sizeof text, "rule %d abnormal video: %s (%#x)", e.s32RuleId, what, unsigned(code));
    } else {
        std::snprintf(text, sizeof text, "rule %d %s: %s track %d at (%d, %d, %d x %d)", e.s32RuleId,
                      e.s32RuleType == KIV_RULE_TRIPWIRE ? "tripwire" : "area", type, e.stTarget.s32Id,
                      e.stTarget.s16X, e.stTarget.s16Y, e.stTarget.s16W, e.stTarget.s16H);
    }
    return text;
}

std::string EventLabel(const _KIV_Event& e)
{
    if (e.s32RuleType == KIV_RULE_AVD) {
        int32_t code = 0;
        std::memcpy(&code, e.au8RulePart, sizeof code);
        return code == KIV_EVENT_SCENE_CHANGE ? "SCENE CHANGE" : code == KIV_EVENT_CLARITY ? "BLUR" : "COLOUR CAST";
    }
    return (e.s32RuleType == KIV_RULE_TRIPWIRE ? "TRIPWIRE #" : "AREA #") + std::to_string(e.stTarget.s32Id);
}

// One frame of the strip: the frame in the engine's space, the targets the
// engine reported and the events it raised.
struct Tile {
    int frame;
    Canvas picture{352, 288, Rgb{0, 0, 0}};
    std::vector<_KIV_Target> targets;
    std::vector<std::string> labels;
};

void DrawTile(Canvas& strip, const Tile& t, int x, int y)
{
    strip.Paste(t.picture, x, y, 352, 288);
    strip.Line(x + kLine[0].x, y + kLine[0].y, x + kLine[1].x, y + kLine[1].y, kYellow, 3);
    for (int i = 0; i < 4; ++i)
        strip.Line(x + kArea[i].x, y + kArea[i].y, x + kArea[(i + 1) % 4].x, y + kArea[(i + 1) % 4].y, kCyan, 2);
    for (const _KIV_Target& tg : t.targets) {
        strip.Box(x + tg.s16X, y + tg.s16Y, tg.s16W, tg.s16H, kWhite, 2);
        strip.Text(x + tg.s16X + 2, y + tg.s16Y + 3, "#" + std::to_string(tg.s32Id), kWhite, 1);
    }
    const bool fired = !t.labels.empty();
    if (fired)
        strip.Box(x, y, 352, 288, kRed, 4);
    strip.Text(x + 6, y + 296, "T=" + Seconds(uint64_t(t.frame) * kFrameUs) + "S", kWhite, 2);
    int line = 0;
    for (const std::string& l : t.labels)
        strip.Text(x + 110, y + 296 + 20 * line++, l, kRed, 2);
}

} // namespace

bool RunObjects(const Paths& paths, Summary& summary)
{
    const std::string model_dir = paths.out + "/watchpost_models";
    // The test network replays YOLO entries (a person and a car on landscape
    // frames): its result records are real decoder output, not a detection
    // of what the frame shows.
    std::string error = MakeDir(model_dir) ? objdet_models::WriteStandardModelDir(model_dir)
                                           : "cannot create " + model_dir;
    if (!error.empty()) {
        std::fprintf(stderr, "sample: %s\n", error.c_str());
        return false;
    }
    std::printf("object detector: model directory %s (test network: replays a person and a car)\n",
                model_dir.c_str());
    IObjDetector* d = Create(IObjDetector::DetectorMode(0x80020001u));
    if (d == nullptr || d->Init(nullptr, nullptr, model_dir.c_str(), kVideoW, kVideoH) != 0) {
        std::fprintf(stderr, "sample: object detector Init failed on %s\n", model_dir.c_str());
        if (d != nullptr)
            Destroy(d);
        return false;
    }
    d->EnableTracker(IObjDetector::TrackerMode(1), IObjDetector::TrackerType(0));
    // With one channel the calls alternate: the first of a cycle prepares the
    // network input and returns the kept result, the second runs the network.
    bool ok = true;
    for (int k = 0; k < 4 && ok; ++k) {
        YvuFrame frame(kVideoW, kVideoH, uint64_t(k) * kFrameUs, 110, YvuFrame::kVideoBuffer);
        Canvas scene(kVideoW, kVideoH, Rgb{0, 0, 0});
        PaintScene(scene, k);
        frame.Paint(scene.data(), kVideoW, kVideoH, 0, 0);
        ImageResult result;
        const int rc = frame.ok() ? d->DoDetect(frame.frame, result) : -1;
        std::printf("DoDetect frame %d: %d, %zu person(s), %zu car(s), %zu bicycle(s)\n", k, rc,
                    result.persons.size(), result.cars.size(), result.bikes.size());
        PrintResults("person", result.persons);
        PrintResults("car", result.cars);
        PrintResults("bicycle", result.bikes);
        summary.objects += int(result.persons.size() + result.cars.size() + result.bikes.size());
        ok = rc == 0;
    }
    Destroy(d);
    return ok;
}

bool RunAnalytics(const Paths& paths, Summary& summary)
{
    void* h = KIV_Create(352, 288, 352);
    if (h == nullptr || !AddRules(h)) {
        std::fprintf(stderr, "sample: analytics set-up failed\n");
        if (h != nullptr)
            KIV_Destory(h);
        return false;
    }
    std::printf("analytics: %d frames of %dx%d video, tripwire rule %d, area rule %d, abnormal-video rule %d\n",
                kFrames, kVideoW, kVideoH, kTripwireId, kAreaId, kAvdId);
    std::vector<_KIV_Event> events(size_t(KIV_GetEventlistSize()) / sizeof(_KIV_Event));
    std::vector<_KIV_Target> targets(size_t(KIV_GetTargetlistSize()) / sizeof(_KIV_Target));
    std::vector<Tile> tiles;
    Canvas scene(kVideoW, kVideoH, Rgb{0, 0, 0});
    bool ok = true;
    for (int k = 0; k < kFrames && ok; ++k) {
        // A covered lens gives a black frame: luma 0, below the range the
        // colour conversion writes.
        const bool covered = k >= kCoveredFrom;
        YvuFrame frame(kVideoW, kVideoH, uint64_t(k) * kFrameUs, covered ? 0 : 110, YvuFrame::kVideoBuffer);
        if (!frame.ok()) {
            std::fprintf(stderr, "sample: no video buffer for frame %d\n", k);
            ok = false;
            break;
        }
        PaintScene(scene, k);
        if (!covered)
            frame.Paint(scene.data(), kVideoW, kVideoH, 0, 0);
        const ImageResult result = Detections(k);
        if (KIV_Process(h, frame.frame, result) != 0) {
            std::fprintf(stderr, "sample: KIV_Process failed on frame %d\n", k);
            ok = false;
            break;
        }
        int n_targets = 0, n_events = 0;
        _KIV_EventFilter_Config filter = {};
        KIV_GetTarget_EXT(h, &n_targets, targets.data(), nullptr);
        KIV_GetEvent_EXT(h, &n_events, events.data(), &filter);
        Tile tile;
        tile.frame = k;
        for (int i = 0; i < n_events; ++i) {
            std::printf("  %ss frame %d: %s\n", Seconds(frame.frame.u64PTS).c_str(), k, EventText(events[size_t(i)]).c_str());
            tile.labels.push_back(EventLabel(events[size_t(i)]));
        }
        summary.events += n_events;
        // Every event frame goes into the strip, and every second of video.
        if (n_events > 0 || k % 25 == 12) {
            tile.picture.Paste(scene, 0, 0, 352, 288);
            tile.targets.assign(targets.begin(), targets.begin() + n_targets);
            tiles.push_back(std::move(tile));
        }
    }
    KIV_Destory(h);
    if (!ok)
        return false;
    // At most eight tiles: the frames with events stay, the latest others go.
    for (size_t i = tiles.size(); i-- > 0 && tiles.size() > 8;)
        if (tiles[i].labels.empty())
            tiles.erase(tiles.begin() + long(i));
    if (tiles.size() > 8)
        tiles.erase(tiles.begin() + 8, tiles.end());
    const int cols = 4, rows = int(tiles.size() + cols - 1) / cols;
    Canvas strip(cols * 360 + 8, rows * 368 + 36, Rgb{25, 25, 25});
    for (size_t i = 0; i < tiles.size(); ++i)
        DrawTile(strip, tiles[i], 8 + int(i % cols) * 360, 8 + int(i / cols) * 368);
    const int legend = rows * 368 + 12;
    strip.Text(8, legend, "TRIPWIRE RULE 1", kYellow, 2);
    strip.Text(220, legend, "AREA RULE 2 (ENTER)", kCyan, 2);
    strip.Text(480, legend, "TARGETS #TRACK", kWhite, 2);
    strip.Text(680, legend, "RED: EVENTS OF THE FRAME (RULE 3: ABNORMAL VIDEO)", kRed, 2);
    const std::string name = paths.out + "/watchpost_strip.png";
    if (strip.Write(name))
        std::printf("  wrote %s (%zu frames; red frames raised events)\n", name.c_str(), tiles.size());
    return true;
}

} // namespace sample
