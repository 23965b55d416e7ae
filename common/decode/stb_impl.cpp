// The one translation unit that holds the stb implementation. The library is
// built with hidden visibility, so these functions never clash with another
// copy of stb in the host process.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
