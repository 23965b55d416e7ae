#ifndef ZYL_EXPORT_H
#define ZYL_EXPORT_H

// The camera libraries are built with hidden visibility; only what carries
// ZYL_EXPORT is part of their binary interface.
#if defined(_WIN32)
#define ZYL_EXPORT __declspec(dllexport)
#else
#define ZYL_EXPORT __attribute__((visibility("default")))
#endif

#endif // ZYL_EXPORT_H
