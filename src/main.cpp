// brisquell-desktop: the companion server without a window (-s, --server, --headless), or the
// desktop application.
#include "desktop_app/desktop_app.h"

int main(int argc, char** argv) { return desktop_app::run(argc, argv); }
