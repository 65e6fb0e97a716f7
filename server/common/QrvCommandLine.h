// QrvCommandLine: turns a server process's command line into its process parameters and
// applies the parameters that act at once (configuration file, console mode, assert switch).
//
// Parameters map "QRV_" + OPTION (upper case) to the option's arguments joined by one blank;
// the empty key holds the arguments before the first option, the program path first. An
// option given without arguments is present with an empty value. A value cannot begin with
// "-": such an argument opens a key of its own (a negative port is written ":-8443").
//
// The root calls parseCommandLine once on the main thread before anything else reads the
// environment or the configuration; the assert switch may be read from any thread.
#pragma once

#include "util/core/ArString.h"

#include <map>

class QrvCommandLine {
public:
    // Ordered by ArString's less-than, as the root keeps it.
    using Parameters = std::map<ArString, ArString>;

    // What the parameters switched on.
    struct Switches {
        bool console = false;      // QRV_CONSOLE present
        bool assertSwitch = false; // QRV_ASSERT present
    };

    // Fills `params` from argv[0] to argv[argc - 1] (UTF-8; a null entry counts as empty) and
    // applies them:
    //  - an argument starting with "-" makes the current key "QRV_" + its rest in upper case
    //    and sets that entry to empty (a repeated option starts again); a lone "-" gives "QRV_";
    //  - any other argument is added to the current key's entry, after one blank when the entry
    //    is not empty;
    //  - QRV_CONF present: "\" becomes "/" in its value, which goes into the environment as
    //    AR_CONF_FILE (an empty value removes AR_CONF_FILE, so the default file is used);
    //  - QRV_ASSERT present: the process-wide assert switch is set.
    // Entries already in `params` stay unless an option of the same key replaces them.
    static Switches parseCommandLine(int argc, char** argv, Parameters& params);

    // Only the map, without the environment and switch effects of parseCommandLine.
    static void parseArguments(int argc, char** argv, Parameters& params);

    // The process-wide assert switch (off at start). It is stored and logged; no code path
    // depends on it.
    static void setAssertSwitch(bool on);
    static bool assertSwitch();

    // For a version text such as "WIN/10,2,0,1": split at every "/" and "," with empty tokens
    // dropped; fewer than four tokens (or null) give false. Otherwise the second token is the
    // major and the third the minor number (toInt); true when major > `major`, or equal and
    // minor >= `minor`.
    static bool isVersionAtLeast(const char16_t* text, int major, int minor);
};
