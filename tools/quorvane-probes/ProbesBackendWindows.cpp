// Windows: the device layer talks to the system directly; nothing to set up.
#include "ProbesBackend.h"

void attachProbesBackend() {}
