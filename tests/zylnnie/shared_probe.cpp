// A small library that links the support library, as every camera library
// does; built twice so a test can load two of them into one process.

#include "zylnnie.h"

extern "C" {

__attribute__((visibility("default"))) void zylnnie_probe_addresses(void* out[4])
{
    out[0] = &nnie0_mutex;
    out[1] = &getClass_mutex0;
    out[2] = &getClass_mutex1;
    out[3] = &g_forward_count_nnie0;
}

__attribute__((visibility("default"))) void zylnnie_probe_count_forward(void)
{
    pthread_mutex_lock(&nnie0_mutex);
    ++g_forward_count_nnie0;
    pthread_mutex_unlock(&nnie0_mutex);
}

__attribute__((visibility("default"))) int zylnnie_probe_forward_count(void)
{
    return g_forward_count_nnie0;
}

__attribute__((visibility("default"))) int zylnnie_probe_try_nnie0(void)
{
    const int rc = pthread_mutex_trylock(&nnie0_mutex);
    if (rc == 0)
        pthread_mutex_unlock(&nnie0_mutex);
    return rc;
}

} // extern "C"
