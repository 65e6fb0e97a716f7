// NormalPermissionComparer: matches allow and deny entries against a name.
//
// Decides nothing before the lists; an entry matches when it is "all" or the name, letter
// case ignored.
#pragma once

#include "util/core/ArString.h"
#include "util/net/IPermissionComparer.h"

class NormalPermissionComparer : public IPermissionComparer {
public:
    explicit NormalPermissionComparer(const ArString& name);
    // The name as UTF-8 text; null gives the empty name.
    explicit NormalPermissionComparer(const char* utf8Name);
    ~NormalPermissionComparer() override = default;

    // Always false: a name has no standing of its own.
    bool preCheck(bool& result) override;
    // "all" or the name, either ignoring case.
    bool match(const ArString& entry) override;

    const ArString& getName() const { return m_name; }

private:
    ArString m_name;
};
