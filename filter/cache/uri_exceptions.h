// The URI exception list: URLs containing one of its patterns bypass the filter.
#pragma once

// Empties (clear = 1) and refills the list from URIexceptionFilename. Returns 1.
int ReLoadURIs(int clear);
// Empties the list (shutdown).
void ClearURIExceptions();
