// The one translation unit that holds the stb implementation. The library is
// built with hidden visibility, so these functions never clash with another
// copy of stb in the host process. The reader is Debian's stb_image.h with
// the fixes of stb_fixes.cmake, written into the build tree.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_fixed.h>
#include <stb/stb_image_write.h>
