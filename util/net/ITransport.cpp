/*
 * Gives the interface's vtable one home through its only non-pure virtual, the destructor.
 */
#include "util/net/ITransport.h"

ITransport::~ITransport() = default;
