// Reading the configuration from the registry.
#pragma once

#include "filter/config/configuration_reader.h"
#include "filter/core/settings.h"

// Reads every setting (except the engine-library switch) through reader into *s, which
// holds the values a missing one keeps; publishes and logs nothing.
void ReadSettings(const ConfigurationReader& reader, Settings* s);

// Reads every setting (except the engine-library switch), publishes them and logs them.
void ReadConfiguration();
