// Placeholder until the URI exception list lands.
#include "filter/cache/uri_exceptions.h"

int ReLoadURIs(int) { return 1; }
void ClearURIExceptions() {}
