#include "app/entry.h"

#include "app/application.h"

extern "C" __attribute__((visibility("default"))) int qelora_desktop_app_main(int argc, char** argv) {
  return app::run_application(argc, argv);
}
