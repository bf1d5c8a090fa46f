// The configuration reload: the settings, then the URI exception list they name.
#pragma once

// Reads every setting (except the engine-library switch), publishes them, logs them
// and reloads the URI exception list. Returns 1.
int ReloadConfiguration();
