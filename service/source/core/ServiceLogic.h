#pragma once
// The service worker: brings the service up, runs the main loop over the intake queue
// and shuts everything down when the shutdown event is set.

#include "platform/Event.h"

namespace orv {

// Runs until ShutdownEvent is set. Called on the service worker thread only.
void ServiceWorker(TEvent& ShutdownEvent);

}  // namespace orv
