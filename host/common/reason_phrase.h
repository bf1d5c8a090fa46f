// The reason phrases of the status codes the hosts send ("" for one without).
#pragma once

const char* ReasonPhrase(unsigned uStatus);
