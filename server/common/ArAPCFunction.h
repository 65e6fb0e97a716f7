// ArAPCFunction: the function an asynchronous procedure call runs, with the object it was
// queued for and its argument. Its result is ignored; it must not throw.
#pragma once

#include "util/core/ArPtr.h"

using ArAPCFunction = void (*)(ArObjectPtr& object, void* argument);
