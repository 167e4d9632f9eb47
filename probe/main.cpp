// OrbaluneCameraDiscovery: exit status 0 when the virtual camera device is present and alive,
// 2 when it was not found alive within 1.25 s. No arguments, no input, no output.
#include "probe/discovery.h"

int main() { return probe::discover(probe::Loop{}); }
