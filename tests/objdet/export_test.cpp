// libWatchpost.so as a host binds it: the factory pair and DoFilter.

#include <gtest/gtest.h>

#include "IObjDetector.h"

namespace {

TEST(ObjDetectorExports, FactoryAndFilterThroughTheLibrary)
{
    EXPECT_EQ(Create(static_cast<IObjDetector::DetectorMode>(0x80030001u)), nullptr);
    IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80070001u));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetNNIECoreNumber(), 1);
    Destroy(d);
    EXPECT_EQ(d, nullptr);

    ImageResult r;
    r.cars.resize(2);
    r.cars[1].score = 30;
    EXPECT_EQ(DoFilter(r, 0, 10, 0, 2), 0);
    ASSERT_EQ(r.cars.size(), 1u);
    EXPECT_EQ(r.cars[0].score, 30);
}

} // namespace
