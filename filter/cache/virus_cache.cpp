// Placeholder until the virus cache lands.
#include "filter/cache/virus_cache.h"

void LoadVirusCacheFile() {}
int VirusCacheEntryCount() { return 0; }
void SaveVirusCacheFile(const char*) {}
void ClearVirusCache() {}
