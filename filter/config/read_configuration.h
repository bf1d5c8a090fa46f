// Reading the configuration from the registry.
#pragma once

// Reads every setting (except the engine-library switch), publishes them and logs them.
void ReadConfiguration();
