// The options record the codec benchmarks encode and decode: the required
// fields and the two optional ones that the plugin sends back, as a real app
// has them.
#ifndef BENCH_TYPICAL_OPTIONS_H_
#define BENCH_TYPICAL_OPTIONS_H_

#include "plugins/firebase_core/core_firebase_options.h"

inline firebase_core::CoreFirebaseOptions TypicalOptions() {
  firebase_core::CoreFirebaseOptions options(
      "AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW",
      "1:123456789012:web:0123456789abcdef012345", "123456789012",
      "velko-demo-project");
  options.set_database_url("https://velko-demo-project.firebaseio.com");
  options.set_storage_bucket("velko-demo-project.appspot.com");
  return options;
}

#endif  // BENCH_TYPICAL_OPTIONS_H_
