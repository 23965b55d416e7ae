// The mutexes and the forward counter exist once per process: two libraries
// that each link the support library see the same objects.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace {

// Holds one probe library opened with dlopen and its four entry points. Any pointer stays null
// when the library or that symbol cannot be found, and ready() reports that.
struct Probe {
    void* handle = nullptr;
    void (*addresses)(void* out[4]) = nullptr;
    void (*count_forward)() = nullptr;
    int (*forward_count)() = nullptr;
    int (*try_nnie0)() = nullptr;

    explicit Probe(const char* path)
    {
        // RTLD_LOCAL keeps each probe's own symbols away from libraries loaded later, so addresses
        // that match below cannot come from one probe resolving against the other.
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        addresses = reinterpret_cast<void (*)(void**)>(dlsym(handle, "zylnnie_probe_addresses"));
        count_forward = reinterpret_cast<void (*)()>(dlsym(handle, "zylnnie_probe_count_forward"));
        forward_count = reinterpret_cast<int (*)()>(dlsym(handle, "zylnnie_probe_forward_count"));
        try_nnie0 = reinterpret_cast<int (*)()>(dlsym(handle, "zylnnie_probe_try_nnie0"));
    }
    ~Probe()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    bool ready() const { return addresses && count_forward && forward_count && try_nnie0; }
};

TEST(SharedState, OneInstancePerProcess)
{
    Probe a(ZYLNNIE_PROBE_A);
    Probe b(ZYLNNIE_PROBE_B);
    ASSERT_TRUE(a.ready()) << dlerror();
    ASSERT_TRUE(b.ready()) << dlerror();
    // Distinct handles show that the two paths loaded two libraries; with one shared handle the
    // address comparison below would prove nothing.
    ASSERT_NE(a.handle, b.handle);

    void* from_a[4];
    void* from_b[4];
    a.addresses(from_a);
    b.addresses(from_b);
    const char* names[] = {"nnie0_mutex", "getClass_mutex0", "getClass_mutex1", "g_forward_count_nnie0"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(from_a[i], nullptr) << names[i];
        EXPECT_EQ(from_a[i], from_b[i]) << names[i];
    }

    // The count is read through b after incrementing through a twice. Starting from the value read
    // here, not from zero, lets earlier counts in the process pass.
    const int before = b.forward_count();
    a.count_forward();
    a.count_forward();
    EXPECT_EQ(b.forward_count(), before + 2);

    // Usable without initialisation, and held through one library means held for the other.
    pthread_mutex_t* nnie0 = static_cast<pthread_mutex_t*>(from_a[0]);
    // trylock returns 0 and unlocks when the mutex is free, or EBUSY when it is held; this first
    // call also shows the mutex works with no init call.
    EXPECT_EQ(b.try_nnie0(), 0);
    ASSERT_EQ(pthread_mutex_lock(nnie0), 0);
    EXPECT_EQ(b.try_nnie0(), EBUSY);
    pthread_mutex_unlock(nnie0);
    EXPECT_EQ(a.try_nnie0(), 0);
}

} // namespace
