// Which image-file helpers each camera library exports: Visage all six,
// Likeness only the two drawing functions, Watchpost none.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Mangled names: the helpers are bound by their full C++ signatures.
const char* const kFileHelpers[] = {"_Z6imreadPKc", "_Z11imcopy_deepP6IMAGE_", "_Z7imwritePKcP6IMAGE_",
                                    "_Z8free_imgP6IMAGE_"};
const char* const kDrawHelpers[] = {"_Z12img_draw_boxP6IMAGE_iiiiii", "_Z14img_draw_pointP6IMAGE_iiii"};

class Library {
public:
    explicit Library(const char* path) : handle_(dlopen(path, RTLD_LAZY | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle_)
            dlclose(handle_);
    }
    bool open() const { return handle_ != nullptr; }
    bool exports(const char* symbol) const { return dlsym(handle_, symbol) != nullptr; }

private:
    void* handle_;
};

TEST(ImageHelperExports, VisageAllSixLikenessOnlyTheDrawingFunctionsWatchpostNone)
{
    const struct {
        const char* path;
        bool file_helpers;
        bool draw_helpers;
    } cases[] = {{ZV_VISAGE_PATH, true, true}, {ZV_LIKENESS_PATH, false, true}, {ZV_WATCHPOST_PATH, false, false}};
    for (const auto& c : cases) {
        Library lib(c.path);
        ASSERT_TRUE(lib.open()) << dlerror();
        for (const char* s : kFileHelpers)
            EXPECT_EQ(lib.exports(s), c.file_helpers) << c.path << " " << s;
        for (const char* s : kDrawHelpers)
            EXPECT_EQ(lib.exports(s), c.draw_helpers) << c.path << " " << s;
    }
}

} // namespace
