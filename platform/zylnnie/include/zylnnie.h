#ifndef ZYLNNIE_H
#define ZYLNNIE_H

// The maker's NNIE support library: frame conversion and blob scaling for the
// network inputs, and the process-wide locks every camera library shares.

#include <pthread.h>

#include "hi_comm_ive.h"
#include "hi_comm_svp.h"
#include "img_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every NNIE forward and query of the face libraries runs inside nnie0_mutex.
extern pthread_mutex_t nnie0_mutex;
// Linked but never taken.
extern pthread_mutex_t nnie1_mutex;
// Held while a model holder is created and loaded (Visage, Watchpost / Likeness).
extern pthread_mutex_t getClass_mutex0;
extern pthread_mutex_t getClass_mutex1;
// Incremented under nnie0_mutex before each forward of the face libraries.
extern int g_forward_count_nnie0;

// Prints the library's version on standard output.
void print_zylnnie_version(void);

#ifdef __cplusplus
}
#endif

#endif // ZYLNNIE_H
