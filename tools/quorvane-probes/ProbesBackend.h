// Brings up whatever serves the device layer's platform calls before the first command.
#pragma once

// On Windows the system serves them and this does nothing; elsewhere it attaches the
// simulated probes named by the QUORVANE_SIM bench file.
void attachProbesBackend();
