#include "util/core/ArDynamicLibrary.h"

#include "util/core/ArUtf8.h"

#include <cstring>
#include <dlfcn.h>
#include <string>

bool ArDynamicLibrary::load(const ArString& name, bool /*asGiven*/)
{
    unload();
    ::dlerror();
    m_module.reset(::dlopen(ArUtf8::toStd(name.c_str()).c_str(), RTLD_NOW));
    if (!m_module.get())
        takeError(u"dlopen failed");
    return m_module.get() != nullptr;
}

void* ArDynamicLibrary::getSymbol(const ArString& name)
{
    if (!m_module.get())
        return nullptr;
    ::dlerror();
    void* address = ::dlsym(m_module.get(), ArUtf8::toStd(name.c_str()).c_str());
    if (!address)
        takeError(u"symbol has a null address");
    return address;
}

bool ArDynamicLibrary::unload()
{
    m_module.reset();
    return true;
}

void ArDynamicLibrary::takeError(const char16_t* fallback)
{
    const char* text = ::dlerror();
    if (!text || !*text) {
        m_lastError = fallback;
        return;
    }
    std::u16string wide;
    ArUtf8::decodeLenient(text, static_cast<int64_t>(std::strlen(text)), wide);
    m_lastError = ArString(wide.c_str(), static_cast<int64_t>(wide.size()));
}
