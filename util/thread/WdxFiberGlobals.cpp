#include "util/thread/WdxFiberGlobals.h"

std::atomic<bool> fibersEnabled{true};
int32_t fiberStackCommitSize = 4096;
int32_t fiberStackReserveSize = 262144;
std::atomic<int32_t> liveFiberCount{0};
std::atomic<WdxFiberPool*> fiberPool{nullptr};
std::atomic<ArThreadPool*> fiberResumePool{nullptr};
std::atomic<std::atomic<int32_t>*> fiberResumeSwitch{nullptr};
