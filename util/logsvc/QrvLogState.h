// QrvLogState: the contents of a log's state file (".rot"), through which every process of
// the server family finds the current file, sequence and next rotation time again.
//
// Five lines, each ended by LF (CR LF is accepted on reading): the next rotation time in
// seconds since 1970 ("%f", "C" locale), the FileName pattern, the current file name (no
// folder), the date key, and the sequence ("%u").
#pragma once

#include "util/core/ArString.h"

#include <cstdint>
#include <string>

class QrvLogState {
public:
    static constexpr int kMaxBytes = 4095;

    double nextRotation = 0.0;
    ArString pattern;
    ArString currentName;
    ArString dateKey;
    int sequence = 0;

    // The file's bytes.
    std::string encode() const;
    // Takes the lines present, in order, from at most the first 4095 bytes (empty lines are
    // skipped). A current name that is absolute or holds a ".." component would lead outside the
    // log's folder: the whole state then counts as absent. True when anything was taken.
    bool decode(const char* bytes, size_t length);

    // Reads the file at `path`, creating an empty one (mode 0640) when it is missing. True when
    // at least one byte was read and the state is usable (see decode); on false the fields are
    // reset.
    bool read(const ArString& path);
    // Creates or truncates the file at `path` (mode 0640) and writes all five lines. False when
    // the file could not be opened or written whole.
    bool write(const ArString& path) const;

private:
    void reset();
};
