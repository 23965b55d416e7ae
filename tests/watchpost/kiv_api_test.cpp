// The analytics engine through libWatchpost's exports, as a host drives it:
// frames in video buffers, detector results, rules, and the queries.

#include "kiv_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <thread>

using namespace kiv_test;

// The exchanged records are binding byte for byte.
static_assert(sizeof(_KIV_Rule) == 540, "");
// These offsets pin the exchanged records: the per-type part starts at byte 12 of a rule, so any
// change in a field's size or packing fails the build instead of misreading the host's bytes.
static_assert(offsetof(_KIV_Rule, unPart) == 12, "");
static_assert(offsetof(_KIV_Rule, s32FilterEnable) == 120, "");
static_assert(offsetof(_KIV_Rule, as32MinConfidence) == 128, "");
static_assert(offsetof(_KIV_Rule, au8Reserved) == 140, "");
static_assert(offsetof(KIV_TripwirePart, s32Direction) == 12, "");
static_assert(offsetof(KIV_TripwirePart, s32Mode) == 16, "");
static_assert(offsetof(KIV_AoiPart, stPolygon) == 8, "");
static_assert(offsetof(KIV_AvdPart, stPara) == 48, "");
static_assert(offsetof(KIV_AvdPart, s32Interval) == 104, "");
static_assert(sizeof(KIV_Polygon) == 44, "");
static_assert(sizeof(KIV_AVD_PARA_S) == 32, "");
static_assert(sizeof(_KIV_Target) == 516, "");
static_assert(offsetof(_KIV_Target, s16Confidence) == 12, "");
static_assert(offsetof(_KIV_Target, s32Type) == 16, "");
static_assert(sizeof(_KIV_Event) == 608, "");
static_assert(offsetof(_KIV_Event, stTarget) == 8, "");
static_assert(offsetof(_KIV_Event, au8RulePart) == 524, "");
static_assert(sizeof(_KIV_EventFilter_Config) == 36, "");
static_assert(offsetof(_KIV_EventFilter_Config, s32Enable) == 32, "");
static_assert(sizeof(KIV_AVD_ANALYSIS_DATA_S) == 44, "");
static_assert(offsetof(KIV_AVD_ANALYSIS_DATA_S, f32CastFactor) == 28, "");
static_assert(offsetof(KIV_AVD_ANALYSIS_DATA_S, f32FlatRatio) == 40, "");
static_assert(sizeof(BoxResult) == 20, "");
#if UINTPTR_MAX == 0xFFFFFFFFu
// DetResult holds a std::vector, whose size follows the pointer size, so these sizes are checked
// only on 32-bit builds.
static_assert(sizeof(DetResult) == 68, "DetResult on the camera");
static_assert(sizeof(CarResult) == 68 && sizeof(BikeResult) == 68, "");
static_assert(sizeof(PersonResult) == 220, "PersonResult on the camera");
static_assert(sizeof(ImageResult) == 48, "ImageResult on the camera");
#endif
static_assert(sizeof(SDCState) == 4, "");

namespace {

// Offsets are measured on a live object. reserved1's offset is computed from
// sizeof(std::vector<float>) so the check holds on any pointer size, and the person part begins
// right after the DetResult part. A default-constructed result must have its reserved bytes and
// plain fields all zero.
TEST(DetResultLayout, FieldsSitWhereTheHostExpectsThemAndStartZero)
{
    PersonResult p;
    const auto* base = reinterpret_cast<const unsigned char*>(&p);
    auto at = [&](const void* field) { return static_cast<size_t>(static_cast<const unsigned char*>(field) - base); };
    EXPECT_EQ(at(&p.score), 16u);
    EXPECT_EQ(at(&p.old_box), 20u);
    EXPECT_EQ(at(&p.reserved0), 40u);
    EXPECT_EQ(at(&p.track_id), 44u);
    EXPECT_EQ(at(&p.aux_values), 48u);
    EXPECT_EQ(at(&p.reserved1), 48u + sizeof(std::vector<float>));
    EXPECT_EQ(at(&p.person_reserved), sizeof(DetResult));
    for (uint8_t b : p.person_reserved)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(p.old_box.x | p.old_box.w | p.old_box.reserved | p.track_id | p.reserved1[1], 0);
    ImageResult r;
    EXPECT_EQ(r.caller_words[0] | r.caller_words[1] | r.caller_words[2], 0u);
}

class KivApiTest : public KivTest {};

TEST_F(KivApiTest, SizesAndTheCallsThatDoNothing)
{
    // 51600 = 100 * 516 and 182400 = 300 * 608, room for 100 targets and 300 events, the caps
    // tested below. KIV_Open, KIV_Close and KIV_BgForceUpdate take no handle and answer fixed
    // values.
    EXPECT_EQ(KIV_GetTargetlistSize(), 51600);
    EXPECT_EQ(KIV_GetEventlistSize(), 182400);
    EXPECT_EQ(KIV_Open(nullptr), 1);
    EXPECT_EQ(KIV_Close(), 0);
    EXPECT_EQ(KIV_BgForceUpdate(nullptr), 0);
}

TEST_F(KivApiTest, NullHandlesAreRefusedByEveryCall)
{
    _KIV_Rule rule = Tripwire(1, 0, 0, 10, 10, 1, 0);
    ImageResult result;
    Frame frame(64, 64);
    _KIV_Target targets[KIV_MAX_TARGETS];
    std::vector<_KIV_Event> events(KIV_MAX_EVENTS);
    _KIV_EventFilter_Config filter{};
    KIV_AVD_ANALYSIS_DATA_S data{};
    int count = 7;
    EXPECT_EQ(KIV_AddRule(nullptr, &rule), -1);
    EXPECT_EQ(KIV_DelRule(nullptr, 1), -1);
    EXPECT_EQ(KIV_DelAllRule(nullptr), -1);
    EXPECT_EQ(KIV_UpdateRule(nullptr, 1, &rule), -1);
    EXPECT_EQ(KIV_GetRule(nullptr, 1, &rule), -1);
    EXPECT_EQ(KIV_Process(nullptr, frame.At(0), result), -1);
    EXPECT_EQ(KIV_GetTarget_EXT(nullptr, &count, targets, nullptr), -1);
    EXPECT_EQ(count, 7) << "the count stays as it was";
    EXPECT_EQ(KIV_GetEvent_EXT(nullptr, &count, events.data(), &filter), -1);
    EXPECT_EQ(count, 0) << "the event count is cleared first";
    EXPECT_EQ(KIV_Get_AVD_AnalysisData(nullptr, &data), -1);
    testing::internal::CaptureStdout();
    // KIV_Destory accepts a null handle, returning 0 and still printing the success line, so it
    // can be called on a refused KIV_Create's result.
    EXPECT_EQ(KIV_Destory(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "KIV_Destory success!\n");

    // Null outputs on a real handle.
    Handle h;
    EXPECT_EQ(KIV_AddRule(h, nullptr), -1);
    EXPECT_EQ(KIV_UpdateRule(h, 1, nullptr), -1);
    EXPECT_EQ(KIV_GetRule(h, 1, nullptr), -1);
    EXPECT_EQ(KIV_GetTarget_EXT(h, nullptr, targets, nullptr), -1);
    EXPECT_EQ(KIV_GetTarget_EXT(h, &count, nullptr, nullptr), -1);
    EXPECT_EQ(KIV_GetEvent_EXT(h, nullptr, events.data(), &filter), -1);
    EXPECT_EQ(KIV_GetEvent_EXT(h, &count, nullptr, &filter), -1);
    EXPECT_EQ(KIV_GetEvent_EXT(h, &count, events.data(), nullptr), -1);
    EXPECT_EQ(KIV_Get_AVD_AnalysisData(h, nullptr), -1);
}

// Each older form prints its fixed deprecation line and sets the count to 0. The expected lines
// must match byte for byte, spacing included.
TEST_F(KivApiTest, OlderFormsAreRefusedEvenWithAHandle)
{
    Handle h;
    _KIV_Target targets[KIV_MAX_TARGETS];
    std::vector<_KIV_Event> events(KIV_MAX_EVENTS);
    _KIV_EventFilter_Config filter{};
    int min[3] = {0, 0, 0};
    struct Case {
        std::function<int(int*)> call;
        const char* line;
    } const cases[] = {
        {[&](int* c) { return KIV_GetTarget(h, c, targets); },
         "[KIV_GetTarget](KIV_HANDLE, int*, KIV_Target*) is deprecated!!!\n"},
        {[&](int* c) { return KIV_GetTarget(h, c, targets, min); },
         "[KIV_GetTarget](KIV_HANDLE, int*, KIV_Target*, int*) is deprecated!!!\n"},
        {[&](int* c) { return KIV_GetEvent(h, c, events.data(), &filter); },
         "[KIV_GetEvent](KIV_HANDLE,  int*, KIV_Event*, KIV_EventFilter_Config*) is deprecated!!!\n"},
    };
    for (const Case& c : cases) {
        int count = 5;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(&count), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(count, 0);
    }
}

// The cases accept 64 x 64 up to 1920 x 1024. They refuse sizes below 64, above those limits, 353
// x 288, 352 x 287 and negative ones, and every refusal starts with [Mistake]KIV_Create:. The line
// size must be at least the width. Every handle is destroyed, refused ones being null, and the
// live block count must return to the fixture's baseline after each case.
TEST_F(KivApiTest, CreateTakesOnlySizesTheMeasuresCanProcess)
{
    const struct {
        int w, h, line;
        bool ok;
    } cases[] = {{352, 288, 352, true},    {320, 240, 320, true},   {64, 64, 64, true},     {1920, 1024, 1920, true},
                 {0, 0, 0, false},         {63, 63, 63, false},     {64, 62, 64, false},    {1920, 1088, 1920, false},
                 {1922, 1024, 1922, false}, {353, 288, 353, false}, {352, 287, 352, false}, {-352, 288, -352, false},
                 // A line holds at least the width.
                 {352, 288, 384, true},    {352, 288, 351, false},  {352, 288, 10, false},  {352, 288, 0, false},
                 {352, 288, -1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " line " << c.line);
        testing::internal::CaptureStdout();
        void* h = KIV_Create(c.w, c.h, c.line);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(h != nullptr, c.ok);
        EXPECT_EQ(out.rfind("[Mistake]KIV_Create:", 0) == 0, !c.ok) << out;
        KIV_Destory(h);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_blocks_) << mpp_testing::LeakReport();
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(KIV_Create(352, 288, 10), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Mistake]KIV_Create:linesize:10 must not be smaller than width:352!\n");
}

// Every call made with a handle the library did not make, or has already
// released, is refused and touches nothing behind the pointer.
TEST_F(KivApiTest, StaleAndForeignHandlesAreRefused)
{
    // The stale handle is given a rule before it is destroyed, so it is refused even though it
    // once held state.
    void* stale = KIV_Create(352, 288, 352);
    ASSERT_NE(stale, nullptr);
    _KIV_Rule wire = Tripwire(1, 0, 100, 351, 100, 1, 0);
    ASSERT_EQ(KIV_AddRule(stale, &wire), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KIV_Destory(stale), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(mpp_testing::LiveBlockCount(), live_blocks_) << mpp_testing::LeakReport();

    // Something of a handle's size that the host made itself.
    std::vector<unsigned char> foreign_bytes(64 * 1024, 0x5A);
    // KIV_Create never made these 64 KiB filled with 0x5A. After all calls every byte must still
    // be 0x5A and no bad free may have been seen, KIV_Destory included.
    void* foreign = foreign_bytes.data();

    Frame frame(352, 288);
    PaintChecker(frame, 8);
    ImageResult result;
    result.persons.push_back(Person(1, 100, 100, 40, 40, 100, 90));
    _KIV_Target targets[KIV_MAX_TARGETS];
    std::vector<_KIV_Event> events(KIV_MAX_EVENTS);
    _KIV_EventFilter_Config filter{};
    KIV_AVD_ANALYSIS_DATA_S data{};
    _KIV_Rule rule = Tripwire(2, 0, 10, 351, 10, 1, 0), got{};
    struct Call {
        const char* name;
        std::function<int(void*)> call;
    } const calls[] = {
        {"AddRule", [&](void* h) { return KIV_AddRule(h, &rule); }},
        {"DelRule", [&](void* h) { return KIV_DelRule(h, 1); }},
        {"DelAllRule", [&](void* h) { return KIV_DelAllRule(h); }},
        {"UpdateRule", [&](void* h) { return KIV_UpdateRule(h, 1, &rule); }},
        {"GetRule", [&](void* h) { return KIV_GetRule(h, 1, &got); }},
        {"Process", [&](void* h) { return KIV_Process(h, frame.At(0), result); }},
        {"GetTarget_EXT", [&](void* h) { int n = 0; return KIV_GetTarget_EXT(h, &n, targets, nullptr); }},
        {"GetEvent_EXT", [&](void* h) { int n = 0; return KIV_GetEvent_EXT(h, &n, events.data(), &filter); }},
        {"Get_AVD_AnalysisData", [&](void* h) { return KIV_Get_AVD_AnalysisData(h, &data); }},
        {"Destory", [&](void* h) { return KIV_Destory(h); }},
    };
    for (void* h : {stale, foreign}) {
        for (const Call& c : calls) {
            SCOPED_TRACE(testing::Message() << c.name << (h == stale ? " on a released handle" : " on a foreign pointer"));
            testing::internal::CaptureStdout();
            EXPECT_EQ(c.call(h), -1);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(out.rfind("[Mistake]", 0), 0u) << out;
            EXPECT_EQ(out.find("success"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(std::count(foreign_bytes.begin(), foreign_bytes.end(), 0x5A), static_cast<long>(foreign_bytes.size()));
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
    // The host's own count: the event query clears it first, the target query leaves it.
    testing::internal::CaptureStdout();
    int count = 9;
    EXPECT_EQ(KIV_GetEvent_EXT(stale, &count, events.data(), &filter), -1);
    EXPECT_EQ(count, 0);
    count = 9;
    EXPECT_EQ(KIV_GetTarget_EXT(stale, &count, targets, nullptr), -1);
    EXPECT_EQ(count, 9);
    testing::internal::GetCapturedStdout();

    // A live handle next to them still works.
    Handle live;
    EXPECT_EQ(KIV_AddRule(live, &rule), 0);
    EXPECT_EQ(KIV_GetRule(live, 2, &got), 0);
}

// Handles made, used and released on several threads at once: each thread's
// handles work while they live, and none of them is taken once released.
TEST_F(KivApiTest, HandlesComeAndGoOnSeveralThreads)
{
    testing::internal::CaptureStdout();
    constexpr int kThreads = 4, kRounds = 20;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::vector<void*>> released(kThreads);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of failures and released, so the vectors need no lock
    // while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&failures, &released, t] {
            for (int i = 0; i < kRounds; ++i) {
                void* h = KIV_Create(64, 64, 64);
                // Rule id 1 + t differs per thread, so a handle whose rules got mixed with another
                // thread's would fail the id check.
                _KIV_Rule r = Tripwire(1 + t, 0, 10, 60, 10, 1, 0), got{};
                const bool ok = h != nullptr && KIV_AddRule(h, &r) == 0 && KIV_GetRule(h, 1 + t, &got) == 0 &&
                                got.s32RuleId == 1 + t && KIV_Destory(h) == 0;
                failures[t] += ok ? 0 : 1;
                released[t].push_back(h);
            }
        });
    for (std::thread& t : threads)
        t.join();
    // The check runs after all threads have joined, so any address reused by a later create in any
    // thread has been destroyed again by then.
    _KIV_Rule got{};
    for (const auto& handles : released)
        for (void* h : handles)
            EXPECT_EQ(KIV_GetRule(h, 1, &got), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// ------------------------------------------------------------------ rules

TEST_F(KivApiTest, RuleStoreAddsDeletesUpdatesAndFinds)
{
    // Each rule type holds five rules. The log names the slot as pRule[type][index], so the fifth
    // tripwire sits at index 4 and the sixth is refused.
    Handle h;
    testing::internal::CaptureStdout();
    for (int id = 1; id <= 5; ++id) {
        _KIV_Rule r = Tripwire(id, 0, 0, 10, 10, 1, 0);
        EXPECT_EQ(KIV_AddRule(h, &r), 0);
    }
    _KIV_Rule sixth = Tripwire(6, 0, 0, 10, 10, 1, 0);
    EXPECT_EQ(KIV_AddRule(h, &sixth), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[AddRule]RuleType:0, RuleCnt:5, [newAdd]pRule[0][4], newRuleID:5, AddRuleID:5\n"),
              std::string::npos);
    EXPECT_NE(out.find("[Mistake]Rule count has been reached max rule num:5.\n"), std::string::npos);

    // The freed slot is taken again, and the same id may live in another type.
    EXPECT_EQ(KIV_DelRule(h, 3), 0);
    EXPECT_EQ(KIV_DelRule(h, 3), -1);
    testing::internal::CaptureStdout();
    // Deleting id 3 freed index 2, which the next add reuses rather than appending.
    EXPECT_EQ(KIV_AddRule(h, &sixth), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pRule[0][2], newRuleID:6"), std::string::npos);
    _KIV_Rule area = Rect(6, KIV_AOI_ENTER, 0, 0, 50, 50);
    // Ids are unique only within a type, so id 6 is accepted again as an area rule.
    EXPECT_EQ(KIV_AddRule(h, &area), 0);
    _KIV_Rule got{};
    EXPECT_EQ(KIV_GetRule(h, 6, &got), 0);
    EXPECT_EQ(got.s32RuleType, KIV_RULE_AOI) << "the highest type holding the id";
    EXPECT_EQ(KIV_DelRule(h, 6), 0);
    EXPECT_EQ(KIV_GetRule(h, 6, &got), -1) << "both rules with the id are gone";

    // Update: found in the new rule's type, content replaced.
    _KIV_Rule moved = Tripwire(1, 5, 5, 100, 5, 0, 2);
    // UpdateRule looks for the id in the type of the body it is given. So a tripwire body replaces
    // tripwire 1 in place, while an area body for id 1 is refused.
    EXPECT_EQ(KIV_UpdateRule(h, 1, &moved), 0);
    ASSERT_EQ(KIV_GetRule(h, 1, &got), 0);
    EXPECT_EQ(got.unPart.stTripwire.s16EndX, 100);
    EXPECT_EQ(got.unPart.stTripwire.s32Direction, 2);
    _KIV_Rule as_area = Rect(1, KIV_AOI_ENTER, 0, 0, 9, 9);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KIV_UpdateRule(h, 1, &as_area), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Mistake]Cannot find ruleID:1 in ruleType:2.\n");
    _KIV_Rule clash = Tripwire(2, 0, 0, 1, 1, 1, 0);
    EXPECT_EQ(KIV_UpdateRule(h, 1, &clash), -1) << "id 2 already lives in the type";

    EXPECT_EQ(KIV_DelAllRule(h), 0);
    for (int id : {1, 2, 4, 5})
        EXPECT_EQ(KIV_GetRule(h, id, &got), -1);
}

// Ids must be positive, type 4 is unknown, and an area's polygon needs 3 to 10 points; each of
// these refusals prints one exact line. A presence duration of 200000000 or -1 is refused without
// a checked message. Type 1 takes id 2 once and refuses the same id a second time, naming where it
// lives.
TEST_F(KivApiTest, RuleCallsRefuseBadIdsTypesAndContent)
{
    Handle h;
    _KIV_Rule zero = Tripwire(0, 0, 0, 1, 1, 1, 0), negative = Tripwire(-4, 0, 0, 1, 1, 1, 0);
    _KIV_Rule type4 = Tripwire(1, 0, 0, 1, 1, 1, 0), type1 = Tripwire(2, 0, 0, 1, 1, 1, 0);
    type4.s32RuleType = 4;
    type1.s32RuleType = 1;
    _KIV_Rule again = type1;
    _KIV_Rule many = Rect(3, KIV_AOI_ENTER, 0, 0, 9, 9), none = Rect(4, KIV_AOI_ENTER, 0, 0, 9, 9);
    many.unPart.stAoi.stPolygon.s32PointNum = 11;
    none.unPart.stAoi.stPolygon.s32PointNum = -1;
    _KIV_Rule point = Area(8, KIV_AOI_ENTER, {{5, 5}}), segment = Area(9, KIV_AOI_ENTER, {{5, 5}, {50, 50}});
    _KIV_Rule empty = Area(10, KIV_AOI_ENTER, {}), triangle = Area(11, KIV_AOI_ENTER, {{5, 5}, {50, 5}, {5, 50}});
    _KIV_Rule long_stay = Rect(5, KIV_AOI_PRESENCE, 0, 0, 9, 9, 200000000);
    _KIV_Rule negative_stay = Rect(6, KIV_AOI_PRESENCE, 0, 0, 9, 9, -1);
    const struct {
        _KIV_Rule* rule;
        int want;
        const char* message;
    } cases[] = {
        {&zero, -1, "[Mistake]Rule ID:0 cannot be 0!\n"},
        {&negative, -1, "[Mistake]Rule ID:-4 cannot be negative!\n"},
        {&type4, -1, "[Mistake]Rule Type:4 is not supported!\n"},
        {&many, -1, "[Mistake]Polygon point number:11 must lie in 3..10!\n"},
        {&none, -1, "[Mistake]Polygon point number:-1 must lie in 3..10!\n"},
        // An area needs at least three corners.
        {&empty, -1, "[Mistake]Polygon point number:0 must lie in 3..10!\n"},
        {&point, -1, "[Mistake]Polygon point number:1 must lie in 3..10!\n"},
        {&segment, -1, "[Mistake]Polygon point number:2 must lie in 3..10!\n"},
        {&triangle, 0, nullptr},
        {&long_stay, -1, nullptr},
        {&negative_stay, -1, nullptr},
        {&type1, 0, nullptr},
        {&again, -1,
         "[Mistake]ruleID:2 has been exist!!!RuleType:1, RuleIndex:0, Please try again with another ruleID.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule->s32RuleId);
        testing::internal::CaptureStdout();
        EXPECT_EQ(KIV_AddRule(h, c.rule), c.want);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.message != nullptr) {
            EXPECT_EQ(out, c.message);
        }
    }
    _KIV_Rule got{};
    for (int id : {0, -4}) {
        EXPECT_EQ(KIV_DelRule(h, id), -1);
        EXPECT_EQ(KIV_UpdateRule(h, id, &type1), -1);
        EXPECT_EQ(KIV_GetRule(h, id, &got), -1);
    }
    // An update may not bring in what an add refuses.
    _KIV_Rule ok_area = Rect(7, KIV_AOI_ENTER, 0, 0, 9, 9);
    ASSERT_EQ(KIV_AddRule(h, &ok_area), 0);
    many.s32RuleId = 7;
    EXPECT_EQ(KIV_UpdateRule(h, 7, &many), -1);
    segment.s32RuleId = 7;
    EXPECT_EQ(KIV_UpdateRule(h, 7, &segment), -1);
    // Besides the polygon checks, a body whose own id is -7 is refused even though the id argument
    // 7 names a stored rule.
    ok_area.s32RuleId = -7;
    EXPECT_EQ(KIV_UpdateRule(h, 7, &ok_area), -1);
    EXPECT_EQ(KIV_GetRule(h, 7, &got), 0);
    EXPECT_EQ(got.unPart.stAoi.stPolygon.s32PointNum, 4) << "a refused update leaves the rule";
}

// ------------------------------------------------------------------ targets

// One frame of detections in a 704x576 video (the 352x288 space doubled).
struct Scene {
    // The frame is 704 x 576, twice the 352 x 288 space that targets are reported in, so boxes
    // given here come back halved. pts steps 40000 per call, 25 calls per 1,000,000.
    Frame frame{704, 576};
    ImageResult result;
    uint64_t pts = 0;

    int Process(void* h)
    {
        const int rc = KIV_Process(h, frame.At(pts), result);
        pts += 40000;
        return rc;
    }
};

// count starts at -1 and the vector is cut to the count returned; a negative count gives an empty
// list.
std::vector<_KIV_Target> Targets(void* h, int* minimums = nullptr)
{
    std::vector<_KIV_Target> t(KIV_MAX_TARGETS);
    int count = -1;
    EXPECT_EQ(KIV_GetTarget_EXT(h, &count, t.data(), minimums), 0);
    t.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return t;
}

// 60 persons, 50 cars and 10 bicycles exceed the 100-target cap. So persons come first, cars fill
// the last 40 places and bicycles are dropped. The car's 100, 60, 50, 40 in video pixels comes
// back halved as 50, 30, 25, 20.
TEST_F(KivApiTest, TargetsAreScaledOrderedCutAndClipped)
{
    Handle h;
    Scene s;
    for (int i = 0; i < 60; ++i)
        s.result.persons.push_back(Person(i + 1, 10, 10, 20, 20));
    CarResult car;
    car.x = 100, car.y = 60, car.w = 50, car.h = 40, car.score = 70, car.track_id = 500;
    s.result.cars.assign(50, car);
    s.result.bikes.assign(10, BikeResult{});
    ASSERT_EQ(s.Process(h), 0);
    std::vector<_KIV_Target> t = Targets(h);
    ASSERT_EQ(t.size(), 100u) << "60 persons, then 40 cars, no bicycle";
    EXPECT_EQ(t[0].s32Type, KIV_TARGET_PERSON);
    EXPECT_EQ(t[59].s32Id, 60);
    EXPECT_EQ(t[60].s32Type, KIV_TARGET_CAR);
    EXPECT_EQ(t[99].s32Type, KIV_TARGET_CAR);
    EXPECT_EQ(t[60].s16X, 50);
    EXPECT_EQ(t[60].s16Y, 30);
    EXPECT_EQ(t[60].s16W, 25);
    EXPECT_EQ(t[60].s16H, 20);
    EXPECT_EQ(t[60].s16Confidence, 70);

    // Clipping against the handle's size, boxes given in video pixels.
    const struct {
        int x, y, w, h;
        int16_t ox, oy, ow, oh;
    } cases[] = {
        {-20, 10, 40, 20, 0, 5, 10, 10},       // left of the frame: x 0, w unchanged
        {100, 100, 604, 20, 50, 50, 302, 10},  // ends exactly at the right edge
        {100, 100, 606, 20, 50, 50, 301, 10},  // one pixel further: two narrower
        {100, 500, 20, 78, 50, 250, 10, 37},   // one past the bottom
        {720, 100, 40, 20, 360, 50, 0, 10},    // wholly past the right edge: width 0, not negative
    };
    // Traced in the halved space: 100 + 606 becomes x 50, w 303 ending at 353, cut back to end at
    // 351 with width 301, while 604 ends at exactly 352 and keeps 302. 500 + 78 becomes y 250, h
    // 39, cut to end at 287 with height 37. A box starting at 360 keeps x 360 with its width
    // clamped at 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        s.result = ImageResult{};
        s.result.persons.push_back(Person(1, c.x, c.y, c.w, c.h));
        ASSERT_EQ(s.Process(h), 0);
        t = Targets(h);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].s16X, c.ox);
        EXPECT_EQ(t[0].s16Y, c.oy);
        EXPECT_EQ(t[0].s16W, c.ow);
        EXPECT_EQ(t[0].s16H, c.oh);
    }

    // Class minimums: 101 and -1 count as none.
    s.result = ImageResult{};
    s.result.persons.push_back(Person(1, 0, 0, 10, 10, 0, 0, 10));
    car.score = 10;
    s.result.cars.push_back(car);
    BikeResult bike;
    bike.score = 49;
    s.result.bikes.push_back(bike);
    bike.score = 50;
    s.result.bikes.push_back(bike);
    ASSERT_EQ(s.Process(h), 0);
    // The array is indexed person, car, bicycle. The minimum of 50 drops the bicycle scoring 49
    // and keeps the one scoring 50, so 3 of the 4 targets remain.
    int minimums[3] = {101, -1, 50};
    t = Targets(h, minimums);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[2].s32Type, KIV_TARGET_BIKE);
    EXPECT_EQ(minimums[0], 101) << "the caller's array is not changed";
    EXPECT_EQ(Targets(h).size(), 4u);

    // Targets describe only the last processed frame, so an empty result leaves none.
    s.result = ImageResult{};
    ASSERT_EQ(s.Process(h), 0);
    EXPECT_TRUE(Targets(h).empty());
}

TEST_F(KivApiTest, FramesWithoutASizeAreRefused)
{
    Handle h;
    Frame f(64, 64);
    Img_Frame bad = f.At(0);
    bad.u32Width = 0;
    // A frame with zero width or height is refused whatever result it carries.
    EXPECT_EQ(KIV_Process(h, bad, ImageResult{}), -1);
    bad = f.At(0);
    bad.u32Height = 0;
    EXPECT_EQ(KIV_Process(h, bad, ImageResult{}), -1);
}

// ------------------------------------------------------------------ tripwires

// A 40x40 person (352x288 space) whose centre moved from `before` to `now`.
void Walk(Scene& s, int id, int bx, int by, int nx, int ny)
{
    // Centres are given in the 352 x 288 space. The box corner is centre - 20, doubled into video
    // pixels with an 80-pixel side, so centre (100, 110) gives video corner (160, 180) and a
    // reported target at x 80 with width 40.
    s.result = ImageResult{};
    s.result.persons.push_back(Person(id, 2 * (nx - 20), 2 * (ny - 20), 80, 80, 2 * (bx - 20), 2 * (by - 20)));
}

// The wire runs along y = 100 from x 50 to 300. Its direction is 0 for both ways, 2 for downward
// only and 1 for upward only, and the event's part word at byte 12 gives the crossing: 2 going
// down, 1 going up. Within 5 s a rule does not repeat the crossing it last reported for a track,
// but a crossing the other way is new.
TEST_F(KivApiTest, TripwireCountsEachCrossingOnceInItsDirection)
{
    Handle h;
    _KIV_Rule both = Tripwire(1, 50, 100, 300, 100, 1, 0);
    _KIV_Rule down_only = Tripwire(2, 50, 100, 300, 100, 1, 2);
    _KIV_Rule up_only = Tripwire(3, 50, 100, 300, 100, 1, 1);
    for (_KIV_Rule* r : {&both, &down_only, &up_only})
        ASSERT_EQ(KIV_AddRule(h, r), 0);
    Scene s;
    struct Step {
        uint64_t pts;
        int by, ny;                 // centre y before and now (x stays 100)
        std::vector<int> rule_ids;  // events expected, in order
        std::vector<int> directions;
    } const steps[] = {
        {0, 90, 110, {1, 2}, {2, 2}},                 // down across: both ways reports 2
        {40000, 92, 112, {}, {}},                     // still the same crossing
        {80000, 110, 90, {1, 3}, {1, 1}},             // back up
        {120000, 90, 110, {1}, {2}},                  // down again: only the rule that saw it go up
        {160000, 90, 110, {}, {}},                    //
        {5200000, 150, 160, {}, {}},                  // away from the line: memory older than 5 s is purged
        {5300000, 90, 110, {1, 2}, {2, 2}},           // the same direction counts again
    };
    // Each step sets pts itself, so the 5-second gaps are exact rather than built from 40000
    // steps.
    for (const Step& st : steps) {
        SCOPED_TRACE(st.pts);
        s.pts = st.pts;
        Walk(s, 7, 100, st.by, 100, st.ny);
        ASSERT_EQ(s.Process(h), 0);
        Events e = GetEvents(h);
        ASSERT_EQ(e.rc, 0);
        ASSERT_EQ(e.list.size(), st.rule_ids.size());
        for (size_t i = 0; i < e.list.size(); ++i) {
            EXPECT_EQ(e.list[i].s32RuleId, st.rule_ids[i]);
            EXPECT_EQ(e.list[i].s32RuleType, KIV_RULE_TRIPWIRE);
            EXPECT_EQ(RulePartWord(e.list[i], 12), st.directions[i]);
            EXPECT_EQ(e.list[i].stTarget.s32Id, 7);
            EXPECT_EQ(e.list[i].stTarget.s16X, 80);
            EXPECT_EQ(e.list[i].stTarget.s16W, 40);
            EXPECT_EQ(e.list[i].stTarget.s32Type, KIV_TARGET_PERSON);
        }
    }
}

// Movement is the distance between the old and new centres and must exceed 5. (3, 4) is exactly 5
// and raises nothing, while (5, 1) is about 5.10 and counts even though it starts on the line. Id
// 0 is treated as untracked.
TEST_F(KivApiTest, TripwireNeedsATrackAndAMovementAboveFive)
{
    Handle h;
    _KIV_Rule wire = Tripwire(1, 50, 100, 300, 100, 1, 0);
    ASSERT_EQ(KIV_AddRule(h, &wire), 0);
    Scene s;
    const struct {
        int id, bx, by, nx, ny;
        size_t events;
    } cases[] = {
        {1, 100, 98, 103, 102, 0}, // moved (3, 4): exactly 5
        {2, 100, 100, 105, 101, 1}, // moved (5, 1) from a point on the line: touching counts
        {0, 100, 90, 100, 110, 0},  // untracked: no earlier box of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Walk(s, c.id, c.bx, c.by, c.nx, c.ny);
        ASSERT_EQ(s.Process(h), 0);
        EXPECT_EQ(GetEvents(h).list.size(), c.events);
    }
}

// Mode 0 fires on every call while the box lies on the line and has moved, here 10 along it. The
// rule's class filter admits persons. The host's own filter in GetEvents, cars only, then hides
// the person's events.
TEST_F(KivApiTest, TouchModeTripwireFiresOnEveryCallWhileTheBoxIsOnTheLine)
{
    Handle h;
    _KIV_Rule wire = Tripwire(1, 50, 100, 300, 100, 0, 0);
    wire.s32FilterEnable = 1;
    wire.s32ClassMask = KIV_TARGET_PERSON;
    wire.as32MinConfidence[0] = 200; // stored back as 0: every person passes
    ASSERT_EQ(KIV_AddRule(h, &wire), 0);
    Scene s;
    for (int i = 0; i < 3; ++i) {
        Walk(s, 4, 100 + 10 * i, 100, 110 + 10 * i, 100);
        ASSERT_EQ(s.Process(h), 0);
        Events e = GetEvents(h);
        ASSERT_EQ(e.list.size(), 1u) << i;
        EXPECT_EQ(RulePartWord(e.list[0], 12), 1) << "moving along the line is no side";
    }
    _KIV_Rule stored{};
    ASSERT_EQ(KIV_GetRule(h, 1, &stored), 0);
    EXPECT_EQ(stored.as32MinConfidence[0], 0);
    Walk(s, 4, 100, 100, 100, 100);
    ASSERT_EQ(s.Process(h), 0);
    EXPECT_TRUE(GetEvents(h).list.empty()) << "standing on the line is no movement";

    // The host's filter: cars only.
    _KIV_EventFilter_Config cars_only{};
    cars_only.s32Enable = 1;
    cars_only.s32TripwireClassMask = KIV_TARGET_CAR;
    Walk(s, 4, 100, 100, 110, 100);
    ASSERT_EQ(s.Process(h), 0);
    EXPECT_TRUE(GetEvents(h, cars_only).list.empty());
}

// ------------------------------------------------------------------ areas

TEST_F(KivApiTest, AreaEnterAndLeaveFireOncePerTrack)
{
    // Each rule remembers, per track, the last transition it reported, enter or leave, and
    // repeating it within 5 s raises nothing. So coming back in after leaving fires the combined
    // rule 3, whose last report was a leave, but not rule 1, which last reported an enter.
    Handle h;
    _KIV_Rule enter = Rect(1, KIV_AOI_ENTER, 100, 100, 200, 200);
    _KIV_Rule leave = Rect(2, KIV_AOI_LEAVE, 100, 100, 200, 200);
    _KIV_Rule either = Rect(3, KIV_AOI_ENTER | KIV_AOI_LEAVE, 100, 100, 200, 200);
    for (_KIV_Rule* r : {&enter, &leave, &either})
        ASSERT_EQ(KIV_AddRule(h, r), 0);
    Scene s;
    struct Step {
        uint64_t pts;
        int bx, nx; // centre x before and now, y stays 150
        std::vector<int> rule_ids;
    } const steps[] = {
        {0, 50, 130, {1, 3}},        // in from outside
        {40000, 50, 130, {}},        // the same condition again
        {80000, 130, 50, {2, 3}},    // out: "either" fires on the leave too
        {160000, 130, 50, {}},       // each qualifying call refreshes the memory
        {200000, 50, 130, {3}},      // back in soon: a new enter for "either" only
        {5300000, 20, 20, {}},       // nothing qualifies: memory older than 5 s is purged
        {5340000, 130, 50, {2, 3}},  // so the track counts again
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.pts);
        s.pts = st.pts;
        Walk(s, 9, st.bx, 150, st.nx, 150);
        ASSERT_EQ(s.Process(h), 0);
        Events e = GetEvents(h);
        std::vector<int> ids;
        for (const _KIV_Event& ev : e.list) {
            ids.push_back(ev.s32RuleId);
            EXPECT_EQ(ev.s32RuleType, KIV_RULE_AOI);
            EXPECT_EQ(ev.stTarget.s32Id, 9);
        }
        EXPECT_EQ(ids, st.rule_ids);
    }
}

// With duration 2 the presence event comes on call 51 only, and with duration 1 it comes on call
// 26 in the next test: once the count of calls with someone inside passes 25 per unit. The
// presence event carries no target (id and type 0) and holds the rule's mode and duration in its
// part.
TEST_F(KivApiTest, PresenceCountsCallsWithSomeoneInsideAndReportsOnlyThem)
{
    Handle h;
    _KIV_Rule stay = Rect(1, KIV_AOI_PRESENCE, 100, 100, 200, 200, 2);
    ASSERT_EQ(KIV_AddRule(h, &stay), 0);
    Scene s;
    s.result.persons.push_back(Person(1, 260, 260, 40, 40, 260, 260)); // inside
    s.result.persons.push_back(Person(2, 600, 40, 40, 40, 600, 40));   // outside
    // Person 1's box, 260..300 in video pixels, lies inside the area, which is 200..400 once
    // doubled; person 2's box at 600, 40 lies outside.
    for (int call = 1; call <= 51; ++call) {
        ASSERT_EQ(s.Process(h), 0);
        Events e = GetEvents(h);
        const size_t presence = call == 51 ? 1 : 0;
        ASSERT_EQ(e.list.size(), 1 + presence) << "call " << call;
        EXPECT_EQ(e.list[0].stTarget.s32Id, 1) << "only the target inside";
        if (presence) {
            EXPECT_EQ(e.list[1].stTarget.s32Id, 0);
            EXPECT_EQ(e.list[1].stTarget.s32Type, 0);
            EXPECT_EQ(RulePartWord(e.list[1], 0), KIV_AOI_PRESENCE);
            EXPECT_EQ(RulePartWord(e.list[1], 4), 2) << "the duration";
        }
    }
    // Leaving the area resets the count.
    s.result.persons.resize(1);
    s.result.persons[0] = Person(1, 600, 40, 40, 40, 600, 40);
    ASSERT_EQ(s.Process(h), 0);
    EXPECT_TRUE(GetEvents(h).list.empty());
}

// Both rules count the same person each on their own and reach duration 1 together on call 26.
TEST_F(KivApiTest, EachPresenceRuleKeepsItsOwnCount)
{
    Handle h;
    _KIV_Rule first = Rect(1, KIV_AOI_PRESENCE, 100, 100, 200, 200, 1);
    _KIV_Rule second = Rect(2, KIV_AOI_PRESENCE, 0, 0, 351, 287, 1);
    ASSERT_EQ(KIV_AddRule(h, &first), 0);
    ASSERT_EQ(KIV_AddRule(h, &second), 0);
    Scene s;
    s.result.persons.push_back(Person(1, 260, 260, 40, 40, 260, 260));
    for (int call = 1; call <= 26; ++call) {
        ASSERT_EQ(s.Process(h), 0);
        int presence = 0;
        for (const _KIV_Event& e : GetEvents(h).list)
            presence += e.stTarget.s32Id == 0 ? 1 : 0;
        EXPECT_EQ(presence, call == 26 ? 2 : 0) << "call " << call;
    }
}

// Movement inside fires at 6 per call and not at 4, the same threshold above 5 as the tripwire.
TEST_F(KivApiTest, MovementInsideFiresOnEveryCall)
{
    Handle h;
    _KIV_Rule move = Rect(1, KIV_AOI_MOVE, 100, 100, 200, 200);
    ASSERT_EQ(KIV_AddRule(h, &move), 0);
    Scene s;
    for (int i = 0; i < 3; ++i) {
        Walk(s, 3, 120 + 6 * i, 150, 126 + 6 * i, 150);
        ASSERT_EQ(s.Process(h), 0);
        EXPECT_EQ(GetEvents(h).list.size(), 1u);
    }
    Walk(s, 3, 120, 150, 124, 150);
    ASSERT_EQ(s.Process(h), 0);
    EXPECT_TRUE(GetEvents(h).list.empty()) << "4 is not a movement";
}

// Each of the 100 persons moves from centre (100, 100) to (110, 100) along the touch-mode wires at
// y 100. That gives 3 * 100 = 300 tripwire events, which fill the list. Events are ordered rule by
// rule, so the area rule's events, which come after, are dropped.
TEST_F(KivApiTest, EventsAreCutAtThreeHundredInListOrder)
{
    Handle h;
    for (int id = 1; id <= 3; ++id) {
        _KIV_Rule wire = Tripwire(id, 0, 100, 351, 100, 0, 0);
        ASSERT_EQ(KIV_AddRule(h, &wire), 0);
    }
    _KIV_Rule move = Rect(10, KIV_AOI_MOVE, 0, 0, 351, 287);
    ASSERT_EQ(KIV_AddRule(h, &move), 0);
    Scene s;
    for (int i = 0; i < 100; ++i)
        s.result.persons.push_back(Person(i + 1, 2 * 90, 2 * 80, 80, 80, 2 * 80, 2 * 80));
    ASSERT_EQ(s.Process(h), 0);
    Events e = GetEvents(h);
    ASSERT_EQ(e.list.size(), 300u) << "300 tripwire events, the area events are dropped";
    EXPECT_EQ(e.list[0].s32RuleId, 1);
    EXPECT_EQ(e.list[299].s32RuleId, 3);
    EXPECT_EQ(e.list[299].stTarget.s32Id, 100);
}

// ------------------------------------------------------------------ due frames

TEST_F(KivApiTest, ImageWorkRunsOnDueFramesOnly)
{
    Handle h;
    _KIV_Rule avd = Avd(1, KIV_AVD_CLARITY);
    testing::internal::CaptureStdout();
    ASSERT_EQ(KIV_AddRule(h, &avd), 0);
    testing::internal::GetCapturedStdout();
    Frame f(704, 576);
    PaintChecker(f, 14);
    // wrap is 2^32, so the last three pts straddle the point where a 32-bit value would roll over.
    const uint64_t wrap = uint64_t{1} << 32;
    const struct {
        uint64_t pts;
        bool due;
    } steps[] = {
        {5000000, true},              // the first frame
        {5999999, false},             // 999,999 later
        {6000000, true},              // 1,000,000 later
        {6500000, false},
        {400000, true},               // backwards: a restarted stream
        {1399999, false},
        {1400000, true},
        {wrap - 300000, true},        // a jump far ahead
        {wrap + 699999, false},       // across 2^32
        {wrap + 700000, true},
    };
    size_t jobs = vb_vgs_testing::CallCount(vb_vgs_testing::Op::EndJob);
    for (const auto& st : steps) {
        SCOPED_TRACE(st.pts);
        ASSERT_EQ(KIV_Process(h, f.At(st.pts), ImageResult{}), 0);
        const size_t now = vb_vgs_testing::CallCount(vb_vgs_testing::Op::EndJob);
        EXPECT_EQ(now - jobs, st.due ? 1u : 0u);
        jobs = now;
    }
}

// Declared here so they can be used before their definitions further down.
std::vector<int> AvdCodes(const Events& e);
bool Has(const std::vector<int>& codes, int code);

// Every successful run sees a cut to the other checkerboard; a failed scale
// in between must neither raise the last run's events again nor use up the
// frame's turn.
TEST_F(KivApiTest, AFailedScaleLeavesTheFrameDueAndRaisesNothing)
{
    Handle h;
    _KIV_Rule avd = Avd(1, KIV_AVD_SCENE_CHANGE | KIV_AVD_CLARITY);
    testing::internal::CaptureStdout();
    ASSERT_EQ(KIV_AddRule(h, &avd), 0);
    Frame f(704, 576);
    bool inverted = false;
    PaintChecker(f, 14, inverted);
    ASSERT_EQ(KIV_Process(h, f.At(0), ImageResult{}), 0);
    EXPECT_TRUE(GetEvents(h).list.empty());
    using vb_vgs_testing::Op;
    const struct {
        Op op;
        int code;
        int want;
    } faults[] = {{Op::GetBlock, 0, -1},
                  {Op::BeginJob, HI_ERR_VGS_NOBUF, HI_ERR_VGS_NOBUF},
                  {Op::AddScaleTask, HI_ERR_VGS_ILLEGAL_PARAM, HI_ERR_VGS_ILLEGAL_PARAM},
                  {Op::EndJob, HI_ERR_VGS_NOT_PERM, HI_ERR_VGS_NOT_PERM}};
    // Every fault frame comes 2,000,000 after the last run, so it is due. The retry 1000 later
    // must still be due, proving the fault did not use up the turn. The retry reports a scene
    // change against the last successfully measured pattern, which each fault's repaint inverted.
    uint64_t pts = 1000000;
    for (const auto& c : faults) {
        SCOPED_TRACE(static_cast<int>(c.op));
        inverted = !inverted;
        PaintChecker(f, 14, inverted);
        vb_vgs_testing::FailNth(c.op, 1, c.code);
        EXPECT_EQ(KIV_Process(h, f.At(pts), ImageResult{}), c.want);
        EXPECT_TRUE(GetEvents(h).list.empty()) << "a frame that was not measured raises nothing";
        // jobs is read after the failed call, so exactly one more EndJob shows that the retry ran
        // its own scale job.
        const size_t jobs = vb_vgs_testing::CallCount(Op::EndJob);
        EXPECT_EQ(KIV_Process(h, f.At(pts + 1000), ImageResult{}), 0);
        EXPECT_EQ(vb_vgs_testing::CallCount(Op::EndJob), jobs + 1) << "the next frame is still due";
        const std::vector<int> codes = AvdCodes(GetEvents(h));
        EXPECT_EQ(codes, std::vector<int>{KIV_EVENT_SCENE_CHANGE}) << "the retried frame is measured";
        pts += 2000000;
    }
    testing::internal::GetCapturedStdout();
}

// ------------------------------------------------------------------ abnormal video

std::vector<int> AvdCodes(const Events& e)
{
    std::vector<int> codes;
    for (const _KIV_Event& ev : e.list) {
        EXPECT_EQ(ev.s32RuleType, KIV_RULE_AVD);
        EXPECT_EQ(ev.stTarget.s32Type, -1);
        codes.push_back(RulePartWord(ev, 0));
    }
    return codes;
}

bool Has(const std::vector<int>& codes, int code)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST_F(KivApiTest, AbnormalVideoOnFramesASecondApart)
{
    Handle h;
    _KIV_Rule avd = Avd(1, KIV_AVD_SCENE_CHANGE | KIV_AVD_CLARITY | KIV_AVD_COLOR_CAST);
    testing::internal::CaptureStdout();
    ASSERT_EQ(KIV_AddRule(h, &avd), 0);
    testing::internal::GetCapturedStdout();
    // The buffer is filled with 0xFF first, so a query that wrote nothing could not pass for
    // zeros.
    KIV_AVD_ANALYSIS_DATA_S data{};
    std::memset(&data, 0xFF, sizeof data);
    ASSERT_EQ(KIV_Get_AVD_AnalysisData(h, &data), 0);
    const KIV_AVD_ANALYSIS_DATA_S zeros{};
    EXPECT_EQ(std::memcmp(&data, &zeros, sizeof data), 0) << "a fresh handle has no measures";

    Frame f(704, 576);
    uint64_t pts = 0;
    // Each run paints, processes a due frame 1,000,000 after the last one and returns the event
    // codes, leaving the latest measures in data.
    auto run = [&](const std::function<void()>& paint) {
        paint();
        EXPECT_EQ(KIV_Process(h, f.At(pts), ImageResult{}), 0);
        pts += 1000000;
        EXPECT_EQ(KIV_Get_AVD_AnalysisData(h, &data), 0);
        return AvdCodes(GetEvents(h));
    };
    auto normal = [&] { PaintChecker(f, 14); };
    EXPECT_TRUE(run(normal).empty()) << "the first frame raises nothing";
    EXPECT_TRUE(run(normal).empty()) << "a sharp, balanced, unchanged scene";
    EXPECT_LT(data.f32BlurValue, 4.0f);
    EXPECT_LT(data.f32ChangeScore, 0.001f);
    EXPECT_LT(data.f32CastFactor, 1.0f);

    // A flat grey frame has no edges, so the blur reaches 100 and the flat ratio is 1; with
    // neutral chroma there is no cast.
    std::vector<int> codes = run([&] { f.Paint([](uint32_t, uint32_t) { return uint8_t{128}; }, Neutral); });
    EXPECT_TRUE(Has(codes, KIV_EVENT_CLARITY)) << "a flat frame has no sharp edge";
    EXPECT_EQ(data.f32BlurValue, 100.0f);
    EXPECT_EQ(data.f32FlatRatio, 1.0f);
    EXPECT_EQ(data.f32CastFactor, 0.0f);

    run(normal);
    codes = run([&] {
        // Luma keeps a checker, so clarity stays normal, while the two chroma values sit at
        // 176..183 and 89..96, far from the midpoint 128.
        f.Paint([](uint32_t x, uint32_t y) { return static_cast<uint8_t>(((x / 14 + y / 14) % 2) ? 40 : 220); },
                [](uint32_t x, uint32_t) -> std::pair<uint8_t, uint8_t> {
                    return {static_cast<uint8_t>(176 + x % 8), static_cast<uint8_t>(96 - x % 8)};
                });
    });
    EXPECT_TRUE(Has(codes, KIV_EVENT_COLOR_CAST)) << "a strong red cast";
    EXPECT_FALSE(Has(codes, KIV_EVENT_CLARITY));
    EXPECT_GT(data.f32CastOffsetA, 10.0f);

    run(normal);
    codes = run([&] { PaintChecker(f, 14, true); });
    EXPECT_TRUE(Has(codes, KIV_EVENT_SCENE_CHANGE)) << "a cut to another scene";
    EXPECT_FALSE(Has(codes, KIV_EVENT_CLARITY));

    run(normal);
    // After a normal frame, an all-black frame scores the full 1. Black against black must score
    // no change and no NaN, although neither frame has any variance.
    codes = run([&] { f.Paint([](uint32_t, uint32_t) { return uint8_t{0}; }, Neutral); });
    EXPECT_TRUE(Has(codes, KIV_EVENT_SCENE_CHANGE)) << "a covered lens";
    EXPECT_EQ(data.f32ChangeScore, 1.0f);
    codes = run([&] { f.Paint([](uint32_t, uint32_t) { return uint8_t{0}; }, Neutral); });
    EXPECT_FALSE(Has(codes, KIV_EVENT_SCENE_CHANGE)) << "black after black is no change";
    EXPECT_FALSE(std::isnan(data.f32ChangeScore));

    // Not due: no abnormal-video events, the measures stay.
    const float blur = data.f32BlurValue;
    EXPECT_EQ(KIV_Process(h, f.At(pts - 500000), ImageResult{}), 0);
    EXPECT_TRUE(GetEvents(h).list.empty());
    EXPECT_EQ(KIV_Get_AVD_AnalysisData(h, &data), 0);
    EXPECT_EQ(data.f32BlurValue, blur);
}

TEST_F(KivApiTest, ANewAbnormalVideoRuleStartsFromAFreshReference)
{
    Handle h;
    Frame f(704, 576);
    _KIV_Rule avd = Avd(1, KIV_AVD_SCENE_CHANGE | KIV_AVD_COLOR_CAST);
    testing::internal::CaptureStdout();
    ASSERT_EQ(KIV_AddRule(h, &avd), 0);
    PaintChecker(f, 14);
    ASSERT_EQ(KIV_Process(h, f.At(0), ImageResult{}), 0);
    ASSERT_EQ(KIV_Process(h, f.At(1000000), ImageResult{}), 0);
    EXPECT_TRUE(GetEvents(h).list.empty());
    // The rule is replaced while the scene changes: the first run after it
    // takes a reference, it does not compare with the scene before.
    ASSERT_EQ(KIV_UpdateRule(h, 1, &avd), 0);
    PaintChecker(f, 14, true);
    ASSERT_EQ(KIV_Process(h, f.At(2000000), ImageResult{}), 0);
    EXPECT_TRUE(GetEvents(h).list.empty());
    // The second run after the update compares the inverted scene with itself, so it stays quiet
    // too.
    ASSERT_EQ(KIV_Process(h, f.At(3000000), ImageResult{}), 0);
    EXPECT_TRUE(GetEvents(h).list.empty());
    testing::internal::GetCapturedStdout();
}

// ------------------------------------------------------------------ object watcher

TEST_F(KivApiTest, WatcherSeesAChangeInsideItsAreaOnly)
{
    Handle h;
    _KIV_Rule watch = Rect(1, 0x04, 100, 100, 200, 200);
    _KIV_Rule other = Rect(2, 0x08, 0, 0, 50, 50); // a later change rule: not watched
    ASSERT_EQ(KIV_AddRule(h, &watch), 0);
    ASSERT_EQ(KIV_AddRule(h, &other), 0);
    Frame f(704, 576);
    uint64_t pts = 0;
    auto run = [&](const std::function<void(Frame&)>& paint) {
        PaintChecker(f, 14);
        paint(f);
        EXPECT_EQ(KIV_Process(h, f.At(pts), ImageResult{}), 0);
        pts += 1000000;
        return GetEvents(h).list;
    };
    // box paints a 60 x 60 grey square in video pixels. At (300, 300) it covers 150..180 of the
    // 352 x 288 space, inside the watched 100..200; at (600, 40) it covers 300..330 by 20..50,
    // which is outside.
    auto box = [](uint32_t x0, uint32_t y0) {
        return [=](Frame& fr) {
            for (uint32_t y = y0; y < y0 + 60; ++y)
                for (uint32_t x = x0; x < x0 + 60; ++x)
                    fr.Y(x, y) = 128;
        };
    };
    auto nothing = [](Frame&) {};
    auto both = [&](Frame& fr) {
        box(300, 300)(fr);
        box(600, 40)(fr);
    };
    EXPECT_TRUE(run(nothing).empty()) << "the first run only copies";
    EXPECT_TRUE(run(nothing).empty()) << "unchanged";
    // The change is found against the copy from the last due run, and that copy is then replaced,
    // so the square staying put raises nothing on the next run.
    std::vector<_KIV_Event> e = run(box(300, 300)); // inside (150..180 in the space)
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].s32RuleId, 1);
    EXPECT_EQ(e[0].stTarget.s32Id, 0);
    const _KIV_Target no_target{};
    EXPECT_EQ(std::memcmp(&e[0].stTarget, &no_target, sizeof no_target), 0) << "type 0 and zeros";
    EXPECT_EQ(RulePartWord(e[0], 0), 0x04);
    EXPECT_EQ(GetEvents(h).list.size(), 1u) << "repeats until the next due frame";
    EXPECT_TRUE(run(box(300, 300)).empty()) << "the object stays: no further change";
    EXPECT_TRUE(run(both).empty()) << "a change outside the area";

    // Moving the area compares afresh instead of against the old area.
    _KIV_Rule moved = Rect(1, 0x04, 20, 150, 120, 250);
    ASSERT_EQ(KIV_UpdateRule(h, 1, &moved), 0);
    // After the update the first run takes a new copy of the moved area, and the unchanged scene
    // after it gives nothing either.
    EXPECT_TRUE(run(both).empty());
    EXPECT_TRUE(run(both).empty());
}

// ------------------------------------------------------------------ faults

TEST_F(KivApiTest, EngineFaultsGiveTheDocumentedResultAndLeakNothing)
{
    Frame f(704, 576);
    PaintChecker(f, 14);
    const struct {
        const char* op;
        bool watcher; // the handle has a watched area, else an abnormal-video rule
        int want;     // result of the due KIV_Process
    } cases[] = {
        {"Sobel", false, 0},  {"CSC", false, 0},  {"Hist", false, 0},       {"Integ", false, 0},
        {"NCC", false, 0},    {"DMA", false, 0},  {"Query", false, 0},      {"DMA", true, HI_ERR_IVE_SYS_TIMEOUT},
        {"NCC", true, 0},     {"Query", true, HI_ERR_IVE_SYS_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << (c.watcher ? " watcher" : " measures"));
        Handle h;
        _KIV_Rule rule = c.watcher ? Rect(1, 0x04, 100, 100, 200, 200) : Avd(1, 0x1 | 0x4 | 0x8);
        ASSERT_EQ(KIV_AddRule(h, &rule), 0);
        ASSERT_EQ(KIV_Process(h, f.At(0), ImageResult{}), 0);
        ive_testing::FailNthCall(1, HI_ERR_IVE_SYS_TIMEOUT, c.op);
        EXPECT_EQ(KIV_Process(h, f.At(1000000), ImageResult{}), c.want);
        EXPECT_EQ(ive_testing::CallCount(c.op) > 0, true);
        EXPECT_TRUE(GetEvents(h).list.empty()) << "a failed measure raises nothing";
        ive_testing::Reset();
        // The engine answering "not finished" a few times is waited out.
        ive_testing::QueryNotFinished(3);
        EXPECT_EQ(KIV_Process(h, f.At(2000000), ImageResult{}), 0);
        EXPECT_TRUE(GetEvents(h).list.empty());
    }
}

// ------------------------------------------------------------------ channels on threads

// One channel's script: a walker, a tripwire, an area and the measures.
std::vector<std::vector<int>> RunChannel(int seed)
{
    std::vector<std::vector<int>> out;
    void* h = KIV_Create(352, 288, 352);
    // A failed create leaves the channel's log empty, which would then differ from a run that
    // succeeded.
    if (h == nullptr)
        return out;
    // The seed shifts the wire, so channels differ while each stays repeatable.
    _KIV_Rule wire = Tripwire(1, 0, 100 + seed, 351, 100 + seed, 1, 0);
    _KIV_Rule area = Rect(2, KIV_AOI_ENTER | 0x04, 100, 100, 200, 200);
    _KIV_Rule avd = Avd(3, 0x1 | 0x4 | 0x8);
    KIV_AddRule(h, &wire);
    KIV_AddRule(h, &area);
    KIV_AddRule(h, &avd);
    Frame f(704, 576);
    int painted = -1;
    for (int i = 0; i < 24; ++i) {
        if (i / 6 != painted) { // the scene changes every six frames
            painted = i / 6;
            PaintChecker(f, 10 + painted * 4, painted % 2 == 1);
        }
        ImageResult r;
        const int y = 60 + 5 * i;
        r.persons.push_back(Person(1, 2 * 100, 2 * y, 60, 60, 2 * 100, 2 * (y - 9)));
        // Process results are not checked here; only the events are compared with the
        // single-threaded run.
        KIV_Process(h, f.At(static_cast<uint64_t>(i) * 250000), r);
        std::vector<int> line;
        for (const _KIV_Event& e : GetEvents(h).list)
            line.push_back(e.s32RuleId * 0x10000 + RulePartWord(e, 0));
        out.push_back(line);
    }
    KIV_Destory(h);
    return out;
}

// Each channel's script runs alone first, then all four run at once on their own threads. Equal
// logs show that a handle's results do not depend on what the other channels do at the same time.
TEST_F(KivApiTest, ChannelsOnTheirOwnThreadsMatchASingleThreadedRun)
{
    testing::internal::CaptureStdout();
    constexpr int kChannels = 4;
    std::vector<std::vector<std::vector<int>>> want(kChannels), got(kChannels);
    for (int c = 0; c < kChannels; ++c)
        want[c] = RunChannel(c);
    std::vector<std::thread> threads;
    for (int c = 0; c < kChannels; ++c)
        threads.emplace_back([&, c] { got[c] = RunChannel(c); });
    for (std::thread& t : threads)
        t.join();
    testing::internal::GetCapturedStdout();
    size_t events = 0;
    for (int c = 0; c < kChannels; ++c) {
        EXPECT_EQ(got[c], want[c]) << "channel " << c;
        for (const auto& line : want[c])
            events += line.size();
    }
    EXPECT_GT(events, 0u) << "the script raises events";
}

} // namespace
