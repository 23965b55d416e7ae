#ifndef ZV_TESTS_MEMCHECK_DEFINED_H
#define ZV_TESTS_MEMCHECK_DEFINED_H

// Run under valgrind's memcheck, reports every byte of [p, p + n) that
// nothing wrote, as a memcheck error where it is called (a run with
// --error-exitcode then fails). Elsewhere it does nothing. Copying bytes that
// nothing wrote is no error to memcheck, so a result handed back to a caller
// must be checked, not merely passed on.

#include <cstddef>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define ZV_HAVE_MEMCHECK_H 1
#endif
#endif

namespace zv_test {

inline void CheckDefined(const void* p, size_t n)
{
#ifdef ZV_HAVE_MEMCHECK_H
    (void)VALGRIND_CHECK_MEM_IS_DEFINED(p, n);
#else
    (void)p;
    (void)n;
#endif
}

} // namespace zv_test

#endif // ZV_TESTS_MEMCHECK_DEFINED_H
