// MapRecord: an event record for tests whose fields come from a map; auth answers carry
// "(auth)" so a test sees which getter the builder used.
#pragma once

#include "util/log/IQrvLogRecord.h"

#include <map>

class MapRecord : public IQrvLogRecord {
public:
    std::map<int, ArString> values;
    bool getAuthField(int event, int field, ArString& out, int value, int64_t, int64_t, int64_t) override
    {
        if (!getAccessField(event, field, out, value))
            return false;
        out += u"(auth)";
        return true;
    }
    bool getAccessField(int, int field, ArString& out, int) override
    {
        auto it = values.find(field);
        if (it == values.end())
            return false;
        out = it->second;
        return true;
    }
};
