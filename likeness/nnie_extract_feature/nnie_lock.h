#ifndef LIKENESS_NNIE_LOCK_H
#define LIKENESS_NNIE_LOCK_H

#include "hi_nnie.h"

// Holds nnie0_mutex, which every forward and query of the face libraries
// runs under; taken by polling every 100 microseconds as they all do.
class NnieLock {
public:
    NnieLock();
    ~NnieLock();
    NnieLock(const NnieLock&) = delete;
    NnieLock& operator=(const NnieLock&) = delete;
};

// Blocking query on core 0, retried at most twice while the task has not
// finished; 0 or the last code.
int QueryForward(SVP_NNIE_HANDLE handle);

#endif // LIKENESS_NNIE_LOCK_H
