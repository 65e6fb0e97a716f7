// SSLDHParams: the Diffie-Hellman parameter sets of 512, 1024 and 2048 bits for the server
// contexts' temporary keys.
//
// Each set is read from "dh<bits>.pem" in its folder (the executable's, which the processes
// of the family share) or, when there is none or it holds no set, generated and saved there.
// An existing file is used unchecked and never replaced; a new file appears whole or not at
// all (written beside it, then linked to its name under the process lock "SSLDHParams_mtx").
// Sizes go from the smallest up, once per process, on a generation thread; get waits for it.
// Destruction stops a running generation at once: the size being generated stays null and
// nothing is written for it.
#pragma once

#include "util/core/ArString.h"
#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArProcessMutex.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>

struct dh_st;

class SSLDHParams {
public:
    // Busy, no sets, the process lock opened. The files live in `folder` (empty: the folder
    // arssl::executableFolder gives).
    explicit SSLDHParams(const ArString& folder = ArString());
    // Stops and waits for a running generation, then frees the sets.
    virtual ~SSLDHParams();
    SSLDHParams(const SSLDHParams&) = delete;
    SSLDHParams& operator=(const SSLDHParams&) = delete;

    // Produces the three sets: on the calling thread when `synchronous` (or when no thread can
    // be started), else on a new thread. Call once.
    void start(bool synchronous);

    // Waits while the sets are being produced (before start, too), then gives the 512-bit set
    // for 512, the 1024-bit set for 1024 and the 2048-bit set for any other value; null when
    // that size could be neither read nor generated. Every waiter is released at the end.
    dh_st* get(int bits);

    // The prime's bit count of a set; 0 for null.
    static int bitsOf(const dh_st* set);

    // The path of the file of `bits`.
    ArString filePath(int bits) const;

    // Process-wide counts of generations begun and of those a stop aborted.
    static int generationCountForTests();
    static int abortedCountForTests();
    // Callers of get waiting right now.
    int waitingForTests() const;

private:
    static int32_t threadProc(void* self);
    static int onGenerationStep(int step, int n, struct bn_gencb_st* cb);
    void produce();
    dh_st* loadOrGenerate(int bits);
    dh_st* generate(int bits);
    void save(dh_st* set, int bits);

    dh_st* m_sets[3];
    bool m_busy;    // guarded by m_mutex
    bool m_started; // guarded by m_mutex
    int m_waiting;  // guarded by m_mutex
    mutable ArThreadOnlyMutex m_mutex;
    ArConditionSignal m_done;
    std::atomic<bool> m_stop;
    ArProcessMutex m_processLock;
    ArString m_folder;
};
