#ifndef ZYLNNIE_TESTING_H
#define ZYLNNIE_TESTING_H

// Test hooks of the support-library stand-in. Not part of the library's
// interface; the camera libraries never call these.

#include <cstdint>

namespace zylnnie_testing {

// While on, yuv2rgb3 skips its own check that the frame fits the blob's
// media memory and writes wherever the frame's size takes it, as a support
// library without that check would: a test can then see whether the caller
// refuses such frames itself.
void SkipFrameRoomCheck(bool skip);
// Calls of yuv2rgb3 that wrote a frame, since the process started.
uint64_t ConvertedFrames();

} // namespace zylnnie_testing

#endif // ZYLNNIE_TESTING_H
