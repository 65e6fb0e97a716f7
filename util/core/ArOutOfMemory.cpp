#include "util/core/ArOutOfMemory.h"

ArOutOfMemory::ArOutOfMemory() : ArException(ArString()) {}

ArOutOfMemory::ArOutOfMemory(const ArString& message) : ArException(message) {}

ArOutOfMemory::~ArOutOfMemory() = default;
