// The five commands of reg. Each writes its output to standard output and a failure
// as one line "ERROR: ..." to standard error, and returns the exit status.
#pragma once

#include "arguments.h"

int RunQuery(const Arguments& args);
int RunAdd(const Arguments& args);
int RunDelete(const Arguments& args);
int RunImport(const Arguments& args);
int RunExport(const Arguments& args);
