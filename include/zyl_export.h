#ifndef ZYL_EXPORT_H
#define ZYL_EXPORT_H

// The camera libraries are built with hidden visibility and each links with a
// version script written from its public headers, so their binary interface
// is exactly what carries ZYL_EXPORT there: functions under their full
// signatures, classes with the members the library defines and, for a class
// with a key function (its first virtual function that is neither pure nor
// inline), its vtable and type information. Nothing else leaves a library,
// not even the template instances of the standard library that it uses.
#if defined(_WIN32)
#define ZYL_EXPORT __declspec(dllexport)
#else
#define ZYL_EXPORT __attribute__((visibility("default")))
#endif

#endif // ZYL_EXPORT_H
