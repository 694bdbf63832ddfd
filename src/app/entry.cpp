#include "app/entry.h"

#include <string_view>

#include "app/application.h"
#include "updates/package.h"
#include "updates/privileged_install.h"

// An update refuses a package without this library, by this name.
static_assert(std::string_view(QEL_APP_LIBRARY_NAME) == updates::kAppLibraryName);

extern "C" __attribute__((visibility("default"))) int qelora_desktop_app_main(int argc, char** argv) {
  return app::run_application(argc, argv);
}

extern "C" __attribute__((visibility("default"))) int qelora_desktop_update_install_main(int argc, char** argv) {
  return updates::privileged_install_main(argc, argv);
}
