#pragma once

// The browser engine's start, before the application object: its Quick integration initialised,
// its renderer sandbox off only for root (where it cannot start), and remote debugging refused,
// since any local process could otherwise drive the pages and read what they store. A developer
// allows it with TREVIX_RIVU_ALLOW_WEB_DEBUGGING=1.
//
// Lifetime: called once, first thing in main.

namespace trevix {

void prepareWebEngine();

}  // namespace trevix
