// ArNamedObjectTable: the process's table of mapped named-object files (mutexes and events).
//
// Each (kind, file) is mapped once per process and counted, so two objects of one name in
// one process use one kernel object at one address: a process-shared mutex must not be known
// to one process under two addresses (its robust-list entry and the recursion count live at
// the address that locked it). The object file is 128 bytes: a magic word at offset 0, the
// object at offset 64. The first opener that finds no magic initialises the object under an
// exclusive flock of the file and then writes the magic, so the object is set up exactly once
// however many processes open it at the same time. Thread-safe; the table lives until exit.
#pragma once

#include <cstdint>
#include <string>

namespace arplatform {

enum class NamedKind { Mutex, Event };

// The object's address in this process, or null with errno set (the directory's or file's
// error, or the mapping's). `preexisted` (may be null) is true when the object was already
// there: mapped by this process, or its file existed.
uint8_t* acquireNamedObject(NamedKind kind, const std::string& name, bool* preexisted);

// Gives one count of an address from acquireNamedObject back; the last one unmaps it. Null
// does nothing.
void releaseNamedObject(uint8_t* object);

} // namespace arplatform
