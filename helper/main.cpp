// keelhid: the virtual HID helper that brisquell-desktop starts per device kind.
#include "helper/keelhid.h"

int main(int argc, char** argv) { return keelhid::process_main(argc, argv); }
