/*
 * Factory entry points for extractors. Create builds one only for a mode value found in a fixed
 * list and stores that mode on it. Destroy deletes through the base pointer and nulls the caller's
 * pointer, so a repeated Destroy is harmless.
 */
#include <stdio.h>

#include <new>

#include "nnie_extract_feature.h"

IFaceMatcher::~IFaceMatcher() { printf("~IFaceMatcher\n"); }

IFaceMatcherEx::IFaceMatcherEx() {}

IFaceMatcherEx::~IFaceMatcherEx() {}

IFaceMatcher* Create(IFaceMatcher::MatcherMode mode) {
    static const uint32_t kModes[] = {0x80000001u, 0x80010001u, 0x80030001u, 0x08005001u,
                                      0x80040001u, 0x80020001u, 4u};
    // A mode outside the list, or a failed nothrow allocation, yields null.
    for (uint32_t accepted : kModes) {
        if (static_cast<uint32_t>(mode) == accepted) {
            NNIE_Extract_Feature* matcher = new (std::nothrow) NNIE_Extract_Feature();
            if (matcher != nullptr) {
                matcher->SetMode(mode);
            }
            return matcher;
        }
    }
    return nullptr;
}

void Destroy(IFaceMatcher*& matcher) {
    printf("---will del matcher class...\n");
    if (matcher != nullptr) {
        delete matcher;
    }
    matcher = nullptr;
}
