// A host that got its model directory wrong and tries again: the models are
// process-wide, so this runs in a process of its own where the failed Inits
// come first.

#include <gtest/gtest.h>
#include <string.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "likeness_fixture.h"

namespace likeness_test {
namespace {

int QuietInit(const MatcherPtr& m, const std::string& dir) {
    int ret = -1;
    Stdout([&] { ret = Ex(m)->Init(nullptr, nullptr, dir.c_str()); });
    return ret;
}

TEST(InitRetry, FailedInitsLeaveTheProcessReadyForAGoodDirectory) {
    ScratchDir empty;
    ScratchDir no_onet;
    ScratchDir swapped; // each file holds the other's network: both load, neither fits its place
    ScratchDir onet_twice; // the feature network right, the O-Net's file another feature network
    const wkbuilder::Bytes feature = FeatureModel();
    const wkbuilder::Bytes onet = visage_models::OnetModel();
    const char* const feature_file = "model-inplaced-r50-emore_3519av100_chip.wk";
    const char* const onet_file = "det3_mark_48x48_col_3519av100_chip.wk";
    ASSERT_TRUE(no_onet.Add(feature_file, feature.data(), feature.size()));
    ASSERT_TRUE(swapped.Add(feature_file, onet.data(), onet.size()));
    ASSERT_TRUE(swapped.Add(onet_file, feature.data(), feature.size()));
    ASSERT_TRUE(onet_twice.Add(feature_file, feature.data(), feature.size()));
    ASSERT_TRUE(onet_twice.Add(onet_file, feature.data(), feature.size()));
    // In this order: the feature model fails to load twice, loads as the wrong network, then loads while
    // the O-Net fails, and the O-Net loads as the wrong network.
    const std::string failing[] = {empty.path() + "/missing", empty.path(), swapped.path(), no_onet.path(),
                                   onet_twice.path()};
    for (const std::string& dir : failing) {
        SCOPED_TRACE(dir);
        MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
        EXPECT_EQ(QuietInit(m, dir), 2);
        EXPECT_EQ(m->LastError(), 2);
    }

    MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
    ASSERT_EQ(QuietInit(m, ConfiguredDir()), 0);
    FaceResult face = FaceRecord(0, 500, 300, 100, 120);
    const int marks[5][2] = {{520, 330}, {580, 330}, {550, 360}, {525, 390}, {575, 390}};
    memcpy(face.landmarks, marks, sizeof marks);
    std::list<FaceResult> faces = {face};
    std::vector<uint8_t> buf = ResultBuffer(1);
    visage_models::YvuFrame frame(1920, 1080, 0);
    ASSERT_TRUE(frame.ok());
    int failed = -1;
    Stdout([&] { failed = Ex(m)->ExtractFeature(&frame.frame, &faces, AsResult(buf), unsigned(buf.size())); });
    EXPECT_EQ(failed, 0);
    ASSERT_EQ(AsResult(buf)->count, 1u);
    EXPECT_NEAR(Length(Entry(buf, 0).feature), 1.0, 1e-5);
    EXPECT_EQ(Entry(buf, 0).feature.trailer[6], 0x2Au) << "the good directory's alg_config";
}

} // namespace
} // namespace likeness_test
