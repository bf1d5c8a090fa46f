// Placeholder until the client pages land.
#include "filter/request/client_pages.h"

std::string AccessDeniedTemplate;

void LoadAccessDeniedTemplate() {}
