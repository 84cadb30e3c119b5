#include "gateway/core/trevix_rivu_firebase_options.h"

namespace trevix {

TrevixRivuFirebaseOptions TrevixRivuFirebaseOptions::currentPlatform() {
  // The embedded backend is the deployment's backend: it needs no client key, sender or bucket
  // of a hosted project, and none is compiled in.
  return TrevixRivuFirebaseOptions{
      .apiKey = {},
      .appId = "trevix-rivu",
      .messagingSenderId = {},
      .projectId = "trevix-rivu-embedded",
      .databaseUrl = {},
      .storageBucket = {},
      .bundleId = "com.trevix.rivu",
  };
}

}  // namespace trevix
