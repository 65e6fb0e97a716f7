// ArDynamicLibrary: loads a shared library and looks up its functions.
//
// Holds the library handle (none until a load succeeds) and the text of the last failure
// (empty until an operation fails). Not synchronised: one object belongs to one thread at a
// time. Movable, not copyable.
#pragma once

#include "util/core/ArHandle.h"
#include "util/core/ArString.h"

class ArDynamicLibrary {
public:
    ArDynamicLibrary() = default;
    ArDynamicLibrary(ArDynamicLibrary&&) noexcept = default;
    ArDynamicLibrary& operator=(ArDynamicLibrary&&) noexcept = default;
    // Unloads.
    ~ArDynamicLibrary() = default;

    // dlopen(name, RTLD_NOW): every symbol is bound at once, so a broken library fails here and
    // not at its first call. `asGiven` keeps the interface of callers that name a system
    // library; the loader's own search (LD_LIBRARY_PATH, the cache, the system folders) serves
    // both forms alike. A library held before is unloaded first. True when a handle was
    // obtained; false with lastError() set from dlerror() otherwise.
    bool load(const ArString& name, bool asGiven = true);

    // The address of `name` (looked up by its UTF-8 form), or null. Before any load: null and
    // lastError() unchanged. A symbol that is not found, or whose address is null, gives null
    // and sets lastError().
    void* getSymbol(const ArString& name);

    // Unloads the held library, if any; holds none afterwards. Always true.
    bool unload();

    bool isLoaded() const { return m_module.get() != nullptr; }
    // The text of the last failure; empty until one happens.
    const ArString& lastError() const { return m_lastError; }

private:
    // m_lastError := dlerror()'s text (decoded leniently, it may name a file in any bytes),
    // or `fallback` when dlerror has nothing to say.
    void takeError(const char16_t* fallback);

    ScopedLibrary m_module;
    ArString m_lastError;
};
