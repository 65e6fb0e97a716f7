// ArMessageScope: an empty message pointer for the engine's own hand-off.
//
// The engine passes a message pointer through to its owner's onConnect; its own hand-off of
// accepted and connected sockets passes an empty one. The message type lives above util, so
// the message layer installs a scope function that makes an empty pointer on its stack and
// runs the engine's step with it. Until one is installed the step cannot run: withEmptyMessage
// answers false and the caller refuses the connection.
#pragma once

class ArMessagePtr;

namespace arnet {

// Runs `step(argument, message)` with `message` an empty message pointer.
using MessageStep = void (*)(void* argument, ArMessagePtr& message);
using MessageScope = void (*)(MessageStep step, void* argument);

// Installs `scope` (null: none) and answers the previous one.
MessageScope setMessageScope(MessageScope scope);
// Runs `step` through the installed scope; false (step not run) when there is none.
bool withEmptyMessage(MessageStep step, void* argument);

} // namespace arnet
