// NTResourceMap: the message-text map over one X/Open message catalogue (catopen/catgets).
//
// The catalogue is opened at construction (or setPath) and held until destruction; a
// catalogue that cannot be opened leaves the map empty, without a report, and every lookup
// gives the empty text. Texts are read as UTF-8.
//
// Lookups take no lock: the catalogue is read-only and the fields do not change after
// construction. setPath, load, unload and assignment must not race with lookups on the same
// object.
#pragma once

#include "util/log/IResourceMap.h"

#include <nl_types.h>

class NTResourceMap : public IResourceMap {
public:
    // Stores `path` and opens it (see load).
    explicit NTResourceMap(const ArString& path);
    // Takes the other map's path and opens the catalogue again for this object.
    NTResourceMap(const NTResourceMap& other);
    // Closes this map's catalogue, takes the other's path and opens it. Self-assignment keeps
    // everything as it is.
    NTResourceMap& operator=(const NTResourceMap& other);
    // Closes the catalogue.
    virtual ~NTResourceMap();

    // Opens the catalogue at the path, closing any held one first. The path is used as a file
    // name only: one without "/" is taken in the working folder, never searched for. True when
    // the catalogue opened; false for an empty path or a file that is no catalogue.
    bool load();
    // Closes a held catalogue. True when nothing was held or closing succeeded.
    bool unload();
    // unload, store `path`, load; the result of the load.
    bool setPath(const ArString& path);
    ArString getPath() const;
    bool isLoaded() const;

    ArString getMessage(uint32_t id) override;
    ArString getMessage(uint32_t id, int count, const char16_t* const* inserts) override;
    ArString getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                        const ArString& insert3, const ArString& insert4) override;
    ArString getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                        const ArString& insert3) override;
    ArString getMessage(uint32_t id, const ArString& insert1, const ArString& insert2) override;
    ArString getMessage(uint32_t id, const ArString& insert1) override;

private:
    // The id's text as stored, or the empty text.
    ArString lookup(uint32_t id) const;

    nl_catd m_catalogue; // (nl_catd)-1 while none is open
    ArString m_path;
};
