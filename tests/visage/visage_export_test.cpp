// libVisage.so as a host binds it: the exported names, and a detector driven
// through the interface declarations only.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <list>
#include <string>

#include "IFaceDetector.h"
#include "visage_fixture.h"

namespace visage_test {
namespace {

TEST(VisageExports, TheFactoryAndTheInterfaceClassesOnly)
{
    void* lib = dlopen(ZV_VISAGE_PATH, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* const exported[] = {
        "_Z6CreateN13IFaceDetector12DetectorModeE", "_Z7DestroyRP13IFaceDetector",
        "_ZN15IFaceDetectorExC1Ev",                 "_ZN15IFaceDetectorExC2Ev",
        "_ZN15IFaceDetectorExD0Ev",                 "_ZN15IFaceDetectorExD1Ev",
        "_ZN15IFaceDetectorExD2Ev",
    };
    for (const char* s : exported)
        EXPECT_NE(dlsym(lib, s), nullptr) << s;
    // The implementation stays inside the library.
    const char* const hidden[] = {"_ZN8NNIE_SFD4InitEPKcS1_i", "_Z11SquareBoxesRSt6vectorI8FaceInfoSaIS0_EEii",
                                  "_ZN17NNIE_FaceDetectorC1Ev"};
    for (const char* s : hidden)
        EXPECT_EQ(dlsym(lib, s), nullptr) << s;
    dlclose(lib);
}

// Every operation is reached through its slot: a slot out of order would
// answer with another operation's value.
TEST(VisageExports, DetectorDrivenThroughTheInterface)
{
    IFaceDetector* base = Create(IFaceDetector::MODE_NNIE_3);
    ASSERT_NE(base, nullptr);
    // A host may reach the extended interface with dynamic_cast: that binds
    // the type information of IFaceDetectorEx in the library, while the one of
    // IFaceDetector (no key function) is the host's own copy.
    IFaceDetectorEx* d = dynamic_cast<IFaceDetectorEx*>(base);
    ASSERT_EQ(d, static_cast<IFaceDetectorEx*>(base));
    EXPECT_EQ(d->Init("k", "v"), 3);
    EXPECT_EQ(d->Init(nullptr, nullptr, ModelDir().c_str()), 0);
    EXPECT_STREQ(d->Version(), "1.1.27");
    EXPECT_EQ(uint32_t(d->Mode()), 0x80030001u);
    EXPECT_STREQ(d->SDKVersion(), "1.1.27");
    EXPECT_EQ(d->AlgVersion(), 0);
    EXPECT_EQ(d->EnableTracker(1), 0);
    EXPECT_EQ(d->TrackReset(0), 0);
    FaceDetParam p;
    EXPECT_EQ(d->GetParamMask(&p), 0);
    EXPECT_EQ(p.param[1], 1);
    EXPECT_EQ(d->GetParam(&p), 0);
    EXPECT_EQ(p.param[1], 0);
    EXPECT_EQ(d->SetNNIECoreID(1), 0);
    EXPECT_EQ(d->GetNNIECoreID(), 0);
    EXPECT_EQ(d->GetNNIECoreNumber(), 2);

    YvuFrame frame(960, 540, 5000000);
    std::list<FaceResult> faces;
    EXPECT_EQ(d->DoDetect(&frame.frame, 0, faces), 30);
    EXPECT_EQ(faces.front().id, 1) << "tracked";

    Picture photo("astronaut.png");
    ASSERT_TRUE(photo.ok());
    Img_Packed packed = {IMG_PACKED_RGB, photo.img->width, photo.img->height, photo.img->data};
    EXPECT_EQ(d->DoDetect(&packed, nullptr, faces), 1);
    FaceResult largest;
    EXPECT_EQ(d->DoDetectLargestFace(&packed, nullptr, &largest), 1);
    EXPECT_NEAR(largest.x, faces.front().x, 10);
    EXPECT_NEAR(largest.w, faces.front().w, 10);
    packed.format = 5;
    EXPECT_EQ(d->DoDetect(&packed, nullptr, faces), 0);
    EXPECT_EQ(d->LastError(), 100);

    Destroy(base);
    EXPECT_EQ(base, nullptr);
}

} // namespace
} // namespace visage_test
