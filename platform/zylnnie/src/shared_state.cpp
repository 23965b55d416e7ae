// The process-wide objects every camera library links against. Statically
// initialised, so they are usable before any library initialises anything.

#include "zylnnie.h"

#include <cstdio>

extern "C" {

pthread_mutex_t nnie0_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t nnie1_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t getClass_mutex0 = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t getClass_mutex1 = PTHREAD_MUTEX_INITIALIZER;
int g_forward_count_nnie0 = 0;

void print_zylnnie_version(void)
{
    std::printf("---libzylnnie version 1.0.0 (CPU stand-in)\n");
}

} // extern "C"
