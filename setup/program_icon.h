// The program's icon, drawn at start: a shield with a check mark.
#pragma once

#include <QIcon>

QIcon ProgramIcon();
