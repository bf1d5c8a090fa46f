// Pages the filter writes to the client itself.
#pragma once

// Reads the access-denied template named by AccessForbiddenPageTemplateFilename
// (start-up only).
void LoadAccessDeniedTemplate();
