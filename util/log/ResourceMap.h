// ResourceMap: the message-text map the rest of the system holds, over an NTResourceMap.
//
// Every lookup is forwarded unchanged to the owned NTResourceMap (see there for failures and
// thread safety). getResourceMap keeps the process-wide map of the installed catalogue.
#pragma once

#include "util/log/IResourceMap.h"
#include "util/log/NTResourceMap.h"

#include <memory>

class ResourceMap : public IResourceMap {
public:
    // Which process-wide map getResourceMap returns; there is one.
    enum Module : int { kServerModule = 0 };

    // A map over the catalogue at `path` (an unreadable one gives empty texts).
    explicit ResourceMap(const ArString& path);
    ResourceMap(const ResourceMap&) = delete;
    ResourceMap& operator=(const ResourceMap&) = delete;
    virtual ~ResourceMap();

    ArString getMessage(uint32_t id) override;
    ArString getMessage(uint32_t id, int count, const char16_t* const* inserts) override;
    ArString getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                        const ArString& insert3, const ArString& insert4) override;
    ArString getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                        const ArString& insert3) override;
    ArString getMessage(uint32_t id, const ArString& insert1, const ArString& insert2) override;
    ArString getMessage(uint32_t id, const ArString& insert1) override;

    // The installed catalogue: the executable's folder followed by "/arSrvMsg.cat". Throws
    // ArException when the executable's folder cannot be read.
    static ArString defaultPath();

    // The process-wide map of defaultPath, created by the first call (safe from any number of
    // threads at once) and never destroyed, so threads still running at exit may use it. When
    // defaultPath throws, the exception leaves here and a later call tries again.
    static IResourceMap* getResourceMap(Module module = kServerModule);

private:
    std::unique_ptr<NTResourceMap> m_map;
};
