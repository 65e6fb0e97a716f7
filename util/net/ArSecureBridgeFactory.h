// ArSecureBridgeFactory: where secure listener records and connectors get their TLS bridge.
//
// The TLS layer installs the factory that makes its TLS bridges. Until it does, a secure
// bridge is a stream bridge whose isSecure answers true: a secure endpoint then still counts
// as secure (its listener thread refuses to run without a TLS context, and none can exist
// yet), so nothing is ever accepted or connected through it in plain text.
#pragma once

class ArCommBridge;

class ArSecureBridgeFactory {
public:
    // Makes a new secure bridge (owned by the caller); never null.
    using Factory = ArCommBridge* (*)();

    // Installs `factory` (null: the stand-in above) and answers the previous one (null when
    // the stand-in was in use).
    static Factory install(Factory factory);
    // A new bridge from the installed factory, or the stand-in; never null.
    static ArCommBridge* make();
    // A new bridge for an endpoint: make() when `secure`, else a stream bridge.
    static ArCommBridge* makeFor(bool secure);
};
